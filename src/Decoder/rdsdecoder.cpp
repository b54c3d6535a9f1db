/*
 * Recovers RDS groups from a stream of signed samples and publishes what they carry. AddRawData
 * makes bits from the samples, TakeBit undoes their differential coding and queues them, TestGroup
 * looks for 104 bits whose four blocks check out, and Decode spreads such a group over value,
 * string and counter objects, which hand what they get to a linked sink. Init must run first
 * because it makes those objects; samples that come earlier are ignored. The sync state that
 * TestGroup keeps decides how AddRawData reads the samples that follow.
 */
#include "Decoder/rdsdecoder.h"

#include <cstdio>
#include <cstring>

#include "database/parameter/parameterinterface.h"

// ---- values ------------------------------------------------------------------------------------

void CRDSValue::Link(CParameterInterface* sink, CParameterInterface* origin, int32_t index) {
  m_pSink = sink;
  m_pOrigin = origin;
  m_nIndex = index;
}

void CRDSValue::Set(int32_t v) {
  if (m_pSink != nullptr) m_pSink->setRDSData(CPar<int32_t>(v, 0), int16_t(m_nIndex), m_pOrigin);
  m_nValid = 1;
  m_nValue = v;
}

// The number is kept and sent again, marked 1 where Set sends 0. After a call with false, str()
// shows a question mark until the next Set.
void CRDSValue::Invalid(bool valid) {
  if (m_pSink != nullptr) m_pSink->setRDSData(CPar<int32_t>(m_nValue, 1), int16_t(m_nIndex), m_pOrigin);
  m_nValid = valid ? 1 : 0;
}

const char* CRDSValue::str() {
  if (m_nValid) std::snprintf(m_acText, sizeof m_acText, "%d", int(m_nValue));
  else std::snprintf(m_acText, sizeof m_acText, "?");
  return m_acText;
}

const char* CRDSValueLL::str() const {
  if (m_nValid) std::snprintf(m_acText, sizeof m_acText, "%u", unsigned(uint32_t(m_ullValue)));
  else std::snprintf(m_acText, sizeof m_acText, "?");
  return m_acText;
}

// The clamp to 0..kMaxLength leaves room for the end mark in the kMaxLength + 1 bytes that
// CopyToDC hands to Plain.
CRDSString::CRDSString(int32_t length) : m_nLength(length < 0 ? 0 : length > kMaxLength ? kMaxLength : length) {}

void CRDSString::SetInterface(CParameterInterface* sink, CParameterInterface* origin, Setter setter) {
  m_pSink = sink;
  m_pOrigin = origin;
  m_pSetter = setter;
}

CRDSString& CRDSString::operator=(const char* text) {
  size_t n = text != nullptr ? strnlen(text, size_t(m_nLength)) : 0;
  std::memset(m_acText, 0, sizeof m_acText);
  if (n > 0) std::memcpy(m_acText, text, n);
  // Positions behind the text become valid too and hold 0, so Plain's result ends there: "AB" in a
  // field of 8 reads as AB, without underscores after it.
  for (int32_t i = 0; i < m_nLength; ++i) m_aValid[i] = 1;
  CopyToDC();
  return *this;
}

// Returns 1 and changes nothing for a position outside the field. A stored character sends the
// whole string to the sink again, so a group with two characters publishes it twice.
int32_t CRDSString::Set(int32_t i, char c) {
  if (i < 0 || i >= m_nLength) return 1;
  m_acText[i] = c;
  m_aValid[i] = 1;
  CopyToDC();
  return 0;
}

void CRDSString::Clear() {
  // Only the valid marks are dropped; the old characters stay in the buffer but read as
  // underscores until Set or an assignment marks them again.
  for (int32_t i = 0; i < m_nLength; ++i) m_aValid[i] = 0;
  CopyToDC();
}

// The caller's buffer needs m_nLength + 1 bytes.
void CRDSString::Plain(char* out) const {
  for (int32_t i = 0; i < m_nLength; ++i) out[i] = m_aValid[i] ? m_acText[i] : '_';
  out[m_nLength] = 0;
}

const char* CRDSString::str() {
  Plain(m_acOutput);
  return m_acOutput;
}

