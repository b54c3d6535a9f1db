// The IF-DSP level of the driver interface: forwarding to the IF-DSP module and the gain
// bookkeeping. Gain control and squelch go to the DSP with the receiver gain added, and every
// operation that may change the gain of the signal path re-applies them when it changed.
#pragma once

#include "DrvInterface/hwdrvbase.h"
#include "DrvModule/dsp/moddsp56k.h"

class CSignalHandler;

class CHwDrvDSP : public CHwDrvBase {
 public:
  CHwDrvDSP() = default;

  long Init(CHwDrvClient* rx) override;
  long SetPScan(bool on, int16_t step, int32_t* a, int32_t* b, uint64_t* c) override;
  long SetIFPanStep(int16_t a, int16_t b, int32_t* c, int32_t* d, uint64_t* e) override;
  long SetIFPanBandwidth(long bw, int32_t* a, int32_t* b, uint64_t* c) override;
  long SetIFPanAverage(uint16_t mode) override;
  long SetBandwidth(long bw, uint32_t* a, uint32_t* b) override;
  long Discharge() override;
  void Abort() override;
  long ResynchronizeTimestamp() override;

  virtual long SetEqualizer(long n, CComplex* taps, long count, double scale);  // 80
  virtual long EnableEqualizer(int16_t on);                                     // 81
  virtual long GetIFLevelRaw(int32_t* v);                                       // 82
  virtual long UpdateRxGain();                                                  // 83
  virtual long TrackDSPValues();                                                // 84
  virtual long TrackRxGain(long previous);                                      // 85

  // Forwarders.
  long SetReplay(bool on);
  long SetBwCalcFreqLimits(bool on, long a, long b);
  long SetIFDiagnose(bool on);
  long SetSelcallAnalog(int16_t v);
  long SetStereo(int16_t v);
  long SetBFO(int16_t v);
  long SetPassBand(int16_t v);
  long SetAudioFilterMode(int16_t v);
  long SetGainTiming(int16_t v);
  long SetRDS(int16_t v);
  long SetLevelDetector(long d);
  long MeasureLevelRaw(CSignalHandler* client);
  long MeasureLevOffRaw(int32_t* level, int32_t* offset, CSignalHandler* client);
  long MeasureLevOffModRaw(CSignalHandler* client);
  long MeasureLevOffModBwRaw(CSignalHandler* client);
  long StopIFPan();
  long StartIFPan(CSignalHandler* client, long rate);
  long SetBwMeasMode(long m);
  long TriggerMeasurement();
  long SetSensorFunction(SENSFUNC_TYPE mask);
  long GetDigitalAF(int16_t* samples, int32_t* count);
  long GetRDSData(int32_t* words, int32_t* count, int32_t* last);
  long GetSelcallData(int32_t* words, int32_t* count);
  long GetDSPLoad(uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d);
  long Synchronize();
  long SetIFDither(bool on);
  long SetIFNCO(uint32_t v);
  long SetAudioFormat(uint32_t rate, long mode);
  long SetMeasureTime(uint32_t us, bool dflt);

  // Own behaviour.
  long SetBwMeasConfig(long beta, long dB);
  long GetLevelRaw();
  long GetFrequencyOffset();
  long GetModDepth(int32_t* am, int32_t* pos, int32_t* neg);
  long GetFreqDev(int32_t* fm, int32_t* pos, int32_t* neg);
  long GetPhaseDev(int32_t* pm);
  long GetBandwidth(bool* valid, int32_t* level);
  long SetDemodulation(long mode, uint32_t* a, uint32_t* b);
  long SetGainControl(long mode, long value);
  long SetSquelchControl(long mode, long level);

  CModDSP56k* GetDSP() const { return m_pDSP; }

  // Written by the receiver, which sets gain control and squelch on the module itself.
  long m_nGainControlMode = 0;
  long m_nGainControlValue = 0;
  long m_nSquelchLevel = 0;
  long m_nSquelchMode = 0;

 protected:
  // Gain control and squelch once more with the current receiver gain (mode 1 only).
  void ReapplyGainAndSquelch();

  // The call on the IF-section DSP, or kErrNoModule when the unit has none.
  template <class Call>
  long OnDSP(Call call) {
    return m_pDSP ? long(call(*m_pDSP)) : kErrNoModule;
  }

  CModDSP56k* m_pDSP = nullptr;
  CDrvIFSectionIF* m_pDSPOps = nullptr;
};
