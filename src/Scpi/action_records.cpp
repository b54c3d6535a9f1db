/*
 * Converts records between host values and the bytes or text exchanged with a client, and checks
 * the ranges of date, time and zone items. Multi-byte fields are built by shifts, so the host's
 * own byte order never matters; big-endian is the default and a swap switch selects the reverse.
 * In the memory channel, bandwidth is held in hertz beside the record and turned into its code, or
 * back, only when the packed form is stored or loaded. The equalizer buffer is written at a moving
 * position by Append, whether by Fill or from received bytes, and Read then decodes everything up
 * to that position.
 */
#include "Scpi/action_records.h"

#include <cstdio>
#include <cstring>

#include "RxLayer/bwconv.h"
#include "database/container/datacontainer.h"
#include "database/parameter/parameter.h"
#include "Scpi/scpierror.h"

// ---- MemSet ----

void MemSet::init() {
  m_nFlags = 0;
  m_nMemNo = 0;
  std::memset(m_aRecord, 0, sizeof(m_aRecord));
  m_nRecordLength = kRecordLength;
  std::memset(m_szDemod, 0, sizeof(m_szDemod));
  m_ulBandwidth = 0;
  m_bAscii = 1;
  m_bSwap = 0;
}

// Bit numbers outside 0 to 15 are ignored. Bit 7, for example, adds 0x0080 and leaves the bits
// already set.
void MemSet::setFlag(short n) {
  if (n >= 0 && n < 16) m_nFlags = uint16_t(m_nFlags | (1u << n));
}

void MemSet::setAttOn(short v) {
  m_aRecord[OFS_ATT] = uint8_t(v);
  setFlag(FLAG_ATT_VALUE);
}

void MemSet::setAttAuto(short v) {
  m_aRecord[OFS_ATT_AUTO] = uint8_t(v);
  setFlag(FLAG_ATT_AUTO);
}

short MemSet::getThrval_dbuV(short tenths) {
  // Half a decibel and more rounds up; the remainder keeps the sign of the value.
  return short(tenths / 10 + (tenths % 10 >= 5 ? 1 : 0));
}

