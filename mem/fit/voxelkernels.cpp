// Built with -fno-trapping-math (mem/CMakeLists.txt): the compiler may then
// turn the selects of VectorExp into blends. The values are the same: the
// program never traps on floating-point exceptions.
#include "mem/fit/voxelkernels.h"

#include "mem/grid/threaddata.h"

__attribute__((target_clones("arch=x86-64-v3", "default"))) double ExpStepKernel(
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
    rho[i] = base[i] * s * VectorExp(gradient[i] * a * b);
    sum += m[i] * rho[i];
  }
  return sum;
}
