/*
 * Applies parameter sets, tells the clients, the receiver and the datagram distributors what
 * changed, and hands measured data on to them. Other processes reach it by signal: setParam with
 * bOwn false and the methods ending in Dispatched send a request, and Dispatcher carries it out in
 * the container's own process, writing a result into the same signal. Clients are known by slot
 * number; the settings lock and the file system's busy mark remember their holder's slot, and
 * deleteClientDoIt gives them back. Init must run before StartupComplete, which loads the reset
 * values, creates the static clients and starts the tick last.
 */
#include "database/container/datacontainer.h"

#include <cstring>

#include "WebServer/vfs.h"
#include "database/parameter/parameter.h"

namespace {

// Demodulation names of the datagram headers, by mode 0..9.
const char* const kDemodNames[] = {"FM", "AM", "PULSe", "PM", "IQ", "ISB", "CW", "USB", "LSB", "TV"};

const CError kLocked(49, 112, 0);         // "Write protected"
const CError kFileSystemBusy(39, 75, 0);  // "FILE SYSTEM BUSY, try later"
const CError kNoFreeChannel(22, 18, 0);   // "Memory index too high"
const CError kBadDestination(26, 0, 0);   // "Invalid string data"

// Elements whose setter here does its own work in place of storing.
constexpr int32_t kNotStored[] = {
    kzid::Initiate,       kzid::VfsBusy,       kzid::RxConfSystemReset, kzid::SensorFunction,
    kzid::TraceUDP,       kzid::TraceTCPDelete, kzid::MTraceFeedCont,   kzid::ITraceFeedCont,
    kzid::IFPanTraceFeedCont, kzid::MemNextFree, kzid::MemNoNextFree,   kzid::FScanSuppFct,
    kzid::Testresult,
};

// Both ends count as valid, 0 and 16384. The test for negative lengths matters because the length
// is cast to unsigned afterwards: -1 would become 4294967295.
bool LengthOk(int32_t nLength) { return nLength >= 0 && nLength <= CEEPromSignal::MAX_DATA; }

}  // namespace

CDataContainer::CDataContainer() = default;

CDataContainer::~CDataContainer() {
  // Kernel calls: a kill that arrives at one is carried out after the destructor, not thrown out of it.
  os::NoUnwind inDestructor;
  // Nothing may reach a container that is going away.
  turnTickOff();
  DeRegisterHandler(this);
  // Each distributor was created with a pointer to its list, so it is deleted before the list it
  // points to.
  for (int32_t i = 0; i < MAX_LISTS; ++i) {
    delete m_pDist[i];
    delete m_pDgList[i];
    m_pDist[i] = nullptr;
    m_pDgList[i] = nullptr;
  }
  delete m_pPendingSockets;
  // The watchdog reports to this container: its process ends with it (its maker keeps the object).
  if (m_pClientAlive != nullptr) m_pClientAlive->KillProcess();
}

// ---- construction and start-up --------------------------------------------------------------

void CDataContainer::Init(long n) {
  // A process id of 0 is taken as not yet registered, so a second Init does not register the
  // container again.
  if (m_Pid == 0) RegisterHandler(this, os::current_process());
  CDataContainerBase::Init(n);
  initDynParamLimits();
  // Made once: a repeated Init keeps the running watchdog. Without a factory, or when the factory
  // returns null, the pointer stays null, and its users test for that before sending.
  if (m_pClientAlive == nullptr && m_pFactory != nullptr) {
    m_pClientAlive = m_pFactory->NewWatchdog(this);
    if (m_pClientAlive != nullptr) {
      CreateGenericProcess(1024, 10, m_pClientAlive, "ClientAlive");
      m_pClientAlive->StartProcess();
      // The watchdog follows the elements from the start, so what clients read is what runs.
      m_pClientAlive->Send(new CClientAliveStartStop(getLanPing() == 1 ? 1u : 0u));
      m_pClientAlive->Send(new CClientAlivePingPeriod(static_cast<uint32_t>(getLanPingPeriod())));
    }
  }
  if (m_pPendingSockets == nullptr && m_pFactory != nullptr) m_pPendingSockets = m_pFactory->NewPendingSockets();
  // The count is clamped to 0..MAX_LISTS, since it bounds every later loop over the list array: -1
  // becomes 0 and anything above MAX_LISTS becomes MAX_LISTS. The base class has already been
  // given the value as it came.
  if (n < 0) n = 0;
  if (n > MAX_LISTS) n = MAX_LISTS;
  m_nListCount = static_cast<int32_t>(n);
  createDgLDs(n);
  for (int32_t i = 0; i < m_nListCount; ++i) {
    // The factory may return null for a list, so a slot below m_nListCount can still be empty. The
    // watchdog and the pending sockets are handed over here because both were created above.
    if (m_pDgList[i] == nullptr) continue;
    m_pDgList[i]->m_nClientIndex = i;
    m_pDgList[i]->m_pWatchdog = m_pClientAlive;
    m_pDgList[i]->m_pPendingSockets = m_pPendingSockets;
  }
  // The bound matches the ten entries of kDemodNames, mode 0 "FM" to mode 9 "TV". It runs after
  // createDgLDs, as a distributor made later would not get the names.
  for (uint32_t nMode = 0; nMode < 10; ++nMode)
    ForEachDistributor([&](CDatagramSink& d) { d.setDemodString(nMode, kDemodNames[nMode]); });
  m_MemChannels.Init();
  m_Suppression.Init();
  // With no remote client yet, the total is the same lowest flag that deleteClientDoIt passes once
  // the last one has gone.
  m_TotalSensorFunction = LowestFlag();
  if (m_pFactory != nullptr) setSensorFunctionUpperLimit(m_pFactory->DeviceSensorMask(), this);
}

// Fills empty slots and leaves the others alone, so it can be called again. The list comes before
// its distributor, which is constructed with the pointer to it.
void CDataContainer::createDgLDs(long n) {
  if (m_pFactory == nullptr) return;
  for (int32_t i = 0; i < n && i < MAX_LISTS; ++i) {
    if (m_pDgList[i] == nullptr) m_pDgList[i] = m_pFactory->NewList();
    if (m_pDist[i] == nullptr) m_pDist[i] = m_pFactory->NewDistributor(this, m_pDgList[i]);
  }
}

