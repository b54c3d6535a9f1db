// Module EEPROM contents kept in state files: round trip, and files that are damaged, foreign or
// missing leave the part as it was; writes never go through a planted file or link, reads never
// wait, a file that cannot be used is kept aside, and a directory is one process's at a time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "devices/capturefile.h"
#include "devices/statefile.h"
#include "kernel/hostio.h"
#include "modimage/modimages.h"
#include "support/nonefree.h"

namespace {

namespace sf = devices::statefile;

class StateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kzstateXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_Dir = tmpl;
    m_State = Opened(m_Dir);
  }
  void TearDown() override {
    std::filesystem::remove_all(m_Dir);   // links are removed, never followed
  }
  std::vector<uint8_t> File(int slot) {
    std::ifstream f(sf::PathOf(m_Dir, slot), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
  }
  void Write(int slot, const std::vector<uint8_t>& b) {
    std::ofstream f(sf::PathOf(m_Dir, slot), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }
  // The directory at `path`, opened as the receiver opens its state directory at the start.
  static devices::hostfile::Directory Opened(const std::string& path) {
    devices::hostfile::Directory dir;
    int err = 0;
    EXPECT_TRUE(dir.Open(path, &err)) << path << ": " << std::strerror(err);
    return dir;
  }
  std::string m_Dir;
  devices::hostfile::Directory m_State;   // m_Dir, opened
};

TEST_F(StateFile, ContentsSurviveARestart) {
  devices::EepromBase a(2), b(2);
  for (uint32_t i = 0; i < a.Size(); ++i) a.Bytes()[i] = uint8_t(i * 7);
  ASSERT_TRUE(sf::Save(m_State, 4, a));
  EXPECT_EQ(::access((sf::PathOf(m_Dir, 4) + ".tmp").c_str(), F_OK), -1);  // renamed into place
  const std::vector<uint8_t> f = File(4);
  ASSERT_EQ(f.size(), sf::kHeader + a.Size());
  EXPECT_EQ(std::string(f.begin(), f.begin() + 8), "KZ720ST1");
  EXPECT_EQ(f[8], 2);
  EXPECT_EQ(f[9], 4);
  EXPECT_EQ(sf::Load(m_State, 4, b), sf::Result::Loaded);
  EXPECT_EQ(b.Bytes(), a.Bytes());
  EXPECT_EQ(sf::Load(m_State, 3, b), sf::Result::Missing);
}

// Clients that hold every descriptor the host allows: a stored change still takes the descriptor
// kept for it, and keeps it again for the next one; without one kept, the write is refused and
// says why.
TEST_F(StateFile, AStoredChangeTakesTheDescriptorKeptForIt) {
  struct Row {
    int spares;
    bool written;
  };
  for (const Row& r : {Row{1, true}, Row{0, false}}) {
    devices::EepromBase a(2), b(2);
    for (uint32_t i = 0; i < a.Size(); ++i) a.Bytes()[i] = uint8_t(i * 3 + uint32_t(r.spares));
    const std::vector<uint8_t> file = sf::Encode(2, 4, a.Bytes());
    if (r.spares > 0) {
      ASSERT_EQ(os::keep_spares(os::Spare::Write, r.spares), r.spares);
    }
    std::string why1, why2;
    kztest::NoneFree none;
    const bool first = sf::Write(m_State, 4, file, &why1);
    const bool second = sf::Write(m_State, 4, file, &why2);
    none.Free();
    const int kept = os::spares_kept(os::Spare::Write);
    os::drop_spares(os::Spare::Write);
    EXPECT_EQ(first, r.written) << r.spares << " kept: " << why1;
    EXPECT_EQ(second, r.written) << r.spares << " kept: " << why2;
    EXPECT_EQ(kept, r.spares);
    if (r.written) {
      EXPECT_EQ(sf::Load(m_State, 4, b), sf::Result::Loaded);
      EXPECT_EQ(b.Bytes(), a.Bytes());
    } else {
      EXPECT_NE(why1.find("Too many open files"), std::string::npos) << why1;
    }
  }
}

TEST_F(StateFile, DamagedOrForeignFilesLeaveThePartAlone) {
  devices::EepromBase a(2);
  a.Fill(0x5A);
  ASSERT_TRUE(sf::Save(m_State, 4, a));
  const std::vector<uint8_t> good = File(4);
  struct Case {
    const char* what;
    int slot;
    std::vector<uint8_t> bytes;
    sf::Result want;
  };
  std::vector<uint8_t> flipped = good, shorter = good, otherKind = good, magic = good;
  flipped[sf::kHeader + 10] ^= 1;
  shorter.resize(good.size() - 1);
  otherKind[8] = 5;
  magic[0] = 'X';
  const std::vector<Case> cases = {
      {"a bit flipped", 4, flipped, sf::Result::Damaged},
      {"cut short", 4, shorter, sf::Result::Damaged},
      {"header only", 4, std::vector<uint8_t>(good.begin(), good.begin() + 12), sf::Result::Damaged},
      {"another part's kind", 4, otherKind, sf::Result::Foreign},
      {"another slot's file", 2, good, sf::Result::Foreign},
      {"no state file", 4, magic, sf::Result::Foreign},
      {"empty", 4, {}, sf::Result::Foreign},
  };
  for (const Case& c : cases) {
    Write(c.slot, c.bytes);
    devices::EepromBase b(2);
    b.Fill(0x11);
    EXPECT_EQ(sf::Load(m_State, c.slot, b), c.want) << c.what;
    EXPECT_EQ(b.Bytes(), std::vector<uint8_t>(b.Size(), 0x11)) << c.what;
  }
}

TEST_F(StateFile, AFileLargerThanThePartIsRefused) {
  devices::EepromBase big(5), small(2);
  ASSERT_GT(big.Size(), small.Size());
  ASSERT_TRUE(sf::Save(m_State, 1, big));
  small.Fill(0x22);
  EXPECT_NE(sf::Load(m_State, 1, small), sf::Result::Loaded);
  EXPECT_EQ(small.Bytes(), std::vector<uint8_t>(small.Size(), 0x22));
}

// A file sound as a file may still hold module data cut in the middle of an update: such a file
// is damaged too, and the part keeps what it had.
TEST_F(StateFile, ModuleDataThatDoNotReadCleanlyAreDamaged) {
  const modimage::Image* im = modimage::Find("mainboard");
  ASSERT_NE(im, nullptr);
  devices::EepromBase image(int(im->eepromType));
  image.Load(im->data, im->length);
  ASSERT_EQ(sf::ChainFault(image.Bytes()), "");
  const std::vector<uint8_t> good = image.Bytes();
  auto put16 = [](std::vector<uint8_t>& v, size_t at, uint16_t x) {
    v[at] = uint8_t(x);
    v[at + 1] = uint8_t(x >> 8);
  };
  // The first block behind the identity, and where the chain ends.
  const size_t first = 44;
  size_t end = first;
  while (good[end] != 0xFF || good[end + 1] != 0xFF) end += size_t(good[end + 2] | good[end + 3] << 8);
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
    const char* fault;   // what the reason names
  };
  const Case cases[] = {
      {"erased", [](auto& v) { std::fill(v.begin(), v.end(), 0xFF); }, "identity"},
      {"identity checksum", [](auto& v) { v[30] ^= 1; }, "identity"},
      {"block checksum", [&](auto& v) { v[first + 9] ^= 1; }, "checksum"},
      {"zero length", [&](auto& v) { put16(v, first + 2, 0); }, "malformed"},
      {"odd length", [&](auto& v) { put16(v, first + 2, 9); }, "malformed"},
      {"block beyond the part", [&](auto& v) { put16(v, end, 1); put16(v, end + 2, 0xFFF0); }, "beyond"},
      // A block written over the old marker before its own marker: what a stop between two
      // write cycles of an append leaves.
      {"half an append", [&](auto& v) { put16(v, end, 17999); put16(v, end + 2, 12); }, "checksum"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    c.spoil(bad);
    EXPECT_NE(sf::ChainFault(bad).find(c.fault), std::string::npos) << c.what << ": " << sf::ChainFault(bad);
    devices::EepromBase file(image.Type()), part(image.Type());
    file.Load(bad.data(), uint32_t(bad.size()));
    ASSERT_TRUE(sf::Save(m_State, 4, file));
    part.Fill(0x11);
    EXPECT_EQ(sf::LoadModule(m_State, 4, part), sf::Result::BadChain) << c.what;
    EXPECT_EQ(part.Bytes(), std::vector<uint8_t>(part.Size(), 0x11)) << c.what;
  }
  // The untouched image loads.
  ASSERT_TRUE(sf::Save(m_State, 4, image));
  devices::EepromBase part(image.Type());
  EXPECT_EQ(sf::LoadModule(m_State, 4, part), sf::Result::Loaded);
  EXPECT_EQ(part.Bytes(), good);
  EXPECT_STRNE(sf::Describe(sf::Result::BadChain), sf::Describe(sf::Result::Damaged));
}

// The names in the directory, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string Contents(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Whatever stands at the temporary name a write once used, or at the file itself, is never
// written through: the file is written whole under a fresh name and renamed into place.
TEST_F(StateFile, AWriteGoesThroughNoPlantedLinkOrFile) {
  const std::string outside = m_Dir + "-outside";
  const std::string path = sf::PathOf(m_Dir, 4);
  struct Case {
    const char* what;
    std::string at;    // where something is planted
    bool fifo;         // a FIFO there, else a link to the file outside
  };
  const Case cases[] = {
      {"a link at the old temporary name", path + ".tmp", false},
      {"a FIFO at the old temporary name", path + ".tmp", true},
      {"a link in place of the file", path, false},
  };
  devices::EepromBase a(2);
  a.Fill(0x5A);
  for (const Case& c : cases) {
    { std::ofstream(outside) << "not the receiver's"; }
    if (c.fifo)
      ASSERT_EQ(::mkfifo(c.at.c_str(), 0644), 0) << c.what;
    else
      ASSERT_EQ(::symlink(outside.c_str(), c.at.c_str()), 0) << c.what;
    ASSERT_TRUE(sf::Save(m_State, 4, a)) << c.what;
    EXPECT_EQ(Contents(outside), "not the receiver's") << c.what;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << c.what;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
    devices::EepromBase b(2);
    EXPECT_EQ(sf::Load(m_State, 4, b), sf::Result::Loaded) << c.what;
    EXPECT_EQ(b.Bytes(), a.Bytes()) << c.what;
    // Nothing but the file and what was planted beside it: no temporary file stays.
    std::vector<std::string> want = {"eeprom-slot4.state"};
    if (c.at != path) want.push_back("eeprom-slot4.state.tmp");
    EXPECT_EQ(Names(m_Dir), want) << c.what;
    std::filesystem::remove_all(m_Dir);
    ASSERT_TRUE(std::filesystem::create_directory(m_Dir));
    m_State = Opened(m_Dir);
  }
  std::remove(outside.c_str());
  // A write the host refuses (a directory in place of the file) leaves no temporary file either.
  ASSERT_TRUE(std::filesystem::create_directories(path + "/inside"));
  EXPECT_FALSE(sf::Save(m_State, 4, a));
  EXPECT_EQ(Names(m_Dir), std::vector<std::string>{"eeprom-slot4.state"});
}

// A state file that is no regular file is never opened (a FIFO would wait for a writer for
// ever): it is named as such and the part keeps its contents.
TEST_F(StateFile, AFileThatIsNoRegularFileIsNotRead) {
  devices::EepromBase good(2);
  good.Fill(0x5A);
  ASSERT_TRUE(sf::Save(m_State, 1, good));
  const std::string path = sf::PathOf(m_Dir, 4);
  const std::vector<std::function<int()>> plant = {
      [&] { return ::mkfifo(path.c_str(), 0644); },
      [&] { return ::symlink(sf::PathOf(m_Dir, 1).c_str(), path.c_str()); },   // a sound file's
      [&] { return ::mkdir(path.c_str(), 0755); },
  };
  for (size_t i = 0; i < plant.size(); ++i) {
    ASSERT_EQ(plant[i](), 0) << i;
    devices::EepromBase part(2);
    part.Fill(0x11);
    EXPECT_EQ(sf::Load(m_State, 4, part), sf::Result::NotRegular) << i;
    EXPECT_EQ(part.Bytes(), std::vector<uint8_t>(part.Size(), 0x11)) << i;
    std::filesystem::remove(path);
  }
  EXPECT_NE(std::string(sf::Describe(sf::Result::NotRegular)).find("not a regular file"), std::string::npos);
}

// A file that cannot be used moves aside, whatever it is, and one kept before stays.
TEST_F(StateFile, AFileThatCannotBeUsedIsKeptAside) {
  const std::string path = sf::PathOf(m_Dir, 4);
  { std::ofstream(path) << "first"; }
  EXPECT_EQ(sf::KeepAside(m_State, 4), path + ".damaged");
  { std::ofstream(path) << "second"; }
  EXPECT_EQ(sf::KeepAside(m_State, 4), path + ".damaged.2");
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  EXPECT_EQ(sf::KeepAside(m_State, 4), path + ".damaged.3");
  EXPECT_EQ(Contents(path + ".damaged"), "first");
  EXPECT_EQ(Contents(path + ".damaged.2"), "second");
  struct stat st {};
  ASSERT_EQ(::lstat((path + ".damaged.3").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(::lstat(path.c_str(), &st), -1);
  std::string why;
  EXPECT_EQ(sf::KeepAside(m_State, 4, &why), "");   // nothing there to keep
  EXPECT_FALSE(why.empty());
}

// 99 copies are kept at most: past them the file stays where it is, and a name freed among them is
// taken again.
TEST_F(StateFile, PastNinetyNineKeptCopiesTheFileStays) {
  const std::string path = sf::PathOf(m_Dir, 4);
  for (int n = 1; n <= 99; ++n) {
    const std::string copy = path + ".damaged" + (n == 1 ? "" : "." + std::to_string(n));
    std::ofstream(copy) << "copy " << n;
  }
  { std::ofstream(path) << "hundredth"; }
  std::string why;
  EXPECT_EQ(sf::KeepAside(m_State, 4, &why), "");
  EXPECT_EQ(why, "99 damaged files are kept already");
  EXPECT_EQ(Contents(path), "hundredth");
  EXPECT_EQ(::access((path + ".damaged.100").c_str(), F_OK), -1);
  EXPECT_EQ(Contents(path + ".damaged.99"), "copy 99");
  ASSERT_EQ(::unlink((path + ".damaged.50").c_str()), 0);
  EXPECT_EQ(sf::KeepAside(m_State, 4), path + ".damaged.50");
  EXPECT_EQ(Contents(path + ".damaged.50"), "hundredth");
}

// Messages name a file DIR/NAME, however DIR was written.
TEST_F(StateFile, FilesAreNamedBelowTheDirectoryAsGiven) {
  EXPECT_EQ(Opened(m_Dir + "/").PathOf("eeprom-slot4.state"), m_Dir + "/eeprom-slot4.state");
  EXPECT_EQ(Opened(m_Dir + "//").PathOf("x"), m_Dir + "/x");
  EXPECT_EQ(Opened("/").PathOf("x"), "/x");
}

// What a stop in the middle of a write leaves is removed at the next start: the temporary files
// of the state files, and only those, only when they are files.
TEST_F(StateFile, LeftoverTemporaryFilesAreRemoved) {
  const std::string base = sf::PathOf(m_Dir, 4);
  { std::ofstream(base + ".Ab3dEf7h.tmp") << "half"; }
  { std::ofstream(sf::PathOf(m_Dir, 0) + ".zzzzzzzz.tmp") << "half"; }
  { std::ofstream(base + ".tmp") << "not of this form"; }
  { std::ofstream(m_Dir + "/notes.Ab3dEf7h.tmp") << "someone's"; }
  ASSERT_EQ(::symlink("/nonexistent", (base + ".Zz9yXw8v.tmp").c_str()), 0);
  sf::RemoveTemporaries(m_State);
  EXPECT_EQ(Names(m_Dir), (std::vector<std::string>{"eeprom-slot4.state.Zz9yXw8v.tmp", "eeprom-slot4.state.tmp",
                                                    "notes.Ab3dEf7h.tmp"}));
}

// The names a receiver keeps in a state directory, which nothing else may write over: a slot's
// file as NameOf writes it, the lock file and the temporaries of either; nothing else there.
TEST(StateFileNames, OwnNamesAreTheSlotsTheLockAndTheirTemporaries) {
  const struct {
    std::string name;
    const char* what;   // null: not a receiver's
  } cases[] = {
      {sf::NameOf(0), "the state file of slot 0"},
      {sf::NameOf(4), "the state file of slot 4"},
      {"eeprom-slot9.state", "the state file of slot 9"},   // a slot this board has no module in
      {"eeprom-slot255.state", "the state file of slot 255"},
      {"kz720.lock", "the lock file"},
      {"eeprom-slot4.state.Ab3dEf7h.tmp", "a temporary of the state file of slot 4"},
      {"kz720.lock.zzzzzzzz.tmp", "a temporary of the lock file"},
      {"eeprom-slot4.state.damaged", nullptr},   // kept aside: the user's to keep or take
      {"eeprom-slot4.state.damaged.2", nullptr},
      {"eeprom-slot4.state.tmp", nullptr},
      {"eeprom-slot4.state.Ab3dEf7.tmp", nullptr},
      {"eeprom-slot4.state.Ab3d-f7h.tmp", nullptr},
      {"eeprom-slot04.state", nullptr},
      {"eeprom-slot256.state", nullptr},
      {"eeprom-slot1000.state", nullptr},
      {"eeprom-slot-1.state", nullptr},
      {"eeprom-slot.state", nullptr},
      {"eeprom-slotX.state", nullptr},
      {"eeprom-slotX.state.Ab3dEf7h.tmp", nullptr},
      {"eeprom-slot4.stat", nullptr},
      {"xeeprom-slot4.state", nullptr},
      {"kz720.lock.tmp", nullptr},
      {"kz720.lockx", nullptr},
      {"notes.Ab3dEf7h.tmp", nullptr},
      {"cap", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    std::string what = "untouched";
    EXPECT_EQ(sf::IsOwnName(c.name, &what), c.what != nullptr) << c.name;
    EXPECT_EQ(what, c.what != nullptr ? c.what : "untouched") << c.name;
  }
}

// An own name is kept in this run's state directory, named by any path, and in a directory that
// holds a receiver's lock file; elsewhere it is anyone's.
TEST_F(StateFile, OwnNamesAreKeptInAStateDirectoryOnly) {
  const std::string plain = m_Dir + "/plain", other = m_Dir + "/other";
  ASSERT_TRUE(std::filesystem::create_directory(plain));
  ASSERT_TRUE(std::filesystem::create_directory(other));
  { std::ofstream(other + "/kz720.lock") << "4711\n"; }
  auto kept = [](const std::string& dir, const std::string& name, const std::string& mine) {
    const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << dir;
    const std::string why = sf::KeptThere(fd, name, mine);
    ::close(fd);
    return why;
  };
  EXPECT_EQ(kept(plain, "eeprom-slot4.state", m_Dir), "");
  EXPECT_EQ(kept(plain, "eeprom-slot4.state", plain + "/."),
            "it is the state file of slot 4 in this run's state directory");
  EXPECT_EQ(kept(plain, "notes", plain), "");
  EXPECT_EQ(kept(other, "kz720.lock", ""), "it is the lock file in a kz720 state directory (it holds kz720.lock)");
  EXPECT_EQ(kept(other, "eeprom-slot1.state.Ab3dEf7h.tmp", plain),
            "it is a temporary of the state file of slot 1 in a kz720 state directory (it holds kz720.lock)");
  EXPECT_EQ(kept(other, "eeprom-slot1.state.damaged", ""), "");
  // A lock file's name on something else is no receiver's lock.
  ASSERT_EQ(::symlink("other/kz720.lock", (plain + "/kz720.lock").c_str()), 0);
  EXPECT_EQ(kept(plain, "eeprom-slot4.state", ""), "");
  // The lock file's name is refused anywhere: a folder that holds one is taken for a state
  // directory, and a start there puts its own in its place.
  const std::string empty = m_Dir + "/empty";
  ASSERT_TRUE(std::filesystem::create_directory(empty));
  EXPECT_EQ(kept(empty, "kz720.lock", ""),
            "it is the name of a state directory's lock file: a folder that holds a kz720.lock is taken for a kz720 "
            "state directory");
  EXPECT_EQ(kept(empty, "kz720.lock.Ab3dEf7h.tmp", ""), "");
  EXPECT_EQ(Names(empty), std::vector<std::string>{});
}

int LockInChild(const std::string& dir, long holder, bool killSelf = false);

// A running receiver's state directory whose lock file someone removed is still its: the lock it
// holds on the directory itself tells, and the look at it holds nothing for longer than a moment.
TEST_F(StateFile, ADirectoryWhoseLockIsHeldKeepsItsNamesWithoutItsLockFile) {
  const std::string run = m_Dir + "/run";
  ASSERT_TRUE(std::filesystem::create_directory(run));
  const int dirFd = ::open(run.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  ASSERT_EQ(sf::LockDir(Opened(run)).result, sf::DirLock::Taken);
  ASSERT_EQ(::unlink((run + "/kz720.lock").c_str()), 0);
  const std::string running = " in a running kz720's state directory (the directory is locked)";
  EXPECT_EQ(sf::KeptThere(dirFd, "eeprom-slot4.state", ""), "it is the state file of slot 4" + running);
  EXPECT_EQ(sf::KeptThere(dirFd, "eeprom-slot0.state.Ab3dEf7h.tmp", ""),
            "it is a temporary of the state file of slot 0" + running);
  EXPECT_EQ(sf::KeptThere(dirFd, "kz720.lock", ""), "it is the lock file" + running);
  EXPECT_EQ(sf::KeptThere(dirFd, "notes", ""), "");
  // A second one on it is still refused, and the looks left it no lock of theirs.
  const int second = LockInChild(run, 0);
  EXPECT_TRUE(WIFEXITED(second) && WEXITSTATUS(second) == 1) << second;
  ::close(dirFd);
}

// A start that meets the look of another program (a capture asking whether the directory is in
// use) waits the moment out and takes the directory; a lock held past the start's looks is a
// holder's. In real time: a look let go only after the start gave up (a loaded host) is not judged.
TEST_F(StateFile, AStartWaitsOutAnotherProgramsLook) {
  using Steady = std::chrono::steady_clock;
  const struct {
    const char* what;
    int heldMs;
    sf::DirLock::Kind result;
  } cases[] = {
      {"a holder", 5000, sf::DirLock::InUse},
      {"a look of 20 ms", 20, sf::DirLock::Taken},   // last: not judged ends the test
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = m_Dir + "/look" + std::to_string(n++);
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    int ready[2], gone[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(gone), 0);
    // The look in a process of its own: a descriptor this one forked with would hold it too.
    const pid_t looker = ::fork();
    if (looker == 0) {
      const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const char r = fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) == 0 ? 'y' : 'n';
      if (::write(ready[1], &r, 1) != 1) ::_exit(2);
      ::usleep(useconds_t(c.heldMs) * 1000);
      ::close(fd);
      const int64_t at = Steady::now().time_since_epoch().count();
      (void)!::write(gone[1], &at, sizeof at);
      ::_exit(0);
    }
    ::close(gone[1]);
    char r = 0;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    ASSERT_EQ(r, 'y');
    const sf::DirLock l = sf::LockDir(Opened(dir));
    const int64_t returned = Steady::now().time_since_epoch().count();
    if (c.result == sf::DirLock::InUse) ::kill(looker, SIGKILL);
    int64_t letGo = INT64_MAX;
    if (::read(gone[0], &letGo, sizeof letGo) != ssize_t(sizeof letGo)) letGo = INT64_MAX;
    ::waitpid(looker, nullptr, 0);
    ::close(ready[0]), ::close(ready[1]), ::close(gone[0]);
    if (c.result == sf::DirLock::Taken && l.result != c.result && letGo >= returned)
      GTEST_SKIP() << "not judged: the look of " << c.heldMs << " ms was let go only "
                   << double(letGo - returned) / 1e9 << " s after the start had given up (a loaded host)";
    EXPECT_EQ(l.result, c.result);
  }
}

// A replay capture of another kz720's made in a folder that later becomes a state directory: the
// start finds it held, and neither removes nor moves it, whether it has a temporary's name or a
// slot's; what no one holds is cleaned up as before.
TEST_F(StateFile, AFileAnotherProgramHoldsIsLeftAlone) {
  const std::vector<std::string> held = {"eeprom-slot0.state", "eeprom-slot0.state.ABCDEFGH.tmp",
                                         "kz720.lock.ABCDEFGH.tmp"};
  for (const std::string& name : held) std::ofstream(m_Dir + "/" + name) << "captured by " << name;
  std::ofstream(m_Dir + "/eeprom-slot1.state") << "a damaged one";
  std::ofstream(m_Dir + "/eeprom-slot1.state.Zz9yXw8v.tmp") << "half a write";
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(ready[0]), ::close(done[1]);   // the parent's end gone, done reads its end
    // Opened as a capture is, which locks it at once.
    std::vector<std::unique_ptr<devices::CaptureFile>> files;
    std::string why;
    for (const std::string& name : held) files.push_back(devices::CaptureFile::Open(m_Dir + "/" + name, why));
    char c = 'y';
    for (auto& f : files) c = f != nullptr ? c : 'n';
    if (::write(ready[1], &c, 1) != 1 || ::read(done[0], &c, 1) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(ready[1]), ::close(done[0]);
  // However the test ends, the holder ends with it.
  struct Release {
    int fd;
    pid_t pid;
    void Now() {
      if (fd < 0) return;
      ::close(fd);
      ::waitpid(pid, nullptr, 0);
      fd = -1;
    }
    ~Release() { Now(); }
  } release{done[1], holder};
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');

  const std::vector<sf::Held> found = sf::HeldByOthers(m_State);
  ASSERT_EQ(found.size(), held.size());
  for (size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].name, held[i]);
    EXPECT_EQ(found[i].holder, long(holder));
    EXPECT_EQ(found[i].temporary, i != 0);
  }
  sf::RemoveTemporaries(m_State);
  std::string why;
  EXPECT_EQ(sf::KeepAside(m_State, 0, &why), "");
  EXPECT_EQ(why, "process " + std::to_string(holder) + " holds it locked (another kz720 captures there)");
  EXPECT_EQ(sf::KeepAside(m_State, 1), sf::PathOf(m_Dir, 1) + ".damaged");
  EXPECT_EQ(Names(m_Dir), (std::vector<std::string>{"eeprom-slot0.state", "eeprom-slot0.state.ABCDEFGH.tmp",
                                                    "eeprom-slot1.state.damaged", "kz720.lock.ABCDEFGH.tmp"}));
  for (const std::string& name : held) EXPECT_EQ(Contents(m_Dir + "/" + name), "captured by " + name);

  release.Now();
  // Its locks went with it.
  EXPECT_TRUE(sf::HeldByOthers(m_State).empty());
}

// One process at a time on a directory: another is told who holds it, and the lock goes with
// its holder however that ends.
// The result of LockDir in a child process, as its exit status: 0 taken, 1 in use by `holder`.
int LockInChild(const std::string& dir, long holder, bool killSelf) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    devices::hostfile::Directory d;
    const sf::DirLock l = d.Open(dir) ? sf::LockDir(d) : sf::DirLock{};
    if (killSelf) ::raise(SIGKILL);
    ::_exit(l.result == sf::DirLock::Taken ? 0 : l.result == sf::DirLock::InUse && l.holder == holder ? 1 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST_F(StateFile, ADirectoryIsOneProcesssAtATime) {
  const std::string other = m_Dir + "/other";
  ASSERT_TRUE(std::filesystem::create_directory(other));
  // A holder killed with the lock in hand leaves it free.
  const int killed = LockInChild(other, 0, true);
  EXPECT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL);
  EXPECT_EQ(sf::LockDir(Opened(other)).result, sf::DirLock::Taken);
  const int inUse = LockInChild(other, long(::getpid()), false);
  ASSERT_TRUE(WIFEXITED(inUse));
  EXPECT_EQ(WEXITSTATUS(inUse), 1);
  // What the lock file is must be a file: a planted link or FIFO is refused, never followed.
  ASSERT_EQ(::mkfifo((m_Dir + "/kz720.lock").c_str(), 0644), 0);
  const sf::DirLock l = sf::LockDir(m_State);
  EXPECT_EQ(l.result, sf::DirLock::Refused);
  EXPECT_NE(l.why.find("not a regular file"), std::string::npos) << l.why;
}

// The state directory is the one its path named at the open. Moved away after that and another
// directory put at the path by a link (at DIR itself or at a directory above it), every write,
// read, keeping aside, removal and lock stays in the directory opened, now under its new name,
// and the other directory is never touched; messages still name the files by the path given.
TEST_F(StateFile, TheDirectoryOpenedStaysTheOneUsed) {
  struct Case {
    const char* what;
    std::string dir;     // the path it is opened by
    std::string moved;   // what is moved away and has a link put at its path
  };
  const Case cases[] = {
      {"DIR moved, a link to another directory at its path", m_Dir + "/a/state", m_Dir + "/a/state"},
      {"a directory above DIR moved, a link at its path", m_Dir + "/b/state", m_Dir + "/b"},
  };
  // The regular files below a directory, links not followed.
  auto files = [](const std::string& top) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(top))
      if (e.is_regular_file() && !e.is_symlink()) found.push_back(e.path());
    return found;
  };
  const std::string foreign = "not a state file";
  for (const Case& c : cases) {
    ASSERT_TRUE(std::filesystem::create_directories(c.dir)) << c.what;
    const devices::hostfile::Directory dir = Opened(c.dir);
    devices::EepromBase a(2);
    a.Fill(0x5A);
    ASSERT_TRUE(sf::Save(dir, 4, a)) << c.what;
    { std::ofstream(sf::PathOf(c.dir, 1) + ".Ab3dEf7h.tmp") << "half"; }
    { std::ofstream(sf::PathOf(c.dir, 3)) << foreign; }
    // Moved away, and another directory with what the path below the link needs in its place.
    const std::string away = c.moved + "-moved", other = c.moved + "-other";
    const std::string now = away + c.dir.substr(c.moved.size());   // where the directory is now
    ASSERT_EQ(::rename(c.moved.c_str(), away.c_str()), 0) << c.what;
    ASSERT_TRUE(std::filesystem::create_directories(other + c.dir.substr(c.moved.size()))) << c.what;
    ASSERT_EQ(::symlink(other.c_str(), c.moved.c_str()), 0) << c.what;

    a.Fill(0x6B);
    EXPECT_TRUE(sf::Save(dir, 4, a)) << c.what;
    devices::EepromBase b(2);
    EXPECT_EQ(sf::Load(dir, 4, b), sf::Result::Loaded) << c.what;
    EXPECT_EQ(b.Bytes(), a.Bytes()) << c.what;
    EXPECT_EQ(sf::KeepAside(dir, 3), sf::PathOf(c.dir, 3) + ".damaged") << c.what;
    sf::RemoveTemporaries(dir);
    EXPECT_EQ(sf::LockDir(dir).result, sf::DirLock::Taken) << c.what;

    EXPECT_EQ(files(other), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(Names(now), (std::vector<std::string>{"eeprom-slot3.state.damaged", "eeprom-slot4.state", "kz720.lock"}))
        << c.what;
    devices::EepromBase kept(2);
    EXPECT_EQ(sf::Load(Opened(now), 4, kept), sf::Result::Loaded) << c.what;
    EXPECT_TRUE(kept.Bytes() == a.Bytes()) << c.what << ": the file there is not the last one saved";
    EXPECT_EQ(Contents(sf::PathOf(now, 3) + ".damaged"), foreign) << c.what;
  }
}

// Whatever is at DIR/kz720.lock is never written: a file linked from outside DIR stays as it was,
// and a lock file of this process's own takes the name; what is no regular file is refused.
TEST_F(StateFile, TheLockFileIsNeverWrittenThrough) {
  struct Case {
    const char* what;
    std::function<void(const std::string& at, const std::string& outside)> plant;
    bool taken;
  };
  const Case cases[] = {
      {"nothing", [](auto&, auto&) {}, true},
      {"a hard link to a file outside DIR", [](auto& at, auto& out) { ASSERT_EQ(::link(out.c_str(), at.c_str()), 0); },
       true},
      {"a file not of the lock's form", [](auto& at, auto&) { std::ofstream(at) << "someone's notes\n"; }, true},
      {"a lock file left unlocked", [](auto& at, auto&) { std::ofstream(at) << "12345\n"; }, true},
      {"a symbolic link to a file outside DIR",
       [](auto& at, auto& out) { ASSERT_EQ(::symlink(out.c_str(), at.c_str()), 0); }, false},
      {"a FIFO", [](auto& at, auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }, false},
      {"a directory", [](auto& at, auto&) { ASSERT_EQ(::mkdir(at.c_str(), 0755), 0); }, false},
  };
  const std::string outside = m_Dir + "/victim";
  int n = 0;
  for (const Case& c : cases) {
    const std::string dir = m_Dir + "/dir" + std::to_string(n++), at = dir + "/kz720.lock";
    ASSERT_TRUE(std::filesystem::create_directory(dir)) << c.what;
    { std::ofstream(outside, std::ios::trunc) << "data\n"; }
    struct stat before {};
    ASSERT_EQ(::stat(outside.c_str(), &before), 0);
    c.plant(at, outside);
    const sf::DirLock l = sf::LockDir(Opened(dir));
    struct stat after {}, lock {};
    ASSERT_EQ(::stat(outside.c_str(), &after), 0);
    EXPECT_EQ(Contents(outside), "data\n") << c.what;
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << c.what;
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << c.what;
    if (!c.taken) {
      EXPECT_EQ(l.result, sf::DirLock::Refused) << c.what;
      EXPECT_NE(l.why.find("not a regular file"), std::string::npos) << c.what << ": " << l.why;
      continue;
    }
    EXPECT_EQ(l.result, sf::DirLock::Taken) << c.what << ": " << l.why;
    EXPECT_EQ(after.st_nlink, 1u) << c.what << ": the outside file is still linked into DIR";
    ASSERT_EQ(::lstat(at.c_str(), &lock), 0) << c.what;
    EXPECT_TRUE(S_ISREG(lock.st_mode) && lock.st_nlink == 1) << c.what;
    EXPECT_EQ(Names(dir), std::vector<std::string>{"kz720.lock"}) << c.what << ": a temporary file stayed";
    // Another process is refused, told who holds it.
    const int other = LockInChild(dir, long(::getpid()));
    EXPECT_TRUE(WIFEXITED(other) && WEXITSTATUS(other) == 1) << c.what;
    // Read last: a close of any descriptor of the file ends this process's lock on it.
    EXPECT_EQ(Contents(at), std::to_string(::getpid()) + "\n") << c.what;
  }
  // A temporary lock file that a stop left is removed with the state files' ones.
  { std::ofstream(m_Dir + "/kz720.lock.Ab3dEf7h.tmp") << "1\n"; }
  sf::RemoveTemporaries(m_State);
  EXPECT_FALSE(std::filesystem::exists(m_Dir + "/kz720.lock.Ab3dEf7h.tmp"));
}

// A copy of a state directory made with hard links (cp -al) while a kz720 keeps its state in the
// original: the copy has a lock of its own, the original stays its holder's, and the holder's
// lock file is not touched.
TEST_F(StateFile, AHardLinkedCopyHasALockOfItsOwn) {
  const std::string orig = m_Dir + "/orig", copy = m_Dir + "/copy";
  ASSERT_TRUE(std::filesystem::create_directory(orig));
  ASSERT_EQ(sf::LockDir(Opened(orig)).result, sf::DirLock::Taken);
  struct stat held {}, now {};
  ASSERT_EQ(::stat((orig + "/kz720.lock").c_str(), &held), 0);
  ASSERT_TRUE(std::filesystem::create_directory(copy));
  ASSERT_EQ(::link((orig + "/kz720.lock").c_str(), (copy + "/kz720.lock").c_str()), 0);

  const int inCopy = LockInChild(copy, 0);
  EXPECT_TRUE(WIFEXITED(inCopy) && WEXITSTATUS(inCopy) == 0) << "the copy is refused";
  const int inOrig = LockInChild(orig, long(::getpid()));
  EXPECT_TRUE(WIFEXITED(inOrig) && WEXITSTATUS(inOrig) == 1) << "the original is taken from its holder";
  ASSERT_EQ(::stat((orig + "/kz720.lock").c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, held.st_ino);
  EXPECT_EQ(now.st_nlink, 1u);
  // Read last: a close of any descriptor of the file ends this process's lock on it.
  EXPECT_EQ(Contents(orig + "/kz720.lock"), std::to_string(::getpid()) + "\n");
}

// Processes that lock one directory at the same moment: exactly one holds it, however the
// directory starts (empty, a lock file left unlocked, one linked from elsewhere), in real time.
TEST_F(StateFile, SeveralAtTheSameMomentOneHolds) {
  constexpr int kProcesses = 4;
  for (int round = 0; round < 120; ++round) {
    const std::string dir = m_Dir + "/r" + std::to_string(round), at = dir + "/kz720.lock";
    // Each kind of round in turn: an empty directory, a leftover lock file, a hard link at its
    // name, and no directory yet (every start makes it, or finds it made by another).
    const int kind = round % 4;
    if (kind != 3) { ASSERT_TRUE(std::filesystem::create_directory(dir)); }
    if (kind == 1) std::ofstream(at) << "1\n";
    if (kind == 2) {
      std::ofstream(m_Dir + "/elsewhere" + std::to_string(round)) << "x\n";
      ASSERT_EQ(::link((m_Dir + "/elsewhere" + std::to_string(round)).c_str(), at.c_str()), 0);
    }
    int go[2], told[2], hold[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(told), 0);
    ASSERT_EQ(::pipe(hold), 0);
    pid_t kids[kProcesses];
    for (pid_t& kid : kids) {
      kid = ::fork();
      if (kid == 0) {
        ::close(go[1]), ::close(told[0]), ::close(hold[1]);
        char b;
        (void)!::read(go[0], &b, 1);   // the start: the parent's end closes
        devices::hostfile::Directory d;
        const sf::DirLock l = sf::OpenDir(dir, d).empty() ? sf::LockDir(d) : sf::DirLock{};
        const char r = l.result == sf::DirLock::Taken ? 'T' : l.result == sf::DirLock::InUse ? 'I' : '?';
        (void)!::write(told[1], &r, 1);
        (void)!::read(hold[0], &b, 1);   // each keeps what it has until all have told
        ::_exit(0);
      }
    }
    ::close(go[0]), ::close(told[1]), ::close(hold[0]);
    ::close(go[1]);
    std::string results;
    char r;
    while (results.size() < kProcesses && ::read(told[0], &r, 1) == 1) results += r;
    ::close(hold[1]);
    for (pid_t kid : kids) ::waitpid(kid, nullptr, 0);
    ::close(told[0]);
    std::sort(results.begin(), results.end());
    ASSERT_EQ(results, std::string(kProcesses - 1, 'I') + "T") << "round " << round;
  }
}

}  // namespace
