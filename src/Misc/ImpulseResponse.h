// Impulse-response records of the IF-filter calibration: per IF bandwidth the settings, the
// period of the comb test signal in output samples and the target response of the IF path.
#pragma once

#include <cstdint>

#include "Misc/FFTKernel.h"

// Configuration of the wideband digital down-converter; words 0 .. 15, the coefficient table
// (word 16 on the target) as a pointer of its own.
struct WDDC_CONF_TYPE {
  uint32_t m_nWord[16];
  const uint32_t *m_pCoefTab;  // rows of 16 words
};

extern const WDDC_CONF_TYPE WDDCConf_10MHz_76p8MHz;
extern const int32_t fs1_10MHz_76p8MHz;  // input sample rate in Hz

class CImpulseResponse {
 public:
  CImpulseResponse(int16_t bw, int16_t ifPanBw, int32_t repetition, int32_t equaliserLength);
  virtual ~CImpulseResponse();
  CImpulseResponse(const CImpulseResponse &) = delete;
  CImpulseResponse &operator=(const CImpulseResponse &) = delete;

  int16_t GetBw() const { return m_nBw; }
  int16_t GetIFPan() const { return m_nIFPanBw; }
  int32_t GetLength() const { return m_nLength; }
  int32_t GetLenPow2() const { return m_nLenPow2; }
  cplx *GetImpulse() const { return m_pImpulse; }
  int32_t GetDecimation() const { return m_nDecimation; }
  int32_t GetInputSamplingrate() const { return m_nInputRate; }
  int32_t GetRepetition() const { return m_nRepetition; }
  int32_t GetEqualizerLen() const { return m_nEqualizerLen; }

 protected:
  void releaseImpulse();

  int16_t m_nBw;
  int16_t m_nIFPanBw;
  int32_t m_nLength = 0;
  int32_t m_nLenPow2 = 0;
  cplx *m_pImpulse = nullptr;
  int32_t m_nDecimation = 0;
  int32_t m_nInputRate = 0;
  int32_t m_nRepetition;
  int32_t m_nEqualizerLen;
};

class CImpulseResponseWDDC : public CImpulseResponse {
 public:
  CImpulseResponseWDDC(int16_t bw, int16_t ifPanBw, int32_t repetition, int32_t equaliserLength);
  ~CImpulseResponseWDDC() override = default;

  virtual int32_t SliceTap2Index(int32_t slice, int32_t tap);
  // Computes the target from the down-converter's final FIR. 0 done; 1 when the configuration or
  // the rates cannot give a response (the record then has no target and length 0).
  virtual int32_t CalcImpResponse(const WDDC_CONF_TYPE *conf, int32_t fs);
  virtual double Conv2Double(int32_t x);

 private:
  double coef(const WDDC_CONF_TYPE *conf, int32_t i, int32_t s, bool even);

  int32_t m_nCoefRows = 10;
};
