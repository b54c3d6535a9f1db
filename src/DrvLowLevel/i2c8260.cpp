/*
 * Runs I2C transfers as bus master through the processor's communications controller. A transfer
 * fills buffer descriptors (BDs), flushes the data cache, sets the start bit and polls until the
 * controller has handed the BDs back, then turns their status bits into an error code. The BDs and
 * the address bytes in m_cAddr are reused by each transfer, so transfers must run one after
 * another, and Open must come first.
 */
#include "DrvLowLevel/i2c8260.h"

#include <cstdint>

#include "DrvLowLevel/buswait.h"
#include "OSLayer/timeout.h"
#include "board/hw.h"

// Static because all objects share the one controller: a second Open fails until the holder
// closes.
long CI2c8260::m_bOpen = 0;
uint32_t CI2c8260::m_nTimeout = 1000000;

namespace {
// Parameter RAM.
constexpr uint32_t kRBASE = 0x00, kTBASE = 0x02, kRFCR = 0x04, kTFCR = 0x05, kMRBLRoff = 0x06,
                   kRSTATE = 0x08, kRBPTR = 0x10, kTSTATE = 0x18, kTBPTR = 0x20;
constexpr uint8_t kEN = 0x01, kGCD = 0x10, kSTR = 0x80, kMaster = 0x01, kPdivMask = 0x06;
constexpr uint32_t kI2cPins = 0x00030000;  // PD14, PD15
// Read and WriteRead program length + 1, which for 0xFFFE is 0xFFFF and still fits.
constexpr long kMaxLength = 0xFFFE;        // a BD length is 16 bits, and one slot goes to the address
}  // namespace

CI2c8260::CI2c8260()
    : m_bIsOpen(0),
      m_pRxBD(immr + kRxBD),
      m_pTxBD{immr + kTxBD0, immr + kTxBD0 + 8, immr + kTxBD0 + 16},
      m_cAddr{0, 0},
      m_pPram(immr + kPram),
      m_nClock(0),
      m_pRegs(immr + kI2MOD),
      m_nRxFC(0x10),
      m_nTxFC(0x10) {
  SetBusId(BUS_I2C);
  hw::wr16(immr + kI2cBasePtr, uint16_t(kPram));
}

CI2c8260::~CI2c8260() {
  // Kernel calls: a kill that arrives at one is carried out after the destructor, not thrown out of it.
  os::NoUnwind inDestructor;
  if (m_bIsOpen) Close();
}

// The status word goes last: its ready bit hands the BD to the controller, which must then find
// address and length in place.
void CI2c8260::SetBD(uint32_t bd, uint16_t status, uint16_t length, const void* buf, long bufLength) {
  hw::wr32(bd + 4, BufAddr(buf, bufLength));
  hw::wr16(bd + 2, length);
  hw::wr16(bd, status);
}

// Busy as long as any of the n BDs still has the bit; false means the time ran out first.
bool CI2c8260::WaitBDs(const uint32_t* bds, int n, uint16_t bit) {
  return WaitWhileBusy(m_nTimeout, [&] {
    bool busy = false;
    for (int i = 0; i < n; ++i)
      if (hw::rd16(bds[i]) & bit) busy = true;
    return busy;
  });
}

void CI2c8260::ConfigurePortPins() {
  hw::set32(PortReg(kPortD, kPDAT), kI2cPins);
  hw::clr32(PortReg(kPortD, kPDIR), kI2cPins);
  hw::set32(PortReg(kPortD, kPSOR), kI2cPins);
  hw::set32(PortReg(kPortD, kPPAR), kI2cPins);
  // Open drain, since devices on an I2C bus share both lines and may only pull them low.
  hw::set32(PortReg(kPortD, kPODR), kI2cPins);
}

long CI2c8260::Open() {
  if (m_bOpen) return kErrAlreadyOpen;
  m_bOpen = 1;
  m_bIsOpen = 1;
  // Again here: the board may have come up after this object was built.
  hw::wr16(immr + kI2cBasePtr, uint16_t(kPram));
  ConfigurePortPins();

  // The table pointers are 16-bit offsets into the internal memory, which is why immr is not added
  // here.
  hw::wr16(m_pPram + kRBASE, uint16_t(kRxBD));
  hw::wr16(m_pPram + kTBASE, uint16_t(kTxBD0));
  hw::wr8(m_pPram + kRFCR, m_nRxFC);
  hw::wr8(m_pPram + kTFCR, m_nTxFC);
  hw::wr16(m_pPram + kMRBLRoff, kMRBLR);
  hw::wr32(m_pPram + kRSTATE, 0);
  hw::wr16(m_pPram + kRBPTR, uint16_t(kRxBD));
  hw::wr32(m_pPram + kTSTATE, 0);
  hw::wr16(m_pPram + kTBPTR, uint16_t(kTxBD0));

  // Clears the status words, so that the controller owns no BD before the first transfer.
  for (uint32_t bd : {m_pRxBD, m_pTxBD[0], m_pTxBD[1], m_pTxBD[2]}) {
    hw::wr16(bd, 0);
    hw::wr16(bd + 2, 0);
  }
  hw::wr32(m_pTxBD[0] + 4, BufAddr(&m_cAddr[0], 1));
  hw::wr16(m_pTxBD[0] + 2, 1);
  hw::wr32(m_pTxBD[2] + 4, BufAddr(&m_cAddr[1], 1));
  hw::wr16(m_pTxBD[2] + 2, 1);

  // The controller stays disabled while clock and mode are set, and is enabled last. Clearing the
  // mode also wipes the prescaler, so SetBusClock has to come after this.
  hw::wr8(immr + kI2MOD, 0);
  // Event bits are cleared by writing ones.
  hw::wr8(immr + kI2CER, 0xFF);
  hw::wr8(immr + kI2COM, kMaster);
  SetBusClock(100000);
  hw::wr8(immr + kI2MOD, uint8_t(hw::rd8(immr + kI2MOD) | kGCD));
  hw::wr8(immr + kI2MOD, uint8_t(hw::rd8(immr + kI2MOD) | kEN));
  // A failed command is returned, but the object stays marked open, so Close is needed before
  // another Open.
  return CPMSetCmd(0x29610000);
}

