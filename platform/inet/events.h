// Socket events as signals: the registrations and the kernel's watches behind them.
#pragma once

#include <cstdint>

namespace inet::events {

bool set_owner(int s, uint32_t pid);   // false: not a socket
bool set_on(int s, bool on);
uint32_t owner(int s);
// Accept and receive calls arm the socket's read event again.
void rearm(int s);
void forget(int s);
// Forgets every registration.
void stop();

}  // namespace inet::events
