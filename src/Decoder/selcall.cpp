/*
 * Decodes selective-call numbers from blocks of tone and code records. AddRawData stores each tone
 * record as one time slot in the ring of its bank, then lets CalculateSelcall move each tone mode
 * on by at most one digit, and OutputNumbers passes finished numbers to the data container.
 * Several modes read the same bank, each with its own read position and digits, so one call can be
 * decoded by several at once; OutputNumbers then settles which related row wins. Code records
 * bypass the rings through CodeRecord. SetFrequency reports what has been collected before it
 * clears everything.
 */
#include "Decoder/selcall.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "database/container/datacontainer.h"

namespace {
// Fixed settings of one mode, copied into the working rows by the constructor. Durations and gaps
// are counted in time slots.
struct ModeConfig {
  // Number of the bank the tones are read from; 7 marks the mode that is fed by code records
  // instead.
  int32_t type;
  const char* name;
  int32_t minDuration, maxDuration, minDigits, maxGap, tonesPerDigit;
  // Share of the strongest tone that another channel must exceed to count as active too.
  double factor;
  // 1 if a digit, or for code records the whole record, is a complete number by itself.
  int32_t endEach;
  // Row numbers of this table, so inserting or moving a mode means renumbering these lists.
  int32_t related[6];      // -1 ends
  int32_t channels[40];    // -1 ends
  // Indexed by the position within channels, not by the channel number. -1 is the repeat tone: in
  // CCIR 7 it stands at position 12, which is channel 20.
  int32_t digitMap[40];    // as many as channels (DTMF: 16 combination indexes)
  int32_t weights[8];      // DTMF only
};

constexpr int32_t E = -1;
const ModeConfig kModeTable[CSelcallDecoder::kModes] = {
    {0, "CCIR 7", 1, 2, 3, 1, 1, 0.5, 0, {1, 3, 6, E},
     {8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, E},
     {11, 13, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, -1, 12, 10}, {}},
    {0, "CCIR 1", 2, 3, 3, 1, 1, 0.5, 0, {0, 2, 5, 6, 7, E},
     {8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, E},
     {11, 13, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, -1, 12, 10}, {}},
    {0, "CCITT", 2, 3, 3, 1, 1, 0.5, 0, {1, 5, 6, 7, 10, E},
     {23, 0, 1, 2, 3, 4, 5, 6, 7, 24, 25, 26, 27, 28, 29, E},
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, -1}, {}},
    {2, "EEA", 1, 2, 3, 1, 1, 0.5, 0, {4, E},
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, E},
     {11, 13, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, -1, 12}, {}},
    {1, "EIA", 1, 2, 3, 1, 1, 0.5, 0, {3, E},
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, E},
     {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 10, 13, 11}, {}},
    {0, "EURO", 2, 3, 3, 1, 1, 0.5, 0, {1, 2, 6, 7, E},
     {30, 31, 23, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, E},
     {15, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, -1, 13}, {}},
    {0, "NATEL", 1, 2, 3, 1, 1, 0.5, 0, {0, 8, 9, 10, E},
     {36, 45, 0, 1, 2, 3, 46, 4, 5, 6, 7, 47, 48, 49, E},
     {11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, -1, 12, 13}, {}},
    {0, "VDEW", 2, 3, 3, 1, 1, 0.5, 0, {1, 2, 5, E},
     {50, 51, 52, 53, 54, 55, 56, 57, 18, 26, 27, 28, 58, 29, 22, E},
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 13, -1}, {}},
    {0, "ZVEI-1", 1, 2, 3, 1, 1, 0.5, 0, {0, 9, 6, 10, E},
     {59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 26, 28, 22, 69, 70, E},
     {11, 13, 12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, -1, 10}, {}},
    {0, "ZVEI-2", 1, 2, 3, 1, 1, 0.5, 0, {0, 6, 10, E},
     {59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 26, 28, 22, 69, 70, E},
     {12, 13, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, -1, 10, 11}, {}},
    {4, "DTMF", 1, 30, 1, 10, 2, 0.25, 0, {2, 6, E},
     {0, 1, 2, 3, 4, 5, 6, 7, E},
     {1, 4, 7, 14, 2, 5, 8, 0, 3, 6, 9, 15, 10, 11, 12, 13}, {1, 1, 1, 1, 4, 4, 4, 4}},
    {5, "CTCSS", 1, 2, 1, 1, 1, 0.5, 1, {12, E},
     {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18,
      19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, E},
     {670,  719,  744,  770,  797,  825,  854,  885,  915,  948,  974,  1000, 1035,
      1072, 1109, 1148, 1188, 1230, 1273, 1318, 1365, 1413, 1462, 1514, 1567, 1622,
      1679, 1738, 1799, 1862, 1928, 2035, 2107, 2181, 2257, 2336, 2418, 2503}, {}},
    {7, "DCS", 0, 0, 1, 0, 0, 0.0, 1, {E}, {E}, {}, {}},
};