// Builds a system-reset set and applies it directly, without going through setParam: no lock,
// limit or consistency check stands in the way at start-up. AfterReset therefore has to be called
// here as well, just as setParam does after a reset.
void CDataContainer::initParams() {
  auto* pSet = new CParameter;
  pSet->init(this, false);
  pSet->setSystemReset(1);
  pSet->setAllParams(this, nullptr, false);
  delete pSet;
  AfterReset();
}

// Has to follow setAllParams on both reset paths, initParams and setParam, since it works on the
// values the reset has just loaded and would otherwise be overwritten by them.
void CDataContainer::AfterReset() {
  // The reset gives the channel bounds their reset values but keeps the channels.
  m_MemChannels.RecomputeAllPartitions();
  // The reset loads the upper limit's reset value (every flag); only the device's own sensor
  // functions may be asked for.
  if (m_pFactory != nullptr) setSensorFunctionUpperLimit(m_pFactory->DeviceSensorMask(), this);
}

// The order counts: the reset values are in place before a static client can read them, the ready
// element is raised after those clients exist, and the periodic work begins last.
void CDataContainer::StartupComplete() {
  initParams();
  createStaticClients();
  if (!getDatabaseInitReady()) setDatabaseInitReady(true, this);
  turnTickOn();
}

void CDataContainer::GetFilter(uint32_t* pList, uint32_t ulMax) {
  if (pList == nullptr || ulMax == 0) return;
  CDataContainerBase::GetFilter(pList, ulMax);
  // Adds the tick to the signals the base class lists. Element 0 is the count and the numbers
  // follow from element 1, so with ulMax 2 the array needs three words. With ulMax 1 there is no
  // room and the base's list stays as it is.
  if (ulMax >= 2) {
    pList[2] = SIG_DC_TICK;
    pList[0] = 2;
  }
}

void CDataContainer::RemoteInit(CParameterInterface* pClient, int32_t nSlot, int32_t a1, int32_t a2, int32_t a3,
                                int32_t a4, int32_t a5, int32_t a6) {
  // A client that is no CRemoteClient needs no set-up here and is passed over without an error.
  auto* pRemote = dynamic_cast<CRemoteClient*>(pClient);
  if (pRemote == nullptr) return;
  pRemote->init(this, nSlot, a1, a2, a3, a4, a5, a6);
  // A client that could not start leaves no entry behind. For the others a2 is stored under the
  // slot; getClients returns it later as the client's address, which the destination rule compares
  // against and the lock publishes as its owner.
  if (!pRemote->Started()) return;
  if (m_pRemoteFactory != nullptr && m_pRemoteFactory->isValidID(static_cast<uint32_t>(pRemote->GetType())))
    setClients(static_cast<uint32_t>(a2), static_cast<int16_t>(nSlot), nullptr);
}

// The base class removes the client first; if it reports an error, nothing that hangs on the slot
// is touched. Everything after that runs with the client already out of the list.
int32_t CDataContainer::deleteClientDoIt(int32_t nSlot) {
  const int32_t nResult = CDataContainerBase::deleteClientDoIt(nSlot);
  if (nResult != 0) return nResult;
  bool bOthers = false;
  // Starts at 1 because slot 0 is the receiver, which does not count as a remaining remote client.
  for (int32_t i = 1; i < ClientList::MAX_CLIENTS; ++i) bOthers = bOthers || m_Clients.getElement(i) != nullptr;
  // Recomputes the total without the client that left. While others remain, an empty value is
  // passed and setSensorFunction adds what they measure; with none left, the lowest flag keeps the
  // total from becoming empty.
  setSensorFunction(bOthers ? SENSFUNC_TYPE() : LowestFlag(), this);
  // All ones stands for no client, as it stands for no owner in setLockOwner. It overwrites the
  // address RemoteInit stored.
  setClients(0xFFFFFFFFu, static_cast<int16_t>(nSlot), nullptr);
  // Ownership is dropped together with the visible lock elements. Were m_nLockOwner left at this
  // slot, other sessions would stay refused and the next client given the slot would inherit the
  // lock.
  if (m_nLockOwner == nSlot) {
    m_nLockOwner = -1;
    setLock(0, nullptr);
    setLockOwner(0xFFFFFFFFu, nullptr);
  }
  // A session that ended inside a file transfer gives the file system back; what it wrote stays.
  if (m_nVfsBusyOwner == nSlot) {
    m_nVfsBusyOwner = -1;
    setVfsBusy(0, nullptr);
  }
  return 0;
}

// ---- commit ---------------------------------------------------------------------------------

