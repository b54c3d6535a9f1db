// Scan modes, INITiate and ABORt with the fixed-frequency measurement on the default board, in
// virtual time: one row per INITiate in continuous mode, rows at the measuring time in periodic
// mode, the operating state each mode shows, the hardware each mode sets, the errors the
// consistency rules give, and a DSP that never answers.
#include <gtest/gtest.h>

#include <algorithm>

#include "RxLayer/cw.h"
#include "board/idma.h"
#include "RxLayer/measure.h"
#include "devices/dsp/ifdsp.h"
#include "rxfixture.h"

namespace {

using rxtest::RxTest;

class Modes : public RxTest {
 protected:
  void SetUp() override {
    RxTest::SetUp();
    StartTunedToEmitter();
  }
  // Rows session A was given (one per trace row) and the levels in them.
  int Rows() {
    return RootValue<int>([&] {
      return int(std::count_if(m_Log.begin(), m_Log.end(),
                               [&](const ctest::CLogEntry& e) { return e.m_pClient == m_pA && e.m_Text == "rowdone"; }));
    });
  }
  std::vector<int16_t> Levels() {
    return RootValue<std::vector<int16_t>>([&] { return m_pA->m_TraceLevels; });
  }
  // The operating states the receiver told session A of, in order.
  std::vector<int16_t> States() {
    return RootValue<std::vector<int16_t>>([&] {
      std::vector<int16_t> v;
      for (const CCall& c : m_pA->m_Calls)
        if (c.m_nId == kzid::RxState) v.push_back(std::any_cast<int16_t>(c.m_Value));
      return v;
    });
  }
  // Rows during ms from a commit of fill (if any), in one client process so that time moves
  // only with its wait.
  int RowsDuring(uint32_t ms, const std::function<void(CParameter&)>& fill = {}) {
    int n = 0;
    InClient([&] {
      InRoot([&] {
        m_Log.clear();
        m_pA->Clear();
      });
      if (fill) {
        CParameter* pSet = NewSet(m_pA);
        fill(*pSet);
        m_pDc->setParam(pSet, m_pA, false);
        EXPECT_EQ(pSet->getError(), CError());
        delete pSet;
      }
      os::delay(ms);
      InRoot([&] {
        n = int(std::count_if(m_Log.begin(), m_Log.end(),
                              [&](const ctest::CLogEntry& e) { return e.m_pClient == m_pA && e.m_Text == "rowdone"; }));
      });
    });
    return n;
  }
  void Clear() {
    InClient([&] {
      InRoot([&] {
        m_Log.clear();
        m_pA->Clear();
      });
    });
  }
  dsp::IfDspModel& Dsp() { return *m_Board.IfDsp(); }
};

// Continuous: INITiate gives one row and the state SCAN on the way, STATIC after.
TEST_F(Modes, ContinuousInitiateGivesOneRow) {
  Clear();
  ASSERT_EQ(Commit([](CParameter& p) { p.setInitiate(0); }), CError());
  Wait(300);
  EXPECT_EQ(Rows(), 1);
  const std::vector<int16_t> lv = Levels();
  ASSERT_EQ(lv.size(), 1u);
  EXPECT_NEAR(lv[0] / 10.0, 40.0, scene::Scene::kLevelTolerancedB);
  EXPECT_EQ(States(), (std::vector<int16_t>{RX_SCAN, RX_STATIC}));
  EXPECT_EQ(m_Rx2.GetCw()->GetState(), CScan::STOPPED);
  // A continue from Stopped is a start.
  ASSERT_EQ(Commit([](CParameter& p) { p.setInitiate(1); }), CError());
  Wait(300);
  EXPECT_EQ(Rows(), 2);
}

// Periodic: rows follow each other at the measuring time until the mode goes back to
// continuous; the operating state stays as it is.
TEST_F(Modes, PeriodicRowsFollowTheMeasuringTime) {
  ASSERT_EQ(Commit([](CParameter& p) { p.setGlobalMeasureTime(50000, true); }), CError());
  const int fast = RowsDuring(1000, [](CParameter& p) { p.setMeasMode(1); });
  EXPECT_GE(fast, 12);
  EXPECT_LE(fast, 21);
  EXPECT_EQ(m_Rx2.GetCw()->GetState(), CScan::RUNNING);
  for (int16_t l : Levels()) EXPECT_NEAR(l / 10.0, 40.0, scene::Scene::kLevelTolerancedB);
  EXPECT_TRUE(States().empty());
  // A longer measuring time: fewer rows; the measurement goes on across the change.
  ASSERT_EQ(Commit([](CParameter& p) { p.setGlobalMeasureTime(200000, true); }), CError());
  // The DSP-load read once a second restarts the measurement in progress.
  const int slow = RowsDuring(1000);
  EXPECT_GE(slow, 3);
  EXPECT_LE(slow, 6);
  // Back to continuous: the rows stop.
  ASSERT_EQ(Commit([](CParameter& p) { p.setMeasMode(0); }), CError());
  EXPECT_EQ(m_Rx2.GetCw()->GetState(), CScan::STOPPED);
  EXPECT_EQ(RowsDuring(600), 0);
}

// Each scan mode's hardware; modes without a component start nothing, the memory scans find no
// memory to scan, the frequency and panorama scans run until ABORt; ABORt in every mode. The
// wideband modes stop the IF and video streams; the other modes run them as IFMode and VideoMode
// say.
TEST_F(Modes, ScanModesSetTheirPathAndInitiateStartsOnlyWhatExists) {
  struct Row {
    int16_t mode;
    long wideband;
    bool runs;
  };
  ASSERT_EQ(Commit([](CParameter& p) {
              p.setIFMode(1);
              p.setVideoMode(1);
            }),
            CError());
  Wait(50);
  ASSERT_TRUE(board::idma_running(kIdmaIF));
  ASSERT_TRUE(board::idma_running(kIdmaVideo));
  for (const Row r : {Row{4, 1, false}, Row{5, 1, false}, Row{2, 0, true}, Row{1, 0, false}, Row{3, 0, true},
                      Row{6, 0, false}, Row{0, 0, false}}) {
    ASSERT_EQ(Commit([&](CParameter& p) { p.setXScanMode(r.mode); }), CError()) << r.mode;
    EXPECT_EQ(Drv()->GetWideband(), r.wideband) << r.mode;
    Wait(50);
    EXPECT_EQ(board::idma_running(kIdmaIF), r.wideband == 0) << r.mode;
    EXPECT_EQ(board::idma_running(kIdmaVideo), r.wideband == 0) << r.mode;
    Clear();
    ASSERT_EQ(Commit([](CParameter& p) { p.setInitiate(0); }), CError()) << r.mode;
    Wait(300);
    if (r.runs) {
      EXPECT_NE(RootValue<int16_t>([&] { return m_pDc->getStateRxState(); }), RX_STATIC) << r.mode;
    } else {
      EXPECT_EQ(Rows(), r.mode == 0 ? 1 : 0) << r.mode;
      EXPECT_EQ(RootValue<int16_t>([&] { return m_pDc->getStateRxState(); }), RX_STATIC) << r.mode;
    }
    ASSERT_EQ(Commit([](CParameter& p) { p.setAbort(0); }), CError()) << r.mode;
    EXPECT_EQ(RootValue<int16_t>([&] { return m_pDc->getStateRxState(); }), RX_STATIC) << r.mode;
  }
}

// What the consistency rules refuse changes nothing.
TEST_F(Modes, RefusedModeChangesChangeNothing) {
  ASSERT_EQ(Commit([](CParameter& p) { p.setAfc(1); }), CError());
  EXPECT_EQ(Commit([](CParameter& p) { p.setXScanMode(4); }), CError(E_SETTINGS_CONFLICT, RX_C_NO_AFC_WIDEBAND, 0));
  EXPECT_EQ(RootValue<int16_t>([&] { return m_pDc->getXScanMode(); }), 0);
  EXPECT_EQ(Drv()->GetWideband(), 0);
  ASSERT_EQ(Commit([](CParameter& p) { p.setAfc(0); }), CError());
  // During the periodic measurement the gain control may not be switched to manual.
  ASSERT_EQ(Commit([](CParameter& p) { p.setMeasMode(1); }), CError());
  EXPECT_EQ(Commit([](CParameter& p) { p.setGainToggle(1); }).IsError(), false);
}

// A measurement whose DSP answer never comes ends after its deadline without a value, and the
// receiver goes on serving; once the DSP answers again the values are real.
TEST_F(Modes, MeasurementWithoutAnswerEndsAtItsDeadline) {
  ASSERT_EQ(Commit([](CParameter& p) { p.setGlobalMeasureTime(100000, true); }), CError());
  InClient([&] { InRoot([&] { Dsp().GetFaults().noCompletion = true; }); });
  EXPECT_EQ(RowsDuring(1000, [](CParameter& p) { p.setMeasMode(1); }), 0);
  Wait(1500);
  std::vector<int16_t> lv = Levels();
  ASSERT_GE(lv.size(), 1u);
  for (int16_t l : lv) EXPECT_EQ(l, CReceiverMon::kNoLevel);
  // The receiver is not held up: settings still go through.
  ASSERT_EQ(Commit([](CParameter& p) { p.setVolume(10); }), CError());
  InClient([&] { InRoot([&] { Dsp().GetFaults().noCompletion = false; }); });
  Wait(1500);
  lv = Levels();
  ASSERT_FALSE(lv.empty());
  EXPECT_NEAR(lv.back() / 10.0, 40.0, scene::Scene::kLevelTolerancedB);
  // No DSP request is left pending when the board goes.
  ASSERT_EQ(Commit([](CParameter& p) { p.setMeasMode(0); }), CError());
  Wait(100);
}

}  // namespace

