// Raw access to the module EEPROMs through the driver, on the simulated board with the default
// images: only the EEPROMs of modules the unit found, within the part, and never a write that
// would leave an identity block the module search refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "DrvInterface/hwdrvkz720.h"
#include "DrvLowLevel/busfixture.h"
#include "DrvModule/modeeproms.h"
#include "DrvModule/unit.h"
#include "OSLayer/timeout.h"
#include "devices/eeprom.h"
#include "modimage/modimages.h"

namespace {

class EEPromAccessTest : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    parts = modtest::AttachModuleEeproms();
  }
  void TearDown() override {
    parts.clear();
    BusTest::TearDown();
  }
  devices::EepromBase* Part(const char* name) {
    for (uint32_t i = 0; i < modimage::kImageCount; i++)
      if (std::strcmp(modimage::kImages[i].name, name) == 0) return parts[i].get();
    return nullptr;
  }
  std::vector<std::unique_ptr<devices::EepromBase>> parts;
};

TEST_F(EEPromAccessTest, ReadsAndWritesOnlyWhatIsSafe) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    auto unit = std::make_unique<CKZ720Unit>();
    CHwDrvBase* drv = unit->Init();
    ASSERT_NE(drv, nullptr);
    unit->SearchAndCreateModules();

    // 0x50C7: type 5 at 199, the RF converter on SPI; 0x2040: type 2 at 64, the preselector.
    uint8_t buf[64] = {};
    ASSERT_EQ(drv->GetEEProm(0x50C7, 0, 44, buf), 0);
    EXPECT_EQ(std::memcmp(buf, Part("rfconverter")->Bytes().data(), 44), 0);
    ASSERT_EQ(drv->GetEEProm(0x2040, 100, 20, buf), 0);
    EXPECT_EQ(std::memcmp(buf, Part("preselector")->Bytes().data() + 100, 20), 0);

    // No module there, no such type, outside the part (type 2 holds 8192 bytes).
    EXPECT_EQ(Part("preselector")->Size(), 8192u);
    EXPECT_EQ(drv->GetEEProm(0x2041, 0, 4, buf), CHwDrvBase::kErrEEPromType);
    EXPECT_EQ(drv->GetEEProm(0xA040, 0, 4, buf), CHwDrvBase::kErrEEPromType);
    EXPECT_EQ(drv->GetEEProm(0xF040, 0, 4, buf), CHwDrvBase::kErrEEPromType);
    EXPECT_EQ(drv->GetEEProm(0x5040, 0, 4, buf), CHwDrvBase::kErrEEPromType);  // right device, wrong type
    EXPECT_EQ(drv->GetEEProm(0x2040, 8184, 9, buf), CHwDrvBase::kErrEEPromRange);
    EXPECT_EQ(drv->GetEEProm(0x2040, -1, 4, buf), CHwDrvBase::kErrEEPromRange);
    EXPECT_EQ(drv->GetEEProm(0x2040, 8184, 8, buf), 0);

    // Data behind the identity may be written.
    std::vector<uint8_t> before = Part("preselector")->Bytes();
    const uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(drv->SetEEProm(0x2040, 2000, 4, data), 0);
    EXPECT_EQ(Part("preselector")->Bytes()[2001], 2);
    // Breaking the identity is refused and changes nothing.
    const uint8_t zero[2] = {0, 0};
    before = Part("preselector")->Bytes();
    EXPECT_EQ(drv->SetEEProm(0x2040, 0, 2, zero), CHwDrvBase::kErrEEPromIdent);
    EXPECT_EQ(drv->SetEEProm(0x2040, 12, 2, zero), CHwDrvBase::kErrEEPromIdent);  // checksum no longer fits
    EXPECT_EQ(drv->SetEEProm(0x2040, 8190, 4, data), CHwDrvBase::kErrEEPromRange);
    EXPECT_EQ(Part("preselector")->Bytes(), before);
    // The same identity written back is fine.
    EXPECT_EQ(drv->SetEEProm(0x2040, 0, 44, before.data()), 0);
    EXPECT_EQ(Part("preselector")->Bytes(), before);
  }));
}

// A raw write is a change of the part as a block update is: kept (--state) once, when it has
// returned, over however many pages it spans; a refused one keeps nothing.
TEST_F(EEPromAccessTest, ARawWriteIsKeptOnceItIsWhole) {
  devices::EepromBase* pre = Part("preselector");
  std::vector<std::vector<uint8_t>> kept;
  pre->OnCommit = [&] { kept.push_back(pre->Bytes()); };
  ASSERT_TRUE(sim::RunInProcess([&] {
    auto unit = std::make_unique<CKZ720Unit>();
    CHwDrvBase* drv = unit->Init();
    ASSERT_NE(drv, nullptr);
    unit->SearchAndCreateModules();
    kept.clear();
    std::vector<uint8_t> data(40);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0xA0 + i);
    const uint32_t cycles = pre->Commits();
    ASSERT_EQ(drv->SetEEProm(0x2040, 2020, uint32_t(data.size()), data.data()), 0);
    EXPECT_GT(pre->Commits(), cycles + 1);   // several pages ...
    ASSERT_EQ(kept.size(), 1u);              // ... kept once, whole
    EXPECT_EQ(std::vector<uint8_t>(kept[0].begin() + 2020, kept[0].begin() + 2060), data);
    EXPECT_FALSE(pre->Changed());
    const uint8_t zero[2] = {0, 0};
    EXPECT_EQ(drv->SetEEProm(0x2040, 0, 2, zero), CHwDrvBase::kErrEEPromIdent);
    EXPECT_EQ(kept.size(), 1u);
  }));
  pre->OnCommit = nullptr;
}

}  // namespace
