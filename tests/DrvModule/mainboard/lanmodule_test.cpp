// The LAN module: defaults, its blocks in the processor board's EEPROM, the setters, the
// strict reading of stored addresses and the Ethernet driver's configuration, which reaches
// only the simulated interface.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "DrvModule/fakes.h"
#include "DrvModule/lanmodule.h"
#include "board/fcceth.h"
#include "support/sim.h"

namespace {

using modtest::ImageBuilder;
using modtest::Payload;

// Checks the LAN module against a fake EEPROM and a simulated Ethernet interface. A case builds an
// image of typed blocks, and Run makes the unit and the module on it inside a simulated process,
// calls the body there and releases both again. The body starts the module with Init and then
// compares three places that must agree: the getters, the bytes in the EEPROM and the state of the
// interface. That interface state is shared by all cases, so it is reset before each test, and
// again wherever one test runs several drivers set-ups that depend on it.
class LanTest : public sim::Sim {
 protected:
  void SetUp() override {
    sim::Sim::SetUp();
    fcceth::ResetInterface();
  }
  // Makes the unit and the module on an EEPROM holding the image (none: no EEPROM at all).
  void Make(const std::vector<uint8_t>* image) {
    unit = std::make_unique<modtest::TestUnit>();
    unit->Init();
    MODULEDATA_IDENT_TYPE id{};
    if (image) {
      // Set only when an image is given, so a body run without one must not use dev or Find.
      dev = &unit->ee->Load(unit->BusOf(0), 0, 2, *image);
      // The identifier is the start of the image itself, so the image must be at least as long as
      // m_aRaw.
      std::memcpy(id.m_aRaw, image->data(), sizeof id.m_aRaw);
    }
    lan.reset(static_cast<CRemoteIFFastEthernet*>(CRemoteIFFastEthernet::CreateModule(
        unit.get(), BUS_I2C, image ? CEEProm::EEPROM_TYPE2 : CEEProm::EEPROM_NONE, 0, &id)));
  }
  // An ASSERT that fails inside the body returns from the body only, so the module and the unit
  // are still released below.
  void Run(const std::vector<uint8_t>* image, const std::function<void()>& body) {
    ASSERT_TRUE(sim::RunInProcess([&] {
      Make(image);
      body();
      // The module was created on the unit's pointer, so it goes first.
      lan.reset();
      unit.reset();
    }));
  }
  // The block of a type in the EEPROM (offset), or -1.
  long Find(uint16_t type) {
    // Blocks start at offset 44. Each begins with its type and then its length, 16 bits each, and
    // the length includes the 8-byte head, so adding it leads to the next block.
    uint32_t off = 44;
    while (off + 8 <= dev->mem.size()) {
      uint16_t t = moddata::Get16(&dev->mem[off]), len = moddata::Get16(&dev->mem[off + 2]);
      // Type 0xFFFF ends the list. A length of 0 must end it too, or off would never advance and
      // the loop would not finish.
      if (t == 0xFFFF || len == 0) break;
      if (t == type) return long(off);
      off += len;
    }
    return -1;
  }
  static std::vector<uint8_t> Image(const std::function<void(ImageBuilder&)>& blocks = {}) {
    ImageBuilder b(85193024, 1);
    if (blocks) blocks(b);
    // The end mark goes after the caller's blocks, since it closes the list.
    b.End();
    return b.bytes;
  }

