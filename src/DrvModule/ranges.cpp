/*
 * Decodes calibration blocks into tables indexed by frequency and looks up temperature-corrected
 * values in them. A range's SetData reads the block's fixed fields into a DESCRIPTION_TYPE,
 * converts the points into a fresh array and hands both to Install, which checks them and replaces
 * the old table. A container creates a range of its own type, keeps it only if its data were
 * accepted, and later picks one by start frequency. The pre-filter and variable-gain classes
 * instead decode their blocks into fixed arrays. Everywhere the checks come before the first
 * change to a member, so refused data leave the earlier contents in force.
 */
#include "DrvModule/ranges.h"

#include <cmath>
#include <cstring>

#include "kernel/os.h"

using namespace moddata;

namespace {
// Serves the two table classes that are not derived from CRange and so cannot reach its protected
// Refused.
void CRangeRefused(const MODULEDATA_BLOCK_UNION* block) {
  os::log("calibration block %u refused: fields beyond the block or the table", block->Type());
}
}  // namespace

// ---- CRange -----------------------------------------------------------------------------------

CRange::~CRange() { delete[] m_pValues; }

void CRange::Refused(const MODULEDATA_BLOCK_UNION* block, const char* why) {
  os::log("calibration block %u refused: %s", block ? block->Type() : 0u, why);
}

// The points must start at byte 8 or later. The sum is taken in 64 bits so that a large count
// cannot wrap: in a block of 40 bytes with points at 22, 18 one-byte points fit and 19 do not.
bool CRange::ValuesInBlock(const MODULEDATA_BLOCK_UNION* block, const void* values, uint32_t count,
                           uint32_t width) {
  const uint8_t* b = block->Bytes();
  const uint8_t* v = static_cast<const uint8_t*>(values);
  if (v < b + 8 || v > b + block->Length()) return false;
  return uint64_t(v - b) + uint64_t(count) * width <= block->Length();
}

// Takes ownership of values in both outcomes: a refused array is freed here, so callers must not
// delete it. m_nDivisor is not part of the description and keeps what the constructor set.
bool CRange::Install(const DESCRIPTION_TYPE& d, int32_t* values) {
  // Start 100, step 50, count 3 gives stop 200; an empty table stops at its start. Start
  // 4294967290 with step 10 and count 2 would pass 32 bits and is refused.
  uint64_t stop = d.m_nCount ? uint64_t(d.m_nStart) + uint64_t(d.m_nCount - 1) * d.m_nStep : d.m_nStart;
  if (stop > 0xFFFFFFFFull || (d.m_nCount > 1 && d.m_nStep == 0)) {
    delete[] values;
    return false;
  }
  delete[] m_pValues;
  m_pValues = values;
  m_nTag = d.m_nTag;
  m_nCoeff = d.m_nCoeff;
  m_nRef = d.m_nRef;
  m_nStart = d.m_nStart;
  m_nStep = d.m_nStep;
  m_nCount = d.m_nCount;
  m_nStop = uint32_t(stop);
  return true;
}

// Widens a copy of the caller's points. An empty table still gets an array, so a null result means
// refusal and nothing else.
const int32_t* CRange::SetData(const DESCRIPTION_TYPE* d, const int16_t* values) {
  int32_t* v = new int32_t[d->m_nCount ? d->m_nCount : 1];
  for (uint32_t i = 0; i < d->m_nCount; i++) v[i] = values[i];
  return Install(*d, v) ? m_pValues : nullptr;
}

const int32_t* CRange::SetData(const DESCRIPTION_TYPE* d, const int32_t* values) {
  int32_t* v = new int32_t[d->m_nCount ? d->m_nCount : 1];
  for (uint32_t i = 0; i < d->m_nCount; i++) v[i] = values[i];
  return Install(*d, v) ? m_pValues : nullptr;
}

DESCRIPTION_TYPE CRange::GetDescription() const {
  return DESCRIPTION_TYPE{m_nTag, m_nCoeff, m_nRef, m_nStart, m_nStep, m_nCount};
}

// Picks the nearest point, a half step going up: with start 100, step 50 and count 3, 174 gives 1
// and 175 gives 2. Install gives a one-point table a stop equal to its start, so the first two
// comparisons catch every f and a zero step is never divided by.
uint32_t CRange::GetChannel(uint32_t f) const {
  if (m_nCount == 0) return 0;
  if (f >= m_nStop) return m_nCount - 1u;
  if (f < m_nStart) return 0;
  return uint32_t((uint64_t(f - m_nStart) + m_nStep / 2) / m_nStep);
}

