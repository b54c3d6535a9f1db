// Checks of the element catalogue itself: counts, forms, access, reset passes and sample rows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "database/parameter/catalogue.h"
#include "database/parameter/selections.h"

using kzcat::CElementInfo;
using kzcat::ElementCount;
using kzcat::ElementInfoTab;

namespace {

const std::map<std::string, const SELECTION_TYPE*>& SelectionsByName() {
  static const std::map<std::string, const SELECTION_TYPE*> tab = {
#define KZ_SELECTION_BEGIN(Table) {#Table, Table},
#define KZ_SELECTION_ROW(Value, Name)
#define KZ_SELECTION_END(Table)
#include "database/parameter/selections.def"
#undef KZ_SELECTION_BEGIN
#undef KZ_SELECTION_ROW
#undef KZ_SELECTION_END
  };
  return tab;
}

const CElementInfo& Row(const char* pszName) {
  const CElementInfo* p = kzcat::FindElementByName(pszName);
  EXPECT_NE(p, nullptr) << pszName;
  static const CElementInfo none{};
  return p ? *p : none;
}

bool IsScalar(const CElementInfo& r) {
  static const std::set<std::string> scalars = {"Short", "UShort", "Long", "ULong", "Bool32"};
  return scalars.count(r.m_pszType) != 0;
}

}  // namespace

TEST(CatalogueTable, HoldsTheElementsOnTheirIds) {
  EXPECT_EQ(ElementCount, 207);
  std::set<int32_t> ids;
  for (const CElementInfo& r : ElementInfoTab) {
    EXPECT_GE(r.m_nId, 1) << r.m_pszName;
    EXPECT_LT(r.m_nId, CreateTabLen) << r.m_pszName;
    EXPECT_TRUE(ids.insert(r.m_nId).second) << "id twice: " << r.m_nId;
  }
  const std::set<int32_t> empty = {0,   18,  26,  27,  36,  44,  45,  46,  49,  53,  56,  57,  70,  71,  74,
                                   75,  76,  88,  120, 122, 125, 126, 128, 133, 134, 135, 136, 140, 141, 142,
                                   144, 148, 149, 150, 151, 152, 153, 167, 168, 169, 170, 211, 219, 256};
  std::set<int32_t> expectEmpty = empty;
  for (int32_t id = 174; id <= 204; ++id) expectEmpty.insert(id);
  ASSERT_EQ(expectEmpty.size(), 75u);
  for (int32_t id = 0; id < CreateTabLen; ++id) {
    EXPECT_EQ(ids.count(id) == 0, expectEmpty.count(id) != 0) << "id " << id;
    EXPECT_EQ(kzcat::FindElement(id) == nullptr, expectEmpty.count(id) != 0) << "id " << id;
  }
  EXPECT_EQ(kzcat::FindElement(281)->m_nId, 281);
  EXPECT_STREQ(kzcat::FindElement(281)->m_pszName, "DatabaseInitReady");
  EXPECT_EQ(kzcat::FindElement(-1), nullptr);
  EXPECT_EQ(kzcat::FindElement(282), nullptr);
}

TEST(CatalogueTable, CatalogueOrderOpensAndClosesAsTheInterface) {
  EXPECT_STREQ(ElementInfoTab[0].m_pszName, "MorvaneSignature");
  EXPECT_STREQ(ElementInfoTab[2].m_pszName, "DBElementTable");  // id 278 stands before id 3
  EXPECT_STREQ(ElementInfoTab[3].m_pszAccessor, "XScanMode");
  EXPECT_STREQ(ElementInfoTab[ElementCount - 1].m_pszName, "IFPanTraceFeedCont");
  EXPECT_STREQ(ElementInfoTab[ElementCount - 1].m_pszAccessor, "IFPanTraceControl");
  EXPECT_EQ(kzcat::CataloguePosition(278), 2);
  EXPECT_EQ(kzcat::CataloguePosition(173), 206);
  EXPECT_EQ(kzcat::CataloguePosition(0), -1);
  // The system-reset setter is the 86th of the list.
  EXPECT_EQ(kzcat::CataloguePosition(72), 85);
}

