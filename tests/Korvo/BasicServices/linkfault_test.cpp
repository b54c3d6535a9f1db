// The link layer's rate-limited fault reports and the transmit flow control, in virtual time.
#include "../korvofixture.h"
#include "Korvo/BasicServices/tsl.h"

namespace {

using namespace korvotest;

using LinkFaults = KorvoSim;

std::vector<Fault> Of(const std::vector<Fault>& log, uint32_t code) {
  std::vector<Fault> out;
  for (const Fault& f : log)
    if (f.code == code) out.push_back(f);
  return out;
}

// A link-layer code is reported at most once a second, with the occurrences since the last
// report; other codes are reported every time, each followed by a pause of 250 ms.
TEST_F(LinkFaults, LinkLayerReportsCountOccurrences) {
  AsPeer([&] {
    TslSocketState ss;
    for (int i = 0; i < 3; ++i) voidRegisterFault(kTslRecv, "Error in 'recv' ", __FILE__, __LINE__, 131, &ss);
    os::delay(1100);
    for (int i = 0; i < 2; ++i) voidRegisterFault(kTslRecv, "Error in 'recv' ", __FILE__, __LINE__, 131, &ss);
    voidRegisterFault(kTslFlush, std::string(60, 'x').c_str(), __FILE__, __LINE__, 131, &ss);   // its own row
    uint64_t t0 = os::now_tb();
    voidRegisterFault(kTslMinFrame, "Lenght is less that 'kFRAME_MIN_LENGHT'", __FILE__, __LINE__, 131, &ss);
    voidRegisterFault(kTslMinFrame, "Lenght is less that 'kFRAME_MIN_LENGHT'", __FILE__, __LINE__, 131, &ss);
    EXPECT_GE(os::now_tb() - t0, os::us_to_ticks(500'000));
    std::vector<Fault> log = ReadLog();
    std::vector<Fault> recv = Of(log, kTslRecv);
    ASSERT_EQ(recv.size(), 2u);
    EXPECT_NE(recv[0].text.find("cnt=1,Error in 'recv' "), std::string::npos) << recv[0].text;
    EXPECT_NE(recv[1].text.find("cnt=3,Error in 'recv' "), std::string::npos) << recv[1].text;
    std::vector<Fault> flush = Of(log, kTslFlush);
    ASSERT_EQ(flush.size(), 1u);
    EXPECT_EQ(flush[0].text.find("cnt="), std::string::npos) << "a long text goes alone";
    EXPECT_EQ(Of(log, kTslMinFrame).size(), 2u);
    EXPECT_EQ(recv[0].severity, 2u);
  });
}

TEST_F(LinkFaults, LimiterTextCountsSuppressedReports) {
  AsPeer([&] {
    TsdRecord rec{131, 2, "x", 0, 0, 100000};
    TsdLimiter block{0, 0, "Fault TX"};
    for (int i = 0; i < 1005; ++i)
      voidTSD_SendFaultMessage_withManagement(&rec, kTsdRefused, -1, __LINE__, __FILE__, &block);
    os::delay(1001);
    voidTSD_SendFaultMessage_withManagement(&rec, kTsdSequence, -1, __LINE__, __FILE__, &block);
    std::vector<Fault> log = ReadLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[0].text.find("Fault TX (0 faults suppressed)"), std::string::npos) << log[0].text;
    EXPECT_EQ(log[0].severity, 1u);
    EXPECT_EQ(rec.faultFlag, 1u) << "the sequence fault has severity 2";
    EXPECT_NE(log[1].text.find("Fault TX (999 faults suppressed)"), std::string::npos) << log[1].text;
    char t[80];
    TSD_LimitedText(t, std::string(100, 'y').c_str(), 5);
    EXPECT_EQ(std::strlen(t), 79u);
  });
}

// The flow control of one link, with a transmit operation that records what it sends.
struct Stcp {
  TslLink l{};
  std::vector<uint32_t> sent;   // packet numbers transmitted
  uint32_t fail = 0;
  static Stcp* self;
  Stcp() {
    self = this;
    l.component = 131;
    l.resTimeout = 100000;
    l.txBlock = {0, 0, "Fault TX"};
    l.stcp = {&l, kNaUnset, kCptUnset, 0, 0, 4, kTsdStcpBase, &l.txBlock,
              [](TslLink*, typKOS_MSG_MEM_REF* m) -> uint32_t {
                if (self->fail) return self->fail;
                self->sent.push_back(KOS_Header(m->buffer)->w[kHdEnd]);
                return 0;
              }};
  }
  // Offers a packet (or a plain message) from `src`; the result, and the acknowledgement step.
  uint32_t Offer(uint32_t number, uint32_t src = kPeer, bool packet = true, uint32_t svc = kSvcNotify) {
    typKOS_MSG_MEM_REF ref{};
    exKOS_ReserveMessageMemory(&ref, 4, 0, 0);
    *KOS_Header(ref.buffer) = {{kNaLocal, 131, kNaLocal, src, 0, 0, packet ? kStcpObject : 0x55u, 0x33, svc, 7, number}};
    uint32_t r = exSTCP_IncomingPacket(&l.stcp, &ref, &l);
    if (r == 0) exSTCP_PacketProcessed(&l.stcp, &ref);
    exKOS_ReleaseMessageMemory(&ref);
    return r;
  }
};
Stcp* Stcp::self = nullptr;

std::vector<uint32_t> Acks() {
  std::vector<uint32_t> out;
  Got g;
  while (Next(kPeer, g, 50'000))
    if (g.h.w[kHdObject] == kStcpAck) out.push_back(g.h.w[kHdService] == 12 ? 0xC : g.data.size() == 4 ? Word(g.data, 0) : 0);
  return out;
}

TEST_F(LinkFaults, FlowControlResults) {
  AsPeer([&] {
    Stcp s;
    // plain messages pass unchecked; a transfer opened after them is reported (result 0) and taken
    EXPECT_EQ(s.Offer(0, kPeer, false), 0u);
    EXPECT_EQ(s.Offer(4, kPeer), 5u) << "numbered packet without a transfer";
    for (uint32_t n = 0; n < 6; ++n) EXPECT_EQ(s.Offer(n), 0u) << n;
    EXPECT_EQ(Acks(), (std::vector<uint32_t>{4, 4, 4})) << "after 0, 1 and 5";
    EXPECT_EQ(s.Offer(7), 3u) << "6 expected";
    EXPECT_EQ(s.l.stcp.expected, 6u);
    EXPECT_EQ(s.Offer(0, kPeer, false), 1u) << "plain message during a transfer";
    EXPECT_EQ(s.Offer(0, 0x300), 4u);
    EXPECT_EQ(s.Offer(6, 0x300), 6u);
    s.fail = 0x02100421;
    EXPECT_EQ(s.Offer(6), 0x02100421u);
    s.fail = 0;
    EXPECT_EQ(s.Offer(0xFFFFFFFF, kPeer, true, kSvcStop), 0u) << "closing packet";
    EXPECT_EQ(Acks(), (std::vector<uint32_t>{0xC}));
    EXPECT_EQ(s.l.stcp.peerNa, kNaUnset) << "the transfer ended";
    EXPECT_EQ(s.sent, (std::vector<uint32_t>{0, 0, 1, 2, 3, 4, 5, 0xFFFFFFFF}));
    std::vector<Fault> log = ReadLog();
    // the first report opens a one-second window: the others of severity 1 and 2 are only counted
    EXPECT_TRUE(Logged(log, 131, kTsdStcpBase + 5));
    EXPECT_FALSE(Logged(log, 131, kTsdStcpBase + 3));
    EXPECT_TRUE(Logged(log, 131, kTsdStcpBase + 2)) << "severity 3 goes out at once";
  });
}

}  // namespace
