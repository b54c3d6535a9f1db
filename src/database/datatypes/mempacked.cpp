/*
 * Fills, copies and compares memory-channel records and works out the status a stored channel ends
 * up with. The relational operators serve IsBelow and IsAbove as range tests, not as a sort order,
 * and settle the empty flags before looking at fields. PrepareStoreToMem combines the record's
 * empty flag with the channel's stored status through StatusAfterStore, unless the status is
 * already marked valid.
 */
#include "database/datatypes/mempacked.h"

// The status-valid flag stays 0, so PrepareStoreToMem replaces status 2 with one derived from the
// target channel.
CMemPackedBase::CMemPackedBase(uint64_t freq, int16_t mod, int32_t bw, int16_t att, bool attOn, int16_t afc,
                               int16_t thresVal, int16_t thresToggle, int16_t ant)
    : m_bEmpty(0),
      m_nFreq(freq),
      m_nMod(mod),
      m_nBw(bw),
      m_nAtt(att),
      m_bAttManual(attOn ? 1 : 0),
      m_nAfc(afc),
      m_nThresVal(thresVal),
      m_nThresToggle(thresToggle),
      m_nAnt(ant),
      m_nStatus(STATUS_OCCUPIED) {}

// The copy constructor and assignment both rest on this list; a value field left out here is lost
// in copies.
void CMemPackedBase::CopyFields(const CMemPackedBase& o) {
  m_bEmpty = o.m_bEmpty;
  m_bStatusValid = o.m_bStatusValid;
  m_nFreq = o.m_nFreq;
  m_nMod = o.m_nMod;
  m_nBw = o.m_nBw;
  m_nAtt = o.m_nAtt;
  m_bAttManual = o.m_bAttManual;
  m_nAfc = o.m_nAfc;
  m_nThresVal = o.m_nThresVal;
  m_nThresToggle = o.m_nThresToggle;
  m_nAnt = o.m_nAnt;
  m_nStatus = o.m_nStatus;
}

void CMemPackedBase::SetFields(uint32_t empty, uint32_t statusValid, uint64_t freq, int16_t mod, int32_t bw,
                               int16_t att, uint32_t attOn, int16_t afc, int16_t thresVal, int16_t thresToggle,
                               int16_t ant, int16_t status) {
  m_bEmpty = empty;
  m_bStatusValid = statusValid;
  m_nFreq = freq;
  m_nMod = mod;
  m_nBw = bw;
  m_nAtt = att;
  m_bAttManual = attOn;
  m_nAfc = afc;
  m_nThresVal = thresVal;
  m_nThresToggle = thresToggle;
  m_nAnt = ant;
  m_nStatus = status;
}

// Field order of the comparisons: frequency, demodulation, bandwidth, attenuation,
// attenuation on, AFC, squelch threshold, squelch on, antenna.
#define KZ_MEMPACKED_ANY(OP)                                                                  \
  (m_nFreq OP o.m_nFreq || m_nMod OP o.m_nMod || m_nBw OP o.m_nBw || m_nAtt OP o.m_nAtt ||      \
   m_bAttManual OP o.m_bAttManual || m_nAfc OP o.m_nAfc || m_nThresVal OP o.m_nThresVal ||      \
   m_nThresToggle OP o.m_nThresToggle || m_nAnt OP o.m_nAnt)

// One larger field is enough: frequency 5 with bandwidth 1 is both above and below frequency 3
// with bandwidth 2. A filled record is above an empty limit; an empty record is above nothing.
bool CMemPackedBase::operator>(const CMemPackedBase& o) const {
  if (o.m_bEmpty) return !m_bEmpty;
  if (m_bEmpty) return false;
  return KZ_MEMPACKED_ANY(>);
}

bool CMemPackedBase::operator>=(const CMemPackedBase& o) const {
  if (o.m_bEmpty) return true;
  if (m_bEmpty) return false;
  return KZ_MEMPACKED_ANY(>=);
}

bool CMemPackedBase::operator<(const CMemPackedBase& o) const {
  if (o.m_bEmpty) return !m_bEmpty;
  if (m_bEmpty) return false;
  return KZ_MEMPACKED_ANY(<);
}

bool CMemPackedBase::operator<=(const CMemPackedBase& o) const {
  if (o.m_bEmpty) return !m_bEmpty;
  if (m_bEmpty) return false;
  return KZ_MEMPACKED_ANY(<=);
}

#undef KZ_MEMPACKED_ANY

bool CMemPackedBase::operator==(const CMemPackedBase& o) const {
  return m_bEmpty == o.m_bEmpty && m_nFreq == o.m_nFreq && m_nMod == o.m_nMod && m_nBw == o.m_nBw &&
         m_nAtt == o.m_nAtt && m_bAttManual == o.m_bAttManual && m_nAfc == o.m_nAfc &&
         m_nThresVal == o.m_nThresVal && m_nThresToggle == o.m_nThresToggle && m_nAnt == o.m_nAnt &&
         m_nStatus == o.m_nStatus;
}

// An empty record turns 3 into 1 and a filled one turns 1 into 3; a status that already fits comes
// back unchanged.
int16_t CMemPackedBase::StatusAfterStore(bool empty, int16_t storedStatus) {
  if (empty) {
    if (storedStatus == STATUS_OCCUPIED) return STATUS_FREE;
    if (storedStatus == STATUS_SELECTED) return STATUS_FREE_SELECTED;
    return storedStatus;
  }
  if (storedStatus == STATUS_FREE) return STATUS_OCCUPIED;
  if (storedStatus == STATUS_FREE_SELECTED) return STATUS_SELECTED;
  return storedStatus;
}

CMemPacked CMemPacked::PrepareStoreToMem(int16_t storedStatus) {
  if (m_bStatusValid) return CMemPacked(*this);
  m_nStatus = StatusAfterStore(m_bEmpty != 0, storedStatus);
  m_bStatusValid = 1;
  CMemPacked copy(*this);
  // Lowered again so that the next store derives a new status: a filled record stored over status
  // 1 yields 3, then over status 0 yields 2.
  m_bStatusValid = 0;
  return copy;
}
