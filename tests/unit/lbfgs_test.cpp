// The minimiser on analytic functions: minima, status codes, the order of
// its evaluations, and the parameter checks.
#include "mem/fit/lbfgs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <vector>

namespace {

using Vec = std::vector<double>;
// f(x), with the gradient into g.
using Function = std::function<double(const Vec& x, Vec& g)>;

// A problem for the minimiser: the function, the vectors in parts, and a
// log of what the minimiser asked for.
struct Problem {
  Problem(Function fn, const Vec& start, const std::vector<int>& parts) : f(std::move(fn)) {
    int at = 0;
    for (int len : parts) {
      auto* a = new VectorXD(len);
      auto* b = new VectorXD(len);
      for (int i = 0; i < len; ++i) a->data[i] = start[static_cast<std::size_t>(at + i)];
      x.AddPart(a);
      g.AddPart(b);
      at += len;
    }
    n = at;
  }

  static Vec Gather(const VectorXDMP& v) {
    Vec out;
    for (int p = 0; p < v.PartCount(); ++p) out.insert(out.end(), v.Part(p)->data, v.Part(p)->data + v.Part(p)->n);
    return out;
  }
  static void Scatter(const Vec& values, VectorXDMP& v) {
    std::size_t at = 0;
    for (int p = 0; p < v.PartCount(); ++p)
      for (int i = 0; i < v.Part(p)->n; ++i) v.Part(p)->data[i] = values[at++];
  }

  static double Evaluate(void* instance, VectorXDMP& x, VectorXDMP& g, int, double step) {
    auto& self = *static_cast<Problem*>(instance);
    self.steps.push_back(step);
    Vec grad(static_cast<std::size_t>(self.n));
    const double fx = self.f(Gather(x), grad);
    // A caller may leave g unset at trials, as the analysis does.
    if (step > 0.0 && self.garbageAtTrials) std::fill(grad.begin(), grad.end(), std::nan(""));
    Scatter(grad, g);
    return fx;
  }
  static int Progress(void* instance, const VectorXDMP&, const VectorXDMP&, double fx, double, double, double,
                      int, int k, int) {
    auto& self = *static_cast<Problem*>(instance);
    self.values.push_back(fx);
    return k == self.stopAt ? self.stopAnswer : 0;
  }

  int Run(LBFGSParameter p, int threads = 0) {
    const LBFGSCallbacks callbacks{Evaluate, Progress, threads};
    return LBFGSMinimize(n, x, g, &fx, this, &p, callbacks);
  }

  Function f;
  VectorXDMP x, g;
  int n = 0;
  double fx = 0.0;
  bool garbageAtTrials = false;
  int stopAt = -1, stopAnswer = 0;
  std::vector<double> steps;   // every evaluate call's step argument
  std::vector<double> values;  // fx of every progress call
};

// The extended Rosenbrock function: pairs 100 (x2 - x1^2)^2 + (1 - x1)^2.
double Rosenbrock(const Vec& x, Vec& g) {
  double f = 0.0;
  for (std::size_t i = 0; i + 1 < x.size(); i += 2) {
    const double t1 = 1.0 - x[i], t2 = 10.0 * (x[i + 1] - x[i] * x[i]);
    g[i + 1] = 20.0 * t2;
    g[i] = -2.0 * (x[i] * g[i + 1] + t1);
    f += t1 * t1 + t2 * t2;
  }
  return f;
}

Vec RosenbrockStart(int n) {
  Vec x(static_cast<std::size_t>(n));
  for (int i = 0; i < n; i += 2) x[static_cast<std::size_t>(i)] = -1.2, x[static_cast<std::size_t>(i) + 1] = 1.0;
  return x;
}

// 1/2 sum a_i (x_i - c_i)^2 with a_i in [1, 10].
Function Quadratic(int n, Vec* minimum) {
  Vec a(static_cast<std::size_t>(n)), c(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    a[static_cast<std::size_t>(i)] = 1.0 + 9.0 * ((i * 7) % 11) / 10.0;
    c[static_cast<std::size_t>(i)] = std::sin(1.0 + i);
  }
  *minimum = c;
  return [a, c](const Vec& x, Vec& g) {
    double f = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double d = x[i] - c[i];
      g[i] = a[i] * d;
      f += 0.5 * a[i] * d * d;
    }
    return f;
  };
}

