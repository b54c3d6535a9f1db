// Text form of the change-set slots: the validity prefix, items, separators, and the readings
// that must be refused.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "database/parameter/catalogue_values.h"
#include "database/parameter/createtabs.h"
#include "database/parameter/transportpara.h"
#include "fakes.h"

namespace {

template <class T, int32_t N>
std::unique_ptr<CTransportPara<T, N>> MakeSlot(int32_t nId) {
  auto* p = dynamic_cast<CTransportPara<T, N>*>(CreateTransportTab[nId]());
  EXPECT_NE(p, nullptr);
  return std::unique_ptr<CTransportPara<T, N>>(p);
}

template <class S>
std::string Printed(S& slot, int32_t lRoom = 512) {
  CFakeCodec codec;
  std::string buf(static_cast<size_t>(lRoom) + 1, '\0');
  const int32_t l = slot.Print(&codec, buf.data(), lRoom);
  return buf.substr(0, static_cast<size_t>(l));
}

struct CScanResult {
  int32_t m_nStatus;
  size_t m_nConsumed;
};

template <class S>
CScanResult Scanned(S& slot, const char* psz, bool bParseOnly = false) {
  CFakeCodec codec;
  std::string text(psz);
  int32_t status = -1;
  char* end = slot.Scan(&codec, text.data(), static_cast<int32_t>(text.size()), &status, bParseOnly);
  return {status, static_cast<size_t>(end - text.data())};
}

}  // namespace

TEST(SlotText, ScalarItemsAndSeparators) {
  auto freq = MakeSlot<uint32_t, 1>(10);
  freq->Store(98500000, 0);
  EXPECT_EQ(Printed(*freq), "0:0 98500000");
  auto supp = MakeSlot<uint32_t, 100>(47);
  supp->Store(1000, 2);
  supp->Store(3000, 5);
  EXPECT_EQ(Printed(*supp), "0:2 1000,5 3000");
  // The items that fit are printed whole; one that does not fit in 21 characters waits. Without
  // room for the first item nothing is printed.
  EXPECT_EQ(Printed(*supp, 25), "0:2 1000");
  EXPECT_EQ(Printed(*supp, 20), "");
  auto bw = MakeSlot<int32_t, 1>(102);  // off at start
  bw->Store(600, 0);
  EXPECT_EQ(Printed(*bw), "1:0 600");
}

TEST(SlotText, ScanScalarRecords) {
  auto supp = MakeSlot<uint32_t, 100>(47);
  CScanResult r = Scanned(*supp, "0:7 700,3 300;");
  EXPECT_EQ(r.m_nStatus, 0);
  EXPECT_EQ(r.m_nConsumed, 13u);  // stops at the record end
  EXPECT_EQ(*supp->Value(7), 700u);
  EXPECT_EQ(*supp->Value(3), 300u);
  EXPECT_EQ(supp->GetMinimumChangedIndex(), 3);
  EXPECT_EQ(supp->GetMaximumChangedIndex(), 7);

  EXPECT_EQ(Scanned(*MakeSlot<uint32_t, 100>(47), "0:7 700x").m_nStatus, 2);       // no separator
  EXPECT_EQ(Scanned(*MakeSlot<uint32_t, 100>(47), "0:100 5").m_nStatus, 1);        // index too high
  EXPECT_EQ(Scanned(*MakeSlot<uint32_t, 1>(10), "0:0 19999999").m_nStatus, 1);     // below the minimum
  EXPECT_EQ(Scanned(*MakeSlot<uint32_t, 1>(10), "0:0 3600000001").m_nStatus, 1);   // above the maximum
  EXPECT_EQ(Scanned(*MakeSlot<int16_t, 1>(12), "0:0 40000").m_nStatus, 3);         // not 16 bits
  EXPECT_EQ(Scanned(*MakeSlot<int16_t, 1>(12), "0 5").m_nStatus, 2);               // no validity colon
  // Items before a failing one stay stored.
  auto two = MakeSlot<uint32_t, 100>(47);
  EXPECT_EQ(Scanned(*two, "0:1 10,2 x").m_nStatus, 1);
  EXPECT_TRUE(two->IsChanged(1));
  EXPECT_FALSE(two->IsChanged(2));
}

