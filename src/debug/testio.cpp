/*
 * Frames formatted text into messages for a trace server over TCP, reads typed characters back,
 * and sends text and raw data to it as UDP datagrams. Open and OpenArg lead to Connect, which
 * creates the optional handler process, connects with retries and posts the terminal to the
 * handler, whose Dispatcher runs the callback. Output goes through SendV and Print, line input
 * through Scanf and Getch. A negative m_nSocket marks the terminal as not connected. The datagram
 * sockets are static and need no open terminal.
 */
#include "debug/testio.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "inet/inet.h"
#include "kernel/os.h"

uint32_t CTestIO::m_nIPTraceServer = 0;
// Both datagram sockets are made at first use and then kept for the whole class; a negative value
// means not made yet.
long CTestIO::m_nDatagramSocketID = -1;
long CTestIO::m_nRawDatagramSocketID = -1;

namespace {

// Formats into pBuf (room for TEXT_MAX characters and a terminator), cutting what is longer; the
// text length, or -1 when the text does not format.
long FormatText(char* pBuf, const char* pszFormat, va_list args) {
  // vsnprintf returns the length the uncut text would have, so a text of 600 characters gives n =
  // 600 and is reported as 511.
  const int n = std::vsnprintf(pBuf, size_t(CTestIO::TEXT_MAX) + 1, pszFormat, args);
  if (n < 0) return -1;
  return n > CTestIO::TEXT_MAX ? CTestIO::TEXT_MAX : n;
}

}  // namespace

// ---- the handler process ------------------------------------------------------------------------

long CTestIOHandler::Dispatcher(CSignal* pSig) {
  if (pSig->GetSigNoRoot() != CTestIORegister::SIGNO) return 0;
  CTestIO* pTestIO = static_cast<CTestIORegister*>(pSig)->m_pTestIO;
  // The signal is freed before the callback runs, because a callback that closes the terminal ends
  // this process and would not come back here.
  delete pSig;
  if (pTestIO != nullptr) pTestIO->Callback();
  return 1;
}

// ---- the terminal -------------------------------------------------------------------------------

CTestIO::CTestIO(const char* pszName) {
  std::snprintf(m_szName, sizeof m_szName, "%s", pszName != nullptr ? pszName : "CTestIO");
}

CTestIO::~CTestIO() {
  // Kernel calls: a kill that arrives at one is carried out after the destructor, not thrown out of it.
  os::NoUnwind inDestructor;
  // In a destructor this runs CTestIO's own Close, even if a derived class overrides it.
  Close();
}

void CTestIO::Open(void (*pfnCallback)()) {
  if (m_nSocket >= 0 || m_pHandler != nullptr) Close();
  m_pfnCallback = pfnCallback;
  // Callback prefers the function with an argument, so one left from an earlier OpenArg has to be
  // cleared.
  m_pfnCallbackArg = nullptr;
  Connect();
}

void CTestIO::OpenArg(void (*pfnCallback)(void*), void* pArgument) {
  if (m_nSocket >= 0 || m_pHandler != nullptr) Close();
  m_pArgument = pArgument;
  m_pfnCallback = nullptr;
  m_pfnCallbackArg = pfnCallback;
  Connect();
}

void CTestIO::Connect() {
  if (m_pfnCallback != nullptr || m_pfnCallbackArg != nullptr) {
    // The handler is created before the connection is tried but started only once it stands; if no
    // attempt succeeds, EndHandler removes it without the closing wait.
    m_pHandler = new CTestIOHandler;
    CSignalHandler::CreateGenericProcess(2000, 30, m_pHandler, m_szName);
  }
  const uint32_t ulAddress = ServerAddress();
  const uint16_t usPort = ServerPort(PORT_TERMINAL);
  // Up to 50 attempts with 100 ms between them, so the delays alone add up to about 5 seconds. An
  // unknown address or port skips the loop.
  for (int32_t i = 0; ulAddress != 0 && usPort != 0 && i < CONNECT_ATTEMPTS; ++i) {
    const long s = CreateSocket(inet::kStream);
    if (s < 0) break;
    int nError = 0;
    if (Connect(s, ulAddress, usPort, &nError) == 0) {
      m_nSocket = s;
      break;
    }
    CloseSocket(s);
    // Only a server that is not up yet is worth waiting for.
    if (nError != inet::kECONNRESET && nError != inet::kEHOSTUNREACH) break;
    os::delay(RETRY_MS);
  }
  if (m_nSocket >= 0) {
    // The opening message goes out before the handler starts, so output from the callback cannot
    // reach the server ahead of it.
    Send(MSG_OPENED, "%s", m_szName);
    if (m_pHandler != nullptr) {
      m_pHandler->StartProcess();
      m_pHandler->Send(new CTestIORegister(this));
    }
  } else if (m_pHandler != nullptr) {
    EndHandler(false);
  }
}

