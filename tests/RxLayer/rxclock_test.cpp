// The receiver's clock on the default board: client time settings with the time zone, a date
// change alone, the clock-start second, the end of the published range, and SNTP against a
// local server through the receiver.
// Every setting loads the mainboard's time-stamp counter, which the IF stream stamps from too,
// and the kernel's clock; the host's clock never moves.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "Korvo/OS/tdr.h"
#include "RxLayer/ntpquery.h"
#include "RxLayer/rxtime.h"
#include "Streams/ifpanorama.h"
#include "inet/inet.h"
#include "kernel/rtc.h"
#include "ntpserver.h"
#include "rxfixture.h"
#include "support/waitfor.h"

namespace {

using rxtest::RxTest;

class Clock : public RxTest {
 protected:
  void SetUp() override {
    RxTest::SetUp();
    WithBoard();
    StartWithSessionA();
  }
  // The receiver's clock in seconds since 1970 (UTC).
  int64_t Now() { return int64_t(RootValue<uint64_t>([&] { return Drv()->GetHRTime64(); }) / 1000000000ull); }
  CError SetLocal(int y, int mo, int d, int h, int mi, int s) {
    return Commit([&](CParameter& p) {
      p.setRtcDate(int16_t(y), 0);
      p.setRtcDate(int16_t(mo), 1);
      p.setRtcDate(int16_t(d), 2);
      p.setRtcTime(int16_t(h), 0);
      p.setRtcTime(int16_t(mi), 1);
      p.setRtcTime(int16_t(s), 2);
    });
  }
  int16_t Origin() { return RootValue<int16_t>([&] { return m_pDc->getRtcOrigin(); }); }
  // The local date and time the receiver last published, as "YYYY-MM-DD hh:mm:ss".
  std::string Published() {
    return RootValue<std::string>([&] {
      CError e;
      char text[64];
      std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", m_pDc->getRtcDate(0, &e),
                    m_pDc->getRtcDate(1, &e), m_pDc->getRtcDate(2, &e), m_pDc->getRtcTime(0, &e),
                    m_pDc->getRtcTime(1, &e), m_pDc->getRtcTime(2, &e));
      return std::string(text);
    });
  }
  // The clocks in seconds, read together: the driver's, the IF stream's, the mainboard counter
  // through the time library, the kernel's.
  struct Clocks {
    int64_t driver, stream, counter, kernel;
  };
  Clocks Read() {
    Clocks c{};
    InClient([&] {
      InRoot([&] {
        bigtime t{};
        exTDR_ReadTimestamp(&t);
        c.counter = int64_t(TDR_ToU64(t) / 1000000u);
        c.driver = int64_t(Drv()->GetHRTime64() / 1000000000ull);
        CIFPanorama* pIF = m_Rx2.GetIFPanorama();
        c.stream = pIF != nullptr ? int64_t(pIF->GetTime() / 1000000000ull) : -1;
        c.kernel = os::rtc_get_time();
      });
    });
    return c;
  }
  // One clock after a setting to want (UTC seconds): each reads want or the second after it.
  void ExpectOneClock(int64_t want, const char* what) {
    const Clocks c = Read();
    for (const auto& [v, name] : {std::pair{c.driver, "driver"}, std::pair{c.stream, "IF stream"},
                                  std::pair{c.counter, "mainboard counter"}, std::pair{c.kernel, "kernel"}}) {
      EXPECT_GE(v, want) << what << ": " << name;
      EXPECT_LE(v, want + 1) << what << ": " << name;
    }
  }
};

class ClockRealTime : public Clock {
 protected:
  bool RealTime() const override { return true; }
  void TearDown() override {
    CNtpQuery::m_usServerPort = CNtpQuery::kNtpPort;
    Clock::TearDown();
  }
};

// A local setting with the time zone (1, 30): 12:00:00 local is 10:30:00 UTC in the receiver's
// clock, the published time is local again, the origin is the client's; the host's clock stays.
TEST_F(Clock, LocalSettingWithTimeZone) {
  EXPECT_EQ(Origin(), 1);
  const std::time_t hostBefore = std::time(nullptr);
  ASSERT_EQ(Commit([](CParameter& p) {
              p.setRtcTimeZone(1, 0);
              p.setRtcTimeZone(30, 1);
            }),
            CError());
  ASSERT_EQ(SetLocal(2024, 3, 15, 12, 0, 0), CError());
  const int64_t want = rxtime::MakeGmTime(2024, 3, 15, 10, 30, 0);
  EXPECT_GE(Now(), want);
  EXPECT_LE(Now(), want + 1);
  ExpectOneClock(want, "client setting");
  EXPECT_EQ(Origin(), 0);
  Wait(250);
  CError e;
  EXPECT_EQ(RootValue<int16_t>([&] { return m_pDc->getRtcTime(0, &e); }), 12);
  EXPECT_EQ(RootValue<int16_t>([&] { return m_pDc->getRtcTime(1, &e); }), 0);
  EXPECT_EQ(RootValue<int16_t>([&] { return m_pDc->getRtcDate(0, &e); }), 2024);
  EXPECT_EQ(RootValue<int16_t>([&] { return m_pDc->getRtcDate(2, &e); }), 15);
  // A zone to the west.
  ASSERT_EQ(Commit([](CParameter& p) {
              p.setRtcTimeZone(-5, 0);
              p.setRtcTimeZone(0, 1);
            }),
            CError());
  ASSERT_EQ(SetLocal(2024, 12, 31, 22, 0, 0), CError());
  EXPECT_GE(Now(), rxtime::MakeGmTime(2025, 1, 1, 3, 0, 0));
  EXPECT_LE(Now(), rxtime::MakeGmTime(2025, 1, 1, 3, 0, 1));
  EXPECT_LE(std::abs(std::time(nullptr) - hostBefore), 60);
  // A setting the rules refuse changes nothing.
  const int64_t before = Now();
  EXPECT_TRUE(SetLocal(2023, 2, 30, 1, 0, 0).IsError());
  EXPECT_LE(Now() - before, 1);
}

