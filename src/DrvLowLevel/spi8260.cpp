/*
 * Drives the SPI bus by polling: each transfer fills one transmit and one receive descriptor,
 * starts the controller and waits for the receive side to complete. Reads and writes first go
 * through SendAddress, then through SendData or ReadData, which cut the data into parts that
 * Transfer can take. Open has to come before them, and the static m_bOpen lets one object at a
 * time hold the controller. An error ends the sequence and comes back as a nonzero code.
 */
#include "DrvLowLevel/spi8260.h"

#include <algorithm>
#include <cstring>

#include "DrvLowLevel/buswait.h"
#include "OSLayer/timeout.h"
#include "board/hw.h"

long CSPI8260::m_bOpen = 0;

namespace {
constexpr uint32_t kRBASE = 0x00, kTBASE = 0x02, kRFCR = 0x04, kTFCR = 0x05, kMRBLRoff = 0x06;
constexpr uint16_t kBD_R = 0x8000, kBD_E = 0x8000, kBD_W = 0x2000, kBD_L = 0x0800;
constexpr uint8_t kSTR = 0x80;
// Equals kMode_REV, kMode_MS and kMode_EN with 7 in the length field.
constexpr uint16_t kModeOpen = 0x0770;
constexpr uint32_t kPinsDedicated = 0xE000;  // PD16..PD18
// The same four lines as kPinMode, kPinAStrobe, kPinDStrobe and kPinReset together.
constexpr uint32_t kCtrlLines = 0x0F00;      // PD20..PD23
}  // namespace

CSPI8260::CSPI8260()
    : m_bIsOpen(0),
      m_cLastAddr(0xFF),
      m_bAddrValid(true),
      m_nClock(-1),
      m_pRegs(immr + kSPMODE),
      m_pPram(immr + kPram),
      m_nRxFC(0x10),
      m_nTxFC(0x10),
      m_pRxBD(immr + kRxBD),
      m_pTxBD(immr + kTxBD),
      m_cScratch{} {
  SetBusId(BUS_SPI);
  hw::wr16(immr + kSpiBasePtr, uint16_t(kPram));
}

CSPI8260::~CSPI8260() {
  if (m_bIsOpen) CSPI8260::Close();
}

// The object counts as open even when the CPM command or the first address cycle fails, so Close
// is needed before another Open. Of two errors the one from the CPM command is returned.
long CSPI8260::Open() {
  if (m_bOpen) return kErrAlreadyOpen;
  m_bOpen = 1;
  m_bIsOpen = 1;
  // Again here: the board may have come up after this object was built.
  hw::wr16(immr + kSpiBasePtr, uint16_t(kPram));

  hw::set32(PortReg(kPortD, kPSOR), kPinsSpi);
  hw::set32(PortReg(kPortD, kPDAT), kPinsSpi);
  hw::clr32(PortReg(kPortD, kPDIR), kPinsSpi);
  hw::clr32(PortReg(kPortD, kPODR), kPinsSpi);
  hw::wr32(PortReg(kPortD, kPPAR), (hw::rd32(PortReg(kPortD, kPPAR)) & ~kPinsSpi) | kPinsDedicated);
  InitSPICtrlLines();
  Reset();

  hw::wr16(m_pPram + kRBASE, uint16_t(kRxBD));
  hw::wr16(m_pPram + kTBASE, uint16_t(kTxBD));
  hw::wr8(m_pPram + kRFCR, m_nRxFC);
  hw::wr8(m_pPram + kTFCR, m_nTxFC);
  hw::wr16(m_pPram + kMRBLRoff, uint16_t(kScratchLen));
  for (uint32_t bd : {m_pRxBD, m_pTxBD}) {
    hw::wr16(bd, 0);
    hw::wr16(bd + 2, 0);
    hw::wr32(bd + 4, 0);
  }

  // Clears the enable bit too, so the clock is set and the CPM command given while the controller
  // is off; kModeOpen then enables it and leaves the divider bits in place.
  hw::wr16(immr + kSPMODE, 0);
  hw::wr8(immr + kSPIE, 0xFF);
  SetBusClock(1000000);
  long r = CPMSetCmd(0x25410000);
  hw::set16(immr + kSPMODE, kModeOpen);
  long a = SendAddress(0);
  return r != kOk ? r : a;
}

// Changes only the software state. The forgotten clock and address force the next Open to program
// both again.
long CSPI8260::Close() {
  if (!m_bIsOpen) return kErrNotOpen;
  m_bIsOpen = 0;
  m_bOpen = 0;
  // Open clears the mode register and resets the device: the next one sets both again.
  m_nClock = -1;
  m_bAddrValid = false;
  return kOk;
}

long CSPI8260::Reset() {
  hw::clr32(PortReg(kPortD, kPDAT), kPinReset);
  BusyWaitUs(1000);
  hw::set32(PortReg(kPortD, kPDAT), kPinReset);
  BusyWaitUs(1000);
  return kOk;
}

