// The output in real time: blocks from another process reach every destination through the
// container's process while a TCP client comes and goes.
#include "dgfixture.h"

using namespace dgtest;

namespace {

class RealTime : public Datagrams {
 protected:
  void SetUp() override {
    sim::Boot(false);
    m_pDc = std::make_unique<CDataContainer>();
    m_pDc->SetRemoteFactory(&m_Factory);
    m_pDc->SetFactory(&m_DgFactory);
  }
};

TEST_F(RealTime, BlocksFromAnotherProcessArriveWithoutGapsWhileAClientGoesAway) {
  StartRoot();
  CHostSocket udp[2];
  Register(udp[0].m_usPort, dg::TAG_IF, 0);
  Register(udp[1].m_usPort, dg::TAG_IF, dg::F_SWAP | dg::F_OPTIONAL);
  auto pair = std::make_unique<CTcpPair>();
  Register(pair->m_Client.m_usPort, dg::TAG_IF, 0, true);
  ASSERT_TRUE(Connect(pair->m_nServer, pair->m_Client.m_usPort));
  std::vector<char> block(4096);
  std::vector<Bytes> got[2];
  // The producer hands a block to the container's process every 2 ms, as the IF source does.
  InClient([&] {
    for (int i = 0; i < 200; ++i) {
      InRoot([&] { m_pDc->setIFDataMI(0, 1, 4, 1280000, 0, 0, uint64_t(i), 0, 0, block.data(), 4096, 1, 1, 0); });
      if (i == 100) pair->m_Client.Close();
      for (int k = 0; k < 2; ++k)
        for (Bytes& b : udp[k].Datagrams()) got[k].push_back(std::move(b));
      os::delay(2);
    }
  }, "producer", 15);
  for (int k = 0; k < 2; ++k)
    for (Bytes& b : udp[k].Datagrams()) got[k].push_back(std::move(b));
  for (int k = 0; k < 2; ++k) {
    ASSERT_EQ(got[k].size(), 200u) << k;
    const auto l = Decode(got[k]);
    ASSERT_EQ(l.size(), 200u);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(Field(l[size_t(i)], "seq"), std::to_string(i + 1));
  }
  EXPECT_TRUE(WaitFor([&] { return List()->getSocket(3) == -1; }));
  EXPECT_EQ(PendingCount(), 0);
}

}  // namespace
