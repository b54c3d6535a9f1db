// The replay capture file: opened without following or waiting, written in order by a thread of
// its own, a failed write told when it happens and at the end.
#include "devices/capturefile.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "devices/hostfile.h"
#include "devices/statefile.h"
#include "kernel/os.h"

namespace devices {

namespace {

std::string KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "it is a symbolic link";
  if (S_ISDIR(mode)) return "it is a directory";
  if (S_ISFIFO(mode)) return "it is a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device";
  if (S_ISSOCK(mode)) return "it is a socket";
  return "it is not a regular file";
}

// Why the host would not open the file or its directory.
std::string OpenFailure(int err) {
  switch (err) {
    case ELOOP: return "it is a symbolic link";
    case ENOTDIR: return "a part of its path is not a directory";
    case EISDIR: return "it is a directory";
    default: return std::strerror(err);
  }
}

// A write that returned 0: the host took nothing and gave no reason.
constexpr int kTookNothing = -1;

// The kernel's own file systems, whose files are interfaces: what is written to one acts on the
// kernel or is taken as a setting, and is not kept. The name of the one at `fd`; null for others.
const char* InterfaceFs(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return nullptr;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC: return "procfs";
    case SYSFS_MAGIC: return "sysfs";
    case DEBUGFS_MAGIC: return "debugfs";
    case TRACEFS_MAGIC: return "tracefs";
    case SECURITYFS_MAGIC: return "securityfs";
    case SELINUX_MAGIC: return "selinuxfs";
    case SMACK_MAGIC: return "smackfs";
    case CGROUP_SUPER_MAGIC: return "cgroupfs";
    case CGROUP2_SUPER_MAGIC: return "cgroup2fs";
    case BPF_FS_MAGIC: return "bpffs";
    case EFIVARFS_MAGIC: return "efivarfs";
    case PSTOREFS_MAGIC: return "pstorefs";
    case BINFMTFS_MAGIC: return "binfmt_misc";
    case 0x62656570ul: return "configfs";
    case 0x65735543ul: return "fusectl";
    default: return nullptr;
  }
}

std::string OnInterfaceFs(const char* fs) {
  return std::string("it is on ") + fs + ", the kernel's interface: a file there does not keep what is written to it";
}

// Whether `name` in the directory open at `dir` is still the file open at `fd`.
bool StillThere(int dir, const std::string& name, int fd) {
  struct stat at {}, open {};
  return ::fstatat(dir, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
         at.st_dev == open.st_dev && at.st_ino == open.st_ino;
}

// Removes the file this run made at `name` in the directory open at `dir` (open at `fd`), unless
// something else has taken the name since.
void RemoveMade(int dir, const std::string& name, int fd) {
  if (StillThere(dir, name, fd)) ::unlinkat(dir, name.c_str(), 0);
}

// -1 when the calling process now holds a write lock on the whole file open at `fd` (or the file
// system has no such locks); otherwise the holder's process id, 0 when unknown.
long TakeLock(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  // A file system without locks: the capture goes on without.
  if (::fcntl(fd, F_SETLK, &fl) == 0 || (errno != EACCES && errno != EAGAIN)) return -1;
  struct flock held {};
  held.l_type = F_WRLCK;
  held.l_whence = SEEK_SET;
  return ::fcntl(fd, F_GETLK, &held) == 0 && held.l_type != F_UNLCK && held.l_pid > 0 ? long(held.l_pid) : 0;
}

}  // namespace

struct CaptureFile::State {
  State(std::string p, int f, bool m, long h) : path(std::move(p)), fd(f), made(m), holder(h) {}
  const std::string path;
  const int fd;
  const bool made;                  // this run made the file
  const long holder;                // who held it locked at the open; -1: this run holds it
  bool taken = false;               // emptied or written: the start took it
  bool moved = false;               // at the end, its path named another file or none
  std::mutex m;
  std::condition_variable queued;   // bytes came, or the writer is to end
  std::condition_variable room;     // the writer took what was pending, or will take nothing more
  std::condition_variable ended;
  std::vector<uint8_t> pending;
  bool finishing = false;
  bool done = false;                // the writer has ended
  bool finished = false;            // Finish has run
  bool leftWriting = false;         // Finish gave up on a writer with bytes unwritten
  uint64_t appended = 0;
  uint64_t written = 0;
  uint64_t writtenAtFinish = 0;
  int failed = 0;                   // the host's error number of the write that failed; 0: none
  std::thread writer;
};

