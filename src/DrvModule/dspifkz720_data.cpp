// The IF section's spectra, panorama scan and data blocks (audio, RDS, selective call).
#include "DrvModule/dspifkz720.h"

#include <algorithm>

#include "OSLayer/timesrv.h"
#include "board/hw.h"

// ---- spectra and data blocks --------------------------------------------------------------------

int32_t CDSPIFKZ720::ReadWindow(int32_t n, int width, void* out, int32_t capacity, int32_t* stored) {
  const uint32_t window = uint32_t((m_nHostBase + 5) & ~7) + kWindow;
  int32_t i = 0;
  *stored = 0;
  for (; i < n; ++i) {
    bool ready = false;
    for (uint32_t p = 0; p < kWindowPoll && !ready; ++p) ready = (hw::rd8(window + 2) & 1) != 0;
    if (!ready) break;
    if (width == 16) {
      uint16_t v = hw::rd16(window + 6);
      if (i < capacity) static_cast<uint16_t*>(out)[i] = v;
    } else {
      uint32_t v = hw::rd32(window + 4);
      if (i < capacity) static_cast<uint32_t*>(out)[i] = v;
    }
  }
  *stored = std::min(i, capacity);
  return i;
}

bool CDSPIFKZ720::BeginPull(bool* restore) {
  *restore = false;
  if (m_nSettlingState != 1 && m_nSettlingState != 2) return true;
  // An interrupt already taken has its signal on the way: it is not raised a second time.
  *restore = (Reg(kICR) & kICR_RREQ) != 0;
  DisableInterrupt();
  uint8_t isr = 0;
  DspReadReg(kISR, &isr);
  if ((isr & kISR_RXDF) == 0) {
    m_bPullCommand = true;
    return true;
  }
  EndPull(*restore);
  return false;
}

void CDSPIFKZ720::BeforeHostCommand() {
  if (!m_bPullCommand) return;
  m_bPullCommand = false;
  // The measurement may have ended since the pull began: its answer is taken now, and the
  // block's count is the first word after the command. Nothing else comes unasked.
  for (int i = 0; i < kAnswersAhead; ++i) {
    uint8_t isr = 0;
    DspReadReg(kISR, &isr);
    uint32_t w = 0;
    if ((isr & kISR_RXDF) == 0 || DspReadRX(&w) != 0) return;
    KeepAnswer(w);
  }
}

void CDSPIFKZ720::EndPull(bool restore) {
  m_bPullCommand = false;
  // With the answer kept nothing is awaited: the interrupt stays off, or the DSP's next reply
  // to anyone (the result read of the settling itself) would raise it with no answer there.
  if (PassKeptAnswer()) return;
  if (restore) EnableInterrupt();
}

int32_t CDSPIFKZ720::GetSpectrum(CFFTSignal* s, uint32_t kind) {
  bool restore = false;
  if (!BeginPull(&restore)) return 0;
  int32_t result = 0;
  if ((result = Busy()) == 0 && (result = DspWriteCommand(13, kind)) == 0) {
    uint32_t head = 0;
    result = DspReadRX(&head);
    int32_t n = int32_t(head & 0xFFF);
    if (result == 0 && n > 0) {
      int32_t stored = 0;
      int32_t got = ReadWindow(n, 16, s->m_nValues, CFFTSignal::kValues, &stored);
      s->m_nCount = stored;
      if (got < n) {
        result = kErrRxTimeout;   // a short block: the count says what came
      } else {
        uint32_t w1 = 0, w2 = 0;
        if ((result = DspReadRX(&w1)) == 0 && (result = DspReadRX(&w2)) == 0) s->m_nStamp = w1 | w2 << 24;
      }
    }
  }
  EndPull(restore);
  return result;
}

int32_t CDSPIFKZ720::PullBlock(uint32_t kind, int width, void* out, int32_t capacity, int32_t* count,
                               uint32_t* trailing) {
  *count = 0;
  if (capacity < 0) capacity = 0;
  bool restore = false;
  if (!BeginPull(&restore)) return 0;
  int32_t result = 0;
  if ((result = Busy()) == 0 && (result = DspWriteCommand(13, kind)) == 0) {
    uint32_t head = 0;
    if ((result = DspReadRX(&head)) == 0) {
      int32_t n = int32_t(head & 0xFFF);
      int32_t stored = 0;
      int32_t got = ReadWindow(n, width, out, capacity, &stored);
      *count = got;   // items that came; the caller compares with its capacity
      if (got < n) result = kErrRxTimeout;
      else result = DspReadRX(trailing);
    }
  }
  EndPull(restore);
  return result;
}

int32_t CDSPIFKZ720::GetDigitalAF(int16_t* samples, int32_t capacity, int32_t* count) {
  uint32_t tail = 0;
  int32_t got = 0;
  int32_t r = PullBlock(kBlockAudio, 16, samples, samples ? capacity : 0, &got, &tail);
  int32_t cap = samples ? std::max(capacity, 0) : 0;
  if (count) *count = std::min(got, cap);
  if (r == 0 && got > cap) r = kErrBlockTruncated;
  return r;
}

