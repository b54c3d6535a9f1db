#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "board/busaddr.h"
#include "board/cpmi2c.h"
#include "board/cpmspi.h"
#include "board/localbus.h"
#include "board/memctl.h"
#include "board/ports.h"
#include "board/siu.h"
#include "support/sim.h"

namespace {

using sim::Sim;
constexpr uint32_t kImmr = 0xF0000000u;

TEST(BusAddr, KeepsLowBitsAndFindsTheBytesAgain) {
  hw::bus_addr_reset();
  alignas(16) uint8_t buf[64] = {};
  uint32_t a = hw::bus_addr(buf + 3, 10);
  EXPECT_EQ(a & 0xF, 3u);
  EXPECT_GE(a, hw::kBufWindow);
  EXPECT_EQ(hw::host_ptr(a, 10), buf + 3);
  EXPECT_EQ(hw::host_ptr(a + 9, 1), buf + 12);
  EXPECT_EQ(hw::host_ptr(a, 11), nullptr);  // beyond what was registered
  EXPECT_EQ(hw::bus_addr(buf, 1) & ~0xFu, a & ~0xFu);  // same line: same registration
  EXPECT_EQ(hw::host_ptr(0x1000, 1), nullptr);
  EXPECT_EQ(hw::host_ptr(0x3FFFFFFF, 1), nullptr);
  // Many buffers later the oldest registration is gone, the newest are there.
  std::vector<std::vector<uint8_t>> many(80, std::vector<uint8_t>(32));
  std::vector<uint32_t> addrs;
  for (auto& m : many) addrs.push_back(hw::bus_addr(m.data(), 32));
  EXPECT_EQ(hw::host_ptr(addrs.back(), 32), many.back().data());
  hw::bus_addr_reset();
  EXPECT_EQ(hw::host_ptr(addrs.back(), 1), nullptr);
}

TEST(BusAddr, ABufferFoundAgainIsNotTheNextToGo) {
  hw::bus_addr_reset();
  std::vector<std::vector<uint8_t>> bufs(65, std::vector<uint8_t>(32));
  std::vector<uint32_t> addrs;
  for (int i = 0; i < 64; ++i) addrs.push_back(hw::bus_addr(bufs[i].data(), 32));
  // A transfer finds its first buffer again, then registers one more: the least recently used
  // registration (buffer 1) goes, never the one the transfer just used.
  EXPECT_EQ(hw::bus_addr(bufs[0].data(), 32), addrs[0]);
  uint32_t fresh = hw::bus_addr(bufs[64].data(), 32);
  EXPECT_EQ(hw::host_ptr(addrs[0], 32), bufs[0].data());
  EXPECT_EQ(hw::host_ptr(fresh, 32), bufs[64].data());
  EXPECT_EQ(fresh & ~0xFu, addrs[1] & ~0xFu);  // buffer 1's slot was the one reused
  hw::bus_addr_reset();
}

// A descriptor may hold a buffer's address for any time: the address reaches that buffer and no
// other while it is mapped, whatever else comes and goes, and nothing once it is unmapped.
TEST(BusAddr, AMappingStaysTheBuffersOwnUntilItIsUnmapped) {
  hw::bus_addr_reset();
  alignas(4096) static uint8_t buf[8192];
  const uint32_t a = hw::bus_map(buf + 512, 1000);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(a % 4096, 512u);   // the page offset stays: aligned buffers are aligned on the bus
  std::vector<std::vector<uint8_t>> others(200, std::vector<uint8_t>(64));
  for (auto& o : others) {
    hw::bus_addr(o.data(), 64);
    hw::bus_unmap(hw::bus_map(o.data(), 64), o.data());
  }
  EXPECT_EQ(hw::host_ptr(a, 1000), buf + 512);
  EXPECT_EQ(hw::host_ptr(a + 999, 1), buf + 1511);
  EXPECT_EQ(hw::host_ptr(a, 1001), nullptr);   // beyond the mapping
  EXPECT_EQ(hw::bus_mappings(), 1u);
  // Another pointer does not end it (a mapping made after a board reset keeps its address).
  hw::bus_unmap(a, others[0].data());
  EXPECT_EQ(hw::host_ptr(a, 1), buf + 512);
  hw::bus_unmap(a, buf + 512);
  EXPECT_EQ(hw::host_ptr(a, 1), nullptr);
  EXPECT_EQ(hw::bus_mappings(), 0u);
  // The same bytes mapped again get another address: a stale descriptor finds nothing.
  const uint32_t again = hw::bus_map(buf + 512, 1000);
  EXPECT_NE(again & ~0xFFFu, a & ~0xFFFu);
  hw::bus_unmap(again, buf + 512);
  hw::bus_addr_reset();
}

TEST(BusAddr, AFullWindowRefusesAndTakesFreedRoomAgain) {
  hw::bus_addr_reset();
  static uint8_t byte;
  EXPECT_EQ(hw::bus_map(&byte, hw::kLargestMapping + 1), 0u);
  std::vector<uint32_t> maps;
  for (uint32_t m; (m = hw::bus_map(&byte, hw::kLargestMapping)) != 0;) maps.push_back(m);
  EXPECT_GE(maps.size(), 30u);   // 512 MiB of 16 MiB mappings
  hw::bus_unmap(maps[1], &byte);
  EXPECT_EQ(hw::bus_map(&byte, hw::kLargestMapping), maps[1]);   // round the window: the freed room
  hw::bus_addr_reset();
  EXPECT_EQ(hw::bus_mappings(), 0u);
}

TEST_F(Sim, PortPinsShowOutputsAndInputsAndWatchersSeeChanges) {
  uint32_t pd = kImmr + board::kPortBase + 3 * board::kPortStride;
  std::vector<std::pair<uint32_t, uint32_t>> seen;
  int id = board::port_watch(board::PortD, 0x0100, [&](uint32_t o, uint32_t n) {
    seen.push_back({o & 0x0100, n & 0x0100});
  });
  hw::wr32(pd + board::kPDIR, 0x0F00);  // outputs, driven low
  EXPECT_EQ(board::port_pins(board::PortD) & 0x0F00, 0u);
  EXPECT_EQ(hw::rd32(pd + board::kPDAT) & 0xF000, 0xF000u);  // inputs float high
  board::port_set_inputs(board::PortD, 0x1000, 0);
  EXPECT_EQ(hw::rd32(pd + board::kPDAT) & 0xF000, 0xE000u);
  hw::set32(pd + board::kPDAT, 0x0200);  // not watched
  hw::set32(pd + board::kPDAT, 0x0100);
  hw::clr32(pd + board::kPDAT, 0x0100);
  EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, uint32_t>>{{0x100, 0}, {0, 0x100}, {0x100, 0}}));
  board::port_unwatch(id);
  hw::set32(pd + board::kPDAT, 0x0100);
  EXPECT_EQ(seen.size(), 3u);
  // A dedicated pin is no longer the data latch's.
  hw::set32(pd + board::kPPAR, 0x0100);
  EXPECT_EQ(board::port_pins(board::PortD) & 0x0100, 0x0100u);
}

