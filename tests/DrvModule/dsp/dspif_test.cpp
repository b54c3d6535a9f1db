// The IF-DSP interface against the DSP model: settings reach the DSP only when they change,
// measurements run through the settling state machine and the host-port interrupt.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "dsprig.h"
#include "kernel/compute.h"

namespace {

using dsptest::CClient;
using dsptest::Rig;
using sim::Sim;
using Sent = std::vector<std::pair<uint32_t, uint32_t>>;

// Every test that calls this sees a log without the start-up words, because the log is cleared
// once the model reports Running. A failed ASSERT here leaves only this helper, so the calling
// test body carries on after it.
void Started(Rig& r) {
  ASSERT_EQ(r.Start(), 0);
  ASSERT_EQ(r.m_pModel->GetPhase(), dsp::IfDspModel::Phase::Running);
  r.m_pModel->ClearLog();
}

// Tunes the model to the scene's emitter with a passband that holds all of it.
void Tune(Rig& r, uint64_t f = 145'500'000, uint32_t bwCode = 9, int32_t gain = 412) {
  // Gains are in tenths of a dB: the default 412 is 41.2 dB, which tests take off a measured level
  // again, so 812 - 412 = 400, or 40.0 dBuV.
  ASSERT_EQ(r.m_Dsp.SetFrequency(f), 0);
  ASSERT_EQ(r.m_Dsp.SetBandwidth(bwCode, nullptr, nullptr), 0);
  ASSERT_EQ(r.m_Dsp.SetReceiverGain(gain), 0);
  // Cleared last, so that a later comparison of Sent() holds only the measurement traffic and not
  // the bandwidth and gain words.
  r.m_pModel->ClearLog();
}

TEST_F(Sim, StartUpSendsTheStoredSettingsInOrder) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    ASSERT_EQ(r.Start(), 0);
    EXPECT_EQ(r.m_Dsp.m_nLoads, 1);
    EXPECT_EQ(r.m_pModel->StartupWords(), (std::vector<uint32_t>{0x111, 0x222}));
    // The order is part of the check: bandwidth and demodulation first, then the detector and
    // switch words, then the values sent with code 5. The last two words switch the demodulation
    // to mode 1 and back to the stored mode 0, whose word is 2.
    EXPECT_EQ(r.Sent(), (Sent{{0, 0}, {1, 2}, {16, 1}, {17, 1}, {17, 32}, {17, 128}, {17, 512},
                              {5, 0x800000}, {5, 0x2001F4}, {5, 0x100000}, {5, 0x080000},
                              {1, 1}, {1, 2}}));
    EXPECT_EQ(r.m_pModel->ProtocolErrors(), 0u);
    EXPECT_EQ(r.m_Dsp.GetSettlingState(), 0);
    EXPECT_EQ(r.m_Dsp.GetSequenceNumber(), 0u);
  }));
}

TEST_F(Sim, StartUpWithoutAPortReportsIt) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    r.m_Dsp.m_nRedirect = 56;   // as the earlier family: this bus writes nothing there
    r.m_Dsp.Init();
    // Init has to hand back the error code and stop before the first setting, so the log stays
    // empty.
    EXPECT_EQ(r.m_Dsp.Init(vn460_main(), vn460_main_size, 1, 2), 0x2E0000);
    EXPECT_TRUE(r.Sent().empty());
  }));
}

// Each row: the call, its result, and what reaches the DSP.
struct Step {
  const char* what;
  std::function<int32_t(CDSPIF&)> call;
  int32_t result;
  // Everything logged since the previous row; an empty list demands that the call sent nothing.
  Sent sent;
};

