// The serial link of the RS-232 SCPI session: the platform's UART driver, a send process and a
// receive process, data in pooled message signals (at most 50 of each direction in flight), flow
// control on the receive pool, optional byte escaping, and line errors told to handlers.
#pragma once

#include <cstdint>

#include "OSLayer/sighandler.h"
#include "serial/sccuart.h"

class CRS232;

enum : uint32_t {
  SIG_RS232_RX = 0x190000,
  SIG_RS232_TX = 0x190001,
  SIG_RS232_TX_DONE = 0x190002,
  SIG_RS232_ERROR = 0x190003,
  SIG_RS232_CLEAR_TX = 0x190004,
};

// Received bytes; the link's consumer takes them from m_nOffset on.
class CRS232MessageRx : public CQueuedSignal {
 public:
  static constexpr uint32_t kCapacity = 100;
  CRS232MessageRx() : CQueuedSignal(SIG_RS232_RX) {}
  uint32_t Remaining() const { return m_nLength - m_nOffset; }

  uint32_t m_nCapacity = kCapacity;
  uint32_t m_nLength = 0;
  uint32_t m_nOffset = 0;
  uint8_t m_aData[kCapacity];
};

class CRS232MessageTx : public CQueuedSignal {
 public:
  static constexpr uint32_t kCapacity = 1661;
  CRS232MessageTx() : CQueuedSignal(SIG_RS232_TX) {}
  uint32_t Free() const { return m_nCapacity - m_nLength; }
  bool Full() const { return m_nLength >= m_nCapacity; }
  // Appends up to the capacity; returns how many bytes were taken.
  uint32_t Append(const uint8_t* p, uint32_t n);
  void Reset() {
    m_nLength = 0;
    m_bEscaped = false;
  }
  // Escapes the bytes in place (the data area holds twice the capacity) and marks the message.
  void Escape();

  uint32_t m_nCapacity = kCapacity;
  uint32_t m_nLength = 0;
  bool m_bEscaped = false;   // already escaped, or a terminator that is never escaped
  uint8_t m_aData[2 * kCapacity];
  uint8_t m_aCopy[kCapacity];
};

// Line-error bits (the driver's codes, or 0x10004 when the receive pool is exhausted).
class CRS232MessageEx : public CSignal {
 public:
  CRS232MessageEx(uint32_t bits, CRS232* link) : CSignal(SIG_RS232_ERROR), m_nBits(bits), m_pLink(link) {}
  uint32_t m_nBits;
  CRS232* m_pLink;
};

class CRS232ClearTxQueue : public CSignal {
 public:
  CRS232ClearTxQueue() : CSignal(SIG_RS232_CLEAR_TX) {}
};

// The receive side: hands driver blocks to the consumers.
class CRxHandler : public CSignalHandler {
 public:
  explicit CRxHandler(CRS232* link) : m_pLink(link) {}
  long Dispatcher(CSignal* sig) override;

 private:
  CRS232* m_pLink;
};

class CRS232 : public CSignalHandler {
 public:
  static constexpr int kPoolUnits = 50;
  static constexpr int kFlowStop = 12;     // free receive units at or below which the peer is held
  static constexpr int kFlowResume = 36;   // free receive units at or above which it goes on
  static constexpr int kMaxHandlers = 10;
  static constexpr uint32_t kDriverBuffer = 8192;
  static constexpr int kBaudCount = 11;
  static const long m_BaudrateTable[kBaudCount];
  static const SCC_CALLBACKS m_dcFuncs;

  CRS232();
  ~CRS232() override;

  static long ConvBaudRateEnum(long index);

  long Open(const char* name, long unit, long baud, long parity, long stopBits, long dataBits, long handshake,
            char endChar, long value1101, char endChar2);
  virtual long SetSerialParameters(long baud, long parity, long stopBits, long dataBits, long handshake,
                                   char endChar, long value1101, char endChar2);
  long ChangeModes(long baud, long parity, long stopBits, long dataBits);
  long Close();

  long Write(CRS232MessageTx* message);
  CRS232MessageTx* TxAlloc();
  // 0 on a message (escapes removed when escaping is on), -1 on a time-out; 0xFFFFFFFF waits for ever.
  long Read(CRS232MessageRx** message, unsigned long timeout);
  // Waits for data, then returns what is queued, at most max bytes.
  long Recv(unsigned char* buffer, long max);
  // Gives a consumed receive message back (and lets a held peer go on).
  void RxDestroy(CRS232MessageRx* message);

  void SetRxProcess(CSignalHandler* h);
  CSignalHandler* GetRxProcess() const;
  void SetErrorProcess(CSignalHandler* h);
  void ClearTxQueue();
  void ClearRxQueue() {}
  void SetByteEscaping(bool on);
  bool GetByteEscaping() const { return m_bByteEscaping; }
  bool GetEscapePending() const { return m_bEscapePending; }

  long Dispatcher(CSignal* sig) override;
  void GetFilter(uint32_t* list, uint32_t max) override;

  // State for tests and diagnostics.
  bool IsOpen() const { return m_nUnit >= 0; }
  bool GetFlowStopped() const { return m_bFlowStopped; }
  uint32_t GetErrorCount() const { return m_nErrorCount; }
  uint32_t GetLastError() const { return m_nLastError; }
  int FreeRxUnits() const;
  int FreeTxUnits() const;

 private:
  friend class CRxHandler;
  static void* CbAlloc(void* ctx, uint8_t** data, uint32_t* capacity);
  static void CbFree(void* ctx, void* message);
  static void CbError(void* ctx, uint32_t bits);
  static void CbReceived(void* ctx, void* message, uint32_t length);
  static void CbSent(void* ctx, void* message);

  void ReceiveCallback(CRS232MessageRx* message);
  void TellErrorHandlers(uint32_t bits);
  long SetFlow(long value);
  long OpenUnit();
  void Unescape(CRS232MessageRx* message);
  void EndProcesses();

  long m_nHandle = -1;
  const SCCUART_FUNCTIONS* m_pFuncs = nullptr;
  long m_nUnit = -1;
  long m_nOpenUnit = -1;   // the unit Open was given, for ChangeModes
  long m_nBaud = 0, m_nParity = 0, m_nStopBits = 0, m_nDataBits = 0, m_nHandshake = 0;
  char m_cEndChar = 0, m_cEndChar2 = 0;
  long m_nValue1101 = 0;
  os::Semaphore* m_pTxPool = nullptr;
  os::Semaphore* m_pRxPool = nullptr;
  uint32_t m_nErrorCount = 0;
  uint32_t m_nLastError = 0;
  CSignalHandler* m_apRx[kMaxHandlers] = {};
  uint32_t m_aRxPid[kMaxHandlers] = {};
  int m_nRx = 0;
  CRS232MessageRx* m_pPending = nullptr;
  CRS232MessageTx* m_pTxInHand = nullptr;   // the message the send process is writing
  CRxHandler m_RxHandler;
  bool m_bFlowStopped = false;
  CSignalHandler* m_apErr[kMaxHandlers] = {};
  int m_nErr = 0;
  bool m_bByteEscaping = false;
  bool m_bEscapePending = false;
  int m_nDriverProcs = 0;
  uint32_t m_aDriverPid[2] = {};
  uint32_t m_nRxPid = 0;
  uint32_t m_nTxPid = 0;
  int m_nRxInFlight = 0;   // driver blocks on their way to the receive process
  bool m_bClosed = true;
};
