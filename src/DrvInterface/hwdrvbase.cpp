/*
 * Passes driver calls on to the processor board and its LAN module, moves raw bytes to and from
 * module EEPROMs, and holds small helpers for sweep limits and time. InitRemoteIF has to run
 * before the board and LAN forwarders are of use, because it fills the two pointers they test.
 * EEPROM access needs only the unit, and reading and writing pass the same check before they touch
 * a bus. The two adapter look-ups let the driver work with one interface, whether a module
 * implements it itself or needs a wrapper.
 */
#include "DrvInterface/hwdrvbase.h"

#include <cstring>
#include <memory>

#include "DrvInterface/drvadapters.h"
#include "DrvModule/dspifkz720.h"
#include "DrvModule/moddata.h"
#include "DrvModule/procboard.h"
#include "DrvModule/unit.h"
#include "OSLayer/timeout.h"
#include "debug/testio.h"
#include "kernel/os.h"

// ---- processor board --------------------------------------------------------------------------

long CHwDrvBase::SetHWReset() { return m_pMainboardOps ? m_pMainboardOps->HWReset() : kErrNoModule; }
long CHwDrvBase::SetVolume(long v) { return m_pMainboardOps ? m_pMainboardOps->SetVolume(v) : kErrNoModule; }
long CHwDrvBase::SetBalance(long v) { return m_pMainboardOps ? m_pMainboardOps->SetBalance(v) : kErrNoModule; }
long CHwDrvBase::SetAudioFrequencyMute(long v) {
  return m_pMainboardOps ? m_pMainboardOps->SetAudioMute(v != 0) : kErrNoModule;
}
// Only the low 32 bits reach the board: 5000000000 arrives as 705032704.
long CHwDrvBase::Freq2Aux(uint64_t f) {
  return m_pMainboardOps ? m_pMainboardOps->SetFreq(f & 0xFFFFFFFFull) : kErrNoModule;
}
// The port takes 16 bits, so higher bits of v are dropped: 0x12345 is written as 0x2345.
long CHwDrvBase::SetCtrlPort(long v) {
  return m_pMainboardOps ? m_pMainboardOps->SetCtrlPort(uint16_t(v)) : kErrNoModule;
}
long CHwDrvBase::COROn() { return m_pMainboardOps ? m_pMainboardOps->SetCOR(true) : kErrNoModule; }
long CHwDrvBase::COROff() { return m_pMainboardOps ? m_pMainboardOps->SetCOR(false) : kErrNoModule; }
long CHwDrvBase::GetFPGARegisters(uint32_t a, uint32_t reg, uint32_t b) {
  return m_pMainboardOps ? m_pMainboardOps->GetFPGARegisters(a, reg, b) : kErrNoModule;
}
long CHwDrvBase::SetFPGARegisters(uint32_t a, uint32_t reg, uint32_t b, uint32_t c) {
  // Register 127 goes to the virtual debug hook instead of the board, and so is answered even when
  // no board was found.
  if (reg == 127) return SetFPGARegistersDbgHook(a, reg, b, c);
  return m_pMainboardOps ? m_pMainboardOps->SetFPGARegisters(a, reg, b, c) : kErrNoModule;
}
// Puts the driver's long result into the first field of the error structure and leaves the other
// two at 0. The debug terminal is not told here; that happens in InitRemoteIF.
MODULE_ERROR_TYPE CHwDrvBase::SetIPTraceServer(uint32_t address) {
  long r = m_pMainboardOps ? m_pMainboardOps->SetIPTraceServer(address) : kErrNoModule;
  return MODULE_ERROR_TYPE{int32_t(r), 0, 0};
}

// ---- LAN module -------------------------------------------------------------------------------

const uint8_t* CHwDrvBase::GetEthernetAddress() { return m_pRemoteIF ? m_pRemoteIF->GetEthernetAddress() : nullptr; }
const char* CHwDrvBase::GetLanAddress() { return m_pRemoteIF ? m_pRemoteIF->GetLanAddress() : nullptr; }
const char* CHwDrvBase::GetLanGateway() { return m_pRemoteIF ? m_pRemoteIF->GetLanGateway() : nullptr; }
const char* CHwDrvBase::GetLanSubnetmask() { return m_pRemoteIF ? m_pRemoteIF->GetLanSubnetmask() : nullptr; }
uint32_t CHwDrvBase::GetLanPort() { return m_pRemoteIF ? m_pRemoteIF->GetLanPort() : 0; }
int16_t CHwDrvBase::GetLanAutoConfig() { return m_pRemoteIF ? m_pRemoteIF->GetLanAutoConfig() : 0; }
long CHwDrvBase::SetLanAddress(const signed char* a) { return m_pRemoteIF ? m_pRemoteIF->SetLanAddress(a) : kErrNoModule; }
long CHwDrvBase::SetLanGateway(const signed char* a) { return m_pRemoteIF ? m_pRemoteIF->SetLanGateway(a) : kErrNoModule; }
long CHwDrvBase::SetLanSubnetmask(const signed char* a) {
  return m_pRemoteIF ? m_pRemoteIF->SetLanSubnetmask(a) : kErrNoModule;
}
long CHwDrvBase::SetLanPort(uint32_t p) { return m_pRemoteIF ? m_pRemoteIF->SetLanPort(p) : kErrNoModule; }
long CHwDrvBase::SetLanAutoConfig(int16_t m) { return m_pRemoteIF ? m_pRemoteIF->SetLanAutoConfig(m) : kErrNoModule; }

