/*
 * Drives three active-low chip-select lines on port B around the base bus's operations. Closing or
 * resetting first releases all three lines. Sending an address releases them, runs the base
 * address cycle and then pulls low the one line that belongs to that address, if there is one.
 */
#include "DrvLowLevel/spi_kz720.h"

#include "board/hw.h"

CSPI_KZ720::~CSPI_KZ720() {
  // Kernel calls: a kill that arrives at one is carried out after the destructor, not thrown out of it.
  os::NoUnwind inDestructor;
  if (m_bIsOpen) CSPI_KZ720::Close();
}

void CSPI_KZ720::DeselectAll() { hw::set32(PortReg(kPortB, kPDAT), kCSAll); }

long CSPI_KZ720::Open() {
  if (!m_bOpen) {
    // The lines are set high before they become outputs, so no device sees a short select pulse.
    hw::set32(PortReg(kPortB, kPDAT), kCSAll);
    hw::set32(PortReg(kPortB, kPDIR), kCSAll);
    hw::clr32(PortReg(kPortB, kPSOR), kCSAll);
    hw::clr32(PortReg(kPortB, kPPAR), kCSAll);
    hw::clr32(PortReg(kPortB, kPODR), kCSAll);
  }
  return CSPI8260::Open();
}

long CSPI_KZ720::Close() {
  DeselectAll();
  return CSPI8260::Close();
}

long CSPI_KZ720::Reset() {
  DeselectAll();
  return CSPI8260::Reset();
}

long CSPI_KZ720::SendAddress(unsigned short address) {
  // Returning before the release below keeps the device already addressed selected.
  if (m_bAddrValid && address == m_cLastAddr) return kOk;
  DeselectAll();
  if (long r = CSPI8260::SendAddress(address)) return r;
  switch (address) {
    case 0x28: hw::clr32(PortReg(kPortB, kPDAT), kCS_PB4); break;
    case 0x29: hw::clr32(PortReg(kPortB, kPDAT), kCS_PB6); break;
    case 0x2A: hw::clr32(PortReg(kPortB, kPDAT), kCS_PB7); break;
    default: break;
  }
  return kOk;
}
