#include "database/memchannels.h"

#include <bit>
#include <cmath>

#include "database/parameter/subdaco.h"

static_assert(CMemChannelIndex::CHANNELS == kzcat::InstanceCount(kzid::MemContents),
              "the channel index covers every instance of MemContents");

// ---- CMemChannelIndex -------------------------------------------------------------------------

CMemChannelIndex::CMemChannelIndex() : m_nFullSet{}, m_ullFreq{}, m_nGroupBits{}, m_nSmallest{}, m_nHighest{} {}

void CMemChannelIndex::ClearFullSet(int32_t first, int32_t last) {
  if (first < 0) first = 0;
  if (last >= CHANNELS) last = CHANNELS - 1;
  for (int32_t i = first; i <= last; ++i) {
    m_nFullSet[i] = 0;
    m_ullFreq[i] = 0;
  }
  // The group words follow the flags, so a flag left outside the range keeps its bit.
  for (uint32_t& w : m_nGroupBits) w = 0;
  for (int32_t i = 0; i < CHANNELS; ++i)
    if (m_nFullSet[i] != 0) m_nGroupBits[i / GROUP_BITS] |= 1u << (i % GROUP_BITS);
}

bool CMemChannelIndex::SetFullSet(int32_t i, bool full, uint64_t f) {
  if (!IsChannel(i)) return false;
  const bool was = m_nFullSet[i] != 0;
  m_nFullSet[i] = full ? 1 : 0;
  m_ullFreq[i] = full ? f : 0;
  const uint32_t bit = 1u << (i % GROUP_BITS);
  if (full)
    m_nGroupBits[i / GROUP_BITS] |= bit;
  else
    m_nGroupBits[i / GROUP_BITS] &= ~bit;
  return was;
}

int32_t CMemChannelIndex::getNextFullSetMem(int32_t i) const {
  int32_t n = i + 1;
  if (n < 0) n = 0;
  if (n >= CHANNELS) return -1;
  int32_t g = n / GROUP_BITS;
  // Bits of channels at or above n in the first group; empty groups are skipped whole.
  uint32_t w = m_nGroupBits[g] & (~0u << (n % GROUP_BITS));
  while (w == 0) {
    if (++g >= GROUPS) return -1;
    w = m_nGroupBits[g];
  }
  return g * GROUP_BITS + std::countr_zero(w);
}

int32_t CMemChannelIndex::getPrevFullSetMem(int32_t i) const {
  int32_t n = (i < 0 || i > CHANNELS) ? CHANNELS - 1 : i - 1;
  if (n < 0) return -1;
  int32_t g = n / GROUP_BITS;
  const int32_t b = n % GROUP_BITS;
  uint32_t w = m_nGroupBits[g] & (b == GROUP_BITS - 1 ? ~0u : (1u << (b + 1)) - 1);
  while (w == 0) {
    if (--g < 0) return -1;
    w = m_nGroupBits[g];
  }
  return g * GROUP_BITS + GROUP_BITS - 1 - std::countl_zero(w);
}

void CMemChannelIndex::InitPartitions(uint32_t smallest, uint32_t highest) {
  int32_t count = static_cast<int32_t>(std::sqrt(double(CHANNELS)) + 0.5);
  if (count > MAX_PARTITIONS) count = MAX_PARTITIONS;
  int32_t per = CHANNELS / count;
  while (count * per != CHANNELS) {
    --count;
    per = CHANNELS / count;
  }
  m_nPartitions = count;
  m_nPerPartition = per;
  for (int32_t p = 0; p < count; ++p) {
    m_nSmallest[p] = smallest;
    m_nHighest[p] = highest;
  }
}

int32_t CMemChannelIndex::getMemPartitionIndex(int32_t i) const {
  if (!IsChannel(i) || m_nPerPartition <= 0) return -1;
  return i / m_nPerPartition;
}

int32_t CMemChannelIndex::getMemPartitionStartIndex(int32_t i) const {
  const int32_t p = getMemPartitionIndex(i);
  return p < 0 ? -1 : p * m_nPerPartition;
}

