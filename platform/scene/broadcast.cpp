#include "scene/broadcast.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace scene {

// ---- RDS ---------------------------------------------------------------------------------------

namespace {
constexpr uint32_t kPoly = 0x5B9;   // x^10 + x^8 + x^7 + x^5 + x^4 + x^3 + 1
constexpr uint16_t kOffset[5] = {0x0FC, 0x198, 0x168, 0x350, 0x1B4};
constexpr uint64_t kCycle = 20;     // four 0A groups, sixteen 2A groups

char At(const std::string& s, std::size_t i) { return i < s.size() ? s[i] : ' '; }

// The AF list as method-A words: the count code with the first frequency, then pairs, a
// filler (205) completing an odd pair.
std::vector<uint16_t> AfWords(const std::vector<uint8_t>& af) {
  std::vector<uint16_t> w;
  if (af.empty() || af.size() > 25) return w;
  w.push_back(uint16_t((224 + af.size()) << 8 | af[0]));
  for (std::size_t i = 1; i < af.size(); i += 2)
    w.push_back(uint16_t(af[i] << 8 | (i + 1 < af.size() ? af[i + 1] : 205)));
  return w;
}
}  // namespace

uint32_t RdsStream::Block(uint16_t info, int offset) {
  uint32_t r = uint32_t(info) << 10;
  for (int i = 25; i >= 10; --i)
    if (r >> i & 1) r ^= kPoly << (i - 10);
  return uint32_t(info) << 10 | ((r & 0x3FF) ^ kOffset[offset]);
}

void RdsStream::GroupWords(const Rds& r, uint64_t g, uint16_t w[4], bool& versionB) {
  versionB = false;
  const uint64_t cycle = g / kCycle, k = g % kCycle;
  const uint16_t common = uint16_t((r.tp ? 1 : 0) << 10 | (r.pty & 0x1F) << 5);
  w[0] = r.pi;
  if (k < 4) {
    const unsigned c = unsigned(k);
    const unsigned d = (r.di >> (3 - c)) & 1;
    w[1] = uint16_t(0 << 12 | common | (r.ta ? 1 : 0) << 4 | (r.ms ? 1 : 0) << 3 | d << 2 | c);
    std::vector<uint16_t> af = AfWords(r.af);
    w[2] = af.empty() ? uint16_t(205 << 8 | 205) : af[(cycle * 4 + k) % af.size()];
    w[3] = uint16_t(uint8_t(At(r.ps, 2 * c)) << 8 | uint8_t(At(r.ps, 2 * c + 1)));
  } else {
    const unsigned a = unsigned(k - 4);
    const bool second = !r.rt2.empty() && (cycle & 1);
    const std::string& t = second ? r.rt2 : r.rt;
    w[1] = uint16_t(2 << 12 | common | (second ? 1 : 0) << 4 | a);
    w[2] = uint16_t(uint8_t(At(t, 4 * a)) << 8 | uint8_t(At(t, 4 * a + 1)));
    w[3] = uint16_t(uint8_t(At(t, 4 * a + 2)) << 8 | uint8_t(At(t, 4 * a + 3)));
  }
}

void RdsStream::GroupBits(const Rds& r, uint64_t g, uint8_t* bits) {
  uint16_t w[4];
  bool b = false;
  GroupWords(r, g, w, b);
  const int offsets[4] = {0, 1, b ? 3 : 2, 4};
  for (int k = 0; k < 4; ++k) {
    uint32_t blk = Block(w[k], offsets[k]);
    for (int i = 0; i < 26; ++i) bits[26 * k + i] = uint8_t(blk >> (25 - i) & 1);
  }
}

void RdsStream::Next(int32_t* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (m_nHalf == 0) {
      if (!m_bHaveGroup) {
        GroupBits(m_Rds, m_nGroup, m_aBits);
        m_bHaveGroup = true;
      }
      m_nLevel ^= m_aBits[m_nBit];
    }
    // biphase: a one is high then low, a zero low then high
    const bool high = (m_nLevel != 0) == (m_nHalf == 0);
    out[i] = high ? kAmplitude : -kAmplitude;
    if (++m_nHalf == 2) {
      m_nHalf = 0;
      if (++m_nBit == 104) {
        m_nBit = 0;
        ++m_nGroup;
        m_bHaveGroup = false;
      }
    }
  }
}

// ---- selective calls ---------------------------------------------------------------------------

