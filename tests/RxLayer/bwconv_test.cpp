/*
 * Checks the three global bandwidth converters through the CBwConv interface: their table sizes
 * and edges, conversion both ways, stepping, logarithmic values and AFC timeouts. The fixture
 * calls setBwConverters() before each test, since the pointers are null until then. Most checks
 * read a returned value together with the CError passed in, because a fallback such as 1 or -1 is
 * explained only by that record.
 */
#include <gtest/gtest.h>

#include "RxLayer/bwconv.h"

namespace {

class BwConv : public ::testing::Test {
 protected:
  void SetUp() override { setBwConverters(); }
};

TEST_F(BwConv, ConvertersAreMadeOnce) {
  // Kept so that the second call can be seen to leave the same object in place.
  CBwConv* first = pBwConvIF;
  setBwConverters();
  EXPECT_EQ(pBwConvIF, first);
  ASSERT_NE(pBwConvIFPan, nullptr);
  ASSERT_NE(pBwConvPScan, nullptr);
  EXPECT_EQ(CBwConvKZ720IF::m_nBwTabSize, 24);
  EXPECT_EQ(CBwConvKZ720IFPan::m_nIFPanBwTabSize, 14);
  EXPECT_EQ(CBwConvKZ720PScan::m_nPScanBwTabSize, 12);
}

TEST_F(BwConv, TablesAtTheirEdges) {
  struct Case {
    CBwConv* conv;
    long minEnum, maxEnum, minHz, maxHz;
  } cases[] = {{pBwConvIF, 0, 23, 150, 10000000}, {pBwConvIFPan, 0, 13, 10000, 9600000}, {pBwConvPScan, 0, 11, 125, 100000}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.conv->GetEnumMin(), c.minEnum);
    EXPECT_EQ(c.conv->GetEnumMax(), c.maxEnum);
    EXPECT_EQ(c.conv->GetBwValMin(), c.minHz);
    EXPECT_EQ(c.conv->GetBwValMax(), c.maxHz);
    // Starts with an error that is not the default, so the next check proves that a successful
    // conversion clears it.
    CError e(1, 1, 1);
    EXPECT_EQ(c.conv->ConvBw2BwVal(c.maxEnum, e), c.maxHz);
    EXPECT_EQ(e, CError());
    EXPECT_EQ(c.conv->ConvBwVal2Bw(c.minHz, e), c.minEnum);
    EXPECT_EQ(e, CError());
    // One past the last enumeration, 24 for the IF table, is the nearest value that must fail.
    EXPECT_EQ(c.conv->ConvBw2BwVal(c.maxEnum + 1, e), 1);
    EXPECT_EQ(e, CError(35, 7, 0));
    EXPECT_EQ(c.conv->ConvBw2BwVal(-1, e), 1);
    // One hertz above the widest row matches nothing, as there is no rounding to a neighbour.
    EXPECT_EQ(c.conv->ConvBwVal2Bw(c.maxHz + 1, e), -1);
    EXPECT_EQ(e, CError(35, 7, 0));
  }
}

TEST_F(BwConv, ConversionsAndSteps) {
  CError e;
  EXPECT_EQ(pBwConvIF->ConvBwVal2Bw(12500, e), -1);
  EXPECT_EQ(e, CError(35, 7, 0));
  EXPECT_EQ(pBwConvPScan->ConvBwVal2Bw(12500, e), 8);
  EXPECT_EQ(e, CError());
  // At either end a step returns the enumeration unchanged, with code 3 at the top and 2 at the
  // bottom.
  EXPECT_EQ(pBwConvIF->IncEnum(23, e), 23);
  EXPECT_EQ(e, CError(35, 3, 0));
  EXPECT_EQ(pBwConvIF->DecEnum(0, e), 0);
  EXPECT_EQ(e, CError(35, 2, 0));
  EXPECT_EQ(pBwConvIF->IncEnum(5, e), 6);
  EXPECT_EQ(e, CError());
  EXPECT_EQ(pBwConvIF->DecEnum(5, e), 4);
  // An enumeration outside the table is treated like an end: it comes back as it was, with the
  // code of the direction asked for.
  EXPECT_EQ(pBwConvIF->IncEnum(99, e), 99);
  EXPECT_EQ(e, CError(35, 3, 0));
  EXPECT_EQ(pBwConvIF->DecEnum(99, e), 99);
  EXPECT_EQ(e, CError(35, 2, 0));
  EXPECT_EQ(pBwConvIF->ConvBw2BwLogVal(7, e), 418);
  EXPECT_EQ(pBwConvIF->ConvBw2BwLogVal(8, e), 418);
  EXPECT_EQ(pBwConvIF->ConvBw2BwLogVal(13, e), 539);
  EXPECT_EQ(pBwConvIFPan->ConvBw2BwLogVal(1, e), 200);
  EXPECT_EQ(pBwConvIF->ConvBw2BwValFloat(3, e), 0.0f);
  EXPECT_EQ(pBwConvIF->ConvBw2BwValFloat(30, e), 1.0f);
  EXPECT_EQ(e, CError(35, 7, 0));
  EXPECT_EQ(pBwConvIF->ConvBwVal2BwFloat(0.0f, e), 0);
  EXPECT_EQ(pBwConvIF->ConvEnum2Index(23), 23);
  EXPECT_EQ(pBwConvIF->ConvEnum2Index(24), 24);
  EXPECT_EQ(pBwConvIF->GetLimitMax(99), 0.0f);
}

TEST_F(BwConv, AfcTimeouts) {
  // Timeouts in microseconds for demodulation and bandwidth enumerations; bandwidth 24 is not in
  // the table and gets 0.
  struct Case {
    long demod, bw, us;
  } cases[] = {{0, 0, 500000}, {1, 0, 100000}, {0, 15, 40000}, {1, 15, 20000}, {0, 17, 20000}, {5, 23, 20000}, {0, 24, 0}};
  for (const Case& c : cases) EXPECT_EQ(pBwConvIF->GetAfcTimeout(c.demod, c.bw), c.us) << c.demod << "/" << c.bw;
  // Never given a table. The number passed here comes back as the error's code, 26 where the
  // global converters report 7.
  CBwConv empty(26);
  CError e;
  EXPECT_EQ(empty.GetEnumMax(), 0);
  EXPECT_EQ(empty.ConvBwVal2Bw(150, e), -1);
  EXPECT_EQ(e, CError(35, 26, 0));
  EXPECT_EQ(empty.DecEnum(0, e), 0);
}

}  // namespace
