/*
 * Turns the broadcast settings of an emitter into signal data, and reads and writes those settings
 * as scene file keys. RDS goes from group words through checkwords to bits and then to biphase
 * samples, with the position kept in the stream object between calls. Selective calls are worked
 * out slot by slot from mode tables, either as filter channel levels or as frequencies in hertz.
 * TV pictures become composite samples that depend just on the settings and the sample number;
 * whole frames are cached and shared under a mutex. The key parser uses the selective-call code to
 * refuse calls that would give no signal.
 */
#include "scene/broadcast.h"

#include "scene/scene.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace scene {

// ---- RDS ---------------------------------------------------------------------------------------

namespace {
constexpr uint32_t kPoly = 0x5B9;   // x^10 + x^8 + x^7 + x^5 + x^4 + x^3 + 1
// Indexed by block: 0 and 1 for the first two, 2 or 3 for the third depending on the group
// version, and 4 for the last.
constexpr uint16_t kOffset[5] = {0x0FC, 0x198, 0x168, 0x350, 0x1B4};
// Four 0A groups carry two name characters apiece, 8 in all; sixteen 2A groups carry four text
// characters apiece, 64 in all. One cycle thus sends the complete name and one complete text.
constexpr uint64_t kCycle = 20;     // four 0A groups, sixteen 2A groups

// Reading past the end gives a blank, so short texts are padded to their full length on air.
char At(const std::string& s, std::size_t i) { return i < s.size() ? s[i] : ' '; }

// The AF list as method-A words: the count code with the first frequency, then pairs, a
// filler (205) completing an odd pair.
std::vector<uint16_t> AfWords(const std::vector<uint8_t>& af) {
  std::vector<uint16_t> w;
  // An empty result makes the caller send two fillers. 25 is the longest list, giving count codes
  // 225 to 249.
  if (af.empty() || af.size() > 25) return w;
  // For {98, 136, 170} the first word holds 227 and 98, the second 136 and 170. A list of two
  // would end in a word with its second frequency and 205.
  w.push_back(uint16_t((224 + af.size()) << 8 | af[0]));
  for (std::size_t i = 1; i < af.size(); i += 2)
    w.push_back(uint16_t(af[i] << 8 | (i + 1 < af.size() ? af[i + 1] : 205)));
  return w;
}
}  // namespace

// Long division by the polynomial: the word is shifted up ten bits, bits 25 to 10 are cleared from
// the top, and what remains is the checkword. The word 0x0001 leaves 0x1B9; with offset 0 (0x0FC)
// the checkword becomes 0x145 and the block 0x545.
uint32_t RdsStream::Block(uint16_t info, int offset) {
  uint32_t r = uint32_t(info) << 10;
  for (int i = 25; i >= 10; --i)
    if (r >> i & 1) r ^= kPoly << (i - 10);
  return uint32_t(info) << 10 | ((r & 0x3FF) ^ kOffset[offset]);
}

// The words follow from the settings and the group number alone, without state, so a changed
// setting shows in the next group built.
void RdsStream::GroupWords(const Rds& r, uint64_t g, uint16_t w[4], bool& versionB) {
  versionB = false;
  const uint64_t cycle = g / kCycle, k = g % kCycle;
  const uint16_t common = uint16_t((r.tp ? 1 : 0) << 10 | (r.pty & 0x1F) << 5);
  w[0] = r.pi;
  if (k < 4) {
    const unsigned c = unsigned(k);
    // The four bits of di go out highest first, one per group: a di of 1 sets the bit just in the
    // group with c equal to 3.
    const unsigned d = (r.di >> (3 - c)) & 1;
    w[1] = uint16_t(0 << 12 | common | (r.ta ? 1 : 0) << 4 | (r.ms ? 1 : 0) << 3 | d << 2 | c);
    std::vector<uint16_t> af = AfWords(r.af);
    // The index counts 0A groups across cycles, so a list whose length does not divide four is
    // still sent in turn: three words go 0, 1, 2, 0 and then 1, 2, 0, 1.
    w[2] = af.empty() ? uint16_t(205 << 8 | 205) : af[(cycle * 4 + k) % af.size()];
    w[3] = uint16_t(uint8_t(At(r.ps, 2 * c)) << 8 | uint8_t(At(r.ps, 2 * c + 1)));
  } else {
    const unsigned a = unsigned(k - 4);
    // With a second text the two take turns by cycle. Bit 4 of the second word changes with them,
    // which tells a receiver that a new text begins and the old one is to be cleared.
    const bool second = !r.rt2.empty() && (cycle & 1);
    const std::string& t = second ? r.rt2 : r.rt;
    w[1] = uint16_t(2 << 12 | common | (second ? 1 : 0) << 4 | a);
    w[2] = uint16_t(uint8_t(At(t, 4 * a)) << 8 | uint8_t(At(t, 4 * a + 1)));
    w[3] = uint16_t(uint8_t(At(t, 4 * a + 2)) << 8 | uint8_t(At(t, 4 * a + 3)));
  }
}

