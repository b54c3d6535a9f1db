#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "OSLayer/sighandler.h"
#include "support/sim.h"

namespace {

using sim::RealTime;
using sim::Sim;

struct Note : CSignal {
  explicit Note(uint32_t root, int v = 0) : CSignal(root), value(v) {}
  int value;
};

// Records what reaches it; roots below 0x100 are taken and deleted, the rest go to the base.
class Recorder : public CSignalHandler {
 public:
  long Dispatcher(CSignal* sig) override {
    if (sig->GetHandle() != 0 && sig->GetSigNoRoot() < 0x100 && !sig->m_nReply) {
      roots.push_back(sig->GetSigNoRoot());
      delete sig;
      return 1;
    }
    if (sig->GetHandle() == 0) raws.push_back(sig->GetSigNoRoot());
    return CSignalHandler::Dispatcher(sig);
  }
  void RegisterCallback(uint32_t pid) override { callbacks.push_back(pid); }
  void GetFilter(uint32_t* list, uint32_t max) override {
    for (uint32_t r : filter)
      if (list[0] < max) list[++list[0]] = r;
  }
  std::vector<uint32_t> roots, raws, callbacks, filter;
};

TEST_F(Sim, DirectSendRunsBeforeReturnViaOsRunsOnNextReceive) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Recorder r;
    CSignalHandler::RegisterHandler(&r, os::current_process());
    r.Send(new Note(1), false, false);
    EXPECT_EQ(r.roots, (std::vector<uint32_t>{1}));
    r.Send(new Note(2), false, true);
    EXPECT_EQ(r.roots.size(), 1u);
    CSignalHandler::GenericDispatcher(nullptr);
    EXPECT_EQ(r.roots, (std::vector<uint32_t>{1, 2}));
  }));
  EXPECT_EQ(os::live_buffers(), 0u);
}

TEST_F(Sim, RequestAnsweredByDefaultDispatcherComesBackAsTheSameObject) {
  Recorder server;
  os::Pid srv = CSignalHandler::CreateGenericProcess(1024, 10, &server, "server");
  os::start(srv);
  ASSERT_TRUE(sim::RunInProcess([&] {
    auto* req = new Note(0x123, 7);
    CSignal* back = server.SendWaitForReply(req);
    EXPECT_EQ(back, req);
    EXPECT_EQ(back->m_nReply, 0u);
    EXPECT_EQ(back->m_nSigNo, server.GetHandle() << 24 | 0x123);
    delete back;
  }, 20));
  // Same process: the Dispatcher runs directly and the caller keeps the object.
  ASSERT_TRUE(sim::RunInProcess([&] {
    Recorder local;
    CSignalHandler::RegisterHandler(&local, os::current_process());
    auto* req = new Note(0x124);
    EXPECT_EQ(local.SendWaitForReply(req), req);
    EXPECT_EQ(req->m_nReply, 1u);
    delete req;
  }));
}

TEST_F(Sim, SecondRegistrationChangesNothing) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Recorder r;
    CSignalHandler::RegisterHandler(&r, os::current_process());
    uint32_t handle = r.GetHandle(), pid = r.GetPid();
    CSignalHandler::RegisterHandler(&r, 4711);
    EXPECT_EQ(r.GetHandle(), handle);
    EXPECT_EQ(r.GetPid(), pid);
    EXPECT_EQ(r.callbacks.size(), 1u);
    EXPECT_EQ(CSignalHandler::m_SigHandlers[handle].pid, pid);
  }));
}

TEST_F(Sim, RawSignalGoesToTheProcessOwnHandlersInIndexOrder) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Recorder elsewhere;  // entry 0 belongs to another process
    CSignalHandler::RegisterOSHandler(&elsewhere, 0x999);
    Recorder first, second;
    CSignalHandler::RegisterHandler(&first, os::current_process());
    CSignalHandler::RegisterHandler(&second, os::current_process());
    os::send(os::alloc(16, 0x7dfd), os::current_process());
    CSignalHandler::GenericDispatcher(nullptr);
    EXPECT_EQ(first.raws, (std::vector<uint32_t>{0x7dfd}));
    EXPECT_TRUE(second.raws.empty());
    CSignalHandler::DeRegisterOSHandler(&elsewhere);
  }));
  EXPECT_EQ(os::live_buffers(), 0u);
}

