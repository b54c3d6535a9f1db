/*
 * Streams I/Q samples from an FPGA FIFO in DMA blocks. Each block reaches Dispatcher as a signal
 * and serves up to three uses in turn: a display spectrum through the shared FFT task, a copy for
 * one client, and the output to the data container. The sample count and the start time date the
 * output, so dropped blocks must advance the count as well. CVideoPanorama changes the conversion,
 * bandwidth and output for the video stream, and CPanKZ720 adds the register access to either of
 * them.
 */
#include "Streams/ifpanorama.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <new>

#include "Korvo/OS/tdr.h"
#include "OSLayer/loadgauge.h"
#include "OSLayer/timeout.h"
#include "Streams/ffttask.h"
#include "RxLayer/receiver.h"
#include "board/hw.h"
#include "database/container/datacontainer.h"
#include "kernel/os.h"

CFFTTask* CIFPanorama::m_pFFT = nullptr;

namespace {

constexpr uint32_t kLinkSync = 0xFB746572u;
constexpr double kScale16 = 32767.0, kScale32 = 2147483647.0;
constexpr uint32_t kValid = 0x40, kStatus2 = 0x20, kStatusBits = kValid | kStatus2;

inline uint32_t Be(const void* p) { return hw::be32(static_cast<const uint8_t*>(p)); }

uint64_t NowMs() { return CTimeout::TicksToUs(CTimeout::GetTime()) / 1000; }

// Selectors 3 and 4 take the same sample formats as 1 and 2, but their blocks go out as frames
// with a link header.
bool IsKorvo(int32_t sel) { return sel == 3 || sel == 4; }

// Converts up to *n entries to complex doubles (out != null), tracking the valid bit; the sum of
// the power comes back.
double ToComplex(const uint8_t* src, int32_t bytes, int32_t format, cplx* out, int32_t* n, bool* valid) {
  *valid = true;
  double sum = 0.0;
  if (format == 1) {
    *n = std::min(*n, bytes / 4);
    for (int32_t k = 0; k < *n; ++k) {
      uint32_t w = Be(src + 4 * k);
      double i = int16_t(w >> 16) / kScale16, q = int16_t(w & 0xFFFF) / kScale16;
      out[k] = {i, q};
      sum += i * i + q * q;
    }
    return sum;
  }
  *n = std::min(*n, bytes / 8);
  for (int32_t k = 0; k < *n; ++k) {
    uint32_t wi = Be(src + 8 * k), wq = Be(src + 8 * k + 4);
    if (!(wi & kValid)) *valid = false;
    // The low byte is masked off because it is not part of the sample: 0x40000040 has the valid
    // bit set and converts as 0x40000000, about 0.5.
    double i = int32_t(wi & ~0xFFu) / kScale32, q = int32_t(wq & ~0xFFu) / kScale32;
    out[k] = {i, q};
    sum += i * i + q * q;
  }
  // Format 0 carries no status, so the bit test in the loop must not decide.
  if (format == 0) *valid = true;
  return sum;
}

}  // namespace

// Object and samples share one allocation, with the data directly behind the object, so the
// samples live exactly as long as the signal. They are not initialised here; the caller fills
// them.
CIFPanClientBuffer* CIFPanClientBuffer::Alloc(uint32_t bytes) {
  void* raw = CSignal::operator new(sizeof(CIFPanClientBuffer) + bytes);
  auto* b = ::new (raw) CIFPanClientBuffer();
  b->m_ulBytes = bytes;
  b->m_pData = reinterpret_cast<unsigned char*>(b + 1);
  return b;
}

// ---- construction and registration ------------------------------------------------------------

CIFPanorama::CIFPanorama(CDma* dma, int32_t channel) : m_pDma(dma), m_lChannel(channel) {}

CIFPanorama::~CIFPanorama() {
  // Kernel calls: a kill that arrives at one is carried out after the destructor, not thrown out of it.
  os::NoUnwind inDestructor;
  // A pending time-out names this object as its receiver, so it has to be cancelled before the
  // object goes.
  DisarmDeadline();
  m_Reducer.Reset();
}

void CIFPanorama::RegisterCallback(uint32_t) {
  CLoadGauge::Start();
  FPGAResetFifo();
  // One task for both panoramas; a new one after a restart of the system (its process is gone).
  if (m_pFFT == nullptr || !os::process_alive(m_pFFT->GetPid())) {
    delete m_pFFT;
    m_pFFT = new CFFTTask;
    os::start(CreateGenericProcess(CFFTTask::kStack, CFFTTask::kPriority, m_pFFT, "FFTTask"));
    // The task returns data untransformed until its tables are set, so the size and window go to
    // it before the first block can ask for a transform.
    m_pFFT->Send(new CSetFFT(kPoints, FEN_BLACKMAN, 0.0), false, false);
  }
  // A transform given to a task that has died never comes back. Were the flag left set, no block
  // would be transformed again.
  m_lFFTBusy = 0;
  m_pDma->Open(m_lChannel, true);
  m_Reducer.SetXOnOff(64, 200);
  m_pDma->SetReducer(&m_Reducer);
}

// ---- control ----------------------------------------------------------------------------------

void CIFPanorama::Start(int16_t sel) {
  // Withdraws a stop that was waiting for a client copy, so the stream goes on after the copy.
  m_lStopAfterClient = 0;
  StartInternal(sel);
}

// While a client copy runs the stop is only noted, and FinishClient or CancelClient carries it
// out. Until then the flag already keeps sendData silent.
void CIFPanorama::Stop() {
  if (m_pClient) m_lStopAfterClient = 1;
  else StopStream();
}

void CIFPanorama::StopStream() {
  StopInternal();
  if (const uint64_t stretch = m_ReducedBlocks.End(NowMs())) ReducedEnd(stretch, "the stream stops");
}

