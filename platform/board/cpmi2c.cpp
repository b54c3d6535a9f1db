/*
 * Simulates the I2C controller on top of attached I2cDevice objects. A write to I2COM starts
 * transfer, which walks the descriptors and talks to the devices at once, but only collects the
 * resulting status words and events. An event scheduled for the time the bits would take on the
 * wire then runs complete, which publishes them to the descriptors and I2CER. Both halves share
 * the static State, and attaching the controller empties it, so devices have to be attached
 * afterwards.
 */
#include "board/cpmi2c.h"

#include <utility>
#include <vector>

#include "board/board.h"
#include "board/busaddr.h"
#include "board/cpmclock.h"
#include "kernel/os.h"

namespace board {
namespace {

// Parameter RAM offsets.
constexpr uint32_t kRBASE = 0x00, kTBASE = 0x02, kMRBLR = 0x06, kRSTATE = 0x08, kRBPTR = 0x10,
                   kTSTATE = 0x18, kTBPTR = 0x20;
constexpr uint16_t kR = 0x8000, kW = 0x2000, kL = 0x0800, kS = 0x0400, kNAK = 0x0004,
                   kUN = 0x0002, kOV = 0x0002;
constexpr uint8_t kEvTXB = 0x02, kEvRXB = 0x01, kEvBSY = 0x04, kEvTXE = 0x10;
constexpr uint8_t kEN = 0x01, kSTR = 0x80;
constexpr int kMaxBDs = 64;

struct Attached {
  uint8_t addr;
  uint8_t fold;
  I2cDevice* dev;
};

struct State {
  bool up = false;
  std::vector<Attached> devs;
  bool silent = false;
  I2cStats stats{};
  os::EventId ev = 0;
  std::vector<std::pair<uint32_t, uint16_t>> closing;  // BD status words written at completion
  uint8_t events = 0;
};

State& S() {
  static State s;
  return s;
}

uint32_t pram() { return immr().peek(kI2cBase, 2); }
uint16_t p16(uint32_t off) { return uint16_t(immr().peek(pram() + off, 2)); }
void put16(uint32_t off, uint16_t v) { immr().poke(pram() + off, v, 2); }

I2cDevice* find(uint8_t addrByte) {
  // Bits in fold are ignored, so one device can answer several addresses: addr 0xA0 with fold 0x0E
  // matches 0xA4, since 0xA4 & ~0x0E is 0xA0. The first match in the list wins.
  for (auto& a : S().devs)
    if (((addrByte & 0xFE) & ~a.fold) == a.addr) return a.dev;
  return nullptr;
}

uint32_t scl() {
  Immr& r = immr();
  static constexpr uint32_t kPre[4] = {32, 16, 8, 4};
  uint32_t pre = kPre[(r.peek(kI2MOD, 1) >> 1) & 3];
  uint32_t div = r.peek(kI2BRG, 1);
  // For example, a 12.375 MHz baud-rate clock, prescaler 4 and I2BRG 12 give 12375000 / (2 x 4 x
  // 15) = 103125 Hz.
  return uint32_t(brg_clock() / (2ull * pre * (div + 3)));
}

void complete() {
  State& s = S();
  s.ev = 0;
  Immr& r = immr();
  for (auto& c : s.closing) r.poke(c.first, c.second, 2);
  s.closing.clear();
  // Poke goes past the I2CER hook, which would clear these bits instead of setting them. Events
  // not yet acknowledged stay set.
  r.poke(kI2CER, r.peek(kI2CER, 1) | s.events, 1);
  s.events = 0;
}

// Walks the ready transmit descriptors from TBPTR up to the one with L.
void transfer() {
  State& s = S();
  Immr& r = immr();
  // A start before the previous completion drops that transfer's unpublished status words and
  // events; its device calls and advanced descriptor pointers stand.
  if (s.ev) {
    os::cancel_event(s.ev);
    s.ev = 0;
  }
  s.closing.clear();
  s.events = 0;
  ++s.stats.transfers;

  uint32_t tbase = p16(kTBASE), rbase = p16(kRBASE);
  uint32_t tb = p16(kTBPTR), rb = p16(kRBPTR);
  // A zero pointer means that the ring starts at its base.
  if (!tb) tb = tbase;
  if (!rb) rb = rbase;
  uint32_t mrblr = p16(kMRBLR);
  uint64_t bits = 0;
  I2cDevice* dev = nullptr;
  bool reading = false;
  bool failed = false;  // NAK: the rest of the frame is closed without sending

  // The limit ends the walk on a ring without L: R is cleared in memory only at completion, so a
  // wrapped walk would meet the same ready descriptors again.
  for (int n = 0; n < kMaxBDs; ++n) {
    uint16_t st = uint16_t(r.peek(tb, 2));
    if (!(st & kR)) break;
    uint16_t len = uint16_t(r.peek(tb + 2, 2));
    uint32_t ptr = r.peek(tb + 4, 4);
    // A read descriptor holds only the address byte; its other length counts receive slots.
    const uint8_t* data = len ? hw::host_ptr(ptr, 1) : nullptr;
    st = uint16_t(st & ~(kR | kNAK | kUN | 0x0001));
    if (!failed) {
      if (len && !data) {
        st |= kUN;
        failed = true;
      }
      uint16_t i = 0;
      if (!failed && (st & kS) && len) {
        // (Repeated) start and address byte.
        ++s.stats.starts;
        uint8_t a = data[0];
        I2cDevice* next = find(a);
        // A repeated start to the same device goes on without Stop; moving to another address ends
        // the old device's transfer first.
        if (dev && dev != next) dev->Stop();
        dev = next;
        // One start bit, eight address bits and the acknowledge. A read with length 5 therefore
        // takes 10 + 4 x 9 + 2 = 48 bit times in all.
        bits += 10;
        i = 1;
        if (!dev || !dev->Start(a)) {
          ++s.stats.naks;
          st |= kNAK;
          failed = true;
          dev = nullptr;
        }
        reading = (a & 1) != 0;
      }
      if (!failed && reading && i < len) {
        // One clock slot per byte to receive.
        uint16_t slots = uint16_t(len - i);
        bits += 9ull * slots;
        uint16_t rst = uint16_t(r.peek(rb, 2));
        // At most MRBLR bytes are stored. With 6 slots and MRBLR 4, the device still delivers 6
        // bytes, the last 2 are dropped and OV is set.
        uint32_t rlen = slots < mrblr ? slots : mrblr;
        uint8_t* buf = (rst & kR) ? hw::host_ptr(r.peek(rb + 4, 4), rlen) : nullptr;
        for (uint16_t k = 0; k < slots; ++k) {
          uint8_t b = dev ? dev->Recv() : 0xFF;
          if (buf && k < rlen) buf[k] = b;
        }
        if (rst & kR) {
          uint16_t nst = uint16_t(rst & ~kR);
          if (!buf || slots > mrblr) nst |= kOV;
          // The length goes in ahead of the status word, so R clears only once the length is
          // valid.
          s.closing.push_back({rb + 2, uint16_t(rlen)});
          s.closing.push_back({rb, nst});
          s.events |= kEvRXB;
          rb = (rst & kW) ? rbase : rb + 8;
        } else {
          s.events |= kEvBSY;
        }
      } else if (!failed) {
        // The earlier lookup covered just the first byte; sending needs the whole buffer to be
        // reachable.
        if (i < len && !(data = hw::host_ptr(ptr, len))) {
          st |= kUN;
          failed = true;
        }
        for (; !failed && i < len; ++i) {
          bits += 9;
          if (!dev || !dev->Send(data[i])) {
            ++s.stats.naks;
            st |= kNAK;
            failed = true;
            break;
          }
        }
      }
    }
    // After a failure the remaining descriptors up to L are closed as well, so the next transfer
    // starts behind the failed frame.
    s.closing.push_back({tb, st});
    s.events |= kEvTXB;
    uint32_t next = (st & kW) ? tbase : tb + 8;
    tb = next;
    if (st & kL) break;
  }
  if (dev) dev->Stop();
  bits += 2;
  if (failed) s.events |= kEvTXE;
  put16(kTBPTR, uint16_t(tb));
  put16(kRBPTR, uint16_t(rb));
  s.stats.lastScl = scl();
  // When silent, nothing is scheduled: the descriptors stay ready in memory and no event bit
  // appears, as if the controller hung.
  if (!s.silent) s.ev = os::schedule_in(bit_ticks(bits, s.stats.lastScl), complete);
}

}  // namespace

void cpm_i2c_attach(Immr& r) {
  State& s = S();
  if (s.ev) os::cancel_event(s.ev);
  s = State{};
  s.up = true;
  r.hook(kI2COM, 1, nullptr, [&r](uint32_t off, uint32_t v, int w) {
    // STR is a trigger and is not kept, so software reads it back as zero.
    r.poke(kI2COM, v & ~uint32_t(kSTR), 1);
    if ((v & kSTR) && (r.peek(kI2MOD, 1) & kEN) && (v & 0x01)) transfer();
  });
  // I2CER: event bits clear by writing ones.
  r.hook(kI2CER, 1, nullptr, [&r](uint32_t, uint32_t v, int) {
    r.poke(kI2CER, r.peek(kI2CER, 1) & ~v, 1);
  });
  // INIT RX AND TX PARAMETERS.
  on_cpm_command(0x0A, 0x0B, [](uint32_t opcode, uint32_t) {
    // Opcode 0 resets both directions, 1 only receive and 2 only transmit.
    if (opcode != 0 && opcode != 1 && opcode != 2) return;
    if (opcode != 2) {
      put16(kRBPTR, p16(kRBASE));
      immr().poke(pram() + kRSTATE, 0, 4);
    }
    if (opcode != 1) {
      put16(kTBPTR, p16(kTBASE));
      immr().poke(pram() + kTSTATE, 0, 4);
    }
  });
}

void cpm_i2c_reset() {
  State& s = S();
  s.ev = 0;  // the kernel's events went with it
  s = State{};
}

void i2c_attach(uint8_t addr, uint8_t foldMask, I2cDevice* dev) {
  // Dropping an older entry first keeps one entry per device, so attaching again changes its
  // address. The stored address loses its fold bits because find compares with them masked out.
  i2c_detach(dev);
  S().devs.push_back({uint8_t(addr & 0xFE & ~foldMask), foldMask, dev});
}

void i2c_detach(I2cDevice* dev) {
  std::erase_if(S().devs, [dev](const Attached& a) { return a.dev == dev; });
}

void i2c_set_silent(bool silent) { S().silent = silent; }
I2cStats i2c_stats() { return S().stats; }

}  // namespace board
