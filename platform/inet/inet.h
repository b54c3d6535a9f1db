// The IP stack the firmware was written for, stood in for by the host's POSIX sockets.
//
// Sockets are small non-negative integers (-1: none). Every call returns -1 on failure and leaves
// the stack's error number (BSD numbering, below) in the calling process's errno (os::errno_ptr);
// inet::error() reads it back. Addresses and ports are in host byte order.
//
// Blocking calls (accept, connect, recv, recvfrom, send, sendto) release the CPU token while they
// wait: the host's sockets never block, and the call waits for the socket's readiness as a
// blocked process (os::wait_fd), so other processes run. Killing a process that waits in one
// unwinds it from there and shuts the socket down; a call that does not wait returns as usual to
// a killed process (a destructor may make it), which unwinds at its next wait or other kernel
// call. A socket in non-blocking mode never waits. The send and receive time-outs (kSoSndTimeo,
// kSoRcvTimeo) run on the host's clock.
//
// Binding: the address "any" means the configured listen address (default 127.0.0.1), and every
// non-zero port is the firmware's port plus the configured offset. A port that the host refuses
// (below 1024 without privileges) is bound at port + 8000 instead, and the log says so.
//
// Socket events: with the options kSoEventOwner (a process id) and kSoEvents (1) set, the stack
// tells that process about the socket with raw signals of 8 bytes {u32 number, u32 socket}:
// kEvConnRequest when a connection waits on a listening socket, kEvData when data can be read,
// kEvClosed when the peer closed, kEvFailed when the connection failed. Each event is told once;
// the next accept or receive on the socket arms it again. Owner 0 switches the events off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace inet {

// ---- configuration (set by the program before the firmware starts) -------------------------------
struct Config {
  std::string listenAddress = "127.0.0.1";   // what "any local address" binds to
  int portOffset = 0;                        // added to every non-zero port that is bound
  bool ephemeralPorts = false;               // tests: the host picks every bound port
  bool quiet = false;                        // no log lines for listeners
};
void configure(const Config& cfg);
const Config& config();
// The host port where the firmware's port `firmwarePort` was last bound: a stream socket once it
// listens, a datagram socket once it is bound (0: never).
uint16_t host_port(uint16_t firmwarePort);

// Whether a stream socket has listened on the firmware's port since the configuration (a
// listener that serves one client at a time may have closed it again meanwhile).
bool has_listened(uint16_t firmwarePort);

// Whether the firmware's port could listen now, under the configuration: "" if so (with the host
// port it would take in *hostPort), else where and why not in plain words ("127.0.0.1 port 8080:
// Address already in use"). Nothing stays bound.
std::string check_listen(uint16_t firmwarePort, uint16_t* hostPort = nullptr);

// The host's error number (EMFILE, ENFILE) of the first socket the host refused the firmware for
// want of a descriptor since the configuration, and what kind it was; 0 when none was. The
// firmware tries such a socket again later: a start short of descriptors would wait for ever.
// (An accept that finds none free is not counted: its connection waits, and a client could cause
// it.)
int descriptors_short(std::string* what = nullptr);

// ---- addresses -----------------------------------------------------------------------------------
struct Addr {
  uint32_t ip = 0;     // host order; 0 = any
  uint16_t port = 0;
};
inline constexpr uint32_t kAny = 0;
inline constexpr uint32_t kLoopback = 0x7F000001u;
inline constexpr uint32_t kBroadcast = 0xFFFFFFFFu;
// Dotted text to an address; false for anything else.
bool parse_ip(const char* text, uint32_t* ip);
std::string ip_text(uint32_t ip);
// Whether a connection to `ip` stays on the host: "any", the loopback network or an address of
// one of the host's interfaces (read, never changed). A socket bound to "any" takes those.
bool host_address(uint32_t ip);

// ---- sockets -------------------------------------------------------------------------------------
enum Type : int { kStream = 1, kDgram = 2, kRawIcmp = 3 };

