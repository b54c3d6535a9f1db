// SYSTem and DIAGnostic commands and queries: audio, clock, lock, clients, network texts,
// versions, temperatures.
#include <gtest/gtest.h>

#include "actionrig.h"
#include "tables.h"

using namespace acttest;

namespace {

class SystemCmds : public ActionTest {};

TEST_F(SystemCmds, AudioClockAndVersion) {
  CSession& s = NewSession();
  RunTable(s, AudioClockTable());
}

TEST_F(SystemCmds, Version) {
  CSession& s = NewSession();
  RunTable(s, {{"", "SYST:VERS?\n", "1996.0", {}}});
}

TEST_F(SystemCmds, SerialByteEscapingOnASerialSession) {
  CSession& s = NewSession();
  // A fresh session answers SYST:COMM:SER:BYT with -221, as the last two rows of AudioClockTable
  // expect. With the escape at 0 both the setting and its query work.
  s.m_Action.m_nEscape = 0;
  RunTable(s, {
                  {"", "SYST:COMM:SER:BYT?\n", "0", {}},
                  {"", "SYST:COMM:SER:BYT 1;BYT?\n", "1", {}},
              });
}

TEST_F(SystemCmds, NetworkTexts) {
  CSession& s = NewSession();
  // The persistent and the active address get different values, so a query that reads the wrong
  // one fails. The persistent one prints with three digits a part, 10 as 010; the active one is
  // not padded.
  Publish([](CParameter& p) {
    const int16_t a[4] = {10, 0, 2, 4};
    for (int16_t i = 0; i < 4; ++i) p.setLanAddressPersistent(a[i], i);
    for (int16_t i = 0; i < 4; ++i) p.setLanAddress(int16_t(192 - i), i);
    const int16_t mac[6] = {0x00, 0x0a, 0xbc, 0x1f, 0xff, 0x01};
    for (int16_t i = 0; i < 6; ++i) p.setEthernetAddress(mac[i], i);
  });
  // No subnet mask is published above, so its row expects the value the database starts with. In
  // PORT 5555;PORT? the second header is relative and stays below SYST:COMM:LAN.
  RunTable(s, {
                  {"", "SYST:COMM:LAN:ADDR?\n", "\"010.000.002.004\"", {}},
                  {"", "SYST:COMM:LAN:ACT:ADDR?\n", "\"192.191.190.189\"", {}},
                  {"", "SYST:COMM:LAN:SMAS?\n", "\"255.255.255.255\"", {}},
                  {"", "SYST:COMM:LAN:ETH?\n", "\"00-0a-bc-1f-ff-01\"", {}},
                  {"", "SYST:COMM:SOCK:ETH?\n", "\"00-0a-bc-1f-ff-01\"", {}},
                  {"", "SYST:COMM:LAN:PORT 5555;PORT?\n", "5555", {}},
                  {"", "SYST:COMM:LAN:PING 1;PING?;PING:PER 7;PER?\n", "1;7", {}},
              });
}

TEST_F(SystemCmds, LockAndClients) {
  CSession& a = NewSession(0x0A000001);
  CSession& b = NewSession(0x0A000002);
  CSession& c = NewSession(0x0A000003);
  RunTable(b, {{"", "SYST:COMM:CLI?\n", "\"10.0.0.2\",\"10.0.0.1\",\"10.0.0.3\"", {}}});
  RunTable(a, {
                  {"", "SYST:LOCK:OWN?\n", "\"NONE\"", {}},
                  {"", "SYST:LOCK:REQ?\n", "1", {}},
                  {"", "SYST:LOCK:OWN?\n", "\"10.0.0.1\"", {}},
              });
  // The lock refused answers 0 and queues nothing; the owner's settings hold.
  RunTable(b, {
                  {"", "SYST:LOCK:REQ?\n", "0", {}},
                  {"", "SYST:LOCK:OWN?\n", "\"10.0.0.1\"", {}},
                  {"", "SYST:LOCK:REL\n", "", {}},
                  {"", "SYST:LOCK:OWN?\n", "\"10.0.0.1\"", {}},
              });
  // Neither the refused request nor a release by a session that does not own the lock queues an
  // error. Reading the errors here also makes the count after the next setting start from none.
  const Lines refused = b.Errors();
  EXPECT_TRUE(refused.empty());
  b.Send("FREQ 90 MHZ\n");
  EXPECT_EQ(b.Errors().size(), 1u);
  // 98500000 is the default frequency, so the refused 90 MHz never reached the database.
  EXPECT_EQ(Live([](CDataContainer& dc) { return dc.getFrequency(); }), 98500000u);
  // The lock's state carries from table to table: its owner can set, a third session can still
  // query, and after the release the second session's setting is accepted.
  RunTable(a, {{"", "FREQ 91 MHZ;FREQ?\n", "91000000", {}}});
  RunTable(c, {{"", "FREQ?\n", "91000000", {}}});
  RunTable(a, {{"", "SYST:LOCK:REL;:SYST:LOCK:OWN?\n", "\"NONE\"", {}}});
  RunTable(b, {{"", "FREQ 90 MHZ;FREQ?\n", "90000000", {}}});
}

TEST_F(SystemCmds, VersionsAndDiagnostics) {
  CSession& s = NewSession();
  Publish([](CParameter& p) {
    LocDatSwVersion v0, v1;
    // The flag picks the letter, V or B; then come major, minor, date and build. 1 and 23 print as
    // V01.23, build 42 as build:00042, and a build of 0 is left out.
    v0.setVersion(false, 1, 23, 2024, 5, 6, 0);
    v1.setVersion(true, 2, 5, 2023, 11, 30, 42);
    // Indexes count from 0 and header suffixes from 1: version index 1 answers SVER2 and
    // temperature index 2 answers TEMP3.
    p.setConfSwVersion(v0.c_str(), 0);
    p.setConfSwVersion(v1.c_str(), 1);
    p.setSerialNumber("100042");
    p.setTemperature(41, 0);
    p.setTemperature(-3, 2);
    // The load is held in tenths: 123 prints as 12.3 and 7 as 0.7.
    p.setDSPLoad(123, 0);
    p.setDSPLoad(7, 1);
  });
  // A suffix in range without a published version answers an empty text and no error (SVER3),
  // while SVER6 is refused with -114.
  RunTable(s, {
                  {"", "*IDN?\n", "VELTRONA,KZ720,100042,V01.23-4218.3305.00", {}},
                  {"", "DIAG:INFO:SVER?\n", "V01.23-4218.3305.00", {}},
                  {"", "DIAG:INFO:SVER1?\n", "V01.23-4218.3305.00", {}},
                  {"", "DIAG:INFO:SVER2?\n", "B02.05", {}},
                  {"", "DIAG:INFO:SVER3?\n", "", {}},
                  {"", "DIAG:INFO:SVER6?\n", "", {"-114,\"Header suffix out of range;DIAG:INFO:SVER6?\""}},
                  {"", "DIAG:INFO:SDAT?\n", "2024,05,06", {}},
                  {"", "DIAG:INFO:SDAT2?\n", "2023,11,30 build:00042", {}},
                  {"", "DIAG:INFO:SDAT3?\n", "", {}},
                  {"", "DIAG:TEMP?;TEMP3?\n", "41;-3", {}},
                  {"", "DIAG:DSP:LOAD?\n", "12.3,0.7", {}},
              });
}

}  // namespace