namespace selcall {
namespace {
// The program's filter channels. Each mode hears its tones on the bank and channels below, one
// channel per tone position in the order of the mode's tone table; the digit codes of a tone
// position are the mode's (for the sequential modes: 0..9, A..F and the repeat tone R).
struct ModeTones {
  int bank;
  int slots;              // slots per tone
  int channel[16];        // channel for digit code 0..15 (-1: no such tone)
  int repeat;             // channel of the repeat tone
};
// CCIR 1/7 share their channels (8..22); the tone positions give digits 1..9 on 10..18, 0 on
// 19, the repeat tone on 20, A on 22, B on 8, C on 21, D on 9.
constexpr ModeTones kCcir1{0, 3, {19, 10, 11, 12, 13, 14, 15, 16, 17, 18, 22, 8, 21, 9, -1, -1}, 20};
constexpr ModeTones kCcir7{0, 2, {19, 10, 11, 12, 13, 14, 15, 16, 17, 18, 22, 8, 21, 9, -1, -1}, 20};
constexpr ModeTones kZvei1{0, 2, {68, 62, 63, 64, 65, 66, 67, 26, 28, 22, 70, 59, 61, 60, -1, -1}, 69};
constexpr ModeTones kEea{2, 2, {12, 3, 4, 5, 6, 7, 8, 9, 10, 11, 2, 0, 14, 1, -1, -1}, 13};
constexpr ModeTones kEia{1, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 14, 11, 13, -1, -1}, 0};
// DTMF: row channels 0..3, column channels 4..7; key = row + 4 x column in the decoder's table.
constexpr int kDtmfKey[16][2] = {{3, 5}, {0, 4}, {0, 5}, {0, 6}, {1, 4}, {1, 5}, {1, 6}, {2, 4},
                                 {2, 5}, {2, 6}, {0, 7}, {1, 7}, {2, 7}, {3, 7}, {3, 4}, {3, 6}};
constexpr int kCtcss[] = {670,  719,  744,  770,  797,  825,  854,  885,  915,  948,  974,  1000, 1035,
                          1072, 1109, 1148, 1188, 1230, 1273, 1318, 1365, 1413, 1462, 1514, 1567, 1622,
                          1679, 1738, 1799, 1862, 1928, 2035, 2107, 2181, 2257, 2336, 2418, 2503};
constexpr int kDcs[] = {023, 025, 026, 031, 032, 043, 054, 065, 071, 072, 073, 074, 0114, 0115, 0116,
                        0125, 0131, 0132, 0134, 0143, 0155, 0156, 0162, 0165, 0172, 0205, 0226, 0243,
                        0261, 0311, 0315, 0331, 0343, 0346, 0371, 0431, 0432, 0466, 0565, 0606, 0624,
                        0654, 053, 0122, 0145, 0212, 0246, 0252, 0255, 0266, 0325, 0332, 047, 0244,
                        0464, 0627, 051, 0445, 0413, 0271, 0306, 0245, 0506, 0174, 0712, 0152, 0754,
                        0365, 0364, 0546, 0223, 0412, 0731, 0265, 0503, 0251, 036, 0263, 0411, 0351,
                        0732, 0664, 0423, 0465, 0532, 0612, 0734, 0723, 0516, 0662, 0703, 0631, 0632,
                        0743, 0452, 0225, 0274, 0356, 0523, 0462, 0446, 0454, 0526, 0455};
constexpr int kDtmfSlots = 4, kDtmfPause = 2;

const ModeTones* Tones(int mode) {
  switch (mode) {
    case 0: return &kCcir7;
    case 1: return &kCcir1;
    case 3: return &kEea;
    case 4: return &kEia;
    case 8: return &kZvei1;
    default: return nullptr;
  }
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The sounding tones of slot s: up to two (bank, channel) pairs, or a DCS code number.
struct Sound {
  int n = 0;
  int bank[2] = {}, channel[2] = {};
  int dcs = -1;
};

Sound At(const Selcall& sc, uint64_t s) {
  Sound o;
  if (sc.mode == 11 || sc.mode == 12) {
    const int v = std::atoi(sc.digits.c_str());
    if (sc.mode == 11) {
      for (int i = 0; i < int(std::size(kCtcss)); ++i)
        if (kCtcss[i] == v) o = Sound{1, {5, 0}, {i, 0}, -1};
    } else {
      const int code = int(std::strtol(sc.digits.c_str(), nullptr, 8));
      for (int i = 0; i < int(std::size(kDcs)); ++i)
        if (kDcs[i] == code) o.dcs = i;
    }
    return o;
  }
  if (sc.mode == 10) {
    const uint64_t k = s / (kDtmfSlots + kDtmfPause);
    if (k >= sc.digits.size() || s % (kDtmfSlots + kDtmfPause) >= kDtmfSlots) return o;
    const int d = Hex(sc.digits[k]);
    if (d < 0) return o;
    return Sound{2, {4, 4}, {kDtmfKey[d][0], kDtmfKey[d][1] + 0}, -1};
  }
  const ModeTones* t = Tones(sc.mode);
  if (t == nullptr) return o;
  const uint64_t k = s / uint64_t(t->slots);
  if (k >= sc.digits.size()) return o;
  const int d = Hex(sc.digits[k]);
  if (d < 0 || t->channel[d] < 0) return o;
  // a digit equal to the one before is sent as the repeat tone, unless that one was a repeat
  bool repeat = false;
  for (uint64_t j = 1; j <= k; ++j) repeat = !repeat && sc.digits[j] == sc.digits[j - 1];
  return Sound{1, {t->bank, 0}, {repeat ? t->repeat : t->channel[d], 0}, -1};
}
}  // namespace

uint64_t Length(const Selcall& sc) {
  if (sc.mode == 11 || sc.mode == 12) return ~uint64_t(0);   // a continuous tone or code
  if (sc.mode == 10) return sc.digits.size() * (kDtmfSlots + kDtmfPause);
  const ModeTones* t = Tones(sc.mode);
  return t != nullptr ? sc.digits.size() * uint64_t(t->slots) : 0;
}

bool Slot(const Selcall& sc, uint64_t s, std::vector<int32_t>& out) {
  const Sound snd = At(sc, s);
  for (int b = 0; b < kBanks; ++b) {
    out.push_back(-b);
    out.push_back(-kChannels[b]);
    out.push_back(-1);
    for (int c = 0; c < kChannels[b]; ++c) {
      bool on = false;
      for (int i = 0; i < snd.n; ++i) on |= snd.bank[i] == b && snd.channel[i] == c;
      out.push_back(int32_t(on ? kTone : kQuiet));
    }
  }
  if (snd.dcs >= 0) {
    out.push_back(-7);
    out.push_back(-1);
    out.push_back(-1);
    out.push_back(snd.dcs);
  }
  return snd.n > 0 || snd.dcs >= 0;
}
}  // namespace selcall

