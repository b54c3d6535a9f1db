// Memory-channel records that know how to tune the receiver: the plain recall (every setting of
// the channel), the memory scan's (only what differs from the present setting) and the wideband
// memory scan's (frequency, attenuation and antenna only). Each setting goes to the receiver
// first, then to the container with the receiver as originator.
#pragma once

#include "database/datatypes/mempacked.h"

class CRxMemPacked : public CMemPacked {
 public:
  CRxMemPacked(CDataContainer* dc, CReceiverMon* rx) : CMemPacked(dc, rx) {}
  CRxMemPacked& operator=(const CMemPackedBase& o) {
    CMemPackedBase::operator=(o);
    return *this;
  }
  // An empty record is "Memory empty" and changes nothing.
  CError StoreToRx() const;

 protected:
  void ApplyFrequency() const;
  void ApplyBandwidth() const;
  // Attenuation and its manual flag, only when they differ from the receiver's.
  void ApplyAttIfChanged() const;
  bool SquelchFromMem() const;
};

class CMScanMemPacked : public CRxMemPacked {
 public:
  using CRxMemPacked::CRxMemPacked;
  using CRxMemPacked::operator=;
  CError StoreToRx() const;
  // The squelch that holds on this channel: the channel's own when the scan takes it from the
  // memory, else the receiver's.
  int16_t GetThresholdToggle() const;
  // In 0.1 dB.
  int16_t GetThresholdVal() const;
};

class CWBMScanMemPacked : public CRxMemPacked {
 public:
  using CRxMemPacked::CRxMemPacked;
  using CRxMemPacked::operator=;
  CError StoreToRx() const;
};
