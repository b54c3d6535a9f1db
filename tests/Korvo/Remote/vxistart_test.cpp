// The front end brings up the VXI transport: a controller on the bus reaches the booted node.
#include "Korvo/OS/cvo.h"
#include "Korvo/Remote/frontfixture.h"
#include "devices/vxi/vxicontroller.h"

using namespace fronttest;

namespace {

constexpr uint32_t kUnassigned = 0xFFFFFF21, kParent = 0xFFFFFF20, kIface = 0xFFFFFFF0, kEnd = 0xFFFFFFFF;

class FrontVxi : public FrontTest {
 protected:
  void BeforeFrontEnd() override { m_Vxi.Attach(); }
  void TearDown() override {
    FrontTest::TearDown();
    m_Vxi.Detach();
  }
  devices::VxiController m_Vxi;
};

TEST_F(FrontVxi, TheFrontEndStartsTheVxiTransportOnceAndTheControllerIsAnswered) {
  InClient([&] {
    EXPECT_NE(os::find_process("voidCVO_TxTask"), 0u);
    EXPECT_EQ(CVO_Record()->component, CKorvoRemote::kVxiComponent);
    // A second front end leaves the running driver alone.
    const os::Pid tx = os::find_process("voidCVO_TxTask");
    const int32_t slot = m_pDc->newClient(CRemoteClient::KIND_BINARY, kObj + 1, 0, 0, 0, 0, 0);
    EXPECT_GT(slot, 0);
    EXPECT_EQ(os::find_process("voidCVO_TxTask"), tx);
    // The controller's handshake comes back as the node's answer.
    m_Vxi.Deliver(Words({kUnassigned, kIface, kParent, kIface, 0, 0, 0x02040000, 0x02040000, 3, 0x77, kEnd}));
    os::delay(100);
    const auto sent = m_Vxi.TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], Words({kParent, kIface, kUnassigned, kIface, 0, 0, 0x02040000, 0, 10, 0x77, kEnd}));
  });
}

}  // namespace
