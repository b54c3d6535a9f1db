// Registration requests as the TRACe commands make them: slots, errors, deletes, the address
// rule, the texts of the trace queries and the copies other processes get.
#include "dgfixture.h"

using namespace dgtest;

namespace {

constexpr uint32_t LEVEL = dg::F_LEVEL, FREQ = dg::F_FREQ_RX;

// Slot 0 belongs to the default destination, so explicit registrations fill slots 1 to 7 and these
// tests count only those.
class List_ : public Datagrams {};

TEST_F(List_, AnEighthDestinationIsRefusedWhileTheOthersGoOn) {
  StartWithTwo();
  Functions(LEVEL);
  std::vector<std::unique_ptr<CHostSocket>> sinks;
  for (int i = 0; i < 8; ++i) sinks.push_back(std::make_unique<CHostSocket>());
  // Each sink needs two requests, one that switches a tag on and one that sets flags. An empty
  // error list means both were accepted.
  for (int i = 0; i < 7; ++i)
    EXPECT_TRUE(Apply({Request(sinks[i]->m_usPort, true, true, dg::TAG_CW, 0),
                       Request(sinks[i]->m_usPort, false, true, 0, LEVEL)},
                      m_pA)
                    .empty());
  // Seven sinks already hold slots 1 to 7, so this request comes back with exactly one error and
  // takes no slot.
  const auto e = Apply({Request(sinks[7]->m_usPort, true, true, dg::TAG_CW, 0)}, m_pA);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0], CError(36, 114, 0));
  // The same destination again takes its own slot.
  EXPECT_TRUE(Apply({Request(sinks[3]->m_usPort, false, true, 0, FREQ)}, m_pA).empty());
  Root([&] {
    Row(-1, 0, 5);
    m_pDc->flushTraceCache(&m_Rx);
  });
  // One flushed row gives one datagram per accepted sink, which shows that the refused request
  // left the other entries working.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(sinks[i]->Datagrams().size(), 1u) << i;
  EXPECT_TRUE(sinks[7]->Datagrams().empty());
}

// A delete names either one port or, with its second argument true, all entries of one transport.
// The third argument selects TCP.
TEST_F(List_, UnknownDeletesAndDeleteAllPerTransport) {
  StartWithTwo();
  auto e = Apply({Delete(4000, false, false)}, m_pA);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0], CError(32, 0, 0));
  EXPECT_TRUE(Apply({Delete(0, true, false)}, m_pA).empty());  // delete-all of nothing is fine
  // Two UDP and two TCP entries, so that a delete-all for one transport can be told apart from one
  // that clears the whole list.
  Apply({Request(4001, true, true, dg::TAG_CW, 0), Request(4002, true, true, dg::TAG_CW, 0),
         Request(4003, true, true, dg::TAG_CW, 0, true), Request(4004, true, true, dg::TAG_IF, 0, true)});
  DgList* p = List();
  Apply({Delete(0, true, false)});
  int udp = 0, tcp = 0;
  for (int i = 1; i < 8; ++i) (p->isTcp(i) ? tcp : udp) += p->entryUsed(i) ? 1 : 0;
  EXPECT_EQ(udp, 0);
  EXPECT_EQ(tcp, 2);
  // Puts a UDP entry back, so the TCP delete-all further down has something it must leave alone.
  Apply({Request(4001, true, true, dg::TAG_CW, 0)});
  EXPECT_TRUE(Apply({Delete(4004, false, true)}, m_pA).empty());
  // By now 4004 is gone and TCP 4003 and UDP 4001 remain; this removes 4003 only, hence the counts
  // 1 and 0.
  Apply({Delete(0, true, true)});
  udp = tcp = 0;
  for (int i = 1; i < 8; ++i) (p->isTcp(i) ? tcp : udp) += p->entryUsed(i) ? 1 : 0;
  EXPECT_EQ(udp, 1);
  EXPECT_EQ(tcp, 0);
}

TEST_F(List_, TagsFlagsAndTheLevelFlagOfSpectra) {
  StartRoot();
  Apply({Request(5000, true, true, dg::TAG_IFPAN | dg::TAG_AUDIO, 0), Request(5000, false, true, 0, FREQ | 0x4)});
  DgList* p = List();
  EXPECT_EQ(p->getTags(1), dg::TAG_IFPAN | dg::TAG_AUDIO);
  // LEVEL was not requested: registering the spectrum tag switched it on, and the FREQ and 0x4
  // flags were added to it.
  EXPECT_EQ(p->getFlags(1), SENSFUNC_TYPE(0, LEVEL | FREQ | 0x4));
  // With the third argument false a request clears just the named bits, so the entry keeps its
  // other tag and flags.
  Apply({Request(5000, true, false, dg::TAG_AUDIO, 0), Request(5000, false, false, 0, 0x4)});
  EXPECT_EQ(p->getTags(1), dg::TAG_IFPAN);
  EXPECT_EQ(p->getFlags(1), SENSFUNC_TYPE(0, LEVEL | FREQ));
  // The default destination is slot 0.
  TracUdp def = Request(5001, true, true, dg::TAG_CW, 0);
  def.m_bDefault = 1;
  Apply({def});
  EXPECT_EQ(p->getPortNum(0), 5001);
  EXPECT_EQ(p->getTags(0), dg::TAG_CW);
}

