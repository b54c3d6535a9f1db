// The CPLDs of the synthesizer and the RF converter on the board's SPI bus, as the hardware
// sees them: every device address of a module answers, each write (the bytes between the select
// and the data strobe) is kept as a frame with the SPI clock it came at (the test tap), and the
// module's model (SynthesizerCpld, ConverterCpld) decodes its registers from the frames. The
// MAX192/MAX147 test converters answer with the readings set per channel and, behind the test
// multiplexer (bits 0..2 of the register at the CPLD base), per multiplexer input; they start
// with the readings of a healthy module.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "board/cpmspi.h"

namespace devices {

struct SpiFrame {
  uint8_t address;
  uint32_t clock;  // Hz, of the frame's first byte
  std::vector<uint8_t> bytes;
  std::string Hex() const;  // "00 14 E8 05"
};

class CpldBus;

// One device address of a module's CPLD.
class CpldPort : public board::SpiDevice {
 public:
  CpldPort(CpldBus* bus, uint8_t address) : m_pBus(bus), m_nAddress(address) {}
  void Select() override;
  void Deselect() override;
  uint8_t Exchange(uint8_t mosi) override;
  void DataStrobe() override;
  uint8_t Address() const { return m_nAddress; }

 private:
  void Close();
  CpldBus* m_pBus;
  uint8_t m_nAddress;
  std::vector<uint8_t> m_Cur;
  uint32_t m_nClock = 0;
};

// A MAX192/MAX147: a command byte (start bit 7, channel code in bits 4..6) starts a conversion;
// the next two bytes read carry the 10-bit result behind a leading zero bit. The module's test
// multiplexer sits in front of some channels: such a channel reads the input that the
// multiplexer selects when the conversion starts.
class Max192 : public board::SpiDevice {
 public:
  explicit Max192(uint8_t address) : m_nAddress(address) {}
  void Select() override { m_nPhase = 0; }
  uint8_t Exchange(uint8_t mosi) override;
  void DataStrobe() override { m_nPhase = 0; }
  // The reading of a channel, whatever the multiplexer selects.
  void SetReading(int channel, uint16_t reading);
  // The reading of one multiplexer input of a multiplexed channel.
  void SetReading(int channel, int input, uint16_t reading) {
    m_aReading[channel & 7][input & 7] = reading & 0x3FF;
  }
  // The channels behind the multiplexer (bit per channel) and what tells its selected input.
  void SetMultiplexer(uint8_t channels, std::function<int()> selected) {
    m_nMuxed = channels;
    m_fSelected = std::move(selected);
  }
  // What a conversion of the channel gives now.
  uint16_t Reading(int channel) const;
  int LastChannel() const { return m_nChannel; }
  int Conversions() const { return m_nConversions; }
  uint8_t Address() const { return m_nAddress; }

 private:
  uint8_t m_nAddress;
  uint16_t m_aReading[8][8] = {};  // channel, multiplexer input
  uint8_t m_nMuxed = 0;
  std::function<int()> m_fSelected;
  uint16_t m_nSample = 0;
  int m_nChannel = -1;
  int m_nPhase = 0;
  bool m_bRead = false;
  int m_nConversions = 0;
};

// Every address of one module's CPLD, its converter at base + 7; the modules' own models
// decode what is written.
class CpldBus {
 public:
  CpldBus(uint8_t base, std::initializer_list<int> offsets, uint8_t muxedChannels);
  virtual ~CpldBus();
  CpldBus(const CpldBus&) = delete;
  CpldBus& operator=(const CpldBus&) = delete;
  void Attach();
  void Detach();

  const std::vector<SpiFrame>& Frames() const { return m_Frames; }
  // Frames sent to one register offset, in order.
  std::vector<SpiFrame> FramesAt(int offset) const;
  void Clear() { m_Frames.clear(); }
  Max192& Adc() { return m_Adc; }
  // The test signals of a healthy module: each test point in the middle of the limits that the
  // module's data give it (converter counts, 4 mV each).
  virtual void SetNominalReadings() = 0;
  // Power-on: registers and the frame log empty, readings nominal.
  virtual void Reset();

  // Last value written at an offset (big-endian, 16 bits for 2-byte registers), 0 before any.
  uint32_t Last(int offset) const;
  bool Written(int offset) const { return m_Last.count(offset) != 0; }
  uint8_t Base() const { return m_nBase; }

  void Record(uint8_t address, uint32_t clock, std::vector<uint8_t> bytes);

 protected:
  // A frame reached a register offset; the default keeps its value as the register's.
  virtual void Take(int offset, const SpiFrame& f);
  void Store(int offset, uint32_t v) { m_Last[offset] = v; }
  void SetReadings(const uint16_t (&table)[8][8], uint8_t muxed);

 private:
  uint8_t m_nBase;
  std::vector<CpldPort*> m_Ports;
  Max192 m_Adc;
  std::vector<SpiFrame> m_Frames;
  std::map<int, uint32_t> m_Last;
  bool m_bAttached = false;
};

}  // namespace devices
