// The IF-DSP interface: settings of demodulation, gain, squelch and audio (each sent only when
// its value changes), and the measurement requests with their settling state machine. The DSP
// answers a request through its host request, which the host-port interrupt turns into signal
// 0x3d0000 for the module's signal handler in the receiver's process.
#pragma once

#include <cstdint>

#include "DrvModule/dsp/moddsp56k.h"
#include "OSLayer/sighandler.h"
#include "OSLayer/signal.h"

class CDSPIF;

// DSP signal family.
inline constexpr SIGNAL_ROOT_TYPE kSigDSPInterrupt = 0x3D0000;
inline constexpr SIGNAL_ROOT_TYPE kSigDSPResult = 0x3D0001;
inline constexpr SIGNAL_ROOT_TYPE kSigDSPSpectrum = 0x3D0002;
inline constexpr SIGNAL_ROOT_TYPE kSigDSPSpectrumTick = 0x3D0003;

// Result of an asynchronous measurement: level, offset, invalid flag, AM depth (3), FM
// deviation (3), phase deviation, bandwidth, bandwidth-measurement level.
class CResultSignalEx : public CSignal {
 public:
  static constexpr int kWords = 12;
  CResultSignalEx() : CSignal(kSigDSPResult) {}
  int32_t m_nResult[kWords] = {};
};

class CFFTSignal : public CSignal {
 public:
  static constexpr int kValues = 4096;
  CFFTSignal() : CSignal(kSigDSPSpectrum) {}
  uint16_t m_nValues[kValues] = {};
  int32_t m_nCount = 0;
  uint32_t m_nReserved = 0;
  uint32_t m_nStamp = 0;
};

class CIFSignalHandler : public CSignalHandler {
 public:
  CIFSignalHandler() = default;
  ~CIFSignalHandler() override;
  long Dispatcher(CSignal* sig) override;
  void SetModule(CDSPIF* m) { m_pModule = m; }
  CDSPIF* GetModule() const { return m_pModule; }

 private:
  CDSPIF* m_pModule = nullptr;
};

class CDSPIF : public CModDSP56kVN460 {
 public:
  // Read-outs without a valid value.
  static constexpr int32_t kErrNoLevel = 0x810000;
  static constexpr int32_t kErrNoOffset = 0x810001;
  // An answer word of this receiver family's DSP program that carries no value: the value was
  // not asked for.
  static constexpr uint32_t kNoValueWord = 0x7FFFFF;
  static constexpr int32_t kErrNoAnswer = 0x810002;

  // Host vectors.
  static constexpr uint32_t kVecBandwidth = 0, kVecDemod = 1, kVecValue = 5, kVecLevel = 7,
                            kVecOffset = 8, kVecRequest = 16, kVecMode = 17;
  // Request codes of vector 16.
  static constexpr uint32_t kReqLevel = 0x40, kReqOffset = 0x80, kReqLevOffMod = 0x100,
                            kReqClear = 0x200, kReqLevOffModBw = 0x8000;
  // Mode flags of vector 17.
  static constexpr uint32_t kFlagAGC = 1, kFlagManual = 2, kFlagToneOn = 16, kFlagToneOff = 32,
                            kFlagSquelchOn = 64, kFlagSquelchOff = 128, kFlagMute = 256,
                            kFlagUnmute = 512, kFlagAgcReset = 1024, kFlagSettle = 2048;
  // Selectors of vector 5.
  static constexpr uint32_t kSelBalance = 0x080000, kSelToneLevel = 0x100000, kSelTone = 0x200000,
                            kSelGain = 0x400000, kSelSquelch = 0x800000;
  static constexpr uint32_t kClearWait = 100000;   // us

  CDSPIF() = default;
  ~CDSPIF() override;

  // Module
  int32_t Init() override;
  int32_t SetFrequency(uint64_t f) override { return 0; }

