// Which addresses a client may name as a destination of measured-data datagrams, TCP traces
// or the debug trace: by default only its own address or a loopback address, so that no
// client can turn the receiver's data streams onto a third host. The start option
// --any-destination lifts the rule.
#pragma once

#include <cstdint>

void SetAnyDestinationAllowed(bool allowed);
bool AnyDestinationAllowed();
// address and client in host order (a.b.c.d as a << 24 | ...); client 0 when the client has no
// network address (the serial line).
bool DestinationAllowed(uint32_t address, uint32_t client);