uint32_t MemSet::Get32(uint8_t ofs) const {
  const uint8_t* p = m_aRecord + ofs;
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint16_t MemSet::Get16(uint8_t ofs) const { return uint16_t(m_aRecord[ofs] << 8 | m_aRecord[ofs + 1]); }

void MemSet::Put32(uint8_t ofs, uint32_t v) {
  m_aRecord[ofs] = uint8_t(v >> 24);
  m_aRecord[ofs + 1] = uint8_t(v >> 16);
  m_aRecord[ofs + 2] = uint8_t(v >> 8);
  m_aRecord[ofs + 3] = uint8_t(v);
}

void MemSet::Put16(uint8_t ofs, uint16_t v) {
  m_aRecord[ofs] = uint8_t(v >> 8);
  m_aRecord[ofs + 1] = uint8_t(v);
}

// Reverses the multi-byte fields in place; the single bytes from offset 10 on stay. A second call
// restores the record. The getters assume big-endian, so they give true values only while the
// record is unswapped.
void MemSet::swap() {
  auto reverse = [this](uint8_t ofs, int n) {
    for (int i = 0; i < n / 2; ++i) {
      const uint8_t t = m_aRecord[ofs + i];
      m_aRecord[ofs + i] = m_aRecord[ofs + n - 1 - i];
      m_aRecord[ofs + n - 1 - i] = t;
    }
  };
  reverse(OFS_FREQUENCY, 4);
  reverse(OFS_THRESHOLD, 2);
  reverse(OFS_DEMOD, 2);
  reverse(OFS_BANDWIDTH, 2);
}

int MemSet::storeInBuffer(char* out) {
  if (m_bAscii) {
    // The antenna is sent as a small block whose count covers the brackets: 5 gives "#14(@5)" and
    // 12 gives "#15(@12)".
    const int antenna = m_aRecord[OFS_ANTENNA];
    int n = std::snprintf(out, 64, "%lu,%hd,%s,%ld,#1%d(@%hd),%d,%d,%d,%d", static_cast<unsigned long>(getFrequency()),
                          getThrval_dbuV(getThreshold()), m_szDemod, static_cast<long>(m_ulBandwidth),
                          antenna < 10 ? 4 : 5, short(antenna), m_aRecord[OFS_ATT], m_aRecord[OFS_ATT_AUTO],
                          m_aRecord[OFS_SQUELCH], m_aRecord[OFS_AFC]);
    // Stopping at 61 leaves room for the comma, the active digit and the terminator within the 64
    // bytes.
    if (n < 0 || n > 61) n = 61;
    n += std::snprintf(out + n, 64 - size_t(n), ",%d", m_aRecord[OFS_ACTIVE] ? 1 : 0);
    return n;
  }
  // The packed form carries a bandwidth code, not hertz; without a converter or a match the code
  // is -1. It is written into this record too, so storing changes the object.
  CError error;
  long bw = pBwConvIF != nullptr ? pBwConvIF->ConvBwVal2Bw(long(m_ulBandwidth), error) : -1;
  if (error.IsError() || pBwConvIF == nullptr) bw = -1;
  setBwEnum(int16_t(bw));
  // The record stays in its own order; only the copy sent goes swapped.
  MemSet copy = *this;
  if (m_bSwap) copy.swap();
  // For 16 bytes the prefix is "#216", so the result is 20 bytes long. The copy overwrites the
  // prefix's terminator, and binary output has none.
  const int n = BinPreFix::addPreFix(out, kRecordLength);
  std::memcpy(out + n, copy.m_aRecord, kRecordLength);
  return n + kRecordLength;
}

// Expects exactly the 16 record bytes, without a block prefix. All flags are set because a packed
// record supplies every item; m_szDemod is not updated.
int MemSet::loadFromBuffer(const char* in) {
  std::memcpy(m_aRecord, in, kRecordLength);
  m_nFlags = 0xFFFF;
  // This must come before getBwEnum, which reads the code as big-endian.
  if (m_bSwap) swap();
  CError error;
  long hz = pBwConvIF != nullptr ? pBwConvIF->ConvBw2BwVal(getBwEnum(), error) : 0;
  if (error.IsError() || pBwConvIF == nullptr) hz = 0;
  m_ulBandwidth = uint32_t(hz);
  return m_ulBandwidth == 0 ? -2 : 0;
}

// ---- CEqualizers ----

CEqualizers::CEqualizers() : m_pBuffer(new char[kCapacity]), m_pPos(m_pBuffer) {
  std::memset(m_pBuffer, 0, kCapacity);
}

CEqualizers::~CEqualizers() { delete[] m_pBuffer; }

bool CEqualizers::Append(const char* data, uint32_t n) {
  // Comparing with the space left, rather than adding n to Used(), keeps a huge n from wrapping
  // past the check.
  if (n > m_nCapacity - Used()) return false;
  std::memcpy(m_pPos, data, n);
  m_pPos += n;
  return true;
}

bool CEqualizers::Put32(uint32_t v) {
  uint8_t b[4];
  // Byte i counts from the least significant end. The value 1 becomes 00 00 00 01, or 01 00 00 00
  // when swapped.
  for (int i = 0; i < 4; ++i) b[m_bSwap ? i : 3 - i] = uint8_t(v >> (8 * i));
  return Append(reinterpret_cast<const char*>(b), 4);
}

bool CEqualizers::Put64(uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[m_bSwap ? i : 7 - i] = uint8_t(v >> (8 * i));
  return Append(reinterpret_cast<const char*>(b), 8);
}

uint32_t CEqualizers::Get32(const uint8_t* p) const {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(p[m_bSwap ? i : 3 - i]) << (8 * i);
  return v;
}

uint64_t CEqualizers::Get64(const uint8_t* p) const {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t(p[m_bSwap ? i : 7 - i]) << (8 * i);
  return v;
}

namespace {
// Copying the bytes gives the bit pattern without breaking the aliasing rules, so a double can
// pass through the integer byte-order code.
uint64_t DoubleBits(double d) {
  uint64_t v;
  std::memcpy(&v, &d, sizeof(v));
  return v;
}
double BitsDouble(uint64_t v) {
  double d;
  std::memcpy(&d, &v, sizeof(d));
  return d;
}
}  // namespace

// Each record is hertz, value count, then six pairs of doubles: 4 + 4 + 6 * 16 = 104 bytes, so 24
// records fill the 2496-byte buffer.
void CEqualizers::Fill(CDataContainer* pDc) {
  Reset();
  if (pDc == nullptr || pBwConvIF == nullptr) return;
  const int16_t lo = pDc->getBandwidthMin();
  const int16_t hi = pDc->getBandwidthMax();
  for (int16_t bw = lo; bw <= hi; ++bw) {
    CError error;
    const long hz = pBwConvIF->ConvBw2BwVal(bw, error);
    CError readError;
    const DB_COMPLEXES values = pDc->getCalFilterData(bw, &readError);
    // A field that would pass the capacity is left out.
    Put32(uint32_t(hz));
    Put32(kValues);
    for (uint32_t i = 0; i < kValues; ++i) {
      Put64(DoubleBits(values[i].re));
      Put64(DoubleBits(values[i].im));
    }
  }
}

// An empty buffer succeeds. Records before a faulty one have already gone into pSet, so an error
// does not mean that nothing was set. With a null pSet the data is only checked.
CError CEqualizers::Read(CParameter* pSet) {
  const uint32_t used = Used();
  if (used % m_nRecordSize != 0) return CError(E_INVALID_BLOCK, 0, 0);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(m_pBuffer);
  for (uint32_t ofs = 0; ofs < used; ofs += m_nRecordSize) {
    CError error;
    const long bw = pBwConvIF != nullptr ? pBwConvIF->ConvBwVal2Bw(long(Get32(p + ofs)), error)
                                         : (error = CError(E_DATA_OUT_OF_RANGE, 7, 0), 0);
    if (error.IsError()) return error;
    if (Get32(p + ofs + 4) != kValues) return CError(E_INVALID_BLOCK, 0, 0);
    DB_COMPLEXES values;
    for (uint32_t i = 0; i < kValues; ++i) {
      // Pairs start after the 8-byte header; the last one, i = 5, lies at 88 and 96 and ends at
      // 104.
      values[i].re = BitsDouble(Get64(p + ofs + 8 + 16 * i));
      values[i].im = BitsDouble(Get64(p + ofs + 16 + 16 * i));
    }
    if (pSet != nullptr) pSet->setCalFilterData(values, int16_t(bw));
  }
  return CError();
}

// ---- date, time, time zone ----

namespace {
CError Range(bool ok) { return ok ? CError() : CError(E_DATA_OUT_OF_RANGE, 0, 0); }
}  // namespace

CError CDate::checkDate() const {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int32_t y = m_anValue[0], m = m_anValue[1], d = m_anValue[2];
  // The month must be checked before it indexes kDays. A cleared record fails here because its
  // year is 0.
  if (y < 1900 || m < 1 || m > 12 || d < 1) return Range(false);
  // 2000 is a leap year and 1900 is not.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  const int32_t last = kDays[m - 1] + (m == 2 && leap ? 1 : 0);
  return Range(d <= last);
}

CError CTime::checkTime() const {
  return Range(m_anValue[0] >= 0 && m_anValue[0] <= 23 && m_anValue[1] >= 0 && m_anValue[1] <= 59 &&
               m_anValue[2] >= 0 && m_anValue[2] <= 59);
}

CError CTimeZone::checkTimeZone() const {
  // Minutes carry their own sign, so half an hour behind with zero hours is 0, -30.
  return Range(m_anValue[0] >= -12 && m_anValue[0] <= 12 && m_anValue[1] >= -59 && m_anValue[1] <= 59);
}

// ---- BinPreFix ----

int BinPreFix::addPreFix(char* out, int length) {
  // The digit count is a single digit, so at most nine length digits fit. A length of 0 gives
  // "#10".
  if (length < 0 || length >= 1000000000) return 0;
  char digits[12];
  const int n = std::snprintf(digits, sizeof(digits), "%d", length);
  return std::snprintf(out, 12, "#%d%s", n, digits);
}

// The result points into this object and is overwritten by the next call; a length without a
// prefix gives an empty string.
const char* BinPreFix::getPreFixBuffer(int length) {
  if (addPreFix(m_szBuffer, length) == 0) m_szBuffer[0] = 0;
  return m_szBuffer;
}
