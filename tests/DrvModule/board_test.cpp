// The module search on the simulated board: the receiver's own buses and EEPROM accessor reach
// EEPROM models holding the default images.
#include <gtest/gtest.h>

#include <memory>

#include "DrvLowLevel/bus8260.h"
#include "DrvLowLevel/hostbus.h"
#include "DrvLowLevel/i2c8260.h"
#include "DrvLowLevel/spi8260.h"
#include "DrvModule/modfactory.h"
#include "DrvModule/unit.h"
#include "OSLayer/timeout.h"
#include "board/cpmclock.h"
#include "devices/population.h"
#include "modimage/modimages.h"
#include "support/sim.h"

namespace {

class BoardSearchTest : public sim::Sim {
 protected:
  void SetUp() override {
    sim::Sim::SetUp();
    CTimeout::SetTimebase(uint32_t(os::timebase_freq()));
    CBus8260::m_nSysclk = int32_t(board::brg_clock());
    CBus8260::m_nCpmclk = int32_t(board::cpm_clock());
    CI2c8260::m_bOpen = 0;
    CSPI8260::m_bOpen = 0;
    CHostBus::m_bOpen = 0;
    // As the program does: the board's parts in place, each loaded with its module's image.
    devs = std::make_unique<devices::BoardDevices>();
    devs->Attach();
    for (uint32_t i = 0; i < modimage::kImageCount; i++) {
      const modimage::Image& im = modimage::kImages[i];
      devices::EepromBase* part = devs->Module(int(im.slot));
      ASSERT_NE(part, nullptr) << im.name;
      ASSERT_EQ(part->Type(), int(im.eepromType)) << im.name;
      part->Load(im.data, im.length);
    }
  }
  void TearDown() override {
    devs->Detach();
    devs.reset();
    sim::Sim::TearDown();
  }
  devices::EepromBase* Part(const char* name) { return devs->Module(int(modimage::Find(name)->slot)); }
  std::unique_ptr<devices::BoardDevices> devs;
};

TEST_F(BoardSearchTest, FindsEveryModuleAndWritesBack) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    auto unit = std::make_unique<CKZ720Unit>();
    EXPECT_NE(unit->Init(), nullptr);  // the driver of this receiver
    unit->SearchAndCreateModules();
    ASSERT_EQ(unit->GetInstanceCount(), 5);
    const char* names[5] = {"PRESEL VU", "RFCONVERTER", "SYNTHESIZER", "IF SECTION", "KZ720MAIN"};
    for (uint32_t s = 0; s < 5; s++) {
      CModule* m = unit->pGetInstanceById(s);
      ASSERT_NE(m, nullptr) << s;
      EXPECT_STREQ(m->GetModuleName(), names[s]);
      EXPECT_EQ(m->GetStatus(), 1) << s;
      EXPECT_EQ(m->Init(), 0) << s;
    }
    EXPECT_EQ(unit->pGetInstanceById(4)->GetTestpointCount(), 12);
    EXPECT_EQ(unit->pGetInstanceById(3)->GetTestpointCount(), 6);

    // The LAN module's settings go into the mainboard's EEPROM behind its last block.
    CModule* mb = unit->pGetInstanceById(4);
    ASSERT_EQ(mb->ReadModuleData(), 0);
    MODULEDATA_BLOCK_UNION* end;
    int32_t at = mb->ParseModuleData(0xFFFF, 0, &end);
    ASSERT_GT(at, 44);
    alignas(4) uint8_t blk[12] = {};
    moddata::Put16(blk, 18035);
    moddata::Put16(blk + 2, 12);
    moddata::Put16(blk + 8, 1);
    ASSERT_EQ(mb->AppendOrOverwriteBlock(reinterpret_cast<MODULEDATA_BLOCK_UNION*>(blk)), 0);
    const auto& mem = Part("mainboard")->Bytes();
    EXPECT_EQ(moddata::Get16(&mem[at]), 18035);
    EXPECT_EQ(moddata::Get16(&mem[at + 12]), 0xFFFF);
    EXPECT_EQ(moddata::Get16(&mem[at + 14]), 0);
    ASSERT_EQ(mb->ReadModuleData(), 0);
    MODULEDATA_BLOCK_UNION* found;
    EXPECT_EQ(mb->ParseModuleData(18035, 0, &found), at);
    // Overwritten in place the second time.
    moddata::Put16(blk + 8, 0);
    ASSERT_EQ(mb->AppendOrOverwriteBlock(reinterpret_cast<MODULEDATA_BLOCK_UNION*>(blk)), 0);
    EXPECT_EQ(moddata::Get16(&mem[at + 8]), 0);
    EXPECT_EQ(moddata::Get16(&mem[at + 12]), 0xFFFF);
  }));
}

TEST_F(BoardSearchTest, AMissingPartLeavesItsSlotToTheDefault) {
  devs->rfConverter.Detach();
  devs->synthesizer.Detach();
  ASSERT_TRUE(sim::RunInProcess([&] {
    auto unit = std::make_unique<CKZ720Unit>();
    unit->Init();
    unit->SearchAndCreateModules();
    ASSERT_EQ(unit->GetInstanceCount(), 5);
    for (uint32_t s : {1u, 2u}) {
      CModule* m = unit->pGetInstanceById(s);
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->GetStatus(), 0);
      EXPECT_FALSE(m->IsEEPromAvailable());
    }
    EXPECT_STREQ(static_cast<CModulePlaceholder*>(unit->pGetInstanceById(2))->GetClassName(), "CSynRfc1TRVM");
    EXPECT_EQ(unit->pGetInstanceById(0)->GetStatus(), 1);
  }));
}

}  // namespace