std::unique_ptr<CaptureFile> CaptureFile::Open(const std::string& path, std::string& why, const Forbidden& forbidden) {
  // The file is looked at and opened in its directory, opened once: the look, the caller's
  // refusal and the open are of one place. O_PATH: a directory that may only be searched will do.
  const int dir = ::open(hostfile::DirOf(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    why = OpenFailure(errno);
    return nullptr;
  }
  const std::string base = hostfile::BaseOf(path);
  const std::string name = base.empty() ? "." : base;   // "DIR/" names DIR itself
  struct stat st {};
  const bool there = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  why = forbidden ? forbidden(dir, name, there ? &st : nullptr) : std::string();
  // What is there is named before anything is opened: a FIFO is never waited on, a link never
  // followed, a file of the kernel's never opened. A path through something that is no directory
  // is told by the open.
  if (why.empty() && there && !S_ISREG(st.st_mode)) why = KindOf(st.st_mode);
  if (const char* fs = why.empty() ? InterfaceFs(dir) : nullptr) why = OnInterfaceFs(fs);
  if (!why.empty()) {
    ::close(dir);
    return nullptr;
  }
  // Made only where nothing is: a refusal then knows the file is its own to remove.
  constexpr int kHow = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  bool made = false;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 10; ++attempt) {
    fd = ::openat(dir, name.c_str(), kHow | O_CREAT | O_EXCL, 0644);
    made = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = ::openat(dir, name.c_str(), kHow);
    if (fd < 0 && errno != ENOENT) break;   // ENOENT: removed since it was there
  }
  if (fd < 0) {
    why = OpenFailure(errno);
    ::close(dir);
    return nullptr;
  }
  // Taken at once: a start on a state directory here from now on sees it held (HeldByOthers).
  const long holder = TakeLock(fd);
  auto refuse = [&](std::string text) {
    why = std::move(text);
    if (made && holder < 0) RemoveMade(dir, name, fd);
    ::close(fd);
    ::close(dir);
    return nullptr;
  };
  // Put in its place since the look: the second look, on what was opened, refuses it.
  const int looked = ::fstat(fd, &st) == 0 ? 0 : errno;
  if (looked != 0) return refuse(std::strerror(looked));
  const std::string forbids = forbidden ? forbidden(dir, name, &st) : "";
  if (!forbids.empty()) return refuse(forbids);
  if (!S_ISREG(st.st_mode)) return refuse(KindOf(st.st_mode));
  if (const char* fs = InterfaceFs(fd)) return refuse(OnInterfaceFs(fs));
  if (st.st_nlink > 1)
    return refuse("it is a hard link (the file has " + std::to_string(st.st_nlink) +
                  " names): emptying it would empty the file at its other names too");
  ::close(dir);
  auto state = std::make_shared<State>(path, fd, made, holder);
  // The program's signals are for its own threads: the writer takes none.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  state->writer = std::thread(Run, state);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  pthread_setname_np(state->writer.native_handle(), "capture");
  return std::unique_ptr<CaptureFile>(new CaptureFile(std::move(state)));
}

bool CaptureFile::Lock(std::string& why) {
  if (m_State->holder < 0) return true;
  why = statefile::HeldText(m_State->holder);
  return false;
}

CaptureFile::CaptureFile(std::shared_ptr<State> s) : m_State(std::move(s)) {}