TEST(CatalogueTable, NamesAndStemsAreUnique) {
  std::set<std::string> names, stems;
  int nDiffer = 0;
  for (const CElementInfo& r : ElementInfoTab) {
    EXPECT_TRUE(names.insert(r.m_pszName).second) << r.m_pszName;
    EXPECT_TRUE(stems.insert(r.m_pszAccessor).second) << r.m_pszAccessor;
    EXPECT_LT(std::strlen(r.m_pszName), 100u);
    if (std::strcmp(r.m_pszName, r.m_pszAccessor) != 0) ++nDiffer;
  }
  EXPECT_EQ(nDiffer, 77);
}

TEST(CatalogueTable, FormsFollowCountAndOnOffProperty) {
  int nIndexed = 0, nOnOff = 0, nPlain = 0;
  std::set<std::string> onoff;
  for (const CElementInfo& r : ElementInfoTab) {
    EXPECT_GE(r.m_nCount, 1);
    if (r.m_eForm == kzcat::INDEXED) {
      ++nIndexed;
      EXPECT_GT(r.m_nCount, 1) << r.m_pszName;
    } else {
      EXPECT_EQ(r.m_nCount, 1) << r.m_pszName;
      if (r.m_eForm == kzcat::ONOFF) {
        ++nOnOff;
        onoff.insert(r.m_pszName);
        EXPECT_TRUE(IsScalar(r)) << r.m_pszName;
      } else {
        ++nPlain;
      }
    }
  }
  EXPECT_EQ(nIndexed, 33);
  EXPECT_EQ(nOnOff, 5);
  EXPECT_EQ(nPlain, 169);
  EXPECT_EQ(onoff, (std::set<std::string>{"AttSelect", "MScanTNosig", "FScanTNosig", "IFPrefilterMode",
                                          "RxConfMeasureTime"}));
}

TEST(CatalogueTable, AccessStrings) {
  std::map<std::string, int> count;
  for (const CElementInfo& r : ElementInfoTab) ++count[r.m_pszAccess];
  EXPECT_EQ(count, (std::map<std::string, int>{{"R", 64}, {"RW", 138}, {"RS", 1}, {"RWN", 1}, {"RWS", 3}}));
  EXPECT_STREQ(Row("DBElementTable").m_pszAccess, "RS");
  EXPECT_STREQ(Row("ReceiverModeSelect").m_pszAccess, "RWN");
  for (const char* psz : {"RtcTimeZone", "NtpQueryServer", "RtcStart"}) EXPECT_STREQ(Row(psz).m_pszAccess, "RWS");
  for (const char* psz : {"SignalActive", "SetupRemoteClients", "SetupRemoteLockOwner", "DeviceName", "AttVal"})
    EXPECT_STREQ(Row(psz).m_pszAccess, "R") << psz;
}

TEST(CatalogueTable, ResetPasses) {
  std::map<int32_t, int> count;
  std::set<int32_t> pass1, pass3;
  for (const CElementInfo& r : ElementInfoTab) {
    ++count[r.m_nResetPass];
    if (r.m_nResetPass == 1) pass1.insert(r.m_nId);
    if (r.m_nResetPass == 3) pass3.insert(r.m_nId);
  }
  EXPECT_EQ(count, (std::map<int32_t, int>{{0, 118}, {1, 2}, {2, 86}, {3, 1}}));
  EXPECT_EQ(pass1, (std::set<int32_t>{3, 278}));
  EXPECT_EQ(pass3, (std::set<int32_t>{232}));
  for (const char* psz : {"FreqReceiverVal", "AttSelect", "SensorFunctionUpperLimit", "CrosspointSwitch",
                          "ErrorStateAddress", "MTraceFeedCont", "RDSStatistics", "CalFilterState"})
    EXPECT_EQ(Row(psz).m_nResetPass, 2) << psz;
  for (const char* psz : {"BwVal", "AttVal", "MemContents", "ScanEventAddress", "IfPanFreqLimits", "TraceUDP",
                          "SetupRemoteLanPort", "RxConfSystemReset", "MorvaneSignature"})
    EXPECT_EQ(Row(psz).m_nResetPass, 0) << psz;
}

