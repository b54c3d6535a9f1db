// Calibration ranges: block layouts, lookups, interpolation with temperature correction,
// resampling, containers, IF pre-filter and variable gain.
#include <gtest/gtest.h>

#include <cmath>

#include "DrvModule/ranges.h"
#include "fakes.h"

using namespace modtest;

namespace {

// A block in memory: header with type and length, then the payload.
struct Block {
  // The length field counts the 8 header bytes too, so a payload of 22 bytes is stored as 30.
  // Header bytes 4 to 7 stay 0. Payload byte p sits at block byte 8 + p, which is how the offsets
  // given to At() are worked out.
  Block(uint16_t type, const std::vector<uint8_t>& payload) {
    bytes.resize(8);
    moddata::Put16(&bytes[0], type);
    moddata::Put16(&bytes[2], uint16_t(payload.size() + 8));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
  }
  // The pointer leads into the vector's storage and holds until bytes changes size, so take it
  // after the last resize.
  const MODULEDATA_BLOCK_UNION* U() const { return reinterpret_cast<const MODULEDATA_BLOCK_UNION*>(bytes.data()); }
  const void* At(size_t off) const { return bytes.data() + off; }
  std::vector<uint8_t> bytes;
};

// With coefficient 0 the temperature term drops out at whatever temperature is asked for, so tests
// that keep the defaults look at the values alone.
DESCRIPTION_TYPE Desc(uint32_t start, uint32_t step, uint16_t count, int16_t coeff = 0, int16_t ref = 25) {
  return DESCRIPTION_TYPE{0, coeff, ref, start, step, count};
}

TEST(Ranges, GainRangeLayout) {
  // tag, coefficient, reference, base, start, step, count, deltas
  Block b(16200, Payload().u16(7).u16(uint16_t(-5)).u16(25).u16(300).u32(100000000).u32(1000000).u16(3)
                     .u8(uint8_t(-2)).u8(0).u8(5).pad(1).b);
  CGainRange r;
  // The values start behind the header and 18 bytes of fixed fields: 8 + 4 x 2 + 2 x 4 + 2 = 26.
  ASSERT_NE(r.SetData(b.U(), b.At(26)), nullptr);
  EXPECT_EQ(r.GetCount(), 3);
  // The deltas are signed bytes on top of the base: 300 - 2 = 298.
  EXPECT_EQ(r.GetValues()[0], 298);
  EXPECT_EQ(r.GetValues()[1], 300);
  EXPECT_EQ(r.GetValues()[2], 305);
  EXPECT_EQ(r.m_nTag, 7);
  EXPECT_EQ(r.m_nCoeff, -5);
  // The stop is the last point, not one step past it: 100 MHz + (3 - 1) x 1 MHz.
  EXPECT_EQ(r.GetStopFreq(), 102000000u);
}

TEST(Ranges, OtherLayouts) {
  {
    Block b(16300, Payload().u32(0x12345).u32(1000).u32(10).u16(3).u8(1).u8(2).u8(255).pad(1).b);
    CTuneRange r;
    ASSERT_NE(r.SetData(b.U(), b.At(22)), nullptr);
    // The tag has 32 bits in this block and the range keeps the low 16, so 0x12345 becomes 0x2345.
    EXPECT_EQ(r.m_nTag, 0x2345);
    // This layout has no temperature fields, so the reference is the default of 25.
    EXPECT_EQ(r.m_nRef, 25);
    // Bytes are unsigned here, unlike the deltas of block 16200; read as signed, 255 would be -1.
    EXPECT_EQ(r.GetValues()[2], 255);
  }
  {
    Block b(16301, Payload().u16(3).u32(5000).u32(100).u16(uint16_t(-3)).u16(30).u16(2).u16(40000).u16(2).b);
    CPreTuneRange r;
    EXPECT_EQ(r.GetDivisor(), 1000);
    ASSERT_NE(r.SetData(b.U(), b.At(24)), nullptr);
    EXPECT_EQ(r.m_nStart, 5000u);
    EXPECT_EQ(r.m_nCoeff, -3);
    EXPECT_EQ(r.m_nRef, 30);
    // The 16-bit values are unsigned as well: 40000 read as signed would be -25536.
    EXPECT_EQ(r.GetValues()[0], 40000);
  }
  {
    // count at 32 is 0: the count comes from 36
    Block b(16302, Payload().pad(2).u16(9).u16(1).u16(20).u16(100).pad(2).u32(7000).u32(1).u32(50).u16(0).pad(2)
                       .u16(2).u16(0).u16(uint16_t(-1)).u16(4).b);
    CGainBlock64Range r;
    ASSERT_NE(r.SetData(b.U(), b.At(40)), nullptr);
    EXPECT_EQ(r.GetCount(), 2);
    EXPECT_EQ(r.m_nStart, 7000u);
    // The step comes from byte 28. Byte 24 holds a 1, so a read from the wrong field would show.
    EXPECT_EQ(r.m_nStep, 50u);
    EXPECT_EQ(r.GetValues()[0], 99);
    EXPECT_EQ(r.GetValues()[1], 104);
  }
  {
    Block b(16303, Payload().pad(2).u16(4).u16(0).u16(25).u16(10).u32(1000).u32(10).u16(2).u8(1).u8(uint8_t(-1)).b);
    CGainBlockRange r;
    ASSERT_NE(r.SetData(b.U(), b.At(28)), nullptr);
    EXPECT_EQ(r.m_nTag, 4);
    EXPECT_EQ(r.GetValues()[1], 9);
  }
}

TEST(Ranges, BadBlocksAreRefused) {
  // count beyond the block
  Block a(16200, Payload().u16(0).u16(0).u16(25).u16(0).u32(1).u32(1).u16(10).u8(1).u8(2).b);
  CGainRange r;
  // Ten values would need bytes 26 to 35, but the block ends with byte 27.
  EXPECT_EQ(r.SetData(a.U(), a.At(26)), nullptr);
  EXPECT_EQ(r.GetCount(), 0);
  // several points with a spacing of 0
  Block z(16200, Payload().u16(0).u16(0).u16(25).u16(0).u32(1).u32(0).u16(2).u8(1).u8(2).b);
  EXPECT_EQ(r.SetData(z.U(), z.At(26)), nullptr);
  // a span beyond 32 bits
  Block s(16200, Payload().u16(0).u16(0).u16(25).u16(0).u32(0xFFFFFF00u).u32(0x100).u16(2).u8(1).u8(2).b);
  // 0xFFFFFF00 + 1 x 0x100 is 0x100000000, so a stop frequency kept in 32 bits would wrap to 0.
  EXPECT_EQ(r.SetData(s.U(), s.At(26)), nullptr);
  // a block shorter than its fixed fields
  Block t(16200, Payload().pad(6).b);
  // The block has 14 bytes, while the fixed fields of this layout reach to byte 25.
  EXPECT_EQ(r.SetData(t.U(), t.At(8)), nullptr);
  // values pointer outside the block
  Block ok(16200, Payload().u16(0).u16(0).u16(25).u16(0).u32(1).u32(1).u16(2).u8(1).u8(2).b);
  // The count fits this block of 28 bytes; the refusal is due to the pointer alone, which is at
  // offset 32.
  EXPECT_EQ(r.SetData(ok.U(), ok.At(ok.bytes.size() + 4)), nullptr);
  // a good block after all that is taken
  EXPECT_NE(r.SetData(ok.U(), ok.At(26)), nullptr);
  // a refused block leaves the table as it was
  EXPECT_EQ(r.SetData(z.U(), z.At(26)), nullptr);
  EXPECT_EQ(r.GetCount(), 2);
  EXPECT_EQ(r.GetValues()[1], 2);
}

TEST(Ranges, ChannelAndValue) {
  CGainRange r;
  int32_t v[] = {1, 2, 3, 4};
  DESCRIPTION_TYPE d = Desc(100000000, 2000000, 4, -5, 25);
  ASSERT_NE(r.SetData(&d, v), nullptr);
  EXPECT_EQ(r.GetStopFreq(), 106000000u);
  // The channel is the nearest point, with a tie going up: 0.9 MHz / 2 MHz = 0.45 gives 0, and 1
  // MHz / 2 MHz = 0.5 gives 1.
  EXPECT_EQ(r.GetChannel(100900000), 0u);
  EXPECT_EQ(r.GetChannel(101000000), 1u);
  EXPECT_EQ(r.GetChannel(99000000), 0u);
  EXPECT_EQ(r.GetChannel(106000000), 3u);
  // Frequencies outside the range get the end channels. At this value, adding half a step in 32
  // bits would wrap, and the result would be the wrong end.
  EXPECT_EQ(r.GetChannel(0xFFFFFFFFu), 3u);
  EXPECT_EQ(r.GetValue(101000000, 45), 2);  // -100 / 10000 truncates to 0
  r.m_nCoeff = -5000;
  // The coefficient counts ten-thousandths per degree from the reference: -5000 x (45 - 25) /
  // 10000 = -10.
  EXPECT_EQ(r.GetValue(101000000, 45), 2 - 10);
  EXPECT_EQ(r.GetValue(101000000, 26), 2);  // -5000 / 10000 truncates toward zero
}

TEST(Ranges, InterpolatedValueWithRounding) {
  CGainRange r;
  int32_t v[] = {10, 20};
  DESCRIPTION_TYPE d = Desc(100000000, 1000000, 2);
  ASSERT_NE(r.SetData(&d, v), nullptr);
  EXPECT_EQ(r.GetInterpolatedValue(100000000, 25), 10);
  // A quarter of the way from 10 to 20 is 12.5, which rounds to 13.
  EXPECT_EQ(r.GetInterpolatedValue(100250000, 25), 13);
  EXPECT_EQ(r.GetInterpolatedValue(100500000, 25), 15);
  // Outside the points this method holds the end value, whereas Interpolate() carries the slope
  // on.
  EXPECT_EQ(r.GetInterpolatedValue(99000000, 25), 10);
  EXPECT_EQ(r.GetInterpolatedValue(101000000, 25), 20);
  EXPECT_EQ(r.GetInterpolatedValue(200000000, 25), 20);

  // Temperature correction in tenths, rounded half away from zero.
  r.m_nCoeff = 250;  // 0.025 per degree
  EXPECT_EQ(r.GetInterpolatedValue(100000000, 45), 11);  // 10 + 0.5 -> 10.5 -> 11
  EXPECT_EQ(r.GetInterpolatedValue(100000000, 5), 10);   // 10 - 0.5 -> 9.5 -> 10
  r.m_nCoeff = -250;
  EXPECT_EQ(r.GetInterpolatedValue(100000000, 45), 10);  // 10 - 0.5
  EXPECT_EQ(r.GetInterpolatedValue(100000000, 65), 9);   // 10 - 1.0

  // Negative values round away from zero too.
  int32_t n[] = {-10, -20};
  CGainRange m;
  ASSERT_NE(m.SetData(&d, n), nullptr);
  // The exact value is -12.5. Adding 0.5 and rounding down would give -12, so the sign has to
  // steer the rounding.
  EXPECT_EQ(m.GetInterpolatedValue(100250000, 25), -13);
  EXPECT_EQ(m.GetInterpolatedValue(100500000, 25), -15);

  // A small step is not scaled down.
  CGainRange s;
  DESCRIPTION_TYPE ds = Desc(1000, 100, 2);
  ASSERT_NE(s.SetData(&ds, v), nullptr);
  EXPECT_EQ(s.GetInterpolatedValue(1025, 25), 13);
}

TEST(Ranges, OnePointAndEmptyRanges) {
  CGainRange one;
  int32_t v[] = {42};
  // A step of 0 is accepted with a single point, since there is no spacing to divide by; with two
  // points it is refused.
  DESCRIPTION_TYPE d = Desc(5000, 0, 1);
  ASSERT_NE(one.SetData(&d, v), nullptr);
  EXPECT_EQ(one.GetStopFreq(), 5000u);
  for (uint32_t f : {0u, 4999u, 5000u, 9000000u}) {
    EXPECT_EQ(one.GetInterpolatedValue(f, 25), 42);
    EXPECT_EQ(one.GetValue(f, 25), 42);
    EXPECT_EQ(one.Interpolate(f), 42);
  }
  // Resampling needs a segment to interpolate on, so one point is not enough, and the refusal
  // leaves the range as it was.
  EXPECT_FALSE(one.SetStepwidth(100));
  EXPECT_FALSE(one.SetFreqRange(0, 10, 5));
  EXPECT_EQ(one.GetCount(), 1);

  CGainRange empty;
  // A range without points answers 0 instead of reading from its table.
  EXPECT_EQ(empty.GetInterpolatedValue(1, 25), 0);
  EXPECT_EQ(empty.GetValue(1, 25), 0);
  EXPECT_FALSE(empty.SetStepwidth(10));

  CGainRange two;
  int32_t w[] = {1, 2};
  DESCRIPTION_TYPE d2 = Desc(0, 10, 2);
  ASSERT_NE(two.SetData(&d2, w), nullptr);
  EXPECT_FALSE(two.SetStepwidth(0));
  EXPECT_FALSE(two.SetFreqRange(0, 0, 3));
  EXPECT_EQ(two.GetCount(), 2);
}

TEST(Ranges, ResamplingHalvesTheStep) {
  CGainRange r;
  int32_t v[] = {-3, 2, 10};
  DESCRIPTION_TYPE d = Desc(1000, 100, 3);
  ASSERT_NE(r.SetData(&d, v), nullptr);
  // Start and stop stay put while the spacing changes: 200 / 50 + 1 = 5 points.
  ASSERT_TRUE(r.SetStepwidth(50));
  ASSERT_EQ(r.GetCount(), 5);
  EXPECT_EQ(r.m_nStart, 1000u);
  EXPECT_EQ(r.GetStopFreq(), 1200u);
  // The new points lie halfway between the old ones: -3 and 2 give -0.5, rounded to -1, and 2 and
  // 10 give 6.
  const int32_t expect[] = {-3, -1, 2, 6, 10};
  for (int i = 0; i < 5; i++) EXPECT_EQ(r.GetValues()[i], expect[i]) << i;
  // Beyond the last point the last segment is extended.
  EXPECT_EQ(r.Interpolate(1300), 18);
  // Below the first point the first segment is extended.
  EXPECT_EQ(r.Interpolate(900), -7);
}

TEST(Ranges, GB1LayoutAndTestSpectrumRounding) {
  // d = 0: description at 16; values behind it.
  Payload p;
  p.u32(0).u32(0).f64(1e8).f64(1e6).u16(2).pad(2).f32(1.0f).f32(0.5f).f32(0.01f).u16(100).u16(uint16_t(-100));
  Block b(16121, p.b);
  CGainGB1Range r;
  // The 32 bytes of description at 16 put the values at 48.
  ASSERT_NE(r.SetData(b.U(), b.At(48)), nullptr);
  EXPECT_EQ(r.m_nStart, 100000000u);
  EXPECT_EQ(r.m_nStep, 1000000u);
  EXPECT_EQ(r.m_nCoeff, 0);
  EXPECT_EQ(r.m_nRef, 25);
  // Results are in hundredths: (1.0 + 0.5 + 0.01 x 100) x 100 = 250, and with a raw value of -100
  // it is 50.
  EXPECT_EQ(r.GetValues()[0], 250);
  EXPECT_EQ(r.GetValues()[1], 50);

  // The test-spectrum block 17004 carries the temperature fields before the description.
  auto spectrum = [](std::vector<int16_t> raw, float a, float bb, float c) {
    Payload q;
    // The second word is the distance d from byte 16 to the description. Two doubles of
    // temperature data fill those 16 bytes, so the description is at 32 and the values are at 64.
    q.u32(0).u32(16).f64(-1500000.0).f64(30.0).f64(2e7).f64(5e6).u16(uint16_t(raw.size())).pad(2).f32(a).f32(bb).f32(c);
    for (int16_t x : raw) q.u16(uint16_t(x));
    return Block(17004, q.b);
  };
  Block t = spectrum({1234, -1234, 5, -5}, 0.0f, 0.0f, 0.01f);
  CGB1TestSpectrumRange s;
  ASSERT_NE(s.SetData(t.U(), t.At(64)), nullptr);
  EXPECT_EQ(s.m_nCoeff, -15);
  EXPECT_EQ(s.m_nRef, 30);
  EXPECT_EQ(s.m_nStart, 20000000u);
  // This range works in tenths, not hundredths: 1234 x 0.01 x 10 = 123.4 becomes 123, and a raw 5
  // gives 0.5, rounded away from zero to 1.
  EXPECT_EQ(s.GetValues()[0], 123);
  EXPECT_EQ(s.GetValues()[1], -123);
  EXPECT_EQ(s.GetValues()[2], 1);
  EXPECT_EQ(s.GetValues()[3], -1);

  Block e = spectrum({}, 0, 0, 1);
  CGB1TestSpectrumRange s0;
  // A count of 0 is a valid block, even though the values pointer then equals the end of the
  // block.
  ASSERT_NE(s0.SetData(e.U(), e.At(64)), nullptr);
  EXPECT_EQ(s0.GetCount(), 0);

  // A description offset beyond the block and values beyond it are refused.
  Payload far;
  far.u32(0).u32(4000).pad(40);
  Block fb(16121, far.b);
  EXPECT_EQ(r.SetData(fb.U(), fb.At(48)), nullptr);
  Block shortv = spectrum({1, 2}, 0, 0, 1);
  shortv.bytes.resize(shortv.bytes.size() - 2);
  // The length must follow the cut, so that the block is consistent in itself and has room for one
  // value where its count says two.
  moddata::Put16(&shortv.bytes[2], uint16_t(shortv.bytes.size()));
  EXPECT_EQ(s.SetData(shortv.U(), shortv.At(64)), nullptr);
  // Not-a-number fields are refused.
  Payload nan;
  nan.u32(0).u32(0).f64(std::nan("")).f64(1e6).u16(1).pad(2).f32(0).f32(0).f32(1).u16(1);
  Block nb(16121, nan.b);
  EXPECT_EQ(r.SetData(nb.U(), nb.At(48)), nullptr);
}

TEST(Ranges, ContainersAndFactories) {
  CGB1TestSpectrum ts;
  CTuneBw tb;
  CGainBlock gb;
  CGainGB1 g1;
  // CreateRange() hands the new object to the caller, who deletes it through the CRange pointer.
  CRange* a = ts.CreateRange();
  CRange* b = tb.CreateRange();
  CRange* c = gb.CreateRange();
  CRange* d = g1.CreateRange();
  EXPECT_NE(dynamic_cast<CGB1TestSpectrumRange*>(a), nullptr);
  ASSERT_NE(dynamic_cast<CFreqRangeTuneBw*>(b), nullptr);
  EXPECT_EQ(static_cast<CFreqRangeTuneBw*>(b)->m_nTuneBw, 10);
  EXPECT_NE(dynamic_cast<CGainBlockRange*>(c), nullptr);
  EXPECT_NE(dynamic_cast<CGainGB1Range*>(d), nullptr);
  EXPECT_EQ(dynamic_cast<CGB1TestSpectrumRange*>(d), nullptr);
  delete a;
  delete b;
  delete c;
  delete d;

  CGainBlock cont;
  EXPECT_EQ(cont.GetRange(5), nullptr);
  int16_t v[] = {1, 2};
  for (uint32_t i = 0; i < 25; i++) {
    // Ranges start at 1000, 2000 and so on up to 25000, and each covers 10, which leaves wide gaps
    // between them.
    DESCRIPTION_TYPE dd = Desc(1000 * (i + 1), 10, 2);
    ASSERT_NE(cont.AddFreqRange(&dd, v), nullptr);
  }
  EXPECT_EQ(cont.GetRangeCount(), 25);
  // The capacity grows ahead of the count: 25 ranges sit in 40 slots.
  EXPECT_EQ(cont.m_nCapacity, 40);
  EXPECT_EQ(cont.GetRange(0), cont.GetRangeAt(0));
  // GetRange() takes a frequency and GetRangeAt() an index. 2500 is in the gap behind the range
  // 2000 to 2010 and still gets that one; 0 is below the first range and gets the first.
  EXPECT_EQ(cont.GetRange(2500), cont.GetRangeAt(1));
  EXPECT_EQ(cont.GetRange(25000), cont.GetRangeAt(24));
  DESCRIPTION_TYPE bad = Desc(0, 0, 2);
  EXPECT_EQ(cont.AddFreqRange(&bad, v), nullptr);
  EXPECT_EQ(cont.GetRangeCount(), 25);
  cont.ClearAllRanges();
  EXPECT_EQ(cont.GetRangeCount(), 0);
}

TEST(Ranges, IFPreFilter) {
  CIFPreFilter f;
  f.SetDefault(10000000, 20000000, 1, 5, 3);
  // The lower limit is outside and the upper one inside, so filters with adjoining limits do not
  // both claim the shared frequency.
  EXPECT_EQ(f.isBestChoice(10000000), 0);
  EXPECT_EQ(f.isBestChoice(20000000), 1);
  EXPECT_EQ(f.isBestChoice(15000000), 1);
  EXPECT_EQ(f.m_aTable[0], -5);

  // Points 0, 10, 20 at positions 0, 10, 20; reference position 0; no offsets.
  auto block = [](int16_t x, int16_t s, std::vector<int8_t> pts, int16_t ref) {
    Payload p;
    // The point count is at block byte 28, which the test further down overwrites, and the points
    // start at 30.
    p.u32(1000).u32(2000).pad(2).u16(uint16_t(ref)).u16(0).u16(0).u16(uint16_t(x)).u16(uint16_t(s)).u16(uint16_t(pts.size()));
    for (int8_t v : pts) p.u8(uint8_t(v));
    if (p.b.size() % 2) p.pad(1);
    return Block(16400, p.b);
  };
  Block b = block(0, 10, {0, 10, 20}, 0);
  ASSERT_TRUE(f.SetData(b.U()));
  EXPECT_EQ(f.m_nLow, 1000u);
  EXPECT_EQ(f.m_nHigh, 2000u);
  // Index 40 is position 0, so the table covers positions -40 to 119.
  EXPECT_EQ(f.m_aTable[40], 0);
  EXPECT_EQ(f.m_aTable[45], 5);
  EXPECT_EQ(f.m_aTable[60], 20);
  EXPECT_EQ(f.m_aTable[70], 30);    // the last segment continues
  EXPECT_EQ(f.m_aTable[0], -40);    // and the first reaches back
  EXPECT_EQ(f.m_aTable[159], 119);

  CIFPreFilter g;
  int16_t before[CIFPreFilter::kEntries];
  std::memcpy(before, g.m_aTable, sizeof before);
  Block beyond = block(100, 10, {0, 1, 2, 3}, 0);  // last point at 130
  // Position 130 would be index 170, past the last entry at 159.
  EXPECT_FALSE(g.SetData(beyond.U()));
  Block zero = block(0, 0, {0, 1}, 0);
  EXPECT_FALSE(g.SetData(zero.U()));
  Block badRef = block(0, 10, {0, 1}, 130);
  EXPECT_FALSE(g.SetData(badRef.U()));
  Block cut = block(0, 10, {0, 1, 2, 3, 4, 5}, 0);
  moddata::Put16(&cut.bytes[28], 60);  // more points than the block holds
  EXPECT_FALSE(g.SetData(cut.U()));
  // A refused block must change neither table nor limits, so checking has to be finished before
  // the first member is written.
  EXPECT_EQ(std::memcmp(before, g.m_aTable, sizeof before), 0);
  EXPECT_EQ(g.m_nHigh, 100000000u);
}

TEST(Ranges, VarGain) {
  CVarGain g;
  EXPECT_EQ(g.m_nP2, 2000);
  Payload p;
  p.u16(0).u16(0).u16(25).u16(7).u16(9).u16(4).u16(2).u16(3).u16(350).u16(200).u16(0);
  Block b(16500, p.b);
  ASSERT_TRUE(g.SetData(b.U()));
  EXPECT_EQ(g.m_nP1, 7);
  // The block field counts in tens: 9 becomes 90.
  EXPECT_EQ(g.m_nP2, 90);
  // Start 4, width 2, three values: entries 4 and 5 take 350, 6 and 7 take 200, 8 and 9 take 0.
  EXPECT_EQ(g.m_aTable[4], 350);
  EXPECT_EQ(g.m_aTable[5], 350);
  EXPECT_EQ(g.m_aTable[6], 200);
  EXPECT_EQ(g.m_aTable[9], 0);
  // The gain is 10 to the power of value / 200 in integer division, so 200 and 350 give the same
  // result and 0 gives 1.
  EXPECT_DOUBLE_EQ(g.GetLinGain(4, 25), 10.0);  // 350 / 200 truncates to 1
  EXPECT_DOUBLE_EQ(g.GetLinGain(6, 25), 10.0);
  EXPECT_DOUBLE_EQ(g.GetLinGain(8, 25), 1.0);

  Payload big;
  // Two values of width 5 from entry 120 would fill up to 129, but the last entry allowed is 127.
  big.u16(0).u16(0).u16(25).u16(0).u16(0).u16(120).u16(5).u16(2).u16(1).u16(1);
  Block bb(16500, big.b);
  EXPECT_FALSE(g.SetData(bb.U()));
  int16_t vals[] = {1, 2, 3};
  EXPECT_FALSE(g.SetDefault(0, 0, 126, 1, 3, vals));
  // 125 + 1 x 3 = 128 just fits and ends in entry 127; a start of 126 is one too many.
  EXPECT_TRUE(g.SetDefault(0, 0, 125, 1, 3, vals));
  EXPECT_EQ(g.m_aTable[127], 3);
}

}  // namespace