// The format is settled before the DMA starts. On a running stream this only checks the format
// again, and SetFormat restarts the stream if it differs.
void CIFPanorama::StartInternal(int16_t sel) {
  m_lSelector = sel;
  CheckFormat();
  if (!m_lRunning) StartDMA();
}

void CIFPanorama::SetFormat(int32_t f) {
  if (FPGAGetFormat() != f) {
    // The FIFO changes its format only while the stream is stopped, so that entries of 4 and 8
    // bytes do not meet in one block.
    const bool was = m_lRunning != 0;
    StopInternal();
    FPGASetFormat(f);
    if (was) StartDMA();
  }
  m_lFormat = f;
}

// Format 3 is put out as 16-bit I/Q and format 2 as 24 bits in 32-bit words, both with status bits
// in the FIFO entries. Any other selector gives format 0, 8-byte entries without status.
int32_t CIFPanorama::ConvFormatSelector(int32_t sel) {
  if (sel == 1 || sel == 3) return 3;
  if (sel == 2 || sel == 4) return 2;
  return 0;
}

void CIFPanorama::CheckFormat() {
  const uint32_t rate = FPGAGetSamplerate();
  // Above the switch rate format 1 is used whatever the selector says: it needs 4 bytes per sample
  // instead of 8.
  SetFormat(rate > kFormatSwitchRate ? 1 : ConvFormatSelector(m_lSelector));
}

// The FIFO is held in reset while the time base and the DMA are set up, and is enabled last, when
// the DMA is ready to take its data.
void CIFPanorama::StartDMA() {
  FPGAResetFifo();
  ResynchronizeStartTime();
  // The new time base counts at the rate the stream starts with: were it left for the first
  // block to find a new rate, the start time would be that block's handling, a block and more late.
  if (const uint32_t rate = FPGAGetSamplerate()) {
    m_ulCheckedRate = rate;
    m_dUsPerSample = 1e6 / rate;
  }
  // A restart loses samples, so a client copy under way has to begin again or is given up.
  ClientGap();
  m_pDma->SetPerMemContinous(m_ulFifoAddress, kBlockBytes, true, false, m_ulHeaderRoom);
  m_pDma->Start(this);
  m_lRunning = 1;
  // The transfer size is in bytes and the FIFO level in 32-bit words.
  FPGAEnableFifo(int32_t(m_pDma->GetSourceTransferSize() / 4));
}

void CIFPanorama::StopInternal() {
  // A stream that does not run has no blocks to abort, and its end must not be marked a second
  // time.
  if (!m_lRunning) return;
  FPGAResetFifo();
  m_lRunning = 0;
  m_pDma->AbortContinous();
  DiscardSignals();
  // Above the output limit the stream sent nothing, so it has no end to mark either: a stream
  // restarted there (out of DMA buffers on a busy system) stays silent.
  if (m_ulCheckedRate <= GetSamplingrateLimit()) sendData(0, 0, 0, 0, 0, m_ullSampleCount, nullptr, 0, nullptr, 0);
}

// ---- time base --------------------------------------------------------------------------------

uint32_t CIFPanorama::FPGAGetSamplerate() { return m_pReceiver ? m_pReceiver->GetIQSamplerate() : m_ulRate; }

uint64_t CIFPanorama::GetTime() { return m_pReceiver ? m_pReceiver->getHRTime64() : 0; }

void CIFPanorama::ResynchronizeStartTime() {
  m_ullSampleCount = 0;
  m_ullStartTime = GetTime();
}

void CIFPanorama::CheckTimestamp() {
  const uint32_t rate = FPGAGetSamplerate();
  // A rate of 0 would make the sample duration infinite, so the old time base stays in use.
  if (rate == m_ulCheckedRate || rate == 0) return;
  // BlockTime multiplies the whole count by one sample duration. Samples counted at the old rate
  // would be dated wrongly with the new one, so count and start time begin anew together.
  m_ullSampleCount = 0;
  m_ullStartTime = GetTime();
  m_ulCheckedRate = rate;
  m_dUsPerSample = 1e6 / rate;
}

uint64_t CIFPanorama::BlockTime() const {
  // The start time is divided by 1000 to get microseconds. At 2,000,000 samples per second one
  // sample takes 0.5 us, so a start of 5,000,000 and a count of 3000 give 5000 + 1500 = 6500.
  return m_ullStartTime / 1000 + uint64_t(double(m_ullSampleCount) * m_dUsPerSample + 0.5);
}

// Counted, and told in the log at most every CShedCount::kLogMs while it goes on.
void CIFPanorama::Reduced(uint32_t blocks, uint32_t bytes) {
  m_ullReducedBytes += bytes;
  if (const uint64_t since = m_ReducedBlocks.Add(blocks, NowMs()))
    os::log("%s panorama: %" PRIu64 " blocks (%" PRIu64 " bytes) of samples dropped so far, %" PRIu64
            " since the last report: the processor does not keep up with the stream",
            m_ulFifoAddress == 0xA0150040u ? "video" : "IF", m_ReducedBlocks.Total(), m_ullReducedBytes, since);
}

void CIFPanorama::ReducedEnd(uint64_t stretch, const char* why) {
  os::log("%s panorama: %s: %" PRIu64 " blocks (%" PRIu64 " bytes) of samples dropped in all, %" PRIu64
          " of them in this stretch",
          m_ulFifoAddress == 0xA0150040u ? "video" : "IF", why, m_ReducedBlocks.Total(), m_ullReducedBytes, stretch);
}

// ---- signals ----------------------------------------------------------------------------------

