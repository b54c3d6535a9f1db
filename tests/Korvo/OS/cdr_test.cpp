#include <gtest/gtest.h>

#include <vector>

#include "../korvofixture.h"
#include "Korvo/OS/cdr.h"

namespace {

using namespace korvotest;

constexpr uint32_t kDrv = 0x400;

// A driver whose link is a list of the headers it transmitted.
struct FakeLink {
  static inline std::vector<Hdr> sent;
  static inline bool fail = false;
  // The connection is lost while a frame is written: the receive task, woken meanwhile, sets
  // "not connected" before the write fails.
  static inline bool lost = false;
  static inline os::Pid rxTask = 0;
  static inline int terminated = 0;
  static uint32_t Reset(CDR_CNTRL*) { return 0; }
  static uint32_t Terminate(CDR_CNTRL*) {
    ++terminated;
    return 0;
  }
  static uint32_t Transmit(CDR_CNTRL*, typKOS_MSG_MEM_REF* m) {
    if (lost) {
      os::send(os::alloc(4, 0x4C05), rxTask);
      os::delay(1);
      return kCdrLinkFault;
    }
    if (fail) return kCdrLinkFault;
    sent.push_back(*KOS_Header(m->buffer));
    return 0;
  }
};

class Cdr : public KorvoSim {
 protected:
  void SetUp() override {
    KorvoSim::SetUp();
    FakeLink::sent.clear();
    FakeLink::fail = false;
    FakeLink::lost = false;
    FakeLink::terminated = 0;
    static const char ident[20] = "TST#VLT";
    rec = CDR_CNTRL{};
    rec.component = kDrv;
    rec.na = kNaLocal;
    rec.state = kCdrStNotConnected;
    rec.kind = 7;
    rec.ident = ident;
    rec.timeout = 100000;
    rec.reset = &FakeLink::Reset;
    rec.terminate = &FakeLink::Terminate;
    rec.transmit = &FakeLink::Transmit;
    drv = sim::Spawn([this] {
      exKOS_RegisterTask(kDrv, os::current_process());
      voidCDR_StartCMD_Interface(&rec);
      ended = true;
    }, 20, "drv");
  }
  // As the peer, once the driver's process has registered its component.
  void Peer(const std::function<void()>& fn) {
    AsPeer([&] {
      os::delay(2);
      fn();
    });
  }
  // A message received over the link.
  void FromLink(const Hdr& h, const std::vector<uint8_t>& data = {}) {
    typKOS_MSG_MEM_REF ref{};
    exKOS_ReserveMessageMemory(&ref, uint32_t(data.size()), 0, 0);
    if (!data.empty()) std::memcpy(ref.data, data.data(), data.size());
    *KOS_Header(ref.buffer) = h;
    exCDR_SendRxPacket(&rec, &ref);
  }
  void Handshake() {
    FromLink({{kNaUnassigned, kCptInterface, kNaParent, kCptInterface, 0, 0, 0x02040000, 0x02040000, 3, 0x77, 0xFFFFFFFF}});
    os::delay(5);
  }
  CDR_CNTRL rec{};
  os::Pid drv = 0;
  bool ended = false;
};

TEST_F(Cdr, HandshakeAnswersWithGoldenHeaderAndConnects) {
  Peer([&] {
    // a wrong announcement is refused and changes nothing
    FromLink({{kNaUnassigned, kCptInterface, kNaParent, kCptInterface, 0, 0, 0x02040000, 0x02040000, 2, 1, 0xFFFFFFFF}});
    os::delay(5);
    EXPECT_TRUE(FakeLink::sent.empty());
    EXPECT_EQ(rec.state, kCdrStNotConnected);
    Handshake();
    ASSERT_EQ(FakeLink::sent.size(), 1u);
    const Hdr want{{kNaParent, kCptInterface, kNaUnassigned, kCptInterface, 0, 0, 0x02040000, 0, 10, 0x77, 0xFFFFFFFF}};
    EXPECT_EQ(std::memcmp(&FakeLink::sent[0], &want, sizeof want), 0);
    EXPECT_EQ(rec.state, kCdrStConnected);
  });
}

TEST_F(Cdr, CommandsByStateWithConfirmations) {
  Peer([&] {
    Got g;
    ASSERT_TRUE(Ask(kDrv, 0x02040001, kSvcAction, 0x02040000, g, Words({0x00010002})));
    EXPECT_EQ(g.h.w[kHdGroup], 0x02040004u) << "set address while not connected";
    EXPECT_EQ(rec.state, kCdrStNotConnected);
    Handshake();
    ASSERT_TRUE(Ask(kDrv, 0x02040001, kSvcAction, 0x02040000, g));
    EXPECT_EQ(g.h.w[kHdGroup], kCdrWrongCmd) << "set address without the address";
    EXPECT_EQ(rec.state, kCdrStConnected);
    ASSERT_TRUE(Ask(kDrv, 0x02040001, kSvcAction, 0x02040000, g, Words({0x00010002})));
    EXPECT_EQ(g.h.w[kHdGroup], 0u);
    EXPECT_EQ(g.h.w[kHdSrcCpt], kDrv);
    EXPECT_EQ(rec.state, kCdrStOpen);
    EXPECT_EQ(rec.na, 0x00010002u);
    // statistics, then cleared
    ASSERT_TRUE(Ask(kDrv, 0, kSvcGet, 0x02040002, g));
    ASSERT_EQ(g.data.size(), 36u);
    EXPECT_EQ(Word(g.data, 0), kDrv);
    EXPECT_EQ(Word(g.data, 2), kCdrStOpen);
    EXPECT_EQ(Word(g.data, 7), 1u) << "the announcement";
    ASSERT_TRUE(Ask(kDrv, 0, kSvcGet, 0x02040002, g));
    EXPECT_EQ(Word(g.data, 7), 0u);
    // identification: bytes 36..95 are zero
    ASSERT_TRUE(Ask(kDrv, 0, kSvcGet, 0x02040001, g));
    ASSERT_EQ(g.data.size(), 96u);
    EXPECT_EQ(Word(g.data, 3), 7u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&g.data[16])), "TST#VLT");
    EXPECT_EQ(std::vector<uint8_t>(g.data.begin() + 36, g.data.end()), std::vector<uint8_t>(60, 0));
    // a failing link sets the error flag, reported once
    FakeLink::fail = true;
    {
      typKOS_MSG_MEM_REF ref{};   // for another node: the driver transmits it
      exKOS_ReserveMessageMemory(&ref, 0, 0, 0);
      Hdr h{{0x00010009, 0x55, kNaLocal, kPeer, 0, 0, 1, 0, 6, 1, 0xFFFFFFFF}};
      ASSERT_EQ(exKOS_SendMessageIntern(&ref, &h, kDrv, 0, 1), 0u);
    }
    os::delay(5);
    FakeLink::fail = false;
    ASSERT_TRUE(Ask(kDrv, 0, kSvcGet, 0, g));
    EXPECT_EQ(Word(g.data, 0), 1u);
    ASSERT_TRUE(Ask(kDrv, 0, kSvcGet, 0, g));
    EXPECT_EQ(Word(g.data, 0), 0u);
    // close, reopen, reset
    ASSERT_TRUE(Ask(kDrv, 0x02040003, kSvcAction, 0x02040000, g));
    EXPECT_EQ(g.h.w[kHdGroup], 0x02040007u) << "reopen while open";
    ASSERT_TRUE(Ask(kDrv, 0x02040002, kSvcAction, 0x02040000, g));
    EXPECT_EQ(rec.state, kCdrStClosed);
    ASSERT_TRUE(Ask(kDrv, 0x02040004, kSvcSet, 0x02040000, g));
    EXPECT_EQ(g.h.w[kHdGroup], kCdrNoOperation);
    ASSERT_TRUE(Ask(kDrv, 0x02040003, kSvcAction, 0x02040000, g));
    EXPECT_EQ(rec.state, kCdrStOpen);
    ASSERT_TRUE(Ask(kDrv, 0x02040006, kSvcAction, 0x02040000, g));
    os::delay(1);   // the record is reset after the confirmation went out
    EXPECT_EQ(rec.na, kNaUnset);
    // unknown objects get no confirmation
    Send(kPeer, kNaLocal, kDrv, 0x02040007, kSvcGet, 0);
    EXPECT_FALSE(Next(kPeer, g, 50'000));
    os::delay(20);
    std::vector<Fault> log = ReadLog();
    EXPECT_TRUE(Logged(log, kDrv, kCdrUnknownCmd));
    EXPECT_TRUE(Logged(log, kDrv, 0x02040004));
    EXPECT_TRUE(Logged(log, kDrv, kCdrLinkFault));
    // terminate: confirmed, then the operation, then the interface ends
    ASSERT_TRUE(Ask(kDrv, 1, kSvcStop, 0, g));
    EXPECT_EQ(g.h.w[kHdGroup], 0u);
    os::delay(5);
    EXPECT_EQ(FakeLink::terminated, 1);
    EXPECT_TRUE(ended);
  });
}

TEST_F(Cdr, ReceiveRoutingByState) {
  Peer([&] {
    Got g;
    // not connected: anything but the announcement is dropped with a fault
    FromLink({{0x00010002, kPeer, kNaParent, 0x55, 0, 0, 1, 0, 6, 1, 0xFFFFFFFF}});
    EXPECT_FALSE(Next(kPeer, g, 20'000));
    Handshake();
    // connected: only the communication manager's start-up traffic passes
    FromLink({{kNaUnassigned, kPeer, kNaParent, 0x55, 0, 0, 1, 0, 6, 2, 0xFFFFFFFF}});
    EXPECT_FALSE(Next(kPeer, g, 20'000));
    rec.state = kCdrStOpen;
    rec.na = 0x00010002;
    FromLink({{0x00010002, kPeer, kNaParent, 0x55, 0, 0, 1, 0, 6, 3, 0xFFFFFFFF}}, {1, 2, 3});
    ASSERT_TRUE(Next(kPeer, g, 20'000));
    EXPECT_EQ(g.h.w[kHdDstNa], kNaLocal) << "delivered as local";
    EXPECT_EQ(g.data, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(rec.rxCount, 2u);
  });
}

// A driver command with a service above 5 gets no confirmation, also where its + 7 would wrap past
// 2^32 into a get, set or action reply (0xFFFFFFF9 .. 0xFFFFFFFF), from a local component or over
// the link alike: fault 0x0204000F, and the command changes nothing (0xFFFFFFFE + 7 is 5, the stop).
TEST_F(Cdr, CommandsWithAServiceAboveFiveAreNeverConfirmed) {
  Peer([&] {
    const uint32_t services[] = {6, 7, 12, 0x7FFFFFFF, 0xFFFFFFF9, 0xFFFFFFFA, 0xFFFFFFFB,
                                 0xFFFFFFFC, 0xFFFFFFFD, 0xFFFFFFFE, 0xFFFFFFFF};
    const uint32_t objects[] = {0, 1, 0x02040002, 0x02040006};
    Handshake();
    rec.state = kCdrStOpen;
    rec.na = 0x00010002;
    ReadLog();   // emptied
    Got g;
    uint32_t inv = 0x900;
    for (uint32_t obj : objects)
      for (uint32_t svc : services) {
        SCOPED_TRACE(testing::Message() << std::hex << obj << " service " << svc);
        const std::size_t sent = FakeLink::sent.size();
        Send(kPeer, kNaLocal, kDrv, obj, svc, 0x02040000, {}, ++inv);
        EXPECT_FALSE(Next(kPeer, g, 20'000)) << "confirmed locally with service " << g.h.w[kHdService];
        FromLink({{0x00010002, kDrv, kNaParent, kPeer, 0, 0, obj, 0x02040000, svc, ++inv, 0xFFFFFFFF}});
        os::delay(5);
        EXPECT_EQ(FakeLink::sent.size(), sent) << "confirmed over the link";
        EXPECT_EQ(rec.state, kCdrStOpen);
        EXPECT_FALSE(ended);
      }
    EXPECT_TRUE(Logged(ReadLog(), kDrv, kCdrNoConfirm));
    // and a service of 0 to 5 still is
    ASSERT_TRUE(Ask(kDrv, 0, kSvcGet, 0, g));
    EXPECT_EQ(g.h.w[kHdService], 7u);
  });
}

// Nothing that comes over the link was built in this node: a message whose sender address is the
// local one or this node's own is released with fault 0x02040000 and delivered nowhere, in every
// state; any other sender is delivered.
TEST_F(Cdr, SendersOfThisNodeAreRefused) {
  Peer([&] {
    struct Case {
      uint32_t state, srcNa;
      bool delivered;
    } cases[] = {{kCdrStOpen, kNaLocal, false},        {kCdrStOpen, 0x00010002, false},
                 {kCdrStOpen, kNaParent, true},        {kCdrStOpen, 0x00050006, true},
                 {kCdrStClosed, kNaLocal, false},      {kCdrStClosed, 0x00010002, false},
                 {kCdrStClosed, kNaParent, true}};
    Got g;
    ReadLog();   // emptied
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << std::hex << c.state << " " << c.srcNa);
      rec.state = c.state;
      rec.na = 0x00010002;
      // closed: only what is for the driver itself passes
      const uint32_t dst = c.state == kCdrStOpen ? kPeer : kDrv;
      typKOS_MSG_MEM_REF ref{};
      exKOS_ReserveMessageMemory(&ref, 3, 0, 0);
      *KOS_Header(ref.buffer) = {{0x00010002, dst, c.srcNa, kPeer, 0, 0, 0, 0, kSvcGet, 7, 0xFFFFFFFF}};
      const std::size_t sent = FakeLink::sent.size();
      const uint32_t r = exCDR_SendRxPacket(&rec, &ref);
      EXPECT_EQ(ref.buffer, nullptr) << "the message is consumed either way";
      EXPECT_EQ(r, c.delivered ? 0u : kCdrNotAccepted);
      // the peer gets what is for it; the driver answers a status query for itself over the link
      bool came = Next(kPeer, g, 50'000);
      came = came || FakeLink::sent.size() > sent;
      EXPECT_EQ(came, c.delivered);
      EXPECT_EQ(Logged(ReadLog(), kDrv, kCdrNotAccepted), !c.delivered);
    }
  });
}

// An answer made for a link session that has ended is dropped, never written to the peer of the
// session served now: a process that handles a message of a session marks what it reserves, and
// what it sends, with that session, whether it answers in the buffer it got (as the echo does), in
// a new one, or in one it had reserved before; what it does after its next wait is no more marked.
TEST_F(Cdr, AnswersOfAnEndedSessionNeverReachTheNextPeer) {
  enum Answer { kSameBuffer, kNewBuffer, kReservedBefore };
  Peer([&] {
    struct Case {
      uint32_t of, served;
      Answer answer;
      bool written;
    } cases[] = {{1, 1, kSameBuffer, true},  {1, 2, kSameBuffer, false},    {1, 2, kNewBuffer, false},
                 {1, 2, kReservedBefore, false}, {0, 2, kNewBuffer, true}, {2, 2, kNewBuffer, true},
                 {0, 2, kReservedBefore, true}};
    rec.state = kCdrStOpen;
    rec.na = 0x00010002;
    uint32_t inv = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.of << " " << c.served << " " << c.answer);
      rec.session = c.of == 0 ? 1 : c.of;
      KOS_EndOfMessage();   // as the receive task, which handles nothing
      typKOS_MSG_MEM_REF before{};
      exKOS_ReserveMessageMemory(&before, 4, 0, 0);
      // a frame of session `of`, for this node's process
      typKOS_MSG_MEM_REF in{};
      exKOS_ReserveMessageMemory(&in, 4, 0, 0);
      *KOS_Header(in.buffer) = {{0x00010002, kPeer, 0x00050000, 0x55, 0, 0, 0x1234, 0, 6, ++inv, 0xFFFFFFFF}};
      KOS_SetSession(&in, c.of);
      ASSERT_EQ(exCDR_SendRxPacket(&rec, &in), 0u);
      typKOS_MSG_DESCRIPTOR d{};
      ASSERT_EQ(exKOS_WaitForMessage(&d, kPeer, 1'000'000), 0u);
      typKOS_MSG_MEM_REF ref{};
      Hdr* h = nullptr;
      ASSERT_EQ(exKOS_FetchMessage(&d, &ref, 0, &h, 0), 0u);
      const Hdr answer{{0x00050000, 0x55, kNaLocal, kPeer, 0, 0, 0x1234, 0, 9, inv, 0xFFFFFFFF}};
      if (c.answer != kSameBuffer) {
        exKOS_ReleaseMessageMemory(&ref);
        if (c.answer == kNewBuffer) exKOS_ReserveMessageMemory(&ref, 4, 0, 0);
      }
      if (c.answer == kReservedBefore) std::swap(ref, before);
      // meanwhile the session ended and the next one is served
      rec.session = c.served;
      const std::size_t sent = FakeLink::sent.size();
      ASSERT_EQ(exKOS_SendMessageIntern(&ref, &answer, kDrv, 0, 1), 0u);
      os::delay(5);
      EXPECT_EQ(FakeLink::sent.size() - sent, c.written ? 1u : 0u);
      if (before.buffer) exKOS_ReleaseMessageMemory(&before);
    }
    EXPECT_FALSE(Logged(ReadLog(), kDrv, kCdrLinkFault)) << "a dropped answer is no fault of the link";
  });
}

// A command whose confirmation cannot be sent leaves the state as it was, unless the connection
// was lost while the confirmation waited to be written: then "not connected" stands, and the next
// peer's announcement is answered.
TEST_F(Cdr, ALostConnectionOutlastsAFailedConfirmation) {
  enum Fate { kSent, kFailed, kLost };
  constexpr uint32_t kNa = 0x00010002, kNewNa = 0x00030004;
  FakeLink::rxTask = sim::Spawn([this] {
    for (;;) {
      static const os::SigSel sel[] = {1, 0x4C05};
      os::free_buf(os::receive(sel));
      rec.state = kCdrStNotConnected;
    }
  }, 20, "rx");
  Peer([&] {
    struct Case {
      uint32_t obj, from;
      Fate fate;
      uint32_t state, na;
    } cases[] = {
        {0x02040002, kCdrStOpen, kSent, kCdrStClosed, kNa},      {0x02040002, kCdrStOpen, kFailed, kCdrStOpen, kNa},
        {0x02040002, kCdrStOpen, kLost, kCdrStNotConnected, kNa}, {0x02040003, kCdrStClosed, kSent, kCdrStOpen, kNa},
        {0x02040003, kCdrStClosed, kFailed, kCdrStClosed, kNa},
        {0x02040003, kCdrStClosed, kLost, kCdrStNotConnected, kNa},
        {0x02040001, kCdrStConnected, kSent, kCdrStOpen, kNewNa},
        {0x02040001, kCdrStConnected, kFailed, kCdrStConnected, kNa},
        {0x02040001, kCdrStConnected, kLost, kCdrStNotConnected, kNa},
    };
    uint32_t inv = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << std::hex << c.obj << " from " << c.from << " fate " << c.fate);
      rec.state = c.from;
      rec.na = kNa;
      FakeLink::sent.clear();
      FakeLink::fail = c.fate == kFailed;
      FakeLink::lost = c.fate == kLost;
      // a command that came over the link: its confirmation goes back over it
      typKOS_MSG_MEM_REF ref{};
      ASSERT_EQ(exKOS_ReserveMessageMemory(&ref, 4, 0, 0), 0u);
      KOS_Put32(ref.data, kNewNa);
      const Hdr h{{kNaLocal, kCptInterface, kNaParent, kCptInterface, 0, 0, c.obj, 0x02040000, kSvcAction, ++inv,
                   0xFFFFFFFF}};
      ASSERT_EQ(exKOS_SendMessageIntern(&ref, &h, kDrv, 0, 1), 0u);
      os::delay(10);
      EXPECT_EQ(rec.state, c.state);
      EXPECT_EQ(rec.na, c.na);
      EXPECT_EQ(FakeLink::sent.size(), c.fate == kSent ? 1u : 0u);
      FakeLink::fail = FakeLink::lost = false;
      if (c.fate != kLost) continue;
      // the next peer starts at the handshake
      FakeLink::sent.clear();
      Handshake();
      ASSERT_EQ(FakeLink::sent.size(), 1u) << "the next peer's announcement went unanswered";
      EXPECT_EQ(FakeLink::sent[0].w[kHdService], 10u);
      EXPECT_EQ(rec.state, kCdrStConnected);
    }
  });
}

}  // namespace
