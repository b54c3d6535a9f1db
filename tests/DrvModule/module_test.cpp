// Module bases: identity accessors, default operations, test-converter reads on the SPI bus.
#include <gtest/gtest.h>

#include "DrvModule/modfactory.h"
#include "OSLayer/timeout.h"
#include "fakes.h"
#include "support/sim.h"

using namespace modtest;

namespace {

// An RF-path module that only counts its frequency settings.
class PathModule : public CModRFPath {
 public:
  MODULE_ERROR_TYPE GetModuleError() override { return {0, 0, 0}; }
  // Returns 7, a value no default would give, so that a test can tell the result was passed
  // through from here.
  int32_t SetFrequency(uint64_t f) override {
    last = f;
    return 7;
  }
  int32_t GetModuleGain(long*) override { return 0; }
  int32_t GetModuleGain_FromFreq(long*, uint64_t) override { return 0; }
  int32_t CheckForErrors(CTestResult*) override { return 0; }
  uint64_t last = 0;
};

TEST(ModuleBase, IdentityAndLocation) {
  PathModule m;
  // The values a module has before SetCreate gives it an identity and a location.
  EXPECT_EQ(m.GetStatus(), 3);
  EXPECT_EQ(m.GetDevAddr(), -1);
  EXPECT_EQ(m.GetEEPromType(), CEEProm::EEPROM_TYPE2);
  EXPECT_EQ(m.GetBusType(), BUS_SPI);
  EXPECT_STREQ(m.GetModuleName(), "");
  ImageBuilder b(72048339, 7);
  // The identity fields are patched without sealing it again. They reach the module through
  // SetCreate and not through ReadIdentBlock, which refuses a wrong checksum.
  b.bytes[16] = 3;
  moddata::Put16(&b.bytes[18], 0x0102);
  moddata::Put32(&b.bytes[20], 100457);
  moddata::Put16(&b.bytes[24], 0x2EEF);
  MODULEDATA_IDENT_TYPE id;
  std::memcpy(id.m_aRaw, b.bytes.data(), 44);
  id.SetName("SYNTHESIZER");
  TestUnit unit;
  // With EEPROM_NONE the device address is still kept, but reading and writing module data must
  // fail, while Init below still succeeds.
  m.SetCreate(&unit, BUS_I2C, CEEProm::EEPROM_NONE, 213, &id);
  EXPECT_EQ(m.GetPartNumber(), 72048339u);
  EXPECT_EQ(m.GetPartNumber2(), 3);
  EXPECT_EQ(m.GetHwCode(), 7);
  EXPECT_EQ(m.GetProductIndex(), 0x0102);
  EXPECT_EQ(m.GetSerialNumber(), 100457u);
  EXPECT_EQ(m.GetProductDate(), 0x2EEF);
  EXPECT_STREQ(m.GetModuleName(), "SYNTHESIZER");
  EXPECT_EQ(m.pGetIdentifier()->m_aRaw[43], 0);  // the name field is NUL-padded
  EXPECT_EQ(m.GetDevAddr(), 213);
  EXPECT_FALSE(m.IsEEPromAvailable());
  EXPECT_EQ(m.GetUnit(), &unit);
  // Without EEPROM the module data are neither read nor written.
  EXPECT_NE(m.ReadModuleData(), 0);
  MODULEDATA_BLOCK_UNION blk{};
  EXPECT_NE(m.AppendOrOverwriteBlock(&blk), 0);
  EXPECT_EQ(m.Init(), 0);
  EXPECT_TRUE(m.IsInitialized());
}

TEST(ModuleBase, DefaultOperations) {
  PathModule m;
  // The default start forwards to SetFrequency and hands back its result.
  EXPECT_EQ(m.StartFrequencySetting(98500000), 7);
  EXPECT_EQ(m.last, 98500000u);
  EXPECT_EQ(m.GetNoiseFigure(), 0);
  EXPECT_EQ(m.GetFirstTestBandwidth(), 0);
  EXPECT_EQ(m.GetGroupDelay(1), 0);
  EXPECT_EQ(m.GetTemperature(), 25);
  m.SetTemperature(41);
  EXPECT_EQ(m.GetTemperature(), 41);
  EXPECT_EQ(m.GetHFLimit(), 0u);
  // 3.6 GHz does not fit a signed 32-bit value, so the limits have to stay unsigned.
  EXPECT_EQ(m.GetVUHFLimit(), 3600000000u);
  m.SetHFLimit(20000000);
  m.SetVUHFLimit(3000000000u);
  EXPECT_EQ(m.GetHFLimit(), 20000000u);
  EXPECT_EQ(m.GetVUHFLimit(), 3000000000u);

  StubModule pre;
  EXPECT_EQ(pre.GetOutputLevel(), -2000);

  CRemoteIF lan;
  EXPECT_EQ(lan.GetModuleError().m_nType, 0);
  lan.SetDefective(true);
  MODULE_ERROR_TYPE e = lan.GetModuleError();
  EXPECT_EQ(e.m_nType, 59);
  // The type matches that of a defective processor module; only the code differs, 38 here against
  // 36 there.
  EXPECT_EQ(e.m_nCode, 38);
  EXPECT_EQ(lan.GetLanPort(), 0u);
  EXPECT_EQ(lan.SetLanPort(5555), 0);
  EXPECT_EQ(lan.GetEthernetAddress(), nullptr);
}

// An SPI bus that records what the converters are sent.
class RecordingBus : public FakeBus {
 public:
  RecordingBus() : FakeBus(BUS_SPI) {}
  // Keeps each requested clock, so that a test can see the rate chosen for each converter.
  long SetBusClock(long hz) override {
    clocks.push_back(hz);
    return 0;
  }
  long WriteByte(long a, unsigned char v) override {
    log.push_back({a, {v}});
    return 0;
  }
  long Write(long a, unsigned char* b, long n) override {
    log.push_back({a, std::vector<uint8_t>(b, b + n)});
    return 0;
  }
  // Gives the same two bytes whatever is asked, so the caller's buffer must hold at least two.
  long Read(long a, unsigned char* b, long n) override {
    b[0] = 0x12;
    b[1] = 0x30;
    return 0;
  }
  long ReadWrite(long a, unsigned char* tx, unsigned char* rx, long n) override {
    // A null transmit buffer is recorded as n zero bytes, so a read-only transfer can be compared
    // like any other.
    log.push_back({a, tx ? std::vector<uint8_t>(tx, tx + n) : std::vector<uint8_t>(size_t(n), 0)});
    // The top four bits are set on purpose: the AD7490 read must strip them and keep the 12-bit
    // value 0x567.
    rx[0] = 0xF5;
    rx[1] = 0x67;
    return 0;
  }
  std::vector<long> clocks;
  std::vector<std::pair<long, std::vector<uint8_t>>> log;
};

class ConverterTest : public sim::Sim {};

TEST_F(ConverterTest, ConverterReads) {
  ASSERT_TRUE(sim::RunInProcess([] {
    CTimeout::SetTimebase(uint32_t(os::timebase_freq()));
    RecordingBus bus;
    TestUnit unit;
    PathModule m;
    m.SetUnit(&unit);
    // SetCreate is given only a bus type, so the module has to find the bus itself through the
    // unit.
    unit.AddBus(&bus);
    MODULEDATA_IDENT_TYPE id{};
    m.SetCreate(&unit, BUS_SPI, CEEProm::EEPROM_NONE, 42, &id);
    m.Init();
    ASSERT_EQ(m.GetSPIBus(), &bus);

    // One setting serves both converters: the MAX192/147 read lowers it to 1600000, while the
    // AD7490 read uses the full 2000000.
    m.SetSPIClockTestconverter(2000000);
    EXPECT_EQ(m.ReadMAX192_147(42, 3), 0x1230u);
    EXPECT_EQ(bus.clocks.back(), 1600000);
    ASSERT_EQ(bus.log.size(), 1u);
    EXPECT_EQ(bus.log[0].first, 42);
    // The channel is not sent as a plain number: channel 3 is selected by 5, which makes the
    // control byte 0xDE.
    EXPECT_EQ(bus.log[0].second[0], 0x8E | (5 << 4));
    EXPECT_EQ(m.ReadMAX192_147(42, 8), 0u);  // no such channel: nothing sent
    EXPECT_EQ(bus.log.size(), 1u);

    // Cleared so that the entry count and indices below belong to the AD7490 read alone.
    bus.log.clear();
    EXPECT_EQ(m.ReadAD7490(60, 5), 0x567u);
    EXPECT_EQ(bus.clocks.back(), 2000000);
    ASSERT_EQ(bus.log.size(), 5u);
    EXPECT_EQ(bus.log[0].first, 0);
    EXPECT_EQ(bus.log[1].first, 60);
    // The channel sits in bits 2 to 5 of the first byte: 0x83 | (5 << 2) = 0x97.
    EXPECT_EQ(bus.log[1].second, (std::vector<uint8_t>{0x97, 0x30}));
    // This later transfer carries only zeros, so it does not select a channel again.
    EXPECT_EQ(bus.log[3].second, (std::vector<uint8_t>{0, 0}));
    // Channels run from 0 to 15; 16 would not fit the four channel bits and gives 0.
    EXPECT_EQ(m.ReadAD7490(60, 16), 0u);
  }));
}

}  // namespace