// Writes 104 bytes, one bit in each, highest bit of each 26-bit block first; the buffer must have
// room for all of them.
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

// One output sample is one half of a bit, so a group takes 208 samples. The position lives in the
// members, so a call may stop in the middle of a bit and the next one goes on from there.
void RdsStream::Next(int32_t* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (m_nHalf == 0) {
      // The group is built when its first bit is needed and then held, so a change of settings
      // does not tear a group that is already being sent.
      if (!m_bHaveGroup) {
        GroupBits(m_Rds, m_nGroup, m_aBits);
        m_bHaveGroup = true;
      }
      // Differential coding: a one flips the level and a zero keeps it, so the data survives a
      // reversed polarity. It must happen once per bit, hence just at the first half.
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
  // The index into kChannels of the bank that Slot() raises the tone in.
  int bank;
  int slots;              // slots per tone
  int channel[16];        // channel for digit code 0..15 (-1: no such tone)
  int repeat;             // channel of the repeat tone
};
// CCIR 1/7 share their channels (8..22); the tone positions give digits 1..9 on 10..18, 0 on
// 19, the repeat tone on 20, A on 22, B on 8, C on 21, D on 9.
constexpr ModeTones kCcir1{0, 3, {19, 10, 11, 12, 13, 14, 15, 16, 17, 18, 22, 8, 21, 9, -1, -1}, 20};
// The channels are those of kCcir1; the two modes differ in the time per tone, two slots here
// against three.
constexpr ModeTones kCcir7{0, 2, {19, 10, 11, 12, 13, 14, 15, 16, 17, 18, 22, 8, 21, 9, -1, -1}, 20};
constexpr ModeTones kZvei1{0, 2, {68, 62, 63, 64, 65, 66, 67, 26, 28, 22, 70, 59, 61, 60, -1, -1}, 69};
constexpr ModeTones kEea{2, 2, {12, 3, 4, 5, 6, 7, 8, 9, 10, 11, 2, 0, 14, 1, -1, -1}, 13};
// Channel 0 is the repeat tone here, so the digits start at channel 1.
constexpr ModeTones kEia{1, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 14, 11, 13, -1, -1}, 0};
// DTMF: row channels 0..3, column channels 4..7; key = row + 4 x column in the decoder's table.
constexpr int kDtmfKey[16][2] = {{3, 5}, {0, 4}, {0, 5}, {0, 6}, {1, 4}, {1, 5}, {1, 6}, {2, 4},
                                 {2, 5}, {2, 6}, {0, 7}, {1, 7}, {2, 7}, {3, 7}, {3, 4}, {3, 6}};
// Tenths of a hertz, so 670 is 67.0 Hz. At() gives the position in this table as the channel
// number, so the order matters as much as the values.
constexpr int kCtcss[] = {670,  719,  744,  770,  797,  825,  854,  885,  915,  948,  974,  1000, 1035,
                          1072, 1109, 1148, 1188, 1230, 1273, 1318, 1365, 1413, 1462, 1514, 1567, 1622,
                          1679, 1738, 1799, 1862, 1928, 2035, 2107, 2181, 2257, 2336, 2418, 2503};
