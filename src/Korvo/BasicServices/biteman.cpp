// The BITE manager: the fault log and its reports, the runtime BITE and the workload table.
#include <cstring>

#include "Korvo/BasicServices/managers.h"

namespace {
constexpr uint32_t kObjRtbStart = 0x02020100, kObjRtbStop = 0x02020101, kObjRtbResult = 0x02020102,
                   kObjReadLog = kObjBiteLog, kObjFault = 0x02020104, kObjEmptyLog = 0x02020105,
                   kObjConfigure = 0x02020106, kObjWorkload = 0x02020107, kObjWorkloadReport = 0x02020108;
constexpr uint64_t kReportDelayUs = 1'000'000, kRtbPeriodUs = 1'000'000, kRtbSpacingUs = 10'000;
enum : uint32_t { kRtbToQuery = 0, kRtbQueried = 1, kRtbAnswered = 2, kRtbNoAnswer = 3, kRtbSendFailed = 4 };

// Deadlines are absolute timer values, and Passed is strict: a deadline equal to the current
// reading has not passed yet.
bigtime Later(uint64_t us) { return bigtimeTDR_AddBigtimer(bigtimeTDR_ReadBigtimer(), TDR_FromU64(us)); }
bool Passed(bigtime t) { return tdr_compareTDR_CompareBigtimer(bigtimeTDR_ReadBigtimer(), t) > 0; }
}  // namespace

CBiteMan::CBiteMan() : CBsService(kCptBiteMan, "VLT#BAS DEBITEMAN#20021211") {}

bool CBiteMan::Configuration(std::vector<uint8_t>& out) {
  // Eleven words, the match record, then nine words on runtime BITE. The fields have no tags, so a
  // reader finds them by position: the zeros hold their places and the order must not change.
  for (uint32_t w : {m_nMax, m_nLost, m_bConfigured, m_nReportNa, m_nReportCpt, m_bDeleteAfter, m_bCountTrig,
                     m_bMatchTrig, m_bSevTrig, m_nCountThr, m_nSevThr})
    Put32(out, w);
  out.insert(out.end(), m_aMatch, m_aMatch + kFaultRecordBytes);
  for (uint32_t w : {m_bRtbActive, m_nRtbCycles, m_nRtbTimeoutS, 0u, m_bRtbReport, m_nRtbNa, m_nRtbCpt, 0u, 0u})
    Put32(out, w);
  return true;
}

