// Module data in the module EEPROMs: a 44-byte identity block, then a chain of typed,
// checksummed blocks, closed by an end marker (type 0xFFFF, length 0). Every field is
// little-endian and converted on each access; the processor side is big-endian.
#pragma once

#include <cstdint>
#include <cstring>

#include "DrvLowLevel/eeprom.h"

// ---- little-endian field access ---------------------------------------------------------------
namespace moddata {
inline uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline int16_t GetS16(const uint8_t* p) { return int16_t(Get16(p)); }
inline uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline int32_t GetS32(const uint8_t* p) { return int32_t(Get32(p)); }
inline uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) | (uint64_t(Get32(p + 4)) << 32); }
inline float GetF32(const uint8_t* p) {
  uint32_t u = Get32(p);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
inline double GetF64(const uint8_t* p) {
  uint64_t u = Get64(p);
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

// One change of a module EEPROM spans several write cycles; the board keeps the part (--state)
// only once the change has returned, whatever its result, so that a stop in between never leaves
// a copy that holds neither the old nor the new contents. A change that does not return, its
// process unwound by a kill (at every orderly stop of the program), is undone instead: neither
// this unwinding nor a later change may keep it half made.
class CommitOnReturn {
 public:
  CommitOnReturn(long type, long address);
  ~CommitOnReturn();
  CommitOnReturn(const CommitOnReturn&) = delete;
  CommitOnReturn& operator=(const CommitOnReturn&) = delete;

 private:
  long m_nType;
  long m_nAddress;
  int m_nUnwinding;   // exceptions in flight when the change began
};
}  // namespace moddata

// ---- layouts ------------------------------------------------------------------------------------
struct MODULEDATA_HEADER_TYPE {
  uint8_t m_aRaw[8];
  uint16_t Type() const { return moddata::Get16(m_aRaw); }
  uint16_t Length() const { return moddata::Get16(m_aRaw + 2); }
};

// A block as it lies in the mirror buffer: the header, then length - 8 bytes of payload. Only
// reached through pointers into the mirror, whose read checked that the whole block is there.
union MODULEDATA_BLOCK_UNION {
  MODULEDATA_HEADER_TYPE m_Header;
  uint8_t m_aRaw[8];
  const uint8_t* Bytes() const { return reinterpret_cast<const uint8_t*>(this); }
  uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(this); }
  uint16_t Type() const { return m_Header.Type(); }
  uint16_t Length() const { return m_Header.Length(); }
};

// Aligned: the SPI bus reads only into buffers at even addresses.
struct alignas(4) MODULEDATA_IDENT_TYPE {
  static constexpr uint32_t kLength = 44;
  static constexpr uint32_t kNameOffset = 30;
  static constexpr uint32_t kNameLength = 14;
  uint8_t m_aRaw[kLength];

  uint16_t Version() const { return moddata::Get16(m_aRaw); }
  uint16_t Length() const { return moddata::Get16(m_aRaw + 2); }
  uint32_t AreaSize() const { return moddata::Get32(m_aRaw + 8); }
  uint32_t PartNumber() const { return moddata::Get32(m_aRaw + 12); }
  uint8_t PartNumber2() const { return m_aRaw[16]; }
  uint8_t HwCode() const { return m_aRaw[17]; }
  uint16_t ProductIndex() const { return moddata::Get16(m_aRaw + 18); }
  uint32_t SerialNumber() const { return moddata::Get32(m_aRaw + 20); }
  uint16_t ProductDate() const { return moddata::Get16(m_aRaw + 24); }
  // Writes a fixed module name, NUL-padded over the whole field.
  void SetName(const char* name);
};

class CModuleData {
 public:
  static constexpr int32_t kErrInvalid = 0x70000;    // identity invalid, checksum, malformed block
  static constexpr int32_t kErrTooLong = 0x70001;    // block longer than the room left
  static constexpr int32_t kErrZeroLength = 0x70002; // block of length 0 before the end marker
  static constexpr int32_t kErrNoRoom = 0x70003;     // append: no end marker or no room behind it
  static constexpr int32_t kErrBadBlock = 0x70004;   // block to write is malformed or of another length
  static constexpr uint16_t kEndType = 0xFFFF;
  static constexpr int32_t kNoEEProm = 10;

  virtual ~CModuleData() = default;
  virtual int32_t ReadIdentBlock(CEEProm* ee, int32_t type, MODULEDATA_IDENT_TYPE* ident,
                                 int32_t address);
  virtual int32_t ReadModuleData(CEEProm* ee, int32_t type, uint8_t* buffer,
                                 uint32_t bufferLength, int32_t address);
  virtual int32_t AppendBlock(CEEProm* ee, int32_t type, uint8_t* buffer,
                              uint32_t bufferLength, int32_t address, MODULEDATA_BLOCK_UNION* block);
  virtual int32_t AppendOrOverwriteBlock(CEEProm* ee, int32_t type, uint8_t* buffer,
                                         uint32_t bufferLength, int32_t address,
                                         MODULEDATA_BLOCK_UNION* block);
  virtual int32_t ParseModuleData(int32_t blockType, uint8_t* buffer, int32_t bufferLength,
                                  int32_t start, MODULEDATA_BLOCK_UNION** found);
  // 0 when the block (length from its header) sums to zero, else kErrInvalid.
  virtual int32_t Checksum(const MODULEDATA_HEADER_TYPE* header);
  virtual uint16_t CalculateChecksum(const uint8_t* data, uint16_t length);

  static void Bin2Date(uint16_t packed, int32_t* year, int32_t* month, int32_t* day);
  static uint16_t Date2Bin(int32_t year, int32_t month, int32_t day);

  // Sets the checksum word so that the block sums to zero (reserved word cleared).
  void Seal(uint8_t* block, uint16_t length);

 private:
  static bool BlockShapeOk(uint16_t type, uint16_t length);
};
