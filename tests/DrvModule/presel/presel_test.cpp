// The tracking preselector on the simulated board: found by the module search in its default
// EEPROM, driven over the receiver's SPI bus into the register, DAC and converter models.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "DrvInterface/testresult.h"
#include "DrvLowLevel/busfixture.h"
#include "DrvModule/modeeproms.h"
#include "DrvModule/modpreselkz720.h"
#include "DrvModule/unit.h"
#include "OSLayer/timeout.h"
#include "devices/eeprom.h"
#include "devices/presel/preselector.h"
#include "modimage/modimages.h"

namespace {

class PreselTest : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    parts = modtest::AttachModuleEeproms();
    model.Attach();
  }
  void TearDown() override {
    model.Detach();
    parts.clear();
    BusTest::TearDown();
  }
  // Runs fn with the preselector found and initialised on a fresh unit.
  void WithPresel(const std::function<void(CModPreselKZ720&, CUnit&)>& fn) {
    ASSERT_TRUE(sim::RunInProcess([&] {
      auto unit = std::make_unique<CKZ720Unit>();
      unit->Init();
      unit->SearchAndCreateModules();
      auto* p = dynamic_cast<CModPreselKZ720*>(unit->pGetInstanceById(SLOT_PRESELECTOR));
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(p->Init(), 0);
      fn(*p, *unit);
    }));
  }
  std::vector<std::unique_ptr<devices::EepromBase>> parts;
  devices::Preselector model;
};

TEST_F(PreselTest, StartUpLeaves98MHzNormalBandsTestSpectrumOff) {
  WithPresel([&](CModPreselKZ720& p, CUnit&) {
    EXPECT_STREQ(p.GetModuleName(), "PRESEL VU");
    EXPECT_EQ(model.Band(), 0x8C);  // band 2, 80-200 MHz
    CRange* r = p.GetTuneRanges().GetRange(98500000);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->m_nStep, 1000000u);
    EXPECT_EQ(static_cast<CFreqRangeTuneBw*>(r)->m_nTuneBw, 10);
    EXPECT_EQ(model.DacOutput(), uint8_t(r->GetValue(98500000, 25)));
    EXPECT_EQ(model.DacOutput(), p.GetDAC());
    EXPECT_EQ(model.RegA(), 0x0C | 2);  // mode 0, test spectrum off
    EXPECT_EQ(model.RegB(), 0x60);
    EXPECT_EQ(p.GetModeIndex(), 0);
    EXPECT_FALSE(p.IsBroadband());
    EXPECT_EQ(p.GetTuneRanges().GetRangeCount(), 6);  // one tuning block per band of the image
    // Hardware code 1: short settling, never a wait.
    EXPECT_LE(p.GetSettlingTime(255), 55u);
    for (uint32_t k = 0; k < 256; k++) EXPECT_LE(p.GetSettlingTime(k), 75u) << k;  // longer ones wait
  });
}

TEST_F(PreselTest, BandsByFrequencyNormalAndBroadband) {
  struct Case {
    uint32_t f;
    bool broadband;
    uint8_t code;
  } cases[] = {
      {20000000, false, 0x5C},   {20000000, true, 0xEC},    {79999999, false, 0x5C},
      {80000000, false, 0x8C},   {150000000, true, 0xEC},   {200000000, false, 0x3C},
      {200000000, true, 0x3C},   {1000000000, false, 0xE6}, {2000000000, false, 0xE3},
      {2500000000u, false, 0xE9}, {2500000000u, true, 0xE9}, {10000000, false, 0x5C},
  };
  WithPresel([&](CModPreselKZ720& p, CUnit&) {
    for (const Case& c : cases) {
      p.SetBroadband(c.broadband ? 1 : 0);
      p.SetFrequency(c.f);
      EXPECT_EQ(model.Band(), c.code) << c.f << " broadband " << c.broadband;
      EXPECT_EQ(p.GetBandSwitch(), c.code);
    }
  });
}

