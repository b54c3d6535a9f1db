// Numeric settings (scaling, truncation, limits, infinite values, multi-item commands) and the
// queries of receiver settings with their print formats.
#include <gtest/gtest.h>

#include "RxLayer/bwconv.h"
#include "actionrig.h"
#include "tables.h"

using namespace acttest;

namespace {

class Settings : public ActionTest {};


TEST_F(Settings, FrequencyScalingAndLimits) {
  CSession& s = NewSession();
  RunTable(s, FrequencyTable());
  // The table must end with 3.6 GHz in force. That value is beyond a signed 32-bit integer, hence
  // the unsigned comparison.
  EXPECT_EQ(Live([](CDataContainer& dc) { return dc.getFrequency(); }), 3600000000u);
}

TEST_F(Settings, OneMessageIsOneChange) {
  CSession& a = NewSession(0x0A000001);
  CSession& b = NewSession(0x0A000002);
  // A range error in the first leaves the second unapplied, reported once at the end.
  RunTable(a, {{"", "FREQ 4 GHZ;BAND 30000\n", "", {kTooHigh}}});
  // Read through another session, so only what the first one committed can show. The bandwidth of
  // 30000 was valid, yet 120000 still stands, because the refused frequency held back the whole
  // message.
  RunTable(b, {{"", "FREQ?;BAND?\n", "98500000;120000", {}}});
  RunTable(a, {{"", "FREQ 101 MHZ;BAND 30000\n", "", {}}});
  RunTable(b, {{"", "FREQ?;BAND?\n", "101000000;30000", {}}});
  EXPECT_EQ(Live([](CDataContainer& dc) { return dc.getBandwidthVal(); }), 30000);
}

TEST_F(Settings, ScanCountsAndTimes) {
  CSession& s = NewSession();
  RunTable(s, ScanTable());
}

TEST_F(Settings, MeasurementAndSquelch) {
  CSession& s = NewSession();
  RunTable(s, MeasurementTable());
}

TEST_F(Settings, BandwidthsAndAttenuation) {
  CSession& s = NewSession();
  RunTable(s, BandwidthTable());
}

TEST_F(Settings, RoutesPortsAndKeywords) {
  CSession& s = NewSession();
  // The answers to CLOS:STAT? are blocks whose prefix counts the list: (@0) has four characters,
  // hence #14, and (@9!7,7!9) has ten, hence #210. Output bits count from 1, so the byte 4 reads
  // as 1 in BIT3 and 0 in BIT2.
  RunTable(s, {
                  {"", "ROUT1:CLOS:STAT?\n", "#14(@0)", {}},
                  {"", "ROUT2:CLOS:STAT?\n", "#210(@9!7,7!9)", {}},
                  {"", "ROUT2:OPEN:ALL;:ROUT2:CLOS:STAT?\n", "#13(@)", {}},
                  {"", "ROUT1:PATH:CAT?;:ROUT2:PATH:CAT?\n", "\"\";\"default\"", {}},
                  {"", "OUTP:BYT 4;:OUTP:BIT3?;:OUTP:BIT2?;:OUTP:BYT?\n", "1;0;4", {}},
                  {"", "DISP:MENU?\n", "OFF", {}},
                  {"", "FREQ:MODE?\n", "CW", {}},
                  {"", "CAL:FILT:STAT 1;STAT?\n", "1", {}},
                  {"", "CAL:ROSC 12;ROSC?\n", "12", {}},
                  {"", "CAL:ROSC:DATE 2024,1,31;DATE?\n", "2024,1,31", {}},
                  {"", "CAL:ROSC:DATE 2024,2,30\n", "", {"-222,\"Data out of range;CAL:ROSC:DATE 2024,2,30\""}},
                  {"", "TEST:SPEC 1;SPEC?\n", "1", {}},
              });
  Publish([](CParameter& p) {
    p.setAntennaNo(12);
    // Matrix indices start at 0 and the reply counts from 1: Set(0, 1, 1) is answered as 1!2 and
    // Set(2, 1, 1) as 3!2.
    DB_XY_MATRIX m;
    m.Set(0, 1, 1);
    m.Set(2, 1, 1);
    p.setCrosspointSwitch(m);
  });
  RunTable(s, {
                  {"", "ROUT1:CLOS:STAT?\n", "#15(@12)", {}},
                  {"", "ROUT2:CLOS:STAT?\n", "#210(@1!2,3!2)", {}},
                  {"", "ROUT1:OPEN:ALL;:ROUT1:CLOS:STAT?\n", "#14(@0)", {}},
              });
}

// One numeric item straight to the action, in the session's input process.
CError Item(CSession& s, COMMAND_MODE_TYPE code, uint16_t item, const char* number, char terminator,
            uint8_t query = 0) {
  CError e;
  s.Run([&] {
    uint16_t suffixes[10] = {1, 1, 1, 0};
    // The action gets a writable copy instead of the caller's literal. The terminator travels
    // separately: a comma announces another item, a newline ends the command.
    std::string m = number;
    s.m_Action.DataAction(code, suffixes, item, m.data(), 0, 0, query, terminator, e);
  });
  return e;
}

// The session's commit, from its input process.
CError Commit(CSession& s) {
  // Items only gather changes in the pending set; a test that looks at the live container has to
  // commit first.
  CError e;
  s.Run([&] { e = s.m_Action.sendParameter(); });
  return e;
}

TEST_F(Settings, MultiItemCommands) {
  CSession& s = NewSession();
  const CError none;
  // TRACe:VALue SSTOP,n,f: the list keyword has set item word 0.
  s.m_Action.Items()[0] = 4;
  // Item 2 selects the entry and item 3 carries its frequency. A newline after item 2 leaves the
  // frequency out and is refused, but the change already gathered survives and the commit still
  // puts 80 MHz into entry 5.
  EXPECT_EQ(Item(s, 0x6b, 2, "5", ','), none);
  EXPECT_EQ(Item(s, 0x6b, 3, "80000000", '\n'), none);
  EXPECT_EQ(Item(s, 0x6b, 2, "5", '\n').m_nType, E_PARAMETER_NOT_ALLOWED);
  EXPECT_EQ(Commit(s), none);
  EXPECT_EQ(Live([](CDataContainer& dc) { return dc.getFScanSuppFreqStop(5, nullptr); }), 80000000u);
  // The query reads the entry back.
  s.m_Out.events.clear();
  EXPECT_EQ(Item(s, 0x6b, 2, "5", '\n', 1), none);
  EXPECT_EQ(s.m_Out.Answers(), "80000000");
  // TRACe SSTART,f1,f2: entries from 0, everything after the last one cleared.
  s.m_Action.Items()[0] = 3;
  // Item n fills entry n - 2: item 2 goes to entry 0 and item 3 to entry 1. The newline marks the
  // last one, so entry 2 must read 0.
  EXPECT_EQ(Item(s, 0x65, 2, "30000000", ','), none);
  EXPECT_EQ(Item(s, 0x65, 3, "31000000", '\n'), none);
  EXPECT_EQ(Commit(s), none);
  EXPECT_EQ(Live([](CDataContainer& dc) { return dc.getFScanSuppFreqStart(1, nullptr); }), 31000000u);
  EXPECT_EQ(Live([](CDataContainer& dc) { return dc.getFScanSuppFreqStart(2, nullptr); }), 0u);

  // TRACe:LIMit trace,percent goes to the output channel.
  s.m_Action.Items()[0] = 1;
  // The limit is recorded at once, without a commit, as the trace from item word 0 and the
  // percentage. The refused 101 must leave no second line.
  EXPECT_EQ(Item(s, 0x68, 2, "60", '\n'), none);
  EXPECT_EQ(Item(s, 0x68, 2, "101", '\n').m_nType, E_DATA_OUT_OF_RANGE);
  EXPECT_EQ(s.m_Action.m_TraceLimits, Lines{"1:60"});

  // MEMory:CLEar name,count from the memory number of the name.
  s.m_Action.Items()[0] = 10;
  // The range is inclusive: five memories from number 10 end at 10 + 5 - 1 = 14.
  EXPECT_EQ(Item(s, 0x80, 2, "5", '\n'), none);
  const MEMFCT_S* f = s.m_Action.m_pPending->getChannelFunction();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->m_nFunction, MEMFCT_S::FCT_CLEAR);
  EXPECT_EQ(f->m_nFirst, 10);
  EXPECT_EQ(f->m_nSecond, 14);
  // Emptied so that the clear request does not stay pending while the following items are tried.
  s.m_Action.m_pPending->empty();

