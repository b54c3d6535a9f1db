// What the data container asks of the parties around it: the receiver's services, the remote
// sessions and their factory, the datagram distributors with their destination lists, the
// client watchdog and the pending trace sockets. Each is a small interface; the receiver, the
// remote control and the measured-data output implement them.
#pragma once

#include <cstdint>
#include <cstdio>

#include "OSLayer/sighandler.h"
#include "database/datatypes/sensfunc.h"
#include "database/datatypes/tracudp.h"
#include "database/parameter/error.h"
#include "database/parameter/parameterinterface.h"
#include "kernel/os.h"

class CDataContainer;
class CParameter;

// The receiver's services beside its setters. The client in slot 0 offers them when it
// implements this interface too.
class CReceiverServices {
 public:
  virtual ~CReceiverServices() = default;
  // Type 0 when the set may be applied, else the error to report.
  virtual CError checkConsistency(CParameter* pSet) = 0;
  virtual void OutputFailedModules(CParameterInterface* pClient) = 0;
  // Nonzero when the clock-origin element is to be updated.
  virtual int32_t setRtcTimeDate(uint64_t ullFirst, uint64_t ullSecond) = 0;
  virtual uint64_t getHRTime64() = 0;
  virtual int32_t getEEProm(int32_t a, int32_t b, uint32_t ulLength, uint8_t* pData) = 0;
  virtual int32_t setEEProm(int32_t a, int32_t b, uint32_t ulLength, uint8_t* pData) = 0;
};

// A remote client as the container sees it: its kind, its own sensor functions and its set-up.
// The remote sessions implement it beside the parameter interface.
class CRemoteClient {
 public:
  virtual ~CRemoteClient() = default;
  enum : int32_t { KIND_RS232_SCPI = 1, KIND_SOCKET_SCPI = 2, KIND_BINARY = 3 };

  virtual void init(CDataContainer* pDc, int32_t nSlot, int32_t a1, int32_t a2, int32_t a3, int32_t a4, int32_t a5,
                    int32_t a6) = 0;
  int32_t GetType() const { return m_nType; }
  const SENSFUNC_TYPE& GetSensorFunction() const { return m_SensorFunction; }
  // False when init could not give the client what it runs in (the host gave no process for it):
  // the container deletes it again and turns its connection away.
  virtual bool Started() const { return true; }

  int32_t m_nType = 0;             // the kind, set by the factory
  SENSFUNC_TYPE m_SensorFunction;  // what this client measures
};

// Makes remote clients by kind.
class CRemoteFactory {
 public:
  virtual ~CRemoteFactory() = default;
  // A new remote with its type word set, or null when the kind has no entry.
  virtual CParameterInterface* Create(uint32_t ulKind) = 0;
  virtual bool isValidID(uint32_t ulKind) = 0;
};

// One destination list of measured-data datagrams. It travels as a signal when another process
// asks for a copy; a copy holds the destinations, never their sockets, buffers or attributes.
class CDestinationList : public CSignal {
 public:
  enum : int32_t { SLOTS = 8, PRINT_MIN = 240 };
  CDestinationList() : CSignal(0) {}
  virtual void populate(const CDestinationList& source) { m_nClientIndex = source.m_nClientIndex; }
  virtual void SetOutputFlag(uint32_t ulAddress, bool bOn) {}
  // Binds pending connection i to its destination: 0 bound, 1 no destination wants it.
  virtual int32_t setTcpSocket(int32_t nPendingIndex) { return 1; }
  virtual void deleteUnUsedTCPConfigurations() {}
  // The text of slot i for the trace queries; empty below PRINT_MIN bytes.
  virtual void print(int32_t nSlot, char* pBuf, int32_t nLen, uint32_t ulTagMask, bool bTcp) const {
    if (pBuf != nullptr && nLen > 0) pBuf[0] = '\0';
  }
  virtual uint32_t getTags(int32_t nSlot) const { return 0; }
  virtual SENSFUNC_TYPE getFlags(int32_t nSlot) const { return SENSFUNC_TYPE(); }
  virtual bool isTcp(int32_t nSlot) const { return false; }
  virtual uint16_t getPortNum(int32_t nSlot) const { return 0; }
  int32_t getListLen() const { return SLOTS; }
  // Whom a client may register: itself or a loopback address, anybody when the receiver was
  // started to allow it.
  static bool DestinationAllowed(uint32_t ulDestination, uint32_t ulClient) {
    const bool ok = m_bAnyDestination || (ulDestination >> 24) == 127 || ulDestination == ulClient;
    if (!ok) TellRefused(ulDestination);
    return ok;
  }
  // A client's error says only "invalid string": the log names the rule and the way round it,
  // once for each address (the last few are remembered).
  static void TellRefused(uint32_t ulDestination) {
    static uint32_t s_aTold[8];
    static uint32_t s_nTold = 0;
    for (uint32_t i = 0; i < s_nTold && i < 8; ++i)
      if (s_aTold[i] == ulDestination) return;
    s_aTold[s_nTold++ % 8] = ulDestination;
    os::log("destination %u.%u.%u.%u refused: a client may name only its own or a loopback address "
            "(start kz720 with --any-destination to allow any)",
            unsigned(ulDestination >> 24), unsigned(ulDestination >> 16 & 0xFF), unsigned(ulDestination >> 8 & 0xFF),
            unsigned(ulDestination & 0xFF));
  }
  static inline bool m_bAnyDestination = false;
  void markInvalid() { m_ulInvalid = 1; }
  bool isInvalid() const { return m_ulInvalid != 0; }