void CRDSString::CopyToDC() {
  if (m_pSink == nullptr || m_pSetter == nullptr) return;
  char plain[kMaxLength + 1];
  Plain(plain);
  (m_pSink->*m_pSetter)(DB_STRING(plain), m_pOrigin);
}

void CCodeCounts::Init() {
  std::memset(m_aCount, 0, sizeof m_aCount);
  m_nLargest = 0;
  if (m_pSink != nullptr)
    for (int16_t i = 0; i < 32; ++i) m_pSink->setRDSStatistics(0, i, m_pOrigin);
}

void CCodeCounts::NewCode(int16_t type, int16_t version) {
  if (type < 0 || type > 15 || version < 0 || version > 1) return;
  // Version 1 lies 16 slots higher: type 2 counts in slot 2 or 18. The check above keeps the slot
  // within 0..31.
  int16_t i = int16_t(type + 16 * version);
  ++m_aCount[i];
  if (m_pSink != nullptr) m_pSink->setRDSStatistics(m_aCount[i], i, m_pOrigin);
}

// ---- decoder -----------------------------------------------------------------------------------

// The standard's parity-check matrix: rows 0..9 the unit matrix, rows 10..25 x^-k mod g(x).
const uint16_t CRDSDecoder::m_nParityCheck[26] = {
    0x200, 0x100, 0x080, 0x040, 0x020, 0x010, 0x008, 0x004, 0x002, 0x001, 0x2DC, 0x16E, 0x0B7,
    0x287, 0x39F, 0x313, 0x355, 0x376, 0x1BB, 0x201, 0x3DC, 0x1EE, 0x0F7, 0x2A7, 0x38F, 0x31B};
const uint16_t CRDSDecoder::m_nSyndromsA[4] = {0x3D8, 0x3D4, 0x25C, 0x258};
// Differs from the first set in the third block alone; that block tells the two group versions
// apart.
const uint16_t CRDSDecoder::m_nSyndromsB[4] = {0x3D8, 0x3D4, 0x3CC, 0x258};
const int32_t CRDSDecoder::m_nBiPhaseSynch[16] = {0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0};

CRDSDecoder::~CRDSDecoder() {
  for (CRDSValue*& v : m_apValue) {
    delete v;
    v = nullptr;
  }
  delete m_pAfSetCount;
  delete m_pPS;
  delete m_pRT;
  delete m_pCounts;
}

CRDSValue* CRDSDecoder::MakeRDSValueInstance(Value) { return new CRDSValue; }
CRDSString* CRDSDecoder::MakeRDSStringInstance(int32_t length) { return new CRDSString(length); }
CCodeCounts* CRDSDecoder::MakeCodeCountsInstance() { return new CCodeCounts; }

void CRDSDecoder::Init() {
  // m_pPS also serves as the mark that Init has run; ClearAll and AddRawData test it before they
  // touch the objects.
  if (m_pPS != nullptr) return;   // once
  for (int v = 0; v < V_COUNT; ++v) m_apValue[v] = MakeRDSValueInstance(Value(v));
  static constexpr struct {
    Value v;
    int32_t index;
  } kLinks[] = {{V_DETECTOR, 0}, {V_PI, 1}, {V_TP, 2}, {V_TA, 3}, {V_MS, 4}, {V_DI, 5}};
  for (const auto& l : kLinks) m_apValue[l.v]->Link(m_pSink, m_pOrigin, l.index);
  m_pAfSetCount = MakeRDSValueInstance(V_COUNT);
  m_pCounts = MakeCodeCountsInstance();
  m_pCounts->Link(m_pSink, m_pOrigin);
  m_pPS = MakeRDSStringInstance(8);
  m_pPS->SetInterface(m_pSink, m_pOrigin, &CParameterInterface::setRDSProgramname);
  m_pRT = MakeRDSStringInstance(64);
  m_pRT->SetInterface(m_pSink, m_pOrigin, &CParameterInterface::setRDSRadiotext);
  m_nSync = m_nShifts = m_nPolarity = 0;
  m_nSampleRead = m_nSampleWrite = m_nBitRead = m_nBitWrite = 0;
}

