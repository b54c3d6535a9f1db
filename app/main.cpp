// kz720: the receiver's firmware on a simulated board.
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/usage.h"
#include "DrvModule/lanmodule.h"
#include "OSLayer/loadgauge.h"
#include "Scpi/parser.h"
#include "RxLayer/ownports.h"
#include "Startup/startup.h"
#include "WebServer/websi.h"
#include "database/container/containerhooks.h"
#include "board/board.h"
#include "devices/capturefile.h"
#include "devices/faults/boardfaults.h"
#include "devices/population.h"
#include "devices/statefile.h"
#include "inet/inet.h"
#include "scene/scene.h"
#include "serial/sccuart.h"
#include "kernel/hostio.h"
#include "kernel/os.h"
#include "modimage/modimages.h"

namespace {

// The exit status when a port cannot be opened (also for want of descriptors or address space) or
// the state directory or replay capture is another kz720's; a fatal error of the firmware, and
// memory the host refuses later, end with it too.
constexpr int kPortFailed = 3;
// How long after the stop signal the end waits for the log's reader to take what the log still
// holds, and when it leaves a log writer that has not ended yet: counted from the signal, whatever
// the rest of the stop took. What follows, the program's end (its threads and memory given back to
// the host), takes 10 ms of the processor, 50 to 150 ms in an AddressSanitizer build (its run-time
// unregisters every global and a far larger memory goes back), and as many times that as there are
// busy programs on a shared core: 0.2 s and 0.85 s beside twelve busy loops. It has the rest of
// the 2 s within which a stop ends, whatever the reader does.
// (gcc tells AddressSanitizer by the macro, clang before 15 only by the feature test.)
#if defined(__SANITIZE_ADDRESS__)
#define KZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KZ_ASAN 1
#endif
#endif
#if defined(KZ_ASAN)
constexpr auto kLogFlush = std::chrono::milliseconds(800);
constexpr auto kLogLast = std::chrono::milliseconds(900);
#else
constexpr auto kLogFlush = std::chrono::milliseconds(1500);
constexpr auto kLogLast = std::chrono::milliseconds(1600);
#endif
// Until when after the stop signal the stop waits for the replay capture's writer to write what it
// still holds (4 MiB at most: a disk that keeps up takes it at once); later, what is written is
// told as what the capture holds.
constexpr auto kCaptureLast = kLogFlush;

struct Options {
  uint32_t busClock = 66'000'000;
  std::string scene;
  std::string serial;   // empty: a pseudo-terminal
  std::string listen = "127.0.0.1";
  uint32_t portOffset = 0;
  bool quiet = false;
  std::string stateDir;
  std::vector<devices::BoardFault> faults;
  std::string replayCapture;
  int hostCpu = -1;
  int cpuUseS = -1;   // --cpu-use: -1 not counted, 0 at the stop only
};

// A decimal number up to `max`; checked before narrowing, so nothing wraps into range.
bool ParseNumber(const char* s, unsigned long max, uint32_t& out) {
  char* end = nullptr;
  unsigned long v = std::strtoul(s, &end, 10);
  if (!*s || *end || v > max) return false;
  out = uint32_t(v);
  return true;
}

// What the program writes meets whatever the host does to it as a write that fails: a log reader
// that has gone (SIGPIPE) or a closed descriptor loses lines, and a file grown to the host's
// file-size limit (SIGXFSZ, ulimit -f: the write fails with EFBIG) is told and survived as on a
// full disk; either signal's default would end the receiver. A standard descriptor the program
// came without is opened on /dev/null, so that no socket or file made later takes its number and
// gets the log.
void KeepWritesHarmless() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd)
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) ::open("/dev/null", O_RDWR);
}

