/*
 * Propagates condition changes up a tree of status registers, keeps a ring of errors, and carries
 * out requests from other processes on both. A changed bit enters setstatusbit, is latched as an
 * event through the transition filters, and climbs from parent to parent as long as summaries
 * change, until the status byte is handed to the output object. Requests arrive in Dispatcher,
 * which works on the registers and writes answers to m_pScpiOut. The error queue reports into the
 * same tree through a bit of the status byte and a pulse on REG_ESR.
 */
#include "Remote/state.h"

#include <cstdio>
#include <cstring>

CState::CState() {
  init_err_queue();
  IECREG& stb = m_aReg[REG_STB];
  // STB is its own parent. setstatusbit returns from its STB branch before it looks at the parent,
  // which is what ends the climb. The parents are raw pointers into this object's arrays, so a
  // copied CState would point into the original.
  stb.parent = &stb;
  stb.parentBit = kStbRqs;
  m_aReg[REG_ESR].parent = &stb;
  m_aReg[REG_ESR].parentBit = 0x20;
  m_aReg[REG_OPERATION].parent = &stb;
  m_aReg[REG_OPERATION].parentBit = 0x80;
  m_aReg[REG_QUESTIONABLE].parent = &stb;
  m_aReg[REG_QUESTIONABLE].parentBit = 0x08;
  // Two levels: a summary here sets 0x2000 in REG_OPERATION, whose own summary then sets 0x80 in
  // STB.
  m_aReg[REG_OPERATION_SUMMARY].parent = &m_aReg[REG_OPERATION];
  m_aReg[REG_OPERATION_SUMMARY].parentBit = 0x2000;
  m_aReg[REG_QUESTIONABLE_SUMMARY].parent = &m_aReg[REG_QUESTIONABLE];
  m_aReg[REG_QUESTIONABLE_SUMMARY].parentBit = 0x2000;
}

// With five added registers, 7 to 11 are valid and 12 gives null. The -1 of a register not added
// yet gives null as well, so callers must test the result.
IECREG* CState::GetRegisterAddress(REGISTER_TYPE type) {
  if (type >= 0 && type < REG_FIRST_GP) return &m_aReg[type];
  if (type >= REG_FIRST_GP && type < REG_FIRST_GP + m_nGPRegs) return &m_aGPReg[type - REG_FIRST_GP];
  return nullptr;
}

// The parent must already exist, so a register below another added one has to be added after it.
// Returns the new number, 7 for the first, or -1 when the table is full or the parent is unknown.
REGISTER_TYPE CState::AddGPRegister(long parentBit, REGISTER_TYPE parentType) {
  IECREG* parent = GetRegisterAddress(parentType);
  if (m_nGPRegs >= kMaxGP || !parent) return -1;
  IECREG& r = m_aGPReg[m_nGPRegs];
  r = IECREG{};
  r.parent = parent;
  r.parentBit = static_cast<uint16_t>(parentBit);
  return REG_FIRST_GP + m_nGPRegs++;
}

void CState::setstatusbit(REGISTER_TYPE type, unsigned short bits, short set) {
  if (IECREG* r = GetRegisterAddress(type)) setstatusbit(r, bits, set);
}

