// What the change-set slots read of a live element descriptor, by value type.
#pragma once

#include <cstdint>

#include "database/para.h"
#include "database/parastore.h"

// The typed descriptor, or null when the descriptor holds another value type.
template <class T>
inline ParaTyped<T>* DescriptorTyped(CUBPara* p) {
  return CParaStore::Typed<T>(p);
}

inline int32_t DescriptorCount(CUBPara* p) { return p == nullptr ? 0 : p->getN(); }
inline uint32_t DescriptorValid(CUBPara* p) { return p == nullptr ? 0 : p->get_valid(); }
inline uint32_t DescriptorInvalidAllowed(CUBPara* p) { return p == nullptr ? 0 : p->get_InvalidAllowed(); }

template <class T>
inline const T* DescriptorValue(CUBPara* p, int32_t lIndex) {
  ParaTyped<T>* pTyped = DescriptorTyped<T>(p);
  if (pTyped == nullptr || lIndex < 0 || lIndex >= p->getN()) return nullptr;
  return &pTyped->getValue(lIndex);
}

template <class T>
inline bool DescriptorFirstValue(CUBPara* p, T* pOut) {
  const T* pValue = DescriptorValue<T>(p, 0);
  if (pValue == nullptr) return false;
  CValueRules<T>::Store(*pOut, *pValue);
  return true;
}

// The limits in force: the linked element's first value where linked, else the static ones.
template <class T>
inline bool DescriptorLimits(CUBPara* p, T* pMin, T* pMax) {
  ParaTyped<T>* pTyped = DescriptorTyped<T>(p);
  if (pTyped == nullptr) return false;
  CValueRules<T>::Store(*pMin, pTyped->getLowerLimit());
  CValueRules<T>::Store(*pMax, pTyped->getUpperLimit());
  return true;
}
