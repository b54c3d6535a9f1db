// Module EEPROM contents kept in files across runs.
#include "devices/statefile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    if (::mkdir(path.c_str(), 0755) != 0)
      return std::string("it cannot be made: ") + std::strerror(errno);
    if (dir.Open(path, &err)) return "";
  }
  // Something that is there but no directory, or a path through something that is none.
  struct stat st {};
  if (err == ENOTDIR && ::stat(path.c_str(), &st) == 0) return "it is not a directory";
  return std::strerror(err);
}

std::string NameOf(int slot) { return "eeprom-slot" + std::to_string(slot) + ".state"; }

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

bool Write(const hostfile::Directory& dir, int slot, const std::vector<uint8_t>& file) {
  return dir.WriteWhole(NameOf(slot), file.data(), file.size());
}

std::string KeepAside(const hostfile::Directory& dir, int slot, std::string* why) {
  const std::string from = NameOf(slot);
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

void RemoveTemporaries(const hostfile::Directory& dir) {
  // A descriptor of its own for the listing, which closedir closes: the directory's stays.
  const int fd = ::openat(dir.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  static const std::string kPrefix = "eeprom-slot", kState = ".state";
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    const size_t state = name.find(kState);
    if (name.compare(0, kPrefix.size(), kPrefix) != 0 || state == std::string::npos) continue;
    if (!hostfile::IsTemporaryOf(name, name.substr(0, state + kState.size()))) continue;
    struct stat st {};
    // Only a file of ours: a link or anything else of that name is not touched.
    if (::fstatat(dir.Fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      ::unlinkat(dir.Fd(), e->d_name, 0);
  }
  ::closedir(d);
}

DirLock LockDir(const hostfile::Directory& dir) {
  DirLock l;
  static const char kName[] = "kz720.lock";
  const std::string path = dir.PathOf(kName);
  auto refused = [&](const std::string& what) {
    l.result = DirLock::Refused;
    l.why = what;
    return l;
  };
  struct stat st {};
  if (::fstatat(dir.Fd(), kName, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
    return refused(path + " is not a regular file");
  const int fd = ::openat(dir.Fd(), kName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) return refused(path + ": " + (errno == ELOOP ? "a link" : std::strerror(errno)));
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return refused(path + " is not a regular file");
  }
  for (int attempt = 0; attempt < 10; ++attempt) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;   // the whole file
    if (::fcntl(fd, F_SETLK, &fl) == 0) {
      // The lock is the process's until it ends, however it ends: the descriptor stays open.
      // The number in the file is for people and for a holder in another PID namespace; the
      // lock itself names the holder. Without it the lock holds all the same.
      const std::string pid = std::to_string(::getpid()) + "\n";
      const bool told = ::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) == ssize_t(pid.size());
      (void)told;
      l.result = DirLock::Taken;
      return l;
    }
    if (errno != EACCES && errno != EAGAIN) {
      l.result = DirLock::Unsupported;
      l.why = std::strerror(errno);
      ::close(fd);
      return l;
    }
    struct flock held = fl;
    if (::fcntl(fd, F_GETLK, &held) != 0 || held.l_type == F_UNLCK) continue;   // released meanwhile
    l.holder = long(held.l_pid);
    if (l.holder <= 0) {
      // A holder in another PID namespace: the number it wrote.
      char text[24] = {};
      if (::pread(fd, text, sizeof text - 1, 0) > 0) l.holder = std::strtol(text, nullptr, 10);
    }
    l.result = DirLock::InUse;
    ::close(fd);
    return l;
  }
  ::close(fd);
  return refused(path + " is locked and unlocked again and again");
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
