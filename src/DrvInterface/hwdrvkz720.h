// The driver of this receiver: the order in which a frequency is set in all modules, the
// receiver gain as the sum of the module gains, the synthesizer's test generator, the OCXO
// calibration, wideband IF output, second IF filter, RF-converter attenuator, the module
// temperatures and the self-test verdict of the signal path.
#pragma once

#include "DrvInterface/hwdrv.h"

class CSynRfc1;
class CSynRfc2;

class CHwDrvKZ720 : public CHwDrv {
 public:
  static constexpr uint32_t kDepTone = 0x800000;
  static constexpr uint32_t kTestGenWaitUs = 100000;

  CHwDrvKZ720() = default;

  long Init(CHwDrvClient* rx) override;
  long SetFrequency(uint64_t f, bool fast) override;
  long SetRefExt(long ext) override;
  long GetReceiverGain() override;
  long GetReceiverNoiseFigure() override;
  long GetReceiverGroupDelay(uint64_t) override { return 0; }
  uint64_t Get_Next_SweepLimit(uint64_t f, uint32_t* time) override;
  long SetTemperature(long t) override;
  long GetTestLevel() override;
  long TestGeneratorOn(bool comb) override;
  long TestGeneratorComb() override;
  long TestGeneratorOff() override;
  long CheckForSignalPathError(CTestResult* r) override;
  long SetCalOCXOVal(long v) override;
  long SetCalOCXOStore(long year, long month, long day) override;
  long GetCalOCXOValues(long* v, long* y, long* m, long* d) override;
  long SetTVStandard(int16_t s) override;
  long SetSynthMode(int16_t mode) override;
  long GetNextTemperature(long i) override;
  long SetWideband(long mode) override;
  long SetIF2Filter(long f) override;
  long SetRFConvAtt(long a) override;
  long GetConversionGainIF2Output() override;

  CSynRfc1* GetSynth() const { return m_pSynth; }
  CSynRfc2* GetRFConv() const { return m_pRFConv; }

 protected:
  // Test generator building blocks, programmed over the synthesizer's bus.
  void CombOff();
  void CombOn(int k);
  void ToneOn();
  void ToneOff();
  long AfterGenerator();

  // The synthesizer (slot 2) and RF converter (slot 1) as signal-path modules, and with their
  // own classes' operations (null when the slot holds another class).
  CModRFPath* m_pSynthPath = nullptr;
  CModRFPath* m_pRFConvPath = nullptr;
  CSynRfc1* m_pSynth = nullptr;
  CSynRfc2* m_pRFConv = nullptr;
};
