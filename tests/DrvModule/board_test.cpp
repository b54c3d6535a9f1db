// The module search on the simulated board: the receiver's own buses and EEPROM accessor reach
// EEPROM models holding the default images, and the modules it makes start up on the board's
// device models.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "DrvInterface/hwdrvkz720.h"
#include "DrvLowLevel/busfixture.h"
#include "DrvModule/modfactory.h"
#include "DrvModule/synrfc1trvm.h"
#include "DrvModule/unit.h"
#include "OSLayer/timeout.h"
#include "OSLayer/timesrv.h"
#include "devices/population.h"
#include "devices/statefile.h"
#include "fakes.h"
#include "modimage/modimages.h"
#include "scene/scene.h"

namespace {

class BoardSearchTest : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    // As the program does: the board's parts in place, each loaded with its module's image.
    devs = std::make_unique<devices::BoardDevices>();
    devs->Attach();
    devs->PlugIfDsp(&scene::Current());
    for (uint32_t i = 0; i < modimage::kImageCount; i++) {
      const modimage::Image& im = modimage::kImages[i];
      devices::EepromBase* part = devs->Module(int(im.slot));
      ASSERT_NE(part, nullptr) << im.name;
      ASSERT_EQ(part->Type(), int(im.eepromType)) << im.name;
      part->Load(im.data, im.length);
    }
  }
  void TearDown() override {
    pTimeServer = nullptr;  // its process ended with the test
    devs->Detach();
    devs.reset();
    BusTest::TearDown();
  }
  devices::EepromBase* Part(const char* name) { return devs->Module(int(modimage::Find(name)->slot)); }
  // In a process: the unit's search, then the start-up as the receiver runs it (the LAN side
  // first, then every module through the driver).
  std::unique_ptr<CKZ720Unit> SearchAndStart() {
    TimeServer.Init();
    pTimeServer = &TimeServer;
    auto unit = std::make_unique<CKZ720Unit>();
    drv = dynamic_cast<CHwDrvKZ720*>(unit->Init());
    EXPECT_NE(drv, nullptr);
    unit->SearchAndCreateModules();
    if (!drv) return unit;
    EXPECT_EQ(drv->InitRemoteIF(&rx), 1);
    EXPECT_EQ(drv->Init(&rx), 0);
    return unit;
  }
  struct Receiver : CHwDrvClient {
    void InitCallback(CModule* m, uint32_t slot) override { slots.push_back(slot); }
    std::vector<uint32_t> slots;
  } rx;
  std::unique_ptr<devices::BoardDevices> devs;
  CHwDrvKZ720* drv = nullptr;  // the driver of the last SearchAndStart
};

