// The SNTP exchange. Only a well-formed answer of the queried server may set the clock: 48
// bytes from its address and port, server mode, a stratum of 1..15, a leap indicator other than
// "unsynchronised" and a transmit time that is set and not before 1970. Retries are bounded and
// a query that sets nothing says so in the log.
#include "RxLayer/ntpquery.h"

#include <cstring>

#include "OSLayer/timeout.h"
#include "OSLayer/wait.h"
#include "database/container/datacontainer.h"
#include "inet/inet.h"

uint16_t CNtpQuery::m_usServerPort = CNtpQuery::kNtpPort;

namespace {

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void Pause(uint32_t ulUs) {
  CWait w;
  w.Start(ulUs);
  w.Wait();
}

// Why a query set nothing, in words: its result and the socket error behind a failed call.
const char* NtpReason(long n, int nError) {
  if (n == CNtpQuery::NTP_REFUSED) return "its answers gave no time the receiver's clock took";
  if (n == CNtpQuery::NTP_NO_ANSWER) return "no usable answer within a second";
  switch (nError) {
    case inet::kEWOULDBLOCK: return "no usable answer within a second";
    case inet::kECONNREFUSED: return "refused, no time server listens there";
    case inet::kENETUNREACH:
    case inet::kEHOSTUNREACH: return "no route to it";
    case inet::kEMFILE:
    case inet::kENFILE:
    case inet::kENOBUFS: return "no socket to be had";
    default: return "the exchange failed";
  }
}

}  // namespace

long CNtpQuery::setNtpQueryServer(uint32_t ulServer) { return Send(new CSignalNtpQuery(ulServer)); }

long CNtpQuery::Dispatcher(CSignal* pSig) {
  if (pSig->GetSigNoRoot() == CSignalNtpQuery::kRoot) m_lLastResult = GetAndSetTime(static_cast<CSignalNtpQuery*>(pSig)->m_ulServer);
  return CSignalHandler::Dispatcher(pSig);
}

uint32_t CNtpQuery::GetLongNtpFloatFrac(uint32_t ulFraction) {
  const float f = float(ulFraction);
  const float s = f * (1.0f / 4294967296.0f);
  return uint32_t(double(s) * 1e9);
}

bool CNtpQuery::IsUsableAnswer(const uint8_t* p, long n) {
  if (n != kPacket) return false;
  const uint32_t ulLeap = p[0] >> 6, ulMode = p[0] & 7, ulStratum = p[1];
  if (ulLeap == 3 || ulMode != 4 || ulStratum < 1 || ulStratum > 15) return false;
  const uint32_t ulSeconds = Be32(p + 40), ulFraction = Be32(p + 44);
  if (ulSeconds == 0 && ulFraction == 0) return false;
  return ulSeconds >= kEraOffset;
}

long CNtpQuery::GetAndSetTime(uint32_t ulServer) {
  m_ulServer = ulServer;
  m_pszLastReason = "";
  ++m_nQueries;
  if (ulServer == 0) return NTP_NO_SERVER;
  const int s = inet::socket(inet::kDgram);
  if (s < 0) {
    LogNothingTaken(NTP_NO_SERVER, inet::error());
    return NTP_NO_SERVER;
  }
  m_lSocket = s;
  long n = inet::set_nonblocking(s, true);
  if (n == 0) n = inet::connect(s, inet::Addr{ulServer, m_usServerPort});
  int nError = n < 0 ? inet::error() : 0;
  bool bTaken = false;
  for (int nPass = 0; n == 0 || (n > 0 && nPass < kMaxPasses); ++nPass) {
    Pause(kPassWaitUs);
    uint8_t aAnswer[kPacket] = {};
    n = SendPacketToServer(aAnswer);
    const uint64_t ullLocalUs = CTimeout::TicksToUs(CTimeout::GetTime());
    if (n < 0) nError = m_nSocketError;
    if (n <= 0) break;
    const uint32_t ulNs = GetLongNtpFloatFrac(Be32(aAnswer + 44));
    // Only a time in the first half of its second is taken: the exchange itself is not timed.
    if (ulNs > 500000000u) continue;
    const int64_t llUtc = (int64_t(Be32(aAnswer + 40)) - int64_t(kEraOffset)) * 1000000000ll + int64_t(ulNs);
    if (m_pDataContainer != nullptr && m_pDataContainer->setUTCnsDispatched(uint64_t(llUtc), ullLocalUs, 3) != 0) {
      bTaken = true;
      break;
    }
  }
  inet::close(s);
  m_lSocket = -1;
  if (bTaken) return n;
  if (n > 0) n = NTP_REFUSED;
  else if (n == 0) n = NTP_NO_ANSWER;
  LogNothingTaken(n, nError);
  return n;
}

void CNtpQuery::LogNothingTaken(long n, int nError) {
  m_pszLastReason = NtpReason(n, nError);
  os::log("ntp: no time taken from %s, UDP port %u (not moved by --port-offset): %s",
          inet::ip_text(m_ulServer).c_str(), unsigned(m_usServerPort), m_pszLastReason);
}

long CNtpQuery::SendPacketToServer(uint8_t* pAnswer) {
  uint8_t aRequest[kPacket] = {};
  aRequest[0] = 0xE3;  // unsynchronised, version 4, client
  aRequest[1] = 0;
  aRequest[2] = 4;
  aRequest[3] = 0xFA;
  const long lSent = inet::send(int(m_lSocket), aRequest, sizeof aRequest);
  m_nSocketError = lSent < 0 ? inet::error() : 0;
  if (lSent < 1) return lSent;
  long n = -1;
  for (int nTry = 0; nTry <= kReceiveRetries; ++nTry) {
    if (nTry > 0) Pause(kPassWaitUs);
    // Whatever waits is read; anything but a usable answer of the server is dropped.
    for (int nRead = 0; nRead < 16; ++nRead) {
      uint8_t aBuf[128];
      inet::Addr from;
      n = inet::recvfrom(int(m_lSocket), aBuf, sizeof aBuf, 0, &from);
      if (n < 0) {
        // The reason told is the first that says more than "nothing yet" (the host reports a
        // refusal once).
        const int e = inet::error();
        if (m_nSocketError == 0 || m_nSocketError == inet::kEWOULDBLOCK) m_nSocketError = e;
        break;
      }
      if (from.ip == m_ulServer && from.port == m_usServerPort && IsUsableAnswer(aBuf, n)) {
        std::memcpy(pAnswer, aBuf, kPacket);
        return n;
      }
    }
  }
  return n < 0 ? n : NTP_NO_ANSWER;
}
