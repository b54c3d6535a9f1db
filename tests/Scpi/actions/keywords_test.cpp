// Keyword settings and queries, channel lists, memory names, strings and the measured-data and
// list queries, as exchanges of a session with a real data container; what the exchanges leave
// in the database is read back.
#include <gtest/gtest.h>

#include <string>

#include "database/container/containerhooks.h"
#include "MeasuredData/sensfunc.h"
#include "DrvModule/moddata.h"
#include "WebServer/vfs.h"
#include "actionrig.h"
#include "keyword_tables.h"

using namespace acttest;

namespace {

// Runs the keyword tables through sessions of the test rig and then checks what a client cannot
// see: values in the data container, requests recorded by the session's action object, and the
// state of the file system. Most tests open a session, publish measured values where answers
// depend on them, run a table and read back with Live. Rows given inside a test continue in the
// same session, so they build on the selections and formats the shared table left behind. The
// destination switch is static and outlives a test, which is why the fixture resets it.
class Keywords : public ActionTest {
 protected:
  void SetUp() override {
    ActionTest::SetUp();
    BringUpSensFunc();
  }
  void TearDown() override {
    // Done here and not only in the test body, because a failed ASSERT leaves the body early and
    // the next test would start with every destination allowed.
    CDestinationList::m_bAnyDestination = false;
    ActionTest::TearDown();
  }
};

TEST_F(Keywords, PlainKeywordsAndLimits) {
  CSession& s = NewSession();
  RunTable(s, KeywordLimitTable());
}

TEST_F(Keywords, UpAndDownCommitAtOnceAndStopAtTheLimits) {
  CSession& s = NewSession();
  RunTable(s, UpDownTable());
  // Selecting 5 and stepping once must leave 6 in the database, not merely raise no error.
  RunTable(s, {{"ROUT:SEL (@5)\n", "ROUT:SEL UP\n", "", {}}});
  EXPECT_EQ(Live([](CDataContainer& dc) { return dc.getAntennaNo(); }), 6);
  // The IF-panorama span steps its range index, committed with the message.
  const int16_t range = Live([](CDataContainer& dc) { return dc.getIfPanFreqRange(); });
  RunTable(s, {{"", "FREQ:SPAN UP\n", "", {}}});
  // The step is relative to whatever range was set before, so this needs a start below the highest
  // range.
  EXPECT_EQ(Live([](CDataContainer& dc) { return dc.getIfPanFreqRange(); }), range + 1);
}

TEST_F(Keywords, SettingsThatReadTheLiveValue) {
  CSession& s = NewSession();
  RunTable(s, {
                  {"", "OUTP:BIT3 ON\n", "", {}},
                  {"", "OUTP:BIT1 ON\n", "", {}},
                  {"INP:ATT 12\n", "INP:ATT:AUTO ON\n", "", {}},
                  {"", "MEAS:TIME DEF\n", "", {}},
              });
  // BIT1 counts 1 and BIT3 counts 4, so both on give port value 5. This also shows that setting
  // one bit keeps the other; after BIT3 OFF the 1 remains.
  EXPECT_EQ(Live([](CDataContainer& dc) { return dc.getCtrlPortNo(); }), 5);
  // Starts as true so that the check for false proves that the getter wrote it. The same reset is
  // needed before the measuring time is read.
  bool on = true;
  EXPECT_EQ(Live([&](CDataContainer& dc) { return dc.getAtt(&on); }), 12);
  EXPECT_FALSE(on);
  on = true;
  // DEF is expected to store the shortest measuring time with its flag off, and the limit is read
  // from the container so that the test does not fix a number.
  const int32_t min = Live([](CDataContainer& dc) { return dc.getGlobalMeasureTimeMin(); });
  EXPECT_EQ(Live([&](CDataContainer& dc) { return dc.getGlobalMeasureTime(&on); }), min);
  EXPECT_FALSE(on);
  RunTable(s, {{"", "OUTP:BIT3 OFF\n", "", {}}});
  EXPECT_EQ(Live([](CDataContainer& dc) { return dc.getCtrlPortNo(); }), 1);
}

TEST_F(Keywords, MeasuredDataInBothForms) {
  CSession& s = NewSession();
  // MeasuredTable needs these values first: -123 is -12.3 in tenths, 150 is the offset in Hz, and
  // display state 2 makes a reading valid. The bandwidth is left unset because the table expects
  // its invalid marker.
  Publish([](CParameter& p) {
    p.setLevel(-123);
    p.setLevelValDisplay(2);
    p.setTuning(150);
    p.setTuningValDisplay(2);
  });
  RunTable(s, MeasuredTable());
  // State 1 makes the level invalid while its stored value stays -123. ASCII form then answers
  // -9.9E37 and packed form 07 CF, which is 1999, in place of the reading.
  Publish([](CParameter& p) { p.setLevelValDisplay(1); });
  RunTable(s, {
                  {"FUNC:CONC ON;:FUNC \"FREQ:OFFS\"\n", "SENS:DATA?\n", "-9.9E37, 150", {}},
                  {"FORM PACK\n", "SENS:DATA? \"VOLT:AC\"\n", std::string("#12\x07\xCF", 5), {}},
              });
}

TEST_F(Keywords, ModulationReadingsComeFromTheirInstances) {
  CSession& s = NewSession();
  Publish([](CParameter& p) {
    // Instance 0 the value, 1 the negative and 2 the positive reading.
    for (int16_t i = 0; i < 3; ++i) {
      // Gives 105, 205 and 305, read as 10.5, 20.5 and 30.5 percent. The query asks for value,
      // positive, negative, so the answer is 10.5, 30.5, 20.5: instance 2 comes before instance 1.
      p.setConfModDepth(int16_t(100 * (i + 1) + 5), i);
      p.setConfModDepthDisplay(2, i);
      // The deviation is in whole Hz, so 1000, 2000 and 3000 come back without a decimal point.
      // Distinct values for each instance make a swapped index visible.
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

TEST_F(Keywords, SensorFunctionLists) {
  CSession& s = NewSession();
  RunTable(s, FunctionListTable());
}

TEST_F(Keywords, ListsAndCatalogues) {
  CSession& s = NewSession();
  RunTable(s, ListTable());
  // One line for each of the eight slots; the test's lists print no slot text.
  RunTable(s, {{"", "TRAC:UDP?\n", std::string(7, '\n'), {}}});
  // The trace queries in ListTable concern settings and suppress lists, and none of them may reach
  // the recorded trace calls.
  EXPECT_EQ(s.m_Action.m_TraceCalls, Lines{});
  RunTable(s, {{"", "TRAC? IFPAN;:TRAC:LIM? ITRACE;:TRAC:POIN? MTRACE,MIN\n", "", {}}});
  // Traces are numbered in the order of the catalogue: MTRACE 0, ITRACE 1, IFPAN 2. The replies
  // above are empty because the rig records these calls without producing data.
  EXPECT_EQ(s.m_Action.m_TraceCalls, (Lines{"xfer 2 ascii", "limit 1", "points 0 0"}));
  Publish([](CParameter& p) { p.setRDSProgramname(DB_STRING("RADIO 1")); });
  RunTable(s, {{"", "FM:RDS:PS?\n", "#17RADIO 1", {}}});
}

TEST_F(Keywords, ChannelListsOfTheAntennaAndTheCrosspointSwitch) {
  CSession& s = NewSession();
  RunTable(s, ChannelListTable());
}

TEST_F(Keywords, MemoryNamesAtAndBeyondTheirBounds) {
  CSession& s = NewSession();
  RunTable(s, MemoryNameTable());
}

TEST_F(Keywords, StringsAndAddresses) {
  CSession& s = NewSession();
  RunTable(s, StringTable());
  // The address set by the first row of StringTable; the refused ones after it must not have
  // changed any byte.
  const int16_t bytes[4] = {172, 16, 2, 5};
  for (int16_t i = 0; i < 4; ++i) {
    CError e;
    EXPECT_EQ(Live([&](CDataContainer& dc) { return dc.getLanAddressPersistent(i, &e); }), bytes[i]);
  }
  bool on = false;
  // The hold time of 2.5 s is kept as 2500 ms, and the stop condition given in lower case has
  // switched it on.
  EXPECT_EQ(Live([&](CDataContainer& dc) { return dc.getFScanTNosig(&on); }), 2500);
  EXPECT_TRUE(on);
  RunTable(s, {{"", "SWE:CONT:OFF \"STOP:SIGN\"\n", "", {}}});
  // The time server's address is read as the network stack reads it; no address is dropped.
  RunTable(s, {{"", "SYST:NTS \"10.1\"\n", "", {}}, {"", "SYST:NTS \"255.255.255.255\"\n", "", {}}});
  // In the short form the last part fills the remaining three bytes, so 10.1 becomes 10.0.0.1. The
  // broadcast address sent afterwards raised no error but did not replace it.
  EXPECT_EQ(Live([](CDataContainer& dc) { return dc.getNtpQueryServer(); }), 0x0A000001u);
  // Switching the stop condition off by its short name clears the flag but keeps the time.
  EXPECT_EQ(Live([&](CDataContainer& dc) { return dc.getFScanTNosig(&on); }), 2500);
  EXPECT_FALSE(on);
}

TEST_F(Keywords, DestinationsOnlyOwnOrLoopbackUnlessAllowed) {
  CSession& s = NewSession(0x0A000001);
  RunTable(s, DestinationTable("10.0.0.1"));
  const std::vector<TracUdp>& sent = s.m_Action.m_TracUdps;
  // Only accepted requests are recorded, and the table holds four. Stopping here keeps the
  // indexing below within bounds.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].m_nAddress, 0x0A000001u);
  EXPECT_EQ(sent[0].m_nPort, 19000);
  EXPECT_EQ(sent[0].m_nTags, 9u);
  EXPECT_EQ(sent[1].m_nAddress, 0x7F000001u);
  EXPECT_EQ(sent[2].m_Flags, SENSFUNC_TYPE(0, 3));
  EXPECT_EQ(sent[2].m_bTagRequest, 0);
  EXPECT_EQ(sent[3].m_bDelete, 1);
  EXPECT_EQ(sent[3].m_bAll, 1);
  CDestinationList::m_bAnyDestination = true;
  RunTable(s, AnyDestinationTable());
  // Three more requests on top of the four. The reference still sees them because it names the
  // session's own vector; index 5 is the TCP row.
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(sent[5].m_nAddress, 0x0A000002u);
  EXPECT_EQ(sent[5].m_bTcp, 1);
  // Must be off again before the trace server rows, or the foreign address would not be refused.
  CDestinationList::m_bAnyDestination = false;
  // The debug trace server, in service mode: the same rule.
  s.m_Parser.SetServiceRoot(true);
  RunTable(s, {
                  {"", "DIAG:DEB \"10.0.0.2\"\n", "", {E(kInvalidStringHead, "DIAG:DEB \"10.0.0.2\"")}},
                  {"", "DIAG:DEB \"10.0.0.1\"\n", "", {}},
              });
  EXPECT_EQ(Live([](CDataContainer& dc) { return dc.getIPTraceServer(); }), 0x0A000001u);
}

TEST_F(Keywords, FilesByNameBoundedToWhatTheFileSystemHolds) {
  vfsCluster.expRamThere(false);
  CSession& s = NewSession();
  const FileInfo* tv = vfsCluster.getFileInfo(0, 4);
  ASSERT_NE(tv, nullptr);
  // Pins the index to the file the table also uses, so that a changed order of built-in files
  // fails here and not in a confusing comparison.
  ASSERT_STREQ(tv->getName(), "tv.html");
  // Taken straight from the image with an explicit size, so the expected bytes do not pass through
  // the code being tested and zero bytes would survive.
  const std::string body(reinterpret_cast<const char*>(vfsCluster.getVfs(0)->getImage()) + VfsLayout::kDataPos +
                             tv->getOffset(),
                         tv->getSize());
  // Longer than one reply buffer: the file goes out in pieces.
  ASSERT_GT(body.size(), 256u);
  // The header is written for a three-digit length, so the page must stay below 1000 bytes.
  RunTable(s, {{"", "MMEM:DATA? \"tv.html\"\n", "#3" + std::to_string(body.size()) + body, {}}});
  RunTable(s, FileNameTable());
  // The busy mark was put back each time: the file system is free again.
  EXPECT_FALSE(vfsCluster.getVfs(1)->isBusy());
  // The catalogue: sizes, then the built-in files marked READ and the RAM files.
  ASSERT_EQ(vfsCluster.getVfs(1)->add("notes.txt", "abc", 3), VFS_OK);
  // Read after notes.txt was added, since the sizes in the answer include that file.
  std::string catalogue = std::to_string(vfsCluster.getUsedSize()) + "," + std::to_string(vfsCluster.getAvailableSize());
  // Ends at the null that getFileInfo returns behind the last built-in file.
  for (int i = 0; const FileInfo* f = vfsCluster.getFileInfo(0, i); ++i)
    catalogue += "," + std::string(f->getName()) + ",READ," + std::to_string(f->getSize());
  catalogue += ",notes.txt,,3";
  RunTable(s, {{"", "MMEM:CAT?\n", catalogue, {}}, {"", "MMEM:DATA? \"notes.txt\"\n", "#13abc", {}}});
  // The failing unit is the second of its message, so its entry keeps the leading colon.
  RunTable(s, {{"", "MMEM:DEL \"notes.txt\";:MMEM:DATA? \"notes.txt\"\n", "", {"-256,\"File name not found;:MMEM:DATA? \"notes.txt\"\""}}});
}

}  // namespace

namespace {

TEST_F(Keywords, ModuleDiagnosisAndTestPoints) {
  CSession& s = NewSession();
  TestPoints full;
  // Each point's value equals its index, which lets the checks on packed data recognise an entry
  // by its number.
  for (int i = 0; i < TestPoints::MAX_ENTRIES; ++i)
    full.Add(("TP" + std::to_string(i)).c_str(), uint16_t(i), 0, false, 0, 0);
  TestPoints two;
  two.Add("VCC", uint16_t(-12), 1, true, -20, 20);
  two.Add("TEMP", 40, 0, false, 0, 0);
  CModuleInfo info;
  info.m_nNumber1 = 40652001;
  info.m_nNumber2 = 2;
  info.m_nNumber3 = 7;
  info.m_nNumber4 = 305;
  info.m_nNumber5 = 100123456;
  info.m_nNumber6 = 0;
  info.SetText("SYNTH");
  Publish([&](CParameter& p) {
    for (int16_t i = 0; i < 5; ++i) p.setTestPointData(full, i);
    // Must follow the loop, because it replaces the full set of module 4, which is MB. Two points
    // there make suffix 2 valid and suffix 3 out of range.
    p.setTestPointData(two, 4);
    p.setModuleStatus(2, 4);
    p.setModuleInfo(info, 0);
  });
  int32_t year = 0, month = 0, day = 0;
  // Converts the same zero that the module info holds by default, so the expected date follows the
  // conversion instead of a fixed text.
  CModuleData::Bin2Date(0, &year, &month, &day);
  char date[32];
  std::snprintf(date, sizeof(date), "%04d,%02d,%02d", int(year), int(month), int(day));
  RunTable(s, {
                  {"", "DIAG:TPO2? MB\n", "40", {}},
                  {"", "DIAG:TPO3? MB\n", "", {E(kSuffixHead, "DIAG:TPO3? MB")}},
                  {"", "DIAG:MON? MB\n",
                   "MB\tVCC         v    -12   (    -20 /     20 )\r\nMB\tTEMP              40\r\n", {}},
                  {"", "DIAG:MOD:STAT? MB\n", "MB,2", {}},
                  {"", "DIAG:INFO:MOD? V1\n", std::string("V1,4065.2001.02,7,03.05,100.123/456,") + date + ",\"SYNTH\"",
                   {}},
              });
  // The largest packed answer: every test point of every module, one block far beyond the
  // reply buffer.
  Publish([&](CParameter& p) { p.setTestPointData(full, 4); });
  s.Send("FORM:DIAG:MON PACK\n");
  // Forty entries of 22 bytes make 880, announced in three digits.
  EXPECT_EQ(s.Send("DIAG:MON? MB\n").substr(0, 9), "#3880MBTP");
  s.Send("DIAG:MON? ALL\n");
  const std::string all = s.m_Out.Answers();
  // Five modules of 40 entries at 22 bytes are 4400 bytes, plus the six characters of #44400.
  ASSERT_EQ(all.size(), 4406u);
  EXPECT_EQ(all.substr(0, 8), "#44400V1");
  EXPECT_EQ(all.substr(6 + 22 * 199, 6), std::string("MBTP39", 6));
  // Bytes 14 and 15 of an entry hold the value: 39 is 00 27, high byte first. The length is given
  // because the string begins with a zero byte.
  EXPECT_EQ(all.substr(6 + 22 * 199 + 14, 2), std::string("\x00\x27", 2));
  RunTable(s, {{"FORM:BORD SWAP\n", "DIAG:TPO40? S1\n", "39", {}}});
  s.Send("DIAG:MON? S1\n");
  // One module has a five-character header, #3880, so the last entry starts at 5 + 22 * 39. Its
  // value now has the low byte first.
  EXPECT_EQ(s.m_Out.Answers().substr(5 + 22 * 39 + 14, 2), std::string("\x27\x00", 2));
}

}  // namespace
