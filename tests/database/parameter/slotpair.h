// The change-set slot's operations for every (value type, instance count) pair of the
// catalogue, each through one element of that pair. The pairs are spread over two test files
// (slotpair_*_test.cpp), which the compiler takes on side by side.
#pragma once

#include <gtest/gtest.h>

#include <any>
#include <limits>
#include <memory>
#include <type_traits>

#include "database/parameter/catalogue_values.h"
#include "database/parameter/createtabs.h"
#include "database/parameter/transportpara.h"
#include "fakes.h"

namespace {

// Runs one typed gtest suite over triples of value type, instance count and element id. The id
// picks both a live descriptor and a change-set slot from the creation tables, and the fixture
// goes on only if both match the triple. CSample then supplies an accepted value and, where there
// is one, a refused value, and Same judges what comes back. A test source includes this header,
// lists its triples and instantiates the suite; the unnamed namespace gives each source its own
// copy.
template <class T, int32_t N, int32_t Id>
struct CPair {
  using Type = T;
  static constexpr int32_t n = N;
  static constexpr int32_t id = Id;
};

// A value inside the element's limits and different from its default; a value above the
// maximum where the type has a range test and the maximum is not the largest value.
template <class T>
struct CSample {
  static T Inside(ParaTyped<T>* p) {
    if constexpr (std::is_same_v<T, bool>) {
      return true;
    } else {
      // When the default already is the maximum the minimum is taken: with limits 0 to 100 and
      // default 100 the sample is 0.
      return p->getMax() != p->getDef() ? p->getMax() : p->getMin();
    }
  }
  // The strict comparison keeps getMax() + 1 representable. An int16_t maximum of 32766 leaves
  // 32767 to try, while a maximum of 32767 leaves nothing above it.
  static bool HasAbove(ParaTyped<T>* p) {
    if constexpr (std::is_same_v<T, bool>) return false;
    else return p->getMax() < std::numeric_limits<T>::max();
  }
  // Call it only after HasAbove has returned true; at the type's largest value the sum would wrap
  // or overflow.
  static T Above(ParaTyped<T>* p) { return static_cast<T>(p->getMax() + 1); }
};
template <class V>
struct CSample<CPar<V>> {
  // The fixed 7 has to lie within the limits of every element listed with this type, because the
  // descriptor is not asked.
  static CPar<V> Inside(ParaTyped<CPar<V>>*) { return CPar<V>(7, 0); }
  static bool HasAbove(ParaTyped<CPar<V>>*) { return true; }
  static CPar<V> Above(ParaTyped<CPar<V>>* p) { return CPar<V>(p->getMax().m_nValue + 1, 0); }
};
template <>
struct CSample<DB_STRING> {
  // The sample holds the characters that part instances, records and fields in the set text, so
  // reading it back shows that they are taken as plain characters inside a string.
  static DB_STRING Inside(ParaTyped<DB_STRING>*) { return DB_STRING("a,b;c/d"); }
  static bool HasAbove(ParaTyped<DB_STRING>*) { return false; }
  // A placeholder that is not used as a sample. It has to exist because the limit test asks
  // HasAbove in an ordinary if, so the call is compiled for every type.
  static DB_STRING Above(ParaTyped<DB_STRING>*) { return DB_STRING(); }
};
template <>
struct CSample<MEMFCT_S> {
  static MEMFCT_S Inside(ParaTyped<MEMFCT_S>*) { return MEMFCT_S(1, 5, 6, 0, 0); }
  static bool HasAbove(ParaTyped<MEMFCT_S>*) { return true; }
  static MEMFCT_S Above(ParaTyped<MEMFCT_S>*) { return MEMFCT_S(0, 0, 0, 0, 1); }
};
template <>
struct CSample<CMemPacked> {
  static CMemPacked Inside(ParaTyped<CMemPacked>*) {
    return kzcat::MemRecord(100000000, 1, 12000, 10, 0, 0, 10, 1, 3, 2);
  }
  static bool HasAbove(ParaTyped<CMemPacked>*) { return true; }
  static CMemPacked Above(ParaTyped<CMemPacked>*) {
    // Differs from the inside sample in the third argument alone, 10000001 against 12000, so a
    // refusal can only come from that one.
    return kzcat::MemRecord(100000000, 1, 10000001, 10, 0, 0, 10, 1, 3, 2);
  }
};
template <>
struct CSample<MORVANE_ADDR_TYPE> {
  static MORVANE_ADDR_TYPE Inside(ParaTyped<MORVANE_ADDR_TYPE>*) { return MORVANE_ADDR_TYPE(1, 2); }
  static bool HasAbove(ParaTyped<MORVANE_ADDR_TYPE>*) { return false; }
  static MORVANE_ADDR_TYPE Above(ParaTyped<MORVANE_ADDR_TYPE>*) { return {}; }
};
template <>
struct CSample<SENSFUNC_TYPE> {
  static SENSFUNC_TYPE Inside(ParaTyped<SENSFUNC_TYPE>*) { return SENSFUNC_TYPE(1, 5); }
  static bool HasAbove(ParaTyped<SENSFUNC_TYPE>*) { return false; }
  static SENSFUNC_TYPE Above(ParaTyped<SENSFUNC_TYPE>*) { return {}; }
};
template <>
struct CSample<TracUdp> {
  static TracUdp Inside(ParaTyped<TracUdp>*) {
    TracUdp t;
    t.m_nAddress = 0x7F000001;
    t.m_nPort = 19000;
    return t;
  }
  static bool HasAbove(ParaTyped<TracUdp>*) { return false; }
  static TracUdp Above(ParaTyped<TracUdp>*) { return {}; }
};
template <>
struct CSample<DB_XY_MATRIX> {
  static DB_XY_MATRIX Inside(ParaTyped<DB_XY_MATRIX>*) { return kzcat::MatrixCells2(0, 7, 7, 0); }
  static bool HasAbove(ParaTyped<DB_XY_MATRIX>*) { return false; }
  static DB_XY_MATRIX Above(ParaTyped<DB_XY_MATRIX>*) { return {}; }
};
template <>
struct CSample<CModuleInfo> {
  static CModuleInfo Inside(ParaTyped<CModuleInfo>*) {
    CModuleInfo m;
    m.m_nNumber1 = 42;
    m.SetText("MB1");
    return m;
  }
  static bool HasAbove(ParaTyped<CModuleInfo>*) { return false; }
  static CModuleInfo Above(ParaTyped<CModuleInfo>*) { return {}; }
};
template <>
struct CSample<TestPoints> {
  static TestPoints Inside(ParaTyped<TestPoints>*) {
    TestPoints t;
    t.Add("VCC", 1, 2, true, -5, 5);
    return t;
  }
  static bool HasAbove(ParaTyped<TestPoints>*) { return false; }
  static TestPoints Above(ParaTyped<TestPoints>*) { return {}; }
};
template <>
struct CSample<DB_COMPLEXES> {
  static DB_COMPLEXES Inside(ParaTyped<DB_COMPLEXES>*) {
    DB_COMPLEXES v = kzcat::UnitImpulse6();
    v[1] = CComplex(0.5, -0.25);
    return v;
  }
  static bool HasAbove(ParaTyped<DB_COMPLEXES>*) { return true; }
  static DB_COMPLEXES Above(ParaTyped<DB_COMPLEXES>*) {
    DB_COMPLEXES v = kzcat::UnitImpulse6();
    // Only the real part at index 4 leaves the accepted range, which shows that coefficients
    // behind the first ones are tested too.
    v[4] = CComplex(10.5, 0.0);
    return v;
  }
};
template <>
struct CSample<CDBElementTable> {
  // The sample equals a value-initialised table, so for this type the changed flags, not the
  // content, tell whether something was stored.
  static CDBElementTable Inside(ParaTyped<CDBElementTable>*) { return CDBElementTable(); }
  static bool HasAbove(ParaTyped<CDBElementTable>*) { return false; }
  static CDBElementTable Above(ParaTyped<CDBElementTable>*) { return {}; }
};

template <class T>
bool Same(const T& a, const T& b) {
  // Equality follows the type's own value rules, so no operator== is asked of T.
  return CValueRules<T>::Same(a, b);
}

// Types whose text the slot reads back itself (the others go through the codec's members).
template <class T>
constexpr bool kRoundTrip = std::is_arithmetic_v<T> || std::is_same_v<T, DB_STRING> ||
                            std::is_same_v<T, CPar<int16_t>> || std::is_same_v<T, CPar<int32_t>>;
// Types without a text form: a carried instance makes Print fail.
template <class T>
constexpr bool kNoText = std::is_same_v<T, CDBElementTable> || std::is_same_v<T, MORVANE_ADDR_TYPE> ||
                         std::is_same_v<T, DB_XY_MATRIX>;

template <class P>
class SlotPair : public ::testing::Test {
 protected:
  using T = typename P::Type;
  static constexpr int32_t n = P::n;
  static constexpr int32_t id = P::id;
  using Slot = CTransportPara<T, n>;

