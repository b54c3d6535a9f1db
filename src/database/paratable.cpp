/*
 * Owns the element descriptors in a fixed array indexed by element id, from installation to
 * destruction. InitDescriptors fills the slots through SetDescriptor; initDynParamLimits has to
 * run after that, because it hands linked elements pointers to descriptors that must already be in
 * place. The lookups by name and id read the same array.
 */
#include "database/paratable.h"

#include <cstring>

CParaTable::CParaTable() {
  for (long i = 0; i < CreateTabLen; ++i) {
    m_pParaTab[i] = nullptr;
    m_aDynLimits[i] = -1;
  }
}

CParaTable::~CParaTable() {
  for (long i = 0; i < CreateTabLen; ++i) {
    delete m_pParaTab[i];
    m_pParaTab[i] = nullptr;
  }
}

void CParaTable::InitDescriptors(const CreateParaFn* tab, long len) {
  for (long id = 0; id < CreateTabLen; ++id) {
    // A null table or an id at or past len yields a null descriptor, so SetDescriptor empties that
    // slot and a second call keeps nothing of the first table.
    CreateParaFn fn = tab != nullptr && id < len ? tab[id] : nullptr;
    SetDescriptor(id, fn != nullptr ? fn() : nullptr);
  }
}

bool CParaTable::SetDescriptor(long id, CUBPara* d) {
  if (id < 0 || id >= CreateTabLen) {
    delete d;
    return false;
  }
  // Installing the descriptor that already sits in the slot must not delete it, since the same
  // pointer is stored next.
  if (m_pParaTab[id] != d) delete m_pParaTab[id];
  m_pParaTab[id] = d;
  return true;
}

void CParaTable::initDynParamLimits() {
  m_nDynLimits = 0;
  for (long id = 0; id < CreateTabLen; ++id) {
    CUBPara* d = m_pParaTab[id];
    if (d == nullptr) continue;
    bool linked = false;
    // A negative number means that limit is not linked. An element with both limits linked is
    // listed once.
    if (d->getInstNoMin() >= 0) {
      d->setParaMin(GetDescriptor(d->getInstNoMin()));
      linked = true;
    }
    if (d->getInstNoMax() >= 0) {
      d->setParaMax(GetDescriptor(d->getInstNoMax()));
      linked = true;
    }
    if (linked) m_aDynLimits[m_nDynLimits++] = id;
  }
}

long CParaTable::GetInstNoByName(const char* name) const {
  if (name == nullptr) return -1;
  for (long id = 0; id < CreateTabLen; ++id)
    if (m_pParaTab[id] != nullptr && std::strcmp(m_pParaTab[id]->getName(), name) == 0) return id;
  return -1;
}

const char* CParaTable::GetNameByInstNo(long id) const {
  CUBPara* d = GetDescriptor(id);
  return d != nullptr ? d->getName() : nullptr;
}

void CParaTable::GetFilter(uint32_t* list, uint32_t max) {
  if (list == nullptr || max == 0) return;
  list[0] = 1;
  list[1] = CRead::SIGNO;
}

// One store, read and limit read per value type of the database.
#define KZ_INSTANTIATE_STORE(T, TAG)                                                                   \
  template long CParaStore::Set<T>(CUBPara*, long, const T&, long);                                   \
  template long CParaStore::Set<T>(CUBPara*, long, const T&, long, bool, long, long);                 \
  template long CParaStore::Get<T>(CSignalHandler&, CUBPara*, T*, long, bool*);                       \
  template void CParaStore::GetLimit<T>(CSignalHandler&, CUBPara*, T*, int32_t);
KZ_DB_VALUE_TYPES(KZ_INSTANTIATE_STORE)
#undef KZ_INSTANTIATE_STORE
