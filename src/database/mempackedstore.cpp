// The moves of a memory-channel record between a channel, the receiver settings and the store.
// Apart from the record itself because they need the generated accessors.
#include "database/datatypes/mempacked.h"
#include "database/parameter/subdaco.h"

void CMemPackedBase::LoadFromRx(CSubDaCo& dc) {
  bool attOn = false;
  const int16_t att = dc.getAtt(&attOn);
  SetFields(0, 0, dc.getFrequency(), dc.getDemodulation(), dc.getBandwidthVal(), att, attOn ? 1 : 0, dc.getAfc(),
            dc.getThreshold(), dc.getThresholdToggle(), dc.getAntennaNo(), m_nStatus);
}

void CMemPacked::LoadFromMem(int16_t k, CSubDaCo& dc) { CMemPackedBase::operator=(dc.getChannel(k, nullptr)); }

void CMemPacked::StoreToMem(int16_t k, CSubDaCo& dc, CParameterInterface* from) {
  // A status set explicitly is stored as it is; otherwise the stored channel's status decides.
  const int16_t stored = m_bStatusValid ? m_nStatus : dc.getChannel(k, nullptr).GetStatus();
  const CMemPacked copy = PrepareStoreToMem(stored);
  dc.setChannel(copy, k, from);
}
