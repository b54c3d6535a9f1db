// The self tests through a session's change set, with a driver whose test generator and antenna
// levels the test sets: the short test near the present frequency, the long test over the test
// frequencies and bandwidths with its verdicts, and the frame both share (static state only,
// settings restored, the result to the client that asked). Then the built-in test on the
// default board: a module fault found by its test point, reported once, and its recovery.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "DrvInterface/hwdrvkz720.h"
#include "DrvModule/testpoints.h"
#include "RxLayer/rxtest.h"
#include "devices/faults/boardfaults.h"
#include "rxfixture.h"

namespace {

using rxtest::RxTest;

// A hardware error of the self test, with the frequency it names.
CError Hw(int32_t code, uint32_t f = 0) { return CError(37, code, int32_t(f)); }

constexpr long kRef = 500;  // expected test level, 0.1 dBuV

// A test generator of known lines: the level at the antenna input is the generator's line when
// it is on (a changed line where a test asks), else the antenna signal there.
class CGenDrv : public CHwDrvKZ720 {
 public:
  explicit CGenDrv(CDataContainer* dc) : m_pDc(dc) {}
  uint64_t GetTestFreq(long* level) override {
    *level = kRef;
    return m_bNoSpectrum ? 0 : 400'000'000;
  }
  uint64_t GetFirstTestFreq(long* level) override {
    m_nNext = 0;
    return GetNextTestFreq(level);
  }
  uint64_t GetNextTestFreq(long* level) override {
    *level = kRef;
    if (m_bNoSpectrum || m_nNext >= 6) return 0;
    return 100'000'000ull * uint64_t(++m_nNext);
  }
  long GetFirstTestBandwidth() override {
    m_nBw = 0;
    return GetNextTestBandwidth();
  }
  long GetNextTestBandwidth() override { return m_nBw < 2 ? (++m_nBw == 1 ? 15000 : 120000) : 0; }
  long TestGeneratorOn(bool comb) override {
    m_nGen = comb ? 1 : 2;
    ++m_nGenOn;
    return m_lGenResult;
  }
  long TestGeneratorOff() override {
    m_nGen = 0;
    return 0;
  }
  long GetTestLevel() override {
    const uint32_t f = m_pDc->getFrequency();
    bool bManual = false;
    const int16_t att = m_pDc->getAtt(&bManual);
    if (m_nGen == 2) return att == m_nBadAtt ? kRef + 100 : kRef + 100 * 0 + m_lTone;
    if (m_nGen == 1) return m_Line.count(f) ? m_Line[f] : kRef;
    return m_Antenna.count(f) ? m_Antenna[f] : 0;
  }
  CDataContainer* m_pDc;
  bool m_bNoSpectrum = false;
  int m_nNext = 0, m_nBw = 0, m_nGen = 0, m_nGenOn = 0;
  long m_lGenResult = 1;
  long m_lTone = 0;
  int16_t m_nBadAtt = -1;
  std::map<uint32_t, long> m_Line, m_Antenna;
};

// A receiver whose self tests a session runs.
class SelfTestRunner : public RxTest {
 protected:
  // Runs a test from session A with results reported; the errors it got and the result.
  std::vector<CError> Run(bool bLong, int16_t* pResult = nullptr) {
    InClient([&] { InRoot([&] { m_pA->Clear(); }); });
    EXPECT_EQ(Commit([&](CParameter& p) {
                if (bLong)
                  p.setLongtest(1);
                else
                  p.setTest(1);
              }),
              CError());
    std::vector<CError> v;
    InClient([&] {
      InRoot([&] {
        v = m_pA->m_Errors;
        const CCall* c = m_pA->Last(kzid::Testresult);
        if (pResult != nullptr) *pResult = c != nullptr ? std::any_cast<int16_t>(c->m_Value) : -1;
      });
    });
    return v;
  }
};

class SelfTest : public SelfTestRunner {
 protected:
  void SetUp() override {
    SelfTestRunner::SetUp();
    StartWithSessionA();
    m_pDrv = std::make_unique<CGenDrv>(m_pDc.get());
    InClient([&] { InRoot([&] { m_Rx2.GetTest()->SetHwDrv(m_pDrv.get()); }); });
    ASSERT_EQ(Commit([](CParameter& p) {
                p.setFrequency(97'000'000);
                p.setThresholdToggle(1);
                p.setAtt(12, true);
              }),
              CError());
  }
  // A new generator, set up by fn, in the receiver's self test.
  void Fresh(const std::function<void(CGenDrv&)>& fn) {
    auto p = std::make_unique<CGenDrv>(m_pDc.get());
    fn(*p);
    InClient([&] { InRoot([&] { m_Rx2.GetTest()->SetHwDrv(p.get()); }); });
    m_pDrv = std::move(p);
  }
  void TearDown() override {
    InClient([&] { InRoot([&] { m_Rx2.GetTest()->SetHwDrv(nullptr); }); });
    SelfTestRunner::TearDown();
  }
  void ExpectSettingsBack() {
    bool bManual = false;
    EXPECT_EQ(RootValue<uint32_t>([&] { return m_pDc->getFrequency(); }), 97'000'000u);
    EXPECT_EQ(RootValue<int16_t>([&] { return m_pDc->getThresholdToggle(); }), 1);
    EXPECT_EQ(RootValue<int16_t>([&] { return m_pDc->getAtt(&bManual); }), 12);
    EXPECT_EQ(RootValue<int16_t>([&] { return m_pDc->getStateRxState(); }), RX_STATIC);
    EXPECT_EQ(RootValue<int32_t>([&] { return m_Rx2.GetCorEnabled(); }), 1);
  }
  // What every test reports at its end on a receiver without OCXO calibration.
  const CError kOcxo{E_DEVICE_DEPENDENT, 87, 0};
  std::unique_ptr<CGenDrv> m_pDrv;
};

TEST_F(SelfTest, ShortTestVerdicts) {
  struct Case {
    const char* name;
    std::function<void(CGenDrv&)> setup;
    std::vector<CError> errors;
    int16_t result;
    int genOn;
  };
  const Case cases[] = {
      {"pass", [](CGenDrv&) {}, {}, 0, 1},
      {"antenna too strong", [](CGenDrv& d) { d.m_Antenna[400'000'000] = kRef + 401; }, {Hw(60)}, 1, 0},
      {"antenna just below", [](CGenDrv& d) { d.m_Antenna[400'000'000] = kRef + 400; }, {}, 0, 1},
      {"generator low", [](CGenDrv& d) { d.m_Line[400'000'000] = kRef - 61; }, {Hw(23)}, 1, 1},
      {"generator on the limit", [](CGenDrv& d) { d.m_Line[400'000'000] = kRef + 60; }, {}, 0, 1},
      {"no test spectrum", [](CGenDrv& d) { d.m_bNoSpectrum = true; }, {CError(38, 102, 0)}, 1, 0},
  };
  for (const Case& c : cases) {
    Fresh(c.setup);
    int16_t result = -1;
    std::vector<CError> want = c.errors;
    want.push_back(kOcxo);
    EXPECT_EQ(Run(false, &result), want) << c.name;
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(m_pDrv->m_nGenOn, c.genOn) << c.name;
    EXPECT_EQ(m_pDrv->m_nGen, 0) << c.name;
    ExpectSettingsBack();
  }
}

TEST_F(SelfTest, LongTestVerdicts) {
  // rows: what the table holds afterwards. A run whose rows failed keeps all of them (6
  // frequencies in 2 bandwidths) for the diagnosis; a run whose rows all passed clears the table
  // before the path checks, and a defective generator measures no row at all.
  struct Case {
    const char* name;
    std::function<void(CGenDrv&)> setup;
    std::vector<CError> errors;
    int32_t rows;
  };
  const Case cases[] = {
      {"pass with the path checks", [](CGenDrv&) {}, {}, 0},
      {"generator lowered at 300 MHz", [](CGenDrv& d) { d.m_Line[300'000'000] = kRef - 100; },
       {Hw(50, 300'000'000)}, 12},
      {"too high from the generator", [](CGenDrv& d) { d.m_Line[200'000'000] = kRef + 100; }, {Hw(51, 200'000'000)},
       12},
      {"too high from an antenna signal",
       [](CGenDrv& d) {
         d.m_Line[200'000'000] = kRef + 500;
         d.m_Antenna[200'000'000] = kRef + 500;
       },
       {}, 12},
      {"five frequencies",
       [](CGenDrv& d) {
         for (uint32_t f = 100'000'000; f <= 500'000'000; f += 100'000'000) d.m_Line[f] = kRef - 100;
       },
       {Hw(50, 100'000'000), Hw(50, 200'000'000), Hw(50, 300'000'000), Hw(50, 400'000'000), Hw(52)}, 12},
      {"generator defective", [](CGenDrv& d) { d.m_lGenResult = 0; }, {Hw(47)}, 0},
      {"an attenuator step", [](CGenDrv& d) { d.m_nBadAtt = 7; }, {Hw(90)}, 0},
      {"no reference at 128 MHz", [](CGenDrv& d) { d.m_lTone = -300; }, {Hw(47)}, 0},
  };
  for (const Case& c : cases) {
    Fresh(c.setup);
    int16_t result = -1;
    std::vector<CError> want = c.errors;
    want.push_back(kOcxo);
    EXPECT_EQ(Run(true, &result), want) << c.name;
    EXPECT_EQ(result, c.errors.empty() ? 0 : 1) << c.name;
    EXPECT_EQ(m_pDrv->m_nGen, 0) << c.name;
    EXPECT_EQ(RootValue<int32_t>([&] { return m_Rx2.GetTest()->Results().GetRowCount(); }), c.rows) << c.name;
    ExpectSettingsBack();
  }
}

// Not during a scan; quiet mode gives the result without the errors.
TEST_F(SelfTest, OnlyFromTheStaticStateAndQuietWhenAsked) {
  InClient([&] { InRoot([&] { m_pDc->setStateRxState(RX_SCAN, nullptr); }); });
  // A session's request is refused by the consistency rules already; the receiver's own frame
  // refuses it too.
  EXPECT_EQ(Commit([](CParameter& p) { p.setTest(1); }), CError(E_SETTINGS_CONFLICT, RX_C_NOT_DURING_MEASUREMENT, 0));
  for (bool bLong : {false, true}) {
    InClient([&] {
      InRoot([&] {
        m_pA->Clear();
        if (bLong)
          m_Rx2.setLongtest(1, m_pA);
        else
          m_Rx2.setTest(1, m_pA);
        EXPECT_EQ(m_pA->m_Errors, (std::vector<CError>{CError(E_SETTINGS_CONFLICT, RX_C_NOT_DURING_SCAN, 0)}));
        ASSERT_NE(m_pA->Last(kzid::Testresult), nullptr);
        EXPECT_EQ(std::any_cast<int16_t>(m_pA->Last(kzid::Testresult)->m_Value), 1);
      });
    });
  }
  EXPECT_EQ(m_pDrv->m_nGenOn, 0);
  InClient([&] { InRoot([&] { m_pDc->setStateRxState(RX_STATIC, nullptr); m_pDrv->m_Line[400'000'000] = 0; }); });
  InClient([&] { InRoot([&] { m_pA->Clear(); }); });
  ASSERT_EQ(Commit([](CParameter& p) { p.setTest(0); }), CError());
  EXPECT_TRUE(RootValue<bool>([&] { return m_pA->m_Errors.empty(); }));
  EXPECT_EQ(RootValue<int16_t>([&] { return std::any_cast<int16_t>(m_pA->Last(kzid::Testresult)->m_Value); }), 1);
  // Started by the container itself, a passing test says so.
  InClient([&] {
    InRoot([&] {
      m_pDrv->m_Line.clear();
      m_pA->Clear();
      m_Rx2.setTest(1, m_pDc.get());
    });
  });
  EXPECT_TRUE(RootValue<bool>([&] { return m_pA->m_Errors.empty(); }));
}

// ---- built-in test on the default board ---------------------------------------------------------

class BuiltInTest : public SelfTestRunner {
 protected:
  void SetUp() override {
    SelfTestRunner::SetUp();
    WithBoard();
    StartWithSessionA();
  }
  int16_t Status(int16_t slot) {
    return RootValue<int16_t>([&] {
      CError e;
      return m_pDc->getModuleStatus(slot, &e);
    });
  }
  int Reported(const CError& e) {
    return RootValue<int>([&] { return int(std::count(m_pA->m_Errors.begin(), m_pA->m_Errors.end(), e)); });
  }
};

// A preselector test point pushed out of its limits: the module is marked defective and its
// error goes out once, however many ticks pass; mended, the module's own status comes back.
TEST_F(BuiltInTest, AModuleFaultIsReportedOnceAndRecovers) {
  Wait(3000);
  for (int16_t slot = 0; slot < 5; ++slot) EXPECT_NE(Status(slot), 2) << slot;
  const int16_t before = Status(0);
  InClient([&] { InRoot([&] { m_pA->Clear(); }); });
  m_Board.preselectorRegs.SetChannelMv(3, 0);
  Wait(5000);
  EXPECT_EQ(Status(0), 2);
  EXPECT_EQ(Reported(CError(59, 30, 0)), 1);
  EXPECT_EQ(RootValue<int32_t>([&] { return m_Rx2.GetFailedModules(); }), 1);
  // A new client hears of the defective module.
  ctest::CRemote* pB = nullptr;
  InClient([&] { pB = NewRemote(2, 0x0A000002); });
  ASSERT_NE(pB, nullptr);
  EXPECT_EQ(RootValue<int>([&] { return int(std::count(pB->m_Errors.begin(), pB->m_Errors.end(), CError(59, 30, 0))); }),
            1);
  m_Board.preselectorRegs.SetChannelMv(3, 2400);
  Wait(5000);
  EXPECT_EQ(Status(0), before);
  EXPECT_EQ(RootValue<int32_t>([&] { return m_Rx2.GetFailedModules(); }), 0);
}

// The selected test point's power and limits are published; none selected switches it off.
TEST_F(BuiltInTest, SelectedTestPointPowerIsPublished) {
  CTestpoint* tp = RootValue<CTestpoint*>([&] { return m_pUnit->GetTestpoint(0u); });
  ASSERT_NE(tp, nullptr);
  InClient([&] { InRoot([&] { m_Rx2.setTestPointSelect(1); }); });
  Wait(3000);
  EXPECT_EQ(RootValue<int32_t>([&] { return int32_t(m_pDc->getTestPointPower()); }),
            RootValue<int32_t>([&] { return int32_t(int16_t(tp->GetValue())); }));
  const bool bLimits = RootValue<bool>([&] { return tp->GetSelectedEntry() != nullptr; });
  EXPECT_EQ(RootValue<bool>([&] { return m_pDc->getTestPointPowerLimitEnable(); }), bLimits);
  InClient([&] { InRoot([&] { m_Rx2.setTestPointSelect(0); }); });
  Wait(100);
  EXPECT_FALSE(RootValue<bool>([&] { return m_pDc->getTestPointPowerLimitEnable(); }));
}

// ---- self tests on the default board -----------------------------------------------------------

// The short and long self tests with the board's own test generator, preselector and driver.
class BoardSelfTest : public BuiltInTest {
 protected:
  void SetUp() override {
    BuiltInTest::SetUp();
    ASSERT_EQ(Commit([](CParameter& p) { p.setFrequency(433'920'000); }), CError());
  }
  // A test run from session A (this board's OCXO is calibrated: nothing else is reported at the
  // end), which leaves the receiver where it was.
  std::vector<CError> Run(bool bLong, int16_t* pResult) {
    std::vector<CError> v = SelfTestRunner::Run(bLong, pResult);
    EXPECT_EQ(RootValue<int16_t>([&] { return m_pDc->getStateRxState(); }), RX_STATIC);
    EXPECT_EQ(RootValue<uint32_t>([&] { return m_pDc->getFrequency(); }), 433'920'000u);
    return v;
  }
  std::vector<CTestResult::ROW_TYPE> Rows() {
    return RootValue<std::vector<CTestResult::ROW_TYPE>>([&] {
      std::vector<CTestResult::ROW_TYPE> v;
      const CTestResult& r = m_Rx2.GetTest()->Results();
      for (int32_t i = 0; i < r.GetRowCount(); ++i) v.push_back(*r.GetRow(i));
      return v;
    });
  }
  // The errors the result table holds.
  std::vector<CError> TableErrors() {
    return RootValue<std::vector<CError>>([&] {
      std::vector<CError> v;
      CTestResult& r = m_Rx2.GetTest()->Results();
      for (MODULE_ERROR_TYPE e = r.GetFirstError(); e.m_nType != 0; e = r.GetNextError())
        v.emplace_back(e.m_nType, e.m_nCode, e.m_nValue);
      return v;
    });
  }
};

// Healthy: both tests pass without an error; the long test measured every test frequency in
// every test bandwidth before it cleared the table for the path checks.
TEST_F(BoardSelfTest, BothPassOnTheDefaultBoard) {
  int16_t result = -1;
  EXPECT_EQ(Run(false, &result), std::vector<CError>{});
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Run(true, &result), std::vector<CError>{});
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(TableErrors().empty());
}

