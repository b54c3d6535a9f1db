// The receiver's periodic work on the default board in virtual time: the monitoring tick
// publishes the clock, the module temperatures and the DSP load, and hands the DSP's audio to
// the data container's audio output as the audio mode and the operating state allow.
#include <gtest/gtest.h>

#include <ctime>
#include <vector>

#include "devices/dsp/ifdsp.h"
#include "rxfixture.h"

namespace {

using rxtest::RxTest;

class Periodic : public RxTest {
 protected:
  void SetUp() override {
    RxTest::SetUp();
    WithBoard();
    StartReceiver();
    InClient([&] { m_pA = NewRemote(2, 0x0A000001); });
    ASSERT_NE(m_pA, nullptr);
  }
  void Wait(uint32_t ms) {
    InClient([&] { os::delay(ms); });
  }
  // Audio bytes the distributor got, and the frequency of the last block.
  std::pair<int, uint32_t> Audio() {
    std::pair<int, uint32_t> v;
    InClient([&] { InRoot([&] { v = {m_Env.m_pSink->m_nAudio, m_Env.m_pSink->m_ulAudioFreq}; }); });
    return v;
  }
};

// Temperatures come every 15 s, the DSP load every second, the clock every 100 ms.
TEST_F(Periodic, MonitoringTickPublishesClockTemperaturesAndDspLoad) {
  Wait(15100);
  InClient([&] {
    InRoot([&] {
      CError e;
      // The clock: the driver's time as UTC (no time zone), to the second of the last tick.
      const time_t now = time_t(Drv()->GetHRTime64() / 1000000000ull);
      struct tm want = {};
      gmtime_r(&now, &want);
      EXPECT_EQ(m_pDc->getRtcDate(0, &e), want.tm_year + 1900);
      EXPECT_EQ(m_pDc->getRtcDate(1, &e), want.tm_mon + 1);
      EXPECT_EQ(m_pDc->getRtcDate(2, &e), want.tm_mday);
      const int got = m_pDc->getRtcTime(0, &e) * 3600 + m_pDc->getRtcTime(1, &e) * 60 + m_pDc->getRtcTime(2, &e);
      const int wantSec = want.tm_hour * 3600 + want.tm_min * 60 + want.tm_sec;
      EXPECT_LE(wantSec - got, 1);
      EXPECT_GE(wantSec - got, 0);
      // Every sensor that reads is published. The tick hands the mainboard's temperature to the
      // modules before it reads them; a module's own test point may have been measured since.
      int published = 0;
      const int16_t main = int16_t(Drv()->GetMainTemperature());
      for (int16_t i = 0; i < 8; ++i) {
        const long t = Drv()->GetTemperature(i);
        if (t == CHwDrv::kNoTemperature) continue;
        const int16_t got = m_pDc->getTemperature(i, &e);
        if (i < 4)
          EXPECT_EQ(got, int16_t(t)) << i;
        else
          EXPECT_TRUE(got == int16_t(t) || got == main) << i << ": " << got << " (now " << t << ", mainboard " << main << ")";
        ++published;
      }
      EXPECT_GT(published, 0);
      uint32_t a = 0, b = 0, c = 0, d = 0;
      ASSERT_EQ(Drv()->GetDSPLoad(&a, &b, &c, &d), 0);
      EXPECT_EQ(m_pDc->getDSPLoad(0, &e), int16_t(a));
      EXPECT_EQ(m_pDc->getDSPLoad(1, &e), int16_t(b));
    });
  });
}

// A time zone moves the published hour.
TEST_F(Periodic, TimeZoneShiftsThePublishedClock) {
  ASSERT_EQ(Commit([](CParameter& p) { p.setRtcTimeZone(2, 0); p.setRtcTimeZone(30, 1); }), CError());
  Wait(300);
  InClient([&] {
    InRoot([&] {
      CError e;
      const time_t now = time_t(Drv()->GetHRTime64() / 1000000000ull) + 2 * 3600 + 30 * 60;
      struct tm want = {};
      gmtime_r(&now, &want);
      EXPECT_EQ(m_pDc->getRtcTime(0, &e), want.tm_hour);
      EXPECT_EQ(m_pDc->getRtcDate(2, &e), want.tm_mday);
    });
  });
}

TEST_F(Periodic, AudioFollowsModeAndState) {
  // Mode 0: nothing is read.
  Wait(300);
  EXPECT_EQ(Audio().first, 0);
  // 16-bit mono: blocks arrive with the receive frequency.
  ASSERT_EQ(Commit([](CParameter& p) { p.setAudioMode(2); }), CError());
  Wait(300);
  auto [bytes, freq] = Audio();
  EXPECT_GT(bytes, 0);
  EXPECT_EQ(freq, 98500000u);
  // Mode 13 reads the DSP but sends nothing.
  ASSERT_EQ(Commit([](CParameter& p) { p.setAudioMode(13); }), CError(35, 3, 0));
  // During a frequency scan no audio is read.
  InClient([&] {
    InRoot([&] {
      m_pDc->setXScanMode(2, nullptr);
      m_pDc->setStateRxState(2, nullptr);
    });
  });
  const int before = Audio().first;
  Wait(300);
  EXPECT_EQ(Audio().first, before);
  // The fixed-frequency state within a scan reads again.
  InClient([&] { InRoot([&] { m_pDc->setXScanMode(0, nullptr); }); });
  Wait(300);
  EXPECT_GT(Audio().first, before);
}

// A distributor that keeps the last audio block it got.
class AudioSink : public ctest::CSink {
 public:
  void setAudioData(int16_t a, int16_t b, char* p, uint16_t n, uint32_t f, uint32_t bw, int32_t mod) override {
    ctest::CSink::setAudioData(a, b, p, n, f, bw, mod);
    m_Last.assign(p, p + n);
  }
  std::vector<uint8_t> m_Last;
};
class AudioEnv : public ctest::CEnv {
 public:
  CDatagramSink* NewDistributor(CDataContainer*, CDestinationList*) override { return m_pSink = m_pAudio = new AudioSink; }
  AudioSink* m_pAudio = nullptr;
};

// The DSP's samples as the audio output gets them: 16 bits as they are, 8 bits as offset binary.
class AudioSamples : public Periodic {
 protected:
  void SetUp() override {
    RxTest::SetUp();
    m_pDc->SetFactory(&m_Audio);
    WithBoard();
    Dsp().SetBlockData(1, {0x7FFF, 0x8000, 0x0000, 0x0100, 0xFF00, 0x0001});
    StartReceiver();
    InClient([&] { m_pA = NewRemote(2, 0x0A000001); });
    ASSERT_NE(m_pA, nullptr);
  }
  void TearDown() override {
    Periodic::TearDown();
    delete m_Audio.m_pWatchdog;
  }
  dsp::IfDspModel& Dsp() { return *m_Board.IfDsp(); }
  std::vector<uint8_t> Last() {
    std::vector<uint8_t> v;
    InClient([&] { InRoot([&] { v = m_Audio.m_pAudio->m_Last; }); });
    return v;
  }
  AudioEnv m_Audio;
};

TEST_F(AudioSamples, EightBitModesSendOffsetBinary) {
  ASSERT_EQ(Commit([](CParameter& p) { p.setAudioMode(4); }), CError());
  Wait(100);
  EXPECT_EQ(Last(), (std::vector<uint8_t>{0xFF, 0x00, 0x80, 0x81, 0x7F, 0x80}));
  // Stereo, 8 bits: two bytes per frame, three frames.
  ASSERT_EQ(Commit([](CParameter& p) { p.setAudioMode(3); }), CError());
  Wait(100);
  EXPECT_EQ(Last(), (std::vector<uint8_t>{0xFF, 0x00, 0x80, 0x81, 0x7F, 0x80}));
  // 16 bits mono: every sample, two bytes each, big-endian.
  ASSERT_EQ(Commit([](CParameter& p) { p.setAudioMode(2); }), CError());
  Wait(100);
  EXPECT_EQ(Last(), (std::vector<uint8_t>{0x7F, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x01, 0x00, 0xFF, 0x00, 0x00, 0x01}));
}

}  // namespace
