#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "DrvModule/dsp/dsp56k_images.h"
#include "board/hw.h"
#include "devices/dsp/ifdsp.h"
#include "devices/hi08.h"
#include "support/sim.h"
#include "support/tone.h"

namespace {

constexpr uint32_t W = 0xA0100000u;

// The host side, byte by byte as the driver does it.
struct Host {
  uint8_t Isr() { return hw::rd8(W + 2); }
  bool Put(uint32_t w) {
    if (!(Isr() & 0x02)) return false;
    hw::wr8(W + 5, uint8_t(w >> 16));
    hw::wr8(W + 6, uint8_t(w >> 8));
    hw::wr8(W + 7, uint8_t(w));
    return true;
  }
  bool Get(uint32_t& w) {
    if (!(Isr() & 0x01)) return false;
    w = uint32_t(hw::rd8(W + 5)) << 16;
    w |= uint32_t(hw::rd8(W + 6)) << 8;
    w |= hw::rd8(W + 7);
    return true;
  }
  uint32_t Get() {
    uint32_t w = 0xDEAD;
    EXPECT_TRUE(Get(w));
    return w;
  }
  void Vector(uint32_t v) { hw::wr8(W + 1, uint8_t((v + 0x32) | 0x80)); }
  void Command(uint32_t v, uint32_t p) { Put(p); Vector(v); }
  void Image(const uint32_t* img, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) ASSERT_TRUE(Put(img[i]));
  }
};

class IfDsp : public sim::Sim {
 protected:
  void SetUp() override {
    sim::Sim::SetUp();
    m_Scene.SetNoiseFloor(-80);
    scene::Emitter e;
    e.freqHz = 100'000'000;
    e.leveldBuV = 40.0;
    e.bwHz = 10'000;
    e.mod = scene::Mod::AM;
    e.depthPct = 50;
    m_Scene.Add(e);
    m_pPort = std::make_unique<devices::Hi08>();
    m_pPort->Wire(0);
    m_pModel = std::make_unique<dsp::IfDspModel>(*m_pPort, &m_Scene);
    m_pPort->SetRequestHook([this](bool on) { m_nIrqs += on; });
    Pulse();
  }
  void TearDown() override {
    m_pModel.reset();
    m_pPort.reset();
    sim::Sim::TearDown();
  }
  void Pulse() {
    m_pPort->SetReset(true);
    m_pPort->SetReset(false);
  }
  void BootKZ720() {
    h.Image(kz720ifb_tasking(), kz720ifb_tasking_size);
    ASSERT_EQ(m_pModel->GetPhase(), dsp::IfDspModel::Phase::Handshake);
    ASSERT_TRUE(h.Put(0x00A5C3));
    EXPECT_EQ(h.Get(), 0x00A5C3u);
    h.Image(if_dsp_main(), if_dsp_main_size);
    ASSERT_EQ(m_pModel->GetPhase(), dsp::IfDspModel::Phase::Startup);
    // start-up words, then eight tables of 32 entries
    h.Put(1320); h.Put(1452); h.Put(4055);
    for (int t = 0; t < 8; ++t) {
      h.Put(t & 3); h.Put(32);
      for (int k = 0; k < 32; ++k) h.Put(0xFFFFF6);
    }
    ASSERT_EQ(m_pModel->GetPhase(), dsp::IfDspModel::Phase::Running);
    EXPECT_EQ(m_pModel->StartupWords().size(), 3u + 8 * 34);
  }
  scene::Scene m_Scene;
  std::unique_ptr<devices::Hi08> m_pPort;
  std::unique_ptr<dsp::IfDspModel> m_pModel;
  int m_nIrqs = 0;
  Host h;
};

TEST_F(IfDsp, BootsLoadsAndTakesTheStartupTables) {
  ASSERT_TRUE(sim::RunInProcess([&] { BootKZ720(); }));
  EXPECT_EQ(m_pModel->ProgramId(), dspimage::kProgramKZ720);
  EXPECT_EQ(m_pModel->ProtocolErrors(), 0u);
  EXPECT_EQ(m_pPort->RxQueued(), 0u);
}

TEST_F(IfDsp, BadEchoAndBrokenImagesAreTheLoadersBusiness) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    m_pModel->GetFaults().echoXor = 0x000100;
    h.Image(kz720ifb_tasking(), kz720ifb_tasking_size);
    h.Put(0x00A5C3);
    EXPECT_EQ(h.Get(), 0x00A4C3u);
    // a loader with a wrong checksum never answers
    Pulse();
    std::vector<uint32_t> bad(kz720ifb_tasking(), kz720ifb_tasking() + kz720ifb_tasking_size);
    bad[20] ^= 1;
    h.Image(bad.data(), uint32_t(bad.size()));
    EXPECT_EQ(m_pModel->GetPhase(), dsp::IfDspModel::Phase::Halted);
    h.Put(0x00A5C3);
    uint32_t w;
    EXPECT_FALSE(h.Get(w));
    // reset brings the loader back
    Pulse();
    EXPECT_EQ(m_pModel->GetPhase(), dsp::IfDspModel::Phase::Boot);
  }));
}

TEST_F(IfDsp, EarlierLoaderAnswersReadyAndProgramTakesTwoWords) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    h.Image(vn460ifb(), vn460ifb_size);
    h.Put(0x55);
    EXPECT_EQ(h.Get(), 0x55u);
    EXPECT_EQ(h.Get(), dsp::image::kReadyWord);
    h.Image(vn460_main(), vn460_main_size);
    h.Put(1); h.Put(2);
    EXPECT_EQ(m_pModel->GetPhase(), dsp::IfDspModel::Phase::Running);
    // the earlier program answers one level word: bits 0-11 the level + 40 dB in 0.1 dB
    h.Command(29, 100'000'000 & 0xFFFFFF); h.Put(100'000'000 >> 24);
    h.Command(0, 9);   // 30 kHz
    h.Command(5, 0x20000 | 412);
    h.Vector(7);
    uint32_t w = h.Get();
    EXPECT_EQ(w & 0xFFF, 400u + 400u + 412u);
    EXPECT_EQ(w >> 12, 400u + 400u + 412u) << "the IF input over 10 MHz";
  }));
}

