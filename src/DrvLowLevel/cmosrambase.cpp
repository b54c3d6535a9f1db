/*
 * One static flag lets a single driver object be open; Close works only on that object.
 */
#include "DrvLowLevel/cmosrambase.h"

long CCMOSRamBase::m_bOpen = 0;
CCMOSRamBase* pCMOSRam = nullptr;

uint32_t CCMOSRamBase::Open() {
  if (m_bOpen) return kErrAlreadyOpen;
  m_bOpen = 1;
  m_bIsOpen = 1;
  return 0;
}

uint32_t CCMOSRamBase::Close() {
  if (!m_bIsOpen) return kErrNotOpen;
  m_bIsOpen = 0;
  m_bOpen = 0;
  return 0;
}
