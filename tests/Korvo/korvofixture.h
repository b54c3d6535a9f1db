// A booted kernel with the binary-protocol services, in virtual time: the managers as the static
// table starts them, the mainboard FPGA for time stamps, and a test peer with a component of its
// own that sends requests and collects what comes back.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Korvo/BasicServices/bs.h"
#include "Korvo/BasicServices/korvo.h"
#include "Korvo/BasicServices/managers.h"
#include "devices/mainboard/fpga.h"
#include "support/korvoprocs.h"
#include "support/sim.h"

namespace korvotest {

inline constexpr uint32_t kPeer = 0x200;

struct Got {
  Hdr h{};
  std::vector<uint8_t> data;
};

// Waits (inside a process registered for `cpt`) for the next message; false on time-out.
inline bool Next(uint32_t cpt, Got& g, int32_t timeoutUs = 2'000'000) {
  typKOS_MSG_DESCRIPTOR d{};
  for (;;) {
    uint32_t r = exKOS_WaitForMessage(&d, cpt, timeoutUs);
    if (r == kKosSessionEnded) continue;
    if (r != 0) return false;
    break;
  }
  typKOS_MSG_MEM_REF ref{};
  Hdr* h = nullptr;
  if (exKOS_FetchMessage(&d, &ref, 0, &h, 0) != 0) return false;
  g.h = *h;
  uint32_t n = KOS_DataLength(ref.buffer);
  g.data.assign(ref.data, ref.data + n);
  exKOS_ReleaseMessageMemory(&ref);
  return true;
}

inline void Send(uint32_t src, uint32_t dstNa, uint32_t dst, uint32_t obj, uint32_t svc, uint32_t group,
                 const std::vector<uint8_t>& data = {}, uint32_t inv = 1, uint32_t srcNa = kNaLocal) {
  typKOS_MSG_MEM_REF ref{};
  ASSERT_EQ(exKOS_ReserveMessageMemory(&ref, uint32_t(data.size()), 0, 0), 0u);
  if (!data.empty()) std::memcpy(ref.data, data.data(), data.size());
  Hdr h{{dstNa, dst, srcNa, src, 0, 0, obj, group, svc, inv, 0xFFFFFFFF}};
  ASSERT_EQ(exKOS_SendMessageIntern(&ref, &h, 0, 0, 0), 0u);
}

// A request from the peer and its reply (matched by invocation id).
inline bool Ask(uint32_t dst, uint32_t obj, uint32_t svc, uint32_t group, Got& g,
                const std::vector<uint8_t>& data = {}, int32_t timeoutUs = 2'000'000, uint32_t self = kPeer) {
  static uint32_t inv = 1000;
  ++inv;
  Send(self, kNaLocal, dst, obj, svc, group, data, inv);
  while (Next(self, g, timeoutUs))
    if (g.h.w[kHdInvoke] == inv && g.h.w[kHdService] >= 7) return true;
  return false;
}

inline std::vector<uint8_t> Words(std::initializer_list<uint32_t> ws) {
  std::vector<uint8_t> v(ws.size() * 4);
  std::size_t i = 0;
  for (uint32_t w : ws) KOS_Put32(&v[4 * i++], w);
  return v;
}

inline uint32_t Word(const std::vector<uint8_t>& d, std::size_t i) { return KOS_Get32(&d[4 * i]); }

struct Fault {
  uint32_t na, cpt, code, severity;
  std::string text;
};

// The BITE log (emptied afterwards).
inline std::vector<Fault> ReadLog(uint32_t* lost = nullptr) {
  Got g;
  std::vector<Fault> out;
  if (!Ask(kCptBiteMan, 0x02020103, kSvcGet, 0, g, Words({1}))) return out;
  if (lost) *lost = Word(g.data, 2);
  uint32_t n = Word(g.data, 3);
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* r = &g.data[16 + 104 * i];
    char text[80];
    uint8_t unpacked[80];
    for (int w = 0; w < 20; ++w)
      for (int b = 0; b < 4; ++b) unpacked[4 * w + b] = r[24 + 4 * w + 3 - b];
    uintKOS_PackedStringToString(text, unpacked, 80);
    out.push_back({KOS_Get32(r), KOS_Get32(r + 4), KOS_Get32(r + 16), KOS_Get32(r + 20), text});
  }
  return out;
}

inline bool Logged(const std::vector<Fault>& log, uint32_t cpt, uint32_t code) {
  for (const auto& f : log)
    if (f.cpt == cpt && f.code == code) return true;
  return false;
}

class KorvoSim : public sim::Sim {
 protected:
  void SetUp() override {
    sim::Sim::SetUp();
    fpga.Attach();
    kzclient::StartServices(false);
  }
  void TearDown() override {
    sim::Sim::TearDown();
    fpga.Detach();
  }
  // Runs fn in a process registered as the peer component.
  void AsPeer(const std::function<void()>& fn, uint32_t cpt = kPeer) {
    ASSERT_TRUE(sim::RunInProcess([&] {
      exKOS_RegisterTask(cpt, os::current_process());
      fn();
    }));
  }
  devices::MainboardFpga fpga;
};

}  // namespace korvotest
