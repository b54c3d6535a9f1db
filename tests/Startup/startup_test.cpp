#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "DrvLowLevel/bus8260.h"
#include "OSLayer/timesrv.h"
#include "Korvo/BasicServices/korvo.h"
#include "Misc/MathUtil.h"
#include "Startup/startup.h"
#include "WebServer/websi.h"
#include "support/sim.h"

namespace {

using sim::Sim;

// The whole system starts here; its remotes live to the end, as at power-off.
class WholeSystem : public Sim {
 protected:
  void SetUp() override { sim::Boot(true, true); }
};

TEST_F(WholeSystem, StaticProcessesStartAndTheRootProcessServesSignals) {
  std::vector<uint32_t> pids(count_blocks_size);
  ASSERT_EQ(create_children(pids.data(), pids.size()), count_blocks_size);
  EXPECT_EQ(os::process_name(pids[2]), "kz720p1p");
  // The static processes in the order of the table (those this system has).
  const char* const names[] = {"ose_dhcp", "ose_inet", "kz720p1p", "ose_websi", "BS_DeBiteMan", "BS_DeBugMan",
                               "BS_DeComMan", "BS_DeTimeMan", "TDR_BS", "LanDriver"};
  ASSERT_EQ(count_blocks_size, std::size(names));
  for (std::size_t i = 0; i < count_blocks_size; ++i) EXPECT_EQ(os::process_name(pids[i]), names[i]) << i;
  // The IP stack's process carries its socket limit.
  std::string limit;
  EXPECT_TRUE(os::get_env(pids[1], "MAX_SOCKET_PCB", limit));
  EXPECT_EQ(limit, "250");
  // The program's start hooks: the basic services first, then the web server's table, then the
  // logarithm tables.
  ASSERT_EQ(start_hooks_size, 3u);
  EXPECT_EQ(start_hooks[0], &InitBasicServices);
  EXPECT_EQ(start_hooks[1], &ClearCGIs);
  EXPECT_EQ(start_hooks[2], &init_mathutil);
  os::advance_us(100'000);
  EXPECT_TRUE(os::process_alive(pids[2]));
  EXPECT_EQ(pTimeServer, &TimeServer);
  EXPECT_EQ(CTimeSrv::m_bInit, 1u);
  EXPECT_EQ(CTimeSrv::m_nSysclk, 99'000u);  // 66 MHz bus, PLLMF 2, PLLDF
  EXPECT_EQ(CTimeout::m_nTimebaseFreq, 16'500'000u);
  EXPECT_EQ(CBus8260::m_nSysclk, 12'375'000);  // DFBRG 1: 2 x 99 MHz / 16
  EXPECT_NE(os::find_process("IntTimeServer"), 0u);

  // A handler registered for the root process is served by its generic loop.
  struct Echo : CSignalHandler {};
  Echo echo;
  CSignalHandler::RegisterHandler(&echo, pids[2]);
  ASSERT_TRUE(sim::RunInProcess([&] {
    auto* s = new CSignal(0x1234);
    CSignal* back = echo.SendWaitForReply(s);
    EXPECT_EQ(back, s);
    delete back;
  }));
  CSignalHandler::DeRegisterHandler(&echo);
  pTimeServer = nullptr;
  CTimeSrv::m_bInit = 0;
}

TEST(ErrorHandler, ExtendsThePoolOnceThenRefuses) {
  mem_emergency_extension_used = false;
  EXPECT_EQ(errHandler(true, 0x12, 0), 0);   // the program's own error calls always end it
  EXPECT_EQ(errHandler(false, 0x55, 0), 0);  // not an exhaustion
  EXPECT_EQ(errHandler(false, 0x20, 0), 1);
  EXPECT_TRUE(mem_emergency_extension_used);
  EXPECT_EQ(errHandler(false, 0x12, 0), 0);
  mem_emergency_extension_used = false;
}

}  // namespace
