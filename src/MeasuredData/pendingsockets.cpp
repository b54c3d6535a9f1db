/*
 * Keeps TCP sockets in a small array without gaps, filled from the front. setSocket adds an entry
 * and turns on the socket's event signals for the current process; handleTcpEvt and handleDataEvt
 * later find that entry again by the socket number carried in the signal. Indexes are short-lived,
 * since DeleteIndex moves later entries down.
 */
#include "MeasuredData/pendingsockets.h"

#include <cstring>

#include "MeasuredData/destlist.h"
#include "inet/inet.h"
#include "kernel/os.h"

CPendingSocketList* CPendingSocketList::m_pThis = nullptr;

CPendingSocketList::CPendingSocketList() { m_pThis = this; }

CPendingSocketList::~CPendingSocketList() {
  for (int32_t i = 0; i < m_nCount; ++i) inet::close(m_aEntry[i].m_nSocket);
  m_nCount = 0;
  if (m_pThis == this) m_pThis = nullptr;
}

int32_t CPendingSocketList::setSocket(int32_t nSocket, uint32_t ulAddress, uint16_t usPort) {
  if (m_nCount >= MAX_ENTRIES || nSocket < 0) return -1;
  const int32_t i = m_nCount++;
  m_aEntry[i] = {nSocket, ulAddress, usPort, 0, nullptr};
  // Its end and failure come to this process as signals.
  int nPending = 0;
  const bool bOk = inet::setsockopt(nSocket, inet::kSolSocket, inet::kSoEventOwner, int(os::current_process())) == 0 &&
                   inet::setsockopt(nSocket, inet::kSolSocket, inet::kSoEvents, 1) == 0 &&
                   inet::getsockopt(nSocket, inet::kSolSocket, inet::kSoError, &nPending) == 0 && nPending == 0;
  // A pending error counts as failure too, so a connection that broke before its events were
  // switched on is refused here. The socket itself is left open.
  if (!bOk) {
    DeleteIndex(FindPeer(ulAddress, usPort));
    return -1;
  }
  // Datagrams go out without waiting for a slow reader.
  inet::set_nonblocking(nSocket, true);
  return i;
}

int32_t CPendingSocketList::EventSocket(CSignal* pEvent) {
  auto* pRaw = dynamic_cast<CRawSignal*>(pEvent);
  if (pRaw == nullptr || pRaw->m_pRaw == nullptr) return -1;
  uint32_t ulSocket = 0;
  // The socket number is the 4 bytes at offset 4 of the raw event. A signal without one gives -1,
  // which FindSocket matches to no entry.
  std::memcpy(&ulSocket, static_cast<const char*>(pRaw->m_pRaw) + 4, 4);
  return int32_t(ulSocket);
}

void CPendingSocketList::handleTcpEvt(CSignal* pEvent) {
  const int32_t i = FindSocket(EventSocket(pEvent));
  if (i < 0) return;
  const Entry e = m_aEntry[i];
  inet::close(e.m_nSocket);
  if (auto* pOwner = dynamic_cast<DgList*>(e.m_pOwner)) pOwner->lostSocket(e.m_ulAddress, e.m_usPort, e.m_nSocket);
  DeleteIndex(i);
}

bool CPendingSocketList::handleDataEvt(CSignal* pEvent) {
  const int32_t nSocket = EventSocket(pEvent);
  if (FindSocket(nSocket) < 0) return false;
  uint8_t aSink[512];
  // A bounded drain: a client that keeps sending cannot hold the root process here.
  for (int32_t n = 0; n < 64 && inet::recv(nSocket, aSink, sizeof(aSink)) > 0; ++n) {
  }
  return true;
}

void CPendingSocketList::DeleteIndex(int32_t i) {
  if (i < 0 || i >= m_nCount) return;
  // With three entries, deleting index 0 moves 1 to 0 and 2 to 1, then clears 2. The socket is not
  // closed here, and -1 from a failed search is ignored.
  for (int32_t k = i; k + 1 < m_nCount; ++k) m_aEntry[k] = m_aEntry[k + 1];
  --m_nCount;
  m_aEntry[m_nCount] = {};
}

int32_t CPendingSocketList::FindSocket(int32_t nSocket) const {
  for (int32_t i = 0; i < m_nCount; ++i)
    if (nSocket >= 0 && m_aEntry[i].m_nSocket == nSocket) return i;
  return -1;
}

int32_t CPendingSocketList::FindPeer(uint32_t ulAddress, uint16_t usPort) const {
  for (int32_t i = 0; i < m_nCount; ++i)
    if (m_aEntry[i].m_ulAddress == ulAddress && m_aEntry[i].m_usPort == usPort) return i;
  return -1;
}

void CPendingSocketList::Forget(int32_t nSocket) { DeleteIndex(FindSocket(nSocket)); }
