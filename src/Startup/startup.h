// The kernel's static configuration and the system start: the static process table, the start
// hooks, the root process and its bring-up, the error handler.
#pragma once

#include <cstddef>
#include <cstdint>

struct StaticProcess {
  const char* name;
  void (*entry)();
  uint32_t stack;
  int priority;
};

using StartHook = void (*)();

// Static processes in creation order, and the start hooks in the order they run.
extern const StaticProcess count_blocks[];
extern const std::size_t count_blocks_size;
extern const StartHook start_hooks[];
extern const std::size_t start_hooks_size;

// Creates every static process, runs the start hooks, then starts the processes. Returns the
// pids in table order.
std::size_t create_children(uint32_t* pids, std::size_t max);

// Entry of the root process.
void kz720p1p();

class CUnit;
class CReceiver;
class CReceiverMon;
class CDataContainer;

// The receiver and the data container of the root process.
extern CReceiverMon& Receiver;
extern CDataContainer& DataContainer;

// The bring-up of the root process: the unit finds the modules, the receiver and the data
// container join and start, then the root process serves their signals. Never returns.
using BringUpCallbackType = void (*)();
[[noreturn]] void BringUpKZ9xx(CUnit& unit, CReceiver& receiver, CDataContainer& container,
                               BringUpCallbackType callback);
uint32_t SetTimeBase();
void BringUpCallback();

// The kernel's error handler: extends the pool once on exhaustion, otherwise refuses.
int errHandler(bool userCalled, uint32_t code, uint32_t extra);
int* ose_errno_ptr();

inline constexpr uint32_t kEmergencyExtension = 20'000'000;
extern bool mem_emergency_extension_used;
