/*
 * Runs the processor board: creates it with its LAN module, builds the host name, drives the LEDs
 * and times sweeps with the MPC8260's general-purpose timers. One timer divides the bus clock to
 * the tick rate, and its output clocks two timers joined to a 32-bit counter. At the end of the
 * count an interrupt process signals the process that made the latest start. Init must come before
 * a start, and a start before a wait.
 */
#include "DrvModule/procboard.h"

#include <cstdio>
#include <cstring>

#include "board/hw.h"
#include "kernel/os.h"

using namespace moddata;

os::Pid CModProc8260::m_WaitingProcess = 0;

// ---- sweep-timer object -------------------------------------------------------------------------

void CSweepTimer8260::SweepTimer_Start(uint32_t rateHz, uint32_t ticks) {
  if (m_pProc) m_pProc->SweepTimer_Start(rateHz, ticks);
}
void CSweepTimer8260::SweepTimer_Stop() {
  if (m_pProc) m_pProc->SweepTimer_Stop();
}
void CSweepTimer8260::SweepTimer_Wait() {
  if (m_pProc) m_pProc->SweepTimer_Wait();
}

// ---- CModProc8260 -------------------------------------------------------------------------------

CModProc8260::CModProc8260() {
  m_SweepTimer.SetProc(this);
  m_nBusClock = hw::rd32(0);
}

CModProc8260::~CModProc8260() { delete m_pLan; }

CModule* CModProc8260::Create(CModProc8260* m, CUnit* unit, BUS_TYPE bus, CEEProm::EEPromTypes type,
                              long address, MODULEDATA_IDENT_TYPE* ident, const char* name) {
  ident->SetName(name);
  // SetCreate copies the identity block, so it has to run before the LAN module's factory gets the
  // same block and may put another name into it.
  m->SetCreate(unit, bus, type, int32_t(address), ident);
  // the LAN module shares the board's EEPROM
  m->SetLan(static_cast<CRemoteIFFastEthernet*>(
      CRemoteIFFastEthernet::CreateModule(unit, bus, type, address, ident)));
  return m;
}

CModule* CModProc8260::CreateModule(CUnit* u, BUS_TYPE b, CEEProm::EEPromTypes t, long a,
                                    MODULEDATA_IDENT_TYPE* id) {
  return Create(new CModProc8260, u, b, t, a, id, "PROCESSOR");
}

CModule* CModProcKZ720VX::CreateModule(CUnit* u, BUS_TYPE b, CEEProm::EEPromTypes t, long a,
                                       MODULEDATA_IDENT_TYPE* id) {
  return Create(new CModProcKZ720VX, u, b, t, a, id, "PROCESSOR");
}

CModule* CModProcKZ720::CreateModule(CUnit* u, BUS_TYPE b, CEEProm::EEPromTypes t, long a,
                                     MODULEDATA_IDENT_TYPE* id) {
  return Create(new CModProcKZ720, u, b, t, a, id, "PROCESSOR");
}

// The level is written before the direction, so a pin that becomes an output does not first drive
// the opposite level.
void CModProc8260::GpioOut(int port, uint32_t mask, bool high) {
  if (high) hw::set32(Port(port, kPDAT), mask);
  else hw::clr32(Port(port, kPDAT), mask);
  hw::set32(Port(port, kPDIR), mask);
  hw::clr32(Port(port, kPPAR), mask);
  hw::clr32(Port(port, kPSOR), mask);
  hw::clr32(Port(port, kPODR), mask);
}