// Without an EEPROM the four default ranges tune; the image's own ranges cover six bands.
TEST_F(PreselTest, DefaultAndCalibratedTuningValues) {
  struct Case {
    uint32_t f;
    uint8_t dflt, image;
  } cases[] = {{20000000, 5, 6},        {50000000, 105, 104},   {80000000, 4, 5},
               {200000000, 13, 14},     {650000000, 28, 27},    {1500000000, 248, 20},
               {1600000000, 248, 41},   {3000000000u, 248, 121}};
  WithPresel([&](CModPreselKZ720& p, CUnit& unit) {
    for (const Case& c : cases) {
      p.SetFrequency(c.f);
      EXPECT_EQ(model.DacOutput(), c.image) << c.f;
    }
    MODULEDATA_IDENT_TYPE id = p.GetIdentifier();
    std::unique_ptr<CModPreselKZ720> bare(static_cast<CModPreselKZ720*>(
        CModPreselKZ720::CreateModule(&unit, BUS_I2C, CEEProm::EEPROM_NONE, 64, &id)));
    ASSERT_EQ(bare->Init(), 0);
    EXPECT_EQ(bare->GetTuneRanges().GetRangeCount(), 4);
    for (const Case& c : cases) {
      bare->SetFrequency(c.f);
      EXPECT_EQ(model.DacOutput(), c.dflt) << c.f;
    }
  });
}

TEST_F(PreselTest, SameFrequencyTwiceWritesNothing) {
  WithPresel([&](CModPreselKZ720& p, CUnit&) {
    p.SetFrequency(433000000);
    model.ClearLog();
    p.SetFrequency(433000000);
    EXPECT_TRUE(model.Log().empty());
    // A new DAC value goes out as command, value, latch.
    p.SetFrequency(500000000);
    ASSERT_EQ(model.Log().size(), 3u);
    EXPECT_EQ(model.Log()[0].address, 67);
    EXPECT_EQ(model.Log()[0].value, 9);
    EXPECT_EQ(model.Log()[1].value, p.GetDAC());
    EXPECT_EQ(model.Log()[2].address, 7);
  });
}

// Tuning with a temperature coefficient: the module's own temperature (test point 0) corrects
// the DAC value in every RF mode alike, while each mode sets its own registers.
TEST_F(PreselTest, TuningFollowsTemperatureInEveryRfMode) {
  WithPresel([&](CModPreselKZ720& p, CUnit&) {
    CTuneBw& tune = p.GetTuneRanges();
    tune.ClearAllRanges();
    std::vector<int16_t> v(181);
    for (int i = 0; i < 181; i++) v[size_t(i)] = int16_t(20 + i);
    DESCRIPTION_TYPE d{1, 5000, 25, 20000000, 1000000, 181};  // 0.5 DAC steps per degree
    ASSERT_NE(tune.AddFreqRange(&d, v.data()), nullptr);

    struct Mode {
      int16_t rf;
      uint8_t a, b;
    } modes[] = {{0, 0x0C, 0x60}, {1, 0x58, 0x40}, {2, 0x0C, 0x00}};
    struct Temp {
      double c;
      int corr;
    } temps[] = {{25, 0}, {45, 10}, {0, -12}, {85, 30}};
    for (const Mode& m : modes) {
      ASSERT_EQ(p.SetRfMode(m.rf), 0);
      for (const Temp& t : temps) {
        model.SetTemperature(t.c);
        EXPECT_EQ(p.MeasureTestpoint(0), int32_t(1225 + 10 * t.c));
        EXPECT_EQ(p.GetTemperature(), int32_t(t.c));
        p.SetFrequency(100000000);  // channel 80
        EXPECT_EQ(model.DacOutput(), uint8_t(100 + t.corr)) << "rf " << m.rf << " T " << t.c;
        EXPECT_EQ(model.RegA(), m.a | 2) << m.rf;
        EXPECT_EQ(model.RegB(), m.b) << m.rf;
      }
    }
  });
}