  // Destination requests: the port item.
  EXPECT_EQ(Item(s, 0x6e, 2, "70000", ',').m_nType, E_DATA_OUT_OF_RANGE);
  EXPECT_EQ(Item(s, 0x6e, 2, "7000", '\n').m_nType, E_INVALID_SEPARATOR);
  EXPECT_EQ(Item(s, 0x6d, 2, "7000", ',').m_nType, E_INVALID_SEPARATOR);

  // DIAGnostic:EEPRom module,offset,length,block: the item arrangement.
  EXPECT_EQ(Item(s, 0xfa, 1, "1", '\n').m_nType, E_MISSING_PARAMETER);
  EXPECT_EQ(Item(s, 0xfa, 1, "1", ','), none);
  EXPECT_EQ(Item(s, 0xfa, 2, "0", ','), none);
  // When writing, the block has to follow the length, so a newline after item 3 is refused. Item 4
  // is the block's place, and a plain number there fails too.
  EXPECT_EQ(Item(s, 0xfa, 3, "16385", ',').m_nType, E_DATA_OUT_OF_RANGE);
  EXPECT_EQ(Item(s, 0xfa, 3, "16", '\n').m_nType, E_INVALID_SEPARATOR);
  EXPECT_EQ(Item(s, 0xfa, 4, "16", '\n').m_nType, E_INVALID_SEPARATOR);

