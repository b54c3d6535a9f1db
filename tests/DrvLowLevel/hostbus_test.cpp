/*
 * Drives CHostBus8260 against a simulated HI08 interface with a small DSP model behind it. The
 * tests open the bus inside a process, pass words, bytes, commands or interrupts through it, and
 * compare what the driver returns with what the DSP model recorded. The claim on the bus, the
 * handler, the mask and the interrupt process are static in the driver classes and outlive a bus
 * object, so the fixture resets them before each test. Open must succeed before any transfer, and
 * Close frees the bus for the next object.
 */
#include <gtest/gtest.h>

#include <vector>

#include "DrvLowLevel/hostbus_8260.h"
#include "board/memctl.h"
#include "board/siu.h"
#include "busfixture.h"
#include "devices/hi08.h"

namespace {

// A DSP that answers every word with the word plus one, or keeps it when told to stall.
class EchoDsp : public devices::Hi08Peer {
 public:
  explicit EchoDsp(devices::Hi08& h) : hi(h) {}
  bool OnHostWord(uint32_t w) override {
    // The word is recorded before the stall check, so a word that is refused and stays in the
    // interface shows up here as well.
    words.push_back(w);
    if (stall) return false;
    if (echo) hi.PushRx(w + 1);
    return true;
  }
  bool OnHostCommand(uint8_t hv) override {
    commands.push_back(hv);
    return true;
  }
  void OnReset(bool held) override {
    // Only the start of a reset counts; the release calls this with held false, so one pulse adds
    // one.
    if (held) ++resets;
  }
  devices::Hi08& hi;
  std::vector<uint32_t> words;
  std::vector<uint8_t> commands;
  int resets = 0;
  bool stall = false;
  // Switched off when a test queues its own receive words, which the echoes would otherwise mix
  // with.
  bool echo = true;
};

class HostBusTest : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    CHostBus::m_IntHandler = nullptr;
    CHostBus8260::m_nMask = 0;
    CHostBus8260::m_nIntProc = 0;
    hi.SetPeer(&dsp);
    hi.Wire(0);
  }
  void TearDown() override {
    hi.Unwire();
    BusTest::TearDown();
  }
  // Declared before dsp, which keeps a reference to it: hi is built first and destroyed last.
  devices::Hi08 hi;
  EchoDsp dsp{hi};
};

TEST_F(HostBusTest, OpenResetsEveryHostInterfaceAndClaimsTheBusOnce) {
  ASSERT_TRUE(Run([&] {
    CHostBus8260 a, b;
    EXPECT_EQ(a.Close(), 0x1A0001);
    uint64_t t0 = NowUs();
    EXPECT_EQ(a.Open(), 0);
    uint64_t took = NowUs() - t0;
    EXPECT_GE(took, 160000u);
    EXPECT_LT(took, 180000u);
    int before = dsp.resets;
    EXPECT_EQ(a.Reset(), 0);
    // Only one interface is wired, yet it sees all eight pulses: a reset given for one base
    // reaches the DSP at base 0 too.
    EXPECT_EQ(dsp.resets - before, 8);  // one pulse per base 0..56
    EXPECT_FALSE(hi.InReset());
    EXPECT_EQ(b.Open(), 0x1A0000);
    EXPECT_NE(os::find_process("HostbusInt"), 0u);
    // PA11: general-purpose output, open drain, released.
    uint32_t pa = 0xF0010D00u;
    // Port bits are numbered from the most significant end, so PA11 is 1 << (31 - 11) =
    // 0x00100000.
    EXPECT_EQ(hw::rd32(pa + 0x00) & 0x00100000u, 0x00100000u);
    EXPECT_EQ(hw::rd32(pa + 0x04) & 0x00100000u, 0u);
    EXPECT_EQ(hw::rd32(pa + 0x0C) & 0x00100000u, 0x00100000u);
    EXPECT_EQ(a.Close(), 0);
    EXPECT_EQ(a.Close(), 0x1A0001);
    EXPECT_EQ(b.Open(), 0);
    EXPECT_EQ(b.Close(), 0);
  }));
}

