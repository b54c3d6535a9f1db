// The CPM command register as a process sees it that runs late: one read finds the flag still
// set, then the process is off the processor for longer than any command wait lasts, and the CPM
// has finished meanwhile. Everything else goes to the board's register.
#pragma once

#include <cstdint>

#include "board/board.h"
#include "board/hw.h"
#include "OSLayer/timeout.h"
#include "kernel/compute.h"
#include "support/sim.h"

class CLateCpcr : public hw::Region {
 public:
  static constexpr uint32_t kFlg = 0x00010000u;
  static constexpr uint64_t kLateUs = 1'000'000;
  // lateRead: the read (counted from 1) that finds the flag set and is followed by the stall.
  explicit CLateCpcr(int lateRead) : m_nLateRead(lateRead) { hw::map(board::kImmrBase + board::kCPCR, 4, this); }
  ~CLateCpcr() override { hw::unmap(this); }
  uint32_t read(uint32_t, int width) override {
    const uint32_t v = board::immr().read(board::kCPCR, width);
    if (++m_nReads != m_nLateRead) return v;
    os::compute_us(kLateUs);
    return v | kFlg;
  }
  void write(uint32_t, uint32_t v, int width) override {
    ++m_nWrites;
    board::immr().write(board::kCPCR, v, width);
  }
  int m_nReads = 0;
  int m_nWrites = 0;

 private:
  int m_nLateRead;
};

// A fixture booted in virtual time starts again on the host's clock.
inline void RebootOnTheHostClock() {
  sim::Halt();
  sim::Boot(false);
  CTimeout::SetTimebase(uint32_t(os::timebase_freq()));
}
