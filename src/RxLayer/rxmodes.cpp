// Operating modes: the scan mode, INITiate and ABORt, the operating state the scans move the
// receiver through (static, scan, dwell), the measuring pause of the periodic fixed-frequency
// measurement, and the scan parameters that restart a running scan. Also the components the
// monitoring receiver creates for measuring and stepping.
#include "DrvInterface/hwdrv.h"
#include "DrvModule/dspifkz720.h"
#include "RxLayer/bwconv.h"
#include "RxLayer/cw.h"
#include "RxLayer/measure.h"
#include "RxLayer/mscan.h"
#include "RxLayer/pscan.h"
#include "RxLayer/receiver.h"
#include "RxLayer/rxmempacked.h"
#include "RxLayer/rxtest.h"
#include "RxLayer/wbmscan.h"
#include "database/container/datacontainer.h"

namespace {
// Modes 4 and 5 run over the wideband path. setXScanMode and ResumeStreams both ask here, so a
// further wideband mode has to be added in this one place to get the right hardware path and
// silent sample streams.
bool IsWidebandMode(int16_t sMode) { return sMode == 4 || sMode == 5; }
}  // namespace

// ---- components -------------------------------------------------------------------------------

CReceiverMon::~CReceiverMon() {
  // Kernel calls: a kill that arrives at one is carried out after the destructor, not thrown out of it.
  os::NoUnwind inDestructor;
  DeleteDecoders();
  // Only the owned scans are freed. m_apScan borrows the same pointers, and m_pCw as well, so
  // deleting through that table too would free them twice.
  for (CScan*& p : m_apOwnScan) {
    delete p;
    p = nullptr;
  }
  delete m_pTest;
  DeleteCalReplay();
  DeleteStreams();
  // SetScan hands m_pMeasure to the scans, so the measurement goes last, after the objects that
  // hold a pointer to it.
  delete m_pCw;
  delete m_pMeasure;
}

// The null tests let this run again without replacing a component that exists. The index is the
// scan mode the object serves; modes 4 and 6 get none here. The new scans stay in m_apOwnScan
// until InitComponents enters them in m_apScan, the table SetScan fills.
void CReceiverMon::CreateComponents() {
  if (m_pMeasure == nullptr) m_pMeasure = new CMeasureKZ720;
  if (m_pCw == nullptr) m_pCw = new CCwVN460i;
  m_apScan[0] = m_pCw;
  CreateDecoders();
  if (m_apOwnScan[1] == nullptr) m_apOwnScan[1] = new CMScan;
  if (m_apOwnScan[2] == nullptr) m_apOwnScan[2] = new CFScan;
  if (m_apOwnScan[3] == nullptr) m_apOwnScan[3] = new CPScan;
  if (m_apOwnScan[5] == nullptr) m_apOwnScan[5] = new CWBMScan;
  if (m_pTest == nullptr) m_pTest = new CTestVUHF;
  CreateStreams();
  CreateCalReplay();
  CReceiver::CreateComponents();
}

// Wires up what CreateComponents made. A process id of 0 marks a handler that is not registered
// yet, so a second run neither registers the measurement twice nor sets up m_pCw again.
void CReceiverMon::InitComponents() {
  CReceiver::InitComponents();
  const uint32_t ulPid = os::current_process();
  if (m_pMeasure != nullptr && m_pMeasure->GetPid() == 0) {
    m_pMeasure->SetDataContainer(m_pDataContainer);
    m_pMeasure->SetReceiver(this);
    m_pMeasure->SetHwDrv(m_pDrv);
    CSignalHandler::RegisterHandler(m_pMeasure, ulPid);
  }
  if (m_pCw != nullptr && m_pCw->GetPid() == 0) SetScan(0, m_pCw);
  InitDecoders();
  // An own scan takes only an empty slot: a scan already installed through SetScan for that mode
  // stays in place.
  for (int16_t sMode = 1; sMode < kScanModes; ++sMode)
    if (m_apOwnScan[sMode] != nullptr && m_apScan[sMode] == nullptr) SetScan(sMode, m_apOwnScan[sMode]);
  // The driver goes to the receiver's own object for mode 3, even when another scan occupies that
  // slot. The cast gives null for a missing object, and the step is then skipped.
  if (auto* pPScan = dynamic_cast<CPScan*>(m_apOwnScan[3])) pPScan->SetHwDrv(m_pDrv);
  if (m_pTest != nullptr) {
    m_pTest->SetReceiver(this);
    m_pTest->SetDataContainer(m_pDataContainer);
    m_pTest->SetHwDrv(m_pDrv);
  }
  InitStreams();
  InitCalReplay();
}

