// Host descriptors for the stand-ins (sockets, the serial line): the simulated processor's idle
// loop waits for their readiness in one epoll set, next to the time base's next deadline, and
// looks at them now and then while processes keep it busy. Nothing here blocks the processor
// thread. Time-outs here run on the host's clock, in virtual time too: what they wait for is a
// host's peer.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "kernel/os.h"

namespace os {

namespace detail {
extern thread_local int tHostMutexes;   // HostMutexes the host thread holds
}

// A mutex of a stand-in. None may be held across a kernel call that can hand the processor to
// another process: that process might want it, and the one thread would lock a mutex it holds.
// A debug build checks it at every switch.
class HostMutex {
 public:
  void lock() {
    m_.lock();
    ++detail::tHostMutexes;
  }
  bool try_lock() {
    if (!m_.try_lock()) return false;
    ++detail::tHostMutexes;
    return true;
  }
  void unlock() {
    --detail::tHostMutexes;
    m_.unlock();
  }

 private:
  std::mutex m_;
};

// Blocks the calling process until fd is ready for `events` (POLLIN, POLLOUT) or `ms` pass:
// returns the ready events (POLLERR, POLLHUP and POLLNVAL come unasked), 0 when fd is still not
// ready at a look after the time-out. A kill meanwhile unwinds from here. A host thread that is
// no process polls. Without afterTry the answer is exact: what fd holds now, or what comes
// later. afterTry: the caller's own call on fd has just found it not ready (EAGAIN, an error
// taken), so the kernel need not look again first, and may now and then wake it for readiness
// that a call since has used up (the caller tries again).
short wait_fd(int fd, short events, uint32_t ms = kNoTimeout, bool afterTry = false);

// A socket call is a kernel call, as on the instrument: the descriptors are looked at when due
// and a process of higher rank that is ready runs first. A process whose calls always find data
// would otherwise keep the processor from everybody. No kill unwinds from here: a call that is
// over at once (a send with the don't-wait flag, one that finds room or data) may be made from a
// destructor, which must not throw; a killed process unwinds where it next waits (wait_fd, a
// socket call that has to wait) or makes another kernel call, and has its own rank meanwhile, so
// a loop of such calls gives way to the others. maySwitch false (close, options): only the look.
// Nothing on a host thread that is no process.
void io_call(bool maySwitch = true);

// Calls fn(ready events) once, as an event (no current process, never preempted), when fd is
// ready for `events`; or fn(0) once `ms` pass. events 0 watches for errors and hang-ups only;
// fd -1 is a plain host-time timer. 0: the kernel is not up.
using WatchId = uint64_t;
WatchId watch_fd(int fd, short events, std::function<void(short)> fn, uint32_t ms = kNoTimeout);
bool unwatch_fd(WatchId id);   // false: it has fired or was never there

// fd is about to be closed (or has just been made: a number closed behind the kernel's back may
// come back): processes waiting for it wake with POLLNVAL, its watches go.
void forget_fd(int fd);

// Runs fn on a helper thread, one job after the other in the order given (a file written and
// synced); shutdown waits for them. Without a kernel it runs at once.
void host_async(std::function<void()> fn);

// ---- descriptors kept for the receiver's own work ---------------------------------------------
// Clients can hold every descriptor the host lets this program have (connections left open).
// What the receiver cannot do without is kept for it as spares, descriptors on /dev/null that
// nothing else takes: the start's own sockets until the start is over, and the file a stored
// change is written to. A spare is given up at the moment the descriptor it stands for is made,
// and taken again when that one is closed. The stand-ins make every descriptor that could take a
// spare's number under one lock (make_fd), an accepted connection's too, so that none takes the
// number a spare has just given up for another.
enum class Spare { Start, Write };
// Opens up to n more spares of the kind; how many of it are kept now.
int keep_spares(Spare kind, int n);
// Closes the kind's spares: their numbers are free for anybody from now on.
void drop_spares(Spare kind);
int spares_kept(Spare kind);
// Runs make() under the lock: it makes a descriptor (or a pair, the other in *second) and returns
// it, or -1 with errno. When `kind` keeps spares, one is given up for it first, and more one at a
// time while it fails for want of a descriptor (EMFILE); what it made then stands for them.
int make_fd(const std::function<int()>& make, const Spare* kind = nullptr, const int* second = nullptr);
// Closes a descriptor under the lock; one that stood for a spare takes it again while its kind
// keeps spares. Returns what close returns, with its errno.
int close_fd(int fd);

}  // namespace os
