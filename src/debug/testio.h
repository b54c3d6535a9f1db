// The debug terminal: framed text over TCP to a trace server (output, prompts, line input with
// echo, logging and quiet switches), optionally with a caller's function running in a process of
// its own; and two class-wide calls that send text and raw data to the same server as UDP
// datagrams. The class also keeps the trace server's address for the whole firmware.
//
// Messages to the server: {u8 type, 0x00, 0xFF, u16 text length low byte first} and the text.
// Messages from the server: 4 bytes {u8 type, 2 bytes, u8 character}; type 8 is a typed
// character, type 1 asks the terminal to close.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "OSLayer/sighandler.h"

enum MSG_TYPE : uint8_t {
  MSG_OPENED = 0,
  MSG_CLOSES = 1,
  MSG_OUTPUT = 2,
  MSG_PROMPT = 3,
  MSG_LOG_ON = 4,
  MSG_LOG_OFF = 5,
  MSG_QUIET_ON = 6,
  MSG_QUIET_OFF = 7,
  MSG_ECHO = 8,
};

class CTestIO;

class CTestIORegister : public CSignal {
 public:
  enum : uint32_t { SIGNO = 0x80000 };
  explicit CTestIORegister(CTestIO* p) : CSignal(SIGNO), m_pTestIO(p) {}
  CTestIO* m_pTestIO;
};

// Runs the terminal's callback in the terminal's own process.
class CTestIOHandler : public CSignalHandler {
 public:
  long Dispatcher(CSignal* pSig) override;
};

class CTestIO {
 public:
  enum : int32_t {
    HEADER_LEN = 5,
    TEXT_MAX = 511,                          // longer texts are cut
    MESSAGE_LEN = HEADER_LEN + TEXT_MAX + 1,  // 517: header, text and its terminator
    LINE_LEN = 512,
    NAME_LEN = 32,
    CONNECT_ATTEMPTS = 50,
    RETRY_MS = 100,
    CLOSE_WAIT_MS = 1000,
    MAX_DATAGRAM = 65507,  // the largest UDP payload over IPv4
  };
  enum : uint16_t { PORT_TERMINAL = 700, PORT_TEXT = 701, PORT_RAW = 702 };

  explicit CTestIO(const char* pszName = nullptr);
  virtual ~CTestIO();

  virtual void Open(void (*pfnCallback)());
  virtual void OpenArg(void (*pfnCallback)(void*), void* pArgument);
  virtual void Close();
  virtual void Printf(const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
  virtual void InPrintf(const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
  virtual int Scanf(const char* pszFormat, ...) __attribute__((format(scanf, 2, 3)));
  virtual int Getch();
  virtual void LogOn();
  virtual void LogOff();
  virtual void QuietOn();
  virtual void QuietOff();
  virtual void Callback();
  // A message of the type: a new buffer of MESSAGE_LEN bytes the caller frees with delete[], and
  // its length; null and -1 when not connected or the text does not format.
  virtual char* Print(MSG_TYPE type, long& nLength, const char* pszFormat, va_list args);
  virtual char* Print(MSG_TYPE type, long& nLength, const char* pszFormat, ...);
  virtual void EchoChar(long c);

  bool IsLogging() const { return m_nLogging != 0; }
  bool IsQuiet() const { return m_nQuiet != 0; }
  long GetSocketID() const { return m_nSocket; }
  const char* GetInstance() const { return m_szName; }

  static void SetIPTraceServer(uint32_t ulAddress) { m_nIPTraceServer = ulAddress; }
  static uint32_t GetIPTraceServer() { return m_nIPTraceServer; }
  // One datagram with the text and its terminator: bytes sent, -1 when no socket could be set up.
  static long DGPrintf(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
  // Datagrams of the data: the bytes not sent (0 when all went).
  static long DGRaw(const char* pData, long nLength);

  static long CreateSocket(int nType);
  static long CloseSocket(long s);
  static long SocketSend(long s, const void* pBuf, long nLen);
  static long SocketRecv(long s, void* pBuf, long nLen);
  static long ConnectSocket(long s, uint32_t ulAddress, uint16_t usPort);
  static long SocketIOCtl(long s, bool bNonBlocking);
  static long SetSocketOption(long, int, int, int) { return 0; }
  static long SetSocketOwner(long, uint32_t) { return 0; }
  // The peer of a PPP interface, 0 without one (the simulated stack has none).
  static uint32_t GetPPPAddr() { return 0; }

  static uint32_t m_nIPTraceServer;  // host order; 0: not set, nothing is connected
  static long m_nDatagramSocketID;
  static long m_nRawDatagramSocketID;

 protected:
  // One connection attempt: 0, or -1 with the stack's error number in *pError.
  virtual long Connect(long s, uint32_t ulAddress, uint16_t usPort, int* pError);

 private:
  void Connect();
  bool Send(MSG_TYPE type, const char* pszFormat, ...) __attribute__((format(printf, 3, 4)));
  bool SendV(MSG_TYPE type, const char* pszFormat, va_list args);
  void Switch(long& nFlag, bool bOn, MSG_TYPE type);
  void Disconnected();
  void EndHandler(bool bWasConnected);
  // The trace server (or the PPP peer), 0 when none is known.
  static uint32_t ServerAddress();
  static uint16_t ServerPort(uint16_t usPort);
  // A datagram socket connected to the server's port, -1 when none could be set up.
  static long OpenDatagramSocket(uint16_t usPort);

  long m_nSocket = -1;
  char m_szLine[LINE_LEN] = {};
  long m_nLogging = 0;
  long m_nQuiet = 0;
  char m_szName[NAME_LEN] = {};
  void* m_pArgument = nullptr;
  CTestIOHandler* m_pHandler = nullptr;
  void (*m_pfnCallback)() = nullptr;
  void (*m_pfnCallbackArg)(void*) = nullptr;
};

// Contract and assertion hooks of the system: they do nothing.
void _Q_require(const char* pszFile, int nLine);
void _Q_assert(const char* pszFile, int nLine);
void _Q_ensure(const char* pszFile, int nLine);
extern "C" void ose_assertion_failed(const char* pszExpression, const char* pszFile, unsigned nLine);