// Installs a scan without taking ownership: the previous entry is not deleted, and a null pointer
// just empties the slot. A mode outside 0 to kScanModes - 1 is ignored. The scan joins the current
// process only if it has no process yet.
void CReceiverMon::SetScan(int16_t sMode, CScan* pScan) {
  if (sMode < 0 || sMode >= kScanModes) return;
  m_apScan[sMode] = pScan;
  if (pScan == nullptr) return;
  pScan->SetDataContainer(m_pDataContainer);
  pScan->SetReceiver(this);
  pScan->SetMeasure(m_pMeasure);
  if (pScan->GetPid() == 0) CSignalHandler::RegisterHandler(pScan, os::current_process());
}

// ---- measuring pause --------------------------------------------------------------------------

bool CReceiverMon::IsPeriodicCW() {
  return m_pDataContainer->getMeasMode() == 1 && m_pDataContainer->getXScanMode() == 0;
}

// Returns 1 only if the periodic measurement was running and has been stopped here, so the caller
// knows whether to call ContMeasuring. The state has to be read before Stop(), which changes it.
// Outside periodic fixed-frequency operation nothing is stopped and the result is 0.
long CReceiverMon::StopMeasuring() {
  if (m_pCw == nullptr || !IsPeriodicCW()) return 0;
  const long lRunning = m_pCw->GetState() != CScan::STOPPED ? 1 : 0;
  m_pCw->Stop();
  return lRunning;
}

void CReceiverMon::ContMeasuring() {
  if (m_pCw == nullptr || !IsPeriodicCW()) return;
  ClearReadouts();
  // setInitiate may have pointed the measurement at another scan, so m_pCw is made its client
  // again before it starts.
  if (m_pMeasure != nullptr) m_pMeasure->SetClient(m_pCw);
  m_pCw->Start();
}

// ---- scan mode, INITiate, ABORt ---------------------------------------------------------------

void CReceiverMon::setXScanMode(int16_t mode, CParameterInterface* from) {
  CDataContainer& dc = *m_pDataContainer;
  // Whatever scan is running ends before the signal path is switched under it. This and the
  // periodic restart below also happen when there is no driver.
  setAbort(0, from);
  // With periodic measuring on, mode 0 starts measuring at once. Any other mode ends the
  // fixed-frequency measurement, so an active AFC gets its timeout started instead, just as
  // setMeasMode does on leaving periodic operation.
  if (dc.getMeasMode() == 1) {
    if (mode == 0)
      dc.setInitiate(0, this);
    else if (dc.getAfc() == 1)
      StartAfcTimeout();
  }
  if (m_pDrv == nullptr) return;
  auto* pIF = dynamic_cast<CDSPIFKZ720*>(m_pDrv->GetDSP());
  // The narrowband branch takes back everything the wideband branch may have switched on: test
  // generator, converter attenuation and second IF filter. The streams return to the modes kept in
  // the container. A setting added to one branch needs its counterpart in the other, or it
  // outlives the mode change.
  if (!IsWidebandMode(mode)) {
    m_pDrv->TestGeneratorOff();
    m_pDrv->SetWideband(0);
    m_pDrv->SetRFConvAtt(0);
    m_pDrv->SetIF2Filter(0);
    if (pIF != nullptr) pIF->SetDataBlockCountLength(6, 1024);
    setIFMode(dc.getIFMode(), nullptr);
    setVideoMode(dc.getVideoMode(), nullptr);
  } else {
    m_pDrv->SetWideband(1);
    m_pDrv->SetRFConvAtt(dc.getRfConvAttVal());
    m_pDrv->SetIF2Filter(dc.getIf2Filter());
    if (pIF != nullptr) pIF->SetDataBlockCountLength(4, 0);
    if (dc.getTestCalSpectrum() == 1) m_pDrv->TestGeneratorOn(true);
    // The wideband path has no IF or video samples: both streams stop.
    setIFMode(0, nullptr);
    setVideoMode(0, nullptr);
  }
  // Replay is on in mode 6 and switched off by every other mode. Mode 6 is not a wideband mode, so
  // it has been through the narrowband branch before it gets here.
  m_pDrv->SetReplay(mode == 6);
  if (mode == 6) setIqReplayFrequency(dc.getIqReplayFrequency(), nullptr);
  else IFPanDemodFrequency(dc.getFrequency(), mode);
}