TEST(CatalogueTable, TypeAndCountPairs) {
  std::map<std::pair<std::string, int32_t>, int> pairs;
  for (const CElementInfo& r : ElementInfoTab) ++pairs[{r.m_pszType, r.m_nCount}];
  const std::map<std::pair<std::string, int32_t>, int> expect = {
      {{"Short", 1}, 114},      {{"Short", 2}, 3},           {{"Short", 3}, 7},          {{"Short", 4}, 7},
      {{"Short", 5}, 1},        {{"Short", 6}, 1},           {{"Short", 8}, 1},          {{"UShort", 1}, 4},
      {{"Long", 1}, 8},         {{"Long", 3}, 1},            {{"Long", 7}, 1},           {{"ULong", 1}, 21},
      {{"ULong", 12}, 1},       {{"ULong", 32}, 1},          {{"ULong", 100}, 2},        {{"Bool32", 1}, 2},
      {{"CParShort", 1}, 6},    {{"CParLong", 6}, 1},        {{"String100", 1}, 5},      {{"String100", 5}, 2},
      {{"MEMFCT_S", 1}, 1},     {{"CMemPacked", 1}, 1},      {{"CMemPacked", 10000}, 1}, {{"MORVANE_ADDR_TYPE", 1}, 6},
      {{"SENSFUNC_TYPE", 1}, 3}, {{"TracUdp", 1}, 1},        {{"XYMatrix11", 1}, 1},     {{"CModuleInfo", 5}, 1},
      {{"TestPoints", 5}, 1},   {{"Complexes6", 24}, 1},     {{"CDBElementTable", 1}, 1}};
  EXPECT_EQ(pairs.size(), 31u);
  EXPECT_EQ(pairs, expect);
}

TEST(CatalogueTable, OnlySensorFunctionHasLinkedLimits) {
  for (const CElementInfo& r : ElementInfoTab) {
    if (r.m_nId == 103) {
      EXPECT_EQ(r.m_nLinkedMin, 271);
      EXPECT_EQ(r.m_nLinkedMax, 272);
    } else {
      EXPECT_EQ(r.m_nLinkedMin, -1) << r.m_pszName;
      EXPECT_EQ(r.m_nLinkedMax, -1) << r.m_pszName;
    }
  }
}

// Scalar rows: the limits hold the default and the reset value.
TEST(CatalogueTable, ScalarDefaultsLieWithinTheLimits) {
  int nScalar = 0;
  for (const CElementInfo& r : ElementInfoTab) {
    if (!IsScalar(r)) continue;
    ++nScalar;
    const long long lMin = std::strtoll(r.m_pszMin, nullptr, 0), lMax = std::strtoll(r.m_pszMax, nullptr, 0);
    const long long lDef = std::strtoll(r.m_pszDefault, nullptr, 0), lRes = std::strtoll(r.m_pszReset, nullptr, 0);
    EXPECT_LE(lMin, lMax) << r.m_pszName;
    EXPECT_TRUE(lMin <= lDef && lDef <= lMax) << r.m_pszName;
    EXPECT_TRUE(lMin <= lRes && lRes <= lMax) << r.m_pszName;
  }
  EXPECT_EQ(nScalar, 207 - 32);  // the 32 record rows carry their values as records
}

struct CSampleRow {
  const char* m_pszName;
  int32_t m_nId;
  const char* m_pszAccessor;
  const char* m_pszMin;
  const char* m_pszMax;
  const char* m_pszDefault;
  const char* m_pszReset;
  const char* m_pszSelection;
};