// The leading zeros make these octal, as the codes are written in the scene. Slot() puts out the
// position in the table and not the code, so entries must keep their places.
constexpr int kDcs[] = {023, 025, 026, 031, 032, 043, 054, 065, 071, 072, 073, 074, 0114, 0115, 0116,
                        0125, 0131, 0132, 0134, 0143, 0155, 0156, 0162, 0165, 0172, 0205, 0226, 0243,
                        0261, 0311, 0315, 0331, 0343, 0346, 0371, 0431, 0432, 0466, 0565, 0606, 0624,
                        0654, 053, 0122, 0145, 0212, 0246, 0252, 0255, 0266, 0325, 0332, 047, 0244,
                        0464, 0627, 051, 0445, 0413, 0271, 0306, 0245, 0506, 0174, 0712, 0152, 0754,
                        0365, 0364, 0546, 0223, 0412, 0731, 0265, 0503, 0251, 036, 0263, 0411, 0351,
                        0732, 0664, 0423, 0465, 0532, 0612, 0734, 0723, 0516, 0662, 0703, 0631, 0632,
                        0743, 0452, 0225, 0274, 0356, 0523, 0462, 0446, 0454, 0526, 0455};
// A key takes six slots, four sounding and two silent.
constexpr int kDtmfSlots = 4, kDtmfPause = 2;

// Covers the sequential modes alone. DTMF (10), CTCSS (11) and DCS (12) are handled apart by the
// callers, and any other number gives null, which makes the call silent and its length zero.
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
  // How many entries of bank and channel count; the rest are padding.
  int n = 0;
  int bank[2] = {}, channel[2] = {};
  // The position of the code in kDcs, or -1 for none.
  int dcs = -1;
};

// The digit of a sequential mode sounding in slot s: its mode table, code and whether it goes as
// the repeat tone; null when the slot is silent.
const ModeTones* SequenceDigit(const Selcall& sc, uint64_t s, int& d, bool& repeat) {
  const ModeTones* t = Tones(sc.mode);
  if (t == nullptr) return nullptr;
  const uint64_t k = s / uint64_t(t->slots);
  if (k >= sc.digits.size()) return nullptr;
  d = Hex(sc.digits[k]);
  // A digit without a tone, such as E or F, is silent but still takes up its slots.
  if (d < 0 || t->channel[d] < 0) return nullptr;
  // a digit equal to the one before is sent as the repeat tone, unless that one was a repeat
  repeat = false;
  // The state depends on all digits before this one, so it is worked out from the start: "111"
  // goes out as 1, repeat, 1.
  for (uint64_t j = 1; j <= k; ++j) repeat = !repeat && sc.digits[j] == sc.digits[j - 1];
  return t;
}

// CTCSS and DCS ignore the slot number because they sound without a break. For the other modes a
// slot past the last digit gives an empty Sound.
Sound At(const Selcall& sc, uint64_t s) {
  Sound o;
  if (sc.mode == 11 || sc.mode == 12) {
    // The digits are read as tenths of a hertz and must match a table entry exactly: "885" selects
    // 88.5 Hz, while "880" stays silent.
    const int v = std::atoi(sc.digits.c_str());
    if (sc.mode == 11) {
      for (int i = 0; i < int(std::size(kCtcss)); ++i)
        if (kCtcss[i] == v) o = Sound{1, {5, 0}, {i, 0}, -1};
    } else {
      // Read in base 8 to match the table, so "23" and "023" name the same code.
      const int code = int(std::strtol(sc.digits.c_str(), nullptr, 8));
      for (int i = 0; i < int(std::size(kDcs)); ++i)
        if (kDcs[i] == code) o.dcs = i;
    }
    return o;
  }
  if (sc.mode == 10) {
    const uint64_t k = s / (kDtmfSlots + kDtmfPause);
    // For the second key k is 1 in slots 6 to 11: it sounds in 6 to 9 and pauses in 10 and 11.
    if (k >= sc.digits.size() || s % (kDtmfSlots + kDtmfPause) >= kDtmfSlots) return o;
    const int d = Hex(sc.digits[k]);
    if (d < 0) return o;
    return Sound{2, {4, 4}, {kDtmfKey[d][0], kDtmfKey[d][1] + 0}, -1};
  }
  int d = 0;
  bool repeat = false;
  const ModeTones* t = SequenceDigit(sc, s, d, repeat);
  if (t == nullptr) return o;
  return Sound{1, {t->bank, 0}, {repeat ? t->repeat : t->channel[d], 0}, -1};
}

