// The L-BFGS optimiser of the analysis. It minimises
//   Q = S+ + S- + mu1 (F000+ - sum+) + mu2 (sum- - F000-) + lambda (wCONSTR - 1)
// over R, the densities being rho+ = R+^2 / m and rho- = -R-^2 / m, so each
// keeps its sign without bounds; between minimiser runs it moves 1/lambda
// towards CONSTR = 1 and mu1, mu2 towards the totals F000+ and F000-.
#include "mem/fit/lbfgsdriver.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "mem/fit/lbfgs.h"
#include "mem/memdata.h"
#include "mem/fit/rootsearch.h"
#include "mem/grid/threaddata.h"
#include "mem/fit/voxelkernels.h"

// ---- Slice kernels ----

double ThreadData::StepAndScaleGradient(bool minus, double* g, double lambda, double mu, double f000Slope,
                                        const double* grid) {
  const double* R = minus ? baseMinus.data : basePlus.data;
  const double s = minus ? -lambda : lambda;
  const double offset = s * f000Slope - mu;
  const int32_t* m = multiplicitiesOne ? nullptr : multiplicity;
  if (grid == nullptr) return ScaledGradientKernel(count, gradient.data, R, m, s, offset, g);
  if (gridCells != nullptr) return ScaledGradientKernelByCells(count, gridCells, R, m, s, offset, g);
  double sum = 0.0;
  for (const CellRun& run : cellRuns)
    sum += ScaledGradientKernel(run.length, grid + run.cell, R + run.index, m != nullptr ? m + run.index : nullptr, s,
                                offset, g + run.index);
  return sum;
}

void ThreadData::ScaleVariables(double plus, double minus) {
  const double rootPlus = std::sqrt(plus), rootMinus = std::sqrt(minus);
  for (int i = 0; i < count; ++i) {
    if (f000Plus != 0.0 && plus != 1.0) basePlus[i] *= rootPlus;
    if (f000Minus != 0.0 && minus != 1.0) baseMinus[i] *= rootMinus;
  }
}

void SubtractWeightedSum(int n, const int32_t* m, const double* v, double* total) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += m[i] * v[i];
  *total -= s;
}

// ---- Decisions ----

int LBFGSProgressAnswer(const LBFGSProgressFigures& f, bool* write) {
  *write = false;
  const double C = f.constr, G = f.gradRms, LN = f.lambda * f.dCdFNorm;
  if (std::fabs(C - 1.0) < 0.01 && G < f.epsilon * LN) return f.totalsOff < 1e-5 ? 1 : -1;
  if (G < 0.15 * LN && 0.15 * LN > f.stationarityRms && G < f.epsilon * LN * (1.0 + std::fabs(1.0 - C))) return -1;
  if (f.k >= 101 && C < 0.8) return -1;
  if (f.cycle >= f.maxCycles) return -997;
  *write = f.cycle % 500 == 0;
  return 0;
}

double UpdatedInverseLambda(double inverseLambda, double constr, double c, bool* updated) {
  const double r = 1.0 + (1.0 - c) * (0.6 * std::sqrt(constr) - 0.6);
  *updated = std::isfinite(r) && r > 0.0;
  if (!*updated) return inverseLambda;
  return r > 1.4 ? inverseLambda * 0.7142857142857143 : inverseLambda / r;
}

bool FitWatch::Stalled(double before, double after, double constr) {
  if (!(after > before)) {
    raises_.clear();
    return false;
  }
  raises_.push_back({before, constr});
  // The span opens at the latest stop at a fifth of lambda or below.
  auto open = raises_.rbegin();
  while (open != raises_.rend() && open->lambda > before / 5.0) ++open;
  if (open == raises_.rend()) return false;
  // CONSTR may rise while lambda is small, and fall back: only no change
  // at any stop of the span is a floor.
  for (auto mark = raises_.rbegin(); mark != open; ++mark)
    if (!(std::fabs(mark->constr - open->constr) < 1e-3 * open->constr)) return false;
  from = open->constr;
  fromLambda = open->lambda;
  to = constr;
  toLambda = before;
  return true;
}

