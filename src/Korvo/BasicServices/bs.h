// The basic-service framework: a service is a component with a process of its own that answers
// protocol commands; its loop reads one message (at most 10 ms) and then gives the service a
// cycle. The framework also keeps the pending queries that match replies and time-outs, and
// sends fault records to the BITE manager.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "Korvo/OS/kos.h"
#include "Korvo/OS/tdr.h"

using Hdr = typSTANDARDMESSAGEHEADER;

// Fault codes of the basic services.
inline constexpr uint32_t kBsInvalidCommand = 0x02020000, kBsIfNotReady = 0x02020003, kBsIfUnknown = 0x02020005,
                          kBsNoCurrent = 0x02020006, kBsEmptyFailed = 0x02020007, kBsNothing = 0x02020008,
                          kBsNoCallback = 0x02020009, kBsWrongService = 0x0202000A, kBsWrongGroup = 0x0202000B,
                          kBsRouteExists = 0x0202000C, kBsNoChildConfirm = 0x0202000D,
                          kBsBadCycleTime = 0x0202000E, kBsRtbNoAnswer = 0x02020010, kBsRtbFault = 0x02020011;

inline constexpr uint32_t kBsVersion = 0x01300200;
inline constexpr uint32_t kCptLinkMaster = 130;   // the link driver's master (its links follow)
inline constexpr uint32_t kSvcGet = 0, kSvcSet = 2, kSvcAction = 3, kSvcStop = 5, kSvcNotify = 6;
inline constexpr uint32_t kBsRunning = 0, kBsReported = 1, kBsFaulted = 2, kBsStop = 3;
inline constexpr uint32_t kFaultRecordBytes = 104;
// The most records a log holds: as many as one report {time stamp, lost count, n, records} can
// carry, so that the log can always be read.
inline constexpr uint32_t kBsLogCapacity = (kKosMaxData - 16) / kFaultRecordBytes;
// The most entries the workload table holds: as many as one reply {time stamp, m, entries} can
// carry, so that the table can always be read.
inline constexpr uint32_t kBsWorkloadEntryBytes = 20;
inline constexpr uint32_t kBsWorkloadCapacity = (kKosMaxData - 12) / kBsWorkloadEntryBytes;
// The most routes the routing table holds: as many as one reply {m, entries} can carry.
inline constexpr uint32_t kBsRouteEntryBytes = 16;
inline constexpr uint32_t kBsRouteCapacity = (kKosMaxData - 4) / kBsRouteEntryBytes;
// Whether a table of `capacity` rows, `rows` of them used, takes a new row. One row stays free for
// the entry that must always find its place (the route to the parent, the node's own time driver):
// `reserved`, the new row is that entry; `reservedHeld`, the table holds it already.
inline bool BS_TableTakes(std::size_t rows, uint32_t capacity, bool reserved, bool reservedHeld) {
  return reserved || rows + (reservedHeld ? 0 : 1) < capacity;
}
// The reports on their way at once (the full-log reports of the BITE and debug managers, the
// runtime-BITE results), wherever they wait until they are freed: a report that would take more is
// not given a buffer, as when the pool has none, and is dropped (a fault of that report). A full-log
// report is some 64 KB, and a manager works through a burst of faults before those it reports to
// get the processor: reports of the whole log for each would otherwise take the whole pool, in the
// communication manager's queue or at a destination that takes nothing.
inline constexpr uint32_t kBsReportsMost = 256;
inline constexpr std::size_t kBsReportBytesMost = 8u << 20;
// A log of fault or event records in their order of arrival, at most kBsLogCapacity of them: a
// ring of fixed records, so that a record taken past the maximum (the oldest one goes) and a report
// of the whole log (which may be built for every fault of a burst) cost no allocation.
class CBsLog {
 public:
  std::size_t size() const { return m_nCount; }
  bool empty() const { return m_nCount == 0; }
  void clear() { m_nFirst = m_nCount = 0; }
  void DropOldest();
  // Takes a record at the end: its kFaultRecordBytes bytes, the first word then set to `na`.
  void Append(const uint8_t* record, uint32_t na);
  // The report {time stamp, lost count, n, n records}, written into out (its memory is kept from
  // report to report).
  void Report(uint32_t lost, std::vector<uint8_t>& out) const;

 private:
  std::vector<uint8_t> m_Ring;   // kBsLogCapacity records, made with the first one
  std::size_t m_nFirst = 0, m_nCount = 0;
};

