/*
 * Turns IF samples of a television signal into a grey bitmap in the virtual file system, again and
 * again while running. Request asks the source for a run of samples; Dispatcher collects the
 * blocks and, on the completion signal, calls CalcTv and requests the next run. CalcTv locates the
 * line sync by correlation, then the vertical sync and the signal levels, draws one or two fields
 * and stores the file. RegisterCallback has to come first, as it allocates the buffers. m_nPending
 * keeps a second request from starting while one is open.
 */
#include "Decoder/tvdemod.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Misc/Resample.h"
#include "OSLayer/wait.h"
#include "WebServer/vfs.h"
#include "database/container/datacontainer.h"

namespace {
void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
int32_t Round(double x) { return int32_t(std::lround(x)); }
const char kFile[] = "tv.bmp";
}  // namespace

CTVDemodulator::CTVDemodulator() = default;

CTVDemodulator::~CTVDemodulator() {
  delete m_pResample;
  delete[] m_pLines;
  delete[] m_pCorr;
  delete[] m_pPicture;
  delete[] m_pSamples;
}

void CTVDemodulator::RegisterCallback(uint32_t pid) {
  CSignalHandler::RegisterCallback(pid);
  if (m_pSamples != nullptr) return;
  m_pSamples = new double[kMaxSamples]();
  m_pWrite = m_pSamples;
  m_Correlator.Init(kBlock);
  // Bitmap rows are padded to a multiple of four bytes: a width of 5 would take 8.
  m_nStride = (kWidth + 3) / 4 * 4;
  m_pResample = new CResample(64, 60);
  m_pLines = new double[6 * kWidth]();
  m_pPicture = new uint8_t[size_t(m_nStride) * 625]();
  m_pCorr = new double[kBlock]();
  if (m_pVolume == nullptr) m_pVolume = vfsCluster.getVfs(1);
  SetupVideoStandard(m_nModulation, m_nLines, m_nMode);
}

// May run before the buffers exist: it then just stores the settings, and RegisterCallback calls
// it again to build the reference and the header.
void CTVDemodulator::SetupVideoStandard(int32_t modulation, int32_t lines, int32_t mode) {
  m_nModulation = modulation;
  m_nLines = lines == 525 ? 525 : 625;
  m_nMode = (mode >= DOUBLE && mode <= INTERLACED) ? mode : DOUBLE;
  m_nPerRequest = Round(2 * m_nLines * kLine) + kBlock;
  m_nStep = m_nMode == DOUBLE ? 1 : 2;
  // DOUBLE puts the second field below the first, from row 312 with 625 lines. Otherwise a field
  // fills every second row, and the second field, if drawn, starts one row lower; SINGLE repeats
  // each row instead.
  m_nOffset = m_nMode == DOUBLE ? m_nLines / 2 : 1;
  m_nSecondField = m_nMode == SINGLE ? 0 : 1;
  if (m_pCorr == nullptr) return;
  const double base = modulation == 0 ? 0.0 : 1.0, pulse = modulation == 0 ? 1.0 : 0.0;
  // The reference is five sync pulses one line apart, high for modulation 0 and low otherwise.
  // m_pCorr holds it only until CalcTv writes a correlation result there.
  for (int32_t i = 0; i < kBlock; ++i) m_pCorr[i] = base;
  for (int k = 0; k < 5; ++k) {
    const int32_t s = Round(k * kLine);
    for (int32_t j = s; j < kBlock && j - s < kPulse; ++j) m_pCorr[j] = pulse;
  }
  m_Correlator.SetReference(4096, m_pCorr);

  const uint32_t image = uint32_t(m_nStride) * uint32_t(m_nLines);
  std::memset(m_aHeader, 0, sizeof m_aHeader);
  m_aHeader[0] = 'B';
  m_aHeader[1] = 'M';
  Put32(m_aHeader + 2, image + kHeader);
  Put32(m_aHeader + 10, kHeader);
  Put32(m_aHeader + 14, 40);
  Put32(m_aHeader + 18, kWidth);
  Put32(m_aHeader + 22, uint32_t(m_nLines));
  m_aHeader[26] = 1;
  m_aHeader[28] = 8;
  Put32(m_aHeader + 34, image);
  for (int i = 0; i < 256; ++i) {
    // The palette follows 54 header bytes and runs from white at 0 to black at 255, matching
    // GetColor.
    uint8_t* e = m_aHeader + 54 + 4 * i;
    e[0] = e[1] = e[2] = uint8_t(255 - i);
  }
}

// ---- the video stream ----------------------------------------------------------------------------

