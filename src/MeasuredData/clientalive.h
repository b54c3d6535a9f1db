// The destination watchdog: UDP destinations acknowledge nothing, so their addresses are pinged.
// An address that misses four requests in a row is reported down to the data container, which
// stops the output of every UDP destination with that address; one reply reports it up again.
// Runs in a process of its own and works only on copies of the destination tables.
#pragma once

#include <cstddef>
#include <cstdint>

#include "OSLayer/sighandler.h"
#include "database/container/containersignals.h"

class CDataContainer;
class DgList;

enum : uint32_t { SIG_CLIENT_ALIVE_TIMEOUT = 0x360002 };

class CClientAlive : public CSignalHandler {
 public:
  enum : int32_t {
    MAX_CLIENTS = 100,
    MAX_CHANNELS = 20,
    DATA_LEN = 56,
    REQUEST_LEN = 8 + DATA_LEN,
    REPLY_COUNT = 4,   // requests an address may leave unanswered
    MAX_READS = 1024,  // packets one check reads at most
  };
  static constexpr uint32_t kLinkLocal = 0xC0A8FFFDu;  // 192.168.255.253
  static constexpr uint32_t kLinkPeer = 0xC0A8FFFEu;   // 192.168.255.254
  static constexpr uint16_t kIdentifier = 0x4A60;      // low half of the datagram magic word

  struct Client {
    uint32_t m_ulAddress;
    uint32_t m_aReferenced[MAX_CHANNELS];
    int32_t m_nReplies;
    uint32_t m_bUp;
    uint32_t m_bSeen;
  };

  CClientAlive();
  ~CClientAlive() override;

  long Dispatcher(CSignal* pSig) override;
  void RegisterCallback(uint32_t) override {}

  // Through the watchdog's own queue.
  void Start();
  void Stop();
  void SetPingPeriod(uint32_t ulPeriod);
  void SetDataContainer(CDataContainer* pDc) { m_pDataContainer = pDc; }

  // The Internet checksum of a buffer, in network order.
  static uint16_t in_cksum(const uint8_t* pData, size_t nLength);

  // The socket layer, unchanged.
  static int32_t CreateSocket(int32_t nType);
  static int32_t SetSocketOption(int32_t s, int32_t nLevel, int32_t nOption, int32_t nValue);
  static long SocketSendTo(int32_t s, const void* pBuf, size_t nLen, int32_t nFlags, uint32_t ulAddress);
  static long SocketRecvFrom(int32_t s, void* pBuf, size_t nLen, int32_t nFlags, uint32_t* pFrom);
  static int32_t SocketIOCtl(int32_t s, bool bNonBlocking);
  static int32_t SocketBind(int32_t s, uint32_t ulAddress);

  // State, for the bring-up's checks and tests (read in the watchdog's process or while it waits).
  bool IsRunning() const { return m_ulRunning != 0; }
  uint32_t GetPingPeriod() const { return m_ulPingPeriod; }
  int32_t GetClientCount() const { return m_nClients; }
  const Client* GetClient(int32_t i) const { return i >= 0 && i < m_nClients ? &m_aClients[i] : nullptr; }

 protected:
  // Tells the data container that an address went up or down.
  virtual void Report(uint32_t ulAddress, bool bUp);

 private:
  void Arm();
  void NewObjectArrived(const DgList& copy);
  void PingAllClients();
  void SendPing(int32_t s, uint32_t ulAddress);
  void CheckPingReply();
  void Reply(const uint8_t* pPacket, long nLength);
  int32_t OpenSocket(bool bLink);
  Client* Find(uint32_t ulAddress);

  uint32_t m_ulTimer;
  uint32_t m_ulPingPeriod = 5;  // in 500 ms
  int32_t m_nSocket = -1;
  int32_t m_nLinkSocket = -1;
  uint32_t m_ulDataLen = DATA_LEN;
  uint32_t m_ulSequence = 0;
  uint32_t m_ulIdentifier;
  uint32_t m_ulRunning = 0;
  uint32_t m_ulPhase = 0;
  CDataContainer* m_pDataContainer = nullptr;
  int32_t m_nClients = 0;
  Client m_aClients[MAX_CLIENTS] = {};
};
