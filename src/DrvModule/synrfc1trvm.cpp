/*
 * Adapts the base synthesizer to boards on which the OCXO may be tuned by a coarse and a fine DAC.
 * Init picks the path from part number and product index, and SetDACs and SetCalOCXOVal branch on
 * that choice. The coarse value last sent is remembered, because the next tuning value is split
 * around it.
 */
#include "DrvModule/synrfc1trvm.h"

#include "DrvModule/unit.h"

CModule* CSynRfc1TRVM::CreateModule(CUnit* unit, BUS_TYPE bus, CEEProm::EEPromTypes type, long address,
                                    MODULEDATA_IDENT_TYPE* ident) {
  return CreateNamedModule<CSynRfc1TRVM>("SYNTHESIZER", unit, bus, type, address, ident);
}

int32_t CSynRfc1TRVM::Init() {
  // Chosen ahead of the base Init, so that tuning done there already takes the right path.
  if (GetPartNumber() == 72048346 && GetProductIndex() >= 800) m_nBaseOCXO = 0;
  return CSynRfc1::Init();
}

int32_t CSynRfc1TRVM::RefSynconInit() {
  static const uint8_t kFrames[10][6] = {
      {2, 0x00, 0x07}, {2, 0xFF, 0x07}, {2, 0x00, 0x07}, {3, 0x00, 0x00, 0x0F}, {3, 0x80, 0x17, 0x00},
      {5, 0x00, 0x00, 0x00, 0x00, 0x01}, {4, 0x00, 0xE0, 0x65, 0x03}, {3, 0x02, 0x02, 0x06},
      {4, 0x00, 0x40, 0x00, 0x05}, {5, 0x00, 0x00, 0x00, 0x00, 0x04}};
  int32_t r = 0;
  // The first byte of a frame is its length, and the frames go out in table order.
  for (auto& f : kFrames) r = WriteDev(OFF_REFSYN_TRVM, f + 1, f[0], m_nSynClock);
  return r;
}

int32_t CSynRfc1TRVM::SetDACs(uint16_t a, uint16_t b) {
  int32_t r = CSynRfc1::SetDACs(a, b);
  if (m_nBaseOCXO) return r;
  return SetCalOCXOVal(a);
}

int32_t CSynRfc1TRVM::SetAD5324(uint16_t coarse, uint16_t fine) {
  if (m_pSPIBus == nullptr) return -1;
  m_pSPIBus->SetBusClock(1000000);
  uint16_t cw = uint16_t((coarse & 0xF00) | 0x7000 | (coarse & 0xFF));
  m_cTx[0] = uint8_t(cw >> 8);
  m_cTx[1] = uint8_t(cw);
  m_pSPIBus->Write(m_nCPLDBase + OFF_AD5324, m_cTx, 2);
  m_pSPIBus->Write(0, nullptr, 0);
  m_nCoarse = coarse;
  m_cTx[0] = uint8_t(((fine >> 8) & 0x0F) | 0xA0);
  m_cTx[1] = uint8_t(fine & 0xFF);
  m_pSPIBus->Write(m_nCPLDBase + OFF_AD5324, m_cTx, 2);
  long r = m_pSPIBus->Write(0, nullptr, 0);
  m_nFine = fine;
  return int32_t(r);
}

int32_t CSynRfc1TRVM::SetCalOCXOVal(int32_t v) {
  if (m_nBaseOCXO) return CSynRfc1::SetCalOCXOVal(v);
  // A negative tuning value, or one beyond the coarse and fine DACs, is refused.
  if (v < 0 || v > 0xFFFF) return -1;
  int32_t c = m_nCoarse;
  int32_t f = v - 16 * c;
  // The value is 16 * c + f. The coarse DAC stays put while the fine one can absorb the change;
  // otherwise fine returns to mid-scale. With c = 0, v = 40000 gives f = 2048 and c = 2372.
  if (f < 200 || f > 3895) {
    f = (v & 15) + 2048;
    c = (v - f) / 16;
    if (c < 0) {
      c = 0;
      f = v;
    }
  }
  int32_t r = SetAD5324(uint16_t(c), uint16_t(f));
  m_nDac1 = uint16_t(v);
  return r;
}
