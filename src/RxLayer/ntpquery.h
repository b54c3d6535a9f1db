// The SNTP client: one exchange with a time server over UDP, in a process of its own so its
// waits never hold up the root process. The UTC time it obtains goes, with the local clock
// reading, to the data container, which sets the receiver's clock (never the host's).
#pragma once

#include <cstdint>

#include "OSLayer/sighandler.h"

class CDataContainer;
class CReceiver;

class CSignalNtpQuery : public CSignal {
 public:
  static constexpr SIGNAL_ROOT_TYPE kRoot = 0x510000;
  explicit CSignalNtpQuery(uint32_t ulServer) : CSignal(kRoot), m_ulServer(ulServer) {}
  uint32_t m_ulServer;  // IPv4 address, host order
};

class CNtpQuery : public CSignalHandler {
 public:
  static constexpr int kPacket = 48;
  static constexpr uint16_t kNtpPort = 123;
  static constexpr uint32_t kPassWaitUs = 100000;
  static constexpr int kReceiveRetries = 10;
  // A query gives up after this many passes whose answer was usable but not taken.
  static constexpr int kMaxPasses = 10;
  static constexpr uint32_t kEraOffset = 2208988800u;  // 1900 to 1970, seconds
  // Results below zero: why a query ended without setting the clock.
  enum : long { NTP_NO_SERVER = -1, NTP_NO_ANSWER = -2, NTP_REFUSED = -3 };
  // The server's port; tests point it at a local server.
  static uint16_t m_usServerPort;

  CNtpQuery() = default;
  ~CNtpQuery() override = default;

  void Init(CReceiver* pReceiver, CDataContainer* pDc) {
    m_pReceiver = pReceiver;
    m_pDataContainer = pDc;
  }
  // Posts a query of the server to the client's process (no wait).
  long setNtpQueryServer(uint32_t ulServer);
  long Dispatcher(CSignal* pSig) override;
  void RegisterCallback(uint32_t) override {}

  // One query: the number of bytes of the answer taken, or a result of NTP_... or a failing
  // socket call.
  long GetAndSetTime(uint32_t ulServer);
  // Sends the request and waits about one second for a usable answer: its length, or below 1.
  long SendPacketToServer(uint8_t* pAnswer);
  // The fraction of an NTP time (units of 2^-32 s) in nanoseconds.
  static uint32_t GetLongNtpFloatFrac(uint32_t ulFraction);
  // Whether an answer of n bytes from the server may set the clock.
  static bool IsUsableAnswer(const uint8_t* p, long n);

  long GetLastResult() const { return m_lLastResult; }
  // Why the last query set nothing, in the log's words ("" after one that set the time).
  const char* GetLastReason() const { return m_pszLastReason; }
  uint32_t GetServer() const { return m_ulServer; }
  int32_t GetQueries() const { return m_nQueries; }

 private:
  // Says in the log why a query of the server set nothing.
  void LogNothingTaken(long n, int nError);

  CReceiver* m_pReceiver = nullptr;
  CDataContainer* m_pDataContainer = nullptr;
  long m_lSocket = -1;
  uint32_t m_ulServer = 0;
  long m_lLastResult = 0;
  const char* m_pszLastReason = "";
  int m_nSocketError = 0;   // of the last exchange's failed call
  int32_t m_nQueries = 0;
};
