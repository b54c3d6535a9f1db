// One run of the basic services on a sequence of service messages, shared by the libFuzzer target
// and the test that replays the seed corpus. The communication, BITE, debug and time managers, the
// time driver, the echo task and the link driver's master and links run in processes of their own,
// fresh for every input of ServicesOne (the fuzz target keeps them up for a round of inputs:
// ServicesBegin, ServicesFeed, ServicesPlayOut, ServicesEnd); a peer process sends what the bytes
// say: configurations of both logs (report addresses among the services themselves, the peer,
// nobody, another node; count thresholds at their extremes), fault and event records, status
// queries, log reads, runtime-BITE starts, any message to any service, bursts long enough to fill
// what a component may hold, messages as they come in from the wire (through the receive routing of
// a transport driver) with sender words the bytes choose, and pauses in which the services' cycles
// and delayed reports run. Afterwards the services must fall idle (an exchange that feeds itself
// holds the processor), every process is ended and no message buffer nor place of a segment may be
// left (a report that feeds itself would run until the pool is gone or the time limit is hit; a
// message dropped without giving its place back leaves its sender short). Call from a host thread
// of a booted kernel in virtual time with the mainboard FPGA attached (time stamps).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "Korvo/BasicServices/korvo.h"
#include "Korvo/BasicServices/managers.h"
#include "Korvo/BasicServices/timeman.h"
#include "Korvo/BasicServices/tsl.h"
#include "Korvo/OS/cdr.h"
#include "kernel/os.h"

namespace kzfuzz {

inline constexpr uint32_t kServicesPeer = 0x200;
// This node's address on the wire; the peer also stands for the transport driver whose receive
// routing delivers what comes in from the wire.
inline constexpr uint32_t kServicesNode = 0x00010002;

[[noreturn]] inline void ServicesFail(const char* what) {
  std::fprintf(stderr, "services fuzz: %s\n", what);
  std::abort();
}

// Reads the input a byte or a word at a time; zeros once it is used up.
class CServicesInput {
 public:
  CServicesInput(const uint8_t* p, size_t n) : m_p(p), m_n(n) {}
  bool More() const { return m_i < m_n; }
  uint8_t Byte() { return m_i < m_n ? m_p[m_i++] : 0; }
  uint32_t Word() {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w = w << 8 | Byte();
    return w;
  }
  // Mostly one of the values that matter, now and then any.
  uint32_t Threshold() {
    static const uint32_t kValues[] = {0, 1, 16, 17, 628, 629, 630, 0xFFFFFFFE, 0xFFFFFFFF};
    uint8_t b = Byte();
    return b < sizeof kValues / sizeof kValues[0] ? kValues[b] : Word();
  }