// One test-generator line 20 dB weak: the long test keeps its rows (35 test frequencies from
// 100 MHz to 3.5 GHz in 4 bandwidths); there the narrow bandwidths, which hold that line alone,
// fall below their low limits; no module takes the blame, so the frequency is reported. The
// short test near 433.92 MHz measures the line at 400 MHz: it fails only when that one is weak.
TEST_F(BoardSelfTest, AWeakGeneratorLineIsReportedWithItsFrequency) {
  struct Case {
    uint64_t weak;
    std::vector<CError> shortErrors;
  };
  const Case cases[] = {{1'200'000'000, {}}, {400'000'000, {Hw(CTest::T_SENSITIVITY)}}};
  for (const Case& c : cases) {
    m_Board.comb.SetWeakLines(c.weak, c.weak, devices::kWeakLinedB);
    int16_t result = -1;
    EXPECT_EQ(Run(false, &result), c.shortErrors) << c.weak;
    EXPECT_EQ(result, c.shortErrors.empty() ? 0 : 1) << c.weak;
    EXPECT_EQ(Run(true, &result), (std::vector<CError>{Hw(CTest::T_LEVEL_LOW, uint32_t(c.weak))})) << c.weak;
    EXPECT_EQ(result, 1);
    const std::vector<CTestResult::ROW_TYPE> rows = Rows();
    ASSERT_EQ(rows.size(), 35u * 4u);
    size_t failed = 0;
    for (const CTestResult::ROW_TYPE& r : rows) {
      EXPECT_EQ(r.m_nFlag, 0);
      EXPECT_EQ(r.m_nIndex, int16_t(r.m_nFreq / 100'000'000 - 1)) << r.m_nFreq;
      EXPECT_EQ(r.m_nHigh - r.m_nLow, 2 * CTest::kLimit);
      if (r.m_nLevel < r.m_nLow || r.m_nLevel > r.m_nHigh) {
        EXPECT_EQ(r.m_nFreq, c.weak);
        EXPECT_LT(r.m_nLevel, r.m_nLow);
        ++failed;
      }
    }
    EXPECT_GE(failed, 2u) << c.weak;
    EXPECT_EQ(TableErrors(), (std::vector<CError>{Hw(CTest::T_LEVEL_LOW, uint32_t(c.weak))}));
    // Mended, both tests pass again.
    m_Board.comb.SetWeakLines(c.weak, c.weak, 0.0);
    EXPECT_EQ(Run(false, &result), std::vector<CError>{});
    EXPECT_EQ(Run(true, &result), std::vector<CError>{});
  }
}

// Every line of the second preselector band (80 to 200 MHz, and the neighbours the widest test
// bandwidth takes in at 200 MHz) weak: every row of that band fails, and the preselector's
// diagnosis names the band filter instead of the frequencies.
TEST_F(BoardSelfTest, AFailingBandIsBlamedOnThePreselector) {
  m_Board.comb.SetWeakLines(80'000'000, 204'000'000, devices::kWeakLinedB);
  int16_t result = -1;
  // 93: "Preselector 80..200 MHz defective".
  EXPECT_EQ(Run(true, &result), std::vector<CError>{Hw(93)});
  EXPECT_EQ(result, 1);
  EXPECT_EQ(TableErrors(), std::vector<CError>{Hw(93)});
  for (const CTestResult::ROW_TYPE& r : Rows())
    EXPECT_EQ(r.m_nLevel < r.m_nLow, r.m_nFreq <= 200'000'000) << r.m_nFreq << " " << r.m_nBandwidth;
}

// The preselector's +12 V gone: the built-in test marks the module defective, and each self test,
// which itself passes, names the module at its end.
TEST_F(BoardSelfTest, ADefectiveModuleIsNamedAtTheEndOfEachTest) {
  m_Board.preselectorRegs.SetChannelMv(3, 0);
  Wait(5000);
  ASSERT_EQ(Status(0), 2);
  int16_t result = -1;
  EXPECT_EQ(Run(false, &result), (std::vector<CError>{CError(59, 30, 0)}));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Run(true, &result), (std::vector<CError>{CError(59, 30, 0)}));
  EXPECT_EQ(result, 0);
}

// Raw EEPROM access: an EEPROM type beyond the size table is refused and reads nothing.
TEST_F(BuiltInTest, EepromTypesBeyondTheTableAreRefused) {
  for (int32_t type : {10, 11, 15}) {
    uint8_t buf[8] = {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
    const int32_t r = RootValue<int32_t>([&] { return m_Rx2.getEEProm(type << 12, 0, sizeof buf, buf); });
    EXPECT_EQ(r, int32_t(CHwDrvBase::kErrEEPromType)) << type;
    EXPECT_EQ(buf[0], 0x55) << type;
    EXPECT_EQ(RootValue<int32_t>([&] { return m_Rx2.setEEProm(type << 12, 0, sizeof buf, buf); }),
              int32_t(CHwDrvBase::kErrEEPromType))
        << type;
  }
}

}  // namespace
