/*
 * Sends settings to the DSP as host commands and runs measurements whose answers come back by
 * interrupt. A request carries a sequence number; the interrupt is turned into a signal, and the
 * signal's dispatch reads the answer and accepts it only if the number is the current one. The
 * settling state ties this together: 0 is idle, 1 is a caller blocked in the wait loop, 2 is a
 * request running for a client. Read-outs use the same receive register as the answers, so in
 * state 2 they retire the running request first and start it again afterwards.
 */
#include "DrvModule/dsp/dspif.h"

#include "DrvLowLevel/hostbus.h"
#include "board/hw.h"
#include "kernel/os.h"

// ---- signal handler --------------------------------------------------------------------------

CIFSignalHandler::~CIFSignalHandler() {
  if (m_Handle) DeRegisterHandler(this);
}

long CIFSignalHandler::Dispatcher(CSignal* sig) {
  // The module sees the signal first; the base class handles it only if the module claimed it with
  // a non-zero result.
  if (m_pModule && m_pModule->Dispatcher(sig)) return CSignalHandler::Dispatcher(sig);
  return 0;
}

// ---- start-up --------------------------------------------------------------------------------

CDSPIF::~CDSPIF() { delete m_pSignalHandler; }

CIFSignalHandler* CDSPIF::CreateSignalHandler() { return new CIFSignalHandler; }

int32_t CDSPIF::Init() {
  // A repeated call reuses the handler, while the settling fields below start afresh each time.
  if (!m_pSignalHandler) {
    m_pSignalHandler = CreateSignalHandler();
    m_pSignalHandler->SetModule(this);
  }
  CSignalHandler::RegisterHandler(m_pSignalHandler, CSignalHandler::GetCurrentProcess());
  int32_t r = CModuleVN460::Init();
  m_nSettlingState = 0;
  m_bAnswerKept = m_bAnswerPassed = false;
  m_pThirdClient = nullptr;
  m_nSeqNo = 0;
  m_pOffsetClient = nullptr;
  m_pLevelClient = nullptr;
  return r;
}

// Takes the DSP from reset to running: LoadDSP boots it, one received word reports it ready, then
// the program image and two start-up words follow. The stored settings are sent last, so the DSP
// matches the copies that the setters compare against.
int32_t CDSPIF::Init(const uint32_t* image, uint32_t count, uint32_t first, uint32_t second) {
  Open(56);
  // The product is formed in 64 bits because three times a 32-bit reading may not fit in 32.
  if (CHostBus* b = Bus()) b->SetBusClock(long(uint64_t(hw::rd32(0)) * 3 / 4));
  DspReset();
  LoadDSP();
  uint32_t ready = 0;
  int32_t r = DspReadRX(&ready);
  if (r != 0) return r;
  r = DspLoad(image, count);
  if (r != 0) return r;
  DspWriteTX(first);
  DspWriteTX(second);
  // Sent in this order, modes before values; the gain word goes out only in manual gain, mode 2.
  const struct { uint32_t vector, word; bool send; } stored[] = {
      {kVecBandwidth, m_nBandwidth, true},
      {kVecDemod, uint32_t(m_nDemod), true},
      {kVecRequest, uint32_t(m_nDetector), true},
      {kVecMode, uint32_t(m_nGainMode), true},
      {kVecMode, uint32_t(m_nToneMode), true},
      {kVecMode, uint32_t(m_nSquelchMode), true},
      {kVecMode, uint32_t(m_nAFMuteMode), true},
      {kVecValue, m_nSquelchWord, true},
      {kVecValue, m_nGainWord, m_nGainMode == 2},
      {kVecValue, m_nToneWord, true},
      {kVecValue, m_nToneLevelWord, true},
      {kVecValue, m_nBalanceWord, true},
  };
  for (const auto& s : stored) {
    if (!s.send) continue;
    r = DspWriteCommand(s.vector, s.word);
    if (r != 0) return r;
  }
  // The setter skips a code that is already stored, so the detour through code 1 makes the second
  // call really send code 2. The stored demodulation therefore ends as code 2, whatever it was
  // before.
  SetDemod(1, nullptr, nullptr);
  return SetDemod(0, nullptr, nullptr);
}

// ---- unit conversions ------------------------------------------------------------------------

int32_t CDSPIF::dB2DSPdB(int32_t x) {
  // Shifts and limits: -30 to 90 becomes 0 to 120, and -40 is held at 0.
  x += 30;
  return x < 0 ? 0 : x > 120 ? 120 : x;
}

