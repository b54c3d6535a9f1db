// What the data container tells a session's output process without waiting for it: notes that
// fold into those the session has not taken yet.
#pragma once

#include <cstdint>

#include "OSLayer/sighandler.h"

class CState;

// The container notifies every session in turn; should it wait for each session's output
// process, one whose output is held back (a serial line that nobody reads, 50 messages out)
// would hold back the container and, through it, every other session. So what it tells a
// session (status bits from another client's change, an error for every client, a trace clear,
// the register format's reset) goes into notes queued for the output process. While the newest
// signal queued there is such notes, the next note folds into them: nothing else of the session
// came between, so taking them at once leaves the session as taking each in turn would have
// (see the notes at the end of posted.cpp). A session that takes nothing holds one set of notes
// per thing that came between, and each set is bounded by what it can hold, not by a count.
class CNotes : public CSignal {
 public:
  static constexpr int32_t kRegisters = 8;
  // Twice the error queue's size: once as many errors of real types have been written, the queue
  // is full whatever it held before (empty entries of type 0 among its own included), and each
  // further error only replaces the newest entry.
  static constexpr int32_t kErrors = 40;
  static constexpr int32_t kTextSize = 46;
  // Error types kept beyond kErrors: one per standard event status bit, and one without.
  static constexpr int32_t kOverflowKinds = 5;

  explicit CNotes(uint32_t no);

  // Each returns false when the note does not fit (a fresh set of notes takes any one note).
  // Bits of a register: with order 0 the clear goes first, else the set.
  bool Bits(int32_t type, uint16_t set, uint16_t clear, int16_t order);
  // An error for the queue; text null is written as an empty text.
  bool Error(uint32_t type, const char* text);
  // Trace 0, 1 or 2; any other number: all three.
  void ClearTrace(int32_t trace);
  void ResetFormat() { m_bResetFormat = true; }

  // In the output process: the bits and errors into the status object.
  void Apply(CState& state) const;
  // Bit n set: trace n to be emptied.
  uint8_t TraceClears() const { return m_ucClears; }
  bool FormatReset() const { return m_bResetFormat; }

 private:
  // The requests on one register, per bit: the first operation, the last one, and whether the
  // bit went up (a set after a clear) or down (a clear after a set) on the way.
  struct Reg {
    int32_t type;
    uint16_t touched;
    uint16_t firstSet;
    uint16_t value;
    uint16_t rose;
    uint16_t fell;
  };
  struct Err {
    uint32_t type;
    char text[kTextSize];
  };
  Reg* Find(int32_t type);
  static void Op(Reg& r, uint16_t bits, bool set);
  static void ApplyReg(CState& state, const Reg& r);

  Reg m_aReg[kRegisters];
  int32_t m_nRegs = 0;
  Err m_aErr[kErrors];
  int32_t m_nErrs = 0;
  uint32_t m_aOverflow[kOverflowKinds];
  int32_t m_nOverflow = 0;
  uint8_t m_ucClears = 0;
  bool m_bResetFormat = false;
};

// The sender's side, in the container's process, for one receiving handler.
class CPosted {
 public:
  // fill(CNotes&) -> bool: into the notes queued last for h's process when they are the newest
  // signal there and take the note; otherwise into new notes sent to h.
  template <class Fill>
  void Post(CSignalHandler& h, uint32_t no, Fill fill) {
    if (CNotes* last = Last(h, no); last != nullptr && fill(*last)) return;
    auto* notes = new CNotes(no);
    fill(*notes);
    ++m_nOut;
    ++m_nSent;
    h.Send(notes, false, true);
  }
  // In the output process, for each set of notes taken.
  void Taken() {
    if (m_nOut > 0) --m_nOut;
  }
  // Sets of notes sent and not taken yet.
  uint32_t Outstanding() const { return m_nOut; }
  // Sets of notes sent so far.
  uint32_t Sent() const { return m_nSent; }

 private:
  static CNotes* Last(CSignalHandler& h, uint32_t no);
  uint32_t m_nOut = 0;
  uint32_t m_nSent = 0;
};
