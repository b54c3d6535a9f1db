// Module EEPROM contents kept in files across runs.
#include "devices/statefile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "devices/hostfile.h"

namespace devices::statefile {

namespace {

void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
// Module data are little-endian.
uint32_t Le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t Le32(const uint8_t* p) { return Le16(p) | Le16(p + 2) << 16; }
uint16_t WordSum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += Le16(p + i);
  return uint16_t(sum);
}

}  // namespace

uint32_t Crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

std::vector<uint8_t> Encode(int kind, int slot, const std::vector<uint8_t>& contents) {
  std::vector<uint8_t> f(kHeader + contents.size(), 0);
  std::memcpy(f.data(), kMagic, sizeof kMagic);
  f[8] = uint8_t(kind);
  f[9] = uint8_t(slot);
  Put32(&f[12], uint32_t(contents.size()));
  Put32(&f[16], Crc32(contents.data(), contents.size()));
  if (!contents.empty()) std::memcpy(&f[kHeader], contents.data(), contents.size());
  return f;
}

Result Decode(const std::vector<uint8_t>& file, int kind, int slot, uint32_t size, std::vector<uint8_t>& contents) {
  if (file.size() < sizeof kMagic || std::memcmp(file.data(), kMagic, sizeof kMagic) != 0) return Result::Foreign;
  if (file.size() < kHeader) return Result::Damaged;
  if (file[8] != uint8_t(kind) || file[9] != uint8_t(slot) || Get32(&file[12]) != size) return Result::Foreign;
  if (file.size() != kHeader + size || Crc32(&file[kHeader], size) != Get32(&file[16])) return Result::Damaged;
  contents.assign(file.begin() + kHeader, file.end());
  return Result::Loaded;
}

std::string OpenDir(const std::string& path, hostfile::Directory& dir) {
  int err = 0;
  if (dir.Open(path, &err)) return "";
  if (err == ENOENT) {
    // Another start may make it in between: then it is opened as it is.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
      return std::string("it cannot be made: ") + std::strerror(errno);
    if (dir.Open(path, &err)) return "";
  }
  // Something that is there but no directory, or a path through something that is none.
  struct stat st {};
  if (err == ENOTDIR && ::stat(path.c_str(), &st) == 0) return "it is not a directory";
  return std::strerror(err);
}

