// The per-voxel loops of an iteration, written so that the compiler
// vectorises them (with AVX2 and FMA where the processor has them).
#pragma once

#include <bit>
#include <cstdint>

// exp(x) within about 1 ulp, without branches, so that a loop of it
// vectorises: x = k ln2 + r with |r| <= ln2 / 2, exp(r) by its Taylor
// series to r^13 (truncation below 1e-17), 2^k applied as two factors so
// that results down to the smallest subnormal come out right. Overflow
// gives +inf, underflow 0, NaN stays NaN.
inline double VectorExp(double x) {
  constexpr double kLog2e = 1.4426950408889634;
  constexpr double kLn2Hi = 6.93147180369123816490e-01;  // 32 bits: k * kLn2Hi is exact
  constexpr double kLn2Lo = 1.90821492927058770002e-10;
  constexpr double kShift = 6755399441055744.0;  // 1.5 * 2^52: rounds to an integer in the low bits
  const double xc = x < -746.0 ? -746.0 : (x > 710.0 ? 710.0 : x);
  const double kd = xc * kLog2e + kShift;
  const int64_t k = std::bit_cast<int64_t>(kd) - std::bit_cast<int64_t>(kShift);
  const double kf = kd - kShift;
  const double r = (xc - kf * kLn2Hi) - kf * kLn2Lo;
  double p = 1.0 / 6227020800.0;
  p = p * r + 1.0 / 479001600.0;
  p = p * r + 1.0 / 39916800.0;
  p = p * r + 1.0 / 3628800.0;
  p = p * r + 1.0 / 362880.0;
  p = p * r + 1.0 / 40320.0;
  p = p * r + 1.0 / 5040.0;
  p = p * r + 1.0 / 720.0;
  p = p * r + 1.0 / 120.0;
  p = p * r + 1.0 / 24.0;
  p = p * r + 1.0 / 6.0;
  p = p * r + 0.5;
  p = p * r + 1.0;
  p = p * r + 1.0;
  const int64_t k1 = k >> 1, k2 = k - k1;
  const double y = p * std::bit_cast<double>((k1 + 1023) << 52) * std::bit_cast<double>((k2 + 1023) << 52);
  return x != x ? x : y;
}

// rho[i] = base[i] s exp(gradient[i] * a * b) for i < n, kept off 0 on the
// side given by positive (KeepOffZero); returns the sum of m[i] rho[i] (of
// rho[i] when m is null: every multiplicity 1).
double ExpStepKernel(int n, const double* base, double s, const double* gradient, double a, double b,
                     const int32_t* m, bool positive, double* rho);
