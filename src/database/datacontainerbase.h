// The lower half of the live store of all receiver settings: the element descriptors, the
// protected instance of a two-pass commit, the elements with linked limits, and the typed store
// and read operations. It runs as a signal handler of the root process; other processes read
// through the read request (0x210001), which its Dispatcher answers.
#pragma once

#include <cstdint>

#include "OSLayer/sighandler.h"
#include "database/para.h"
#include "database/parastore.h"

class CParameterInterface;

class CDataContainerBase : public CSignalHandler {
 public:
  enum { CreateTabLen = 282 };
  // Results of the instance read (the error type of the receiver's error record).
  enum : long { READ_OK = CParaStore::READ_OK, READ_OUT_OF_RANGE = CParaStore::READ_OUT_OF_RANGE };

  using CreateParaFn = CUBPara* (*)();

  CDataContainerBase();
  ~CDataContainerBase() override;
  CDataContainerBase(const CDataContainerBase&) = delete;
  CDataContainerBase& operator=(const CDataContainerBase&) = delete;

  // Builds every live descriptor from a creation table indexed by element id (null: no element).
  void InitDescriptors(const CreateParaFn* tab, long len);
  // Installs one descriptor (the container owns it; a previous one is deleted). Ids outside
  // 0..281 are refused with false and the descriptor is deleted.
  bool SetDescriptor(long id, CUBPara* d);
  CUBPara* GetDescriptor(long id) const { return id >= 0 && id < CreateTabLen ? m_pParaTab[id] : nullptr; }

  // Links every descriptor with a linked minimum or maximum to that element's descriptor.
  void initDynParamLimits();
  long GetDynLimitCount() const { return m_nDynLimits; }
  long GetDynLimitId(long i) const { return i >= 0 && i < m_nDynLimits ? m_aDynLimits[i] : -1; }

  long GetInstNoByName(const char* name) const;
  const char* GetNameByInstNo(long id) const;

  void setProtectedInstNo(long id, long index) {
    m_nProtectedInstNo = id;
    m_nProtectedIndex = index;
  }
  long getProtectedInstNo() const { return m_nProtectedInstNo; }
  long getProtectedIndex() const { return m_nProtectedIndex; }

  // ---- store: 0 stored, 2 unchanged (N access), -1 below / index < 0, 1 above / index >= n /
  // may not be switched off. A refused store changes nothing. Runs in the container's process.
  template <class T>
  long setGeneric(long id, const T& value, CParameterInterface* from);
  template <class T>
  long setGeneric(long id, const T& value, CParameterInterface* from, long index, bool on);

  // ---- reads: from any process (another process sends a read request and waits).
  // 0, or 35 for an index outside 0..n-1 (nothing written, no request sent).
  template <class T>
  long getGeneric(long id, T* value, long index);
  // As above; *on = the element is switched on, when on is given.
  template <class T>
  long getGeneric(long id, T* value, long index, bool* on);
  // The limits in force: a linked element's first value, else the static limit.
  template <class T>
  void getGenericMin(long id, T* value);
  template <class T>
  void getGenericMax(long id, T* value);

  long Dispatcher(CSignal* sig) override;
  void GetFilter(uint32_t* list, uint32_t max) override;

 protected:
  CUBPara* m_pParaTab[CreateTabLen];
  long m_nParaTabLen = CreateTabLen;
  long m_nProtectedInstNo = -1;
  long m_nProtectedIndex = 0;
  long m_aDynLimits[CreateTabLen];
  long m_nDynLimits = 0;
};

// ---- templates --------------------------------------------------------------------------------

template <class T>
long CDataContainerBase::setGeneric(long id, const T& value, CParameterInterface*) {
  return CParaStore::Set<T>(GetDescriptor(id), id, value, m_nProtectedInstNo);
}

template <class T>
long CDataContainerBase::setGeneric(long id, const T& value, CParameterInterface*, long index, bool on) {
  return CParaStore::Set<T>(GetDescriptor(id), id, value, index, on, m_nProtectedInstNo, m_nProtectedIndex);
}

template <class T>
long CDataContainerBase::getGeneric(long id, T* value, long index) {
  return CParaStore::Get<T>(*this, GetDescriptor(id), value, index, nullptr);
}

template <class T>
long CDataContainerBase::getGeneric(long id, T* value, long index, bool* on) {
  return CParaStore::Get<T>(*this, GetDescriptor(id), value, index, on);
}

template <class T>
void CDataContainerBase::getGenericMin(long id, T* value) {
  CParaStore::GetLimit<T>(*this, GetDescriptor(id), value, CRead::MODE_MIN);
}

template <class T>
void CDataContainerBase::getGenericMax(long id, T* value) {
  CParaStore::GetLimit<T>(*this, GetDescriptor(id), value, CRead::MODE_MAX);
}