// The audio tones of the sequential modes, Hz, by digit code 0..15, and the repeat tone.
struct ModeHz {
  int mode;
  // Zero stands where the mode has no tone for the digit.
  double hz[16];
  double repeat;
};
constexpr ModeHz kModeHz[] = {
    {0, {1981, 1124, 1197, 1275, 1358, 1446, 1540, 1640, 1747, 1860, 2400, 930, 2247, 991, 0, 0}, 2110},
    {1, {1981, 1124, 1197, 1275, 1358, 1446, 1540, 1640, 1747, 1860, 2400, 930, 2247, 991, 0, 0}, 2110},
    {3, {1981, 1124, 1197, 1275, 1358, 1446, 1540, 1640, 1747, 1860, 1055, 930, 2247, 991, 0, 0}, 2110},
    {4, {600, 741, 882, 1023, 1164, 1305, 1446, 1587, 1728, 1869, 2151, 2435, 2010, 2292, 0, 0}, 459},
    {8, {2400, 1060, 1160, 1270, 1400, 1530, 1670, 1830, 2000, 2200, 2800, 810, 970, 886, 0, 0}, 2600}};
constexpr double kDtmfRowHz[4] = {697, 770, 852, 941}, kDtmfColumnHz[4] = {1209, 1336, 1477, 1633};
// DCS: 134.4 bit/s, the 23-bit word of the code (Golay (23,12), generator x^11 + x^10 + x^6 +
// x^5 + x^4 + x^2 + 1) sent again and again.
constexpr double kDcsBaud = 134.4;
constexpr uint32_t kGolay = 0xC75;
}  // namespace

// Returns how many tones sound in the slot, which is how many entries of hz the caller may read.
// The continuous modes 11 and 12 give 0 here, since they have no digit table; CtcssHz() and
// DcsLevel() serve them.
int ToneHz(const Selcall& sc, uint64_t s, double hz[2]) {
  if (sc.mode == 10) {
    const uint64_t k = s / (kDtmfSlots + kDtmfPause);
    if (k >= sc.digits.size() || s % (kDtmfSlots + kDtmfPause) >= kDtmfSlots) return 0;
    const int d = Hex(sc.digits[k]);
    if (d < 0) return 0;
    hz[0] = kDtmfRowHz[kDtmfKey[d][0]];
    // The column channels start at 4, the frequency table at 0. Digit 5 has the pair {1, 5} and so
    // gives 770 and 1336 Hz.
    hz[1] = kDtmfColumnHz[kDtmfKey[d][1] - 4];
    return 2;
  }
  int d = 0;
  bool repeat = false;
  if (SequenceDigit(sc, s, d, repeat) == nullptr) return 0;
  for (const ModeHz& m : kModeHz) {
    if (m.mode != sc.mode) continue;
    hz[0] = repeat ? m.repeat : m.hz[d];
    return hz[0] > 0 ? 1 : 0;
  }
  return 0;
}

// Gives 0.0 for another mode or for a tone that is not in the table.
double CtcssHz(const Selcall& sc) {
  Sound o = At(sc, 0);
  return sc.mode == 11 && o.n > 0 ? kCtcss[o.channel[0]] / 10.0 : 0.0;
}

// Gives the level of the code bit at tS seconds, 1 or -1, or 0 when no known code is set. The time
// must not be negative, because it is turned into an unsigned bit count.
int DcsLevel(const Selcall& sc, double tS) {
  if (sc.mode != 12) return 0;
  const Sound o = At(sc, 0);
  if (o.dcs < 0) return 0;
  const uint32_t data = uint32_t(kDcs[o.dcs]) | 0x800u;   // nine code bits and the fixed "100"
  // The twelve data bits are moved up by eleven and divided by the generator; the eleven bits left
  // over are the parity.
  uint32_t rem = data << 11;
  for (int b = 22; b >= 11; --b)
    if (rem & (1u << b)) rem ^= kGolay << (b - 11);
  // Data sits in bits 0 to 11 and parity in bits 12 to 22, and the word is sent from bit 0 up. At
  // 0.1 s, 13.44 bits have passed, so bit 13 is on air, the second parity bit.
  const uint32_t word = data | (rem & 0x7FF) << 12;
  const uint64_t bit = uint64_t(tS * kDcsBaud) % 23;
  return (word >> bit) & 1u ? 1 : -1;
}