// The leading zeros make these octal constants. The position is the code number that CodeRecord
// receives, so the order matters.
const int32_t kDcsCodes[104] = {
    023,  025,  026,  031,  032,  043,  054,  065,  071,  072,  073,  074,  0114, 0115, 0116, 0125, 0131, 0132,
    0134, 0143, 0155, 0156, 0162, 0165, 0172, 0205, 0226, 0243, 0261, 0311, 0315, 0331, 0343, 0346, 0371, 0431,
    0432, 0466, 0565, 0606, 0624, 0654, 053,  0122, 0145, 0212, 0246, 0252, 0255, 0266, 0325, 0332, 047,  0244,
    0464, 0627, 051,  0445, 0413, 0271, 0306, 0245, 0506, 0174, 0712, 0152, 0754, 0365, 0364, 0546, 0223, 0412,
    0731, 0265, 0503, 0251, 036,  0263, 0411, 0351, 0732, 0664, 0423, 0465, 0532, 0612, 0734, 0723, 0516, 0662,
    0703, 0631, 0632, 0743, 0452, 0225, 0274, 0356, 0523, 0462, 0446, 0454, 0526, 0455};
}  // namespace

CSelcallDecoder::CSelcallDecoder() {
  for (TONE_TIME_BUFFER_TYPE*& b : m_apBank) b = new TONE_TIME_BUFFER_TYPE();
  for (int32_t i = 0; i < kModes; ++i) {
    const ModeConfig& c = kModeTable[i];
    SelcallConfType& r = m_aModes[i];
    // The zeroed related pointers also serve as the end of that list in OutputNumbers.
    std::memset(&r, 0, sizeof r);
    r.type = c.type;
    std::snprintf(r.name, sizeof r.name, "%s", c.name);
    int32_t n = 0;
    for (; n < 40 && c.channels[n] >= 0; ++n) r.channels[n] = c.channels[n];
    // The rest is filled with -1 because CheckActive scans the list up to the first negative
    // entry.
    for (int32_t k = n; k < 64; ++k) r.channels[k] = -1;
    for (int32_t k = 0; k < 104; ++k) r.digitMap[k] = -2;   // no such combination
    if (c.type == 7) {
      std::copy(std::begin(kDcsCodes), std::end(kDcsCodes), r.digitMap);
    } else {
      // Modes with two tones per digit map 16 combinations although they have only 8 channels; the
      // others map one entry per channel.
      const int32_t maps = c.tonesPerDigit == 2 ? 16 : n;
      for (int32_t k = 0; k < maps; ++k) r.digitMap[k] = c.digitMap[k];
    }
    for (int32_t k = 0; k < 64; ++k) r.groupWeight[k] = (c.tonesPerDigit == 2 && k < 8) ? c.weights[k] : 1;
    // These point to rows of this same object, so a plain copy of the object would still refer to
    // the old one. Rows not filled in yet are no problem, as only their address is taken.
    for (int32_t k = 0; k < 6 && c.related[k] >= 0; ++k) r.related[k] = &m_aModes[c.related[k]];
    r.minDuration = c.minDuration;
    r.maxDuration = c.maxDuration;
    r.minDigits = c.minDigits;
    r.maxGap = c.maxGap;
    r.tonesPerDigit = c.tonesPerDigit;
    r.levelFactor = c.factor;
    r.endEachDigit = c.endEach;
  }
  ClearAll();
}