// A date alone sets the clock again from the stored time of day.
TEST_F(Clock, DateAloneKeepsTheTimeOfDay) {
  ASSERT_EQ(SetLocal(2024, 3, 15, 12, 0, 0), CError());
  Wait(250);
  ASSERT_EQ(Commit([](CParameter& p) {
              p.setRtcDate(2025, 0);
              p.setRtcDate(1, 1);
              p.setRtcDate(2, 2);
            }),
            CError());
  const int64_t want = rxtime::MakeGmTime(2025, 1, 2, 12, 0, 0);
  EXPECT_GE(Now(), want);
  EXPECT_LE(Now(), want + 1);
}

// With the clock-start element set, the clock takes exactly the entered second and the
// synchronisation time is that second; the clock-start flag is cleared by the setting.
TEST_F(Clock, ClockStartTakesTheEnteredSecond) {
  ASSERT_EQ(Commit([](CParameter& p) { p.setClockStart(1); }), CError());
  EXPECT_EQ(m_Rx2.GetClockStartFlag(), 1);
  ASSERT_EQ(SetLocal(2024, 6, 1, 8, 0, 0), CError());
  const int64_t want = rxtime::MakeGmTime(2024, 6, 1, 8, 0, 0);
  EXPECT_EQ(Now(), want);
  EXPECT_EQ(int64_t(m_Rx2.GetSyncTime()), want);
  // The stream reads the same clock; the kernel's clock is set to the second before.
  const Clocks c = Read();
  EXPECT_EQ(c.stream, want);
  EXPECT_EQ(c.counter, want);
  EXPECT_EQ(c.kernel, want - 1);
  EXPECT_EQ(m_Rx2.GetClockStartFlag(), 0);
}

// The published clock runs up to the last local second RtcDate can show, 2100-12-31 23:59:59,
// and stays there while the clock itself runs on: never a day of 2101 under the year 2100.
TEST_F(Clock, PublishedClockStopsAtTheEndOf2100) {
  struct Zone {
    int16_t hours, minutes;
  };
  for (const Zone z : {Zone{0, 0}, Zone{1, 30}, Zone{-5, 0}}) {
    SCOPED_TRACE(testing::Message() << "zone " << z.hours << ":" << z.minutes);
    ASSERT_EQ(Commit([&](CParameter& p) {
                p.setRtcTimeZone(z.hours, 0);
                p.setRtcTimeZone(z.minutes, 1);
              }),
              CError());
    ASSERT_EQ(SetLocal(2100, 12, 31, 23, 59, 57), CError());
    const int64_t set = rxtime::MakeGmTime(2100, 12, 31, 23, 59, 57) - (z.hours * 3600 + z.minutes * 60);
    Wait(1200);
    EXPECT_EQ(Published(), "2100-12-31 23:59:58");
    for (uint32_t ms : {2000u, 3000u}) {
      Wait(ms);
      EXPECT_EQ(Published(), "2100-12-31 23:59:59") << "after " << ms << " ms more";
    }
    EXPECT_GE(Now(), set + 6);
  }
  // Set back into the range, it is published again.
  ASSERT_EQ(SetLocal(2100, 12, 31, 12, 0, 0), CError());
  Wait(250);
  EXPECT_EQ(Published(), "2100-12-31 12:00:00");
}

// SNTP through the receiver: the server element makes the query process ask the local server,
// and the answer sets the receiver's clock with the SNTP origin.
TEST_F(ClockRealTime, SntpSetsTheReceiversClock) {
  ntptest::Server srv(ntptest::Answer::Good);
  CNtpQuery::m_usServerPort = srv.Port();
  const std::time_t hostBefore = std::time(nullptr);
  const auto committed = std::chrono::steady_clock::now();
  ASSERT_EQ(Commit([](CParameter& p) { p.setNtpQueryServer(inet::kLoopback); }), CError());
  // The query runs in its own process; the settings path does not wait for it.
  kztest::WaitFor([&] {
    Wait(20);
    return Origin() == 3;
  });
  EXPECT_EQ(Origin(), 3) << "the query never set the clock";
  const int64_t want = int64_t(3'900'000'000u) - int64_t(CNtpQuery::kEraOffset);
  EXPECT_GE(Now(), want);
  // The IF stream and the kernel read the time the server gave too: since it was set the clocks
  // ran on by no more than the host's time since the setting.
  const Clocks c = Read();
  const int64_t ran = 1 + std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - committed).count();
  EXPECT_LE(Now(), want + ran);
  for (int64_t v : {c.stream, c.counter, c.kernel}) {
    EXPECT_GE(v, want);
    EXPECT_LE(v, want + ran);
  }
  EXPECT_EQ(srv.Requests(), 1);
  EXPECT_LE(std::abs(std::time(nullptr) - hostBefore), 60);
}

}  // namespace
