// The basic-service managers: communication (routing, addresses, interfaces), BITE (fault log,
// runtime status polling, workload table) and debug (event log).
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "Korvo/BasicServices/bs.h"
#include "Korvo/OS/bsmsg.h"

class CComMan : public CBsService {
 public:
  CComMan();
  CBsMessage& Routing() { return m_Msg; }

 protected:
  void Decode(const Hdr& req, const uint8_t* data, uint32_t len) override;
  bool Takes(const typKOS_MSG_DESCRIPTOR& d) const override;
  void Forward(typKOS_MSG_DESCRIPTOR& d) override;
  void Cycle() override;
  void SessionEnd() override;
  void OnStop() override { m_Msg.CloseAllInterfaces(); }
  uint32_t SendReply(typKOS_MSG_MEM_REF& ref, const Hdr& h) override;

 private:
  void Open(const Hdr& req, const uint8_t* data);
  void OpenPrimary(const Hdr& req);
  void OpenSecondary(const Hdr& req, uint32_t iface, uint32_t na);
  void OpenCrosslink(const Hdr& req, uint32_t iface, uint32_t na);
  void Close(const Hdr& req, uint32_t iface);
  void DeleteRoutes(const uint8_t* data, uint32_t n);
  void RoutingTable(const Hdr& req);
  void StartupAnswer(const Hdr& req);
  void RouteIndication(const Hdr& req, const uint8_t* data, uint32_t len);
  void HaltResume(const Hdr& req, uint32_t iface, uint32_t status);
  void QueryAddress();
  void AddressConfirmed(bool expired, const Hdr* r, const uint8_t* d, uint32_t len);
  void PollPrimary(const Hdr& req, uint32_t delayUs);
  void After(uint32_t us, std::function<void()> fn);
  // Sends over an interface (mode 1) when it is a transport driver (else kKosNoComponent).
  uint32_t OverInterface(const Hdr& h, const uint8_t* data, uint32_t len, uint32_t iface);
  // Sends over an interface (mode 1) with the given source network address.
  uint32_t ToInterface(uint32_t iface, uint32_t dstNa, uint32_t object, uint32_t service, uint32_t srcNa,
                       const uint8_t* data, uint32_t len, uint32_t invocation);
  void ReplyOverInterface(const Hdr& req, uint32_t iface, uint32_t dstCpt, uint32_t error,
                          const uint8_t* data = nullptr, uint32_t len = 0);

  CBsMessage m_Msg{*this};
};

class CBiteMan : public CBsService {
 public:
  CBiteMan();
  struct RtbEntry {
    uint32_t na, cpt, flag, state, timeoutUs;
    bigtime deadline;
  };

 protected:
  void Decode(const Hdr& req, const uint8_t* data, uint32_t len) override;
  bool Configuration(std::vector<uint8_t>& out) override;
  void OnReply(const Hdr& reply, const uint8_t* data, uint32_t len) override;
  void Cycle() override;

 private:
  void Register(const Hdr& req, const uint8_t* data);
  // The report of the whole log, in m_Report.
  void Report();
  void SendReport();
  void EmptyLog();
  void StartRtb(const Hdr& req, const uint8_t* data, uint32_t len);
  void RuntimeBite();
  void RtbFault(const RtbEntry& e, uint32_t code, uint32_t severity);
  std::vector<uint8_t> RtbResult();
  bool ReportAddressSet() const { return m_nReportNa != kNaUnset && m_nReportCpt != kCptUnset; }

  CBsLog m_Log;
  std::vector<uint8_t> m_Report;
  std::vector<RtbEntry> m_Rtb;
  // In arrival order; a new key at the capacity takes the place of the oldest, as the log does.
  std::vector<std::array<uint8_t, kBsWorkloadEntryBytes>> m_Workload;
  uint8_t m_aLastRtb[kFaultRecordBytes] = {};
  uint32_t m_bRtbNew = 0;
  bool m_bAllQueried = true, m_bTimerRuns = false, m_bFirstRtbCycle = false;
  bigtime m_Deadline{}, m_CycleDeadline{}, m_NextQuery{};
  // configuration
  uint32_t m_nMax = 16, m_nLost = 0, m_bConfigured = 0, m_nReportNa = kNaUnset, m_nReportCpt = kCptUnset,
           m_bDeleteAfter = 0, m_bCountTrig = 0, m_bMatchTrig = 0, m_bSevTrig = 0, m_nCountThr = 0, m_nSevThr = 4;
  uint8_t m_aMatch[kFaultRecordBytes] = {};
  uint32_t m_bRtbActive = 0, m_nRtbCycles = 0, m_nRtbTimeoutS = 0, m_bRtbReport = 0, m_nRtbNa = kNaUnset,
           m_nRtbCpt = kCptUnset;
};

class CDebugMan : public CBsService {
 public:
  CDebugMan();

 protected:
  void Decode(const Hdr& req, const uint8_t* data, uint32_t len) override;
  bool Configuration(std::vector<uint8_t>& out) override;
  void Cycle() override;

 private:
  void Register(const Hdr& req, const uint8_t* data);
  // The report of the whole log, in m_Report; the log is empty afterwards.
  void Report();
  void SendReport();

  CBsLog m_Log;
  std::vector<uint8_t> m_Report;
  bool m_bTimerRuns = false;
  bigtime m_Deadline{};
  uint32_t m_nMax = 16, m_nLost = 0, m_nReportNa = kNaUnset, m_nReportCpt = kCptUnset, m_bCountTrig = 0,
           m_bMatchTrig = 0, m_bFilter = 0, m_nCountThr = 0;
  uint8_t m_aMatch[kFaultRecordBytes] = {};
  uint32_t m_nFilterCpt = kCptUnset, m_nHighest = 0x7FFFFFFF, m_nLowest = 0;
};

// Process entries of the static processes.
void BS_DeComMan();
void BS_DeBiteMan();
void BS_DeBugMan();
