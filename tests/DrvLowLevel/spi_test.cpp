/*
 * Checks the KZ720 SPI driver against a simulated controller and board. Each test makes its driver
 * calls inside Run, then compares return codes with what the board saw: controller registers, port
 * pins, transfer counters and the bytes that reached an attached Device. An access goes out in two
 * stages, an address cycle that latches the target and then the data, so many expectations turn on
 * whether an address cycle ran. The driver must be opened before use, and the controller can be
 * held by one driver object at a time.
 */
#include <gtest/gtest.h>

#include <vector>

#include "DrvLowLevel/spi_kz720.h"
#include "board/cpmspi.h"
#include "board/ports.h"
#include "board/board.h"
#include "busfixture.h"

namespace {

// Answers with a running counter and keeps what it was sent.
class Device : public board::SpiDevice {
 public:
  void Select() override { ++selects; }
  void Deselect() override { ++deselects; }
  uint8_t Exchange(uint8_t mosi) override {
    got.push_back(mosi);
    // The reply tells its own position in the stream, wrapping from 255 to 0, so a test can see
    // which exchanged byte ended up at which buffer index.
    return next++;
  }
  void DataStrobe() override { ++strobes; }
  std::vector<uint8_t> got;
  uint8_t next = 0;
  int selects = 0, deselects = 0, strobes = 0;
};

class SpiTest : public BusTest {};

// With DIV16 off the SPI rate is BRG clock / (4 * (PM + 1)), and the expected divisors are rounded
// to nearest. For 1 MHz, 50 / 4 = 12.5 becomes 13, so PM is 12; for 2 MHz, 6.25 becomes 6, so PM
// is 5 and the real rate is slightly above the limit. 100 kHz needs 125, more than the 16 that
// four bits can express, so DIV16 is set and 7.8 becomes 8, PM 7. At 10 kHz even DIV16 leaves 78,
// which is refused.
TEST_F(SpiTest, ClockPrescalerAndLimit) {
  struct Case {
    long f;
    long result;
    long clock;  // remembered clock
    uint16_t pm;
    uint16_t div16;
  };
  // BRG clock 50 MHz, CPM clock 100 MHz (limit 2 MHz).
  const Case cases[] = {
      {1000000, 0, 1000000, 12, 0},
      {5000000, 0, 2000000, 5, 0},  // lowered to CPM clock / 50
      {100000, 0, 100000, 7, 0x0800},
      {10000, 0x440002, -1, 0, 0},
  };
  ASSERT_TRUE(Run([&] {
    CBus8260::m_nSysclk = 50000000;
    for (const Case& c : cases) {
      CSPI8260 spi;
      CBus8260::m_nCpmclk = 100000000;
      // Each case starts from the same mode word, so prescaler bits left by the case before cannot
      // satisfy or spoil the check.
      hw::wr16(board::kImmrBase + CSPI8260::kSPMODE, 0x0770);
      EXPECT_EQ(spi.SetBusClock(c.f), c.result) << c.f;
      EXPECT_EQ(spi.m_nClock, c.clock) << c.f;
      uint16_t mode = hw::rd16(board::kImmrBase + CSPI8260::kSPMODE);
      if (c.result == 0) {
        EXPECT_EQ(mode & 0x000F, c.pm) << c.f;
        EXPECT_EQ(mode & 0x0800, c.div16) << c.f;
        EXPECT_EQ(mode & 0x0770, 0x0770) << c.f;  // enable restored
      } else {
        // A refused frequency leaves the whole mode register as it was, enable bit included, while
        // the remembered clock becomes -1.
        EXPECT_EQ(mode, 0x0770);
      }
    }
  }));
}

TEST_F(SpiTest, OpenClaimsTheControllerOnce) {
  ASSERT_TRUE(Run([] {
    CSPI_KZ720 a, b;
    EXPECT_EQ(a.Close(), 0x440001);
    EXPECT_EQ(a.Open(), 0);
    EXPECT_EQ(b.Open(), 0x440000);
    // The word at 0x89FC points to the SPI parameter RAM at 0x3900, whose first words are the
    // receive and transmit descriptor bases. They lie 8 bytes apart, room for one receive
    // descriptor. The word at offset 6 is the maximum receive length, 16384.
    EXPECT_EQ(hw::rd16(board::kImmrBase + 0x89FC), 0x3900);
    EXPECT_EQ(hw::rd16(board::kImmrBase + 0x3900), 0x0C00);
    EXPECT_EQ(hw::rd16(board::kImmrBase + 0x3902), 0x0C08);
    EXPECT_EQ(hw::rd16(board::kImmrBase + 0x3906), 16384);
    EXPECT_EQ(hw::rd16(board::kImmrBase + CSPI8260::kSPMODE) & 0x0770, 0x0770);
    EXPECT_EQ(board::spi_stats().resets, 1u);
    EXPECT_EQ(board::spi_stats().latched, 0);  // Open ends with the address cycle to 0
    EXPECT_EQ(board::port_pins(board::PortB) & CSPI_KZ720::kCSAll, CSPI_KZ720::kCSAll);
    EXPECT_EQ(board::port_pins(board::PortD) & 0x0F00u, 0x0100u);  // data mode, reset released
    // A Close by the object that does not hold the controller fails and must not release it for
    // the holder, whose own Close still succeeds afterwards.
    EXPECT_EQ(b.Close(), 0x440001);
    EXPECT_EQ(a.Close(), 0);
    EXPECT_EQ(b.Open(), 0);
  }));
}

TEST_F(SpiTest, AddressCycleRunsOnceAndDrivesTheChipSelects) {
  ASSERT_TRUE(Run([] {
    CSPI_KZ720 spi;
    ASSERT_EQ(spi.Open(), 0);
    auto cs = [] { return board::port_pins(board::PortB) & CSPI_KZ720::kCSAll; };
    uint32_t cycles = board::spi_stats().addressCycles;
    EXPECT_EQ(spi.SendAddress(0x29), 0);
    EXPECT_EQ(board::spi_stats().latched, 0x29);
    EXPECT_EQ(cs(), CSPI_KZ720::kCS_PB4 | CSPI_KZ720::kCS_PB7);  // PB6 low
    EXPECT_EQ(spi.SendAddress(0x29), 0);
    // Five SendAddress calls in this test cost four cycles, because the repeated 0x29 is already
    // latched and is skipped.
    EXPECT_EQ(board::spi_stats().addressCycles, cycles + 1);
    EXPECT_EQ(cs(), CSPI_KZ720::kCS_PB4 | CSPI_KZ720::kCS_PB7);
    EXPECT_EQ(spi.SendAddress(0x28), 0);
    EXPECT_EQ(cs(), CSPI_KZ720::kCS_PB6 | CSPI_KZ720::kCS_PB7);
    EXPECT_EQ(spi.SendAddress(0x2A), 0);
    EXPECT_EQ(cs(), CSPI_KZ720::kCS_PB4 | CSPI_KZ720::kCS_PB6);
    EXPECT_EQ(spi.SendAddress(0x30), 0);
    EXPECT_EQ(cs(), CSPI_KZ720::kCSAll);
    EXPECT_EQ(board::spi_stats().latched, 0x30);
    EXPECT_EQ(board::spi_stats().addressCycles, cycles + 4);
    EXPECT_EQ(spi.Close(), 0);
    EXPECT_EQ(cs(), CSPI_KZ720::kCSAll);
  }));
}

TEST_F(SpiTest, AddressedDeviceIsSelectedUntilAnotherAddressIsLatched) {
  Device dev, other;
  board::spi_attach(0xC7, &dev);
  board::spi_attach(0xD5, &other);
  ASSERT_TRUE(Run([&] {
    CSPI_KZ720 spi;
    ASSERT_EQ(spi.Open(), 0);
    unsigned char data[3] = {0xA1, 0xA2, 0xA3};
    EXPECT_EQ(spi.Write(0xC7, data, 3), 0);
    EXPECT_EQ(dev.selects, 1);
    EXPECT_EQ(dev.got, (std::vector<uint8_t>{0xA1, 0xA2, 0xA3}));
    EXPECT_EQ(dev.strobes, 1);
    EXPECT_EQ(spi.Write(0xC7, data, 1), 0);  // same device: no new address cycle
    EXPECT_EQ(dev.selects, 1);
    EXPECT_EQ(spi.Write(0xD5, data, 1), 0);
    EXPECT_EQ(dev.deselects, 1);
    EXPECT_EQ(other.got.size(), 1u);
    // Three bytes from the first write and one from the second; the byte for 0xD5 must not reach
    // this device.
    EXPECT_EQ(dev.got.size(), 4u);
  }));
}

TEST_F(SpiTest, WriteOfNoBytesSendsOnlyTheAddress) {
  Device dev;
  board::spi_attach(0x44, &dev);
  ASSERT_TRUE(Run([&] {
    CSPI_KZ720 spi;
    ASSERT_EQ(spi.Open(), 0);
    board::SpiStats s0 = board::spi_stats();
    EXPECT_EQ(spi.Write(0x44, nullptr, 0), 0);
    board::SpiStats s1 = board::spi_stats();
    // The single transfer is the address byte itself. The device ends up selected, but without
    // data there is no strobe.
    EXPECT_EQ(s1.transfers - s0.transfers, 1u);
    EXPECT_EQ(s1.addressCycles - s0.addressCycles, 1u);
    EXPECT_EQ(s1.dataStrobes, s0.dataStrobes);
    EXPECT_TRUE(dev.got.empty());
    EXPECT_EQ(dev.selects, 1);
  }));
}

TEST_F(SpiTest, ReadUsesTheInvertedClockAndOddBuffersAreRefused) {
  Device dev;
  dev.next = 0x10;
  board::spi_attach(0x44, &dev);
  ASSERT_TRUE(Run([&] {
    CSPI_KZ720 spi;
    ASSERT_EQ(spi.Open(), 0);
    alignas(2) unsigned char buf[8] = {};
    board::SpiStats s0 = board::spi_stats();
    // The receive buffer is the odd one in all three calls. The check comes before the address
    // cycle, so a refused call leaves the bus untouched.
    EXPECT_EQ(spi.Read(0x44, buf + 1, 2), 0x440003);
    EXPECT_EQ(spi.WriteRead(0x44, buf, 1, buf + 1, 2), 0x440003);
    EXPECT_EQ(spi.ReadWrite(0x44, buf, buf + 1, 2), 0x440003);
    EXPECT_EQ(board::spi_stats().transfers, s0.transfers);  // no address sent
    EXPECT_EQ(spi.Read(0x44, buf, 3), 0);
    EXPECT_EQ(buf[0], 0x10);
    EXPECT_EQ(buf[2], 0x12);
    EXPECT_EQ(dev.got, (std::vector<uint8_t>{0, 0, 0}));  // zeros clocked out
    EXPECT_EQ(board::spi_stats().lastMode & 0x3000, 0x3000);
    EXPECT_EQ(hw::rd16(board::kImmrBase + CSPI8260::kSPMODE) & 0x3100, 0x0100);  // back, enabled
    EXPECT_EQ(dev.strobes, 1);  // a read always ends with the data strobe
  }));
}

TEST_F(SpiTest, WriteReadAndFullDuplex) {
  Device dev;
  board::spi_attach(0x44, &dev);
  ASSERT_TRUE(Run([&] {
    CSPI_KZ720 spi;
    ASSERT_EQ(spi.Open(), 0);
    unsigned char cmd[2] = {0x05, 0x00};
    alignas(2) unsigned char rx[4] = {};
    EXPECT_EQ(spi.WriteRead(0x44, cmd, 2, rx, 2), 0);
    EXPECT_EQ(dev.got, (std::vector<uint8_t>{0x05, 0x00, 0, 0}));
    // The device used up replies 0 and 1 while the command went out, and those are dropped: the
    // receive buffer starts with the first reply after the command.
    EXPECT_EQ(rx[0], 2);
    EXPECT_EQ(rx[1], 3);
    dev.got.clear();
    unsigned char tx[3] = {7, 8, 9};
    EXPECT_EQ(spi.ReadWrite(0x44, tx, rx, 3), 0);
    EXPECT_EQ(dev.got, (std::vector<uint8_t>{7, 8, 9}));
    EXPECT_EQ(rx[0], 4);
    EXPECT_EQ(board::spi_stats().lastMode & 0x3000, 0x2000);
  }));
}

TEST_F(SpiTest, LongReadIsSplitIntoScratchSizedTransfers) {
  Device dev;
  board::spi_attach(0x44, &dev);
  ASSERT_TRUE(Run([&] {
    CSPI_KZ720 spi;
    ASSERT_EQ(spi.Open(), 0);
    const long n = 40000;
    // The two extra bytes are a guard: reply 40000 would be 0x40, so an overrun by one byte would
    // change the 0xEE checked below.
    std::vector<unsigned char> buf(n + 2, 0xEE);
    board::SpiStats s0 = board::spi_stats();
    EXPECT_EQ(spi.Read(0x44, buf.data(), n), 0);
    board::SpiStats s1 = board::spi_stats();
    EXPECT_EQ(s1.transfers - s0.transfers, 1u + 3u);  // address, 16384, 16384, 7232
    for (long i = 0; i < n; ++i) ASSERT_EQ(buf[size_t(i)], uint8_t(i)) << i;
    EXPECT_EQ(buf[n], 0xEE);
    EXPECT_EQ(dev.got.size(), size_t(n));
    // The strobe closes the access as a whole, not each of its three pieces.
    EXPECT_EQ(dev.strobes, 1);
    // Sending more than the scratch area holds works the same way.
    std::vector<unsigned char> out(20000, 0x5A);
    dev.got.clear();
    EXPECT_EQ(spi.Write(0x44, out.data(), long(out.size())), 0);
    EXPECT_EQ(dev.got.size(), out.size());
  }));
}

TEST_F(SpiTest, SilentControllerDoesNotHangTheDriver) {
  ASSERT_TRUE(Run([] {
    CSPI_KZ720 spi;
    ASSERT_EQ(spi.Open(), 0);
    board::spi_set_silent(true);
    unsigned char b = 1;
    EXPECT_EQ(spi.Write(0x50, &b, 1), 0x10000);
    EXPECT_EQ(spi.Write(0x50, &b, 1), 0x10000);  // the address cycle is tried again
    board::spi_set_silent(false);
    // This write succeeds only if the failed cycles did not leave 0x50 remembered as latched;
    // otherwise the address cycle would be skipped and the byte sent without it.
    EXPECT_EQ(spi.Write(0x50, &b, 1), 0);
    EXPECT_EQ(board::spi_stats().latched, 0x50);
  }));
}

TEST_F(SpiTest, ResetPulsesTheDeviceResetLine) {
  ASSERT_TRUE(Run([] {
    CSPI_KZ720 spi;
    ASSERT_EQ(spi.Open(), 0);
    // Address 0x28 pulls one chip select low first, so the last check shows that Reset releases
    // it.
    ASSERT_EQ(spi.SendAddress(0x28), 0);
    uint32_t r0 = board::spi_stats().resets;
    uint64_t t0 = NowUs();
    EXPECT_EQ(spi.Reset(), 0);
    EXPECT_GE(NowUs() - t0, 2000u);
    EXPECT_EQ(board::spi_stats().resets, r0 + 1);
    EXPECT_EQ(board::port_pins(board::PortB) & CSPI_KZ720::kCSAll, CSPI_KZ720::kCSAll);
  }));
}

TEST_F(SpiTest, ReopenSetsTheClockAgainAndFailedHandshakesAreReported) {
  ASSERT_TRUE(Run([] {
    CSPI_KZ720 spi;
    ASSERT_EQ(spi.Open(), 0);
    uint16_t mode = hw::rd16(board::kImmrBase + CSPI8260::kSPMODE);
    ASSERT_EQ(spi.Close(), 0);
    ASSERT_EQ(spi.Open(), 0);
    EXPECT_EQ(hw::rd16(board::kImmrBase + CSPI8260::kSPMODE), mode);
    ASSERT_EQ(spi.Close(), 0);
    board::spi_set_silent(true);  // the address cycle of Open never completes
    EXPECT_EQ(spi.Open(), 0x10000);
    board::spi_set_silent(false);
    // An Open that timed out still holds the controller: Close returns 0 here, not 0x440001, and
    // is needed before the next Open.
    ASSERT_EQ(spi.Close(), 0);
    // With the command flag stuck, Open has to give up waiting for the CPM and report the same
    // timeout code as a missing address cycle.
    board::immr().poke(board::kCPCR, board::kCPCR_FLG, 4);  // the CPM never lets go
    EXPECT_EQ(spi.Open(), 0x10000);
    board::immr().poke(board::kCPCR, 0, 4);
    EXPECT_EQ(spi.Close(), 0);
  }));
}

}  // namespace
