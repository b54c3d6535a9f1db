// The panorama scan: instead of tuning to every channel, the receiver tunes to one frequency per
// hop and the IF DSP measures the whole block of channels around it at once. The range is cut
// into segments at the hardware's sweep limits, each segment into hops; the levels of each hop
// go into two row buffers (all channels, and the channels above the squelch) that are sent to
// the trace sinks in blocks. A 193-point view over the range serves the analysis operations.
#pragma once

#include <cstdint>
#include <memory>

#include "OSLayer/timeout.h"
#include "RxLayer/fscan.h"

class CHwDrv;
class CSignal;

class CPScan : public CFScan {
 public:
  static constexpr int32_t kDisplayPoints = 193;
  static constexpr int32_t kCapacity = 6421;
  static constexpr uint32_t kSendUs = 10000;
  static constexpr uint32_t kInitialHopHz = 98500000;
  static constexpr int16_t kNoAntFactor = 32767;
  static constexpr int16_t kNoFStrength = 32766;

  struct SEGMENT {
    int32_t m_nHops = 1;
    int32_t m_nFirstIndex = 0, m_nFirstCount = 1;
    int32_t m_nLastIndex = 0, m_nLastCount = 1;
    int32_t m_nOffset = 0;
    int32_t m_nPerHop = 1;
    uint32_t m_ulEnd = 0;
  };

  CPScan();

  void Stop() override { CFScan::Stop(); }
  void Ready(long lLevel) override;
  void Display(CSignal* pSpectrum) override;
  long PerformFirstStep() override;
  long PerformNextStep() override;
  void SetNewStep() override;
  long CheckForNextStep() override { return 1; }
  void GoToRxStatic() override;
  void OutputWrapAround() override {}
  void Output(bool) override {}

  // The 193-point analysis view.
  virtual void SetDisplayMode(int16_t sMode);
  virtual void SetAverageMode(int16_t sMode);
  virtual uint32_t GetAbsoluteMaximumFreq();
  virtual uint32_t GetNextMaximumFreq(uint32_t ulFreq, long lThreshold);
  virtual void ClearDisplay();
  virtual int32_t SetMarkerIndex(uint32_t ulFreq);
  // Takes a finished block of levels into the view: the highest level per display point.
  void FillDisplay(const int16_t* pLevels, const uint32_t* pFreqs, int32_t n);
  int16_t GetDisplay(int32_t i) const { return (i >= 0 && i < kDisplayPoints) ? m_asDisplay[i] : 0; }

  void SetHwDrv(CHwDrv* p) { m_pDrv = p; }
  void CalcHopParameters(uint32_t ulSegStart, uint32_t ulStop, uint32_t ulStep, uint32_t ulHopWidth, int32_t lLeft,
                         int32_t lRight, uint32_t ulLimit, uint32_t ulAux);
  const SEGMENT& GetSegment() const { return m_Seg; }
  uint32_t GetFirstHopCentre() const { return m_ulFirstHopCentre; }
  uint32_t GetLastHopCentre() const { return m_ulLastHopCentre; }
  uint32_t GetHopFrequency() const { return m_ulHopFreq; }
  int32_t Freq2X(uint32_t ulFreq);
  static int32_t CalcMarkerIndex(uint32_t lo, uint32_t hi, uint32_t f);
  long IsMaximum(int32_t i) const;
  void RemoteOutput(bool bWithFieldStrength);

 protected:
  uint32_t GetNextFreqLimit(uint64_t ullFreq, uint32_t* pAux);
  // The segment from ulFrom: sweep limit, hops, hop counter 0 on its first hop.
  void StartSegment(uint32_t ulFrom);
  int16_t DisplayValue(int32_t i) const;
  bool WantsFieldStrength() const;

  CHwDrv* m_pDrv = nullptr;
  int32_t m_lLeft = 1, m_lRight = 1;
  uint32_t m_ulHopWidth = 0;
  uint32_t m_ulHopStep = 0;
  uint32_t m_ulFirstHopCentre = kInitialHopHz;
  uint32_t m_ulHopFreq = kInitialHopHz;
  int16_t m_sAntShown = kNoAntFactor;
  int16_t m_sAntTuned = kNoAntFactor;
  uint32_t m_ulLastTuned = 0;
  uint32_t m_ulLastHopCentre = kInitialHopHz;
  int32_t m_nHopCounter = 0;
  SEGMENT m_Seg;
  // What the spectrum that arrives next covers.
  struct {
    int32_t m_nFirstIndex = 0, m_nFirstCount = 0, m_nLastIndex = 0, m_nLastCount = 0, m_nOffset = 0, m_nCount = 0;
    int32_t m_nFirstHop = 0, m_nLastHop = 0;
  } m_Sel;
  int32_t m_nEndOfPass = 0;
  int32_t m_nFinished = 0;
  int16_t m_asDisplay[kDisplayPoints] = {};
  int16_t m_asReference[kDisplayPoints] = {};
  int16_t m_sDisplayMode = 0;
  uint32_t m_aulDisplayFreq[kDisplayPoints] = {};
  uint8_t m_aucMarker[kDisplayPoints] = {};
  int32_t m_nSignalRows = 0, m_nAllRows = 0;
  CTimeout m_SendTimer;
  bool m_bSendTimerRan = false;
  std::unique_ptr<uint32_t[]> m_pAllFreq, m_pSigFreq;
  std::unique_ptr<int16_t[]> m_pAllChannel, m_pAllLevel, m_pAllFStrength, m_pSigChannel, m_pSigLevel, m_pSigFStrength;
  int16_t m_sAverageMode = 0;
};
