// The trace buffers of one SCPI session's output channel (MTRACE, ITRACE, IFPAN), from which the
// client reads with the TRACe commands. Their fill-state hooks keep the session's STATus:TRACe
// register in line; hooks and status object both run in the output process.
#pragma once

#include <cstdint>

#include "Remote/state.h"
#include "MeasuredData/trace.h"

// STATus:TRACe bits of the three buffers (0x0040 and 0x0080 belong to the suppression list).
inline constexpr uint16_t kTraceBitsMTrace = 0x0001;
inline constexpr uint16_t kTraceBitsITrace = 0x0008;
inline constexpr uint16_t kTraceBitsIFPan = 0x0100;

// The hooks of one buffer: not-empty bit, limit bit one above it, full bit two above it.
template <typename TBase, uint16_t kNotEmpty>
class CRemoteTraceHooks : public TBase {
 public:
  static constexpr uint16_t kNotEmptyBit = kNotEmpty;
  static constexpr uint16_t kLimitBit = uint16_t(kNotEmpty << 1);
  static constexpr uint16_t kFullBit = uint16_t(kNotEmpty << 2);
  static constexpr uint16_t kAllBits = kNotEmptyBit | kLimitBit | kFullBit;

  void SetState(CVN460State* state) { m_pState = state; }
  CVN460State* GetState() const { return m_pState; }

  void SetEmpty() override { Request(0, kAllBits); }
  void ResetEmpty() override { Request(kNotEmptyBit, 0); }
  void SetLimitExceeded() override { Request(kLimitBit, 0); }
  void ResetLimitExceeded() override { Request(0, kLimitBit); }
  void SetFull() override { Request(kAllBits, 0); }
  void ResetFull() override { Request(0, kFullBit); }

 private:
  void Request(uint16_t set, uint16_t reset) {
    if (m_pState != nullptr) m_pState->SetResetStatTraceBit(set, reset, 0);
  }
  CVN460State* m_pState = nullptr;
};

class CRemoteMTrace : public CRemoteTraceHooks<CMTrace, kTraceBitsMTrace> {
 public:
  static constexpr uint32_t kBytes = 65536;
  static constexpr uint32_t kRows = 2048;
  CRemoteMTrace();
  ~CRemoteMTrace() override;

 private:
  uint8_t* m_pStorage;
};

class CRemoteITrace : public CRemoteTraceHooks<CTrace, kTraceBitsITrace> {
 public:
  static constexpr uint32_t kBytes = 12288;
  static constexpr uint32_t kRows = 2048;
  CRemoteITrace();

 private:
  uint8_t m_aStorage[kBytes];
};

// Holds the latest IF spectrum only: each arriving spectrum replaces the one before.
class CRemoteIFPanTrace : public CRemoteTraceHooks<CTrace, kTraceBitsIFPan> {
 public:
  static constexpr uint32_t kHeaderBytes = 16;
  static constexpr uint32_t kBytes = 4104;
  static constexpr uint32_t kLevels = 2049;
  CRemoteIFPanTrace();

  using CTrace::operator+=;
  virtual CRemoteIFPanTrace& operator+=(CIFPanTrace& src);

  // The spectrum's header: centre frequency (u64), span word (u32), IF-panorama mode (u16),
  // big-endian, two bytes spare.
  const uint8_t* GetHeader() const { return m_aHeader; }
  uint64_t GetCenterFrequency() const;
  uint32_t GetSpan() const;
  uint16_t GetMode() const;

 private:
  uint8_t m_aHeader[kHeaderBytes];
  uint8_t m_aStorage[kBytes];
};

// Output-channel clearing: 0 MTRACE, 1 ITRACE, 2 IFPAN, any other selector all three.
void ClearRemoteTraces(int32_t selector, CTrace& mtrace, CTrace& itrace, CTrace& ifpan);