std::string FitWatch::Message() const {
  // Changes below the printed digits are no change.
  char was[32], is[32], what[96], line[256];
  std::snprintf(was, sizeof was, "%g", from);
  std::snprintf(is, sizeof is, "%g", to);
  if (std::strcmp(was, is) == 0)
    std::snprintf(what, sizeof what, "stayed at %s", is);
  else
    std::snprintf(what, sizeof what, "%s from %s to %s", to < from ? "fell" : "rose", was, is);
  std::snprintf(line, sizeof line,
                "CONSTR %s while lambda grew from %E to %E: the fit no longer improves, and the L-BFGS optimization "
                "ends here.",
                what, fromLambda, toLambda);
  return line;
}

// ---- Callbacks ----

double LBFGSEvaluate(void* instance, VectorXDMP& /*x: the slices' variables*/, VectorXDMP& /*g: the analysis's*/,
                     int /*n*/, double step) {
  return static_cast<MEMData*>(instance)->Evaluate(step);
}

int LBFGSProgress(void* instance, const VectorXDMP& /*x*/, const VectorXDMP& /*g*/, double /*fx*/, double xnorm,
                  double gnorm, double step, int /*n*/, int k, int /*ls*/) {
  return static_cast<MEMData*>(instance)->OnLBFGSProgress(xnorm, gnorm, step, k);
}

// ---- Objective and gradient ----

double MEMData::Evaluate(double step) {
  StartPhases();
  if (step >= 0.0) {
    ++evaluations;
    EvaluateObjective(0);
    const double lambda = 1.0 / multipliers[0];
    objective = entropy[0] + entropy[1] + multipliers[1] * (f000[0] - densitySum[0]) +
                multipliers[2] * (densitySum[1] - f000[1]) + lambda * (wconstr - 1.0);
  }
  if (step <= 0.0) ComputeGradient();
  return objective;
}

void MEMData::ComputeGradient() {
  // dC/drho stays on the FFT grid, and the gradient kernel reads it there:
  // one pass over the voxels instead of a gather and a pass.
  const bool defer = deferGradientGather;
  deferGradientGather = true;
  BackTransformGradient();
  deferGradientGather = defer;
  const double* grid = gradientOnGrid ? static_cast<const double*>(fftReal) : nullptr;
  gradientOnGrid = false;
  const double lambda = 1.0 / multipliers[0];
  const double mu1 = multipliers[1], mu2 = multipliers[2];
  // The derivative of the F000 term of wCONSTR, per unit of each total.
  const double slopePlus = 2.0 * (densitySum[0] - f000[0]) * meanWOverSigma2;
  const double slopeMinus = 2.0 * (densitySum[1] - f000[1]) * meanWOverSigma2;
  const double sum = SumOverSlices<1>([&](ThreadData& s, int t, double* squares) {
    if (s.f000Plus != 0.0)
      *squares += s.StepAndScaleGradient(false, GradientPart(t, false), lambda, mu1, slopePlus, grid);
    if (s.f000Minus != 0.0)
      *squares += s.StepAndScaleGradient(true, GradientPart(t, true), lambda, mu2, slopeMinus, grid);
  })[0];
  stationarityRms = std::sqrt(sum / nvox);
  MarkPhase(kPhaseGradient);
}

// ---- Progress ----

int MEMData::OnLBFGSProgress(double xnorm, double gnorm, double step, int k) {
  ++cycle;
  gradRms = 4.0 * gnorm / xnorm;
  const double C = constr, L = 1.0 / multipliers[0], N = dCdFNorm, eps = condition.epsilon;
  const double D = f000[0] - f000[1];
  const double dPlus = f000[0] - densitySum[0], dMinus = f000[1] - densitySum[1];
  std::printf(" CYCLE %d: step = %13.6E  <dQ/dR> = %13.6E   Epsiron = %13.6E\n", cycle, step, gradRms,
              std::fmin(L * (1.0 + std::fabs(1.0 - C)) * eps * N, 0.15 * L * N));
  std::printf("    mu1 = %13.6E  dq+ = %13.6E  mu2 = %13.6E  dq- = %13.6E\n", multipliers[1], dPlus, multipliers[2],
              dMinus);
  std::printf(" CONSTR = %13.6E    Q = %13.6E    S = %13.6E; %13.6E\n", C, -objective / D, -entropy[0] / D,
              -entropy[1] / D);
  std::printf(" Lambda = %13.6E   RF =  %-12.6f  wRF =  %-12.6f\n\n", L, rf, wrf);

  const LBFGSProgressFigures figures{C,   gradRms, L, N, eps, stationarityRms, (std::fabs(dPlus) + std::fabs(dMinus)) / D,
                                     k,   cycle,   condition.maxCycles};
  bool write = false;
  const int answer = LBFGSProgressAnswer(figures, &write);
  if (write) {
    // Intermediate result files. The finish writes f' over g, which the
    // minimiser goes on using: it is kept aside meanwhile.
    lambda1 = L;
    if (savedGradient.PartCount() != g.PartCount()) savedGradient.ResizeLike(g);
#pragma omp parallel num_threads(threadCount)
    savedGradient.Assign(g);
    ForEachSlice([](ThreadData& s) { s.DensitiesFromVariables(); });
    ComputeStructureFactors(1);
    intermediateResults = true;
    FinishMEM();
    intermediateResults = false;
#pragma omp parallel num_threads(threadCount)
    g.Assign(savedGradient);
  }
  return answer;
}

