// The stack's socket limit: at most "MAX_SOCKET_PCB" sockets (from the environment of the stack's
// process "ose_inet"; no limit without it) may be open at a time.
#pragma once

namespace inet::socklimit {

// Whether a new socket would pass the limit.
bool reached();
// A socket the stack made, and one it closed (any other number is ignored).
void made(int s);
void closed(int s);
// Forgets every socket (program end, tests).
void reset();

}  // namespace inet::socklimit
