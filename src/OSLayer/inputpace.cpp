// One pacer for every input that may keep the processes below it from the processor.
#include "OSLayer/inputpace.h"

#include "kernel/os.h"

int32_t CInputPace::s_nBusy = 0;
uint64_t CInputPace::s_tbIdleSince = 0;
uint64_t CInputPace::s_tbSeen = 0;
uint32_t CInputPace::s_ulCycle = 0;

uint64_t CInputPace::Ticks(uint32_t ms) { return os::ms_to_ticks(ms); }

uint32_t CInputPace::TurnProcess() {
  if (const os::Pid pid = os::find_process(kTurnName)) return pid;
  // A new system: nobody works yet.
  s_nBusy = 0;
  s_tbIdleSince = s_tbSeen = os::now_tb();
  s_ulCycle = 0;
  const os::Pid pid = os::create_process_fn(os::ProcType::Prioritized, kTurnName, &TurnLoop, kTurnPrio);
  os::start(pid);
  return pid;
}

// Runs only when every process of a higher rank waits: a new cycle, for every input that
// waits for one at once.
void CInputPace::TurnLoop() {
  const uint32_t sel[] = {1, SIG_INPUT_TURN_REQUEST};
  for (;;) {
    void* pRequest = os::receive(sel);
    os::IntLock noSwitch;
    ++s_ulCycle;
    while (pRequest != nullptr) {
      const os::Pid to = os::sender(pRequest);
      *static_cast<uint32_t*>(pRequest) = SIG_INPUT_TURN;
      os::send(pRequest, to);
      pRequest = os::receive_w_tmo(0, sel);
    }
  }
}

void CInputPace::Busy() {
  if (m_bBusy) return;
  m_bBusy = true;
  s_tbSeen = os::now_tb();
  if (s_nBusy++ == 0 && s_tbSeen - s_tbIdleSince >= Ticks(kIdleTurnMs)) ++s_ulCycle;
}

void CInputPace::Idle() {
  if (!m_bBusy) return;
  m_bBusy = false;
  s_tbSeen = os::now_tb();
  if (s_nBusy > 0 && --s_nBusy == 0) s_tbIdleSince = s_tbSeen;
}

void CInputPace::Pace() {
  if (m_ulTurnPid == 0 || !m_bBusy) return;
  s_tbSeen = os::now_tb();
  if (m_ulCycle != s_ulCycle) {
    m_ulCycle = s_ulCycle;
    m_tbStart = s_tbSeen;
    return;
  }
  if (s_tbSeen - m_tbStart < Ticks(kBudgetMs)) return;
  Idle();
  RequestTurn(m_ulTurnPid);
  const uint32_t sel[] = {1, SIG_INPUT_TURN};
  uint32_t ms = kMaxWaitMs;
  for (;;) {
    if (void* pTurn = os::receive_w_tmo(ms, sel)) os::free_buf(pTurn);
    if (m_ulCycle != s_ulCycle) break;
    // Time in which another input was seen at work is no turn for the ranks below.
    const uint64_t quiet = os::now_tb() - s_tbSeen;
    if (quiet >= Ticks(kMaxWaitMs)) {
      ++s_ulCycle;
      break;
    }
    ms = kMaxWaitMs - uint32_t(quiet * 1000 / os::timebase_freq());
  }
  Busy();
  m_ulCycle = s_ulCycle;
  m_tbStart = os::now_tb();
}

void CInputPace::RequestTurn(uint32_t ulTurnPid) {
  // An answer to a request that was waited out earlier says nothing about now.
  const uint32_t sel[] = {1, SIG_INPUT_TURN};
  while (void* pStale = os::receive_w_tmo(0, sel)) os::free_buf(pStale);
  os::send(os::alloc(sizeof(uint32_t), SIG_INPUT_TURN_REQUEST), ulTurnPid);
}

void CInputPace::AwaitTurn(uint32_t maxMs) {
  RequestTurn(TurnProcess());
  const uint32_t sel[] = {1, SIG_INPUT_TURN};
  if (void* pTurn = os::receive_w_tmo(maxMs, sel)) os::free_buf(pTurn);
}
