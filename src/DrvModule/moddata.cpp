#include "DrvModule/moddata.h"

#include <algorithm>
#include <exception>

#include "devices/eeprom.h"
#include "kernel/os.h"

using namespace moddata;

moddata::CommitOnReturn::CommitOnReturn(long type, long address)
    : m_nType(type), m_nAddress(address), m_nUnwinding(std::uncaught_exceptions()) {}

moddata::CommitOnReturn::~CommitOnReturn() {
  if (std::uncaught_exceptions() > m_nUnwinding)
    devices::eeprom_discard(m_nType, m_nAddress);
  else
    devices::eeprom_commit(m_nType, m_nAddress);
}

void MODULEDATA_IDENT_TYPE::SetName(const char* name) {
  std::memset(m_aRaw + kNameOffset, 0, kNameLength);
  size_t n = std::min<size_t>(std::strlen(name), kNameLength);
  std::memcpy(m_aRaw + kNameOffset, name, n);
}

uint16_t CModuleData::CalculateChecksum(const uint8_t* data, uint16_t length) {
  uint32_t sum = 0;
  uint16_t i = 0;
  for (; i + 1 < length; i += 2) sum += Get16(data + i);
  // An odd length never reaches the EEPROM; its lone last byte counts as a low byte rather
  // than borrowing one from behind the block.
  if (i < length) sum += data[i];
  return uint16_t(sum);
}

int32_t CModuleData::Checksum(const MODULEDATA_HEADER_TYPE* header) {
  return CalculateChecksum(header->m_aRaw, header->Length()) == 0 ? 0 : kErrInvalid;
}

void CModuleData::Seal(uint8_t* block, uint16_t length) {
  Put16(block + 4, 0);
  Put16(block + 6, 0);
  uint16_t s = CalculateChecksum(block, length);
  Put16(block + 4, uint16_t(0x10000 - s));
}

void CModuleData::Bin2Date(uint16_t packed, int32_t* year, int32_t* month, int32_t* day) {
  *day = packed & 0x1F;
  *month = (packed >> 5) & 0x0F;
  *year = ((packed >> 9) & 0x3F) + 1980;
}

uint16_t CModuleData::Date2Bin(int32_t year, int32_t month, int32_t day) {
  return uint16_t((((year - 1980) & 0x3F) << 9) | ((month & 0x0F) << 5) | (day & 0x1F));
}

bool CModuleData::BlockShapeOk(uint16_t type, uint16_t length) {
  // A block carries at least its header and is a whole number of checksum words.
  return type != kEndType && length >= 8 && (length & 1) == 0;
}

int32_t CModuleData::ReadIdentBlock(CEEProm* ee, int32_t type, MODULEDATA_IDENT_TYPE* ident,
                                    int32_t address) {
  int32_t r = int32_t(ee->Read(type, address, 0, ident->m_aRaw, MODULEDATA_IDENT_TYPE::kLength));
  if (r != 0) return r;
  if (ident->Version() < 2 || ident->Version() > 99) return kErrInvalid;
  // The chain walk steps over the identity by its length field: only 44 keeps it in step.
  if (ident->Length() != MODULEDATA_IDENT_TYPE::kLength) return kErrInvalid;
  return Checksum(reinterpret_cast<const MODULEDATA_HEADER_TYPE*>(ident->m_aRaw));
}

int32_t CModuleData::ReadModuleData(CEEProm* ee, int32_t type, uint8_t* buffer,
                                    uint32_t bufferLength, int32_t address) {
  // The mirror is shared by all modules: clear it so that nothing of the module read before
  // can be found behind this module's chain.
  std::memset(buffer, 0, bufferLength);
  if (bufferLength < MODULEDATA_IDENT_TYPE::kLength + 8) return kErrTooLong;

  MODULEDATA_IDENT_TYPE ident;
  int32_t r = ReadIdentBlock(ee, type, &ident, address);
  if (r != 0) return r;
  std::memcpy(buffer, ident.m_aRaw, MODULEDATA_IDENT_TYPE::kLength);

  const uint32_t area = ident.AreaSize();
  uint32_t device = uint32_t(ee->GetMaxLen(type));
  if (device == 0) device = bufferLength;
  uint32_t off = MODULEDATA_IDENT_TYPE::kLength;
  uint32_t lastType = ident.Version();
  while (lastType != kEndType && off < area && off < bufferLength - 8) {
    uint8_t* p = buffer + off;
    if (off + 8 > device) break;  // the device ends here: nothing more to read
    r = int32_t(ee->Read(type, address, off, p, 8));
    if (r != 0) break;
    uint16_t t = Get16(p);
    uint16_t len = Get16(p + 2);
    lastType = t;
    if (bufferLength - off < len) {
      r = kErrTooLong;
      break;
    }
    if (t == kEndType) {
      std::memset(p + 4, 0, 4);  // only the 4-byte marker belongs to the chain
      break;
    }
    if (len == 0) {
      r = kErrZeroLength;
      break;
    }
    if (!BlockShapeOk(t, len)) {
      r = kErrInvalid;
      break;
    }
    if (off + len > device) {
      r = kErrTooLong;
      break;
    }
    r = int32_t(ee->Read(type, address, off, p, len));
    if (r != 0) break;
    r = Checksum(reinterpret_cast<const MODULEDATA_HEADER_TYPE*>(p));
    if (r != 0) break;
    off += len;
  }
  if (r != 0) {
    // Blocks before the bad one stay usable; the bad one must not be found.
    os::log("module data at %ld: chain ends at offset %lu with error 0x%lx", long(address),
            (unsigned long)off, (unsigned long)r);
    if (off < bufferLength) std::memset(buffer + off, 0, bufferLength - off);
  }
  return r;
}