void CRDSDecoder::ClearAll() {
  if (m_pPS == nullptr) return;
  for (CRDSValue* v : m_apValue) v->Invalid(false);
  // Invalid alone would keep the old count, so it is set to 0 first.
  m_pAfSetCount->Set(0);
  m_pAfSetCount->Invalid(false);
  m_nAfSets = 0;
  m_pPS->Clear();
  m_pRT->Clear();
  // -1 means no text flag seen yet, so the first radiotext group does not count as a change.
  m_nRtAB = -1;
  m_nAfWords = 0;
  m_nAnnounced = 0;
  m_pCounts->Init();
}

void CRDSDecoder::ClearStatistics() {
  if (m_pCounts != nullptr) m_pCounts->Init();
}

void CRDSDecoder::SetFrequency(uint64_t hz) {
  // Tuning to the same frequency again keeps everything decoded so far.
  if (m_Frequency.IsValid() && m_Frequency.Get() == hz) return;
  ClearAll();
  m_Frequency.Set(hz);
}

void CRDSDecoder::AddRawData(const int32_t* samples, int32_t count, int32_t flags) {
  if (m_pPS == nullptr) return;
  // Bit 2 of the detector value is added here from the sync state, which is the one left by the
  // previous call. A call with null samples still updates these four values.
  SetValue(V_DETECTOR, m_nSync ? (flags | 4) : flags);
  SetValue(V_STEREO, flags & 1);
  SetValue(V_ARI, (flags >> 1) & 1);
  SetValue(V_SYNC, m_nSync ? 1 : 0);
  if (samples == nullptr) return;
  for (int32_t k = 0; k < count; ++k) {
    m_aSample[m_nSampleWrite] = samples[k];
    m_nSampleWrite = (m_nSampleWrite + 1) % 5;
    int32_t n = (m_nSampleWrite - m_nSampleRead + 5) % 5;
    // Without sync, the signs of four samples, oldest in the high bit, look for the bit boundary.
    // Signs + + - - give pattern 12, whose table entry is 1: the oldest sample is positive, so
    // polarity becomes 1, d becomes -1, and TakeBit sees a 1.
    if (m_nSync == 0 && n >= 4) {
      int32_t pattern = 0;
      for (int32_t i = 0; i < 4; ++i) pattern = (pattern << 1) | (m_aSample[(m_nSampleRead + i) % 5] > 0 ? 1 : 0);
      int32_t d = m_aSample[m_nSampleRead];
      int32_t t = m_nBiPhaseSynch[pattern];
      if (t == 1) {
        if (d > 0) {
          m_nPolarity = 1;
          d = -1;
        } else {
          m_nPolarity = 0;
        }
      }
      // An entry of 1 advances by one sample instead of two, which moves the pairing by half a
      // bit. At most 4 samples ever wait, so the ring of 5 cannot look empty when it is full.
      m_nSampleRead = (m_nSampleRead + 2 - t) % 5;
      TakeBit(d);
    } else if (m_nSync != 0 && n >= 2) {
      // the difference of the two halves, in 64 bits: samples are 24-bit, but nothing relies on it
      int64_t d = int64_t(m_aSample[m_nSampleRead]) - int64_t(m_aSample[(m_nSampleRead + 1) % 5]);
      m_nSampleRead = (m_nSampleRead + 2) % 5;
      TakeBit(d > 0 ? 1 : d < 0 ? -1 : 0);
    }
  }
}

void CRDSDecoder::TakeBit(int32_t d) {
  int32_t b = ((d > 0) ? 1 : 0) ^ m_nPolarity;
  // The data bit is the change between two line bits: 1 after 1 gives 0, 0 after 1 gives 1. A
  // signal that is inverted throughout therefore decodes the same.
  m_aBit[m_nBitWrite] = uint8_t(b ^ m_nPrevBit);
  m_nBitWrite = (m_nBitWrite + 1) % 105;
  m_nPrevBit = b;
  // The ring has 105 slots so that 104 waiting bits differ from none. TestGroup takes at least one
  // bit each time, so the count never goes beyond 104.
  if ((m_nBitWrite - m_nBitRead + 105) % 105 == 104) TestGroup();
}

