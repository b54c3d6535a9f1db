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

class CParameterBase;
class CRemoteClient;
class CRemoteFactory;
class CSigConnect;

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

  // The receiver into slot 0: 0, or -1 when the slot is taken.
  int32_t putReceiver(CParameterInterface* p) {
    if (p == nullptr || m_pClient[0] != nullptr) return -1;
    m_pClient[0] = p;
    m_bRemote[0] = false;
    if (m_nHighWater < 1) m_nHighWater = 1;
    return 0;
  }
  int32_t HighWater() const { return m_nHighWater; }

  // ---- the list as the container runs it ----
  // A remote client into the first free slot of 1..11: the slot, or -1 when none is free.
  int32_t addElement(CParameterInterface* p);
  bool isFull() const;
  // Clears the slot; the high-water mark drops past empty slots but never below 1.
  CParameterInterface* removeElement(int32_t nSlot);
  CParameterInterface* getElement(int32_t nSlot) const {
    return (nSlot >= 0 && nSlot < MAX_CLIENTS) ? m_pClient[nSlot] : nullptr;
  }
  // The slot of a client among 1..11 (the receiver gives -1); its kind when the slot holds a
  // remote client, else -1.
  int32_t getHandle(const CParameterInterface* p, int32_t* pKind) const;
  int32_t countElements(int32_t nKind) const;
  CParameterInterface* CastIfRemote(CParameterInterface* p) const;
  int32_t start() const { return NextFrom(0, nullptr); }
  CParameterInterface* element(int32_t& it) const { return elementButNot(it, nullptr); }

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

  // Read requests (0x210001), client creation (0xe0001) and deletion (0xe0000) and new
  // network connections (0x130000) of other processes.
  long Dispatcher(CSignal* pSig) override;

  // ---- start-up, clients and requests ----
  // Builds every live descriptor from the creation table.
  virtual void Init(long n);
  void GetFilter(uint32_t* pList, uint32_t ulMax) override;
  virtual void RemoteInit(CParameterInterface* pRemote, int32_t nSlot, int32_t a1, int32_t a2, int32_t a3, int32_t a4,
                          int32_t a5, int32_t a6) = 0;
  // 0, or -1 when the slot held no client.
  virtual int32_t deleteClientDoIt(int32_t nSlot);
  virtual void SetRS232ScpiClient(long) {}
  virtual void HandleNetworkListeners(CSigConnect& connect);
  using CParameterInterfaceBase::setDataContainer;
  void setDataContainer(CDataContainerBase*) {}

  // The slot of the new client, -1 when every slot is taken, -2 when the kind has no remote.
  int32_t newClient(int32_t nKind, int32_t a1, int32_t a2, int32_t a3, int32_t a4, int32_t a5, int32_t a6);
  int32_t newClientDoIt(int32_t nKind, int32_t a1, int32_t a2, int32_t a3, int32_t a4, int32_t a5, int32_t a6);
  // From another process the deletion is queued and the result is 0.
  int32_t deleteClient(int32_t nSlot);
  // Counts the notification hold-offs down (bFlag: clears them), then ticks every client but
  // the receiver.
  void tick(bool bFlag) override;
  void setNotificationHoldOff(int32_t nId, uint8_t ucTicks) {
    if (nId >= 0 && nId < CreateTabLen) m_aucHoldOff[nId] = ucTicks;
  }
  uint8_t getNotificationHoldOff(int32_t nId) const {
    return (nId >= 0 && nId < CreateTabLen) ? m_aucHoldOff[nId] : 0;
  }

  void initDynParamLimits() { m_ParaTab.initDynParamLimits(); }
  // The first violated linked limit, in list order, or an all-zero record.
  CError checkDynamicLimits(CParameterBase* pSet);
  // Every live element into the client's collecting set, a linked limit before the element.
  void CopyAllData(CParameterInterface* pClient);
  int32_t GetInstNoByName(const char* pszName) const {
    return static_cast<int32_t>(m_ParaTab.GetInstNoByName(pszName));
  }
  const char* GetNameByInstNo(int32_t nId) const { return m_ParaTab.GetNameByInstNo(nId); }
  CParameterInterface* getReceiver() const { return m_Clients.getElement(0); }
  int32_t GetRemoteClientID(CParameterInterface* pClient) const;
  // The remote factory; without one every kind is refused.
  void SetRemoteFactory(CRemoteFactory* pFactory) { m_pRemoteFactory = pFactory; }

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

  // False for elements whose setter here does its own work in place of storing: the first pass
  // of a store-first commit leaves them alone as the setters do.
  virtual bool StoresElement(int32_t) const { return true; }

  // The instance a store-first commit has already stored: (-1, 0) at rest.
  void setProtectedInstNo(int32_t nId, int32_t nIndex) { m_ParaTab.setProtectedInstNo(nId, nIndex); }
  int32_t getProtectedInstNo() const { return static_cast<int32_t>(m_ParaTab.getProtectedInstNo()); }
  int32_t getProtectedIndex() const { return static_cast<int32_t>(m_ParaTab.getProtectedIndex()); }

  // Puts the receiver into client slot 0: 0, or -1 when the slot is taken.
  int32_t newReceiver(CParameterInterface* pReceiver) { return m_Clients.putReceiver(pReceiver); }
  ClientList& Clients() { return m_Clients; }

 protected:
  CParaTable m_ParaTab;
  ClientList m_Clients;
  CRemoteFactory* m_pRemoteFactory = nullptr;
  uint8_t m_aucHoldOff[CreateTabLen] = {};  // ticks until an element's notifications are released
};
