// The IF section of this receiver against the IF DSP model: start-up and program load, every
// setting command, pre-filter selection, measurements with settling, spectra, the panorama
// scan and data blocks, including the model's fault switches.
#include <gtest/gtest.h>

#include <chrono>

#include "DrvInterface/testresult.h"
#include "DrvModule/mainboard/ifrig.h"
#include "kernel/compute.h"

namespace {

using iftest::CClient;
using iftest::CScriptedKZ720;
using iftest::Rig;
using sim::Sim;
using Cmd = dsp::IfDspModel::Command;

// The commands as (vector, parameter, further words).
struct Sent {
  uint32_t vector, param;
  std::vector<uint32_t> extra = {};
};
std::vector<Sent> Flat(const std::vector<Cmd>& log) {
  std::vector<Sent> out;
  for (const auto& c : log) out.push_back({c.vector, c.param, c.extra});
  return out;
}
bool operator==(const Sent& a, const Sent& b) {
  return a.vector == b.vector && a.param == b.param && a.extra == b.extra;
}
std::ostream& operator<<(std::ostream& os, const Sent& s) {
  os << "{" << s.vector << ", 0x" << std::hex << s.param << std::dec;
  for (uint32_t w : s.extra) os << ", " << std::hex << w << std::dec;
  return os << "}";
}

// Started, with every sensor asked for (the DSP answers the reads of those only), as the
// receiver asks for what its clients measure.
void Started(Rig& r) {
  ASSERT_EQ(r.Start(), 0);
  ASSERT_EQ(r.m_pModel->GetPhase(), dsp::IfDspModel::Phase::Running);
  ASSERT_EQ(r.m_Dsp.SetSensorFunction(SENSFUNC_TYPE(0, 0x7FF)), 0);
  r.Sent();
}

// ---- start-up -----------------------------------------------------------------------------------

TEST_F(Sim, StartUpLoadsTheProgramAndSendsTheTables) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    ASSERT_EQ(r.m_Dsp.Init(), 0);
    EXPECT_EQ(r.m_pModel->GetPhase(), dsp::IfDspModel::Phase::Running);
    EXPECT_EQ(r.m_pModel->ProgramId(), dspimage::kProgramKZ720);
    EXPECT_EQ(r.m_pModel->LoaderId(), dspimage::kLoaderKZ720);
    const auto& w = r.m_pModel->StartupWords();
    ASSERT_EQ(w.size(), 3u + 8u * 34u);
    EXPECT_EQ(w[0], 1320u);
    EXPECT_EQ(w[1], 1452u);
    EXPECT_EQ(w[2], 4055u);
    for (int t = 0; t < 8; ++t) {
      size_t at = 3 + size_t(t) * 34;
      EXPECT_EQ(w[at], uint32_t(t % 4));
      EXPECT_EQ(w[at + 1], 32u);
      for (int k = 0; k < 32; ++k) {
        int32_t want = t < 4 ? (k == 17 ? -179 : -10 * k) : 0;
        EXPECT_EQ(w[at + 2 + size_t(k)], uint32_t(want) & 0xFFFFFF) << t << " " << k;
      }
    }
    // both amplifiers off, then the equalizer with one unit tap
    std::vector<uint32_t> eq = {0, 0, 0x400000, 0x80};
    for (int i = 0; i < 22; ++i) eq.push_back(0);
    EXPECT_EQ(Flat(r.Sent()), (std::vector<Sent>{{22, 1}, {22, 3}, {26, 0x6017, eq}}));
    EXPECT_EQ(r.m_pModel->ProtocolErrors(), 0u);
    EXPECT_EQ(r.m_Fpga.Reg(0x08), 3u);   // replay off, dither on
    EXPECT_EQ(r.m_Fpga.Reg(0x0C), 0xD1555555u);
    EXPECT_EQ(r.m_Dsp.GetModuleError().m_nType, 0);
    EXPECT_EQ(r.m_Dsp.GetLoadError(), 0);
    // pre-filter defaults: (2.5, 10], (0.7, 2.5], (0.1, 0.7], (0, 0.1] MHz at -72 dB
    const uint32_t lim[4][2] = {{2500000, 10000000}, {700000, 2500000}, {100000, 700000}, {0, 100000}};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(r.m_Dsp.PreFilter(i).m_nLow, lim[i][0]);
      EXPECT_EQ(r.m_Dsp.PreFilter(i).m_nHigh, lim[i][1]);
      EXPECT_EQ(r.m_Dsp.PreFilter(i).m_aTable[65], -720);
    }
    EXPECT_EQ(r.m_Dsp.VarGain(2).m_nP2, 910);
  }));
}

TEST_F(Sim, FailedProgramLoadIsReported) {
  struct Case {
    const char* what;
    std::function<void(Rig&)> fault;
    int32_t code;
  } cases[] = {
      {"boot echo", [](Rig& r) { r.m_pModel->GetFaults().echoXor = 0x10; }, 0x2E0001},
      {"no port", [](Rig& r) { r.m_Dsp.SetHostBus(nullptr); }, 0x2E0000},
      {"DSP takes no words", [](Rig& r) { r.m_pModel->SetStalledTransmit(true); }, 0x2E0004},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(sim::RunInProcess([&] {
      Rig r;
      r.m_Dsp.m_nTxPoll = 2000;
      r.m_Dsp.m_nCommandPoll = 2000;
      c.fault(r);
      EXPECT_EQ(r.m_Dsp.Init(), c.code) << c.what;
      EXPECT_EQ(r.m_Dsp.GetLoadError(), c.code) << c.what;
      MODULE_ERROR_TYPE e = r.m_Dsp.GetModuleError();
      EXPECT_EQ(e.m_nType, 59) << c.what;   // "Component failure", "IF Section defective"
      EXPECT_EQ(e.m_nCode, 35) << c.what;
      EXPECT_TRUE(r.m_Dsp.GetDefective()) << c.what;
      // the register set-up still ran
      EXPECT_EQ(r.m_Fpga.Reg(0x0C), 0xD1555555u) << c.what;
      r.m_pModel->SetStalledTransmit(false);
    }));
  }
}

TEST_F(Sim, CodeVersionAndItsFailures) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    Started(r);
    int32_t v = -1, d = -1;
    EXPECT_EQ(r.m_Dsp.GetCodeVersion(&v, &d), 0);
    EXPECT_EQ(v, int32_t(dspimage::kCodeVersion));
    EXPECT_EQ(d, 0x130312);   // 13 March 2012, packed BCD
    // a full command queue is reported, not taken for version 0
    r.m_Dsp.m_nFifoPoll = 100;
    r.m_pModel->SetBusy(true);
    EXPECT_EQ(r.m_Dsp.GetCodeVersion(&v, &d), 0x2E0008);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(d, 0);
    r.m_pModel->SetBusy(false);
    // a DSP that does not answer
    r.m_Dsp.m_nRxPoll = 1000;
    r.m_pModel->GetFaults().noAnswer = true;
    EXPECT_EQ(r.m_Dsp.GetCodeVersion(&v, &d), 0x2E0003);
    EXPECT_EQ(d, 0);
  }));
}

TEST_F(Sim, HardwareVariants) {
  ASSERT_TRUE(sim::RunInProcess([] {
    CDSPIFKZ720Hw4 h4;
    CDSPIFKZ720Hw5 h5;
    EXPECT_EQ(h4.m_pUPMBoot[25], 0x0CFBFC00ul);
    EXPECT_EQ(h4.m_pUPMRdWr[27], 0x03F7FC04ul);
    EXPECT_EQ(h5.m_pUPMBoot[26], 0x00F3CC00ul);
    EXPECT_EQ(h5.m_pUPMRdWr[3], 0x0FFDFC04ul);
    EXPECT_EQ(h5.m_pUPMRdWr[27], 0x03F7DC04ul);
    EXPECT_EQ(h4.m_pUPMRdWr[0], 0xFFFFFC00ul);
    EXPECT_EQ(h4.m_pUPMBoot[9], 0xFFFFFFFFul);
    EXPECT_EQ(h5.m_nFifoPoll, 1000000u);
    EXPECT_EQ(h5.m_nRxPoll, 200000u);
    EXPECT_EQ(h5.m_nBootWait2, 300000u);
    EXPECT_EQ(h5.m_nBandwidth, 17u);
    MODULEDATA_IDENT_TYPE id{};
    std::unique_ptr<CModule> m(CDSPIFKZ720Hw0::CreateModule(nullptr, BUS_I2C, CEEProm::EEPROM_TYPE2, 192, &id));
    EXPECT_STREQ(m->GetModuleName(), "IF SECTION");
    EXPECT_EQ(m->GetDevAddr(), 192);
    // the first board writes its FPGA register before the common start-up
    devices::MainboardFpga fpga;
    fpga.Attach();
    CDSPIFKZ720Hw0 h0;
    h0.SetEEPromUnAvailable();
    EXPECT_EQ(h0.Init(), 0x2E0000);   // no host port here
    EXPECT_EQ(fpga.Reg(0x18), 1u);
    EXPECT_EQ(fpga.Reg(0x0C), 0xD1555555u);
    fpga.Detach();
  }));
}

// ---- setting commands ---------------------------------------------------------------------------

struct Step {
  const char* what;
  std::function<int32_t(CDSPIFKZ720&)> call;
  int32_t result;
  std::vector<Sent> sent;
};