  std::unique_ptr<modtest::TestUnit> unit;
  std::unique_ptr<CRemoteIFFastEthernet> lan;
  modtest::FakeEEProm::Dev* dev = nullptr;
};

TEST_F(LanTest, DefaultsAreStoredWhenTheEEPromHasNoLanBlocks) {
  auto img = Image();
  Run(&img, [&] {
    lan->Init();
    const uint8_t mac[6] = {0x02, 0xA7, 0x3C, 0x10, 0x01, 0x14};
    EXPECT_EQ(std::memcmp(lan->GetEthernetAddress(), mac, 6), 0);
    EXPECT_TRUE(lan->IsDefaultAddress());
    EXPECT_STREQ(lan->GetLanAddress(), "172.016.002.004");
    EXPECT_STREQ(lan->GetLanSubnetmask(), "255.255.000.000");
    EXPECT_STREQ(lan->GetLanGateway(), "172.016.002.001");
    EXPECT_EQ(lan->GetLanPort(), 5555u);
    EXPECT_EQ(lan->GetLanAutoConfig(), 1);
    EXPECT_EQ(lan->GetIPTraceServer(), 0u);
    EXPECT_TRUE(lan->IsInitialized());
    // The image held no such block, so finding one now shows that Init wrote the defaults back.
    long at = Find(18033);
    ASSERT_GE(at, 0);
    const uint8_t* b = &dev->mem[size_t(at)];
    // 60 is the head of 8, the port of 4 and three texts of 16. The port is therefore at 8 and the
    // texts are at 12, 28 and 44.
    EXPECT_EQ(moddata::Get16(b + 2), 60);
    EXPECT_EQ(moddata::Get32(b + 8), 5555u);
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 12), "172.016.002.004");
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 28), "255.255.000.000");
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 44), "172.016.002.001");
    long ac = Find(18035);
    ASSERT_GE(ac, 0);
    // 12 is the head of 8 and two 16-bit words, the mode being the first of them at offset 8.
    EXPECT_EQ(moddata::Get16(&dev->mem[size_t(ac) + 2]), 12);
    EXPECT_EQ(moddata::Get16(&dev->mem[size_t(ac) + 8]), 1);
    // the driver was configured, on the simulated interface only
    const auto& s = fcceth::Interface();
    EXPECT_TRUE(s.initialised);
    EXPECT_EQ(s.unit, 2u);
    EXPECT_FALSE(s.open);
    EXPECT_EQ(std::memcmp(s.mac, mac, 6), 0);
    EXPECT_TRUE(s.fullDuplex);
    EXPECT_TRUE(lan->IsFullDuplex());
    EXPECT_EQ(s.biosName, "FCCETH");
  });
}

