// The receiver's skeleton: construction, binding to the root process and the start-up sequence
// the bring-up drives after the unit has found the modules.
#include "RxLayer/receiver.h"

#include <cstring>

#include "DrvInterface/hwdrv.h"
#include "DrvModule/module.h"
#include "DrvModule/unit.h"
#include "OSLayer/sighandler.h"
#include "OSLayer/timesrv.h"
#include "Remote/listen.h"
#include "RxLayer/ntpquery.h"
#include "database/container/datacontainer.h"

// The periods start running here, but InitMonitoring restarts the temperature period once the
// driver has delivered a first reading.
CReceiver::CReceiver() {
  m_TemperaturePeriod.SetTimeout(kTemperaturePeriodUs);
  m_TemperaturePeriod.Start();
  m_ClockPeriod.SetTimeout(kClockPeriodUs);
  m_ClockPeriod.Start();
}

CReceiver::~CReceiver() {
  // Taking each entry by reference clears the array slot itself, so no deleted listener stays
  // reachable through GetListener.
  for (CListen*& p : m_pListen) {
    delete p;
    p = nullptr;
  }
  delete m_pNtpQuery;
}

void CReceiver::GetFilter(uint32_t* pList, uint32_t ulMax) {
  // The answer takes two words, so a shorter list is left untouched.
  if (pList == nullptr || ulMax < 2) return;
  pList[0] = 2;
  pList[1] = kMonitorTick;
}

void CReceiver::Init(CUnit* pUnit) {
  m_pUnit = pUnit;
  SetHwDrv(pUnit != nullptr ? pUnit->GetHwDrv() : nullptr);
  const uint32_t pid = os::current_process();
  // Registration is skipped once a process id is set, while the OS handler is registered on each
  // call.
  if (GetPid() == 0) CSignalHandler::RegisterHandler(this, pid);
  CSignalHandler::RegisterOSHandler(this, pid);
}

void CReceiver::SetHwDrv(CHwDrvBase* pDrv) {
  m_pHwDrv = pDrv;
  // The cast yields null for a null driver and for one outside the receiver family, so m_pDrv
  // needs its own null check even when m_pHwDrv is set.
  m_pDrv = dynamic_cast<CHwDrv*>(pDrv);
}

void CReceiver::Startup() {
  if (m_pDrv != nullptr) m_pDrv->SetFrefInt(0);
  m_ulNetworkStarted = uint32_t(InitRemoteIF());
  if (m_ulNetworkStarted) {
    StartNetwork(GetHostName());
    StartNetworkServices();
  }
  // The driver reports modules through m_DrvClient, which forwards them to InitCallback; without a
  // data container those reports are dropped.
  if (m_pHwDrv != nullptr) m_pHwDrv->Init(&m_DrvClient);
  SetRTC();
  SetSwVersions();
  SetDeviceProps();
  SetLCD();
  SetOKL();
  SetHwOptions();
  CheckHwOptions();
  InitParams();
  // Both steps are virtual, so a derived receiver's components are created before its
  // InitComponents runs.
  CreateComponents();
  InitComponents();
  InitMonitoring();
}

void CReceiver::InitMonitoring() {
  if (m_pDrv != nullptr) {
    m_pDrv->SetReadyLed(true);
    m_pDrv->SetFailLed(false);
  }
  m_nFailedModules = 0;
  if (m_pHwDrv != nullptr) {
    m_nMainTemperature = int32_t(m_pHwDrv->GetMainTemperature());
    m_pHwDrv->SetTemperature(m_nMainTemperature);
  }
  // The temperature was just read, so the next reading falls due a full 15 s from here.
  m_TemperaturePeriod.Start();
  if (pTimeServer != nullptr)
    pTimeServer->RequestTmo(&m_ulMonitorTimer, kMonitorTickUs, CTimeSrv::KEPT, this, SIGNAL_ROOT_TYPE(kMonitorTick));
}

void CReceiver::InitCallback(CModule* pModule, uint32_t ulSlot) {
  if (pModule == nullptr || m_pDataContainer == nullptr || ulSlot > SLOT_MAINBOARD) return;
  const int16_t sSlot = int16_t(ulSlot);
  m_pDataContainer->setModuleStatus(int16_t(pModule->GetStatus()), sSlot, this);
  CModuleInfo info;
  info.m_nNumber1 = pModule->GetPartNumber();
  info.m_nNumber2 = pModule->GetPartNumber2();
  info.m_nNumber3 = pModule->GetHwCode();
  info.m_nNumber4 = pModule->GetProductIndex();
  info.m_nNumber5 = pModule->GetSerialNumber();
  info.m_nNumber6 = pModule->GetProductDate();
  // The two extra bytes hold the colon and the terminator: a name filling all kNameLength bytes
  // still ends in zero after the copy and after the strcat.
  char acName[MODULEDATA_IDENT_TYPE::kNameLength + 2] = {};
  std::memcpy(acName, pModule->GetModuleName(), MODULEDATA_IDENT_TYPE::kNameLength);
  info.SetText(acName);
  m_pDataContainer->setModuleInfo(info, sSlot, this);
  // The colon comes after the info is stored, so "ABC" goes into the module info and "ABC:" into
  // the module text.
  std::strcat(acName, ":");
  m_pDataContainer->setModuleText(DB_STRING(acName), sSlot, this);
}

uint64_t CReceiver::getHRTime64() { return m_pHwDrv != nullptr ? m_pHwDrv->GetHRTime64() : 0; }

int32_t CReceiver::getEEProm(int32_t a, int32_t b, uint32_t ulLength, uint8_t* pData) {
  if (m_pHwDrv == nullptr) return CDataContainer::EEPROM_NO_RECEIVER;
  return int32_t(m_pHwDrv->GetEEProm(a, b, ulLength, pData));
}

int32_t CReceiver::setEEProm(int32_t a, int32_t b, uint32_t ulLength, uint8_t* pData) {
  if (m_pHwDrv == nullptr) return CDataContainer::EEPROM_NO_RECEIVER;
  return int32_t(m_pHwDrv->SetEEProm(a, b, ulLength, pData));
}

CReceiverMon::CReceiverMon() {
  m_SettlePeriod.SetTimeout(kSettleUs);
  m_SettlePeriod.Start();
  // A zero time-out means that no attenuation hold has to be waited out at start.
  m_AttHold.SetTimeout(0);
  m_AttHold.Start();
  // Time-outs are in microseconds: 1 s for the DSP load, 100 ms each for blanking and mute.
  m_DSPLoadPeriod.SetTimeout(1000000);
  m_DSPLoadPeriod.Start();
  m_BlankingPeriod.SetTimeout(100000);
  m_BlankingPeriod.Start();
  m_MutePeriod.SetTimeout(100000);
  m_MutePeriod.Start();
}