TEST_F(Sim, EverySettingCommandReachesTheDsp) {
  const CComplex taps[2] = {{-2.5, 0.0}, {0.0, 1.0}};
  std::vector<Step> steps = {
      {"measure time 1 s", [](auto& d) { return d.SetMeasureTime(1000000, false); }, 0, {{5, 0x40FA0}}},
      {"measure time 2 s", [](auto& d) { return d.SetMeasureTime(2000000, false); }, 0, {{5, 0x41320}}},
      {"measure time default", [](auto& d) { return d.SetMeasureTime(77, true); }, 0, {{5, 0x40000}}},
      {"receiver gain", [](auto& d) { return d.SetReceiverGain(-5); }, 0, {{5, 0x20FFB}}},
      {"bw meas dB", [](auto& d) { return d.Set_BW_Measurement_dB(5000); }, 0, {{5, 0x103E8}}},
      {"bw meas beta 0", [](auto& d) { return d.Set_BW_Measurement_Beta(0); }, 0, {{5, 0x11001}}},
      {"bw meas beta 5000", [](auto& d) { return d.Set_BW_Measurement_Beta(5000); }, 0, {{5, 0x113E7}}},
      {"average", [](auto& d) { return d.Set_Average_Mode(7); }, 0, {{5, 0x12003}}},
      {"digital AF 44.1k", [](auto& d) { return d.SetDigitalAF(44100, 2); }, 0, {{6, 1}, {6, 1}}},
      {"digital AF 16k", [](auto& d) { return d.SetDigitalAF(16000, 0); }, 0, {{6, 2}, {6, 4}}},
      {"digital AF 8k", [](auto& d) { return d.SetDigitalAF(8000, 1); }, 0, {{6, 2}, {6, 8}}},
      {"digital AF 32k", [](auto& d) { return d.SetDigitalAF(32000, 2); }, 0, {{6, 1}, {6, 16}}},
      {"sensor level", [](auto& d) { return d.SetSensorFunction(SENSFUNC_TYPE(0, 0x1)); }, 0, {{16, 0x10008}}},
      {"sensor AM", [](auto& d) { return d.SetSensorFunction(SENSFUNC_TYPE(0, 0x10)); }, 0, {{16, 0x10008}}},
      {"sensor PM", [](auto& d) { return d.SetSensorFunction(SENSFUNC_TYPE(0, 0x200)); }, 0, {{16, 0x20008}}},
      {"sensor all", [](auto& d) { return d.SetSensorFunction(SENSFUNC_TYPE(0, 0x7FF)); }, 0, {{16, 0x70008}}},
      {"sensor none", [](auto& d) { return d.SetSensorFunction(SENSFUNC_TYPE(1, 0x800)); }, 0, {{16, 8}}},
      {"bw mode 0", [](auto& d) { return d.Set_BW_Measurement_Mode(0); }, 0, {{16, 8192}}},
      {"bw mode 1", [](auto& d) { return d.Set_BW_Measurement_Mode(1); }, 0, {{16, 16384}}},
      {"bw mode 2", [](auto& d) { return d.Set_BW_Measurement_Mode(2); }, 0, {{16, 0}}},
      {"trigger", [](auto& d) { return d.TriggerMeasurement(); }, 0, {{16, 1024}}},
      {"signal invalid", [](auto& d) { return d.SignalInvalid(); }, 0, {{34, 0, {}}, {17, 16384}}},
      {"settling", [](auto& d) { return d.StartSettling(); }, 0, {{17, 2048}}},
      {"diagnose", [](auto& d) { return d.SetIFDiagnose(true); }, 0, {{19, 1}}},
      {"attenuation", [](auto& d) { return d.SetIFAttenuation(12); }, 0, {{20, 12}}},
      {"amp 1 on", [](auto& d) { return d.SetIFAmplifier(0, true); }, 0, {{22, 0}}},
      {"amp 2 on", [](auto& d) { return d.SetIFAmplifier(1, true); }, 0, {{22, 2}}},
      {"amp 2 off", [](auto& d) { return d.SetIFAmplifier(7, false); }, 0, {{22, 3}}},
      {"IF NCO negative", [](auto& d) { return d.SetIFNCO(-2); }, 0, {{23, 0xFFFFFE, {0xFFFFFF}}}},
      {"IF NCO", [](auto& d) { return d.SetIFNCO(0x12345678); }, 0, {{23, 0x345678, {0x12}}}},
      {"output NCO", [](auto& d) { return d.SetIFOutputNCO(19200000); }, 0, {{18, 0x0000, {0x4000}}}},
      {"video", [](auto& d) { return d.SetVideoOutput(3); }, 0, {{24, 3}}},
      {"frequency", [](auto& d) { return d.SetFrequency(0x1234567890ull); }, 0, {{29, 0x567890, {0x34}}}},
      {"source id", [](auto& d) { return d.SetSignalSourceID(0xABCDEF01); }, 0, {{30, 0xCDEF01, {0xAB}}}},
      {"source state", [](auto& d) { return d.SetSignalSourceState(5); }, 0, {{31, 5, {0}}}},
      {"data blocks", [](auto& d) { return d.SetDataBlockCountLength(4, 512); }, 0, {{32, 4, {512}}}},
      {"FPDP select", [](auto& d) { return d.SetFpdpOutputSelect(2); }, 0, {{33, 2}}},
      {"replay on", [](auto& d) { return d.SetReplay(true); }, 0, {{35, 1}}},
      {"replay off", [](auto& d) { return d.SetReplay(false); }, 0, {{35, 0}}},
      {"stereo on", [](auto& d) { return d.SetStereo(1); }, 0, {{36, 1}}},
      {"stereo 2 is off", [](auto& d) { return d.SetStereo(2); }, 0, {{36, 2}}},
      {"RDS", [](auto& d) { return d.SetRDS(1); }, 0, {{36, 4}}},
      {"RDS off", [](auto& d) { return d.SetRDS(0); }, 0, {{36, 8}}},
      {"selcall", [](auto& d) { return d.SetSelcallAnalog(1); }, 0, {{36, 16}}},
      {"selcall off", [](auto& d) { return d.SetSelcallAnalog(0); }, 0, {{36, 32}}},
      {"equalizer on", [](auto& d) { return d.EnableEqualizer(1); }, 0, {{36, 64}}},
      {"equalizer off", [](auto& d) { return d.EnableEqualizer(0); }, 0, {{36, 128}}},
      {"bw calc limits", [](auto& d) { return d.SetBwCalcFreqLimits(true, 0x123456, -2); }, 0,
       {{37, 0x23456, {0x12}}, {37, 0x1FFFE, {0xFFFF}}, {36, 0x1000}}},
      {"bw calc off", [](auto& d) { return d.SetBwCalcFreqLimits(false, 1, 2); }, 0,
       {{37, 0x20001, {0}}, {37, 0x10002, {0}}, {36, 0x2000}}},
      {"BFO", [](auto& d) { return d.SetBFO(-1); }, 0, {{37, 0x803FFF}}},
      {"pass band", [](auto& d) { return d.SetPassBand(100); }, 0, {{37, 0x80064}}},
      {"gain timing", [](auto& d) { return d.SetGainTiming(3); }, 0, {{37, 0x100003}}},
      {"AGC adjust", [](auto& d) { return d.SetAGCAdjust(7); }, 0, {{37, 0x200007}}},
      {"audio filter", [](auto& d) { return d.SetAudioFilterMode(0x1FF); }, 0, {{37, 0x40FF40}}},
      {"equalizer taps", [&](auto& d) { return d.SetEqualizer(5, taps, 2, 0.5); }, 0,
       {{26, 0x2005, {0x400000, 0x7F, 0xB00000, 0x81, 0, 0, 0, 0, 0x400000, 0x80}}}},
      {"equalizer none", [](auto& d) { return d.SetEqualizer(1, nullptr, 0, 1.0); }, 0, {{26, 0x0001, {0x400000, 0x80}}}},
      {"equalizer null taps", [](auto& d) { return d.SetEqualizer(1, nullptr, 3, 1.0); }, -1, {}},
      {"IF pan step", [](auto& d) { return d.SetIFPanStep(1, 2, nullptr, nullptr, nullptr); }, 0, {}},
      {"dither", [](auto& d) { return d.SetIFDither(false); }, 0, {}},
      {"AGC reset", [](auto& d) { return d.SetAgcReset(); }, 0, {{17, 1024}}},
  };
  ASSERT_TRUE(sim::RunInProcess([&] {
    Rig r;
    Started(r);
    for (const auto& s : steps) {
      EXPECT_EQ(s.call(r.m_Dsp), s.result) << s.what;
      EXPECT_EQ(Flat(r.Sent()), s.sent) << s.what;
    }
    EXPECT_EQ(r.m_pModel->ProtocolErrors(), 0u);
    EXPECT_EQ(r.m_pModel->FrequencyHz(), 0x34567890u);
    EXPECT_EQ(r.m_Dsp.GetMeasureTimeWord(), 0x40000u);
    EXPECT_EQ(r.m_Fpga.Reg(0x08) & 0x3, 0x2u);   // replay off, dither off
  }));
}

TEST_F(Sim, MeasureTimeSetsTheSettlingWait) {
  struct Case {
    uint32_t us;
    uint32_t word, waitMs;
  } cases[] = {{1000000, 0x40FA0, 5000}, {2000000, 0x41320, 5000}, {4000000, 0x41640, 8000},
               {20000, 0x40050, 5000}, {3000001, 0x414B0, 6000}, {0, 0x40000, 5000}};
  ASSERT_TRUE(sim::RunInProcess([&] {
    Rig r;
    Started(r);
    for (const auto& c : cases) {
      EXPECT_EQ(r.m_Dsp.SetMeasureTime(c.us, false), 0);
      EXPECT_EQ(r.m_Dsp.GetMeasureTimeWord(), c.word) << c.us;
      EXPECT_EQ(r.m_Dsp.m_nSettlingWait, c.waitMs) << c.us;
    }
  }));
}