// The serial number and the LAN module come before BuildNames, which takes the host name's tail
// from one of them. A missing or short serial block leaves the bytes zero, which counts as no
// serial number.
int32_t CModProc8260::Init() {
  CModuleVN460::Init();
  std::memset(m_aSerial, 0, sizeof m_aSerial);
  if (IsEEPromAvailable()) {
    MODULEDATA_BLOCK_UNION* blk;
    if (ParseModuleData(kBlockSerial, 0, &blk) >= 0 && blk && blk->Length() >= 12)
      std::memcpy(m_aSerial, blk->Bytes() + 8, 4);
  }
  if (m_pLan) {
    m_pLan->Init();
    if (m_pLan->IsDefaultAddress()) SetResetLED(2, 0);
  }
  BuildNames();
  InitSweepTimerConfig();
  return 0;
}

// Serial number 123456 splits into 123 and 456 and gives "vt-KZ720-000123-456". Serial 0 falls
// back to the Ethernet address in hex, and without a LAN module to a fixed tail.
void CModProc8260::BuildNames() {
  std::snprintf(m_szDeviceName, sizeof m_szDeviceName, "%s", "KZ720");
  uint32_t s = GetSerialNumber();
  char tail[40];
  if (s != 0) {
    std::snprintf(tail, sizeof tail, "-%06d-%03d", int(s / 1000), int(s % 1000));
  } else if (m_pLan) {
    const uint8_t* e = m_pLan->GetEthernetAddress();
    std::snprintf(tail, sizeof tail, "-%02x%02x%02x%02x%02x%02x", e[0], e[1], e[2], e[3], e[4], e[5]);
  } else {
    std::snprintf(tail, sizeof tail, "%s", "-999999/999");
  }
  std::snprintf(m_szHostName, sizeof m_szHostName, "vt-%s%s", m_szDeviceName, tail);
}

uint32_t CModProc8260::GetSerialNumber() const { return Get32(m_aSerial); }

MODULE_ERROR_TYPE CModProc8260::GetModuleError() {
  // 59 "Component failure", 36 "Mainboard defective"
  if (m_bDefective) return MODULE_ERROR_TYPE{59, 36, 0};
  return MODULE_ERROR_TYPE{0, 0, 0};
}

uint32_t CModProc8260::GetIPTraceServer() { return m_pLan ? m_pLan->GetIPTraceServer() : 0; }

int32_t CModProc8260::SetIPTraceServer(uint32_t address) {
  return m_pLan ? m_pLan->SetIPTraceServer(address) : -1;
}

const char* CModProc8260::GetIFName() const { return m_pLan ? m_pLan->GetIFName() : nullptr; }
int32_t CModProc8260::GetIFUnit() const { return m_pLan ? m_pLan->GetIFUnit() : -1; }

void CModProc8260::SendTimerSignal(uint32_t timer) {
  auto* sig = new CTimerSignal(timer);
  os::send(sig, m_WaitingProcess);
}

// Interrupt processes: they clear the event at its fixed address and tell the waiting process.
void CModProc8260::IntTimer2() {
  // No object is at hand in an interrupt process, so this written-out address has to agree with
  // m_nImmr + kTER2.
  hw::wr16(0xF0010DB2, 0xFFFF);
  SendTimerSignal(1);
}

void CModProc8260::IntTimer4() {
  hw::wr16(0xF0010DB6, 0xFFFF);
  SendTimerSignal(3);
}

// Leaves the timers configured but in reset until a start. The interrupt is unmasked last, once
// its process exists; a repeated Init does not create a second process.
void CModProc8260::InitSweepTimerConfig() {
  const uint32_t c = m_nImmr;
  // PC26, PC28 (TOUT3, TIN1 side) and PC29 as the board wires them
  hw::set32(Port(2, kPDIR), 0x28);
  hw::clr32(Port(2, kPDIR), 0x04);
  hw::set32(Port(2, kPPAR), 0x2C);
  hw::clr32(Port(2, kPSOR), 0x2C);
  hw::clr32(Port(2, kPODR), 0x2C);
  hw::wr8(c + kTGCR2, uint8_t(hw::rd8(c + kTGCR2) & 0x70));
  hw::wr16(c + kTMR3, 0x0022);
  hw::wr16(c + kTMR3 + kTCN, 0);
  hw::wr16(c + kTMR3 + kTRR, 0);
  hw::wr16(c + kTER3, 0xFFFF);
  hw::wr8(c + kTGCR1, 0x80);
  hw::wr16(c + kTMR2, 0x0006);
  hw::wr16(c + kTMR1, 0x0020);
  hw::wr32(c + kTMR1 + kTCN, 0);
  hw::wr32(c + kTMR1 + kTRR, 0);
  if (!m_nIntProc)
    m_nIntProc = os::create_process(os::ProcType::Interrupt, "IntTimer2", &IntTimer2, 1024, 22, 13);
  hw::set32(c + kSIMR_L, 0x00000008);
}

