// The live-store getters: values, on flags, indexes with their error record, limits, and the
// read request from another process.
#include <gtest/gtest.h>

#include <memory>

#include "database/parameter/catalogue_values.h"
#include "fakes.h"
#include "support/sim.h"

// Checks what the container's getters return for a new store, for indexes out of range, for limits
// and for a reader in another process. Each test builds its own container, so no change carries
// over. Output variables start with values that differ from the expected ones, so a getter that
// fails to write them is noticed. The last test fills the store first, reads it inside a second
// process and compares the results after that process has run.
TEST(LiveGetters, FreshStore) {
  CTestContainer dc;
  EXPECT_EQ(dc.getFrequency(), 98500000u);
  EXPECT_EQ(dc.getBandwidth(), 11);
  EXPECT_EQ(dc.getBandwidthVal(), 120000);
  EXPECT_EQ(dc.getMajorMinorVersion(), 349u);
  EXPECT_EQ(dc.getMorvaneSignature(), 38836u);
  EXPECT_EQ(dc.getIPTraceServer(), 0u);  // no trace output until a client sets the address
  EXPECT_STREQ(dc.getDeviceName().c_str(), "KZ720");
  EXPECT_FALSE(dc.getDatabaseInitReady());
  bool bOn = true;
  EXPECT_EQ(dc.getAtt(&bOn), 0);
  EXPECT_FALSE(bOn);
  EXPECT_EQ(dc.getAtt(nullptr), 0);
  EXPECT_EQ(dc.getGlobalMeasureTime(&bOn), 500);
  EXPECT_FALSE(bOn);
  EXPECT_EQ(dc.getFScanCycleCount().m_nState, 1);
  EXPECT_EQ(dc.getMScanTDwell().m_nValue, 500);
  EXPECT_EQ(dc.getErrorStateAddress(), MORVANE_ADDR_TYPE(4294967040u, 4294967281u));
  CError err(1, 2, 3);
  EXPECT_EQ(dc.getModuleStatus(4, &err), 3);
  EXPECT_EQ(err, CError());
}

TEST(LiveGetters, BadIndexes) {
  CTestContainer dc;
  CError err(7, 7, 7);
  dc.getFScanSuppFreqStart(100, &err);
  EXPECT_EQ(err, CError(35, 0, 0));
  dc.getFScanSuppFreqStart(0, &err);
  EXPECT_EQ(err, CError());  // overwritten after a good read
  // Index 10000 is one past the last channel, 9999, so this checks the edge of the range.
  const CMemPacked ch = dc.getChannel(10000, &err);
  EXPECT_TRUE(ch.IsEmpty());
  EXPECT_EQ(err, CError(35, 0, 0));
  // A null error record is accepted, and the result is still an empty channel.
  EXPECT_TRUE(dc.getChannel(-1, nullptr).IsEmpty());
  EXPECT_EQ(dc.getClients(12, nullptr), 0u);  // a defined value for a bad index
  EXPECT_STREQ(dc.getModuleText(5, &err).c_str(), "");
  EXPECT_EQ(err, CError(35, 0, 0));
}

TEST(LiveGetters, Limits) {
  CTestContainer dc;
  EXPECT_EQ(dc.getFrequencyMin(), 20000000u);
  EXPECT_EQ(dc.getFrequencyMax(), 3600000000u);
  EXPECT_EQ(dc.getMemNoMin(), 0);
  EXPECT_EQ(dc.getMemNoMax(), 9999);
  // The memory-scan bounds reach the highest channel frequency.
  EXPECT_EQ(dc.getSmallestMemFreqMax(), 3600000000u);
  EXPECT_EQ(dc.getHighestMemFreqMin(), 0u);
  EXPECT_EQ(dc.getFScanSuppFreqStartMin(), 0u);
  EXPECT_EQ(dc.getFScanSuppFreqStartMax(), 3600000000u);
  EXPECT_EQ(dc.getChannelMax().GetFreq(), 3600000000u);
  EXPECT_EQ(dc.getSensorFunctionMax(), SENSFUNC_TYPE(0xFFFFFFFF, 0xFFFFFFFF));
  // The maximum of the sensor function follows the value of this other element, whose own maximum
  // stays fixed.
  dc.setSensorFunctionUpperLimit(SENSFUNC_TYPE(0, 0x7FF), nullptr);
  EXPECT_EQ(dc.getSensorFunctionMax(), SENSFUNC_TYPE(0, 0x7FF));
  EXPECT_EQ(dc.getSensorFunctionUpperLimitMax(), SENSFUNC_TYPE(0xFFFFFFFF, 0xFFFFFFFF));
}

TEST(LiveGetters, MemoryChannelFrequenciesAboveTheOldBound) {
  CTestContainer dc;
  // Both values lie above 2147483647, so a signed 32-bit step on the way would show up. The second
  // equals the maximum, which is itself allowed.
  dc.setSmallestMemFreq(3000000000u, nullptr);
  dc.setHighestMemFreq(3600000000u, nullptr);
  EXPECT_EQ(dc.getSmallestMemFreq(), 3000000000u);
  EXPECT_EQ(dc.getHighestMemFreq(), 3600000000u);
}

class LiveGettersAcrossProcesses : public sim::Sim {};

TEST_F(LiveGettersAcrossProcesses, ReadRequestAnsweredInTheContainersProcess) {
  auto dc = std::make_unique<CTestContainer>();
  const os::Pid root = CSignalHandler::CreateGenericProcess(4096, 10, dc.get(), "root");
  os::start(root);
  dc->setFrequency(145000000, nullptr);
  dc->setAtt(12, true, nullptr);
  dc->setFScanSuppFreqStop(7000000, 3, nullptr);
  dc->setSensorFunctionUpperLimit(SENSFUNC_TYPE(0, 0x3FF), nullptr);
  // Counted after the setup, so a difference at the end can only come from the reads below.
  const size_t nBuffers = os::live_buffers();

  uint32_t ulFreq = 0, ulStop = 0;
  int16_t sAtt = 0;
  bool bOn = false;
  CError err(9, 9, 9);
  SENSFUNC_TYPE max;
  // Starts as a filled record; otherwise the IsEmpty check would pass even if the getter had
  // returned nothing new.
  CMemPacked bad = kzcat::MemRecord(1, 1, 1, 1, 1, 1, 1, 1, 1, 2);
  // The lambda writes to the test's locals by reference, so they must stay alive until the process
  // has finished.
  ASSERT_TRUE(sim::RunInProcess([&] {
    ulFreq = dc->getFrequency();
    sAtt = dc->getAtt(&bOn);
    ulStop = dc->getFScanSuppFreqStop(3, &err);
    max = dc->getSensorFunctionMax();  // a linked limit asks the container's process
    bad = dc->getChannel(10000, nullptr);  // bad index: no request at all
  }));
  EXPECT_EQ(ulFreq, 145000000u);
  EXPECT_EQ(sAtt, 12);
  EXPECT_TRUE(bOn);
  EXPECT_EQ(ulStop, 7000000u);
  EXPECT_EQ(err, CError());
  EXPECT_EQ(max, SENSFUNC_TYPE(0, 0x3FF));
  EXPECT_TRUE(bad.IsEmpty());
  EXPECT_EQ(os::live_buffers(), nBuffers);  // every request freed again
  dc.reset();
}
