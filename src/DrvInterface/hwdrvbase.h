// The driver interface: the one door through which the receiver reaches the hardware. A chain
// of four classes, each adding what its level knows: CHwDrvBase (the interface, processor-board
// and LAN-module forwarding, raw EEPROM access, time check) <- CHwDrvDSP (IF DSP) <- CHwDrv
// (receiver family) <- CHwDrvKZ720 (this receiver).
#pragma once

#include <cstdint>
#include <memory>

#include "DrvInterface/drvmodules.h"
#include "DrvModule/module.h"
#include "database/datatypes/xymatrix.h"

class CUnit;
class CTestResult;

// Abstract base of the chain. Module pointers stay null until a start-up call has found the
// modules, and the forwarders test them on each call. Unit, board and LAN module are borrowed;
// only the two adapters belong to this object.
class CHwDrvBase {
 public:
  // Results of the driver itself (the modules' own results pass through unchanged).
  static constexpr long kErrNoModule = 0x920000;   // the operation's module is missing
  // Also the answer when no unit has been set, since no module can then be found at the address.
  static constexpr long kErrEEPromType = 0x920001; // raw EEPROM: no such type or module
  // Returned as well for a null buffer with a nonzero length and when the temporary buffer cannot
  // be allocated.
  static constexpr long kErrEEPromRange = 0x920002;  // raw EEPROM: outside the part
  // Comes only from SetEEProm, before anything has been written.
  static constexpr long kErrEEPromIdent = 0x920003;  // raw EEPROM: write would break the identity
  // Start value of m_nBaseFreq.
  static constexpr uint64_t kDefaultFrequency = 98500000;
  // Greatest age in microseconds, 0.1 s, at which ChkHRTime64 accepts a reference in check mode.
  static constexpr uint64_t kCheckWindowUs = 100000;

  CHwDrvBase() = default;
  // Virtual, so that deleting a driver through a base pointer also runs the destructors of the
  // derived levels.
  virtual ~CHwDrvBase() = default;
  // A copy's m_pMainboardOps could point to an adapter owned by the original and would dangle once
  // that one is gone.
  CHwDrvBase(const CHwDrvBase&) = delete;
  CHwDrvBase& operator=(const CHwDrvBase&) = delete;

