/*
 * Loads the network settings from EEPROM blocks over built-in defaults, writes changed settings
 * back, and hands the Ethernet address and duplex mode to the FCC Ethernet driver. The base class
 * keeps the working values in fields that Init fills once. The setters write a block first and,
 * for the LAN texts, port and auto-configuration mode, update the field only when the write
 * returns 0, so memory and EEPROM stay in step. The derived class runs the base Init first,
 * because Configure passes on the address found there.
 */
#include "DrvModule/lanmodule.h"

#include <cstdio>
#include <cstring>

#include "board/fcceth.h"
#include "kernel/os.h"

using namespace moddata;

const char* const CRemoteIFEthernet::kDefaultTraceServer = "0.0.0.0";

namespace {
constexpr const char* kDefaultLanAddr = "172.16.2.4";
constexpr const char* kDefaultMask = "255.255.0.0";
constexpr const char* kDefaultGateway = "172.16.2.1";
}  // namespace

// ---- helpers ------------------------------------------------------------------------------------

uint32_t CRemoteIFEthernet::ParseDotted(const char* text) {
  if (!text) return kInvalidAddr;
  uint32_t addr = 0;
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (*p != '.') return kInvalidAddr;
      ++p;
    }
    // decimal always: a leading zero does not make a part octal
    int digits = 0;
    uint32_t v = 0;
    while (*p >= '0' && *p <= '9') {
      // Three digits at most keep v at 999 or below, so it cannot overflow before the range check.
      if (++digits > 3) return kInvalidAddr;
      v = v * 10 + uint32_t(*p - '0');
      ++p;
    }
    if (digits == 0 || v > 255) return kInvalidAddr;
    addr = addr << 8 | v;
  }
  // Text left over after the fourth part refuses the whole address.
  return *p == '\0' ? addr : kInvalidAddr;
}

void CRemoteIFEthernet::PrintDotted(uint32_t a, char* out) {
  std::snprintf(out, kTextLen, "%03hd.%03hd.%03hd.%03hd", short(a >> 24), short((a >> 16) & 0xFF),
                short((a >> 8) & 0xFF), short(a & 0xFF));
}

void CRemoteIFEthernet::CopyText(char* field, const char* s) {
  // A null string is taken as an empty one.
  size_t n = s ? strnlen(s, kTextLen - 1) : 0;
  std::memcpy(field, s ? s : "", n);
  // Clearing the whole rest of the field removes a longer earlier text and gives the EEPROM blocks
  // defined padding.
  std::memset(field + n, 0, size_t(kTextLen) - n);
}

// ---- CRemoteIFEthernet --------------------------------------------------------------------------

CRemoteIFEthernet::CRemoteIFEthernet() {
  m_nIFUnit = 0;
  m_nIFType = 3;
}

void CRemoteIFEthernet::SetDefaults() {
  static constexpr uint8_t kOui[5] = {0x02, 0xA7, 0x3C, 0x10, 0x01};
  std::memcpy(m_aEthAddr, kOui, sizeof kOui);
  // The last byte depends on the driver unit: unit 2 gives 0x14.
  m_aEthAddr[5] = uint8_t((m_nIFUnit + 0x12) & 0xFF);
  m_nDefaultAddress = 1;
  m_nTraceServer = ParseDotted(kDefaultTraceServer);
  m_nPort = kDefaultPort;
  PrintDotted(ParseDotted(kDefaultLanAddr), m_szLanAddr);
  PrintDotted(ParseDotted(kDefaultMask), m_szMask);
  PrintDotted(ParseDotted(kDefaultGateway), m_szGateway);
}

