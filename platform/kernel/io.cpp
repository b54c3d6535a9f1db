// Host descriptors: one epoll set that the processor thread waits in when idle, the waits of
// blocked processes and the watches of the stand-ins.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kernel/core.h"
#include "kernel/hostio.h"


namespace os::detail {

namespace {

// While processes keep the processor busy, the descriptors are looked at this often.
constexpr auto kBusyPollEvery = std::chrono::microseconds(200);
constexpr uint64_t kWakeTag = ~uint64_t(0);
constexpr short kAlways = POLLERR | POLLHUP | POLLNVAL;

uint64_t gNextWait = 0;   // never reused, not even across boots

short to_poll(uint32_t ep) {
  return short(((ep & EPOLLIN) ? POLLIN : 0) | ((ep & EPOLLOUT) ? POLLOUT : 0) | ((ep & EPOLLPRI) ? POLLPRI : 0) |
               ((ep & EPOLLERR) ? POLLERR : 0) | ((ep & EPOLLHUP) ? POLLHUP : 0) |
               ((ep & EPOLLRDHUP) ? POLLRDHUP : 0));
}

void complete_locked(IoWait* w, short revents);

// Edge-triggered, the read side always; the write side only while a wait wants it (a socket that
// sends would otherwise wake the idle loop at every acknowledgement).
void update_fd_locked(int fd) {
  Kernel& k = K();
  auto it = k.fds.find(fd);
  if (it == k.fds.end()) return;
  FdEntry& e = it->second;
  if (e.plainFile) {
    if (e.waits.empty()) k.fds.erase(it);
    return;
  }
  bool out = false;
  for (IoWait* w : e.waits) out = out || (w->events & POLLOUT) != 0;
  const uint32_t ev = EPOLLIN | EPOLLPRI | EPOLLRDHUP | EPOLLET | (out ? uint32_t(EPOLLOUT) : 0u);
  if (ev == e.registered) return;
  if (e.registered == 0 && e.waits.empty()) {
    k.fds.erase(it);
    return;
  }
  epoll_event ee{};
  ee.events = ev;
  ee.data.fd = fd;
  int r = ::epoll_ctl(k.epoll, e.registered != 0 ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ee);
  // The set forgets a descriptor that was closed behind its back.
  if (r < 0 && errno == ENOENT) r = ::epoll_ctl(k.epoll, EPOLL_CTL_ADD, fd, &ee);
  if (r < 0 && errno == EEXIST) r = ::epoll_ctl(k.epoll, EPOLL_CTL_MOD, fd, &ee);
  if (r == 0) {
    e.registered = ev;
    return;
  }
  e.registered = 0;
  std::vector<IoWait*> all = e.waits;
  if (errno == EPERM) {
    // A plain file is always ready, as poll says.
    e.plainFile = true;
    for (IoWait* w : all) complete_locked(w, short(w->events & (POLLIN | POLLOUT)));
  } else {
    for (IoWait* w : all) complete_locked(w, POLLNVAL);
  }
}

void unlink_locked(IoWait* w) {
  Kernel& k = K();
  if (w->deadline != kNever) k.ioDeadlines.erase({w->deadline, w->id});
  if (w->fd < 0) return;
  auto it = k.fds.find(w->fd);
  if (it == k.fds.end()) return;
  auto& v = it->second.waits;
  v.erase(std::remove(v.begin(), v.end(), w), v.end());
  update_fd_locked(w->fd);
}

// A wait is over: a process is made ready and takes its result when it runs; a watch's callback
// runs as an event.
void complete_locked(IoWait* w, short revents) {
  Kernel& k = K();
  if (w->over) return;
  w->over = true;
  w->revents = revents;
  unlink_locked(w);
  if (w->proc != nullptr) {
    make_ready_locked(w->proc);
    return;
  }
  auto fn = std::move(w->fn);
  k.ioWaits.erase(w->id);
  schedule_locked(now_locked(), [fn = std::move(fn), revents] { fn(revents); });
}

// Gives what the descriptor has become ready for to the waits for it. Readiness given is used
// up (the next wait waits for the next edge); errors and hang-ups stay until a look or a call
// finds them gone.
void deliver_locked(int fd) {
  Kernel& k = K();
  auto it = k.fds.find(fd);
  if (it == k.fds.end() || it->second.pending == 0) return;
  FdEntry& e = it->second;
  const short p = e.pending;
  std::vector<IoWait*> ready;
  short given = 0;
  for (IoWait* w : e.waits) {
    const short r = short(p & (w->events | kAlways));
    if (r == 0) continue;
    ready.push_back(w);
    given = short(given | (r & (POLLIN | POLLOUT | POLLPRI)));
  }
  e.pending = short(p & ~given);
  for (IoWait* w : ready) complete_locked(w, short(p & (w->events | kAlways)));
}

// look: what the descriptor holds now counts (else only what comes from now on).
uint64_t add_locked(int fd, uint32_t events, Proc* p, std::function<void(short)> fn, HostClock::time_point deadline,
                    bool look) {
  Kernel& k = K();
  auto w = std::make_unique<IoWait>();
  IoWait* raw = w.get();
  const uint64_t id = ++gNextWait;
  raw->id = id;
  raw->fd = fd;
  raw->events = events;
  raw->proc = p;
  raw->fn = std::move(fn);
  raw->deadline = deadline;
  k.ioWaits.emplace(id, std::move(w));
  if (p != nullptr) {
    ++k.hostCalls;
    k.lastHostCall = HostClock::now();
  }
  if (deadline != kNever) k.ioDeadlines.emplace(std::make_pair(deadline, id), raw);
  // A watch that is over at once is gone with its callback.
  auto waiting = [&k, id] {
    auto it = k.ioWaits.find(id);
    return it != k.ioWaits.end() && !it->second->over;
  };
  if (fd >= 0) {
    FdEntry& e = k.fds[fd];
    e.waits.push_back(raw);
    if (e.plainFile) {
      complete_locked(raw, short(events & (POLLIN | POLLOUT)));
    } else {
      update_fd_locked(fd);
      // An edge that came before this wait was used up, or went to nobody, and a descriptor new
      // to the set is told only at the next look at the set: what it holds now is looked at here.
      // What the look finds replaces what was kept for those events, errors and hang-ups too: an
      // edge kept from before may have been used up by a call since (a connection accepted,
      // data read, an error taken), and a wait told of it would find nothing.
      if (look && waiting()) {
        pollfd pf{fd, short(events), 0};
        if (::poll(&pf, 1, 0) >= 0) {
          auto again = k.fds.find(fd);
          const short looked = short(events | kAlways);
          if (again != k.fds.end()) again->second.pending = short((again->second.pending & ~looked) | pf.revents);
        }
      }
      if (waiting()) deliver_locked(fd);
    }
  }
  // The processor thread may wait with a longer time-out than this one's.
  wake_cpu_locked();
  return id;
}

HostClock::time_point deadline_in(uint32_t ms) {
  return ms == kNoTimeout ? kNever : HostClock::now() + std::chrono::milliseconds(ms);
}

int epoll_wait_ns(int ep, epoll_event* evs, int n, int64_t ns) {
  static bool noPwait2 = false;
  if (!noPwait2) {
    timespec ts{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
    int r = ::epoll_pwait2(ep, evs, n, ns < 0 ? nullptr : &ts, nullptr);
    if (r >= 0 || errno != ENOSYS) return r;
    noPwait2 = true;
  }
  const int ms = ns < 0 ? -1 : int(std::min<int64_t>((ns + 999'999) / 1'000'000, 1 << 30));
  return ::epoll_wait(ep, evs, n, ms);
}

}  // namespace

void wake_cpu_locked() {
  Kernel& k = K();
  if (!k.cpuSleeping || k.wakeSent) return;
  k.wakeSent = true;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(k.wakeFd, &one, sizeof one);
}

void io_open_locked() {
  Kernel& k = K();
  k.epoll = ::epoll_create1(EPOLL_CLOEXEC);
  k.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ee{};
  ee.events = EPOLLIN;
  ee.data.u64 = kWakeTag;
  ::epoll_ctl(k.epoll, EPOLL_CTL_ADD, k.wakeFd, &ee);
  k.cpuSleeping = k.wakeSent = false;
  k.lastIoPoll = HostClock::now();
}

void io_close_locked() {
  Kernel& k = K();
  k.ioDeadlines.clear();
  k.fds.clear();
  k.ioWaits.clear();
  for (int* fd : {&k.epoll, &k.wakeFd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void io_poll_locked(Lock& lk, int64_t timeoutNs) {
  Kernel& k = K();
  if (k.epoll < 0) return;
  HostClock::time_point now = HostClock::now();
  if (timeoutNs != 0 && !k.ioDeadlines.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(k.ioDeadlines.begin()->first.first - now).count();
    const int64_t until = std::max<int64_t>(left, 0);
    timeoutNs = timeoutNs < 0 ? until : std::min(timeoutNs, until);
  }
  epoll_event evs[64];
  int n;
  if (timeoutNs == 0) {
    n = ::epoll_wait(k.epoll, evs, 64, 0);
  } else {
    k.cpuSleeping = true;
    lk.unlock();
    n = epoll_wait_ns(k.epoll, evs, 64, timeoutNs);
    lk.lock();
    k.cpuSleeping = false;
    now = HostClock::now();
  }
  // A stop of the host program (SIGSTOP, a debugger attaching) ends the wait with nothing
  // harvested although descriptors may have become ready meanwhile: the set is looked at again.
  while (n < 0 && errno == EINTR) n = ::epoll_wait(k.epoll, evs, 64, 0);
  k.lastIoPoll = now;
  for (int i = 0; i < n; ++i) {
    if (evs[i].data.u64 == kWakeTag) {
      uint64_t v;
      [[maybe_unused]] ssize_t r = ::read(k.wakeFd, &v, sizeof v);
      k.wakeSent = false;
      continue;
    }
    const int fd = evs[i].data.fd;
    auto it = k.fds.find(fd);
    if (it == k.fds.end()) continue;
    it->second.pending = short(it->second.pending | to_poll(evs[i].events));
    deliver_locked(fd);
  }
  // A wait ends as a time-out only when what it waits for is not there at a look made after its
  // deadline: the host may have held the program past it while the data came.
  while (!k.ioDeadlines.empty() && k.ioDeadlines.begin()->first.first <= now) {
    IoWait* w = k.ioDeadlines.begin()->second;
    short got = 0;
    if (w->fd >= 0) {
      pollfd pf{w->fd, short(w->events), 0};
      if (::poll(&pf, 1, 0) == 1) got = short(pf.revents & short(w->events | kAlways));
    }
    complete_locked(w, got);
  }
}

bool io_poll_if_due_locked(Lock& lk, HostClock::time_point now) {
  Kernel& k = K();
  if (now - k.lastIoPoll < kBusyPollEvery || (k.fds.empty() && k.ioDeadlines.empty())) return false;
  io_poll_locked(lk, 0);
  return true;
}

HostClock::time_point io_next_deadline_locked() {
  Kernel& k = K();
  return k.ioDeadlines.empty() ? kNever : k.ioDeadlines.begin()->first.first;
}

void io_drop_locked(uint64_t id) {
  Kernel& k = K();
  auto it = k.ioWaits.find(id);
  if (it == k.ioWaits.end()) return;
  IoWait* w = it->second.get();
  if (!w->over) unlink_locked(w);
  if (w->proc != nullptr) --k.hostCalls;
  k.ioWaits.erase(it);
}

short io_wait_locked(Proc* p, Lock& lk, int fd, uint32_t events, HostClock::time_point deadline, bool afterTry) {
  // Ready already: no wait at all.
  if (!afterTry && fd >= 0) {
    kcall_entry(lk);
    pollfd pf{fd, short(events), 0};
    if (::poll(&pf, 1, 0) == 1 && (pf.revents & short(events | kAlways)) != 0) return pf.revents;
  }
  // Not ready now, as the look or the caller's own call found (nothing was harvested since): an
  // edge kept from before was used up (a connection accepted, data read, an error taken) and
  // must not end this wait. A caller that asked whether it may read without blocking would
  // otherwise be told yes and then block in the read; one that waits after its call would be
  // told of the same error again and again.
  if (fd >= 0) {
    auto it = K().fds.find(fd);
    if (it != K().fds.end()) it->second.pending = short(it->second.pending & ~short(events | kAlways));
  }
  const uint64_t id = add_locked(fd, events, p, {}, deadline, false);
  p->io = id;
  IoWait* w = K().ioWaits.at(id).get();
  short got = 0;
  block_until(p, lk, On::Io, [&] {
    if (!w->over) return false;
    got = w->revents;
    return true;
  }, kForever);
  return got;
}

bool outside_locked() {
  for (auto& e : K().procs) {
    const Proc& p = *e.second;
    if (p.st == St::HostCall || (p.st == St::Blocked && p.on == On::Io)) return true;
  }
  return false;
}

}  // namespace os::detail

namespace os {

using namespace detail;

short wait_fd(int fd, short events, uint32_t ms, bool afterTry) {
  Proc* p = tSelf;
  // A look without a wait blocks nobody.
  if (p == nullptr || !on_cpu_thread() || ms == 0) {
    pollfd pf{fd, events, 0};
    const int t = ms == kNoTimeout || ms > 0x7FFFFFFFu ? -1 : int(ms);
    int r;
    do {
      r = ::poll(&pf, 1, t);
    } while (r < 0 && errno == EINTR);
    return r > 0 ? pf.revents : 0;
  }
  Lock lk(K().m);
  return io_wait_locked(p, lk, fd, uint32_t(uint16_t(events)), deadline_in(ms), afterTry);
}

void io_call(bool maySwitch) {
  Proc* p = tSelf;
  if (p == nullptr || !on_cpu_thread()) return;
  Lock lk(K().m);
  if (K().running != p) return;
  if (maySwitch)
    kcall_entry(lk, false, false);
  else
    io_poll_if_due_locked(lk, HostClock::now());
}

WatchId watch_fd(int fd, short events, std::function<void(short)> fn, uint32_t ms) {
  Kernel& k = K();
  Lock lk(k.m);
  if (!k.up || k.epoll < 0) return 0;
  return add_locked(fd, uint32_t(uint16_t(events)), nullptr, std::move(fn), deadline_in(ms), true);
}

bool unwatch_fd(WatchId id) {
  Kernel& k = K();
  Lock lk(k.m);
  auto it = k.ioWaits.find(id);
  if (it == k.ioWaits.end() || it->second->proc != nullptr) return false;
  io_drop_locked(id);
  return true;
}

void forget_fd(int fd) {
  Kernel& k = K();
  Lock lk(k.m);
  auto it = k.fds.find(fd);
  if (it == k.fds.end()) return;
  std::vector<IoWait*> all = it->second.waits;
  for (IoWait* w : all) {
    if (w->proc != nullptr)
      complete_locked(w, POLLNVAL);
    else
      io_drop_locked(w->id);
  }
  it = k.fds.find(fd);
  if (it != k.fds.end()) {
    if (it->second.registered != 0) ::epoll_ctl(k.epoll, EPOLL_CTL_DEL, fd, nullptr);
    k.fds.erase(it);
  }
}

}  // namespace os