LBFGSParameter AnalysisParameters() {
  LBFGSParameter p;
  p.SetDefaults();
  p.m = 6;
  p.linesearch = 1;
  return p;
}

// A plain contiguous L-BFGS with the same steps (first step 1/|g|, Armijo
// backtracking by halves, H0 = y.s / y.y), written without parts or
// threads: the objective values of its iterations.
Vec ReferenceRun(const Function& f, Vec x, int m, int iterations) {
  const std::size_t n = x.size();
  auto dot = [](const Vec& a, const Vec& b) { return std::inner_product(a.begin(), a.end(), b.begin(), 0.0); };
  Vec g(n), d(n), xp, gp;
  std::vector<Vec> S, Y;
  double fx = f(x, g);
  for (std::size_t i = 0; i < n; ++i) d[i] = -g[i];
  double step = 1.0 / std::sqrt(dot(g, g));
  Vec out;
  for (int k = 0; k < iterations; ++k) {
    xp = x, gp = g;
    const double finit = fx, dginit = dot(g, d);
    for (;;) {
      for (std::size_t i = 0; i < n; ++i) x[i] = xp[i] + step * d[i];
      Vec scratch(n);
      fx = f(x, scratch);
      if (fx <= finit + step * (1e-4 * dginit)) break;
      step *= 0.5;
    }
    f(x, g);
    out.push_back(fx);
    Vec s(n), y(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = x[i] - xp[i], y[i] = g[i] - gp[i];
    S.push_back(s), Y.push_back(y);
    if (static_cast<int>(S.size()) > m) S.erase(S.begin()), Y.erase(Y.begin());
    for (std::size_t i = 0; i < n; ++i) d[i] = -g[i];
    Vec alpha(S.size());
    for (std::size_t j = S.size(); j-- > 0;) {
      alpha[j] = dot(S[j], d) / dot(Y[j], S[j]);
      for (std::size_t i = 0; i < n; ++i) d[i] -= alpha[j] * Y[j][i];
    }
    const double scale = dot(Y.back(), S.back()) / dot(Y.back(), Y.back());
    for (double& v : d) v *= scale;
    for (std::size_t j = 0; j < S.size(); ++j) {
      const double beta = dot(Y[j], d) / dot(Y[j], S[j]);
      for (std::size_t i = 0; i < n; ++i) d[i] += (alpha[j] - beta) * S[j][i];
    }
    step = 1.0;
  }
  return out;
}

}  // namespace

TEST(LBFGS, RosenbrockReachesItsMinimumInAnyPartLayoutAndTeam) {
  for (int threads : {1, 2, 3}) {
    for (const std::vector<int>& parts : {std::vector<int>{100}, std::vector<int>{37, 13, 50}, {2, 0, 98}}) {
      // The Wolfe search keeps every pair's y.s positive: one run suffices.
      Problem wolfe(Rosenbrock, RosenbrockStart(100), parts);
      LBFGSParameter p = AnalysisParameters();
      p.linesearch = 2;
      EXPECT_EQ(wolfe.Run(p, threads), kLBFGSConverged);
      for (double v : Problem::Gather(wolfe.x)) EXPECT_NEAR(v, 1.0, 1e-4);
      EXPECT_EQ(wolfe.fx, wolfe.values.back());

      // Sufficient decrease alone may store a pair of negative curvature and
      // then meet an ascent direction (-994); runs from the point reached
      // go on, as the analysis does.
      Problem armijo(Rosenbrock, RosenbrockStart(100), parts);
      int status = armijo.Run(AnalysisParameters(), threads), runs = 1;
      while (status == kLBFGSIncreaseGradient && runs < 20) status = armijo.Run(AnalysisParameters(), threads), ++runs;
      EXPECT_EQ(status, kLBFGSConverged);
      for (double v : Problem::Gather(armijo.x)) EXPECT_NEAR(v, 1.0, 1e-4);
      EXPECT_LT(armijo.fx, 1e-8);
    }
  }
}

