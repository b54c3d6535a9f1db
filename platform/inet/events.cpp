// Socket events: one host thread polls the sockets that have an owner and events on, and hands
// each event to the kernel's time base, which sends it to the owner as a raw signal.
#include "inet/events.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "inet/inet.h"
#include "kernel/os.h"

namespace inet::events {

namespace {

struct Reg {
  uint32_t owner = 0;
  bool on = false;
  bool armed = true;    // the read-side event (request or data) may be told
  bool ended = false;   // closed or failed was told
  bool held = false;    // a hang-up came over data that was told and is not read yet
  uint64_t gen = 0;     // which registration: a descriptor closed and opened again is another one
};

struct Watcher {
  std::mutex mx;
  std::map<int, Reg> regs;
  uint64_t nextGen = 0;
  std::thread thread;
  int wake = -1;
  bool stopping = false;
  ~Watcher();
};

Watcher& W() {
  static Watcher w;
  return w;
}

void poke(Watcher& w) {
  if (w.wake < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(w.wake, &one, sizeof one);
}

void deliver(uint32_t pid, uint32_t no, int s) {
  if (!os::running()) return;
  os::schedule_in(0, [pid, no, s] {
    if (!os::process_alive(pid)) return;
    void* sig = os::alloc(8, no);
    uint32_t sock = uint32_t(s);
    std::memcpy(static_cast<char*>(sig) + 4, &sock, 4);
    os::send(sig, pid);
  });
}

bool listening(int s) {
  int v = 0;
  socklen_t n = sizeof v;
  return ::getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &v, &n) == 0 && v != 0;
}

void run() {
  pthread_setname_np(pthread_self(), "socket-events");
  Watcher& w = W();
  std::vector<pollfd> fds;
  std::vector<uint64_t> gens;
  for (;;) {
    fds.clear();
    gens.clear();
    fds.push_back({w.wake, POLLIN, 0});
    gens.push_back(0);
    {
      std::lock_guard<std::mutex> l(w.mx);
      if (w.stopping) return;
      for (auto& [s, r] : w.regs) {
        if (!r.on || r.owner == 0 || r.ended || r.held) continue;
        // A socket whose read event is told waits for its next read; errors are still watched.
        fds.push_back({s, short(r.armed ? POLLIN : 0), 0});
        gens.push_back(r.gen);
      }
    }
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] ssize_t k = ::read(w.wake, &v, sizeof v);
    }
    std::lock_guard<std::mutex> l(w.mx);
    if (w.stopping) return;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      auto it = w.regs.find(fds[i].fd);
      if (it == w.regs.end() || !it->second.on || it->second.owner == 0) continue;
      // What the poll saw belongs to a socket that has since been closed.
      if (it->second.gen != gens[i]) continue;
      Reg& r = it->second;
      int s = fds[i].fd;
      if (fds[i].revents & POLLNVAL) {
        r.ended = true;
        continue;
      }
      if (listening(s)) {
        if (fds[i].revents & POLLIN) {
          r.armed = false;
          deliver(r.owner, kEvConnRequest, s);
        }
        continue;
      }
      char c;
      ssize_t k = ::recv(s, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      int type = 0;
      if (k == 0) {
        socklen_t tl = sizeof type;
        ::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &tl);
      }
      if (k > 0 || (k == 0 && type == SOCK_DGRAM)) {   // data, or an empty datagram
        // Told once; a hang-up over the unread data waits for the read, else poll would spin.
        if (r.armed) deliver(r.owner, kEvData, s);
        else r.held = true;
        r.armed = false;
      } else if (k == 0) {
        r.ended = true;
        deliver(r.owner, kEvClosed, s);
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        r.ended = true;
        deliver(r.owner, kEvFailed, s);
      } else if (fds[i].revents & (POLLERR | POLLHUP)) {
        r.ended = true;
        deliver(r.owner, (fds[i].revents & POLLERR) ? kEvFailed : kEvClosed, s);
      }
    }
  }
}

Watcher::~Watcher() {
  {
    std::lock_guard<std::mutex> l(mx);
    stopping = true;
    poke(*this);
  }
  if (thread.joinable()) thread.join();
}

// Called with the lock held.
void ensure_running(Watcher& w) {
  if (w.thread.joinable()) return;
  if (w.wake < 0) w.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  w.stopping = false;
  w.thread = std::thread(run);
}

bool is_socket(int s) {
  int type = 0;
  socklen_t n = sizeof type;
  return s >= 0 && ::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &n) == 0;
}

}  // namespace

// The registration of s, made afresh when there is none.
Reg& reg_locked(Watcher& w, int s) {
  auto it = w.regs.find(s);
  if (it != w.regs.end()) return it->second;
  Reg& r = w.regs[s];
  r.gen = ++w.nextGen;
  return r;
}

bool set_owner(int s, uint32_t pid) {
  if (!is_socket(s)) return false;
  Watcher& w = W();
  std::lock_guard<std::mutex> l(w.mx);
  Reg& r = reg_locked(w, s);
  r.owner = pid;
  r.armed = true;
  r.held = false;
  if (r.on && pid != 0) ensure_running(w);
  poke(w);
  return true;
}

bool set_on(int s, bool on) {
  if (!is_socket(s)) return false;
  Watcher& w = W();
  std::lock_guard<std::mutex> l(w.mx);
  Reg& r = reg_locked(w, s);
  r.on = on;
  r.armed = true;
  r.held = false;
  if (on && r.owner != 0) ensure_running(w);
  poke(w);
  return true;
}

uint32_t owner(int s) {
  Watcher& w = W();
  std::lock_guard<std::mutex> l(w.mx);
  auto it = w.regs.find(s);
  return it == w.regs.end() ? 0 : it->second.owner;
}

void rearm(int s) {
  Watcher& w = W();
  std::lock_guard<std::mutex> l(w.mx);
  auto it = w.regs.find(s);
  if (it == w.regs.end() || it->second.armed) return;
  Reg& r = it->second;
  // Data left after the owner's read is told at once: the watcher need not wake, poll and look
  // for it (a replay source reads a buffer at a time from a full socket). A hang-up seen over
  // that data waits for the next read, as it does in the watcher.
  char c;
  if (r.on && r.owner != 0 && !r.ended && ::recv(s, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
    r.held = false;
    deliver(r.owner, kEvData, s);
    return;
  }
  r.armed = true;
  r.held = false;
  poke(w);
}

void forget(int s) {
  Watcher& w = W();
  std::lock_guard<std::mutex> l(w.mx);
  if (w.regs.erase(s) != 0) poke(w);
}

void stop() {
  Watcher& w = W();
  {
    std::lock_guard<std::mutex> l(w.mx);
    w.stopping = true;
    w.regs.clear();
    poke(w);
  }
  if (w.thread.joinable()) w.thread.join();
  std::lock_guard<std::mutex> l(w.mx);
  w.stopping = false;
}

}  // namespace inet::events