bool CTvVideoPanSource::SetClient(CSignalHandler* client, double* buffer, int32_t count) {
  if (m_pPan == nullptr || count < 0) return false;
  return m_pPan->SetClient(client, buffer, uint32_t(count), kChannel, true, kSelector) == 0;
}

int32_t CTvVideoPanSource::TakeSamples(CSignal* block, double* dst, int32_t max) {
  if (m_pPan == nullptr || block == nullptr || block->GetSigNoRoot() != kSigIFPanClientBuffer || max <= 0) return 0;
  auto* b = static_cast<CIFPanClientBuffer*>(block);
  // the copy holds the block's data length, the low 16 bits of its byte count
  const int32_t bytes = int32_t(std::min<uint32_t>(b->m_ulBytes, 0xFFFF));
  // n goes in as the room in dst and comes back as the number written; the clamp protects the
  // caller, which advances its pointer by the result.
  int32_t n = max;
  uint32_t rate = b->m_ulRate;
  bool valid = true;
  m_pPan->NormSamples(reinterpret_cast<const int32_t*>(b->m_pData), bytes, int32_t(b->m_ulFormat), kChannel, dst, &n,
                      &rate, &valid);
  return std::clamp(n, 0, max);
}

// ---- messages ------------------------------------------------------------------------------------

void CTVDemodulator::Start() { Send(new CTvMessage(kStart, 1)); }
void CTVDemodulator::Stop() { Send(new CTvMessage(kStart, 0)); }
void CTVDemodulator::SetTvPicture(int16_t mode) { Send(new CTvMessage(kSetPicture, mode)); }
void CTVDemodulator::SetTvStandard(int16_t standard) { Send(new CTvMessage(kSetStandard, standard)); }

void CTVDemodulator::Request() {
  // Each request refills m_pSamples from its start. m_nPending is set only when the source
  // accepts; a refusal queues kRetry, whose handler pauses before asking again.
  m_nExpected = m_nPerRequest;
  m_pWrite = m_pSamples;
  if (m_pSource == nullptr || m_pSamples == nullptr) return;
  if (m_pSource->SetClient(this, m_pSamples, m_nPerRequest)) m_nPending = 1;
  else Send(new CTvMessage(kRetry, 0), false, true);   // busy: ask again later, through the queue
}

int32_t CTVDemodulator::TakeBlock(CSignal* block) {
  if (m_pSource == nullptr || m_pWrite == nullptr || m_nExpected <= 0) return 0;
  // never more than the request still expects: the buffer holds one request
  const int32_t take = m_pSource->TakeSamples(block, m_pWrite, m_nExpected);
  m_pWrite += take;
  m_nExpected -= take;
  return take;
}

long CTVDemodulator::Dispatcher(CSignal* sig) {
  switch (sig->GetSigNoRoot()) {
    case kStart: {
      const int32_t on = static_cast<CTvMessage*>(sig)->m_nValue;
      if (on == 1 && !m_nRunning) {
        m_nRunning = 1;
        // a request still outstanding from before a stop brings the next one with its completion
        if (!m_nPending) Request();
      } else if (on == 0) {
        // Queued blocks are dropped first; the wait follows because the open request was given
        // m_pSamples.
        while (RemoveSignal(kSigIFPanClientBuffer) != 0) {
        }
        m_nRunning = 0;   // the completion that ends the wait asks for nothing more
        if (m_nPending) WaitForSignal(kSigIFPanClientSignal, 0xFFFFFFFFu);
      }
      break;
    }
    case kSigIFPanClientBuffer:
      if (m_nRunning && m_nPending) TakeBlock(sig);
      break;
    case kSigIFPanClientSignal:
      m_nPending = 0;
      if (m_nRunning) {
        // If a new line count changed m_nPerRequest while the request ran, the totals differ: no
        // picture is drawn, and the next request uses the new size.
        if (static_cast<CIFPanClientSignal*>(sig)->m_ulTotal == uint32_t(m_nPerRequest)) {
          CalcTv();
          CWait w;
          w.Start(10000);
          w.Wait();
        }
        if (m_nRunning) Request();
      }
      break;
    case kRetry:
      // A retry that arrives after a stop, or when another request is already open, does nothing.
      if (m_nRunning && !m_nPending) {
        CWait w;
        w.Start(kRetryUs);
        w.Wait();
        Request();
      }
      break;
    case kSetPicture:
      SetupVideoStandard(m_nModulation, m_nLines, static_cast<CTvMessage*>(sig)->m_nValue);
      break;
    case kSetStandard: {
      const int32_t s = static_cast<CTvMessage*>(sig)->m_nValue;
      if (s == 5) SetupVideoStandard(1, 625, m_nMode);
      else if (s == 6) SetupVideoStandard(0, 525, m_nMode);
      else if (s >= 0 && s <= 7) SetupVideoStandard(0, 625, m_nMode);
      break;
    }
    default:
      return 0;
  }
  return CSignalHandler::Dispatcher(sig);
}

