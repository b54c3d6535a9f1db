// The store and the reads in the container's own process: result codes per value type,
// the N access letter and the protected instance, on/off elements.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dbfixture.h"

namespace {

using namespace dbtest;

class Store : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so every test starts from a freshly filled
  // table and no store carries over.
  void SetUp() override { Populate(m_dc); }
  // Reaches the descriptor itself, past the range and access rules of setGeneric. The cast gives
  // null when T is not the element's value type, so callers have to name the exact type.
  template <class T>
  ParaTyped<T>* D(long id) {
    return dynamic_cast<ParaTyped<T>*>(m_dc.GetDescriptor(id));
  }
  CTestContainer m_dc;
};

// One row: a store and what it must leave behind.
struct StoreCase {
  const char* name;
  std::function<long(CTestContainer&)> store;
  // The code setGeneric must return: 0 for a store that is taken, -1 for a value or index that is
  // too low, 1 for one that is too high, and also 1 for a wrong value type or a missing element.
  // The code 2 for an unchanged value needs the N letter and has its own tests below.
  long result;
  // Left null where the code alone matters. The loop asks before calling, since calling an empty
  // std::function throws.
  std::function<bool(CTestContainer&)> after;   // holds after the store
};

// Reads through getGeneric, so T must match the element. A failed read is reported as a test
// failure and the default value is returned, so the caller's comparison still runs.
template <class T>
T Get(CTestContainer& dc, long id, long index = 0) {
  T v{};
  EXPECT_EQ(dc.getGeneric<T>(id, &v, index), 0);
  return v;
}