TEST_F(PreselTest, ModeTableAndDependencyBits) {
  struct Case {
    int16_t rf, att;
    int32_t mode, extra;
    uint8_t a, b;
    uint32_t depend;
  } cases[] = {
      {0, 0, 0, 0, 0x0C, 0x60, 0x400000},  {0, 1, 4, 1, 0x24, 0x61, 0x400000},
      {0, 14, 4, 14, 0x24, 0x6E, 0x400000}, {0, 20, 5, 6, 0x24, 0x46, 0x400000},
      {1, 0, 2, 0, 0x58, 0x40, 0x600000},  {1, 10, 7, 10, 0x64, 0x6A, 0x600000},
      {1, 15, 6, 1, 0x64, 0x41, 0x600000}, {2, 10, 1, 0, 0x0C, 0x00, 0},
      {2, 30, 3, 16, 0x24, 0x10, 0},
  };
  WithPresel([&](CModPreselKZ720& p, CUnit&) {
    for (const Case& c : cases) {
      p.SetRfMode(c.rf);
      p.SetAttenuator(c.att);
      EXPECT_EQ(p.GetModeIndex(), c.mode) << c.rf << "/" << c.att;
      EXPECT_EQ(p.GetExtraAtt(), c.extra) << c.rf << "/" << c.att;
      EXPECT_EQ(model.RegA(), c.a | 2) << c.rf << "/" << c.att;
      EXPECT_EQ(model.RegB(), c.b) << c.rf << "/" << c.att;
      EXPECT_EQ(p.GetDepend() & 0x600000, c.depend) << c.rf << "/" << c.att;
    }
  });
}

TEST_F(PreselTest, RfModeOutsideRangeIsRefusedAndRegistersKept) {
  WithPresel([&](CModPreselKZ720& p, CUnit&) {
    p.SetRfMode(1);
    p.SetAttenuator(10);
    const uint8_t a = model.RegA(), b = model.RegB();
    model.ClearLog();
    for (int16_t bad : {int16_t(3), int16_t(-1), int16_t(100)}) {
      EXPECT_EQ(p.SetRfMode(bad), -1);
      EXPECT_EQ(p.GetRfMode(), 1);
      EXPECT_EQ(p.GetModeIndex(), 7);
    }
    p.SetAttenuator(10);
    EXPECT_TRUE(model.Log().empty());
    EXPECT_EQ(model.RegA(), a);
    EXPECT_EQ(model.RegB(), b);
    EXPECT_EQ(p.GetNoiseFigure(), 120 + 100);
  });
}

TEST_F(PreselTest, ModeChangeWaitsLongerWhenBit6OfRegisterBChanges) {
  WithPresel([&](CModPreselKZ720& p, CUnit&) {
    uint64_t t0 = CTimeout::TicksToUs(CTimeout::GetTime());
    p.SetAttenuator(20);  // B 0x60 -> 0x46: bit 6 stays
    uint64_t t1 = CTimeout::TicksToUs(CTimeout::GetTime());
    p.SetRfMode(2);  // B -> 0x06: bit 6 clears
    uint64_t t2 = CTimeout::TicksToUs(CTimeout::GetTime());
    EXPECT_GE(t1 - t0, 1000u);
    EXPECT_LT(t1 - t0, 5000u);
    EXPECT_GE(t2 - t1, 5000u);
  });
}

TEST_F(PreselTest, TestSpectrumSwitchKeepsModeBits) {
  WithPresel([&](CModPreselKZ720& p, CUnit&) {
    p.SetAttenuator(20);
    p.Switch_Presel_Testspectrum(1);
    EXPECT_EQ(model.RegA(), 0x24 | 1);
    p.SetAttenuator(5);
    EXPECT_EQ(model.RegA(), 0x24 | 1);
    model.ClearLog();
    p.Switch_Presel_Testspectrum(1);
    EXPECT_TRUE(model.Log().empty());
    p.Switch_Presel_Testspectrum(0);
    EXPECT_EQ(model.RegA(), 0x24 | 2);
  });
}