long CIFPanorama::Dispatcher(CSignal* sig) {
  switch (sig->GetSigNoRoot()) {
    case kSigDmaBuffer: {
      auto* b = static_cast<CDmaBuffer*>(sig);
      // Each block is reported to the reducer before it is either dropped or used, so its backlog
      // stays right on both paths.
      m_Reducer.Done();
      // The blocks queued before the processor was found starved are dropped as well: the
      // reducer's backlog (up to its xoff) alone would keep the ranks below waiting for seconds
      // on a slow processor. They keep their place in time, as the reducer's do.
      if (CLoadGauge::Starved()) {
        // Format 1 has 4 bytes per sample, the others 8: a block of 4096 bytes advances the count
        // by 1024 or by 512.
        m_ullSampleCount += b->m_ulSize / (m_lFormat == 1 ? 4 : 8);
        ClientGap();
        Reduced(1, b->m_ulSize);
        return CSignalHandler::Dispatcher(sig);
      }
      if (const uint64_t stretch = m_ReducedBlocks.Kept(NowMs()))
        ReducedEnd(stretch, "the processor keeps up with the stream again");
      // There is one transform buffer, and it belongs to the FFT task until its reply arrives.
      // Blocks that come in between get no spectrum.
      if (!m_lFFTBusy) {
        m_lFFTBusy = 1;
        if (!CalcFFT(b)) m_lFFTBusy = 0;
      }
      // A torn copy is ended before this block is copied, so the client gets nothing from behind
      // the gap.
      if (m_pClient && m_bClientTorn) {
        FinishClient(true);
      } else if (m_pClient) {
        CopyClient(b);
        // The gap limit is tested first, so a copy that went over it fails even if this block
        // completed it. The deadline comes last and lets a copy finished just now succeed.
        if (m_pClient && m_ulClientGaps > kClientGapRestarts) FinishClient(true);
        else if (m_pClient && m_ulClientMissing == 0) FinishClient(false);
        else if (m_pClient && m_ullClientDeadline && NowMs() >= m_ullClientDeadline) FinishClient(true);
      }
      // A client copy that ends with this block may have stopped the stream: then the block is
      // not output any more.
      if (m_lRunning) {
        // The time base must follow a new rate before the block is dated.
        CheckTimestamp();
        DataAvailable(m_ulCheckedRate, b);
        // A change of format restarts the stream, so it waits until the block in hand, still in
        // the old format, has been put out.
        CheckFormat();
      }
      return CSignalHandler::Dispatcher(sig);
    }
    case kSigDmaReducedData: {
      // Dropped blocks keep their place in time.
      auto* r = static_cast<CDmaReducedData*>(sig);
      m_ullSampleCount += r->m_ulBytes / (m_lFormat == 1 ? 4 : 8);
      if (r->m_ulBlocks != 0) ClientGap();
      Reduced(r->m_ulBlocks, r->m_ulBytes);
      return CSignalHandler::Dispatcher(sig);
    }
    case kSigDmaOutOfBuffer: {
      const bool was = m_lRunning != 0;
      // The restart sets a new time base and counts as a gap for the client. A stream that was
      // stopped meanwhile stays stopped.
      StopInternal();
      if (was) StartDMA();
      return CSignalHandler::Dispatcher(sig);
    }
    case kSigIFPanClientRequest: {
      auto* r = static_cast<CIFPanClientRequest*>(sig);
      // This runs in the panorama's own process, so SetClient takes its direct path and does not
      // send another request.
      r->m_lResult = SetClient(r->m_pClient, r->m_pBuffer, r->m_ulCount, r->m_lChannel, r->m_bSignalMode,
                               r->m_lFormat);
      return CSignalHandler::Dispatcher(sig);
    }
    // The result is written into the signal behind its header, so a signal too small for kPoints
    // values is left as it is.
    case kSigAvgSpectrum:
      if (os::sigsize(sig) >= sizeof(CSignal) + sizeof(int16_t) * kPoints)
        CalcAvgSpectrum(reinterpret_cast<int16_t*>(reinterpret_cast<char*>(sig) + sizeof(CSignal)));
      return CSignalHandler::Dispatcher(sig);
    case kSigClientDeadline:
      DeadlineExpired(sig);
      return CSignalHandler::Dispatcher(sig);
    case kSigCalcFFT:
      // The spectrum is read out of the buffer before the flag is cleared, since the next block
      // may then overwrite it.
      CalcSpectrum(m_pFFTIn);
      m_lFFTBusy = 0;
      return CSignalHandler::Dispatcher(sig);
    default:
      return 0;
  }
}

// ---- client copies ----------------------------------------------------------------------------

int32_t CIFPanorama::SetClient(CSignalHandler* client, void* buffer, uint32_t count, int32_t channel,
                               Boolean signalMode, int32_t format) {
  // Returns 0 when the client is accepted and 1 when another client is being served. A caller from
  // another process gets 2 if the panorama stayed busy until the deadline.
  if (GetPid() != 0 && os::current_process() != GetPid()) {
    // From another process: ask the panorama, and wait while it is busy, but not for ever.
    auto* req = new CIFPanClientRequest;
    req->m_ulCount = count;
    req->m_pBuffer = buffer;
    req->m_pClient = client;
    req->m_lChannel = channel;
    req->m_bSignalMode = signalMode;
    req->m_lFormat = format;
    const uint64_t deadline = NowMs() + m_ulClientDeadlineMs;
    int32_t result = 2;
    // The same signal is sent again on each round and deleted only after the last reply. The
    // deadline is tested after an attempt, so at least one is made.
    for (;;) {
      SendWaitForReply(req);
      if (req->m_lResult == 0) {
        result = 0;
        break;
      }
      if (NowMs() >= deadline) break;
      os::delay(100);
    }
    delete req;
    return result;
  }
  if (m_pClient) return 1;
  m_pClient = client;
  m_pClientStart = m_pClientWrite = static_cast<unsigned char*>(buffer);
  m_ulClientTotal = m_ulClientMissing = count;
  m_ulClientGaps = 0;
  m_bClientTorn = false;
  m_lClientChannel = channel;
  m_bClientSignalMode = signalMode;
  const uint64_t now = NowMs();
  // A deadline of 0 means none: a copy in blocks is not timed here.
  m_ullClientDeadline = signalMode ? 0 : now + m_ulClientDeadlineMs;
  if (!signalMode) ArmDeadline(now);
  m_lPreClientRunning = m_lRunning;
  // Kept so that a failed or cancelled copy can put the selector back.
  m_lPreClientSelector = m_lSelector;
  // An idle stream is started in the client's format and for the client alone: the flag stops it
  // afterwards and mutes the normal output meanwhile. A running stream keeps its own selector, and
  // the client's format is not used.
  if (!m_lRunning) {
    m_lStopAfterClient = 1;
    StartInternal(int16_t(format));
  } else {
    StartInternal(int16_t(m_lSelector));
  }
  return 0;
}

