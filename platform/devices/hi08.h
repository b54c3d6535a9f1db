// The host side of a DSP's HI08 host interface: ICR, CVR, ISR, IVR and the receive and transmit
// byte registers, as the local bus sees them. The DSP itself is a peer plugged in behind it.
//
// Host view (offsets): 0 ICR, 1 CVR, 2 ISR, 3 IVR, 4 reserved (reads 0), 5 RXH/TXH, 6 RXM/TXM,
// 7 RXL/TXL. Writing TXL sends the word TXH:TXM:TXL; reading RXL takes the received word.
//
// Peer contract (all calls run with the CPU token, from a register access or a time-base event;
// the peer must not block, and may call back into the register file):
// - OnHostWord(word): the host wrote a word. Return true when the DSP takes it at once (TXDE
//   sets again); false keeps it in the transmit registers (TXDE, TRDY clear) until the peer
//   calls TakeTx().
// - OnHostCommand(hv): the host set HC in CVR; hv is CVR bits 0-6 as written (the firmware writes
//   vector + 0x32). Return true when taken (HC clears); false keeps HC set until AckCommand().
// - OnIcr(icr): the host wrote ICR.
// - OnReset(held): the reset line; true while held in reset. On release the DSP starts afresh.
// - OnRxRead(): the host read RXL; the receive registers are free for the next queued word.
// The DSP side answers with PushRx(word) (queued; the head shows in RXH..RXL with RXDF) and sets
// its host flags with SetDspFlags (HF2, HF3 in ISR). The host request (HREQ, ISR bit 7) is
// (RREQ and RXDF) or (TREQ and TXDE); Wire() routes it to IRQ5.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

#include "board/localbus.h"

namespace devices {

class Hi08Peer {
 public:
  virtual ~Hi08Peer() = default;
  virtual bool OnHostWord(uint32_t word) = 0;
  virtual bool OnHostCommand(uint8_t hv) = 0;
  virtual void OnIcr(uint8_t icr) {}
  virtual void OnReset(bool held) {}
  virtual void OnRxRead() {}
};

class Hi08 : public board::LocalBusDevice {
 public:
  static constexpr uint32_t kICR = 0, kCVR = 1, kISR = 2, kIVR = 3, kRXH = 5, kRXM = 6, kRXL = 7;
  static constexpr uint8_t kICR_RREQ = 0x01, kICR_TREQ = 0x02, kICR_HF0 = 0x08, kICR_HF1 = 0x10,
                           kICR_INIT = 0x80;
  static constexpr uint8_t kCVR_HC = 0x80;
  static constexpr uint8_t kISR_RXDF = 0x01, kISR_TXDE = 0x02, kISR_TRDY = 0x04,
                           kISR_HF2 = 0x08, kISR_HF3 = 0x10, kISR_HREQ = 0x80;

  Hi08();
  ~Hi08() override;

  void SetPeer(Hi08Peer* peer) { m_pPeer = peer; }
  Hi08Peer* Peer() const { return m_pPeer; }
  // Puts the register file into host-port slot `slot`, its reset on PA11 and its host request on
  // IRQ5. Unwire() takes it off again (also done by the destructor).
  void Wire(int slot = 0);
  void Unwire();

  // Host side.
  uint8_t Read8(uint32_t reg) override;
  void Write8(uint32_t reg, uint8_t v) override;
  void SetReset(bool held);

  // DSP side.
  void PushRx(uint32_t word);
  std::size_t RxQueued() const { return m_Rx.size() + (m_bRxFull ? 1 : 0); }
  bool TxFull() const { return m_bTxFull; }
  bool TakeTx(uint32_t* word);  // a word the peer left in the transmit registers
  void AckCommand();            // clears HC after a deferred command
  void SetDspFlags(bool hf2, bool hf3);
  uint8_t Icr() const { return m_nIcr; }
  uint8_t Cvr() const { return m_nCvr; }
  uint8_t Ivr() const { return m_nIvr; }
  uint8_t Isr() const;
  bool InReset() const { return m_bReset; }
  // For tests: host request changes go here instead of (or before) IRQ5.
  void SetRequestHook(std::function<void(bool)> fn) { m_RequestHook = std::move(fn); }
  // For tests: called before every host read of a register, with the register's offset.
  void SetReadHook(std::function<void(uint32_t)> fn) { m_ReadHook = std::move(fn); }

 private:
  void ResetRegs();
  void LoadRx();
  void UpdateRequest();

  Hi08Peer* m_pPeer = nullptr;
  uint8_t m_nIcr = 0, m_nCvr = 0x32, m_nIvr = 0x0F, m_nFlags = 0;
  uint8_t m_cTx[3] = {0, 0, 0};
  uint32_t m_nTxWord = 0;
  bool m_bTxFull = false;
  uint32_t m_nRxWord = 0;
  bool m_bRxFull = false;
  std::deque<uint32_t> m_Rx;
  bool m_bReset = false;
  bool m_bRequest = false;
  bool m_bWired = false;
  int m_nWatch = 0;
  std::function<void(bool)> m_RequestHook;
  std::function<void(uint32_t)> m_ReadHook;
};

}  // namespace devices