// State 4 is the diagnostic state. Every other state switches diagnosis off, puts the stored
// prefilter mode back and silences the IF test generator, so that no diagnostic setting lingers in
// normal operation.
void CReceiverMon::setStateRxState(int16_t state, CParameterInterface*) {
  if (m_pDrv == nullptr) return;
  CDataContainer& dc = *m_pDataContainer;
  if (state != 4) {
    m_pDrv->SetIFDiagnose(false);
    bool bOn = false;
    const int16_t sMode = dc.getIFPrefilterMode(&bOn);
    setIFPrefilterMode(sMode, bOn, nullptr);
    setIFTestgen(0, nullptr);
    return;
  }
  // The diagnostic settings, which the other states ignore, take effect.
  m_pDrv->SetIFDiagnose(true);
  CError e;
  for (int16_t i = 0; i < 3; ++i) setIFAmplifier(dc.getIFAmplifier(i, &e), i, nullptr);
  setDither(dc.getDither(), nullptr);
  setIFNCO(dc.getIFNCO(), nullptr);
  setIFPrefilter(dc.getIFPrefilter(), nullptr);
  setIFTestgen(dc.getIFTestgen(), nullptr);
}

// The cases are tried in order: a replay takes the request first, then the diagnostic state, and
// only then the scan of the present mode. With v equal to 0 the scan gets Start(), otherwise
// StartContinue().
void CReceiverMon::setInitiate(int16_t v, CParameterInterface*) {
  CDataContainer& dc = *m_pDataContainer;
  if (ReplayInitiate()) return;
  if (dc.getStateRxState() == 4) {
    if (m_pDrv == nullptr) return;
    // In the diagnostic state an INITiate is a single readout: seven raw levels go from the driver
    // to the container and no scan starts.
    int32_t aLevel[7] = {};
    m_pDrv->GetIFLevelRaw(aLevel);
    for (int16_t i = 0; i < 7; ++i) dc.setIFLevelRaw(aLevel[i], i, this);
    return;
  }
  CScan* pScan = GetScan(dc.getXScanMode());
  // A mode without a scan object ends here, before the measurement's client is changed. For the
  // others the client is set before the start, so that results go to the scan that asked for them.
  if (pScan == nullptr) return;
  if (m_pMeasure != nullptr) m_pMeasure->SetClient(pScan);
  if (v == 0)
    pScan->Start();
  else
    pScan->StartContinue();
}

// The periodic fixed-frequency measurement survives an abort; m_pCw is stopped only outside it.
// The other scans are stopped whatever the present mode is, so one left over from the previous
// mode ends too.
void CReceiverMon::setAbort(int16_t, CParameterInterface*) {
  ReplayAbort();
  if (m_pCw != nullptr && !IsPeriodicCW()) m_pCw->Stop();
  for (int16_t sMode : {2, 1, 3, 5})
    if (CScan* pScan = GetScan(sMode)) pScan->Stop();
}

void CReceiverMon::setMeasMode(int16_t m, CParameterInterface* from) {
  CDataContainer& dc = *m_pDataContainer;
  const bool bFixed = dc.getXScanMode() == 0;
  if (m != 1) {
    // setAbort spares m_pCw as long as the container reports measuring mode 1, so this stops it
    // only because the container already holds the new mode.
    if (bFixed) setAbort(0, from);
    if (dc.getAfc() == 1) StartAfcTimeout();
    return;
  }
  // Periodic measuring concerns mode 0 only. During a scan the change takes effect later, when
  // setXScanMode returns to mode 0 and starts the measurement.
  if (!bFixed) return;
  if (dc.getAfc() == 1) StopAfcTimeout();
  ClearReadouts();
  dc.setInitiate(0, this);
}

// The measure time is changed while the periodic measurement rests. It resumes only if
// StopMeasuring found it running, so an idle receiver is not started by a new time. The driver
// takes the inverse of enabled.
void CReceiverMon::setGlobalMeasureTime(int32_t t, bool enabled, CParameterInterface*) {
  if (m_pDrv == nullptr) return;
  const long lPause = StopMeasuring();
  m_pDrv->SetMeasureTime(uint32_t(t), !enabled);
  if (lPause) ContMeasuring();
}

