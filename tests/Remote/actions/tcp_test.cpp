// The exchange tables through real SCPI sessions over loopback TCP, in real time: the session's
// parser, the receiver's command actions, its status registers and its output channel.
#include "Remote/session/sessionrig.h"
#include "tables.h"

namespace acttest {
namespace {

// A client connection as an exchange channel. Each message is followed by SYST:VERS?, whose
// answer marks where the message's own answer line (if any) ended.
class CTcpChannel : public CScpiChannel {
 public:
  explicit CTcpChannel(uint16_t port) : m_Client(port) {}
  std::string Send(const std::string& text) override {
    m_Client.Send(text);
    m_Client.Send("SYST:VERS?\n");
    std::string reply;
    for (int i = 0; i < 8; ++i) {
      std::string line = m_Client.ReadLines(1, 15000);
      if (line.empty() || line == "1996.0\r\n") break;
      if (line[0] == '&') continue;  // service requests of the session
      reply = line.substr(0, line.size() - 2);
    }
    return reply;
  }
  Lines Errors() override {
    Lines errors;
    for (int i = 0; i < 25; ++i) {
      const std::string line = Send("SYST:ERR?\n");
      if (line.empty() || line == "0,\"No error\"") break;
      errors.push_back(line);
    }
    return errors;
  }
  sessiontest::Client m_Client;
};

class TcpActions : public sessiontest::SessionTest {
 protected:
  void SetUp() override {
    sessiontest::SessionTest::SetUp();
    CSocketScpiRemote::SetActionFactory(nullptr);  // the receiver's own actions
    StartRoot();
  }
  // Each table on a connection of its own.
  void Run(std::vector<Exchange> (*table)()) {
    CTcpChannel c(m_nPort);
    RunTable(c, table());
  }
};

TEST_F(TcpActions, CommonStatusAndFormat) {
  Run(&CommonTable);
  Run(&StatusTable);
  Run(&FormatTable);
  Run(&SuffixTable);
}

TEST_F(TcpActions, SystemAndSettings) {
  Run(&AudioClockTable);
  Run(&FrequencyTable);
  Run(&ScanTable);
  Run(&MeasurementTable);
  Run(&BandwidthTable);
}

TEST_F(TcpActions, SettingsReachTheDatabaseAndOtherSessionsAndTheLockHolds) {
  CTcpChannel a(m_nPort), b(m_nPort);
  RunTable(a, {{"", "FREQ 101.1 MHZ;BAND 30 KHZ\n", "", {}}});
  EXPECT_EQ(Frequency(), 101100000u);
  RunTable(b, {
                  {"", "FREQ?;BAND?\n", "101100000;30000", {}},
                  {"", "SYST:LOCK:REQ?;:SYST:LOCK:OWN?\n", "1;\"127.0.0.1\"", {}},
              });
  // The lock held by another session refuses the whole message.
  RunTable(a, {
                  {"", "SYST:LOCK:REQ?\n", "0", {}},
                  {"", "SYST:LOCK:REL\n", "", {}},
                  {"", "FREQ 90 MHZ\n", "", {"-360,\"Communication error;Write protected\""}},
                  {"", "FREQ?\n", "101100000", {}},
              });
  RunTable(b, {{"", "SYST:LOCK:REL;:FREQ 92 MHZ\n", "", {}}});
  RunTable(a, {{"", "FREQ 93 MHZ;FREQ?\n", "93000000", {}}});
  EXPECT_EQ(Frequency(), 93000000u);
}

}  // namespace
}  // namespace acttest
