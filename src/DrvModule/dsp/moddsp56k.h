// The IF DSP on the processor board's host port: CModDSP56k moves words, vectors and host
// commands across the DSP's 8-bit host interface; CModDSP56kVN460 adds the register of opened
// DSP modules with the one host-port interrupt handler, the queue-full test and the code version.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "DrvModule/module.h"

class CHostBus;
class CSignalHandler;

class CModDSP56k : public CModRFPath {
 public:
  // Results of the host port.
  static constexpr int32_t kErrNotOpen = 0x2E0000;
  static constexpr int32_t kErrBootEcho = 0x2E0001;
  static constexpr int32_t kErrLoad = 0x2E0002;
  static constexpr int32_t kErrRxTimeout = 0x2E0003;
  static constexpr int32_t kErrTxTimeout = 0x2E0004;
  static constexpr int32_t kErrVectorTimeout = 0x2E0005;
  static constexpr int32_t kErrCommandTimeout = 0x2E0006;
  static constexpr int32_t kErrVectorRange = 0x2E0007;
  static constexpr int32_t kErrQueueFull = 0x2E0008;

  // Host-port registers (offsets from the host-port base) and their bits.
  static constexpr uint32_t kICR = 0, kCVR = 1, kISR = 2, kIVR = 3, kRXH = 5, kRXM = 6, kRXL = 7;
  static constexpr uint8_t kICR_RREQ = 0x01, kICR_HF0 = 0x08;
  static constexpr uint8_t kCVR_HC = 0x80;
  static constexpr uint8_t kISR_RXDF = 0x01, kISR_TXDE = 0x02, kISR_TRDY = 0x04, kISR_HF3 = 0x10,
                           kISR_HREQ = 0x80;
  static constexpr uint32_t kVectorBase = 0x32;
  static constexpr uint32_t kCheckOffset = 0x2B;

  // UPM programs of the host-port window.
  using UpmProgram = std::array<unsigned long, 64>;
  static const UpmProgram m_cUPMBoot;
  static const UpmProgram m_cUPMRdWr;
  // A program with some words replaced: board variants differ only in a few cycle timings.
  static constexpr UpmProgram Patched(UpmProgram p,
                                      std::initializer_list<std::pair<int, unsigned long>> words) {
    for (const auto& [index, word] : words) p[size_t(index)] = word;
    return p;
  }

  CModDSP56k() = default;
  ~CModDSP56k() override = default;

  // DSP operations of the driver interface; the IF-DSP classes implement them. (The equalizer
  // taps and the sensor-function set come with their own types and are declared where those
  // types are known.)
  virtual int32_t GetCodeVersion(int32_t* version, int32_t* date) = 0;
  virtual int32_t SetDigitalAF(uint32_t rate, int32_t mode) = 0;
  virtual int32_t SignalInvalid() = 0;
  virtual int32_t StartSettling() = 0;
  virtual int32_t SetVideoOutput(uint32_t v) = 0;
  virtual int32_t SetAGCAdjust(int16_t v) = 0;
  virtual int32_t SetPScan(bool on, int16_t step, int32_t* a, int32_t* b, int32_t* c, uint64_t* d) = 0;
  virtual int32_t Set_IFPan_Bandwidth(uint32_t code, int32_t* a, int32_t* b, uint64_t* c) = 0;
  virtual int32_t SetIFPanStep(int16_t a, int16_t b, int32_t* c, int32_t* d, uint64_t* e) = 0;
  virtual int32_t SetIFDiagnose(bool on) = 0;
  virtual int32_t SetBandwidth(uint32_t code, uint32_t* a, uint32_t* b) = 0;
  virtual int32_t SetDemod(int32_t mode, uint32_t* a, uint32_t* b) = 0;
  virtual int32_t SetGainControl(int32_t mode, int32_t gain) = 0;
  virtual int32_t SetLevelDetector(int32_t mode) = 0;
  virtual int32_t SetSquelchControl(int32_t mode, int32_t threshold) = 0;
  virtual int32_t SetBFO(int16_t v) = 0;
  virtual int32_t SetPassBand(int16_t v) = 0;
  virtual int32_t SetAudioFilterMode(int16_t v) = 0;
  virtual int32_t SetGainTiming(int16_t v) = 0;
  virtual int32_t SetStereo(int16_t v) = 0;
  virtual int32_t SetRDS(int16_t v) = 0;
  virtual int32_t SetSelcallAnalog(int16_t v) = 0;
  virtual int32_t EnableEqualizer(int16_t v) = 0;
  virtual int32_t GetLevel(int32_t* level) = 0;
  virtual int32_t GetFrequencyOffset(int32_t* offset) = 0;
  virtual int32_t GetModDepth(int32_t* am, int32_t* pos, int32_t* neg) = 0;
  virtual int32_t GetFreqDev(int32_t* fm, int32_t* pos, int32_t* neg) = 0;
  virtual int32_t GetPhaseDev(int32_t* pm) = 0;
  virtual int32_t GetBw(int32_t* bw, int32_t* level) = 0;
  virtual int32_t GetIFLevelRaw(int32_t* v) = 0;
  virtual int32_t GetDigitalAF(int16_t* samples, int32_t* count) = 0;
  virtual int32_t GetRDSData(int32_t* words, int32_t* count, int32_t* last) = 0;
  virtual int32_t GetSelcallData(int32_t* words, int32_t* count) = 0;
  virtual int32_t GetDSPLoad(uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d) = 0;
  virtual int32_t MeasureLevFreqOff(int32_t* level, int32_t* offset, CSignalHandler* client) = 0;
  virtual int32_t MeasureLevOffMod(CSignalHandler* client) = 0;
  virtual int32_t MeasureLevOffModBw(CSignalHandler* client) = 0;
  virtual int32_t MeasureLevel(int32_t* level, CSignalHandler* client) = 0;
  virtual void Abort() = 0;
  virtual int32_t Start_Spectrum(CSignalHandler* client, int32_t rate) = 0;
  virtual int32_t Stop_Spectrum() = 0;
  virtual int32_t Set_BW_Measurement_dB(uint32_t v) = 0;
  virtual int32_t Set_BW_Measurement_Beta(uint32_t v) = 0;
  virtual int32_t Set_BW_Measurement_Mode(int32_t m) = 0;
  virtual int32_t TriggerMeasurement() = 0;
  virtual int32_t SetReceiverGain(int32_t g) = 0;
  virtual int32_t SetAgcReset() = 0;
  virtual int32_t SetIFDither(bool on) = 0;
  virtual int32_t SetIFNCO(int32_t v) = 0;
  virtual int32_t Set_Average_Mode(uint16_t m) = 0;
  virtual int32_t SetReplay(bool on) = 0;
  virtual int32_t SetMeasureTime(uint32_t us, bool dflt) = 0;
  virtual int32_t SetBwCalcFreqLimits(bool on, int32_t a, int32_t b) = 0;
  virtual int32_t Synchronize() = 0;
  virtual int32_t ResynchronizeTimestamp() = 0;

