/*
 * Keeps the table of datagram destinations. A registration is matched by address, port and
 * transport to one slot, which has buffers and attributes as long as its port is non-zero. For TCP
 * the slot is then joined to a connection waiting in the pending list, and setTcpSocket makes the
 * same join when the connection comes second; the slot then holds the socket number and the list
 * entry names this table as owner. TCP output passes through a queue per slot, so that a partly
 * sent datagram is finished before the next one starts.
 */
#include "MeasuredData/destlist.h"

#include <cstdio>
#include <cstring>

#include "MeasuredData/pendingsockets.h"
#include "inet/inet.h"

namespace {
const CError kNoMatch(32, 0, 0);     // "Execution error"
const CError kNoSlot(36, 114, 0);    // "Too much data", "No more trace slots free"
}  // namespace

DgList::DgList() { m_nSigNo = 0xE0003; }

DgList::~DgList() {
  // A copy owns no sockets; the table itself closes its UDP sockets (TCP ones belong to the
  // pending list).
  for (int32_t i = 0; i < SLOTS; ++i)
    if (m_aSlot[i].m_ulTcp == 0) closeSocket(i);
}

// Null when no list was set or it is of another type, so callers test the result.
CPendingSocketList* DgList::pending() const { return dynamic_cast<CPendingSocketList*>(m_pPendingSockets); }

// ---- registration -------------------------------------------------------------------------------

int32_t DgList::findSlot(const TracUdp& request) const {
  if (request.m_bDefault != 0) return 0;
  const uint32_t ulTcp = request.m_bTcp != 0 ? 1 : 0;
  for (int32_t i = 1; i < SLOTS; ++i) {
    const Slot& s = m_aSlot[i];
    if (s.m_usPort == request.m_nPort && s.m_ulAddress == request.m_nAddress && s.m_ulTcp == ulTcp) return i;
  }
  // A second pass, because a free slot may lie before the matching one, and taking it would
  // register the same peer twice.
  for (int32_t i = 1; i < SLOTS; ++i)
    if (m_aSlot[i].m_usPort == 0) return i;
  return NO_SLOT;
}

int32_t DgList::setTracUdp(TracUdp& request, CError& error) {
  if (request.m_bDelete != 0) {
    const int32_t nSlot = deleteEntry(request);
    // deleteEntry returns NO_MATCH after a delete-all even if it cleared slots, so only a single
    // delete can report the error.
    if (request.m_bAll == 0 && nSlot == NO_MATCH) error = kNoMatch;
    UpdateClientAlive();
    return nSlot;
  }
  const int32_t nSlot = findSlot(request);
  if (nSlot == NO_SLOT) {
    error = kNoSlot;
    UpdateClientAlive();
    return nSlot;
  }
  Slot& s = m_aSlot[nSlot];
  s.m_ulTcp = request.m_bTcp != 0 ? 1 : 0;
  setPortNum(nSlot, request.m_nPort);
  s.m_ulAddress = request.m_nAddress;
  s.m_ulOutput = 1;
  if (s.m_ulTcp != 0) {
    CPendingSocketList* pList = pending();
    const int32_t i = pList != nullptr ? pList->FindPeer(request.m_nAddress, request.m_nPort) : -1;
    if (i >= 0 && pList->m_aEntry[i].m_nSocket != s.m_nSocket) {
      const int32_t nSocket = pList->m_aEntry[i].m_nSocket;
      closeSocket(nSlot);
      // The index i is not used after closeSocket, which may have taken the old connection out of
      // the pending list; the entry is looked up again by its socket number.
      pList->m_aEntry[pList->FindSocket(nSocket)].m_pOwner = this;
      s.m_nSocket = nSocket;
    } else if (i >= 0) {
      pList->m_aEntry[i].m_pOwner = this;
    }
  }
  // A request changes either tags or flags, not both. Adding TAG_IFPAN (0x10) hits TAGS_WITH_LEVEL
  // (0x470) and also sets F_LEVEL; removing the tag later leaves F_LEVEL set.
  if (request.m_bTagRequest != 0) {
    if (request.m_bOn != 0) {
      s.m_ulTags |= request.m_nTags;
      if ((request.m_nTags & dg::TAGS_WITH_LEVEL) != 0) s.m_Flags.m_nLow |= dg::F_LEVEL;
    } else {
      s.m_ulTags &= ~request.m_nTags;
    }
  } else if (request.m_bOn != 0) {
    s.m_Flags |= request.m_Flags;
  } else {
    s.m_Flags &= ~request.m_Flags;
  }
  UpdateClientAlive();
  return nSlot;
}

