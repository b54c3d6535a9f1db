/*
 * Gives a session's three trace buffers their storage and keeps the IF spectrum's header beside
 * its levels. The constructors zero the memory, hand it to the base class with SetDataPointer and
 * set the layout with SpecifyElement. The header is stored byte by byte, so writing and reading it
 * do not depend on the processor's byte order.
 */
#include "MeasuredData/remotetrace.h"

#include <cstring>
#include <new>

namespace {
uint64_t BigEndian(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}
void PutBigEndian(uint8_t* p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}
}  // namespace

CRemoteMTrace::CRemoteMTrace() : m_pStorage(new (std::nothrow) uint8_t[kBytes]) {
  if (m_pStorage != nullptr) std::memset(m_pStorage, 0, kBytes);
  SetDataPointer(m_pStorage, kBytes);
  SpecifyElement(1, kRows);
}

CRemoteMTrace::~CRemoteMTrace() {
  // Detached first, so the base destructor, which runs later, holds no pointer to freed memory.
  SetDataPointer(nullptr, 0);
  delete[] m_pStorage;
}

CRemoteITrace::CRemoteITrace() {
  std::memset(m_aStorage, 0, sizeof(m_aStorage));
  SetDataPointer(m_aStorage, kBytes);
  SpecifyElement(CITrace::kRowBytes, kRows);
}

CRemoteIFPanTrace::CRemoteIFPanTrace() {
  std::memset(m_aHeader, 0, sizeof(m_aHeader));
  std::memset(m_aStorage, 0, sizeof(m_aStorage));
  SetDataPointer(m_aStorage, kBytes);
  // 2049 levels of 2 bytes take 4098 of the 4104 bytes.
  SpecifyElement(2, kLevels);
}

CRemoteIFPanTrace& CRemoteIFPanTrace::operator+=(CIFPanTrace& src) {
  ClearTraceBuffer();
  CTrace::operator+=(src);
  PutBigEndian(m_aHeader, src.m_ullCenterFrequency, 8);
  PutBigEndian(m_aHeader + 8, src.m_ulSpan, 4);
  PutBigEndian(m_aHeader + 12, src.m_usMode, 2);
  return *this;
}

uint64_t CRemoteIFPanTrace::GetCenterFrequency() const { return BigEndian(m_aHeader, 8); }
uint32_t CRemoteIFPanTrace::GetSpan() const { return uint32_t(BigEndian(m_aHeader + 8, 4)); }
uint16_t CRemoteIFPanTrace::GetMode() const { return uint16_t(BigEndian(m_aHeader + 12, 2)); }

void ClearRemoteTraces(int32_t selector, CTrace& mtrace, CTrace& itrace, CTrace& ifpan) {
  CTrace* traces[] = {&mtrace, &itrace, &ifpan};
  // Selector 1 clears traces[1] alone; -1 or 3 clears all three.
  for (int32_t i = 0; i < 3; ++i)
    if (selector == i || selector < 0 || selector > 2) traces[i]->ClearTraceBuffer();
}
