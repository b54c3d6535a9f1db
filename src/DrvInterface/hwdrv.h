// The receiver-family level of the driver interface: attenuator and RF mode of the preselector
// with gain tracking, test-spectrum access for the self test, temperatures, versions, time,
// signal routing, crosspoint matrix, overload check, the IF section's settings, and the empty
// operations of the family's features this receiver lacks.
#pragma once

#include "DrvInterface/hwdrvdsp.h"

// A forward declaration is enough here, since the class is used only through pointers; code that
// calls it needs the full header.
class CModPreselKZ720;

// Abstract, because SetTVStandard has no body here; a concrete receiver driver must derive from
// it. The three module pointers start null and mean "module missing" until they are filled, so new
// methods need the same null checks as the existing ones. Many overrides are deliberately empty or
// return fixed values, so a call to them succeeds without any effect on hardware.
class CHwDrv : public CHwDrvDSP {
 public:
  // An address, not a version: GetSwVersion reads one byte from it for case 4.
  static constexpr uint32_t kBootFlashVersion = 0xFE000001;
  // Goes through int32_t first so that the value is -2147483648 even where long has 64 bits; a
  // direct cast would give a positive number there.
  static constexpr long kNoTemperature = long(int32_t(0x80000000));

  CHwDrv() = default;

  long Init(CHwDrvClient* rx) override;
  long InitRemoteIF(CHwDrvClient* rx) override;
  void SetDemodFrequency(uint64_t, bool) override {}
  long SetDF(bool, int16_t, uint16_t, long*, long*, long*, uint64_t*) override { return 0; }
  // Accepts 0 to 7: the lower four come from m_nTemperature, the upper four from
  // GetNextTemperature. Other indices give kNoTemperature.
  long GetTemperature(long i) override;
  // Returns 1 when the requested version was found and 0 for an unknown selector or a missing
  // module. The flag is not used, and outputs that do not apply are left as they were, so callers
  // should initialise them.
  long GetSwVersion(long which, bool& flag, long& a, long& b, long& c, long& d, long& e) override;
  long GetMainTemperature() override;
  long SetAttenuator(int16_t att) override;
  long SetRfMode(int16_t mode) override;
  void SetAntennaMute(bool) override {}
  void SetHFLimit(uint32_t) override {}
  void SetHFInput(long) override {}
  void SetVUHFLimit(uint32_t) override {}
  void SetVUHFInput(long) override {}
  void SetAntennaFactor(long) override {}
  uint64_t GetTestFreq(long* level) override;
  // Starts the walk through the test frequencies, which GetNextTestFreq continues; both report 0
  // for frequency and level without a preselector.
  uint64_t GetFirstTestFreq(long* level) override;
  uint64_t GetNextTestFreq(long* level) override;
  long GetFirstTestBandwidth() override;
  long GetNextTestBandwidth() override;
  long CheckForPreselectionError(CTestResult* r) override;
  uint64_t GetHRTime64() override;
  long SetHRTime64(uint64_t ns, bool, uint64_t, bool) override;
  // Time and date are fixed at midnight on 1 January 1970, and the setters below ignore their
  // arguments. Measured data takes its time from GetHRTime64 instead.
  void GetRTCTime(long* h, long* m, long* s) override { *h = *m = *s = 0; }
  void GetRTCDate(long* y, long* m, long* d) override {
    *y = 1970;
    *m = 1;
    *d = 1;
  }
  void SetRTCTime(long, long, long) override {}
  void SetRTCDate(long, long, long) override {}
  long SetIFOutputNCO(uint32_t f) override;
  long SetVideoOutput(long v) override;
  void ResetPPSFeedbackDivider() override {}
  void Set1secNCO(double) override {}
  double RecalcPhaseDiff(uint32_t) override { return 0.0; }
  void SetSignalValid(bool) override {}
  void SetDemodInvFrequency(int16_t) override {}
  void SetDemodInvFreqState(int16_t) override {}
  void SetDDCFrequency(uint32_t, long) override {}
  void SetDDCBandwidth(long, long) override {}
  void SetDDCDemodulation(long, long) override {}
  void SetDDCThreshold(long, long, long) override {}
  void SetDDCVolume(long, long, long, long) override {}
  long GetDDCLevel(long) override { return 0; }
  long GetDDCSampleRate(long) override { return 0; }
  void SetDDCActive(long, long) override {}
  void SetDemodVolume(long, long, long) override {}
  long GetDeviceSerialNumberMB() override { return 0; }
  long GetDeviceModelNumberMB() override { return 0; }
  const char* GetDeviceNameMB() override { return nullptr; }
  long GetDeviceKMatMB() override { return 0; }
  uint32_t GetSerialNumber() override;
  // Reports 1 without tracking anything.
  long TrackPreFilter() override { return 1; }
  // Empty at this level: SetAttenuator and SetRfMode start settling on the DSP object themselves
  // and do not come through here.
  void StartSettling() override {}
  long TrackRxGain(long previous) override;