 private:
  const uint8_t* m_p;
  size_t m_n, m_i = 0;
};

struct ServicesAddress {
  uint32_t na, cpt;
};
inline constexpr ServicesAddress kServicesAddresses[] = {
    {kNaLocal, kServicesPeer}, {kNaLocal, kCptBiteMan}, {kNaLocal, kCptDebugMan}, {kNaLocal, kCptComMan},
    {kNaLocal, kCptTimeMan},   {kNaLocal, kCptTimeDrv}, {kNaLocal, kCptEcho},     {kNaLocal, 0x4444},
    {0x00050006, 0x100},       {kNaUnset, kCptUnset},   {kNaParent, kCptComMan}};
inline const ServicesAddress& PickAddress(CServicesInput& in) {
  return kServicesAddresses[in.Byte() % (sizeof kServicesAddresses / sizeof kServicesAddresses[0])];
}

// Addresses the services can be made to send to and senders a frame from the wire can name: the
// table above, then the link driver's master and links, this node's own address and any two words.
inline constexpr ServicesAddress kServicesMoreAddresses[] = {
    {kNaLocal, kCptLinkMaster},     {kNaLocal, kCptLinkMaster + 1}, {kNaLocal, kCptLinkMaster + 5},
    {kServicesNode, kCptEcho},      {kServicesNode, kCptLinkMaster}, {kServicesNode, kCptTimeMan},
    {kServicesNode, kServicesPeer}, {kNaParent, kServicesPeer},      {kNaUnassigned, kCptComMan},
    {kServicesNode, kCptLan},       {kServicesNode, kCptLinkMaster + 1}, {kServicesNode, kCptLinkMaster + 2},
    {kServicesNode, kCptBiteMan},   {kServicesNode, kCptDebugMan}};
inline ServicesAddress PickAnyAddress(CServicesInput& in) {
  constexpr size_t kFirst = sizeof kServicesAddresses / sizeof kServicesAddresses[0];
  constexpr size_t kMore = sizeof kServicesMoreAddresses / sizeof kServicesMoreAddresses[0];
  uint8_t b = in.Byte();
  if (b < kFirst) return kServicesAddresses[b];
  if (b < kFirst + kMore) return kServicesMoreAddresses[b - kFirst];
  if (b < 128) return kServicesAddresses[b % kFirst];
  if (b < 192) return kServicesMoreAddresses[b % kMore];
  uint32_t na = in.Word();
  return {na, in.Word()};
}

// A link opened here would open a socket: the link driver's open requests name port 0 and fail
// before any.
inline void ServicesNoSockets(uint32_t dst, uint32_t obj, std::vector<uint8_t>& data) {
  if (dst >= kCptLinkMaster && dst <= kCptLinkMaster + 5 && (obj == 0x02100000 || obj == 0x02100004) &&
      data.size() >= 16)
    std::memset(&data[12], 0, 4);
}

// The services' time since the kernel's start.
inline uint64_t ServicesTimeUs() { return os::now_tb() * 1'000'000 / os::timebase_freq(); }

// Invocation numbers of the peer's messages and of those from the wire; from the start again with
// each bring-up, so that a replay of a round's inputs sends what the run sent.
inline uint32_t gServicesInv = 0, gServicesWireInv = 0x10000;
// The messages the input may still send (ServicesBudget::messages); those past it are not sent.
inline uint32_t gServicesSendsLeft = 0;
inline bool ServicesMaySend() {
  if (gServicesSendsLeft == 0) return false;
  --gServicesSendsLeft;
  return true;
}

inline void ServicesSend(uint32_t dstNa, uint32_t dst, uint32_t obj, uint32_t svc, uint32_t group,
                         std::vector<uint8_t> data, uint32_t word7 = 0) {
  if (!ServicesMaySend()) return;
  ServicesNoSockets(dst, obj, data);
  typKOS_MSG_MEM_REF ref{};
  if (exKOS_ReserveMessageMemory(&ref, uint32_t(data.size()), 0, 0) != 0) return;
  if (!data.empty()) std::memcpy(ref.data, data.data(), data.size());
  Hdr h{{dstNa, dst, kNaLocal, kServicesPeer, 0, 0, obj, group | word7, svc, ++gServicesInv, 0xFFFFFFFF}};
  if (exKOS_SendMessageIntern(&ref, &h, 0, 0, 0) != 0) exKOS_ReleaseMessageMemory(&ref);
}

// The receive routing of a transport driver whose link is open with this node's address.
inline CDR_CNTRL& ServicesWire() {
  static CDR_CNTRL rec{};
  rec.component = kCptLan;
  rec.na = kServicesNode;
  rec.state = kCdrStOpen;
  rec.ident = "services fuzz wire  ";
  rec.timeout = 100000;
  return rec;
}

// A message as it comes in from the wire: every header word the sender's.
inline void ServicesFromWire(const Hdr& h, std::vector<uint8_t> data) {
  if (!ServicesMaySend()) return;
  ServicesNoSockets(h.w[kHdDstCpt], h.w[kHdObject], data);
  typKOS_MSG_MEM_REF ref{};
  if (exKOS_ReserveMessageMemory(&ref, uint32_t(data.size()), 0, 0) != 0) return;
  if (!data.empty()) std::memcpy(ref.data, data.data(), data.size());
  *KOS_Header(ref.buffer) = h;
  exCDR_SendRxPacket(&ServicesWire(), &ref);   // releases what it does not deliver
}

// How often a burst sends its message: up to a thousand and more, past what a component may hold;
// an input's bursts send kServicesBurstMost messages at most, so that every input runs quickly.
inline constexpr uint32_t kServicesBurstMost = 2048;
inline uint32_t ServicesBurst(CServicesInput& in, uint32_t& left) {
  uint32_t b = in.Byte();
  uint32_t n = std::min(left, b < 128 ? 1 + b : 128 + (b - 127) * 8);
  left -= n;
  return n;
}

inline void ServicesPut(std::vector<uint8_t>& v, uint32_t w) {
  std::size_t n = v.size();
  v.resize(n + 4);
  KOS_Put32(&v[n], w);
}

// Whatever reaches the peer is taken and freed.
inline void ServicesDrain() {
  for (;;) {
    typKOS_MSG_DESCRIPTOR d{};
    if (exKOS_WaitForMessage(&d, kServicesPeer, 0) != 0) return;
    exKOS_DiscardMessage(&d);
  }
}

// A fault or event record {na, component, time stamp, code, severity, text}.
inline std::vector<uint8_t> ServicesRecord(CServicesInput& in) {
  static const uint32_t kCodes[] = {0x301, kBsInvalidCommand, kBsWrongService, 0x02040000, 0x7FFFFFFF, 99, 150};
  std::vector<uint8_t> r;
  ServicesPut(r, kNaLocal);
  ServicesPut(r, in.Byte() & 1 ? kServicesPeer : kCptComMan);
  ServicesPut(r, 0);
  ServicesPut(r, 0);
  uint8_t c = in.Byte();
  ServicesPut(r, c < 7 ? kCodes[c] : c);
  ServicesPut(r, in.Byte() % 5);
  r.resize(kFaultRecordBytes);
  return r;
}

// An object id: one the services, the time manager or the link driver know, now and then any.
inline uint32_t ServicesObject(CServicesInput& in) {
  static const uint32_t kKnown[] = {0,          1,          0x02020000, 0x02020004, 0x02020007, 0x02020100,
                                    0x02020102, 0x02020103, 0x02020104, 0x02020105, 0x02020106, 0x02020107,
                                    0x02020108, 0x02020200, 0x02020201, 0x02020202, 0x02020203, 0x02020204,
                                    0x02020300, 0x02020301, 0x02020302, 0x02100000, 0x02100001, 0x02100002,
                                    0x02100003, 0x02100004, 0x02100005, 0x02170000, 0x02170001};
  uint8_t o = in.Byte();
  return o < sizeof kKnown / sizeof kKnown[0] ? kKnown[o] : in.Word();
}

// Every exchange comes to an end: a process below all others gets the processor.
inline void ServicesFallIdle() {
  static uint32_t ticks;
  static bool probing;
  ticks = 0;
  probing = true;
  // It ends by itself: a process killed on a stack used before trips the sanitizer's stack check.
  const os::Pid probe = os::create_process_fn(os::ProcType::Prioritized, "idle probe", [] {
    while (probing) {
      ++ticks;
      os::delay(1);
    }
  }, 31);
  os::start(probe);
  os::delay(500);
  const uint32_t seen = ticks;
  probing = false;
  if (seen < 100) ServicesFail("an exchange that feeds itself holds the processor");
  while (os::process_alive(probe)) os::delay(1);
}

// The peer's side: one operation per step until the input is used up.
// The most an input pauses (ms) and sends in bursts; after each step the services get stepMs of
// their time, or, with catchUp, what they were sent at the same instant (their cycles then turn
// only in the pauses the input chooses). An input takes at most `steps` operations and sends at
// most `messages` messages.
struct ServicesBudget {
  uint32_t pauseMs = 5000, burst = kServicesBurstMost;
  uint32_t stepMs = 1;
  void (*catchUp)() = nullptr;
  uint32_t steps = 200, messages = 0xFFFFFFFF;
};

inline void ServicesFeed(CServicesInput& in, const ServicesBudget& budget = {}) {
  exKOS_RegisterTask(kServicesPeer, os::current_process());
  exKOS_RegisterTask(kCptLan, os::current_process());
  uint32_t pausedMs = 0, burstLeft = budget.burst;
  gServicesSendsLeft = budget.messages;
  for (uint32_t step = 0; step < budget.steps && in.More(); ++step) {
    std::vector<uint8_t> d;
    // Operation bytes 250 and above: the wire, bursts and the link driver.
    const uint8_t op = in.Byte();
    switch (op >= 250 ? 10 + (op - 250) % 3 : op % 10) {
      case 0: {   // configure the BITE log
        const ServicesAddress& a = PickAddress(in);
        uint8_t flags = in.Byte();
        ServicesPut(d, a.na);
        ServicesPut(d, a.cpt);
        for (int bit = 0; bit < 4; ++bit) ServicesPut(d, flags >> bit & 1);
        ServicesPut(d, in.Threshold());
        ServicesPut(d, in.Byte() % 5);
        d.resize(d.size() + kFaultRecordBytes);
        KOS_Put32(&d[32], kNaLocal);
        KOS_Put32(&d[32 + 16], 0x301);
        ServicesSend(kNaLocal, kCptBiteMan, 0x02020106, kSvcSet, 0, d);
        break;
      }
      case 1: {   // configure the debug log
        const ServicesAddress& a = PickAddress(in);
        uint8_t flags = in.Byte();
        ServicesPut(d, a.na);
        ServicesPut(d, a.cpt);
        ServicesPut(d, flags % 3);
        ServicesPut(d, flags >> 2 & 1);
        ServicesPut(d, flags >> 3 & 1);
        ServicesPut(d, in.Threshold());
        d.resize(d.size() + kFaultRecordBytes);
        ServicesPut(d, flags >> 4 & 1 ? kServicesPeer : kCptUnset);
        ServicesPut(d, flags >> 5 & 1 ? 200 : 0x7FFFFFFF);
        ServicesPut(d, flags >> 6 & 1 ? 100 : 0);
        ServicesSend(kNaLocal, kCptDebugMan, 0x02020303, kSvcSet, 0, d);
        break;
      }
      case 2: {   // fault records, possibly many
        uint8_t n = 1 + in.Byte() % 32;
        std::vector<uint8_t> r = ServicesRecord(in);
        uint32_t word7 = in.Byte() & 1;
        for (uint8_t i = 0; i < n; ++i) ServicesSend(kNaLocal, kCptBiteMan, 0x02020104, kSvcNotify, 0, r, word7);
        break;
      }
      case 3: {   // event records
        uint8_t n = 1 + in.Byte() % 32;
        std::vector<uint8_t> r = ServicesRecord(in);
        for (uint8_t i = 0; i < n; ++i) ServicesSend(kNaLocal, kCptDebugMan, 0x02020301, kSvcNotify, 0, r);
        break;
      }
      case 4: {   // status query
        const ServicesAddress& a = PickAddress(in);
        ServicesSend(a.na, a.cpt, 0, kSvcGet, in.Byte() % 4, d);
        break;
      }
      case 5:   // read a log, the BITE's perhaps emptied afterwards
        if (in.Byte() & 1) {
          ServicesPut(d, in.Byte() & 1);
          ServicesSend(kNaLocal, kCptBiteMan, 0x02020103, kSvcGet, 0, d);
        } else {
          ServicesSend(kNaLocal, kCptDebugMan, 0x02020300, kSvcGet, 0, d);
        }
        break;
      case 6: {   // start runtime BITE
        ServicesPut(d, in.Byte() % 5);
        uint32_t n = in.Byte() % 4;
        ServicesPut(d, n);
        ServicesPut(d, in.Byte() & 1);
        const ServicesAddress& r = PickAddress(in);
        ServicesPut(d, r.na);
        ServicesPut(d, r.cpt);
        for (uint32_t i = 0; i < n; ++i) {
          const ServicesAddress& e = PickAddress(in);
          ServicesPut(d, e.na);
          ServicesPut(d, e.cpt);
        }
        ServicesSend(kNaLocal, kCptBiteMan, 0x02020100, kSvcSet, 0, d);
        break;
      }
      case 7: {   // any message to any address
        static const uint32_t kObjects[] = {0,          1,          0x02020000, 0x02020004, 0x02020007, 0x02020100,
                                            0x02020102, 0x02020103, 0x02020105, 0x02020107, 0x02020108, 0x02020200,
                                            0x02020202, 0x02020203, 0x02020204, 0x02020300, 0x02020302};
        const ServicesAddress& a = PickAddress(in);
        uint8_t o = in.Byte();
        uint32_t obj = o < sizeof kObjects / sizeof kObjects[0] ? kObjects[o] : in.Word();
        uint32_t svc = in.Byte() % 13, group = in.Byte() % 4;
        d.resize(in.Byte());
        for (auto& b : d) b = in.Byte();
        ServicesSend(a.na, a.cpt, obj, svc, group, d);
        break;
      }
      case 8: {   // a pause: cycles, delayed reports, pending queries
        uint32_t ms = 10u * in.Byte();
        if (pausedMs + ms > budget.pauseMs) ms = pausedMs < budget.pauseMs ? budget.pauseMs - pausedMs : 0;
        pausedMs += ms;
        os::delay(ms);
        break;
      }
      case 9:   // empty a log
        ServicesSend(kNaLocal, in.Byte() & 1 ? kCptBiteMan : kCptDebugMan, in.Byte() & 1 ? 0x02020105 : 0x02020302,
                     kSvcSet, 0, d);
        break;
      case 10: {   // from the wire, sender words and all as the bytes say, perhaps a burst of it
        const ServicesAddress from = PickAnyAddress(in);
        const ServicesAddress to = PickAnyAddress(in);
        uint32_t obj = ServicesObject(in);
        uint32_t svc = in.Byte() % 13, group = in.Byte() % 4, end = in.Byte() & 1 ? 0xFFFFFFFF : in.Word();
        uint32_t n = ServicesBurst(in, burstLeft);
        d.resize(in.Byte());
        for (auto& b : d) b = in.Byte();
        for (uint32_t i = 0; i < n; ++i)
          ServicesFromWire(Hdr{{to.na, to.cpt, from.na, from.cpt, 0, 0, obj, group, svc, ++gServicesWireInv, end}}, d);
        break;
      }
      case 11: {   // a burst of one message from the peer
        const ServicesAddress to = PickAnyAddress(in);
        uint32_t obj = ServicesObject(in);
        uint32_t svc = in.Byte() % 13, group = in.Byte() % 4;
        uint32_t n = ServicesBurst(in, burstLeft);
        d.resize(in.Byte());
        for (auto& b : d) b = in.Byte();
        for (uint32_t i = 0; i < n; ++i) ServicesSend(to.na, to.cpt, obj, svc, group, d);
        break;
      }
      default: {   // the link driver: open (it fails), close, list, a link's status
        static const uint32_t kCmd[][3] = {{kCptLinkMaster, 0x02100000, 0x02100000},
                                           {kCptLinkMaster, 0x02100001, 0x02100000},
                                           {kCptLinkMaster, 0, 0x02100003},
                                           {kCptLinkMaster + 1, 0, 0x02100005}};
        const uint32_t* c = kCmd[in.Byte() % 4];
        if (c[1] == 0x02100000) {
          d.resize(kTslOpenBytes);
          for (auto& b : d) b = in.Byte();
        } else if (c[1] == 0x02100001) {
          ServicesPut(d, kCptLinkMaster + in.Byte() % 7);
        }
        ServicesSend(kNaLocal, c[0], c[1], c[1] == 0 ? kSvcGet : kSvcAction, c[2], d);
      }
    }
    if (budget.catchUp != nullptr)
      budget.catchUp();
    else
      os::delay(budget.stepMs);
    ServicesDrain();
  }
}

// Long enough for every delayed report and pending query to play out, then the services fall idle.
inline void ServicesPlayOut() {
  for (int i = 0; i < 30; ++i) {
    os::delay(100);
    ServicesDrain();
  }
  ServicesFallIdle();
  ServicesDrain();
}

// The services as the bring-up starts them, each in a process of its own, and the link driver's
// master and links; what ServicesEnd needs to end them again.
// The places of each segment of the link driver (its master's and each link's two).
inline constexpr uint32_t kServicesSegmentPlaces = 40;

struct ServicesWorld {
  std::size_t buffers = 0;   // message buffers alive before
  std::vector<os::Pid> pids;
  std::vector<uint32_t> segments;
};

inline void ServicesBegin(ServicesWorld& w) {
  KOS_ResetTables();
  w = ServicesWorld{};
  w.buffers = os::live_buffers();
  gServicesInv = 0;
  gServicesWireInv = 0x10000;
  auto service = [&](const char* name, auto body, uint32_t cpt) {
    os::Pid pid = os::create_process_fn(os::ProcType::Prioritized, name, body, 20);
    exKOS_RegisterTask(cpt, pid);
    w.pids.push_back(pid);
  };
  // The bring-up's own entries: a stopped service stays, dropping what it is sent.
  service("BS_DeComMan", BS_DeComMan, kCptComMan);
  service("BS_DeBiteMan", BS_DeBiteMan, kCptBiteMan);
  service("BS_DeBugMan", BS_DeBugMan, kCptDebugMan);
  service("BS_DeTimeMan", BS_DeTimeMan, kCptTimeMan);
  service("TDR_BS", TDR_BS, kCptTimeDrv);
  service("task_echo", task_echo, kCptEcho);
  for (os::Pid pid : w.pids) os::start(pid);
  // The link driver as the bring-up starts it: the master runs, the links wait for an open.
  if (exTS_INIT_TESSALINE(kCptLinkMaster, kServicesSegmentPlaces, 5, 0, 22) != 0) ServicesFail("the link driver does not start");
  TslMaster* links = TSL_Master();
  w.segments.push_back(links->segment);
  w.pids.push_back(links->pid);
  for (uint32_t i = 0; i < links->links; ++i) {
    TslLink* l = links->table[i].link;
    w.pids.push_back(l->ss->rxPid);
    w.pids.push_back(l->ss->txPid);
    w.segments.push_back(l->rxSegment);
    w.segments.push_back(l->txSegment);
  }
}

// Lets the services and the peer run until `ended` holds; false when it never came. Processes that
// pass messages between them for ever hold the clock too (it stands still while any runs): the
// peer's pauses never end. Told apart from a slow input by the host's clock: the heaviest inputs (a
// report of the full log for each of two thousand faults) take 20 s on a loaded host under
// sanitizers; the fuzzer's time-out of an input is a little longer (scripts/fuzz).
inline bool ServicesPeerRuns(const std::function<bool()>& ended) {
  const auto hostEnd = std::chrono::steady_clock::now() + std::chrono::seconds(50);
  os::run_until([&] { return ended() || std::chrono::steady_clock::now() > hostEnd; }, 60'000'000);
  return ended();
}

// Ends every process of the services and checks that no message buffer nor segment place is left.
inline void ServicesEnd(ServicesWorld& w) {
  // A process killed while it handles a message would leave that message behind: what the
  // services are doing as the peer ends is done first.
  os::settle();
  for (os::Pid pid : w.pids) os::kill_proc(pid);
  for (os::Pid pid : w.pids)
    if (!os::join(pid, 10'000'000)) ServicesFail("a process does not end");
  // Every place of a segment is free again: one whose message was dropped without giving its
  // place back leaves its sender short of buffers for good.
  for (uint32_t seg : w.segments)
    if (KOS_SegmentFree(seg) != kServicesSegmentPlaces) ServicesFail("a segment's place left behind");
  for (uint32_t seg : w.segments) exKOS_KillMemorySegment(seg);
  KOS_ResetTables();
  if (os::live_buffers() != w.buffers) ServicesFail("a message left behind");
  w = ServicesWorld{};
}

inline int ServicesOne(const uint8_t* pData, size_t nSize) {
  ServicesWorld w;
  ServicesBegin(w);
  CServicesInput in(pData, nSize);
  const os::Pid peer = os::create_process_fn(os::ProcType::Prioritized, "peer", [&] {
    ServicesFeed(in);
    ServicesPlayOut();
  }, 15);
  os::start(peer);
  if (!ServicesPeerRuns([&] { return !os::process_alive(peer); }))
    ServicesFail("an exchange that feeds itself holds the processor and the clock");
  if (!os::join(peer, 60'000'000)) ServicesFail("the services kept the peer from its pauses");
  ServicesEnd(w);
  return 0;
}

}  // namespace kzfuzz