// A log's maximum after a configuration: a count threshold at or above the maximum raises it to
// threshold + 1, up to the capacity (a threshold of all ones must not wrap it to 0).
inline uint32_t BS_LogMaximum(uint32_t max, uint32_t countTrigger, uint32_t threshold) {
  if (!countTrigger || threshold < max) return max;
  return threshold < kBsLogCapacity ? threshold + 1 : kBsLogCapacity;
}

// A fault record towards the BITE (or debug) manager; the text is composed from the source file's
// base name, the line and the text. `ofReport`: the fault is caused by a report (its failure, or
// anything registered while the calling process handles a report, see KOS_HandlingReport),
// marked in the notification's word 7 so that it cannot trigger the next report itself.
void voidBAS_RegisterFault_Internal(uint32_t reporter, uint32_t segment, uint32_t code, uint32_t severity,
                                    const char* file, uint32_t line, const char* text, int32_t timeout,
                                    uint32_t destination, bool ofReport = false);
inline constexpr uint32_t kBsFaultOfReport = 1;
inline constexpr uint32_t kObjBiteLog = 0x02020103;
// The text a fault record carries (at most 79 characters).
void BAS_ComposeFaultText(char out[80], const char* file, uint32_t line, const char* text);

// Builds a header: destination, source 0xFFFFFF10 / component, object, service, invocation id.
void BS_PrepareHeader(Hdr& h, uint32_t srcCpt, uint32_t dstNa, uint32_t dstCpt, uint32_t object, uint32_t service,
                      uint32_t invocation);
// The reply header of a request.
void voidBSOE_SwapMessageHeaders(const Hdr& req, Hdr& reply);

// Replies matched by invocation id; expiry against the big timer. A run of queries with
// consecutive ids, one deadline and one callback (an arm's queries to its drivers) is one record,
// so that the list grows with the requests that made queries, not with the messages they sent.
// Look-up and expiry take the record by its first id and by its deadline, never a scan of the list.
class CPendingQueries {
 public:
  // expired, reply header (null on expiry), data, data length
  using Callback = std::function<void(bool, const Hdr*, const uint8_t*, uint32_t)>;
  void Add(uint32_t timeoutUs, uint32_t invocation, Callback cb) { AddRun(timeoutUs, invocation, 1, std::move(cb)); }
  // A query to a component of this node (network address 0xFFFFFF10) takes its reply from that
  // component alone: a client that names it as the sender is not taken for it.
  void AddTo(uint32_t timeoutUs, uint32_t invocation, uint32_t na, uint32_t cpt, Callback cb);
  // As `count` queries with the ids first, first + 1, ... each added with this time-out and
  // callback; an id after 0xFFFFFFFF is 0.
  void AddRun(uint32_t timeoutUs, uint32_t first, uint32_t count, const Callback& cb, uint32_t from = kCptUnset);
  // 0, or 0x02020008 when no query has that invocation id.
  uint32_t Lookup(const Hdr& reply, const uint8_t* data, uint32_t len);
  // 0, or 0x02020009 when an expired query had no callback.
  uint32_t Check();
  void Clear();
  // The queries still waiting for their replies.
  std::size_t Size() const { return m_nOpen; }

 private:
  static constexpr uint32_t kRunMost = 64;   // ids of one record: one bit each
  struct Key {   // a record's place in the list: by deadline, added earlier first
    uint64_t deadline, seq;
    auto operator<=>(const Key&) const = default;
  };
  struct Query {
    uint32_t first, count;
    uint64_t open;   // bit i: id first + i still waits for its reply
    Callback cb;
    uint32_t from = kCptUnset;   // the component of this node that alone answers (kCptUnset: anyone)
  };
  std::map<Key, Query> m_Queries;
  std::set<std::pair<uint32_t, Key>> m_ByFirst;   // {first id, record}
  uint64_t m_nSeq = 0;
  std::size_t m_nOpen = 0;
};

// One basic service: the loop, the common command frame (status query, stop), replies and faults.
class CBsService {
 public:
  CBsService(uint32_t component, const char* ident);
  virtual ~CBsService() = default;

  // Runs until a stop command.
  void Run();
  // One read of at most `timeoutUs` and its handling (without the cycle).
  void Read(int32_t timeoutUs);