// Returns -1 to go on, otherwise the exit status.
int Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option's value follows it, or is joined to it by "=" (--port-offset=100).
    std::string joined;
    bool hasJoined = false;
    if (const size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      joined = a.substr(eq + 1);
      a.resize(eq);
      hasJoined = true;
    }
    auto value = [&](const char*& v) {
      if (hasJoined) {
        v = joined.c_str();
        return true;
      }
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    const char* v = nullptr;
    if (hasJoined && (a == "--help" || a == "--version" || a == "--any-destination" || a == "--quiet" ||
                      a == "--service")) {
      std::fprintf(stderr, "kz720: %s takes no value\n", a.c_str());
      return 2;
    }
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("kz720 %s\n", KZ720_VERSION);
      return 0;
    } else if (a == "--scene") {
      if (!value(v)) {
        std::fprintf(stderr, "kz720: --scene needs a file\n");
        return 2;
      }
      o.scene = v;
    } else if (a == "--state") {
      if (!value(v) || !*v) {
        std::fprintf(stderr, "kz720: --state needs a directory\n");
        return 2;
      }
      o.stateDir = v;
    } else if (a == "--serial") {
      if (!value(v) || !*v) {
        std::fprintf(stderr, "kz720: --serial needs a device path\n");
        return 2;
      }
      o.serial = v;
    } else if (a == "--listen") {
      uint32_t ip = 0;
      if (!value(v) || !inet::parse_ip(v, &ip)) {
        std::fprintf(stderr, "kz720: --listen needs a dotted IPv4 address\n");
        return 2;
      }
      o.listen = v;
    } else if (a == "--port-offset") {
      if (!value(v) || !ParseNumber(v, 50000, o.portOffset)) {
        std::fprintf(stderr, "kz720: --port-offset needs a number from 0 to 50000\n");
        return 2;
      }
    } else if (a == "--any-destination") {
      CDestinationList::m_bAnyDestination = true;
    } else if (a == "--fault") {
      devices::BoardFault f;
      std::string why = "--fault needs a fault";
      if (!value(v) || !devices::ParseBoardFault(v, f, why)) {
        std::fprintf(stderr, "kz720: %s\n", why.c_str());
        return 2;
      }
      o.faults.push_back(f);
    } else if (a == "--cpu") {
      uint32_t cpu = 0;
      if (!value(v) || !ParseNumber(v, 0x7FFFFFFFul, cpu) || !os::host_cpu_usable(int(cpu))) {
        std::fprintf(stderr, "kz720: --cpu needs the number of a host core this program may use\n");
        return 2;
      }
      o.hostCpu = int(cpu);
    } else if (a == "--cpu-use") {
      uint32_t s = 0;
      if (!value(v) || !ParseNumber(v, 3600, s)) {
        std::fprintf(stderr, "kz720: --cpu-use needs a number of seconds from 0 to 3600\n");
        return 2;
      }
      o.cpuUseS = int(s);
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a == "--replay-capture") {
      if (!value(v) || !*v) {
        std::fprintf(stderr, "kz720: --replay-capture needs a file\n");
        return 2;
      }
      o.replayCapture = v;
    } else if (a == "--service") {
      CParser::SetServiceDefault(true);
    } else if (a == "--bus-clock") {
      // The firmware reads the clock as a signed word: above 2^31 - 1 its time base would not
      // match the kernel's.
      if (!value(v) || !ParseNumber(v, 0x7FFFFFFFul, o.busClock) || o.busClock < 4'000'000) {
        std::fprintf(stderr, "kz720: --bus-clock needs a frequency in Hz from 4000000 to 2147483647\n");
        return 2;
      }
    } else {
      std::fprintf(stderr, "kz720: unknown option %s\nkz720 --help lists the options\n", argv[i]);
      return 2;
    }
  }
  return -1;
}

// Fills the module EEPROMs from the state directory. A part's file is written again whenever the
// firmware has finished an update of its module data (devices::eeprom_commit), never in between.
// A file that cannot be used is kept aside (NAME.damaged) before the defaults take its place.
void KeepState(const devices::hostfile::Directory& dir, devices::BoardDevices& board) {
  namespace sf = devices::statefile;
  sf::RemoveTemporaries(dir);
  for (int slot = 0; slot < devices::BoardDevices::kSlots; ++slot) {
    devices::EepromBase* part = board.Module(slot);
    if (part == nullptr) continue;
    const sf::Result r = sf::LoadModule(dir, slot, *part);
    bool writeNow = r != sf::Result::Loaded;
    if (r != sf::Result::Loaded && r != sf::Result::Missing) {
      std::string why;
      const std::string kept = sf::KeepAside(dir, slot, &why);
      const std::string aside = kept.empty() ? "it cannot be kept aside (" + why + ")" : "kept as " + kept;
      os::log_write(2, "kz720: state file " + sf::PathOf(dir.Path(), slot) + ": " + sf::Describe(r) + "; " + aside +
                           ", the defaults are used\n");
      writeNow = !kept.empty();   // not over the only copy at once
    }
    // The file is written and synced on a helper thread, in the order of the commits: the
    // simulated processor never waits for the disk.
    // A failure is told once while the writes go on failing, and again after one that worked.
    auto failing = std::make_shared<std::atomic<bool>>(false);
    part->OnCommit = [dir, slot, part, failing] {
      os::host_async([dir, slot, failing, file = sf::Encode(part->Type(), slot, part->Bytes())] {
        std::string why;
        const bool written = sf::Write(dir, slot, file, &why);
        // Through the log's buffer: a reader that takes nothing never holds up the later writes.
        if (!written && !failing->exchange(true))
          os::log_write(2, "kz720: state file " + sf::PathOf(dir.Path(), slot) + " cannot be written (" + why + ")\n");
        if (written) failing->store(false);
      });
    };
    // The directory holds every part from the first start on.
    if (writeNow) part->OnCommit();
  }
}