void CIFPanorama::CopyClient(CDmaBuffer* block) {
  uint32_t rate = FPGAGetSamplerate();
  const int32_t bytes = int32_t(block->m_ulSize & 0xFFFF);
  if (m_bClientSignalMode) {
    CIFPanClientBuffer* c = CIFPanClientBuffer::Alloc(uint32_t(bytes));
    c->m_ulFormat = uint32_t(m_lFormat);
    c->m_ulRate = rate;
    std::memcpy(c->m_pData, block->m_pData, size_t(bytes));
    m_pClient->Send(c, false, false);
    const uint32_t n = uint32_t(bytes) / (m_lFormat == 1 ? 4 : 8);
    // The client gets whole blocks, so the last one may hold more than is missing. With 300
    // missing and 512 in the block, 300 are taken off; without the limit the unsigned count would
    // wrap.
    m_ulClientMissing -= std::min(n, m_ulClientMissing);
    return;
  }
  // On entry n is the number of samples wanted, on return the number converted.
  int32_t n = int32_t(std::min<uint32_t>(m_ulClientMissing, INT32_MAX));
  bool valid = false;
  NormSamples(reinterpret_cast<const int32_t*>(block->m_pData), bytes, m_lFormat, m_lClientChannel,
              m_pClientWrite, &n, &rate, &valid);
  if (valid) {
    m_ulClientMissing -= uint32_t(n);
    m_pClientWrite = static_cast<unsigned char*>(Increment(m_pClientWrite, n, m_lClientChannel));
    // Each valid block moves the deadline on. The armed timer is left alone, and DeadlineExpired
    // waits for the remainder when it goes off.
    m_ullClientDeadline = NowMs() + m_ulClientDeadlineMs;
  } else {
    // One invalid entry spoils the whole block, and the copy starts again from the buffer's
    // beginning. The deadline is not moved, so a stream without valid samples ends in a failure.
    m_ulClientMissing = m_ulClientTotal;
    m_pClientWrite = m_pClientStart;
  }
}

// A copy holds consecutive samples only: what was copied before the gap is copied again. A copy
// that keeps losing samples is reported failed with its next block. A copy in blocks cannot be
// copied again (its blocks are with the client): it is reported failed with its next block, and
// the client asks anew (the TV picture would otherwise be cut together from both sides of the gap).
void CIFPanorama::ClientGap() {
  // While nothing has been copied a gap does no harm and is not counted.
  if (m_pClient == nullptr || m_ulClientMissing == m_ulClientTotal) return;
  ++m_ulClientGaps;
  if (m_bClientSignalMode) {
    m_bClientTorn = true;
    return;
  }
  m_ulClientMissing = m_ulClientTotal;
  m_pClientWrite = m_pClientStart;
}

// The client is released and the stream brought back to its state before the answer is sent, so a
// client that asks again on receiving it finds the panorama free. A failed copy reports a count of
// 0.
void CIFPanorama::FinishClient(bool failed) {
  auto* s = new CIFPanClientSignal(failed ? 0 : m_ulClientTotal);
  s->m_lFailed = failed ? 1 : 0;
  CSignalHandler* c = m_pClient;
  m_pClient = nullptr;
  m_ullClientDeadline = 0;
  DisarmDeadline();
  if (failed) {
    ++m_ulClientFailures;
    m_lSelector = m_lPreClientSelector;
  }
  // The flag is cleared only after the stop: while it is set, sendData puts out no end mark.
  if (m_lStopAfterClient) {
    StopStream();
    m_lStopAfterClient = 0;
  }
  c->Send(s, false, false);
}

void CIFPanorama::ArmDeadline(uint64_t nowMs) {
  DisarmDeadline();
  // Without the time-out service (or a free slot) the blocks alone check the deadline.
  if (pTimeServer == nullptr || GetPid() == 0 || m_ullClientDeadline <= nowMs) return;
  // The remaining milliseconds are passed on in microseconds, so 500 ms become 500,000. If the
  // request fails the handle stays kNoTimer.
  uint32_t h = CTimeSrv::kNoTimer;
  if (pTimeServer->RequestTmo(&h, uint32_t(m_ullClientDeadline - nowMs) * 1000, CTimeSrv::ONESHOT, this,
                              kSigClientDeadline) == 0)
    m_ulDeadlineTimer = h;
}

void CIFPanorama::DisarmDeadline() {
  if (m_ulDeadlineTimer == CTimeSrv::kNoTimer) return;
  if (pTimeServer != nullptr && os::running()) pTimeServer->CancelTmo(m_ulDeadlineTimer);
  // The handle is forgotten even when nothing could be cancelled, so DeadlineExpired ignores a
  // signal already on its way.
  m_ulDeadlineTimer = CTimeSrv::kNoTimer;
}

