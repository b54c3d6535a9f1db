// Module EEPROM contents kept in files across runs.
#include "devices/statefile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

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

Result LoadModule(const std::string& dir, int slot, EepromBase& part) {
  EepromBase probe(part.Type());
  const Result r = Load(dir, slot, probe);
  if (r != Result::Loaded) return r;
  if (!ChainFault(probe.Bytes()).empty()) return Result::BadChain;
  part.Load(probe.Bytes().data(), probe.Size());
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
    case Result::BadChain: return "damaged (its module data do not read cleanly)";
    default: return "cannot be read";
  }
}

}  // namespace devices::statefile