// Caps the rate at m_nCpmclk / 50 and rounds the divider to the nearest step. With a system clock
// of 66 MHz and 1 MHz wanted, q is 68 / 4 = 17, too large for the field, so DIV16 is set, q
// becomes 25 / 16 = 1 and pm 0: about 1.03 MHz.
long CSPI8260::SetBusClock(long frequencyHz) {
  if (frequencyHz <= 0) return kErrClock;
  long f = std::min<long>(frequencyHz, m_nCpmclk / 50);
  if (f == m_nClock) return kOk;
  int64_t q = ((int64_t(m_nSysclk) + 2 * f) / f) / 4;
  if (q < 1) q = 1;  // faster than the controller can go: its fastest setting
  int64_t pm = q - 1;
  uint16_t div16 = 0;
  if (pm > 14) {
    q = (q + 8) / 16;
    pm = q - 1;
    // Reached from q = 248 before the division by 16. Neither m_nClock nor the register has been
    // changed yet.
    if (pm > 14) return kErrClock;
    div16 = kMode_DIV16;
  }
  m_nClock = f;
  uint16_t mode = hw::rd16(immr + kSPMODE);
  uint16_t en = mode & kMode_EN;
  // The divider is changed with the controller disabled; the last write restores the enable bit as
  // it was found.
  hw::wr16(immr + kSPMODE, uint16_t(mode & ~kMode_EN));
  mode = uint16_t((mode & ~(kMode_EN | kMode_DIV16 | kMode_PM)) | div16 | uint16_t(pm));
  hw::wr16(immr + kSPMODE, uint16_t(mode | en));
  return kOk;
}

// The levels are set low before the lines become outputs, so no strobe appears while switching.
// The reset line is low as well until Reset raises it.
void CSPI8260::InitSPICtrlLines() {
  hw::clr32(PortReg(kPortD, kPDAT), kCtrlLines);
  hw::clr32(PortReg(kPortD, kPPAR), kCtrlLines);
  hw::clr32(PortReg(kPortD, kPSOR), kCtrlLines);
  hw::clr32(PortReg(kPortD, kPODR), kCtrlLines);
  hw::set32(PortReg(kPortD, kPDIR), kCtrlLines);
}

void CSPI8260::SetAMode() { hw::set32(PortReg(kPortD, kPDAT), kPinMode); }

void CSPI8260::SetDMode() { hw::clr32(PortReg(kPortD, kPDAT), kPinMode); }

// Reads the mode line back from the port to choose the strobe, so SetAMode or SetDMode must come
// first.
void CSPI8260::SendStrobe() {
  uint32_t pdat = PortReg(kPortD, kPDAT);
  hw::set32(pdat, (hw::rd32(pdat) & kPinMode) ? kPinAStrobe : kPinDStrobe);
  hw::clr32(pdat, kPinAStrobe | kPinDStrobe);
}

void CSPI8260::SetClockMode(uint16_t bits, bool on) {
  uint16_t mode = hw::rd16(immr + kSPMODE);
  uint16_t en = mode & kMode_EN;
  hw::wr16(immr + kSPMODE, uint16_t(mode & ~kMode_EN));
  mode = on ? uint16_t(mode | bits) : uint16_t(mode & ~bits);
  hw::wr16(immr + kSPMODE, uint16_t((mode & ~kMode_EN) | en));
}

// For 16384 bytes at 1 MHz the limit is 131072 us doubled plus 10000, or 272144 us. Waiting for
// the receive descriptor covers sending as well, since SPI shifts both ways at once.
bool CSPI8260::WaitSPI(unsigned long length) {
  // Twice the bus time of the transfer and 10 ms: a controller that never completes ends here.
  uint64_t clock = m_nClock > 0 ? uint64_t(m_nClock) : 1000;
  uint64_t us = uint64_t(length) * 8u * 1'000'000u / clock * 2u + 10'000u;
  return WaitWhileBusy(uint32_t(std::min<uint64_t>(us, 0xFFFFFFFFu / 2)),
                       [this] { return (hw::rd16(m_pRxBD) & kBD_E) != 0; });
}

// The length must not exceed kScratchLen, which is the receive limit set in Open. With a null rx
// the incoming bytes land in the scratch area and are dropped.
long CSPI8260::Transfer(const unsigned char* tx, unsigned char* rx, unsigned long length) {
  if (!rx) rx = m_cScratch;
  FlushDCache(tx, long(length));
  FlushDCache(rx, long(length));
  hw::wr32(m_pTxBD + 4, BufAddr(tx, long(length)));
  hw::wr16(m_pTxBD + 2, uint16_t(length));
  hw::wr32(m_pRxBD + 4, BufAddr(rx, long(length)));
  hw::wr16(m_pRxBD + 2, 0);
  // The receive descriptor is made ready before the transmit one and before the start bit, so
  // there is room for the first byte. kBD_W on both makes each transfer use the same pair again.
  hw::wr16(m_pRxBD, kBD_E | kBD_W);
  hw::wr16(m_pTxBD, kBD_R | kBD_W | kBD_L);
  hw::wr8(immr + kSPCOM, uint8_t(hw::rd8(immr + kSPCOM) | kSTR));
  if (!WaitSPI(length)) return kErrTimeout;
  // Flushed again after the transfer, so the processor reads what the controller wrote to memory
  // and not old cache lines.
  FlushDCache(rx, long(length));
  return kOk;
}