TEST(CatalogueTable, SampleRows) {
  const CSampleRow samples[] = {
      {"MorvaneSignature", 1, "MorvaneSignature", "0", "65535", "38836", "38836", "NoSelection"},
      {"MajorMinorVersion", 2, "MajorMinorVersion", "0", "4294967295", "349", "349", "NoSelection"},
      {"ReceiverModeSelect", 3, "XScanMode", "0", "6", "0", "0", "ReceiverModeSelectSelection"},
      {"BwSelect", 7, "Bandwidth", "0", "23", "11", "11", "BwSelectSelection"},
      {"BwVal", 8, "BandwidthVal", "150", "10000000", "120000", "120000", "NoSelection"},
      {"BFOFrequency", 245, "BFOFrequency", "-8000", "8000", "1000", "1000", "NoSelection"},
      {"FreqReceiverVal", 10, "Frequency", "20000000", "3600000000", "98500000", "98500000", "NoSelection"},
      {"SmallestMemFreq", 266, "SmallestMemFreq", "0", "3600000000", "730196224", "730196224", "NoSelection"},
      {"HighestMemFreq", 267, "HighestMemFreq", "0", "3600000000", "0", "0", "NoSelection"},
      {"MemNoNextFree", 23, "MemNoNextFree", "0", "0", "0", "0", "NoSelection"},
      {"PScanFreqSpan", 55, "PScanFreqSpan", "0", "3580000000", "25000000", "25000000", "NoSelection"},
      {"TraceServer", 82, "IPTraceServer", "0", "4294967295", "0", "0", "NoSelection"},
      {"HwModuleStatus", 84, "ModuleStatus", "0", "3", "3", "3", "HwModuleStatusSelection"},
      {"RxConfMeasureTime", 102, "GlobalMeasureTime", "500", "900000000", "500", "500", "NoSelection"},
      {"LevelVal", 106, "Level", "-750", "1300", "0", "0", "NoSelection"},
      {"IqReplayFrequency", 143, "IqReplayFrequency", "-10000000", "10000000", "0", "0", "NoSelection"},
      {"SetupRemoteLockOwner", 260, "LockOwner", "0", "4294967295", "4294967295", "4294967295", "NoSelection"},
      {"SetupRemoteLanPort", 155, "LanPort", "5000", "9999", "5555", "5555", "NoSelection"},
      {"IFPanTraceFeedCont", 173, "IFPanTraceControl", "0", "2", "2", "2", "IFPanTraceFeedContSelection"},
      {"MemFunction", 19, "ChannelFunction", "(MemFct(0, -4, -4, 0, 0))", "(MemFct(4, 9999, 9999, 0, 0))",
       "(MemFct(0, 0, 0, 0, 0))", "(MemFct(0, 0, 0, 0, 0))", "MemFunctionSelection"},
      {"MemContents", 20, "Channel", "(MemRecord(20000000, 0, 150, 0, 0, 0, -30, 0, 0, 2))",
       "(MemRecord(3600000000, 9, 10000000, 40, 1, 1, 130, 1, 99, 2))", "EmptyRecord()", "EmptyRecord()",
       "NoSelection"},
      {"MScanTDwell", 32, "MScanTDwell", "(Par(0, 0, 1, 1, 1))", "(Par(10000, 1, 1, 1, 1))", "(Par(500, 0, 1, 1, 0))",
       "(Par(500, 0, 1, 1, 0))", "NoSelection"},
      {"RDSData", 236, "RDSData", "(Par(0, 0, 1, 1, 1))", "(Par(65535, 1, 1, 1, 1))", "(Par(0, 1, 1, 1, 0))",
       "(Par(0, 1, 1, 1, 0))", "NoSelection"},
      {"DeviceName", 250, "DeviceName", "Text(\"\")", "Text(\"\")", "Text(\"KZ720\")", "Text(\"KZ720\")",
       "NoSelection"},
      {"SensorFunction", 103, "SensorFunction", "(SensFunc(0, 0))", "(SensFunc(0xFFFFFFFF, 0xFFFFFFFF))",
       "(SensFunc(0, 1))", "(SensFunc(0, 1))", "NoSelection"},
      {"SensorFunctionUpperLimit", 272, "SensorFunctionUpperLimit", "(SensFunc(0, 0))",
       "(SensFunc(0xFFFFFFFF, 0xFFFFFFFF))", "(SensFunc(0xFFFFFFFF, 0xFFFFFFFF))",
       "(SensFunc(0xFFFFFFFF, 0xFFFFFFFF))", "NoSelection"},
      {"ErrorStateAddress", 206, "ErrorStateAddress", "(Addr(0, 0))", "(Addr(4294967295, 4294967295))",
       "(Addr(4294967040, 4294967281))", "(Addr(4294967040, 4294967281))", "NoSelection"},
      {"CrosspointSwitch", 130, "CrosspointSwitch", "MatrixZero()", "MatrixZero()", "(MatrixCells2(6, 8, 8, 6))",
       "(MatrixCells2(6, 8, 8, 6))", "CrosspointSwitchSelection"},
      {"CalFilterData", 223, "CalFilterData", "Complexes6All(0.0)", "Complexes6All(10.0)", "UnitImpulse6()",
       "UnitImpulse6()", "NoSelection"},
      {"DBElementTable", 278, "DBElementTable", "IdentityTable()", "IdentityTable()", "IdentityTable()",
       "IdentityTable()", "NoSelection"},
  };
  for (const CSampleRow& s : samples) {
    const CElementInfo& r = Row(s.m_pszName);
    EXPECT_EQ(r.m_nId, s.m_nId) << s.m_pszName;
    EXPECT_STREQ(r.m_pszAccessor, s.m_pszAccessor);
    EXPECT_STREQ(r.m_pszMin, s.m_pszMin) << s.m_pszName;
    EXPECT_STREQ(r.m_pszMax, s.m_pszMax) << s.m_pszName;
    EXPECT_STREQ(r.m_pszDefault, s.m_pszDefault) << s.m_pszName;
    EXPECT_STREQ(r.m_pszReset, s.m_pszReset) << s.m_pszName;
    EXPECT_STREQ(r.m_pszSelection, s.m_pszSelection) << s.m_pszName;
  }
}

