/*
 * Checks the CI2c8260 bus driver against a modelled board, from clock divider and Open/Close
 * ownership to whole transfers, refused arguments and time-outs. Most tests run the driver inside
 * Run and compare its result code with what the other side saw: register values read back through
 * hw::, the transfer counters of board::i2c_stats, or the log of a Recorder attached at the target
 * address. A driver object has to be opened before it transfers, and a second object cannot open
 * the controller until the first has closed it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/cpmi2c.h"
#include "board/board.h"
#include "busfixture.h"
#include "devices/tempsensor.h"

namespace {

// Records what happens on the bus, answers with a counter.
class Recorder : public board::I2cDevice {
 public:
  // The address arrives with the direction in its lowest bit and is logged in decimal, so a write
  // to 0xA0 shows as S160 and a read from it as S161.
  bool Start(uint8_t a) override {
    log.push_back("S" + std::to_string(a));
    return true;
  }
  bool Send(uint8_t b) override {
    log.push_back("W" + std::to_string(b));
    return true;
  }
  // The counter runs on across transfers and clearing the log does not reset it, so expected data
  // depends on all bytes read from this object before.
  uint8_t Recv() override {
    log.push_back("R");
    return next++;
  }
  void Stop() override { log.push_back("P"); }
  std::vector<std::string> log;
  uint8_t next = 0x40;
};

class I2cTest : public BusTest {};

// The expected pairs follow d = 50 MHz / f and brg = d / (2 * pre-divider) - 3, rounded down, with
// the smallest pre-divider whose result fits eight bits. For 100 kHz, d is 500 and 500 / 8 = 62,
// giving 59. For 10 kHz, d is 5000: 4 and 8 give 622 and 309, 16 gives 153.
TEST_F(I2cTest, DividerFollowsThePreDividersInOrder) {
  struct Case {
    long f;
    long result;
    uint8_t pdiv;
    uint8_t brg;
  };
  // BRG clock 50 MHz.
  const Case cases[] = {
      {100000, 0, 6, 59},        // d 500: pre-divider 4
      {400000, 0, 6, 12},        // d 125
      {10000, 0, 2, 153},        // d 5000: 4 and 8 too large, 16 fits
      {5000, 0, 0, 153},         // d 10000: only 32 fits
      {1000000, 0x430005, 0, 0}, // d 50: divider 3 is too small
      {1000, 0x430005, 0, 0},    // d 50000: nothing fits
  };
  ASSERT_TRUE(Run([&] {
    CBus8260::m_nSysclk = 50000000;
    for (const Case& c : cases) {
      CI2c8260 i2c;
      // Marker values: 0xEE shows whether the divider was written at all, and 0x11 lies outside
      // the pre-divider bits 0x06, so a successful call has to preserve it.
      hw::wr8(board::kImmrBase + CI2c8260::kI2BRG, 0xEE);
      hw::wr8(board::kImmrBase + CI2c8260::kI2MOD, 0x11);
      EXPECT_EQ(i2c.SetBusClock(c.f), c.result) << c.f;
      uint8_t mod = hw::rd8(board::kImmrBase + CI2c8260::kI2MOD), brg = hw::rd8(board::kImmrBase + CI2c8260::kI2BRG);
      if (c.result == 0) {
        EXPECT_EQ(mod & 0x06, c.pdiv) << c.f;
        EXPECT_EQ(brg, c.brg) << c.f;
        EXPECT_EQ(mod & 0x11, 0x11) << c.f;
        EXPECT_EQ(i2c.m_nClock, c.f);
      } else {
        EXPECT_EQ(brg, 0xEE) << c.f;  // nothing changed
        EXPECT_EQ(mod, 0x11) << c.f;
        EXPECT_EQ(i2c.m_nClock, 0);
      }
    }
    // The same clock again touches nothing.
    CI2c8260 i2c;
    EXPECT_EQ(i2c.SetBusClock(100000), 0);
    // 0x33 differs from the 59 that programming 100 kHz again would write, so finding it
    // afterwards proves the second call skipped the registers.
    hw::wr8(board::kImmrBase + CI2c8260::kI2BRG, 0x33);
    EXPECT_EQ(i2c.SetBusClock(100000), 0);
    EXPECT_EQ(hw::rd8(board::kImmrBase + CI2c8260::kI2BRG), 0x33);
  }));
}

// Ownership belongs to the object: a Close by one that does not hold the controller gives
// 0x430004, an Open while another holds it gives 0x430003.
TEST_F(I2cTest, OpenSetsUpTheControllerOnceAndCloseChecksOwnership) {
  ASSERT_TRUE(Run([] {
    CI2c8260 a, b;
    EXPECT_EQ(b.Close(), 0x430004);
    EXPECT_EQ(a.Open(), 0);
    EXPECT_EQ(b.Open(), 0x430003);
    EXPECT_EQ(hw::rd16(board::kImmrBase + 0x8AFC), 0x3800);
    EXPECT_EQ(hw::rd16(board::kImmrBase + 0x3800), 0x0B00);
    EXPECT_EQ(hw::rd16(board::kImmrBase + 0x3802), 0x0B08);
    EXPECT_EQ(hw::rd8(board::kImmrBase + 0x3804), 0x10);
    EXPECT_EQ(hw::rd8(board::kImmrBase + 0x3805), 0x10);
    // This is the receive limit in bytes that MoreThanTheReceiveLimitOverruns runs into.
    EXPECT_EQ(hw::rd16(board::kImmrBase + 0x3806), 8192);
    EXPECT_EQ(hw::rd8(board::kImmrBase + CI2c8260::kI2COM), 0x01);
    EXPECT_EQ(hw::rd8(board::kImmrBase + CI2c8260::kI2MOD) & 0x11, 0x11);
    EXPECT_EQ(a.m_nClock, 100000);
    // I2C pins on port D 14 and 15: dedicated, open drain.
    uint32_t pd = board::kImmrBase + 0x10D60;
    // Port pins count from the most significant bit, so pins 14 and 15 are bits 17 and 16,
    // together 0x30000.
    EXPECT_EQ(hw::rd32(pd + 0x04) & 0x30000u, 0x30000u);
    EXPECT_EQ(hw::rd32(pd + 0x0C) & 0x30000u, 0x30000u);
    EXPECT_EQ(hw::rd32(pd + 0x00) & 0x30000u, 0u);
    EXPECT_EQ(b.Close(), 0x430004);
    EXPECT_EQ(a.Close(), 0);
    EXPECT_EQ(hw::rd8(board::kImmrBase + CI2c8260::kI2MOD) & 0x01, 0);
    EXPECT_EQ(a.Close(), 0x430004);
    EXPECT_EQ(b.Open(), 0);
  }));
}

TEST_F(I2cTest, StatusWordsMapToResultCodes) {
  CI2c8260 i2c;
  EXPECT_EQ(i2c.CheckTxStatus(0x0004), 0x430000);
  EXPECT_EQ(i2c.CheckTxStatus(0x0002), 0x430000);
  // With both error bits set, 0x0004 takes precedence over 0x0001.
  EXPECT_EQ(i2c.CheckTxStatus(0x0005), 0x430000);
  EXPECT_EQ(i2c.CheckTxStatus(0x0001), 0x430001);
  EXPECT_EQ(i2c.CheckTxStatus(0x2800), 0);
  // The same bit 0x0002 means a different result here than in a transmit status, so the two checks
  // are not interchangeable.
  EXPECT_EQ(i2c.CheckRxStatus(0x0002), 0x430002);
  EXPECT_EQ(i2c.CheckRxStatus(0x2000), 0);
}

TEST_F(I2cTest, WriteReadSendsARepeatedStartWithTheReadAddress) {
  Recorder dev;
  board::i2c_attach(0xA0, 0, &dev);
  ASSERT_TRUE(Run([&] {
    CI2c8260 i2c;
    ASSERT_EQ(i2c.Open(), 0);
    unsigned char tx[2] = {0x12, 0x34};
    alignas(2) unsigned char rx[4] = {};
    uint32_t starts = board::i2c_stats().starts;
    EXPECT_EQ(i2c.WriteRead(0xA0, tx, 2, rx, 3), 0);
    EXPECT_EQ(board::i2c_stats().starts - starts, 2u);
    // One stop for two starts: the bus is not released between the write and the read. 18 and 52
    // are 0x12 and 0x34.
    EXPECT_EQ(dev.log, (std::vector<std::string>{"S160", "W18", "W52", "S161", "R", "R", "R", "P"}));
    EXPECT_EQ(rx[0], 0x40);
    EXPECT_EQ(rx[2], 0x42);
    // The fourth byte was not asked for and must stay untouched.
    EXPECT_EQ(rx[3], 0);
    // The controller's own address never equals the target's.
    EXPECT_EQ(hw::rd8(board::kImmrBase + CI2c8260::kI2ADD), 0x5E);
  }));
}

TEST_F(I2cTest, ReadAndWriteMoveWholeMessages) {
  Recorder dev;
  board::i2c_attach(0x50, 0, &dev);
  ASSERT_TRUE(Run([&] {
    CI2c8260 i2c;
    ASSERT_EQ(i2c.Open(), 0);
    unsigned char data[3] = {1, 2, 3};
    EXPECT_EQ(i2c.Write(0x50, data, 3), 0);
    EXPECT_EQ(dev.log, (std::vector<std::string>{"S80", "W1", "W2", "W3", "P"}));
    dev.log.clear();
    alignas(2) unsigned char rx[2] = {};
    EXPECT_EQ(i2c.Read(0x50, rx, 2), 0);
    EXPECT_EQ(dev.log, (std::vector<std::string>{"S81", "R", "R", "P"}));
    EXPECT_EQ(rx[1], 0x41);
    dev.log.clear();
    EXPECT_EQ(i2c.WriteByte(0x50, 9), 0);
    EXPECT_EQ(dev.log, (std::vector<std::string>{"S80", "W9", "P"}));
  }));
}

TEST_F(I2cTest, AbsentDeviceIsNotAcknowledged) {
  ASSERT_TRUE(Run([] {
    CI2c8260 i2c;
    ASSERT_EQ(i2c.Open(), 0);
    alignas(2) unsigned char buf[4] = {1, 2, 3, 4};
    EXPECT_EQ(i2c.Read(0xE0, buf, 2), 0x430000);
    EXPECT_EQ(i2c.Write(0xE0, buf, 2), 0x430000);
    EXPECT_EQ(i2c.WriteRead(0xE0, buf, 1, buf + 2, 2), 0x430000);
    EXPECT_EQ(i2c.WriteByte(0xE0, 1), 0x430000);
    EXPECT_EQ(i2c.ReadByte(0xE0, buf), 0x430000);
    // And the controller stays usable.
    devices::TempSensor t;
    t.Attach();
    EXPECT_EQ(i2c.WriteByte(0x98, 0), 0);
  }));
}

// Only receive buffers need an even address; other tests send from buffers without any alignment.
// The unchanged transfer count shows that the refusal comes first.
TEST_F(I2cTest, OddReceiveBufferIsRefusedBeforeTheControllerIsTouched) {
  ASSERT_TRUE(Run([] {
    CI2c8260 i2c;
    ASSERT_EQ(i2c.Open(), 0);
    alignas(2) unsigned char buf[4] = {};
    uint32_t before = board::i2c_stats().transfers;
    EXPECT_EQ(i2c.Read(0xA0, buf + 1, 1), 0x430007);
    EXPECT_EQ(i2c.WriteRead(0xA0, buf, 1, buf + 1, 1), 0x430007);
    EXPECT_EQ(board::i2c_stats().transfers, before);
  }));
}

TEST_F(I2cTest, BadLengthsAndMissingBuffersAreRefusedBeforeTheControllerIsTouched) {
  ASSERT_TRUE(Run([] {
    CI2c8260 i2c;
    ASSERT_EQ(i2c.Open(), 0);
    alignas(2) unsigned char buf[4] = {};
    // 0xFFFE data bytes and the address byte make 0xFFFF, the most a 16-bit length holds. The
    // buffer has just four bytes, so these calls rely on being refused before any data moves.
    const long tooLong = 0xFFFF;  // one more than a buffer descriptor carries besides the address
    uint32_t before = board::i2c_stats().transfers;
    EXPECT_EQ(i2c.Read(0xA0, buf, -1), 0x430006);
    EXPECT_EQ(i2c.Read(0xA0, buf, tooLong), 0x430006);
    EXPECT_EQ(i2c.Read(0xA0, nullptr, 2), 0x430006);
    EXPECT_EQ(i2c.Write(0xA0, buf, -1), 0x430006);
    EXPECT_EQ(i2c.Write(0xA0, buf, tooLong), 0x430006);
    EXPECT_EQ(i2c.Write(0xA0, nullptr, 1), 0x430006);
    // The receive part is valid here and in the next call, so the refusal can only come from the
    // transmit arguments; the two calls after that reverse this.
    EXPECT_EQ(i2c.WriteRead(0xA0, buf, -1, buf + 2, 2), 0x430006);
    EXPECT_EQ(i2c.WriteRead(0xA0, nullptr, 1, buf + 2, 2), 0x430006);
    EXPECT_EQ(i2c.WriteRead(0xA0, buf, 1, buf + 2, tooLong), 0x430006);
    EXPECT_EQ(i2c.WriteRead(0xA0, buf, 1, nullptr, 2), 0x430006);
    EXPECT_EQ(board::i2c_stats().transfers, before);
    // Nothing to read is no error and no transfer either.
    EXPECT_EQ(i2c.Read(0xA0, nullptr, 0), 0);
    EXPECT_EQ(board::i2c_stats().transfers, before);
  }));
}

TEST_F(I2cTest, SilentControllerTimesOutAfterOneSecond) {
  Recorder dev;
  // With a device present, the failure can only come from the silent controller and not from a
  // missing acknowledge.
  board::i2c_attach(0xA0, 0, &dev);
  ASSERT_TRUE(Run([] {
    CI2c8260 i2c;
    ASSERT_EQ(i2c.Open(), 0);
    board::i2c_set_silent(true);
    alignas(2) unsigned char buf[2] = {};
    uint64_t t0 = NowUs();
    EXPECT_EQ(i2c.Read(0xA0, buf, 2), 0x10000);
    uint64_t took = NowUs() - t0;
    EXPECT_GE(took, 1000000u);
    EXPECT_LT(took, 1100000u);
    EXPECT_EQ(i2c.Write(0xA0, buf, 2), 0x10000);
    EXPECT_EQ(i2c.WriteRead(0xA0, buf, 1, buf, 2), 0x10000);
    board::i2c_set_silent(false);
    // The same object works again without being reopened, so a time-out must leave no stale state
    // behind.
    EXPECT_EQ(i2c.Read(0xA0, buf, 2), 0);
  }));
}

TEST_F(I2cTest, MoreThanTheReceiveLimitOverruns) {
  Recorder dev;
  board::i2c_attach(0xA0, 0, &dev);
  ASSERT_TRUE(Run([] {
    CI2c8260 i2c;
    ASSERT_EQ(i2c.Open(), 0);
    std::vector<unsigned char> big(8194);
    EXPECT_EQ(i2c.Read(0xA0, big.data(), 8194), 0x430002);
    // Exactly the limit still passes, and it does so straight after an overrun on the same object.
    EXPECT_EQ(i2c.Read(0xA0, big.data(), 8192), 0);
  }));
}

TEST_F(I2cTest, TemperatureSensorAnswersAt0x98) {
  devices::TempSensor sensor;
  sensor.Attach();
  sensor.SetTenths(-125);  // -12.5 degC
  ASSERT_TRUE(Run([] {
    CI2c8260 i2c;
    ASSERT_EQ(i2c.Open(), 0);
    alignas(2) unsigned char t[2] = {};
    EXPECT_EQ(i2c.WriteByte(0x98, 0), 0);
    EXPECT_EQ(i2c.Read(0x98, t, 2), 0);
    // The reading counts 1/256 degC in two's complement, high byte first: -12.5 * 256 = -3200,
    // which is 0xF380.
    EXPECT_EQ(t[0], 0xF3);
    EXPECT_EQ(t[1], 0x80);
    unsigned char p = 3;
    EXPECT_EQ(i2c.WriteRead(0x98, &p, 1, t, 2), 0);
    EXPECT_EQ(t[0], 0x50);  // over-temperature limit 80 degC
  }));
}

TEST_F(I2cTest, ReopenSetsTheClockAgainAndAStuckCommandIsReported) {
  ASSERT_TRUE(Run([] {
    CI2c8260 i2c;
    ASSERT_EQ(i2c.Open(), 0);
    uint8_t mod = hw::rd8(board::kImmrBase + CI2c8260::kI2MOD), brg = hw::rd8(board::kImmrBase + CI2c8260::kI2BRG);
    ASSERT_EQ(i2c.Close(), 0);
    ASSERT_EQ(i2c.Open(), 0);
    // Close clears the lowest mode bit, so equal values show that the second Open programmed the
    // registers anew.
    EXPECT_EQ(hw::rd8(board::kImmrBase + CI2c8260::kI2MOD), mod);
    EXPECT_EQ(hw::rd8(board::kImmrBase + CI2c8260::kI2BRG), brg);
    ASSERT_EQ(i2c.Close(), 0);
    board::immr().poke(board::kCPCR, board::kCPCR_FLG, 4);  // the CPM never lets go
    EXPECT_EQ(i2c.Open(), 0x10000);
    board::immr().poke(board::kCPCR, 0, 4);
    // The Open that timed out still left this object as the owner, so it has to be closed and
    // Close succeeds.
    EXPECT_EQ(i2c.Close(), 0);
  }));
}

}  // namespace