// A default request looks at slot 0 alone, even with delete-all; other requests look at slots 1
// and up. The transport must match in both cases, so a UDP delete-all leaves the TCP destinations
// registered.
int32_t DgList::deleteEntry(const TracUdp& request) {
  const int32_t nFirst = request.m_bDefault != 0 ? 0 : 1;
  const int32_t nEnd = request.m_bDefault != 0 ? 1 : SLOTS;
  const uint32_t ulTcp = request.m_bTcp != 0 ? 1 : 0;
  for (int32_t i = nFirst; i < nEnd; ++i) {
    Slot& s = m_aSlot[i];
    const bool bHit = request.m_bAll != 0 || (s.m_usPort == request.m_nPort && s.m_ulAddress == request.m_nAddress);
    if (!bHit || s.m_ulTcp != ulTcp || s.m_usPort == 0) continue;
    if (s.m_ulTcp != 0) {
      // The connection stays pending, free for a new registration.
      if (CPendingSocketList* pList = pending()) {
        const int32_t k = pList->FindSocket(s.m_nSocket);
        if (k >= 0) pList->m_aEntry[k].m_pOwner = nullptr;
      }
      // Set directly instead of through closeSocket, which would close the connection and take it
      // off the pending list.
      s.m_nSocket = -1;
    } else {
      closeSocket(i);
    }
    clearSlot(i);
    if (request.m_bAll == 0) return i;
  }
  return NO_MATCH;
}

// Address, transport and sequence counter stay as they are; the zero port is what marks the slot
// free.
void DgList::clearSlot(int32_t nSlot) {
  Slot& s = m_aSlot[nSlot];
  s.m_ulTags = 0;
  s.m_Flags = SENSFUNC_TYPE();
  s.m_ulOutput = 0;
  setPortNum(nSlot, 0);
}

void DgList::deleteUnUsedTCPConfigurations() {
  CPendingSocketList* pList = pending();
  for (int32_t i = 1; i < SLOTS; ++i) {
    const Slot& s = m_aSlot[i];
    if (s.m_usPort == 0 || s.m_ulTcp == 0) continue;
    // A TCP slot stays only while its peer has a connection in the pending list. Without a list,
    // all TCP slots from 1 up are cleared.
    if (pList != nullptr && pList->FindPeer(s.m_ulAddress, s.m_usPort) >= 0) continue;
    clearSlot(i);
  }
  UpdateClientAlive();
}

// Ties the life of the slot's sending objects to its port. Zero releases them; any other port
// creates just the missing ones, so registering a used slot again keeps its buffers and what they
// have collected. The scan attribute is not handled here, since the distributor replaces it.
void DgList::setPortNum(int32_t nSlot, uint16_t usPort) {
  if (!valid(nSlot)) return;
  m_aSlot[nSlot].m_usPort = usPort;
  Owned& o = m_aOwned[nSlot];
  if (usPort == 0) {
    for (auto& p : o.m_apBuffer) p.reset();
    o.m_pAudio.reset();
    o.m_pIF.reset();
    o.m_pVideo.reset();
    // Assigning a new vector gives the memory back, which clear() would not.
    o.m_Queue = std::vector<uint8_t>();
    o.m_ulQueueSent = 0;
    return;
  }
  for (auto& p : o.m_apBuffer)
    if (!p) p = std::make_unique<Vn460DatagramFormat>();
  if (!o.m_pAudio) o.m_pAudio = std::make_unique<AudioTraceAttribute>();
  if (!o.m_pIF) o.m_pIF = std::make_unique<IFTraceAttribute>();
  if (!o.m_pVideo) o.m_pVideo = std::make_unique<VideoTraceAttribute>();
}

