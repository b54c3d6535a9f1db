// TV picture demodulator: with TV demodulation on, it asks the video stream for one frame of
// samples at a time, finds the line sync by correlation with five line pulses and the vertical
// sync by the share of sync-level samples in a line, scales each line to 768 pixels and stores
// the picture as "tv.bmp" in the RAM volume. Runs in its own process, "TVDemod".
#pragma once

#include <cstddef>
#include <cstdint>

#include "Misc/FFT.h"
#include "OSLayer/sighandler.h"
#include "Streams/ifpanorama.h"

class CDataContainer;
class CResample;
class Vfs;

// The video stream as the demodulator uses it: `count` samples as doubles, in order, into
// `buffer`, delivered in data blocks (0x250003), then one completion (0x250001, a
// CIFPanClientSignal with the count) per request.
class CTvSampleSource {
 public:
  virtual ~CTvSampleSource() = default;
  // False when the source did not take the request: then no completion follows.
  virtual bool SetClient(CSignalHandler* client, double* buffer, int32_t count) = 0;
  // The samples of a data block as doubles at dst, at most max of them; how many were written.
  virtual int32_t TakeSamples(CSignal* block, double* dst, int32_t max) = 0;
};

// The video panorama as the sample source: its AM channel (I as a real signal), raw blocks sent
// to the demodulator's process and converted there, the stream started 16-bit if it was off.
class CTvVideoPanSource : public CTvSampleSource {
 public:
  static constexpr int32_t kChannel = 2, kSelector = 1;
  void SetPanorama(CVideoPanorama* p) { m_pPan = p; }
  CVideoPanorama* Panorama() const { return m_pPan; }
  bool SetClient(CSignalHandler* client, double* buffer, int32_t count) override;
  int32_t TakeSamples(CSignal* block, double* dst, int32_t max) override;

 private:
  CVideoPanorama* m_pPan = nullptr;
};

class CTvMessage : public CSignal {
 public:
  CTvMessage(uint32_t root, int32_t value) : CSignal(root), m_nValue(value) {}
  int32_t m_nValue;
};

class CTVDemodulator : public CSignalHandler {
 public:
  static constexpr uint32_t kStart = 0x280000, kSetPicture = 0x280001, kSetStandard = 0x280002;
  // Our own: a request the source did not take is asked again after kRetryUs.
  static constexpr uint32_t kRetry = 0x28000F;
  static constexpr uint32_t kRetryUs = 100000;
  static constexpr int32_t kWidth = 768;
  static constexpr double kLine = 819.2;
  static constexpr double kPulse = 57.344;
  static constexpr int32_t kBlock = 8192;
  static constexpr int32_t kHeader = 1078;
  static constexpr int32_t kMaxSamples = 2 * 625 * 8192 / 10 + kBlock;   // 1,032,192
  enum Mode { DOUBLE = 0, SINGLE = 1, INTERLACED = 2 };

  CTVDemodulator();
  ~CTVDemodulator() override;
  CTVDemodulator(const CTVDemodulator&) = delete;
  CTVDemodulator& operator=(const CTVDemodulator&) = delete;

  void RegisterCallback(uint32_t pid) override;
  long Dispatcher(CSignal* sig) override;
  // One picture from the frame in the sample buffer; true when a picture was stored.
  virtual bool CalcTv();

  // From the receiver's process: each sends the demodulator its message.
  void Start();
  void Stop();
  void SetTvPicture(int16_t mode);
  void SetTvStandard(int16_t standard);

  void SetupVideoStandard(int32_t modulation, int32_t lines, int32_t mode);
  void SetDataContainer(CDataContainer* dc) { m_pDataContainer = dc; }
  void SetReceiver(void* rx) { m_pReceiver = rx; }
  // The video panorama the samples come from.
  void SetVideoPan(CVideoPanorama* pan) {
    m_PanSource.SetPanorama(pan);
    m_pSource = &m_PanSource;
  }
  // Another source of samples (tests).
  void SetSampleSource(CTvSampleSource* src) { m_pSource = src; }
  // The volume "tv.bmp" goes to (the RAM volume by default).
  void SetVolume(Vfs* v) { m_pVolume = v; }

  // For tests and the benchmark: the frame buffer, the samples per request, the picture.
  double* Samples() { return m_pSamples; }
  int32_t SamplesPerRequest() const { return m_nPerRequest; }
  int32_t Lines() const { return m_nLines; }
  const uint8_t* Header() const { return m_aHeader; }
  const uint8_t* Picture() const { return m_pPicture; }
  // Pixel at column x, row y counted from the top.
  uint8_t Pixel(int32_t x, int32_t y) const;
  bool IsRunning() const { return m_nRunning != 0; }
  // A request to the source is outstanding (its completion has not come yet).
  bool IsPending() const { return m_nPending != 0; }
  int32_t Expected() const { return m_nExpected; }
  // A data block of the source into the frame at the write pointer, at most what the request
  // still expects; how many samples were taken.
  int32_t TakeBlock(CSignal* block);

 protected:
  // Reports the picture state (element TVPictureState).
  virtual void SetPictureState(int16_t valid);
  bool CheckBAS(const double* corr, int32_t& start) const;
  int32_t SearchForBeginningOfPicture(const double* x, int32_t n);
  void OutputHalfPicture(int32_t step, int32_t offset, double start);
  void SetPixel(int32_t column, int32_t row, uint8_t value);
  void CopyLine(int32_t from, int32_t to);
  uint8_t GetColor(double level) const;
  void Request();
  bool Store();

  double* m_pSamples = nullptr;
  double* m_pWrite = nullptr;
  int32_t m_nExpected = 0;
  int32_t m_nRunning = 0;
  int32_t m_nPending = 0;
  CFFTCorrelator m_Correlator;
  CResample* m_pResample = nullptr;
  double* m_pLines = nullptr;      // 6 lines of 768
  double* m_pCorr = nullptr;       // 8192: the reference, then the correlation
  uint8_t* m_pPicture = nullptr;
  uint8_t m_aHeader[kHeader] = {};
  int32_t m_nStride = kWidth;
  double m_lfVSyncFraction = 0.4;
  int32_t m_nLineStart = 0;
  double m_lfBlack = 0.0, m_lfWhite = 0.0, m_lfThreshold = 0.0;
  int32_t m_nStep = 1, m_nOffset = 312, m_nSecondField = 1;
  int32_t m_nModulation = 0, m_nLines = 625, m_nPerRequest = kMaxSamples, m_nMode = DOUBLE;
  CDataContainer* m_pDataContainer = nullptr;
  void* m_pReceiver = nullptr;
  CTvSampleSource* m_pSource = nullptr;
  CTvVideoPanSource m_PanSource;
  Vfs* m_pVolume = nullptr;
};