int32_t CDSPIFKZ720::GetRDSData(int32_t* words, int32_t capacity, int32_t* count, int32_t* last) {
  if (count) *count = 0;
  if (last) *last = 0;
  int32_t cap = words ? std::max(capacity, 0) : 0;
  uint32_t tail = 0;
  int32_t got = 0;
  // the block goes into a buffer of the largest size first, so its last word is known even
  // when the caller's buffer holds fewer words
  uint32_t* buf = m_aRDSBlock;
  int32_t r = PullBlock(kBlockRDS, 32, buf, kMaxBlockItems + 1, &got, &tail);
  if (got == 0) return r;   // an empty block: no words and no last word
  bool complete = r == 0;
  int32_t data = complete ? got - 1 : got;
  int32_t n = std::min(data, cap);
  for (int32_t i = 0; i < n; ++i) words[i] = Sext24(buf[size_t(i)]);
  if (count) *count = n;
  if (complete && last) *last = int32_t(buf[size_t(got - 1)]);
  if (r == 0 && data > cap) r = kErrBlockTruncated;
  return r;
}

int32_t CDSPIFKZ720::GetSelcallData(int32_t* words, int32_t capacity, int32_t* count) {
  if (count) *count = 0;
  int32_t cap = words ? std::max(capacity, 0) : 0;
  uint32_t tail = 0;
  int32_t got = 0;
  int32_t r = PullBlock(kBlockSelcall, 32, words, cap, &got, &tail);
  int32_t n = std::min(got, cap);
  for (int32_t i = 0; i < n; ++i) words[i] = Sext24(uint32_t(words[i]));
  if (count) *count = n;
  if (r == 0 && got > cap) r = kErrBlockTruncated;
  return r;
}

int32_t CDSPIFKZ720::GetDigitalAF(int16_t* samples, int32_t* count) {
  return GetDigitalAF(samples, kMaxBlockItems, count);
}

int32_t CDSPIFKZ720::GetRDSData(int32_t* words, int32_t* count, int32_t* last) {
  return GetRDSData(words, kMaxBlockItems, count, last);
}

int32_t CDSPIFKZ720::GetSelcallData(int32_t* words, int32_t* count) {
  return GetSelcallData(words, kMaxBlockItems, count);
}

int32_t CDSPIFKZ720::Start_Spectrum(CSignalHandler* client, int32_t rate) {
  if (rate <= 0) return -1;   // no spectra at a rate of 0
  if (!pTimeServer || !m_pSignalHandler) return -1;
  if (m_nSpectrumTimer != CTimeSrv::kNoTimer) {
    pTimeServer->CancelTmo(m_nSpectrumTimer);
    m_nSpectrumTimer = CTimeSrv::kNoTimer;
  }
  uint32_t us = std::max<uint32_t>((1000000u / uint32_t(rate)) / 2, 10000);
  uint32_t h = CTimeSrv::kNoTimer;
  if (pTimeServer->RequestTmo(&h, us, CTimeSrv::KEPT, m_pSignalHandler, kSigDSPSpectrumTick) == 0)
    m_nSpectrumTimer = h;
  if (int32_t r = Busy()) return r;
  int32_t r = DspWriteCommand(kVecDemod, 0x100000);
  if (r != 0) return r;
  m_nSpectrumRunning = 1;
  m_pSpectrumClient = client;
  return 0;
}

int32_t CDSPIFKZ720::Stop_Spectrum() {
  if (m_nSpectrumTimer != CTimeSrv::kNoTimer) {
    if (pTimeServer) pTimeServer->CancelTmo(m_nSpectrumTimer);
    m_nSpectrumTimer = CTimeSrv::kNoTimer;
  }
  if (const uint64_t stretch = m_SpectraShed.End(CTimeout::TicksToUs(CTimeout::GetTime()) / 1000))
    SpectraShedEnd(stretch, "the spectra stop");
  if (int32_t r = Busy()) return r;
  int32_t r = DspWriteCommand(kVecDemod, 0x200000);
  m_nSpectrumRunning = 0;
  return r;
}

int32_t CDSPIFKZ720::SetPScan(bool on, int16_t step, int32_t* a, int32_t* b, int32_t* c, uint64_t*) {
  if (on && !m_nPScanActive) {
    if (int32_t r = Busy()) return r;
    int32_t r = DspWriteCommand(27, uint32_t(int32_t(step)) & 0xFFFFFF);
    uint32_t w[4] = {};
    if (r == 0) r = ReadWords(w, 4);
    if (r != 0) return r;
    if (a) *a = int32_t(w[0]);
    if (b) *b = int32_t(w[1]);
    if (c) *c = int32_t(w[2]);
    r = SetBestPreFilter(int32_t(w[2]));
    m_nPScanActive = 1;
    m_nPScanBw = w[2];
    return r;
  }
  if (!on && m_nPScanActive) {
    if (int32_t r = Busy()) return r;
    int32_t r = DspWriteCommand(28, 0);
    if (r != 0) return r;
    r = CheckPreFilter(int32_t(m_nBandwidth), m_nDemod, int32_t(m_nIFPanSpan), false);
    m_nPScanActive = 0;
    return r;
  }
  return 0;
}
