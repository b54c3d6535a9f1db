// The remote-client base and its factory, and the trace collection, in virtual time.
#include <gtest/gtest.h>

#include <vector>

#include "Remote/remote.h"
#include "MeasuredData/sensfunc.h"
#include "Remote/socketscpiremote.h"
#include "MeasuredData/traceremote.h"
#include "MeasuredData/tracepool.h"
#include "database/parameter/parameter.h"
#include "support/sim.h"

namespace {

// A collecting remote that keeps what it hands on.
class CCollector : public CTraceRemote {
 public:
  // The collector owns the signals it was handed, and deleting them gives their units back to the
  // pools.
  ~CCollector() override {
    for (CMITraces* p : mi) delete p;
    for (CIFPanTraceSignal* p : pan) delete p;
  }
  void setError(CError, CParameterInterface*, CParameterInterface*) override {}
  void tick(bool) override {}
  void sendMITraces(CMITraces* p) override { mi.push_back(p); }
  void sendIFPanTrace(CIFPanTraceSignal* p) override { pan.push_back(p); }
  // Gives access to the buffer now being filled; it is null while the remote has no collection
  // signal.
  CMTrace* Current() const { return m_pMTrace; }
  std::vector<CMITraces*> mi;
  std::vector<CIFPanTraceSignal*> pan;
};

// Both pools are reset before each test, so units taken by an earlier test cannot change how many
// are available.
class RemoteTest : public sim::Sim {
 protected:
  void SetUp() override {
    sim::Sim::SetUp();
    CMITraces::ResetPool();
    CIFPanTraceSignal::ResetPool();
  }
  // The body runs in a simulated process, after the global SensFunc has been brought up. A failed
  // ASSERT inside the body leaves just that lambda.
  void Run(const std::function<void()>& body) {
    ASSERT_TRUE(sim::RunInProcess([&] {
      BringUpSensFunc();
      body();
    }));
  }
  // Reads a row's values back: 2- and 4-byte big-endian values in the given widths.
  static std::vector<int32_t> Row(CTrace& t, const std::vector<int>& widths) {
    std::vector<int32_t> v;
    // Reading consumes the bytes, so repeated calls return successive rows, and 2-byte values are
    // widened with their sign.
    for (int w : widths) v.push_back(w == 2 ? t.ReadINT16() : t.ReadINT32());
    return v;
  }
};

TEST_F(RemoteTest, FactoryTable) {
  Run([] {
    for (unsigned long t : {0ul, 1ul, 4ul, 5ul, 6ul, 100ul}) {
      EXPECT_EQ(CRemote::Create(t), nullptr) << t;
      EXPECT_FALSE(CRemote::isValidID(t)) << t;
    }
    // Type 3 is the binary-protocol front end.
    EXPECT_TRUE(CRemote::isValidID(3));
    CRemote* pBinary = CRemote::Create(3);
    ASSERT_NE(pBinary, nullptr);
    EXPECT_EQ(pBinary->getID(), 3);
    delete pBinary;
    EXPECT_TRUE(CRemote::isValidID(2));
    EXPECT_TRUE(CRemote::GetFactory()->isValidID(2));
    CRemote* p = CRemote::Create(2);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->getID(), 2);
    EXPECT_EQ(p->getSensorFunction(), SENSFUNC_TYPE(0, 1));
    // In these tests a control of 0 takes every row, 1 takes rows whose squelch argument is true,
    // and 2 takes none. A new remote therefore collects nothing until a control is set.
    EXPECT_EQ(p->getMTraceControl(), 2);
    EXPECT_EQ(p->getITraceControl(), 2);
    EXPECT_EQ(p->getIFPanTraceControl(), 2);
    EXPECT_EQ(p->getFunctionConcurrent(), 1);
    EXPECT_EQ(p->GetTestresult(), -1);
    EXPECT_EQ(p->getRemoteHandle(), -1);
    EXPECT_EQ(p->getScpiIn(), nullptr);  // no channel before init
    delete p;
    // Creating and deleting the remotes must leave no unit behind, or the pool would shrink with
    // every connection.
    EXPECT_EQ(CMITraces::Available(), CMITraces::kPoolSize);
  });
}

