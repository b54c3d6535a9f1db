// Database changes reach the simulated hardware: the receiver starts on the default board, a
// session commits a setting, and the device models (preselector and converter registers, the
// IF DSP model and the scene it observes) show it. A second session hears of what the receiver
// wrote back.
#include <gtest/gtest.h>

#include <string>

#include "scene/scene.h"
#include "devices/dsp/ifdsp.h"
#include "rxfixture.h"

namespace {

using rxtest::RxTest;

class Settings : public RxTest {
 protected:
  void SetUp() override {
    RxTest::SetUp();
    WithBoard();
    StartReceiver();
    InClient([&] {
      m_pA = NewRemote(2, 0x0A000001);
      m_pB = NewRemote(2, 0x0A000002);
    });
    ASSERT_NE(m_pB, nullptr);
    ASSERT_NE(Drv(), nullptr);
  }
  // Reads in the root process, where the receiver and the driver live.
  template <class T>
  T Root(const std::function<T()>& fn) {
    T v{};
    InClient([&] { InRoot([&] { v = fn(); }); });
    return v;
  }
  dsp::IfDspModel& Dsp() { return *m_Board.IfDsp(); }
  // The last value session B was told of element nId by the receiver.
  template <class T>
  T ToldB(int32_t nId) {
    // The root process goes on telling B (the monitoring tick): its log is read there.
    CCall c{};
    bool bFound = false;
    InClient([&] {
      InRoot([&] {
        if (const CCall* p = m_pB->Last(nId)) c = *p, bFound = true;
      });
    });
    EXPECT_TRUE(bFound) << nId;
    if (!bFound) return T{};
    EXPECT_EQ(c.m_pFrom, static_cast<CParameterInterface*>(&m_Rx2)) << nId;
    return std::any_cast<T>(c.m_Value);
  }
};

TEST_F(Settings, StartupInitialisesTheModulesAndPublishesThem) {
  EXPECT_EQ(m_Rx2.IsNetworkStarted(), 1u);
  EXPECT_NE(Drv()->GetPresel(), nullptr);
  EXPECT_NE(Drv()->GetSynth(), nullptr);
  EXPECT_NE(Drv()->GetRFConv(), nullptr);
  EXPECT_EQ(Dsp().GetPhase(), dsp::IfDspModel::Phase::Running);
  for (int16_t slot = 0; slot < 5; ++slot) {
    const CModule* m = m_pUnit->pGetInstanceById(uint32_t(slot));
    ASSERT_NE(m, nullptr);
    CError e;
    EXPECT_EQ(Root<int16_t>([&] { return m_pDc->getModuleStatus(slot, &e); }), 1) << slot;
    const CModuleInfo info = Root<CModuleInfo>([&] { return m_pDc->getModuleInfo(slot, &e); });
    EXPECT_EQ(info.m_nNumber1, m->GetPartNumber()) << slot;
    EXPECT_EQ(info.m_nNumber4, m->GetProductIndex()) << slot;
    EXPECT_EQ(info.m_nNumber5, m->GetSerialNumber()) << slot;
    const std::string text = Root<DB_STRING>([&] { return m_pDc->getModuleText(slot, &e); }).c_str();
    EXPECT_EQ(text, std::string(info.m_acText, info.TextLength()) + ":") << slot;
  }
  // The default mainboard carries the decoders: RDS is taken.
  EXPECT_GE(Root<CModuleInfo>([&] {
              CError e;
              return m_pDc->getModuleInfo(4, &e);
            }).m_nNumber4,
            203);
  EXPECT_EQ(Commit([](CParameter& p) { p.setRDS(1); }), CError());
}

// The frequency reaches every module of the signal path and the DSP observes the scene there.
TEST_F(Settings, FrequencyTunesTheSignalPath) {
  const uint8_t bandBefore = m_Board.preselectorRegs.Band();
  m_Board.synthesizerRegs.Clear();
  m_Board.rfConverterRegs.Clear();
  const uint64_t settleBefore = m_Rx2.GetSettlePeriod().m_nStart;
  EXPECT_EQ(Commit([](CParameter& p) { p.setFrequency(uint32_t(kEmitterHz)); }), CError());
  EXPECT_EQ(Dsp().FrequencyHz(), kEmitterHz);
  EXPECT_NE(m_Board.preselectorRegs.Band(), bandBefore);
  EXPECT_FALSE(m_Board.synthesizerRegs.Frames().empty());
  EXPECT_FALSE(m_Board.rfConverterRegs.Frames().empty());
  EXPECT_GT(m_Rx2.GetSettlePeriod().m_nStart, settleBefore);
  // 40 dBuV at the antenna on the emitter (within the reading's tolerance), the noise floor beside it.
  EXPECT_NEAR(Root<long>([&] { return Drv()->GetTestLevel(); }), 400, 10 * scene::Scene::kLevelTolerancedB);
  EXPECT_EQ(Commit([](CParameter& p) { p.setFrequency(uint32_t(kEmitterHz + 3'000'000)); }), CError());
  EXPECT_LT(Root<long>([&] { return Drv()->GetTestLevel(); }), 300);
}

// A bandwidth given either way sets the DSP's filter and the other form in the database, which
// the other session hears of.
TEST_F(Settings, BandwidthSetsTheFilterAndItsPair) {
  struct Row {
    bool byValue;
    int32_t hz;
    int16_t index;
  };
  for (const Row r : {Row{true, 15000, 8}, Row{false, 30000, 9}, Row{true, 150, 0}, Row{false, 10000000, 23},
                      Row{true, 120000, 11}}) {
    m_pB->m_Calls.clear();
    const CError e = Commit([&](CParameter& p) {
      if (r.byValue)
        p.setBandwidthVal(r.hz);
      else
        p.setBandwidth(r.index);
    });
    EXPECT_EQ(e, CError()) << r.hz;
    EXPECT_EQ(Dsp().BandwidthHz(), uint32_t(r.hz));
    EXPECT_EQ(Root<int16_t>([&] { return m_pDc->getBandwidth(); }), r.index);
    EXPECT_EQ(Root<int32_t>([&] { return m_pDc->getBandwidthVal(); }), r.hz);
    if (r.byValue)
      EXPECT_EQ(ToldB<int16_t>(7), r.index);
    else
      EXPECT_EQ(ToldB<int32_t>(8), r.hz);
  }
  // Refused by the consistency check: nothing reaches the filter.
  EXPECT_EQ(Commit([](CParameter& p) { p.setBandwidthVal(12500); }), CError(35, 7, 0));
  EXPECT_EQ(Dsp().BandwidthHz(), 120000u);
}

TEST_F(Settings, DemodulationReachesTheDsp) {
  ASSERT_EQ(Commit([](CParameter& p) { p.setBandwidthVal(2400); }), CError());
  struct Row {
    int16_t mod;
    uint32_t dspCode;
  };
  for (const Row r : {Row{1, 1}, Row{6, 4}, Row{7, 8}, Row{8, 16}, Row{3, 0x80000}, Row{5, 32}, Row{0, 2}}) {
    if (r.mod == 5) {
      ASSERT_EQ(Commit([](CParameter& p) { p.setBandwidthVal(9000); }), CError());
    }
    EXPECT_EQ(Commit([&](CParameter& p) { p.setDemodulation(r.mod); }), CError()) << r.mod;
    EXPECT_EQ(Dsp().DemodCode(), r.dspCode) << r.mod;
  }
  // SSB with a wide filter is refused and the DSP keeps FM.
  ASSERT_EQ(Commit([](CParameter& p) { p.setBandwidthVal(120000); }), CError());
  EXPECT_EQ(Commit([](CParameter& p) { p.setDemodulation(7); }), CError(34, 13, 0));
  EXPECT_EQ(Dsp().DemodCode(), 2u);
}

// Manual attenuation sets the preselector's step attenuator; automatic starts at the minimum.
TEST_F(Settings, AttenuationSetsThePreselector) {
  struct Row {
    int16_t att;
    bool manual;
    int16_t stored;
    uint8_t extra;  // the preselector's extra attenuation bits
  };
  for (const Row r : {Row{20, true, 20, 6}, Row{10, true, 10, 10}, Row{30, false, 0, 0}, Row{14, true, 14, 14}}) {
    m_pB->m_Calls.clear();
    EXPECT_EQ(Commit([&](CParameter& p) { p.setAtt(r.att, r.manual); }), CError()) << r.att;
    EXPECT_EQ(m_Board.preselectorRegs.RegB() & 0x1F, r.extra) << r.att;
    EXPECT_EQ(Root<int16_t>([&] { return m_pDc->getAttVal(); }), r.stored) << r.att;
    EXPECT_EQ(ToldB<int16_t>(6), r.stored) << r.att;
    EXPECT_EQ(Drv()->GetAttenuator(), r.stored);
  }
}

// Volume and balance set the mainboard's volume device: equal channels in the middle, the
// louder side with a balance, a higher word for a louder setting.
TEST_F(Settings, VolumeAndBalanceReachTheVolumeDevice) {
  const devices::VolumeDevice& dev = m_Board.mainboardLogic.volume;
  auto high = [&] { return dev.Word() >> 8; };
  auto low = [&] { return dev.Word() & 0xFF; };
  ASSERT_EQ(Commit([](CParameter& p) { p.setVolume(20); p.setBalanceLeftRight(0); }), CError());
  const uint32_t writes = dev.Writes();
  const unsigned quiet = high();
  EXPECT_EQ(high(), low());
  ASSERT_EQ(Commit([](CParameter& p) { p.setVolume(90); }), CError());
  EXPECT_GT(dev.Writes(), writes);
  EXPECT_EQ(high(), low());
  EXPECT_NE(high(), quiet);
  ASSERT_EQ(Commit([](CParameter& p) { p.setBalanceLeftRight(-40); }), CError());
  EXPECT_NE(high(), low());
  ASSERT_EQ(Commit([](CParameter& p) { p.setBalanceLeftRight(40); }), CError());
  EXPECT_NE(high(), low());
}

// Gain control and squelch reach the DSP with the receiver gain added.
TEST_F(Settings, GainControlModeReachesTheDsp) {
  EXPECT_EQ(Commit([](CParameter& p) { p.setGainToggle(1); p.setGain(60); }), CError());
  EXPECT_EQ(Dsp().ModeFlags() & 3, 2u);
  EXPECT_EQ(Drv()->m_nGainControlMode, 1);
  EXPECT_EQ(Drv()->m_nGainControlValue, 600);
  EXPECT_EQ(Commit([](CParameter& p) { p.setGainToggle(0); }), CError());
  EXPECT_EQ(Dsp().ModeFlags() & 3, 1u);
  EXPECT_EQ(Commit([](CParameter& p) { p.setThreshold(25); p.setThresholdToggle(1); }), CError());
  EXPECT_EQ(Drv()->m_nSquelchMode, 1);
  EXPECT_EQ(Drv()->m_nSquelchLevel, 250);
}

}  // namespace

