#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "DrvLowLevel/idma.h"
#include "OSLayer/loadgauge.h"
#include "OSLayer/timeout.h"
#include "board/board.h"
#include "board/busaddr.h"
#include "kernel/compute.h"
#include "board/hw.h"
#include "board/idma.h"
#include "latecpcr.h"
#include "support/hostthreads.h"
#include "support/turns.h"
#include "support/sim.h"

namespace {

constexpr uint32_t kFifo = 0xA0140040u, kSink = 0xA0130040u;

// A FIFO that counts 32-bit words (so continuity shows) at a settable pace.
class CountingFifo : public board::IdmaPeer {
 public:
  uint64_t BytesPerSecond() override { return stalled ? 0 : rate; }
  void Read(uint8_t* dst, uint32_t n) override {
    for (uint32_t i = 0; i + 4 <= n; i += 4) hw::put_be32(dst + i, word++);
    produced += n;
  }
  void Write(const uint8_t* src, uint32_t n) override { sunk.insert(sunk.end(), src, src + n); }
  uint64_t rate = 1'280'000 * 4;
  bool stalled = false;
  uint32_t word = 0;
  uint64_t produced = 0;
  std::vector<uint8_t> sunk;
};

// The owner: keeps what arrives, gives the reducer back its count like a consumer does.
class Owner : public CSignalHandler {
 public:
  long Dispatcher(CSignal* sig) override {
    uint32_t root = sig->GetSigNoRoot();
    roots.push_back(root);
    if (root == kSigDmaBuffer || root == kSigDmaTxBuffer) {
      auto* b = static_cast<CDmaBuffer*>(sig);
      if (reducer && root == kSigDmaBuffer) reducer->Done();
      sizes.push_back(b->m_ulSize);
      if (b->m_ulSize >= 4) firstWords.push_back(hw::be32(b->m_pData));
      bytes += b->m_ulSize;
      aligned = aligned && (reinterpret_cast<uintptr_t>(b->m_pData) % 512) == 0 &&
                b->m_pPrefix + b->m_ulPrefix == b->m_pData;
      if (hold && root == kSigDmaBuffer) {
        hold->push_back(b);
        return 1;
      }
    } else if (root == kSigDmaReducedData) {
      auto* r = static_cast<CDmaReducedData*>(sig);
      droppedBytes += r->m_ulBytes;
      droppedBlocks += r->m_ulBlocks;
    }
    return CSignalHandler::Dispatcher(sig);
  }
  size_t Count(uint32_t root) const {
    size_t n = 0;
    for (uint32_t r : roots) n += r == root;
    return n;
  }
  // Handles everything that is queued now.
  void Drain() {
    const uint32_t sel[] = {0};
    while (void* s = os::receive_w_tmo(0, sel)) CSignalHandler::GenericDispatcher(static_cast<CSignal*>(s));
  }
  CDataReducer* reducer = nullptr;
  // When set, received blocks are kept here rather than freed.
  std::vector<CDmaBuffer*>* hold = nullptr;
  std::vector<uint32_t> roots, sizes, firstWords;
  uint64_t bytes = 0, droppedBytes = 0, droppedBlocks = 0;
  bool aligned = true;
};

class IdmaTest : public sim::Sim {
 protected:
  void SetUp() override {
    sim::Sim::SetUp();
    CTimeout::SetTimebase(uint32_t(os::timebase_freq()));
    CIdma::m_bFirstOpen = 0;
    board::idma_connect(kFifo, &fifo);
    board::idma_connect(kSink, &fifo);
  }
  void TearDown() override {
    board::idma_disconnect(&fifo);
    sim::Sim::TearDown();
  }
  static uint32_t Bd(int ch, int i) { return board::kImmrBase + 0x0D00 + 80 * uint32_t(ch) + 16 * uint32_t(i); }
  static uint32_t Pram(int ch) { return board::kImmrBase + 0x3A00 + 0x40 * uint32_t(ch); }
  // Runs fn as the owner's process: the owner is registered there.
  bool AsOwner(Owner& o, const std::function<void()>& fn, uint64_t maxUs = 600'000'000ull) {
    return sim::RunInProcess([&] {
      CSignalHandler::RegisterHandler(&o, os::current_process());
      fn();
      o.Drain();
      CSignalHandler::DeRegisterHandler(&o);
    }, 15, "test", maxUs);
  }
  void RingWithoutBuffersHaltsAtTheFifosPace(bool handles);
  CountingFifo fifo;
};

TEST_F(IdmaTest, OpenClaimsChannelsAndWritesTheParameterRam) {
  ASSERT_TRUE(sim::RunInProcess([] {
    CIdma a, b, c, d, e;
    EXPECT_EQ(a.Open(), 0);
    EXPECT_EQ(hw::rd16(board::kImmrBase + 0x87FE), 0x3A00);
    EXPECT_EQ(hw::rd16(board::kImmrBase + 0x87FE + 0x300), 0x3AC0);
    EXPECT_EQ(hw::rd16(Pram(0) + 0x00), 0x0D00);
    EXPECT_EQ(hw::rd16(Pram(0) + 0x02), 0x00C0);
    EXPECT_EQ(hw::rd16(Pram(0) + 0x04), 0x0D00);
    EXPECT_EQ(hw::rd16(Pram(0) + 0x06), 0x1000);
    EXPECT_EQ(b.Open(2, true), 2);
    EXPECT_EQ(c.Open(2, false), -1);   // taken: nothing changes
    EXPECT_EQ(c.GetChannel(), -1);
    EXPECT_EQ(c.Open(), 1);
    EXPECT_EQ(d.Open(), 3);
    EXPECT_EQ(e.Open(), -1);
    EXPECT_NE(os::find_process("IDMA3"), 0u);
    EXPECT_EQ(os::get_pri(os::find_process("IDMA3")), 20);
    // The request pin of channel 2 (port A pin 0) has its dedicated function.
    EXPECT_TRUE(hw::rd32(board::kImmrBase + 0x10D00 + 0x04) & 0x80000000u);
    EXPECT_TRUE(hw::rd32(board::kImmrBase + 0x10D00 + 0x08) & 0x80000000u);
    EXPECT_FALSE(b.IsRunning());
    b.Close();
    EXPECT_EQ(b.GetChannel(), -1);
    EXPECT_EQ(os::find_process("IDMA3"), 0u);
    EXPECT_EQ(e.Open(), 2);
    b.Close();   // not open: nothing happens
  }));
}

TEST_F(IdmaTest, SizesRoundToTheTransferSize) {
  ASSERT_TRUE(sim::RunInProcess([] {
    CIdma d;
    EXPECT_EQ(d.CeilSize(1000), 1000u);   // not open: no transfer size to divide by
    ASSERT_EQ(d.Open(0, false), 0);
    EXPECT_EQ(d.FloorSize(1000), 1000u);   // nothing configured yet
    d.Close();
    ASSERT_EQ(d.Open(2, true), 2);
    d.SetPerMemContinous(kFifo, 32768, true, false, 104);
    EXPECT_EQ(d.GetSourceTransferSize(), 480u);
    EXPECT_EQ(d.GetDestinationTransferSize(), 480u);
    EXPECT_EQ(d.FloorSize(1000), 960u);
    EXPECT_EQ(d.CeilSize(1000), 1440u);
    EXPECT_EQ(d.CeilSize(960), 960u);
    EXPECT_EQ(hw::rd16(Pram(2) + 0x02), 0x00C0 | 0x0010 | 0x0008);
    for (int i = 0; i < 5; ++i) {
      uint32_t ctl = hw::rd32(Bd(2, i));
      EXPECT_EQ(ctl, 0x90183000u | 0x200u | (i == 4 ? 0x20000000u : 0u)) << i;
      EXPECT_EQ(hw::rd32(Bd(2, i) + 4), 33120u);
      EXPECT_EQ(hw::rd32(Bd(2, i) + 8), kFifo);
      EXPECT_EQ(hw::rd32(Bd(2, i) + 12) % 512, 0u);
    }
    d.AbortContinous();
  }));
  EXPECT_EQ(os::live_buffers(), 0u);
}

TEST_F(IdmaTest, ContinuousReceiveDeliversConsecutiveBlocksAtTheDevicePace) {
  Owner o;
  uint64_t start = 0, end = 0;
  ASSERT_TRUE(AsOwner(o, [&] {
    CIdma d;
    ASSERT_EQ(d.Open(2, true), 2);
    d.SetPerMemContinous(kFifo, 32768, true, false, 104);
    start = os::now_tb();
    d.Start(&o);
    while (o.Count(kSigDmaBuffer) < 40) {
      const uint32_t sel[] = {0};
      CSignalHandler::GenericDispatcher(static_cast<CSignal*>(os::receive(sel)));
    }
    end = os::now_tb();
    d.AbortContinous();
  }));
  ASSERT_GE(o.firstWords.size(), 40u);
  for (size_t i = 0; i < o.firstWords.size(); ++i) EXPECT_EQ(o.firstWords[i], uint32_t(i * 33120 / 4)) << i;
  EXPECT_TRUE(o.aligned);
  // 40 blocks of 33120 bytes at 5.12 MB/s: 258.75 ms.
  double ms = double(end - start) * 1000.0 / double(os::timebase_freq());
  EXPECT_NEAR(ms, 258.75, 1.0);
  EXPECT_EQ(o.Count(kSigDmaOutOfBuffer), 0u);
  EXPECT_EQ(os::live_buffers(), 0u);
}

TEST_F(IdmaTest, RingRunsOutWhileTheInterruptIsHeldOff) {
  Owner o;
  ASSERT_TRUE(AsOwner(o, [&] {
    CIdma d;
    ASSERT_EQ(d.Open(1, true), 1);
    d.SetPerMemContinous(kFifo, 480, true, false, 0);
    fifo.rate = 4'800'000'000;   // a block every 0.1 us
    d.Start(&o);
    {
      // Far longer than the ring and the FIFO hold (1 MiB, 0.2 ms at this pace) with interrupts
      // masked: the CPM fills all five descriptors, the FIFO overflows.
      os::IntLock lock;
      CTimeout t;
      t.SetTimeout(2);
      t.Start();
      while (!t.Expired()) {
      }
    }
    os::delay(1);
    o.Drain();
    EXPECT_EQ(o.Count(kSigDmaOutOfBuffer), 1u);
    EXPECT_GE(o.Count(kSigDmaBuffer), 5u);   // the whole ring, filled while held off
    EXPECT_EQ(board::idma_stats(1).outOfBuffers, 1u);
    EXPECT_FALSE(board::idma_running(1));
    // The owner stops and restarts: the stream goes on.
    d.AbortContinous();
    d.SetPerMemContinous(kFifo, 480, true, false, 0);
    fifo.rate = 4'800'000;
    d.Start(&o);
    os::delay(2);
    o.Drain();
    EXPECT_GE(o.Count(kSigDmaBuffer), 10u);
    d.AbortContinous();
  }));
  EXPECT_EQ(os::live_buffers(), 0u);
}

// A host that holds the simulated processor (no kernel call, so no interrupt) for less than the
// ring and the device's FIFO hold loses nothing: the FIFO keeps half a second of its data, at most
// 1 MiB, and the blocks come in order once the processor runs again. Held longer, up to a jump of
// the host's clock by an hour, it overflows: the channel moves what the hardware had moved
// meanwhile, the ring's blocks, and no more; the rest of what the device gave is lost, counted,
// and the owner is told (out of buffers). The work after the hold stays within the ring and the
// FIFO however long the hold was.
TEST_F(IdmaTest, TheFifoHoldsHalfASecondOrOneMebibyteWhileTheProcessorIsHeldAndLosesTheRestCounted) {
  struct Case {
    uint64_t rate;
    uint64_t heldMs;
    bool overrun;
  };
  const Case cases[] = {
      {2'048'000, 400, false},    // 256 kS/s of 8 bytes: the FIFO holds 0.5 s, the ring 81 ms
      {2'048'000, 700, true},
      {20'480'000, 45, false},    // 2.56 MS/s: 1 MiB is 51 ms, the ring 8 ms
      {20'480'000, 100, true},
      {2'048'000, 10'000, true},
      {2'048'000, 3'600'000, true},
  };
  const double block = 33120;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " B/s held " + std::to_string(c.heldMs) + " ms");
    Owner o;
    fifo.rate = c.rate;
    fifo.word = 0;
    uint64_t moved = 0;
    const board::IdmaStats before = board::idma_stats(2);
    ASSERT_TRUE(AsOwner(o, [&] {
      CIdma d;
      ASSERT_EQ(d.Open(2, true), 2);
      d.SetPerMemContinous(kFifo, 32768, true, false, 104);
      d.Start(&o);
      os::delay(20);
      const uint64_t from = fifo.produced;
      os::compute_us(c.heldMs * 1000);
      os::delay(1);   // the first kernel call after the hold: the channel catches up
      moved = fifo.produced - from;
      os::delay(19);
      o.Drain();
      d.AbortContinous();
    }, (c.heldMs + 60'000) * 1000));
    const board::IdmaStats after = board::idma_stats(2);
    EXPECT_EQ(after.overruns - before.overruns, c.overrun ? 1u : 0u);
    EXPECT_EQ(o.Count(kSigDmaOutOfBuffer), c.overrun ? 1u : 0u);
    const double gave = double(c.rate) * double(c.heldMs) / 1000.0;
    const double lost = double(after.lost - before.lost);
    if (c.overrun) {
      EXPECT_LE(double(moved), 5 * block) << "moved after the hold: more than the ring held";
      EXPECT_NEAR(lost, gave - double(moved), 2 * block) << "what the device gave in the hold, less what moved";
      if (HasFailure()) break;   // a channel that makes up every block would work on for the hour
      continue;
    }
    EXPECT_EQ(lost, 0.0);
    EXPECT_NEAR(double(moved), gave, 2 * block) << "all that fell due, at once";
    // Every block the FIFO took came, in order: as many as the device gave in the whole time.
    const double blocks = double(20 + c.heldMs + 20) / 1000.0 * double(c.rate) / block;
    EXPECT_GE(double(o.firstWords.size()), blocks - 3);
    for (size_t i = 0; i < o.firstWords.size(); ++i) ASSERT_EQ(o.firstWords[i], uint32_t(i * 33120 / 4)) << i;
  }
  EXPECT_EQ(os::live_buffers(), 0u);
}

TEST_F(IdmaTest, ReducerDropsAt200AndResumesAt64KeepingTheCounts) {
  Owner o;
  CDataReducer r(20, 100);
  r.SetXOnOff(64, 200);
  o.reducer = &r;
  ASSERT_TRUE(AsOwner(o, [&] {
    CIdma d;
    ASSERT_EQ(d.Open(2, true), 2);
    d.SetReducer(&r);
    d.SetPerMemContinous(kFifo, 4800, true, false, 0);
    d.Start(&o);
    // The owner is busy for 300 blocks' time: from the 200th on, blocks are dropped.
    os::delay(300 * 4800 * 1000 / 5120000 + 1);
    EXPECT_EQ(r.m_lInFlight.load(), 200);
    EXPECT_EQ(r.m_lReducing, 1);
    EXPECT_EQ(os::live_buffers(), 200u + 5 + 1);   // queued, ring, held summary
    // Working off the backlog: at 64 the next block ends the drop and the summary follows.
    const uint32_t sel[] = {0};
    while (o.droppedBlocks == 0)
      CSignalHandler::GenericDispatcher(static_cast<CSignal*>(os::receive(sel)));
    EXPECT_EQ(r.m_lReducing, 0);
    os::delay(20);
    o.Drain();
    d.Stop();
    d.AbortContinous();
  }));
  EXPECT_GT(o.droppedBlocks, 0u);
  EXPECT_EQ(o.droppedBytes, o.droppedBlocks * 4800);
  // Every sample the FIFO gave is either delivered or counted as dropped, in order.
  ASSERT_GT(o.firstWords.size(), 210u);
  for (size_t i = 0; i < o.firstWords.size(); ++i)
    EXPECT_EQ(o.firstWords[i], uint32_t(i + (i >= 200 ? o.droppedBlocks : 0)) * 1200) << i;
  EXPECT_EQ(os::live_buffers(), 0u);
}

// An owner whose work per block outlasts the block (2 ms for 0.94 ms) never waits: the backlog
// alone keeps it at work for as long as the stream runs, and a process below it (the web
// server's rank) never runs. Once the gauge below has waited 100 ms for the processor, blocks
// are dropped, counted, until it has run; so the process below gets turns all along.
TEST_F(IdmaTest, AnOwnerThatOutworksTheStreamDropsBlocksCountedSoTheRanksBelowRun) {
  Owner o;
  CDataReducer r(20, 100);
  r.SetXOnOff(64, 200);
  o.reducer = &r;
  sim::TurnsBelow below;
  uint64_t from = 0, end = 0;
  ASSERT_TRUE(AsOwner(o, [&] {
    CLoadGauge::Start();
    CIdma d;
    ASSERT_EQ(d.Open(2, true), 2);
    d.SetReducer(&r);
    d.SetPerMemContinous(kFifo, 4800, true, false, 0);
    d.Start(&o);
    from = os::timebase();
    end = from + os::ms_to_ticks(1000);
    const uint32_t sel[] = {0};
    while (os::timebase() < end) {
      void* sig = os::receive_w_tmo(20, sel);
      if (sig == nullptr) continue;
      if (static_cast<CSignal*>(sig)->GetSigNoRoot() == kSigDmaBuffer) os::compute_us(2000);
      CSignalHandler::GenericDispatcher(static_cast<CSignal*>(sig));
    }
    d.Stop();
    d.AbortContinous();
    os::delay(20);
  }));
  ASSERT_TRUE(below.Stop());
  const uint64_t longest = below.LongestWait(from, end);
  EXPECT_LT(longest, os::ms_to_ticks(300)) << "the process below waited that long for the processor";
  EXPECT_GT(o.droppedBlocks, 0u);
  EXPECT_EQ(o.droppedBytes, o.droppedBlocks * 4800);
  // Every block the FIFO gave is delivered or counted as dropped, in order.
  ASSERT_GT(o.firstWords.size(), 50u);
  EXPECT_EQ(o.firstWords.back() / 1200 + 1, o.firstWords.size() + o.droppedBlocks);
  EXPECT_EQ(os::live_buffers(), 0u);
}

// An owner that handles every block at once but never waits (it works on between them) leaves
// no backlog, and still the ranks below get no turn. Once the gauge has waited 0.1 s, every
// block is dropped and the owner gets nothing, not a summary per block: a backlog at xon or
// below does not end the drop while the processor is starved. When the owner waits, the gauge
// runs, and the next block ends the stretch with one summary of all of it.
TEST_F(IdmaTest, WhileStarvedTheReducerDropsEveryBlockAndSummarisesTheStretchOnceTheRanksBelowRan) {
  Owner o;
  CDataReducer r(20, 100);
  r.SetXOnOff(64, 200);
  o.reducer = &r;
  size_t busyBlocks = 0, busySummaries = 0;
  ASSERT_TRUE(AsOwner(o, [&] {
    CLoadGauge::Start();
    CIdma d;
    ASSERT_EQ(d.Open(2, true), 2);
    d.SetReducer(&r);
    d.SetPerMemContinous(kFifo, 4800, true, false, 0);   // a block is 0.94 ms
    d.Start(&o);
    const uint64_t end = os::timebase() + os::ms_to_ticks(500);
    while (os::timebase() < end) {
      o.Drain();
      EXPECT_LE(r.m_lInFlight.load(), 1);
      os::compute_us(200);
    }
    o.Drain();
    busyBlocks = o.Count(kSigDmaBuffer);
    busySummaries = o.Count(kSigDmaReducedData);
    EXPECT_EQ(r.m_lReducing, 1);
    os::delay(20);
    o.Drain();
    d.Stop();
    d.AbortContinous();
  }));
  // About the gauge's 0.1 s of the 0.5 s came; the rest was dropped without a word to the owner.
  EXPECT_GT(busyBlocks, 90u);
  EXPECT_LT(busyBlocks, 150u);
  EXPECT_EQ(busySummaries, 0u) << "summaries sent while the processor was starved";
  EXPECT_EQ(o.Count(kSigDmaReducedData), 1u);
  EXPECT_GT(o.droppedBlocks, 350u);
  EXPECT_EQ(o.droppedBytes, o.droppedBlocks * 4800);
  // One gap, as long as the summary says.
  ASSERT_GT(o.firstWords.size(), busyBlocks);
  for (size_t i = 0; i < o.firstWords.size(); ++i)
    EXPECT_EQ(o.firstWords[i], uint32_t(i + (i >= busyBlocks ? o.droppedBlocks : 0)) * 1200) << i;
  EXPECT_EQ(os::live_buffers(), 0u);
}

TEST_F(IdmaTest, TransmitRingTakesFiveBuffersAndGivesThemBack) {
  Owner o;
  ASSERT_TRUE(AsOwner(o, [&] {
    CIdma d;
    ASSERT_EQ(d.Open(3, true), 3);
    d.SetPerMemContinous(kSink, 0, true, true, 0);
    EXPECT_EQ(hw::rd32(Bd(3, 0)), 0x10183000u | 0x10000u);
    EXPECT_EQ(hw::rd32(Bd(3, 0) + 12), kSink);
    std::vector<CDmaTxBuffer*> tx;
    for (int i = 0; i < 6; ++i) {
      CDmaTxBuffer* b = d.TxAlloc(1000);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->m_ulSize, 1440u);
      EXPECT_EQ(b->GetSigNoRoot(), kSigDmaTxBuffer);
      std::memset(b->m_pData, 0x10 + i, b->m_ulSize);
      tx.push_back(b);
    }
    for (int i = 0; i < 5; ++i) EXPECT_EQ(d.WriteData(tx[size_t(i)]), 0) << i;
    EXPECT_EQ(d.WriteData(tx[5]), 1);   // no free descriptor: the caller keeps it
    d.Start(&o);
    os::delay(5);
    o.Drain();
    EXPECT_EQ(o.Count(kSigDmaTxBuffer), 5u);
    // Ran dry: the channel halts, and a buffer queued now waits until the owner starts it again.
    EXPECT_EQ(board::idma_stats(3).outOfBuffers, 1u);
    EXPECT_EQ(o.Count(kSigDmaOutOfBuffer), 1u);
    EXPECT_FALSE(board::idma_running(3));
    EXPECT_EQ(d.WriteData(tx[5]), 0);
    os::delay(5);
    o.Drain();
    EXPECT_EQ(o.Count(kSigDmaTxBuffer), 5u);
    EXPECT_EQ(fifo.sunk.size(), 5u * 1440);
    d.Start(&o);
    os::delay(5);
    o.Drain();
    EXPECT_EQ(o.Count(kSigDmaTxBuffer), 6u);
    EXPECT_EQ(board::idma_stats(3).outOfBuffers, 2u);
    d.AbortContinous();
  }));
  ASSERT_EQ(fifo.sunk.size(), 6u * 1440);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(fifo.sunk[size_t(i) * 1440], 0x10 + i);
  EXPECT_EQ(os::live_buffers(), 0u);
}

// The replay queues filled buffers on its transmit ring and starts the channel only with the
// fourth, or waits with a ring the sink takes slowly; meanwhile a receive stream hands on block
// after block, each replaced by a new buffer, and its owner keeps them all until the transmit
// ring has been run (so that 100 buffers at addresses of their own pass by, more than the 64
// passing registrations of the bus; freed ones come back at the same addresses). The waiting
// descriptors still reach exactly their own buffers: the sink gets their bytes, and the abort
// takes back exactly the ring's buffers, none of the receive stream's.
TEST_F(IdmaTest, WaitingTransmitBuffersStayTheirOwnWhileAReceiveStreamTurnsOverManyBuffers) {
  Owner rx, tx;
  std::vector<uint8_t> expected;
  std::vector<CDmaBuffer*> held;
  rx.hold = &held;
  auto release = [&] {
    for (CDmaBuffer* b : held) delete b;
    held.clear();
  };
  ASSERT_TRUE(AsOwner(rx, [&] {
    CSignalHandler::RegisterHandler(&tx, os::current_process());
    CIdma in, out;
    ASSERT_EQ(in.Open(1, true), 1);
    ASSERT_EQ(out.Open(3, true), 3);
    out.SetPerMemContinous(kSink, 0, true, true, 0);
    auto queue = [&](int n, uint8_t fill, bool keep) {
      for (int i = 0; i < n; ++i) {
        CDmaTxBuffer* b = out.TxAlloc(1000);
        ASSERT_NE(b, nullptr);
        std::memset(b->m_pData, fill + i, b->m_ulSize);
        if (keep) expected.insert(expected.end(), b->m_ulSize, uint8_t(fill + i));
        ASSERT_EQ(out.WriteData(b), 0) << i;
      }
    };
    auto turnOver = [&](size_t blocks) {
      // Blocks larger than the transmit buffers, as the video stream's are larger than the replay's.
      in.SetPerMemContinous(kFifo, 4800, true, false, 0);
      in.Start(&rx);
      const size_t until = rx.Count(kSigDmaBuffer) + blocks;
      const uint32_t sel[] = {0};
      while (rx.Count(kSigDmaBuffer) < until)
        CSignalHandler::GenericDispatcher(static_cast<CSignal*>(os::receive(sel)));
      in.AbortContinous();
    };
    queue(3, 0x20, true);
    turnOver(100);
    ASSERT_GE(held.size(), 100u);
    out.Start(&tx);
    os::delay(5);
    rx.Drain();
    EXPECT_EQ(tx.Count(kSigDmaTxBuffer), 3u);
    release();
    // Queued again, never started: the abort frees these three and nothing else.
    queue(3, 0x40, false);
    turnOver(100);
    out.AbortContinous();
    release();
    rx.hold = nullptr;
    EXPECT_EQ(os::live_buffers(), 0u);
    in.Close();
    out.Close();
    rx.Drain();
    CSignalHandler::DeRegisterHandler(&tx);
  }));
  EXPECT_EQ(fifo.sunk, expected);
  EXPECT_EQ(os::live_buffers(), 0u);
}

// A ring that can have no buffer (the bus window is full, or every handle is taken) halts with
// out-of-buffers when the device's FIFO has filled up, half a second after each restart by its
// owner, not a tick after it: a stream without buffers does not keep its owner restarting it
// without end. The restarts keep nothing, a transmit buffer that cannot be had is none, and once
// buffers can be had again the stream flows.
void IdmaTest::RingWithoutBuffersHaltsAtTheFifosPace(bool handles) {
  SCOPED_TRACE(handles ? "every handle taken" : "the bus window full");
  Owner o;
  ASSERT_TRUE(AsOwner(o, [&] {
    CIdma in, out;
    ASSERT_EQ(in.Open(2, true), 2);
    ASSERT_EQ(out.Open(3, true), 3);
    // While starved, whatever a freed buffer gives back is taken before the ring's interrupt can
    // have it: window or handles.
    alignas(4096) static uint8_t page[1];
    std::vector<uint32_t> maps;
    std::vector<CDmaTxBuffer*> held;
    bool starve = false;
    auto takeAll = [&] {
      if (!starve) return;
      os::IntLock lock;
      if (handles)
        for (CDmaTxBuffer* b; (b = out.TxAlloc(100)) != nullptr;) held.push_back(b);
      else
        for (uint32_t len : {hw::kLargestMapping, 1u << 20, 1u << 16, 1u})
          for (uint32_t m; (m = hw::bus_map(page, len)) != 0;) maps.push_back(m);
    };
    // Board time, the stream restarted at each out-of-buffers as the panoramas do.
    auto run = [&](uint64_t ms) {
      const uint64_t end = os::now_tb() + os::ms_to_ticks(ms);
      const uint32_t sel[] = {0};
      while (os::now_tb() < end) {
        const size_t halts = o.Count(kSigDmaOutOfBuffer);
        if (void* s = os::receive_w_tmo(5, sel)) {
          os::IntLock lock;
          CSignalHandler::GenericDispatcher(static_cast<CSignal*>(s));
          takeAll();
        }
        if (o.Count(kSigDmaOutOfBuffer) == halts) continue;
        in.AbortContinous();
        in.SetPerMemContinous(kFifo, 4800, true, false, 0);
        in.Start(&o);
      }
    };
    fifo.rate = 2'048'000;
    in.SetPerMemContinous(kFifo, 4800, true, false, 0);
    in.Start(&o);
    run(50);
    const size_t flowing = o.Count(kSigDmaBuffer), halts = o.Count(kSigDmaOutOfBuffer);
    EXPECT_GT(flowing, 10u);
    starve = true;
    takeAll();
    EXPECT_EQ(out.TxAlloc(100), nullptr);
    run(2000);
    // The ring's five buffers came (and blocks already on their way), then nothing; it halted
    // once the FIFO was full, and again half a second after each restart.
    EXPECT_LE(o.Count(kSigDmaBuffer) - flowing, 10u);
    EXPECT_GE(o.Count(kSigDmaOutOfBuffer) - halts, 2u);
    EXPECT_LE(o.Count(kSigDmaOutOfBuffer) - halts, 5u);
    starve = false;
    for (CDmaTxBuffer* b : held) delete b;
    for (uint32_t m : maps) hw::bus_unmap(m, page);
    // The next restart, at the latest when the FIFO is full again, finds buffers.
    const size_t halted = o.Count(kSigDmaBuffer);
    run(1200);
    EXPECT_GT(o.Count(kSigDmaBuffer) - halted, 100u);
    in.AbortContinous();
    in.Close();
    out.Close();
  }));
  EXPECT_EQ(os::live_buffers(), 0u);
  EXPECT_EQ(hw::bus_mappings(), 0u);
}

TEST_F(IdmaTest, ARingWithoutBuffersHaltsAtTheFifosPace) {
  RingWithoutBuffersHaltsAtTheFifosPace(false);
  RingWithoutBuffersHaltsAtTheFifosPace(true);
}

TEST_F(IdmaTest, AbortLeavesNoValidDescriptorAndFreesTheRing) {
  ASSERT_TRUE(sim::RunInProcess([] {
    CIdma d;
    ASSERT_EQ(d.Open(2, true), 2);
    d.SetPerMemContinous(kFifo, 32768, true, false, 104);
    EXPECT_EQ(os::live_buffers(), 5u);
    d.AbortContinous();
    for (int i = 0; i < 5; ++i) {
      EXPECT_FALSE(hw::rd32(Bd(2, i)) & 0x80000000u) << i;
      EXPECT_EQ(hw::rd32(Bd(2, i) + 12), 0u) << i;
    }
    EXPECT_EQ(os::live_buffers(), 0u);
    // Both ring pointers are back at the first descriptor: a new ring starts there.
    d.SetPerMemContinous(kFifo, 960, true, false, 0);
    d.AbortContinous();
  }));
  EXPECT_EQ(os::live_buffers(), 0u);
}

TEST_F(IdmaTest, SingleTransferIsReadyOnce) {
  std::vector<uint8_t> src(2000), dst(2000);
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 7);
  Owner o;
  ASSERT_TRUE(AsOwner(o, [&] {
    CIdma d;
    ASSERT_EQ(d.Open(), 0);
    d.SetMemMem(hw::bus_addr(src.data(), 2000), hw::bus_addr(dst.data(), 2000), 2000, false, false);
    EXPECT_EQ(hw::rd16(Pram(0) + 0x02), 0x00C0 | 0x4030);
    EXPECT_EQ(hw::rd32(Bd(0, 0)), 0xB8183000u);
    d.Start(nullptr);
    EXPECT_TRUE(d.IsRunning());
    os::delay(1);
    EXPECT_TRUE(d.IsReady());
    EXPECT_FALSE(d.IsReady());
    EXPECT_FALSE(d.IsRunning());
    EXPECT_EQ(src, dst);
    // With an owner the end comes as a signal.
    d.ReConfigure(hw::bus_addr(src.data(), 100), hw::bus_addr(dst.data() + 1000, 100), 100);
    d.Start(&o);
    os::delay(1);
    o.Drain();
    EXPECT_EQ(o.Count(kSigDmaReady), 1u);
    EXPECT_EQ(std::memcmp(dst.data() + 1000, src.data(), 100), 0);
  }));
  EXPECT_EQ(os::live_buffers(), 0u);
}

// The CPM is still busy with an earlier command when a transfer starts, and the process runs late
// past the flag wait's deadline while the CPM finishes: the start command is written once the
// flag is clear (never over a busy one), and the transfer runs.
void TransferStartsAfterALateFlagRead() {
  std::vector<uint8_t> src(960), dst(960);
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 5 + 1);
  ASSERT_TRUE(sim::RunInProcess([&] {
    CIdma d;
    ASSERT_EQ(d.Open(), 0);
    d.SetMemMem(hw::bus_addr(src.data(), 960), hw::bus_addr(dst.data(), 960), 960, false, false);
    {
      CLateCpcr late(1);
      d.Start(nullptr);
      EXPECT_EQ(late.m_nWrites, 1) << "the start command";
    }
    for (int i = 0; i < 10'000 && !d.IsReady(); ++i) os::delay(1);   // a transfer never run waits for ever
    EXPECT_EQ(src, dst) << "the transfer never ran";
    d.Stop();
    // A CPM that never lets go: the command is not written over the one it has.
    board::immr().poke(board::kCPCR, CLateCpcr::kFlg, 4);
    {
      CLateCpcr watch(0);
      d.Start(nullptr);
      EXPECT_EQ(watch.m_nWrites, 0) << "a command written over a busy one";
    }
    board::immr().poke(board::kCPCR, 0, 4);
  }));
}

TEST_F(IdmaTest, StartLooksAgainAtTheFlagWaitsDeadline) { TransferStartsAfterALateFlagRead(); }

TEST_F(IdmaTest, StopDiscardsPendingSignalsOnlyInTheOwnersProcess) {
  Owner o;
  CDataReducer r(64, 200);
  o.reducer = &r;
  CIdma d;
  ASSERT_TRUE(AsOwner(o, [&] {
    ASSERT_EQ(d.Open(2, true), 2);
    d.SetReducer(&r);
    d.SetPerMemContinous(kFifo, 4800, true, false, 0);
    d.Start(&o);
    os::delay(10);   // about ten blocks wait in the owner's queue
    EXPECT_GE(r.m_lInFlight.load(), 9);
    // Another process cannot reach the owner's queue: nothing is discarded.
    ASSERT_TRUE(sim::RunInProcess([&] { d.DiscardSignals(); }, 10));
    EXPECT_GE(r.m_lInFlight.load(), 9);
    d.Stop();
    EXPECT_EQ(r.m_lInFlight.load(), 0);
    o.Drain();
    EXPECT_EQ(o.Count(kSigDmaBuffer), 0u);
    // Not running any more: a second Stop still clears the queue.
    o.Send(CDmaBuffer::Alloc(480, 0, 480, false), false, true);
    d.Stop();
    o.Drain();
    EXPECT_EQ(o.Count(kSigDmaBuffer), 0u);
    d.AbortContinous();
    d.Close();
  }));
  EXPECT_EQ(os::live_buffers(), 0u);
}

TEST_F(IdmaTest, StalledDeviceHoldsTheStreamUntilItRequestsAgain) {
  Owner o;
  ASSERT_TRUE(AsOwner(o, [&] {
    CIdma d;
    ASSERT_EQ(d.Open(2, true), 2);
    d.SetPerMemContinous(kFifo, 4800, true, false, 0);
    fifo.stalled = true;
    d.Start(&o);
    os::delay(50);
    o.Drain();
    EXPECT_EQ(o.Count(kSigDmaBuffer), 0u);
    fifo.stalled = false;
    board::idma_request(&fifo);
    os::delay(5);
    o.Drain();
    EXPECT_GE(o.Count(kSigDmaBuffer), 4u);
    d.AbortContinous();
  }));
}

class IdmaRealTimeLate : public IdmaTest {
 protected:
  void SetUp() override {
    IdmaTest::SetUp();
    RebootOnTheHostClock();
    board::idma_connect(kFifo, &fifo);
    board::idma_connect(kSink, &fifo);
  }
};

TEST_F(IdmaRealTimeLate, StartLooksAgainAtTheFlagWaitsDeadline) { TransferStartsAfterALateFlagRead(); }

TEST_F(IdmaRealTimeLate, ARingWithoutBuffersHaltsAtTheFifosPace) {
  RingWithoutBuffersHaltsAtTheFifosPace(false);
  RingWithoutBuffersHaltsAtTheFifosPace(true);
}

TEST(IdmaRealTime, StreamRunsOnTheHostClock) {
  sim::Boot(false);
  CTimeout::SetTimebase(uint32_t(os::timebase_freq()));
  CIdma::m_bFirstOpen = 0;
  CountingFifo fifo;
  board::idma_connect(kFifo, &fifo);
  Owner o;
  size_t restarts = 0;
  ASSERT_TRUE(sim::RunInProcess([&] {
    CSignalHandler::RegisterHandler(&o, os::current_process());
    CIdma d;
    ASSERT_EQ(d.Open(2, true), 2);
    d.SetPerMemContinous(kFifo, 32768, true, false, 104);
    d.Start(&o);
    const uint32_t sel[] = {0};
    while (o.Count(kSigDmaBuffer) < 20) {
      void* s = os::receive_w_tmo(2000, sel);
      if (!s) {
        board::IdmaStats st = board::idma_stats(2);
        ADD_FAILURE() << "no block for 2 s: " << o.Count(kSigDmaBuffer) << " blocks, "
                      << st.outOfBuffers << " out of buffers, running " << board::idma_running(2);
        break;
      }
      CSignalHandler::GenericDispatcher(static_cast<CSignal*>(s));
      // A host that holds this process longer than the ring lasts (five blocks, 32 ms) runs it
      // dry, as an overloaded board would: the owner stops and restarts, as the panoramas do.
      if (o.Count(kSigDmaOutOfBuffer) > restarts) {
        ++restarts;
        d.AbortContinous();
        d.SetPerMemContinous(kFifo, 32768, true, false, 104);
        d.Start(&o);
      }
    }
    d.AbortContinous();
    o.Drain();
    CSignalHandler::DeRegisterHandler(&o);
  }, 15, "test", 20'000'000));
  // The FIFO gives only what the channel takes, so the words run on also across a restart.
  ASSERT_GE(o.firstWords.size(), 20u);
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(o.firstWords[i], uint32_t(i * 33120 / 4)) << i;
  EXPECT_LE(restarts, 5u);
  board::idma_disconnect(&fifo);
  sim::Halt();
}

uint64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

// A device whose work on a block takes a set time of the processor thread's own clock.
class CostlyFifo : public CountingFifo {
 public:
  void Read(uint8_t* dst, uint32_t n) override {
    const uint64_t t0 = ThreadCpuNs();
    CountingFifo::Read(dst, n);
    while (ThreadCpuNs() - t0 < costNs) {
    }
    workedNs += ThreadCpuNs() - t0;
  }
  uint64_t costNs = 0, workedNs = 0;
};

// Work on a host thread kept on one core: another program there.
class BusyCore {
 public:
  explicit BusyCore(int core) {
    if (core < 0) return;
    m_Thread = std::thread([this, core] {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(core, &set);
      pthread_setaffinity_np(pthread_self(), sizeof set, &set);
      while (!m_bStop.load(std::memory_order_relaxed)) {
      }
    });
  }
  ~BusyCore() {
    m_bStop = true;
    if (m_Thread.joinable()) m_Thread.join();
  }

