// TCP destinations: connections to the trace port, pending until a registration claims them,
// clients that stop reading or go away, and raw link frames in the stream.
#include "dgfixture.h"

using namespace dgtest;

namespace {

class Tcp : public Datagrams {
 protected:
  void Rows(int n) { Datagrams::Rows(n, 0, -1, 1); }
  void IFBlocks(int n, uint16_t usBytes = 60000) {
    std::vector<char> block(usBytes, 1);
    Root([&] {
      for (int i = 0; i < n; ++i)
        m_pDc->setIFDataMI(0, 1, 4, 1280000, 0, 0, uint64_t(i), 0, 0, block.data(), usBytes, 1, 1, 0);
    });
  }
};

TEST_F(Tcp, BindsWhetherTheClientConnectsOrRegistersFirst) {
  StartRoot();
  Functions(LEVEL);
  // Connects first: pending until the registration arrives.
  CTcpPair first;
  ASSERT_TRUE(Connect(first.m_nServer, first.m_Client.m_usPort));
  EXPECT_EQ(PendingCount(), 1);
  Register(first.m_Client.m_usPort, dg::TAG_CW, LEVEL, true);
  EXPECT_EQ(List()->getSocket(1), first.m_nServer);
  // Registers first: nothing is sent, and the connection is bound when it comes.
  CTcpPair second;
  Register(second.m_Client.m_usPort, dg::TAG_CW, LEVEL, true);
  Rows(1);
  ASSERT_TRUE(Connect(second.m_nServer, second.m_Client.m_usPort));
  EXPECT_EQ(List()->getSocket(2), second.m_nServer);
  Rows(2);
  const auto a = DecodeStream(first.m_Client.Stream()), b = DecodeStream(second.m_Client.Stream());
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(Field(a[0], "items"), "1");
  EXPECT_EQ(Field(a[1], "col0x1"), "0,-1");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(Field(b[0], "seq"), "2");  // the first went nowhere, its number is spent
}

TEST_F(Tcp, ASixthPendingConnectionIsRefused) {
  StartRoot();
  std::vector<std::unique_ptr<CTcpPair>> pairs;
  for (int i = 0; i < 6; ++i) pairs.push_back(std::make_unique<CTcpPair>());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Connect(pairs[i]->m_nServer, pairs[i]->m_Client.m_usPort));
  EXPECT_FALSE(Connect(pairs[5]->m_nServer, pairs[5]->m_Client.m_usPort));
  ::close(pairs[5]->m_nServer);  // the listener closes what was refused
  EXPECT_EQ(PendingCount(), 5);
  // The copy other processes get.
  CPendingSockets* copy = nullptr;
  InClient([&] {
    copy = new CPendingSockets;
    m_pDc->getSocketList(copy);
  });
  EXPECT_EQ(copy->m_nCount, 5);
  EXPECT_EQ(copy->m_aEntry[4].m_usPort, pairs[4]->m_Client.m_usPort);
  InClient([&] { delete copy; });
}

TEST_F(Tcp, ADroppedConnectionLeavesTheDestinationWaiting) {
  StartRoot();
  Functions(LEVEL);
  CTcpPair pair;
  const uint16_t usPort = pair.m_Client.m_usPort;
  Register(usPort, dg::TAG_CW, LEVEL, true);
  ASSERT_TRUE(Connect(pair.m_nServer, usPort));
  Rows(1);
  EXPECT_EQ(DecodeStream(pair.m_Client.Stream()).size(), 1u);
  pair.m_Client.Close();
  ASSERT_TRUE(WaitFor([&] { return CPendingSocketList::m_pThis->m_nCount == 0; }));
  EXPECT_EQ(List()->getSocket(1), -1);
  EXPECT_TRUE(List()->entryUsed(1));
  Rows(1);  // goes nowhere
  // The client comes back from the same port and is bound again.
  CTcpPair again(usPort);
  ASSERT_TRUE(Connect(again.m_nServer, usPort));
  Rows(1);
  const auto l = DecodeStream(again.m_Client.Stream());
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(Field(l[0], "seq"), "3");
}

