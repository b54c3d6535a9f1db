// The memory channels beside the element MemContents: an index of the channels in status 3
// (occupied and selected, the only ones the memory scan visits) for a fast search of the next
// and previous one, and the lowest and highest of their frequencies per partition of channels,
// from which SmallestMemFreq and HighestMemFreq are kept.
//
// CMemChannelIndex is the index alone; CMemChannels runs it against the container's store. The
// data container holds one CMemChannels and forwards its overrides of setChannel,
// setChannelNextFree and setMemNoNextFree and its memory-status calls to it.
#pragma once

#include <cstdint>

#include "database/datatypes/mempacked.h"

class CSubDaCo;
class CParameterInterface;
struct CError;

class CMemChannelIndex {
 public:
  enum : int32_t {
    CHANNELS = 10000,
    GROUP_BITS = 32,
    GROUPS = (CHANNELS + GROUP_BITS - 1) / GROUP_BITS,  // 313
    MAX_PARTITIONS = 100,
  };

  CMemChannelIndex();

  // Clears the flags of channels first..last (held to 0..9999) and every group word.
  void ClearFullSet(int32_t first, int32_t last);
  // Marks channel i as full-set (at frequency f) or not; returns its former flag. Other
  // channels are ignored.
  bool SetFullSet(int32_t i, bool full, uint64_t f = 0);
  bool IsFullSet(int32_t i) const { return IsChannel(i) && m_nFullSet[i] != 0; }
  // The frequency channel i had when it was last marked full-set, 0 when it is not. The index
  // keeps it itself: a store-first commit has overwritten the channel before its setter runs.
  uint64_t FullSetFreq(int32_t i) const { return IsFullSet(i) ? m_ullFreq[i] : 0; }
  uint32_t GroupWord(int32_t g) const { return (g >= 0 && g < GROUPS) ? m_nGroupBits[g] : 0; }

  // The lowest full-set channel above i, or -1.
  int32_t getNextFullSetMem(int32_t i) const;
  // The highest full-set channel below i (a negative i searches from 9999), or -1.
  int32_t getPrevFullSetMem(int32_t i) const;

  // Partitions of about sqrt(10000) channels that divide the channels evenly (100 of 100), every
  // partition's bounds set to the values given.
  void InitPartitions(uint32_t smallest, uint32_t highest);
  int32_t getPartitionCount() const { return m_nPartitions; }
  int32_t getChannelsPerPartition() const { return m_nPerPartition; }
  // -1 for a channel outside 0..9999.
  int32_t getMemPartitionIndex(int32_t i) const;
  int32_t getMemPartitionStartIndex(int32_t i) const;
  // 0 for a channel outside 0..9999; the setters ignore it.
  uint32_t getSmallestFreqPartitioned(int32_t i) const;
  uint32_t getHighestFreqPartitioned(int32_t i) const;
  void setSmallestFreqPartitioned(uint32_t f, int32_t i);
  void setHighestFreqPartitioned(uint32_t f, int32_t i);
  // The lowest partition value, never above start; the highest, never below start.
  uint32_t getSmallestFreqInAllPartitions(uint32_t start) const;
  uint32_t getHighestFreqInAllPartitions(uint32_t start) const;

  static int32_t memFullSetIndex2CompactIndex(int32_t i) { return i / GROUP_BITS; }
  static bool IsChannel(int32_t i) { return i >= 0 && i < CHANNELS; }

 private:
  int32_t m_nFullSet[CHANNELS];
  uint64_t m_ullFreq[CHANNELS];
  uint32_t m_nGroupBits[GROUPS];
  int32_t m_nPartitions = 0;
  int32_t m_nPerPartition = 0;
  uint32_t m_nSmallest[MAX_PARTITIONS];
  uint32_t m_nHighest[MAX_PARTITIONS];
};

class CMemChannels {
 public:
  enum : int32_t { NO_FREE_CHANNEL = -2 };  // -ENOENT

  explicit CMemChannels(CSubDaCo& dc) : m_Dc(dc) {}

  // Start-up: clears the flags of the channels MemNo may name; every partition starts without
  // full-set channels (lowest = the highest receive frequency, highest = the lowest).
  void Init();

  int16_t getMemStatus(int16_t i, CError* err);
  // Stores channel i with the given status through the container's setChannel.
  void setMemStatus(int16_t status, int16_t i, CParameterInterface* from);

  // The body of the container's setChannel: the plain store, then the index and the bounds.
  void setChannel(const CMemPacked& value, int16_t i, CParameterInterface* from);
  // A copy of value into the next free channel; nothing when every channel is occupied.
  void setChannelNextFree(const CMemPacked& value, CParameterInterface* from);
  // MemNo to the next free channel; nothing when every channel is occupied.
  void setMemNoNextFree(CParameterInterface* from);
  // From MemNo on, wrapping after the highest channel MemNo may name; -2 when none is free.
  int32_t getNextFreeMemNo();

  CMemChannelIndex& Index() { return m_Index; }
  const CMemChannelIndex& Index() const { return m_Index; }

  // After a system reset, which gives SmallestMemFreq and HighestMemFreq their reset values but
  // keeps the channels: every partition's bounds and both elements again from the channels.
  void RecomputeAllPartitions();

  int32_t getNextFullSetMem(int32_t i) const { return m_Index.getNextFullSetMem(i); }
  int32_t getPrevFullSetMem(int32_t i) const { return m_Index.getPrevFullSetMem(i); }
  uint32_t getSmallestFreqInAllPartitions();
  uint32_t getHighestFreqInAllPartitions();

 private:
  // Rebuilds the bounds of channel i's partition from its full-set channels, then the two
  // elements from every partition; every client is told.
  void RecomputePartition(int32_t i);
  // The bounds of channel i's partition from its full-set channels; nobody is told.
  void RecomputePartitionBounds(int32_t i);
  // Both elements from every partition; clients hear of a change only.
  void UpdateElements();
  bool IsPartitionBound(uint64_t f, int32_t i) const {
    return f == m_Index.getSmallestFreqPartitioned(i) || f == m_Index.getHighestFreqPartitioned(i);
  }

  CSubDaCo& m_Dc;
  CMemChannelIndex m_Index;
};
