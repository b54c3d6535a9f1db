// What the instrument keeps across power cycles, kept in files: one file per module EEPROM,
// written whole once the firmware's update of the part is whole (temporary file, sync, rename),
// read at start.
//
// File format, big-endian: "KZ720ST1", part kind (1 byte), slot (1 byte), 2 bytes zero, length of
// the contents (4 bytes), CRC-32 of the contents (4 bytes), the contents.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devices/eeprom.h"
#include "devices/hostfile.h"

namespace devices::statefile {

inline constexpr char kMagic[8] = {'K', 'Z', '7', '2', '0', 'S', 'T', '1'};
inline constexpr size_t kHeader = 20;

enum class Result { Loaded, Missing, Foreign, Damaged, Unreadable, BadChain, NotRegular };

// The file's bytes for the contents of a part.
std::vector<uint8_t> Encode(int kind, int slot, const std::vector<uint8_t>& contents);
// Checks a file's bytes against the part it is to fill; on Loaded, `contents` holds the part's
// bytes, otherwise it is left alone.
Result Decode(const std::vector<uint8_t>& file, int kind, int slot, uint32_t size, std::vector<uint8_t>& contents);
uint32_t Crc32(const uint8_t* p, size_t n);

// The state directory, opened by `path` now and kept open for the program's life: every file
// below is one in this directory, wherever it is moved or whatever is put at its path later. It
// is made if it is missing. "" when it is open, else why not.
std::string OpenDir(const std::string& path, hostfile::Directory& dir);

// The name of a slot's file in the state directory, and its path below `dir` (for messages).
std::string NameOf(int slot);
std::string PathOf(const std::string& dir, int slot);
// Whether `name` (no path) is one a receiver keeps in its state directory: a slot's file (whether
// it exists yet or not), the lock file, or a temporary of either; what it is in *what (if given,
// "the state file of slot 4"). Any other name there is no receiver's.
bool IsOwnName(const std::string& name, std::string* what = nullptr);
// What a receiver keeps at `name` in the directory open at `dirFd` (O_PATH will do), for refusing
// to write there: a name of its own in the state directory `mine` (by its path; "" for none), in
// any directory that holds a receiver's lock file ("it is the lock file in ...") or whose lock a
// running receiver holds (its lock file removed), and the lock file's name anywhere: a folder that
// holds one is taken for a state directory. "" when nothing.
std::string KeptThere(int dirFd, const std::string& name, const std::string& mine);
// Fills the part from its file; the part keeps its contents unless the result is Loaded. A file
// that is no regular file (a link, a FIFO) is NotRegular and never opened.
Result Load(const hostfile::Directory& dir, int slot, EepromBase& part);
// As Load, and the module data in the file must read cleanly too (BadChain otherwise): a file
// whose chain breaks is as damaged as one whose checksum is wrong.
Result LoadModule(const hostfile::Directory& dir, int slot, EepromBase& part);
// Why the module data of an EEPROM's contents do not read cleanly (identity block, then blocks
// up to the end marker or the end of the area, each whole and summing to zero); "" when they do.
std::string ChainFault(const std::vector<uint8_t>& contents);
// Where the first block of a type lies in module data that read cleanly up to it (its length in
// *length); -1 if there is none.
long FindBlock(const std::vector<uint8_t>& contents, uint16_t type, uint32_t* length = nullptr);
// Writes the part's file atomically; false when the host refused.
bool Save(const hostfile::Directory& dir, int slot, EepromBase& part);
// Writes a slot's file (Encode's bytes) atomically; false when the host refused, with what it
// refused in *why (if given).
bool Write(const hostfile::Directory& dir, int slot, const std::vector<uint8_t>& file, std::string* why = nullptr);
// Moves a slot's file that cannot be used out of the way before the defaults are written there:
// to NAME.damaged, or NAME.damaged.2 and on while older ones are kept. The new path; "" and the
// reason in *why when it stays where it is (a file another program holds locked stays too).
std::string KeepAside(const hostfile::Directory& dir, int slot, std::string* why = nullptr);
// Removes the temporary files that a stop in the middle of a write left, the lock file's too
// (only with the directory locked: another program's write in progress would lose its file). A
// file another program holds locked stays.
void RemoveTemporaries(const hostfile::Directory& dir);

// A file of a receiver's own name (the lock file's aside) that another process holds locked: a
// replay capture of another kz720's, made there while the directory was none's. A start leaves it
// alone: it neither removes nor moves nor writes over it.
struct Held {
  std::string name;
  long holder = 0;          // the holder's process id (0 when unknown)
  bool temporary = false;   // a temporary's name, not a slot's file
};
std::vector<Held> HeldByOthers(const hostfile::Directory& dir);
// The reason told for such a file: "process N holds it locked (another kz720 captures there)".
std::string HeldText(long holder);

// The lock of a state directory, the process's until it ends, however it ends: a kernel lock on
// the directory itself, and one on DIR/kz720.lock, which tells other programs who holds it. The
// lock file is always a fresh one of this process's, renamed into place: whatever was at its name
// (a file linked from elsewhere too, one of another program) is never written. Something there
// that is no regular file (a link, a FIFO, a directory) is refused. A copy of the directory made
// with hard links has a lock of its own.
struct DirLock {
  enum Kind { Taken, InUse, Refused, Unsupported } result = Refused;
  long holder = 0;   // InUse: the holder's process id (0 when unknown)
  std::string why;   // Refused and Unsupported: what the host said
};
DirLock LockDir(const hostfile::Directory& dir);

// Plain words for a result ("damaged: checksum wrong").
const char* Describe(Result r);

}  // namespace devices::statefile
