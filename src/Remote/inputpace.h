// The share of the processor the SCPI sessions' input processes may take while clients pour
// input at them. They rank above the listeners, the data container, the LAN driver and the web
// server; on the one processor nothing below them would run while they have bytes to parse.
//
// So the sessions work in cycles. Within a cycle each session may work for kBudgetMs (counted
// from its first program message in the cycle); a session that has used its budget and reaches
// the end of a program message or of a chunk waits for the next cycle. The next cycle begins
// when the processes below have had their turn: when the turn process, which ranks below every
// other, answers (everybody above it waits); when for kMaxWaitMs no session has been seen at
// work, that is, none ended a program message or a chunk or began or ended a read (a process
// below that never waits gets that much); or when a session starts to work after at least
// kIdleTurnMs in which every session waited for input or for a cycle (nobody kept the ranks
// below waiting). Sessions keep their rank.
#pragma once

#include <cstdint>

inline constexpr uint32_t SIG_SCPI_TURN_REQUEST = 0x120001;
inline constexpr uint32_t SIG_SCPI_TURN = 0x120002;

class CInputPace {
 public:
  static constexpr uint32_t kBudgetMs = 20;
  static constexpr uint32_t kMaxWaitMs = 20;
  static constexpr uint32_t kIdleTurnMs = 1;
  static constexpr int kTurnPrio = 31;
  static constexpr const char* kTurnName = "ScpiTurn";

  CInputPace() = default;
  ~CInputPace() { Idle(); }
  CInputPace(const CInputPace&) = delete;
  CInputPace& operator=(const CInputPace&) = delete;

  // The process that answers turn requests, made on first use; in the process that makes the
  // sessions.
  static uint32_t TurnProcess();
  void SetTurnProcess(uint32_t ulPid) { m_ulTurnPid = ulPid; }

  // The input process works on input (Busy) or waits for more (Idle). A channel that goes while
  // its process was working (killed) stops counting with it.
  void Busy();
  void Idle();
  // Between program messages and after every chunk: once the budget of the cycle is used, waits
  // for the next cycle.
  void Pace();

  // For a process that is no session but may keep the ranks below from the processor (one that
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

  // Shared by every session: how many work now (a session blocked inside a command counts),
  // since when none has, when one was last seen at work, and the cycle.
  static int32_t s_nBusy;
  static uint64_t s_tbIdleSince;
  static uint64_t s_tbSeen;
  static uint32_t s_ulCycle;
};
