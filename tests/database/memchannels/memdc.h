// A container of the generated layer with the data container's channel index and suppression
// list.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "database/channelstores.h"
#include "database/parameter/fakes.h"

class CMemDc : public CChannelStores<CTestContainer> {
 public:
  void setError(CError e, CParameterInterface* from, CParameterInterface* to) override {
    m_Errors.push_back(e);
    m_ErrorFrom = from;
    m_ErrorTo = to;
  }

  CMemChannels& m_Mem = MemChannels();
  CScanSuppression& m_Supp = Suppression();
  std::vector<CError> m_Errors;
  CParameterInterface* m_ErrorFrom = nullptr;
  CParameterInterface* m_ErrorTo = nullptr;
};

enum : int32_t { ID_MEM_CONTENTS = kzid::MemContents, ID_SMALLEST = kzid::SmallestMemFreq, ID_HIGHEST = kzid::HighestMemFreq, ID_MEMNO = kzid::MemNo, ID_SUPP_START = kzid::FScanSuppFreqStart,
                 ID_SUPP_STOP = kzid::FScanSuppFreqStop, ID_SUPP_RANGES = kzid::FScanSuppFreqRanges };

// The container with the receiver and one remote client, started as Init starts it.
class MemDcTest : public ::testing::Test {
 public:
  void SetUp() override {
    m_pDc = std::make_unique<CMemDc>();
    ASSERT_EQ(m_pDc->newReceiver(&m_Rx), 0);
    ASSERT_EQ(m_pDc->Clients().addElement(&m_B), 1);
    m_pDc->m_Mem.Init();
    m_pDc->m_Supp.Init();
    Forget();
  }
  void Forget() {
    m_Rx.m_Calls.clear();
    m_B.m_Calls.clear();
  }
  static int Calls(const CFakeClient& c, int32_t id) { return c.Count(id); }
  static CMemPacked Rec(uint64_t f) { return CMemPacked(f, 1, 120000, 10, true, 0, 20, 1, 2); }
  // Channel i holding f in the given status, stored by the remote client.
  void Put(int16_t i, uint64_t f, int16_t status) {
    CMemPacked r = Rec(f);
    r.SetStatus(status);
    m_pDc->setChannel(r, i, &m_B);
  }
  int16_t Status(int16_t i) { return m_pDc->getChannel(i, nullptr).GetStatus(); }

  std::unique_ptr<CMemDc> m_pDc;
  CFakeClient m_Rx, m_B;
};
