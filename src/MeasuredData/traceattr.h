// Trace attributes: one attribute of a measured-data datagram as it is being filled. Each holds
// the fields of its generic, trace-attribute and optional headers and writes them byte by byte;
// only the scan-trace attribute keeps data of its own (scan rows, column by column).
#pragma once

#include <cstdint>
#include <memory>

#include "MeasuredData/datagram.h"
#include "database/datatypes/sensfunc.h"

class GenericAttribute {
 public:
  bool isNewfashion() const { return m_usTag > dg::NR_WIDE; }
  uint32_t getLength() const { return m_ulLength; }
  uint16_t getTag() const { return m_usTag; }
  uint32_t genericHeaderLength() const { return isNewfashion() ? 24u : 4u; }

 protected:
  uint16_t m_usTag = 0;
  uint32_t m_ulLength = 0;  // trace-attribute header + optional header + data
};

class TraceAttribute : public GenericAttribute {
 public:
  virtual ~TraceAttribute() = default;
  virtual bool isTotallyEmpty() const { return m_ulItems == 0; }
  virtual const uint8_t* getBuffer() { return nullptr; }
  virtual uint32_t getBufferLength() const { return 0; }
  virtual void next() {}

  void init(uint16_t usTag, uint32_t ulItems, const SENSFUNC_TYPE& flags, uint32_t ulOptLength, uint32_t ulChannel);
  // Generic, trace-attribute and optional header, as they go on the wire.
  uint32_t headerLength() const { return genericHeaderLength() + m_ulTraceHeaderLength + m_ulOptLength; }
  void writeHeaders(uint8_t* p) const;
  // Writes the current headers over their copy in the datagram, when placed in one.
  void finalize() const;
  void addItems(uint32_t ulItems, uint32_t ulBytes) {
    m_ulItems += ulItems;
    m_ulLength += ulBytes;
  }

  uint32_t getItems() const { return m_ulItems; }
  uint32_t getItemLimit() const { return m_ulItemLimit; }
  uint32_t getChannel() const { return m_ulChannel; }
  uint32_t getOptLength() const { return m_ulOptLength; }
  const SENSFUNC_TYPE& getFlags() const { return m_Flags; }
  bool isSwapped() const { return (m_Flags.m_nLow & dg::F_SWAP) != 0; }
  // The bytes of one item under the flags: the widths of the columns they name.
  static uint32_t RowBytes(const SENSFUNC_TYPE& flags);

  uint8_t* m_pPosition = nullptr;  // the headers' copy in a datagram buffer

 protected:
  // Writes the optional header's fields, byte-reversed for a SWAP destination.
  struct OptWriter {
    uint8_t* m_p;
    bool m_bSwap;
    void i16(uint32_t off, int32_t v) const { dg::Put16(m_p + off, uint16_t(v), m_bSwap); }
    void u32(uint32_t off, uint32_t v) const { dg::Put32(m_p + off, v, m_bSwap); }
    void u64(uint32_t off, uint64_t v) const { dg::Put64(m_p + off, v, m_bSwap); }
    void name(uint32_t off, uint32_t ulDemod) const { dg::PutDemodName(m_p + off, ulDemod); }
  };
  OptWriter opt() { return {m_aOpt, isSwapped()}; }

  uint32_t m_ulItems = 0;
  uint32_t m_ulItemLimit = 0;
  uint32_t m_ulChannel = 0;
  uint32_t m_ulOptLength = 0;
  uint32_t m_ulTraceHeaderLength = 8;
  SENSFUNC_TYPE m_Flags;
  // The flags the trace-attribute header shows; the scan attribute leaves out empty columns.
  SENSFUNC_TYPE m_HeaderFlags;
  uint8_t m_aOpt[dg::OPT_MAX] = {};
};

// Scan rows of a frequency scan, a memory scan or fixed-frequency measurements, column-major.
class ScanTraceAttribute : public TraceAttribute {
 public:
  enum Column : int32_t {
    COL_FREQ, COL_CHAN, COL_LEVEL, COL_OFFSET, COL_FSTRENGTH, COL_AM, COL_AMPOS, COL_AMNEG, COL_FM, COL_FMPOS,
    COL_FMNEG, COL_PM, COL_BAND, COL_AZI, COL_QUAL, COL_DFLEVEL, COL_DFFSTRENGTH, COL_ELEV, COL_FREQHIGH,
    COLUMNS
  };
  struct ColumnDef {
    uint32_t m_ulBit;
    uint32_t m_ulWidth;
  };
  static const ColumnDef m_aColumn[COLUMNS];

  // The fields of the optional header by kind: a..e the five i16, f..h the three u32.
  struct OptFields {
    int16_t a, b, c, d, e;
    uint32_t f, g, h;
    uint64_t time;
  };
  // Without fields: no optional header.
  ScanTraceAttribute(uint16_t usTag, uint32_t ulMaxBytes, const SENSFUNC_TYPE& flags, uint32_t ulChannel,
                     const OptFields* pOpt);
  ~ScanTraceAttribute() override = default;

  bool isTotallyEmpty() const override { return m_bNothingCarried; }
  const uint8_t* getBuffer() override;
  uint32_t getBufferLength() const override;
  void next() override;

