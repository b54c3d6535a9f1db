// Change-set slot: one per element id inside every parameter set. It carries which instances of
// the element the set holds (a changed flag each), their values, the element's validity word and
// a private copy of the element's descriptor (limits, access word, reset value).
#pragma once

#include <cstdint>

class CDataContainerBase;
class CParameterInterface;
class CPrintInterface;
class CScannerInterface;
class CUBPara;

// Signal number every slot carries; a slot never travels by itself.
constexpr uint32_t TRANSPORT_SIGNO = 0x210000;

// Access word flags.
constexpr uint32_t ACCESS_W = 0x80000000u;
constexpr uint32_t ACCESS_S = 0x40000000u;
constexpr uint32_t ACCESS_N = 0x20000000u;

// Scan status words of a slot.
enum : int32_t {
  SCAN_OK = 0,
  SCAN_BAD_VALUE = 1,   // no number, bad value or index
  SCAN_NO_DELIM = 2,    // missing separator or blank
  SCAN_OVERRUN = 3,     // text ran past its length, or number outside the type
  SCAN_NOT_OFF = 4,     // switched-off state for an element that may not be off
};

class CTransport {
 public:
  CTransport(int32_t lResetPass, int32_t lCount)
      : m_lResetPass(lResetPass), m_lMinChanged(lCount - 1), m_lMaxChanged(0) {}
  virtual ~CTransport() = default;
  CTransport(const CTransport&) = delete;
  CTransport& operator=(const CTransport&) = delete;

  virtual void Set(CDataContainerBase* pDc, CParameterInterface* pFrom, bool bProtect) = 0;
  virtual int32_t Set2DC(CDataContainerBase* pDc, CParameterInterface* pFrom) = 0;
  // The record body: the validity and as many whole carried instances as fit into lLen bytes;
  // *pComplete tells whether every carried instance is in, *pLast is the last one printed (-1
  // none). 0 when not even the first instance fits or the type has no text form.
  virtual int32_t Print(CPrintInterface* pPrinter, char* pBuf, int32_t lLen, int32_t* pLast = nullptr,
                        bool* pComplete = nullptr) = 0;
  virtual char* Scan(CScannerInterface* pScanner, char* pText, int32_t lLen, int32_t* pStatus, bool bParseOnly) = 0;
  virtual int32_t clear(int32_t lIndex) = 0;
  virtual void Empty() = 0;
  virtual void Reset() = 0;
  virtual void Copy(CUBPara* pLive) = 0;
  virtual void Copy(CTransport* pDest) = 0;
  virtual void SetAccessRights(const char* pszAccess) = 0;
  virtual uint32_t GetAccessRights() const = 0;
  virtual int32_t checkExternal(CUBPara* pLive) = 0;
  int32_t GetMinimumChangedIndex() const { return m_lMinChanged; }
  int32_t GetMaximumChangedIndex() const { return m_lMaxChanged; }

  // What the parameter set reads of every slot.
  virtual int32_t GetInstNo() const = 0;
  virtual int32_t GetCount() const = 0;
  virtual bool IsChanged(int32_t lIndex) const = 0;
  virtual uint32_t GetValid() const = 0;
  virtual uint32_t GetInvalidAllowed() const = 0;
  int32_t GetResetPass() const { return m_lResetPass; }
  void SetFrom(CParameterInterface* pFrom) { m_pFrom = pFrom; }
  CParameterInterface* GetFrom() const { return m_pFrom; }

 protected:
  void Widen(int32_t lIndex) {
    if (lIndex < m_lMinChanged) m_lMinChanged = lIndex;
    if (lIndex > m_lMaxChanged) m_lMaxChanged = lIndex;
  }

  uint32_t m_ulSigNo = TRANSPORT_SIGNO;
  uint32_t m_ulReply = 0;
  CParameterInterface* m_pFrom = nullptr;  // the client owning the set
  uint16_t m_usSpare = 0;
  int32_t m_lResetPass;
  int32_t m_lMinChanged;
  int32_t m_lMaxChanged;
};

// The typed face of a slot, whatever its instance count: the parameter set's generic store and
// read go through it.
template <class T>
class CTransportTyped : public CTransport {
 public:
  using CTransport::CTransport;
  // Range test on the slot's limits: -1 below, 1 above, 0 inside.
  virtual int32_t TestRange(const T& value) const = 0;
  // Store instance lIndex (0..n-1), mark it and widen the changed range.
  virtual void Store(const T& value, int32_t lIndex) = 0;
  virtual const T* Value(int32_t lIndex) const = 0;
  virtual void SetValid(uint32_t ulValid) = 0;
};

// Notes
// - A slot keeps the signal number and reply word of a signal but is no signal buffer: it never
//   travels by itself, only inside its parameter set, so it is allocated like any object.
// - The descriptor copy is held as the slot's own fields (validity, invalid-allowed word, values,
//   count, access, id, limits, linked limits, default, reset value, reset validity) rather than
//   as an embedded live-descriptor object; only the slot and its parameter set read them.
// - Reading refuses what would corrupt a value: an item that ends right after its index and
//   blank (no value read), a text length below 0, a test-point record of more than 40 entries
//   and a coefficient set of more than six values all end the reading with status 1.
