#include "DrvLowLevel/bus8260.h"
#include "DrvModule/unit.h"
#include "Korvo/BasicServices/bs.h"
#include "Korvo/BasicServices/korvo.h"
#include "Korvo/BasicServices/mvtest.h"
#include "Korvo/BasicServices/tsl.h"
#include "Korvo/Remote/korvodc.h"
#include "OSLayer/sighandler.h"
#include "OSLayer/timesrv.h"
#include "MeasuredData/distributor.h"
#include "Remote/remote.h"
#include "MeasuredData/sensfunc.h"
#include "RxLayer/bwconv.h"
#include "RxLayer/receiver.h"
#include "Startup/startup.h"
#include "Startup/unitreport.h"
#include "WebServer/vfs.h"
#include "database/container/datacontainer.h"
#include "board/board.h"
#include "board/hw.h"

namespace {
constexpr uint32_t kImmr = 0xF0000000u;
constexpr uint32_t kSCCR = kImmr + 0x10C80;
constexpr uint32_t kSCMR = kImmr + 0x10C88;
constexpr uint32_t kResetVector = 0x100;
constexpr uint32_t kBranchTo0x500 = 0x48000502;

// The boot word at address 0 holds the bus clock.
uint32_t BusClock() { return hw::rd32(0); }

uint64_t CpmClock() {
  uint32_t scmr = hw::rd32(kSCMR);
  uint64_t c = uint64_t(BusClock()) * ((scmr & 0xFFF) + 1);
  return (scmr & 0x1000) ? c / 2 : c;
}
}  // namespace

uint32_t SetTimeBase() {
  hw::wr32(kResetVector, kBranchTo0x500);
  CTimeout::SetTimebase(uint32_t(int32_t(BusClock()) / 4));
  uint64_t cpm = CpmClock();
  CTimeSrv::m_nSysclk = uint32_t(cpm / 1000);
  uint32_t r = TimeServer.Init();
  pTimeServer = &TimeServer;
  static const uint32_t kBrgDivider[] = {4, 16, 64, 256};
  CBus8260::m_nSysclk = int32_t(2 * cpm / kBrgDivider[hw::rd32(kSCCR) & 3]);
  return r;
}

// The receiver and the data container of the root process; they live for the whole run.
CReceiverMon& Receiver = *new CReceiverMon;
CDataContainer& DataContainer = *new CKorvoDC;

void BringUpCallback() {
  StartKorvoTasks();
  exTS_INIT_TESSALINE(kCptLinkMaster, 40, 5, 0, 22);
  voidStartSourceCounter();
}

void BringUpKZ9xx(CUnit& unit, CReceiver& receiver, CDataContainer& container, BringUpCallbackType callback) {
  CTimeout::SetTimebase(uint32_t(int32_t(BusClock()) / 4));
  setBwConverters();
  BringUpSensFunc();
  // Both file-system volumes come up, the RAM volume formatted afresh at every start.
  vfsCluster.expRamThere(false);
  unit.SetWarmStart(false);
  SetTimeBase();
  static CUnitReport report(container);
  unit.SetDataContainer(&report);
  unit.Init();
  unit.SearchAndCreateModules();
  receiver.setDataContainer(&container);
  receiver.Init(&unit);
  container.newReceiver(&receiver);
  container.Init(1);
  receiver.Startup();
  container.StartupComplete();
  if (callback) callback();
  // The board is up: from here the time base follows the host's clock alone.
  os::start_complete();
  CSignalHandler::GenericMainloop();
}

void kz720p1p() {
  // SCPI sessions over TCP are the container's remote clients; measured data leaves through the
  // datagram distributors and their destination lists.
  DataContainer.SetRemoteFactory(CRemote::GetFactory());
  static CDatagramFactory datagrams;
  DataContainer.SetFactory(&datagrams);
  BringUpKZ9xx(Unit, Receiver, DataContainer, BringUpCallback);
}
