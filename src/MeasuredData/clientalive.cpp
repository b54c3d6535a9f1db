/*
 * Pings tracked UDP addresses and judges the answers, driven by one timer whose timeouts alternate
 * between a request round and a check round. Copies of the destination tables arrive as signals
 * and fill m_aClients, the table both rounds walk. A request round lowers an address's reply
 * count, a matching echo reply restores it, and a check that finds it at zero reports the address
 * down. Start, Stop and SetPingPeriod only post signals; Dispatcher changes the state.
 */
#include "MeasuredData/clientalive.h"

#include <cstring>

#include "OSLayer/timesrv.h"
#include "MeasuredData/datagram.h"
#include "MeasuredData/destlist.h"
#include "database/container/datacontainer.h"
#include "inet/inet.h"

namespace {

constexpr uint8_t kEchoReply = 0, kEchoRequest = 8;
constexpr int32_t kReceiveBuffer = 49152;
constexpr uint32_t kHalfSecondUs = 500000;

uint16_t Rd16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Rd32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void Wr16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void Wr32(uint8_t* p, uint32_t v) {
  Wr16(p, v >> 16);
  Wr16(p + 2, v);
}

}  // namespace

CClientAlive::CClientAlive() : m_ulTimer(CTimeSrv::kNoTimer), m_ulIdentifier(dg::MAGIC) {}

CClientAlive::~CClientAlive() {
  if (m_nSocket >= 0) inet::close(m_nSocket);
  if (m_nLinkSocket >= 0) inet::close(m_nLinkSocket);
}

void CClientAlive::Start() { Send(new CClientAliveStartStop(1), false, true); }
void CClientAlive::Stop() { Send(new CClientAliveStartStop(0), false, true); }
void CClientAlive::SetPingPeriod(uint32_t ulPeriod) { Send(new CClientAlivePingPeriod(ulPeriod), false, true); }

// ---- signals ------------------------------------------------------------------------------------

void CClientAlive::Arm() {
  // Phase 1 makes the first timeout a request round, so requests go out before the first check.
  // With the default period of 5 the timer runs at 5 * 500000 us = 2.5 s, and an address is pinged
  // every 5 s.
  m_ulPhase = 1;
  if (pTimeServer == nullptr ||
      pTimeServer->RequestTmo(&m_ulTimer, m_ulPingPeriod * kHalfSecondUs, CTimeSrv::KEPT, this,
                              SIG_CLIENT_ALIVE_TIMEOUT) != 0)
    m_ulTimer = CTimeSrv::kNoTimer;
}

long CClientAlive::Dispatcher(CSignal* pSig) {
  switch (pSig->GetSigNoRoot()) {
    case SIG_CLIENT_ALIVE_START_STOP:
      if (static_cast<CClientAliveStartStop*>(pSig)->m_ulOn == 0) {
        if (m_ulRunning != 0) {
          if (pTimeServer != nullptr && m_ulTimer != CTimeSrv::kNoTimer) pTimeServer->CancelTmo(m_ulTimer);
          m_ulTimer = CTimeSrv::kNoTimer;
          m_ulRunning = 0;
        }
      } else if (m_ulRunning == 0) {
        m_ulRunning = 1;
        Arm();
      }
      break;
    case SIG_CLIENT_ALIVE_DG_LIST:
      if (const auto* pCopy = dynamic_cast<const DgList*>(pSig)) NewObjectArrived(*pCopy);
      break;
    case SIG_CLIENT_ALIVE_TIMEOUT: {
      const uint32_t ulHandle = static_cast<CTimeSrvSignal*>(pSig)->m_nHandle;
      // A timeout already queued when its timer was cancelled or replaced can still arrive here; a
      // handle that no longer matches is dropped.
      if (ulHandle != m_ulTimer || m_ulTimer == CTimeSrv::kNoTimer || m_ulRunning == 0) break;
      if (pTimeServer != nullptr) pTimeServer->RetriggerTmo(m_ulTimer, 0);
      // Requests and checks alternate, one step per period.
      if (m_ulPhase != 0) {
        m_ulPhase = 0;
        PingAllClients();
      } else {
        m_ulPhase = 1;
        CheckPingReply();
      }
      break;
    }
    // A stopped watchdog only stores the period for the next Start. A running one gets a new timer
    // and begins again with a request round; the reply counts stay.
    case SIG_CLIENT_ALIVE_PING_PERIOD:
      m_ulPingPeriod = static_cast<CClientAlivePingPeriod*>(pSig)->m_ulPeriod;
      if (m_ulRunning != 0) {
        if (pTimeServer != nullptr && m_ulTimer != CTimeSrv::kNoTimer) pTimeServer->CancelTmo(m_ulTimer);
        Arm();
      }
      break;
    default:
      return 0;
  }
  return CSignalHandler::Dispatcher(pSig);
}

