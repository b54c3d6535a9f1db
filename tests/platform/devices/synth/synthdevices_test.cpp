// The synthesizer family's board devices: CPLD frames and their decoding, the MAX192/MAX147
// converter.
#include <gtest/gtest.h>

#include <memory>

#include "board/board.h"
#include "board/hw.h"
#include "devices/recordlog.h"
#include "devices/signalpath.h"
#include "devices/synth/convcpld.h"
#include "devices/synth/synthcpld.h"
#include "kernel/os.h"
#include "support/sim.h"

namespace {

using devices::CpldBus;

// Drives a device as the SPI model does: select, bytes, data strobe.
void Frame(board::SpiDevice& d, std::initializer_list<uint8_t> bytes) {
  d.Select();
  for (uint8_t b : bytes) d.Exchange(b);
  d.DataStrobe();
}

class SynthDevices : public sim::Sim {};

TEST_F(SynthDevices, FramesAndDecoding) {
  devices::SynthesizerCpld syn(208);
  syn.Attach();
  // Through the board's SPI address decoding is the driver's business; here the ports directly.
  devices::CpldPort ctrl(&syn, 208), sweep(&syn, 212), dac(&syn, 209);
  Frame(ctrl, {0x80, 0x08});
  Frame(sweep, {0x00, 0x14, 0xE8, 0x05});
  Frame(sweep, {0xA1, 0x75, 0xE8, 0xA1, 0x04});
  Frame(dac, {0x00, 0xFF, 0xF4, 0x00});
  ASSERT_EQ(syn.Frames().size(), 4u);
  EXPECT_EQ(syn.Frames()[1].Hex(), "00 14 E8 05");
  EXPECT_EQ(syn.Last(0), 0x8008u);
  EXPECT_EQ(syn.Last(1), 0x00FFF400u);
  EXPECT_EQ(syn.SynconReg(4, 5), 0x14E8u);
  EXPECT_EQ(syn.SynconReg(4, 4), 0xA175E8A1u);
  EXPECT_EQ(syn.FramesAt(4).size(), 2u);
  EXPECT_FALSE(syn.Written(3));
  // A select without bytes leaves no frame; a deselect closes an open one.
  ctrl.Select();
  ctrl.DataStrobe();
  EXPECT_EQ(syn.Frames().size(), 4u);
  ctrl.Select();
  ctrl.Exchange(0x12);
  ctrl.Deselect();
  EXPECT_EQ(syn.Frames().back().Hex(), "12");
  syn.Clear();
  EXPECT_TRUE(syn.Frames().empty());

  uint8_t reg;
  uint32_t v;
  EXPECT_TRUE(devices::SynthesizerCpld::DecodeSyncon({0, 0, {0x41, 0x5C, 0x0E}}, &reg, &v));
  EXPECT_EQ(reg, 14);
  EXPECT_EQ(v, 0x415Cu);
  EXPECT_FALSE(devices::SynthesizerCpld::DecodeSyncon({0, 0, {0x01}}, &reg, &v));
  syn.Detach();
}

TEST_F(SynthDevices, ConverterCpldDacsAndYigWindow) {
  devices::ConverterCpld conv(200);
  devices::CpldPort dac(&conv, 204), yig(&conv, 206), r1(&conv, 198);
  EXPECT_EQ(conv.ConvDac(5), -1);
  Frame(dac, {0x05, 0x2C});
  Frame(dac, {0x01, 0x37});
  Frame(yig, {0x00, 0x5F, 0x05, 0xCF});
  Frame(r1, {0x42, 0x05});
  EXPECT_EQ(conv.ConvDac(5), 44);
  EXPECT_EQ(conv.ConvDac(1), 55);
  EXPECT_EQ(conv.YigLower(), 1487);
  EXPECT_EQ(conv.YigUpper(), 1520);
  EXPECT_EQ(conv.Last(-2), 0x4205u);  // the variant's register 1 below the base
  EXPECT_EQ(conv.FramesAt(4).size(), 2u);
}

TEST_F(SynthDevices, ConverterAnswersTheSelectedChannel) {
  devices::Max192 adc(215);
  static const uint8_t kCode[8] = {0, 4, 1, 5, 2, 6, 3, 7};
  for (int ch = 0; ch < 8; ch++) adc.SetReading(ch, uint16_t(100 * ch + 1));
  for (int ch = 0; ch < 8; ch++) {
    adc.Select();
    adc.Exchange(uint8_t(((kCode[ch] << 4) | 0x8E) & 0xFE));
    adc.DataStrobe();
    adc.Select();
    uint8_t hi = adc.Exchange(0), lo = adc.Exchange(0);
    adc.DataStrobe();
    EXPECT_EQ(adc.LastChannel(), ch);
    uint16_t w = uint16_t(((hi << 8) | lo) << 1);
    EXPECT_EQ(w >> 6, 100 * ch + 1) << ch;
    EXPECT_EQ(hi & 0x80, 0);  // the leading bit is zero
  }
  EXPECT_EQ(adc.Conversions(), 8);
  adc.SetReading(0, 0xFFFF);  // ten bits only
  adc.Select();
  adc.Exchange(0x8E);
  uint8_t hi = adc.Exchange(0), lo = adc.Exchange(0);
  EXPECT_EQ(((hi << 8) | lo) >> 5, 0x3FF);
}

// A conversion as the synthesizer's driver makes it: the command, then the two result bytes.
void Start(devices::Max192& adc, int ch) {
  static const uint8_t kCode[8] = {0, 4, 1, 5, 2, 6, 3, 7};
  Frame(adc, {uint8_t(((kCode[ch] << 4) | 0x8E) & 0xFE)});
}
uint16_t Result(devices::Max192& adc) {
  adc.Select();
  uint8_t hi = adc.Exchange(0), lo = adc.Exchange(0);
  adc.DataStrobe();
  return uint16_t(((hi << 8) | lo) >> 5) & 0x3FF;
}
uint16_t Convert(devices::Max192& adc, int ch) {
  Start(adc, ch);
  return Result(adc);
}

TEST_F(SynthDevices, MultiplexedChannelsReadTheSelectedInput) {
  // The synthesizer's channels 0 and 1 and the converter's channel 6 pass the multiplexer that
  // the register at the base address selects.
  struct {
    bool synth;
    uint8_t base;
    int muxed, direct;
  } boards[] = {{true, 208, 1, 3}, {false, 200, 6, 7}};
  for (const auto& b : boards) {
    std::unique_ptr<CpldBus> model;
    if (b.synth) model = std::make_unique<devices::SynthesizerCpld>(b.base);
    else model = std::make_unique<devices::ConverterCpld>(b.base);
    CpldBus& bus = *model;
    devices::CpldPort reg0(&bus, b.base);
    devices::Max192& adc = bus.Adc();
    for (int in = 0; in < 8; in++) adc.SetReading(b.muxed, in, uint16_t(10 + in));
    adc.SetReading(b.direct, 333);
    for (int in : {3, 0, 7, 4}) {
      Frame(reg0, {0x80, uint8_t(0x08 | in)});
      EXPECT_EQ(Convert(adc, b.muxed), 10 + in) << b.synth << " input " << in;
      EXPECT_EQ(Convert(adc, b.direct), 333) << b.synth << " input " << in;
    }
    // The input is sampled as the conversion starts: switching before the result is read out
    // does not change it.
    Frame(reg0, {0x00, 0x02});
    Start(adc, b.muxed);
    Frame(reg0, {0x00, 0x05});
    EXPECT_EQ(Result(adc), 12) << b.synth;
    // One reading for a whole channel covers every input again.
    adc.SetReading(b.muxed, 500);
    EXPECT_EQ(Convert(adc, b.muxed), 500);
    bus.SetNominalReadings();
    EXPECT_NE(Convert(adc, b.muxed), 500);
  }
}

TEST_F(SynthDevices, HealthyModulesReadTheMiddleOfTheirLimits) {
  // Spot checks of the readings a module starts with (4 mV per count).
  devices::SynthesizerCpld syn(208);
  devices::ConverterCpld conv(200);
  devices::CpldPort synReg0(&syn, 208), convReg0(&conv, 200);
  auto at = [](CpldBus& bus, devices::CpldPort& reg0, int ch, int in) {
    Frame(reg0, {0x00, uint8_t(in)});
    return Convert(bus.Adc(), ch);
  };
  EXPECT_EQ(at(syn, synReg0, 0, 0), 650);   // REFLEV
  EXPECT_EQ(at(syn, synReg0, 0, 5), 50);    // LD384 locked
  EXPECT_EQ(at(syn, synReg0, 1, 7), 745);   // TEMP: 2980 mV, 25 degrees C
  EXPECT_EQ(at(syn, synReg0, 1, 4), 625);   // +28 V divided to 2.5 V
  EXPECT_EQ(at(syn, synReg0, 4, 0), 510);   // UTUNE600
  EXPECT_EQ(at(conv, convReg0, 6, 7), 63);  // TEMP: 252 mV
  EXPECT_EQ(at(conv, convReg0, 6, 3), 625); // +11 V
  EXPECT_EQ(at(conv, convReg0, 7, 0), 500); // YIG CURRENT
}

// A receiver that runs for days sends its modules frames without end: the record keeps the newest
// ones only, and the decoded state still follows every frame.
TEST_F(SynthDevices, TheFrameRecordStaysBoundedAndKeepsTheNewest) {
  devices::ConverterCpld conv(200);
  const uint32_t n = uint32_t(devices::kMaxLogRecords) + 1000;
  for (uint32_t i = 0; i < n; ++i) conv.Record(200, 0, {uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)});
  EXPECT_LE(conv.Frames().size(), devices::kMaxLogRecords);
  EXPECT_GE(conv.Frames().size(), devices::kMaxLogRecords / 2);
  ASSERT_FALSE(conv.Frames().empty());
  EXPECT_EQ(conv.Frames().back().bytes, (std::vector<uint8_t>{uint8_t((n - 1) >> 16), uint8_t((n - 1) >> 8), uint8_t(n - 1)}));
  EXPECT_EQ(conv.Last(0), n - 1);
}