void CModProc8260::StartSweepTimers(const SweepTimers& t, uint32_t rateHz, uint32_t ticks) {
  // It would also divide by zero below. No signal follows such a call, so a SweepTimer_Wait after
  // it would block.
  if (rateHz == 0) return;   // no tick of rate 0
  const uint32_t c = m_nImmr;
  hw::wr8(c + t.preGcr, uint8_t(hw::rd8(c + t.preGcr) & 0x70));
  hw::wr16(c + t.preTmr, 0x002A);
  hw::wr16(c + t.preTmr + kTCN, 0);
  hw::wr16(c + t.preTmr + kTRR, 0);
  hw::wr16(c + t.preTer, 0xFFFF);
  // Recorded before the timers run, so that even a very short count finds the right receiver.
  m_WaitingProcess = os::current_process();
  hw::wr8(c + t.pairGcr, 0x80);
  hw::wr16(c + t.pairTer, 0xFFFF);
  // 0x0036 selects the input pin as clock and an interrupt at the reference value; 0x0020 makes
  // the partner count from the cascade.
  hw::wr16(c + t.pairHighTmr, 0x0036);
  hw::wr16(c + t.pairLowTmr, 0x0020);
  hw::wr32(c + t.pairLowTmr + kTCN, 0);
  // The output toggles at each match, so one tick takes two matches, and counting starts at 0: a
  // 64 MHz bus and a 1 MHz rate give 32 - 1 = 31. The value must fit in 16 bits, which at 64 MHz
  // needs a rate of at least 489 Hz.
  hw::wr16(c + t.preTmr + kTRR, uint16_t((m_nBusClock / 2) / rateHz - 1));
  hw::wr32(c + t.pairLowTmr + kTRR, ticks);
  hw::wr8(c + t.pairGcr, uint8_t(hw::rd8(c + t.pairGcr) | 0x11));
  // The divider is released last, so the pair is already able to count when the first tick
  // arrives.
  hw::wr8(c + t.preGcr, uint8_t(hw::rd8(c + t.preGcr) | 0x01));
}

void CModProc8260::SweepTimer_Start(uint32_t rateHz, uint32_t ticks) {
  StartSweepTimers({kTGCR2, kTMR3, kTER3, kTGCR1, kTER2, kTMR2, kTMR1}, rateHz, ticks);
}

// Resets the divider first, so no further ticks reach the pair. A signal already sent stays
// queued.
void CModProc8260::SweepTimer_Stop() {
  const uint32_t c = m_nImmr;
  hw::wr8(c + kTGCR2, uint8_t(hw::rd8(c + kTGCR2) & 0xFE));
  hw::wr8(c + kTGCR1, uint8_t(hw::rd8(c + kTGCR1) & 0xEE));
  hw::wr16(c + kTMR2 + kTCN, 0);
}

void CModProc8260::SweepTimer_Wait() {
  static const os::SigSel kSel[] = {1, kSigSweepTimer};
  void* p = os::receive(kSel);
  if (p) delete static_cast<CSignal*>(p);
}

// ---- CModProcKZ720VX ----------------------------------------------------------------------------

