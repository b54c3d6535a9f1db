/*
 * Brings up the mainboard and drives its devices through processor port pins, a CPLD control
 * register, the SPI and I2C buses and FPGA registers. Init sets outputs and inputs first, then
 * runs the processor board's own Init, loads the FPGA and gives the crosspoint, volume and FPDP
 * their starting state. Changes to the CPLD control register pass through a shadow copy, and audio
 * settings all end in SetVolume. The frequency digits, antenna number and control port share
 * output lines, so each records when the remembered MHz value no longer matches them.
 */
#include "DrvModule/mainboard.h"

#include <cstring>

#include "DrvModule/fpga/fpga_kz720mainboard.h"
#include "DrvModule/unit.h"
#include "OSLayer/wait.h"
#include "board/hw.h"
#include "kernel/os.h"

namespace {
// The volume device and the FPGA share the SPI bus at different speeds, so each user sets the
// clock before its transfers.
constexpr long kVolumeClock = 1000000;    // Hz
constexpr long kFpgaClock = 10000000;     // Hz
constexpr uint32_t kOR11 = 0x1015C;

void Sleep(uint32_t us) {
  CWait w;
  w.Start(us);
  w.Wait();
}
}  // namespace

// Steps to take off full scale, indexed by volume in percent: entry 100 is 0 (full level), entry
// 20 is 80, entry 0 is 255 (silence). SetVolume uses the same table for the balance.
const uint8_t CKZ720Mainboard::tabelle[101] = {
    255, 120, 118, 116, 114, 112, 110, 108, 104, 102, 100, 98, 96, 94, 92, 90, 88, 86, 84, 82, 80,
    79,  78,  77,  76,  75,  74,  73,  72,  71,  70,  69,  68, 67, 66, 65, 64, 63, 62, 61, 60,
    59,  58,  57,  56,  55,  54,  53,  52,  51,  50,  49,  48, 47, 46, 45, 44, 43, 42, 41, 40,
    39,  38,  37,  36,  35,  34,  33,  32,  31,  30,  29,  28, 27, 26, 25, 24, 23, 22, 21, 20,
    19,  18,  17,  16,  15,  14,  13,  12,  11,  10,  9,   8,  7,  6,  5,  4,  3,  2,  1,  0};

// Reverses the four bits of a digit, 1 to 8 and 3 to 12, because pin numbers run against bit
// numbers: the lowest bit of a digit belongs on its lowest-numbered pin.
const uint8_t CKZ720Mainboard::bitrev_bcd[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};

// Register number of each output channel; the table after it gives the code that selects each
// input channel.
const int32_t CKZ720Mainboard::Channel2DCSOutport[11] = {0, 1, 3, 17, 18, 19, 32, 33, 31, 14, 16};
const int32_t CKZ720Mainboard::Channel2DCSInport[11] = {2, 5, 8, 11, 14, 16, 33, 31, 28, 22, 19};

// ---- construction -------------------------------------------------------------------------------

CKZ720Mainboard::CKZ720Mainboard()
    : m_pI2cRead(m_aI2cRead),
      m_pFPGAImage(fpga_kz720mainboard()),
      m_nFPGAImageLen(fpga_kz720mainboardLen),
      m_nFPGADay(fpga_kz720mainboardDay),
      m_nFPGAMonth(fpga_kz720mainboardMonth),
      m_nFPGAYear(fpga_kz720mainboardYear) {
  // Brings the register to the 0 that m_nControl starts with; WriteControl relies on the two being
  // equal.
  hw::wr16(kCPLDControl, 0);
}

CModule* CKZ720Mainboard::CreateModule(CUnit* unit, BUS_TYPE bus, CEEProm::EEPromTypes type, long address,
                                       MODULEDATA_IDENT_TYPE* ident) {
  return Create(new CKZ720Mainboard, unit, bus, type, address, ident, "KZ720MAIN");
}

// ---- port pins and CPLD -------------------------------------------------------------------------

void CKZ720Mainboard::ConfigOutputPort(long port, long pin, bool level) {
  // Pin 0 is the most significant bit of the port: pin 24 is mask 0x80. The same rule holds for
  // all pin numbers here.
  GpioOut(int(port), 1u << (31 - pin), level);
}

