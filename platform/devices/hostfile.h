// Files on the host that are written whole or not at all, and read without ever waiting or
// following a link: what the state directory's files need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace os {
enum class Spare;
}

namespace devices::hostfile {

enum class Read { Ok, Missing, NotRegular, TooLarge, Failed };

// A directory on the host, opened once and kept open: its files are named relative to it, so a
// later rename of the directory, or a link or another directory put at its path (or at the path
// of a directory above it), moves none of them. Copies share the one descriptor, closed with the
// last of them.
class Directory {
 public:
  Directory() = default;   // none: IsOpen() is false
  // Opens the directory that `path` names now (a link to a directory is followed: the user named
  // it). False, with the host's reason (errno) in *err, when it is none.
  bool Open(const std::string& path, int* err = nullptr);
  bool IsOpen() const { return m_Handle != nullptr; }
  // The path it was opened by, and a file's name below it: for messages only.
  const std::string& Path() const { return m_Path; }
  std::string PathOf(const std::string& name) const { return (m_Path == "/" ? "" : m_Path) + "/" + name; }
  // The descriptor, for the *at calls of the files in it; -1 when none is open. It stays the
  // object's: never closed by the caller.
  int Fd() const;

  // Writes the file `name` whole: a new temporary file beside it (a fresh name, created
  // exclusively, so it is never an existing file or a link), written and synced, renamed over
  // `name`, then the directory synced so the new name outlives a crash of the host too. On
  // failure the file is left as it was, no temporary file stays, and *why (if given) says what
  // the host refused.
  bool WriteWhole(const std::string& name, const uint8_t* data, size_t n, std::string* why = nullptr) const;
  // A new temporary file for `name`, made as WriteWhole makes its own (a fresh name beside it,
  // created exclusively) and open for reading and writing; its name in `tmp`. -1 when the host
  // refused, with the reason in *why.
  int MakeTemporary(const std::string& name, std::string& tmp, std::string* why = nullptr) const;
  // Reads the regular file `name` of at most `max` bytes. A link, a FIFO, a device or a
  // directory is NotRegular and is never opened, so nothing here waits for a writer or acts on a
  // device. TooLarge leaves the first max + 1 bytes in `out`; Failed gives the host's reason
  // (errno) in *err.
  Read ReadRegular(const std::string& name, size_t max, std::vector<uint8_t>& out, int* err = nullptr) const;

 private:
  // MakeTemporary, with a spare of that kind given up for it when the host has no descriptor left.
  int MakeTemporaryFor(const std::string& name, std::string& tmp, std::string* why, const os::Spare* spare) const;
  struct Handle;
  std::string m_Path;
  std::shared_ptr<const Handle> m_Handle;
};

// A path's directory ("." for a bare name) and its last name ("" after a trailing slash).
std::string DirOf(const std::string& path);
std::string BaseOf(const std::string& path);

// Directory::WriteWhole for a file named by its path: its directory is looked up once, now.
bool WriteWhole(const std::string& path, const uint8_t* data, size_t n, std::string* why = nullptr);

// Whether `name` (a name in a directory, no path) is one of WriteWhole's temporary files for a
// file named `base` there: what a stop of the program in the middle of a write leaves.
bool IsTemporaryOf(const std::string& name, const std::string& base);

// Directory::ReadRegular for a file named by its path.
Read ReadRegular(const std::string& path, size_t max, std::vector<uint8_t>& out, int* err = nullptr);

}  // namespace devices::hostfile
