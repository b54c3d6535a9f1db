// The tracking preselector's devices on the unit's SPI bus: mode registers A (65) and B (66),
// the band switch (68), the tuning DAC (67, a command byte then the value; the output follows
// the input on an address cycle to the latch, 7) and the test converter (64), whose channels
// read the module temperature, the tuning voltage and the supplies.
#pragma once

#include <cstdint>
#include <vector>

#include "board/cpmspi.h"

namespace devices {

class Preselector {
 public:
  static constexpr uint8_t kModeA = 65, kModeB = 66, kDAC = 67, kBand = 68, kLatch = 7,
                           kConverter = 64;
  struct WriteRec {
    uint8_t address;
    uint8_t value;
  };

  Preselector();
  ~Preselector();
  void Attach();
  void Detach();

  // The switch that puts the test spectrum on the RF input keeps the antenna this far out.
  static constexpr double kTestSwitchIsolationdB = 40.0;
  uint8_t RegA() const { return m_nRegA; }
  bool TestSpectrumIn() const { return (m_nRegA & 3) == 1; }
  uint8_t RegB() const { return m_nRegB; }
  uint8_t Band() const { return m_nBand; }
  uint8_t DacInput() const { return m_nDacIn; }
  uint8_t DacOutput() const { return m_nDacOut; }
  uint32_t Latches() const { return m_nLatches; }
  // Register writes in order (latches appear as address 7).
  const std::vector<WriteRec>& Log() const { return m_Log; }
  void ClearLog() { m_Log.clear(); }

  // Converter inputs.
  void SetTemperature(double c) { m_lfTempC = c; }
  void SetChannelMv(int ch, int32_t mV) {
    if (ch >= 0 && ch < 8) m_aMv[ch] = mV;
  }
  // A tuning voltage that misses the DAC setting by so much (a faulty tuning amplifier).
  void SetTuningErrorMv(int32_t mV) { m_nTuneErrMv = mV; }
  // mV seen by a channel: 0 temperature (1225 mV + 10 mV per degree), 1 tuning voltage (full
  // scale 2500 mV at the DAC, plus the tuning error), the others as set: 2 +5 V, 3 +12 V
  // through a 1:5 divider (the converter's range ends at 10 V), 4 -5 V inverted, 5 the log
  // detector.
  int32_t ChannelMv(int ch) const;
  // Converter counts per mV: 2.5 mV per count of the 12-bit result.
  static uint16_t MvToCount(int32_t mV);

 private:
  class Reg : public board::SpiDevice {
   public:
    Reg(Preselector* p, uint8_t a) : m_pOwner(p), m_nAddr(a) {}
    void Select() override { m_nBytes = 0; }
    uint8_t Exchange(uint8_t mosi) override { return m_pOwner->OnByte(m_nAddr, m_nBytes++, mosi); }

   private:
    Preselector* m_pOwner;
    uint8_t m_nAddr;
    uint32_t m_nBytes = 0;
  };
  class LatchLine : public board::SpiDevice {
   public:
    explicit LatchLine(Preselector* p) : m_pOwner(p) {}
    void Select() override { m_pOwner->OnLatch(); }
    uint8_t Exchange(uint8_t) override { return 0xFF; }

   private:
    Preselector* m_pOwner;
  };
  class Converter : public board::SpiDevice {
   public:
    explicit Converter(Preselector* p) : m_pOwner(p) {}
    uint8_t Exchange(uint8_t mosi) override;

   private:
    Preselector* m_pOwner;
    uint16_t m_nResult = 0;
    int m_nOut = 2;  // result bytes still to shift out
  };

  uint8_t OnByte(uint8_t address, uint32_t index, uint8_t v);
  void OnLatch();

  Reg m_cA{this, kModeA}, m_cB{this, kModeB}, m_cDac{this, kDAC}, m_cBand{this, kBand};
  LatchLine m_cLatch{this};
  Converter m_cConv{this};
  bool m_bAttached = false;
  uint8_t m_nRegA = 0, m_nRegB = 0, m_nBand = 0, m_nDacIn = 0, m_nDacOut = 0;
  uint8_t m_nDacCmd = 0;
  uint32_t m_nLatches = 0;
  std::vector<WriteRec> m_Log;
  double m_lfTempC = 25.0;
  int32_t m_nTuneErrMv = 0;
  int32_t m_aMv[8] = {0, 0, 5000, 2400, 5000, 1000, 0, 0};
};

}  // namespace devices