TEST_F(BoardSearchTest, FindsEveryModuleAndWritesBack) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    auto unit = SearchAndStart();
    ASSERT_EQ(unit->GetInstanceCount(), 5);
    EXPECT_EQ(rx.slots.size(), 5u);
    // Each module of the class its identity names, with the test points its data give.
    struct {
      const std::type_info& cls;
      const char* name;
      int32_t testpoints;
    } expect[5] = {{typeid(CModPreselKZ720), "PRESEL VU", 6},
                   {typeid(CSynRfc2TRVM), "RFCONVERTER", 13},
                   {typeid(CSynRfc1TRVM), "SYNTHESIZER", 20},
                   {typeid(CDSPIFKZ720Hw5), "IF SECTION", 6},
                   {typeid(CKZ720Mainboard), "KZ720MAIN", 12}};
    for (uint32_t s = 0; s < 5; s++) {
      CModule* m = unit->pGetInstanceById(s);
      ASSERT_NE(m, nullptr) << s;
      EXPECT_EQ(typeid(*m), expect[s].cls) << s;
      EXPECT_STREQ(m->GetModuleName(), expect[s].name);
      EXPECT_EQ(m->GetStatus(), 1) << s;
      EXPECT_TRUE(m->IsEEPromAvailable()) << s;
      EXPECT_EQ(m->GetTestpointCount(), expect[s].testpoints) << s;
      EXPECT_EQ(m->GetRefusedBlocks(), 0) << s;
    }
    // The RF converter's points (by number) come from its own table, the synthesizer's from its
    // table and block 17000.
    auto name = [&](uint32_t slot, int32_t number) {
      CTestpoint* tp = unit->pGetInstanceById(slot)->GetTestpoint(number);
      return tp ? tp->GetName() : "none";
    };
    EXPECT_STREQ(name(1, 13), "TEMP");
    EXPECT_STREQ(name(1, 14), "YIG CURRENT");
    EXPECT_STREQ(name(1, 11), "none");
    EXPECT_STREQ(name(2, 0), "REFLEV");
    EXPECT_STREQ(name(2, 7), "!LD600");
    EXPECT_STREQ(name(2, 18), "UTUNE600");
    EXPECT_STREQ(name(2, 20), "UTUNE4224");
    EXPECT_STREQ(name(2, 19), "none");
    EXPECT_STREQ(name(4, 8), "TEMP CPU");
    auto* mb = static_cast<CKZ720Mainboard*>(unit->pGetInstanceById(4));
    ASSERT_NE(mb->GetRemoteIF(0), nullptr);
    EXPECT_STREQ(mb->GetRemoteIF(0)->GetModuleName(), "REMOTE LAN");
    EXPECT_EQ(mb->GetFpgaLoadError(), 0);
    // The board's sensor gives each of the four temperatures its own register.
    devs->temperature.Set(0x00, 40);
    devs->temperature.Set(0x01, 51);
    devs->temperature.Set(0x30, 62);
    devs->temperature.Set(0x31, 33);
    int8_t temps[4] = {};
    EXPECT_EQ(mb->KZ720ReadTemperature(temps), 0);
    EXPECT_EQ(std::vector<int>(temps, temps + 4), (std::vector<int>{40, 51, 62, 33}));

    // The LAN module's start-up put its settings into the mainboard's EEPROM behind the image's
    // last block; a further block goes behind them.
    ASSERT_EQ(mb->ReadModuleData(), 0);
    MODULEDATA_BLOCK_UNION* lan;
    int32_t lanAt = mb->ParseModuleData(18035, 0, &lan);
    MODULEDATA_BLOCK_UNION* end;
    int32_t at = mb->ParseModuleData(0xFFFF, 0, &end);
    EXPECT_GT(lanAt, 44);
    ASSERT_EQ(at, lanAt + lan->Length());
    alignas(4) uint8_t blk[12] = {};
    moddata::Put16(blk, 17999);
    moddata::Put16(blk + 2, 12);
    moddata::Put16(blk + 8, 1);
    ASSERT_EQ(mb->AppendOrOverwriteBlock(reinterpret_cast<MODULEDATA_BLOCK_UNION*>(blk)), 0);
    const auto& mem = Part("mainboard")->Bytes();
    EXPECT_EQ(moddata::Get16(&mem[at]), 17999);
    EXPECT_EQ(moddata::Get16(&mem[at + 12]), 0xFFFF);
    EXPECT_EQ(moddata::Get16(&mem[at + 14]), 0);
    ASSERT_EQ(mb->ReadModuleData(), 0);
    MODULEDATA_BLOCK_UNION* found;
    EXPECT_EQ(mb->ParseModuleData(17999, 0, &found), at);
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
    EXPECT_EQ(typeid(*unit->pGetInstanceById(2)), typeid(CSynRfc1TRVM));
    EXPECT_EQ(typeid(*unit->pGetInstanceById(1)), typeid(CSynRfc2TRVM));
    EXPECT_EQ(unit->pGetInstanceById(0)->GetStatus(), 1);
  }));
}

}  // namespace