TEST_F(PreselTest, SettlingTimesOfHardwareCodeZeroAndTheWait) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    auto unit = std::make_unique<CKZ720Unit>();
    unit->Init();
    MODULEDATA_IDENT_TYPE id;
    std::memset(id.m_aRaw, 0, sizeof id.m_aRaw);
    auto* p = static_cast<CModPreselKZ720*>(
        CModPreselKZ720::CreateModule(unit.get(), BUS_I2C, CEEProm::EEPROM_NONE, 64, &id));
    std::unique_ptr<CModPreselKZ720> owner(p);
    ASSERT_EQ(p->Init(), 0);
    EXPECT_EQ(p->GetSettlingTime(1), 0u);
    EXPECT_EQ(p->GetSettlingTime(2), 571u);
    EXPECT_EQ(p->GetSettlingTime(128), 4002u);
    EXPECT_EQ(p->GetSettlingTime(255), 4571u);
    p->SetFrequency(20000000);  // DAC 5
    uint64_t t0 = CTimeout::TicksToUs(CTimeout::GetTime());
    p->SetFrequency(1500000000);  // DAC 248: 243 steps
    uint64_t t1 = CTimeout::TicksToUs(CTimeout::GetTime());
    // Without the time-out service the wait is a kernel delay of whole milliseconds.
    EXPECT_GE(t1 - t0, p->GetSettlingTime(243) / 1000 * 1000);
    EXPECT_EQ(model.DacOutput(), 248);
  }));
}

TEST_F(PreselTest, GainFromTheThreeSetsAndItsCache) {
  WithPresel([&](CModPreselKZ720& p, CUnit&) {
    // Distinct values per set so that the chosen sets show in the sum.
    auto put = [](CGainBlock& c, int16_t v, int16_t coeff = 0) {
      c.ClearAllRanges();
      const int16_t vals[2] = {v, v};
      DESCRIPTION_TYPE d{0, coeff, 25, 20000000, 3580000000u, 2};
      c.AddFreqRange(&d, vals);
    };
    put(p.GetTestPathGain(0), 1);
    put(p.GetTestPathGain(1), 2);
    put(p.GetPathGain(0), 10);
    put(p.GetPathGain(1), 20);
    put(p.GetPathGain(7), 70);
    put(p.GetBandGain(2), 100);
    put(p.GetBandGain(3), 300);
    put(p.GetBandGain(0), 1000);
    put(p.GetBandGain(1), 2000);
    long g = 0;
    p.SetFrequency(100000000);
    EXPECT_EQ(p.GetModuleGain(&g), 0);
    EXPECT_EQ(g, 1 + 10 + 300);  // mode 0: A 0x0E, B 0x60
    p.Switch_Presel_Testspectrum(1);
    p.GetModuleGain(&g);
    EXPECT_EQ(g, 2 + 10 + 300);
    p.Switch_Presel_Testspectrum(0);
    p.SetRfMode(2);  // mode 1: A 0x0C, B 0x00
    p.GetModuleGain(&g);
    EXPECT_EQ(g, 1 + 10 + 100);
    p.SetRfMode(0);
    p.SetAttenuator(5);  // mode 4: path 2 + 5
    p.GetModuleGain(&g);
    EXPECT_EQ(g, 1 + 70 + 300);
    p.SetBroadband(1);
    p.GetModuleGain(&g);
    EXPECT_EQ(g, 1 + 70 + 2000);

    // Cached until an input changes; the temperature from test point 0 is one of them.
    put(p.GetBandGain(1), 2000, 10000);  // 1 per degree
    p.SetFrequency(100000001);
    p.GetModuleGain(&g);
    uint32_t n = p.GetGainComputations();
    p.GetModuleGain(&g);
    EXPECT_EQ(p.GetGainComputations(), n);
    EXPECT_EQ(g, 1 + 70 + 2000);
    model.SetTemperature(35);
    p.MeasureTestpoint(0);
    p.GetModuleGain(&g);
    EXPECT_EQ(p.GetGainComputations(), n + 1);
    EXPECT_EQ(g, 1 + 70 + 2010);
  });
}

