// Evaluation of the IF DSP's level spectra: gain-corrected IF-panorama traces with a marker at the
// demodulation frequency, and searches in the latest spectrum (absolute maximum, next signal to
// the left or right above a threshold, the noise threshold itself) for the receiver's retuning.
#pragma once

#include <cstdint>

#include "DrvModule/dsp/dspif.h"
#include "OSLayer/sighandler.h"

class CDataContainer;
class CReceiverMon;
class CHwDrv;

class CIFPanBase : public CSignalHandler {
 public:
  static constexpr int32_t kNoResult = INT32_MIN;   // 0x80000000: no spectrum or no result
  static constexpr int kBins = 200;                  // histogram: one per dB from -60 to +139

  CIFPanBase() = default;

  void SetReceiver(CReceiverMon* r) { m_pReceiver = r; }
  void SetDataContainer(CDataContainer* dc) { m_pDataContainer = dc; }
  void SetHwDrv(CHwDrv* d) { m_pHwDrv = d; }

  virtual int32_t GetAbsoluteMaximumFreq(CFFTSignal* s);
  virtual int32_t GetAbsoluteLeftMaximumFreq(int32_t f, CFFTSignal* s);
  virtual int32_t GetAbsoluteRightMaximumFreq(int32_t f, CFFTSignal* s);
  virtual int32_t GetNextLeftMaximumFreq(int32_t threshold, int32_t f, CFFTSignal* s);
  virtual int32_t GetNextRightMaximumFreq(int32_t threshold, int32_t f, CFFTSignal* s);
  virtual void SetFrequencyDemodFrequency(uint32_t f, uint32_t d) { m_lDemodOffset = int32_t(d - f); }
  virtual int32_t GetAbsoluteMaximumFreq(CFFTSignal* s, int32_t from, int32_t to);

  // Point of a frequency offset (Hz), limited to the spectrum; frequency offset of a point.
  static int32_t CalcIndex(const CFFTSignal* s, int32_t offset);
  static int32_t CalcFrequency(const CFFTSignal* s, int32_t i);
  // Noise threshold in dB: the median level plus 10 dB; -60 without a spectrum.
  int32_t CalcThreshold(CFFTSignal* s);

  // A spectrum the searches can work on: 2..4096 points over a span above 0.
  static bool Usable(const CFFTSignal* s);
  static int32_t Points(const CFFTSignal* s) { return s->m_nCount; }
  static uint32_t Span(const CFFTSignal* s) { return s->m_nReserved; }
  static int32_t Level(const CFFTSignal* s, int32_t i) { return int16_t(s->m_nValues[i]); }

  CFFTSignal* GetSpectrum() const { return m_pSpectrum; }
  int32_t GetMarkerIndex() const { return m_lMarkerIndex; }

 protected:
  ~CIFPanBase() override;
  // The given spectrum, else the latest; null when neither is usable.
  CFFTSignal* Pick(CFFTSignal* s) const;
  int32_t NextMaximum(int32_t threshold, int32_t f, CFFTSignal* s, int32_t step);

  CDataContainer* m_pDataContainer = nullptr;
  CReceiverMon* m_pReceiver = nullptr;
  CHwDrv* m_pHwDrv = nullptr;
  CFFTSignal* m_pSpectrum = nullptr;   // the latest, owned
  int32_t m_lDemodOffset = 0;          // demodulation minus receive frequency, Hz
  int32_t m_lMarkerIndex = 0;
  uint16_t m_aHistogram[kBins] = {};
};

class CIFPan : public CIFPanBase {
 public:
  static constexpr long kSpectraPerSecond = 20;

  CIFPan() = default;
  ~CIFPan() override = default;
  long Dispatcher(CSignal* sig) override;

  virtual void Start(long p);
  virtual void Stop();
  virtual void IFPan(CFFTSignal* s);

  void setIfPanLevelReference(int16_t r) { m_lBottom = int32_t(r) * 10 - m_lRange; }
  void setIfPanLevelRange(int16_t g) {
    m_lBottom = m_lBottom + m_lRange - int32_t(g) * 10;
    m_lRange = int32_t(g) * 10;
  }
  bool IsRunning() const { return m_lRunning != 0; }
  uint32_t Dropped() const { return m_ulDropped; }
  int32_t Bottom() const { return m_lBottom; }
  int32_t Range() const { return m_lRange; }

 private:
  int32_t m_lRunning = 0;
  int32_t m_lBottom = -100;   // 0.1 dB
  int32_t m_lRange = 900;     // 0.1 dB
  uint32_t m_ulDropped = 0;   // spectra without a usable point count or span
};
