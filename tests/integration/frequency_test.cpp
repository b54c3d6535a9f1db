// The hardware stack on the default simulated board, from the module search to a measured
// level: the unit finds the modules in their EEPROMs, the driver starts them, one frequency
// setting reaches every module in its order, and the IF DSP measures the scene's emitter.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "DrvInterface/hwdrvkz720.h"
#include "DrvLowLevel/busfixture.h"
#include "DrvModule/dsp/dsp56k_images.h"
#include "DrvModule/dspifkz720.h"
#include "DrvModule/fpga/fpga_kz720mainboard.h"
#include "DrvModule/mainboard.h"
#include "DrvModule/modpreselkz720.h"
#include "DrvModule/synrfc1.h"
#include "DrvModule/synrfc2.h"
#include "DrvModule/unit.h"
#include "OSLayer/timeout.h"
#include "OSLayer/timesrv.h"
#include "board/ports.h"
#include "devices/dsp/ifdsp.h"
#include "devices/population.h"
#include "modimage/modimages.h"
#include "scene/scene.h"

namespace {

std::vector<std::string>* g_pLog = nullptr;

// The frequency-change line of the mainboard (port A pin 28) as a module sees it.
int FChange() { return int((board::port_pins(board::PortA) >> (31 - 28)) & 1); }

void Note(const std::string& s) {
  if (g_pLog) g_pLog->push_back(s + (FChange() ? " *" : ""));
}

// This receiver's module classes, noting each step of a frequency setting (with * while the
// mainboard marks the frequency change).
class SpyIF : public CDSPIFKZ720Hw5 {
 public:
  int32_t SetFrequency(uint64_t f) override {
    Note("if.SetFrequency");
    return CDSPIFKZ720Hw5::SetFrequency(f);
  }
  int32_t SignalInvalid() override {
    Note("if.SignalInvalid");
    return CDSPIFKZ720Hw5::SignalInvalid();
  }
  int32_t StartSettling() override {
    Note("if.StartSettling");
    return CDSPIFKZ720Hw5::StartSettling();
  }
};

class SpyRFConv : public CSynRfc2TRVM {
 public:
  int32_t SetFrequency(uint64_t f) override {
    Note("rfc.SetFrequency");
    return CSynRfc2TRVM::SetFrequency(f);
  }
  void StartSettling() override {
    Note("rfc.StartSettling");
    CSynRfc2TRVM::StartSettling();
  }
  void WaitForSettling() override {
    Note("rfc.WaitForSettling");
    CSynRfc2TRVM::WaitForSettling();
  }
};

class SpySynth : public CSynRfc1TRVM {
 public:
  int32_t SetFrequency(uint64_t f) override {
    Note("syn.SetFrequency");
    return CSynRfc1TRVM::SetFrequency(f);
  }
};

class SpyPresel : public CModPreselKZ720 {
 public:
  int32_t SetFrequency(uint64_t f) override {
    Note("pre.SetFrequency");
    return CModPreselKZ720::SetFrequency(f);
  }
};

struct Receiver : CHwDrvClient {
  void InitCallback(CModule* m, uint32_t slot) override { seen.emplace_back(m, slot); }
  std::vector<std::pair<CModule*, uint32_t>> seen;
};

class HardwareStack : public BusTest {
 protected:
  static constexpr uint64_t kFreq = 98'500'000;
  static constexpr uint32_t kProgramWords = 64;

  void SetUp() override {
    BusTest::SetUp();
    m_Board.Attach();
    for (int slot = 0; slot < devices::BoardDevices::kSlots; slot++) {
      const modimage::Image* im = modimage::Find(kImageOfSlot[slot]);
      ASSERT_NE(im, nullptr);
      m_Board.Module(slot)->Load(im->data, im->length);
    }
    m_Scene.SetNoiseFloor(-60.0);
    scene::Emitter e;
    e.freqHz = kFreq;
    e.leveldBuV = 55.0;
    e.bwHz = 12'500;
    e.mod = scene::Mod::FM;
    e.devHz = 2'500;
    m_Scene.Add(e);
    m_Board.PlugIfDsp(&m_Scene);
    dspimage::Build(m_aProgram, kProgramWords, dspimage::kProgramKZ720, dspimage::kCodeVersion, 0x130312, 5);
    fpgaimage::Build(m_aFpga, 16, 3);
  }
  void TearDown() override {
    pTimeServer = nullptr;  // its process ended with the test
    m_Board.Detach();
    BusTest::TearDown();
  }

  // In a process: the time server, the unit with its driver (null if a module is missing), and
  // the module search.
  std::unique_ptr<CKZ720Unit> Search(CHwDrvKZ720** drv) {
    TimeServer.Init();
    pTimeServer = &TimeServer;
    auto unit = std::make_unique<CKZ720Unit>();
    *drv = dynamic_cast<CHwDrvKZ720*>(unit->Init());
    unit->SearchAndCreateModules();
    // Without all five modules there is nothing to drive.
    EXPECT_EQ(unit->GetInstanceCount(), 5);
    for (uint32_t s = 0; s < 5; s++)
      if (unit->pGetInstanceById(s) == nullptr) *drv = nullptr;
    return unit;
  }