// ---- the states the scans move the receiver through ---------------------------------------------

void CReceiverMon::GoToRxStatic() {
  // Brings the hardware back to the container's settings after a scan: frequency, attenuation,
  // gain and squelch are applied again through the receiver's own setters. Panorama, streams and
  // measurement follow last, so they start on the restored settings.
  CDataContainer& dc = *m_pDataContainer;
  dc.setStateRxState(RX_STATIC, this);
  dc.setAbort(0, this);
  setFrequency(dc.getFrequency(), nullptr);
  if (m_pDrv != nullptr) m_pDrv->SetSynthMode(2);
  bool bManual = false;
  const int16_t sAtt = dc.getAtt(&bManual);
  setAtt(sAtt, bManual, nullptr);
  setGain(dc.getGain(), nullptr);
  setGainToggle(dc.getGainToggle(), nullptr);
  setThresholdToggle(dc.getThresholdToggle(), nullptr);
  StartIFPan();
  ResumeStreams();
  Measure();
}

// Prepares for stepping; GoToRxStatic and GoToRxDwell are the ways back. Audio is muted, the
// synthesizer takes the container's mode instead of the fixed mode 2, and the level from before
// the scan is overwritten with the minimum.
void CReceiverMon::GoToRxScan() {
  CDataContainer& dc = *m_pDataContainer;
  dc.setStateRxState(RX_SCAN, this);
  m_ulSquelchMute = 1;
  if (m_pHwDrv != nullptr) m_pHwDrv->SetAudioFrequencyMute(1);
  if (m_pDrv != nullptr) m_pDrv->SetSynthMode(dc.getSynthMode());
  if (dc.getAudioMode() > 0) setAudioMode(0, nullptr);
  if (m_pHwDrv != nullptr) m_pHwDrv->COROff();
  dc.setLevel(dc.getLevelMin(), this);
  StopIFPan();
  // Samples spliced from the frequencies of a scan are of no use to a client: the streams rest
  // until the receiver stays on one frequency again.
  setIFMode(0, nullptr);
  setVideoMode(0, nullptr);
}

// Unlike GoToRxStatic this sends no abort, as the dwell belongs to a scan that is to go on, and it
// leaves attenuation and gain as the scan set them.
void CReceiverMon::GoToRxDwell() {
  CDataContainer& dc = *m_pDataContainer;
  dc.setStateRxState(RX_SCAN_DWELL, this);
  setFrequency(dc.getFrequency(), nullptr);
  if (m_pDrv != nullptr) m_pDrv->SetSynthMode(2);
  setThresholdToggle(dc.getThresholdToggle(), nullptr);
  StartIFPan();
  ResumeStreams();
  Measure();
}

// The streams as the clients set them, once the receiver stays on one frequency; the wideband
// path has no samples, so there they stay off.
void CReceiverMon::ResumeStreams() {
  CDataContainer& dc = *m_pDataContainer;
  const bool bWide = IsWidebandMode(dc.getXScanMode());
  setIFMode(bWide ? 0 : dc.getIFMode(), nullptr);
  setVideoMode(bWide ? 0 : dc.getVideoMode(), nullptr);
}

// ---- scan parameters while a scan runs --------------------------------------------------------

void CReceiverMon::RestartScan(int16_t sMode) {
  // Acts only while the receiver scans or dwells in exactly the given mode. Otherwise the new
  // parameter just waits in the container: a changed mode 2 start frequency does not disturb a
  // running mode 3 scan.
  CDataContainer& dc = *m_pDataContainer;
  const int16_t sState = dc.getStateRxState();
  if ((sState != RX_SCAN && sState != RX_SCAN_DWELL) || dc.getXScanMode() != sMode) return;
  setAbort(0, nullptr);
  dc.setInitiate(0, this);
}

void CReceiverMon::setFScanFreqStart(uint32_t, CParameterInterface*) { RestartScan(2); }
void CReceiverMon::setFScanFreqStop(uint32_t, CParameterInterface*) { RestartScan(2); }
void CReceiverMon::setFScanFreqStep(uint32_t, CParameterInterface*) { RestartScan(2); }

