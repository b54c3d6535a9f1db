/*
 * Moves bytes to and from serial EEPROMs whose addressing, page size and end-of-write test are
 * picked by a type number. Read and Write check type, bus and range before touching the bus. Read
 * then issues one unsplit transfer, while Write cuts the data at page borders and hands the pieces
 * to PageWrite, which sends one and waits until the part has stored it. PageWrite builds its
 * message in the member m_cWork and reuses its address bytes for polling, so two writes must not
 * overlap on one object.
 */
#include "DrvLowLevel/eeprom.h"

#include <cstring>

#include "OSLayer/timeout.h"

// Both tables are indexed by type, so entries must stay in step with each other and with kTypes.
const long CEEProm::c_nEEPromLen[CEEProm::kTypes] = {256,   2048,  8192,  2048,  256,
                                                     16384, 16384, 32768, 32768, 256};
// The largest page plus its address bytes must fit m_cWork: 64 + 2 = 66 of 68 bytes.
const long CEEProm::c_nPageLen[CEEProm::kTypes] = {4, 16, 32, 16, 8, 32, 64, 64, 32, 16};

namespace {
constexpr long kSpiClock = 1000000;
constexpr uint32_t kCycleFirstUs = 5000;
constexpr uint32_t kCycleMaxUs = 50000;
constexpr unsigned char kWren = 0x06, kWrite = 0x02, kRead = 0x03, kRdsr = 0x05, kCmdMem = 0x17;

// Must pass before either table is indexed.
bool ValidType(long type) { return type >= 0 && type < CEEProm::kTypes; }

// The bytes lie inside the part; written so that no sum of caller values can overflow.
bool InPart(long type, long address, long length, const unsigned char* buffer) {
  const long size = CEEProm::c_nEEPromLen[type];
  // With 256 bytes, address 250 takes length 6 but not 7; address 256 passes only with length 0.
  return address >= 0 && length >= 0 && address <= size && length <= size - address &&
         (length == 0 || buffer != nullptr);
}

void Spin(const CTimeout& t) {
  while (!t.Expired()) {
  }
}
}  // namespace

long CEEProm::GetMaxLen(long type) { return ValidType(type) ? c_nEEPromLen[type] : 0; }

long CEEProm::GetAbsMaxLen() {
  long m = 0;
  for (long l : c_nEEPromLen) m = l > m ? l : m;
  return m;
}

// Types 1 to 3 send one address byte, so the address bits above it move into the slave address
// from bit 1 up. For type 1, address 0x345 gives 0x345 >> 7 = 6, hence device | 6 with word
// address 0x45. The bits are ORed in, so device must arrive with them clear.
long CEEProm::Slave(long type, long device, long address) {
  if (type == 1 || type == 3) return device | ((address >> 7) & 0x0E);
  if (type == 2) return device | ((address >> 7) & 0x3E);
  return device;
}

// An address cycle without data and with the low address byte zero; it deselects the SPI part,
// which ends the command in progress.
long CEEProm::IdleCycle(long device) { return m_pBus->Write(device & 0x0F00, nullptr, 0); }

long CEEProm::Read(long type, long device, long address, unsigned char* buffer, long length) {
  if (!ValidType(type)) return kErrType;
  if (!m_pBus) return CBus::kErrNotOffered;
  if (!InPart(type, address, length, buffer)) return kErrRange;
  if (length == 0) return CBus::kOk;
  switch (type) {
    case 6:
    case 7:
    case 8: {
      // The high address byte goes first: 0x1234 is sent as 0x12, 0x34.
      unsigned char a[2] = {uint8_t(address >> 8), uint8_t(address)};
      if (long r = m_pBus->Write(device, a, 2)) return r;
      return m_pBus->Read(device, buffer, length);
    }
    case 4: {
      unsigned char c[2] = {kCmdMem, uint8_t(address)};
      return m_pBus->WriteRead(device, c, 2, buffer, length);
    }
    case 5: {
      if (long r = m_pBus->SetBusClock(kSpiClock)) return r;
      // Deselects the part first, so that kRead is taken as the start of a new command.
      if (long r = IdleCycle(device)) return r;
      unsigned char c[3] = {kRead, uint8_t(address >> 8), uint8_t(address)};
      long r = m_pBus->WriteRead(device, c, 3, buffer, length);
      long rIdle = IdleCycle(device);
      // A failed read must not be reported as success by the closing address cycle.
      return r != CBus::kOk ? r : rIdle;
    }
    default: {
      long slave = Slave(type, device, address);
      // Sets the part's word address; the read that follows is a separate transfer starting there.
      // Only the first byte's address is worked out, so a read across a 256-byte block relies on
      // the part counting on.
      if (long r = m_pBus->WriteByte(slave, uint8_t(address))) return r;
      return m_pBus->Read(slave, buffer, length);
    }
  }
}