CaptureFile::~CaptureFile() {
  bool finished = false, taken = false;
  {
    std::lock_guard<std::mutex> g(m_State->m);
    finished = m_State->finished;
    taken = m_State->taken;
  }
  // A start refused after the open leaves nothing behind: a file it made goes again.
  if (!taken && m_State->made && m_State->holder < 0) {
    const int dir = ::open(hostfile::DirOf(m_State->path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      const std::string base = hostfile::BaseOf(m_State->path);
      RemoveMade(dir, base, m_State->fd);
      ::close(dir);
    }
  }
  if (!finished) Finish(std::chrono::steady_clock::now() + std::chrono::seconds(1));
}

bool CaptureFile::Empty(std::string& why) {
  if (::ftruncate(m_State->fd, 0) == 0) {
    std::lock_guard<std::mutex> g(m_State->m);
    m_State->taken = true;
    return true;
  }
  why = std::strerror(errno);
  return false;
}

void CaptureFile::Append(const uint8_t* p, size_t n) {
  State& s = *m_State;
  std::unique_lock<std::mutex> lk(s.m);
  s.taken = true;
  s.appended += n;
  auto over = [&] { return s.failed != 0 || s.done; };
  s.room.wait(lk, [&] { return s.pending.size() < kPendingMax || over(); });
  if (over()) return;
  s.pending.insert(s.pending.end(), p, p + n);
  s.queued.notify_one();
}

void CaptureFile::Run(const std::shared_ptr<State>& state) {
  State& s = *state;
  std::vector<uint8_t> chunk;
  std::unique_lock<std::mutex> lk(s.m);
  for (;;) {
    s.queued.wait(lk, [&] { return !s.pending.empty() || s.finishing; });
    if (s.pending.empty()) break;
    chunk.swap(s.pending);
    s.room.notify_all();
    lk.unlock();
    size_t put = 0;
    int err = 0;
    while (put < chunk.size()) {
      const ssize_t w = ::write(s.fd, chunk.data() + put, chunk.size() - put);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        err = w < 0 ? errno : kTookNothing;
        break;
      }
      put += size_t(w);   // a write cut short (the file-size limit reached) is followed by one that fails
    }
    chunk.clear();
    lk.lock();
    s.written += put;
    if (err != 0) {
      s.failed = err;
      s.pending.clear();
      s.room.notify_all();
      const std::string line = "kz720: replay capture " + s.path + " cut short at " + std::to_string(s.written) +
                               " bytes (" + WriteFailure(err) +
                               "): the replay goes on, the rest of its input is not captured\n";
      lk.unlock();
      os::log_write(2, line);
      lk.lock();
      break;
    }
  }
  s.done = true;
  s.room.notify_all();
  s.ended.notify_all();
}

void CaptureFile::Finish(std::chrono::steady_clock::time_point by) {
  State& s = *m_State;
  std::unique_lock<std::mutex> lk(s.m);
  if (s.finished) return;
  s.finished = true;
  s.finishing = true;
  s.queued.notify_all();
  const bool ended = s.ended.wait_until(lk, by, [&] { return s.done; });
  s.writtenAtFinish = s.written;
  s.leftWriting = !ended && s.written < s.appended;
  lk.unlock();
  if (!ended) {
    // It holds the state: the file stays open to the program's end.
    s.writer.detach();
    return;
  }
  s.writer.join();
  // Moved or removed while it ran (another program's doing): its bytes are not at its path.
  bool moved = true;
  const int dir = ::open(hostfile::DirOf(s.path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    moved = !StillThere(dir, hostfile::BaseOf(s.path), s.fd);
    ::close(dir);
  }
  const int closed = ::close(s.fd) == 0 ? 0 : errno;
  lk.lock();
  s.moved = moved;
  if (closed != 0 && s.failed == 0) s.failed = closed;
}

std::string CaptureFile::Shortfall() const {
  State& s = *m_State;
  std::lock_guard<std::mutex> g(s.m);
  const std::string held = "the capture " + s.path + " holds only the first " + std::to_string(s.writtenAtFinish);
  if (s.failed != 0) return held + " of them (" + WriteFailure(s.failed) + ")";
  // The writer left busy may add some before the program ends, never all.
  if (s.leftWriting) return held + " of them at the stop (the disk had not taken the rest by then)";
  if (s.moved)
    return "the capture " + s.path + " is no longer the file written: it was moved or removed while the receiver ran";
  return "";
}

std::string CaptureFile::WriteFailure(int err) {
  switch (err) {
    case kTookNothing: return "the host took nothing";
    case EFBIG: return std::string(std::strerror(err)) + ": over the host's file-size limit, ulimit -f";
    default: return std::strerror(err);
  }
}

}  // namespace devices