CSelcallDecoder::~CSelcallDecoder() {
  for (TONE_TIME_BUFFER_TYPE*& b : m_apBank) {
    delete b;
    b = nullptr;
  }
}

void CSelcallDecoder::ClearAll() {
  // the history goes too: a tone heard before the change must not lengthen one heard after it
  for (TONE_TIME_BUFFER_TYPE* b : m_apBank) std::memset(static_cast<void*>(b), 0, sizeof *b);
  for (SelcallConfType& r : m_aModes) {
    // After this no row has anything pending: the cleared banks write at slot 0, where each row
    // also starts to read, and a lastSetSize of -1 means there is no held tone to skip.
    r.lastDigit = -1;
    r.digitCount = r.complete = r.gap = 0;
    r.readSlot = 0;
    r.lastSetSize = -1;
    r.toneLevel = 0.0;
  }
}

void CSelcallDecoder::SetFrequency(uint64_t) {
  // The order matters: begun numbers are first marked complete, then reported, and only then
  // wiped.
  EndOfNumber();
  OutputNumbers();
  ClearAll();
}

// Marks the row for OutputNumbers, which reports and empties it; a row without digits is not
// marked. Without a last digit, a repeat tone at the start of the next number has nothing to
// repeat.
void CSelcallDecoder::EndOfNumber(SelcallConfType* row) {
  row->complete = row->digitCount > 0;
  row->lastDigit = -1;
}

void CSelcallDecoder::EndOfNumber() {
  for (SelcallConfType& r : m_aModes) EndOfNumber(&r);
}

void CSelcallDecoder::Output(int32_t mode, SelcallConfType* row) {
  if (m_pDataContainer != nullptr) m_pDataContainer->setSelcallData(int16_t(mode), row->name, row->digitCount, row->digits);
}

// A record is three negated header words, type, count and scale, followed by count values. The
// words -4, -8, -1000 announce 8 values for bank 4 with scale 1000, and the next record starts 11
// words further on. A header that makes no sense ends the block, since the start of the next
// record is then unknown.
void CSelcallDecoder::AddRawData(const int32_t* words, int32_t count) {
  if (words == nullptr || count < 0) return;
  int32_t i = 0;
  while (count - i >= 3) {
    // the header words are negated; 64 bits so that no word overflows when negated
    const int64_t type = -int64_t(words[i]), n = -int64_t(words[i + 1]), scale = -int64_t(words[i + 2]);
    const int32_t body = i + 3;
    const int64_t left = count - body;
    if (type >= 0 && type < kBanks) {
      // a count outside the bank or the block, or a scale that would divide by zero, ends it
      if (n < 1 || n >= kChannels || n > left || scale <= 0) return;
      double meanSum = 0.0, maxAll = 0.0;
      for (int32_t b = 0; b < kBanks; ++b) {
        if (b == type) continue;
        const TONE_TIME_BUFFER_TYPE* o = m_apBank[b];
        // writeSlot is the next slot to be filled, so the newest values of the other banks lie one
        // before it.
        const int32_t last = DecTimeIndex(o->writeSlot, 1);
        meanSum += o->mean[last];
        maxAll = std::max(maxAll, o->max[last]);
      }
      // The limit is needed for one case: negating the smallest 32-bit word gives a value one too
      // large for int32_t.
      AddSlot(m_apBank[type], int32_t(std::min<int64_t>(scale, INT32_MAX)), words + body, int32_t(n), meanSum, maxAll);
      for (SelcallConfType& r : m_aModes) CalculateSelcall(&r);
      OutputNumbers();
    } else if (type == 7) {
      if (n < 0 || n > left || n > kMaxCodes) return;
      CodeRecord(words + body, int32_t(n));
    } else {
      return;
    }
    i = body + int32_t(n);
  }
}