long CI2c8260::Close() {
  if (!m_bIsOpen) return kErrNotOpen;
  m_bIsOpen = 0;
  m_bOpen = 0;
  m_nClock = 0;  // Open clears the prescaler: the next one must set the clock again
  hw::wr8(immr + kI2MOD, uint8_t(hw::rd8(immr + kI2MOD) & ~kEN));
  return kOk;
}

long CI2c8260::SetBusClock(long frequencyHz) {
  // Compares with the last clock set successfully, so a repeated request leaves the registers
  // alone.
  if (frequencyHz == m_nClock) return kOk;
  if (frequencyHz <= 0) return kErrClock;
  const uint32_t d = uint32_t(m_nSysclk) / uint32_t(frequencyHz);
  static const struct { uint32_t n; uint8_t pdiv; } kPre[] = {{8, 6}, {16, 4}, {32, 2}, {64, 0}};
  // Tries the smallest prescaler first. A ratio d of 1000 gives 1000 / 8 - 3 = 122 and is taken at
  // once; 4000 gives 497, too large, then 4000 / 16 - 3 = 247. With d = 16 the subtraction wraps
  // at each step, so the clock is refused. Ratios of 72 to 16511 are accepted.
  for (const auto& p : kPre) {
    uint32_t div = d / p.n - 3;  // unsigned: below 0 counts as too large
    if (div > 254) continue;
    // A ratio of 64 lands here: 64 / 8 - 3 = 5. Larger prescalers would only make the divider
    // smaller.
    if (div <= 5) return kErrClock;
    m_nClock = frequencyHz;
    hw::wr8(immr + kI2MOD, uint8_t((hw::rd8(immr + kI2MOD) & ~kPdivMask) | p.pdiv));
    hw::wr8(immr + kI2BRG, uint8_t(div));
    return kOk;
  }
  return kErrClock;
}

long CI2c8260::CheckTxStatus(long status) {
  // An underrun is reported as kErrNak too, and both take precedence over a collision.
  if (status & (kBD_NAK | kBD_UN)) return kErrNak;
  if (status & kBD_CL) return kErrCollision;
  return kOk;
}

long CI2c8260::CheckRxStatus(long status) { return (status & kBD_OV) ? kErrOverrun : kOk; }

long CI2c8260::Read(long address, unsigned char* buffer, long length) {
  // Tested before the length, so an odd buffer is refused even for an empty read.
  if (reinterpret_cast<uintptr_t>(buffer) & 1) return kErrOddBuffer;
  if (length < 0 || length > kMaxLength || (length && !buffer)) return kErrLength;
  if (length == 0) return kOk;
  // The controller's own slave address is set to the complement of the one called, such as 0x5E
  // for 0xA0, so the two cannot match.
  hw::wr8(immr + kI2ADD, uint8_t(~address & 0xFE));
  m_cAddr[0] = uint8_t(address | 1);
  // The length counts the address byte plus the bytes to be clocked in, 5 for a 4-byte read,
  // though only the address byte lies in memory. The wrap bit on a transfer's last BD brings the
  // controller back to the first one for the next transfer.
  SetBD(m_pTxBD[0], kBD_R | kBD_W | kBD_L | kBD_S, uint16_t(length + 1), &m_cAddr[0], 1);
  hw::wr32(m_pRxBD + 4, BufAddr(buffer, length));
  hw::wr16(m_pRxBD + 2, 0);
  // Armed before the start bit is set, so the first received byte has a place to go. The
  // controller fills in the length.
  hw::wr16(m_pRxBD, kBD_E | kBD_W);
  FlushDCache(&m_cAddr[0], 1);
  // Flushed now so that no modified cache line is written over the received data later, and again
  // after the transfer so that the processor reads memory and not old lines.
  FlushDCache(buffer, length);
  hw::wr8(immr + kI2COM, uint8_t(hw::rd8(immr + kI2COM) | kSTR));

  // The transmit side is judged first: if the address is refused, no data comes, and waiting for
  // the receive BD would only cost a second timeout.
  if (!WaitBDs(&m_pTxBD[0], 1, kBD_R)) return kErrTimeout;
  if (long r = CheckTxStatus(hw::rd16(m_pTxBD[0]))) return r;
  if (!WaitBDs(&m_pRxBD, 1, kBD_E)) return kErrTimeout;
  FlushDCache(buffer, length);
  if (long r = CheckRxStatus(hw::rd16(m_pRxBD))) return r;
  if (hw::rd16(m_pRxBD + 2) != length) return kErrLength;
  return kOk;
}

