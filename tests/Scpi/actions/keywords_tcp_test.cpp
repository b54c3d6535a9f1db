// The keyword, list, string and measured-data exchange tables through real SCPI sessions over
// loopback TCP: the client's own address is 127.0.0.1.
#include "database/container/containerhooks.h"
#include "MeasuredData/sensfunc.h"
#include "WebServer/vfs.h"
#include "database/parameter/parameter.h"
#include "keyword_tables.h"
#include "tcpchannel.h"

namespace acttest {
namespace {

class TcpKeywords : public TcpActions {
 protected:
  void SetUp() override {
    BringUpSensFunc();
    TcpActions::SetUp();
  }
  void TearDown() override {
    CDestinationList::m_bAnyDestination = false;
    TcpActions::TearDown();
  }
  // Writes measured values as the receiver does: a set without the rights check.
  void Publish(const std::function<void(CParameter&)>& fill) {
    InRoot([&] {
      CParameter set;
      set.init(nullptr, false);
      fill(set);
      m_pDc->setParam(&set, nullptr, false);
      EXPECT_EQ(set.getError(), CError());
    });
  }
};

TEST_F(TcpKeywords, KeywordsLimitsAndSteps) {
  Run(&KeywordLimitTable);
  Run(&UpDownTable);
  Run(&ChannelListTable);
}

TEST_F(TcpKeywords, MeasuredDataAndFunctionLists) {
  Publish([](CParameter& p) {
    p.setLevel(-123);
    p.setLevelValDisplay(2);
    p.setTuning(150);
    p.setTuningValDisplay(2);
  });
  Run(&MeasuredTable);
  Run(&FunctionListTable);
  Run(&ListTable);
  // This container keeps no destination list.
  CTcpChannel c(m_nPort);
  RunTable(c, {{"", "TRAC:UDP?;:TRAC:TCP?\n", "datagram not activated;datagram not activated", {}}});
}

TEST_F(TcpKeywords, NamesStringsAndFiles) {
  vfsCluster.expRamThere(false);
  Run(&MemoryNameTable);
  Run(&StringTable);
  Run(&FileNameTable);
}

TEST_F(TcpKeywords, DestinationsFromTheClientsOwnAddressOnlyUnlessAllowed) {
  CTcpChannel c(m_nPort);
  RunTable(c, DestinationTable("127.0.0.1"));
  CDestinationList::m_bAnyDestination = true;
  RunTable(c, AnyDestinationTable());
}

}  // namespace
}  // namespace acttest