// Updates one register and calls itself for the parent when the summary changes. With bits 0 the
// condition stays as it is and the summary is just evaluated again, which setstatusreg relies on
// after a new enable mask.
void CState::setstatusbit(IECREG* reg, unsigned short bits, short set) {
  const uint16_t old = reg->condition;
  const uint16_t now = set ? static_cast<uint16_t>(old | bits) : static_cast<uint16_t>(old & ~bits);
  reg->condition = now;
  IECREG& stb = m_aReg[REG_STB];
  IECREG& ppr = m_aReg[REG_PPR];
  if (reg == &stb) {
    uint16_t changed = old ^ now;
    // Example with enable 0x04: setting 0x04 makes the summary 1, the condition 0x44 and changed
    // 0x44, so SetStb receives the request bit.
    const uint16_t summary = (stb.condition & stb.enable) != 0;
    if (summary != stb.summary) {
      stb.summary = summary;
      stb.condition = summary ? (stb.condition | kStbRqs) : (stb.condition & ~kStbRqs);
      changed |= kStbRqs;
    }
    // PPR mirrors the low byte of STB and keeps its own upper byte.
    ppr.condition = static_cast<uint16_t>((ppr.condition & 0xFF00) | (stb.condition & 0xFF));
    ppr.event = ppr.condition;
    ppr.summary = (ppr.enable & ppr.condition) != 0;
    SetIst(static_cast<short>(ppr.summary));
    stb.event = stb.condition;
    // SetStb lets the output raise a service request. A change in bits that are not enabled must
    // not do that, so it takes the other call, which keeps the request bit as the output holds it.
    if (changed & (kStbRqs | stb.enable)) SetStb(stb.condition);
    else SetStbLeaveRsv(stb.condition);
    return;
  }
  if (reg == &ppr) {
    ppr.event = ppr.condition;
  } else {
    // Edges are latched, not levels: with ptransition 0xFFFF, old 0x01 and now 0x03 add 0x02.
    // Events pile up until they are read or cleared.
    reg->event |= (reg->ptransition & now & ~old) | (reg->ntransition & old & ~now);
  }
  const uint16_t summary = (reg->event & reg->enable) != 0;
  // The parent hears of changes alone, so a second event under a summary that is already 1 goes no
  // further.
  if (summary != reg->summary) {
    reg->summary = summary;
    if (reg->parent) setstatusbit(reg->parent, reg->parentBit, static_cast<short>(summary));
  }
  if (reg == &ppr) SetIst(static_cast<short>(ppr.summary));
}

long CState::setstatusreg(REGISTER_TYPE type, WHAT what, unsigned short value) {
  IECREG* r = GetRegisterAddress(type);
  return r ? setstatusreg(r, what, value) : -1;
}

// Drops the summary without telling the parent, which is why cls takes the parents' bits away
// beforehand. Clearing STB also zeroes its mirror in PPR and the output's status byte.
void CState::ClearEvent(IECREG* reg) {
  reg->event = 0;
  reg->summary = 0;
  if (reg == &m_aReg[REG_STB]) {
    IECREG& ppr = m_aReg[REG_PPR];
    reg->condition = 0;
    ppr.condition = 0;
    ppr.event = 0;
    ppr.summary = 0;
    SetIst(0);
    SetStb(0);
  }
}

long CState::setstatusreg(IECREG* reg, WHAT what, unsigned short value) {
  switch (what) {
    // The value is ignored here and for WHAT_EVENT; both just clear. The condition falls without
    // passing the filters, so no event latches.
    case WHAT_CONDITION: reg->condition = 0; return 0;
    case WHAT_PTRANSITION: reg->ptransition = value; return 0;
    case WHAT_NTRANSITION: reg->ntransition = value; return 0;
    case WHAT_EVENT: ClearEvent(reg); return 0;
    case WHAT_ENABLE:
      reg->enable = value;
      // Events latched earlier count at once under the new mask: with event 0x80, changing enable
      // from 0 to 0x80 raises the summary and the parent's bit.
      setstatusbit(reg, 0, 1);
      return 0;
    default: return -1;
  }
}

unsigned short CState::readstatusreg(REGISTER_TYPE type, WHAT what) {
  IECREG* r = GetRegisterAddress(type);
  if (!r) return 0xFFFF;
  switch (what) {
    case WHAT_CONDITION: return r->condition;
    case WHAT_PTRANSITION: return r->ptransition;
    case WHAT_NTRANSITION: return r->ntransition;
    case WHAT_ENABLE: return r->enable;
    case WHAT_EVENT: {
      // STB's event is a copy of its condition, so reading it clears nothing.
      if (type == REG_STB) return r->condition;
      const uint16_t v = r->event;
      r->event = 0;
      // Reading emptied the event, so the summary is gone and the parent's bit falls. That falling
      // edge can itself latch in the parent if its ntransition holds the bit.
      if (r->summary && r->parent) setstatusbit(r->parent, r->parentBit, 0);
      r->summary = 0;
      return v;
    }
    default: return 0xFFFF;
  }
}

