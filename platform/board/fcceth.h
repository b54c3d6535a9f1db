// Board support of the processor's Fast Ethernet controller (FCC) and its PHY, as the LAN module
// calls it: the driver's function table (open, set configuration, close), its initialisation
// and BIOS entry, and the PHY's management frames.
//
// STAND-IN: the simulated interface configuration belongs to the IP-stack stand-in. Until that
// takes it over, what the driver is told lands in a record of its own (fcceth::Interface()),
// which is all it changes: nothing here reaches the host's interfaces.
#pragma once

#include <cstdint>
#include <string>

// Tags of the configuration list.
inline constexpr uintptr_t kFCCETH_TagMac = 0x4000;
inline constexpr uintptr_t kFCCETH_TagFullDuplex = 0x4007;
inline constexpr uintptr_t kFCCETH_TagEnd = uintptr_t(-1);

struct FCCETH_FUNCTIONS {
  long (*ddOpen)(uint32_t unit, uint32_t flags, uint32_t options, const void* callbacks, void* result);
  long (*ddSetConf)(uint32_t unit, const uintptr_t* list);
  long (*ddClose)(uint32_t unit);
};

const FCCETH_FUNCTIONS* FCCETH_functions();
void FCCETH_init();
void FCCETH_biosentry();
long biosInstall(const char* name, void (*entry)(), int kind);
void mdi_init();
long mdi_read_frame(uint32_t phy, uint32_t reg, uint16_t* value);

namespace fcceth {

struct SimulatedInterface {
  bool initialised = false;   // FCCETH_init ran
  bool mdiReady = false;      // mdi_init ran
  bool open = false;
  uint32_t unit = 0;
  uint8_t mac[6] = {};
  bool fullDuplex = false;
  uint32_t configurations = 0;
  std::string biosName;
  uint32_t installs = 0;
  // The PHY's auto-negotiation advertisement (register 4).
  uint16_t phyAdvert = 0x01E1;
  // Fault switches: the next such call fails.
  bool failOpen = false, failSetConf = false, failClose = false, failInstall = false;
};

SimulatedInterface& Interface();
void ResetInterface();

}  // namespace fcceth