// Start and stop give the centre from different ends; divisions are unsigned.
void CReceiverMon::setPScanFreqStart(uint32_t start, CParameterInterface*) {
  // The halved span is rounded down and added to the start: start 100 and stop 201 give span 101
  // and centre 150.
  CDataContainer& dc = *m_pDataContainer;
  const uint32_t stop = dc.getPScanFreqStop();
  dc.setPScanFreqCenter(start + (stop - start) / 2, this);
  dc.setPScanFreqSpan(stop - start, this);
  if (GetScan(3) != nullptr) RestartScan(3);
}

// Measured from the stop, the same 100 and 201 give centre 201 - 50 = 151. With an odd span the
// centre thus leans towards the end that was just written.
void CReceiverMon::setPScanFreqStop(uint32_t stop, CParameterInterface*) {
  CDataContainer& dc = *m_pDataContainer;
  const uint32_t start = dc.getPScanFreqStart();
  dc.setPScanFreqCenter(stop - (stop - start) / 2, this);
  dc.setPScanFreqSpan(stop - start, this);
  if (GetScan(3) != nullptr) RestartScan(3);
}

void CReceiverMon::setPScanFreqCenter(uint32_t c, CParameterInterface*) {
  CDataContainer& dc = *m_pDataContainer;
  const uint32_t span = dc.getPScanFreqSpan();
  dc.setPScanFreqStart(c - span / 2, this);
  dc.setPScanFreqStop(c + span / 2, this);
  if (GetScan(3) != nullptr) RestartScan(3);
}

// The centre stays and both ends move: centre 1000 and span 200 give 900 and 1100.
// setPScanFreqCenter does the same with the span kept.
void CReceiverMon::setPScanFreqSpan(uint32_t s, CParameterInterface*) {
  CDataContainer& dc = *m_pDataContainer;
  const uint32_t c = dc.getPScanFreqCenter();
  dc.setPScanFreqStart(c - s / 2, this);
  dc.setPScanFreqStop(c + s / 2, this);
  if (GetScan(3) != nullptr) RestartScan(3);
}

// The step's index (which the DSP's hops take) and its value (the scan's grid) are kept in line,
// whichever a client wrote.
void CReceiverMon::setPScanStep(int16_t index, CParameterInterface*) {
  if (GetScan(3) == nullptr || pBwConvPScan == nullptr) return;
  CError e;
  const long lHz = pBwConvPScan->ConvBw2BwVal(index, e);
  if (!e.IsError()) m_pDataContainer->setPScanStepVal(int32_t(lHz), this);
  RestartScan(3);
}

// A value without a matching index is dropped before anything changes. Otherwise the index is
// stored and setPScanStep writes back the value belonging to it, so the container ends with a
// consistent pair; the restart happens there as well.
void CReceiverMon::setPScanStepVal(int32_t hz, CParameterInterface* from) {
  if (GetScan(3) == nullptr || pBwConvPScan == nullptr) return;
  CError e;
  const long lIndex = pBwConvPScan->ConvBwVal2Bw(hz, e);
  if (e.IsError()) return;
  m_pDataContainer->setPScanStep(int16_t(lIndex), this);
  setPScanStep(int16_t(lIndex), from);
}

// ---- IF panorama span -------------------------------------------------------------------------

void CReceiverMon::setIfPanFreqRange(int16_t r, CParameterInterface*) {
  if (m_pDrv != nullptr) m_pDrv->SetIFPanBandwidth(long(r));
  if (pBwConvIFPan == nullptr) return;
  CError e;
  const long lHz = pBwConvIFPan->ConvBw2BwVal(r, e);
  if (!e.IsError()) m_pDataContainer->setIfPanFreqLimits(int32_t(lHz), this);
}

// The span in hertz is turned into a range index, and setIfPanFreqRange then applies it and writes
// back the span that belongs to that index. If the conversion fails, the driver and the stored
// index keep their values.
void CReceiverMon::setIfPanFreqLimits(int32_t hz, CParameterInterface* from) {
  if (pBwConvIFPan == nullptr) return;
  CError e;
  const long lRange = pBwConvIFPan->ConvBwVal2Bw(hz, e);
  if (e.IsError()) return;
  setIfPanFreqRange(int16_t(lRange), from);
  m_pDataContainer->setIfPanFreqRange(int16_t(lRange), this);
}