  // ---- the virtual operations, in slot order ----
  virtual long Init(CHwDrvClient* rx) = 0;                                          // 1
  virtual long SetFrequency(uint64_t f, bool fast) = 0;                             // 2
  virtual void SetDemodFrequency(uint64_t f, bool fast) = 0;                        // 3
  virtual long SetRefExt(long ext) = 0;                                             // 4
  // An implementation must also store its result in m_nLastRxGain: CHwDrvDSP::TrackDSPValues
  // ignores the returned value and compares that field before and after the call.
  virtual long GetReceiverGain() = 0;                                               // 5
  // Gives the stored value without working out the gain again, so it is only as recent as the last
  // update of the field.
  virtual long GetLastReceiverGain() { return m_nLastRxGain; }                      // 6
  // By default the panorama uses the gain of the receive path. It goes through the virtual
  // GetReceiverGain, so whatever that updates is updated here too.
  virtual long GetReceiverGainForIFPan() { return GetReceiverGain(); }              // 7
  virtual long GetReceiverNoiseFigure() = 0;                                        // 8
  virtual long GetReceiverGroupDelay(uint64_t f) = 0;                               // 9
  // The result is not a plain status: CHwDrvDSP returns an extra value delivered by the DSP, and
  // kErrNoModule only when there is no DSP.
  virtual long SetPScan(bool on, int16_t step, int32_t* a, int32_t* b, uint64_t* c) = 0;  // 10
  virtual uint64_t Get_Next_SweepLimit(uint64_t f, uint32_t* time) = 0;             // 11
  virtual long SetDF(bool, int16_t, uint16_t, long*, long*, long*, uint64_t*) = 0;  // 12
  virtual long SetIFPanStep(int16_t a, int16_t b, int32_t* c, int32_t* d, uint64_t* e) = 0;  // 13
  virtual long SetIFPanBandwidth(long bw, int32_t* a, int32_t* b, uint64_t* c) = 0; // 14
  virtual long SetIFPanAverage(uint16_t mode) = 0;                                  // 15
  // In CHwDrvDSP the result tells how the gain tracking after the change went; the DSP's own
  // result of setting the bandwidth is not passed on.
  virtual long SetBandwidth(long bw, uint32_t* a, uint32_t* b) = 0;                 // 16
  virtual long Discharge() = 0;                                                     // 17
  virtual long GetTemperature(long i) = 0;                                          // 18
  virtual long GetSwVersion(long which, bool& flag, long& a, long& b, long& c, long& d,
                            long& e) = 0;                                           // 19
  virtual long GetMainTemperature() = 0;                                            // 20
  virtual long SetTemperature(long t) = 0;                                          // 21
  virtual void Abort() = 0;                                                         // 22
  virtual long SetAttenuator(int16_t att) = 0;                                      // 23
  virtual long SetRfMode(int16_t mode) = 0;                                         // 24
  virtual void SetAntennaMute(bool on) = 0;                                         // 25
  virtual void SetHFLimit(uint32_t f) = 0;                                          // 26
  virtual void SetHFInput(long i) = 0;                                              // 27
  virtual void SetVUHFLimit(uint32_t f) = 0;                                        // 28
  virtual void SetVUHFInput(long i) = 0;                                            // 29
  virtual void SetAntennaFactor(long k) = 0;                                        // 30
  virtual long GetTestLevel() = 0;                                                  // 31
  virtual uint64_t GetTestFreq(long* level) = 0;                                    // 32
  virtual uint64_t GetFirstTestFreq(long* level) = 0;                               // 33
  virtual uint64_t GetNextTestFreq(long* level) = 0;                                // 34
  virtual long GetFirstTestBandwidth() = 0;                                         // 35
  virtual long GetNextTestBandwidth() = 0;                                          // 36
  virtual long TestGeneratorOn(bool comb) = 0;                                      // 37
  virtual long TestGeneratorComb() = 0;                                             // 38
  virtual long TestGeneratorOff() = 0;                                              // 39
  virtual long CheckForSignalPathError(CTestResult* r) = 0;                         // 40
  virtual long CheckForPreselectionError(CTestResult* r) = 0;                       // 41
  // Only stores the range. The order of lo and hi is not checked, so users of the two getters must
  // not take lo <= hi for granted.
  virtual void SetTestFreqRange(uint64_t lo, uint64_t hi) {                         // 42
    m_nTestFreqLow = lo;
    m_nTestFreqHigh = hi;
  }
  virtual uint64_t GetHRTime64() = 0;                                               // 43
  virtual long SetHRTime64(uint64_t ns, bool, uint64_t, bool) = 0;                  // 44
  virtual void GetRTCTime(long* h, long* m, long* s) = 0;                           // 45
  virtual void GetRTCDate(long* y, long* m, long* d) = 0;                           // 46
  virtual void SetRTCTime(long h, long m, long s) = 0;                              // 47
  virtual void SetRTCDate(long y, long m, long d) = 0;                              // 48
  virtual long ResynchronizeTimestamp() = 0;                                        // 49
  virtual long SetIFOutputNCO(uint32_t f) = 0;                                      // 50
  virtual long SetVideoOutput(long v) = 0;                                          // 51
  virtual long SetCalOCXOVal(long v) = 0;                                           // 52
  virtual long SetCalOCXOStore(long year, long month, long day) = 0;                // 53
  virtual long GetCalOCXOValues(long* v, long* y, long* m, long* d) = 0;            // 54
  virtual void ResetPPSFeedbackDivider() = 0;                                       // 55
  virtual void Set1secNCO(double) = 0;                                              // 56
  virtual double RecalcPhaseDiff(uint32_t) = 0;                                     // 57
  virtual void SetSignalValid(bool) = 0;                                            // 58
  virtual void SetDemodInvFrequency(int16_t) = 0;                                   // 59
  virtual void SetDemodInvFreqState(int16_t) = 0;                                   // 60
  virtual void SetDDCFrequency(uint32_t, long) = 0;                                 // 61
  virtual void SetDDCBandwidth(long, long) = 0;                                     // 62
  virtual void SetDDCDemodulation(long, long) = 0;                                  // 63
  virtual void SetDDCThreshold(long, long, long) = 0;                               // 64
  virtual void SetDDCVolume(long, long, long, long) = 0;                            // 65
  virtual long GetDDCLevel(long) = 0;                                               // 66
  virtual long GetDDCSampleRate(long) = 0;                                          // 67
  virtual void SetDDCActive(long, long) = 0;                                        // 68
  virtual void SetDemodVolume(long, long, long) = 0;                                // 69
  virtual long GetDeviceSerialNumberMB() = 0;                                       // 70
  virtual long GetDeviceModelNumberMB() = 0;                                        // 71
  virtual const char* GetDeviceNameMB() = 0;                                        // 72
  virtual long GetDeviceKMatMB() = 0;                                               // 73
  virtual uint32_t GetSerialNumber() = 0;                                           // 74
  // Needs SetUnit first, unless the board is already known. Returns 1 or 0 for found or not,
  // unlike the operations that return 0 for success.
  virtual long InitRemoteIF(CHwDrvClient* rx);                                      // 75
  // CHwDrvDSP calls this after each change of scan, panorama bandwidth, bandwidth or demodulation
  // and ignores the result. Where the gain is tracked too, this comes first, so that the gain is
  // read with the filter already adjusted.
  virtual long TrackPreFilter() = 0;                                                // 76
  virtual void StartSettling() = 0;                                                 // 77
  // Receives writes to register 127 from SetFPGARegisters. The default swallows them and reports
  // success; a derived class overrides it to act on them.
  virtual long SetFPGARegistersDbgHook(uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }  // 78
  // With check set, answers 1 when ref lies at most kCheckWindowUs in the past, else 0. Without
  // it, moves hrTime forward by the time passed since ref and answers 1. The time base and ref are
  // in microseconds and hrTime in nanoseconds: 250 us passed adds 250000.
  virtual long ChkHRTime64(uint64_t* hrTime, bool check, uint64_t ref);             // 79