TEST_F(LanTest, StoredBlocksAreTaken) {
  auto img = Image([](ImageBuilder& b) {
    // The block holds the address with its last byte first: 11 22 33 44 55 66 must come out as 66
    // 55 44 33 22 11.
    b.Block(18030, Payload().u8(0x11).u8(0x22).u8(0x33).u8(0x44).u8(0x55).u8(0x66).b);
    b.Block(18031, Payload().u32(0xAC100263).b);
    b.Block(18033, Payload().u32(6001).text("010.001.002.003", 16).text("255.000.000.000", 16).text("010.001.002.254", 16).b);
    b.Block(18035, Payload().u16(2).u16(0).b);
  });
  Run(&img, [&] {
    lan->Init();
    const uint8_t mac[6] = {0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(std::memcmp(lan->GetEthernetAddress(), mac, 6), 0);
    EXPECT_FALSE(lan->IsDefaultAddress());
    EXPECT_EQ(lan->GetIPTraceServer(), 0xAC100263u);
    EXPECT_EQ(lan->GetLanPort(), 6001u);
    EXPECT_STREQ(lan->GetLanAddress(), "010.001.002.003");
    EXPECT_STREQ(lan->GetLanSubnetmask(), "255.000.000.000");
    EXPECT_STREQ(lan->GetLanGateway(), "010.001.002.254");
    EXPECT_EQ(lan->GetLanAutoConfig(), 2);
    EXPECT_EQ(dev->writes, 0);   // nothing written back
    EXPECT_EQ(std::memcmp(fcceth::Interface().mac, mac, 6), 0);
    // zero-padded parts are decimal: 010 is ten
    EXPECT_EQ(CRemoteIFEthernet::ParseDotted(lan->GetLanAddress()), 0x0A010203u);
  });
}

TEST_F(LanTest, UnknownStoredModeFallsBackToTheDefault) {
  // 0 is a valid mode and must not be taken for a missing one, while 7, -1 and 3 lie outside the
  // range and give the default 1. -1 is stored as 0xFFFF, so the value has to be judged as signed
  // or against an upper limit.
  for (int16_t v : {int16_t(7), int16_t(-1), int16_t(3), int16_t(0)}) {
    auto img = Image([v](ImageBuilder& b) { b.Block(18035, Payload().u16(uint16_t(v)).u16(0).b); });
    Run(&img, [&] {
      lan->Init();
      EXPECT_EQ(lan->GetLanAutoConfig(), v == 0 ? 0 : 1) << v;
    });
  }
}

TEST_F(LanTest, FullLengthStoredTextsAreBoundedAndTerminated) {
  auto img = Image([](ImageBuilder& b) {
    // The first two texts fill all 16 bytes and leave no room for a terminator. The module must
    // keep 15 characters and end them itself, or strlen would run on into the next field.
    b.Block(18033, Payload().u32(5555).text("1234567890123456", 16).text("ABCDEFGHIJKLMNOP", 16).text("x", 16).b);
    b.Block(18030, Payload().u8(1).u8(2).b);   // too short: refused
  });
  Run(&img, [&] {
    lan->Init();
    EXPECT_EQ(std::strlen(lan->GetLanAddress()), 15u);
    EXPECT_STREQ(lan->GetLanAddress(), "123456789012345");
    EXPECT_STREQ(lan->GetLanSubnetmask(), "ABCDEFGHIJKLMNO");
    EXPECT_STREQ(lan->GetLanGateway(), "x");
    // The refused address block carries 2 bytes instead of 6, and the default address stays in use
    // rather than a half-filled one.
    EXPECT_TRUE(lan->IsDefaultAddress());
    EXPECT_GE(lan->GetRefusedBlocks(), 1);
  });
}

TEST_F(LanTest, SettersWriteTheEEPromFirst) {
  auto img = Image();
  Run(&img, [&] {
    lan->Init();
    EXPECT_EQ(lan->SetLanAddress(reinterpret_cast<const signed char*>("10.0.0.1")), 0);
    EXPECT_STREQ(lan->GetLanAddress(), "10.0.0.1");
    long at = Find(18033);
    ASSERT_GE(at, 0);
    const uint8_t* b = &dev->mem[size_t(at)];
    // Changing one field rewrites a block that holds four, so the port and the other two texts are
    // checked to have survived.
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 12), "10.0.0.1");
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 28), "255.255.000.000");
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 44), "172.016.002.001");
    EXPECT_EQ(moddata::Get32(b + 8), 5555u);
    // the bytes after the text are zero
    for (int i = 12 + 8; i < 28; ++i) EXPECT_EQ(b[i], 0) << i;

    EXPECT_EQ(lan->SetLanGateway(reinterpret_cast<const signed char*>("10.0.0.254")), 0);
    EXPECT_EQ(lan->SetLanSubnetmask(reinterpret_cast<const signed char*>("255.0.0.0")), 0);
    EXPECT_EQ(lan->SetLanPort(6000), 0);
    EXPECT_EQ(lan->SetLanAutoConfig(0), 0);
    b = &dev->mem[size_t(Find(18033))];
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 44), "10.0.0.254");
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 28), "255.0.0.0");
    EXPECT_EQ(moddata::Get32(b + 8), 6000u);
    EXPECT_EQ(lan->GetLanPort(), 6000u);
    // The mode has a block of its own, so it is looked up separately from the addresses and the
    // port.
    EXPECT_EQ(moddata::Get16(&dev->mem[size_t(Find(18035)) + 8]), 0);

    // a client text of 15 characters without its end is read no further
    const char fifteen[15] = {'1', '9', '2', '.', '1', '6', '8', '.', '1', '0', '0', '.', '2', '0', '0'};
    EXPECT_EQ(lan->SetLanAddress(reinterpret_cast<const signed char*>(fifteen)), 0);
    EXPECT_STREQ(lan->GetLanAddress(), "192.168.100.200");
    // a longer one is cut to the field
    EXPECT_EQ(lan->SetLanGateway(reinterpret_cast<const signed char*>("1234567890123456789")), 0);
    EXPECT_STREQ(lan->GetLanGateway(), "123456789012345");

    // a failing write changes nothing
    dev->failWrites = true;
    // A setter must report the failure and keep its old value, otherwise the running settings and
    // the EEPROM would differ until the next start.
    EXPECT_NE(lan->SetLanPort(7000), 0);
    EXPECT_EQ(lan->GetLanPort(), 6000u);
    EXPECT_NE(lan->SetLanAddress(reinterpret_cast<const signed char*>("1.2.3.4")), 0);
    EXPECT_STREQ(lan->GetLanAddress(), "192.168.100.200");
    EXPECT_NE(lan->SetLanAutoConfig(2), 0);
    EXPECT_EQ(lan->GetLanAutoConfig(), 0);
    dev->failWrites = false;

    // the trace server is stored and taken at the next start
    EXPECT_EQ(lan->SetIPTraceServer(0x0A000002), 0);
    EXPECT_EQ(lan->GetIPTraceServer(), 0u);
    lan->Init();
    EXPECT_EQ(lan->GetIPTraceServer(), 0x0A000002u);
    EXPECT_STREQ(lan->GetLanAddress(), "192.168.100.200");
  });
}

TEST_F(LanTest, WithoutEEPromDefaultsStayAndSettersRefuse) {
  Run(nullptr, [&] {
    lan->Init();
    EXPECT_EQ(lan->GetLanPort(), 5555u);
    // With nowhere to store a value, a setter returns -1 and leaves the default in force. The
    // missing EEPROM alone raises no module error.
    EXPECT_EQ(lan->SetLanPort(6000), -1);
    EXPECT_EQ(lan->GetLanPort(), 5555u);
    EXPECT_EQ(lan->SetLanAddress(reinterpret_cast<const signed char*>("10.0.0.1")), -1);
    EXPECT_STREQ(lan->GetLanAddress(), "172.016.002.004");
    EXPECT_EQ(lan->SetLanAutoConfig(2), -1);
    EXPECT_EQ(lan->SetIPTraceServer(1), -1);
    EXPECT_EQ(lan->GetModuleError().m_nType, 0);
  });
}