// ---- TCP connections ----------------------------------------------------------------------------

int32_t DgList::setTcpSocket(int32_t nPendingIndex) {
  CPendingSocketList* pList = pending();
  if (pList == nullptr || nPendingIndex < 0 || nPendingIndex >= pList->m_nCount) return 1;
  // Taken as a copy, because closeSocket below may change the list the entry stands in.
  const CPendingSockets::Entry e = pList->m_aEntry[nPendingIndex];
  for (int32_t i = 1; i < SLOTS; ++i) {
    Slot& s = m_aSlot[i];
    if (s.m_usPort == 0 || s.m_ulTcp == 0 || s.m_usPort != e.m_usPort || s.m_ulAddress != e.m_ulAddress) continue;
    if (s.m_nSocket != e.m_nSocket) closeSocket(i);
    const int32_t k = pList->FindSocket(e.m_nSocket);
    if (k >= 0) pList->m_aEntry[k].m_pOwner = this;
    s.m_nSocket = e.m_nSocket;
    return 0;
  }
  return 1;
}

void DgList::closeSocket(int32_t nSlot) {
  Slot& s = m_aSlot[nSlot];
  if (s.m_nSocket < 0) return;
  if (s.m_ulTcp != 0) {
    // The rest of a datagram must not open the next connection.
    dropQueue(nSlot);
    // Forgotten before the close, since the system may give a closed number to the next socket
    // opened.
    if (CPendingSocketList* pList = pending()) pList->Forget(s.m_nSocket);
  }
  inet::close(s.m_nSocket);
  s.m_nSocket = -1;
}

void DgList::dropQueue(int32_t nSlot) {
  m_aOwned[nSlot].m_Queue.clear();
  m_aOwned[nSlot].m_ulQueueSent = 0;
}

uint32_t DgList::queuedBytes(int32_t nSlot) const {
  if (!valid(nSlot)) return 0;
  return uint32_t(m_aOwned[nSlot].m_Queue.size()) - m_aOwned[nSlot].m_ulQueueSent;
}

int32_t DgList::sendTcpData(int32_t nSlot, const uint8_t* pData, uint32_t ulLength, int32_t nFlags) {
  if (!valid(nSlot) || m_aSlot[nSlot].m_nSocket < 0) return 0;
  Owned& o = m_aOwned[nSlot];
  const int32_t nSocket = m_aSlot[nSlot].m_nSocket;
  // Old bytes go first, or a new datagram would land in the middle of the unfinished one. With
  // 1000 bytes queued and 400 sent, the remaining 600 are offered; only when all are taken does
  // the new datagram get its turn.
  if (queuedBytes(nSlot) > 0) {
    const uint32_t ulLeft = queuedBytes(nSlot);
    const long n = inet::send(nSocket, o.m_Queue.data() + o.m_ulQueueSent, ulLeft, nFlags);
    if (n < 0 && inet::error() != inet::kEWOULDBLOCK) {
      rstTcpEntry(nSlot);
      return 0;
    }
    // While the queue is not out, new datagrams are dropped whole.
    if (n <= 0) return 0;
    o.m_ulQueueSent += uint32_t(n);
    if (uint32_t(n) < ulLeft) return 1;
    dropQueue(nSlot);
  }
  if (pData == nullptr || ulLength == 0) return 1;
  long n = inet::send(nSocket, pData, ulLength, nFlags);
  if (n < 0) {
    if (inet::error() != inet::kEWOULDBLOCK) {
      rstTcpEntry(nSlot);
      return 0;
    }
    // A full socket counts as zero bytes taken, so the whole datagram goes into the queue.
    n = 0;
  }
  if (uint32_t(n) < ulLength) {
    const uint32_t ulRest = ulLength - uint32_t(n);
    // A rest too large to queue ends the connection: part of the datagram may be out already, and
    // the receiver could not find the start of the next one.
    if (ulRest > Vn460DatagramFormat::m_nTCP_MAX_SIZE) {
      rstTcpEntry(nSlot);
      return 0;
    }
    // If 300 of 1000 bytes were taken, the last 700 wait here for the next call.
    o.m_Queue.assign(pData + n, pData + ulLength);
    o.m_ulQueueSent = 0;
  }
  return 1;
}

