#include "devices/presel/preselector.h"

#include "devices/recordlog.h"

namespace devices {

Preselector::Preselector() = default;

Preselector::~Preselector() { Detach(); }

void Preselector::Attach() {
  if (m_bAttached) return;
  board::spi_attach(kModeA, &m_cA);
  board::spi_attach(kModeB, &m_cB);
  board::spi_attach(kDAC, &m_cDac);
  board::spi_attach(kBand, &m_cBand);
  board::spi_attach(kLatch, &m_cLatch);
  board::spi_attach(kConverter, &m_cConv);
  m_bAttached = true;
}

void Preselector::Detach() {
  if (!m_bAttached) return;
  board::spi_detach(&m_cA);
  board::spi_detach(&m_cB);
  board::spi_detach(&m_cDac);
  board::spi_detach(&m_cBand);
  board::spi_detach(&m_cLatch);
  board::spi_detach(&m_cConv);
  m_bAttached = false;
}

uint8_t Preselector::OnByte(uint8_t address, uint32_t index, uint8_t v) {
  AppendRecord(m_Log, WriteRec{address, v});
  switch (address) {
    case kModeA: m_nRegA = v; break;
    case kModeB: m_nRegB = v; break;
    case kBand: m_nBand = v; break;
    case kDAC:
      // Frames of two bytes: command, value. Command 9 loads the input register; any other
      // command clears it.
      if (index % 2 == 0) {
        m_nDacCmd = v;
      } else {
        m_nDacIn = m_nDacCmd == 9 ? v : 0;
      }
      break;
    default: break;
  }
  return 0xFF;
}

void Preselector::OnLatch() {
  AppendRecord(m_Log, WriteRec{kLatch, 0});
  m_nDacOut = m_nDacIn;
  m_nLatches++;
}

int32_t Preselector::ChannelMv(int ch) const {
  if (ch == 0) return int32_t(1225.0 + 10.0 * m_lfTempC);
  if (ch == 1) return int32_t(m_nDacOut) * 2500 / 256 + m_nTuneErrMv;
  return ch > 1 && ch < 8 ? m_aMv[ch] : 0;
}

uint16_t Preselector::MvToCount(int32_t mV) {
  if (mV <= 0) return 0;
  int32_t c = int32_t((int64_t(mV) * 2 + 2) / 5);  // 2.5 mV per count, rounded
  return uint16_t(c > 4095 ? 4095 : c);
}

uint8_t Preselector::Converter::Exchange(uint8_t mosi) {
  // A control byte (start bit 7) starts a conversion of the channel in bits 4-6; the next two
  // bytes shift the 12-bit result out, most significant first, in bits 4 and up.
  if (m_nOut >= 2 && (mosi & 0x80)) {
    static const int kChannel[8] = {0, 2, 4, 6, 1, 3, 5, 7};
    int ch = kChannel[(mosi >> 4) & 7];
    m_nResult = uint16_t(MvToCount(m_pOwner->ChannelMv(ch)) << 4);
    m_nOut = 0;
    return 0xFF;
  }
  if (m_nOut < 2) {
    uint8_t b = m_nOut == 0 ? uint8_t(m_nResult >> 8) : uint8_t(m_nResult);
    m_nOut++;
    return b;
  }
  return 0;
}

}  // namespace devices
