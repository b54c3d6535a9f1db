/*
 * Builds the headers, optional fields and scan columns of trace datagrams. TraceAttribute::init
 * sets lengths and flags and clears the optional area, which the derived kinds then fill at fixed
 * offsets. Scan rows are collected column by column: addValue fills the open row and traceRowDone
 * closes it. For sending, prepareSend settles flags and length, the headers are written, and
 * getBuffer, getBufferLength and next hand out one column at a time until getBuffer returns null.
 * That last call also resets the attribute for the next datagram.
 */
#include "MeasuredData/traceattr.h"

#include <cstring>

#include "MeasuredData/sensfunc.h"

using namespace dg;

// ---- the attribute headers ----------------------------------------------------------------------

void TraceAttribute::init(uint16_t usTag, uint32_t ulItems, const SENSFUNC_TYPE& flags, uint32_t ulOptLength,
                          uint32_t ulChannel) {
  // finalize() writes nothing while the position is null, so it has to be set after init.
  m_pPosition = nullptr;
  m_usTag = usTag;
  m_ulChannel = ulChannel;
  m_ulTraceHeaderLength = isNewfashion() ? 36u : 8u;
  m_ulItems = ulItems;
  m_ulItemLimit = (SCAN_MAX - genericHeaderLength() - m_ulTraceHeaderLength - 16) / 2;
  m_ulOptLength = ulOptLength > OPT_MAX ? uint32_t(OPT_MAX) : ulOptLength;
  m_Flags = flags;
  m_HeaderFlags = flags;
  // Offsets that a derived kind does not write therefore go out as zero. It also means init has to
  // come before any optional field is written.
  std::memset(m_aOpt, 0, sizeof(m_aOpt));
  m_ulLength = m_ulTraceHeaderLength + m_ulOptLength + ulItems * RowBytes(flags);
}

// Flags that name no column, such as swap or optional, add nothing, and the high word is not
// looked at.
uint32_t TraceAttribute::RowBytes(const SENSFUNC_TYPE& flags) {
  uint32_t n = 0;
  for (const ScanTraceAttribute::ColumnDef& c : ScanTraceAttribute::m_aColumn)
    if ((flags.m_nLow & c.m_ulBit) != 0) n += c.m_ulWidth;
  return n;
}

void TraceAttribute::writeHeaders(uint8_t* p) const {
  if (p == nullptr) return;
  // The new form has 24 bytes of generic header and 36 of trace header, the old one 4 and 8.
  // m_ulLength leaves out the generic part: in the old form, 2 rows of 6 bytes without optional
  // fields give 8 + 12 = 20. The old form also narrows length and item count to 16 bits, and
  // channel and optional length to 8.
  if (isNewfashion()) {
    std::memset(p, 0, 24 + 36);
    Put16(p, m_usTag);
    Put32(p + 4, m_ulLength);
    p += 24;
    Put32(p, m_ulItems);
    Put32(p + 4, m_ulChannel);
    Put32(p + 8, m_ulOptLength);
    Put32(p + 12, m_HeaderFlags.m_nLow);
    Put32(p + 16, m_HeaderFlags.m_nHigh);
    p += 36;
  } else {
    Put16(p, m_usTag);
    Put16(p + 2, uint16_t(m_ulLength));
    Put16(p + 4, uint16_t(m_ulItems));
    p[6] = uint8_t(m_ulChannel);
    p[7] = uint8_t(m_ulOptLength);
    Put32(p + 8, m_HeaderFlags.m_nLow);
    p += 12;
  }
  std::memcpy(p, m_aOpt, m_ulOptLength);
}

void TraceAttribute::finalize() const { writeHeaders(m_pPosition); }

// ---- scan rows ----------------------------------------------------------------------------------

namespace {
// A column's value width, from the sensor-function table.
uint32_t ParseWidth(uint32_t ulBit) {
  for (const SENSFUNC_PARSE& r : SensFunc::m_Parse)
    if (r.m_nHigh == 0 && r.m_nLow == ulBit) return uint32_t(r.m_nBytes);
  return 0;
}
}  // namespace

