// The tracking preselector in front of the RF converter: seven band filters, a tuning DAC
// calibrated per band and corrected for the module temperature, attenuator and RF-path modes in
// two mode registers, the path of the internal test spectrum, the gain of the path from three
// calibrated range sets, the noise figure and the self-test walk over the test spectrum.
#pragma once

#include <cstdint>

#include "DrvModule/module.h"
#include "DrvModule/ranges.h"

class CTestResult;

class CModPreselKZ720 : public CModPresel {
 public:
  // Device addresses on the unit's SPI bus.
  static constexpr uint8_t kAddrModeA = 65, kAddrModeB = 66, kAddrDAC = 67, kAddrBand = 68,
                           kAddrLatch = 7, kAddrConverter = 64;
  static constexpr int32_t kClockRegs = 10000000, kClockDAC = 5000000;
  static constexpr uint8_t kDACLoad = 9;
  static constexpr uint16_t kBlockTune = 18018, kBlockGain = 18091;
  static constexpr uint32_t kDependModeA = 0x200000, kDependModeB = 0x400000;
  static constexpr int32_t kBands = 7;

  static const uint8_t m_nRange2SW[8];
  static const uint8_t m_nModeAReg2Ctrl[8];
  static const uint8_t m_nModeBReg2Ctrl[8];
  static const int32_t m_nMode2NF[8];
  static const DESCRIPTION_TYPE m_cDefaultTune[4];
  static const int16_t m_cDefaultTuneValues[4][3];
  static const DESCRIPTION_TYPE m_cDefaultGain;
  static const DESCRIPTION_TYPE m_cDefaultGainBlock2[kBands];
  static const int16_t m_cDefaultGainValues[2];

  CModPreselKZ720();
  ~CModPreselKZ720() override = default;

  static CModule* CreateModule(CUnit* unit, BUS_TYPE bus, CEEProm::EEPromTypes type, long address,
                               MODULEDATA_IDENT_TYPE* ident);

  // Module
  int32_t Init() override;
  MODULE_ERROR_TYPE GetModuleError() override;
  int32_t MeasureTestpoint(int32_t tp) override;
  void GetCurrentLimits(int32_t tp, long* low, long* high) override;

  // Signal path
  int32_t SetFrequency(uint64_t f) override;
  void SetBroadbandMode(int16_t b) override { SetBroadband(b); }
  int32_t SetBroadband(int16_t b);
  void SetTemperature(int32_t) override {}  // the module measures its own (test point 0)
  int32_t GetNoiseFigure() override;
  int32_t GetModuleGain(long* gain) override;
  int32_t GetModuleGain_FromFreq(long* gain, uint64_t f) override;
  int32_t CheckForErrors(CTestResult* r) override;

  // Registers
  void SetAttenuator(int16_t att);
  // Refuses (-1, registers kept) an RF mode outside 0..2.
  int32_t SetRfMode(int16_t mode);
  void Switch_Presel_Testspectrum(uint16_t on);
  void Switch_Presel_Modulation(uint16_t) {}
  int32_t getMode();
  void WriteMode(int32_t mode);
  void WriteSWBus(uint8_t code);
  void WriteDACA(uint8_t value);

  // Test spectrum and self test
  void SetTestSpectrum(CTestSpectrum* t) { m_pTestSpectrum = t; }
  int32_t TestTestgenerator();
  int32_t GetTestSpectrumLevel(uint64_t f, uint64_t* line, long* level);
  uint64_t Get_First_TestFrequency(long* level);
  uint64_t Get_Next_TestFrequency(long* level);
  uint64_t Get_Next_SweepLimit(uint64_t, uint32_t* limit) {
    *limit = 0;
    return 0;
  }

  // Read-outs
  uint8_t GetRegA() const { return m_nRegA; }
  uint8_t GetRegB() const { return m_nRegB; }
  uint8_t GetBandSwitch() const { return m_nBandSW; }
  uint8_t GetDAC() const { return m_nDAC; }
  int32_t GetModeIndex() const { return m_nMode; }
  int32_t GetExtraAtt() const { return m_nExtraAtt; }
  int32_t GetAttenuator() const { return m_nAtt; }
  int16_t GetRfMode() const { return m_nRfMode; }
  bool IsBroadband() const { return m_nBroadband != 0; }
  uint32_t GetReceiveFrequency() const { return m_nFrequency; }
  uint32_t GetSettlingTime(uint32_t k) const { return k < 256 ? m_nSettling[k] : 0; }
  uint32_t GetLowerLimit() const { return m_nHFLimit; }
  // Gain computations done (not served from the cache) since construction.
  uint32_t GetGainComputations() const { return m_nGainComputations; }
  CTuneBw& GetTuneRanges() { return m_cTune; }
  CGainBlock& GetTestPathGain(int i) { return m_cTestGain[i & 1]; }
  CGainBlock& GetPathGain(int i) { return m_cPathGain[i < 0 || i > 33 ? 0 : i]; }
  CGainBlock& GetBandGain(int i) { return m_cBandGain[i & 3]; }

 private:
  void ComputeSettlingTimes();
  void LoadTuneRanges();
  void LoadGainBlocks();
  void Settle(uint32_t steps);
  void Wait(uint32_t us);
  void SetBusClock(int32_t hz);
  void Write(uint8_t address, uint8_t value);
  void Latch();
  CGainBlock& CurrentBandSet() { return m_cBandGain[m_nBroadband ? 0 : 2]; }
  int32_t TestPathIndex() const { return (m_nRegA & 2) ? 0 : 1; }
  int32_t PathIndex() const;
  int32_t BandIndex() const;
  // The test-spectrum range after/before r, null at the ends.
  CRange* NextComb(const CRange* r) const;
  CRange* PrevComb(const CRange* r) const;

  uint32_t m_nShortWait = 1000;  // us
  uint32_t m_nLongWait = 5000;   // us, when bit 6 of register B changes
  CTuneBw m_cTune;
  uint32_t m_nConst1 = 15, m_nConst2 = 1;
  int32_t m_nMode = 0;
  int32_t m_nAtt = 0;
  int32_t m_nExtraAtt = 0;
  uint32_t m_nBroadband = 0;
  int16_t m_nRfMode = 0;
  CGainBlock m_cTestGain[2];
  CGainBlock m_cPathGain[34];
  CGainBlock m_cBandGain[4];
  uint32_t m_nFrequency = 0;
  uint8_t m_nRegA = 0;
  uint8_t m_nRegB = 0;
  uint8_t m_nBandSW = 0;
  uint8_t m_nDAC = 0;
  uint32_t m_nSettling[256] = {};
  CTestSpectrum* m_pTestSpectrum = nullptr;
  uint64_t m_nTestFreq = 0;
  CRange* m_pTestRange = nullptr;
  // Gain cache: result and the inputs it was computed from.
  long m_nGainCache = 0;
  int32_t m_nGainTest = -1, m_nGainPath = -1, m_nGainBand = -1;
  uint32_t m_nGainFreq = 0;
  int32_t m_nGainTemp = -100;
  uint32_t m_nGainComputations = 0;
};
