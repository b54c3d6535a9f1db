// Keyword settings and queries, channel lists, memory names, strings and the measured-data and
// list queries, as exchanges of a session with a real data container.
#include <gtest/gtest.h>

#include <string>

#include "Remote/destpolicy.h"
#include "Remote/sensfunc.h"
#include "WebServer/vfs.h"
#include "actionrig.h"

using namespace acttest;

namespace {

// The prefixes stop before the closing quote because E appends a semicolon, the unit's text and
// the quote. E(kRange, "ROUT:SEL (@100)") becomes -222,"Data out of range;ROUT:SEL (@100)".
// Entries that carry a fixed text instead of the unit, such as "Value too high", are written out
// in full in the tables.
const char kRange[] = "-222,\"Data out of range";
const char kNotAllowed[] = "-108,\"Parameter not allowed";
const char kInvalidChar[] = "-141,\"Invalid character data";
const char kConflict[] = "-221,\"Settings conflict";
const char kInvalidString[] = "-151,\"Invalid string data";
const char kSuffix[] = "-114,\"Header suffix out of range";

// The queue entry of an error with the unit that caused it.
std::string E(const char* error, const std::string& unit) { return std::string(error) + ";" + unit + "\""; }

class Keywords : public ActionTest {
 protected:
  void SetUp() override {
    ActionTest::SetUp();
    BringUpSensFunc();
  }
  void TearDown() override {
    // The permission is set by a free function and not through the session, so it would outlive
    // the test that turned it on. Without this reset a later test could see foreign destinations
    // accepted.
    SetAnyDestinationAllowed(false);
    ActionTest::TearDown();
  }
  // Writes measured values as the receiver does: a set without the rights check.
  void Measured(const std::function<void(CParameter&)>& fill) {
    // An ASSERT in a void helper leaves just the helper: when the commit fails, the calling test
    // is marked as failed but runs on with the old measured values. The last argument, false, is
    // what leaves out the rights check.
    ASSERT_EQ(CommitFrom(&m_Rx, fill, "rx", false), CError());
  }
};

// MIN and MAX serve both as values to set and as arguments of a query, which then answers the
// limit itself. UP is a value to set and has no meaning in a query, hence the refusal. Each limit
// is printed in its own setting's format, so the number of decimals differs from row to row.
// "#15(@99)" is a block: one length digit, then the length 5, then the five characters (@99).
TEST_F(Keywords, PlainKeywordsAndLimits) {
  CSession& s = NewSession();
  RunTable(s, {
                  {"", "DEM AM;:DEM?\n", "AM", {}},
                  {"", "DET FAST;:DET?\n", "FAST", {}},
                  {"", "FREQ MAX;:FREQ?\n", "3600000000", {}},
                  {"", "FREQ MIN;:FREQ?\n", "20000000", {}},
                  {"", "FREQ? MIN;:FREQ? MAX\n", "20000000;3600000000", {}},
                  {"", "FREQ? UP\n", "", {E(kInvalidChar, "FREQ? UP")}},
                  {"", "SWE:HOLD:TIME? MAX;:SWE:HOLD:TIME? MIN\n", "10.0;0.0", {}},
                  {"", "SYST:AUD:VOL? MAX;:SYST:AUD:BAL? MIN\n", "1.0;-0.50", {}},
                  {"", "WBMS:DWEL? MIN\n", "0.000100", {}},
                  {"", "INP:ATT:AUTO:HOLD:TIME? MAX\n", "10.0", {}},
                  {"", "ROUT:CLOS:STAT? MAX;:ROUT:CLOS:STAT? MIN\n", "#15(@99);#14(@0)", {}},
                  {"", "TRAC:UDP? MAX;:TRAC:TCP? DEF\n", "7;0", {}},
                  {"", "BWID:RFC? MAX\n", "50000000", {}},
              });
}

// From 100 MHz with a step of 25 kHz, UP gives 100025000 and two DOWN in one message give
// 99975000, so the second step has to start from the result of the first. At the upper limit UP
// leaves the value alone and queues an error, yet the query behind it in the same message is still
// answered.
TEST_F(Keywords, UpAndDownCommitAtOnceAndStopAtTheLimits) {
  CSession& s = NewSession();
  RunTable(s, {
                  {"FREQ 100 MHZ;:FREQ:STEP 25 KHZ\n", "FREQ UP;:FREQ?\n", "100025000", {}},
                  {"", "FREQ DOWN;:FREQ DOWN;:FREQ?\n", "99975000", {}},
                  {"FREQ MAX\n", "FREQ UP;:FREQ?\n", "3600000000", {"-222,\"Data out of range;Value too high\""}},
                  {"ROUT:SEL (@5)\n", "ROUT:SEL UP\n", "", {}},
              });
  EXPECT_EQ(Live([](CDataContainer& dc) { return dc.getAntennaNo(); }), 6);
  // The IF-panorama span steps its range index, committed with the message.
  const int16_t range = Live([](CDataContainer& dc) { return dc.getIfPanFreqRange(); });
  RunTable(s, {{"", "FREQ:SPAN UP\n", "", {}}});
  // The index is compared with the value read beforehand, so the test does not depend on the range
  // in force at the start, as long as that is not the last one.
  EXPECT_EQ(Live([](CDataContainer& dc) { return dc.getIfPanFreqRange(); }), range + 1);
}

TEST_F(Keywords, CountsDwellAndOtherSettings) {
  CSession& s = NewSession();
  RunTable(s, {
                  {"", "SWE:COUN INF\n", "", {}},
                  {"", "OUTP:BIT3 ON\n", "", {}},
                  {"", "OUTP:BIT1 ON\n", "", {}},
                  {"", "OUTP:BIT9 ON\n", "", {E(kSuffix, "OUTP:BIT9 ON")}},
                  {"INP:ATT 12\n", "INP:ATT:AUTO ON\n", "", {}},
                  {"", "MEAS:TIME DEF\n", "", {}},
                  {"", "ROUT2:SEL MAX\n", "", {"-148,\"Character data not allowed;ROUT2:SEL MAX\""}},
                  {"", "OUTP:SQU:CONT BOTH\n", "", {E(kInvalidChar, "OUTP:SQU:CONT BOTH")}},
              });
  // An infinite cycle count is kept as a state beside the number, so the check looks at the state
  // and not at a count.
  EXPECT_EQ(Live([](CDataContainer& dc) { return dc.getFScanCycleCount().GetState(); }), 1);
  // Output bit n has the value 2 to the power n-1: bit 3 gives 4 and bit 1 gives 1, together 5.
  // The second command has to keep the bit set by the first, and the refused bit 9 leaves no
  // trace.
  EXPECT_EQ(Live([](CDataContainer& dc) { return dc.getCtrlPortNo(); }), 5);
  bool on = true;
  // Switching to automatic keeps the manual attenuation of 12 stored and clears just the flag. The
  // flag variable starts as true, so that the false checked below must have come from the getter.
  EXPECT_EQ(Live([&](CDataContainer& dc) { return dc.getAtt(&on); }), 12);
  EXPECT_FALSE(on);
  // Set back to true for the same reason, since the call above has left it false.
  on = true;
  const int32_t min = Live([](CDataContainer& dc) { return dc.getGlobalMeasureTimeMin(); });
  // DEF stores the minimum time and clears the flag, so the value alone does not tell the default
  // from a minimum set by hand.
  EXPECT_EQ(Live([&](CDataContainer& dc) { return dc.getGlobalMeasureTime(&on); }), min);
  EXPECT_FALSE(on);
}

TEST_F(Keywords, FormatSettingsShapeThePackedReplies) {
  CSession& s = NewSession();
  // A display value of 2 lets the reading through, while 0 and 1 replace it with a marker. The
  // level is held in tenths, so -123 is printed as -12.3, and the offset of 150 is printed as it
  // stands. The bandwidth gets 0 here and therefore no reading is needed for it.
  Measured([](CParameter& p) {
    p.setLevel(-123);
    p.setLevelValDisplay(2);
    p.setTuning(150);
    p.setTuningValDisplay(2);
    p.setConfBwMeasValueDisplay(0);
  });
  // The rows build on each other: format, byte order and the sensors switched on stay in force
  // until a later row changes them. Packed, -123 is the 16-bit number FF85, sent as 85 FF after
  // SWAP. The reply for three sensors has 2 + 4 + 2 = 8 bytes: FF85 for the level, 00000096 for
  // the offset of 150 and 7FFE for the field strength. The strings are built with an explicit
  // length because a plain literal would end at the first zero byte.
  RunTable(s, {
                  {"", "SENS:DATA?\n", "-12.3", {}},
                  {"FUNC:CONC ON;:FUNC \"VOLT:AC\",\"FREQ:OFFS\"\n", "SENS:DATA?\n", "-12.3, 150", {}},
                  {"", "FORM PACK;:SENS:DATA? \"VOLT:AC\"\n", std::string("#12\xFF\x85", 5), {}},
                  {"", "FORM:BORD SWAP;:SENS:DATA? \"VOLT:AC\"\n", std::string("#12\x85\xFF", 5), {}},
                  {"FORM:BORD NORM;:FUNC \"BAND\"\n", "SENS:DATA? \"BAND\"\n", std::string("#14\x7F\xFF\xFF\xFE", 7), {}},
                  // Field strength has no source: its marker keeps the announced length true.
                  {"FUNC:OFF \"BAND\";:FUNC \"FSTR\"\n", "SENS:DATA?\n",
                   std::string("#18\xFF\x85\x00\x00\x00\x96\x7F\xFE", 11), {}},
                  {"FORM ASC\n", "SENS:DATA?\n", "-12.3, 150, -9.9E37", {}},
              });
  // The level itself stays at -123; changing its display value is enough to turn the reply into a
  // marker, -9.9E37 in text and 07CF in packed form. The later rows separate two refusals: a
  // sensor that exists but is off is a settings conflict, while an unknown name is a parameter not
  // allowed. Asking for data with all sensors off is a conflict too.
  Measured([](CParameter& p) { p.setLevelValDisplay(1); });
  RunTable(s, {
                  {"", "SENS:DATA?\n", "-9.9E37, 150, -9.9E37", {}},
                  {"FORM PACK\n", "SENS:DATA? \"VOLT:AC\"\n", std::string("#12\x07\xCF", 5), {}},
                  {"FORM ASC\n", "SENS:DATA? \"PM\"\n", "", {E(kConflict, "SENS:DATA? \"PM\"")}},
                  {"", "SENS:DATA? \"XYZ\"\n", "", {E(kNotAllowed, "SENS:DATA? \"XYZ\"")}},
                  {"FUNC:OFF \"VOLT:AC\",\"FREQ:OFFS\",\"FSTR\"\n", "SENS:DATA?\n", "", {E(kConflict, "SENS:DATA?")}},
              });
}

// The three instances get different numbers so that a mix-up shows. AM, AM:POS and AM:NEG are
// asked for in this order and must answer instances 0, 2 and 1, that is 10.5, 30.5 and 20.5.
TEST_F(Keywords, ModulationReadingsComeFromTheirInstances) {
  CSession& s = NewSession();
  Measured([](CParameter& p) {
    // Instance 0 the value, 1 the negative and 2 the positive reading.
    for (int16_t i = 0; i < 3; ++i) {
      // Depth is held in tenths of a percent, giving 105, 205 and 305; the added 5 makes the
      // decimal place visible in the reply. The cast is there because the arithmetic is done in
      // int.
      p.setConfModDepth(int16_t(100 * (i + 1) + 5), i);
      p.setConfModDepthDisplay(2, i);
      p.setConfFreqDev(1000 * (i + 1), i);
      p.setConfFreqDevDisplay(2, i);
    }
  });
  RunTable(s, {
                  {"FUNC:CONC ON;:FUNC:OFF \"VOLT:AC\";:FUNC \"AM\",\"AM:POS\",\"AM:NEG\"\n", "SENS:DATA?\n",
                   "10.5, 30.5, 20.5", {}},
                  {"FUNC:OFF \"AM\",\"AM:POS\",\"AM:NEG\";:FUNC \"FM\",\"FM:POS\",\"FM:NEG\"\n", "SENS:DATA?\n",
                   "1000, 3000, 2000", {}},
              });
}

// There are eleven sensor functions, so the counts of those on and off add up to 11: first 1 and
// 10, later 2 and the nine names listed. With CONC off, a list of two is refused as a whole and
// the old selection stays. With CONC on, FUNC adds to the selection instead of replacing it.
// Switching CONC off again cuts the selection back to one function, here VOLT:AC.
TEST_F(Keywords, SensorFunctionLists) {
  CSession& s = NewSession();
  RunTable(s, {
                  {"", "FUNC?;:FUNC:COUN?;:FUNC:OFF:COUN?\n", "\"VOLT:AC\";1;10", {}},
                  {"", "FUNC \"VOLT:AC\",\"AM\"\n", "", {E(kNotAllowed, "FUNC \"VOLT:AC\",\"AM\"")}},
                  {"", "FUNC?\n", "\"VOLT:AC\"", {}},
                  {"FUNC:CONC ON\n", "FUNC \"FREQ:OFFS\",\"AM\";:FUNC?\n", "\"VOLT:AC\", \"FREQ:OFFS\", \"AM\"", {}},
                  {"", "FUNC:OFF \"AM\";:FUNC:COUN?\n", "2", {}},
                  {"", "FUNC:OFF?\n",
                   "\"FSTR\", \"AM\", \"AM:POS\", \"AM:NEG\", \"FM\", \"FM:POS\", \"FM:NEG\", \"PM\", \"BAND\"", {}},
                  {"", "FUNC \"DFL\"\n", "", {E(kNotAllowed, "FUNC \"DFL\"")}},
                  {"", "FUNC:CONC OFF;:FUNC?\n", "\"VOLT:AC\"", {}},
              });
}

// Queries without data still answer in their own form: 9.9E37 for each of the six RDS values, the
// empty block "#10" for the program name and a plain sentence for the datagram list. In the last
// row the queue entry shows the block's letters in upper case, so the expected text differs from
// the text sent.
TEST_F(Keywords, ListsAndCatalogues) {
  CSession& s = NewSession();
  RunTable(s, {
                  {"", "TRAC:CAT?\n", "\"MTRACE\", \"ITRACE\", \"IFPAN\", \"SSTART\", \"SSTOP\", \"UDP\", \"TCP\"", {}},
                  {"", "TRAC:UDP?\n", "datagram not activated", {}},
                  {"", "FM:RDS:DATA?\n", "9.9E37, 9.9E37, 9.9E37, 9.9E37, 9.9E37, 9.9E37", {}},
                  {"", "FM:RDS:PS?\n", "#10", {}},
                  {"", "TRAC:TCP:SOCK?\n", "", {}},
                  {"", "TRAC:FEED? ITRACE;:TRAC:FEED? MTRACE;:TRAC:POIN:AUTO? SSTOP\n", "\"FREQ\";\"SENS\";0", {}},
                  {"", "TRAC:LIM? MTRACE,MAX;:TRAC:POIN? SSTART\n", "100;100", {}},
                  {"", "TRAC:DATA? SSTART,#15abcde\n", "", {E(kNotAllowed, "TRAC:DATA? SSTART,#15ABCDE")}},
              });
  // None of the rows above may have reached the trace output, although several of them name MTRACE
  // or ITRACE; limits such as MAX are answered without it.
  EXPECT_EQ(s.m_Action.m_TraceCalls, Lines{});
  RunTable(s, {{"", "TRAC? IFPAN;:TRAC:LIM? ITRACE\n", "", {}}});
  // The numbers are positions in the catalogue counted from 0: ITRACE is 1 and IFPAN is 2. The
  // action here records the calls and sends no data, which is why the row expects an empty answer.
  EXPECT_EQ(s.m_Action.m_TraceCalls, (Lines{"xfer 2 ascii", "limit 1"}));
  Measured([](CParameter& p) { p.setRDSProgramname(DB_STRING("RADIO 1")); });
  // The name has seven characters, so the empty block "#10" from before becomes "#17" followed by
  // the name.
  RunTable(s, {{"", "FM:RDS:PS?\n", "#17RADIO 1", {}}});
}

TEST_F(Keywords, SuppressionListInBothForms) {
  CSession& s = NewSession();
  // The list has 100 entries, all 0 at the start: one "0" and then 99 times ",0", with no blank
  // after the comma, unlike the sensor lists. Packed, each entry takes four bytes, which makes 400
  // and a length field of three digits.
  std::string ascii = "0";
  for (int i = 1; i < 100; ++i) ascii += ",0";
  RunTable(s, {
                  {"", "TRAC? SSTART\n", ascii, {}},
                  {"FORM PACK\n", "TRAC? SSTOP\n", "#3400" + std::string(400, '\0'), {}},
              });
}

// CLOSe adds to what is closed, SELect replaces it. The antenna switch holds one channel at a time
// and 0 stands for none, so closing 3 works from 0, but closing 4 while 3 is closed is a conflict.
// The matrix can hold several connections, so 3!4 joins 1!2. When a list is refused, its valid
// part is not applied either: 5!5 still reads 0 afterwards. A query is more lenient and answers 0
// for a connection outside the matrix.
TEST_F(Keywords, ChannelListsOfTheAntennaAndTheCrosspointSwitch) {
  CSession& s = NewSession();
  RunTable(s, {
                  {"ROUT:SEL (@0)\n", "ROUT:CLOS (@3);:ROUT:CLOS? (@3,4)\n", "1,0", {}},
                  {"", "ROUT:CLOS (@4)\n", "", {E(kConflict, "ROUT:CLOS (@4)")}},
                  {"", "ROUT:SEL (@4);:ROUT:CLOS? (@4)\n", "1", {}},
                  {"", "ROUT:SEL (@3,4)\n", "", {E(kConflict, "ROUT:SEL (@3,4)")}},
                  {"", "ROUT:SEL (@100)\n", "", {E(kRange, "ROUT:SEL (@100)")}},
                  {"ROUT2:SEL (@1!2)\n", "ROUT2:CLOS (@3!4);:ROUT2:CLOS? (@1!2,3!4,5!5)\n", "1,1,0", {}},
                  {"", "ROUT2:SEL (@1!2);:ROUT2:CLOS? (@1!2,3!4)\n", "1,0", {}},
                  {"", "ROUT2:SEL (@default);:ROUT2:CLOS? (@9!7,7!9,1!2)\n", "1,1,0", {}},
                  // A connection outside the 11 x 11 matrix refuses the whole list.
                  {"", "ROUT2:CLOS (@5!5,12!1)\n", "", {E(kRange, "ROUT2:CLOS (@5!5,12!1)")}},
                  {"", "ROUT2:CLOS? (@5!5,12!1,9!7)\n", "0,0,1", {}},
                  {"", "ROUT2:CLOS (@13!1)\n", "", {E(kRange, "ROUT2:CLOS (@13!1)")}},
                  {"", "ROUT3:SEL (@1)\n", "", {E(kSuffix, "ROUT3:SEL (@1)")}},
              });
}

// The highest memory number is 9999. A known name in a place that cannot use it, such as NEXT in a
// query of contents, mostly gives -108, whereas a misspelt one such as CURRE gives -141;
// MEM:CONT:MPAR? answers -141 even for RX. An empty memory is an error for its contents, but its
// MPAR query simply answers 0.
TEST_F(Keywords, MemoryNamesAtAndBeyondTheirBounds) {
  CSession& s = NewSession();
  RunTable(s, {
                  {"", "MEM:CONT? MEM10000\n", "", {"-141,\"Invalid character data;Memory index too high\""}},
                  {"", "MEM:CONT? NEXT\n", "", {E(kNotAllowed, "MEM:CONT? NEXT")}},
                  {"", "MEM:CONT? MEM12\n", "", {"1,\"Device dependent error;Memory empty\""}},
                  {"", "MEM:CONT? CURRE\n", "", {E(kInvalidChar, "MEM:CONT? CURRE")}},
                  {"", "MEM:COPY NEXT,MEM1\n", "", {E(kNotAllowed, "MEM:COPY NEXT,MEM1")}},
                  {"", "MEM:CLE RX\n", "", {E(kNotAllowed, "MEM:CLE RX")}},
                  {"", "MSC:CHAN CURR\n", "", {E(kNotAllowed, "MSC:CHAN CURR")}},
                  {"", "MEM:CONT:MPAR? RX\n", "", {E(kInvalidChar, "MEM:CONT:MPAR? RX")}},
                  {"", "MEM:CONT:MPAR? MEM9999\n", "0", {}},
              });
}

// An address needs four numbers of at most 255, and a subnet mask of all ones is refused although
// it has that form. The stop condition is accepted in lower case and in its long form, but not
// when cut to "STOP".
TEST_F(Keywords, StringsAndAddresses) {
  CSession& s = NewSession();
  RunTable(s, {
                  {"", "SYST:COMM:LAN:ADDR \"172.16.2.5\"\n", "", {}},
                  {"", "SYST:COMM:LAN:ADDR \"172.16.2\"\n", "", {E(kNotAllowed, "SYST:COMM:LAN:ADDR \"172.16.2\"")}},
                  {"", "SYST:COMM:LAN:SMAS \"255.255.255.255\"\n", "", {E(kNotAllowed, "SYST:COMM:LAN:SMAS \"255.255.255.255\"")}},
                  {"", "SYST:COMM:LAN:ADDR \"172.16.2.256\"\n", "", {E(kNotAllowed, "SYST:COMM:LAN:ADDR \"172.16.2.256\"")}},
                  {"", "SYST:NTS \"no address\"\n", "", {}},
                  {"", "SWE:CONT \"STOP\"\n", "", {E(kNotAllowed, "SWE:CONT \"STOP\"")}},
                  {"SWE:HOLD:TIME 2.5\n", "SWE:CONT \"stop:signal\"\n", "", {}},
              });
  // These are the bytes of the first, valid address; the refused ones sent after it must not have
  // changed any of them.
  const int16_t bytes[4] = {172, 16, 2, 5};
  for (int16_t i = 0; i < 4; ++i) {
    CError e;
    EXPECT_EQ(Live([&](CDataContainer& dc) { return dc.getLanAddressPersistent(i, &e); }), bytes[i]);
  }
  bool on = false;
  // The hold time of 2.5 s is stored in milliseconds, and "stop:signal" has set the flag next to
  // it.
  EXPECT_EQ(Live([&](CDataContainer& dc) { return dc.getFScanTNosig(&on); }), 2500);
  EXPECT_TRUE(on);
  RunTable(s, {{"", "SWE:CONT:OFF \"STOP:SIGN\"\n", "", {}}});
  // Switching the condition off clears the flag but keeps the time, so it is there when the
  // condition is switched on again.
  EXPECT_EQ(Live([&](CDataContainer& dc) { return dc.getFScanTNosig(&on); }), 2500);
  EXPECT_FALSE(on);
}

TEST_F(Keywords, DestinationsOnlyOwnOrLoopbackUnlessAllowed) {
  CSession& s = NewSession(0x0A000001);
  RunTable(s, {
                  {"", "TRAC:UDP:TAG \"10.0.0.1\",19000,FSC,AUD\n", "", {}},
                  {"", "TRAC:UDP:TAG \"127.0.0.1\",19001,IFP\n", "", {}},
                  {"", "TRAC:UDP:TAG \"10.0.0.9\",19000,FSC\n", "", {E(kInvalidString, "TRAC:UDP:TAG \"10.0.0.9\",19000,FSC")}},
                  {"", "TRAC:UDP:TAG \"10.0.0.300\",19000,FSC\n", "", {E(kInvalidString, "TRAC:UDP:TAG \"10.0.0.300\",19000,FSC")}},
                  {"", "TRAC:UDP:FLAG \"10.0.0.1\",19000,\"VOLT:AC\",\"FREQ:OFFS\"\n", "", {}},
                  {"", "TRAC:UDP:FLAG \"127.0.0.1\",1,\"NOPE\"\n", "", {E(kInvalidString, "TRAC:UDP:FLAG \"127.0.0.1\",1,\"NOPE\"")}},
                  {"", "TRAC:TCP:TAG \"10.0.0.2\",19000,AUD\n", "", {E(kInvalidString, "TRAC:TCP:TAG \"10.0.0.2\",19000,AUD")}},
              });
  // The debug trace server, in service mode: the same rule.
  s.m_Parser.SetServiceRoot(true);
  RunTable(s, {
                  {"", "DIAG:DEB \"10.0.0.2\"\n", "", {E(kInvalidString, "DIAG:DEB \"10.0.0.2\"")}},
                  {"", "DIAG:DEB \"10.0.0.1\"\n", "", {}},
              });
  EXPECT_EQ(Live([](CDataContainer& dc) { return dc.getIPTraceServer(); }), 0x0A000001u);
  // A reference, so the entries added by the later tables show up in it without another fetch.
  const std::vector<TracUdp>& sent = s.m_Action.m_TracUdps;
  // Two tag requests and one flag request were accepted. A refused one must not appear here,
  // whether it failed on the address or on the sensor name. The ASSERT also guards the indexing
  // below.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].m_nAddress, 0x0A000001u);
  EXPECT_EQ(sent[0].m_nPort, 19000);
  // Two tags were named, FSC and AUD, and each adds its own bit: 8 + 1 = 9.
  EXPECT_EQ(sent[0].m_nTags, 9u);
  EXPECT_EQ(sent[1].m_nAddress, 0x7F000001u);
  EXPECT_EQ(sent[2].m_Flags, SENSFUNC_TYPE(0, 3));
  EXPECT_EQ(sent[2].m_bTagRequest, 0);
  // The TCP request repeated below was refused earlier in this test, so its success shows that
  // this switch alone makes the difference.
  SetAnyDestinationAllowed(true);
  RunTable(s, {{"", "TRAC:TCP:TAG \"10.0.0.2\",19000,AUD\n", "", {}}});
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3].m_nAddress, 0x0A000002u);
  EXPECT_EQ(sent[3].m_bTcp, 1);
  RunTable(s, {{"", "TRAC:UDP:DEL ALL\n", "", {}}});
  ASSERT_EQ(sent.size(), 5u);
  // Deleting all destinations travels as a request of the same type, told apart by this mark, so
  // it is appended like the others.
  EXPECT_EQ(sent[4].m_bAll, 1);
}

