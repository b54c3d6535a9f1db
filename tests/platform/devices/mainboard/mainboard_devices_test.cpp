// The mainboard's device models on their own: CPLD status and version echo, the crosspoint's
// reset and update lines, the FPGA registers and configuration states, the general-purpose
// timers, the board temperature sensor and the simulated Ethernet controller.
#include <gtest/gtest.h>

#include "board/board.h"
#include "board/hw.h"
#include "devices/mainboard/boardtemp.h"
#include "board/fcceth.h"
#include "devices/mainboard/mainboard.h"
#include "support/sim.h"

namespace {

// GoogleTest builds a new fixture for each test, so the device models and their counters start
// afresh; expectations such as one reset or one firing depend on that.
class MainboardDevicesTest : public sim::Sim {
 protected:
  // The base class goes first, so the models attach to a simulation that is already set up;
  // TearDown undoes the two steps in reverse order.
  void SetUp() override {
    sim::Sim::SetUp();
    devs.Attach();
  }
  void TearDown() override {
    devs.Detach();
    sim::Sim::TearDown();
  }
  devices::MainboardDevices devs;
};

TEST_F(MainboardDevicesTest, CpldEchoesVersionSelectBitsAndShowsItsInputs) {
  constexpr uint32_t kCpld = 0xA0110000;
  EXPECT_EQ(hw::rd16(kCpld + 2), 0xF000);   // inputs inactive, nothing selected
  // 0x0014 already lies within 0x0C3F, so the value written is 0x0C3F and all the echoed bits are
  // set.
  hw::wr16(kCpld + 2, 0x0C3F | 0x0014);
  EXPECT_EQ(hw::rd16(kCpld + 2) & 0x0C3F, 0x0C3F);
  EXPECT_EQ(hw::rd16(kCpld + 4), 0x0102);
  devs.cpld.SetBlanking(true);
  // The two inputs are active low: blanking pulls 0x1000 down and leaves 0x2000, then mute pulls
  // that down too.
  EXPECT_EQ(hw::rd16(kCpld + 2) & 0x3000, 0x2000);
  devs.cpld.SetMute(true);
  EXPECT_EQ(hw::rd16(kCpld + 2) & 0x3000, 0x0000);
  devs.cpld.SetEcho(false);
  EXPECT_EQ(hw::rd16(kCpld + 2) & 0x0C3F, 0);
  EXPECT_EQ(hw::rd8(kCpld + 4), 0x01);   // byte reads see the halves
  EXPECT_EQ(hw::rd8(kCpld + 5), 0x02);
  // A value other than the reset code must leave the reset count at zero.
  hw::wr16(kCpld + 6, 0x1234);
  EXPECT_EQ(devs.cpld.Resets(), 0u);
  hw::wr16(kCpld + 6, devices::Cpld::kResetCode);
  EXPECT_EQ(devs.cpld.Resets(), 1u);
}

TEST_F(MainboardDevicesTest, CrosspointTakesItsConfigurationOnTheUpdateEdge) {
  constexpr uint32_t kCpld = 0xA0110000, kXp = 0xA0120000;
  // Bit 0x8000 is the reset line and 0x4000 the update line. Both start high so that the later
  // write of 0x8000 alone is a real falling edge on update.
  hw::wr16(kCpld + 2, 0xC000);           // both lines released
  // Registers are two bytes apart, so output 17 sits at offset 0x22. The write changes only the
  // written copy; the active one waits for update to rise.
  hw::wr16(kXp + 2 * 17, 11);
  EXPECT_EQ(devs.crosspoint.Written(17), 11);
  EXPECT_EQ(devs.crosspoint.Active(17), devices::Crosspoint::kOff);
  EXPECT_EQ(hw::rd16(kXp + 2 * 17), 11);
  hw::wr16(kCpld + 2, 0x8000);           // update low
  EXPECT_EQ(devs.crosspoint.Active(17), devices::Crosspoint::kOff);
  hw::wr16(kCpld + 2, 0xC000);           // and high: active
  EXPECT_EQ(devs.crosspoint.Active(17), 11);
  hw::wr16(kXp + 0x80 + 2 * 17, 0x55);
  EXPECT_EQ(devs.crosspoint.Current(17), 0x55);
  // The bus is big-endian: the upper half, 5, goes to the lower address, register 2, and the lower
  // half, 8, to register 3.
  hw::wr32(kXp + 2 * 2, 0x00050008);     // two registers in one access
  EXPECT_EQ(devs.crosspoint.Written(2), 5);
  EXPECT_EQ(devs.crosspoint.Written(3), 8);
  hw::wr16(kCpld + 2, 0x4000);           // reset low: everything off
  EXPECT_EQ(devs.crosspoint.Active(17), devices::Crosspoint::kOff);
  EXPECT_EQ(devs.crosspoint.Written(17), devices::Crosspoint::kOff);
  EXPECT_EQ(devs.crosspoint.Resets(), 1u);
}

TEST_F(MainboardDevicesTest, FpgaRegistersAndRawLevel) {
  constexpr uint32_t kF = 0xA0130000;
  hw::wr32(kF + 0x1C, 0x12345678);
  EXPECT_EQ(hw::rd32(kF + 0x1C), 0x12345678u);
  // Offset 0x1E is the low half of the word at 0x1C, while a byte write to 0x1C itself replaces
  // the top byte. Both count as writes to 0x1C, which makes three.
  hw::wr16(kF + 0x1E, 0xABCD);
  EXPECT_EQ(hw::rd32(kF + 0x1C), 0x1234ABCDu);
  hw::wr8(kF + 0x1C, 0xEE);
  EXPECT_EQ(hw::rd32(kF + 0x1C), 0xEE34ABCDu);
  EXPECT_EQ(devs.fpga.WriteCount(0x1C), 3u);
  EXPECT_EQ(hw::rd32(kF + 0xFC), 0u);    // not configured
  hw::wr32(kF + 0xFC, 0x777);            // read only
  devs.fpga.SetStatusOverride(0x0C);
  EXPECT_EQ(hw::rd32(kF + 0xFC), 0x0103u);
  struct Case {
    int32_t tenths;
    // Levels up to 395 tenths clamp to 0. 2154 still gives 4094, but one tenth more jumps to the
    // over-range code 0x1FFF.
    uint32_t raw;
  } cases[] = {{395, 0}, {0, 0}, {825, 1000}, {2154, 4094}, {2155, 0x1FFF}, {3000, 0x1FFF}};
  for (const auto& c : cases) {
    devs.fpga.SetLevelSource([&] { return c.tenths; });
    uint32_t v = hw::rd32(kF + 0x88);
    EXPECT_EQ(v & 0x1FFF, c.raw) << c.tenths;
    // The upper field holds only 12 bits, so the over-range code shows there as 0xFFF.
    EXPECT_EQ((v >> 16) & 0xFFF, c.raw & 0xFFF) << c.tenths;
  }
  devs.fpga.SetBootFlashByte(42);
  EXPECT_EQ(hw::rd8(0xFE000001), 42);
}

TEST_F(MainboardDevicesTest, TimersCountTickPulsesAndRaiseTheirInterrupt) {
  board::Immr& r = board::immr();
  constexpr uint32_t I = 0xF0000000;
  // timer 1 ticks every 2 x 33 bus clocks, pair 3/4 counts 1000 of them
  hw::wr16(I + 0x10D90, 0x002A);
  // The period is the reference plus one, hence 33 counts for a value of 32.
  hw::wr16(I + 0x10D94, 32);
  hw::wr16(I + 0x10DA2, 0x0036);
  hw::wr16(I + 0x10DA0, 0x0020);
  hw::wr32(I + 0x10DA4, 1000);
  // Starting the pair is not enough to arm it: its clock is timer 1's output, and that timer is
  // started only by the write to 0x10D80.
  hw::wr8(I + 0x10D84, 0x80 | 0x11);
  EXPECT_FALSE(devices::gptimers::Armed(1));   // no tick yet
  hw::wr8(I + 0x10D80, 0x01);
  EXPECT_TRUE(devices::gptimers::Armed(1));
  uint64_t span = devices::gptimers::LastSpan(1);
  // 1000 ticks of 66 clocks at 66 MHz last 1 ms; the added 66'000'000 - 1 rounds the timebase
  // count up.
  EXPECT_EQ(span, (1000ull * 66 * os::timebase_freq() + 66'000'000 - 1) / 66'000'000);
  // The division to microseconds truncates, so 10 more are added to be sure of passing the end.
  os::advance_us(span * 1000000 / os::timebase_freq() + 10);
  EXPECT_EQ(devices::gptimers::Fired(1), 1u);
  EXPECT_EQ(hw::rd16(I + 0x10DB6) & 2, 2);
  EXPECT_TRUE(r.peek(0x10C0C, 4) & 0x2);     // pending in SIPNR_L
  // Event bits are cleared by writing ones to them.
  hw::wr16(I + 0x10DB6, 0xFFFF);
  EXPECT_EQ(hw::rd16(I + 0x10DB6), 0);
  // stopped before the end: nothing
  hw::wr8(I + 0x10D84, 0x80);
  hw::wr8(I + 0x10D84, 0x80 | 0x11);
  EXPECT_TRUE(devices::gptimers::Armed(1));
  // Stopping timer 1 takes the ticks away and disarms the pair, although the pair's own control
  // register still says run. The 10 ms that follow are ten times the span, and the count stays at
  // 1.
  hw::wr8(I + 0x10D80, 0x00);
  EXPECT_FALSE(devices::gptimers::Armed(1));
  os::advance_us(10000);
  EXPECT_EQ(devices::gptimers::Fired(1), 1u);
}

TEST_F(MainboardDevicesTest, BoardTemperatureSensorRegisters) {
  devices::BoardTempSensor t;
  t.Set(0x30, -12);
  t.Set(0x99, 5);   // no such register
  EXPECT_EQ(t.Get(0x30), -12);
  EXPECT_EQ(t.Get(0x99), 0);
  // The low address bit gives the direction, 0x98 for writing and 0x99 for reading. The byte sent
  // next selects the register that Recv returns.
  EXPECT_TRUE(t.Start(0x98));
  t.Send(0x30);
  // The register travels as a raw byte, 0xF4 for -12, so the cast is needed to get the sign back.
  EXPECT_EQ(int8_t(t.Recv()), -12);
  t.Start(0x99);
  t.Send(0x77);
  // An unknown register reads 0xFF on the bus, whereas Get reports 0 for one.
  EXPECT_EQ(t.Recv(), 0xFF);
  t.SetSilent(true);
  EXPECT_FALSE(t.Start(0x98));
}

TEST(SimulatedEthernet, ConfigurationLandsInTheRecordOnly) {
  // The interface record is global and outlives a test, so it is cleared before anything is
  // counted.
  fcceth::ResetInterface();
  const FCCETH_FUNCTIONS* fn = FCCETH_functions();
  uint8_t cb[20] = {};
  uint32_t res[4] = {};
  EXPECT_NE(fn->ddSetConf(2, nullptr), 0);   // not open
  ASSERT_EQ(fn->ddOpen(2, 0x4000, 0, cb, res), 0);
  EXPECT_NE(fn->ddOpen(2, 0x4000, 0, cb, res), 0);   // once
  uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
  // The list is tag and value pairs closed by the end tag; pointers travel as integers, so mac
  // must stay alive during the call.
  const uintptr_t list[] = {kFCCETH_TagMac, reinterpret_cast<uintptr_t>(mac), kFCCETH_TagFullDuplex, 1, kFCCETH_TagEnd};
  EXPECT_EQ(fn->ddSetConf(2, list), 0);
  const uintptr_t bad[] = {0x1234, 0, kFCCETH_TagEnd};
  EXPECT_NE(fn->ddSetConf(2, bad), 0);
  EXPECT_NE(fn->ddClose(3), 0);
  EXPECT_EQ(fn->ddClose(2), 0);
  const auto& s = fcceth::Interface();
  EXPECT_EQ(s.mac[5], 6);
  EXPECT_TRUE(s.fullDuplex);
  // The list with the unknown tag was refused and not counted, and the record can still be read
  // after the close.
  EXPECT_EQ(s.configurations, 1u);
  uint16_t v = 0;
  EXPECT_NE(mdi_read_frame(0, 4, &v), 0);   // before mdi_init
  mdi_init();
  EXPECT_EQ(mdi_read_frame(0, 4, &v), 0);
  EXPECT_EQ(v, 0x01E1);
  EXPECT_NE(mdi_read_frame(1, 4, &v), 0);
  EXPECT_EQ(biosInstall("FCCETH", FCCETH_biosentry, 9), 0);
  EXPECT_NE(biosInstall(nullptr, FCCETH_biosentry, 9), 0);
}

}  // namespace