// On the board the hardware in front decides: the received frequency and the gain come from it
// and from the IF section's own switches, whatever the frequency and gain commands say.
TEST_F(IfDsp, FrontEndDecidesFrequencyAndGain) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    BootKZ720();
    dsp::IfDspModel::FrontEnd fe{true, 100'000'000, -10.0, 8.0};
    m_pModel->SetFrontEnd([&fe] { return fe; });
    auto avg = [&] {
      h.Vector(7);
      h.Get();
      int32_t a = int32_t(h.Get() << 8) >> 8;
      h.Get(); h.Get();
      return a;
    };
    h.Command(29, (100'000'000 & 0xFFFFFF)); h.Put(100'000'000 >> 24);
    h.Command(0, 9);                                    // 30 kHz
    h.Command(5, 0x20000 | (uint32_t(-125) & 0xFFF));   // ignored: the hardware has its own gain
    h.Command(16, 0x10008);                             // the level is asked for
    EXPECT_FALSE(m_pModel->FrequencyDisagrees());
    const int32_t on = avg();
    EXPECT_NEAR(on, 4000 - 1000 - 20, 2);   // the IF section's -0.2 dB with both amplifiers on
    // The IF section's switches, one after the other, and the level against the first.
    struct Case {
      uint32_t vector, word;
      int32_t level;   // 0.01 dB
    } cases[] = {{20, 10, -1000}, {22, 3, -1600}, {21, 1, -1610}, {22, 2, -1010}, {20, 0, -10}, {21, 8, 0}};
    for (const auto& c : cases) {
      h.Command(c.vector, c.word);
      EXPECT_NEAR(avg() - on, c.level, 2) << c.vector << " " << c.word;
    }
    // The LO elsewhere: the DSP's own frequency disagrees and the emitter is gone.
    fe.rxHz = 100'100'000;
    EXPECT_TRUE(m_pModel->FrequencyDisagrees());
    EXPECT_LT(avg(), on - 3000);
    // The band not passed: only the noise, that of the receiver above the scene's.
    fe.rxHz = 100'000'000;
    fe.passes = false;
    const int32_t noise = avg();
    EXPECT_NEAR(noise, int32_t(std::lround((-37.0 + 8.0 + 10 * std::log10(30.0) - 10.0 - 0.2) * 100)), 5);
    fe.noiseFigdB = 28.0;   // 20 dB of attenuation in front
    EXPECT_NEAR(avg() - noise, 2000, 5);
  }));
}

TEST_F(IfDsp, CommandsReachTheLogWithTheirWords) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    BootKZ720();
    h.Command(1, 4);
    h.Command(23, 0xFFFFFF); h.Put(0xFFFFFF);
    h.Command(26, (2 << 12) | 23);
    for (int i = 0; i < 10; ++i) h.Put(i);
    h.Command(37, 0x20000 | 0x1234); h.Put(0x56);
    h.Command(37, 0x800000 | 5);
    h.Vector(34);
    const auto& log = m_pModel->Log();
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0].vector, 1u); EXPECT_EQ(log[0].param, 4u);
    EXPECT_EQ(log[1].vector, 23u); EXPECT_EQ(log[1].extra, (std::vector<uint32_t>{0xFFFFFF}));
    EXPECT_EQ(log[2].extra.size(), 10u);
    EXPECT_EQ(log[3].extra, (std::vector<uint32_t>{0x56}));
    EXPECT_TRUE(log[4].extra.empty());
    EXPECT_EQ(log[5].vector, 34u);
    EXPECT_FALSE(log[5].hasParam);
    EXPECT_EQ(m_pModel->DemodCode(), 4u);
    EXPECT_EQ(m_pModel->ProtocolErrors(), 0u);
  }));
}

TEST_F(IfDsp, MeasurementEndsAfterTheMeasuringTimeWithItsSequenceNumber) {
  uint64_t t0 = 0, t1 = 0;
  ASSERT_TRUE(sim::RunInProcess([&] {
    BootKZ720();
    h.Command(5, 0x40000 | 4000);   // 1 s
    hw::wr8(W + 0, 0x01);             // RREQ
    t0 = os::timebase();
    h.Command(16, (7 << 16) | 0x40);
    uint32_t w;
    EXPECT_FALSE(h.Get(w));
    while (!(h.Isr() & 0x80)) os::delay(1);
    t1 = os::timebase();
    EXPECT_EQ(h.Get(), 7u);
    EXPECT_FALSE(h.Isr() & 0x80);
  }));
  EXPECT_EQ(m_nIrqs, 1);
  EXPECT_NEAR(double(t1 - t0), double(os::us_to_ticks(1'000'000)), double(os::ms_to_ticks(2)));
}

TEST_F(IfDsp, ClearAnswersWithThePendingSequenceNumber) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    BootKZ720();
    h.Command(16, (9 << 16) | 0x80);
    EXPECT_TRUE(m_pModel->RequestPending());
    h.Command(16, 0x200);
    EXPECT_FALSE(m_pModel->RequestPending());
    EXPECT_EQ(h.Get(), 9u);
    os::delay(100);   // nothing more comes
    uint32_t w;
    EXPECT_FALSE(h.Get(w));
  }));
}

// A request that completed before the host withdrew it: its answer is the one the clear finds,
// and nothing else follows it.
TEST_F(IfDsp, ClearAfterTheAnswerAddsNoSecondOne) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    BootKZ720();
    h.Command(16, (9 << 16) | 0x80);
    os::delay(2000);   // past any measuring time: the DSP has answered
    EXPECT_FALSE(m_pModel->RequestPending());
    EXPECT_EQ(m_pPort->RxQueued(), 1u);
    h.Command(16, 0x200);
    EXPECT_EQ(h.Get(), 9u);
    os::delay(100);
    uint32_t w;
    EXPECT_FALSE(h.Get(w));
  }));
}

