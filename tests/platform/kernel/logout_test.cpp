// The log's buffer and its writer thread, on a pipe whose reader stops reading and reads again.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kernel/os.h"
#include "support/waitfor.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// How a count of dropped lines ends.
const std::string kToldTail = " log lines dropped here: the log's reader took nothing\n";

// The first count of dropped lines in `text` and the whole line after it.
struct Told {
  bool found = false;
  size_t at = 0;   // where the count's line begins
  int dropped = 0;
  std::string next;
};
Told FindTold(const std::string& text) {
  Told t;
  const size_t tail = text.find(kToldTail);
  if (tail == std::string::npos) return t;
  size_t digits = tail;
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(text[digits - 1]))) --digits;
  const size_t nextAt = tail + kToldTail.size(), nextEnd = text.find('\n', nextAt);
  if (digits == tail || digits < 7 || text.compare(digits - 7, 7, "kz720: ") != 0 || nextEnd == std::string::npos)
    return t;
  t.found = true;
  t.at = digits - 7;
  t.dropped = std::stoi(text.substr(digits, tail - digits));
  t.next = text.substr(nextAt, nextEnd + 1 - nextAt);
  return t;
}

// A pipe of one page whose reader reads only when asked. Made stderr (onStderr), it gets the
// lines written by their callers too (while the log is not started); its writing end then does
// not wait: a line written directly into a full pipe is lost, never held.
class LogPipe : public ::testing::Test {
 protected:
  explicit LogPipe(bool onStderr = false) : m_bOnStderr(onStderr) {}
  void SetUp() override {
    ASSERT_EQ(::pipe(m_aFd), 0);
    ::fcntl(m_aFd[0], F_SETPIPE_SZ, 4096);
    ::fcntl(m_aFd[0], F_SETFL, O_NONBLOCK);   // the test's own end only
    m_nOut = m_aFd[1];
    if (m_bOnStderr) {
      ::fcntl(m_aFd[1], F_SETFL, O_NONBLOCK);
      std::fflush(stderr);
      m_nSavedErr = ::dup(2);
      ASSERT_GE(m_nSavedErr, 0);
      ASSERT_EQ(::dup2(m_aFd[1], 2), 2);
      m_nOut = 2;
    }
    // A count of lines an earlier test's reader left untaken is told here, not in this test.
    os::log_start();
    os::log_write(m_nOut, "fresh\n");
    ReadUntil([](const std::string& got) { return got.find("fresh\n") != std::string::npos; });
    StopWhileReading();
    m_sRead.clear();
  }
  void TearDown() override {
    StopWhileReading();
    if (m_nSavedErr >= 0) {
      std::fflush(stderr);
      ::dup2(m_nSavedErr, 2);
      std::clearerr(stderr);   // a line the full pipe refused marked it
      ::close(m_nSavedErr);
    }
    ::close(m_aFd[0]);
    ::close(m_aFd[1]);
  }
  // Reads until `done` holds for what was read, or 30 s pass.
  template <typename Done>
  void ReadUntil(Done done) {
    const auto end = Clock::now() + std::chrono::seconds(30);
    char buf[65536];
    while (!done(m_sRead) && Clock::now() < end) {
      pollfd pf{m_aFd[0], POLLIN, 0};
      if (::poll(&pf, 1, 50) <= 0) continue;
      const long n = ::read(m_aFd[0], buf, sizeof buf);
      if (n > 0) m_sRead.append(buf, size_t(n));
    }
  }
  // Reads until nothing more comes for half a second (nothing writes to the pipe any more).
  void Drain() {
    for (size_t had = std::string::npos; had != m_sRead.size();) {
      had = m_sRead.size();
      const auto quiet = Clock::now() + std::chrono::milliseconds(500);
      ReadUntil([&](const std::string& got) { return got.size() != had || Clock::now() >= quiet; });
    }
  }
  // Stops the log while reading what it still holds: the next test finds nothing held or dropped.
  void StopWhileReading() {
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      os::log_stop(60'000);
      stopped = true;
    });
    ReadUntil([&](const std::string&) { return stopped.load(); });
    stopper.join();
  }
  static std::string Numbered(int i) { return "line " + std::to_string(i) + std::string(90, '.') + "\n"; }
  const bool m_bOnStderr;
  int m_aFd[2] = {-1, -1};
  int m_nOut = -1;         // where the test writes its lines
  int m_nSavedErr = -1;    // stderr before it was made the pipe
  std::string m_sRead;
};

