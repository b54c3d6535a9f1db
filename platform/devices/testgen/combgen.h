// The synthesizer's comb test generator as the IF sees it. While the synthesizer's control word has
// the comb on (bit 14) and the preselector routes the test spectrum to the RF input, lines every
// 100 kHz reach the IF, shaped by the analogue IF response (a ripple from a short echo and a group
// delay) and by the down-converter's passband. In the 10 MHz bandwidth at 12.8 MS/s one period of
// the signal is 128 samples.
#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace devices {

class CombGenerator {
 public:
  using Cplx = std::complex<double>;
  static constexpr double kLineSpacingHz = 100000.0;
  // Level of one line at the antenna, dBuV: about 75 dBuV in the 10 MHz bandwidth.
  static constexpr double kLinedBuV = 55.0;
  // The analogue IF response: h(t) = delta(t - tau) + echo * delta(t - tau - echoDelay).
  static constexpr double kGroupDelayS = 195e-9;
  static constexpr double kEchoDelayS = 2.0 / 12.8e6;
  static const Cplx kEcho;
  // The down-converter of the 10 MHz bandwidth passes lines up to this offset flat and rolls off
  // to zero at kStopHz.
  static constexpr double kPassHz = 3.4e6, kStopHz = 5.2e6;

  // Whether the generator is on, from the registers (synthesizer control word, preselector).
  void SetOn(std::function<bool()> on) { m_On = std::move(on); }
  bool On() const { return m_On && m_On(); }

  // The analogue IF response at an offset from the IF centre (what the equaliser has to undo).
  static Cplx IfResponse(double offsetHz);
  // The down-converter's passband gain at an offset.
  static double Passband(double offsetHz);
  // The comb's power within +-bw/2 of a received frequency, dBuV at the antenna; -inf with none.
  double LeveldBuV(uint64_t rxHz, uint32_t bwHz) const;
  // Sample `index` of the comb at a received frequency and sample rate, amplitude 1 for 0 dBuV.
  Cplx Sample(uint64_t rxHz, uint32_t rate, uint64_t index);

 private:
  // Offset of line n from the received frequency.
  static double LineOffset(uint64_t rxHz, int64_t n);
  std::function<bool()> m_On;
  std::mutex m_Lock;
  uint64_t m_nKey = ~0ull;            // received frequency and rate of the table
  uint32_t m_nRate = 0;
  std::vector<Cplx> m_Period;         // one period when the rate is a whole number of lines
};

}  // namespace devices
