// Bearing computation.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>

#include "Misc/CalcBearing.h"

namespace {
using C = std::complex<double>;

// Channel measurements whose normalised values are the given phasors.
void encode(C w, MUX_TYPE *m) {
  // Each part of w becomes two counts that sum to 2 and differ by twice that part: 0.5 gives 1.5
  // and 0.5, and (1.5 - 0.5) / 2 is 0.5 again. The counts stay non-negative as long as both parts
  // lie within -1 to 1.
  m->d0 = 1 + w.real();
  m->d2 = 1 - w.real();
  m->d3 = 1 + w.imag();
  m->d1 = 1 - w.imag();
  m->c0 = m->c1 = 0;
}

// Plane wave from azimuth az (degrees) at elevation 0 on an eight-element array.
void planeWave(double f, double r, double az, MUX_TYPE *m, int N) {
  const double lambda = 299704944.0 / f;
  for (int e = 0; e < N; ++e) {
    // Elements sit 360 / N degrees apart from azimuth 0, and d is the cosine of the angle between
    // element e and the wave. The phase is 2 * pi * r / lambda * d, at most about 4.13 rad for r =
    // 0.455 at 433 MHz.
    const double d = std::cos(2 * M_PI * e / N - az * M_PI / 180);
    encode(0.8 * std::exp(C(0, M_PI * (2 * r / lambda) * d)), &m[e]);
  }
}
}  // namespace

TEST(CCalcBearing, AngleHelpers) {
  auto b = std::make_unique<CCalcBearing>();
  // Phi takes the real part first, while myatan2 further down takes the sine first; swapping them
  // mirrors the angle about 45 degrees.
  EXPECT_EQ(b->Phi(1, 0), 0.0);
  EXPECT_DOUBLE_EQ(b->Phi(0, 1), M_PI / 2);
  EXPECT_DOUBLE_EQ(b->Phi(-1, 0), M_PI);
  EXPECT_DOUBLE_EQ(b->Phi(0, -1), -M_PI / 2);
  EXPECT_NEAR(b->Phi(-1, -1), -3 * M_PI / 4, 1e-15);
  EXPECT_EQ(b->Phi(0, 0), 0.0);
  EXPECT_NEAR(b->myatan2(1, 1), M_PI / 4, std::atan(std::ldexp(1.0, -10)));
  for (double a : {-2.9, -1.0, 0.3, 2.0, 3.1}) EXPECT_NEAR(b->myatan2(std::sin(a), std::cos(a)), a, 2e-3) << a;
  double mag, ph;
  b->cordic_get_mag_phase(3, 4, &mag, &ph);
  EXPECT_NEAR(mag, 5, 5e-5);
  // Halves round away from zero, on both sides.
  EXPECT_EQ(b->roundnearest(-2.5), -3.0);
  EXPECT_EQ(b->roundnearest(2.5), 3.0);
  EXPECT_EQ(b->roundnearest(2.49), 2.0);
  double s, c;
  // 100 rad is almost 16 turns, so the argument must be reduced to one turn without losing the
  // 1e-6 accuracy.
  for (double a : {0.0, 0.1, -1.3, 4.0, 100.0}) {
    CCalcBearing::SinCos(a, &s, &c);
    EXPECT_NEAR(s, std::sin(a), 1e-6) << a;
    EXPECT_NEAR(c, std::cos(a), 1e-6) << a;
  }
}

TEST(CCalcBearing, InitRebuildsOnlyForRealChanges) {
  auto b = std::make_unique<CCalcBearing>();
  ASSERT_TRUE(b->IsValid());
  b->Init(300000000, 0.455, 8, 1.0f, 0.0f);
  EXPECT_EQ(b->GetBuildCount(), 1u);
  // The tolerance is tight enough to pin the propagation speed: 299792458 m/s would already fail.
  // planeWave must use the same figure.
  EXPECT_NEAR(b->GetWavelength(), 299704944.0 / 3e8, 1e-12);
  b->Init(303000000, 0.455, 8, 1.0f, 0.0f);  // 1 % away
  EXPECT_EQ(b->GetBuildCount(), 1u);
  // 3.3 % above the 300 MHz the tables were built for, which is enough for a new build.
  b->Init(310000000, 0.455, 8, 1.0f, 0.0f);
  EXPECT_EQ(b->GetBuildCount(), 2u);
  b->Init(310000000, 0.5, 8, 1.0f, 0.0f);
  EXPECT_EQ(b->GetBuildCount(), 3u);
  b->Init(310000000, 0.5, 12, 1.0f, 0.0f);  // more channels than the tables hold
  EXPECT_EQ(b->GetChannels(), 8);
  EXPECT_EQ(b->GetBuildCount(), 3u);
}

TEST(CCalcBearing, ReferenceRowGivesItsAzimuth) {
  auto b = std::make_unique<CCalcBearing>();
  b->Init(150000000, 0.455, 8, 1.0f, 0.0f);
  // A row index counts tenths of a degree, so row 1234 must come back as 123.4; 5 and 3599 lie
  // close to the wrap at 360.
  for (int z : {1234, 5, 3599, 1800}) {
    const scplx *row = b->GetReferenceLayer(0)[z];
    double quality = -1, phase = -1;
    const double az = b->CalcBearing(row, &quality, &phase, nullptr, 0.0);
    EXPECT_NEAR(az, z * 0.1, 1e-9) << z;
    EXPECT_NEAR(quality, 100.0, 1e-3);
    EXPECT_EQ(phase, 0.0);
  }
  // with elevation output
  const scplx *row = b->GetReferenceLayer(7)[2500];
  double quality, elevation = -1;
  const double az = b->CalcBearing(row, &quality, nullptr, &elevation, 0.0);
  EXPECT_NEAR(az, 250.0, 1e-9);
  EXPECT_EQ(elevation, 21.0);
  EXPECT_NEAR(quality, 100.0, 1e-3);
}