TEST_F(Store, ResultCodesPerValueType) {
  // Longer than the 99 characters the element keeps: 150 go in, the result is still 0 and 99 come
  // back.
  const std::string longText(150, 't');
  TestPoints tp;
  tp.Add("VCC", 1, 2, true, -1, 1);
  DB_XY_MATRIX xy;
  xy.Set(0, 0, 1);
  TracUdp tu;
  tu.m_nPort = 5555;
  CModuleInfo mi;
  mi.m_nNumber1 = 42;
  mi.SetText("SYNTH");
  // Every field lies within the channel limits, so in the rows that store it at 10000 and -1 only
  // the index can cause the refusal.
  const CMemPacked inside(98500000, 1, 120000, 10, true, 0, 10, 1, 2);

  // The two record types follow opposite rules for "below". A memory function gives -1 only when
  // all its fields are below the minimum, so one field that is not below turns the result into 0.
  // A memory channel gives -1 as soon as a single field is below.
  const StoreCase cases[] = {
      // short, plain form
      {"short ok", [](auto& dc) { return dc.setGeneric(ID_AFC, int16_t(1), nullptr); }, 0,
       [](auto& dc) { return Get<int16_t>(dc, ID_AFC) == 1; }},
      {"short above", [](auto& dc) { return dc.setGeneric(ID_AFC, int16_t(2), nullptr); }, 1,
       [](auto& dc) { return Get<int16_t>(dc, ID_AFC) == 0; }},
      {"short below", [](auto& dc) { return dc.setGeneric(ID_AFC, int16_t(-1), nullptr); }, -1,
       [](auto& dc) { return Get<int16_t>(dc, ID_AFC) == 0; }},
      {"short unchanged without N is stored and reported 0",
       [](auto& dc) { return dc.setGeneric(ID_AFC, int16_t(0), nullptr); }, 0, nullptr},
      // unsigned long: the whole 32-bit range compares unsigned
      {"ulong top", [](auto& dc) { return dc.setGeneric(ID_FREQUENCY, uint32_t(3600000000u), nullptr); }, 0,
       [](auto& dc) { return Get<uint32_t>(dc, ID_FREQUENCY) == 3600000000u; }},
      {"ulong above", [](auto& dc) { return dc.setGeneric(ID_FREQUENCY, uint32_t(4000000000u), nullptr); }, 1,
       nullptr},
      {"ulong below", [](auto& dc) { return dc.setGeneric(ID_FREQUENCY, uint32_t(19999999u), nullptr); }, -1,
       nullptr},
      // signed long: a negative value is below, not above as an unsigned comparison would have it
      {"long at the minimum", [](auto& dc) { return dc.setGeneric(ID_MEASURE_TIME, int32_t(500), nullptr, 0, true); },
       0, [](auto& dc) { return Get<int32_t>(dc, ID_MEASURE_TIME) == 500; }},
      {"long negative", [](auto& dc) { return dc.setGeneric(ID_MEASURE_TIME, int32_t(-1), nullptr, 0, true); }, -1,
       nullptr},
      {"long most negative",
       [](auto& dc) { return dc.setGeneric(ID_MEASURE_TIME, int32_t(INT32_MIN), nullptr, 0, true); }, -1, nullptr},
      {"long above",
       [](auto& dc) { return dc.setGeneric(ID_MEASURE_TIME, int32_t(900000001), nullptr, 0, true); }, 1, nullptr},
      // unsigned short and bool
      {"ushort below", [](auto& dc) { return dc.setGeneric(ID_LAN_PORT, uint16_t(80), nullptr); }, -1, nullptr},
      {"ushort ok", [](auto& dc) { return dc.setGeneric(ID_LAN_PORT, uint16_t(65535), nullptr); }, 0,
       [](auto& dc) { return Get<uint16_t>(dc, ID_LAN_PORT) == 65535; }},
      {"bool ok", [](auto& dc) { return dc.setGeneric(ID_INIT_READY, true, nullptr); }, 0,
       [](auto& dc) { return Get<bool>(dc, ID_INIT_READY); }},
      // CPar
      {"cpar endless below an endless maximum",
       [](auto& dc) { return dc.setGeneric(ID_MSCAN_CYCLES, CPar<int16_t>(5000, 1), nullptr); }, 0,
       [](auto& dc) { return Get<CPar<int16_t>>(dc, ID_MSCAN_CYCLES).IsSame(CPar<int16_t>(5000, 1)); }},
      {"cpar state 2 below", [](auto& dc) { return dc.setGeneric(ID_MSCAN_CYCLES, CPar<int16_t>(5, 2), nullptr); },
       -1, nullptr},
      {"cpar number above an endless maximum compares the value",
       [](auto& dc) { return dc.setGeneric(ID_MSCAN_CYCLES, CPar<int16_t>(1001, 0), nullptr); }, 1, nullptr},
      {"cpar long indexed",
       [](auto& dc) { return dc.setGeneric(ID_RDS_DATA, CPar<int32_t>(70000, 0), nullptr, 5, true); }, 1, nullptr},
      {"cpar long indexed ok",
       [](auto& dc) { return dc.setGeneric(ID_RDS_DATA, CPar<int32_t>(7, 0, 0, 0, 0), nullptr, 5, true); }, 0,
       [](auto& dc) { return Get<CPar<int32_t>>(dc, ID_RDS_DATA, 5).m_aFlags[1] == 0; }},
      // texts
      {"text inside", [](auto& dc) { return dc.setGeneric(ID_DEVICE_NAME, DB_STRING("KZ"), nullptr); }, 0,
       [](auto& dc) { return std::strcmp(Get<DB_STRING>(dc, ID_DEVICE_NAME).c_str(), "KZ") == 0; }},
      {"text above", [](auto& dc) { return dc.setGeneric(ID_DEVICE_NAME, DB_STRING("Z"), nullptr); }, 1, nullptr},
      {"text below", [](auto& dc) { return dc.setGeneric(ID_DEVICE_NAME, DB_STRING("0"), nullptr); }, -1, nullptr},
      {"text with an empty maximum, cut to 99",
       [&](auto& dc) { return dc.setGeneric(ID_SW_VERSION, DB_STRING(longText.c_str()), nullptr, 4, true); }, 0,
       [](auto& dc) { return std::strlen(Get<DB_STRING>(dc, ID_SW_VERSION, 4).c_str()) == 99; }},
      // memory functions
      {"memfct every field below",
       [](auto& dc) { return dc.setGeneric(ID_MEM_FUNCTION, MEMFCT_S(-1, -5, -5, -1, -1), nullptr); }, -1, nullptr},
      {"memfct one field not below",
       [](auto& dc) { return dc.setGeneric(ID_MEM_FUNCTION, MEMFCT_S(-1, -5, -5, -1, 0), nullptr); }, 0, nullptr},
      {"memfct one field above",
       [](auto& dc) { return dc.setGeneric(ID_MEM_FUNCTION, MEMFCT_S(2, 0, 10, 0, 1), nullptr); }, 1, nullptr},
      // protocol addresses
      {"address", [](auto& dc) { return dc.setGeneric(ID_ERROR_ADDRESS, MORVANE_ADDR_TYPE(1, 2), nullptr); }, 0,
       [](auto& dc) { return Get<MORVANE_ADDR_TYPE>(dc, ID_ERROR_ADDRESS).IsSame(MORVANE_ADDR_TYPE(1, 2)); }},
      // memory channels
      {"channel inside",
       [&](auto& dc) { return dc.setGeneric(ID_MEM_CONTENTS, inside, nullptr, 9999, true); }, 0,
       [&](auto& dc) { return Get<CMemPacked>(dc, ID_MEM_CONTENTS, 9999) == inside; }},
      {"channel one field below",
       [](auto& dc) {
         // Same as the channel that passes except for the seventh field, -31 instead of 10. That
         // one field refuses the whole record, and instance 1 stays empty.
         return dc.setGeneric(ID_MEM_CONTENTS, CMemPacked(98500000, 1, 120000, 10, true, 0, -31, 1, 2), nullptr, 1,
                              true);
       },
       -1, [](auto& dc) { return Get<CMemPacked>(dc, ID_MEM_CONTENTS, 1).IsEmpty() == 1; }},
      {"channel empty always passes",
       [](auto& dc) { return dc.setGeneric(ID_MEM_CONTENTS, CMemPacked(), nullptr, 2, true); }, 0, nullptr},
      {"channel index n", [&](auto& dc) { return dc.setGeneric(ID_MEM_CONTENTS, inside, nullptr, 10000, true); }, 1,
       nullptr},
      {"channel index -1", [&](auto& dc) { return dc.setGeneric(ID_MEM_CONTENTS, inside, nullptr, -1, true); }, -1,
       nullptr},
      // complex coefficients
      {"coefficients above",
       [](auto& dc) { return dc.setGeneric(ID_CAL_FILTER, Coefficients(10.5, 0), nullptr, 3, true); }, 1, nullptr},
      {"coefficients ok",
       [](auto& dc) { return dc.setGeneric(ID_CAL_FILTER, Coefficients(-10, 3), nullptr, 23, true); }, 0,
       [](auto& dc) { return Get<DB_COMPLEXES>(dc, ID_CAL_FILTER, 23)[0].re == -10; }},
      // types without range test
      {"test points", [&](auto& dc) { return dc.setGeneric(ID_TEST_POINTS, tp, nullptr, 4, true); }, 0,
       [](auto& dc) { return std::strcmp(Get<TestPoints>(dc, ID_TEST_POINTS, 4).Entry(0)->m_szName, "VCC") == 0; }},
      {"matrix", [&](auto& dc) { return dc.setGeneric(ID_CROSSPOINT, xy, nullptr); }, 0,
       [](auto& dc) { return Get<DB_XY_MATRIX>(dc, ID_CROSSPOINT).Get(6, 8) == 0; }},
      {"destination request", [&](auto& dc) { return dc.setGeneric(ID_TRACE_UDP, tu, nullptr); }, 0,
       [](auto& dc) { return Get<TracUdp>(dc, ID_TRACE_UDP).m_nPort == 5555; }},
      {"module info", [&](auto& dc) { return dc.setGeneric(ID_HW_MODULE_INFO, mi, nullptr, 2, true); }, 0,
       [](auto& dc) { return Get<CModuleInfo>(dc, ID_HW_MODULE_INFO, 2).m_nNumber1 == 42; }},
      // wrong value type for the element: refused, nothing written
      {"wrong type", [](auto& dc) { return dc.setGeneric(ID_AFC, int32_t(1), nullptr); }, 1,
       [](auto& dc) { return Get<int16_t>(dc, ID_AFC) == 0; }},
      {"no element", [](auto& dc) { return dc.setGeneric(0L, int16_t(1), nullptr); }, 1, nullptr},
  };
  for (const auto& c : cases) {
    // A new container for each row, so no row sees a value stored by an earlier one, and checks
    // for an untouched element can rely on its starting value.
    CTestContainer dc;
    Populate(dc);
    EXPECT_EQ(c.store(dc), c.result) << c.name;
    if (c.after) {
      EXPECT_TRUE(c.after(dc)) << c.name;
    }
  }
}

