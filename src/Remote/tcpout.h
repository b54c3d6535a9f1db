// The TCP transport of a session's output channel: answers collected in buffers of one TCP
// segment and ended with CR LF, the emulated serial poll ("&" and three digits) and the emulated
// service request "&SRQ". Sends never wait: what the socket does not take at once waits in a
// bounded queue of the output process, and a client that leaves it full past a time-out loses
// its connection, so a client that stops reading holds up nobody else. Such a connection ends as
// an end, not a reset: the sending side is shut behind what the host already holds, and the input
// process takes what the client still sends for a while before the socket is closed.
#pragma once

#include <cstdint>
#include <vector>

#include "Remote/scpiout.h"

class CSocketScpiOut : public CScpiOut {
 public:
  static constexpr long kSegment = 1460;
  // Unsent bytes one session may hold; tests change it.
  static size_t m_nQueueMax;
  // How long unsent bytes may wait without the client taking any; tests shorten it.
  static uint32_t m_ulStallMs;
  static constexpr uint32_t kRetryMs = 10;
  // What is taken of a client's bytes after its connection was shut: until it ends its side, no
  // byte came for m_ulDrainQuietMs, m_ulDrainMs passed or m_nDrainMax bytes came; tests change it.
  static uint32_t m_ulDrainQuietMs;
  static uint32_t m_ulDrainMs;
  static size_t m_nDrainMax;

  CSocketScpiOut();
  ~CSocketScpiOut() override;

  long Init(long lSocket) override;
  long Dispatcher(CSignal* pSig) override;
  void CmdProcessed(COMMAND_MODE_TYPE code, unsigned char query) override;
  void SetStatusbyte(long stb) override;
  void SetStatusbyteLeaveRsv(long stb) override;
  void Output() override;
  void Reset() override;
  void OutputStatusbyte() override;
  void MoveOutbufferDoIt(const char* text, long length, Boolean newPart, CTrace* trace) override;

  // ---- buffer operations ----
  virtual void AllocNewBuffer();
  virtual void SendBuffer();
  virtual void ResetBuffer();
  virtual void AddCharacter(long c);
  virtual void AddTraceData(CTrace* trace, long length);
  virtual void AddMem(const char* text, long length);
  // Text and CR LF at once, past the answer being collected; the text length, negative when the
  // channel is closed.
  virtual long SendDirect(const char* text, long length);

  // Makes the output process: it serves the requests and retries unsent bytes. mayRefuse: 0 when
  // the host gives no memory for it, where otherwise that ends the program.
  uint32_t CreateProcess(int prio, bool mayRefuse = false);
  int32_t GetSocket() const { return m_nSocket; }
  int32_t GetStatusbyte() const { return m_nStatusbyte; }
  size_t Unsent() const { return m_Queue.size() - m_nQueueHead; }
  bool IsShut() const { return m_bShut; }
  // The input process takes what the client sends after the shut from here on, to the drain's
  // bounds; the output process no longer wakes it.
  void DrainTaken() { m_bDrainTaken = true; }
  // The input process waits in its receive (or no longer does).
  void InputWaits(bool b) { m_bInputWaits = b; }

 protected:
  // Hands one buffer's bytes to the socket; the rest waits. A segment is one send.
  virtual void Transmit(const char* data, size_t length);
  // Sends what waits; drops the connection when it stalled too long.
  void Flush();
  void Shut();
  // A shut connection whose input process waited in its receive since the shut, for a client
  // that sends nothing: once the drain's quiet time has passed, the receive returns, and the
  // session ends. An input process that was at work looks at the shut itself before it waits.
  void WakeInput();
  void ProcessLoop();
  void ClearMessageAvailable();

  int32_t m_nSocket = -1;
  int32_t m_nStatusbyte = 0;
  char m_acBuffer[kSegment] = {};
  int32_t m_nBufferLength = 0;
  int32_t m_nSrqPending = 0;
  std::vector<char> m_Queue;
  size_t m_nQueueHead = 0;
  uint64_t m_ullStallStart = 0;
  bool m_bShut = false;
  uint64_t m_ullShutAt = 0;
  bool m_bDrainTaken = false;
  bool m_bInputWaits = false;
  bool m_bWakeDone = false;
  bool m_bStopped = false;
};
