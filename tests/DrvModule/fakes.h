// Test doubles for the module layer: memory EEPROMs behind the unit's accessor, inert buses,
// a recording data container and an image builder.
#pragma once

#include <algorithm>
#include <cstring>
#include <tuple>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "DrvLowLevel/bus.h"
#include "DrvLowLevel/eeprom.h"
#include "DrvModule/hwreport.h"
#include "DrvModule/moddata.h"
#include "DrvModule/unit.h"

namespace modtest {

// Every transfer reports success and leaves the caller's buffer untouched, so EEPROM contents can
// only come from FakeEEProm; there a bus serves as half of the lookup key. Open is the one call
// that leaves a trace, in m_nOpens.
class FakeBus : public CBus {
 public:
  explicit FakeBus(BUS_TYPE t) { SetBusId(t); }
  long Read(long, unsigned char*, long) override { return 0; }
  long Write(long, unsigned char*, long) override { return 0; }
  long WriteRead(long, unsigned char*, long, unsigned char*, long) override { return 0; }
  long Open() override {
    m_nOpens++;
    return 0;
  }
  long Close() override { return 0; }
  long ReadByte(long, unsigned char*) override { return 0; }
  long WriteByte(long, unsigned char) override { return 0; }
  int m_nOpens = 0;
};

// EEPROMs in memory, one per (bus, device address); a missing one does not answer.
class FakeEEProm : public CEEProm {
 public:
  // Returned by Read and Write before any range check, so an absent device gives this code even
  // for a bad address.
  static constexpr long kErrNoAnswer = 0x430002;
  struct Dev {
    std::vector<uint8_t> mem;
    int writes = 0;
    bool failWrites = false;
  };
  // Adding a key that exists refills its memory with 0xFF but keeps its writes count and
  // failWrites flag. The type indexes c_nEEPromLen unchecked, so it must be a valid one. The
  // returned reference survives later Add calls, because map nodes do not move.
  Dev& Add(CBus* bus, long device, long type) {
    Dev& d = m_Devs[{bus, device}];
    d.mem.assign(size_t(c_nEEPromLen[type]), 0xFF);
    return d;
  }
  // An image shorter than the device leaves 0xFF behind it; a longer one is cut at the device's
  // length.
  Dev& Load(CBus* bus, long device, long type, const std::vector<uint8_t>& image) {
    Dev& d = Add(bus, device, type);
    std::memcpy(d.mem.data(), image.data(), std::min(image.size(), d.mem.size()));
    return d;
  }
  Dev* Find(CBus* bus, long device) {
    auto it = m_Devs.find({bus, device});
    return it == m_Devs.end() ? nullptr : &it->second;
  }
  // The device is looked up on the bus currently in m_pBus, and the type plays no part. A range
  // may end exactly at the memory's end: with 8192 bytes, address 8190 takes length 2, while
  // length 3 returns 0x30002.
  long Read(long type, long device, long address, unsigned char* buffer, long length) override {
    Dev* d = Find(m_pBus, device);
    if (!d) return kErrNoAnswer;
    if (address < 0 || length < 0 || size_t(address + length) > d->mem.size()) return 0x30002;
    std::memcpy(buffer, d->mem.data() + address, size_t(length));
    return 0;
  }
  long Write(long type, long device, long address, unsigned char* buffer, long length) override {
    Dev* d = Find(m_pBus, device);
    if (!d) return kErrNoAnswer;
    // Comes before the range check and the copy, so a failed write changes neither the memory nor
    // the count.
    if (d->failWrites) return 0x430005;
    if (address < 0 || length < 0 || size_t(address + length) > d->mem.size()) return 0x30002;
    std::memcpy(d->mem.data() + address, buffer, size_t(length));
    // Counts successful calls, not bytes.
    d->writes++;
    return 0;
  }