TEST_F(Store, NAccessReportsUnchangedValuesOnly) {
  // ReceiverMode carries the N letter and starts at 0, so storing 0 changes nothing and gives 2.
  // Then 4 is a change and gives 0, and 4 once more gives 2.
  EXPECT_EQ(m_dc.setGeneric(ID_RECEIVER_MODE, int16_t(0), nullptr), 2);
  EXPECT_EQ(m_dc.setGeneric(ID_RECEIVER_MODE, int16_t(4), nullptr), 0);
  EXPECT_EQ(m_dc.setGeneric(ID_RECEIVER_MODE, int16_t(4), nullptr), 2);
  EXPECT_EQ(m_dc.setGeneric(ID_RECEIVER_MODE, int16_t(7), nullptr), 1);   // range first
  // The form with index and on state follows the same rule: the element is already on and holds 4,
  // so this gives 2, while 5 is stored and gives 0.
  EXPECT_EQ(m_dc.setGeneric(ID_RECEIVER_MODE, int16_t(4), nullptr, 0, true), 2);
  EXPECT_EQ(m_dc.setGeneric(ID_RECEIVER_MODE, int16_t(5), nullptr, 0, true), 0);
  // The same store into an element without N is stored again and reported 0.
  EXPECT_EQ(m_dc.setGeneric(ID_MEM_NO, int16_t(0), nullptr), 0);
  EXPECT_EQ(m_dc.setGeneric(ID_MEM_NO, int16_t(0), nullptr), 0);
}