void CKZ720Mainboard::ConfigInputPort(long port, long pin) {
  // Clearing the pin's bit in the four registers makes it a general-purpose input.
  uint32_t m = 1u << (31 - pin);
  hw::clr32(Port(int(port), kPDIR), m);
  hw::clr32(Port(int(port), kPPAR), m);
  hw::clr32(Port(int(port), kPSOR), m);
  hw::clr32(Port(int(port), kPODR), m);
}

void CKZ720Mainboard::SetPort(long port, long pin) { hw::set32(Port(int(port), kPDAT), 1u << (31 - pin)); }
void CKZ720Mainboard::ResetPort(long port, long pin) { hw::clr32(Port(int(port), kPDAT), 1u << (31 - pin)); }
uint32_t CKZ720Mainboard::GetPort(long port) { return hw::rd32(Port(int(port), kPDAT)); }

void CKZ720Mainboard::WriteControl(uint16_t v) {
  // A value equal to the shadow is not written again, so a write that bypasses this method would
  // leave the shadow wrong and could suppress a later change.
  if (v == m_nControl) return;
  hw::wr16(kCPLDControl, v);
  m_nControl = v;
}

void CKZ720Mainboard::SetResetCPLDPort0(uint16_t set, uint16_t reset) {
  // A bit named in both arguments ends up set, because the reset mask is applied first.
  WriteControl(uint16_t((m_nControl & ~reset) | set));
}

void CKZ720Mainboard::HWReset() { hw::wr16(kCPLDReset, kCPLDResetCode); }

uint16_t CKZ720Mainboard::GetCPLDVersion() {
  uint16_t first = hw::rd16(kCPLDControl);
  // Tests whether the CPLD answers: eight control bits must read back first as ones and then as
  // zeros before the version register is believed. Otherwise the result is 0x6363.
  WriteControl(uint16_t(m_nControl | 0x0C3F));
  (void)hw::rd16(kCPLDVersion);
  uint16_t s = hw::rd16(kCPLDControl);
  if ((s & 0x0C3F) == 0x0C3F) {
    WriteControl(uint16_t(m_nControl & 0xF3C0));
    (void)hw::rd16(kCPLDVersion);
    s = hw::rd16(kCPLDControl);
    if ((s & 0x0C3F) == 0) {
      // Turns on again the bits that the first reading showed as set.
      WriteControl(uint16_t(m_nControl | first));
      return hw::rd16(kCPLDVersion);
    }
  }
  return 0x6363;
}

// ---- bring-up -----------------------------------------------------------------------------------

int32_t CKZ720Mainboard::Init() {
  InitPartA();
  InitPartB();
  InitPartC();
  // Test points 8 to 11 are the temperatures; GetModuleError looks at their range states.
  for (int i = 0; i < 4; ++i) m_apTempTP[i] = GetTestpoint(int32_t(8 + i));
  return 0;
}

void CKZ720Mainboard::InitPartA() {
  hw::set32(m_nImmr + kOR11, 0x00000800);
  ConfigOutputPort(kPortB, 5, false);
  for (long pin : {16, 17, 20, 21, 23}) ConfigOutputPort(kPortA, pin, false);
  // Low, then high: the same pulse as in ResetVSC.
  ConfigOutputPort(kPortA, 24, false);
  SetPort(kPortA, 24);
  // The transmitter stays off until InitPartC lowers this pin near its end.
  ConfigOutputPort(kPortA, 1, false);
  SetPort(kPortA, 1);   // FPDP transmitter disabled
}

void CKZ720Mainboard::InitPartB() {
  // These four pins form the first status value of GetVSCStatus.
  for (long pin : {15, 19, 3, 4}) ConfigInputPort(kPortA, pin);
}