// Takes the nearest point without interpolation. The correction is cut toward zero: coefficient
// 1000, reference 25, divisor 10000 and t 44 give 19000 / 10000 = 1.
int32_t CRange::GetValue(uint32_t f, int32_t t) const {
  if (m_nCount == 0) return 0;
  int64_t corr = (int64_t(t) - m_nRef) * m_nCoeff / m_nDivisor;
  return int32_t(m_pValues[GetChannel(f)] + corr);
}

// Works in tenths and rounds to whole units only at the end. Points 100 and 110, step 4, offset 1
// and no correction give 1000 + 25 = 1025 tenths, returned as 103. Outside the table the end
// points are held.
int32_t CRange::GetInterpolatedValue(uint32_t f, int32_t t) const {
  if (m_nCount == 0) return 0;
  int64_t v;
  if (f >= m_nStop) {
    v = int64_t(m_pValues[m_nCount - 1]) * 10;
  } else if (f < m_nStart) {
    v = int64_t(m_pValues[0]) * 10;
  } else {
    // Here start <= f < stop, so the table has two points or more and a non-zero step.
    uint32_t k = (f - m_nStart) / m_nStep;
    uint32_t r = (f - m_nStart) - k * m_nStep;
    uint32_t s = m_nStep;
    // Large steps are scaled down with the offset so that the product below stays within 64 bits,
    // at the cost of resolution: step 250000 and offset 62999 become 250 and 62.
    if (s > 100000) {
      s /= 1000;
      r /= 1000;
    }
    int64_t q = (int64_t(m_pValues[k + 1]) - m_pValues[k]) * (int64_t(r) * 10);
    // Division cuts toward zero, so half the divisor is added with the sign of q: -102 over 4
    // becomes -104 / 4 = -26.
    q = q < 0 ? q - s / 2 : q + s / 2;
    v = int64_t(m_pValues[k]) * 10 + q / int64_t(s);
  }
  // The correction is rounded to tenths too. Coefficient 30 at 20 above the reference, with
  // divisor 10000, gives 11000 / 10000 = 1 tenth, which GetValue would drop.
  int64_t tc = (int64_t(t) - m_nRef) * m_nCoeff;
  int64_t c = tc * 10;
  c = tc < 0 ? c - (m_nDivisor >> 1) : c + (m_nDivisor >> 1);
  int64_t w = c / m_nDivisor;
  int64_t sum = v + w;
  return int32_t(sum < 0 ? (sum - 5) / 10 : (sum + 5) / 10);
}

// Serves resampling: no temperature correction, and the end segments are extended instead of held.
// Points 100, 110, 130 from 100 in steps of 50 give 90 at 50 and 170 at 300.
int32_t CRange::Interpolate(uint32_t f) const {
  if (m_nCount == 0) return 0;
  if (m_nCount < 2 || m_nStep == 0) return m_pValues[0];
  int64_t off;
  uint32_t k;
  if (f < m_nStart) {
    // Below the table the first segment is extended (the offset is negative).
    k = 0;
    off = int64_t(f) - int64_t(m_nStart);
  } else {
    k = (f - m_nStart) / m_nStep;
    // Beyond the table the last segment is used, which keeps k + 1 a valid index; the count is at
    // least 2 here.
    if (k >= uint32_t(m_nCount - 1)) k = m_nCount - 2u;
    off = int64_t(uint32_t(f - (m_nStart + k * m_nStep)));
  }
  int64_t d = int64_t(m_pValues[k + 1]) - m_pValues[k];
  return int32_t(m_pValues[k] + (d * off) / int64_t(m_nStep));
}

bool CRange::SetFreqRange(uint32_t start, uint32_t step, uint32_t count) {
  if (m_nCount < 2 || m_nStep == 0 || step == 0 || count == 0 || count > 0xFFFF) return false;
  if (uint64_t(start) + uint64_t(count - 1) * step > 0xFFFFFFFFull) return false;
  // The new points are computed from the old table, so the array and the fields Interpolate reads
  // may be replaced only after the loop.
  int32_t* v = new int32_t[count];
  for (uint32_t i = 0; i < count; i++) v[i] = Interpolate(start + i * step);
  delete[] m_pValues;
  m_pValues = v;
  m_nStart = start;
  m_nStep = step;
  m_nCount = uint16_t(count);
  return true;  // the stop frequency stays as it was
}