void CIFPanorama::DeadlineExpired(CSignal* sig) {
  // A time-out cancelled or replaced after it had gone off is not ours any more.
  if (os::sigsize(sig) < sizeof(CTimeSrvSignal) || static_cast<CTimeSrvSignal*>(sig)->m_nHandle != m_ulDeadlineTimer)
    return;
  // The one-shot has gone off, so there is nothing left to cancel before a new one is armed.
  m_ulDeadlineTimer = CTimeSrv::kNoTimer;
  if (m_pClient == nullptr || m_ullClientDeadline == 0) return;
  const uint64_t now = NowMs();
  // Valid blocks moved the deadline on meanwhile: wait for the rest.
  if (now < m_ullClientDeadline) ArmDeadline(now);
  else FinishClient(true);
}

// Unlike FinishClient this sends the client no signal. A request from anyone but the present
// client changes nothing.
void CIFPanorama::CancelClient(CSignalHandler* client) {
  if (m_pClient == nullptr || m_pClient != client) return;
  m_pClient = nullptr;
  m_ullClientDeadline = 0;
  DisarmDeadline();
  m_lSelector = m_lPreClientSelector;
  if (m_lStopAfterClient) {
    StopStream();
    m_lStopAfterClient = 0;
  }
}

// One complex value of two doubles takes 16 bytes, which is what NormSamples writes per sample.
void* CIFPanorama::Increment(void* p, int32_t n, int32_t) { return static_cast<unsigned char*>(p) + 16 * n; }

double CIFPanorama::NormSamples(const int32_t* src, int32_t bytes, int32_t format, int32_t, void* dst,
                                int32_t* count, uint32_t*, bool* valid) {
  const double sum = ToComplex(reinterpret_cast<const uint8_t*>(src), bytes, format, static_cast<cplx*>(dst),
                               count, valid);
  // The return value is the mean power in dB relative to full scale: samples of I = 0.1 and Q = 0
  // give a mean of 0.01 and thus -20 dB. Zero power has no logarithm and is given as -200.
  const double mean = *count > 0 ? sum / *count : 0.0;
  return mean > 0 ? 10.0 * std::log10(mean) : -200.0;
}

// ---- spectra ----------------------------------------------------------------------------------

bool CIFPanorama::CalcFFT(CDmaBuffer* block) {
  if (!m_lSpectrum || !m_pFFT) return false;
  // The rate is kept with the block because the spectrum is put out later, when the stream may
  // already run at another one.
  m_ulRate = FPGAGetSamplerate();
  int32_t n = kPoints;
  bool valid = false;
  NormSamples(reinterpret_cast<const int32_t*>(block->m_pData), int32_t(block->m_ulSize & 0xFFFF), m_lFormat, 0,
              m_pFFTIn, &n, &m_ulRate, &valid);
  if (!valid) return false;
  // A short block is filled up with zeros, otherwise the rest of the previous transform would be
  // taken for samples.
  for (int32_t k = n; k < kPoints; ++k) m_pFFTIn[k] = {0.0, 0.0};
  m_pFFT->Send(new CCalcFFT(m_pFFTIn, this, 0, 0), false, false);
  return true;
}

void CIFPanorama::CalcSpectrum(const cplx* bins) {
  // The transform sums kPoints values, so power grows with the square of kPoints; this takes that
  // factor out again.
  constexpr double kNorm = 1.0 / (double(kPoints) * kPoints);
  for (int k = 0; k < kPoints; ++k) {
    const double p = (bins[k].re * bins[k].re + bins[k].im * bins[k].im) * kNorm;
    m_adAccu[k] += p;
    m_adLevel[k] = p > 0 ? 10.0 * std::log10(p) : -200.0;
  }
  ++m_lAccumulated;
  // The transform starts with frequency zero. Swapping the halves puts it in the middle, with
  // negative frequencies to its left. The accumulator keeps the transform's order, and
  // CalcAvgSpectrum swaps for itself.
  std::rotate(m_adLevel, m_adLevel + kPoints / 2, m_adLevel + kPoints);
  for (int k = 0; k < kPoints; ++k) {
    // Display values are in 0.1 dB above -120 dB: with no offset, -50 dB becomes 700. Values are
    // limited at both ends before the conversion to 16 bits.
    const double v = (m_adLevel[k] + m_dLevelOffset) * 10.0 + 1200.0;
    m_aDisplay[k] = v > 1199.0 ? int16_t(1199) : int16_t(std::max(v, -32768.0));
  }
  ++m_ulSpectra;
  OutputSpectrum();
}

void CIFPanorama::CalcAvgSpectrum(int16_t* out) {
  if (m_lAccumulated > 0) {
    double db[kPoints];
    for (int k = 0; k < kPoints; ++k) {
      // The mean is taken over powers, not over dB values, and covers the spectra since the
      // previous request, because the accumulator is cleared at the end.
      const double mean = m_adAccu[k] / m_lAccumulated;
      db[k] = mean > 0 ? 10.0 * std::log10(mean) : -200.0;
    }
    std::rotate(db, db + kPoints / 2, db + kPoints);
    // The points are written in reverse frequency order, in 0.1 dB and lowered by 30 dB: -40 dB
    // becomes -700.
    for (int k = 0; k < kPoints; ++k) out[kPoints - 1 - k] = int16_t(db[k] * 10.0 - 300.0);
  } else {
    // Without a spectrum since the last request the result is filled with 2000, which tells it
    // from real levels of 0 dB or less.
    std::fill(out, out + kPoints, int16_t(2000));
  }
  m_lAccumulated = 0;
  std::fill(m_adAccu, m_adAccu + kPoints, 0.0);
}

void CIFPanorama::OutputSpectrum() {
  if (m_pDataContainer) m_pDataContainer->setTraceVideoPan(kPoints, m_aDisplay, m_ulRate, m_pReceiver);
}

// ---- output -----------------------------------------------------------------------------------

