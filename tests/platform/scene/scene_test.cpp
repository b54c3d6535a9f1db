/*
 * Checks how a scene of emitters is read at a frequency and bandwidth, how it is read from and
 * written to text, and how an emitter's power spreads over its band. The reception tests build a
 * small scene, call Observe or Spectrum and compare levels in dBµV with sums worked out by hand.
 * The text tests go through Parse, Load and Format, and use the formatted text to tell whether two
 * scenes are equal or whether a refused input left a scene as it was. The last test takes the
 * spectrum's shape function, its inverse and its integral and checks them against each other.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <unistd.h>

#include "scene/scene.h"

namespace {

using scene::Emitter;
using scene::Mod;
using scene::Scene;

// A scene with one emitter over a very low noise floor: at -60 the noise in a 15 kHz passband is
// about -48, some 88 dB under a 40 dBµV carrier, so it does not show in a tolerance of 0.001.
Scene OneCarrier(uint64_t f, double level, uint32_t bw = 0, Mod m = Mod::CW) {
  Scene s;
  s.SetNoiseFloor(-60.0);
  Emitter e;
  e.freqHz = f;
  e.leveldBuV = level;
  e.bwHz = bw;
  e.mod = m;
  EXPECT_TRUE(s.Add(e));
  return s;
}

TEST(Scene, CarrierInBandReadsItsLevelAndOffset) {
  Scene s = OneCarrier(100'000'000, 40.0);
  auto r = s.Observe(100'002'000, 15'000);
  EXPECT_TRUE(r.hasEmitter);
  EXPECT_NEAR(r.leveldBuV, 40.0, 0.001);
  // The offset is the emitter's frequency minus the tuned one: 100.000 MHz less 100.002 MHz is
  // -2000 Hz.
  EXPECT_EQ(r.offsetHz, -2000);
  auto below = s.Observe(99'990'000, 15'000);   // carrier 10 kHz off, passband +-7.5 kHz
  EXPECT_FALSE(below.hasEmitter);
  EXPECT_NEAR(below.leveldBuV, s.NoiseIn(15'000), 1e-9);
  EXPECT_EQ(below.offsetHz, 0);
}

TEST(Scene, NoiseFollowsBandwidth) {
  Scene s;
  s.SetNoiseFloor(-27.0);
  // The floor is the noise in 1 kHz and grows by 10 dB for each tenfold bandwidth: 10 MHz is
  // 10,000 times as wide, so -27 + 40 = 13, and 100 kHz gives -27 + 20 = -7.
  EXPECT_NEAR(s.NoiseIn(1000), -27.0, 1e-9);
  EXPECT_NEAR(s.NoiseIn(10'000'000), 13.0, 1e-9);
  EXPECT_NEAR(s.Observe(1'000'000, 100'000).leveldBuV, -7.0, 1e-9);
}

TEST(Scene, WideEmitterContributesItsShareOfThePassband) {
  Scene s = OneCarrier(200'000'000, 50.0, 200'000, Mod::FM);
  // half the emitter's bandwidth falls into a 100 kHz passband at its centre: -3.01 dB
  EXPECT_NEAR(s.Observe(200'000'000, 100'000).leveldBuV, 50.0 - 3.0103, 0.001);
  // Once the passband covers the whole 200 kHz of the emitter, widening it adds no more of its
  // power.
  EXPECT_NEAR(s.Observe(200'000'000, 1'000'000).leveldBuV, 50.0, 0.001);
}

TEST(Scene, StrongestEmitterGivesOffsetAndModulation) {
  Scene s;
  s.SetNoiseFloor(-60);
  Emitter a; a.freqHz = 10'000'000; a.leveldBuV = 20; a.mod = Mod::AM; a.depthPct = 30; a.bwHz = 6000;
  Emitter b; b.freqHz = 10'020'000; b.leveldBuV = 30; b.mod = Mod::FM; b.devHz = 5000; b.bwHz = 12000;
  ASSERT_TRUE(s.Add(a));
  ASSERT_TRUE(s.Add(b));
  // The passband runs from 9.96 to 10.06 MHz and takes in both emitters. Offset, modulation,
  // deviation and bandwidth come from the stronger one, b, 10 kHz above the tuned frequency.
  auto r = s.Observe(10'010'000, 100'000);
  EXPECT_EQ(r.offsetHz, 10'000);
  EXPECT_EQ(r.mod, Mod::FM);
  EXPECT_DOUBLE_EQ(r.devHz, 5000);
  EXPECT_EQ(r.bwHz, 12000u);
  // The level is that of both together, added as powers: 20 dB is 100 and 30 dB is 1000, so 1100
  // in all, about 30.4 dB.
  EXPECT_NEAR(r.leveldBuV, 10 * std::log10(100.0 + 1000.0), 0.001);
}

TEST(Scene, DefaultSceneHasSomethingToHear) {
  Scene s = Scene::Default();
  ASSERT_GE(s.Emitters().size(), 4u);
  auto r = s.Observe(97'300'000, 250'000);
  EXPECT_TRUE(r.hasEmitter);
  EXPECT_EQ(r.mod, Mod::FM);
  EXPECT_NEAR(r.leveldBuV, 62.0, 0.01);
}

TEST(Scene, ParsesTheTextFormat) {
  Scene s;
  std::string err;
  ASSERT_TRUE(s.Parse("# test scene\n"
                      "noise -30\n"
                      "emitter 145.5M 28.5 bw=12.5k mod=fm dev=2.5k rate=1k name=rpt # repeater\n"
                      "\n"
                      "emitter 433920000 45\n"
                      "emitter 1.2GHz -3 mod=AM depth=80 bw=10kHz\n"
                      "emitter 5000k 10 mod=PM pmdev=1.5\n",
                      err))
      << err;
  EXPECT_EQ(s.NoiseFloor(), -30.0);
  ASSERT_EQ(s.Emitters().size(), 4u);
  const Emitter& e = s.Emitters()[0];
  EXPECT_EQ(e.freqHz, 145'500'000u);
  EXPECT_EQ(e.leveldBuV, 28.5);
  EXPECT_EQ(e.bwHz, 12'500u);
  EXPECT_EQ(e.mod, Mod::FM);
  EXPECT_EQ(e.devHz, 2500.0);
  EXPECT_EQ(e.name, "rpt");
  // This emitter's line names no modulation, which makes it a bare carrier.
  EXPECT_EQ(s.Emitters()[1].mod, Mod::CW);
  EXPECT_EQ(s.Emitters()[2].freqHz, 1'200'000'000u);
  EXPECT_EQ(s.Emitters()[2].depthPct, 80.0);
  // For PM the value of pmdev is kept in devHz, the field that holds the frequency deviation for
  // FM.
  EXPECT_EQ(s.Emitters()[3].devHz, 1.5);
  // the formatted scene reads back to the same scene
  Scene t;
  ASSERT_TRUE(t.Parse(s.Format(), err)) << err;
  EXPECT_EQ(t.Format(), s.Format());
}

TEST(Scene, MalformedTextIsRefusedAndChangesNothing) {
  const struct { const char* text; const char* what; } cases[] = {
      {"emitter 100M\n", "line 1"},
      {"noise\n", "line 1"},
      {"noise 1e999\n", "line 1"},
      {"\nemitter abc 10\n", "line 2"},
      {"emitter 100M 10 bw=-5\n", "line 1"},
      {"emitter 100M 10 mod=XYZ\n", "line 1"},
      {"emitter 100M 10 depth=101\n", "line 1"},
      {"emitter 100M 200\n", "line 1"},
      {"emitter 20G 10\n", "line 1"},
      {"emitter 100M 10 color=red\n", "line 1"},
      {"emitter 100M 10 bw\n", "line 1"},
      {"emitter 100M nan\n", "line 1"},
      {"transmitter 100M 10\n", "line 1"},
  };
  for (const auto& c : cases) {
    // Starts from a filled scene, as an empty one would not show whether a refused text had
    // cleared it.
    Scene s = Scene::Default();
    std::string before = s.Format(), err;
    EXPECT_FALSE(s.Parse(c.text, err)) << c.text;
    EXPECT_EQ(err.rfind(c.what, 0), 0u) << c.text << " -> " << err;
    EXPECT_EQ(s.Format(), before) << c.text;
  }
  Scene s;
  std::string err;
  EXPECT_FALSE(s.Parse(std::string(600, 'x'), err));
  std::string many;
  // Each of these lines is valid alone and has a frequency of its own, so it is their number that
  // gets the text refused.
  for (int i = 0; i < 300; ++i) many += "emitter " + std::to_string(1000000 + i) + " 10\n";
  EXPECT_FALSE(s.Parse(many, err));
  EXPECT_NE(err.find("too many"), std::string::npos);
}

TEST(Scene, LoadsAFileAndReportsMissingOnes) {
  // mkstemp writes the chosen name over the X's, so this has to be a writable array. Only the name
  // is needed afterwards; the descriptor is closed and the file written through a stream.
  char path[] = "/tmp/kzsceneXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  { std::ofstream(path) << "noise -40\nemitter 88M 50 bw=200k mod=FM dev=75k\n"; }
  Scene s;
  std::string err;
  ASSERT_TRUE(s.Load(path, err)) << err;
  EXPECT_EQ(s.Emitters().size(), 1u);
  std::remove(path);
  EXPECT_FALSE(s.Load(path, err));
  EXPECT_NE(err.find("cannot open"), std::string::npos);
}

TEST(Scene, SpectrumPutsACarrierIntoOneBin) {
  Scene s = OneCarrier(1'000'000, 30.0);
  std::vector<double> bins;
  // The bins start five steps below the carrier, which puts 1 MHz at index 5; its neighbour holds
  // just the noise of a 1 kHz bin.
  s.Spectrum(1'000'000 - 5 * 1000, 1000, 11, bins);
  ASSERT_EQ(bins.size(), 11u);
  EXPECT_NEAR(bins[5], 30.0, 0.001);
  EXPECT_NEAR(bins[4], s.NoiseIn(1000), 1e-9);
}

}  // namespace

// The spread part of an emitter's spectrum: its occupied bandwidth is both its 26 dB width and
// the width that holds 99 % of its power; wider x-dB widths lie further out, and the mass is
// the integral of the density.
TEST(Scene, EmitterSpectrumPutsTheOccupiedBandwidthAt26dBAnd99Percent) {
  using scene::EmitterSpectrum;
  EXPECT_NEAR(EmitterSpectrum::Shape(0.0), 1.0, 1e-12);
  EXPECT_NEAR(10.0 * std::log10(EmitterSpectrum::Shape(1.0)), -26.0, 1e-3);
  // ShapeReach is the inverse of Shape: given a density relative to the peak, it returns the
  // distance from the centre, in half bandwidths. 26 dB down is 10^-2.6, reached at 1.
  EXPECT_NEAR(EmitterSpectrum::ShapeReach(std::pow(10.0, -2.6)), 1.0, 1e-4);
  const double total = EmitterSpectrum::ShapeTotal();
  // ShapeMass counts from the centre outwards, so the share within the bandwidth is twice the mass
  // up to 1, over the total of both sides.
  EXPECT_NEAR(2.0 * EmitterSpectrum::ShapeMass(1.0) / total, 0.99, 2e-4);
  EXPECT_NEAR(EmitterSpectrum::ShapeMass(-1.0), -EmitterSpectrum::ShapeMass(1.0), 1e-12);
  double prev = 0.0;
  for (double x : {3.0, 10.0, 20.0, 26.0, 40.0, 60.0}) {
    const double reach = EmitterSpectrum::ShapeReach(std::pow(10.0, -x / 10.0));
    EXPECT_GT(reach, prev) << x;
    EXPECT_NEAR(EmitterSpectrum::Shape(reach), std::pow(10.0, -x / 10.0), 1e-9) << x;
    prev = reach;
  }
  // The mass against a plain sum of the density.
  for (double u : {0.05, 0.2, 0.5, 1.0, 3.0}) {
    double sum = 0.0;
    const int n = 20000;
    // Adds n strips of width u / n, each taken at its middle; for u = 1 that is 20,000 strips of
    // 0.00005.
    for (int i = 0; i < n; ++i) sum += EmitterSpectrum::Shape((i + 0.5) * u / n) * u / n;
    EXPECT_NEAR(EmitterSpectrum::ShapeMass(u), sum, 1e-6) << u;
  }
  // Per modulation: AM keeps its carrier in the line, FM and PM spread it, a bare carrier is a line.
  struct Case {
    scene::Mod mod;
    uint32_t bw;
    // line is the share of power left in the carrier. For AM at depth m the sidebands hold m²/2 of
    // the carrier's power: at 100 % that is 1 / (1 + 0.5) = 2/3, at 0 % all of it stays in the
    // line.
    double depth, line;
  } cases[] = {{scene::Mod::FM, 16'000, 0, 0.0}, {scene::Mod::PM, 16'000, 0, 0.0},
               {scene::Mod::AM, 8'000, 100, 2.0 / 3.0}, {scene::Mod::AM, 8'000, 0, 1.0},
               {scene::Mod::CW, 0, 0, 1.0}};
  for (const Case& c : cases) {
    scene::Emitter e;
    e.mod = c.mod;
    e.bwHz = c.bw;
    e.depthPct = c.depth;
    const EmitterSpectrum s = scene::SpectrumOf(e);
    EXPECT_NEAR(s.lineShare, c.line, 1e-12) << scene::ModName(c.mod) << " " << c.bw;
    EXPECT_EQ(s.halfBwHz, c.bw / 2.0) << scene::ModName(c.mod);
  }
}