// ---- one picture ---------------------------------------------------------------------------------

void CTVDemodulator::SetPictureState(int16_t valid) {
  if (m_pDataContainer != nullptr) m_pDataContainer->setTVPictureStateDispatched(valid);
}

// The highest correlation value must recur, to within 5 percent, at line distances. start is then
// found by stepping back from it in whole lines: a peak 2.5 lines in gives half a line, a peak at
// 0 gives one line.
bool CTVDemodulator::CheckBAS(const double* corr, int32_t& start) const {
  int32_t i = 0;
  for (int32_t k = 1; k < 4096; ++k)
    if (corr[k] > corr[i]) i = k;
  const double p = corr[i];
  if (!(p > 0.0)) return false;
  // Line positions are fractional, so both neighbours count too; the double modulo also wraps
  // negative indexes into 0 to 4095.
  auto near = [corr](double at) {
    const int32_t c = Round(at);
    double m = corr[((c - 1) % 4096 + 4096) % 4096];
    m = std::max(m, corr[(c % 4096 + 4096) % 4096]);
    return std::max(m, corr[((c + 1) % 4096 + 4096) % 4096]);
  };
  for (int k = 0; k < 5; ++k)
    if (near(i + k * kLine) < 0.95 * p) return false;
  // half a line on, a line sync has picture, never sync level: a maximum that repeats there
  // lies in the vertical interval
  for (int k = 0; k < 5; ++k)
    if (near(i + kLine / 2 + k * kLine) >= 0.95 * p) return false;
  double x = i;
  while (x > 0) x -= kLine;
  start = Round(x + kLine);
  return true;
}

// x must begin inside a line sync, so that samples one line apart average to the sync level m,
// from which the other levels derive. Returns the field's offset from x, or -1 if no vertical sync
// with a full line after it is found.
int32_t CTVDemodulator::SearchForBeginningOfPicture(const double* x, int32_t n) {
  double sum = 0.0;
  int32_t cnt = 0;
  for (int32_t k = 0;; ++k) {
    const int32_t at = Round(k * kLine);
    if (at >= n) break;
    sum += x[at];
    ++cnt;
  }
  if (cnt == 0) return -1;
  const double m = sum / cnt;
  if (m_nModulation == 0) {
    // With m = 70, black is 52, white 14 and the threshold 61, halfway between sync and black.
    m_lfBlack = 26.0 / 35.0 * m;
    m_lfThreshold = 61.0 / 70.0 * m;
    m_lfWhite = 0.2 * m;
  } else {
    double w = x[0];
    for (int32_t j = 1; j < n; ++j) w = std::max(w, x[j]);
    m_lfWhite = w;
    // Sync is the lowest level here: m = 0 and a maximum of 100 give black 30 and threshold 15.
    m_lfBlack = m + 0.3 * (w - m);
    m_lfThreshold = (m + m_lfBlack) / 2.0;
  }
  auto fraction = [&](int32_t line) {
    const int32_t a = Round(line * kLine), b = Round((line + 1) * kLine);
    int32_t c = 0;
    for (int32_t j = a; j < b; ++j)
      c += m_nModulation == 0 ? (x[j] >= m_lfThreshold) : (x[j] <= m_lfThreshold);
    return c / kLine;
  };
  for (int32_t line = 0; Round((line + 1) * kLine) <= n; ++line) {
    const double f1 = fraction(line);
    if (f1 < m_lfVSyncFraction) continue;
    if (Round((line + 2) * kLine) > n) return -1;
    const double f2 = fraction(line + 1);
    // Clearly less sync in the first line than in the next means the vertical sync began mid-line.
    // The result then moves on to the next field, 313 lines later with 625.
    const double at = (f2 > 0 && f1 / f2 < 0.8) ? line + (m_nLines / 2 + 1) : line;
    return Round(at * kLine);
  }
  return -1;
}

uint8_t CTVDemodulator::GetColor(double v) const {
  // The span is signed, so one formula serves both modulations: white 14, black 52 and v = 33 give
  // 0.5, hence 128. The upper limit is 255/256, since 1.0 would give 256, which doesn't fit a
  // byte.
  const double span = m_lfBlack - m_lfWhite;
  double c = span != 0.0 ? (v - m_lfWhite) / span : 0.0;
  if (!(c > 0.0)) c = 0.0;   // NaN too
  if (c > 0.99609375) c = 0.99609375;
  return uint8_t(std::floor(256.0 * c));
}

