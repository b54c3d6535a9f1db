// Commits as the sessions make them: sets from several client processes, applied in one pass
// and in two (store everything, then notify), and what must hold after either: the device's
// sensor mask after a client's reset, the memory-scan bounds, refused non-finite coefficients,
// the elements the container never stores, and a large change set reaching another session.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "containerfixture.h"

#include "database/parameter/catalogue_values.h"
#include "database/parameter/textcodec.h"

using namespace ctest;
using kzcat::MemRecord;
using kzcat::UnitImpulse6;

namespace {

constexpr SETALLPARAMS_MODE kModes[] = {SETALLPARAMS_SINGLE, SETALLPARAMS_TWO};
constexpr int32_t ID_CAL_FILTER_DATA = kzid::CalFilterData;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

class TwoPass : public ContainerTest {
 protected:
  void StartWithSessions() {
    StartWithTwo();
    InClient([&] { m_pC = NewRemote(2, 0x0A000003); });
    ASSERT_NE(m_pC, nullptr);
  }
  // A set of the owner in the given mode, filled by fill and committed from a process of its
  // own; the set's error record.
  CError Commit(CParameterInterface* pOwner, SETALLPARAMS_MODE mode, const std::function<void(CParameter&)>& fill,
                bool bRights = true) {
    return CommitFrom(pOwner, [&](CParameter& s) {
      s.setsetAllParamsMode(mode);
      fill(s);
    }, "session", bRights);
  }
  template <class F>
  auto Read(F fn) {
    decltype(fn()) v{};
    InClient([&] { v = fn(); }, "reader");
    return v;
  }
  std::pair<uint32_t, uint32_t> MemBounds() {
    return Read([&] { return std::make_pair(m_pDc->getSmallestMemFreq(), m_pDc->getHighestMemFreq()); });
  }

