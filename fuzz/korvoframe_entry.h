// One run of the binary-protocol frame reader and the routing on arbitrary bytes, shared by the
// libFuzzer target and the test that replays the seed corpus. Byte 0 picks the driver state, the
// rest is the TCP stream. Every frame the reader accepts must have a length within 44..65504; it
// is routed as it would arrive in every driver state and fed to a routing table (route
// indications add, delete-routes notifications remove), which must never hold two entries for
// one network address. Needs a booted kernel (message buffers).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>

#include "Korvo/BasicServices/managers.h"
#include "Korvo/OS/cst.h"

namespace kzfuzz {

inline int KorvoFrameOne(const uint8_t* pData, size_t nSize) {
  if (nSize < 1) return 0;
  static const uint32_t kStates[] = {kCdrStNotConnected, kCdrStConnected, kCdrStOpen, kCdrStClosed};
  CDR_CNTRL rec{};
  rec.component = kCptLan;
  rec.na = 0x00010002;
  rec.timeout = 0;
  rec.state = kStates[pData[0] & 3];
  const uint8_t* p = pData + 1;
  size_t left = nSize - 1;
  auto read = [&](uint8_t* out, uint32_t n) {
    if (n > left) return false;
    std::memcpy(out, p, n);
    p += n;
    left -= n;
    return true;
  };
  CComMan comman;
  CBsMessage& table = comman.Routing();
  for (;;) {
    typKOS_MSG_MEM_REF ref{};
    uint32_t r = CST_ReadFrame(&rec, read, &ref);
    if (r != 0) {
      if (ref.buffer) abort();   // nothing stays reserved after a refused or cut-off frame
      break;
    }
    const uint32_t len = KOS_DataLength(ref.buffer);
    if (len > kCstMaxLength - kCstMinLength) abort();
    const typSTANDARDMESSAGEHEADER h = *KOS_Header(ref.buffer);
    for (uint32_t st : kStates) {
      CDR_CNTRL probe = rec;
      probe.state = st;
      typSTANDARDMESSAGEHEADER copy = h;
      uint32_t to = CDR_RxDestination(&probe, copy);
      if (to != 0 && (h.w[kHdSrcNa] == kNaLocal || h.w[kHdSrcNa] == rec.na)) abort();   // nothing from this node
      if (st == kCdrStNotConnected && to != 0 && to != rec.component) abort();
      if (st == kCdrStConnected && to != 0 && to != kCptComMan) abort();
    }
    if (h.w[kHdObject] == 0x02020001 && len >= 4)
      table.AddRouting({KOS_Get32(ref.data), h.w[kHdSrcCpt], 2, kRouteInit});
    if (h.w[kHdObject] == 0x02020006 && len >= 4) {
      uint32_t n = KOS_Get32(ref.data);
      for (uint32_t i = 0; i < n && 4 + 4 * uint64_t(i) + 4 <= len; ++i) table.DeleteRouting(KOS_Get32(ref.data + 4 + 4 * i));
    }
    if (h.w[kHdObject] == 0x02020002 && len >= 4) table.SetInterfaceStatus(KOS_Get32(ref.data), kRouteHalted);
    (void)table.ChooseInterface(h.w[kHdDstNa]);
    exKOS_ReleaseMessageMemory(&ref);
  }
  std::set<uint32_t> seen;
  for (const auto& e : table.GetRoutingAll())
    if (!seen.insert(e.na).second) abort();
  return 0;
}

}  // namespace kzfuzz
