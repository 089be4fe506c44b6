#include "mem/fit/rootsearch.h"

#include <cmath>
#include <cstdio>

#include "crystal/linalg.h"
#include "mem/memdata.h"
#include "mem/grid/threaddata.h"

namespace {

constexpr double kTolerance = 1e-4;
constexpr double kGolden = 0.3819660112501051;  // (3 - sqrt 5) / 2

}  // namespace

void ThreadData::PartitionSums(double lambda, double* zPlus, double* zMinus) const {
  for (int sign = 0; sign < 2; ++sign) {
    const double f000 = sign == 0 ? f000Plus : f000Minus;
    if (f000 == 0.0) continue;
    const double* prior = sign == 0 ? priorPlus : priorMinus;
    const double k = -lambda * (std::signbit(f000) ? -1.0 : 1.0);
    double z = 0.0;
    for (int i = 0; i < count; ++i) z += multiplicity[i] * prior[i] * std::exp(k * gradient[i]);
    *(sign == 0 ? zPlus : zMinus) += z / f000;
  }
}

double MEMData::LambdaEquation(double lambda) {
  const auto [zPlus, zMinus] =
      SumOverSlices<2>([lambda](const ThreadData& s, int, double* sum) { s.PartitionSums(lambda, &sum[0], &sum[1]); });
  double value = 0.0;
  if (f000[0] != 0.0) value += std::log(std::fabs(zPlus)) - lambdaTargets[0];
  if (f000[1] != 0.0) value += std::log(std::fabs(zMinus)) - lambdaTargets[1];
  return value;
}

double FindRoot(MEMData& data, double* x) {
  return FindRoot([&data](double lambda) { return data.LambdaEquation(lambda); }, x);
}