TEST_F(Store, ProtectedInstanceIsNotStoredAgain) {
  m_dc.setProtectedInstNo(ID_RECEIVER_MODE, 0);
  // The result is 0 as for a real store, yet the element keeps its old 0. A caller can't tell from
  // the code alone that nothing was written.
  EXPECT_EQ(m_dc.setGeneric(ID_RECEIVER_MODE, int16_t(3), nullptr), 0);
  EXPECT_EQ(Get<int16_t>(m_dc, ID_RECEIVER_MODE), 0);
  // The plain form compares the element id only.
  m_dc.setProtectedInstNo(ID_RECEIVER_MODE, 1);
  EXPECT_EQ(m_dc.setGeneric(ID_RECEIVER_MODE, int16_t(3), nullptr), 0);
  EXPECT_EQ(Get<int16_t>(m_dc, ID_RECEIVER_MODE), 0);
  // The (index, on) form compares id and index.
  EXPECT_EQ(m_dc.setGeneric(ID_RECEIVER_MODE, int16_t(3), nullptr, 0, true), 0);
  // Instance 1 is protected and the store went to instance 0, so this time 3 is written.
  EXPECT_EQ(Get<int16_t>(m_dc, ID_RECEIVER_MODE), 3);
  m_dc.setProtectedInstNo(ID_RECEIVER_MODE, 0);
  // Now id and index both match the protected instance: 0 is reported, 6 is dropped and the 3
  // stays.
  EXPECT_EQ(m_dc.setGeneric(ID_RECEIVER_MODE, int16_t(6), nullptr, 0, true), 0);
  EXPECT_EQ(Get<int16_t>(m_dc, ID_RECEIVER_MODE), 3);
  // Elements without N are stored whatever the protected instance.
  m_dc.setProtectedInstNo(ID_AFC, 0);
  EXPECT_EQ(m_dc.setGeneric(ID_AFC, int16_t(1), nullptr), 0);
  EXPECT_EQ(Get<int16_t>(m_dc, ID_AFC), 1);
  // Out-of-range values are refused before the protection is looked at.
  m_dc.setProtectedInstNo(ID_RECEIVER_MODE, 0);
  EXPECT_EQ(m_dc.setGeneric(ID_RECEIVER_MODE, int16_t(9), nullptr), 1);
  // No element has the id -1, so this lifts the protection.
  m_dc.setProtectedInstNo(-1, 0);
  EXPECT_EQ(m_dc.getProtectedInstNo(), -1);
}

