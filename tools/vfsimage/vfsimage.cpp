// vfsimage: builds the receiver's built-in file-system volume from the page sources.
//
//   vfsimage LIST OUT.cpp [OUT.img]
//
// LIST names the files of the volume in directory order, one per line: "name source", the
// source relative to the list's folder. A source ending in ".pix" is a text pixmap turned into a
// GIF picture; a source ending in "/" is a folder packed into an archive (stored zip, as a jar
// is); anything else is taken as it is. OUT.cpp defines vfs0Data and vfs0DataSize; OUT.img, if
// given, receives the raw image.
//
// Pixmap: "size W H", then "color C #RRGGBB" or "color C none" (transparent) per colour, then
// "pixels" and H lines of W colour characters. Lines starting with '#' are comments.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "vfsimage: %s\n", what.c_str());
  std::exit(1);
}

Bytes readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) fail("cannot read " + p.string());
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void put16le(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void put32le(Bytes& b, uint32_t v) {
  put16le(b, v & 0xFFFF);
  put16le(b, v >> 16);
}
void put32be(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// ---- GIF from a pixmap ----------------------------------------------------------------------------

struct LzwWriter {
  Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  void code(uint32_t c, int size) {
    acc |= c << bits;
    bits += size;
    while (bits >= 8) {
      out.push_back(uint8_t(acc));
      acc >>= 8;
      bits -= 8;
    }
  }
  void flush() {
    if (bits > 0) out.push_back(uint8_t(acc));
    acc = 0;
    bits = 0;
  }
};

Bytes lzw(const std::vector<uint8_t>& px, int minSize) {
  const uint32_t clear = 1u << minSize, eoi = clear + 1;
  LzwWriter w;
  std::map<std::pair<uint32_t, uint8_t>, uint32_t> dict;
  int size = minSize + 1;
  uint32_t next = eoi + 1;
  w.code(clear, size);
  uint32_t cur = px[0];
  // `next` counts as the decoder does: it makes an entry for every code after the first.
  bool first = true;
  auto emitted = [&](uint32_t c) {
    w.code(c, size);
    if (!first) {
      if (next < 4096) ++next;
      if (next == (1u << size) && size < 12) ++size;
    }
    first = false;
  };
  for (size_t i = 1; i < px.size(); ++i) {
    uint8_t k = px[i];
    auto it = dict.find({cur, k});
    if (it != dict.end()) {
      cur = it->second;
      continue;
    }
    emitted(cur);
    // The decoder makes this entry when it reads the next code; it gets the number `next`.
    if (next < 4096) dict[{cur, k}] = next;
    if (next >= 4095) {
      w.code(clear, size);
      dict.clear();
      size = minSize + 1;
      next = eoi + 1;
      first = true;
    }
    cur = k;
  }
  emitted(cur);
  w.code(eoi, size);
  w.flush();
  return w.out;
}

Bytes gifFromPixmap(const fs::path& p) {
  std::ifstream in(p);
  if (!in) fail("cannot read " + p.string());
  int width = 0, height = 0;
  std::vector<std::pair<char, int32_t>> colours;   // -1: transparent
  std::vector<std::string> rows;
  bool inPixels = false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (inPixels) {
      if (!line.empty()) rows.push_back(line);
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string kw;
    ls >> kw;
    if (kw == "size") {
      ls >> width >> height;
    } else if (kw == "color") {
      std::string c, v;
      ls >> c >> v;
      if (c.size() != 1) fail(p.string() + ": colour key must be one character");
      int32_t rgb = -1;
      if (v != "none") {
        if (v.size() != 7 || v[0] != '#' || v.find_first_not_of("0123456789abcdefABCDEF", 1) != std::string::npos)
          fail(p.string() + ": bad colour " + v);
        rgb = int32_t(std::stoul(v.substr(1), nullptr, 16));
      }
      colours.push_back({c[0], rgb});
    } else if (kw == "pixels") {
      inPixels = true;
    } else {
      fail(p.string() + ": unknown line " + line);
    }
  }
  if (width <= 0 || height <= 0 || width > 4096 || height > 4096) fail(p.string() + ": bad size");
  if (int(rows.size()) != height) fail(p.string() + ": row count differs from the size");
  if (colours.empty() || colours.size() > 256) fail(p.string() + ": 1 to 256 colours");
  int bitsPerColour = 1;
  while ((1u << bitsPerColour) < colours.size()) ++bitsPerColour;
  int transparent = -1;
  for (size_t i = 0; i < colours.size(); ++i)
    if (colours[i].second < 0) transparent = int(i);

  std::vector<uint8_t> px;
  px.reserve(size_t(width) * size_t(height));
  for (const std::string& r : rows) {
    if (int(r.size()) != width) fail(p.string() + ": row of wrong width: " + r);
    for (char ch : r) {
      auto it = std::find_if(colours.begin(), colours.end(), [&](auto& c) { return c.first == ch; });
      if (it == colours.end()) fail(p.string() + ": undefined colour " + std::string(1, ch));
      px.push_back(uint8_t(it - colours.begin()));
    }
  }

  Bytes g = {'G', 'I', 'F', '8', '9', 'a'};
  put16le(g, uint32_t(width));
  put16le(g, uint32_t(height));
  g.push_back(uint8_t(0x80 | ((bitsPerColour - 1) << 4) | (bitsPerColour - 1)));
  g.push_back(0);   // background colour
  g.push_back(0);   // aspect
  for (size_t i = 0; i < (1u << bitsPerColour); ++i) {
    int32_t rgb = i < colours.size() && colours[i].second >= 0 ? colours[i].second : 0xFFFFFF;
    g.push_back(uint8_t(rgb >> 16));
    g.push_back(uint8_t(rgb >> 8));
    g.push_back(uint8_t(rgb));
  }
  if (transparent >= 0) {
    const uint8_t gce[] = {0x21, 0xF9, 4, 1, 0, 0, uint8_t(transparent), 0};
    g.insert(g.end(), gce, gce + sizeof gce);
  }
  g.push_back(0x2C);
  put16le(g, 0);
  put16le(g, 0);
  put16le(g, uint32_t(width));
  put16le(g, uint32_t(height));
  g.push_back(0);
  int minSize = std::max(2, bitsPerColour);
  g.push_back(uint8_t(minSize));
  Bytes data = lzw(px, minSize);
  for (size_t i = 0; i < data.size(); i += 255) {
    size_t n = std::min<size_t>(255, data.size() - i);
    g.push_back(uint8_t(n));
    g.insert(g.end(), data.begin() + long(i), data.begin() + long(i + n));
  }
  g.push_back(0);
  g.push_back(0x3B);
  return g;
}

// ---- archive of a folder (stored zip) -------------------------------------------------------------

uint32_t crc32(const Bytes& b) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t x : b) {
    c ^= x;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

Bytes archiveOf(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) names.push_back(fs::relative(e.path(), dir).generic_string());
  // The manifest goes first, as archive readers expect.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    bool ma = a.rfind("META-INF/", 0) == 0, mb = b.rfind("META-INF/", 0) == 0;
    return ma != mb ? ma : a < b;
  });
  Bytes out, central;
  const uint32_t dosTime = 0, dosDate = (0u << 9) | (1u << 5) | 1u;   // 1980-01-01, repeatable
  for (const std::string& n : names) {
    Bytes data = readFile(dir / n);
    uint32_t crc = crc32(data), at = uint32_t(out.size());
    // Version needed, flags, method (stored), time, date, crc, sizes, name and extra lengths: the
    // local header and the central entry share this run.
    auto common = [&](Bytes& b) {
      put16le(b, 10);
      put16le(b, 0);
      put16le(b, 0);
      put16le(b, dosTime);
      put16le(b, dosDate);
      put32le(b, crc);
      put32le(b, uint32_t(data.size()));
      put32le(b, uint32_t(data.size()));
      put16le(b, uint32_t(n.size()));
      put16le(b, 0);
    };
    put32le(out, 0x04034b50);
    common(out);
    out.insert(out.end(), n.begin(), n.end());
    out.insert(out.end(), data.begin(), data.end());

    put32le(central, 0x02014b50);
    put16le(central, 10);   // made by
    common(central);
    put16le(central, 0);    // comment length
    put16le(central, 0);    // disk
    put16le(central, 0);    // internal attributes
    put32le(central, 0);    // external attributes
    put32le(central, at);
    central.insert(central.end(), n.begin(), n.end());
  }
  uint32_t cdAt = uint32_t(out.size());
  out.insert(out.end(), central.begin(), central.end());
  put32le(out, 0x06054b50);
  put16le(out, 0);
  put16le(out, 0);
  put16le(out, uint32_t(names.size()));
  put16le(out, uint32_t(names.size()));
  put32le(out, uint32_t(central.size()));
  put32le(out, cdAt);
  put16le(out, 0);
  return out;
}