bool CKZ720Mainboard::LoadFPGA() {
  CBus* spi = m_pSPIBus;
  // A missing bus is reported like a failed transfer.
  if (!spi) {
    m_nFpgaLoadError = kFpgaLoadWrite;
    return false;
  }
  spi->SetBusClock(kFpgaClock);
  // Writing 0x00 first makes bit 0x20 rise even if an earlier load left it set.
  spi->WriteByte(kSpiFpgaCtrl, 0x00);
  long r = spi->WriteByte(kSpiFpgaCtrl, 0x20);   // configuration start
  Sleep(5000);
  // Length in bytes: 304321 words are 1217284 bytes, sent as 74 full chunks and a last one of
  // 4868.
  uint32_t left = m_nFPGAImageLen * 4;
  // the bus reads the image, never writes it
  auto* p = const_cast<unsigned char*>(m_pFPGAImage);
  // Stops at the first failed write and keeps its result. The strict comparison leaves the last
  // piece, even a full chunk, to the write after the loop.
  while (r == 0 && left > kFpgaChunk) {
    r = spi->Write(kSpiFpgaData, p, kFpgaChunk);
    p += kFpgaChunk;
    left -= kFpgaChunk;
  }
  if (r == 0 && left > 0) r = spi->Write(kSpiFpgaData, p, long(left));
  if (r != 0) {
    m_nFpgaLoadError = kFpgaLoadWrite;
    return false;
  }
  alignas(2) unsigned char status[2] = {0, 0};
  r = spi->ReadByte(kSpiFpgaStatus, status);
  // Both bits of 0x0C must be set; one alone counts as not finished.
  if (r != 0 || (status[0] & 0x0C) != 0x0C) {
    m_nFpgaLoadError = kFpgaLoadNotDone;
    return false;
  }
  Sleep(10000);
  // InitPartC raised this pin before the load; it goes low only after success and stays high
  // otherwise.
  ResetPort(kPortA, 12);
  m_nFpgaLoadError = 0;
  return true;
}

void CKZ720Mainboard::InitPartC() {
  for (long pin : {18, 22, 2}) ConfigInputPort(kPortA, pin);
  ConfigInputPort(kPortB, 10);
  ConfigInputPort(kPortB, 11);
  ConfigOutputPort(kPortA, 12, true);
  // Port B pin 5 has been low since InitPartA and is raised only after this 10 ms wait.
  Sleep(10000);
  SetPort(kPortB, 5);
  CModProcKZ720::Init();
  // Without a unit there is no I2C bus; the temperatures then keep their initial 25.
  m_pI2cBus = m_pUnit ? m_pUnit->GetBus(BUS_I2C) : nullptr;

  // A failure does not end the bring-up: the remaining pins and devices are still set, and
  // GetModuleError can report the defect.
  if (!LoadFPGA()) {
    // a board without its FPGA cannot work: reported through the module error
    os::log("KZ720MAIN: FPGA configuration failed (%s)",
            m_nFpgaLoadError == kFpgaLoadWrite ? "bitstream not sent" : "FPGA did not finish");
    SetDefective(true);
  }

  m_nCPLDVersion = GetCPLDVersion();
  ResetDCS();
  ConfigOutputPort(kPortA, 28, false);
  ConfigOutputPort(kPortA, 29, false);
  // The eight digit lines that SetFreq and SetAntenna write: pins 4 to 7 for the ones, 8 to 11 for
  // the tens.
  for (long pin = 4; pin <= 11; ++pin) ConfigOutputPort(kPortD, pin, false);
  ConfigOutputPort(kPortB, 13, false);
  ConfigOutputPort(kPortB, 14, false);
  // Together with port B pins 13 and 14 these are the eight lines of SetCtrlPort.
  for (long pin : {12, 13, 24, 25, 27, 28}) ConfigOutputPort(kPortD, pin, false);
  ConfigInputPort(kPortB, 8);
  ConfigInputPort(kPortB, 9);
  ConfigOutputPort(kPortC, 20, false);
  SetVolume(m_nVolume);
  // Output 6 takes input 8 and output 8 takes input 6, so the two channels are cross-connected.
  SetDCSOutPort(6, 8, true);
  SetDCSOutPort(8, 6, true);
  SetFPDPTxDisable(false);
  // 1 is also the code that SetFpdpMode writes for mode 1.
  hw::wr32(kFPGAFpdpMode, 1);
  WriteControl(uint16_t(m_nControl | 0x0014));
}

// ---- audio --------------------------------------------------------------------------------------

