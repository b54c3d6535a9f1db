// The communication processor's four IDMA channels: parameter RAM, five-descriptor rings in the
// dual-port RAM, event and mask registers (IDSRx, IDMRx) and the START/STOP IDMA commands.
//
// A started channel walks its descriptors from IBDPTR. A descriptor with a peripheral at its fixed
// end (a device connected with idma_connect) moves at the device's pace while the channel is
// externally requested (DCM ERM) and the channel's request pin has its dedicated function; other
// transfers complete at once. A completed descriptor loses V, sets BC when it asks for an
// interrupt, and the channel goes on with the next one (W: the first). L ends a single transfer;
// a descriptor without V where the channel needs one sets OB and halts the channel until the next
// START. A device FIFO fills at the device's pace on the board's clock whatever the processor
// does: blocks that find no valid descriptor wait in it, about half a second of the device's data
// (at most 1 MiB, at least one block), and when one more is complete the FIFO overflows (OB), its
// data lost. The devices work on the host's processor thread: their work on the FIFOs takes what
// their share of it allows (board/modelshare.h), and blocks beyond that wait in the FIFO too, so a
// host too slow for a device's pace loses its data to overflows instead of the firmware's time.
// STOP halts the channel and sets SC. An event that is enabled in IDMRx raises the channel's
// interrupt (vectors 6..9).
#pragma once

#include <cstdint>

namespace board {

class Immr;

inline constexpr uint32_t kIdmaChannels = 4;
inline constexpr uint32_t kIdmaPram = 0x3A00, kIdmaPramStride = 0x40;
inline constexpr uint32_t kIdmaBase = 0x87FE, kIdmaBaseStride = 0x100;
inline constexpr uint32_t kIdsr = 0x11020, kIdmr = 0x11024, kIdmaRegStride = 8;
inline constexpr uint32_t kIdmaVector = 6;   // + channel
inline constexpr uint8_t kIdmaBC = 0x01, kIdmaOB = 0x04, kIdmaSC = 0x08;

// A device at the fixed address of a stream: its FIFO (receive) or sink (transmit).
class IdmaPeer {
 public:
  virtual ~IdmaPeer() = default;
  // Bytes per second while the device requests; 0: it does not request (stalled).
  virtual uint64_t BytesPerSecond() = 0;
  // Receive: the next n bytes of the FIFO, as they appear on the bus.
  virtual void Read(uint8_t* dst, uint32_t n) { for (uint32_t i = 0; i < n; ++i) dst[i] = 0; }
  // Transmit: n bytes for the sink.
  virtual void Write(const uint8_t* src, uint32_t n) {}
};

void idma_attach(Immr& r);
void idma_reset();

// Puts a device at a peripheral address (the address a descriptor's fixed end holds); one device
// may serve several addresses.
void idma_connect(uint32_t address, IdmaPeer* peer);
void idma_disconnect(IdmaPeer* peer);
// A device that stopped requesting calls this when it requests again.
void idma_request(IdmaPeer* peer);

struct IdmaStats {
  uint32_t starts;         // START commands
  uint32_t stops;          // STOP commands
  uint32_t descriptors;    // descriptors completed
  uint32_t outOfBuffers;   // OB events
  uint64_t bytes;          // bytes moved
  uint32_t overruns;       // a device FIFO overflowed: blocks lost, the channel halted
  uint32_t caughtUp;       // blocks moved late, at once with the one before
  uint64_t lost;           // bytes a device gave that its FIFO lost when it overflowed
  uint32_t shareWaits;     // times blocks waited in the FIFO for the models' share of the processor
};
IdmaStats idma_stats(int channel);
bool idma_running(int channel);

}  // namespace board
