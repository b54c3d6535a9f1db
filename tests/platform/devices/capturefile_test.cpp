// The replay capture file: anything but a regular file of its own is refused and left as it is,
// another process's capture is refused with its holder, the bytes arrive whole and in order, and a
// capture the host cuts short keeps the stream's start and says how much and why.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "devices/capturefile.h"

namespace {

using devices::CaptureFile;
using Clock = std::chrono::steady_clock;

class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kzcaptureXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    m_Dir = tmpl;
    m_Other = m_Dir + "/other";
    Put(m_Other, "a file of someone else's");
  }
  void TearDown() override { std::filesystem::remove_all(m_Dir); }
  static void Put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Opened and locked, as the program's start does.
  static std::unique_ptr<CaptureFile> Opened(const std::string& path) {
    std::string why;
    auto f = CaptureFile::Open(path, why);
    EXPECT_NE(f, nullptr) << why;
    if (f != nullptr) {
      EXPECT_TRUE(f->Lock(why)) << why;
    }
    return f;
  }
  std::string m_Dir, m_Other;
};

TEST_F(Capture, AnythingButARegularFileOfItsOwnIsRefusedAndLeftAsItIs) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string& dir)> make;   // the path given
    const char* reason;
  };
  const std::string other = m_Other;
  const Case cases[] = {
      {"a hard link to a file elsewhere",
       [&](const std::string& d) { return ::link(other.c_str(), (d + "/cap").c_str()) == 0 ? d + "/cap" : ""; },
       "it is a hard link (the file has 2 names)"},
      {"a symbolic link to a file",
       [&](const std::string& d) { return ::symlink(other.c_str(), (d + "/cap").c_str()) == 0 ? d + "/cap" : ""; },
       "it is a symbolic link"},
      {"a symbolic link that names nothing",
       [](const std::string& d) { return ::symlink((d + "/none").c_str(), (d + "/cap").c_str()) == 0 ? d + "/cap" : ""; },
       "it is a symbolic link"},
      {"a FIFO", [](const std::string& d) { return ::mkfifo((d + "/cap").c_str(), 0644) == 0 ? d + "/cap" : ""; },
       "it is a FIFO"},
      {"a directory", [](const std::string& d) { return ::mkdir((d + "/cap").c_str(), 0755) == 0 ? d + "/cap" : ""; },
       "it is a directory"},
      {"a path through a plain file", [&](const std::string&) { return other + "/cap"; },
       "a part of its path is not a directory"},
      {"a device", [](const std::string&) { return std::string("/dev/null"); }, "it is a device"},
      // The kernel's interfaces keep nothing written to them: never opened, nothing made.
      {"a file of procfs", [](const std::string&) { return std::string("/proc/self/comm"); },
       "it is on procfs, the kernel's interface: a file there does not keep what is written to it"},
      {"a new file in sysfs", [](const std::string&) { return std::string("/sys/kernel/kz720-capture"); },
       "it is on sysfs, the kernel's interface"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = m_Dir + "/" + std::to_string(n++);
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    const std::string path = c.make(dir);
    ASSERT_FALSE(path.empty());
    struct stat before {}, after {};
    ASSERT_EQ(::stat(other.c_str(), &before), 0);
    std::string why;
    EXPECT_EQ(CaptureFile::Open(path, why), nullptr);
    EXPECT_EQ(why.rfind(c.reason, 0), 0u) << why;
    ASSERT_EQ(::stat(other.c_str(), &after), 0);
    EXPECT_EQ(Read(other), "a file of someone else's");
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_FALSE(std::filesystem::exists(dir + "/none"));
    EXPECT_FALSE(std::filesystem::exists("/sys/kernel/kz720-capture"));
  }
}

TEST_F(Capture, AFileIsEmptiedOnlyWhenAskedAndAMissingOneMade) {
  const std::string old = m_Dir + "/old", made = m_Dir + "/made";
  Put(old, "an old capture");
  auto a = Opened(old);
  auto b = Opened(made);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Read(old), "an old capture");   // a start refused later leaves it
  EXPECT_TRUE(std::filesystem::is_regular_file(made));
  std::string why;
  EXPECT_TRUE(a->Empty(why)) << why;
  EXPECT_EQ(Read(old), "");
}