  CRemote* m_pC = nullptr;
};

std::string ModeName(SETALLPARAMS_MODE m) { return m == SETALLPARAMS_TWO ? "two passes" : "one pass"; }

// A client's reset loads the upper limit's reset value (every flag); the device's own mask
// must come back at once, or every sensor function would be accepted from then on.
TEST_F(TwoPass, ClientResetKeepsUnsupportedSensorFunctionsRefused) {
  StartWithSessions();
  const SENSFUNC_TYPE device(0, 0x7FF);
  for (SETALLPARAMS_MODE mode : kModes) {
    SCOPED_TRACE(ModeName(mode));
    EXPECT_EQ(Commit(m_pA, mode, [](CParameter& s) { s.setSystemReset(1); }), CError());
    EXPECT_EQ(Read([&] { return m_pDc->getSensorFunctionUpperLimit(); }), device);
    EXPECT_EQ(Commit(m_pB, mode, [](CParameter& s) { s.setSensorFunction(SENSFUNC_TYPE(0, 0x800)); }),
              CError(35, 3, 0));
    EXPECT_EQ(Commit(m_pC, mode, [](CParameter& s) { s.setSensorFunction(SENSFUNC_TYPE(1, 0)); }), CError(35, 3, 0));
    EXPECT_EQ(Commit(m_pB, mode, [&](CParameter& s) { s.setSensorFunction(device); }), CError());
    // The sessions heard the mask come back from the container after the reset's own value.
    const CCall* pLast = m_pB->Last(ID_SENSOR_UPPER);
    ASSERT_NE(pLast, nullptr);
    EXPECT_EQ(std::any_cast<SENSFUNC_TYPE>(pLast->m_Value), device);
    EXPECT_EQ(pLast->m_pFrom, m_pDc.get());
  }
}

struct CChannelChange {
  int16_t m_nChannel;
  uint32_t m_ulFreq;
  int16_t m_nStatus;
};

CMemPacked Channel(uint32_t ulFreq, int16_t nStatus) {
  CMemPacked rec = nStatus == 0 ? CMemPacked() : MemRecord(ulFreq, 1, 120000, 10, 1, 0, 20, 1, 2, 0);
  rec.SetStatus(nStatus);
  return rec;
}

// The lowest and highest full-set channels moved, emptied or deselected, in one set with others
// or alone: after either commit mode, and after a reset that keeps the channels, the bounds are
// those of the channels left in the scan.
TEST_F(TwoPass, MemoryScanBoundsFollowTheEndChannels) {
  StartWithSessions();
  const CChannelChange initial[] = {
      {10, 100000000, 3}, {20, 300000000, 3}, {5000, 200000000, 3}, {9999, 500000000, 3}};
  struct Case {
    const char* m_pszName;
    std::vector<CChannelChange> m_Changes;
    uint32_t m_ulLow, m_ulHigh;
  };
  const Case cases[] = {
      {"lowest moved up", {{10, 400000000, 3}}, 200000000, 500000000},
      {"lowest emptied", {{10, 0, 0}}, 200000000, 500000000},
      {"lowest deselected", {{10, 100000000, 2}}, 200000000, 500000000},
      {"highest moved down", {{9999, 250000000, 3}}, 100000000, 300000000},
      {"highest emptied", {{9999, 0, 0}}, 100000000, 300000000},
      {"highest deselected", {{9999, 500000000, 2}}, 100000000, 300000000},
      {"both ends moved inwards in one set", {{10, 350000000, 3}, {9999, 150000000, 3}}, 150000000, 350000000},
      {"lowest emptied and its partition neighbour moved", {{10, 0, 0}, {20, 600000000, 3}}, 200000000, 600000000},
      {"highest moved into the lowest's partition", {{9999, 0, 0}, {11, 450000000, 3}}, 100000000, 450000000},
  };
  auto commitChannels = [&](CRemote* pOwner, SETALLPARAMS_MODE mode, const auto& changes) {
    return Commit(pOwner, mode, [&](CParameter& s) {
      for (const CChannelChange& c : changes) s.setChannel(Channel(c.m_ulFreq, c.m_nStatus), c.m_nChannel);
    });
  };
  for (SETALLPARAMS_MODE mode : kModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(ModeName(mode) + ": " + c.m_pszName);
      ASSERT_EQ(commitChannels(m_pA, mode, std::vector<CChannelChange>{{11, 0, 0}, {20, 300000000, 3}}), CError());
      ASSERT_EQ(commitChannels(m_pA, mode, initial), CError());
      ASSERT_EQ(MemBounds(), std::make_pair(100000000u, 500000000u));
      EXPECT_EQ(commitChannels(m_pB, mode, c.m_Changes), CError());
      EXPECT_EQ(MemBounds(), std::make_pair(c.m_ulLow, c.m_ulHigh));
      EXPECT_EQ(Commit(m_pC, mode, [](CParameter& s) { s.setSystemReset(1); }), CError());
      EXPECT_EQ(MemBounds(), std::make_pair(c.m_ulLow, c.m_ulHigh));
    }
  }
}

