// The data container of this receiver: the binary protocol's additions to the container. A
// protocol client that sets its own error-state report address is told of it too, so that the
// front end re-sends its alarm states to the new address.
#pragma once

#include <cstdint>

#include "OSLayer/timeout.h"
#include "database/container/datacontainer.h"

class CKorvoDC : public CDataContainer {
 public:
  static constexpr uint32_t kDataSlots = 100;

  CKorvoDC();
  ~CKorvoDC() override = default;

  void setErrorStateAddress(MORVANE_ADDR_TYPE value, CParameterInterface* from) override;
  void Init(long n) override;

  uint32_t GetDataSegment() const { return m_ulDataSegment; }

 protected:
  uint32_t m_ulIFCounter = 0;
  uint32_t m_ulAudioCounter = 0;
  uint8_t m_aLastIFDescription[56] = {};
  CTimeout m_Overload;
  uint32_t m_ulDataSegment = 0;
};
