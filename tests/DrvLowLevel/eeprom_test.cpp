#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "DrvLowLevel/eeprom.h"
#include "DrvLowLevel/spi_kz720.h"
#include "board/cpmi2c.h"
#include "board/cpmspi.h"
#include "busfixture.h"
#include "devices/eeprom.h"
#include "devices/population.h"
#include "kernel/compute.h"

namespace {

// Where each kind sits on the test board. The I2C parts' folded address ranges do not overlap.
constexpr long kDevice[10] = {0xA0, 0x10, 0x40, 0x20, 0x90, 199, 0xA2, 0xA4, 0xA6, 0xA8};

class EepromTest : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    for (int t = 0; t < 10; ++t) {
      if (t == 5) {
        spiPart = std::make_unique<devices::SpiEeprom>(uint8_t(kDevice[5]));
        spiPart->Attach();
      } else {
        i2cParts[t] = std::make_unique<devices::I2cEeprom>(t, uint8_t(kDevice[t]));
        i2cParts[t]->Attach();
      }
    }
  }
  devices::EepromBase& Part(int t) {
    return t == 5 ? static_cast<devices::EepromBase&>(*spiPart) : *i2cParts[t];
  }
  // Runs fn with both buses open and an accessor for each.
  bool WithBuses(const std::function<void(CEEProm& i2c, CEEProm& spi)>& fn) {
    return Run([&] {
      CI2c8260 i2c;
      CSPI_KZ720 spi;
      ASSERT_EQ(i2c.Open(), 0);
      ASSERT_EQ(spi.Open(), 0);
      CEEProm onI2c(&i2c), onSpi(&spi);
      fn(onI2c, onSpi);
    });
  }
  std::unique_ptr<devices::I2cEeprom> i2cParts[10];
  std::unique_ptr<devices::SpiEeprom> spiPart;
};

TEST_F(EepromTest, SizesOfTheKinds) {
  CEEProm e;
  const long sizes[10] = {256, 2048, 8192, 2048, 256, 16384, 16384, 32768, 32768, 256};
  for (int t = 0; t < 10; ++t) {
    EXPECT_EQ(e.GetMaxLen(t), sizes[t]);
    EXPECT_EQ(devices::eeprom_kind(t).size, uint32_t(sizes[t]));
    EXPECT_EQ(devices::eeprom_kind(t).page, uint32_t(CEEProm::c_nPageLen[t]));
  }
  EXPECT_EQ(e.GetMaxLen(5), 16384);
  EXPECT_EQ(e.GetAbsMaxLen(), 32768);
  EXPECT_EQ(e.GetMaxLen(10), 0);
  EXPECT_EQ(e.GetMaxLen(-1), 0);
  EXPECT_EQ(e.GetBus(), nullptr);
}

TEST_F(EepromTest, EveryKindWritesAcrossPagesAndReadsBack) {
  for (int t = 0; t < 10; ++t) {
    if (t != 5) Part(t).SetCycleUs(t == 4 ? 10000 : 12000);  // longer than the first 5 ms wait
  }
  ASSERT_TRUE(WithBuses([&](CEEProm& i2c, CEEProm& spi) {
    for (int t = 0; t < 10; ++t) {
      SCOPED_TRACE(t);
      CEEProm& e = t == 5 ? spi : i2c;
      const long page = CEEProm::c_nPageLen[t];
      const long size = CEEProm::c_nEEPromLen[t];
      // From three bytes before a page end over two more pages: four page writes.
      const long addr = (size > 1024 ? 0x300 : 0x40) + page - 3, len = 2 * page + 5;
      std::vector<unsigned char> data(static_cast<size_t>(len));
      for (long i = 0; i < len; ++i) data[size_t(i)] = uint8_t(0x11 * t + 3 * i + 1);
      uint32_t commits = Part(t).Commits();
      uint32_t naks = board::i2c_stats().naks;
      uint64_t t0 = NowUs();
      ASSERT_EQ(e.Write(t, kDevice[t], addr, data.data(), len), 0);
      uint64_t took = NowUs() - t0;
      EXPECT_EQ(Part(t).Commits() - commits, 4u);
      // Acknowledge polling: the parts left unanswered while their write cycle ran.
      if (t != 4 && t != 5) {
        EXPECT_GE(board::i2c_stats().naks - naks, 4u);
      } else if (t == 4) {
        EXPECT_EQ(board::i2c_stats().naks, naks);
      }
      // Each page waits at least for its write cycle; type 4 always for 50 ms.
      EXPECT_GE(took, t == 4 ? 200000u : t == 5 ? 20000u : 48000u);
      EXPECT_LT(took, 250000u);
      for (long i = 0; i < len; ++i)
        ASSERT_EQ(Part(t).Bytes()[size_t(addr + i)], data[size_t(i)]) << i;
      EXPECT_EQ(Part(t).Bytes()[size_t(addr - 1)], 0xFF);
      EXPECT_EQ(Part(t).Bytes()[size_t(addr + len)], 0xFF);
      std::vector<unsigned char> back(size_t(len) + 2, 0);
      ASSERT_EQ(e.Read(t, kDevice[t], addr, back.data(), len), 0);
      back.resize(size_t(len));
      EXPECT_EQ(back, data);
    }
  }));
}