void CIFPanorama::DataAvailable(uint32_t rate, CDmaBuffer* block) {
  if (rate > GetSamplingrateLimit()) return;
  const uint32_t bytes = block->m_ulSize & 0xFFFF;
  char* data = reinterpret_cast<char*>(block->m_pData);
  char* header = reinterpret_cast<char*>(block->m_pPrefix);
  const uint32_t room = block->m_ulPrefix;
  // These formats carry no status, so the block goes out in one piece and is marked valid, with
  // the attenuation taken from the receiver and not from the samples.
  if (m_lFormat == 0 || m_lFormat == 1) {
    const int16_t bps = m_lFormat == 0 ? 8 : 4;
    sendData(m_lFormat == 0 ? 2 : 1, bps, rate, int16_t(GetTotalAtt()), 1, m_ullSampleCount, data, uint16_t(bytes),
             header, room);
    m_ullSampleCount += bytes / uint32_t(bps);
    return;
  }
  // Formats with status: one output per run of entries with the same status bits; the system-family
  // frames keep the block whole and mark a mixed one.
  uint32_t* w = reinterpret_cast<uint32_t*>(block->m_pData);
  const uint32_t entries = bytes / 8;
  // The first entry's status is read below, so an empty block must end here.
  if (entries == 0) return;
  uint32_t first = 0;
  bool mixed = false;
  for (uint32_t e = 1; e < entries; ++e) {
    // If entries 0 to 2 are valid, 3 and 4 not and 5 valid again, the outputs hold 3, 2 and 1
    // entries. For selectors 3 and 4 first stays 0 and one marked frame holds all six.
    if ((Be(&w[2 * e]) & kStatusBits) == (Be(&w[2 * first]) & kStatusBits)) continue;
    if (IsKorvo(m_lSelector)) {
      mixed = true;
      continue;
    }
    // The segment is rewritten in place, but only within its own entries, so those that follow can
    // still be compared and sent.
    SendSegment(&w[2 * first], e - first, uint32_t(m_lFormat), rate, false, false, nullptr, 0);
    first = e;
  }
  SendSegment(&w[2 * first], entries - first, uint32_t(m_lFormat), rate, true, mixed, header, room);
}

void CIFPanorama::SendSegment(uint32_t* words, uint32_t entries, uint32_t fmt, uint32_t rate, bool whole,
                              bool mixed, char* header, uint32_t headerRoom) {
  // Status and attenuation are read before the loops below overwrite the low bytes that hold them.
  // The attenuation is the low 7 bits of the Q word plus 50, so 20 stands for 70.
  const uint32_t wi = Be(&words[0]), wq = Be(&words[1]);
  const int16_t att = int16_t((wq & 0x7F) + 50);
  uint16_t flags = uint16_t(((wi & kValid) ? 1 : 0) | ((wi & kStatus2) ? 2 : 0));
  // A frame with mixed status must not claim to be valid as a whole.
  if (mixed) flags &= uint16_t(~1u);
  uint8_t* p = reinterpret_cast<uint8_t*>(words);
  const int16_t bps = fmt == 2 ? 8 : 4;
  if (fmt == 3) {
    // The upper half of every word, packed.
    for (uint32_t k = 0; k < 2 * entries; ++k) {
      // Two bytes of every four are kept: bytes 4 and 5 move to 2 and 3. The target never runs
      // ahead of the source, so packing in place and upwards loses nothing.
      p[2 * k] = p[4 * k];
      p[2 * k + 1] = p[4 * k + 1];
    }
  } else {
    // The low byte of each big-endian word is status or attenuation and is cleared, which leaves
    // the 24-bit sample.
    for (uint32_t k = 0; k < 2 * entries; ++k) p[4 * k + 3] = 0;
  }
  sendData(fmt == 2 ? 2 : 1, bps, rate, att, flags, m_ullSampleCount, reinterpret_cast<char*>(p),
           uint16_t(entries * uint32_t(bps)), whole ? header : nullptr, whole ? headerRoom : 0);
  m_ullSampleCount += entries;
}

int16_t CIFPanorama::AntFactor() const {
  // The cast gives null for a missing receiver as well as for one of another type, and both count
  // as having no antenna factor.
  auto* rx = dynamic_cast<CReceiverMon*>(m_pReceiver);
  return rx ? rx->GetAntFactor() : CReceiverMon::kNoAntFactor;
}

void CIFPanorama::WriteLinkHeader(uint8_t* h, int16_t width, uint32_t rate, int16_t att, uint16_t flags,
                                  uint64_t sampleCount, uint16_t dataBytes) {
  auto put = [h](uint32_t off, uint32_t v) { hw::put_be32(h + off, v); };
  // The samples must begin exactly this many bytes behind h. The fields reach up to byte 103, so
  // the room may not be smaller.
  const uint32_t room = m_ulHeaderRoom;
  put(0, kLinkSync);
  // The length counts header and data in 32-bit words.
  put(4, (room + dataBytes) / 4);
  // The sequence number lies ahead of offset 24, where the comparison below begins, so it does not
  // make a frame count as changed.
  put(8, m_ulLinkSequence++);
  put(12, width == 2 ? 1 : 2);
  // For 16-bit samples the two halves of each word change places in the block itself: bytes 11 22
  // 33 44 become 33 44 11 22.
  if (width != 2) {
    uint8_t* d = h + room;
    for (uint32_t k = 0; k + 4 <= dataBytes; k += 4) {
      std::swap(d[k], d[k + 2]);
      std::swap(d[k + 1], d[k + 3]);
    }
  }
  put(16, 19);
  put(20, 0);
  put(24, 1);
  put(28, dataBytes / 4u);
  // Time, change mark, start time and sample count stay zero until the comparison is done. Filled
  // in here, they would make nearly every frame look changed.
  put(32, 0);
  put(36, 0);
  put(40, 0);
  put(44, 0);
  put(48, 0);
  put(52, m_pDataContainer ? m_pDataContainer->getFrequency() : 0);
  put(56, 0);
  put(60, m_pDataContainer ? uint32_t(m_pDataContainer->getBandwidthVal()) : 0);
  put(64, rate);
  put(68, 1);
  put(72, 1);
  put(76, uint32_t(int32_t(att) * 10));
  put(80, 0);
  put(84, 0);
  put(88, 0);
  put(92, 0);
  const int16_t ant = AntFactor();
  put(96, ant == CReceiverMon::kNoAntFactor ? 0x80000000u : uint32_t(int32_t(ant)));
  // The valid bit is inverted in the frame: flags of 1 give a low half of 0, and flags of 0 give
  // 1.
  put(100, 0xFFFF0000u | uint32_t((flags ^ 1) & 0xFFFF));
  // Changed when anything but time and sample count differs from the last frame.
  const bool changed = std::memcmp(h + 24, m_aLinkParams, sizeof m_aLinkParams) != 0;
  // Remembered before the time fields are filled in, so the next frame is compared with the same
  // zeros.
  std::memcpy(m_aLinkParams, h + 24, sizeof m_aLinkParams);
  const uint64_t t = BlockTime();
  put(32, uint32_t(t));
  put(36, uint32_t(t >> 32));
  put(40, changed ? 0x80000000u : 0);
  put(80, uint32_t(m_ullStartTime));
  put(84, uint32_t(m_ullStartTime >> 32));
  put(88, uint32_t(sampleCount));
  put(92, uint32_t(sampleCount >> 32));
}

