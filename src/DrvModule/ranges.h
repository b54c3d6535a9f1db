// Calibration ranges: frequency-indexed tables read from module-data blocks, their containers,
// and the IF section's pre-filter and variable-gain tables.
#pragma once

#include <cstdint>

#include "DrvModule/moddata.h"

struct DESCRIPTION_TYPE {
  uint16_t m_nTag;
  int16_t m_nCoeff;
  int16_t m_nRef;
  uint32_t m_nStart;
  uint32_t m_nStep;
  uint16_t m_nCount;
};

class CRange {
 public:
  CRange() = default;
  virtual ~CRange();
  CRange(const CRange&) = delete;
  CRange& operator=(const CRange&) = delete;

  // Fills the range from a block of the mirror; values points at the block's per-point data.
  // A block whose fields do not fit the block or the table is refused: the result is null and
  // the range is unchanged.
  virtual const int32_t* SetData(const MODULEDATA_BLOCK_UNION* block, const void* values) = 0;
  virtual const int32_t* SetData(const DESCRIPTION_TYPE* d, const int16_t* values);
  virtual const int32_t* SetData(const DESCRIPTION_TYPE* d, const int32_t* values);

  uint32_t GetChannel(uint32_t f) const;
  int32_t GetValue(uint32_t f, int32_t t) const;
  int32_t GetInterpolatedValue(uint32_t f, int32_t t) const;
  int32_t Interpolate(uint32_t f) const;
  // Resampling needs a table of two points or more and non-zero steps; otherwise nothing
  // changes and the result is false.
  bool SetFreqRange(uint32_t start, uint32_t step, uint32_t count);
  bool SetStepwidth(uint32_t step);
  uint32_t GetStopFreq() const { return m_nStop; }
  DESCRIPTION_TYPE GetDescription() const;
  uint16_t GetCount() const { return m_nCount; }
  const int32_t* GetValues() const { return m_pValues; }
  int32_t GetDivisor() const { return m_nDivisor; }

  uint16_t m_nTag = 0;
  int16_t m_nCoeff = 0;
  int16_t m_nRef = 25;
  uint32_t m_nStart = 0;
  uint32_t m_nStep = 0;
  uint16_t m_nCount = 0;
  uint32_t m_nStop = 0;
  int32_t m_nDivisor = 10000;
  int32_t* m_pValues = nullptr;

 protected:
  // Takes over a described table; false (and nothing changed) when the stop frequency would
  // not fit in 32 bits or a table of several points has step 0.
  bool Install(const DESCRIPTION_TYPE& d, int32_t* values);
  // Checks that count values of the given width lie inside the block.
  static bool ValuesInBlock(const MODULEDATA_BLOCK_UNION* block, const void* values, uint32_t count,
                            uint32_t width);
  static void Refused(const MODULEDATA_BLOCK_UNION* block, const char* why);
  // Reads the described points, width bytes each, through conv and installs them; points
  // beyond the block or a table that Install refuses leave the range unchanged.
  template <class Conv>
  const int32_t* LoadPoints(const MODULEDATA_BLOCK_UNION* block, const DESCRIPTION_TYPE& d,
                            const void* values, uint32_t width, Conv conv);
};

class CTuneRange : public CRange {
 public:
  const int32_t* SetData(const MODULEDATA_BLOCK_UNION* block, const void* values) override;
  using CRange::SetData;
};

class CFreqRangeTuneBw : public CTuneRange {
 public:
  int32_t m_nTuneBw = 10;
};

class CPreTuneRange : public CRange {
 public:
  CPreTuneRange() { m_nDivisor = 1000; }
  const int32_t* SetData(const MODULEDATA_BLOCK_UNION* block, const void* values) override;
  using CRange::SetData;
};

class CGainRange : public CRange {
 public:
  const int32_t* SetData(const MODULEDATA_BLOCK_UNION* block, const void* values) override;
  using CRange::SetData;
};

class CGainBlockRange : public CRange {
 public:
  const int32_t* SetData(const MODULEDATA_BLOCK_UNION* block, const void* values) override;
  using CRange::SetData;
};

