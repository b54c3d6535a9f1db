// The creation tables and what each creator builds.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "database/parameter/catalogue.h"
#include "database/parameter/createtabs.h"
#include "database/parameter/selections.h"
#include "database/parameter/transportpara.h"

namespace {

// The creators return a bare new object that the caller owns, hence the unique_ptr. Only ids with
// an element may be passed, since a gap in the table is a null function pointer.
std::unique_ptr<CUBPara> Live(int32_t nId) { return std::unique_ptr<CUBPara>(CreateParaTab[nId]()); }
std::unique_ptr<CTransport> Slot(int32_t nId) { return std::unique_ptr<CTransport>(CreateTransportTab[nId]()); }

template <class T>
ParaTyped<T>* Typed(const std::unique_ptr<CUBPara>& p) {
  // The result points into the object owned by p. With a temporary, as in the calls that pass
  // Live(272) directly, it is valid only until the end of that statement.
  ParaTyped<T>* t = DescriptorTyped<T>(p.get());
  EXPECT_NE(t, nullptr);
  return t;
}

// The ids of the on/off elements are written out here and not taken from the catalogue's form, so
// a wrong form there cannot hide itself.
bool IsOnOff(int32_t nId) { return nId == 5 || nId == 33 || nId == 41 || nId == 229 || nId == 102; }

}  // namespace

TEST(CreationTables, NullAtTheSameIdsAndIdsMatchTheIndex) {
  int nElements = 0;
  for (int32_t nId = 0; nId < CreateTabLen; ++nId) {
    const bool bHas = kzcat::FindElement(nId) != nullptr;
    EXPECT_EQ(CreateParaTab[nId] != nullptr, bHas) << nId;
    EXPECT_EQ(CreateTransportTab[nId] != nullptr, bHas) << nId;
    if (!bHas) continue;
    ++nElements;
    const kzcat::CElementInfo& info = *kzcat::FindElement(nId);
    auto pLive = Live(nId);
    auto pSlot = Slot(nId);
    EXPECT_EQ(pLive->getInstNo(), nId);
    EXPECT_EQ(pSlot->GetInstNo(), nId);
    EXPECT_STREQ(pLive->getName(), info.m_pszName);
    EXPECT_EQ(pLive->getN(), info.m_nCount);
    EXPECT_EQ(pSlot->GetCount(), info.m_nCount);
    // On/off elements start off, may be off and reset to off; no other element may be off.
    EXPECT_EQ(pLive->get_valid(), IsOnOff(nId) ? 1u : 0u) << info.m_pszName;
    EXPECT_EQ(pLive->get_InvalidAllowed(), IsOnOff(nId) ? 1u : 0u) << info.m_pszName;
    EXPECT_EQ(pSlot->GetValid(), IsOnOff(nId) ? 1u : 0u) << info.m_pszName;
    // Unlike the descriptor, a slot accepts the off state whatever the form of its element.
    EXPECT_EQ(pSlot->GetInvalidAllowed(), 1u);
    // Access flags from the access string, in the descriptor and in the slot alike.
    uint32_t ulAccess = 0;
    // Each letter adds its flag; R adds none, so a read-only element ends up with 0.
    if (std::strchr(info.m_pszAccess, 'W')) ulAccess |= ACCESS_W;
    if (std::strchr(info.m_pszAccess, 'S')) ulAccess |= ACCESS_S;
    if (std::strchr(info.m_pszAccess, 'N')) ulAccess |= ACCESS_N;
    // The mask leaves out further bits the descriptor may hold beside these three.
    EXPECT_EQ(pLive->getAccess() & (ACCESS_W | ACCESS_S | ACCESS_N), ulAccess) << info.m_pszName;
    EXPECT_EQ(pSlot->GetAccessRights(), ulAccess) << info.m_pszName;
    EXPECT_EQ(pLive->getInstNoMin(), info.m_nLinkedMin);
    EXPECT_EQ(pLive->getInstNoMax(), info.m_nLinkedMax);
    EXPECT_EQ(pLive->getSelectionTable() == nullptr, std::strcmp(info.m_pszSelection, "NoSelection") == 0);
    // A new slot carries nothing: no flag, the changed range (n-1, 0).
    EXPECT_EQ(pSlot->GetResetPass(), info.m_nResetPass);
    // Minimum n-1 with maximum 0 is the empty range, an inverted one that the first change can
    // tighten from both ends. For a single value it reads 0 to 0, the same as a change at index 0,
    // so IsChanged is needed to tell them apart.
    EXPECT_EQ(pSlot->GetMinimumChangedIndex(), info.m_nCount - 1);
    EXPECT_EQ(pSlot->GetMaximumChangedIndex(), 0);
    for (int32_t i = 0; i < info.m_nCount; ++i) EXPECT_FALSE(pSlot->IsChanged(i));
    EXPECT_EQ(pSlot->GetFrom(), nullptr);
  }
  EXPECT_EQ(nElements, 207);
  EXPECT_EQ(CreateParaTab[0], nullptr);
  EXPECT_NE(CreateParaTab[281], nullptr);
}

