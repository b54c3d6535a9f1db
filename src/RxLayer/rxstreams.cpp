// The receiver's IF and video streams, their spectra and the evaluation of the DSP's IF panorama:
// the components, the stream modes, the display variants and retuning onto an IF-panorama signal.
#include <algorithm>

#include "DrvInterface/hwdrv.h"
#include "DrvLowLevel/idma.h"
#include "Streams/ifpan.h"
#include "Streams/ifpanorama.h"
#include "RxLayer/receiver.h"
#include "database/container/datacontainer.h"

namespace {
constexpr int32_t kIdmaIF = 2, kIdmaVideo = 1;
}

// Can be called again: each pointer is tested, so only what is missing is created. The CIdma
// objects come first because each panorama is given a pointer to one.
void CReceiverMon::CreateStreams() {
  for (CIdma*& d : m_apIdma)
    if (d == nullptr) d = new CIdma;
  if (m_pIFPanorama == nullptr) m_pIFPanorama = new CIFPanKZ720(m_apIdma[0], kIdmaIF);
  if (m_pVideoPanorama == nullptr) m_pVideoPanorama = new CVideoPanKZ720(m_apIdma[1], kIdmaVideo);
  if (m_pIFPan == nullptr) m_pIFPan = new CIFPan;
}

void CReceiverMon::InitStreams() {
  const uint32_t pid = os::current_process();
  // The cast gives both entries of the braced list the same type, without which the loop could not
  // deduce one.
  for (CIFPanorama* p : {m_pIFPanorama, static_cast<CIFPanorama*>(m_pVideoPanorama)}) {
    // A nonzero pid marks a component as registered, so a repeated call passes over it.
    if (p == nullptr || p->GetPid() != 0) continue;
    p->SetReceiver(this);
    p->SetDataContainer(m_pDataContainer);
    CSignalHandler::RegisterHandler(p, pid);
  }
  if (m_pIFPan != nullptr && m_pIFPan->GetPid() == 0) {
    m_pIFPan->SetReceiver(this);
    m_pIFPan->SetDataContainer(m_pDataContainer);
    m_pIFPan->SetHwDrv(m_pDrv);
    CSignalHandler::RegisterHandler(m_pIFPan, pid);
    StartIFPan();
    // The span and the bandwidth measurement the evaluation works with.
    CDataContainer& dc = *m_pDataContainer;
    // The stored values are applied now because the bandwidth measurement setters do nothing while
    // m_pIFPan is null.
    setIfPanFreqRange(dc.getIfPanFreqRange(), nullptr);
    setConfBwConfigXdB(dc.getConfBwConfigXdB(), nullptr);
    setConfBwConfigBeta(dc.getConfBwConfigBeta(), nullptr);
    setConfBwMeasMode(dc.getConfBwMeasMode(), nullptr);
  }
}

// The panoramas go before the CIdma objects they were given. Clearing the pointers keeps the null
// tests of the setters valid and lets CreateStreams build everything anew.
void CReceiverMon::DeleteStreams() {
  delete m_pIFPan;
  delete m_pVideoPanorama;
  delete m_pIFPanorama;
  m_pIFPan = nullptr;
  m_pVideoPanorama = nullptr;
  m_pIFPanorama = nullptr;
  for (CIdma*& d : m_apIdma) {
    delete d;
    d = nullptr;
  }
}

void CReceiverMon::StartIFPan() {
  if (m_pIFPan != nullptr) m_pIFPan->Start(CIFPan::kSpectraPerSecond);
}

void CReceiverMon::StopIFPan() {
  if (m_pIFPan != nullptr) m_pIFPan->Stop();
}

void CReceiverMon::IFPanDemodFrequency(uint32_t f, int16_t scanMode) {
  if (m_pIFPan == nullptr) return;
  // In replay mode the IF NCO moves the demodulation onto the replayed signal, off the centre.
  const int32_t off = scanMode == 6 ? m_pDataContainer->getIqReplayFrequency() : 0;
  // With f = 100000000 and a replay offset of -20000 the centre stays at 100000000 and the
  // demodulation goes to 99980000.
  m_pIFPan->SetFrequencyDemodFrequency(f, uint32_t(int64_t(f) + off));
}