 private:
  std::map<std::pair<CBus*, long>, Dev> m_Devs;
};

struct FakeReport : CHwReport {
  int16_t warming = 0, settling = 0;
  // -1 stands until the matching setter is called; of the four state setters, only the voltage one
  // advances stateCalls.
  int16_t voltage = -1, freq = -1, temp = -1, icom = -1;
  int setWarmingCalls = 0, setSettlingCalls = 0, stateCalls = 0;
  std::vector<std::pair<int16_t, TESTPOINT_RECORD_TYPE>> records;
  int16_t getWarmingUp() override { return warming; }
  void setWarmingUp(int16_t v) override {
    warming = v;
    setWarmingCalls++;
  }
  int16_t getRefSettling() override { return settling; }
  void setRefSettling(int16_t v) override {
    settling = v;
    setSettlingCalls++;
  }
  void setStateVoltage(int16_t v) override {
    voltage = v;
    stateCalls++;
  }
  void setStateFreq(int16_t v) override { freq = v; }
  void setStateTemp(int16_t v) override { temp = v; }
  void setStateICom(int16_t v) override { icom = v; }
  void setTestPointData(const TESTPOINT_RECORD_TYPE& rec, int16_t instance) override {
    records.emplace_back(instance, rec);
  }
};

// A signal-path module with nothing but the base behaviour.
class StubModule : public CModPresel {
 public:
  MODULE_ERROR_TYPE GetModuleError() override { return MODULE_ERROR_TYPE{0, 0, 0}; }
  int32_t SetFrequency(uint64_t) override { return 0; }
  int32_t GetModuleGain(long* gain) override {
    *gain = 0;
    return 0;
  }
  int32_t GetModuleGain_FromFreq(long* gain, uint64_t) override { return GetModuleGain(gain); }
  int32_t CheckForErrors(CTestResult*) override { return 0; }
};

// A receiver unit on fake buses with memory EEPROMs.
class TestUnit : public CKZ720Unit {
 public:
  TestUnit() : ee(new FakeEEProm) { ReplaceEEProm(ee); }
  void AddBuses() override {
    AddBus(&host);
    AddBus(&i2c);
    AddBus(&spi);
  }
  // Type 0 selects I2C and any other value SPI; the host bus is never returned.
  CBus* BusOf(uint32_t type) { return type == 0 ? static_cast<CBus*>(&i2c) : &spi; }
  FakeBus host{BUS_HOST}, i2c{BUS_I2C}, spi{BUS_SPI};
  FakeEEProm* ee;
};

// Builds module-data images: identity, sealed blocks, end marker.
class ImageBuilder {
 public:
  // Fields go in first and the seal last, over the 44 bytes as they then stand. A test that alters
  // identity bytes afterwards has to call SealIdent again.
  explicit ImageBuilder(uint32_t part = 12345678, uint8_t hw = 0, uint32_t area = 8192, uint16_t version = 2) {
    bytes.assign(44, 0);
    moddata::Put16(&bytes[0], version);
    moddata::Put16(&bytes[2], 44);
    moddata::Put32(&bytes[8], area);
    moddata::Put32(&bytes[12], part);
    bytes[17] = hw;
    std::memcpy(&bytes[30], "TESTMOD", 7);
    SealIdent();
  }
  void SealIdent() { CModuleData().Seal(bytes.data(), 44); }
  // Appends a sealed block; returns its offset.
  size_t Block(uint16_t type, const std::vector<uint8_t>& payload) {
    size_t at = bytes.size();
    // The length includes the 8-byte header: 20 payload bytes give 28. A payload above 65527 bytes
    // would wrap the 16-bit value.
    uint16_t len = uint16_t(payload.size() + 8);
    bytes.resize(at + 8);
    moddata::Put16(&bytes[at], type);
    moddata::Put16(&bytes[at + 2], len);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    // Sealing waits until header and payload are both in place. The address is taken only now
    // because the insert may have moved the buffer.
    CModuleData().Seal(&bytes[at], len);
    return at;
  }
  // Has the layout of a block's type and length, 0xFFFF and 0, but carries no seal; call it after
  // the last Block.
  void End() { bytes.insert(bytes.end(), {0xFF, 0xFF, 0x00, 0x00}); }
  std::vector<uint8_t> bytes;
};

// Little-endian payload helpers.
struct Payload {
  std::vector<uint8_t> b;
  Payload& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Payload& u16(uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
    return *this;
  }
  Payload& u32(uint32_t v) {
    // Low half first, so 0x11223344 is stored as 44 33 22 11.
    u16(uint16_t(v));
    return u16(uint16_t(v >> 16));
  }
  // Stores the bit pattern, not a converted number: 1.0f becomes 00 00 80 3F.
  Payload& f32(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u32(u);
  }
  Payload& f64(double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    u32(uint32_t(u));
    return u32(uint32_t(u >> 32));
  }
  // Appends exactly n bytes: "TP1" with n = 12 gives three characters and nine zeros, while a
  // longer string is cut with no terminator.
  Payload& text(const char* s, size_t n) {
    for (size_t i = 0; i < n; i++) b.push_back(i < std::strlen(s) ? uint8_t(s[i]) : 0);
    return *this;
  }
  Payload& pad(size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
};

// A test-point block payload: index, name, dependency entries {mask, lower, upper}.
inline std::vector<uint8_t> TestpointPayload(uint16_t index, const char* name,
                                             const std::vector<std::tuple<uint32_t, int16_t, int16_t>>& deps,
                                             int wordsOverride = -1) {
  Payload p;
  // The count is in 16-bit words, four per 8-byte entry: two entries give 8. A wordsOverride of 0
  // or more replaces only this count, letting a test make it disagree with the entries that
  // follow.
  p.u16(index).text(name, 12).u16(uint16_t(wordsOverride >= 0 ? wordsOverride : int(deps.size() * 4)));
  for (auto& [m, lo, hi] : deps) p.u32(m).u16(uint16_t(lo)).u16(uint16_t(hi));
  return p.b;
}

}  // namespace modtest
