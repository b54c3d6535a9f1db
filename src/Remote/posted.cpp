// Notes from the data container to a session's output process, and how they fold.
#include "Remote/posted.h"

#include <cstring>

#include "Remote/state.h"

CNotes::CNotes(uint32_t no) : CSignal(no) {}

CNotes::Reg* CNotes::Find(int32_t type) {
  for (int32_t i = 0; i < m_nRegs; ++i)
    if (m_aReg[i].type == type) return &m_aReg[i];
  if (m_nRegs == kRegisters) return nullptr;
  m_aReg[m_nRegs] = Reg{type, 0, 0, 0, 0, 0};
  return &m_aReg[m_nRegs++];
}

void CNotes::Op(Reg& r, uint16_t bits, bool set) {
  const uint16_t again = bits & r.touched;
  if (set) {
    r.firstSet |= static_cast<uint16_t>(bits & ~r.touched);
    r.rose |= static_cast<uint16_t>(again & ~r.value);
    r.value |= bits;
  } else {
    r.fell |= static_cast<uint16_t>(again & r.value);
    r.value &= static_cast<uint16_t>(~bits);
  }
  r.touched |= bits;
}

bool CNotes::Bits(int32_t type, uint16_t set, uint16_t clear, int16_t order) {
  Reg* r = Find(type);
  if (r == nullptr) return false;
  if (order == 0) {
    if (clear) Op(*r, clear, false);
    if (set) Op(*r, set, true);
  } else {
    if (set) Op(*r, set, true);
    if (clear) Op(*r, clear, false);
  }
  return true;
}

bool CNotes::Error(uint32_t type, const char* text) {
  if (m_nErrs < kErrors) {
    Err& e = m_aErr[m_nErrs++];
    e.type = type;
    size_t n = 0;
    if (text != nullptr)
      while (n < sizeof(e.text) - 1 && text[n]) {
        e.text[n] = text[n];
        ++n;
      }
    e.text[n] = '\0';
    return true;
  }
  // A written entry of type 0 counts as empty: only real entries are sure to fill the queue.
  for (int32_t i = 0; i < m_nErrs; ++i)
    if (m_aErr[i].type == 0) return false;
  const uint16_t bit = EsrBitOfType(static_cast<E_TYPE>(type));
  for (int32_t i = 0; i < m_nOverflow; ++i)
    if (EsrBitOfType(static_cast<E_TYPE>(m_aOverflow[i])) == bit) return true;
  if (m_nOverflow == kOverflowKinds) return false;
  m_aOverflow[m_nOverflow++] = type;
  return true;
}

void CNotes::ClearTrace(int32_t trace) {
  m_ucClears |= trace >= 0 && trace <= 2 ? static_cast<uint8_t>(1u << trace) : static_cast<uint8_t>(7);
}

void CNotes::ApplyReg(CState& state, const Reg& r) {
  const IECREG* reg = state.GetRegisterAddress(r.type);
  if (reg == nullptr) return;
  const uint16_t was = reg->condition & r.touched;
  const uint16_t up = static_cast<uint16_t>(((r.firstSet & ~was) | r.rose) & r.touched);
  const uint16_t down = static_cast<uint16_t>(((~r.firstSet & was) | r.fell) & r.touched);
  const uint16_t steps[4] = {
      static_cast<uint16_t>(was & down),                                        // clear
      up,                                                                       // set
      static_cast<uint16_t>(up & down & (~was | ~r.value)),                     // clear
      static_cast<uint16_t>(~was & up & down & r.value),                        // set
  };
  for (int i = 0; i < 4; ++i)
    if (steps[i] != 0) state.setstatusbit(r.type, steps[i], static_cast<short>(i % 2));
}

void CNotes::Apply(CState& state) const {
  for (int32_t i = 0; i < m_nRegs; ++i) ApplyReg(state, m_aReg[i]);
  for (int32_t i = 0; i < m_nErrs; ++i) state.write_err_queue(static_cast<E_TYPE>(m_aErr[i].type), m_aErr[i].text);
  for (int32_t i = 0; i < m_nOverflow; ++i) state.write_err_queue(static_cast<E_TYPE>(m_aOverflow[i]), nullptr);
}

CNotes* CPosted::Last(CSignalHandler& h, uint32_t no) {
  void* last = os::last_queued(h.GetPid());
  if (last == nullptr || !os::is_object(last)) return nullptr;
  // Only this sender queues notes for that handler.
  if (os::signo(last) != ((no & 0xFFFFFFu) | h.GetHandle() << 24)) return nullptr;
  return static_cast<CNotes*>(static_cast<CSignal*>(last));
}

// Notes on folding.
//
// Notes fold only while they are the newest signal queued for the output process: everything the
// session's own processes sent it, the trace signals and answer texts of the container included,
// stays before or after them as it came. Within one set the order of the notes no longer shows:
// - Status bits, per register and bit: the bit ends as the last request left it, and its event
//   latches a rise when it went from 0 to 1 at some step and a fall when it went from 1 to 0; the
//   transition filters cannot change in between. Given the condition found, Apply replays this in
//   at most four requests (clear, set, clear, set), so the model's own code latches the events
//   and passes summaries on. Events only grow here, so summaries, the status byte and with it the
//   service request only go up, once at most, whichever register comes first; the container
//   never sets the bits that children's summaries drive.
// - Errors touch the queue, the error-available bit and the standard event status register,
//   which no status bit note touches. Twenty errors of real types fill every entry of the queue,
//   and before twenty more have come the write index meets the read index at a real entry: from
//   then on each error only replaces the newest entry with the overflow entry and latches its
//   event bit, so one error of each event bit stands for all the later ones. (Twenty alone would
//   do for a queue without entries of type 0, which a self-test's report leaves.)
// - Trace clears empty buffers to which nothing can be appended between them (the trace signals
//   are queued apart), so clearing once is clearing each time. Their fill bits in the TRACe
//   register are not the suppression bits that notes set.
// - The register format is read only when a register is answered, which no note does.