void CBiteMan::Decode(const Hdr& req, const uint8_t* data, uint32_t len) {
  auto need = [&](uint32_t s) { return NeedService(req, s); };
  switch (req.w[kHdObject]) {
    case kObjRtbStart:
      if (need(kSvcSet)) StartRtb(req, data, len);
      break;
    case kObjRtbStop:
      if (need(kSvcSet)) {
        // The entry list stays, so a late answer to a query already sent is still matched in
        // OnReply, while Cycle no longer calls RuntimeBite.
        m_bRtbActive = 0;
        m_nRtbCycles = 0;
        Reply(req, 0);
      }
      break;
    case kObjRtbResult:
      if (need(kSvcGet)) {
        std::vector<uint8_t> r = RtbResult();
        // The result stops being new once a reply has gone out; if sending fails, the next query
        // still shows it as new.
        if (Reply(req, 0, r.data(), uint32_t(r.size()))) m_bRtbNew = 0;
      }
      break;
    case kObjReadLog:
      if (need(kSvcGet)) {
        // Building the report also ends a running report delay, so the delay starts again with the
        // next fault. A nonzero first data word empties the log afterwards.
        Report();
        Reply(req, 0, m_Report.data(), uint32_t(m_Report.size()));
        if (len >= 4 && KOS_Get32(data) != 0) EmptyLog();
      }
      break;
    case kObjFault:
      if (need(kSvcNotify) && !Short(req, len, kFaultRecordBytes, false)) Register(req, data);
      break;
    case kObjEmptyLog:
      if (need(kSvcSet)) {
        EmptyLog();
        Reply(req, 0);
      }
      break;
    case kObjConfigure:
      // Eight words, then the match record. Setting m_bConfigured also changes what a full log
      // does in Register: before it new faults are refused, after it the oldest record gives way.
      if (need(kSvcSet) && !Short(req, len, 32 + kFaultRecordBytes, true)) {
        m_nReportNa = KOS_Get32(data);
        m_nReportCpt = KOS_Get32(data + 4);
        m_bDeleteAfter = KOS_Get32(data + 8);
        m_bCountTrig = KOS_Get32(data + 12);
        m_bMatchTrig = KOS_Get32(data + 16);
        m_bSevTrig = KOS_Get32(data + 20);
        m_nCountThr = KOS_Get32(data + 24);
        m_nSevThr = KOS_Get32(data + 28);
        std::memcpy(m_aMatch, data + 32, kFaultRecordBytes);
        m_bConfigured = 1;
        m_nMax = BS_LogMaximum(m_nMax, m_bCountTrig, m_nCountThr);
        Reply(req, 0);
      }
      break;
    case kObjWorkload:
      if (need(kSvcGet)) {
        std::vector<uint8_t> r(8);
        PutStamp(r.data());
        Put32(r, uint32_t(m_Workload.size()));
        for (const auto& e : m_Workload) r.insert(r.end(), e.begin(), e.end());
        Reply(req, 0, r.data(), uint32_t(r.size()));
      }
      break;
    case kObjWorkloadReport:
      if (need(kSvcNotify) && !Short(req, len, kBsWorkloadEntryBytes, false)) {
        std::array<uint8_t, kBsWorkloadEntryBytes> e;
        std::memcpy(e.data(), data, e.size());
        // The word at offset 16 is the key: a report with a known key replaces its entry in place.
        // When the table is full, the entry inserted first goes, however recently it was updated.
        for (auto& w : m_Workload) {
          if (KOS_Get32(&w[16]) == KOS_Get32(data + 16)) {
            w = e;
            return;
          }
        }
        if (m_Workload.size() >= kBsWorkloadCapacity) m_Workload.erase(m_Workload.begin());
        m_Workload.push_back(e);
      }
      break;
    default:
      InvalidCommand();
  }
}

void CBiteMan::EmptyLog() {
  m_Log.clear();
  m_nLost = 0;
}

void CBiteMan::Report() {
  m_bTimerRuns = false;
  m_Log.Report(m_nLost, m_Report);
}

// The delay ends before the send, so the timer does not repeat a failed one; the records then stay
// in the log, as it is emptied here only after a successful send.
void CBiteMan::SendReport() {
  Report();
  Hdr h;
  BS_PrepareHeader(h, kCptBiteMan, m_nReportNa, m_nReportCpt, kObjReadLog, kSvcNotify, NextInvocation());
  if (SendMarkedReport(h, m_Report.data(), uint32_t(m_Report.size())) != 0) {
    BS_REPORT_FAULT(kBsNothing, 2, "FaultLog triggered, Send failed");
    return;
  }
  if (m_bDeleteAfter) EmptyLog();
}

void CBiteMan::Register(const Hdr& req, const uint8_t* data) {
  // m_nLost counts refused and displaced faults alike. With a maximum of 0 the test for an empty
  // log returns before a record would be dropped or stored.
  if (m_Log.size() >= m_nMax) {
    ++m_nLost;
    if (!m_bConfigured || m_Log.empty()) return;
    m_Log.DropOldest();
  }
  m_Log.Append(data, req.w[kHdSrcNa]);
  // The failure of a report triggers no report of its own (each would fail and trigger the next,
  // for as long as the report address is gone): it goes out with the next report.
  if (req.w[kHdGroup] == kBsFaultOfReport) return;
  // The delay runs from the first fault after a report and later faults do not extend it, so a
  // burst within one second goes out together from Cycle.
  if (m_bConfigured && !m_bTimerRuns) {
    m_bTimerRuns = true;
    m_Deadline = Later(kReportDelayUs);
  }
  // A match needs both the sender's address and the fault code at offset 16. The count includes
  // the record just appended: a threshold of 5 fires with the fifth record, and again with later
  // faults while the log is not emptied.
  bool match = m_bMatchTrig && req.w[kHdSrcNa] == KOS_Get32(m_aMatch) &&
               KOS_Get32(data + 16) == KOS_Get32(m_aMatch + 16);
  bool count = m_bCountTrig && m_Log.size() >= m_nCountThr;
  bool severity = m_bSevTrig && KOS_Get32(data + 20) >= m_nSevThr;
  if (match || count || severity) SendReport();
}