TEST_F(Sim, WaitForSignalSelectsTheWantedNumberAndTheFirst29FilterRoots) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Recorder waiter;
    CSignalHandler::RegisterHandler(&waiter, os::current_process());
    std::vector<Recorder> others(8);
    uint32_t root = 0x10;
    for (auto& o : others) {
      for (int i = 0; i < 5; ++i) o.filter.push_back(root++);
      CSignalHandler::RegisterHandler(&o, os::current_process());
    }
    // 40 filter roots 0x10..0x37: the 29th is 0x2C, the 30th 0x2D.
    Recorder& sixth = others[5];
    sixth.Send(new Note(0x2C), false, true);
    sixth.Send(new Note(0x2D), false, true);
    waiter.Send(new Note(0x80), false, true);
    EXPECT_EQ(waiter.WaitForSignal(0x80, 1000), 1);
    EXPECT_EQ(waiter.roots, (std::vector<uint32_t>{0x80}));
    EXPECT_EQ(sixth.roots, (std::vector<uint32_t>{0x2C}));
    EXPECT_EQ(sixth.RemoveSignal(0x2D), 1);
    EXPECT_EQ(sixth.RemoveSignal(0x2D), 0);
    // 0 ms polls once.
    EXPECT_EQ(waiter.WaitForSignal(0x81, 0), 0);
  }));
  EXPECT_EQ(os::live_buffers(), 0u);
}

TEST_F(Sim, WaitForSignalTimesOutAfterItsMilliseconds) {
  ASSERT_TRUE(sim::RunInProcess([] {
    CTimeout::SetTimebase(16'500'000);
    Recorder w;
    CSignalHandler::RegisterHandler(&w, os::current_process());
    uint64_t t0 = os::now_tb();
    EXPECT_EQ(w.WaitForSignal(0x42, 120), 0);
    uint64_t ms = (os::now_tb() - t0) / 16500;
    EXPECT_GE(ms, 120u);
    EXPECT_LE(ms, 122u);
  }));
}

