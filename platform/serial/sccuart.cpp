#include "serial/sccuart.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "kernel/hostio.h"
#include "kernel/os.h"

namespace {

using Clock = std::chrono::steady_clock;

struct TxItem {
  void* message;
  const uint8_t* data;
  uint32_t length;
  uint32_t written;
  Clock::time_point deadline;
};

struct Port {
  std::mutex mx;
  int fd = -1;
  int slaveFd = -1;   // held open so the master never sees a hang-up between clients
  std::string path;
  os::WatchId rxWatch = 0;   // the kernel watches the port for the driver
  os::WatchId txWatch = 0;

  bool open = false;
  bool started = false;
  void* context = nullptr;
  SCC_CALLBACKS cb{};
  uint32_t bufferBytes = 0;
  bool rxArmed = false;
  bool rxHeld = false;
  std::deque<TxItem> tx;
  uint32_t txBytes = 0;
  std::deque<void*> txDone;
  std::deque<uint32_t> errors;
  uint64_t dropped = 0;
  bool stalled = false;   // output was dropped and the port has taken nothing since
  serial::LineSettings line;
};

Port& P() {
  static Port p;
  return p;
}

speed_t Speed(long baud) {
  switch (baud) {
    case 150: return B150;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B0;
  }
}

// Raw bytes with the given framing. A pseudo-terminal always carries 8 bits without parity (the
// host refuses to be told otherwise twice), so it takes only the speed and stop bits.
bool ApplyLine(int fd, const serial::LineSettings& s, bool pty) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return false;
  ::cfmakeraw(&t);
  t.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS);
  t.c_cflag |= (s.dataBits == 7 && !pty ? CS7 : CS8) | CLOCAL | CREAD;
  if (s.stopBits == 2) t.c_cflag |= CSTOPB;
  if (s.parity == 'O' && !pty) t.c_cflag |= PARENB | PARODD;
  if (s.parity == 'E' && !pty) t.c_cflag |= PARENB;
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  const speed_t sp = Speed(s.baud);
  if (sp != B0) {
    ::cfsetispeed(&t, sp);
    ::cfsetospeed(&t, sp);
  }
  return ::tcsetattr(fd, TCSANOW, &t) == 0;
}

void RaiseLater() {
  os::schedule_in(os::ms_to_ticks(10), [] { os::raise_vector(kSccVector); });
}

// Writes what the port takes; finished or stalled messages go to the done list.
bool PumpTx(Port& p) {
  bool finished = false;
  while (!p.tx.empty()) {
    TxItem& t = p.tx.front();
    if (t.written < t.length) {
      ssize_t n = ::write(p.fd, t.data + t.written, t.length - t.written);
      if (n > 0) {
        t.written += uint32_t(n);
        t.deadline = Clock::now() + std::chrono::milliseconds(serial::kStallMs);
        p.stalled = false;
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR) && !p.stalled && Clock::now() < t.deadline) {
        break;
      } else {
        // Nobody reads the line: what it cannot take is lost, as on a wire.
        p.dropped += t.length - t.written;
        t.written = t.length;
        p.stalled = true;
      }
      if (t.written < t.length) continue;
    }
    p.txBytes -= t.length;
    p.txDone.push_back(t.message);
    p.tx.pop_front();
    finished = true;
  }
  return finished;
}

void Watch(Port& p);

// The port can be read: the driver's interrupt takes it. A device that went away (a hang-up with
// nothing to read) is looked at again later rather than in a spin.
void OnReadable(short revents) {
  Port& p = P();
  bool raise = false;
  {
    std::lock_guard<std::mutex> l(p.mx);
    p.rxWatch = 0;
    if ((revents & POLLIN) && p.rxArmed) {
      p.rxArmed = false;
      raise = true;
    } else if (revents & (POLLHUP | POLLERR)) {
      p.rxWatch = os::watch_fd(-1, 0, [](short) {
        std::lock_guard<std::mutex> l(P().mx);
        P().rxWatch = 0;
        Watch(P());
      }, 50);
      return;
    }
    Watch(p);
  }
  if (raise) os::raise_vector(kSccVector);
}

// The port takes output, or the stalled output's time is up.
void OnWritable(short) {
  Port& p = P();
  bool raise = false;
  {
    std::lock_guard<std::mutex> l(p.mx);
    p.txWatch = 0;
    raise = PumpTx(p);
    Watch(p);
  }
  if (raise) os::raise_vector(kSccVector);
}