int socket(Type type);
int bind(int s, const Addr& local);
// service: what the port serves, named in the log line ("SCPI", "the web pages"...).
int listen(int s, int backlog, const char* service = nullptr);
int accept(int s, Addr* peer);   // peer may be null
int connect(int s, const Addr& remote);
long recv(int s, void* buf, size_t len, int flags = 0);
long send(int s, const void* buf, size_t len, int flags = 0);
long recvfrom(int s, void* buf, size_t len, int flags, Addr* from);
long sendto(int s, const void* buf, size_t len, int flags, const Addr& to);
int shutdown(int s, int how);   // how: kShutRead, kShutWrite, kShutBoth
int close(int s);
int set_nonblocking(int s, bool on);   // the stack's FIONBIO
int local_addr(int s, Addr* a);
int peer_addr(int s, Addr* a);
// Waits until the socket has data (or a connection, or an end) or `ms` pass: 1 ready, 0 time-out.
int wait_readable(int s, uint32_t ms);
// For a listener whose accept found no descriptor free (kEMFILE, kENFILE, kENOBUFS): waits until
// a socket is closed, or 100 ms at most, as the stack's events pause for their listeners.
void await_descriptor();
// Whether the peer of a connected stream socket has closed its side, or the connection failed,
// also while data it sent still waits to be read: 1 so, 0 not, -1 no socket (a look; never waits).
int peer_closed(int s);
int error();

inline constexpr int kMsgPeek = 0x2;   // recv flag
inline constexpr int kMsgDontWait = 0x80;   // send and recv flag: never wait, take what goes now
// recv and recvfrom flag on a datagram socket: the result is the datagram's whole size, also when
// the buffer took only its first len bytes (a datagram cut short shows as a result above len).
inline constexpr int kMsgTrunc = 0x10;
inline constexpr int kShutRead = 0, kShutWrite = 1, kShutBoth = 2;

// Options: level kSolSocket or kIpProtoTcp; values are ints.
int setsockopt(int s, int level, int option, int value);
int getsockopt(int s, int level, int option, int* value);

inline constexpr int kSolSocket = 0xFFFF;
inline constexpr int kSoReuseAddr = 0x0004;
inline constexpr int kSoKeepAlive = 0x0008;
inline constexpr int kSoBroadcast = 0x0020;
inline constexpr int kSoEvents = 0x0400;      // 1: tell the owner about the socket's events
inline constexpr int kSoEvents2 = 0x1000;     // the same
inline constexpr int kSoSndBuf = 0x1001;
inline constexpr int kSoRcvBuf = 0x1002;
inline constexpr int kSoSndTimeo = 0x1005;    // milliseconds, 0 = none
inline constexpr int kSoRcvTimeo = 0x1006;    // milliseconds, 0 = none
inline constexpr int kSoError = 0x1007;       // get only: pending error number
inline constexpr int kSoEventOwner = 0x1009;  // process id that gets the events, 0 = none
inline constexpr int kIpProtoTcp = 6;
inline constexpr int kTcpNoDelay = 0x01;
inline constexpr int kTcpKeepTime = 0x04;     // keep-alive timing: accepted, the host's is kept
inline constexpr int kTcpKeepInit = 0x10;

// ---- socket event signals ------------------------------------------------------------------------
inline constexpr uint32_t kEvClosed = 0x7DFD;
inline constexpr uint32_t kEvFailed = 0x7DFE;
inline constexpr uint32_t kEvConnRequest = 0x7DFF;
inline constexpr uint32_t kEvData = 0x7E00;
inline constexpr uint32_t kEvSocketClosed = 0x7E01;   // to a process in await_descriptor

// ---- error numbers (the stack's, BSD numbering) ----------------------------------------------------
inline constexpr int kEINTR = 4;
inline constexpr int kENXIO = 6;
inline constexpr int kEBADF = 9;
inline constexpr int kEACCES = 13;
inline constexpr int kEINVAL = 22;
inline constexpr int kENFILE = 23;
inline constexpr int kEMFILE = 24;
inline constexpr int kEPIPE = 32;
inline constexpr int kEWOULDBLOCK = 35;
inline constexpr int kEINPROGRESS = 36;
inline constexpr int kEALREADY = 37;
inline constexpr int kENOTSOCK = 38;
inline constexpr int kEMSGSIZE = 40;
inline constexpr int kENOPROTOOPT = 42;
inline constexpr int kEADDRINUSE = 48;
inline constexpr int kEADDRNOTAVAIL = 49;
inline constexpr int kENETUNREACH = 51;
inline constexpr int kECONNABORTED = 53;
inline constexpr int kECONNRESET = 54;
inline constexpr int kENOBUFS = 55;
inline constexpr int kEISCONN = 56;
inline constexpr int kENOTCONN = 57;
inline constexpr int kETIMEDOUT = 60;
inline constexpr int kECONNREFUSED = 61;
inline constexpr int kEHOSTUNREACH = 65;

// Forgets every event registration and socket (program end, tests).
void reset();

}  // namespace inet
