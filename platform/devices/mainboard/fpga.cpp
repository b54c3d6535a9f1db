/*
 * Simulates the FPGA from two sides: a big-endian register window on the local bus and a
 * configuration port over three SPI addresses. A control strobe at 33 starts a configuration, data
 * bytes at 35 advance it, and the status at 34 shows the outcome. Register reads combine stored
 * words with a live level, a microsecond stamp and optional stream hooks; the write hook runs
 * after the word is stored.
 */
#include "devices/mainboard/fpga.h"

#include <algorithm>
#include <cmath>

#include "devices/dsp/ifdspboard.h"
#include "kernel/os.h"
#include "scene/scene.h"

namespace devices {

namespace {
constexpr uint32_t kBootFlash = 0xFE000000u;
constexpr uint8_t kHead[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0x99, 0x55, 0x66};

int32_t BoardDspLevel() {
  dsp::IfDspModel* d = dsp::IfDsp();
  return MainboardFpga::SceneLevel(scene::Current(), d ? d->FrequencyHz() : 0);
}
}  // namespace

MainboardFpga::MainboardFpga() = default;

MainboardFpga::~MainboardFpga() { Detach(); }

void MainboardFpga::Attach() {
  if (m_bAttached) return;
  hw::map(kBase, kSize, this);
  hw::map(kBootFlash, 4, &m_Flash);
  board::spi_attach(33, &m_Ctrl);
  board::spi_attach(34, &m_Stat);
  board::spi_attach(35, &m_Data);
  m_bAttached = true;
}

void MainboardFpga::Detach() {
  if (!m_bAttached) return;
  hw::unmap(this);
  hw::unmap(&m_Flash);
  board::spi_detach(&m_Ctrl);
  board::spi_detach(&m_Stat);
  board::spi_detach(&m_Data);
  m_bAttached = false;
}

int32_t MainboardFpga::SceneLevel(const scene::Scene& sc, uint64_t hz) {
  return int32_t(std::lround(sc.Observe(hz, 10'000'000).leveldBuV * 10.0));
}

uint32_t MainboardFpga::RawOf(int32_t tenths) {
  // Widened to 64 bits so that the product can't overflow. 1000 tenths gives 605 * 10000 / 4296 =
  // 1408; levels below 395 end at 0.
  int64_t raw = (int64_t(tenths) - 395) * 10000 / 4296;
  if (raw < 0) return 0;
  if (raw > 4095) return 4095 | 0x1000;   // the converter saturates: overload
  return uint32_t(raw);
}

namespace {
uint64_t TimebaseUs() {
  uint64_t tb = os::now_tb(), f = os::timebase_freq();
  // Whole seconds and remainder are scaled apart, since tb * 1'000'000 would overflow 64 bits at a
  // large time base.
  return tb / f * 1'000'000u + tb % f * 1'000'000u / f;
}
}  // namespace

uint64_t MainboardFpga::Stamp() const { return m_nStampOffset + TimebaseUs(); }

uint32_t MainboardFpga::read(uint32_t off, int width) {
  uint32_t base = off & ~3u;
  uint32_t v;
  if (base == kRegStampHigh) {
    v = uint32_t(Stamp() >> 32);
  } else if (base == kRegStampLow) {
    v = uint32_t(Stamp());
  } else if (base == kRegVersion) {
    v = Configured() ? m_nVersion : 0;
  } else if (base == kRegRawLevel) {
    uint32_t raw = RawOf(m_LevelSource ? m_LevelSource() : BoardDspLevel());
    // The overload bit 0x1000 stays in the low half only: a saturated reading is 0x0FFF1FFF.
    v = raw | (raw & 0xFFF) << 16;
  } else if (!m_StreamRead || !m_StreamRead(base, v)) {
    v = m_aReg[base / 4];
  }
  // Offset 0 is the most significant byte: a byte at offset 1 needs a shift of 16, a halfword at
  // offset 2 none.
  uint32_t shift = 8 * (4 - uint32_t(width) - (off & 3));
  if (width == 4) return v;
  return (v >> shift) & (width == 2 ? 0xFFFFu : 0xFFu);
}

void MainboardFpga::write(uint32_t off, uint32_t value, int width) {
  uint32_t base = off & ~3u;
  if (base == kRegVersion || base == kRegRawLevel || base == kRegStampHigh || base == kRegStampLow) return;
  uint32_t& r = m_aReg[base / 4];
  uint32_t before = r;
  if (width == 4) {
    r = value;
  } else {
    uint32_t mask = width == 2 ? 0xFFFFu : 0xFFu;
    uint32_t shift = 8 * (4 - uint32_t(width) - (off & 3));
    r = (r & ~(mask << shift)) | (value & mask) << shift;
  }
  ++m_aWrites[base / 4];
  // Only a rising kTimeLoad loads the stamp, so both arm registers must hold their values before
  // it.
  if (base == kRegFpdpMode && (r & kTimeLoad) && !(before & kTimeLoad)) {
    uint64_t armed = uint64_t(m_aReg[kRegArmHigh / 4]) << 32 | m_aReg[kRegArmLow / 4];
    // Wraps when the armed time is less than the time base; the unsigned addition in Stamp() wraps
    // it back.
    m_nStampOffset = armed - TimebaseUs();
  }
  if (m_StreamWrite) m_StreamWrite(base, before, r);
}

uint8_t MainboardFpga::Status() const {
  if (m_nStatusOverride >= 0) return uint8_t(m_nStatusOverride);
  uint8_t s = 0;
  if (m_bConfiguring || m_bDone) s |= kStatusInit;
  if (m_bDone) s |= kStatusDone;
  return s;
}

uint8_t MainboardFpga::Exchange(int which, uint8_t mosi) {
  switch (which) {
    case 33: m_nPending = mosi; return 0xFF;
    case 34: return Status();
    default: break;
  }
  if (!m_bConfiguring) return 0xFF;
  if (m_nBytes < sizeof m_aHead) {
    m_aHead[m_nBytes] = mosi;
    // The header is judged once, at the eighth byte; after a mismatch bytes still count, but
    // m_bDone can't be set.
    if (m_nBytes + 1 == sizeof m_aHead)
      m_bHeaderOk = std::equal(std::begin(kHead), std::end(kHead), m_aHead);
  }
  ++m_nBytes;
  // Success also ends the configuration, so extra bytes after a good image are ignored and m_bDone
  // stays set.
  if (m_nBytes == kImageBytes && m_bHeaderOk && !m_bRefuse) {
    m_bDone = true;
    m_bConfiguring = false;
  } else if (m_nBytes > kImageBytes) {
    m_bConfiguring = false;   // more than a bitstream: the FPGA gives up
  }
  return 0xFF;
}

void MainboardFpga::Strobe(int which) {
  if (which == 35) {
    ++m_nDataWrites;
    return;
  }
  // A strobe with no new control byte changes nothing; of several bytes before it, the last
  // counts.
  if (which != 33 || m_nPending < 0) return;
  uint8_t v = uint8_t(m_nPending);
  m_nPending = -1;
  // PROG: the rising 0x20 after 0x00 clears the FPGA and starts a configuration
  if ((v & 0x20) && !(m_nCtrl & 0x20)) {
    ++m_nStarts;
    m_bConfiguring = true;
    m_bDone = false;
    m_bHeaderOk = false;
    m_nBytes = 0;
  } else if (!(v & 0x20)) {
    m_bConfiguring = false;
    m_bDone = false;
  }
  m_nCtrl = v;
}

uint32_t MainboardFpga::Flash::read(uint32_t off, int width) {
  uint8_t b[4] = {0xFF, m_pF->m_nBootByte, 0xFF, 0xFF};
  uint32_t v = 0;
  // With a boot byte of 0x12, a word at offset 0 reads 0xFF12FFFF.
  for (int i = 0; i < width && off + uint32_t(i) < 4; ++i) v = v << 8 | b[off + uint32_t(i)];
  return v;
}

}  // namespace devices