TEST_F(EepromTest, PageWritesNeverCrossAPageBoundary) {
  // 40 bytes at 60 of a 64-byte-page part: 4 bytes at 60, then 36 at 64.
  std::vector<std::pair<uint32_t, uint32_t>> writes;  // first address, bytes
  auto& part = *i2cParts[6];
  ASSERT_TRUE(WithBuses([&](CEEProm& i2c, CEEProm&) {
    std::vector<unsigned char> d(40, 0x5A);
    uint32_t c0 = part.Commits();
    part.Fill(0);
    ASSERT_EQ(i2c.Write(6, 0xA2, 60, d.data(), 40), 0);
    EXPECT_EQ(part.Commits() - c0, 2u);
    for (int a = 60; a < 100; ++a) EXPECT_EQ(part.Bytes()[size_t(a)], 0x5A) << a;
    EXPECT_EQ(part.Bytes()[100], 0);
    EXPECT_EQ(part.Bytes()[59], 0);
  }));
}

TEST_F(EepromTest, ProtectedPartsNeedTheWriteEnableLatch) {
  auto& part = *i2cParts[2];
  ASSERT_TRUE(WithBuses([&](CEEProm& e, CEEProm&) {
    // Straight to the part without the latch: acknowledged, not stored.
    unsigned char raw[2] = {0x10, 0x77};
    CI2c8260* bus = static_cast<CI2c8260*>(e.GetBus());
    EXPECT_EQ(bus->Write(0x40, raw, 2), 0);
    EXPECT_EQ(part.Bytes()[0x10], 0xFF);
    EXPECT_FALSE(part.WriteEnabled());
    // The accessor sets the latch (0x02 at the top address, slave 0x40 | 0x3E) first.
    unsigned char b = 0x77;
    EXPECT_EQ(e.Write(2, 0x40, 0x10, &b, 1), 0);
    EXPECT_TRUE(part.WriteEnabled());
    EXPECT_EQ(part.Bytes()[0x10], 0x77);
    EXPECT_EQ(part.Bytes()[0x1FFF], 0xFF);  // the register is not the memory
    // Type 3 the same way, with slave address 0x20 | 0x0E.
    EXPECT_EQ(e.Write(3, 0x20, 0x7F0, &b, 1), 0);
    EXPECT_TRUE(i2cParts[3]->WriteEnabled());
    EXPECT_EQ(i2cParts[3]->Bytes()[0x7F0], 0x77);
  }));
}

TEST_F(EepromTest, HighAddressBitsGoIntoTheSlaveAddress) {
  i2cParts[1]->Bytes()[0x5A3] = 0xC1;
  i2cParts[1]->Bytes()[0x0A3] = 0x01;  // what a part without folding would return
  i2cParts[7]->Bytes()[0x1234] = 0xC7;
  i2cParts[2]->Bytes()[0x1E05] = 0xC2;
  ASSERT_TRUE(WithBuses([&](CEEProm& e, CEEProm&) {
    alignas(2) unsigned char v[2] = {};
    EXPECT_EQ(e.Read(1, 0x10, 0x5A3, v, 1), 0);  // slave 0x1A, word 0xA3
    EXPECT_EQ(v[0], 0xC1);
    EXPECT_EQ(e.Read(7, 0xA4, 0x1234, v, 1), 0);  // address bytes 0x12, 0x34
    EXPECT_EQ(v[0], 0xC7);
    EXPECT_EQ(e.Read(2, 0x40, 0x1E05, v, 1), 0);  // slave 0x7C, word 0x05
    EXPECT_EQ(v[0], 0xC2);
  }));
}

