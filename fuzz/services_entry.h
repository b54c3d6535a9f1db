// One run of the basic services on a sequence of service messages, shared by the libFuzzer target
// and the test that replays the seed corpus. The communication, BITE, debug and time managers, the
// time driver and the echo task run in processes of their own, fresh for every input; a peer
// process sends what the bytes say: configurations of both logs (report addresses among the
// services themselves, the peer, nobody, another node; count thresholds at their extremes), fault
// and event records, status queries, log reads, runtime-BITE starts, any message to any service,
// and pauses in which the services' cycles and delayed reports run. Afterwards every process is
// ended and no message buffer may be left: a report that feeds itself would run until the pool
// is gone or the time limit is hit. Call from a host thread of a booted kernel in virtual time
// with the mainboard FPGA attached (time stamps).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Korvo/BasicServices/korvo.h"
#include "Korvo/BasicServices/managers.h"
#include "Korvo/BasicServices/timeman.h"
#include "kernel/os.h"

namespace kzfuzz {

inline constexpr uint32_t kServicesPeer = 0x200;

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

inline void ServicesSend(uint32_t dstNa, uint32_t dst, uint32_t obj, uint32_t svc, uint32_t group,
                         const std::vector<uint8_t>& data, uint32_t word7 = 0) {
  typKOS_MSG_MEM_REF ref{};
  if (exKOS_ReserveMessageMemory(&ref, uint32_t(data.size()), 0, 0) != 0) return;
  if (!data.empty()) std::memcpy(ref.data, data.data(), data.size());
  static uint32_t inv = 0;
  Hdr h{{dstNa, dst, kNaLocal, kServicesPeer, 0, 0, obj, group | word7, svc, ++inv, 0xFFFFFFFF}};
  if (exKOS_SendMessageIntern(&ref, &h, 0, 0, 0) != 0) exKOS_ReleaseMessageMemory(&ref);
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

// The peer's side: one operation per step until the input is used up.
inline void ServicesFeed(CServicesInput& in) {
  exKOS_RegisterTask(kServicesPeer, os::current_process());
  uint32_t pausedMs = 0;
  for (int step = 0; step < 200 && in.More(); ++step) {
    std::vector<uint8_t> d;
    switch (in.Byte() % 10) {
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
        if (pausedMs + ms > 5000) ms = pausedMs < 5000 ? 5000 - pausedMs : 0;
        pausedMs += ms;
        os::delay(ms);
        break;
      }
      default:   // empty a log
        ServicesSend(kNaLocal, in.Byte() & 1 ? kCptBiteMan : kCptDebugMan, in.Byte() & 1 ? 0x02020105 : 0x02020302,
                     kSvcSet, 0, d);
    }
    os::delay(1);
    ServicesDrain();
  }
  // Long enough for every delayed report and pending query to play out.
  for (int i = 0; i < 30; ++i) {
    os::delay(100);
    ServicesDrain();
  }
}

inline int ServicesOne(const uint8_t* pData, size_t nSize) {
  KOS_ResetTables();
  const std::size_t before = os::live_buffers();
  std::vector<os::Pid> pids;
  auto service = [&](const char* name, auto body, uint32_t cpt) {
    os::Pid pid = os::create_process_fn(os::ProcType::Prioritized, name, body, 20);
    exKOS_RegisterTask(cpt, pid);
    pids.push_back(pid);
  };
  service("BS_DeComMan", [] { CComMan().Run(); }, kCptComMan);
  service("BS_DeBiteMan", [] { CBiteMan().Run(); }, kCptBiteMan);
  service("BS_DeBugMan", [] { CDebugMan().Run(); }, kCptDebugMan);
  service("BS_DeTimeMan", [] { CTimeMan().Run(); }, kCptTimeMan);
  service("TDR_BS", [] { CBsTimeDriver().Run(); }, kCptTimeDrv);
  service("task_echo", [] { task_echo(); }, kCptEcho);
  for (os::Pid pid : pids) os::start(pid);
  CServicesInput in(pData, nSize);
  const os::Pid peer = os::create_process_fn(os::ProcType::Prioritized, "peer", [&] { ServicesFeed(in); }, 15);
  os::start(peer);
  if (!os::join(peer, 60'000'000)) abort();   // the services kept the peer from its pauses
  for (os::Pid pid : pids) os::kill_proc(pid);
  for (os::Pid pid : pids)
    if (!os::join(pid, 10'000'000)) abort();
  KOS_ResetTables();
  if (os::live_buffers() != before) abort();   // a message left behind
  return 0;
}

}  // namespace kzfuzz
