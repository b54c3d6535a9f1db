/*
 * Runs up to sixteen time-outs on hardware timers. The RequestTmo overloads take a slot in the
 * shared table through Request, StartSlot programs its timer, and on expiry the interrupt process
 * IntTimeServer sends a signal or calls a function. One run covers at most 65536 ticks, so longer
 * times are chained from several runs, with the rest kept in the slot. Init empties the table and
 * therefore comes before the first request; SetImmrBase, if used, comes before Init.
 */
#include "OSLayer/timesrv.h"

#include "board/hw.h"

CTimeSrv::Slot CTimeSrv::m_Tmo[CTimeSrv::kSlots] = {};
uint16_t CTimeSrv::m_nHandleCounter = 0;
uint32_t CTimeSrv::m_nSysclk = 66'000'000u * 3 / 2000;  // bus clock x 3 / 2000 until set up
uint32_t CTimeSrv::m_IntTimeServer = 0;
uint32_t CTimeSrv::m_bInit = 0;

CTimeSrv8260 TimeServer;
CTimeSrv* pTimeServer = nullptr;

// ---- CTimeSrv --------------------------------------------------------------------------------

// One tick is 1024 CPM clocks: kHz x us / 1,024,000, computed as the hardware-friendly
// ((kHz x us) >> 15) x floor(2^37 / 1000) >> 32, which can be one tick short of the exact quotient.
uint32_t CTimeSrv::UsToTicks(uint32_t us) {
  // At 99000 kHz, 10000 us give p = 990000000, then 30212 after the shift, then 966 ticks.
  uint64_t p = uint64_t(m_nSysclk) * us;
  return uint32_t(((p >> 15) * 137438953ull) >> 32);
}

// Gives the time that the whole ticks really last, rounded up: at 99000 kHz, 10000 us are 966
// ticks and come back as 9992.
uint32_t CTimeSrv::RoundTime(uint32_t us) {
  uint64_t num = uint64_t(UsToTicks(us)) * 1'024'000ull;
  return uint32_t((num + m_nSysclk - 1) / m_nSysclk);
}

bool CTimeSrv::StartSlot(int slot, uint32_t ticks, TIMER_MODE_TYPE mode) {
  Slot& s = m_Tmo[slot];
  if (ticks > m_nMaxRun) {
    s.remaining = ticks;
    // SetTimer writes the count less one, so 0 becomes 0xFFFF, a full run of 65536. The restart
    // flag keeps full runs coming while IntTimeServer counts remaining down.
    return mode == STORED || SetTimer(slot, 0, true);
  }
  s.remaining = 0;
  if (mode == STORED) return true;
  return SetTimer(slot, ticks, mode == PERIODIC);
}

uint32_t CTimeSrv::Request(uint32_t* handle, uint32_t us, TIMER_MODE_TYPE mode, uint32_t pid,
                           uint32_t number, void (*func)()) {
  uint32_t ticks = UsToTicks(us);
  // The lock spans the search and the start, so two requesters cannot claim the same slot.
  os::IntLock lock;
  int slot = 0;
  while (slot < kSlots && m_Tmo[slot].active) ++slot;
  if (slot == kSlots) {
    *handle = kNoTimer;
    return kErrNoSlot;
  }
  Slot& s = m_Tmo[slot];
  s.pid = pid;
  s.number = number;
  s.func = func;
  // Slot 3 with counter 0x25 gives 0x30025. The counter tells an old handle from the one now in
  // the slot, until it wraps after 65536 requests.
  s.handle = m_nHandleCounter | uint32_t(slot) << 16;
  ++m_nHandleCounter;
  s.active = 1;
  s.length = ticks;
  // STORED only means no start yet: the slot waits as KEPT until RetriggerTmo starts it.
  s.mode = mode == STORED ? KEPT : mode;
  s.fired = 0;
  *handle = s.handle;
  if (StartSlot(slot, ticks, mode)) return 0;
  // No timer runs: the slot goes back and the caller learns there will be no expiry.
  s.active = 0;
  *handle = kNoTimer;
  return kErrTimerDead;
}

uint32_t CTimeSrv::RequestTmo(uint32_t* handle, uint32_t us, TIMER_MODE_TYPE mode, uint32_t pid,
                              uint32_t number) {
  return Request(handle, us, mode, pid, number, nullptr);
}

uint32_t CTimeSrv::RequestTmo(uint32_t* handle, uint32_t us, TIMER_MODE_TYPE mode, CSignalHandler* h,
                              SIGNAL_ROOT_TYPE root) {
  return Request(handle, us, mode, h->GetPid(), h->GetHandle() << 24 | (root & 0xFFFFFF), nullptr);
}