// All rows run in order on one rig, so a row's expectation depends on the rows above it and on
// what start-up sent. Squelch at -350 shows this: it is clamped to 0, which start-up already sent
// as 0x800000, so only the switch word 64 goes out. The next row sends 100 + 300 = 400, or 0x190.
TEST_F(Sim, SettingsReachTheDspOnlyWhenTheyChange) {
  // Out-of-range values are clamped before they are compared and sent. Manual gain 200 becomes 90,
  // and 90 + 30 = 120 goes out as 0x78; balance 5000 becomes 2047 (0x7FF), so the later 2047
  // counts as unchanged. Demodulation 10 and detector 4 select the stored code and send it again
  // even though nothing changed. Modes that are not accepted return -1 and send nothing.
  const std::vector<Step> steps = {
      {"CW", [](CDSPIF& d) { return d.SetDemod(6, nullptr, nullptr); }, 0, {{1, 4}}},
      {"CW again", [](CDSPIF& d) { return d.SetDemod(6, nullptr, nullptr); }, 0, {}},
      {"PM here", [](CDSPIF& d) { return d.SetDemod(3, nullptr, nullptr); }, -1, {}},
      {"ISB here", [](CDSPIF& d) { return d.SetDemod(5, nullptr, nullptr); }, -1, {}},
      {"TV here", [](CDSPIF& d) { return d.SetDemod(9, nullptr, nullptr); }, -1, {}},
      {"mode 11", [](CDSPIF& d) { return d.SetDemod(11, nullptr, nullptr); }, -1, {}},
      {"mode -1", [](CDSPIF& d) { return d.SetDemod(-1, nullptr, nullptr); }, -1, {}},
      {"stored code", [](CDSPIF& d) { return d.SetDemod(10, nullptr, nullptr); }, 0, {{1, 4}}},
      {"USB", [](CDSPIF& d) { return d.SetDemod(7, nullptr, nullptr); }, 0, {{1, 8}}},
      {"bandwidth", [](CDSPIF& d) { return d.SetBandwidth(9, nullptr, nullptr); }, 0, {{0, 9}}},
      {"bandwidth again", [](CDSPIF& d) { return d.SetBandwidth(9, nullptr, nullptr); }, 0, {}},
      {"AGC already", [](CDSPIF& d) { return d.SetGainControl(0, 77); }, 0, {}},
      {"manual 20", [](CDSPIF& d) { return d.SetGainControl(1, 20); }, 0, {{17, 2}, {5, 0x400032}}},
      {"manual 20 again", [](CDSPIF& d) { return d.SetGainControl(1, 20); }, 0, {}},
      {"manual 200", [](CDSPIF& d) { return d.SetGainControl(1, 200); }, 0, {{5, 0x400078}}},
      {"gain mode 2", [](CDSPIF& d) { return d.SetGainControl(2, 0); }, -1, {}},
      {"AGC", [](CDSPIF& d) { return d.SetGainControl(0, 0); }, 0, {{17, 1}}},
      {"detector peak", [](CDSPIF& d) { return d.SetLevelDetector(1); }, 0, {{16, 2}}},
      {"detector peak again", [](CDSPIF& d) { return d.SetLevelDetector(1); }, 0, {}},
      {"detector stored", [](CDSPIF& d) { return d.SetLevelDetector(4); }, 0, {{16, 2}}},
      {"detector 3 here", [](CDSPIF& d) { return d.SetLevelDetector(3); }, -1, {}},
      {"squelch -35 dB", [](CDSPIF& d) { return d.SetSquelchControl(1, -350); }, 0, {{17, 64}}},
      {"squelch 10 dB", [](CDSPIF& d) { return d.SetSquelchControl(1, 100); }, 0, {{5, 0x800190}}},
      {"squelch same", [](CDSPIF& d) { return d.SetSquelchControl(1, 100); }, 0, {}},
      {"squelch off", [](CDSPIF& d) { return d.SetSquelchControl(0, 0); }, 0, {{17, 128}}},
      {"squelch off again", [](CDSPIF& d) { return d.SetSquelchControl(0, 0); }, 0, {}},
      {"squelch 2", [](CDSPIF& d) { return d.SetSquelchControl(2, 0); }, -1, {}},
      {"tone on", [](CDSPIF& d) { return d.SetToneControl(1, 700, -100); }, 0,
       {{17, 16}, {5, 0x2002BC}, {5, 0x1000C8}}},
      {"tone same", [](CDSPIF& d) { return d.SetToneControl(1, 700, -100); }, 0, {}},
      {"tone off", [](CDSPIF& d) { return d.SetToneControl(0, 0, 0); }, 0, {{17, 32}}},
      {"mute", [](CDSPIF& d) { return d.SetAudioFrequencyMute(1); }, 0, {{17, 256}}},
      {"mute again", [](CDSPIF& d) { return d.SetAudioFrequencyMute(1); }, 0, {}},
      {"mute 2", [](CDSPIF& d) { return d.SetAudioFrequencyMute(2); }, -1, {}},
      {"balance -1", [](CDSPIF& d) { return d.SetBalanceAfTone(-1); }, 0, {{5, 0x080000}}},
      {"balance 5000", [](CDSPIF& d) { return d.SetBalanceAfTone(5000); }, 0, {{5, 0x0807FF}}},
      {"balance 2047", [](CDSPIF& d) { return d.SetBalanceAfTone(2047); }, 0, {}},
      {"AGC reset", [](CDSPIF& d) { return d.SetAgcReset(); }, 0, {{17, 1024}}},
      {"AGC reset again", [](CDSPIF& d) { return d.SetAgcReset(); }, 0, {{17, 1024}}},
      {"settling", [](CDSPIF& d) { return d.StartSettling(); }, 0, {{17, 2048}}},
      {"frequency", [](CDSPIF& d) { return d.CDSPIF::SetFrequency(100'000'000); }, 0, {}},
  };
  ASSERT_TRUE(sim::RunInProcess([&] {
    Rig r;
    Started(r);
    for (const auto& s : steps) {
      EXPECT_EQ(s.call(r.m_Dsp), s.result) << s.what;
      // Sent() also empties the log, so each row is compared with its own words only.
      EXPECT_EQ(r.Sent(), s.sent) << s.what;
    }
    int32_t g = 0;
    EXPECT_EQ(r.m_Dsp.GetGainControl(&g), 0);
    // The 90 is left from the manual 200 row after clamping: switching to AGC with a gain of 0 did
    // not overwrite the stored manual gain.
    EXPECT_EQ(g, 90);
    r.m_Dsp.SetGainControl(1, 40);
    EXPECT_EQ(r.m_Dsp.GetGainControl(&g), 1);
    EXPECT_EQ(g, 40);
    EXPECT_EQ(r.m_pModel->ProtocolErrors(), 0u);
  }));
}

