// Resampler. See Resample.h.
#include "Misc/Resample.h"

#include <cmath>
#include <cstdlib>

namespace {
// Interpolates a line of samples with a table of windowed-sinc weights, one row per output point.
// The constructor computes the table, DoResampling applies it to a whole line, and GetResampleAt
// computes a single point of the line last passed in.
const double kPi = 3.14159265358979323846;
}

double CResample::LowPass(double x) {
  const double y = kPi * x;
  const double s = y == 0.0 ? 1.0 : std::sin(y) / y;
  // The window is 1 at x = 0 and falls to 0.375 - 0.5 + 0.125 = 0 at |x| = 3, which is why six
  // taps are enough.
  const double w = 0.375 + 0.5 * std::cos(kPi * x / 3.0) + 0.125 * std::cos(2.0 * kPi * x / 3.0);
  return s * w;
}

CResample::CResample(uint32_t n, uint32_t m) : m_nIn(n), m_nOut(m) {
  // One output has no span to spread over.
  m_lfRatio = m > 1 ? ((double)n - 1.0) / ((double)m - 1.0) : 0.0;
  const uint64_t count = (uint64_t)m * n;
  if (count > 0x4000000u) return;  // far beyond any line the receiver resamples
  // 8 zero doubles before and after the table.
  m_pBlock = std::calloc((size_t)count + 16, sizeof(double));
  if (m_pBlock == nullptr) return;
  m_plfWeights = static_cast<double *>(m_pBlock) + 8;
  for (uint32_t j = 0; j < m; ++j)
    for (uint32_t i = 0; i < n; ++i) m_plfWeights[(uint64_t)j * n + i] = LowPass(j * m_lfRatio - i);
}

CResample::~CResample() {
  if (m_plfWeights != nullptr) std::free(m_pBlock);
}

void CResample::DoResampling(const double *in, double *out) {
  // Only the pointer is kept, so the input must stay alive for later GetResampleAt calls.
  m_plfCurrent = in;
  if (m_plfWeights == nullptr) return;
  // x runs two samples behind the output position: at position 2.5 it is 0.5, and taps 0 .. 5 are
  // summed.
  double x = -2.0;
  for (uint32_t j = 0; j < m_nOut; ++j, x += m_lfRatio) {
    const int64_t k = (int64_t)x;
    const double *w = m_plfWeights + (uint64_t)j * m_nIn;
    double sum = 0.0;
    for (int64_t i = k; i < k + 6; ++i)
      if (i >= 0 && i < (int64_t)m_nIn) sum += in[i] * w[i];
    out[j] = sum;
  }
}

double CResample::GetResampleAt(uint32_t j) const {
  if (m_plfCurrent == nullptr || m_plfWeights == nullptr || j >= m_nOut) return 0.0;
  const double x = j * m_lfRatio;
  int64_t first = (int64_t)(x - 2.0);
  if (first < 0) first = 0;
  int64_t end = (int64_t)(x + 3.0);
  if (end > (int64_t)m_nIn) end = m_nIn;
  if (first >= end) return 0.0;
  const double *w = m_plfWeights + (uint64_t)j * m_nIn;
  double sum = 0.0;
  for (int64_t i = first; i < end; ++i) sum += m_plfCurrent[i] * w[i];
  return sum;
}
