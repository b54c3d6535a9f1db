// The mainboard FPGA: its 32-bit register block on the local bus at 0xA0130000 and its
// configuration interface on the SPI bus (33 control, 34 status, 35 data), and the boot flash's
// version byte at 0xFE000001.
//
// Configuration: writing the control byte 0x00 and then 0x20 starts it (the FPGA clears itself
// and raises INIT, status bit 0x08); the bitstream follows on address 35; when exactly the
// expected number of bytes has arrived and it began with the dummy word and the sync word, the
// FPGA reports DONE (status bit 0x04). Until it is configured the version register reads 0.
//
// Registers kept as written, except: +0xFC version (read only), +0x88 raw IF level (read only,
// from the level the IF input sees: bits 0-11 level, bit 12 overload, bits 16-27 a second value),
// +0x90/+0x94 the microsecond time-stamp counter (high, low; read only). The counter runs from 0 at
// power-up; a rising time-load bit (0x00010000 of +0x1C) loads it from the armed time
// (+0x20 high, +0x24 low).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "board/cpmspi.h"
#include "board/hw.h"

namespace scene {
class Scene;
}

namespace devices {

class MainboardFpga : public hw::Region {
 public:
  static constexpr uint32_t kBase = 0xA0130000u;
  static constexpr uint32_t kSize = 0x100;
  static constexpr uint32_t kRegControl = 0x08, kRegTvNco = 0x0C, kRegFpdpSelect = 0x14,
                            kRegHw0 = 0x18, kRegFpdpMode = 0x1C, kRegRawLevel = 0x88,
                            kRegVersion = 0xFC, kRegArmHigh = 0x20, kRegArmLow = 0x24,
                            kRegStampHigh = 0x90, kRegStampLow = 0x94;
  static constexpr uint32_t kTimeLoad = 0x00010000u;
  static constexpr uint32_t kImageBytes = 304321u * 4u;
  static constexpr uint8_t kStatusInit = 0x08, kStatusDone = 0x04;

  MainboardFpga();
  ~MainboardFpga() override;
  void Attach();
  void Detach();

  uint32_t read(uint32_t off, int width) override;
  void write(uint32_t off, uint32_t value, int width) override;

  // Register as stored, and how often the firmware wrote it.
  uint32_t Reg(uint32_t off) const { return off < kSize ? m_aReg[off / 4] : 0; }
  void SetReg(uint32_t off, uint32_t v) {
    if (off < kSize) m_aReg[off / 4] = v;
  }
  uint32_t WriteCount(uint32_t off) const { return off < kSize ? m_aWrites[off / 4] : 0; }
  // The time-stamp counter now, in microseconds.
  uint64_t Stamp() const;
  void SetVersion(uint8_t major, uint8_t minor) { m_nVersion = uint32_t(major) << 8 | minor; }

  // The level at the IF input in 0.1 dBuV; by default what the scene gives over 10 MHz around
  // the IF DSP's tuned frequency.
  void SetLevelSource(std::function<int32_t()> fn) { m_LevelSource = std::move(fn); }
  // Raw reading of a level (the board's converter: 0.1 dB = raw x 0.4296 + 39.5).
  static uint32_t RawOf(int32_t tenths);
  // The level at the IF input (0.1 dBuV) that a scene gives over 10 MHz around a frequency.
  static int32_t SceneLevel(const scene::Scene& sc, uint64_t hz);

  // Configuration state.
  bool Configured() const {
    return m_nStatusOverride >= 0 ? (m_nStatusOverride & kStatusDone) != 0 : m_bDone;
  }
  uint32_t ConfigBytes() const { return m_nBytes; }
  uint32_t ConfigStarts() const { return m_nStarts; }
  uint32_t DataWrites() const { return m_nDataWrites; }   // data strobes on address 35
  uint8_t Status() const;
  // Fault switches: the FPGA never reports DONE; the status read answers this byte (and the
  // FPGA counts as configured while it shows DONE).
  void SetRefuseConfig(bool on) { m_bRefuse = on; }
  void SetStatusOverride(int v) { m_nStatusOverride = v; }   // -1 off

  // Boot flash byte at 0xFE000001 (which board the boot code was built for).
  void SetBootFlashByte(uint8_t v) { m_nBootByte = v; }

  // The sample streams' model (streams.h) answers reads of the registers it owns and watches
  // writes of the others.
  using RegRead = std::function<bool(uint32_t off, uint32_t& v)>;
  using RegWrite = std::function<void(uint32_t off, uint32_t before, uint32_t after)>;
  void SetStreamHooks(RegRead rd, RegWrite wr) {
    m_StreamRead = std::move(rd);
    m_StreamWrite = std::move(wr);
  }

 private:
  class Port : public board::SpiDevice {
   public:
    Port(MainboardFpga* f, int which) : m_pF(f), m_nWhich(which) {}
    uint8_t Exchange(uint8_t mosi) override { return m_pF->Exchange(m_nWhich, mosi); }
    void DataStrobe() override { m_pF->Strobe(m_nWhich); }
    void Select() override { m_pF->m_nPending = -1; }

   private:
    MainboardFpga* m_pF;
    int m_nWhich;
  };
  class Flash : public hw::Region {
   public:
    explicit Flash(MainboardFpga* f) : m_pF(f) {}
    uint32_t read(uint32_t off, int width) override;
    void write(uint32_t, uint32_t, int) override {}

   private:
    MainboardFpga* m_pF;
  };

  uint8_t Exchange(int which, uint8_t mosi);
  void Strobe(int which);

  std::array<uint32_t, kSize / 4> m_aReg{};
  std::array<uint32_t, kSize / 4> m_aWrites{};
  uint32_t m_nVersion = 0x0103;
  std::function<int32_t()> m_LevelSource;
  RegRead m_StreamRead;
  RegWrite m_StreamWrite;
  Port m_Ctrl{this, 33}, m_Stat{this, 34}, m_Data{this, 35};
  Flash m_Flash{this};
  bool m_bAttached = false;
  int m_nPending = -1;         // control byte shifted in, latched at the strobe
  uint8_t m_nCtrl = 0;
  bool m_bConfiguring = false, m_bDone = false, m_bHeaderOk = false, m_bRefuse = false;
  int m_nStatusOverride = -1;
  uint32_t m_nBytes = 0, m_nStarts = 0, m_nDataWrites = 0;
  uint8_t m_aHead[8] = {};
  uint8_t m_nBootByte = 0;
  uint64_t m_nStampOffset = 0;   // counter minus microseconds of the time base
};

}  // namespace devices