TEST_F(IfDsp, StaleAnswersPrecedeTheRightOne) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    BootKZ720();
    m_pModel->GetFaults().wrongSeq = 2;
    h.Command(16, (3 << 16) | 0x40);
    os::delay(35);
    EXPECT_EQ(h.Get(), 131u);
    EXPECT_EQ(h.Get(), 131u);
    EXPECT_EQ(h.Get(), 3u);
  }));
}

TEST_F(IfDsp, ReadingsFollowSceneTuningAndGain) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    BootKZ720();
    h.Command(29, (100'002'000 & 0xFFFFFF)); h.Put(100'002'000 >> 24);
    EXPECT_EQ(m_pModel->FrequencyHz(), 100'002'000u);
    h.Command(0, 9);                    // 30 kHz takes the whole emitter
    h.Command(5, 0x20000 | (uint32_t(-125) & 0xFFF));   // receiver gain -12.5 dB
    h.Command(16, 0x70008);             // every sensor asked for
    h.Vector(7);
    int32_t peak = int32_t(h.Get() << 8) >> 8, avg = int32_t(h.Get() << 8) >> 8;
    h.Get(); h.Get();
    EXPECT_EQ(avg, 4000 - 1250);
    EXPECT_EQ(peak, avg + 352);   // AM 50 %: 20 log 1.5
    h.Vector(8);
    EXPECT_EQ(h.Get(), uint32_t(-2000) & 0xFFFFFF);
    h.Vector(10);
    EXPECT_EQ(h.Get(), 5000u); h.Get(); h.Get();
    // The complete result of a measurement of everything.
    h.Command(16, 7u << 16 | 0x8000);
    os::delay(20);
    EXPECT_EQ(h.Get(), 7u);
    h.Vector(12);
    std::vector<uint32_t> all;
    for (int i = 0; i < 15; ++i) all.push_back(h.Get());
    EXPECT_EQ(all[1], uint32_t(avg));
    // The bandwidth is measured (the widths' own test is below); the words carry what it found.
    EXPECT_EQ(all[12], m_pModel->MeasuredWidthHz());
    EXPECT_EQ(all[13], 0u);
    EXPECT_EQ(all[14], uint32_t(avg / 10));   // the bandwidth-measurement level in 0.1 dB
    uint32_t w;
    EXPECT_FALSE(h.Get(w));
    // off the emitter: noise only, no bandwidth
    h.Command(29, 0x123456); h.Put(0);
    h.Vector(25);
    EXPECT_EQ(h.Get(), 0xFFFFFFu); EXPECT_EQ(h.Get(), 0xFFu); h.Get();
  }));
}

TEST_F(IfDsp, SpectraOnlyWhileSwitchedOn) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    BootKZ720();
    h.Command(13, 2);
    EXPECT_EQ(h.Get(), 0u);
    uint32_t w;
    EXPECT_FALSE(h.Get(w));
    h.Command(1, 0x100000);
    h.Command(13, 2);
    uint32_t n = h.Get() & 0xFFF;
    ASSERT_GT(n, 0u);
    for (uint32_t i = 0; i < n; ++i) {
      EXPECT_TRUE(h.Isr() & 1);
      hw::rd16(W + 6);   // the data window's 16-bit item
    }
    EXPECT_EQ(h.Get(), 1u);
    EXPECT_EQ(h.Get(), 0u);
    EXPECT_FALSE(h.Get(w));
    h.Command(13, 3);
    EXPECT_EQ(h.Get(), 0u);
    EXPECT_EQ(h.Get(), 0u);
  }));
}

TEST_F(IfDsp, PortFaultSwitches) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    BootKZ720();
    m_pModel->SetBusy(true);
    EXPECT_TRUE(h.Isr() & 0x10);
    m_pModel->SetBusy(false);
    m_pModel->SetStalledTransmit(true);
    EXPECT_TRUE(h.Put(3));        // the transmit registers take one word
    EXPECT_FALSE(h.Isr() & 0x06); // which the DSP does not take
    EXPECT_FALSE(h.Put(4));
    m_pModel->SetStalledTransmit(false);
    EXPECT_TRUE(h.Isr() & 0x06);
    h.Vector(1);
    EXPECT_EQ(m_pModel->DemodCode(), 3u);
    m_pModel->SetCommandHeld(true);
    h.Vector(14);
    EXPECT_TRUE(hw::rd8(W + 1) & 0x80);
    m_pModel->SetCommandHeld(false);
    hw::wr8(W + 3, 0x11);
    EXPECT_EQ(hw::rd8(W + 3), 0x11);
    // the command taken late still runs
    EXPECT_FALSE(hw::rd8(W + 1) & 0x80);
    EXPECT_EQ(h.Get(), dspimage::kCodeVersion);
    h.Get();
    m_pModel->GetFaults().noAnswer = true;
    h.Vector(14);
    uint32_t w;
    EXPECT_FALSE(h.Get(w));
  }));
}