int32_t CModuleData::ParseModuleData(int32_t blockType, uint8_t* buffer, int32_t bufferLength,
                                     int32_t start, MODULEDATA_BLOCK_UNION** found) {
  *found = nullptr;
  if (start < 0 || start >= bufferLength) return -1;
  int32_t off = start;
  // A header must lie whole inside the buffer before it is looked at.
  while (off <= bufferLength - 4) {
    uint16_t t = Get16(buffer + off);
    uint16_t len = Get16(buffer + off + 2);
    bool end = t == kEndType;
    // Cleared mirror (length 0) is never a block, whatever type is asked for.
    if (t == uint16_t(blockType) && (end || len >= 8)) {
      if (!end && off + len > bufferLength) return -1;
      *found = reinterpret_cast<MODULEDATA_BLOCK_UNION*>(buffer + off);
      return off;
    }
    if (end || len == 0 || (len & 1) != 0) return -1;
    off += len;
    if (off >= bufferLength) return -1;
  }
  return -1;
}

int32_t CModuleData::AppendBlock(CEEProm* ee, int32_t type, uint8_t* buffer,
                                 uint32_t bufferLength, int32_t address, MODULEDATA_BLOCK_UNION* block) {
  CommitOnReturn commit(type, address);
  const uint16_t len = block->Length();
  if (!BlockShapeOk(block->Type(), len)) return kErrBadBlock;
  Seal(block->Bytes(), len);

  int32_t r = ReadModuleData(ee, type, buffer, bufferLength, address);
  if (r != 0) return r;
  MODULEDATA_BLOCK_UNION* marker;
  int32_t end = ParseModuleData(kEndType, buffer, int32_t(bufferLength), 0, &marker);
  if (end <= 0) return kErrNoRoom;

  // The block and the new marker must lie inside the area the chain is read from.
  uint32_t limit = std::min<uint32_t>(
      bufferLength, reinterpret_cast<const MODULEDATA_IDENT_TYPE*>(buffer)->AreaSize());
  uint32_t device = uint32_t(ee->GetMaxLen(type));
  if (device != 0) limit = std::min(limit, device);
  if (uint32_t(end) + len + 4 > limit) {
    os::log("module data at %ld: no room for block %u (%u bytes)", long(address), block->Type(), len);
    return kErrNoRoom;
  }

  // The new marker goes first: cut short in between, the chain still ends at the old marker.
  uint8_t kMarker[4] = {0xFF, 0xFF, 0x00, 0x00};
  r = int32_t(ee->Write(type, address, end + len, kMarker, 4));
  if (r != 0) return r;
  r = int32_t(ee->Write(type, address, end, block->Bytes(), len));
  if (r != 0) return r;
  std::memcpy(buffer + end, block->Bytes(), len);
  std::memcpy(buffer + end + len, kMarker, 4);
  return 0;
}

int32_t CModuleData::AppendOrOverwriteBlock(CEEProm* ee, int32_t type, uint8_t* buffer,
                                            uint32_t bufferLength, int32_t address,
                                            MODULEDATA_BLOCK_UNION* block) {
  CommitOnReturn commit(type, address);
  const uint16_t len = block->Length();
  if (!BlockShapeOk(block->Type(), len)) return kErrBadBlock;
  int32_t r = ReadModuleData(ee, type, buffer, bufferLength, address);
  if (r != 0) return r;
  MODULEDATA_BLOCK_UNION* old;
  // Searched behind the identity: its version word must never pass for a block type.
  int32_t at = ParseModuleData(block->Type(), buffer, int32_t(bufferLength),
                               int32_t(MODULEDATA_IDENT_TYPE::kLength), &old);
  if (at < 0) return AppendBlock(ee, type, buffer, bufferLength, address, block);
  if (old->Length() != len) {
    os::log("module data at %ld: block %u stored with %u bytes, refused with %u", long(address),
            block->Type(), old->Length(), len);
    return kErrBadBlock;
  }
  Seal(block->Bytes(), len);
  r = int32_t(ee->Write(type, address, at, block->Bytes(), len));
  if (r != 0) return r;
  std::memcpy(buffer + at, block->Bytes(), len);
  return 0;
}
