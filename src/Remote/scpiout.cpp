/*
 * Builds the answers of a SCPI session from signals. Calls such as Message and XferTrace pack
 * their arguments into a signal, and Dispatcher carries it out, so the traces, the status state
 * and the output buffer are worked on there. A query opens the answer and the end of the string
 * sends it; without a query nothing is sent. A trace request is held back until further output or
 * the end of the string calls for it, and is then written as a binary block or as a
 * comma-separated list.
 */
#include "Remote/scpiout.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "MeasuredData/remotetrace.h"
#include "MeasuredData/sensfunc.h"
#include "MeasuredData/tracepool.h"
#include "Remote/state.h"
#include "database/parameter/parameter.h"
#include "database/parameter/printinterface.h"
#include "kernel/os.h"

namespace {

// Value texts of the trace answers.
constexpr const char* kInfinite = "9.9E37";
constexpr const char* kMissing = "-9.9E37";

// Signed fixed point: sign, integer part, ".", fraction with `digits` digits.
int FixedPoint(char* out, size_t size, int32_t v, int digits) {
  // Made for one or two digits: a count other than 2 scales by 10.
  const int32_t scale = digits == 2 ? 100 : 10;
  // Widened before negating, because the negative of the smallest 32-bit value does not fit in 32
  // bits. The sign is printed apart, since -5 / 10 is 0 and would lose it: -5 with one digit gives
  // "-0.5".
  const int64_t m = v < 0 ? -int64_t(v) : int64_t(v);
  return std::snprintf(out, size, "%s%lld.%0*lld", v < 0 ? "-" : "", static_cast<long long>(m / scale), digits,
                       static_cast<long long>(m % scale));
}

// The two highest values are marks, not numbers. The largest value printed as a number is
// therefore 32765, which is "3276.5" with one digit.
int Marked16(char* out, size_t size, int16_t v, int digits) {
  if (v == 0x7FFE) return std::snprintf(out, size, "%s", kMissing);
  if (v == 0x7FFF) return std::snprintf(out, size, "%s", kInfinite);
  return FixedPoint(out, size, v, digits);
}

int Marked32(char* out, size_t size, int32_t v) {
  if (v == 0x7FFFFFFE) return std::snprintf(out, size, "%s", kMissing);
  if (v == 0x7FFFFFFF) return std::snprintf(out, size, "%s", kInfinite);
  return std::snprintf(out, size, "%ld", static_cast<long>(v));
}

// Reads one value of function `flag` from the ring and writes its text.
int MValue(CTrace& t, uint64_t flag, char* out, size_t size) {
  // Each read moves the ring's read index, so the calls must follow the order of the columns in
  // the row.
  switch (flag) {
    case 0x1: {
      const int16_t v = t.ReadINT16();
      // In this column the mark is 2000, which would otherwise print as "200.0".
      return v == 2000 ? std::snprintf(out, size, "%s", kInfinite) : FixedPoint(out, size, v, 1);
    }
    case 0x2: {
      const int32_t v = t.ReadINT32();
      if (v == 9999999) return std::snprintf(out, size, "%s", kMissing);
      if (v == 10000000) return std::snprintf(out, size, "%s", kInfinite);
      return std::snprintf(out, size, "%ld", static_cast<long>(v));
    }
    case 0x4:
    case 0x8:
    case 0x10:
    case 0x20: return Marked16(out, size, t.ReadINT16(), 1);
    case 0x40:
    case 0x80:
    case 0x100:
    case 0x400: return Marked32(out, size, t.ReadINT32());
    case 0x200: return Marked16(out, size, t.ReadINT16(), 2);
    default: break;
  }
  // A function without a case above prints as a plain integer of the width the function table
  // gives. Another width reads nothing and returns 0; the row loop in OutputTraceDoIt then skips
  // the unread bytes.
  const int16_t w = pSensFunc != nullptr ? pSensFunc->getByteWidth(SENSFUNC_TYPE::FromU64(flag)) : 0;
  if (w == 4) return std::snprintf(out, size, "%ld", static_cast<long>(t.ReadINT32()));
  if (w == 2) return std::snprintf(out, size, "%d", t.ReadINT16());
  return 0;
}

// Reverses each `width`-byte value of `count` values from the read index, in place.
void SwapValues(CTrace& t, uint32_t count, uint32_t width) {
  uint8_t* p = t.GetDataPointer();
  const uint32_t size = t.GetSize();
  if (p == nullptr || size == 0) return;
  uint32_t pos = static_cast<uint32_t>(t.GetReadIndex());
  for (uint32_t n = 0; n < count; ++n) {
    for (uint32_t i = 0, j = width - 1; i < j; ++i, --j) {
      // A value may run over the end of the ring, hence the modulo on each byte: in a ring of 8, a
      // two-byte value at 7 swaps bytes 7 and 0. The read index itself stays where it is.
      uint8_t& a = p[(uint64_t(pos) + i) % size];
      uint8_t& b = p[(uint64_t(pos) + j) % size];
      const uint8_t x = a;
      a = b;
      b = x;
    }
    pos = static_cast<uint32_t>((uint64_t(pos) + width) % size);
  }
}

}  // namespace