namespace {

// Without any EEPROM the default modules start with no data of their own and no test points.
TEST_F(BoardSearchTest, DefaultModulesStartWithoutTheirData) {
  devs->preselector.Detach();
  devs->rfConverter.Detach();
  devs->synthesizer.Detach();
  devs->ifSection.Detach();
  devs->mainboard.Detach();
  ASSERT_TRUE(sim::RunInProcess([&] {
    auto unit = SearchAndStart();
    ASSERT_EQ(unit->GetInstanceCount(), 4);
    EXPECT_EQ(unit->pGetInstanceById(0), nullptr);
    EXPECT_EQ(rx.slots.size(), 4u);
    const std::type_info* cls[5] = {nullptr, &typeid(CSynRfc2TRVM), &typeid(CSynRfc1TRVM),
                                    &typeid(CDSPIFKZ720Hw5), &typeid(CKZ720Mainboard)};
    for (uint32_t s = 1; s < 5; s++) {
      CModule* m = unit->pGetInstanceById(s);
      ASSERT_NE(m, nullptr) << s;
      EXPECT_EQ(typeid(*m), *cls[s]) << s;
      EXPECT_EQ(m->GetStatus(), 0) << s;
      EXPECT_FALSE(m->IsEEPromAvailable()) << s;
      EXPECT_EQ(m->GetTestpointCount(), 0) << s;
    }
  }));
}

// A mainboard whose block chain is corrupt identifies by its identity block, but its start-up
// cannot read its data: it carries on without them.
TEST_F(BoardSearchTest, ACorruptMainboardChainIsNotTrusted) {
  const modimage::Image* im = modimage::Find("mainboard");
  std::vector<uint8_t> img(im->data, im->data + im->length);
  img[60] ^= 0x01;
  devs->mainboard.Load(img.data(), uint32_t(img.size()));
  ASSERT_TRUE(sim::RunInProcess([&] {
    auto unit = std::make_unique<CKZ720Unit>();
    unit->Init();
    unit->SearchAndCreateModules();
    CModule* m = unit->pGetInstanceById(4);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(typeid(*m), typeid(CKZ720Mainboard));
    EXPECT_EQ(m->GetStatus(), 1);
    m->Init();
    EXPECT_FALSE(m->IsEEPromAvailable());
    EXPECT_EQ(m->GetStatus(), 0);
    EXPECT_EQ(m->GetTestpointCount(), 0);
  }));
}

// --state keeps a part when the firmware's block update has returned: once per update, never
// between the write cycles of one, and always a chain that reads cleanly.
TEST_F(BoardSearchTest, APartIsKeptOnlyWhenTheUpdateIsWhole) {
  devices::EepromBase& part = devs->mainboard;
  std::vector<std::string> faults;
  part.OnCommit = [&] { faults.push_back(devices::statefile::ChainFault(part.Bytes())); };
  ASSERT_TRUE(sim::RunInProcess([&] {
    auto unit = SearchAndStart();
    auto* mb = static_cast<CKZ720Mainboard*>(unit->pGetInstanceById(4));
    ASSERT_NE(mb, nullptr);
    faults.clear();
    alignas(4) uint8_t blk[40] = {};
    moddata::Put16(blk, 17998);
    moddata::Put16(blk + 2, sizeof blk);
    for (int round = 0; round < 3; ++round) {   // an append, then overwrites in place
      const uint32_t cycles = part.Commits();
      std::memset(blk + 8, 0x30 + round, sizeof blk - 8);
      ASSERT_EQ(mb->AppendOrOverwriteBlock(reinterpret_cast<MODULEDATA_BLOCK_UNION*>(blk)), 0);
      EXPECT_GT(part.Commits(), cycles + 1) << round;   // several write cycles ...
      ASSERT_EQ(faults.size(), size_t(round + 1));       // ... kept once
      EXPECT_EQ(faults.back(), "") << round;
      EXPECT_FALSE(part.Changed());
    }
    // A refused block writes nothing and keeps nothing.
    moddata::Put16(blk + 2, 20);
    EXPECT_NE(mb->AppendOrOverwriteBlock(reinterpret_cast<MODULEDATA_BLOCK_UNION*>(blk)), 0);
    EXPECT_EQ(faults.size(), 3u);
  }));
  part.OnCommit = nullptr;
}

// A kill in the middle of a block update (what every orderly stop of the program does to every
// process) keeps nothing of it: the unwinding keeps no half-made part, the part goes back to what
// was kept last, and the next update is whole again.
TEST_F(BoardSearchTest, AnUpdateCutShortByAKillIsNotKept) {
  devices::EepromBase& part = devs->mainboard;
  std::vector<std::vector<uint8_t>> kept;
  part.OnCommit = [&] { kept.push_back(part.Bytes()); };
  ASSERT_TRUE(sim::RunInProcess([&] {
    auto unit = SearchAndStart();
    auto* mb = static_cast<CKZ720Mainboard*>(unit->pGetInstanceById(4));
    ASSERT_NE(mb, nullptr);
    alignas(4) uint8_t blk[60] = {};   // a LAN block's size: more than one page of the part
    moddata::Put16(blk, 17998);
    moddata::Put16(blk + 2, sizeof blk);
    auto update = [&](uint8_t fill) {
      std::memset(blk + 8, fill, sizeof blk - 8);
      return mb->AppendOrOverwriteBlock(reinterpret_cast<MODULEDATA_BLOCK_UNION*>(blk));
    };
    kept.clear();
    ASSERT_EQ(update(0x30), 0);   // appended
    const uint32_t first = part.Commits();
    ASSERT_EQ(update(0x31), 0);   // overwritten: the write cycles of one overwrite
    const uint32_t cycles = part.Commits() - first;
    ASSERT_GE(cycles, 2u);
    ASSERT_EQ(kept.size(), 2u);
    const std::vector<uint8_t> before = part.Bytes();
    // Killed after each write cycle of an overwrite but the last.
    for (uint32_t k = 1; k < cycles; ++k) {
      const uint32_t start = part.Commits();
      bool returned = false;
      const os::Pid updater = sim::Spawn(
          [&] {
            update(uint8_t(0x40 + k));
            returned = true;
          },
          20, "updater");
      while (part.Commits() < start + k && os::process_alive(updater)) os::delay(1);
      ASSERT_TRUE(part.Changed()) << "no update in progress after " << k << " write cycles";
      os::kill_proc(updater);
      while (os::process_alive(updater)) os::delay(1);
      EXPECT_FALSE(returned) << k;
      EXPECT_EQ(kept.size(), 2u) << "kept while unwinding after " << k << " write cycles";
      EXPECT_FALSE(part.Changed()) << k;
      EXPECT_TRUE(part.Bytes() == before) << "not back at what was kept after " << k << " write cycles";
      while (part.Busy()) os::delay(1);   // the cycle under way ends as the part's own
    }
    ASSERT_EQ(update(0x52), 0);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(devices::statefile::ChainFault(kept.back()), "");
    EXPECT_EQ(kept.back()[size_t(devices::statefile::FindBlock(kept.back(), 17998)) + 8], 0x52);
  }, 10));
  part.OnCommit = nullptr;
}

class BoardLinksTest : public BoardSearchTest {};

TEST_F(BoardLinksTest, TestpointLinksOfThisReceiver) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    modtest::FakeReport report;
    auto unit = SearchAndStart();  // the driver's start-up links the test points
    unit->SetDataContainer(&report);
    CModule* pre = unit->pGetInstanceById(0);
    CModule* rfc = unit->pGetInstanceById(1);
    CModule* syn = unit->pGetInstanceById(2);
    CModule* ifs = unit->pGetInstanceById(3);
    CModule* mb = unit->pGetInstanceById(4);