// The host-command table of this receiver's program: parameter word, the words that follow the
// vector, and how many words the DSP answers.
TEST_F(IfDsp, EveryHostCommandTakesItsWordsAndAnswers) {
  struct Row { uint32_t vector; bool param; uint32_t word; uint32_t extra; uint32_t answers; };
  const Row rows[] = {
      {0, true, 9, 0, 0},          {0, true, 0x100003, 0, 0},  {1, true, 8, 0, 0},
      {5, true, 0x40FA0, 0, 0},    {5, true, 0x11001, 0, 0},   {6, true, 1, 0, 0},
      {7, false, 0, 0, 4},         {7, true, 0, 0, 4},         {8, false, 0, 0, 1},
      {9, false, 0, 0, 3},         {10, false, 0, 0, 3},       {11, false, 0, 0, 1},
      {12, false, 0, 0, 15},       {13, true, 1, 0, 2},         {13, true, 2, 0, 1},
      {13, true, 3, 0, 2},         {13, true, 4, 0, 2},        {14, false, 0, 0, 2},
      {15, false, 0, 0, 3},        {16, true, 4096, 0, 0},     {16, true, 0x10008, 0, 0},
      {16, true, 0x200, 0, 0},     {16, true, 0x2000, 0, 0},   {17, true, 16384, 0, 0},
      {18, true, 0, 1, 0},         {19, true, 1, 0, 0},        {20, true, 10, 0, 0},
      {21, true, 8, 0, 0},         {22, true, 3, 0, 0},        {23, true, 0xFFFFFF, 1, 0},
      {24, true, 1, 0, 0},         {25, false, 0, 0, 3},       {26, true, 0x6017, 2 + 6 * 4, 0},
      {27, true, 9, 0, 4},         {28, true, 0, 0, 0},        {29, true, 0x123456, 1, 0},
      {30, true, 1, 1, 0},         {31, true, 1, 1, 0},        {32, true, 4, 1, 0},
      {33, true, 1, 0, 0},         {34, false, 0, 0, 0},       {35, true, 1, 0, 0},
      {36, true, 0x1000, 0, 0},    {37, true, 0x800005, 0, 0}, {37, true, 0x400240, 0, 0},
      {37, true, 0x20000 | 0x10, 1, 0}, {37, true, 0x10000 | 0x20, 1, 0},
  };
  ASSERT_TRUE(sim::RunInProcess([&] {
    BootKZ720();
    for (const Row& row : rows) {
      m_pModel->ClearLog();
      if (row.param) h.Put(row.word);
      h.Vector(row.vector);
      for (uint32_t i = 0; i < row.extra; ++i) {
        EXPECT_TRUE(m_pModel->Log().empty()) << row.vector << " ran before its words";
        h.Put(i);
      }
      ASSERT_EQ(m_pModel->Log().size(), 1u) << row.vector;
      EXPECT_EQ(m_pModel->Log()[0].extra.size(), row.extra) << row.vector;
      EXPECT_EQ(m_pPort->RxQueued(), row.answers) << row.vector << " " << std::hex << row.word;
      uint32_t w;
      while (h.Get(w)) {
      }
    }
    EXPECT_EQ(m_pModel->ProtocolErrors(), 0u);
    EXPECT_EQ(m_pModel->Word5(0x11000), 0x11001u);
    EXPECT_EQ(m_pModel->MeasureTimeUs(), 1'000'000u);
    h.Vector(38);
    EXPECT_EQ(m_pModel->ProtocolErrors(), 1u);
  }));
}

TEST_F(IfDsp, CodeVersionComesFromTheImage) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    BootKZ720();
    h.Vector(14);
    EXPECT_EQ(h.Get(), dspimage::kCodeVersion);
    EXPECT_EQ(h.Get(), 0x130312u);
  }));
}

TEST_F(IfDsp, GivenDataBlocksAndCutBlocks) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    BootKZ720();
    // RDS as given: count, items, one trailing word
    m_pModel->SetBlockData(3, {0x800001, 2, 3});
    h.Command(13, 3);
    EXPECT_EQ(h.Get(), 3u);
    EXPECT_EQ(h.Get(), 0x800001u);
    EXPECT_EQ(h.Get(), 2u);
    EXPECT_EQ(h.Get(), 3u);
    EXPECT_EQ(h.Get(), 0u);
    EXPECT_EQ(m_pPort->RxQueued(), 0u);
    // a cut block announces all its items, sends the first ones and no trailing word
    m_pModel->GetFaults().blockCut = 1;
    h.Command(13, 3);
    EXPECT_EQ(h.Get(), 3u);
    EXPECT_EQ(h.Get(), 0x800001u);
    EXPECT_EQ(m_pPort->RxQueued(), 0u);
    // spectra are cut the same way
    h.Command(1, 0x100000);
    h.Command(13, 2);
    EXPECT_EQ(h.Get(), 512u);
    h.Get();
    EXPECT_EQ(m_pPort->RxQueued(), 0u);
    m_pModel->GetFaults().blockCut = -1;
    // an empty block given: count 0 and the trailing word
    m_pModel->SetBlockData(4, {});
    h.Command(13, 4);
    EXPECT_EQ(h.Get(), 0u);
    EXPECT_EQ(h.Get(), 0u);
    EXPECT_EQ(m_pPort->RxQueued(), 0u);
    // at most 4095 items are announced
    m_pModel->SetBlockData(1, std::vector<uint32_t>(5000, 7));
    h.Command(13, 1);
    EXPECT_EQ(h.Get(), 4095u);
    EXPECT_EQ(m_pModel->ProtocolErrors(), 0u);
  }));
}

// RDS samples and selective-call slots accrue in time from the strongest emitter's content, only
// while their switch (command 36) is on.
TEST_F(IfDsp, RdsAndSelectiveCallBlocksComeFromTheEmitterInBand) {
  scene::Emitter& e = const_cast<scene::Emitter&>(m_Scene.Emitters()[0]);
  e.mod = scene::Mod::FM;
  e.rds.on = true;
  e.rds.pi = 0x1234;
  e.rds.ps = "TEST";
  e.selcall = scene::Selcall{true, 1, "123", 1.0};
  m_pModel->SetFrequency(100'000'000);
  ASSERT_TRUE(sim::RunInProcess([&] {
    BootKZ720();
    auto read = [&](uint32_t kind) {
      h.Command(13, kind);
      std::vector<uint32_t> w;
      uint32_t n = h.Get() & 0xFFF;
      for (uint32_t i = 0; i < n; ++i) w.push_back(h.Get());
      EXPECT_EQ(h.Get(), 0u);   // the trailing word
      return w;
    };
    os::delay(500);
    EXPECT_TRUE(read(3).empty());   // switched off
    EXPECT_TRUE(read(4).empty());
    h.Command(36, 4);
    h.Command(36, 16);
    os::delay(1000);
    std::vector<uint32_t> rds = read(3);
    ASSERT_NEAR(double(rds.size()), 2375.0 + 1, 3.0);
    EXPECT_EQ(rds.back(), 1u);   // stereo pilot
    for (size_t i = 0; i + 1 < rds.size(); ++i)
      ASSERT_TRUE(rds[i] == uint32_t(scene::RdsStream::kAmplitude) ||
                  rds[i] == (uint32_t(-scene::RdsStream::kAmplitude) & 0xFFFFFF)) << i;
    EXPECT_EQ(m_pModel->RdsLost(), 0u);
    os::delay(4000);
    EXPECT_EQ(read(3).size(), 4094u + 1);   // a long pause: at most 4094 samples
    EXPECT_NEAR(double(m_pModel->RdsLost()), 4 * 2375.0 - 4094, 3.0);   // the rest lost, counted
    std::vector<uint32_t> sel = read(4);
    const size_t perSlot = 6 * 3 + 71 + 15 + 15 + 16 + 8 + 38;
    ASSERT_EQ(sel.size(), 22 * perSlot);   // the newest 22 slots
    EXPECT_NEAR(double(m_pModel->SelcallLost()), 5000.0 / 40 - 22, 1.0);
    EXPECT_EQ(sel[0], 0u);
    EXPECT_EQ(sel[1], uint32_t(-71) & 0xFFFFFF);
    h.Command(36, 8);
    h.Command(36, 32);
    os::delay(200);
    EXPECT_TRUE(read(3).empty());
    EXPECT_TRUE(read(4).empty());
    // another emitter in band: nothing
    h.Command(36, 4);
    m_pModel->SetFrequency(300'000'000);
    os::delay(200);
    EXPECT_TRUE(read(3).empty());
    EXPECT_EQ(m_pModel->ProtocolErrors(), 0u);
  }));
}