int32_t CDSPIF::dB10tel2DSPdB10tel(int32_t x) {
  // The same in tenths: -50 becomes 250, and 950 is held at 1200.
  x += 300;
  return x < 0 ? 0 : x > 1200 ? 1200 : x;
}

// ---- settings --------------------------------------------------------------------------------
// A stored copy changes only once its command went out, so a failed send is repeated by the
// next call with the same value.

int32_t CDSPIF::SetBandwidth(uint32_t code, uint32_t* a, uint32_t* b) {
  if (a) *a = 0;
  if (b) *b = 0;
  if (code == m_nBandwidth) return 0;
  if (IsFiFoFull()) return kErrQueueFull;
  int32_t r = DspWriteCommand(kVecBandwidth, code);
  if (r == 0) m_nBandwidth = code;
  return r;
}

int32_t CDSPIF::SetDemod(int32_t mode, uint32_t* a, uint32_t* b) {
  // Indexed by mode; -1 marks modes 3, 5 and 9 as refused. Mode 10 lies outside the table and
  // sends the stored code again even though it has not changed.
  static constexpr int32_t kCodes[] = {2, 1, 0x10000, -1, 0x20000, -1, 4, 8, 16, -1};
  if (a) *a = 0;
  if (b) *b = 0;
  if (mode < 0 || mode > 10 || (mode < 10 && kCodes[mode] < 0)) return -1;
  int32_t code = mode == 10 ? m_nDemod : kCodes[mode];
  if (mode != 10 && code == m_nDemod) return 0;
  if (IsFiFoFull()) return kErrQueueFull;
  int32_t r = DspWriteCommand(kVecDemod, uint32_t(code));
  if (r != 0) return r;
  m_nDemod = code;
  // A client's measurement is restarted under a new number, so an answer obtained with the old
  // setting no longer matches and is dropped.
  if (m_nSettlingState == 2) NextSettling(m_nRequestCode);
  return 0;
}

int32_t CDSPIF::SetGainControl(int32_t mode, int32_t gain) {
  if (IsFiFoFull()) return kErrQueueFull;
  bool changed = false;
  int32_t r;
  if (mode == 0) {
    if (m_nGainMode != 1) {
      if ((r = DspWriteCommand(kVecMode, kFlagAGC)) != 0) return r;
      m_nGainMode = 1;
      changed = true;
    }
  } else if (mode == 1) {
    uint32_t v = uint32_t(dB2DSPdB(gain)) & 0xFFF;
    uint32_t word = v | kSelGain;
    // Entering manual mode always sends the value too, even if it equals the stored one. The
    // comparison below then finds it equal and does not send it twice. A gain of 20 becomes 50 and
    // goes out as 0x400032.
    if (m_nGainMode != 2) {
      if ((r = DspWriteCommand(kVecMode, kFlagManual)) != 0) return r;
      m_nGainMode = 2;
      if ((r = DspWriteCommand(kVecValue, word)) != 0) return r;
      m_nGainWord = word;
      changed = true;
    }
    if ((m_nGainWord & 0xFFF) != v) {
      if ((r = DspWriteCommand(kVecValue, word)) != 0) return r;
      m_nGainWord = word;
      changed = true;
    }
  } else {
    return -1;
  }
  if (changed && m_nSettlingState == 2) NextSettling(m_nRequestCode);
  return 0;
}

int32_t CDSPIF::GetGainControl(int32_t* gain) {
  if (gain) *gain = DSPdB2dB(int32_t(m_nGainWord & 0xFFF));
  return m_nGainMode == 2 ? 1 : 0;
}

int32_t CDSPIF::SetLevelDetector(int32_t mode) {
  if (IsFiFoFull()) return kErrQueueFull;
  int32_t code;
  if (mode >= 0 && mode <= 2) {
    // Modes 0, 1 and 2 become the single bits 1, 2 and 4; mode 4 repeats the stored code.
    code = 1 << mode;
    if (code == m_nDetector) return 0;
  } else if (mode == 4) {
    code = m_nDetector;
  } else {
    return -1;
  }
  int32_t r = DspWriteCommand(kVecRequest, uint32_t(code));
  if (r != 0) return r;
  m_nDetector = code;
  if (m_nSettlingState == 2) NextSettling(m_nRequestCode);
  return 0;
}