TEST_F(RemoteTest, EmptySetIsNotCommittedAndHandsBackItsError) {
  Run([] {
    CCollector r;
    CParameter* set = r.newParameter();
    ASSERT_NE(set, nullptr);
    set->SetError(CError(35, 3, 0));
    const CError e = r.sendParameter();
    // The set carries an error but no parameters. Sending it returns that error, while the
    // remote's current parameter set stays free of it.
    EXPECT_EQ(e, CError(35, 3, 0));
    EXPECT_FALSE(r.getParameter()->getError().IsError());
    r.setTestresult(0, nullptr);
    EXPECT_EQ(r.GetTestresult(), 0);
  });
}

TEST_F(RemoteTest, RowsOfLevelAndOffset) {
  Run([] {
    CCollector r;
    r.PrepareConnection();
    r.setMTraceControl(0, nullptr);
    r.setSensorFunction(SENSFUNC_TYPE(0, 0x3), nullptr);
    // The column set reshapes the current buffer at once: 2 bytes of level and 4 of offset make a
    // 6-byte row.
    EXPECT_EQ(r.Current()->GetElementSize(), 6u);
    // The setters only store the newest value of each column; traceRowDone then writes one row
    // from the stored values.
    r.setTraceLevel(-5, false, nullptr);
    r.setTraceOffset(-1234, false, nullptr);
    r.traceRowDone(false, nullptr);
    // Nothing new from the offset sink: the row repeats its last value.
    r.setTraceLevel(7, false, nullptr);
    r.traceRowDone(false, nullptr);
    // A partly filled buffer stays with the remote until it is flushed, so without this call
    // nothing would have been handed on.
    r.flushTraceCache(nullptr);
    ASSERT_EQ(r.mi.size(), 1u);
    CMTrace& t = r.mi[0]->m_MTrace;
    EXPECT_EQ(Row(t, {2, 4}), (std::vector<int32_t>{-5, -1234}));
    EXPECT_EQ(Row(t, {2, 4}), (std::vector<int32_t>{7, -1234}));
    EXPECT_TRUE(t.GetEmpty());
  });
}

TEST_F(RemoteTest, HundredAndFirstRowGoesToAFreshBuffer) {
  Run([] {
    CCollector r;
    r.PrepareConnection();
    r.setMTraceControl(0, nullptr);
    for (int i = 0; i < 101; ++i) {
      r.setTraceLevel(static_cast<int16_t>(i), false, nullptr);
      r.traceRowDone(false, nullptr);
    }
    // No flush was requested: a buffer holds 100 rows, and running out of room is what hands it
    // on. The row with value 100 is then the first in the new buffer.
    ASSERT_EQ(r.mi.size(), 1u);
    EXPECT_EQ(r.mi[0]->m_MTrace.GetFilledElements(), 100u);
    EXPECT_EQ(r.Current()->GetFilledElements(), 1u);
    EXPECT_EQ(r.Current()->ReadINT16(), 100);
  });
}

TEST_F(RemoteTest, FeedControlNeverAndSquelch) {
  Run([] {
    CCollector r;
    r.PrepareConnection();
    r.setTraceLevel(1, true, nullptr);
    r.traceRowDone(true, nullptr);
    EXPECT_EQ(r.Current()->GetFilledLength(), 0u);  // NEVER after construction
    // With control 1 the argument decides: the row with value 2 comes with false and is dropped,
    // the row with value 3 comes with true and is kept.
    r.setMTraceControl(1, nullptr);
    r.setTraceLevel(2, false, nullptr);
    r.traceRowDone(false, nullptr);
    r.setTraceLevel(3, true, nullptr);
    r.traceRowDone(true, nullptr);
    EXPECT_EQ(r.Current()->GetFilledElements(), 1u);
    EXPECT_EQ(r.Current()->ReadINT16(), 3);
  });
}