#define KZ_COLUMN(bit) {bit, ParseWidth(bit)}
// m_Parse holds only constants, so it is filled before any dynamic initialization and its widths
// can be read here whatever order the source files start in. The position in this table is the
// column index; the sending order comes from the flag bits.
const ScanTraceAttribute::ColumnDef ScanTraceAttribute::m_aColumn[COLUMNS] = {
    KZ_COLUMN(F_FREQ_RX), KZ_COLUMN(F_CHANNEL), KZ_COLUMN(0x1),     KZ_COLUMN(0x2),     KZ_COLUMN(0x4),
    KZ_COLUMN(0x8),       KZ_COLUMN(0x10),      KZ_COLUMN(0x20),    KZ_COLUMN(0x40),    KZ_COLUMN(0x80),
    KZ_COLUMN(0x100),     KZ_COLUMN(0x200),     KZ_COLUMN(0x400),   KZ_COLUMN(0x1000),  KZ_COLUMN(0x2000),
    KZ_COLUMN(0x800),     KZ_COLUMN(0x4000),    KZ_COLUMN(0x40000), KZ_COLUMN(F_FREQ_HIGH),
};
#undef KZ_COLUMN

ScanTraceAttribute::ScanTraceAttribute(uint16_t usTag, uint32_t ulMaxBytes, const SENSFUNC_TYPE& flags,
                                       uint32_t ulChannel, const OptFields* pOpt) {
  uint32_t ulOpt = 0;
  // Other tags get no optional area even when pOpt is given.
  if (pOpt != nullptr) ulOpt = usTag == NR_FSCAN ? OPT_FSCAN : usTag == NR_MSCAN ? OPT_MSCAN : usTag == NR_CW ? OPT_CW : 0;
  // The byte limit stands in for the item count here; calculateDynamicData sets the real count and
  // length, and needs the optional length that init stores.
  init(usTag, ulMaxBytes, flags, ulOpt, ulChannel);
  if (ulOpt != 0) {
    const OptWriter w = opt();
    if (usTag == NR_CW) {
      w.u32(0, pOpt->f);
      m_nTimeOffset = 8;
    } else {
      w.i16(0, pOpt->a);
      w.i16(2, pOpt->b);
      w.i16(4, pOpt->c);
      w.i16(6, pOpt->d);
      w.i16(8, pOpt->e);
      if (usTag == NR_FSCAN) {
        w.u32(10, pOpt->f);
        w.u32(14, pOpt->g);
        w.u32(18, pOpt->h);
      }
      m_nTimeOffset = usTag == NR_FSCAN ? 32 : 16;
    }
    w.u64(uint32_t(m_nTimeOffset), pOpt->time);
  }
  calculateDynamicData(ulMaxBytes);
}

// Starts an empty attribute and sizes the column storage. With 100 bytes of room and rows of 6
// bytes the limit is 16 rows, and each selected column gets space for 17 values.
void ScanTraceAttribute::calculateDynamicData(uint32_t ulMaxBytes) {
  m_ulItems = 0;
  m_ulLength = m_ulTraceHeaderLength + m_ulOptLength;
  const uint32_t ulHeaders = headerLength();
  const uint32_t ulRoom = ulMaxBytes > ulHeaders ? ulMaxBytes - ulHeaders : 0;
  m_ulRowBytes = RowBytes(m_Flags);
  // Flags that name no column keep no rows at all.
  m_ulItemLimit = m_ulRowBytes > 0 ? ulRoom / m_ulRowBytes : 0;
  for (int32_t c = 0; c < COLUMNS; ++c) {
    m_apColumn[c].reset();
    m_abEmpty[c] = true;
    m_abOpenValue[c] = false;
    // One spare value: the open row when the rows before it fill the attribute.
    if ((m_Flags.m_nLow & m_aColumn[c].m_ulBit) != 0)
      m_apColumn[c] = std::make_unique<uint8_t[]>((m_ulItemLimit + 1) * m_aColumn[c].m_ulWidth);
  }
}

void ScanTraceAttribute::addValue(int32_t nCol, uint32_t v) {
  // Item number m_ulItemLimit is still accepted, as it is the spare row; beyond it nothing is
  // written. A value for an unselected column is dropped. nCol itself is not checked.
  if (!m_apColumn[nCol] || m_ulRowBytes == 0 || m_ulItems > m_ulItemLimit) return;
  const uint32_t w = m_aColumn[nCol].m_ulWidth;
  uint8_t* p = m_apColumn[nCol].get() + m_ulItems * w;
  if (w == 2)
    Put16(p, uint16_t(v), isSwapped());
  else
    Put32(p, v, isSwapped());
  // One value is enough to send the column for all rows of the datagram. Writing the same column
  // again before the row is closed replaces the value.
  m_abEmpty[nCol] = false;
  m_abOpenValue[nCol] = true;
  m_bRowClosed = false;
}

