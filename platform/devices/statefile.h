// What the instrument keeps across power cycles, kept in files: one file per module EEPROM,
// written whole after every write cycle of the part (temporary file, sync, rename), read at start.
//
// File format, big-endian: "KZ720ST1", part kind (1 byte), slot (1 byte), 2 bytes zero, length of
// the contents (4 bytes), CRC-32 of the contents (4 bytes), the contents.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devices/eeprom.h"

namespace devices::statefile {

inline constexpr char kMagic[8] = {'K', 'Z', '7', '2', '0', 'S', 'T', '1'};
inline constexpr size_t kHeader = 20;

enum class Result { Loaded, Missing, Foreign, Damaged, Unreadable };

// The file's bytes for the contents of a part.
std::vector<uint8_t> Encode(int kind, int slot, const std::vector<uint8_t>& contents);
// Checks a file's bytes against the part it is to fill; on Loaded, `contents` holds the part's
// bytes, otherwise it is left alone.
Result Decode(const std::vector<uint8_t>& file, int kind, int slot, uint32_t size, std::vector<uint8_t>& contents);
uint32_t Crc32(const uint8_t* p, size_t n);

// The file of a slot in the state directory.
std::string PathOf(const std::string& dir, int slot);
// Fills the part from its file; the part keeps its contents unless the result is Loaded.
Result Load(const std::string& dir, int slot, EepromBase& part);
// Writes the part's file atomically; false when the host refused.
bool Save(const std::string& dir, int slot, EepromBase& part);
// Writes a slot's file (Encode's bytes) atomically; false when the host refused.
bool Write(const std::string& dir, int slot, const std::vector<uint8_t>& file);
// Plain words for a result ("damaged: checksum wrong").
const char* Describe(Result r);

}  // namespace devices::statefile
