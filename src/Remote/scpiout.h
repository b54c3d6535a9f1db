// The output side of a SCPI session. It runs in the session's output process and owns what
// reaches the client: query answers collected part by part and sent when the program message
// ends, the measurement traces TRACe:DATA? reads, the serial-poll answer and the service request.
// The input process reaches it only through request signals (root 0x140000); the status
// registers live in the same process and call it directly. The transport (TCP, serial) brings
// the buffers and the sends.
#pragma once

#include <cstdint>

#include "OSLayer/sighandler.h"
#include "Remote/posted.h"

using COMMAND_MODE_TYPE = uint32_t;

class CState;
class CTrace;
class CRemoteMTrace;
class CRemoteITrace;
class CRemoteIFPanTrace;
class CVN460State;

enum : uint32_t {
  SIG_OUT_ABORT = 0x140000,
  SIG_OUT_QUERY = 0x140001,
  SIG_OUT_EOS = 0x140002,
  SIG_OUT_MESSAGE = 0x140003,
  SIG_OUT_MESSAGE_CONTD = 0x140004,
  SIG_OUT_READ_STB = 0x140005,
  SIG_OUT_MI_TRACES = 0x140006,
  SIG_OUT_XFER_TRACE = 0x140007,
  SIG_OUT_SET_TRACE_LIMIT = 0x140009,
  SIG_OUT_TRACE_LIMIT = 0x14000A,
  SIG_OUT_TRACE_POINTS = 0x14000B,
  SIG_OUT_IFPAN_TRACE = 0x14000C,
  SIG_OUT_STOP = 0x14000D,
  SIG_OUT_PARAMETER = 0x14000E,
  // What the data container tells the session, folded (CNotes).
  SIG_OUT_NOTES = 0x14000F,
  // Answered once everything queued before it is taken.
  SIG_OUT_SYNC = 0x140010,
};

// Answer text handed over by the input process, which waits until it is copied.
class CMessageSignal : public CSignal {
 public:
  CMessageSignal(uint32_t root, const char* pText, long lLength) : CSignal(root), m_pText(pText), m_lLength(lLength) {}
  const char* m_pText;
  long m_lLength;
};

class CXferTraceSignal : public CSignal {
 public:
  CXferTraceSignal(int32_t trace, bool text, bool swap)
      : CSignal(SIG_OUT_XFER_TRACE), m_nTrace(trace), m_bText(text), m_bSwap(swap) {}
  int32_t m_nTrace;
  bool m_bText;
  bool m_bSwap;
};

class CSetTraceLimitSignal : public CSignal {
 public:
  CSetTraceLimitSignal(int16_t trace, uint16_t percent)
      : CSignal(SIG_OUT_SET_TRACE_LIMIT), m_sTrace(trace), m_usPercent(percent) {}
  int16_t m_sTrace;
  uint16_t m_usPercent;
};

class COutputTraceLimitSignal : public CSignal {
 public:
  explicit COutputTraceLimitSignal(int16_t trace) : CSignal(SIG_OUT_TRACE_LIMIT), m_sTrace(trace) {}
  int16_t m_sTrace;
};

class COutputTracePointsSignal : public CSignal {
 public:
  COutputTracePointsSignal(int16_t trace, int16_t which)
      : CSignal(SIG_OUT_TRACE_POINTS), m_sTrace(trace), m_sWhich(which) {}
  int16_t m_sTrace;
  int16_t m_sWhich;
};

class CParameterBase;

// The text form of a change set (signal 0x14000e), printed where the set lives: what is printed
// leaves the set, what did not fit stays there for the next print.
class CParameterText : public CSignal {
 public:
  // Prints set into a new signal; null when it cannot be printed. In the data container's
  // process only (it prints into one buffer of kParamTextSize bytes).
  static CParameterText* Print(CParameterBase& set);
  const char* Text() const { return reinterpret_cast<const char*>(this + 1); }
  int32_t m_nLength = 0;

 private:
  CParameterText();
};

class CScpiOut : public CSignalHandler {
 public:
  enum : int32_t { TRACE_M = 0, TRACE_I = 1, TRACE_IFPAN = 2 };
  static constexpr int32_t kParamTextSize = 500000;

  CScpiOut();
  ~CScpiOut() override;