int32_t CDSPIF::SetSquelchControl(int32_t mode, int32_t threshold) {
  if (IsFiFoFull()) return kErrQueueFull;
  int32_t r;
  if (mode == 0) {
    if (m_nSquelchMode == 128) return 0;
    if ((r = DspWriteCommand(kVecMode, kFlagSquelchOff)) == 0) m_nSquelchMode = 128;
    return r;
  }
  if (mode != 1) return -1;
  // The mode is stored as soon as it is sent, so if the threshold then fails, the next call sends
  // only the threshold.
  if (m_nSquelchMode != 64) {
    if ((r = DspWriteCommand(kVecMode, kFlagSquelchOn)) != 0) return r;
    m_nSquelchMode = 64;
  }
  // A threshold of 100 becomes 400, sent as 0x800190.
  uint32_t v = uint32_t(dB10tel2DSPdB10tel(threshold)) & 0xFFF;
  if ((m_nSquelchWord & 0xFFF) == v) return 0;
  uint32_t word = v | kSelSquelch;
  if ((r = DspWriteCommand(kVecValue, word)) == 0) m_nSquelchWord = word;
  return r;
}

int32_t CDSPIF::SetToneControl(int32_t mode, int32_t value, int32_t level) {
  if (IsFiFoFull()) return kErrQueueFull;
  int32_t r;
  if (mode == 0) {
    if (m_nToneMode == 32) return 0;
    if ((r = DspWriteCommand(kVecMode, kFlagToneOff)) == 0) m_nToneMode = 32;
    return r;
  }
  if (mode != 1) return -1;
  if (m_nToneMode != 16) {
    if ((r = DspWriteCommand(kVecMode, kFlagToneOn)) != 0) return r;
    m_nToneMode = 16;
  }
  if ((m_nToneWord & 0xFFF) != uint32_t(value)) {
    uint32_t word = (uint32_t(value) & 0xFFF) | kSelTone;
    if ((r = DspWriteCommand(kVecValue, word)) != 0) return r;
    m_nToneWord = word;
  }
  uint32_t v = uint32_t(dB10tel2DSPdB10tel(level)) & 0xFFF;
  if ((m_nToneLevelWord & 0xFFF) == v) return 0;
  uint32_t word = v | kSelToneLevel;
  if ((r = DspWriteCommand(kVecValue, word)) == 0) m_nToneLevelWord = word;
  return r;
}

int32_t CDSPIF::SetAudioFrequencyMute(int32_t mute) {
  if (IsFiFoFull()) return kErrQueueFull;
  int32_t flag;
  if (mute == 1) flag = kFlagMute;
  else if (mute == 0) flag = kFlagUnmute;
  else return -1;
  if (flag == m_nAFMuteMode) return 0;
  int32_t r = DspWriteCommand(kVecMode, uint32_t(flag));
  if (r == 0) m_nAFMuteMode = flag;
  return r;
}

int32_t CDSPIF::SetBalanceAfTone(int32_t balance) {
  if (IsFiFoFull()) return kErrQueueFull;
  // compared with the caller's value before it is limited, as the stored word was built
  if (int32_t(m_nBalanceWord & 0xFFF) == balance) return 0;
  uint32_t v = uint32_t(balance < 0 ? 0 : balance > 2047 ? 2047 : balance);
  uint32_t word = v | kSelBalance;
  int32_t r = DspWriteCommand(kVecValue, word);
  if (r == 0) m_nBalanceWord = word;
  return r;
}

int32_t CDSPIF::SetAgcReset() {
  if (IsFiFoFull()) return kErrQueueFull;
  return DspWriteCommand(kVecMode, kFlagAgcReset);
}

int32_t CDSPIF::StartSettling() {
  if (IsFiFoFull()) return kErrQueueFull;
  return DspWriteCommand(kVecMode, kFlagSettle);
}

// ---- measurement requests and settling -------------------------------------------------------

int32_t CDSPIF::NextSettling(uint32_t code) {
  // Numbers run from 0 to 255 and wrap. The number sits above the 16-bit request code: number 5
  // with the level request gives 0x050040.
  m_nSeqNo = m_nSeqNo + 1 > 255 ? 0 : m_nSeqNo + 1;
  uint32_t word = m_nSeqNo << 16 | (code & 0xFFFF);
  {
    os::IntLock lock;
    uint8_t isr = 0;
    DspReadReg(kISR, &isr);
    // A full receive register raises the host request at once, so the interrupt is enabled only
    // while the register is empty. The lock keeps the test and the enabling together.
    if (!(isr & kISR_RXDF)) EnableInterrupt();
  }
  int32_t r = DspWriteCommand(kVecRequest, word);
  // Kept even if the send failed, since the setters and read-outs repeat the request from this
  // copy.
  m_nRequestCode = code;
  if (r != 0) {
    os::IntLock lock;
    DisableInterrupt();
  }
  return r;
}