double FindRoot(const std::function<double(double)>& F, double* x) {
  int evaluations = 0;
  // Any evaluated point within the tolerance is the result, wherever the
  // search met it (a bracketing or pull-in step may land on the root).
  bool found = false;
  double xFound = 0.0, fFound = 0.0;
  auto f = [&](double v) {
    ++evaluations;
    const double value = F(v);
    if (!found && std::fabs(value) < kTolerance) found = true, xFound = v, fFound = value;
    return value;
  };
  auto limitReached = [&] { return evaluations >= kRootSearchEvaluationLimit; };
  auto spent = [&] { return found || limitReached(); };
  double x2 = *x, f2 = f(x2);
  // The result: a point without a finite value is no result.
  auto finish = [&](double r, double fr) {
    if (found) r = xFound, fr = fFound;
    *x = std::isfinite(fr) ? r : std::nan("");
    return *x;
  };
  if (found) return finish(x2, f2);

  double x1 = x2 / 4.0, f1 = f(x1);
  if (found) return finish(x1, f1);
  double x3 = 4.0 * x2, f3 = f(x3);
  // Downward while the lower point is better with the same sign.
  while (!spent() && (!std::isfinite(f2) || (std::fabs(f1) < std::fabs(f2) && f1 * f2 > 0.0))) {
    x3 = x2, f3 = f2;
    x2 = x1, f2 = f1;
    x1 /= 4.0;
    f1 = f(x1);
  }
  // Upward while the upper point is better with the same sign.
  while (!spent() && std::isfinite(f3) && std::fabs(f3) < std::fabs(f2) && f2 * f3 > 0.0) {
    x1 = x2, f1 = f2;
    x2 = x3, f2 = f3;
    x3 *= 4.0;
    f3 = f(x3);
  }
  // Pull an upper point without a finite value in towards x2. A finite
  // upper point better than x2 with the same sign moves the triple up, the
  // last point without a finite value becoming the upper one again, so
  // that x1 < x2 < x3 holds throughout.
  double xInf = x3, fInf = f3;
  while (!spent() && (!std::isfinite(f3) || (std::fabs(f3) < std::fabs(f2) && f2 * f3 > 0.0))) {
    if (std::isfinite(f3)) {
      x1 = x2, f1 = f2;
      x2 = x3, f2 = f3;
      x3 = xInf, f3 = fInf;
      continue;
    }
    xInf = x3, fInf = f3;
    const double xn = x2 + (x3 - x2) / 4.0, fn = f(xn);
    if (!std::isfinite(fn)) {
      x3 = xn, f3 = fn;
      continue;
    }
    if (std::fabs(x3 - x2) < std::fabs(kTolerance * x3)) break;
    x3 = xn, f3 = fn;
  }

  // Refinement.
  while (std::fabs(f2) > kTolerance && !spent()) {
    if (std::fabs(f1 - f2) <= std::fabs(kTolerance * f1) || std::fabs(f3 - f2) <= std::fabs(kTolerance * f3) ||
        std::fabs(x3 - x2) <= std::fabs(kTolerance * x3) || std::fabs(x2 - x1) <= std::fabs(kTolerance * x2))
      break;
    const double xs[3] = {x1, x2, x3}, fs[3] = {f1, f2, f3};
    double a, b, c;
    FitParabola(xs, fs, &a, &b, &c);
    // A point beyond the bracket, or none at all (a degenerate parabola).
    auto outside = [&](double v) {
      return !std::isfinite(v) || (v - x2) / (x1 - x2) >= 1.0 || (v - x2) / (x3 - x2) >= 1.0;
    };
    const double disc = b * b - 4.0 * a * c;
    double xn;
    if (disc < 0.0) {
      xn = -b / (2.0 * a);
      if (outside(xn)) {
        std::printf("Oops! Something is wrong! (d<0)\n");
        return finish(x2, f2);
      }
    } else {
      // The roots as q / a and c / q: on a nearly straight stretch (a ~ 0)
      // the textbook form loses the root near the points to cancellation,
      // while c / q tends to the secant's root -c / b.
      const double q = -0.5 * (b + std::copysign(std::sqrt(disc), b));
      const double byA = q / a, byQ = q != 0.0 ? c / q : -c / b;
      // The order of trial stays that of -(b + sqrt D) / 2a, then (-b + sqrt D) / 2a.
      xn = b >= 0.0 ? byA : byQ;
      if (outside(xn)) xn = b >= 0.0 ? byQ : byA;
      if (outside(xn)) {
        std::printf("Oops! Something is wrong! (d>=0)\n");
        return finish(x2, f2);
      }
    }
    const double fn = f(xn);
    if (found) return finish(xn, fn);
    // The new point lies on the side of x1 or of x3; no better than x2
    // (same sign) it becomes that end, else x2 moves to the other end.
    const bool sideOfX1 = std::fabs(xn) < std::fabs(x2);
    double& xNear = sideOfX1 ? x1 : x3;
    double& fNear = sideOfX1 ? f1 : f3;
    double& xFar = sideOfX1 ? x3 : x1;
    double& fFar = sideOfX1 ? f3 : f1;
    if ((fn - f2) / (fNear - f2) >= 1.0) return finish(x2, f2);
    if (fNear * fn > 0.0 && fn * f2 > 0.0 && std::fabs(fn) >= std::fabs(f2)) {
      xNear = xn, fNear = fn;
    } else {
      xFar = x2, fFar = f2;
      x2 = xn, f2 = fn;
    }
    if (f1 * f2 > 0.0 && f2 * f3 > 0.0 && !spent()) {
      // No sign change among the three: a golden-section step into the wider side.
      const bool towardsX1 = std::fabs(x1 - x2) > std::fabs(x2 - x3);
      const double xg = x2 + kGolden * ((towardsX1 ? x1 : x3) - x2), fg = f(xg);
      double& xOuter = towardsX1 ? x1 : x3;
      double& fOuter = towardsX1 ? f1 : f3;
      if (std::fabs(fg) > std::fabs(f2)) {
        xOuter = xg, fOuter = fg;
      } else {
        // The old best lies beyond xg, on the other side.
        double& xOther = towardsX1 ? x3 : x1;
        double& fOther = towardsX1 ? f3 : f1;
        xOther = x2, fOther = f2;
        x2 = xg, f2 = fg;
      }
    }
  }
  if (!found && limitReached() && !(std::fabs(f2) <= kTolerance))
    std::printf("The root search stopped after %d evaluations at lambda = %g (F = %g).\n", evaluations, x2, f2);
  return finish(x2, f2);
}
