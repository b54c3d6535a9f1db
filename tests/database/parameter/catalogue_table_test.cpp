// Checks of the element catalogue itself: counts, forms, access, reset passes, the values of
// every row against its own limits and the tables built from the rows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "database/parameter/catalogue.h"
#include "database/datatypes/dbelementtable.h"
#include "database/parameter/parameterbase.h"
#include "database/parameter/selections.h"
#include "database/parameter/transportpara.h"

using kzcat::CElementInfo;
using kzcat::ElementCount;
using kzcat::ElementInfoTab;

namespace {

// Builds the table by including selections.def with macros that turn each table's opening into one
// map entry and its rows and end into nothing. The macros are undefined afterwards so that they do
// not leak into later includes of the file.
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
  // Reports a miss as a failure yet still hands back a zeroed row, so callers can use the
  // reference without a null test. Static, because the reference outlives the call.
  static const CElementInfo none{};
  return p ? *p : none;
}

// Types whose limits, default and reset value are written as plain numbers and can be parsed;
// other rows carry records.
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
  // The 44 ids here and the 31 from 174 to 204 make 75 gaps; with the 207 elements they fill the
  // 282 ids from 0 to 281.
  const std::set<int32_t> empty = {0,   18,  26,  27,  36,  44,  45,  46,  49,  53,  56,  57,  70,  71,  74,
                                   75,  76,  88,  120, 122, 125, 126, 128, 133, 134, 135, 136, 140, 141, 142,
                                   144, 148, 149, 150, 151, 152, 153, 167, 168, 169, 170, 211, 219, 256};
  std::set<int32_t> expectEmpty = empty;
  for (int32_t id = 174; id <= 204; ++id) expectEmpty.insert(id);
  ASSERT_EQ(expectEmpty.size(), 75u);
  for (int32_t id = 0; id < CreateTabLen; ++id) {
    // Comparing in both directions catches an element on a gap as well as a missing one.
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
  // Positions count from 0 and do not follow the ids: 173 closes the list at 206. An id without an
  // element, such as 0, gives -1.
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
    // Name and accessor stem may differ; the count pins how many rows do, so a rename that makes
    // or breaks a match shows up.
    if (std::strcmp(r.m_pszName, r.m_pszAccessor) != 0) ++nDiffer;
  }
  EXPECT_EQ(nDiffer, 77);
}

// The count decides between the forms: several values means indexed, one value means plain or
// on/off, and on/off is limited to scalar types. 33 + 5 + 169 accounts for the 207 rows.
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
  // The index operator starts a missing key at 0, so an access string outside the expected five
  // adds its own key and breaks the comparison.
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
  // 118 + 2 + 86 + 1 again gives 207, so a row with any other pass number would upset the map.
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
  // Counts rows per value type and element count. The scalar entries, with one value or several,
  // add up to 175 and the rest to 32, which is the split the scalar test below relies on.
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
    // SensorFunction, id 103, names elements 271 and 272 as its lower and upper limit; -1 in the
    // other rows means there is no such link.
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
    // Sixty-four bits hold both negative limits and unsigned ones up to 4294967295. Base 0 lets a
    // row write its number in decimal or with a 0x prefix.
    const long long lMin = std::strtoll(r.m_pszMin, nullptr, 0), lMax = std::strtoll(r.m_pszMax, nullptr, 0);
    const long long lDef = std::strtoll(r.m_pszDefault, nullptr, 0), lRes = std::strtoll(r.m_pszReset, nullptr, 0);
    EXPECT_LE(lMin, lMax) << r.m_pszName;
    EXPECT_TRUE(lMin <= lDef && lDef <= lMax) << r.m_pszName;
    EXPECT_TRUE(lMin <= lRes && lRes <= lMax) << r.m_pszName;
  }
  EXPECT_EQ(nScalar, 207 - 32);  // the 32 record rows carry their values as records
}

// Every row, record rows included: the default and the reset value pass the element's own range
// test, as the change-set slot built from the row applies it.
template <class T, int32_t n>
void CheckOwnValues(CParameterBase& set, int32_t nId, const char* pszName, int* pChecked) {
  // The cast gives null unless type and count of the slot both match the row. The assertion then
  // returns from this helper only; the caller goes on with the next element, and its count of
  // checked elements comes out too low.
  auto* pSlot = dynamic_cast<CTransportPara<T, n>*>(set.getTransport(nId));
  ASSERT_NE(pSlot, nullptr) << pszName;
  EXPECT_EQ(pSlot->TestRange(pSlot->GetDefault()), 0) << pszName << " default";
  EXPECT_EQ(pSlot->TestRange(pSlot->GetResetValue()), 0) << pszName << " reset value";
  ++*pChecked;
}

