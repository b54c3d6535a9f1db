/*
 * Records what the LAN module tells the driver in one shared SimulatedInterface and answers from
 * it. Configuration and close succeed only after an open and for the unit that open recorded; a
 * second open is refused until the close. The fault switches make a call return -1 before it
 * changes the record.
 */
#include "board/fcceth.h"

#include <cstring>

namespace fcceth {

SimulatedInterface& Interface() {
  static SimulatedInterface s;
  return s;
}

// Assigns in place, so references from Interface() stay valid and see the defaults.
void ResetInterface() { Interface() = SimulatedInterface{}; }

}  // namespace fcceth

namespace {

long DdOpen(uint32_t unit, uint32_t, uint32_t, const void*, void*) {
  auto& s = fcceth::Interface();
  if (s.failOpen || s.open) return -1;
  s.open = true;
  s.unit = unit;
  return 0;
}

long DdSetConf(uint32_t unit, const uintptr_t* list) {
  auto& s = fcceth::Interface();
  if (s.failSetConf || !s.open || unit != s.unit || !list) return -1;
  // (tag, value) pairs up to the end tag; at most a handful in a sane list
  for (int i = 0; i < 32 && list[0] != kFCCETH_TagEnd; ++i, list += 2) {
    // The MAC value is the address of six bytes. Pairs take effect one by one, so those before a
    // refused pair stay applied.
    if (list[0] == kFCCETH_TagMac && list[1]) std::memcpy(s.mac, reinterpret_cast<const void*>(list[1]), 6);
    else if (list[0] == kFCCETH_TagFullDuplex) s.fullDuplex = list[1] != 0;
    else return -1;
  }
  ++s.configurations;
  return 0;
}

long DdClose(uint32_t unit) {
  auto& s = fcceth::Interface();
  if (s.failClose || !s.open || unit != s.unit) return -1;
  s.open = false;
  return 0;
}

const FCCETH_FUNCTIONS kFunctions = {DdOpen, DdSetConf, DdClose};

}  // namespace

const FCCETH_FUNCTIONS* FCCETH_functions() { return &kFunctions; }
void FCCETH_init() { fcceth::Interface().initialised = true; }
void FCCETH_biosentry() {}

long biosInstall(const char* name, void (*entry)(), int) {
  auto& s = fcceth::Interface();
  if (s.failInstall || !name || !entry) return -1;
  s.biosName = name;
  ++s.installs;
  return 0;
}

void mdi_init() { fcceth::Interface().mdiReady = true; }

long mdi_read_frame(uint32_t phy, uint32_t reg, uint16_t* value) {
  auto& s = fcceth::Interface();
  if (!value) return -1;
  // Only PHY 0 answers, and only once mdi_init() has run.
  if (!s.mdiReady || phy != 0) {
    *value = 0xFFFF;   // nobody drives the management line
    return -1;
  }
  *value = reg == 4 ? s.phyAdvert : 0;
  return 0;
}
