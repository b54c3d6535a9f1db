// Whole-or-nothing writes and non-waiting reads of files on the host.
#include "devices/hostfile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "kernel/hostio.h"

namespace devices::hostfile {

namespace {

constexpr char kTmpSuffix[] = ".tmp";
constexpr size_t kTmpRandom = 8;   // characters of the fresh part of a temporary name

// A fresh part for a temporary name: the name must not be guessed ahead, though exclusive
// creation alone keeps a planted file or link from being used.
std::string FreshPart() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::atomic<uint64_t> counter{0};
  uint64_t bits[kTmpRandom / 8 + 1] = {};
  if (::getrandom(bits, sizeof bits, GRND_NONBLOCK) != ssize_t(sizeof bits)) {
    bits[0] = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
              (uint64_t(::getpid()) << 32) ^ counter.fetch_add(0x9E3779B97F4A7C15ull);
    bits[1] = bits[0] * 0xD6E8FEB86659FD93ull;
  }
  std::string s(kTmpRandom, 'x');
  const auto* b = reinterpret_cast<const uint8_t*>(bits);
  for (size_t i = 0; i < kTmpRandom; ++i) s[i] = kAlphabet[b[i] % (sizeof kAlphabet - 1)];
  return s;
}

bool Refused(std::string* why, const std::string& what) {
  if (why != nullptr) *why = what + ": " + std::strerror(errno);
  return false;
}

}  // namespace

struct Directory::Handle {
  explicit Handle(int d) : fd(d) {}
  ~Handle() { ::close(fd); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  const int fd;
};

bool Directory::Open(const std::string& path, int* err) {
  // O_NONBLOCK: a FIFO at the path is refused (not a directory) before it could be waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (err != nullptr) *err = errno;
    return false;
  }
  // Messages name its files DIR/NAME: trailing slashes would double.
  m_Path = path;
  while (m_Path.size() > 1 && m_Path.back() == '/') m_Path.pop_back();
  m_Handle = std::make_shared<const Handle>(fd);
  return true;
}

int Directory::Fd() const { return m_Handle != nullptr ? m_Handle->fd : -1; }

int Directory::MakeTemporary(const std::string& name, std::string& tmp, std::string* why) const {
  return MakeTemporaryFor(name, tmp, why, nullptr);
}

int Directory::MakeTemporaryFor(const std::string& name, std::string& tmp, std::string* why,
                                const os::Spare* spare) const {
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = name + "." + FreshPart() + kTmpSuffix;
    const int fd = os::make_fd(
        [&] { return ::openat(Fd(), tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644); },
        spare);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return Refused(why, "cannot make " + PathOf(tmp)), -1;
  }
  return Refused(why, "no free temporary name beside " + PathOf(name)), -1;
}

bool Directory::WriteWhole(const std::string& name, const uint8_t* data, size_t n, std::string* why) const {
  const int dir = Fd();
  std::string tmp;
  // The descriptor kept for a stored change (clients may hold every other one), if there is one.
  static const os::Spare kWrite = os::Spare::Write;
  const int fd = MakeTemporaryFor(name, tmp, why, &kWrite);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (ok && done < n) {
    const ssize_t w = ::write(fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    ok = w > 0;
    if (ok) done += size_t(w);
  }
  if (!ok) Refused(why, "cannot write " + PathOf(tmp));
  if (ok && ::fsync(fd) != 0) ok = Refused(why, "cannot sync " + PathOf(tmp));
  if (os::close_fd(fd) != 0 && ok) ok = Refused(why, "cannot close " + PathOf(tmp));
  if (ok && ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) ok = Refused(why, "cannot rename " + PathOf(tmp));
  if (!ok) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return false;
  }
  // A file system that cannot sync a directory (EINVAL) keeps its names by itself.
  if (::fsync(dir) != 0 && errno != EINVAL) return Refused(why, "cannot sync " + m_Path);
  return true;
}

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool WriteWhole(const std::string& path, const uint8_t* data, size_t n, std::string* why) {
  Directory dir;
  const std::string in = DirOf(path);
  if (!dir.Open(in)) return Refused(why, "cannot open " + in);
  return dir.WriteWhole(BaseOf(path), data, n, why);
}

bool IsTemporaryOf(const std::string& name, const std::string& base) {
  const size_t suffix = sizeof kTmpSuffix - 1;
  if (name.size() != base.size() + 1 + kTmpRandom + suffix) return false;
  if (name.compare(0, base.size(), base) != 0 || name[base.size()] != '.') return false;
  if (name.compare(name.size() - suffix, suffix, kTmpSuffix) != 0) return false;
  for (size_t i = base.size() + 1; i < base.size() + 1 + kTmpRandom; ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

Read Directory::ReadRegular(const std::string& name, size_t max, std::vector<uint8_t>& out, int* err) const {
  auto failed = [&] {
    if (err != nullptr) *err = errno;
    return Read::Failed;
  };
  const int dir = Fd();
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? Read::Missing : failed();
  if (!S_ISREG(st.st_mode)) return Read::NotRegular;
  // Put in place of the file since the look: O_NOFOLLOW and O_NONBLOCK keep a link or a FIFO
  // from being followed or waited on, and the second look refuses it.
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? Read::NotRegular : errno == ENOENT ? Read::Missing : failed();
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!regular) {
    ::close(fd);
    return Read::NotRegular;
  }
  out.assign(max + 1, 0);
  size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const Read r = failed();
      ::close(fd);
      out.clear();
      return r;
    }
    if (n == 0 || (got += size_t(n)) == out.size()) break;
  }
  ::close(fd);
  out.resize(got);
  return got > max ? Read::TooLarge : Read::Ok;
}

Read ReadRegular(const std::string& path, size_t max, std::vector<uint8_t>& out, int* err) {
  Directory dir;
  int why = 0;
  if (!dir.Open(DirOf(path), &why)) {
    if (why == ENOENT) return Read::Missing;
    if (err != nullptr) *err = why;
    return Read::Failed;
  }
  return dir.ReadRegular(BaseOf(path), max, out, err);
}

}  // namespace devices::hostfile