// Handles a list of code numbers. A list equal to the previous one is ignored, so a code that
// keeps being received is reported once; an empty record in between makes it count as new.
void CSelcallDecoder::CodeRecord(const int32_t* values, int32_t n) {
  for (int32_t m = 0; m < kModes; ++m) {
    SelcallConfType& r = m_aModes[m];
    if (r.type != 7) continue;
    if (r.lastSetSize == n && std::equal(values, values + n, r.lastSet)) continue;
    for (int32_t k = 0; k < n; ++k) {
      if (values[k] < 0 || values[k] > 103) continue;   // no code number of the table
      if (r.digitCount >= kMaxDigits) break;
      r.digits[r.digitCount++] = r.digitMap[values[k]];
      // A full row is reported at once. OutputNumbers empties it, so the remaining codes of the
      // record start a new number.
      if (r.digitCount == kMaxDigits) {
        r.complete = 1;
        r.lastDigit = -1;
        OutputNumbers();
      }
    }
    // All codes of the record together form one number here. The list is remembered only after the
    // output.
    if (r.endEachDigit) {
      EndOfNumber(&r);
      OutputNumbers();
      std::copy(values, values + n, r.lastSet);
      r.lastSetSize = n;
    }
  }
}

void CSelcallDecoder::AddSlot(TONE_TIME_BUFFER_TYPE* bank, int32_t scale, const int32_t* values, int32_t n,
                              double meanOthers, double maxOthers) {
  if (n <= 0) return;
  const int32_t w = bank->writeSlot;
  double sum = 0.0, mx = 0.0;
  for (int32_t k = 0; k < kChannels; ++k) {
    // The incoming values are squares, negative ones count as 0: 10000 with scale 50 gives 100 /
    // 50 = 2. Channels beyond n are set to 0 so that no values from the previous round of the ring
    // remain.
    const double mag = k < n ? std::sqrt(double(std::max(values[k], 0))) / scale : 0.0;
    bank->magnitude[k][w] = float(mag);
    if (k < n) {
      sum += mag;
      mx = std::max(mx, mag);
    }
  }
  bank->mean[w] = sum / n;
  bank->max[w] = mx;
  // Noise and peak take in the other banks too, so a strong signal in another bank also raises the
  // threshold in CheckActive.
  bank->noise[w] = (bank->mean[w] + meanOthers) / 6.0;
  bank->peak[w] = std::max(mx, maxOthers);
  bank->writeSlot = IncTimeIndex(w, 1);
}

int32_t CSelcallDecoder::CheckActive(const TONE_TIME_BUFFER_TYPE* bank, const int32_t* channels, int32_t slot,
                                     int32_t* out, double factor, double minimum) const {
  // Without a given minimum the threshold lies halfway between five times the noise and the peak:
  // noise 0.1 and peak 1.5 give (0.5 + 1.5) * 0.5 = 1.
  if (minimum == 0.0) minimum = (5.0 * bank->noise[slot] + bank->peak[slot]) * 0.5;
  double m = 0.0;
  for (int32_t p = 0; p < 64 && channels[p] >= 0; ++p) m = std::max(m, double(bank->magnitude[channels[p]][slot]));
  // Only the strongest channel has to pass the minimum; the others are measured against it by
  // factor. The results are positions in the channel list, in ascending order.
  if (!(m > minimum)) return 0;
  int32_t n = 0;
  for (int32_t p = 0; p < 64 && channels[p] >= 0; ++p)
    if (bank->magnitude[channels[p]][slot] > factor * m) out[n++] = p;
  return n;
}

// True if two active tones belong to the same weight group and so cannot form a digit. A single
// tone never does.
bool CSelcallDecoder::CheckGroup(const SelcallConfType* row, const int32_t* active, int32_t n) const {
  for (int32_t a = 0; a < n; ++a)
    for (int32_t b = a + 1; b < n; ++b)
      if (row->groupWeight[active[a]] == row->groupWeight[active[b]]) return true;
  return false;
}