// Blocks until EndSettling or Abort sets the state back to 0, or until the deadline passes.
int32_t CDSPIF::WaitForEnd() {
  m_nSettlingState = 1;
  // one deadline for the whole wait: answers of older requests do not extend it
  const uint64_t deadline = os::timebase() + os::ms_to_ticks(m_nSettlingWait);
  while (m_nSettlingState != 0) {
    uint64_t now = os::timebase();
    uint64_t left = now < deadline ? deadline - now : 0;
    // Rounded up, so a remainder of less than a millisecond still waits 1 ms and zero means that
    // the deadline has been reached.
    uint32_t ms = uint32_t((left * 1000 + os::timebase_freq() - 1) / os::timebase_freq());
    if (!m_pSignalHandler) break;
    if (ms != 0 && m_pSignalHandler->WaitForSignal(kSigDSPInterrupt, ms)) continue;
    // At the deadline, an interrupt already queued still counts.
    if (!m_pSignalHandler->WaitForSignal(kSigDSPInterrupt, 0)) break;
  }
  // The interrupt is turned off as well, so a late answer does not raise a signal nobody waits
  // for.
  if (m_nSettlingState != 0) {
    DisableInterrupt();
    m_nSettlingState = 0;
    return kErrNoAnswer;
  }
  return 0;
}

// With a client, returns as soon as the request is out and leaves state 2 behind; without one,
// blocks until the answer arrives. All client slots are emptied first, so at most the one named by
// the caller is filled.
int32_t CDSPIF::Request(uint32_t code, CSignalHandler* client, CSignalHandler** slot) {
  m_pOffsetClient = m_pLevelClient = m_pThirdClient = nullptr;
  int32_t r = NextSettling(code);
  if (client) {
    // a request that did not go out leaves the settling state as it was
    if (r == 0) {
      *slot = client;
      m_nSettlingState = 2;
    }
    return r;
  }
  if (r != 0) return r;
  return WaitForEnd();
}

int32_t CDSPIF::MeasureLevel(int32_t* level, CSignalHandler* client) {
  int32_t r = Request(kReqLevel, client, &m_pLevelClient);
  if (client || r != 0) return r;
  return GetLevel(level);
}

int32_t CDSPIF::MeasureFrequencyOffset(int32_t* offset, CSignalHandler* client) {
  int32_t r = Request(kReqOffset, client, &m_pOffsetClient);
  if (client || r != 0) return r;
  return GetFrequencyOffset(offset);
}

// Splits one word: bits 12 to 23 are the input level, the low 12 bits the signal level. A low part
// of 500 gives 100. Zero means no level; the error is returned, but the converted -400 is still
// stored.
int32_t CDSPIF::InterpretLevel(int32_t* word) {
  uint32_t w = uint32_t(*word);
  m_nIFInputLevel = (w >> 12) & 0xFFF;
  int32_t level = DSPdB10tel2dB10tel(int32_t(w & 0xFFF));
  m_nLastDSPLevel = level;
  *word = level;
  return (w & 0xFFF) == 0 ? kErrNoLevel : 0;
}

int32_t CDSPIF::GetLevel(int32_t* level) {
  // The answer of a running request would otherwise be taken for the level, as both arrive in the
  // same register.
  if (m_nSettlingState == 2 && ClearHandle() != 0) return kErrNoLevel;
  if (IsFiFoFull()) return kErrQueueFull;
  int32_t r = DspWriteVector(kVecLevel, true);
  if (r != 0) return r;
  uint32_t w = 0;
  if ((r = DspReadRX(&w)) != 0) return r;
  int32_t v = int32_t(w);
  r = InterpretLevel(&v);
  // Resumes the client's measurement that was cleared above, under a new sequence number.
  if (m_nSettlingState == 2) NextSettling(m_nRequestCode);
  if (level) *level = v;
  return r;
}

int32_t CDSPIF::GetFrequencyOffset(int32_t* offset) {
  if (m_nSettlingState == 2 && ClearHandle() != 0) return kErrNoOffset;
  if (IsFiFoFull()) return kErrQueueFull;
  int32_t r = DspWriteVector(kVecOffset, true);
  if (r != 0) return r;
  uint32_t w = 0;
  if ((r = DspReadRX(&w)) != 0) return r;
  int32_t off = InterpretOffset(w);
  if (m_nSettlingState == 2) NextSettling(m_nRequestCode);
  if (offset) *offset = off;
  // The DSP's word for a value nobody asked it to measure (no offset lies that far off).
  return (w & 0xFFFFFF) == kNoValueWord ? kErrNoOffset : 0;
}

