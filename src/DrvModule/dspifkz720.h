// The receiver's IF section: the IF DSP with its program, the IF pre-filters and amplifiers,
// the calibration of the raw IF level, the host commands of this receiver's DSP program
// (settings, measurements, spectra and data blocks) and the FPGA registers of the IF path.
#pragma once

#include <cstdint>

#include "DrvModule/dsp/dspif.h"
#include "DrvModule/ranges.h"
#include "OSLayer/loadgauge.h"
#include "OSLayer/timeout.h"
#include "database/datatypes/complexes.h"
#include "database/datatypes/sensfunc.h"

class CDSPIFKZ720 : public CDSPIF {
 public:
  // FPGA registers of the IF path.
  static constexpr uint32_t kFPGAControl = 0xA0130008u, kFPGATvNco = 0xA013000Cu, kFPGAHw0 = 0xA0130018u,
                            kFPGARawLevel = 0xA0130088u;
  static constexpr uint32_t kCtlDither = 0x1, kCtlReplayOff = 0x2, kCtlLowTemp = 0x20000;
  // Data window of the host port at base 0.
  static constexpr uint32_t kWindow = 0xA0100000u;
  // Module-data blocks.
  static constexpr uint16_t kBlockPreFilter = 18012, kBlockVarGain = 18019, kBlockLevel = 18020,
                            kBlockStartup = 18021;
  // Result codes beyond those of the bases.
  static constexpr int32_t kErrNoModulation = 0x810003, kErrNoBandwidth = 0x810004,
                           kErrNoLoad = 0x810001;
  // A block held more items than the caller's buffer: the rest was read and dropped.
  static constexpr int32_t kErrBlockTruncated = 0x2E0009;
  static constexpr int32_t kMaxBlockItems = 4095;
  static constexpr int32_t kPreFilters = 4, kVarGains = 10;
  static constexpr uint32_t kWindowPoll = 65536;
  // Answers read ahead of a pull's command at most (one request is pending at a time).
  static constexpr int kAnswersAhead = 4;
  // Block kinds of command 13.
  static constexpr uint32_t kBlockAudio = 1, kBlockSpectrum = 2, kBlockRDS = 3, kBlockSelcall = 4;
  // Request codes of this program.
  static constexpr uint32_t kReqLevOffModBw = 32768;

  CDSPIFKZ720();
  ~CDSPIFKZ720() override;

  static CModule* CreateModule(CUnit* unit, BUS_TYPE bus, CEEProm::EEPromTypes type, long address,
                               MODULEDATA_IDENT_TYPE* ident);

  // Module
  int32_t MeasureTestpoint(int32_t tp) override;
  int32_t Init() override;
  MODULE_ERROR_TYPE GetModuleError() override;
  int32_t SetFrequency(uint64_t f) override;
  int32_t SetBestPreFilter(int32_t hz) override;
  int32_t GetModuleGain(long* gain) override;
  int32_t GetModuleGain_FromFreq(long* gain, uint64_t f) override;
  void SetTemperature(int32_t t) override;
  int32_t CheckForErrors(CTestResult* result) override;
  int32_t GetFirstTestBandwidth() override;
  int32_t GetNextTestBandwidth() override;