TEST_F(RemoteTest, ScanStepsWithAndWithoutLevel) {
  Run([] {
    CCollector r;
    r.PrepareConnection();
    r.setMTraceControl(0, nullptr);
    r.setITraceControl(1, nullptr);
    // The three columns are 2, 4 and 2 bytes wide, so each scan step gives an 8-byte row.
    r.setSensorFunction(SENSFUNC_TYPE(0, 0x7), nullptr);  // level, offset, field strength
    int16_t levels1[] = {2000, 150};
    int16_t channels1[] = {1, 2};
    uint32_t freqs1[] = {100, 200};
    int16_t levels2[] = {150};
    int16_t channels2[] = {2};
    uint32_t freqs2[] = {200};
    // The first group has two steps and the second one. Both offset arrays are null, yet the
    // offset and field strength columns are still filled, so the rows keep their width.
    r.setTraceLevelChannelFreq(2, levels1, nullptr, channels1, freqs1, 1, levels2, nullptr, channels2, freqs2, nullptr);
    // The first result of a scan flushes at once: no flush happened before.
    ASSERT_EQ(r.mi.size(), 1u);
    CMTrace& m = r.mi[0]->m_MTrace;
    // The fill values depend on the level: 2000 gives 10000000 and 0x7FFF, while 150 gives 9999999
    // and 0x7FFE.
    EXPECT_EQ(Row(m, {2, 4, 2}), (std::vector<int32_t>{2000, 10000000, 0x7FFF}));
    EXPECT_EQ(Row(m, {2, 4, 2}), (std::vector<int32_t>{150, 9999999, 0x7FFE}));
    // The I-trace takes group 2 only (SQUELCH).
    CTrace& i = r.mi[0]->m_ITrace;
    EXPECT_EQ(i.GetFilledElements(), 1u);
    EXPECT_EQ(i.ReadINT16(), 2);
    EXPECT_EQ(i.ReadUINT32(), 200u);
    // Within 30 ms nothing more is handed on; after them the next result flushes.
    r.setTraceLevelChannelFreq(2, levels1, nullptr, channels1, freqs1, 1, levels2, nullptr, channels2, freqs2, nullptr);
    EXPECT_EQ(r.mi.size(), 1u);
    // The delay runs in simulated time and takes the clock just past the 30 ms interval.
    os::delay(31);
    r.setTraceChannelFreq(5, 500, true, nullptr);
    EXPECT_EQ(r.mi.size(), 2u);
  });
}

TEST_F(RemoteTest, EmptyPoolDropsTheCollectedValues) {
  Run([] {
    CCollector r;
    r.PrepareConnection();
    r.setMTraceControl(0, nullptr);
    // The remote has its own signal by now; draining the pool takes away the replacement it would
    // need at the flush.
    std::vector<CMITraces*> held;
    while (CMITraces* p = CMITraces::Create(false)) held.push_back(p);
    r.setTraceLevel(1, false, nullptr);
    r.traceRowDone(false, nullptr);
    r.flushTraceCache(nullptr);
    EXPECT_TRUE(r.mi.empty());
    // Without a replacement nothing is handed on. The remote keeps its buffer and empties it, so
    // the collected row is lost but collecting can go on.
    EXPECT_EQ(r.Current()->GetFilledLength(), 0u);
    for (CMITraces* p : held) delete p;
  });
}