// Counted in slots: "12321" lasts 15 slots in mode 1 and 30 in DTMF, where the pause after the
// last key is included. Zero means that the mode has no tone table or there are no digits.
uint64_t Length(const Selcall& sc) {
  if (sc.mode == 11 || sc.mode == 12) return ~uint64_t(0);   // a continuous tone or code
  if (sc.mode == 10) return sc.digits.size() * (kDtmfSlots + kDtmfPause);
  const ModeTones* t = Tones(sc.mode);
  return t != nullptr ? sc.digits.size() * uint64_t(t->slots) : 0;
}

// Appends to out without clearing it. A bank is written as its negated number, its negated channel
// count and -1, followed by one level per channel. The banks are written even when the slot is
// silent; the return value tells whether anything sounds.
bool Slot(const Selcall& sc, uint64_t s, std::vector<int32_t>& out) {
  const Sound snd = At(sc, s);
  for (int b = 0; b < kBanks; ++b) {
    out.push_back(-b);
    out.push_back(-kChannels[b]);
    out.push_back(-1);
    for (int c = 0; c < kChannels[b]; ++c) {
      bool on = false;
      // Both DTMF tones lie in the same bank, so the matches are gathered over all sounding tones.
      for (int i = 0; i < snd.n; ++i) on |= snd.bank[i] == b && snd.channel[i] == c;
      out.push_back(int32_t(on ? kTone : kQuiet));
    }
  }
  if (snd.dcs >= 0) {
    // A code gets a record of its own after the banks, with one value: its position in kDcs.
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

// Takes a picture position from 0 to 1 in both directions. 0 is white and 1 is black, as
// CompositeAt() mixes them: pattern 1 is a black field in a white border, and the bars darken from
// left to right.
double Grey(const Tv& t, double x, double y) {
  if (t.pattern == 1) {
    const bool frame = x < 0.1 || x > 0.9 || y < 0.1 || y > 0.9;
    return frame ? 0.0 : 1.0;
  }
  int bar = int(x * 8.0);
  // An x of 0.5 falls in bar 4 and gives 4/7. The clamp keeps an x of 1.0, which would be bar 8,
  // in the last bar.
  return std::clamp(bar, 0, 7) / 7.0;
}

namespace {
constexpr double kSync = 57.344;           // line sync, samples
// Samples from the line start between which the picture is drawn; outside them the line is at
// black, apart from the sync.
constexpr double kActiveFrom = 110.0, kActiveTo = 790.0;
constexpr double kBroad = 349.6;           // sync part of a broad pulse (half line)
constexpr int kVsyncHalfLines = 10;
constexpr int kFirstActive = 23;           // first picture line of field 1
}  // namespace

namespace {

// The sample at position p (0 .. one frame) of the frame.
double CompositeAt(const Tv& t, double p) {
  const int lines = Lines(t.standard);
  const bool pos = Positive(t.standard);
  // Positive standards have sync at the lowest level and white at the highest; for the others it
  // is the other way round, so black lies between the two in both cases.
  const double sync = pos ? 0.0 : 1.0, black = pos ? 0.3 : 26.0 / 35.0, white = pos ? 1.0 : 0.2;
  const double half = lines / 2.0;                 // field 2 begins half a line into line `lines/2`
  // With 625 lines this is 312 - 23 - 2 = 287.
  const int active = lines / 2 - kFirstActive - 2;  // picture lines per field
  const double hl = p / (kSamplesPerLine / 2);     // half lines since the frame start
  double field2 = hl - 2 * half;                    // half lines since field 2 began
  double v = black;
  const bool vsync = hl < kVsyncHalfLines || (field2 >= 0 && field2 < kVsyncHalfLines);
  if (vsync) {
    // Broad pulses come twice per line, so the position is taken within the half line.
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
        // Half a row is added to sample the middle of the row, which keeps y strictly between 0
        // and 1.
        const double g = Grey(t, (o - kActiveFrom) / (kActiveTo - kActiveFrom), (fl + 0.5) / active);
        v = white + g * (black - white);
      }
    }
  }
  return v;
}

// A frame of whole samples (625 and 525 lines make one) repeats sample for sample: it is worked
// out once per picture and copied from then on, as a 12.8 MS/s stream needs.
using Frame = std::vector<double>;
std::shared_ptr<const Frame> WholeFrame(const Tv& t, uint64_t samples) {
  static std::mutex m;
  static std::map<std::pair<int, int>, std::shared_ptr<const Frame>> frames;
  // Held while a frame is worked out, so a second caller for the same picture waits for it instead
  // of making it again.
  std::lock_guard<std::mutex> lk(m);
  // The sample count is not part of the key, so it has to follow from the standard, as it does in
  // Composite().
  std::shared_ptr<const Frame>& f = frames[{t.standard, t.pattern}];
  if (!f) {
    auto made = std::make_shared<Frame>(samples);
    for (uint64_t i = 0; i < samples; ++i) (*made)[i] = CompositeAt(t, double(i));
    f = std::move(made);
  }
  return f;
}

}  // namespace

