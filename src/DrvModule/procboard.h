// The processor board as a module: the LAN module, the board's host and device names, the
// trace server, the status LEDs, the audio and auxiliary-output operations (filled in by the
// mainboard) and the sweep timer the first-LO synthesizer times its sweeps with.
//
// CModProc8260 uses timer 3 as tick and timers 1/2 as counter ("IntTimer2"); CModProcKZ720VX
// timer 1 as tick and 3/4 as counter ("IntTimer4") and two LEDs on port A; CModProcKZ720 puts
// the LEDs on port B.
#pragma once

#include <cstdint>

#include "DrvModule/lanmodule.h"
#include "DrvModule/module.h"
#include "OSLayer/signal.h"

class CModProc8260;

inline constexpr SIGNAL_ROOT_TYPE kSigSweepTimer = 0x320000;

class CSweepTimer8260 : public CSweepTimer {
 public:
  void SweepTimer_Start(uint32_t rateHz, uint32_t ticks) override;
  void SweepTimer_Stop() override;
  void SweepTimer_Wait() override;
  void SetProc(CModProc8260* p) { m_pProc = p; }
  CModProc8260* GetProc() const { return m_pProc; }

 private:
  CModProc8260* m_pProc = nullptr;
};

// Sent by the timer's interrupt process: 1 for timer 2, 3 for timer 4.
class CTimerSignal : public CSignal {
 public:
  explicit CTimerSignal(uint32_t timer) : CSignal(kSigSweepTimer), m_nTimer(timer) {}
  uint32_t m_nTimer;
};

class CModProc8260 : public CModuleVN460 {
 public:
  static constexpr uint32_t kImmr = 0xF0000000u;
  // Processor registers (offsets from IMMR).
  static constexpr uint32_t kPDIRA = 0x10D00, kPortStride = 0x20;
  static constexpr uint32_t kPDIR = 0x00, kPPAR = 0x04, kPSOR = 0x08, kPODR = 0x0C, kPDAT = 0x10;
  static constexpr uint32_t kTGCR1 = 0x10D80, kTGCR2 = 0x10D84;
  static constexpr uint32_t kTMR1 = 0x10D90, kTMR2 = 0x10D92, kTMR3 = 0x10DA0, kTMR4 = 0x10DA2;
  static constexpr uint32_t kTRR = 4, kTCN = 12;
  static constexpr uint32_t kTER1 = 0x10DB0, kTER2 = 0x10DB2, kTER3 = 0x10DB4, kTER4 = 0x10DB6;
  static constexpr uint32_t kSIMR_L = 0x10C20;
  static constexpr int kHostNameLen = 100, kDeviceNameLen = 12;

  CModProc8260();
  // The LAN module is the processor module's own (made by its factory).
  ~CModProc8260() override;

  static CModule* CreateModule(CUnit* unit, BUS_TYPE bus, CEEProm::EEPromTypes type, long address,
                               MODULEDATA_IDENT_TYPE* ident);

  int32_t Init() override;
  MODULE_ERROR_TYPE GetModuleError() override;

  virtual void HWReset() {}
  virtual void SetVolume(long) {}
  virtual void SetAudioMute(bool) {}
  virtual void SetBalance(long) {}
  virtual void SetFreq(uint64_t) {}
  virtual void SetCtrlPort(uint16_t) {}
  virtual void SetCOR(bool) {}
  virtual void SetFPGARegisters(uint32_t, uint32_t, uint32_t, uint32_t) {}
  virtual void GetFPGARegisters(uint32_t, uint32_t, uint32_t) {}
  virtual CRemoteIFFastEthernet* GetRemoteIF(uint32_t) { return m_pLan; }
  virtual uint32_t GetIPTraceServer();
  virtual int32_t SetIPTraceServer(uint32_t address);
  virtual void SetResetLED(uint16_t set, uint16_t reset) {}
  virtual void InitSweepTimerConfig();
  virtual void SweepTimer_Start(uint32_t rateHz, uint32_t ticks);
  virtual void SweepTimer_Stop();
  virtual void SweepTimer_Wait();
  virtual CSweepTimer* GetSweepTimer() { return &m_SweepTimer; }

  void SetLan(CRemoteIFFastEthernet* lan) { m_pLan = lan; }
  const char* GetHostname() const { return m_szHostName; }
  const char* GetDeviceName() const { return m_szDeviceName; }
  uint32_t GetSerialNumber() const;
  const char* GetIFName() const;
  int32_t GetIFUnit() const;
  uint32_t GetBusClock() const { return m_nBusClock; }

  static os::Pid m_WaitingProcess;

 protected:
  // Factory body shared by the processor classes.
  static CModule* Create(CModProc8260* m, CUnit* unit, BUS_TYPE bus, CEEProm::EEPromTypes type,
                         long address, MODULEDATA_IDENT_TYPE* ident, const char* name);
  uint32_t Port(int port, uint32_t reg) const { return m_nImmr + kPDIRA + uint32_t(port) * kPortStride + reg; }
  void GpioOut(int port, uint32_t mask, bool high);
  void BuildNames();
  // The device serial number kept in the board's EEPROM (module-data block 18032, u32 at 8).
  static constexpr uint16_t kBlockSerial = 18032;
  static void IntTimer2();
  static void IntTimer4();
  static void SendTimerSignal(uint32_t timer);
  // The sweep tick: a prescaler timer clocks a cascaded pair (high and low timer) that counts
  // the ticks. The boards use different timers for these roles.
  struct SweepTimers {
    uint32_t preGcr, preTmr, preTer;
    uint32_t pairGcr, pairTer, pairHighTmr, pairLowTmr;
  };
  void StartSweepTimers(const SweepTimers& t, uint32_t rateHz, uint32_t ticks);

  CSweepTimer8260 m_SweepTimer;
  uint8_t m_aSerial[4] = {};   // little-endian, as stored
  uint32_t m_nImmr = kImmr;
  uint32_t m_nBusClock = 0;
  CRemoteIFFastEthernet* m_pLan = nullptr;
  char m_szHostName[kHostNameLen] = {};
  char m_szDeviceName[kDeviceNameLen] = {};
  os::Pid m_nIntProc = 0;
};

class CModProcKZ720VX : public CModProc8260 {
 public:
  static CModule* CreateModule(CUnit* unit, BUS_TYPE bus, CEEProm::EEPromTypes type, long address,
                               MODULEDATA_IDENT_TYPE* ident);
  int32_t Init() override;
  void InitSweepTimerConfig() override;
  void SweepTimer_Start(uint32_t rateHz, uint32_t ticks) override;
  void SweepTimer_Stop() override;
  void SweepTimer_Wait() override;
  void SetResetLED(uint16_t set, uint16_t reset) override;

 protected:
  void LedLine(int port, uint32_t led1, uint32_t led2, uint16_t set, uint16_t reset);
};

class CModProcKZ720 : public CModProcKZ720VX {
 public:
  static CModule* CreateModule(CUnit* unit, BUS_TYPE bus, CEEProm::EEPromTypes type, long address,
                               MODULEDATA_IDENT_TYPE* ident);
  int32_t Init() override;
  void SetResetLED(uint16_t set, uint16_t reset) override;
};