// Only the low byte is sent, but the whole address is compared: one above 0xFF never matches and
// runs its cycle each time.
long CSPI8260::SendAddress(unsigned short address) {
  if (m_bAddrValid && address == m_cLastAddr) return kOk;
  m_cLastAddr = uint8_t(address);
  // Invalid until the strobe has been given, so after a time-out the same address is sent again.
  m_bAddrValid = false;
  SetAMode();
  long r = Transfer(&m_cLastAddr, m_cScratch, 1);
  if (r == kOk) SendStrobe();
  // Back to data mode on failure too.
  SetDMode();
  if (r == kOk) m_bAddrValid = true;
  return r;
}

long CSPI8260::SendData(unsigned char* buffer, unsigned long length, bool bStrobe) {
  SetDMode();
  // The controller receives at most one scratch area per transfer: longer data go in parts.
  for (unsigned long off = 0; off < length;) {
    unsigned long n = std::min<unsigned long>(length - off, kScratchLen);
    if (long r = Transfer(buffer + off, m_cScratch, n)) return r;
    off += n;
  }
  if (bStrobe) SendStrobe();
  return kOk;
}

// Sends zeros when there is nothing to transmit. The data strobe comes once, after the last part,
// and not after an error.
long CSPI8260::ReadData(unsigned char* receive, unsigned long length, unsigned char* transmit) {
  SetDMode();
  for (unsigned long off = 0; off < length;) {
    unsigned long n = std::min<unsigned long>(length - off, kScratchLen);
    const unsigned char* tx = transmit ? transmit + off : m_cScratch;
    // Earlier transfers may have left received bytes in the scratch area, so it is cleared for
    // each part.
    if (!transmit) std::memset(m_cScratch, 0, n);
    if (long r = Transfer(tx, receive ? receive + off : nullptr, n)) return r;
    off += n;
  }
  SendStrobe();
  return kOk;
}

// A length of 0 or less runs just the address cycle, without a data strobe.
long CSPI8260::Write(long address, unsigned char* buffer, long length) {
  if (length > 0 && !buffer) return kErrOddBuffer;
  if (long r = SendAddress(uint16_t(address))) return r;
  if (length > 0) return SendData(buffer, uint32_t(length), true);
  return kOk;
}

long CSPI8260::WriteByte(long address, unsigned char value) {
  if (long r = SendAddress(uint16_t(address))) return r;
  return SendData(&value, 1, true);
}

long CSPI8260::Read(long address, unsigned char* buffer, long length) {
  if (reinterpret_cast<uintptr_t>(buffer) & 1) return kErrOddBuffer;
  if (length > 0 && !buffer) return kErrOddBuffer;
  if (long r = SendAddress(uint16_t(address))) return r;
  // Set after the address cycle, which runs in the normal clock mode, and taken back below even
  // when the read fails.
  SetClockMode(kMode_CI | kMode_CP, true);
  long r = length > 0 ? ReadData(buffer, uint32_t(length), nullptr) : kOk;
  SetClockMode(kMode_CI | kMode_CP, false);
  return r;
}

// The even-address rule of Read holds for value too.
long CSPI8260::ReadByte(long address, unsigned char* value) { return Read(address, value, 1); }

// No strobe separates the two parts; the one in ReadData closes both. Unlike Read, it receives in
// the normal clock mode.
long CSPI8260::WriteRead(long address, unsigned char* transmit, long transmitLength,
                         unsigned char* receive, long receiveLength) {
  if (reinterpret_cast<uintptr_t>(receive) & 1) return kErrOddBuffer;
  if ((transmitLength > 0 && !transmit) || (receiveLength > 0 && !receive)) return kErrOddBuffer;
  if (long r = SendAddress(uint16_t(address))) return r;
  if (transmitLength > 0)
    if (long r = SendData(transmit, uint32_t(transmitLength), false)) return r;
  if (receiveLength > 0) return ReadData(receive, uint32_t(receiveLength), nullptr);
  return kOk;
}

// Sends and receives in the same clocks, with kMode_CI alone set during the data.
long CSPI8260::ReadWrite(long address, unsigned char* transmit, unsigned char* receive, long length) {
  if (reinterpret_cast<uintptr_t>(receive) & 1) return kErrOddBuffer;
  if (long r = SendAddress(uint16_t(address))) return r;
  SetClockMode(kMode_CI, true);
  long r = length > 0 ? ReadData(receive, uint32_t(length), transmit) : kOk;
  SetClockMode(kMode_CI, false);
  return r;
}
