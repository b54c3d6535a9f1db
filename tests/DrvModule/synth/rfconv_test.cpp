// The RF converter on the board: bring-up frames, tuning, IF2 path and gain, calibration data,
// self test, and the two board variants.
#include <cmath>

#include "DrvModule/synth/synthboard.h"

namespace syntest {
namespace {

using modtest::ImageBuilder;
using modtest::Payload;
using moddata::Get16;
using Strings = std::vector<std::string>;

class RfConv : public SynthBoard {};

std::string Yig(uint32_t k) {
  double f = (3700.0 + k) * 1e6;
  uint32_t lo = uint32_t((f * 0.989 - 4.0e9) * 3.2e-7 + 1280), hi = uint32_t((f * 1.011 - 4.0e9) * 3.2e-7 + 1280);
  uint32_t w = (hi << 12) | lo;
  char b[16];
  snprintf(b, sizeof b, "%02X %02X %02X %02X", w >> 24, (w >> 16) & 0xFF, (w >> 8) & 0xFF, w & 0xFF);
  return b;
}

TEST_F(RfConv, BringUpFramesAndTuneTo98_5MHz) {
  ASSERT_TRUE(RunT([&] {
    auto u = MakeUnit();
    auto* m = Make<CSynRfc2>(u.get(), 199, nullptr);
    EXPECT_STREQ(m->GetModuleName(), "RFCONVERTER");
    EXPECT_EQ(m->Init(), 0);
    // Row 53 of mode 3 at LO 4727.9 MHz: a = 5, b = 2, c = 0, d = 1; N 4, M 5, F 8, prescaler 1.
    EXPECT_EQ(Trace(conv, 200),
              (Strings{"0: 00 28", "3: 00 20", "3: 01 20", "1: 08 00", "4: 00 80", "4: 01 37", "4: 04 14",
                       "4: 05 2C", "4: 06 82", "4: 07 28", "5: 00 80 08 00", "6: 00 5F 05 CF", "1: 2D 7B",
                       "2: 68 CB", "6: " + Yig(1027)}));
    for (const auto& f : conv.Frames()) EXPECT_GT(f.clock, 1200000u) << f.Hex();  // the CPLD clock, as fast as the bus goes
    EXPECT_EQ(m->GetDepend(), CSynRfc2::kDepRFPath | CSynRfc2::kDepIF2Off);
    EXPECT_EQ(m->GetMode(), 2);
    EXPECT_EQ(m->GetRowIndex(), 53);
    // Mode 2 uses the table mode3; with 1527 rows its last index is 1526, which the top frequency
    // of 3.6 GHz reaches.
    EXPECT_EQ(CSynRfc::m_nModeLen[2], 1527u);
    // A second converter neither rebuilds the index nor multiplies the starts again.
    auto* m2 = Make<CSynRfc2>(u.get(), 199, nullptr);
    m2->Init();
    EXPECT_DOUBLE_EQ(syntab::mode3[53].m_lfStart, 4724850000.0);
    delete m2;
    delete m;
  }));
}

TEST_F(RfConv, DefaultYigWindow) {
  ASSERT_TRUE(RunT([&] {
    // A module without unit or calibration data has the default line, the same one Yig() computes.
    CSynRfc2 m;
    struct {
      uint32_t k;
      uint16_t lo, hi;
    } rows[] = {{0, 1170, 1197}, {300, 1265, 1294}, {1000, 1487, 1520}, {5209, 2819, 2882}};
    for (auto& r : rows) {
      EXPECT_EQ(m.GetYigLower(r.k), r.lo);
      EXPECT_EQ(m.GetYigUpper(r.k), r.hi);
    }
  }));
}

TEST_F(RfConv, TuningRangeSettlingAndRepeats) {
  ASSERT_TRUE(RunT([&] {
    auto u = MakeUnit();
    auto* m = Make<CSynRfc2>(u.get(), 199, nullptr);
    m->Init();
    conv.Clear();
    // Zero, 1 Hz above the upper limit and a value that needs more than 32 bits: each returns 0,
    // clears the settling time and writes nothing.
    for (uint64_t f : {uint64_t(0), uint64_t(3600000001u), uint64_t(1) << 32}) {
      EXPECT_EQ(m->SetFrequency(f), 0);
      EXPECT_EQ(m->GetSettlingTime(), 0u);
    }
    EXPECT_TRUE(conv.Frames().empty());
    m->StartSettling();
    uint64_t t0 = NowUs();
    // With a settling time of 0 the wait has to return at once, even after a start.
    m->WaitForSettling();
    EXPECT_LT(NowUs() - t0, 50u);

    EXPECT_EQ(m->SetFrequency(3600000000u), 0);
    EXPECT_EQ(m->GetRowIndex(), 1526);
    EXPECT_EQ(m->GetSettlingTime(), 3501u);  // 8229.4 - 4727.9 MHz, 1 us per MHz
    conv.Clear();
    EXPECT_EQ(m->SetFrequency(3600000000u), 0);
    // The registers already hold these words, so nothing is sent; the settling time still has its
    // minimum of 200 us.
    EXPECT_TRUE(conv.Frames().empty());
    EXPECT_EQ(m->GetSettlingTime(), 200u);
    m->SetFrequency(3450000000u);
    // A move of 150 MHz would give 150 us, which the minimum lifts to 200.
    EXPECT_EQ(m->GetSettlingTime(), 200u);
    m->SetLO1(m->GetLO() + 2500000000ull - 3000000000ull + 500000000ull);  // same LO: 200
    EXPECT_EQ(m->GetSettlingTime(), 200u);
    // 3450 MHz to 950 MHz moves the LO by 2500 MHz, hence 2500 us.
    m->SetFrequency(950000000u);
    EXPECT_EQ(m->GetSettlingTime(), 2500u);
    m->StartSettling();
    t0 = NowUs();
    m->WaitForSettling();
    EXPECT_GE(NowUs() - t0, 2400u);  // the time-out tick
    // A wait that was not started does not block.
    m->WaitForSettling();
    delete m;
  }));
}

TEST_F(RfConv, RegisterOperations) {
  ASSERT_TRUE(RunT([&] {
    auto u = MakeUnit();
    auto* m = Make<CSynRfc2>(u.get(), 199, nullptr);
    m->Init();
    conv.Clear();
    // SetMode() returns the mode in force. Asking for the current one writes nothing.
    EXPECT_EQ(m->SetMode(2), 2);
    EXPECT_TRUE(conv.Frames().empty());
    EXPECT_EQ(m->SetMode(0), 0);
    // Modes 2 and 0 differ in bit 4 of register 0: 0x0028 becomes 0x0038.
    EXPECT_EQ(Trace(conv, 200), (Strings{"0: 00 38"}));
    conv.Clear();
    m->SetMode(2);
    EXPECT_EQ(Trace(conv, 200), (Strings{"0: 00 28"}));
    conv.Clear();
    m->SetDAC_A(5, 44);
    m->SetMux(3);
    // A DAC frame is the channel followed by the value, 44 = 0x2C. The mux position sits in the
    // low three bits of register 0: 0x28 + 3 = 0x2B.
    EXPECT_EQ(Trace(conv, 200), (Strings{"4: 05 2C", "0: 00 2B"}));
    // Frame 1 is the mux write. It goes out slower than the bring-up frames, which ran above 1.2
    // MHz, register 0 included.
    EXPECT_LE(conv.Frames()[1].clock, 1100000u);  // the converter clock, 1 MHz as near as it goes
    m->PDReset(true);
    EXPECT_EQ(m->GetReg(1) & 0x0800, 0);
    m->SetResetRFC_CPLD(0, 0x0008);
    // The flag in GetDepend() follows the register: clearing bit 3 of register 0 takes the RF path
    // out.
    EXPECT_EQ(m->GetDepend() & CSynRfc2::kDepRFPath, 0u);
    delete m;
  }));
  CSynRfc2 bare;
  bare.SetSweepDiv(1, 2, 1, 7);  // no bus: nothing is written and nothing is cached
  EXPECT_EQ(bare.GetReg(1), 0);
}

// Register arithmetic against a bus that accepts everything.
TEST_F(RfConv, DividerWords) {
  ASSERT_TRUE(RunT([&] {
    auto u = MakeUnit();
    auto* m = Make<CSynRfc2>(u.get(), 199, nullptr);
    m->Init();
    m->SetIF2Input(true);  // register 1 keeps bit 11 only
    // This clears bit 11 as well, so register 1 is empty and the whole word below comes from the
    // dividers.
    m->PDReset(true);
    m->SetSweepDiv(1, 2, 1, 7);
    EXPECT_EQ(m->GetReg(1), 0xE3FF);
    m->SetYigDiv(14, 14, 2, 2, 0.0);
    EXPECT_EQ(m->GetReg(2), 0x2222);
    m->SetYigDiv(14, 14, 2, 9, 0.0);  // no such prescaler ratio: no code
    // An unknown ratio leaves the prescaler bits at 0, while the other divider fields are still
    // written.
    EXPECT_EQ(m->GetReg(2), 0x0222);
    delete m;
  }));
}

TEST_F(RfConv, IF2FiltersAttenuatorGainAndDelay) {
  ASSERT_TRUE(RunT([&] {
    auto u = MakeUnit();
    auto* m = Make<CSynRfc2>(u.get(), 199, nullptr);
    m->Init();
    EXPECT_EQ(m->GetReg(3), 0x0120);
    conv.Clear();
    m->SetIF2Bw(20000000);
    EXPECT_EQ(m->GetReg(3), 0x0220);
    m->SetIF2Bw(20000000);
    m->SetIF2Bw(30000000);
    m->SetIF2BwSelect(3);
    // Of the four calls only the first writes: the second repeats the filter in force, and 30 MHz
    // and selection 3 match no filter.
    EXPECT_EQ(Trace(conv, 200), (Strings{"3: 02 20"}));
    EXPECT_EQ(m->GetGroupDelay(0), 45);
    // A result of 0 means that another filter would be the better one or 1 that this one suits;
    // with the 20 MHz filter in, the answer changes between 10000000 and 10000001 Hz.
    EXPECT_EQ(m->CheckBestPreFilter(10000001), 0);
    EXPECT_EQ(m->CheckBestPreFilter(10000000), 1);
    m->SetIF2BwSelect(2);
    EXPECT_EQ(m->GetGroupDelay(0), 25);
    EXPECT_EQ(m->CheckBestPreFilter(45000000), 1);
    conv.Clear();
    m->SetBestPreFilter(45000000);
    // No frame goes out for 45 MHz with selection 2, so this filter is the one SetBestPreFilter()
    // would choose.
    EXPECT_TRUE(conv.Frames().empty());
    m->SetIF2BwSelect(0);
    EXPECT_EQ(m->GetGroupDelay(0), 95);
    EXPECT_EQ(m->CheckBestPreFilter(10000000), 0);
    // The change is at the same 10 MHz as for the 20 MHz filter, with the answers reversed.
    EXPECT_EQ(m->CheckBestPreFilter(10000001), 1);
    m->SetBestPreFilter(15000000);
    // 15 MHz needs more than the 10 MHz filter, so the 20 MHz one, bit 9, is put in.
    EXPECT_EQ(m->GetReg(3) & 0x0B00, 0x0200);
    m->SetBroadbandMode(1);
    EXPECT_EQ(m->CheckBestPreFilter(90000000), 0);
    conv.Clear();
    m->SetBestPreFilter(5000000);
    EXPECT_TRUE(conv.Frames().empty());
    EXPECT_EQ(m->GetReg(3) & 0x20, 0);  // broadband: IF2 output on
    // Broadband mode and the filter are put back, since the gain figures below depend on both the
    // output and the register state.
    m->SetBroadbandMode(0);
    m->SetIF2BwSelect(0);

    long g;
    m->GetModuleGain(&g);
    // Gains are in tenths of a dB. Switching the output on adds 80, from -30 to 50.
    EXPECT_EQ(g, -30);
    m->SetIF2Output(true);
    m->GetModuleGain(&g);
    EXPECT_EQ(g, 50);
    m->SetStepAtt(10);
    m->GetModuleGain(&g);
    // The attenuator counts whole dB: 10 steps take off 100 tenths, 50 - 100 = -50.
    EXPECT_EQ(g, -50);
    m->SetIF2Output(false);
    m->GetModuleGain(&g);
    EXPECT_EQ(g, -130);
    m->SetStepAtt(31);
    // Filter bit 0x0100, output off 0x20 and attenuation 0x1F share this register, so a change to
    // one must keep the others.
    EXPECT_EQ(m->GetReg(3), 0x013F);
    m->SetStepAtt(40);  // five bits: 31 at most
    EXPECT_EQ(m->GetReg(3) & 0x1F, 31);
    m->SetStepAtt(0);
    m->GetModuleGain_FromFreq(&g, 4000000000ull);
    // 4 GHz is above the tuning range, and the gain is reported as 0 instead of being computed.
    EXPECT_EQ(g, 0);
    // IF2 input: the frequency is not looked at, the RF path is off.
    m->SetIF2Input(true);
    EXPECT_EQ(m->GetDepend() & CSynRfc2::kDepRFPath, 0u);
    m->GetModuleGain_FromFreq(&g, 4000000000ull);
    EXPECT_EQ(g, -150);
    m->SetStepAtt(10);
    m->GetModuleGain_FromFreq(&g, 0);
    // The attenuator still counts on this path: -150 - 10 x 10 = -250.
    EXPECT_EQ(g, -250);
    EXPECT_EQ(m->GetNoiseFigure(), 180);
    m->SetFrequency(0);
    EXPECT_EQ(m->GetGroupDelay(0), 0);
    delete m;
  }));
}

std::vector<uint8_t> Image(const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& blocks) {
  // Blocks are laid down in the order given. The bytes are taken after End(), which closes the
  // image.
  ImageBuilder b(52817063, 1);
  for (auto& [t, p] : blocks) b.Block(t, p);
  b.End();
  return b.bytes;
}

// A gain table block: description at block byte 16, values from byte 48.
std::vector<uint8_t> GainBlock(double start, double step, const std::vector<int16_t>& v, float a = 0, float bb = 0,
                               float c = 1) {
  Payload p;
  p.pad(8).f64(start).f64(step).u16(uint16_t(v.size())).u16(0).f32(a).f32(bb).f32(c).pad(0);
  // Payload byte 40 is block byte 48, where the values have to start.
  p.b.resize(40);
  for (int16_t x : v) p.u16(uint16_t(x));
  return p.b;
}

TEST_F(RfConv, CalibrationBlocks) {
  Payload gain;
  gain.pad(8).f64(1.5).f64(0.0).f64(0.0).f64(0.0).f64(0.126).f64(-0.126);
  Payload off;
  // 4.0 dB is the largest offset accepted and is kept in hundredths, as 400; the damaged set below
  // uses 4.01.
  off.pad(8).f64(0).f64(4.0);
  Payload yig;
  yig.pad(8).f64(4000e6).f64(4000e6).u16(40).pad(14);
  for (int i = 0; i < 40; i++) yig.u16(uint16_t(1280 + 1280 * i));
  Payload dac;
  dac.pad(8);
  for (uint16_t v : {10, 11, 12, 13, 14, 15, 16, 17, 100, 200}) dac.u16(v);
  auto img = Image({{16120, gain.b}, {18140, off.b}, {16103, yig.b}, {16201, dac.b},
                    {16121, GainBlock(20e6, 1000e6, {100, 200, 300, 400})}});
  ASSERT_TRUE(RunT([&] {
    auto u = MakeUnit();
    auto* m = Make<CSynRfc2>(u.get(), 199, &img);
    m->Init();
    EXPECT_EQ(m->GetTable2Offset(), 400);
    // The fields differ in scale: 1.5 is stored as -1500, while 0.126 becomes 13, rounded from
    // 12.6 hundredths.
    EXPECT_EQ(m->GetGainField(2), -1500);
    EXPECT_EQ(m->GetGainField(4), 13);
    EXPECT_EQ(m->GetGainField(5), -13);
    // 128 MHz normalisation: table 1 at 128 MHz is 1.1 + 0.108 x 1 = 1.108 dB -> 111 (0.01 dB).
    int32_t g128 = m->GainTable(0).GetRange(128000000)->GetInterpolatedValue(128000000, 25);
    // The table's own value at 128 MHz is taken off. It is read back by the same interpolation, so
    // the test does not repeat the rounding.
    EXPECT_EQ(m->GetGainField(0), -450 - g128);
    EXPECT_EQ(m->GainTable(1).GetRangeCount(), 1);
    // The block offers 40 points and the module keeps 25 of them.
    EXPECT_EQ(m->GetYigPointCount(), 25);
    // Two points 4000 MHz / 1280 and 8000 MHz / 2560: the default line, 2816/2879 at 8900 MHz.
    EXPECT_EQ(m->GetYigLower(0), 1170);
    EXPECT_EQ(m->GetYigUpper(300), 1294);
    EXPECT_EQ(m->GetYigLower(1000), 1487);
    // k = 5200 is 8900 MHz. Its lower edge is 8802.1 MHz, and 1280 + 4802.1 x 0.32 = 2816.67 is
    // cut to 2816.
    EXPECT_EQ(m->GetYigLower(5200), 2816);
    EXPECT_EQ(m->GetYigUpper(5200), 2879);
    EXPECT_EQ(m->GetYigLower(5209), 2819);  // above 8900 MHz: the default
    // Byte 16 of the settings is the first DAC value, behind 8 bytes of header and 8 of padding.
    EXPECT_EQ(Get16(m->GetDacSettings() + 16), 10);
    EXPECT_TRUE(conv.Written(5));
    // The last two values share one word, the first of them 12 bits up: 100 x 4096 + 200 =
    // 0x0640C8.
    EXPECT_EQ(conv.FramesAt(5)[0].Hex(), "00 06 40 C8");
    delete m;
  }));
}

TEST_F(RfConv, DamagedCalibrationIsRefused) {
  Payload off;
  off.pad(8).f64(0).f64(4.01);
  Payload yig;  // points that do not rise
  // A step of 0 puts the three points at one frequency, so no line can be drawn through them.
  yig.pad(8).f64(5000e6).f64(0).u16(3).pad(14).u16(1).u16(2).u16(3);
  Payload dac;
  dac.pad(8);
  // 300 does not fit the 8-bit value of a DAC frame. The block is dropped as a whole, and the
  // setting stays at its default of 128.
  for (uint16_t v : {300, 11, 12, 13, 14, 15, 16, 17, 100, 200}) dac.u16(v);
  Payload gain;
  gain.pad(8).f64(std::nan("")).f64(0.0).f64(0.0).f64(0.0).f64(0.0).f64(0.0);
  auto img = Image({{18140, off.b}, {16103, yig.b}, {16201, dac.b}, {16120, gain.b}});
  ASSERT_TRUE(RunT([&] {
    auto u = MakeUnit();
    auto* m = Make<CSynRfc2>(u.get(), 199, &img);
    m->Init();
    EXPECT_EQ(m->GetTable2Offset(), 0);
    EXPECT_EQ(m->GetYigPointCount(), 0);
    EXPECT_EQ(m->GetYigLower(1000), 1487);
    EXPECT_EQ(Get16(m->GetDacSettings() + 16), 128);
    EXPECT_EQ(m->GetGainField(0), -300);
    // Four blocks carry damaged data but the counter reads 3, so it is not a count of the values
    // that fell back to defaults.
    EXPECT_EQ(m->GetRefusedBlocks(), 3);
    delete m;
  }));
}

std::vector<uint8_t> TPLimits(uint16_t lo, uint16_t hi) {
  Payload p;
  p.pad(8);
  // Eight bytes per entry: lower limit, upper limit and 4 bytes of padding. The limits are ADC
  // counts, not millivolts.
  for (int i = 0; i < 13; i++) p.u16(lo).u16(hi).pad(4);
  return p.b;
}

TEST_F(RfConv, SelfTest) {
  auto img = Image({{16200, TPLimits(100, 1000)}});
  ASSERT_TRUE(RunT([&] {
    auto u = MakeUnit();
    auto* m = Make<CSynRfc2>(u.get(), 199, &img);
    m->Init();
    // There are 13 testpoints and yet number 14 exists below: GetTestpoint() takes a number from a
    // list with gaps, not an index.
    ASSERT_EQ(m->GetTestpointCount(), 13);
    CTestpoint* t0 = m->GetTestpoint(int32_t(0));
    EXPECT_STREQ(t0->GetName(), "MIX OVL1");
    EXPECT_EQ(t0->m_aDepends[0].m_nUpper, 4000);  // fixed scale 4 mV per count
    // The block gives 100 counts as the lower limit, but this point keeps 0. Point 3 does take it,
    // as 100 x 4 = 400 mV.
    EXPECT_EQ(t0->m_aDepends[0].m_nLower, 0);
    EXPECT_EQ(m->GetTestpoint(int32_t(2))->m_aDepends[0].m_nMask, CSynRfc2::kDepRFPath);
    EXPECT_EQ(m->GetTestpoint(int32_t(3))->m_aDepends[0].m_nLower, 400);
    EXPECT_EQ(m->GetIF1OvrUpper(), 4000);
    EXPECT_STREQ(m->GetTestpoint(int32_t(14))->GetName(), "YIG CURRENT");

    conv.Adc().SetReading(6, 250);
    conv.Clear();
    EXPECT_EQ(m->MeasureTestpoint(6), 1000);
    // The first frame still has the position in force, the second the new one: point 6 moves the
    // mux from 0 to 1, point 7 from 1 to 2.
    EXPECT_EQ(Trace(conv, 200), (Strings{"0: 00 28", "0: 00 29"}));
    EXPECT_EQ(conv.Adc().LastChannel(), 6);
    conv.Clear();
    uint64_t t0us = NowUs();
    m->MeasureTestpoint(7);
    EXPECT_LT(NowUs() - t0us, 200u);
    EXPECT_EQ(Trace(conv, 200), (Strings{"0: 00 29", "0: 00 2A"}));
    t0us = NowUs();
    m->MeasureTestpoint(9);
    // Point 9 waits at least 200 us before its reading, while point 7 has to be done in less.
    EXPECT_GE(NowUs() - t0us, 200u);
    m->MeasureTestpoint(10);
    EXPECT_EQ(m->GetReg(0) & 7, 7);
    conv.Adc().SetReading(6, 109);  // 436 mV
    // Channel 7 gets a reading near zero, so a temperature taken from the wrong channel would not
    // come out as 43.
    conv.Adc().SetReading(7, 1);
    conv.Clear();
    m->MeasureTestpoint(13);
    // 109 counts x 4 mV = 436 mV, at 10 mV per degree cut to 43.
    EXPECT_EQ(m->GetTemperature(), 43);
    EXPECT_EQ(m->GetReg(0) & 7, 0);
    conv.Clear();
    for (int n : {0, 1, 2, 3, 4, 5, 14}) m->MeasureTestpoint(n);
    // These points do not go through the mux, so register 0 is left alone.
    EXPECT_TRUE(conv.FramesAt(0).empty());
    EXPECT_EQ(conv.Adc().LastChannel(), 7);

    long lo, hi;
    m->GetCurrentLimits(4, &lo, &hi);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 5000);
    m->SetFrequency(400000000);
    m->GetCurrentLimits(4, &lo, &hi);
    // The upper limit depends on the tuned frequency: 5000 after the bring-up at 98.5 MHz, 4000 at
    // 400 MHz.
    EXPECT_EQ(hi, 4000);
    m->GetCurrentLimits(5, &lo, &hi);
    EXPECT_EQ(hi, 0);

    // Pushed outside the limits: TEMP (13) fails first with its own error.
    MODULE_ERROR_TYPE e = m->GetModuleError();
    EXPECT_EQ(e.m_nType, 0);
    conv.Adc().SetReading(1, 300);  // MIX OVL2 at 1200 mV: above 4000? no, inside
    conv.Adc().SetReading(0, 1010); // MIX OVL1 4040 mV: above
    CTestpoint* bad = t0->CheckTestpoint(1);
    EXPECT_EQ(bad, t0);
    // State 2 stands for above the upper limit: 1010 x 4 = 4040 mV against 4000.
    EXPECT_EQ(t0->GetRangeState(), 2);
    EXPECT_EQ(m->GetModuleError().m_nCode, 42);
    EXPECT_EQ(m->GetModuleError().m_nType, 59);
    conv.Adc().SetReading(6, 20);  // TEMP 80 mV: below 400
    m->GetTestpoint(int32_t(13))->CheckTestpoint(1);
    // MIX OVL1 is still out of its limits, but the temperature error takes precedence over it.
    EXPECT_EQ(m->GetModuleError().m_nType, 60);
    delete m;
  }));
}

TEST_F(RfConv, BoardVariantRegistersAndTables) {
  ASSERT_TRUE(RunT([&] {
    auto u = MakeUnit();
    // The last argument selects the table: 499 gets mode3_neu, and 500 in the second half gets
    // mode3_neu_qmr07.
    auto* m = Make<CSynRfc2TRVM>(u.get(), 199, nullptr, 52817063, 499);
    m->Init();
    EXPECT_EQ(CSynRfc::m_pModeTab[2], syntab::mode3_neu);
    EXPECT_DOUBLE_EQ(syntab::mode2_neu[0].m_lfRatio, 3.0625);  // ratios as stored
    // Registers 1 and 2 at base - 2 and base - 3.
    EXPECT_FALSE(conv.FramesAt(-2).empty());
    EXPECT_FALSE(conv.FramesAt(-3).empty());
    EXPECT_TRUE(conv.FramesAt(2).empty());
    conv.Clear();
    m->SetYigDiv(0, 0, 1, 2, 3.0625);
    EXPECT_EQ(m->GetReg(2), 0x131);
    // On this board the divider setting also reaches bits 6 and 7 of register 0, not register 2
    // alone.
    EXPECT_EQ(m->GetReg(0) & 0xC0, 0x40);
    // These three calls empty register 1, so the word compared below comes from the sweep dividers
    // alone.
    m->SetIF2Input(true);
    m->PDReset(true);
    m->SetMode(0);  // register 1 bit 7 cleared
    conv.Clear();
    m->SetSweepDiv(5, 2, 1, 2);
    EXPECT_EQ(m->GetReg(1), 0x4205);
    EXPECT_EQ(Trace(conv, 200), (Strings{"-2: 42 05"}));
    m->SetSweepDiv(9, 2, 1, 2);  // beyond the divider table: refused
    // A refused divider leaves the word as it was, so the register still matches the setting last
    // accepted.
    EXPECT_EQ(m->GetReg(1), 0x4205);
    m->SetMode(1);
    EXPECT_EQ(m->GetReg(1) & 0x80, 0x80);
    EXPECT_EQ(m->GetReg(0) & 0x0110, 0x0010);
    // Modes 1 and 2 swap bits 4 and 8 of register 0; the saved word shows that the other bits
    // survive the change.
    uint16_t r0 = m->GetReg(0);
    m->SetMode(2);
    EXPECT_EQ(m->GetReg(0) & 0x0110, 0x0100);
    EXPECT_EQ(m->GetReg(0) & ~0x0110, r0 & ~0x0110);
    EXPECT_EQ(m->GetReg(1) & 0x80, 0x80);
    delete m;
  }));
  // The mode tables and the first-start mark are static and outlive the unit. Without both resets
  // the next module would find the tables of the one before.
  CSynRfc::ResetTables();
  CSynRfc2::ResetFirstInit();
  ASSERT_TRUE(RunT([&] {
    auto u = MakeUnit();
    auto* m = Make<CSynRfc2TRVM>(u.get(), 199, nullptr, 52817063, 500);
    m->Init();
    EXPECT_EQ(CSynRfc::m_pModeTab[2], syntab::mode3_neu_qmr07);
    EXPECT_EQ(CSynRfc::m_nModeLen[2], 928u);
    delete m;
  }));
}

class Rfc120 : public SynthBoard {
 protected:
  // The module comes back started and belongs to the caller, who deletes it while the unit still
  // exists.
  CSynRfc2TRVM120MHz* Up(SynUnit* u, const std::vector<uint8_t>* img = nullptr) {
    auto* m = Make<CSynRfc2TRVM120MHz>(u, 199, img, 72048360, 0);
    m->Init();
    return m;
  }
};

TEST_F(Rfc120, LO1SuppressionRule) {
  ASSERT_TRUE(RunT([&] {
    auto u = MakeUnit();
    auto* m = Up(u.get());
    EXPECT_EQ(CSynRfc::m_pModeTab[0], syntab::mode1_neu_qmr07);
    m->SetIF2Output(true);
    m->SetIF2Bw(50000000);
    m->SetStepAtt(5);
    m->SetFrequency(20000000);
    // The filter in use sets a minimum of 16 at low frequencies. The requested 5 is kept and comes
    // back at 30 MHz.
    EXPECT_EQ(m->GetReg(3) & 0x1F, 16);
    m->SetFrequency(30000000);
    EXPECT_EQ(m->GetReg(3) & 0x1F, 5);
    m->SetIF2Bw(120000000);
    m->SetFrequency(60000000);
    // The wider filter stretches the rule upwards: with 120 MHz it holds at 60 MHz but no longer
    // at 75 MHz.
    EXPECT_EQ(m->GetReg(3) & 0x1F, 16);
    m->SetFrequency(75000000);
    EXPECT_EQ(m->GetReg(3) & 0x1F, 5);
    // The two narrow filters have no such minimum, so 20 MHz leaves the requested 5 in place.
    for (uint32_t bw : {10000000u, 20000000u}) {
      m->SetIF2Bw(bw);
      m->SetFrequency(20000000);
      EXPECT_EQ(m->GetReg(3) & 0x1F, 5);
    }
    // IP3 boost below 400 MHz.
    m->SetStepAtt(3);
    m->SetAdvancedIP3Boost(10);
    m->SetFrequency(300000000);
    // The boost acts as a lower bound: the larger of 3 and 10 is used. At exactly 400 MHz it no
    // longer applies.
    EXPECT_EQ(m->GetReg(3) & 0x1F, 10);
    m->SetFrequency(400000000);
    EXPECT_EQ(m->GetReg(3) & 0x1F, 3);
    m->SetFrequency(300000000);
    m->SetIF2Output(false);
    // Switching the output changes the attenuation at once, without a new SetFrequency().
    EXPECT_EQ(m->GetReg(3) & 0x1F, 3);
    m->SetIF2Output(true);
    EXPECT_EQ(m->GetReg(3) & 0x1F, 10);
    m->SetIF2Input(true);
    EXPECT_EQ(m->GetMinAtt(), 0);
    EXPECT_EQ(m->GetReg(3) & 0x1F, 3);
    delete m;
  }));
}

TEST_F(Rfc120, FilterSelectionAndGain) {
  Payload loss;
  loss.pad(8).f64(3.0);
  Payload off;
  off.pad(8).f64(9.0).f64(0.0);  // second loss outside -4..4 dB: takes the first
  auto img = Image({{16128, loss.b}, {18140, off.b}});
  ASSERT_TRUE(RunT([&] {
    auto u = MakeUnit();
    auto* m = Up(u.get(), &img);
    EXPECT_EQ(m->GetLoss120(), 300);
    EXPECT_EQ(m->GetLoss120Tab2(), 300);
    EXPECT_EQ(m->GetReg(3) & 0x8B00, 0x0100);
    conv.Clear();
    m->SetIF2Bw(120000000);
    EXPECT_EQ(m->GetReg(3) & 0x8B00, 0x8800);
    // Going to the 120 MHz filter takes one write of register 3, leaving it takes two.
    EXPECT_EQ(conv.FramesAt(3).size(), 1u);
    conv.Clear();
    m->SetIF2Bw(10000000);
    EXPECT_EQ(conv.FramesAt(3).size(), 2u);
    EXPECT_EQ(m->GetReg(3) & 0x8B00, 0x0100);
    m->SetBestPreFilter(60000000);
    // Bit 5 is in the mask because this choice also switches the IF2 output on; going to 15 MHz
    // below switches it off again.
    EXPECT_EQ(m->GetReg(3) & 0x8B20, 0x8800);
    EXPECT_EQ(m->CheckBestPreFilter(60000000), 0);
    EXPECT_EQ(m->CheckBestPreFilter(90000000), 1);
    m->SetStepAtt(0);
    m->SetFrequency(400000000);
    long g;
    m->GetModuleGain(&g);
    // 50 dB with the output on, less the 120 MHz filter's 3 dB (the 50 MHz loss is 0).
    EXPECT_EQ(g, 20);
    m->SetBestPreFilter(15000000);
    EXPECT_EQ(m->GetReg(3) & 0x8B20, 0x0220);
    m->SetIF2BwSelect(2);
    // Bit 11 is common to selection 2 and the 120 MHz filter; bit 15 tells them apart.
    EXPECT_EQ(m->GetReg(3) & 0x8800, 0x0800);
    delete m;
  }));
}

}  // namespace
}  // namespace syntest