  // The only operation added here without a default.
  virtual long SetTVStandard(int16_t s) = 0;                                   // 86
  virtual void SetFrefInt(uint64_t) {}                                         // 87
  virtual void SetLCDText(const char*, int16_t, int16_t) {}                    // 88
  virtual long hasLCD() { return 0; }                                          // 89
  virtual void SetFailLed(bool) {}                                             // 90
  virtual void SetReadyLed(bool) {}                                            // 91
  // Declaring this name would hide the base class's SetIFPanBandwidth overloads; the using line
  // that follows keeps them callable on this class.
  virtual long SetIFPanBandwidth(long bw);                                     // 92
  using CHwDrvDSP::SetIFPanBandwidth;
  virtual long SetSynthMode(int16_t) { return 0; }                             // 93
  // Called by GetTemperature for indices 4 to 7. A receiver with more sensors overrides it; the
  // default reports no reading.
  virtual long GetNextTemperature(long) { return kNoTemperature; }             // 94
  virtual void SetIFTestgen(int16_t) {}                                        // 95
  virtual long SetWideband(long) { return 0; }                                 // 96
  virtual long SetIF2Filter(long) { return 0; }                                // 97
  virtual long SetRFConvAtt(long) { return 0; }                                // 98
  // Enters the receiver gain only while m_nWideband is not 0, where TrackRxGain adds 60 to it.
  virtual long GetConversionGainIF2Output() { return 0; }                      // 99

  // From here on the methods are not virtual: a derived class that declares the same name hides
  // them but does not change what calls through a CHwDrv pointer do.
  long SetDemodulation(long mode, uint32_t* a, uint32_t* b);
  long SetIFAttenuation(long v);
  long SetIFPreFilter(long v, bool on);
  long SetIFAmplifier(long v, bool on);
  long SetSignalSourceState(long s);
  long SetDataBlockCountLength(uint32_t count, uint32_t length);
  long GetBlanking();
  long GetMute();
  long SetFpdpMode(int16_t m);
  long GetRemoteIFType();
  const char* GetRemoteIFName();
  CUnit* GetRemoteIFUnit();
  long SetAntenna(long n);
  long SetFpdpOutputSelect(int16_t s);
  const char* GetHostname();
  const char* GetDeviceName();
  // The last value handed to the preselector, not one read back; 0 before the first successful
  // SetAttenuator.
  int16_t GetAttenuator() const { return int16_t(m_nAttenuator); }
  long GetSynthesizerLockStatus() { return 0; }
  void SetBalanceAfTone(long) {}
  long SetDCSMatrix(const X_Y_MATRIX_TYPE<11, 11>* m);
  // Returns a negative figure for ample headroom, 0 for normal driving and a positive one for
  // overload. inputLevel is always written and must not be null.
  long CheckDriving(long level, long* inputLevel);

  // May be null when the module is missing, as may GetIFSection.
  CModPreselKZ720* GetPresel() const { return m_pPresel; }
  CDrvIFSectionIF* GetIFSection() const { return m_pIFSection; }
  uint64_t GetCurrentFrequency() const { return m_nFrequency; }
  long GetWideband() const { return m_nWideband; }

 protected:
  // Set by InitRemoteIF if it is still null at that point.
  CDrvMainboardIF* m_pMainboard = nullptr;
  CDrvIFSectionIF* m_pIFSection = nullptr;
  CModPreselKZ720* m_pPresel = nullptr;
  // Passed to the preselector by GetTestFreq to look up the test spectrum near the current
  // setting.
  uint64_t m_nFrequency = kDefaultFrequency;
  long m_nAttenuator = 0;
  // Filled together by GetMainTemperature, which returns the last of the four.
  int8_t m_nTemperature[4] = {};
  // Nonzero makes TrackRxGain use the conversion gain; the default SetWideband does not change it.
  long m_nWideband = 0;
};