  long Dispatcher(CSignal* pSig) override;

  // The transport takes its channel (socket, serial link).
  virtual long Init(long lChannel) { return 0; }

  // ---- called in the input process: each sends its request ----
  virtual void Abort();
  virtual void QueryCmnd();
  virtual void EndOfString();
  virtual void Message(const char* text, long length);
  virtual void MessageContd(const char* text, long length);
  // Reported by the parser for each unit, in the input process.
  virtual void CmdProcessed(COMMAND_MODE_TYPE code, unsigned char query) = 0;
  // Emulated serial poll.
  virtual void ReadStatusbyte();
  virtual void XferTrace(long trace, bool text, bool swap);
  virtual void setTraceLimit(short trace, unsigned short percent);
  virtual void outputTraceLimit(short trace);
  virtual void outputTracePoints(short trace, short which);
  // Waits until the output process has taken the request; then nothing more is sent.
  void Stop();
  // After a transfer of the change set's text: waits while kPostedTexts texts are untaken, so
  // that a client that asks and never reads holds back its own input, nobody else.
  void HoldTexts();

  // ---- called in the data container's process: queued without waiting ----
  // Notes (CNotes): a register's bits (order 0: clear first), an error for the queue (text null:
  // empty), trace 0, 1 or 2 emptied (any other value: all three), the register answer format
  // back to decimal.
  void PostBits(int32_t type, uint16_t set, uint16_t clear, int16_t order);
  void PostError(uint32_t type, const char* text);
  void ClearTraces(long trace);
  void ResetRegisterFormat();
  uint32_t NotesOutstanding() const { return m_Notes.Outstanding(); }
  uint32_t NotesSent() const { return m_Notes.Sent(); }
  // Answers the change set's text form as block data (a new answer part), printed here.
  void AnswerParameter(CParameterBase& set);

  // ---- called in the output process by the status registers ----
  virtual void SetStatusbyte(long stb) = 0;
  virtual void SetStatusbyteLeaveRsv(long stb) = 0;
  virtual void SetIst(long ist) {}

  // ---- the output process's own ----
  // Events: 0 abort, 1 query, 2 end of message.
  virtual void StateMachine(long event);
  virtual void Output() {}
  virtual void Reset() {}
  virtual void OutputStatusbyte() {}
  // The transport's append of answer bytes, from the text or, with a trace, from its ring.
  virtual void MoveOutbufferDoIt(const char* text, long length, Boolean newPart, CTrace* trace) {}
  virtual void MoveOutbuffer(const char* text, long length, Boolean newPart);
  virtual void OutputTraceDoIt(long trace, bool text, bool swap);
  virtual void OutputTrace(long trace, bool text, bool swap);

  void SetState(CState* pState) { m_pState = pState; }
  CState* GetState() const { return m_pState; }
  int32_t GetOutputState() const { return m_nOutputState; }
  CRemoteMTrace* GetMTrace() const { return m_pMTrace; }
  CRemoteITrace* GetITrace() const { return m_pITrace; }
  CRemoteIFPanTrace* GetIFPanTrace() const { return m_pIFPanTrace; }
  // Trace 0, 1 or 2; null for any other number.
  CTrace* GetTrace(long trace) const;
  // The status object the trace buffers report their fill state to.
  void SetTraceState(CVN460State* pState);

 protected:
  void Request(CSignal* pSig);
  void GivePendingTrace();
  void EmptyTrace(long trace);
  void AnswerParameterText(CSignal* pText);
  void TakeNotes(const CNotes& notes);
  class CPieces;

  int32_t m_nOutputState = 0;
  CState* m_pState = nullptr;
  int32_t m_nAnswerLength = 0;
  CRemoteMTrace* m_pMTrace = nullptr;
  CRemoteITrace* m_pITrace = nullptr;
  CRemoteIFPanTrace* m_pIFPanTrace = nullptr;
  int32_t m_nTracePending = 0;
  int32_t m_nPendingTrace = 0;
  bool m_bPendingText = false;
  bool m_bPendingSwap = false;
  CPosted m_Notes;
  // Change-set texts may be large: few of them wait.
  uint32_t m_nTextsOut = 0;
  static constexpr uint32_t kPostedTexts = 8;
};