TEST(LBFGS, IteratesFollowThePlainTwoLoopRecursion) {
  // m = 2 wraps the ring of pairs from the third iteration on.
  for (int m : {2, 6}) {
    Problem pr(Rosenbrock, RosenbrockStart(20), {7, 6, 7});
    LBFGSParameter p = AnalysisParameters();
    p.m = m;
    p.max_iterations = 25;
    EXPECT_EQ(pr.Run(p, 1), kLBFGSMaximumIteration);
    const Vec want = ReferenceRun(Rosenbrock, RosenbrockStart(20), m, 25);
    ASSERT_EQ(pr.values.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(pr.values[k], want[k], 1e-6 * (1 + want[k])) << k;
  }
}

TEST(LBFGS, EveryLineSearchMinimisesAQuadratic) {
  for (int ls : {0, 1, 2, 3}) {
    Vec minimum;
    Problem pr(Quadratic(30, &minimum), Vec(30, 0.0), {10, 20});
    LBFGSParameter p;
    p.linesearch = ls;
    EXPECT_EQ(pr.Run(p), kLBFGSConverged) << ls;
    const Vec x = Problem::Gather(pr.x);
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], minimum[i], 1e-4) << ls;
  }
}

TEST(LBFGS, OrthantWiseModeSoftThresholds) {
  // 1/2 |x - c|^2 + C |x|_1 over the window [2, n): the minimum is c
  // outside the window and sign(c) max(|c| - C, 0) inside it.
  const int n = 24;
  const double C = 0.3;
  Vec c(n);
  for (int i = 0; i < n; ++i) c[static_cast<std::size_t>(i)] = std::sin(2.0 + 3.0 * i);
  Problem pr(
      [c](const Vec& x, Vec& g) {
        double f = 0.0;
        for (std::size_t i = 0; i < x.size(); ++i) g[i] = x[i] - c[i], f += 0.5 * g[i] * g[i];
        return f;
      },
      Vec(n, 0.5), {5, 19});
  LBFGSParameter p;
  p.linesearch = 2;
  p.orthantwise_c = C;
  p.orthantwise_start = 2;  // orthantwise_end -1: to n
  EXPECT_EQ(pr.Run(p), kLBFGSConverged);
  const Vec x = Problem::Gather(pr.x);
  for (int i = 0; i < n; ++i) {
    const double ci = c[static_cast<std::size_t>(i)];
    const double want = i < 2 ? ci : std::copysign(std::max(std::fabs(ci) - C, 0.0), ci);
    EXPECT_NEAR(x[static_cast<std::size_t>(i)], want, 1e-4) << i;
  }
}

TEST(LBFGS, AskedForValuesAtTrialsAndForGradientsAfterAcceptedSteps) {
  Problem plain(Rosenbrock, RosenbrockStart(10), {4, 6});
  Problem garbage(Rosenbrock, RosenbrockStart(10), {4, 6});
  garbage.garbageAtTrials = true;
  LBFGSParameter p = AnalysisParameters();
  p.max_iterations = 15;
  EXPECT_EQ(plain.Run(p, 1), kLBFGSMaximumIteration);
  EXPECT_EQ(garbage.Run(p, 1), kLBFGSMaximumIteration);
  // Line search 1 never reads g at a trial.
  EXPECT_EQ(plain.values, garbage.values);
  EXPECT_EQ(Problem::Gather(plain.x), Problem::Gather(garbage.x));

  // 0 first; every -1 follows a trial, and every iteration's first trial
  // after the first is step 1.
  const std::vector<double>& s = plain.steps;
  ASSERT_GE(s.size(), 3u);
  EXPECT_EQ(s[0], 0.0);
  Vec g0(10);
  Rosenbrock(RosenbrockStart(10), g0);
  EXPECT_DOUBLE_EQ(s[1], 1.0 / std::sqrt(std::inner_product(g0.begin(), g0.end(), g0.begin(), 0.0)));
  int accepted = 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    EXPECT_TRUE(s[i] > 0.0 || (s[i] == -1.0 && s[i - 1] > 0.0)) << i;
    if (s[i] == -1.0 && i + 1 < s.size()) {
      EXPECT_EQ(s[i + 1], 1.0) << i;
    }
    accepted += s[i] == -1.0;
  }
  EXPECT_EQ(accepted, 15);
}