int32_t CRemoteIFEthernet::Init() {
  // The defaults come first, so a block that is absent or too short leaves a usable value in its
  // field.
  SetDefaults();
  CModuleVN460::Init();
  if (IsEEPromAvailable()) {
    MODULEDATA_BLOCK_UNION* blk;
    if (ParseModuleData(kBlockEthAddr, 0, &blk) >= 0 && blk) {
      // The data of a block starts at byte 8; six address bytes make 14 the least length.
      if (blk->Length() >= 14) {
        const uint8_t* b = blk->Bytes();
        // The block holds the address backwards: byte 13 is the first octet and byte 8 the last.
        for (int i = 0; i < 6; ++i) m_aEthAddr[i] = b[13 - i];
        m_nDefaultAddress = 0;
      } else {
        RefuseBlock(blk, "Ethernet address block too short");
      }
    }
    if (ParseModuleData(kBlockTrace, 0, &blk) >= 0 && blk) {
      if (blk->Length() >= 12) m_nTraceServer = Get32(blk->Bytes() + 8);
      else RefuseBlock(blk, "trace server block too short");
    }
    bool lan = false;
    if (ParseModuleData(kBlockLan, 0, &blk) >= 0 && blk) {
      // 8 bytes before the data, 4 for the port and three texts of 16 make 60, the size
      // WriteLanBlock produces.
      if (blk->Length() >= 60) {
        const uint8_t* b = blk->Bytes();
        char text[kTextLen + 1];
        m_nPort = Get32(b + 8);
        // stored fields may fill all 16 bytes: copied bounded and terminated
        std::memcpy(text, b + 12, kTextLen);
        // This terminator lies behind the 16 copied bytes, so it also serves the two copies that
        // follow.
        text[kTextLen] = '\0';
        CopyText(m_szLanAddr, text);
        std::memcpy(text, b + 28, kTextLen);
        CopyText(m_szMask, text);
        std::memcpy(text, b + 44, kTextLen);
        CopyText(m_szGateway, text);
        lan = true;
      } else {
        RefuseBlock(blk, "LAN block too short");
      }
    }
    // Without a usable LAN block the current defaults are written to the EEPROM, so that a later
    // start can find one.
    if (!lan)
      SetLanParameters(reinterpret_cast<const signed char*>(m_szLanAddr),
                       reinterpret_cast<const signed char*>(m_szGateway),
                       reinterpret_cast<const signed char*>(m_szMask), m_nPort);
    bool autoCfg = false;
    if (ParseModuleData(kBlockAutoConfig, 0, &blk) >= 0 && blk) {
      if (blk->Length() >= 10) {
        int16_t v = GetS16(blk->Bytes() + 8);
        // a mode the receiver does not know falls back to the default
        m_nAutoConfig = (v >= 0 && v <= kMaxAutoConfig) ? v : kDefaultAutoConfig;
        if (m_nAutoConfig != v) os::log("REMOTE LAN: stored auto-configuration %d unknown, %d taken", v, m_nAutoConfig);
        // Set for a replaced mode too: the stored block is then left as it is, and only the field
        // holds the default.
        autoCfg = true;
      } else {
        RefuseBlock(blk, "auto-configuration block too short");
      }
    }
    if (!autoCfg) SetLanAutoConfig(m_nAutoConfig);
  }
  // Reached without an EEPROM as well; the module then runs on the defaults.
  SetInitialized();
  return 0;
}

int32_t CRemoteIFEthernet::WriteLanBlock(const char* address, const char* gateway, const char* mask,
                                         uint32_t port) {
  if (!IsEEPromAvailable()) return -1;
  alignas(4) uint8_t blk[60] = {};
  // Type at byte 0, length at byte 2, data from byte 8; the bytes between stay zero.
  Put16(blk, kBlockLan);
  Put16(blk + 2, sizeof blk);
  Put32(blk + 8, port);
  // each field 16 bytes, taken from a bounded copy and zero-padded
  CopyText(reinterpret_cast<char*>(blk + 12), address);
  // The mask is stored before the gateway, the reverse of the parameter order. Init reads them at
  // the same offsets, so both places must change together.
  CopyText(reinterpret_cast<char*>(blk + 28), mask);
  CopyText(reinterpret_cast<char*>(blk + 44), gateway);
  return AppendOrOverwriteBlock(reinterpret_cast<MODULEDATA_BLOCK_UNION*>(blk));
}

int32_t CRemoteIFEthernet::SetLanParameters(const signed char* address, const signed char* gateway,
                                            const signed char* mask, uint32_t port) {
  // Writes the EEPROM only; the fields are left to the caller.
  return WriteLanBlock(reinterpret_cast<const char*>(address), reinterpret_cast<const char*>(gateway),
                       reinterpret_cast<const char*>(mask), port);
}

int32_t CRemoteIFEthernet::SetLanText(char* field, const signed char* s) {
  char text[kTextLen];
  CopyText(text, reinterpret_cast<const char*>(s));
  // The field to replace is recognised by its address, so it must be one of the three text
  // members; the other two are written with their present contents.
  auto now = [&](char* f) { return reinterpret_cast<const signed char*>(f == field ? text : f); };
  int32_t r = SetLanParameters(now(m_szLanAddr), now(m_szGateway), now(m_szMask), m_nPort);
  if (r == 0) CopyText(field, text);
  return r;
}

