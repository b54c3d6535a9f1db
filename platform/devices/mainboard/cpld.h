// The mainboard's CPLD on the local bus at 0xA0110000 (16-bit registers) and the crosspoint
// switch at 0xA0120000 whose reset and update lines the CPLD drives.
//
// CPLD: +2 write: control register; +2 read: status word; +4 version; +6 reset register.
// The status word shows the blanking (0x1000) and external-mute (0x2000) inputs, active low,
// and echoes the version-select bits 0x0C3F of the control register, which is how the
// firmware finds out that a CPLD answers before it reads the version.
//
// Crosspoint: output register r at +2r holds the code of the input that feeds output r (63 is
// off); the output-current register at +0x80 + 2r. What is written becomes active on the rising
// edge of the update line (control bit 0x4000, active low); the reset line (control bit 0x8000,
// active low) switches every output off.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "board/hw.h"

namespace devices {

class Crosspoint : public hw::Region {
 public:
  static constexpr uint32_t kBase = 0xA0120000u;
  static constexpr uint32_t kSize = 0x100;
  static constexpr int kRegisters = 64;
  static constexpr uint16_t kOff = 63;

  Crosspoint();
  uint32_t read(uint32_t off, int width) override;
  void write(uint32_t off, uint32_t value, int width) override;

  // Lines from the CPLD.
  void SetReset(bool low);
  void SetUpdate(bool low);

  // The input code that feeds output register r now, and what is written for it.
  uint16_t Active(int r) const { return r >= 0 && r < kRegisters ? m_aActive[std::size_t(r)] : kOff; }
  uint16_t Written(int r) const { return r >= 0 && r < kRegisters ? m_aWritten[std::size_t(r)] : kOff; }
  uint16_t Current(int r) const { return r >= 0 && r < kRegisters ? m_aCurrent[std::size_t(r)] : 0; }
  uint32_t Updates() const { return m_nUpdates; }
  uint32_t Resets() const { return m_nResets; }
  uint32_t Writes() const { return m_nWrites; }
  // Output register whose last write was bracketed by the update line (low while written).
  bool WrittenWhileUpdateLow(int r) const { return r >= 0 && r < kRegisters && m_aBracketed[std::size_t(r)]; }

 private:
  std::array<uint16_t, kRegisters> m_aWritten{}, m_aActive{}, m_aCurrent{};
  std::array<bool, kRegisters> m_aBracketed{};
  bool m_bUpdateLow = false, m_bResetLow = false;
  uint32_t m_nUpdates = 0, m_nResets = 0, m_nWrites = 0;
};

class Cpld : public hw::Region {
 public:
  static constexpr uint32_t kBase = 0xA0110000u;
  static constexpr uint32_t kSize = 0x10;
  static constexpr uint16_t kResetCode = 0xA55A;   // the code the CPLD design resets on
  static constexpr uint16_t kEcho = 0x0C3F;
  static constexpr uint16_t kBlanking = 0x1000, kMute = 0x2000;

  explicit Cpld(Crosspoint* xp = nullptr) : m_pXp(xp) {}
  uint32_t read(uint32_t off, int width) override;
  void write(uint32_t off, uint32_t value, int width) override;

  uint16_t Control() const { return m_nControl; }
  uint32_t ControlWrites() const { return m_nControlWrites; }
  uint32_t Resets() const { return m_nResets; }
  void SetVersion(uint16_t v) { m_nVersion = v; }
  // Inputs as levels: true drives the active-low line low (blanking or mute requested).
  void SetBlanking(bool active) { m_bBlanking = active; }
  void SetMute(bool active) { m_bMute = active; }
  // Fault switch: the status word does not echo the control bits (no CPLD answering).
  void SetEcho(bool on) { m_bEcho = on; }
  uint16_t Status() const;

 private:
  Crosspoint* m_pXp;
  uint16_t m_nControl = 0;
  uint16_t m_nVersion = 0x0102;
  bool m_bBlanking = false, m_bMute = false, m_bEcho = true;
  uint32_t m_nControlWrites = 0, m_nResets = 0;
};

}  // namespace devices