TEST(CreationTables, CreatorsBuildNewObjectsEveryCall) {
  auto a = Live(10), b = Live(10);
  EXPECT_NE(a.get(), b.get());
  // A shared object would show 100000000 in b too; b has to keep its default of 98500000.
  Typed<uint32_t>(a)->setValue(0, 100000000);
  EXPECT_EQ(Typed<uint32_t>(b)->getValue(0), 98500000u);
}

TEST(CreationTables, ScalarSampleDescriptors) {
  struct CRow {
    int32_t nId;
    // Wide enough for -8000 and for 4294967295, so one row type serves signed and unsigned
    // elements.
    long long llMin, llMax, llDef, llRes;
  } rows[] = {
      {10, 20000000, 3600000000, 98500000, 98500000}, {245, -8000, 8000, 1000, 1000},
      {266, 0, 3600000000, 730196224, 730196224},     {267, 0, 3600000000, 0, 0},
      {82, 0, 4294967295, 0, 0},                      {102, 500, 900000000, 500, 500},
      {260, 0, 4294967295, 4294967295, 4294967295},   {155, 5000, 9999, 5555, 5555},
      {263, 0, 59, 1, 1},                             {84, 0, 3, 3, 3},
  };
  for (const CRow& r : rows) {
    auto p = Live(r.nId);
    const std::string type = kzcat::FindElement(r.nId)->m_pszType;
    // The generic lambda is compiled for each value type passed in below; the type string from the
    // catalogue picks the call that fits, and each index must start out at the default.
    auto check = [&](auto* t) {
      ASSERT_NE(t, nullptr) << r.nId;
      EXPECT_EQ((long long)t->getMin(), r.llMin) << r.nId;
      EXPECT_EQ((long long)t->getMax(), r.llMax) << r.nId;
      EXPECT_EQ((long long)t->getDef(), r.llDef) << r.nId;
      EXPECT_EQ((long long)t->getRes(), r.llRes) << r.nId;
      for (int32_t i = 0; i < p->getN(); ++i) EXPECT_EQ((long long)t->getValue(i), r.llDef);
    };
    if (type == "ULong") check(DescriptorTyped<uint32_t>(p.get()));
    if (type == "Long") check(DescriptorTyped<int32_t>(p.get()));
    if (type == "Short") check(DescriptorTyped<int16_t>(p.get()));
    if (type == "UShort") check(DescriptorTyped<uint16_t>(p.get()));
  }
}

TEST(CreationTables, RecordSampleDescriptors) {
  auto pSens = Live(103);
  auto* s = Typed<SENSFUNC_TYPE>(pSens);
  EXPECT_EQ(s->getMax(), SENSFUNC_TYPE(0xFFFFFFFF, 0xFFFFFFFF));
  EXPECT_EQ(s->getDef(), SENSFUNC_TYPE(0, 1));
  EXPECT_EQ(Typed<SENSFUNC_TYPE>(Live(272))->getDef(), SENSFUNC_TYPE(0xFFFFFFFF, 0xFFFFFFFF));

  auto pX = Live(130);
  auto* x = Typed<DB_XY_MATRIX>(pX);
  for (unsigned r = 0; r < 11; ++r)
    for (unsigned c = 0; c < 11; ++c) {
      // Only cells (6,8) and (8,6) are set, a symmetric pair. The maximum is all zero although the
      // default is not, so it does not act as a per-cell bound.
      const bool bSet = (r == 6 && c == 8) || (r == 8 && c == 6);
      EXPECT_EQ(x->getDef().Get(r, c), bSet ? 1u : 0u);
      EXPECT_EQ(x->getRes().Get(r, c), bSet ? 1u : 0u);
      EXPECT_EQ(x->getMax().Get(r, c), 0u);
    }

  auto pCal = Live(223);
  auto* cal = Typed<DB_COMPLEXES>(pCal);
  // Each of the 24 values is a record of its own whose real part is 1 in place 0 and 0 in place 5.
  for (int32_t i = 0; i < 24; ++i) {
    EXPECT_EQ(cal->getValue(i)[0].re, 1.0);
    EXPECT_EQ(cal->getValue(i)[5].re, 0.0);
  }
  EXPECT_EQ(cal->getMax()[3].re, 10.0);

  auto pMem = Live(20);
  auto* mem = Typed<CMemPacked>(pMem);
  EXPECT_EQ(pMem->getN(), 10000);
  // Index 9999 is the last channel. A channel starts out empty, whereas the minimum is a filled
  // record, so emptiness is not the lower limit.
  EXPECT_TRUE(mem->getValue(9999).IsEmpty());
  EXPECT_FALSE(mem->getMin().IsEmpty());
  EXPECT_EQ(mem->getMin().GetFreq(), 20000000u);
  EXPECT_EQ(mem->getMin().GetThresVal(), -30);
  EXPECT_EQ(mem->getMax().GetFreq(), 3600000000u);
  EXPECT_EQ(mem->getMax().GetAnt(), 99);
  EXPECT_EQ(mem->getMax().GetStatus(), 2);

  auto pFct = Live(19);
  EXPECT_EQ(Typed<MEMFCT_S>(pFct)->getMin(), MEMFCT_S(0, -4, -4, 0, 0));
  EXPECT_EQ(Typed<MEMFCT_S>(pFct)->getMax(), MEMFCT_S(4, 9999, 9999, 0, 0));

  auto pCyc = Live(29);
  auto* cyc = Typed<CPar<int16_t>>(pCyc);
  EXPECT_EQ(cyc->getDef().m_nValue, 1);
  EXPECT_EQ(cyc->getDef().m_nState, 1);
  EXPECT_EQ(cyc->getDef().m_aFlags[2], 0);
  EXPECT_EQ(cyc->getMax().m_nValue, 1000);
  EXPECT_EQ(cyc->getMax().m_aFlags[2], 1);

  auto pAddr = Live(206);
  EXPECT_EQ(Typed<MORVANE_ADDR_TYPE>(pAddr)->getDef(), MORVANE_ADDR_TYPE(4294967040u, 4294967281u));
  auto pName = Live(250);
  EXPECT_STREQ(Typed<DB_STRING>(pName)->getDef().c_str(), "KZ720");
  EXPECT_STREQ(Typed<DB_STRING>(Live(269))->getValue(0).c_str(), "4218.3305.00");
}

