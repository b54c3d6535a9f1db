// The hardware stack on the default simulated board, from the module search to a measured
// level: the unit finds the modules in their EEPROMs, the driver starts them, one frequency
// setting reaches every module in its order, and the IF DSP measures the scene's emitter.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "hwstack.h"
#include "DrvModule/dsp/dsp56k_images.h"
#include "DrvModule/dspifkz720.h"
#include "DrvModule/fpga/fpga_kz720mainboard.h"
#include "DrvModule/mainboard.h"
#include "DrvModule/modpreselkz720.h"
#include "DrvModule/synrfc1trvm.h"
#include "DrvModule/synrfc2.h"
#include "DrvModule/unit.h"
#include "OSLayer/timeout.h"
#include "OSLayer/timesrv.h"
#include "board/ports.h"
#include "devices/dsp/ifdsp.h"
#include "modimage/modimages.h"
#include "scene/scene.h"

namespace {

using stacktest::HardwareStack;
using stacktest::Receiver;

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

// Nothing made by hand: the modules the search finds, with the images and the bitstream the
// firmware carries, start up, take 98.5 MHz and measure the scene's emitter.
TEST_F(HardwareStack, TheSearchAloneReachesTheEmitter) {
  RunStarted(
      [&](CHwDrvKZ720& d, CKZ720Unit& u, Receiver& rx) {
        CHwDrvKZ720* drv = &d;
        CKZ720Unit* unit = &u;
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

        // The firmware's gain comes from the calibration, the level from the simulated hardware.
        const long tol = long(scene::Scene::kLevelTolerancedB * 10);
        long gain = drv->GetReceiverGain();
        EXPECT_NE(gain, 0);
        EXPECT_NEAR(drv->MeasureLevelRaw(nullptr), 550 + gain, tol);
        EXPECT_NEAR(drv->GetTestLevel(), 550, tol);
        // The mainboard FPGA's IF level is the antenna's over 10 MHz plus the gain up to the IF.
        const int32_t front = int32_t(std::lround(m_Board.signalPath.Now().gaindB * 10));
        EXPECT_NEAR(int32_t(m_Board.mainboardLogic.fpga.read(devices::MainboardFpga::kRegRawLevel, 4) & 0xFFF),
                    int32_t(devices::MainboardFpga::RawOf(devices::MainboardFpga::SceneLevel(m_Scene, kFreq) + front)), 1);
      });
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
        // The IF DSP measures the emitter through the simulated hardware (the level, once the
        // receiver asks for it); less the gains the calibration gives it is the emitter's level
        // at the antenna, 0.1 dBuV.
        EXPECT_EQ(drv->SetSensorFunction(SENSFUNC_TYPE(0, 0x1)), 0);
        const long tol = long(scene::Scene::kLevelTolerancedB * 10);
        long raw = drv->MeasureLevelRaw(nullptr);
        EXPECT_NEAR(raw, 550 + sum, tol);
        EXPECT_NEAR(drv->GetLevelRaw(), 550 + sum, tol);
        EXPECT_NEAR(drv->GetTestLevel(), 550, tol);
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
