#include "OSLayer/timeout.h"

#include "kernel/os.h"

namespace {
// Until the bring-up sets the real time base, the factors hold for bus clock x 3 / 64 at the
// default 66 MHz bus.
constexpr uint64_t kStaticFreq = 66'000'000ull * 3 / 64;
}  // namespace

uint64_t CTimeout::m_nTimebaseFreq = kStaticFreq;
uint64_t CTimeout::m_nTimebase = (1'000'000ull << 32) / kStaticFreq;
uint64_t CTimeout::m_nFreqbase = (kStaticFreq << 32) / 1'000'000ull;

void CTimeout::SetTimebase(uint32_t f) {
  m_nTimebaseFreq = f;
  m_nTimebase = (1'000'000ull << 32) / f;
  m_nFreqbase = (uint64_t(f) << 32) / 1'000'000ull;
}

uint64_t CTimeout::GetTime() { return os::timebase(); }

void CTimeout::SetTimeout(uint32_t us) {
  m_nTimeout = uint32_t((uint64_t(us) * m_nFreqbase) >> 32);
}

bool CTimeout::Expired() const {
  if (m_nStart == 0) return true;
  uint64_t d = GetTime() - m_nStart;
  return d >= (uint64_t(1) << 32) || uint32_t(d) >= m_nTimeout;
}
