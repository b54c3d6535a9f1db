#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Streams/ifpan.h"
#include "support/sim.h"

namespace {

constexpr int32_t kNo = CIFPanBase::kNoResult;

// A spectrum of n points over span Hz; levels in 0.1 dB.
std::unique_ptr<CFFTSignal> Spectrum(const std::vector<int16_t>& levels, uint32_t span) {
  std::unique_ptr<CFFTSignal> s(new CFFTSignal);
  s->m_nCount = int32_t(levels.size());
  s->m_nReserved = span;
  for (size_t i = 0; i < levels.size() && i < size_t(CFFTSignal::kValues); ++i) s->m_nValues[i] = uint16_t(levels[i]);
  return s;
}

std::vector<int16_t> Flat(size_t n, int16_t level) { return std::vector<int16_t>(n, level); }

class Searches : public CIFPanBase {};

class IfPanTest : public sim::Sim {};

TEST_F(IfPanTest, IndexAndFrequencyOfPoints) {
  auto s = Spectrum(Flat(4096, 0), 1'000'000);
  struct Case { int32_t offset, index; };
  const Case cases[] = {
      {0, 2047},        {244, 2048},      {-244, 2046},     {500'000, 4095}, {900'000, 4095},
      {-500'000, 0},    {-600'000, 0},    {122, 2047},      {123, 2048},     {-123, 2046},
  };
  for (const Case& c : cases) EXPECT_EQ(CIFPanBase::CalcIndex(s.get(), c.offset), c.index) << c.offset;
  EXPECT_EQ(CIFPanBase::CalcFrequency(s.get(), 2048), 244);
  EXPECT_EQ(CIFPanBase::CalcFrequency(s.get(), 2047), 0);
  EXPECT_EQ(CIFPanBase::CalcFrequency(s.get(), 2046), -244);
}

TEST_F(IfPanTest, ThresholdIsTheMedianPlusTenDecibels) {
  Searches p;
  struct Case { std::vector<int16_t> levels; int32_t threshold; };
  std::vector<int16_t> mixed = Flat(100, -300);   // -30 dB noise with a few strong points
  for (int i = 0; i < 20; ++i) mixed[size_t(i) * 5] = 500;
  std::vector<int16_t> halves = Flat(4096, 0);
  for (size_t i = 2048; i < 4096; ++i) halves[i] = 1390;
  const Case cases[] = {
      {Flat(4096, 0), 10},        // all in bin 60
      {Flat(4096, 1390), 149},    // all at +139 dB: the top bin alone
      {Flat(16, 2000), 149},      // above the top: limited to it
      {Flat(16, -1000), -50},     // below -60 dB: bin 0
      {mixed, -20},
      {Flat(16, 15), 12},         // 1.5 dB rounds to 2
      {Flat(16, -15), 8},         // -1.5 dB rounds to -2
      {halves, 10},               // exactly half at the top: not more than half
  };
  for (const Case& c : cases) {
    auto s = Spectrum(c.levels, 1'000'000);
    EXPECT_EQ(p.CalcThreshold(s.get()), c.threshold) << c.levels.size() << " " << c.levels[0];
  }
  EXPECT_EQ(p.CalcThreshold(nullptr), -60);
}

TEST_F(IfPanTest, AbsoluteMaximumTakesTheMiddleOfThePlateau) {
  Searches p;
  std::vector<int16_t> lv = Flat(4096, -100);
  for (int i = 100; i <= 104; ++i) lv[size_t(i)] = 300;
  lv[3000] = 299;
  auto s = Spectrum(lv, 1'000'000);
  const int32_t f102 = CIFPanBase::CalcFrequency(s.get(), 102);
  EXPECT_EQ(p.GetAbsoluteMaximumFreq(s.get()), f102);
  EXPECT_EQ(p.GetAbsoluteMaximumFreq(s.get(), 0, 4095), f102);
  EXPECT_EQ(p.GetAbsoluteMaximumFreq(s.get(), 4095, 0), f102);   // downward: same plateau
  EXPECT_EQ(p.GetAbsoluteMaximumFreq(s.get(), 102, 4095), (CIFPanBase::CalcFrequency(s.get(), 102) +
                                                           CIFPanBase::CalcFrequency(s.get(), 104)) / 2);
  EXPECT_EQ(p.GetAbsoluteMaximumFreq(s.get(), 2000, 4095), CIFPanBase::CalcFrequency(s.get(), 3000));
  // Limits outside the spectrum are held to it.
  EXPECT_EQ(p.GetAbsoluteMaximumFreq(s.get(), -50, 99999), f102);
  EXPECT_EQ(p.GetAbsoluteMaximumFreq(nullptr), kNo);   // no latest spectrum yet
}

TEST_F(IfPanTest, NextSignalsToTheLeftAndRight) {
  Searches p;
  // 101 points over 100 kHz: 1 kHz apart, point 50 at the centre. Noise at -20 dB, signals at
  // points 50 (tuned), 20..22 and 70 and 90.
  std::vector<int16_t> lv = Flat(101, -200);
  lv[50] = 400;
  lv[20] = 300; lv[21] = 310; lv[22] = 310;
  lv[70] = 150;
  lv[90] = 60;
  auto s = Spectrum(lv, 100'000);
  auto f = [&](int i) { return CIFPanBase::CalcFrequency(s.get(), i); };
  struct Case { int dir; int32_t threshold, from, result; };
  const Case cases[] = {
      {-1, 0, 0, (f(21) + f(22)) / 2},   // left: plateau 21..22, stepping left ends at 21
      {+1, 0, 0, f(70)},
      {+1, 10, 0, f(70)},                // 15 dB clears 10 + 0.7
      {+1, 15, 0, kNo},                  // 15 dB is not above 15.7; 6 dB neither: nothing
      {+1, 0, f(70), f(90)},             // from the signal at 70: the next one
      {+1, 0, f(90), kNo},               // nothing beyond
      {-1, 0, f(21), kNo},
      {-1, 35, 0, kNo},                  // nothing as strong as 35.7 dB besides the tuned one
  };
  for (const Case& c : cases) {
    int32_t r = c.dir < 0 ? p.GetNextLeftMaximumFreq(c.threshold, c.from, s.get())
                          : p.GetNextRightMaximumFreq(c.threshold, c.from, s.get());
    EXPECT_EQ(r, c.result) << c.dir << " " << c.threshold << " " << c.from;
  }
  // The noise threshold (-10 dB: the -20 dB median + 10) finds the same signals.
  EXPECT_EQ(p.GetAbsoluteLeftMaximumFreq(0, s.get()), (f(21) + f(22)) / 2);
  EXPECT_EQ(p.GetAbsoluteRightMaximumFreq(0, s.get()), f(70));
}

TEST_F(IfPanTest, UnusableSpectraAreDroppedAndCounted) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    CIFPan pan;
    CSignalHandler::RegisterHandler(&pan, os::current_process());
    pan.Start(CIFPan::kSpectraPerSecond);
    struct Case { int32_t count; uint32_t span; bool kept = false; };
    const Case cases[] = {{0, 1000}, {1, 1000}, {4097, 1000}, {-5, 1000}, {2, 0}, {4096, 0},
                          {2, 1000, true}, {4096, 1'000'000, true}};
    uint32_t dropped = 0;
    for (const Case& c : cases) {
      auto* s = new CFFTSignal;
      s->m_nCount = c.count;
      s->m_nReserved = c.span;
      pan.Send(s, false, false);
      if (!c.kept) ++dropped;
      EXPECT_EQ(pan.Dropped(), dropped) << c.count << " " << c.span;
      EXPECT_EQ(pan.GetSpectrum() == s, c.kept) << c.count << " " << c.span;
    }
    // Stopped: spectra go without being counted, the latest stays.
    CFFTSignal* latest = pan.GetSpectrum();
    pan.Stop();
    pan.Send(new CFFTSignal, false, false);
    EXPECT_EQ(pan.GetSpectrum(), latest);
    EXPECT_EQ(pan.Dropped(), dropped);
    // Other signals are not taken.
    auto* other = new CSignal(0x123);
    EXPECT_EQ(pan.Dispatcher(other), 0);
    delete other;
    CSignalHandler::DeRegisterHandler(&pan);
  }));
}

TEST_F(IfPanTest, LevelReferenceAndRangeKeepTheTop) {
  CIFPan pan;
  EXPECT_EQ(pan.Bottom(), -100);
  EXPECT_EQ(pan.Range(), 900);
  pan.setIfPanLevelReference(80);
  EXPECT_EQ(pan.Bottom(), -100);
  pan.setIfPanLevelRange(50);
  EXPECT_EQ(pan.Bottom(), 300);
  EXPECT_EQ(pan.Range(), 500);
}

}  // namespace
