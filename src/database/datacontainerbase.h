// The lower half of the live store of all receiver settings: the element descriptors, the
// protected instance of a two-pass commit, the elements with linked limits, and the typed store
// and read operations. It runs as a signal handler of the root process; other processes read
// through the read request (0x210001), which its Dispatcher answers.
#pragma once

#include <cstdint>

#include "OSLayer/sighandler.h"
#include "database/para.h"

class CParameterInterface;

class CDataContainerBase : public CSignalHandler {
 public:
  enum { CreateTabLen = 282 };
  // Results of the instance read (the error type of the receiver's error record).
  enum : long { READ_OK = 0, READ_OUT_OF_RANGE = 35 };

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
  // The descriptor of id when it holds values of type T.
  template <class T>
  ParaTyped<T>* TypedDescriptor(long id) const {
    CUBPara* d = GetDescriptor(id);
    if (d == nullptr || d->getTypeKey() != DbTypeKey<T>()) return nullptr;
    return static_cast<ParaTyped<T>*>(d);
  }
  // Reads directly where the descriptors live: in the owner process, or before the container
  // is bound to one.
  bool ReadsDirectly() const { return GetPid() == 0 || GetCurrentProcess() == GetPid(); }
  template <class T>
  void RequestRead(const ParaTyped<T>* d, T* value, long index, int32_t mode, bool* on);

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
  ParaTyped<T>* d = TypedDescriptor<T>(id);
  if (d == nullptr) return 1;
  long r = d->CheckRange(value);
  if (r != 0) return r;
  if (d->hasAccessN()) {
    if (id == m_nProtectedInstNo) return 0;   // stored by the first pass of the commit
    if (CValueRules<T>::Same(value, d->getValue(0))) return 2;
  }
  d->setValue(0, value);
  return 0;
}

template <class T>
long CDataContainerBase::setGeneric(long id, const T& value, CParameterInterface*, long index, bool on) {
  ParaTyped<T>* d = TypedDescriptor<T>(id);
  if (d == nullptr) return 1;
  if (!on && d->get_InvalidAllowed() == 0) return 1;
  // Every test comes before the validity changes: a refused store switches nothing on or off.
  long r = d->CheckRange(value);
  if (r != 0) return r;
  if (index < 0) return -1;
  if (index >= d->getN()) return 1;
  const UB_VALID_TYPE valid = on ? 0 : 1;
  const bool validChanges = d->get_valid() != valid;
  if (d->hasAccessN()) {
    if (id == m_nProtectedInstNo && index == m_nProtectedIndex) {
      d->set_valid(valid);
      return 0;
    }
    if (!validChanges && CValueRules<T>::Same(value, d->getValue(index))) return 2;
  }
  d->set_valid(valid);
  d->setValue(index, value);
  return 0;
}

template <class T>
void CDataContainerBase::RequestRead(const ParaTyped<T>* d, T* value, long index, int32_t mode, bool* on) {
  auto* req = new CReadPara<T>(d->getInstNo(), int32_t(index), mode);
  // The same object comes back answered.
  SendWaitForReply(req);
  if (value != nullptr) CValueRules<T>::Store(*value, req->value);
  if (on != nullptr) *on = req->m_nValid == 0;
  delete req;
}

template <class T>
long CDataContainerBase::getGeneric(long id, T* value, long index) {
  return getGeneric<T>(id, value, index, nullptr);
}

template <class T>
long CDataContainerBase::getGeneric(long id, T* value, long index, bool* on) {
  ParaTyped<T>* d = TypedDescriptor<T>(id);
  if (d == nullptr || index < 0 || index >= d->getN()) return READ_OUT_OF_RANGE;
  if (ReadsDirectly()) {
    if (value != nullptr) CValueRules<T>::Store(*value, d->getValue(index));
    if (on != nullptr) *on = d->get_valid() == 0;
  } else {
    RequestRead<T>(d, value, index, CRead::MODE_VALUE, on);
  }
  return READ_OK;
}

template <class T>
void CDataContainerBase::getGenericMin(long id, T* value) {
  ParaTyped<T>* d = TypedDescriptor<T>(id);
  if (d == nullptr || value == nullptr) return;
  // Static limits never change after start-up; a linked one is a live value.
  if (d->getInstNoMin() >= 0 && !ReadsDirectly()) {
    RequestRead<T>(d, value, 0, CRead::MODE_MIN, nullptr);
    return;
  }
  CValueRules<T>::Store(*value, d->getLowerLimit());
}

template <class T>
void CDataContainerBase::getGenericMax(long id, T* value) {
  ParaTyped<T>* d = TypedDescriptor<T>(id);
  if (d == nullptr || value == nullptr) return;
  if (d->getInstNoMax() >= 0 && !ReadsDirectly()) {
    RequestRead<T>(d, value, 0, CRead::MODE_MAX, nullptr);
    return;
  }
  CValueRules<T>::Store(*value, d->getUpperLimit());
}