CScpiOut::CScpiOut()
    : m_pMTrace(new CRemoteMTrace), m_pITrace(new CRemoteITrace), m_pIFPanTrace(new CRemoteIFPanTrace) {}

CScpiOut::~CScpiOut() {
  delete m_pMTrace;
  delete m_pITrace;
  delete m_pIFPanTrace;
}

CTrace* CScpiOut::GetTrace(long trace) const {
  switch (trace) {
    case TRACE_M: return m_pMTrace;
    case TRACE_I: return m_pITrace;
    case TRACE_IFPAN: return m_pIFPanTrace;
    default: return nullptr;
  }
}

void CScpiOut::SetTraceState(CVN460State* pState) {
  m_pMTrace->SetState(pState);
  m_pITrace->SetState(pState);
  m_pIFPanTrace->SetState(pState);
}

// Collects an answer's text in pieces: the first piece opens a new answer part.
class CScpiOut::CPieces {
 public:
  explicit CPieces(CScpiOut& out) : m_Out(out) {}
  // The flush hands the bytes to the socket and may read the clock: a kill at program end that
  // arrives meanwhile is carried out after the destructor, not thrown out of it.
  ~CPieces() {
    os::NoUnwind inDestructor;
    Flush();
  }
  void Add(const char* text, int n) {
    if (n <= 0) return;
    // A piece is never split, so it must not be longer than the buffer; the callers here pass
    // texts of fewer than 32 characters.
    if (m_nLength + n > static_cast<int>(sizeof(m_acText))) Flush();
    std::memcpy(m_acText + m_nLength, text, static_cast<size_t>(n));
    m_nLength += n;
  }
  void Separator() {
    // m_bAny outlives a flush, so the comma between two values is kept when they land in different
    // chunks.
    if (m_bAny) Add(",", 1);
    m_bAny = true;
  }
  void Flush() {
    if (m_nLength == 0) return;
    m_Out.MoveOutbufferDoIt(m_acText, m_nLength, m_bFirst, nullptr);
    m_bFirst = false;
    m_nLength = 0;
  }

 private:
  CScpiOut& m_Out;
  char m_acText[4096];
  int m_nLength = 0;
  bool m_bFirst = true;
  bool m_bAny = false;
};

// Waits for the reply and deletes it. Calls made through Request thus return after their signal
// was answered, while those that use Send do not wait for a reply.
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

void CScpiOut::HoldTexts() {
  // m_nTextsOut counts the parameter texts posted but not yet answered. The sync signal has no
  // work of its own in Dispatcher; waiting for its reply is what holds the caller back.
  if (m_nTextsOut >= kPostedTexts) Request(new CSignal(SIG_OUT_SYNC));
}

void CScpiOut::PostBits(int32_t type, uint16_t set, uint16_t clear, int16_t order) {
  // Records the change in a notes signal. The registers change when TakeNotes applies it, not when
  // this call returns.
  m_Notes.Post(*this, SIG_OUT_NOTES, [&](CNotes& n) { return n.Bits(type, set, clear, order); });
}

void CScpiOut::PostError(uint32_t type, const char* text) {
  m_Notes.Post(*this, SIG_OUT_NOTES, [&](CNotes& n) { return n.Error(type, text); });
}