TEST_F(Sim, Irq5PendsOnEdgesOrLevelsAndReachesItsProcess) {
  std::atomic<int> runs{0};
  os::create_process_fn(os::ProcType::Interrupt, "irq5", [&] {
    ++runs;
    hw::wr32(kImmr + board::kSIPNR_H, board::kIrq5Bit);
  }, 13, board::kIrq5Vector);
  ASSERT_TRUE(sim::RunInProcess([&] {
    hw::wr32(kImmr + board::kSIEXR, board::kIrq5Bit);  // edge
    board::irq5_set(true);
    EXPECT_EQ(hw::rd32(kImmr + board::kSIPNR_H) & board::kIrq5Bit, board::kIrq5Bit);
    os::delay(1);
    EXPECT_EQ(runs.load(), 0);  // masked
    bspIntCreateHandler(board::kIrq5Vector, 13);  // unmasking a pending source raises it
    os::delay(1);
    EXPECT_EQ(runs.load(), 1);
    board::irq5_set(true);  // no new edge
    os::delay(1);
    EXPECT_EQ(runs.load(), 1);
    board::irq5_set(false);
    board::irq5_set(true);
    os::delay(1);
    EXPECT_EQ(runs.load(), 2);
    bspIntKillHandler(board::kIrq5Vector, 13);
    board::irq5_set(false);
    board::irq5_set(true);
    os::delay(1);
    EXPECT_EQ(runs.load(), 2);
    EXPECT_EQ(board::irq5_raised(), 2u);
    // Level mode: clearing the pending bit of a source still asserted pends it again.
    hw::wr32(kImmr + board::kSIEXR, 0);
    hw::wr32(kImmr + board::kSIPNR_H, board::kIrq5Bit);
    EXPECT_EQ(hw::rd32(kImmr + board::kSIPNR_H) & board::kIrq5Bit, board::kIrq5Bit);
    board::irq5_set(false);
    hw::wr32(kImmr + board::kSIPNR_H, board::kIrq5Bit);
    EXPECT_EQ(hw::rd32(kImmr + board::kSIPNR_H) & board::kIrq5Bit, 0u);
  }));
}

