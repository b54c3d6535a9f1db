// The RF converter: YIG-tuned first LO with its dividers and YIG window, IF2 filters, step
// attenuator, DACs, test multiplexer and converter, all behind one CPLD on the SPI bus; and its
// two board variants (other register addresses and LO tables; a fourth, 120 MHz IF2 filter).
#pragma once

#include <cstdint>

#include "DrvModule/ranges.h"
#include "DrvModule/synrfc.h"
#include "OSLayer/wait.h"

class CSynRfc2 : public CSynRfc {
 public:
  static constexpr uint16_t kCPLDBase = 200;
  static constexpr uint32_t kDepRFPath = 0x02000000;   // register 0 bit 3
  static constexpr uint32_t kDepIF2Off = 0x00100000;   // register 3 bit 5
  static constexpr int32_t kDacSize = 36;
  // Module-data blocks.
  static constexpr uint16_t kBlkYig = 16103, kBlkGain = 16120, kBlkGainTab = 16121,
                            kBlkAttTab = 16122, kBlkGainTab2 = 16123, kBlkTPLimits = 16200,
                            kBlkDac = 16201, kBlkTab2Offset = 18140;
  static constexpr int32_t kYigPointsMax = 25;

  static const uint16_t m_nPrescaleTab[9];
  static const DESCRIPTION_TYPE m_cDefaultGain;
  static const int16_t m_cDefaultGainValues[2];
  static const DESCRIPTION_TYPE m_cDefaultGainAttIF2;
  static const int16_t m_cDefaultGainAttIF2Values[32];

  CSynRfc2();
  ~CSynRfc2() override = default;
  static CModule* CreateModule(CUnit* unit, BUS_TYPE bus, CEEProm::EEPromTypes type, long address,
                               MODULEDATA_IDENT_TYPE* ident);

  // Module.
  int32_t Init() override;
  int32_t MeasureTestpoint(int32_t n) override;
  void GetCurrentLimits(int32_t n, long* lower, long* upper) override;
  void ConfigureTestpoint() override;
  MODULE_ERROR_TYPE GetModuleError() override;

  // Signal path.
  int32_t SetFrequency(uint64_t f) override;
  int32_t SetLO1(uint64_t lo) override;
  int32_t SetMode(int32_t mode) override;
  void WaitForSettling() override;
  int32_t CheckBestPreFilter(int32_t bw) override;
  int32_t SetBestPreFilter(int32_t bw) override;
  int32_t GetGroupDelay(uint64_t f) override;
  void SetBroadbandMode(int16_t mode) override;
  int32_t GetNoiseFigure() override { return 180; }
  int32_t GetModuleGain(long* gain) override;
  int32_t GetModuleGain_FromFreq(long* gain, uint64_t f) override;
  void SetTemperature(int32_t) override {}
  int32_t CheckForErrors(CTestResult*) override { return 0; }

  virtual void StartSettling();
  virtual int32_t SetStepAtt(int16_t step);
  virtual int32_t SetAdvancedIP3Boost(int16_t) { return 0; }
  virtual int32_t SetIF2Bw(uint32_t bw);
  virtual int32_t SetIF2BwSelect(int32_t sel);
  virtual int32_t SetIF2Output(bool on);
  virtual int32_t SetIF2Input(bool on);
  virtual void RecalcTF_YIG();
  virtual void SetSweepDiv(int16_t a, int16_t b, int16_t c, int16_t d);
  virtual void SetYigDiv(int16_t n, int16_t m, int16_t f, int16_t presc, double ratio);

  // Register level.
  int32_t SetResetRFC_CPLD(uint16_t set, uint16_t clear);
  int32_t SetResetATT_BW(uint16_t set, uint16_t clear);
  int32_t PDReset(bool reset);
  int32_t SetMux(int32_t pos);
  int32_t SetDAC_A(int16_t channel, uint16_t value);
  int32_t SetDACs(const uint8_t* dac36);
  int32_t SetYigLimits(uint16_t lower, uint16_t upper);

  // State, for the driver interface and tests.
  uint16_t GetReg(int i) const { return i >= 0 && i < 4 ? m_nReg[i] : 0; }
  uint32_t GetYigWord() const { return m_nYigWord; }
  uint32_t GetSettlingTime() const { return m_nSettlingTime; }
  uint32_t GetRFFrequency() const { return m_nRFFreq; }
  uint16_t GetYigLower(uint32_t k) const { return k < kIndexEntries ? m_nYigLower[k] : 0; }
  uint16_t GetYigUpper(uint32_t k) const { return k < kIndexEntries ? m_nYigUpper[k] : 0; }
  const uint8_t* GetDacSettings() const { return m_cDac; }
  int32_t GetGainField(int i) const;  // 0..5: RF off/on, IF2 in off/on, 20 MHz, 50 MHz loss
  int32_t GetTable2Offset() const { return m_nTab2Offset; }
  int32_t GetYigPointCount() const { return m_nYigCount; }
  CGainGB1& GainTable(int i) { return i == 0 ? m_GainRF : i == 1 ? m_GainRF2 : m_GainAtt; }
  long GetIF1OvrLower() const { return m_nIF1OvrLower; }
  long GetIF1OvrUpper() const { return m_nIF1OvrUpper; }
  int32_t GetCachedSelector() const { return m_nCacheSel; }
  bool IsBroadband() const { return m_nBroadband != 0; }
  static void ResetFirstInit() { m_bFirstInit = 0; }

