// Resampler: n real samples onto m points over the same span by six-tap windowed-sinc
// interpolation, with all weights computed once.
#pragma once

#include <cstdint>

class CResample {
 public:
  CResample(uint32_t n, uint32_t m);
  virtual ~CResample();
  CResample(const CResample &) = delete;
  CResample &operator=(const CResample &) = delete;

  void DoResampling(const double *in, double *out);
  double GetResampleAt(uint32_t j) const;
  uint32_t GetInPoints() const { return m_nIn; }
  uint32_t GetOutPoints() const { return m_nOut; }
  bool IsValid() const { return m_plfWeights != nullptr; }
  double GetWeight(uint32_t j, uint32_t i) const { return m_plfWeights[(uint64_t)j * m_nIn + i]; }

  static double LowPass(double x);

 private:
  uint32_t m_nIn;
  uint32_t m_nOut;
  const double *m_plfCurrent = nullptr;
  double *m_plfWeights = nullptr;
  double m_lfRatio = 0.0;
  void *m_pBlock = nullptr;
};
