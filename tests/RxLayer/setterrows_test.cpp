// The setter rows of the signal path against what reaches the hardware: a session commits one
// element, and the IF DSP model on the default board takes the host command the row's driver
// call sends, with its words. A row whose driver call never came shows here as a missing
// command, whatever the database says afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Streams/ifpanorama.h"
#include "board/board.h"
#include "board/ports.h"
#include "devices/dsp/ifdsp.h"
#include "rxfixture.h"

namespace {

using rxtest::RxTest;

// A host command as the DSP must see it: vector, parameter word and the first further words.
struct Want {
  uint32_t vector;
  uint32_t param;
  std::vector<uint32_t> extra = {};
};

std::string Text(const Want& w) {
  std::string s = std::to_string(w.vector) + "/0x" + [](uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%X", v);
    return std::string(b);
  }(w.param);
  for (uint32_t e : w.extra) s += " " + std::to_string(e);
  return s;
}

class SetterRows : public RxTest {
 protected:
  void SetUp() override {
    RxTest::SetUp();
    WithBoard();
    StartWithSessionA();
  }
  // The DSP's log since the last call (read and cleared in the root process, where the model
  // takes the host's commands).
  std::vector<dsp::IfDspModel::Command> TakeLog() {
    std::vector<dsp::IfDspModel::Command> log;
    InClient([&] {
      InRoot([&] {
        log = m_Board.IfDsp()->Log();
        m_Board.IfDsp()->ClearLog();
      });
    });
    return log;
  }
  // Whether the wanted commands came in this order (others may come between them).
  static bool InOrder(const std::vector<dsp::IfDspModel::Command>& log, const std::vector<Want>& want) {
    std::size_t k = 0;
    for (const auto& c : log) {
      if (k == want.size()) break;
      const Want& w = want[k];
      if (c.vector != w.vector || c.param != w.param || c.extra.size() < w.extra.size()) continue;
      if (std::equal(w.extra.begin(), w.extra.end(), c.extra.begin())) ++k;
    }
    return k == want.size();
  }
};

TEST_F(SetterRows, EverySettingOfTheIfDspReachesItWithItsWords) {
  struct Row {
    const char* element;
    std::function<void(CParameter&)> set;
    std::vector<Want> want;
  };
  // Each of beta and x dB goes with the other's present value: beta 10 (the default), then the
  // x dB of 100 the row before set.
  const Row rows[] = {
      {"FreqReceiverVal", [](CParameter& p) { p.setFrequency(100'000'000); },
       {{29, 100'000'000 & 0xFFFFFF, {100'000'000 >> 24}}}},
      {"BwSelect", [](CParameter& p) { p.setBandwidth(5); }, {{0, 5}}},
      {"BwVal", [](CParameter& p) { p.setBandwidthVal(9000); }, {{0, 6}}},
      {"Mod", [](CParameter& p) { p.setDemodulation(1); }, {{1, 1}}},
      {"GainToggle", [](CParameter& p) { p.setGainToggle(1); }, {{17, 2}}},
      {"GainTiming", [](CParameter& p) { p.setGainTiming(2); }, {{37, 0x100002}}},
      {"ThresholdToggle", [](CParameter& p) { p.setThresholdToggle(1); }, {{17, 64}}},
      {"LevelIndicator", [](CParameter& p) { p.setLevelIndicator(2); }, {{16, 4}}},
      {"RxConfAntennaNo", [](CParameter& p) { p.setAntennaNo(7); }, {{30, 7, {0}}}},
      {"SignalSourceState", [](CParameter& p) { p.setSignalSourceState(9); }, {{31, 9, {0}}}},
      {"AudioFilterMode", [](CParameter& p) { p.setAudioFilterMode(2); }, {{37, 0x400240}}},
      {"BFOFrequency", [](CParameter& p) { p.setBFOFrequency(2000); }, {{37, 0x800000 | 2000}}},
      {"Stereo", [](CParameter& p) { p.setStereo(1); }, {{36, 1}}},
      {"RDS", [](CParameter& p) { p.setRDS(1); }, {{36, 4}}},
      {"SELCALL", [](CParameter& p) { p.setSelcall(1); }, {{36, 16}}},
      {"IFAmplifier[0]", [](CParameter& p) { p.setIFAmplifier(1, 0); }, {{22, 1}}},
      {"IFAmplifier[2]", [](CParameter& p) { p.setIFAmplifier(10, 2); }, {{20, 10}}},
      {"IFPrefilter", [](CParameter& p) { p.setIFPrefilter(2); }, {{21, 2}}},
      {"IFNCO", [](CParameter& p) { p.setIFNCO(0x123456); }, {{23, 0x123456, {0}}}},
      {"SensorFunction", [](CParameter& p) { p.setSensorFunction(SENSFUNC_TYPE(0, SF_LEVEL | SF_FM | SF_BANDWIDTH)); },
       {{16, 8 | 0x10000 | 0x20000 | 0x40000}}},
      {"ConfBwMeasMode", [](CParameter& p) { p.setConfBwMeasMode(1); }, {{16, 16384}}},
      {"ConfBwConfigXdB", [](CParameter& p) { p.setConfBwConfigXdB(100); }, {{5, 0x11000 | 10}, {5, 0x10000 | 100}}},
      {"ConfBwConfigBeta", [](CParameter& p) { p.setConfBwConfigBeta(50); }, {{5, 0x11000 | 50}, {5, 0x10000 | 100}}},
      {"IfPanMode", [](CParameter& p) { p.setIfPanMode(1); }, {{5, 0x12001}}},
      {"IfPanFreqRange", [](CParameter& p) { p.setIfPanFreqRange(5); }, {{0, 0x100005}}},
      {"VideoOutputSelect", [](CParameter& p) { p.setWpmOutputSelect(2); }, {{24, 2}}},
      {"IFOutputFreq", [](CParameter& p) { p.setIFOutputFrequency(19'200'000); }, {{18, 0, {0x4000}}}},
      {"FpdpOutputSelect", [](CParameter& p) { p.setFpdpOutputSelect(1); }, {{33, 1}}},
      {"RxConfMeasureTime", [](CParameter& p) { p.setGlobalMeasureTime(1'000'000, true); }, {{5, 0x40FA0}}},
      {"AudioMode", [](CParameter& p) { p.setAudioMode(6); }, {{6, 2}, {6, 4}}},
      // Neutral with the state off, the calibrated taps with it on (1 is 0x400000 / 128).
      {"CalFilterState", [](CParameter& p) { p.setCalFilterState(1); }, {{26, 6 << 12 | 23, {0, 0, 0x400000, 128}}}},
      {"CalFilterData[23]",
       [](CParameter& p) {
         DB_COMPLEXES v;
         v[0] = CComplex(0.5, 0.0);
         v[1] = CComplex(0.5, 0.0);
         p.setCalFilterData(v, 23);
       },
       {{26, 6 << 12 | 23, {0, 0, 0x400000, 127, 0, 0, 0x400000, 127}}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.element);
    TakeLog();
    ASSERT_EQ(Commit(r.set), CError());
    const auto log = TakeLog();
    std::string seen;
    for (const auto& c : log) seen += " " + Text(Want{c.vector, c.param, c.extra});
    std::string want;
    for (const Want& w : r.want) want += " " + Text(w);
    EXPECT_TRUE(InOrder(log, r.want)) << "want" << want << "; the DSP took" << seen;
  }
}

// Rows whose driver call ends elsewhere than in a DSP command.
TEST_F(SetterRows, ConversionGainAndAttenuationOfThePresentPath) {
  auto gain = [&] { return RootValue<int16_t>([&] { return m_pDc->getAntIf2GainVal(); }); };
  auto driver = [&] { return RootValue<long>([&] { return Drv()->GetConversionGainIF2Output(); }); };
  struct Case {
    uint32_t hz;
    int16_t att;
  } cases[] = {{100'000'000, 0}, {100'000'000, 10}, {1'500'000'000, 0}, {3'000'000'000u, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hz);
    ASSERT_EQ(Commit([&](CParameter& p) {
                p.setFrequency(c.hz);
                p.setAtt(c.att, true);
              }),
              CError());
    ASSERT_EQ(Commit([](CParameter& p) { p.setCalcAntIf2GainVal(0); }), CError());
    EXPECT_EQ(gain(), driver());
    EXPECT_NE(gain(), 0);
    EXPECT_EQ(RootValue<int16_t>([&] { return m_pDc->getAntIQAttVal(); }),
              RootValue<int32_t>([&] { return m_Rx2.GetIFPanorama()->GetTotalAtt(); }));
  }
  // Ten decibels of attenuation take ten off the conversion gain.
  ASSERT_EQ(Commit([](CParameter& p) {
              p.setFrequency(400'000'000);
              p.setAtt(0, true);
            }),
            CError());
  ASSERT_EQ(Commit([](CParameter& p) { p.setCalcAntIf2GainVal(0); }), CError());
  const int16_t g0 = gain();
  ASSERT_EQ(Commit([](CParameter& p) { p.setAtt(10, true); }), CError());
  ASSERT_EQ(Commit([](CParameter& p) { p.setCalcAntIf2GainVal(0); }), CError());
  EXPECT_EQ(gain(), g0 - 100);
}

// The IQ attenuation is 50 plus the attenuation switched in ahead of the samples, as the FPGA's
// register reports it, read anew at every request: the RF attenuation set (the low-distortion
// path keeps its 14 dB pad in), plus the IF section's attenuator.
TEST_F(SetterRows, IqAttenuationFollowsTheAttenuationSet) {
  const struct {
    int16_t rfMode, att, ifAtt, want;
  } cases[] = {{0, 10, 0, 60}, {0, 0, 0, 50}, {0, 30, 0, 80}, {0, 14, 6, 70},
               {2, 0, 0, 64},  {2, 20, 0, 70}, {1, 0, 0, 50}, {1, 5, 0, 55}};
  for (const auto& c : cases) {
    ASSERT_EQ(Commit([&](CParameter& p) {
                p.setFrequency(400'000'000);
                p.setRfMode(c.rfMode);
                p.setAtt(c.att, true);
                p.setIFAmplifier(c.ifAtt, 2);
              }),
              CError());
    ASSERT_EQ(Commit([](CParameter& p) { p.setCalcAntIf2GainVal(0); }), CError());
    EXPECT_EQ(RootValue<int16_t>([&] { return m_pDc->getAntIQAttVal(); }), c.want)
        << "RF mode " << c.rfMode << ", attenuation " << c.att << ", IF attenuator " << c.ifAtt;
    EXPECT_EQ(RootValue<int32_t>([&] { return m_Rx2.GetIFPanorama()->GetTotalAtt(); }), c.want);
  }
}

// COR off drops the output and holds it off whatever is measured; on again measures at once.
TEST_F(SetterRows, CorToggleSwitchesTheOutput) {
  constexpr uint32_t kCorPin = 1u << (31 - 29);   // port A 29
  auto cor = [&] { return RootValue<bool>([] { return (board::port_pins(board::PortA) & kCorPin) != 0; }); };
  ASSERT_EQ(Commit([](CParameter& p) { p.setFrequency(uint32_t(kEmitterHz)); }), CError());
  Wait(500);
  EXPECT_TRUE(cor());   // squelch off: on
  InClient([&] { InRoot([&] { m_Rx2.setCORToggle(0); }); });
  EXPECT_EQ(m_Rx2.GetCorEnabled(), 0);
  EXPECT_FALSE(cor());
  Wait(500);
  EXPECT_FALSE(cor());
  InClient([&] { InRoot([&] { m_Rx2.setCORToggle(1); }); });
  EXPECT_EQ(m_Rx2.GetCorEnabled(), 1);
  EXPECT_TRUE(cor());
}

}  // namespace