TEST(CatalogueTable, DefaultAndResetValuesPassTheirOwnRangeTest) {
  CParameterBase set;
  int nChecked = 0;
// Expands each row of catalogue.def into one call. A loop over ElementInfoTab could not do this,
// because type and count are template arguments and must be known at compile time. Only Id, Name,
// Type and N are used, yet the macro has to accept the full list of arguments.
#define KZ_ELEMENT(Id, Name, Stem, Type, N, Form, Access, Min, Max, Def, Res, Pass, Sel, LMin, LMax) \
  CheckOwnValues<kzt::Type, N>(set, Id, #Name, &nChecked);
#include "database/parameter/catalogue.def"
#undef KZ_ELEMENT
  EXPECT_EQ(nChecked, ElementCount);
}

// The receiver's own names for the association table: every catalogue element under its name
// and id, and beside them only ids that hold no value; strcmp order, each name once.
TEST(CatalogueTable, CompiledInAssociationTableAgreesWithTheCatalogue) {
  std::map<std::string, uint32_t> table;
  for (uint32_t i = 0; i < CDBElementTable::compiledInTableLength; ++i) {
    const CDBElementTable::TableType& row = CDBElementTable::compiledInTable[i];
    // Demanding strictly rising names rules out duplicates as well as a wrong order, so the map
    // below loses no row.
    if (i > 0) { EXPECT_LT(std::strcmp(CDBElementTable::compiledInTable[i - 1].m_pszName, row.m_pszName), 0) << i; }
    table[row.m_pszName] = row.m_nId;
  }
  for (const CElementInfo& r : ElementInfoTab) {
    // The assertion stops here on a missing name, since at() on the next line would throw.
    ASSERT_EQ(table.count(r.m_pszName), 1u) << r.m_pszName;
    EXPECT_EQ(table.at(r.m_pszName), static_cast<uint32_t>(r.m_nId)) << r.m_pszName;
  }
  // What remains are names the catalogue lacks. Each of the ten must point at an id without an
  // element, for example FScanSuppress at 44, so that none of them can reach another element's
  // value.
  std::map<std::string, uint32_t> extra;
  for (const auto& [name, id] : table) {
    if (kzcat::FindElementByName(name.c_str()) != nullptr) continue;
    extra[name] = id;
    EXPECT_EQ(kzcat::FindElement(static_cast<int32_t>(id)), nullptr) << name;
  }
  EXPECT_EQ(extra, (std::map<std::string, uint32_t>{{"FScanClearSuppress", 45}, {"FScanFreqStartStopStep", 36},
                                                    {"FScanSortSuppress", 46}, {"FScanSuppress", 44},
                                                    {"InitiateContinue", 27}, {"InitiateImmediate", 26},
                                                    {"PScanFreqStartStopStep", 53}, {"RxParameterSet", 18},
                                                    {"ScanEvents", 120}, {"TestpointValue", 88}}));
  EXPECT_EQ(CDBElementTable::LOCAL_IDS, static_cast<uint32_t>(CreateTabLen));
}

// The id names code uses are the rows' ids.
TEST(CatalogueTable, IdNamesAreTheRowIds) {
  // Looks each row up by name, so a constant that moved to another element's id is caught.
  const std::pair<int32_t, const char*> ids[] = {
      {kzid::DBElementTable, "DBElementTable"}, {kzid::RxConfSystemReset, "RxConfSystemReset"},
      {kzid::CalFilterData, "CalFilterData"},   {kzid::MemContents, "MemContents"},
      {kzid::SensorFunction, "SensorFunction"}, {kzid::IFPanTraceFeedCont, "IFPanTraceFeedCont"}};
  for (const auto& [nId, pszName] : ids) EXPECT_EQ(Row(pszName).m_nId, nId) << pszName;
}

TEST(CatalogueTable, EverySelectionTableBelongsToOneElement) {
  const auto& tabs = SelectionsByName();
  EXPECT_EQ(tabs.size(), 58u);
  std::set<std::string> used;
  for (const CElementInfo& r : ElementInfoTab) {
    if (std::strcmp(r.m_pszSelection, "NoSelection") == 0) continue;
    // The table name must be the element name plus Selection, so two elements of different names
    // cannot share a table.
    EXPECT_EQ(std::string(r.m_pszSelection), std::string(r.m_pszName) + "Selection");
    EXPECT_TRUE(used.insert(r.m_pszSelection).second);
    ASSERT_EQ(tabs.count(r.m_pszSelection), 1u) << r.m_pszSelection;
    const SELECTION_TYPE* pRow = tabs.at(r.m_pszSelection);
    // Starting below 0 admits a first value of 0, and comparing with >= allows equal neighbours:
    // ReceiverModeSelect has 0 for both CW and FFM.
    int32_t lPrev = -1;
    int nRows = 0;
    // Runs to the closing row, which has a null name and the value -1; pRow still points at it
    // after the loop.
    for (; pRow->m_pszName != nullptr; ++pRow, ++nRows) {
      EXPECT_GE(pRow->m_nValue, lPrev) << r.m_pszSelection;
      lPrev = pRow->m_nValue;
      // A selectable value has to lie within the limits of the element itself; record types have
      // no single number to compare with.
      if (IsScalar(r)) {
        EXPECT_GE(pRow->m_nValue, std::strtoll(r.m_pszMin, nullptr, 0)) << r.m_pszSelection;
        EXPECT_LE(pRow->m_nValue, std::strtoll(r.m_pszMax, nullptr, 0)) << r.m_pszSelection;
      }
    }
    EXPECT_EQ(pRow->m_nValue, -1);
    EXPECT_GT(nRows, 0);
  }
  // Equal sizes show that no table is left without an element, since each used name was found
  // among the tables.
  EXPECT_EQ(used.size(), tabs.size());
}

TEST(CatalogueTable, SampleSelectionTables) {
  const auto& tabs = SelectionsByName();
  // Writes a table as one string, so a single comparison covers values, names and order, and a
  // failure prints the whole table.
  auto text = [&](const char* pszTab) {
    std::string s;
    for (const SELECTION_TYPE* p = tabs.at(pszTab); p->m_pszName != nullptr; ++p)
      s += std::to_string(p->m_nValue) + "=" + p->m_pszName + ";";
    return s;
  };
  EXPECT_EQ(text("ReceiverModeSelectSelection"),
            "0=CW;0=FFM;1=MSCAN;2=FSCAN;3=PSCAN;4=WIDEBAND;5=WIDEBAND_MSCAN;6=REPLAY;");
  EXPECT_EQ(text("ModSelection"), "0=FM;1=AM;2=PULS;3=PM;4=IQ;5=ISB;6=CW;7=USB;8=LSB;9=TV;");
  // The values need not be consecutive: there is no entry for 1, so a value must not be used as a
  // row index.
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