// Length 0 is allowed, even with a null buffer, and sends just the address; CEEProm relies on this
// for its idle cycles. The low bit of address goes out as given, so it must be 0 for a write.
long CI2c8260::Write(long address, unsigned char* buffer, long length) {
  if (length < 0 || length > kMaxLength || (length && !buffer)) return kErrLength;
  hw::wr8(immr + kI2ADD, uint8_t(~address & 0xFE));
  m_cAddr[0] = uint8_t(address);
  SetBD(m_pTxBD[0], kBD_R | kBD_S, 1, &m_cAddr[0], 1);
  SetBD(m_pTxBD[1], kBD_R | kBD_W | kBD_L, uint16_t(length), buffer, length);
  FlushDCache(&m_cAddr[0], 1);
  FlushDCache(buffer, length);
  hw::wr8(immr + kI2COM, uint8_t(hw::rd8(immr + kI2COM) | kSTR));

  long r;
  if (!WaitBDs(m_pTxBD, 2, kBD_R)) {
    r = kErrTimeout;
  } else {
    // The address BD is checked first, so its error wins over one from the data.
    r = CheckTxStatus(hw::rd16(m_pTxBD[0]));
    if (r == kOk) r = CheckTxStatus(hw::rd16(m_pTxBD[1]));
  }
  // Also runs after a failed write, so a following transfer starts at least 50 us later.
  BusyWaitUs(50);
  return r;
}

// Sends and receives in one bus transaction: the third BD carries a start flag of its own, giving
// a repeated start, and only it is marked last, so there is no stop in between. Sending 2 bytes
// and receiving 16 gives transmit BD lengths of 1, 2 and 17.
long CI2c8260::WriteRead(long address, unsigned char* transmit, long transmitLength,
                         unsigned char* receive, long receiveLength) {
  if (reinterpret_cast<uintptr_t>(receive) & 1) return kErrOddBuffer;
  if (transmitLength < 0 || transmitLength > kMaxLength || (transmitLength && !transmit) ||
      receiveLength < 0 || receiveLength > kMaxLength || (receiveLength && !receive))
    return kErrLength;
  // Nothing to read: the controller would never close the receive BD.
  if (receiveLength == 0) return Write(address, transmit, transmitLength);
  hw::wr8(immr + kI2ADD, uint8_t(~address & 0xFE));
  // Both address bytes must exist at once, the write form in [0] and the read form in [1], because
  // the controller fetches them without further help.
  m_cAddr[1] = uint8_t(address | 1);
  m_cAddr[0] = uint8_t(address);
  SetBD(m_pTxBD[0], kBD_R | kBD_S, 1, &m_cAddr[0], 1);
  SetBD(m_pTxBD[1], kBD_R, uint16_t(transmitLength), transmit, transmitLength);
  SetBD(m_pTxBD[2], kBD_R | kBD_W | kBD_L | kBD_S, uint16_t(receiveLength + 1), &m_cAddr[1], 1);
  hw::wr32(m_pRxBD + 4, BufAddr(receive, receiveLength));
  hw::wr16(m_pRxBD + 2, 0);
  hw::wr16(m_pRxBD, kBD_E | kBD_W);
  FlushDCache(m_cAddr, 2);
  FlushDCache(transmit, transmitLength);
  FlushDCache(receive, receiveLength);
  hw::wr8(immr + kI2COM, uint8_t(hw::rd8(immr + kI2COM) | kSTR));

  if (!WaitBDs(m_pTxBD, 3, kBD_R)) return kErrTimeout;
  // The BDs are checked in sending order, so the earliest error is the one returned.
  for (uint32_t bd : m_pTxBD)
    if (long r = CheckTxStatus(hw::rd16(bd))) return r;
  if (!WaitBDs(&m_pRxBD, 1, kBD_E)) return kErrTimeout;
  FlushDCache(receive, receiveLength);
  if (long r = CheckRxStatus(hw::rd16(m_pRxBD))) return r;
  // Fewer bytes than asked for count as an error, though those received are already in the buffer.
  if (hw::rd16(m_pRxBD + 2) != receiveLength) return kErrLength;
  return kOk;
}

// The rule for even buffers applies here as well: value must lie at an even address.
long CI2c8260::ReadByte(long address, unsigned char* value) { return Read(address, value, 1); }

long CI2c8260::WriteByte(long address, unsigned char value) { return Write(address, &value, 1); }
