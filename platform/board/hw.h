// The one accessor through which the firmware reaches registers and memory-mapped devices.
// The board decodes a physical address to a device model. Values are the big-endian view the
// processor has: a 32-bit read at A returns bytes A..A+3 with A in the top byte.
#pragma once

#include <cstdint>
#include <memory>

namespace hw {

uint8_t rd8(uint32_t pa);
uint16_t rd16(uint32_t pa);
uint32_t rd32(uint32_t pa);
void wr8(uint32_t pa, uint8_t v);
void wr16(uint32_t pa, uint16_t v);
void wr32(uint32_t pa, uint32_t v);

inline void set32(uint32_t pa, uint32_t bits) { wr32(pa, rd32(pa) | bits); }
inline void clr32(uint32_t pa, uint32_t bits) { wr32(pa, rd32(pa) & ~bits); }
inline void set16(uint32_t pa, uint16_t bits) { wr16(pa, uint16_t(rd16(pa) | bits)); }
inline void clr16(uint32_t pa, uint16_t bits) { wr16(pa, uint16_t(rd16(pa) & ~bits)); }

// A device model answering a window of the physical address space. Offsets are relative to the
// window's base; width is 1, 2 or 4 bytes.
class Region {
 public:
  virtual ~Region() = default;
  virtual uint32_t read(uint32_t off, int width) = 0;
  virtual void write(uint32_t off, uint32_t value, int width) = 0;
};

// Plain backed memory (dual-port RAM, buffer descriptors, parameter RAM), big-endian.
class Memory : public Region {
 public:
  explicit Memory(uint32_t size);
  uint32_t read(uint32_t off, int width) override;
  void write(uint32_t off, uint32_t value, int width) override;
  uint8_t* bytes() { return m_data.get(); }
  uint32_t size() const { return m_size; }

 private:
  std::unique_ptr<uint8_t[]> m_data;
  uint32_t m_size;
};

// Maps [base, base + size) to a region (the board keeps no ownership). Later maps win on overlap.
void map(uint32_t base, uint32_t size, Region* r);
void unmap(Region* r);
void unmap_all();

// Big-endian helpers for models that walk backed memory.
inline uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
inline void put_be16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }

}  // namespace hw