void CDataContainer::setParam(CParameter* pSet, CParameterInterface*, bool bOwn) {
  if (pSet == nullptr) return;
  // A call from another process sends the set to the container and waits; Dispatcher then calls
  // back with bOwn true. Checking and applying thus happen in one process, one set after another,
  // and the caller reads the outcome from the set's own error.
  if (!bOwn) {
    pSet->m_nSigNo = SIG_DC_SET_PARAM;
    SendWaitForReply(pSet);
    return;
  }
  CError e;
  int32_t nKind = -1;
  // Gives the sender's slot and, through nKind, its kind. Only kinds 1, 2 and 5 are held to the
  // lock below; a sender of another kind, or one whose kind stays -1, passes.
  const int32_t nSlot = m_Clients.getHandle(pSet->getFrom(), &nKind);
  bool bTakeLock = false, bReleaseLock = false;
  if (nKind == 1 || nKind == 2 || nKind == 5) {
    if (m_nLockOwner == -1 || m_nLockOwner == nSlot || isBusyMarkReturn(pSet, nSlot)) {
      // The lock change is only noted here and carried out after all checks. With nobody holding
      // it, a set with lock 1 takes it; from the holder, lock 0 releases it. The holder sending 1
      // again, or anyone sending 0 to a free lock, changes no owner.
      if (const int16_t* pLock = pSet->getLock()) {
        bReleaseLock = *pLock == 0 && m_nLockOwner == nSlot;
        bTakeLock = *pLock != 0 && m_nLockOwner == -1;
      }
    } else {
      e = kLocked;
    }
  }
  const bool bReset = pSet->isSystemReset();
  if (!e.IsError()) {
    // Limits are tested before the receiver is asked, so its consistency check sees only values
    // within range.
    const CError limits = checkDynamicLimits(pSet);
    if (limits.IsError()) {
      pSet->SetError(limits);
      return;
    }
    CReceiverServices* pRx = ReceiverServices();
    // A system reset skips the receiver's consistency check. From here on each check runs only
    // while e is clean, so the first error found is the one reported.
    if (!bReset && pRx != nullptr) e = pRx->checkConsistency(pSet);
    const int16_t* pBusy = pSet->getVfsBusy();
    Vfs* pRam = vfsCluster.getVfs(1);
    // Setting the mark while the volume is busy is refused, even to the slot that already holds
    // it. Clearing it, value 0, is not stopped here.
    if (pBusy != nullptr && *pBusy != 0 && !e.IsError() && pRam != nullptr && pRam->isBusy()) e = kFileSystemBusy;
    if (!e.IsError()) e = checkTraceServer(pSet, nSlot);
    const MEMFCT_S* pFct = pSet->getChannelFunction();
    // The value -3 in a channel function asks for the next free channel, like the two elements
    // tested beside it.
    const bool bWantsFree = pSet->isChannelNextFree() || pSet->isMemNoNextFree() ||
                            (pFct != nullptr && (pFct->m_nFirst == -3 || pFct->m_nSecond == -3));
    // This error goes straight into the set and leaves e clean. The test of the set's own error
    // further down is what stops the set from being applied.
    if (bWantsFree && m_MemChannels.getNextFreeMemNo() < 0) pSet->SetError(kNoFreeChannel);
  }
  // A session's return of a mark a KILL took from it: the mark there is now is another's.
  if (!e.IsError() && clearsOthersBusyMark(pSet, nSlot, nKind)) {
    // A set that carries nothing but the outdated return is dropped without an error, as the
    // session has done nothing wrong. One with other elements cannot be half applied, so it is
    // refused as a whole.
    if (pSet->getCarriedCount() == 1) return;
    e = kFileSystemBusy;
  }
  if (e.IsError()) {
    pSet->SetError(e);
    return;
  }
  // The lock moves only with a set that is applied as a whole.
  if (pSet->getError().IsError()) return;
  // m_nLockOwner holds the slot, while the lock-owner element shows clients the address stored for
  // that slot. The lock element itself is part of the set and is written by setAllParams below.
  if (bTakeLock) {
    m_nLockOwner = nSlot;
    setLockOwner(getClients(static_cast<int16_t>(nSlot), nullptr), nullptr);
  } else if (bReleaseLock) {
    m_nLockOwner = -1;
    setLockOwner(0xFFFFFFFFu, nullptr);
  }
  pSet->setAllParams(this, bReset ? this : nullptr, false);
  if (bReset) AfterReset();
  // Who holds the busy mark, so that it goes with its holder (a mark may be cleared by anyone).
  if (const int16_t* pBusy = pSet->getVfsBusy(); pBusy != nullptr && vfsCluster.getVfs(1) != nullptr)
    m_nVfsBusyOwner = *pBusy != 0 ? nSlot : -1;
}

// The file system's busy mark is no locked setting: its holder gives it back whoever holds the
// lock, or the mark would shut every client out of the files until the holder's session ends.
bool CDataContainer::isBusyMarkReturn(const CParameter* pSet, int32_t nSlot) const {
  const int16_t* pBusy = pSet->getVfsBusy();
  // The test for a slot of 0 or more is needed because -1 in m_nVfsBusyOwner means nobody: an
  // unknown sender with slot -1 would otherwise count as the holder. The carried count of 1 keeps
  // other settings from slipping past the lock along with the mark.
  return nSlot >= 0 && nSlot == m_nVfsBusyOwner && pSet->getCarriedCount() == 1 && pBusy != nullptr &&
         *pBusy == 0;
}

// A session may clear only the mark it holds itself. Its own may have been cleared under it
// (MMEM:KILL formats all the same and frees the volume), and the return it still gives at the
// end of its block would then free the volume under whoever took the mark since.
bool CDataContainer::clearsOthersBusyMark(const CParameter* pSet, int32_t nSlot, int32_t nKind) const {
  const int16_t* pBusy = pSet->getVfsBusy();
  const bool bSession = nKind == 1 || nKind == 2 || nKind == 5;
  // Example: slot 2 holds the mark, a KILL clears it, and slot 3 takes it, so the owner is 3. When
  // slot 2 now sends 0, this is true and the set is held back. With no owner (-1) it is false, and
  // clearing a free mark goes through.
  return bSession && pBusy != nullptr && *pBusy == 0 && m_nVfsBusyOwner != -1 && m_nVfsBusyOwner != nSlot;
}

// The trace server gets the debug output: a client may name only an address it may send
// measured data to, or none (0), or keep the one there is. The receiver's own writes (slot 0)
// and the container's are not a client's.
CError CDataContainer::checkTraceServer(CParameter* pSet, int32_t nSlot) {
  const uint32_t* pServer = pSet->getIPTraceServer();
  if (pServer == nullptr || nSlot <= 0 || *pServer == 0 || *pServer == getIPTraceServer()) return CError();
  return CDestinationList::DestinationAllowed(*pServer, getClients(int16_t(nSlot), nullptr)) ? CError()
                                                                                              : kBadDestination;
}

// ---- requests -------------------------------------------------------------------------------