void ScanTraceAttribute::addFreq(uint32_t f) {
  addValue(COL_FREQ, f);
  addValue(COL_FREQHIGH, 0);
}

void ScanTraceAttribute::traceRowDone(bool) {
  // At the limit the row stays open in the spare slot, so its values are not counted in this
  // datagram and getBuffer can carry them over.
  if (m_Flags.IsEmpty() || m_ulRowBytes == 0 || m_ulItems >= m_ulItemLimit) return;
  ++m_ulItems;
  m_bRowClosed = true;
  std::memset(m_abOpenValue, 0, sizeof(m_abOpenValue));
  m_ulLength = m_ulTraceHeaderLength + m_ulOptLength + m_ulItems * m_ulRowBytes;
}

void ScanTraceAttribute::setTime(uint64_t ullTime) {
  if (m_nTimeOffset >= 0) Put64(m_aOpt + m_nTimeOffset, ullTime, isSwapped());
}

// Call before the headers are written and before next(), which uses the same empty marks for
// columns already sent. Columns that received no value lose their flag, and the length shrinks to
// match.
void ScanTraceAttribute::prepareSend() {
  m_HeaderFlags = m_Flags;
  for (int32_t c = 0; c < COLUMNS; ++c)
    if (m_abEmpty[c]) m_HeaderFlags.m_nLow &= ~m_aColumn[c].m_ulBit;
  m_ulLength = m_ulTraceHeaderLength + m_ulOptLength + m_ulItems * RowBytes(m_HeaderFlags);
}

int32_t ScanTraceAttribute::nextColumn() const {
  int32_t nBest = -1;
  for (int32_t c = 0; c < COLUMNS; ++c)
    if (!m_abEmpty[c] && (nBest < 0 || m_aColumn[c].m_ulBit < m_aColumn[nBest].m_ulBit)) nBest = c;
  return nBest;
}

// Stop at the first null. That call may mark carried columns as filled again, so another call
// would return data of the next datagram. It also zeroes the item count, so write the headers
// earlier.
const uint8_t* ScanTraceAttribute::getBuffer() {
  const int32_t c = nextColumn();
  if (c >= 0) return m_apColumn[c].get();
  // Every column sent: the values of a row still open become row 0 of the next datagram.
  if (!m_bRowClosed) {
    for (int32_t k = 0; k < COLUMNS; ++k) {
      if (!m_apColumn[k]) continue;
      const uint32_t w = m_aColumn[k].m_ulWidth;
      // With no closed row, source and destination are the same place, which memmove permits.
      std::memmove(m_apColumn[k].get(), m_apColumn[k].get() + m_ulItems * w, w);
      // Only columns with a value in the open row count as filled again. The row remains open, and
      // the owner can tell from m_bNothingCarried that it was taken over.
      m_abEmpty[k] = !m_abOpenValue[k];
    }
    m_bNothingCarried = false;
  } else {
    m_bNothingCarried = true;
  }
  m_ulItems = 0;
  m_ulLength = 0;
  return nullptr;
}

uint32_t ScanTraceAttribute::getBufferLength() const {
  const int32_t c = nextColumn();
  return c >= 0 ? m_ulItems * m_aColumn[c].m_ulWidth : 0;
}

// Marks the column as sent; without this call getBuffer keeps returning the same one.
void ScanTraceAttribute::next() {
  const int32_t c = nextColumn();
  if (c >= 0) m_abEmpty[c] = true;
}

// ---- headers of the other kinds -----------------------------------------------------------------

namespace {
// Column flags are removed because these kinds carry no scan columns, so the header must not
// announce any.
SENSFUNC_TYPE OptSwapOnly(const SENSFUNC_TYPE& flags) { return SENSFUNC_TYPE(0, flags.m_nLow & (F_OPTIONAL | F_SWAP)); }
bool HasOpt(const SENSFUNC_TYPE& flags) { return (flags.m_nLow & F_OPTIONAL) != 0; }
}  // namespace

