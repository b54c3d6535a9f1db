// Bearing computation. See CalcBearing.h.
#include "Misc/CalcBearing.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Misc/DDC.h"

namespace {
// Turns antenna measurements into a bearing, with optional elevation and quality. Init builds
// reference rows of phase differences by azimuth and elevation, and GetPhaseDiffs brings a
// measurement into the same form. CalcBearing then looks for the row that correlates best, first
// in 10 degree steps and then finely around the winner. With two channels it hands over to WWT,
// which needs no reference rows. Init has to run first, because the channel count it stores
// selects the method and the tables it fills are what the search reads.
const double kPi = 3.14159265358979323846;
const double kTwoPi = 2.0 * kPi;

inline scplx cmul(scplx a, scplx b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
inline scplx conj(scplx a) { return {a.re, -a.im}; }

// |z| in single precision: Newton steps on the mantissa, the halved exponent put back.
float fastMag(scplx z) {
  const float sq = z.re * z.re + z.im * z.im;
  if (sq == 0.0f) return 0.0f;
  uint32_t bits;
  std::memcpy(&bits, &sq, sizeof bits);
  const int e = (int)((bits >> 23) & 0xFF);
  if (e == 0) return 7.66e-20f;  // denormal sum of squares
  // Forcing the exponent field to 127 puts m between 1 and 2, so one fixed starting value suits
  // the Newton steps.
  const uint32_t mb = (bits & 0x807FFFFFu) | (127u << 23);
  float m;
  std::memcpy(&m, &mb, sizeof m);
  const int E = e - 127;
  float s = (m / 1.2071f + 1.2071f) / 2.0f;
  s = (s + m / s) / 2.0f;
  s = (s + m / s) / 2.0f;
  // An odd exponent leaves a factor of sqrt(2) after halving. For sq = 8, E is 3 and m is 1, so s
  // becomes 1.414 and ldexp by 1 gives 2.828.
  if (E & 1) s *= 1.41421356f;
  return std::ldexp(s, E >> 1);
}

// A zero denominator yields 0, so a channel without signal adds nothing to the correlation instead
// of spreading NaN.
inline float safeDiv(double num, double den) { return den != 0.0 ? (float)(num / den) : 0.0f; }
}  // namespace

bool CCalcBearing::m_bCosElevationCalculated = false;
double CCalcBearing::m_CosElevation[CCalcBearing::kElevations];

// Splits the angle into a table step i of 1/512 turn and a remainder delta, then applies the
// addition theorems with sin(delta) taken as delta. The sign is put back on the sine alone, since
// cosine is even.
void CCalcBearing::SinCos(double phi, double *s, double *c) {
  CDDCLo::BuildTables();
  const double a = std::fabs(phi) / kTwoPi;
  const double p = (a - std::floor(a)) * 512.0;
  int i = (int)p;
  if (i > 511) i = 511;
  const double frac = p - i;
  const double delta = frac * kTwoPi / 512.0;
  int j = (int)(frac * 512.0);
  if (j > 511) j = 511;
  const double si = CDDCLo::m_lfSineWaveTab[i];
  const double ci = CDDCLo::m_lfSineWaveTab[(i + 128) & 511];
  const double cd = CDDCLo::m_lfCosWaveDeltaTab[j];
  const double sv = si * cd + ci * delta;
  *s = phi < 0.0 ? -sv : sv;
  *c = ci * cd - si * delta;
}

CCalcBearing::CCalcBearing() {
  cordic_construct(10);
  // A failed allocation leaves the pointer null. Init and the correlation search test for that,
  // and IsValid reports it.
  m_pRef = static_cast<Layer *>(std::calloc(kElevations, sizeof(Layer)));
}

CCalcBearing::~CCalcBearing() { std::free(m_pRef); }

void CCalcBearing::Init(uint64_t f, double r, int32_t N, float a, float b) {
  // The tables have nine columns: a ten-channel measurement gives nine differences (N = 9).
  if (N < 2 || N > 9 || m_pRef == nullptr) return;
  const double fd = (double)f;
  const double lambda = 299704944.0 / fd;
  // The array diameter in wavelengths. CalcRefPhasesDiff multiplies it by pi and the direction
  // cosine, which gives the element phase 2 pi r / lambda * cos.
  const double k0 = 2.0 * r / lambda;
  if (!m_bCosElevationCalculated) {
    for (int i = 0; i < kElevations; ++i) {
      double s, c;
      SinCos(i * 3.0 * kPi / 180.0, &s, &c);
      m_CosElevation[i] = c;
    }
    m_bCosElevationCalculated = true;
  }
  // The tables are kept while the frequency stays within 2 percent of the one they were built for.
  // Built at 100 MHz, they serve 101 MHz but not 103 MHz. The stored frequency changes only on a
  // rebuild, so small steps cannot add up unnoticed.
  if (m_nFrequency != 0 && std::fabs(fd / (double)m_nFrequency - 1.0) <= 0.02 && r == m_lfRadius &&
      N == m_nChannels && a == m_fA && b == m_fB)
    return;
  m_nFrequency = f;
  m_lfRadius = r;
  m_lfLambda = lambda;
  if (N != m_nChannels) {
    for (int z = 0; z < kAzimuths; ++z)
      for (int e = 0; e < kColumns; ++e)
        m_Geometry[z][e] = e < N ? std::cos(kTwoPi * e / N - kTwoPi * z / kAzimuths) : 0.0;
  }
  m_nChannels = N;
  m_fA = a;
  m_fB = b;
  if (N == 2) return;
  // The element pattern is replaced only after the caller's a and b were stored, so the comparison
  // above still matches on the next call with the same arguments.
  if (N == 9) {
    a = 1.0f;
    b = 0.0f;
  }
  for (int l = 0; l < kElevations; ++l) CalcRefPhasesDiff(N, k0 * m_CosElevation[l], a, b, &m_pRef[l]);
  // The coarse layers come from fine layers 2, 6, 10, 14 and 18, which are 6, 18, 30, 42 and 54
  // degrees. CalcBearing relies on this same 4 * c + 2 mapping.
  for (int c = 0; c < 5; ++c) CalcCoarseRefPhasesDiff(&m_CoarseElev[c], &m_pRef[4 * c + 2]);
  CalcCoarseRefPhasesDiff(&m_Coarse, &m_pRef[0]);
  ++m_nBuilds;
}

// Models the voltage of an element as gain a + b d with phase pi k d, then stores the products of
// neighbours. m_Geometry must already be filled for the same N.
void CCalcBearing::CalcRefPhasesDiff(int32_t N, double k, double a, double b, Layer *rows) {
  if (N < 1 || N > kColumns) return;
  for (int z = 0; z < kAzimuths; ++z) {
    double vr[kColumns], vi[kColumns];
    for (int e = 0; e < N; ++e) {
      const double d = m_Geometry[z][e];
      double s, c;
      SinCos(kPi * k * d, &s, &c);
      const double g = a + b * d;
      vr[e] = g * c;
      vi[e] = g * s;
    }
    double dr[kColumns], di[kColumns];
    for (int e = 0; e < N; ++e) {
      const int nx = e + 1 < N ? e + 1 : 0;
      // value[e+1] * conjugate(value[e]); the last pairs element 0 with element N-1
      const int p = e + 1 < N ? e : N - 1;
      const int q = e + 1 < N ? nx : 0;
      dr[e] = vr[q] * vr[p] + vi[q] * vi[p];
      di[e] = vi[q] * vr[p] - vr[q] * vi[p];
    }
    // Scaling the whole row to unit length makes score a normalised correlation that reaches 1 on
    // a perfect match, whatever the gain was.
    double norm = 0.0;
    for (int e = 0; e < N; ++e) norm += dr[e] * dr[e] + di[e] * di[e];
    norm = std::sqrt(norm);
    scplx *row = (*rows)[z];
    for (int e = 0; e < kColumns; ++e) {
      if (e < N && norm > 0.0) row[e] = {(float)(dr[e] / norm), (float)(di[e] / norm)};
      else row[e] = {0.0f, 0.0f};
    }
  }
}

void CCalcBearing::CalcCoarseRefPhasesDiff(CoarseLayer *coarse, const Layer *fine) {
  // Every hundredth fine row is taken, so coarse index a stands for 10 * a degrees.
  for (int a = 0; a < 36; ++a) std::memcpy((*coarse)[a], (*fine)[100 * a], sizeof(scplx) * kColumns);
}

void CCalcBearing::GetPhaseDiffs(const MUX_TYPE *in, int32_t N, scplx ref, scplx *out) {
  if (N == 2) {
    for (int k = 0; k < 2; ++k) {
      // The product is formed in double, so a large count cannot overflow an integer.
      const scplx w = {safeDiv(in[k].d0 - in[k].d2, 2147483648.0 * in[k].c0),
                       safeDiv(in[k].d3 - in[k].d1, 2147483648.0 * in[k].c1)};
      out[k] = cmul(w, conj(ref));
    }
    return;
  }
  if (N < 3 || N > 10) return;
  scplx w[11];
  for (int k = 0; k < N; ++k)
    w[k] = {safeDiv(in[k].d0 - in[k].d2, in[k].d0 + in[k].d2), safeDiv(in[k].d3 - in[k].d1, in[k].d1 + in[k].d3)};
  if (N != 10) {
    // The extra copy of the first element lets the loop form the closing difference without a
    // special case.
    w[N] = w[0];
    // One difference per element, the last closing the circle.
    for (int k = 0; k < N; ++k) out[k] = cmul(w[k + 1], conj(w[k]));
    float sum = 0.0f;
    for (int k = 0; k < N; ++k) sum += out[k].re * out[k].re + out[k].im * out[k].im;
    const float norm = std::sqrt(sum);
    if (norm > 0.0f)
      for (int k = 0; k < N; ++k) out[k] = {out[k].re / norm, out[k].im / norm};
    // score reads nine columns, so with eight elements the ninth has to be zero.
    if (N < kColumns) out[N] = {0.0f, 0.0f};
    return;
  }
  for (int k = 1; k <= 7; ++k) out[k] = cmul(w[k + 1], conj(w[k]));
  const scplx u0 = cmul(w[0], conj(ref)), u1 = cmul(w[1], conj(ref));
  const scplx u8 = cmul(w[8], conj(ref)), u9 = cmul(w[9], conj(ref));
  out[0] = {u0.re + u1.re, -u0.im + u1.im};
  out[8] = {u8.re + u9.re, -u8.im + u9.im};
  // Nine values of magnitude 1/3 have a total norm of 1, which matches the scaling of the
  // reference rows. A zero value stays zero.
  for (int k = 0; k < 9; ++k) {
    const float m = fastMag(out[k]);
    if (m == 0.0f) continue;
    out[k] = {out[k].re / (3.0f * m), out[k].im / (3.0f * m)};
  }
}

// The number copied depends on N alone: 2 for two channels, 9 for ten and 8 otherwise. Both arrays
// must have room for that many.
int32_t CCalcBearing::CalcAntVoltages(const scplx *in, int32_t N, scplx *out) {
  const int32_t n = N == 2 ? 2 : (N == 10 ? 9 : 8);
  for (int i = 0; i < n; ++i) out[i] = in[i];
  return n;
}

double CCalcBearing::score(const scplx *m, const scplx *row) const {
  double s = 0.0;
  for (int e = 0; e < kColumns; ++e) s += (double)m[e].re * row[e].re + (double)m[e].im * row[e].im;
  return s;
}

double CCalcBearing::CalcBearing(const scplx *m, double *quality, double *phase, double *elevation,
                                 double step) {
  if (phase != nullptr) *phase = 0.0;
  if (m_nChannels == 2) {
    if (elevation != nullptr) *elevation = 0.0;
    return WWT(m, quality, phase);
  }
  if (m_pRef == nullptr) return 0.0;
  double best = -1000000.0;
  int ca = 0, l = 0;
  if (elevation != nullptr) {
    for (int ce = 0; ce < 5; ++ce)
      for (int a = 0; a < 36; ++a) {
        const double s = score(m, m_CoarseElev[ce][a]);
        if (s > best) {
          best = s;
          ca = a;
          l = 4 * ce + 2;
        }
      }
  } else {
    for (int a = 0; a < 36; ++a) {
      const double s = score(m, m_Coarse[a]);
      if (s > best) {
        best = s;
        ca = a;
      }
    }
  }
  const Layer &layer = m_pRef[l];
  const int z0 = 100 * ca;
  // Probing 1 degree to either side tells which neighbouring 10 degree interval holds the peak.
  // The modulo wraps north, so for z0 = 0 the left probe is row 3590.
  const double left = score(m, layer[(z0 - 10 + kAzimuths) % kAzimuths]);
  const double right = score(m, layer[(z0 + 10) % kAzimuths]);
  const int start = right > left ? z0 : (z0 - 100 + kAzimuths) % kAzimuths;
  int inc = 1;
  if (step > 0.0) {
    // Converts degrees to rows with rounding: a step of 0.5 gives 5 rows. A step of 0 or less
    // scans row by row.
    inc = (int)(step * kAzimuths / 360.0 + 0.5);
    if (inc < 1) inc = 1;  // a step below half a row still moves on
  }
  int bestZ = z0;
  for (int off = 1; off <= 99; off += inc) {
    const int z = (start + off) % kAzimuths;
    const double s = score(m, layer[z]);
    if (s > best) {
      best = s;
      bestZ = z;
    }
  }
  if (elevation != nullptr) {
    // Searches three layers either way, cut off at the table ends, with the azimuth held at bestZ.
    // From layer 18 this covers 15 to 19.
    const int lo = l - 3 < 0 ? 0 : l - 3;
    const int hi = l + 3 > kElevations - 1 ? kElevations - 1 : l + 3;
    int bestL = l;
    for (int ll = lo; ll <= hi; ++ll) {
      const double s = score(m, m_pRef[ll][bestZ]);
      if (s > best) {
        best = s;
        bestL = ll;
      }
    }
    *elevation = bestL * 3.0;
  }
  if (quality != nullptr) *quality = best * 100.0 > 0.0 ? best * 100.0 : 0.0;
  return bestZ * 0.1;
}

double CCalcBearing::WWT(const scplx *v, double *quality, double *phase) {
  const double ur = v[0].re, ui = v[0].im, vr = v[1].re, vi = v[1].im;
  // Half the phase of the summed squares is the carrier phase common to both channels. Squaring
  // loses the sign, so inverting both inputs leaves psi unchanged and turns the bearing by 180
  // degrees.
  const double psi = 0.5 * Phi(ur * ur + vr * vr - ui * ui - vi * vi, 2.0 * (ur * ui + vr * vi));
  double s1, c1, s2, c2;
  SinCos(psi, &s1, &c1);
  SinCos(psi + kPi / 2.0, &s2, &c2);
  const double x1 = ur * c1 + ui * s1, y1 = vr * c1 + vi * s1;
  const double x2 = ur * c2 + ui * s2, y2 = vr * c2 + vi * s2;
  const double m1 = std::hypot(x1, y1), m2 = std::hypot(x2, y2);
  double X = x1, Y = y1, r = 0.0;
  // psi already points along the larger axis apart from rounding. The swap keeps the axis ratio r
  // at or below 100.
  if (m2 > m1) {
    X = x2;
    Y = y2;
    r = 100.0 * m1 / m2;
  } else {
    r = m1 > 0.0 ? 100.0 * m2 / m1 : 100.0;  // no signal: no quality
  }
  // Phi takes the real part first, so v[0] acts as the sine and v[1] as the cosine of the bearing:
  // inputs 1 and 0 give 90 degrees.
  double bearing = Phi(Y, X) * 180.0 / kPi;
  if (bearing < 0.0) bearing += 360.0;
  if (phase != nullptr) *phase = psi * 180.0 / kPi;
  if (quality != nullptr) *quality = 100.0 - r;
  return bearing;
}

// Four-quadrant angle with x before y. It divides the smaller part by the larger, so the quotient
// stays at or below 1, and returns 0 for a zero vector.
double CCalcBearing::Phi(double x, double y) {
  const double ax = std::fabs(x), ay = std::fabs(y);
  if (ax == 0.0 && ay == 0.0) return 0.0;
  double a = ay < ax ? std::atan(ay / ax) : kPi / 2.0 - std::atan(ax / ay);
  if (x < 0.0) a = kPi - a;
  if (y < 0.0) a = -a;
  return a;
}

void CCalcBearing::cordic_construct(int K) {
  if (K < 0) K = 0;
  if (K > 19) K = 19;  // the table holds 20 pairs
  for (int i = 0; i <= K; ++i) {
    const double t = std::ldexp(1.0, -i);
    m_CordicTab[i][0] = t;
    m_CordicTab[i][1] = std::atan(t);
  }
  m_nCordicK = K;
  // The gain must be 1 during the trial run on a unit vector; the inverse of the length found then
  // corrects later results.
  m_lfCordicGain = 1.0;
  double mag, ph;
  cordic_get_mag_phase(1.0, 0.0, &mag, &ph);
  m_lfCordicGain = 1.0 / mag;
}

void CCalcBearing::cordic_get_mag_phase(double x, double y, double *mag, double *phase) {
  double acc = 0.0;
  // The iteration cannot turn much more than 90 degrees, so vectors in the left half-plane are
  // first turned a quarter and acc records it.
  if (x < 0.0) {
    if (y > 0.0) {
      const double t = x;
      x = y;
      y = -t;
      acc = -kPi / 2.0;
    } else {
      const double t = x;
      x = -y;
      y = t;
      acc = kPi / 2.0;
    }
  }
  for (int i = 0; i <= m_nCordicK; ++i) {
    const double t = m_CordicTab[i][0];
    if (y >= 0.0) {
      const double nx = x + y * t;
      y = y - x * t;
      x = nx;
      acc -= m_CordicTab[i][1];
    } else {
      const double nx = x - y * t;
      y = y + x * t;
      x = nx;
      acc += m_CordicTab[i][1];
    }
  }
  if (phase != nullptr) *phase = -acc;
  if (mag != nullptr) *mag = x * m_lfCordicGain;
}

double CCalcBearing::myatan2(double y, double x) {
  double mag, ph;
  cordic_get_mag_phase(x, y, &mag, &ph);
  return ph;
}

// Halves go away from zero: 2.5 becomes 3 and -2.5 becomes -3.
double CCalcBearing::roundnearest(double x) { return x >= 0.0 ? std::floor(x + 0.5) : -std::floor(-x + 0.5); }