    // Every test point with a number below its module's count depends on the mainboard's
    // supplies; the RF converter's 13 and 14 and the synthesizer's 20 lie beyond and do not.
    auto preconds = [](CModule* m, int32_t n) { return m->GetTestpoint(n)->GetPrecondCount(); };
    EXPECT_EQ(preconds(rfc, 0), 4);
    EXPECT_EQ(rfc->GetTestpoint(6)->GetPrecond(0), mb->GetTestpoint(3));
    EXPECT_EQ(rfc->GetTestpoint(6)->GetPrecond(3), mb->GetTestpoint(7));
    EXPECT_EQ(preconds(rfc, 13), 0);
    EXPECT_EQ(preconds(syn, 18), 4 + 1);  // with the reference level of its own
    EXPECT_EQ(preconds(syn, 20), 0);
    EXPECT_EQ(preconds(ifs, 4), 3);
    EXPECT_EQ(ifs->GetTestpoint(4)->GetPrecond(0), mb->GetTestpoint(4));
    ASSERT_EQ(preconds(ifs, 1), 4);  // and the synthesizer's reference lock
    EXPECT_EQ(ifs->GetTestpoint(1)->GetPrecond(3), syn->GetTestpoint(14));
    ASSERT_EQ(preconds(pre, 5), 3);
    EXPECT_EQ(pre->GetTestpoint(5)->GetPrecond(2), mb->GetTestpoint(3));
    EXPECT_EQ(preconds(mb, 3), 0);

    // Lists: frequency synthesizer 5, 7, 11, 14 and IF 1 (the converter has no 12); temperature
    // mainboard 8..11, synthesizer 15 and preselector 0 (the converter has no 11).
    ASSERT_EQ(unit->GetFreqTestpointCount(), 5);
    EXPECT_EQ(unit->GetFreqTestpoint(0), syn->GetTestpoint(5));
    EXPECT_EQ(unit->GetFreqTestpoint(4), ifs->GetTestpoint(1));
    ASSERT_EQ(unit->GetTempTestpointCount(), 6);
    EXPECT_EQ(unit->GetTempTestpoint(0), mb->GetTestpoint(8));
    EXPECT_EQ(unit->GetTempTestpoint(4), syn->GetTestpoint(15));
    EXPECT_EQ(unit->GetTempTestpoint(5), pre->GetTestpoint(0));

