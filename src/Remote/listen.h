// A TCP listener: a handler with a process of its own that owns one listening socket. It takes
// each pending connection, prepares the socket and hands it to its client (the data container)
// as a connect signal, one connection at a time. Port changes are served also while a handed
// connection waits for the client, so a port change and a connection never wait for each other.
#pragma once

#include <cstdint>

#include "OSLayer/sighandler.h"
#include "database/container/containersignals.h"

inline constexpr uint32_t SIG_CHANGE_PORT = 0x130001;

// The connection as the listener hands it over: the container's connect signal with the
// listener's status word and user data. Refusing it closes the socket.
class CSigConnectTcp : public CSigConnect {
 public:
  static constexpr uint32_t kMaxUserData = 64;
  enum : uint32_t { STATUS_OFFERED = 57, STATUS_TAKEN = 0 };

  CSigConnectTcp(int32_t service, int32_t socket, uint32_t address, uint16_t port)
      : CSigConnect(service, socket, address, port) {}
  long OnReceive() override;
  void Reject() override;

  int32_t GetService() const { return m_nService; }
  int32_t GetSd() const { return m_nSocket; }
  uint32_t GetStat() const { return m_ulStatus; }
  uint32_t GetUserDataSize() const { return m_ulUserDataSize; }
  void SetUserDataSize(uint32_t n) { m_ulUserDataSize = n; }
  uint8_t* GetUserData() { return m_aucUserData; }

  uint32_t m_ulStatus = STATUS_OFFERED;
  uint32_t m_ulUserDataSize = 0;
  uint8_t m_aucUserData[kMaxUserData] = {};
};

class CSigChangePort : public CSignal {
 public:
  explicit CSigChangePort(uint16_t port) : CSignal(SIG_CHANGE_PORT), m_ulPort(port) {}
  uint32_t m_ulPort;
};

class CListen : public CSignalHandler {
 public:
  static constexpr int kPrio = 11;
  // Back-off of a bind that found the address in use: first retry, then doubled up to the cap.
  static constexpr uint32_t kRetryFirstMs = 250;
  static constexpr uint32_t kRetryMaxMs = 4000;
  // Connections a client opens and drops one after another come faster than each is taken and
  // handed over: a short queue overflows and the host leaves the next one to its SYN retry.
  static constexpr uint32_t kBacklog = 1023;

  CListen() = default;
  ~CListen() override;

  long Dispatcher(CSignal* pSig) override;
  // Makes the listener's process ("Listen<offset>") and binds the port.
  virtual void Init(CSignalHandler* pClient, unsigned short usPort, unsigned short usOffset, unsigned long ulAddress);
  // Re-binds at the port; returns when the listener has tried it.
  virtual void ChangePort(unsigned short usPort);
  // 0 for size 0, size when all arrived, -83 when the peer closed before, else minus the error.
  virtual long RecvUserData(long sd, unsigned char* pBuffer, unsigned int size);
  // 0, or -1 when the socket could not be prepared (it is then closed).
  virtual long SetupConnectedSocket(long sd, uint32_t ulAddress, uint16_t usPort);
  virtual void NotifyClient(CSigConnectTcp* pSig);

  void SetSendBuffer(uint32_t n) { m_ulSendBuffer = n; }
  uint32_t GetSendBuffer() const { return m_ulSendBuffer; }
  void SetRecvBuffer(uint32_t n) { m_ulRecvBuffer = n; }
  uint32_t GetRecvBuffer() const { return m_ulRecvBuffer; }
  void SetNonBlocking(uint32_t n) { m_ulNonBlocking = n; }
  uint32_t GetNonBlocking() const { return m_ulNonBlocking; }
  void SetBacklog(uint32_t n) { m_ulBacklog = n; }
  uint32_t GetBacklog() const { return m_ulBacklog; }
  // What the port serves, as the log line of the listening port names it.
  void SetService(const char* pszService) { m_pszService = pszService; }
  void SetUserDataSize(uint32_t n) { m_ulUserDataSize = n < CSigConnectTcp::kMaxUserData ? n : CSigConnectTcp::kMaxUserData; }
  uint32_t GetUserDataSize() const { return m_ulUserDataSize; }
  unsigned short GetPort() const { return m_usPort; }
  unsigned short GetPortOffs() const { return m_usOffset; }
  int32_t GetListenSocket() const { return m_nListenSocket; }
  // Whether a bind waits for its retry.
  bool RetryPending() const { return m_ulRetryMs != 0; }

 protected:
  void SetupListenSocket(unsigned short usPort);
  void OnConnect(long sd, uint32_t ulAddress, uint16_t usPort);
  void CloseListenSocket();
  void ProcessLoop();

  CSignalHandler* m_pClient = nullptr;
  unsigned short m_usPort = 0;
  unsigned short m_usOffset = 0;
  uint32_t m_ulAddress = 0;
  uint32_t m_ulSendBuffer = 0;
  uint32_t m_ulRecvBuffer = 0;
  uint32_t m_ulNonBlocking = 0;
  uint32_t m_ulBacklog = kBacklog;
  const char* m_pszService = nullptr;
  uint32_t m_ulUserDataSize = 0;
  int32_t m_nListenSocket = -1;
  uint32_t m_ulRetryMs = 0;  // 0: no bind waits for a retry
  uint64_t m_ullRetryAt = 0;
  unsigned short m_usRetryPort = 0;
};

// Registers the socket's events to the calling process and returns its pending error, negated
// (0 when none).
long registerSockErrorEvt(long sd);
