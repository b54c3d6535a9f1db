// The synthesizer family's board devices: CPLD frames and their decoding, the MAX192/MAX147
// converter.
#include <gtest/gtest.h>

#include "board/board.h"
#include "board/hw.h"
#include "devices/synth/cpldbus.h"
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
  CpldBus syn(208, true);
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
  EXPECT_TRUE(CpldBus::DecodeSyncon({0, 0, {0x41, 0x5C, 0x0E}}, &reg, &v));
  EXPECT_EQ(reg, 14);
  EXPECT_EQ(v, 0x415Cu);
  EXPECT_FALSE(CpldBus::DecodeSyncon({0, 0, {0x01}}, &reg, &v));
  syn.Detach();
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

}  // namespace