// ---- the volume image ---------------------------------------------------------------------------

constexpr uint32_t kEntries = 128, kEntrySize = 64, kNameSize = 56, kDataPos = 8195;

Bytes buildImage(const std::vector<std::pair<std::string, Bytes>>& files) {
  if (files.size() > kEntries) fail("more than 128 files");
  size_t total = kDataPos;
  for (auto& f : files) total += f.second.size();
  if (total > 0x7FFFFFFF) fail("image too large");
  Bytes img(total, 0);
  uint32_t off = 0;
  for (size_t i = 0; i < kEntries; ++i) {
    uint8_t* e = &img[i * kEntrySize];
    if (i < files.size()) {
      const auto& [name, data] = files[i];
      put32be(e, uint32_t(data.size()));
      put32be(e + 4, off);
      std::memcpy(e + 8, name.data(), name.size());
      std::memcpy(&img[kDataPos + off], data.data(), data.size());
      off += uint32_t(data.size());
    } else {
      put32be(e + 4, 0x55555555u);
    }
  }
  uint32_t sum = 0;
  for (size_t i = 0; i < kEntries * kEntrySize; i += 2) sum += (uint32_t(img[i]) << 8) | img[i + 1];
  img[8192] = uint8_t(sum >> 8);
  img[8193] = uint8_t(sum);
  img[8194] = 0;
  return img;
}