  // DSP operations
  int32_t GetCodeVersion(int32_t* version, int32_t* date) override;
  int32_t SetDigitalAF(uint32_t rate, int32_t mode) override;
  int32_t SignalInvalid() override;
  int32_t StartSettling() override;
  int32_t SetVideoOutput(uint32_t v) override;
  int32_t SetAGCAdjust(int16_t v) override;
  int32_t SetPScan(bool on, int16_t step, int32_t* a, int32_t* b, int32_t* c, uint64_t* d) override;
  int32_t Set_IFPan_Bandwidth(uint32_t code, int32_t* a, int32_t* b, uint64_t* c) override;
  int32_t SetIFPanStep(int16_t a, int16_t b, int32_t* c, int32_t* d, uint64_t* e) override;
  int32_t SetIFDiagnose(bool on) override;
  int32_t SetBandwidth(uint32_t code, uint32_t* a, uint32_t* b) override;
  int32_t SetDemod(int32_t mode, uint32_t* a, uint32_t* b) override;
  int32_t SetLevelDetector(int32_t d) override;
  int32_t SetBFO(int16_t v) override;
  int32_t SetPassBand(int16_t v) override;
  int32_t SetAudioFilterMode(int16_t v) override;
  int32_t SetGainTiming(int16_t v) override;
  int32_t SetStereo(int16_t v) override;
  int32_t SetRDS(int16_t v) override;
  int32_t SetSelcallAnalog(int16_t v) override;
  int32_t EnableEqualizer(int16_t v) override;
  virtual int32_t SetEqualizer(int32_t id, const CComplex* taps, int32_t n, double scale);
  int32_t GetLevel(int32_t* level) override;
  int32_t GetModDepth(int32_t* am, int32_t* pos, int32_t* neg) override;
  int32_t GetFreqDev(int32_t* fm, int32_t* pos, int32_t* neg) override;
  int32_t GetPhaseDev(int32_t* pm) override;
  int32_t GetBw(int32_t* bw, int32_t* level) override;
  int32_t GetIFLevelRaw(int32_t* v) override;   // seven words
  int32_t GetDigitalAF(int16_t* samples, int32_t* count) override;
  int32_t GetRDSData(int32_t* words, int32_t* count, int32_t* last) override;
  int32_t GetSelcallData(int32_t* words, int32_t* count) override;
  // The same pulls into a buffer of `capacity` items.
  virtual int32_t GetDigitalAF(int16_t* samples, int32_t capacity, int32_t* count);
  virtual int32_t GetRDSData(int32_t* words, int32_t capacity, int32_t* count, int32_t* last);
  virtual int32_t GetSelcallData(int32_t* words, int32_t capacity, int32_t* count);
  int32_t GetDSPLoad(uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d) override;
  int32_t MeasureLevFreqOff(int32_t* level, int32_t* offset, CSignalHandler* client) override;
  int32_t MeasureLevOffMod(CSignalHandler* client) override;
  int32_t MeasureLevOffModBw(CSignalHandler* client) override;
  void Abort() override;
  int32_t Start_Spectrum(CSignalHandler* client, int32_t rate) override;
  int32_t Stop_Spectrum() override;
  int32_t Set_BW_Measurement_dB(uint32_t v) override;
  int32_t Set_BW_Measurement_Beta(uint32_t v) override;
  int32_t Set_BW_Measurement_Mode(int32_t m) override;
  int32_t TriggerMeasurement() override;
  virtual int32_t SetSensorFunction(SENSFUNC_TYPE f);
  int32_t SetReceiverGain(int32_t g) override;
  int32_t SetIFDither(bool on) override;
  int32_t SetIFNCO(int32_t v) override;
  int32_t Set_Average_Mode(uint16_t m) override;
  int32_t SetReplay(bool on) override;
  int32_t SetMeasureTime(uint32_t us, bool dflt) override;
  int32_t SetBwCalcFreqLimits(bool on, int32_t a, int32_t b) override;
  int32_t Init(const uint32_t* image, uint32_t count, uint32_t first, uint32_t second) override;
  long Dispatcher(CSignal* sig) override;
  void SettlingComplete() override;
  uint32_t GetIFInputLevel() override;
  int32_t LoadDSP() override;
  int32_t InterpretOffset(uint32_t w) override;
  int32_t dB2DSPdB(int32_t x) override { return x & 0xFFF; }
  int32_t dB10tel2DSPdB10tel(int32_t x) override { return x & 0xFFF; }

