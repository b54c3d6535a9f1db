// Module bases: CModule (identity, EEPROM location, test points, dependency word),
// CModuleVN460 (buses, module data, test converter), CModRFPath (signal-path defaults),
// CModPresel and CRemoteIF defaults, and the sweep-timer interface.
#pragma once

#include <cstdint>

#include "DrvLowLevel/bus.h"
#include "DrvLowLevel/eeprom.h"
#include "DrvModule/moddata.h"
#include "DrvModule/testpoints.h"

class CUnit;
class CTestResult;

// A module's error state {error type, device-dependent code, value}, as the error record of the
// remote control carries it; {0, 0, 0} is no error.
struct MODULE_ERROR_TYPE {
  int32_t m_nType;
  int32_t m_nCode;
  int32_t m_nValue;
};

class CModule {
 public:
  static constexpr int32_t kMaxTestpoints = 40;
  static constexpr uint16_t kTestpointBlock = 18000;

  CModule();
  virtual ~CModule();
  CModule(const CModule&) = delete;
  CModule& operator=(const CModule&) = delete;

  virtual int32_t MeasureTestpoint(int32_t index) { return 0; }
  virtual void GetCurrentLimits(int32_t index, long* lower, long* upper) {}
  virtual void ConfigureTestpoint();
  virtual void SortTestpoints();
  virtual int32_t Init() = 0;
  virtual int32_t CheckNextTestpoint(uint32_t word, CTestpoint** tp);
  virtual void SetDepend(uint32_t word);
  virtual MODULE_ERROR_TYPE GetModuleError() = 0;
  virtual void TPStateChanged(int32_t state, CTestpoint* tp);
  virtual void SetCreate(CUnit* unit, BUS_TYPE bus, CEEProm::EEPromTypes type, int32_t address,
                         const MODULEDATA_IDENT_TYPE* ident);

  // Identity.
  uint32_t GetPartNumber() const { return m_Ident.PartNumber(); }
  uint8_t GetPartNumber2() const { return m_Ident.PartNumber2(); }
  uint8_t GetHwCode() const { return m_Ident.HwCode(); }
  uint16_t GetProductIndex() const { return m_Ident.ProductIndex(); }
  uint32_t GetSerialNumber() const { return m_Ident.SerialNumber(); }
  uint16_t GetProductDate() const { return m_Ident.ProductDate(); }
  const char* GetModuleName() const {
    return reinterpret_cast<const char*>(m_Ident.m_aRaw + MODULEDATA_IDENT_TYPE::kNameOffset);
  }
  void SetIdentifier(const MODULEDATA_IDENT_TYPE* ident);
  MODULEDATA_IDENT_TYPE GetIdentifier() const { return m_Ident; }
  MODULEDATA_IDENT_TYPE* pGetIdentifier() { return &m_Ident; }

  // Location and state.
  void SetDevAddr(int32_t a) { m_nDevAddr = a; }
  int32_t GetDevAddr() const { return m_nDevAddr; }
  void SetUnit(CUnit* u) { m_pUnit = u; }
  CUnit* GetUnit() const { return m_pUnit; }
  BUS_TYPE GetBusType() const { return m_BusType; }
  CEEProm::EEPromTypes GetEEPromType() const { return m_EEPromType; }
  void SetStatus(int32_t s) { m_nStatus = s; }
  int32_t GetStatus() const { return m_nStatus; }
  uint32_t GetDepend() const { return m_nDepend; }
  bool GetDefective() const { return m_bDefective; }
  void SetDefective(bool on);
  bool IsInitialized() const { return m_nInitialized != 0; }
  void SetInitialized() { m_nInitialized = 1; }
  bool IsEEPromAvailable() const { return m_EEPromType != CEEProm::EEPROM_NONE; }
  void SetEEPromUnAvailable() { m_EEPromType = CEEProm::EEPROM_NONE; }

  // Module data, through the unit's reader, accessor and mirror.
  int32_t ReadModuleData();
  int32_t ParseModuleData(int32_t type, int32_t start, MODULEDATA_BLOCK_UNION** found);
  int32_t AppendOrOverwriteBlock(MODULEDATA_BLOCK_UNION* block);

  // Test points.
  bool AddTestpoint(CTestpoint* tp);
  int32_t GetTestpointCount() const { return m_nTestpoints; }
  CTestpoint* GetTestpoint(int32_t index) const;
  CTestpoint* GetTestpoint(const char* name) const;
  CTestpoint* GetTestpointAt(int32_t i) const { return i >= 0 && i < m_nTestpoints ? m_apTestpoints[i] : nullptr; }
  // Module-data blocks refused as malformed since start-up.
  int32_t GetRefusedBlocks() const { return m_nRefusedBlocks; }

 protected:
  void RefuseBlock(const MODULEDATA_BLOCK_UNION* block, const char* why);

  CUnit* m_pUnit = nullptr;
  MODULEDATA_IDENT_TYPE m_Ident;
  int32_t m_nDevAddr = -1;
  CEEProm::EEPromTypes m_EEPromType = CEEProm::EEPROM_TYPE2;
  BUS_TYPE m_BusType = BUS_SPI;
  int32_t m_nNextTestpoint = 0;
  int32_t m_nTestpoints = 0;
  CTestpoint* m_apTestpoints[kMaxTestpoints] = {};
  int32_t m_nStatus = 3;
  uint32_t m_nDepend = 0;
  bool m_bDefective = false;
  int32_t m_nInitialized = 0;
  int32_t m_nRefusedBlocks = 0;
};

