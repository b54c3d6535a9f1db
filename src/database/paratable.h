// The live element descriptors of the data container, indexed by element id, with the
// protected instance of a two-pass commit and the list of elements whose limits follow other
// elements. The container owns one and runs the store and the reads on it (CParaStore); the
// container's process answers the read requests of other processes with AnswerRead.
#pragma once

#include <cstdint>

#include "database/para.h"
#include "database/parameter/catalogue.h"
#include "database/parastore.h"

class CParameterInterface;

class CParaTable {
 public:
  static constexpr int32_t CreateTabLen = ::CreateTabLen;

  using CreateParaFn = CUBPara* (*)();

  CParaTable();
  ~CParaTable();
  CParaTable(const CParaTable&) = delete;
  CParaTable& operator=(const CParaTable&) = delete;

  // Builds every descriptor from a creation table indexed by element id (null: no element).
  void InitDescriptors(const CreateParaFn* tab, long len);
  // Installs one descriptor (owned; a previous one is deleted). Ids outside 0..281 are refused
  // with false and the descriptor is deleted.
  bool SetDescriptor(long id, CUBPara* d);
  CUBPara* GetDescriptor(long id) const { return id >= 0 && id < CreateTabLen ? m_pParaTab[id] : nullptr; }
  CUBPara* const* GetTable() const { return m_pParaTab; }

  // Links every descriptor with a linked minimum or maximum to that element's descriptor and
  // lists it, in ascending id.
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

  // The store, in the container's process: 0, 2, -1 or 1 (CParaStore).
  template <class T>
  long setGeneric(long id, const T& value, CParameterInterface*) {
    return CParaStore::Set<T>(GetDescriptor(id), id, value, m_nProtectedInstNo);
  }
  template <class T>
  long setGeneric(long id, const T& value, CParameterInterface*, long index, bool on) {
    return CParaStore::Set<T>(GetDescriptor(id), id, value, index, on, m_nProtectedInstNo, m_nProtectedIndex);
  }
  // The reads, from any process; owner is the container's signal handler.
  template <class T>
  long getGeneric(CSignalHandler& owner, long id, T* value, long index, bool* on = nullptr) {
    return CParaStore::Get<T>(owner, GetDescriptor(id), value, index, on);
  }
  template <class T>
  void getGenericMin(CSignalHandler& owner, long id, T* value) {
    CParaStore::GetLimit<T>(owner, GetDescriptor(id), value, CRead::MODE_MIN);
  }
  template <class T>
  void getGenericMax(CSignalHandler& owner, long id, T* value) {
    CParaStore::GetLimit<T>(owner, GetDescriptor(id), value, CRead::MODE_MAX);
  }

  // True when sig is a read request, answered here; the caller sends it back.
  bool AnswerRead(CSignal* sig) { return CParaStore::AnswerRead(m_pParaTab, CreateTabLen, sig); }
  // The roots the container's process serves while it waits for another signal.
  static void GetFilter(uint32_t* list, uint32_t max);

 private:
  CUBPara* m_pParaTab[CreateTabLen];
  long m_nProtectedInstNo = -1;
  long m_nProtectedIndex = 0;
  long m_aDynLimits[CreateTabLen];
  long m_nDynLimits = 0;
};
