#include "DrvLowLevel/bus8260.h"

#include "DrvLowLevel/buswait.h"
#include "OSLayer/timeout.h"
#include "board/busaddr.h"
#include "board/hw.h"

namespace {
// The bus clock the boot code leaves at address 0 is not there yet while static objects are
// built on the host; until it is, the clocks hold for the board's 66 MHz.
constexpr int32_t kDefaultBusClock = 66'000'000;

int32_t BootBusClock(int32_t fallback) {
  uint32_t c = hw::rd32(0);
  return (c == 0 || c == 0xFFFFFFFFu) ? fallback : int32_t(c);
}
}  // namespace

uint32_t CBus8260::m_pIORegs = CBus8260::immr + CBus8260::kPortBase;
uint32_t CBus8260::m_pCPLDP1 = 0;
int32_t CBus8260::m_nCpmclk = kDefaultBusClock * 3 / 2;
int32_t CBus8260::m_nSysclk = kDefaultBusClock * 3 / 4;

CBus8260::CBus8260() {
  m_pIORegs = immr + kPortBase;
  m_pCPLDP1 = 0;
  m_nCpmclk = BootBusClock(m_nCpmclk * 2 / 3) * 3 / 2;
}

uint32_t CBus8260::GetDPRBase() { return immr; }

long CBus8260::CPMSetCmd(uint32_t command) {
  const uint32_t cpcr = immr + kCPCR;
  auto busy = [cpcr] { return (hw::rd32(cpcr) & kCPCR_FLG) != 0; };
  if (!WaitWhileBusy(kCpmTimeoutUs, busy)) return kErrTimeout;
  hw::wr32(cpcr, command | kCPCR_FLG);
  return WaitWhileBusy(kCpmTimeoutUs, busy) ? kOk : kErrTimeout;
}

void CBus8260::FlushDCache(const void*, long) {
  // The controller models read and write host memory directly: no cache stands between.
}

uint32_t CBus8260::BufAddr(const void* p, long length) {
  return hw::bus_addr(p, length > 0 ? uint32_t(length) : 1u);
}

void CBus8260::BusyWaitUs(uint32_t us) {
  CTimeout t;
  t.SetTimeout(us);
  t.Start();
  while (!t.Expired()) {
  }
}