TEST_F(Tcp, AClientThatStopsReadingLosesWholeDatagramsOnly) {
  StartRoot();
  CTcpPair pair;
  Register(pair.m_Client.m_usPort, dg::TAG_IF, 0, true);
  ASSERT_TRUE(Connect(pair.m_nServer, pair.m_Client.m_usPort));
  IFBlocks(200);
  EXPECT_GT(List()->queuedBytes(1), 0u);
  EXPECT_EQ(List()->getSocket(1), pair.m_nServer);
  // Reading again: the stream holds whole datagrams in order, with gaps where some were dropped.
  Bytes all;
  for (int i = 0; i < 50; ++i) {
    Bytes b = pair.m_Client.Stream(20);
    all.insert(all.end(), b.begin(), b.end());
    IFBlocks(1, 1000);
  }
  const auto l = DecodeStream(all);
  ASSERT_GT(l.size(), 10u);
  int last = 0;
  for (const std::string& line : l) {
    ASSERT_EQ(line.find("error"), std::string::npos) << line;
    if (line.rfind("rest=", 0) == 0) continue;
    const int seq = std::stoi(Field(line, "seq"));
    EXPECT_GT(seq, last);
    last = seq;
  }
  EXPECT_GT(last, 200);
}

// The rest of a half-sent datagram must not open the next connection.
TEST_F(Tcp, AFailedConnectionTakesItsQueueWithIt) {
  StartRoot();
  auto pair = std::make_unique<CTcpPair>();
  const uint16_t usPort = pair->m_Client.m_usPort;
  Register(usPort, dg::TAG_IF, 0, true);
  ASSERT_TRUE(Connect(pair->m_nServer, usPort));
  IFBlocks(200);
  ASSERT_GT(List()->queuedBytes(1), 0u);
  pair->Reset();
  ASSERT_TRUE(WaitFor([&] { return List()->getSocket(1) == -1; }));
  EXPECT_EQ(List()->queuedBytes(1), 0u);
  CTcpPair again(usPort);
  ASSERT_TRUE(Connect(again.m_nServer, usPort));
  IFBlocks(1, 400);
  const auto l = DecodeStream(again.m_Client.Stream());
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(Field(l[0], "items"), "100");
}

// Binding a new connection closes the old one and takes its entry away.
TEST_F(Tcp, RebindingFreesTheOldEntry) {
  StartRoot();
  Register(9000, dg::TAG_CW, LEVEL, true);
  std::vector<int> closed;
  Root([&] {
    CPendingSocketList* p = CPendingSocketList::m_pThis;
    for (int i = 0; i < 8; ++i) {
      CTcpPair* pair = new CTcpPair;
      const int32_t k = p->setSocket(pair->m_nServer, 0x7F000001u, 9000);
      ASSERT_GE(k, 0) << i;
      EXPECT_EQ(List()->setTcpSocket(k), 0);
      EXPECT_EQ(p->m_nCount, 1);
      EXPECT_EQ(List()->getSocket(1), pair->m_nServer);
      pair->m_nServer = -1;  // the receiver owns it now
      delete pair;
    }
  });
}

TEST_F(Tcp, RawLinkFramesGoOutUnchangedBesideTheDatagrams) {
  StartRoot();
  Functions(LEVEL);
  CTcpPair pair;
  CHostSocket udp;
  Register(pair.m_Client.m_usPort, dg::TAG_AIF | dg::TAG_CW, LEVEL, true);
  Register(udp.m_usPort, dg::TAG_AIF, 0);
  ASSERT_TRUE(Connect(pair.m_nServer, pair.m_Client.m_usPort));
  char frame[24] = {char(0xFB), 0x74, 0x65, 0x72, 0, 0, 0, 6, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  Root([&] {
    m_pDc->setIFDataKorvo(frame, 24);
    m_pDc->setIFDataKorvo(frame, 0);
    Row(-1, 0, 1);
    m_pDc->flushTraceCache(&m_Rx);
    m_pDc->setIFDataKorvo(frame, 24);
  });
  const auto l = DecodeStream(pair.m_Client.Stream());
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], "frame length=24");
  EXPECT_EQ(Field(l[1], "tag"), "801");
  EXPECT_EQ(l[2], "frame length=24");
  const auto d = udp.Datagrams();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0], Bytes(frame, frame + 24));
}

TEST_F(Tcp, DeletingInactiveTcpDestinations) {
  StartRoot();
  CTcpPair pair;
  ASSERT_TRUE(Connect(pair.m_nServer, pair.m_Client.m_usPort));
  Register(pair.m_Client.m_usPort, dg::TAG_CW, 0, true);
  Register(9100, dg::TAG_CW, 0, true);
  Root([&] { m_pDc->setTracTcpDelete(1, &m_Rx); });
  EXPECT_TRUE(List()->entryUsed(1));
  EXPECT_FALSE(List()->entryUsed(2));
  // A deleted TCP destination leaves its connection pending, free for the next registration.
  Apply({Delete(pair.m_Client.m_usPort, false, true)});
  EXPECT_FALSE(List()->entryUsed(1));
  EXPECT_EQ(PendingCount(), 1);
  Register(pair.m_Client.m_usPort, dg::TAG_CW, 0, true);
  EXPECT_EQ(List()->getSocket(1), pair.m_nServer);
}

}  // namespace
