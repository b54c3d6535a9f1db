#include "database/supplist.h"

#include "database/parameter/subdaco.h"

static_assert(SuppList::MAX_RANGES == kzcat::InstanceCount(kzid::FScanSuppFreqStart) &&
                  SuppList::MAX_RANGES == kzcat::InstanceCount(kzid::FScanSuppFreqStop),
              "one suppression range per instance of the range elements");

void SuppList::Normalise(uint32_t& start, uint32_t& stop) {
  if (start == 0 && stop != 0) start = stop;
  if (stop == 0 && start != 0) stop = start;
  if (start > stop) {
    const uint32_t t = start;
    start = stop;
    stop = t;
  }
}

int32_t SuppList::add(int16_t i, uint32_t start, uint32_t stop) {
  if (i < 0 || i >= MAX_RANGES) return m_nCount;
  Normalise(start, stop);
  const bool wasUsed = InUse(i);
  m_Ranges[i] = {start, stop};
  if (!wasUsed && start != 0) ++m_nCount;
  if (wasUsed && start == 0) --m_nCount;
  return m_nCount;
}

int32_t SuppList::getNextFreeIndex() const {
  for (int32_t i = 0; i < MAX_RANGES; ++i)
    if (!InUse(i)) return i;
  return -1;
}

void SuppList::getFreqsAt(int16_t i, uint32_t& start, uint32_t& stop) const {
  if (i < 0 || i >= MAX_RANGES) {
    start = stop = 0;
    return;
  }
  start = m_Ranges[i].m_nStart;
  stop = m_Ranges[i].m_nStop;
}

// On equal starts the first entry is taken.
void SuppList::SelectionSort() {
  for (int32_t i = 0; i < MAX_RANGES - 1; ++i) {
    int32_t m = i;
    for (int32_t j = i + 1; j < MAX_RANGES; ++j)
      if (m_Ranges[j].m_nStart < m_Ranges[m].m_nStart) m = j;
    if (m != i) {
      const Range t = m_Ranges[i];
      m_Ranges[i] = m_Ranges[m];
      m_Ranges[m] = t;
    }
  }
}

void SuppList::sort() {
  if (m_nCount == 0) return;
  SelectionSort();
  // Free entries sort first; ranges that only touch (start = stop + 1) stay apart.
  for (int32_t i = 0; i < MAX_RANGES; ++i) {
    if (!InUse(i)) continue;
    for (int32_t j = i + 1; j < MAX_RANGES && InUse(j) && m_Ranges[j].m_nStart <= m_Ranges[i].m_nStop; ++j) {
      if (m_Ranges[j].m_nStop > m_Ranges[i].m_nStop) m_Ranges[i].m_nStop = m_Ranges[j].m_nStop;
      m_Ranges[j] = {0, 0};
    }
  }
  SelectionSort();
  if (InUse(0)) return;
  int32_t first = 0;
  while (first < MAX_RANGES && !InUse(first)) ++first;
  const int32_t used = MAX_RANGES - first;
  for (int32_t k = 0; k < used; ++k) m_Ranges[k] = m_Ranges[first + k];
  for (int32_t k = used; k < MAX_RANGES; ++k) m_Ranges[k] = {0, 0};
  m_nCount = used;
}

uint32_t SuppList::getNextPrevFreq(bool bInclusive, uint32_t f32, uint32_t limit, uint32_t step, bool bNext) const {
  if (step == 0) return 0;  // no grid to move on
  // Wide enough that a step past the top of the 32-bit range lands above the limit.
  uint64_t f = f32;
  if (!bInclusive) {
    if (bNext) {
      f += step;
      if (f > limit) return 0;
    } else {
      if (f <= step || f - step < limit) return 0;
      f -= step;
    }
  }
  if (m_nCount == 0) return static_cast<uint32_t>(f);
  // Every hit moves f past the range it hit, always the same way, so each range is hit at most once.
  for (int32_t i = 0; i < MAX_RANGES;) {
    const Range& r = m_Ranges[i];
    if (r.m_nStart == 0 || f < r.m_nStart || f > r.m_nStop) {
      ++i;
      continue;
    }
    if (bNext) {
      f += ((r.m_nStop - f) / step + 1) * step;
      if (f > limit) return 0;
    } else {
      const uint64_t d = ((f - r.m_nStart) / step + 1) * step;
      if (f <= d || f - d < limit) return 0;
      f -= d;
    }
    i = 0;
  }
  return static_cast<uint32_t>(f);
}