// Coefficients that are no finite number never reach the store: not through a client's set,
// not through the container's setter.
TEST_F(TwoPass, NonFiniteCoefficientsRefusedBySetter) {
  StartWithSessions();
  struct Case {
    const char* m_pszName;
    unsigned m_nEntry;
    CComplex m_Value;
  };
  const Case cases[] = {
      {"NaN real part", 0, {kNaN, 0.0}},       {"NaN imaginary part", 0, {0.5, kNaN}},
      {"infinite real part", 0, {kInf, 0.0}},  {"negative infinity", 0, {0.0, -kInf}},
      {"NaN in an entry not in use", 5, {kNaN, kNaN}},
  };
  const DB_COMPLEXES reset = UnitImpulse6();
  for (SETALLPARAMS_MODE mode : kModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(ModeName(mode) + ": " + c.m_pszName);
      DB_COMPLEXES v = UnitImpulse6();
      v.SetUsed(1);
      v[c.m_nEntry] = c.m_Value;
      int32_t nTaken = -9;
      EXPECT_EQ(Commit(m_pA, mode, [&](CParameter& s) { nTaken = s.setCalFilterData(v, 3); }), CError(35, 3, 0));
      EXPECT_EQ(nTaken, 1);
      InClient([&] { InRoot([&] { m_pDc->setCalFilterData(v, 3, m_pA); }); });
      EXPECT_TRUE(Read([&] { return m_pDc->getCalFilterData(3, nullptr); }).IsSame(reset));
      EXPECT_EQ(m_pB->Count(ID_CAL_FILTER_DATA), 0);
    }
  }
  // A finite value is taken, as a control.
  DB_COMPLEXES v = UnitImpulse6();
  v[1] = CComplex(2.5, -1.0);
  EXPECT_EQ(Commit(m_pA, SETALLPARAMS_TWO, [&](CParameter& s) { s.setCalFilterData(v, 3); }), CError());
  EXPECT_TRUE(Read([&] { return m_pDc->getCalFilterData(3, nullptr); }).IsSame(v));
  EXPECT_EQ(m_pB->Count(ID_CAL_FILTER_DATA), 1);
}

TEST_F(TwoPass, NonFiniteCoefficientsRefusedByText) {
  StartWithSessions();
  const char* const texts[] = {"223:0:3 1/nan/0",    "223:0:3 1/0/inf",        "223:0:3 2/1/0/-inf/0",
                               "223:0:3 1/1e999/0",  "223:0:3 1/NAN(1)/0",     "223:0:3 1/infinity/0",
                               "223:0:3 1/-nan/0.5", "223:0:3 1/0x1p99999/0"};
  for (SETALLPARAMS_MODE mode : kModes) {
    for (const char* pszText : texts) {
      SCOPED_TRACE(ModeName(mode) + ": " + pszText);
      bool bCarried = true;
      int32_t nScan = 0;
      const CError e = Commit(m_pA, mode, [&](CParameter& s) {
        CScannerInterface scanner;
        std::string text(pszText);
        nScan = s.scanAllParams(&scanner, text.data(), static_cast<int32_t>(text.size()), 0, 5);
        bCarried = s.getCalFilterData(3) != nullptr;
      });
      EXPECT_NE(nScan, 0);
      EXPECT_FALSE(bCarried);
      EXPECT_TRUE(e.IsError());
      EXPECT_TRUE(Read([&] { return m_pDc->getCalFilterData(3, nullptr); }).IsSame(UnitImpulse6()));
    }
  }
  int32_t nScan = -1;
  EXPECT_EQ(Commit(m_pA, SETALLPARAMS_TWO, [&](CParameter& s) {
              CScannerInterface scanner;
              std::string text("223:0:3 2/1/0/-0.25/1e-3");
              nScan = s.scanAllParams(&scanner, text.data(), static_cast<int32_t>(text.size()), 0, 5);
            }),
            CError());
  EXPECT_EQ(nScan, 0);
  const DB_COMPLEXES stored = Read([&] { return m_pDc->getCalFilterData(3, nullptr); });
  EXPECT_EQ(stored.GetUsed(), 2);
  EXPECT_EQ(stored[1].re, -0.25);
}

