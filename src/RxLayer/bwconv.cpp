/*
 * Translates between bandwidth enumerations, values in Hz, log values and AFC time-outs by
 * searching constant tables. One converter class serves three tables (IF, IF panorama and panorama
 * scan), and setBwConverters must run before the global converter pointers are used. Most lookups
 * go through Row, which finds the row and fills the error record; the reverse conversions search
 * the value columns themselves. Minimum, maximum and the up and down steps go by row position, so
 * rows must stay in ascending order.
 */
#include "RxLayer/bwconv.h"

namespace {
constexpr int32_t kRangeError = 35;
constexpr int32_t kTooHigh = 3;
constexpr int32_t kTooLow = 2;

// Builds a row with its three float columns at zero. In the IF table log is 100 times the decimal
// logarithm of hz, rounded: 2400 Hz gives 338 and 1000000 Hz gives 600, apart from the two rows
// named below. The other two tables do not follow this.
constexpr BW_TAB_ROW Row(int32_t e, int32_t hz, int32_t afc, int32_t afcFM, int32_t log) {
  return BW_TAB_ROW{e, hz, afc, afcFM, log, 0.0f, 0.0f, 0.0f};
}
}  // namespace

// The 12 kHz row carries the log value of the 15 kHz row, the 250 kHz row 539: as measured.
const BW_TAB_ROW CBwConvKZ720IF::m_BwTab[] = {
    Row(0, 150, 100000, 500000, 218),      Row(1, 300, 50000, 200000, 248),
    Row(2, 600, 50000, 200000, 278),       Row(3, 1500, 20000, 100000, 318),
    Row(4, 2400, 20000, 100000, 338),      Row(5, 6000, 20000, 100000, 378),
    Row(6, 9000, 20000, 100000, 395),      Row(7, 12000, 20000, 100000, 418),
    Row(8, 15000, 20000, 100000, 418),     Row(9, 30000, 20000, 100000, 448),
    Row(10, 50000, 20000, 100000, 470),    Row(11, 120000, 20000, 100000, 508),
    Row(12, 150000, 20000, 100000, 518),   Row(13, 250000, 20000, 100000, 539),
    Row(14, 300000, 20000, 100000, 548),   Row(15, 500000, 20000, 40000, 570),
    Row(16, 800000, 20000, 40000, 590),    Row(17, 1000000, 20000, 20000, 600),
    Row(18, 1250000, 20000, 20000, 610),   Row(19, 1500000, 20000, 20000, 618),
    Row(20, 2000000, 20000, 20000, 630),   Row(21, 5000000, 20000, 20000, 670),
    Row(22, 8000000, 20000, 20000, 690),   Row(23, 10000000, 20000, 20000, 700),
};
// Taken from the array itself, so an added row is counted without a change here.
const int32_t CBwConvKZ720IF::m_nBwTabSize = sizeof(m_BwTab) / sizeof(m_BwTab[0]);

const BW_TAB_ROW CBwConvKZ720IFPan::m_IFPanBwTab[] = {
    Row(0, 10000, 0, 0, 400),    Row(1, 25000, 0, 0, 200),    Row(2, 50000, 0, 0, 300),
    Row(3, 100000, 0, 0, 500),   Row(4, 150000, 0, 0, 500),   Row(5, 256000, 0, 0, 500),
    Row(6, 300000, 0, 0, 500),   Row(7, 400000, 0, 0, 500),   Row(8, 600000, 0, 0, 500),
    Row(9, 800000, 0, 0, 500),   Row(10, 1200000, 0, 0, 600), Row(11, 2400000, 0, 0, 600),
    Row(12, 4800000, 0, 0, 600), Row(13, 9600000, 0, 0, 700),
};
const int32_t CBwConvKZ720IFPan::m_nIFPanBwTabSize = sizeof(m_IFPanBwTab) / sizeof(m_IFPanBwTab[0]);

const BW_TAB_ROW CBwConvKZ720PScan::m_PScanBwTab[] = {
    Row(0, 125, 0, 0, 400),    Row(1, 250, 0, 0, 400),    Row(2, 500, 0, 0, 400),   Row(3, 625, 0, 0, 400),
    Row(4, 1250, 0, 0, 400),   Row(5, 2500, 0, 0, 400),   Row(6, 3125, 0, 0, 400),  Row(7, 6250, 0, 0, 400),
    Row(8, 12500, 0, 0, 400),  Row(9, 25000, 0, 0, 400),  Row(10, 50000, 0, 0, 400), Row(11, 100000, 0, 0, 400),
};
const int32_t CBwConvKZ720PScan::m_nPScanBwTabSize = sizeof(m_PScanBwTab) / sizeof(m_PScanBwTab[0]);

CBwConv* pBwConvIF = nullptr;
CBwConv* pBwConvIFPan = nullptr;
CBwConv* pBwConvPScan = nullptr;

// Returns a row index, or m_nRows when no row matches; callers must test for that before they
// index the table.
long CBwConv::ConvEnum2Index(long bw) {
  for (int32_t i = 0; i < m_nRows; ++i)
    if (m_pTab[i].enumeration == bw) return i;
  return m_nRows;
}