// ---- what the DSP answers: only what was asked for ---------------------------------------------

// The words of a query, in the order the DSP gives them.
std::vector<uint32_t> Query(Host& h, uint32_t vector, int words) {
  h.Vector(vector);
  std::vector<uint32_t> w;
  for (int i = 0; i < words; ++i) w.push_back(h.Get());
  return w;
}

constexpr uint32_t kNo = 0x7FFFFF;

TEST_F(IfDsp, QueriesAnswerOnlyWhatTheSensorBitsAskFor) {
  struct Case {
    uint32_t bits;
    bool level, offset, bandwidth;   // 0x10000 level and AM, 0x20000 offset, FM, PM; 0x40000
  } cases[] = {{0, false, false, false},        {0x10000, true, false, false}, {0x20000, false, true, false},
               {0x40000, false, false, true},   {0x70000, true, true, true}};
  ASSERT_TRUE(sim::RunInProcess([&] {
    BootKZ720();
    h.Command(29, (100'002'000 & 0xFFFFFF)); h.Put(100'002'000 >> 24);
    h.Command(0, 9);
    EXPECT_EQ(m_pModel->SensorBits(), 0x10000u);   // after the reset: the level
    for (const Case& c : cases) {
      SCOPED_TRACE(c.bits);
      h.Command(16, 8 | c.bits);
      EXPECT_EQ(m_pModel->SensorBits(), c.bits);
      const auto lvl = Query(h, 7, 4);
      for (uint32_t w : lvl) EXPECT_EQ(w == kNo, !c.level);
      const auto am = Query(h, 10, 3);
      EXPECT_EQ(am[0], c.level ? 5000u : kNo);
      EXPECT_EQ(Query(h, 8, 1)[0], c.offset ? uint32_t(-2000) & 0xFFFFFF : kNo);
      EXPECT_EQ(Query(h, 9, 3)[0], c.offset ? 0u : kNo);   // an AM emitter: no deviation
      EXPECT_EQ(Query(h, 11, 1)[0], c.offset ? 0u : kNo);
      const auto bw = Query(h, 25, 3);
      EXPECT_EQ(bw[0], c.bandwidth ? m_pModel->MeasuredWidthHz() : 0xFFFFFFu);
      EXPECT_EQ(bw[1], c.bandwidth ? 0u : 0xFFu);
      if (c.bandwidth) EXPECT_NEAR(int32_t(bw[2] << 8) >> 8, 400, 1);   // 40 dBuV in 0.1 dB
      else EXPECT_EQ(bw[2], kNo);
      // The detector values of the IF diagnosis (command 7 with a word) always come.
      h.Command(7, 0);
      for (int i = 0; i < 4; ++i) EXPECT_NE(h.Get(), kNo);
    }
    uint32_t w;
    EXPECT_FALSE(h.Get(w));
  }));
}

TEST_F(IfDsp, CompleteResultAnswersWhatTheRequestAskedFor) {
  struct Case {
    uint32_t code;
    bool offset, modulation, bandwidth;
  } cases[] = {{64, false, false, false}, {128, true, false, false}, {256, true, true, false}, {32768, true, true, true}};
  ASSERT_TRUE(sim::RunInProcess([&] {
    BootKZ720();
    h.Command(29, (100'002'000 & 0xFFFFFF)); h.Put(100'002'000 >> 24);
    h.Command(0, 9);
    h.Command(16, 0x70008);   // the sensor bits do not decide the complete result
    // Before any request nothing was asked for.
    for (uint32_t w : Query(h, 12, 15)) EXPECT_TRUE(w == kNo || w == 0xFFFFFF || w == 0xFF) << w;
    h.Command(16, 0x8);
    uint32_t seq = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.code);
      ++seq;
      h.Command(16, seq << 16 | c.code);
      os::delay(20);
      EXPECT_EQ(h.Get(), seq);
      const auto w = Query(h, 12, 15);
      EXPECT_NE(w[1], kNo);                                      // the level, always
      EXPECT_EQ(w[4], c.offset ? uint32_t(-2000) & 0xFFFFFF : kNo);
      EXPECT_EQ(w[5], c.modulation ? 5000u : kNo);               // AM
      EXPECT_EQ(w[8], c.modulation ? 0u : kNo);                  // FM
      EXPECT_EQ(w[11], c.modulation ? 0u : kNo);                 // PM
      EXPECT_EQ(w[12], c.bandwidth ? m_pModel->MeasuredWidthHz() : 0xFFFFFFu);
      EXPECT_EQ(w[13], c.bandwidth ? 0u : 0xFFu);
      EXPECT_EQ(w[14], c.bandwidth ? (uint32_t(w[1]) + 5) / 10 : kNo);   // 0.1 dB
    }
  }));
}