TEST(LBFGS, StopsAndTestsInTheirOrder) {
  // A progress answer ends the run before the convergence test.
  Problem stopped(Rosenbrock, RosenbrockStart(10), {10});
  stopped.stopAt = 3;
  stopped.stopAnswer = -7;
  EXPECT_EQ(stopped.Run(AnalysisParameters()), -7);
  EXPECT_EQ(stopped.values.size(), 3u);

  // One step of 1/|g| along -g takes x = 3 of 1/2 x^2 to 2, where
  // |g| / max(1, |x|) is 1: epsilon 1 converges there, just below it not.
  const Function half = [](const Vec& x, Vec& g) { return g[0] = x[0], 0.5 * x[0] * x[0]; };
  for (double eps : {1.0, 0.999}) {
    Problem pr(half, {3.0}, {1});
    LBFGSParameter p = AnalysisParameters();
    p.epsilon = eps;
    p.max_iterations = 1;
    EXPECT_EQ(pr.Run(p), eps == 1.0 ? kLBFGSConverged : kLBFGSMaximumIteration);
    EXPECT_DOUBLE_EQ(Problem::Gather(pr.x)[0], 2.0);
  }

  // Relative decrease over past = 3 iterations: tested from the third on.
  Problem flat(
      [](const Vec& x, Vec& g) {
        const double r = std::sqrt(1.0 + x[0] * x[0]);
        return g[0] = 1e-6 * x[0] / r, 1e6 + 1e-6 * r;
      },
      {40.0}, {1});
  LBFGSParameter p = AnalysisParameters();
  p.past = 3;
  p.epsilon = 0.0;
  EXPECT_EQ(flat.Run(p), kLBFGSStop);
  EXPECT_EQ(flat.values.size(), 3u);

  // The iteration limit comes after the progress call and the tests.
  Problem limited(Rosenbrock, RosenbrockStart(10), {10});
  p = AnalysisParameters();
  p.max_iterations = 5;
  EXPECT_EQ(limited.Run(p), kLBFGSMaximumIteration);
  EXPECT_EQ(limited.values.size(), 5u);
}

TEST(LBFGS, WolfeSearchWidensShortSteps) {
  // From x = 100 of 1/2 x^2 the first trial, 1/|g|, moves x by 1: the
  // curvature test fails and the step grows by 2.1 until x <= 90.
  Problem pr([](const Vec& x, Vec& g) { return g[0] = x[0], 0.5 * x[0] * x[0]; }, {100.0}, {1});
  LBFGSParameter p;
  p.linesearch = 2;
  p.max_iterations = 1;
  EXPECT_EQ(pr.Run(p), kLBFGSMaximumIteration);
  std::vector<double> trials;
  for (double s : pr.steps)
    if (s > 0.0) trials.push_back(s);
  ASSERT_EQ(trials.size(), 5u);  // 0.01 .. 0.194481: x 99, 97.9, 95.59, 90.739, 80.5519
  for (std::size_t i = 1; i < trials.size(); ++i) EXPECT_DOUBLE_EQ(trials[i], 2.1 * trials[i - 1]);
  EXPECT_LE(Problem::Gather(pr.x)[0], 90.0);
}

