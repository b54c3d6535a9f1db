// The host side of the IF DSP's 8-bit host interface: eight byte registers per interface in the
// local-bus window, with the DSP model behind them as the peer. Byte, 16-bit and 32-bit reads
// of the data registers behave as the processor sees them (the 32-bit word at offset 4 and the
// 16-bit word at offset 6 read RXH..RXL and RXM..RXL; reading RXL takes the word).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>

#include "board/hw.h"

namespace dsp {

// What the port needs of the DSP behind it.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual void Reset() = 0;
  virtual void HostWord(uint32_t word) = 0;   // the host completed a word with TXL
  virtual void HostCommand(uint32_t hv) = 0;  // the host raised HC with vector HV
};

class Hi08Port : public hw::Region {
 public:
  static constexpr uint32_t kWindow = 0xA0100000u;
  static constexpr uint32_t kWindowSize = 64;   // eight interfaces of eight registers
  static constexpr std::size_t kMaxRx = 16384;  // the model never queues more

  enum : uint8_t { ICR = 0, CVR = 1, ISR = 2, IVR = 3, RXH = 5, RXM = 6, RXL = 7 };
  enum : uint8_t { kRXDF = 0x01, kTXDE = 0x02, kTRDY = 0x04, kHF3 = 0x10, kHREQ = 0x80 };
  enum : uint8_t { kRREQ = 0x01, kHF0 = 0x08 };

  // base: the interface's offset in the window (0, 8, .., 56).
  explicit Hi08Port(uint32_t base = 0);
  ~Hi08Port() override;
  void Map();
  void Unmap();

  void SetPeer(Peer* p) { m_pPeer = p; }
  // Called on every rising edge of the host request.
  void SetIrq(std::function<void()> fn) { m_Irq = std::move(fn); }
  // The DSP's reset line was pulsed.
  void ResetDsp();

  // DSP side.
  void PushRx(uint32_t word);
  void ClearRx();
  void SetHF3(bool on) { m_bHF3 = on; }
  bool HF3() const { return m_bHF3; }
  // Fault switches of the port itself.
  void SetTxStalled(bool on) { m_bTxStall = on; }
  void SetCommandHeld(bool on) { m_bHoldHC = on; }
  void SetIvrDead(bool on) { m_bIvrDead = on; }
  void SetDspBusy(bool on) { m_bDspBusy = on; }   // TRDY held clear: words not yet taken

  uint8_t Icr() const { return m_nIcr; }
  uint8_t Isr() const;
  std::size_t RxCount() const { return m_Rx.size(); }
  uint32_t ResetCount() const { return m_nResets; }

  uint32_t read(uint32_t off, int width) override;
  void write(uint32_t off, uint32_t value, int width) override;

 private:
  uint8_t ReadReg(uint32_t reg);
  void WriteReg(uint32_t reg, uint8_t v);
  void CheckIrq();

  uint32_t m_nBase;
  Peer* m_pPeer = nullptr;
  std::function<void()> m_Irq;
  std::deque<uint32_t> m_Rx;
  uint8_t m_nIcr = 0, m_nCvr = 0x32, m_nIvr = 0x0F;
  uint8_t m_nTx[3] = {0, 0, 0};
  uint32_t m_nLastRx = 0;
  bool m_bHF3 = false, m_bTxStall = false, m_bHoldHC = false, m_bIvrDead = false;
  bool m_bDspBusy = false, m_bHreq = false, m_bMapped = false;
  uint32_t m_nResets = 0;
};

}  // namespace dsp