// ---- The driver ----

void MEMData::RescaleToTotals() {
  double factor[2] = {1.0, 1.0};
  for (int sign = 0; sign < 2; ++sign) {
    if (f000[sign] == 0.0) continue;
    const double q = f000[sign] / densitySum[sign];
    if (std::isfinite(q) && q > 0.0)
      factor[sign] = q;
    else
      std::printf("The %s density sums to %g: it cannot be scaled to F000 = %g and is left as it is.\n",
                  sign == 0 ? "positive" : "negative", densitySum[sign], f000[sign]);
  }
  ForEachSlice([&factor](ThreadData& s) { s.ScaleVariables(factor[0], factor[1]); });
  // The scaled densities and f' at them into g.
  TransformEntropyGradient();
  const auto [dPlus, dMinus] = SumOverSlices<2>([&](const ThreadData& s, int t, double* sum) {
    if (s.f000Plus != 0.0) SubtractWeightedSum(s.count, s.multiplicity, GradientPart(t, false), &sum[0]);
    if (s.f000Minus != 0.0) SubtractWeightedSum(s.count, s.multiplicity, GradientPart(t, true), &sum[1]);
  });
  multipliers[1] = (multipliers[1] - dPlus / nvox) / 2.0;
  multipliers[2] = (multipliers[2] - dMinus / nvox) / 2.0;
  if (condition.weightD == -2.0) {
    RefitWeightsFromEntropyGradient();
    EvaluateConstraints();
  }
}

void StartLBFGSVariables(MEMData& d) {
  d.ForEachSlice([](ThreadData& s) {
    for (int sign = 0; sign < 2; ++sign) {
      if ((sign == 0 ? s.f000Plus : s.f000Minus) == 0.0) continue;
      double* v = sign == 0 ? s.basePlus.data : s.baseMinus.data;
      for (int i = 0; i < s.count; ++i) v[i] = std::sqrt(std::fabs(s.multiplicity[i] * v[i]));
    }
  });
  d.variablesHoldRoots = true;
  if (d.dCdFNorm > 0.0 && std::isfinite(d.dCdFNorm)) d.multipliers[0] = d.dCdFNorm;
}

