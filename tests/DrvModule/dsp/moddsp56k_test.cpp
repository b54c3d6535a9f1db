// The host-port driver and the DSP module register, against the IF DSP model.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "board/memctl.h"
#include "devices/dsp/ifdspboard.h"
#include "dsprig.h"

namespace {

using dsptest::Rig;
using sim::Sim;
using Phase = dsp::IfDspModel::Phase;

constexpr uint32_t kW = 0xA0100000u;

// Opens the port at base 0, boots and loads the earlier family's program and lets the DSP run the earlier family's program without a boot.
void OpenRunning(Rig& r) {
  ASSERT_EQ(r.m_Dsp.Open(0), 0);
  ASSERT_EQ(r.m_Dsp.DspBoot(vn460ifb(), vn460ifb_size), 0);
  uint32_t ready = 0;
  ASSERT_EQ(r.m_Dsp.DspReadRX(&ready), 0);
  ASSERT_EQ(ready, dsp::image::kReadyWord);
  ASSERT_EQ(r.m_Dsp.DspLoad(vn460_main(), vn460_main_size), 0);
  r.m_Dsp.DspWriteTX(1);
  r.m_Dsp.DspWriteTX(2);
  ASSERT_EQ(r.m_pModel->GetPhase(), Phase::Running);
}

TEST_F(Sim, OpenFailsWithoutAPortAndThePortStaysClosed) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    r.m_Hi08.Unwire();   // nothing answers at base 0: the bus floats
    EXPECT_EQ(r.m_Dsp.Open(0), 0x2E0000);
    EXPECT_FALSE(r.m_Dsp.IsOpen());
    EXPECT_EQ(r.m_Dsp.DspWriteTX(1), 0x2E0000);
    EXPECT_EQ(r.m_Dsp.DspReadRX(nullptr), 0x2E0000);
    EXPECT_EQ(r.m_Dsp.DspWriteVector(1, true), 0x2E0000);
    EXPECT_EQ(r.m_Dsp.DspWriteCommand(1, 1), 0x2E0000);
    EXPECT_EQ(r.m_Dsp.DspBoot(vn460ifb(), vn460ifb_size), 0x2E0000);
    EXPECT_EQ(r.m_Dsp.DspLoad(vn460_main(), 4), 0x2E0000);
    uint8_t b = 0x5A;
    EXPECT_EQ(r.m_Dsp.DspReadReg(2, &b), 0);
    EXPECT_EQ(b, 0x5A);
    // the boot timing stays loaded after the failed check
    EXPECT_EQ(board::upmc_word(0x19), CModDSP56k::m_cUPMBoot[0x19]);
  }));
}

TEST_F(Sim, CheckKeepsIvrAndLoadsTheRunTiming) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    EXPECT_EQ(r.m_Dsp.Open(0), 0);
    EXPECT_TRUE(r.m_Dsp.IsOpen());
    hw::wr8(kW + 3, 0x3C);
    EXPECT_EQ(r.m_Dsp.DspCheck(), 0);
    EXPECT_EQ(hw::rd8(kW + 3), 0x3C);
    for (int i : {0x03, 0x1A, 0x1B})
      EXPECT_EQ(board::upmc_word(i), CModDSP56k::m_cUPMRdWr[i]) << i;
  }));
}

TEST_F(Sim, BootLoadsAndChecksTheEcho) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    ASSERT_EQ(r.m_Dsp.Open(0), 0);
    uint64_t t0 = os::timebase();
    EXPECT_EQ(r.m_Dsp.DspBoot(vn460ifb(), vn460ifb_size), 0);
    // both boot waits passed
    EXPECT_GE(os::timebase() - t0, os::us_to_ticks(40000));
    EXPECT_EQ(r.m_pModel->GetPhase(), Phase::Program);
    EXPECT_TRUE(r.m_Hi08.Icr() & 0x08);   // HF0 set again
    EXPECT_EQ(board::upmc_word(0x1A), CModDSP56k::m_cUPMRdWr[0x1A]);
  }));
}