int32_t CRemoteIFEthernet::SetLanAddress(const signed char* s) { return SetLanText(m_szLanAddr, s); }
int32_t CRemoteIFEthernet::SetLanGateway(const signed char* s) { return SetLanText(m_szGateway, s); }
int32_t CRemoteIFEthernet::SetLanSubnetmask(const signed char* s) { return SetLanText(m_szMask, s); }

int32_t CRemoteIFEthernet::SetLanPort(uint32_t port) {
  int32_t r = SetLanParameters(reinterpret_cast<const signed char*>(m_szLanAddr),
                               reinterpret_cast<const signed char*>(m_szGateway),
                               reinterpret_cast<const signed char*>(m_szMask), port);
  // A failed write leaves the old port in use.
  if (r == 0) m_nPort = port;
  return r;
}

int32_t CRemoteIFEthernet::SetLanAutoConfig(int16_t mode) {
  if (!IsEEPromAvailable()) return -1;
  alignas(4) uint8_t blk[12] = {};
  Put16(blk, kBlockAutoConfig);
  Put16(blk + 2, sizeof blk);
  Put16(blk + 8, uint16_t(mode));
  int32_t r = AppendOrOverwriteBlock(reinterpret_cast<MODULEDATA_BLOCK_UNION*>(blk));
  if (r == 0) m_nAutoConfig = mode;
  return r;
}

int32_t CRemoteIFEthernet::SetIPTraceServer(uint32_t address) {
  if (!IsEEPromAvailable()) return -1;
  alignas(4) uint8_t blk[12] = {};
  Put16(blk, kBlockTrace);
  Put16(blk + 2, sizeof blk);
  Put32(blk + 8, address);
  // the field keeps its value until the next start-up reads the block
  return AppendOrOverwriteBlock(reinterpret_cast<MODULEDATA_BLOCK_UNION*>(blk));
}

// ---- CRemoteIFFastEthernet ----------------------------------------------------------------------

CRemoteIFFastEthernet::CRemoteIFFastEthernet() {
  std::strncpy(m_szIFName, "FCCETH", sizeof m_szIFName - 1);
  // Selects the driver unit that Configure opens and, through SetDefaults, the last byte of the
  // default Ethernet address.
  m_nIFUnit = 2;
}

CModule* CRemoteIFFastEthernet::CreateModule(CUnit* unit, BUS_TYPE bus, CEEProm::EEPromTypes type,
                                             long address, MODULEDATA_IDENT_TYPE* ident) {
  return CreateNamedModule<CRemoteIFFastEthernet>("REMOTE LAN", unit, bus, type, address, ident);
}

int32_t CRemoteIFFastEthernet::Init() {
  CRemoteIFEthernet::Init();
  // Starting from 0 means that a read which stores nothing counts as half duplex.
  uint16_t advert = 0;
  mdi_init();
  mdi_read_frame(0, 4, &advert);
  // 100BASE-TX or 10BASE-T full duplex advertised
  m_bFullDuplex = (advert & 0x0140) != 0;
  FCCETH_init();
  // The driver is configured before biosInstall registers its entry point under the interface
  // name.
  Configure(uint32_t(m_nIFUnit), m_aEthAddr, m_bFullDuplex);
  if (biosInstall(GetIFName(), FCCETH_biosentry, 9) != 0) os::error(kErrInstall);
  return 0;
}

void CRemoteIFFastEthernet::Configure(uint32_t unit, uint8_t* address, bool fullDuplex) {
  const FCCETH_FUNCTIONS* fn = FCCETH_functions();
  uint8_t callbacks[20] = {};
  uint32_t result[4] = {};
  if (fn->ddOpen(unit, 0x4000, 0, callbacks, result) != 0) os::error(kErrOpen);
  // Tag and value alternate up to the end tag. The elements are pointer-sized because the address
  // is passed as a pointer.
  const uintptr_t list[] = {kFCCETH_TagMac, reinterpret_cast<uintptr_t>(address), kFCCETH_TagFullDuplex,
                            uintptr_t(fullDuplex ? 1 : 0), kFCCETH_TagEnd};
  if (fn->ddSetConf(unit, list) != 0) os::error(kErrSetConf);
  if (fn->ddClose(unit) != 0) os::error(kErrClose);
}
