// The time library: 64-bit microsecond times as two words {low, high}, the time since start from
// the processor's time base, the mainboard's time-stamp counter and its arm and load registers,
// and the big timer with its system-time offset.
#pragma once

#include <cstdint>

#include "OSLayer/sighandler.h"

struct bigtime {
  uint32_t low;
  uint32_t high;
};

inline uint64_t TDR_ToU64(bigtime t) { return uint64_t(t.high) << 32 | t.low; }
inline bigtime TDR_FromU64(uint64_t v) { return {uint32_t(v), uint32_t(v >> 32)}; }

bigtime bigtimeTDR_ReadBigtimer();
uint32_t exTDR_ReadTimestamp(bigtime* out);
uint32_t exTDR_ArmBigTime(bigtime t);
uint32_t exTDR_SetBigTime(bigtime t);
int tdr_compareTDR_CompareBigtimer(bigtime a, bigtime b);
bigtime bigtimeTDR_AddBigtimer(bigtime a, bigtime b);
bigtime bigtimeTDR_SubBigtimer(bigtime a, bigtime b);
void InitTDR_Library();

// Mainboard time registers.
inline constexpr uint32_t kTdrControl = 0xA013001Cu, kTdrArmHigh = 0xA0130020u, kTdrArmLow = 0xA0130024u,
                          kTdrStampHigh = 0xA0130090u, kTdrStampLow = 0xA0130094u;
inline constexpr uint32_t kTdrLoadBit = 0x00010000u;

class CBigTimer : public CSignalHandler {
 public:
  CBigTimer() = default;
  long Dispatcher(CSignal* sig) override;
  virtual void Init();

  static uint64_t GetTimeSinceStart();
  uint64_t GetSystemTime() const;
  void SetSystemTime(uint64_t us);
  uint64_t TickSample() const { return m_nTick; }

 private:
  uint64_t m_nTick = 0;
  volatile uint64_t m_nOffset = 0;   // system time minus time since start
};

extern CBigTimer myBigTimer;
