// The first-LO synthesizer: the 600 MHz loop set by the sweep Syncon's fractional divider, the
// 4224 MHz LO2, the reference section with its OCXO and reference Syncon, the comb generators
// and the test multiplexer, all behind one CPLD on the SPI bus; and the board variant with the
// split OCXO tuning.
#pragma once

#include <cstdint>

#include "DrvModule/ranges.h"
#include "DrvModule/synrfc.h"
#include "OSLayer/timeout.h"

// A sweep timer whose wait can end without the timer's signal; the synthesizer bounds its wait
// for the end of a sweep with it.
// Register frame of a Syncon: the data, most significant byte first, then the register number.
// Returns the frame length; widths by register: 7: 1 byte; 0, 6, 14, 15: 2; 3, 5: 3; 1, 4, 13: 4.
int SynconFrame(uint8_t reg, uint32_t value, uint8_t* out);
// The fractional divider word of the sweep Syncon for a divider value N (N - 1 in 24.40).
uint64_t SynDividerWord(double n);
// Sweep increment word and its shift so that the word fits in 32 bits.
uint32_t SynIncrement(double inc, uint32_t* shift);

class CSynRfc1 : public CSynRfc {
  // The driver programs the test generator directly over the synthesizer's bus and shadow.
  friend class CHwDrvKZ720;

 public:
  static constexpr uint16_t kCPLDBase = 208;
  static constexpr uint32_t kDepExtRef = 0x00000002, kDepDRO = 0x00000100,
                            kDepCal128 = 0x00800000, kDepWarmUp = 0x01000000;
  static constexpr uint16_t kBlkLimits = 17000, kBlkOCXO = 17002, kBlkSpectrum = 17004,
                            kBlkCalOCXO = 18095;
  static constexpr uint32_t kWarmUpUs = 100000000;
  static constexpr uint32_t kSigSweepEnd = CSweepTimer::kSigSweepEnd;
  // Devices behind the CPLD.
  enum : uint16_t { OFF_CTRL = 0, OFF_DAC = 1, OFF_REFSYN = 2, OFF_LO2 = 3, OFF_SWEEPSYN = 4,
                    OFF_COMB = 6, OFF_ADC = 7, OFF_COMBDIV = 11 };

  static const uint32_t m_nWait600[5];
  static const uint16_t m_nGain600Tab[5];
  static const uint32_t m_nFineCombTab[9];
  static const uint32_t m_nFineCombTabCPLD[9];

  CSynRfc1();
  ~CSynRfc1() override = default;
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
  int32_t GetNoiseFigure() override { return 0; }
  int32_t GetModuleGain(long* gain) override {
    *gain = 0;
    return 0;
  }
  int32_t GetModuleGain_FromFreq(long* gain, uint64_t) override { return GetModuleGain(gain); }
  int32_t CheckForErrors(CTestResult*) override { return 0; }

  virtual uint32_t GetFrefInt() { return 128000000; }
  virtual int32_t Enable_LO2(bool on);
  virtual int32_t Enable_LO3(bool on);
  virtual uint64_t Get_Next_SweepLimit(uint64_t f, uint32_t* out);
  virtual CGB1TestSpectrum* GetTestSpectrum() { return &m_TestSpectrum; }
  virtual int32_t SetCalOCXOVal(int32_t v);
  virtual void SweepTimer_Stop();
  virtual void SweepTimer_Start(uint32_t rate, uint32_t ticks);
  // False when the sweep did not end within `us`.
  virtual bool SweepTimer_Wait(uint32_t us = 0xFFFFFFFFu);
  virtual bool SweepAllowed() { return m_pSweepTimer != nullptr; }
  virtual int32_t RefSynconInit();
  virtual int32_t SetDACs(uint16_t dac1, uint16_t dac2);