  void addFreq(uint32_t f);
  void addChan(int16_t v) { addValue(COL_CHAN, uint16_t(v)); }
  void addLevel(int16_t v) { addValue(COL_LEVEL, uint16_t(v)); }
  void addOffset(int32_t v) { addValue(COL_OFFSET, uint32_t(v)); }
  void addFStrength(int16_t v) { addValue(COL_FSTRENGTH, uint16_t(v)); }
  void addAm(int16_t v) { addValue(COL_AM, uint16_t(v)); }
  void addAmPos(int16_t v) { addValue(COL_AMPOS, uint16_t(v)); }
  void addAmNeg(int16_t v) { addValue(COL_AMNEG, uint16_t(v)); }
  void addFm(int32_t v) { addValue(COL_FM, uint32_t(v)); }
  void addFmPos(int32_t v) { addValue(COL_FMPOS, uint32_t(v)); }
  void addFmNeg(int32_t v) { addValue(COL_FMNEG, uint32_t(v)); }
  void addPm(int16_t v) { addValue(COL_PM, uint16_t(v)); }
  void addBand(int32_t v) { addValue(COL_BAND, uint32_t(v)); }
  void addAzi(int16_t v) { addValue(COL_AZI, uint16_t(v)); }
  void addQual(int16_t v) { addValue(COL_QUAL, uint16_t(v)); }
  void addDFLevel(int16_t v) { addValue(COL_DFLEVEL, uint16_t(v)); }
  void addDFFStrength(int16_t v) { addValue(COL_DFFSTRENGTH, uint16_t(v)); }
  void addElev(int16_t v) { addValue(COL_ELEV, uint16_t(v)); }
  void traceRowDone(bool);
  bool isFull() const { return m_ulRowBytes > 0 && m_ulItems >= m_ulItemLimit; }
  uint32_t getRowBytes() const { return m_ulRowBytes; }
  // Writes the time stamp of the optional header (none without one).
  void setTime(uint64_t ullTime);
  // Fixes the header for sending: columns that got no value leave the flags and the length.
  void prepareSend();

 private:
  void calculateDynamicData(uint32_t ulMaxBytes);
  void addValue(int32_t nCol, uint32_t v);
  // The next column to send in ascending flag order, or -1.
  int32_t nextColumn() const;

  std::unique_ptr<uint8_t[]> m_apColumn[COLUMNS];
  bool m_abEmpty[COLUMNS] = {};     // nothing to send in this column
  bool m_abOpenValue[COLUMNS] = {}; // holds a value of the open row
  int32_t m_nTimeOffset = -1;       // of the time stamp in the optional header
  uint32_t m_ulRowBytes = 0;
  bool m_bRowClosed = true;
  bool m_bNothingCarried = true;
};

// Audio frames; the parameters of the current block series decide when a new attribute starts.
class AudioTraceAttribute : public TraceAttribute {
 public:
  AudioTraceAttribute() { init(dg::NR_AUDIO, 0, SENSFUNC_TYPE(), 0, 0); }
  void init(const SENSFUNC_TYPE& flags, uint32_t ulChannel, int16_t sMode, int16_t sFrameLength, uint32_t ulFreq,
            uint32_t ulBandwidth, int32_t lDemod, uint64_t ullTime);
  using TraceAttribute::init;
  bool sameSeries(int16_t sMode, uint32_t ulFreq, uint32_t ulBandwidth, int32_t lDemod) const {
    return sMode == m_sMode && ulFreq == m_ulFreq && ulBandwidth == m_ulBandwidth && lDemod == m_lDemod;
  }
  int16_t getFrameLength() const { return m_sFrameLength; }

 private:
  int16_t m_sMode = -1;
  int16_t m_sFrameLength = 0;
  uint32_t m_ulFreq = 0;
  uint32_t m_ulBandwidth = 0;
  int32_t m_lDemod = 0;
};

// IF or video sample blocks, one datagram each.
class IFTraceAttribute : public TraceAttribute {
 public:
  explicit IFTraceAttribute(uint16_t usTag = dg::NR_IF) : m_usOwnTag(usTag) { init(usTag, 0, SENSFUNC_TYPE(), 0, 0); }
  struct Block {
    int16_t sFormat;
    int16_t sFrameLength;
    uint32_t ulRate;
    uint32_t ulFreq;
    uint32_t ulBandwidth;
    int32_t lDemod;
    int16_t sAtt;
    uint16_t usStatus;
    uint64_t ullSampleCount;
    uint64_t ullStartTime;
    int32_t lLevel;
  };
  void init(const SENSFUNC_TYPE& flags, uint32_t ulChannel, const Block& b);
  using TraceAttribute::init;

 private:
  uint16_t m_usOwnTag;
};

class VideoTraceAttribute : public IFTraceAttribute {
 public:
  VideoTraceAttribute() : IFTraceAttribute(dg::NR_VIDEO) {}
};

// IF or video spectrum; complete at construction.
class IfPanTraceAttribute : public TraceAttribute {
 public:
  struct OptFields {
    uint32_t ulFreq, ulSpan;
    int16_t sMode;
    uint32_t ulMeasureTime, ulPointIndex;
    uint64_t ullTime;
  };
  IfPanTraceAttribute(uint16_t usTag, uint32_t ulItems, const SENSFUNC_TYPE& flags, uint32_t ulChannel,
                      const OptFields* pOpt);
};

// A panorama-scan block; complete at construction.
class PScanTraceAttribute : public TraceAttribute {
 public:
  struct OptFields {
    uint32_t ulStart, ulStop, ulStep;
    uint64_t ullTime;
  };
  PScanTraceAttribute(uint32_t ulItems, const SENSFUNC_TYPE& flags, uint32_t ulChannel, const OptFields* pOpt);
};

// One decoded selective call.
class SelcallTraceAttribute : public TraceAttribute {
 public:
  struct OptFields {
    uint32_t ulFreq, ulBandwidth;
    uint32_t ulDemod;
    uint16_t usMode;
    const char* pszModeName;
    uint64_t ullTime;
  };
  SelcallTraceAttribute(uint32_t ulItems, const SENSFUNC_TYPE& flags, uint32_t ulChannel, const OptFields* pOpt);
};