void CIFPanorama::sendData(int16_t width, int16_t bytesPerSample, uint32_t rate, int16_t att, uint16_t flags,
                           uint64_t sampleCount, char* data, uint16_t dataBytes, char* header,
                           uint32_t headerRoom) {
  if (m_lStopAfterClient || !m_pDataContainer) return;
  // A link frame is one piece of memory, header first, so it needs the block's own prefix at
  // exactly the expected size. Everything else, such as the end mark without a header, takes the
  // plain output.
  if (header && IsKorvo(m_lSelector) && headerRoom == m_ulHeaderRoom) {
    WriteLinkHeader(reinterpret_cast<uint8_t*>(header), width, rate, att, flags, sampleCount, dataBytes);
    m_pDataContainer->setIFDataKorvoMI(0, header, headerRoom + dataBytes);
    return;
  }
  const int16_t ant = AntFactor();
  // The top flag bit tells the receiver of the data that the antenna factor passed along is a real
  // one.
  if (ant != CReceiverMon::kNoAntFactor) flags |= 0x8000;
  CDataContainer& dc = *m_pDataContainer;
  dc.setIFDataMI(0, width, bytesPerSample, rate, att, flags, sampleCount, m_ullStartTime, ant, data, dataBytes,
                 dc.getDemodFrequency(), uint32_t(dc.getBandwidthVal()), dc.getDemodulation());
}

// ---- video ------------------------------------------------------------------------------------

CVideoPanorama::CVideoPanorama(CDma* dma, int32_t channel) : CIFPanorama(dma, channel) {
  m_ulFifoAddress = kz720pan::kVideoFifo;
  m_lFifoShift = 16;
  m_dLevelOffset = 0.0;
  m_ulHeaderRoom = 0;
}

uint32_t CVideoPanorama::FPGAGetSamplerate() {
  uint32_t r = m_pReceiver ? m_pReceiver->GetVideoSamplerate() : m_ulRate;
  // With the narrow bandwidth the rate is limited to 640,000 even if the receiver reports more.
  return FPGAIsVideoBWWide() ? r : std::min<uint32_t>(r, 640000);
}

int32_t CVideoPanorama::SetClient(CSignalHandler* client, void* buffer, uint32_t count, int32_t channel,
                                  Boolean signalMode, int32_t format) {
  // Only a call in the panorama's own process switches the bandwidth; one from another process has
  // been passed on as a request by the base method.
  const bool own = GetPid() == 0 || os::current_process() == GetPid();
  const int32_t r = CIFPanorama::SetClient(client, buffer, count, channel, signalMode, format);
  if (own && r == 0) FPGASetVideoBWWide(true);
  return r;
}

void CVideoPanorama::CheckFormat() {
  // The bandwidth is set first because the sample rate read by the base method, and with it the
  // format, depends on it.
  FPGASetVideoBWWide(m_lSpectrum != 0 || m_pClient != nullptr);
  CIFPanorama::CheckFormat();
}

void* CVideoPanorama::Increment(void* p, int32_t n, int32_t channel) {
  // Channels 4 and 7 deliver complex values of 16 bytes, the others one double of 8. This must
  // agree with what NormSamples writes.
  return static_cast<unsigned char*>(p) + (channel == 4 || channel == 7 ? 16 : 8) * n;
}

double CVideoPanorama::NormSamples(const int32_t* src, int32_t bytes, int32_t format, int32_t channel, void* dst,
                                   int32_t* count, uint32_t* rate, bool* valid) {
  if (channel == 4 || channel == 7) {
    const double db = CIFPanorama::NormSamples(src, bytes, format, channel, dst, count, rate, valid);
    if (channel == 7) {
      auto* z = static_cast<cplx*>(dst);
      // Squares the complex sample: 3 + 4j becomes -7 + 24j. Both parts are computed from the old
      // value before either is stored.
      for (int32_t k = 0; k < *count; ++k) z[k] = {z[k].re * z[k].re - z[k].im * z[k].im, 2 * z[k].re * z[k].im};
    }
    return db;
  }
  // One real value per sample; converted through a small window so nothing is written twice.
  const auto* s = reinterpret_cast<const uint8_t*>(src);
  const int32_t entry = format == 1 ? 4 : 8;
  auto* out = static_cast<double*>(dst);
  int32_t n = std::min(*count, bytes / entry);
  *valid = true;
  for (int32_t k = 0; k < n; ++k) {
    cplx z;
    int32_t one = 1;
    bool v = true;
    ToComplex(s + size_t(k) * size_t(entry), entry, format, &z, &one, &v);
    *valid = *valid && v;
    if (channel == 2) out[k] = z.re;
    else if (channel == 3) out[k] = z.im;
    else if (channel == 5) out[k] = z.re * z.re;
    else if (channel == 6) out[k] = z.im * z.im;
  }
  *count = n;
  // No mean power is worked out for the real channels, so the value for no power is returned.
  return -200.0;
}

