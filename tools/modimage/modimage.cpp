// Builds the default module-EEPROM images from their readable descriptions and writes them as a
// C++ source file.
//
//   modimage OUT.cpp DESC...
//
// A description holds one image:
//
//   image NAME                 a word naming the image
//   bus i2c|spi                the bus the EEPROM sits on
//   eeprom TYPE                EEPROM kind (2: 8192 bytes, 5: 16384 bytes, ...)
//   address N                  device address on that bus
//   slot N                     the unit's slot of the module (0 preselector, 1 RF converter,
//                              2 synthesizer, 3 IF section, 4 mainboard)
//   ident ... end              identity fields: version, area, part, suffix, hwcode, index,
//                              serial, date Y-M-D, name "TEXT"
//   block TYPE ... end         a data block; payload lines (values in sequence):
//                                u8|i8|u16|i16|u32|i32|u64|f32|f64 V...   little-endian numbers
//                                text N "TEXT"                          N bytes, NUL-padded
//                                date Y-M-D                             packed u16 date
//                                pad N                                  N zero bytes
//   testpoint INDEX "NAME" ... end
//                              a test-point block (type 18000); lines: depend MASK LOWER UPPER
//
// '#' starts a comment. Blocks are laid out in order behind the identity, each sealed with its
// checksum, then the end marker. Anything malformed stops the build with file:line.
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const uint32_t kEEPromLen[10] = {256, 2048, 8192, 2048, 256, 16384, 16384, 32768, 32768, 256};

struct Image {
  std::string name, file;
  int bus = -1;
  int type = -1;
  long address = -1;
  int slot = -1;
  std::vector<uint8_t> bytes;
};

[[noreturn]] void Fail(const std::string& where, const std::string& what) {
  std::fprintf(stderr, "modimage: %s: %s\n", where.c_str(), what.c_str());
  std::exit(1);
}

void Put(std::vector<uint8_t>& v, uint64_t x, int n) {
  for (int i = 0; i < n; i++) v.push_back(uint8_t(x >> (8 * i)));
}

// Splits a line into words; a double-quoted text is one word (quotes kept).
std::vector<std::string> Words(const std::string& line, const std::string& where) {
  std::vector<std::string> w;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == '#') break;
    if (std::isspace(uint8_t(line[i]))) {
      i++;
      continue;
    }
    if (line[i] == '"') {
      size_t j = line.find('"', i + 1);
      if (j == std::string::npos) Fail(where, "text without closing quote");
      w.push_back(line.substr(i, j - i + 1));
      i = j + 1;
      continue;
    }
    size_t j = i;
    while (j < line.size() && !std::isspace(uint8_t(line[j])) && line[j] != '#') j++;
    w.push_back(line.substr(i, j - i));
    i = j;
  }
  return w;
}

long long Int(const std::string& s, const std::string& where, long long lo, long long hi) {
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 0);
  if (s.empty() || *end || errno) Fail(where, "not a number: " + s);
  if (v < lo || v > hi) Fail(where, "out of range: " + s);
  return v;
}

unsigned long long UInt(const std::string& s, const std::string& where, unsigned long long hi) {
  if (!s.empty() && s[0] == '-') Fail(where, "negative: " + s);
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (s.empty() || *end || errno) Fail(where, "not a number: " + s);
  if (v > hi) Fail(where, "out of range: " + s);
  return v;
}

double Real(const std::string& s, const std::string& where) {
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (s.empty() || *end || !std::isfinite(v)) Fail(where, "not a number: " + s);
  return v;
}

std::string Text(const std::string& s, const std::string& where) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') Fail(where, "expected a quoted text");
  return s.substr(1, s.size() - 2);
}

uint16_t Date(const std::string& s, const std::string& where) {
  int y, m, d;
  char c;
  char c2;
  std::istringstream in(s);
  if (!(in >> y >> c >> m >> c2 >> d) || c != '-' || c2 != '-' || in.peek() != EOF || y < 1980 || y > 2043 || m < 1 || m > 12 || d < 1 || d > 31)
    Fail(where, "bad date (Y-M-D, 1980..2043): " + s);
  return uint16_t(((y - 1980) << 9) | (m << 5) | d);
}