long CTestIO::Connect(long s, uint32_t ulAddress, uint16_t usPort, int* pError) {
  const long r = ConnectSocket(s, ulAddress, usPort);
  if (r < 0 && pError != nullptr) *pError = inet::error();
  return r < 0 ? -1 : 0;
}

void CTestIO::Close() {
  const bool bWasConnected = m_nSocket >= 0;
  if (bWasConnected) {
    Send(MSG_CLOSES, "%s", m_szName);
    CloseSocket(m_nSocket);
  }
  // Cleared before EndHandler, which may end the calling process. A second Close then finds
  // neither socket nor handler and does nothing.
  m_nSocket = -1;
  if (m_pHandler != nullptr) EndHandler(bWasConnected);
}

void CTestIO::EndHandler(bool bWasConnected) {
  CTestIOHandler* pHandler = m_pHandler;
  m_pHandler = nullptr;
  // The process id is read while the handler still exists. The kill comes last, since nothing
  // after it would run when the caller is that process.
  const uint32_t ulPid = pHandler->GetPid();
  const bool bOwnProcess = ulPid == os::current_process();
  // The server gets time to show the last lines before the process goes.
  if (bWasConnected && bOwnProcess) os::delay(CLOSE_WAIT_MS);
  CSignalHandler::DeRegisterHandler(pHandler);
  delete pHandler;
  // From the handler's own process this ends the caller.
  if (ulPid != 0) os::kill_proc(ulPid);
}

// The connection is over: nothing more is sent, but the socket is still given back.
void CTestIO::Disconnected() {
  // With the socket already given back and cleared, Close sends no closing message and EndHandler
  // skips the wait.
  if (m_nSocket >= 0) CloseSocket(m_nSocket);
  m_nSocket = -1;
  Close();
}

void CTestIO::Callback() {
  if (m_pfnCallbackArg != nullptr)
    m_pfnCallbackArg(m_pArgument);
  else if (m_pfnCallback != nullptr)
    m_pfnCallback();
}

// ---- output -------------------------------------------------------------------------------------

char* CTestIO::Print(MSG_TYPE type, long& nLength, const char* pszFormat, va_list args) {
  // Set first, so that the early returns below report failure.
  nLength = -1;
  if (m_nSocket < 0 || pszFormat == nullptr) return nullptr;
  char* pBuf = new char[MESSAGE_LEN];
  // The text is written straight behind the header: 5 + 511 characters and the terminator fill the
  // 517 bytes exactly.
  const long n = FormatText(pBuf + HEADER_LEN, pszFormat, args);
  if (n < 0) {
    delete[] pBuf;
    return nullptr;
  }
  pBuf[0] = char(type);
  pBuf[1] = char(0x00);
  pBuf[2] = char(0xFF);
  // Low byte first: a text of 300 characters (0x12C) is sent as 0x2C, 0x01. The terminator is not
  // counted, so "hello" makes a message of 10 bytes.
  pBuf[3] = char(n & 0xFF);
  pBuf[4] = char(n >> 8);
  nLength = n + HEADER_LEN;
  return pBuf;
}

char* CTestIO::Print(MSG_TYPE type, long& nLength, const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  char* p = Print(type, nLength, pszFormat, args);
  va_end(args);
  return p;
}

bool CTestIO::SendV(MSG_TYPE type, const char* pszFormat, va_list args) {
  long nLength = 0;
  // Owned here: a process killed while it sends unwinds through this frame.
  const std::unique_ptr<char[]> pBuf(Print(type, nLength, pszFormat, args));
  if (pBuf == nullptr) return false;
  // A partly sent message counts as failed.
  return SocketSend(m_nSocket, pBuf.get(), nLength) == nLength;
}