// The bandwidth measurement over the host port: the x-dB width grows with x, the beta width
// shrinks with beta, neither exceeds the bandwidth, and at 26 dB and 1 % an FM emitter's width
// is its occupied bandwidth. A bare carrier is one bin of the measuring spectrum (1/128 of the
// bandwidth) wide; an AM carrier stands above its sidebands, so its x-dB width starts narrower.
TEST_F(IfDsp, BandwidthMeasurementFollowsModeXdBAndBeta) {
  struct Case {
    const char* what;
    uint64_t hz;
    uint32_t bwCode, bwHz;
    bool beta;
    std::vector<uint32_t> params;   // x in 0.1 dB or beta in 0.1 %, in order
    std::vector<int64_t> want;      // -1: only the order is checked
    int64_t tol;
  } cases[] = {
      {"FM 16 kHz, x dB", 200'000'000, 9, 30'000, false, {30, 100, 260, 400, 1000}, {-1, -1, 16'000, 30'000, 30'000}, 20},
      {"FM 16 kHz, beta", 200'000'000, 17, 1'000'000, true, {5, 10, 50, 200}, {-1, 16'000, -1, -1}, 50},
      {"FM 16 kHz in 15 kHz", 200'000'000, 8, 15'000, false, {100, 260}, {-1, 15'000}, 0},
      {"AM 50 %, x dB", 100'000'000, 9, 30'000, false, {100, 260, 400, 600}, {-1, -1, -1, -1}, 0},
      {"AM 50 %, beta", 100'000'000, 9, 30'000, true, {10, 100, 500}, {-1, -1, -1}, 0},
      {"carrier, x dB", 300'000'000, 9, 30'000, false, {30, 260}, {234, 234}, 1},
      {"carrier, beta", 300'000'000, 9, 30'000, true, {10}, {232}, 1},
  };
  ASSERT_TRUE(sim::RunInProcess([&] {
    scene::Emitter fm;
    fm.freqHz = 200'000'000;
    fm.leveldBuV = 40.0;
    fm.bwHz = 16'000;
    fm.mod = scene::Mod::FM;
    fm.devHz = 5'000;
    scene::Emitter cw;
    cw.freqHz = 300'000'000;
    cw.leveldBuV = 40.0;
    ASSERT_TRUE(m_Scene.Add(fm));
    ASSERT_TRUE(m_Scene.Add(cw));
    BootKZ720();
    h.Command(16, 0x40008);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      h.Command(29, uint32_t(c.hz & 0xFFFFFF));
      h.Put(uint32_t(c.hz >> 24));
      h.Command(0, c.bwCode);
      h.Command(16, c.beta ? 0x4000 : 0x2000);
      int64_t prev = -1;
      for (std::size_t i = 0; i < c.params.size(); ++i) {
        h.Command(5, (c.beta ? 0x11000u : 0x10000u) | c.params[i]);
        const auto w = Query(h, 25, 3);
        const int64_t got = int64_t(w[0] | w[1] << 24);
        EXPECT_LE(got, int64_t(c.bwHz)) << c.params[i];
        EXPECT_GT(got, 0) << c.params[i];
        if (c.want[i] >= 0) { EXPECT_NEAR(got, c.want[i], c.tol) << c.params[i]; }
        // The x-dB width grows with x until it fills the bandwidth; the beta width shrinks.
        if (prev >= 0 && c.beta) { EXPECT_LT(got, prev) << c.params[i]; }
        // A bare carrier stays one bin wide.
        if (prev >= 0 && !c.beta && c.hz != 300'000'000) {
          EXPECT_TRUE(got > prev || got == int64_t(c.bwHz)) << c.params[i] << ": " << got;
        }
        prev = got;
      }
    }
    // AM with its carrier: narrower at 26 dB than its occupied bandwidth, which the spread
    // part alone reaches.
    h.Command(29, 100'000'000 & 0xFFFFFF);
    h.Put(100'000'000 >> 24);
    h.Command(0, 9);
    h.Command(16, 0x2000);
    h.Command(5, 0x10000 | 260);
    EXPECT_LT(Query(h, 25, 3)[0], 10'000u);
    // Off every emitter: no width.
    h.Command(29, 0x123456);
    h.Put(0);
    EXPECT_EQ(Query(h, 25, 3)[0], 0xFFFFFFu);
  }));
}

// One IF-panorama spectrum as the host pulls it, 0.1 dB.
std::vector<int16_t> Spectrum(Host& h) {
  h.Command(13, 2);
  const uint32_t n = h.Get() & 0xFFF;
  std::vector<int16_t> v;
  for (uint32_t i = 0; i < n; ++i) v.push_back(int16_t(hw::rd16(W + 6)));
  h.Get();
  h.Get();
  return v;
}

void Tune(Host& h, uint32_t hz) {
  h.Command(29, hz & 0xFFFFFF);
  h.Put(hz >> 24);
}

TEST_F(IfDsp, SpectraCombineAsTheAverageModeSays) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    BootKZ720();
    h.Command(0, 0x100003);   // 100 kHz span, 512 points
    h.Command(1, 0x100000);
    const int centre = 255;
    const int away = centre - int(std::lround(20000.0 / (100000.0 / 511)));   // 20 kHz lower
    auto at = [&](uint32_t hz) {
      Tune(h, hz);
      return Spectrum(h);
    };
    // Each spectrum as it is (the mode at reset): the emitter where it lies now.
    EXPECT_EQ(m_pModel->AverageMode(), 3u);
    const auto on = at(100'000'000), off = at(100'020'000);
    ASSERT_EQ(on.size(), 512u);
    const int16_t peak = on[centre], noise = off[centre];
    EXPECT_GT(peak - noise, 300);
    EXPECT_NEAR(off[away], peak, 2);
    // Maximum hold keeps the emitter where it was.
    h.Command(5, 0x12001);
    at(100'000'000);
    auto v = at(100'020'000);
    EXPECT_NEAR(v[centre], peak, 2);
    EXPECT_NEAR(v[away], peak, 2);
    // Minimum hold (begun afresh): the emitter is gone from both places.
    h.Command(5, 0x12000);
    at(100'000'000);
    v = at(100'020'000);
    EXPECT_NEAR(v[centre], noise, 2);
    EXPECT_LT(v[away], peak - 300);
    // The average of the powers: the emitter in one spectrum of two, 3 dB down.
    h.Command(5, 0x12002);
    at(100'000'000);
    v = at(100'020'000);
    EXPECT_NEAR(v[centre], peak - 30, 3);
    // A new span begins the combination afresh.
    h.Command(5, 0x12001);
    at(100'000'000);
    h.Command(0, 0x100004);
    v = at(100'020'000);
    EXPECT_LT(v[centre], peak - 300);
    // Back to each spectrum as it is.
    h.Command(0, 0x100003);
    h.Command(5, 0x12003);
    EXPECT_EQ(at(100'020'000), off);
  }));
}