    // Global numbering walks the modules in table order: 6, 13, 20, 6 and 12 points.
    EXPECT_EQ(unit->GetTestpoint(0u), pre->GetTestpoint(0));
    EXPECT_EQ(unit->GetTestpoint(6u), rfc->GetTestpoint(0));
    EXPECT_EQ(unit->GetTestpoint(19u), syn->GetTestpoint(0));
    EXPECT_EQ(unit->GetTestpoint(39u), ifs->GetTestpoint(0));
    EXPECT_EQ(unit->GetTestpoint(45u), mb->GetTestpoint(0));
    EXPECT_EQ(unit->GetTestpoint(57u), nullptr);
    EXPECT_EQ(unit->GetTestpoint(4u, 8), mb->GetTestpoint(8));

    // The converter's +5 V gone fails on its own; with the mainboard's +12 V gone as well, that
    // supply takes the blame.
    CTestpoint* rfc5 = rfc->GetTestpoint(6);
    EXPECT_EQ(rfc5->CheckTestpoint(2048), nullptr);
    devs->rfConverterRegs.Adc().SetReading(6, 0, 0);
    EXPECT_EQ(rfc5->CheckTestpoint(2048), rfc5);
    devs->mainboardLogic.testConverter.SetCounts(4, 0);
    EXPECT_EQ(rfc5->CheckTestpoint(2048), mb->GetTestpoint(4));
    EXPECT_FALSE(rfc5->IsReported());

    // One pass over all test points sets the summary elements: the synthesizer's LD384 (a
    // frequency test point) reads unlocked.
    devs->synthesizerRegs.Adc().SetReading(0, 5, 900);
    for (int i = 0; i < 57; i++) unit->CheckNextTestpoint(2048);
    EXPECT_EQ(report.voltage, 0);  // no voltage list in this receiver
    EXPECT_EQ(report.icom, 0);
    EXPECT_EQ(report.freq, 1);
    EXPECT_EQ(syn->GetTestpoint(5)->GetRangeState(), 2);
    EXPECT_FALSE(report.records.empty());
  }));
}

// The receiver's self test on the default board: every module's test points through the unit's
// test-point cycle, with the limits of the default images.
class BoardSelfTest : public BoardSearchTest {
 protected:
  static constexpr int kTestpoints = 57;  // 6 + 13 + 20 + 6 + 12
  // A test point as the self test names it: slot/number name.
  static std::string Name(uint32_t slot, const CTestpoint* tp) {
    return std::to_string(slot) + "/" + std::to_string(tp->GetIndex()) + " " + tp->GetName();
  }
  // One cycle of the unit over all test points: the test points it blames.
  static std::vector<std::string> Cycle(CKZ720Unit* unit) {
    std::vector<std::string> blamed;
    for (int i = 0; i < kTestpoints; i++)
      if (CTestpoint* tp = unit->CheckNextTestpoint(0))
        blamed.push_back(Name(uint32_t(SlotOf(unit, tp->GetModule())), tp));
    return blamed;
  }
  static int SlotOf(CKZ720Unit* unit, const CModule* m) {
    for (uint32_t s = 0; s < 5; s++)
      if (unit->pGetInstanceById(s) == m) return int(s);
    return -1;
  }
  // Every test point whose last value lies outside the limits of its entry in use, or, where no
  // entry applies now (the condition of the entry is off), outside those of its first entry.
  static std::vector<std::string> OutOfLimits(CKZ720Unit* unit) {
    std::vector<std::string> out;
    for (uint32_t s = 0; s < 5; s++) {
      CModule* m = unit->pGetInstanceById(s);
      for (int32_t n = 0; n < CModule::kMaxTestpoints; n++) {
        CTestpoint* tp = m->GetTestpoint(n);
        if (!tp) continue;
        const DEPEND_TYPE* d = tp->GetSelectedEntry() ? tp->GetSelectedEntry() : &tp->m_aDepends[0];
        const int32_t v = tp->GetValue();
        if (tp->GetRangeState() != 0 || v < d->m_nLower || v > d->m_nUpper)
          out.push_back(Name(s, tp) + " = " + std::to_string(v) + " (" +
                        std::to_string(d->m_nLower) + ".." + std::to_string(d->m_nUpper) + ")");
      }
    }
    return out;
  }
  static std::vector<std::string> Defective(CKZ720Unit* unit) {
    std::vector<std::string> out;
    for (uint32_t s = 0; s < 5; s++) {
      MODULE_ERROR_TYPE e = unit->pGetInstanceById(s)->GetModuleError();
      if (e.m_nType != 0) out.push_back(std::to_string(s) + ": " + std::to_string(e.m_nType) + "/" +
                                        std::to_string(e.m_nCode));
    }
    return out;
  }
  using Strings = std::vector<std::string>;
};