int32_t CModProcKZ720VX::Init() {
  // Must come before the base Init, which may light the second LED for a default LAN address;
  // afterwards it would switch that LED off again.
  GpioOut(0, 0x00040000 | 0x00020000, false);   // PA13, PA14: LEDs off
  return CModProc8260::Init();
}

// Swaps the timer groups of the base class: timer 1 divides, timers 3 and 4 count, and timer 4
// interrupts. This class's start and stop rely on the same assignment.
void CModProcKZ720VX::InitSweepTimerConfig() {
  const uint32_t c = m_nImmr;
  hw::set32(Port(2, kPDIR), 0x80 | 0x02);
  hw::clr32(Port(2, kPDIR), 0x8000);
  hw::set32(Port(2, kPPAR), 0x80 | 0x02 | 0x8000);
  hw::set32(Port(2, kPSOR), 0x80 | 0x02);
  hw::clr32(Port(2, kPSOR), 0x8000);
  hw::clr32(Port(2, kPODR), 0x80 | 0x02 | 0x8000);
  hw::wr8(c + kTGCR1, uint8_t(hw::rd8(c + kTGCR1) & 0x70));
  hw::wr16(c + kTMR1, 0x0022);
  hw::wr16(c + kTMR1 + kTCN, 0);
  hw::wr16(c + kTMR1 + kTRR, 0);
  hw::wr16(c + kTER1, 0xFFFF);
  hw::wr8(c + kTGCR2, 0x80);
  hw::wr16(c + kTMR4, 0x0006);
  hw::wr16(c + kTMR3, 0x0020);
  hw::wr16(c + kTER4, 0xFFFF);
  hw::wr32(c + kTMR3 + kTCN, 0);
  hw::wr32(c + kTMR3 + kTRR, 0);
  if (!m_nIntProc)
    m_nIntProc = os::create_process(os::ProcType::Interrupt, "IntTimer4", &IntTimer4, 1024, 28, 15);
  hw::set32(c + kSIMR_L, 0x00000002);
}

void CModProcKZ720VX::SweepTimer_Start(uint32_t rateHz, uint32_t ticks) {
  StartSweepTimers({kTGCR1, kTMR1, kTER1, kTGCR2, kTER4, kTMR4, kTMR3}, rateHz, ticks);
}

void CModProcKZ720VX::SweepTimer_Stop() {
  const uint32_t c = m_nImmr;
  hw::wr8(c + kTGCR1, uint8_t(hw::rd8(c + kTGCR1) & 0xFE));
  hw::wr8(c + kTGCR2, uint8_t(hw::rd8(c + kTGCR2) & 0xEE));
  hw::wr16(c + kTMR1 + kTCN, 0);
}

void CModProcKZ720VX::SweepTimer_Wait() { CModProc8260::SweepTimer_Wait(); }

// Bit 0 means the first LED and bit 1 the second. Clearing follows setting, so a bit given in both
// ends low.
void CModProcKZ720VX::LedLine(int port, uint32_t led1, uint32_t led2, uint16_t set, uint16_t reset) {
  uint32_t pdat = Port(port, kPDAT);
  if (set & 1) hw::set32(pdat, led1);
  if (set & 2) hw::set32(pdat, led2);
  if (reset & 1) hw::clr32(pdat, led1);
  if (reset & 2) hw::clr32(pdat, led2);
}

void CModProcKZ720VX::SetResetLED(uint16_t set, uint16_t reset) {
  LedLine(0, 0x00040000, 0x00020000, set, reset);
}

// ---- CModProcKZ720 ------------------------------------------------------------------------------

int32_t CModProcKZ720::Init() {
  GpioOut(1, 0x00008000 | 0x00004000, false);   // PB16, PB17: LEDs off
  return CModProc8260::Init();
}

void CModProcKZ720::SetResetLED(uint16_t set, uint16_t reset) {
  LedLine(1, 0x00008000, 0x00004000, set, reset);
}