// The values the two CPLDs derive from their registers, for both converter layouts, and the
// first LO and received frequency the signal path makes of them.
TEST_F(SynthDevices, RegistersGiveTheLoopTheDividersAndTheLO) {
  devices::SynthesizerCpld syn(208);
  devices::ConverterCpld conv(200);
  devices::CpldPort sweep(&syn, 212), lo2(&syn, 211), c0(&conv, 200), c3(&conv, 203);
  EXPECT_EQ(syn.DividerN(), 0.0);
  EXPECT_EQ(syn.LoopHz(false), 0.0);
  // 98.5 MHz in mode 2: N = 21.9087137.
  Frame(sweep, {0x00, 0x14, 0xE8, 0x05});
  Frame(sweep, {0xA1, 0x75, 0xE8, 0xA1, 0x04});
  EXPECT_NEAR(syn.DividerN(), 21.9087137, 1e-6);
  EXPECT_NEAR(syn.LoopHz(false), 610787878.79, 0.1);
  EXPECT_NEAR(syn.LoopHz(true), 640e6 / 21.9087137, 1.0);

  struct {
    uint16_t word;
    bool on;
    uint16_t tuning;
  } lo2s[] = {{0x00A0, true, 0}, {0x00A5, true, 0}, {0x0040, false, 0}, {0x00C5, true, 5}, {0x01C5, true, 5}};
  for (const auto& c : lo2s) {
    Frame(lo2, {uint8_t(c.word >> 8), uint8_t(c.word)});
    EXPECT_EQ(syn.Lo2On(), c.on) << c.word;
    EXPECT_EQ(syn.Lo2Tuning(), c.tuning) << c.word;
  }

  // The standard layout: a = 1, b = 2, c = 1, d = 7 and N = M = 14, F = 2, prescaler 2.
  devices::ConverterCpld::Dividers d;
  EXPECT_FALSE(conv.GetDividers(&d));
  devices::CpldPort r1(&conv, 201), r2(&conv, 202);
  Frame(r1, {0xE3, 0xFF});
  Frame(r2, {0x22, 0x22});
  ASSERT_TRUE(conv.GetDividers(&d));
  EXPECT_EQ(d.K, 1);
  EXPECT_EQ(d.second, 2);
  EXPECT_EQ(d.prescaler, 2);
  EXPECT_EQ(d.ratio, 14);
  // This board's layout wins once written: divider code 5, ratio 67/16, no prescaler.
  devices::CpldPort t1(&conv, 198), t2(&conv, 197);
  Frame(t1, {0x2C, 0x85});
  Frame(t2, {0x00, 0x43});
  ASSERT_TRUE(conv.GetDividers(&d));
  EXPECT_EQ(d.K, 5);
  EXPECT_EQ(d.prescaler, 1);
  EXPECT_EQ(d.ratio, 67 / 16.0);

  // Register 0 bit 4 clear: mode 2; bits 3 and 5 the RF path; register 3 the attenuator and
  // the IF2 switches.
  Frame(c0, {0x01, 0x28});
  Frame(c3, {0x01, 0x25});
  EXPECT_TRUE(conv.Mode2());
  EXPECT_TRUE(conv.RfPathOn());
  EXPECT_EQ(conv.AttenuationdB(), 5u);
  EXPECT_FALSE(conv.IF2OutputOn());
  Frame(c3, {0x12, 0x05});   // IF2 input selected, output on
  EXPECT_FALSE(conv.RfPathOn());
  EXPECT_TRUE(conv.IF2OutputOn());
  Frame(c3, {0x01, 0x20});

  devices::Preselector pre;
  devices::SignalPath path(syn, conv, pre);
  Frame(lo2, {0x00, 0xA0});
  // 98.5 MHz with this board's dividers: LO 4727.9 MHz needs N = 640 / (640 - 601.67...).
  const double F = (4727.9e6 - 4224e6) * 2 * 5 / (1 * (67 / 16.0) * 2);
  const double N = 640e6 / (640e6 - F);
  const uint64_t n = uint64_t((N - 1) * 1099511627776.0 + 0.5);
  Frame(sweep, {uint8_t(n >> 48), uint8_t(n >> 40), uint8_t(n >> 32), 0x05});
  Frame(sweep, {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 0x04});
  auto st = path.Now();
  EXPECT_TRUE(st.locked);
  EXPECT_EQ(st.loHz, 4727900000u);
  EXPECT_EQ(st.rxHz, 98500000u);
  EXPECT_TRUE(st.passes) << "no preselector: the converter alone";
  Frame(lo2, {0x00, 0x40});
  EXPECT_FALSE(path.Now().passes) << "LO2 off";

  // Power-on: nothing written, nothing derived.
  syn.Reset();
  conv.Reset();
  EXPECT_TRUE(syn.Frames().empty());
  EXPECT_EQ(syn.DividerN(), 0.0);
  EXPECT_FALSE(conv.GetDividers(&d));
  EXPECT_EQ(conv.ConvDac(0), -1);
  EXPECT_FALSE(path.Now().locked);
}

}  // namespace
