// The log's buffer and its writer thread, on a pipe whose reader stops reading and reads again.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kernel/os.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The first count of dropped lines in `text` and the whole line after it.
struct Told {
  bool found = false;
  size_t at = 0;   // where the count's line begins
  int dropped = 0;
  std::string next;
};
Told FindTold(const std::string& text) {
  static const std::string kTail = " log lines dropped here: the log's reader took nothing\n";
  Told t;
  const size_t tail = text.find(kTail);
  if (tail == std::string::npos) return t;
  size_t digits = tail;
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(text[digits - 1]))) --digits;
  const size_t nextAt = tail + kTail.size(), nextEnd = text.find('\n', nextAt);
  if (digits == tail || digits < 7 || text.compare(digits - 7, 7, "kz720: ") != 0 || nextEnd == std::string::npos)
    return t;
  t.found = true;
  t.at = digits - 7;
  t.dropped = std::stoi(text.substr(digits, tail - digits));
  t.next = text.substr(nextAt, nextEnd + 1 - nextAt);
  return t;
}

// A pipe of one page whose reader reads only when asked.
class LogPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(m_aFd), 0);
    ::fcntl(m_aFd[0], F_SETPIPE_SZ, 4096);
    ::fcntl(m_aFd[0], F_SETFL, O_NONBLOCK);   // the test's own end only
    // A count of lines an earlier test's reader left untaken is told here, not in this test.
    os::log_start();
    os::log_write(m_aFd[1], "fresh\n");
    ReadUntil([](const std::string& got) { return got.find("fresh\n") != std::string::npos; });
    StopWhileReading();
    m_sRead.clear();
  }
  void TearDown() override {
    StopWhileReading();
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
  int m_aFd[2] = {-1, -1};
  std::string m_sRead;
};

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

// The stop entered from several threads at once (a fatal error on one while the program ends on
// another), and once more after it is over, while the reader takes nothing: it runs once, every
// caller returns within the stop's bound, and the log starts again afterwards.
TEST_F(LogPipe, AStopEnteredFromSeveralThreadsRunsOnce) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    os::log_start();
    for (int i = 0; i < 200; ++i) os::log_write(m_aFd[1], Numbered(i));
    const auto t0 = Clock::now();
    std::vector<std::thread> stops;
    for (int i = 0; i < 3; ++i) stops.emplace_back([] { os::log_stop(200); });
    for (std::thread& t : stops) t.join();
    os::log_stop(200);
    EXPECT_LT(SecondsSince(t0), 5.0) << "a stop waited for another past its bound";
    Drain();
    os::log_start();
    os::log_write(m_aFd[1], "again\n");
    ReadUntil([](const std::string& got) { return got.find("again\n") != std::string::npos; });
    ASSERT_NE(m_sRead.find("again\n"), std::string::npos) << "the log did not start again";
    StopWhileReading();
    m_sRead.clear();
  }
}

}  // namespace