  // MEMory:CONTents: numbers where the item has none, a last item before the eleventh.
  EXPECT_EQ(Item(s, 0x83, 1, "5", ',').m_nType, E_EXECUTION);
  EXPECT_EQ(Item(s, 0x83, 2, "100000000", ','), none);
  EXPECT_EQ(Item(s, 0x83, 3, "20.5", ','), none);
  // Ending at item 5 leaves items 6 to 11 without values.
  EXPECT_EQ(Item(s, 0x83, 5, "15000", '\n').m_nType, E_MISSING_PARAMETER);
}

TEST_F(Settings, EepromQueryAnswersABlock) {
  CSession& s = NewSession();
  const CError none;
  s.m_Out.events.clear();
  // A query has no block, so the length is its last item and the newline after it triggers the
  // answer. A comma there is refused, the reverse of the writing form.
  EXPECT_EQ(Item(s, 0xfa, 1, "2", ',', 1), none);
  EXPECT_EQ(Item(s, 0xfa, 2, "16", ',', 1), none);
  EXPECT_EQ(Item(s, 0xfa, 3, "300", '\n', 1), none);
  const std::string a = s.m_Out.Answers();
  ASSERT_EQ(a.size(), 5u + 300u);
  EXPECT_EQ(a.substr(0, 5), "#3300");
  // The receiver stand-in answers 0xA0 + i for each piece of at most 256 bytes.
  EXPECT_EQ(uint8_t(a[5]), 0xA0);
  // A one-byte count repeats after 256 steps, so offset 256 reads 0xA0 again and offset 257 reads
  // 0xA1. The leading 5 skips the prefix #3300.
  EXPECT_EQ(uint8_t(a[5 + 256]), 0xA0);
  EXPECT_EQ(uint8_t(a[5 + 257]), 0xA1);
  EXPECT_EQ(Item(s, 0xfa, 3, "16385", '\n', 1).m_nType, E_DATA_OUT_OF_RANGE);
  EXPECT_EQ(Item(s, 0xfa, 3, "16", ',', 1).m_nType, E_INVALID_SEPARATOR);
  EXPECT_EQ(Item(s, 0xa4, 1, "16", '\n', 1).m_nType, E_NUMERIC_NOT_ALLOWED);
}

}  // namespace