// Each x is given to both functions, once as whole dB and once as tenths. The first adds 30 and
// clamps to 0..120, the second adds 300 and clamps to 0..1200: 91 gives 121, cut to 120, but 391
// in tenths. The rows sit on both sides of each limit.
TEST_F(Sim, UnitConversions) {
  dsptest::CTestDSPIF d;
  const struct { int32_t x, dB, dB10; } rows[] = {
      {-300, 0, 0}, {-31, 0, 269}, {-30, 0, 270}, {0, 30, 300}, {90, 120, 390}, {91, 120, 391},
      {900, 120, 1200}, {901, 120, 1200}};
  for (const auto& r : rows) {
    EXPECT_EQ(d.dB2DSPdB(r.x), r.dB) << r.x;
    EXPECT_EQ(d.dB10tel2DSPdB10tel(r.x), r.dB10) << r.x;
  }
  // Tenths coming from the DSP have an offset of 400, not the 300 added on the way out, so the two
  // tenths conversions are not inverses. The level words decoded further down use the same 400.
  EXPECT_EQ(CDSPIF::DSPdB10tel2dB10tel(0), -400);
  EXPECT_EQ(CDSPIF::DSPdB2dB(0), -30);
}

TEST_F(Sim, BusyDspRefusesEverySettingWithoutSending) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    Started(r);
    r.m_Dsp.m_nFifoPoll = 100;
    r.m_pModel->SetBusy(true);
    CDSPIF& d = r.m_Dsp;
    // unchanged bandwidth and demodulation do not even look at the queue
    EXPECT_EQ(d.SetBandwidth(0, nullptr, nullptr), 0);
    EXPECT_EQ(d.SetDemod(0, nullptr, nullptr), 0);
    EXPECT_EQ(d.SetBandwidth(3, nullptr, nullptr), 0x2E0008);
    EXPECT_EQ(d.SetDemod(1, nullptr, nullptr), 0x2E0008);
    // Gain mode 0 is already in force and would send nothing, yet the call is refused: here the
    // queue is checked before the value is compared, unlike bandwidth and demodulation above.
    EXPECT_EQ(d.SetGainControl(0, 0), 0x2E0008);
    EXPECT_EQ(d.SetLevelDetector(0), 0x2E0008);
    EXPECT_EQ(d.SetSquelchControl(0, 0), 0x2E0008);
    EXPECT_EQ(d.SetToneControl(0, 0, 0), 0x2E0008);
    EXPECT_EQ(d.SetAudioFrequencyMute(0), 0x2E0008);
    EXPECT_EQ(d.SetBalanceAfTone(3), 0x2E0008);
    EXPECT_EQ(d.SetAgcReset(), 0x2E0008);
    EXPECT_EQ(d.StartSettling(), 0x2E0008);
    int32_t v = 0;
    // Reading is refused as well, since a read starts with a command of its own: 7 for the level,
    // 8 for the offset.
    EXPECT_EQ(d.GetLevel(&v), 0x2E0008);
    EXPECT_EQ(d.GetFrequencyOffset(&v), 0x2E0008);
    EXPECT_TRUE(r.Sent().empty());
    // a setting refused while the queue was full goes out once it drains
    r.m_pModel->SetBusy(false);
    EXPECT_EQ(d.SetBandwidth(3, nullptr, nullptr), 0);
    EXPECT_EQ(d.SetDemod(1, nullptr, nullptr), 0);
    // Both words appear only because the refused calls did not store their values; otherwise the
    // repeated calls would have found nothing to change.
    EXPECT_EQ(r.Sent(), (Sent{{0, 3}, {1, 1}}));
  }));
}

