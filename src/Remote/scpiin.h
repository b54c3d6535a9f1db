// The input side of a SCPI session: the handler of the session's input process. It receives the
// client's bytes and hands them to the session's parser, which runs the command actions there.
#pragma once

#include <cstdint>

#include "OSLayer/sighandler.h"
#include "OSLayer/inputpace.h"

class CScpiOut;
class CSocketScpiOut;
class CParser;
class CRemote;
class CRS232;

inline constexpr uint32_t SIG_SCPI_IN_START = 0x120000;

class CScpiIn : public CSignalHandler {
 public:
  virtual long Init(long lChannel) = 0;
  // The serial link behind a serial session; null on TCP.
  virtual CRS232* getRS232() { return nullptr; }

  void SetScpiOut(CScpiOut* pOut) { m_pScpiOut = pOut; }
  void SetParser(CParser* pParser) { m_pParser = pParser; }
  void SetRemote(CRemote* pRemote) { m_pRemote = pRemote; }
  CInputPace& Pace() { return m_Pace; }

 protected:
  CScpiOut* m_pScpiOut = nullptr;
  CParser* m_pParser = nullptr;
  CRemote* m_pRemote = nullptr;
  CInputPace m_Pace;
};

// The start signal of the receive loop: the first signal the input process finds.
class CNewSocketIn : public CSignal {
 public:
  explicit CNewSocketIn(CScpiIn* pIn) : CSignal(SIG_SCPI_IN_START), m_pIn(pIn) {}
  CScpiIn* m_pIn;
};

class CSocketScpiIn : public CScpiIn {
 public:
  static constexpr uint32_t kBufferSize = 2048;

  long Init(long lSocket) override;
  long Dispatcher(CSignal* pSig) override;
  void RegisterCallback(uint32_t pid) override;
  // Receives and parses until the connection ends; then closes the session and ends the process.
  virtual void MainLoop();

  int32_t GetSocket() const { return m_nSocket; }

 protected:
  // After the output channel shut a connection for unread answers: takes and drops what the
  // client still sends, to the bounds of CSocketScpiOut, so that the close reaches the client as
  // the end of its answers rather than as a reset.
  void Drain(CSocketScpiOut& out);

  int32_t m_nSocket = -1;
  char m_acBuffer[kBufferSize] = {};
};
