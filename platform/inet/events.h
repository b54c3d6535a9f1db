// Socket events as signals: the registrations and the kernel's watches behind them.
#pragma once

#include <cstdint>

namespace inet::events {

bool set_owner(int s, uint32_t pid);   // false: not a socket
bool set_on(int s, bool on);
uint32_t owner(int s);
// Accept and receive calls arm the socket's read event again.
void rearm(int s);
// A listener's accept found no descriptor free: its request is told again after a short pause, or
// as soon as a socket is closed, instead of at once (which would be for ever).
void rearm_later(int s);
// A socket was closed: listeners that wait for a descriptor try again.
void descriptor_freed();
void forget(int s);
// Forgets every registration.
void stop();

}  // namespace inet::events
