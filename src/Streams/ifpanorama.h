// The IF and video sample streams: each panorama takes the blocks its DMA channel fills from the
// FPGA's FIFO and forwards them as IF or video data (or, for the IF stream in the system-family
// modes, as link-driver frames), makes 4096-point spectra of them through the FFT task, copies
// samples for a client, and keeps the time base that stamps every block.
#pragma once

#include <cstdint>

#include "DrvLowLevel/dma.h"
#include "Misc/FFTKernel.h"
#include "OSLayer/loadgauge.h"
#include "OSLayer/sighandler.h"
#include "OSLayer/timesrv.h"

class CDataContainer;
class CReceiver;
class CReceiverMon;
class CFFTTask;

inline constexpr SIGNAL_ROOT_TYPE kSigAvgSpectrum = 0x250000, kSigIFPanClientSignal = 0x250001,
                                  kSigIFPanClientRequest = 0x250002, kSigIFPanClientBuffer = 0x250003,
                                  kSigClientDeadline = 0x250004;

// End of a client copy: the samples copied.
class CIFPanClientSignal : public CSignal {
 public:
  explicit CIFPanClientSignal(uint32_t total) : CSignal(kSigIFPanClientSignal), m_ulTotal(total) {}
  uint32_t m_ulTotal;
  int32_t m_lFailed = 0;   // 1: no valid samples before the deadline; nothing was copied
};

// A client in another process asks for a copy; the panorama answers with the result.
class CIFPanClientRequest : public CSignal {
 public:
  CIFPanClientRequest() : CSignal(kSigIFPanClientRequest) {}
  uint32_t m_ulCount = 0;
  void* m_pBuffer = nullptr;
  CSignalHandler* m_pClient = nullptr;
  int32_t m_lChannel = 0;
  int32_t m_lResult = 0;   // 0 accepted, 1 busy
  Boolean m_bSignalMode = false;
  int32_t m_lFormat = 0;
};

// A raw block for a client in signal mode.
class CIFPanClientBuffer : public CSignal {
 public:
  static CIFPanClientBuffer* Alloc(uint32_t bytes);
  uint32_t m_ulFormat = 0;
  uint32_t m_ulRate = 0;
  uint32_t m_ulBytes = 0;
  unsigned char* m_pData = nullptr;   // the copy, behind the object

 private:
  CIFPanClientBuffer() : CSignal(kSigIFPanClientBuffer) {}
};

class CIFPanorama : public CSignalHandler {
 public:
  static constexpr int kPoints = 4096;
  static constexpr uint32_t kBlockBytes = 32768;
  static constexpr uint32_t kLinkHeader = 104;          // frame header and block header word
  static constexpr uint32_t kFormatSwitchRate = 6'400'000;
  // How long a client in another process waits for a busy panorama, and a direct copy for valid
  // samples, before it is told the copy failed.
  static constexpr uint32_t kClientDeadlineMs = 3000;
  // A direct copy that lost samples this often more is reported failed.
  static constexpr uint32_t kClientGapRestarts = 8;

  CIFPanorama(CDma* dma, int32_t channel);
  ~CIFPanorama() override;

  long Dispatcher(CSignal* sig) override;
  void RegisterCallback(uint32_t pid) override;

  virtual double NormSamples(const int32_t* src, int32_t bytes, int32_t format, int32_t channel, void* dst,
                             int32_t* count, uint32_t* rate, bool* valid);
  virtual void* Increment(void* p, int32_t n, int32_t channel);
  // 0 accepted, 1 busy (own process), 2 failed (another process: busy or no valid samples until
  // the deadline).
  virtual int32_t SetClient(CSignalHandler* client, void* buffer, uint32_t count, int32_t channel,
                            Boolean signalMode, int32_t format);
  virtual void FPGAResetFifo() = 0;
  virtual void FPGAEnableFifo(int32_t level) = 0;
  virtual uint32_t FPGAGetSamplerate();
  virtual int32_t FPGAGetAtt() = 0;
  virtual bool FPGAIsVideoBWWide() = 0;
  virtual void FPGASetVideoBWWide(bool wide) = 0;
  virtual void FPGASetFormat(int32_t f) = 0;
  virtual int32_t FPGAGetFormat() = 0;
  virtual uint32_t GetSamplingrateLimit() = 0;
  virtual void DiscardSignals() {}
  virtual uint64_t GetTime();
  virtual void CheckTimestamp();
  virtual void ResynchronizeStartTime();
  virtual bool CalcFFT(CDmaBuffer* block);
  virtual void CopyClient(CDmaBuffer* block);
  virtual void CheckFormat();
  virtual void StopInternal();
  virtual void StartDMA();
  virtual int32_t ConvFormatSelector(int32_t sel);
  virtual void DataAvailable(uint32_t rate, CDmaBuffer* block);
  virtual void sendData(int16_t width, int16_t bytesPerSample, uint32_t rate, int16_t att, uint16_t flags,
                        uint64_t sampleCount, char* data, uint16_t dataBytes, char* header, uint32_t headerRoom);
  virtual void OutputSpectrum();

