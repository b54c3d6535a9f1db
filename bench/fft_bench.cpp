// The receiver's transforms against FFTW: complex and real transforms, the panorama's
// spectrum-per-block pipeline and the TV correlator, then an accuracy sweep of every kernel path
// against a directly summed DFT. Writes one JSON file for bench/ratio_table.py.
//
// Honest by construction: FFTW's wisdom is forgotten before every plan, so an "estimate" plan
// never inherits what a measured plan found earlier in the process; the three implementations of
// a case are timed in rounds, one batch each per round with the starting one rotating, so that
// load on the machine hits all of them alike; each figure is the median of the rounds with its
// coefficient of variation. Times are the benchmark thread's own CPU time.
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <ctime>
#include <vector>

#include "Misc/FFT.h"
#include "Misc/FFTKernel.h"
#include "Misc/FFTKernelWide.h"

namespace {

// Aligned storage for both sides (fftw_malloc aligns for SIMD).
struct Buf {
  double *p;
  // The size counts doubles, not points: n complex points need 2 * n, and the half spectrum of n
  // real samples needs n + 2. The memory starts at zero.
  explicit Buf(size_t doubles) : p(static_cast<double *>(fftw_malloc(sizeof(double) * doubles))) {
    std::memset(p, 0, sizeof(double) * doubles);
  }
  ~Buf() { fftw_free(p); }
  // The destructor frees p, so a copied Buf would free the same block twice. FFTW plans also keep
  // the address of p, which therefore has to stay put for the life of the plan.
  Buf(const Buf &) = delete;
  Buf &operator=(const Buf &) = delete;
  // Both views alias p as interleaved real and imaginary parts: point k is p[2 * k] and p[2 * k +
  // 1].
  cplx *c() { return reinterpret_cast<cplx *>(p); }
  fftw_complex *f() { return reinterpret_cast<fftw_complex *>(p); }
};

// The same seed and count give the same numbers on each call. The runners of a case and its
// accuracy function rely on this: they build their inputs separately, yet transform identical
// data.
std::vector<double> noise(size_t count, uint32_t seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  std::vector<double> v(count);
  for (auto &x : v) x = d(g);
  return v;
}

// Largest absolute difference divided by the largest absolute reference value, not an error per
// element. For got {1, 0.001} against ref {1, 0.002} the result is 0.001, although the second
// element is off by half. With an all-zero reference the absolute error is returned.
double relErr(const double *got, const double *ref, size_t count) {
  double e = 0, m = 0;
  for (size_t i = 0; i < count; ++i) {
    e = std::max(e, std::fabs(got[i] - ref[i]));
    m = std::max(m, std::fabs(ref[i]));
  }
  return m > 0 ? e / m : e;
}

// Every plan starts from no wisdom: an estimate plan must not reuse what a measured one found.
fftw_plan planDft(int n, fftw_complex *x, bool measure) {
  fftw_forget_wisdom();
  // Input and output are the same array, so the transform runs in place. FFTW_MEASURE overwrites
  // that array while planning, so data must be loaded after this call.
  return fftw_plan_dft_1d(n, x, x, FFTW_FORWARD, measure ? FFTW_MEASURE : FFTW_ESTIMATE);
}
fftw_plan planR2c(int n, double *x, fftw_complex *y, bool measure) {
  fftw_forget_wisdom();
  return fftw_plan_dft_r2c_1d(n, x, y, measure ? FFTW_MEASURE : FFTW_ESTIMATE);
}
fftw_plan planC2r(int n, fftw_complex *x, double *y, bool measure) {
  fftw_forget_wisdom();
  // FFTW_DESTROY_INPUT lets the inverse use its input as scratch space. A caller has to fill x
  // again before each execution, as CorrelationFftw::run does.
  return fftw_plan_dft_c2r_1d(n, x, y, (measure ? FFTW_MEASURE : FFTW_ESTIMATE) | FFTW_DESTROY_INPUT);
}

// One implementation of a case: run() is what is timed.
struct Runner {
  virtual ~Runner() = default;
  virtual void run() = 0;
};

// In-place transforms make the data grow; both sides reload it every 16 runs.
const int kReload = 16;

// Base of the in-place cases. Each run transforms the output of the one before, so the copy from
// src is paid once per 16 runs instead of each time, and both implementations pay it inside the
// timed region.
struct Reloading : Runner {
  Buf b;
  std::vector<double> src;
  int it = 0;
  // The buffer may be longer than the source: the real transforms pass n + 2 doubles and n
  // samples. reload() copies only the samples and leaves the two extra doubles as they are.
  Reloading(size_t doubles, std::vector<double> s) : b(doubles), src(std::move(s)) { reload(); }
  void reload() { std::memcpy(b.p, src.data(), sizeof(double) * src.size()); }
  void run() final {
    // The constructor did the first load, so the first reload comes just before the 16th step. An
    // unnormalised transform can grow a value by at most a factor n: for n = 8192 that is 2^13 per
    // step and 2^208 over 16 steps, far below the double limit near 2^1024.
    if (++it == kReload) {
      it = 0;
      reload();
    }
    step();
  }
  virtual void step() = 0;
};

// ---- complex transform --------------------------------------------------------------------------

struct ComplexKz : Reloading {
  CFFT f;
  int n;
  explicit ComplexKz(int points) : Reloading(2 * (size_t)points, noise(2 * (size_t)points, 1)), n(points) {
    f.Init(n);
  }
  // Calls the kernel directly with the tables held by f, so f.Init(n) in the constructor has to
  // come before the first step.
  void step() override { dfft(n, b.c(), nullptr, f.GetTwiddles(), f.GetBitrevTable()); }
};

struct ComplexFftw : Reloading {
  fftw_plan p;
  ComplexFftw(int n, bool measure) : Reloading(2 * (size_t)n, noise(2 * (size_t)n, 1)) {
    // The plan is tied to the address of b, which the base class has already allocated, and
    // fftw_execute later takes no arrays. The derived destructor destroys the plan before the base
    // frees b.
    p = planDft(n, b.f(), measure);
    reload();  // planning may overwrite the array
  }
  ~ComplexFftw() override { fftw_destroy_plan(p); }
  void step() override { fftw_execute(p); }
};

// ---- real transform ----------------------------------------------------------------------------

struct RealKz : Reloading {
  CFFTExtended f;
  // n real samples become n / 2 + 1 complex bins in the same array, hence n + 2 doubles: 1024
  // samples give 513 bins, or 1026 doubles.
  explicit RealKz(int n) : Reloading((size_t)n + 2, noise((size_t)n, 2)) { f.Init(n); }
  void step() override { f.realTransform(b.p); }
};

struct RealFftw : Reloading {
  fftw_plan p;
  RealFftw(int n, bool measure) : Reloading((size_t)n + 2, noise((size_t)n, 2)) {
    // Passing b twice makes this an in-place real transform, which needs the two doubles of
    // padding and matches what RealKz does.
    p = planR2c(n, b.p, b.f(), measure);
    reload();
  }
  ~RealFftw() override { fftw_destroy_plan(p); }
  void step() override { fftw_execute(p); }
};

// ---- spectrum per block: window, 4096-point transform, power, 10 log10, half swap, 16 bits -----

const int kSpecN = 4096;

// What the panorama does with a transformed block.
void spectrumTail(const double *bins, double *level, int16_t *display, double offset) {
  // Power scales with the square of the amplitude, so 1 / N is applied twice. A unit complex tone
  // exactly on a bin sums to 4096 there without a window, and 4096 * 4096 * norm = 1, which is 0
  // dB.
  const double norm = (1.0 / kSpecN) * (1.0 / kSpecN);
  for (int k = 0; k < kSpecN; ++k) {
    const double p = (bins[2 * k] * bins[2 * k] + bins[2 * k + 1] * bins[2 * k + 1]) * norm;
    // An empty bin would give minus infinity, which cannot be converted to an integer below. The
    // floor of -200 ends up as (-200 + 6) * 10 + 1200 = -740 with the callers' offset of 6, which
    // fits in 16 bits.
    level[k] = p > 0.0 ? 10.0 * std::log10(p) : -200.0;
  }
  // Moves bin 0 to index 2048, so that negative frequencies come first: bin 4095 lands at 2047,
  // directly below it.
  std::swap_ranges(level, level + kSpecN / 2, level + kSpecN / 2);
  for (int k = 0; k < kSpecN; ++k) {
    // One display step is 0.1 dB, and the conversion cuts towards zero. With an offset of 6, a
    // level of -30 gives 960, while a level of 0 gives 1260 and is limited to 1199.
    const int v = (int)((level[k] + offset) * 10.0 + 1200.0);
    display[k] = (int16_t)std::min(v, 1199);
  }
}

// Input and output storage for both spectrum runners. Each run copies src into b first, so values
// do not grow from run to run and the copy is part of the measured time.
struct SpectrumBase : Runner {
  std::vector<double> src = noise(2 * kSpecN, 3);
  Buf b{2 * kSpecN};
  std::vector<double> level = std::vector<double>(kSpecN);
  std::vector<int16_t> display = std::vector<int16_t>(kSpecN);
};

struct SpectrumKz : SpectrumBase {
  CFFTExtended f;
  SpectrumKz() {
    f.Init(kSpecN);
    // The window type and parameter must equal those in SpectrumFftw, or spectrumAccuracy would
    // compare two different windows.
    f.InitWindow(FEN_BLACKMAN, 0.0);
  }
  void run() override {
    std::memcpy(b.p, src.data(), sizeof(double) * 2 * kSpecN);
    f.CalcWindowedFFT(b.c());
    spectrumTail(b.p, level.data(), display.data(), 6.0);
  }
};

struct SpectrumFftw : SpectrumBase {
  CWindow win;
  fftw_plan p;
  explicit SpectrumFftw(bool measure) {
    win.CalculateWindow(kSpecN, FEN_BLACKMAN, 0.0);
    // No reload is needed after planning, because run() fills b from src before it executes the
    // plan.
    p = planDft(kSpecN, b.f(), measure);
  }
  ~SpectrumFftw() override { fftw_destroy_plan(p); }
  void run() override {
    const double *w = win.GetValues();
    std::memcpy(b.p, src.data(), sizeof(double) * 2 * kSpecN);
    for (int i = 0; i < kSpecN; ++i) {
      b.p[2 * i] *= w[i];
      b.p[2 * i + 1] *= w[i];
    }
    fftw_execute(p);
    spectrumTail(b.p, level.data(), display.data(), 6.0);
  }
};

// ---- correlation: 8192 real samples against a 4096-sample reference, 4097 lags -----------------

const int kCorrN = 8192, kCorrRef = 4096, kCorrOut = kCorrN - kCorrRef + 1;

// Noise with the reference added at offset 1000, so the correlation peaks at lag 1000. The squares
// of r average 1/3, which puts the peak near 4096 / 3, about 1365, before any scaling by n.
std::vector<double> corrSignal(const std::vector<double> &r) {
  auto sig = noise(kCorrN, 5);
  for (int j = 0; j < kCorrRef; ++j) sig[1000 + j] += r[j];
  return sig;
}

struct CorrelationFftw : Runner {
  Buf x{kCorrN + 2}, spectrum{kCorrN + 2}, ref{kCorrN + 2};
  // Members are initialised in declaration order, and sig is built from r, so r has to stay in
  // front of it.
  std::vector<double> r = noise(kCorrRef, 4), sig = corrSignal(r), out = std::vector<double>(kCorrN);
  fftw_plan fwd, inv;
  explicit CorrelationFftw(bool measure) {
    // Both plans are made before any data is loaded, since planning may overwrite x, spectrum and
    // out.
    fwd = planR2c(kCorrN, x.p, spectrum.f(), measure);
    inv = planC2r(kCorrN, spectrum.f(), out.data(), measure);
    // The reference fills only the first 4096 of 8192 samples. The rest must be zero, or whatever
    // planning left there would enter the reference spectrum.
    std::memset(x.p, 0, sizeof(double) * (kCorrN + 2));
    std::memcpy(x.p, r.data(), sizeof(double) * kCorrRef);
    fftw_execute(fwd);
    // fwd writes into spectrum, which each run overwrites, so the reference's transform is kept in
    // a buffer of its own.
    std::memcpy(ref.p, spectrum.p, sizeof(double) * (kCorrN + 2));
  }
  ~CorrelationFftw() override {
    fftw_destroy_plan(fwd);
    fftw_destroy_plan(inv);
  }
  // out[i] = n * sum_j x[i + j] r[j]
  void run() override {
    std::memcpy(x.p, sig.data(), sizeof(double) * kCorrN);
    fftw_execute(fwd);
    // Negating the imaginary part of the reference multiplies by its conjugate, which gives
    // correlation rather than convolution. Bins 0 to n / 2 are enough because the inverse takes
    // the other half from the symmetry of real data.
    for (int k = 0; k <= kCorrN / 2; ++k) {
      const double ar = spectrum.p[2 * k], ai = spectrum.p[2 * k + 1];
      const double br = ref.p[2 * k], bi = -ref.p[2 * k + 1];
      spectrum.p[2 * k] = ar * br - ai * bi;
      spectrum.p[2 * k + 1] = ar * bi + ai * br;
    }
    // The product is circular, but lags 0 to 4096 do not wrap: lag 4096 uses samples 4096 to 8191.
    // Only those first kCorrOut values of out are compared. The inverse is unnormalised, which is
    // where the factor n comes from.
    fftw_execute(inv);
  }
};

struct CorrelationKz : Runner {
  std::vector<double> r = noise(kCorrRef, 4), sig = corrSignal(r), out = std::vector<double>(kCorrN);
  CFFTCorrelator c;
  int count = 0;
  CorrelationKz() {
    c.Init(kCorrN);
    c.SetReference(kCorrRef, r.data());
  }
  void run() override { count += c.ReferenceCorrelation(kCorrN, sig.data(), out.data()); }
};

// ---- accuracy of the receiver's rows against FFTW (estimate plan) -------------------------------

struct Accuracy {
  const char *name;
  double value;
};

std::vector<Accuracy> complexAccuracy(int n) {
  const auto src = noise(2 * (size_t)n, 1);
  CFFT f;
  f.Init(n);
  Buf b(2 * (size_t)n), r(2 * (size_t)n);
  std::memcpy(r.p, src.data(), sizeof(double) * 2 * n);
  fftw_plan p = planDft(n, r.f(), false);
  // Loaded after planning, because the planner may write to the array.
  std::memcpy(r.p, src.data(), sizeof(double) * 2 * n);
  fftw_execute(p);
  fftw_destroy_plan(p);
  std::memcpy(b.p, src.data(), sizeof(double) * 2 * n);
  f.CalcFFT(b.c());
  const double fwd = relErr(b.p, r.p, 2 * (size_t)n);
  // Forward and inverse run one after the other in b, and the result is compared with the source
  // without a division by n. A small round trip error therefore requires the inverse to scale by 1
  // / n itself.
  f.CalcIFFT(b.c());
  return {{"rel_err", fwd}, {"roundtrip_err", relErr(b.p, src.data(), 2 * (size_t)n)}};
}

std::vector<Accuracy> realAccuracy(int n) {
  const auto src = noise((size_t)n, 2);
  CFFTExtended f;
  f.Init(n);
  Buf b((size_t)n + 2), r((size_t)n + 2);
  fftw_plan p = planR2c(n, r.p, r.f(), false);
  std::memcpy(r.p, src.data(), sizeof(double) * n);
  fftw_execute(p);
  fftw_destroy_plan(p);
  std::memcpy(b.p, src.data(), sizeof(double) * n);
  f.realTransform(b.p);
  // Compares all n + 2 doubles in place, so realTransform has to use FFTW's half spectrum layout:
  // bins 0 to n / 2, each as real part then imaginary part, in FFTW's scale.
  return {{"rel_err", relErr(b.p, r.p, (size_t)n + 2)}};
}

// The 16-bit display values against the FFTW pipeline's.
std::vector<Accuracy> spectrumAccuracy() {
  SpectrumKz kz;
  SpectrumFftw ref(false);
  kz.run();
  ref.run();
  int diff = 0;
  // The difference is in display steps of 0.1 dB, after rounding. Bins limited to 1199 on both
  // sides count as equal.
  for (int k = 0; k < kSpecN; ++k) diff = std::max(diff, std::abs(kz.display[k] - ref.display[k]));
  return {{"max_display_diff", (double)diff}};
}

std::vector<Accuracy> correlationAccuracy() {
  CorrelationKz kz;
  CorrelationFftw ref(false);
  kz.run();
  ref.run();
  // No rescaling takes place here, so the correlator's output must carry the same factor n as
  // FFTW's unnormalised inverse.
  return {{"rel_err", relErr(kz.out.data(), ref.out.data(), kCorrOut)}};
}

// ---- timing ------------------------------------------------------------------------------------

// The time this thread ran, not the wall-clock time: while other work on the machine holds the
// CPU the benchmark does not run, and that wait is no cost of either implementation.
double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

// The clock is read only around the whole batch, which spreads its cost over all iterations.
double secondsOf(Runner &r, long iters) {
  const double t0 = threadSeconds();
  for (long i = 0; i < iters; ++i) r.run();
  return threadSeconds() - t0;
}

// Iterations that take about the batch time.
long calibrate(Runner &r, double batch) {
  long iters = 1;
  for (;;) {
    const double s = secondsOf(r, iters);
    // Quadruples the count until a trial takes a quarter of the batch, then scales linearly. At 10
    // us per run and a 20 ms batch, 256 runs take 2.56 ms, too short; 1024 take 10.24 ms, which
    // gives 2000. The lower bound on s avoids a division by zero, and a run longer than the batch
    // still gets one iteration.
    if (s >= batch / 4 || iters > (1L << 30)) return std::max(1L, (long)(iters * batch / std::max(s, 1e-9)));
    iters *= 4;
  }
}

struct Timed {
  std::string impl;
  double median_ns = 0, cv = 0, min_ns = 0;
  std::vector<Accuracy> acc;
};

struct Case {
  std::string name;
  std::vector<Timed> rows;
};

struct Options {
  // An odd number of rounds makes the median one of the measured values rather than the mean of
  // two.
  int rounds = 21;
  double batchSeconds = 0.02;
  // Largest transform length of the sweep. The direct sum costs n * n steps, so each doubling of
  // the limit makes the largest size four times as slow.
  int accuracyMax = 65536;
  std::string only;
  std::string out = "bench.json";
};

// Calibrates each implementation separately, then times them in rounds and reduces each one's
// rounds to a row. The accuracy values describe the receiver's code, so only the row named "kz"
// gets them.
Case timeCase(const std::string &name, std::vector<std::pair<std::string, std::unique_ptr<Runner>>> impls,
              std::vector<Accuracy> acc, const Options &o) {
  const size_t k = impls.size();
  std::vector<long> iters(k);
  for (size_t i = 0; i < k; ++i) {
    secondsOf(*impls[i].second, 1);  // warm caches and code
    iters[i] = calibrate(*impls[i].second, o.batchSeconds);
  }
  std::vector<std::vector<double>> ns(k);
  for (int round = 0; round < o.rounds; ++round)
    for (size_t j = 0; j < k; ++j) {
      // Rotates the starting implementation: with three of them, round 0 runs 0, 1, 2 and round 1
      // runs 1, 2, 0.
      const size_t i = (j + (size_t)round) % k;
      ns[i].push_back(secondsOf(*impls[i].second, iters[i]) * 1e9 / (double)iters[i]);
    }
  Case c{name, {}};
  for (size_t i = 0; i < k; ++i) {
    auto v = ns[i];
    std::sort(v.begin(), v.end());
    const size_t m = v.size();
    const double median = m % 2 ? v[m / 2] : 0.5 * (v[m / 2 - 1] + v[m / 2]);
    double mean = 0, var = 0;
    for (double x : v) mean += x;
    mean /= (double)m;
    for (double x : v) var += (x - mean) * (x - mean);
    // Sample variance, divided by m - 1. A single round has no spread to estimate and reports 0.
    var = m > 1 ? var / (double)(m - 1) : 0.0;
    Timed t{impls[i].first, median, mean > 0 ? std::sqrt(var) / mean : 0.0, v.front(), {}};
    if (t.impl == "kz") t.acc = acc;
    c.rows.push_back(std::move(t));
  }
  std::fprintf(stderr, "%s done\n", name.c_str());
  return c;
}

// Builds the three runners of a case. The FFTW type takes the same arguments plus the measure
// flag, so its constructor must have that flag last. Planning happens here, outside the timed
// batches. The name "kz" is also what timeCase looks for.
template <typename Kz, typename Ref, typename... A>
std::vector<std::pair<std::string, std::unique_ptr<Runner>>> threeWays(A... a) {
  std::vector<std::pair<std::string, std::unique_ptr<Runner>>> v;
  v.emplace_back("kz", std::make_unique<Kz>(a...));
  v.emplace_back("fftw_estimate", std::make_unique<Ref>(a..., false));
  v.emplace_back("fftw_measure", std::make_unique<Ref>(a..., true));
  return v;
}

// Matches any part of the name: "4096" selects complex_4096, real_4096, spectrum_4096 and
// correlation_8192_4096.
bool wanted(const Options &o, const std::string &name) {
  return o.only.empty() || name.find(o.only) != std::string::npos;
}

// ---- accuracy sweep: every kernel path against the directly summed DFT --------------------------

// Sum in double with twiddles from long double; the sum's own error is near sqrt(n) ulp.
void directDft(int n, const double *re, const double *im, double *outRe, double *outIm) {
  std::vector<double> c((size_t)n), s((size_t)n);
  const long double twoPi = 6.283185307179586476925286766559L;
  for (int j = 0; j < n; ++j) {
    const long double a = twoPi * (long double)j / (long double)n;
    c[(size_t)j] = (double)std::cos(a);
    // The minus sign gives the forward transform, the same direction as FFTW_FORWARD.
    s[(size_t)j] = (double)-std::sin(a);
  }
  // Works as a remainder by n only when n is a power of two, which the sweep guarantees by
  // doubling from 2.
  const unsigned mask = (unsigned)n - 1u;
  for (int k = 0; k < n; ++k) {
    double sr = 0, si = 0;
    unsigned idx = 0;
    for (int m = 0; m < n; ++m) {
      const double xr = re[m], xi = im ? im[m] : 0.0;
      sr += xr * c[idx] - xi * s[idx];
      si += xr * s[idx] + xi * c[idx];
      // Keeps idx at k * m mod n by addition alone, so the product never has to be formed. For n =
      // 8 and k = 3 it runs 0, 3, 6, 1, 4, 7, 2, 5.
      idx = (idx + (unsigned)k) & mask;
    }
    outRe[k] = sr;
    outIm[k] = si;
  }
}

// Kernel paths: 0 the x86-64 baseline, 1 the 256-bit registers, 2 the widest the processor has.
const char *const kPathNames[] = {"baseline", "wide256", "widest"};

// path is an index into kPathNames. fftwErr does not depend on the path and is repeated in the
// three rows of one n.
struct SweepRow {
  int n;
  int path;
  double complexErr, realErr, fftwErr;
};

std::vector<SweepRow> accuracySweep(int maxN) {
  std::vector<SweepRow> rows;
  for (int n = 2; n <= maxN; n *= 2) {
    const auto src = noise(2 * (size_t)n, 7 + (uint32_t)n);
    std::vector<double> re((size_t)n), im((size_t)n), Xr((size_t)n), Xi((size_t)n), Rr((size_t)n), Ri((size_t)n);
    for (int i = 0; i < n; ++i) {
      re[(size_t)i] = src[2 * (size_t)i];
      im[(size_t)i] = src[2 * (size_t)i + 1];
    }
    directDft(n, re.data(), im.data(), Xr.data(), Xi.data());
    directDft(n, re.data(), nullptr, Rr.data(), Ri.data());
    std::vector<double> X(2 * (size_t)n), R((size_t)n + 2);
    for (int i = 0; i < n; ++i) {
      X[2 * (size_t)i] = Xr[(size_t)i];
      X[2 * (size_t)i + 1] = Xi[(size_t)i];
    }
    // A real input needs only bins 0 to n / 2, stored interleaved as realTransform leaves them, so
    // that relErr can compare the arrays directly.
    for (int i = 0; i <= n / 2; ++i) {
      R[2 * (size_t)i] = Rr[(size_t)i];
      R[2 * (size_t)i + 1] = Ri[(size_t)i];
    }
    // FFTW's own distance from the direct sum, for scale
    Buf fw(2 * (size_t)n);
    fftw_plan p = planDft(n, fw.f(), false);
    std::memcpy(fw.p, src.data(), sizeof(double) * 2 * n);
    fftw_execute(p);
    fftw_destroy_plan(p);
    const double fftwErr = relErr(fw.p, X.data(), 2 * (size_t)n);
    CFFTExtended f;
    f.Init(n);
    for (int path = 0; path < 3; ++path) {
      // These switches are not tied to f, so they are set again for each path before its
      // transforms run.
      dfft_baseline_only(path == 0);
      fftwide::setWidest(path == 1 ? 256 : 512);
      Buf b(2 * (size_t)n + 2);
      std::memcpy(b.p, src.data(), sizeof(double) * 2 * n);
      f.CalcFFT(b.c());
      const double ce = relErr(b.p, X.data(), 2 * (size_t)n);
      std::memcpy(b.p, re.data(), sizeof(double) * n);
      f.realTransform(b.p);
      const double rerr = relErr(b.p, R.data(), (size_t)n + 2);
      rows.push_back({n, path, ce, rerr, fftwErr});
    }
    // Puts back the settings that allow the widest path, so that the last path's choice does not
    // depend on the loop order for code that runs later.
    dfft_baseline_only(false);
    fftwide::setWidest(512);
  }
  std::fprintf(stderr, "accuracy sweep done\n");
  return rows;
}

void writeJson(const Options &o, const std::vector<Case> &cases, const std::vector<SweepRow> &sweep) {
  FILE *f = std::fopen(o.out.c_str(), "w");
  if (f == nullptr) {
    std::perror(o.out.c_str());
    std::exit(1);
  }
  std::fprintf(f, "{\n \"rounds\": %d, \"batch_seconds\": %.4g,\n \"cases\": [\n", o.rounds, o.batchSeconds);
  for (size_t i = 0; i < cases.size(); ++i) {
    // Names are written without escaping, so a new case or accuracy name must not contain quotes
    // or backslashes.
    std::fprintf(f, "  {\"case\": \"%s\", \"rows\": [", cases[i].name.c_str());
    for (size_t j = 0; j < cases[i].rows.size(); ++j) {
      const Timed &t = cases[i].rows[j];
      std::fprintf(f, "%s\n    {\"impl\": \"%s\", \"median_ns\": %.6g, \"cv\": %.6g, \"min_ns\": %.6g, \"accuracy\": {",
                   j ? "," : "", t.impl.c_str(), t.median_ns, t.cv, t.min_ns);
      for (size_t a = 0; a < t.acc.size(); ++a)
        std::fprintf(f, "%s\"%s\": %.3g", a ? ", " : "", t.acc[a].name, t.acc[a].value);
      std::fprintf(f, "}}");
    }
    std::fprintf(f, "]}%s\n", i + 1 < cases.size() ? "," : "");
  }
  std::fprintf(f, " ],\n \"sweep\": [");
  for (size_t i = 0; i < sweep.size(); ++i)
    std::fprintf(f, "%s\n  {\"n\": %d, \"path\": \"%s\", \"complex\": %.3g, \"real\": %.3g, \"fftw\": %.3g}",
                 i ? "," : "", sweep[i].n, kPathNames[sweep[i].path], sweep[i].complexErr,
                 sweep[i].realErr, sweep[i].fftwErr);
  std::fprintf(f, "\n ]\n}\n");
  std::fclose(f);
}

int usage() {
  std::fprintf(stderr,
               "usage: kz_bench [--out FILE] [--rounds N] [--batch-ms MS] [--accuracy-max N] [--only TEXT]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Each option takes a value, so a last argument standing alone, even a valid option name,
    // prints the usage and returns 2.
    if (i + 1 >= argc) return usage();
    const char *v = argv[++i];
    if (a == "--out") o.out = v;
    else if (a == "--rounds") o.rounds = std::max(1, std::atoi(v));
    else if (a == "--batch-ms") o.batchSeconds = std::max(0.1, std::atof(v)) / 1000.0;
    else if (a == "--accuracy-max") o.accuracyMax = std::atoi(v);
    else if (a == "--only") o.only = v;
    else return usage();
  }
  std::vector<Case> cases;
  for (int n : {1024, 4096, 8192}) {
    const std::string name = "complex_" + std::to_string(n);
    // The accuracy is computed while the arguments are evaluated, before timeCase starts its
    // clock. A case that is not wanted builds no runners at all.
    if (wanted(o, name)) cases.push_back(timeCase(name, threeWays<ComplexKz, ComplexFftw>(n), complexAccuracy(n), o));
  }
  for (int n : {1024, 4096, 8192}) {
    const std::string name = "real_" + std::to_string(n);
    if (wanted(o, name)) cases.push_back(timeCase(name, threeWays<RealKz, RealFftw>(n), realAccuracy(n), o));
  }
  if (wanted(o, "spectrum_4096"))
    cases.push_back(timeCase("spectrum_4096", threeWays<SpectrumKz, SpectrumFftw>(), spectrumAccuracy(), o));
  if (wanted(o, "correlation_8192_4096"))
    cases.push_back(timeCase("correlation_8192_4096", threeWays<CorrelationKz, CorrelationFftw>(),
                             correlationAccuracy(), o));
  // The sweep runs after all timed cases and is not filtered by --only. An --accuracy-max below 2
  // leaves it empty.
  writeJson(o, cases, accuracySweep(o.accuracyMax));
  return 0;
}
