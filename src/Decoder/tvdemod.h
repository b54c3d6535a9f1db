// TV picture demodulator: with TV demodulation on, it asks the video stream for one frame of
// samples at a time, finds the line sync by correlation with five line pulses and the vertical
// sync by the share of sync-level samples in a line, scales each line to 768 pixels and stores
// the picture as "tv.bmp" in the RAM volume. Runs in its own process, "TVDemod".
#pragma once

#include <cstddef>
#include <cstdint>

#include "Misc/FFT.h"
#include "OSLayer/sighandler.h"

class CDataContainer;
class CResample;
class Vfs;

// The video stream as the demodulator uses it: `count` samples as doubles, in order, into
// `buffer`, then one completion (CTvSamplesDone, 0x250001) to the client per request.
class CTvSampleSource {
 public:
  virtual ~CTvSampleSource() = default;
  virtual void SetClient(CSignalHandler* client, double* buffer, int32_t count) = 0;
};

class CTvSamplesDone : public CSignal {
 public:
  static constexpr uint32_t kRoot = 0x250001;
  explicit CTvSamplesDone(int32_t count) : CSignal(kRoot), m_nCount(count) {}
  int32_t m_nCount;
};

// A data block of the stream: the samples are copied into the frame, at most as many as the
// request still expects.
class CTvSamplesBlock : public CSignal {
 public:
  static constexpr uint32_t kRoot = 0x250003;
  static constexpr int32_t kMax = 4096;
  CTvSamplesBlock() : CSignal(kRoot) {}
  int32_t m_nCount = 0;
  double m_aSample[kMax] = {};
};

class CTvMessage : public CSignal {
 public:
  CTvMessage(uint32_t root, int32_t value) : CSignal(root), m_nValue(value) {}
  int32_t m_nValue;
};

class CTVDemodulator : public CSignalHandler {
 public:
  static constexpr uint32_t kStart = 0x280000, kSetPicture = 0x280001, kSetStandard = 0x280002;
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
  void SetVideoPan(CTvSampleSource* src) { m_pSource = src; }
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
  int32_t TakeBlock(const double* s, int32_t n);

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
  Vfs* m_pVolume = nullptr;
};