uint16_t Sum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(p[i] | (p[i + 1] << 8));
  return uint16_t(s);
}

void Seal(uint8_t* p, size_t n) {
  p[4] = p[5] = p[6] = p[7] = 0;
  uint16_t c = uint16_t(0x10000 - Sum(p, n));
  p[4] = uint8_t(c);
  p[5] = uint8_t(c >> 8);
}

void Number(const std::string& k, const std::string& s, std::vector<uint8_t>& out, const std::string& where) {
  if (k == "u8") Put(out, UInt(s, where, 0xFF), 1);
  else if (k == "i8") Put(out, uint64_t(Int(s, where, -128, 127)), 1);
  else if (k == "u16") Put(out, UInt(s, where, 0xFFFF), 2);
  else if (k == "i16") Put(out, uint64_t(Int(s, where, -32768, 32767)), 2);
  else if (k == "u32") Put(out, UInt(s, where, 0xFFFFFFFFull), 4);
  else if (k == "i32") Put(out, uint64_t(Int(s, where, INT32_MIN, INT32_MAX)), 4);
  else if (k == "u64") Put(out, UInt(s, where, ~0ull), 8);
  else if (k == "f32") {
    double d = Real(s, where);
    if (std::fabs(d) > FLT_MAX) Fail(where, "out of range for f32: " + s);
    float f = float(d);
    uint32_t u;
    std::memcpy(&u, &f, 4);
    Put(out, u, 4);
  } else if (k == "f64") {
    double d = Real(s, where);
    uint64_t u;
    std::memcpy(&u, &d, 8);
    Put(out, u, 8);
  }
}

bool IsNumberType(const std::string& k) {
  return k == "u8" || k == "i8" || k == "u16" || k == "i16" || k == "u32" || k == "i32" || k == "u64" ||
         k == "f32" || k == "f64";
}

// One payload line: a number type followed by values, where a further type word switches the
// type for the values behind it; or one of text, date, pad.
void PayloadLine(const std::vector<std::string>& w, std::vector<uint8_t>& out, const std::string& where) {
  const std::string& k = w[0];
  if (IsNumberType(k)) {
    std::string type = k;
    bool any = false;
    for (size_t i = 1; i < w.size(); i++) {
      if (IsNumberType(w[i])) {
        if (!any) Fail(where, type + " without values");
        type = w[i];
        any = false;
        continue;
      }
      Number(type, w[i], out, where);
      any = true;
    }
    if (!any) Fail(where, type + " without values");
  } else if (k == "text") {
    if (w.size() != 3) Fail(where, "text N \"TEXT\"");
    size_t n = size_t(UInt(w[1], where, 1024));
    std::string t = Text(w[2], where);
    if (t.size() > n) Fail(where, "text longer than its field");
    for (size_t i = 0; i < n; i++) out.push_back(i < t.size() ? uint8_t(t[i]) : 0);
  } else if (k == "date") {
    if (w.size() != 2) Fail(where, "date Y-M-D");
    Put(out, Date(w[1], where), 2);
  } else if (k == "pad") {
    if (w.size() != 2) Fail(where, "pad N");
    out.insert(out.end(), size_t(UInt(w[1], where, 4096)), 0);
  } else {
    Fail(where, "unknown payload line: " + k);
  }
}

void AddBlock(Image& im, uint16_t type, const std::vector<uint8_t>& payload, const std::string& where) {
  size_t len = payload.size() + 8;
  if (len & 1) Fail(where, "block length is odd (" + std::to_string(len) + "): pad it to a whole word");
  if (len > 0xFFFF) Fail(where, "block too long");
  if (type == 0xFFFF || (type >= 2 && type <= 99)) Fail(where, "block type reserved");
  size_t at = im.bytes.size();
  Put(im.bytes, type, 2);
  Put(im.bytes, len, 2);
  Put(im.bytes, 0, 4);
  im.bytes.insert(im.bytes.end(), payload.begin(), payload.end());
  Seal(im.bytes.data() + at, len);
}

