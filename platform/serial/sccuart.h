// The processor's serial controller in UART mode ("SCCUART"), as the firmware's serial link
// calls it: opened by name through the BIOS, then a function table (open, settings, start,
// write, close) and callbacks into the link (alloc, free, error, received, sent). The driver's
// interrupt process, which the link creates, runs every callback.
//
// On the host the port is a pseudo-terminal (its path is told at start-up) or, with a device
// path, a real serial device set to the line settings the firmware asks for. The kernel watches
// the port (os::watch_fd): the driver's interrupt is raised when data can be read or a write
// finished.
//
// Without handshake a UART sends whatever the peer does: a pseudo-terminal whose reader stops
// would hold output back for ever, so output the port has not taken within kStallMs is dropped,
// as a line nobody listens to loses it; from then on, until the port takes something again, the
// line is stalled and what comes is dropped at once unless the port takes it there and then.
// Received data waits in the port while the link holds the flow (tag kTagHandshake 1) or has no
// message free, so the peer is held back, not the receiver.
#pragma once

#include <cstdint>
#include <string>

// BIOS access to installed drivers.
inline constexpr long kBiosIdentify = 1;     // returns the driver's kind
inline constexpr long kBiosFunctions = 2;    // *(const SCCUART_FUNCTIONS**)arg := the table
inline constexpr long kBiosKindSerial = 0x5343;
long biosOpen(const char* name);             // a handle, or -1 for a driver that is not there
long biosCall(long handle, long request, void* arg);

// Tags of the settings list ({tag, value} pairs ended by kTagEnd).
inline constexpr intptr_t kTagBaud = 0x1000;
inline constexpr intptr_t kTagRxBlock = 0x1002;
inline constexpr intptr_t kTagDataBits = 0x1003;
inline constexpr intptr_t kTagStopBits = 0x1004;
inline constexpr intptr_t kTagParity = 0x1005;       // 'N', 'O' or 'E'
inline constexpr intptr_t kTagEndChar = 0x1006;
inline constexpr intptr_t kTagHandshake = 0x1100;    // 1 holds the peer back, 0 lets it go on
inline constexpr intptr_t kTag1101 = 0x1101;
inline constexpr intptr_t kTagEnd = -1;

inline constexpr long kSccBusy = 12;   // write: no room, wait for a sent message
inline constexpr uint32_t kSccVector = 0x28;

// Line errors the error callback reports.
inline constexpr uint32_t kSccParityError = 0x10001;
inline constexpr uint32_t kSccFramingError = 0x10002;
inline constexpr uint32_t kSccOverrun = 0x10004;
inline constexpr uint32_t kSccBreak = 0x10008;

struct SCC_CALLBACKS {
  // A receive message: returns its token and data area and capacity; null when none is free.
  void* (*alloc)(void* context, uint8_t** data, uint32_t* capacity);
  void (*free)(void* context, void* message);
  void (*error)(void* context, uint32_t bits);
  void (*received)(void* context, void* message, uint32_t length);
  void (*sent)(void* context, void* message);
};

struct SCC_PROCESS {
  const char* name;
  void (*entry)();
  int priority;
  uint32_t vector;
};

struct SCC_PROCESSES {
  uint32_t count;
  SCC_PROCESS process[2];
};

struct SCCUART_FUNCTIONS {
  long (*ddOpen)(uint32_t unit, uint32_t bufferBytes, void* context, const SCC_CALLBACKS* callbacks,
                 SCC_PROCESSES* processes);
  long (*ddSetConf)(uint32_t unit, const intptr_t* list);
  long (*ddStart)(uint32_t unit);
  // 0: the driver owns message until it calls sent (or free at close); kSccBusy: no room.
  long (*ddWrite)(uint32_t unit, const uint8_t* data, uint32_t length, void* message);
  long (*ddClose)(uint32_t unit);
};

namespace serial {

inline constexpr uint32_t kUnit = 1;       // the one UART unit on the board
inline constexpr uint32_t kStallMs = 2000;

struct Config {
  std::string device;   // empty: a new pseudo-terminal
};

// Opens the port before the firmware starts. Returns "" or why it could not be opened.
std::string configure(const Config& cfg);
// The path a client opens: the pseudo-terminal's slave or the device.
std::string path();
// Closes the port and ends its watches.
void reset();

// The line as the firmware last set it.
struct LineSettings {
  long baud = 0;
  int dataBits = 0;
  int stopBits = 0;
  char parity = 0;
  long handshake = 0;
};
LineSettings line();

// Tests: a line error as the controller would report it; bytes dropped from stalled output.
void inject_line_error(uint32_t bits);
uint64_t dropped_output_bytes();

}  // namespace serial