// The equaliser words: (count << 12 | id), the scale, then real and imaginary part of each tap,
// each as mantissa and exponent word.
void Equaliser(Host& h, uint32_t id, const std::vector<double>& taps) {
  auto put = [&](double x) {
    if (x == 0.0) {
      h.Put(0);
      h.Put(0);
      return;
    }
    int e = 0;
    const double m = std::frexp(x, &e);   // x = m 2^e, 0.5 <= m < 1
    h.Put(uint32_t(std::lround(m * 8388608.0)) & 0xFFFFFF);
    h.Put(uint32_t(e + 127));
  };
  h.Put(uint32_t(taps.size()) << 12 | id);
  h.Vector(26);
  put(0.0);
  for (double t : taps) {
    put(t);
    put(0.0);
  }
}

TEST_F(IfDsp, PanoramaFollowsTheIfResponseThroughTheWidestBandwidthsEqualiser) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    BootKZ720();
    Tune(h, 300'000'000);     // noise only
    h.Command(0, 0x10000D);   // 9.6 MHz
    h.Command(1, 0x100000);
    const double bin = 9'600'000.0 / 511;
    auto offset = [&](int i) { return (i - 255) * bin; };   // point 255 lies on the receive frequency
    const auto neutral = Spectrum(h);
    ASSERT_EQ(neutral.size(), 512u);
    // Unequalised: the analogue IF response, relative to the centre.
    EXPECT_DOUBLE_EQ(m_pModel->PanoramaResponsedB(0.0), 0.0);
    for (int i : {0, 100, 200, 300, 511})
      EXPECT_NEAR(neutral[i] - neutral[255], 10.0 * m_pModel->PanoramaResponsedB(offset(i)), 1.5) << i;
    EXPECT_GT(*std::max_element(neutral.begin(), neutral.end()) - *std::min_element(neutral.begin(), neutral.end()), 15);
    // Two equal taps at 12.8 MS/s: a cosine, 8.3 dB down at the edges of the span.
    Equaliser(h, 23, {0.5, 0.5, 0, 0, 0, 0});
    ASSERT_EQ(m_pModel->Equaliser(23).size(), 6u);
    EXPECT_DOUBLE_EQ(m_pModel->Equaliser(23)[1].real(), 0.5);
    auto shaped = Spectrum(h);
    for (int i : {0, 128, 256, 400, 511})
      EXPECT_NEAR(shaped[i] - neutral[i], 200.0 * std::log10(std::fabs(std::cos(M_PI * offset(i) / 12.8e6))), 1.5) << i;
    // Another bandwidth's equaliser does not reach the panorama.
    Equaliser(h, 22, {0.5, 0.5, 0, 0, 0, 0});
    EXPECT_EQ(Spectrum(h), shaped);
    // The neutral equaliser again: the unequalised response.
    Equaliser(h, 23, {1, 0, 0, 0, 0, 0});
    EXPECT_EQ(Spectrum(h), neutral);
    EXPECT_EQ(m_pModel->ProtocolErrors(), 0u);
  }));
}

// ---- digital audio --------------------------------------------------------------------------------

// One audio pull: the samples as the DSP answered them.
std::vector<int16_t> PullAudio(Host& h) {
  h.Command(13, 1);
  std::vector<int16_t> s;
  const uint32_t n = h.Get() & 0xFFF;
  for (uint32_t i = 0; i < n; ++i) s.push_back(int16_t(uint16_t(h.Get())));
  EXPECT_EQ(h.Get(), 0u);   // the trailing word
  return s;
}

using kztest::CrossingHz;