void CTVDemodulator::SetPixel(int32_t column, int32_t row, uint8_t value) {
  if (column < 0 || column >= kWidth || row < 0 || row >= m_nLines) return;
  m_pPicture[size_t(m_nLines - 1 - row) * size_t(m_nStride) + size_t(column)] = value;   // bottom row first
}

uint8_t CTVDemodulator::Pixel(int32_t x, int32_t y) const {
  if (m_pPicture == nullptr || x < 0 || x >= kWidth || y < 0 || y >= m_nLines) return 0;
  return m_pPicture[size_t(m_nLines - 1 - y) * size_t(m_nStride) + size_t(x)];
}

void CTVDemodulator::CopyLine(int32_t from, int32_t to) {
  if (from < 0 || from >= m_nLines || to < 0 || to >= m_nLines) return;
  std::memcpy(m_pPicture + size_t(m_nLines - 1 - to) * size_t(m_nStride),
              m_pPicture + size_t(m_nLines - 1 - from) * size_t(m_nStride), size_t(m_nStride));
}

void CTVDemodulator::OutputHalfPicture(int32_t step, int32_t offset, double start) {
  const int32_t field = m_nLines / 2;
  for (int32_t line = 0; line < field; line += 5) {
    // Computed from the line number each time, so rounding errors don't add up. Five lines are
    // converted together, as 64 pieces of 64 samples giving 60 values each. The last block reads
    // all 4096 samples even when fewer rows remain, which CalcTv allows for.
    const int32_t b = Round(start + line * kLine);
    for (int32_t c = 0; c < 64; ++c) m_pResample->DoResampling(m_pSamples + b + 64 * c, m_pLines + 60 * c);
    for (int32_t l = 0; l < 5 && line + l < field; ++l) {
      const int32_t row = step * (line + l) + offset;
      for (int32_t x = 0; x < kWidth; ++x) SetPixel(x, row, GetColor(m_pLines[l * kWidth + x]));
      if (m_nSecondField == 0) CopyLine(row, row + 1);
    }
  }
}

bool CTVDemodulator::CalcTv() {
  if (m_pSamples == nullptr) return false;
  int32_t start = 0;
  bool found = false;
  for (int32_t blk = 0; blk < 2 && !found; ++blk) {
    // The second block gives another chance when the first fails, for instance because it lies in
    // the vertical interval.
    const int32_t got = m_Correlator.ReferenceCorrelation(kBlock, m_pSamples + blk * kBlock, m_pCorr);
    if (got >= 4096 && CheckBAS(m_pCorr, start)) {
      start += blk * kBlock;
      found = true;
    }
  }
  if (!found) {
    SetPictureState(0);
    return false;
  }
  // Moves from the start of the matched pulse into it, where the sync level is sampled.
  const int32_t s = start + 29;
  const int32_t p = SearchForBeginningOfPicture(m_pSamples + s, m_nPerRequest - s);
  if (p < 0) {
    SetPictureState(0);
    return false;
  }
  const double t = s + p;
  const double t2 = t + (m_nLines / 2 + 1) * kLine;
  // both fields must lie inside the frame: blocks of five lines, 4096 samples each
  const double last = (m_nSecondField ? t2 : t) + ((m_nLines / 2 - 1) / 5) * 5 * kLine + 4096;
  if (last > m_nPerRequest) {
    SetPictureState(0);
    return false;
  }
  OutputHalfPicture(m_nStep, 0, t);
  if (m_nSecondField) OutputHalfPicture(m_nStep, m_nOffset, t2);
  const bool stored = Store();
  SetPictureState(stored ? 1 : 0);
  return stored;
}

bool CTVDemodulator::Store() {
  Vfs* v = m_pVolume;
  if (v == nullptr) return false;
  // The lock spans delete, header and pixels, so another holder of it never meets a half-written
  // picture. The old file goes first, so a failed write leaves none.
  v->lock();
  v->delFile(kFile);
  const int32_t image = m_nStride * m_nLines;
  bool ok = v->add(kFile, reinterpret_cast<const char*>(m_aHeader), kHeader) == VFS_OK;
  if (ok) ok = v->append(kFile, reinterpret_cast<const char*>(m_pPicture), image) == VFS_OK;
  if (!ok) v->delFile(kFile);   // no header without its pixels
  v->unlock();
  return ok;
}
