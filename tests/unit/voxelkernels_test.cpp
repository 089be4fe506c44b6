#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "mem/fit/voxelkernels.h"

namespace {

// Distance of a from e in units in the last place of e.
double Ulps(double a, double e) {
  if (a == e) return 0.0;
  const double ulp = std::nextafter(std::fabs(e), std::numeric_limits<double>::infinity()) - std::fabs(e);
  return std::fabs(a - e) / ulp;
}

TEST(VectorExp, AgreesWithTheLibraryWithinOneUlp) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> wide(-745.0, 709.7), narrow(-5.0, 5.0);
  double worst = 0.0;
  for (int i = 0; i < 400000; ++i) {
    const double x = i % 2 == 0 ? wide(rng) : narrow(rng);
    worst = std::max(worst, Ulps(VectorExp(x), std::exp(x)));
  }
  EXPECT_LE(worst, 1.0);
}

TEST(VectorExp, EdgesOfTheRange) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double x;
    double expected;
  } cases[] = {{0.0, 1.0}, {-0.0, 1.0}, {inf, inf}, {-inf, 0.0}, {709.79, inf}, {1e300, inf},
               {-745.2, 0.0}, {-1e300, 0.0}};
  for (const auto& c : cases) EXPECT_EQ(VectorExp(c.x), c.expected) << "x = " << c.x;
  EXPECT_TRUE(std::isnan(VectorExp(std::numeric_limits<double>::quiet_NaN())));
  // Just below overflow, and results in the subnormal range.
  for (double x : {709.78, -708.5, -730.0, -744.4}) EXPECT_LE(Ulps(VectorExp(x), std::exp(x)), 1.0) << "x = " << x;
}

TEST(VectorLog, AgreesWithTheLibraryWithinOneUlp) {
  // Every binade (random bit patterns of positive finite doubles, the
  // subnormals among them), the neighbourhood of 1 where ln x is small, and
  // the reduction's boundary sqrt(1/2) 2^k.
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<uint64_t> anyBits(1, 0x7fefffffffffffff), subBits(1, 0x000fffffffffffff);
  std::uniform_real_distribution<double> nearOne(0.9, 1.1), unit(0.0, 1.0);
  double worst = 0.0;
  for (int i = 0; i < 400000; ++i) {
    double x;
    switch (i % 4) {
      case 0: x = std::bit_cast<double>(anyBits(rng)); break;
      case 1: x = nearOne(rng); break;
      case 2: x = std::bit_cast<double>(subBits(rng)); break;
      default: x = std::ldexp(0.7071067811865476 * (1.0 + 1e-6 * (unit(rng) - 0.5)), i % 2000 - 1000); break;
    }
    worst = std::max(worst, Ulps(VectorLog(x), std::log(x)));
  }
  EXPECT_LE(worst, 1.0);
  for (double x : {1.0, 2.0, 0.5, 1.0000000000000002, 0.9999999999999999, 2.2250738585072014e-308,
                   4.9406564584124654e-324, 1.7976931348623157e308, 0.7071067811865476, 1.414213562373095})
    EXPECT_LE(Ulps(VectorLog(x), std::log(x)), 1.0) << "x = " << x;
  EXPECT_EQ(VectorLog(1.0), 0.0);
}

TEST(VectorLog, EdgesOfTheDomain) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(VectorLog(0.0), -inf);
  EXPECT_EQ(VectorLog(-0.0), -inf);
  EXPECT_EQ(VectorLog(inf), inf);
  for (double x : {-1.0, -4.9406564584124654e-324, -inf, std::numeric_limits<double>::quiet_NaN()})
    EXPECT_TRUE(std::isnan(VectorLog(x))) << "x = " << x;
}

TEST(ExpStepKernel, MatchesTheScalarStepForEveryLengthOfTail) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0.1, 2.0), g(-30.0, 30.0);
  for (int n : {0, 1, 3, 4, 7, 1001}) {
    std::vector<double> base(n), grad(n), rho(n + 1, -1.0);
    std::vector<int32_t> m(n);
    for (int i = 0; i < n; ++i) {
      base[i] = u(rng);
      grad[i] = g(rng);
      m[i] = 1 + i % 4;
    }
    for (bool ones : {false, true}) {
      const double sum =
          ExpStepKernel(n, base.data(), 1.5, grad.data(), -0.3, 1.0 / 7.0, ones ? nullptr : m.data(), true, rho.data());
      double expected = 0.0;
      for (int i = 0; i < n; ++i) {
        const double r = base[i] * 1.5 * std::exp(grad[i] * -0.3 * (1.0 / 7.0));
        EXPECT_LE(Ulps(rho[i], r), 2.0) << "n = " << n << ", i = " << i;
        expected += (ones ? 1 : m[i]) * r;
      }
      EXPECT_NEAR(sum, expected, 1e-13 * std::fabs(expected)) << "n = " << n;
      EXPECT_EQ(rho[n], -1.0) << "written past the end, n = " << n;
    }
  }
}

}  // namespace

TEST(ExpStepKernel, UnderflowingDensitiesStayOffZeroWithOrWithoutMultiplicities) {
  // A density at 0 would stay 0 for the rest of the run (0 exp(x) = 0) and
  // give ln 0 in the entropy: it is kept at the smallest normal double on
  // the side of its part, in every group, not only where multiplicities are 1.
  constexpr double kSmallest = 2.2250738585072014e-308;
  const std::vector<int32_t> m = {2, 4, 8};
  for (bool positive : {true, false}) {
    const double sign = positive ? 1.0 : -1.0;
    const std::vector<double> base(3, sign * 0.5), grad(3, -1e4);
    for (const int32_t* mult : {static_cast<const int32_t*>(nullptr), m.data()}) {
      std::vector<double> rho(3, 1.0);
      const double sum = ExpStepKernel(3, base.data(), 1.0, grad.data(), 1.0, 1.0, mult, positive, rho.data());
      for (double r : rho) EXPECT_EQ(r, sign * kSmallest) << "positive " << positive << ", m " << (mult != nullptr);
      EXPECT_EQ(sum, sign * kSmallest * (mult != nullptr ? 14.0 : 3.0));
    }
  }
}
