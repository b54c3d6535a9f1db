// Every value type of the database goes through the store and both read paths.
#include <gtest/gtest.h>

#include "testcontainer.h"
#include "support/sim.h"

namespace {

// A value of each type that differs from the default-built one.
template <class T>
T Sample();
// StoreAndRead reads into variables that start as T{}. Because each sample differs from that, a
// read that delivers nothing fails the comparison instead of passing by accident.
template <> int16_t Sample() { return -7; }
template <> uint16_t Sample() { return 65000; }
template <> int32_t Sample() { return -2000000000; }
// Above 2147483647 on purpose: compared as signed it would be -294967296 and fall below a minimum
// of 0.
template <> uint32_t Sample() { return 4000000000u; }
template <> bool Sample() { return true; }
template <> CPar<int16_t> Sample() { return CPar<int16_t>(9, 1, 0, 1, 0); }
template <> CPar<int32_t> Sample() { return CPar<int32_t>(-9, 2); }
template <> DB_STRING Sample() { return DB_STRING("text"); }
template <> MEMFCT_S Sample() { return MEMFCT_S(4, 1, 2, 3, 4); }
template <> MORVANE_ADDR_TYPE Sample() { return MORVANE_ADDR_TYPE(4294967040u, 4294967281u); }
template <> SENSFUNC_TYPE Sample() { return SENSFUNC_TYPE(0x80000000u, 1); }
template <> CMemPacked Sample() { return CMemPacked(98500000, 1, 120000, 10, true, 0, 10, 1, 2); }
template <> DB_COMPLEXES Sample() {
  DB_COMPLEXES c;
  c[2] = CComplex(0.5, -0.25);
  c.SetUsed(3);
  return c;
}
template <> CModuleInfo Sample() {
  CModuleInfo m;
  m.m_nNumber6 = 6;
  m.SetText("MAINBOARD");
  return m;
}
template <> TestPoints Sample() {
  TestPoints t;
  t.Add("VCC", 1, 2, true, -3, 3);
  return t;
}
template <> TracUdp Sample() {
  TracUdp t;
  t.setIpAddr("127.0.0.1");
  t.m_nPort = 4000;
  return t;
}
template <> DB_XY_MATRIX Sample() {
  DB_XY_MATRIX m;
  m.Set(2, 3, 1);
  return m;
}
template <> CDBElementTable Sample() {
  static const CDBElementTable::TableType peer[] = {{"Afc", 9}};
  // Static because StoreAndRead calls Sample again for each comparison, and all those copies must
  // come from the same table.
  static const CDBElementTable s_Table(peer, 1);   // one shared association
  return s_Table;
}

template <class T>
class EveryType : public sim::Sim {};

// Each entry expands to its type and a comma, so the list ends in a comma; the void after it
// closes the list and is skipped in the test body.
#define KZ_TYPE_LIST(T, TAG) T,
using DbTypes = ::testing::Types<KZ_DB_VALUE_TYPES(KZ_TYPE_LIST) void>;
#undef KZ_TYPE_LIST

class TypeNames {
 public:
  template <class T>
  static std::string GetName(int i) {
    return std::to_string(i);
  }
};

TYPED_TEST_SUITE(EveryType, DbTypes, TypeNames);

template <class T>
void StoreAndRead() {
  const long id = 77;
  CTestContainer dc;
  // The default-built value as minimum and the sample as maximum where the type's order allows
  // it (a filled memory channel sorts below the empty one), else the sample as both.
  const T sample = Sample<T>();
  // For uint16_t, 65000 lies above the default 0, so the limits become 0 and 65000. For int16_t,
  // -7 lies below 0, so both limits become -7 and the store still passes the range test.
  const bool ordered = CheckValueRange(sample, T{}, sample) == 0;
  const T mn = ordered ? T{} : sample;
  const T mx = sample;
  // Three instances, so index 2, used for the store and the reads, is the last valid one.
  dc.SetDescriptor(id, new ParaMinMaxDefRes<T, 3>(id, "Any", "RW", nullptr, mn, mx, T{}, T{}));
  ASSERT_EQ(dc.setGeneric(id, Sample<T>(), nullptr, 2, true), 0);
  T direct{};
  ASSERT_EQ(dc.getGeneric(id, &direct, 2), 0);
  EXPECT_TRUE(CValueRules<T>::Same(direct, Sample<T>()));
  os::Pid root = CSignalHandler::CreateGenericProcess(1024, 10, &dc, "Root");
  os::start(root);
  T foreign{}, fmin{}, fmax{};
  bool on = false;
  // The results land in locals captured by reference and are compared once the other process has
  // run.
  ASSERT_TRUE(sim::RunInProcess([&] {
    EXPECT_EQ(dc.getGeneric(id, &foreign, 2, &on), 0);
    dc.getGenericMin(id, &fmin);
    dc.getGenericMax(id, &fmax);
  }));
  EXPECT_TRUE(CValueRules<T>::Same(foreign, Sample<T>()));
  EXPECT_TRUE(on);
  EXPECT_TRUE(CValueRules<T>::Same(fmin, mn));
  EXPECT_TRUE(CValueRules<T>::Same(fmax, mx));
  // The root process was started with the address of dc, a local, so the handler is taken off
  // before dc goes out of scope.
  CSignalHandler::DeRegisterHandler(&dc);
}

TYPED_TEST(EveryType, StoresAndReadsInAndOutOfTheContainersProcess) {
  // The test must be a constexpr if: StoreAndRead<void> would declare variables of type void and
  // not compile.
  if constexpr (!std::is_void_v<TypeParam>) StoreAndRead<TypeParam>();
}

}  // namespace
