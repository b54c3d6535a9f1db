// The preselector's SPI devices as the receiver's SPI driver reaches them: registers, the DAC
// with its latch, and the test converter's channels.
#include <gtest/gtest.h>

#include "DrvLowLevel/busfixture.h"
#include "DrvLowLevel/spi_kz720.h"
#include "devices/presel/preselector.h"

namespace {

class PreselectorModel : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    model.Attach();
  }
  void TearDown() override {
    model.Detach();
    BusTest::TearDown();
  }
  devices::Preselector model;
};

TEST_F(PreselectorModel, RegistersDacAndLatch) {
  ASSERT_TRUE(Run([&] {
    CSPI_KZ720 spi;
    ASSERT_EQ(spi.Open(), 0);
    spi.SetBusClock(10000000);
    EXPECT_EQ(spi.WriteByte(65, 0x26), 0);
    EXPECT_EQ(spi.WriteByte(66, 0x46), 0);
    EXPECT_EQ(spi.WriteByte(68, 0xE9), 0);
    EXPECT_EQ(model.RegA(), 0x26);
    EXPECT_EQ(model.RegB(), 0x46);
    EXPECT_EQ(model.Band(), 0xE9);
    // The DAC takes command 9 and a value; its output follows only at the latch.
    spi.SetBusClock(5000000);
    spi.WriteByte(67, 9);
    spi.WriteByte(67, 200);
    EXPECT_EQ(model.DacInput(), 200);
    EXPECT_EQ(model.DacOutput(), 0);
    alignas(4) unsigned char none[4] = {};
    spi.Write(7, none, 0);
    EXPECT_EQ(model.DacOutput(), 200);
    EXPECT_EQ(model.Latches(), 1u);
    // Another command clears the input register.
    spi.WriteByte(67, 0);
    spi.WriteByte(67, 0);
    spi.Write(7, none, 0);
    EXPECT_EQ(model.DacOutput(), 0);
    ASSERT_GE(model.Log().size(), 4u);
    EXPECT_EQ(model.Log()[0].address, 65);
    EXPECT_EQ(model.Log()[0].value, 0x26);
    spi.Close();
  }));
}

TEST_F(PreselectorModel, ConverterChannels) {
  ASSERT_TRUE(Run([&] {
    CSPI_KZ720 spi;
    ASSERT_EQ(spi.Open(), 0);
    spi.SetBusClock(1600000);
    auto read = [&](int channel) {
      static const uint8_t kCode[8] = {0, 4, 1, 5, 2, 6, 3, 7};
      spi.WriteByte(64, uint8_t(0x8E | (kCode[channel] << 4)));
      alignas(4) unsigned char b[2] = {};
      spi.Read(64, b, 2);
      return int32_t(((b[0] << 8) | b[1]) >> 4);
    };
    model.SetTemperature(25);
    EXPECT_EQ(read(0), 590);  // 1475 mV at 2.5 mV per count
    model.SetTemperature(-10);
    EXPECT_EQ(read(0), 450);
    EXPECT_EQ(read(3), 960);   // +12 V through its 1:5 divider: 2400 mV
    model.SetChannelMv(2, 5000);
    EXPECT_EQ(read(2), 2000);
    model.SetChannelMv(5, 20000);
    EXPECT_EQ(read(5), 4095);  // full scale
    EXPECT_EQ(read(1), 0);     // tuning voltage of DAC 0
    spi.WriteByte(67, 9);
    spi.WriteByte(67, 128);
    alignas(4) unsigned char none[4] = {};
    spi.Write(7, none, 0);
    EXPECT_EQ(read(1), 500);   // 1250 mV
    spi.Close();
  }));
}

}  // namespace