void AudioTraceAttribute::init(const SENSFUNC_TYPE& flags, uint32_t ulChannel, int16_t sMode, int16_t sFrameLength,
                               uint32_t ulFreq, uint32_t ulBandwidth, int32_t lDemod, uint64_t ullTime) {
  TraceAttribute::init(NR_AUDIO, 0, OptSwapOnly(flags), HasOpt(flags) ? OPT_AUDIO : 0, ulChannel);
  m_sMode = sMode;
  m_sFrameLength = sFrameLength;
  m_ulFreq = ulFreq;
  m_ulBandwidth = ulBandwidth;
  m_lDemod = lDemod;
  // The members above are stored in either case; only the optional bytes depend on the flag.
  if (!HasOpt(flags)) return;
  const OptWriter w = opt();
  w.i16(0, sMode);
  w.i16(2, sFrameLength);
  w.u32(4, ulFreq);
  w.u32(8, ulBandwidth);
  w.i16(12, lDemod);
  w.name(14, uint32_t(lDemod));
  w.u64(32, ullTime);
}

void IFTraceAttribute::init(const SENSFUNC_TYPE& flags, uint32_t ulChannel, const Block& b) {
  TraceAttribute::init(m_usOwnTag, 0, OptSwapOnly(flags), HasOpt(flags) ? OPT_IF : 0, ulChannel);
  // Here the flag in the selection decides about optional fields, while the pan, PSCAN and selcall
  // kinds go by whether pOpt is null.
  if (!HasOpt(flags)) return;
  const OptWriter w = opt();
  w.i16(0, b.sFormat);
  w.i16(2, b.sFrameLength);
  w.u32(4, b.ulRate);
  w.u32(8, b.ulFreq);
  w.u32(12, b.ulBandwidth);
  w.i16(16, b.lDemod);
  w.i16(18, b.sAtt);
  w.i16(20, b.usStatus);
  w.i16(22, b.lLevel);
  w.name(24, uint32_t(b.lDemod));
  w.u64(32, b.ullSampleCount);
  w.u64(48, b.ullStartTime);
}

IfPanTraceAttribute::IfPanTraceAttribute(uint16_t usTag, uint32_t ulItems, const SENSFUNC_TYPE& flags,
                                         uint32_t ulChannel, const OptFields* pOpt) {
  init(usTag, ulItems, flags, pOpt != nullptr ? OPT_PAN : 0, ulChannel);
  if (pOpt == nullptr) return;
  const OptWriter w = opt();
  w.u32(0, pOpt->ulFreq);
  w.u32(4, pOpt->ulSpan);
  w.i16(10, pOpt->sMode);
  w.u32(12, pOpt->ulMeasureTime);
  w.u32(20, pOpt->ulPointIndex);
  // The same frequency is written at offsets 0 and 24. Bytes 8, 16 to 19 and 28 stay zero, as do
  // the others no call covers.
  w.u32(24, pOpt->ulFreq);
  w.u64(32, pOpt->ullTime);
}

PScanTraceAttribute::PScanTraceAttribute(uint32_t ulItems, const SENSFUNC_TYPE& flags, uint32_t ulChannel,
                                         const OptFields* pOpt) {
  init(NR_PSCAN, ulItems, flags, pOpt != nullptr ? OPT_PSCAN : 0, ulChannel);
  if (pOpt == nullptr) return;
  const OptWriter w = opt();
  w.u32(0, pOpt->ulStart);
  w.u32(4, pOpt->ulStop);
  w.u32(8, pOpt->ulStep);
  w.u64(24, pOpt->ullTime);
}

SelcallTraceAttribute::SelcallTraceAttribute(uint32_t ulItems, const SENSFUNC_TYPE& flags, uint32_t ulChannel,
                                             const OptFields* pOpt) {
  init(NR_SELCALL, ulItems, flags, pOpt != nullptr ? OPT_SELCALL : 0, ulChannel);
  if (pOpt == nullptr) return;
  const OptWriter w = opt();
  w.u32(0, pOpt->ulFreq);
  w.u32(4, pOpt->ulBandwidth);
  w.i16(8, int32_t(pOpt->ulDemod));
  w.name(10, pOpt->ulDemod);
  dg::Put16(m_aOpt + 18, pOpt->usMode, isSwapped());
  // strncpy pads a shorter name with zeros and stops after 10 bytes, so a name of 10 or more
  // characters fills offsets 20 to 29 without a terminator in them.
  if (pOpt->pszModeName != nullptr) std::strncpy(reinterpret_cast<char*>(m_aOpt + 20), pOpt->pszModeName, 10);
  w.u64(40, pOpt->ullTime);
}