long CDataContainer::Dispatcher(CSignal* pSig) {
  if (pSig == nullptr) return 0;
  // Runs in the container's process. Requests that want an answer get it written into the signal
  // itself, which is where the waiting sender reads it.
  switch (pSig->GetSigNoRoot()) {
    case SIG_DC_SUPP_LIST:
      if (auto* pCopy = dynamic_cast<SuppList*>(pSig)) m_Suppression.CopyTo(*pCopy);
      break;
    case SIG_DC_DG_LIST:
      if (auto* pCopy = dynamic_cast<CDestinationList*>(pSig)) {
        // The requester puts the wanted list number in the copy's client index. If there is no
        // such list, the copy stays as it was made.
        if (CDestinationList* pList = getList(pCopy->m_nClientIndex)) pCopy->populate(*pList);
      }
      break;
    case SIG_DC_SET_EEPROM:
    case SIG_DC_GET_EEPROM: {
      auto* p = static_cast<CEEPromSignal*>(pSig);
      p->m_nResult = pSig->GetSigNoRoot() == SIG_DC_SET_EEPROM ? setEeprom(p->m_nA, p->m_nB, p->m_nLength, p->m_aData)
                                                               : getEeprom(p->m_nA, p->m_nB, p->m_nLength, p->m_aData);
      break;
    }
    case SIG_DC_SET_PARAM:
      // bOwn must be true here: with false, setParam would send the set to this process again and
      // wait for a reply that only this process can give.
      if (auto* pSet = dynamic_cast<CParameter*>(pSig)) setParam(pSet, this, true);
      break;
    case SIG_DC_SET_ERROR:
      // With the receiver as sender and no target, the error enters the queue and goes to every
      // client but the receiver.
      setError(static_cast<CSetError*>(pSig)->m_Error, getReceiver(), nullptr);
      break;
    case SIG_DC_REPLAY_STATE:
      setReplayState(static_cast<CShortSignal*>(pSig)->m_sValue, getReceiver());
      break;
    case SIG_DC_TICK: {
      const uint32_t ulHandle = static_cast<CTimeSrvSignal*>(pSig)->m_nHandle;
      // A tick already on its way when the timer was cancelled arrives with an old handle and is
      // ignored. The second test covers the stopped state, in which the stored handle is kNoTimer.
      if (ulHandle == m_ulTickHandle && m_ulTickHandle != CTimeSrv::kNoTimer) {
        tick(false);
        // The timer is started again only after tick has returned, so a slow tick delays the next
        // one and does not let ticks pile up.
        if (pTimeServer != nullptr) pTimeServer->RetriggerTmo(m_ulTickHandle, 0);
      }
      break;
    }
    case SIG_DC_GET_UTCS:
      // The receiver's time is in nanoseconds and the division drops the fraction: 1999999999
      // gives 1.
      static_cast<CGetUTCs*>(pSig)->m_ulSeconds = static_cast<uint32_t>(GetTime() / 1000000000ull);
      break;
    case SIG_DC_SET_UTCNS: {
      auto* p = static_cast<CSetUTCns*>(pSig);
      if (CReceiverServices* pRx = ReceiverServices()) {
        p->m_nResult = pRx->setRtcTimeDate(p->m_ullFirst, p->m_ullSecond);
        // The origin is changed only when the receiver reports a nonzero result, so a time it did
        // not take does not alter the displayed clock origin.
        if (p->m_nResult != 0) setRtcOrigin(p->m_sOrigin, this);
      }
      break;
    }
    case SIG_DC_TV_PICTURE_STATE:
      setTVPictureState(static_cast<CShortSignal*>(pSig)->m_sValue, getReceiver());
      break;
    case SIG_DC_DATAGRAM_OUTPUT: {
      auto* p = static_cast<CDatagramOutputCtrlSignal*>(pSig);
      // Every list is told; finding the destinations with this address is left to the list.
      for (int32_t i = 0; i < m_nListCount; ++i)
        if (m_pDgList[i] != nullptr) m_pDgList[i]->SetOutputFlag(p->m_ulAddress, p->m_bOn);
      break;
    }
    case SIG_DC_CLEAR_VFS_BUSY:
      // Clears the mark whoever holds it. The owner must go too, or the former holder's slot would
      // still be compared against in later sets.
      m_nVfsBusyOwner = -1;
      setVfsBusy(0, nullptr);
      break;
    case SIG_DC_SOCKET_LIST:
      if (auto* pCopy = dynamic_cast<CPendingSockets*>(pSig)) {
        // The count starts from zero so that a copy used before keeps no old entries, and it is
        // bounded by both the array and the live list. The owner is set to null because that
        // pointer belongs to the container's side.
        pCopy->m_nCount = 0;
        if (m_pPendingSockets != nullptr) {
          while (pCopy->m_nCount < CPendingSockets::MAX_ENTRIES && pCopy->m_nCount < m_pPendingSockets->m_nCount) {
            const CPendingSockets::Entry& src = m_pPendingSockets->m_aEntry[pCopy->m_nCount];
            pCopy->m_aEntry[pCopy->m_nCount++] = {src.m_nSocket, src.m_ulAddress, src.m_usPort, 0, nullptr};
          }
        }
      }
      break;
    case SIG_TCP_EVENT_1:
    case SIG_TCP_EVENT_2:
      if (m_pPendingSockets != nullptr) m_pPendingSockets->handleTcpEvt(pSig);
      break;
    case SIG_TCP_DATA:
      // Data on a socket that is no trace connection belongs to someone else and goes to the base
      // class.
      if (m_pPendingSockets == nullptr || !m_pPendingSockets->handleDataEvt(pSig))
        return CDataContainerBase::Dispatcher(pSig);
      break;
    default:
      return CDataContainerBase::Dispatcher(pSig);
  }
  // Handled requests end here and bypass the base container's Dispatcher; signals unknown to this
  // class went there instead.
  return CSignalHandler::Dispatcher(pSig);
}

void CDataContainer::turnTickOn() {
  // A running tick is left alone. Requesting a second timer would overwrite the handle, and the
  // first could no longer be cancelled.
  if (pTimeServer == nullptr || m_ulTickHandle != CTimeSrv::kNoTimer) return;
  // A nonzero result means no timer was given; resetting the handle lets a later call try again.
  if (pTimeServer->RequestTmo(&m_ulTickHandle, TICK_US, CTimeSrv::KEPT, this, SIG_DC_TICK) != 0)
    m_ulTickHandle = CTimeSrv::kNoTimer;
}

void CDataContainer::turnTickOff() {
  if (m_ulTickHandle == CTimeSrv::kNoTimer) return;
  if (pTimeServer != nullptr) pTimeServer->CancelTmo(m_ulTickHandle);
  // Besides allowing a restart, the reset makes Dispatcher discard a tick signal that is already
  // queued.
  m_ulTickHandle = CTimeSrv::kNoTimer;
}

// Talks to the receiver directly, so it is for the container's own process; others use
// setEepromDispatched. The length is tested here too, because Dispatcher takes it from the signal
// unchecked.
int32_t CDataContainer::setEeprom(int32_t a, int32_t b, int32_t nLength, uint8_t* pData) {
  if (!LengthOk(nLength)) return EEPROM_BAD_LENGTH;
  CReceiverServices* pRx = ReceiverServices();
  return pRx != nullptr ? pRx->setEEProm(a, b, static_cast<uint32_t>(nLength), pData) : EEPROM_NO_RECEIVER;
}

int32_t CDataContainer::getEeprom(int32_t a, int32_t b, int32_t nLength, uint8_t* pData) {
  if (!LengthOk(nLength)) return EEPROM_BAD_LENGTH;
  CReceiverServices* pRx = ReceiverServices();
  return pRx != nullptr ? pRx->getEEProm(a, b, static_cast<uint32_t>(nLength), pData) : EEPROM_NO_RECEIVER;
}

