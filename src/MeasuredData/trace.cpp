/*
 * Implements a byte ring that reports its fill state through hooks, and the row layouts built on
 * it. Writes and reads go through IncWriteIndex and IncReadIndex, which move the indices, update
 * the empty, full and limit flags and call a hook when a state changes. Storage has to be handed
 * over with SetDataPointer before SpecifyElement can shape it. The derived traces add column
 * knowledge, used to measure rows and to reverse the bytes of each value in place before they are
 * read out.
 */
#include "MeasuredData/trace.h"

#include "MeasuredData/sensfunc.h"

namespace {
constexpr uint16_t kDefaultLimitPercent = 50;

// ceil(count * percent / 100) elements, in bytes, kept within a signed 32-bit limit.
int32_t LimitBytes(uint32_t count, uint32_t percent, uint32_t size) {
  const uint64_t scaled = uint64_t(count) * percent;
  const uint64_t elements = scaled / 100 + (scaled % 100 != 0 ? 1 : 0);
  const uint64_t bytes = elements * size;
  return bytes > uint64_t(INT32_MAX) ? INT32_MAX : int32_t(bytes);
}
}  // namespace

CTrace::CTrace() = default;

// A null pointer forces capacity 0, so SpecifyElement then refuses every shape. The current shape
// and indices are not touched here.
void CTrace::SetDataPointer(uint8_t* p, uint32_t capacity) {
  m_pData = p;
  m_ulCapacity = p == nullptr ? 0 : capacity;
}

bool CTrace::SpecifyElement(uint32_t size, uint32_t count) {
  if (size == 0 || count == 0 || uint64_t(size) * count > m_ulCapacity) return false;
  // Read before the shape changes, because the percentage is worked out from the old element size
  // and count.
  const uint16_t percent = m_lLimit >= 0 ? GetLimitPercent() : kDefaultLimitPercent;
  m_lWrite = 0;
  m_lRead = 0;
  SetEmpty();
  m_lLimit = LimitBytes(count, percent, size);
  m_ulSize = size * count;
  m_ulElementSize = size;
  m_ulElementCount = count;
  m_lLimitExceeded = 0;
  m_lFull = 0;
  m_lEmpty = 1;
  // A limit of 0 percent is already reached by an empty buffer, so the hook follows SetEmpty,
  // which stands for not above the limit.
  if (m_lLimit <= 0) {
    SetLimitExceeded();
    m_lLimitExceeded = 1;
  }
  return true;
}

void CTrace::SetLimit(uint32_t elements) {
  const uint64_t bytes = uint64_t(elements) * m_ulElementSize;
  m_lLimit = bytes > uint64_t(INT32_MAX) ? INT32_MAX : int32_t(bytes);
  EvaluateLimit();
}

void CTrace::SetLimitPercent(uint16_t percent) {
  m_lLimit = LimitBytes(m_ulElementCount, percent, m_ulElementSize);
  EvaluateLimit();
}

// Rounds down, so it need not return the percentage that was set: 50 percent of 3 elements is
// stored as 2 elements and reads back as 66.
uint16_t CTrace::GetLimitPercent() const {
  if (m_lLimit < 0) return 0;
  return uint16_t(uint64_t(m_lLimit) * 100 / m_ulElementCount / m_ulElementSize);
}

// Acts on changes only: a hook is called when the flag flips, not on each evaluation. Reaching the
// limit exactly already counts as exceeded.
void CTrace::EvaluateLimit() {
  const int64_t filled = GetFilledLength();
  if (!m_lLimitExceeded && filled >= m_lLimit) {
    SetLimitExceeded();
    m_lLimitExceeded = 1;
  } else if (m_lLimitExceeded && filled < m_lLimit) {
    ResetLimitExceeded();
    m_lLimitExceeded = 0;
  }
}

uint32_t CTrace::GetFilledLength() const {
  // Equal indices mean either empty or full, and only m_lFull tells them apart. Otherwise the
  // distance is taken around the ring: size 10, write 2, read 8 gives 4.
  if (m_lFull) return m_ulSize;
  return uint32_t((int64_t(m_lWrite) - m_lRead + m_ulSize) % m_ulSize);
}

int32_t CTrace::IncIndex(int32_t i, uint32_t n) const {
  return int32_t((uint64_t(uint32_t(i)) + n) % m_ulSize);
}

