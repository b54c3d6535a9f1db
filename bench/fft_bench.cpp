// The receiver's transforms against FFTW: complex and real transforms, the panorama's
// spectrum-per-block pipeline and the TV correlator. Names are "case:implementation"; the
// accuracy against FFTW is reported as counter rel_err on the receiver's rows.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Misc/FFT.h"
#include "Misc/FFTKernel.h"

namespace {

// 16-byte aligned storage for both sides (fftw_malloc aligns for SIMD).
struct Buf {
  double *p;
  explicit Buf(size_t doubles) : p(static_cast<double *>(fftw_malloc(sizeof(double) * doubles))) {
    std::memset(p, 0, sizeof(double) * doubles);
  }
  ~Buf() { fftw_free(p); }
  Buf(const Buf &) = delete;
  Buf &operator=(const Buf &) = delete;
  cplx *c() { return reinterpret_cast<cplx *>(p); }
  fftw_complex *f() { return reinterpret_cast<fftw_complex *>(p); }
};

std::vector<double> noise(size_t count, uint32_t seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  std::vector<double> v(count);
  for (auto &x : v) x = d(g);
  return v;
}

double relErr(const double *got, const double *ref, size_t count) {
  double e = 0, m = 0;
  for (size_t i = 0; i < count; ++i) {
    e = std::max(e, std::fabs(got[i] - ref[i]));
    m = std::max(m, std::fabs(ref[i]));
  }
  return m > 0 ? e / m : e;
}

unsigned planFlags(bool measure) { return measure ? FFTW_MEASURE : FFTW_ESTIMATE; }

// In-place transforms make the data grow; it is reloaded every 16 runs on both sides.
const int kReload = 16;

// ---- complex transform --------------------------------------------------------------------------

void complexKz(benchmark::State &st, int n) {
  const auto src = noise(2 * (size_t)n, 1);
  CFFT f;
  f.Init(n);
  Buf b(2 * (size_t)n);
  // accuracy against FFTW (estimate plan), and the round trip
  {
    Buf r(2 * (size_t)n);
    std::memcpy(r.p, src.data(), sizeof(double) * 2 * n);
    fftw_plan p = fftw_plan_dft_1d(n, r.f(), r.f(), FFTW_FORWARD, FFTW_ESTIMATE);
    fftw_execute(p);
    fftw_destroy_plan(p);
    std::memcpy(b.p, src.data(), sizeof(double) * 2 * n);
    f.CalcFFT(b.c());
    st.counters["rel_err"] = relErr(b.p, r.p, 2 * (size_t)n);
    f.CalcIFFT(b.c());
    st.counters["roundtrip_err"] = relErr(b.p, src.data(), 2 * (size_t)n);
  }
  std::memcpy(b.p, src.data(), sizeof(double) * 2 * n);
  int it = 0;
  for (auto _ : st) {
    if (++it == kReload) {
      it = 0;
      std::memcpy(b.p, src.data(), sizeof(double) * 2 * n);
    }
    dfft(n, b.c(), nullptr, f.GetTwiddles(), f.GetBitrevTable());
    benchmark::ClobberMemory();
  }
}

void complexFftw(benchmark::State &st, int n, bool measure) {
  const auto src = noise(2 * (size_t)n, 1);
  Buf b(2 * (size_t)n);
  fftw_plan p = fftw_plan_dft_1d(n, b.f(), b.f(), FFTW_FORWARD, planFlags(measure));
  std::memcpy(b.p, src.data(), sizeof(double) * 2 * n);
  int it = 0;
  for (auto _ : st) {
    if (++it == kReload) {
      it = 0;
      std::memcpy(b.p, src.data(), sizeof(double) * 2 * n);
    }
    fftw_execute(p);
    benchmark::ClobberMemory();
  }
  fftw_destroy_plan(p);
}

// ---- real transform ----------------------------------------------------------------------------

void realKz(benchmark::State &st, int n) {
  const auto src = noise((size_t)n, 2);
  CFFTExtended f;
  f.Init(n);
  Buf b((size_t)n + 2);
  {
    Buf r((size_t)n + 2);
    std::memcpy(r.p, src.data(), sizeof(double) * n);
    fftw_plan p = fftw_plan_dft_r2c_1d(n, r.p, r.f(), FFTW_ESTIMATE);
    fftw_execute(p);
    fftw_destroy_plan(p);
    std::memcpy(b.p, src.data(), sizeof(double) * n);
    f.realTransform(b.p);
    st.counters["rel_err"] = relErr(b.p, r.p, (size_t)n + 2);
  }
  std::memcpy(b.p, src.data(), sizeof(double) * n);
  int it = 0;
  for (auto _ : st) {
    if (++it == kReload) {
      it = 0;
      std::memcpy(b.p, src.data(), sizeof(double) * n);
    }
    f.realTransform(b.p);
    benchmark::ClobberMemory();
  }
}

void realFftw(benchmark::State &st, int n, bool measure) {
  const auto src = noise((size_t)n, 2);
  Buf b((size_t)n + 2);
  fftw_plan p = fftw_plan_dft_r2c_1d(n, b.p, b.f(), planFlags(measure));
  std::memcpy(b.p, src.data(), sizeof(double) * n);
  int it = 0;
  for (auto _ : st) {
    if (++it == kReload) {
      it = 0;
      std::memcpy(b.p, src.data(), sizeof(double) * n);
    }
    fftw_execute(p);
    benchmark::ClobberMemory();
  }
  fftw_destroy_plan(p);
}

// ---- spectrum per block: window, 4096-point transform, power, 10 log10, half swap, 16 bits -----

const int kSpecN = 4096;

// What the panorama does with a transformed block.
void spectrumTail(const double *bins, double *level, int16_t *display, double offset) {
  const double norm = (1.0 / kSpecN) * (1.0 / kSpecN);
  for (int k = 0; k < kSpecN; ++k) {
    const double p = (bins[2 * k] * bins[2 * k] + bins[2 * k + 1] * bins[2 * k + 1]) * norm;
    level[k] = p > 0.0 ? 10.0 * std::log10(p) : -200.0;
  }
  std::swap_ranges(level, level + kSpecN / 2, level + kSpecN / 2);
  for (int k = 0; k < kSpecN; ++k) {
    const int v = (int)((level[k] + offset) * 10.0 + 1200.0);
    display[k] = (int16_t)std::min(v, 1199);
  }
}

void spectrumKz(benchmark::State &st) {
  const auto src = noise(2 * kSpecN, 3);
  CFFTExtended f;
  f.Init(kSpecN);
  f.InitWindow(FEN_BLACKMAN, 0.0);
  Buf b(2 * kSpecN);
  std::vector<double> level(kSpecN);
  std::vector<int16_t> display(kSpecN), ref(kSpecN);
  {
    // accuracy: the 16-bit display values against the FFTW pipeline's
    Buf r(2 * kSpecN);
    fftw_plan p = fftw_plan_dft_1d(kSpecN, r.f(), r.f(), FFTW_FORWARD, FFTW_ESTIMATE);
    const double *w = f.GetWindow().GetValues();
    for (int i = 0; i < kSpecN; ++i) {
      r.p[2 * i] = src[2 * i] * w[i];
      r.p[2 * i + 1] = src[2 * i + 1] * w[i];
    }
    fftw_execute(p);
    fftw_destroy_plan(p);
    spectrumTail(r.p, level.data(), ref.data(), 6.0);
    std::memcpy(b.p, src.data(), sizeof(double) * 2 * kSpecN);
    f.CalcWindowedFFT(b.c());
    spectrumTail(b.p, level.data(), display.data(), 6.0);
    int diff = 0;
    for (int k = 0; k < kSpecN; ++k) diff = std::max(diff, std::abs(display[k] - ref[k]));
    st.counters["max_display_diff"] = diff;
  }
  for (auto _ : st) {
    std::memcpy(b.p, src.data(), sizeof(double) * 2 * kSpecN);
    f.CalcWindowedFFT(b.c());
    spectrumTail(b.p, level.data(), display.data(), 6.0);
    benchmark::DoNotOptimize(display.data());
    benchmark::ClobberMemory();
  }
}

void spectrumFftw(benchmark::State &st, bool measure) {
  const auto src = noise(2 * kSpecN, 3);
  CWindow win;
  win.CalculateWindow(kSpecN, FEN_BLACKMAN, 0.0);
  const double *w = win.GetValues();
  Buf b(2 * kSpecN);
  fftw_plan p = fftw_plan_dft_1d(kSpecN, b.f(), b.f(), FFTW_FORWARD, planFlags(measure));
  std::vector<double> level(kSpecN);
  std::vector<int16_t> display(kSpecN);
  for (auto _ : st) {
    std::memcpy(b.p, src.data(), sizeof(double) * 2 * kSpecN);
    for (int i = 0; i < kSpecN; ++i) {
      b.p[2 * i] *= w[i];
      b.p[2 * i + 1] *= w[i];
    }
    fftw_execute(p);
    spectrumTail(b.p, level.data(), display.data(), 6.0);
    benchmark::DoNotOptimize(display.data());
    benchmark::ClobberMemory();
  }
  fftw_destroy_plan(p);
}

// ---- correlation: 8192 real samples against a 4096-sample reference, 4097 lags -----------------

const int kCorrN = 8192, kCorrRef = 4096, kCorrOut = kCorrN - kCorrRef + 1;

struct FftwCorrelator {
  Buf x, spectrum, ref;
  std::vector<double> out;
  fftw_plan fwd, inv;
  FftwCorrelator(const std::vector<double> &r, bool measure)
      : x(kCorrN + 2), spectrum(kCorrN + 2), ref(kCorrN + 2), out(kCorrN) {
    fwd = fftw_plan_dft_r2c_1d(kCorrN, x.p, spectrum.f(), planFlags(measure));
    inv = fftw_plan_dft_c2r_1d(kCorrN, spectrum.f(), out.data(), planFlags(measure) | FFTW_DESTROY_INPUT);
    std::memset(x.p, 0, sizeof(double) * (kCorrN + 2));
    std::memcpy(x.p, r.data(), sizeof(double) * kCorrRef);
    fftw_execute(fwd);
    std::memcpy(ref.p, spectrum.p, sizeof(double) * (kCorrN + 2));
  }
  ~FftwCorrelator() {
    fftw_destroy_plan(fwd);
    fftw_destroy_plan(inv);
  }
  // out[i] = n * sum_j x[i + j] r[j]
  void run(const double *sig) {
    std::memcpy(x.p, sig, sizeof(double) * kCorrN);
    fftw_execute(fwd);
    for (int k = 0; k <= kCorrN / 2; ++k) {
      const double ar = spectrum.p[2 * k], ai = spectrum.p[2 * k + 1];
      const double br = ref.p[2 * k], bi = -ref.p[2 * k + 1];
      spectrum.p[2 * k] = ar * br - ai * bi;
      spectrum.p[2 * k + 1] = ar * bi + ai * br;
    }
    fftw_execute(inv);
  }
};

void correlationKz(benchmark::State &st) {
  const auto r = noise(kCorrRef, 4);
  auto sig = noise(kCorrN, 5);
  for (int j = 0; j < kCorrRef; ++j) sig[1000 + j] += r[j];
  CFFTCorrelator c;
  c.Init(kCorrN);
  c.SetReference(kCorrRef, r.data());
  std::vector<double> out(kCorrN);
  {
    FftwCorrelator ref(r, false);
    ref.run(sig.data());
    c.ReferenceCorrelation(kCorrN, sig.data(), out.data());
    st.counters["rel_err"] = relErr(out.data(), ref.out.data(), kCorrOut);
  }
  for (auto _ : st) {
    benchmark::DoNotOptimize(c.ReferenceCorrelation(kCorrN, sig.data(), out.data()));
    benchmark::ClobberMemory();
  }
}

void correlationFftw(benchmark::State &st, bool measure) {
  const auto r = noise(kCorrRef, 4);
  auto sig = noise(kCorrN, 5);
  for (int j = 0; j < kCorrRef; ++j) sig[1000 + j] += r[j];
  FftwCorrelator c(r, measure);
  for (auto _ : st) {
    c.run(sig.data());
    benchmark::DoNotOptimize(c.out.data());
    benchmark::ClobberMemory();
  }
}

void registerAll() {
  for (int n : {1024, 4096, 8192}) {
    const std::string cc = "complex_" + std::to_string(n);
    benchmark::RegisterBenchmark((cc + ":kz").c_str(), complexKz, n);
    benchmark::RegisterBenchmark((cc + ":fftw_estimate").c_str(), complexFftw, n, false);
    benchmark::RegisterBenchmark((cc + ":fftw_measure").c_str(), complexFftw, n, true);
  }
  for (int n : {1024, 4096, 8192}) {
    const std::string rc = "real_" + std::to_string(n);
    benchmark::RegisterBenchmark((rc + ":kz").c_str(), realKz, n);
    benchmark::RegisterBenchmark((rc + ":fftw_estimate").c_str(), realFftw, n, false);
    benchmark::RegisterBenchmark((rc + ":fftw_measure").c_str(), realFftw, n, true);
  }
  benchmark::RegisterBenchmark("spectrum_4096:kz", spectrumKz);
  benchmark::RegisterBenchmark("spectrum_4096:fftw_estimate", spectrumFftw, false);
  benchmark::RegisterBenchmark("spectrum_4096:fftw_measure", spectrumFftw, true);
  benchmark::RegisterBenchmark("correlation_8192_4096:kz", correlationKz);
  benchmark::RegisterBenchmark("correlation_8192_4096:fftw_estimate", correlationFftw, false);
  benchmark::RegisterBenchmark("correlation_8192_4096:fftw_measure", correlationFftw, true);
}

}  // namespace

int main(int argc, char **argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