// A replay capture of another kz720's, made in the state directory while it was none's, is left
// alone: one named like a temporary stays, told; one at a slot's file name refuses the start, which
// could neither read, keep aside nor write that slot's file. -1 to go on, otherwise the exit status.
int LeaveCapturesAlone(const devices::hostfile::Directory& state) {
  namespace sf = devices::statefile;
  const std::vector<sf::Held> held = sf::HeldByOthers(state);
  for (const sf::Held& h : held) {
    if (h.temporary) continue;
    // As a state directory in use: the other program holds what this one needs.
    std::fprintf(stderr, "kz720: cannot use the state directory %s: %s: %s\n", state.Path().c_str(),
                 state.PathOf(h.name).c_str(), sf::HeldText(h.holder).c_str());
    return kPortFailed;
  }
  for (const sf::Held& h : held)
    std::fprintf(stderr, "kz720: %s is left as it is: %s\n", state.PathOf(h.name).c_str(), sf::HeldText(h.holder).c_str());
  return -1;
}

// The SCPI port the LAN module will listen on: the one stored in the mainboard's module data (from
// the state directory, if any, else the built-in image), or the default.
uint16_t StoredScpiPort(const devices::hostfile::Directory& stateDir) {
  const modimage::Image* im = modimage::Find("mainboard");
  if (im == nullptr) return uint16_t(CRemoteIFEthernet::kDefaultPort);
  devices::EepromBase part(int(im->eepromType));
  part.Load(im->data, im->length);
  if (stateDir.IsOpen()) devices::statefile::LoadModule(stateDir, int(im->slot), part);
  uint32_t len = 0;
  const long at = devices::statefile::FindBlock(part.Bytes(), CRemoteIFEthernet::kBlockLan, &len);
  if (at < 0 || len < 12) return uint16_t(CRemoteIFEthernet::kDefaultPort);
  const uint8_t* p = &part.Bytes()[size_t(at) + 8];
  return uint16_t(p[0] | p[1] << 8);   // the listener takes the low 16 bits of the stored word
}

// Tries every port the receiver will listen on, and that no two of them fall on the same host
// port; the first that cannot be opened, in plain words.
std::string CheckPorts(const std::array<OwnPort, 5>& ports) {
  std::array<uint16_t, 5> host{};
  for (size_t i = 0; i < ports.size(); ++i) {
    const std::string why = inet::check_listen(ports[i].port, &host[i]);
    if (!why.empty()) return std::string("cannot open the ") + ports[i].name + " port on " + why;
    for (size_t j = 0; j < i; ++j) {
      if (host[j] != host[i]) continue;
      // The port that the stored LAN port put there (SCPI or measured data) is the one that
      // cannot open.
      const bool movedHere = i == 1 || i == 2;
      const OwnPort& lan = movedHere ? ports[i] : ports[j];
      const OwnPort& other = movedHere ? ports[j] : ports[i];
      return std::string("cannot open the ") + lan.name + " port on " + inet::config().listenAddress + " port " +
             std::to_string(host[i]) + ": the receiver's " + other.name + " port is there too (the stored LAN port is " +
             std::to_string(ports[1].port) + ")";
    }
  }
  return "";
}

// The first of the ports that has never taken connections yet; null once all have. (One whose
// listener serves a client that came at once may have stopped listening again.)
const OwnPort* NotListening(const std::array<OwnPort, 5>& ports) {
  for (const OwnPort& p : ports)
    if (!inet::has_listened(p.port)) return &p;
  return nullptr;
}

