// Module EEPROM contents kept in files across runs.
#include "devices/statefile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace devices::statefile {

namespace {

void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Reads a whole file of at most `max` bytes; false when it is missing, unreadable or larger.
bool ReadFile(const std::string& path, size_t max, std::vector<uint8_t>& out, bool& missing) {
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
    return false;
  }
  out.assign(max + 1, 0);
  size_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0 || (got += size_t(n)) == out.size()) break;
  }
  ::close(fd);
  out.resize(got);
  return true;
}

bool WriteAtomically(const std::string& path, const std::vector<uint8_t>& bytes) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    ok = n > 0;
    if (ok) done += size_t(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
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

std::string PathOf(const std::string& dir, int slot) { return dir + "/eeprom-slot" + std::to_string(slot) + ".state"; }

Result Load(const std::string& dir, int slot, EepromBase& part) {
  std::vector<uint8_t> file, contents;
  bool missing = false;
  if (!ReadFile(PathOf(dir, slot), kHeader + part.Size(), file, missing))
    return missing ? Result::Missing : Result::Unreadable;
  const Result r = Decode(file, part.Type(), slot, part.Size(), contents);
  if (r == Result::Loaded) part.Load(contents.data(), uint32_t(contents.size()));
  return r;
}

bool Save(const std::string& dir, int slot, EepromBase& part) {
  return Write(dir, slot, Encode(part.Type(), slot, part.Bytes()));
}

bool Write(const std::string& dir, int slot, const std::vector<uint8_t>& file) {
  return WriteAtomically(PathOf(dir, slot), file);
}

const char* Describe(Result r) {
  switch (r) {
    case Result::Loaded: return "loaded";
    case Result::Missing: return "missing";
    case Result::Foreign: return "not a state file of this part";
    case Result::Damaged: return "damaged (length or checksum wrong)";
    default: return "cannot be read";
  }
}

}  // namespace devices::statefile
