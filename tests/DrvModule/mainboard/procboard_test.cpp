// The processor board: names, LEDs, LAN pointers and the sweep timer on the board's
// general-purpose timers.
#include "DrvModule/mainboard/mbrig.h"

#include "DrvModule/procboard.h"

namespace {

using mbtest::MainboardRig;

// Checks the processor board's sweep timer, host name, LEDs and LAN pointers on the simulated
// board. The fixture fills the EEPROM before a test body runs, and Run then builds the unit and
// mainboard inside a simulated process, the one that also receives the timer signals. Two tests
// build a processor module directly instead, to reach the variants that the mainboard does not
// show. Results are compared with register contents, port pins and the timer model's fire counts.
// Elapsed time comes from timebase ticks, scaled to microseconds before the division so that
// fractions of a second survive.
uint64_t ElapsedUs(uint64_t t0) { return (os::timebase() - t0) * 1000000 / os::timebase_freq(); }

TEST_F(MainboardRig, SweepTimerFiresSignal320000AfterTheCount) {
  Run([&] {
    static const os::SigSel sel[] = {1, kSigSweepTimer};
    const uint32_t immr = 0xF0000000u;
    struct Case {
      uint32_t rate, count;
    } cases[] = {{2000000, 100}, {2000000, 1}, {1000000, 5000}, {500000, 70000}};
    for (const auto& c : cases) {
      uint64_t t0 = os::timebase();
      mb->SweepTimer_Start(c.rate, c.count);
      // The division truncates: 33000000 / 2000000 gives 16, so the register must hold 15.
      EXPECT_EQ(hw::rd16(immr + 0x10D94), (66000000u / 2) / c.rate - 1);   // tick reference
      EXPECT_EQ(hw::rd32(immr + 0x10DA4), c.count);
      void* p = os::receive(sel);
      ASSERT_NE(p, nullptr);
      // The void pointer goes back to CSignal before the downcast, so that the compiler can apply
      // any base-class offset.
      auto* sig = static_cast<CTimerSignal*>(static_cast<CSignal*>(p));
      EXPECT_EQ(sig->GetSigNoRoot(), kSigSweepTimer);
      EXPECT_EQ(sig->m_nTimer, 3u);   // timer 4
      // The receiver owns the signal and has to delete it.
      delete sig;
      // count pulses of 2 x (reference + 1) bus clocks
      uint64_t expect = uint64_t(c.count) * 2 * ((66000000u / 2) / c.rate) * 1000000 / 66000000u;
      uint64_t us = ElapsedUs(t0);
      // For rate 2000000 and count 100 the expected time is 100 * 2 * 16 / 66 = 48 us, not the
      // nominal 50, because the reference was truncated from 16.5 to 16.
      EXPECT_GE(us, expect) << c.rate << " " << c.count;
      EXPECT_LE(us, expect + 200) << c.rate << " " << c.count;
      mb->SweepTimer_Stop();
      EXPECT_EQ(hw::rd8(immr + 0x10D80) & 0x01, 0);
      EXPECT_EQ(hw::rd8(immr + 0x10D84) & 0x11, 0);
    }
    // a second wait without a new start gets nothing
    EXPECT_EQ(os::receive_w_tmo(100, sel), nullptr);
    // the synthesizer's way: through the sweep-timer interface
    CSweepTimer* st = mb->GetSweepTimer();
    st->SweepTimer_Start(2000000, 100);
    st->SweepTimer_Wait();
    st->SweepTimer_Stop();
    // Four table cases and one start through the interface make five.
    EXPECT_EQ(devices::gptimers::Fired(1), 5u);
    EXPECT_EQ(os::receive_w_tmo(0, sel), nullptr);
    // a rate of 0 starts nothing
    mb->SweepTimer_Start(0, 10);
    // The reference is computed by dividing by the rate, so a rate of 0 has to be turned away
    // before that step.
    EXPECT_FALSE(devices::gptimers::Armed(1));
    EXPECT_EQ(os::receive_w_tmo(100, sel), nullptr);
    EXPECT_EQ(CModProc8260::m_WaitingProcess, os::current_process());
  });
}

TEST_F(MainboardRig, EarlierProcessorBoardUsesTimer2) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    auto u = std::make_unique<CKZ720Unit>();
    u->Init();
    MODULEDATA_IDENT_TYPE id = ident;
    // Declared after the unit, so the module is destroyed first, while the unit it was created
    // with still exists.
    std::unique_ptr<CModProc8260> p(
        static_cast<CModProc8260*>(CModProc8260::CreateModule(u.get(), BUS_I2C, CEEProm::EEPROM_TYPE2, 0, &id)));
    EXPECT_STREQ(p->GetModuleName(), "PROCESSOR");
    ASSERT_NE(p->GetRemoteIF(0), nullptr);
    EXPECT_STREQ(p->GetRemoteIF(0)->GetModuleName(), "REMOTE LAN");
    p->Init();
    static const os::SigSel sel[] = {1, kSigSweepTimer};
    p->SweepTimer_Start(2000000, 50);
    void* s = os::receive(sel);
    ASSERT_NE(s, nullptr);
    // Timer numbers in the signal count from 0: 1 is timer 2, where the mainboard reports 3 for
    // timer 4.
    EXPECT_EQ(static_cast<CTimerSignal*>(static_cast<CSignal*>(s))->m_nTimer, 1u);
    delete static_cast<CSignal*>(s);
    p->SweepTimer_Stop();
    EXPECT_EQ(devices::gptimers::Fired(0), 1u);
  }));
}