// What the port is watched for: input while the driver is armed for it and the flow is not held,
// room for output while there is output (no longer than the output may stall; not at all while
// the line stays stalled: what comes then is dropped at once).
void Watch(Port& p) {
  if (p.fd < 0) return;
  const bool rx = p.open && p.started && p.rxArmed && !p.rxHeld;
  if (!rx && p.rxWatch != 0 && os::unwatch_fd(p.rxWatch)) p.rxWatch = 0;
  if (rx && p.rxWatch == 0) p.rxWatch = os::watch_fd(p.fd, POLLIN, &OnReadable);
  if (p.tx.empty() && p.txWatch != 0 && os::unwatch_fd(p.txWatch)) p.txWatch = 0;
  if (!p.tx.empty() && p.txWatch == 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(p.tx.front().deadline - Clock::now());
    const uint32_t ms = p.stalled || left.count() < 0 ? 0 : uint32_t(left.count() + 1);
    p.txWatch = os::watch_fd(p.fd, POLLOUT, &OnWritable, ms);
  }
}

void Unwatch(Port& p) {
  for (os::WatchId* w : {&p.rxWatch, &p.txWatch}) {
    if (*w != 0) os::unwatch_fd(*w);
    *w = 0;
  }
}

// The driver's interrupt: finished writes, line errors, then what the port holds.
void Isr() {
  Port& p = P();
  std::deque<void*> done;
  std::deque<uint32_t> errors;
  void* ctx;
  SCC_CALLBACKS cb;
  uint32_t budget;
  {
    std::lock_guard<std::mutex> l(p.mx);
    if (!p.open) return;
    done.swap(p.txDone);
    errors.swap(p.errors);
    ctx = p.context;
    cb = p.cb;
    budget = p.bufferBytes;
    if (!p.started || p.rxHeld) budget = 0;
  }
  for (void* m : done) cb.sent(ctx, m);
  for (uint32_t e : errors) cb.error(ctx, e);
  if (budget == 0) return;
  uint32_t taken = 0;
  while (taken < budget) {
    uint8_t* data = nullptr;
    uint32_t cap = 0;
    void* m = cb.alloc(ctx, &data, &cap);
    if (m == nullptr || data == nullptr || cap == 0) {
      if (m != nullptr) cb.free(ctx, m);
      RaiseLater();   // no message free: the data waits in the port
      return;
    }
    ssize_t n = ::read(P().fd, data, cap);
    if (n <= 0) {
      cb.free(ctx, m);
      break;
    }
    taken += uint32_t(n);
    cb.received(ctx, m, uint32_t(n));
    std::lock_guard<std::mutex> l(p.mx);
    if (!p.open || p.rxHeld) return;
  }
  std::lock_guard<std::mutex> l(p.mx);
  if (!p.open) return;
  p.rxArmed = true;
  Watch(p);
}

bool Ours(uint32_t unit) { return unit == serial::kUnit && P().fd >= 0; }

long DdOpen(uint32_t unit, uint32_t bufferBytes, void* context, const SCC_CALLBACKS* callbacks,
            SCC_PROCESSES* processes) {
  Port& p = P();
  if (!Ours(unit) || callbacks == nullptr || processes == nullptr || bufferBytes == 0) return -1;
  if (!callbacks->alloc || !callbacks->free || !callbacks->error || !callbacks->received || !callbacks->sent)
    return -1;
  std::lock_guard<std::mutex> l(p.mx);
  if (p.open) return -1;
  p.open = true;
  p.started = false;
  p.context = context;
  p.cb = *callbacks;
  p.bufferBytes = bufferBytes;
  p.rxArmed = false;
  p.rxHeld = false;
  p.txDone.clear();
  p.errors.clear();
  Unwatch(p);   // a watch of an earlier kernel is gone with it
  processes->count = 1;
  processes->process[0] = {"SCCUART", Isr, 5, kSccVector};
  return 0;
}

long DdSetConf(uint32_t unit, const intptr_t* list) {
  Port& p = P();
  if (!Ours(unit) || list == nullptr) return -1;
  std::lock_guard<std::mutex> l(p.mx);
  if (!p.open) return -1;
  serial::LineSettings s = p.line;
  bool lineChanged = false;
  for (int i = 0; i < 32 && list[0] != kTagEnd; ++i, list += 2) {
    const intptr_t v = list[1];
    switch (list[0]) {
      case kTagBaud:
        if (Speed(long(v)) == B0) return -1;
        s.baud = long(v);
        lineChanged = true;
        break;
      case kTagDataBits:
        if (v != 7 && v != 8) return -1;
        s.dataBits = int(v);
        lineChanged = true;
        break;
      case kTagStopBits:
        if (v != 1 && v != 2) return -1;
        s.stopBits = int(v);
        lineChanged = true;
        break;
      case kTagParity:
        if (v != 'N' && v != 'O' && v != 'E') return -1;
        s.parity = char(v);
        lineChanged = true;
        break;
      case kTagHandshake:
        s.handshake = long(v);
        p.rxHeld = v == 1;
        if (!p.rxHeld && p.started) p.rxArmed = true;
        break;
      case kTagRxBlock:
      case kTagEndChar:
      case kTag1101:
        break;
      default:
        return -1;
    }
  }
  if (lineChanged && s.baud != 0 && s.dataBits != 0 && s.stopBits != 0 && s.parity != 0) {
    const bool pty = p.slaveFd >= 0;
    if (!ApplyLine(pty ? p.slaveFd : p.fd, s, pty)) return -1;
  }
  p.line = s;
  Watch(p);
  return 0;
}