TEST_F(Keywords, FilesByNameBoundedToWhatTheFileSystemHolds) {
  vfsCluster.expRamThere(false);
  CSession& s = NewSession();
  // 56 characters: one more than a directory entry holds.
  const std::string longName(56, 'a');
  // The file is picked by its position, which depends on the contents of the image. The name check
  // below stops the test if another file has moved to this place.
  const FileInfo* tv = vfsCluster.getFileInfo(0, 4);
  ASSERT_NE(tv, nullptr);
  ASSERT_STREQ(tv->getName(), "tv.html");
  // The file's offset counts from the start of the data area, so that area's position in the image
  // is added first. Passing the size keeps zero bytes in the body.
  const std::string body(reinterpret_cast<const char*>(vfsCluster.getVfs(0)->getImage()) + VfsLayout::kDataPos +
                             tv->getOffset(),
                         tv->getSize());
  // The "#3" in front of the size holds as long as the file has 100 to 999 bytes; another size
  // needs another digit. The name that is too long has an error of its own, different from a
  // missing file, and the queue entry shows just the beginning of it because the unit's text is
  // cut.
  RunTable(s, {
                  {"", "MMEM:DATA? \"tv.html\"\n", "#3" + std::to_string(body.size()) + body, {}},
                  {"", "MMEM:DATA? \"missing.txt\"\n", "", {"-256,\"File name not found;MMEM:DATA? \"missing.txt\"\""}},
                  {"", "MMEM:DATA? \"" + longName + "\"\n", "", {"-257,\"File name error;MMEM:DATA? \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\""}},
                  {"", "MMEM:DEL \"tv.html\"\n", "", {"-258,\"Media protected;MMEM:DEL \"tv.html\"\""}},
                  {"", "MMEM:DEL \"missing.txt\"\n", "", {"-256,\"File name not found;MMEM:DEL \"missing.txt\"\""}},
                  {"", "MMEM:DEL \"" + longName + "\"\n", "", {"-257,\"File name error;MMEM:DEL \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\""}},
              });
  // The busy mark was put back each time: the file system is free again.
  EXPECT_FALSE(vfsCluster.getVfs(1)->isBusy());
}

}  // namespace
