// The segmented-vector kernels against a plain pass over the same memory:
// the kernels run every L-BFGS iteration over the whole grid, so they should
// cost no more than streaming the bytes they touch. One part per thread, as
// the optimiser's vectors are laid out over the thread slices.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdint>
#include <cstring>

#include "mem/fit/vectormp.h"

namespace {

struct Pair {
  explicit Pair(int64_t total) {
    const int team = omp_get_max_threads();
    for (int t = 0; t < team; ++t) {
      const auto len = static_cast<int32_t>(total * (t + 1) / team - total * t / team);
      x.AddPart(new VectorXD(len));
      y.AddPart(new VectorXD(len));
    }
    // First touch by the thread that owns the part, as in the analysis.
#pragma omp parallel
    for (int p = omp_get_thread_num(); p < x.PartCount(); p += omp_get_num_threads())
      for (int32_t i = 0; i < x.Part(p)->n; ++i) {
        x.Part(p)->data[i] = 1e-3 * (i % 101);
        y.Part(p)->data[i] = 1e-3 * (i % 37);
      }
  }
  VectorXDMP x, y;
};

void SetBytes(benchmark::State& state, int streams) {
  state.SetBytesProcessed(state.iterations() * state.range(0) * streams *
                          static_cast<int64_t>(sizeof(double)));
}

// A kernel run by every thread of one region, as the optimiser runs it,
// over `streams` vectors' worth of bytes.
template <class Kernel>
void TimeKernel(benchmark::State& state, int streams, Kernel kernel) {
  Pair v(state.range(0));
  for (auto _ : state) {
#pragma omp parallel
    kernel(v);
  }
  SetBytes(state, streams);
}

void BM_KernelAddScaled(benchmark::State& state) {
  TimeKernel(state, 3, [](Pair& v) { v.y.AddScaled(v.x, 1e-9); });
}

void BM_PlainAxpyPass(benchmark::State& state) {
  Pair v(state.range(0));
  for (auto _ : state) {
#pragma omp parallel
    {
      const int p = omp_get_thread_num();
      double* __restrict y = v.y.Part(p)->data;
      const double* __restrict x = v.x.Part(p)->data;
      const int32_t n = v.y.Part(p)->n;
#pragma omp simd
      for (int32_t i = 0; i < n; ++i) y[i] += 1e-9 * x[i];
    }
  }
  SetBytes(state, 3);
}

void BM_KernelAssign(benchmark::State& state) {
  TimeKernel(state, 2, [](Pair& v) { v.y.Assign(v.x); });
}

void BM_PlainCopyPass(benchmark::State& state) {
  Pair v(state.range(0));
  for (auto _ : state) {
#pragma omp parallel
    {
      const int p = omp_get_thread_num();
      std::memcpy(v.y.Part(p)->data, v.x.Part(p)->data,
                  sizeof(double) * static_cast<std::size_t>(v.y.Part(p)->n));
    }
  }
  SetBytes(state, 2);
}

void BM_KernelNorm2(benchmark::State& state) {
  Pair v(state.range(0));
  double norm = 0.0;
  for (auto _ : state) {
    norm = 0.0;
#pragma omp parallel
    v.x.Norm2(&norm);
    benchmark::DoNotOptimize(norm);
  }
  SetBytes(state, 1);
}

void BM_PlainSumOfSquaresPass(benchmark::State& state) {
  Pair v(state.range(0));
  double sum = 0.0;
  for (auto _ : state) {
    sum = 0.0;
#pragma omp parallel reduction(+ : sum)
    {
      const int p = omp_get_thread_num();
      const double* x = v.x.Part(p)->data;
      const int32_t n = v.x.Part(p)->n;
      double s = 0.0;
#pragma omp simd reduction(+ : s)
      for (int32_t i = 0; i < n; ++i) s += x[i] * x[i];
      sum += s;
    }
    benchmark::DoNotOptimize(sum);
  }
  SetBytes(state, 1);
}

void BM_KernelAssignNegated(benchmark::State& state) {
  TimeKernel(state, 2, [](Pair& v) { v.y.AssignNegated(v.x); });
}

// 2^18 fits the caches of a few cores; 2^21 is a 128^3 grid in P1; 2^24 is
// 256^3, far beyond any cache.
#define ORVA_VECTOR_SIZES ->Arg(1 << 18)->Arg(1 << 21)->Arg(1 << 24)->UseRealTime()

}  // namespace

BENCHMARK(BM_KernelAddScaled) ORVA_VECTOR_SIZES;
BENCHMARK(BM_PlainAxpyPass) ORVA_VECTOR_SIZES;
BENCHMARK(BM_KernelAssign) ORVA_VECTOR_SIZES;
BENCHMARK(BM_KernelAssignNegated) ORVA_VECTOR_SIZES;
BENCHMARK(BM_PlainCopyPass) ORVA_VECTOR_SIZES;
BENCHMARK(BM_KernelNorm2) ORVA_VECTOR_SIZES;
BENCHMARK(BM_PlainSumOfSquaresPass) ORVA_VECTOR_SIZES;
