/*
 * Gives access to DSP host registers through a memory window, and loads the timing program that
 * the memory controller uses for it. The static m_bOpen lets one object at a time hold the bus,
 * while m_bIsOpen marks the object that does. Open sets up the reset line and pulses it; Close
 * puts the boot timing back. The Dsp calls move whole words and differ in how they wait: by time,
 * by a count of polls, or not at all.
 */
#include "DrvLowLevel/hostbus.h"

#include "DrvLowLevel/buswait.h"
#include "OSLayer/timeout.h"
#include "board/hw.h"
#include "kernel/os.h"

long CHostBus::m_bOpen = 0;
uint32_t CHostBus::m_nTimeout = 100000;
// Shared by all objects; CHostBus8260 calls it from its interrupt process and leaves the interrupt
// off while it is null.
void (*CHostBus::m_IntHandler)() = nullptr;

// Boot timing of the host-port window: single read at 0, burst read 8, single write 24, burst
// write 32, periodic timer 48, exception 60.
const unsigned long CHostBus::m_cUPMBoot[64] = {
    0xFFFFFC00, 0x0FFEFC00, 0x0FFCFC00, 0x0FFCFC04, 0xFFFFFC00, 0xFFFFFC00, 0xFFFFFD00, 0xFFFFFC01,
    0x00FFCC05, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
    0xFFFFFC00, 0x0CFBFC00, 0x00F3FC00, 0x0FFFFC04, 0xFFFFFC00, 0xFFFFFC00, 0xFFFFFD00, 0xFFFFFC01,
    0x00FFCC05, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
    0x00FFCC05, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x00FFCC05, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
};

namespace {
// The word counter has 6 bits, so after the 64th store it is expected to read 0 again.
constexpr uint32_t kMadMask = 0x3F;
constexpr int kMadPolls = 100;
constexpr uint32_t kDirectPolls = 65536;
}  // namespace

CHostBus::CHostBus() : m_bIsOpen(0), m_pMemc(immr + kMemc) { SetBusId(BUS_HOST); }

CHostBus::~CHostBus() {
  // Kernel calls: a kill that arrives at one is carried out after the destructor, not thrown out of it.
  os::NoUnwind inDestructor;
  // A derived destructor that has closed the bus leaves m_bIsOpen at 0, so the close is not done
  // twice.
  if (m_bIsOpen) CHostBus::Close();
}

long CHostBus::Open() {
  if (m_bOpen) return kErrAlreadyOpen;
  m_bOpen = 1;
  m_bIsOpen = 1;
  // Makes the reset line a general-purpose open-drain output that rests high.
  hw::set32(PortReg(kPortA, kPDIR), kResetLine);
  hw::clr32(PortReg(kPortA, kPPAR), kResetLine);
  hw::clr32(PortReg(kPortA, kPSOR), kResetLine);
  hw::set32(PortReg(kPortA, kPODR), kResetLine);
  hw::set32(PortReg(kPortA, kPDAT), kResetLine);
  // Virtual, as is the Reset(base) it calls, so an override such as CHostBus8260's, which also
  // clears the pending interrupt, runs here too.
  Reset();
  return kOk;
}

long CHostBus::Close() {
  if (!m_bIsOpen) return kErrNotOpen;
  m_bIsOpen = 0;
  // m_bOpen is held until the load is over, so no other object can open the bus meanwhile. A
  // failed load still frees the bus, and its error is returned.
  long r = SetMode(m_cUPMBoot);
  m_bOpen = 0;
  return r;
}

// Reads one byte whatever the length; a null buffer means no bus access and still kOk.
long CHostBus::Read(long reg, unsigned char* buffer, long) {
  if (!buffer) return kOk;
  buffer[0] = ReadHostbus(reg);
  return kOk;
}

long CHostBus::ReadByte(long reg, unsigned char* value) { return Read(reg, value, 1); }

long CHostBus::Write(long reg, unsigned char* buffer, long) {
  if (buffer) WriteHostbus(reg, buffer[0]);
  return kOk;
}

long CHostBus::WriteByte(long reg, unsigned char value) { return Write(reg, &value, 1); }

long CHostBus::WriteRead(long, unsigned char*, long, unsigned char*, long) { return kErrNotOffered; }

unsigned char CHostBus::ReadHostbus(long reg) { return hw::rd8(kWindow + uint32_t(reg)); }

void CHostBus::WriteHostbus(long reg, unsigned char value) {
  // Registers outside 0..7 are dropped silently, and Write still returns kOk.
  if (reg >= 0 && reg <= 7) hw::wr8(kWindow + uint32_t(reg), value);
}

// Without the processor's interrupt line the plain host bus has no mask to keep.
long CHostBus::SetIntMask(unsigned long) { return kErrNotOffered; }
long CHostBus::GetIntMask(unsigned long*) { return kErrNotOffered; }

long CHostBus::RegisterHandler(void (*handler)()) {
  m_IntHandler = handler;
  return kOk;
}

