// Impulse-response records. See ImpulseResponse.h.
#include "Misc/ImpulseResponse.h"

#include <cstdlib>

namespace {

// Stored half (60 coefficients) of the symmetric 119-tap low-pass FIR that decimates by 3 after
// the half-band stage: 22-bit two's complement, 21 fraction bits, six per row of 16 words.
const uint32_t kCoef_10MHz_76p8MHz[10 * 16] = {
    0x000087, 0x00015A, 0x0001D8, 0x000150, 0x3FFF69, 0x3FFCA8, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000,
    0x3FFA70, 0x3FFA85, 0x3FFDFE, 0x000449, 0x000AD3, 0x000DD5, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000,
    0x000A2C, 0x3FFF76, 0x3FF143, 0x3FE655, 0x3FE5C9, 0x3FF32C, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000,
    0x000B6B, 0x00249E, 0x003190, 0x00280C, 0x00072B, 0x3FDA36, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000,
    0x3FB5A4, 0x3FAE7D, 0x3FCF64, 0x0010A0, 0x005803, 0x00826E, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000,
    0x007409, 0x002819, 0x3FB83D, 0x3F558A, 0x3F3457, 0x3F7265, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000,
    0x000374, 0x00AF49, 0x012555, 0x012047, 0x008A9E, 0x3F926D, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000,
    0x3E9F86, 0x3E2B89, 0x3E89CD, 0x3FB749, 0x014ACA, 0x0292BE, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000,
    0x02DADC, 0x01C0C8, 0x3F7458, 0x3CC3E8, 0x3AE742, 0x3B15D1, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000,
    0x3E0C60, 0x03B14B, 0x0AFE63, 0x123F67, 0x1793FB, 0x198937, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000,
};

}  // namespace

// Decimation 3 (6 taps per row, odd tap count) after a decimation by 2; no extra stage.
const WDDC_CONF_TYPE WDDCConf_10MHz_76p8MHz = {
    {0x300, 0, 0, 2, 0, 3, 0, 0x40603, 0, 0, 0, 0, 0, 0, 0, 0},
    kCoef_10MHz_76p8MHz,
};

const int32_t fs1_10MHz_76p8MHz = 76800000;

CImpulseResponse::CImpulseResponse(int16_t bw, int16_t ifPanBw, int32_t repetition, int32_t equaliserLength)
    : m_nBw(bw), m_nIFPanBw(ifPanBw), m_nRepetition(repetition), m_nEqualizerLen(equaliserLength) {}

CImpulseResponse::~CImpulseResponse() { releaseImpulse(); }

void CImpulseResponse::releaseImpulse() {
  std::free(m_pImpulse);
  m_pImpulse = nullptr;
}

CImpulseResponseWDDC::CImpulseResponseWDDC(int16_t bw, int16_t ifPanBw, int32_t repetition,
                                           int32_t equaliserLength)
    : CImpulseResponse(bw, ifPanBw, repetition, equaliserLength) {
  m_nInputRate = 76800000;
}

int32_t CImpulseResponseWDDC::SliceTap2Index(int32_t slice, int32_t tap) { return slice * 16 + tap; }

double CImpulseResponseWDDC::Conv2Double(int32_t x) {
  uint32_t u = (uint32_t)x;
  if (u & 0x200000u) u |= 0xFFC00000u;
  return (double)(int32_t)u / 2097152.0;
}

// Coefficient i of the whole FIR from its stored half.
double CImpulseResponseWDDC::coef(const WDDC_CONF_TYPE *conf, int32_t i, int32_t s, bool even) {
  const int32_t half = m_nCoefRows * s;
  // Odd count: centre at half - 1, i mirrors to 2(half - 1) - i. Even count: the two middle taps
  // are half - 1 and half, i mirrors to 2 half - 1 - i (the stored half ends at half - 1).
  if (even) {
    if (i >= half) i = 2 * half - 1 - i;
  } else {
    if (i > half - 1) i = 2 * (half - 1) - i;
  }
  if (i < 0) return 0.0;
  return Conv2Double((int32_t)conf->m_pCoefTab[SliceTap2Index(i / s, i % s)]);
}

int32_t CImpulseResponseWDDC::CalcImpResponse(const WDDC_CONF_TYPE *conf, int32_t fs) {
  releaseImpulse();
  m_nLength = m_nLenPow2 = 0;
  if (conf == nullptr || conf->m_pCoefTab == nullptr) return 1;
  const uint32_t w7 = conf->m_nWord[7];
  const int32_t d = (int32_t)(w7 & 0x7F);
  const int32_t s = (int32_t)((w7 >> 8) & 0xF);
  const bool even = (w7 & (1u << 21)) != 0;
  if (d == 0 || s == 0) return 1;

  int64_t dec = d;
  if (conf->m_nWord[5] & 1u) dec *= 2;
  if (conf->m_nWord[0] & 1u) dec *= (int64_t)(conf->m_nWord[3] | (conf->m_nWord[4] << 24));
  if (dec <= 0 || dec > 0x7FFFFFFF || m_nRepetition <= 0 || fs <= 0) return 1;
  m_nDecimation = (int32_t)dec;
  m_nInputRate = fs;
  const int32_t L = fs / m_nRepetition / m_nDecimation;
  if (L < 1 || L > 65536) return 1;
  int32_t M = 1;
  while (M < L) M *= 2;

  const int32_t half = m_nCoefRows * s;
  int32_t i0 = 0;
  while (i0 < half && conf->m_pCoefTab[SliceTap2Index(i0 / s, i0 % s)] == 0) ++i0;
  if (i0 == half) return 1;  // an empty filter has no response
  const int32_t T = 2 * half - 2 * i0 - (even ? 0 : 1);
  const int32_t c = (T + 2 * i0) / 2;
  const int32_t k0 = ((T + d - 1) / d) / 2;

  m_pImpulse = static_cast<cplx *>(std::calloc((size_t)M, sizeof(cplx)));
  if (m_pImpulse == nullptr) return 1;
  m_nLength = L;
  m_nLenPow2 = M;
  // Taps that fall outside the M points are dropped.
  if (k0 < M) m_pImpulse[k0].re = coef(conf, c, s, even);
  for (int32_t j = 1; j <= k0; ++j) {
    const int32_t i = c - j * d;
    const double v = i < 0 ? 0.0 : coef(conf, i, s, even);
    if (k0 + j < M) m_pImpulse[k0 + j].re = v;
    if (k0 - j < M) m_pImpulse[k0 - j].re = v;
  }
  double sum = 0.0;
  for (int32_t i = 0; i < L; ++i) sum += m_pImpulse[i].re;
  // The imaginary parts are 0, so the complex division is a division of the real parts.
  if (sum != 0.0)
    for (int32_t i = 0; i < L; ++i) m_pImpulse[i].re /= sum;
  return 0;
}