void CReceiverMon::setIqReplayFrequency(int32_t f, CParameterInterface* from) {
  CDataContainer& dc = *m_pDataContainer;
  if (dc.getXScanMode() != 6 || m_pDrv == nullptr) return;
  const long lPause = StopMeasuring();
  // Unless the container is the origin, the centre frequency is set again before the NCO is moved.
  if (from != &dc) m_pDrv->SetFrequency(dc.getFrequency(), false);
  // A negative offset reaches the driver modulo 2^32: -1000 becomes 4294966296.
  m_pDrv->SetIFNCO(uint32_t(f));
  RetuneSettled();
  // Reads the offset from the container and not from f, so it relies on the new value being stored
  // already.
  IFPanDemodFrequency(dc.getFrequency(), 6);
  if (lPause) ContMeasuring();
}

namespace {

// A stream mode: 1..last starts the stream, 0 stops it (after a client copy, if one runs).
void StreamMode(CIFPanorama* p, int16_t m, int16_t last) {
  if (p == nullptr) return;
  if (m >= 1 && m <= last) {
    // Withdraws a stop that still waits for a client copy, which could otherwise end the stream
    // being started.
    p->SetStopAfterClient(false);
    p->StartInternal(m);
  } else {
    p->Stop();
  }
}

}  // namespace

void CReceiverMon::setIFMode(int16_t m, CParameterInterface*) { StreamMode(m_pIFPanorama, m, 4); }

void CReceiverMon::setVideoMode(int16_t m, CParameterInterface*) { StreamMode(m_pVideoPanorama, m, 2); }

void CReceiverMon::setDisplayVariants(int16_t v, CParameterInterface*) {
  if (m_pIFPanorama == nullptr || m_pVideoPanorama == nullptr) return;
  // At most one of the two FFTs is left running. Variants 2 to 7 double as the video channel,
  // which is set before the FFT starts.
  if (v == 1) {
    m_pIFPanorama->StartFFT();
    m_pVideoPanorama->StopFFT();
  } else if (v >= 2 && v <= 7) {
    m_pIFPanorama->StopFFT();
    m_pVideoPanorama->SetChannel(v);
    m_pVideoPanorama->StartFFT();
  } else {
    m_pIFPanorama->StopFFT();
    m_pVideoPanorama->StopFFT();
  }
}

void CReceiverMon::setIfPanCenterMode(int16_t m, CParameterInterface* from) {
  if (m_pIFPan == nullptr || from == this) return;
  CDataContainer& dc = *m_pDataContainer;
  const bool own = dc.getThresholdToggle() != 0;
  const int32_t threshold = dc.getThreshold();
  // Stays in place for a mode other than 0, 1 or 2, so such a call ends below without retuning.
  // With the squelch on, its threshold decides which peak to the left or right counts; otherwise
  // the absolute maximum of that side does.
  int32_t off = CIFPanBase::kNoResult;
  if (m == 2) off = m_pIFPan->GetAbsoluteMaximumFreq(nullptr);
  else if (m == 0)
    off = own ? m_pIFPan->GetNextLeftMaximumFreq(threshold, 0, nullptr) : m_pIFPan->GetAbsoluteLeftMaximumFreq(0, nullptr);
  else if (m == 1)
    off = own ? m_pIFPan->GetNextRightMaximumFreq(threshold, 0, nullptr)
              : m_pIFPan->GetAbsoluteRightMaximumFreq(0, nullptr);
  if (off == CIFPanBase::kNoResult) return;
  // The sum is signed and 64 bits wide, so it cannot wrap: with a minimum of 20000000, a frequency
  // of 20010000 and an offset of -30000 give 19980000, which is raised to 20000000.
  const int64_t f = std::clamp<int64_t>(int64_t(dc.getFrequency()) + off, dc.getFrequencyMin(), dc.getFrequencyMax());
  // The hardware is tuned by a direct call because the container write below, with the receiver as
  // origin, does not come back here.
  setFrequency(uint32_t(f), nullptr);
  dc.setFrequency(uint32_t(f), this);
}