// Waits longer than 2^32 time-base ticks (260 s at 16.5 MHz), with a filter signal served after
// that many: the wait once took its time as up there, whatever its milliseconds said.
TEST_F(Sim, WaitForSignalCountsItsTimeBeyond2To32Ticks) {
  struct Case {
    uint32_t wantedAtMs;  // 0: never sent
    long result;
    uint32_t endsAtMs;
  } cases[] = {{0, 0, 400'000}, {330'000, 1, 330'000}};
  for (const Case& c : cases) {
    ASSERT_TRUE(sim::RunInProcess([&c] {
      CTimeout::SetTimebase(16'500'000);
      Recorder waiter, filt;
      filt.filter = {0x20};
      CSignalHandler::RegisterHandler(&waiter, os::current_process());
      CSignalHandler::RegisterHandler(&filt, os::current_process());
      const uint64_t t0 = os::now_tb();
      const os::Pid sender = sim::Spawn([&] {
        os::delay(270'000);
        filt.Send(new Note(0x20), false, true);
        if (c.wantedAtMs == 0) return;
        os::delay(c.wantedAtMs - 270'000);
        waiter.Send(new Note(0x42), false, true);
      }, 20, "sender");
      EXPECT_EQ(waiter.WaitForSignal(0x42, 400'000), c.result) << c.wantedAtMs;
      const uint64_t ms = (os::now_tb() - t0) / 16500;
      EXPECT_GE(ms, c.endsAtMs) << c.wantedAtMs;
      EXPECT_LE(ms, c.endsAtMs + 2) << c.wantedAtMs;
      EXPECT_EQ(filt.roots, (std::vector<uint32_t>{0x20})) << c.wantedAtMs;
      while (os::process_alive(sender)) os::delay(10'000);  // a wait that ended early
      waiter.RemoveSignal(0x42);
      CSignalHandler::DeRegisterHandler(&filt);
      CSignalHandler::DeRegisterHandler(&waiter);
    }, 15, "test", 1'000'000'000ull)) << c.wantedAtMs;
  }
  EXPECT_EQ(os::live_buffers(), 0u);
}

// A filter signal that takes its handler some time and brings the next one with it: the
// wait still ends when its time is up, measured from its start.
class Busy : public Recorder {
 public:
  explicit Busy(std::function<void()> work) : work_(std::move(work)) { filter = {0x20}; }
  long Dispatcher(CSignal* sig) override {
    if (sig->GetSigNoRoot() != 0x20) return Recorder::Dispatcher(sig);
    delete sig;
    ++served;
    work_();
    Send(new Note(0x20), false, true);
    return 1;
  }
  int served = 0;

 private:
  std::function<void()> work_;
};

// How long a wait for a signal that never comes lasts beside a Busy handler, in milliseconds.
double WaitBeside(Busy& busy, uint32_t ms) {
  Recorder waiter;
  CSignalHandler::RegisterHandler(&waiter, os::current_process());
  CSignalHandler::RegisterHandler(&busy, os::current_process());
  busy.Send(new Note(0x20), false, true);
  const uint64_t t0 = os::now_tb();
  EXPECT_EQ(waiter.WaitForSignal(0x42, ms), 0);
  const double took = double(os::now_tb() - t0) * 1000.0 / double(os::timebase_freq());
  CSignalHandler::DeRegisterHandler(&busy);
  CSignalHandler::DeRegisterHandler(&waiter);
  while (busy.RemoveSignal(0x20)) {
  }
  return took;
}

TEST_F(Sim, WaitForSignalEndsBesideFilterSignalsThatKeepComing) {
  ASSERT_TRUE(sim::RunInProcess([] {
    // Each filter signal takes 1 ms to serve and the next is there at once: the time spent
    // serving counts.
    Busy busy([] { os::delay(1); });
    const double took = WaitBeside(busy, 20);
    EXPECT_GE(took, 20.0);
    EXPECT_LE(took, 23.0);
    EXPECT_GE(busy.served, 19);
    // The wanted signal there at the end is still taken.
    Recorder waiter;
    CSignalHandler::RegisterHandler(&waiter, os::current_process());
    waiter.Send(new Note(0x43), false, true);
    EXPECT_EQ(waiter.WaitForSignal(0x43, 0), 1);
    CSignalHandler::DeRegisterHandler(&waiter);
  }, 15, "test", 5'000'000));
  EXPECT_EQ(os::live_buffers(), 0u);
}

// In real time, filter signals less than a millisecond apart: a wait that counted whole
// milliseconds per signal never ended.
TEST_F(RealTime, WaitForSignalEndsBesideFilterSignalsLessThanAMillisecondApart) {
  ASSERT_TRUE(sim::RunInProcess([] {
    Busy busy([] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
      while (std::chrono::steady_clock::now() < until) {
      }
    });
    const double took = WaitBeside(busy, 50);
    EXPECT_GE(took, 50.0);
    // Well below the run's own 5 s limit: a wait that does not end waits for that.
    EXPECT_LT(took, 2000.0);
    EXPECT_GT(busy.served, 10);
  }, 15, "test", 5'000'000)) << "the wait beside filter signals never ended";
}

TEST_F(Sim, SignalForAFreedEntryIsDroppedOrAnswered) {
  ASSERT_TRUE(sim::RunInProcess([] {
    auto* gone = new Recorder;
    CSignalHandler::RegisterHandler(gone, os::current_process());
    gone->Send(new Note(5), false, true);
    delete gone;
    CSignalHandler::GenericDispatcher(nullptr);  // dropped, no crash
  }));
  EXPECT_EQ(os::live_buffers(), 0u);

  // A requester whose target went away gets its object back instead of waiting for ever.
  auto* target = new Recorder;
  os::Pid srv = os::create_process(os::ProcType::Prioritized, "srv", &CSignalHandler::GenericMainloop, 1024, 25);
  CSignalHandler::RegisterHandler(target, srv);
  ASSERT_TRUE(sim::RunInProcess([&] {
    delete target;  // deregisters before the server process ever runs
    os::start(srv);
    auto* req = new Note(9);
    CSignal* back = nullptr;
    // stamp with the old handle by hand: the handler object is gone
    req->m_nSigNo = 1u << 24 | 9;
    req->m_nReply = 1;
    os::send(req, srv);
    const uint32_t sel[] = {1, 1u << 24 | 9};
    back = static_cast<CSignal*>(os::receive_from(1000, sel, srv));
    ASSERT_EQ(back, req);
    EXPECT_EQ(back->m_nReply, 0u);
    delete back;
  }, 5));
}

TEST_F(Sim, FullHandlerTableIsAFatalError) {
  std::vector<uint32_t> codes;
  os::set_fatal_hook([&](uint32_t c, uint32_t) { codes.push_back(c); });
  std::vector<Recorder> many(100);
  ASSERT_TRUE(sim::RunInProcess([&] {
    for (auto& r : many) CSignalHandler::RegisterHandler(&r, os::current_process());
  }));
  EXPECT_EQ(codes, (std::vector<uint32_t>{CSignalHandler::kErrTableFull}));
  for (uint32_t i = 1; i < CSignalHandler::kTableSize; ++i) EXPECT_NE(CSignalHandler::m_SigHandlers[i].handler, nullptr);
  many.clear();
  for (uint32_t i = 1; i < CSignalHandler::kTableSize; ++i) EXPECT_EQ(CSignalHandler::m_SigHandlers[i].handler, nullptr);
}

struct Counted : CQueuedSignal {
  using CQueuedSignal::CQueuedSignal;
};

TEST_F(Sim, QueuedSignalsAreBoundedByTheirSemaphore) {
  ASSERT_TRUE(sim::RunInProcess([] {
    os::Semaphore* s = os::create_sem(2);
    auto* a = new (s, false) Counted(1, s);
    auto* b = new (s, false) Counted(2, s);
    auto* c = new (s, false) Counted(3, s);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(os::get_sem(s), 0);
    delete a;
    EXPECT_EQ(os::get_sem(s), 1);
    auto* d = new Counted(4);
    EXPECT_EQ(d->AttachSemaphore(s, false), d);
    EXPECT_EQ(d->AttachSemaphore(s, false), nullptr);
    delete b;
    delete d;
    EXPECT_EQ(os::get_sem(s), 2);
  }));
  EXPECT_EQ(os::live_buffers(), 0u);
}

TEST_F(Sim, SignalNumberIsWhereTheKernelLooksForIt) {
  ASSERT_TRUE(sim::RunInProcess([] {
    auto* n = new Note(0x3D0001);
    n->m_nSigNo = 0x0A3D0001;
    EXPECT_EQ(SigNoOf(n), 0x0A3D0001u);
    EXPECT_TRUE(os::is_object(n));
    delete n;
  }));
}

// A kill that comes while an allocation waits for a unit lets the allocation complete once a unit
// is free (the stretch it waits in must not unwind); the process unwinds at its next kernel call
// and gives the unit and the buffer back.
TEST_F(Sim, KillDuringAWaitingAllocationGivesTheUnitBackAfterIt) {
  os::Semaphore* s = os::create_sem(0);
  std::atomic<bool> allocated{false}, after{false};
  os::Pid v = sim::Spawn([&] {
    std::unique_ptr<Counted> c(new (s, true) Counted(1, s));  // no unit free: waits
    allocated = true;
    os::delay(1);
    after = true;
  }, 10, "victim");
  ASSERT_TRUE(sim::RunInProcess([&] {
    EXPECT_EQ(os::get_sem(s), -1);
    os::kill_proc(v);
    EXPECT_EQ(os::get_sem(s), -1) << "the allocation left its wait";
    EXPECT_TRUE(os::process_alive(v));
    os::signal_sem(s);
    EXPECT_EQ(os::get_sem(s), 1) << "the unit did not come back";
  }, 20));
  EXPECT_FALSE(os::process_alive(v));
  EXPECT_TRUE(allocated);
  EXPECT_FALSE(after);
  EXPECT_EQ(os::live_buffers(), 0u);
}

// A handler whose process takes its requests out of the queue itself rather than routing them.
struct Requests {
  Recorder server;
  os::Pid srv = 0;
  CSignal* back = nullptr;
  Note* req = nullptr;
  os::Pid requester = 0;

  void Start(const std::function<void()>& serve) {
    srv = os::create_process_fn(os::ProcType::Prioritized, "srv", serve, 20);
    CSignalHandler::RegisterHandler(&server, srv);
    os::start(srv);
    requester = sim::Spawn([this] {
      req = new Note(0x155, 3);
      back = server.SendWaitForReply(req);
    }, 10, "requester");
  }
};

TEST_F(Sim, RemoveSignalReleasesAWaitingRequester) {
  Requests r;
  long removed = 0, own = 0;
  std::size_t liveBefore = 0, liveAfter = 0;
  r.Start([&] {
    while ((removed = r.server.RemoveSignal(0x155)) == 0) os::delay(1);
    // A reply-flagged signal of this very process is its caller's: nothing is freed.
    auto* mine = new Note(0x156);
    r.server.Send(mine, true, true);
    liveBefore = os::live_buffers();
    own = r.server.RemoveSignal(0x156);
    liveAfter = os::live_buffers();
    delete mine;
  });
  ASSERT_TRUE(os::join(r.requester, 1'000'000));
  ASSERT_TRUE(os::join(r.srv));
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(r.back, r.req);
  EXPECT_EQ(r.back->m_nReply, 0u);
  EXPECT_EQ(own, 1);
  EXPECT_EQ(liveAfter, liveBefore);
  delete r.back;
}

TEST_F(Sim, DefaultDispatcherAnswersARequestItIsHandedDirectly) {
  Requests r;
  r.Start([&] {
    const uint32_t sel[] = {0};
    auto* sig = static_cast<CSignal*>(os::receive(sel));
    r.server.Dispatcher(sig);  // not through the routing step
  });
  ASSERT_TRUE(os::join(r.requester, 1'000'000));
  EXPECT_EQ(r.back, r.req);
  EXPECT_EQ(r.back->m_nReply, 0u);
  delete r.back;
}

}  // namespace