uint32_t CMemChannelIndex::getSmallestFreqPartitioned(int32_t i) const {
  const int32_t p = getMemPartitionIndex(i);
  return p < 0 ? 0 : m_nSmallest[p];
}

uint32_t CMemChannelIndex::getHighestFreqPartitioned(int32_t i) const {
  const int32_t p = getMemPartitionIndex(i);
  return p < 0 ? 0 : m_nHighest[p];
}

void CMemChannelIndex::setSmallestFreqPartitioned(uint32_t f, int32_t i) {
  const int32_t p = getMemPartitionIndex(i);
  if (p >= 0) m_nSmallest[p] = f;
}

void CMemChannelIndex::setHighestFreqPartitioned(uint32_t f, int32_t i) {
  const int32_t p = getMemPartitionIndex(i);
  if (p >= 0) m_nHighest[p] = f;
}

uint32_t CMemChannelIndex::getSmallestFreqInAllPartitions(uint32_t start) const {
  uint32_t f = start;
  for (int32_t p = 0; p < m_nPartitions; ++p)
    if (m_nSmallest[p] < f) f = m_nSmallest[p];
  return f;
}

uint32_t CMemChannelIndex::getHighestFreqInAllPartitions(uint32_t start) const {
  uint32_t f = start;
  for (int32_t p = 0; p < m_nPartitions; ++p)
    if (m_nHighest[p] > f) f = m_nHighest[p];
  return f;
}

// ---- CMemChannels -----------------------------------------------------------------------------

void CMemChannels::Init() {
  m_Index.ClearFullSet(m_Dc.getMemNoMin(), m_Dc.getMemNoMax());
  // Every partition starts as one without full-set channels: SmallestMemFreq's default lies
  // inside the band, and a partition starting there would hold a bound no channel has.
  m_Index.InitPartitions(m_Dc.getFrequencyMax(), m_Dc.getFrequencyMin());
}

int16_t CMemChannels::getMemStatus(int16_t i, CError* err) { return m_Dc.getChannel(i, err).GetStatus(); }

void CMemChannels::setMemStatus(int16_t status, int16_t i, CParameterInterface* from) {
  CMemPacked rec = m_Dc.getChannel(i, nullptr);
  rec.SetStatus(status);
  m_Dc.setChannel(rec, i, from);
}

uint32_t CMemChannels::getSmallestFreqInAllPartitions() {
  return m_Index.getSmallestFreqInAllPartitions(m_Dc.getSmallestMemFreqMax());
}

uint32_t CMemChannels::getHighestFreqInAllPartitions() {
  return m_Index.getHighestFreqInAllPartitions(m_Dc.getHighestMemFreqMin());
}

void CMemChannels::setChannel(const CMemPacked& value, int16_t i, CParameterInterface* from) {
  if (!CMemChannelIndex::IsChannel(i)) {
    m_Dc.CSubDaCo::setChannel(value, i, from);  // refused by the store's index test
    return;
  }
  // The frequency the channel left with: the index's own record, as the store may already hold
  // the new channel (first pass of a store-first commit).
  const uint64_t oldFreq = m_Index.FullSetFreq(i);
  m_Dc.CSubDaCo::setChannel(value, i, from);
  // The channel as stored, not the value: a refused store leaves the old channel, and its
  // frequency must not move the bounds.
  const CMemPacked stored = m_Dc.getChannel(i, nullptr);
  const uint64_t f = stored.GetFreq();
  const int16_t s = stored.GetStatus();

  if (s == CMemPackedBase::STATUS_SELECTED) {
    const bool was = m_Index.SetFullSet(i, true, f);
    // A full-set channel that held a bound of its partition and moved: the bound may have
    // gone with it.
    if (was && f != oldFreq && IsPartitionBound(oldFreq, i)) {
      RecomputePartition(i);
      return;
    }
    if (f < m_Index.getSmallestFreqPartitioned(i)) m_Index.setSmallestFreqPartitioned(static_cast<uint32_t>(f), i);
    if (f > m_Index.getHighestFreqPartitioned(i)) m_Index.setHighestFreqPartitioned(static_cast<uint32_t>(f), i);
    UpdateElements();
    return;
  }

  const bool was = m_Index.SetFullSet(i, false);
  if (!was) return;
  // A channel that leaves the full set is looked at with the frequency it had: only when it
  // held a bound of its partition can the bounds change (a freed channel always recomputes).
  if (s != CMemPackedBase::STATUS_OCCUPIED || IsPartitionBound(oldFreq, i)) RecomputePartition(i);
}