  // ---- non-virtual ----
  void SetUnit(CUnit* unit) { m_pUnit = unit; }
  CUnit* GetUnit() const { return m_pUnit; }
  // Turns one packed byte into its decimal value: 0x59 gives 5 * 10 + 9 = 59. Digits above 9 are
  // not rejected, so 0x1A gives 20.
  static long BCD2Dec(uint8_t v) { return long(v >> 4) * 10 + (v & 15); }

  // Processor board.
  long SetHWReset();
  long SetVolume(long v);
  long SetBalance(long v);
  long SetAudioFrequencyMute(long v);
  long Freq2Aux(uint64_t f);
  long SetCtrlPort(long v);
  long COROn();
  long COROff();
  long GetFPGARegisters(uint32_t a, uint32_t reg, uint32_t b);
  long SetFPGARegisters(uint32_t a, uint32_t reg, uint32_t b, uint32_t c);
  MODULE_ERROR_TYPE SetIPTraceServer(uint32_t address);

  // LAN module (null texts and 0 without one).
  const uint8_t* GetEthernetAddress();
  const char* GetLanAddress();
  const char* GetLanGateway();
  const char* GetLanSubnetmask();
  uint32_t GetLanPort();
  int16_t GetLanAutoConfig();
  long SetLanAddress(const signed char* a);
  long SetLanGateway(const signed char* a);
  long SetLanSubnetmask(const signed char* a);
  long SetLanPort(uint32_t p);
  long SetLanAutoConfig(int16_t m);

