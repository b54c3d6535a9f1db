/*
 * Checks what the bus classes offer and how the 8260 drivers hand a command to the CPM. A bare
 * subclass shows the answers of the base class, and the I2C, SPI and host buses show which calls
 * each one takes over. The command tests watch the CPM through a board hook or hold its flag set,
 * call CPMSetCmd inside a simulated process, and compare the word sent, the return code and the
 * time taken.
 */
#include <gtest/gtest.h>

#include "DrvLowLevel/hostbus_8260.h"
#include "busfixture.h"
#include "latecpcr.h"

namespace {

// A bus that overrides only what it must: what it leaves is not offered.
class CBareBus : public CBus {
 public:
  long Read(long, unsigned char*, long) override { return 0; }
  long Write(long, unsigned char*, long) override { return 0; }
  long WriteRead(long, unsigned char*, long, unsigned char*, long) override { return 0; }
  long Open() override { return 0; }
  long Close() override { return 0; }
  long ReadByte(long, unsigned char*) override { return 0; }
  long WriteByte(long, unsigned char) override { return 0; }
};

TEST(Bus, BareBusHasNoTypeAndOffersNothingElse) {
  CBareBus b;
  EXPECT_EQ(b.GetBusId(), BUS_NONE);
  EXPECT_EQ(b.GetBusId(), 7u);
  unsigned long v = 0;
  unsigned char c = 0;
  // 0x10001 is the base class's answer to a call the bus does not override. The stubs above return
  // 0, so the two cannot be confused.
  EXPECT_EQ(b.ReadWrite(0, &c, &c, 1), 0x10001);
  EXPECT_EQ(b.SetIntMask(1), 0x10001);
  EXPECT_EQ(b.GetIntMask(&v), 0x10001);
  EXPECT_EQ(b.GetIntStatus(&v), 0x10001);
  EXPECT_EQ(b.RegisterHandler(nullptr), 0x10001);
  EXPECT_EQ(b.Reset(), 0x10001);
  EXPECT_EQ(b.Init(), 0x10001);
  EXPECT_EQ(b.Reset(3), 0x10001);
  EXPECT_EQ(b.SetBusClock(1000), 0x10001);
  b.SetBusId(BUS_SPI);
  EXPECT_EQ(b.GetBusId(), BUS_SPI);
}

TEST_F(BusTest, EachBusReportsItsTypeAndWhatItDoesNotOffer) {
  ASSERT_TRUE(Run([] {
    CI2c8260 i2c;
    CSPI8260 spi;
    CHostBus8260 host;
    EXPECT_EQ(i2c.GetBusId(), BUS_I2C);
    EXPECT_EQ(spi.GetBusId(), BUS_SPI);
    EXPECT_EQ(host.GetBusId(), BUS_HOST);
    unsigned char c[2] = {0, 0};
    unsigned long v = 0;
    EXPECT_EQ(i2c.ReadWrite(0xA0, c, c, 1), 0x10001);
    EXPECT_EQ(i2c.SetIntMask(1), 0x10001);
    EXPECT_EQ(i2c.Reset(), 0);
    EXPECT_EQ(i2c.Init(), 0);
    // Reset() and Reset(long) are separate overloads: this bus has the first and refuses the
    // second.
    EXPECT_EQ(i2c.Reset(1L), 0x10001);
    EXPECT_EQ(spi.Init(), 0);
    EXPECT_EQ(spi.Reset(1L), 0x10001);
    EXPECT_EQ(host.WriteRead(0, c, 1, c, 1), 0x10001);
    EXPECT_EQ(host.ReadWrite(0, c, c, 1), 0x10001);
    EXPECT_EQ(host.GetIntStatus(&v), 0x10001);
    EXPECT_EQ(host.SetBusClock(12345), 0);
    EXPECT_EQ(host.Init(), 0);
    EXPECT_EQ(i2c.GetDPRBase(), 0xF0000000u);
  }));
}

TEST_F(BusTest, CpmCommandIsWrittenWithTheFlagAndWaitsForIt) {
  uint32_t seen = 0;
  // The hook keeps the word as the CPM receives it; the register read after the call shows the
  // flag already cleared.
  board::on_cpm_command(0x0A, 0x0B, [&](uint32_t, uint32_t cpcr) { seen = cpcr; });
  ASSERT_TRUE(Run([&] {
    CI2c8260 i2c;
    EXPECT_EQ(i2c.CPMSetCmd(0x29610000), 0);
    // The argument already has bit 0x00010000 set, so the word expected at the CPM is 0x29610000
    // itself.
    EXPECT_EQ(seen, 0x29610000u | 0x00010000u);
    EXPECT_EQ(hw::rd32(0xF0000000u + 0x119C0) & 0x10000u, 0u);
  }));
}

TEST_F(BusTest, CpmCommandGivesUpWhenTheFlagNeverClears) {
  ASSERT_TRUE(Run([] {
    board::immr().poke(board::kCPCR, board::kCPCR_FLG, 4);  // a CPM that never finishes
    CSPI8260 spi;
    uint64_t t0 = NowUs();
    // The flag is set before the call, so the wait ahead of the write is the one that runs out.
    // The limit is 100 ms for the whole call; a second full wait would break the 120 ms bound.
    EXPECT_EQ(spi.CPMSetCmd(0x25410000), 0x10000);
    uint64_t took = NowUs() - t0;
    EXPECT_GE(took, 100000u);
    EXPECT_LT(took, 120000u);
  }));
}

// The process runs late in either wait of the handshake: the flag it read set has cleared by the
// time it looks at its deadline. The command still goes out once and the handshake succeeds.
void CpmCommandAfterALateRead() {
  for (int lateRead : {1, 2}) {   // before the command is written, after it
    uint32_t seen = 0;
    int commands = 0;
    board::on_cpm_command(0x0A, 0x0B, [&](uint32_t, uint32_t cpcr) {
      seen = cpcr;
      ++commands;
    });
    ASSERT_TRUE(sim::RunInProcess([&] {
      CI2c8260 i2c;
      CLateCpcr late(lateRead);
      EXPECT_EQ(i2c.CPMSetCmd(0x29610000), 0) << "late read " << lateRead;
      // The command must not be repeated after a late read, since the CPM would then carry it out
      // twice.
      EXPECT_EQ(late.m_nWrites, 1) << "late read " << lateRead;
      // A passed deadline alone is no failure: the register has to be read once more after it, or
      // a process that was merely held up would report a timeout for a finished command.
      EXPECT_GT(late.m_nReads, lateRead) << "no look after the late read " << lateRead;
    }));
    EXPECT_EQ(commands, 1) << "late read " << lateRead;
    EXPECT_EQ(seen, 0x29610000u | 0x00010000u) << "late read " << lateRead;
  }
}

TEST_F(BusTest, CpmCommandLooksAgainAtItsDeadline) { CpmCommandAfterALateRead(); }

class BusRealTime : public BusTest {
 protected:
  // The board comes up as for the other tests and is then rebooted on the host clock, so the same
  // handshake check also runs against real time.
  void SetUp() override {
    BusTest::SetUp();
    RebootOnTheHostClock();
  }
};

TEST_F(BusRealTime, CpmCommandLooksAgainAtItsDeadline) { CpmCommandAfterALateRead(); }

TEST_F(BusTest, StaticClocksFollowTheBootWord) {
  ASSERT_TRUE(Run([] {
    CI2c8260 i2c;  // every constructor takes the CPM clock from the boot word
    // The CPM runs at one and a half times the bus clock: 66000000 would give 99000000.
    EXPECT_EQ(CBus8260::m_nCpmclk, int32_t(board::bus_clock() / 2 * 3));
    EXPECT_EQ(CBus8260::m_pIORegs, 0xF0010D00u);
    EXPECT_EQ(CBus8260::m_pCPLDP1, 0u);
  }));
}

}  // namespace
