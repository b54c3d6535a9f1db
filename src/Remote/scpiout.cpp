#include "Remote/scpiout.h"

#include "database/parameter/parameter.h"
#include "database/parameter/printinterface.h"

CScpiOut::CScpiOut() = default;

CScpiOut::~CScpiOut() {
  delete[] m_pParamText;
  delete m_pPrinter;
}

void CScpiOut::Request(CSignal* pSig) { delete SendWaitForReply(pSig); }

void CScpiOut::Abort() { Send(new CSignal(SIG_OUT_ABORT)); }
void CScpiOut::QueryCmnd() { Send(new CSignal(SIG_OUT_QUERY)); }
void CScpiOut::EndOfString() { Send(new CSignal(SIG_OUT_EOS)); }
void CScpiOut::Message(const char* text, long length) { Request(new CMessageSignal(SIG_OUT_MESSAGE, text, length)); }
void CScpiOut::MessageContd(const char* text, long length) {
  Request(new CMessageSignal(SIG_OUT_MESSAGE_CONTD, text, length));
}
void CScpiOut::ReadStatusbyte() { Request(new CSignal(SIG_OUT_READ_STB)); }
void CScpiOut::XferTrace(long trace, bool text, bool swap) {
  Request(new CXferTraceSignal(static_cast<int32_t>(trace), text, swap));
}
void CScpiOut::setTraceLimit(short trace, unsigned short percent) { Send(new CSetTraceLimitSignal(trace, percent)); }
void CScpiOut::outputTraceLimit(short trace) { Send(new COutputTraceLimitSignal(trace)); }
void CScpiOut::outputTracePoints(short trace, short which) { Send(new COutputTracePointsSignal(trace, which)); }
void CScpiOut::Stop() { Request(new CSignal(SIG_OUT_STOP)); }
void CScpiOut::ClearTraces(long trace) { Request(new CClearTracesSignal(static_cast<int32_t>(trace))); }

long CScpiOut::Dispatcher(CSignal* pSig) {
  switch (pSig->GetSigNoRoot()) {
    case SIG_OUT_ABORT: StateMachine(0); break;
    case SIG_OUT_QUERY: StateMachine(1); break;
    case SIG_OUT_EOS: StateMachine(2); break;
    case SIG_OUT_MESSAGE:
    case SIG_OUT_MESSAGE_CONTD: {
      auto* p = static_cast<CMessageSignal*>(pSig);
      if (p->m_pText != nullptr && p->m_lLength > 0)
        MoveOutbuffer(p->m_pText, p->m_lLength, pSig->GetSigNoRoot() == SIG_OUT_MESSAGE);
      break;
    }
    case SIG_OUT_READ_STB: OutputStatusbyte(); break;
    case SIG_OUT_XFER_TRACE: {
      auto* p = static_cast<CXferTraceSignal*>(pSig);
      OutputTrace(p->m_nTrace, p->m_bText, p->m_bSwap);
      break;
    }
    case SIG_OUT_CLEAR_TRACES: EmptyTrace(static_cast<CClearTracesSignal*>(pSig)->m_nTrace); break;
    case SIG_OUT_PARAMETER: AnswerParameterText(pSig); break;
    default: break;
  }
  return CSignalHandler::Dispatcher(pSig);
}

void CScpiOut::StateMachine(long event) {
  if (m_nOutputState == 0) {
    if (event == 1) m_nOutputState = 1;
    return;
  }
  if (event == 0) {
    Reset();
    m_nOutputState = 0;
  } else if (event == 2) {
    GivePendingTrace();
    Output();
    m_nOutputState = 0;
  }
}

void CScpiOut::GivePendingTrace() {
  if (!m_nTracePending) return;
  m_nTracePending = 0;
  OutputTraceDoIt(m_nPendingTrace, m_bPendingText, m_bPendingSwap);
}

void CScpiOut::MoveOutbuffer(const char* text, long length, Boolean newPart) {
  GivePendingTrace();
  MoveOutbufferDoIt(text, length, newPart, nullptr);
}

void CScpiOut::OutputTrace(long trace, bool text, bool swap) {
  if (!m_nTracePending) {
    m_nTracePending = 1;
    m_nPendingTrace = static_cast<int32_t>(trace);
    m_bPendingText = text;
    m_bPendingSwap = swap;
    return;
  }
  if (m_nPendingTrace == trace) {
    OutputTraceDoIt(m_nPendingTrace, m_bPendingText, m_bPendingSwap);
    return;
  }
  m_nTracePending = 0;
  OutputTraceDoIt(m_nPendingTrace, m_bPendingText, m_bPendingSwap);
  OutputTraceDoIt(trace, text, swap);
}

void CScpiOut::OutputTraceDoIt(long, bool text, bool) {
  if (text) MoveOutbufferDoIt("9.91E37", 7, true, nullptr);
  else MoveOutbufferDoIt("#110", 4, true, nullptr);
}

void CScpiOut::EmptyTrace(long) {}

void CScpiOut::AnswerParameterText(CSignal* pSig) {
  auto* pSet = dynamic_cast<CParameter*>(pSig);
  if (pSet == nullptr) return;
  if (m_pParamText == nullptr) m_pParamText = new char[kParamTextSize];
  if (m_pPrinter == nullptr) m_pPrinter = new CPrintInterface;
  int32_t nWritten = 0;
  if (pSet->printAllParams(m_pPrinter, m_pParamText, kParamTextSize, &nWritten) != 0 || nWritten < 0) return;
  char prefix[16];
  const int n = std::snprintf(prefix, sizeof(prefix), "#%d%d", static_cast<int>(std::snprintf(nullptr, 0, "%d", nWritten)),
                              static_cast<int>(nWritten));
  MoveOutbufferDoIt(prefix, n, true, nullptr);
  if (nWritten > 0) MoveOutbufferDoIt(m_pParamText, nWritten, false, nullptr);
}