TEST_F(EepromTest, WriteCycleLongerThanTheLimitIsReported) {
  i2cParts[0]->SetCycleUs(70000);
  spiPart->SetCycleUs(70000);
  ASSERT_TRUE(WithBuses([&](CEEProm& i2c, CEEProm& spi) {
    unsigned char b[2] = {1, 2};
    EXPECT_EQ(i2c.Write(0, 0xA0, 0, b, 2), 0x430000);  // still not acknowledging after 50 ms
    os::delay(100);
    EXPECT_EQ(spi.Write(5, 199, 0, b, 2), 0x30000);    // still busy after 50 ms
    EXPECT_EQ(spiPart->Bytes()[1], 2);  // the data went in all the same
  }));
}

// A writer held up past a page's 50 ms (a process of higher priority that computes long, as every
// process does on a loaded host) writes later, never fails nor stops half way: the SPI part
// begins its write cycle only when the first status poll deselects it.
TEST_F(EepromTest, AWriterHeldUpPastTheLimitStillWritesEveryPage) {
  struct Hold {
    uint32_t afterMs;   // from the start of the write
    uint64_t forUs;
  };
  // In the first page's 5 ms wait, in its polling, in a later page's.
  const Hold holds[] = {{1, 120'000}, {3, 60'000}, {6, 200'000}, {11, 80'000}};
  ASSERT_TRUE(WithBuses([&](CEEProm& i2c, CEEProm& spi) {
    for (int t = 0; t < 10; ++t) {
      for (const Hold& h : holds) {
        SCOPED_TRACE(testing::Message() << "type " << t << ", held " << h.forUs << " us after " << h.afterMs << " ms");
        CEEProm& e = t == 5 ? spi : i2c;
        const long page = CEEProm::c_nPageLen[t];
        const long addr = CEEProm::c_nEEPromLen[t] / 2, len = 3 * page;
        std::vector<unsigned char> data(size_t(len), uint8_t(0x40 + t + h.afterMs));
        Part(t).Fill(0xFF);
        const uint32_t commits = Part(t).Commits();
        sim::Spawn([h] {
          os::delay(h.afterMs);
          os::compute_us(h.forUs);
        }, 5, "holder");
        const uint64_t t0 = NowUs();
        EXPECT_EQ(e.Write(t, kDevice[t], addr, data.data(), len), 0);
        EXPECT_GE(NowUs() - t0, h.forUs);   // the hold fell inside the write
        EXPECT_EQ(Part(t).Commits() - commits, 3u);
        for (long i = 0; i < len; ++i) ASSERT_EQ(Part(t).Bytes()[size_t(addr + i)], data[size_t(i)]) << i;
        os::delay(60);   // the last write cycle is over before the next case
      }
    }
  }));
}

TEST_F(EepromTest, WriteStopsAtTheFirstFailingPage) {
  ASSERT_TRUE(WithBuses([&](CEEProm& i2c, CEEProm&) {
    std::vector<unsigned char> d(10, 0x33);
    i2cParts[9]->Detach();
    EXPECT_EQ(i2c.Write(9, 0xA8, 0, d.data(), 10), 0x430000);
    i2cParts[9]->Attach();
    EXPECT_EQ(i2cParts[9]->Bytes()[0], 0xFF);
  }));
}