TEST_F(HostBusTest, TwentyFourBitWordsBothWays) {
  ASSERT_TRUE(Run([&] {
    CHostBus8260 bus;
    ASSERT_EQ(bus.Open(), 0);
    EXPECT_EQ(bus.DspWriteTX(0, 0xFF123456ul), 0);  // bits 24-31 are not sent
    ASSERT_EQ(dsp.words.size(), 1u);
    EXPECT_EQ(dsp.words[0], 0x123456u);
    unsigned long v = 0;
    EXPECT_EQ(bus.DspReadRX(0, &v), 0);
    EXPECT_EQ(v, 0x123457ul);
    dsp.echo = false;
    hi.PushRx(0xABCDEF);
    EXPECT_EQ(bus.DspReadRX(5, &v), 0);  // the low three bits of a base are ignored
    EXPECT_EQ(v, 0xABCDEFul);
  }));
}

TEST_F(HostBusTest, HandshakesTimeOutAfterTheirTime) {
  ASSERT_TRUE(Run([&] {
    CHostBus8260 bus;
    ASSERT_EQ(bus.Open(), 0);
    unsigned long v = 77;
    uint64_t t0 = NowUs();
    EXPECT_EQ(bus.DspReadRX(0, &v), 0x10000);
    uint64_t took = NowUs() - t0;
    EXPECT_GE(took, 100000u);
    EXPECT_LT(took, 110000u);
    // A timed-out read leaves the caller's variable as it was.
    EXPECT_EQ(v, 77ul);
    dsp.stall = true;
    // The transmit register is empty, so this write succeeds although the DSP refuses the word.
    // The word then blocks the register, and the next write waits in vain for room.
    EXPECT_EQ(bus.DspWriteTX(0, 1), 0);
    EXPECT_EQ(bus.DspWriteTX(0, 2), 0x10000);  // the DSP never took the first
    EXPECT_EQ(dsp.words, (std::vector<uint32_t>{1}));
    uint32_t w = 0;
    EXPECT_TRUE(hi.TakeTx(&w));
    EXPECT_EQ(w, 1u);
    // Taking the word out by hand made room again; the DSP itself is still stalling.
    EXPECT_EQ(bus.DspWriteTX(0, 3), 0);
  }));
}

TEST_F(HostBusTest, ByteRegistersAndTheRangeOfWrites) {
  devices::Hi08 second;
  second.Wire(1);
  ASSERT_TRUE(Run([&] {
    CHostBus8260 bus;
    ASSERT_EQ(bus.Open(), 0);
    unsigned char v = 0;
    EXPECT_EQ(bus.ReadByte(3, &v), 0);
    EXPECT_EQ(v, 0x0F);  // IVR after reset
    EXPECT_EQ(bus.WriteByte(3, 0x42), 0);
    EXPECT_EQ(hi.Ivr(), 0x42);
    // Each interface has eight registers, so address 8 would be register 0 of the second one.
    EXPECT_EQ(bus.WriteByte(8, 0x01), 0);  // beyond register 7: nothing written
    EXPECT_EQ(second.Icr(), 0);
    EXPECT_EQ(bus.ReadByte(9, &v), 0);  // reads are not limited
    EXPECT_EQ(v, 0x32);                 // CVR of the second interface
    EXPECT_EQ(bus.ReadHostbus(2), 0x06);  // TXDE, TRDY
    // Bit 0x80 asks the DSP to run the command in the low bits, here 0x37, and drops once the DSP
    // has accepted it.
    bus.WriteHostbus(1, 0x80 | (5 + 0x32));
    EXPECT_EQ(dsp.commands, (std::vector<uint8_t>{5 + 0x32}));
    EXPECT_EQ(bus.ReadHostbus(1) & 0x80, 0);  // taken
    // Address 20 is register 4 of slot 2, where nothing is wired.
    EXPECT_EQ(bus.ReadByte(20, &v), 0);
    EXPECT_EQ(v, 0xFF);  // empty slot
  }));
  // second is local to this test and has to leave the board before it is destroyed.
  second.Unwire();
}