TEST(CatalogueTable, EverySelectionTableBelongsToOneElement) {
  const auto& tabs = SelectionsByName();
  EXPECT_EQ(tabs.size(), 58u);
  std::set<std::string> used;
  for (const CElementInfo& r : ElementInfoTab) {
    if (std::strcmp(r.m_pszSelection, "NoSelection") == 0) continue;
    EXPECT_EQ(std::string(r.m_pszSelection), std::string(r.m_pszName) + "Selection");
    EXPECT_TRUE(used.insert(r.m_pszSelection).second);
    ASSERT_EQ(tabs.count(r.m_pszSelection), 1u) << r.m_pszSelection;
    const SELECTION_TYPE* pRow = tabs.at(r.m_pszSelection);
    int32_t lPrev = -1;
    int nRows = 0;
    for (; pRow->m_pszName != nullptr; ++pRow, ++nRows) {
      EXPECT_GE(pRow->m_nValue, lPrev) << r.m_pszSelection;
      lPrev = pRow->m_nValue;
      if (IsScalar(r)) {
        EXPECT_GE(pRow->m_nValue, std::strtoll(r.m_pszMin, nullptr, 0)) << r.m_pszSelection;
        EXPECT_LE(pRow->m_nValue, std::strtoll(r.m_pszMax, nullptr, 0)) << r.m_pszSelection;
      }
    }
    EXPECT_EQ(pRow->m_nValue, -1);
    EXPECT_GT(nRows, 0);
  }
  EXPECT_EQ(used.size(), tabs.size());
}

TEST(CatalogueTable, SampleSelectionTables) {
  const auto& tabs = SelectionsByName();
  auto text = [&](const char* pszTab) {
    std::string s;
    for (const SELECTION_TYPE* p = tabs.at(pszTab); p->m_pszName != nullptr; ++p)
      s += std::to_string(p->m_nValue) + "=" + p->m_pszName + ";";
    return s;
  };
  EXPECT_EQ(text("ReceiverModeSelectSelection"),
            "0=CW;0=FFM;1=MSCAN;2=FSCAN;3=PSCAN;4=WIDEBAND;5=WIDEBAND_MSCAN;6=REPLAY;");
  EXPECT_EQ(text("ModSelection"), "0=FM;1=AM;2=PULS;3=PM;4=IQ;5=ISB;6=CW;7=USB;8=LSB;9=TV;");
  EXPECT_EQ(text("IFPanTraceFeedContSelection"), "0=ALWAYS;2=NEVER;");
  EXPECT_EQ(text("ReferenceSynchronizationSelection"), "0=Int synch.;1=Ext. synch.;2=PPS unlocked;3=PPS locked;");
  EXPECT_EQ(text("RtcClockOriginSelection"), "0=Manual;1=Real Time Clock;2=GPS;3=NTP;");
  EXPECT_EQ(text("CrosspointSwitchSelection"),
            "0=VEXALINK1;1=VEXALINK2;2=VEXALINK3;3=VEXALINK4;4=VEXALINK5;5=VEXALINK6;6=FRONTPANEL;7=FPDP0;8=FPDP1;"
            "9=FPDP2;10=FPDP3;11=CROSSPOINT_MAX;");
  EXPECT_EQ(text("SetupRemoteSerialBaudrateSelection"),
            "0=150;1=300;2=600;3=1200;4=2400;5=4800;6=9600;7=19200;8=38400;9=57600;10=115200;");
  EXPECT_EQ(tabs.at("BwSelectSelection")[11].m_pszName, std::string("120"));
  EXPECT_EQ(tabs.at("BwSelectSelection")[24].m_pszName, nullptr);
  // The seven display tables are separate tables with the same rows.
  EXPECT_NE(tabs.at("TuningValDisplaySelection"), tabs.at("LevelValDisplaySelection"));
  EXPECT_EQ(text("ConfBwMeasValueDisplaySelection"), "0=OFF;1=PRELIMINARY;2=ON;");
}
