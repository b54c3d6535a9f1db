// The data container's interface as the generated accessors and the change-set slots use it:
// the live descriptors by element id, the range-tested live store and its reads, the protected
// instance of a store-first commit and the client list. The data container proper (requests,
// commit, memory channels, start-up) builds on this class.
#pragma once

#include <cstdint>

#include "OSLayer/sighandler.h"
#include "database/para.h"
#include "database/paratable.h"
#include "database/parameter/catalogue.h"
#include "database/parameter/descriptor_access.h"
#include "database/parameter/error.h"
#include "database/parameter/parameterinterface.h"

// The clients of the container: slot 0 the receiver, slots 1..11 the remote clients.
class ClientList {
 public:
  enum : int32_t { MAX_CLIENTS = 12 };

  // 1 + the first slot below the high-water count with a client other than skip, else 0.
  int32_t startButNot(CParameterInterface* pSkip) const { return NextFrom(0, pSkip); }
  // The client of slot it - 1; it moves on to the next such slot (or 0 when none is left).
  CParameterInterface* elementButNot(int32_t& it, CParameterInterface* pSkip) const {
    if (it <= 0 || it > MAX_CLIENTS) {
      it = 0;
      return nullptr;
    }
    CParameterInterface* p = m_pClient[it - 1];
    it = NextFrom(it, pSkip);
    return p;
  }

  int32_t Put(int32_t nSlot, CParameterInterface* p, bool bRemote) {
    if (nSlot < 0 || nSlot >= MAX_CLIENTS || m_pClient[nSlot] != nullptr || p == nullptr) return -1;
    m_pClient[nSlot] = p;
    m_bRemote[nSlot] = bRemote;
    if (m_nHighWater < nSlot + 1) m_nHighWater = nSlot + 1;
    return nSlot;
  }
  // First free remote slot (1..11), or -1.
  int32_t PutRemote(CParameterInterface* p) {
    for (int32_t i = 1; i < MAX_CLIENTS; ++i)
      if (m_pClient[i] == nullptr) return Put(i, p, true);
    return -1;
  }
  void Remove(int32_t nSlot) {
    if (nSlot < 0 || nSlot >= MAX_CLIENTS) return;
    m_pClient[nSlot] = nullptr;
    m_bRemote[nSlot] = false;
    while (m_nHighWater > 0 && m_pClient[m_nHighWater - 1] == nullptr) --m_nHighWater;
  }
  CParameterInterface* Get(int32_t nSlot) const {
    return (nSlot >= 0 && nSlot < MAX_CLIENTS) ? m_pClient[nSlot] : nullptr;
  }
  int32_t HighWater() const { return m_nHighWater; }

 private:
  int32_t NextFrom(int32_t nSlot, CParameterInterface* pSkip) const {
    for (int32_t i = nSlot; i < m_nHighWater && i < MAX_CLIENTS; ++i)
      if (m_pClient[i] != nullptr && m_pClient[i] != pSkip) return i + 1;
    return 0;
  }

  CParameterInterface* m_pClient[MAX_CLIENTS] = {};
  bool m_bRemote[MAX_CLIENTS] = {};
  int32_t m_nHighWater = 0;
};

class CDataContainerBase : public CParameterInterface {
 public:
  // Builds every live descriptor from the creation table and attaches the linked limits.
  CDataContainerBase();
  ~CDataContainerBase() override = default;

  // Answers read requests of other processes (0x210001).
  long Dispatcher(CSignal* pSig) override;

  CUBPara* getPara(int32_t nId) const { return m_ParaTab.GetDescriptor(nId); }
  CParaTable& ParaTable() { return m_ParaTab; }

  // The live store (plain form): -1 below, 1 above, 2 unchanged (N elements), else 0.
  template <class T>
  int32_t setGeneric(int32_t nId, const T& value, CParameterInterface* pFrom) {
    return static_cast<int32_t>(m_ParaTab.setGeneric<T>(nId, value, pFrom));
  }
  // Indexed and on/off form; on false for an element that may not be off gives 1.
  template <class T>
  int32_t setGeneric(int32_t nId, const T& value, CParameterInterface* pFrom, int32_t nIndex, bool bOn) {
    return static_cast<int32_t>(m_ParaTab.setGeneric<T>(nId, value, pFrom, nIndex, bOn));
  }
  // Reads: 0, or 35 for an index outside 0..n-1 (out left alone). From another process they
  // go as a read request to the container's process.
  template <class T>
  int32_t getGeneric(int32_t nId, T* pOut, int32_t nIndex) {
    return static_cast<int32_t>(m_ParaTab.getGeneric<T>(*this, nId, pOut, nIndex));
  }
  template <class T>
  int32_t getGeneric(int32_t nId, T* pOut, int32_t nIndex, bool* pOn) {
    return static_cast<int32_t>(m_ParaTab.getGeneric<T>(*this, nId, pOut, nIndex, pOn));
  }
  template <class T>
  void getGenericMin(int32_t nId, T* pOut) {
    m_ParaTab.getGenericMin<T>(*this, nId, pOut);
  }
  template <class T>
  void getGenericMax(int32_t nId, T* pOut) {
    m_ParaTab.getGenericMax<T>(*this, nId, pOut);
  }

  // The instance a store-first commit has already stored: (-1, 0) at rest.
  void setProtectedInstNo(int32_t nId, int32_t nIndex) { m_ParaTab.setProtectedInstNo(nId, nIndex); }
  int32_t getProtectedInstNo() const { return static_cast<int32_t>(m_ParaTab.getProtectedInstNo()); }
  int32_t getProtectedIndex() const { return static_cast<int32_t>(m_ParaTab.getProtectedIndex()); }

  // Puts the receiver into client slot 0: 0, or -1 when the slot is taken.
  int32_t newReceiver(CParameterInterface* pReceiver) { return m_Clients.Put(0, pReceiver, false) == 0 ? 0 : -1; }
  ClientList& Clients() { return m_Clients; }

 protected:
  CParaTable m_ParaTab;
  ClientList m_Clients;
};
