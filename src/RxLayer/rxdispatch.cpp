// The receiver's periodic work in the root process: the monitoring tick (temperatures, clock,
// DSP load, audio and decoder data) and the measurement tick. Both time-outs are retriggered
// only after their work, so a slow tick delays the next one instead of queuing ticks.
#include <cstring>

#include "Decoder/rdshtml.h"
#include "Decoder/selcallhtml.h"
#include "DrvInterface/hwdrv.h"
#include "OSLayer/timesrv.h"
#include "RxLayer/receiver.h"
#include "RxLayer/rxtime.h"
#include "database/container/datacontainer.h"

namespace {

uint32_t HandleOf(CSignal* pSig) { return static_cast<CTimeSrvSignal*>(pSig)->m_nHandle; }

}  // namespace

const CReceiverMon::AudioFormat CReceiverMon::m_AudioFormats[kAudioModes] = {
    {0, 0, 0, 0, 0},          {32000, 16, 2, 128000, 4}, {32000, 16, 1, 64000, 2}, {32000, 8, 2, 64000, 2},
    {32000, 8, 1, 32000, 1},  {16000, 16, 2, 64000, 4},  {16000, 16, 1, 32000, 2}, {16000, 8, 2, 32000, 2},
    {16000, 8, 1, 16000, 1},  {8000, 16, 2, 32000, 4},   {8000, 16, 1, 16000, 2},  {8000, 8, 2, 16000, 2},
    {8000, 8, 1, 8000, 1},    {8000, 16, 1, 1625, 65}};

bool CReceiver::Due(CTimeout& period) {
  if (!period.Expired()) return false;
  period.Start();
  return true;
}

long CReceiver::Dispatcher(CSignal* pSig) {
  // Connections belong to the data container; one offered here is refused.
  if (pSig->GetSigNoRoot() == SIG_CONNECT) {
    auto* pConnect = static_cast<CSigConnect*>(pSig);
    if (pConnect->OnReceive() == 0) pConnect->Reject();
    return CSignalHandler::Dispatcher(pSig);
  }
  if (pSig->GetSigNoRoot() == kLanRestore) {
    RestoreLan();
    return CSignalHandler::Dispatcher(pSig);
  }
  if (pSig->GetSigNoRoot() != kMonitorTick) return 0;
  if (m_ulMonitorTimer != kNoTimer && HandleOf(pSig) == m_ulMonitorTimer) {
    HandleMonitoring();
    if (pTimeServer != nullptr) pTimeServer->RetriggerTmo(m_ulMonitorTimer, 0);
  }
  return CSignalHandler::Dispatcher(pSig);
}

void CReceiver::CheckNextTestpoint() {
  CheckTestpoints();
  if (m_pHwDrv != nullptr && Due(m_TemperaturePeriod)) {
    m_nMainTemperature = int32_t(m_pHwDrv->GetMainTemperature());
    m_pHwDrv->SetTemperature(m_nMainTemperature);
    for (int16_t i = 0; i < 8; ++i) {
      const long t = m_pHwDrv->GetTemperature(i);
      if (int32_t(t) != int32_t(0x80000000u)) m_pDataContainer->setTemperature(int16_t(t), i, this);
    }
  }
  if (Due(m_ClockPeriod)) PublishClock();
}

void CReceiver::PublishClock() {
  if (m_pDataContainer == nullptr) return;
  CError e;
  const int64_t llZone = int64_t(m_pDataContainer->getRtcTimeZone(0, &e)) * 3600 +
                         int64_t(m_pDataContainer->getRtcTimeZone(1, &e)) * 60;
  rxtime::Civil c = rxtime::CivilFromSeconds(int64_t(getHRTime64() / 1000000000ull) + llZone);
  // A date the element cannot hold (a year after 2100) is not published as it is: the clock shows
  // the last moment it can, 2100-12-31 23:59:59, instead of mixing a new day with an old year, also
  // when a new zone moves it past that at once.
  const int32_t lMin = m_pDataContainer->getRtcDateMin(), lMax = m_pDataContainer->getRtcDateMax();
  const auto fits = [&](int32_t v) { return v >= lMin && v <= lMax; };
  if (c.year > lMax) c = rxtime::Civil{lMax, 12, 31, 23, 59, 59};
  if (!fits(c.year) || !fits(c.month) || !fits(c.day)) return;
  m_pDataContainer->setRtcTime(int16_t(c.hour), 0, this);
  m_pDataContainer->setRtcTime(int16_t(c.minute), 1, this);
  m_pDataContainer->setRtcTime(int16_t(c.second), 2, this);
  m_pDataContainer->setRtcDate(int16_t(c.year), 0, this);
  m_pDataContainer->setRtcDate(int16_t(c.month), 1, this);
  m_pDataContainer->setRtcDate(int16_t(c.day), 2, this);
}

void CReceiverMon::InitMonitoring() {
  CReceiver::InitMonitoring();
  if (pTimeServer != nullptr)
    pTimeServer->RequestTmo(&m_ulMeasureTimer, kMeasureTickUs, CTimeSrv::KEPT, this, SIGNAL_ROOT_TYPE(kMeasureTick));
}