TEST(SlotText, ScanThatEndsAfterTheIndexReadsNoValue) {
  auto freq = MakeSlot<uint32_t, 1>(10);
  const CScanResult r = Scanned(*freq, "0:0 ");
  EXPECT_EQ(r.m_nStatus, 1);
  EXPECT_FALSE(freq->IsChanged(0));
  auto cyc = MakeSlot<CPar<int16_t>, 1>(29);
  EXPECT_EQ(Scanned(*cyc, "0:0 ").m_nStatus, 1);
  EXPECT_FALSE(cyc->IsChanged(0));
}

TEST(SlotText, OffStateOnlyWhereAllowed) {
  auto vol = MakeSlot<int16_t, 1>(12);
  auto live = std::unique_ptr<CUBPara>(CreateParaTab[12]());
  vol->Copy(live.get());  // takes the live descriptor's invalid-allowed word 0
  vol->Empty();
  EXPECT_EQ(Scanned(*vol, "1:0 5").m_nStatus, 4);
  EXPECT_FALSE(vol->IsChanged(0));
  auto att = MakeSlot<int16_t, 1>(5);
  EXPECT_EQ(Scanned(*att, "1:0 5").m_nStatus, 0);
  EXPECT_EQ(att->GetValid(), 1u);
  auto att2 = MakeSlot<int16_t, 1>(5);
  Scanned(*att2, "0:0 5", true);  // parse only: validity not taken either
  EXPECT_EQ(att2->GetValid(), 1u);
}

TEST(SlotText, Strings) {
  auto txt = MakeSlot<DB_STRING, 5>(68);
  txt->Store(DB_STRING("abc"), 2);
  EXPECT_EQ(Printed(*txt), "0:2 3/abc");
  EXPECT_EQ(Printed(*txt, 23), "");  // needs more than length + 20

  auto a = MakeSlot<DB_STRING, 1>(250);
  EXPECT_EQ(Scanned(*a, "0:0 3/a,b").m_nStatus, 0);
  EXPECT_STREQ(a->Value(0)->c_str(), "a,b");
  std::string longText = "0:0 100/" + std::string(100, 'x');
  EXPECT_EQ(Scanned(*MakeSlot<DB_STRING, 1>(250), longText.c_str()).m_nStatus, 1);
  std::string maxText = "0:0 99/" + std::string(99, 'y');
  auto b = MakeSlot<DB_STRING, 1>(250);
  EXPECT_EQ(Scanned(*b, maxText.c_str()).m_nStatus, 0);
  EXPECT_EQ(std::strlen(b->Value(0)->c_str()), 99u);
  EXPECT_EQ(Scanned(*MakeSlot<DB_STRING, 1>(250), "0:0 5/abc").m_nStatus, 1);  // longer than the text
  EXPECT_EQ(Scanned(*MakeSlot<DB_STRING, 1>(250), "0:0 3abc").m_nStatus, 2);   // no "/"
  EXPECT_EQ(Scanned(*MakeSlot<DB_STRING, 1>(250), "0:0x3/abc").m_nStatus, 2);  // no blank
  // A negative length is refused; nothing is copied.
  auto neg = MakeSlot<DB_STRING, 1>(250);
  EXPECT_EQ(Scanned(*neg, "0:0 -1/abc").m_nStatus, 1);
  EXPECT_FALSE(neg->IsChanged(0));
}

