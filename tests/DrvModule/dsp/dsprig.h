// A DSP module on the simulated board: the host bus, the HI08 register file with the IF DSP
// model behind it, and a small IF-DSP class that supplies what the receiver's class would.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <functional>
#include <vector>

#include "DrvModule/dsp/dsp56k_images.h"
#include "DrvModule/dsp/dspif.h"
#include "DrvModule/dsp/hostrig.h"
#include "DrvModule/dsp/nulldsp.h"

namespace dsptest {

// Collects the result signals of asynchronous measurements.
class CClient : public CSignalHandler {
 public:
  long Dispatcher(CSignal* sig) override {
    if (sig->GetSigNoRoot() == kSigDSPResult) {
      auto* r = static_cast<CResultSignalEx*>(sig);
      m_Results.push_back({r->m_nResult[0], r->m_nResult[1]});
    }
    return CSignalHandler::Dispatcher(sig);
  }
  struct Result { int32_t level, offset; };
  std::vector<Result> m_Results;
};

// The earlier family's IF DSP: boot loader only in LoadDSP, offsets as signed 24-bit words, and
// the receiver's frequency and receiver-gain commands so the model can be tuned.
class CTestDSPIF : public NullDspOps<CDSPIF> {
 public:
  // The earlier family's port sat at base 56; this board's host bus writes only base 0.
  int32_t Open(int32_t base) override { return CDSPIF::Open(base == 56 ? m_nRedirect : base); }
  int32_t m_nRedirect = 0;
  int32_t LoadDSP() override {
    ++m_nLoads;
    return DspBoot(vn460ifb(), vn460ifb_size);
  }
  int32_t InterpretOffset(uint32_t w) override { return int32_t(w << 8) >> 8; }
  // Runs after every answer taken (an older request's too), in the process that took it.
  std::function<void()> m_fnAfterAnswer;
  void EndSettling(CSignal* sig) override {
    CDSPIF::EndSettling(sig);
    if (m_fnAfterAnswer) m_fnAfterAnswer();
  }
  void SettlingComplete() override {
    ++m_nCompleted;
    CSignalHandler* to = m_pLevelClient ? m_pLevelClient : m_pOffsetClient ? m_pOffsetClient : m_pThirdClient;
    auto* sig = new CResultSignalEx;
    int32_t lvl = 0, off = 0;
    GetLevel(&lvl);
    GetFrequencyOffset(&off);
    sig->m_nResult[0] = lvl;
    sig->m_nResult[1] = off;
    if (to) to->Send(sig);
    else delete sig;
  }
  int32_t SetFrequency(uint64_t f) override {
    if (IsFiFoFull()) return kErrQueueFull;
    int32_t r = DspWriteCommand(29, uint32_t(f) & 0xFFFFFF);
    return r ? r : DspWriteTX(uint32_t(f) >> 24);
  }
  int32_t SetReceiverGain(int32_t g) override {
    if (IsFiFoFull()) return kErrQueueFull;
    return DspWriteCommand(5, (uint32_t(g) & 0xFFF) | 0x20000);
  }
  int32_t SetMeasureTime(uint32_t us, bool) override {
    uint32_t v = us / 250, e = 0;
    while (v > 4095) { v /= 10; ++e; }
    return DspWriteCommand(5, 0x40000 | e << 12 | v);
  }

  MODULE_ERROR_TYPE GetModuleError() override { return {0, 0, 0}; }
  int32_t GetModuleGain(long* g) override { if (g) *g = 0; return 0; }
  int32_t GetModuleGain_FromFreq(long* g, uint64_t) override { return GetModuleGain(g); }
  int32_t CheckForErrors(CTestResult*) override { return 0; }

  int m_nLoads = 0;
  int m_nCompleted = 0;
};

// Everything of one test, built and torn down inside the test's process.
struct Rig : HostPortRig {
  explicit Rig(int slot = 0) : HostPortRig(slot) {
    m_Dsp.SetEEPromUnAvailable();
    m_Dsp.SetHostBus(&m_Bus);
  }
  // Start-up as the earlier family does it: registers the handler, opens, boots, loads the
  // program and sends the stored settings.
  int32_t Start() {
    m_Dsp.Init();
    return m_Dsp.Init(vn460_main(), vn460_main_size, 0x000111, 0x000222);
  }
  const std::vector<dsp::IfDspModel::Command>& Log() const { return m_pModel->Log(); }
  // The commands since the last call, as (vector, word) pairs.
  std::vector<std::pair<uint32_t, uint32_t>> Sent() {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const auto& c : m_pModel->Log()) out.push_back({c.vector, c.param});
    m_pModel->ClearLog();
    return out;
  }

  CTestDSPIF m_Dsp;
};

}  // namespace dsptest
