// The receiver's IF-filter calibration and replay of recorded IF data: creation, start-up, the
// CalFilter action and INITiate/ABORt in replay mode.
#include "DrvLowLevel/idma.h"
#include "Streams/ifpanorama.h"
#include "Replay/replay.h"
#include "Replay/sourcecontrol.h"
#include "RxLayer/calfilter.h"
#include "RxLayer/receiver.h"
#include "database/container/datacontainer.h"

namespace {
constexpr int32_t kIdmaReplay = 3;
constexpr int16_t kReplayMode = 6;

// Does nothing for a null handler, one without a process or a stopped kernel. The object itself is
// left for the caller to delete.
template <class T>
void EndProcess(T* h) {
  if (h == nullptr || h->GetPid() == 0 || !os::running()) return;
  CSignalHandler::DeRegisterHandler(h);
  h->KillProcess();
}
}  // namespace

// May be called again: what already exists is kept. Without the third IDMA channel there is no
// replay, and the methods below take the null pointer for that.
void CReceiverMon::CreateCalReplay() {
  if (m_pCalFilter == nullptr) m_pCalFilter = new CCalFilterKZ720;
  if (m_pReplay == nullptr && m_apIdma[2] != nullptr) m_pReplay = new CReplay(m_apIdma[2], kIdmaReplay);
}

void CReceiverMon::InitCalReplay() {
  const uint32_t pid = os::current_process();
  // The filter gets no process of its own but is registered under the pid of the process that runs
  // this.
  if (m_pCalFilter != nullptr && m_pCalFilter->GetPid() == 0) {
    m_pCalFilter->SetReceiver(this);
    m_pCalFilter->SetDataContainer(m_pDataContainer);
    m_pCalFilter->SetHwDrv(m_pDrv);
    m_pCalFilter->SetIFPan(m_pIFPanorama);
    CSignalHandler::RegisterHandler(m_pCalFilter, pid);
  }
  // A replay that already has a process ends the call here, so its sources are not started twice.
  if (m_pReplay == nullptr || m_pReplay->GetPid() != 0) return;
  m_pReplay->SetDataContainer(m_pDataContainer);
  CSignalHandler::CreateGenericProcess(1024, 2, m_pReplay, "Replay");
  m_pReplay->StartProcess();
  if (m_pSourceLan == nullptr) m_pSourceLan = new CSourceControlLan;
  if (m_pSourceTS == nullptr) m_pSourceTS = new CSourceControlTS;
  // Both sources know their replay before their processes start.
  m_pSourceLan->SetReplayControl(m_pReplay);
  m_pSourceTS->SetReplayControl(m_pReplay);
  CSignalHandler::CreateGenericProcess(1024, 17, m_pSourceLan, "SourceControlLAN");
  m_pSourceLan->StartProcess();
  CSignalHandler::CreateGenericProcess(1024, 17, m_pSourceTS, "SourceControlTS");
  m_pSourceTS->StartProcess();
}

// The sources go first because they were handed the replay's pointer.
void CReceiverMon::DeleteCalReplay() {
  EndProcess(m_pSourceLan);
  EndProcess(m_pSourceTS);
  if (m_pReplay != nullptr && os::running()) m_pReplay->KillBufferCtrl();
  EndProcess(m_pReplay);
  delete m_pSourceLan;
  delete m_pSourceTS;
  delete m_pReplay;
  m_pSourceLan = nullptr;
  m_pSourceTS = nullptr;
  m_pReplay = nullptr;
  // Only deregistered: EndProcess would go on to KillProcess, and the filter is registered under
  // the pid of the process that ran InitCalReplay.
  if (m_pCalFilter != nullptr) CSignalHandler::DeRegisterHandler(m_pCalFilter);
  delete m_pCalFilter;
  m_pCalFilter = nullptr;
}

void CReceiverMon::setCalFilter(int16_t, CParameterInterface* from) {
  // A setting that the receiver itself originated starts no calibration.
  if (m_pCalFilter == nullptr || from == this) return;
  CDataContainer& dc = *m_pDataContainer;
  if (dc.getStateRxState() != RX_STATIC) {
    dc.setError(CError(CCalFilter::E_SETTINGS_CONFLICT, CCalFilter::C_NOT_DURING_SCAN, 0), this, from);
    return;
  }
  CError err;
  // A return of 0 replaces whatever error the call left; otherwise its own error is reported.
  if (m_pCalFilter->StartCalibrate(&err) == 0)
    err = CError(CCalFilter::E_HARDWARE_MISSING, CCalFilter::C_NO_TEST_SPECTRUM, 0);
  if (err.IsError()) dc.setError(err, this, from);
}

// Returns false, with nothing started, when there is no replay or another scan mode is set.
bool CReceiverMon::ReplayInitiate() {
  if (m_pReplay == nullptr || m_pDataContainer->getXScanMode() != kReplayMode) return false;
  m_pReplay->Start();
  return true;
}

// A replay that runs stops also when the mode has changed meanwhile.
bool CReceiverMon::ReplayAbort() {
  if (m_pReplay == nullptr) return false;
  m_pReplay->Stop();
  return m_pDataContainer->getXScanMode() == kReplayMode;
}