uint32_t CTimeSrv::RequestTmo(uint32_t* handle, uint32_t us, Boolean periodic, uint32_t pid,
                              uint32_t number) {
  return Request(handle, us, periodic ? PERIODIC : ONESHOT, pid, number, nullptr);
}

uint32_t CTimeSrv::RequestTmo(uint32_t* handle, uint32_t us, TIMER_MODE_TYPE mode, void (*func)()) {
  return Request(handle, us, mode, 0, 0, func);
}

uint32_t CTimeSrv::RetriggerTmo(uint32_t handle, uint32_t us) {
  uint32_t slot = handle >> 16;
  if (slot >= uint32_t(kSlots)) return kErrBadHandle;
  Slot& s = m_Tmo[slot];
  uint32_t ticks = us ? UsToTicks(us) : s.length;
  os::IntLock lock;
  if (s.handle != handle || !s.active) return kErrBadHandle;
  // A kept time-out that has fired has no running timer left to stop. A one-shot that has fired
  // already failed the check above, as its slot was given up.
  if (!(s.mode == KEPT && s.fired)) KillTimer(long(slot));
  s.length = ticks;
  s.fired = 0;
  if (StartSlot(int(slot), ticks, s.mode == PERIODIC ? PERIODIC : ONESHOT)) return 0;
  s.active = 0;
  return kErrTimerDead;
}

uint32_t CTimeSrv::CancelTmo(uint32_t handle) {
  uint32_t slot = handle >> 16;
  if (slot >= uint32_t(kSlots)) return kErrBadHandle;
  os::IntLock lock;
  Slot& s = m_Tmo[slot];
  // Unlike RetriggerTmo this does not look at active, so cancelling a one-shot that has fired
  // returns 0 as long as its slot is not reused. A signal already sent stays queued.
  if (s.handle != handle) return kErrBadHandle;
  KillTimer(long(slot));
  s.active = 0;
  return 0;
}

// ---- CTimeSrv8260 ----------------------------------------------------------------------------

uint32_t CTimeSrv8260::m_pImmr = 0xF0000000u + CTimeSrv8260::kCpmOffset;
uint32_t CTimeSrv8260::m_pTimerPRAM = 0xF0000000u + CTimeSrv8260::kPramOffset;
uint32_t CTimeSrv8260::m_pIC = 0xF0000000u + CTimeSrv8260::kIcOffset;
CTimeSrv8260* CTimeSrv8260::m_pThis = nullptr;

namespace {
constexpr uint32_t kCPCR = 0x0, kRCCR = 0x4, kRTER = 0x16, kRTMR = 0x1A;
constexpr uint32_t kTM_BASE = 0x0, kTM_CMD = 0x8, kTM_CNT = 0xC;
constexpr uint32_t kSIPNR_L = 0xC, kSIMR_L = 0x20;
constexpr uint32_t kFLG = 0x10000;
constexpr uint32_t kSetTimerCmd = 0x29E10008;
// The command register answers at once on this board; the bound only keeps a dead CPM from
// hanging the caller.
constexpr int kFlagPolls = 1'000'000;

bool WaitFlagClear() {
  for (int i = 0; i < kFlagPolls; ++i)
    if (!(hw::rd32(CTimeSrv8260::m_pImmr + kCPCR) & kFLG)) return true;
  return false;
}
}  // namespace

CTimeSrv8260::CTimeSrv8260() : CTimeSrv(0x10000), m_nTimep(0), m_nPriority(25), m_nVector(3), m_nTimerTable(0x900) {}

void CTimeSrv8260::SetImmrBase(uint32_t base) {
  m_pImmr = base + kCpmOffset;
  m_pTimerPRAM = base + kPramOffset;
  m_pIC = base + kIcOffset;
}

Boolean CTimeSrv8260::CPMSetTimer() {
  // The flag is awaited before the command, so one still in progress is not overwritten, and after
  // it, to learn whether it was taken.
  if (!WaitFlagClear()) return false;
  hw::wr32(m_pImmr + kCPCR, kSetTimerCmd);
  return WaitFlagClear();
}