// ---- start-up ---------------------------------------------------------------------------------

long CHwDrvBase::InitRemoteIF(CHwDrvClient* rx) {
  // A board found by an earlier call is kept. The result is 1 once board and LAN module are both
  // there and 0 otherwise, not one of the kErr codes.
  if (m_pProcBoard == nullptr && m_pUnit != nullptr) m_pProcBoard = m_pUnit->pGetInstanceById(SLOT_MAINBOARD);
  m_pMainboardOps = MainboardOpsOf(m_pProcBoard);
  if (m_pMainboardOps == nullptr) return 0;
  m_pRemoteIF = m_pMainboardOps->GetRemoteIF(0);
  if (m_pRemoteIF == nullptr) return 0;
  // The board is initialised only after a LAN module was found, and before its trace server
  // address is asked for. An address of 0 leaves the terminal's setting alone.
  m_pProcBoard->Init();
  uint32_t trace = m_pMainboardOps->GetIPTraceServer();
  // The debug terminal keeps the address for the whole firmware.
  if (trace != 0) CTestIO::SetIPTraceServer(trace);
  if (rx) rx->InitCallback(m_pProcBoard, SLOT_MAINBOARD);
  return 1;
}

CDrvMainboardIF* CHwDrvBase::MainboardOpsOf(CModule* m) {
  // A cast of a null module gives null, so a missing board falls through both casts and yields
  // null.
  if (auto* ops = dynamic_cast<CDrvMainboardIF*>(m)) return ops;
  auto* proc = dynamic_cast<CModProc8260*>(m);
  if (proc == nullptr) return nullptr;
  // One adapter is kept and reused as long as the same module is asked for. A different module
  // replaces it, which ends the life of the adapter handed out before.
  if (m_pMainboardAdapted != m) {
    m_pMainboardAdapter = std::make_unique<CMainboardOps>(proc);
    m_pMainboardAdapted = m;
  }
  return m_pMainboardAdapter.get();
}

CDrvIFSectionIF* CHwDrvBase::IFSectionOpsOf(CModule* m) {
  if (auto* ops = dynamic_cast<CDrvIFSectionIF*>(m)) return ops;
  auto* ifs = dynamic_cast<CDSPIFKZ720*>(m);
  if (ifs == nullptr) return nullptr;
  // Same caching as for the main board, with a separate adapter, so the two look-ups do not
  // displace each other.
  if (m_pIFSectionAdapted != m) {
    m_pIFSectionAdapter = std::make_unique<CIFSectionOps>(ifs);
    m_pIFSectionAdapted = m;
  }
  return m_pIFSectionAdapter.get();
}

// ---- raw EEPROM access ------------------------------------------------------------------------

CModule* CHwDrvBase::ModuleAt(long eepromType, long device) const {
  if (m_pUnit == nullptr) return nullptr;
  uint32_t slot = 0;
  // The slot variable is the cursor of the walk: both unit calls get its address. The first module
  // with matching type and device wins.
  for (CModule* m = m_pUnit->pGetFirstInstance(&slot); m != nullptr; m = m_pUnit->pGetNextInstance(&slot))
    if (long(m->GetEEPromType()) == eepromType && m->GetDevAddr() == device) return m;
  return nullptr;
}

long CHwDrvBase::CheckEEPromAccess(long addressWord, long offset, uint32_t length, CBus** bus,
                                   long* type, long* device) const {
  *type = (addressWord >> 12) & 0xF;
  *device = addressWord & 0xFFF;
  // Only the EEPROM of a module the unit found: a client cannot probe other bus devices.
  if (*type >= CEEProm::kTypes || ModuleAt(*type, *device) == nullptr) return kErrEEPromType;
  // The sum is formed in 64 bits so that a huge length cannot wrap: offset 0x100 with length
  // 0xFFFFFFFF gives 0x1000000FF and is refused. An access ending exactly at the end of the part
  // is allowed.
  if (offset < 0 || uint64_t(offset) + length > uint64_t(CEEProm::c_nEEPromLen[*type])) return kErrEEPromRange;
  BUS_TYPE bt = *type == 5 ? BUS_SPI : BUS_I2C;
  *bus = m_pUnit->GetBus(bt);
  // Only the I2C case has a second bus to fall back on; a missing SPI bus ends in kErrNoModule.
  if (*bus == nullptr && bt == BUS_I2C) *bus = m_pUnit->GetBus(BUS_TYPE(4));
  return *bus == nullptr ? kErrNoModule : 0;
}

