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

}  // namespace
}  // namespace acttest
