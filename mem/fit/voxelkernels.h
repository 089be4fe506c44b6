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

// ln(x) within about 1 ulp, without branches: x = 2^k (1 + f) with 1 + f
// in [sqrt(1/2), sqrt(2)), ln(1 + f) = 2 atanh(s), s = f / (2 + f), by
// the odd series in s to s^15 (error below 2^-58), k ln 2 added in two
// parts. Subnormal x are scaled up through their bits, so they come out
// right with denormals-are-zero too. ln(+-0) = -inf, ln(x < 0) = NaN,
// ln(+inf) = +inf, NaN stays NaN.
inline double VectorLog(double x) {
  constexpr double kLn2Hi = 6.93147180369123816490e-01;  // k * kLn2Hi is exact for |k| < 2^11
  constexpr double kLn2Lo = 1.90821492927058770002e-10;
  constexpr double kLg1 = 6.666666666666735130e-01, kLg2 = 3.999999999940941908e-01;
  constexpr double kLg3 = 2.857142874366239149e-01, kLg4 = 2.222219843214978396e-01;
  constexpr double kLg5 = 1.818357216161805012e-01, kLg6 = 1.531383769920937332e-01;
  constexpr double kLg7 = 1.479819860511658591e-01;
  constexpr int64_t kSmallestNormal = 0x0010000000000000;  // bits of 2^-1022
  constexpr int64_t kOne = 0x3ff0000000000000;
  constexpr int64_t kRootHalf = 0x3fe6a09e00000000;  // high word of sqrt(1/2)
  constexpr double kShift = 6755399441055744.0;  // 1.5 * 2^52: small integers in the low bits
  const int64_t bits = std::bit_cast<int64_t>(x);
  // A subnormal m 2^-1074 as (1 + m 2^-52) - 1 = m 2^-52, exponent 1022 lower.
  const bool subnormal = bits < kSmallestNormal;
  const double xn = subnormal ? std::bit_cast<double>(bits | kOne) - 1.0 : x;
  // Unsigned shifts and the conversion of k through kShift keep to what the
  // vector units have (ix is positive wherever the result is used).
  uint64_t ix = std::bit_cast<uint64_t>(xn) + static_cast<uint64_t>(kOne - kRootHalf);
  const int64_t k = static_cast<int64_t>(ix >> 52) - 1023 - (subnormal ? 1022 : 0);
  ix = (ix & 0x000fffffffffffff) + static_cast<uint64_t>(kRootHalf);
  const double f = std::bit_cast<double>(ix) - 1.0;
  const double hfsq = 0.5 * f * f;
  const double s = f / (2.0 + f);
  const double z = s * s, w = z * z;
  const double t1 = w * (kLg2 + w * (kLg4 + w * kLg6));
  const double t2 = z * (kLg1 + w * (kLg3 + w * (kLg5 + w * kLg7)));
  const double dk = std::bit_cast<double>(std::bit_cast<int64_t>(kShift) + k) - kShift;
  const double y = s * (hfsq + (t2 + t1)) + dk * kLn2Lo - hfsq + f + dk * kLn2Hi;
  constexpr double kInf = __builtin_inf();
  double r = (bits & 0x7fffffffffffffff) == 0 ? -kInf : y;
  r = bits < 0 && (bits & 0x7fffffffffffffff) != 0 ? __builtin_nan("") : r;
  r = x == kInf ? kInf : r;
  return x != x ? x : r;
}

// rho[i] = base[i] s exp(gradient[i] * a * b) for i < n, kept off 0 on the
// side given by positive (KeepOffZero); returns the sum of m[i] rho[i] (of
// rho[i] when m is null: every multiplicity 1).
double ExpStepKernel(int n, const double* base, double s, const double* gradient, double a, double b,
                     const int32_t* m, bool positive, double* rho);

// The Shannon entropy terms (M = 1) of one sign from the variables R:
// rho = +-R^2 / m (negative for minus) kept off 0, fPrime[i] = k ln(rho /
// prior) + k, and rho written into out[i], or added to it when add is set.
// Adds the sum of +-R^2 to *density and sum m (k ln(rho / prior)) rho to
// *entropy. m null: every multiplicity 1.
void ShannonEntropyKernel(int n, const double* R, const double* prior, const int32_t* m, bool minus, double k,
                          double* fPrime, double* out, bool add, double* density, double* entropy);

// The L-BFGS gradient of one sign from f' in g and dC/drho: e = g[i] + s
// dCdRho[i] + offset, g[i] = e R[i] / 4 (0 where R[i] = 0). Returns the sum
// of m e^2 over the voxels with R[i] != 0 (m null: every multiplicity 1).
double ScaledGradientKernel(int n, const double* dCdRho, const double* R, const int32_t* m, double s, double offset,
                            double* g);
// The same with dC/drho read through one pointer per voxel.
double ScaledGradientKernelByCells(int n, const double* const* dCdRho, const double* R, const int32_t* m, double s,
                                   double offset, double* g);
