// What broadcasters in the scene carry besides their carrier: RDS data, selective-call sequences
// and a TV test picture, and the pure functions that turn them into the samples the IF DSP and
// the video stream deliver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace scene {

// RDS content of an FM broadcaster.
struct Rds {
  bool on = false;
  uint16_t pi = 0;
  std::string ps;               // 8 characters, padded with blanks
  std::string rt;               // up to 64 characters
  std::string rt2;              // when set, the radio text alternates with it (A/B flag toggles)
  uint8_t pty = 0, di = 0;      // 5 and 4 bits
  bool tp = false, ta = false, ms = true, stereo = true;
  std::vector<uint8_t> af;      // FM codes 1..204 of the alternative frequencies
};

// RDS bit stream: 1187.5 bit/s, two biphase half-symbol samples per bit (2375 a second),
// differentially coded, groups 0A (PS, AF) and 2A (RT) in turn.
class RdsStream {
 public:
  static constexpr double kSampleRate = 2375.0;
  static constexpr int32_t kAmplitude = 400000;   // well inside the 24-bit sample words

  explicit RdsStream(const Rds& content) : m_Rds(content) {}
  void SetContent(const Rds& content) { m_Rds = content; }
  // The next n samples.
  void Next(int32_t* out, std::size_t n);
  // The 104 bits of group number g of the cycle (first transmitted bit first).
  static void GroupBits(const Rds& r, uint64_t g, uint8_t* bits);
  // Information words of one group: blocks 1..4 and whether block 3 is C' (version B).
  static void GroupWords(const Rds& r, uint64_t g, uint16_t words[4], bool& versionB);
  // 26-bit block: 16 information bits and the checkword with offset (0 A, 1 B, 2 C, 3 C', 4 D).
  static uint32_t Block(uint16_t info, int offset);

 private:
  Rds m_Rds;
  uint64_t m_nGroup = 0;
  int m_nBit = 0;        // bit within the group
  int m_nHalf = 0;       // half-symbol within the bit
  uint8_t m_aBits[104] = {};
  bool m_bHaveGroup = false;
  uint8_t m_nLevel = 0;  // the differentially coded line level
};

// Selective-call sequence of an emitter: the mode (row of the decoder's mode table, 0..12), the
// digits (hex digits; for CTCSS the tone in tenths of Hz, for DCS the octal code) and how often
// it starts again.
struct Selcall {
  bool on = false;
  int mode = 1;
  std::string digits;
  double periodS = 5.0;
};

// The IF DSP's selective-call filter banks, as its program sets them up: a slot of 40 ms, six
// banks, the channel counts below, and the tone of each mode on fixed channels (see the notes in
// broadcast.cpp).
namespace selcall {
inline constexpr uint32_t kSlotUs = 40000;
inline constexpr int kBanks = 6;
inline constexpr int kChannels[kBanks] = {71, 15, 15, 16, 8, 38};
inline constexpr uint32_t kTone = 1000000;    // filter energy of a tone (magnitude 1000)
inline constexpr uint32_t kQuiet = 100;       // and of an empty channel
// Appends the records of slot s (since the sequence started) to out: one record per bank, then
// a code-number record while a DCS code sounds. False when the sequence is silent in that slot
// (the banks are still sent).
bool Slot(const Selcall& sc, uint64_t s, std::vector<int32_t>& out);
// Slots from the start of one sequence to its end (tones only).
uint64_t Length(const Selcall& sc);
// What the demodulated audio carries: the tones of a sequence (DTMF two, the other sequential
// modes one) sounding in slot s, Hz, and their number (0 in a silent slot); the sub-audible
// CTCSS tone, Hz (0 in other modes); the DCS code's line level at t seconds (+1 or -1; 0 in
// other modes).
int ToneHz(const Selcall& sc, uint64_t s, double hz[2]);
double CtcssHz(const Selcall& sc);
int DcsLevel(const Selcall& sc, double tS);
}  // namespace selcall

// TV test picture: a standard (B, G, D, K, I, L, M, N as 0..7) and a pattern.
struct Tv {
  bool on = false;
  int standard = 0;
  int pattern = 0;   // 0 grey bars (eight steps from white to black), 1 a white frame on black
};

namespace tv {
inline constexpr double kSamplesPerLine = 819.2;
inline int Lines(int standard) { return standard == 6 ? 525 : 625; }
inline bool Positive(int standard) { return standard == 5; }
// The grey level (0 white .. 1 black) of the picture at column x (0..1) and picture row y
// (0..1, top first).
double Grey(const Tv& t, double x, double y);
// Composite video from sample index `first` on: n samples of the scene's TV emitter, with
// negative modulation 1.0 at the sync tip, 0.75 at black and 0.2 at white (positive: mirrored,
// sync at 0). Sample 0 is the start of line 1 of field 1. Without a picture (no emitter) the
// samples are a flat noise-free 0.5.
void Composite(const Tv* t, uint64_t first, double* out, std::size_t n);
}  // namespace tv

struct Emitter;
class Scene;
// The emitter keys of the scene file for broadcast content: 1 taken, 0 not such a key, -1 a bad
// value (why says what).
int ParseBroadcastKey(Emitter& e, const std::string& key, const std::string& value, std::string& why);
// The keys of an emitter's broadcast content as the scene file writes them (leading blank).
std::string FormatBroadcast(const Emitter& e);
// The default scene's broadcaster carries RDS, its amateur channel a selective call, and a TV
// transmitter shows a test picture.
void AddDefaultBroadcast(Scene& s);

}  // namespace scene