TEST_F(Store, TwoPassCommitStoresOnceAndLetsTheNotificationThrough) {
  // First pass: the direct store; an unchanged N element is dropped there (2).
  EXPECT_EQ(m_dc.setGeneric(ID_RECEIVER_MODE, int16_t(2), nullptr, 0, true), 0);
  // Second pass, protected: reports 0 so the setter notifies, and stores nothing.
  m_dc.setProtectedInstNo(ID_RECEIVER_MODE, 0);
  // The value already equals the stored one. Without the protection the result would be 2, as the
  // last check of this test shows, and the setter would not notify.
  EXPECT_EQ(m_dc.setGeneric(ID_RECEIVER_MODE, int16_t(2), nullptr), 0);
  m_dc.setProtectedInstNo(-1, 0);
  EXPECT_EQ(m_dc.setGeneric(ID_RECEIVER_MODE, int16_t(2), nullptr, 0, true), 2);
}

TEST_F(Store, OnOffElementsSwitchOnlyWhenTheStoreIsTaken) {
  auto* att = D<int16_t>(ID_ATT_SELECT);
  // get_valid counts against its name: 1 means switched off and 0 means switched on. The checks
  // below all read that way.
  ASSERT_EQ(att->get_valid(), 1u);   // starts off
  // Switching off still range-tests and stores the value that comes with it.
  EXPECT_EQ(m_dc.setGeneric(ID_ATT_SELECT, int16_t(12), nullptr, 0, false), 0);
  // The off state does not discard the value: 12 is kept while the element is off.
  EXPECT_EQ(att->getValue(0), 12);
  EXPECT_EQ(att->get_valid(), 1u);
  EXPECT_EQ(m_dc.setGeneric(ID_ATT_SELECT, int16_t(20), nullptr, 0, true), 0);
  EXPECT_EQ(att->get_valid(), 0u);
  // A refused store changes nothing: not the value, not the on/off state.
  struct Case {
    // The first two rows fail on the value, 41 being too high and -1 too low. The last two fail on
    // the index, as there is one instance. All ask for off while the element is on, so a state
    // switched before the tests had passed would show up here.
    int16_t value;
    long index;
    bool on;
    long result;
  } refused[] = {{41, 0, false, 1}, {-1, 0, false, -1}, {5, 1, false, 1}, {5, -1, false, -1}};
  for (const auto& c : refused) {
    EXPECT_EQ(m_dc.setGeneric(ID_ATT_SELECT, c.value, nullptr, c.index, c.on), c.result);
    EXPECT_EQ(att->get_valid(), 0u) << c.value << "/" << c.index;
    EXPECT_EQ(att->getValue(0), 20);
  }
  // The same from the other side: the element is now off, and the refused stores ask for on.
  // Neither the value 41 nor the index 1 may switch it.
  EXPECT_EQ(m_dc.setGeneric(ID_ATT_SELECT, int16_t(5), nullptr, 0, false), 0);
  EXPECT_EQ(att->get_valid(), 1u);
  EXPECT_EQ(m_dc.setGeneric(ID_ATT_SELECT, int16_t(41), nullptr, 0, true), 1);
  EXPECT_EQ(att->get_valid(), 1u);
  EXPECT_EQ(m_dc.setGeneric(ID_ATT_SELECT, int16_t(5), nullptr, 1, true), 1);
  EXPECT_EQ(att->get_valid(), 1u);
  // An element that may not be switched off refuses off with 1 and keeps everything.
  EXPECT_EQ(m_dc.setGeneric(ID_AFC, int16_t(1), nullptr, 0, false), 1);
  // Still on, and still at its starting value although 1 was within range.
  EXPECT_EQ(D<int16_t>(ID_AFC)->get_valid(), 0u);
  EXPECT_EQ(D<int16_t>(ID_AFC)->getValue(0), 0);
}

