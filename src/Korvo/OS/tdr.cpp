/*
 * Derives microseconds since start by scaling the processor's time base, and keeps system time as
 * an offset added to that, so setting the clock leaves the running time alone. InitTDR_Library
 * creates and starts a process that refreshes a tick sample in the big timer. The mainboard's
 * stamp, arm and load registers are accessed directly, beside this.
 */
#include "Korvo/OS/tdr.h"

#include "board/hw.h"
#include "kernel/os.h"

CBigTimer myBigTimer;

namespace {
constexpr uint32_t kTickRoot = 0x200000;

// Microseconds per tick, 32.32.
uint64_t Factor() { return (uint64_t(1'000'000) << 32) / os::timebase_freq(); }

void TickLoop() {
  for (;;) {
    os::delay(1000);
    myBigTimer.Dispatcher(nullptr);
  }
}
}  // namespace

uint64_t CBigTimer::GetTimeSinceStart() {
  uint64_t t = os::timebase();
  uint64_t f = Factor();
  uint64_t hi = t >> 32, lo = t & 0xFFFFFFFFu;
  // (hi * F) + ((lo * F) >> 32), modulo 2^64, F being 32.32
  unsigned __int128 lowPart = (unsigned __int128)lo * f;
  return hi * f + uint64_t(lowPart >> 32);
}

// The offset is read on both sides of the clock, so a SetSystemTime that falls between makes the
// loop try again.
uint64_t CBigTimer::GetSystemTime() const {
  for (;;) {
    uint64_t before = m_nOffset;
    uint64_t now = GetTimeSinceStart();
    if (before == m_nOffset) return before + now;
  }
}

void CBigTimer::SetSystemTime(uint64_t us) {
  uint64_t since = GetTimeSinceStart();
  os::intr_mask();
  // May wrap: setting 5 at 8 since start stores 2^64 - 3, and at 10 since start the sum wraps back
  // to 7.
  m_nOffset = us - since;
  os::intr_unmask();
}

long CBigTimer::Dispatcher(CSignal* sig) {
  if (sig && sig->GetSigNoRoot() != kTickRoot) return 0;
  m_nTick = GetTimeSinceStart();
  return sig ? CSignalHandler::Dispatcher(sig) : 1;
}

// The tick comes from the timer process's own delay: it needs no slot of the time-out service.
void CBigTimer::Init() { os::start(m_Pid); }

void InitTDR_Library() {
  myBigTimer.SetPid(os::create_process(os::ProcType::Prioritized, "BigTimer", &TickLoop, 1024, 25));
  myBigTimer.Init();
}

bigtime bigtimeTDR_ReadBigtimer() { return TDR_FromU64(CBigTimer::GetTimeSinceStart()); }

// The high word is read again after the low one; a carry between the two reads repeats the pair.
uint32_t exTDR_ReadTimestamp(bigtime* out) {
  uint32_t hi, lo;
  do {
    hi = hw::rd32(kTdrStampHigh);
    lo = hw::rd32(kTdrStampLow);
  } while (hi != hw::rd32(kTdrStampHigh));
  *out = {lo, hi};
  return 0;
}

uint32_t exTDR_ArmBigTime(bigtime t) {
  hw::wr32(kTdrArmHigh, t.high);
  hw::wr32(kTdrArmLow, t.low);
  return 0;
}

uint32_t exTDR_SetBigTime(bigtime t) {
  hw::clr32(kTdrControl, kTdrLoadBit);
  hw::set32(kTdrControl, kTdrLoadBit);
  myBigTimer.SetSystemTime(TDR_ToU64(t));
  return 0;
}

int tdr_compareTDR_CompareBigtimer(bigtime a, bigtime b) {
  uint64_t x = TDR_ToU64(a), y = TDR_ToU64(b);
  return x > y ? 1 : x == y ? 0 : -1;
}

bigtime bigtimeTDR_AddBigtimer(bigtime a, bigtime b) { return TDR_FromU64(TDR_ToU64(a) + TDR_ToU64(b)); }
bigtime bigtimeTDR_SubBigtimer(bigtime a, bigtime b) { return TDR_FromU64(TDR_ToU64(a) - TDR_ToU64(b)); }