// Takes the state directory for this run: with a second kz720 on it, the last writer would win and
// the other's acknowledged changes would be lost. -1 to go on, otherwise the exit status.
int LockStateDir(const devices::hostfile::Directory& state) {
  const devices::statefile::DirLock l = devices::statefile::LockDir(state);
  const std::string& dir = state.Path();
  switch (l.result) {
    case devices::statefile::DirLock::Taken: return -1;
    case devices::statefile::DirLock::InUse:
      // As a taken port: the other program holds what this one needs.
      if (l.holder > 0)
        std::fprintf(stderr, "kz720: cannot use the state directory %s: kz720 process %ld keeps its state there\n",
                     dir.c_str(), l.holder);
      else
        std::fprintf(stderr, "kz720: cannot use the state directory %s: another kz720 keeps its state there\n",
                     dir.c_str());
      return kPortFailed;
    case devices::statefile::DirLock::Unsupported:
      std::fprintf(stderr, "kz720: state directory %s cannot be locked (%s): a second kz720 on it is not noticed\n",
                   dir.c_str(), l.why.c_str());
      return -1;
    default:
      std::fprintf(stderr, "kz720: state directory %s cannot be used: %s\n", dir.c_str(), l.why.c_str());
      return 2;
  }
}

// Descriptors that the start has open at once at most beside the standard three, the state
// directory's and the replay capture's: the kernel's epoll set and wake-up, the serial line's
// pseudo-terminal pair, and the firmware's sockets: the five listeners, the simulated ICMP
// socket's pair, and one of those the start makes and closes again (the look at each port, the
// interface settings). The firmware's are kept as spares from its first process on until the
// start is over: clients that connect to the first listeners meanwhile cannot take what the
// later ones need. The receiver also keeps room for a few clients: a start that leaves none
// serves nobody.
constexpr int kStartSockets = 8;
constexpr int kStartDescriptors = 4 + kStartSockets;
constexpr int kClientRoom = 8;
// The spares: those sockets, and the ICMP pair that the client watchdog makes and closes again
// whenever it looks for a link interface (the fast start runs through many such looks). Taken
// from the clients' room while the start runs.
constexpr int kStartSpares = kStartSockets + 2;

// The descriptor numbers that the host lets this program use (ulimit -n): 0 for as many as it
// could ever need.
rlim_t DescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > 65536) return 0;
  return rl.rlim_cur;
}

// The descriptors this run needs: the least limit that leaves room for the run's own beside those
// it was started with that are numbered below that limit (each takes a number the limit allows),
// so the limit named is the one that starts, whatever the limit now.
long DescriptorsNeeded(const Options& o, rlim_t limit) {
  long own = kStartDescriptors + kClientRoom;
  if (!o.serial.empty()) own -= 1;                // the device, where a pseudo-terminal is a pair
  if (!o.stateDir.empty()) own += 4;              // the directory, its lock, the lock file, a write's file
  if (!o.replayCapture.empty()) own += 1;
  std::vector<long> open;                         // the standard three among them (KeepWritesHarmless)
  for (rlim_t fd = 0; fd < std::max<rlim_t>(limit, 1024); ++fd)
    if (::fcntl(int(fd), F_GETFD) >= 0) open.push_back(long(fd));
  long need = own;
  for (;;) {
    const long below = std::lower_bound(open.begin(), open.end(), need) - open.begin();
    if (own + below <= need) return need;
    need = own + below;
  }
}

// Too low a descriptor limit ends the start at once, in plain words, rather than leaving it to
// wait for sockets the host never gives. -1 to go on, otherwise the exit status.
int CheckDescriptorLimit(const Options& o) {
  const rlim_t limit = DescriptorLimit();
  if (limit == 0) return -1;
  const long need = DescriptorsNeeded(o, limit);
  if (long(limit) >= need) return -1;
  std::fprintf(stderr,
               "kz720: the descriptor limit (ulimit -n) of %lu is too low: the receiver needs %ld for its ports, files "
               "and a few clients; start it with ulimit -n %ld or more\n",
               (unsigned long)limit, need, need);
  return kPortFailed;
}

// The address space the host lets this program take (ulimit -v), in bytes: 0 for no limit.
unsigned long long AddressSpaceLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return rl.rlim_cur;
}

// What the program holds now, in bytes: 0 when it cannot tell.
unsigned long long AddressSpaceHeld() {
  unsigned long long pages = 0;
  FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
  std::fclose(f);
  return pages * (unsigned long long)sysconf(_SC_PAGESIZE);
}