void CSelcallDecoder::CalculateSelcall(SelcallConfType* row) {
  if (row->type < 0 || row->type >= kBanks) return;
  const TONE_TIME_BUFFER_TYPE* bank = m_apBank[row->type];
  // Once a number has begun, its own tones set the threshold; before that, 0 lets CheckActive
  // derive it.
  const double level = row->digitCount > 0 ? row->toneLevel : 0.0;
  int32_t* act = m_aActive;
  int32_t tmp[64];

  if (row->lastSetSize >= 0) {
    // The tone of the last digit may still be sounding. Its slots are skipped while exactly the
    // same set is active, so a held tone is not counted twice; this is why equal neighbouring
    // digits need the repeat tone.
    while (row->readSlot != bank->writeSlot) {
      const int32_t n = CheckActive(bank, row->channels, row->readSlot, tmp, row->levelFactor, level);
      if (n != row->lastSetSize || !std::equal(tmp, tmp + n, row->lastSet)) {
        row->lastSetSize = -1;
        break;
      }
      row->readSlot = IncTimeIndex(row->readSlot, 1);
    }
  }
  // Slots written but not yet read, counted round the ring. Judging a tone's length needs slots
  // after it, so the row waits for maxDuration + 3 of them, 5 in CCIR 7.
  const int32_t avail = DecTimeIndex(bank->writeSlot, row->readSlot);
  if (avail < row->maxDuration + 3) return;

  const int32_t read = row->readSlot;
  const int32_t n = CheckActive(bank, row->channels, read, act, row->levelFactor, level);
  if (n != row->tonesPerDigit || CheckGroup(row, act, n)) {
    row->readSlot = IncTimeIndex(read, 1);
    // gap counts the unusable slots since the last digit: with a maxGap of 1, the second one ends
    // the number.
    if (++row->gap > row->maxGap) EndOfNumber(row);
    return;
  }
  const int32_t next = IncTimeIndex(read, 1);
  for (int32_t k = 0; k < n; ++k) {
    const int32_t c = row->channels[act[k]];
    if (bank->magnitude[c][next] > 1.5 * bank->magnitude[c][read]) {
      row->readSlot = next;   // still rising
      return;
    }
  }

  int32_t e = 1;
  // Rejects the tone, moves on by e slots and ends the number. A tone that is too long is
  // remembered, so that its remainder is skipped at the next call.
  auto finish = [&](bool tooLong) {
    row->readSlot = IncTimeIndex(read, e);
    EndOfNumber(row);
    if (tooLong) {
      std::copy(act, act + n, row->lastSet);
      row->lastSetSize = n;
    }
  };
  for (int32_t k = 0; k < n; ++k) {
    const int32_t c = row->channels[act[k]];
    const double start = bank->magnitude[c][read];
    double m = start;
    int32_t peak = read;
    // The same set must stay active through minDuration slots, each still at 85 percent of the
    // starting level; meanwhile the strongest slot is noted as the peak.
    for (int32_t j = 1; j < row->minDuration; ++j) {
      const int32_t s = IncTimeIndex(read, j);
      if (bank->magnitude[c][s] > m) {
        m = bank->magnitude[c][s];
        peak = s;
      }
      const int32_t n2 = CheckActive(bank, row->channels, s, tmp, row->levelFactor, 0.85 * start);
      if (n2 != n || !std::equal(tmp, tmp + n, act)) {
        e = 1;
        finish(false);
        return;
      }
    }
    // the tone's extent around its peak, backwards then forwards
    e = 1;
    int32_t back = DecTimeIndex(peak, 1);
    // The slot at writeSlot is the boundary between the newest and the oldest data, so neither
    // direction may cross it.
    while (e < row->maxDuration + 1 && back != bank->writeSlot && bank->magnitude[c][back] >= 0.85 * m) {
      m = std::max(m, double(bank->magnitude[c][back]));
      ++e;
      back = DecTimeIndex(back, 1);
    }
    int32_t fwd = IncTimeIndex(peak, 1);
    while (e < row->maxDuration + 1 && fwd != bank->writeSlot && bank->magnitude[c][fwd] >= 0.85 * m) {
      m = std::max(m, double(bank->magnitude[c][fwd]));
      ++e;
      fwd = IncTimeIndex(fwd, 1);
    }
    // The slots just outside may each hold part of the tone. Together they count as one more slot
    // if they reach the limit: with a peak of 1, edges of 0.5 and 0.4 add up to 0.9 and pass 0.85.
    if (double(bank->magnitude[c][back]) + bank->magnitude[c][fwd] >= 0.85 * m) ++e;
    // With the test below, the accepted length runs from minDuration + 1 to maxDuration slots:
    // exactly 2 for CCIR 7, 2 to 30 for DTMF. Modes that end each digit have no upper limit.
    if (e < row->minDuration + 1) {
      finish(false);
      return;
    }
    if (e > row->maxDuration && !row->endEachDigit) {
      finish(true);
      return;
    }
    // Half the weakest peak of the number so far: peaks of 2.0 and then 1.6 give 1.0 and then 0.8.
    row->toneLevel = (k == 0 && row->digitCount == 0) ? 0.5 * m : std::min(row->toneLevel, 0.5 * m);
  }

  int32_t index = 0;
  // Each tone adds its position within its weight group times the weight. DTMF positions 1 and 6
  // give 1 * 1 + 2 * 4 = 9, which maps to digit 6. With a single tone the index is simply its
  // position.
  for (int32_t k = 0; k < n; ++k) {
    const int32_t p = act[k], w = row->groupWeight[p];
    int32_t first = p;
    while (first > 0 && row->groupWeight[first - 1] == w) --first;
    index += (p - first) * w;
  }
  int32_t digit = -2;
  if (index >= 0 && index < 104) digit = row->digitMap[index];
  if (digit == -1) {
    // The tones 1, repeat, 1 thus give 1 1 1: the repeat takes the last digit, and the second tone
    // 1 sets it again. A repeat without a last digit stores nothing.
    digit = row->lastDigit >= 0 ? row->lastDigit : -2;
    row->lastDigit = -1;   // a repeat is not repeated
  } else if (digit >= 0) {
    row->lastDigit = digit;
  }
  if (digit >= 0 && row->digitCount < kMaxDigits) {
    row->digits[row->digitCount++] = digit;
    if (row->digitCount == kMaxDigits || row->endEachDigit) EndOfNumber(row);
  }
  // The tone is used up even if it gave no digit, and its set is kept for the skipping at the top
  // of the next call.
  row->readSlot = IncTimeIndex(read, e);
  std::copy(act, act + n, row->lastSet);
  row->lastSetSize = n;
  row->gap = 0;
}