void DgList::rstTcpEntry(int32_t nSlot) {
  if (!valid(nSlot)) return;
  closeSocket(nSlot);
  // With its output flag set, the slot keeps port, tags and flags, so setTcpSocket can bind a new
  // connection from the same peer.
  if (m_aSlot[nSlot].m_ulOutput == 0) setPortNum(nSlot, 0);
}

// The socket number must match too, so that the late end of an old connection does not disturb a
// slot already bound to a newer one. The number is only dropped here, not closed.
void DgList::lostSocket(uint32_t ulAddress, uint16_t usPort, int32_t nSocket) {
  for (int32_t i = 1; i < SLOTS; ++i) {
    Slot& s = m_aSlot[i];
    if (s.m_ulTcp == 0 || s.m_usPort != usPort || s.m_ulAddress != ulAddress || s.m_nSocket != nSocket) continue;
    s.m_nSocket = -1;
    dropQueue(i);
    if (s.m_ulOutput == 0) setPortNum(i, 0);
  }
}

// ---- output flags, copies, text -----------------------------------------------------------------

void DgList::SetOutputFlag(uint32_t ulAddress, bool bOn) {
  for (Slot& s : m_aSlot)
    if (s.m_ulAddress == ulAddress && s.m_ulTcp == 0) s.m_ulOutput = bOn ? 1 : 0;
}

void DgList::UpdateClientAlive() {
  if (m_pWatchdog == nullptr) return;
  auto* pCopy = new DgList;
  // The copy has no socket numbers, so destroying it closes none of this table's sockets.
  pCopy->populate(*this);
  pCopy->m_nSigNo = SIG_CLIENT_ALIVE_DG_LIST;
  m_pWatchdog->Send(pCopy);
}

void DgList::populate(const CDestinationList& source) {
  CDestinationList::populate(source);
  const auto* pSource = dynamic_cast<const DgList*>(&source);
  if (pSource == nullptr) return;
  for (int32_t i = 0; i < SLOTS; ++i) {
    m_aSlot[i] = pSource->m_aSlot[i];
    m_aSlot[i].m_nSocket = -1;
  }
  m_ulInvalid = pSource->m_ulInvalid;
}

void DgList::print(int32_t nSlot, char* pBuf, int32_t nLen, uint32_t ulTagMask, bool bTcp) const {
  if (pBuf == nullptr || nLen <= 0) return;
  pBuf[0] = '\0';
  if (nLen < PRINT_MIN || !valid(nSlot)) return;
  int n = nSlot == 0 ? std::snprintf(pBuf, size_t(nLen), "DEF") : std::snprintf(pBuf, size_t(nLen), "%03d", nSlot);
  const Slot& s = m_aSlot[nSlot];
  // An all-ones mask also lists a slot without tags. A slot that fails the test prints only its
  // label, such as "003".
  if ((s.m_ulTcp != 0) == bTcp && s.m_usPort != 0 && ((s.m_ulTags & ulTagMask) != 0 || ulTagMask == 0xFFFFFFFFu)) {
    std::snprintf(pBuf + n, size_t(nLen - n), " \"%s\", %d, ", inet::ip_text(s.m_ulAddress).c_str(), int(s.m_usPort));
  }
}

// The extra buffers are created and released with the port, just like those of the base class.
void DgListExtended::setPortNum(int32_t nSlot, uint16_t usPort) {
  if (valid(nSlot)) {
    for (auto& p : m_apExtra[nSlot]) {
      if (usPort == 0)
        p.reset();
      else if (!p)
        p = std::make_unique<Vn460DatagramFormat>();
    }
  }
  DgList::setPortNum(nSlot, usPort);
}
