// The replay capture file: opened without following or waiting, written in order by a thread of
// its own, a failed write told when it happens and at the end.
#include "devices/capturefile.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "devices/hostfile.h"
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

}  // namespace

struct CaptureFile::State {
  State(std::string p, int f) : path(std::move(p)), fd(f) {}
  const std::string path;
  const int fd;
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
  // followed. A path through something that is no directory is told by the open.
  if (why.empty() && there && !S_ISREG(st.st_mode)) why = KindOf(st.st_mode);
  if (!why.empty()) {
    ::close(dir);
    return nullptr;
  }
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) {
    why = OpenFailure(errno);
    ::close(dir);
    return nullptr;
  }
  auto refuse = [&](std::string text) {
    why = std::move(text);
    ::close(fd);
    return nullptr;
  };
  // Put in its place since the look: the second look, on what was opened, refuses it.
  const int looked = ::fstat(fd, &st) == 0 ? 0 : errno;
  const std::string forbids = looked == 0 && forbidden ? forbidden(dir, name, &st) : "";
  ::close(dir);
  if (looked != 0) return refuse(std::strerror(looked));
  if (!forbids.empty()) return refuse(forbids);
  if (!S_ISREG(st.st_mode)) return refuse(KindOf(st.st_mode));
  if (st.st_nlink > 1)
    return refuse("it is a hard link (the file has " + std::to_string(st.st_nlink) +
                  " names): emptying it would empty the file at its other names too");
  auto state = std::make_shared<State>(path, fd);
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
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  // A file system without locks: the capture goes on without.
  if (::fcntl(m_State->fd, F_SETLK, &fl) == 0 || (errno != EACCES && errno != EAGAIN)) return true;
  struct flock held {};
  held.l_type = F_WRLCK;
  held.l_whence = SEEK_SET;
  const bool known = ::fcntl(m_State->fd, F_GETLK, &held) == 0 && held.l_type != F_UNLCK && held.l_pid > 0;
  why = (known ? "process " + std::to_string(held.l_pid) : std::string("another process")) +
        " holds it locked (another kz720 captures there)";
  return false;
}

CaptureFile::CaptureFile(std::shared_ptr<State> s) : m_State(std::move(s)) {}

CaptureFile::~CaptureFile() {
  bool finished = false;
  {
    std::lock_guard<std::mutex> g(m_State->m);
    finished = m_State->finished;
  }
  if (!finished) Finish(std::chrono::steady_clock::now() + std::chrono::seconds(1));
}

bool CaptureFile::Empty(std::string& why) {
  if (::ftruncate(m_State->fd, 0) == 0) return true;
  why = std::strerror(errno);
  return false;
}

void CaptureFile::Append(const uint8_t* p, size_t n) {
  State& s = *m_State;
  std::unique_lock<std::mutex> lk(s.m);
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
  if (::close(s.fd) != 0) {
    lk.lock();
    if (s.failed == 0) s.failed = errno;
  }
}

std::string CaptureFile::Shortfall() const {
  State& s = *m_State;
  std::lock_guard<std::mutex> g(s.m);
  const std::string held = "the capture " + s.path + " holds only the first " + std::to_string(s.writtenAtFinish);
  if (s.failed != 0) return held + " of them (" + WriteFailure(s.failed) + ")";
  // The writer left busy may add some before the program ends, never all.
  if (s.leftWriting) return held + " of them at the stop (the disk had not taken the rest by then)";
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