  void Start(int16_t sel);
  void Stop();
  void StartInternal(int16_t sel);
  void SetFormat(int32_t f);
  void StartFFT() { m_lSpectrum = 1; }
  void StopFFT() { m_lSpectrum = 0; }
  void SetDataContainer(CDataContainer* dc) { m_pDataContainer = dc; }
  void SetReceiver(CReceiver* r) { m_pReceiver = r; }
  int32_t GetTotalAtt() { return FPGAGetAtt() + 50; }
  void CalcSpectrum(const cplx* bins);
  void CalcAvgSpectrum(int16_t* out);

  // State, for the receiver and for tests.
  bool IsRunning() const { return m_lRunning != 0; }
  bool HasClient() const { return m_pClient != nullptr; }
  // A client in the panorama's process gives up its copy: the buffer is no longer written.
  void CancelClient(CSignalHandler* client);
  bool StopAfterClient() const { return m_lStopAfterClient != 0; }
  void SetStopAfterClient(bool on) { m_lStopAfterClient = on ? 1 : 0; }
  int32_t Selector() const { return m_lSelector; }
  int32_t FormatInUse() const { return m_lFormat; }
  uint64_t SampleCount() const { return m_ullSampleCount; }
  uint64_t StartTime() const { return m_ullStartTime; }
  uint32_t SampleRate() const { return m_ulCheckedRate; }
  const int16_t* Display() const { return m_aDisplay; }
  uint32_t Spectra() const { return m_ulSpectra; }
  uint32_t ClientFailures() const { return m_ulClientFailures; }
  uint32_t ClientGaps() const { return m_ulClientGaps; }
  // Blocks the reducer dropped since the start, and their bytes.
  uint64_t ReducedBlocks() const { return m_ReducedBlocks.Total(); }
  uint64_t ReducedBytes() const { return m_ullReducedBytes; }
  // Shorter deadlines let tests in real time finish soon.
  void SetClientDeadline(uint32_t ms) { m_ulClientDeadlineMs = ms; }
  CDataReducer& Reducer() { return m_Reducer; }
  static CFFTTask* m_pFFT;

 protected:
  // Time of the first sample of the next block, microseconds.
  uint64_t BlockTime() const;
  void FinishClient(bool failed);
  // Samples went missing (blocks dropped, the stream restarted): a direct copy starts again.
  void ClientGap();
  void Reduced(uint32_t blocks, uint32_t bytes);
  // The end of a stretch of dropped blocks (of `stretch` blocks), told with the whole total.
  void ReducedEnd(uint64_t stretch, const char* why);
  // The stream ends for its client (not to start again at once).
  void StopStream();
  // A stalled source sends no blocks at all: a time-out ends such a copy at its deadline too.
  void ArmDeadline(uint64_t nowMs);
  void DisarmDeadline();
  void DeadlineExpired(CSignal* sig);
  void SendSegment(uint32_t* words, uint32_t entries, uint32_t fmt, uint32_t rate, bool whole, bool mixed,
                   char* header, uint32_t headerRoom);
  void WriteLinkHeader(uint8_t* h, int16_t width, uint32_t rate, int16_t att, uint16_t flags,
                       uint64_t sampleCount, uint16_t dataBytes);
  int16_t AntFactor() const;