static uint16_t Syndrome(const uint8_t* bits) {
  uint16_t s = 0;
  for (int i = 0; i < 26; ++i)
    if (bits[i]) s ^= CRDSDecoder::m_nParityCheck[i];
  return s;
}

void CRDSDecoder::TestGroup() {
  for (int32_t i = 0; i < 104; ++i) m_aGroup[i] = m_aBit[(m_nBitRead + i) % 105];
  int match = 0;
  // Both sets start with the same value, so this one test rejects most positions before the other
  // three blocks are computed.
  if (Syndrome(m_aGroup) == m_nSyndromsA[0]) {
    uint16_t s[4];
    for (int b = 0; b < 4; ++b) s[b] = Syndrome(m_aGroup + 26 * b);
    if (std::memcmp(s, m_nSyndromsA, sizeof s) == 0) match = 1;
    else if (std::memcmp(s, m_nSyndromsB, sizeof s) == 0) match = 2;
  }
  if (match != 0) {
    // A match uses up all 104 bits, so the next test waits for a full new group.
    m_nBitRead = (m_nBitRead + 104) % 105;
    m_nShifts = 0;
    Decode(match == 2);
    m_nSync = 1;
    return;
  }
  // Without a match the window slides by one bit and is tested again with the next one. Sync
  // survives a damaged group, because it ends only after more than kShiftLimit slides in a row.
  m_nBitRead = (m_nBitRead + 1) % 105;
  if (++m_nShifts > kShiftLimit) m_nSync = 0;
}

// Reads n bits, highest first. Each block is 16 data bits and 10 check bits, so data starts at 0,
// 26, 52 and 78.
uint32_t CRDSDecoder::Bits(int32_t first, int32_t n) const {
  uint32_t v = 0;
  for (int32_t i = 0; i < n; ++i) v = (v << 1) | m_aGroup[first + i];
  return v;
}

void CRDSDecoder::Decode(bool) {
  SetValue(V_PI, int32_t(Bits(0, 16)));
  // The next three are parts of the PI code: 0xD3C2 gives 0xD, 3 and 0xC2.
  SetValue(V_CI, int32_t(Bits(0, 4)));
  SetValue(V_COV, int32_t(Bits(4, 4)));
  SetValue(V_PRN, int32_t(Bits(8, 8)));
  const int16_t type = int16_t(Bits(26, 4)), version = int16_t(Bits(30, 1));
  m_pCounts->NewCode(type, version);
  SetValue(V_TP, int32_t(Bits(31, 1)));
  SetValue(V_PTY, int32_t(Bits(32, 5)));
  if (type == 0) {
    SetValue(V_TA, int32_t(Bits(37, 1)));
    SetValue(V_MS, int32_t(Bits(38, 1)));
    const int32_t d = int32_t(Bits(39, 1)), c = int32_t(Bits(40, 2));
    CRDSValue* di = m_apValue[V_DI];
    int32_t v = di->IsValid() ? di->Get() : 0;
    // Each group carries one of four DI bits, c = 0 being the highest. With v = 5, c = 1 and d =
    // 1, bit 2 is cleared and 1 is published, then 5.
    v &= ~(1 << (3 - c));
    di->Set(v);
    di->Set(v | (d << (3 - c)));
    m_pPS->Set(2 * c, char(Bits(78, 8)));
    m_pPS->Set(2 * c + 1, char(Bits(86, 8)));
    if (version == 0) {
      const uint32_t af1 = Bits(52, 8), af2 = Bits(60, 8);
      const uint16_t word = uint16_t(Bits(52, 16));
      // Codes 224..249 announce 0..25 frequencies.
      auto isCount = [](uint32_t x) { return x >= 224 && x <= 249; };
      if (!isCount(af1) && !isCount(af2)) {
        AppendAf(word);
      } else if (!isCount(af1)) {
        AppendAf(uint16_t(af1 << 8));
        m_nAnnounced = int32_t(af2) - 224;
        OutputAltFreqs();
        m_nAfWords = 0;
      } else {
        // A new count closes the list before it. That list must be checked first, while
        // m_nAnnounced still holds its own number.
        OutputAltFreqs();
        m_nAfWords = 0;
        if (!isCount(af2)) {
          AppendAf(word);
          m_nAnnounced = int32_t(af1) - 224;
        }
      }
    }
  } else if (type == 2) {
    const int32_t ab = int32_t(Bits(37, 1)), a = int32_t(Bits(38, 4));
    // A flipped flag announces a new text, so the old characters are cleared before this group's
    // are stored.
    if (ab != m_nRtAB) {
      if (m_nRtAB >= 0) m_pRT->Clear();
      m_nRtAB = ab;
    }
    if (version == 0) {
      m_pRT->Set(4 * a, char(Bits(52, 8)));
      m_pRT->Set(4 * a + 1, char(Bits(60, 8)));
      m_pRT->Set(4 * a + 2, char(Bits(78, 8)));
      m_pRT->Set(4 * a + 3, char(Bits(86, 8)));
    } else {
      // Two characters per group reach positions 0..31 at most, against 0..63 with four.
      m_pRT->Set(2 * a, char(Bits(78, 8)));
      m_pRT->Set(2 * a + 1, char(Bits(86, 8)));
    }
  }
}

