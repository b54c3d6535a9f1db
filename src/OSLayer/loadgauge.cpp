#include "OSLayer/loadgauge.h"

#include "kernel/os.h"

uint64_t CLoadGauge::s_tbAnswered = 0;
uint64_t CLoadGauge::s_tbAsked = 0;
uint64_t CLoadGauge::s_tbBelowFrom = 0;
uint64_t CLoadGauge::s_tbBelowHeld = 0;
bool CLoadGauge::s_bStarved = false;
uint32_t CLoadGauge::s_ulStarvedSeen = 0;
uint32_t CLoadGauge::s_ulAskedPid = 0;

void CLoadGauge::Start() {
  if (os::find_process(kName) != 0) return;
  // A new system: nothing asked yet.
  s_tbAnswered = os::now_tb();
  s_tbAsked = 0;
  s_bStarved = false;
  os::count_held_from(kBelowPrio);
  os::start(os::create_process_fn(os::ProcType::Prioritized, kName, &Loop, kPrio));
}

void CLoadGauge::Loop() {
  const uint32_t sel[] = {1, SIG_GAUGE_REQUEST};
  for (;;) {
    void* pRequest = os::receive(sel);
    os::IntLock noSwitch;
    s_tbAnswered = os::now_tb();
    s_tbAsked = 0;
    s_bStarved = false;
    // Every request waiting is taken; one that waits for its answer (AwaitShare) gets it.
    while (pRequest != nullptr) {
      const os::Pid to = os::sender(pRequest);
      if (os::sigsize(pRequest) >= 2 * sizeof(uint32_t) && static_cast<uint32_t*>(pRequest)[1] != 0 && to != 0 && os::process_alive(to)) {
        *static_cast<uint32_t*>(pRequest) = SIG_GAUGE_ANSWER;
        os::send(pRequest, to);
      } else {
        os::free_buf(pRequest);
      }
      pRequest = os::receive_w_tmo(0, sel);
    }
  }
}

// A request: the signal number, then 1 when the sender waits for the answer.
void CLoadGauge::Request(os::Pid gauge, bool answer) {
  auto* p = static_cast<uint32_t*>(os::alloc(2 * sizeof(uint32_t), SIG_GAUGE_REQUEST));
  p[1] = answer ? 1 : 0;
  os::send(p, gauge);
}

void CLoadGauge::Ask(uint64_t now) {
  const os::Pid gauge = os::find_process(kName);
  if (gauge == 0) return;
  s_tbAsked = now;
  s_tbBelowFrom = now;
  s_tbBelowHeld = os::held_ticks();
  s_bStarved = false;
  s_ulAskedPid = gauge;
  Request(gauge, false);
}

bool CLoadGauge::Starved() {
  os::IntLock noSwitch;
  const uint64_t now = os::now_tb();
  if (s_tbAsked != 0) {
    if (!s_bStarved && now - s_tbBelowFrom <= os::ms_to_ticks(kStarvedMs)) return false;
    // A gauge that has gone (a restart of the system) answers no more: nothing is starved.
    if (!os::process_alive(s_ulAskedPid)) {
      s_tbAsked = 0;
      s_bStarved = false;
      return false;
    }
    if (!s_bStarved) {
      // The ranks below the data users had the processor for half of the wait or more: it is
      // their own work that keeps the gauge waiting. The share is counted again from now.
      const uint64_t held = os::held_ticks();
      if (2 * (held - s_tbBelowHeld) >= now - s_tbBelowFrom) {
        s_tbBelowFrom = now;
        s_tbBelowHeld = held;
        return false;
      }
      s_bStarved = true;
    }
    ++s_ulStarvedSeen;
    return true;
  }
  if (now - s_tbAnswered >= os::ms_to_ticks(kTickMs)) Ask(now);
  return false;
}

CShedCount* CShedCount::s_pFirst = nullptr;

CShedCount::CShedCount(void* owner, EndLine line) : m_pNext(s_pFirst), m_pOwner(owner), m_pLine(line) {
  if (s_pFirst != nullptr) s_pFirst->m_pPrev = this;
  s_pFirst = this;
}

// A user that goes (a restart of the system, a test's object) leaves no entry behind.
CShedCount::~CShedCount() {
  if (m_pPrev != nullptr) m_pPrev->m_pNext = m_pNext;
  else s_pFirst = m_pNext;
  if (m_pNext != nullptr) m_pNext->m_pPrev = m_pPrev;
}

// Ended counts as the last line told: a second call finds no stretch under way.
void CShedCount::EndAll(const char* why) {
  for (CShedCount* c = s_pFirst; c != nullptr; c = c->m_pNext)
    if (c->m_ullStretch != 0) {
      const uint64_t stretch = c->Ended(c->m_ullShedMs);
      if (c->m_pLine != nullptr) c->m_pLine(c->m_pOwner, stretch, why);
    }
}

uint64_t CShedCount::Add(uint64_t n, uint64_t nowMs) {
  m_ullTotal += n;
  if (n != 0) {
    m_ullStretch += n;
    m_ullShedMs = nowMs;
  }
  if (m_ullTotal == m_ullTold || (m_ullToldMs != 0 && nowMs - m_ullToldMs < kLogMs)) return 0;
  const uint64_t since = m_ullTotal - m_ullTold;
  m_ullTold = m_ullTotal;
  m_ullToldMs = nowMs != 0 ? nowMs : 1;
  return since;
}

uint64_t CShedCount::Kept(uint64_t nowMs) {
  if (m_ullStretch == 0 || nowMs - m_ullShedMs < kLogMs) return 0;
  return Ended(nowMs);
}

uint64_t CShedCount::End(uint64_t nowMs) { return m_ullStretch != 0 ? Ended(nowMs) : 0; }

// The end line tells the whole total: the pace of the next lines counts from it.
uint64_t CShedCount::Ended(uint64_t nowMs) {
  const uint64_t stretch = m_ullStretch;
  m_ullStretch = 0;
  m_ullTold = m_ullTotal;
  m_ullToldMs = nowMs != 0 ? nowMs : 1;
  return stretch;
}

bool CLoadGauge::AwaitShare(uint32_t maxMs) {
  if (!Starved()) return false;
  const os::Pid gauge = os::find_process(kName);
  if (gauge == 0) return false;
  const uint32_t sel[] = {1, SIG_GAUGE_ANSWER};
  while (void* pStale = os::receive_w_tmo(0, sel)) os::free_buf(pStale);
  Request(gauge, true);
  if (void* pAnswer = os::receive_w_tmo(maxMs, sel)) os::free_buf(pAnswer);
  return true;
}