// The stored copy changes only after a successful send: a failed send is repeated.
TEST_F(Sim, FailedSendKeepsTheOldCopy) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    Started(r);
    CDSPIF& d = r.m_Dsp;
    d.m_nCommandPoll = d.m_nTxPoll = d.m_nVectorPoll = 100;
    // the DSP does not take the transmit registers: the command cannot start
    r.m_pModel->SetStalledTransmit(true);
    // One word is written by hand and stays in the transmit registers, so each following command
    // finds them occupied and returns 0x2E0006.
    ASSERT_EQ(d.DspWriteTX(0), 0);
    EXPECT_EQ(d.SetDemod(6, nullptr, nullptr), 0x2E0006);
    EXPECT_EQ(d.SetBandwidth(5, nullptr, nullptr), 0x2E0006);
    EXPECT_EQ(d.SetAudioFrequencyMute(1), 0x2E0006);
    r.m_pModel->SetStalledTransmit(false);
    d.DspWriteVector(34, true);   // takes the word left over
    r.m_pModel->ClearLog();
    // The same three values as in the failed calls. They are sent now, which proves that the
    // stored copies still held the old settings.
    EXPECT_EQ(d.SetDemod(6, nullptr, nullptr), 0);
    EXPECT_EQ(d.SetBandwidth(5, nullptr, nullptr), 0);
    EXPECT_EQ(d.SetAudioFrequencyMute(1), 0);
    EXPECT_EQ(r.Sent(), (Sent{{1, 4}, {0, 5}, {17, 256}}));
    // of two commands, the second fails: its value is sent again by the next call
    r.m_pModel->SetCommandHeld(true);
    EXPECT_EQ(d.SetSquelchControl(1, 100), 0x2E0005);
    r.m_pModel->SetCommandHeld(false);
    r.m_pModel->ClearLog();
    EXPECT_EQ(d.SetSquelchControl(1, 100), 0);
    // Only the level is repeated. The switch word {17, 64} got through in the failed call and its
    // state was stored then, so each of the two commands keeps its own copy.
    EXPECT_EQ(r.Sent(), (Sent{{5, 0x800190}}));
  }));
}

// The measured level includes the receiver gain, all in tenths of a dB. For -5.6 dBuV with a gain
// of 600 the DSP should report about 544, and 544 - 600 = -56. One tenth of rounding is allowed.
TEST_F(Sim, SynchronousLevelEqualsTheEmitterOnceTheGainIsTakenOff) {
  const struct { double level; int32_t gain; } rows[] = {
      {40.0, 412}, {40.0, 0}, {12.3, 250}, {-5.6, 600}, {73.1, -200}};
  for (const auto& row : rows) {
    ASSERT_TRUE(sim::RunInProcess([&] {
      Rig r;
      // The default emitter is removed, so that the one added here is the only source of the
      // level.
      r.m_Scene.Clear();
      scene::Emitter e;
      e.freqHz = 433'920'000;
      e.leveldBuV = row.level;
      r.m_Scene.Add(e);
      Started(r);
      Tune(r, 433'920'000, 9, row.gain);
      int32_t lvl = 0;
      ASSERT_EQ(r.m_Dsp.MeasureLevel(&lvl, nullptr), 0);
      EXPECT_LE(std::abs((lvl - row.gain) - int32_t(std::lround(row.level * 10))), 1)
          << row.level << " dBuV, gain " << row.gain;
      EXPECT_EQ(r.m_Dsp.GetSettlingState(), 0);
      // A request word holds the sequence number from bit 16 up and the request code below it:
      // 0x010040 is request 1 for a level (0x40). The read command {7, 0} follows only after the
      // DSP has reported completion.
      EXPECT_EQ(r.Sent(), (Sent{{16, 0x010040}, {7, 0}}));
    }));
  }
}

TEST_F(Sim, SynchronousOffsetAndNoiseOffTheEmitter) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    Started(r);
    Tune(r, 145'501'500, 9, 0);
    int32_t off = 0;
    ASSERT_EQ(r.m_Dsp.MeasureFrequencyOffset(&off, nullptr), 0);
    // The offset is emitter minus tuned frequency: 145,500,000 - 145,501,500 = -1500 Hz.
    EXPECT_EQ(off, -1500);
    EXPECT_EQ(r.Sent(), (Sent{{16, 0x010080}, {8, 0}}));
    Tune(r, 150'000'000, 9, 200);   // noise only: -60 dBuV/kHz over 30 kHz
    int32_t lvl = 0;
    ASSERT_EQ(r.m_Dsp.MeasureLevel(&lvl, nullptr), 0);
    // Noise power grows with the bandwidth: -60 + 10 * log10(30) = -45.2 dBuV, or -452 in tenths
    // once the gain of 200 is taken off.
    EXPECT_NEAR(lvl - 200, -452, 1);
  }));
}