// Keeps the start and covers the span up to the stop; the last point may fall short of it. From
// 100 to 200 in steps of 30 gives 4 points, ending at 190.
bool CRange::SetStepwidth(uint32_t step) {
  if (step == 0 || m_nStop < m_nStart) return false;
  return SetFreqRange(m_nStart, step, (m_nStop - m_nStart) / step + 1);
}

// ---- block layouts ----------------------------------------------------------------------------

namespace {
// The block must hold the fixed fields up to `need` bytes.
bool Holds(const MODULEDATA_BLOCK_UNION* block, uint32_t need) { return block->Length() >= need; }
}  // namespace

// Common tail of the block layouts whose points convert without failing. The pointer is checked
// before the first read, and conv decodes one point from its first byte. Install frees v when it
// refuses, so there is no delete here.
template <class Conv>
const int32_t* CRange::LoadPoints(const MODULEDATA_BLOCK_UNION* block, const DESCRIPTION_TYPE& d,
                                  const void* values, uint32_t width, Conv conv) {
  if (!ValuesInBlock(block, values, d.m_nCount, width)) return Refused(block, "points beyond the block"), nullptr;
  const uint8_t* p = static_cast<const uint8_t*>(values);
  int32_t* v = new int32_t[d.m_nCount ? d.m_nCount : 1];
  for (uint32_t i = 0; i < d.m_nCount; i++) v[i] = int32_t(conv(p + width * i));
  if (!Install(d, v)) return Refused(block, "step or span"), nullptr;
  return m_pValues;
}

// Points are unsigned bytes. The layout has no temperature fields, so coefficient 0 switches the
// correction off.
const int32_t* CTuneRange::SetData(const MODULEDATA_BLOCK_UNION* block, const void* values) {
  const uint8_t* b = block->Bytes();
  if (!Holds(block, 22)) return Refused(block, "too short"), nullptr;
  DESCRIPTION_TYPE d{uint16_t(Get32(b + 8)), 0, 25, Get32(b + 12), Get32(b + 16), Get16(b + 20)};
  return LoadPoints(block, d, values, 1, [](const uint8_t* p) { return *p; });
}

// Points are unsigned 16-bit values. The constructor's divisor of 1000 makes a coefficient weigh
// ten times as much as with the default.
const int32_t* CPreTuneRange::SetData(const MODULEDATA_BLOCK_UNION* block, const void* values) {
  const uint8_t* b = block->Bytes();
  if (!Holds(block, 24)) return Refused(block, "too short"), nullptr;
  DESCRIPTION_TYPE d{Get16(b + 8), GetS16(b + 18), GetS16(b + 20), Get32(b + 10), Get32(b + 14),
                     Get16(b + 22)};
  return LoadPoints(block, d, values, 2, [](const uint8_t* p) { return Get16(p); });
}

// Each point is a signed byte added to a common base: base -300 and byte 0xF6 (-10) give -310.
const int32_t* CGainRange::SetData(const MODULEDATA_BLOCK_UNION* block, const void* values) {
  const uint8_t* b = block->Bytes();
  if (!Holds(block, 26)) return Refused(block, "too short"), nullptr;
  DESCRIPTION_TYPE d{Get16(b + 8), GetS16(b + 10), GetS16(b + 12), Get32(b + 16), Get32(b + 20),
                     Get16(b + 24)};
  int32_t base = GetS16(b + 14);
  return LoadPoints(block, d, values, 1, [base](const uint8_t* p) { return base + int8_t(*p); });
}

// Same base-plus-byte scheme as CGainRange, with each field two bytes further on.
const int32_t* CGainBlockRange::SetData(const MODULEDATA_BLOCK_UNION* block, const void* values) {
  const uint8_t* b = block->Bytes();
  if (!Holds(block, 28)) return Refused(block, "too short"), nullptr;
  DESCRIPTION_TYPE d{Get16(b + 10), GetS16(b + 12), GetS16(b + 14), Get32(b + 18), Get32(b + 22),
                     Get16(b + 26)};
  int32_t base = GetS16(b + 16);
  return LoadPoints(block, d, values, 1, [base](const uint8_t* p) { return base + int8_t(*p); });
}