class LogOnStderr : public LogPipe {
 protected:
  LogOnStderr() : LogPipe(true) {}
};

// Whether `line` (without its newline) is whole: one the tests write, or a count of dropped ones.
bool IsWholeLine(const std::string& line) {
  const auto digitsFrom = [&](size_t at) {
    size_t end = at;
    while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
    return end > at ? end : std::string::npos;
  };
  if (line.rfind("line ", 0) == 0) {
    const size_t end = digitsFrom(5);
    return end != std::string::npos && line.compare(end, std::string::npos, std::string(90, '.')) == 0;
  }
  if (line.rfind("kz720: ", 0) == 0) {
    const size_t end = digitsFrom(7);
    return end != std::string::npos && line + "\n" == line.substr(0, end) + kToldTail;
  }
  return line == "again";
}

// Lines that find the buffer full are dropped, not waited for: each line read is one written, in
// order, and the count told before the next line that got through makes up the rest.
TEST_F(LogPipe, AReaderThatStopsCostsLinesAndIsToldHowMany) {
  constexpr int kLines = 3000;   // ~290 KB: far more than the pipe and the buffer hold
  os::log_start();
  const auto t0 = Clock::now();
  for (int i = 0; i < kLines; ++i) os::log_write(m_aFd[1], Numbered(i));
  EXPECT_LT(SecondsSince(t0), 10.0) << "the writes waited for the reader";
  // Lines keep coming until one gets through after the reader took the backlog.
  int next = kLines;
  Told told;
  ReadUntil([&](const std::string& got) {
    os::log_write(m_aFd[1], Numbered(next++));
    return (told = FindTold(got)).found;
  });
  ASSERT_TRUE(told.found) << "no count of the dropped lines; read " << m_sRead.size() << " bytes";
  ASSERT_EQ(told.next.rfind("line ", 0), 0u) << told.next;
  const int first = std::stoi(told.next.substr(5));
  const std::string before = m_sRead.substr(0, told.at);
  int kept = 0;
  for (size_t at = 0; (at = before.find("line ", at)) != std::string::npos; at += 5) {
    ASSERT_EQ(before.compare(at, Numbered(kept).size(), Numbered(kept)), 0) << "line " << kept;
    ++kept;
  }
  EXPECT_GT(kept, 0);
  EXPECT_EQ(kept + told.dropped, first) << "lines read and dropped make up the lines written";
}

// A stop while the reader takes nothing ends within its bound; what the buffer held is told as
// dropped when the log starts again, and a reader that reads again gets the lines after it.
TEST_F(LogPipe, AStopDoesNotWaitForAReaderThatTakesNothing) {
  os::log_start();
  for (int i = 0; i < 300; ++i) os::log_write(m_aFd[1], Numbered(i));
  const auto t0 = Clock::now();
  os::log_stop(300);
  EXPECT_LT(SecondsSince(t0), 5.0) << "the stop waited for the reader";
  os::log_write(m_aFd[1], "after the stop\n");   // dropped: a caller would wait for the reader
  Drain();
  os::log_start();
  os::log_write(m_aFd[1], "again\n");
  ReadUntil([](const std::string& got) { return got.find("again\n") != std::string::npos; });
  EXPECT_EQ(m_sRead.find("after the stop"), std::string::npos);
  const Told told = FindTold(m_sRead);
  ASSERT_TRUE(told.found) << m_sRead.substr(m_sRead.size() > 300 ? m_sRead.size() - 300 : 0);
  EXPECT_EQ(told.next, "again\n");
  int kept = 0;
  for (size_t at = 0; (at = m_sRead.find("line ", at)) != std::string::npos; at += 5) ++kept;
  EXPECT_EQ(kept + told.dropped, 301) << "lines read and dropped make up the lines written";
}