  // Raw EEPROM access: bits 12-15 of the address word the EEPROM type, bits 0-11 the device.
  long GetEEProm(long addressWord, long offset, uint32_t length, uint8_t* buffer);
  // Refuses a write that would leave the identity block at the start of the part invalid. The data
  // may cross the end of that block.
  long SetEEProm(long addressWord, long offset, uint32_t length, const uint8_t* buffer);

  // Folds one more proposal into limit and time, keeping the smallest nonzero value of each. Start
  // both at 0 and call it once per source.
  static void CheckNextSweepLimit(uint64_t& limit, uint32_t& time, uint64_t newLimit, uint32_t newTime);

  CRemoteIF* GetRemoteIF() const { return m_pRemoteIF; }
  CModule* GetProcBoard() const { return m_pProcBoard; }
  // May be an adapter rather than the board object itself, so do not compare it with GetProcBoard.
  // Null until InitRemoteIF has found a usable board.
  CDrvMainboardIF* GetMainboardOps() const { return m_pMainboardOps; }
  uint64_t GetTestFreqLow() const { return m_nTestFreqLow; }
  uint64_t GetTestFreqHigh() const { return m_nTestFreqHigh; }

 protected:
  // How the driver reaches a module's operations: the module itself when it takes the
  // interface, else an adapter kept by the driver for this receiver's class; null otherwise.
  CDrvMainboardIF* MainboardOpsOf(CModule* m);
  // Asking for a second module that needs an adapter destroys the first one's adapter, so hold on
  // to the result only while the module stays the same.
  CDrvIFSectionIF* IFSectionOpsOf(CModule* m);

  // The module at an EEPROM location, null when the unit has none there.
  CModule* ModuleAt(long eepromType, long device) const;
  // Splits and checks the address word for both directions: 0x30A0 means type 3, device 0x0A0.
  // type and device are filled even on failure; bus may be used only when the result is 0.
  long CheckEEPromAccess(long addressWord, long offset, uint32_t length, CBus** bus, long* type,
                         long* device) const;

  // Borrowed, not deleted here. While it is null, modules cannot be looked up and raw EEPROM
  // access fails.
  CUnit* m_pUnit = nullptr;
  // Set by InitRemoteIF; the LAN forwarders test it on each call.
  CRemoteIF* m_pRemoteIF = nullptr;
  // InitRemoteIF looks the board up only while this is null, so a value set earlier by a derived
  // class is kept.
  CModule* m_pProcBoard = nullptr;
  // Points either to the board itself or to m_pMainboardAdapter, and so must not be deleted
  // through this pointer.
  CDrvMainboardIF* m_pMainboardOps = nullptr;
  uint64_t m_nBaseFreq = kDefaultFrequency;
  // Gain the DSP level works with: TrackRxGain sends this field to the DSP, and a change in it
  // triggers the re-application of gain control and squelch.
  long m_nLastRxGain = 0;
  uint64_t m_nTestFreqLow = 0;
  // Together with the low end of 0 this gives a start range of 0 to 40000000000, in force until
  // SetTestFreqRange is called.
  uint64_t m_nTestFreqHigh = 40000000000ull;

 private:
  // Deleted through the interface type, which therefore needs a virtual destructor.
  std::unique_ptr<CDrvMainboardIF> m_pMainboardAdapter;
  // The module the adapter was built for. Only the address is compared, so it tells modules apart
  // only while they stay alive.
  CModule* m_pMainboardAdapted = nullptr;
  std::unique_ptr<CDrvIFSectionIF> m_pIFSectionAdapter;
  // Same role for the IF section adapter.
  CModule* m_pIFSectionAdapted = nullptr;
};
