/*
 * Sends transform requests to an FFT task in its own process and compares the results with the
 * same transforms computed directly. A request carries a pointer to the caller's buffer, which is
 * overwritten in place, so the buffer must live until the request comes back. The requester
 * collects returned requests in its own process, and the buffers are checked only after that
 * process has ended. A size must be set first, or the data comes back unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "Streams/ffttask.h"
#include "support/sim.h"

namespace {

constexpr int kN = 4096;

// Waits for requests to come back and keeps them.
class Requester : public CSignalHandler {
 public:
  // Returning 1 means the signal was taken, so it is deleted here after its data pointer is kept.
  long Dispatcher(CSignal* sig) override {
    if (sig->GetSigNoRoot() == kSigCalcFFT) {
      back.push_back(static_cast<CCalcFFT*>(sig)->m_pData);
      delete sig;
      return 1;
    }
    return CSignalHandler::Dispatcher(sig);
  }
  // Gives up once a wait brings no signal, so a lost answer shows up as a short count in back, not
  // as a hang.
  void WaitBack(size_t n) {
    while (back.size() < n) {
      const uint32_t sel[] = {0};
      void* s = os::receive_w_tmo(1000, sel);
      if (!s) return;
      CSignalHandler::GenericDispatcher(static_cast<CSignal*>(s));
    }
  }
  std::vector<void*> back;
};

class FftTaskTest : public sim::Sim {
 protected:
  void SetUp() override {
    sim::Sim::SetUp();
    pid = CSignalHandler::CreateGenericProcess(CFFTTask::kStack, CFFTTask::kPriority, &task, "FFTTask");
    os::start(pid);
  }
  void TearDown() override {
    CSignalHandler::DeRegisterHandler(&task);
    sim::Sim::TearDown();
  }
  CFFTTask task;
  os::Pid pid = 0;
};

double MaxDiff(const cplx* a, const cplx* b, int n) {
  double m = 0;
  for (int i = 0; i < n; ++i) m = std::max(m, std::hypot(a[i].re - b[i].re, a[i].im - b[i].im));
  return m;
}

TEST_F(FftTaskTest, TransformsInPlaceInItsOwnProcessAndAnswersTheRequester) {
  std::vector<cplx> data(kN), ref(kN);
  // Room for the result in place: 2 * 4096 doubles hold 4096 pairs of re and im. Only the first
  // half is filled as input.
  std::vector<double> real(2 * kN);
  std::vector<cplx> both(kN);
  for (int i = 0; i < kN; ++i) {
    double ph = 2 * M_PI * 300.0 * i / kN;
    data[size_t(i)] = {std::cos(ph), std::sin(ph)};
    real[size_t(i)] = std::cos(ph);
    both[size_t(i)] = data[size_t(i)];
  }
  Requester r;
  ASSERT_TRUE(sim::RunInProcess([&] {
    CSignalHandler::RegisterHandler(&r, os::current_process());
    task.SetFFT(kN, FEN_BLACKMAN, 0.0);
    task.CalcFFT(data.data(), &r);
    task.CalcFFT(real.data(), &r);
    task.Send(new CCalcFFT(both.data(), &r, 1, 1), false, false);   // inverse wins, no window
    r.WaitBack(3);
    CSignalHandler::DeRegisterHandler(&r);
  }, 20));
  ASSERT_EQ(r.back.size(), 3u);
  EXPECT_EQ(r.back[0], data.data());
  EXPECT_EQ(task.GetSize(), kN);

  CFFTExtended fft;
  ASSERT_EQ(fft.Init(kN), 0);
  fft.InitWindow(FEN_BLACKMAN, 0.0);
  for (int i = 0; i < kN; ++i) {
    double ph = 2 * M_PI * 300.0 * i / kN;
    ref[size_t(i)] = {std::cos(ph), std::sin(ph)};
  }
  fft.CalcWindowedFFT(ref.data());
  EXPECT_LT(MaxDiff(data.data(), ref.data(), kN), 1e-9);
  int peak = 0;
  for (int i = 0; i < kN; ++i)
    if (std::hypot(data[size_t(i)].re, data[size_t(i)].im) > std::hypot(data[size_t(peak)].re, data[size_t(peak)].im))
      peak = i;
  // The tone makes 300 whole cycles in 4096 samples, so it falls exactly on bin 300.
  EXPECT_EQ(peak, 300);

  // Real input: 4096 doubles in, 4096 complex bins out, symmetric around the tone.
  const cplx* rs = reinterpret_cast<const cplx*>(real.data());
  EXPECT_NEAR(std::hypot(rs[300].re, rs[300].im), std::hypot(rs[kN - 300].re, rs[kN - 300].im), 1e-6);
  EXPECT_GT(std::hypot(rs[300].re, rs[300].im), 100.0);

  // Inverse of a tone: a single scaled bin, unwindowed.
  for (int i = 0; i < kN; ++i) {
    double ph = 2 * M_PI * 300.0 * i / kN;
    ref[size_t(i)] = {std::cos(ph), std::sin(ph)};
  }
  // ref was refilled because the windowed transform had overwritten it.
  fft.compute(ref.data(), true);
  EXPECT_LT(MaxDiff(both.data(), ref.data(), kN), 1e-12);
}

TEST_F(FftTaskTest, RequestBeforeAnySizeComesBackUntouched) {
  std::vector<cplx> data(16, cplx{1.0, 2.0});
  Requester r;
  ASSERT_TRUE(sim::RunInProcess([&] {
    CSignalHandler::RegisterHandler(&r, os::current_process());
    task.CalcFFT(data.data(), &r);
    r.WaitBack(1);
    auto* other = new CSignal(0x260005);
    // Called directly; 0 means not taken, so the signal still belongs to the test, which deletes
    // it.
    EXPECT_EQ(task.Dispatcher(other), 0);
    delete other;
    CSignalHandler::DeRegisterHandler(&r);
  }, 20));
  ASSERT_EQ(r.back.size(), 1u);
  EXPECT_EQ(data[5].re, 1.0);
  EXPECT_EQ(data[5].im, 2.0);
}

}  // namespace
