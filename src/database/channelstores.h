// The memory channels and the scan suppression list are not kept in the generated slots: their
// setters go through the channel index and the suppression list. Base is the container layer the
// stores sit on.
#pragma once

#include <cstdint>

#include "database/memchannels.h"
#include "database/supplist.h"

template <class Base>
class CChannelStores : public Base {
 public:
  void setChannel(CMemPacked value, int16_t index, CParameterInterface* from) override {
    m_MemChannels.setChannel(value, index, from);
  }
  void setChannelNextFree(CMemPacked value, CParameterInterface* from) override {
    m_MemChannels.setChannelNextFree(value, from);
  }
  void setMemNoNextFree(int16_t, CParameterInterface* from) override { m_MemChannels.setMemNoNextFree(from); }
  void setFScanSuppFreqStart(uint32_t value, int16_t index, CParameterInterface* from) override {
    m_Suppression.setFScanSuppFreqStart(value, index, from);
  }
  void setFScanSuppFreqStop(uint32_t value, int16_t index, CParameterInterface* from) override {
    m_Suppression.setFScanSuppFreqStop(value, index, from);
  }
  void setFScanSuppFct(int16_t value, CParameterInterface* from) override { m_Suppression.setFScanSuppFct(value, from); }
  CMemChannels& MemChannels() { return m_MemChannels; }
  CScanSuppression& Suppression() { return m_Suppression; }

 protected:
  CMemChannels m_MemChannels{*this};
  CScanSuppression m_Suppression{*this};
};