namespace {

TEST_F(Settings, FormatSettingsShapeTheRepliesAndResetToTheirDefaults) {
  CSession& s = NewSession();
  // A reference to the session's own formats: a value written here shapes the next reply without
  // any command.
  Format& f = s.m_Action.Formats();
  f.m_ulByteOrder = 0;
  f.m_ulData = 0;
  f.m_ulMemory = 0;
  f.m_ulMonitor = 0;
  f.m_ulStatusReg = 2;
  RunTable(s, {
                  {"OUTP:BYT 4", "FORM:BORD?;:FORM?;:FORM:SREG?;:FORM:MEM?;:FORM:DIAG:MON?\n",
                   "SWAP;PACK;HEX;PACK;PACK", {}},
                  {"", "OUTP:BYT?\n", "#H04", {}},
              });
  f.m_ulStatusReg = 1;
  RunTable(s, {{"", "FORM:SREG?;:OUTP:BYT?\n", "BIN;#B0000000000000100", {}}});
  // An unknown register format is reported as ASC, yet register values print as nothing, which
  // leaves the second answer empty.
  f.m_ulStatusReg = 7;
  RunTable(s, {{"", "FORM:SREG?;:OUTP:BYT?\n", "ASC;", {}}});
  // The reset has to act before the later queries of the same message are answered.
  RunTable(s, {{"", "*RST;:FORM:BORD?;:FORM?;:FORM:SREG?;:FORM:MEM?;:FORM:DIAG:MON?\n", "NORM;ASC;ASC;ASC;ASC", {}}});
}

TEST_F(Settings, EqualizerBlockInTheSessionsByteOrder) {
  setBwConverters();
  CSession& s = NewSession();
  const std::string normal = s.Send("CAL:FILT:DATA?\n");
  // 24 records of 104 bytes make 2496, a four-digit length, so the prefix is the six characters
  // #42496.
  ASSERT_EQ(normal.size(), 6u + 24u * 104u);
  EXPECT_EQ(normal.substr(0, 6), "#42496");
  // Record 0: the bandwidth of enumeration 0 in hertz, then the count 6, big-endian.
  CError e;
  const uint32_t hz = uint32_t(pBwConvIF->ConvBw2BwVal(0, e));
  EXPECT_EQ(normal.substr(6, 8), std::string({char(hz >> 24), char(hz >> 16), char(hz >> 8), char(hz), 0, 0, 0, 6}));
  s.m_Action.Formats().m_ulByteOrder = 0;
  const std::string swapped = s.Send("CAL:FILT:DATA?\n");
  EXPECT_EQ(swapped.substr(6, 8), std::string({char(hz), char(hz >> 8), char(hz >> 16), char(hz >> 24), 6, 0, 0, 0}));
  // The first real part, 8 bytes reversed.
  std::string re = normal.substr(14, 8);
  EXPECT_EQ(swapped.substr(14, 8), std::string(re.rbegin(), re.rend()));
}

TEST_F(Settings, ReadoutsTheReceiverPublishes) {
  CSession& s = NewSession();
  s.m_Parser.SetServiceRoot(true);
  Publish([](CParameter& p) {
    // Gain is in tenths, so -123 reads -12.3. The first four levels are in hundredths and the last
    // three print unscaled; -7 must keep its sign as -0.07 although its whole part is zero.
    p.setAntIf2GainVal(-123);
    p.setAntIQAttVal(75);
    const int32_t raw[7] = {-1234, 5, 100, -7, 42, -3, 9};
    for (int16_t i = 0; i < 7; ++i) p.setIFLevelRaw(raw[i], i);
    p.setReferenceFrequency(10000000);
  });
  m_Rx.Clear();
  RunTable(s, {
                  {"", "CORR:GAIN?;ATT?\n", "-12.3;75", {}},
                  {"", "DIAG:IF:LEV?\n", "-12.34,0.05,1.00,-0.07,42,-3,9", {}},
                  {"", "ROSC:FREQ?;:ROSC:EXT:FREQ?\n", "10000000;10000000", {}},
                  {"", "MSC:CHAN?;:OUTP:SQU:CONT?\n", "0;MEM", {}},
                  // The container's stand-in list prints its slots as empty texts.
                  {"", "TRAC:UDP? 3\n", "", {}},
                  {"", "TRAC:TCP? 8\n", "", {"-222,\"Data out of range;TRAC:TCP? 8\""}},
              });
  // These queries also set the receiver to work: one start and two gain calculations are counted
  // since the clear above.
  EXPECT_EQ(m_Rx.Count(ctest::ID_INITIATE), 1);
  EXPECT_EQ(m_Rx.Count(kzid::CalcAntIf2GainVal), 2);
}

}  // namespace

namespace {

TEST_F(Settings, EveryCrosspointConnectionIsAnswered) {
  CSession& s = NewSession();
  Publish([](CParameter& p) {
    DB_XY_MATRIX m;
    // All 121 connections give the longest list: 407 characters of pairs, 120 commas and 3 for the
    // brackets and @, so 530 in all and a prefix of #3530.
    for (unsigned a = 0; a < 11; ++a)
      for (unsigned b = 0; b < 11; ++b) m.Set(a, b, 1);
    p.setCrosspointSwitch(m);
  });
  std::string list = "(@";
  // The second number is the outer loop because the reply runs through the first numbers before
  // moving on: 1!1,2!1 up to 11!1, then 1!2.
  for (unsigned second = 1; second <= 11; ++second)
    for (unsigned first = 1; first <= 11; ++first)
      list += (list.size() > 2 ? "," : "") + std::to_string(first) + "!" + std::to_string(second);
  list += ")";
  RunTable(s, {{"", "ROUT2:CLOS:STAT?\n", "#3" + std::to_string(list.size()) + list, {}}});
}

}  // namespace