int32_t CDataContainer::setEepromDispatched(int32_t a, int32_t b, int32_t nLength, const uint8_t* pData) {
  // A null pointer is accepted together with length 0, in which case nothing is copied. The length
  // must be tested before the copy into the signal's fixed buffer.
  if (!LengthOk(nLength) || (nLength > 0 && pData == nullptr)) return EEPROM_BAD_LENGTH;
  auto* pSig = new CEEPromSignal(SIG_DC_SET_EEPROM, a, b, nLength);
  if (nLength > 0) std::memcpy(pSig->m_aData, pData, static_cast<size_t>(nLength));
  SendWaitForReply(pSig);
  const int32_t nResult = pSig->m_nResult;
  delete pSig;
  return nResult;
}

int32_t CDataContainer::getEepromDispatched(int32_t a, int32_t b, int32_t nLength, uint8_t* pBuffer) {
  if (!LengthOk(nLength) || (nLength > 0 && pBuffer == nullptr)) return EEPROM_BAD_LENGTH;
  auto* pSig = new CEEPromSignal(SIG_DC_GET_EEPROM, a, b, nLength);
  SendWaitForReply(pSig);
  const int32_t nResult = pSig->m_nResult;
  // The caller's buffer is written only on result 0; after an error it keeps its former content.
  if (nResult == 0 && nLength > 0) std::memcpy(pBuffer, pSig->m_aData, static_cast<size_t>(nLength));
  delete pSig;
  return nResult;
}

uint64_t CDataContainer::GetTime() {
  CReceiverServices* pRx = ReceiverServices();
  // Without a receiver the time is 0, and getUTCsDispatched then reports 0 seconds.
  return pRx != nullptr ? pRx->getHRTime64() : 0;
}

uint32_t CDataContainer::getUTCsDispatched() {
  auto* pSig = static_cast<CGetUTCs*>(SendWaitForReply(new CGetUTCs));
  const uint32_t ulSeconds = pSig->m_ulSeconds;
  delete pSig;
  return ulSeconds;
}

int32_t CDataContainer::setUTCnsDispatched(uint64_t ullFirst, uint64_t ullSecond, int16_t sOrigin) {
  auto* pSig = static_cast<CSetUTCns*>(SendWaitForReply(new CSetUTCns(ullFirst, sOrigin, ullSecond)));
  const int32_t nResult = pSig->m_nResult;
  delete pSig;
  return nResult;
}

// Waits for the reply, so the mark is already cleared when this returns.
void CDataContainer::clearVfsBusyDispatched() { delete SendWaitForReply(new CShortSignal(SIG_DC_CLEAR_VFS_BUSY, 0)); }

// Sent without waiting: the caller goes on at once, and the new value may take effect only later.
// setTVPictureStateDispatched, setErrorDispatched and DatagramOutputCtrl work the same way.
void CDataContainer::setReplayStateDispatched(int16_t sValue) { Send(new CShortSignal(SIG_DC_REPLAY_STATE, sValue)); }

void CDataContainer::setTVPictureStateDispatched(int16_t sValue) {
  Send(new CShortSignal(SIG_DC_TV_PICTURE_STATE, sValue));
}

// ---- errors and the client watchdog ---------------------------------------------------------

void CDataContainer::setError(CError error, CParameterInterface* from, CParameterInterface* to) {
  // The target decides the route: the container itself means the queue alone, another target gets
  // the error alone, and null means the queue plus every client except the sender.
  if (to == this) {
    insertIntoErrorQueue(error);
    return;
  }
  if (to != nullptr) {
    to->setError(error, from, to);
    return;
  }
  insertIntoErrorQueue(error);
  ForEachClientButNot(from, [&](CParameterInterface& c) { c.setError(error, from, nullptr); });
}

void CDataContainer::insertIntoErrorQueue(CError error) {
  // An error still waiting in the queue is not entered twice, so a fault reported again and again
  // takes one place. Once it has been read it can be queued anew.
  for (int32_t i = m_nErrorRead; i != m_nErrorWrite; i = (i + 1) % ERROR_RING)
    if (m_aErrorRing[i] == error) return;
  m_aErrorRing[m_nErrorWrite] = error;
  // One place stays empty to tell full from empty, so the ring holds ERROR_RING - 1 errors. With a
  // ring of 4, read at 0 and write at 3, the next index would be 0 and equal the read index: the
  // entry just written is not counted, and a later error overwrites it.
  const int32_t nNext = (m_nErrorWrite + 1) % ERROR_RING;
  if (nNext != m_nErrorRead) m_nErrorWrite = nNext;  // a full ring drops the new error
}

const CError* CDataContainer::removeFromErrorQueue() {
  if (m_nErrorRead == m_nErrorWrite) return nullptr;
  // The pointer leads into the ring, whose slot is reused as new errors come in. The caller should
  // take what it needs before more are queued.
  const CError* p = &m_aErrorRing[m_nErrorRead];
  m_nErrorRead = (m_nErrorRead + 1) % ERROR_RING;
  return p;
}

void CDataContainer::setErrorDispatched(const CError& error) { Send(new CSetError(error)); }

void CDataContainer::DatagramOutputCtrl(uint32_t ulAddress, bool bOn) {
  Send(new CDatagramOutputCtrlSignal(ulAddress, bOn));
}

// ---- measured data --------------------------------------------------------------------------

void CDataContainer::setTraceLevel(int16_t sLevel, bool bFlag, CParameterInterface* from) {
  // The pattern of the trace setters that follow: first the clients except the sender, then
  // distributor 0 if there is one.
  ForEachClientButNot(from, [&](CParameterInterface& c) { c.setTraceLevel(sLevel, bFlag, from); });
  if (CDatagramSink* d = Dist0()) d->setTraceLevel(sLevel, bFlag);
}

void CDataContainer::setTraceOffset(int32_t lOffset, bool bFlag, CParameterInterface* from) {
  ForEachClientButNot(from, [&](CParameterInterface& c) { c.setTraceOffset(lOffset, bFlag, from); });
  if (CDatagramSink* d = Dist0()) d->setTraceOffset(lOffset, bFlag);
}

void CDataContainer::setTraceFStrength(int16_t sStrength, bool bFlag, CParameterInterface* from) {
  ForEachClientButNot(from, [&](CParameterInterface& c) { c.setTraceFStrength(sStrength, bFlag, from); });
  if (CDatagramSink* d = Dist0()) d->setTraceFStrength(sStrength, bFlag);
}

