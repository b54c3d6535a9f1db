/*
 * Brings a hardware module up and watches over it. Init fetches the buses, reads the module's
 * EEPROM into the unit's buffer and parses that buffer for test point and test converter blocks,
 * so reading must come before parsing. Accepted test points belong to the module, are sorted by
 * number and are checked one per call in turn. SPI converter readings become millivolts through
 * the calibration line found at start-up. The sweep wait takes the signal that reports the end of
 * a count.
 */
#include "DrvModule/module.h"

#include <cstring>

#include "DrvModule/unit.h"
#include "OSLayer/signal.h"
#include "OSLayer/wait.h"
#include "kernel/os.h"

using namespace moddata;

// ---- CModule ----------------------------------------------------------------------------------

CModule::CModule() { std::memset(m_Ident.m_aRaw, 0, sizeof m_Ident.m_aRaw); }

CModule::~CModule() {
  for (int32_t i = 0; i < m_nTestpoints; i++) delete m_apTestpoints[i];
}

void CModule::SetCreate(CUnit* unit, BUS_TYPE bus, CEEProm::EEPromTypes type, int32_t address,
                        const MODULEDATA_IDENT_TYPE* ident) {
  m_pUnit = unit;
  SetIdentifier(ident);
  m_BusType = bus;
  m_nDevAddr = address;
  m_EEPromType = type;
}

void CModule::SetIdentifier(const MODULEDATA_IDENT_TYPE* ident) {
  std::memcpy(m_Ident.m_aRaw, ident->m_aRaw, sizeof m_Ident.m_aRaw);
}

// Clearing takes effect only when no test point is still reported; with one reported,
// SetDefective(false) leaves the module defective.
void CModule::SetDefective(bool on) {
  m_bDefective = on;
  if (on || m_nTestpoints == 0) return;
  for (int32_t i = 0; i < m_nTestpoints; i++)
    if (m_apTestpoints[i]->IsReported()) {
      m_bDefective = true;
      return;
    }
}

void CModule::SetDepend(uint32_t word) {
  m_nDepend = word;
  if (m_pUnit) m_pUnit->SetDepend(word);
}

void CModule::TPStateChanged(int32_t state, CTestpoint* tp) {
  if (m_pUnit) m_pUnit->TPStateChanged(state, tp);
}

// Fills the unit's buffer, which ParseModuleData later searches without naming a module, so blocks
// must be parsed before another module's data is read into it.
int32_t CModule::ReadModuleData() {
  if (!m_pUnit || !IsEEPromAvailable()) return CModuleData::kErrInvalid;
  CEEProm* ee = m_pUnit->GetEEProm(m_BusType);
  return m_pUnit->GetModuleData()->ReadModuleData(ee, m_EEPromType, m_pUnit->GetEEPromBuffer(),
                                                  m_pUnit->GetEEPromBufferMaxLen(), m_nDevAddr);
}

int32_t CModule::ParseModuleData(int32_t type, int32_t start, MODULEDATA_BLOCK_UNION** found) {
  *found = nullptr;
  if (!m_pUnit) return -1;
  return m_pUnit->GetModuleData()->ParseModuleData(type, m_pUnit->GetEEPromBuffer(),
                                                   int32_t(m_pUnit->GetEEPromBufferMaxLen()), start, found);
}

int32_t CModule::AppendOrOverwriteBlock(MODULEDATA_BLOCK_UNION* block) {
  if (!m_pUnit || !IsEEPromAvailable()) return CModuleData::kErrInvalid;
  CEEProm* ee = m_pUnit->GetEEProm(m_BusType);
  return m_pUnit->GetModuleData()->AppendOrOverwriteBlock(ee, m_EEPromType, m_pUnit->GetEEPromBuffer(),
                                                          m_pUnit->GetEEPromBufferMaxLen(), m_nDevAddr,
                                                          block);
}

void CModule::RefuseBlock(const MODULEDATA_BLOCK_UNION* block, const char* why) {
  m_nRefusedBlocks++;
  os::log("%.14s: block %u refused: %s", GetModuleName(), block->Type(), why);
}

// On true the module owns the test point and its destructor deletes it; on false it stays with the
// caller.
bool CModule::AddTestpoint(CTestpoint* tp) {
  if (tp == nullptr || m_nTestpoints >= kMaxTestpoints) return false;
  m_apTestpoints[m_nTestpoints++] = tp;
  return true;
}

CTestpoint* CModule::GetTestpoint(int32_t index) const {
  for (int32_t i = 0; i < m_nTestpoints; i++)
    if (m_apTestpoints[i]->GetIndex() == index) return m_apTestpoints[i];
  return nullptr;
}

// Compares the stored name as it is, then without its trailing white space, so a stored "+5V  " is
// found by "+5V". A name of blanks shrinks to length 0 and is skipped, since comparing no
// characters would match everything.
CTestpoint* CModule::GetTestpoint(const char* name) const {
  for (int32_t i = 0; i < m_nTestpoints; i++) {
    const char* n = m_apTestpoints[i]->GetName();
    size_t len = strnlen(n, sizeof m_apTestpoints[i]->m_szName);
    if (std::strncmp(n, name, len) == 0 && name[len] == '\0') return m_apTestpoints[i];
    while (len > 0 && (n[len - 1] == ' ' || n[len - 1] == '\t' || n[len - 1] == '\r' || n[len - 1] == '\n'))
      len--;
    if (len > 0 && std::strncmp(n, name, len) == 0) return m_apTestpoints[i];
  }
  return nullptr;
}

