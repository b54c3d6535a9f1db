/*
 * Assembles an output datagram in one heap buffer: init places the write position behind the
 * header, the add calls append there, and stamp finally fills in the sequence number and total
 * length. Data beyond the capacity is cut off. The dg helpers reverse byte order in place and keep
 * a table of ten 8-byte names to be written into datagrams.
 */
#include "MeasuredData/datagram.h"

#include <cstring>

namespace {
char g_aDemod[10][8] = {};
}

namespace dg {

void SwapValues(void* pData, uint32_t ulBytes, uint32_t ulWidth) {
  if (pData == nullptr || (ulWidth != 2 && ulWidth != 4)) return;
  auto* p = static_cast<uint8_t*>(pData);
  // Only whole values are swapped: 7 bytes at width 4 reverse the first four and leave the last
  // three.
  for (uint32_t i = 0; i + ulWidth <= ulBytes; i += ulWidth) {
    for (uint32_t a = 0, b = ulWidth - 1; a < b; ++a, --b) {
      const uint8_t t = p[i + a];
      p[i + a] = p[i + b];
      p[i + b] = t;
    }
  }
}

void setDemodString(uint32_t i, const char* pszName) {
  if (i > 9) return;
  std::memset(g_aDemod[i], 0, sizeof(g_aDemod[i]));
  if (pszName != nullptr) std::strncpy(g_aDemod[i], pszName, sizeof(g_aDemod[i]));
}

const char* getDemodString(uint32_t i) { return i > 9 ? nullptr : g_aDemod[i]; }

void PutDemodName(uint8_t* p, uint32_t i) {
  std::memset(p, 0, 8);
  if (i <= 9) std::memcpy(p, g_aDemod[i], 8);
}

}  // namespace dg

const uint8_t Vn460DatagramFormat::constHeader[8] = {0x00, 0x0D, 0x4A, 0x60, 0x00, 0x51, 0x00, 0x02};
uint16_t Vn460DatagramFormat::m_nUDP_MAX_SIZE = 7400;
uint32_t Vn460DatagramFormat::m_nTCP_MAX_SIZE = 65535;

Vn460DatagramFormat::Vn460DatagramFormat() : m_nCapacity(m_nTCP_MAX_SIZE) {
  m_pBuffer = new uint8_t[m_nCapacity];
  std::memset(m_pBuffer, 0, HEADER_SIZE);
  std::memcpy(m_pBuffer, constHeader, sizeof(constHeader));
}

Vn460DatagramFormat::~Vn460DatagramFormat() { delete[] m_pBuffer; }

void Vn460DatagramFormat::init(uint32_t n) {
  // Reserves n bytes behind the header, at most what the buffer holds.
  m_nUsed = HEADER_SIZE + (n < m_nCapacity - HEADER_SIZE ? n : m_nCapacity - HEADER_SIZE);
  m_pPending = nullptr;
}

// Copies as much as still fits. A null p only reserves the bytes, and the returned start lets the
// caller fill them later.
uint8_t* Vn460DatagramFormat::add(const void* p, uint32_t n) {
  if (m_pBuffer == nullptr) return nullptr;
  uint8_t* pDst = m_pBuffer + m_nUsed;
  if (n > room()) n = room();
  if (n > 0 && p != nullptr) std::memcpy(pDst, p, n);
  m_nUsed += n;
  return pDst;
}

uint8_t* Vn460DatagramFormat::add16(const int16_t* pValues, uint32_t n, bool bSwap) {
  if (m_pBuffer == nullptr) return nullptr;
  uint8_t* pDst = m_pBuffer + m_nUsed;
  // Stops at the last whole value that fits; a null pValues appends zeros.
  for (uint32_t i = 0; i < n && room() >= 2; ++i, m_nUsed += 2)
    dg::Put16(m_pBuffer + m_nUsed, pValues != nullptr ? uint16_t(pValues[i]) : 0, bSwap);
  return pDst;
}

uint8_t* Vn460DatagramFormat::add32(const uint32_t* pValues, uint32_t n, bool bSwap) {
  if (m_pBuffer == nullptr) return nullptr;
  uint8_t* pDst = m_pBuffer + m_nUsed;
  for (uint32_t i = 0; i < n && room() >= 4; ++i, m_nUsed += 4)
    dg::Put32(m_pBuffer + m_nUsed, pValues != nullptr ? pValues[i] : 0, bSwap);
  return pDst;
}

// Belongs after the last add, since the length word is taken from m_nUsed, header included.
void Vn460DatagramFormat::stamp(uint16_t usSeq) {
  dg::Put16(m_pBuffer + 8, usSeq);
  dg::Put16(m_pBuffer + 10, 0);
  dg::Put32(m_pBuffer + 12, m_nUsed);
}