namespace {

// The names a receiver keeps in a state directory, written once: a slot's file is the prefix, the
// slot in decimal and the suffix; beside them the lock file, and each one's temporaries.
constexpr char kLockName[] = "kz720.lock";
constexpr char kSlotPrefix[] = "eeprom-slot";
constexpr char kSlotSuffix[] = ".state";
// A slot is kept in a byte of its file.
constexpr int kSlotMax = 255;

enum class Own { None, Lock, LockTemporary, Slot, SlotTemporary };

// The slot whose file `name` is, written as NameOf writes it (no sign, no leading zero); -1 if none.
int SlotOfName(const std::string& name) {
  const size_t prefix = sizeof kSlotPrefix - 1, suffix = sizeof kSlotSuffix - 1;
  if (name.size() <= prefix + suffix || name.compare(0, prefix, kSlotPrefix) != 0 ||
      name.compare(name.size() - suffix, suffix, kSlotSuffix) != 0)
    return -1;
  const std::string digits = name.substr(prefix, name.size() - prefix - suffix);
  if (digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return -1;
  int slot = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return -1;
    slot = slot * 10 + (c - '0');
  }
  return slot <= kSlotMax ? slot : -1;
}

// Which of the names a receiver keeps `name` is; a slot's number in `slot`.
Own OwnKind(const std::string& name, int& slot) {
  if (name == kLockName) return Own::Lock;
  if (hostfile::IsTemporaryOf(name, kLockName)) return Own::LockTemporary;
  // A temporary's fresh part holds no dot: the slot's name ends at the first suffix.
  const size_t end = name.find(kSlotSuffix);
  if (end == std::string::npos) return Own::None;
  const std::string file = name.substr(0, end + sizeof kSlotSuffix - 1);
  if ((slot = SlotOfName(file)) < 0) return Own::None;
  if (name == file) return Own::Slot;
  return hostfile::IsTemporaryOf(name, file) ? Own::SlotTemporary : Own::None;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether a process holds the lock of the directory open at `dirFd` (O_PATH will do). Asked with a
// shared lock of a moment, which a start on the directory waits out (LockDir); false when it
// cannot be asked (a directory that may only be searched, a file system without such locks).
bool DirLockHeld(int dirFd) {
  const int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// Who holds a lock on the file open at `fd`, as the lock tells: -1 nobody, 0 a holder whose number
// is not known (in another PID namespace).
long LockedBy(int fd) {
  struct flock held {};
  held.l_type = F_WRLCK;
  held.l_whence = SEEK_SET;
  if (::fcntl(fd, F_GETLK, &held) != 0 || held.l_type == F_UNLCK) return -1;
  return held.l_pid > 0 ? long(held.l_pid) : 0;
}

// The holder of a lock on the regular file `name` in the directory (only looked at, never
// written): -1 when there is none or no such file.
long HolderOf(int dirFd, const char* name) {
  const int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  const long h = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? LockedBy(fd) : -1;
  ::close(fd);
  return h;
}

}  // namespace

std::string NameOf(int slot) { return kSlotPrefix + std::to_string(slot) + kSlotSuffix; }

bool IsOwnName(const std::string& name, std::string* what) {
  int slot = -1;
  const Own kind = OwnKind(name, slot);
  if (what != nullptr) {
    const std::string file = "the state file of slot " + std::to_string(slot);
    switch (kind) {
      case Own::Lock: *what = "the lock file"; break;
      case Own::LockTemporary: *what = "a temporary of the lock file"; break;
      case Own::Slot: *what = file; break;
      case Own::SlotTemporary: *what = "a temporary of " + file; break;
      case Own::None: break;
    }
  }
  return kind != Own::None;
}

std::string KeptThere(int dirFd, const std::string& name, const std::string& mine) {
  int slot = -1;
  const Own kind = OwnKind(name, slot);
  std::string what;
  if (!IsOwnName(name, &what)) return "";
  struct stat dir {}, st {};
  if (!mine.empty() && ::fstat(dirFd, &dir) == 0 && ::stat(mine.c_str(), &st) == 0 && SameFile(dir, st))
    return "it is " + what + " in this run's state directory";
  // Another receiver's, running or not: its lock file stays when it ends.
  if (::fstatat(dirFd, kLockName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    return "it is " + what + " in a kz720 state directory (it holds " + kLockName + ")";
  // A running receiver's whose lock file someone removed: the directory's own lock is what keeps
  // a second one away.
  if (DirLockHeld(dirFd)) return "it is " + what + " in a running kz720's state directory (the directory is locked)";
  // Anywhere: a folder that holds a file of that name is taken for a state directory, and a start
  // there puts its own lock file in its place.
  if (kind == Own::Lock)
    return std::string("it is the name of a state directory's lock file: a folder that holds a ") + kLockName +
           " is taken for a kz720 state directory";
  return "";
}

std::string PathOf(const std::string& dir, int slot) { return dir + "/" + NameOf(slot); }

Result Load(const hostfile::Directory& dir, int slot, EepromBase& part) {
  std::vector<uint8_t> file, contents;
  switch (dir.ReadRegular(NameOf(slot), kHeader + part.Size(), file)) {
    case hostfile::Read::Ok:
    case hostfile::Read::TooLarge: break;   // the length in the header tells
    case hostfile::Read::Missing: return Result::Missing;
    case hostfile::Read::NotRegular: return Result::NotRegular;
    default: return Result::Unreadable;
  }
  const Result r = Decode(file, part.Type(), slot, part.Size(), contents);
  if (r == Result::Loaded) part.Load(contents.data(), uint32_t(contents.size()));
  return r;
}

namespace {

// Walks the module data as the firmware reads them: the identity block, then blocks up to the end
// marker or the end of the area. `visit` sees each sound block (offset, type, length) and may stop
// the walk. The fault, or "" when the chain reads cleanly up to where it ended.
std::string WalkChain(const std::vector<uint8_t>& c, const std::function<bool(size_t, uint32_t, uint32_t)>& visit) {
  constexpr uint32_t kIdent = 44, kEnd = 0xFFFF;
  if (c.size() < kIdent + 4) return "too small for module data";
  const uint32_t version = Le16(&c[0]);
  if (version < 2 || version > 99 || Le16(&c[2]) != kIdent || WordSum(&c[0], kIdent) != 0)
    return "identity block invalid";
  const uint32_t area = Le32(&c[8]);
  const size_t device = c.size();
  for (size_t off = kIdent; off < area && off + 8 <= device;) {
    const uint32_t type = Le16(&c[off]), len = Le16(&c[off + 2]);
    if (type == kEnd) return "";
    const char* fault = nullptr;
    if (len < 8 || (len & 1) != 0) fault = "malformed block";
    else if (off + len > device) fault = "block beyond the part";
    else if (WordSum(&c[off], len) != 0) fault = "block checksum wrong";
    if (fault != nullptr) {
      char why[96];
      std::snprintf(why, sizeof why, "module data: %s at offset %zu", fault, off);
      return why;
    }
    if (visit && !visit(off, type, len)) return "";
    off += len;
  }
  return "";
}

}  // namespace

std::string ChainFault(const std::vector<uint8_t>& contents) { return WalkChain(contents, {}); }

long FindBlock(const std::vector<uint8_t>& contents, uint16_t type, uint32_t* length) {
  long at = -1;
  WalkChain(contents, [&](size_t off, uint32_t t, uint32_t len) {
    if (t != type) return true;
    at = long(off);
    if (length != nullptr) *length = len;
    return false;
  });
  return at;
}

Result LoadModule(const hostfile::Directory& dir, int slot, EepromBase& part) {
  EepromBase probe(part.Type());
  const Result r = Load(dir, slot, probe);
  if (r != Result::Loaded) return r;
  if (!ChainFault(probe.Bytes()).empty()) return Result::BadChain;
  part.Load(probe.Bytes().data(), probe.Size());
  return r;
}

bool Save(const hostfile::Directory& dir, int slot, EepromBase& part) {
  return Write(dir, slot, Encode(part.Type(), slot, part.Bytes()));
}

bool Write(const hostfile::Directory& dir, int slot, const std::vector<uint8_t>& file, std::string* why) {
  return dir.WriteWhole(NameOf(slot), file.data(), file.size(), why);
}

std::string KeepAside(const hostfile::Directory& dir, int slot, std::string* why) {
  const std::string from = NameOf(slot);
  // Another program's file (another kz720's replay capture) stays where it is written.
  const long holder = HolderOf(dir.Fd(), from.c_str());
  if (holder >= 0) {
    if (why != nullptr) *why = HeldText(holder);
    return "";
  }
  struct stat st {};
  for (int n = 1; n < 100; ++n) {
    const std::string to = from + ".damaged" + (n == 1 ? "" : "." + std::to_string(n));
    if (::fstatat(dir.Fd(), to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;   // one kept from before stays
    // A rename moves the name alone: whatever the file is, it is neither opened nor followed.
    if (::renameat(dir.Fd(), from.c_str(), dir.Fd(), to.c_str()) == 0) {
      ::fsync(dir.Fd());   // the file kept aside stays so after a crash of the host too
      return dir.PathOf(to);
    }
    if (why != nullptr) *why = std::strerror(errno);
    return "";
  }
  if (why != nullptr) *why = "99 damaged files are kept already";
  return "";
}

namespace {

// Calls `each` with every name in the directory that is a receiver's own, the lock file's aside.
void EachOwnName(const hostfile::Directory& dir, const std::function<void(const char*, Own)>& each) {
  // A descriptor of its own for the listing, which closedir closes: the directory's stays.
  const int fd = ::openat(dir.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* e = ::readdir(d)) {
    int slot = -1;
    const Own kind = OwnKind(e->d_name, slot);
    if (kind != Own::None && kind != Own::Lock) each(e->d_name, kind);
  }
  ::closedir(d);
}

}  // namespace

std::string HeldText(long holder) {
  return (holder > 0 ? "process " + std::to_string(holder) : std::string("another process")) +
         " holds it locked (another kz720 captures there)";
}

std::vector<Held> HeldByOthers(const hostfile::Directory& dir) {
  std::vector<Held> held;
  EachOwnName(dir, [&](const char* name, Own kind) {
    const long holder = HolderOf(dir.Fd(), name);
    if (holder >= 0) held.push_back(Held{name, holder, kind != Own::Slot});
  });
  std::sort(held.begin(), held.end(), [](const Held& a, const Held& b) { return a.name < b.name; });
  return held;
}

void RemoveTemporaries(const hostfile::Directory& dir) {
  EachOwnName(dir, [&](const char* name, Own kind) {
    if (kind != Own::SlotTemporary && kind != Own::LockTemporary) return;
    struct stat st {};
    // Only a file of ours: a link or anything else of that name is not touched, nor a file another
    // program holds locked (another kz720's replay capture).
    if (::fstatat(dir.Fd(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        HolderOf(dir.Fd(), name) < 0)
      ::unlinkat(dir.Fd(), name, 0);
  });
}

namespace {

// A write lock on the whole file, taken without waiting.
bool LockWhole(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  return ::fcntl(fd, F_SETLK, &fl) == 0;
}

// Who holds a lock on the file open at `fd`: -1 nobody, 0 a holder whose number is not known.
long Holder(int fd) {
  long pid = LockedBy(fd);
  if (pid < 0) return -1;
  if (pid == 0) {
    // A holder in another PID namespace: the number it wrote.
    char text[24] = {};
    pid = ::pread(fd, text, sizeof text - 1, 0) > 0 ? std::strtol(text, nullptr, 10) : 0;
  }
  return pid > 0 ? pid : 0;
}

// The holder of the lock file now at its name (only read, never written), -1 if none.
long HolderAtName(const hostfile::Directory& dir) {
  const int fd = ::openat(dir.Fd(), kLockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  const long h = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? Holder(fd) : -1;
  ::close(fd);
  return h;
}

}  // namespace

DirLock LockDir(const hostfile::Directory& dir) {
  DirLock l;
  const std::string path = dir.PathOf(kLockName);
  // The directory itself is locked for the run, on a descriptor of its own. A copy made with hard
  // links (cp -al) is another directory with a lock of its own, though its lock file is the same
  // file; and starts on one directory come one at a time, so what is at the lock file's name is
  // looked at and replaced with no other start in between.
  int guard = ::openat(dir.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (guard >= 0) {
    int err = ::flock(guard, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    // The holder locks its lock file before that file takes the name: at most a moment. Another
    // program asking whether the directory is in use (a capture named there) holds its lock for a
    // moment too: that one lets go.
    for (int look = 0; err == EWOULDBLOCK && look < 50; ++look) {
      if ((l.holder = HolderAtName(dir)) >= 0) break;
      ::usleep(10'000);
      err = ::flock(guard, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    }
    if (err != 0) {
      ::close(guard);
      guard = -1;
      if (err == EWOULDBLOCK) {
        l.result = DirLock::InUse;
        if (l.holder < 0) l.holder = 0;
        return l;
      }
      // A file system without directory locks: the lock file alone.
    }
    l.holder = 0;
  }
  const bool guarded = guard >= 0;
  int mine = -1, old = -1;
  auto end = [&](DirLock::Kind result, const std::string& why) {
    if (old >= 0) ::close(old);
    if (mine >= 0) ::close(mine);
    if (guard >= 0) ::close(guard);
    l.result = result;
    l.why = why;
    return l;
  };
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (old >= 0) ::close(old), old = -1;
    if (mine >= 0) ::close(mine), mine = -1;
    struct stat st {}, now {};
    const bool there = ::fstatat(dir.Fd(), kLockName, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!there && errno != ENOENT) return end(DirLock::Refused, path + ": " + std::strerror(errno));
    if (there && !S_ISREG(st.st_mode)) return end(DirLock::Refused, path + " is not a regular file");
    if (there) {
      // The file there is never written: it may be linked from elsewhere, or be no file of ours.
      // Without the directory's lock, a file is replaced only by the holder of its own lock.
      const int how = (guarded ? O_RDONLY : O_RDWR) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
      old = ::openat(dir.Fd(), kLockName, how);
      if (old < 0 && errno == ENOENT) continue;
      if (old < 0) return end(DirLock::Refused, path + ": " + std::strerror(errno));
      if (::fstat(old, &st) != 0 || !S_ISREG(st.st_mode)) return end(DirLock::Refused, path + " is not a regular file");
      if (guarded) {
        // Locked with one link: a kz720 of an older kind on this directory. With more than one,
        // the lock of another directory that shares the file.
        const long holder = Holder(old);
        if (holder >= 0 && st.st_nlink == 1) {
          l.holder = holder;
          return end(DirLock::InUse, "");
        }
      } else if (!LockWhole(old)) {
        if (errno != EACCES && errno != EAGAIN) return end(DirLock::Unsupported, std::strerror(errno));
        l.holder = Holder(old);
        if (l.holder < 0) continue;   // released meanwhile
        return end(DirLock::InUse, "");
      } else if (::fstatat(dir.Fd(), kLockName, &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(now, st)) {
        continue;   // replaced before it was locked: the new one is looked at
      }
    }
    // A file of this process's own, locked before its name becomes the lock file's.
    std::string tmp, why;
    if ((mine = dir.MakeTemporary(kLockName, tmp, &why)) < 0) return end(DirLock::Refused, why);
    if (!LockWhole(mine) && !guarded) {
      const int err = errno;
      ::unlinkat(dir.Fd(), tmp.c_str(), 0);
      return end(DirLock::Unsupported, std::strerror(err));
    }
    // The number in the file is for people and for a holder in another PID namespace; the lock
    // itself names the holder.
    const std::string pid = std::to_string(::getpid()) + "\n";
    const bool told = ::pwrite(mine, pid.data(), pid.size(), 0) == ssize_t(pid.size());
    (void)told;
    // A rename moves the name alone: the file it named before, wherever else it is linked, is
    // untouched. Where there was none, a link that fails if another file came meanwhile.
    const bool placed = there ? ::renameat(dir.Fd(), tmp.c_str(), dir.Fd(), kLockName) == 0
                              : ::linkat(dir.Fd(), tmp.c_str(), dir.Fd(), kLockName, 0) == 0;
    const int err = errno;
    if (!there || !placed) ::unlinkat(dir.Fd(), tmp.c_str(), 0);
    if (!placed) {
      if (err == EEXIST) continue;
      return end(DirLock::Refused, path + ": " + std::strerror(err));
    }
    ::fsync(dir.Fd());
    // Still the name's: the lock is the process's until it ends, however it ends, for both
    // descriptors stay open.
    if (::fstat(mine, &st) == 0 && ::fstatat(dir.Fd(), kLockName, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(st, now)) {
      if (old >= 0) ::close(old);
      l.result = DirLock::Taken;
      return l;
    }
  }
  return end(DirLock::Refused, path + " is replaced again and again");
}

const char* Describe(Result r) {
  switch (r) {
    case Result::Loaded: return "loaded";
    case Result::Missing: return "missing";
    case Result::Foreign: return "not a state file of this part";
    case Result::Damaged: return "damaged (length or checksum wrong)";
    case Result::BadChain: return "damaged (its module data do not read cleanly)";
    case Result::NotRegular: return "not a regular file (a link, a FIFO, a device or a directory)";
    default: return "cannot be read";
  }
}

}  // namespace devices::statefile