// Elements whose container setter does its own work in place of storing stay at their values
// after any commit: one session's choice never reaches the store, the others' copies or the
// others, only the originator's echo where there is one.
TEST_F(TwoPass, ElementsTheContainerDoesNotStoreStayUntouched) {
  StartWithSessions();
  struct Case {
    const char* m_pszName;
    int32_t m_nId;
    bool m_bRights;
    std::function<void(CParameter&)> m_Fill;
    std::function<bool(CDataContainer&)> m_Untouched;
    int m_nEcho;  // setter calls the originator gets back
  };
  const Case cases[] = {
      {"SensorFunction", ID_SENSOR_FUNCTION, true, [](CParameter& s) { s.setSensorFunction(SENSFUNC_TYPE(0, 0x7F)); },
       [](CDataContainer& d) { return d.getSensorFunction() == SENSFUNC_TYPE(0, 1); }, 1},
      {"MTraceFeedCont", kzid::MTraceFeedCont, true, [](CParameter& s) { s.setMTraceControl(0); },
       [](CDataContainer& d) { return d.getMTraceControl() == 2; }, 1},
      {"ITraceFeedCont", kzid::ITraceFeedCont, true, [](CParameter& s) { s.setITraceControl(0); },
       [](CDataContainer& d) { return d.getITraceControl() == 2; }, 1},
      {"IFPanTraceFeedCont", kzid::IFPanTraceFeedCont, true, [](CParameter& s) { s.setIFPanTraceControl(0); },
       [](CDataContainer& d) { return d.getIFPanTraceControl() == 2; }, 1},
      {"Testresult", ID_TESTRESULT, false, [](CParameter& s) { s.setTestresult(1); },
       [](CDataContainer& d) { return d.getTestresult() == 0; }, 0},
      {"VfsBusy", ID_VFS_BUSY, false, [](CParameter& s) { s.setVfsBusy(1); },
       [](CDataContainer& d) { return d.getVfsBusy() == 0; }, 0},
  };
  CParameter copyC;
  m_pC->m_pRemote = &copyC;
  for (SETALLPARAMS_MODE mode : kModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(ModeName(mode) + ": " + c.m_pszName);
      m_pA->Clear();
      m_pB->Clear();
      EXPECT_EQ(Commit(m_pA, mode, [&](CParameter& s) {
                  s.setFrequency(150000000u);  // an element that is stored, in the same set
                  c.m_Fill(s);
                }, c.m_bRights),
                CError());
      EXPECT_TRUE(Read([&] { return c.m_Untouched(*m_pDc); }));
      EXPECT_EQ(m_pA->Count(c.m_nId), c.m_nEcho);
      if (c.m_nId != ID_TESTRESULT) {
        EXPECT_EQ(m_pB->Count(c.m_nId), 0);
      }
      EXPECT_EQ(m_pB->Count(ID_FREQUENCY), 1);
      EXPECT_EQ(m_pDc->getProtectedInstNo(), -1);
    }
    // The copy another session takes of the store carries the elements' own values.
    InClient([&] {
      InRoot([&] {
        copyC.init(m_pC, false);
        m_pDc->CopyAllData(m_pC);
      });
    });
    ASSERT_NE(copyC.getSensorFunction(), nullptr);
    EXPECT_EQ(*copyC.getSensorFunction(), SENSFUNC_TYPE(0, 1));
    for (const int16_t* p : {copyC.getMTraceControl(), copyC.getITraceControl(), copyC.getIFPanTraceControl()}) {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(*p, 2);
    }
    ASSERT_NE(copyC.getTestresult(), nullptr);
    EXPECT_EQ(*copyC.getTestresult(), 0);
  }
  m_pC->m_pRemote = nullptr;
}