// Enable masks and transition filters survive this, as do condition bits of the operation,
// questionable and added registers that no child drives.
void CState::cls() {
  IECREG& stb = m_aReg[REG_STB];
  // An answer still waiting is not affected by the clear. Its bit is put back at the very end
  // through setstatusbit, where it can raise the request bit again if enabled.
  const uint16_t mav = stb.condition & kStbMessageAvailable;
  init_err_queue();
  // Registers directly under STB are skipped because STB's condition is zeroed whole below. The
  // others must go before the ClearEvent calls, so that an event latched by the falling bit is
  // wiped too.
  auto leaveParent = [&](IECREG& r) {
    if (r.parent && r.parent != &stb) setstatusbit(r.parent, r.parentBit, 0);
  };
  for (int32_t i = 0; i < m_nGPRegs; ++i) leaveParent(m_aGPReg[i]);
  leaveParent(m_aReg[REG_OPERATION_SUMMARY]);
  leaveParent(m_aReg[REG_QUESTIONABLE_SUMMARY]);
  m_aReg[REG_ESR].condition = 0;
  stb.condition = 0;
  m_aReg[REG_PPR].condition = 0;
  for (REGISTER_TYPE t : {REG_OPERATION, REG_QUESTIONABLE, REG_OPERATION_SUMMARY, REG_QUESTIONABLE_SUMMARY, REG_ESR})
    ClearEvent(&m_aReg[t]);
  for (int32_t i = 0; i < m_nGPRegs; ++i) ClearEvent(&m_aGPReg[i]);
  ClearEvent(&stb);
  if (mav) setstatusbit(&stb, kStbMessageAvailable, 1);
}

// Afterwards rising bits latch and falling ones do not. Latched events stay, so the new mask can
// change the summary immediately.
void CState::Preset(IECREG* reg, uint16_t enable) {
  reg->ptransition = 0xFFFF;
  reg->ntransition = 0;
  setstatusreg(reg, WHAT_ENABLE, enable);
}

void CState::statuspreset() {
  Preset(&m_aReg[REG_OPERATION_SUMMARY], 0xFFFF);
  Preset(&m_aReg[REG_QUESTIONABLE_SUMMARY], 0xFFFF);
  Preset(&m_aReg[REG_OPERATION], 0);
  Preset(&m_aReg[REG_QUESTIONABLE], 0);
  for (int32_t i = 0; i < m_nGPRegs; ++i) {
    IECREG& r = m_aGPReg[i];
    // The sweeping register under REG_OPERATION, for example, gets 0xFFFF and reports upward at
    // once, but goes no further because REG_OPERATION itself was just masked with 0.
    const bool underSummary = r.parent == &m_aReg[REG_OPERATION_SUMMARY] || r.parent == &m_aReg[REG_QUESTIONABLE_SUMMARY];
    Preset(&r, underSummary ? 0 : 0xFFFF);
  }
}

void CState::Init() {
  SetStb(0);
  // Zeroing STB before cls leaves it no message-available bit to restore.
  for (REGISTER_TYPE t : {REG_OPERATION, REG_QUESTIONABLE, REG_OPERATION_SUMMARY, REG_QUESTIONABLE_SUMMARY, REG_ESR,
                          REG_STB, REG_PPR})
    m_aReg[t].condition = 0;
  for (int32_t i = 0; i < m_nGPRegs; ++i) m_aGPReg[i].condition = 0;
  cls();
  if (m_nPSC) {
    statuspreset();
    setstatusreg(REG_STB, WHAT_ENABLE, 0);
    setstatusreg(REG_ESR, WHAT_ENABLE, 0);
    // statuspreset does not touch REG_ESR. Without this filter the set-and-clear pulses for errors
    // and power-on would latch nothing.
    setstatusreg(REG_ESR, WHAT_PTRANSITION, 0xFFFF);
    setstatusreg(REG_ESR, WHAT_NTRANSITION, 0);
    setstatusreg(REG_PPR, WHAT_ENABLE, 0);
  }
}

short CState::ist() const { return (m_aReg[REG_STB].condition & m_aReg[REG_PPR].enable) != 0; }

// Type 0 marks a free slot. It tells an empty ring from a full one, since both have equal indexes.
void CState::init_err_queue() {
  for (ERR_ENTRY& e : m_aErrQueue) {
    e.type = 0;
    e.text[0] = '\0';
  }
  m_nErrWrite = 0;
  m_nErrRead = 0;
}