namespace {

TEST_F(SystemCmds, ServiceCommandsOnlyWithTheServiceOption) {
  CSession& plain = NewSession(0x0A000001);
  // The default is static and counts when a session is created, so the order matters: the first
  // session is made before the switch and stays without the service commands. Setting it back
  // keeps them from sessions made later.
  CParser::SetServiceDefault(true);
  CSession& service = NewSession(0x0A000002);
  CParser::SetServiceDefault(false);
  RunTable(plain, {{"", "DIAG:IF:TEST 3\n", "", {"-113,\"Undefined header;DIAG:IF:TEST 3\""}}});
  // Suffixes address separate values: AMPL2 set to 7 leaves AMPL1 at 0. AMPL4 is refused with
  // -222, not with the -114 of the other suffix faults.
  RunTable(service, {
                        {"", "DIAG:IF:TEST 3;TEST?\n", "3", {}},
                        {"", "DIAG:SERV:IF:DITH 1;DITH?\n", "1", {}},
                        {"", "DIAG:IF:AMPL2 7;AMPL2?;AMPL1?\n", "7;0", {}},
                        {"", "DIAG:IF:AMPL4?\n", "", {"-222,\"Data out of range;DIAG:IF:AMPL4?\""}},
                        {"", "DIAG:IF:NCO 123456;NCO?\n", "123456", {}},
                    });
  EXPECT_EQ(Live([](CDataContainer& dc) { return dc.getIFTestgen(); }), 3);
}

TEST_F(SystemCmds, FanoutRegisterWritesEndAsHeaderSeparatorErrors) {
  CSession& s = NewSession();
  // The setting and the query fail with different codes, -111 and -100, and neither sends a reply.
  RunTable(s, {{"", "STAT:EXT:FAN:ENAB 5\n", "", {"-111,\"Header separator error;STAT:EXT:FAN:ENAB 5\""}},
               {"", "STAT:EXT:FAN:ENAB?\n", "", {"-100,\"Command error;STAT:EXT:FAN:ENAB?\""}}});
}

}  // namespace
