// The whole stack against the simulated hardware: what the receiver reports depends on what its
// modules' registers hold, not on what the firmware tells the DSP. The firmware's gain comes
// from the calibration in the default images only; the levels must agree with the scene within
// the scene's tolerance.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "DrvModule/dspifkz720.h"
#include "DrvModule/modpreselkz720.h"
#include "DrvModule/synrfc1.h"
#include "DrvModule/synrfc2.h"
#include "devices/dsp/ifdsp.h"
#include "hwstack.h"

namespace {

using stacktest::HardwareStack;
using stacktest::Receiver;

constexpr long kTol = long(scene::Scene::kLevelTolerancedB * 10);   // 0.1 dB

class SignalPath : public HardwareStack {
 protected:
  // The stack started, the scene holding the emitters given (CW, 12.5 kHz wide).
  void Run(std::vector<std::pair<uint64_t, double>> emitters, const std::function<void(CHwDrvKZ720&, CKZ720Unit&)>& body) {
    m_Scene.Clear();
    for (auto [hz, dBuV] : emitters) {
      scene::Emitter e;
      e.freqHz = hz;
      e.leveldBuV = dBuV;
      e.bwHz = 12'500;
      ASSERT_TRUE(m_Scene.Add(e));
    }
    RunStarted([&](CHwDrvKZ720& drv, CKZ720Unit& unit, Receiver&) { body(drv, unit); });
  }
  // Level at the antenna as the receiver reports it, 0.1 dBuV.
  static long Level(CHwDrvKZ720& drv) {
    drv.MeasureLevelRaw(nullptr);
    return drv.GetTestLevel();
  }
  // The FPGA's raw IF level, converter counts.
  int32_t RawIf() {
    return int32_t(m_Board.mainboardLogic.fpga.read(devices::MainboardFpga::kRegRawLevel, 4) & 0xFFF);
  }
  static CDSPIFKZ720* IfSection(CKZ720Unit& unit) {
    return dynamic_cast<CDSPIFKZ720*>(unit.pGetInstanceById(SLOT_IFSECTION));
  }
};

// Every band of the preselector, at its edges and inside, and the LO rows with a tuned LO2.
TEST_F(SignalPath, LevelsAgreeWithTheSceneOverTheWholeRange) {
  // Emitters 1 MHz or more from a band edge and 3 MHz from each other: one in the passband.
  const uint64_t freqs[] = {20'000'000,    79'000'000,    81'000'000,    98'500'000,    199'000'000,
                            201'000'000,   433'920'000,   649'000'000,   651'000'000,   1'499'000'000,
                            1'501'000'000, 1'760'000'000, 1'790'000'000, 2'399'000'000, 2'401'000'000,
                            3'000'000'000, 3'597'000'000, 3'600'000'000};
  std::vector<std::pair<uint64_t, double>> em;
  for (uint64_t f : freqs) em.emplace_back(f, 50.0);
  Run(em, [&](CHwDrvKZ720& drv, CKZ720Unit&) {
    for (uint64_t f : freqs) {
      ASSERT_EQ(drv.SetFrequency(f, false), 0) << f;
      auto st = m_Board.signalPath.Now();
      EXPECT_EQ(st.rxHz, f) << "the registers receive what the firmware tuned";
      EXPECT_TRUE(st.passes) << f;
      EXPECT_FALSE(m_Board.IfDsp()->FrequencyDisagrees()) << f;
      EXPECT_NEAR(Level(drv), 500, kTol) << f;
    }
  });
}

// The first LO one step off: the registers receive another frequency and the emitter is gone,
// although the DSP is still told the old one.
TEST_F(SignalPath, DetunedFirstLOLosesTheEmitter) {
  Run({{kFreq, 60.0}}, [&](CHwDrvKZ720& drv, CKZ720Unit&) {
    ASSERT_EQ(drv.SetFrequency(kFreq, false), 0);
    const long on = Level(drv);
    EXPECT_NEAR(on, 600, kTol);
    const uint64_t lo = drv.GetSynth()->GetLO();
    for (int64_t step : {1'000'000, -1'000'000}) {
      drv.GetRFConv()->SetLO1(uint64_t(int64_t(lo) + step));
      drv.GetSynth()->SetLO1(uint64_t(int64_t(lo) + step));
      EXPECT_EQ(int64_t(m_Board.signalPath.Now().rxHz), int64_t(kFreq) + step);
      EXPECT_TRUE(m_Board.IfDsp()->FrequencyDisagrees());
      EXPECT_LT(Level(drv), on - 300) << step;
    }
    // Only the synthesizer moved: its loop alone sets the LO.
    drv.GetRFConv()->SetLO1(lo);
    drv.GetSynth()->SetLO1(lo);
    EXPECT_NEAR(Level(drv), 600, kTol);
    drv.GetSynth()->SetLO1(lo + 1'000'000);
    EXPECT_LT(Level(drv), on - 300);
  });
}

// Outside 20 MHz .. 3.6 GHz and outside the preselector's band only the noise is left.
TEST_F(SignalPath, OutOfBandReadsTheNoiseFloor) {
  struct Case {
    uint64_t rx;
    const char* why;
  } cases[] = {{10'000'000, "below the range"}, {3'700'000'000ull, "above the range"}};
  std::vector<std::pair<uint64_t, double>> em = {{kFreq, 60.0}};
  for (const auto& c : cases) em.emplace_back(c.rx, 60.0);
  Run(em, [&](CHwDrvKZ720& drv, CKZ720Unit&) {
    ASSERT_EQ(drv.SetFrequency(kFreq + 3'000'000, false), 0);
    const long noise = Level(drv);
    EXPECT_LT(noise, 200);
    for (const auto& c : cases) {
      // The LO set directly: the firmware refuses such a receive frequency itself.
      const uint64_t lo = c.rx + 4'629'400'000ull;
      drv.GetRFConv()->SetLO1(lo);
      drv.GetSynth()->SetLO1(lo);
      EXPECT_EQ(m_Board.signalPath.Now().rxHz, c.rx) << c.why;
      EXPECT_FALSE(m_Board.signalPath.Now().passes) << c.why;
      EXPECT_LT(Level(drv), noise + 30) << c.why;
    }
    // Tuned right, but the preselector switched to another band.
    ASSERT_EQ(drv.SetFrequency(kFreq, false), 0);
    EXPECT_NEAR(Level(drv), 600, kTol);
    drv.GetPresel()->SetFrequency(500'000'000);
    EXPECT_LT(Level(drv), noise + 30);
  });
}

// Attenuation in the preselector and the converter: the raw IF level falls dB for dB, the
// reported level stays the emitter's, the noise floor rises.
TEST_F(SignalPath, AttenuationLowersTheRawIfLevelDbForDb) {
  Run({{kFreq, 100.0}}, [&](CHwDrvKZ720& drv, CKZ720Unit&) {
    ASSERT_EQ(drv.SetFrequency(kFreq, false), 0);
    const int32_t raw0 = RawIf();
    drv.SetFrequency(kFreq + 3'000'000, false);
    const long noise0 = Level(drv);
    for (int att : {5, 10, 20, 30}) {
      drv.SetAttenuator(int16_t(att));
      drv.SetFrequency(kFreq, false);
      // 0.04296 dB per count of the FPGA's converter
      EXPECT_NEAR((raw0 - RawIf()) * 0.04296, att, 0.6) << att;
      EXPECT_NEAR(Level(drv), 1000, kTol) << att;
      drv.SetFrequency(kFreq + 3'000'000, false);
      EXPECT_GT(Level(drv), noise0 + (att - 3) * 10) << att;
    }
    drv.SetAttenuator(0);
    for (int att : {6, 15}) {
      drv.SetRFConvAtt(att);
      drv.SetFrequency(kFreq, false);
      EXPECT_NEAR((raw0 - RawIf()) * 0.04296, att, 0.6) << att;
      EXPECT_NEAR(Level(drv), 1000, kTol) << att;
    }
  });
}

// The IF section's own attenuator is not in the firmware's gain: what is measured drops.
TEST_F(SignalPath, IfAttenuationChangesWhatIsMeasured) {
  Run({{kFreq, 70.0}}, [&](CHwDrvKZ720& drv, CKZ720Unit&) {
    ASSERT_EQ(drv.SetFrequency(kFreq, false), 0);
    const long before = drv.MeasureLevelRaw(nullptr);
    drv.SetIFAttenuation(10);
    EXPECT_NEAR(drv.MeasureLevelRaw(nullptr), before - 100, 2);
    drv.SetIFAttenuation(0);
    EXPECT_NEAR(drv.MeasureLevelRaw(nullptr), before, 2);
  });
}

// A strong emitter overloads the IF section; attenuation in front clears it.
TEST_F(SignalPath, StrongEmitterOverloadsAndAttenuationClearsIt) {
  Run({{kFreq, 135.0}}, [&](CHwDrvKZ720& drv, CKZ720Unit& unit) {
    ASSERT_EQ(drv.SetFrequency(kFreq, false), 0);
    CDSPIFKZ720* ifs = IfSection(unit);
    ASSERT_NE(ifs, nullptr);
    EXPECT_EQ(ifs->IsOverloaded(), 1) << ifs->GetIFInputLevel() << " over " << ifs->GetOverloadLevel();
    drv.SetAttenuator(30);
    drv.SetFrequency(kFreq, false);
    EXPECT_EQ(ifs->IsOverloaded(), 0) << ifs->GetIFInputLevel() << " over " << ifs->GetOverloadLevel();
    drv.SetFrequency(kFreq + 3'000'000, false);
    EXPECT_EQ(ifs->IsOverloaded(), 0);
  });
}

// Every RF mode and attenuation, and wideband: the registers change the gain and the
// calibration follows them.
TEST_F(SignalPath, EveryRfModeAndWideband) {
  Run({{kFreq, 60.0}, {1'000'000'000, 60.0}}, [&](CHwDrvKZ720& drv, CKZ720Unit&) {
    for (int16_t mode : {0, 1, 2}) {
      for (int16_t att : {0, 8, 14, 20, 30}) {
        drv.SetRfMode(mode);
        drv.SetAttenuator(att);
        for (uint64_t f : {kFreq, uint64_t(1'000'000'000)}) {
          drv.SetFrequency(f, false);
          EXPECT_NEAR(Level(drv), 600, kTol) << "mode " << mode << " att " << att << " at " << f;
        }
      }
    }
    drv.SetRfMode(0);
    drv.SetAttenuator(0);
    for (long wide : {1, 0}) {
      drv.SetWideband(wide);
      for (uint64_t f : {kFreq, uint64_t(1'000'000'000)}) {
        drv.SetFrequency(f, false);
        EXPECT_NEAR(Level(drv), 600, kTol) << "wideband " << wide << " at " << f;
      }
    }
  });
}

// The noise floor grows with the measuring bandwidth as the receiver's noise does.
TEST_F(SignalPath, NoiseFloorFollowsTheBandwidth) {
  Run({}, [&](CHwDrvKZ720& drv, CKZ720Unit&) {
    ASSERT_EQ(drv.SetFrequency(kFreq, false), 0);
    drv.SetBandwidth(9, nullptr, nullptr);   // 30 kHz
    const long narrow = Level(drv);
    drv.SetBandwidth(21, nullptr, nullptr);   // 5 MHz
    const long wide = Level(drv);
    EXPECT_NEAR(wide - narrow, 222, 15);
  });
}

// The conversion gain the driver reports (antenna to the second IF output: preselector,
// converter and synthesizer, what CORRection:GAIN? tells) follows the gain of the path the
// registers set up, over the range and with attenuation, less what the calibration missed.
TEST_F(SignalPath, ConversionGainFollowsTheModelledPath) {
  Run({}, [&](CHwDrvKZ720& drv, CKZ720Unit&) {
    for (uint64_t f : {30'000'000ull, 100'000'000ull, 400'000'000ull, 1'500'000'000ull, 3'000'000'000ull}) {
      for (int16_t att : {0, 10, 25}) {
        ASSERT_EQ(drv.SetFrequency(f, false), 0) << f;
        drv.SetAttenuator(att);
        const double model = m_Board.signalPath.Now().gaindB;
        const long g = drv.GetConversionGainIF2Output();
        EXPECT_NEAR(g / 10.0, model - 0.3, 0.1) << f << " att " << att;
      }
      drv.SetAttenuator(0);
    }
  });
}

}  // namespace