// A setting the busy DSP never got is not stored: the module gain stays that of the hardware and
// the pre-filter choice is sent again once the DSP takes commands.
TEST_F(Sim, BusyDspGetsNothingAndKeepsTheOldValues) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    Started(r);
    r.m_Dsp.SetBestPreFilter(10000000);
    const int32_t filter = r.m_Dsp.GetPreFilterIndex();
    ASSERT_EQ(filter, 0);
    long before = 0;
    r.m_Dsp.GetModuleGain(&before);
    r.m_Dsp.m_nFifoPoll = 50;
    r.m_pModel->SetBusy(true);
    EXPECT_EQ(r.m_Dsp.SetIFAttenuation(9), 0x2E0008);
    EXPECT_EQ(r.m_Dsp.SetIFAmplifier(0, false), 0x2E0008);
    EXPECT_EQ(r.m_Dsp.SetIFAmplifier(1, true), 0x2E0008);
    EXPECT_EQ(r.m_Dsp.SetDigitalAF(8000, 2), 0x2E0008);
    EXPECT_EQ(r.m_Dsp.SetIFPreFilter(2, true), 0x2E0008);
    EXPECT_FALSE(r.m_Dsp.IsPreFilterFixed());
    EXPECT_EQ(r.m_Dsp.GetPreFilterIndex(), filter);
    EXPECT_EQ(r.m_Dsp.SetIFPreFilter(3), 0x2E0008);
    EXPECT_EQ(r.m_Dsp.GetPreFilterIndex(), filter);
    EXPECT_EQ(r.m_Dsp.SetFrequency(100000000), 0x2E0008);
    EXPECT_EQ(r.m_Dsp.SetEqualizer(1, nullptr, 0, 0.0), 0x2E0008);
    int32_t lvl = 7;
    EXPECT_EQ(r.m_Dsp.GetLevel(&lvl), 0x2E0008);
    EXPECT_EQ(lvl, 7);
    EXPECT_TRUE(r.Sent().empty());
    long g = 1;
    r.m_Dsp.GetModuleGain(&g);
    EXPECT_EQ(g, before);

    // The automatic choice that the busy DSP refused is sent again once it takes commands.
    EXPECT_EQ(r.m_Dsp.SetBestPreFilter(100000), 0x2E0008);
    EXPECT_EQ(r.m_Dsp.GetPreFilterIndex(), filter);
    r.m_pModel->SetBusy(false);
    EXPECT_EQ(r.m_Dsp.SetBestPreFilter(100000), 0);
    EXPECT_EQ(r.m_Dsp.GetPreFilterIndex(), 3);
    EXPECT_EQ(Flat(r.Sent()), (std::vector<Sent>{{21, 1}}));
  }));
}

TEST_F(Sim, TvStandardWords) {
  struct Case {
    int16_t s;
    uint32_t word;
  } cases[] = {{0, 0xD1555555}, {1, 0xD1555555}, {2, 0xC4000000}, {3, 0xC4000000}, {4, 0xCAAAAAAB},
               {5, 0xC4000000}, {6, 0xDEAAAAAB}, {7, 0xDEAAAAAB}};
  ASSERT_TRUE(sim::RunInProcess([&] {
    Rig r;
    Started(r);
    for (const auto& c : cases) {
      r.m_Dsp.SetTVStandard(c.s);
      EXPECT_EQ(r.m_Fpga.Reg(0x0C), c.word) << c.s;
    }
    uint32_t n = r.m_Fpga.WriteCount(0x0C);
    r.m_Dsp.SetTVStandard(8);
    r.m_Dsp.SetTVStandard(-1);
    EXPECT_EQ(r.m_Fpga.WriteCount(0x0C), n);
    EXPECT_TRUE(r.Sent().empty());
  }));
}

// ---- pre-filter selection -----------------------------------------------------------------------

TEST_F(Sim, PreFilterFollowsBandwidthDemodulationAndSpan) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    Started(r);
    struct Case {
      uint32_t bw;
      int32_t filter;
      std::vector<Sent> sent;
    } cases[] = {
        {9, 3, {{21, 1}, {0, 9}}},       // 30 kHz
        {11, 2, {{21, 2}, {0, 11}}},     // 120 kHz
        {14, 2, {{0, 14}}},              // 300 kHz: the same filter, no command 21
        {16, 1, {{21, 4}, {0, 16}}},     // 800 kHz
        {20, 1, {{0, 20}}},              // 2 MHz
        {21, 0, {{21, 8}, {0, 21}}},     // 5 MHz
        {21, 0, {}},                     // unchanged: nothing at all
    };
    for (const auto& c : cases) {
      EXPECT_EQ(r.m_Dsp.SetBandwidth(c.bw, nullptr, nullptr), 0);
      EXPECT_EQ(r.m_Dsp.GetPreFilterIndex(), c.filter) << c.bw;
      EXPECT_EQ(Flat(r.Sent()), c.sent) << c.bw;
    }
    // TV takes the widest filter whatever the bandwidth; twice sends once
    ASSERT_EQ(r.m_Dsp.SetBandwidth(5, nullptr, nullptr), 0);
    r.Sent();
    EXPECT_EQ(r.m_Dsp.SetDemod(9, nullptr, nullptr), 0);
    EXPECT_EQ(Flat(r.Sent()), (std::vector<Sent>{{21, 8}, {1, 0x40000}}));
    EXPECT_EQ(r.m_Dsp.SetDemod(9, nullptr, nullptr), 0);
    EXPECT_TRUE(r.Sent().empty());
    EXPECT_EQ(r.m_Dsp.SetDemod(3, nullptr, nullptr), 0);   // PM, by the bandwidth again
    EXPECT_EQ(Flat(r.Sent()), (std::vector<Sent>{{21, 1}, {1, 0x80000}}));
    EXPECT_EQ(r.m_Dsp.SetDemod(5, nullptr, nullptr), 0);   // ISB
    EXPECT_EQ(Flat(r.Sent()), (std::vector<Sent>{{1, 32}}));
    EXPECT_EQ(r.m_Dsp.SetDemod(1, nullptr, nullptr), 0);   // AM through the interface's table
    EXPECT_EQ(Flat(r.Sent()), (std::vector<Sent>{{1, 1}}));
    EXPECT_EQ(r.m_Dsp.SetDemod(12, nullptr, nullptr), -1);
    // the panorama span widens the filter; an unknown span changes nothing
    EXPECT_EQ(r.m_Dsp.Set_IFPan_Bandwidth(11), 0);   // 2.4 MHz
    EXPECT_EQ(Flat(r.Sent()), (std::vector<Sent>{{21, 4}, {0, 0x10000B}}));
    EXPECT_EQ(r.m_Dsp.GetIFPanSpan(), 2400000u);
    EXPECT_EQ(r.m_Dsp.Set_IFPan_Bandwidth(11, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(r.Sent().empty());
    EXPECT_EQ(r.m_Dsp.Set_IFPan_Bandwidth(14), -1);
    EXPECT_TRUE(r.Sent().empty());
    // a fixed filter stays
    EXPECT_EQ(r.m_Dsp.SetIFPreFilter(3, true), 0);
    EXPECT_EQ(Flat(r.Sent()), (std::vector<Sent>{{21, 1}}));
    EXPECT_EQ(r.m_Dsp.SetBandwidth(23, nullptr, nullptr), 0);
    EXPECT_EQ(Flat(r.Sent()), (std::vector<Sent>{{0, 23}}));
    EXPECT_EQ(r.m_Dsp.GetPreFilterIndex(), 3);
    // freed: the automatic choice comes back
    EXPECT_EQ(r.m_Dsp.SetIFPreFilter(0, false), 0);
    EXPECT_EQ(Flat(r.Sent()), (std::vector<Sent>{{21, 8}}));
  }));
}

TEST_F(Sim, BestPreFilterByFrequency) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    Started(r);
    struct Case {
      int32_t hz, filter;
    } cases[] = {{10000000, 0}, {2500001, 0}, {2500000, 1}, {700000, 2}, {100000, 3}, {150, 3}, {20000000, 0}, {0, 0}};
    for (const auto& c : cases) {
      r.m_Dsp.SetBestPreFilter(c.hz);
      EXPECT_EQ(r.m_Dsp.GetPreFilterIndex(), c.filter) << c.hz;
    }
  }));
}

// ---- gain, temperature, overload ----------------------------------------------------------------

TEST_F(Sim, ModuleGainTemperatureAndLowTemperatureSwitch) {
  for (uint8_t hw : {uint8_t(102), uint8_t(105)}) {
    ASSERT_TRUE(sim::RunInProcess([&] {
      Rig r(hw);
      Started(r);
      long g = 0;
      r.m_Dsp.SetTemperature(25);
      r.m_Dsp.GetModuleGain(&g);
      EXPECT_EQ(g, -30 - 60 - 720);   // both amplifiers off after the load
      r.m_Dsp.SetIFAmplifier(0, true);
      r.m_Dsp.SetIFAmplifier(1, true);
      r.m_Dsp.GetModuleGain_FromFreq(&g, 1);
      EXPECT_EQ(g, -720);
      for (int32_t t : {-41, 120}) {
        r.m_Dsp.SetTemperature(t);
        r.m_Dsp.GetModuleGain(&g);
        EXPECT_EQ(g, 0) << t;   // no pre-filter part out of the table
      }
      r.m_Dsp.SetTemperature(20);
      EXPECT_EQ((r.m_Fpga.Reg(0x08) & 0x20000) != 0, hw == 102);
      r.m_Dsp.SetTemperature(21);
      EXPECT_EQ(r.m_Fpga.Reg(0x08) & 0x20000, 0u);
      EXPECT_EQ(r.m_Dsp.GetTemperature(), 21);
    }));
  }
}