TEST_F(Sim, BootEchoIsComparedUnderTheMask) {
  const struct { uint32_t flip; int32_t result; } cases[] = {
      {0x000001, 0x2E0001},   // inside the mask
      {0x000080, 0x2E0001},
      {0x000100, 0},          // outside the mask only
      {0x800000, 0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(sim::RunInProcess([&] {
      Rig r;
      ASSERT_EQ(r.m_Dsp.Open(0), 0);
      r.m_pModel->GetFaults().echoXor = c.flip;
      EXPECT_EQ(r.m_Dsp.DspBoot(vn460ifb(), vn460ifb_size), c.result) << std::hex << c.flip;
      EXPECT_TRUE(r.m_Hi08.Icr() & 0x08);
    }));
  }
}

TEST_F(Sim, BootErrorPaths) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    ASSERT_EQ(r.m_Dsp.Open(0), 0);
    r.m_Dsp.m_nTxPoll = 50;
    r.m_Dsp.m_nRxPoll = 50;
    // the first word cannot be sent: the first wait still passes, HF0 and run timing come back
    r.m_pModel->SetStalledTransmit(true);
    r.m_Dsp.DspWriteTX(0);   // fills the transmit registers
    uint64_t t0 = os::timebase();
    EXPECT_EQ(r.m_Dsp.DspBoot(vn460ifb(), vn460ifb_size), 0x2E0004);
    EXPECT_GE(os::timebase() - t0, os::us_to_ticks(10000));
    EXPECT_LT(os::timebase() - t0, os::us_to_ticks(30000));
    EXPECT_TRUE(r.m_Hi08.Icr() & 0x08);
    EXPECT_EQ(board::upmc_word(0x1A), CModDSP56k::m_cUPMRdWr[0x1A]);
    r.m_pModel->SetStalledTransmit(false);
    // a loader that never answers: the echo read times out
    r.m_Hi08.SetReset(true);
    r.m_Hi08.SetReset(false);
    r.m_pModel->GetFaults().noAnswer = true;
    EXPECT_EQ(r.m_Dsp.DspBoot(vn460ifb(), vn460ifb_size), 0x2E0003);
  }));
}

TEST_F(Sim, LoadReportsItsOwnCodeAndStopsAtTheFirstFailure) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    ASSERT_EQ(r.m_Dsp.Open(0), 0);
    ASSERT_EQ(r.m_Dsp.DspBoot(vn460ifb(), vn460ifb_size), 0);
    r.m_Dsp.m_nTxPoll = 50;
    EXPECT_EQ(r.m_Dsp.DspLoad(vn460_main(), 0), 0);
    r.m_pModel->SetStalledTransmit(true);
    EXPECT_EQ(r.m_Dsp.DspLoad(vn460_main(), vn460_main_size), 0x2E0002);
  }));
}

TEST_F(Sim, WordsVectorsAndCommandsOnTheWire) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    OpenRunning(r);
    r.m_pModel->ClearLog();
    EXPECT_EQ(r.m_Dsp.DspWriteCommand(1, 0xFF000004), 0);   // bits 24-31 are not sent
    EXPECT_EQ(r.m_Dsp.DspWriteVector(0, true), 0);
    EXPECT_EQ(r.m_Dsp.DspWriteVector(17, true), 0);
    auto sent = r.Sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], (std::pair<uint32_t, uint32_t>{1, 4}));
    EXPECT_EQ(sent[1].first, 0u);
    EXPECT_EQ(sent[2].first, 17u);
    EXPECT_EQ(r.m_pModel->DemodCode(), 4u);
    // vector numbers above 127 are refused after HC was found clear; a command's word is sent
    EXPECT_EQ(r.m_Dsp.DspWriteVector(128, true), 0x2E0007);
    EXPECT_EQ(r.m_Dsp.DspWriteCommand(200, 0x123), 0x2E0007);
    EXPECT_EQ(r.m_pModel->ProtocolErrors(), 0u);
    EXPECT_TRUE(r.Sent().empty());
    // a word from the DSP is assembled from RXH, RXM, RXL
    r.m_Hi08.PushRx(0x123456);
    uint32_t w = 0;
    EXPECT_EQ(r.m_Dsp.DspReadRX(&w), 0);
    EXPECT_EQ(w, 0x00123456u);
  }));
}

TEST_F(Sim, HandshakeTimeOuts) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    OpenRunning(r);
    CModDSP56k& d = r.m_Dsp;
    d.m_nRxPoll = d.m_nTxPoll = d.m_nVectorPoll = d.m_nCommandPoll = 100;
    uint32_t w = 0xABCDEF;
    EXPECT_EQ(d.DspReadRX(&w), 0x2E0003);
    EXPECT_EQ(w, 0xABCDEFu);
    r.m_pModel->SetStalledTransmit(true);
    EXPECT_EQ(d.DspWriteTX(1), 0);          // the registers take one word
    EXPECT_EQ(d.DspWriteTX(2), 0x2E0004);
    EXPECT_EQ(d.DspWriteCommand(1, 1), 0x2E0006);
    EXPECT_EQ(d.DspWriteVector(14, true), 0x2E0004);
    r.m_pModel->SetStalledTransmit(false);
    r.m_pModel->ClearLog();
    r.m_pModel->SetCommandHeld(true);
    EXPECT_EQ(d.DspWriteVector(14, false), 0);
    EXPECT_EQ(d.DspWriteVector(14, false), 0x2E0005);
    r.m_pModel->SetCommandHeld(false);
    EXPECT_EQ(r.Sent().size(), 1u);
  }));
}