// What the caller forbids is refused before anything is made or opened, by the name in the
// directory the path names and by what is there, and whatever its kind.
TEST_F(Capture, WhatTheCallerForbidsIsNeitherMadeNorTouched) {
  struct stat other {};
  ASSERT_EQ(::stat(m_Other.c_str(), &other), 0);
  std::vector<std::string> asked;
  const CaptureFile::Forbidden forbidden = [&](int dirFd, const std::string& name, const struct stat* st) {
    struct stat dir {};
    EXPECT_EQ(::fstat(dirFd, &dir), 0);
    asked.push_back(name + (st == nullptr ? " missing" : " there") + (S_ISDIR(dir.st_mode) ? "" : " (no directory)"));
    if (name == "kept") return std::string("it is kept");
    if (st != nullptr && st->st_dev == other.st_dev && st->st_ino == other.st_ino) return std::string("it is other");
    return std::string();
  };
  ASSERT_EQ(::link(m_Other.c_str(), (m_Dir + "/alias").c_str()), 0);   // a hard link, told as the file it is
  ASSERT_EQ(::mkfifo((m_Dir + "/kept").c_str(), 0644), 0);
  std::string why;
  EXPECT_EQ(CaptureFile::Open(m_Dir + "/alias", why, forbidden), nullptr);
  EXPECT_EQ(why, "it is other");
  EXPECT_EQ(CaptureFile::Open(m_Dir + "/kept", why, forbidden), nullptr);
  EXPECT_EQ(why, "it is kept");
  ASSERT_EQ(::unlink((m_Dir + "/kept").c_str()), 0);
  EXPECT_EQ(CaptureFile::Open(m_Dir + "/./kept", why, forbidden), nullptr);
  EXPECT_EQ(why, "it is kept");
  EXPECT_FALSE(std::filesystem::exists(m_Dir + "/kept"));
  EXPECT_EQ(Read(m_Other), "a file of someone else's");
  // Asked again of what was opened.
  auto f = CaptureFile::Open(m_Dir + "/free", why, forbidden);
  EXPECT_NE(f, nullptr) << why;
  EXPECT_EQ(asked, (std::vector<std::string>{"alias there", "kept there", "kept missing", "free missing", "free there"}));
}

// Another process holds the capture: refused, naming it, and what it holds is not touched.
TEST_F(Capture, AnotherProcesssCaptureIsRefusedWithItsHolder) {
  const std::string path = m_Dir + "/cap";
  Put(path, "the first one's");
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    std::string why;
    auto f = CaptureFile::Open(path, why);
    char c = f && f->Lock(why) ? 'y' : 'n';
    if (::write(ready[1], &c, 1) != 1 || ::read(done[0], &c, 1) < 0) ::_exit(2);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  std::string why;
  auto second = CaptureFile::Open(path, why);
  ASSERT_NE(second, nullptr) << why;
  EXPECT_FALSE(second->Lock(why));
  second.reset();
  EXPECT_EQ(why, "process " + std::to_string(holder) + " holds it locked (another kz720 captures there)");
  EXPECT_EQ(Read(path), "the first one's");
  EXPECT_EQ(::write(done[1], "x", 1), 1);
  int status = 0;
  ::waitpid(holder, &status, 0);
  // Its lock went with it.
  EXPECT_NE(Opened(path), nullptr);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t((i * 2654435761u + seed) >> 13);
  return v;
}

// Appended from the processor's thread in pieces, far more than the writer holds at once: the
// file is the stream, whole and in order, and nothing is said missing.
TEST_F(Capture, TheBytesArriveWholeAndInOrder) {
  const std::string path = m_Dir + "/cap";
  auto f = Opened(path);
  ASSERT_TRUE(f);
  std::string why;
  ASSERT_TRUE(f->Empty(why));
  std::vector<uint8_t> all;
  std::thread producer([&] {
    for (uint32_t i = 0; i < 400; ++i) {
      const std::vector<uint8_t> piece = Pattern(10080 + i * 97, i);
      all.insert(all.end(), piece.begin(), piece.end());
      f->Append(piece.data(), piece.size());
    }
  });
  producer.join();
  ASSERT_GT(all.size(), 2 * CaptureFile::kPendingMax);
  f->Finish(Clock::now() + std::chrono::seconds(30));
  EXPECT_EQ(f->Shortfall(), "");
  const std::string got = Read(path);
  ASSERT_EQ(got.size(), all.size());
  EXPECT_TRUE(std::equal(all.begin(), all.end(), got.begin(), [](uint8_t a, char b) { return a == uint8_t(b); }));
}

