// Bandwidth converters: a discrete bandwidth as selection index and as value in Hz, over a
// static table per family (IF bandwidth, IF-panorama span, panorama-scan step).
#pragma once

#include <cstdint>

#include "database/parameter/error.h"

struct BW_TAB_ROW {
  int32_t enumeration;
  int32_t value;
  int32_t afcTimeout;    // µs, demodulations other than FM
  int32_t afcTimeoutFM;  // µs, FM
  int32_t logValue;      // 10·log10(Hz) in 0.1 dB
  float valueFloat;
  float limitMin;
  float limitMax;
};

class CBwConv {
 public:
  CBwConv() = default;
  explicit CBwConv(int32_t ddType) : m_nDdType(ddType) {}
  virtual ~CBwConv() = default;

  void SetTable(const BW_TAB_ROW* table, int32_t rows) {
    m_pTab = table;
    m_nRows = rows;
  }

  virtual long ConvBw2BwVal(long bw, CError& error);
  virtual float ConvBw2BwValFloat(long bw, CError& error);
  virtual long ConvBwVal2Bw(long hz, CError& error);
  virtual long ConvBwVal2BwFloat(float value, CError& error);
  virtual long ConvBw2BwLogVal(long bw, CError& error);
  virtual long GetAfcTimeout(long demodulation, long bw);
  virtual long GetEnumMin();
  virtual long GetEnumMax();
  virtual long GetBwValMin();
  virtual long GetBwValMax();
  virtual float GetLimitMin(long bw);
  virtual float GetLimitMax(long bw);
  virtual long IncEnum(long bw, CError& error);
  virtual long DecEnum(long bw, CError& error);
  virtual long ConvEnum2Index(long bw);

 private:
  const BW_TAB_ROW* Row(long bw, CError* error);

  const BW_TAB_ROW* m_pTab = nullptr;
  int32_t m_nRows = 0;
  int32_t m_nDdType = 7;  // "Bandwidth not installed"
};

// Holders of the three tables.
struct CBwConvKZ720IF {
  static const BW_TAB_ROW m_BwTab[];
  static const int32_t m_nBwTabSize;
};
struct CBwConvKZ720IFPan {
  static const BW_TAB_ROW m_IFPanBwTab[];
  static const int32_t m_nIFPanBwTabSize;
};
struct CBwConvKZ720PScan {
  static const BW_TAB_ROW m_PScanBwTab[];
  static const int32_t m_nPScanBwTabSize;
};

extern CBwConv* pBwConvIF;
extern CBwConv* pBwConvIFPan;
extern CBwConv* pBwConvPScan;

// Creates the three converters once (the bring-up calls it); later calls change nothing.
void setBwConverters();
