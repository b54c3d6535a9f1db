#include "Korvo/Remote/korvodc.h"

#include "Korvo/OS/kos.h"

CKorvoDC::CKorvoDC() { m_Overload.Start(); }

void CKorvoDC::Init(long n) {
  m_Overload.SetTimeout(1000000);
  m_ulDataSegment = exKOS_CreateMemorySegment(kDataSlots);
  CDataContainer::Init(n);
}

void CKorvoDC::setErrorStateAddress(MORVANE_ADDR_TYPE value, CParameterInterface* from) {
  CSubDaCo::setErrorStateAddress(value, from);
  // The originator is skipped by the notification; a client (never the container) hears it last.
  if (from != nullptr && from != this) from->setErrorStateAddress(value, from);
}
