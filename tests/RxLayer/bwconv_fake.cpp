// A stand-in for the bandwidth converters with the tables' enumerations and values, as far as
// the receiver's tests need them. Weak, so the converters of the firmware replace it where they
// are linked in.
#include "RxLayer/bwconv.h"

// Goes on the definitions with external linkage below: the linker prefers an ordinary definition
// to a weak one, where two ordinary ones would be a duplicate symbol error.
#define KZ_WEAK __attribute__((weak))

namespace {
// Fills in only the enumeration and the width in hertz; the other columns stay zero, so
// ConvBw2BwLogVal() gives 0 for a row made here.
constexpr BW_TAB_ROW Row(int32_t e, int32_t hz) { return {e, hz, 0, 0, 0, 0.0f, 0.0f, 0.0f}; }
}  // namespace

// The rows must stay in ascending order, because the minimum and maximum getters read just the
// first and the last row.
KZ_WEAK const BW_TAB_ROW CBwConvKZ720IF::m_BwTab[] = {
    Row(0, 150),       Row(1, 300),       Row(2, 600),       Row(3, 1500),      Row(4, 2400),     Row(5, 6000),
    Row(6, 9000),      Row(7, 12000),     Row(8, 15000),     Row(9, 30000),     Row(10, 50000),   Row(11, 120000),
    Row(12, 150000),   Row(13, 250000),   Row(14, 300000),   Row(15, 500000),   Row(16, 800000),  Row(17, 1000000),
    Row(18, 1250000),  Row(19, 1500000),  Row(20, 2000000),  Row(21, 5000000),  Row(22, 8000000), Row(23, 10000000)};
// Has to match the number of rows above, since the searches run up to it and the maximum getters
// read row 23.
KZ_WEAK const int32_t CBwConvKZ720IF::m_nBwTabSize = 24;
KZ_WEAK const BW_TAB_ROW CBwConvKZ720IFPan::m_IFPanBwTab[] = {
    Row(0, 10000),   Row(1, 25000),   Row(2, 50000),    Row(3, 100000),   Row(4, 150000),   Row(5, 256000),
    Row(6, 300000),  Row(7, 400000),  Row(8, 600000),   Row(9, 800000),   Row(10, 1200000), Row(11, 2400000),
    Row(12, 4800000), Row(13, 9600000)};
KZ_WEAK const int32_t CBwConvKZ720IFPan::m_nIFPanBwTabSize = 14;
KZ_WEAK const BW_TAB_ROW CBwConvKZ720PScan::m_PScanBwTab[] = {
    Row(0, 125),   Row(1, 250),   Row(2, 500),    Row(3, 625),    Row(4, 1250),  Row(5, 2500),
    Row(6, 3125),  Row(7, 6250),  Row(8, 12500),  Row(9, 25000),  Row(10, 50000), Row(11, 100000)};
KZ_WEAK const int32_t CBwConvKZ720PScan::m_nPScanBwTabSize = 12;

KZ_WEAK CBwConv* pBwConvIF = nullptr;
KZ_WEAK CBwConv* pBwConvIFPan = nullptr;
KZ_WEAK CBwConv* pBwConvPScan = nullptr;

// May be called again: each pointer is tested by itself, so a converter already in place is kept.
// The static array keeps the objects alive after the return, which the global pointers rely on.
KZ_WEAK void setBwConverters() {
  static CBwConv conv[3];
  if (pBwConvIF == nullptr) {
    conv[0].SetTable(CBwConvKZ720IF::m_BwTab, CBwConvKZ720IF::m_nBwTabSize);
    pBwConvIF = &conv[0];
  }
  if (pBwConvIFPan == nullptr) {
    conv[1].SetTable(CBwConvKZ720IFPan::m_IFPanBwTab, CBwConvKZ720IFPan::m_nIFPanBwTabSize);
    pBwConvIFPan = &conv[1];
  }
  if (pBwConvPScan == nullptr) {
    conv[2].SetTable(CBwConvKZ720PScan::m_PScanBwTab, CBwConvKZ720PScan::m_nPScanBwTabSize);
    pBwConvPScan = &conv[2];
  }
}

// Linear search that returns the row count when nothing matches, 24 for the IF table, so a caller
// must compare the result with m_nRows before using it as an index.
KZ_WEAK long CBwConv::ConvEnum2Index(long bw) {
  int32_t i = 0;
  while (i < m_nRows && m_pTab[i].enumeration != bw) ++i;
  return i;
}

KZ_WEAK const BW_TAB_ROW* CBwConv::Row(long bw, CError* error) {
  const long i = ConvEnum2Index(bw);
  if (i < m_nRows) {
    // Clears an error left by an earlier call; callers that don't want the record pass null.
    if (error) *error = CError();
    return &m_pTab[i];
  }
  if (error) *error = CError(35, m_nDdType, 0);
  return nullptr;
}

KZ_WEAK long CBwConv::ConvBw2BwVal(long bw, CError& error) {
  const BW_TAB_ROW* r = Row(bw, &error);
  // An unknown bandwidth yields 1, not 0, so only the error tells it from a real value.
  return r ? r->value : 1;
}

KZ_WEAK long CBwConv::ConvBwVal2Bw(long hz, CError& error) {
  // Failure is assumed first and withdrawn on a match. Only exact widths match: 12500 is row 8 of
  // the PScan table, but gives -1 with the IF table.
  error = CError(35, m_nDdType, 0);
  for (int32_t i = 0; i < m_nRows; ++i)
    if (m_pTab[i].value == hz) {
      error = CError();
      return m_pTab[i].enumeration;
    }
  return -1;
}

// What the receiver's tests do not reach.
KZ_WEAK float CBwConv::ConvBw2BwValFloat(long, CError& error) { return error = CError(35, m_nDdType, 0), 1.0f; }
// The comma operator stores the error first, then yields -1.
KZ_WEAK long CBwConv::ConvBwVal2BwFloat(float, CError& error) { return error = CError(35, m_nDdType, 0), -1; }
KZ_WEAK long CBwConv::ConvBw2BwLogVal(long bw, CError& error) {
  const BW_TAB_ROW* r = Row(bw, &error);
  return r ? r->logValue : 1;
}
KZ_WEAK long CBwConv::GetAfcTimeout(long, long) { return 0; }
KZ_WEAK long CBwConv::GetEnumMin() { return m_pTab[0].enumeration; }
KZ_WEAK long CBwConv::GetEnumMax() { return m_pTab[m_nRows - 1].enumeration; }
KZ_WEAK long CBwConv::GetBwValMin() { return m_pTab[0].value; }
KZ_WEAK long CBwConv::GetBwValMax() { return m_pTab[m_nRows - 1].value; }
KZ_WEAK float CBwConv::GetLimitMin(long) { return 0.0f; }
KZ_WEAK float CBwConv::GetLimitMax(long) { return 0.0f; }
KZ_WEAK long CBwConv::IncEnum(long bw, CError& error) { return Row(bw, &error) ? bw : bw; }
KZ_WEAK long CBwConv::DecEnum(long bw, CError& error) { return Row(bw, &error) ? bw : bw; }
