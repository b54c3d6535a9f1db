// Base of a driver for battery-backed CMOS RAM with a power-fail interrupt. This board has no
// CMOS RAM: only the base exists and pCMOSRam stays null.
#pragma once

#include <cstdint>

class CCMOSRamBase {
 public:
  static constexpr uint32_t kErrAlreadyOpen = 0x700000;
  static constexpr uint32_t kErrNotOpen = 0x700001;

  virtual uint32_t Open();
  virtual uint32_t Close();
  virtual long HasPowerFailInterruptHappend() { return 0; }
  virtual void FakePowerFailInterrupt() {}
  virtual long GetPowerFailRestTime() { return 0; }
  virtual void ArmPowerFailInterrupt() {}
  virtual void Disable() {}
  virtual void* AllocCMOSRam(uint32_t) { return nullptr; }

  static long m_bOpen;

 protected:
  long m_bIsOpen = 0;
};

extern CCMOSRamBase* pCMOSRam;