class Regs : public board::LocalBusDevice {
 public:
  uint8_t Read8(uint32_t reg) override {
    log += "r" + std::to_string(reg);
    return uint8_t(0x10 + reg);
  }
  void Write8(uint32_t reg, uint8_t v) override {
    log += "w" + std::to_string(reg) + "=" + std::to_string(v);
  }
  std::string log;
};

TEST_F(Sim, HostWindowIsEightBitsWideAndTheUpmTakesArrayAccesses) {
  Regs slot2;
  board::localbus_attach(2, &slot2);
  EXPECT_EQ(hw::rd32(board::kHostWindow + 16 + 4), 0x14151617u);
  EXPECT_EQ(slot2.log, "r4r5r6r7");
  slot2.log.clear();
  hw::wr16(board::kHostWindow + 16 + 6, 0x0102);
  EXPECT_EQ(slot2.log, "w6=1w7=2");
  EXPECT_EQ(hw::rd8(board::kHostWindow + 3), 0xFF);  // empty slot

  // Write-to-array: each access stores MDR at MAD and advances MAD, wrapping after 63.
  slot2.log.clear();
  hw::wr32(kImmr + board::kMCMR, 0x10000000 | 62);
  for (uint32_t w : {0xAAu, 0xBBu, 0xCCu}) {
    hw::wr32(kImmr + board::kMDR, w);
    hw::wr8(board::kHostWindow + 16, 0);
  }
  EXPECT_EQ(board::upmc_word(62), 0xAAu);
  EXPECT_EQ(board::upmc_word(63), 0xBBu);
  EXPECT_EQ(board::upmc_word(0), 0xCCu);
  EXPECT_EQ(hw::rd32(kImmr + board::kMCMR) & 0x3F, 1u);
  EXPECT_EQ(slot2.log, "");  // the device saw none of it
  // Read-from-array loads MDR.
  hw::wr32(kImmr + board::kMCMR, 0x20000000 | 63);
  (void)hw::rd8(board::kHostWindow);
  EXPECT_EQ(hw::rd32(kImmr + board::kMDR), 0xBBu);
  hw::wr32(kImmr + board::kMCMR, 0);
  (void)hw::rd8(board::kHostWindow + 16);
  EXPECT_EQ(slot2.log, "r0");
}

// An I2C device that answers only its address.
class Mute : public board::I2cDevice {
 public:
  bool Start(uint8_t) override { return true; }
  bool Send(uint8_t) override { return false; }
  uint8_t Recv() override { return 0; }
};

void I2cSetup() {
  board::Immr& r = board::immr();
  r.poke(board::kI2cBase, 0x3800, 2);
  r.poke(0x3800, 0x0B00, 2);  // RBASE
  r.poke(0x3802, 0x0B08, 2);  // TBASE
  r.poke(0x3806, 8192, 2);
  hw::wr32(kImmr + 0x119C0, 0x29610000 | 0x10000);  // INIT RX AND TX
  hw::wr8(kImmr + board::kI2MOD, 0x07);  // pre-divider 4, enabled
  hw::wr8(kImmr + board::kI2BRG, 12);
}

void Bd(uint32_t off, uint16_t st, uint16_t len, uint32_t ptr) {
  hw::wr32(kImmr + off + 4, ptr);
  hw::wr16(kImmr + off + 2, len);
  hw::wr16(kImmr + off, st);
}