long CHostBus::Reset(long base) {
  (void)hw::rd8(Base(base));
  // Open drain is switched off for the pulse, so the processor itself drives the line low and then
  // high again; open drain returns 10 ms after the rising edge.
  hw::clr32(PortReg(kPortA, kPDAT), kResetLine);
  hw::clr32(PortReg(kPortA, kPODR), kResetLine);
  BusyWaitUs(10000);
  hw::set32(PortReg(kPortA, kPDAT), kResetLine);
  BusyWaitUs(10000);
  hw::set32(PortReg(kPortA, kPODR), kResetLine);
  return kOk;
}

long CHostBus::Reset() {
  // The base changes only the address of the dummy read. The same reset line is pulsed eight times
  // at 20 ms each, so this takes at least 160 ms.
  for (long base = 0; base < 64; base += 8) Reset(base);
  return kOk;
}

long CHostBus::SetMode(const unsigned long* program) {
  if (!program) return kErrNotOffered;
  const uint32_t mcmr = immr + kMCMR, mdr = immr + kMDR;
  // While the machine is in write-array mode, an access to the window stores a program word
  // instead of reaching the DSP, so nothing else may run in between.
  os::IntLock lock;
  // A machine whose word counter never moves would keep us here with interrupts masked for
  // ever: a few whole loads, then give up.
  for (int attempt = 0; attempt < kUpmLoadTries; ++attempt) {
    // Starts each attempt with the word counter at 0, even after a load that stopped halfway.
    hw::wr32(mcmr, 0);
    hw::wr32(mcmr, kMCMR_WriteArray);
    (void)hw::rd32(mcmr);
    bool loaded = true;
    for (uint32_t i = 0; i < 64 && loaded; ++i) {
      // MDR is read back so that the word has arrived before the window write stores it.
      hw::wr32(mdr, uint32_t(program[i]));
      (void)hw::rd32(mdr);
      hw::wr8(kWindow, 0);  // stores MDR in the array and advances MAD
      bool advanced = false;
      for (int k = 0; k <= kMadPolls && !advanced; ++k)
        advanced = (hw::rd32(mcmr) & kMadMask) == ((i + 1) & kMadMask);
      loaded = advanced;
    }
    if (loaded) {
      // Leaves write-array mode, so that window accesses reach the DSP again; the failure path
      // below does the same.
      hw::wr32(mcmr, 0);
      (void)hw::rd32(mcmr);
      return kOk;
    }
  }
  hw::wr32(mcmr, 0);
  (void)hw::rd32(mcmr);
  return kErrTimeout;
}

// The lambda is true while the bit is clear; the result is false when the time ran out.
bool CHostBus::WaitIsr(uint32_t base, uint8_t bit) {
  return WaitWhileBusy(m_nTimeout, [&] { return (hw::rd8(base + kISR) & bit) == 0; });
}

long CHostBus::DspReadRX(long base, unsigned long* value) {
  uint32_t b = Base(base);
  if (!WaitIsr(b, kISR_RXDF)) return kErrTimeout;
  // Covers registers 4 to 7, so the 24-bit word sits in the low three bytes. A null value still
  // takes the word from the DSP.
  uint32_t w = hw::rd32(b + 4);
  if (value) *value = w;
  return kOk;
}

long CHostBus::DspWriteTX(long base, unsigned long value) {
  uint32_t b = Base(base);
  if (!WaitIsr(b, kISR_TXDE)) return kErrTimeout;
  hw::wr32(b + 4, uint32_t(value));
  return kOk;
}

// Does not check ISR, so the caller must know that a word is waiting. Bytes come out lowest first:
// 0x123456 gives 0x56, 0x34, 0x12.
long CHostBus::DspReadRXDirect(long base, unsigned char* bytes) {
  uint32_t w = hw::rd32(Base(base) + 4);
  bytes[0] = uint8_t(w);
  bytes[1] = uint8_t(w >> 8);
  bytes[2] = uint8_t(w >> 16);
  return kOk;
}

// Needs 3 * count bytes of room.
long CHostBus::DspReadRXDirectCont(long base, long count, unsigned char* bytes) {
  for (long i = 0; i < count; ++i) DspReadRXDirect(base, bytes + 3 * i);
  return kOk;
}

bool CHostBus::PollRx(uint32_t base) {
  // Gives up after 65536 reads of ISR without the bit; the time this takes depends on bus speed.
  for (uint32_t polls = 0; !(hw::rd8(base + kISR) & kISR_RXDF);)
    if (++polls >= kDirectPolls) return false;
  return true;
}

long CHostBus::DspReadRXDirectContINT16(long base, long count, short* values) {
  uint32_t b = Base(base);
  for (long i = 0; i < count; ++i) {
    if (!PollRx(b)) return kErrTimeout;
    // Offset 6 covers RXM and RXL, so only the low 16 bits of the DSP word are kept. After a
    // timeout the values already stored remain, but their number is not reported.
    values[i] = short(hw::rd16(b + 6));
  }
  return kOk;
}

long CHostBus::DspReadRXDirectContINT24(long base, long count, long* values) {
  uint32_t b = Base(base);
  for (long i = 0; i < count; ++i) {
    if (!PollRx(b)) return kErrTimeout;
    values[i] = long(hw::rd32(b + 4));
  }
  return kOk;
}
