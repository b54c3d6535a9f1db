// The LAN transport driver: one peer at a time over a TCP connection to port 3579; each message
// travels as a frame {u32 length L = 44 + data length, 44-byte header, data}, big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "Korvo/OS/cdr.h"
#include "OSLayer/signal.h"

inline constexpr uint16_t kCstPort = 3579;
inline constexpr uint32_t kCstMinLength = 44, kCstMaxLength = 65504;
// A session's share of the pool: what the receive task reserved (frames and its faults) while it
// is still held anywhere, and what waits to be written to the peer. While either is used up the
// task reads nothing more, and TCP holds the peer back.
inline constexpr uint32_t kCstShareMessages = 512;
inline constexpr std::size_t kCstShareBytes = 8u << 20;
inline constexpr uint32_t kCstBacklogMessages = 256;
inline constexpr std::size_t kCstBacklogBytes = 2u << 20;
// A frame waits (and so does the peer) while the process it is for holds this much that it has
// not taken, from this session or earlier ones: a process that takes slowly, or not for a long
// while, holds a bounded part of the pool however many sessions send to it.
inline constexpr uint32_t kCstQueueMessages = 128;
inline constexpr std::size_t kCstQueueBytes = 4u << 20;
// A process that takes nothing while a frame waits for it this long cannot take: that frame and
// the next ones for it are refused (0x02010005) until it takes again, and the session goes on.
inline constexpr uint32_t kCstStuckMs = 10'000;
// The listening socket's backlog. The host's stack drops a connection request unanswered while
// its queue is full (the client waits for its own retry, a second later), so the queue holds what
// a client that connects again and again brings while the receive task is away (1024 requests).
inline constexpr int kCstListenBacklog = 1023;
// Peers taken over from the stack's queue as one is accepted, to be served in turn: at most
// kCstTakenMost, of which at most kCstQueuedPeers still connected (those that have closed after
// sending are only read to their end).
inline constexpr std::size_t kCstTakenMost = 128;
inline constexpr std::size_t kCstQueuedPeers = 4;

class CCSTSignal : public CSignal {
 public:
  CCSTSignal() : CSignal(0x12345678) {}
  CDR_CNTRL m_Rec{};
};

struct CstBlock {
  uint32_t peer;
  volatile int sock;   // connection of the session served; -1: none (also while listening)
  CCSTSignal* sig;
};

// One frame from a stream into a new message (`read` fills exactly n bytes or fails):
// 0 a message in `ref`; kCstEnded the stream ended (a cut-off frame is dropped); kCdrLinkFault a
// length word outside 44..65504; else the message layer's code when no memory was left.
inline constexpr uint32_t kCstEnded = 1;
uint32_t CST_ReadFrame(CDR_CNTRL* rec, const std::function<bool(uint8_t*, uint32_t)>& read,
                       typKOS_MSG_MEM_REF* ref);

// Process entry of LanDriver.
void StartLANDriver();
void voidCST_rxTask();
uint32_t exCST_TransmitMorvaneData(CDR_CNTRL* rec, typKOS_MSG_MEM_REF* msg);
uint32_t exCST_Reset(CDR_CNTRL* rec);
uint32_t exCST_Terminate(CDR_CNTRL* rec);

// The driver's record while it runs (tests).
CDR_CNTRL* CST_Record();