void writeSource(const fs::path& out, const Bytes& img) {
  std::ofstream o(out, std::ios::binary | std::ios::trunc);
  if (!o) fail("cannot write " + out.string());
  o << "// Made by tools/vfsimage from the page sources in web/; do not edit.\n"
    << "#include <cstdint>\n\n"
    << "extern const unsigned char vfs0Data[];\n"
    << "extern const uint32_t vfs0DataSize;\n"
    << "alignas(8) const unsigned char vfs0Data[" << img.size() << "] = {\n";
  for (size_t i = 0; i < img.size(); ++i) {
    o << unsigned(img[i]) << ',';
    if (i % 24 == 23) o << '\n';
  }
  o << "\n};\nconst uint32_t vfs0DataSize = " << img.size() << "u;\n";
  if (!o) fail("cannot write " + out.string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) fail("usage: vfsimage LIST OUT.cpp [OUT.img]");
  fs::path list = argv[1];
  std::ifstream in(list);
  if (!in) fail("cannot read " + list.string());
  fs::path base = list.parent_path();
  std::vector<std::pair<std::string, Bytes>> files;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string name, src;
    ls >> name >> src;
    if (name.empty() || src.empty()) fail("bad line: " + line);
    if (name.size() >= kNameSize) fail("name too long: " + name);
    for (auto& f : files)
      if (f.first == name) fail("name twice: " + name);
    Bytes data;
    if (src.back() == '/')
      data = archiveOf(base / src);
    else if (src.size() > 4 && src.compare(src.size() - 4, 4, ".pix") == 0)
      data = gifFromPixmap(base / src);
    else
      data = readFile(base / src);
    files.push_back({name, std::move(data)});
  }
  Bytes img = buildImage(files);
  // Write to a temporary name first so an interrupted build leaves no half file behind.
  fs::path out = argv[2], tmp = out;
  tmp += ".tmp";
  writeSource(tmp, img);
  fs::rename(tmp, out);
  if (argc == 4) {
    std::ofstream o(argv[3], std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char*>(img.data()), std::streamsize(img.size()));
    if (!o) fail(std::string("cannot write ") + argv[3]);
  }
  return 0;
}