TEST_F(Sim, AsynchronousLevelThroughTheHostPortInterrupt) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    Started(r);
    Tune(r);
    CClient client;
    // The handler is given the address of a local object, so the client is registered before the
    // request and deregistered before it goes out of scope.
    CSignalHandler::RegisterHandler(&client, os::current_process());
    int32_t lvl = 12345;
    ASSERT_EQ(r.m_Dsp.MeasureLevel(&lvl, &client), 0);
    // With a client the call returns before there is a result, and the output variable keeps its
    // value.
    EXPECT_EQ(lvl, 12345);
    // State 2 means that a request is out and its answer is awaited; 0 is idle.
    EXPECT_EQ(r.m_Dsp.GetSettlingState(), 2);
    EXPECT_EQ(r.Sent(), (Sent{{16, 0x010040}}));
    EXPECT_TRUE(r.m_Hi08.Icr() & 0x01);   // RREQ on while the request runs
    // The request completes only while signals are dispatched, so the test has to run the
    // dispatcher itself until the client has a result.
    ASSERT_TRUE(r.DispatchUntil([&] { return !client.m_Results.empty(); }));
    EXPECT_EQ(r.m_Dsp.GetSettlingState(), 0);
    EXPECT_EQ(r.m_Dsp.m_nCompleted, 1);
    EXPECT_NEAR(client.m_Results[0].level - 412, 400, 1);
    EXPECT_FALSE(r.m_Hi08.Icr() & 0x01);  // the interrupt path dropped it
    CSignalHandler::DeRegisterHandler(&client);
  }));
}

TEST_F(Sim, AsynchronousOffsetGoesToTheOffsetClient) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    Started(r);
    Tune(r, 145'499'000);
    CClient client;
    CSignalHandler::RegisterHandler(&client, os::current_process());
    ASSERT_EQ(r.m_Dsp.MeasureFrequencyOffset(nullptr, &client), 0);
    // Level and offset have separate client slots, and only the slot of the requested kind may be
    // filled.
    EXPECT_EQ(r.m_Dsp.m_pOffsetClient, &client);
    EXPECT_EQ(r.m_Dsp.m_pLevelClient, nullptr);
    ASSERT_TRUE(r.DispatchUntil([&] { return !client.m_Results.empty(); }));
    // Tuned 1000 Hz below the emitter, so the offset is positive.
    EXPECT_EQ(client.m_Results[0].offset, 1000);
    CSignalHandler::DeRegisterHandler(&client);
  }));
}

// The number is raised before it is sent and kept to 8 bits: starting from 254 the requests carry
// 255 (0xFF), 0 and 1. Zero is a valid number and is not skipped.
TEST_F(Sim, SequenceNumberWrapsAfter255) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    Started(r);
    Tune(r);
    r.m_Dsp.m_nSeqNo = 254;
    int32_t lvl;
    ASSERT_EQ(r.m_Dsp.MeasureLevel(&lvl, nullptr), 0);
    ASSERT_EQ(r.m_Dsp.MeasureLevel(&lvl, nullptr), 0);
    ASSERT_EQ(r.m_Dsp.MeasureLevel(&lvl, nullptr), 0);
    EXPECT_EQ(r.Sent(), (Sent{{16, 0xFF0040}, {7, 0}, {16, 0x000040}, {7, 0}, {16, 0x010040}, {7, 0}}));
  }));
}

TEST_F(Sim, NoAnswerEndsTheSynchronousWaitAfterTheSettlingWait) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    Started(r);
    Tune(r);
    r.m_pModel->GetFaults().noCompletion = true;
    uint64_t t0 = os::timebase();
    int32_t lvl = 777;
    EXPECT_EQ(r.m_Dsp.MeasureLevel(&lvl, nullptr), 0x810002);
    double ms = double(os::timebase() - t0) * 1000.0 / double(os::timebase_freq());
    // The wait lasts the full 5 s settling wait. Afterwards the output is untouched, the state is
    // idle, RREQ is off and no read command was sent.
    EXPECT_NEAR(ms, 5000.0, 5.0);
    EXPECT_EQ(lvl, 777);
    EXPECT_EQ(r.m_Dsp.GetSettlingState(), 0);
    EXPECT_FALSE(r.m_Hi08.Icr() & 0x01);
    EXPECT_EQ(r.Sent(), (Sent{{16, 0x010040}}));
  }));
}