// The file-size limit (ulimit -f) cuts a write short and fails the next: the file keeps the
// stream's first bytes up to the limit, later ones are not written (no gap, no tail), and the
// shortfall says how many it holds and why.
TEST_F(Capture, ACaptureCutShortKeepsTheStreamsStartAndSaysWhy) {
  const std::string path = m_Dir + "/cap";
  auto f = Opened(path);
  ASSERT_TRUE(f);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto* old = ::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = before;
  limited.rlim_cur = 100000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const std::vector<uint8_t> data = Pattern(300000, 7);
  for (size_t at = 0; at < data.size(); at += 30000) {
    f->Append(data.data() + at, 30000);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  f->Finish(Clock::now() + std::chrono::seconds(30));
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, old);
  const std::string got = Read(path);
  ASSERT_EQ(got.size(), 100000u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin(), [](char a, uint8_t b) { return uint8_t(a) == b; }));
  EXPECT_EQ(f->Shortfall(), "the capture " + path + " holds only the first 100000 of them (" +
                                CaptureFile::WriteFailure(EFBIG) + ")");
  EXPECT_NE(CaptureFile::WriteFailure(EFBIG).find("ulimit -f"), std::string::npos);
}

// A refused capture leaves nothing behind: a file the open made and then refused (what the caller
// forbids, looked at again on what was opened) goes again, and so does one the start never took
// (neither emptied nor written); a file that was there before stays as it was.
TEST_F(Capture, ARefusedCaptureLeavesNothingItMade) {
  struct Case {
    const char* what;
    bool there;           // a file there before
    bool refusedLater;    // refused by the second look
    bool taken;           // emptied after the open
    bool staysAfter;
  };
  const Case cases[] = {
      {"made, refused by the second look", false, true, false, false},
      {"there, refused by the second look", true, true, false, true},
      {"made, the start refused later", false, false, false, false},
      {"there, the start refused later", true, false, false, true},
      {"made and taken", false, false, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = m_Dir + "/cap" + std::to_string(n++);
    if (c.there) Put(path, "an old capture");
    int asked = 0;
    const CaptureFile::Forbidden second = [&](int, const std::string&, const struct stat*) {
      return ++asked == 2 && c.refusedLater ? std::string("refused on a second look") : std::string();
    };
    std::string why;
    auto f = CaptureFile::Open(path, why, second);
    EXPECT_EQ(f == nullptr, c.refusedLater) << why;
    if (f != nullptr && c.taken) {
      EXPECT_TRUE(f->Empty(why)) << why;
    }
    f.reset();
    EXPECT_EQ(std::filesystem::exists(path), c.staysAfter);
    if (c.there) {
      EXPECT_EQ(Read(path), "an old capture");
    }
  }
}

// The file moved or removed while the receiver ran: the end says its path no longer holds what was
// written, rather than a whole capture.
TEST_F(Capture, ACaptureMovedWhileItRunsIsToldAtTheEnd) {
  const struct {
    const char* what;
    std::function<void(const std::string& path)> act;
    bool told;
  } cases[] = {
      {"left where it is", [](const std::string&) {}, false},
      {"moved", [](const std::string& p) { std::filesystem::rename(p, p + ".moved"); }, true},
      {"removed", [](const std::string& p) { std::filesystem::remove(p); }, true},
      {"replaced", [](const std::string& p) {
         std::filesystem::rename(p, p + ".old");
         std::ofstream(p) << "another file";
       }, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = m_Dir + "/moving" + std::to_string(n++);
    auto f = Opened(path);
    ASSERT_TRUE(f);
    std::string why;
    ASSERT_TRUE(f->Empty(why)) << why;
    const std::vector<uint8_t> data = Pattern(5000, 3);
    f->Append(data.data(), data.size());
    c.act(path);
    f->Finish(Clock::now() + std::chrono::seconds(30));
    EXPECT_EQ(f->Shortfall(), c.told ? "the capture " + path +
                                           " is no longer the file written: it was moved or removed while the "
                                           "receiver ran"
                                     : "");
  }
}

}  // namespace