void CDataContainer::setTraceAmAmPosAmNeg(int16_t sAm, int16_t sPos, int16_t sNeg, bool bFlag,
                                          CParameterInterface* from) {
  ForEachClientButNot(from, [&](CParameterInterface& c) { c.setTraceAmAmPosAmNeg(sAm, sPos, sNeg, bFlag, from); });
  if (CDatagramSink* d = Dist0()) d->setTraceAmAmPosAmNeg(sAm, sPos, sNeg, bFlag);
}

void CDataContainer::setTraceFmFmPosFmNeg(int32_t lFm, int32_t lPos, int32_t lNeg, bool bFlag,
                                          CParameterInterface* from) {
  ForEachClientButNot(from, [&](CParameterInterface& c) { c.setTraceFmFmPosFmNeg(lFm, lPos, lNeg, bFlag, from); });
  if (CDatagramSink* d = Dist0()) d->setTraceFmFmPosFmNeg(lFm, lPos, lNeg, bFlag);
}

void CDataContainer::setTracePm(int16_t sPm, bool bFlag, CParameterInterface* from) {
  ForEachClientButNot(from, [&](CParameterInterface& c) { c.setTracePm(sPm, bFlag, from); });
  if (CDatagramSink* d = Dist0()) d->setTracePm(sPm, bFlag);
}

void CDataContainer::setTraceBand(int32_t lBand, bool bFlag, CParameterInterface* from) {
  ForEachClientButNot(from, [&](CParameterInterface& c) { c.setTraceBand(lBand, bFlag, from); });
  if (CDatagramSink* d = Dist0()) d->setTraceBand(lBand, bFlag);
}

void CDataContainer::setTraceBearing(int16_t s1, int16_t s2, int16_t s3, int16_t s4, int16_t s5, bool bFlag,
                                     CParameterInterface* from) {
  ForEachClientButNot(from, [&](CParameterInterface& c) { c.setTraceBearing(s1, s2, s3, s4, s5, bFlag, from); });
  if (CDatagramSink* d = Dist0()) d->setTraceBearing(s1, s2, s3, s4, s5, bFlag);
}

void CDataContainer::traceRowDone(bool bFlag, CParameterInterface* from) {
  // Goes to clients only; the distributors have no counterpart for the end of a row.
  ForEachClientButNot(from, [&](CParameterInterface& c) { c.traceRowDone(bFlag, from); });
}

void CDataContainer::setTraceChannelFreq(int16_t sChannel, uint32_t ulFreq, bool bFlag, CParameterInterface* from) {
  ForEachClientButNot(from, [&](CParameterInterface& c) { c.setTraceChannelFreq(sChannel, ulFreq, bFlag, from); });
  if (CDatagramSink* d = Dist0()) d->setTraceChannelFreq(sChannel, ulFreq, bFlag);
}

void CDataContainer::setTraceLevelChannelFreq(int32_t lCount1, int16_t* pA1, int16_t* pB1, int16_t* pC1,
                                              uint32_t* pF1, int32_t lCount2, int16_t* pA2, int16_t* pB2,
                                              int16_t* pC2, uint32_t* pF2, CParameterInterface* from) {
  ForEachClientButNot(from, [&](CParameterInterface& c) {
    c.setTraceLevelChannelFreq(lCount1, pA1, pB1, pC1, pF1, lCount2, pA2, pB2, pC2, pF2, from);
  });
  // The distributor takes neither group's second array.
  if (CDatagramSink* d = Dist0()) d->setTraceLevelChannelFreqPScan(lCount1, pA1, pC1, pF1, lCount2, pA2, pC2, pF2);
}

void CDataContainer::setTraceIFPan(int32_t lCount, int16_t* pValues, uint32_t ulFreq, int32_t lExtra,
                                   CParameterInterface* from) {
  // The clients' setter has no place for lExtra, so only the distributor receives it.
  ForEachClientButNot(from, [&](CParameterInterface& c) { c.setTraceIFPan(lCount, pValues, ulFreq, from); });
  if (CDatagramSink* d = Dist0()) d->setTraceIFPan(lCount, pValues, ulFreq, lExtra);
}

void CDataContainer::setTraceVideoPan(int32_t lCount, int16_t* pValues, uint32_t ulFreq, CParameterInterface*) {
  // Goes to distributor 0 alone. It shares the IF panorama's argument layout, with 0 in the place
  // of the extra value.
  if (CDatagramSink* d = Dist0()) d->setTraceVideoPan(lCount, pValues, ulFreq, 0);
}

void CDataContainer::flushTraceCache(CParameterInterface* from) {
  ForEachClientButNot(from, [&](CParameterInterface& c) { c.flushTraceCache(from); });
  if (CDatagramSink* d = Dist0()) d->flushTraceCache();
}

void CDataContainer::setAudioDataMI(int32_t i, int16_t s1, int16_t s2, uint32_t, int32_t, char* pData,
                                    uint16_t usLength, uint32_t ulFreq, uint32_t ulBw, int32_t lDemod) {
  // The index selects the distributor, and data for one that does not exist is dropped. The caller
  // supplies frequency, bandwidth and demodulation, as they may differ from the container's own
  // settings.
  if (CDatagramSink* d = getDistributor(i)) d->setAudioData(s1, s2, pData, usLength, ulFreq, ulBw, lDemod);
}

void CDataContainer::setAudioData(int16_t s1, int16_t s2, uint32_t ul, int32_t l, char* pData, uint16_t usLength) {
  // For distributor 0 the container's present frequency, bandwidth and demodulation describe the
  // data, so they are read at the moment of sending.
  setAudioDataMI(0, s1, s2, ul, l, pData, usLength, getFrequency(), static_cast<uint32_t>(getBandwidthVal()),
                 getDemodulation());
}

void CDataContainer::setIFDataMI(int32_t i, int16_t s1, int16_t s2, uint32_t ul1, int16_t s3, uint16_t us1,
                                 uint64_t ull1, uint64_t ull2, int32_t l1, char* pData, uint16_t usLength,
                                 uint32_t ulFreq, uint32_t ulBw, int32_t lDemod) {
  if (CDatagramSink* d = getDistributor(i))
    d->setIFData(s1, s2, ul1, s3, us1, ull1, ull2, l1, pData, usLength, ulFreq, ulBw, lDemod);
}

void CDataContainer::setIFData(int16_t s1, int16_t s2, uint32_t ul1, int16_t s3, uint16_t us1, uint64_t ull1,
                               uint64_t ull2, int32_t l1, char* pData, uint16_t usLength) {
  setIFDataMI(0, s1, s2, ul1, s3, us1, ull1, ull2, l1, pData, usLength, getFrequency(),
              static_cast<uint32_t>(getBandwidthVal()), getDemodulation());
}

