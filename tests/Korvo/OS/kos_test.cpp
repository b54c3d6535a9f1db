/*
 * Checks the kernel's message memory, segments, task routing and queues, its string packing, its
 * sleep, and the 64-bit time kept as two words. Tests that need the kernel run their body inside a
 * simulated process, where waits and delays pass in simulated time. A message is reserved, sent,
 * waited for, then fetched or discarded. One reference follows the buffer: a successful send takes
 * it from the caller, while a refused one leaves it there to be released.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "Korvo/OS/kos.h"
#include "Korvo/OS/tdr.h"
#include "board/hw.h"
#include "devices/mainboard/fpga.h"
#include "support/sim.h"

namespace {

class Kos : public sim::Sim {
 protected:
  void SetUp() override {
    sim::Sim::SetUp();
    // Some tests count from empty tables: SegmentCountsAndTimeouts expects its first segment to be
    // number 1, and TableFull needs all 256 entries free.
    KOS_ResetTables();
  }
};

// The limit is inclusive, and zero is a valid length that yields a buffer without a data area.
// Among the oversized lengths, 0xFFFFFFC4 is 2^32 - 60: with 60 bytes of overhead added in 32 bits
// it would become 0 and pass a limit checked after the sum.
TEST_F(Kos, ReservationLimitsAndZeroFill) {
  ASSERT_TRUE(sim::RunInProcess([] {
    typKOS_MSG_MEM_REF ref{};
    ASSERT_EQ(exKOS_ReserveMessageMemory(&ref, 0, 0, 0), 0u);
    EXPECT_EQ(os::signo(ref.buffer), kKosSigNoData);
    EXPECT_EQ(ref.data, nullptr);
    EXPECT_EQ(exKOS_ReleaseMessageMemory(&ref), 0u);
    EXPECT_EQ(exKOS_ReleaseMessageMemory(&ref), kKosNoBuffer) << "a second release must not free twice";

    ASSERT_EQ(exKOS_ReserveMessageMemory(&ref, kKosMaxData, 0, 0), 0u);
    EXPECT_EQ(os::signo(ref.buffer), kKosSigData);
    // a reused buffer carries nothing of the message before it
    std::memset(ref.data, 0xA5, kKosMaxData);
    exKOS_ReleaseMessageMemory(&ref);
    // Asking for the same size straight after the release gives the pool the chance to hand back
    // the block just filled with 0xA5.
    ASSERT_EQ(exKOS_ReserveMessageMemory(&ref, kKosMaxData, 0, 0), 0u);
    bool zero = true;
    for (uint32_t i = 0; i < kKosMaxData; ++i) zero = zero && ref.data[i] == 0;
    EXPECT_TRUE(zero);
    exKOS_ReleaseMessageMemory(&ref);

    // lengths near 2^32 must not wrap past the limit
    for (uint32_t len : {kKosMaxData + 1, 0xFFFFFFC4u, 0xFFFFFFFFu, 0xFFFFFFA0u})
      EXPECT_EQ(exKOS_ReserveMessageMemory(&ref, len, 0, 0), kKosTooLong) << len;
  }));
}

TEST_F(Kos, SegmentCountsAndTimeouts) {
  ASSERT_TRUE(sim::RunInProcess([] {
    uint32_t seg = exKOS_CreateMemorySegment(2);
    ASSERT_EQ(seg, 1u);
    typKOS_MSG_MEM_REF a{}, b{}, c{};
    EXPECT_EQ(exKOS_ReserveMessageMemory(&a, 4, seg, 0), 0u);
    EXPECT_EQ(exKOS_ReserveMessageMemory(&b, 4, seg, 0), 0u);
    EXPECT_EQ(exKOS_ReserveMessageMemory(&c, 4, seg, 0), kKosNoSlot);
    // Times are in microseconds: the wait must last its full 12 ms, with 8 ms of slack above.
    uint64_t t0 = CBigTimer::GetTimeSinceStart();
    EXPECT_EQ(exKOS_ReserveMessageMemory(&c, 4, seg, 12000), kKosNoSlot);
    uint64_t waited = CBigTimer::GetTimeSinceStart() - t0;
    EXPECT_GE(waited, 12000u);
    EXPECT_LT(waited, 20000u);
    // The segment is still full here, yet the answer is the bad timeout and not kKosNoSlot, so the
    // argument is judged before the segment's state.
    EXPECT_EQ(exKOS_ReserveMessageMemory(&c, 4, seg, -2), kKosBadTimeout);
    EXPECT_EQ(exKOS_ReserveMessageMemory(&c, 4, 7, 0), kKosBadSegment);
    // another process releases one buffer while this one waits
    sim::Spawn([&] {
      // The 3 ms let the reserve below start waiting on the full segment first; its 100 ms limit
      // leaves ample room for the release.
      os::delay(3);
      exKOS_ReleaseMessageMemory(&a);
    });
    EXPECT_EQ(exKOS_ReserveMessageMemory(&c, 4, seg, 100000), 0u);
    exKOS_ReleaseMessageMemory(&b);
    exKOS_ReleaseMessageMemory(&c);
    // Segment 0 is the one the other tests reserve from, and it can't be killed.
    EXPECT_EQ(exKOS_KillMemorySegment(0), kKosBadSegment);
    EXPECT_EQ(exKOS_KillMemorySegment(seg), 0u);
  }));
}

TEST_F(Kos, RoutingOfSendsAndWaits) {
  ASSERT_TRUE(sim::RunInProcess([] {
    os::Pid self = os::current_process();
    os::Pid other = sim::Spawn([] { os::delay(1000); });
    exKOS_RegisterTask(0x10, self);
    exKOS_RegisterTask(0x10, other);   // the first registration keeps the component
    exKOS_RegisterTask(kCptComMan, self);
    exKOS_RegisterTask(0x11, other);
    typKOS_MSG_DESCRIPTOR d{};
    // Component 0x11 belongs to the other process, so this one may not wait on it. An empty queue
    // then gives two different codes: one for a poll with timeout 0, another for a wait that ran
    // out.
    EXPECT_EQ(exKOS_WaitForMessage(&d, 0x11, 0), kKosNoComponent);
    EXPECT_EQ(exKOS_WaitForMessage(&d, 0x10, 0), kKosPollEmpty);
    EXPECT_EQ(exKOS_WaitForMessage(&d, 0x10, 5000), kKosTimeout);

    typKOS_MSG_MEM_REF ref{};
    exKOS_ReserveMessageMemory(&ref, 8, 0, 0);
    // Word 6 (0x1234) and word 9 (9) come back below as the descriptor's object and invocation.
    typSTANDARDMESSAGEHEADER h{{kNaLocal, 0x10, kNaLocal, 0x10, 0, 0, 0x1234, 0, 6, 9, 0xFFFFFFFF}};
    ASSERT_EQ(exKOS_SendMessageIntern(&ref, &h, 0, 0, 0), 0u);
    EXPECT_EQ(ref.buffer, nullptr);
    ASSERT_EQ(exKOS_WaitForMessage(&d, 0x10, -1), 0u);
    EXPECT_EQ(d.object, 0x1234u);
    EXPECT_EQ(d.invocation, 9u);
    typSTANDARDMESSAGEHEADER* hp = nullptr;
    // The fetch hands the buffer back to ref and points hp at the header inside it. Edits through
    // hp therefore travel with the next send, which passes no header of its own.
    ASSERT_EQ(exKOS_FetchMessage(&d, &ref, 0, &hp, 0), 0u);
    EXPECT_EQ(KOS_DataLength(ref.buffer), 8u);

    // another node: to the communication manager whatever word 1 says
    hp->w[kHdDstNa] = 0x00010005;
    hp->w[kHdDstCpt] = 0x11;
    ASSERT_EQ(exKOS_SendMessageIntern(&ref, nullptr, 0, 0, 0), 0u);
    ASSERT_EQ(exKOS_WaitForMessage(&d, kCptComMan, -1), 0u);
    EXPECT_EQ(d.na, 0x00010005u);
    EXPECT_EQ(exKOS_DiscardMessage(&d), 0u);

    exKOS_ReserveMessageMemory(&ref, 0, 0, 0);
    // The header names 0x10, which is registered; the refusal shows that an explicit destination
    // overrides it.
    EXPECT_EQ(exKOS_SendMessageIntern(&ref, &h, 0x999, 0, 1), kKosNoComponent);
    EXPECT_NE(ref.buffer, nullptr) << "a failed send leaves the buffer with the caller";
    exKOS_ReleaseMessageMemory(&ref);
    os::kill_proc(other);
  }));
}

// A process that was idle for seconds takes a burst whole: nothing is refused because it arrives
// at once or because the receiver took nothing for a while, whatever the messages' size.
TEST_F(Kos, ABurstAfterSecondsIdleIsTakenWhole) {
  ASSERT_TRUE(sim::RunInProcess([] {
    constexpr uint32_t kSmall = 1000, kLarge = 80;   // 80 largest messages are 5 MB
    uint32_t taken = 0;
    os::Pid rx = sim::Spawn([&] {
      typKOS_MSG_DESCRIPTOR d{};
      while (taken < kSmall + kLarge && exKOS_WaitForMessage(&d, 0x20, -1) == 0) {
        exKOS_DiscardMessage(&d);
        ++taken;
      }
    }, 28, "idle");
    // This must happen before rx first waits: a wait on a component that isn't its own fails and
    // would end its loop.
    exKOS_RegisterTask(0x20, rx);
    os::delay(2000);
    for (uint32_t i = 0; i < kSmall + kLarge; ++i) {
      typKOS_MSG_MEM_REF ref{};
      ASSERT_EQ(exKOS_ReserveMessageMemory(&ref, i < kSmall ? 16 : kKosMaxData, 0, 0), 0u);
      typSTANDARDMESSAGEHEADER h{{kNaLocal, 0x20, kNaLocal, 0x21, 0, 0, 0x1234, 0, 6, i, 0xFFFFFFFF}};
      ASSERT_EQ(exKOS_SendMessageIntern(&ref, &h, 0, 0, 0), 0u) << "message " << i;
    }
    // All 1080 are still queued only if rx hasn't run during the loop; the delay after this lets
    // it drain them.
    EXPECT_EQ(KOS_QueuedMessages(0x20), kSmall + kLarge);
    os::delay(100);
    EXPECT_EQ(taken, kSmall + kLarge);
    EXPECT_EQ(KOS_QueuedMessages(0x20), 0u);
  }));
}

// A closed process gets nothing: a send or forward to it is refused at once and the buffer stays
// with the sender, until it is opened again. A process that is only stopped is not closed.
TEST_F(Kos, SendsToAClosedProcessAreRefusedAtOnce) {
  ASSERT_TRUE(sim::RunInProcess([] {
    os::Pid p = sim::Spawn([] { os::delay(1000); }, 28, "closed");
    exKOS_RegisterTask(0x30, p);
    // Stopped, p takes nothing, so the queue counts below are exact.
    os::stop(p);
    auto send = [](uint32_t mode) {
      typKOS_MSG_MEM_REF ref{};
      exKOS_ReserveMessageMemory(&ref, 4, 0, 0);
      typSTANDARDMESSAGEHEADER h{{kNaLocal, 0x30, kNaLocal, 0x31, 0, 0, 0x1234, 0, 6, 1, 0xFFFFFFFF}};
      uint32_t r = exKOS_SendMessageIntern(&ref, &h, 0x30, 0, mode);
      // Only a refused send leaves something to release; after a success the buffer belongs to the
      // receiver's queue.
      if (r != 0) {
        EXPECT_NE(ref.buffer, nullptr) << "a refused send leaves the buffer with the sender";
        exKOS_ReleaseMessageMemory(&ref);
      }
      return r;
    };
    EXPECT_EQ(send(1), 0u) << "stopped, not closed";
    KOS_SetClosed(p, true);
    EXPECT_EQ(send(0), kKosNoComponent);
    EXPECT_EQ(send(1), kKosNoComponent);
    typKOS_MSG_MEM_REF ref{};
    exKOS_ReserveMessageMemory(&ref, 0, 0, 0);
    void* holder = ref.buffer;
    EXPECT_EQ(exKOS_ForwardMessage(&holder, 0x30, 0), kKosNoComponent);
    EXPECT_EQ(holder, ref.buffer) << "a refused forward leaves the buffer with the sender";
    exKOS_ReleaseMessageMemory(&ref);
    EXPECT_EQ(KOS_QueuedMessages(0x30), 1u) << "only what came before it was closed";
    KOS_SetClosed(p, false);
    EXPECT_EQ(send(1), 0u);
    // The message queued before closing survived the closed spell: 1 + 1.
    EXPECT_EQ(KOS_QueuedMessages(0x30), 2u);
    os::kill_proc(p);
  }));
}

TEST_F(Kos, TableFull) {
  ASSERT_TRUE(sim::RunInProcess([] {
    // All entries name the same process, so the table's limit counts components, not processes.
    for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(exKOS_RegisterTask(i + 1, 1), 0u);
    EXPECT_EQ(exKOS_RegisterTask(999, 1), kKosTableFull);
  }));
}

// Packing reverses the bytes within each 4-byte word, so "abc" and its terminator are stored as 0,
// c, b, a. In the cut case the character at index 7 lies at byte 4, which is where the forced 0
// appears. Unpacking as tested here keeps the stored order and gives up the last byte to the
// terminator.
TEST(KosText, PackedStrings) {
  uint8_t f[80];
  EXPECT_EQ(uintKOS_StringToPackedString(f, "abc", 80), 4u);
  const uint8_t want[8] = {0, 'c', 'b', 'a', 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(f, want, 8), 0);
  EXPECT_EQ(uintKOS_StringToPackedString(f, "abcdefgh", 8), 8u);   // cut: byte n-1 forced to 0
  const uint8_t cut[8] = {'d', 'c', 'b', 'a', 0, 'g', 'f', 'e'};
  EXPECT_EQ(std::memcmp(f, cut, 8), 0);
  char s[8];
  const uint8_t plain[8] = {'x', 'y', 'z', 'w', 'v', 'u', 't', 's'};
  EXPECT_EQ(uintKOS_PackedStringToString(s, plain, 8), 8u);
  EXPECT_STREQ(s, "xyzwvut");
}

TEST_F(Kos, TaskSleep) {
  ASSERT_TRUE(sim::RunInProcess([] {
    // Microseconds are cut to whole milliseconds, with a minimum of one: 2500 sleeps 2 ms, while
    // 999 and 0 sleep 1 ms.
    for (auto [us, ms] : {std::pair{999u, 1u}, {2500u, 2u}, {0u, 1u}}) {
      uint64_t t0 = CBigTimer::GetTimeSinceStart();
      voidKOS_TaskSleep(us);
      uint64_t slept = CBigTimer::GetTimeSinceStart() - t0;
      EXPECT_GE(slept, ms * 1000u) << us;
      EXPECT_LT(slept, ms * 1000u + 1000u) << us;
    }
  }));
}

TEST(BigTime, Arithmetic) {
  // The low word comes first, so {3, 2} is 2 * 2^32 + 3 and outranks {5, 1}: the high word
  // decides.
  EXPECT_EQ(tdr_compareTDR_CompareBigtimer({3, 2}, {5, 1}), 1);
  EXPECT_EQ(tdr_compareTDR_CompareBigtimer({5, 1}, {3, 2}), -1);
  EXPECT_EQ(tdr_compareTDR_CompareBigtimer({5, 1}, {5, 1}), 0);
  bigtime s = bigtimeTDR_AddBigtimer({0xFFFFFFFF, 0}, {1, 0});
  EXPECT_EQ(s.low, 0u);
  EXPECT_EQ(s.high, 1u);
  // 2^32 - 1: the low word borrows from the high one.
  bigtime d = bigtimeTDR_SubBigtimer({0, 1}, {1, 0});
  EXPECT_EQ(d.low, 0xFFFFFFFFu);
  EXPECT_EQ(d.high, 0u);
  bigtime w = bigtimeTDR_AddBigtimer({0xFFFFFFFF, 0xFFFFFFFF}, {2, 0});   // modulo 2^64
  EXPECT_EQ(w.low, 1u);
  EXPECT_EQ(w.high, 0u);
  bigtime u = bigtimeTDR_SubBigtimer({0, 0}, {1, 0});
  EXPECT_EQ(u.low, 0xFFFFFFFFu);
  EXPECT_EQ(u.high, 0xFFFFFFFFu);
}

TEST_F(Kos, TimeSinceStartAndMainboardStamp) {
  devices::MainboardFpga fpga;
  fpga.Attach();
  ASSERT_TRUE(sim::RunInProcess([&] {
    os::delay(1500);
    uint64_t since = CBigTimer::GetTimeSinceStart();
    EXPECT_GE(since, 1'500'000u);
    EXPECT_LT(since, 1'510'000u);
    bigtime ts{};
    EXPECT_EQ(exTDR_ReadTimestamp(&ts), 0u);
    EXPECT_NEAR(double(TDR_ToU64(ts)), double(since), 10000.0);
    // arm a time beyond 32 bits, load it: the counter goes on from there
    bigtime armed{0xFFFFFFF0u, 0x12u};
    // Arming only fills the two registers; the counter takes the value at the load that follows.
    exTDR_ArmBigTime(armed);
    EXPECT_EQ(hw::rd32(kTdrArmHigh), 0x12u);
    EXPECT_EQ(hw::rd32(kTdrArmLow), 0xFFFFFFF0u);
    exTDR_SetBigTime(armed);
    os::delay(10);
    exTDR_ReadTimestamp(&ts);
    uint64_t now = TDR_ToU64(ts), base = TDR_ToU64(armed);
    EXPECT_GE(now, base + 10'000u);
    EXPECT_LT(now, base + 20'000u);
    // The armed low word is 16 short of wrapping, so 10 ms, or 10,000 counts, takes the high word
    // from 0x12 to 0x13.
    EXPECT_EQ(ts.high, 0x13u) << "the low word carried into the high word";
    EXPECT_NEAR(double(myBigTimer.GetSystemTime()), double(base + 10'000u), 10000.0);
    // the load bit is cleared and set again: a second load repeats the arm
    EXPECT_TRUE(hw::rd32(kTdrControl) & kTdrLoadBit);
  }));
  fpga.Detach();
}

}  // namespace
