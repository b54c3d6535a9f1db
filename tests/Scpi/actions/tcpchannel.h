// Exchange tables through real SCPI sessions over loopback TCP, in real time.
#pragma once

#include "Scpi/actions/exchange.h"
#include "Remote/sessionrig.h"

namespace acttest {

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

}  // namespace acttest