  int32_t m_nClientIndex = 0;
  uint32_t m_ulInvalid = 0;
  CSignalHandler* m_pWatchdog = nullptr;
  class CPendingSockets* m_pPendingSockets = nullptr;
};

// A datagram distributor: packs what the container hands it for the destinations of its list.
class CDatagramSink {
 public:
  virtual ~CDatagramSink() = default;
  virtual void setDemodString(uint32_t ulMode, const char* pszName) {}
  virtual void setFrequency(uint32_t ulFreq) {}
  virtual void setXScanMode(int16_t sMode) {}
  virtual void setStateRxState(int16_t sState) {}
  virtual void flagChanges(int32_t nWhat) {}
  virtual void setTracUdp(TracUdp& request, CError& error) {}
  virtual void setTraceLevel(int16_t, bool) {}
  virtual void setTraceOffset(int32_t, bool) {}
  virtual void setTraceFStrength(int16_t, bool) {}
  virtual void setTraceAmAmPosAmNeg(int16_t, int16_t, int16_t, bool) {}
  virtual void setTraceFmFmPosFmNeg(int32_t, int32_t, int32_t, bool) {}
  virtual void setTracePm(int16_t, bool) {}
  virtual void setTraceBand(int32_t, bool) {}
  virtual void setTraceBearing(int16_t, int16_t, int16_t, int16_t, int16_t, bool) {}
  virtual void setTraceChannelFreq(int16_t, uint32_t, bool) {}
  virtual void setTraceLevelChannelFreqPScan(int32_t, int16_t*, int16_t*, uint32_t*, int32_t, int16_t*, int16_t*,
                                             uint32_t*) {}
  virtual void flushTraceCache() {}
  virtual void setTraceIFPan(int32_t, int16_t*, uint32_t, int32_t) {}
  virtual void setTraceVideoPan(int32_t, int16_t*, uint32_t, int32_t) {}
  virtual void setAudioData(int16_t, int16_t, char*, uint16_t, uint32_t, uint32_t, int32_t) {}
  virtual void setIFData(int16_t, int16_t, uint32_t, int16_t, uint16_t, uint64_t, uint64_t, int32_t, char*, uint16_t,
                         uint32_t, uint32_t, int32_t) {}
  virtual void setIFDataKorvo(char*, uint32_t) {}
  virtual void setVideoData(int16_t, int16_t, uint32_t, int16_t, uint16_t, uint64_t, uint64_t, char*, uint16_t) {}
  virtual int32_t setSelcallData(int16_t, const char*, int32_t, int32_t*) { return 0; }
  virtual void setTraceList(int32_t, int16_t*) {}
  virtual void setTraceListFlush() {}
};

// Accepted trace sockets not yet claimed by a destination list. Travels as a signal when
// another process asks for a copy.
class CPendingSockets : public CSignal {
 public:
  enum : int32_t { MAX_ENTRIES = 5, PRINT_MIN = 30 };
  struct Entry {
    int32_t m_nSocket;
    uint32_t m_ulAddress;
    uint16_t m_usPort;
    int32_t m_nSpare;
    CDestinationList* m_pOwner;
  };

  CPendingSockets() : CSignal(0) {}
  // Enters an accepted connection and has its events delivered to the calling process: its
  // index, negative when refused.
  virtual int32_t setSocket(int32_t nSocket, uint32_t ulAddress, uint16_t usPort) { return -1; }
  virtual void handleTcpEvt(CSignal* pEvent) {}
  // Data a client sent on a trace connection; false when the socket is none of these.
  virtual bool handleDataEvt(CSignal* pEvent) { return false; }
  // "address",port of entry i; nothing below PRINT_MIN bytes. Copies print too.
  void print(int32_t i, char* pBuf, int32_t nLen) const {
    if (pBuf == nullptr || nLen < PRINT_MIN || i < 0 || i >= m_nCount || i >= MAX_ENTRIES) return;
    const Entry& e = m_aEntry[i];
    std::snprintf(pBuf, size_t(nLen), "\"%u.%u.%u.%u\",%d", unsigned(e.m_ulAddress >> 24),
                  unsigned(e.m_ulAddress >> 16 & 0xFF), unsigned(e.m_ulAddress >> 8 & 0xFF),
                  unsigned(e.m_ulAddress & 0xFF), int(e.m_usPort));
  }

  Entry m_aEntry[MAX_ENTRIES] = {};
  int32_t m_nCount = 0;
};

// Makes what the container's Init creates: destination lists with their distributors, the
// client watchdog (a handler that gets a process of its own) and the pending-socket list.
class CContainerFactory {
 public:
  virtual ~CContainerFactory() = default;
  virtual CDestinationList* NewList() { return nullptr; }
  virtual CDatagramSink* NewDistributor(CDataContainer* pDc, CDestinationList* pList) { return nullptr; }
  virtual CSignalHandler* NewWatchdog(CDataContainer* pDc) { return nullptr; }
  virtual CPendingSockets* NewPendingSockets() { return nullptr; }
  // The device's sensor-function mask.
  virtual SENSFUNC_TYPE DeviceSensorMask() { return SENSFUNC_TYPE(0xFFFFFFFFu, 0xFFFFFFFFu); }
};
