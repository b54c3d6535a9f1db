// Window functions for the FFT classes, normalised to mean 1 over n points.
#pragma once

#include <cstdint>

enum fen_type {
  FEN_HANN = 0,
  FEN_KAISER = 1,
  FEN_HAMMING = 2,
  FEN_BLACKMAN = 3,
  FEN_SINC_POWER = 4,
  FEN_RECTANGLE = 5,
  FEN_CUBIC = 6,
  FEN_KEEP = 7,
};

class CWindow {
 public:
  CWindow() = default;
  ~CWindow();
  CWindow(const CWindow &) = delete;
  CWindow &operator=(const CWindow &) = delete;

  // n + 1 points of window kind with parameter p (Kaiser beta, sinc exponent, cubic width).
  // Returns 1 when a window was computed, 0 for FEN_KEEP, an unknown kind or no memory.
  int CalculateWindow(int n, fen_type kind, double p);

  const double *GetValues() const { return m_plfValues; }
  int32_t GetLength() const { return m_nLength; }
  double GetMean() const { return m_lfMean; }

 private:
  double *m_plfValues = nullptr;
  int32_t m_nLength = 0;
  double m_lfMean = 1.0;
};
