/*
 * Simulates serial EEPROM parts on the I2C and SPI buses. Bus bytes set an address and gather data
 * in a pending list; the end of the transfer moves that list into memory and starts a timed write
 * cycle. A second copy of the memory holds the last committed state: a commit brings it up to
 * date, a discard restores from it. Attached parts also stand in a list, where the firmware's
 * commit and discard calls find them by kind and address.
 */
#include "devices/eeprom.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "devices/hostfile.h"
#include "kernel/os.h"

namespace devices {
namespace {

// size, page, address bytes, folded slave bits, 0x17 command, write-enable latch, write cycle us
const EepromKind kKinds[10] = {
    {256, 4, 1, 0x00, false, false, 5000},     // 0
    {2048, 16, 1, 0x0E, false, false, 5000},   // 1
    {8192, 32, 1, 0x3E, false, true, 8000},    // 2: protection register at the top address
    {2048, 16, 1, 0x0E, false, true, 8000},    // 3: protection register at the top address
    {256, 8, 1, 0x00, true, false, 10000},     // 4: memory behind command 0x17
    {16384, 32, 2, 0x00, false, false, 5000},  // 5: SPI
    {16384, 64, 2, 0x00, false, false, 5000},  // 6
    {32768, 64, 2, 0x00, false, false, 5000},  // 7
    {32768, 32, 2, 0x00, false, false, 5000},  // 8
    {256, 16, 1, 0x00, false, false, 5000},    // 9
};

// The attached parts, for eeprom_commit. Parts attach and detach on the program's main thread
// before and after the firmware runs.
std::vector<EepromBase*>& Attached() {
  // Built on first use. The pointers are not owned: a part takes itself out in Detach, which its
  // destructor calls.
  static std::vector<EepromBase*> parts;
  return parts;
}

void Enlist(EepromBase* p) { Attached().push_back(p); }
void Delist(EepromBase* p) {
  auto& v = Attached();
  v.erase(std::remove(v.begin(), v.end(), p), v.end());
}

// Runs fn on each attached part of `kind` at `device`, as the firmware's EEPROM access names it.
template <class Fn>
void ForPartsAt(long kind, long device, Fn fn) {
  for (EepromBase* p : Attached()) {
    if (p->Type() != kind) continue;
    bool same = false;
    // SPI parts compare the whole select address, I2C parts leave out the folded bits: for kind 1
    // (mask 0x0E), 0xA0 and 0xA6 name the same part.
    if (auto* spi = dynamic_cast<SpiEeprom*>(p))
      same = spi->Address() == uint8_t(device);
    else if (auto* i2c = dynamic_cast<I2cEeprom*>(p))
      same = (i2c->Device() & ~eeprom_kind(kind).foldMask) == (uint8_t(device) & ~eeprom_kind(kind).foldMask);
    if (same) fn(p);
  }
}

}  // namespace

void eeprom_commit(long kind, long device) {
  ForPartsAt(kind, device, [](EepromBase* p) { p->Commit(); });
}

void eeprom_discard(long kind, long device) {
  ForPartsAt(kind, device, [](EepromBase* p) { p->Discard(); });
}

// A type outside the table gets the nearest entry, so 12 behaves as 9.
const EepromKind& eeprom_kind(int type) { return kKinds[std::clamp(type, 0, 9)]; }

// m_Mem is declared before m_Kept, so the copy starts as the same erased image.
EepromBase::EepromBase(int type)
    : m_nType(std::clamp(type, 0, 9)),
      m_Mem(eeprom_kind(type).size, 0xFF),
      m_Kept(m_Mem),
      m_nCycleUs(eeprom_kind(type).cycleUs) {}

// Both copies change together, so a filled part has nothing to commit or discard.
void EepromBase::Fill(uint8_t v) {
  std::fill(m_Mem.begin(), m_Mem.end(), v);
  m_Kept = m_Mem;
  m_bChanged = false;
}

void EepromBase::Load(const uint8_t* data, uint32_t len) {
  Fill(0xFF);
  // An image longer than the part is cut at its size.
  std::memcpy(m_Mem.data(), data, std::min<size_t>(len, m_Mem.size()));
  m_Kept = m_Mem;
}

bool EepromBase::SaveFile(const std::string& path) const {
  return hostfile::WriteWhole(path, m_Mem.data(), m_Mem.size());
}

bool EepromBase::LoadFile(const std::string& path) {
  std::vector<uint8_t> buf;
  if (hostfile::ReadRegular(path, m_Mem.size(), buf) != hostfile::Read::Ok) return false;
  Load(buf.data(), uint32_t(buf.size()));
  return true;
}

bool EepromBase::Busy() const { return m_nBusyUntil && os::now_tb() < m_nBusyUntil; }

void EepromBase::BeginCycle() {
  m_nBusyUntil = os::now_tb() + os::us_to_ticks(m_nCycleUs);
  // Commits() therefore counts write cycles begun, not calls of Commit.
  ++m_nCommits;
  m_bChanged = true;
}

bool EepromBase::Commit() {
  if (!m_bChanged) return false;
  // The mark is cleared and the copy taken before the callback, which thus sees the part as
  // already committed.
  m_bChanged = false;
  m_Kept = m_Mem;
  if (OnCommit) OnCommit();
  return true;
}

bool EepromBase::Discard() {
  if (!m_bChanged) return false;
  m_bChanged = false;
  m_Mem = m_Kept;
  return true;
}

// ---- I2C parts -------------------------------------------------------------------------------

I2cEeprom::I2cEeprom(int type, uint8_t device) : EepromBase(type), m_nDevice(device) {}

I2cEeprom::~I2cEeprom() { Detach(); }

void I2cEeprom::Attach() {
  board::i2c_attach(m_nDevice, eeprom_kind(m_nType).foldMask, this);
  // The list must hold the part once, even if Attach is called again without a Detach.
  if (!m_bAttached) Enlist(this);
  m_bAttached = true;
}

void I2cEeprom::Detach() {
  if (m_bAttached) {
    board::i2c_detach(this);
    Delist(this);
  }
  m_bAttached = false;
}

bool I2cEeprom::Start(uint8_t addrByte) {
  // A part in its write cycle does not answer: that is what acknowledge polling looks for.
  if (Busy()) return false;
  const EepromKind& k = eeprom_kind(m_nType);
  m_bRead = (addrByte & 1) != 0;
  // On kinds with a fold mask the slave address carries the high address bits; they wait here for
  // the address byte.
  m_nHigh = uint8_t(addrByte & k.foldMask);
  m_nPhase = 0;
  // Data left without a stop is dropped, but m_nAddr stays: a write of the address alone, followed
  // by a read start, reads from that address.
  m_Pending.clear();
  m_bBadCommand = false;
  return true;
}

bool I2cEeprom::Send(uint8_t b) {
  const EepromKind& k = eeprom_kind(m_nType);
  int prefix = k.addrBytes + (k.command17 ? 1 : 0);
  int idx = m_nPhase++;
  if (idx < prefix) {
    if (k.command17 && idx == 0) {
      m_bBadCommand = b != 0x17;
      return true;
    }
    int a = idx - (k.command17 ? 1 : 0);
    if (k.addrBytes == 1) {
      // Folded bits begin at bit 1 of the slave byte, so a shift by 7 puts them at bit 8: on kind
      // 1, slave byte 0xA6 leaves 0x06, which gives 0x300, and address byte 0x25 makes it 0x325.
      m_nAddr = (uint32_t(m_nHigh) << 7) | b;
    } else if (a == 0) {
      m_nAddr = uint32_t(b) << 8;
    } else {
      m_nAddr |= b;
    }
    // The sizes are powers of two, so the mask wraps an address beyond the top.
    m_nAddr &= Size() - 1;
    // With 16-byte pages a write from 0x01E has its base at 0x010, and its third byte lands there,
    // not at 0x020.
    m_nPageBase = m_nAddr & ~(k.page - 1);
    return true;
  }
  // After a wrong command byte the data is acknowledged but not queued, so Stop finds nothing to
  // write.
  if (m_bBadCommand) return true;
  m_Pending.push_back({m_nAddr, b});
  // The counter rolls over inside the page.
  m_nAddr = m_nPageBase | ((m_nAddr + 1) & (k.page - 1));
  return true;
}

uint8_t I2cEeprom::Recv() {
  if (m_bBadCommand) return 0xFF;
  uint8_t b = m_Mem[m_nAddr];
  // Unlike a write, a read runs on across pages and wraps only from the top address to 0.
  m_nAddr = (m_nAddr + 1) & (Size() - 1);
  return b;
}

void I2cEeprom::Stop() {
  // Memory changes only at the stop; a transfer of address bytes alone starts no write cycle.
  if (!m_bRead && !m_Pending.empty()) ApplyWrite();
  m_Pending.clear();
  m_nPhase = 0;
}

void I2cEeprom::ApplyWrite() {
  const EepromKind& k = eeprom_kind(m_nType);
  if (k.latch) {
    // A single byte to the top address is the protection register: 0x02 sets the latch.
    if (m_Pending.size() == 1 && m_Pending[0].first == Size() - 1) {
      // The register byte goes into the latch only: it is not stored and starts no cycle. The
      // latch then stays as set through later data writes.
      m_bWel = (m_Pending[0].second & 0x02) != 0;
      return;
    }
    if (!m_bWel) return;  // protected: the part acknowledges and keeps its contents
  }
  // Applied in order, so when more than a page was sent and addresses repeat, the last byte wins.
  for (auto& p : m_Pending) m_Mem[p.first] = p.second;
  BeginCycle();
}

// ---- SPI part --------------------------------------------------------------------------------

SpiEeprom::SpiEeprom(uint8_t address) : EepromBase(5), m_nAddress(address) {}

SpiEeprom::~SpiEeprom() { Detach(); }

void SpiEeprom::Attach() {
  board::spi_attach(m_nAddress, this);
  if (!m_bAttached) Enlist(this);
  m_bAttached = true;
}

void SpiEeprom::Detach() {
  if (m_bAttached) {
    board::spi_detach(this);
    Delist(this);
  }
  m_bAttached = false;
}

uint8_t SpiEeprom::Status() const {
  return uint8_t((Busy() ? 0x01 : 0) | (m_bWel ? 0x02 : 0) | (m_nSr & 0x8C));
}

void SpiEeprom::Select() {
  m_bSelected = true;
  m_nCount = 0;
  m_nCmd = 0;
  m_Pending.clear();
}

void SpiEeprom::Deselect() {
  if (!m_bSelected) return;
  m_bSelected = false;
  // A command that ends inside a write cycle has no effect, not even 0x06.
  if (m_nCount == 0 || Busy()) return;
  switch (m_nCmd) {
    case 0x06: m_bWel = true; break;
    case 0x04: m_bWel = false; break;
    case 0x02:
      if (m_bWel && !m_Pending.empty()) {
        for (auto& p : m_Pending) m_Mem[p.first] = p.second;
        // The latch serves one write, so each page needs a new 0x06 before it.
        m_bWel = false;
        BeginCycle();
      }
      break;
    case 0x01:
      if (m_bWel && m_nCount >= 2) {
        m_bWel = false;
        BeginCycle();
      }
      break;
    default: break;
  }
  m_Pending.clear();
}

uint8_t SpiEeprom::Exchange(uint8_t mosi) {
  if (!m_bSelected) return 0xFF;
  int idx = m_nCount++;
  if (idx == 0) {
    m_nCmd = mosi;
    // The command byte itself gets no answer; replies come with the bytes after it.
    return 0xFF;
  }
  // Only the status register answers during a write cycle.
  if (Busy() && m_nCmd != 0x05) return 0xFF;
  const uint32_t page = eeprom_kind(5).page;
  switch (m_nCmd) {
    case 0x05: return Status();
    case 0x01:
      if (idx == 1) m_nSr = uint8_t(mosi & 0x8C);
      return 0xFF;
    case 0x03:
    case 0x02:
      if (idx == 1) {
        m_nAddr = uint32_t(mosi) << 8;
        return 0xFF;
      }
      if (idx == 2) {
        // The high byte came first: 0x3F then 0xF0 give 0x3FF0, and 0x7F then 0xF0 wrap to the
        // same address.
        m_nAddr = (m_nAddr | mosi) & (Size() - 1);
        m_nPageBase = m_nAddr & ~(page - 1);
        return 0xFF;
      }
      if (m_nCmd == 0x03) {
        uint8_t b = m_Mem[m_nAddr];
        m_nAddr = (m_nAddr + 1) & (Size() - 1);
        return b;
      }
      m_Pending.push_back({m_nAddr, mosi});
      // Writes wrap inside the page, while the read above runs on through the whole part.
      m_nAddr = m_nPageBase | ((m_nAddr + 1) & (page - 1));
      return 0xFF;
    default: return 0xFF;
  }
}

}  // namespace devices