// What the receiver may take beyond what the program holds when it looks:
// - the threads the start makes: the simulated processor, the log's writer, a helper for the
//   host's slow calls, and the replay capture's writer;
// - the stacks of the 53 processes the start makes, three of them asking for more than the least:
//   the root process 6000 bytes, the protocol input 8000, the echo task 10000;
// - the firmware's signal pool at its whole size and the one extension its error handler may add
//   (the instrument's memory), and the rest of the heap: measured on the optimised build, the
//   program holds 27 MiB when it looks, 95 MiB once it runs, 127 MiB at most over the end-to-end
//   tests;
// - every client place: nine SCPI sessions of two processes and about 1.5 MiB each, the web
//   server's connections and its 503 answers, and the room the kernel keeps beside a client's
//   process (os::kRoomBesideAClient).
constexpr int kStartThreads = 3;
constexpr int kStartProcesses = 53;
constexpr std::size_t kStartLargerStacks[] = {6000, 8000, 10000};
constexpr unsigned long long kHeapBesideThePool = 40ull << 20;
constexpr int kScpiSessions = 9;
constexpr unsigned long long kSessionHeap = 2ull << 20;
constexpr std::size_t kSessionStack = 4000;   // the input process's; the output process gets the least
constexpr unsigned long long kWebConnectionHeap = 256ull << 10;
constexpr std::size_t kWebStack = 4000;

unsigned long long AddressSpaceNeeded(const Options& o, unsigned long long held) {
  std::size_t threadStack = 0, guard = 0;
  pthread_attr_t a;
  if (pthread_getattr_default_np(&a) == 0) {
    pthread_attr_getstacksize(&a, &threadStack);
    pthread_attr_getguardsize(&a, &guard);
    pthread_attr_destroy(&a);
  }
  const unsigned long long thread = threadStack + std::max<std::size_t>(guard, size_t(sysconf(_SC_PAGESIZE)));
  unsigned long long n = held + thread * (kStartThreads + (o.replayCapture.empty() ? 0 : 1));
  n += (kStartProcesses - std::size(kStartLargerStacks)) * os::process_address_space(0);
  for (std::size_t s : kStartLargerStacks) n += os::process_address_space(s);
  n += os::Config{}.poolBytes + kEmergencyExtension + kHeapBesideThePool;
  n += kScpiSessions * (os::process_address_space(kSessionStack) + os::process_address_space(0) + kSessionHeap);
  n += (Websi::kMaxConnections + Websi::kMaxRefusals) * (os::process_address_space(kWebStack) + kWebConnectionHeap);
  return n + os::kRoomBesideAClient;
}

// Too low an address-space limit ends the start at once, in plain words, as too low a descriptor
// limit does. -1 to go on, otherwise the exit status.
int CheckAddressSpace(const Options& o) {
  const unsigned long long limit = AddressSpaceLimit(), held = AddressSpaceHeld();
  if (limit == 0 || held == 0) return -1;
  // In whole MiB, as a user would give it.
  const unsigned long long needKb = (AddressSpaceNeeded(o, held) + (1ull << 20) - 1) >> 20 << 10;
  if (limit / 1024 >= needKb) return -1;
  std::fprintf(stderr,
               "kz720: the address-space limit (ulimit -v) of %llu kB is too low: the receiver needs %llu kB for its "
               "processes, its memory and its clients; start it with ulimit -v %llu or more\n",
               limit / 1024, needKb, needKb);
  return kPortFailed;
}

// Memory or a thread that the host refuses later (an address-space limit lowered after the look)
// ends the receiver in plain words, as a fatal error does, rather than with an abort.
std::terminate_handler gTerminate = nullptr;

[[noreturn]] void OnTerminate() {
  const char* what = nullptr;
  try {
    if (std::exception_ptr e = std::current_exception()) std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    what = "memory";
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::resource_unavailable_try_again || e.code() == std::errc::not_enough_memory)
      what = "a thread";
  } catch (...) {
  }
  if (what == nullptr) {
    if (gTerminate != nullptr) gTerminate();
    std::abort();
  }
  // Written at once, with nothing more to allocate: the refusal may have come inside the log's
  // own work.
  const unsigned long long limit = AddressSpaceLimit();
  char line[200];
  const int n = limit != 0 ? std::snprintf(line, sizeof line,
                                           "kz720: the host refused %s under the address-space limit (ulimit -v) of "
                                           "%llu kB; stopping\n", what, limit / 1024)
                           : std::snprintf(line, sizeof line, "kz720: the host refused %s; stopping\n", what);
  if (n > 0) {
    const ssize_t told = ::write(STDERR_FILENO, line, std::min<size_t>(size_t(n), sizeof line - 1));
    (void)told;
  }
  std::_Exit(kPortFailed);
}

