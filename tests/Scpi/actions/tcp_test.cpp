// The exchange tables through real SCPI sessions over loopback TCP, in real time: the session's
// parser, the receiver's command actions, its status registers and its output channel.
#include "WebServer/vfs.h"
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

// The exact bytes of messages whose queries fail. A query its action refuses ends its message
// with a line, empty when nothing answered; a last query the parser could not read, in a message
// that answered nothing before it, sends nothing. Either way the error is in the queue, and a
// service request that the error raises follows the line or goes out at once.
TEST_F(TcpActions, RefusedQueriesAnswerAnEmptyLineUnreadOnesNothing) {
  vfsCluster.expRamThere(false);
  struct Case {
    const char* setup;
    const char* sent;
    const char* bytes;   // everything the message sends
    Lines errors;
  };
  const Case cases[] = {
      // Refused by the action.
      {"", "MEM:CONT? MEM5\n", "\r\n", {"1,\"Device dependent error;Memory empty\""}},
      {"FUNC:OFF 'VOLT:AC'", "SENS:DATA?\n", "\r\n", {"-221,\"Settings conflict;SENS:DATA?\""}},
      {"", "DIAG:INFO:SVER6?\n", "\r\n", {"-114,\"Header suffix out of range;DIAG:INFO:SVER6?\""}},
      {"", "OUTP:BIT9?\n", "\r\n", {"-114,\"Header suffix out of range;OUTP:BIT9?\""}},
      {"", "MMEM:DATA? \"nofile\"\n", "\r\n", {"-256,\"File name not found;MMEM:DATA? \"nofile\"\""}},
      {"", "SYST:COMM:SER:BYT?\n", "\r\n", {"-221,\"Settings conflict;SYST:COMM:SER:BYT?\""}},
      {"", "DIAG:MOD:STAT?\n", "\r\n", {"-109,\"Missing parameter;DIAG:MOD:STAT?\""}},
      {"", "FREQ 10 MHZ;FREQ?\n", "\r\n", {kTooLow}},
      {"", "STAT:EXT:FAN?\n", "\r\n", {"-100,\"Command error;STAT:EXT:FAN?\""}},
      {"", "FREQ? 5\n", "\r\n", {"-128,\"Numeric data not allowed;FREQ? 5\""}},
      // Mixed with a query that answers: its answer alone.
      {"FREQ 100 MHZ", "MEM:CONT? MEM5;:FREQ?\n", "100000000\r\n", {"1,\"Device dependent error;Memory empty\""}},
      {"FREQ 100 MHZ", "FREQ?;:MEM:CONT? MEM5\n", "100000000\r\n", {"1,\"Device dependent error;Memory empty\""}},
      {"", "*OPC?;FREQ? 5\n", "1\r\n", {"-128,\"Numeric data not allowed;FREQ? 5\""}},
      {"", "MEM:CONT? MEM5;*OPC?\n", "1\r\n", {"1,\"Device dependent error;Memory empty\""}},
      // Not read: nothing, and no answer left waiting for the next message.
      {"", "BOGUS?\n", "", {"-113,\"Undefined header;BOGUS?\""}},
      {"", "TEST? SHORt\n", "", {"-103,\"Invalid separator;TEST? SHORT\""}},
      {"", "*OPC?;TEST? SHORt\n", "1\r\n", {"-103,\"Invalid separator;TEST? SHORT\""}},
      {"", "*OPC?;BOGUS?\n", "1\r\n", {"-113,\"Undefined header;BOGUS?\""}},
      // The service request the error raises.
      {"*SRE 4", "TEST? SHORt\n", "&SRQ\r\n", {"-103,\"Invalid separator;TEST? SHORT\""}},
      {"*SRE 4", "MEM:CONT? MEM5\n", "\r\n&SRQ\r\n", {"1,\"Device dependent error;Memory empty\""}},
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