// The body of the module classes' factories: the module's name goes into the identity block it
// is created with, then the module records that block and where its EEPROM sits.
template <class T>
CModule* CreateNamedModule(const char* name, CUnit* unit, BUS_TYPE bus, CEEProm::EEPromTypes type, long address,
                           MODULEDATA_IDENT_TYPE* ident) {
  T* m = new T;
  ident->SetName(name);
  m->SetCreate(unit, bus, type, int32_t(address), ident);
  return m;
}

class CModuleVN460 : public CModule {
 public:
  static constexpr uint16_t kTestconverterBlock = 18010;

  CModuleVN460() = default;
  ~CModuleVN460() override = default;
  int32_t Init() override;
  virtual int32_t ConfigureTestconverter();
  virtual uint32_t ReadMAX192_147(uint16_t address, uint8_t channel);
  virtual uint32_t ReadAD7490(uint16_t address, uint8_t channel);

  void SetSPIClockTestconverter(int32_t hz) { m_nTCClock = hz; }
  int32_t GetSPIClockTestconverter() const { return m_nTCClock; }
  int32_t Raw2mV(int32_t reading) const;
  int32_t GetTCGain() const { return m_nTCGain; }
  int32_t GetTCOffset() const { return m_nTCOffset; }
  CBus* GetSPIBus() const { return m_pSPIBus; }
  CBus* GetHostBus() const { return m_pHostBus; }

 protected:
  int32_t m_nTCGain = 65536;
  int32_t m_nTCOffset = 0;
  CBus* m_pSPIBus = nullptr;
  CBus* m_pHostBus = nullptr;
  int32_t m_nTCClock = 1600000;
};

class CModRFPath : public CModuleVN460 {
 public:
  ~CModRFPath() override = default;
  virtual int32_t SetFrequency(uint64_t f) = 0;
  virtual int32_t StartFrequencySetting(uint64_t f) { return SetFrequency(f); }
  virtual void CompleteFrequencySetting() {}
  virtual void WaitForSettling() {}
  virtual int32_t CheckBestPreFilter(int32_t) { return 0; }
  virtual int32_t SetBestPreFilter(int32_t) { return 0; }
  virtual int32_t GetPreFilterDelay() { return 0; }
  virtual int32_t GetGroupDelay(uint64_t) { return 0; }
  virtual void SetBroadbandMode(int16_t) {}
  virtual int32_t GetNoiseFigure() { return 0; }
  virtual int32_t GetModuleGain(long* gain) = 0;
  virtual int32_t GetModuleGain_FromFreq(long* gain, uint64_t f) = 0;
  virtual void SetTemperature(int32_t t) { m_nTemperature = t; }
  virtual int32_t CheckForErrors(CTestResult* result) = 0;
  virtual void SetHFLimit(uint32_t f) { m_nHFLimit = f; }
  virtual void SetVUHFLimit(uint32_t f) { m_nVUHFLimit = f; }
  virtual void ResetLogDetector() {}
  virtual int32_t GetFirstTestBandwidth() { return 0; }
  virtual int32_t GetNextTestBandwidth() { return 0; }

  uint32_t GetHFLimit() const { return m_nHFLimit; }
  uint32_t GetVUHFLimit() const { return m_nVUHFLimit; }
  int32_t GetTemperature() const { return m_nTemperature; }

 protected:
  uint32_t m_nHFLimit = 0;
  uint32_t m_nVUHFLimit = 3600000000u;
  int32_t m_nTemperature = 25;
};

class CModPresel : public CModRFPath {
 public:
  virtual void SetBandwidth(long) {}
  virtual void SetIFPanBandwidth(long) {}
  virtual void SetHFInput(int16_t) {}
  virtual void SetAntennaMute(bool) {}
  virtual void SetVUHFInput(int16_t) {}
  virtual int32_t GetOutputLevel() { return -2000; }
};

// The LAN module's base: every setting defaults to nothing done.
class CRemoteIF : public CModuleVN460 {
 public:
  MODULE_ERROR_TYPE GetModuleError() override;
  virtual const char* GetIFName() { return m_szIFName; }
  virtual CUnit* GetUnit() { return m_pUnit; }
  virtual int32_t GetRemoteIFType() { return m_nIFType; }
  virtual const uint8_t* GetEthernetAddress() { return nullptr; }
  virtual const char* GetLanAddress() { return nullptr; }
  virtual const char* GetLanGateway() { return nullptr; }
  virtual const char* GetLanSubnetmask() { return nullptr; }
  virtual uint32_t GetLanPort() { return 0; }
  virtual int16_t GetLanAutoConfig() { return 0; }
  virtual int32_t SetLanAddress(const signed char*) { return 0; }
  virtual int32_t SetLanGateway(const signed char*) { return 0; }
  virtual int32_t SetLanSubnetmask(const signed char*) { return 0; }
  virtual int32_t SetLanPort(uint32_t) { return 0; }
  virtual int32_t SetLanAutoConfig(int16_t) { return 0; }

 protected:
  char m_szIFName[16] = {};
  int32_t m_nIFType = 0;
};

// The sweep timer the synthesizer waits on; the processor board implements it.
class CSweepTimer {
 public:
  static constexpr uint32_t kSigSweepEnd = 0x320000;   // the end of the count, to the starter
  static constexpr uint32_t kForever = 0xFFFFFFFFu;
  virtual ~CSweepTimer() = default;
  virtual void SweepTimer_Start(uint32_t rateHz, uint32_t ticks) = 0;
  virtual void SweepTimer_Stop() = 0;
  virtual void SweepTimer_Wait() = 0;
  // Waits at most `us` microseconds for the end of the count (kForever: as SweepTimer_Wait);
  // true when it came. The timer reports the end to the process that started it.
  virtual bool SweepTimer_WaitFor(uint32_t us);
  // Drops a report that came after its wait had given up, so that it cannot end the next
  // sweep early.
  virtual void SweepTimer_Drain();
};