// Answers of older requests keep the wait going, but only up to the one deadline.
TEST_F(Sim, StaleAnswersDoNotExtendTheWait) {
  // In the second row 100 is simply more stale answers than fit into the wait: with 2 s per
  // measurement they arrive at 2 s and 4 s, and the next would come at 6 s, after the deadline.
  const struct { uint32_t stale; uint32_t measureUs; int32_t result; double ms; } rows[] = {
      {1, 1'000'000, 0, 2000.0},          // one stale answer, then the right one
      {100, 2'000'000, 0x810002, 5000.0}, // stale at 2 s and 4 s: ends at 5 s, not 9 s
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(sim::RunInProcess([&] {
      Rig r;
      Started(r);
      Tune(r);
      ASSERT_EQ(r.m_Dsp.SetMeasureTime(row.measureUs, false), 0);
      r.m_pModel->GetFaults().wrongSeq = row.stale;
      uint64_t t0 = os::timebase();
      int32_t lvl = 0;
      EXPECT_EQ(r.m_Dsp.MeasureLevel(&lvl, nullptr), row.result);
      double ms = double(os::timebase() - t0) * 1000.0 / double(os::timebase_freq());
      EXPECT_NEAR(ms, row.ms, 5.0);
      EXPECT_EQ(r.m_Dsp.GetSettlingState(), 0);
    }));
  }
}

// The waiting process runs late: after an older request's answer it gets the processor back only
// past the deadline. An answer that came in meanwhile is taken instead of reporting that none
// came; when what came is another older answer, the wait ends there without waiting for more.
struct LateRow {
  // Number of answers that carry an older sequence number before the right one comes.
  uint32_t stale;
  // What MeasureLevel must return: 0 for a level taken, 0x810002 for none.
  int32_t result;
};
// Shared by the simulated and the real-time test, which is why the elapsed time has only a lower
// bound.
void WaitBackLate(const LateRow& row) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    Rig r;
    Started(r);
    Tune(r);
    ASSERT_EQ(r.m_Dsp.SetMeasureTime(1'000'000, false), 0);   // settling wait 5 s
    r.m_pModel->GetFaults().wrongSeq = row.stale;
    int answers = 0;
    r.m_Dsp.m_fnAfterAnswer = [&] {
      // The first answer arrives at 1 s, and 5 s of computing takes the process to 6 s, past the 5
      // s deadline. The second answer, due at 2 s, is queued by then.
      if (++answers == 1) os::compute_us(5'000'000);   // back on the processor at 6 s
    };
    const uint64_t t0 = os::timebase();
    int32_t lvl = 777;
    EXPECT_EQ(r.m_Dsp.MeasureLevel(&lvl, nullptr), row.result) << row.stale << " stale";
    const double ms = double(os::timebase() - t0) * 1000.0 / double(os::timebase_freq());
    EXPECT_GE(ms, 6000.0) << row.stale << " stale";
    // Two in both rows: the stale answer that started the delay and the one queued meanwhile. A
    // third would mean that the wait went on past its deadline.
    EXPECT_EQ(answers, 2) << row.stale << " stale";
    EXPECT_EQ(r.m_Dsp.GetSettlingState(), 0);
    // The output is written only on success; otherwise it keeps 777.
    EXPECT_EQ(lvl != 777, row.result == 0) << row.stale << " stale";
    // The hook refers to the local counter, which is destroyed before the rig, so it must not stay
    // installed.
    r.m_Dsp.m_fnAfterAnswer = nullptr;
  }));
}

TEST_F(Sim, AnAnswerQueuedAtTheDeadlineIsTaken) {
  const LateRow rows[] = {
      {1, 0},          // stale at 1 s, the right one at 2 s
      {2, 0x810002},   // stale at 1 s and 2 s; the right one would come at 7 s
  };
  for (const auto& row : rows) WaitBackLate(row);
}

// This test does not use the Sim fixture, so it boots and halts the kernel itself. Halt is reached
// even if an ASSERT fails in WaitBackLate, because that returns only from the helper.
TEST(DspRealTime, AnAnswerQueuedAtTheDeadlineIsTaken) {
  sim::Boot(false);
  WaitBackLate({1, 0});
  sim::Halt();
}

TEST_F(Sim, FailedAsynchronousRequestLeavesTheStateAlone) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    Started(r);
    CDSPIF& d = r.m_Dsp;
    d.m_nCommandPoll = d.m_nTxPoll = 100;
    CClient client;
    r.m_pModel->SetStalledTransmit(true);
    ASSERT_EQ(d.DspWriteTX(0), 0);
    EXPECT_EQ(d.MeasureLevel(nullptr, &client), 0x2E0006);
    EXPECT_EQ(d.GetSettlingState(), 0);
    // The client must not stay in its slot after a failed send, as no answer will come for it. The
    // request code, in contrast, keeps its new value 0x40.
    EXPECT_EQ(d.m_pLevelClient, nullptr);
    EXPECT_FALSE(r.m_Hi08.Icr() & 0x01);
    EXPECT_EQ(d.m_nRequestCode, 0x40u);
    int32_t lvl;
    EXPECT_EQ(d.MeasureLevel(&lvl, nullptr), 0x2E0006);   // synchronous: returned, no wait
    EXPECT_EQ(d.GetSettlingState(), 0);
    r.m_pModel->SetStalledTransmit(false);
  }));
}

