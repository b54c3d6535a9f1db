// The frequency, memory, panorama and wideband memory scans on the default board with one
// emitter (433.92 MHz, 40 dBuV), driven by change sets as a session commits them; a recording
// client takes the result rows the container hands to every client.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <tuple>
#include <vector>

#include "RxLayer/fscan.h"
#include "RxLayer/mscan.h"
#include "RxLayer/pscan.h"
#include "RxLayer/rxmempacked.h"
#include "RxLayer/wbmscan.h"
#include "board/idma.h"
#include "devices/dsp/ifdsp.h"
#include "rxfixture.h"

namespace {

using rxtest::RxTest;

constexpr uint32_t kEmitter = 433'920'000;

// One result row: channel, frequency, signal flag (level for the panorama rows).
using Row = std::tuple<int32_t, uint32_t, int32_t>;

class CRowRecorder : public ctest::CClient {
 public:
  void setTraceChannelFreq(int16_t ch, uint32_t f, bool flag, CParameterInterface*) override {
    m_Rows.emplace_back(ch, f, flag ? 1 : 0);
  }
  void setTraceLevelChannelFreq(int32_t n1, int16_t* pLevel, int16_t* pFs, int16_t* pCh, uint32_t* pF, int32_t n2,
                                int16_t*, int16_t*, int16_t*, uint32_t*, CParameterInterface*) override {
    ++m_nBlocks;
    m_nSignalRows += n2;
    if (pFs != nullptr) ++m_nWithFs;
    for (int32_t i = 0; i < n1; ++i) m_PRows.emplace_back(pCh[i], pF[i], pLevel[i]);
  }
  void flushTraceCache(CParameterInterface*) override { ++m_nFlushes; }
  std::vector<Row> m_Rows, m_PRows;
  int m_nBlocks = 0, m_nSignalRows = 0, m_nWithFs = 0, m_nFlushes = 0;
};

class ScanModes : public RxTest {
 protected:
  void SetUp() override {
    RxTest::SetUp();
    WithBoard();
    StartWithSessionA();
    InClient([&] { InRoot([&] { m_nRecSlot = m_pDc->Clients().addElement(&m_Rec); }); });
    ASSERT_GT(m_nRecSlot, 0);
    // Squelch at 20 dBuV: the emitter opens it, the noise does not.
    ASSERT_EQ(Commit([](CParameter& p) {
                p.setThreshold(20);
                p.setThresholdToggle(1);
              }),
              CError());
    // One pass unless a test asks for more (the scans run endlessly by default).
    ASSERT_EQ(Commit([](CParameter& p) {
                p.setFScanCycleCount(CPar<int16_t>(1, 0, 1, 1, 0));
                p.setMScanCycleCount(CPar<int16_t>(1, 0, 1, 1, 0));
                p.setPScanCycleCount(CPar<int16_t>(1, 0, 1, 1, 0));
                p.setWBMScanCycleCount(CPar<int16_t>(1, 0, 1, 1, 0));
              }),
              CError());
  }
  void TearDown() override {
    InClient([&] {
      InRoot([&] {
        m_Rx2.setAbort(0, nullptr);
        m_pDc->Clients().removeElement(m_nRecSlot);
      });
    });
    RxTest::TearDown();
  }
  template <class T>
  T Root(const std::function<T()>& fn) {
    return RootValue<T>(fn);
  }
  int16_t RxState() { return Root<int16_t>([&] { return m_pDc->getStateRxState(); }); }
  int32_t ScanState(int16_t mode) { return Root<int32_t>([&] { return m_Rx2.GetScan(mode)->GetState(); }); }
  // Runs the scan of a mode from a fresh start until it stops (at most ms of virtual time).
  void RunToEnd(int16_t mode, uint32_t ms = 20000) {
    ASSERT_EQ(Commit([&](CParameter& p) { p.setXScanMode(mode); }), CError());
    InClient([&] { InRoot([&] { m_Rec.m_Rows.clear(), m_Rec.m_PRows.clear(); }); });
    ASSERT_EQ(Commit([](CParameter& p) { p.setInitiate(0); }), CError());
    for (uint32_t t = 0; t < ms && ScanState(mode) != CScan::STOPPED; t += 20) Wait(20);
    EXPECT_EQ(ScanState(mode), CScan::STOPPED);
    EXPECT_EQ(RxState(), RX_STATIC);
  }
  std::vector<Row> Rows() { return Root<std::vector<Row>>([&] { return m_Rec.m_Rows; }); }
  bool StreamsRunning() {
    return Root<bool>([&] { return board::idma_running(kIdmaIF) && board::idma_running(kIdmaVideo); });
  }
  void Memory(int16_t i, uint32_t f, int16_t status, int16_t thres = 20, int16_t toggle = 1) {
    const CMemPacked rec(f, 0, 120000, 0, false, 0, thres, toggle, 0);
    ASSERT_EQ(Commit([&](CParameter& p) { p.setChannel(rec, i); }), CError()) << i;
    if (status == CMemPackedBase::STATUS_SELECTED) {
      ASSERT_EQ(Commit([&](CParameter& p) { p.setChannelFunction(MEMFCT_S(MEMFCT_S::FCT_SET_SELECTION, i, i)); }),
                CError());
    }
  }

