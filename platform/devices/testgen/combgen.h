// The synthesizer's comb test generator as the IF sees it. While the synthesizer's control word has
// the comb on (bit 14) and the preselector routes the test spectrum to the RF input, lines at the
// multiples of the programmed spacing (128 MHz over the fine-comb divider: 100 kHz for the IF
// filter calibration, 4 MHz for the self test) reach the IF; with the tone on instead, one line at
// the 128 MHz reference does, shaped by the analogue IF response (a ripple from a short echo and a group
// delay) and by the down-converter's passband. In the 10 MHz bandwidth at 12.8 MS/s one period of
// the signal is 128 samples.
#pragma once

#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace devices {

class CombGenerator {
 public:
  using Cplx = std::complex<double>;
  // The spacing until a divider is programmed, and the reference the divider divides.
  static constexpr double kLineSpacingHz = 100000.0;
  static constexpr double kReferenceHz = 128e6;
  // Level of one line at the antenna, dBuV: about 75 dBuV in the 10 MHz bandwidth at 100 kHz.
  static constexpr double kLinedBuV = 55.0;
  // Level of the tone at the antenna, dBuV.
  static constexpr double kTonedBuV = 60.0;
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
  // Whether the tone is on, from the registers.
  void SetToneOn(std::function<bool()> on) { m_ToneOn = std::move(on); }
  bool ToneOn() const { return m_ToneOn && m_ToneOn(); }
  // The line spacing in Hz from the registers; 0 (or none given) keeps kLineSpacingHz.
  void SetSpacing(std::function<double()> hz) { m_Spacing = std::move(hz); }
  double Spacing() const;
  // Fault switch: the lines from loHz to hiHz come out dB weaker; 0 dB mends them.
  void SetWeakLines(uint64_t loHz, uint64_t hiHz, double dB) {
    m_nWeakLo = loHz;
    m_nWeakHi = hiHz;
    m_lfWeakGain = std::pow(10.0, -dB / 20.0);
  }

  // The analogue IF response at an offset from the IF centre (what the equaliser has to undo).
  static Cplx IfResponse(double offsetHz);
  // The down-converter's passband gain at an offset.
  static double Passband(double offsetHz);
  // The generator's power within +-bw/2 of a received frequency, dBuV at the antenna; -inf with
  // none.
  double LeveldBuV(uint64_t rxHz, uint32_t bwHz) const;
  // Sample `index` of the comb at a received frequency and sample rate, amplitude 1 for 0 dBuV.
  Cplx Sample(uint64_t rxHz, uint32_t rate, uint64_t index);

 private:
  // Offset of line n, at a spacing, from the received frequency.
  static double LineOffset(uint64_t rxHz, int64_t n, double spacing);
  // Amplitude factor of line n (below 1 for the weak line).
  double LineGain(int64_t n, double spacing) const {
    const double f = double(n) * spacing;
    return f >= double(m_nWeakLo.load()) - 0.5 && f <= double(m_nWeakHi.load()) + 0.5 ? m_lfWeakGain.load() : 1.0;
  }
  std::function<bool()> m_On, m_ToneOn;
  std::function<double()> m_Spacing;
  std::mutex m_Lock;
  uint64_t m_nKey = ~0ull;            // received frequency and rate of the table
  uint32_t m_nRate = 0;
  double m_lfKeySpacing = 0.0, m_lfKeyGain = 1.0;  // spacing and weak line of the table
  std::vector<Cplx> m_Period;         // one period when the rate is a whole number of lines
  std::atomic<uint64_t> m_nWeakLo{1}, m_nWeakHi{0};
  std::atomic<double> m_lfWeakGain{1.0};
};

}  // namespace devices
