/*
 * Keeps the data container's list of clients and handles the signals sent to the container. A read
 * request is answered from the descriptor table. Requests to create or delete a client end in
 * newClientDoIt and deleteClientDoIt, which the public calls enter directly when they already run
 * in the container's process; from another process they send a signal, so the list is changed on
 * the container's side. An incoming connection becomes a client by the same path. The descriptors
 * also serve the limit check of a change set and the copy of all values to a client.
 */
#include "database/parameter/datacontainerbase.h"

#include "database/container/containerhooks.h"
#include "database/container/containersignals.h"
#include "database/parameter/createtabs.h"
#include "database/parameter/parameter.h"

// ---- client list ----------------------------------------------------------------------------

int32_t ClientList::addElement(CParameterInterface* p) {
  if (p == nullptr) return -1;
  // Slot 0 is passed over: a client gets the lowest free slot from 1 on, and -1 means that none is
  // left.
  for (int32_t i = 1; i < MAX_CLIENTS; ++i) {
    if (m_pClient[i] != nullptr) continue;
    m_pClient[i] = p;
    m_bRemote[i] = true;
    // The high-water mark is one past the highest slot in use. With slots 1 and 2 taken it is 3,
    // and a client put in slot 3 raises it to 4; filling a gap below leaves it alone.
    if (m_nHighWater == 0) m_nHighWater = 2;
    else if (m_nHighWater <= i) ++m_nHighWater;
    return i;
  }
  return -1;
}

bool ClientList::isFull() const {
  for (int32_t i = 1; i < MAX_CLIENTS; ++i)
    if (m_pClient[i] == nullptr) return false;
  return true;
}

CParameterInterface* ClientList::removeElement(int32_t nSlot) {
  if (nSlot < 0 || nSlot >= MAX_CLIENTS) return nullptr;
  CParameterInterface* p = m_pClient[nSlot];
  m_pClient[nSlot] = nullptr;
  m_bRemote[nSlot] = false;
  // Only freeing the top slot lowers the mark, which then also skips gaps left earlier: with slots
  // 1 and 3 in use, freeing 3 takes it from 4 to 3 and on to 2.
  if (nSlot == m_nHighWater - 1) {
    m_nHighWater = nSlot;
    while (m_nHighWater > 1 && m_pClient[m_nHighWater - 1] == nullptr) --m_nHighWater;
  }
  return p;
}

// Returns the slot and puts the kind in pKind, which stays -1 for a client that is not flagged
// remote or is no CRemoteClient. p is only compared until it matches an entry.
int32_t ClientList::getHandle(const CParameterInterface* p, int32_t* pKind) const {
  if (pKind != nullptr) *pKind = -1;
  if (p == nullptr) return -1;
  for (int32_t i = 1; i < MAX_CLIENTS; ++i) {
    if (m_pClient[i] != p) continue;
    if (pKind != nullptr && m_bRemote[i]) {
      auto* pRemote = dynamic_cast<const CRemoteClient*>(p);
      *pKind = pRemote != nullptr ? pRemote->GetType() : -1;
    }
    return i;
  }
  return -1;
}

int32_t ClientList::countElements(int32_t nKind) const {
  int32_t n = 0;
  for (int32_t i = 1; i < MAX_CLIENTS; ++i) {
    if (m_pClient[i] == nullptr || !m_bRemote[i]) continue;
    auto* pRemote = dynamic_cast<const CRemoteClient*>(m_pClient[i]);
    if (pRemote != nullptr && pRemote->GetType() == nKind) ++n;
  }
  return n;
}

CParameterInterface* ClientList::CastIfRemote(CParameterInterface* p) const {
  if (p == nullptr) return nullptr;
  for (int32_t i = 1; i < MAX_CLIENTS; ++i)
    if (m_pClient[i] == p && m_bRemote[i]) return p;
  return nullptr;
}

// ---- container base -------------------------------------------------------------------------

CDataContainerBase::CDataContainerBase() {
  m_ParaTab.InitDescriptors(CreateParaTab, CreateTabLen);
  // The limit links join descriptors to one another, so the descriptors have to exist first.
  m_ParaTab.initDynParamLimits();
}

void CDataContainerBase::Init(long) { m_ParaTab.InitDescriptors(CreateParaTab, CreateTabLen); }

void CDataContainerBase::GetFilter(uint32_t* pList, uint32_t ulMax) {
  if (pList == nullptr || ulMax == 0) return;
  CParaTable::GetFilter(pList, ulMax);
}

long CDataContainerBase::Dispatcher(CSignal* pSig) {
  if (pSig == nullptr) return 0;
  switch (pSig->GetSigNoRoot()) {
    case CRead::SIGNO:
      m_ParaTab.AnswerRead(pSig);
      break;
    case SIG_DC_NEW_CLIENT: {
      auto* p = static_cast<CNewClientSignal*>(pSig);
      // The result goes back in the signal itself, where newClient reads it after its wait.
      p->m_nResult = newClientDoIt(p->m_nKind, p->m_aArg[0], p->m_aArg[1], p->m_aArg[2], p->m_aArg[3],
                                   p->m_aArg[4], p->m_aArg[5]);
      break;
    }
    case SIG_DC_DELETE_CLIENT:
      deleteClientDoIt(static_cast<int32_t>(static_cast<Val32Signal*>(pSig)->m_nValue));
      break;
    case SIG_CONNECT: {
      auto* p = static_cast<CSigConnect*>(pSig);
      if (p->OnReceive() == 0) HandleNetworkListeners(*p);
      break;
    }
    default:
      // Signals not listed above end here with 0; the handled ones still pass through the base
      // dispatcher.
      return 0;
  }
  return CSignalHandler::Dispatcher(pSig);
}