namespace {

// The memory functions on the receiver without a board: selection, clearing, copying and
// exchanging memories, and recalls that report their error to the client that asked.
class Memories : public rxtest::RxTest {
 protected:
  void SetUp() override {
    RxTest::SetUp();
    StartWithSessionA();
    // Without a board the OCXO has no calibration date; every new client hears of it.
    EXPECT_EQ(Errors(), (std::vector<CError>{CError(E_DEVICE_DEPENDENT, 87, 0)}));
    InClient([&] { InRoot([&] { m_pA->m_Errors.clear(); }); });
    for (int16_t i = 0; i < 3; ++i) {
      const CMemPacked rec(100'000'000ull + uint64_t(i) * 1'000'000ull, 0, 120000, 0, false, 0, 10, 0, 0);
      ASSERT_EQ(Commit([&](CParameter& p) { p.setChannel(rec, i); }), CError()) << i;
    }
  }
  CError Fct(int16_t f, int16_t a, int16_t b) {
    return Commit([&](CParameter& p) { p.setChannelFunction(MEMFCT_S(f, a, b)); });
  }
  int16_t Status(int16_t i) {
    int16_t v = -1;
    InClient([&] {
      InRoot([&] {
        CError e;
        v = m_pDc->MemChannels().getMemStatus(i, &e);
      });
    });
    return v;
  }
  CMemPacked Mem(int16_t i) {
    CMemPacked v;
    InClient([&] {
      InRoot([&] {
        CError e;
        v = m_pDc->getChannel(i, &e);
      });
    });
    return v;
  }
  std::vector<CError> Errors() {
    std::vector<CError> v;
    InClient([&] { InRoot([&] { v = m_pA->m_Errors; }); });
    return v;
  }
};

TEST_F(Memories, SelectClearCopyAndExchange) {
  ASSERT_EQ(Fct(1, 0, 3), CError());
  EXPECT_EQ((std::vector<int16_t>{Status(0), Status(1), Status(2), Status(3)}), (std::vector<int16_t>{3, 3, 3, 1}));
  ASSERT_EQ(Fct(0, 1, 1), CError());
  EXPECT_EQ(Status(1), 2);
  EXPECT_EQ(Status(0), 3);
  ASSERT_EQ(Fct(4, 0, 5), CError());
  EXPECT_EQ(Mem(5).GetFreq(), 100'000'000ull);
  ASSERT_EQ(Fct(2, 0, 1), CError());
  EXPECT_EQ(Mem(0).GetFreq(), 101'000'000ull);
  EXPECT_EQ(Mem(1).GetFreq(), 100'000'000ull);
  ASSERT_EQ(Fct(3, 0, 1), CError());
  EXPECT_TRUE(Mem(0).IsEmpty());
  EXPECT_TRUE(Mem(1).IsEmpty());
  EXPECT_FALSE(Mem(2).IsEmpty());
  EXPECT_TRUE(Errors().empty());
}

// An empty memory recalled or exchanged with the receiver reports "Memory empty" to the client
// and changes nothing; copying the receiver's settings to no memory does nothing at all.
TEST_F(Memories, RecallOfAnEmptyMemoryReportsItsError) {
  const CError kEmpty(E_SETTINGS_CONFLICT, RX_C_MEMORY_EMPTY, 0);
  ASSERT_EQ(Fct(2, 7, -1), CError());
  ASSERT_EQ(Fct(2, -1, -1), CError());
  ASSERT_EQ(Fct(4, -1, -1), CError());
  EXPECT_EQ(Errors(), (std::vector<CError>{kEmpty, kEmpty}));
  EXPECT_TRUE(Mem(7).IsEmpty());
  // The receiver's settings stored into a memory.
  ASSERT_EQ(Fct(4, -1, 8), CError());
  EXPECT_EQ(Mem(8).GetFreq(), 98'500'000ull);
}

}  // namespace

