// The mainboard on the simulated board: bring-up with the CPLD version handshake and the FPGA
// load, audio, auxiliary lines, crosspoint, VSC lines, FPDP, temperatures, test points and
// the module error.
#include "DrvModule/mainboard/mbrig.h"

#include "DrvModule/fpga/fpga_kz720mainboard.h"

namespace {

using mbtest::MainboardRig;
using board::PortA;
using board::PortB;
using board::PortC;
using board::PortD;

// Drives the mainboard module on simulated devices and checks what arrives at the pins, the
// registers and the device models. What a case sets on the devices before Run acts on the
// bring-up, which loads the FPGA, reads the CPLD version and sets the default routing and volume;
// the body passed to Run then works on a board that is already up. Most bodies call a setter and
// read the device behind it, or set a device and read it through the module. The bitstream's size
// and date are checked first, as later cases rely on them.
TEST(FpgaImage, CarriesTheBitstreamInItsFormatAndSize) {
  const unsigned char* p = fpga_kz720mainboard();
  EXPECT_EQ(fpga_kz720mainboardLen, 304321u);
  const unsigned char head[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0x99, 0x55, 0x66};
  EXPECT_EQ(std::memcmp(p, head, 8), 0);
  EXPECT_EQ(fpga_kz720mainboardDay, 29);
  EXPECT_EQ(fpga_kz720mainboardMonth, 9);
  EXPECT_EQ(fpga_kz720mainboardYear, 2006);
}

TEST_F(MainboardRig, BringUpLoadsTheFpgaInChunksAndSetsThePins) {
  fullImage = true;
  // -1 forces no status, so the load counts as finished only if the model itself accepted the
  // image.
  devs.fpga.SetStatusOverride(-1);
  Run([&] {
    // 74 writes of 16384 bytes and one of 4868, all to address 35
    EXPECT_EQ(devs.fpga.DataWrites(), 75u);
    // The image length counts 32-bit words: 304321 * 4 = 1217284 bytes, which is 74 * 16384 +
    // 4868.
    EXPECT_EQ(devs.fpga.ConfigBytes(), 304321u * 4);
    EXPECT_EQ(devs.fpga.ConfigStarts(), 1u);
    EXPECT_TRUE(devs.fpga.Configured());
    EXPECT_EQ(mb->GetFpgaLoadError(), 0);
    EXPECT_FALSE(Pin(PortA, 12));   // configuration finished
    EXPECT_TRUE(Pin(PortB, 5));
    EXPECT_FALSE(Pin(PortA, 1));    // FPDP transmitter enabled
    EXPECT_TRUE(Pin(PortA, 24));    // VSC out of reset
    for (int pin : {16, 17, 20, 21, 23, 28, 29}) EXPECT_FALSE(Pin(PortA, pin)) << pin;
    EXPECT_EQ(mb->GetCPLDVersionRead(), 0x0102);
    EXPECT_EQ(mb->GetControlShadow() & 0x0014, 0x0014);
    // The module changes single bits through its shadow copy, so the copy must match what the CPLD
    // really holds.
    EXPECT_EQ(devs.cpld.Control(), mb->GetControlShadow());
    // FRONTPANEL and FPDP1 routed to each other
    EXPECT_EQ(devs.crosspoint.Active(32), 28);
    EXPECT_EQ(devs.crosspoint.Active(31), 33);
    EXPECT_GE(devs.crosspoint.Resets(), 1u);
    // The same word as for volume 20 with balance 0 in the volume test below.
    EXPECT_EQ(devs.volume.Word(), 0xAFAF);
    EXPECT_EQ(devs.fpga.Reg(0x1C), 1u);
    // One write only, so the mode is set once and not passed through another value.
    EXPECT_EQ(devs.fpga.WriteCount(0x1C), 1u);
    for (int i = 0; i < 4; ++i) ASSERT_NE(mb->GetTempTestpoint(i), nullptr) << i;
    EXPECT_EQ(mb->GetTempTestpoint(1)->GetIndex(), 9);
    EXPECT_EQ(mb->GetModuleError().m_nType, 0);
    EXPECT_TRUE(mb->IsInitialized());
    // the LAN module was brought up with the board
    EXPECT_EQ(fcceth::Interface().configurations, 1u);
    EXPECT_EQ(fcceth::Interface().biosName, "FCCETH");
    EXPECT_STREQ(mb->GetHostname(), "vt-KZ720-000ae472183d");
    EXPECT_STREQ(mb->GetDeviceName(), "KZ720");
    EXPECT_FALSE(Pin(PortB, 17));   // address stored: LED 2 stays off
  });
}

TEST_F(MainboardRig, FpgaThatDoesNotFinishIsReportedAndBringUpGoesOn) {
  struct Case {
    bool refuse;
    // A value other than -1 replaces the status the model would report. Both 0x08 and 0x04 must be
    // set for a finished load: either one alone fails, 0x0C passes, and further bits as in 0xFF do
    // no harm.
    int status;
    bool loaded;
  } cases[] = {{true, -1, false}, {false, 0x08, false}, {false, 0x04, false}, {false, 0x0C, true}, {false, 0xFF, true}};
  // Every round sets both switches again, so nothing is left over from the round before.
  for (const auto& c : cases) {
    devs.fpga.SetRefuseConfig(c.refuse);
    devs.fpga.SetStatusOverride(c.status);
    Run([&] {
      // The pin goes low only after a finished load; after a failed one it stays high.
      EXPECT_EQ(Pin(PortA, 12), !c.loaded) << c.status;
      if (c.loaded) {
        EXPECT_EQ(mb->GetFpgaLoadError(), 0);
        EXPECT_EQ(mb->GetModuleError().m_nType, 0);
      } else {
        EXPECT_EQ(mb->GetFpgaLoadError(), CKZ720Mainboard::kFpgaLoadNotDone);
        MODULE_ERROR_TYPE e = mb->GetModuleError();
        EXPECT_EQ(e.m_nType, 59);   // "Component failure", "Mainboard defective"
        EXPECT_EQ(e.m_nCode, 36);
        EXPECT_TRUE(mb->GetDefective());
      }
      // the rest of the bring-up ran all the same
      EXPECT_EQ(mb->GetCPLDVersionRead(), 0x0102);
      EXPECT_EQ(devs.crosspoint.Active(32), 28);
      EXPECT_EQ(devs.fpga.Reg(0x1C), 1u);
      EXPECT_EQ(devs.volume.Word(), 0xAFAF);
    });
  }
}

TEST_F(MainboardRig, ShortImageGoesOutInOneWrite) {
  static unsigned char img[4 * 10];
  // The length is given in words here too, so 10 words fill the 40 bytes.
  fpgaimage::Build(img, 10, 7);
  devs.fpga.SetStatusOverride(-1);
  ASSERT_TRUE(sim::RunInProcess([&] {
    // The image has to be replaced before Init, which loads it, so this case makes the board
    // itself instead of using Run.
    Make(false);
    mb->SetFPGAImage(img, 10);
    mb->Init();
    EXPECT_EQ(devs.fpga.DataWrites(), 1u);
    EXPECT_EQ(devs.fpga.ConfigBytes(), 40u);
    // All 40 bytes were sent, yet the FPGA did not come up. Success is judged by the status and
    // not by the number of bytes sent.
    EXPECT_FALSE(devs.fpga.Configured());
    EXPECT_EQ(mb->GetFpgaLoadError(), CKZ720Mainboard::kFpgaLoadNotDone);
    mb.reset();
    unit.reset();
  }));
}

TEST_F(MainboardRig, CpldWithoutEchoGivesVersion6363) {
  // Turned off before Run because the version is read during the bring-up. Each of its two bytes
  // then reads 0x63 instead of the usual 0x0102.
  devs.cpld.SetEcho(false);
  Run([&] { EXPECT_EQ(mb->GetCPLDVersionRead(), 0x6363); });
}

TEST_F(MainboardRig, ControlRegisterIsWrittenOnlyOnChange) {
  Run([&] {
    uint32_t n = devs.cpld.ControlWrites();
    // The first argument holds the bits to set and the second the bits to clear. Bits 0x14 are
    // already set by the bring-up, so nothing is written.
    mb->SetResetCPLDPort0(0x14, 0);
    EXPECT_EQ(devs.cpld.ControlWrites(), n);
    mb->SetResetCPLDPort0(0x0001, 0x0001);   // cleared, then set: ends set
    EXPECT_EQ(devs.cpld.Control() & 1, 1);
    // Clearing and setting are worked out on the shadow first, so the CPLD gets one write and
    // never sees the bit low in between.
    EXPECT_EQ(devs.cpld.ControlWrites(), n + 1);
    mb->HWReset();
    EXPECT_EQ(devs.cpld.Resets(), 1u);
  });
}

TEST_F(MainboardRig, VolumeBalanceAndMute) {
  Run([&] {
    struct Case {
      long vol, bal;
      bool mute;
      // Each half of the word is one channel. From volume 20 up, the values here are volume + 155
      // (20 gives 0xAF, 50 gives 0xCD, 100 gives 0xFF); lower down they fall faster, 8 giving 0x97
      // and 7 giving 0x93. Balance -50 silences the high byte and 50 the low byte, and -80 acts
      // like -50.
      uint16_t word;
    } cases[] = {{20, 0, false, 0xAFAF}, {100, 0, false, 0xFFFF}, {0, 0, false, 0x0000},
                 {100, -50, false, 0x00FF}, {100, 50, false, 0xFF00}, {50, -50, false, 0x00CD},
                 {7, 0, false, 0x9393},   {8, 0, false, 0x9797},  {60, 10, true, 0x0000},
                 {-5, 0, false, 0x0000},  {250, 0, false, 0xFFFF}, {100, -80, false, 0x00FF}};
    for (const auto& c : cases) {
      mb->SetAudioMute(c.mute);
      mb->SetBalance(c.bal);
      mb->SetVolume(c.vol);
      EXPECT_EQ(devs.volume.Word(), c.word) << c.vol << " " << c.bal;
      // The setting is kept as given, even -5 or 250. Only the word sent is limited.
      EXPECT_EQ(mb->GetVolume(), c.vol);
    }
    // clearing mute sends the word of the stored settings
    mb->SetAudioMute(true);
    mb->SetBalance(0);
    mb->SetVolume(20);
    EXPECT_EQ(devs.volume.Word(), 0);
    mb->SetAudioMute(false);
    EXPECT_EQ(devs.volume.Word(), 0xAFAF);
    // The first argument lands in the low byte and the second in the high byte.
    mb->KZ720SetNFVolume(0x12, 0x34);
    EXPECT_EQ(devs.volume.Word(), 0x3412);
  });
}

TEST_F(MainboardRig, FrequencyDigitsOnTheAuxiliaryLines) {
  Run([&] {
    int writes = 0;
    int id = board::port_watch(PortD, 0x0FF00000, [&](uint32_t, uint32_t) { ++writes; });
    struct Case {
      uint64_t hz;
      // The four digits of the whole MHz are split: thousands and hundreds go to the control port
      // as BCD, tens and units to their own lines. 2450 MHz gives 0x24, 5 and 0. Fractions are cut
      // and not rounded, so 3599.999999 MHz shows 3599.
      uint8_t ctrl;
      int tens, units;
    } cases[] = {{98500000, 0x00, 9, 8}, {2450000000ull, 0x24, 5, 0}, {3599999999ull, 0x35, 9, 9},
                 {20000000, 0x00, 2, 0}, {1234567890, 0x12, 3, 4}};
    for (const auto& c : cases) {
      mb->SetFreq(c.hz);
      EXPECT_EQ(devices::auxlines::ControlPort(), c.ctrl) << c.hz;
      EXPECT_EQ(devices::auxlines::Tens(), c.tens) << c.hz;
      EXPECT_EQ(devices::auxlines::Units(), c.units) << c.hz;
    }
    mb->SetFreq(98500000);
    writes = 0;
    uint32_t before = hw::rd32(0xF0010D70);
    mb->SetFreq(98700000);   // the same MHz: nothing written
    EXPECT_EQ(hw::rd32(0xF0010D70), before);
    mb->SetAntenna(12);
    EXPECT_EQ(devices::auxlines::Tens(), 1);
    EXPECT_EQ(devices::auxlines::Units(), 2);
    // The antenna number uses the same tens and units lines, so it must forget the last MHz.
    // Otherwise the next SetFreq with 98 MHz would count as unchanged and the lines would keep
    // showing 12.
    EXPECT_EQ(mb->GetLastMHz(), CKZ720Mainboard::kNoMHz);
    mb->SetFreq(98500000);   // written again after the antenna
    EXPECT_EQ(devices::auxlines::Tens(), 9);
    EXPECT_EQ(devices::auxlines::Units(), 8);
    // The watcher refers to a local counter, so it must be gone before the body ends.
    board::port_unwatch(id);
  });
}

TEST_F(MainboardRig, AntennaAndControlPort) {
  Run([&] {
    mb->SetCtrlPort(0x5A);
    mb->SetAntenna(7);
    EXPECT_EQ(devices::auxlines::Tens(), 0);
    EXPECT_EQ(devices::auxlines::Units(), 7);
    EXPECT_TRUE(Pin(PortD, 4));
    EXPECT_TRUE(Pin(PortD, 5));
    EXPECT_TRUE(Pin(PortD, 6));
    // 7 is 0111 in binary, so PD7, which carries the 8, stays low.
    EXPECT_FALSE(Pin(PortD, 7));
    EXPECT_EQ(devices::auxlines::ControlPort(), 0x5A);   // not touched by the antenna
    mb->SetCtrlPort(0x1FF);   // the ninth bit is ignored
    EXPECT_EQ(devices::auxlines::ControlPort(), 0xFF);
    mb->SetCtrlPort(0x100);
    EXPECT_EQ(devices::auxlines::ControlPort(), 0x00);
    mb->SetAntenna(199);   // two digits only
    EXPECT_EQ(devices::auxlines::Tens(), 9);
    EXPECT_EQ(devices::auxlines::Units(), 9);
    mb->SetFChange(true);
    EXPECT_TRUE(Pin(PortA, 28));
    mb->SetFChange(false);
    EXPECT_FALSE(Pin(PortA, 28));
    mb->SetCOR(true);
    EXPECT_TRUE(Pin(PortA, 29));
  });
}

TEST_F(MainboardRig, CrosspointCells) {
  Run([&] {
    // -1 is allowed as an input and stores 63, which connects none, whereas -1 as an output is
    // refused further down. The last argument asks for the update at once.
    mb->SetDCSOutPort(3, -1, true);
    EXPECT_EQ(devs.crosspoint.Written(17), 63);
    EXPECT_TRUE(devs.crosspoint.WrittenWhileUpdateLow(17));
    EXPECT_EQ(devs.crosspoint.Active(17), 63);
    EXPECT_EQ(devs.cpld.Control() & 0x4000, 0x4000);
    // every output from every input, made active by one update
    for (long out = 0; out <= 10; ++out) {
      for (long in = 0; in <= 10; ++in) {
        uint32_t updates = devs.crosspoint.Updates();
        mb->SetDCSOutPort(out, in, false);
        // Without the update flag the cell is only stored, so several routes can be prepared and
        // made active together by UpdateDCS.
        EXPECT_EQ(devs.crosspoint.Updates(), updates);
        mb->UpdateDCS();
        EXPECT_EQ(devs.crosspoint.Active(CKZ720Mainboard::Channel2DCSOutport[out]),
                  CKZ720Mainboard::Channel2DCSInport[in]) << out << " " << in;
      }
    }
    // Channel 6 is output 32 of the switch, as the tables translate it.
    mb->SetDCSOutputCurrent(6, 0x1234, true);
    EXPECT_EQ(devs.crosspoint.Current(32), 0x1234);
    // numbers outside the switch change nothing
    uint32_t w = devs.crosspoint.Writes();
    mb->SetDCSOutPort(11, 0, true);
    mb->SetDCSOutPort(0, 11, true);
    mb->SetDCSOutPort(-1, 0, true);
    // Refused numbers must not reach the switch at all, since they would also index past the
    // channel tables.
    EXPECT_EQ(devs.crosspoint.Writes(), w);
    mb->ResetDCS();
    EXPECT_EQ(devs.crosspoint.Active(32), devices::Crosspoint::kOff);
  });
}

TEST_F(MainboardRig, VscLines) {
  Run([&] {
    struct Case {
      // Bit 0 of the mode drives the first line and bit 1 the second, on PA16 and PA17 for A and
      // on PA20 and PA21 for B. Mode 4 leaves both low.
      long mode;
      bool a16, a17;
    } cases[] = {{0, false, false}, {1, true, false}, {2, false, true}, {3, true, true}, {4, false, false}};
    for (const auto& c : cases) {
      mb->SetLoopbackA(c.mode);
      EXPECT_EQ(Pin(PortA, 16), c.a16) << c.mode;
      EXPECT_EQ(Pin(PortA, 17), c.a17) << c.mode;
      mb->SetLoopbackB(c.mode);
      EXPECT_EQ(Pin(PortA, 20), c.a16) << c.mode;
      EXPECT_EQ(Pin(PortA, 21), c.a17) << c.mode;
    }
    mb->SetBist(true);
    EXPECT_TRUE(Pin(PortA, 23));
    // PA15, PA19, PA3, PA4 and PA18, PA22
    board::port_set_inputs(PortA, 0x10000000 | 0x08000000 | 0x00010000 | 0x00001000 | 0x00002000 | 0x00000200,
                           0x08000000 | 0x00010000 | 0x00000200);
    long a = -1, b = -1;
    mb->GetVSCStatus(&a, &b);
    // The pins fill the bits in the order listed above: PA15 bit 0, PA19 bit 1, PA3 bit 2 and PA4
    // bit 3, so PA15 and PA4 high give 1 + 8 = 9.
    EXPECT_EQ(a, 0x9);   // PA15 bit 0, PA4 bit 3
    EXPECT_EQ(b, 0x2);   // PA22 bit 1
    int toggles = 0;
    // PA0 is the highest bit of the port word, so mask 0x80 is PA24. Two changes are one pulse,
    // low and high again, which leaves the VSC out of reset.
    int id = board::port_watch(PortA, 0x00000080, [&](uint32_t, uint32_t) { ++toggles; });
    mb->ResetVSC();
    EXPECT_EQ(toggles, 2);
    EXPECT_TRUE(Pin(PortA, 24));
    board::port_unwatch(id);
  });
}

TEST_F(MainboardRig, FpdpModeSelectAndLines) {
  Run([&] {
    // Only the lowest three bits belong to the mode: 1 gives 1, 2 gives 0, 3 gives 2 and 4 gives
    // 5, while 0 keeps what is there. Starting from 7 shows that old bits are cleared.
    devs.fpga.SetReg(0x1C, 7);
    mb->SetFpdpMode(2);
    EXPECT_EQ(devs.fpga.Reg(0x1C), 0u);
    mb->SetFpdpMode(4);
    EXPECT_EQ(devs.fpga.Reg(0x1C), 5u);
    uint32_t n = devs.fpga.WriteCount(0x1C);
    mb->SetFpdpMode(0);
    EXPECT_EQ(devs.fpga.Reg(0x1C), 5u);
    EXPECT_EQ(devs.fpga.WriteCount(0x1C), n + 1);   // written back unchanged
    devs.fpga.SetReg(0x1C, 0xFFFFFFF8);
    mb->SetFpdpMode(3);
    // The upper 29 bits belong to others and must survive the change.
    EXPECT_EQ(devs.fpga.Reg(0x1C), 0xFFFFFFFAu);
    mb->SetFpdpMode(1);
    EXPECT_EQ(devs.fpga.Reg(0x1C), 0xFFFFFFF9u);

    // Both select bits start set, so output 0 has to clear them. 1 and 2 set one bit each, and 3
    // sets neither.
    devs.fpga.SetReg(0x14, 0x300);
    mb->SetFpdpOutputSelect(0);
    EXPECT_EQ(devs.fpga.Reg(0x14), 0u);
    mb->SetFpdpOutputSelect(1);
    EXPECT_EQ(devs.fpga.Reg(0x14), 0x100u);
    mb->SetFpdpOutputSelect(2);
    EXPECT_EQ(devs.fpga.Reg(0x14), 0x200u);
    mb->SetFpdpOutputSelect(3);
    EXPECT_EQ(devs.fpga.Reg(0x14), 0u);

    mb->SetFPDPTxDisable(true);
    EXPECT_TRUE(Pin(PortA, 1));
    board::port_set_inputs(PortA, 0x20000000, 0x20000000);
    board::port_set_inputs(PortB, 0x00300000, 0x00100000);
    EXPECT_EQ(mb->GetFPDPTxFault(), 1);
    // The two port B lines are driven to opposite levels, so swapping them in the module would
    // show.
    EXPECT_EQ(mb->GetFPDPPresent(), 0);
    EXPECT_EQ(mb->GetFPDPLos(), 1);
  });
}

TEST_F(MainboardRig, BlankingAndMuteInputs) {
  Run([&] {
    EXPECT_EQ(mb->GetBlanking(), 0);
    EXPECT_EQ(mb->GetMute(), 0);
    devs.cpld.SetBlanking(true);
    EXPECT_EQ(mb->GetBlanking(), 1);
    // Only one input is active at a time, which shows that neither reading picks up the other's
    // bit.
    EXPECT_EQ(mb->GetMute(), 0);
    devs.cpld.SetBlanking(false);
    devs.cpld.SetMute(true);
    EXPECT_EQ(mb->GetBlanking(), 0);
    EXPECT_EQ(mb->GetMute(), 1);
  });
}

TEST_F(MainboardRig, TemperaturesAndTestPoints) {
  Run([&] {
    for (int n = 8; n <= 11; ++n) EXPECT_EQ(mb->MeasureTestpoint(n), 25) << n;   // before any read
    // Four different values, so that a mix-up of sensors shows. The array follows the order 0x00,
    // 0x01, 0x30, 0x31.
    temp.Set(0x00, 40);
    temp.Set(0x01, -5);
    temp.Set(0x30, 61);
    temp.Set(0x31, 33);
    int8_t t[4] = {};
    EXPECT_EQ(mb->KZ720ReadTemperature(t), 0);
    EXPECT_EQ(t[0], 40);
    EXPECT_EQ(t[1], -5);
    EXPECT_EQ(t[2], 61);
    EXPECT_EQ(t[3], 33);
    EXPECT_EQ(mb->MeasureTestpoint(8), 40);
    // The test points are not in array order: 9 shows t[2] and 10 shows t[1], while 8 and 11 match
    // t[0] and t[3].
    EXPECT_EQ(mb->MeasureTestpoint(9), 61);
    EXPECT_EQ(mb->MeasureTestpoint(10), -5);
    EXPECT_EQ(mb->MeasureTestpoint(11), 33);
    EXPECT_EQ(mb->MeasureTestpoint(12), 0);
    EXPECT_EQ(mb->MeasureTestpoint(-1), 0);
    devs.testConverter.SetCounts(5, 0x123);
    EXPECT_EQ(mb->MeasureTestpoint(5), 0x123);
    EXPECT_EQ(mb->MeasureTestpoint(0), 3300);
    // a sensor that does not answer: the result says so, the bytes stay
    temp.SetSilent(true);
    EXPECT_NE(mb->KZ720ReadTemperature(t), 0);
  });
}

TEST_F(MainboardRig, ModuleErrorNamesTheTemperature) {
  Run([&] {
    auto set = [&](int i, int state, bool reported) {
      CTestpoint* tp = mb->GetTempTestpoint(i);
      // State 2 is above the range and 1 below. Writing the fields directly avoids having to
      // measure.
      tp->m_nRangeState = state;
      tp->m_bReported = reported;
    };
    mb->SetDefective(true);
    EXPECT_EQ(mb->GetModuleError().m_nType, 59);
    set(0, 2, true);   // tp 8 above, defective
    set(2, 2, false);  // tp 10 above
    set(1, 1, false);  // tp 9 below
    // Two points are above and one is below, so the error names the high temperature. The larger
    // group decides, and a point counts there even if it is not itself reported.
    EXPECT_EQ(mb->GetModuleError().m_nType, 60);
    EXPECT_EQ(mb->GetModuleError().m_nCode, 36);
    set(2, 1, false);  // two below, one above
    EXPECT_EQ(mb->GetModuleError().m_nType, 61);
    set(0, 2, false);  // none defective
    // The states are still out of range, but with no point reported the error falls back to the
    // general one.
    EXPECT_EQ(mb->GetModuleError().m_nType, 59);
    mb->SetDefective(false);
    // Without the defective flag the range states alone give no error.
    EXPECT_EQ(mb->GetModuleError().m_nType, 0);
  });
}

TEST_F(MainboardRig, WithoutTemperatureTestPointsThePointersStayNull) {
  // Loaded before Run because the bring-up looks for the test points in this image.
  LoadImage(mbtest::MainboardImage(true, false));
  Run([&] {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(mb->GetTempTestpoint(i), nullptr);
    mb->SetDefective(true);
    // The error must be worked out with all four pointers null, and then names no temperature.
    EXPECT_EQ(mb->GetModuleError().m_nType, 59);
  });
}

TEST_F(MainboardRig, VersionsFromTheFpgaAndTheBitstream) {
  // The version comes from the FPGA's registers, while the date comes from the constants shipped
  // with the bitstream, so only the version is set here.
  devs.fpga.SetVersion(2, 7);
  Run([&] {
    long major = 0, minor = 0, y = 0, m = 0, d = 0;
    mb->GetFPGAVersion(&major, &minor, &y, &m, &d);
    EXPECT_EQ(major, 2);
    EXPECT_EQ(minor, 7);
    EXPECT_EQ(y, 2006);
    EXPECT_EQ(m, 9);
    EXPECT_EQ(d, 29);
  });
}

}  // namespace
