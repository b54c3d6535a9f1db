// Parallel ports A to D of the processor: PDIR, PPAR, PSOR, PODR and PDAT per port. Models watch
// the pins that the firmware drives and set the levels of the pins they drive.
#pragma once

#include <cstdint>
#include <functional>

namespace board {

class Immr;

inline constexpr uint32_t kPortBase = 0x10D00;
inline constexpr uint32_t kPortStride = 0x20;
inline constexpr uint32_t kPDIR = 0x00, kPPAR = 0x04, kPSOR = 0x08, kPODR = 0x0C, kPDAT = 0x10;
enum Port : int { PortA = 0, PortB = 1, PortC = 2, PortD = 3 };

void ports_attach(Immr& r);
void ports_reset();

// Level of the port's pins as the outside sees them: general-purpose outputs show PDAT (an open
// drain '1' floats high through its pull-up), everything else the level a model set (default 1).
uint32_t port_pins(Port p);
// A model drives the input pins of `mask` to `levels`.
void port_set_inputs(Port p, uint32_t mask, uint32_t levels);
// Called with the old and new pin levels whenever a pin of `mask` changes.
// Returns an id for port_unwatch.
using PinWatch = std::function<void(uint32_t oldPins, uint32_t newPins)>;
int port_watch(Port p, uint32_t mask, PinWatch fn);
void port_unwatch(int id);

}  // namespace board