bool CState::write_err_queue(E_TYPE type, const char* text) {
  bool overflow = false;
  E_TYPE stored = type;
  if (m_nErrWrite == m_nErrRead && m_aErrQueue[m_nErrWrite].type != 0) {
    // When full, the newest entry is replaced and the older ones are kept. With both indexes at 5,
    // write steps back to (5 + 19) % 20 = 4, stores the overflow entry and returns to 5, so the
    // ring stays full.
    m_nErrWrite = static_cast<uint16_t>((m_nErrWrite + kQueueSize - 1) % kQueueSize);
    stored = E_QUEUE_OVERFLOW;
    text = nullptr;
    overflow = true;
  }
  ERR_ENTRY& e = m_aErrQueue[m_nErrWrite];
  e.type = static_cast<uint16_t>(stored);
  QueueEntryText(text, e.text);
  m_nErrWrite = static_cast<uint16_t>((m_nErrWrite + 1) % kQueueSize);
  setstatusbit(REG_STB, kStbErrorAvailable, 1);
  // The bit follows the error passed in, even if an overflow entry was stored instead. Clearing it
  // straight away leaves the event latched and lets the next error make a new rising edge.
  if (const uint16_t bit = EsrBitOfType(type)) {
    setstatusbit(REG_ESR, bit, 1);
    setstatusbit(REG_ESR, bit, 0);
  }
  return overflow;
}

long CState::read_err_queue(char* buffer, short size, unsigned short* tooLong) {
  ERR_ENTRY& e = m_aErrQueue[m_nErrRead];
  const E_TYPE type = e.type < kScpiErrorRows ? e.type : 0;
  const size_t rowLen = std::strlen(iec_err_mess_tab[type]);
  const size_t textLen = std::strlen(e.text);
  // A row of 20 characters with a text of 10 needs size 34. The test precedes any clearing, so the
  // entry can be read again with a larger buffer.
  if (size <= 0 || rowLen + textLen + (textLen ? 4 : 3) > static_cast<size_t>(size)) {
    *tooLong = 1;
    return 0;
  }
  *tooLong = 0;
  const size_t n = ReadOutEntry(type, e.text, buffer, static_cast<size_t>(size));
  e.type = 0;
  e.text[0] = '\0';
  const uint16_t next = static_cast<uint16_t>((m_nErrRead + 1) % kQueueSize);
  // Equal indexes mean empty or full, and this slot has just been freed, so the next one decides:
  // free means there was nothing to read and the index stays.
  if (m_nErrRead == m_nErrWrite && m_aErrQueue[next].type == 0) {
    setstatusbit(REG_STB, kStbErrorAvailable, 0);
  } else {
    m_nErrRead = next;
    if (m_nErrRead == m_nErrWrite && m_aErrQueue[m_nErrRead].type == 0) setstatusbit(REG_STB, kStbErrorAvailable, 0);
  }
  return static_cast<long>(n);
}

long CState::read_err_queue_count() const {
  if (m_nErrRead == m_nErrWrite) return m_aErrQueue[m_nErrRead].type != 0 ? kQueueSize : 0;
  // Adding kQueueSize keeps the difference positive after a wrap: write 2 and read 18 give 4
  // entries.
  return (m_nErrWrite + kQueueSize - m_nErrRead) % kQueueSize;
}

void ConvReg2String(unsigned short value, SREG_QUERY_TYPE format, char* out) {
  static const char kHex[] = "0123456789ABCDEF";
  switch (format) {
    case SREG_ASCII: std::snprintf(out, 8, "%u", static_cast<unsigned>(value)); return;
    case SREG_BINARY:
      out[0] = '#';
      out[1] = 'B';
      // Bit 15 comes first, so 0x00A5 becomes #B0000000010100101.
      for (int i = 0; i < 16; ++i) out[2 + i] = (value >> (15 - i)) & 1 ? '1' : '0';
      out[18] = '\0';
      return;
    case SREG_HEX:
      out[0] = '#';
      out[1] = 'H';
      for (int i = 0; i < 4; ++i) out[2 + i] = kHex[(value >> (12 - 4 * i)) & 0xF];
      out[6] = '\0';
      return;
    default: out[0] = '\0';
  }
}