// ---- the tracked addresses ----------------------------------------------------------------------

CClientAlive::Client* CClientAlive::Find(uint32_t ulAddress) {
  for (int32_t i = 0; i < m_nClients; ++i)
    if (m_aClients[i].m_ulAddress == ulAddress) return &m_aClients[i];
  return nullptr;
}

// Mark and sweep for one channel: the copy's UDP addresses are marked seen, then every unmarked
// entry loses its reference from channel c and is removed once no channel refers to it.
void CClientAlive::NewObjectArrived(const DgList& copy) {
  const uint32_t c = copy.GetChannelNumber();
  if (c >= uint32_t(MAX_CHANNELS)) return;
  for (int32_t nSlot = 0; nSlot < DgList::SLOTS; ++nSlot) {
    if (copy.entryNotUsed(nSlot) || copy.isTcp(nSlot)) continue;
    const uint32_t ulAddress = copy.getAddress(nSlot);
    // An address used in several slots or channels shares one entry, and its count and up state
    // survive a new copy. With MAX_CLIENTS entries taken, a new address is not tracked.
    if (Client* p = Find(ulAddress)) {
      p->m_bSeen = 1;
      p->m_aReferenced[c] = 1;
    } else if (m_nClients < MAX_CLIENTS) {
      Client& n = m_aClients[m_nClients++];
      n = Client{};
      n.m_ulAddress = ulAddress;
      n.m_nReplies = REPLY_COUNT;
      n.m_bUp = 1;
      n.m_bSeen = 1;
      n.m_aReferenced[c] = 1;
    }
  }
  for (int32_t i = 0; i < m_nClients;) {
    Client& r = m_aClients[i];
    if (r.m_bSeen != 0) {
      r.m_bSeen = 0;
      ++i;
      continue;
    }
    r.m_aReferenced[c] = 0;
    bool bReferenced = false;
    for (uint32_t k : r.m_aReferenced) bReferenced = bReferenced || k != 0;
    if (bReferenced) {
      ++i;
      continue;
    }
    // Closes the gap and keeps i, since the next entry now sits there: removing index 1 of 5 moves
    // 3 entries.
    std::memmove(&m_aClients[i], &m_aClients[i + 1], sizeof(Client) * size_t(m_nClients - i - 1));
    --m_nClients;
  }
}

// ---- requests -----------------------------------------------------------------------------------

int32_t CClientAlive::OpenSocket(bool bLink) {
  const int32_t s = inet::socket(inet::kRawIcmp);
  if (s < 0) return -1;
  // CheckPingReply reads until recvfrom fails; a blocking socket would hold up the dispatcher
  // there.
  inet::set_nonblocking(s, true);
  inet::setsockopt(s, inet::kSolSocket, inet::kSoBroadcast, 1);
  inet::setsockopt(s, inet::kSolSocket, inet::kSoRcvBuf, kReceiveBuffer);
  if (bLink && inet::bind(s, inet::Addr{kLinkLocal, 0}) < 0) {
    inet::close(s);
    return -1;
  }
  return s;
}

void CClientAlive::PingAllClients() {
  if (m_nSocket < 0) m_nSocket = OpenSocket(false);
  if (m_nLinkSocket < 0) m_nLinkSocket = OpenSocket(true);
  // The link socket exists only where a link interface has its address; without it the general
  // socket carries every request.
  if (m_nSocket < 0) return;
  for (int32_t i = 0; i < m_nClients; ++i) {
    Client& r = m_aClients[i];
    const bool bLink = r.m_ulAddress == kLinkPeer && m_nLinkSocket >= 0;
    SendPing(bLink ? m_nLinkSocket : m_nSocket, r.m_ulAddress);
    // Counted whether or not sendto succeeded: 4 falls to 0 over four unanswered rounds, and the
    // check after the fourth reports the address down.
    if (r.m_nReplies > 0) --r.m_nReplies;
  }
}

void CClientAlive::SendPing(int32_t s, uint32_t ulAddress) {
  uint8_t aReq[REQUEST_LEN] = {};
  aReq[0] = kEchoRequest;
  Wr16(&aReq[4], m_ulIdentifier);
  Wr16(&aReq[6], m_ulSequence++);
  const uint64_t ullNs = m_pDataContainer != nullptr ? m_pDataContainer->GetTime() : 0;
  Wr32(&aReq[8], uint32_t(ullNs / 1000000000ull));
  Wr32(&aReq[12], uint32_t(ullNs / 1000ull % 1000000ull));
  // The checksum covers its own field, which must still be zero, so it is written last.
  Wr16(&aReq[2], in_cksum(aReq, sizeof aReq));
  inet::sendto(s, aReq, sizeof aReq, 0, inet::Addr{ulAddress, 0});
}