TEST_F(PreselTest, NoiseFigureAndTuningVoltageLimits) {
  WithPresel([&](CModPreselKZ720& p, CUnit&) {
    p.SetFrequency(2500000000u);
    EXPECT_EQ(p.GetNoiseFigure(), 130);
    p.SetFrequency(1000000000);
    EXPECT_EQ(p.GetNoiseFigure(), 120);
    p.SetAttenuator(20);  // mode 5, extra 6
    EXPECT_EQ(p.GetNoiseFigure(), 200 + 60);
    p.SetFrequency(0);
    EXPECT_EQ(p.GetNoiseFigure(), 0);
    p.WriteDACA(128);
    long lo = 0, hi = 0;
    p.GetCurrentLimits(1, &lo, &hi);
    EXPECT_EQ(lo, 1050);
    EXPECT_EQ(hi, 1450);
    long lo2 = -7, hi2 = -7;
    p.GetCurrentLimits(2, &lo2, &hi2);
    EXPECT_EQ(lo2, -7);
    // The tuning voltage as the converter reads it.
    EXPECT_NEAR(p.MeasureTestpoint(1), 1250, 3);
  });
}

// The test spectrum: a comb of 20 MHz + k * 10 MHz up to 500 MHz, 10 dB below the line index.
class PreselSelfTest : public PreselTest {
 protected:
  void MakeComb(CModPreselKZ720& p) {
    comb.ClearAllRanges();
    std::vector<int16_t> v(49);
    for (int i = 0; i < 49; i++) v[size_t(i)] = int16_t(-100 - i);
    DESCRIPTION_TYPE d{0, 0, 25, 20000000, 10000000, 49};
    ASSERT_NE(comb.AddFreqRange(&d, v.data()), nullptr);
    p.SetTestSpectrum(&comb);
  }
  CGB1TestSpectrum comb;
};

TEST_F(PreselSelfTest, WalkOverTheComb) {
  WithPresel([&](CModPreselKZ720& p, CUnit&) {
    long level = 1;
    EXPECT_EQ(p.TestTestgenerator(), 0);
    EXPECT_EQ(p.Get_First_TestFrequency(&level), 0u);
    EXPECT_EQ(level, 0);
    MakeComb(p);
    EXPECT_EQ(p.TestTestgenerator(), 1);
    std::vector<uint64_t> seen;
    for (uint64_t f = p.Get_First_TestFrequency(&level); f != 0; f = p.Get_Next_TestFrequency(&level)) {
      EXPECT_EQ(level, -100 - long((f - 20000000) / 10000000)) << f;
      seen.push_back(f);
    }
    ASSERT_EQ(seen.size(), 49u);
    EXPECT_EQ(seen.front(), 20000000u);
    EXPECT_EQ(seen[1], 30000000u);
    EXPECT_EQ(seen.back(), 500000000u);
    EXPECT_EQ(p.Get_Next_TestFrequency(&level), 0u);
  });
}

// A lower limit raised during the walk: the walk starts again above it.
TEST_F(PreselSelfTest, WalkRestartsAboveARaisedLowerLimit) {
  WithPresel([&](CModPreselKZ720& p, CUnit&) {
    MakeComb(p);
    long level = 0;
    EXPECT_EQ(p.Get_First_TestFrequency(&level), 20000000u);
    p.SetHFLimit(45000000);
    // Lines at or below the limit come as they are until a step passes it; then the walk
    // starts again from the first range and steps above the limit.
    EXPECT_EQ(p.Get_Next_TestFrequency(&level), 30000000u);
    EXPECT_EQ(p.Get_Next_TestFrequency(&level), 40000000u);
    EXPECT_EQ(p.Get_Next_TestFrequency(&level), 50000000u);
    EXPECT_EQ(level, -103);
    EXPECT_EQ(p.Get_Next_TestFrequency(&level), 60000000u);
    // With the limit above zero the walk does not start.
    EXPECT_EQ(p.Get_First_TestFrequency(&level), 0u);
    EXPECT_EQ(p.Get_Next_TestFrequency(&level), 0u);
    // The line at the lower limit itself is moved just above it.
    p.SetHFLimit(100000000);
    uint64_t line = 0;
    p.GetTestSpectrumLevel(100500000, &line, &level);
    EXPECT_EQ(line, 100000001u);
  });
}