void SuppList::populate(const SuppList& other) {
  m_nCount = other.m_nCount;
  for (int32_t i = 0; i < MAX_RANGES; ++i) m_Ranges[i] = other.m_Ranges[i];
}

namespace {
uint32_t Swap32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}
}  // namespace

void SuppList::performByteSwapping() {
  for (Range& r : m_Ranges) {
    if (r.m_nStart != 0) r.m_nStart = Swap32(r.m_nStart);
    if (r.m_nStop != 0) r.m_nStop = Swap32(r.m_nStop);
  }
}

// ---- CScanSuppression -------------------------------------------------------------------------

void CScanSuppression::Init() {
  for (int16_t i = 0; i < SuppList::MAX_RANGES; ++i)
    m_List.add(i, m_Dc.getFScanSuppFreqStart(i, nullptr), m_Dc.getFScanSuppFreqStop(i, nullptr));
  m_Dc.setFScanSuppFreqRanges(static_cast<int16_t>(m_List.getCount()), &m_Dc);
}

// The list follows what the store holds, so a refused value cannot leave a range in the list
// that the elements do not have.
void CScanSuppression::Follow(int16_t i) {
  const int32_t count =
      m_List.add(i, m_Dc.getFScanSuppFreqStart(i, nullptr), m_Dc.getFScanSuppFreqStop(i, nullptr));
  m_Dc.setFScanSuppFreqRanges(static_cast<int16_t>(count), &m_Dc);
}

// The list takes the new pair before the store tells the clients, so that a client asking for
// the next frequency already sees it; Follow then takes back a value the store refused.
void CScanSuppression::setFScanSuppFreqStart(uint32_t v, int16_t i, CParameterInterface* from) {
  m_List.add(i, v, m_Dc.getFScanSuppFreqStop(i, nullptr));
  m_Dc.CSubDaCo::setFScanSuppFreqStart(v, i, from);
  if (i >= 0 && i < SuppList::MAX_RANGES) Follow(i);
}

void CScanSuppression::setFScanSuppFreqStop(uint32_t v, int16_t i, CParameterInterface* from) {
  m_List.add(i, m_Dc.getFScanSuppFreqStart(i, nullptr), v);
  m_Dc.CSubDaCo::setFScanSuppFreqStop(v, i, from);
  if (i >= 0 && i < SuppList::MAX_RANGES) Follow(i);
}

void CScanSuppression::setFScanSuppFct(int16_t v, CParameterInterface* from) {
  switch (v) {
    case 0: {
      const int32_t k = m_List.getNextFreeIndex();
      if (k < 0) {
        m_Dc.setError(CError(36, 20, 0), from, from);  // "Suppress index too high"
        return;
      }
      const uint32_t f = m_Dc.getFrequency();
      const uint32_t half = static_cast<uint32_t>(m_Dc.getBandwidthVal() / 2);
      m_Dc.setFScanSuppFreqStart(f - half, static_cast<int16_t>(k), nullptr);
      m_Dc.setFScanSuppFreqStop(f + half, static_cast<int16_t>(k), nullptr);
      return;
    }
    case 1:
      m_List.sort();
      for (int16_t i = 0; i < SuppList::MAX_RANGES; ++i) {
        uint32_t start = 0, stop = 0;
        m_List.getFreqsAt(i, start, stop);
        m_Dc.setFScanSuppFreqStart(start, i, nullptr);
        m_Dc.setFScanSuppFreqStop(stop, i, nullptr);
      }
      return;
    case 2:
      if (m_Dc.getFScanSuppFreqRanges() == 0) return;
      for (int16_t i = 0; i < SuppList::MAX_RANGES; ++i) {
        m_Dc.setFScanSuppFreqStart(0, i, nullptr);
        m_Dc.setFScanSuppFreqStop(0, i, nullptr);
      }
      return;
    default:
      return;
  }
}