const int32_t* CGainBlock64Range::SetData(const MODULEDATA_BLOCK_UNION* block, const void* values) {
  const uint8_t* b = block->Bytes();
  if (!Holds(block, 38)) return Refused(block, "too short"), nullptr;
  uint16_t count = Get16(b + 32);
  // A zero count at 32 means the count is taken from 36, which is why 38 bytes are required.
  if (count == 0) count = Get16(b + 36);
  DESCRIPTION_TYPE d{Get16(b + 10), GetS16(b + 12), GetS16(b + 14), uint32_t(Get64(b + 20)),
                     Get32(b + 28), count};
  int32_t base = GetS16(b + 16);
  return LoadPoints(block, d, values, 2, [base](const uint8_t* p) { return base + GetS16(p); });
}

namespace {
// Truncation toward zero of a value that must fit 32 bits; false for anything else.
bool Trunc32(double x, int64_t* out) {
  // The accepted span covers both int32_t and uint32_t results, so callers narrow it further
  // themselves. NaN, infinities and larger values are turned away first because converting them to
  // an integer is undefined.
  if (!std::isfinite(x) || x <= -2147483649.0 || x >= 4294967296.0) return false;
  *out = int64_t(x);
  return true;
}
}  // namespace

// The description is found through an offset stored at 12 and counted from byte 16. Point
// conversion can fail here, so the loop is written out instead of using LoadPoints; all results
// stay in locals until Install.
const int32_t* CGainGB1Range::SetData(const MODULEDATA_BLOCK_UNION* block, const void* values) {
  const uint8_t* b = block->Bytes();
  const uint32_t len = block->Length();
  if (len < 16) return Refused(block, "too short"), nullptr;
  uint32_t dOff = Get32(b + 12);
  if (uint64_t(16) + dOff + 32 > len) return Refused(block, "description beyond the block"), nullptr;
  const uint8_t* p = b + 16 + dOff;

  DESCRIPTION_TYPE d{0, 0, 25, 0, 0, 0};
  int64_t x;
  // Only this block type supplies a coefficient and reference; others keep 0 and 25, hence no
  // correction.
  if (block->Type() == 17004) {
    if (len < 32) return Refused(block, "too short"), nullptr;
    if (!Trunc32(GetF64(b + 16) / 100000.0, &x)) return Refused(block, "coefficient"), nullptr;
    d.m_nCoeff = int16_t(x);
    if (!Trunc32(GetF64(b + 24), &x)) return Refused(block, "reference"), nullptr;
    d.m_nRef = int16_t(x);
  }
  // Adding 0.5 before the cut rounds to nearest, 1000.6 to 1001. Slightly negative inputs, down to
  // just above -1.5, end up as 0 and pass.
  if (!Trunc32(GetF64(p) + 0.5, &x) || x < 0) return Refused(block, "start"), nullptr;
  d.m_nStart = uint32_t(x);
  if (!Trunc32(GetF64(p + 8) + 0.5, &x) || x < 0) return Refused(block, "step"), nullptr;
  d.m_nStep = uint32_t(x);
  d.m_nCount = Get16(p + 16);
  float a = GetF32(p + 20), bb = GetF32(p + 24), c = GetF32(p + 28);
  if (!ValuesInBlock(block, values, d.m_nCount, 2)) return Refused(block, "points beyond the block"), nullptr;

  const uint8_t* raw = static_cast<const uint8_t*>(values);
  int32_t* v = new int32_t[d.m_nCount ? d.m_nCount : 1];
  float ab = a + bb;
  for (uint32_t i = 0; i < d.m_nCount; i++) {
    float fx = float(GetS16(raw + 2 * i));
    // With a 1.5, bb 0.5, c 0.25 and raw value 6 this is 100 * (1.5 + 2) = 350.
    double y = 100.0 * double(std::fmaf(c, fx, ab));
    if (!Trunc32(y >= 0 ? y + 0.5 : y - 0.5, &x) || x > 2147483647) {
      // Install has not taken the array yet, so it must be freed here.
      delete[] v;
      return Refused(block, "point value"), nullptr;
    }
    v[i] = int16_t(x);
  }
  if (!Install(d, v)) return Refused(block, "step or span"), nullptr;
  return m_pValues;
}