void CKZ720Mainboard::SetVolume(long v) {
  // The value is kept as requested; limiting applies only to the lookup.
  m_nVolume = v;
  long vi = v < 0 ? 0 : v > 100 ? 100 : v;   // the table has 101 entries
  long b = m_nBalance < -50 ? -50 : m_nBalance > 50 ? 50 : m_nBalance;
  int base = 255 - tabelle[vi];
  int high = base, low = base;
  // Balance lowers one side and leaves the other at the base level. Volume 80 gives 255 - 20 =
  // 235; balance -25 takes tabelle[50] = 50 off the high byte, giving 185, while the low byte
  // stays 235. At -50 or 50 one side falls to 0.
  if (b < 0) high = base - tabelle[100 + 2 * b];
  if (b > 0) low = base - tabelle[100 - 2 * b];
  if (high < 0) high = 0;
  if (low < 0) low = 0;
  // Mute sends zero for both sides but leaves volume and balance stored, so switching it off
  // restores the level.
  uint16_t word = m_nAudioMute ? 0 : uint16_t(high << 8 | low);
  KZ720SetNFVolume(uint8_t(word), uint8_t(word >> 8));
}

void CKZ720Mainboard::KZ720SetNFVolume(uint8_t low, uint8_t high) {
  if (!m_pSPIBus) return;
  alignas(2) unsigned char buf[2] = {high, low};
  m_pSPIBus->SetBusClock(kVolumeClock);
  m_pSPIBus->Write(kSpiVolume, buf, 2);
  m_pSPIBus->Write(0, nullptr, 0);
}

void CKZ720Mainboard::SetBalance(long b) {
  m_nBalance = b;
  SetVolume(m_nVolume);
}

void CKZ720Mainboard::SetAudioMute(bool on) {
  m_nAudioMute = on ? 1 : 0;
  SetVolume(m_nVolume);
}

// ---- auxiliary outputs --------------------------------------------------------------------------

void CKZ720Mainboard::SetFreq(uint64_t f) {
  uint32_t mhz = uint32_t(f / 1000000);
  // Changes below one MHz do not touch the lines.
  if (mhz == m_nLastMHz) return;
  // Keeps the read and write of port D together, so an interrupt cannot change other pins in
  // between and have its change overwritten.
  os::IntLock lock;
  uint32_t r = mhz % 100;
  uint32_t pdat = Port(kPortD, kPDAT);
  // For 1234 MHz the tens digit 3 goes reversed as 12 into bits 20 to 23 and the ones digit 4 as 2
  // into bits 24 to 27. The control port then gets 0x12, thousands in the upper half and hundreds
  // in the lower.
  hw::wr32(pdat, (hw::rd32(pdat) & ~0x0FF00000u) | uint32_t(bitrev_bcd[r / 10]) << 20 |
                     uint32_t(bitrev_bcd[r % 10]) << 24);
  m_nLastMHz = kNoMHz;
  SetCtrlPort(uint16_t(((mhz / 1000) << 4 & 0xF0) | ((mhz / 100) % 10)));
  // Must follow SetCtrlPort, which clears the remembered value.
  m_nLastMHz = mhz;
}

void CKZ720Mainboard::SetCtrlPort(uint16_t v) {
  // Entry i is the pin for bit i of the value.
  static constexpr struct { int port; long pin; } kLine[8] = {
      {kPortD, 12}, {kPortD, 13}, {kPortD, 24}, {kPortD, 25}, {kPortD, 27}, {kPortD, 28}, {kPortB, 13}, {kPortB, 14}};
  os::IntLock lock;
  for (int i = 0; i < 8; ++i) {
    if (v & (1u << i)) SetPort(kLine[i].port, kLine[i].pin);
    else ResetPort(kLine[i].port, kLine[i].pin);
  }
  // The lines may no longer show the last frequency, so the next SetFreq writes all digits again.
  m_nLastMHz = kNoMHz;
}

void CKZ720Mainboard::SetAntenna(uint8_t number) {
  // Number 123 appears as 23.
  uint32_t n = number % 100u;   // two digits on the lines
  os::IntLock lock;
  uint32_t pdat = Port(kPortD, kPDAT);
  hw::wr32(pdat, (hw::rd32(pdat) & ~0x0FF00000u) | uint32_t(bitrev_bcd[n / 10]) << 20 |
                     uint32_t(bitrev_bcd[n % 10]) << 24);
  // The antenna number has overwritten the frequency digits; forgetting the MHz value makes the
  // next SetFreq restore them.
  m_nLastMHz = kNoMHz;
}

void CKZ720Mainboard::SetFChange(bool on) {
  if (on) SetPort(kPortA, 28);
  else ResetPort(kPortA, 28);
}

void CKZ720Mainboard::SetCOR(bool on) {
  if (on) SetPort(kPortA, 29);
  else ResetPort(kPortA, 29);
}

// ---- crosspoint ---------------------------------------------------------------------------------

