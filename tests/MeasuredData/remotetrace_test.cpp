/*
 * Checks that a session's three trace buffers report their fill level in the trace part of the
 * status registers. Apart from the shape test, each test runs in a simulated output process that
 * owns a CVN460State. SetState ties a buffer to that object, and from then on writes, reads,
 * clears and += set or drop the buffer's condition bits. Data from the measuring side arrives
 * through += from a trace held in a signal object, which hands over its contents and is left
 * empty.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "MeasuredData/remotetrace.h"
#include "MeasuredData/sensfunc.h"
#include "MeasuredData/tracepool.h"
#include "Scpi/fakes.h"
#include "support/sim.h"

namespace {

using kztest::CFakeScpiOut;

class RemoteTraceTest : public sim::Sim {
 protected:
  // Runs body in the output process that owns the status object, as a session does.
  void InOutputProcess(const std::function<void(CVN460State&)>& body) {
    // The state object is registered for signals only while body runs. An ASSERT that fails in
    // body returns from body alone, so the handler is still deregistered before the object is
    // destroyed.
    ASSERT_TRUE(sim::RunInProcess([&] {
      auto st = std::make_unique<CVN460State>();
      CFakeScpiOut out;
      st->SetScpiOut(&out);
      CSignalHandler::RegisterHandler(st.get(), os::current_process());
      st->RegisterCallback(os::current_process());
      body(*st);
      CSignalHandler::DeRegisterHandler(st.get());
    }));
  }
  // Reads the present state, which follows the buffers up and down; the event register used
  // further below latches transitions instead.
  static uint16_t Condition(CVN460State& st) { return st.readstatusreg(st.GetTrace(), WHAT_CONDITION); }
};

TEST_F(RemoteTraceTest, BuffersAreShapedForTheSession) {
  CRemoteMTrace m;
  CRemoteITrace i;
  CRemoteIFPanTrace p;
  EXPECT_EQ(m.GetCapacity(), 65536u);
  // The buffer must accept the full number of rows even at 32 bytes a row.
  EXPECT_TRUE(m.SpecifyElement(32, CRemoteMTrace::kRows));
  // A row is a 16-bit value followed by a 32-bit one, 2 + 4 = 6 bytes.
  EXPECT_EQ(i.GetElementSize(), 6u);
  EXPECT_EQ(i.GetElementCount(), 2048u);
  EXPECT_EQ(p.GetElementSize(), 2u);
  EXPECT_EQ(p.GetElementCount(), 2049u);
  // The limit counts bytes: 2049 levels halve to 1025 after rounding up, and 1025 * 2 = 2050.
  EXPECT_EQ(p.GetLimit(), 2050);  // half of 2049 levels, rounded up
}

TEST_F(RemoteTraceTest, FullMeasurementTraceShowsAllThreeBits) {
  InOutputProcess([](CVN460State& st) {
    CRemoteMTrace m;
    m.SetState(&st);
    // Four rows of 2 bytes put the half mark at two rows, so every threshold is reached within
    // four writes.
    ASSERT_TRUE(m.SpecifyElement(2, 4));
    EXPECT_EQ(Condition(st), 0);
    m.WriteINT16(1);
    // Bit 0x1 means not empty, 0x2 at least half full and 0x4 full.
    EXPECT_EQ(Condition(st), 0x0001);
    m.WriteINT16(2);
    EXPECT_EQ(Condition(st), 0x0003);
    m.WriteINT16(3);
    m.WriteINT16(4);
    EXPECT_EQ(Condition(st), 0x0007);
    m.ReadINT16();  // reading one row clears only the full bit
    EXPECT_EQ(Condition(st), 0x0003);
    // Two more reads leave one row, which is below the half mark of two, so only the not-empty bit
    // stays.
    m.ReadINT16();
    m.ReadINT16();
    EXPECT_EQ(Condition(st), 0x0001);
    m.ReadINT16();
    EXPECT_EQ(Condition(st), 0);
  });
}

TEST_F(RemoteTraceTest, EachBufferDrivesItsOwnBits) {
  InOutputProcess([](CVN460State& st) {
    CRemoteMTrace m;
    CRemoteITrace i;
    CRemoteIFPanTrace p;
    m.SetState(&st);
    i.SetState(&st);
    p.SetState(&st);
    st.setstatusbit(st.GetTrace(), 0x00C0, 1);  // the suppression-list bits stay alone
    // With room for a single 6-byte row, one write of 2 + 4 bytes sets all three bits of this
    // buffer at once, 0x0038.
    ASSERT_TRUE(i.SpecifyElement(6, 1));
    i.WriteUINT16(3);
    i.WriteUINT32(100000000);
    EXPECT_EQ(Condition(st), 0x00C0 | 0x0038);
    p.WriteINT16(-100);
    EXPECT_EQ(Condition(st), 0x00C0 | 0x0038 | 0x0100);
    m.WriteUINT8(1);
    EXPECT_EQ(Condition(st), 0x00C0 | 0x0038 | 0x0100 | 0x0001);
    // Selector 1 clears the second buffer only, so 0x0038 goes and the bits of the other two stay.
    ClearRemoteTraces(1, m, i, p);
    EXPECT_EQ(Condition(st), 0x00C0 | 0x0100 | 0x0001);
    i.WriteUINT16(3);
    // Selector -1 clears all three buffers. 0x00C0 remains because no buffer drives those bits.
    ClearRemoteTraces(-1, m, i, p);
    EXPECT_EQ(Condition(st), 0x00C0);
  });
}

TEST_F(RemoteTraceTest, ANewSpectrumReplacesTheUnreadOne) {
  InOutputProcess([](CVN460State& st) {
    CRemoteIFPanTrace p;
    p.SetState(&st);
    // Show the falling edge of the not-empty bit in the event register.
    st.setstatusreg(st.GetTrace(), WHAT_PTRANSITION, 0);
    st.setstatusreg(st.GetTrace(), WHAT_NTRANSITION, 0x0100);
    CIFPanTraceSignal* sig = CIFPanTraceSignal::Create(false);
    ASSERT_NE(sig, nullptr);
    CIFPanTrace& src = sig->m_IFPanTrace;
    for (int16_t v : {10, 20, 30}) src.WriteINT16(v);
    src.m_ullCenterFrequency = 100000000000ull;
    src.m_ulSpan = 1000000;
    src.m_usMode = 2;
    p += src;
    EXPECT_EQ(p.GetFilledElements(), 3u);
    EXPECT_EQ(p.GetCenterFrequency(), 100000000000ull);
    EXPECT_EQ(p.GetSpan(), 1000000u);
    EXPECT_EQ(p.GetMode(), 2);
    EXPECT_EQ(p.GetHeader()[0], 0x00);
    EXPECT_EQ(p.GetHeader()[7], uint8_t(100000000000ull & 0xFF));
    EXPECT_EQ(st.readstatusreg(st.GetTrace(), WHAT_EVENT), 0);
    // The first += emptied the source. Had it kept 10, 20 and 30, the second spectrum would hold
    // five levels and not two.
    for (int16_t v : {-1, -2}) src.WriteINT16(v);
    p += src;
    // The old spectrum is cleared before the new one is copied, so the bit falls and rises again
    // within one +=. The condition looks unchanged, and only the event shows it.
    EXPECT_EQ(st.readstatusreg(st.GetTrace(), WHAT_EVENT), 0x0100);
    EXPECT_EQ(Condition(st), 0x0100);
    EXPECT_EQ(p.GetFilledElements(), 2u);
    EXPECT_EQ(p.ReadINT16(), -1);
    EXPECT_EQ(p.ReadINT16(), -2);
    EXPECT_EQ(Condition(st), 0);
    delete sig;
  });
}

TEST_F(RemoteTraceTest, MeasuredRowsArriveFromTheCollectionSignal) {
  SensFunc sf;
  // The global pointer is lent a local object for this test and must be restored before sf goes
  // out of scope.
  SensFunc* saved = pSensFunc;
  pSensFunc = &sf;
  SENSFUNC_TYPE rx;
  SensFunc::addFuncForRx(rx);
  sf.setSensorFunctionMask(rx);
  InOutputProcess([](CVN460State& st) {
    CRemoteMTrace m;
    m.SetState(&st);
    CMITraces* sig = CMITraces::Create(false);
    ASSERT_NE(sig, nullptr);
    CMTrace& src = sig->m_MTrace;
    src.SetSensorFunction(SENSFUNC_TYPE(0, 0x3));  // level and offset: 6-byte rows
    ASSERT_TRUE(src.SpecifyElement(src.GetRowWidth(), 100));
    for (int r = 0; r < 3; ++r) {
      src.WriteINT16(int16_t(r));
      src.WriteINT32(-r);
    }
    // The target takes over the source's row width and sensor functions but keeps its own row
    // count, not the 100 rows of the source.
    m += src;
    EXPECT_EQ(m.GetElementSize(), 6u);
    EXPECT_EQ(m.GetElementCount(), CRemoteMTrace::kRows);
    EXPECT_EQ(m.GetFilledElements(), 3u);
    EXPECT_EQ(m.GetSensorFunction(), SENSFUNC_TYPE(0, 0x3));
    EXPECT_TRUE(src.GetEmpty());
    // Three rows are far below half of kRows, so only the not-empty bit is set.
    EXPECT_EQ(Condition(st), 0x0001);
    sig->Destroy();
    delete sig;
  });
  pSensFunc = saved;
}

}  // namespace