TEST_F(Store, NAccessCountsAChangedValidityAsAChange) {
  auto* mode = D<int16_t>(ID_RECEIVER_MODE);
  // Without this, switching the element off would be refused with 1, as it is for Afc, and the
  // validity could never change.
  mode->set_InvalidAllowed(1);
  // The value stays 0 but the state goes from on to off, which counts as a change and gives 0. The
  // repeat changes neither and gives 2; switching back on is a change again.
  EXPECT_EQ(m_dc.setGeneric(ID_RECEIVER_MODE, int16_t(0), nullptr, 0, false), 0);
  EXPECT_EQ(mode->get_valid(), 1u);
  EXPECT_EQ(m_dc.setGeneric(ID_RECEIVER_MODE, int16_t(0), nullptr, 0, false), 2);
  EXPECT_EQ(m_dc.setGeneric(ID_RECEIVER_MODE, int16_t(0), nullptr, 0, true), 0);
  EXPECT_EQ(mode->get_valid(), 0u);
}

TEST_F(Store, LinkedLimitsFollowTheLimitElements) {
  // One above the first upper limit of 0xFF, so it is refused with 1. Once the limit element holds
  // 0x1FF, the same value is taken.
  const SENSFUNC_TYPE want(0, 0x100);
  EXPECT_EQ(m_dc.setGeneric(ID_SENSOR_UPPER, SENSFUNC_TYPE(0, 0xFF), nullptr), 0);
  EXPECT_EQ(m_dc.setGeneric(ID_SENSOR_FUNCTION, want, nullptr), 1);
  EXPECT_EQ(m_dc.setGeneric(ID_SENSOR_LOWER, SENSFUNC_TYPE(0, 0x10), nullptr), 0);
  // One below the lower limit of 0x10. The limit elements are consulted at each store, so a change
  // there takes effect without touching SensorFunction itself.
  EXPECT_EQ(m_dc.setGeneric(ID_SENSOR_FUNCTION, SENSFUNC_TYPE(0, 0x0F), nullptr), -1);
  EXPECT_EQ(m_dc.setGeneric(ID_SENSOR_UPPER, SENSFUNC_TYPE(0, 0x1FF), nullptr), 0);
  EXPECT_EQ(m_dc.setGeneric(ID_SENSOR_FUNCTION, want, nullptr), 0);
  SENSFUNC_TYPE v;
  // Reading the limits also gives the current values of the linked elements, not the ones they
  // started with.
  m_dc.getGenericMin(ID_SENSOR_FUNCTION, &v);
  EXPECT_EQ(v, SENSFUNC_TYPE(0, 0x10));
  m_dc.getGenericMax(ID_SENSOR_FUNCTION, &v);
  EXPECT_EQ(v, SENSFUNC_TYPE(0, 0x1FF));
}