// A read cannot share the DSP with a running request, so the request is withdrawn with {16,
// 0x200}, the read is done, and the request is sent again under the next sequence number. A client
// sees nothing of this except a later result.
TEST_F(Sim, ReadsDuringAPendingRequestWithdrawAndReissueIt) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    Started(r);
    Tune(r);
    CClient client;
    CSignalHandler::RegisterHandler(&client, os::current_process());
    ASSERT_EQ(r.m_Dsp.MeasureLevel(nullptr, &client), 0);
    int32_t lvl = 0, off = 0;
    EXPECT_EQ(r.m_Dsp.GetLevel(&lvl), 0);
    EXPECT_NEAR(lvl - 412, 400, 1);
    EXPECT_EQ(r.m_Dsp.GetFrequencyOffset(&off), 0);
    EXPECT_EQ(r.m_Dsp.Synchronize(), 0);
    EXPECT_EQ(r.m_Dsp.SetDemod(1, nullptr, nullptr), 0);
    // Three reads and one setting take the number from 1 to 5. The demodulation change sends no
    // withdrawal first; its word is followed directly by the reissued request.
    EXPECT_EQ(r.Sent(), (Sent{{16, 0x010040}, {16, 0x200}, {7, 0}, {16, 0x020040},
                              {16, 0x200}, {8, 0}, {16, 0x030040},
                              {16, 0x200}, {14, 0}, {16, 0x040040},
                              {1, 1}, {16, 0x050040}}));
    EXPECT_EQ(r.m_Dsp.GetSettlingState(), 2);
    // the client still gets its result, from the last request
    ASSERT_TRUE(r.DispatchUntil([&] { return !client.m_Results.empty(); }));
    EXPECT_EQ(r.m_Dsp.GetSequenceNumber(), 5u);
    // Five requests went out but only the last may complete, so the client is served once.
    EXPECT_EQ(r.m_Dsp.m_nCompleted, 1);
    CSignalHandler::DeRegisterHandler(&client);
  }));
}

TEST_F(Sim, AbortWithdrawsAPendingRequest) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    Started(r);
    // With nothing pending, Abort sends no withdrawal.
    r.m_Dsp.Abort();
    EXPECT_TRUE(r.Sent().empty());
    CClient client;
    ASSERT_EQ(r.m_Dsp.MeasureLevel(nullptr, &client), 0);
    r.m_Dsp.Abort();
    EXPECT_EQ(r.Sent(), (Sent{{16, 0x010040}, {16, 0x200}}));
    EXPECT_EQ(r.m_Dsp.GetSettlingState(), 0);
    EXPECT_EQ(r.m_Dsp.m_pLevelClient, nullptr);
    EXPECT_FALSE(r.m_pModel->RequestPending());
    // nothing arrives later
    EXPECT_FALSE(r.DispatchUntil([&] { return r.m_Dsp.m_nCompleted > 0; }, 200));
  }));
}

TEST_F(Sim, WithdrawingFailsWhenTheDspStaysSilent) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    Started(r);
    CClient client;
    r.m_Dsp.m_nRxPoll = 1000;
    ASSERT_EQ(r.m_Dsp.MeasureLevel(nullptr, &client), 0);
    r.m_pModel->GetFaults().noAnswer = true;
    uint64_t t0 = os::timebase();
    EXPECT_EQ(r.m_Dsp.ClearHandle(), 0x2E0003);
    // The 1000 polls set above must take at least 100 ms, so a failed withdrawal blocks its caller
    // for that long.
    EXPECT_GE(os::timebase() - t0, os::us_to_ticks(100000));
    int32_t lvl = 5;
    // The reads fail with their own codes, 0x810000 and 0x810001, and leave the output variable
    // alone.
    EXPECT_EQ(r.m_Dsp.GetLevel(&lvl), 0x810000);
    EXPECT_EQ(r.m_Dsp.GetFrequencyOffset(&lvl), 0x810001);
    EXPECT_EQ(r.m_Dsp.Synchronize(), 0x810000);
    EXPECT_EQ(lvl, 5);
  }));
}