TEST_F(Sim, InputLevelAndOverload) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    Started(r);
    r.m_Fpga.SetLevelSource([] { return 825; });   // raw 1000 with the board's converter
    EXPECT_EQ(devices::MainboardFpga::RawOf(825), 1000u);
    EXPECT_EQ(int32_t(r.m_Dsp.GetIFInputLevel()), 820);   // 395 + 429 = 824
    int32_t v[7] = {};
    EXPECT_EQ(r.m_Dsp.GetIFLevelRaw(v), 0);
    EXPECT_EQ(v[4], 1000);
    EXPECT_EQ(v[5], 1000);
    EXPECT_EQ(v[6], 0);
    EXPECT_NEAR(v[1], 4000, 20);   // average detector (first two exchanged)

    // amplifiers off: overload level 910 + 30
    EXPECT_EQ(r.m_Dsp.GetOverloadLevel(), 940);
    r.m_Dsp.SetIFAmplifier(0, true);
    r.m_Dsp.SetIFAmplifier(1, true);
    EXPECT_EQ(r.m_Dsp.GetOverloadLevel(), 910);
    // a level far inside: not overloaded before any gain setting (automatic gain control)
    r.m_Fpga.SetLevelSource([] { return 880; });
    int32_t in = int32_t(r.m_Dsp.GetIFInputLevel());
    EXPECT_EQ(in, 880);
    EXPECT_EQ(r.m_Dsp.IsOverloaded(), 0);
    // manual gain 40: g = 10 against (input + module gain) / 10
    ASSERT_EQ(r.m_Dsp.SetGainControl(1, 40), 0);
    EXPECT_EQ((in - 720) / 10 > 10 ? 1 : 0, 1);
    EXPECT_EQ(r.m_Dsp.IsOverloaded(), 1);
    r.m_Fpga.SetLevelSource([] { return 500; });
    EXPECT_EQ(r.m_Dsp.IsOverloaded(), 0);
    ASSERT_EQ(r.m_Dsp.SetGainControl(0, 0), 0);
    // above the overload level: overloaded whatever the gain control
    r.m_Fpga.SetLevelSource([] { return 2200; });
    EXPECT_EQ(r.m_Dsp.IsOverloaded(), 1);
    r.m_Fpga.SetLevelSource([] { return 5000; });   // the converter saturates
    EXPECT_EQ(r.m_Dsp.GetIFLevelRaw(v), 0);
    EXPECT_EQ(v[6], 1);
  }));
}

TEST_F(Sim, SelfTestBandwidthsSelectEachPreFilter) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    Started(r);
    std::vector<int32_t> bw;
    for (int32_t b = r.m_Dsp.GetFirstTestBandwidth(); b != 0; b = r.m_Dsp.GetNextTestBandwidth()) bw.push_back(b);
    EXPECT_EQ(bw, (std::vector<int32_t>{8000000, 2000000, 500000, 50000}));
    for (size_t i = 0; i < bw.size(); ++i) {
      r.m_Dsp.SetBestPreFilter(bw[i]);
      EXPECT_EQ(r.m_Dsp.GetPreFilterIndex(), int32_t(i));
    }
    EXPECT_EQ(r.m_Dsp.GetNextTestBandwidth(), 0);
    EXPECT_EQ(r.m_Dsp.GetFirstTestBandwidth(), 8000000);
  }));
}

TEST_F(Sim, SelfTestFailuresWithinAPreFilterBandNameThatPreFilter) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    Started(r);
    // Rows: frequency, bandwidth, index, lower and upper limit, level, flag; level 50 fails.
    struct Case {
      std::vector<std::pair<uint32_t, bool>> rows;  // bandwidth, passes
      std::vector<int32_t> codes;
    };
    const Case cases[] = {
        {{}, {}},
        {{{8000000, true}, {50000, true}}, {}},
        {{{8000000, false}}, {98}},
        {{{2000000, false}, {500000, true}}, {99}},
        {{{500000, false}, {50000, false}}, {100, 101}},
        {{{2000000, false}, {2000000, true}}, {}},  // one passing row keeps the filter good
        {{{8000000, false}, {2000000, false}, {500000, false}, {50000, false}}, {98, 99, 100, 101}},
    };
    for (const Case& c : cases) {
      CTestResult t;
      for (const auto& [bw, passes] : c.rows) t.AddTestResult(100000000, bw, 0, 0, 10, passes ? 5 : 50, 0);
      EXPECT_EQ(r.m_Dsp.CheckForErrors(&t), c.codes.empty() ? 0 : 1);
      std::vector<int32_t> codes;
      for (MODULE_ERROR_TYPE e = t.GetFirstError(); e.m_nType != 0; e = t.GetNextError()) {
        EXPECT_EQ(e.m_nType, 37);
        codes.push_back(e.m_nCode);
      }
      EXPECT_EQ(codes, c.codes);
    }
  }));
}

// ---- measurements -------------------------------------------------------------------------------

TEST_F(Sim, AnswerWordsAreDecoded) {
  ASSERT_TRUE(sim::RunInProcess([] {
    CScriptedKZ720 d;
    int32_t lvl = 0;
    // detector 0 takes the second word, 1 the first, 3 the third, 2 the fourth
    struct Case {
      int32_t det;
      int32_t want;
    } dets[] = {{0, 200}, {1, 100}, {3, 300}, {2, 400}};
    for (const auto& c : dets) {
      d.SetLevelDetector(c.det);
      d.Script({1000, 2000, 3000, 4000});
      EXPECT_EQ(d.GetLevel(&lvl), 0);
      EXPECT_EQ(lvl, c.want) << c.det;
    }
    d.SetLevelDetector(0);
    d.Script({0, 0xFFC000, 0, 0});
    EXPECT_EQ(d.GetLevel(&lvl), 0);
    EXPECT_EQ(lvl, -1500);
    d.Script({0, 0x7FFFFF, 0, 0});
    EXPECT_EQ(d.GetLevel(&lvl), 0x810000);
    EXPECT_EQ(lvl, 838860);
    d.Script({0, 0xFFFFF1, 0, 0});   // -15: truncated toward zero
    EXPECT_EQ(d.GetLevel(&lvl), 0);
    EXPECT_EQ(lvl, -1);
    // A detector the program lacks is refused; the level still comes from the one in use.
    for (int32_t bad : {5, -1, 4}) {
      d.SetLevelDetector(1);
      EXPECT_EQ(d.SetLevelDetector(bad), -1) << bad;
      d.Script({10, 20, 30, 40});
      EXPECT_EQ(d.GetLevel(&lvl), 0) << bad;
      EXPECT_EQ(lvl, 1) << bad;
    }
    d.SetLevelDetector(0);

    int32_t pm = 0;
    for (auto [w, want] : {std::pair<uint32_t, int32_t>{uint32_t(-20) & 0xFFFFFF, 0}, {12599, 1260}, {12606, 1260}, {95, 10}}) {
      d.Script({w});
      EXPECT_EQ(d.GetPhaseDev(&pm), 0);
      EXPECT_EQ(pm, want) << w;
    }
    int32_t am, pos, neg;
    d.Script({uint32_t(-7) & 0xFFFFFF, uint32_t(-7) & 0xFFFFFF, 55});
    EXPECT_EQ(d.GetModDepth(&am, &pos, &neg), 0);
    EXPECT_EQ(am, 0);
    EXPECT_EQ(uint32_t(pos), 429496729u);
    EXPECT_EQ(neg, 6);
    int32_t fm;
    d.Script({2500, 0xFFFFFF, 3});
    EXPECT_EQ(d.GetFreqDev(&fm, &pos, &neg), 0);
    EXPECT_EQ(fm, 2500);
    EXPECT_EQ(pos, 0xFFFFFF);
    int32_t bw, bl;
    d.Script({0x345678, 0x12, 0xFFFF00});
    EXPECT_EQ(d.GetBw(&bw, &bl), 0);
    EXPECT_EQ(uint32_t(bw), 0x12345678u);
    EXPECT_EQ(bl, -256);
    d.Script({0xFFFFFF, 0xFF, 0});
    EXPECT_EQ(d.GetBw(&bw, &bl), 0x810004);
    uint32_t a, b, c;
    d.Script({0x037028, 1200, 9});
    EXPECT_EQ(d.GetDSPLoad(&a, &b, &c, nullptr), 0);
    EXPECT_EQ(a, 0x028u);
    EXPECT_EQ(b, 0x037u);
    EXPECT_EQ(c, 1200u);
    int32_t v[4];
    d.Script({1, 2, 0xFFFFFF, 4});
    EXPECT_EQ(d.GetDSPDetectorValues(v), 0);
    EXPECT_EQ(v[0], 2);
    EXPECT_EQ(v[1], 1);
    EXPECT_EQ(v[2], -1);
    EXPECT_EQ(d.m_Commands.back(), (std::pair<uint32_t, uint32_t>{7, 0}));

    CResultSignalEx s;
    d.Script({100, 4000, 300, 400, 0xFFFFFE, 1234, 1000, 1001, 2500, 2600, 2400, 12606, 0x0F4240, 0, 0xFFFFF6});
    EXPECT_EQ(d.GetAll(&s), 0);
    EXPECT_EQ(s.m_nResult[0], 400);
    EXPECT_EQ(s.m_nResult[1], -2);
    EXPECT_EQ(s.m_nResult[2], 0);
    EXPECT_EQ(s.m_nResult[3], 123);
    EXPECT_EQ(s.m_nResult[4], 100);
    EXPECT_EQ(s.m_nResult[5], 100);
    EXPECT_EQ(s.m_nResult[6], 2500);
    EXPECT_EQ(s.m_nResult[9], 1260);
    EXPECT_EQ(s.m_nResult[10], 1000000);
    EXPECT_EQ(s.m_nResult[11], -10);
    // a read error leaves the signal as it was
    CResultSignalEx t;
    t.m_nResult[0] = 99;
    d.Script({1, 2, 3});
    EXPECT_EQ(d.GetAll(&t), 0x2E0003);
    EXPECT_EQ(t.m_nResult[0], 99);
    EXPECT_EQ(d.InterpretOffset(0x800000), -8388608);
  }));
}