// Every format the words set, every kind of emitter: pulls every 30 ms for 4 s take exactly the
// frames the rate makes, whole frames with both channels alike, the emitter's tone (or its
// selective-call tones) at its frequency and running on from block to block; no emitter, the
// floor's noise.
TEST_F(IfDsp, AudioFollowsTheFormatWordsWithTheEmittersTone) {
  struct Fmt { uint32_t modeWord, rateWord, rate, channels; };
  const Fmt fmts[] = {{1, 16, 32000, 2}, {2, 16, 32000, 1}, {1, 4, 16000, 2},
                      {2, 4, 16000, 1},  {1, 8, 8000, 2},   {2, 8, 8000, 1}};
  struct Em { const char* name; scene::Mod mod; uint32_t demod; double tone; bool selcall; bool present; };
  const Em ems[] = {{"AM", scene::Mod::AM, 1, 1234.0, false, true},
                    {"FM", scene::Mod::FM, 2, 770.0, false, true},
                    {"selcall", scene::Mod::FM, 2, 1000.0, true, true},
                    {"none", scene::Mod::FM, 2, 0.0, false, false}};
  scene::Emitter& e = const_cast<scene::Emitter&>(m_Scene.Emitters()[0]);
  ASSERT_TRUE(sim::RunInProcess([&] {
    BootKZ720();
    for (const Em& em : ems) {
      for (const Fmt& f : fmts) {
        SCOPED_TRACE(std::string(em.name) + " at " + std::to_string(f.rate) + " x" + std::to_string(f.channels));
        e.mod = em.mod;
        e.depthPct = 50;
        e.devHz = 2500;
        e.rateHz = em.tone;
        e.selcall = scene::Selcall{em.selcall, 1, "12", 1.0};
        m_pModel->SetFrequency(em.present ? 100'000'000 : 300'000'000);
        h.Command(1, em.demod);
        h.Command(6, f.modeWord);
        h.Command(6, f.rateWord);
        EXPECT_EQ(m_pModel->AudioRate(), f.rate);
        EXPECT_EQ(m_pModel->AudioChannels(), f.channels);
        std::vector<double> left;
        std::vector<std::size_t> edges;   // first frame of every block
        // the reads of the port take time too: the frames are counted against the time base
        const uint64_t from = os::now_tb();
        uint64_t until = from;
        for (int t = 0; t < 4000 / 30 + 1; ++t) {
          os::delay(30);
          until = os::now_tb();
          const std::vector<int16_t> b = PullAudio(h);
          ASSERT_EQ(b.size() % f.channels, 0u);
          edges.push_back(left.size());
          for (std::size_t i = 0; i < b.size(); i += f.channels) {
            if (f.channels == 2) {
              ASSERT_EQ(b[i], b[i + 1]) << i;
            }
            left.push_back(b[i]);
          }
        }
        const double seconds = double(until - from) / double(os::timebase_freq());
        EXPECT_GT(seconds, 4.0);
        EXPECT_NEAR(double(left.size()), seconds * f.rate, 2.0);
        if (!em.present) {
          double p = 0.0;
          for (double v : left) p += v * v;
          EXPECT_NEAR(std::sqrt(p / double(left.size())), 3000.0, 300.0);
          continue;
        }
        const double r = f.rate;
        if (em.selcall) {
          // CCIR 1: 120 ms a digit; then the voice tone until the second ends
          EXPECT_NEAR(CrossingHz(left, std::size_t(0.01 * r), std::size_t(0.11 * r), r), 1124.0, 11.24);
          EXPECT_NEAR(CrossingHz(left, std::size_t(0.13 * r), std::size_t(0.23 * r), r), 1197.0, 11.97);
          EXPECT_NEAR(CrossingHz(left, std::size_t(0.3 * r), std::size_t(0.95 * r), r), em.tone, em.tone / 100);
          EXPECT_NEAR(CrossingHz(left, std::size_t(1.01 * r), std::size_t(1.11 * r), r), 1124.0, 11.24);
          continue;
        }
        EXPECT_NEAR(CrossingHz(left, 0, left.size(), r), em.tone, em.tone / 1000);
        // no step at a block's edge larger than the tone's steepest (the phase runs on)
        double amp = 0.0;
        for (double v : left) amp = std::max(amp, std::fabs(v));
        EXPECT_GT(amp, 5000.0);
        const double steepest = 2.0 * M_PI * em.tone / r * amp * 1.05 + 50.0;
        for (std::size_t k : edges) {
          if (k > 0 && k < left.size()) {
            ASSERT_LE(std::fabs(left[k] - left[k - 1]), steepest) << "block edge at " << k;
          }
        }
      }
    }
    EXPECT_EQ(m_pModel->AudioDropped(), 0u);
    EXPECT_EQ(m_pModel->ProtocolErrors(), 0u);
  }));
}

// The DSP's buffer holds 16384 samples: what a late reader misses is lost from the oldest end
// and counted; a pull carries at most 4095 samples in whole frames; a format word starts afresh.
TEST_F(IfDsp, AudioBufferIsBoundedAndCountsWhatItLoses) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    BootKZ720();
    m_pModel->SetFrequency(100'000'000);
    h.Command(6, 2);
    h.Command(6, 16);
    os::delay(2000);
    std::size_t total = 0;
    for (;;) {
      const std::size_t n = PullAudio(h).size();
      if (n == 0) break;
      EXPECT_LE(n, 4095u);
      total += n;
    }
    // the buffer's worth, and what was made while it was read
    EXPECT_GE(total, 16384u);
    EXPECT_LT(total, 16384u + 640);
    EXPECT_NEAR(double(m_pModel->AudioDropped()), 64000.0 - 16384.0, 64.0);
    // two channels: 2047 frames at most
    h.Command(6, 1);
    os::delay(1000);
    EXPECT_EQ(PullAudio(h).size(), 4094u);
    // an unknown word changes nothing and is counted
    h.Command(6, 3);
    EXPECT_EQ(m_pModel->ProtocolErrors(), 1u);
    EXPECT_EQ(m_pModel->AudioChannels(), 2u);
    // a format word empties the buffer
    h.Command(6, 16);
    EXPECT_TRUE(PullAudio(h).empty());
  }));
}

// The squelch gates the audio: on and above the level, the program makes no frames (none lost
// either); once it opens the frames come from then on, nothing muted waiting in the buffer.
TEST_F(IfDsp, SquelchGatesTheAudio) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    BootKZ720();
    m_pModel->SetFrequency(100'000'000);
    h.Command(6, 2);
    h.Command(6, 8);
    os::delay(100);
    EXPECT_NEAR(double(PullAudio(h).size()), 800.0, 20.0);
    // 40 dBuV in band: a threshold of 60 dB (0.1 dB) closes it
    h.Command(5, 0x800000 | 600);
    h.Command(17, 64);
    os::delay(1000);
    EXPECT_TRUE(PullAudio(h).empty());
    os::delay(1000);
    h.Command(5, 0x800000 | 0xF9C);   // -10 dB: open
    os::delay(100);
    EXPECT_NEAR(double(PullAudio(h).size()), 800.0, 20.0);
    // switched off, the squelch lets everything through
    h.Command(5, 0x800000 | 600);
    h.Command(17, 128);
    os::delay(100);
    EXPECT_NEAR(double(PullAudio(h).size()), 800.0, 20.0);
    EXPECT_EQ(m_pModel->AudioDropped(), 0u);
  }));
}

}  // namespace