TEST_F(Sim, LevelWordsAreDecoded) {
  // The upper 12 bits are the IF input level, the lower 12 the level in tenths plus 400: 0x190 =
  // 400 gives 0, and 0xFFF = 4095 gives 3695. A lower part of 0 returns 0x810000, yet -400 is
  // still stored as the level.
  const struct { uint32_t word; int32_t level; uint32_t ifLevel; int32_t result; } rows[] = {
      {0x3E8190, 0, 0x3E8, 0}, {0x3E8000, -400, 0x3E8, 0x810000}, {0x000FFF, 3695, 0, 0}};
  for (const auto& row : rows) {
    ASSERT_TRUE(sim::RunInProcess([&] {
      Rig r;
      Started(r);
      r.m_pModel->GetFaults().noAnswer = true;   // the word comes from the test
      // Pushed before the read, so that GetLevel finds this word as its answer.
      r.m_Hi08.PushRx(row.word);
      int32_t lvl = 1;
      EXPECT_EQ(r.m_Dsp.GetLevel(&lvl), row.result);
      EXPECT_EQ(lvl, row.level);
      EXPECT_EQ(r.m_Dsp.GetIFInputLevel(), row.ifLevel);
      EXPECT_EQ(r.m_Dsp.GetLastDSPLevel(), row.level);
      int32_t w = int32_t(row.word);
      // InterpretLevel works in place: the raw word goes in and the level comes out through the
      // same variable.
      EXPECT_EQ(r.m_Dsp.InterpretLevel(&w), row.result);
      EXPECT_EQ(w, row.level);
    }));
  }
}

TEST_F(Sim, InterruptCheckAndDispatcher) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    Started(r);
    // no host request: nothing is sent and RREQ stays as it is
    r.m_Dsp.EnableInterrupt();
    EXPECT_EQ(r.m_Dsp.CheckForInterrupt(), 0);
    EXPECT_TRUE(r.m_Hi08.Icr() & 0x01);
    const uint32_t sel[] = {0};
    // A receive with no waiting time returns null, so the check did not leave a signal behind.
    EXPECT_EQ(os::receive_w_tmo(0, sel), nullptr);
    CSignal a(0x3D0001), b(0x3D0000);
    // The top byte of the signal number is changed, and the dispatcher must still recognise the
    // signal as its own. It returns 1 for a signal it handled and 0 for a foreign one.
    b.m_nSigNo |= 0x05000000;
    r.m_pModel->GetFaults().noAnswer = true;
    r.m_Dsp.m_nRxPoll = 10;
    EXPECT_EQ(r.m_Dsp.Dispatcher(&a), 0);
    EXPECT_EQ(r.m_Dsp.Dispatcher(&b), 1);
    // bit 23 of the answer is not looked at
    r.m_Dsp.SetSettlingState(2);
    r.m_Dsp.m_nSeqNo = 1;
    // The low bits carry number 2 while request 1 is awaited, so the request stays pending. The
    // next answer, 0x800001, matches and completes it.
    r.m_Hi08.PushRx(0x800002);
    EXPECT_EQ(r.m_Dsp.Dispatcher(&b), 1);
    EXPECT_EQ(r.m_Dsp.GetSettlingState(), 2);
    r.m_Hi08.PushRx(0x800001);
    EXPECT_EQ(r.m_Dsp.Dispatcher(&b), 1);
    EXPECT_EQ(r.m_Dsp.GetSettlingState(), 0);
    EXPECT_EQ(r.m_Dsp.m_nCompleted, 1);
  }));
}

TEST_F(Sim, AnswersOfOlderRequestsLeaveAnAsynchronousRequestPending) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    Started(r);
    // More stale answers than can arrive within the dispatch limit, so the right one never comes.
    r.m_pModel->GetFaults().wrongSeq = 1000;
    CClient client;
    ASSERT_EQ(r.m_Dsp.MeasureLevel(nullptr, &client), 0);
    EXPECT_FALSE(r.DispatchUntil([&] { return r.m_Dsp.m_nCompleted > 0; }, 100));
    EXPECT_EQ(r.m_Dsp.GetSettlingState(), 2);
    EXPECT_TRUE(r.m_Hi08.Icr() & 0x01);   // RREQ on again for the next answer
  }));
}

TEST_F(Sim, StartSettlingRestartsThePendingMeasurement) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    Started(r);
    Tune(r);
    ASSERT_EQ(r.m_Dsp.SetMeasureTime(1'000'000, false), 0);
    CClient client;
    CSignalHandler::RegisterHandler(&client, os::current_process());
    uint64_t t0 = os::timebase();
    ASSERT_EQ(r.m_Dsp.MeasureLevel(nullptr, &client), 0);
    os::delay(600);
    ASSERT_EQ(r.m_Dsp.StartSettling(), 0);
    ASSERT_TRUE(r.DispatchUntil([&] { return !client.m_Results.empty(); }));
    double ms = double(os::timebase() - t0) * 1000.0 / double(os::timebase_freq());
    // The measurement takes 1000 ms and is restarted after 600 ms, so the result comes at 1600 ms;
    // without the restart it would come at 1000 ms.
    EXPECT_NEAR(ms, 1600.0, 5.0);
    CSignalHandler::DeRegisterHandler(&client);
  }));
}

}  // namespace