TEST(SlotText, ValuesWithState) {
  auto cyc = MakeSlot<CPar<int16_t>, 1>(29);
  cyc->Store(CPar<int16_t>(5, 0), 0);
  EXPECT_EQ(Printed(*cyc), "0:0 5/0");
  auto in = MakeSlot<CPar<int16_t>, 1>(29);
  EXPECT_EQ(Scanned(*in, "0:0 9/1").m_nStatus, 0);
  EXPECT_EQ(in->Value(0)->m_nValue, 9);
  EXPECT_EQ(in->Value(0)->m_nState, 1);
  EXPECT_EQ(in->Value(0)->m_aFlags[2], 1);
  EXPECT_EQ(Scanned(*MakeSlot<CPar<int16_t>, 1>(29), "0:0 5/").m_nStatus, 1);     // no state
  EXPECT_EQ(Scanned(*MakeSlot<CPar<int16_t>, 1>(29), "0:0 5 1").m_nStatus, 2);    // no "/"
  EXPECT_EQ(Scanned(*MakeSlot<CPar<int16_t>, 1>(29), "0:0 40000/0").m_nStatus, 3);
  // State 1 stands above a maximum of state 0 only.
  EXPECT_EQ(Scanned(*MakeSlot<CPar<int16_t>, 1>(29), "0:0 5000/1").m_nStatus, 0);
  EXPECT_EQ(Scanned(*MakeSlot<CPar<int16_t>, 1>(29), "0:0 5000/0").m_nStatus, 1);
  auto rds = MakeSlot<CPar<int32_t>, 6>(236);
  rds->Store(CPar<int32_t>(65535, 0), 4);
  EXPECT_EQ(Printed(*rds), "0:4 65535/0");
}

TEST(SlotText, CalibrationCoefficients) {
  auto cal = MakeSlot<DB_COMPLEXES, 24>(223);
  DB_COMPLEXES v = kzcat::UnitImpulse6();
  v[1] = CComplex(0.5, -0.25);
  v.SetUsed(2);
  cal->Store(v, 3);
  EXPECT_EQ(Printed(*cal), "0:3 2/1.0000000000/0.0000000000/0.5000000000/-0.2500000000");
  EXPECT_EQ(Printed(*cal, 100), "");  // needs more than 40 x 2 + 20 characters
  // More coefficients than the value holds are refused.
  auto in = MakeSlot<DB_COMPLEXES, 24>(223);
  EXPECT_EQ(Scanned(*in, "0:0 7/1/0/1/0/1/0/1/0/1/0/1/0/1/0").m_nStatus, 1);
  EXPECT_FALSE(in->IsChanged(0));
  EXPECT_EQ(Scanned(*in, "0:0 6/1/0").m_nStatus, 0);
  EXPECT_TRUE(in->IsChanged(0));
}

TEST(SlotText, TestPointRecordsHoldAtMostFortyEntries) {
  auto tp = MakeSlot<TestPoints, 5>(268);
  EXPECT_EQ(Scanned(*tp, "0:1 41/").m_nStatus, 1);
  EXPECT_FALSE(tp->IsChanged(1));
  EXPECT_EQ(Scanned(*tp, "0:1 40/").m_nStatus, 0);
  EXPECT_TRUE(tp->IsChanged(1));
}

TEST(SlotText, TypesWithoutText) {
  auto x = MakeSlot<DB_XY_MATRIX, 1>(130);
  EXPECT_EQ(Printed(*x), "0:");
  x->Store(kzcat::MatrixZero(), 0);
  EXPECT_EQ(Printed(*x), "");
  auto y = MakeSlot<DB_XY_MATRIX, 1>(130);
  EXPECT_EQ(Scanned(*y, "0:").m_nStatus, 0);
  const CScanResult r = Scanned(*y, "0:0 1");
  EXPECT_EQ(r.m_nStatus, 1);
  EXPECT_EQ(r.m_nConsumed, 2u);  // stops at the item
  auto addr = MakeSlot<MORVANE_ADDR_TYPE, 1>(206);
  EXPECT_EQ(Scanned(*addr, "1:0 5/6").m_nStatus, 1);
  EXPECT_EQ(addr->GetValid(), 1u);  // the validity read before the item is taken
  auto tab = MakeSlot<CDBElementTable, 1>(278);
  const uint32_t before = tab->Value(0)->GetRefCount();
  EXPECT_EQ(Scanned(*tab, "0:0 1").m_nStatus, 1);
  EXPECT_EQ(tab->Value(0)->GetRefCount(), before);  // the work value's table is gone again
}

TEST(SlotCopy, DescriptorOfAnotherTypeChangesNothing) {
  auto freq = MakeSlot<uint32_t, 1>(10);
  auto vol = std::unique_ptr<CUBPara>(CreateParaTab[12]());  // a short element
  freq->Copy(vol.get());
  EXPECT_FALSE(freq->IsChanged(0));
  EXPECT_EQ(*freq->Value(0), 98500000u);
  EXPECT_EQ(freq->checkExternal(vol.get()), 0);
}