TEST_F(MainboardRig, HostNameFromSerialNumberOrEthernetAddress) {
  // a device serial number in the board's EEPROM wins
  modtest::ImageBuilder b(85193024, 1);
  modtest::Payload ser;
  ser.u32(123456789);
  b.Block(18032, ser.b);
  b.End();
  // Replaces the image from SetUp, and the identity copy with it, before Run creates the mainboard
  // from both. This image has no 18030 block.
  LoadImage(b.bytes);
  Run([&] {
    EXPECT_EQ(mb->GetSerialNumber(), 123456789u);
    // The last three digits are split off: 123456789 becomes 123456 and 789.
    EXPECT_STREQ(mb->GetHostname(), "vt-KZ720-123456-789");
    // no Ethernet address stored: the default one, and LED 2 on
    EXPECT_STREQ(mb->GetRemoteIF(0)->GetLanAddress(), "172.016.002.004");
    EXPECT_TRUE(mb->GetRemoteIF(0)->IsDefaultAddress());
    EXPECT_TRUE(Pin(board::PortB, 17));
    EXPECT_FALSE(Pin(board::PortB, 16));
  });
}

TEST_F(MainboardRig, HostNameWithoutSerialAndLan) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    auto u = std::make_unique<CKZ720Unit>();
    u->Init();
    // Constructed directly rather than through CreateModule. The default image has no 18032 block
    // either, so the host name falls back to its fixed text and the interface getters return their
    // "none" values.
    CModProcKZ720 p;
    MODULEDATA_IDENT_TYPE id = ident;
    p.SetCreate(u.get(), BUS_I2C, CEEProm::EEPROM_TYPE2, 0, &id);
    p.Init();
    EXPECT_STREQ(p.GetHostname(), "vt-KZ720-999999/999");
    EXPECT_EQ(p.GetIFUnit(), -1);
    EXPECT_EQ(p.GetIFName(), nullptr);
    EXPECT_EQ(p.GetIPTraceServer(), 0u);
    EXPECT_EQ(p.SetIPTraceServer(0x0A000001), -1);
    EXPECT_EQ(p.GetModuleError().m_nType, 0);
    p.SetDefective(true);
    EXPECT_EQ(p.GetModuleError().m_nType, 59);
    EXPECT_EQ(p.GetModuleError().m_nCode, 36);
  }));
}

TEST_F(MainboardRig, LedsAndLanPointers) {
  Run([&] {
    EXPECT_EQ(mb->GetIFUnit(), 2);
    EXPECT_STREQ(mb->GetIFName(), "FCCETH");
    mb->SetResetLED(3, 2);   // LED 1 on, LED 2 set and reset: off
    EXPECT_TRUE(Pin(board::PortB, 16));
    EXPECT_FALSE(Pin(board::PortB, 17));
    // The first mask switches on and the second off, so this call swaps the two LEDs.
    mb->SetResetLED(2, 1);
    EXPECT_FALSE(Pin(board::PortB, 16));
    EXPECT_TRUE(Pin(board::PortB, 17));
    // the trace server is stored, the field keeps its value until the next start
    EXPECT_EQ(mb->SetIPTraceServer(0xAC100264), 0);
    EXPECT_EQ(mb->GetIPTraceServer(), 0u);
  });
}

}  // namespace