TEST(LBFGS, BracketingSearchHalvesDoublesAndRefines) {
  // cosh(x - 3) from 0: the first trial (x = 1) improves, its half does
  // not, so the bracket is sought upwards (x = 2, 4 equal by symmetry, 8
  // higher); parabolas and golden sections then refine until the strict
  // curvature test |g.d| <= 0.01 |g0.d| holds.
  Problem pr([](const Vec& x, Vec& g) { return g[0] = std::sinh(x[0] - 3.0), std::cosh(x[0] - 3.0); }, {0.0}, {1});
  LBFGSParameter p;
  p.linesearch = 0;
  p.gtol = 0.01;
  p.max_iterations = 1;
  EXPECT_EQ(pr.Run(p), kLBFGSMaximumIteration);
  const double t0 = 1.0 / std::sinh(3.0);
  const Vec want = {0.0, t0, t0 / 2, 2 * t0, 4 * t0, 8 * t0};
  ASSERT_GT(pr.steps.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_DOUBLE_EQ(pr.steps[i], want[i]) << i;
  EXPECT_NEAR(Problem::Gather(pr.x)[0], 3.0, std::asinh(0.01 * std::sinh(3.0)));
  EXPECT_LT(pr.steps.size(), 40u);
}

TEST(LBFGS, FailedLineSearchesRestoreTheStartOfTheIteration) {
  // The value rises along every direction the gradient offers.
  const Function liar = [](const Vec& x, Vec& g) {
    for (std::size_t i = 0; i < x.size(); ++i) g[i] = 1.0;
    double s = 0.0;
    for (double v : x) s += v * v;
    return s;
  };
  const Vec start = {0.0, 0.0, 0.0, 0.0};
  const double s0 = 0.5;  // 1 / |g|
  struct Case {
    double minStep, maxStep;
    int status, trials;
  } cases[] = {
      {1e-20, 1e20, kLBFGSMaximumLineSearch, 40},  // s0 down to s0 2^-39
      {s0 / 5, 1e20, kLBFGSMinimumStep, 4},        // s0/8 < s0/5 after its test
      {0.0, s0 / 2, kLBFGSMaximumStep, 1},         // the first trial is evaluated all the same
  };
  for (const Case& c : cases) {
    Problem pr(liar, start, {1, 3});
    LBFGSParameter p = AnalysisParameters();
    p.min_step = c.minStep;
    p.max_step = c.maxStep;
    EXPECT_EQ(pr.Run(p), c.status);
    std::vector<double> trials;
    for (double s : pr.steps)
      if (s > 0.0) trials.push_back(s);
    ASSERT_EQ(static_cast<int>(trials.size()), c.trials);
    EXPECT_EQ(trials.front(), s0);
    EXPECT_EQ(trials.back(), std::ldexp(s0, 1 - c.trials));
    // One more value-and-gradient call at the restored start.
    EXPECT_EQ(pr.steps.back(), 0.0);
    EXPECT_EQ(Problem::Gather(pr.x), start);
    EXPECT_EQ(Problem::Gather(pr.g), Vec(4, 1.0));
    EXPECT_TRUE(pr.values.empty());
  }
}

TEST(LBFGS, DegenerateGradientsEndAtOnce) {
  // A stationary start converges without a step (1/|g| would be infinite);
  // a gradient that is not a number gives no descent direction.
  Problem zero([](const Vec& x, Vec& g) { return g[0] = g[1] = 0.0, x[0]; }, {1.0, 2.0}, {2});
  EXPECT_EQ(zero.Run(AnalysisParameters()), kLBFGSConverged);
  EXPECT_EQ(zero.steps, Vec{0.0});
  EXPECT_EQ(zero.fx, 1.0);

  Problem nan([](const Vec&, Vec& g) { return g[0] = std::nan(""), g[1] = 1.0, 1.0; }, {1.0, 2.0}, {2});
  EXPECT_EQ(nan.Run(AnalysisParameters()), kLBFGSIncreaseGradient);
  EXPECT_EQ(nan.steps, (Vec{0.0, 0.0}));
}

TEST(LBFGS, ParameterChecksInTheirOrder) {
  struct Case {
    const char* what;
    std::function<void(LBFGSParameter&)> set;
    int n, status;
  } cases[] = {
      {"n", [](LBFGSParameter&) {}, 0, kLBFGSInvalidN},
      {"epsilon", [](LBFGSParameter& p) { p.epsilon = -1; }, 4, kLBFGSInvalidEpsilon},
      {"past", [](LBFGSParameter& p) { p.past = -1; }, 4, kLBFGSInvalidTestPeriod},
      {"delta", [](LBFGSParameter& p) { p.delta = -1; }, 4, kLBFGSInvalidDelta},
      {"min_step", [](LBFGSParameter& p) { p.min_step = -1; }, 4, kLBFGSInvalidMinStep},
      {"max_step", [](LBFGSParameter& p) { p.max_step = 1e-30; }, 4, kLBFGSInvalidMaxStep},
      {"ftol", [](LBFGSParameter& p) { p.ftol = -1; }, 4, kLBFGSInvalidFtol},
      {"wolfe = ftol", [](LBFGSParameter& p) { p.linesearch = 2, p.wolfe = p.ftol; }, 4, kLBFGSInvalidWolfe},
      {"wolfe 1", [](LBFGSParameter& p) { p.linesearch = 3, p.wolfe = 1.0; }, 4, kLBFGSInvalidWolfe},
      {"gtol", [](LBFGSParameter& p) { p.gtol = -1; }, 4, kLBFGSInvalidGtol},
      {"xtol", [](LBFGSParameter& p) { p.xtol = -1; }, 4, kLBFGSInvalidXtol},
      {"max_linesearch", [](LBFGSParameter& p) { p.max_linesearch = 0; }, 4, kLBFGSInvalidMaxLineSearch},
      {"orthantwise_c", [](LBFGSParameter& p) { p.orthantwise_c = -1; }, 4, kLBFGSInvalidOrthantwise},
      {"start", [](LBFGSParameter& p) { p.orthantwise_c = 1, p.linesearch = 2, p.orthantwise_start = 5; }, 4,
       kLBFGSInvalidOrthantwiseStart},
      {"end", [](LBFGSParameter& p) { p.orthantwise_c = 1, p.linesearch = 2, p.orthantwise_end = 5; }, 4,
       kLBFGSInvalidOrthantwiseEnd},
      {"linesearch", [](LBFGSParameter& p) { p.linesearch = 4; }, 4, kLBFGSInvalidLineSearch},
      {"orthant-wise needs 2", [](LBFGSParameter& p) { p.orthantwise_c = 1, p.linesearch = 1; }, 4,
       kLBFGSInvalidLineSearch},
      // linesearch is tested last: another fault is reported first.
      {"linesearch and xtol", [](LBFGSParameter& p) { p.linesearch = 4, p.xtol = -1; }, 4, kLBFGSInvalidXtol},
  };
  for (const Case& c : cases) {
    Problem pr(Rosenbrock, RosenbrockStart(4), {4});
    pr.n = c.n;
    LBFGSParameter p;
    c.set(p);
    const LBFGSParameter copy = p;
    const LBFGSCallbacks callbacks{Problem::Evaluate, Problem::Progress, 0};
    EXPECT_EQ(LBFGSMinimize(pr.n, pr.x, pr.g, &pr.fx, &pr, &p, callbacks), c.status) << c.what;
    EXPECT_TRUE(pr.steps.empty()) << c.what;
    EXPECT_EQ(p.orthantwise_end, copy.orthantwise_end) << c.what;  // the caller's block is not changed
  }
  // A null block is the defaults (line search 0).
  Vec minimum;
  Problem pr(Quadratic(6, &minimum), Vec(6, 0.0), {6});
  EXPECT_EQ(LBFGSMinimize(pr.n, pr.x, pr.g, nullptr, &pr, nullptr, {Problem::Evaluate, Problem::Progress, 0}),
            kLBFGSConverged);
}

TEST(LBFGS, AWorkspaceServesRunAfterRunLikeAFreshOne) {
  LBFGSWorkspace ws;
  Problem first(Rosenbrock, RosenbrockStart(12), {5, 7});
  Problem second(Rosenbrock, RosenbrockStart(12), {5, 7});
  LBFGSParameter p = AnalysisParameters();
  p.max_iterations = 20;
  const LBFGSCallbacks callbacks{Problem::Evaluate, Problem::Progress, 1};
  LBFGSMinimize(first.n, first.x, first.g, &first.fx, &first, &p, callbacks, &ws);
  // The same run again with the used workspace: an empty history.
  Problem reused(Rosenbrock, RosenbrockStart(12), {5, 7});
  LBFGSMinimize(reused.n, reused.x, reused.g, &reused.fx, &reused, &p, callbacks, &ws);
  second.Run(p, 1);
  EXPECT_EQ(reused.values, second.values);
  EXPECT_EQ(reused.values, first.values);
}