long CEEProm::Write(long type, long device, long address, unsigned char* buffer, long length) {
  if (!ValidType(type)) return kErrType;
  if (!m_pBus) return CBus::kErrNotOffered;
  if (!InPart(type, address, length, buffer)) return kErrRange;
  long r = CBus::kOk;
  unsigned char latch = 0x02;
  // Types 2 and 3 first get 0x02 at their top address: device | 0x3E with word 0xFF is where Slave
  // maps 0x1FFF, the last of 8192 bytes. This happens even for length 0, and a failure here stops
  // the write before any data is sent.
  if (type == 2) r = PageWrite(2, device | 0x3E, 0xFF, &latch, 1);
  else if (type == 3) r = PageWrite(3, device | 0x0E, 0xFF, &latch, 1);
  else if (type == 5) r = m_pBus->SetBusClock(kSpiClock);
  if (r != CBus::kOk) return r;

  const long page = c_nPageLen[type];
  while (length > 0 && r == CBus::kOk) {
    // Runs to the next page border at most. With 16-byte pages, 20 bytes at address 30 go out as
    // 2, 16 and 2.
    long chunk = page - address % page;
    if (chunk > length) chunk = length;
    long slave = device, word = address;
    if (type == 1 || type == 2 || type == 3) {
      slave = Slave(type, device, address);
      word = address & 0xFF;
    }
    // Repeated for each page, because an SPI EEPROM drops its write enable after a write cycle.
    if (type == 5 && IdleCycle(device) == CBus::kOk) {
      unsigned char wren = kWren;
      (void)m_pBus->Write(device, &wren, 1);
    }
    // An error ends the loop, but the pages before it stay written.
    r = PageWrite(type, slave, word, buffer, chunk);
    address += chunk;
    buffer += chunk;
    length -= chunk;
  }
  return r;
}

// Does not check for a page border inside the data; the caller must keep address and length within
// one page, as Write does.
long CEEProm::PageWrite(long type, long device, long address, unsigned char* data, long length) {
  if (!ValidType(type)) return kErrType;
  if (!m_pBus) return CBus::kErrNotOffered;
  long prefix;
  switch (type) {
    // The idle cycle ends the write-enable command sent by Write, so that kWrite starts a command
    // of its own.
    case 5:
      (void)IdleCycle(device);
      m_cWork[0] = kWrite;
      m_cWork[1] = uint8_t(address >> 8);
      m_cWork[2] = uint8_t(address);
      prefix = 3;
      break;
    case 4:
      m_cWork[0] = kCmdMem;
      m_cWork[1] = uint8_t(address);
      prefix = 2;
      break;
    case 6:
    case 7:
    case 8:
      m_cWork[0] = uint8_t(address >> 8);
      m_cWork[1] = uint8_t(address);
      prefix = 2;
      break;
    default:
      m_cWork[0] = uint8_t(address);
      prefix = 1;
      break;
  }
  if (length < 0 || length > c_nPageLen[type] || prefix + length > long(kWorkLen) ||
      (length && !data))
    return kErrRange;
  if (length) std::memcpy(m_cWork + prefix, data, size_t(length));
  if (long r = m_pBus->Write(device, m_cWork, prefix + length)) return r;

  CTimeout first, last;
  first.SetTimeout(kCycleFirstUs);
  last.SetTimeout(kCycleMaxUs);
  first.Start();
  // Both limits count from the same moment, so the 50 ms include the first 5 ms.
  last.m_nStart = first.m_nStart;
  Spin(first);

  // Type 4 is not polled: the full 50 ms pass and the result is kOk.
  if (type == 4) {
    Spin(last);
    return CBus::kOk;
  }
  if (type == 5) {
    // Kept even because CI2c8260::WriteRead refuses an odd receive buffer.
    alignas(2) unsigned char status[2] = {0, 0};
    unsigned char cmd[2] = {kRdsr, 0x00};
    bool deselected = false;
    for (;;) {
      const bool idle = IdleCycle(device) == CBus::kOk;
      // The part begins its write cycle when this first address cycle deselects it: the 50 ms
      // count from there, or a process held up past them in the 5 ms wait (a loaded host) would
      // find the cycle just begun at its last look.
      if (!deselected) {
        last.Start();
        deselected = true;
      }
      if (idle && m_pBus->WriteRead(device, cmd, 2, status, 1) == CBus::kOk && !(status[0] & 0x01))
        return CBus::kOk;
      if (last.Expired()) break;
    }
    // One last look after the time limit, this time passing on a bus error instead of treating it
    // as busy.
    if (long r = IdleCycle(device)) return r;
    if (long r = m_pBus->WriteRead(device, cmd, 2, status, 1)) return r;
    return (status[0] & 0x01) ? kErrSpiBusy : CBus::kOk;
  }
  // Acknowledge polling: the part answers its address again once the write cycle is over.
  for (;;) {
    // Only the address bytes are repeated, so an answered poll stores no data.
    if (m_pBus->Write(device, m_cWork, prefix) == CBus::kOk) return CBus::kOk;
    if (last.Expired()) break;
  }
  // The final try supplies the error code that the caller sees.
  return m_pBus->Write(device, m_cWork, prefix);
}