// Rescales in place after the base class has installed the table; on refusal the old table must
// not be divided again. Tables set through a DESCRIPTION_TYPE are not rescaled.
const int32_t* CGB1TestSpectrumRange::SetData(const MODULEDATA_BLOCK_UNION* block, const void* values) {
  if (!CGainGB1Range::SetData(block, values)) return nullptr;
  // The block holds tenths; the range keeps whole units, halves away from zero.
  for (uint32_t i = 0; i < m_nCount; i++) {
    int32_t v = m_pValues[i];
    // 125 becomes 13 and -125 becomes -13.
    m_pValues[i] = v >= 0 ? (v + 5) / 10 : (v - 5) / 10;
  }
  return m_pValues;
}

// ---- CRangeContainer ---------------------------------------------------------------------------

CRangeContainer::~CRangeContainer() {
  ClearAllRanges();
  delete[] m_ppRanges;
  delete[] m_pStartFreqs;
}

// Must run before Append, which stores without checking the capacity. Only pointers move, so
// ranges already handed out stay valid.
void CRangeContainer::CheckAndExpandMem() {
  if (m_nRanges < m_nCapacity) return;
  int32_t cap = m_nRanges + 20;
  CRange** r = new CRange*[cap];
  uint32_t* s = new uint32_t[cap];
  for (int32_t i = 0; i < m_nRanges; i++) {
    r[i] = m_ppRanges[i];
    s[i] = m_pStartFreqs[i];
  }
  delete[] m_ppRanges;
  delete[] m_pStartFreqs;
  m_ppRanges = r;
  m_pStartFreqs = s;
  m_nCapacity = cap;
}

// Owns r from here on and deletes it when its data were refused. The start frequency is copied for
// GetRange; a later SetFreqRange on the range does not update that copy.
CRange* CRangeContainer::Append(CRange* r, bool ok) {
  if (!ok) {
    delete r;
    return nullptr;
  }
  m_ppRanges[m_nRanges] = r;
  m_pStartFreqs[m_nRanges] = r->m_nStart;
  m_nRanges++;
  return r;
}

// CreateRange decides the concrete class and with it the block layout that is decoded.
CRange* CRangeContainer::AddFreqRange(const MODULEDATA_BLOCK_UNION* block, const void* values) {
  CheckAndExpandMem();
  CRange* r = CreateRange();
  return Append(r, r->SetData(block, values) != nullptr);
}

CRange* CRangeContainer::AddFreqRange(const DESCRIPTION_TYPE* d, const int16_t* values) {
  CheckAndExpandMem();
  CRange* r = CreateRange();
  return Append(r, r->SetData(d, values) != nullptr);
}

CRange* CRangeContainer::AddFreqRange(const DESCRIPTION_TYPE* d, const int32_t* values) {
  CheckAndExpandMem();
  CRange* r = CreateRange();
  return Append(r, r->SetData(d, values) != nullptr);
}

// Pointers returned earlier become invalid; the arrays and their capacity are kept for refilling.
void CRangeContainer::ClearAllRanges() {
  for (int32_t i = 0; i < m_nRanges; i++) delete m_ppRanges[i];
  m_nRanges = 0;
}

// Searches backwards in the order of adding, so ranges should be added by rising start: with
// starts 100, 500, 300, f = 600 yields the third. A range's stop is not considered.
CRange* CRangeContainer::GetRange(uint32_t f) const {
  if (m_nRanges == 0) return nullptr;
  for (int32_t i = m_nRanges - 1; i >= 1; i--)
    if (m_pStartFreqs[i] <= f) return m_ppRanges[i];
  return m_ppRanges[0];
}

// ---- CIFPreFilter ------------------------------------------------------------------------------

namespace {
// Rounds halves away from zero; a value that cannot be converted to 32 bits becomes 0.
int16_t RoundS16(double v) {
  double r = v >= 0 ? v + 0.5 : v - 0.5;
  if (!std::isfinite(r) || r >= 2147483648.0 || r <= -2147483649.0) return 0;
  return int16_t(int32_t(r));
}
}  // namespace

