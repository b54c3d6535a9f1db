// Files on the host that are written whole or not at all, and read without ever waiting or
// following a link: what the state directory's files need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace devices::hostfile {

// Writes `path` whole: a new temporary file in its directory (a fresh name, created exclusively,
// so it is never an existing file or a link), written and synced, renamed over `path`, then the
// directory synced so the new name outlives a crash of the host too. On failure `path` is left
// as it was, no temporary file stays, and *why (if given) says what the host refused.
bool WriteWhole(const std::string& path, const uint8_t* data, size_t n, std::string* why = nullptr);

// Whether `name` (a name in a directory, no path) is one of WriteWhole's temporary files for a
// file named `base` there: what a stop of the program in the middle of a write leaves.
bool IsTemporaryOf(const std::string& name, const std::string& base);

enum class Read { Ok, Missing, NotRegular, TooLarge, Failed };
// Reads a regular file of at most `max` bytes. A link, a FIFO, a device or a directory is
// NotRegular and is never opened, so nothing here waits for a writer or acts on a device.
// TooLarge leaves the first max + 1 bytes in `out`; Failed gives the host's reason (errno) in
// *err.
Read ReadRegular(const std::string& path, size_t max, std::vector<uint8_t>& out, int* err = nullptr);

}  // namespace devices::hostfile