void CScpiOut::ClearTraces(long trace) {
  m_Notes.Post(*this, SIG_OUT_NOTES, [&](CNotes& n) {
    n.ClearTrace(static_cast<int32_t>(trace));
    return true;
  });
}

void CScpiOut::ResetRegisterFormat() {
  m_Notes.Post(*this, SIG_OUT_NOTES, [](CNotes& n) {
    n.ResetFormat();
    return true;
  });
}

void CScpiOut::TakeNotes(const CNotes& notes) {
  m_Notes.Taken();
  const uint8_t clears = notes.TraceClears();
  // Bit t asks for trace t to be emptied. 7 has all three bits set, and one call with -1 replaces
  // three single ones.
  if (clears == 7) {
    EmptyTrace(-1);
  } else {
    for (int32_t t = TRACE_M; t <= TRACE_IFPAN; ++t)
      if (clears & (1u << t)) EmptyTrace(t);
  }
  if (m_pState != nullptr) notes.Apply(*m_pState);
  if (notes.FormatReset())
    if (auto* pState = dynamic_cast<CStateProtected*>(m_pState)) pState->SetRegQueryReset();
}

long CScpiOut::Dispatcher(CSignal* pSig) {
  const CState::CHandling handling(m_pState);
  switch (pSig->GetSigNoRoot()) {
    case SIG_OUT_ABORT: StateMachine(0); break;
    case SIG_OUT_QUERY: StateMachine(1); break;
    case SIG_OUT_EOS: StateMachine(2); break;
    case SIG_OUT_MESSAGE:
    case SIG_OUT_MESSAGE_CONTD: {
      auto* p = static_cast<CMessageSignal*>(pSig);
      // An empty text is dropped before MoveOutbuffer, so it does not release a held trace either.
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
    case SIG_OUT_NOTES:
      if (auto* p = dynamic_cast<CNotes*>(pSig)) TakeNotes(*p);
      break;
    case SIG_OUT_MI_TRACES:
      if (auto* p = dynamic_cast<CMITraces*>(pSig)) {
        *m_pMTrace += p->m_MTrace;
        *m_pITrace += p->m_ITrace;
      }
      break;
    case SIG_OUT_IFPAN_TRACE:
      if (auto* p = dynamic_cast<CIFPanTraceSignal*>(pSig)) *m_pIFPanTrace += p->m_IFPanTrace;
      break;
    case SIG_OUT_SET_TRACE_LIMIT: {
      auto* p = static_cast<CSetTraceLimitSignal*>(pSig);
      if (CTrace* t = GetTrace(p->m_sTrace)) t->SetLimitPercent(p->m_usPercent);
      break;
    }
    case SIG_OUT_TRACE_LIMIT:
      if (CTrace* t = GetTrace(static_cast<COutputTraceLimitSignal*>(pSig)->m_sTrace)) {
        char text[16];
        const int n = std::snprintf(text, sizeof(text), "%d", static_cast<int>(t->GetLimitPercent()));
        MoveOutbufferDoIt(text, n, true, nullptr);
      }
      break;
    case SIG_OUT_TRACE_POINTS: {
      auto* p = static_cast<COutputTracePointsSignal*>(pSig);
      // A number other than 0 and 1 selects TRACE_IFPAN, so unlike the limit query this one
      // answers for unknown trace numbers too.
      CTrace* t = GetTrace(p->m_sTrace == 0 || p->m_sTrace == 1 ? int(p->m_sTrace) : int(TRACE_IFPAN));
      char text[16];
      int n = 0;
      // Selector 0 answers a fixed "0", -1 the filled elements and 1 the element count. Other
      // selectors leave n at 0, and no answer is written.
      if (p->m_sWhich == 0) n = std::snprintf(text, sizeof(text), "0");
      else if (p->m_sWhich == -1) n = std::snprintf(text, sizeof(text), "%ld", static_cast<long>(t->GetFilledElements()));
      else if (p->m_sWhich == 1) n = std::snprintf(text, sizeof(text), "%lu", static_cast<unsigned long>(t->GetElementCount()));
      if (n > 0) MoveOutbufferDoIt(text, n, true, nullptr);
      break;
    }
    case SIG_OUT_PARAMETER: AnswerParameterText(pSig); break;
    default: break;
  }
  // The cases break instead of returning, so that the base class gets each signal last, after its
  // data has been used.
  return CSignalHandler::Dispatcher(pSig);
}

void CScpiOut::StateMachine(long event) {
  // While idle, only a query has an effect: an abort or an end of string without one is ignored.
  // Once a query is open, a second one changes nothing, so several queries in a string share one
  // output.
  if (m_nOutputState == 0) {
    if (event == 1) m_nOutputState = 1;
    return;
  }
  if (event == 0) {
    Reset();
    m_nOutputState = 0;
  } else if (event == 2) {
    // The held trace must reach the buffer before Output sends it.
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
  // Text that comes after a held trace pushes the trace out first, which keeps the answers in the
  // order of the queries.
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
  // The same trace again: one answer is written now and the held request stays for the other, so
  // two requests still give two answers. A different trace writes both in order and leaves nothing
  // held.
  if (m_nPendingTrace == trace) {
    OutputTraceDoIt(m_nPendingTrace, m_bPendingText, m_bPendingSwap);
    return;
  }
  m_nTracePending = 0;
  OutputTraceDoIt(m_nPendingTrace, m_bPendingText, m_bPendingSwap);
  OutputTraceDoIt(trace, text, swap);
}

void CScpiOut::OutputTraceDoIt(long trace, bool text, bool swap) {
  CTrace* t = GetTrace(trace);
  if (t == nullptr) return;
  const uint32_t width = t->GetElementSize();
  // Only whole rows count: 20 filled bytes at a width of 6 give 3 rows, and 2 bytes stay in the
  // ring. The number is fixed here, before reading shrinks the filled length.
  const uint32_t rows = width > 0 ? t->GetFilledLength() / width : 0;
  if (rows == 0) {
    // An empty trace still has to answer. As text that is SCPI's not-a-number value; as binary it
    // is a block with one length digit, the length 1 and the single byte "0".
    if (text) MoveOutbufferDoIt("9.91E37", 7, true, nullptr);
    else MoveOutbufferDoIt("#110", 4, true, nullptr);
    return;
  }
  if (!text) {
    // The bytes are turned round in the ring itself, so this must come before they are read out,
    // and for exactly the rows that are sent.
    if (swap) {
      if (trace == TRACE_M) m_pMTrace->PerformByteSwapping(rows);
      else if (trace == TRACE_I) {
        // Each row: the channel's two bytes, then the frequency's four.
        uint8_t* p = t->GetDataPointer();
        const uint32_t size = t->GetSize();
        uint32_t pos = static_cast<uint32_t>(t->GetReadIndex());
        for (uint32_t r = 0; r < rows && p != nullptr; ++r) {
          // The two fields are reversed separately; SwapValues with a width of 6 would mix them.
          std::swap(p[pos % size], p[(pos + 1) % size]);
          std::swap(p[(pos + 2) % size], p[(pos + 5) % size]);
          std::swap(p[(pos + 3) % size], p[(pos + 4) % size]);
          pos = (pos + 6) % size;
        }
      } else {
        SwapValues(*t, rows, 2);
      }
    }
    const uint32_t bytes = rows * width;
    char prefix[16];
    // Printing to a null buffer only counts the digits. For 3 rows of 6 bytes, 18 has 2 digits and
    // the block starts with "#218".
    const int digits = std::snprintf(nullptr, 0, "%u", bytes);
    const int n = std::snprintf(prefix, sizeof(prefix), "#%d%u", digits, bytes);
    MoveOutbufferDoIt(prefix, n, true, nullptr);
    // With no text given, the bytes come from the trace, as a continuation of the part the prefix
    // opened.
    MoveOutbufferDoIt(nullptr, static_cast<long>(bytes), false, t);
    return;
  }
  CPieces out(*this);
  char v[32];
  if (trace == TRACE_M) {
    const uint64_t set = m_pMTrace->GetSensorFunction().ToU64();
    // Without a function table the range is 0x1 to 0x400, the flags MValue has cases for.
    const uint64_t lowest = pSensFunc != nullptr ? pSensFunc->getLowestFlag().ToU64() : 1;
    const uint64_t highest = pSensFunc != nullptr ? pSensFunc->getHighestFlag().ToU64() : 0x400;
    for (uint32_t r = 0; r < rows; ++r) {
      const uint32_t before = t->GetFilledLength();
      // Going from the lowest flag up gives the column order. The test for 0 ends the loop if the
      // shift pushes the bit out at the top; 0 would otherwise always pass the range test.
      for (uint64_t flag = lowest; flag != 0 && flag <= highest; flag <<= 1) {
        if ((set & flag) == 0) continue;
        out.Separator();
        out.Add(v, MValue(*t, flag, v, sizeof(v)));
      }
      // Whatever the columns took, the row ends at its element's end.
      const uint32_t taken = before - t->GetFilledLength();
      if (taken < width) t->IncReadIndex(width - taken);
    }
  } else if (trace == TRACE_I) {
    for (uint32_t r = 0; r < rows; ++r) {
      const int16_t ch = t->ReadINT16();
      const uint32_t f = t->ReadUINT32();
      out.Separator();
      // A frequency of 0 marks both columns, whatever the channel holds. Both fields were read
      // already, so the index stands at the next row either way.
      if (f == 0) out.Add(v, std::snprintf(v, sizeof(v), "%s,%s", kInfinite, kInfinite));
      else out.Add(v, std::snprintf(v, sizeof(v), "%hd,%lu", ch, static_cast<unsigned long>(f)));
    }
  } else {
    for (uint32_t r = 0; r < rows; ++r) {
      out.Separator();
      out.Add(v, FixedPoint(v, sizeof(v), t->ReadINT16(), 1));
    }
  }
}

void CScpiOut::EmptyTrace(long trace) {
  ClearRemoteTraces(static_cast<int32_t>(trace), *m_pMTrace, *m_pITrace, *m_pIFPanTrace);
}

CParameterText::CParameterText() : CSignal(SIG_OUT_PARAMETER) {}

CParameterText* CParameterText::Print(CParameterBase& set) {
  // One buffer and one printer are made on the first call and serve all later ones; the text is
  // copied into the signal before the return.
  static char* const s_pText = new char[CScpiOut::kParamTextSize];
  static CPrintInterface s_Printer;
  int32_t nWritten = 0;
  // A failed print gives null, and AnswerParameter then posts nothing.
  if (set.printAllParams(&s_Printer, s_pText, CScpiOut::kParamTextSize, &nWritten) != 0 || nWritten < 0) return nullptr;
  // One allocation holds the signal and its text. No terminator is added, so readers must go by
  // m_nLength.
  void* p = CSignal::operator new(sizeof(CParameterText) + static_cast<size_t>(nWritten));
  auto* t = ::new (p) CParameterText();
  t->m_nLength = nWritten;
  // The text follows the signal in its buffer (Text()).
  std::memcpy(static_cast<char*>(p) + sizeof(CParameterText), s_pText, static_cast<size_t>(nWritten));
  return t;
}

void CScpiOut::AnswerParameter(CParameterBase& set) {
  CParameterText* t = CParameterText::Print(set);
  if (t == nullptr) return;
  // Counted before sending: if the text were answered first, AnswerParameterText would find 0 and
  // not count down, and the later increment would stay for good.
  ++m_nTextsOut;
  Send(t, false, true);
}

void CScpiOut::AnswerParameterText(CSignal* pSig) {
  auto* t = dynamic_cast<CParameterText*>(pSig);
  if (t == nullptr) return;
  if (m_nTextsOut > 0) --m_nTextsOut;
  char prefix[16];
  // A text of 1234 characters gets the prefix "#41234"; an empty one gets "#10" with no data
  // behind it.
  const int n = std::snprintf(prefix, sizeof(prefix), "#%d%d", static_cast<int>(std::snprintf(nullptr, 0, "%d", t->m_nLength)),
                              static_cast<int>(t->m_nLength));
  MoveOutbufferDoIt(prefix, n, true, nullptr);
  if (t->m_nLength > 0) MoveOutbufferDoIt(t->Text(), t->m_nLength, false, nullptr);
}