TEST_F(Sim, RegisterAndInterruptHandlerServeEveryOpenedModule) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    EXPECT_EQ(CModDSP56kVN460::m_nDSPCount, 0);
    ASSERT_EQ(r.m_Dsp.Open(0), 0);
    EXPECT_EQ(CModDSP56kVN460::m_nDSPCount, 1);
    EXPECT_EQ(CHostBus::m_IntHandler, &CModDSP56kVN460::IntHandler);
    CHostBus::m_IntHandler = nullptr;
    {
      dsptest::CTestDSPIF second;
      second.SetHostBus(&r.m_Bus);
      EXPECT_EQ(second.Open(8), 0x2E0000);   // nothing at base 8, registered all the same
      EXPECT_EQ(CModDSP56kVN460::m_nDSPCount, 2);
      EXPECT_EQ(CModDSP56kVN460::m_pDSPs[1], &second);
      EXPECT_EQ(CHostBus::m_IntHandler, nullptr);   // installed by the first Open only
      r.m_Dsp.Open(0);
      EXPECT_EQ(CModDSP56kVN460::m_nDSPCount, 2);
    }
    EXPECT_EQ(CModDSP56kVN460::m_nDSPCount, 1);
  }));
  EXPECT_EQ(CModDSP56kVN460::m_nDSPCount, 0);
}

TEST_F(Sim, RegisterHoldsTwentyModulesAndRefusesAFurtherOne) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    ASSERT_EQ(r.m_Dsp.Open(0), 0);
    {
      std::vector<std::unique_ptr<dsptest::CTestDSPIF>> more;
      for (int i = 1; i <= CModDSP56kVN460::kMaxDSPs; ++i) {
        more.push_back(std::make_unique<dsptest::CTestDSPIF>());
        more.back()->SetHostBus(&r.m_Bus);
        more.back()->Open(8);
      }
      EXPECT_EQ(CModDSP56kVN460::m_nDSPCount, CModDSP56kVN460::kMaxDSPs);
      EXPECT_EQ(CModDSP56kVN460::m_pDSPs[CModDSP56kVN460::kMaxDSPs - 1], more[CModDSP56kVN460::kMaxDSPs - 2].get());
      for (CModDSP56kVN460* p : CModDSP56kVN460::m_pDSPs) EXPECT_NE(p, more.back().get());
      // The refused one goes without touching the table; the others leave it as they go.
      more.pop_back();
      EXPECT_EQ(CModDSP56kVN460::m_nDSPCount, CModDSP56kVN460::kMaxDSPs);
    }
    EXPECT_EQ(CModDSP56kVN460::m_nDSPCount, 1);
    EXPECT_EQ(CModDSP56kVN460::m_pDSPs[0], &r.m_Dsp);
  }));
  EXPECT_EQ(CModDSP56kVN460::m_nDSPCount, 0);
}

TEST_F(Sim, CodeVersionAndTheQueueFullPoll) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Rig r;
    OpenRunning(r);
    r.m_pModel->ClearLog();
    int32_t v = -1, d = -1;
    EXPECT_EQ(r.m_Dsp.GetCodeVersion(&v, &d), 0);
    EXPECT_EQ(v, int32_t(vn460_main()[3]));
    EXPECT_EQ(d, int32_t(vn460_main()[4]));
    EXPECT_EQ(r.Sent().size(), 1u);
    r.m_Dsp.m_nFifoPoll = 1000;
    r.m_pModel->SetBusy(true);
    EXPECT_EQ(r.m_Dsp.IsFiFoFull(), 0x2E0008);
    v = d = -1;
    EXPECT_EQ(r.m_Dsp.GetCodeVersion(&v, &d), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(d, 0);
    EXPECT_TRUE(r.Sent().empty());
    r.m_pModel->SetBusy(false);
    EXPECT_EQ(r.m_Dsp.IsFiFoFull(), 0);
  }));
}

}  // namespace

namespace {

// This receiver's images through the driver, with the DSP the board carries.
using sim::Sim;

TEST_F(Sim, BootsAndLoadsThisReceiversImages) {
  ASSERT_TRUE(sim::RunInProcess([] {
    dsp::IfDspModel& model = dsp::AttachIfDsp();
    CHostBus8260 bus;
    ASSERT_EQ(bus.Open(), 0);
    dsptest::CTestDSPIF d;
    d.SetHostBus(&bus);
    d.m_nBootHandshake = dspimage::kHandshakeKZ720;
    d.m_nBootMask = dspimage::kHandshakeMaskKZ720;
    d.m_nBootWait2 = 300000;
    d.m_nRxPoll = d.m_nTxPoll = d.m_nVectorPoll = d.m_nCommandPoll = 200000;
    d.m_nFifoPoll = 1000000;
    ASSERT_EQ(d.Open(0), 0);
    EXPECT_EQ(d.DspBoot(kz720ifb_tasking(), kz720ifb_tasking_size), 0);
    EXPECT_EQ(d.DspLoad(if_dsp_main(), if_dsp_main_size), 0);
    EXPECT_EQ(model.GetPhase(), dsp::IfDspModel::Phase::Startup);
    EXPECT_EQ(model.ProgramId(), dspimage::kProgramKZ720);
    int32_t v = 0, date = 0;
    EXPECT_EQ(d.GetCodeVersion(&v, &date), 0);   // a command ends the start-up words
    EXPECT_EQ(v, int32_t(dspimage::kCodeVersion));
    EXPECT_EQ(date, 0x130312);
    bus.Close();
    dsp::DetachIfDsp();
  }));
}

}  // namespace
