// The TCP connections clients opened to the trace port that no destination has claimed yet, and
// those a destination has bound: at most five. A connection's end or failure, told by the
// socket's events, frees its entry and its destination's socket.
#pragma once

#include "database/container/containerhooks.h"

class CPendingSocketList : public CPendingSockets {
 public:
  CPendingSocketList();
  // Closes the connections still held.
  ~CPendingSocketList() override;

  int32_t setSocket(int32_t nSocket, uint32_t ulAddress, uint16_t usPort) override;
  // The end (0x7DFD) or failure (0x7DFE) of a connection.
  void handleTcpEvt(CSignal* pEvent) override;
  // Reads and drops what a client sent on its trace connection, so its end is told.
  bool handleDataEvt(CSignal* pEvent) override;
  void DeleteIndex(int32_t i);
  // The entry holding the socket, or -1.
  int32_t FindSocket(int32_t nSocket) const;
  // The first entry of the peer, or -1.
  int32_t FindPeer(uint32_t ulAddress, uint16_t usPort) const;
  // A destination closed this socket: its entry goes with it.
  void Forget(int32_t nSocket);

  static CPendingSocketList* m_pThis;

 private:
  static int32_t EventSocket(CSignal* pEvent);
};