  CDataContainer* m_pDataContainer = nullptr;
  CReceiver* m_pReceiver = nullptr;
  int32_t m_lRunning = 0;
  CDma* m_pDma;
  double m_adLevel[kPoints] = {};
  double m_adAccu[kPoints] = {};
  int32_t m_lAccumulated = 0;
  int32_t m_lSpectrum = 0;
  CSignalHandler* m_pClient = nullptr;
  unsigned char* m_pClientWrite = nullptr;
  unsigned char* m_pClientStart = nullptr;
  Boolean m_bClientSignalMode = false;
  uint32_t m_ulClientMissing = 0;
  uint32_t m_ulClientTotal = 0;
  int32_t m_lClientChannel = 0;
  int32_t m_lStopAfterClient = 0;
  int32_t m_lFFTBusy = 0;
  alignas(16) cplx m_aFFTIn[kPoints] = {};
  cplx* m_pFFTIn = m_aFFTIn;
  int16_t m_aDisplay[kPoints] = {};
  uint32_t m_ulFifoAddress = 0xA0140040u;
  int32_t m_lFormat = 0;
  int32_t m_lSelector = 2;
  int32_t m_lFifoShift = 0;
  int32_t m_lChannel;
  double m_dLevelOffset = 6.0;
  uint32_t m_ulRate = 256000;
  uint64_t m_ullSampleCount = 0;
  uint64_t m_ullStartTime = 0;
  uint32_t m_ulLinkSequence = 0;
  uint8_t m_aLinkParams[76] = {};
  uint32_t m_ulHeaderRoom = kLinkHeader;
  uint32_t m_ulCheckedRate = 256000;
  double m_dUsPerSample = 1e6 / 256000.0;
  CDataReducer m_Reducer{20, 100};
  CShedCount m_ReducedBlocks{this, &CShedCount::Line<&CIFPanorama::ReducedEnd>};
  uint64_t m_ullReducedBytes = 0;
  // A direct copy that sees no valid samples gives up at this time (microseconds; 0 none).
  uint64_t m_ullClientDeadline = 0;
  uint32_t m_ulDeadlineTimer = CTimeSrv::kNoTimer;
  uint32_t m_ulClientDeadlineMs = kClientDeadlineMs;
  // What the panorama was before a client started it, to return to when the client fails.
  int32_t m_lPreClientRunning = 0;
  int32_t m_lPreClientSelector = 2;
  uint32_t m_ulSpectra = 0;
  uint32_t m_ulClientFailures = 0;
  uint32_t m_ulClientGaps = 0;
  // A copy in blocks lost samples after its first block went out: it ends failed.
  bool m_bClientTorn = false;
};

class CVideoPanorama : public CIFPanorama {
 public:
  CVideoPanorama(CDma* dma, int32_t channel);
  double NormSamples(const int32_t* src, int32_t bytes, int32_t format, int32_t channel, void* dst,
                     int32_t* count, uint32_t* rate, bool* valid) override;
  void* Increment(void* p, int32_t n, int32_t channel) override;
  int32_t SetClient(CSignalHandler* client, void* buffer, uint32_t count, int32_t channel, Boolean signalMode,
                    int32_t format) override;
  uint32_t FPGAGetSamplerate() override;
  bool CalcFFT(CDmaBuffer* block) override;
  void CheckFormat() override;
  void sendData(int16_t width, int16_t bytesPerSample, uint32_t rate, int16_t att, uint16_t flags,
                uint64_t sampleCount, char* data, uint16_t dataBytes, char* header, uint32_t headerRoom) override;
  void SetChannel(int32_t c) { m_lVideoChannel = c; }
  int32_t GetChannel() const { return m_lVideoChannel; }

 protected:
  int32_t m_lVideoChannel = 2;
};

// The FPGA access of this receiver.
namespace kz720pan {
inline constexpr uint32_t kFifoControl = 0xA0130000u, kVideoWide = 0xA0130014u, kRate = 0xA0130080u,
                          kAtt = 0xA0130084u, kIfFifo = 0xA0140040u, kVideoFifo = 0xA0150040u;
}

// The FPGA registers as this receiver has them.
template <class Base>
class CPanKZ720 : public Base {
 public:
  CPanKZ720(CDma* dma, int32_t channel, uint32_t fifo, int32_t shift);
  void FPGAResetFifo() override;
  void FPGAEnableFifo(int32_t level) override;
  uint32_t FPGAGetSamplerate() override;
  int32_t FPGAGetAtt() override;
  bool FPGAIsVideoBWWide() override;
  void FPGASetVideoBWWide(bool wide) override;
  void FPGASetFormat(int32_t f) override;
  int32_t FPGAGetFormat() override;
  uint64_t GetTime() override;
};

class CIFPanKZ720 : public CPanKZ720<CIFPanorama> {
 public:
  CIFPanKZ720(CDma* dma, int32_t channel);
  uint32_t GetSamplingrateLimit() override { return 1'280'000; }
};

class CVideoPanKZ720 : public CPanKZ720<CVideoPanorama> {
 public:
  CVideoPanKZ720(CDma* dma, int32_t channel);
  uint32_t GetSamplingrateLimit() override { return 640'000; }
};