TEST_F(Sim, SynchronousMeasurementsFromTheScene) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    Started(r);
    ASSERT_EQ(r.m_Dsp.SetBandwidth(9, nullptr, nullptr), 0);   // 30 kHz around the emitter
    int32_t lvl = 0, off = 1;
    EXPECT_EQ(r.m_Dsp.MeasureLevFreqOff(&lvl, &off, nullptr), 0);
    EXPECT_NEAR(lvl, 400, 2);
    EXPECT_EQ(off, 0);
    EXPECT_EQ(r.m_Dsp.GetSettlingState(), 0);
    EXPECT_EQ(r.m_Dsp.MeasureLevOffMod(nullptr), 0);
    EXPECT_EQ(r.m_Dsp.MeasureLevOffModBw(nullptr), 0);
    int32_t fm, pos, neg;
    EXPECT_EQ(r.m_Dsp.GetFreqDev(&fm, &pos, &neg), 0);
    EXPECT_EQ(fm, 2500);
    int32_t bw, bl;
    EXPECT_EQ(r.m_Dsp.GetBw(&bw, &bl), 0);
    EXPECT_EQ(bw, 12500);
    // the measure time sets how long the DSP takes
    ASSERT_EQ(r.m_Dsp.SetMeasureTime(100000, false), 0);
    uint64_t t0 = os::timebase();
    EXPECT_EQ(r.m_Dsp.MeasureLevFreqOff(&lvl, &off, nullptr), 0);
    EXPECT_GE((os::timebase() - t0) * 1000 / os::timebase_freq(), 100u);
    // no answer: the settling wait ends it
    r.m_pModel->GetFaults().noCompletion = true;
    EXPECT_EQ(r.m_Dsp.MeasureLevOffMod(nullptr), 0x810002);
    EXPECT_EQ(r.m_Dsp.GetSettlingState(), 0);
  }));
}

TEST_F(Sim, AsynchronousResultsReachTheirClients) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    Started(r);
    ASSERT_EQ(r.m_Dsp.SetBandwidth(9, nullptr, nullptr), 0);
    CClient client;
    CSignalHandler::RegisterHandler(&client, os::current_process());
    r.Sent();
    ASSERT_EQ(r.m_Dsp.MeasureLevOffMod(&client), 0);
    EXPECT_EQ(r.m_Dsp.GetSettlingState(), 2);
    auto sent = Flat(r.Sent());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].vector, 16u);
    EXPECT_EQ(sent[0].param & 0xFFFF, 256u);
    ASSERT_TRUE(r.DispatchUntil([&] { return !client.m_Results.empty(); }));
    EXPECT_NEAR(client.m_Results[0][0], 400, 2);
    EXPECT_EQ(client.m_Results[0][6], 2500);
    EXPECT_EQ(client.m_Results[0][10], -1);   // the bandwidth was not asked for: all ones
    EXPECT_EQ(r.m_Dsp.GetSettlingState(), 0);

    // a read while a request is pending withdraws it and sends it again
    ASSERT_EQ(r.m_Dsp.MeasureLevOffModBw(&client), 0);
    r.Sent();
    int32_t lvl = 0;
    EXPECT_EQ(r.m_Dsp.GetLevel(&lvl), 0);
    sent = Flat(r.Sent());
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].param, 512u);   // cancel
    EXPECT_EQ(sent[1].vector, 7u);
    EXPECT_EQ(sent[2].param & 0xFFFF, 32768u);
    EXPECT_EQ(r.m_Dsp.GetSettlingState(), 2);
    ASSERT_TRUE(r.DispatchUntil([&] { return client.m_Results.size() == 2; }));
    EXPECT_EQ(client.m_Results[1][10], 12500);
    EXPECT_EQ(client.m_Results[1][6], 2500);

    // level and offset to the level client
    ASSERT_EQ(r.m_Dsp.MeasureLevFreqOff(nullptr, nullptr, &client), 0);
    ASSERT_TRUE(r.DispatchUntil([&] { return client.m_Results.size() == 3; }));
    EXPECT_NEAR(client.m_Results[2][0], 400, 2);

    // aborted: nothing comes
    ASSERT_EQ(r.m_Dsp.MeasureLevOffMod(&client), 0);
    r.m_Dsp.Abort();
    EXPECT_EQ(r.m_Dsp.GetSettlingState(), 0);
    EXPECT_FALSE(r.DispatchUntil([&] { return client.m_Results.size() == 4; }, 200));

    // a request that cannot go out leaves nobody waiting
    r.m_Dsp.m_nVectorPoll = 100;
    r.m_pModel->SetCommandHeld(true);
    EXPECT_EQ(r.m_Dsp.SetVideoOutput(1), 0);   // taken by the port, never by the DSP
    EXPECT_EQ(r.m_Dsp.MeasureLevOffMod(&client), 0x2E0005);
    EXPECT_EQ(r.m_Dsp.GetSettlingState(), 0);
    r.m_pModel->SetCommandHeld(false);
    CSignalHandler::DeRegisterHandler(&client);
  }));
}

// ---- spectra, panorama scan, data blocks --------------------------------------------------------

TEST_F(Sim, PeriodicSpectraGoToTheClient) {
  ASSERT_TRUE(sim::RunInProcess([] {
    struct Off {
      ~Off() { pTimeServer = nullptr; }   // its process ends with this test
    } off;
    TimeServer.Init();
    pTimeServer = &TimeServer;
    Rig r;
    Started(r);
    CClient client;
    CSignalHandler::RegisterHandler(&client, os::current_process());
    EXPECT_EQ(r.m_Dsp.Start_Spectrum(&client, 0), -1);   // refused, nothing changes
    EXPECT_EQ(r.m_Dsp.GetSpectrumTimer(), CTimeSrv::kNoTimer);
    EXPECT_TRUE(r.Sent().empty());

    ASSERT_EQ(r.m_Dsp.Start_Spectrum(&client, 100), 0);
    EXPECT_TRUE(r.m_Dsp.IsSpectrumRunning());
    EXPECT_EQ(Flat(r.Sent()), (std::vector<Sent>{{1, 0x100000}}));
    uint64_t t0 = os::timebase();
    ASSERT_TRUE(r.DispatchUntil([&] { return client.m_Spectra.size() >= 3; }));
    uint64_t us = (os::timebase() - t0) * 1000000 / os::timebase_freq();
    EXPECT_GE(us, 30000u);   // 10 ms at the least between spectra
    EXPECT_LT(us, 40000u);
    EXPECT_EQ(client.m_Spectra[0], 512);
    uint32_t old = r.m_Dsp.GetSpectrumTimer();

    // 20 spectra a second: 25 ms
    ASSERT_EQ(r.m_Dsp.Start_Spectrum(&client, 20), 0);
    EXPECT_NE(r.m_Dsp.GetSpectrumTimer(), old);
    size_t n = client.m_Spectra.size();
    t0 = os::timebase();
    ASSERT_TRUE(r.DispatchUntil([&] { return client.m_Spectra.size() >= n + 2; }));
    us = (os::timebase() - t0) * 1000000 / os::timebase_freq();
    EXPECT_GE(us, 50000u);
    EXPECT_LT(us, 60000u);

    // spectra go on while a measurement longer than their interval runs, and it ends
    ASSERT_EQ(r.m_Dsp.SetMeasureTime(100000, false), 0);
    n = client.m_Spectra.size();
    ASSERT_EQ(r.m_Dsp.MeasureLevOffMod(&client), 0);
    ASSERT_TRUE(r.DispatchUntil([&] { return !client.m_Results.empty(); }, 1000));
    EXPECT_GE(client.m_Spectra.size(), n + 3);

    // a tick with an old handle is consumed and does nothing
    auto* stale = new CTimeSrvSignal(kSigDSPSpectrumTick, old);
    n = client.m_Spectra.size();
    EXPECT_EQ(r.m_Dsp.Dispatcher(stale), 1);
    delete stale;
    EXPECT_EQ(client.m_Spectra.size(), n);

    ASSERT_EQ(r.m_Dsp.Stop_Spectrum(), 0);
    EXPECT_FALSE(r.m_Dsp.IsSpectrumRunning());
    EXPECT_EQ(r.m_Dsp.GetSpectrumClient(), &client);
    r.Sent();
    EXPECT_FALSE(r.DispatchUntil([&] { return client.m_Spectra.size() > n; }, 200));
    CSignalHandler::DeRegisterHandler(&client);
  }));
}

// While the processes below get no processor time, spectrum ticks go by without a spectrum (the
// DSP is not even asked), counted; once the gauge below has had its turn, spectra come again.
TEST_F(Sim, SpectraAreLeftOutCountedWhileTheProcessorIsStarved) {
  ASSERT_TRUE(sim::RunInProcess([] {
    struct Off {
      ~Off() { pTimeServer = nullptr; }
    } off;
    TimeServer.Init();
    pTimeServer = &TimeServer;
    CLoadGauge::Start();
    Rig r;
    Started(r);
    CClient client;
    CSignalHandler::RegisterHandler(&client, os::current_process());
    ASSERT_EQ(r.m_Dsp.Start_Spectrum(&client, 20), 0);
    ASSERT_TRUE(r.DispatchUntil([&] { return client.m_Spectra.size() >= 2; }));
    EXPECT_EQ(r.m_Dsp.SpectraShed(), 0u);
    r.Sent();

    // The gauge is asked, then this process keeps the processor for 150 ms.
    os::compute_us(20'000);
    EXPECT_FALSE(CLoadGauge::Starved());
    os::compute_us(150'000);
    const size_t n = client.m_Spectra.size();
    auto* tick = new CTimeSrvSignal(kSigDSPSpectrumTick, r.m_Dsp.GetSpectrumTimer());
    EXPECT_EQ(r.m_Dsp.Dispatcher(tick), 1);
    delete tick;
    EXPECT_EQ(r.m_Dsp.SpectraShed(), 1u);
    EXPECT_EQ(client.m_Spectra.size(), n);
    EXPECT_TRUE(r.Sent().empty()) << "the DSP was asked for a spectrum left out";

    // Once the gauge has had its turn, spectra come again and none is left out any more.
    ASSERT_TRUE(r.DispatchUntil([&] { return client.m_Spectra.size() >= n + 3; }));
    const uint64_t shed = r.m_Dsp.SpectraShed();
    ASSERT_TRUE(r.DispatchUntil([&] { return client.m_Spectra.size() >= n + 6; }));
    EXPECT_EQ(r.m_Dsp.SpectraShed(), shed);
    ASSERT_EQ(r.m_Dsp.Stop_Spectrum(), 0);
    CSignalHandler::DeRegisterHandler(&client);
  }));
}

TEST_F(Sim, SpectrumPullAndShortBlocks) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    Started(r);
    CFFTSignal s;
    // spectra off: the DSP announces none and the signal stays
    s.m_nCount = -5;
    EXPECT_EQ(r.m_Dsp.GetSpectrum(&s, 2), 0);
    EXPECT_EQ(s.m_nCount, -5);
    ASSERT_EQ(r.m_Dsp.SetPScan(true, 5, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(r.m_Dsp.GetSpectrum(&s, 2), 0);
    EXPECT_EQ(s.m_nCount, 1025);  // one level per channel of the hop
    uint32_t stamp = s.m_nStamp;
    EXPECT_EQ(r.m_Dsp.GetSpectrum(&s, 2), 0);
    EXPECT_EQ(s.m_nStamp, stamp + 1);
    // a block that stops early: the count says what came
    r.m_pModel->GetFaults().blockCut = 100;
    EXPECT_EQ(r.m_Dsp.GetSpectrum(&s, 2), 0x2E0003);
    EXPECT_EQ(s.m_nCount, 100);
    r.m_pModel->GetFaults().blockCut = -1;
    EXPECT_EQ(r.m_Dsp.GetSpectrum(&s, 2), 0);
    EXPECT_EQ(s.m_nCount, 1025);
  }));
}