TEST_F(Sim, I2cControllerClosesTheWholeFrameOnANakAndTakesBusTime) {
  Mute mute;
  board::i2c_attach(0x50, 0, &mute);
  ASSERT_TRUE(sim::RunInProcess([&] {
    I2cSetup();
    static uint8_t addr = 0x50, data[3] = {1, 2, 3};
    Bd(0xB08, 0x8400, 1, hw::bus_addr(&addr, 1));
    Bd(0xB10, 0x8000, 3, hw::bus_addr(data, 3));
    Bd(0xB18, 0xA800, 0, 0);
    uint64_t t0 = os::now_tb();
    hw::wr8(kImmr + board::kI2COM, 0x81);
    EXPECT_EQ(hw::rd16(kImmr + 0xB08) & 0x8000, 0x8000);  // still on the wire
    while (hw::rd16(kImmr + 0xB18) & 0x8000) {
    }
    uint64_t us = (os::now_tb() - t0) * 1'000'000 / os::timebase_freq();
    EXPECT_GE(us, 100u);  // start, address and one data byte at about 100 kHz
    EXPECT_LT(us, 400u);
    EXPECT_EQ(hw::rd16(kImmr + 0xB08), 0x0400);
    EXPECT_EQ(hw::rd16(kImmr + 0xB10), 0x0004);  // the data byte was not acknowledged
    EXPECT_EQ(hw::rd16(kImmr + 0xB18), 0x2800);  // closed without sending
    EXPECT_EQ(hw::rd16(kImmr + 0x3820), 0x0B08);  // TBPTR back at the ring's start
    EXPECT_EQ(hw::rd8(kImmr + board::kI2CER) & 0x12, 0x12);
    EXPECT_EQ(board::i2c_stats().naks, 1u);
    EXPECT_GT(board::i2c_stats().lastScl, 90000u);
    EXPECT_LT(board::i2c_stats().lastScl, 110000u);
  }));
}

class Shift : public board::SpiDevice {
 public:
  uint8_t Exchange(uint8_t m) override {
    got.push_back(m);
    return uint8_t(~m);
  }
  std::vector<uint8_t> got;
};

TEST_F(Sim, SpiAddressModeBytesGoToTheLatchNotToDevices) {
  Shift dev, csdev;
  board::spi_attach(0x33, &dev);
  board::spi_attach_cs(0x08000000, &csdev);
  ASSERT_TRUE(sim::RunInProcess([&] {
    board::Immr& r = board::immr();
    r.poke(board::kSpiBase, 0x3900, 2);
    r.poke(0x3900, 0x0C00, 2);
    r.poke(0x3902, 0x0C08, 2);
    r.poke(0x3906, 16384, 2);
    hw::wr32(kImmr + 0x119C0, 0x25410000 | 0x10000);
    hw::wr16(kImmr + board::kSPMODE, 0x0772);
    uint32_t pd = kImmr + board::kPortBase + 3 * board::kPortStride;
    uint32_t pb = kImmr + board::kPortBase + 1 * board::kPortStride;
    hw::wr32(pd + board::kPDIR, 0x0F00);
    hw::wr32(pb + board::kPDIR, 0x08000000);
    hw::wr32(pb + board::kPDAT, 0x08000000);
    static uint8_t tx[2], rx[2];
    auto xfer = [&](uint8_t a, uint8_t b, uint16_t n) {
      tx[0] = a;
      tx[1] = b;
      Bd(0xC00, 0xA000, 0, hw::bus_addr(rx, 2));
      Bd(0xC08, 0xA800, n, hw::bus_addr(tx, 2));
      hw::wr8(kImmr + board::kSPCOM, 0x80);
      while (hw::rd16(kImmr + 0xC00) & 0x8000) {
      }
    };
    hw::wr32(pd + board::kPDAT, 0x0800);  // address mode
    xfer(0x33, 0, 1);
    EXPECT_TRUE(dev.got.empty());
    EXPECT_EQ(board::spi_stats().latched, 0);  // not latched before the strobe
    hw::wr32(pd + board::kPDAT, 0x0C00);
    hw::wr32(pd + board::kPDAT, 0x0000);  // data mode
    EXPECT_EQ(board::spi_stats().latched, 0x33);
    xfer(0x5A, 0xA5, 2);
    EXPECT_EQ(dev.got, (std::vector<uint8_t>{0x5A, 0xA5}));
    EXPECT_EQ(rx[0], 0xA5);
    EXPECT_EQ(hw::rd16(kImmr + 0xC02), 2);
    EXPECT_TRUE(csdev.got.empty());
    hw::clr32(pb + board::kPDAT, 0x08000000);  // chip select PB4
    xfer(0x01, 0, 1);
    EXPECT_EQ(csdev.got, (std::vector<uint8_t>{0x01}));
    EXPECT_GT(board::spi_stats().lastClock, 1000000u);  // prescale modulus 2: BRG / 12
  }));
}

}  // namespace