Boolean CTimeSrv8260::SetTimer(long timer, uint32_t ticks, Boolean restart) {
  uint32_t bit = 1u << timer;
  hw::wr32(m_pTimerPRAM + kTM_CMD, 0x80000000u | (restart ? 0x40000000u : 0) | uint32_t(timer) << 16 |
                                       ((ticks - 1) & 0xFFFF));
  hw::wr16(m_pImmr + kRTER, uint16_t(bit));
  hw::wr16(m_pImmr + kRTMR, uint16_t(hw::rd16(m_pImmr + kRTMR) | bit));
  return CPMSetTimer();
}

void CTimeSrv8260::KillTimer(long timer) {
  uint32_t bit = 1u << timer;
  // Masking first keeps the timer from interrupting while it is being stopped; an event it may
  // have left is cleared after the stop command.
  hw::wr16(m_pImmr + kRTMR, uint16_t(hw::rd16(m_pImmr + kRTMR) & ~bit));
  hw::wr32(m_pTimerPRAM + kTM_CMD, uint32_t(timer) << 16);
  CPMSetTimer();
  hw::wr16(m_pImmr + kRTER, uint16_t(bit));
}

uint32_t CTimeSrv8260::Init() {
  m_pThis = this;
  for (auto& s : m_Tmo) s = Slot{};
  m_nHandleCounter = 0;
  // Early mask revisions need the timer prescaler set.
  uint32_t immrBase = m_pImmr - kCpmOffset;
  m_nTimep = (hw::rd32(immrBase + kImmrRegOffset) & 0xFFFF) <= 0x11 ? 1 : 0;
  uint32_t rccr = hw::rd32(m_pImmr + kRCCR);
  hw::wr32(m_pImmr + kRCCR, (rccr & ~0x3F000000u) | m_nTimep << 24);
  hw::wr16(m_pTimerPRAM + kTM_BASE, uint16_t(m_nTimerTable));
  hw::wr32(m_pTimerPRAM + kTM_CNT, 0);
  hw::wr16(m_pImmr + kRTER, 0xFFFF);
  hw::wr16(m_pImmr + kRTMR, 0);
  // The process exists before its interrupt is unmasked, and the timers are enabled last.
  m_IntTimeServer = os::create_process(os::ProcType::Interrupt, "IntTimeServer", &IntTimeServerEntry, 1024,
                                       int(m_nPriority), m_nVector);
  hw::wr32(m_pIC + kSIMR_L, hw::rd32(m_pIC + kSIMR_L) | kTimerBit);
  hw::wr32(m_pImmr + kRCCR, hw::rd32(m_pImmr + kRCCR) | 0x80000000u);
  m_bInit = 1;
  return 0;
}

void CTimeSrv8260::IntTimeServerEntry() { m_pThis->IntTimeServer(); }

void CTimeSrv8260::IntTimeServer() {
  for (int i = 0; i < kSlots; ++i) {
    uint16_t rter = hw::rd16(m_pImmr + kRTER);
    if (rter == 0) break;
    uint16_t bit = uint16_t(1u << i);
    if (!(rter & bit)) continue;
    hw::wr16(m_pImmr + kRTER, bit);
    Slot& s = m_Tmo[i];
    // With 150000 ticks the first run leaves 84464 and the second 18928, which is programmed as a
    // last run without restart; remaining is then 0 and the next expiry is reported. With 131072
    // the first run leaves 65536, so the second is already the last.
    if (s.remaining != 0 && s.remaining != m_nMaxRun) {
      s.remaining -= m_nMaxRun;
      if (s.remaining < m_nMaxRun) {
        hw::wr32(m_pTimerPRAM + kTM_CMD, 0x80000000u | uint32_t(i) << 16 | ((s.remaining - 1) & 0xFFFF));
        CPMSetTimer();
        s.remaining = 0;
      }
      continue;
    }
    if (s.mode == ONESHOT) {
      s.active = 0;
    } else if (s.mode == PERIODIC && s.length > m_nMaxRun) {
      // A long period needs its chain of full runs set up again; a short one restarts in hardware.
      s.remaining = s.length;
      hw::wr32(m_pTimerPRAM + kTM_CMD, 0xC0000000u | uint32_t(i) << 16 | 0xFFFF);
      CPMSetTimer();
    }
    // An exact multiple of the full run ends on a run that restarts itself, so the timer must be
    // stopped here; other long times end on a run without restart.
    if (s.mode != PERIODIC && s.length > m_nMaxRun && s.length % m_nMaxRun == 0) KillTimer(i);
    if (s.pid) os::send(new CTimeSrvSignal(s.number, s.handle), s.pid);
    else if (s.func) s.func();
    s.fired = 1;
  }
  hw::wr32(m_pIC + kSIPNR_L, kTimerBit);
}
