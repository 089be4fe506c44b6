// Built with -fno-trapping-math (mem/CMakeLists.txt): the compiler may then
// turn the selects of VectorExp into blends. The values are the same: the
// program never traps on floating-point exceptions.
#include "mem/fit/voxelkernels.h"

#include "mem/grid/threaddata.h"

// Each kernel is built for AVX2 with FMA and for any x86-64, the one to run
// chosen when the program loads. Clang (the fuzz builds) makes the clones
// visible only to callers whose declaration carries the attribute too; the
// plain build serves there.
#if defined(__x86_64__) && !defined(__clang__)
#define KERNEL_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define KERNEL_CLONES
#endif

KERNEL_CLONES double ExpStepKernel(
    int n, const double* __restrict base, double s, const double* __restrict gradient, double a, double b,
    const int32_t* __restrict m, bool positive, double* __restrict rho) {
  double sum = 0.0;
  if (m == nullptr) {
#pragma omp simd reduction(+ : sum)
    for (int i = 0; i < n; ++i) {
      rho[i] = KeepOffZero(base[i] * s * VectorExp(gradient[i] * a * b), positive);
      sum += rho[i];
    }
    return sum;
  }
#pragma omp simd reduction(+ : sum)
  for (int i = 0; i < n; ++i) {
    rho[i] = KeepOffZero(base[i] * s * VectorExp(gradient[i] * a * b), positive);
    sum += m[i] * rho[i];
  }
  return sum;
}

namespace {

// The loop of ShannonEntropyKernel for one choice of its two switches, so
// that each variant vectorises without selects on them.
// (Inlined by force: a function of its own would not take the clone's
// instruction set.)
template <bool kAdd, bool kOnes>
__attribute__((always_inline)) inline void ShannonEntropyLoop(int n, const double* __restrict R,
                                                              const double* __restrict prior,
                                                              const int32_t* __restrict m, bool minus, double k,
                                                              double* __restrict fPrime, double* __restrict out,
                                                              double* density, double* entropy) {
  const double sign = minus ? -1.0 : 1.0;
  double sum = 0.0, s = 0.0;
  // R = 0 (or an underflowing R^2) would give ln 0: rho is kept off 0.
#pragma omp simd reduction(+ : sum, s)
  for (int i = 0; i < n; ++i) {
    const double v = sign * (R[i] * R[i]);
    const double r = KeepOffZero(kOnes ? v : v / m[i], !minus);
    const double logTerm = k * VectorLog(r / prior[i]);
    fPrime[i] = logTerm + k;
    if constexpr (kAdd)
      out[i] += r;
    else
      out[i] = r;
    sum += v;
    s += kOnes ? logTerm * r : m[i] * (logTerm * r);
  }
  *density += sum;
  *entropy += s;
}

}  // namespace

KERNEL_CLONES void ShannonEntropyKernel(
    int n, const double* __restrict R, const double* __restrict prior, const int32_t* __restrict m, bool minus,
    double k, double* __restrict fPrime, double* __restrict out, bool add, double* density, double* entropy) {
  if (m == nullptr) {
    if (add)
      ShannonEntropyLoop<true, true>(n, R, prior, m, minus, k, fPrime, out, density, entropy);
    else
      ShannonEntropyLoop<false, true>(n, R, prior, m, minus, k, fPrime, out, density, entropy);
  } else {
    if (add)
      ShannonEntropyLoop<true, false>(n, R, prior, m, minus, k, fPrime, out, density, entropy);
    else
      ShannonEntropyLoop<false, false>(n, R, prior, m, minus, k, fPrime, out, density, entropy);
  }
}

KERNEL_CLONES double ScaledGradientKernel(
    int n, const double* __restrict dCdRho, const double* __restrict R, const int32_t* __restrict m, double s,
    double offset, double* __restrict g) {
  double sum = 0.0;
  // A variable at 0 is where R ln R^2 has its limit 0: no gradient, and its
  // infinite residual (ln 0) says nothing of the others.
  if (m == nullptr) {
#pragma omp simd reduction(+ : sum)
    for (int i = 0; i < n; ++i) {
      const double e = g[i] + s * dCdRho[i] + offset;
      const bool zero = R[i] == 0.0;
      g[i] = zero ? 0.0 : 0.25 * e * R[i];
      sum += zero ? 0.0 : e * e;
    }
  } else {
#pragma omp simd reduction(+ : sum)
    for (int i = 0; i < n; ++i) {
      const double e = g[i] + s * dCdRho[i] + offset;
      const bool zero = R[i] == 0.0;
      g[i] = zero ? 0.0 : 0.25 * e * R[i];
      sum += zero ? 0.0 : m[i] * e * e;
    }
  }
  return sum;
}

KERNEL_CLONES double ScaledGradientKernelByCells(
    int n, const double* const* __restrict dCdRho, const double* __restrict R, const int32_t* __restrict m,
    double s, double offset, double* __restrict g) {
  double sum = 0.0;
#pragma omp simd reduction(+ : sum)
  for (int i = 0; i < n; ++i) {
    const double e = g[i] + s * *dCdRho[i] + offset;
    const bool zero = R[i] == 0.0;
    g[i] = zero ? 0.0 : 0.25 * e * R[i];
    sum += zero ? 0.0 : (m != nullptr ? m[i] : 1) * e * e;
  }
  return sum;
}