TEST_F(Store, SharedTablesAreStoredByReference) {
  const CDBElementTable::TableType peer[] = {{"MemNo", 7}};
  CDBElementTable t(peer, 1);
  EXPECT_EQ(m_dc.setGeneric(ID_DB_TABLE, t, nullptr), 0);
  // One reference is held by t and one by the stored value. The read into back adds the third, so
  // no rows are copied on the way in or out.
  EXPECT_EQ(t.GetRefCount(), 2u);
  CDBElementTable back;
  EXPECT_EQ(m_dc.getGeneric(ID_DB_TABLE, &back, 0), 0);
  EXPECT_TRUE(back.IsSame(t));
  EXPECT_EQ(back.LocalToPeer(22), 7u);
  EXPECT_EQ(t.GetRefCount(), 3u);
}

TEST_F(Store, TestPointCopyTakesCountEntries) {
  TestPoints big;
  // Three entries go in first, so that the single-entry store that follows has older ones to leave
  // behind.
  for (int i = 0; i < 3; ++i) big.Add("OLD", 1, 1, false, 0, 0);
  ASSERT_EQ(m_dc.setGeneric(ID_TEST_POINTS, big, nullptr, 0, true), 0);
  TestPoints small;
  small.Add("NEW", 2, 2, false, 0, 0);
  ASSERT_EQ(m_dc.setGeneric(ID_TEST_POINTS, small, nullptr, 0, true), 0);
  // Looks at the stored object through its descriptor. A read into a fresh TestPoints would bring
  // over only the one counted entry and hide what lies beyond it.
  const TestPoints& stored = D<TestPoints>(ID_TEST_POINTS)->getValue(0);
  EXPECT_EQ(stored.GetCount(), 1);
  EXPECT_STREQ(stored.Entry(0)->m_szName, "NEW");
  EXPECT_STREQ(stored.Entry(1)->m_szName, "OLD");   // beyond the count: as it was
}

TEST_F(Store, ReadsWithABadIndexReturn35AndWriteNothing) {
  struct Case {
    // The upper cases are the first index past the end: 1 for the single Afc instance, 10000 for
    // channels 0 to 9999, and 24 for coefficient sets 0 to 23.
    long id, index;
  } cases[] = {{ID_AFC, -1}, {ID_AFC, 1}, {ID_MEM_CONTENTS, 10000}, {ID_CAL_FILTER, 24}, {ID_CAL_FILTER, -5}};
  for (const auto& c : cases) {
    int16_t s = 77;
    bool on = true;
    // The type of the target has to match the element, so each element needs its own branch; a
    // wrong type would fail for another reason than the index.
    if (c.id == ID_AFC) {
      EXPECT_EQ(m_dc.getGeneric(c.id, &s, c.index, &on), 35);
      EXPECT_EQ(s, 77);
      EXPECT_TRUE(on);
    } else if (c.id == ID_MEM_CONTENTS) {
      // A recognisable 5, so that a channel overwritten by the refused read, even with an empty
      // one, would be noticed.
      CMemPacked m(5, 0, 0, 0, false, 0, 0, 0, 0);
      EXPECT_EQ(m_dc.getGeneric(c.id, &m, c.index), 35);
      EXPECT_EQ(m.GetFreq(), 5u);
    } else {
      DB_COMPLEXES x = Coefficients(3, 3);
      EXPECT_EQ(m_dc.getGeneric(c.id, &x, c.index), 35);
      EXPECT_EQ(x[0].re, 3);
    }
  }
}

