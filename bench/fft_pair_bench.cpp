// The reference cost of one iteration: one r2c and one c2r transform of the
// grid with FFTW on the OpenMP team. Iteration benchmarks compare with it.
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <omp.h>

#include <cstddef>

namespace {

struct FFTPair {
  explicit FFTPair(int n) {
    static const bool threads = [] {
      fftw_init_threads();
      return true;
    }();
    (void)threads;
    fftw_plan_with_nthreads(omp_get_max_threads());
    const std::size_t nReal = static_cast<std::size_t>(n) * n * n;
    const std::size_t nComplex = static_cast<std::size_t>(n) * n * (n / 2 + 1);
    real = static_cast<double*>(fftw_malloc(nReal * sizeof(double)));
    cplx = static_cast<fftw_complex*>(fftw_malloc(nComplex * sizeof(fftw_complex)));
    for (std::size_t i = 0; i < nReal; ++i) real[i] = static_cast<double>(i % 17) * 0.1;
    r2c = fftw_plan_dft_r2c_3d(n, n, n, real, cplx, FFTW_ESTIMATE);
    c2r = fftw_plan_dft_c2r_3d(n, n, n, cplx, real, FFTW_ESTIMATE);
  }
  ~FFTPair() {
    fftw_destroy_plan(r2c);
    fftw_destroy_plan(c2r);
    fftw_free(real);
    fftw_free(cplx);
  }
  double* real;
  fftw_complex* cplx;
  fftw_plan r2c, c2r;
};

void BM_BareFFTPair(benchmark::State& state) {
  FFTPair p(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    fftw_execute(p.r2c);
    fftw_execute(p.c2r);
    benchmark::DoNotOptimize(p.real[0]);
  }
}

}  // namespace

BENCHMARK(BM_BareFFTPair)->Arg(64)->Arg(128)->Arg(192)->Unit(benchmark::kMillisecond)->UseRealTime();

