// A host that holds the processor past a transfer's deadline while the controller completes the
// transfer: the bus driver must take the completed transfer, not report a time-out. The stall is
// the processor's own time passing between two register reads (os::compute_us), so it does not
// depend on how the kernel runs its processes.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "DrvLowLevel/hostbus_8260.h"
#include "board/board.h"
#include "board/cpmi2c.h"
#include "board/cpmspi.h"
#include "board/localbus.h"
#include "busfixture.h"
#include "devices/hi08.h"
#include "kernel/compute.h"

namespace {

// The first read that finds the controller busy (once armed) holds the processor for a while;
// what the controller finished meanwhile is due when the driver next looks at the time base.
struct Stall {
  uint64_t us = 0;
  bool armed = false;
  int stalls = 0;
  void Maybe(bool busy) {
    if (!armed || !busy) return;
    armed = false;
    ++stalls;
    os::compute_us(us);
  }
};

// Hooks a buffer-descriptor status word in the internal-register block.
void StallOnDescriptor(Stall& s, uint32_t off, uint16_t busyBit) {
  board::Immr& r = board::immr();
  r.hook(
      off, 2,
      [&s, &r, busyBit](uint32_t o, int w) {
        const uint32_t v = r.peek(o, w);
        s.Maybe((v & busyBit) != 0);
        return v;
      },
      [&r](uint32_t o, uint32_t v, int w) { r.poke(o, v, w); });
}

class Byte : public board::SpiDevice, public board::I2cDevice {
 public:
  uint8_t Exchange(uint8_t) override { return 0x5A; }
  bool Start(uint8_t) override { return true; }
  bool Send(uint8_t) override { return true; }
  uint8_t Recv() override { return 0x5A; }
  void Stop() override {}
};

// The DSP answers a word a millisecond after it took it.
class LateDsp : public devices::Hi08Peer {
 public:
  explicit LateDsp(devices::Hi08& h) : hi(h) {}
  bool OnHostWord(uint32_t w) override {
    os::schedule_in(os::us_to_ticks(1000), [this, w] { hi.PushRx(w + 1); });
    return true;
  }
  bool OnHostCommand(uint8_t) override { return true; }
  devices::Hi08& hi;
};

// The host port seen through a window that stalls on the status register.
class StallingPort : public board::LocalBusDevice {
 public:
  StallingPort(devices::Hi08& h, Stall& s) : hi(h), stall(s) {}
  uint8_t Read8(uint32_t reg) override {
    const uint8_t v = hi.Read8(reg);
    if (reg == devices::Hi08::kISR) stall.Maybe((v & devices::Hi08::kISR_RXDF) == 0);
    return v;
  }
  void Write8(uint32_t reg, uint8_t v) override { hi.Write8(reg, v); }
  devices::Hi08& hi;
  Stall& stall;
};

class HostStall : public BusTest {};

// SPI: twice the bus time and 10 ms for a byte; the host holds the processor for 50 ms.
TEST_F(HostStall, SpiTransferCompletedDuringTheStallIsTaken) {
  Byte dev;
  board::spi_attach(0x29, &dev);
  Stall stall{50'000};
  StallOnDescriptor(stall, CSPI8260::kRxBD, 0x8000);
  ASSERT_TRUE(Run([&] {
    CSPI8260 spi;
    ASSERT_EQ(spi.Open(), 0);
    ASSERT_EQ(spi.SendAddress(0x29), 0);
    stall.armed = true;
    alignas(2) unsigned char rx[2] = {};
    EXPECT_EQ(spi.ReadData(rx, 1, nullptr), 0);
    EXPECT_EQ(rx[0], 0x5A);
  }));
  EXPECT_EQ(stall.stalls, 1);
}

// I2C: a second for a message; the host holds the processor for 1.5 s.
TEST_F(HostStall, I2cMessageCompletedDuringTheStallIsTaken) {
  Byte dev;
  board::i2c_attach(0x50, 0, &dev);
  Stall stall{1'500'000};
  StallOnDescriptor(stall, CI2c8260::kTxBD0, 0x8000);
  ASSERT_TRUE(Run([&] {
    CI2c8260 i2c;
    ASSERT_EQ(i2c.Open(), 0);
    stall.armed = true;
    alignas(2) unsigned char rx[2] = {};
    EXPECT_EQ(i2c.Read(0x50, rx, 1), 0);
    EXPECT_EQ(rx[0], 0x5A);
  }));
  EXPECT_EQ(stall.stalls, 1);
}

// Host port: 100 ms for the DSP's answer, which comes after 1 ms; the host holds the processor
// for 150 ms.
TEST_F(HostStall, DspAnswerArrivedDuringTheStallIsTaken) {
  devices::Hi08 hi;
  LateDsp dsp{hi};
  hi.SetPeer(&dsp);
  hi.Wire(0);
  Stall stall{150'000};
  StallingPort port{hi, stall};
  board::localbus_attach(0, &port);
  ASSERT_TRUE(Run([&] {
    CHostBus8260 bus;
    ASSERT_EQ(bus.Open(), 0);
    ASSERT_EQ(bus.DspWriteTX(0, 0x123456), 0);
    stall.armed = true;
    unsigned long v = 0;
    EXPECT_EQ(bus.DspReadRX(0, &v), 0);
    EXPECT_EQ(v, 0x123457ul);
  }));
  EXPECT_EQ(stall.stalls, 1);
  board::localbus_detach(&port);
  hi.Unwire();
}

}  // namespace