void CKZ720Mainboard::ResetDCS() {
  // Both bits are high at rest; 0x8000 then goes low and high again as the reset pulse, while
  // 0x4000 stays high.
  WriteControl(uint16_t(m_nControl | 0xC000));
  WriteControl(uint16_t(m_nControl & 0x7FFF));
  WriteControl(uint16_t(m_nControl | 0xC000));
}

void CKZ720Mainboard::SetDCSOutPort(long output, long input, bool update) {
  // ports 0..10 only; -1 switches the output off
  if (output < 0 || output > 10 || input < -1 || input > 10) return;
  uint16_t code = input >= 0 ? uint16_t(Channel2DCSInport[input]) : 63;
  uint32_t r = uint32_t(Channel2DCSOutport[output]);
  // Bit 0x4000 is low during the write and rises after it. With update false the caller can write
  // several outputs and then pulse the bit once with UpdateDCS.
  if (update) WriteControl(uint16_t(m_nControl & 0xBFFF));
  // The registers are 16 bits wide, hence the factor 2: output 6 is register 32, at offset 0x40,
  // and input 8 is code 28.
  hw::wr16(kDCS + 2 * r, code);
  if (update) WriteControl(uint16_t(m_nControl | 0x4000));
}

void CKZ720Mainboard::SetDCSOutputCurrent(long output, uint16_t current, bool update) {
  if (output < 0 || output > 10) return;
  uint32_t r = uint32_t(Channel2DCSOutport[output]);
  if (update) WriteControl(uint16_t(m_nControl & 0xBFFF));
  hw::wr16(kDCSCurrent + 2 * r, current);
  if (update) WriteControl(uint16_t(m_nControl | 0x4000));
}

void CKZ720Mainboard::UpdateDCS() {
  // The bus read between the two writes separates the falling and the rising edge.
  WriteControl(uint16_t(m_nControl & 0xBFFF));
  (void)hw::rd16(kDCS);
  WriteControl(uint16_t(m_nControl | 0x4000));
}

// ---- VSC device ---------------------------------------------------------------------------------

void CKZ720Mainboard::ResetVSC() {
  ResetPort(kPortA, 24);
  SetPort(kPortA, 24);
}

void CKZ720Mainboard::SetBist(bool on) {
  if (on) SetPort(kPortA, 23);
  else ResetPort(kPortA, 23);
}

void CKZ720Mainboard::SetLoopbackA(long mode) {
  // Both pins drop first, so going from mode 3 to mode 1 passes through no loopback. A mode
  // outside 1 to 3 leaves both low.
  ResetPort(kPortA, 16);
  ResetPort(kPortA, 17);
  if (mode == 1 || mode == 3) SetPort(kPortA, 16);
  if (mode == 2 || mode == 3) SetPort(kPortA, 17);
}

void CKZ720Mainboard::SetLoopbackB(long mode) {
  ResetPort(kPortA, 20);
  ResetPort(kPortA, 21);
  if (mode == 1 || mode == 3) SetPort(kPortA, 20);
  if (mode == 2 || mode == 3) SetPort(kPortA, 21);
}

void CKZ720Mainboard::GetVSCStatus(long* a, long* b) {
  // A single read of the port gives all bits of both values from the same moment. Pins 19 and 4
  // high alone make the first value 2 + 8 = 10.
  uint32_t p = GetPort(kPortA);
  auto bit = [p](long pin) { return (p >> (31 - pin)) & 1u; };
  if (a) *a = long(bit(15) | bit(19) << 1 | bit(3) << 2 | bit(4) << 3);
  if (b) *b = long(bit(18) | bit(22) << 1);
}

// ---- FPDP and inputs ----------------------------------------------------------------------------

void CKZ720Mainboard::SetFpdpMode(int16_t mode) {
  uint32_t v = hw::rd32(kFPGAFpdpMode);
  static constexpr int32_t kCode[5] = {-1, 1, 0, 2, 5};
  // Replaces the low three bits only; mode 4, for example, becomes code 5. Any other mode writes
  // the register back as read.
  if (mode >= 1 && mode <= 4) v = (v & ~7u) | uint32_t(kCode[mode]);
  hw::wr32(kFPGAFpdpMode, v);
}