TEST_F(Store, OnOffReadGivesTheStateAndTheStoredValue) {
  int32_t t = 0;
  bool on = true;
  // Stored with the element switched off. The read must report off and still deliver the 20000, so
  // callers have to look at on before they use the value.
  ASSERT_EQ(m_dc.setGeneric(ID_MEASURE_TIME, int32_t(20000), nullptr, 0, false), 0);
  EXPECT_EQ(m_dc.getGeneric(ID_MEASURE_TIME, &t, 0, &on), 0);
  EXPECT_FALSE(on);
  EXPECT_EQ(t, 20000);
  ASSERT_EQ(m_dc.setGeneric(ID_MEASURE_TIME, int32_t(1000), nullptr, 0, true), 0);
  EXPECT_EQ(m_dc.getGeneric(ID_MEASURE_TIME, &t, 0, &on), 0);
  EXPECT_TRUE(on);
  EXPECT_EQ(t, 1000);
  // The on pointer may be null, for callers that want the value alone.
  EXPECT_EQ(m_dc.getGeneric(ID_MEASURE_TIME, &t, 0, static_cast<bool*>(nullptr)), 0);
}

TEST_F(Store, StaticLimitsReadDirectly) {
  uint32_t f = 0;
  m_dc.getGenericMin(ID_FREQUENCY, &f);
  EXPECT_EQ(f, 20000000u);
  m_dc.getGenericMax(ID_FREQUENCY, &f);
  EXPECT_EQ(f, 3600000000u);
  CMemPacked m;
  m_dc.getGenericMax(ID_MEM_CONTENTS, &m);
  EXPECT_TRUE(m == UpperRecord());
}

TEST_F(Store, NamesAndIds) {
  EXPECT_EQ(m_dc.GetInstNoByName("MemNo"), ID_MEM_NO);
  // Names are matched with regard to case. An unknown name and a null pointer both give -1, which
  // is no element's id.
  EXPECT_EQ(m_dc.GetInstNoByName("memno"), -1);
  EXPECT_EQ(m_dc.GetInstNoByName(nullptr), -1);
  EXPECT_STREQ(m_dc.GetNameByInstNo(ID_SENSOR_UPPER), "SensorFunctionUpperLimit");
  // An id without an element gives null, whether it is 0, negative or past the table, so callers
  // must test the name before using it.
  EXPECT_EQ(m_dc.GetNameByInstNo(0), nullptr);
  EXPECT_EQ(m_dc.GetNameByInstNo(282), nullptr);
  EXPECT_EQ(m_dc.GetNameByInstNo(-1), nullptr);
  // An id outside the table is refused with false instead of being stored.
  EXPECT_FALSE(m_dc.SetDescriptor(282, new ParaMinMaxDefRes<int16_t, 1>(282, "X", "R", nullptr, 0, 1, 0, 0)));
}

// Has the signature the creation table expects; InitDescriptors calls it to build the element, so
// each call has to return a new descriptor.
CUBPara* CreateAfc() { return new ParaMinMaxDefRes<int16_t, 1>(ID_AFC, "Afc", "RW", nullptr, 0, 1, 0, 0); }

TEST(StoreInit, DescriptorsComeFromTheCreationTable) {
  // The empty braces set all slots to null, which leaves Afc as the one id with a creation
  // function.
  CParaTable::CreateParaFn tab[CParaTable::CreateTabLen] = {};
  tab[ID_AFC] = &CreateAfc;
  CTestContainer dc;
  dc.InitDescriptors(tab, CParaTable::CreateTabLen);
  for (long id = 0; id < CParaTable::CreateTabLen; ++id) {
    // Checks both directions at once: Afc must exist, and an id without a creation function must
    // have no descriptor.
    EXPECT_EQ(dc.GetDescriptor(id) != nullptr, id == ID_AFC) << id;
  }
  EXPECT_EQ(dc.GetDescriptor(ID_AFC)->getInstNo(), ID_AFC);
  dc.InitDescriptors(tab, 3);   // a short table: the rest is null
  // The second call covers the whole table again and not just its first three ids, so the Afc
  // element of the first call is gone.
  EXPECT_EQ(dc.GetDescriptor(ID_AFC), nullptr);
}

}  // namespace