bool CTestIO::Send(MSG_TYPE type, const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  const bool b = SendV(type, pszFormat, args);
  va_end(args);
  return b;
}

void CTestIO::Printf(const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  SendV(MSG_OUTPUT, pszFormat, args);
  va_end(args);
}

void CTestIO::InPrintf(const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  SendV(MSG_PROMPT, pszFormat, args);
  va_end(args);
}

void CTestIO::EchoChar(long c) { Send(MSG_ECHO, "%c", int(c & 0xFF)); }

// A switch changes only when the server was told.
void CTestIO::Switch(long& nFlag, bool bOn, MSG_TYPE type) {
  // Asking for the state already in force sends nothing.
  if ((nFlag != 0) == bOn) return;
  if (Send(type, "%s", m_szName)) nFlag = bOn ? 1 : 0;
}

void CTestIO::LogOn() { Switch(m_nLogging, true, MSG_LOG_ON); }
void CTestIO::LogOff() { Switch(m_nLogging, false, MSG_LOG_OFF); }
void CTestIO::QuietOn() { Switch(m_nQuiet, true, MSG_QUIET_ON); }
void CTestIO::QuietOff() { Switch(m_nQuiet, false, MSG_QUIET_OFF); }

// ---- input --------------------------------------------------------------------------------------

int CTestIO::Getch() {
  uint8_t aMsg[4];
  for (;;) {
    if (m_nSocket < 0) return 0;
    long n = SocketRecv(m_nSocket, aMsg, sizeof aMsg);
    if (n <= 0) break;
    if (aMsg[0] == MSG_CLOSES) {
      // The server wants the terminal closed: wait for it to go.
      while (SocketRecv(m_nSocket, aMsg, sizeof aMsg) > 0) {
      }
      break;
    }
    if (aMsg[0] != MSG_ECHO) continue;
    // TCP may deliver the 4 bytes in pieces. If the first read gave 1 byte, this asks for the
    // other 3 before the character in the last byte is used.
    while (n < long(sizeof aMsg)) {
      const long k = SocketRecv(m_nSocket, aMsg + n, long(sizeof aMsg) - n);
      if (k <= 0) {
        Disconnected();
        return 0;
      }
      n += k;
    }
    return aMsg[3];
  }
  // When called from the handler's process, this does not return, because closing ends that
  // process.
  Disconnected();
  return 0;
}

int CTestIO::Scanf(const char* pszFormat, ...) {
  int32_t i = 0;
  int c = 0;
  do {
    c = Getch();
    if (c == 0) return 0;
    // The bound keeps i at 511 or less, so the terminator still fits into the 512 bytes of the
    // line.
    if (c != 8 && i <= LINE_LEN - 2) {
      m_szLine[i++] = char(c);
      EchoChar(c);
    } else if (c == 8 && i > 0) {
      // Back, space, back wipes the character from the screen. A backspace on an empty line is
      // ignored and not echoed.
      --i;
      EchoChar(8);
      EchoChar(' ');
      EchoChar(8);
    }
  } while (c != 13 && i <= LINE_LEN - 2);
  EchoChar(10);
  // The line ends in a line feed in place of its last character.
  if (i == 0) i = 1;
  // Typing 42 and return stores three characters, i = 3; the return is replaced and vsscanf sees
  // "42" and a line feed.
  m_szLine[i - 1] = '\n';
  m_szLine[i] = '\0';
  va_list args;
  va_start(args, pszFormat);
  const int r = std::vsscanf(m_szLine, pszFormat, args);
  va_end(args);
  return r;
}

// ---- datagrams ----------------------------------------------------------------------------------

uint32_t CTestIO::ServerAddress() {
  // A PPP peer takes precedence over the configured trace server.
  const uint32_t ulPpp = GetPPPAddr();
  return ulPpp != 0 ? ulPpp : m_nIPTraceServer;
}

// The server's ports move with the receiver's own.
uint16_t CTestIO::ServerPort(uint16_t usPort) {
  // Computed in a signed long so that a negative offset does not wrap. Port 700 with offset 1000
  // gives 1700; with offset -700 it gives 0, which the callers take as no port.
  const long n = long(usPort) + inet::config().portOffset;
  return n > 0 && n <= 65535 ? uint16_t(n) : 0;
}

