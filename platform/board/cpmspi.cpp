/*
 * Splits an SPI transfer in two: transfer() exchanges the bytes at once, and the descriptor writes
 * it owes wait in the shared State until complete() runs at the end of the simulated bus time and
 * sets the event bits. A write to SPCOM starts it, while the port watchers latch addresses and
 * pass strobes, selects and resets on to the devices. The latched address and the port B pins
 * together decide who takes part. Devices must be attached after cpm_spi_attach(), which starts
 * from an empty state.
 */
#include "board/cpmspi.h"

#include <utility>
#include <vector>

#include "board/board.h"
#include "board/busaddr.h"
#include "board/cpmclock.h"
#include "board/ports.h"
#include "kernel/os.h"

namespace board {
namespace {

constexpr uint32_t kRBASE = 0x00, kTBASE = 0x02, kMRBLR = 0x06, kRBPTR = 0x10, kTBPTR = 0x20;
constexpr uint16_t kR = 0x8000, kW = 0x2000, kOV = 0x0002, kUN = 0x0002;
constexpr uint16_t kDIV16 = 0x0800, kEN = 0x0100, kMS = 0x0200, kPM = 0x000F;
constexpr uint8_t kSTR = 0x80, kEvRXB = 0x01, kEvTXB = 0x02;
constexpr uint32_t kPinMode = 0x0800, kPinAStrobe = 0x0400, kPinDStrobe = 0x0200,
                   kPinReset = 0x0100;

struct ByAddr {
  uint8_t address;
  SpiDevice* dev;
};
struct ByCs {
  uint32_t mask;
  SpiDevice* dev;
};

struct State {
  bool up = false;
  std::vector<ByAddr> byAddr;
  std::vector<ByCs> byCs;
  uint8_t shift = 0;     // last byte shifted in address mode
  bool silent = false;
  // More than counters: stats.latched is the live address that selected() and latch_address() work
  // from, so clearing the stats would change the selection.
  SpiStats stats{};
  os::EventId ev = 0;
  // Address and 16-bit value of each descriptor write held back until complete(), in the order
  // they must land.
  std::vector<std::pair<uint32_t, uint16_t>> closing;
};

State& S() {
  static State s;
  return s;
}

uint32_t pram() { return immr().peek(kSpiBase, 2); }
uint16_t p16(uint32_t off) { return uint16_t(immr().peek(pram() + off, 2)); }
void put16(uint32_t off, uint16_t v) { immr().poke(pram() + off, v, 2); }

SpiDevice* addressed(uint8_t a) {
  for (auto& d : S().byAddr)
    if (d.address == a) return d.dev;
  return nullptr;
}

// Every device whose select is active.
std::vector<SpiDevice*> selected() {
  std::vector<SpiDevice*> out;
  State& s = S();
  // The addressed device comes first, so in transfer() a chip-select device active at the same
  // time overrides its answer.
  if (SpiDevice* d = addressed(s.stats.latched)) out.push_back(d);
  uint32_t pb = port_pins(PortB);
  for (auto& c : s.byCs)
    if (!(pb & c.mask)) out.push_back(c.dev);
  return out;
}

uint32_t spi_clock(uint16_t mode) {
  // Example: mode 0x0803 has a PM field of 3 and DIV16 set, so the divider is 4 * 4 * 16 = 256.
  uint64_t div = 4ull * ((mode & kPM) + 1) * ((mode & kDIV16) ? 16 : 1);
  return uint32_t(brg_clock() / div);
}

void complete() {
  State& s = S();
  s.ev = 0;
  Immr& r = immr();
  // Descriptors close before the event bits are set, so firmware that sees an event finds them
  // finished.
  for (auto& c : s.closing) r.poke(c.first, c.second, 2);
  s.closing.clear();
  r.poke(kSPIE, r.peek(kSPIE, 1) | kEvRXB | kEvTXB, 1);
}

void transfer() {
  State& s = S();
  Immr& r = immr();
  if (s.ev) {
    os::cancel_event(s.ev);
    s.ev = 0;
  }
  // Drops the pending writes of a transfer that this one cuts short; complete() then closes only
  // the latest descriptors.
  s.closing.clear();
  ++s.stats.transfers;
  uint16_t mode = uint16_t(r.peek(kSPMODE, 2));
  s.stats.lastMode = mode;
  s.stats.lastClock = spi_clock(mode);

  uint32_t tbase = p16(kTBASE), rbase = p16(kRBASE);
  uint32_t tb = p16(kTBPTR), rb = p16(kRBPTR);
  if (!tb) tb = tbase;
  if (!rb) rb = rbase;
  uint32_t mrblr = p16(kMRBLR);
  uint16_t tst = uint16_t(r.peek(tb, 2));
  if (!(tst & kR)) return;
  uint16_t len = uint16_t(r.peek(tb + 2, 2));
  const uint8_t* tx = len ? hw::host_ptr(r.peek(tb + 4, 4), len) : nullptr;
  uint16_t rst = uint16_t(r.peek(rb, 2));
  bool rxReady = (rst & kR) != 0;
  uint32_t rlen = len < mrblr ? len : mrblr;
  uint8_t* rx = rxReady && rlen ? hw::host_ptr(r.peek(rb + 4, 4), rlen) : nullptr;

  bool addrMode = (port_pins(PortD) & kPinMode) != 0;
  std::vector<SpiDevice*> devs;
  if (!addrMode) devs = selected();
  for (uint16_t i = 0; i < len; ++i) {
    uint8_t out = tx ? tx[i] : 0xFF;
    uint8_t in = 0xFF;
    if (addrMode) {
      // No device sees address bytes; only the last one survives until the strobe latches it.
      s.shift = out;
    } else {
      // Devices that share the line: the last one to drive wins (there is only one per select).
      for (SpiDevice* d : devs) in = d->Exchange(out);
    }
    if (rx && i < rlen) rx[i] = in;
  }
  uint16_t ntst = uint16_t(tst & ~kR);
  if (len && !tx) ntst |= kUN;
  s.closing.push_back({tb, ntst});
  if (rxReady) {
    uint16_t nrst = uint16_t(rst & ~kR);
    // With 10 bytes to send and an MRBLR of 8, all 10 are exchanged, 8 are stored, the length
    // becomes 8 and OV is set.
    if ((rlen && !rx) || len > mrblr) nrst |= kOV;
    s.closing.push_back({rb + 2, uint16_t(rlen)});
    s.closing.push_back({rb, nrst});
    rb = (rst & kW) ? rbase : rb + 8;
  }
  tb = (tst & kW) ? tbase : tb + 8;
  put16(kTBPTR, uint16_t(tb));
  put16(kRBPTR, uint16_t(rb));
  // Eight bit times per byte. When silent, no completion is scheduled, so the descriptors stay
  // ready and no event bit is set.
  if (!s.silent) s.ev = os::schedule_in(bit_ticks(8ull * len, s.stats.lastClock), complete);
}

void latch_address() {
  State& s = S();
  ++s.stats.addressCycles;
  uint8_t old = s.stats.latched;
  SpiDevice* before = addressed(old);
  SpiDevice* after = addressed(s.shift);
  s.stats.latched = s.shift;
  if (before && before != after) before->Deselect();
  if (after && after != before) after->Select();
  // The same device addressed again is deselected and selected anew.
  if (after && after == before) {
    after->Deselect();
    after->Select();
  }
}

void on_port_d(uint32_t oldPins, uint32_t newPins) {
  State& s = S();
  uint32_t rising = newPins & ~oldPins, falling = oldPins & ~newPins;
  // The address strobe goes first: if both strobes rise in one port write, the data strobe reaches
  // the newly addressed device.
  if (rising & kPinAStrobe) latch_address();
  if (rising & kPinDStrobe) {
    ++s.stats.dataStrobes;
    for (SpiDevice* d : selected()) d->DataStrobe();
  }
  if (falling & kPinReset) {
    ++s.stats.resets;
    for (auto& d : s.byAddr) d.dev->DeviceReset();
    for (auto& d : s.byCs) d.dev->DeviceReset();
  }
}

void on_port_b(uint32_t oldPins, uint32_t newPins) {
  for (auto& c : S().byCs) {
    bool was = !(oldPins & c.mask), is = !(newPins & c.mask);
    if (is && !was) c.dev->Select();
    if (was && !is) c.dev->Deselect();
  }
}

}  // namespace

void cpm_spi_attach(Immr& r) {
  State& s = S();
  if (s.ev) os::cancel_event(s.ev);
  s = State{};
  s.up = true;
  r.hook(kSPCOM, 1, nullptr, [&r](uint32_t, uint32_t v, int) {
    r.poke(kSPCOM, v & ~uint32_t(kSTR), 1);
    uint16_t mode = uint16_t(r.peek(kSPMODE, 2));
    if ((v & kSTR) && (mode & kEN) && (mode & kMS)) transfer();
  });
  r.hook(kSPIE, 1, nullptr, [&r](uint32_t, uint32_t v, int) {
    // Writing ones clears: with 0x03 pending, a write of 0x01 leaves 0x02.
    r.poke(kSPIE, r.peek(kSPIE, 1) & ~v, 1);
  });
  on_cpm_command(0x09, 0x0A, [](uint32_t opcode, uint32_t) {
    if (opcode == 0 || opcode == 1) put16(kRBPTR, p16(kRBASE));
    if (opcode == 0 || opcode == 2) put16(kTBPTR, p16(kTBASE));
  });
  port_watch(PortD, kPinAStrobe | kPinDStrobe | kPinReset, on_port_d);
  port_watch(PortB, 0x0F000000u, on_port_b);
}

void cpm_spi_reset() {
  State& s = S();
  s.ev = 0;
  s = State{};
}

void spi_attach(uint8_t address, SpiDevice* dev) {
  // Detaching first keeps a device in one list at most, so a reset pulse reaches it once.
  spi_detach(dev);
  S().byAddr.push_back({address, dev});
}

void spi_attach_cs(uint32_t pbMask, SpiDevice* dev) {
  spi_detach(dev);
  S().byCs.push_back({pbMask, dev});
}

void spi_detach(SpiDevice* dev) {
  std::erase_if(S().byAddr, [dev](const ByAddr& a) { return a.dev == dev; });
  std::erase_if(S().byCs, [dev](const ByCs& a) { return a.dev == dev; });
}

void spi_set_silent(bool silent) { S().silent = silent; }
SpiStats spi_stats() { return S().stats; }

}  // namespace board