long CHwDrvBase::GetEEProm(long addressWord, long offset, uint32_t length, uint8_t* buffer) {
  CBus* bus = nullptr;
  long type = 0, device = 0;
  if (long r = CheckEEPromAccess(addressWord, offset, length, &bus, &type, &device)) return r;
  // Nothing to read counts as success, even with a null buffer, but the address and offset must
  // still have passed the check.
  if (length == 0) return 0;
  if (buffer == nullptr) return kErrEEPromRange;
  // The SPI controller wants even buffers; read through one of our own.
  std::unique_ptr<uint8_t[]> tmp(new (std::nothrow) uint8_t[length + 4]);
  if (!tmp) return kErrEEPromRange;
  // Moves up to the next multiple of 4 by 0 to 3 bytes, which the 4 spare bytes cover. An address
  // ending in binary 10 gives (4 - 2) & 3 = 2.
  uint8_t* aligned = tmp.get() + ((4 - (reinterpret_cast<uintptr_t>(tmp.get()) & 3)) & 3);
  CEEProm ee(bus);
  long r = ee.Read(type, device, offset, aligned, long(length));
  // The caller's buffer changes only when the whole read succeeded.
  if (r == 0) std::memcpy(buffer, aligned, length);
  return r;
}

long CHwDrvBase::SetEEProm(long addressWord, long offset, uint32_t length, const uint8_t* buffer) {
  CBus* bus = nullptr;
  long type = 0, device = 0;
  if (long r = CheckEEPromAccess(addressWord, offset, length, &bus, &type, &device)) return r;
  if (length == 0) return 0;
  if (buffer == nullptr) return kErrEEPromRange;
  // A write over several pages is one change of the part, kept whole (--state) once it returns.
  moddata::CommitOnReturn commit(type, device);
  CEEProm ee(bus);
  constexpr uint32_t kIdent = MODULEDATA_IDENT_TYPE::kLength;
  // Writes that start behind the identity block skip this test. One that touches it is tried on a
  // copy in memory first, so a refused write leaves the part as it was.
  if (uint64_t(offset) < kIdent) {
    // The identity block as it would stand after the write must still identify the module.
    MODULEDATA_IDENT_TYPE ident;
    if (long r = ee.Read(type, device, 0, ident.m_aRaw, kIdent)) return r;
    // Only the bytes falling inside the block are laid over the copy: the smaller of the room left
    // from offset and the length. A write running past the block is judged by its first n bytes.
    uint32_t n = uint32_t(kIdent - offset) < length ? uint32_t(kIdent - offset) : length;
    std::memcpy(ident.m_aRaw + offset, buffer, n);
    CModuleData* md = m_pUnit->GetModuleData();
    // With module data at hand the checksum over the patched block must come out as 0. A changed
    // field and the checksum byte balancing it therefore have to arrive in one call; without
    // module data only version and length count.
    bool ok = ident.Version() >= 2 && ident.Version() <= 99 && ident.Length() == kIdent &&
              (md == nullptr || md->Checksum(reinterpret_cast<const MODULEDATA_HEADER_TYPE*>(ident.m_aRaw)) == 0);
    if (!ok) return kErrEEPromIdent;
  }
  std::unique_ptr<uint8_t[]> tmp(new (std::nothrow) uint8_t[length + 4]);
  if (!tmp) return kErrEEPromRange;
  uint8_t* aligned = tmp.get() + ((4 - (reinterpret_cast<uintptr_t>(tmp.get()) & 3)) & 3);
  std::memcpy(aligned, buffer, length);
  return ee.Write(type, device, offset, aligned, long(length));
}

// ---- sweep limits and time --------------------------------------------------------------------

void CHwDrvBase::CheckNextSweepLimit(uint64_t& limit, uint32_t& time, uint64_t newLimit, uint32_t newTime) {
  // 0 stands for no limit yet, so the first one is taken as it is. Starting from 0, new limits of
  // 500, 300 and 0 leave 500, 300 and 300.
  if (limit == 0)
    limit = newLimit;
  else if (newLimit != 0 && newLimit < limit)
    limit = newLimit;
  // The time is merged apart from the limit, by the same rule of the smallest nonzero value, so
  // the two results may stem from different calls.
  if (time == 0 || (newTime != 0 && newTime < time)) time = newTime;
}

long CHwDrvBase::ChkHRTime64(uint64_t* hrTime, bool check, uint64_t ref) {
  // Without a reference there is nothing to compare: the answer is 1 in both modes and hrTime
  // stays as it is.
  if (ref == 0) return 1;
  const uint64_t now = CTimeout::TicksToUs(CTimeout::GetTime());
  if (check) {
    // A reference from the future is no proof of a running clock either.
    if (ref > now) return 0;
    // The window includes its end. With now at 500000, a reference of 400000 still passes and
    // 399999 does not.
    return now - ref <= kCheckWindowUs ? 1 : 0;
  }
  // A reference ahead of the time base would wrap the difference and throw the clock far forward.
  if (ref > now || hrTime == nullptr) return 1;
  *hrTime += (now - ref) * 1000;
  return 1;
}