void CKZ720Mainboard::SetFpdpOutputSelect(int16_t sel) {
  // Both select bits are cleared first, so a value other than 1 or 2 leaves neither selected.
  uint32_t v = hw::rd32(kFPGAFpdpSelect) & ~0x300u;
  if (sel == 1) v |= 0x100;
  else if (sel == 2) v |= 0x200;
  hw::wr32(kFPGAFpdpSelect, v);
}

void CKZ720Mainboard::SetFPDPTxDisable(bool on) {
  if (on) SetPort(kPortA, 1);
  else ResetPort(kPortA, 1);
}

int32_t CKZ720Mainboard::GetFPDPTxFault() { return int32_t((GetPort(kPortA) >> (31 - 2)) & 1); }
int32_t CKZ720Mainboard::GetFPDPPresent() { return int32_t((GetPort(kPortB) >> (31 - 10)) & 1); }
int32_t CKZ720Mainboard::GetFPDPLos() { return int32_t((GetPort(kPortB) >> (31 - 11)) & 1); }
// The input is active low: a cleared bit returns 1. GetMute reads its bit the same way.
int32_t CKZ720Mainboard::GetBlanking() { return (hw::rd16(kCPLDControl) & 0x1000) ? 0 : 1; }
int32_t CKZ720Mainboard::GetMute() { return (hw::rd16(kCPLDControl) & 0x2000) ? 0 : 1; }

// ---- temperatures, test points, versions --------------------------------------------------------

int32_t CKZ720Mainboard::KZ720ReadTemperature(int8_t* out) {
  static const uint8_t kPointer[4] = {0x00, 0x01, 0x30, 0x31};
  // With no bus the call returns 0, leaving out and the stored temperatures untouched.
  if (!m_pI2cBus) return 0;
  long r = 0;
  for (int i = 0; i < 4; ++i) {
    alignas(2) unsigned char ptr[2] = {kPointer[i], 0};
    // Sends the register pointer, then reads one signed byte. The results are combined, so any
    // failed transfer makes the return value nonzero while the loop still goes through all four.
    r |= m_pI2cBus->Write(kTempSensor, ptr, 1);
    r |= m_pI2cBus->Read(kTempSensor, m_pI2cRead, 1);
    m_aTemp[i] = int8_t(m_pI2cRead[0]);
    if (out) out[i] = m_aTemp[i];
  }
  return int32_t(r);
}

int32_t CKZ720Mainboard::MeasureTestpoint(int32_t n) {
  if (n >= 0 && n <= 7) return Raw2mV(int32_t(ReadMAX192_147(uint16_t(kSpiTestconv), uint8_t(n)) >> 4));
  if (n >= 8 && n <= 11 && m_pI2cBus) {
    static const int kIndex[4] = {0, 2, 1, 3};   // 8: 0x00, 9: 0x30, 10: 0x01, 11: 0x31
    // Returns the value stored by the last KZ720ReadTemperature and starts no new reading.
    return m_aTemp[kIndex[n - 8]];
  }
  return 0;
}

MODULE_ERROR_TYPE CKZ720Mainboard::GetModuleError() {
  // 59 "Component failure", 60 "Temperature too high", 61 "Temperature too low"; 36 "Mainboard defective"
  if (!m_bDefective && m_nFpgaLoadError == 0) return MODULE_ERROR_TYPE{0, 0, 0};
  MODULE_ERROR_TYPE e{59, 36, 0};
  int below = 0, above = 0;
  bool tempDefective = false;
  for (CTestpoint* tp : m_apTempTP) {
    if (!tp) continue;
    if (tp->IsReported()) tempDefective = true;
    if (tp->GetRangeState() == 1) ++below;
    else if (tp->GetRangeState() == 2) ++above;
  }
  // With as many points below as above, the type is 60.
  if (tempDefective) e.m_nType = below > above ? 61 : 60;
  return e;
}

void CKZ720Mainboard::GetFPGAVersion(long* major, long* minor, long* year, long* month, long* day) {
  // Only the version numbers come from the running FPGA: 0x0203 is major 2, minor 3. The date is
  // that of the bitstream carried in the firmware.
  uint32_t v = hw::rd32(kFPGAVersion);
  if (major) *major = long((v >> 8) & 0xFF);
  if (minor) *minor = long(v & 0xFF);
  if (year) *year = m_nFPGAYear;
  if (month) *month = m_nFPGAMonth;
  if (day) *day = m_nFPGADay;
}
