// The IF section on the simulated board: the host bus, the HI08 register file with the IF DSP
// model behind it, the mainboard FPGA's registers of the IF path, and this receiver's IF-DSP
// module. Also a module whose host-port words are scripted, for the decoding of answers.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <memory>
#include <vector>

#include "DrvLowLevel/hostbus_8260.h"
#include "DrvModule/dsp/dsp56k_images.h"
#include "DrvModule/dspifkz720.h"
#include "OSLayer/timeout.h"
#include "OSLayer/timesrv.h"
#include "devices/dsp/ifdsp.h"
#include "devices/hi08.h"
#include "devices/mainboard/fpga.h"
#include "scene/scene.h"
#include "support/sim.h"

namespace iftest {

// Collects what the module sends to its clients.
class CClient : public CSignalHandler {
 public:
  long Dispatcher(CSignal* sig) override {
    if (sig->GetSigNoRoot() == kSigDSPResult) {
      auto* r = static_cast<CResultSignalEx*>(sig);
      m_Results.emplace_back(r->m_nResult, r->m_nResult + CResultSignalEx::kWords);
    } else if (sig->GetSigNoRoot() == kSigDSPSpectrum) {
      auto* s = static_cast<CFFTSignal*>(sig);
      m_Spectra.push_back(s->m_nCount);
    }
    return CSignalHandler::Dispatcher(sig);
  }
  std::vector<std::vector<int32_t>> m_Results;
  std::vector<int32_t> m_Spectra;
};

struct Rig {
  explicit Rig(uint8_t hwCode = 105) {
    CTimeout::SetTimebase(uint32_t(os::timebase_freq()));
    m_Scene.SetNoiseFloor(-60.0);
    scene::Emitter e;
    e.freqHz = 145'500'000;
    e.leveldBuV = 40.0;
    e.bwHz = 12'500;
    e.mod = scene::Mod::FM;
    e.devHz = 2500;
    m_Scene.Add(e);
    m_Hi08.Wire(0);
    m_pModel = std::make_unique<dsp::IfDspModel>(m_Hi08, &m_Scene);
    m_Bus.SetBusId(BUS_HOST);
    EXPECT_EQ(m_Bus.Open(), 0);
    m_Fpga.Attach();
    m_Fpga.SetLevelSource([this] { return m_nLevel; });
    dspimage::Build(m_aProgram, kProgramWords, dspimage::kProgramKZ720, dspimage::kCodeVersion, 0x130312, 5);
    MODULEDATA_IDENT_TYPE id{};
    id.m_aRaw[17] = hwCode;
    m_Dsp.SetIdentifier(&id);
    m_Dsp.SetEEPromUnAvailable();
    m_Dsp.SetHostBus(&m_Bus);
    m_Dsp.SetProgramImage(m_aProgram, kProgramWords);
  }
  ~Rig() {
    m_Bus.Close();
    m_Fpga.Detach();
  }
  // Start-up, then the log emptied; the module tuned to the emitter.
  int32_t Start(bool tune = true) {
    int32_t r = m_Dsp.Init();
    if (tune) m_Dsp.SetFrequency(145'500'000);
    m_pModel->ClearLog();
    return r;
  }
  std::vector<dsp::IfDspModel::Command> Sent() {
    auto out = m_pModel->Log();
    m_pModel->ClearLog();
    return out;
  }
  bool DispatchUntil(const std::function<bool()>& pred, uint32_t ms = 10000) {
    uint64_t end = os::timebase() + os::ms_to_ticks(ms);
    static const uint32_t kAny[] = {0};
    while (!pred()) {
      uint64_t now = os::timebase();
      if (now >= end) return false;
      void* r = os::receive_w_tmo(uint32_t((end - now) * 1000 / os::timebase_freq()) + 1, kAny);
      if (r) CSignalHandler::GenericDispatcher(static_cast<CSignal*>(r));
    }
    return true;
  }

  static constexpr uint32_t kProgramWords = 64;
  scene::Scene m_Scene;
  devices::Hi08 m_Hi08;
  std::unique_ptr<dsp::IfDspModel> m_pModel;
  CHostBus8260 m_Bus;
  devices::MainboardFpga m_Fpga;
  int32_t m_nLevel = 400;   // IF input, 0.1 dBuV
  uint32_t m_aProgram[kProgramWords] = {};
  CDSPIFKZ720 m_Dsp;
};

// A module whose DSP answers come from a script and whose commands are only recorded.
class CScriptedKZ720 : public CDSPIFKZ720 {
 public:
  int32_t DspReadRX(uint32_t* w) override {
    if (m_Script.empty()) return kErrRxTimeout;
    *w = m_Script.front() & 0xFFFFFF;
    m_Script.pop_front();
    return 0;
  }
  int32_t DspWriteVector(uint32_t v, bool) override {
    m_Vectors.push_back(v);
    return 0;
  }
  int32_t DspWriteCommand(uint32_t v, uint32_t w) override {
    m_Commands.push_back({v, w});
    return 0;
  }
  int32_t DspWriteTX(uint32_t w) override {
    m_Tx.push_back(w);
    return 0;
  }
  void Script(std::initializer_list<uint32_t> w) { m_Script.assign(w.begin(), w.end()); }
  std::deque<uint32_t> m_Script;
  std::vector<uint32_t> m_Vectors, m_Tx;
  std::vector<std::pair<uint32_t, uint32_t>> m_Commands;
};

}  // namespace iftest
