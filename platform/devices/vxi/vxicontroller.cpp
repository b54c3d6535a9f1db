/*
 * Emulates a message mailbox in mapped memory with a control and status register. Rising edges of
 * the ready bits, seen in write, drive it: transmit ready makes Take copy a message out, receive
 * ready lets Place copy the next queued one in. Both finish through Raise, which later sets the
 * event bit and pulses IRQ4.
 */
#include "devices/vxi/vxicontroller.h"

#include <cstring>

#include "board/siu.h"

namespace devices {

VxiController::VxiController() : m_Mem(kSize, 0) {}

VxiController::~VxiController() { Detach(); }

void VxiController::Attach() {
  if (m_bAttached) return;
  hw::map(kBase, kWindowsEnd, this);
  hw::map(kBase + kCsr, 2, &m_CsrWindow);
  m_bAttached = true;
}

void VxiController::Detach() {
  if (!m_bAttached) return;
  hw::unmap(this);
  hw::unmap(&m_CsrWindow);
  // The scheduled callbacks hold this object's pointer, so pending ones must not outlive it.
  for (os::EventId e : m_Events) os::cancel_event(e);
  m_Events.clear();
  m_bAttached = false;
}

uint32_t VxiController::read(uint32_t off, int width) {
  // A faulty controller signals a message once more while the processor starts to copy it.
  if (off == kRxLength && m_nExtraEvents > 0) {
    --m_nExtraEvents;
    Raise(kRxEvent, 0);
  }
  if (off >= kCsr) return off == kCsr && width == 2 ? m_nCsr : 0;
  if (off + uint32_t(width) > kSize) return 0;
  uint32_t v = 0;
  for (int i = 0; i < width; ++i) v = v << 8 | m_Mem[off + uint32_t(i)];
  return v;
}

void VxiController::write(uint32_t off, uint32_t value, int width) {
  if (off == kCsr && width == 2) {
    uint16_t v = uint16_t(value);
    uint16_t old = m_nCsr;
    // Event bits clear where ones are written and are never set by the processor.
    uint16_t events = uint16_t(old & (kTxEvent | kRxEvent) & ~v);
    // Example: with both events set (0x0003), writing 0x0005 clears the transmit event, keeps the
    // receive event and sets receive ready, giving 0x0006.
    m_nCsr = uint16_t((v & ~(kTxEvent | kRxEvent)) | events);
    // Compared with the old value, so rewriting a ready bit that is already set does not start
    // another transfer.
    if ((v & kTxReady) && !(old & kTxReady)) Take();
    if ((v & kRxReady) && !(old & kRxReady)) {
      m_bRxFree = true;
      Place();
    }
    // The line drops only once both events are acknowledged.
    if (!(m_nCsr & (kTxEvent | kRxEvent))) board::irq4_set(false);
    return;
  }
  if (off >= kCsr || off + uint32_t(width) > kSize) return;
  for (int i = width - 1; i >= 0; --i) {
    m_Mem[off + uint32_t(i)] = uint8_t(value);
    value >>= 8;
  }
}

void VxiController::Raise(uint16_t bits, uint32_t delayUs) {
  // Even without a delay the event is due one tick later, not inside the register access that
  // caused it.
  uint64_t at = os::now_tb() + (delayUs ? os::us_to_ticks(delayUs) : 1);
  m_Events.push_back(os::schedule_at(at, [this, bits] {
    m_nCsr |= bits;
    // an edge each time: the line drops and rises again
    board::irq4_set(false);
    board::irq4_set(true);
  }));
  if (m_Events.size() > 64) m_Events.erase(m_Events.begin(), m_Events.end() - 64);
}

void VxiController::Take() {
  if (m_bNeverTake) return;
  uint32_t n = read(kTxLength, 4);
  // n - 1 words of header and data, as far as the window holds them
  uint32_t bytes = n == 0 ? 0 : (n - 1) * 4;
  if (bytes > kTxWindowBytes) bytes = kTxWindowBytes;
  m_Sent.emplace_back(m_Mem.begin() + kTxWindow, m_Mem.begin() + kTxWindow + bytes);
  Raise(kTxEvent, m_nEventDelayUs);
}

void VxiController::Place() {
  // Reached from Deliver and from the receive ready edge, so message and free window may come in
  // either order.
  if (!m_bRxFree || m_Queue.empty()) return;
  std::vector<uint8_t> m = std::move(m_Queue.front());
  m_Queue.pop_front();
  // Cut to the window so that the copy cannot run past it.
  if (m.size() > kRxWindowBytes) m.resize(kRxWindowBytes);
  std::memcpy(&m_Mem[kRxWindow], m.data(), m.size());
  // Counts whole words plus one, the inverse of Take: a bare 44-byte header gives 12.
  uint32_t n = uint32_t(m.size() / 4) + 1;
  if (m_nRxLengthOverride >= 0) {
    n = uint32_t(m_nRxLengthOverride);
    m_nRxLengthOverride = -1;
  }
  // Going through write stores the length big-endian, as the processor reads it.
  write(kRxLength, n, 4);
  // One message per edge: the next waits in the queue until the processor raises receive ready
  // again.
  m_bRxFree = false;
  Raise(kRxEvent, m_nEventDelayUs);
}

void VxiController::Deliver(const std::vector<uint8_t>& message) {
  m_Queue.push_back(message);
  Place();
}

std::vector<std::vector<uint8_t>> VxiController::TakeSent() {
  std::vector<std::vector<uint8_t>> out;
  out.swap(m_Sent);
  return out;
}

}  // namespace devices
