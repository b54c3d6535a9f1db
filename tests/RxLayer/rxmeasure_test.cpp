// What the receiver measures on the default board, compared with the scene: level, offset, AM
// depth and FM deviation of known emitters within the scene's tolerance, the noise floor off
// them, and the automatic controls (squelch with COR, automatic attenuation, AFC) against
// emitters that come and go. All in virtual time, through database change sets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

#include "RxLayer/cw.h"
#include "RxLayer/measure.h"
#include "board/ports.h"
#include "devices/dsp/ifdsp.h"
#include "rxfixture.h"

namespace {

using rxtest::RxTest;

constexpr uint64_t kAmHz = 145'000'000, kStrongHz = 300'000'000, kDriftHz = 162'000'000;
constexpr double kAmLevel = 50.0, kStrongLevel = 110.0, kDriftLevel = 60.0;
constexpr int32_t kDriftOffsetHz = 4'000;

class Measure : public RxTest {
 protected:
  void SetUp() override {
    RxTest::SetUp();
    WithBoard();
    scene::Emitter am;
    am.freqHz = kAmHz;
    am.leveldBuV = kAmLevel;
    am.bwHz = 6'000;
    am.mod = scene::Mod::AM;
    am.depthPct = 30.0;
    m_Scene.Add(am);
    scene::Emitter strong;
    strong.freqHz = kStrongHz;
    strong.leveldBuV = kStrongLevel;
    strong.bwHz = 10'000;
    m_Scene.Add(strong);
    // An emitter a little off its nominal channel.
    scene::Emitter drift;
    drift.freqHz = kDriftHz + kDriftOffsetHz;
    drift.leveldBuV = kDriftLevel;
    drift.bwHz = 10'000;
    m_Scene.Add(drift);
    // The session measures the level alone, as after a reset.
    StartWithSessionA();
  }
  // The DSP measures only what its clients ask for.
  void Functions(uint32_t mask) {
    ASSERT_EQ(Commit([&](CParameter& p) { p.setSensorFunction(SENSFUNC_TYPE(0, mask)); }), CError());
  }
  // The sensor bits of the DSP's last sensor-function command.
  uint32_t DspSensorBits() {
    return RootValue<uint32_t>([&] {
      uint32_t bits = 0;
      for (const auto& c : Dsp().Log())
        if (c.vector == 16 && (c.param & 0xFFFF) == 8) bits = c.param & 0x70000;
      return bits;
    });
  }
  void Tune(uint32_t hz) { ASSERT_EQ(Commit([&](CParameter& p) { p.setFrequency(hz); }), CError()); }
  int16_t Level() { return RootValue<int16_t>([&] { return m_pDc->getLevel(); }); }
  // The scene's emitters other than the one at hz, in the root process where the DSP reads them.
  // The scene without the emitter at hz (in the root process).
  void Without(uint64_t hz) {
    std::vector<scene::Emitter> keep;
    for (const auto& e : m_Scene.Emitters())
      if (e.freqHz != hz) keep.push_back(e);
    m_Scene.Clear();
    for (const auto& e : keep) m_Scene.Add(e);
  }
  void SwitchEmitter(uint64_t hz, bool on) {
    InClient([&] {
      InRoot([&] {
        if (!on) {
          Without(hz);
          return;
        }
        scene::Emitter e;
        e.freqHz = hz;
        e.leveldBuV = 40.0;
        e.bwHz = 12'500;
        e.mod = scene::Mod::FM;
        e.devHz = 2'500;
        m_Scene.Add(e);
      });
    });
  }
  dsp::IfDspModel& Dsp() { return *m_Board.IfDsp(); }
};

// The main road: the level of an emitter within the scene's tolerance, the noise well below it.
TEST_F(Measure, LevelOfAnEmitterAndTheNoiseFloorOffIt) {
  Tune(uint32_t(kEmitterHz));
  Wait(500);
  EXPECT_EQ(RootValue<int16_t>([&] { return m_pDc->getLevelValDisplay(); }), 2);
  EXPECT_NEAR(Level() / 10.0, 40.0, scene::Scene::kLevelTolerancedB);
  EXPECT_NEAR(Level() / 10.0, RootValue<double>([&] { return m_Scene.Emitters()[0].leveldBuV; }), 1.0);
  Tune(uint32_t(kEmitterHz - 1'000'000));
  Wait(500);
  EXPECT_LT(Level() / 10.0, 40.0 - 20.0);
  Tune(uint32_t(kAmHz));
  Wait(500);
  EXPECT_NEAR(Level() / 10.0, kAmLevel, scene::Scene::kLevelTolerancedB);
}

// Offset, AM depth (0.1 %) and FM deviation (Hz) with their display states; the instances of the
// modulation readouts are 0 the value, 1 the negative, 2 the positive peak.
TEST_F(Measure, OffsetAndModulationOfKnownEmitters) {
  Functions(SF_LEVEL | SF_OFFSET | SF_ANY_AM | SF_ANY_FM | SF_PM);
  Tune(uint32_t(kEmitterHz - 3'000));
  Wait(500);
  CError e;
  EXPECT_NEAR(RootValue<int32_t>([&] { return m_pDc->getTuning(); }), 3'000, 50);
  EXPECT_EQ(RootValue<int16_t>([&] { return m_pDc->getTuningValDisplay(); }), 2);
  for (int16_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(RootValue<int32_t>([&] { return m_pDc->getConfFreqDev(i, &e); }), 2'500, 25) << i;
    EXPECT_EQ(RootValue<int16_t>([&] { return m_pDc->getConfFreqDevDisplay(i, &e); }), 2) << i;
  }
  // Not PM: the phase deviation is not applicable.
  EXPECT_EQ(RootValue<int16_t>([&] { return m_pDc->getConfPhaseDevDisplay(); }), 0);
  Tune(uint32_t(kAmHz));
  Wait(500);
  for (int16_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(RootValue<int16_t>([&] { return m_pDc->getConfModDepth(i, &e); }), 300, 5) << i;
    EXPECT_EQ(RootValue<int16_t>([&] { return m_pDc->getConfModDepthDisplay(i, &e); }), 2) << i;
  }
  // PM: the frequency deviation is not applicable, the phase deviation is.
  ASSERT_EQ(Commit([](CParameter& p) { p.setDemodulation(3); }), CError());
  Wait(500);
  EXPECT_EQ(RootValue<int16_t>([&] { return m_pDc->getConfFreqDevDisplay(0, &e); }), 0);
  EXPECT_EQ(RootValue<int32_t>([&] { return m_pDc->getConfFreqDev(0, &e); }), 0);
  EXPECT_EQ(RootValue<int16_t>([&] { return m_pDc->getConfPhaseDevDisplay(); }), 2);
}

// A readout switched off, then on again after a retune, never shows the first emitter's value
// as valid: until the DSP measures it again it shows no value. A retune alone keeps the readouts
// valid until the next measurement replaces them.
TEST_F(Measure, ReadoutSwitchedOnAgainShowsNoOldValueAsValid) {
  struct Readout {
    const char* name;
    std::function<int32_t(CDataContainer&)> value;
    std::function<int16_t(CDataContainer&)> display;
    int32_t first, second, tolerance;   // on the FM emitter 3 kHz off, on the AM emitter
  };
  CError e;
  std::vector<Readout> readouts = {
      {"offset", [](CDataContainer& dc) { return dc.getTuning(); },
       [](CDataContainer& dc) { return dc.getTuningValDisplay(); }, 3'000, 0, 100},
  };
  for (int16_t i = 0; i < 3; ++i) {
    readouts.push_back({"FM", [i, &e](CDataContainer& dc) { return dc.getConfFreqDev(i, &e); },
                        [i, &e](CDataContainer& dc) { return dc.getConfFreqDevDisplay(i, &e); }, 2'500, 0, 100});
    readouts.push_back({"AM", [i, &e](CDataContainer& dc) { return int32_t(dc.getConfModDepth(i, &e)); },
                        [i, &e](CDataContainer& dc) { return dc.getConfModDepthDisplay(i, &e); }, 0, 300, 20});
  }
  // No readout shows a value of the emitter it is not tuned to; valid: each shows its value.
  auto check = [&](bool second, bool valid, const char* what) {
    for (const Readout& r : readouts) {
      const auto [v, d] = RootValue<std::pair<int32_t, int16_t>>([&] { return std::pair(r.value(*m_pDc), r.display(*m_pDc)); });
      const int32_t want = second ? r.second : r.first;
      if (valid) {
        EXPECT_EQ(d, 2) << what << ": " << r.name;
      }
      if (d == 2) {
        EXPECT_LE(std::abs(v - want), r.tolerance) << what << ": " << r.name << " shows " << v;
      }
    }
  };
  const uint32_t kAll = SF_LEVEL | SF_OFFSET | SF_ANY_AM | SF_ANY_FM;
  Functions(kAll);
  Tune(uint32_t(kEmitterHz - 3'000));
  Wait(500);
  check(false, true, "first emitter");
  Tune(uint32_t(kAmHz));
  Wait(500);
  check(true, true, "retuned with the readouts on");
  Tune(uint32_t(kEmitterHz - 3'000));
  Wait(500);
  check(false, true, "back on the first emitter");
  // Off, retuned, on again.
  Functions(SF_LEVEL);
  Tune(uint32_t(kAmHz));
  Wait(500);
  Functions(kAll);
  check(true, false, "switched on again");
  Wait(500);
  check(true, true, "measured again");
}

// The periodic measurement measures and shows what the clients ask for together: retuned
// in PER, the readouts come from the measurement of the new emitter.
TEST_F(Measure, PeriodicMeasurementShowsTheClientsFunctions) {
  Functions(SF_LEVEL | SF_OFFSET | SF_ANY_AM | SF_ANY_FM);
  ASSERT_EQ(Commit([](CParameter& p) { p.setMeasMode(1); }), CError());
  Tune(uint32_t(kAmHz + 2'000));
  Wait(1000);
  CError e;
  EXPECT_EQ(RootValue<int16_t>([&] { return m_pDc->getTuningValDisplay(); }), 2);
  EXPECT_NEAR(RootValue<int32_t>([&] { return m_pDc->getTuning(); }), -2'000, 100);
  for (int16_t i = 0; i < 3; ++i) {
    EXPECT_EQ(RootValue<int16_t>([&] { return m_pDc->getConfModDepthDisplay(i, &e); }), 2) << i;
    EXPECT_NEAR(RootValue<int16_t>([&] { return m_pDc->getConfModDepth(i, &e); }), 300, 20) << i;
    EXPECT_EQ(RootValue<int16_t>([&] { return m_pDc->getConfFreqDevDisplay(i, &e); }), 2) << i;
  }
  ASSERT_EQ(Commit([](CParameter& p) { p.setMeasMode(0); }), CError());
  Wait(100);
}

// A periodic measurement longer than the second between the monitoring tick's reads of the DSP's
// load ends, with the emitter's level: the load read leaves it alone instead of withdrawing and
// requesting it again each time.
TEST_F(Measure, PeriodicMeasurementLongerThanTheLoadReadEnds) {
  ASSERT_EQ(Commit([](CParameter& p) {
              p.setMeasMode(1);
              p.setGlobalMeasureTime(2'500'000, true);
            }),
            CError());
  Tune(uint32_t(kAmHz));
  const auto requests = [&] {
    return RootValue<int>([&] {
      int n = 0;
      for (const auto& c : Dsp().Log()) n += c.vector == 16 && (c.param & 0xFFFF) == 0x40;
      return n;
    });
  };
  const int before = requests();
  Wait(6000);
  EXPECT_EQ(RootValue<int16_t>([&] { return m_pDc->getLevelValDisplay(); }), 2);
  EXPECT_NEAR(Level() / 10.0, kAmLevel, scene::Scene::kLevelTolerancedB);
  // one request per measurement of 2.5 s, none sent again
  EXPECT_LE(requests() - before, 4);
  ASSERT_EQ(Commit([](CParameter& p) {
              p.setMeasMode(0);
              p.setGlobalMeasureTime(2'500'000, false);
            }),
            CError());
  Wait(100);
}

// With the squelch on, a bandwidth measured below its threshold is only preliminary, in the
// continuous and in the periodic measurement; above it, or with the squelch off, it is valid.
TEST_F(Measure, BandwidthBelowTheSquelchIsPreliminary) {
  struct Case {
    int16_t measMode, toggle, threshold, display;
  };
  Functions(SF_LEVEL | SF_BANDWIDTH);
  Tune(uint32_t(kEmitterHz));
  for (const Case c : {Case{0, 1, 60, 1}, Case{0, 1, 20, 2}, Case{0, 0, 60, 2}, Case{1, 1, 60, 1},
                       Case{1, 1, 20, 2}, Case{1, 0, 60, 2}}) {
    ASSERT_EQ(Commit([&](CParameter& p) {
                p.setMeasMode(c.measMode);
                p.setThreshold(c.threshold);
                p.setThresholdToggle(c.toggle);
              }),
              CError());
    Wait(1000);
    EXPECT_EQ(RootValue<int16_t>([&] { return m_pDc->getConfBwMeasValueDisplay(); }), c.display)
        << "mode " << c.measMode << ", squelch " << c.toggle << " at " << c.threshold << " dBuV";
    EXPECT_NEAR(RootValue<int32_t>([&] { return m_pDc->getConfBwMeasValue(); }), 12'500, 1'000) << c.measMode;
  }
  ASSERT_EQ(Commit([](CParameter& p) { p.setMeasMode(0); }), CError());
  Wait(100);
}

// A client that keeps the bandwidth column of the trace rows.
class CBandRecorder : public ctest::CClient {
 public:
  void setTraceBand(int32_t lBand, bool, CParameterInterface*) override { m_Bands.push_back(lBand); }
  std::vector<int32_t> m_Bands;
};

// A width wider than ConfBwMeasValue holds (9.6 MHz, the widest IF-panorama span) is no valid
// readout, in the continuous and in the periodic measurement: it is not stored and its display
// state says PRELIMINARY, so the width before it never passes for it; the trace rows carry the
// width as measured. At 100 dB the x-dB width fills the IF bandwidth, each of the widest steps.
TEST_F(Measure, BandwidthWiderThanTheElementIsNoValidReadout) {
  struct Case {
    int16_t measMode;
    int32_t ifHz;
  };
  CBandRecorder rec;
  int32_t nSlot = -1;
  InClient([&] { InRoot([&] { nSlot = m_pDc->Clients().addElement(&rec); }); });
  ASSERT_GT(nSlot, 0);
  Functions(SF_LEVEL | SF_BANDWIDTH);
  Tune(uint32_t(kEmitterHz));
  ASSERT_EQ(Commit([](CParameter& p) { p.setConfBwConfigXdB(1000); }), CError());
  const int32_t lMax = RootValue<int32_t>([&] { return m_pDc->getConfBwMeasValueMax(); });
  ASSERT_EQ(lMax, 9'600'000);
  for (const Case c : {Case{0, 5'000'000}, Case{0, 8'000'000}, Case{0, 10'000'000}, Case{1, 8'000'000},
                       Case{1, 10'000'000}, Case{0, 8'000'000}}) {
    SCOPED_TRACE(testing::Message() << "mode " << c.measMode << ", IF bandwidth " << c.ifHz);
    const int32_t lBefore = RootValue<int32_t>([&] { return m_pDc->getConfBwMeasValue(); });
    ASSERT_EQ(Commit([&](CParameter& p) {
                p.setMeasMode(c.measMode);
                p.setBandwidthVal(c.ifHz);
              }),
              CError());
    InClient([&] { InRoot([&] { rec.m_Bands.clear(); }); });
    Wait(1000);
    const auto [lValue, sDisplay] = RootValue<std::pair<int32_t, int16_t>>(
        [&] { return std::pair(m_pDc->getConfBwMeasValue(), m_pDc->getConfBwMeasValueDisplay()); });
    if (c.ifHz <= lMax) {
      EXPECT_EQ(sDisplay, 2);
      EXPECT_EQ(lValue, c.ifHz);
    } else {
      EXPECT_EQ(sDisplay, 1) << "a width the element cannot hold shown as valid: " << lValue;
      EXPECT_EQ(lValue, lBefore) << "nor clamped";
    }
    // The periodic measurement writes trace rows: the width as measured.
    const std::vector<int32_t> bands = RootValue<std::vector<int32_t>>([&] { return rec.m_Bands; });
    if (c.measMode == 1) {
      ASSERT_FALSE(bands.empty()) << "no trace row in the periodic measurement";
      EXPECT_EQ(bands.back(), c.ifHz);
    }
  }
  ASSERT_EQ(Commit([](CParameter& p) { p.setMeasMode(0); }), CError());
  Wait(100);
  InClient([&] { InRoot([&] { m_pDc->Clients().removeElement(nSlot); }); });
}

// Squelch on an emitter that switches off and on: audio mute, SignalActive, and the COR output
// held for one second after the signal went.
TEST_F(Measure, SquelchAndCorFollowAnEmitterThatComesAndGoes) {
  const uint32_t kCorPin = 1u << (31 - 29);
  auto cor = [&] { return RootValue<uint32_t>([&] { return board::port_pins(board::PortA) & kCorPin; }); };
  Tune(uint32_t(kEmitterHz));
  ASSERT_EQ(Commit([](CParameter& p) {
              p.setThreshold(20);
              p.setThresholdToggle(1);
            }),
            CError());
  Wait(500);
  EXPECT_EQ(RootValue<int16_t>([&] { return m_pDc->getSignalActive(); }), 1);
  EXPECT_EQ(m_Rx2.GetSquelchMute(), 0u);
  EXPECT_NE(cor(), 0u);
  // The emitter goes; COR holds for a second after the squelch closed. One client process, so
  // time moves only with its waits.
  int16_t sActive = -1;
  uint32_t ulMute = 0, ulCorTimer = 0, ulCorHeld = 0, ulCorLater = 0;
  InClient([&] {
    InRoot([&] { Without(kEmitterHz); });
    os::delay(500);
    InRoot([&] {
      sActive = m_pDc->getSignalActive();
      ulMute = m_Rx2.GetSquelchMute();
      ulCorTimer = m_Rx2.GetCorTimer();
      ulCorHeld = board::port_pins(board::PortA) & kCorPin;
    });
    os::delay(1000);
    InRoot([&] { ulCorLater = board::port_pins(board::PortA) & kCorPin; });
  });
  EXPECT_EQ(sActive, 0);
  EXPECT_EQ(ulMute, 1u);
  EXPECT_NE(ulCorTimer, CReceiver::kNoTimer);
  EXPECT_NE(ulCorHeld, 0u);
  EXPECT_EQ(ulCorLater, 0u);
  SwitchEmitter(kEmitterHz, true);
  Wait(500);
  EXPECT_EQ(RootValue<int16_t>([&] { return m_pDc->getSignalActive(); }), 1);
  EXPECT_EQ(m_Rx2.GetSquelchMute(), 0u);
  EXPECT_NE(cor(), 0u);
  EXPECT_EQ(m_Rx2.GetCorTimer(), CReceiver::kNoTimer);
  // Squelch off: COR on whatever the level.
  SwitchEmitter(kEmitterHz, false);
  ASSERT_EQ(Commit([](CParameter& p) { p.setThresholdToggle(0); }), CError());
  Wait(1500);
  EXPECT_NE(cor(), 0u);
}

// A strong emitter overloads the IF: the automatic attenuation raises the attenuator at once and
// lowers it only after the hold time, once the level has fallen.
TEST_F(Measure, AutomaticAttenuationStepsOnAStrongEmitter) {
  ASSERT_EQ(Commit([](CParameter& p) { p.setAtt(0, false); }), CError());
  Tune(uint32_t(kStrongHz));
  Wait(600);
  const int16_t sAtt = RootValue<int16_t>([&] { return m_pDc->getAttVal(); });
  EXPECT_GT(sAtt, 0);
  EXPECT_EQ(Drv()->GetAttenuator(), sAtt);
  // The level readout still gives the antenna level.
  EXPECT_NEAR(Level() / 10.0, kStrongLevel, scene::Scene::kLevelTolerancedB);
  // Away from it the attenuation comes down again.
  Tune(uint32_t(kEmitterHz));
  Wait(2000);
  EXPECT_LT(RootValue<int16_t>([&] { return m_pDc->getAttVal(); }), sAtt);
  // Manual attenuation: nothing moves it.
  ASSERT_EQ(Commit([](CParameter& p) { p.setAtt(4, true); }), CError());
  Tune(uint32_t(kStrongHz));
  Wait(600);
  EXPECT_EQ(RootValue<int16_t>([&] { return m_pDc->getAttVal(); }), 4);
  EXPECT_EQ(RootValue<int16_t>([&] { return m_pDc->getDccOvermodulation(); }), 1);
}

// AFC pulls the receiver onto an emitter that sits off its channel, in steps, and stops inside
// the dead band. The session measures the level alone: the DSP measures the offset for the AFC
// all the same, while the readouts stay as the session asked.
TEST_F(Measure, AfcPullsToTheEmittersOffset) {
  Tune(uint32_t(kDriftHz));
  EXPECT_EQ(DspSensorBits(), 0x10000u);
  ASSERT_EQ(Commit([](CParameter& p) { p.setAfc(1); }), CError());
  EXPECT_NE(m_Rx2.GetAfcTimer(), CReceiver::kNoTimer);
  EXPECT_EQ(DspSensorBits(), 0x30000u);
  Wait(3000);
  const uint32_t f = RootValue<uint32_t>([&] { return m_pDc->getFrequency(); });
  EXPECT_LE(std::abs(int64_t(f) - int64_t(kDriftHz + kDriftOffsetHz)), 200) << f;
  EXPECT_EQ(f % 100, 0u);
  EXPECT_EQ(RootValue<uint64_t>([&] { return m_pDc->getTotalSensorFunction().ToU64(); }), uint64_t(SF_LEVEL));
  // A change of the clients' functions keeps the offset while the AFC runs.
  Functions(SF_LEVEL | SF_ANY_AM);
  EXPECT_EQ(DspSensorBits(), 0x30000u);
  Functions(SF_LEVEL);
  // Switched off, it leaves the frequency alone, and the DSP measures what the clients ask for.
  ASSERT_EQ(Commit([](CParameter& p) { p.setAfc(0); }), CError());
  EXPECT_EQ(m_Rx2.GetAfcTimer(), CReceiver::kNoTimer);
  EXPECT_EQ(DspSensorBits(), 0x10000u);
  Tune(uint32_t(kDriftHz));
  Wait(1500);
  EXPECT_EQ(RootValue<uint32_t>([&] { return m_pDc->getFrequency(); }), uint32_t(kDriftHz));
}

// The mainboard's mute and blanking inputs: the indicators follow them, mute closes the audio,
// and the end of either clears the attenuation hold and discharges the gain control.
TEST_F(Measure, MuteAndBlankingInputs) {
  auto agcResets = [&] {
    return RootValue<int>([&] {
      int n = 0;
      for (const auto& c : Dsp().Log()) n += c.vector == 17 && c.param == 1024;
      return n;
    });
  };
  auto input = [&](bool mute, bool on) {
    InClient([&] {
      InRoot([&] {
        if (mute)
          m_Board.mainboardLogic.cpld.SetMute(on);
        else
          m_Board.mainboardLogic.cpld.SetBlanking(on);
      });
    });
  };
  input(true, true);
  Wait(300);
  EXPECT_EQ(RootValue<int16_t>([&] { return m_pDc->getMute(); }), 1);
  EXPECT_EQ(m_Rx2.GetSquelchMute(), 1u);
  int before = agcResets();
  input(true, false);
  Wait(300);
  EXPECT_EQ(RootValue<int16_t>([&] { return m_pDc->getMute(); }), 0);
  EXPECT_EQ(m_Rx2.GetSquelchMute(), 0u);
  EXPECT_EQ(agcResets(), before + 1);
  input(false, true);
  Wait(300);
  EXPECT_EQ(RootValue<int16_t>([&] { return m_pDc->getBlanking(); }), 1);
  before = agcResets();
  input(false, false);
  Wait(300);
  EXPECT_EQ(RootValue<int16_t>([&] { return m_pDc->getBlanking(); }), 0);
  EXPECT_EQ(agcResets(), before + 1);
}

// In the periodic fixed-frequency measurement the AFC timer rests and every measurement
// recalculates the AFC instead; the session measures the level alone.
TEST_F(Measure, PeriodicMeasurementRecalculatesTheAfc) {
  Tune(uint32_t(kDriftHz));
  ASSERT_EQ(Commit([](CParameter& p) { p.setAfc(1); }), CError());
  ASSERT_EQ(Commit([](CParameter& p) { p.setMeasMode(1); }), CError());
  EXPECT_EQ(m_Rx2.GetAfcTimer(), CReceiver::kNoTimer);
  Wait(2000);
  EXPECT_EQ(m_Rx2.GetAfcTimer(), CReceiver::kNoTimer);
  const uint32_t f = RootValue<uint32_t>([&] { return m_pDc->getFrequency(); });
  EXPECT_LE(std::abs(int64_t(f) - int64_t(kDriftHz + kDriftOffsetHz)), 200) << f;
  // No DSP request is left pending when the board goes.
  ASSERT_EQ(Commit([](CParameter& p) { p.setMeasMode(0); }), CError());
  Wait(100);
}

}  // namespace