  // The host port.
  virtual int32_t Open(int32_t base);
  virtual int32_t DspReset();
  virtual int32_t DspCheck();
  virtual int32_t DspBoot(const uint32_t* image, uint32_t count);
  virtual int32_t DspLoad(const uint32_t* image, uint32_t count);
  virtual int32_t DspReadReg(uint32_t reg, uint8_t* value);
  virtual int32_t DspReadRX(uint32_t* word);
  virtual int32_t DspWriteTX(uint32_t word);
  virtual int32_t DspWriteVector(uint32_t vector, bool waitTrdy);
  virtual int32_t DspWriteCommand(uint32_t vector, uint32_t word);

  void EnableInterrupt();
  void DisableInterrupt();

  // The host bus normally comes from the unit in Init; tests and start-up may give it directly.
  void SetHostBus(CBus* bus) { m_pHostBus = bus; }
  bool IsOpen() const { return m_nOpen != 0; }
  int32_t GetHostBase() const { return m_nHostBase; }

  int32_t m_nHostBase = -1;
  uint32_t m_nBootHandshake = 0x000055;
  uint32_t m_nBootMask = 0x0000FF;
  uint32_t m_nRxPoll = 20000;
  uint32_t m_nTxPoll = 20000;
  uint32_t m_nVectorPoll = 20000;
  uint32_t m_nCommandPoll = 20000;
  uint32_t m_nBootWait1 = 10000;   // us
  uint32_t m_nBootWait2 = 30000;   // us
  uint32_t m_nFifoPoll = 100000;
  int32_t m_nOpen = 0;
  const unsigned long* m_pUPMBoot = m_cUPMBoot.data();
  const unsigned long* m_pUPMRdWr = m_cUPMRdWr.data();

 protected:
  CHostBus* Bus() const;
  uint8_t Reg(uint32_t reg);
  void SetReg(uint32_t reg, uint8_t v);
  // Counted poll: true when (register & mask) == want was read before the limit of re-reads.
  bool Poll(uint32_t reg, uint8_t mask, uint8_t want, uint32_t limit);
  void Wait(uint32_t us);
  // Called after the last read before a host command is set, with nothing left to wait for.
  virtual void BeforeHostCommand() {}
};

class CModDSP56kVN460 : public CModDSP56k {
 public:
  static constexpr int32_t kMaxDSPs = 20;

  CModDSP56kVN460() = default;
  ~CModDSP56kVN460() override;

  int32_t Open(int32_t base) override;
  int32_t GetCodeVersion(int32_t* version, int32_t* date) override;
  virtual int32_t CheckForInterrupt() = 0;

  int32_t IsFiFoFull();
  int32_t InstallIntHandler();
  static void IntHandler();

  static CModDSP56kVN460* m_pDSPs[kMaxDSPs];
  static int32_t m_nDSPCount;
};