  // DSP operations of this interface
  int32_t StartSettling() override;
  int32_t SetBandwidth(uint32_t code, uint32_t* a, uint32_t* b) override;
  int32_t SetDemod(int32_t mode, uint32_t* a, uint32_t* b) override;
  int32_t SetGainControl(int32_t mode, int32_t gain) override;
  int32_t SetLevelDetector(int32_t mode) override;
  int32_t SetSquelchControl(int32_t mode, int32_t threshold) override;
  int32_t GetLevel(int32_t* level) override;
  int32_t GetFrequencyOffset(int32_t* offset) override;
  int32_t MeasureLevel(int32_t* level, CSignalHandler* client) override;
  void Abort() override;
  int32_t SetAgcReset() override;
  int32_t Synchronize() override;
  int32_t ResynchronizeTimestamp() override { return 0; }
  int32_t CheckForInterrupt() override;

  virtual int32_t Init(const uint32_t* image, uint32_t count, uint32_t first, uint32_t second);
  virtual CIFSignalHandler* CreateSignalHandler();
  virtual long Dispatcher(CSignal* sig);
  virtual void EndSettling(CSignal* sig);
  virtual void UnknownDSPMessage() {}
  virtual void SettlingComplete() = 0;
  virtual int32_t SetToneControl(int32_t mode, int32_t value, int32_t level);
  virtual int32_t SetAudioFrequencyMute(int32_t mute);
  virtual int32_t SetBalanceAfTone(int32_t balance);
  virtual uint32_t GetIFInputLevel() { return m_nIFInputLevel; }
  virtual int32_t GetLastDSPLevel() { return m_nLastDSPLevel; }
  virtual int32_t LoadDSP() = 0;
  virtual int32_t InterpretOffset(uint32_t word) = 0;
  virtual int32_t dB2DSPdB(int32_t x);
  virtual int32_t dB10tel2DSPdB10tel(int32_t x);
  virtual int32_t ClearHandle();

  int32_t GetGainControl(int32_t* gain);
  static int32_t DSPdB2dB(int32_t x) { return x - 30; }
  static int32_t DSPdB10tel2dB10tel(int32_t x) { return x - 400; }
  void SetSettlingState(int32_t s) { m_nSettlingState = s; }
  int32_t NextSettling(uint32_t code);
  int32_t WaitForEnd();
  int32_t MeasureFrequencyOffset(int32_t* offset, CSignalHandler* client);
  int32_t InterpretLevel(int32_t* word);

  CIFSignalHandler* GetSignalHandler() const { return m_pSignalHandler; }
  int32_t GetSettlingState() const { return m_nSettlingState; }
  uint32_t GetSequenceNumber() const { return m_nSeqNo; }

  uint32_t m_nBandwidth = 0;
  int32_t m_nDemod = 2;
  int32_t m_nDetector = 1;
  int32_t m_nGainMode = 1;
  int32_t m_nToneMode = 32;
  int32_t m_nSquelchMode = 128;
  int32_t m_nAFMuteMode = 512;
  uint32_t m_nSquelchWord = 0x800000;
  uint32_t m_nGainWord = 0x400000;
  uint32_t m_nToneWord = 0x2001F4;
  uint32_t m_nToneLevelWord = 0x100000;
  uint32_t m_nBalanceWord = 0x080000;
  CIFSignalHandler* m_pSignalHandler = nullptr;
  int32_t m_nSettlingState = 0;
  uint32_t m_nSettlingWait = 5000;   // ms
  uint32_t m_nSeqNo = 0;
  CSignalHandler* m_pOffsetClient = nullptr;
  CSignalHandler* m_pLevelClient = nullptr;
  CSignalHandler* m_pThirdClient = nullptr;
  uint32_t m_nRequestCode = 0;
  uint32_t m_nIFInputLevel = 0;
  int32_t m_nLastDSPLevel = 0;

 protected:
  int32_t Request(uint32_t code, CSignalHandler* client, CSignalHandler** slot);
  // An answer that a pull read from the host port ahead of its own command. Once the pull is
  // done it reaches the settling as an answer in the receive register does, through the
  // interrupt's signal (PassKeptAnswer, true while an answer is kept: nothing more is awaited);
  // the settling reads it in place of the register.
  void KeepAnswer(uint32_t word);
  bool PassKeptAnswer();
  bool TakeKeptAnswer(uint32_t* word);

 private:
  bool m_bAnswerKept = false, m_bAnswerPassed = false;
  uint32_t m_nAnswerKept = 0;
};