  // The order matters: the sample is taken last because CSample reads limits through the typed
  // descriptor. The fatal asserts stop the test before a null pointer is used. As the count is
  // part of the slot's type, the dynamic_cast also refuses a slot with the right value type but
  // another number of instances.
  void SetUp() override {
    m_pLive.reset(CreateParaTab[id]());
    m_pTyped = DescriptorTyped<T>(m_pLive.get());
    ASSERT_NE(m_pTyped, nullptr);
    m_pSlot.reset(dynamic_cast<Slot*>(CreateTransportTab[id]()));
    ASSERT_NE(m_pSlot, nullptr) << "slot of element " << id << " is not of its pair";
    ASSERT_EQ(m_pLive->getN(), n);
    m_Inside = CSample<T>::Inside(m_pTyped);
  }
  // Gives the caller a second, independent slot of the same element. The cast is not tested here
  // because SetUp has already proved it for this id.
  std::unique_ptr<Slot> NewSlot() { return std::unique_ptr<Slot>(dynamic_cast<Slot*>(CreateTransportTab[id]())); }
  const T& Inside() { return m_Inside; }

  std::unique_ptr<CUBPara> m_pLive;
  // Not owned: it is a view of the descriptor held by m_pLive and is valid only as long as that
  // lives.
  ParaTyped<T>* m_pTyped = nullptr;
  std::unique_ptr<Slot> m_pSlot;
  T m_Inside{};
};

TYPED_TEST_SUITE_P(SlotPair);


// An empty slot has its range turned round, lowest index n - 1 and highest 0, so that the first
// store can pull both ends in. With five instances that is 4 and 0. With one instance both are 0,
// just as after a store, so only IsChanged tells the two states apart.
TYPED_TEST_P(SlotPair, NewSlotCarriesNothing) {
  auto& s = *this->m_pSlot;
  EXPECT_EQ(s.GetMinimumChangedIndex(), this->n - 1);
  EXPECT_EQ(s.GetMaximumChangedIndex(), 0);
  for (int32_t i = 0; i < this->n; ++i) EXPECT_FALSE(s.IsChanged(i));
  EXPECT_EQ(s.HasIndexedSetter(), this->n > 1);
  EXPECT_EQ(s.checkExternal(this->m_pLive.get()), 0);
  CFakeCodec codec;
  char buf[64] = {};
  EXPECT_EQ(s.Print(&codec, buf, sizeof buf), 2);  // the validity prefix alone
  EXPECT_STREQ(buf, "0:");
  EXPECT_EQ(s.Print(nullptr, buf, sizeof buf), 0);
}

TYPED_TEST_P(SlotPair, StoreClearAndEmpty) {
  using T = typename TypeParam::Type;
  auto& s = *this->m_pSlot;
  const int32_t last = this->n - 1;
  s.Store(this->Inside(), last);
  // Storing the last instance first and then the first moves both ends: with five instances the
  // range goes from 4..4 to 0..4.
  s.Store(this->Inside(), 0);
  EXPECT_TRUE(s.IsChanged(last));
  EXPECT_EQ(s.GetMinimumChangedIndex(), 0);
  EXPECT_EQ(s.GetMaximumChangedIndex(), last);
  EXPECT_TRUE(Same<T>(*s.Value(last), this->Inside()));
  EXPECT_EQ(s.clear(this->n), 0);  // out of range: nothing cleared
  if (this->n > 1) {
    // The expected result is 0 while another instance is still carried and 1 once none is left.
    // With a single instance, index 0 is also the last, hence the guard.
    EXPECT_EQ(s.clear(0), 0);
  }
  EXPECT_EQ(s.clear(last), 1);
  EXPECT_EQ(s.GetMaximumChangedIndex(), last);  // clearing never narrows the range
  // Stored again so that Empty has something to drop; after the clear above, IsChanged(last) would
  // be false anyway.
  s.Store(this->Inside(), last);
  s.Empty();
  EXPECT_FALSE(s.IsChanged(last));
  EXPECT_EQ(s.GetMinimumChangedIndex(), last);
  EXPECT_EQ(s.GetMaximumChangedIndex(), 0);
}

TYPED_TEST_P(SlotPair, ResetLoadsTheResetValueEverywhere) {
  using T = typename TypeParam::Type;
  auto& s = *this->m_pSlot;
  // Only one instance is carried before the reset, so with several instances the loop below proves
  // that Reset also marks those never stored.
  s.Store(this->Inside(), this->n - 1);
  s.SetValid(0);
  s.Reset();
  EXPECT_EQ(s.GetMinimumChangedIndex(), 0);
  EXPECT_EQ(s.GetMaximumChangedIndex(), this->n - 1);
  for (int32_t i = 0; i < this->n; ++i) {
    EXPECT_TRUE(s.IsChanged(i));
    EXPECT_TRUE(Same<T>(*s.Value(i), s.GetResetValue()));
  }
  EXPECT_EQ(s.GetValid(), s.GetResetValid());
}

TYPED_TEST_P(SlotPair, CopyFromTheLiveDescriptorAndIntoAnotherSlot) {
  using T = typename TypeParam::Type;
  const int32_t last = this->n - 1;
  this->m_pTyped->setValue(last, this->Inside());
  auto& s = *this->m_pSlot;
  s.Copy(this->m_pLive.get());
  EXPECT_TRUE(Same<T>(*s.Value(last), this->Inside()));
  // With one instance, index 0 is the one just set; otherwise it was not touched and still holds
  // the default.
  EXPECT_TRUE(Same<T>(*s.Value(0), this->n == 1 ? this->Inside() : this->m_pTyped->getDef()));
  // A copy from the descriptor marks every instance as changed, whereas the slot-to-slot copy
  // below hands on only the carried ones.
  for (int32_t i = 0; i < this->n; ++i) EXPECT_TRUE(s.IsChanged(i));
  EXPECT_EQ(s.GetInvalidAllowed(), this->m_pLive->get_InvalidAllowed());
  EXPECT_EQ(s.GetValid(), this->m_pLive->get_valid());

  auto src = this->NewSlot();
  auto dst = this->NewSlot();
  src->Store(this->Inside(), last);
  src->SetValid(1);
  // The direction depends on the argument: given a descriptor, Copy reads into the slot; given
  // another slot, it writes into that one.
  src->Copy(dst.get());
  EXPECT_EQ(dst->GetValid(), 1u);
  EXPECT_TRUE(dst->IsChanged(last));
  EXPECT_EQ(dst->GetMaximumChangedIndex(), last);
  EXPECT_TRUE(Same<T>(*dst->Value(last), this->Inside()));
  if (this->n > 1) {
    EXPECT_FALSE(dst->IsChanged(0));
  }
}

TYPED_TEST_P(SlotPair, CheckExternalAgainstTheLiveLimits) {
  using T = typename TypeParam::Type;
  auto& s = *this->m_pSlot;
  s.Store(this->Inside(), this->n - 1);
  EXPECT_EQ(s.checkExternal(this->m_pLive.get()), 0);
  if (CSample<T>::HasAbove(this->m_pTyped)) {
    s.Store(CSample<T>::Above(this->m_pTyped), 0);
    EXPECT_EQ(s.checkExternal(this->m_pLive.get()), 1);
    // TestRange judges a value by itself, without a descriptor and without storing it.
    EXPECT_EQ(s.TestRange(CSample<T>::Above(this->m_pTyped)), 1);
  }
  // Without a descriptor there is nothing to test against, so 0 is expected even when the slot
  // still holds the refused value.
  EXPECT_EQ(s.checkExternal(nullptr), 0);
}

TYPED_TEST_P(SlotPair, PrintAndScanBack) {
  using T = typename TypeParam::Type;
  CFakeCodec codec;
  auto& s = *this->m_pSlot;
  const int32_t last = this->n - 1;
  s.Store(this->Inside(), last);
  char buf[2048] = {};
  // The last byte is held back and stays zero, so buf can be streamed as a terminated string in
  // the failure messages.
  const int32_t len = s.Print(&codec, buf, sizeof buf - 1);
  if constexpr (kNoText<T>) {
    EXPECT_EQ(len, 0);
    return;
  } else {
    ASSERT_GT(len, 2) << buf;
    EXPECT_EQ(std::string(buf, 2), "0:");
    // Too little room: the whole print fails.
    char small[8] = {};
    EXPECT_EQ(s.Print(&codec, small, 4), 0);
    auto back = this->NewSlot();
    // Starts at a value that is not success, so the 0 expected below must have been written by
    // Scan.
    int32_t status = -1;
    char* end = back->Scan(&codec, buf, len, &status, false);
    EXPECT_EQ(status, 0) << buf;
    EXPECT_EQ(end, buf + len) << buf;
    EXPECT_TRUE(back->IsChanged(last));
    if constexpr (kRoundTrip<T>) {
      EXPECT_TRUE(Same<T>(*back->Value(last), this->Inside())) << buf;
    }
    // Parse only: read, nothing taken.
    auto parsed = this->NewSlot();
    parsed->Scan(&codec, buf, len, &status, true);
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(parsed->IsChanged(last));
  }
}

TYPED_TEST_P(SlotPair, Set2DCStoresAndSetNotifies) {
  using T = typename TypeParam::Type;
  auto pDc = std::make_unique<CTestContainer>();
  CFakeClient receiver, origin;
  ASSERT_EQ(pDc->newReceiver(&receiver), 0);
  auto& s = *this->m_pSlot;
  // Kept in the slot so that the later Set call, which passes a null originator, still reports
  // this one.
  s.SetFrom(&origin);
  const int32_t last = this->n - 1;
  s.Store(this->Inside(), last);
  EXPECT_EQ(s.Set2DC(pDc.get(), &origin), 0);
  EXPECT_TRUE(Same<T>(DescriptorTyped<T>(pDc->getPara(this->id))->getValue(last), this->Inside()));
  EXPECT_TRUE(receiver.m_Calls.empty());  // straight into the store, nobody told

  s.Set(pDc.get(), nullptr, true);  // the slot's own originator stands in
  ASSERT_EQ(receiver.m_Calls.size(), 1u);
  const CCall& c = receiver.m_Calls[0];
  EXPECT_EQ(c.m_nId, this->id);
  // Elements with one instance are announced with index -1, not 0; the container's protected index
  // below is 0 for them all the same.
  EXPECT_EQ(c.m_nIndex, this->n > 1 ? last : -1);
  EXPECT_EQ(c.m_pFrom, &origin);
  // any_cast throws if the announced value has another type, so this tests the type as well as the
  // content.
  EXPECT_TRUE(Same<T>(std::any_cast<T>(c.m_Value), this->Inside()));
  EXPECT_EQ(pDc->getProtectedInstNo(), this->id);
  EXPECT_EQ(pDc->getProtectedIndex(), last);
  EXPECT_TRUE(origin.m_Calls.empty());  // never back to the originator
}

// A test added above must also be named here, or gtest reports it as unregistered.
REGISTER_TYPED_TEST_SUITE_P(SlotPair, NewSlotCarriesNothing, StoreClearAndEmpty, ResetLoadsTheResetValueEverywhere,
                            CopyFromTheLiveDescriptorAndIntoAnotherSlot, CheckExternalAgainstTheLiveLimits,
                            PrintAndScanBack, Set2DCStoresAndSetNotifies);

}  // namespace
