// The unit: the device as the firmware sees it. It owns the buses, the module-EEPROM accessor
// with its mirror buffer, the module-data reader, the module instances and the test-point
// lists; it finds the modules at start-up and schedules their test points.
#pragma once

#include <cstdint>

#include "DrvLowLevel/bus.h"
#include "DrvLowLevel/eeprom.h"
#include "DrvModule/hwreport.h"
#include "DrvModule/moddata.h"
#include "DrvModule/module.h"
#include "kernel/os.h"

class CHwDrvBase;
class CHostBus8260;
class CI2c8260;
class CSPI_KZ720;

using MODULE_FACTORY = CModule* (*)(CUnit*, BUS_TYPE, CEEProm::EEPromTypes, long, MODULEDATA_IDENT_TYPE*);

// One EEPROM location searched at start-up.
struct MODEBADDR {
  BUS_TYPE m_BusType;
  CEEProm::EEPromTypes m_EEPromType;
  long m_nAddress;
};

// One row of the module list: which class a part number and hardware code make.
struct MODULELIST_TYPE {
  uint32_t m_nPartNumber;
  uint32_t m_nHwCode;
  long m_nAddress;
  uint32_t m_nSlot;
  uint32_t m_bDefault;
  MODULE_FACTORY m_pfnCreate;
  const char* m_pszClass;  // the class the factory makes, for the start-up log
  uint32_t m_bSubmodule;
  uint32_t m_nSubSlot;
  uint32_t m_nSubHwCode;
};

enum UNIT_SLOT : uint32_t {
  SLOT_PRESELECTOR = 0,
  SLOT_RFCONVERTER = 1,
  SLOT_SYNTHESIZER = 2,
  SLOT_IFSECTION = 3,
  SLOT_MAINBOARD = 4,
};

class CUnit {
 public:
  static constexpr int32_t kMaxInstances = 40;
  static constexpr int32_t kMaxBuses = 7;
  static constexpr int32_t kMaxTempTP = 100, kMaxFreqTP = 100, kMaxVoltTP = 100, kMaxIComTP = 20;
  // Results of identifying one location.
  static constexpr long kIdentNone = 0, kIdentFound = 1, kIdentInvalid = 2, kIdentNoEEProm = 3,
                        kIdentSlotTaken = 4;

  static const MODEBADDR ModuleDesc[];
  static const uint32_t m_nModuleDescLen;
  static const MODULELIST_TYPE ModuleList[];
  static const uint32_t m_nModuleListLen;

  CUnit();
  virtual ~CUnit();
  CUnit(const CUnit&) = delete;
  CUnit& operator=(const CUnit&) = delete;

  // Test points and status.
  virtual CTestpoint* CheckNextTestpoint(uint32_t word);
  virtual void SetDepend(uint32_t word);
  virtual uint32_t GetDependById(uint32_t id) { return m_nDepend; }
  virtual uint32_t GetPathById(uint32_t id) { return 0; }
  virtual void InitTestpointPreconditions() = 0;
  virtual void AddBuses() = 0;
  virtual CHwDrvBase* CreateHwDrv() = 0;
  virtual void SetStatus(uint32_t word);

  // Start-up.
  CHwDrvBase* Init();
  void AddBus(CBus* bus);
  void SearchAndCreateModules();
  void SetDataContainer(CHwReport* dc) { m_pDataContainer = dc; }
  CHwReport* GetDataContainer() const { return m_pDataContainer; }
  long Identify(const MODEBADDR& desc, CModule** module, uint32_t* slot, long* listIndex);
  long CheckForModule(long address, CModule** module, uint32_t* slot);
  void CreateSubmodules(const MODEBADDR& desc, CModule* parent, long listIndex);
  void CreateDefaultModules();

  // Buses and EEPROM (no lock).
  CBus* GetBus(BUS_TYPE type) const { return type < uint32_t(kMaxBuses) ? m_apBuses[type] : nullptr; }
  CEEProm* GetEEProm(BUS_TYPE type);
  uint8_t* GetEEPromBuffer() const { return m_pEEPromBuffer; }
  uint32_t GetEEPromBufferMaxLen() const { return m_nEEPromBufferLen; }
  CModuleData* GetModuleData() const { return m_pModuleData; }
  CHwDrvBase* GetHwDrv() const { return m_pHwDrv; }
  const MODEBADDR* GetModuleDesc(uint32_t row) const { return row < m_nModuleDescLen ? &ModuleDesc[row] : nullptr; }
  // Puts another EEPROM accessor in place (tests); the unit owns it from then on.
  void ReplaceEEProm(CEEProm* ee);

  // Instances.
  bool AddInstance(CModule* module, uint32_t slot);
  CModule* pGetInstanceById(uint32_t slot) const;
  long GetIdByInstance(const CModule* module) const;
  CModule* pGetInstance(uint32_t partNumber) const;
  CModule* pGetFirstInstance(uint32_t* slot);
  CModule* pGetNextInstance(uint32_t* slot);
  CModule* RemoveInstance(CModule* module);
  CModule* RemoveInstanceById(uint32_t slot);
  CModule* ExchangeInstance(CModule* oldModule, CModule* newModule);
  CModule* ExchangeInstanceById(uint32_t slot, CModule* newModule);
  int32_t GetInstanceCount() const { return m_nInstances; }