CSigWriteErrQueue::CSigWriteErrQueue(E_TYPE type, const char* text)
    : CSignal(SIG_STATE_WRITE_ERR), m_nType(static_cast<uint32_t>(type)) {
  size_t n = 0;
  // Copies up to 45 characters, so the caller's text need not outlive the call. Null becomes an
  // empty text.
  if (text)
    while (n < sizeof(m_szText) - 1 && text[n]) {
      m_szText[n] = text[n];
      ++n;
    }
  m_szText[n] = '\0';
}

void CStateProtected::SetIst(short ist) {
  if (m_pScpiOut) m_pScpiOut->SetIst(ist);
}
void CStateProtected::SetStb(unsigned short stb) {
  if (m_pScpiOut) m_pScpiOut->SetStatusbyte(stb);
}
void CStateProtected::SetStbLeaveRsv(unsigned short stb) {
  if (m_pScpiOut) m_pScpiOut->SetStatusbyteLeaveRsv(stb);
}

// Blocks until the reply arrives and then frees it.
void CStateProtected::Request(CSignal* sig) { delete SendWaitForReply(sig); }

void CStateProtected::WriteErrQueue(E_TYPE type, const char* text) { Request(new CSigWriteErrQueue(type, text)); }

namespace {
// The queue text of an error record: none without a device code, else its device text.
const char* ErrText(const CError& error, char (&text)[kDeviceTextMax + 1]) {
  // Otherwise the result points into the caller's array and is valid as long as that is.
  if (error.m_nCode == 0) return nullptr;
  DeviceText(error, text);
  return text;
}
}  // namespace

void CStateProtected::WriteErrQueue(const CError& error) {
  char text[kDeviceTextMax + 1];
  WriteErrQueue(error.m_nType, ErrText(error, text));
}

void CStateProtected::PostErrQueue(const CError& error) {
  char text[kDeviceTextMax + 1];
  if (m_pScpiOut != nullptr) m_pScpiOut->PostError(static_cast<uint32_t>(error.m_nType), ErrText(error, text));
}

void CStateProtected::PostResetStatusBit(REGISTER_TYPE type, unsigned short set, unsigned short reset, short order) {
  if (m_pScpiOut != nullptr) m_pScpiOut->PostBits(type, set, reset, order);
}

void CStateProtected::SetRegQuery(SREG_QUERY_TYPE format) {
  // The output process sets the field directly, because it could not answer a request while
  // waiting for it.
  if (m_Pid == 0 || GetCurrentProcess() == m_Pid) m_nRegQuery = format;
  else Request(new CSigSetRegQuery(format));
}

void CStateProtected::ReadErrQueue2ScpiOut() { Request(new CSignal(SIG_STATE_READ_ERR)); }
void CStateProtected::ReadErrQueueAll2ScpiOut() { Request(new CSignal(SIG_STATE_READ_ERR_ALL)); }
void CStateProtected::ReadErrQueueCount2ScpiOut() { Request(new CSignal(SIG_STATE_READ_ERR_COUNT)); }
void CStateProtected::ReadStatusRegister2ScpiOut(REGISTER_TYPE type, WHAT what) {
  Request(new CSigReadStatReg(type, what));
}
void CStateProtected::ReadIst2ScpiOut() { Request(new CSignal(SIG_STATE_READ_IST)); }
void CStateProtected::SetResetStatusBit(REGISTER_TYPE type, unsigned short set, unsigned short reset, short order) {
  Request(new CSigSetResetStatusBit(type, set, reset, order));
}
void CStateProtected::SetStatusReg(REGISTER_TYPE type, WHAT what, unsigned short value) {
  Request(new CSigSetStatusReg(type, what, value));
}
void CStateProtected::Cls() { Request(new CSignal(SIG_STATE_CLS)); }
void CStateProtected::StatusPreset() { Request(new CSignal(SIG_STATE_PRESET)); }
// Registration may happen before the output process runs: the start-up request is queued
// there, ahead of every later request.
void CStateProtected::RegisterCallback(uint32_t pid) {
  Send(new CSignal(SIG_STATE_INIT), false, CSignalHandler::GetCurrentProcess() != pid);
}

void CStateProtected::Answer(const char* text) {
  if (m_pScpiOut) m_pScpiOut->Message(text, static_cast<long>(std::strlen(text)));
}

