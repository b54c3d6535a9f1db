// Reads from another process go to the container's process as a read request (0x210001) and
// come back answered; reads in the container's process are direct.
#include <gtest/gtest.h>

#include "dbfixture.h"
#include "support/sim.h"

namespace {

using namespace dbtest;

// Counts the read requests the container's process answers.
class CountingContainer : public CTestContainer {
 public:
  // Counts before handing the signal on, so a request that stays unanswered, for an unknown id or
  // another value type, is counted too.
  long Dispatcher(CSignal* sig) override {
    if (sig->GetSigNoRoot() == CRead::SIGNO) ++m_nRequests;
    return CTestContainer::Dispatcher(sig);
  }
  int m_nRequests = 0;
};

class ReadRequest : public sim::Sim {
 protected:
  void SetUp() override {
    sim::Sim::SetUp();
    Populate(m_dc);
  }
  // The container in its own generic process, as the root process serves it.
  void StartRoot() {
    os::Pid pid = CSignalHandler::CreateGenericProcess(1024, 10, &m_dc, "Root");
    os::start(pid);
    // The tests tell a direct read from a request by whether the reader runs under this pid, so
    // the container must really belong to the process just created.
    ASSERT_EQ(m_dc.GetPid(), pid);
  }
  CountingContainer m_dc;
};

TEST_F(ReadRequest, ValueAndOnStateFromAnotherProcess) {
  // Written straight into the descriptor, past setGeneric, so the element gets the value 23 but
  // stays switched off.
  dynamic_cast<ParaTyped<int16_t>*>(m_dc.GetDescriptor(ID_ATT_SELECT))->setValue(0, 23);
  dynamic_cast<ParaTyped<uint32_t>*>(m_dc.GetDescriptor(ID_FREQUENCY))->setValue(0, 433920000u);
  StartRoot();
  int16_t att = 0;
  bool on = true;
  uint32_t freq = 0;
  // The outputs start at values the reads must replace: a filled channel, on as true and results
  // of -1. An empty channel afterwards was therefore delivered, not left over.
  CMemPacked ch(1, 1, 1, 1, true, 1, 1, 1, 1);
  long r1 = -1, r2 = -1, r3 = -1;
  ASSERT_TRUE(sim::RunInProcess([&] {
    EXPECT_NE(os::current_process(), m_dc.GetPid());
    r1 = m_dc.getGeneric(ID_ATT_SELECT, &att, 0, &on);
    r2 = m_dc.getGeneric(ID_FREQUENCY, &freq, 0);
    r3 = m_dc.getGeneric(ID_MEM_CONTENTS, &ch, 9999);
  }, 15, "reader"));
  EXPECT_EQ(r1, 0);
  EXPECT_EQ(r2, 0);
  EXPECT_EQ(r3, 0);
  EXPECT_EQ(att, 23);
  EXPECT_FALSE(on);   // switched off, value still delivered
  EXPECT_EQ(freq, 433920000u);
  EXPECT_EQ(ch.IsEmpty(), 1u);
  EXPECT_EQ(m_dc.m_nRequests, 3);
  EXPECT_EQ(os::live_buffers(), 0u);   // every request was deleted
}

TEST_F(ReadRequest, BadIndexReturns35WithoutARequest) {
  StartRoot();
  int16_t v = 5;
  long a = 0, b = 0;
  ASSERT_TRUE(sim::RunInProcess([&] {
    // Afc has one instance, so -1 and 1 lie just outside either end. The calling process refuses
    // them itself: v keeps its 5 and the request count stays 0.
    a = m_dc.getGeneric(ID_AFC, &v, -1);
    b = m_dc.getGeneric(ID_AFC, &v, 1);
  }));
  EXPECT_EQ(a, 35);
  EXPECT_EQ(b, 35);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(m_dc.m_nRequests, 0);
}

TEST_F(ReadRequest, LinkedLimitsAreReadInTheContainersProcess) {
  auto* lo = dynamic_cast<ParaTyped<SENSFUNC_TYPE>*>(m_dc.GetDescriptor(ID_SENSOR_LOWER));
  auto* hi = dynamic_cast<ParaTyped<SENSFUNC_TYPE>*>(m_dc.GetDescriptor(ID_SENSOR_UPPER));
  // The limits of SensorFunction are the current values of these two elements, so they can change
  // at run time and have to be fetched in the container's process, one request per limit.
  lo->setValue(0, SENSFUNC_TYPE(0, 3));
  hi->setValue(0, SENSFUNC_TYPE(0, 0x7FF));
  StartRoot();
  SENSFUNC_TYPE mn, mx;
  ASSERT_TRUE(sim::RunInProcess([&] {
    m_dc.getGenericMin(ID_SENSOR_FUNCTION, &mn);
    m_dc.getGenericMax(ID_SENSOR_FUNCTION, &mx);
  }));
  EXPECT_EQ(mn, SENSFUNC_TYPE(0, 3));
  EXPECT_EQ(mx, SENSFUNC_TYPE(0, 0x7FF));
  EXPECT_EQ(m_dc.m_nRequests, 2);
  // Moving the lower limit from 3 to 9 and reading again must give 9 and cost a third request; a
  // limit remembered from the first read would still be 3.
  lo->setValue(0, SENSFUNC_TYPE(0, 9));
  ASSERT_TRUE(sim::RunInProcess([&] { m_dc.getGenericMin(ID_SENSOR_FUNCTION, &mn); }));
  EXPECT_EQ(mn, SENSFUNC_TYPE(0, 9));
  EXPECT_EQ(m_dc.m_nRequests, 3);
}

TEST_F(ReadRequest, StaticLimitsAreReadWithoutARequest) {
  StartRoot();
  uint32_t mn = 0, mx = 0;
  CMemPacked lower;
  // These limits are fixed in the descriptors and not linked to other elements, so another process
  // can take them without asking the container.
  ASSERT_TRUE(sim::RunInProcess([&] {
    m_dc.getGenericMin(ID_FREQUENCY, &mn);
    m_dc.getGenericMax(ID_FREQUENCY, &mx);
    m_dc.getGenericMin(ID_MEM_CONTENTS, &lower);
  }));
  EXPECT_EQ(mn, 20000000u);
  EXPECT_EQ(mx, 3600000000u);
  EXPECT_TRUE(lower == LowerRecord());
  EXPECT_EQ(m_dc.m_nRequests, 0);
}

TEST_F(ReadRequest, ReadsInTheContainersOwnProcessAreDirect) {
  int16_t v = -1;
  SENSFUNC_TYPE mn(9, 9);
  bool on = true;
  ASSERT_TRUE(sim::RunInProcess([&] {
    // Makes the running process the container's own. A request sent from here would wait for the
    // very process that should answer it, so these reads have to be direct.
    CSignalHandler::RegisterHandler(&m_dc, os::current_process());
    EXPECT_EQ(m_dc.setGeneric(ID_RECEIVER_MODE, int16_t(5), nullptr), 0);
    EXPECT_EQ(m_dc.getGeneric(ID_RECEIVER_MODE, &v, 0), 0);
    EXPECT_EQ(m_dc.getGeneric(ID_ATT_SELECT, &v, 0, &on), 0);
    m_dc.getGenericMin(ID_SENSOR_FUNCTION, &mn);
    // The AttSelect read has overwritten v, so the mode is read once more for the check against 5.
    EXPECT_EQ(m_dc.getGeneric(ID_RECEIVER_MODE, &v, 0), 0);
  }, 10, "Root"));
  EXPECT_EQ(v, 5);
  EXPECT_FALSE(on);
  EXPECT_EQ(mn, SENSFUNC_TYPE());
  EXPECT_EQ(m_dc.m_nRequests, 0);
}

TEST_F(ReadRequest, ServedWhileTheContainersProcessWaitsForAnotherSignal) {
  dynamic_cast<ParaTyped<int16_t>*>(m_dc.GetDescriptor(ID_MEM_NO))->setValue(0, 4711);
  long waited = -1;
  // This process runs nothing but the body below, so the reader can be answered only from inside
  // WaitForSignal.
  os::Pid root = sim::Spawn([&] {
    CSignalHandler::RegisterHandler(&m_dc, os::current_process());
    // Waits for a signal that never comes; the read request is in the container's filter.
    waited = m_dc.WaitForSignal(0x12345, 1000);
  }, 10, "Root");
  int16_t v = 0;
  ASSERT_TRUE(sim::RunInProcess([&] { EXPECT_EQ(m_dc.getGeneric(ID_MEM_NO, &v, 0), 0); }, 15, "reader"));
  EXPECT_EQ(v, 4711);
  EXPECT_EQ(m_dc.m_nRequests, 1);
  // Joined first, so that waited has been written before it is checked; it started at -1, which
  // tells a finished wait from one that never returned.
  ASSERT_TRUE(os::join(root));
  EXPECT_EQ(waited, 0);   // the wanted signal never came
}

TEST_F(ReadRequest, SharedTablesCrossProcessesByReference) {
  const CDBElementTable::TableType peer[] = {{"MemNo", 7}};
  CDBElementTable t(peer, 1);
  ASSERT_EQ(m_dc.setGeneric(ID_DB_TABLE, t, nullptr), 0);
  StartRoot();
  ASSERT_TRUE(sim::RunInProcess([&] {
    CDBElementTable got;
    EXPECT_EQ(m_dc.getGeneric(ID_DB_TABLE, &got, 0), 0);
    EXPECT_TRUE(got.IsSame(t));
    EXPECT_EQ(got.LocalToPeer(22), 7u);
    EXPECT_EQ(t.GetRefCount(), 3u);   // t, the stored value, got; the request's copy is gone
  }));
  // got is gone with the lambda, which leaves t and the stored value.
  EXPECT_EQ(t.GetRefCount(), 2u);
  EXPECT_EQ(os::live_buffers(), 0u);
}

TEST_F(ReadRequest, RequestsForUnknownElementsOrOtherTypesComeBackUnanswered) {
  StartRoot();
  ASSERT_TRUE(sim::RunInProcess([&] {
    const int32_t ids[] = {0, -1, 282, 100000};
    for (int32_t id : ids) {
      // The sender still owns the request after the reply and has to delete it, or the live buffer
      // check fails. The 31 is a mark: an answer would overwrite it.
      auto* r = new CReadPara<int16_t>(id, 0, 0);
      r->value = 31;
      m_dc.SendWaitForReply(r);
      EXPECT_EQ(r->value, 31) << id;
      EXPECT_EQ(r->m_nReply, 0u);
      delete r;
    }
    auto* wrong = new CReadPara<CMemPacked>(ID_AFC, 0, 0);   // Afc holds shorts
    m_dc.SendWaitForReply(wrong);
    EXPECT_EQ(wrong->value.IsEmpty(), 1u);
    delete wrong;
  }));
  // Four unknown ids and one request of the wrong type, all counted although none was answered.
  EXPECT_EQ(m_dc.m_nRequests, 5);
  EXPECT_EQ(os::live_buffers(), 0u);
}

TEST_F(ReadRequest, FilterListsTheReadRequest) {
  // The first slot receives the number of entries and the signal numbers follow it; with a maximum
  // of 0 the count reads 0.
  uint32_t list[6] = {};
  m_dc.GetFilter(list, 5);
  EXPECT_EQ(list[0], 1u);
  EXPECT_EQ(list[1], 0x210001u);
  uint32_t none[2] = {0, 0};
  m_dc.GetFilter(none, 0);
  EXPECT_EQ(none[0], 0u);
}

}  // namespace