  // Operations of this board.
  virtual int32_t SetFpdpOutputSelect(int16_t v);
  virtual int32_t GetAll(CResultSignalEx* s);
  virtual int32_t GetOverloadLevel();
  virtual int32_t IsOverloaded();
  virtual int32_t GetSpectrum(CFFTSignal* s, uint32_t kind);
  virtual int32_t Set_IFPan_Bandwidth(uint32_t code);
  virtual int32_t SetIFAttenuation(int32_t a);
  virtual int32_t SetIFPreFilter(int32_t k, bool fixed);
  virtual int32_t SetIFAmplifier(int32_t amp, bool on);
  virtual int32_t SetIFOutputNCO(uint32_t f);
  virtual int32_t SetSignalSourceID(uint32_t v);
  virtual int32_t SetSignalSourceState(uint32_t v);
  virtual int32_t SetDataBlockCountLength(uint32_t count, uint32_t length);
  virtual void SetTVStandard(int16_t s);
  virtual int32_t GetDSPDetectorValues(int32_t* v);
  virtual int32_t CheckPreFilter(int32_t bw, int32_t demod, int32_t span, bool panoramaScan);
  virtual int32_t GetPreFilterBandwidth(int32_t bw, int32_t demod, int32_t span);
  int32_t SetIFPreFilter(int32_t k);

  // Word of the TV-standard NCO for a standard (0 for one without a carrier frequency).
  static uint32_t TvNcoWord(int16_t s);
  // DSP floating-point words of a value (mantissa, exponent).
  static void DspFloat(double v, uint32_t* mantissa, uint32_t* exponent);
  // Bandwidths of the IF and IF-panorama selections in Hz (0 for a selection not in the table).
  static int32_t IfBandwidthHz(int32_t code);
  static int32_t IfPanSpanHz(int32_t code);

  // State, for the driver and tests.
  int32_t GetPreFilterIndex() const { return m_nPreFilter; }
  bool IsPreFilterFixed() const { return m_nPreFilterFixed != 0; }
  int32_t GetLevelDetector() const { return m_nLevelDetector; }
  uint32_t GetMeasureTimeWord() const { return m_nMeasureWord; }
  uint32_t GetIFPanSpan() const { return m_nIFPanSpan; }
  bool IsPScanActive() const { return m_nPScanActive != 0; }
  uint32_t GetPScanBandwidth() const { return m_nPScanBw; }
  uint32_t GetSpectrumTimer() const { return m_nSpectrumTimer; }
  bool IsSpectrumRunning() const { return m_nSpectrumRunning != 0; }
  CSignalHandler* GetSpectrumClient() const { return m_pSpectrumClient; }
  // Spectra left out of the periodic output while the processor was starved.
  uint64_t SpectraShed() const { return m_SpectraShed.Total(); }
  int32_t GetLoadError() const { return m_nLoadError; }
  const CIFPreFilter& PreFilter(int i) const { return m_aPreFilter[i]; }
  const CVarGain& VarGain(int i) const { return m_aVarGain[i]; }
  int32_t GetLevelOffset(int i) const { return m_aLevelOffset[i]; }
  int32_t GetLevelSlope(int i) const { return m_aLevelSlope[i]; }
  int16_t GetStartupWord(int i) const { return m_aStartup[i]; }
  // The program image to load (tests give a shorter one).
  void SetProgramImage(const uint32_t* image, uint32_t words) {
    m_pProgram = image;
    m_nProgramLen = words;
  }

 protected:
  // A 24-bit answer word as a signed value.
  static int32_t Sext24(uint32_t w) { return int32_t(w << 8) >> 8; }
  int32_t Busy() { return IsFiFoFull(); }
  // Settling around a read: cancels a pending request first; re-sends it afterwards.
  bool ClearPending(bool states12);
  void ResendPending(bool states12);
  int32_t ReadWords(uint32_t* w, int n);
  // Reads n items of the given width through the window; stores at most capacity of them.
  // Returns the items read (stored or not); *stored those stored.
  int32_t ReadWindow(int32_t n, int width, void* out, int32_t capacity, int32_t* stored);
  int32_t PullBlock(uint32_t kind, int width, void* out, int32_t capacity, int32_t* count, uint32_t* trailing);
  // A pull of a data block leaves a pending measurement alone (restarting it at every pull, a
  // measurement longer than the monitoring tick would never end). The measurement's answer goes
  // to the interrupt, before the block or after it: while the block is read the interrupt is
  // off. False when the answer already waits in the receive register: nothing is pulled then,
  // the interrupt takes the answer first. *restore: the interrupt is to be on again afterwards.
  // An answer that comes after that look and before the pull's command is read right before the
  // command (BeforeHostCommand) and passed on by EndPull, so it is never taken for the count.
  bool BeginPull(bool* restore);
  void EndPull(bool restore);
  void BeforeHostCommand() override;
  int32_t SelectedLevel(const uint32_t* w4, int32_t* value) const;
  int32_t AmplifierPart(int gain, int entry) const;
  void ApplyCalibration();