void CMemChannels::RecomputePartition(int32_t i) {
  if (m_Index.getMemPartitionStartIndex(i) < 0) return;
  RecomputePartitionBounds(i);
  m_Dc.setSmallestMemFreq(getSmallestFreqInAllPartitions(), &m_Dc);
  m_Dc.setHighestMemFreq(getHighestFreqInAllPartitions(), &m_Dc);
}

void CMemChannels::RecomputePartitionBounds(int32_t i) {
  const int32_t first = m_Index.getMemPartitionStartIndex(i);
  if (first < 0) return;
  const int32_t end = first + m_Index.getChannelsPerPartition();
  uint64_t low = m_Dc.getFrequencyMax();
  uint64_t high = m_Dc.getFrequencyMin();
  for (int32_t k = m_Index.IsFullSet(first) ? first : m_Index.getNextFullSetMem(first); k >= 0 && k < end;
       k = m_Index.getNextFullSetMem(k)) {
    const uint64_t f = m_Index.FullSetFreq(k);
    if (f < low) low = f;
    if (f > high) high = f;
  }
  m_Index.setSmallestFreqPartitioned(static_cast<uint32_t>(low), i);
  m_Index.setHighestFreqPartitioned(static_cast<uint32_t>(high), i);
}

void CMemChannels::UpdateElements() {
  const uint32_t low = getSmallestFreqInAllPartitions();
  const uint32_t high = getHighestFreqInAllPartitions();
  if (low != m_Dc.getSmallestMemFreq()) m_Dc.setSmallestMemFreq(low, &m_Dc);
  if (high != m_Dc.getHighestMemFreq()) m_Dc.setHighestMemFreq(high, &m_Dc);
}

void CMemChannels::RecomputeAllPartitions() {
  for (int32_t p = 0; p < m_Index.getPartitionCount(); ++p)
    RecomputePartitionBounds(p * m_Index.getChannelsPerPartition());
  // Without a full-set channel the elements keep their reset values, as after start-up.
  if (m_Index.IsFullSet(0) || m_Index.getNextFullSetMem(0) >= 0) UpdateElements();
}

int32_t CMemChannels::getNextFreeMemNo() {
  int32_t max = m_Dc.getMemNoMax();
  if (max >= CMemChannelIndex::CHANNELS) max = CMemChannelIndex::CHANNELS - 1;
  if (max < 0) return NO_FREE_CHANNEL;
  int32_t k = m_Dc.getMemNo();
  if (k < 0 || k > max) k = 0;
  for (int32_t n = 0; n <= max; ++n) {
    if (m_Dc.getChannel(static_cast<int16_t>(k), nullptr).GetStatus() < CMemPackedBase::STATUS_OCCUPIED) return k;
    k = (k == max) ? 0 : k + 1;
  }
  return NO_FREE_CHANNEL;
}

void CMemChannels::setChannelNextFree(const CMemPacked& value, CParameterInterface* from) {
  const int32_t k = getNextFreeMemNo();
  if (k < 0) return;
  const CMemPacked copy(value);
  m_Dc.setChannel(copy, static_cast<int16_t>(k), from);
}

void CMemChannels::setMemNoNextFree(CParameterInterface* from) {
  const int32_t k = getNextFreeMemNo();
  if (k >= 0) m_Dc.setMemNo(static_cast<int16_t>(k), from);
}