TEST_F(BoardSelfTest, EveryTestpointOfTheDefaultBoardReadsInsideItsLimits) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    modtest::FakeReport report;
    auto unit = SearchAndStart();
    unit->SetDataContainer(&report);
    CModule* syn = unit->pGetInstanceById(2);
    ASSERT_NE(syn->GetDepend() & CSynRfc1::kDepWarmUp, 0u);
    // Warming up, then with the limits of the warm module.
    EXPECT_EQ(Cycle(unit.get()), Strings{});
    EXPECT_EQ(OutOfLimits(unit.get()), Strings{});
    os::delay(101000);
    EXPECT_EQ(Cycle(unit.get()), Strings{});
    EXPECT_EQ(syn->GetDepend() & CSynRfc1::kDepWarmUp, 0u);
    EXPECT_EQ(Cycle(unit.get()), Strings{});
    EXPECT_EQ(OutOfLimits(unit.get()), Strings{});
    EXPECT_EQ(Defective(unit.get()), Strings{});
    EXPECT_NE(report.freq, 1);  // no summary ever turned bad
    EXPECT_NE(report.temp, 1);
    // The temperatures read from the test points are those of a receiver at room temperature.
    EXPECT_EQ(static_cast<CModRFPath*>(unit->pGetInstanceById(0))->GetTemperature(), 25);
    EXPECT_EQ(static_cast<CModRFPath*>(unit->pGetInstanceById(1))->GetTemperature(), 25);
    EXPECT_EQ(static_cast<CModRFPath*>(syn)->GetTemperature(), 25);
    EXPECT_EQ(static_cast<CSynRfc1*>(syn)->GetOCXOTemperature(), 75);
    // Every test point of the multiplexed channels was measured with its own input selected.
    EXPECT_EQ(syn->GetTestpoint(int32_t(12))->GetValue(), 2500);  // +28 V, channel 1 input 4
    EXPECT_EQ(syn->GetTestpoint(int32_t(11))->GetValue(), 200);   // LD4224, channel 1 input 3
    EXPECT_EQ(unit->pGetInstanceById(1)->GetTestpoint(int32_t(13))->GetValue(), 252);  // TEMP
  }));
}

TEST_F(BoardSelfTest, TunedAcrossTheRangeTheTestpointsStayInside) {
  // Tuning moves the preselector's tuning voltage and switches the limits that depend on the
  // frequency (the converter's IF1 overload, the synthesizer's LO2 loop).
  ASSERT_TRUE(sim::RunInProcess([&] {
    auto unit = SearchAndStart();
    ASSERT_NE(drv, nullptr);
    os::delay(101000);
    Cycle(unit.get());
    for (uint64_t f : {98500000ull, 400000000ull, 1200000000ull, 2900000000ull, 3500000000ull}) {
      ASSERT_EQ(drv->SetFrequency(f, false), 0) << f;
      EXPECT_EQ(Cycle(unit.get()), Strings{}) << f;
      EXPECT_EQ(OutOfLimits(unit.get()), Strings{}) << f;
      EXPECT_EQ(Defective(unit.get()), Strings{}) << f;
    }
    // The preselector's tuning voltage is judged around its DAC setting: one that misses it by
    // more than 200 mV fails.
    CTestpoint* utune = unit->pGetInstanceById(0)->GetTestpoint(int32_t(1));
    const long nominal = long(devs->preselectorRegs.DacOutput()) * 2500 / 256;
    EXPECT_NEAR(utune->GetValue(), nominal, 3);
    EXPECT_EQ(utune->GetSelectedEntry()->m_nLower, nominal - 200);
    devs->preselectorRegs.SetTuningErrorMv(-250);
    EXPECT_EQ(Cycle(unit.get()), Strings{"0/1 UTUNE"});
    EXPECT_EQ(utune->GetRangeState(), 1);
    devs->preselectorRegs.SetTuningErrorMv(150);
    EXPECT_EQ(Cycle(unit.get()), Strings{});
  }));
}