// The sample number first alone sets the phase, so blocks with consecutive numbers join without a
// step. No picture, or one switched off, gives a flat 0.5.
void Composite(const Tv* t, uint64_t first, double* out, std::size_t n) {
  if (t == nullptr || !t->on) {
    for (std::size_t i = 0; i < n; ++i) out[i] = 0.5;
    return;
  }
  const double frame = Lines(t->standard) * kSamplesPerLine;
  if (frame == std::floor(frame)) {
    const uint64_t samples = uint64_t(frame);
    const std::shared_ptr<const Frame> f = WholeFrame(*t, samples);
    uint64_t at = first % samples;
    for (std::size_t done = 0; done < n;) {
      // Copies up to the end of the frame and then goes on from its start. With a frame of 1000
      // samples, first at 2900 and n at 250, it copies 100 samples from 900 and then 150 from 0.
      const std::size_t run = std::size_t(std::min<uint64_t>(n - done, samples - at));
      std::copy_n(f->data() + at, run, out + done);
      done += run;
      at = 0;
    }
    return;
  }
  // A frame that is not a whole number of samples starts at a different fraction each time, so
  // there is no copy to reuse and each sample is worked out.
  for (std::size_t i = 0; i < n; ++i) out[i] = CompositeAt(*t, std::fmod(double(first + i), frame));
}

}  // namespace tv
}  // namespace scene

// ---- scene file keys -----------------------------------------------------------------------------

namespace scene {
namespace {

// Texts carry %XX escapes for blanks and any other byte.
bool Unescape(const std::string& v, std::string& out, std::size_t max) {
  // The limit counts decoded bytes: "KZ%20RADIO" is ten characters but fits a limit of 8. On
  // failure out may hold the part decoded so far.
  out.clear();
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
    } else {
      char* end = nullptr;
      const std::string hex = v.substr(i + 1, 2);
      // The size test catches an escape cut off by the end of the text, such as "%4".
      if (hex.size() != 2 || !std::isxdigit(uint8_t(hex[0])) || !std::isxdigit(uint8_t(hex[1]))) return false;
      out += char(std::strtol(hex.c_str(), &end, 16));
      i += 2;
    }
    if (out.size() > max) return false;
  }
  return true;
}