// Retires the running request. With the interrupt off, the answer is collected here instead of by
// the handler: words are read until one carries the current number or the time is up. A kept
// answer counts as such a word and is looked at before the register.
int32_t CDSPIF::ClearHandle() {
  DisableInterrupt();
  int32_t r;
  if (IsFiFoFull()) {
    r = kErrQueueFull;
  } else if ((r = DspWriteCommand(kVecRequest, kReqClear)) == 0) {
    const uint64_t end = os::timebase() + os::us_to_ticks(kClearWait);
    for (;;) {
      uint32_t w = 0;
      r = TakeKeptAnswer(&w) ? 0 : DspReadRX(&w);
      if (r == 0 && (w & 0x7FFFFF) == m_nSeqNo) break;
      if (os::timebase() >= end) break;
    }
  }
  if (m_pSignalHandler) {
    // Signals queued before the interrupt went off announce an answer that has been consumed by
    // now.
    while (m_pSignalHandler->RemoveSignal(kSigDSPInterrupt)) {
    }
  }
  return r;
}

void CDSPIF::Abort() {
  // A blocked caller is released by the state alone, once its wait loop tests it again. A client's
  // request must also be cleared in the DSP, and the client is forgotten.
  if (m_nSettlingState == 1) {
    m_nSettlingState = 0;
  } else if (m_nSettlingState == 2) {
    ClearHandle();
    m_nSettlingState = 0;
    m_pOffsetClient = m_pLevelClient = m_pThirdClient = nullptr;
  }
}

int32_t CDSPIF::Synchronize() {
  if (m_nSettlingState == 2 && ClearHandle() != 0) return kErrNoLevel;
  int32_t version = 0, date = 0;
  // The values are discarded; what counts is that the DSP has answered a command.
  int32_t r = CModDSP56kVN460::GetCodeVersion(&version, &date);
  if (m_nSettlingState == 2) NextSettling(m_nRequestCode);
  return r;
}

// ---- interrupt path --------------------------------------------------------------------------

int32_t CDSPIF::CheckForInterrupt() {
  uint8_t isr = 0;
  DspReadReg(kISR, &isr);
  // The handler calls this for every registered DSP, so one that did not raise the request is left
  // alone.
  if (!(isr & kISR_HREQ)) return 0;
  DisableInterrupt();   // the request drops, so the interrupt does not repeat
  if (!m_pSignalHandler) return 0;
  CSignal* sig = new CSignal(kSigDSPInterrupt);
  return int32_t(m_pSignalHandler->Send(sig, false, false));
}

long CDSPIF::Dispatcher(CSignal* sig) {
  if (sig->GetSigNoRoot() != kSigDSPInterrupt) return 0;
  EndSettling(sig);
  return 1;
}

void CDSPIF::KeepAnswer(uint32_t word) {
  // an older request's answer is dropped, as the interrupt would drop it
  if ((word & 0x7FFFFF) != m_nSeqNo) return;
  m_bAnswerKept = true;
  m_bAnswerPassed = false;
  m_nAnswerKept = word;
}

bool CDSPIF::PassKeptAnswer() {
  if (!m_bAnswerKept) return false;
  // The flag limits a kept answer to one signal, however often this is called before the answer is
  // taken.
  if (!m_bAnswerPassed && m_pSignalHandler) {
    m_bAnswerPassed = true;
    m_pSignalHandler->Send(new CSignal(kSigDSPInterrupt), false, true);
  }
  return true;
}

bool CDSPIF::TakeKeptAnswer(uint32_t* word) {
  if (!m_bAnswerKept) return false;
  m_bAnswerKept = m_bAnswerPassed = false;
  *word = m_nAnswerKept;
  return true;
}

// Takes the answer, a kept one before the register, and finishes the measurement if its number is
// current. CheckForInterrupt has turned the interrupt off, so each path that goes on waiting must
// turn it on again.
void CDSPIF::EndSettling(CSignal*) {
  uint32_t w = 0;
  if (!TakeKeptAnswer(&w)) {
    // Another read may have taken the word since the interrupt: none is waited for then.
    uint8_t isr = 0;
    DspReadReg(kISR, &isr);
    if (!(isr & kISR_RXDF) || DspReadRX(&w) != 0) {
      if (m_nSettlingState != 0) EnableInterrupt();
      return;
    }
  }
  if ((w & 0x7FFFFF) != m_nSeqNo) {
    EnableInterrupt();   // an answer to an older request: wait on
    return;
  }
  if (m_nSettlingState == 2) {
    // Idle before the completion call, so a level or offset read from there does not try to clear
    // a request that is already answered.
    m_nSettlingState = 0;
    SettlingComplete();
  } else {
    // This ends the loop in WaitForEnd.
    m_nSettlingState = 0;
  }
}