// Reports the completed rows, unless a related row did better. The flags are cleared only in the
// last loop, so during the comparison a row can still see that its rival is complete too.
void CSelcallDecoder::OutputNumbers() {
  bool wasComplete[kModes];
  for (int32_t i = 0; i < kModes; ++i) wasComplete[i] = m_aModes[i].complete != 0;
  for (int32_t i = 0; i < kModes; ++i) {
    SelcallConfType* row = &m_aModes[i];
    if (!wasComplete[i]) continue;
    bool lost = false;
    for (int32_t k = 0; k < 14 && row->related[k] != nullptr; ++k) {
      const SelcallConfType* r = row->related[k];
      // A row loses to a related one with more digits, or with as many while that one is still
      // running: four finished CCIR 7 digits give way to five of EEA. If both are complete and
      // equally long, both are reported.
      if (r->digitCount < row->digitCount) continue;
      if (r->digitCount == row->digitCount && r->complete) continue;
      row->digitCount = 0;
      row->lastDigit = -1;
      row->gap = 0;
      row->lastSetSize = -1;
      // In the same bank the loser continues where the winner is reading, so it does not start on
      // tones the winner has already used. Slot numbers of another bank would mean nothing here.
      if (r->type == row->type) row->readSlot = r->readSlot;
      lost = true;
      break;
    }
    if (!lost && row->digitCount >= row->minDigits && row->digitCount > 0) Output(i, row);
  }
  for (int32_t i = 0; i < kModes; ++i)
    if (wasComplete[i]) {
      // Numbers that were too short or lost are discarded here as well.
      m_aModes[i].complete = 0;
      m_aModes[i].digitCount = 0;
    }
}
