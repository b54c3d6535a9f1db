// The VXI interface controller behind the device's two message windows, two length registers and
// its control and status register, signalling the processor on IRQ4. It takes the message of the
// transmit window on each rising edge of transmit ready (and answers with a transmit event), and
// places its next message for the device after each rising edge of receive ready (with a receive
// event). Fault switches make it never take, raise extra events, or give wrong lengths.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "board/hw.h"
#include "kernel/os.h"

namespace devices {

class VxiController : public hw::Region {
 public:
  static constexpr uint32_t kBase = 0xA0080000u;
  static constexpr uint32_t kTxLength = 0x0, kRxLength = 0x4;                 // 0xA0080000, 0xA0080004
  static constexpr uint32_t kTxWindow = 0x40004, kRxWindow = 0x60004;         // 0xA00C0004, 0xA00E0004
  static constexpr uint32_t kCsr = 0x90000;                                   // 0xA0110000
  static constexpr uint32_t kSize = 0x90004;
  // The windows end where the local bus's host window (0xA0100000) begins.
  static constexpr uint32_t kWindowsEnd = 0x80000;
  static constexpr uint32_t kTxWindowBytes = kRxWindow - kTxWindow, kRxWindowBytes = kWindowsEnd - kRxWindow;
  static constexpr uint16_t kTxEvent = 0x0001, kRxEvent = 0x0002, kRxReady = 0x0004, kTxReady = 0x0010;

  VxiController();
  ~VxiController() override;
  void Attach();
  void Detach();

  uint32_t read(uint32_t off, int width) override;
  void write(uint32_t off, uint32_t value, int width) override;

  // A message (44-byte header in big-endian words, then the data) for the device; it is placed
  // once the receive window is free.
  void Deliver(const std::vector<uint8_t>& message);
  // Messages the controller took from the transmit window, oldest first.
  std::vector<std::vector<uint8_t>> TakeSent();
  std::size_t Pending() const { return m_Queue.size(); }
  uint16_t Csr() const { return m_nCsr; }

  // Fault switches.
  bool m_bNeverTake = false;      // transmit ready is ignored: no transmit event
  uint32_t m_nExtraEvents = 0;    // this many received messages are signalled twice
  int64_t m_nRxLengthOverride = -1;   // receive length register value for the next placed message
  uint32_t m_nEventDelayUs = 20;  // time the controller takes to answer an edge

 private:
  void Raise(uint16_t bits, uint32_t delayUs);
  void Place();
  void Take();

  // The control and status register sits apart, beyond the local bus's host window.
  class CsrWindow : public hw::Region {
   public:
    explicit CsrWindow(VxiController& c) : m_C(c) {}
    uint32_t read(uint32_t off, int width) override { return m_C.read(kCsr + off, width); }
    void write(uint32_t off, uint32_t value, int width) override { m_C.write(kCsr + off, value, width); }

   private:
    VxiController& m_C;
  } m_CsrWindow{*this};
  std::vector<uint8_t> m_Mem;
  std::deque<std::vector<uint8_t>> m_Queue;
  std::vector<std::vector<uint8_t>> m_Sent;
  uint16_t m_nCsr = 0;
  bool m_bRxFree = false;
  bool m_bAttached = false;
  std::vector<os::EventId> m_Events;
};

}  // namespace devices