 protected:
  // SPI device address of a register; the variants move registers 0 to 2.
  virtual uint16_t RegAddr(int reg) const { return uint16_t(m_nCPLDBase + reg); }
  int32_t Write(int reg, uint32_t value, int bytes, int32_t clock);
  // Writes a shadowed register when the value differs; the shadow follows a write that
  // succeeded. Registers 0 and 3 keep their dependency bits.
  int32_t Put(int reg, uint16_t value, bool depend = true);
  int32_t Apply(uint64_t oldLO);
  int32_t Tune(uint64_t f, bool lo);
  void BuildDefaultYig();
  void ReadCalibration();
  void ReadYigCalibration(const MODULEDATA_BLOCK_UNION* blk);
  const MODULEDATA_BLOCK_UNION* FindBlock(uint16_t type, uint16_t minLen);
  int32_t LimitFromRaw(uint16_t raw) const;

  alignas(16) unsigned char m_cTx[16] = {};  // one transfer buffer: the bus sees one address
  int32_t m_nBroadband = 0;
  double m_lfYigLowFactor = 0.989;
  double m_lfYigHighFactor = 1.011;
  uint16_t m_nReg[4] = {};
  uint32_t m_nYigWord = 0;
  uint16_t m_nYigLower[kIndexEntries];
  uint16_t m_nYigUpper[kIndexEntries];
  uint8_t m_cDac[kDacSize] = {};
  int32_t m_nCPLDClock = 4000000;
  uint32_t m_nSettlingTime = 200;
  CWait m_Settle;
  bool m_bSettleStarted = false;
  CGainGB1 m_GainRF;
  CGainGB1 m_GainRF2;
  int32_t m_nGainRFOff = -300;
  int32_t m_nGainRFOn = 500;
  int32_t m_nLoss20 = 0;
  int32_t m_nLoss50 = 0;
  int32_t m_nGainIF2InOff = -1500;
  int32_t m_nGainIF2InOn = -700;
  int32_t m_nTab2Offset = 0;
  uint32_t m_nRFFreq = 98500000;
  CGainGB1 m_GainAtt;
  int32_t m_nCacheGain = 0;
  uint32_t m_nCacheFreq = 0;
  int32_t m_nCacheTemp = -100;
  int32_t m_nCacheOffset = 0;
  CRange* m_pCacheRange = nullptr;
  int32_t m_nCacheSel = 0;
  long m_nIF1OvrLower = 0;
  long m_nIF1OvrUpper = 2048;
  uint64_t m_nYigStart = 0;
  uint64_t m_nYigStep = 0;
  int32_t m_nYigCount = 0;
  struct {
    uint32_t m_nMHz;
    uint16_t m_nValue;
  } m_aYig[kYigPointsMax] = {};

  static int32_t m_bFirstInit;
};

// The converter board 52817063: registers 0, 1 and 2 at base, base - 2 and base - 3, its own
// LO tables (a later set from product index 500 on).
class CSynRfc2TRVM : public CSynRfc2 {
 public:
  static const uint16_t m_cTfSynthTab[8];
  static const uint16_t m_nTRVMPrescaleTab[5];

  CSynRfc2TRVM();
  static CModule* CreateModule(CUnit* unit, BUS_TYPE bus, CEEProm::EEPromTypes type, long address,
                               MODULEDATA_IDENT_TYPE* ident);
  int32_t Init() override;
  int32_t SetMode(int32_t mode) override;
  void RecalcTF_YIG() override {}
  void SetSweepDiv(int16_t a, int16_t b, int16_t c, int16_t d) override;
  void SetYigDiv(int16_t n, int16_t m, int16_t f, int16_t presc, double ratio) override;

 protected:
  uint16_t RegAddr(int reg) const override;
};

// The variant with a fourth IF2 filter of 120 MHz (register 3 bits 15 and 11) and a minimum
// attenuation that keeps the LO1 and strong signals out of the wide IF2 path.
class CSynRfc2TRVM120MHz : public CSynRfc2TRVM {
 public:
  static constexpr uint16_t kBlkLoss120 = 16128;

  static CModule* CreateModule(CUnit* unit, BUS_TYPE bus, CEEProm::EEPromTypes type, long address,
                               MODULEDATA_IDENT_TYPE* ident);
  int32_t Init() override;
  int32_t SetFrequency(uint64_t f) override;
  int32_t CheckBestPreFilter(int32_t bw) override;
  int32_t SetBestPreFilter(int32_t bw) override;
  int32_t GetModuleGain_FromFreq(long* gain, uint64_t f) override;
  int32_t SetStepAtt(int16_t step) override;
  int32_t SetAdvancedIP3Boost(int16_t att) override;
  int32_t SetIF2Bw(uint32_t bw) override;
  int32_t SetIF2BwSelect(int32_t sel) override;
  int32_t SetIF2Output(bool on) override;
  int32_t SetIF2Input(bool on) override;
  void CheckLO1Suppression(uint64_t f);

  int32_t GetLoss120() const { return m_nLoss120; }
  int32_t GetLoss120Tab2() const { return m_nLoss120Tab2; }
  int16_t GetMinAtt() const { return m_nMinAtt; }
  int16_t GetRequestedAtt() const { return m_nReqAtt; }

 protected:
  int32_t m_nLoss120 = 200;
  int32_t m_nLoss120Tab2 = 200;
  int16_t m_nReqAtt = 0;
  int16_t m_nMinAtt = 0;
  int16_t m_nIP3Att = 0;
};

// Nearest integer, halves away from zero, cut to 16 bits as the module data are meant; false
// for a value no 16-bit field can hold (a damaged block).
bool SynNearest16(double x, int32_t* out);
