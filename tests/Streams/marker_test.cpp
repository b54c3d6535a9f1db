// The IF panorama's marker on the default board, in virtual time: at the centre while the receiver
// demodulates at its receive frequency, off the centre by the replayed signal's frequency in
// replay mode, and there it stays while the receive frequency changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "Streams/ifpan.h"
#include "RxLayer/rxfixture.h"

namespace {

using rxtest::RxTest;

class Marker : public RxTest {
 protected:
  void SetUp() override {
    RxTest::SetUp();
    StartTunedToEmitter();
  }
  struct Pan {
    int32_t marker;   // of the last spectrum that went out
    int32_t points;
    uint32_t span;
  };
  // The marker of the next spectra, with the size of the spectrum it belongs to.
  Pan Next() {
    Wait(300);
    return RootValue<Pan>([&] {
      const CFFTSignal* s = m_Rx2.GetIFPan()->GetSpectrum();
      return Pan{m_Env.m_pSink->m_nIFPanExtra, s ? CIFPanBase::Points(s) : 0, s ? CIFPanBase::Span(s) : 0};
    });
  }
  // Where an offset lies: (N - 1) / 2 points are the centre, one point is span / (N - 1).
  static int32_t PointOf(const Pan& p, int32_t offset) {
    return (p.points - 1) / 2 + int32_t(std::lround(double(offset) * (p.points - 1) / p.span));
  }
};

TEST_F(Marker, FollowsTheDemodulationFrequency) {
  Pan p = Next();
  ASSERT_GE(p.points, 2);
  ASSERT_GT(p.span, 0u);
  EXPECT_EQ(p.marker, (p.points - 1) / 2);

  // Replay mode: the IF NCO demodulates the replayed signal off the centre.
  const int32_t third = int32_t(p.span / 3);
  ASSERT_EQ(Commit([&](CParameter& p) { p.setIqReplayFrequency(third); }), CError());
  EXPECT_EQ(Next().marker, (p.points - 1) / 2);   // not yet in replay mode
  ASSERT_EQ(Commit([](CParameter& p) { p.setXScanMode(6); }), CError());
  p = Next();
  EXPECT_EQ(p.marker, PointOf(p, third));
  EXPECT_GT(p.marker, (p.points - 1) / 2 + 100);

  struct Case { int32_t offset; uint32_t freq; };
  const Case cases[] = {
      {-third, uint32_t(kEmitterHz)},
      {-third, uint32_t(kEmitterHz) + 250'000},   // a new receive frequency keeps the offset
      {int32_t(std::min(p.span * 2, 10'000'000u)), uint32_t(kEmitterHz)},   // beyond: the last point
      {1000, uint32_t(kEmitterHz) - 100'000},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Commit([&](CParameter& s) { s.setIqReplayFrequency(c.offset); }), CError());
    ASSERT_EQ(Commit([&](CParameter& s) { s.setFrequency(c.freq); }), CError());
    p = Next();
    EXPECT_EQ(p.marker, std::min(PointOf(p, c.offset), p.points - 1)) << c.offset << " " << c.freq;
  }

  // Back to fixed frequency: the receiver demodulates at the centre again.
  ASSERT_EQ(Commit([](CParameter& p) { p.setXScanMode(0); }), CError());
  p = Next();
  EXPECT_EQ(p.marker, (p.points - 1) / 2);
}

}  // namespace
