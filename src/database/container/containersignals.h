// The request signals the data container serves for other processes, and the signals it sends
// to the client watchdog.
#pragma once

#include <cstdint>

#include "OSLayer/signal.h"
#include "database/parameter/error.h"

// Dispatcher picks the branch by the number and mostly casts the signal with static_cast, so a
// number must travel with the class its branch expects: SIG_DC_GET_EEPROM with a CEEPromSignal,
// SIG_DC_REPLAY_STATE with a CShortSignal. A wrong pairing compiles and then reads foreign memory.
enum : uint32_t {
  SIG_DC_DELETE_CLIENT = 0xE0000,
  SIG_DC_NEW_CLIENT = 0xE0001,
  SIG_DC_SUPP_LIST = 0xE0002,
  SIG_DC_DG_LIST = 0xE0003,
  SIG_DC_SET_EEPROM = 0xE0004,
  SIG_DC_GET_EEPROM = 0xE0005,
  SIG_DC_SET_PARAM = 0xE0006,
  SIG_DC_SET_ERROR = 0xE0007,
  SIG_DC_REPLAY_STATE = 0xE0008,
  SIG_DC_TICK = 0xE0009,
  SIG_DC_GET_UTCS = 0xE000A,
  SIG_DC_SET_UTCNS = 0xE000B,
  SIG_DC_TV_PICTURE_STATE = 0xE000C,
  SIG_DC_DATAGRAM_OUTPUT = 0xE000D,
  SIG_DC_SOCKET_LIST = 0xE000E,
  SIG_DC_CLEAR_VFS_BUSY = 0xE000F,
  SIG_CONNECT = 0x130000,
  SIG_TCP_EVENT_1 = 0x7DFD,
  SIG_TCP_EVENT_2 = 0x7DFE,
  SIG_TCP_DATA = 0x7E00,
  SIG_CLIENT_ALIVE_START_STOP = 0x360000,
  SIG_CLIENT_ALIVE_PING_PERIOD = 0x360003,
};

class Val32Signal : public CSignal {
 public:
  explicit Val32Signal(uint32_t root, uint32_t v = 0) : CSignal(root), m_nValue(v) {}
  uint32_t m_nValue;
};

// The arguments are copied into the signal, so the sender's array may go out of scope while the
// request is under way. The reference type accepts an array of exactly six elements.
class CNewClientSignal : public CSignal {
 public:
  CNewClientSignal(int32_t kind, const int32_t (&args)[6]) : CSignal(SIG_DC_NEW_CLIENT), m_nKind(kind) {
    for (int i = 0; i < 6; ++i) m_aArg[i] = args[i];
  }
  int32_t m_nKind;
  int32_t m_aArg[6];
  int32_t m_nResult = 0;
};

class CEEPromSignal : public CSignal {
 public:
  enum : int32_t { MAX_DATA = 16384 };
  CEEPromSignal(uint32_t root, int32_t a, int32_t b, int32_t length) : CSignal(root), m_nA(a), m_nB(b), m_nLength(length) {}
  int32_t m_nResult = 0;
  int32_t m_nA;
  int32_t m_nB;
  int32_t m_nLength;
  uint8_t m_aData[MAX_DATA] = {};
};

class CSetError : public CSignal {
 public:
  explicit CSetError(const CError& e) : CSignal(SIG_DC_SET_ERROR), m_Error(e) {}
  CError m_Error;
};

// Shared by several requests, told apart by the number given as root. SIG_DC_CLEAR_VFS_BUSY needs
// no value and its sender passes 0.
class CShortSignal : public CSignal {
 public:
  CShortSignal(uint32_t root, int16_t v) : CSignal(root), m_sValue(v) {}
  int16_t m_sValue;
};

class CGetUTCs : public CSignal {
 public:
  CGetUTCs() : CSignal(SIG_DC_GET_UTCS) {}
  uint32_t m_ulSeconds = 0;
};

// m_nResult is written by the serving side and stays 0 when there is no receiver to set the clock.
class CSetUTCns : public CSignal {
 public:
  CSetUTCns(uint64_t first, int16_t origin, uint64_t second)
      : CSignal(SIG_DC_SET_UTCNS), m_ullFirst(first), m_sOrigin(origin), m_ullSecond(second) {}
  uint64_t m_ullFirst;
  int16_t m_sOrigin;
  uint64_t m_ullSecond;
  int32_t m_nResult = 0;
};

class CDatagramOutputCtrlSignal : public CSignal {
 public:
  CDatagramOutputCtrlSignal(uint32_t address, bool on) : CSignal(SIG_DC_DATAGRAM_OUTPUT), m_ulAddress(address), m_bOn(on) {}
  uint32_t m_ulAddress;
  bool m_bOn;
};

// A TCP connection a listener accepted: the listener's port offset, the socket and the peer.
class CSigConnect : public CSignal {
 public:
  CSigConnect(int32_t service, int32_t socket, uint32_t address, uint16_t port)
      : CSignal(SIG_CONNECT), m_nService(service), m_nSocket(socket), m_usPort(port), m_ulAddress(address) {}
  // Nonzero when the signal has handled itself.
  virtual long OnReceive() { return 0; }
  // Refuses the connection.
  virtual void Reject() { m_bRejected = true; }

  int32_t m_nService;
  int32_t m_nSocket;
  uint16_t m_usPort;
  uint32_t m_ulAddress;
  bool m_bRejected = false;
};

// The container sends 1 for a ping setting of exactly 1 and 0 for every other value.
class CClientAliveStartStop : public CSignal {
 public:
  explicit CClientAliveStartStop(uint32_t on) : CSignal(SIG_CLIENT_ALIVE_START_STOP), m_ulOn(on) {}
  uint32_t m_ulOn;
};

class CClientAlivePingPeriod : public CSignal {
 public:
  explicit CClientAlivePingPeriod(uint32_t period) : CSignal(SIG_CLIENT_ALIVE_PING_PERIOD), m_ulPeriod(period) {}
  uint32_t m_ulPeriod;
};