  // Register level and bring-up.
  int32_t SetMux(int32_t input);
  int32_t SetResetSYN_CPLD(uint16_t set, uint16_t clear);
  int32_t SetGain600(int16_t cls);
  int32_t SetSweepUp(bool up);
  int32_t EnableSweep(bool on);
  int32_t SetNDivider(double n);
  int32_t SetSweepIncrement(double inc);
  void SetSweepTimer(CSweepTimer* t) { m_pSweepTimer = t; }
  int32_t SweepSynconInit();
  int32_t SetRef(int16_t mode);
  int32_t SetRefExt(int32_t ext) {
    SetRef(ext ? 0 : 1);
    return 0;
  }
  int32_t SetCal128(int16_t mode);
  int32_t SetFineComb(int16_t n);
  int32_t SetCalOCXOStore(int32_t year, int32_t month, int32_t day);
  void GetCalOCXOValues(long* value, long* year, long* month, long* day) const;
  int32_t SetDRO(bool on, int16_t tuning);
  int32_t SetLO3Amp(bool on) { return Enable_LO3(on); }
  int32_t Set_640MHz_Output(bool on);
  int32_t GetOCXOTemperature() const { return m_nOCXOTemp; }

  // State, for the driver interface and tests.
  uint16_t GetControlWord() const { return m_nCtrl; }
  uint16_t GetLO2Word() const { return m_nLO2Word; }
  uint32_t GetSynReg(int reg) const;
  double GetN() const { return m_lfN; }
  double GetF() const { return m_lfF; }
  int32_t GetSettleClass() const { return m_nSettleClass; }
  uint16_t GetOCXOValue() const { return m_nDac1; }
  bool IsWarmedUp() const { return m_nWarmedUp != 0; }
  bool IsLO2On() const { return m_nLO2On != 0; }
  int32_t GetSweepTimeouts() const { return m_nSweepTimeouts; }
  long GetUtune600Lower() const { return m_nUtune600Lo; }
  long GetUtune600Upper() const { return m_nUtune600Hi; }
  long GetUtune4224Lower() const { return m_nUtune4224Lo; }
  long GetUtune4224Upper() const { return m_nUtune4224Hi; }

 protected:
  int32_t WriteDev(uint16_t off, const uint8_t* data, int n, int32_t clock);
  int32_t WriteSyncon(uint16_t off, uint8_t reg, uint32_t value);
  // Sweep Syncon register with a shadow: written when changed (or always), shadow on success.
  int32_t PutSyn(uint8_t reg, uint32_t value, bool always = false);
  int32_t PutCtrl(uint16_t word, int32_t clock, bool always = false);
  int32_t PutLO2(uint16_t word);
  int32_t Retune(bool lo);
  int32_t FullRetune(double n, const SYNTAB_ROW& row, uint16_t cls, bool lo2);
  void Depend(uint32_t bit, bool on) { SetDepend(on ? (m_nDepend | bit) : (m_nDepend & ~bit)); }
  void DrainSweepEnd();
  int32_t LimitFromRaw(uint16_t raw) const;

  alignas(16) unsigned char m_cTx[16] = {};  // one transfer buffer: the bus sees one address
  uint16_t m_nCtrl = 0;
  long m_nUtune600Lo = 0, m_nUtune600Hi = 0, m_nUtune4224Lo = 0, m_nUtune4224Hi = 0;
  uint16_t m_nDac1 = 2048;
  uint16_t m_nDac2 = 1024;
  int32_t m_nSynClock = 4000000;
  uint32_t m_nSyn1 = 0, m_nSyn3 = 0, m_nSyn4 = 0, m_nSyn5 = 0, m_nSyn13 = 0, m_nSyn14 = 0;
  uint16_t m_nLO2Word = 0;
  int32_t m_nSettleClass = 0;
  CSweepTimer* m_pSweepTimer = nullptr;
  double m_lfN = 0.0;
  double m_lfF = 0.0;
  int32_t m_nOCXOTemp = 25;
  int32_t m_nCalYear = 1, m_nCalMonth = 1, m_nCalDay = 1;
  CGB1TestSpectrum m_TestSpectrum;
  CTimeout m_WarmUp;
  int32_t m_nWarmedUp = 0;
  int16_t m_nLO2Tune = 0;
  int32_t m_nLO2On = 0;
  int32_t m_nMuxInput = 0;
  int32_t m_nSweepTimeouts = 0;
};