bool CIFPreFilter::SetData(const MODULEDATA_BLOCK_UNION* block) {
  const uint8_t* b = block->Bytes();
  const uint32_t len = block->Length();
  if (len < 30) return CRangeRefused(block), false;
  uint16_t n = Get16(b + 28);
  int32_t refPos = GetS16(b + 18) + kOrigin;
  if (refPos < 0 || refPos >= kEntries) return CRangeRefused(block), false;

  int16_t t[kEntries];
  // Work goes on in a copy, so a refusal leaves the table alone. With fewer than two support
  // points the present shape is kept and only shifted below.
  std::memcpy(t, m_aTable, sizeof t);
  if (n > 1) {
    int32_t x = GetS16(b + 24);
    int32_t s = GetS16(b + 26);
    // Every support point must lie inside the block and the table; the spacing must be positive.
    if (30u + n > len || s <= 0 || int64_t(x) + int64_t(n - 1) * s + kOrigin > kEntries)
      return CRangeRefused(block), false;
    const int8_t* p = reinterpret_cast<const int8_t*>(b + 30);
    int32_t i = 0;
    double slope = 0;
    for (int32_t j = 0; j + 1 < n; j++) {
      slope = double(p[j + 1] - p[j]) / s;
      // i starts at 0, so the first segment also fills the entries before its support point: x
      // -20, spacing 10 and points 0 and 5 give -10 at index 0 and 0 at index 20.
      for (; i < x + s + kOrigin && i < kEntries; i++) t[i] = RoundS16(slope * (i - (x + kOrigin)) + p[j]);
      x += s;
    }
    // x now stands at the last support point, and the last slope is carried on to the end of the
    // table.
    for (; i < kEntries; i++) t[i] = RoundS16(slope * (i - (x + kOrigin)) + p[n - 1]);
  }
  m_nLow = Get32(b + 8);
  m_nHigh = Get32(b + 12);
  int16_t r = t[refPos];
  // The whole response is shifted so that the reference entry equals add: 50 at offset 22 and 3 at
  // offset 20 make it 20.
  int16_t add = int16_t(GetS16(b + 22) - 10 * GetS16(b + 20));
  for (int32_t i = 0; i < kEntries; i++) m_aTable[i] = int16_t(t[i] + add - r);
  return true;
}

// Gives a flat response at the level SetData would put at its reference position.
void CIFPreFilter::SetDefault(uint32_t low, uint32_t high, int16_t a, int16_t b, uint32_t x) {
  m_nLow = low;
  m_nHigh = high;
  m_nX = int32_t(x);
  for (auto& e : m_aTable) e = int16_t(b - 10 * a);
}

// ---- CVarGain ----------------------------------------------------------------------------------

bool CVarGain::SetData(const MODULEDATA_BLOCK_UNION* block) {
  const uint8_t* b = block->Bytes();
  const uint32_t len = block->Length();
  if (len < 24) return CRangeRefused(block), false;
  uint16_t rows = Get16(b + 22);
  int16_t columns = GetS16(b + 20);
  uint16_t base = Get16(b + 18);
  // Both the row values in the block and the filled area, base + rows * columns, must fit before
  // anything is written.
  if (columns < 0 || 24u + 2u * rows > len || uint32_t(base) + uint32_t(rows) * uint32_t(columns) > kEntries)
    return CRangeRefused(block), false;
  m_nRef = GetS16(b + 12);
  m_nCoeff = GetS16(b + 10);
  m_nP1 = GetS16(b + 14);
  m_nP2 = int16_t(10 * GetS16(b + 16));
  // Each row value is repeated over its columns: base 4, 3 columns and values 7 and 9 fill entries
  // 4 to 6 with 7 and 7 to 9 with 9. Other entries keep their contents.
  for (uint32_t r = 0; r < rows; r++)
    for (int32_t c = 0; c < columns; c++) m_aTable[base + r * columns + c] = Get16(b + 24 + 2 * r);
  return true;
}

// Spreads rows as SetData does, but takes p2 unscaled and turns the temperature correction off.
// values must hold one entry per row.
bool CVarGain::SetDefault(int16_t p1, int16_t p2, uint16_t base, int16_t columns, uint16_t rows,
                          const int16_t* values) {
  if (columns < 0 || uint32_t(base) + uint32_t(rows) * uint32_t(columns) > kEntries) return false;
  m_nP1 = p1;
  m_nP2 = p2;
  m_nCoeff = 0;
  m_nRef = 25;
  for (uint32_t r = 0; r < rows; r++)
    for (int32_t c = 0; c < columns; c++) m_aTable[base + r * columns + c] = uint16_t(values[r]);
  return true;
}

double CVarGain::GetLinGain(uint16_t index, int32_t t) const {
  // An index outside the table yields unity gain.
  if (index >= kEntries) return 1.0;
  int16_t g = int16_t(m_aTable[index]);
  if (m_nCoeff != 0) g = int16_t(g + int16_t((int64_t(t) - m_nRef) * m_nCoeff / 10000));
  return std::pow(10.0, double(g / 200));
}
