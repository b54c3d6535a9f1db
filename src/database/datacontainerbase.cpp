/*
 * Keeps a table of parameter descriptors indexed by id, owns them and answers read signals from
 * it. The constructor empties the table, InitDescriptors fills it through SetDescriptor, and
 * initDynParamLimits then links descriptors whose bounds are other parameters. Lookups by name or
 * id and the signal dispatch work on that same table.
 */
#include "database/datacontainerbase.h"

#include <cstring>

CDataContainerBase::CDataContainerBase() {
  // Entries must be null before the first SetDescriptor, which deletes whatever the slot held.
  for (long i = 0; i < CreateTabLen; ++i) {
    m_pParaTab[i] = nullptr;
    m_aDynLimits[i] = -1;
  }
}

CDataContainerBase::~CDataContainerBase() {
  for (long i = 0; i < CreateTabLen; ++i) {
    delete m_pParaTab[i];
    m_pParaTab[i] = nullptr;
  }
}

void CDataContainerBase::InitDescriptors(const CreateParaFn* tab, long len) {
  for (long id = 0; id < CreateTabLen; ++id) {
    // Ids at or beyond len, or without a creator, get null, so a second call also drops their
    // earlier descriptors.
    CreateParaFn fn = tab != nullptr && id < len ? tab[id] : nullptr;
    SetDescriptor(id, fn != nullptr ? fn() : nullptr);
  }
}

bool CDataContainerBase::SetDescriptor(long id, CUBPara* d) {
  if (id < 0 || id >= CreateTabLen) {
    // Ownership passes to the table even on failure, so the caller must not use d after a false
    // return.
    delete d;
    return false;
  }
  // Storing the same pointer again must not delete it.
  if (m_pParaTab[id] != d) delete m_pParaTab[id];
  m_pParaTab[id] = d;
  return true;
}

void CDataContainerBase::initDynParamLimits() {
  m_nDynLimits = 0;
  for (long id = 0; id < CreateTabLen; ++id) {
    CUBPara* d = m_pParaTab[id];
    if (d == nullptr) continue;
    bool linked = false;
    int32_t mn = d->getInstNoMin();
    // A negative number means no linked bound: with minimum 3 and maximum -1, only the lower bound
    // is linked, to descriptor 3.
    if (mn >= 0) {
      d->setParaMin(GetDescriptor(mn));
      linked = true;
    }
    int32_t mx = d->getInstNoMax();
    if (mx >= 0) {
      d->setParaMax(GetDescriptor(mx));
      linked = true;
    }
    // One entry per id even with both bounds linked, so the count cannot pass CreateTabLen.
    if (linked) m_aDynLimits[m_nDynLimits++] = id;
  }
}

long CDataContainerBase::GetInstNoByName(const char* name) const {
  if (name == nullptr) return -1;
  for (long id = 0; id < CreateTabLen; ++id)
    if (m_pParaTab[id] != nullptr && std::strcmp(m_pParaTab[id]->getName(), name) == 0) return id;
  return -1;
}

const char* CDataContainerBase::GetNameByInstNo(long id) const {
  CUBPara* d = GetDescriptor(id);
  return d != nullptr ? d->getName() : nullptr;
}

long CDataContainerBase::Dispatcher(CSignal* sig) {
  // A zero result from AnswerRead ends the handling here; otherwise the base handler gets the
  // signal.
  if (CParaStore::AnswerRead(m_pParaTab, CreateTabLen, sig)) return CSignalHandler::Dispatcher(sig);
  return 0;
}

void CDataContainerBase::GetFilter(uint32_t* list, uint32_t max) {
  if (list == nullptr || max == 0) return;
  list[0] = 1;
  list[1] = CRead::SIGNO;
}

// One store, read and limit read per value type of the database.
#define KZ_INSTANTIATE_STORE(T, TAG)                                                              \
  template class ParaTyped<T>;                                                                   \
  template long CDataContainerBase::setGeneric<T>(long, const T&, CParameterInterface*);          \
  template long CDataContainerBase::setGeneric<T>(long, const T&, CParameterInterface*, long, bool); \
  template long CDataContainerBase::getGeneric<T>(long, T*, long);                               \
  template long CDataContainerBase::getGeneric<T>(long, T*, long, bool*);                        \
  template void CDataContainerBase::getGenericMin<T>(long, T*);                                  \
  template void CDataContainerBase::getGenericMax<T>(long, T*);
KZ_DB_VALUE_TYPES(KZ_INSTANTIATE_STORE)
#undef KZ_INSTANTIATE_STORE