namespace {

// Panorama start and stop give the centre from different ends (unsigned, truncating); centre
// and span give start and stop.
TEST_F(Memories, PanoramaLimitsFollowEachOther) {
  auto get = [&](uint32_t (CDataContainer::*fn)()) {
    uint32_t v = 0;
    InClient([&] { InRoot([&] { v = (m_pDc.get()->*fn)(); }); });
    return v;
  };
  ASSERT_EQ(Commit([](CParameter& p) { p.setPScanFreqStop(200'000'001); }), CError());
  ASSERT_EQ(Commit([](CParameter& p) { p.setPScanFreqStart(100'000'000); }), CError());
  EXPECT_EQ(get(&CDataContainer::getPScanFreqCenter), 150'000'000u);
  EXPECT_EQ(get(&CDataContainer::getPScanFreqSpan), 100'000'001u);
  ASSERT_EQ(Commit([](CParameter& p) { p.setPScanFreqStop(200'000'003); }), CError());
  EXPECT_EQ(get(&CDataContainer::getPScanFreqCenter), 150'000'002u);
  ASSERT_EQ(Commit([](CParameter& p) { p.setPScanFreqSpan(10'000'000); }), CError());
  EXPECT_EQ(get(&CDataContainer::getPScanFreqStart), 145'000'002u);
  EXPECT_EQ(get(&CDataContainer::getPScanFreqStop), 155'000'002u);
  ASSERT_EQ(Commit([](CParameter& p) { p.setPScanFreqCenter(400'000'000); }), CError());
  EXPECT_EQ(get(&CDataContainer::getPScanFreqStart), 395'000'000u);
  EXPECT_EQ(get(&CDataContainer::getPScanFreqStop), 405'000'000u);
}

// The IF-panorama span as a selection and as a value: each gives the other.
TEST_F(Memories, IfPanoramaSpanSelectionAndValue) {
  CError e;
  const int32_t lHz5 = int32_t(pBwConvIFPan->ConvBw2BwVal(5, e));
  const int32_t lHz8 = int32_t(pBwConvIFPan->ConvBw2BwVal(8, e));
  ASSERT_EQ(Commit([](CParameter& p) { p.setIfPanFreqRange(5); }), CError());
  EXPECT_EQ(RootValue<int32_t>([&] { return m_pDc->getIfPanFreqLimits(); }), lHz5);
  ASSERT_EQ(Commit([&](CParameter& p) { p.setIfPanFreqLimits(lHz8); }), CError());
  EXPECT_EQ(RootValue<int16_t>([&] { return m_pDc->getIfPanFreqRange(); }), 8);
}

}  // namespace