TEST_F(HostBusTest, DirectReads) {
  ASSERT_TRUE(Run([&] {
    CHostBus8260 bus;
    ASSERT_EQ(bus.Open(), 0);
    short s[3] = {1, 1, 1};
    EXPECT_EQ(bus.DspReadRXDirectContINT16(0, 0, s), 0);
    EXPECT_EQ(s[0], 1);
    hi.PushRx(0x12FFFE);
    hi.PushRx(0x000102);
    EXPECT_EQ(bus.DspReadRXDirectContINT16(0, 2, s), 0);
    // The 16-bit form keeps the low half of each word: 0x12FFFE becomes 0xFFFE, which is -2.
    EXPECT_EQ(s[0], -2);
    EXPECT_EQ(s[1], 0x0102);
    EXPECT_EQ(bus.DspReadRXDirectContINT16(0, 1, s), 0x10000);  // nothing comes
    hi.PushRx(0x123456);
    hi.PushRx(0x789ABC);
    long l[2] = {};
    EXPECT_EQ(bus.DspReadRXDirectContINT24(0, 2, l), 0);
    EXPECT_EQ(l[0], 0x123456);
    EXPECT_EQ(l[1], 0x789ABC);
    hi.PushRx(0xA1B2C3);
    hi.PushRx(0x010203);
    unsigned char b[6] = {};
    EXPECT_EQ(bus.DspReadRXDirectCont(0, 2, b), 0);
    // The raw form stores three bytes per word, lowest first, so the buffer needs three times the
    // word count: six bytes for two words.
    EXPECT_EQ(b[0], 0xC3);
    EXPECT_EQ(b[1], 0xB2);
    EXPECT_EQ(b[2], 0xA1);
    EXPECT_EQ(b[3], 0x03);
    EXPECT_EQ(b[5], 0x01);
  }));
}

TEST_F(HostBusTest, UpmProgramLoadsWordByWord) {
  ASSERT_TRUE(Run([&] {
    CHostBus8260 bus;
    ASSERT_EQ(bus.Open(), 0);
    unsigned long prog[64];
    // The index in the top byte makes every word different, so a word loaded into the wrong place
    // is noticed.
    for (int i = 0; i < 64; ++i) prog[i] = 0x01000000ul * uint32_t(i) + 0x55u;
    EXPECT_EQ(bus.SetMode(prog), 0);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(board::upmc_word(i), uint32_t(prog[i])) << i;
    EXPECT_EQ(hw::rd32(0xF0000000u + 0x10178), 0u);  // back in normal operation
    // SetMode has to return with the interrupt level back at 0, on the failing path below as well.
    EXPECT_EQ(os::intr_level(), 0);
    EXPECT_EQ(bus.Close(), 0);  // leaves the boot timing
    for (int i = 0; i < 64; ++i) EXPECT_EQ(board::upmc_word(i), uint32_t(CHostBus::m_cUPMBoot[i]));
    EXPECT_EQ(board::upmc_word(8), 0x00FFCC05u);
    EXPECT_EQ(board::upmc_word(25), 0x0CFBFC00u);
  }));
}

TEST_F(HostBusTest, UpmLoadGivesUpWhenTheCounterNeverMoves) {
  ASSERT_TRUE(Run([&] {
    CHostBus8260 bus;
    ASSERT_EQ(bus.Open(), 0);
    board::upmc_set_stuck(true);
    uint32_t loads = board::upmc_loads();
    EXPECT_EQ(bus.SetMode(CHostBus::m_cUPMBoot), 0x10000);
    // A counter that does not move makes the driver repeat the load, but only kUpmLoadTries times
    // before it returns 0x10000.
    EXPECT_EQ(board::upmc_loads() - loads, uint32_t(CHostBus::kUpmLoadTries));
    EXPECT_EQ(os::intr_level(), 0);
    EXPECT_EQ(hw::rd32(0xF0000000u + 0x10178), 0u);
    board::upmc_set_stuck(false);
    EXPECT_EQ(bus.SetMode(CHostBus::m_cUPMBoot), 0);
  }));
}