void MEMData::RunLBFGS() {
  StartLBFGSVariables(*this);
  std::printf("start lbfgs optimization\n");

  if (!(dCdFNorm > 0.0 && std::isfinite(dCdFNorm))) {
    // 1/lambda starts at |dC/dF|: without a constraint gradient there is
    // nothing to set it from, and nothing to fit.
    std::printf("The constraint gradient |dC/dF| is %g at the start densities: no L-BFGS optimization is run.\n",
                dCdFNorm);
    runEnd = RunEnd::kNoGradient;
    lambda1 = 1.0 / multipliers[0];
    ComputeStructureFactors(1);
    return;
  }

  if (condition.restart == 1) {
    // The constraint and its gradient under the refitted weights: the root
    // search needs the voxel gradient of the weights the run goes on with.
    RefitWeightsFromEntropyGradient();
    EvaluateConstraints();
    BackTransformGradient();
    if (dCdFNorm > 0.0 && std::isfinite(dCdFNorm)) multipliers[0] = dCdFNorm;
    lambda1 = 1.0;
    // mu of each sign: the mean of f' over the cell, sum m f' / nvox.
    const double a = condition.entropyA, b = condition.entropyB, c = condition.entropyC;
    const auto [dPlus, dMinus] = SumOverSlices<2>([&](ThreadData& s, int t, double* sum) {
      double S = 0.0, sigma = 0.0;  // not used here
      for (int sign = 0; sign < 2; ++sign) {
        if ((sign == 0 ? s.f000Plus : s.f000Minus) == 0.0) continue;
        double* gp = GradientPart(t, sign == 1);
        if (sign == 0) {
          s.GeneralizedEntropyPlus(gp, &S, &sigma, a, b, c);
          SubtractWeightedSum(s.count, s.multiplicity, gp, &sum[0]);
        } else {
          s.GeneralizedEntropyMinus(gp, &S, &sigma, a, b, c);
          SubtractWeightedSum(s.count, s.multiplicity, gp, &sum[1]);
        }
      }
    });
    multipliers[1] = -dPlus / nvox;
    multipliers[2] = -dMinus / nvox;
    // The lambda equation ln Z(lambda) = t holds at the solution with t the
    // cell mean of -ln(rho / p): -f' without its constant 1 - b (with it the
    // equation has no positive root).
    lambdaTargets[0] = f000[0] != 0.0 ? dPlus / nvox + (1.0 - b) : 0.0;
    lambdaTargets[1] = f000[1] != 0.0 ? dMinus / nvox + (1.0 - b) : 0.0;
    double lambda = lambda1;
    FindRoot(*this, &lambda);
    if (std::isfinite(lambda) && lambda > 0.0) {
      lambda1 = lambda;
      multipliers[0] = 1.0 / lambda;
    } else {
      std::printf("The root search gave no usable Lagrange multiplier (lambda = %g); 1/lambda starts at |dC/dF|.\n",
                  lambda);
    }
  }

  LBFGSParameter parameters;
  parameters.SetDefaults();
  parameters.m = 6;
  parameters.linesearch = 1;
  const LBFGSCallbacks callbacks{LBFGSEvaluate, LBFGSProgress, threadCount};
  LBFGSWorkspace workspace;  // shared by the runs, so a restart allocates nothing

  FitWatch fit;
  int before = cycle;
  // 1/lambda of the latest run that took a step: the densities' own. The
  // update after a stop belongs to the next run, and is undone when that
  // run never comes or takes no step.
  double densitiesInverse = multipliers[0];
  int status = LBFGSMinimize(nasym, x, g, &objective, this, &parameters, callbacks, &workspace);
  // Status 1 is the progress answer of convergence; every other way out of
  // the loop below is the cycle limit, a run without a step or a fit that
  // no longer improves.
  runEnd = RunEnd::kCycleLimit;
  while (status <= 0) {
    std::printf("L-BFGS optimization terminated with status code = %d\n", status);
    if (cycle == before) {
      // A run that accepted no step leaves everything as it was: another
      // one would stop in the same way.
      std::printf("No step could be taken from the current densities: the L-BFGS optimization ends here.\n");
      runEnd = RunEnd::kNoStep;
      break;
    }
    densitiesInverse = multipliers[0];
    if (status == -1) RescaleToTotals();
    if (status == 0 || status == -1) {
      bool updated = false;
      const double lambdaBefore = 1.0 / multipliers[0];
      multipliers[0] = UpdatedInverseLambda(multipliers[0], constr, condition.entropyC, &updated);
      if (!updated)
        std::printf("The multiplier update factor is not positive at CONSTR = %g (c = %g): lambda stays %E.\n",
                    constr, condition.entropyC, 1.0 / multipliers[0]);
      if (fit.Stalled(lambdaBefore, 1.0 / multipliers[0], constr)) {
        std::printf("%s\n", fit.Message().c_str());
        runEnd = RunEnd::kNoProgress;
        break;
      }
    }
    if (cycle >= condition.maxCycles) break;
    before = cycle;
    status = LBFGSMinimize(nasym, x, g, &objective, this, &parameters, callbacks, &workspace);
  }
  if (status == 1)
    runEnd = RunEnd::kConverged;
  else
    multipliers[0] = densitiesInverse;
  runEndCycle = cycle;
  lambda1 = 1.0 / multipliers[0];
  // The minimiser's evaluations leave the densities on the grid only.
  ForEachSlice([](ThreadData& s) { s.DensitiesFromVariables(); });
  ComputeStructureFactors(1);
}