void CDataContainer::setIFDataKorvoMI(int32_t i, char* pData, uint32_t ulLength) {
  if (CDatagramSink* d = getDistributor(i)) d->setIFDataKorvo(pData, ulLength);
}

void CDataContainer::setVideoData(int16_t s1, int16_t s2, uint32_t ul1, int16_t s3, uint16_t us1, uint64_t ull1,
                                  uint64_t ull2, char* pData, uint16_t usLength) {
  if (CDatagramSink* d = Dist0()) d->setVideoData(s1, s2, ul1, s3, us1, ull1, ull2, pData, usLength);
}

int32_t CDataContainer::setSelcallData(int16_t s, const char* pText, int32_t l, int32_t* pOut) {
  CDatagramSink* d = Dist0();
  // With no distributor the result is 0 and pOut is left unwritten.
  return d != nullptr ? d->setSelcallData(s, pText, l, pOut) : 0;
}

void CDataContainer::setTraceList(int32_t l, int16_t* p) {
  if (CDatagramSink* d = Dist0()) d->setTraceList(l, p);
}

void CDataContainer::setTraceListFlush() {
  if (CDatagramSink* d = Dist0()) d->setTraceListFlush();
}

void CDataContainer::HandleNetworkListeners(CSigConnect& connect) {
  constexpr int32_t TRACE_SERVICE = 10;
  // Service is the listener's port offset; only offset 10 carries trace connections, and the rest
  // go to the base class.
  if (connect.m_nService != TRACE_SERVICE) {
    CDataContainerBase::HandleNetworkListeners(connect);
    return;
  }
  // A missing socket list counts like a refused entry: the index is -1 and the connection is
  // rejected below.
  const int32_t nIndex = m_pPendingSockets != nullptr
                             ? m_pPendingSockets->setSocket(connect.m_nSocket, connect.m_ulAddress, connect.m_usPort)
                             : -1;
  if (nIndex < 0) {
    connect.Reject();
    return;
  }
  // Bound by the first table that wants it, else pending until a registration claims it.
  for (int32_t i = 0; i < m_nListCount; ++i)
    if (m_pDgList[i] != nullptr && m_pDgList[i]->setTcpSocket(nIndex) == 0) break;
}

CDestinationList* CDataContainer::getDgList(int32_t i) {
  // Returns a copy that the caller owns and must delete, or null when the list does not exist. The
  // index and the signal number are set before sending, since Dispatcher needs the one to find the
  // list and the other to find the branch.
  if (m_pFactory == nullptr || getList(i) == nullptr) return nullptr;
  CDestinationList* pCopy = m_pFactory->NewList();
  if (pCopy == nullptr) return nullptr;
  pCopy->m_nClientIndex = i;
  pCopy->m_nSigNo = SIG_DC_DG_LIST;
  SendWaitForReply(pCopy);
  return pCopy;
}

// The caller owns the returned copy and deletes it.
SuppList* CDataContainer::getSuppList() { return static_cast<SuppList*>(SendWaitForReply(new SuppList)); }

void CDataContainer::getSocketList(CPendingSockets* pCopy) {
  if (pCopy == nullptr) return;
  // The constructor gives the signal number 0, so the request number has to be entered before
  // sending. The copy stays the caller's.
  pCopy->m_nSigNo = SIG_DC_SOCKET_LIST;
  SendWaitForReply(pCopy);
}

// ---- setter overrides -----------------------------------------------------------------------

void CDataContainer::setXScanMode(int16_t value, CParameterInterface* from) {
  // The usual order for a setter here: the base class setter, then the echo to the clients, then
  // the distributors. The two setters that follow make no Echo call of their own.
  CSubDaCo::setXScanMode(value, from);
  Echo(&CParameterInterface::setXScanMode, value, from);
  ForEachDistributor([&](CDatagramSink& d) { d.setXScanMode(value); });
}

void CDataContainer::setFrequency(uint32_t value, CParameterInterface* from) {
  CSubDaCo::setFrequency(value, from);
  ForEachDistributor([&](CDatagramSink& d) { d.setFrequency(value); });
}

void CDataContainer::setStateRxState(int16_t value, CParameterInterface* from) {
  CSubDaCo::setStateRxState(value, from);
  ForEachDistributor([&](CDatagramSink& d) { d.setStateRxState(value); });
}

void CDataContainer::setInitiate(int16_t value, CParameterInterface* from) {
  CParameterInterface* pReceiver = getReceiver();
  // The loop has no step of its own; element moves the iterator on. The receiver is left out and
  // told last, so that the other clients know of the start before measuring begins. The sender is
  // not skipped.
  for (int32_t it = m_Clients.start(); it != 0;) {
    CParameterInterface* p = m_Clients.element(it);
    if (p != nullptr && p != pReceiver) p->setInitiate(value, from);
  }
  if (pReceiver != nullptr) pReceiver->setInitiate(value, from);
}

void CDataContainer::setMScanDirection(int16_t value, CParameterInterface* from) {
  CSubDaCo::setMScanDirection(value, from);
  Echo(&CParameterInterface::setMScanDirection, value, from);
  // The number says what changed: 2 for the memory scan here, 3 for the frequency scan, 1 for the
  // sensor functions.
  ForEachDistributor([&](CDatagramSink& d) { d.flagChanges(2); });
}

void CDataContainer::setFScanDirection(int16_t value, CParameterInterface* from) {
  CSubDaCo::setFScanDirection(value, from);
  Echo(&CParameterInterface::setFScanDirection, value, from);
  ForEachDistributor([&](CDatagramSink& d) { d.flagChanges(3); });
}

void CDataContainer::setVfsBusy(int16_t value, CParameterInterface* from) {
  Vfs* pRam = vfsCluster.getVfs(1);
  // Without the volume the clients are not told either. This method does not touch
  // m_nVfsBusyOwner, so whoever calls it has to keep the owner in step.
  if (pRam == nullptr) return;
  pRam->setBusy(value != 0);  // raises the volume's change counter too
  ForEachClientButNot(from, [&](CParameterInterface& c) { c.setVfsBusy(value, from); });
}

void CDataContainer::setSystemReset(int16_t value, CParameterInterface* from) {
  // Null in place of the sender means that nobody is skipped: the client that asked for the reset
  // is told as well.
  ForEachClientButNot(nullptr, [&](CParameterInterface& c) { c.setSystemReset(value, from); });
}