std::atomic<int> gIrqCalls{0};
// The handler is a plain function without arguments, so it reaches the bus through this pointer,
// which must be set before the handler is registered.
CHostBus8260* gBus = nullptr;
void DrainHandler() {
  ++gIrqCalls;
  unsigned long v;
  // Reading the word clears RXDF and lets the request drop. Without it the line would stay active
  // and the next word would make no new edge.
  gBus->DspReadRX(0, &v);
}

TEST_F(HostBusTest, HostInterruptCallsTheHandlerOncePerEdge) {
  gIrqCalls = 0;
  ASSERT_TRUE(Run([&] {
    CHostBus8260 bus;
    gBus = &bus;
    ASSERT_EQ(bus.Open(), 0);
    EXPECT_EQ(bus.RegisterHandler(DrainHandler), 0);
    bus.WriteHostbus(0, 0x01);  // RREQ: the DSP's host request follows RXDF
    hi.PushRx(1);               // interrupt still off after Open
    os::delay(1);
    EXPECT_EQ(gIrqCalls.load(), 0);
    unsigned long v;
    EXPECT_EQ(bus.DspReadRX(0, &v), 0);
    // Writing the bit as 1 clears the pending interrupt. Left pending, it would be served as soon
    // as the mask is set, and the count below would be one too high.
    hw::wr32(0xF0000000u + board::kSIPNR_H, board::kIrq5Bit);  // drop the edge seen while off
    EXPECT_EQ(bus.SetIntMask(3), 0);
    unsigned long m = 9;
    EXPECT_EQ(bus.GetIntMask(&m), 0);
    // Of the 3 written, only bit 0 is kept.
    EXPECT_EQ(m, 1ul);
    hi.PushRx(2);
    os::delay(1);
    EXPECT_EQ(gIrqCalls.load(), 1);
    hi.PushRx(3);
    os::delay(1);
    EXPECT_EQ(gIrqCalls.load(), 2);
    EXPECT_EQ(bus.SetIntMask(0), 0);
    hi.PushRx(4);
    os::delay(1);
    EXPECT_EQ(gIrqCalls.load(), 2);
    EXPECT_EQ(bus.Close(), 0);
  }));
}

TEST_F(HostBusTest, WithoutAHandlerTheInterruptSwitchesItselfOff) {
  ASSERT_TRUE(Run([&] {
    CHostBus8260 bus;
    ASSERT_EQ(bus.Open(), 0);
    bus.WriteHostbus(0, 0x01);
    EXPECT_EQ(bus.SetIntMask(1), 0);
    // The count so far is the baseline, so the checks below see only interrupts raised from here
    // on.
    uint32_t raised = board::irq5_raised();
    hi.PushRx(1);
    os::delay(1);
    EXPECT_EQ(board::irq5_raised(), raised + 1);
    EXPECT_EQ(hw::rd32(0xF0000000u + board::kSIMR_H) & board::kIrq5Bit, 0u);
    unsigned long v;
    // The word has to be read first, or the next one would not produce a new edge.
    EXPECT_EQ(bus.DspReadRX(0, &v), 0);
    hi.PushRx(2);  // a new edge, but the interrupt stays off
    os::delay(1);
    EXPECT_EQ(board::irq5_raised(), raised + 1);
    // Switched on again, the edge that came meanwhile is served, and off it goes once more.
    EXPECT_EQ(bus.SetIntMask(1), 0);
    os::delay(1);
    EXPECT_EQ(board::irq5_raised(), raised + 2);
    EXPECT_EQ(hw::rd32(0xF0000000u + board::kSIMR_H) & board::kIrq5Bit, 0u);
  }));
}

TEST_F(HostBusTest, CloseReportsAUpmLoadThatNeverCompletes) {
  ASSERT_TRUE(Run([&] {
    CHostBus8260 bus;
    ASSERT_EQ(bus.Open(), 0);
    board::upmc_set_stuck(true);
    // Close loads the boot timing again, so a stuck counter surfaces in its return code.
    EXPECT_EQ(bus.Close(), 0x10000);
    board::upmc_set_stuck(false);
    EXPECT_EQ(bus.Open(), 0);  // the bus is free again all the same
    EXPECT_EQ(bus.Close(), 0);
  }));
}

}  // namespace