// A socket refused for want of a descriptor during the start, in plain words.
std::string DescriptorsRanOut(int err, const std::string& what) {
  const std::string refused = "the host refused " + what + " during the start (" + std::strerror(err) + ")";
  if (err == ENFILE) return "the host has no descriptor left for any program: " + refused;
  const rlim_t limit = DescriptorLimit();
  return "the descriptor limit (ulimit -n)" + (limit != 0 ? " of " + std::to_string(limit) : std::string()) +
         " is too low: " + refused;
}

// What the replay capture must never be, whatever its kind: the scene file the receiver read (by
// device and inode: any name of it), and a name a receiver keeps in a state directory, this run's
// or another's. "" when it may be taken.
std::string NoCapture(const Options& o, const struct stat* scene, int dirFd, const std::string& name,
                      const struct stat* st) {
  if (scene != nullptr && st != nullptr && st->st_dev == scene->st_dev && st->st_ino == scene->st_ino)
    return "it is the scene file (--scene)";
  return devices::statefile::KeptThere(dirFd, name, o.stateDir);
}

int CaptureRefused(const std::string& path, const std::string& why, int status = 2) {
  std::fprintf(stderr, "kz720: replay capture file %s cannot be written: %s\n", path.c_str(), why.c_str());
  return status;
}

// Until the main loop waits for a stop, a thread of its own does: a stop asked for during the
// start, which may wait for a file the user named (a scene on a FIFO, a slow disk), ends the
// program there with status 0. Nothing is half made then: no firmware process runs yet, and the
// state files are written whole or not at all.
class StartStopWatch {
 public:
  StartStopWatch() : m_Thread([this] { Watch(); }) {}
  ~StartStopWatch() { HandOver(); }
  // The main loop takes the stop signals from here on; one that came meanwhile waits for it.
  void HandOver() {
    m_bDone = true;
    if (m_Thread.joinable()) m_Thread.join();
  }

 private:
  void Watch() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    while (!m_bDone) {
      timespec tick{0, 20'000'000};
      const int sig = sigtimedwait(&stop, nullptr, &tick);
      if (sig == SIGINT || sig == SIGTERM) {
        static const char kStopped[] = "kz720: stopped during the start\n";
        const ssize_t told = ::write(STDERR_FILENO, kStopped, sizeof kStopped - 1);
        (void)told;
        ::_exit(0);
      }
    }
  }
  std::atomic<bool> m_bDone{false};
  std::thread m_Thread;
};