void CDataContainer::setHWReset(int16_t value, CParameterInterface* from) { CSubDaCo::setHWReset(value, from); }

void CDataContainer::setSensorFunction(SENSFUNC_TYPE value, CParameterInterface* from) {
  Echo(&CParameterInterface::setSensorFunction, value, from);
  CParameterInterface* pReceiver = getReceiver();
  // Starts from the sender's new value and adds what the other remote clients measure. The sender
  // is left out of the loop because its own record may still hold the old choice. If it now asks
  // for flag 1 and another client uses flag 4, the total has both, whatever the sender used
  // before.
  SENSFUNC_TYPE total = value;
  for (int32_t it = m_Clients.startButNot(from); it != 0;) {
    CParameterInterface* p = m_Clients.elementButNot(it, from);
    // The receiver carries out the total and must not add to it, or flags once set would remain.
    if (p == nullptr || p == pReceiver) continue;
    if (auto* pRemote = dynamic_cast<CRemoteClient*>(p)) total |= pRemote->GetSensorFunction();
  }
  m_TotalSensorFunction = total;
  if (pReceiver != nullptr) pReceiver->setSensorFunction(total, this);
  ForEachDistributor([&](CDatagramSink& d) { d.flagChanges(1); });
}

void CDataContainer::setTracUdp(TracUdp value, CParameterInterface* from) {
  // The list index comes with the request, so it is tested before use; a bad index or a missing
  // distributor ends the request without an error.
  CDatagramSink* d = (value.m_nListIndex >= 0 && value.m_nListIndex < MAX_LISTS) ? getDistributor(value.m_nListIndex)
                                                                                 : nullptr;
  if (d == nullptr) return;
  CError error;
  // The rule of the TRACe commands holds for requests from uploads and the binary protocol too.
  int32_t nKind = -1;
  // Requests from the receiver, from the container or without a sender keep slot -1 and are not
  // held to the destination rule.
  const int32_t nSlot = from != nullptr && from != this && from != getReceiver() ? m_Clients.getHandle(from, &nKind) : -1;
  // Deleting an entry is allowed for any address; the rule covers new destinations.
  if (value.m_bDelete == 0 && nSlot > 0 &&
      !CDestinationList::DestinationAllowed(value.m_nAddress, getClients(int16_t(nSlot), nullptr)))
    error = kBadDestination;
  else
    d->setTracUdp(value, error);
  // Sender and target are the same, so a client alone learns of its error. Without a sender the
  // target is null too, and setError informs everyone.
  if (error.IsError()) setError(error, from, from);
}

void CDataContainer::setTracTcpDelete(int16_t, CParameterInterface*) {
  for (int32_t i = 0; i < m_nListCount; ++i)
    if (m_pDgList[i] != nullptr) m_pDgList[i]->deleteUnUsedTCPConfigurations();
}

void CDataContainer::setLock(int16_t value, CParameterInterface* from) {
  CSubDaCo::setLock(value, from);
  Echo(&CParameterInterface::setLock, value, from);
}

void CDataContainer::setLanPing(int16_t value, CParameterInterface* from) {
  CSubDaCo::setLanPing(value, from);
  Echo(&CParameterInterface::setLanPing, value, from);
  // Only 1 starts the watchdog; 0 or 2, for example, stops it. Init uses the same rule.
  if (m_pClientAlive != nullptr) m_pClientAlive->Send(new CClientAliveStartStop(value == 1 ? 1u : 0u));
}

void CDataContainer::setLanPingPeriod(int16_t value, CParameterInterface* from) {
  CSubDaCo::setLanPingPeriod(value, from);
  Echo(&CParameterInterface::setLanPingPeriod, value, from);
  if (m_pClientAlive != nullptr) m_pClientAlive->Send(new CClientAlivePingPeriod(static_cast<uint32_t>(value)));
}

void CDataContainer::setMTraceControl(int16_t value, CParameterInterface* from) {
  Echo(&CParameterInterface::setMTraceControl, value, from);
}

void CDataContainer::setITraceControl(int16_t value, CParameterInterface* from) {
  Echo(&CParameterInterface::setITraceControl, value, from);
}

void CDataContainer::setIFPanTraceControl(int16_t value, CParameterInterface* from) {
  Echo(&CParameterInterface::setIFPanTraceControl, value, from);
}

void CDataContainer::setTestresult(int16_t value, CParameterInterface* from, CParameterInterface* to) {
  // The container keeps no test result, so one addressed to it needs no action.
  if (to == this) return;
  if (to != nullptr) {
    to->setTestresult(value, from);
    return;
  }
  ForEachClientButNot(from, [&](CParameterInterface& c) { c.setTestresult(value, from); });
}

bool CDataContainer::StoresElement(int32_t nId) const {
  // An element missing from the table counts as stored. A setter that is changed to do without
  // storing therefore needs its entry in kNotStored.
  for (int32_t n : kNotStored)
    if (n == nId) return false;
  return true;
}

// ---- small reads ----------------------------------------------------------------------------

bool CDataContainer::getFScanTNosigEnable() {
  // The value the getter returns is dropped; only the on/off state it writes through the pointer
  // is wanted. The two reads below do the same.
  bool bOn = false;
  getFScanTNosig(&bOn);
  return bOn;
}

bool CDataContainer::getMScanTNosigEnable() {
  bool bOn = false;
  getMScanTNosig(&bOn);
  return bOn;
}

bool CDataContainer::getGlobalMeasureTimeEnable() {
  bool bOn = false;
  getGlobalMeasureTime(&bOn);
  return bOn;
}

namespace {
int16_t ParValue(const CPar<int16_t>& v, bool* pState) {
  // A state of 0 or below reads as off. The pointer may be null when the caller wants just the
  // value.
  if (pState != nullptr) *pState = v.GetState() > 0;
  return v.GetValue();
}
}  // namespace

// The call without arguments picks the overload that returns the whole CPar, not this function
// again, so there is no recursion.
int16_t CDataContainer::getFScanCycleCount(bool* pState) { return ParValue(getFScanCycleCount(), pState); }
int16_t CDataContainer::getMScanCycleCount(bool* pState) { return ParValue(getMScanCycleCount(), pState); }
int16_t CDataContainer::getFScanTDwell(bool* pState) { return ParValue(getFScanTDwell(), pState); }
int16_t CDataContainer::getMScanTDwell(bool* pState) { return ParValue(getMScanTDwell(), pState); }
