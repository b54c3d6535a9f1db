// The log's way out: lines written by their caller, or through a bounded buffer that a host thread
// writes, so that a reader that takes nothing never holds up the processor thread.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "kernel/os.h"

namespace os {
namespace {

// Far more than a start or a stop logs: a reader that falls behind a burst loses nothing.
constexpr std::size_t kLogBufferBytes = 64 * 1024;
// At most PIPE_BUF: a pipe that polls writable takes a write of this size without waiting.
constexpr std::size_t kLogChunk = 512;
// How often a writer that waits for its descriptor looks whether it is to give up.
constexpr int kLogLookMs = 50;
// How long a stop waits for a writer that is to give up: a write that lasts this long is one that
// waits (a terminal held with ^S). A writer outside its write that has not ended either (one that
// waits for the processor or the lock on a loaded host) is waited for up to the stop's last moment,
// kLogGiveUpMs after its end with log_stop.
constexpr int kLogWriteWaitsMs = 2 * kLogLookMs + 100;
constexpr int kLogGiveUpMs = 5000;

enum class Mode { Direct, Buffered, Dropping };

struct Line {
  int fd;
  std::string text;
};

struct LogOut {
  std::mutex m;
  std::condition_variable queued;    // a line came, or the writer is to end
  std::condition_variable emptied;   // the buffer is empty, or the writer has ended
  std::deque<Line> lines;
  std::size_t bytes = 0;        // text the buffer holds
  std::size_t written = 0;      // of the first line
  unsigned long long dropped = 0;
  Mode mode = Mode::Direct;
  bool leave = false;           // the writer ends once the buffer is empty
  bool abandon = false;         // the writer ends at its next look, touching nothing
  bool ended = false;
  bool stuck = false;           // a writer left inside a write: none other may start
  std::atomic<bool> inWrite{false};        // the writer is inside a write
  std::atomic<unsigned long> writes{0};    // writes the writer has begun
  bool stopping = false;        // a stop runs: a start or another stop waits for its end
  std::condition_variable stopped;
  std::thread writer;
};

// Never destroyed: a writer left waiting on a stalled reader at the program's end still finds it.
LogOut& L() {
  static LogOut* l = new LogOut;
  return *l;
}

void write_direct(int fd, const std::string& text) {
  std::FILE* f = fd == 1 ? stdout : stderr;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

void writer_main() {
  LogOut& l = L();
  std::unique_lock<std::mutex> lk(l.m);
  for (;;) {
    l.queued.wait(lk, [&] { return !l.lines.empty() || l.leave || l.abandon; });
    if (l.abandon || l.lines.empty()) break;
    const Line& line = l.lines.front();
    const int fd = line.fd;
    const std::string chunk = line.text.substr(l.written, kLogChunk);
    lk.unlock();
    pollfd pf{fd, POLLOUT, 0};
    const int r = ::poll(&pf, 1, kLogLookMs);
    long n = 0;
    if (r > 0 && (pf.revents & POLLOUT)) {
      ++l.writes;
      l.inWrite = true;
      n = ::write(fd, chunk.data(), chunk.size());
      l.inWrite = false;
    }
    const bool gone = (r > 0 && !(pf.revents & POLLOUT)) || (n < 0 && errno != EINTR && errno != EAGAIN);
    lk.lock();
    if (l.abandon) break;
    if (n > 0) l.written += std::size_t(n);
    if (gone || l.written >= l.lines.front().text.size()) {   // written, or the reader has gone
      l.bytes -= l.lines.front().text.size();
      l.lines.pop_front();
      l.written = 0;
      if (l.lines.empty()) l.emptied.notify_all();
    }
  }
  l.ended = true;
  l.emptied.notify_all();
}

}  // namespace

void log_write(int fd, const std::string& text) {
  LogOut& l = L();
  std::unique_lock<std::mutex> lk(l.m);
  if (l.mode == Mode::Direct) {
    lk.unlock();
    write_direct(fd, text);
    return;
  }
  std::string notice;
  if (l.dropped != 0)
    notice = "kz720: " + std::to_string(l.dropped) + " log lines dropped here: the log's reader took nothing\n";
  if (l.mode == Mode::Dropping || l.bytes + notice.size() + text.size() > kLogBufferBytes) {
    ++l.dropped;
    return;
  }
  if (!notice.empty()) {
    l.lines.push_back({fd, std::move(notice)});
    l.bytes += l.lines.back().text.size();
    l.dropped = 0;
  }
  l.lines.push_back({fd, text});
  l.bytes += text.size();
  l.queued.notify_one();
}

void log_start() {
  LogOut& l = L();
  std::unique_lock<std::mutex> lk(l.m);
  l.stopped.wait(lk, [&] { return !l.stopping; });
  if (l.mode == Mode::Buffered || l.stuck) return;
  l.leave = l.abandon = l.ended = false;
  // The program's signals are for its own threads: the writer takes none.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  try {
    l.writer = std::thread(writer_main);
  } catch (const std::system_error&) {
    // The host gives no thread (an address-space limit): the callers go on writing their lines.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  pthread_setname_np(l.writer.native_handle(), "log");
  l.mode = Mode::Buffered;
}

// One stop at a time: a stop entered while another runs (a fatal error on one thread while the
// program ends on another) waits for its end, which the first one's bound limits, and has nothing
// left to do.
void log_stop_by(std::chrono::steady_clock::time_point end, std::chrono::steady_clock::time_point last) {
  LogOut& l = L();
  std::unique_lock<std::mutex> lk(l.m);
  l.stopped.wait(lk, [&] { return !l.stopping; });
  if (l.mode != Mode::Buffered) return;
  l.stopping = true;
  const bool empty = l.emptied.wait_until(lk, end, [&] { return l.lines.empty(); });
  // A reader that took everything gets later lines from their callers; one that did not, none:
  // a caller would wait for it.
  l.mode = empty ? Mode::Direct : Mode::Dropping;
  l.leave = true;
  l.abandon = !empty;
  l.queued.notify_all();
  std::thread writer;
  // A writer inside a write that waits (a terminal held with ^S) is left to the program's end.
  // One that is slow only to be given the processor or the lock ends at its next look: judged by
  // time alone, it left the log off for good after a stop on a loaded host.
  for (;;) {
    const unsigned long began = l.writes;
    const bool wasInWrite = l.inWrite;
    const auto look = std::min(last, std::chrono::steady_clock::now() + std::chrono::milliseconds(kLogWriteWaitsMs));
    if (l.emptied.wait_until(lk, look, [&] { return l.ended; })) break;
    if ((wasInWrite && l.inWrite && l.writes == began) || std::chrono::steady_clock::now() >= last) break;
  }
  if (!l.ended) {
    l.stuck = true;
    l.writer.detach();
  } else {
    // What the reader never took counts as dropped: told if the log starts again.
    l.dropped += l.lines.size();
    l.lines.clear();
    l.bytes = l.written = 0;
    writer = std::move(l.writer);
  }
  lk.unlock();
  if (writer.joinable()) writer.join();
  lk.lock();
  l.stopping = false;
  l.stopped.notify_all();
}

void log_stop(uint32_t ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  log_stop_by(end, end + std::chrono::milliseconds(kLogGiveUpMs));
}

}  // namespace os