// Adds big-endian 16-bit words and folds the carries back in, an odd last byte counting as a high
// byte. A buffer that already holds its correct checksum sums to 0xFFFF and gives 0, which Reply
// tests for.
uint16_t CClientAlive::in_cksum(const uint8_t* pData, size_t nLength) {
  uint32_t ulSum = 0;
  for (size_t i = 0; i + 1 < nLength; i += 2) ulSum += Rd16(pData + i);
  if ((nLength & 1) != 0) ulSum += uint32_t(pData[nLength - 1]) << 8;
  while ((ulSum >> 16) != 0) ulSum = (ulSum & 0xFFFF) + (ulSum >> 16);
  return uint16_t(~ulSum);
}

// ---- replies ------------------------------------------------------------------------------------

void CClientAlive::CheckPingReply() {
  if (m_nSocket < 0) return;
  // Everything that came since the last check, not only one packet per address: replies of
  // others' pings share the socket.
  uint8_t aBuf[192];
  for (int32_t n = 0; n < MAX_READS; ++n) {
    const long nGot = inet::recvfrom(m_nSocket, aBuf, sizeof aBuf, 0, nullptr);
    if (nGot < 0) break;
    Reply(aBuf, nGot);
  }
  // Judged only after the reads above, so a late reply still saves its address; m_bUp limits the
  // report to the change.
  for (int32_t i = 0; i < m_nClients; ++i) {
    Client& r = m_aClients[i];
    if (r.m_nReplies < 1 && r.m_bUp != 0) {
      r.m_bUp = 0;
      Report(r.m_ulAddress, false);
    }
  }
}

// A raw socket delivers the IP header too, and ICMP traffic meant for others, so a packet must
// pass the length, type, identifier and checksum tests before it counts.
void CClientAlive::Reply(const uint8_t* pPacket, long nLength) {
  if (nLength < 20 || (pPacket[0] >> 4) != 4) return;
  // The low nibble gives the header length in 32-bit words: 0x45 means 5 * 4 = 20 bytes.
  const long nHeader = long(pPacket[0] & 0x0F) * 4;
  if (nHeader < 20 || nLength < nHeader + REQUEST_LEN) return;
  const uint8_t* pIcmp = pPacket + nHeader;
  if (pIcmp[0] != kEchoReply || Rd16(pIcmp + 4) != (m_ulIdentifier & 0xFFFF)) return;
  if (in_cksum(pIcmp, size_t(nLength - nHeader)) != 0) return;
  // Bytes 12 to 15 of the IPv4 header hold the sender. One reply restores the full count,
  // whichever request it answers.
  Client* p = Find(Rd32(pPacket + 12));
  if (p == nullptr) return;
  p->m_nReplies = REPLY_COUNT;
  if (p->m_bUp == 0) {
    p->m_bUp = 1;
    Report(p->m_ulAddress, true);
  }
}

void CClientAlive::Report(uint32_t ulAddress, bool bUp) {
  if (m_pDataContainer != nullptr) m_pDataContainer->Send(new CDatagramOutputCtrlSignal(ulAddress, bUp));
}

// ---- the socket layer ---------------------------------------------------------------------------

int32_t CClientAlive::CreateSocket(int32_t nType) { return inet::socket(inet::Type(nType)); }
int32_t CClientAlive::SetSocketOption(int32_t s, int32_t nLevel, int32_t nOption, int32_t nValue) {
  return inet::setsockopt(s, nLevel, nOption, nValue);
}
long CClientAlive::SocketSendTo(int32_t s, const void* pBuf, size_t nLen, int32_t nFlags, uint32_t ulAddress) {
  return inet::sendto(s, pBuf, nLen, nFlags, inet::Addr{ulAddress, 0});
}
long CClientAlive::SocketRecvFrom(int32_t s, void* pBuf, size_t nLen, int32_t nFlags, uint32_t* pFrom) {
  inet::Addr from;
  const long n = inet::recvfrom(s, pBuf, nLen, nFlags, &from);
  // The sender is handed out only after a successful read; on failure *pFrom keeps its value.
  if (n >= 0 && pFrom != nullptr) *pFrom = from.ip;
  return n;
}
int32_t CClientAlive::SocketIOCtl(int32_t s, bool bNonBlocking) { return inet::set_nonblocking(s, bNonBlocking); }
int32_t CClientAlive::SocketBind(int32_t s, uint32_t ulAddress) { return inet::bind(s, inet::Addr{ulAddress, 0}); }
