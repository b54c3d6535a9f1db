// The element descriptor: construction, access flags, reads of value and limits, copy.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dbfixture.h"

namespace {

using namespace dbtest;

// Checks element descriptors in two ways: the fixture tests look at the elements of a populated
// container, the others construct single descriptors with limits and defaults of their own. SetUp
// fills a new container before each fixture test, so a value or link changed in one test does not
// reach the next. Reads go through a CReadPara request carrying id, instance and mode; DoRead
// writes the answer into that same request.
class Descriptors : public ::testing::Test {
 protected:
  void SetUp() override { Populate(m_dc); }
  template <class T>
  ParaTyped<T>* D(long id) {
    // T must be the element's exact value type: D<int32_t>(ID_AFC) would fail, since that element
    // holds int16_t. EXPECT is used because the ASSERT macros need a function returning void.
    auto* d = dynamic_cast<ParaTyped<T>*>(m_dc.GetDescriptor(id));
    EXPECT_NE(d, nullptr) << id;
    return d;
  }
  CTestContainer m_dc;
};

TEST(DescriptorAccess, FlagsComeFromTheLettersOfTheAccessString) {
  struct Case {
    const char* access;
    uint32_t flags;
  } cases[] = {
      {"R", 0},
      {"RW", PARA_ACCESS_W},
      {"RWS", PARA_ACCESS_W | PARA_ACCESS_S},
      {"RS", PARA_ACCESS_S},
      {"RWN", PARA_ACCESS_W | PARA_ACCESS_N},
      {"", 0},
      {nullptr, 0},
  };
  for (const auto& c : cases) {
    ParaMinMaxDefRes<int16_t, 1> d(1, "X", c.access, nullptr, 0, 1, 0, 0);
    // R adds no bit, so "R", the empty string and null all give 0, while "RWN" gives 0x80000000 |
    // 0x20000000 = 0xA0000000.
    EXPECT_EQ(d.getAccess(), c.flags) << (c.access ? c.access : "null");
    EXPECT_EQ(d.hasAccessN(), (c.flags & PARA_ACCESS_N) != 0);
  }
  // The loop compares against these same constants and would still pass if their bits moved; the
  // literals pin them.
  EXPECT_EQ(PARA_ACCESS_W, 0x80000000u);
  EXPECT_EQ(PARA_ACCESS_S, 0x40000000u);
  EXPECT_EQ(PARA_ACCESS_N, 0x20000000u);
  ParaMinMaxDefRes<int16_t, 1> d(1, "X", "RWN", nullptr, 0, 1, 0, 0);
  d.SetAccessRights("RS");
  // The new string replaces the old rights instead of adding to them: W and N are gone.
  EXPECT_EQ(d.getAccess(), PARA_ACCESS_S);
}

TEST_F(Descriptors, ConstructionSetsEveryInstanceToTheDefault) {
  auto* mem = D<CMemPacked>(ID_MEM_CONTENTS);
  EXPECT_EQ(mem->getN(), 10000);
  // Steps of 999 sample 11 instances, from 0 to 9990.
  for (long i = 0; i < 10000; i += 999) EXPECT_EQ(mem->getValue(i).IsEmpty(), 1u);
  auto* cal = D<DB_COMPLEXES>(ID_CAL_FILTER);
  EXPECT_EQ(cal->getN(), 24);
  EXPECT_EQ(cal->getValue(23)[0].re, 1.0);
  EXPECT_EQ(cal->getValue(23)[1].re, 0.0);
  auto* xy = D<DB_XY_MATRIX>(ID_CROSSPOINT);
  EXPECT_EQ(xy->getValue(0).Get(6, 8), 1u);
  EXPECT_EQ(D<int16_t>(ID_AFC)->getInstNo(), ID_AFC);
  EXPECT_STREQ(m_dc.GetDescriptor(ID_RECEIVER_MODE)->getName(), "ReceiverModeSelect");
  EXPECT_EQ(m_dc.GetDescriptor(ID_RECEIVER_MODE)->getSelectionTable(), kModeSelection);
  EXPECT_EQ(m_dc.GetDescriptor(ID_AFC)->getSelectionTable(), nullptr);
}

TEST_F(Descriptors, OnlyTheOnOffElementsStartSwitchedOff) {
  for (long id = 0; id < CParaTable::CreateTabLen; ++id) {
    CUBPara* d = m_dc.GetDescriptor(id);
    // Ids may have gaps, and a gap yields null.
    if (d == nullptr) continue;
    bool onOff = id == ID_ATT_SELECT || id == ID_MEASURE_TIME;
    // A get_valid of 1 means switched off, the reverse of what the name suggests.
    EXPECT_EQ(d->get_valid(), onOff ? 1u : 0u) << id;
    EXPECT_EQ(d->get_InvalidAllowed(), onOff ? 1u : 0u) << id;
  }
  EXPECT_EQ(D<int16_t>(ID_ATT_SELECT)->getResValid(), 1u);
  EXPECT_EQ(D<int16_t>(ID_AFC)->getResValid(), 0u);
}

TEST_F(Descriptors, OnlySensorFunctionHasLinkedLimits) {
  for (long id = 0; id < CParaTable::CreateTabLen; ++id) {
    CUBPara* d = m_dc.GetDescriptor(id);
    if (d == nullptr) continue;
    // -1 stands for no linked element.
    EXPECT_EQ(d->getInstNoMin(), id == ID_SENSOR_FUNCTION ? long(ID_SENSOR_LOWER) : -1L);
    EXPECT_EQ(d->getInstNoMax(), id == ID_SENSOR_FUNCTION ? long(ID_SENSOR_UPPER) : -1L);
  }
  EXPECT_EQ(m_dc.GetDynLimitCount(), 1);
  EXPECT_EQ(m_dc.GetDynLimitId(0), ID_SENSOR_FUNCTION);
  auto* sf = D<SENSFUNC_TYPE>(ID_SENSOR_FUNCTION);
  EXPECT_EQ(sf->getParaMin(), m_dc.GetDescriptor(ID_SENSOR_LOWER));
  EXPECT_EQ(sf->getParaMax(), m_dc.GetDescriptor(ID_SENSOR_UPPER));
}

TEST(DescriptorName, NameIsBoundedAndTerminated) {
  std::string longName(150, 'n');
  ParaMinMaxDefRes<int16_t, 1> d(7, longName.c_str(), "R", nullptr, 0, 1, 0, 0);
  // 150 characters are cut to 99 plus the terminator.
  EXPECT_EQ(std::strlen(d.getName()), 99u);
  ParaMinMaxDefRes<int16_t, 1> e(7, nullptr, "R", nullptr, 0, 1, 0, 0);
  EXPECT_STREQ(e.getName(), "");
}

TEST_F(Descriptors, ReadRequestModesGiveValueMinimumOrMaximumAndOwnValidity) {
  auto* att = D<int16_t>(ID_ATT_SELECT);
  // 17 lies strictly between the limits 0 and 40, so each mode gives a distinct answer. Only the
  // sign of the mode counts: -7 reads the minimum and 9 the maximum.
  att->setValue(0, 17);
  struct Case {
    int32_t mode;
    int16_t value;
  } cases[] = {{CRead::MODE_VALUE, 17}, {CRead::MODE_MIN, 0}, {CRead::MODE_MAX, 40}, {-7, 0}, {9, 40}};
  for (const auto& c : cases) {
    CReadPara<int16_t> r(ID_ATT_SELECT, 0, c.mode);
    EXPECT_EQ(r.m_nSigNo & 0xFFFFFF, 0x210001u);
    EXPECT_EQ(r.m_nReply, 0u);
    att->DoRead(&r);
    EXPECT_EQ(r.value, c.value) << c.mode;
    EXPECT_EQ(r.m_nValid, 1u) << c.mode;   // switched off, and still read
  }
}

TEST_F(Descriptors, LinkedLimitsFollowTheLinkedElementsFirstValue) {
  auto* sf = D<SENSFUNC_TYPE>(ID_SENSOR_FUNCTION);
  auto* lo = D<SENSFUNC_TYPE>(ID_SENSOR_LOWER);
  auto* hi = D<SENSFUNC_TYPE>(ID_SENSOR_UPPER);
  lo->set_valid(1);   // the linked element's validity is not consulted
  CReadPara<SENSFUNC_TYPE> rmin(ID_SENSOR_FUNCTION, 0, -1), rmax(ID_SENSOR_FUNCTION, 0, 1);
  sf->DoRead(&rmin);
  EXPECT_EQ(rmin.value, SENSFUNC_TYPE());
  EXPECT_EQ(rmin.m_nValid, 0u);
  lo->setValue(0, SENSFUNC_TYPE(0, 0x30));
  hi->setValue(0, SENSFUNC_TYPE(1, 0));
  CReadPara<SENSFUNC_TYPE> again(ID_SENSOR_FUNCTION, 0, -1);
  sf->DoRead(&again);
  EXPECT_EQ(again.value, SENSFUNC_TYPE(0, 0x30));
  // This request was built before the limits were set, yet it gets the new one, because the link
  // is followed at the time of the read.
  sf->DoRead(&rmax);
  EXPECT_EQ(rmax.value, SENSFUNC_TYPE(1, 0));
  // The range is now 0/0x30 to 1/0, both ends included. The first part outranks the second, so
  // 0/0x31 lies below 1/0 and is inside.
  EXPECT_EQ(sf->CheckRange(SENSFUNC_TYPE(0, 0x2F)), -1);
  EXPECT_EQ(sf->CheckRange(SENSFUNC_TYPE(1, 1)), 1);
  EXPECT_EQ(sf->CheckRange(SENSFUNC_TYPE(0, 0x31)), 0);
  // While a link is null the static limit applies.
  sf->setParaMin(nullptr);
  EXPECT_EQ(sf->getLowerLimit(), SENSFUNC_TYPE());
}

TEST_F(Descriptors, ARequestOfAnotherTypeIsNotAnswered) {
  CReadPara<int32_t> wrong(ID_AFC, 0, 0);
  // Marker values: DoRead reports no error here, so an unchanged request is the only sign that it
  // was refused.
  wrong.value = 1234;
  wrong.m_nValid = 7;
  m_dc.GetDescriptor(ID_AFC)->DoRead(&wrong);
  EXPECT_EQ(wrong.value, 1234);
  EXPECT_EQ(wrong.m_nValid, 7u);
  CReadPara<int16_t> badIndex(ID_AFC, 5, 0);
  badIndex.value = 99;
  m_dc.GetDescriptor(ID_AFC)->DoRead(&badIndex);
  EXPECT_EQ(badIndex.value, 99);
}

struct PlainPara : Para<int16_t, 3> {
  PlainPara() : Para<int16_t, 3>(9, "Plain", "R", nullptr, -5, 5, 2, 0, false) {}
};

TEST(DescriptorPlain, ThePlainDescriptorReadsTheValueWhateverTheMode) {
  PlainPara p;
  // 4 differs from both limits, -5 and 5, so an answer taken from a limit would show.
  p.setValue(1, 4);
  for (int32_t mode : {0, -1, 1}) {
    CReadPara<int16_t> r(9, 1, mode);
    p.DoRead(&r);
    EXPECT_EQ(r.value, 4) << mode;
  }
}

TEST(DescriptorCopy, CopyTakesValuesAndValidityButNothingFixed) {
  ParaMinMaxDefRes<int16_t, 3> dst(9, "Dst", "RW", nullptr, 0, 10, 1, 2);
  ParaMinMaxDefRes<int16_t, 3> same(9, "Src", "R", nullptr, -5, 5, 3, 3, true);
  same.setValue(0, 4);
  // -4 is below the target's minimum of 0 and still arrives: Copy does not check the range.
  same.setValue(2, -4);
  dst.Copy(&same);
  EXPECT_EQ(dst.getValue(0), 4);
  EXPECT_EQ(dst.getValue(1), 3);
  EXPECT_EQ(dst.getValue(2), -4);
  EXPECT_EQ(dst.get_valid(), 1u);
  EXPECT_EQ(dst.get_InvalidAllowed(), 1u);
  EXPECT_STREQ(dst.getName(), "Dst");
  EXPECT_EQ(dst.getMax(), 10);
  EXPECT_EQ(dst.getAccess(), PARA_ACCESS_W);

  ParaMinMaxDefRes<int16_t, 1> single(9, "One", "R", nullptr, 0, 10, 8, 8);
  dst.Copy(&single);   // another instance count: its first value everywhere
  for (long i = 0; i < 3; ++i) EXPECT_EQ(dst.getValue(i), 8);
  // Validity is copied in this case too, so the 1 taken from the previous source is cleared.
  EXPECT_EQ(dst.get_valid(), 0u);

  // The instance count matches the target's, so the value type alone stops this copy.
  ParaMinMaxDefRes<int32_t, 3> otherType(9, "Other", "R", nullptr, 0, 10, 6, 6);
  dst.Copy(&otherType);   // another value type: nothing copied
  EXPECT_EQ(dst.getValue(0), 8);
}

TEST(DescriptorLifetime, SharedTablesAreGivenBackWithTheDescriptor) {
  CDBElementTable keep;
  {
    ParaMinMaxDefRes<CDBElementTable, 1> d(278, "DBElementTable", "RS", nullptr, keep, keep, keep, keep);
    // min, max, default, reset and the one value
    EXPECT_EQ(keep.GetRefCount(), 6u);
  }
  // Leaving the inner scope destroys the descriptor and its five references, 6 - 5 = 1; a higher
  // count would mean one was leaked.
  EXPECT_EQ(keep.GetRefCount(), 1u);
}

}  // namespace