// The entry list is emptied and runtime BITE made active with the new settings before the data
// is checked: bad data leaves it active without entries. Data without the five settings words
// changes nothing.
void CBiteMan::StartRtb(const Hdr& req, const uint8_t* data, uint32_t len) {
  if (Short(req, len, 20, true)) return;
  uint32_t seconds = KOS_Get32(data), n = KOS_Get32(data + 4);
  m_Rtb.clear();
  m_bRtbActive = 1;
  m_nRtbCycles = 0;
  m_nRtbTimeoutS = seconds;
  m_bRtbReport = KOS_Get32(data + 8);
  m_nRtbNa = KOS_Get32(data + 12);
  m_nRtbCpt = KOS_Get32(data + 16);
  // These two flags make the next RuntimeBite call open a fresh cycle instead of going on with one
  // begun for the former list.
  m_bAllQueried = true;
  m_bFirstRtbCycle = true;
  if (seconds == 0 || n == 0) {
    Reply(req, kBsNothing);
    return;
  }
  // The limit also keeps the time-out within 32 bits: 3600 s are 3,600,000,000 microseconds, below
  // 4,294,967,296.
  if (seconds > 3600) {
    BS_FAULT(kBsBadCycleTime, 1, "Inv. RTB cycle time");
    Reply(req, kBsBadCycleTime);
    return;
  }
  // Whole entries are compared, as 8 * n could overflow for a large n. With len 36 there are (36 -
  // 20) / 8 = 2 entries, so n = 3 is refused.
  if (Short(req, (len - 20) / 8, n, true)) return;
  // Entries start as answered, so the first cycle turns them into ones to query, and with flag 1,
  // so an invalid first answer already counts as a fault.
  for (uint32_t i = 0; i < n; ++i)
    m_Rtb.push_back({KOS_Get32(data + 20 + 8 * i), KOS_Get32(data + 24 + 8 * i), 1, kRtbAnswered, seconds * 1'000'000u, {}});
  Reply(req, 0);
}

// The new flag is at offset 0, the stamp at 4 to 11, the active flag at 12, the cycle count at 16
// and the last fault record from 20. The resize makes room before the stamp is written.
std::vector<uint8_t> CBiteMan::RtbResult() {
  std::vector<uint8_t> r;
  Put32(r, m_bRtbNew);
  r.resize(12);
  PutStamp(&r[4]);
  Put32(r, m_bRtbActive);
  Put32(r, m_nRtbCycles);
  r.insert(r.end(), m_aLastRtb, m_aLastRtb + kFaultRecordBytes);
  return r;
}

void CBiteMan::RtbFault(const RtbEntry& e, uint32_t code, uint32_t severity) {
  bigtime ts{};
  exTDR_ReadTimestamp(&ts);
  // The record has the layout of a logged fault but is kept outside the log, and it overwrites the
  // previous one: a reader gets the latest runtime fault.
  std::memset(m_aLastRtb, 0, sizeof m_aLastRtb);
  KOS_Put32(m_aLastRtb, e.na);
  KOS_Put32(m_aLastRtb + 4, e.cpt);
  KOS_Put32(m_aLastRtb + 8, ts.low);
  KOS_Put32(m_aLastRtb + 12, ts.high);
  KOS_Put32(m_aLastRtb + 16, code);
  KOS_Put32(m_aLastRtb + 20, severity);
  uintKOS_StringToPackedString(m_aLastRtb + 24, "RTB failed", 80);
  m_bRtbNew = 1;
  if (m_bRtbReport) {
    std::vector<uint8_t> r = RtbResult();
    Hdr h;
    BS_PrepareHeader(h, kCptBiteMan, m_nRtbNa, m_nRtbCpt, kObjRtbResult, kSvcNotify, NextInvocation());
    if (SendMarkedReport(h, r.data(), uint32_t(r.size())) == 0) m_bRtbNew = 0;
  }
}

