// Socket events: the sockets that have an owner and events on are watched by the kernel's idle
// loop (os::watch_fd); each event goes to the kernel's time base, which sends it to the owner as a
// raw signal.
#include "inet/events.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "inet/inet.h"
#include "kernel/hostio.h"
#include "kernel/os.h"

namespace inet::events {

namespace {

struct Reg {
  uint32_t owner = 0;
  bool on = false;
  bool armed = true;    // the read-side event (request or data) may be told
  bool ended = false;   // closed or failed was told
  bool held = false;    // a hang-up came over data that was told and is not read yet
  bool starved = false; // a listener waits for a free descriptor (pause holds its timer)
  uint64_t gen = 0;     // which registration: a descriptor closed and opened again is another one
  os::WatchId watch = 0;
  short watching = 0;   // the events the watch is for
  os::WatchId pause = 0;
};

// How long a listener out of descriptors waits before it tries again, unless a socket is closed
// first.
constexpr uint32_t kStarvedMs = 100;

struct Watcher {
  os::HostMutex mx;
  std::map<int, Reg> regs;
  uint64_t nextGen = 0;
  uint32_t starved = 0;   // registrations that wait for a descriptor
  std::set<uint32_t> awaiting;   // processes in await_descriptor
};

Watcher& W() {
  static Watcher w;
  return w;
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

void ready(int s, uint64_t gen, short revents);

// The watch a registration needs: the read side while its event may be told, errors and
// hang-ups otherwise; none once the end was told or while a hang-up waits for the read.
void sync_locked(int s, Reg& r) {
  const bool want = r.on && r.owner != 0 && !r.ended && !r.held;
  const short events = r.armed ? POLLIN : 0;
  if (r.watch != 0 && (!want || r.watching != events)) {
    os::unwatch_fd(r.watch);
    r.watch = 0;
  }
  if (want && r.watch == 0) {
    const uint64_t gen = r.gen;
    r.watch = os::watch_fd(s, events, [s, gen](short revents) { ready(s, gen, revents); });
    r.watching = events;
  }
}

void ready(int s, uint64_t gen, short revents) {
  Watcher& w = W();
  std::lock_guard<os::HostMutex> l(w.mx);
  auto it = w.regs.find(s);
  // What the watch saw belongs to a socket that has since been closed.
  if (it == w.regs.end() || it->second.gen != gen) return;
  Reg& r = it->second;
  r.watch = 0;
  if (!r.on || r.owner == 0) return;
  if (revents & POLLNVAL) {
    r.ended = true;
    return;
  }
  if (listening(s)) {
    // An edge seen before the owner's last accept may name a connection that call took: a
    // request is told only while one waits, or the owner's accept would block.
    pollfd now{s, POLLIN, 0};
    if ((revents & POLLIN) && ::poll(&now, 1, 0) == 1 && (now.revents & POLLIN)) {
      r.armed = false;
      deliver(r.owner, kEvConnRequest, s);
    }
    sync_locked(s, r);
    return;
  }
  char c;
  ssize_t k = ::recv(s, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  int type = 0;
  if (k == 0) {
    socklen_t tl = sizeof type;
    ::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &tl);
  }
  if (k > 0 || (k == 0 && type == SOCK_DGRAM)) {   // data, or an empty datagram
    // Told once; a hang-up over the unread data waits for the read, else the watch would spin.
    if (r.armed) deliver(r.owner, kEvData, s);
    else r.held = true;
    r.armed = false;
  } else if (k == 0) {
    r.ended = true;
    deliver(r.owner, kEvClosed, s);
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    r.ended = true;
    deliver(r.owner, kEvFailed, s);
  } else if (revents & (POLLERR | POLLHUP)) {
    r.ended = true;
    deliver(r.owner, (revents & POLLERR) ? kEvFailed : kEvClosed, s);
  }
  sync_locked(s, r);
}

bool is_socket(int s) {
  int type = 0;
  socklen_t n = sizeof type;
  return s >= 0 && ::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &n) == 0;
}

// A listener that waited for a descriptor is armed again: a request that waits is told.
void end_starving_locked(Watcher& w, int s, Reg& r) {
  if (!r.starved) return;
  r.starved = false;
  --w.starved;
  if (r.pause != 0) os::unwatch_fd(r.pause);
  r.pause = 0;
  r.armed = true;
  r.held = false;
  sync_locked(s, r);
}

void drop_watches_locked(Watcher& w, Reg& r) {
  if (r.watch != 0) os::unwatch_fd(r.watch);
  if (r.pause != 0) os::unwatch_fd(r.pause);
  if (r.starved) --w.starved;
  r.watch = r.pause = 0;
  r.starved = false;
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
  std::lock_guard<os::HostMutex> l(w.mx);
  Reg& r = reg_locked(w, s);
  r.owner = pid;
  r.armed = true;
  r.held = false;
  sync_locked(s, r);
  return true;
}

bool set_on(int s, bool on) {
  if (!is_socket(s)) return false;
  Watcher& w = W();
  std::lock_guard<os::HostMutex> l(w.mx);
  Reg& r = reg_locked(w, s);
  r.on = on;
  r.armed = true;
  r.held = false;
  sync_locked(s, r);
  return true;
}

uint32_t owner(int s) {
  Watcher& w = W();
  std::lock_guard<os::HostMutex> l(w.mx);
  auto it = w.regs.find(s);
  return it == w.regs.end() ? 0 : it->second.owner;
}

void rearm(int s) {
  Watcher& w = W();
  std::lock_guard<os::HostMutex> l(w.mx);
  auto it = w.regs.find(s);
  if (it == w.regs.end() || it->second.armed || it->second.starved) return;
  Reg& r = it->second;
  // Data left after the owner's read is told at once: the kernel need not look for it (a replay
  // source reads a buffer at a time from a full socket). A hang-up seen over that data waits for
  // the next read, as it does when the watch sees it.
  char c;
  if (r.on && r.owner != 0 && !r.ended && ::recv(s, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
    r.held = false;
    deliver(r.owner, kEvData, s);
    sync_locked(s, r);
    return;
  }
  r.armed = true;
  r.held = false;
  sync_locked(s, r);
}

void rearm_later(int s) {
  Watcher& w = W();
  std::lock_guard<os::HostMutex> l(w.mx);
  auto it = w.regs.find(s);
  if (it == w.regs.end() || it->second.armed || it->second.starved) return;
  Reg& r = it->second;
  r.starved = true;
  ++w.starved;
  const uint64_t gen = r.gen;
  r.pause = os::watch_fd(-1, 0, [s, gen](short) {
    Watcher& w = W();
    std::lock_guard<os::HostMutex> l(w.mx);
    auto it = w.regs.find(s);
    if (it == w.regs.end() || it->second.gen != gen) return;
    it->second.pause = 0;
    end_starving_locked(w, s, it->second);
  }, kStarvedMs);
}

void descriptor_freed() {
  Watcher& w = W();
  std::lock_guard<os::HostMutex> l(w.mx);
  for (uint32_t pid : w.awaiting) deliver(pid, kEvSocketClosed, -1);
  w.awaiting.clear();
  if (w.starved == 0) return;
  for (auto& [s, r] : w.regs) end_starving_locked(w, s, r);
}

void forget(int s) {
  Watcher& w = W();
  std::lock_guard<os::HostMutex> l(w.mx);
  auto it = w.regs.find(s);
  if (it == w.regs.end()) return;
  drop_watches_locked(w, it->second);
  w.regs.erase(it);
}

void stop() {
  Watcher& w = W();
  std::lock_guard<os::HostMutex> l(w.mx);
  for (auto& [s, r] : w.regs) drop_watches_locked(w, r);
  w.regs.clear();
}

}  // namespace inet::events

namespace inet {

void await_descriptor() {
  using namespace events;
  static const os::SigSel kClosed[] = {1, kEvSocketClosed};
  const uint32_t self = os::current_process();
  if (self == 0) return;
  // A close told after an earlier wait had ended is no news.
  while (void* old = os::receive_w_tmo(0, kClosed)) os::free_buf(old);
  struct Awaiting {
    uint32_t pid;
    explicit Awaiting(uint32_t p) : pid(p) {
      std::lock_guard<os::HostMutex> l(W().mx);
      W().awaiting.insert(pid);
    }
    ~Awaiting() {
      std::lock_guard<os::HostMutex> l(W().mx);
      W().awaiting.erase(pid);
    }
  } awaiting(self);
  if (void* told = os::receive_w_tmo(kStarvedMs, kClosed)) os::free_buf(told);
}

}  // namespace inet