  // Test points.
  void GetTestPoints(uint32_t slot, TESTPOINT_RECORD_TYPE* rec) const;
  void TPStateChanged(int32_t state, CTestpoint* tp);
  uint32_t GetDepend() const { return m_nDepend; }
  CTestpoint* AddPrecondition(CModule* m1, uint32_t i1, CModule* m2, uint32_t i2);
  CTestpoint* AddPrecondition(CModule* m1, const char* n1, CModule* m2, uint32_t i2);
  CTestpoint* AddPrecondition(CModule* m1, uint32_t i1, CModule* m2, const char* n2);
  CTestpoint* AddPrecondition(CModule* m1, const char* n1, CModule* m2, const char* n2);
  void RemovePrecondition(CModule* m1, uint32_t i1, CModule* m2, uint32_t i2);
  void AddTempTestpoint(CTestpoint* tp);
  void AddFreqTestpoint(CTestpoint* tp);
  void AddVoltTestpoint(CTestpoint* tp);
  void AddIComTestpoint(CTestpoint* tp);
  int32_t GetTempTestpointCount() const { return m_nTempTP; }
  int32_t GetFreqTestpointCount() const { return m_nFreqTP; }
  CTestpoint* GetTempTestpoint(int32_t i) const { return i >= 0 && i < m_nTempTP ? m_apTempTP[i] : nullptr; }
  CTestpoint* GetFreqTestpoint(int32_t i) const { return i >= 0 && i < m_nFreqTP ? m_apFreqTP[i] : nullptr; }
  CTestpoint* GetTestpoint(uint32_t global) const;
  CTestpoint* GetTestpoint(uint32_t slot, long index) const;

  void SetWarmStart(bool on) { m_bWarmStart = on; }
  bool IsWarmStart() const { return m_bWarmStart; }

 protected:
  struct INSTANCE_TYPE {
    CModule* m_pModule;
    uint32_t m_nSlot;
  };
  CTestpoint* LinkPrecondition(CTestpoint* t1, CTestpoint* t2);
  static void BuildIdent(const MODULELIST_TYPE& row, MODULEDATA_IDENT_TYPE* ident);
  bool SlotTaken(uint32_t slot) const { return pGetInstanceById(slot) != nullptr; }

  CModuleData* m_pModuleData;
  CEEProm* m_pEEProm;
  INSTANCE_TYPE m_aInstances[kMaxInstances] = {};
  int32_t m_nInstances = 0;
  int32_t m_nCursor = 0;
  int32_t m_nTPInstance = 0;
  uint32_t m_nDepend = 0;
  CTestpoint* m_apTempTP[kMaxTempTP] = {};
  int32_t m_nTempTP = 0;
  CTestpoint* m_apFreqTP[kMaxFreqTP] = {};
  int32_t m_nFreqTP = 0;
  CTestpoint* m_apVoltTP[kMaxVoltTP] = {};
  int32_t m_nVoltTP = 0;
  CTestpoint* m_apIComTP[kMaxIComTP] = {};
  int32_t m_nIComTP = 0;
  CBus* m_apBuses[kMaxBuses] = {};
  int32_t m_nBuses = 0;
  CHwReport* m_pDataContainer = nullptr;
  CHwDrvBase* m_pHwDrv = nullptr;
  bool m_bWarmStart = false;
  uint8_t* m_pEEPromBuffer;
  uint32_t m_nEEPromBufferLen;
};

// The receiver family: host and I2C buses and a recursive lock per bus type.
class CKZ9xxUnit : public CUnit {
 public:
  CKZ9xxUnit();
  ~CKZ9xxUnit() override;
  // Takes the bus's lock for the calling process (recursive) and returns the bus.
  virtual CBus* GetBus(BUS_TYPE type);
  virtual void ReleaseBus(CBus* bus);
  os::Pid GetBusOwner(BUS_TYPE type) const { return type < uint32_t(kMaxBuses) ? m_aOwner[type] : 0; }
  int32_t GetBusNesting(BUS_TYPE type) const { return type < uint32_t(kMaxBuses) ? m_aNesting[type] : 0; }

 protected:
  CHostBus8260* m_pHostBus = nullptr;
  CI2c8260* m_pI2cBus = nullptr;
  CSPI_KZ720* m_pSPIBus = nullptr;
  os::Pid m_aOwner[kMaxBuses] = {};
  os::Semaphore* m_apSem[kMaxBuses] = {};
  int32_t m_aNesting[kMaxBuses] = {};
};

// This receiver: SPI bus, driver class and test-point links.
class CKZ720Unit : public CKZ9xxUnit {
 public:
  void InitTestpointPreconditions() override;
  void AddBuses() override;
  CHwDrvBase* CreateHwDrv() override;
};

extern CKZ720Unit& Unit;
