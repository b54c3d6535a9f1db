#include "board/idma.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "board/board.h"
#include "board/busaddr.h"
#include "board/modelshare.h"
#include "board/ports.h"
#include "kernel/os.h"

namespace board {
namespace {

constexpr uint32_t kV = 0x80000000u, kW = 0x20000000u, kI = 0x10000000u, kL = 0x08000000u;
constexpr uint16_t kLP = 0x4000, kSINC = 0x0020, kDINC = 0x0010, kERM = 0x0008;
constexpr uint32_t kBdBytes = 16;
// Transfers without a pacing device: the CPM's own speed, bytes per second.
constexpr uint64_t kCpmBytesPerSecond = 100'000'000;

// A device FIFO that the channel empties holds about half a second of its data, at most 1 MiB and
// at least one block besides the one the descriptor in work takes: blocks whose descriptors are
// not valid yet wait there, and a host that holds the simulated processor for a few tenths of a
// second does not overflow it. While blocks wait, the channel looks for a valid descriptor this
// often.
constexpr uint64_t kFifoHoldsUs = 500'000, kFifoMaxBytes = 1u << 20;
constexpr uint64_t kFifoPollUs = 50;

struct Channel {
  bool running = false;
  uint64_t due = 0;         // time base when the descriptor in work completes
  os::EventId ev = 0;
  IdmaPeer* waiting = nullptr;   // halted until this device requests again
  IdmaStats stats{};
};

struct Peer {
  uint32_t address;
  IdmaPeer* peer;
};

struct State {
  Immr* immr = nullptr;
  std::array<Channel, kIdmaChannels> ch{};
  std::vector<Peer> peers;
};

State& S() {
  static State s;
  return s;
}

uint32_t pram(int n) { return kIdmaPram + kIdmaPramStride * uint32_t(n); }

IdmaPeer* peer_at(uint32_t address) {
  for (const Peer& p : S().peers)
    if (p.address == address) return p.peer;
  return nullptr;
}

// The dedicated function of the channel's request pin (DREQ).
bool request_pin(int n) {
  static const struct { Port port; uint32_t bit; } pins[kIdmaChannels] = {
      {PortC, 0x80000000u}, {PortC, 0x40000000u}, {PortA, 0x80000000u}, {PortA, 0x04000000u}};
  uint32_t ppar = S().immr->peek(kPortBase + kPortStride * uint32_t(pins[n].port) + kPPAR, 4);
  return (ppar & pins[n].bit) != 0;
}

void event(int n, uint8_t bits) {
  Immr& r = *S().immr;
  uint32_t sr = kIdsr + kIdmaRegStride * uint32_t(n);
  r.poke(sr, r.peek(sr, 1) | bits, 1);
  if (r.peek(kIdmr + kIdmaRegStride * uint32_t(n), 1) & bits) os::raise_vector(kIdmaVector + uint32_t(n));
}

void halt(int n) {
  Channel& c = S().ch[size_t(n)];
  if (c.ev) os::cancel_event(c.ev);
  c.ev = 0;
  ModelShare::Plan(n, 0);
  c.running = false;
  c.waiting = nullptr;
}

// Moves one descriptor's bytes. A peripheral end without a device reads or writes its address
// through the bus, word by word, without incrementing.
void move(uint32_t src, uint32_t dst, uint32_t len, uint16_t dcm, IdmaPeer* srcPeer, IdmaPeer* dstPeer) {
  bool srcInc = (dcm & (kLP | kSINC)) != 0, dstInc = (dcm & (kLP | kDINC)) != 0;
  // A device and memory: the device reads or writes the memory itself, with no copy between.
  uint8_t* srcMem = srcPeer ? nullptr : hw::host_ptr(src, len);
  uint8_t* dstMem = dstPeer ? nullptr : hw::host_ptr(dst, len);
  if (srcPeer && dstMem) {
    srcPeer->Read(dstMem, len);
    return;
  }
  if (dstPeer && srcMem) {
    dstPeer->Write(srcMem, len);
    return;
  }
  if (srcMem && dstMem) {
    std::memmove(dstMem, srcMem, len);
    return;
  }
  std::vector<uint8_t> tmp(len);
  if (srcPeer) srcPeer->Read(tmp.data(), len);
  else if (srcMem) std::memcpy(tmp.data(), srcMem, len);
  else
    for (uint32_t i = 0; i < len; ++i) tmp[i] = hw::rd8(srcInc ? src + i : src + (i & 3));
  if (dstPeer) dstPeer->Write(tmp.data(), len);
  else if (dstMem) std::memcpy(dstMem, tmp.data(), len);
  else
    for (uint32_t i = 0; i < len; ++i) hw::wr8(dstInc ? dst + i : dst + (i & 3), tmp[i]);
}

void schedule(int n);

// Moves the descriptor at IBDPTR and goes on to the next one.
void transfer(int n) {
  State& s = S();
  Channel& c = s.ch[size_t(n)];
  Immr& r = *s.immr;
  uint32_t pr = pram(n);
  uint16_t ibase = uint16_t(r.peek(pr + 0x00, 2)), dcm = uint16_t(r.peek(pr + 0x02, 2));
  uint16_t bdp = uint16_t(r.peek(pr + 0x04, 2));
  uint8_t* bd = r.bytes() + bdp;
  uint32_t ctl = hw::be32(bd);
  uint32_t len = hw::be32(bd + 4), src = hw::be32(bd + 8), dst = hw::be32(bd + 12);
  bool toPeripheral = (dcm & kLP) == 0 && (dcm & kSINC);
  IdmaPeer* peer = (dcm & kLP) ? nullptr : peer_at(toPeripheral ? dst : src);
  if (peer && !toPeripheral) {
    // A device's work on its FIFO is paid from the models' share of the processor.
    ModelShare::Work work;
    move(src, dst, len, dcm, peer, nullptr);
  } else {
    move(src, dst, len, dcm, toPeripheral ? nullptr : peer, toPeripheral ? peer : nullptr);
  }
  hw::put_be32(bd, ctl & ~kV);
  ++c.stats.descriptors;
  c.stats.bytes += len;
  uint16_t next = (ctl & kW) ? ibase : uint16_t(bdp + kBdBytes);
  r.poke(pr + 0x04, next, 2);
  if (ctl & kL) c.running = false;
  if (ctl & kI) event(n, kIdmaBC);
}

void complete(int n) {
  Channel& c = S().ch[size_t(n)];
  c.ev = 0;
  if (!c.running) return;
  transfer(n);
  if (c.running) schedule(n);
}

// Whether the descriptor at IBDPTR is in the table and valid; its length in *len.
bool next_valid(int n, uint32_t* len) {
  State& s = S();
  Immr& r = *s.immr;
  const uint16_t bdp = uint16_t(r.peek(pram(n) + 0x04, 2));
  if (uint32_t(bdp) + kBdBytes > kImmrSize) return false;
  const uint8_t* bd = r.bytes() + bdp;
  *len = hw::be32(bd + 4);
  return (hw::be32(bd) & kV) != 0;
}

void out_of_buffers(int n) {
  Channel& c = S().ch[size_t(n)];
  halt(n);
  ++c.stats.outOfBuffers;
  event(n, kIdmaOB);
}

// The time base ticks of a block of len bytes at the device's pace; 0 when the device does not
// request (the channel then waits for it).
uint64_t block_ticks(int n, IdmaPeer* peer, uint32_t len) {
  const uint64_t rate = request_pin(n) ? peer->BytesPerSecond() : 0;
  if (rate == 0) return 0;
  return std::max<uint64_t>(1, (uint64_t(len) * os::timebase_freq() + rate - 1) / rate);
}

// Bytes the device's FIFO holds.
uint64_t fifo_bytes(IdmaPeer* peer) {
  return std::min(peer->BytesPerSecond() * kFifoHoldsUs / 1'000'000, kFifoMaxBytes);
}

// The time base ticks the device's FIFO takes to fill up: whole blocks of len bytes, or, at a
// descriptor without a buffer (length 0: its owner found none to give it), all its bytes, so that
// a ring without buffers halts at the device's pace and not a tick after each start.
uint64_t fifo_ticks(int n, IdmaPeer* peer, uint32_t len) {
  if (len == 0) return block_ticks(n, peer, uint32_t(fifo_bytes(peer)));
  return std::max<uint64_t>(1, fifo_bytes(peer) / len) * block_ticks(n, peer, len);
}

void arrived(int n);

// The channel looks at its FIFO again at the time base `at`: the models' share knows till when the
// processor thread may sleep for them.
void arrive_at(int n, uint64_t at) {
  ModelShare::Plan(n, at);
  S().ch[size_t(n)].ev = os::schedule_at(at, [n] { arrived(n); });
}

// The next block is complete in the FIFO one block's time after the last one: moves c.due on to
// it; false when the device does not request (the channel then waits for it).
bool next_block(int n, IdmaPeer* peer) {
  Channel& c = S().ch[size_t(n)];
  uint32_t len = 0;
  next_valid(n, &len);
  const uint64_t step = block_ticks(n, peer, len);
  if (step == 0) {
    c.waiting = peer;
    return false;
  }
  c.due += step;
  return true;
}

void arm_receive(int n, IdmaPeer* peer) {
  Channel& c = S().ch[size_t(n)];
  if (next_block(n, peer)) arrive_at(n, c.due);
}

// The FIFO overflowed: what the device gave from the first block that waited in it up to now is
// lost, and the channel halts with OB.
void overflow(int n, IdmaPeer* peer, uint32_t len, uint64_t now) {
  Channel& c = S().ch[size_t(n)];
  ++c.stats.overruns;
  const uint64_t late = now > c.due ? now - c.due : 0;
  c.stats.lost += len + uint64_t((unsigned __int128)late * peer->BytesPerSecond() / os::timebase_freq());
  out_of_buffers(n);
}

// A device that fills its FIFO at its own pace keeps that pace whatever the processor does: its
// blocks fall due on the board's clock from the start of the run, and a channel that comes late
// (a host that held the simulated processor) moves every block that fell due meanwhile, at once,
// into the descriptors that are valid, as far as the models' share of the processor goes.
// Blocks that find no valid descriptor, or the share used up, wait in the FIFO; when one more is
// complete than it holds before the interrupt has given the ring a buffer back or the share has
// come back, the FIFO has overflowed: the blocks are lost and the channel halts with OB, as a
// ring that runs out does, for the owner to restart the stream (and with it the stream's time
// base). So a host too slow for the devices loses their data, counted, and its processor keeps
// the rest of its time for the firmware.
void arrived(int n) {
  State& s = S();
  Channel& c = s.ch[size_t(n)];
  c.ev = 0;
  if (!c.running) return;
  Immr& r = *s.immr;
  const uint16_t dcm = uint16_t(r.peek(pram(n) + 0x02, 2));
  const uint16_t bdp = uint16_t(r.peek(pram(n) + 0x04, 2));
  IdmaPeer* peer = uint32_t(bdp) + kBdBytes > kImmrSize || (dcm & kLP)
                       ? nullptr
                       : peer_at(hw::be32(r.bytes() + bdp + 8));
  if (peer == nullptr) {   // the device went away
    c.due = os::now_tb();
    complete(n);
    return;
  }
  const uint64_t now = os::now_tb();
  for (;;) {
    uint32_t len = 0;
    const bool valid = next_valid(n, &len);
    uint64_t at = now + os::us_to_ticks(kFifoPollUs);
    if (!valid || !ModelShare::Left(now, &at)) {
      // c.due: the first waiting block was complete then.
      const uint64_t full = c.due + fifo_ticks(n, peer, len);
      if (full <= now) {
        overflow(n, peer, len, now);
        return;
      }
      if (valid) ++c.stats.shareWaits;
      arrive_at(n, std::min(full, at));
      return;
    }
    transfer(n);
    if (!c.running || !next_block(n, peer)) return;
    if (c.due > now) break;
    ++c.stats.caughtUp;
  }
  arrive_at(n, c.due);
}

// Arms the completion of the descriptor at IBDPTR, or halts with OB when it is not valid.
void schedule(int n) {
  State& s = S();
  Channel& c = s.ch[size_t(n)];
  Immr& r = *s.immr;
  uint32_t pr = pram(n);
  uint16_t dcm = uint16_t(r.peek(pr + 0x02, 2)), bdp = uint16_t(r.peek(pr + 0x04, 2));
  const uint8_t* bd = r.bytes() + bdp;
  const bool transmit = (dcm & kLP) == 0 && (dcm & kSINC);
  const bool inTable = uint32_t(bdp) + kBdBytes <= kImmrSize;
  IdmaPeer* peer = (dcm & kLP) || !inTable ? nullptr : peer_at(transmit ? hw::be32(bd + 12) : hw::be32(bd + 8));
  if (peer && !transmit && (dcm & kERM)) {
    arm_receive(n, peer);
    return;
  }
  // A ring without a valid descriptor halts the channel until the next START, whichever way it
  // moves data: the owner restarts it.
  if (!inTable || !(hw::be32(bd) & kV)) {
    out_of_buffers(n);
    return;
  }
  uint32_t len = hw::be32(bd + 4);
  uint64_t rate = kCpmBytesPerSecond;
  if (peer && (dcm & kERM)) {
    rate = request_pin(n) ? peer->BytesPerSecond() : 0;
    if (rate == 0) {   // no request: the channel waits for the device
      c.waiting = peer;
      return;
    }
  }
  // A sink (the replay input) takes what it is given at its pace. After a host that held the
  // simulated processor it takes at most one block at once: the board's processor would have
  // queued the next buffers in time, and a sink that found the ring dry at once would stop a
  // replay that nothing on the board had held up. A host that falls far behind starts the count
  // afresh.
  uint64_t now = os::now_tb();
  if (c.due + os::ms_to_ticks(100) < now) c.due = now;
  const uint64_t step = (uint64_t(len) * os::timebase_freq() + rate - 1) / rate;
  if (peer && c.due + step < now) c.due = now - step;
  c.due += step;
  c.ev = os::schedule_at(c.due, [n] { complete(n); });
}

void command(int n, uint32_t opcode) {
  State& s = S();
  Channel& c = s.ch[size_t(n)];
  if (opcode == 0x9) {
    halt(n);
    ++c.stats.starts;
    c.running = true;
    c.due = os::now_tb();
    schedule(n);
  } else if (opcode == 0xB) {
    halt(n);
    ++c.stats.stops;
    event(n, kIdmaSC);
  }
}

}  // namespace

void idma_attach(Immr& r) {
  State& s = S();
  for (int n = 0; n < int(kIdmaChannels); ++n) halt(n);
  s.ch = {};
  s.immr = &r;
  ModelShare::Reset();
  for (uint32_t n = 0; n < kIdmaChannels; ++n) {
    // IDSRx: events, cleared by writing ones. IDMRx: enabling a pending event raises it.
    r.hook(kIdsr + kIdmaRegStride * n, 1, nullptr, [&r, n](uint32_t off, uint32_t v, int) {
      r.poke(off, r.peek(off, 1) & ~v, 1);
    });
    r.hook(kIdmr + kIdmaRegStride * n, 1, nullptr, [&r, n](uint32_t off, uint32_t v, int) {
      r.poke(off, v & 0xFF, 1);
      if (v & r.peek(kIdsr + kIdmaRegStride * n, 1)) os::raise_vector(kIdmaVector + n);
    });
    on_cpm_command(7 + n, 0x14 + n, [n](uint32_t opcode, uint32_t) { command(int(n), opcode); });
  }
}

void idma_reset() {
  State& s = S();
  if (s.immr)
    for (int n = 0; n < int(kIdmaChannels); ++n) halt(n);
  s.immr = nullptr;
  s.peers.clear();
}

void idma_connect(uint32_t address, IdmaPeer* peer) {
  for (Peer& p : S().peers)
    if (p.address == address) {
      p.peer = peer;
      return;
    }
  S().peers.push_back({address, peer});
}

void idma_disconnect(IdmaPeer* peer) {
  auto& v = S().peers;
  for (size_t i = 0; i < v.size();)
    if (v[i].peer == peer) v.erase(v.begin() + long(i));
    else ++i;
  if (S().immr)
    for (int n = 0; n < int(kIdmaChannels); ++n)
      if (S().ch[size_t(n)].waiting == peer) S().ch[size_t(n)].waiting = nullptr;
}

void idma_request(IdmaPeer* peer) {
  State& s = S();
  if (!s.immr) return;
  for (int n = 0; n < int(kIdmaChannels); ++n) {
    Channel& c = s.ch[size_t(n)];
    if (!c.running || c.waiting != peer) continue;
    c.waiting = nullptr;
    c.due = os::now_tb();
    schedule(n);
  }
}

IdmaStats idma_stats(int channel) { return S().ch[size_t(channel & 3)].stats; }
bool idma_running(int channel) { return S().ch[size_t(channel & 3)].running; }

}  // namespace board