TEST_F(LanTest, DuplexFromThePhyAdvertisement) {
  struct Case {
    // Full duplex follows from bit 0x0040 or bit 0x0100, the two full-duplex abilities in the
    // PHY's advertisement. 0x00A1 has only 0x0080 and 0x0020 besides its lowest bit, so it gives
    // half duplex.
    uint16_t advert;
    bool full;
  } cases[] = {{0x01E1, true}, {0x00A1, false}, {0x0041, true}, {0x0101, true}, {0x0021, false}};
  for (const auto& c : cases) {
    fcceth::ResetInterface();
    // Set after the reset, which would wipe it, and before Init, which reads it.
    fcceth::Interface().phyAdvert = c.advert;
    Run(nullptr, [&] {
      lan->Init();
      EXPECT_EQ(lan->IsFullDuplex(), c.full) << c.advert;
      EXPECT_EQ(fcceth::Interface().fullDuplex, c.full) << c.advert;
    });
  }
}

TEST_F(LanTest, DriverFailuresAreFatal) {
  struct Case {
    // A pointer to the fault flag lets one loop switch on a different failure in each round, and
    // each failure has its own fatal code.
    bool fcceth::SimulatedInterface::*fault;
    uint32_t code;
  } cases[] = {{&fcceth::SimulatedInterface::failOpen, 0x48014A},
               {&fcceth::SimulatedInterface::failSetConf, 0x480145},
               {&fcceth::SimulatedInterface::failClose, 0x480140},
               {&fcceth::SimulatedInterface::failInstall, 0x480183}};
  for (const auto& c : cases) {
    fcceth::ResetInterface();
    fcceth::Interface().*c.fault = true;
    uint32_t code = 0;
    // The hook refers to the local variable code, so it is removed below before code goes out of
    // scope.
    os::set_fatal_hook([&](uint32_t cd, uint32_t) { code = cd; });
    std::unique_ptr<modtest::TestUnit> u;
    CRemoteIFFastEthernet* m = nullptr;
    // Run is not used because it asserts the process result, which is not checked here. The unit
    // and the module are held outside the process so that they can be released after a fatal error
    // has cut Init short.
    sim::RunInProcess([&] {
      u = std::make_unique<modtest::TestUnit>();
      u->Init();
      MODULEDATA_IDENT_TYPE id{};
      m = static_cast<CRemoteIFFastEthernet*>(
          CRemoteIFFastEthernet::CreateModule(u.get(), BUS_I2C, CEEProm::EEPROM_NONE, 0, &id));
      m->Init();
    });
    EXPECT_EQ(code, c.code);
    os::set_fatal_hook(nullptr);
    // As in Run, the module goes before the unit it was created on.
    delete m;
    u.reset();
  }
}

TEST(LanAddress, DottedTextsAreReadAsDecimalOnly) {
  struct Case {
    const char* text;
    uint32_t addr;
  } cases[] = {{"172.016.002.004", 0xAC100204}, {"172.16.2.4", 0xAC100204}, {"010.000.000.008", 0x0A000008},
               {"008.009.010.011", 0x08090A0B}, {"255.255.255.255", 0xFFFFFFFF}, {"0.0.0.0", 0},
               {"1.2.3", 0xFFFFFFFF},          {"256.1.1.1", 0xFFFFFFFF},    {"1.2.3.4.5", 0xFFFFFFFF},
               {"a.b.c.d", 0xFFFFFFFF},         {"1..2.3", 0xFFFFFFFF},       {"", 0xFFFFFFFF},
               {"1.2.3.0004", 0xFFFFFFFF},      {"0x1.2.3.4", 0xFFFFFFFF},    {" 1.2.3.4", 0xFFFFFFFF},
               {"1.2.3.4 ", 0xFFFFFFFF},        {"-1.2.3.4", 0xFFFFFFFF}};
  for (const auto& c : cases) EXPECT_EQ(CRemoteIFEthernet::ParseDotted(c.text), c.addr) << c.text;
  EXPECT_EQ(CRemoteIFEthernet::ParseDotted(nullptr), 0xFFFFFFFFu);
  // Four parts of three digits, three dots and the terminator fill exactly 16 bytes.
  char out[16];
  CRemoteIFEthernet::PrintDotted(0x0A000108, out);
  EXPECT_STREQ(out, "010.000.001.008");
  CRemoteIFEthernet::PrintDotted(0xFFFFFFFF, out);
  EXPECT_STREQ(out, "255.255.255.255");
}

}  // namespace
