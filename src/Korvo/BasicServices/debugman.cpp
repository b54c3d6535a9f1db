/*
 * Keeps a log of event records and hands it out as a report, either in reply to a read or unasked
 * to a configured address. Decode checks the service of a request and passes events to Register,
 * which filters them, stores them and tests the triggers; Cycle sends what is still waiting once
 * the deadline has passed. Each report is built by Report, which leaves the log empty, the lost
 * count at zero and the timer stopped. m_nLost counts events that were filtered out or pushed out.
 */
#include <cstring>

#include "Korvo/BasicServices/managers.h"

namespace {
constexpr uint32_t kObjRead = 0x02020300, kObjEvent = 0x02020301, kObjEmpty = 0x02020302, kObjConfigure = 0x02020303;
}  // namespace

CDebugMan::CDebugMan() : CBsService(kCptDebugMan, "VLT#BAS DEBUGMAN#200200515") {
  m_pGhostText = nullptr;
  m_nGhostSeverity = 2;
}

// Puts out the maximum and the lost count, then the settings in the same order in which
// kObjConfigure takes them; a field added to one layout belongs at the same place in the other.
bool CDebugMan::Configuration(std::vector<uint8_t>& out) {
  for (uint32_t w : {m_nMax, m_nLost, m_nReportNa, m_nReportCpt, m_bCountTrig, m_bMatchTrig, m_bFilter, m_nCountThr})
    Put32(out, w);
  out.insert(out.end(), m_aMatch, m_aMatch + kFaultRecordBytes);
  for (uint32_t w : {m_nFilterCpt, m_nHighest, m_nLowest}) Put32(out, w);
  return true;
}

// Building the report takes every record: the log is empty afterwards.
void CDebugMan::Report() {
  m_bTimerRuns = false;
  m_Log.Report(m_nLost, m_Report);
  m_Log.clear();
  m_nLost = 0;
}

void CDebugMan::Decode(const Hdr& req, const uint8_t* data, uint32_t len) {
  auto need = [&](uint32_t s) { return NeedService(req, s); };
  switch (req.w[kHdObject]) {
    case kObjRead:
      if (need(kSvcGet)) {
        Report();
        Reply(req, 0, m_Report.data(), uint32_t(m_Report.size()));
      }
      break;
    case kObjEvent:
      if (need(kSvcNotify) && !Short(req, len, kFaultRecordBytes, false)) Register(req, data);
      break;
    case kObjEmpty:
      if (need(kSvcSet)) {
        m_Log.clear();
        m_nLost = 0;
        Reply(req, 0);
      }
      break;
    case kObjConfigure:
      if (need(kSvcSet) && !Short(req, len, 24 + kFaultRecordBytes + 12, true)) {
        m_nReportNa = KOS_Get32(data);
        m_nReportCpt = KOS_Get32(data + 4);
        m_bCountTrig = KOS_Get32(data + 8);
        m_bMatchTrig = KOS_Get32(data + 12);
        m_bFilter = KOS_Get32(data + 16);
        m_nCountThr = KOS_Get32(data + 20);
        std::memcpy(m_aMatch, data + 24, kFaultRecordBytes);
        m_nFilterCpt = KOS_Get32(data + 24 + kFaultRecordBytes);
        m_nHighest = KOS_Get32(data + 28 + kFaultRecordBytes);
        m_nLowest = KOS_Get32(data + 32 + kFaultRecordBytes);
        // Must follow the assignments above, because the new maximum is worked out from the new
        // trigger and threshold.
        m_nMax = BS_LogMaximum(m_nMax, m_bCountTrig, m_nCountThr);
        Reply(req, 0);
      }
      break;
    default:
      InvalidCommand();
  }
}

void CDebugMan::Register(const Hdr& req, const uint8_t* data) {
  if (m_bFilter) {
    // The code is compared as signed: with the filter on and the default limits, 0xFFFFFFFF reads
    // as -1 and is dropped.
    int32_t code = int32_t(KOS_Get32(data + 16));
    bool cptOk = m_nFilterCpt == kCptUnset || m_nFilterCpt == KOS_Get32(data + 4);
    if (!cptOk || code < int32_t(m_nLowest) || code > int32_t(m_nHighest)) {
      ++m_nLost;
      return;
    }
  }
  if (m_Log.size() >= m_nMax) {
    ++m_nLost;
    // An empty log here means a maximum of zero, so the event has no room. With a maximum of 16,
    // the 17th event pushes out the first and 16 remain.
    if (m_Log.empty()) return;
    m_Log.DropOldest();
  }
  m_Log.Append(data, req.w[kHdSrcNa]);
  // Later records do not move a running deadline, so a steady flow of events cannot put off the
  // report.
  if (!m_bTimerRuns) {
    m_bTimerRuns = true;
    m_Deadline = bigtimeTDR_AddBigtimer(bigtimeTDR_ReadBigtimer(), TDR_FromU64(1'000'000));
  }
  bool match = m_bMatchTrig && req.w[kHdSrcNa] == KOS_Get32(m_aMatch) &&
               std::memcmp(data + 4, m_aMatch + 4, 4) == 0 && KOS_Get32(data + 16) == KOS_Get32(m_aMatch + 16);
  bool count = m_bCountTrig == 1 && m_Log.size() >= m_nCountThr;
  if (match || count) SendReport();
}

// The records taken into the report are gone even when the send fails.
void CDebugMan::SendReport() {
  Report();
  Hdr h;
  BS_PrepareHeader(h, kCptDebugMan, m_nReportNa, m_nReportCpt, kObjRead, kSvcNotify, NextInvocation());
  if (SendMarkedReport(h, m_Report.data(), uint32_t(m_Report.size())) != 0) BS_REPORT_FAULT(kBsNothing, 2, "EventLog report");
}

void CDebugMan::Cycle() {
  bool addressSet = m_nReportNa != kNaUnset && m_nReportCpt != kCptUnset;
  if (m_bTimerRuns && addressSet && (m_bCountTrig || m_bMatchTrig || m_bFilter) &&
      tdr_compareTDR_CompareBigtimer(bigtimeTDR_ReadBigtimer(), m_Deadline) > 0)
    SendReport();
  CBsService::Cycle();
}

void BS_DeBugMan() { BS_ServiceProcess<CDebugMan>(); }
