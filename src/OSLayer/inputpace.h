// The share of the processor the input processes may take while clients pour input at them: the
// SCPI sessions, the binary protocol's front end and LAN receive task, and basic services that send
// many messages for each they take. They rank above the web server (and the sessions above the
// listeners, the data container and the LAN driver too); on the one processor nothing below them
// would run while they have input to work on.
//
// So the inputs work in cycles. Within a cycle each input may work for kBudgetMs (counted from
// its first message in the cycle); an input that has used its budget and reaches the end of a
// message or of a chunk waits for the next cycle. The next cycle begins when the processes below
// have had their turn: when the turn process, which ranks below every other, answers (everybody
// above it waits); when for kMaxWaitMs no input has been seen at work, that is, none ended a
// message or a chunk or began or ended a read (a process below that never waits gets that much);
// or when an input starts to work after at least kIdleTurnMs in which every input waited for
// more or for a cycle (nobody kept the ranks below waiting). Inputs keep their rank.
#pragma once

#include <cstdint>

inline constexpr uint32_t SIG_INPUT_TURN_REQUEST = 0x120001;
inline constexpr uint32_t SIG_INPUT_TURN = 0x120002;

class CInputPace {
 public:
  static constexpr uint32_t kBudgetMs = 20;
  static constexpr uint32_t kMaxWaitMs = 20;
  static constexpr uint32_t kIdleTurnMs = 1;
  static constexpr int kTurnPrio = 31;
  static constexpr const char* kTurnName = "InputTurn";

  CInputPace() = default;
  ~CInputPace() { Idle(); }
  CInputPace(const CInputPace&) = delete;
  CInputPace& operator=(const CInputPace&) = delete;

  // The process that answers turn requests, one for the whole system, made on first use.
  static uint32_t TurnProcess();
  void SetTurnProcess(uint32_t ulPid) { m_ulTurnPid = ulPid; }

  // The input process works on input (Busy) or waits for more (Idle). An input that goes while
  // its process was working (killed) stops counting with it.
  void Busy();
  void Idle();
  // Between messages and after every chunk: once the budget of the cycle is used, waits for the
  // next cycle.
  void Pace();

  // For a process that is no input of its own but may keep the ranks below from the processor (one that
  // sends many messages for each it takes): waits until the turn process has answered, that is,
  // until every process above it has waited once, or for at most `maxMs`.
  static void AwaitTurn(uint32_t maxMs);

  // Cycles begun so far, for tests.
  static uint32_t Cycles() { return s_ulCycle; }

 private:
  static void TurnLoop();
  static void RequestTurn(uint32_t ulTurnPid);
  static uint64_t Ticks(uint32_t ms);

  uint32_t m_ulTurnPid = 0;
  bool m_bBusy = false;
  uint32_t m_ulCycle = 0;
  uint64_t m_tbStart = 0;

  // Shared by every input: how many work now (one blocked inside a command counts), since when
  // none has, when one was last seen at work, and the cycle.
  static int32_t s_nBusy;
  static uint64_t s_tbIdleSince;
  static uint64_t s_tbSeen;
  static uint32_t s_ulCycle;
};