namespace {

// Two sessions at different priorities commit settings at once, in real time: each set is
// applied whole in the root process, and afterwards the database and the hardware agree.
class SettingsRealTime : public Settings {
 protected:
  bool RealTime() const override { return true; }
};

TEST_F(SettingsRealTime, ConcurrentSessionsLeaveDatabaseAndHardwareInAgreement) {
  constexpr int kRounds = 15;
  std::atomic<int> errors{0}, done{0};
  auto session = [&](CParameterInterface* owner, uint32_t base, int32_t bw) {
    for (int i = 0; i < kRounds; ++i) {
      CParameter* set = NewSet(owner);
      set->setFrequency(base + uint32_t(i) * 1000);
      set->setBandwidthVal(bw);
      m_pDc->setParam(set, owner, false);
      if (set->getError().IsError()) ++errors;
      delete set;
    }
    ++done;
  };
  sim::Spawn([&] { session(m_pA, 100'000'000, 15000); }, 16, "sessionA");
  sim::Spawn([&] { session(m_pB, 400'000'000, 30000); }, 17, "sessionB");
  ASSERT_TRUE(sim::RunInProcess([&] {
    while (done < 2) os::delay(10);
  }, 18, "wait", 60'000'000));
  EXPECT_EQ(errors, 0);
  uint32_t f = 0;
  int32_t bw = 0;
  InClient([&] {
    InRoot([&] {
      f = m_pDc->getFrequency();
      bw = m_pDc->getBandwidthVal();
    });
  });
  EXPECT_TRUE(f == 100'000'000 + (kRounds - 1) * 1000 || f == 400'000'000 + (kRounds - 1) * 1000) << f;
  EXPECT_EQ(Dsp().FrequencyHz(), f);
  EXPECT_EQ(bw, f < 400'000'000 ? 15000 : 30000);
  EXPECT_EQ(Dsp().BandwidthHz(), uint32_t(bw));
}

}  // namespace