  CRowRecorder m_Rec;
  int32_t m_nRecSlot = -1;
};

// ---- frequency scan ---------------------------------------------------------------------------

// A grid whose stop is off the step, a suppressed range, two passes: every step one row (the
// emitter's with the signal flag), each pass ended by the row (0, 0).
TEST_F(ScanModes, FrequencyScanStepsSkipsWrapsAndStops) {
  ASSERT_EQ(Commit([](CParameter& p) {
              p.setFScanFreqStart(433'720'000);
              p.setFScanFreqStop(434'150'000);
              p.setFScanFreqStep(100'000);
              p.setFScanTDwell(CPar<int16_t>(0, 0, 1, 1, 0));
              p.setFScanCycleCount(CPar<int16_t>(2, 0, 1, 1, 0));
              p.setFScanSuppFreqStart(434'000'000, 0);
              p.setFScanSuppFreqStop(434'050'000, 0);
            }),
            CError());
  RunToEnd(2);
  const std::vector<Row> pass = {Row{0, 433'720'000, 0}, Row{1, 433'820'000, 0}, Row{2, kEmitter, 1},
                                 Row{4, 434'120'000, 0}, Row{0, 0, 1}};
  std::vector<Row> want = pass;
  want.insert(want.end(), pass.begin(), pass.end());
  EXPECT_EQ(Rows(), want);
  EXPECT_EQ(Root<uint32_t>([&] { return m_pDc->getFrequency(); }), 434'120'000u);
}

TEST_F(ScanModes, FrequencyScanDownwardEndsAtTheStart) {
  ASSERT_EQ(Commit([](CParameter& p) {
              p.setFScanFreqStart(433'720'000);
              p.setFScanFreqStop(433'920'000);
              p.setFScanFreqStep(100'000);
              p.setFScanDirection(0);
              p.setFScanTDwell(CPar<int16_t>(0, 0, 1, 1, 0));
            }),
            CError());
  RunToEnd(2);
  EXPECT_EQ(Rows(), (std::vector<Row>{Row{2, kEmitter, 1}, Row{1, 433'820'000, 0}, Row{0, 433'720'000, 0},
                                      Row{0, 0, 1}}));
}

// On the emitter the scan dwells (SCAN_DWELL) for the dwell time, then goes on.
TEST_F(ScanModes, FrequencyScanDwellsOnTheSignal) {
  ASSERT_EQ(Commit([](CParameter& p) {
              p.setFScanFreqStart(kEmitter);
              p.setFScanFreqStop(kEmitter + 100'000);
              p.setFScanFreqStep(100'000);
              p.setFScanTDwell(CPar<int16_t>(500, 0, 1, 1, 0));
            }),
            CError());
  ASSERT_EQ(Commit([](CParameter& p) { p.setXScanMode(2); }), CError());
  ASSERT_EQ(Commit([](CParameter& p) { p.setInitiate(0); }), CError());
  Wait(200);
  EXPECT_EQ(RxState(), RX_SCAN_DWELL);
  EXPECT_EQ(ScanState(2), CScan::SIGNAL);
  Wait(1000);
  EXPECT_EQ(RxState(), RX_STATIC);
  const std::vector<Row> rows = Rows();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back(), (Row{0, 0, 1}));
  EXPECT_EQ(std::count(rows.begin(), rows.end(), Row{1, kEmitter + 100'000, 0}), 1);
}

// The IF and video streams rest while the scan steps (their samples would come from every
// frequency it passes), run while it dwells on the signal and again after it ended, as IFMode and
// VideoMode say.
TEST_F(ScanModes, StreamsRestWhileTheScanStepsAndRunWhileItDwells) {
  ASSERT_EQ(Commit([](CParameter& p) {
              p.setIFMode(1);
              p.setVideoMode(2);
              p.setFScanFreqStart(kEmitter - 1'500'000);
              p.setFScanFreqStop(kEmitter + 100'000);
              p.setFScanFreqStep(100'000);
              p.setFScanTDwell(CPar<int16_t>(300, 0, 1, 1, 0));
            }),
            CError());
  ASSERT_TRUE(StreamsRunning());
  ASSERT_EQ(Commit([](CParameter& p) { p.setXScanMode(2); }), CError());
  ASSERT_EQ(Commit([](CParameter& p) { p.setInitiate(0); }), CError());
  int nScan = 0, nDwell = 0;
  for (uint32_t t = 0; t < 20000 && ScanState(2) != CScan::STOPPED; t += 10) {
    // State and streams seen together in the root process.
    const auto [state, ifOn, videoOn] = Root<std::tuple<int16_t, bool, bool>>([&] {
      return std::tuple(m_pDc->getStateRxState(), board::idma_running(kIdmaIF), board::idma_running(kIdmaVideo));
    });
    if (state == RX_SCAN) {
      ++nScan;
      EXPECT_FALSE(ifOn || videoOn) << "streams on while scanning, at " << t << " ms";
    } else if (state == RX_SCAN_DWELL) {
      ++nDwell;
      EXPECT_TRUE(ifOn && videoOn) << "streams off while dwelling, at " << t << " ms";
    }
    Wait(10);
  }
  EXPECT_EQ(ScanState(2), CScan::STOPPED);
  EXPECT_GT(nScan, 0);
  EXPECT_GT(nDwell, 0);
  EXPECT_EQ(RxState(), RX_STATIC);
  EXPECT_TRUE(StreamsRunning());
  // Stopped from outside while it steps, they run again as well.
  ASSERT_EQ(Commit([](CParameter& p) { p.setInitiate(0); }), CError());
  Wait(50);
  ASSERT_EQ(RxState(), RX_SCAN);
  EXPECT_FALSE(StreamsRunning());
  ASSERT_EQ(Commit([](CParameter& p) { p.setAbort(0); }), CError());
  EXPECT_EQ(RxState(), RX_STATIC);
  EXPECT_TRUE(StreamsRunning());
}

// A range with nothing to scan never runs: a suppression over the whole range, and an inverted
// range written past the consistency check (which refuses it to a session).
TEST_F(ScanModes, FrequencyScanWithNothingToScanStaysStopped) {
  ASSERT_EQ(Commit([](CParameter& p) {
              p.setFScanFreqStart(433'720'000);
              p.setFScanFreqStop(433'920'000);
              p.setFScanSuppFreqStart(433'000'000, 0);
              p.setFScanSuppFreqStop(434'000'000, 0);
            }),
            CError());
  RunToEnd(2);
  EXPECT_TRUE(Rows().empty());
  InClient([&] {
    InRoot([&] {
      m_pDc->setFScanSuppFreqStart(0, 0, nullptr);
      m_pDc->setFScanSuppFreqStop(0, 0, nullptr);
      m_pDc->setFScanFreqStart(434'000'000, nullptr);
      m_pDc->setFScanFreqStop(433'000'000, nullptr);
      m_Rec.m_Rows.clear();
      m_Rx2.GetScan(2)->Start();
      EXPECT_EQ(m_Rx2.GetScan(2)->GetState(), CScan::STOPPED);
      m_Rx2.GetScan(2)->StartContinue();
      EXPECT_EQ(m_Rx2.GetScan(2)->GetState(), CScan::STOPPED);
    });
  });
  EXPECT_EQ(RxState(), RX_STATIC);
  EXPECT_TRUE(Rows().empty());
  // The session cannot start it: the range is refused.
  EXPECT_EQ(Commit([](CParameter& p) { p.setInitiate(0); }), CError(E_SETTINGS_CONFLICT, RX_C_STOP_BELOW_START, 0));
}

// Continuing from 433.77 MHz on a 100 kHz grid from 433.62 MHz: the nearest channel is 2
// (433.82, half a step rounding up), the scan goes on with channel 3.
TEST_F(ScanModes, FrequencyScanContinuesAfterTheNearestChannel) {
  ASSERT_EQ(Commit([](CParameter& p) {
              p.setFScanFreqStart(433'620'000);
              p.setFScanFreqStop(433'920'000);
              p.setFScanFreqStep(100'000);
              p.setFScanTDwell(CPar<int16_t>(0, 0, 1, 1, 0));
              p.setFrequency(433'770'000);
              p.setXScanMode(2);
            }),
            CError());
  ASSERT_EQ(Commit([](CParameter& p) { p.setInitiate(1); }), CError());
  for (int i = 0; i < 100 && ScanState(2) != CScan::STOPPED; ++i) Wait(20);
  const std::vector<Row> rows = Rows();
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows.front(), (Row{3, kEmitter, 1}));
}

// ---- memory scan ------------------------------------------------------------------------------

// Only occupied and selected channels, in the scan direction; each channel's own squelch when
// the scan takes it from the memory; the memory number follows.
TEST_F(ScanModes, MemoryScanVisitsTheSelectedChannels) {
  Memory(3, kEmitter, CMemPackedBase::STATUS_SELECTED);
  Memory(5, 145'000'000, CMemPackedBase::STATUS_SELECTED);
  Memory(7, kEmitter, CMemPackedBase::STATUS_OCCUPIED);
  ASSERT_EQ(Commit([](CParameter& p) { p.setMScanTDwell(CPar<int16_t>(0, 0, 1, 1, 0)); }), CError());
  RunToEnd(1);
  EXPECT_EQ(Rows(), (std::vector<Row>{Row{3, kEmitter, 1}, Row{5, 145'000'000, 0}, Row{0, 0, 1}}));
  EXPECT_EQ(Root<int16_t>([&] { return m_pDc->getMemNo(); }), 5);
  ASSERT_EQ(Commit([](CParameter& p) { p.setMScanDirection(0); }), CError());
  RunToEnd(1);
  EXPECT_EQ(Rows(), (std::vector<Row>{Row{5, 145'000'000, 0}, Row{3, kEmitter, 1}, Row{0, 0, 1}}));
  // The channel's squelch at 60 dBuV closes it on the emitter.
  Memory(3, kEmitter, CMemPackedBase::STATUS_SELECTED, 60, 1);
  ASSERT_EQ(Commit([](CParameter& p) { p.setMScanDirection(1); }), CError());
  RunToEnd(1);
  EXPECT_EQ(Rows(), (std::vector<Row>{Row{3, kEmitter, 0}, Row{5, 145'000'000, 0}, Row{0, 0, 1}}));
  EXPECT_EQ(Root<int16_t>([&] { return m_pDc->getThreshold(); }), 20);
  // Taken from the receiver instead, the channel's squelch is neither used nor applied.
  ASSERT_EQ(Commit([](CParameter& p) { p.setMScanSquelchFromMem(0); }), CError());
  RunToEnd(1);
  EXPECT_EQ(Rows(), (std::vector<Row>{Row{3, kEmitter, 1}, Row{5, 145'000'000, 0}, Row{0, 0, 1}}));
}

TEST_F(ScanModes, MemoryScanPassesAndContinue) {
  RunToEnd(1);  // nothing to scan
  EXPECT_TRUE(Rows().empty());
  Memory(4, kEmitter, CMemPackedBase::STATUS_SELECTED);
  ASSERT_EQ(Commit([](CParameter& p) {
              p.setMScanTDwell(CPar<int16_t>(0, 0, 1, 1, 0));
              p.setMScanCycleCount(CPar<int16_t>(3, 0, 1, 1, 0));
            }),
            CError());
  RunToEnd(1);
  const Row r{4, kEmitter, 1}, w{0, 0, 1};
  EXPECT_EQ(Rows(), (std::vector<Row>{r, w, r, w, r, w}));
  // Continue on the last scannable channel: a fresh start from the lowest.
  Memory(9, 145'000'000, CMemPackedBase::STATUS_SELECTED);
  ASSERT_EQ(Commit([](CParameter& p) {
              p.setMScanCycleCount(CPar<int16_t>(1, 0, 1, 1, 0));
              p.setMemNo(9);
            }),
            CError());
  InClient([&] { InRoot([&] { m_Rec.m_Rows.clear(); }); });
  ASSERT_EQ(Commit([](CParameter& p) { p.setInitiate(1); }), CError());
  for (int i = 0; i < 100 && ScanState(1) != CScan::STOPPED; ++i) Wait(20);
  EXPECT_EQ(Rows(), (std::vector<Row>{r, Row{9, 145'000'000, 0}, w}));
}

// A recalled record applies every setting; the memory scan's only what differs.
TEST_F(ScanModes, MemoryRecordsTuneTheReceiver) {
  const CError kEmpty(E_SETTINGS_CONFLICT, RX_C_MEMORY_EMPTY, 0);
  InClient([&] {
    InRoot([&] {
      CRxMemPacked rec(m_pDc.get(), &m_Rx2);
      EXPECT_EQ(rec.StoreToRx(), kEmpty);
      CMScanMemPacked scanRec(m_pDc.get(), &m_Rx2);
      EXPECT_EQ(scanRec.StoreToRx(), kEmpty);
      rec = CMemPacked(145'000'000, 1, 120000, 10, true, 0, 35, 1, 2);
      EXPECT_EQ(rec.StoreToRx(), CError());
      bool bManual = false;
      EXPECT_EQ(m_pDc->getFrequency(), 145'000'000u);
      EXPECT_EQ(m_pDc->getDemodulation(), 1);
      EXPECT_EQ(m_pDc->getAtt(&bManual), 10);
      EXPECT_TRUE(bManual);
      EXPECT_EQ(m_pDc->getThreshold(), 35);
      EXPECT_EQ(m_pDc->getAntennaNo(), 2);
      m_pDc->setMScanSquelchFromMem(0, nullptr);
      scanRec = CMemPacked(146'000'000, 1, 120000, 0, false, 0, 50, 0, 2);
      EXPECT_EQ(scanRec.StoreToRx(), CError());
      EXPECT_EQ(m_pDc->getFrequency(), 146'000'000u);
      EXPECT_EQ(m_pDc->getThreshold(), 35);
      EXPECT_EQ(m_pDc->getAtt(&bManual), 0);
      EXPECT_EQ(scanRec.GetThresholdVal(), 350);
    });
  });
}

// A channel 4 kHz below the emitter with the AFC on, while the live setting has it off: recalled
// into the receiver, or stepped to by the memory scan (which dwells on the signal), it has the
// DSP measure the offset, and the AFC pulls the receiver onto the emitter.
TEST_F(ScanModes, AfcFromAMemoryChannelPullsIn) {
  constexpr uint32_t kBelow = kEmitter - 4'000;
  constexpr int16_t kChannel = 2;
  const CMemPacked rec(kBelow, 0, 120000, 0, false, 1, 20, 1, 0);
  struct Case {
    const char* how;
    std::function<void()> start;
  };
  const Case cases[] = {
      {"recall", [&] {
         ASSERT_EQ(Commit([](CParameter& p) {
                     p.setChannelFunction(MEMFCT_S(MEMFCT_S::FCT_COPY, kChannel, MEMFCT_S::CH_RECEIVER));
                   }),
                   CError());
       }},
      {"memory scan", [&] {
         ASSERT_EQ(Commit([](CParameter& p) {
                     p.setMScanTDwell(CPar<int16_t>(10000, 0, 1, 1, 0));
                     p.setXScanMode(1);
                   }),
                   CError());
         ASSERT_EQ(Commit([](CParameter& p) { p.setInitiate(0); }), CError());
       }},
  };
  auto offsetAsked = [&] {
    return Root<bool>([&] {
      uint32_t bits = 0;
      for (const auto& c : m_Board.IfDsp()->Log())
        if (c.vector == 16 && (c.param & 0xFFFF) == 8) bits = c.param;
      return (bits & 0x20000u) != 0;
    });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    ASSERT_EQ(Commit([](CParameter& p) {
                p.setXScanMode(0);
                p.setAfc(0);
                p.setFrequency(145'000'000);
              }),
              CError());
    ASSERT_FALSE(offsetAsked());
    ASSERT_EQ(Commit([&](CParameter& p) { p.setChannel(rec, kChannel); }), CError());
    ASSERT_EQ(Commit([](CParameter& p) {
                p.setChannelFunction(MEMFCT_S(MEMFCT_S::FCT_SET_SELECTION, kChannel, kChannel));
              }),
              CError());
    c.start();
    uint32_t f = 0;
    for (int t = 0; t < 8000; t += 50) {
      Wait(50);
      f = Root<uint32_t>([&] { return m_pDc->getFrequency(); });
      if (std::abs(int64_t(f) - int64_t(kEmitter)) <= 200) break;
    }
    EXPECT_LE(std::abs(int64_t(f) - int64_t(kEmitter)), 200)
        << "the AFC never pulled from " << kBelow << " onto the emitter at " << kEmitter << "; at " << f;
    EXPECT_TRUE(offsetAsked()) << "the DSP was not asked for the offset";
    EXPECT_EQ(Root<int16_t>([&] { return m_pDc->getAfc(); }), 1);
    ASSERT_EQ(Commit([](CParameter& p) { p.setAbort(0); }), CError());
  }
}

// ---- wideband memory scan ---------------------------------------------------------------------

class WidebandMemoryScan : public ScanModes {
 protected:
  void SetUp() override {
    ScanModes::SetUp();
    Memory(3, kEmitter, CMemPackedBase::STATUS_SELECTED);
    Memory(5, 145'000'000, CMemPackedBase::STATUS_SELECTED);
    ASSERT_EQ(Commit([](CParameter& p) {
                p.setBandwidthVal(12000);
                p.setLevelIndicator(1);
                p.setGlobalMeasureTime(20000, true);
              }),
              CError());
    m_lUserBw = Root<int32_t>([&] { return m_pDc->getBandwidthVal(); });
  }
  void ExpectUserSettings() {
    bool bOn = false;
    EXPECT_EQ(Root<int32_t>([&] { return m_pDc->getBandwidthVal(); }), m_lUserBw);
    EXPECT_EQ(Root<int16_t>([&] { return m_pDc->getLevelIndicator(); }), 1);
    EXPECT_EQ(Root<int32_t>([&] { return m_pDc->getGlobalMeasureTime(&bOn); }), 20000);
    EXPECT_TRUE(Root<bool>([&] {
      bool b = false;
      m_pDc->getGlobalMeasureTime(&b);
      return b;
    }));
  }
  int32_t m_lUserBw = 0;
};

TEST_F(WidebandMemoryScan, EveryChannelIsASignalAndTheUserSettingsComeBack) {
  ASSERT_EQ(m_lUserBw, 12000);
  ASSERT_EQ(Commit([](CParameter& p) { p.setWBMScanTDwell(100); }), CError());
  ASSERT_EQ(Commit([](CParameter& p) { p.setIFMode(1); }), CError());
  RunToEnd(5);
  EXPECT_EQ(Rows(), (std::vector<Row>{Row{3, kEmitter, 1}, Row{5, 145'000'000, 1}, Row{0, 0, 1}}));
  ExpectUserSettings();
  // The wideband path has no samples: the IF stream stays off after the scan too.
  EXPECT_FALSE(Root<bool>([&] { return board::idma_running(kIdmaIF); }));
}

// While it runs the scan holds the widest bandwidth and FAST; a second start while it dwells
// sets up again, and the end still restores what the user had.
TEST_F(WidebandMemoryScan, TwoSetUpsInARowStillRestoreTheUserSettings) {
  ASSERT_EQ(Commit([](CParameter& p) {
              p.setWBMScanTDwell(300000);
              p.setXScanMode(5);
            }),
            CError());
  ASSERT_EQ(Commit([](CParameter& p) { p.setInitiate(0); }), CError());
  Wait(100);
  EXPECT_EQ(ScanState(5), CScan::SIGNAL);
  EXPECT_EQ(Root<int16_t>([&] { return m_pDc->getLevelIndicator(); }), 2);
  EXPECT_EQ(Root<int32_t>([&] { return m_pDc->getBandwidthVal(); }),
            Root<int32_t>([&] { return m_pDc->getBandwidthValMax(); }));
  ASSERT_EQ(Commit([](CParameter& p) { p.setInitiate(0); }), CError());
  Wait(100);
  ASSERT_EQ(Commit([](CParameter& p) { p.setInitiate(1); }), CError());
  for (int i = 0; i < 200 && ScanState(5) != CScan::STOPPED; ++i) Wait(20);
  EXPECT_EQ(ScanState(5), CScan::STOPPED);
  ExpectUserSettings();
  // No scannable channel: the settings come back at once.
  ASSERT_EQ(Commit([](CParameter& p) { p.setChannelFunction(MEMFCT_S(MEMFCT_S::FCT_CLEAR, 0, 9)); }), CError());
  RunToEnd(5);
  EXPECT_TRUE(Rows().empty());
  ExpectUserSettings();
}

// ---- panorama scan ----------------------------------------------------------------------------

TEST(PanoramaHops, SegmentTable) {
  struct Case {
    uint32_t start, stop, step, left, right, limit;
    int32_t hops, firstIndex, firstCount, lastIndex, lastCount;
    uint32_t firstCentre, lastCentre, end;
  };
  const Case cases[] = {
      // Within one hop: one hop of the channels there are.
      {100'000, 100'300, 100, 2, 2, 0, 1, 0, 4, 0, 4, 100'200, 100'200, 100'400},
      // Twelve channels in hops of five: 5 + 5 + 2.
      {100'000, 101'100, 100, 2, 2, 0, 3, 0, 5, 0, 2, 100'200, 101'200, 101'200},
      // Ten channels: two full hops.
      {100'000, 100'900, 100, 2, 2, 0, 2, 0, 5, 0, 5, 100'200, 100'700, 101'000},
      // A sweep limit inside: the segment ends there, its last hop centred on the limit.
      {100'000, 102'000, 100, 2, 2, 100'500, 2, 0, 5, 2, 1, 100'200, 100'500, 100'600},
  };
  for (const Case& c : cases) {
    CPScan s;
    s.CalcHopParameters(c.start, c.stop, c.step, (c.left + c.right + 1) * c.step, int32_t(c.left), int32_t(c.right),
                        c.limit, 0);
    const CPScan::SEGMENT& g = s.GetSegment();
    EXPECT_EQ(std::vector<int64_t>({g.m_nHops, g.m_nFirstIndex, g.m_nFirstCount, g.m_nLastIndex, g.m_nLastCount,
                                    s.GetFirstHopCentre(), s.GetLastHopCentre(), g.m_ulEnd}),
              std::vector<int64_t>({c.hops, c.firstIndex, c.firstCount, c.lastIndex, c.lastCount, c.firstCentre,
                                    c.lastCentre, c.end}))
        << c.start << ".." << c.stop;
  }
}

// Over three hops, the emitter on the first channel of the second: every channel once, in
// order, at its frequency; the emitter at its level, the noise far below; one end row a pass.
TEST_F(ScanModes, PanoramaScanShowsTheEmitterAcrossHops) {
  // 25 kHz channels, 160 each side of a hop centre: 321 a hop.
  constexpr uint32_t kStep = 25'000, kStart = kEmitter - 321 * kStep, kChannels = 801;
  ASSERT_EQ(Commit([&](CParameter& p) {
              p.setPScanFreqStart(kStart);
              p.setPScanFreqStop(kStart + (kChannels - 1) * kStep);
              p.setPScanStep(9);
              p.setPScanStepVal(int32_t(kStep));
              p.setPScanCycleCount(CPar<int16_t>(2, 0, 1, 1, 0));
            }),
            CError());
  RunToEnd(3);
  const std::vector<Row> rows = Root<std::vector<Row>>([&] { return m_Rec.m_PRows; });
  ASSERT_EQ(rows.size(), 2 * (kChannels + 1));
  EXPECT_EQ(Root<int16_t>([&] { return m_pDc->getPScanCycleCount().GetValue(); }), 2);
  for (uint32_t pass = 0; pass < 2; ++pass) {
    for (uint32_t i = 0; i < kChannels; ++i) {
      const Row& r = rows[pass * (kChannels + 1) + i];
      ASSERT_EQ(std::get<0>(r), int32_t(i)) << pass;
      ASSERT_EQ(std::get<1>(r), kStart + i * kStep) << i;
      if (std::get<1>(r) == kEmitter)
        EXPECT_NEAR(std::get<2>(r) / 10.0, 40.0, 2.0);
      else
        EXPECT_LT(std::get<2>(r), 200) << std::get<1>(r);
    }
    EXPECT_EQ(rows[pass * (kChannels + 1) + kChannels], (Row{0, 0, 2000}));
  }
  EXPECT_GE(Root<int>([&] { return m_Rec.m_nFlushes; }), 1);
  EXPECT_EQ(Root<int>([&] { return m_Rec.m_nWithFs; }), 0);
  // Squelch on at 20 dBuV: the emitter and the end rows are the signal rows.
  EXPECT_EQ(Root<int>([&] { return m_Rec.m_nSignalRows; }), 4);
  // The analysis view has the emitter as its maximum.
  const uint32_t peak = Root<uint32_t>([&] { return static_cast<CPScan*>(m_Rx2.GetScan(3))->GetAbsoluteMaximumFreq(); });
  EXPECT_NEAR(double(peak), double(kEmitter), 2.0 * kStep * 801 / 193);
}

// A new IF-panorama averaging while the panorama scan runs starts the pass again from the first
// channel (the hops measured so far were averaged the old way).
TEST_F(ScanModes, IfPanoramaModeRestartsARunningPanoramaScan) {
  constexpr uint32_t kStep = 25'000, kStart = kEmitter - 50'000'000;
  ASSERT_EQ(Commit([&](CParameter& p) {
              p.setPScanFreqStart(kStart);
              p.setPScanFreqStop(kStart + 100'000'000);
              p.setPScanStep(9);
              p.setPScanStepVal(int32_t(kStep));
              p.setXScanMode(3);
            }),
            CError());
  ASSERT_EQ(Commit([](CParameter& p) { p.setInitiate(0); }), CError());
  auto rows = [&] { return Root<std::vector<Row>>([&] { return m_Rec.m_PRows; }); };
  for (uint32_t t = 0; t < 20000 && rows().size() < 700; t += 20) Wait(20);
  ASSERT_GE(rows().size(), 700u) << "the panorama scan never passed its second hop";
  const int16_t sMode = Root<int16_t>([&] { return m_pDc->getIfPanMode(); });
  InClient([&] { InRoot([&] { m_Rec.m_PRows.clear(); }); });
  ASSERT_EQ(Commit([&](CParameter& p) { p.setIfPanMode(int16_t(sMode == 0 ? 1 : 0)); }), CError());
  for (uint32_t t = 0; t < 20000 && rows().empty(); t += 20) Wait(20);
  ASSERT_FALSE(rows().empty()) << "no row after the new averaging";
  EXPECT_EQ(rows().front(), (Row{0, kStart, std::get<2>(rows().front())}));
  EXPECT_EQ(ScanState(3), CScan::RUNNING);
}

// The step's value and its index follow each other, whichever a session writes: the DSP's hops
// take the index, the scan's grid the value.
TEST_F(ScanModes, PanoramaStepValueAndIndexAgree) {
  const std::pair<int16_t, int32_t> steps[] = {{8, 12'500}, {9, 25'000}, {0, 125}, {11, 100'000}};
  for (const auto& [index, hz] : steps) {
    ASSERT_EQ(Commit([&](CParameter& p) { p.setPScanStepVal(hz); }), CError()) << hz;
    EXPECT_EQ(Root<int16_t>([&] { return m_pDc->getPScanStep(); }), index) << hz;
  }
  for (const auto& [index, hz] : steps) {
    ASSERT_EQ(Commit([&](CParameter& p) { p.setPScanStep(index); }), CError()) << index;
    EXPECT_EQ(Root<int32_t>([&] { return m_pDc->getPScanStepVal(); }), hz) << index;
  }
}

// A panorama range that holds no channel never runs: an inverted range written past the
// consistency check ends the start at once with the scan stopped and no row sent, and a
// session's INITiate on it starts nothing. A session cannot write such a range, nor a step of 0,
// which the container does not take from anyone. A range of no width is one channel: one pass of
// one row and the end row, then the scan stops.
TEST_F(ScanModes, PanoramaScanWithNothingToScanStaysStopped) {
  ASSERT_EQ(Commit([](CParameter& p) {
              p.setXScanMode(3);
              p.setPScanStep(9);
              p.setPScanStepVal(25'000);
            }),
            CError());
  InClient([&] {
    InRoot([&] {
      m_pDc->setPScanFreqStart(kEmitter + 1'000'000, nullptr);
      m_pDc->setPScanFreqStop(kEmitter - 1'000'000, nullptr);
      m_pDc->setPScanStepVal(0, nullptr);
      EXPECT_EQ(m_pDc->getPScanStepVal(), 25'000);
      m_Rec.m_PRows.clear();
      m_Rx2.GetScan(3)->Start();
      EXPECT_EQ(m_Rx2.GetScan(3)->GetState(), CScan::STOPPED);
      m_Rx2.GetScan(3)->StartContinue();
      EXPECT_EQ(m_Rx2.GetScan(3)->GetState(), CScan::STOPPED);
    });
  });
  const CError e = Commit([](CParameter& p) { p.setInitiate(0); });
  Wait(200);
  EXPECT_EQ(ScanState(3), CScan::STOPPED) << e.m_nCode;
  EXPECT_EQ(RxState(), RX_STATIC);
  EXPECT_TRUE(Root<std::vector<Row>>([&] { return m_Rec.m_PRows; }).empty());
  EXPECT_EQ(Root<int>([&] { return m_Rec.m_nBlocks; }), 0);

  EXPECT_EQ(Commit([](CParameter& p) {
              p.setPScanFreqStart(kEmitter + 1'000'000);
              p.setPScanFreqStop(kEmitter - 1'000'000);
            }),
            CError(E_SETTINGS_CONFLICT, RX_C_STOP_BELOW_START, 0));
  EXPECT_TRUE(Commit([](CParameter& p) { p.setPScanStepVal(0); }).IsError());
  EXPECT_EQ(Root<int32_t>([&] { return m_pDc->getPScanStepVal(); }), 25'000);

  ASSERT_EQ(Commit([](CParameter& p) {
              p.setPScanFreqStart(kEmitter);
              p.setPScanFreqStop(kEmitter);
            }),
            CError());
  RunToEnd(3);
  const std::vector<Row> rows = Root<std::vector<Row>>([&] { return m_Rec.m_PRows; });
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(std::get<0>(rows[0]), 0);
  EXPECT_EQ(std::get<1>(rows[0]), kEmitter);
  EXPECT_NEAR(std::get<2>(rows[0]) / 10.0, 40.0, 2.0);
  EXPECT_EQ(rows[1], (Row{0, 0, 2000}));
}

}  // namespace
