// The store and the reads of one element as the data container runs them, apart from the
// container itself so that every container class applies the same rules:
//   store results 0 stored, 2 unchanged (N access only), -1 below the minimum or index < 0,
//   1 above the maximum, index >= n, or switching off an element that may not be off.
// A refused store changes nothing, the on/off state included.
#pragma once

#include <cstdint>

#include "OSLayer/sighandler.h"
#include "database/para.h"

class CParaStore {
 public:
  enum : long { READ_OK = 0, READ_OUT_OF_RANGE = 35 };

  // The descriptor when it holds values of type T, else null.
  template <class T>
  static ParaTyped<T>* Typed(CUBPara* d) {
    if (d == nullptr || d->getTypeKey() != DbTypeKey<T>()) return nullptr;
    return static_cast<ParaTyped<T>*>(d);
  }

  // Plain store into instance 0. The protected instance compares the element id only.
  template <class T>
  static long Set(CUBPara* desc, long id, const T& value, long protectedId);
  // Store into instance index, switching the element on or off.
  template <class T>
  static long Set(CUBPara* desc, long id, const T& value, long index, bool on, long protectedId,
                  long protectedIndex);

  // Read of instance index: directly in the owner's process (or while the owner is not bound to
  // a process), else through a read request to it. 35 for a bad index: nothing written, nothing
  // sent.
  template <class T>
  static long Get(CSignalHandler& owner, CUBPara* desc, T* value, long index, bool* on);
  // The limit in force (mode < 0 minimum, > 0 maximum). A linked limit is live and is read in
  // the owner's process; a static one is read directly anywhere.
  template <class T>
  static void GetLimit(CSignalHandler& owner, CUBPara* desc, T* value, int32_t mode);

  // Answers a read request with the descriptor it names; true when sig was a read request (the
  // caller then sends it back through CSignalHandler::Dispatcher). A request naming an id
  // without a descriptor, or another value type, comes back unanswered.
  static bool AnswerRead(CUBPara* const* tab, long len, CSignal* sig);

  static bool ReadsDirectly(const CSignalHandler& owner) {
    return owner.GetPid() == 0 || CSignalHandler::GetCurrentProcess() == owner.GetPid();
  }

 private:
  template <class T>
  static void Request(CSignalHandler& owner, const ParaTyped<T>* d, T* value, long index, int32_t mode,
                      bool* on);
};

// ---- templates --------------------------------------------------------------------------------

template <class T>
long CParaStore::Set(CUBPara* desc, long id, const T& value, long protectedId) {
  ParaTyped<T>* d = Typed<T>(desc);
  if (d == nullptr) return 1;
  long r = d->CheckRange(value);
  if (r != 0) return r;
  if (d->hasAccessN()) {
    if (id == protectedId) return 0;   // stored by the first pass of the commit
    if (CValueRules<T>::Same(value, d->getValue(0))) return 2;
  }
  d->setValue(0, value);
  return 0;
}

template <class T>
long CParaStore::Set(CUBPara* desc, long id, const T& value, long index, bool on, long protectedId,
                     long protectedIndex) {
  ParaTyped<T>* d = Typed<T>(desc);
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
    if (id == protectedId && index == protectedIndex) {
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
void CParaStore::Request(CSignalHandler& owner, const ParaTyped<T>* d, T* value, long index, int32_t mode,
                         bool* on) {
  auto* req = new CReadPara<T>(d->getInstNo(), int32_t(index), mode);
  // The same object comes back answered.
  owner.SendWaitForReply(req);
  if (value != nullptr) CValueRules<T>::Store(*value, req->value);
  if (on != nullptr) *on = req->m_nValid == 0;
  delete req;
}

template <class T>
long CParaStore::Get(CSignalHandler& owner, CUBPara* desc, T* value, long index, bool* on) {
  ParaTyped<T>* d = Typed<T>(desc);
  if (d == nullptr || index < 0 || index >= d->getN()) return READ_OUT_OF_RANGE;
  if (ReadsDirectly(owner)) {
    if (value != nullptr) CValueRules<T>::Store(*value, d->getValue(index));
    if (on != nullptr) *on = d->get_valid() == 0;
  } else {
    Request<T>(owner, d, value, index, CRead::MODE_VALUE, on);
  }
  return READ_OK;
}

template <class T>
void CParaStore::GetLimit(CSignalHandler& owner, CUBPara* desc, T* value, int32_t mode) {
  ParaTyped<T>* d = Typed<T>(desc);
  if (d == nullptr || value == nullptr || mode == 0) return;
  const int32_t linked = mode < 0 ? d->getInstNoMin() : d->getInstNoMax();
  if (linked >= 0 && !ReadsDirectly(owner)) {
    Request<T>(owner, d, value, 0, mode < 0 ? CRead::MODE_MIN : CRead::MODE_MAX, nullptr);
    return;
  }
  CValueRules<T>::Store(*value, mode < 0 ? d->getLowerLimit() : d->getUpperLimit());
}