// The reverse of Unescape(). The percent sign is escaped as well, or a text that contains one
// would be read back as something else.
std::string Escape(const std::string& t) {
  std::string out;
  char buf[4];
  for (unsigned char c : t) {
    if (c > ' ' && c < 0x7F && c != '%' && c != '#') {
      out += char(c);
    } else {
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// The whole text must be a number within lo and hi; trailing characters fail it. The result is
// left untouched on failure.
bool Number(const std::string& v, long lo, long hi, long& out, int base = 10) {
  if (v.empty() || v.size() > 12) return false;
  char* end = nullptr;
  long x = std::strtol(v.c_str(), &end, base);
  if (end != v.c_str() + v.size() || x < lo || x > hi) return false;
  out = x;
  return true;
}

// The position of the letter is the standard number, B being 0 and N being 7. Both the parser and
// the formatter rely on this order.
const char kStandards[] = "BGDKILMN";
const char* const kPatterns[] = {"bars", "frame"};

}  // namespace

// Returns 1 when the key was taken, 0 when it is not a broadcast key, and -1 with the reason in
// why when its value is bad. RDS keys write straight into the emitter, while a selective call or
// TV picture is put together aside and stored once it has passed the checks.
int ParseBroadcastKey(Emitter& e, const std::string& k, const std::string& v, std::string& why) {
  long n = 0;
  auto bad = [&why, &k, &v](const char* what) {
    why = std::string("bad ") + what + " '" + k + "=" + v + "'";
    return -1;
  };
  static const char* const kRdsKeys[] = {"rds", "pi", "ps", "rt", "rt2", "pty", "tp", "ta", "ms", "di", "af"};
  bool rdsKey = false;
  for (const char* r : kRdsKeys) rdsKey |= k == r;
  if (rdsKey) {
    Rds& r = e.rds;
    // Any RDS key switches RDS on, so keys are order dependent: "rds=off" holds only until another
    // RDS key follows.
    r.on = true;
    if (k == "rds") {
      if (v != "on" && v != "off") return bad("RDS switch");
      r.on = v == "on";
    } else if (k == "pi") {
      // PI is read as hexadecimal with or without the 0x in front.
      if (!Number(v.rfind("0x", 0) == 0 ? v.substr(2) : v, 0, 0xFFFF, n, 16)) return bad("PI");
      r.pi = uint16_t(n);
    } else if (k == "ps") {
      if (!Unescape(v, r.ps, 8)) return bad("programme name");
    } else if (k == "rt" || k == "rt2") {
      if (!Unescape(v, k == "rt" ? r.rt : r.rt2, 64)) return bad("radio text");
    } else if (k == "pty" || k == "di") {
      if (!Number(v, 0, k == "pty" ? 31 : 15, n)) return bad("RDS number");
      (k == "pty" ? r.pty : r.di) = uint8_t(n);
    } else if (k == "af") {
      r.af.clear();
      std::size_t from = 0;
      while (from <= v.size()) {
        std::size_t comma = v.find(',', from);
        std::string f = v.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        uint64_t hz = 0;
        if (!ParseFrequency(f, hz) || hz < 87'600'000 || hz > 107'900'000 || (hz - 87'500'000) % 100'000 != 0 ||
            r.af.size() >= 25)
          return bad("alternative frequency");
        // 97.3 MHz becomes 98. The range check above limits the codes to 1 to 204, so a frequency
        // cannot be mistaken for the filler 205.
        r.af.push_back(uint8_t((hz - 87'500'000) / 100'000));
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
    } else {
      if (v != "0" && v != "1") return bad("RDS flag");
      (k == "tp" ? r.tp : k == "ta" ? r.ta : r.ms) = v == "1";
    }
    return 1;
  }
  if (k == "selcall") {
    // mode:digits[:period]
    std::size_t a = v.find(':');
    if (a == std::string::npos) return bad("selective call");
    std::size_t b = v.find(':', a + 1);
    Selcall sc;
    sc.on = true;
    if (!Number(v.substr(0, a), 0, 12, n)) return bad("selective-call mode");
    sc.mode = int(n);
    sc.digits = v.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    if (sc.digits.empty() || sc.digits.size() > 30) return bad("selective-call digits");
    for (char c : sc.digits)
      if (!std::isxdigit(uint8_t(c))) return bad("selective-call digits");
    if (b != std::string::npos) {
      char* end = nullptr;
      const std::string p = v.substr(b + 1);
      double d = std::strtod(p.c_str(), &end);
      // The range test is written as a negation so that a NaN is refused too.
      if (p.empty() || end != p.c_str() + p.size() || !(d >= 0.5 && d <= 3600.0)) return bad("selective-call period");
      sc.periodS = d;
    }
    std::vector<int32_t> probe;
    // A trial slot shows whether the tone or code is in its table; the levels it writes are thrown
    // away.
    if ((sc.mode == 11 || sc.mode == 12) && !selcall::Slot(sc, 0, probe)) return bad("tone or code");
    // The digits are known not to be empty here, so a length of 0 means a mode without a tone
    // table, such as 2.
    if (sc.mode != 11 && sc.mode != 12 && selcall::Length(sc) == 0) return bad("selective-call mode");
    e.selcall = sc;
    return 1;
  }
  if (k == "tv") {
    std::size_t a = v.find(':');
    const std::string st = v.substr(0, a);
    const char* at = st.size() == 1 ? std::strchr(kStandards, st[0]) : nullptr;
    // strchr also finds the terminating zero, so a value made of a zero byte would otherwise pass
    // as a ninth standard.
    if (at == nullptr || *at == 0) return bad("TV standard");
    Tv t;
    t.on = true;
    t.standard = int(at - kStandards);
    if (a != std::string::npos) {
      const std::string pat = v.substr(a + 1);
      // Stays at -1 when no name matches, which is how an unknown picture is told from the first
      // one.
      t.pattern = -1;
      for (int i = 0; i < 2; ++i)
        if (pat == kPatterns[i]) t.pattern = i;
      if (t.pattern < 0) return bad("test picture");
    }
    e.tv = t;
    return 1;
  }
  return 0;
}

// Writes the keys that ParseBroadcastKey() reads, each with a blank in front so the result can be
// added to a line. Parts that are off and empty texts are left out.
std::string FormatBroadcast(const Emitter& e) {
  std::string out;
  char buf[64];
  if (e.rds.on) {
    const Rds& r = e.rds;
    std::snprintf(buf, sizeof buf, " rds=on pi=0x%04X pty=%u di=%u tp=%d ta=%d ms=%d", unsigned(r.pi), unsigned(r.pty),
                  unsigned(r.di), r.tp ? 1 : 0, r.ta ? 1 : 0, r.ms ? 1 : 0);
    out += buf;
    if (!r.ps.empty()) out += " ps=" + Escape(r.ps);
    if (!r.rt.empty()) out += " rt=" + Escape(r.rt);
    if (!r.rt2.empty()) out += " rt2=" + Escape(r.rt2);
    for (std::size_t i = 0; i < r.af.size(); ++i) {
      // Turns the code back into megahertz: 98 gives 97.3M, which parses to 98 again.
      std::snprintf(buf, sizeof buf, "%s%.1fM", i == 0 ? " af=" : ",", 87.5 + 0.1 * r.af[i]);
      out += buf;
    }
  }
  if (e.selcall.on) {
    std::snprintf(buf, sizeof buf, " selcall=%d:%s:%g", e.selcall.mode, e.selcall.digits.c_str(), e.selcall.periodS);
    out += buf;
  }
  if (e.tv.on) {
    // The masks keep both table lookups in range: eight letters, and two picture names with
    // anything but 1 shown as bars.
    std::snprintf(buf, sizeof buf, " tv=%c:%s", kStandards[e.tv.standard & 7], kPatterns[e.tv.pattern == 1 ? 1 : 0]);
    out += buf;
  }
  return out;
}

// Works on a copy of the emitters, because the scene is cleared before they are added again. They
// keep their order, with the TV emitter last; a further call would add another one.
void AddDefaultBroadcast(Scene& s) {
  std::vector<Emitter> em = s.Emitters();
  for (Emitter& e : em) {
    if (e.name == "broadcast") {
      e.rds.on = true;
      e.rds.pi = 0xD3C2;
      e.rds.ps = "KZ RADIO";
      e.rds.rt = "Radio text from the KZ720 scene: news & music";
      e.rds.pty = 10;
      e.rds.tp = true;
      e.rds.di = 1;
      e.rds.af = {98, 136, 170};   // 97.3, 101.1 and 104.5 MHz
    } else if (e.name == "amateur") {
      // Mode 1 with "12321" has no equal neighbours, so the repeat tone is not used.
      e.selcall = Selcall{true, 1, "12321", 4.0};
    }
  }
  Emitter tv;
  tv.freqHz = 471'250'000;
  tv.leveldBuV = 55.0;
  tv.bwHz = 5'000'000;
  tv.mod = Mod::AM;
  tv.depthPct = 80.0;
  tv.rateHz = 15625.0;
  tv.name = "tv";
  // Standard 0 is B and pattern 0 the bars.
  tv.tv = Tv{true, 0, 0};
  em.push_back(tv);
  s.Clear();
  for (const Emitter& e : em) s.Add(e);
}

}  // namespace scene