class CGainBlock64Range : public CRange {
 public:
  CGainBlock64Range() { m_nDivisor = 1000; }
  const int32_t* SetData(const MODULEDATA_BLOCK_UNION* block, const void* values) override;
  using CRange::SetData;
};

class CGainGB1Range : public CRange {
 public:
  const int32_t* SetData(const MODULEDATA_BLOCK_UNION* block, const void* values) override;
  using CRange::SetData;
};

class CGB1TestSpectrumRange : public CGainGB1Range {
 public:
  const int32_t* SetData(const MODULEDATA_BLOCK_UNION* block, const void* values) override;
  using CRange::SetData;
};

class CRangeContainer {
 public:
  CRangeContainer() = default;
  virtual ~CRangeContainer();
  CRangeContainer(const CRangeContainer&) = delete;
  CRangeContainer& operator=(const CRangeContainer&) = delete;

  virtual CRange* CreateRange() = 0;

  // Each returns the new range, or null when the data were refused (nothing is added).
  CRange* AddFreqRange(const MODULEDATA_BLOCK_UNION* block, const void* values);
  CRange* AddFreqRange(const DESCRIPTION_TYPE* d, const int16_t* values);
  CRange* AddFreqRange(const DESCRIPTION_TYPE* d, const int32_t* values);
  void CheckAndExpandMem();
  void ClearAllRanges();
  // The last range whose start is at most f, else the first; null when empty.
  CRange* GetRange(uint32_t f) const;
  CRange* GetRangeAt(int32_t i) const { return i >= 0 && i < m_nRanges ? m_ppRanges[i] : nullptr; }
  int32_t GetRangeCount() const { return m_nRanges; }

  CRange** m_ppRanges = nullptr;
  int32_t m_nRanges = 0;
  int32_t m_nCapacity = 0;
  uint32_t* m_pStartFreqs = nullptr;

 private:
  CRange* Append(CRange* r, bool ok);
};

class CTuneBw : public CRangeContainer {
 public:
  CRange* CreateRange() override { return new CFreqRangeTuneBw; }
};

class CGainBlock : public CRangeContainer {
 public:
  CRange* CreateRange() override { return new CGainBlockRange; }
};

class CGainGB1 : public CRangeContainer {
 public:
  CRange* CreateRange() override { return new CGainGB1Range; }
};

class CTestSpectrum : public CRangeContainer {};

class CGB1TestSpectrum : public CTestSpectrum {
 public:
  CRange* CreateRange() override { return new CGB1TestSpectrumRange; }
};

// One IF pre-filter: its pass band and its response over positions -40..119.
class CIFPreFilter {
 public:
  static constexpr int32_t kEntries = 160;
  static constexpr int32_t kOrigin = 40;
  // Refuses (false, nothing changed) a block whose support points, spacing or reference
  // position do not fit the table or the block.
  bool SetData(const MODULEDATA_BLOCK_UNION* block);
  void SetDefault(uint32_t low, uint32_t high, int16_t a, int16_t b, uint32_t x);
  long isBestChoice(uint32_t f) const { return (m_nLow < f && f <= m_nHigh) ? 1 : 0; }

  uint32_t m_nLow = 0;
  uint32_t m_nHigh = 100000000;
  int32_t m_nX = 0;
  int16_t m_aTable[kEntries] = {};
};

// The IF section's variable-gain table.
class CVarGain {
 public:
  static constexpr int32_t kEntries = 128;
  bool SetData(const MODULEDATA_BLOCK_UNION* block);
  bool SetDefault(int16_t p1, int16_t p2, uint16_t base, int16_t columns, uint16_t rows,
                  const int16_t* values);
  double GetLinGain(uint16_t index, int32_t t) const;

  uint16_t m_aTable[kEntries] = {};
  int16_t m_nP1 = 0;
  int16_t m_nP2 = 2000;
  int32_t m_nRef = 25;
  int32_t m_nCoeff = 0;
};