void CReceiverMon::setIfPanMode(int16_t m, CParameterInterface*) {
  if (m_pIFPan == nullptr && GetScan(3) == nullptr) return;
  if (m_pDrv != nullptr) m_pDrv->SetIFPanAverage(uint16_t(m));
  if (GetScan(3) != nullptr) RestartScan(3);
}

// ---- memory functions -------------------------------------------------------------------------

namespace {
// What recalling a record into the receiver reports.
CError Recall(const CMemPacked& record, CDataContainer* dc, CReceiverMon* rx) {
  // A plain record cannot tune anything, so its contents are copied into one bound to the
  // container and the receiver.
  CRxMemPacked bound(dc, rx);
  bound = record;
  return bound.StoreToRx();
}
}  // namespace

// First and last may stand for the next free memory (-3), the current one (-2) or none (-1).
void CReceiverMon::setChannelFunction(MEMFCT_S f, CParameterInterface* from) {
  CDataContainer& dc = *m_pDataContainer;
  CMemChannels& mc = dc.MemChannels();
  auto resolve = [&](int16_t m) -> int32_t {
    if (m == MEMFCT_S::CH_NEXT_FREE) return mc.getNextFreeMemNo();
    if (m == MEMFCT_S::CH_CURRENT) return dc.getMemNo();
    return m;
  };
  // Both numbers are resolved before any memory is written, so storing a record cannot shift what
  // "next free" or "current" means halfway through.
  const int32_t first = resolve(f.m_nFirst), last = resolve(f.m_nSecond);
  CError e;
  switch (f.m_nFunction) {
    case MEMFCT_S::FCT_CLEAR_SELECTION:
    case MEMFCT_S::FCT_SET_SELECTION: {
      const bool bSet = f.m_nFunction == MEMFCT_S::FCT_SET_SELECTION;
      // The range includes both ends: 10 to 12 covers three memories. A negative first number or a
      // last below the first gives no pass at all.
      for (int32_t m = first; m >= 0 && m <= last; ++m) {
        const int16_t st = mc.getMemStatus(int16_t(m), &e);
        // Bit 0 of the status means selected. Only a status that really changes is written, and
        // any other status is left alone.
        if (bSet && (st == CMemPackedBase::STATUS_FREE || st == CMemPackedBase::STATUS_OCCUPIED))
          mc.setMemStatus(int16_t(st | 1), int16_t(m), this);
        else if (!bSet && (st == CMemPackedBase::STATUS_FREE_SELECTED || st == CMemPackedBase::STATUS_SELECTED))
          mc.setMemStatus(int16_t(st & ~1), int16_t(m), this);
      }
      return;
    }
    case MEMFCT_S::FCT_CLEAR:
      for (int32_t m = first; m >= 0 && m <= last; ++m) dc.setChannel(CMemPacked(), int16_t(m), this);
      return;
    case MEMFCT_S::FCT_EXCHANGE:
    case MEMFCT_S::FCT_COPY: {
      const bool bCopy = f.m_nFunction == MEMFCT_S::FCT_COPY;
      // With two real memories the receiver is not involved. The first record is read before the
      // exchange overwrites it, then goes to the last.
      if (first >= 0 && last >= 0) {
        const CMemPacked a = dc.getChannel(int16_t(first), &e);
        if (!bCopy) dc.setChannel(dc.getChannel(int16_t(last), &e), int16_t(first), this);
        dc.setChannel(a, int16_t(last), this);
        return;
      }
      // The receiver's settings as they are, for the memory they go to.
      CMemPacked current;
      // The snapshot has to be taken before Recall, which overwrites these settings; an exchange
      // stores it further down.
      current.LoadFromRx(dc);
      if (bCopy && first < 0) {
        dc.setChannel(current, int16_t(last), this);
        return;
      }
      // One side is the receiver here, so m is the memory on the other side. A number outside 0 to
      // 9999 is not looked up; a default record stands in for it.
      const int32_t m = first >= 0 ? first : last;
      const CMemPacked record = (m >= 0 && m < 10000) ? dc.getChannel(int16_t(m), &e) : CMemPacked();
      const CError err = Recall(record, &dc, this);
      // A failed recall returns before the store below, so an exchange leaves the memory's record
      // untouched.
      if (err.IsError()) {
        dc.setError(err, this, from);
        return;
      }
      if (!bCopy && m >= 0) dc.setChannel(current, int16_t(m), this);
      return;
    }
    default:
      return;
  }
}
