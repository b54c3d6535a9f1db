// The unit: module search on the default images and on missing, blank or foreign EEPROMs,
// instances, test-point links of this receiver, and the bus locks.
#include <gtest/gtest.h>

#include <typeindex>
#include <utility>

#include "DrvModule/modfactory.h"
#include "DrvModule/modpreselkz720.h"
#include "DrvModule/ranges.h"
#include "fakes.h"
#include "modimage/modimages.h"
#include "support/sim.h"

using namespace modtest;

namespace {

// The exact class of a module the search made.
const char* ClassOf(CModule* m) {
  if (!m) return "none";
  static const std::pair<std::type_index, const char*> kClasses[] = {
      {typeid(CModPreselKZ720), "CModPreselKZ720"},
      {typeid(CSynRfc1), "CSynRfc1"},
      {typeid(CSynRfc1TRVM), "CSynRfc1TRVM"},
      {typeid(CSynRfc2), "CSynRfc2"},
      {typeid(CSynRfc2TRVM), "CSynRfc2TRVM"},
      {typeid(CSynRfc2TRVM120MHz), "CSynRfc2TRVM120MHz"},
      {typeid(CDSPIFKZ720), "CDSPIFKZ720"},
      {typeid(CDSPIFKZ720Hw0), "CDSPIFKZ720Hw0"},
      {typeid(CDSPIFKZ720Hw4), "CDSPIFKZ720Hw4"},
      {typeid(CDSPIFKZ720Hw5), "CDSPIFKZ720Hw5"},
      {typeid(CKZ720Mainboard), "CKZ720Mainboard"},
  };
  for (const auto& [type, name] : kClasses)
    if (type == std::type_index(typeid(*m))) return name;
  return "?";
}

std::vector<uint8_t> ImageBytes(const char* name) {
  const modimage::Image* im = modimage::Find(name);
  EXPECT_NE(im, nullptr) << name;
  return im ? std::vector<uint8_t>(im->data, im->data + im->length) : std::vector<uint8_t>();
}

// A module the search should make: slot, class, name, part number, hardware code, bus address.
struct Expected {
  uint32_t slot;
  const char* cls;
  const char* name;
  uint32_t part;
  uint8_t hw;
  int32_t addr = 0;
};

// The module at e's slot, its class, name, part number and hardware code checked against e;
// null (the failure recorded) when the slot is empty.
CModule* Found(const CUnit& unit, const Expected& e) {
  CModule* m = unit.pGetInstanceById(e.slot);
  EXPECT_NE(m, nullptr) << e.slot;
  if (m == nullptr) return nullptr;
  EXPECT_STREQ(ClassOf(m), e.cls);
  EXPECT_STREQ(m->GetModuleName(), e.name);
  EXPECT_EQ(m->GetPartNumber(), e.part);
  EXPECT_EQ(m->GetHwCode(), e.hw);
  return m;
}

class SearchTest : public ::testing::Test {
 protected:
  // Puts every default image into its location.
  void LoadDefaults() {
    for (uint32_t i = 0; i < modimage::kImageCount; i++) {
      const modimage::Image& im = modimage::kImages[i];
      unit.ee->Load(unit.BusOf(im.bus), long(im.address), long(im.eepromType),
                    std::vector<uint8_t>(im.data, im.data + im.length));
    }
  }
  void Search() {
    unit.Init();
    unit.SearchAndCreateModules();
  }
  TestUnit unit;
};

TEST_F(SearchTest, DefaultImagesAreWellFormed) {
  ASSERT_EQ(modimage::kImageCount, 5u);
  CModuleData md;
  FakeBus bus{BUS_I2C};
  for (uint32_t i = 0; i < modimage::kImageCount; i++) {
    const modimage::Image& im = modimage::kImages[i];
    FakeEEProm ee;
    ee.SetBus(&bus);
    ee.Load(&bus, 1, long(im.eepromType), std::vector<uint8_t>(im.data, im.data + im.length));
    std::vector<uint8_t> buf(32768);
    ASSERT_EQ(md.ReadModuleData(&ee, long(im.eepromType), buf.data(), uint32_t(buf.size()), 1), 0) << im.name;
    MODULEDATA_BLOCK_UNION* f;
    EXPECT_EQ(md.ParseModuleData(0xFFFF, buf.data(), int32_t(buf.size()), 0, &f), int32_t(im.length) - 4);
    EXPECT_EQ(moddata::Get32(im.data + 8), im.size) << im.name;  // the whole device is the area
  }
  EXPECT_EQ(modimage::Find(1, 213), modimage::Find("synthesizer"));
  EXPECT_EQ(modimage::Find(0, 5), nullptr);
}

// The calibration blocks of the default images are taken by the tables that read them.
TEST_F(SearchTest, DefaultCalibrationBlocksAreTaken) {
  CModuleData md;
  auto blocks = [&](const char* image, uint16_t type) {
    static std::vector<uint8_t> buf;
    buf.assign(32768, 0);
    FakeBus bus{BUS_I2C};
    FakeEEProm ee;
    ee.SetBus(&bus);
    const modimage::Image* im = modimage::Find(image);
    ee.Load(&bus, 1, long(im->eepromType), std::vector<uint8_t>(im->data, im->data + im->length));
    EXPECT_EQ(md.ReadModuleData(&ee, long(im->eepromType), buf.data(), uint32_t(buf.size()), 1), 0);
    std::vector<MODULEDATA_BLOCK_UNION*> found;
    MODULEDATA_BLOCK_UNION* f;
    for (int32_t at = md.ParseModuleData(type, buf.data(), int32_t(buf.size()), 0, &f); at >= 0;
         at = md.ParseModuleData(type, buf.data(), int32_t(buf.size()), at + f->Length(), &f))
      found.push_back(f);
    return found;
  };
  CTuneBw tune;
  for (auto* b : blocks("preselector", 18018)) ASSERT_NE(tune.AddFreqRange(b, b->Bytes() + 22), nullptr);
  EXPECT_EQ(tune.GetRangeCount(), 6);
  for (int i = 0; i < 6; i++) EXPECT_TRUE(tune.GetRangeAt(i)->SetStepwidth(1000000));
  EXPECT_EQ(tune.GetRangeAt(0)->m_nTag, 1);
  CGainBlock gain;
  for (auto* b : blocks("preselector", 18091)) ASSERT_NE(gain.AddFreqRange(b, b->Bytes() + 28), nullptr);
  // the test path, 34 paths (normal, low noise, 0..31 dB), 7 bands with and without the pad
  EXPECT_EQ(gain.GetRangeCount(), 1 + 34 + 14);
  CGainGB1 rf;
  for (uint16_t t : {16121, 16122, 16123})
    for (auto* b : blocks("rfconverter", t)) ASSERT_NE(rf.AddFreqRange(b, b->Bytes() + 48), nullptr) << t;
  EXPECT_EQ(rf.GetRangeAt(1)->GetValues()[31], -3100);
  CGB1TestSpectrum comb;
  for (auto* b : blocks("synthesizer", 17004)) ASSERT_NE(comb.AddFreqRange(b, b->Bytes() + 64), nullptr);
  ASSERT_EQ(comb.GetRangeCount(), 1);
  EXPECT_EQ(comb.GetRangeAt(0)->GetCount(), 35);
  EXPECT_EQ(comb.GetRangeAt(0)->m_nCoeff, -1);  // -0.1 dB per degree
  auto pre = blocks("ifsection", 18012);
  ASSERT_EQ(pre.size(), 4u);
  for (auto* b : pre) {
    CIFPreFilter f;
    EXPECT_TRUE(f.SetData(b));
  }
  auto vg = blocks("ifsection", 18019);
  ASSERT_EQ(vg.size(), 1u);
  CVarGain v;
  EXPECT_TRUE(v.SetData(vg[0]));
  EXPECT_EQ(v.m_aTable[127], 900);
}

TEST_F(SearchTest, DefaultImagesCreateEveryModuleAtItsSlot) {
  LoadDefaults();
  Search();
  ASSERT_EQ(unit.GetInstanceCount(), 5);
  const Expected expect[] = {
      {0, "CModPreselKZ720", "PRESEL VU", 85193031, 1},   {1, "CSynRfc2TRVM", "RFCONVERTER", 52817063, 1},
      {2, "CSynRfc1TRVM", "SYNTHESIZER", 72048339, 7},    {3, "CDSPIFKZ720Hw5", "IF SECTION", 85193024, 105},
      {4, "CKZ720Mainboard", "KZ720MAIN", 85193024, 1},
  };
  uint32_t slot;
  CModule* first = unit.pGetFirstInstance(&slot);
  EXPECT_EQ(slot, 0u);  // registered in search order
  EXPECT_EQ(first, unit.pGetInstanceById(0));
  for (auto& e : expect) {
    CModule* m = Found(unit, e);
    ASSERT_NE(m, nullptr) << e.slot;
    EXPECT_EQ(m->GetStatus(), 1);
    EXPECT_TRUE(m->IsEEPromAvailable());
    EXPECT_EQ(unit.GetIdByInstance(m), long(e.slot));
  }
  auto* mb = dynamic_cast<CKZ720Mainboard*>(unit.pGetInstanceById(4));
  ASSERT_NE(mb->GetRemoteIF(0), nullptr);
  EXPECT_STREQ(mb->GetRemoteIF(0)->GetModuleName(), "REMOTE LAN");
  EXPECT_EQ(mb->GetRemoteIF(0)->GetDevAddr(), 0);
  EXPECT_EQ(unit.pGetInstance(72048339), unit.pGetInstanceById(2));
  EXPECT_EQ(unit.pGetInstance(1), nullptr);
  EXPECT_EQ(unit.i2c.m_nOpens, 1);
  EXPECT_EQ(static_cast<CUnit&>(unit).GetBus(BUS_SPI), &unit.spi);

  // The start-ups and the test points they build: board_test.cpp, on the board's models.
}

TEST_F(SearchTest, NoEEPromsGiveTheDefaultModules) {
  Search();
  ASSERT_EQ(unit.GetInstanceCount(), 4);
  EXPECT_EQ(unit.pGetInstanceById(0), nullptr);  // no preselector without its EEPROM
  const Expected expect[] = {
      {2, "CSynRfc1TRVM", "SYNTHESIZER", 72048339, 7, 213}, {1, "CSynRfc2TRVM", "RFCONVERTER", 52817063, 1, 199},
      {4, "CKZ720Mainboard", "KZ720MAIN", 85193024, 1, 0}, {3, "CDSPIFKZ720Hw5", "IF SECTION", 85193024, 105, 192},
  };
  for (auto& e : expect) {
    CModule* m = Found(unit, e);
    ASSERT_NE(m, nullptr) << e.slot;
    EXPECT_EQ(m->GetStatus(), 0);
    EXPECT_FALSE(m->IsEEPromAvailable());
    EXPECT_EQ(m->GetDevAddr(), e.addr);
    EXPECT_EQ(m->pGetIdentifier()->Version(), 2);
  }
  // The defaults come in module-list order.
  uint32_t slot;
  unit.pGetFirstInstance(&slot);
  EXPECT_EQ(slot, 2u);
  unit.pGetNextInstance(&slot);
  EXPECT_EQ(slot, 1u);
}

TEST_F(SearchTest, BlankAndCorruptEEProms) {
  LoadDefaults();
  // A blank IF-section EEPROM: found by its address, the first row with address 192.
  unit.ee->Add(&unit.i2c, 192, 2);
  // A synthesizer whose identity checksum is broken: the SPI bus has no fallback.
  auto syn = ImageBytes("synthesizer");
  syn[20] ^= 0x10;
  unit.ee->Load(&unit.spi, 213, 5, syn);
  // A mainboard whose block chain is corrupt still identifies by its identity block.
  auto mb = ImageBytes("mainboard");
  mb[60] ^= 0x01;
  unit.ee->Load(&unit.i2c, 0, 2, mb);
  Search();

  CModule* ifs = unit.pGetInstanceById(3);
  ASSERT_NE(ifs, nullptr);
  EXPECT_STREQ(ClassOf(ifs), "CDSPIFKZ720Hw5");
  EXPECT_EQ(ifs->GetPartNumber(), 85193024u);
  EXPECT_EQ(ifs->GetHwCode(), 105);
  EXPECT_EQ(ifs->GetStatus(), 0);
  EXPECT_FALSE(ifs->IsEEPromAvailable());

  CModule* s = unit.pGetInstanceById(2);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(ClassOf(s), "CSynRfc1TRVM");
  EXPECT_EQ(s->GetStatus(), 0);
  EXPECT_FALSE(s->IsEEPromAvailable());

  CModule* m = unit.pGetInstanceById(4);
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(ClassOf(m), "CKZ720Mainboard");
  EXPECT_EQ(m->GetStatus(), 1);  // its start-up on the broken chain: board_test.cpp
  EXPECT_EQ(unit.GetInstanceCount(), 5);
}

// Builds an identity-only image.
std::vector<uint8_t> Ident(uint32_t part, uint8_t hw) {
  ImageBuilder b(part, hw, 8192);
  b.End();
  return b.bytes;
}

TEST_F(SearchTest, IdentityRules) {
  // 72048339/7 at 213: CSynRfc1TRVM with status 1.
  unit.ee->Load(&unit.spi, 213, 5, Ident(72048339, 7));
  // 72048346/0 matches no row: the default synthesizer would come, but the slot is taken.
  // The RF converter location holds 72048346/0: no fallback on SPI, default RF converter.
  unit.ee->Load(&unit.spi, 199, 5, Ident(72048346, 0));
  // An unknown part on I2C at 192: found by address.
  unit.ee->Load(&unit.i2c, 192, 2, Ident(11111111, 3));
  // The preselector's identity read at the mainboard's address: second pass finds rows 33/34.
  unit.ee->Load(&unit.i2c, 0, 2, Ident(85193031, 0));
  Search();
  EXPECT_STREQ(ClassOf(unit.pGetInstanceById(2)), "CSynRfc1TRVM");
  EXPECT_EQ(unit.pGetInstanceById(2)->GetStatus(), 1);
  EXPECT_STREQ(ClassOf(unit.pGetInstanceById(1)), "CSynRfc2TRVM");
  EXPECT_EQ(unit.pGetInstanceById(1)->GetStatus(), 0);
  EXPECT_STREQ(ClassOf(unit.pGetInstanceById(3)), "CDSPIFKZ720Hw5");
  EXPECT_EQ(unit.pGetInstanceById(3)->GetStatus(), 0);
  CModule* pre = unit.pGetInstanceById(0);
  ASSERT_NE(pre, nullptr);
  EXPECT_STREQ(ClassOf(pre), "CModPreselKZ720");
  EXPECT_EQ(pre->GetDevAddr(), 0);
  EXPECT_EQ(pre->GetStatus(), 1);
  // The mainboard slot got its default.
  EXPECT_STREQ(ClassOf(unit.pGetInstanceById(4)), "CKZ720Mainboard");
  EXPECT_EQ(unit.pGetInstanceById(4)->GetStatus(), 0);
}

TEST_F(SearchTest, UnknownPartOnSpiGetsTheDefault) {
  unit.ee->Load(&unit.spi, 213, 5, Ident(72048346, 0));
  Search();
  CModule* s = unit.pGetInstanceById(2);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(ClassOf(s), "CSynRfc1TRVM");
  EXPECT_EQ(s->GetHwCode(), 7);
  EXPECT_EQ(s->GetStatus(), 0);
}

// Every row of the module list makes the class it names, under its module's name, in its slot.
TEST(ModuleList, EveryRowMakesItsClass) {
  const char* kClass[35] = {
      "CSynRfc1",           "CSynRfc1",           "CSynRfc1",           "CSynRfc1TRVM",       "CSynRfc1TRVM",
      "CSynRfc1TRVM",       "CSynRfc1TRVM",       "CSynRfc1TRVM",       "CSynRfc1TRVM",       "CSynRfc1TRVM",
      "CSynRfc1TRVM",       "CSynRfc1TRVM",       "CSynRfc1TRVM",       "CSynRfc1TRVM",       "CSynRfc1TRVM",
      "CSynRfc1TRVM",       "CSynRfc1TRVM",       "CSynRfc2",           "CSynRfc2TRVM",       "CSynRfc2TRVM",
      "CSynRfc2TRVM120MHz", "CSynRfc2TRVM120MHz", "CSynRfc2TRVM120MHz", "CSynRfc2TRVM120MHz", "CSynRfc2",
      "CKZ720Mainboard",    "CKZ720Mainboard",    "CDSPIFKZ720Hw5",     "CDSPIFKZ720Hw4",     "CDSPIFKZ720",
      "CDSPIFKZ720",        "CDSPIFKZ720",        "CDSPIFKZ720Hw0",     "CModPreselKZ720",    "CModPreselKZ720"};
  const char* kName[5] = {"PRESEL VU", "RFCONVERTER", "SYNTHESIZER", "IF SECTION", "KZ720MAIN"};
  ASSERT_EQ(CUnit::m_nModuleListLen, 35u);
  for (uint32_t i = 0; i < CUnit::m_nModuleListLen; i++) {
    const MODULELIST_TYPE& row = CUnit::ModuleList[i];
    EXPECT_STREQ(row.m_pszClass, kClass[i]) << i;
    TestUnit unit;
    bool spi = row.m_nAddress == 199 || row.m_nAddress == 213;
    unit.ee->Load(spi ? static_cast<CBus*>(&unit.spi) : &unit.i2c, row.m_nAddress, spi ? 5 : 2,
                  Ident(row.m_nPartNumber, uint8_t(row.m_nHwCode)));
    unit.Init();
    unit.SearchAndCreateModules();
    ASSERT_LT(row.m_nSlot, 5u);
    CModule* m = unit.pGetInstanceById(row.m_nSlot);
    ASSERT_NE(m, nullptr) << i;
    EXPECT_STREQ(ClassOf(m), kClass[i]) << i;
    EXPECT_STREQ(m->GetModuleName(), kName[row.m_nSlot]) << i;
    EXPECT_EQ(m->GetStatus(), 1) << i;
    EXPECT_EQ(m->GetHwCode(), row.m_nHwCode) << i;
    EXPECT_EQ(m->GetDevAddr(), row.m_nAddress) << i;
  }
}

TEST_F(SearchTest, ATakenSlotIsNotFilledTwice) {
  // Two locations identify as a preselector.
  unit.ee->Load(&unit.i2c, 64, 2, Ident(85193031, 1));
  unit.ee->Load(&unit.i2c, 192, 2, Ident(85193031, 0));
  Search();
  int presel = 0;
  uint32_t slot;
  for (CModule* m = unit.pGetFirstInstance(&slot); m; m = unit.pGetNextInstance(&slot)) presel += slot == 0;
  EXPECT_EQ(presel, 1);
  EXPECT_EQ(unit.pGetInstanceById(0)->GetDevAddr(), 64);
  // The second location yields nothing of its own; the IF slot gets its default.
  EXPECT_EQ(unit.pGetInstanceById(3)->GetStatus(), 0);
  EXPECT_EQ(unit.GetInstanceCount(), 5);

  // A second search adds nothing.
  unit.SearchAndCreateModules();
  EXPECT_EQ(unit.GetInstanceCount(), 5);
}

TEST_F(SearchTest, InstanceTable) {
  LoadDefaults();
  Search();
  CModule* rfc = unit.RemoveInstanceById(1);
  ASSERT_NE(rfc, nullptr);
  std::vector<uint32_t> order;
  uint32_t slot;
  for (CModule* m = unit.pGetFirstInstance(&slot); m; m = unit.pGetNextInstance(&slot)) order.push_back(slot);
  EXPECT_EQ(order, (std::vector<uint32_t>{0, 4, 2, 3}));
  EXPECT_EQ(unit.RemoveInstanceById(1), nullptr);
  EXPECT_EQ(unit.RemoveInstance(rfc), nullptr);
  EXPECT_EQ(unit.GetIdByInstance(rfc), -1);

  CModule* syn = unit.pGetInstanceById(2);
  EXPECT_EQ(unit.ExchangeInstanceById(2, rfc), syn);
  EXPECT_EQ(unit.pGetInstanceById(2), rfc);
  EXPECT_EQ(unit.ExchangeInstance(rfc, syn), rfc);
  EXPECT_EQ(unit.ExchangeInstance(rfc, syn), nullptr);
  delete rfc;

  StubModule filler;
  int added = 0;
  for (int i = 0; i < 50; i++) added += unit.AddInstance(&filler, 9);
  EXPECT_EQ(added, CUnit::kMaxInstances - 4);
  EXPECT_EQ(unit.GetInstanceCount(), CUnit::kMaxInstances);
  // The filler is shared between entries: drop them before the unit goes.
  while (unit.RemoveInstanceById(9)) {
  }
  EXPECT_EQ(unit.GetInstanceCount(), 4);
}

// ---- bus locks ------------------------------------------------------------------------------------

class BusLockTest : public sim::Sim {};

TEST_F(BusLockTest, RecursiveLockPerBus) {
  TestUnit unit;
  unit.Init();
  os::Pid me = 0;
  bool otherHad = false;
  ASSERT_TRUE(sim::RunInProcess([&] {
    me = os::current_process();
    EXPECT_EQ(unit.GetBus(BUS_I2C), &unit.i2c);
    EXPECT_EQ(static_cast<CKZ9xxUnit&>(unit).GetBus(BUS_I2C), &unit.i2c);
    unit.ReleaseBus(&unit.i2c);
    EXPECT_EQ(unit.GetBusOwner(BUS_I2C), me);  // still held once
    EXPECT_EQ(unit.GetBusNesting(BUS_I2C), 1);
    // Another process waits until the bus is given back.
    os::Pid other = sim::Spawn(
        [&] {
          unit.GetBus(BUS_I2C);
          otherHad = true;
          unit.ReleaseBus(&unit.i2c);
        },
        10, "other");
    os::delay(10);
    EXPECT_FALSE(otherHad);
    unit.ReleaseBus(&unit.i2c);
    os::delay(10);
    EXPECT_TRUE(otherHad);
    (void)other;
    // The unlocked access never waits.
    EXPECT_EQ(static_cast<CUnit&>(unit).GetBus(BUS_I2C), &unit.i2c);
    FakeBus stranger{BUS_I2C};
    unit.ReleaseBus(&stranger);  // not in the table: ignored
  }));
  EXPECT_EQ(unit.GetBusOwner(BUS_I2C), 0u);
}

}  // namespace
