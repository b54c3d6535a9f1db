// The live-store setters: store, tell every other client and its collecting set, withdraw the
// element from the originator's own collecting set.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "database/parameter/catalogue_values.h"
#include "database/parameter/createtabs.h"
#include "database/parameter/transportpara.h"
#include "fakes.h"

namespace {

class FanOut : public ::testing::Test {
 protected:
  void SetUp() override {
    m_pDc = std::make_unique<CTestContainer>();
    ASSERT_EQ(m_pDc->newReceiver(&m_Receiver), 0);
    ASSERT_EQ(m_pDc->Clients().addElement(&m_B), 1);
    ASSERT_EQ(m_pDc->Clients().addElement(&m_C), 2);
    m_B.m_pRemote = &m_SetB;
    m_C.m_pRemote = &m_SetC;
    m_SetB.init(&m_B, false);
    m_SetC.init(&m_C, false);
  }
  static int Calls(const CFakeClient& c, int32_t nId) { return c.Count(nId); }
  std::vector<int32_t> Carried(const CParameter& set) {
    std::vector<int32_t> ids;
    for (int32_t k = 0; k < set.getCarriedCount(); ++k) ids.push_back(set.getCarriedId(k));
    return ids;
  }

  std::unique_ptr<CTestContainer> m_pDc;
  CFakeClient m_Receiver, m_B, m_C;
  CParameter m_SetB, m_SetC;
};

TEST_F(FanOut, EveryOtherClientOnceNeverTheOriginator) {
  m_SetB.setFrequency(90000000);  // B's own pending change of the same element
  m_pDc->setFrequency(100000000, &m_B);
  EXPECT_EQ(m_pDc->getFrequency(), 100000000u);
  ASSERT_EQ(m_Receiver.m_Calls.size(), 1u);
  ASSERT_EQ(m_C.m_Calls.size(), 1u);
  EXPECT_TRUE(m_B.m_Calls.empty());
  EXPECT_EQ(m_Receiver.m_Calls[0].m_nId, 10);
  EXPECT_EQ(std::any_cast<uint32_t>(m_C.m_Calls[0].m_Value), 100000000u);
  EXPECT_EQ(m_C.m_Calls[0].m_pFrom, &m_B);
  // C's collecting set records the value; B's own set loses the element.
  ASSERT_NE(m_SetC.getFrequency(), nullptr);
  EXPECT_EQ(*m_SetC.getFrequency(), 100000000u);
  EXPECT_EQ(m_C.m_nAskedAsNotified, 1);
  EXPECT_FALSE(m_SetB.isFrequency());
  EXPECT_EQ(m_B.m_nAskedAsOriginator, 1);
  EXPECT_EQ(m_B.m_nAskedAsNotified, 0);
}

TEST_F(FanOut, ReceiverAsOriginatorAndNoOriginator) {
  m_pDc->setVolume(30, &m_Receiver);
  EXPECT_EQ(Calls(m_Receiver, 12), 0);
  EXPECT_EQ(Calls(m_B, 12), 1);
  EXPECT_EQ(Calls(m_C, 12), 1);
  m_pDc->setVolume(31, nullptr);
  EXPECT_EQ(Calls(m_Receiver, 12), 1);
  EXPECT_EQ(Calls(m_B, 12), 2);
  EXPECT_EQ(Calls(m_C, 12), 2);
  // Only the receiver's own change asked it as originator; a change without originator asks nobody.
  EXPECT_EQ(m_Receiver.m_nAskedAsOriginator, 1);
  EXPECT_EQ(m_B.m_nAskedAsOriginator + m_C.m_nAskedAsOriginator, 0);
}

TEST_F(FanOut, OriginatorOutsideTheClientList) {
  CFakeClient outsider;
  m_pDc->setVolume(40, &outsider);
  EXPECT_EQ(Calls(m_Receiver, 12) + Calls(m_B, 12) + Calls(m_C, 12), 3);
  EXPECT_EQ(outsider.m_nAskedAsOriginator, 1);
  m_pDc->setVolume(41, m_pDc.get());  // the container itself keeps no collecting set
  EXPECT_EQ(Calls(m_Receiver, 12) + Calls(m_B, 12) + Calls(m_C, 12), 6);
}

TEST_F(FanOut, OnlyTheOriginatorInTheList) {
  m_pDc->Clients().removeElement(0);
  m_pDc->Clients().removeElement(2);
  m_SetB.setVolume(50);
  m_pDc->setVolume(60, &m_B);
  EXPECT_TRUE(m_B.m_Calls.empty());
  EXPECT_FALSE(m_SetB.isVolume());
}

TEST_F(FanOut, RefusedValuesTellNobody) {
  m_pDc->setFrequency(19999999, &m_B);
  m_pDc->setFScanSuppFreqStart(5, 100, &m_B);
  m_pDc->setFScanSuppFreqStart(5, -1, &m_B);
  EXPECT_TRUE(m_Receiver.m_Calls.empty());
  EXPECT_TRUE(m_C.m_Calls.empty());
  EXPECT_EQ(m_pDc->getFrequency(), 98500000u);
}

TEST_F(FanOut, UnchangedValuesNotifyExceptForTheModeElement) {
  m_SetB.setXScanMode(0);
  m_pDc->setXScanMode(0, &m_B);  // the stored mode: nobody told, B keeps its pending mode
  EXPECT_EQ(Calls(m_C, 3), 0);
  EXPECT_TRUE(m_SetB.isXScanMode());
  m_pDc->setAfc(0, &m_B);  // no N: told again
  EXPECT_EQ(Calls(m_C, 4), 1);
  m_pDc->setXScanMode(2, &m_B);
  EXPECT_EQ(Calls(m_C, 3), 1);
  // A store-first commit marks the instance as already stored: told although unchanged.
  m_pDc->setProtectedInstNo(3, 0);
  m_pDc->setXScanMode(2, &m_B);
  EXPECT_EQ(Calls(m_C, 3), 2);
}

TEST_F(FanOut, OnOffElementSwitchedOff) {
  m_pDc->setAtt(20, true, &m_B);
  bool bOn = false;
  EXPECT_EQ(m_pDc->getAtt(&bOn), 20);
  EXPECT_TRUE(bOn);
  m_pDc->setAtt(10, false, &m_B);
  EXPECT_EQ(m_pDc->getAtt(&bOn), 10);
  EXPECT_FALSE(bOn);
  ASSERT_EQ(Calls(m_C, 5), 2);
  EXPECT_EQ(m_C.m_Calls.back().m_nOn, 0);
  bool bSetOn = true;
  ASSERT_NE(m_SetC.getAtt(&bSetOn), nullptr);
  EXPECT_FALSE(bSetOn);
  // An element that may not be off refuses the off state.
  m_pDc->setVolume(5, &m_B);
  const size_t nBefore = m_C.m_Calls.size();
  EXPECT_EQ(m_pDc->setGeneric<int16_t>(12, 6, &m_B, 0, false), 1);
  EXPECT_EQ(m_C.m_Calls.size(), nBefore);
}

TEST_F(FanOut, IndexedWithdrawalClearsOneInstance) {
  m_SetB.setFScanSuppFreqStart(300000, 3);
  m_SetB.setFScanSuppFreqStart(700000, 7);
  m_pDc->setFScanSuppFreqStart(310000, 3, &m_B);
  EXPECT_TRUE(m_SetB.isFScanSuppFreqStart());
  EXPECT_EQ(m_SetB.getFScanSuppFreqStart(3), nullptr);
  ASSERT_NE(m_SetB.getFScanSuppFreqStart(7), nullptr);
  m_pDc->setFScanSuppFreqStart(710000, 7, &m_B);
  EXPECT_FALSE(m_SetB.isFScanSuppFreqStart());
  ASSERT_EQ(Calls(m_C, 47), 2);
  EXPECT_EQ(m_C.m_Calls.back().m_nIndex, 7);
  ASSERT_NE(m_SetC.getFScanSuppFreqStart(7), nullptr);
  EXPECT_EQ(*m_SetC.getFScanSuppFreqStart(7), 710000u);
}

TEST_F(FanOut, PlainWithdrawalKeepsTheOrderOfTheOthers) {
  m_SetB.setDemodulation(1);
  m_SetB.setFrequency(90000000);
  m_SetB.setVolume(10);
  EXPECT_EQ(Carried(m_SetB), (std::vector<int32_t>{9, 10, 12}));
  m_pDc->setFrequency(91000000, &m_B);
  EXPECT_EQ(Carried(m_SetB), (std::vector<int32_t>{9, 12}));
}

TEST_F(FanOut, ClientWithoutCollectingSetIsStillCalled) {
  m_C.m_pRemote = nullptr;
  m_pDc->setChannel(kzcat::MemRecord(100000000, 1, 12000, 10, 0, 0, 10, 1, 3, 2), 9999, &m_B);
  ASSERT_EQ(Calls(m_C, 20), 1);
  EXPECT_EQ(m_C.m_Calls[0].m_nIndex, 9999);
  EXPECT_EQ(std::any_cast<CMemPacked>(m_C.m_Calls[0].m_Value).GetFreq(), 100000000u);
  EXPECT_EQ(m_pDc->getChannel(9999, nullptr).GetBw(), 12000);
}

TEST_F(FanOut, ElementTableCopiesAreReleased) {
  CDBElementTable table;
  EXPECT_EQ(table.GetRefCount(), 1u);
  m_pDc->setDBElementTable(table, &m_B);
  m_Receiver.m_Calls.clear();
  m_C.m_Calls.clear();
  // The live store and C's collecting set share it with the caller.
  EXPECT_EQ(table.GetRefCount(), 3u);
  m_SetC.init(&m_C, false);
  EXPECT_EQ(table.GetRefCount(), 3u);  // emptied slots keep their values
  EXPECT_TRUE(m_pDc->getDBElementTable().IsSame(table));
}

TEST_F(FanOut, TwoPassCommitStoresFirstThenTellsEveryoneButTheSender) {
  CParameter set;
  set.init(&m_B, true);
  set.setsetAllParamsMode(SETALLPARAMS_TWO);
  EXPECT_EQ(set.setXScanMode(4), 0);
  EXPECT_EQ(set.setFrequency(433000000), 0);
  EXPECT_EQ(set.setFScanSuppFreqStop(5000000, 9), 0);
  set.setAllParams(m_pDc.get(), nullptr, false);
  EXPECT_EQ(m_pDc->getXScanMode(), 4);
  EXPECT_EQ(m_pDc->getFrequency(), 433000000u);
  EXPECT_EQ(Calls(m_C, 3), 1);  // the mode element is told although already stored
  EXPECT_EQ(Calls(m_C, 10), 1);
  EXPECT_EQ(Calls(m_Receiver, 48), 1);
  EXPECT_TRUE(m_B.m_Calls.empty());
  EXPECT_EQ(m_pDc->getProtectedInstNo(), -1);
  EXPECT_EQ(m_pDc->getProtectedIndex(), 0);
  // Committing the same mode again: the store reports it unchanged, nobody is told.
  set.setAllParams(m_pDc.get(), nullptr, false);
  EXPECT_EQ(Calls(m_C, 3), 1);
  EXPECT_EQ(Calls(m_C, 10), 2);
}

TEST_F(FanOut, SingleValueSlotWithoutMarkStoresOnlyThroughSet2DC) {
  auto slot = std::unique_ptr<CTransportPara<uint32_t, 1>>(
      dynamic_cast<CTransportPara<uint32_t, 1>*>(CreateTransportTab[10]()));
  slot->Set(m_pDc.get(), &m_B, false);
  EXPECT_TRUE(m_C.m_Calls.empty());
  EXPECT_EQ(slot->Set2DC(m_pDc.get(), &m_B), 0);  // the default 98500000 goes to the store
  EXPECT_EQ(m_pDc->getFrequency(), 98500000u);
  auto att = std::unique_ptr<CTransportPara<int16_t, 1>>(
      dynamic_cast<CTransportPara<int16_t, 1>*>(CreateTransportTab[5]()));
  att->Store(15, 0);  // the slot starts off
  EXPECT_EQ(att->Set2DC(m_pDc.get(), &m_B), 0);
  bool bOn = true;
  EXPECT_EQ(m_pDc->getAtt(&bOn), 15);
  EXPECT_FALSE(bOn);
  att->Set(m_pDc.get(), &m_B, false);
  ASSERT_EQ(Calls(m_C, 5), 1);
  EXPECT_EQ(m_C.m_Calls.back().m_nOn, 0);
}

TEST_F(FanOut, LinkedLimitsOfTheSensorFunction) {
  m_pDc->setSensorFunctionUpperLimit(SENSFUNC_TYPE(0, 0x7FF), nullptr);
  EXPECT_EQ(m_pDc->getSensorFunctionMax(), SENSFUNC_TYPE(0, 0x7FF));
  EXPECT_EQ(m_pDc->getSensorFunctionMin(), SENSFUNC_TYPE(0, 0));
  m_pDc->setSensorFunction(SENSFUNC_TYPE(0, 0x800), &m_B);
  EXPECT_EQ(m_pDc->getSensorFunction(), SENSFUNC_TYPE(0, 1));  // refused by the linked maximum
  // A set takes any value; the commit's check against the live limits refuses it.
  CParameter set;
  set.init(&m_B, true);
  EXPECT_EQ(set.setSensorFunction(SENSFUNC_TYPE(0, 0x800)), 0);
  EXPECT_EQ(set.checkPara(103, m_pDc->getPara(103)), CError(35, 3, 0));
  set.init(&m_B, true);
  set.setSensorFunction(SENSFUNC_TYPE(0, 0x7FF));
  EXPECT_EQ(set.checkPara(103, m_pDc->getPara(103)), CError());
  m_pDc->setSensorFunctionLowerLimit(SENSFUNC_TYPE(0, 0x10), nullptr);
  EXPECT_EQ(set.checkPara(103, m_pDc->getPara(103)), CError());
  set.init(&m_B, true);
  set.setSensorFunction(SENSFUNC_TYPE(0, 0x8));
  EXPECT_EQ(set.checkPara(103, m_pDc->getPara(103)), CError(35, 2, 0));
}

// A client that sets another element from inside its notification.
class CChainingClient : public CFakeClient {
 public:
  CTestContainer* m_pDc = nullptr;
  void setFrequency(uint32_t v, CParameterInterface* from) override {
    CFakeClient::setFrequency(v, from);
    m_pDc->setVolume(77, this);
  }
};

TEST_F(FanOut, NestedChangesReachTheOthersDepthFirst) {
  CChainingClient chain;
  chain.m_pDc = m_pDc.get();
  m_pDc->Clients().removeElement(2);
  ASSERT_EQ(m_pDc->Clients().addElement(&chain), 2);
  m_pDc->setFrequency(150000000, &m_B);
  // The receiver hears of the frequency first, then of the volume that client 2 set meanwhile;
  // B hears of the volume only; the chaining client not of its own volume.
  ASSERT_EQ(m_Receiver.m_Calls.size(), 2u);
  EXPECT_EQ(m_Receiver.m_Calls[0].m_nId, 10);
  EXPECT_EQ(m_Receiver.m_Calls[1].m_nId, 12);
  EXPECT_EQ(m_Receiver.m_Calls[1].m_pFrom, &chain);
  ASSERT_EQ(m_B.m_Calls.size(), 1u);
  EXPECT_EQ(m_B.m_Calls[0].m_nId, 12);
  EXPECT_EQ(Calls(chain, 12), 0);
  EXPECT_EQ(m_pDc->getVolume(), 77);
}

}  // namespace