Image ReadDesc(const std::string& path) {
  std::ifstream in(path);
  if (!in) Fail(path, "cannot open");
  Image im;
  im.file = path;
  im.bytes.assign(44, 0);
  bool haveIdent = false;
  long long area = -1;
  std::string line;
  int n = 0;
  enum { TOP, IDENT, BLOCK, TP } mode = TOP;
  uint16_t blockType = 0;
  std::vector<uint8_t> payload;
  std::string blockWhere;
  std::vector<uint8_t> deps;
  uint16_t tpIndex = 0;
  std::string tpName;

  while (std::getline(in, line)) {
    n++;
    std::string where = path + ":" + std::to_string(n);
    auto w = Words(line, where);
    if (w.empty()) continue;
    const std::string& k = w[0];
    if (mode == IDENT) {
      uint8_t* id = im.bytes.data();
      auto need = [&](size_t c) {
        if (w.size() != c) Fail(where, "wrong number of values for " + k);
      };
      if (k == "end") {
        mode = TOP;
        haveIdent = true;
      } else if (k == "version") {
        need(2);
        uint64_t v = UInt(w[1], where, 99);
        if (v < 2) Fail(where, "version below 2");
        id[0] = uint8_t(v);
      } else if (k == "area") {
        need(2);
        area = (long long)UInt(w[1], where, 0xFFFFFFFFull);
      } else if (k == "part") {
        need(2);
        uint32_t v = uint32_t(UInt(w[1], where, 99999999));
        for (int i = 0; i < 4; i++) id[12 + i] = uint8_t(v >> (8 * i));
      } else if (k == "suffix") {
        need(2);
        id[16] = uint8_t(UInt(w[1], where, 0xFF));
      } else if (k == "hwcode") {
        need(2);
        id[17] = uint8_t(UInt(w[1], where, 0xFF));
      } else if (k == "index") {
        need(2);
        uint16_t v = uint16_t(UInt(w[1], where, 0xFFFF));
        id[18] = uint8_t(v);
        id[19] = uint8_t(v >> 8);
      } else if (k == "serial") {
        need(2);
        uint32_t v = uint32_t(UInt(w[1], where, 0xFFFFFFFFull));
        for (int i = 0; i < 4; i++) id[20 + i] = uint8_t(v >> (8 * i));
      } else if (k == "date") {
        need(2);
        uint16_t v = Date(w[1], where);
        id[24] = uint8_t(v);
        id[25] = uint8_t(v >> 8);
      } else if (k == "name") {
        need(2);
        std::string t = Text(w[1], where);
        if (t.size() > 13) Fail(where, "module name longer than 13 characters");
        std::memcpy(id + 30, t.data(), t.size());
      } else {
        Fail(where, "unknown identity field: " + k);
      }
      continue;
    }
    if (mode == BLOCK) {
      if (k == "end") {
        AddBlock(im, blockType, payload, blockWhere);
        mode = TOP;
      } else {
        PayloadLine(w, payload, where);
      }
      continue;
    }
    if (mode == TP) {
      if (k == "end") {
        if (deps.size() / 8 > 10) Fail(blockWhere, "more than ten dependency entries");
        std::vector<uint8_t> p;
        Put(p, tpIndex, 2);
        for (size_t i = 0; i < 12; i++) p.push_back(i < tpName.size() ? uint8_t(tpName[i]) : 0);
        Put(p, deps.size() / 2, 2);  // list length in 16-bit words
        p.insert(p.end(), deps.begin(), deps.end());
        AddBlock(im, 18000, p, blockWhere);
        mode = TOP;
      } else if (k == "depend") {
        if (w.size() != 4) Fail(where, "depend MASK LOWER UPPER");
        Put(deps, UInt(w[1], where, 0xFFFFFFFFull), 4);
        Put(deps, uint64_t(Int(w[2], where, -32768, 32767)), 2);
        Put(deps, uint64_t(Int(w[3], where, -32768, 32767)), 2);
      } else {
        Fail(where, "unknown test-point line: " + k);
      }
      continue;
    }
    // TOP
    if (k == "image" && w.size() == 2) {
      // The name goes into the generated source as a string literal.
      for (char ch : w[1])
        if (!std::isalnum(uint8_t(ch)) && ch != '_' && ch != '-') Fail(where, "image name not a plain word: " + w[1]);
      im.name = w[1];
    } else if (k == "bus" && w.size() == 2) {
      if (w[1] == "i2c") im.bus = 0;
      else if (w[1] == "spi") im.bus = 1;
      else Fail(where, "bus i2c or spi");
    } else if (k == "eeprom" && w.size() == 2) {
      im.type = int(UInt(w[1], where, 9));
    } else if (k == "address" && w.size() == 2) {
      im.address = long(UInt(w[1], where, 0xFFFF));
    } else if (k == "slot" && w.size() == 2) {
      im.slot = int(UInt(w[1], where, 4));
    } else if (k == "ident" && w.size() == 1) {
      if (haveIdent) Fail(where, "second identity");
      mode = IDENT;
    } else if (k == "block" && w.size() == 2) {
      if (!haveIdent) Fail(where, "block before the identity");
      blockType = uint16_t(UInt(w[1], where, 0xFFFF));
      payload.clear();
      blockWhere = where;
      mode = BLOCK;
    } else if (k == "testpoint" && w.size() == 3) {
      if (!haveIdent) Fail(where, "test point before the identity");
      tpIndex = uint16_t(UInt(w[1], where, 39));
      tpName = Text(w[2], where);
      if (tpName.size() > 11) Fail(where, "test-point name longer than 11 characters");
      deps.clear();
      blockWhere = where;
      mode = TP;
    } else {
      Fail(where, "unknown line: " + k);
    }
  }
  if (mode != TOP) Fail(path, "missing end");
  if (im.name.empty() || im.bus < 0 || im.type < 0 || im.address < 0 || im.slot < 0 || !haveIdent)
    Fail(path, "image, bus, eeprom, address, slot and ident are all needed");

  uint32_t device = kEEPromLen[im.type];
  if (area < 0) area = device;
  if (area > device) Fail(path, "area larger than the EEPROM (" + std::to_string(device) + " bytes)");
  im.bytes.insert(im.bytes.end(), {0xFF, 0xFF, 0x00, 0x00});
  if (im.bytes.size() > size_t(area) || im.bytes.size() > device)
    Fail(path, "image of " + std::to_string(im.bytes.size()) + " bytes does not fit its area");
  uint8_t* id = im.bytes.data();
  id[2] = 44;
  for (int i = 0; i < 4; i++) id[8 + i] = uint8_t(uint64_t(area) >> (8 * i));
  Seal(id, 44);
  return im;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: modimage OUT.cpp DESC...\n");
    return 2;
  }
  std::vector<Image> images;
  for (int i = 2; i < argc; i++) images.push_back(ReadDesc(argv[i]));

  std::ostringstream o;
  o << "// Generated by tools/modimage from the module descriptions; do not edit.\n"
    << "#include \"modimage/modimages.h\"\n\nnamespace modimage {\nnamespace {\n";
  for (size_t i = 0; i < images.size(); i++) {
    o << "const uint8_t kImage" << i << "[] = {";
    for (size_t j = 0; j < images[i].bytes.size(); j++) {
      if (j % 16 == 0) o << "\n   ";
      o << " 0x" << std::hex << int(images[i].bytes[j]) << std::dec << ",";
    }
    o << "\n};\n";
  }
  o << "}  // namespace\n\nconst Image kImages[] = {\n";
  for (size_t i = 0; i < images.size(); i++) {
    const Image& im = images[i];
    o << "    {\"" << im.name << "\", " << im.slot << ", " << im.bus << ", " << im.type << ", " << im.address << ", "
      << kEEPromLen[im.type] << ", kImage" << i << ", " << im.bytes.size() << "},\n";
  }
  o << "};\nconst uint32_t kImageCount = " << images.size() << ";\n\n}  // namespace modimage\n";

  std::string tmp = std::string(argv[1]) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << o.str();
    if (!out) Fail(tmp, "cannot write");
  }
  if (std::rename(tmp.c_str(), argv[1]) != 0) Fail(argv[1], "cannot rename");
  return 0;
}