  uint32_t Component() const { return m_nComponent; }
  uint32_t Status() const { return m_nStatus; }
  void SetStatus(uint32_t s) { m_nStatus = s; }
  uint32_t DeviceNa() const { return m_nDeviceNa; }
  uint32_t NextInvocation();
  void SetDeviceNa(uint32_t na) { m_nDeviceNa = na; }
  uint32_t PrimaryIf() const { return m_nPrimaryIf; }
  void SetPrimaryIf(uint32_t cpt) { m_nPrimaryIf = cpt; }
  CPendingQueries& Pending() { return m_PQ; }
  // Sends a message built here (mode 0, routed by its header); releases it on failure.
  uint32_t SendToComponent(const Hdr& h, const uint8_t* data, uint32_t len);
  // The same in mode 1 to the given component (an interface).
  uint32_t SendToInterface(const Hdr& h, const uint8_t* data, uint32_t len, uint32_t iface, bool report = false);
  // A report (routed by its header): whatever it causes where it arrives reports nothing. Fails
  // (0x02010000, nothing sent) while the reports on their way hold their most.
  uint32_t SendMarkedReport(const Hdr& h, const uint8_t* data, uint32_t len);
  // The reports on their way (not freed yet) and their bytes.
  static uint32_t ReportsHeld(std::size_t* bytes = nullptr);
  // Time stamp as two big-endian words {low, high}.
  static void PutStamp(uint8_t* p);

  void RegisterFault(uint32_t code, uint32_t severity, const char* text, uint32_t line, const char* file,
                     bool ofReport = false);

 protected:
  // A request or notification for this service (not the status query or the stop).
  virtual void Decode(const Hdr& req, const uint8_t* data, uint32_t len) = 0;
  // Datagroup 2 of the status query: its data after the time stamp; false: no such datagroup.
  virtual bool Configuration(std::vector<uint8_t>&) { return false; }
  virtual void OnReply(const Hdr& reply, const uint8_t* data, uint32_t len);
  virtual void Cycle();
  // Whether the service takes a message (else Forward gets it).
  virtual bool Takes(const typKOS_MSG_DESCRIPTOR& d) const { return d.cpt == m_nComponent; }
  virtual void Forward(typKOS_MSG_DESCRIPTOR& d);
  // The link session ended: drop what belonged to it.
  virtual void SessionEnd() {}
  // A stop command was taken (before its reply).
  virtual void OnStop() {}
  // Sends a reply; the comman routes replies for other nodes itself.
  virtual uint32_t SendReply(typKOS_MSG_MEM_REF& ref, const Hdr& h);

  // Reserve, fill and send a reply (error word in word 7). False when nothing could be sent.
  bool Reply(const Hdr& req, uint32_t error, const uint8_t* data = nullptr, uint32_t len = 0);
  // Data shorter than a command's layout: refused with 0x02020008 (in the reply when one is due).
  bool Short(const Hdr& req, uint32_t len, uint32_t need, bool replyDue);
  // False (and fault 0x0202000A) when the request's service is not the command's.
  bool NeedService(const Hdr& req, uint32_t service) {
    if (req.w[kHdService] == service) return true;
    WrongService();
    return false;
  }
  void WrongService() { RegisterFault(kBsWrongService, 1, "Wrong service", __LINE__, __FILE__); }
  void InvalidCommand() { RegisterFault(kBsInvalidCommand, 1, "InvalidCommand", __LINE__, __FILE__); }
  static void Put32(std::vector<uint8_t>& v, uint32_t w);

  uint32_t m_nComponent;
  uint32_t m_nStatus = kBsRunning;
  uint32_t m_nDeviceNa;
  uint32_t m_nPrimaryIf = kCptInterface;
  uint32_t m_nInvocation = 0;
  const char* m_pIdent;
  uint32_t m_nVersion = kBsVersion;   // of datagroup 1 of the status query
  CPendingQueries m_PQ;
  const char* m_pGhostText = "GhostMessage";
  uint32_t m_nGhostSeverity = 1;

 private:
  void Handle(const Hdr& h, const uint8_t* data, uint32_t len);
  void StatusQuery(const Hdr& req);
};

#define BS_FAULT(code, sev, text) RegisterFault((code), (sev), (text), __LINE__, __FILE__)
#define BS_REPORT_FAULT(code, sev, text) RegisterFault((code), (sev), (text), __LINE__, __FILE__, true)

void KOS_AwaitSessionEnd();

// A service process: runs the service; after a stop it stays idle (its queue discarded) until the
// link session ends, then serves again with a fresh service.
template <class T>
void BS_ServiceProcess() {
  for (;;) {
    std::unique_ptr<T> s = std::make_unique<T>();
    s->Run();
    s.reset();
    KOS_AwaitSessionEnd();
  }
}

// Tells every service process (and the LAN driver's) that the link session ended.
void BS_NotifySessionEnd();