TEST_F(Sim, PanoramaScanOnAndOff) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    Started(r);
    ASSERT_EQ(r.m_Dsp.SetBandwidth(9, nullptr, nullptr), 0);
    r.Sent();
    int32_t a = 0, b = 0, c = 0;
    EXPECT_EQ(r.m_Dsp.SetPScan(true, 5, &a, &b, &c, nullptr), 0);   // 2500 Hz steps
    EXPECT_EQ(a, 512);
    EXPECT_EQ(b, 512);
    EXPECT_EQ(c, 2562500);
    EXPECT_TRUE(r.m_Dsp.IsPScanActive());
    EXPECT_EQ(r.m_Dsp.GetPScanBandwidth(), 2562500u);
    EXPECT_EQ(r.m_Dsp.GetPreFilterIndex(), 0);   // the hop width chose it
    EXPECT_EQ(Flat(r.Sent()), (std::vector<Sent>{{27, 5}, {21, 8}}));
    EXPECT_EQ(r.m_Dsp.SetPScan(true, 5, &a, &b, &c, nullptr), 0);
    EXPECT_TRUE(r.Sent().empty());
    // while it runs, bandwidth changes leave the filter alone
    EXPECT_EQ(r.m_Dsp.SetBandwidth(3, nullptr, nullptr), 0);
    EXPECT_EQ(Flat(r.Sent()), (std::vector<Sent>{{0, 3}}));
    // and a measurement ends in a spectrum
    CClient client;
    CSignalHandler::RegisterHandler(&client, os::current_process());
    ASSERT_EQ(r.m_Dsp.MeasureLevOffMod(&client), 0);
    ASSERT_TRUE(r.DispatchUntil([&] { return !client.m_Spectra.empty(); }));
    EXPECT_EQ(client.m_Spectra[0], 1025);
    EXPECT_TRUE(client.m_Results.empty());
    r.Sent();
    EXPECT_EQ(r.m_Dsp.SetPScan(false, 0, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(Flat(r.Sent()), (std::vector<Sent>{{28, 0}, {21, 1}}));
    EXPECT_FALSE(r.m_Dsp.IsPScanActive());
    EXPECT_EQ(r.m_Dsp.SetPScan(false, 0, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(r.Sent().empty());
    CSignalHandler::DeRegisterHandler(&client);
  }));
}

TEST_F(Sim, DataBlocksKeepToTheCallersBuffer) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    Started(r);
    // RDS: the last word apart, the others sign-extended
    r.m_pModel->SetBlockData(3, {0x800001, 2, 0xFFFFFF, 4, 0x800005});
    int32_t words[8] = {}, count = -9, last = -9;
    EXPECT_EQ(r.m_Dsp.GetRDSData(words, 8, &count, &last), 0);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(uint32_t(words[0]), 0xFF800001u);
    EXPECT_EQ(words[2], -1);
    EXPECT_EQ(last, 0x800005);
    // a buffer of two: two words, the rest drained, truncation reported
    std::fill(std::begin(words), std::end(words), 0x5A5A);
    EXPECT_EQ(r.m_Dsp.GetRDSData(words, 2, &count, &last), CDSPIFKZ720::kErrBlockTruncated);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(words[2], 0x5A5A);
    EXPECT_EQ(last, 0x800005);
    // an empty block gives count 0
    r.m_pModel->SetBlockData(3, {});
    words[0] = 77;
    EXPECT_EQ(r.m_Dsp.GetRDSData(words, 8, &count, &last), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(last, 0);
    // the two-argument form holds the largest block
    r.m_pModel->SetBlockData(3, {1, 2, 3});
    EXPECT_EQ(r.m_Dsp.GetRDSData(words, &count, &last), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(last, 3);

    // selective call: every word sign-extended, no last word
    r.m_pModel->SetBlockData(4, {0xFFFFFE, 7, 8});
    EXPECT_EQ(r.m_Dsp.GetSelcallData(words, 8, &count), 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(words[0], -2);
    EXPECT_EQ(r.m_Dsp.GetSelcallData(words, 1, &count), CDSPIFKZ720::kErrBlockTruncated);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(r.m_Dsp.GetSelcallData(nullptr, 5, &count), CDSPIFKZ720::kErrBlockTruncated);
    EXPECT_EQ(count, 0);

    // audio from the scene: what 30 ms made at 8000 samples a second (and the reads' own time)
    std::vector<int16_t> pcm(300, 0);
    EXPECT_EQ(r.m_Dsp.SetDigitalAF(8000, 1), 0);
    os::delay(30);
    EXPECT_EQ(r.m_Dsp.GetDigitalAF(pcm.data(), 300, &count), 0);
    EXPECT_GE(count, 240);
    EXPECT_LT(count, 260);
    os::delay(30);
    EXPECT_EQ(r.m_Dsp.GetDigitalAF(pcm.data(), 100, &count), CDSPIFKZ720::kErrBlockTruncated);
    EXPECT_EQ(count, 100);
    // a short block: what came, and the error
    r.m_pModel->GetFaults().blockCut = 2;
    r.m_pModel->SetBlockData(1, {1, 2, 3, 4});
    EXPECT_EQ(r.m_Dsp.GetDigitalAF(pcm.data(), 300, &count), 0x2E0003);
    EXPECT_EQ(count, 2);
    r.m_pModel->SetBlockData(3, {5, 6, 7, 8});
    EXPECT_EQ(r.m_Dsp.GetRDSData(words, 8, &count, &last), 0x2E0003);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(last, 0);
    r.m_pModel->GetFaults().blockCut = -1;
    // after every drained or cut block the next command still works
    int32_t lvl;
    EXPECT_EQ(r.m_Dsp.GetLevel(&lvl), 0);
    EXPECT_EQ(r.m_pModel->ProtocolErrors(), 0u);
  }));
}

// The monitoring tick pulls audio, RDS and selective-call data every 30 ms (and reads the DSP's
// load, here as often); a measurement of 100 ms must still end, measured from its own request.
TEST_F(Sim, PullsEvery30MsLeaveALongerMeasurementAlone) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    Started(r);
    CClient client;
    CSignalHandler::RegisterHandler(&client, os::current_process());
    ASSERT_EQ(r.m_Dsp.SetMeasureTime(100000, false), 0);
    r.m_pModel->SetBlockData(3, {1, 2});
    r.m_pModel->SetBlockData(4, {7});
    const uint64_t t0 = os::timebase();
    ASSERT_EQ(r.m_Dsp.MeasureLevOffMod(&client), 0);
    r.Sent();
    int pulls = 0;
    while (client.m_Results.empty() && pulls < 20) {
      r.DispatchUntil([] { return false; }, 30);
      int16_t samples[4096];
      int32_t words[8], n = -1, last = 0;
      EXPECT_EQ(r.m_Dsp.GetDigitalAF(samples, &n), 0);
      EXPECT_EQ(r.m_Dsp.GetRDSData(words, 8, &n, &last), 0);
      if (n != 0) {                                           // 0: the answer was waiting first
        EXPECT_EQ(n, 1);
        EXPECT_EQ(words[0], 1);
        EXPECT_EQ(last, 2);
      }
      EXPECT_EQ(r.m_Dsp.GetSelcallData(words, 8, &n), 0);
      uint32_t load[3] = {};
      const int32_t lr = r.m_Dsp.GetDSPLoad(&load[0], &load[1], &load[2], nullptr);
      EXPECT_TRUE(lr == CDSPIFKZ720::kErrNoLoad || (lr == 0 && load[0] == 40 && load[1] == 55 && load[2] == 1200)) << lr;
      ++pulls;
    }
    ASSERT_EQ(client.m_Results.size(), 1u);
    const uint64_t ms = (os::timebase() - t0) * 1000 / os::timebase_freq();
    EXPECT_GE(ms, 100u);
    EXPECT_LT(ms, 140u);
    EXPECT_GE(pulls, 3);
    // Nothing but the pulls, the load reads and the one read of the result went to the DSP: no
    // cancel, no request again.
    int results = 0;
    for (const auto& c : Flat(r.Sent())) {
      if (c.vector == 12) ++results;
      else EXPECT_TRUE(c.vector == 13u || c.vector == 15u) << c.vector << " " << c.param;
    }
    EXPECT_EQ(results, 1);
    EXPECT_EQ(r.m_Dsp.GetSettlingState(), 0);
    EXPECT_EQ(r.m_pModel->ProtocolErrors(), 0u);
    CSignalHandler::DeRegisterHandler(&client);
  }));
}