// A word too many is not stored; it turns the last one into 0xFFFF, whose low byte can no longer
// pass for the filler 205 in OutputAltFreqs.
void CRDSDecoder::AppendAf(uint16_t word) {
  if (m_nAfWords >= kAfWords) {
    m_nAfWords = kAfWords;
    m_aAfWord[kAfWords - 1] = 0xFFFF;
    return;
  }
  m_aAfWord[m_nAfWords++] = word;
}

void CRDSDecoder::OutputAltFreqs() {
  const int32_t w = m_nAfWords;
  if (w == 0) return;
  // The first word holds the count and one frequency, later words two. Three frequencies fill 2
  // words (3 = 2 * 2 - 1); four need 3 words, the last ending in filler 205 (6 = 4 + 2).
  const bool complete =
      m_nAnnounced == 2 * w - 1 || (2 * w == m_nAnnounced + 2 && (m_aAfWord[w - 1] & 0xFF) == 205);
  if (!complete) return;
  if (!m_pAfSetCount->IsValid()) m_pAfSetCount->Set(0);
  // The comparison covers the words in order, so the same frequencies in another order make a new
  // set.
  for (int32_t s = 0; s < m_nAfSets; ++s)
    if (m_aAfSets[s].count == uint32_t(w) && std::memcmp(m_aAfSets[s].word, m_aAfWord, sizeof(uint16_t) * size_t(w)) == 0)
      return;
  // Once the table is full, further lists are ignored until ClearAll empties it.
  if (m_nAfSets >= kAfSets) return;
  AfSet& set = m_aAfSets[m_nAfSets++];
  set.count = uint32_t(w);
  std::memset(set.word, 0, sizeof set.word);
  std::memcpy(set.word, m_aAfWord, sizeof(uint16_t) * size_t(w));
  m_pAfSetCount->Set(m_nAfSets);
}

// Returns 1 when next was used up as part of this code, as happens after 250, else 0. Code 1
// prints 87.6 and code 204 prints 107.9.
int32_t CRDSDecoder::CalcString(char* text, size_t size, uint8_t code, uint8_t next) {
  if (code >= 224 && code <= 249) {
    std::snprintf(text, size, "%5d", int(code) - 224);
  } else if (code == 0 || code >= 251) {
    std::snprintf(text, size, "!%3d!", int(code));
  } else if (code == 205) {
    std::snprintf(text, size, "     ");
  } else if (code == 250) {
    double khz = 0.0;
    // The two ranges have their own starting points: 1 gives 153 and 15 gives 279, while 16 gives
    // 531 and 135 gives 1602. Other values print 0.
    if (next >= 1 && next <= 15) khz = 144.0 + 9.0 * next;
    else if (next >= 16 && next <= 135) khz = 531.0 + 9.0 * (next - 16);
    std::snprintf(text, size, " MW  |%5.0lf", khz);
    return 1;
  } else {
    std::snprintf(text, size, "%3.1lf", 87.5 + 0.1 * code);
  }
  return 0;
}