void CModule::ConfigureTestpoint() {
  int32_t off = 0;
  for (;;) {
    MODULEDATA_BLOCK_UNION* blk;
    int32_t at = ParseModuleData(kTestpointBlock, off, &blk);
    if (at < 0 || blk == nullptr) break;
    const uint8_t* b = blk->Bytes();
    const uint16_t len = blk->Length();
    // Set before the checks, so each continue below moves on to the following block instead of
    // finding this one again.
    off = at + len;

    if (len < 24) {
      RefuseBlock(blk, "test point block too short");
      continue;
    }
    uint16_t index = Get16(b + 8);
    uint16_t words = Get16(b + 22);
    // An entry takes 8 bytes, or four words, and a partly filled one counts as whole: 5 words give
    // (5 + 3) / 4 = 2 entries, which need 24 + 16 = 40 bytes.
    uint32_t entries = (uint32_t(words) + 3) / 4;
    if (index >= kMaxTestpoints) {
      RefuseBlock(blk, "test point number beyond 39");
      continue;
    }
    if (GetTestpoint(int32_t(index)) != nullptr) {
      RefuseBlock(blk, "test point number twice");
      continue;
    }
    if (m_nTestpoints >= kMaxTestpoints) {
      RefuseBlock(blk, "more than 40 test points");
      continue;
    }
    if (entries > uint32_t(CTestpoint::kMaxDepends)) {
      RefuseBlock(blk, "more than ten dependency entries");
      continue;
    }
    if (24u + 8u * entries > len) {
      RefuseBlock(blk, "dependency entries beyond the block");
      continue;
    }
    // A name that fills all 12 bytes has no room for its terminating zero: no test point.
    if (strnlen(reinterpret_cast<const char*>(b + 10), 12) > 11) continue;

    CTestpoint* tp = new CTestpoint(this);
    tp->m_nIndex = index;
    std::memcpy(tp->m_szName, b + 10, 12);
    tp->m_szName[11] = '\0';
    for (uint32_t k = 0; k < entries; k++) {
      const uint8_t* e = b + 24 + 8 * k;
      DEPEND_TYPE d{Get32(e), GetS16(e + 4), GetS16(e + 6)};
      tp->AddDependency(&d);
    }
    AddTestpoint(tp);
  }
  if (m_nTestpoints > 0) SortTestpoints();
}

// Puts each pointer in the slot of its number and closes the gaps: 7, 2, 5 become 2, 5, 7. The
// count is not adjusted, so numbers must be distinct and within 0..39, as ConfigureTestpoint
// ensures.
void CModule::SortTestpoints() {
  CTestpoint* table[kMaxTestpoints] = {};
  for (int32_t i = 0; i < m_nTestpoints; i++) {
    int32_t n = m_apTestpoints[i]->GetIndex();
    if (n >= 0 && n < kMaxTestpoints && table[n] == nullptr) table[n] = m_apTestpoints[i];
  }
  int32_t k = 0;
  for (int32_t n = 0; n < kMaxTestpoints; n++)
    if (table[n]) m_apTestpoints[k++] = table[n];
}

// Checks one test point per call and returns 1 when the round is complete: three points give 0, 0,
// 1. Without test points it returns 1 at once with a null pointer.
int32_t CModule::CheckNextTestpoint(uint32_t word, CTestpoint** tp) {
  if (m_nTestpoints == 0) {
    *tp = nullptr;
    return 1;
  }
  if (m_nNextTestpoint >= m_nTestpoints) m_nNextTestpoint = 0;
  *tp = m_apTestpoints[m_nNextTestpoint]->CheckTestpoint(word);
  if (++m_nNextTestpoint < m_nTestpoints) return 0;
  m_nNextTestpoint = 0;
  return 1;
}

// ---- CModuleVN460 -----------------------------------------------------------------------------

int32_t CModuleVN460::Init() {
  int32_t r = 0;
  if (m_pUnit) {
    m_pSPIBus = m_pUnit->GetBus(BUS_SPI);
    m_pHostBus = m_pUnit->GetBus(BUS_HOST);
  }
  if (IsEEPromAvailable()) {
    r = ReadModuleData();
    if (r != 0) {
      // After a failed read the EEPROM counts as absent, so later reads and block writes are
      // refused. The module still becomes initialized, and the caller gets the error.
      SetEEPromUnAvailable();
      m_nStatus = 0;
    } else {
      ConfigureTestpoint();
      r = ConfigureTestconverter();
    }
  }
  SetInitialized();
  return r;
}