long DdStart(uint32_t unit) {
  Port& p = P();
  if (!Ours(unit)) return -1;
  std::lock_guard<std::mutex> l(p.mx);
  if (!p.open) return -1;
  p.started = true;
  p.rxArmed = true;
  Watch(p);
  return 0;
}

long DdWrite(uint32_t unit, const uint8_t* data, uint32_t length, void* message) {
  Port& p = P();
  if (!Ours(unit) || message == nullptr || (data == nullptr && length != 0)) return -1;
  std::lock_guard<std::mutex> l(p.mx);
  if (!p.open || !p.started) return -1;
  if (!p.tx.empty() && p.txBytes + length > p.bufferBytes) return kSccBusy;
  p.tx.push_back({message, data, length, 0, Clock::now() + std::chrono::milliseconds(serial::kStallMs)});
  p.txBytes += length;
  Watch(p);
  return 0;
}

long DdClose(uint32_t unit) {
  Port& p = P();
  if (!Ours(unit)) return -1;
  std::deque<void*> give;
  void* ctx;
  SCC_CALLBACKS cb;
  {
    std::lock_guard<std::mutex> l(p.mx);
    if (!p.open) return -1;
    p.open = false;
    p.started = false;
    p.rxArmed = false;
    for (TxItem& t : p.tx) give.push_back(t.message);
    for (void* m : p.txDone) give.push_back(m);
    p.tx.clear();
    p.txDone.clear();
    p.txBytes = 0;
    ctx = p.context;
    cb = p.cb;
    Watch(p);
  }
  // Messages the driver still held go back to their owner.
  for (void* m : give) cb.free(ctx, m);
  return 0;
}

const SCCUART_FUNCTIONS kFunctions = {DdOpen, DdSetConf, DdStart, DdWrite, DdClose};
constexpr long kHandle = 0x5343;

}  // namespace

long biosOpen(const char* name) {
  if (name == nullptr || std::strcmp(name, "SCCUART") != 0 || P().fd < 0) return -1;
  return kHandle;
}

long biosCall(long handle, long request, void* arg) {
  if (handle != kHandle) return -1;
  if (request == kBiosIdentify) return kBiosKindSerial;
  if (request == kBiosFunctions && arg != nullptr) {
    *static_cast<const SCCUART_FUNCTIONS**>(arg) = &kFunctions;
    return 0;
  }
  return -1;
}

namespace serial {

std::string configure(const Config& cfg) {
  reset();
  Port& p = P();
  int fd = -1;
  int slave = -1;
  std::string path;
  if (cfg.device.empty()) {
    fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || ::grantpt(fd) != 0 || ::unlockpt(fd) != 0) {
      std::string why = std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return "pseudo-terminal: " + why;
    }
    const char* name = ::ptsname(fd);
    path = name ? name : "";
    slave = path.empty() ? -1 : ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0) {
      ::close(fd);
      return "pseudo-terminal: cannot open its slave";
    }
  } else {
    path = cfg.device;
    fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return path + ": " + std::strerror(errno);
    termios t{};
    if (::tcgetattr(fd, &t) != 0) {
      ::close(fd);
      return path + ": not a serial device";
    }
  }
  // Raw 9600 8N1 until the firmware sets its own line.
  serial::LineSettings initial{9600, 8, 1, 'N', 0};
  ApplyLine(slave >= 0 ? slave : fd, initial, slave >= 0);
  os::forget_fd(fd);   // a number the kernel may have watched before
  std::lock_guard<std::mutex> l(p.mx);
  p.fd = fd;
  p.slaveFd = slave;
  p.path = path;
  p.line = serial::LineSettings{};
  p.dropped = 0;
  p.stalled = false;
  return "";
}

std::string path() {
  std::lock_guard<std::mutex> l(P().mx);
  return P().path;
}

void reset() {
  Port& p = P();
  std::lock_guard<std::mutex> l(p.mx);
  Unwatch(p);
  if (p.fd >= 0) os::forget_fd(p.fd);
  for (int* f : {&p.fd, &p.slaveFd}) {
    if (*f >= 0) ::close(*f);
    *f = -1;
  }
  p.path.clear();
  p.open = p.started = p.rxArmed = p.rxHeld = false;
  p.tx.clear();
  p.txDone.clear();
  p.errors.clear();
  p.txBytes = 0;
}

LineSettings line() {
  std::lock_guard<std::mutex> l(P().mx);
  return P().line;
}

void inject_line_error(uint32_t bits) {
  {
    std::lock_guard<std::mutex> l(P().mx);
    if (!P().open) return;
    P().errors.push_back(bits);
  }
  if (os::running()) os::raise_vector(kSccVector);
}

uint64_t dropped_output_bytes() {
  std::lock_guard<std::mutex> l(P().mx);
  return P().dropped;
}

}  // namespace serial