// ---- TV ----------------------------------------------------------------------------------------

namespace tv {

double Grey(const Tv& t, double x, double y) {
  if (t.pattern == 1) {
    const bool frame = x < 0.1 || x > 0.9 || y < 0.1 || y > 0.9;
    return frame ? 0.0 : 1.0;
  }
  int bar = int(x * 8.0);
  return std::clamp(bar, 0, 7) / 7.0;
}

namespace {
constexpr double kSync = 57.344;           // line sync, samples
constexpr double kActiveFrom = 110.0, kActiveTo = 790.0;
constexpr double kBroad = 349.6;           // sync part of a broad pulse (half line)
constexpr int kVsyncHalfLines = 10;
constexpr int kFirstActive = 23;           // first picture line of field 1
}  // namespace

void Composite(const Tv* t, uint64_t first, double* out, std::size_t n) {
  if (t == nullptr || !t->on) {
    for (std::size_t i = 0; i < n; ++i) out[i] = 0.5;
    return;
  }
  const int lines = Lines(t->standard);
  const bool pos = Positive(t->standard);
  const double sync = pos ? 0.0 : 1.0, black = pos ? 0.3 : 26.0 / 35.0, white = pos ? 1.0 : 0.2;
  const double frame = lines * kSamplesPerLine;
  const double half = lines / 2.0;                 // field 2 begins half a line into line `lines/2`
  const int active = lines / 2 - kFirstActive - 2;  // picture lines per field
  for (std::size_t i = 0; i < n; ++i) {
    const double p = std::fmod(double(first + i), frame);
    const double hl = p / (kSamplesPerLine / 2);   // half lines since the frame start
    double field2 = hl - 2 * half;                  // half lines since field 2 began
    double v = black;
    const bool vsync = hl < kVsyncHalfLines || (field2 >= 0 && field2 < kVsyncHalfLines);
    if (vsync) {
      double o = std::fmod(p, kSamplesPerLine / 2);
      v = o < kBroad ? sync : black;
    } else {
      const int line = int(p / kSamplesPerLine);
      const double o = p - line * kSamplesPerLine;
      if (o < kSync) {
        v = sync;
      } else if (o >= kActiveFrom && o < kActiveTo) {
        // field 1 lines kFirstActive.., field 2 the same lines after its own start
        int fl = line < int(half) ? line - kFirstActive : line - int(half) - 1 - kFirstActive;
        if (fl >= 0 && fl < active) {
          const double g = Grey(*t, (o - kActiveFrom) / (kActiveTo - kActiveFrom), (fl + 0.5) / active);
          v = white + g * (black - white);
        }
      }
    }
    out[i] = v;
  }
}

}  // namespace tv
}  // namespace scene