// Lays a line through two calibrated points, with the gain scaled by 65536. Readings 500 and 100
// at 1100 and 300 mV give 800 * 65536 / 400 = 131072, or 2 mV per step, and the offset 1100 - 1000
// = 100 mV. A missing block is no error; without an accepted line the earlier gain and offset
// stay.
int32_t CModuleVN460::ConfigureTestconverter() {
  if (!IsEEPromAvailable()) return 0;
  MODULEDATA_BLOCK_UNION* blk;
  if (ParseModuleData(kTestconverterBlock, 0, &blk) < 0 || blk == nullptr) return 0;
  if (blk->Length() < 16) {
    RefuseBlock(blk, "test converter block too short");
    return CModuleData::kErrInvalid;
  }
  const uint8_t* b = blk->Bytes();
  int64_t mV1 = GetS16(b + 8), rd1 = GetS16(b + 10), mV2 = GetS16(b + 12), rd2 = GetS16(b + 14);
  if (rd1 == rd2) {
    RefuseBlock(blk, "test converter readings equal");
    return CModuleData::kErrInvalid;
  }
  int64_t gain = ((mV1 - mV2) * 65536) / (rd1 - rd2);
  if (gain > INT32_MAX || gain < INT32_MIN) {
    RefuseBlock(blk, "test converter gain out of range");
    return CModuleData::kErrInvalid;
  }
  m_nTCGain = int32_t(gain);
  m_nTCOffset = int32_t(mV1 - ((rd1 * gain) >> 16));
  return 0;
}

// With gain 131072 and offset 100, a reading of 300 gives 600 + 100 = 700 mV. At that gain the
// product wraps from 16384 on, so readings must stay below it.
int32_t CModuleVN460::Raw2mV(int32_t reading) const {
  // The product is 32 bits wide, as on the target.
  int32_t prod = int32_t(uint32_t(reading) * uint32_t(m_nTCGain));
  return (prod >> 16) + m_nTCOffset;
}

uint32_t CModuleVN460::ReadMAX192_147(uint16_t address, uint8_t channel) {
  // The channel's lowest bit becomes the highest of the three select bits: channel 3 (011) is sent
  // as 5 (101), giving the control byte 0x8E | 0x50 = 0xDE.
  static const uint8_t kCode[8] = {0, 4, 1, 5, 2, 6, 3, 7};
  if (m_pSPIBus == nullptr || channel > 7) return 0;
  m_pSPIBus->SetBusClock(m_nTCClock > 1600000 ? 1600000 : m_nTCClock);
  m_pSPIBus->WriteByte(address, uint8_t(0x8E | (kCode[channel] << 4)));
  CWait w;
  w.Start(50);  // conversion time
  w.Wait();
  alignas(4) unsigned char buf[2] = {0, 0};
  m_pSPIBus->Read(address, buf, 2);
  return (uint32_t(buf[0]) << 8) | buf[1];
}

// A transfer returns the conversion of the channel selected before it, so the first one only
// selects and its answer is dropped. Channel 5 gives 0x8330 | 0x1400 = 0x9730. The mask removes
// the channel number returned in the top four bits.
uint32_t CModuleVN460::ReadAD7490(uint16_t address, uint8_t channel) {
  if (m_pSPIBus == nullptr || channel > 15) return 0;
  m_pSPIBus->SetBusClock(m_nTCClock);
  uint16_t ctrl = uint16_t(0x8330 | (channel << 10));
  alignas(4) unsigned char tx[2] = {uint8_t(ctrl >> 8), uint8_t(ctrl)};
  alignas(4) unsigned char rx[2] = {0, 0};
  m_pSPIBus->Write(0, nullptr, 0);
  m_pSPIBus->ReadWrite(address, tx, rx, 2);
  m_pSPIBus->Write(0, nullptr, 0);
  rx[0] = rx[1] = 0;
  m_pSPIBus->ReadWrite(address, nullptr, rx, 2);
  m_pSPIBus->Write(0, nullptr, 0);
  return ((uint32_t(rx[0]) << 8) | rx[1]) & 0x0FFF;
}

// ---- CRemoteIF --------------------------------------------------------------------------------

MODULE_ERROR_TYPE CRemoteIF::GetModuleError() {
  // 59 "Component failure", 38 "Remote Interface defective".
  if (m_bDefective) return MODULE_ERROR_TYPE{59, 38, 0};
  return MODULE_ERROR_TYPE{0, 0, 0};
}

// ---- sweep timer ------------------------------------------------------------------------------------

bool CSweepTimer::SweepTimer_WaitFor(uint32_t us) {
  if (us == kForever) {
    SweepTimer_Wait();
    return true;
  }
  static const os::SigSel kSel[] = {1, kSigSweepEnd};
  // Rounded up to whole milliseconds so that the wait is not cut short: 1001 us become 2 ms, while
  // 0 only looks for a signal already queued.
  void* p = os::receive_w_tmo((us + 999) / 1000, kSel);
  if (p == nullptr) return false;
  delete static_cast<CSignal*>(p);
  return true;
}

void CSweepTimer::SweepTimer_Drain() {
  static const os::SigSel kSel[] = {1, kSigSweepEnd};
  while (void* p = os::receive_w_tmo(0, kSel)) delete static_cast<CSignal*>(p);
}