bool CVideoPanorama::CalcFFT(CDmaBuffer* block) {
  if (!m_lSpectrum || !m_pFFT) return false;
  m_ulRate = FPGAGetSamplerate();
  int32_t n = kPoints;
  bool valid = false;
  NormSamples(reinterpret_cast<const int32_t*>(block->m_pData), int32_t(block->m_ulSize & 0xFFFF), m_lFormat,
              m_lVideoChannel, m_pFFTIn, &n, &m_ulRate, &valid);
  if (!valid) return false;
  // Padding and transform must treat the buffer as NormSamples filled it: as complex values, or as
  // doubles packed from its start.
  const bool complexIn = m_lVideoChannel == 4 || m_lVideoChannel == 7;
  if (complexIn)
    for (int32_t k = n; k < kPoints; ++k) m_pFFTIn[k] = {0.0, 0.0};
  else
    for (int32_t k = n; k < kPoints; ++k) reinterpret_cast<double*>(m_pFFTIn)[k] = 0.0;
  m_pFFT->Send(new CCalcFFT(m_pFFTIn, this, 0, complexIn ? 0 : 1), false, false);
  return true;
}

void CVideoPanorama::sendData(int16_t width, int16_t bytesPerSample, uint32_t rate, int16_t att, uint16_t flags,
                              uint64_t sampleCount, char* data, uint16_t dataBytes, char*, uint32_t) {
  if (m_lStopAfterClient || !m_pDataContainer) return;
  m_pDataContainer->setVideoData(width, bytesPerSample, rate, att, flags, sampleCount, m_ullStartTime, data,
                                 dataBytes);
}

// ---- this receiver's FPGA -----------------------------------------------------------------------

template <class Base>
CPanKZ720<Base>::CPanKZ720(CDma* dma, int32_t channel, uint32_t fifo, int32_t shift) : Base(dma, channel) {
  // Set after the base constructor has run, so these values replace its own.
  this->m_ulFifoAddress = fifo;
  this->m_lFifoShift = shift;
}

// Both streams share one control register: 12 bits of level from the shift upwards, then the reset
// bit, then two bits of format. With shifts of 0 and 16 each has its own half, and the accesses
// must leave the other half alone.
template <class Base>
void CPanKZ720<Base>::FPGAResetFifo() {
  hw::set32(kz720pan::kFifoControl, 1u << (this->m_lFifoShift + 12));
}

template <class Base>
void CPanKZ720<Base>::FPGAEnableFifo(int32_t level) {
  const int32_t s = this->m_lFifoShift;
  uint32_t r = hw::rd32(kz720pan::kFifoControl);
  // The new level and the release from reset go out in one write. For shift 16 and level 64 the
  // field becomes 0x00400000 and bit 28 is cleared.
  r &= ~(0xFFFu << s);
  r |= (uint32_t(level) & 0xFFFu) << s;
  r &= ~(1u << (s + 12));
  hw::wr32(kz720pan::kFifoControl, r);
}

template <class Base>
void CPanKZ720<Base>::FPGASetFormat(int32_t f) {
  const int32_t s = this->m_lFifoShift;
  uint32_t r = hw::rd32(kz720pan::kFifoControl);
  // The old format is cleared before the new one is put in: format 3 at shift 16 sets bits 29 and
  // 30.
  r = (r & ~(3u << (s + 13))) | (uint32_t(f) & 3u) << (s + 13);
  hw::wr32(kz720pan::kFifoControl, r);
}

template <class Base>
int32_t CPanKZ720<Base>::FPGAGetFormat() {
  return int32_t((hw::rd32(kz720pan::kFifoControl) >> (this->m_lFifoShift + 13)) & 3u);
}

template <class Base>
uint32_t CPanKZ720<Base>::FPGAGetSamplerate() {
  return hw::rd32(kz720pan::kRate) & 0xFFFFFFu;
}

template <class Base>
int32_t CPanKZ720<Base>::FPGAGetAtt() {
  return int32_t(hw::rd32(kz720pan::kAtt));
}

template <class Base>
bool CPanKZ720<Base>::FPGAIsVideoBWWide() {
  return (hw::rd32(kz720pan::kVideoWide) & 4u) != 0;
}

template <class Base>
void CPanKZ720<Base>::FPGASetVideoBWWide(bool wide) {
  if (wide) hw::set32(kz720pan::kVideoWide, 4u);
  else hw::clr32(kz720pan::kVideoWide, 4u);
}

template <class Base>
uint64_t CPanKZ720<Base>::GetTime() {
  bigtime t{};
  exTDR_ReadTimestamp(&t);
  // Scaled by 1000 to the unit of the start time, which BlockTime divides by 1000 again.
  return TDR_ToU64(t) * 1000;
}

// The template's methods are defined in this source file, so both variants have to be instantiated
// here for other sources to link against them.
template class CPanKZ720<CIFPanorama>;
template class CPanKZ720<CVideoPanorama>;

CIFPanKZ720::CIFPanKZ720(CDma* dma, int32_t channel)
    : CPanKZ720<CIFPanorama>(dma, channel, kz720pan::kIfFifo, 0) {}

CVideoPanKZ720::CVideoPanKZ720(CDma* dma, int32_t channel)
    : CPanKZ720<CVideoPanorama>(dma, channel, kz720pan::kVideoFifo, 16) {}