// The answer of a measurement waits in the receive register when a pull begins: the pull takes
// nothing this time, the interrupt takes the answer, the next pull gets its block.
TEST_F(Sim, PullWithTheAnswerWaitingTakesNothingAndTheClientGetsTheResult) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    Started(r);
    CClient client;
    CSignalHandler::RegisterHandler(&client, os::current_process());
    r.m_pModel->SetBlockData(3, {1, 2});
    int requests = 0;   // rising edges of the host request: one interrupt each
    r.m_Hi08.SetRequestHook([&](bool on) { requests += on; });
    ASSERT_EQ(r.m_Dsp.MeasureLevOffMod(&client), 0);
    // The answer comes after the measuring time; its interrupt is taken, its signal waits in the
    // test's process, which is not dispatching yet.
    os::delay(20);
    ASSERT_EQ(r.m_pModel->RequestPending(), false);
    r.Sent();
    int32_t words[4], count = 9, last = 0;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(r.m_Dsp.GetRDSData(words, 4, &count, &last), 0);
      EXPECT_EQ(count, 0);
    }
    EXPECT_TRUE(r.Sent().empty());
    // The pulls raise no second interrupt for the answer already taken.
    EXPECT_EQ(requests, 1);
    ASSERT_TRUE(r.DispatchUntil([&] { return !client.m_Results.empty(); }));
    EXPECT_EQ(r.m_Dsp.GetRDSData(words, 4, &count, &last), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(last, 2);
    // A busy DSP gets no pull: the error says why.
    r.m_Dsp.m_nFifoPoll = 100;
    r.m_pModel->SetBusy(true);
    count = 9;
    EXPECT_EQ(r.m_Dsp.GetRDSData(words, 4, &count, &last), 0x2E0008);
    EXPECT_EQ(count, 0);
    r.m_pModel->SetBusy(false);
    EXPECT_EQ(r.m_pModel->ProtocolErrors(), 0u);
    CSignalHandler::DeRegisterHandler(&client);
  }));
}

// Pulls a block of one kind whenever its tick comes, also while the module waits for a
// measurement: the receiver's monitoring tick is served during that wait. While it pulls, the
// rig's read hook counts the host-port reads and ends the DSP's measurement at the chosen one.
class CPuller : public CSignalHandler {
 public:
  static constexpr SIGNAL_ROOT_TYPE kTick = 0x3E0777;
  CPuller(Rig& r, uint32_t kind) : m_Rig(r), m_nKind(kind) {
    r.m_Hi08.SetReadHook([this](uint32_t reg) {
      if (!m_bPulling) return;
      ++m_nReads;
      if (reg == devices::Hi08::kISR && m_nFirstLook == 0) m_nFirstLook = m_nReads;
      if (m_nReads == m_nAt) m_Rig.m_pModel->CompleteNow();
    });
  }
  ~CPuller() override { m_Rig.m_Hi08.SetReadHook(nullptr); }
  void GetFilter(uint32_t* list, uint32_t max) override {
    if (max < 2) return;
    list[0] = 1;
    list[1] = kTick;
  }
  long Dispatcher(CSignal* sig) override {
    if (sig->GetSigNoRoot() == kTick) {
      m_bTicking = false;
      Pull();
      // pulls one after the other for as long as a measurement is pending, up to a number
      if (m_nRepeat > 0 && m_Rig.m_Dsp.GetSettlingState() != 0) {
        --m_nRepeat;
        Tick();
      }
    }
    return CSignalHandler::Dispatcher(sig);
  }
  // One tick on its way at most, as from the monitoring tick's timer: ticks left over from one
  // measurement do not pile up ahead of the next one's end.
  void Tick() {
    if (m_bTicking) return;
    m_bTicking = true;
    Send(new CSignal(kTick), false, true);
  }
  // One pull with the measurement ending at host read `at` of it; a pull with fewer reads
  // leaves the measurement to end right after it (m_bEnd).
  void Pull() {
    m_nReads = 0;
    m_nFirstLook = 0;
    const std::size_t logged = m_Rig.m_pModel->Log().size();
    m_bPulling = true;
    int32_t n = -1, last = 0;
    int32_t words[8] = {};
    int16_t samples[8] = {};
    uint32_t load[4] = {};
    if (m_nKind == 1) m_nResult = m_Rig.m_Dsp.GetDigitalAF(samples, 8, &n);
    else if (m_nKind == 3) m_nResult = m_Rig.m_Dsp.GetRDSData(words, 8, &n, &last);
    else if (m_nKind == 4) m_nResult = m_Rig.m_Dsp.GetSelcallData(words, 8, &n);
    else m_nResult = m_Rig.m_Dsp.GetDSPLoad(&load[0], &load[1], &load[2], &load[3]);
    m_bPulling = false;
    m_bWithin = m_nReads >= m_nAt;
    if (m_bEnd) m_Rig.m_pModel->CompleteNow();
    // What the pull sent besides its own command: a withdrawn or re-sent measurement.
    m_nOthers = 0;
    const auto& log = m_Rig.m_pModel->Log();
    const uint32_t own = m_nKind == 15 ? 15 : 13;
    for (std::size_t i = logged; i < log.size(); ++i) m_nOthers += log[i].vector != own;
    // The whole block, or nothing when the measurement's answer waited at the pull's first look
    // (the load: its three words, or refused).
    bool whole = false, nothing = n == 0 && m_nResult == 0;
    if (m_nKind == 1) whole = n == 3 && samples[0] == 5 && samples[2] == 7;
    else if (m_nKind == 3) whole = n == 1 && words[0] == 1 && last == 2;
    else if (m_nKind == 4) whole = n == 2 && words[0] == 7 && words[1] == int32_t(0xFF800001u);
    else {
      whole = load[0] == 40 && load[1] == 55 && load[2] == 1200;
      nothing = m_nResult == CDSPIFKZ720::kErrNoLoad;
    }
    const bool waiting = m_nAt == 0 || (m_nFirstLook != 0 && m_nAt <= m_nFirstLook);
    m_bBlockRight = (whole && m_nResult == 0) || (nothing && waiting);
    ++m_nPulls;
    m_nWhole += whole;
    m_nWrong += !m_bBlockRight;
  }
  Rig& m_Rig;
  uint32_t m_nKind;
  bool m_bEnd = true;       // a pull ends the measurement it did not end itself
  int m_nRepeat = 0;        // pulls during a measurement that ask for the next one
  int m_nPulls = 0, m_nWhole = 0, m_nWrong = 0;
  bool m_bPulling = false, m_bWithin = false, m_bBlockRight = false, m_bTicking = false;
  int m_nReads = 0;
  int m_nAt = 0;            // the host read at which the measurement ends; 0: on its own time
  int m_nFirstLook = 0;     // the pull's first read of the status register
  int m_nOthers = 0;
  int32_t m_nResult = -1;
};

// Every kind of pull, with the measurement waited for and with a client.
template <typename F>
void EachPullCase(F f) {
  for (bool waited : {true, false}) {
    for (uint32_t kind : {1u, 3u, 4u, 15u}) {
      SCOPED_TRACE(std::string(waited ? "waited for" : "with a client") + ", block kind " + std::to_string(kind));
      f(waited, kind);
    }
  }
}

// A started rig with a client and a puller of one kind, the DSP's blocks for each kind of pull
// and measurements of the given time.
struct PullRig {
  PullRig(uint32_t kind, uint32_t measureUs) : puller(r, kind) {
    Started(r);
    CSignalHandler::RegisterHandler(&client, os::current_process());
    CSignalHandler::RegisterHandler(&puller, os::current_process());
    EXPECT_EQ(r.m_Dsp.SetMeasureTime(measureUs, false), 0);
    r.m_pModel->SetBlockData(1, {5, 6, 7});
    r.m_pModel->SetBlockData(3, {1, 2});
    r.m_pModel->SetBlockData(4, {7, 0x800001});
  }
  ~PullRig() {
    CSignalHandler::DeRegisterHandler(&puller);
    CSignalHandler::DeRegisterHandler(&client);
  }
  // One measurement, waited for (the tick served during the wait) or with the client (the pull
  // made at once): 0 once its end has reached the caller.
  int32_t Measure(bool waited) {
    if (waited) {
      puller.Tick();
      int32_t level = 0;
      return r.m_Dsp.MeasureLevel(&level, nullptr);
    }
    client.m_Results.clear();
    if (int32_t e = r.m_Dsp.MeasureLevOffMod(&client)) return e;
    puller.Pull();
    r.DispatchUntil([&] { return !client.m_Results.empty(); }, 1000);
    return client.m_Results.empty() ? -1 : 0;
  }
  Rig r;
  CClient client;
  CPuller puller;
};

// The DSP ends a measurement at whatever host read of a pull it likes: before the pull's first
// look at the receive register, after it but before the DSP took the pull's command, while the
// block is read, or after. Waited for (the self test) or with a client (a scan), the
// measurement's end reaches its caller at once; the pull of audio, RDS or selective-call data,
// and the read of the DSP's load, takes its block whole (nothing only when the answer waited at
// its first look) and sends nothing but its own command, so the measurement goes on undisturbed
// (a long one is never restarted); no word stays behind.
TEST_F(Sim, AMeasurementEndingAtAnyHostReadOfAnyPullReachesItsCallerAndTheBlockComesWhole) {
  ASSERT_TRUE(sim::RunInProcess([] {
    EachPullCase([&](bool waited, uint32_t kind) {
      // Measurements end only where the test ends them.
      PullRig pr(kind, 10'000'000);
      Rig& r = pr.r;
      CPuller& puller = pr.puller;
      for (puller.m_nAt = 1;; ++puller.m_nAt) {
        SCOPED_TRACE("measurement ends at host read " + std::to_string(puller.m_nAt) + " of the pull");
        const uint64_t t0 = os::timebase();
        const uint32_t pulls = uint32_t(puller.m_nPulls);
        const int32_t r0 = pr.Measure(waited);
        const uint64_t ms = (os::timebase() - t0) * 1000 / os::timebase_freq();
        ASSERT_EQ(uint32_t(puller.m_nPulls), pulls + 1) << "the tick was not served";
        const bool ok = r0 == 0 && ms < 100 && puller.m_bBlockRight && r.m_Hi08.RxQueued() == 0 &&
                        r.m_Dsp.GetSettlingState() == 0 && puller.m_nOthers == 0;
        EXPECT_EQ(r0, 0) << "the measurement's end never came";
        EXPECT_LT(ms, 100u);
        EXPECT_TRUE(puller.m_bBlockRight) << "result " << std::hex << puller.m_nResult;
        EXPECT_EQ(puller.m_nOthers, 0) << "the pull withdrew or re-sent the measurement";
        EXPECT_EQ(r.m_Hi08.RxQueued(), 0u) << "words left behind";
        EXPECT_EQ(r.m_Dsp.GetSettlingState(), 0);
        if (!puller.m_bWithin || !ok) break;
      }
      // every read of the pull had its turn, and all but the first few pulls took their block
      EXPECT_GT(puller.m_nAt, 8);
      EXPECT_GT(puller.m_nWhole, puller.m_nAt - 4) << "of " << puller.m_nPulls << " pulls";
      EXPECT_EQ(r.m_pModel->ProtocolErrors(), 0u);
    });
  }));
}

