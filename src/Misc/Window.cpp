// Window functions. See Window.h.
#include "Misc/Window.h"

#include <cmath>
#include <cstdlib>

namespace {

// Computes n + 1 window points of the chosen shape into a buffer the object owns, then scales them
// so that their sum is n. The Kaiser shape draws on besselI0 and the cubic one on fillCubic, which
// evaluates cubicShape for the right half and mirrors it.
const double kTwoPi = 6.283185307179586;

// Modified Bessel function of order 0, summed until a term no longer exceeds 1e-16.
double besselI0(double x) {
  double sum = 0.0;
  double f = 1.0;  // (x/2)^k / k!
  // The bound keeps a non-finite argument from summing for ever.
  for (int k = 0; k < 1000; ++k) {
    // f is carried from term to term, so no factorial is computed: x = 2 adds 1, 1, 0.25, 0.028
    // and so on.
    if (k > 0) f *= (x / 2.0) / k;
    const double term = f * f;
    sum += term;
    if (!(term > 1e-16)) break;
  }
  return sum;
}

double cubicShape(double x) {
  if (x <= 0.75) return 0.828217 * x * x * x - 1.637363 * x * x + 0.041186 * x + 0.99938;
  return 0.0650621 * x * x * x + 0.372793 * x * x - 1.701521 * x + 1.496611;
}

void fillCubic(double *w, int n, double p) {
  const int m = n + 1;
  const int odd = m % 2;
  const int half = m / 2;
  // An even number of points has no centre point, so distances start at half a step. For n = 8 the
  // right half is w[5] .. w[8] around w[4]; for n = 7 it is w[4] .. w[7].
  const double c = (1 - odd) / 2.0;
  const double span = half - c;
  const double scale = span > 0.0 ? 1.5 * p / span : 0.0;
  for (int j = 1; j <= half; ++j) w[half + odd + j - 1] = cubicShape(scale * (j - c));
  for (int k = 0; k < half; ++k) w[k] = w[n - k];
  if (odd) w[half] = 1.0;
}

}  // namespace

CWindow::~CWindow() { std::free(m_plfValues); }

int CWindow::CalculateWindow(int n, fen_type kind, double p) {
  if (kind == FEN_KEEP) return 0;
  if (n < 0) return 0;
  // Pointers obtained earlier from GetValues end here.
  std::free(m_plfValues);
  m_plfValues = static_cast<double *>(std::malloc(sizeof(double) * ((size_t)n + 1)));
  if (m_plfValues == nullptr) return 0;
  m_nLength = n + 1;
  if ((int)kind < 0 || (int)kind > 7) return 0;

  double *w = m_plfValues;
  // n = 0 is a single point at angle 0.
  const double step = n > 0 ? kTwoPi / n : 0.0;
  const double den = n > 0 ? (double)n : 1.0;
  switch (kind) {
    case FEN_HANN:
      for (int i = 0; i <= n; ++i) {
        const float c1 = (float)std::cos(step * i);
        w[i] = 0.5 * (double)(1.0f - c1);
      }
      break;
    case FEN_KAISER: {
      const int h = n / 2;
      const double i0p = besselI0(p);
      for (int i = 0; i <= n; ++i) {
        double v = 1.0;
        if (h > 0) {
          const double r = (double)(h - i) / h;
          double rad = 1.0 - r * r;
          if (rad < 0.0) rad = 0.0;  // odd n: the last point would be outside the window
          v = besselI0(p * std::sqrt(rad)) / i0p;
        }
        w[i] = v > 1.0 ? 1.0 : v;
      }
      break;
    }
    case FEN_HAMMING:
      for (int i = 0; i <= n; ++i) {
        const float c1 = (float)std::cos(step * i);
        w[i] = 0.54 - 0.46 * c1;
      }
      break;
    case FEN_BLACKMAN:
      for (int i = 0; i <= n; ++i) {
        const float c1 = (float)std::cos((i * kTwoPi) / den);
        const float c2 = (float)std::cos((i * 2 * kTwoPi) / den);
        w[i] = 0.42 - 0.5 * c1 + 0.08 * c2;
      }
      break;
    case FEN_SINC_POWER:
      for (int i = 0; i <= n; ++i) {
        const int k = i - n / 2;
        const double x = kTwoPi * k / den;
        const double s = k == 0 ? 1.0 : std::sin(x) / x;
        // The test keeps the logarithm away from zero and negative values: with n = 7 the last
        // point has k = 4, an angle beyond pi and a negative sine.
        w[i] = s > 0.0 ? std::exp(p * std::log(s)) : 0.0;
      }
      break;
    case FEN_RECTANGLE:
      for (int i = 0; i <= n; ++i) w[i] = 1.0;
      break;
    case FEN_CUBIC:
      fillCubic(w, n, p);
      break;
    default:
      return 0;
  }

  double sum = 0.0;
  for (int i = 0; i <= n; ++i) sum += w[i];
  if (n > 0 && sum > 0.0) {
    // The sum covers n + 1 points but is divided by n: Hann with n = 8 sums to 4, so the mean is
    // 0.5 and the peak becomes 2.
    m_lfMean = sum / n;
    for (int i = 0; i <= n; ++i) w[i] /= m_lfMean;
  } else {
    m_lfMean = 1.0;
  }
  return 1;
}