// Sends at most one query per call, so the message loop keeps running. A new cycle needs the list
// to be through as well as the period to be over: 200 entries spaced 10 ms apart take about two
// seconds, not one.
void CBiteMan::RuntimeBite() {
  if (m_bFirstRtbCycle) {
    m_bFirstRtbCycle = false;
    m_CycleDeadline = bigtimeTDR_ReadBigtimer();
  }
  if (m_bAllQueried && Passed(m_CycleDeadline)) {
    for (auto& e : m_Rtb) {
      // An entry still within its time-out is left alone and may wait across several cycles. One
      // that ran out is reported once and then skipped until a late answer marks it as answered.
      if (e.state == kRtbQueried && Passed(e.deadline)) {
        e.state = kRtbNoAnswer;
        RtbFault(e, kBsRtbNoAnswer, 3);
      } else if (e.state == kRtbAnswered || e.state == kRtbSendFailed) {
        e.state = kRtbToQuery;
      }
    }
    ++m_nRtbCycles;
    m_bAllQueried = false;
    m_NextQuery = bigtimeTDR_ReadBigtimer();
    m_CycleDeadline = Later(kRtbPeriodUs);
  }
  if (m_bAllQueried || !Passed(m_NextQuery)) return;
  m_NextQuery = Later(kRtbSpacingUs);
  for (auto& e : m_Rtb) {
    if (e.state != kRtbToQuery) continue;
    Hdr h;
    BS_PrepareHeader(h, kCptBiteMan, e.na, e.cpt, 0, kSvcGet, NextInvocation());
    if (SendToComponent(h, nullptr, 0) == 0) {
      e.state = kRtbQueried;
      e.deadline = Later(e.timeoutUs);
    } else {
      e.state = kRtbSendFailed;
    }
    return;
  }
  m_bAllQueried = true;
}

void CBiteMan::OnReply(const Hdr& reply, const uint8_t* data, uint32_t len) {
  // Runtime queries carry object 0 and are not entered in m_PQ, so their answers are matched here
  // by sender; what matches no entry goes to the base class.
  if (reply.w[kHdObject] != 0) return CBsService::OnReply(reply, data, len);
  for (auto& e : m_Rtb) {
    if (e.na != reply.w[kHdSrcNa] || e.cpt != reply.w[kHdSrcCpt]) continue;
    e.state = kRtbAnswered;
    if (len >= 4 && reply.w[kHdGroup] == 0) {
      e.flag = KOS_Get32(data);
      if (e.flag != 0) RtbFault(e, kBsRtbFault, 1);
    } else {
      BS_FAULT(kBsRtbFault, 1, "Invalid Statusmessage rcvd");
      // An invalid answer leaves e.flag as the last valid one set it, so a fault is recorded here
      // if that flag was nonzero.
      if (e.flag != 0) RtbFault(e, kBsRtbFault, 1);
    }
    return;
  }
  CBsService::OnReply(reply, data, len);
}

void CBiteMan::Cycle() {
  if (m_bTimerRuns && ReportAddressSet() && Passed(m_Deadline) && (m_bCountTrig || m_bMatchTrig || m_bSevTrig))
    SendReport();
  if (m_bRtbActive) RuntimeBite();
  CBsService::Cycle();
}

void BS_DeBiteMan() { BS_ServiceProcess<CBiteMan>(); }
