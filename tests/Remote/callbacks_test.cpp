// Status bits a session takes from the changes of other clients, its error reports and the
// pending-parameter mechanism, through a live session in real time.
#include "sessionrig.h"

namespace sessiontest {
namespace {

class CallbackTest : public SessionTest {
 protected:
  // A connected session; its object.
  CSocketScpiRemote* Connect(Client& c) {
    EXPECT_TRUE(c.Connect(m_nPort));
    EXPECT_EQ(c.Query("*IDN?\n"), "KZ720,test\r\n");
    CSocketScpiRemote* s = nullptr;
    InRoot([&] { s = FirstSession(); });
    return s;
  }
  uint16_t Cond(CSocketScpiRemote* s, REGISTER_TYPE type) {
    uint16_t v = 0;
    InRoot([&] { v = s->GetState().readstatusreg(type, WHAT_CONDITION); });
    return v;
  }
};

TEST_F(CallbackTest, FrequencyChangesAreThrottled) {
  StartRoot();
  Client c;
  CSocketScpiRemote* s = Connect(c);
  const REGISTER_TYPE ext = s->GetState().GetExtension();
  InRoot([&] {
    m_pDc->turnTickOff();
    for (int i = 0; i < 10; ++i) s->setFrequency(90000000 + i, nullptr);
  });
  EXPECT_EQ(Cond(s, ext), 0x0001);
  InRoot([&] { s->tick(false); });
  EXPECT_EQ(Cond(s, ext), 0x4001);
  // Another tick without changes sets nothing more.
  InRoot([&] {
    s->GetState().setstatusbit(ext, 0xFFFF, 0);
    s->tick(false);
  });
  EXPECT_EQ(Cond(s, ext), 0);
}

TEST_F(CallbackTest, ReceiverModeStateAndMemoryFunctions) {
  StartRoot();
  Client c;
  CSocketScpiRemote* s = Connect(c);
  const REGISTER_TYPE sweep = s->GetState().GetSweeping();
  const REGISTER_TYPE ext = s->GetState().GetExtension();
  InRoot([&] { s->setXScanMode(6, nullptr); });
  EXPECT_EQ(Cond(s, sweep), 0x0200);
  InRoot([&] { s->setXScanMode(3, nullptr); });
  EXPECT_EQ(Cond(s, sweep), 0x0100);
  InRoot([&] { s->setXScanMode(0, nullptr); });
  EXPECT_EQ(Cond(s, sweep), 0);
  // SCAN while the receiver is in CW: OPERation bit 0x0010, the sweep register untouched.
  InRoot([&] { s->setStateRxState(2, nullptr); });
  EXPECT_EQ(Cond(s, REG_OPERATION) & 0x0110, 0x0010);
  EXPECT_EQ(Cond(s, sweep), 0);
  InRoot([&] { s->setStateRxState(1, nullptr); });
  EXPECT_EQ(Cond(s, REG_OPERATION) & 0x0110, 0x0100);
  InRoot([&] { s->setStateRxState(0, nullptr); });
  EXPECT_EQ(Cond(s, REG_OPERATION) & 0x0110, 0);
  // A memory copy to the receiver's setting reports a setting change only.
  InRoot([&] { s->setChannelFunction(MEMFCT_S(4, 5, -1), nullptr); });
  EXPECT_EQ(Cond(s, ext), 0x0001);
  InRoot([&] {
    s->GetState().setstatusbit(ext, 0xFFFF, 0);
    s->setChannelFunction(MEMFCT_S(3, 5, 6), nullptr);
    s->setMute(1, nullptr);
    s->setStateTemp(3, nullptr);
    s->setLock(1, nullptr);
  });
  EXPECT_EQ(Cond(s, ext), 0x3000 | 0x8000);
  EXPECT_EQ(Cond(s, REG_OPERATION) & 0x1000, 0x1000);
  EXPECT_EQ(Cond(s, REG_QUESTIONABLE) & 0x0010, 0x0010);
  InRoot([&] { s->setLock(0, nullptr); });
  EXPECT_EQ(Cond(s, ext), 0x3000);
}

TEST_F(CallbackTest, ErrorsReachTheQueueWithTheirTexts) {
  StartRoot();
  Client c;
  CSocketScpiRemote* s = Connect(c);
  InRoot([&] {
    s->setError(CError(57, 50, 98500000), nullptr, nullptr);
    s->setReplayState(1, nullptr);
  });
  const std::string first = c.Query("SYST:ERR?\n");
  EXPECT_NE(first.find("Level too low at 98 MHz"), std::string::npos) << first;
  const std::string second = c.Query("SYST:ERR?\n");
  EXPECT_NE(second.find("Buffer empty"), std::string::npos) << second;
  EXPECT_EQ(c.Query("SYST:ERR?\n").substr(0, 2), "0,");
}

TEST_F(CallbackTest, PendingParametersAfterEnable) {
  StartRoot();
  Client c;
  CSocketScpiRemote* s = Connect(c);
  // Switched off, nothing is collected.
  InRoot([&] { EXPECT_EQ(s->getRemoteParameter(false), nullptr); });
  // The enable comes from the input process in real use; any process but the root one will do.
  ASSERT_TRUE(sim::RunInProcess([&] { s->enableRemoteParameter(true); }, 24, "enable"));
  bool bEnabled = false;
  InRoot([&] { bEnabled = s->isRemoteParameterEnabled(); });
  EXPECT_TRUE(bEnabled);
  ASSERT_TRUE(sim::RunInProcess([&] { s->transferRemoteParameter(); }, 24, "transfer"));
  // The block is the answer's first part; the next query's answer joins it.
  const std::string all = c.Query("*IDN?\n");
  ASSERT_GT(all.size(), 20u);
  EXPECT_EQ(all[0], '#');
  EXPECT_NE(all.find(";KZ720,test\r\n"), std::string::npos);
  // Only what others changed since.
  Client other(m_nPort);
  other.Send("FREQ 93 MHZ\n");
  ASSERT_EQ(other.Query("FREQ?\n"), "93000000\r\n");
  ASSERT_TRUE(sim::RunInProcess([&] { s->transferRemoteParameter(); }, 24, "transfer"));
  const std::string changed = c.Query("*IDN?\n");
  EXPECT_EQ(changed[0], '#');
  EXPECT_LT(changed.size(), all.size());
}

}  // namespace
}  // namespace sessiontest
