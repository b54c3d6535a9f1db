// The LAN module: the Ethernet interface's persistent settings (Ethernet address, IPv4 address,
// gateway, subnet mask, SCPI port, auto-configuration mode, trace server) kept in blocks of the
// processor board's EEPROM, and the configuration of the Fast Ethernet controller's driver
// before the IP stack attaches the interface.
#pragma once

#include <cstdint>

#include "DrvModule/module.h"

class CRemoteIFEthernet : public CRemoteIF {
 public:
  static constexpr uint16_t kBlockEthAddr = 18030, kBlockTrace = 18031, kBlockLan = 18033,
                            kBlockAutoConfig = 18035;
  static constexpr uint32_t kDefaultPort = 5555;
  static constexpr int16_t kDefaultAutoConfig = 1;
  static constexpr int16_t kMaxAutoConfig = 2;
  static constexpr int kTextLen = 16;   // field size; at most 15 characters and the NUL
  static constexpr uint32_t kInvalidAddr = 0xFFFFFFFFu;

  CRemoteIFEthernet();
  ~CRemoteIFEthernet() override = default;

  int32_t Init() override;
  const uint8_t* GetEthernetAddress() override { return m_aEthAddr; }
  const char* GetLanAddress() override { return m_szLanAddr; }
  const char* GetLanGateway() override { return m_szGateway; }
  const char* GetLanSubnetmask() override { return m_szMask; }
  uint32_t GetLanPort() override { return m_nPort; }
  int16_t GetLanAutoConfig() override { return m_nAutoConfig; }
  int32_t SetLanAddress(const signed char* s) override;
  int32_t SetLanGateway(const signed char* s) override;
  int32_t SetLanSubnetmask(const signed char* s) override;
  int32_t SetLanPort(uint32_t port) override;
  int32_t SetLanAutoConfig(int16_t mode) override;
  virtual int32_t SetLanParameters(const signed char* address, const signed char* gateway,
                                   const signed char* mask, uint32_t port);

  uint32_t GetIPTraceServer() const { return m_nTraceServer; }
  int32_t SetIPTraceServer(uint32_t address);
  bool IsDefaultAddress() const { return m_nDefaultAddress != 0; }
  // The driver unit number (the module base's GetUnit names the unit object).
  int32_t GetIFUnit() const { return m_nIFUnit; }

  // A dotted IPv4 text as a 32-bit number, first octet in the most significant byte. Every part
  // is read as a decimal number, also with leading zeros ("172.016.002.004"); anything but four
  // numbers 0..255 gives 0xFFFFFFFF.
  static uint32_t ParseDotted(const char* text);
  // Prints an address as "%03hd.%03hd.%03hd.%03hd" into a 16-byte field.
  static void PrintDotted(uint32_t address, char* out);
  // Copies at most 15 characters of a string into a field and terminates it.
  static void CopyText(char* field, const char* s);

  // The default trace server: none.
  static const char* const kDefaultTraceServer;

 protected:
  // Sets the LAN parameters with one of the text fields replaced by s; the field takes the new
  // text only when that succeeds.
  int32_t SetLanText(char* field, const signed char* s);
  int32_t WriteLanBlock(const char* address, const char* gateway, const char* mask, uint32_t port);
  void SetDefaults();

  uint8_t m_aEthAddr[6] = {};
  uint32_t m_nTraceServer = 0;
  int32_t m_nDefaultAddress = 1;
  char m_szLanAddr[kTextLen] = {};
  char m_szGateway[kTextLen] = {};
  char m_szMask[kTextLen] = {};
  uint32_t m_nPort = kDefaultPort;
  int16_t m_nAutoConfig = kDefaultAutoConfig;
  int32_t m_nIFUnit = 0;
};

class CRemoteIFFastEthernet : public CRemoteIFEthernet {
 public:
  static constexpr uint32_t kErrOpen = 0x48014A, kErrSetConf = 0x480145, kErrClose = 0x480140,
                            kErrInstall = 0x480183;

  CRemoteIFFastEthernet();
  ~CRemoteIFFastEthernet() override = default;

  static CModule* CreateModule(CUnit* unit, BUS_TYPE bus, CEEProm::EEPromTypes type, long address,
                               MODULEDATA_IDENT_TYPE* ident);
  int32_t Init() override;
  virtual void Configure(uint32_t unit, uint8_t* address, bool fullDuplex);
  bool IsFullDuplex() const { return m_bFullDuplex; }

 private:
  bool m_bFullDuplex = false;
};