long CTestIO::OpenDatagramSocket(uint16_t usPort) {
  const uint32_t ulAddress = ServerAddress();
  const uint16_t usHostPort = ServerPort(usPort);
  if (ulAddress == 0 || usHostPort == 0) return -1;
  const long s = CreateSocket(inet::kDgram);
  if (s < 0) return -1;
  // Connecting a datagram socket fixes its peer, so later sends need no address.
  if (ConnectSocket(s, ulAddress, usHostPort) < 0) {
    CloseSocket(s);
    return -1;
  }
  return s;
}

long CTestIO::DGPrintf(const char* pszFormat, ...) {
  if (m_nDatagramSocketID < 0) {
    const long s = OpenDatagramSocket(PORT_TEXT);
    if (s < 0) return -1;
    // Another process may have made one while this one waited.
    if (m_nDatagramSocketID >= 0) {
      CloseSocket(s);
    } else {
      m_nDatagramSocketID = s;
      char szCreated[40];
      const int n = std::snprintf(szCreated, sizeof szCreated, "Created DGSocket %ld\n", s);
      // n + 1 sends the terminator too, as for the other texts on this socket.
      SocketSend(s, szCreated, n + 1);
    }
  }
  if (pszFormat == nullptr) return -1;
  const std::unique_ptr<char[]> pBuf(new char[MESSAGE_LEN]);
  va_list args;
  va_start(args, pszFormat);
  const long n = FormatText(pBuf.get(), pszFormat, args);
  va_end(args);
  return n < 0 ? -1 : SocketSend(m_nDatagramSocketID, pBuf.get(), n + 1);
}

long CTestIO::DGRaw(const char* pData, long nLength) {
  // Null data with a positive length counts as wholly unsent; a length of zero or less returns 0.
  if (pData == nullptr || nLength <= 0) return nLength > 0 ? nLength : 0;
  if (m_nRawDatagramSocketID < 0) {
    const long s = OpenDatagramSocket(PORT_RAW);
    if (s < 0) return nLength;
    if (m_nRawDatagramSocketID >= 0) {
      CloseSocket(s);
    } else {
      m_nRawDatagramSocketID = s;
      // The notice goes out on the text socket, so the raw socket carries nothing but the caller's
      // data.
      DGPrintf("Created Raw DGSocket %ld\n", s);
      SocketIOCtl(s, true);
    }
  }
  while (nLength > 0) {
    // 150000 bytes go as 65507, 65507 and 18986. If the second datagram fails, the result is
    // 84493.
    const long nChunk = nLength < long(MAX_DATAGRAM) ? nLength : long(MAX_DATAGRAM);
    const long n = SocketSend(m_nRawDatagramSocketID, pData, nChunk);
    // A datagram goes whole or not at all; what failed counts as not sent.
    if (n != nChunk) break;
    pData += n;
    nLength -= n;
  }
  return nLength;
}

// ---- the socket layer ---------------------------------------------------------------------------

long CTestIO::CreateSocket(int nType) { return inet::socket(inet::Type(nType)); }
long CTestIO::CloseSocket(long s) { return inet::close(int(s)); }
long CTestIO::SocketSend(long s, const void* pBuf, long nLen) {
  // A negative length is refused here, since the cast to size_t would turn it into a huge one.
  return nLen < 0 ? -1 : inet::send(int(s), pBuf, size_t(nLen));
}
long CTestIO::SocketRecv(long s, void* pBuf, long nLen) { return nLen < 0 ? -1 : inet::recv(int(s), pBuf, size_t(nLen)); }
long CTestIO::ConnectSocket(long s, uint32_t ulAddress, uint16_t usPort) {
  return inet::connect(int(s), inet::Addr{ulAddress, usPort});
}
long CTestIO::SocketIOCtl(long s, bool bNonBlocking) { return inet::set_nonblocking(int(s), bNonBlocking); }

// ---- contract hooks -----------------------------------------------------------------------------

void _Q_require(const char*, int) {}
void _Q_assert(const char*, int) {}
void _Q_ensure(const char*, int) {}
extern "C" void ose_assertion_failed(const char*, const char*, unsigned) {}