// A stop asked for while the program still loads waits, blocked, for the main loop, which takes
// it at once: left to its default action it would end the program without a clean end.
[[gnu::constructor(101)]] void BlockStopSignalsFromTheStart() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // One heap for every thread: the host's allocator would reserve 64 MiB of address space for each
  // thread's own, and the simulated processor makes nearly every allocation anyway.
  mallopt(M_ARENA_MAX, 1);
  gTerminate = std::set_terminate(&OnTerminate);
  KeepWritesHarmless();
  Options opt;
  int rc = Parse(argc, argv, opt);
  if (rc >= 0) return rc;
  if ((rc = CheckDescriptorLimit(opt)) >= 0) return rc;
  if ((rc = CheckAddressSpace(opt)) >= 0) return rc;
  StartStopWatch startWatch;

  struct stat sceneFile {};
  bool sceneKnown = false;
  if (!opt.scene.empty()) {
    std::string err;
    if (!scene::Current().Load(opt.scene, err)) {
      // The file is named once: the reason may name it already.
      if (err.find(opt.scene) == std::string::npos) err = "scene " + opt.scene + ": " + err;
      std::fprintf(stderr, "kz720: %s\n", err.c_str());
      return 2;
    }
    sceneKnown = ::stat(opt.scene.c_str(), &sceneFile) == 0;
  }

  // Opened before anything starts, so that a path that cannot be written is told at once; made if
  // missing but not emptied yet: a start refused later leaves what it holds alone.
  std::unique_ptr<devices::CaptureFile> capture;
  std::string refused;
  const auto forbidden = [&opt, scene = sceneKnown ? &sceneFile : nullptr](int dirFd, const std::string& name,
                                                                           const struct stat* st) {
    return NoCapture(opt, scene, dirFd, name, st);
  };
  if (!opt.replayCapture.empty() &&
      (capture = devices::CaptureFile::Open(opt.replayCapture, refused, forbidden)) == nullptr)
    return CaptureRefused(opt.replayCapture, refused);

  // The state directory is the one DIR names now, for the whole run: every state file is named
  // relative to it, so a rename of DIR or a link put at its path later moves none of the writes.
  devices::hostfile::Directory stateDir;
  if (!opt.stateDir.empty()) {
    const std::string why = devices::statefile::OpenDir(opt.stateDir, stateDir);
    if (!why.empty()) {
      std::fprintf(stderr, "kz720: state directory %s cannot be used: %s\n", opt.stateDir.c_str(), why.c_str());
      return 2;
    }
    if ((rc = LockStateDir(stateDir)) >= 0) return rc;
    if ((rc = LeaveCapturesAlone(stateDir)) >= 0) return rc;
  }
  // As a state directory in use (told first, when both are): the other program holds what this
  // one needs.
  if (capture != nullptr && !capture->Lock(refused)) return CaptureRefused(opt.replayCapture, refused, kPortFailed);

  // Every thread inherits the blocked stop signals; only this one waits for them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  inet::Config ic;
  ic.listenAddress = opt.listen;
  ic.portOffset = int(opt.portOffset);
  ic.quiet = opt.quiet;
  inet::configure(ic);
  // A port that the host will not give is told in plain words before anything starts.
  const std::array<OwnPort, 5> ports = OwnPorts(StoredScpiPort(stateDir));
  std::string why = CheckPorts(ports);
  if (!why.empty()) {
    std::fprintf(stderr, "kz720: %s\n", why.c_str());
    return kPortFailed;
  }

  serial::Config sc;
  sc.device = opt.serial;
  why = serial::configure(sc);
  if (!why.empty()) {
    std::fprintf(stderr, "kz720: cannot open the serial port: %s\n", why.c_str());
    return kPortFailed;
  }

  // Emptied only now, once nothing else can refuse the start: a second kz720 refused for its
  // state directory or a port leaves the first one's capture alone.
  if (capture != nullptr && !capture->Empty(why)) return CaptureRefused(opt.replayCapture, why);

  os::Config kc;
  kc.timebaseFreq = opt.busClock / 4;
  kc.quiet = opt.quiet;
  kc.keepBuffersAtShutdown = true;   // the program ends after the kernel
  kc.fastStart = true;               // the bring-up runs through the board's time without waiting
  kc.hostCpu = opt.hostCpu;
  kc.cpuUse = opt.cpuUseS >= 0;
  // From here on the log is written by a thread of its own: a reader that stops reading (a pager
  // left unscrolled) loses lines, and never holds up the simulated processor.
  os::log_start();
  os::boot(kc);
  if (opt.hostCpu >= 0) os::log("the simulated processor runs on host core %d", opt.hostCpu);
  board::Config bc;
  bc.busClock = opt.busClock;
  board::init(bc);
  devices::BoardDevices boardDevices;
  boardDevices.Attach();
  // Every module carries its identity and calibration data in its EEPROM.
  for (uint32_t i = 0; i < modimage::kImageCount; ++i)
    if (auto* part = boardDevices.Module(int(modimage::kImages[i].slot)))
      part->Load(modimage::kImages[i].data, modimage::kImages[i].length);
  // The descriptor a stored change is written with (counted in the need) is kept for it, whatever
  // clients hold.
  if (stateDir.IsOpen()) {
    os::keep_spares(os::Spare::Write, 1);
    KeepState(stateDir, boardDevices);
  }
  boardDevices.PlugIfDsp(&scene::Current());
  for (const devices::BoardFault& f : opt.faults) devices::ApplyBoardFault(boardDevices, f);
  // Written by a thread of its own as it comes (readable while the receiver runs): the simulated
  // processor waits for the disk only while a disk that does not keep up holds 4 MiB.
  if (capture != nullptr)
    boardDevices.streams.replayInput.SetTap(
        [file = capture.get()](const uint8_t* p, uint32_t n) { file->Append(p, n); });

  startWatch.HandOver();
  std::vector<uint32_t> pids(count_blocks_size);
  os::keep_spares(os::Spare::Start, kStartSpares);
  create_children(pids.data(), pids.size());
  const std::string serialPath = serial::path();
  os::log("serial line (SCPI over RS-232) at %s", serialPath.c_str());
  // With --quiet the ready line is the only one: it names SCPI and the serial line then.
  const std::string serialToo = opt.quiet && !serialPath.empty() ? ", serial line at " + serialPath : "";

  // "running" once every listener takes connections, with the address where a browser finds the
  // web pages: a client that connects on seeing it is served. Told with --quiet too, and last of
  // the start-up lines: after the board's own "started in" line.
  const auto startedAt = std::chrono::steady_clock::now();
  auto usedSince = startedAt;
  auto logUse = [&usedSince] {
    const auto now = std::chrono::steady_clock::now();
    const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(now - usedSince).count();
    // One write: the lines stay together in the log.
    std::string text;
    for (const std::string& line : os::cpu_use_lines(os::cpu_use(true), uint64_t(wall))) text += "kz720: " + line + "\n";
    os::log_write(2, text);
    usedSince = now;
  };
  bool ready = false, toldWaiting = false, toldStarting = false;
  // The end of any static process ends the whole system.
  int status = 0;
  std::chrono::steady_clock::time_point stopAsked;
  for (;;) {
    if (!ready) {
      std::string what;
      if (const int err = inet::descriptors_short(&what)) {
        stopAsked = std::chrono::steady_clock::now();
        os::log_write(2, "kz720: " + DescriptorsRanOut(err, what) + "; stopping\n");
        status = kPortFailed;
        break;
      }
      if (const OwnPort* missing = NotListening(ports)) {
        if (!toldWaiting && std::chrono::steady_clock::now() - startedAt > std::chrono::seconds(30)) {
          os::log("still waiting for the %s port (%u) to listen", missing->name, unsigned(missing->port));
          toldWaiting = true;
        }
      } else if (!os::start_completed()) {
        if (!toldStarting && std::chrono::steady_clock::now() - startedAt > std::chrono::seconds(30)) {
          os::log("still waiting for the board's start to complete");
          toldStarting = true;
        }
      } else {
        // What the start kept for its sockets is for the clients from now on.
        os::drop_spares(os::Spare::Start);
        // The serial path (--serial) may be long: the line is built, not cut to a buffer.
        const std::string scpiToo =
            opt.quiet ? ", SCPI at " + opt.listen + ":" + std::to_string(inet::host_port(ports[1].port)) : "";
        os::log_write(2, "kz720: running (bus clock " + std::to_string(opt.busClock) + " Hz), web pages at http://" +
                             opt.listen + ":" + std::to_string(inet::host_port(Websi::kPort)) + "/" + scpiToo +
                             serialToo + "; stop with Ctrl-C\n");
        ready = true;
      }
    }
    // Until then the listeners are looked at often: the line should follow the last one closely.
    timespec tick{0, ready ? 200'000'000 : 10'000'000};
    int sig = sigtimedwait(&stop, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) {
      stopAsked = std::chrono::steady_clock::now();
      os::log("stopping");
      break;
    }
    if (opt.cpuUseS > 0 && std::chrono::steady_clock::now() - usedSince >= std::chrono::seconds(opt.cpuUseS)) logUse();
    bool allAlive = true;
    for (uint32_t pid : pids) allAlive = allAlive && os::process_alive(pid);
    if (!allAlive) {
      stopAsked = std::chrono::steady_clock::now();
      os::log("a static process ended; stopping");
      status = 1;
      break;
    }
  }
  if (opt.cpuUseS >= 0) logUse();
  os::shutdown();
  // The firmware's processes were killed, not stopped by their users: a stretch of shedding still
  // under way is ended here, so that the log's last total of each user is the whole one.
  CShedCount::EndAll("the receiver stops");
  serial::reset();
  inet::reset();
  if (capture != nullptr) {
    boardDevices.streams.replayInput.SetTap(nullptr);
    capture->Finish(stopAsked + kCaptureLast);
    const devices::ReplayInput::Stats st = boardDevices.streams.replayInput.GetStats();
    char line[256];
    std::snprintf(line, sizeof line, "kz720: replay input took %llu bytes: %llu frames, %llu bytes skipped, %llu bad lengths",
                  (unsigned long long)st.bytes, (unsigned long long)st.frames, (unsigned long long)st.garbage,
                  (unsigned long long)st.badLength);
    // A capture cut short is told beside the counts it falls short of.
    const std::string shortfall = capture->Shortfall();
    os::log_write(2, line + (shortfall.empty() ? "" : "; " + shortfall) + "\n");
  }
  boardDevices.Detach();
  board::reset();
  // What the log still holds goes out until 1.5 s after the stop signal, unless its reader takes
  // nothing: the stop does not wait for it.
  os::log_stop_by(stopAsked + kLogFlush, stopAsked + kLogLast);
  return status;
}