 private:
  std::atomic<bool> m_bStop{false};
  std::thread m_Thread;
};

// The time the processor thread has waited for a host processor, from the host's scheduler.
uint64_t ProcessorWaitedNs() {
  uint64_t waited = 0;
  kztest::ForEachThread([&](const std::string& name, pid_t tid) {
    if (name != "processor") return;
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    uint64_t ran = 0;
    f >> ran >> waited;
  });
  return waited;
}

// A device whose work on each block takes the processor thread twice as long as the block lasts (a
// slow host, a sanitizer build) can never keep its pace. Its channel works at most about half of
// the time the thread runs, also when another program on the host takes half of the core, and a
// process at the web server's rank that computes without end gets most of the rest; what the
// device could not deliver overflows its FIFO: lost, counted, told to the owner, which starts the
// stream again as the panoramas do. A channel that made up every block would take the processor
// from the process below for as long as the stream runs, and a share counted on the host's clock
// would let it do so whenever the host takes half of the core. A device that needs less than the
// thread has while the firmware has nothing to do gets all it needs: nothing is lost (not judged
// when the host kept the thread waiting besides).
TEST(IdmaRealTime, ADeviceSlowerThanItsPaceTakesAtMostHalfTheProcessorAndLosesTheRestCounted) {
  struct Case {
    const char* what;
    uint64_t costUs;   // a block of 4800 bytes lasts 0.94 ms
    bool below, busyHost;
  };
  const Case cases[] = {
      {"twice the pace, a process below", 2000, true, false},
      {"twice the pace, a process below, half of the core taken", 2000, true, true},
      {"two fifths of the pace, nothing else to do", 375, false, false},
      {"a fifth of the pace, nothing else to do, half of the core taken", 190, false, true},
  };
  std::string unjudged;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int core = c.busyHost ? kztest::HostCores().back() : -1;
    sim::Boot(false, false, false, core);
    CTimeout::SetTimebase(uint32_t(os::timebase_freq()));
    CIdma::m_bFirstOpen = 0;
    CostlyFifo fifo;
    fifo.rate = 5'120'000;
    fifo.costNs = c.costUs * 1000;
    board::idma_connect(kFifo, &fifo);
    BusyCore other(core);
    // Computes in steps of 0.5 ms of its own, each followed by a kernel call (where the board's
    // events run).
    bool stop = false;
    uint64_t computedNs = 0;
    const os::Pid below = c.below ? sim::Spawn([&] {
      while (!stop) {
        const uint64_t t0 = ThreadCpuNs();
        while (ThreadCpuNs() - t0 < 500'000) {
        }
        computedNs += ThreadCpuNs() - t0;
        os::timebase();
      }
    }, 25, "below") : 0;
    Owner o;
    size_t restarts = 0;
    uint64_t ranNs = 0, workedNs = 0, belowNs = 0, spanNs = 0, waitedNs = 0;
    ASSERT_TRUE(sim::RunInProcess([&] {
      CSignalHandler::RegisterHandler(&o, os::current_process());
      CIdma d;
      ASSERT_EQ(d.Open(2, true), 2);
      d.SetPerMemContinous(kFifo, 4800, true, false, 0);
      d.Start(&o);
      const uint32_t sel[] = {0};
      const uint64_t t0 = os::now_tb(), r0 = ThreadCpuNs(), w0 = fifo.workedNs, c0 = computedNs;
      const uint64_t h0 = ProcessorWaitedNs();
      while (os::now_tb() - t0 < os::ms_to_ticks(1500)) {
        void* s = os::receive_w_tmo(100, sel);
        if (!s) continue;
        CSignalHandler::GenericDispatcher(static_cast<CSignal*>(s));
        if (o.Count(kSigDmaOutOfBuffer) > restarts) {
          ++restarts;
          d.AbortContinous();
          d.SetPerMemContinous(kFifo, 4800, true, false, 0);
          d.Start(&o);
        }
      }
      spanNs = (os::now_tb() - t0) * 1'000'000'000u / os::timebase_freq();
      ranNs = ThreadCpuNs() - r0;
      workedNs = fifo.workedNs - w0;
      belowNs = computedNs - c0;
      waitedNs = ProcessorWaitedNs() - h0;
      d.AbortContinous();
      o.Drain();
      CSignalHandler::DeRegisterHandler(&o);
    }, 15, "test", 20'000'000));
    stop = true;
    if (below != 0) {
      EXPECT_TRUE(os::join(below, 1'000'000)) << "the process below never ended";
    }
    const board::IdmaStats st = board::idma_stats(2);
    board::idma_disconnect(&fifo);
    sim::Halt();
    EXPECT_EQ(os::live_buffers(), 0u);
    const double worked = double(workedNs) / double(ranNs), left = double(belowNs) / double(ranNs);
    const double gave = double(fifo.rate) * double(spanNs) / 1e9;
    if (!c.below) {
      // A host that kept the processor thread waiting (beyond the core taken on purpose, which
      // leaves an idle thread its turns) holds the device up as well: its losses are the host's.
      const double waited = double(waitedNs) / double(spanNs);
      if (waited > 0.2) {
        unjudged += std::string(unjudged.empty() ? "" : "; ") + c.what + ": the host kept the processor thread waiting " +
                    std::to_string(int(waited * 100)) + " % of the time";
        continue;
      }
      EXPECT_EQ(st.overruns, 0u) << "the device had " << worked << " of the processor thread";
      EXPECT_GT(double(o.bytes), gave * 0.9);
      continue;
    }
    EXPECT_LE(worked, 0.6) << "the device's share of the processor thread";
    EXPECT_GE(left, 0.3) << "the share of the process below (the device had " << worked << ")";
    EXPECT_GT(o.Count(kSigDmaBuffer), 50u) << "blocks the device delivered";
    // Each overflow told, but for one that may still have waited when the stream stopped.
    EXPECT_GE(st.overruns, 1u);
    EXPECT_GE(st.overruns, o.Count(kSigDmaOutOfBuffer));
    EXPECT_LE(st.overruns, o.Count(kSigDmaOutOfBuffer) + 1);
    EXPECT_GT(st.shareWaits, 0u);
    // Delivered or lost: what the device's pace gave over the run, less at most what the ring and
    // the FIFO held when the stream stopped and what came while the owner restarted it.
    EXPECT_GT(double(o.bytes + st.lost), gave * 0.8);
    EXPECT_LE(double(o.bytes + st.lost), gave * 1.1);
  }
  if (!unjudged.empty() && !HasFailure()) GTEST_SKIP() << "not judged: " << unjudged;
}

}  // namespace