TEST(CCalcBearing, PlaneWaveMeasurement) {
  auto b = std::make_unique<CCalcBearing>();
  const double f = 433e6, r = 0.455;
  b->Init((uint64_t)f, r, 8, 1.0f, 0.0f);
  for (double az : {77.7, 200.3, 359.5}) {
    MUX_TYPE m[8];
    planeWave(f, r, az, m, 8);
    scplx diffs[9];
    b->GetPhaseDiffs(m, 8, scplx{1, 0}, diffs);
    EXPECT_EQ(diffs[8].re, 0.0f);
    double quality;
    const double got = b->CalcBearing(diffs, &quality, nullptr, nullptr, 0.0);
    // Table rows are 0.1 degree apart, so 0.11 allows a miss of one row.
    EXPECT_NEAR(got, az, 0.11) << az;
    EXPECT_GT(quality, 99.0);
    // a coarser scan still lands within its step
    const double coarse = b->CalcBearing(diffs, &quality, nullptr, nullptr, 1.0);
    // The comparison does not wrap, so an answer of 0 for 359.5 would fail although it is only
    // half a degree off.
    EXPECT_NEAR(coarse, az, 1.0) << az;
  }
}

TEST(CCalcBearing, NineChannelsCloseTheCircle) {
  auto b = std::make_unique<CCalcBearing>();
  b->Init(200000000, 0.455, 9, 0.5f, 0.5f);  // nine channels use a = 1, b = 0
  const double az = 123.4;
  MUX_TYPE m[9];
  planeWave(2e8, 0.455, az, m, 9);
  scplx diffs[9];
  b->GetPhaseDiffs(m, 9, scplx{1, 0}, diffs);
  double sum = 0;
  for (auto &d : diffs) sum += d.re * d.re + d.im * d.im;
  // The nine entries are scaled together to unit energy, whereas with ten channels each entry gets
  // its own scaling.
  EXPECT_NEAR(sum, 1.0, 1e-5);
  double quality;
  EXPECT_NEAR(b->CalcBearing(diffs, &quality, nullptr, nullptr, 0.0), az, 0.11);
  EXPECT_GT(quality, 99.0);
}

TEST(CCalcBearing, TenChannelsNormaliseEachEntry) {
  auto b = std::make_unique<CCalcBearing>();
  MUX_TYPE m[10];
  // The quadratic phase makes each step between neighbours different, 0.3 * (2k + 1), so no two
  // entries share an angle.
  for (int k = 0; k < 10; ++k) encode(0.5 * std::exp(C(0, 0.3 * k * k)), &m[k]);
  encode(C(0, 0), &m[4]);  // a dead channel gives zero entries that stay zero
  scplx out[9];
  b->GetPhaseDiffs(m, 10, scplx{0.6f, 0.8f}, out);
  for (int k = 0; k < 9; ++k) {
    const double mag = std::hypot(out[k].re, out[k].im);
    // Entry k pairs channels k and k + 1, so dead channel 4 empties entries 3 and 4. The others
    // have magnitude 1/3, which would give nine live entries a total energy of 1.
    if (k == 3 || k == 4) EXPECT_EQ(mag, 0.0) << k;
    else EXPECT_NEAR(mag, 1.0 / 3.0, 1e-5) << k;
  }
  scplx v[10] = {}, o[10];
  EXPECT_EQ(b->CalcAntVoltages(v, 10, o), 9);
  EXPECT_EQ(b->CalcAntVoltages(v, 2, o), 2);
  EXPECT_EQ(b->CalcAntVoltages(v, 8, o), 8);
}

TEST(CCalcBearing, WatsonWatt) {
  auto b = std::make_unique<CCalcBearing>();
  b->Init(100000000, 0.455, 2, 1.0f, 0.0f);
  for (double th : {10.0, 95.0, 181.0, 300.0}) {
    // Channel 0 carries the sine and channel 1 the cosine. Their signs select the quadrant: at 181
    // degrees both are negative.
    const scplx v[2] = {{(float)std::sin(th * M_PI / 180), 0}, {(float)std::cos(th * M_PI / 180), 0}};
    double quality, phase, elevation = -1;
    EXPECT_NEAR(b->WWT(v, &quality, &phase), th, 1e-4) << th;
    EXPECT_NEAR(quality, 100.0, 1e-3);
    EXPECT_NEAR(b->CalcBearing(v, &quality, &phase, &elevation, 0), th, 1e-4);
    EXPECT_EQ(elevation, 0.0);
  }
  MUX_TYPE m[2];
  m[0] = {3.0, 0, 1.0, 0, 2, 0};
  m[1] = {0, 0, 0, 0, 0, 0};  // zero counts give zero parts, not a division by zero
  scplx out[2];
  b->GetPhaseDiffs(m, 2, scplx{1, 0}, out);
  // The difference 3 - 1 is divided by 2^31 times the count 2, about 4.66e-10. Dividing by the sum
  // 3 + 1 would give 0.5 instead.
  EXPECT_FLOAT_EQ(out[0].re, 2.0f / (2147483648.0f * 2));
  EXPECT_EQ(out[1].re, 0.0f);
}