int32_t CDataContainerBase::newClient(int32_t nKind, int32_t a1, int32_t a2, int32_t a3, int32_t a4, int32_t a5,
                                      int32_t a6) {
  if (os::current_process() == m_Pid) return newClientDoIt(nKind, a1, a2, a3, a4, a5, a6);
  const int32_t args[6] = {a1, a2, a3, a4, a5, a6};
  auto* pSig = static_cast<CNewClientSignal*>(SendWaitForReply(new CNewClientSignal(nKind, args)));
  const int32_t nResult = pSig->m_nResult;
  delete pSig;
  return nResult;
}

int32_t CDataContainerBase::newClientDoIt(int32_t nKind, int32_t a1, int32_t a2, int32_t a3, int32_t a4, int32_t a5,
                                          int32_t a6) {
  // Tested before the factory builds anything, so that addElement below finds a slot. The failures
  // are -1 for a full list, -2 when no client was built and -3 when it did not start.
  if (m_Clients.isFull()) return -1;
  CParameterInterface* pRemote = m_pRemoteFactory != nullptr ? m_pRemoteFactory->Create(static_cast<uint32_t>(nKind)) : nullptr;
  if (pRemote == nullptr) return -2;
  const int32_t nSlot = m_Clients.addElement(pRemote);
  RemoteInit(pRemote, nSlot, a1, a2, a3, a4, a5, a6);
  // One the host gave no process goes again; its connection is turned away.
  if (const auto* pClient = dynamic_cast<CRemoteClient*>(pRemote); pClient != nullptr && !pClient->Started()) {
    m_Clients.removeElement(nSlot);
    delete pRemote;
    return -3;
  }
  if (auto* pRx = dynamic_cast<CReceiverServices*>(getReceiver())) pRx->OutputFailedModules(pRemote);
  return nSlot;
}

int32_t CDataContainerBase::deleteClient(int32_t nSlot) {
  if (os::current_process() == m_Pid) return deleteClientDoIt(nSlot);
  // Sent without waiting, so the 0 returned here does not tell whether the slot held a client.
  Send(new Val32Signal(SIG_DC_DELETE_CLIENT, static_cast<uint32_t>(nSlot)));
  return 0;
}

int32_t CDataContainerBase::deleteClientDoIt(int32_t nSlot) {
  // The receiver's slot is not a client the container made.
  if (nSlot <= 0) return -1;
  // Taken out of the list first, so that its slot no longer points to the object when it is
  // deleted.
  CParameterInterface* p = m_Clients.removeElement(nSlot);
  if (p == nullptr) return -1;
  delete p;
  return 0;
}

void CDataContainerBase::HandleNetworkListeners(CSigConnect& connect) {
  // Services 0 and 1 are the SCPI listeners: the connection becomes a socket session.
  const bool bScpi = connect.m_nService == 0 || connect.m_nService == 1;
  if (!bScpi || newClientDoIt(CRemoteClient::KIND_SOCKET_SCPI, connect.m_nSocket,
                              static_cast<int32_t>(connect.m_ulAddress), connect.m_usPort, 0, 0, 0) < 0)
    connect.Reject();
}

void CDataContainerBase::tick(bool bFlag) {
  // With bFlag set the counters drop to 0 at once; otherwise they count down by one and stay at 0,
  // as in 2, 1, 0, 0.
  for (uint8_t& n : m_aucHoldOff) n = bFlag ? 0 : (n > 0 ? n - 1 : 0);
  CParameterInterface* pReceiver = getReceiver();
  for (int32_t it = m_Clients.start(); it != 0;) {
    CParameterInterface* p = m_Clients.element(it);
    if (p != nullptr && p != pReceiver) p->tick(bFlag);
  }
}

CError CDataContainerBase::checkDynamicLimits(CParameterBase* pSet) {
  if (pSet == nullptr) return CError();
  for (long i = 0; i < m_ParaTab.GetDynLimitCount(); ++i) {
    const long nId = m_ParaTab.GetDynLimitId(i);
    CUBPara* pLive = getPara(static_cast<int32_t>(nId));
    if (pLive == nullptr) continue;
    // The first error ends the check, so later elements with dynamic limits are then not tested.
    const CError e = pSet->checkPara(static_cast<int32_t>(nId), pLive);
    if (e.IsError()) return e;
  }
  return CError();
}

void CDataContainerBase::CopyAllData(CParameterInterface* pClient) {
  if (pClient == nullptr) return;
  CParameter* pSet = pClient->getRemoteParameter(false);
  if (pSet == nullptr) return;
  for (int32_t nId = 0; nId < CreateTabLen; ++nId) {
    CUBPara* p = getPara(nId);
    if (p == nullptr) continue;
    // The elements that hold the limits go into the set before the element that refers to them; a
    // negative id means no link.
    for (long nLinked : {p->getInstNoMin(), p->getInstNoMax()}) {
      CUBPara* pLinked = getPara(static_cast<int32_t>(nLinked));
      if (nLinked >= 0 && pLinked != nullptr) pSet->copyGeneric(static_cast<int32_t>(nLinked), pLinked);
    }
    pSet->copyGeneric(nId, p);
  }
}

// Returns the client's kind, not its slot, and -1 for a pointer that is not in the list as a
// remote client.
int32_t CDataContainerBase::GetRemoteClientID(CParameterInterface* pClient) const {
  if (m_Clients.CastIfRemote(pClient) == nullptr) return -1;
  int32_t nKind = -1;
  m_Clients.getHandle(pClient, &nKind);
  return nKind;
}