void CStateProtected::AnswerErrors(bool all) {
  char buf[kAnswerSize];
  unsigned short tooLong = 0;
  // An empty queue gives 0 here, yet the loop body runs once and answers with the text of row 0.
  long left = all ? read_err_queue_count() : 1;
  bool first = true;
  do {
    const long n = read_err_queue(buf, kAnswerSize, &tooLong);
    // In a do-while, continue goes to the loop condition, so left still counts down and an entry
    // that does not fit cannot hold the loop.
    if (tooLong || !m_pScpiOut) continue;
    if (first) {
      m_pScpiOut->Message(buf, n);
    } else {
      m_pScpiOut->MessageContd(",", 1);
      m_pScpiOut->MessageContd(buf, n);
    }
    first = false;
  } while (--left > 0);
}

long CStateProtected::Dispatcher(CSignal* sig) {
  if (sig->GetHandle() == 0) return CSignalHandler::Dispatcher(sig);
  // Stays counted until the method returns, including the base dispatcher's part.
  const CHandling handling(this);
  char text[20];
  switch (sig->GetSigNoRoot()) {
    case SIG_STATE_WRITE_ERR: {
      auto* s = static_cast<CSigWriteErrQueue*>(sig);
      write_err_queue(static_cast<E_TYPE>(s->m_nType), s->m_szText);
      break;
    }
    case SIG_STATE_READ_ERR: AnswerErrors(false); break;
    case SIG_STATE_READ_ERR_ALL: AnswerErrors(true); break;
    case SIG_STATE_READ_ERR_COUNT:
      std::snprintf(text, sizeof(text), "%d", static_cast<int>(read_err_queue_count()));
      Answer(text);
      break;
    case SIG_STATE_READ_REG: {
      auto* s = static_cast<CSigReadStatReg*>(sig);
      ConvReg2String(readstatusreg(static_cast<REGISTER_TYPE>(s->m_nType), static_cast<WHAT>(s->m_nWhat)), m_nRegQuery,
                     text);
      Answer(text);
      break;
    }
    case SIG_STATE_READ_IST:
      ConvReg2String(static_cast<unsigned short>(ist()), m_nRegQuery, text);
      Answer(text);
      break;
    case SIG_STATE_SET_RESET_BIT: {
      auto* s = static_cast<CSigSetResetStatusBit*>(sig);
      const REGISTER_TYPE t = static_cast<REGISTER_TYPE>(s->m_nType);
      // The order matters when both masks share a bit: reset first leaves it set after a fresh
      // rising edge, set first leaves it clear with the event latched.
      if (s->m_nOrder == 0) {
        if (s->m_nReset) setstatusbit(t, s->m_nReset, 0);
        if (s->m_nSet) setstatusbit(t, s->m_nSet, 1);
      } else {
        if (s->m_nSet) setstatusbit(t, s->m_nSet, 1);
        if (s->m_nReset) setstatusbit(t, s->m_nReset, 0);
      }
      break;
    }
    case SIG_STATE_SET_REG: {
      auto* s = static_cast<CSigSetStatusReg*>(sig);
      setstatusreg(static_cast<REGISTER_TYPE>(s->m_nType), static_cast<WHAT>(s->m_nWhat), s->m_nValue);
      break;
    }
    case SIG_STATE_SET_FORMAT: m_nRegQuery = static_cast<CSigSetRegQuery*>(sig)->m_nFormat; break;
    case SIG_STATE_CLS: cls(); break;
    case SIG_STATE_PRESET: statuspreset(); break;
    case SIG_STATE_INIT: Init(); break;
    default: break;
  }
  return CSignalHandler::Dispatcher(sig);
}

void CVN460State::Init() {
  SetPSC(true);
  // The added registers are created on the first call alone; a later Init would otherwise use up
  // more of the table.
  if (m_nSweeping < 0) {
#define KZ_VN460_CREATE(Member, Stem, Reader, Parent, Bit) m_n##Member = AddGPRegister(Bit, Parent);
    KZ_VN460_REGISTERS(KZ_VN460_CREATE)
#undef KZ_VN460_CREATE
  }
  // Runs after the registers exist so that the preset reaches them, and before the power-on pulse,
  // whose event cls would erase.
  CState::Init();
  setstatusbit(REG_ESR, kEsrPowerOn, 1);
  setstatusbit(REG_ESR, kEsrPowerOn, 0);
}