// The program counts the reader's time from the stop signal: when the rest of the stop has taken
// it all, a reader that takes nothing gets no more, and the writer, which ends at its next look,
// is waited for that long only.
TEST_F(LogPipe, AStopWhoseTimeHasPassedGivesTheReaderNoMore) {
  os::log_start();
  for (int i = 0; i < 300; ++i) os::log_write(m_aFd[1], Numbered(i));
  const auto t0 = Clock::now();
  os::log_stop_by(t0 - std::chrono::milliseconds(100), t0 + std::chrono::seconds(3));
  EXPECT_LT(SecondsSince(t0), 1.5) << "the stop gave the reader its time again";
  os::log_write(m_aFd[1], "after the stop\n");   // dropped: a caller would wait for the reader
  Drain();
  os::log_start();   // the writer ended: the log starts again
  os::log_write(m_aFd[1], "again\n");
  ReadUntil([](const std::string& got) { return got.find("again\n") != std::string::npos; });
  EXPECT_EQ(m_sRead.find("after the stop"), std::string::npos);
  EXPECT_TRUE(FindTold(m_sRead).found);
}

// The log's stop from several threads: entered from three at once after a burst the reader does
// not take (a fatal error on one while the program ends on another) and once more after it is
// over; or stops, starts and lines from three threads interleaved, the reader taking nothing for a
// while and then everything. Every stop returns within its bound (and those of the stops it waits
// for), the log starts again afterwards, and what comes out is whole lines.
TEST_F(LogOnStderr, StopsStartsAndLinesFromSeveralThreads) {
  constexpr int kThreads = 3;
  for (int round = 0; round < 6; ++round) {
    const bool interleaved = round % 2 == 1;
    SCOPED_TRACE(testing::Message() << "round " << round << (interleaved ? ", interleaved" : ", stops at once"));
    std::atomic<double> longestStop{0};
    const auto stop = [&](uint32_t ms) {
      const auto t0 = Clock::now();
      os::log_stop(ms);
      const double s = SecondsSince(t0);
      for (double had = longestStop; s > had && !longestStop.compare_exchange_weak(had, s);) {
      }
    };
    const auto t0 = Clock::now();
    std::vector<std::thread> ts;
    if (interleaved) {
      std::atomic<bool> reading{false};
      std::atomic<int> done{0};
      for (int i = 0; i < kThreads; ++i)
        ts.emplace_back([&, i] {
          for (int k = 0; k < 40; ++k) {
            if ((k + i) % 3 == 0) os::log_start();
            for (int n = 0; n < 30; ++n) os::log_write(m_nOut, Numbered(i));
            if ((k + i) % 4 == 1) stop(20);
            if (k == 20) reading = true;
          }
          ++done;
        });
      EXPECT_TRUE(kztest::WaitFor([&] { return reading.load(); })) << "no thread got half way";
      ReadUntil([&](const std::string&) { return done == kThreads; });
      for (std::thread& t : ts) t.join();
      StopWhileReading();
    } else {
      os::log_start();
      for (int i = 0; i < 200; ++i) os::log_write(m_nOut, Numbered(i));
      for (int i = 0; i < kThreads; ++i) ts.emplace_back([&] { stop(200); });
      for (std::thread& t : ts) t.join();
      stop(200);
      Drain();
    }
    EXPECT_LT(longestStop.load(), 5.0) << "a stop waited for another past its bound";
    EXPECT_LT(SecondsSince(t0), 60.0);
    os::log_start();
    os::log_write(m_nOut, "again\n");
    ReadUntil([](const std::string& got) { return got.find("again\n") != std::string::npos; });
    ASSERT_NE(m_sRead.find("again\n"), std::string::npos) << "the log did not start again";
    StopWhileReading();
    size_t lines = 0, from = 0;
    for (size_t nl; (nl = m_sRead.find('\n', from)) != std::string::npos; from = nl + 1, ++lines)
      ASSERT_TRUE(IsWholeLine(m_sRead.substr(from, nl - from))) << "line " << lines << " is not whole: "
                                                                 << m_sRead.substr(from, nl - from);
    EXPECT_EQ(from, m_sRead.size()) << "the output ends inside a line";
    EXPECT_GT(lines, 1u);
    m_sRead.clear();
  }
}

}  // namespace