TEST_F(List_, ClientsRegisterOnlyThemselvesOrLoopbackUnlessAllowed) {
  StartWithTwo();  // A at 10.0.0.1, B at 10.0.0.2
  EXPECT_TRUE(Apply({Request(6000, true, true, dg::TAG_CW, 0, false, 0x0A000001u)}, m_pA).empty());
  const auto e = Apply({Request(6000, true, true, dg::TAG_CW, 0, false, 0x0A000001u)}, m_pB);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0], CError(26, 0, 0));
  EXPECT_EQ(Apply({Request(6001, true, true, dg::TAG_CW, 0, false, 0x7F000002u)}, m_pB).size(), 0u);
  // The loopback entry lands in slot 2 directly after A's, so the refused request did not use up a
  // slot.
  EXPECT_EQ(List()->getPortNum(2), 6001);
  EXPECT_EQ(List()->getPortNum(3), 0);
  // This switch is static and outlives the test, so it is set back below; otherwise later tests
  // would run without the address rule.
  CDestinationList::m_bAnyDestination = true;
  EXPECT_TRUE(Apply({Request(6002, true, true, dg::TAG_CW, 0, true, 0x0A000009u)}, m_pB).empty());
  CDestinationList::m_bAnyDestination = false;
  EXPECT_EQ(List()->getPortNum(3), 6002);
}

// The socket of a broadcast destination can be connected; with its output held nothing leaves the host.
TEST_F(List_, BroadcastDestinationsGetTheBroadcastOption) {
  StartRoot();
  Functions(LEVEL);
  Apply({Request(9999, true, true, dg::TAG_CW, 0, false, 0xFFFFFFFFu),
         Request(9999, false, true, 0, LEVEL, false, 0xFFFFFFFFu)});
  // Output to the broadcast address is held before the first row is written, so the send path runs
  // while the network sees no datagram.
  InClient([&] { m_pDc->DatagramOutputCtrl(0xFFFFFFFFu, false); });
  Root([&] {
    Row(-1, 0, 1);
    m_pDc->flushTraceCache(&m_Rx);
  });
  EXPECT_GE(List()->getSocket(1), 0);
  EXPECT_FALSE(List()->GetOutputFlag(1));
}

TEST_F(List_, QueryTextsAndCopies) {
  StartRoot();
  Apply({Request(7000, true, true, dg::TAG_CW, 0), Request(7001, true, true, dg::TAG_IF, 0, true)});
  // The copy is fetched and later deleted inside a client process, because it stands for what a
  // process other than the container's receives.
  CDestinationList* copy = nullptr;
  InClient([&] { copy = m_pDc->getDgList(0); });
  ASSERT_NE(copy, nullptr);
  char buf[256];
  copy->print(0, buf, 256, 0xFFFFFFFFu, false);
  EXPECT_STREQ(buf, "DEF");
  copy->print(1, buf, 256, 0xFFFFFFFFu, false);
  EXPECT_STREQ(buf, "001 \"127.0.0.1\", 7000, ");
  // The last argument selects the transport. Slot 1 is UDP, so the TCP query prints its number
  // alone, while slot 2 gives its full text.
  copy->print(1, buf, 256, 0xFFFFFFFFu, true);
  EXPECT_STREQ(buf, "001");
  copy->print(2, buf, 256, 0xFFFFFFFFu, true);
  EXPECT_STREQ(buf, "002 \"127.0.0.1\", 7001, ");
  // Slot 2 is registered for IF only, so a CW mask leaves just the number, although the transport
  // matches.
  copy->print(2, buf, 256, dg::TAG_CW, true);
  EXPECT_STREQ(buf, "002");
  std::strcpy(buf, "junk");
  // A size of 239 is refused even though the text is far shorter, and the buffer is emptied so
  // that the caller does not read stale text.
  copy->print(1, buf, 239, 0xFFFFFFFFu, false);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(copy->getTags(2), dg::TAG_IF);
  EXPECT_FALSE(copy->isInvalid());
  // A copy carries no usable socket: slot 1 reads -1 there.
  EXPECT_EQ(dynamic_cast<DgList*>(copy)->getSocket(1), -1);
  InClient([&] { delete copy; });

  CPendingSockets pending;
  pending.m_nCount = 1;
  pending.m_aEntry[0] = {5, 0x7F000001u, 7001, 0, nullptr};
  std::strcpy(buf, "junk");
  // Unlike the list's print, this one leaves the buffer untouched when the size is too small; 29
  // is refused and 30 is accepted.
  pending.print(0, buf, 29);
  EXPECT_STREQ(buf, "junk");
  pending.print(0, buf, 30);
  EXPECT_STREQ(buf, "\"127.0.0.1\",7001");
}

}  // namespace
