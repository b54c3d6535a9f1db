// The memory-channel record: a frozen receiver setting plus the channel's occupancy status.
// MemContents holds 10000 of them, MemNextFree one.
#pragma once

#include <cstdint>

#include "database/parameter/error.h"

class CDataContainer;
class CReceiverMon;
class CSubDaCo;
class CParameterInterface;

class CMemPackedBase {
 public:
  // Channel status: bit 1 occupied, bit 0 selected for the memory scan.
  enum : int16_t { STATUS_FREE = 0, STATUS_FREE_SELECTED = 1, STATUS_OCCUPIED = 2, STATUS_SELECTED = 3 };

  // The empty record: empty flag 1, everything else 0.
  CMemPackedBase() = default;
  CMemPackedBase(CDataContainer* dc, CReceiverMon* rx) : m_pDataContainer(dc), m_pReceiver(rx) {}
  // A filled record with status 2.
  CMemPackedBase(uint64_t freq, int16_t mod, int32_t bw, int16_t att, bool attOn, int16_t afc,
                 int16_t thresVal, int16_t thresToggle, int16_t ant);
  // A copy is free-standing: the bindings are not copied.
  CMemPackedBase(const CMemPackedBase& o) { CopyFields(o); }
  // Copies every value field, the status and both flags; the bindings stay.
  CMemPackedBase& operator=(const CMemPackedBase& o) {
    if (this != &o) CopyFields(o);
    return *this;
  }

  // Ordering used by the store's range test: a filled record passes the filled limits only when
  // every field lies within them; an empty record always passes.
  bool operator>(const CMemPackedBase& o) const;
  bool operator>=(const CMemPackedBase& o) const;
  bool operator<(const CMemPackedBase& o) const;
  bool operator<=(const CMemPackedBase& o) const;
  // Value fields, status and empty flag; bindings and status-valid flag take no part.
  bool operator==(const CMemPackedBase& o) const;

  void SetStatus(int16_t s) {
    m_nStatus = s;
    m_bStatusValid = 1;
  }

  // Only a record bound to the receiver can tune it.
  CError StoreToRx() const { return CError(32, 0, 0); }
  // The receiver's current settings as the store holds them; the status stays as it was.
  void LoadFromRx(CSubDaCo& dc);

  uint64_t GetFreq() const { return m_nFreq; }
  int16_t GetMod() const { return m_nMod; }
  int32_t GetBw() const { return m_nBw; }
  int16_t GetAtt() const { return m_nAtt; }
  uint32_t GetAttManual() const { return m_bAttManual; }
  int16_t GetAfc() const { return m_nAfc; }
  int16_t GetThresVal() const { return m_nThresVal; }
  int16_t GetThresToggle() const { return m_nThresToggle; }
  int16_t GetAnt() const { return m_nAnt; }
  int16_t GetStatus() const { return m_nStatus; }
  uint32_t IsEmpty() const { return m_bEmpty; }
  uint32_t IsStatusValid() const { return m_bStatusValid; }

  void SetReceiver(CReceiverMon* rx) { m_pReceiver = rx; }
  void SetDataContainer(CDataContainer* dc) { m_pDataContainer = dc; }
  CReceiverMon* GetReceiver() const { return m_pReceiver; }
  CDataContainer* GetDataContainer() const { return m_pDataContainer; }

  // Raw field writes for the text scanner and the wire decoders (each value as it came).
  void SetFields(uint32_t empty, uint32_t statusValid, uint64_t freq, int16_t mod, int32_t bw, int16_t att,
                 uint32_t attOn, int16_t afc, int16_t thresVal, int16_t thresToggle, int16_t ant,
                 int16_t status);

  // The status a plain store into a channel leaves: an empty record frees the channel, a
  // filled one occupies it; the selection bit stays.
  static int16_t StatusAfterStore(bool empty, int16_t storedStatus);

 protected:
  void CopyFields(const CMemPackedBase& o);

  CDataContainer* m_pDataContainer = nullptr;
  CReceiverMon* m_pReceiver = nullptr;
  uint32_t m_bEmpty = 1;
  uint32_t m_bStatusValid = 0;
  uint64_t m_nFreq = 0;
  int16_t m_nMod = 0;
  int32_t m_nBw = 0;
  int16_t m_nAtt = 0;
  uint32_t m_bAttManual = 0;
  int16_t m_nAfc = 0;
  int16_t m_nThresVal = 0;
  int16_t m_nThresToggle = 0;
  int16_t m_nAnt = 0;
  int16_t m_nStatus = 0;
};

// The value type of the memory-channel elements. Moving records between a channel, the
// receiver and the container needs the container's accessors and is added with them.
class CMemPacked : public CMemPackedBase {
 public:
  using CMemPackedBase::CMemPackedBase;
  CMemPacked() = default;
  CMemPacked(const CMemPacked& o) = default;
  CMemPacked(const CMemPackedBase& o) : CMemPackedBase(o) {}   // NOLINT
  CMemPacked& operator=(const CMemPacked& o) = default;

  // The record a store into a channel hands to the container, given the channel's stored status:
  // with status-valid set, a copy as it stands; otherwise this record takes the status a plain
  // store leaves (StatusAfterStore) and the copy carries it with status-valid set.
  CMemPacked PrepareStoreToMem(int16_t storedStatus);

  // Channel k of the store into this record, every field; the bindings stay. A channel outside
  // 0..9999 reads as the empty record.
  void LoadFromMem(int16_t k, CSubDaCo& dc);
  // This record into channel k through the store's setChannel (the container's, which keeps the
  // channel index), from named as the originating client: a plain store keeps the channel's
  // selection bit and sets or clears the occupied bit; a status set with SetStatus goes as it is.
  void StoreToMem(int16_t k, CSubDaCo& dc, CParameterInterface* from);

  bool IsSame(const CMemPacked& o) const { return *this == o; }
  bool IsBelow(const CMemPacked& min) const { return *this < min; }
  bool IsAbove(const CMemPacked& max) const { return *this > max; }
};
