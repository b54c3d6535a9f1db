// The exchange tables through real SCPI sessions over loopback TCP, in real time: the session's
// parser, the receiver's command actions, its status registers and its output channel.
#include "tables.h"
#include "tcpchannel.h"

namespace acttest {
namespace {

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

// A query that fails sends nothing of its own, not even a line end: the client finds the error in
// the queue. Answers of earlier units of its message still go out, and a service request that
// the error raises is not held back for a later answer.
TEST_F(TcpActions, AFailedQuerySendsNothing) {
  struct Case {
    const char* setup;
    const char* sent;
    const char* bytes;   // everything the message sends
    Lines errors;
  };
  const Case cases[] = {
      {"", "BOGUS?\n", "", {"-113,\"Undefined header;BOGUS?\""}},
      {"", "FREQ? 5\n", "", {"-128,\"Numeric data not allowed;FREQ? 5\""}},
      {"", "TEST? SHORt\n", "", {"-103,\"Invalid separator;TEST? SHORT\""}},
      {"", "DIAG:MOD:STAT?\n", "", {"-109,\"Missing parameter;DIAG:MOD:STAT?\""}},
      {"", "*OPC?;FREQ? 5\n", "1\r\n", {"-128,\"Numeric data not allowed;FREQ? 5\""}},
      {"", "*OPC?;TEST? SHORt\n", "1\r\n", {"-103,\"Invalid separator;TEST? SHORT\""}},
      {"", "*OPC?;BOGUS?\n", "1\r\n", {"-113,\"Undefined header;BOGUS?\""}},
      {"*SRE 4", "TEST? SHORt\n", "&SRQ\r\n", {"-103,\"Invalid separator;TEST? SHORT\""}},
  };
  for (const Case& c : cases) {
    CTcpChannel ch(m_nPort);
    if (*c.setup) ch.m_Client.Send(std::string(c.setup) + "\n");
    ch.m_Client.Send(std::string(c.sent) + "SYST:VERS?\n");
    std::string bytes;
    for (int i = 0; i < 4; ++i) {
      const std::string line = ch.m_Client.ReadLines(1, 15000);
      if (line.empty() || line == "1996.0\r\n") break;
      bytes += line;
    }
    EXPECT_EQ(bytes, c.bytes) << c.sent;
    EXPECT_EQ(ch.Errors(), c.errors) << c.sent;
  }
}

}  // namespace
}  // namespace acttest