// A pull read a measurement's answer ahead of its command and keeps it for the settling. A read
// that withdraws the measurement before the answer is passed on takes the kept answer as the
// DSP's reply to the withdrawal (it does not wait for one that never comes) and sends the request
// again; the client gets one result, that of the request sent again.
TEST_F(Sim, AReadWithdrawingAMeasurementWhoseAnswerAPullKeptTakesThatAnswer) {
  ASSERT_TRUE(sim::RunInProcess([] {
    PullRig pr(3, 10'000'000);
    Rig& r = pr.r;
    CPuller& puller = pr.puller;
    puller.m_bEnd = false;
    ASSERT_EQ(r.m_Dsp.MeasureLevOffMod(&pr.client), 0);
    const uint32_t seq = r.m_Dsp.GetSequenceNumber();
    puller.m_nAt = 4;   // after the pull's first look, before its command
    puller.Pull();
    ASSERT_LT(puller.m_nFirstLook, puller.m_nAt);
    EXPECT_TRUE(puller.m_bBlockRight);
    EXPECT_EQ(puller.m_nWhole, 1);
    EXPECT_FALSE(r.m_pModel->RequestPending());
    EXPECT_EQ(r.m_Hi08.RxQueued(), 0u);
    r.Sent();
    const uint64_t t0 = os::timebase();
    int32_t level = 0;
    EXPECT_EQ(r.m_Dsp.GetLevel(&level), 0);
    EXPECT_LT((os::timebase() - t0) * 1000 / os::timebase_freq(), 10u);
    EXPECT_EQ(Flat(r.Sent()), (std::vector<Sent>{{16, 0x200}, {7, 0}, {16, (seq + 1) << 16 | 0x100}}));
    EXPECT_EQ(r.m_Dsp.GetSettlingState(), 2);
    r.m_pModel->CompleteNow();
    ASSERT_TRUE(r.DispatchUntil([&] { return !pr.client.m_Results.empty(); }, 1000));
    r.DispatchUntil([] { return false; }, 20);
    EXPECT_EQ(pr.client.m_Results.size(), 1u);
    EXPECT_EQ(r.m_Dsp.GetSettlingState(), 0);
    EXPECT_EQ(r.m_Hi08.RxQueued(), 0u);
    EXPECT_EQ(r.m_pModel->ProtocolErrors(), 0u);
  }));
}

// A pull read a measurement's answer ahead of its command and the settling took it from there.
// Once the measurement has ended nobody waits for an answer: the DSP's replies to what its caller,
// the self test and the monitoring tick ask next (the measured level, detector values, code
// version, load, blocks) raise no host interrupt (the pull leaves it off), and the settling's
// signal never waits for an answer that is not there (the receiver's main process spun on such
// waits, 200000 reads each, and starved the front end). The next measurement still ends.
TEST_F(Sim, AfterAMeasurementWhoseAnswerAPullKeptTheDspsRepliesRaiseNoInterrupt) {
  ASSERT_TRUE(sim::RunInProcess([] {
    EachPullCase([&](bool waited, uint32_t kind) {
      PullRig pr(kind, 10'000'000);
      Rig& r = pr.r;
      pr.puller.m_nAt = 4;   // after the pull's first look, before its command
      // The measurement's own reads after its end (its result, the client's values) are replies
      // too: the count begins before it.
      int idle = 0;
      r.m_Hi08.SetRequestHook([&](bool on) { idle += on && r.m_Dsp.GetSettlingState() == 0; });
      ASSERT_EQ(pr.Measure(waited), 0);
      ASSERT_LT(pr.puller.m_nFirstLook, pr.puller.m_nAt);
      ASSERT_EQ(pr.puller.m_nWhole, 1) << "the answer was not read ahead of the pull's command";
      ASSERT_EQ(r.m_Dsp.GetSettlingState(), 0);
      EXPECT_EQ(r.m_Hi08.Icr() & 0x01, 0) << "the interrupt stays on with nothing to wait for";
      EXPECT_EQ(idle, 0) << "host interrupts with nothing awaited, at the measurement's end";

      int requests = 0, reads = 0;
      r.m_Hi08.SetRequestHook([&](bool on) { requests += on; });
      r.m_Hi08.SetReadHook([&](uint32_t) { ++reads; });
      for (int round = 0; round < 3; ++round) {
        int32_t v[7] = {}, version = 0, date = 0, level = 0, n = -1, last = 0;
        uint32_t load[4] = {};
        int16_t samples[8] = {};
        int32_t words[8] = {};
        EXPECT_EQ(r.m_Dsp.GetIFLevelRaw(v), 0);
        EXPECT_EQ(r.m_Dsp.GetCodeVersion(&version, &date), 0);
        EXPECT_EQ(r.m_Dsp.GetDSPLoad(&load[0], &load[1], &load[2], &load[3]), 0);
        EXPECT_EQ(load[0], 40u);
        EXPECT_EQ(r.m_Dsp.GetLevel(&level), 0);
        EXPECT_EQ(r.m_Dsp.GetDigitalAF(samples, 8, &n), 0);
        EXPECT_EQ(n, 3);
        EXPECT_EQ(r.m_Dsp.GetRDSData(words, 8, &n, &last), 0);
        EXPECT_EQ(n, 1);
      }
      EXPECT_EQ(requests, 0) << "host interrupts with no answer awaited";
      reads = 0;
      r.DispatchUntil([] { return false; }, 50);
      EXPECT_LT(reads, 10) << "the settling waited for an answer that was not there";
      EXPECT_EQ(r.m_Hi08.RxQueued(), 0u) << "words left behind";
      r.m_Hi08.SetReadHook(nullptr);
      r.m_Hi08.SetRequestHook(nullptr);

      pr.client.m_Results.clear();
      ASSERT_EQ(r.m_Dsp.MeasureLevOffMod(&pr.client), 0);
      r.m_pModel->CompleteNow();
      EXPECT_TRUE(r.DispatchUntil([&] { return !pr.client.m_Results.empty(); }, 1000)) << "the next measurement's end";
      EXPECT_EQ(r.m_Dsp.GetSettlingState(), 0);
      EXPECT_EQ(r.m_pModel->ProtocolErrors(), 0u);
    });
  }));
}

// Real time: measurements one after the other, waited for or with a client, the DSP ending each
// on its own time base, while pulls of a block (or reads of the load) follow each other for as
// long as each is pending, as the monitoring tick's would; none waits out its time-out, every
// block comes whole (or not at all when the answer waited first) and the pulls take blocks all
// the while. Between measurements the DSP's replies (the self test's detector values here) raise
// no host interrupt.
TEST(DspIfRealTime, MeasurementsWaitedForOrWithAClientBesidePullsAllEndAndEveryBlockComesWhole) {
  sim::Boot(false);
  ASSERT_TRUE(sim::RunInProcess([] {
    EachPullCase([&](bool waited, uint32_t kind) {
      PullRig pr(kind, 1000);   // 1 ms; the settling wait stays 5 s
      Rig& r = pr.r;
      CClient& client = pr.client;
      CPuller& puller = pr.puller;
      puller.m_bEnd = false;
      int idle = 0;   // host interrupts raised with no measurement pending
      r.m_Hi08.SetRequestHook([&](bool on) { idle += on && r.m_Dsp.GetSettlingState() == 0; });
      const auto start = std::chrono::steady_clock::now();
      int done = 0;
      for (; done < 200 && std::chrono::steady_clock::now() - start < std::chrono::seconds(2); ++done) {
        // A wait served back to back by signals counts no time (it counts whole milliseconds
        // between signals): the pulls stop after a while.
        puller.m_nRepeat = 300;
        client.m_Results.clear();
        const auto t0 = std::chrono::steady_clock::now();
        int32_t res = 0;
        if (waited) {
          puller.Tick();
          int32_t level = 0;
          res = r.m_Dsp.MeasureLevel(&level, nullptr);
        } else {
          ASSERT_EQ(r.m_Dsp.MeasureLevOffMod(&client), 0);
          puller.Tick();
          r.DispatchUntil([&] { return !client.m_Results.empty(); }, 5000);
          res = client.m_Results.empty() ? int32_t(CDSPIF::kErrNoAnswer) : 0;
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        // a lost end waits the whole 5 s
        ASSERT_TRUE(res == 0 && ms < 2000) << "measurement " << done << ": its end never came (result 0x" << std::hex
                                           << res << std::dec << " after " << ms << " ms)";
        int32_t v[7] = {};
        EXPECT_EQ(r.m_Dsp.GetIFLevelRaw(v), 0);
      }
      EXPECT_GE(done, 20);
      r.DispatchUntil([] { return false; }, 5);   // the ticks still queued
      r.m_Hi08.SetRequestHook(nullptr);
      EXPECT_EQ(idle, 0) << "host interrupts with nothing awaited, in " << done << " measurements";
      EXPECT_EQ(puller.m_nWrong, 0) << "of " << puller.m_nPulls << " pulls";
      EXPECT_GT(puller.m_nWhole, puller.m_nPulls / 2) << "of " << puller.m_nPulls << " pulls";
      EXPECT_EQ(r.m_Hi08.RxQueued(), 0u) << "words left behind";
      EXPECT_EQ(r.m_pModel->ProtocolErrors(), 0u);
    });
  }));
  sim::Halt();
}

}  // namespace