  int32_t m_nTestBwStep = 0;
  CIFPreFilter m_aPreFilter[kPreFilters];
  CVarGain m_aVarGain[kVarGains];
  int32_t m_aLevelOffset[2] = {0, 0};
  int32_t m_aLevelSlope[2] = {0, 0};
  int16_t m_aStartup[5] = {};
  int16_t m_aStartup2[5] = {};
  uint32_t m_nAmp1Off = 0;
  uint32_t m_nAmp2Off = 0;
  int32_t m_nIFAttenuation = 0;
  int32_t m_nPreFilter = 0;
  uint32_t m_nPreFilterFixed = 0;
  uint32_t m_nMeasureWord = 0x40000;
  int32_t m_nLevelDetector = 0;
  uint32_t m_nAFModeWord = 2;
  uint32_t m_nAFRateWord = 16;
  CSignalHandler* m_pLevOffModClient = nullptr;
  CSignalHandler* m_pLevOffModBwClient = nullptr;
  CSignalHandler* m_pSpectrumClient = nullptr;
  uint32_t m_nSpectrumTimer;
  uint32_t m_nIFPanSpan = 0;
  uint32_t m_nPScanActive = 0;
  uint32_t m_nPScanBw = 0;
  CTimeout m_CommandTime;
  CTimeout m_TriggerTime;
  uint32_t m_nSpectrumRunning = 0;
  CShedCount m_SpectraShed{this, &CShedCount::Line<&CDSPIFKZ720::SpectraShedEnd>};
  // A pull with a measurement pending has yet to send its command.
  bool m_bPullCommand = false;
  // An RDS block as it comes, pulled every monitoring tick: kept here, not allocated each time.
  uint32_t m_aRDSBlock[kMaxBlockItems + 1] = {};
  int32_t m_nLoadError = 0;
  const uint32_t* m_pProgram = nullptr;   // null: the image the firmware carries
  uint32_t m_nProgramLen = 0;

 private:
  // A command once the DSP's queue has room.
  int32_t Command(uint32_t vec, uint32_t word);
  // The end of a stretch of spectra left out (`stretch` of them), told with the whole total.
  void SpectraShedEnd(uint64_t stretch, const char* why);
};

class CDSPIFKZ720Hw0 : public CDSPIFKZ720 {
 public:
  static CModule* CreateModule(CUnit* unit, BUS_TYPE bus, CEEProm::EEPromTypes type, long address,
                               MODULEDATA_IDENT_TYPE* ident);
  int32_t Init() override;
};

class CDSPIFKZ720Hw4 : public CDSPIFKZ720 {
 public:
  static const UpmProgram m_cUPMBootHw4;
  static const UpmProgram m_cUPMRdWrHw4;
  CDSPIFKZ720Hw4();
  static CModule* CreateModule(CUnit* unit, BUS_TYPE bus, CEEProm::EEPromTypes type, long address,
                               MODULEDATA_IDENT_TYPE* ident);
};

class CDSPIFKZ720Hw5 : public CDSPIFKZ720 {
 public:
  static const UpmProgram m_cUPMBootHw5;
  static const UpmProgram m_cUPMRdWrHw5;
  CDSPIFKZ720Hw5();
  static CModule* CreateModule(CUnit* unit, BUS_TYPE bus, CEEProm::EEPromTypes type, long address,
                               MODULEDATA_IDENT_TYPE* ident);
};