// n must not exceed GetFreeLength(). The distance is taken modulo the size, so 8 filled bytes of
// 10 plus 4 more would count as 2.
void CTrace::IncWriteIndex(uint32_t n) {
  if (n == 0) return;
  m_lWrite = IncIndex(m_lWrite, n);
  const uint32_t filled = GetFilledLength();
  if (filled == 0) {
    // The write index caught up with the read index.
    SetFull();
    m_lFull = 1;
    m_lLimitExceeded = 1;
    m_lEmpty = 0;
    return;
  }
  if (!m_lLimitExceeded && int64_t(filled) >= m_lLimit) {
    SetLimitExceeded();
    m_lLimitExceeded = 1;
  }
  if (m_lEmpty) {
    ResetEmpty();
    m_lEmpty = 0;
  }
}

void CTrace::IncReadIndex(uint32_t n) {
  // Never past the written data: the buffer would take stale bytes for new ones.
  const uint32_t filled = GetFilledLength();
  if (n > filled) n = filled;
  if (n == 0) return;
  m_lRead = IncIndex(m_lRead, n);
  const bool wasFull = m_lFull != 0;
  // Cleared before measuring, since GetFilledLength() returns the whole size while the flag is
  // set. wasFull keeps the old state for the hook below.
  m_lFull = 0;
  const uint32_t left = GetFilledLength();
  if (left == 0) {
    SetEmpty();
    m_lEmpty = 1;
    m_lLimitExceeded = 0;
    return;
  }
  if (m_lLimitExceeded && int64_t(left) < m_lLimit) {
    ResetLimitExceeded();
    m_lLimitExceeded = 0;
  }
  if (wasFull) ResetFull();
}

void CTrace::CopyOut(uint32_t from, uint8_t* dest, uint32_t n) const {
  for (uint32_t i = 0; i < n; ++i) dest[i] = m_pData[(uint64_t(from) + i) % m_ulSize];
}

void CTrace::CopyIn(uint32_t to, const uint8_t* src, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) m_pData[(uint64_t(to) + i) % m_ulSize] = src[i];
}

void CTrace::PutBE(uint64_t v, uint32_t width) {
  // A value wider than the ring would overwrite itself. Before SpecifyElement the size is 1, so
  // wider writes are ignored.
  if (m_pData == nullptr || width > m_ulSize) return;
  uint8_t bytes[8];
  for (uint32_t i = 0; i < width; ++i) bytes[i] = uint8_t(v >> (8 * (width - 1 - i)));
  CopyIn(uint32_t(m_lWrite), bytes, width);
  IncWriteIndex(width);
}

// Copies first and moves the index afterwards, and the move stops at the written data. The caller
// should check GetFilledLength(), as a short buffer still yields width bytes.
uint64_t CTrace::GetBE(uint32_t width) {
  if (m_pData == nullptr || width > m_ulSize) return 0;
  uint8_t bytes[8];
  CopyOut(uint32_t(m_lRead), bytes, width);
  IncReadIndex(width);
  uint64_t v = 0;
  for (uint32_t i = 0; i < width; ++i) v = v << 8 | bytes[i];
  return v;
}

// n counts bytes, not elements. With advance false this is a peek, and the next read returns the
// same data.
void CTrace::ReadElements(uint8_t* dest, uint32_t n, bool advance) {
  if (m_pData == nullptr || dest == nullptr) return;
  if (n > m_ulSize) n = m_ulSize;
  CopyOut(uint32_t(m_lRead), dest, n);
  if (advance) IncReadIndex(n);
}

void CTrace::ClearTraceBuffer() {
  m_lWrite = 0;
  m_lRead = 0;
  SetEmpty();
  m_lEmpty = 1;
  m_lFull = 0;
  m_lLimitExceeded = 0;
}

// Each byte position wraps by itself, so a value may straddle the end: at position 9 of 10, width
// 2 swaps bytes 9 and 0. The width must be at least 1.
void CTrace::SwapAt(uint32_t pos, uint32_t width) {
  if (m_pData == nullptr) return;
  for (uint32_t i = 0, j = width - 1; i < j; ++i, --j) {
    uint8_t& a = m_pData[(uint64_t(pos) + i) % m_ulSize];
    uint8_t& b = m_pData[(uint64_t(pos) + j) % m_ulSize];
    const uint8_t t = a;
    a = b;
    b = t;
  }
}

