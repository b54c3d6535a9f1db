// The replay capture file: a regular file of this run's own, written in order on a thread of its
// own, and what became of it told when a write fails and at the end.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace devices {

class CaptureFile {
 public:
  // Bytes waiting for the writer before Append waits for it: a disk that keeps up never holds the
  // caller, one that does not holds it no longer than writing the bytes itself would.
  static constexpr size_t kPendingMax = 4u << 20;

  // What the caller's own files forbid: given the directory the capture would be in (open, O_PATH),
  // its name there and what is there now (null: nothing yet), "" when it may be taken, else the
  // reason ("it is the scene file").
  using Forbidden = std::function<std::string(int dirFd, const std::string& name, const struct stat* st)>;

  // Opens `path` for the capture, made if missing and left as it is: nothing is emptied until
  // Empty(). Null, with the reason in `why`, for what `forbidden` refuses (asked before anything
  // is made, and again of what was opened) and for anything but a regular file of its own: a
  // symbolic link, a FIFO, a directory, a device, a path through something that is no directory
  // (never followed, waited on or written), a file with other names (a hard link: emptying it
  // would empty the file at its other names too), or a file of the kernel's interface (procfs,
  // sysfs and their kind: it does not keep what is written to it). A file the open made and then
  // refused is removed again. The file is locked for this run at once, until the program ends,
  // however it ends: two programs writing one capture would empty and interleave each other's,
  // and a start on a state directory there leaves a locked file alone.
  static std::unique_ptr<CaptureFile> Open(const std::string& path, std::string& why, const Forbidden& forbidden = {});
  // Whether the open took the lock: false, naming the holder in `why`, when another process has it
  // (another kz720's capture).
  bool Lock(std::string& why);
  // A file the open made is removed again unless it was emptied or written (a start refused later
  // leaves nothing behind).
  ~CaptureFile();
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;

  // Empties the file; false, with the host's reason in `why`, when it cannot.
  bool Empty(std::string& why);
  // Queues bytes for the writer, in order. Once a write has failed, the file keeps what was written
  // before it and later bytes are counted but not written: the capture is the stream's start.
  void Append(const uint8_t* p, size_t n);
  // Writes what is queued, until `by` at the latest, and closes the file. A writer still busy
  // then (a disk that stalls) is left to the program's end.
  void Finish(std::chrono::steady_clock::time_point by);
  // After Finish: "" when the file holds every byte appended, otherwise what it holds and why not
  // the rest ("the capture F holds only the first N of them (REASON)"), or that its path no longer
  // names the file written.
  std::string Shortfall() const;

  // The reason told for a write that failed with the host's error number `err`.
  static std::string WriteFailure(int err);

 private:
  struct State;
  explicit CaptureFile(std::shared_ptr<State> s);
  static void Run(const std::shared_ptr<State>& state);
  std::shared_ptr<State> m_State;
};

}  // namespace devices