TEST(CreationTables, SelectionTablesReachTheDescriptorButNotTheSlot) {
  auto p = Live(9);
  // Compares pointers: the descriptor refers to the selection table itself and holds no copy.
  ASSERT_EQ(p->getSelectionTable(), ModSelection);
  EXPECT_STREQ(p->getSelectionTable()[3].m_pszName, "PM");
  EXPECT_EQ(Live(130)->getSelectionTable(), CrosspointSwitchSelection);
  EXPECT_EQ(Live(10)->getSelectionTable(), nullptr);
}

TEST(CreationTables, SlotsFillExactlyTheSetterOfTheirForm) {
  for (int32_t nId = 0; nId < CreateTabLen; ++nId) {
    const kzcat::CElementInfo* info = kzcat::FindElement(nId);
    if (info == nullptr) continue;
    auto p = Slot(nId);
    int nFilled = 0;
    bool bPlain = false, bIndexed = false, bOnOff = false, bSpare = false;
    // A cast to the wrong class yields null, so of the three probes at most one gets past the
    // first line. Elements of other types leave nFilled at 0 and are skipped.
    auto probe = [&](auto* s) {
      if (s == nullptr) return;
      ++nFilled;
      bPlain = s->HasPlainSetter();
      bIndexed = s->HasIndexedSetter();
      bOnOff = s->HasOnOffSetter();
      bSpare = s->HasSpareSetter();
    };
    // The three scalar forms of this catalogue.
    probe(dynamic_cast<CTransportPara<int16_t, 1>*>(p.get()));
    probe(dynamic_cast<CTransportPara<int32_t, 1>*>(p.get()));
    probe(dynamic_cast<CTransportPara<int16_t, 4>*>(p.get()));
    if (nFilled == 0) continue;
    // The three comparisons together demand one filled setter and two empty ones.
    EXPECT_EQ(bPlain, info->m_eForm == kzcat::PLAIN) << info->m_pszName;
    EXPECT_EQ(bIndexed, info->m_eForm == kzcat::INDEXED) << info->m_pszName;
    EXPECT_EQ(bOnOff, info->m_eForm == kzcat::ONOFF) << info->m_pszName;
    EXPECT_FALSE(bSpare);
  }
}

TEST(CreationTables, AccessRightsOfASlotFollowTheLastString) {
  auto p = Slot(3);  // "RWN"
  EXPECT_EQ(p->GetAccessRights(), ACCESS_W | ACCESS_N);
  // Each call replaces the flags instead of adding to them: RS after RWN drops both W and N and
  // sets S.
  p->SetAccessRights("RS");
  EXPECT_EQ(p->GetAccessRights(), ACCESS_S);
  p->SetAccessRights("R");
  EXPECT_EQ(p->GetAccessRights(), 0u);
  p->SetAccessRights("RWS");
  EXPECT_EQ(p->GetAccessRights(), ACCESS_W | ACCESS_S);
}
