// The measured-data datagram: a 16-byte header and one attribute, big-endian except the fields a
// destination asks to have byte-reversed. One Vn460DatagramFormat is one datagram buffer that an
// attribute is built in and sent from.
#pragma once

#include <cstdint>

class TraceAttribute;

namespace dg {

// Tag bits of a destination's tag mask; the tag number of bit k is 100 * k + 101.
inline constexpr uint32_t TAG_FSCAN = 0x1;
inline constexpr uint32_t TAG_MSCAN = 0x2;
inline constexpr uint32_t TAG_DSCAN = 0x4;
inline constexpr uint32_t TAG_AUDIO = 0x8;
inline constexpr uint32_t TAG_IFPAN = 0x10;
inline constexpr uint32_t TAG_FASTLEVCW = 0x20;
inline constexpr uint32_t TAG_LIST = 0x40;
inline constexpr uint32_t TAG_CW = 0x80;
inline constexpr uint32_t TAG_IF = 0x100;
inline constexpr uint32_t TAG_VIDEO = 0x200;
inline constexpr uint32_t TAG_VDPAN = 0x400;
inline constexpr uint32_t TAG_PSCAN = 0x800;
inline constexpr uint32_t TAG_SELCALL = 0x1000;
inline constexpr uint32_t TAG_AIF = 0x10000;
inline constexpr uint32_t TAGS_SCAN = 0xE3;        // what a scan attribute serves
inline constexpr uint32_t TAGS_WITH_LEVEL = 0x470; // adding one of these switches the level flag on
inline constexpr uint32_t TAGS_LIST = 0x60;

inline constexpr uint16_t NR_FSCAN = 101;
inline constexpr uint16_t NR_MSCAN = 201;
inline constexpr uint16_t NR_DSCAN = 301;
inline constexpr uint16_t NR_AUDIO = 401;
inline constexpr uint16_t NR_IFPAN = 501;
inline constexpr uint16_t NR_FASTLEV = 601;
inline constexpr uint16_t NR_CW = 801;
inline constexpr uint16_t NR_IF = 901;
inline constexpr uint16_t NR_VIDEO = 1001;
inline constexpr uint16_t NR_VDPAN = 1101;
inline constexpr uint16_t NR_PSCAN = 1201;
inline constexpr uint16_t NR_SELCALL = 1301;
inline constexpr uint16_t NR_WIDE = 5000;  // above: the wide header layout

// Sensor-function flags that shape the datagram rather than name a value (low word).
inline constexpr uint32_t F_LEVEL = 0x1;
inline constexpr uint32_t F_CHANNEL = 0x10000;
inline constexpr uint32_t F_FREQ_RX = 0x20000;
inline constexpr uint32_t F_FREQ_HIGH = 0x200000;
inline constexpr uint32_t F_SWAP = 0x20000000;
inline constexpr uint32_t F_SQUELCH = 0x40000000;
inline constexpr uint32_t F_OPTIONAL = 0x80000000;
// The high word's WDE:THReshold and WDE:FLAG.
inline constexpr uint32_t F_HIGH_WDE = 0x3;

inline constexpr uint32_t MAGIC = 0x000D4A60;
inline constexpr uint32_t SCAN_MAX = 1472;         // UDP payload of one Ethernet frame
inline constexpr uint32_t UDP_PAYLOAD_MAX = 65507; // the most one IPv4 UDP datagram carries

// Optional-header lengths by kind.
inline constexpr uint32_t OPT_FSCAN = 40;
inline constexpr uint32_t OPT_MSCAN = 24;
inline constexpr uint32_t OPT_DSCAN = 36;
inline constexpr uint32_t OPT_AUDIO = 40;
inline constexpr uint32_t OPT_CW = 16;
inline constexpr uint32_t OPT_IF = 56;
inline constexpr uint32_t OPT_PAN = 40;
inline constexpr uint32_t OPT_PSCAN = 32;
inline constexpr uint32_t OPT_SELCALL = 48;
inline constexpr uint32_t OPT_MAX = 56;

// Big-endian writes, or byte-reversed (little-endian) ones for a SWAP destination.
inline void Put16(uint8_t* p, uint16_t v, bool bSwap = false) {
  p[bSwap ? 1 : 0] = uint8_t(v >> 8);
  p[bSwap ? 0 : 1] = uint8_t(v);
}
inline void Put32(uint8_t* p, uint32_t v, bool bSwap = false) {
  for (int i = 0; i < 4; ++i) p[bSwap ? 3 - i : i] = uint8_t(v >> (24 - 8 * i));
}
inline void Put64(uint8_t* p, uint64_t v, bool bSwap = false) {
  for (int i = 0; i < 8; ++i) p[bSwap ? 7 - i : i] = uint8_t(v >> (56 - 8 * i));
}
inline uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Byte-reverses n values of width bytes (2 or 4) in place; other widths stay as they are.
void SwapValues(void* pData, uint32_t ulBytes, uint32_t ulWidth);

// Demodulation names by index 0..9, set once at start-up; null above 9.
void setDemodString(uint32_t i, const char* pszName);
const char* getDemodString(uint32_t i);
// The 8-byte name field: the name, zero-filled behind a shorter one.
void PutDemodName(uint8_t* p, uint32_t i);

}  // namespace dg

class Vn460DatagramFormat {
 public:
  static constexpr uint32_t HEADER_SIZE = 16;
  static const uint8_t constHeader[8];
  static uint16_t m_nUDP_MAX_SIZE;  // audio collects up to this
  static uint32_t m_nTCP_MAX_SIZE;  // the buffer's size

  Vn460DatagramFormat();
  ~Vn460DatagramFormat();
  Vn460DatagramFormat(const Vn460DatagramFormat&) = delete;
  Vn460DatagramFormat& operator=(const Vn460DatagramFormat&) = delete;

  // Restarts at the header plus n bytes, with no pending attribute.
  void init(uint32_t n = 0);
  // Appends n bytes, cut at the buffer's end; where they went, null without a buffer.
  uint8_t* add(const void* p, uint32_t n);
  // Append n 16- or 32-bit values in wire order (zeros for a null array), whole values only.
  uint8_t* add16(const int16_t* pValues, uint32_t n, bool bSwap);
  uint8_t* add32(const uint32_t* pValues, uint32_t n, bool bSwap);
  // Room left in the buffer.
  uint32_t room() const { return m_nCapacity - m_nUsed; }
  // Sets sequence number and total length.
  void stamp(uint16_t usSeq);
  bool holdsData() const { return m_nUsed > HEADER_SIZE; }

  uint32_t m_nUsed = HEADER_SIZE;
  uint8_t* m_pBuffer = nullptr;
  TraceAttribute* m_pPending = nullptr;

 private:
  uint32_t m_nCapacity = 0;
};