// The row of an enumeration; with an error record, a missing one is a range error.
const BW_TAB_ROW* CBwConv::Row(long bw, CError* error) {
  const long i = ConvEnum2Index(bw);
  const bool found = i >= 0 && i < m_nRows;
  // The record is written on success too, which clears an error left from an earlier call.
  if (error) *error = found ? CError() : CError(kRangeError, m_nDdType, 0);
  return found ? &m_pTab[i] : nullptr;
}

long CBwConv::ConvBw2BwVal(long bw, CError& error) {
  const BW_TAB_ROW* r = Row(bw, &error);
  // An unknown enumeration yields 1 along with the error, so a result of 1 has to be judged by the
  // error record.
  return r ? r->value : 1;
}

float CBwConv::ConvBw2BwValFloat(long bw, CError& error) {
  const BW_TAB_ROW* r = Row(bw, &error);
  return r ? r->valueFloat : 1.0f;
}

long CBwConv::ConvBw2BwLogVal(long bw, CError& error) {
  const BW_TAB_ROW* r = Row(bw, &error);
  return r ? r->logValue : 1;
}

// Needs an exact match and does not round to a neighbour: in the IF table 2400 gives enumeration
// 4, while 2500 gives -1 and a range error.
long CBwConv::ConvBwVal2Bw(long hz, CError& error) {
  // Set in advance, so that falling out of the loop already carries the error.
  error = CError(kRangeError, m_nDdType, 0);
  for (int32_t i = 0; i < m_nRows; ++i)
    if (m_pTab[i].value == hz) {
      error = CError();
      return m_pTab[i].enumeration;
    }
  return -1;
}

// Compares floats for equality, so the value must be exactly the one stored in the table.
long CBwConv::ConvBwVal2BwFloat(float value, CError& error) {
  error = CError(kRangeError, m_nDdType, 0);
  for (int32_t i = 0; i < m_nRows; ++i)
    if (m_pTab[i].valueFloat == value) {
      error = CError();
      return m_pTab[i].enumeration;
    }
  return -1;
}

// An enumeration outside the table has no time-out: 0.
long CBwConv::GetAfcTimeout(long demodulation, long bw) {
  const BW_TAB_ROW* r = Row(bw, nullptr);
  if (!r) return 0;
  // Demodulation 0 takes the FM column: for enumeration 0 of the IF table that is 500000 instead
  // of 100000.
  return demodulation == 0 ? r->afcTimeoutFM : r->afcTimeout;
}

// These four read the first or last row without searching for an extreme; an empty table gives 0.
long CBwConv::GetEnumMin() { return m_nRows > 0 ? m_pTab[0].enumeration : 0; }
long CBwConv::GetEnumMax() { return m_nRows > 0 ? m_pTab[m_nRows - 1].enumeration : 0; }
long CBwConv::GetBwValMin() { return m_nRows > 0 ? m_pTab[0].value : 0; }
long CBwConv::GetBwValMax() { return m_nRows > 0 ? m_pTab[m_nRows - 1].value : 0; }

float CBwConv::GetLimitMin(long bw) {
  const BW_TAB_ROW* r = Row(bw, nullptr);
  return r ? r->limitMin : 0.0f;
}

float CBwConv::GetLimitMax(long bw) {
  const BW_TAB_ROW* r = Row(bw, nullptr);
  return r ? r->limitMax : 0.0f;
}

// Outside the table both steps stay where they are, with the error of the table's end.
long CBwConv::IncEnum(long bw, CError& error) {
  const long i = ConvEnum2Index(bw);
  // An unknown enumeration has index m_nRows and fails this test just as the last row does. In the
  // IF table 22 steps to 23, and 23 stays 23 with kTooHigh.
  if (i < m_nRows - 1) {
    error = CError();
    return m_pTab[i + 1].enumeration;
  }
  error = CError(kRangeError, kTooHigh, 0);
  return bw;
}

long CBwConv::DecEnum(long bw, CError& error) {
  const long i = ConvEnum2Index(bw);
  if (i > 0 && i < m_nRows) {
    error = CError();
    return m_pTab[i - 1].enumeration;
  }
  error = CError(kRangeError, kTooLow, 0);
  // Index 0 returns the first enumeration, which is bw itself; an unknown bw, or an empty table,
  // returns bw unchanged. Both report kTooLow.
  return i < m_nRows ? m_pTab[0].enumeration : bw;
}

// Creates each converter once and gives it its table. A further call finds the pointers set and
// changes nothing, so pointers already handed out stay valid.
void setBwConverters() {
  if (!pBwConvIF) {
    pBwConvIF = new CBwConv();
    pBwConvIF->SetTable(CBwConvKZ720IF::m_BwTab, CBwConvKZ720IF::m_nBwTabSize);
  }
  if (!pBwConvIFPan) {
    pBwConvIFPan = new CBwConv();
    pBwConvIFPan->SetTable(CBwConvKZ720IFPan::m_IFPanBwTab, CBwConvKZ720IFPan::m_nIFPanBwTabSize);
  }
  if (!pBwConvPScan) {
    pBwConvPScan = new CBwConv();
    pBwConvPScan->SetTable(CBwConvKZ720PScan::m_PScanBwTab, CBwConvKZ720PScan::m_nPScanBwTabSize);
  }
}
