// The IF section on the simulated board: the host bus, the HI08 register file with the IF DSP
// model behind it, the mainboard FPGA's registers of the IF path, and this receiver's IF-DSP
// module. Also a module whose host-port words are scripted, for the decoding of answers.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <memory>
#include <vector>

#include "DrvModule/dsp/dsp56k_images.h"
#include "DrvModule/dsp/hostrig.h"
#include "DrvModule/dspifkz720.h"
#include "OSLayer/timeout.h"
#include "OSLayer/timesrv.h"
#include "devices/mainboard/fpga.h"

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

struct Rig : dsptest::HostPortRig {
  explicit Rig(uint8_t hwCode = 105) : HostPortRig(0) {
    CTimeout::SetTimebase(uint32_t(os::timebase_freq()));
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
  ~Rig() { m_Fpga.Detach(); }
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

  static constexpr uint32_t kProgramWords = 64;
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