TEST_F(EepromTest, AbsentPartsAndBadArguments) {
  ASSERT_TRUE(WithBuses([&](CEEProm& i2c, CEEProm&) {
    alignas(2) unsigned char v[4] = {};
    EXPECT_EQ(i2c.Read(0, 0xE0, 0, v, 2), 0x430000);
    EXPECT_EQ(i2c.Read(10, 0xA0, 0, v, 2), 0x30001);
    EXPECT_EQ(i2c.Write(-1, 0xA0, 0, v, 2), 0x30001);
    EXPECT_EQ(i2c.Read(0, 0xA0, 255, v, 2), 0x30002);
    EXPECT_EQ(i2c.Write(0, 0xA0, -1, v, 1), 0x30002);
    // Sums of huge arguments must not wrap into the part.
    const long huge = std::numeric_limits<long>::max();
    EXPECT_EQ(i2c.Read(0, 0xA0, huge, v, 2), 0x30002);
    EXPECT_EQ(i2c.Write(0, 0xA0, 1, v, huge), 0x30002);
    EXPECT_EQ(i2c.Read(0, 0xA0, 256, v, 0), 0);   // nothing at the very end
    EXPECT_EQ(i2c.PageWrite(0, 0xA0, 0, v, 5), 0x30002);  // longer than a page
    EXPECT_EQ(i2c.Read(0, 0xA0, 0, v + 1, 1), 0x430007);  // the bus's own rule
    CEEProm none;
    EXPECT_EQ(none.Read(0, 0xA0, 0, v, 1), 0x10001);
    none.SetBus(i2c.GetBus());
    EXPECT_EQ(none.Read(0, 0xA0, 0, v, 2), 0);
  }));
}

TEST_F(EepromTest, SpiPartIsDeselectedAroundEveryCommand) {
  for (int i = 0; i < 100; ++i) spiPart->Bytes()[size_t(0x2F00 + i)] = uint8_t(i);
  ASSERT_TRUE(WithBuses([&](CEEProm&, CEEProm& e) {
    std::vector<unsigned char> v(100);
    EXPECT_EQ(e.Read(5, 199, 0x2F00, v.data(), 100), 0);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(v[size_t(i)], i);
    EXPECT_FALSE(spiPart->Selected());
    EXPECT_EQ(board::spi_stats().latched, 0);  // idle address
    EXPECT_EQ(board::spi_stats().lastClock, uint32_t(board::brg_clock() / 12));  // about 1 MHz
    unsigned char b = 0x99;
    EXPECT_EQ(e.Write(5, 199, 0x10, &b, 1), 0);
    // The last status read leaves the part addressed; every command starts with the idle cycle.
    EXPECT_EQ(spiPart->Status(), 0);  // write done, latch cleared
    EXPECT_EQ(spiPart->Bytes()[0x10], 0x99);
    // A failing read is not hidden behind the closing address cycle.
    alignas(2) unsigned char odd[4] = {};
    EXPECT_EQ(e.Read(5, 199, 0x10, odd + 1, 2), 0x440003);
    // An idle address in bits 8-11 is where the part is left.
    EXPECT_EQ(e.Read(5, 0x3C7, 0x10, v.data(), 1), 0);
    EXPECT_EQ(v[0], 0x99);
    EXPECT_EQ(board::spi_stats().latched, 0x00);
  }));
}

TEST_F(EepromTest, TheFiveModuleLocations) {
  // Preselector, IF section and mainboard on I2C; RF converter and synthesizer on SPI.
  // Only the receiver's own parts on the board: the mainboard's range 0x00..0x3E covers others.
  for (auto& p : i2cParts)
    if (p) p->Detach();
  spiPart->Detach();
  devices::BoardDevices board;
  board.Attach();
  ASSERT_TRUE(WithBuses([&](CEEProm& i2c, CEEProm& spi) {
    struct Loc { CEEProm* e; long type; long addr; devices::EepromBase* part; };
    Loc locs[] = {{&i2c, 2, 64, board.Module(0)}, {&spi, 5, 199, board.Module(1)},
                  {&spi, 5, 213, board.Module(2)}, {&i2c, 2, 192, board.Module(3)},
                  {&i2c, 2, 0, board.Module(4)}};
    for (auto& l : locs) {
      unsigned char id[6] = {uint8_t(l.addr), 1, 2, 3, 4, 5};
      ASSERT_EQ(l.e->Write(l.type, l.addr, 0x1000, id, 6), 0) << l.addr;
    }
    for (auto& l : locs) {
      alignas(2) unsigned char back[6] = {};
      ASSERT_EQ(l.e->Read(l.type, l.addr, 0x1000, back, 6), 0) << l.addr;
      EXPECT_EQ(back[0], uint8_t(l.addr));
      EXPECT_EQ(l.part->Bytes()[0x1000], uint8_t(l.addr));
      EXPECT_EQ(l.part->Bytes()[0x1005], 5);
    }
  }));
}

}  // namespace