long CReceiverMon::Dispatcher(CSignal* pSig) {
  CDataContainer& dc = *m_pDataContainer;
  switch (pSig->GetSigNoRoot()) {
    case kMeasureTick:
      if (m_ulMeasureTimer != kNoTimer && HandleOf(pSig) == m_ulMeasureTimer) {
        if (dc.getMeasMode() == 0 || dc.getXScanMode() != 0) Measure();
        if (pTimeServer != nullptr) pTimeServer->RetriggerTmo(m_ulMeasureTimer, 0);
      }
      return CSignalHandler::Dispatcher(pSig);
    case kMonitorTick: {
      const long lResult = CReceiver::Dispatcher(pSig);
      switch (dc.getStateRxState()) {
        case RX_STATIC:
          if (m_pDrv != nullptr && Due(m_DSPLoadPeriod)) {
            uint32_t a = 0, b = 0, c = 0, d = 0;
            if (m_pDrv->GetDSPLoad(&a, &b, &c, &d) == 0) {
              dc.setDSPLoad(int16_t(a), 0, this);
              dc.setDSPLoad(int16_t(b), 1, this);
            }
          }
          MonitorCommon();
          break;
        case RX_TEST:
        case RX_SCAN_DWELL:
          MonitorCommon();
          break;
        case RX_SCAN: {
          const int16_t sMode = dc.getXScanMode();
          if (sMode == 0 || sMode == 6) MonitorCommon();
          break;
        }
        default:
          break;
      }
      return lResult;
    }
    case kAfcStep:
      if (m_ulAfcTimer != kNoTimer && HandleOf(pSig) == m_ulAfcTimer) {
        if (dc.getXScanMode() != 6) CalculateAfc();
        if (!IsPeriodicCW()) StartAfcTimeout();
      }
      return CSignalHandler::Dispatcher(pSig);
    case kCorHoldEnd:
      if (m_ulCorTimer != kNoTimer && HandleOf(pSig) == m_ulCorTimer) {
        if (m_pHwDrv != nullptr) m_pHwDrv->COROff();
        m_ulCorTimer = kNoTimer;
      }
      return CSignalHandler::Dispatcher(pSig);
    default:
      return CReceiver::Dispatcher(pSig);
  }
}

void CReceiverMon::MonitorCommon() {
  GetDigitalAF();
  GetRDSData();
  GetSelcallData();
  if (Due(m_BlankingPeriod)) CalculateBlanking();
  if (Due(m_MutePeriod)) CalculateMute();
}

void CReceiverMon::GetDigitalAF() {
  CDataContainer& dc = *m_pDataContainer;
  const int16_t sMode = dc.getAudioMode();
  if (m_pDrv == nullptr || sMode < 1 || sMode >= kAudioModes || m_ulSquelchMute != 0) return;
  int32_t n = 0;
  m_pDrv->GetDigitalAF(m_aAudio, &n);
  if (n <= 0) return;
  if (n > kAudioSamples) n = kAudioSamples;
  const AudioFormat& fmt = m_AudioFormats[sMode];
  // The last mode reads the DSP but sends nothing.
  if (sMode == kAudioModes - 1) return;
  uint8_t* pBytes = reinterpret_cast<uint8_t*>(m_aAudio);
  if (fmt.m_usBits == 8) {
    // Offset binary, one byte per sample, packed in place.
    for (int32_t i = 0; i < n; ++i) pBytes[i] = uint8_t((m_aAudio[i] >> 8) - 128);
  } else {
    // The samples go out big-endian, as the datagram's data part is, whatever the host's order.
    for (int32_t i = 0; i < n; ++i) {
      const uint16_t v = uint16_t(m_aAudio[i]);
      pBytes[2 * i] = uint8_t(v >> 8);
      pBytes[2 * i + 1] = uint8_t(v);
    }
  }
  const uint16_t usLength = uint16_t((n / fmt.m_usChannels) * fmt.m_ucBytesPerFrame);
  dc.setAudioDataMI(0, sMode, fmt.m_ucBytesPerFrame, fmt.m_ulRate, fmt.m_usChannels, reinterpret_cast<char*>(m_aAudio),
                    usLength, dc.getDemodFrequency(), uint32_t(dc.getBandwidthVal()), dc.getDemodulation());
}

// The decoder data are read every tick, also with the decoder switched off (the DSP's block is
// then empty); a read leaves a pending measurement alone.
void CReceiverMon::GetRDSData() {
  if (m_pDrv == nullptr) return;
  int32_t n = 0, last = 0;
  if (m_pDrv->GetRDSData(m_aDecoder, &n, &last) != 0) n = 0;
  if (m_pRDSDecoder != nullptr) m_pRDSDecoder->AddRawData(m_aDecoder, n, last);
}

void CReceiverMon::GetSelcallData() {
  if (m_pDrv == nullptr) return;
  int32_t n = 0;
  // a cut block is dropped whole: its last record may be incomplete
  if (m_pDrv->GetSelcallData(m_aDecoder, &n) == 0 && m_pSelcallDecoder != nullptr)
    m_pSelcallDecoder->AddRawData(m_aDecoder, n);
}

void CReceiverMon::setAudioMode(int16_t m, CParameterInterface*) {
  CDataContainer& dc = *m_pDataContainer;
  if (m > 0 && m < kAudioModes) {
    if (m_pDrv != nullptr) m_pDrv->SetAudioFormat(m_AudioFormats[m].m_ulRate, m_AudioFormats[m].m_usChannels);
    return;
  }
  if (m <= 0)
    dc.setAudioDataMI(0, 0, 0, 0, 1, nullptr, 0, dc.getDemodFrequency(), uint32_t(dc.getBandwidthVal()),
                      dc.getDemodulation());
}