  // A spying subclass in the place of the module the search made, on the same identity and
  // EEPROM location.
  template <class T>
  void Replace(CUnit& unit, uint32_t slot, T* fresh) {
    CModule* old = unit.pGetInstanceById(slot);
    ASSERT_NE(old, nullptr);
    MODULEDATA_IDENT_TYPE id = old->GetIdentifier();
    fresh->SetCreate(&unit, old->GetBusType(), old->GetEEPromType(), old->GetDevAddr(), &id);
    fresh->SetStatus(old->GetStatus());
    ASSERT_EQ(unit.ExchangeInstanceById(slot, fresh), old);
    delete old;
  }

  static constexpr const char* kImageOfSlot[5] = {"preselector", "rfconverter", "synthesizer", "ifsection",
                                                  "mainboard"};
  devices::BoardDevices m_Board;
  scene::Scene m_Scene;
  uint32_t m_aProgram[kProgramWords] = {};
  unsigned char m_aFpga[64] = {};
};

// Nothing made by hand: the modules the search finds, with the images and the bitstream the
// firmware carries, start up, take 98.5 MHz and measure the scene's emitter.
TEST_F(HardwareStack, TheSearchAloneReachesTheEmitter) {
  ASSERT_TRUE(sim::RunInProcess(
      [&] {
        CHwDrvKZ720* drv = nullptr;
        auto unit = Search(&drv);
        ASSERT_NE(drv, nullptr);

        Receiver rx;
        EXPECT_EQ(drv->InitRemoteIF(&rx), 1);
        EXPECT_EQ(drv->Init(&rx), 0);
        ASSERT_EQ(rx.seen.size(), 5u);
        EXPECT_EQ(drv->GetPresel(), unit->pGetInstanceById(SLOT_PRESELECTOR));
        EXPECT_EQ(drv->GetRFConv(), unit->pGetInstanceById(SLOT_RFCONVERTER));
        EXPECT_EQ(drv->GetSynth(), unit->pGetInstanceById(SLOT_SYNTHESIZER));
        EXPECT_NE(drv->GetIFSection(), nullptr);
        EXPECT_EQ(drv->GetRemoteIF(),
                  static_cast<CKZ720Mainboard*>(unit->pGetInstanceById(SLOT_MAINBOARD))->GetRemoteIF(0));
        // The whole bitstream configured the FPGA; the DSP runs the firmware's program.
        EXPECT_TRUE(m_Board.mainboardLogic.fpga.Configured());
        ASSERT_NE(m_Board.IfDsp(), nullptr);
        EXPECT_EQ(m_Board.IfDsp()->GetPhase(), dsp::IfDspModel::Phase::Running);

        // The converter is at 98.5 MHz from its start-up already and writes only what changes.
        EXPECT_FALSE(m_Board.rfConverterRegs.Frames().empty());
        m_Board.synthesizerRegs.Clear();
        EXPECT_EQ(drv->SetFrequency(kFreq, false), 0);
        EXPECT_EQ(drv->GetCurrentFrequency(), kFreq);
        EXPECT_EQ(FChange(), 0);
        EXPECT_EQ(m_Board.preselectorRegs.Band(), 0x8C);
        EXPECT_FALSE(m_Board.synthesizerRegs.Frames().empty());
        EXPECT_EQ(m_Board.IfDsp()->FrequencyHz(), kFreq);

        long gain = drv->GetReceiverGain();
        EXPECT_NE(gain, 0);
        EXPECT_NEAR(drv->MeasureLevelRaw(nullptr), 550 + gain, 2);
        EXPECT_NEAR(drv->GetTestLevel(), 550, 2);
        // The mainboard FPGA's IF level follows the tuned frequency too.
        EXPECT_EQ(m_Board.mainboardLogic.fpga.read(devices::MainboardFpga::kRegRawLevel, 4) & 0xFFF,
                  devices::MainboardFpga::RawOf(devices::MainboardFpga::SceneLevel(m_Scene, kFreq)) & 0xFFF);
      },
      15, "root"));
}

TEST_F(HardwareStack, SearchInitTuneAndMeasure) {
  std::vector<std::string> log;
  ASSERT_TRUE(sim::RunInProcess(
      [&] {
        CHwDrvKZ720* drv = nullptr;
        auto unit = Search(&drv);
        ASSERT_NE(drv, nullptr);
        for (uint32_t s = 0; s < 5; s++) EXPECT_EQ(unit->pGetInstanceById(s)->GetStatus(), 1) << s;

        // The search makes every module of its own class; the spies take their places.
        EXPECT_EQ(typeid(*unit->pGetInstanceById(SLOT_PRESELECTOR)), typeid(CModPreselKZ720));
        EXPECT_EQ(typeid(*unit->pGetInstanceById(SLOT_RFCONVERTER)), typeid(CSynRfc2TRVM));
        EXPECT_EQ(typeid(*unit->pGetInstanceById(SLOT_SYNTHESIZER)), typeid(CSynRfc1TRVM));
        EXPECT_EQ(typeid(*unit->pGetInstanceById(SLOT_IFSECTION)), typeid(CDSPIFKZ720Hw5));
        Replace(*unit, SLOT_PRESELECTOR, new SpyPresel);
        Replace(*unit, SLOT_RFCONVERTER, new SpyRFConv);
        Replace(*unit, SLOT_SYNTHESIZER, new SpySynth);
        auto* ifs = new SpyIF;
        ifs->SetProgramImage(m_aProgram, kProgramWords);
        Replace(*unit, SLOT_IFSECTION, ifs);
        // The mainboard is the search's own; a short bitstream keeps the start-up quick.
        auto* mb = dynamic_cast<CKZ720Mainboard*>(unit->pGetInstanceById(SLOT_MAINBOARD));
        ASSERT_NE(mb, nullptr);
        mb->SetFPGAImage(m_aFpga, 16);
        m_Board.mainboardLogic.fpga.SetStatusOverride(0x0C);

        // Start-up as the receiver runs it: the LAN side first, then every other module.
        Receiver rx;
        EXPECT_EQ(drv->InitRemoteIF(&rx), 1);
        EXPECT_NE(drv->GetRemoteIF(), nullptr);
        EXPECT_EQ(drv->Init(&rx), 0);
        ASSERT_EQ(rx.seen.size(), 5u);
        EXPECT_EQ(rx.seen[0].second, uint32_t(SLOT_MAINBOARD));
        EXPECT_NE(drv->GetPresel(), nullptr);
        EXPECT_NE(drv->GetSynth(), nullptr);
        EXPECT_NE(drv->GetRFConv(), nullptr);
        EXPECT_NE(drv->GetDSP(), nullptr);
        EXPECT_NE(drv->GetIFSection(), nullptr);
        EXPECT_EQ(drv->GetPresel()->TestTestgenerator(), 1);  // the synthesizer's comb

        // One frequency setting over all modules, in the driver's order.
        m_Board.synthesizerRegs.Clear();
        m_Board.rfConverterRegs.Clear();
        m_Board.preselectorRegs.ClearLog();
        g_pLog = &log;
        EXPECT_EQ(drv->SetFrequency(kFreq, false), 0);
        g_pLog = nullptr;
        EXPECT_EQ(FChange(), 0);

        // The modules' registers on the board hold 98.5 MHz.
        EXPECT_EQ(m_Board.preselectorRegs.Band(), 0x8C);
        EXPECT_EQ(m_Board.preselectorRegs.DacOutput(), drv->GetPresel()->GetDAC());
        EXPECT_EQ(drv->GetCurrentFrequency(), kFreq);

        // The receiver gain is the sum of the module gains from their calibration.
        long sum = 0;
        for (uint32_t slot : {0u, 1u, 2u, 3u}) {
          long g = 0;
          ASSERT_EQ(dynamic_cast<CModRFPath*>(unit->pGetInstanceById(slot))->GetModuleGain(&g), 0);
          sum += g;
        }
        EXPECT_EQ(drv->GetReceiverGain(), sum);
        EXPECT_NE(sum, 0);
        // The IF DSP measures the emitter through the signal path (its level with the receiver
        // gain); less all gains it is the emitter's level at the antenna, 0.1 dBuV.
        long raw = drv->MeasureLevelRaw(nullptr);
        EXPECT_NEAR(raw, 550 + sum, 2);
        EXPECT_NEAR(drv->GetLevelRaw(), 550 + sum, 2);
        EXPECT_NEAR(drv->GetTestLevel(), 550, 2);
        // Off the emitter only the noise floor is left.
        EXPECT_EQ(drv->SetFrequency(kFreq + 2'000'000, true), 0);
        EXPECT_LT(drv->GetTestLevel(), 300);
      },
      15, "root"));
  const std::vector<std::string> want = {
      "if.SignalInvalid *", "if.SetFrequency *", "rfc.SetFrequency *", "syn.SetFrequency *",
      "rfc.StartSettling *", "pre.SetFrequency *", "rfc.WaitForSettling *", "if.StartSettling"};
  // A synthesizer that asks for settling adds one SignalInvalid right after itself.
  std::vector<std::string> got;
  for (const auto& s : log)
    if (got.empty() || s != "if.SignalInvalid *" || got.back() != "syn.SetFrequency *") got.push_back(s);
  EXPECT_EQ(got, want);
}

}  // namespace
