/*
 * Checks a destination against the client's own address, unless a process-wide switch allows any.
 */
#include "Remote/destpolicy.h"

#include <atomic>

namespace {
std::atomic<bool> g_bAnyDestination{false};
}

void SetAnyDestinationAllowed(bool allowed) { g_bAnyDestination = allowed; }

bool AnyDestinationAllowed() { return g_bAnyDestination; }

bool DestinationAllowed(uint32_t address, uint32_t client) {
  if (g_bAnyDestination) return true;
  // 0x7F000001 >> 24 is 127.
  if ((address >> 24) == 127) return true;
  return client != 0 && address == client;
}
