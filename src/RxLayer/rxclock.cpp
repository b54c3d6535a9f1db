// The receiver's clocks: the driver's high-resolution time (the mainboard's time-stamp counter,
// which time-stamps measured data), the board's real-time clock and the kernel's, client time
// settings with the time zone, and the SNTP client. Nothing here touches the host's clock.
#include "DrvInterface/hwdrv.h"
#include "kernel/rtc.h"
#include "RxLayer/ntpquery.h"
#include "RxLayer/receiver.h"
#include "RxLayer/rxtime.h"
#include "database/container/datacontainer.h"

namespace {
constexpr uint64_t kNsPerSecond = 1000000000ull;
}  // namespace

void CReceiver::CreateComponents() {
  if (m_pNtpQuery == nullptr) m_pNtpQuery = new CNtpQuery;
}

void CReceiver::InitComponents() {
  if (m_pNtpQuery == nullptr || m_pNtpQuery->GetPid() != 0) return;
  m_pNtpQuery->Init(this, m_pDataContainer);
  CSignalHandler::CreateGenericProcess(1024, 2, m_pNtpQuery, "NTPQuery");
  m_pNtpQuery->StartProcess();
}

// Start-up: the board clock becomes the receiver's time.
void CReceiver::SetRTC() {
  if (m_pDrv == nullptr) return;
  long h = 0, mi = 0, s = 0, y = 1970, mo = 1, d = 1;
  m_pDrv->GetRTCTime(&h, &mi, &s);
  m_pDrv->GetRTCDate(&y, &mo, &d);
  int64_t t = rxtime::MakeGmTime(y, mo, d, h, mi, s);
  if (t < 0) t = 0;
  setHRTime64(uint64_t(t) * kNsPerSecond, false, 0, false);
  os::rtc_set_time(t);
  if (m_pDataContainer != nullptr) m_pDataContainer->setRtcOrigin(1, this);
}

long CReceiver::setHRTime64(const uint64_t& ullNs, bool bWholeSecond, uint64_t ullSecond, bool bExternal) {
  if (m_pHwDrv == nullptr) return 0;
  const long r = m_pHwDrv->SetHRTime64(ullNs, bWholeSecond, ullSecond, bExternal);
  if (r != 0) setSyncTime(uint32_t(ullNs / kNsPerSecond));
  return r;
}

int32_t CReceiver::setRtcTimeDate(uint64_t ullUtcNs, uint64_t ullSecond) {
  CDataContainer& dc = *m_pDataContainer;
  const uint64_t ullGiven = ullUtcNs;
  bool bWhole = false;
  if (dc.getClockStart() == 1) {
    ullUtcNs = (ullUtcNs / kNsPerSecond + 1) * kNsPerSecond;
    bWhole = true;
  }
  const long r = setHRTime64(ullUtcNs, bWhole, ullSecond, dc.getReferenceSynch() == 3);
  if (r == 0) return 0;
  m_nClockStart = 0;
  if (m_pHwDrv != nullptr) {
    const rxtime::Civil c = rxtime::CivilFromSeconds(int64_t(ullGiven / kNsPerSecond));
    m_pHwDrv->SetRTCTime(c.hour, c.minute, c.second);
    m_pHwDrv->SetRTCDate(c.year, c.month, c.day);
  }
  os::rtc_set_time(int64_t(ullGiven / kNsPerSecond));
  return int32_t(r);
}

// Only the last value of a time setting acts; the others are read from the container.
void CReceiverMon::setRtcTime(int16_t, int16_t index, CParameterInterface*) {
  if (index != 2 || m_pDataContainer == nullptr) return;
  CDataContainer& dc = *m_pDataContainer;
  CError e;
  int64_t t = rxtime::MakeGmTime(dc.getRtcDate(0, &e), dc.getRtcDate(1, &e), dc.getRtcDate(2, &e),
                                 dc.getRtcTime(0, &e), dc.getRtcTime(1, &e), dc.getRtcTime(2, &e));
  t -= int64_t(dc.getRtcTimeZone(0, &e)) * 3600 + int64_t(dc.getRtcTimeZone(1, &e)) * 60;
  if (dc.getClockStart() == 1) t -= 1;
  // The clock counts from 1970; an earlier setting cannot be kept.
  if (t < 0) return;
  setRtcTimeDate(uint64_t(t) * kNsPerSecond, 0);
  dc.setRtcOrigin(0, this);
}

void CReceiverMon::setRtcDate(int16_t v, int16_t index, CParameterInterface* from) {
  if (index == 2) setRtcTime(v, 2, from);
}

// The clock is shown in the new zone at once: a query behind the zone in the same message reads
// the new local time, not the one the last tick published.
void CReceiverMon::setRtcTimeZone(int16_t, int16_t, CParameterInterface*) {
  setSyncTime(m_ulSyncTime);
  PublishClock();
}

void CReceiverMon::setClockStart(int16_t v, CParameterInterface*) {
  if (v == 1) m_nClockStart = 1;
}

void CReceiverMon::setNtpQueryServer(uint32_t ulAddress, CParameterInterface*) {
  if (m_pNtpQuery != nullptr && m_pNtpQuery->GetPid() != 0) m_pNtpQuery->setNtpQueryServer(ulAddress);
}

void CReceiver::changeReferenceSynch(int16_t v) {
  CDataContainer& dc = *m_pDataContainer;
  const int16_t sOld = dc.getReferenceSynch();
  if (v == 3 && sOld == 2) m_nClockStart = 1;
  if (v != 3 && sOld == 3) m_nClockStart = 0;
  dc.setReferenceSynch(v, this);
}