// Ten thousand channels committed by one session in two passes reach another session's
// collecting set; that session reads them out through a small buffer, portion by portion, and
// the portions together carry every channel as it was committed.
TEST_F(TwoPass, LargePendingSetReadOutInPortions) {
  StartWithSessions();
  CParameter pending;
  pending.init(m_pB, false);
  m_pB->m_pRemote = &pending;
  auto channel = [](int32_t i) {
    CMemPacked rec = MemRecord(3600000000u - static_cast<uint32_t>(i) * 997u, 9, 10000000 - i, 40, 1, 1, -30, 1, 99, 0);
    rec.SetStatus(static_cast<int16_t>(2 + i % 2));
    return rec;
  };
  EXPECT_EQ(Commit(m_pA, SETALLPARAMS_TWO, [&](CParameter& s) {
              for (int32_t i = 0; i < 10000; ++i) s.setChannel(channel(i), static_cast<int16_t>(i));
            }),
            CError());
  CParameter back;
  back.init(nullptr, false);
  int nPortions = 0;
  InClient([&] {
    InRoot([&] {
      std::string buf(16384, '\0');
      CPrintInterface printer;
      CScannerInterface scanner;
      for (int n = 0; n < 2000 && !pending.isEmpty(); ++n, ++nPortions) {
        int32_t lWritten = 0;
        ASSERT_EQ(pending.printAllParams(&printer, buf.data(), static_cast<int32_t>(buf.size()), &lWritten), 0);
        ASSERT_GT(lWritten, 0);
        std::string portion = buf.substr(0, static_cast<size_t>(lWritten));
        ASSERT_EQ(back.scanAllParams(&scanner, portion.data(), lWritten, 0, 5), 0);
      }
    });
  });
  EXPECT_TRUE(pending.isEmpty());
  EXPECT_GT(nPortions, 20);
  int nSame = 0;
  for (int32_t i = 0; i < 10000; ++i) {
    const CMemPacked* p = back.getChannel(static_cast<int16_t>(i));
    nSame += p != nullptr && p->IsSame(channel(i));
  }
  EXPECT_EQ(nSame, 10000);
  EXPECT_EQ(MemBounds(), std::make_pair(3600000000u - 9999u * 997u, 3600000000u - 997u));
  m_pB->m_pRemote = nullptr;
}

// The same commits in real time: three sessions, each in a process of its own, commit at once,
// two passes each, moving channels at both ends of the memory and resetting the receiver; the
// bounds at the end are those of the channels left in the scan and the mask is the device's.
class TwoPassRealTime : public TwoPass {
 protected:
  void SetUp() override {
    sim::Boot(false);
    m_pDc = std::make_unique<CDataContainer>();
    m_pDc->SetFactory(&m_Env);
    m_pDc->SetRemoteFactory(&m_Factory);
  }
};

TEST_F(TwoPassRealTime, SessionsCommittingAtOnceKeepBoundsAndMask) {
  StartWithSessions();
  constexpr int kRounds = 15;
  CRemote* const sessions[] = {m_pA, m_pB, m_pC};
  std::atomic<int> done{0};
  InClient([&] {
    for (int k = 0; k < 3; ++k)
      sim::Spawn([&, k] {
        for (int n = 0; n < kRounds; ++n) {
          CParameter* pSet = NewSet(sessions[k]);
          // Session k owns channels k and 9999 - k; the last round leaves them at their end values.
          const uint32_t f = 100000000u + static_cast<uint32_t>((n * 7 + k * 13) % 50) * 1000000u;
          pSet->setChannel(Channel(f, n % 3 == 2 ? 0 : 3), static_cast<int16_t>(k));
          pSet->setChannel(Channel(f + 1000000000u, n % 4 == 3 ? 2 : 3), static_cast<int16_t>(9999 - k));
          if (k == 2 && n % 5 == 0) pSet->setSystemReset(1);
          m_pDc->setParam(pSet, sessions[k], false);
          EXPECT_EQ(pSet->getError(), CError());
          delete pSet;
          os::delay(1);
        }
        ++done;
      }, 14, "session");
    while (done < 3) os::delay(1);
  });
  uint32_t low = 0xFFFFFFFFu, high = 0;
  for (int k = 0; k < 3; ++k) {
    const int n = kRounds - 1;
    const uint32_t f = 100000000u + static_cast<uint32_t>((n * 7 + k * 13) % 50) * 1000000u;
    if (n % 3 != 2) low = std::min(low, f), high = std::max(high, f);
    if (n % 4 != 3) low = std::min(low, f + 1000000000u), high = std::max(high, f + 1000000000u);
  }
  EXPECT_EQ(MemBounds(), std::make_pair(low, high));
  EXPECT_EQ(Read([&] { return m_pDc->getSensorFunctionUpperLimit(); }), SENSFUNC_TYPE(0, 0x7FF));
}

}  // namespace