TEST_F(PreselSelfTest, CombLineForAFrequencyStaysInItsBand) {
  WithPresel([&](CModPreselKZ720& p, CUnit&) {
    uint64_t line = 1;
    long level = 1;
    p.GetTestSpectrumLevel(100000000, &line, &level);
    EXPECT_EQ(line, 0u);  // no test spectrum yet
    MakeComb(p);
    p.GetTestSpectrumLevel(104000000, &line, &level);
    EXPECT_EQ(line, 100000000u);
    EXPECT_EQ(level, -108);
    p.GetTestSpectrumLevel(106000000, &line, &level);
    EXPECT_EQ(line, 110000000u);
    // 79 MHz is nearest 80 MHz, but that line lies in band 2: step back into band 1.
    p.GetTestSpectrumLevel(79000000, &line, &level);
    EXPECT_EQ(line, 70000000u);
    p.GetTestSpectrumLevel(81000000, &line, &level);
    EXPECT_EQ(line, 80000000u);
    // Beyond the comb's end: its last line lies in band 3 as 600 MHz does.
    p.GetTestSpectrumLevel(600000000, &line, &level);
    EXPECT_EQ(line, 500000000u);
    // In band 4 there is no line at all.
    p.GetTestSpectrumLevel(700000000, &line, &level);
    EXPECT_EQ(line, 0u);
    EXPECT_EQ(level, 0);
  });
}

TEST_F(PreselSelfTest, VerdictNamesTheFailedBand) {
  WithPresel([&](CModPreselKZ720& p, CUnit&) {
    CTestResult r;
    r.AddTestResult(50000000, 0, 0, -10, 10, 0, 0);     // band 1 passes
    r.AddTestResult(300000000, 0, 0, -10, 10, -50, 0);  // band 3 fails
    r.AddTestResult(400000000, 0, 0, -10, 10, 50, 0);
    r.AddTestResult(1000000000, 0, 0, -10, 10, 50, 0);  // band 4: one fails, one passes
    r.AddTestResult(1100000000, 0, 0, -10, 10, 5, 0);
    EXPECT_EQ(p.CheckForErrors(&r), 1);
    EXPECT_EQ(r.GetErrorCount(), 1);
    MODULE_ERROR_TYPE e = r.GetFirstError();
    EXPECT_EQ(e.m_nType, 37);
    EXPECT_EQ(e.m_nCode, 94);
    CTestResult ok;
    ok.AddTestResult(50000000, 0, 0, -10, 10, 0, 0);
    EXPECT_EQ(p.CheckForErrors(&ok), 0);
  });
}

TEST_F(PreselTest, ModuleErrorByDefectiveFlagAndTemperature) {
  WithPresel([&](CModPreselKZ720& p, CUnit&) {
    MODULE_ERROR_TYPE e = p.GetModuleError();
    EXPECT_EQ(e.m_nType, 0);
    CTestpoint* temp = p.GetTestpoint(0);
    ASSERT_NE(temp, nullptr);
    p.SetDefective(true);
    if (p.GetDefective()) {
      e = p.GetModuleError();
      EXPECT_EQ(e.m_nCode, 30);
      EXPECT_EQ(e.m_nType, temp->IsReported() ? 60 : 59);
    }
  });
}

}  // namespace