// A remote made while a slow session holds every signal of the pools (the data container makes
// it, and waits for nobody) starts without its collection signals and collects once one is free.
TEST_F(RemoteTest, ARemoteMadeWithThePoolsEmptyWaitsForNoSignal) {
  Run([] {
    std::vector<CMITraces*> held;
    std::vector<CIFPanTraceSignal*> heldPan;
    while (CMITraces* p = CMITraces::Create(false)) held.push_back(p);
    while (CIFPanTraceSignal* p = CIFPanTraceSignal::Create(false)) heldPan.push_back(p);
    // Here the pools are drained before the remote exists, so it starts with no buffer at all, and
    // the calls that follow must cope with that.
    CCollector r;
    r.PrepareConnection();
    r.setMTraceControl(0, nullptr);
    r.setIFPanTraceControl(0, nullptr);
    r.setSensorFunction(SENSFUNC_TYPE(0, 0x3), nullptr);
    int16_t levels[] = {-5, 10};
    r.setTraceLevel(1, false, nullptr);
    r.traceRowDone(false, nullptr);
    r.setTraceIFPan(2, levels, 77, nullptr);
    EXPECT_EQ(r.Current(), nullptr);
    // Signals come free: the remote takes them as they would have been set up for it.
    for (int i = 0; i < 2; ++i) {
      // Two units of each pool are freed: one to collect into and one to take its place when the
      // first is handed on.
      delete held.back();
      held.pop_back();
      delete heldPan.back();
      heldPan.pop_back();
    }
    r.setTraceLevel(-5, false, nullptr);
    r.setTraceOffset(-1234, false, nullptr);
    r.traceRowDone(false, nullptr);
    ASSERT_NE(r.Current(), nullptr);
    // The column set was chosen while there was no buffer. It was remembered and gives the late
    // buffer its 6-byte rows.
    EXPECT_EQ(r.Current()->GetElementSize(), 6u);
    EXPECT_EQ(r.Current()->GetElementCount(), 100u);
    r.flushTraceCache(nullptr);
    ASSERT_EQ(r.mi.size(), 1u);
    // The row with level 1 was finished while no buffer existed and is gone; just the later row
    // arrives.
    EXPECT_EQ(r.mi[0]->m_MTrace.GetFilledElements(), 1u);
    EXPECT_EQ(Row(r.mi[0]->m_MTrace, {2, 4}), (std::vector<int32_t>{-5, -1234}));
    r.setTraceIFPan(2, levels, 77, nullptr);
    ASSERT_EQ(r.pan.size(), 1u);
    EXPECT_EQ(r.pan[0]->m_IFPanTrace.GetFilledElements(), 2u);
    for (CMITraces* p : held) delete p;
    for (CIFPanTraceSignal* p : heldPan) delete p;
  });
}

TEST_F(RemoteTest, IFPanoramaHandsOnEachSpectrum) {
  Run([] {
    CCollector r;
    r.PrepareConnection();
    int16_t levels[] = {-5, 10, 20};
    r.setTraceIFPan(3, levels, 77, nullptr);
    EXPECT_TRUE(r.pan.empty());  // NEVER
    r.setIFPanTraceControl(0, nullptr);
    r.setTraceIFPan(3, levels, 77, nullptr);
    // Each spectrum is handed on at once in a signal of its own, without a flush. The third
    // argument travels with it as the span.
    ASSERT_EQ(r.pan.size(), 1u);
    CIFPanTrace& t = r.pan[0]->m_IFPanTrace;
    EXPECT_EQ(t.m_ulSpan, 77u);
    EXPECT_EQ(t.GetFilledElements(), 3u);
    EXPECT_EQ(t.ReadINT16(), -5);
  });
}

TEST_F(RemoteTest, SystemResetFallsBackToLevelOnly) {
  Run([] {
    CCollector r;
    r.PrepareConnection();
    r.setMTraceControl(0, nullptr);
    // 0x41 is level and FM, 2 + 4 bytes per row, so the reset has a wider row to undo.
    r.setSensorFunction(SENSFUNC_TYPE(0, 0x41), nullptr);
    r.setFunctionConcurrent(0);
    r.setSystemReset(1, nullptr);
    EXPECT_EQ(r.getSensorFunction(), SENSFUNC_TYPE(0, 1));
    EXPECT_EQ(r.getMTraceControl(), 2);
    EXPECT_EQ(r.getFunctionConcurrent(), 1);
    // The reset returns the settings to their values after construction and must reshape the
    // buffer too, or its rows would no longer match the column set.
    EXPECT_EQ(r.Current()->GetElementSize(), 2u);
  });
}

}  // namespace
