// The suppression list of the frequency scan: up to 100 frequency ranges the scan skips. The
// data container keeps a normalised copy of the elements FScanSuppFreqStart/Stop in one; the
// list is a signal so that another process can get a copy from the container's process.
#pragma once

#include <cstdint>

#include "OSLayer/signal.h"

class CSubDaCo;
class CParameterInterface;

class SuppList : public CSignal {
 public:
  enum : uint32_t { SIGNO = 0xe0002 };
  enum : int32_t { MAX_RANGES = 100 };

  struct Range {
    uint32_t m_nStart;  // 0 = free
    uint32_t m_nStop;
  };

  SuppList() : CSignal(SIGNO), m_nCount(0), m_Ranges{} {}

  // A single nonzero value makes a one-frequency range, (0, 0) frees it, and start <= stop.
  static void Normalise(uint32_t& start, uint32_t& stop);

  // The normalised pair into range i; the count follows a range taken or freed. Returns the new
  // count; an index outside 0..99 changes nothing.
  int32_t add(int16_t i, uint32_t start, uint32_t stop);
  // The first free range, or -1.
  int32_t getNextFreeIndex() const;
  // Range i; (0, 0) for an index outside 0..99.
  void getFreqsAt(int16_t i, uint32_t& start, uint32_t& stop) const;
  // Sorts by start, merges overlapping ranges and moves the ranges in use to the front.
  void sort();
  // The next (or previous) frequency on the step grid outside every range, not beyond limit,
  // or 0 when there is none. With bInclusive, f itself may be the result.
  uint32_t getNextPrevFreq(bool bInclusive, uint32_t f, uint32_t limit, uint32_t step, bool bNext) const;
  void populate(const SuppList& other);
  // Byte order of every nonzero start and stop reversed, for the wire.
  void performByteSwapping();

  int32_t getCount() const { return m_nCount; }

 private:
  bool InUse(int32_t i) const { return m_Ranges[i].m_nStart != 0; }
  void SelectionSort();

  int32_t m_nCount;
  Range m_Ranges[MAX_RANGES];
};

// The container's side of the list: it keeps the list in step with the elements through the
// container's overrides of the three suppression setters (which forward here) and answers the
// frequency scan's searches.
class CScanSuppression {
 public:
  explicit CScanSuppression(CSubDaCo& dc) : m_Dc(dc) {}

  // Start-up: the list from the elements, then FScanSuppFreqRanges = its count.
  void Init();
  void setFScanSuppFreqStart(uint32_t v, int16_t i, CParameterInterface* from);
  void setFScanSuppFreqStop(uint32_t v, int16_t i, CParameterInterface* from);
  // 0 a range around the receive frequency, 1 sort, 2 clear; not stored.
  void setFScanSuppFct(int16_t v, CParameterInterface* from);

  uint32_t getNextFreq(bool bInclusive, uint32_t f, uint32_t limit, uint32_t step) const {
    return m_List.getNextPrevFreq(bInclusive, f, limit, step, true);
  }
  uint32_t getPrevFreq(bool bInclusive, uint32_t f, uint32_t limit, uint32_t step) const {
    return m_List.getNextPrevFreq(bInclusive, f, limit, step, false);
  }
  // Answer to a request for a copy (0xe0002).
  void CopyTo(SuppList& to) const { to.populate(m_List); }
  const SuppList& List() const { return m_List; }

 private:
  // Range i of the list from the stored instances, then the count into FScanSuppFreqRanges.
  void Follow(int16_t i);

  CSubDaCo& m_Dc;
  SuppList m_List;
};