CTrace& CTrace::operator+=(CTrace& src) {
  if (&src == this) return *this;
  if (src.m_ulElementSize != m_ulElementSize) {
    // Re-shaping empties this trace; shrink the count when the storage cannot take it.
    if (!SpecifyElement(src.m_ulElementSize) && src.m_ulElementSize != 0)
      SpecifyElement(src.m_ulElementSize, m_ulCapacity / src.m_ulElementSize);
  }
  if (src.m_ulElementSize == m_ulElementSize && m_pData != nullptr && src.m_pData != nullptr) {
    const uint32_t es = m_ulElementSize;
    // Both sides are rounded down to whole elements, so an element is never split between the two
    // traces.
    const uint32_t offered = src.GetFilledLength() / es * es;
    const uint32_t room = GetFreeLength() / es * es;
    uint32_t k = offered < room ? offered : room;
    while (k > 0) {
      // Up to the end of this storage, then the rest from its start.
      uint32_t chunk = m_ulSize - uint32_t(m_lWrite);
      if (chunk > k) chunk = k;
      for (uint32_t i = 0; i < chunk; ++i)
        m_pData[uint32_t(m_lWrite) + i] = src.m_pData[(uint64_t(uint32_t(src.m_lRead)) + i) % src.m_ulSize];
      // Released only after the copy. Both indices move per chunk: with 12 bytes of storage, write
      // index 8 and 8 bytes to move, 4 go to the end and 4 to the start, and hooks may run in both
      // traces each time.
      src.IncReadIndex(chunk);
      IncWriteIndex(chunk);
      k -= chunk;
    }
  }
  m_sTraceControl = src.m_sTraceControl;
  return *this;
}

CMTrace::CMTrace() { ClearRowFlags(); }

void CMTrace::ClearRowFlags() {
  m_lLevelPresent = 0;
  m_lOffsetPresent = 0;
  m_lFStrengthPresent = 0;
  m_lAMPresent = 0;
  m_lFMPresent = 0;
  m_lPMPresent = 0;
  m_lBandwidthPresent = 0;
  m_lSparePresent = 0;
}

CMTrace& CMTrace::operator+=(CMTrace& src) {
  CTrace::operator+=(src);
  // Taken over even when no row fitted. Rows already here are interpreted with the new set from
  // now on, so both traces should share their columns.
  m_SensorFunction = src.m_SensorFunction;
  return *this;
}

namespace {
// Calls fn(width) for each single flag of s from the device's lowest to highest flag.
template <typename Fn>
void ForEachColumn(const SENSFUNC_TYPE& s, Fn fn) {
  // Without the function table no column is visited, so the row width comes out as 0.
  if (pSensFunc == nullptr) return;
  const uint64_t lowest = pSensFunc->getLowestFlag().ToU64();
  const uint64_t highest = pSensFunc->getHighestFlag().ToU64();
  if (lowest == 0) return;
  const uint64_t set = s.ToU64();
  for (uint64_t flag = lowest; flag != 0 && flag <= highest; flag <<= 1)
    if (set & flag) fn(uint32_t(pSensFunc->getByteWidth(SENSFUNC_TYPE::FromU64(flag))));
}
}  // namespace

uint32_t CMTrace::GetRowWidth() const {
  uint32_t width = 0;
  ForEachColumn(m_SensorFunction, [&width](uint32_t w) { width += w; });
  return width;
}

// Works from the read index without moving it. Call it once per row, because a second pass
// restores the old order, and for no more rows than are filled.
void CMTrace::PerformByteSwapping(uint32_t rows) {
  uint32_t row = uint32_t(GetReadIndex());
  for (uint32_t r = 0; r < rows; ++r) {
    uint32_t pos = row;
    ForEachColumn(GetSensorFunction(), [this, &pos](uint32_t w) {
      if (w == 2 || w == 4) SwapAt(pos, w);
      pos += w;
    });
    // Rows start at whole elements whatever the columns add up to.
    row = uint32_t(IncIndex(int32_t(row), GetElementSize()));
  }
}

void CITrace::PerformByteSwapping(uint32_t rows) {
  uint32_t pos = uint32_t(GetReadIndex());
  for (uint32_t r = 0; r < rows; ++r) {
    SwapAt(pos, 2);
    // The frequency starts two bytes after the channel number, and its start may itself wrap.
    SwapAt(uint32_t(IncIndex(int32_t(pos), 2)), 4);
    pos = uint32_t(IncIndex(int32_t(pos), kRowBytes));
  }
}

void CIFPanTrace::PerformByteSwapping(uint32_t levels) {
  uint32_t pos = uint32_t(GetReadIndex());
  for (uint32_t r = 0; r < levels; ++r) {
    SwapAt(pos, 2);
    pos = uint32_t(IncIndex(int32_t(pos), 2));
  }
}
