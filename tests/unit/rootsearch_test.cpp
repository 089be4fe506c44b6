// The root search of a restart's start multiplier, on analytic functions.
#include "mem/fit/rootsearch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace {

struct Search {
  double result = 0.0, x = 1.0;
  int evaluations = 0;
  std::string printed;
};

Search SearchFrom(const std::function<double(double)>& F, double start = 1.0) {
  Search s;
  s.x = start;
  testing::internal::CaptureStdout();
  s.result = FindRoot(
      [&](double v) {
        ++s.evaluations;
        return F(v);
      },
      &s.x);
  s.printed = testing::internal::GetCapturedStdout();
  return s;
}

const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(RootSearch, FindsRootsFromAnyBracket) {
  struct Case {
    const char* what;
    std::function<double(double)> F;
    double root;
    int maxEvaluations;
  } cases[] = {
      {"root at the start", [](double v) { return std::log(v) + 1e-5; }, 1.0, 1},
      // No sign change in 0.25, 1, 4: the triple moves down by fours.
      {"ln + 2", [](double v) { return std::log(v) + 2.0; }, std::exp(-2.0), 40},
      {"upwards", [](double v) { return std::log(v) - 3.0; }, std::exp(3.0), 40},
      // Above 10 the value is not finite: the upper point is pulled in,
      // and the triple moves up past the better finite points.
      {"finite below 10", [](double v) { return v > 10.0 ? kInf : std::log(v / 8.0); }, 8.0, 60},
      {"NaN above 10", [](double v) { return v > 10.0 ? std::nan("") : std::log(v / 9.5); }, 9.5, 60},
      {"convex", [](double v) { return std::exp(v) - 2.0 - std::sqrt(v); }, 0.0, 60},
      // ln cosh(800 x) - 68.6, not finite from 0.89 up: its finite points
      // lie on a straight line, where the parabola's textbook roots are
      // lost to cancellation.
      {"straight stretch", [](double v) { return std::log(0.5 * std::exp(-800.0 * v) + 0.5 * std::exp(800.0 * v)) - 68.6; },
       (68.6 + std::log(2.0)) / 800.0, 20},
      // The pull-in step lands on the root: that point is the result.
      {"root met while pulling in", [](double v) { return v > 10.0 ? kInf : std::log(v / 7.0); }, 7.0, 5},
  };
  for (const Case& c : cases) {
    const Search s = SearchFrom(c.F);
    const double root = c.root != 0.0 ? c.root : s.result;  // "convex": checked by its value
    EXPECT_LT(std::fabs(c.F(s.result)), 1e-4) << c.what;
    EXPECT_NEAR(s.result, root, 1e-3 * root) << c.what;
    EXPECT_EQ(s.x, s.result) << c.what;
    EXPECT_LE(s.evaluations, c.maxEvaluations) << c.what;
    EXPECT_EQ(s.printed, "") << c.what;
  }
}

TEST(RootSearch, EndsAtItsBestPointWithoutARoot) {
  // (ln x)^2 + 1 > 0 everywhere, smallest at 1.
  const Search noRoot = SearchFrom([](double v) { return std::log(v) * std::log(v) + 1.0; });
  EXPECT_TRUE(std::isfinite(noRoot.result));
  EXPECT_NEAR(noRoot.result, 1.0, 0.3);
  EXPECT_LE(noRoot.evaluations, kRootSearchEvaluationLimit);

  // Decreasing towards 1 as x -> 0: the triple moves down until the values
  // no longer differ.
  const Search shrinking = SearchFrom([](double v) { return v + 1.0; });
  EXPECT_TRUE(std::isfinite(shrinking.result));
  EXPECT_LT(shrinking.result, 1e-10);
  EXPECT_LE(shrinking.evaluations, kRootSearchEvaluationLimit);

  // A straight line through the first triple: the parabola degenerates,
  // and no root that is not a number is taken.
  for (double root : {3.0, 0.5}) {
    const Search line = SearchFrom([root](double v) { return v - root; });
    EXPECT_TRUE(std::isfinite(line.result)) << root;
    EXPECT_LE(std::fabs(line.result - root), std::fabs(1.0 - root)) << root;
  }
}

TEST(RootSearch, IsBoundedAndReportsWhatItCannotFind) {
  // Never finite: nothing to return.
  const Search nan = SearchFrom([](double) { return std::nan(""); });
  EXPECT_TRUE(std::isnan(nan.result));
  EXPECT_TRUE(std::isnan(nan.x));
  EXPECT_EQ(nan.evaluations, kRootSearchEvaluationLimit);
  EXPECT_NE(nan.printed.find("The root search stopped after"), std::string::npos) << nan.printed;

  // Finite nowhere above the start: the upper point closes in on x2 until
  // the two meet, and the search ends at its finite best point.
  const Search wall = SearchFrom([](double v) { return v > 1.0 ? kInf : v - 2.0; });
  EXPECT_LE(wall.evaluations, kRootSearchEvaluationLimit);
  EXPECT_EQ(wall.result, 1.0);
}