TEST_F(BoardSelfTest, OneTestpointPushedOutOfItsLimitsIsReported) {
  struct Case {
    uint32_t slot;
    int32_t number;
    std::function<void(devices::BoardDevices&)> push, restore;
    int32_t state;  // 1 below, 2 above
    MODULE_ERROR_TYPE error;
  };
  auto syn = [](int ch, int in, uint16_t v) {
    return [=](devices::BoardDevices& d) { d.synthesizerRegs.Adc().SetReading(ch, in, v); };
  };
  auto rfc = [](int ch, int in, uint16_t v) {
    return [=](devices::BoardDevices& d) { d.rfConverterRegs.Adc().SetReading(ch, in, v); };
  };
  auto synOk = [](devices::BoardDevices& d) { d.synthesizerRegs.SetNominalReadings(); };
  auto rfcOk = [](devices::BoardDevices& d) { d.rfConverterRegs.SetNominalReadings(); };
  const Case cases[] = {
      {0, 3, [](auto& d) { d.preselectorRegs.SetChannelMv(3, 0); },
       [](auto& d) { d.preselectorRegs.SetChannelMv(3, 2400); }, 1, {59, 30, 0}},
      {0, 0, [](auto& d) { d.preselectorRegs.SetTemperature(95); },
       [](auto& d) { d.preselectorRegs.SetTemperature(25); }, 2, {60, 30, 0}},
      {1, 9, rfc(6, 3, 0), rfcOk, 1, {59, 42, 0}},       // +11 V, between +7 V and +28 V
      {1, 13, rfc(6, 7, 250), rfcOk, 2, {60, 42, 0}},    // TEMP at 100 degrees C
      {1, 14, rfc(7, 0, 1000), rfcOk, 2, {59, 42, 0}},   // YIG CURRENT
      {2, 12, syn(1, 4, 1000), synOk, 2, {59, 41, 0}},   // +28 V
      {2, 6, syn(0, 6, 0), synOk, 1, {59, 41, 0}},       // +12 V, the other multiplexed channel
      {2, 15, syn(1, 7, 1000), synOk, 2, {60, 41, 0}},   // TEMP
      {2, 18, syn(4, 0, 10), synOk, 1, {59, 41, 0}},     // UTUNE600, run-time limits
      {3, 2, [](auto& d) { d.ifConverter.SetCounts(2, 0); },
       [](auto& d) { d.ifConverter.SetCounts(2, 1320); }, 1, {59, 35, 0}},
      {4, 7, [](auto& d) { d.mainboardLogic.testConverter.SetCounts(7, 4000); },
       [](auto& d) { d.mainboardLogic.testConverter.SetCounts(7, 2800); }, 2, {59, 36, 0}},
  };
  ASSERT_TRUE(sim::RunInProcess([&] {
    auto unit = SearchAndStart();
    os::delay(101000);
    Cycle(unit.get());  // warmed up
    ASSERT_EQ(Cycle(unit.get()), Strings{});
    for (const Case& c : cases) {
      CModule* m = unit->pGetInstanceById(c.slot);
      CTestpoint* tp = m->GetTestpoint(c.number);
      ASSERT_NE(tp, nullptr) << c.slot << "/" << c.number;
      const std::string name = Name(c.slot, tp);
      c.push(*devs);
      EXPECT_EQ(Cycle(unit.get()), Strings{name});
      EXPECT_EQ(tp->GetRangeState(), c.state) << name;
      EXPECT_TRUE(tp->IsReported()) << name;
      MODULE_ERROR_TYPE e = m->GetModuleError();
      EXPECT_EQ(std::vector<int32_t>({e.m_nType, e.m_nCode}),
                std::vector<int32_t>({c.error.m_nType, c.error.m_nCode})) << name;
      // Mended, the next cycle clears it.
      c.restore(*devs);
      EXPECT_EQ(Cycle(unit.get()), Strings{}) << name;
      EXPECT_FALSE(tp->IsReported()) << name;
      EXPECT_EQ(Defective(unit.get()), Strings{}) << name;
    }
  }));
}

}  // namespace
