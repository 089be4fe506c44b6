// MEM start, the ZSPA iteration and the finish of every analysis.
#include "mem/fit/zspa.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <utility>

#include "crystal/blas.h"
#include "crystal/reflection.h"
#include "mem/fit/constraints.h"
#include "mem/fit/voxelkernels.h"
#include "mem/grid/threaddata.h"
#include "mem/input/console.h"
#include "mem/memdata.h"

namespace {

// Consecutive rejected steps after which the iteration gives up: lambda has
// then been halved to 2^-100 of its value, so no step can succeed.
constexpr int kMaxRejections = 100;

// ZSPA's one convergence test, of the start densities and of every accepted
// cycle: CONSTR within 1e-5 of 1, or below it.
bool ZSPAConverged(double constr) { return constr - 1.0 <= 1.0e-5; }

}  // namespace

// ---- Slice kernels ----

void ThreadData::UpdateDensitiesExp(double lambda, double* sumPlus, double* sumMinus, double scalePlus,
                                    double scaleMinus) {
  const double c = std::fabs(f000Plus) + std::fabs(f000Minus);
  // Each part keeps the side of its F000 (and of its flat start).
  if (f000Plus != 0.0)
    *sumPlus += ExpStepKernel(count, basePlus.data, scalePlus, gradient.data, -lambda * f000Plus, 1.0 / c,
                              multiplicitiesOne ? nullptr : multiplicity, f000Plus > 0.0, rhoPlus.data);
  if (f000Minus != 0.0)
    *sumMinus += ExpStepKernel(count, baseMinus.data, scaleMinus, gradient.data, -lambda * f000Minus, 1.0 / c,
                               multiplicitiesOne ? nullptr : multiplicity, f000Minus > 0.0, rhoMinus.data);
}

void ThreadData::ScaleDensities(double a, double b, double* sumPlus, double* sumMinus) {
  const bool plusPositive = f000Plus > 0.0, minusPositive = f000Minus > 0.0;
  // An absent sign holds zeros, so its term is left out of rhoTotal (the
  // same values, one stream less). The scaling may take a density below the
  // smallest normal double again.
  double sp = 0.0, sm = 0.0;
  if (f000Plus != 0.0 && f000Minus != 0.0) {
    for (int i = 0; i < count; ++i) {
      rhoPlus[i] = KeepOffZero(rhoPlus[i] * a, plusPositive);
      rhoMinus[i] = KeepOffZero(rhoMinus[i] * b, minusPositive);
      rhoTotal[i] = rhoMinus[i] + rhoPlus[i];
      sp += multiplicity[i] * rhoPlus[i];
      sm += multiplicity[i] * rhoMinus[i];
    }
  } else {
    VectorXD& rho = f000Minus != 0.0 ? rhoMinus : rhoPlus;
    const double factor = f000Minus != 0.0 ? b : a;
    const bool positive = f000Minus != 0.0 ? minusPositive : plusPositive;
    double s = 0.0;
    for (int i = 0; i < count; ++i) {
      rho[i] = KeepOffZero(rho[i] * factor, positive);
      rhoTotal[i] = rho[i];
      s += multiplicity[i] * rho[i];
    }
    (f000Minus != 0.0 ? sm : sp) = s;
  }
  if (f000Plus != 0.0) *sumPlus += sp;
  if (f000Minus != 0.0) *sumMinus += sm;
}

void ThreadData::SwapDensityBuffers() {
  if (f000Plus != 0.0) {
    std::swap(rhoPlus.data, basePlus.data);
    std::swap(rhoPlus.n, basePlus.n);
  }
  if (f000Minus != 0.0) {
    std::swap(rhoMinus.data, baseMinus.data);
    std::swap(rhoMinus.n, baseMinus.n);
  }
}

void ThreadData::Entropy(double* sPlus, double* sMinus) const {
  for (int sign = 0; sign < 2; ++sign) {
    const double f000 = sign == 0 ? f000Plus : f000Minus;
    if (f000 == 0.0) continue;
    const VectorXD& rho = sign == 0 ? rhoPlus : rhoMinus;
    const double* prior = sign == 0 ? priorPlus : priorMinus;
    double s = 0.0;
    for (int i = 0; i < count; ++i) s += multiplicity[i] * rho[i] * std::log(rho[i] / prior[i]);
    *(sign == 0 ? sPlus : sMinus) += (std::signbit(f000) ? -1.0 : 1.0) * s;
  }
}

void ThreadData::RestoreBaseDensities() {
  if (f000Plus != 0.0) BlasDcopy(count, basePlus.data, rhoPlus.data);
  if (f000Minus != 0.0) BlasDcopy(count, baseMinus.data, rhoMinus.data);
}

void AddWeightedSquaredDeviation(int n, const int32_t* m, double* acc, const double* v, double a) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += m[i] * (v[i] - a) * (v[i] - a);
  *acc += s;
}

// ---- MEM start ----

void MEMData::UpdateDensitySums() {
  const std::array<double, 2> total = SumOverSlices<2>([](const ThreadData& s, int, double* sum) {
    double sp = 0.0, sm = 0.0;
    for (int i = 0; i < s.count; ++i) {
      if (s.f000Plus != 0.0) sp += s.multiplicity[i] * s.rhoPlus[i];
      if (s.f000Minus != 0.0) sm += s.multiplicity[i] * s.rhoMinus[i];
    }
    sum[0] = sp;
    sum[1] = sm;
  });
  densitySum[0] = total[0];
  densitySum[1] = total[1];
}

void MEMData::PrepareMEM(double* t0) {
  lapTimer = StopwatchLap;
  lapStart = t0;

  const int nAll = ReflectionCount();
#pragma omp parallel for schedule(static) num_threads(threadCount)
  for (int r = 0; r < nAll; ++r) {
    auto* sf = reflections.Get<StructureFactorORVA>(r);
    sf->weight = 1.0;
    sf->residualR = sf->residualI = sf->residualSqR = sf->residualSqI = 0.0;
  }

  if (condition.weightD == -2.0) FitInitialWeightParameters();
  if (condition.weightD >= 0.0) {
    condition.weightParams[1] = 2.0 * condition.weightD;
    condition.weightParams[2] = 1.0;
  }
  ApplyReflectionWeights();

  SetUpGrid();
  BuildFFTIndexMap();

  if (multipliers.n != 3) multipliers.Resize(3);
  multipliers[0] = 1.0;
  multipliers[1] = 0.0;
  multipliers[2] = 0.0;

  // The variables are the slices' own base buffers, shared with them.
  x.parts.ReleaseAll();
  x.offsets.clear();
  const int T = threadData.Size();
  if (f000[0] != 0.0)
    for (int t = 0; t < T; ++t) x.AddMemberPart(&threadData.Get<ThreadData>(t)->basePlus);
  if (f000[1] != 0.0)
    for (int t = 0; t < T; ++t) x.AddMemberPart(&threadData.Get<ThreadData>(t)->baseMinus);
  g.ResizeLike(x);

  constraints.ReleaseAll();
  for (int order = 2; order <= 16; order += 2) {
    auto* c = new Constraint;
    c->InitOrder(order, nForbidden, nIsolated, nGroupedRefl, nGroups, nvox);
    constraints.Add(c);
  }

  for (double& d : rfDenominators) d = 0.0;
  for (int r = nForbidden; r < nForbidden + nIsolated; ++r) {
    const auto* sf = reflections.Get<StructureFactorORVA>(r);
    if (fRealFactor == 2) {
      rfDenominators[0] += std::fabs(sf->fObsR);
      rfDenominators[1] += (sf->fObsR * sf->invSigma) * (sf->fObsR * sf->invSigma);
    } else {
      const double f2 = sf->fObsR * sf->fObsR + sf->fObsI * sf->fObsI;
      rfDenominators[0] += std::sqrt(f2);
      rfDenominators[1] += sf->invSigma * sf->invSigma * f2;
    }
  }
  for (int gIndex = 0; gIndex < nGroups; ++gIndex) {
    rfDenominators[2] += std::fabs(groupFobs[gIndex]);
    rfDenominators[3] += (groupFobs[gIndex] * groupInvSigma[gIndex]) * (groupFobs[gIndex] * groupInvSigma[gIndex]);
  }

  reflectionMultiplicity.resize(static_cast<std::size_t>(ObservedCount()));
#pragma omp parallel for schedule(static) num_threads(threadCount)
  for (int r = 0; r < ObservedCount(); ++r)
    reflectionMultiplicity[static_cast<std::size_t>(r)] =
        static_cast<double>(reflections.Get<StructureFactor>(r)->Multiplicity());

  // Cycle 0, with the sums of the start densities (flat, prior or restart).
  UpdateDensitySums();
  ComputeStructureFactors(0);
  EvaluateConstraints();
  BackTransformGradient();
  initialStats[0] = rf;
  initialStats[1] = wrf;
  initialStats[2] = constr;
  initialStats[3] = conf;
  initialStats[4] = cong;
  std::printf(" CYCLE %d:\n", 0);
  std::printf(" CONSTR = %15.7E CONF = %15.7E CONG = %15.7E\n", constr, conf, cong);
  std::printf("  DELTA = %15.7E   RF = %15.6f  wRF = %15.6f\n\n", 0.0, rf, wrf);
  StopwatchLap(t0, &prepMillis);
}

bool MEMData::StartGradientVanishes() {
  if (!(constr - 1.0 > 1.0e-5)) return false;
  // MEM(F) groups only: a group value has no gradient where it is 0, and at
  // a uniform start every calculated value is 0 up to rounding, which would
  // be all that steers the run.
  if (condition.memIMode == 0 && nForbidden == 0 && nIsolated == 0 && nGroups > 0) {
    const double noise = 1e-10 * (std::fabs(f000[0]) + std::fabs(f000[1]));
    bool flat = true;
    for (int gIndex = 0; gIndex < nGroups && flat; ++gIndex) flat = std::fabs(groupFcalc[gIndex]) <= noise;
    if (flat) return true;
  }
  double largest = 0.0;
  const int T = threadData.Size();
#pragma omp parallel for schedule(static, 1) num_threads(threadCount) reduction(max : largest)
  for (int t = 0; t < T; ++t) {
    const ThreadData& s = *threadData.Get<ThreadData>(t);
    for (int i = 0; i < s.count; ++i) largest = std::max(largest, std::fabs(s.gradient[i]));
  }
  return largest == 0.0;
}

void MEMData::RunMEM() {
  cycle = 0;
  runEnd = RunEnd::kNoOptimiser;
  runEndCycle = 0;
  intermediateResults = false;
  lastWholeWriteCycle = -1;
  const bool optimiser = condition.algorithm == 0 || condition.algorithm == 1;
  // With no gradient no step changes the densities: every cycle would be
  // accepted with DELTA 0 up to the cycle limit.
  if (optimiser && StartGradientVanishes()) {
    runEnd = RunEnd::kNoGradient;
    std::printf("\nThe analysis cannot start: the constraint has no gradient at the start densities.\n");
    if (condition.memIMode == 0 && nIsolated == 0 && nGroups > 0)
      std::printf("The data set holds only groups of overlapping reflections, and no isolated observed\n"
                  "reflection gives a gradient: a group whose calculated structure factors are all 0, as at\n"
                  "a uniform start, has none. Isolated reflections, or prior or restart densities, are needed.\n");
    else
      std::printf("No observed reflection gives a gradient on this grid.\n");
    std::printf("No result files were written.\n");
    // The run ends without its results, so it fails.
    unwrittenResults = 1;
    return;
  }
  if (condition.algorithm == 1)
    RunLBFGS();
  else if (condition.algorithm == 0)
    RunZSPA(condition.maxCycles);
  // However the optimiser stopped, a constraint that is not a number is why.
  if (optimiser && runEnd != RunEnd::kConverged && (!std::isfinite(constr) || std::isnan(wconstr)))
    runEnd = RunEnd::kNotFinite;
  FinishMEM();
}

// ---- ZSPA ----

bool MEMData::ZSPATrial(double lambda) {
  ++evaluations;
  const int T = threadData.Size();
  PartialSums<2> sums(T);  // of the trial densities, per sign
  double sPlus = 0.0, sMinus = 0.0;
  const double bPlus = baseScale[0], bMinus = baseScale[1];
  bool finite = false;
  StartPhases();
  // One region: the sums of the trial densities give their scale factors,
  // and the densities reach the grid (or the slices' partial structure
  // factors) scaled on the way; they stay unscaled in the slices.
  const double* pendingGradient = gradientOnGrid ? static_cast<double*>(fftReal) : nullptr;
#pragma omp parallel num_threads(threadCount)
  {
#pragma omp for schedule(static, 1)
    for (int k = 0; k < T; ++k) {
      ThreadData* s = threadData.Get<ThreadData>(k);
      if (pendingGradient != nullptr) s->GatherGradient(pendingGradient);
      s->UpdateDensitiesExp(lambda, &sums[k][0], &sums[k][1], bPlus, bMinus);
    }
    MarkPhaseInRegion(kPhaseTrial);
    // Every thread forms the same totals.
    const std::array<double, 2> total = sums.Totals();
    const bool ok = std::isfinite(total[0]) && std::isfinite(total[1]);
    if (ok) {
      const double a = f000[0] / total[0], b = f000[1] / total[1];
      if (f000[0] != 0.0 && f000[1] != 0.0)
        LoadDensitiesInRegion(1, &ThreadData::rhoPlus, a, &ThreadData::rhoMinus, b);
      else if (f000[1] != 0.0)
        LoadDensitiesInRegion(1, &ThreadData::rhoMinus, b, nullptr, 0.0);
      else
        LoadDensitiesInRegion(1, &ThreadData::rhoPlus, a, nullptr, 0.0);
    }
#pragma omp master
    {
      finite = ok;
      sPlus = total[0];
      sMinus = total[1];
    }
  }
  gradientOnGrid = false;
  if (!finite) return false;
  trialScale[0] = f000[0] / sPlus;
  trialScale[1] = f000[1] / sMinus;
  // The scaled densities sum to F000 by construction.
  densitySum[0] = f000[0] != 0.0 ? trialScale[0] * sPlus : 0.0;
  densitySum[1] = f000[1] != 0.0 ? trialScale[1] * sMinus : 0.0;
  StructureFactorsFromLoadedDensities(1);
  EvaluateConstraints();
  MarkPhase(kPhaseConstraints);
  return true;
}

void MEMData::ZSPAAccept() {
  // The trial densities become the base densities: a pointer exchange per slice.
  for (int t = 0; t < threadData.Size(); ++t) threadData.Get<ThreadData>(t)->SwapDensityBuffers();
  std::swap(trialScale, baseScale);
  BackTransformGradient();
}

void MEMData::ApplyZSPAScales() {
  const double a = trialScale[0], b = trialScale[1], ba = baseScale[0], bb = baseScale[1];
  const std::array<double, 2> total = SumOverSlices<2>([=](ThreadData& s, int, double* sum) {
    s.ScaleDensities(a, b, &sum[0], &sum[1]);
    if (s.f000Plus != 0.0) BlasDscal(s.count, ba, s.basePlus.data);
    if (s.f000Minus != 0.0) BlasDscal(s.count, bb, s.baseMinus.data);
  });
  densitySum[0] = total[0];
  densitySum[1] = total[1];
  trialScale[0] = trialScale[1] = baseScale[0] = baseScale[1] = 1.0;
}

void MEMData::RunZSPA(int maxCycles) {
  double& lambda = condition.lambda;
  const float t = condition.lambdaCoef;
  const float onePlusT = 1.0f + t;
  double prevW = wconstr, prevC = constr;
  cycle = 1;
  double limit = 1.0e16;
  int halvings = 0;
  double deltaW = 0.0, deltaC = 0.0;
  bool converged = false;
  trialScale[0] = trialScale[1] = baseScale[0] = baseScale[1] = 1.0;
  // An accepted step's gradient reaches the slices in the next trial's region.
  deferGradientGather = true;

  runEnd = RunEnd::kCycleLimit;
  // The start densities may meet the test already (a restart of a converged
  // run): cycle 0, the start, is then the converged one.
  if (maxCycles >= 2 && ZSPAConverged(constr) && !std::isnan(wconstr)) {
    converged = true;
    runEnd = RunEnd::kConverged;
    cycle = 0;
  }
  while (!converged && maxCycles >= 2 && cycle < maxCycles) {
    // A CONSTR that is not a number, of a step that was accepted, ends the
    // iteration.
    if (std::isnan(constr) && !std::isnan(wconstr)) {
      runEnd = RunEnd::kNotFinite;
      break;
    }

    const bool failed = !ZSPATrial(lambda);
    if (!failed) {
      deltaW = wconstr - prevW;
      deltaC = constr - prevC;
    }

    if (failed || std::min(deltaW, deltaC) > 0.0 || std::isnan(wconstr)) {
      if (halvings == 0) limit = lambda;
      lambda *= 0.5;
      std::printf("A new value of lambda has been determined. (lambda=%E)\n", lambda);
      ++halvings;
      if (halvings >= kMaxRejections) {
        std::printf("The iteration was stopped: %d steps in a row were rejected (lambda=%E).\n", halvings, lambda);
        runEnd = RunEnd::kRejections;
        break;
      }
      continue;
    }

    converged = ZSPAConverged(constr);
    if (cycle % 10 == 0 || converged) {
      std::printf(" CYCLE %d: Lambda=%E\n", cycle, lambda);
      std::printf(" CONSTR = %13.6E  CONF = %13.6E  CONG = %13.6E\n", constr, conf, cong);
      std::printf("  DELTA = %13.6E    RF =  %-12.6f   wRF =  %-12.6f\n\n", deltaC, rf, wrf);
    }
    if (converged) {
      runEnd = RunEnd::kConverged;
      break;
    }
    ZSPAAccept();
    if (static_cast<double>(onePlusT) * lambda < limit) lambda = lambda + static_cast<double>(t) * lambda;
    prevW = wconstr;
    prevC = constr;
    ++cycle;
    halvings = 0;
  }

  // cycle is the converged one (0: the start), or the one being worked on
  // when the iteration stopped: console and report give this number.
  runEndCycle = cycle;
  deferGradientGather = false;
  if (gradientOnGrid) {
    const double* grid = fftReal;
    ForEachSlice([grid](ThreadData& s) { s.GatherGradient(grid); });
    gradientOnGrid = false;
  }
  if (!converged) {
    // The last accepted densities are the result.
    ForEachSlice([](ThreadData& s) { s.RestoreBaseDensities(); });
    trialScale[0] = baseScale[0];
    trialScale[1] = baseScale[1];
  }
  ApplyZSPAScales();
  lambda1 = lambda;
  ComputeStructureFactors(1);
}

// ---- Finish ----

void MEMData::FinishMEM() {
  std::vector<float> eps(static_cast<std::size_t>(nIsolated + nGroupedRefl), 0.0f);
  StopwatchLap(lapStart, &memMillis);

  for (int i = 0; i < 8; ++i) cnOrders[i] = 2 * (i + 1);
  // The counts of C2, or the list's when MEM start made no constraint.
  Constraint counts;
  counts.InitOrder(2, nForbidden, nIsolated, nGroupedRefl, nGroups, nvox);
  const Constraint& c0 = constraints.Size() > 0 ? *constraints.Get<Constraint>(0) : counts;
  ComputeCnMoments(c0, ConstraintArraysOf(*this, threadCount), cnOrders, cn);

  // Residuals beyond +-1000 are counted at that end of the histogram, which
  // so stays small whatever the uncertainties; residuals that are not
  // finite are left out (marked NaN).
  constexpr double kResidualLimit = 1000.0;
  const bool memI = condition.memIMode == 1;
  float largest = -1000.0f, smallest = 1000.0f;
  Object* const* items = reflections.Items().data() + nForbidden;
  float* residuals = eps.data();
#pragma omp parallel for schedule(static) num_threads(threadCount) reduction(max : largest) reduction(min : smallest)
  for (int i = 0; i < nIsolated; ++i) {
    const auto* sf = static_cast<const StructureFactorORVA*>(items[i]);
    double e;
    if (memI)
      e = (sf->fObsR - sf->fCalcR) * sf->invSigma;
    else
      e = (std::sqrt(sf->fObsR * sf->fObsR + sf->fObsI * sf->fObsI) -
           std::sqrt(sf->fCalcR * sf->fCalcR + sf->fCalcI * sf->fCalcI)) *
          sf->invSigma;
    if (!std::isfinite(e)) {
      residuals[i] = NAN;
      continue;
    }
    const float v = static_cast<float>(std::clamp(e, -kResidualLimit, kResidualLimit));
    residuals[i] = v;
    largest = std::max(largest, v);
    smallest = std::min(smallest, v);
  }
  const int hi = static_cast<int>(std::floor(largest * 10.0 + 0.5));
  const int lo = static_cast<int>(std::floor(smallest * 10.0 + 0.5));
  const int n = hi - lo + 3;
  if (n > 0 && nIsolated > 0) {
    epsHistogram.assign(static_cast<std::size_t>(n), EpsHistogram{0, 0});
    EpsHistogram* bins = epsHistogram.data();
    for (int i = 0; i < n; ++i) bins[i].bin = lo - 1 + i;
#pragma omp parallel for schedule(static) num_threads(threadCount)
    for (int i = 0; i < nIsolated; ++i) {
      if (std::isnan(residuals[i])) continue;
      const float scaled = residuals[i] * 10.0f;
      const int bin = static_cast<int>(std::floor(static_cast<double>(scaled) + 0.5));
      const int slot = bin - (lo - 1);
      if (slot >= 0 && slot < n) {
#pragma omp atomic
        ++bins[slot].count;
      }
    }
  }

  TransformEntropyGradient();
  // The report gives the information entropy. The transform has left the
  // L-BFGS objective's own entropy, which is that only for the Shannon
  // parameters (b = 0, and a or c 0).
  const MEMCondition& c = condition;
  const bool shannon = c.entropyB == 0.0 && (c.entropyA == 0.0 || c.entropyC == 0.0);
  if (c.algorithm == 0 || (c.algorithm == 1 && !shannon)) {
    const std::array<double, 2> total =
        SumOverSlices<2>([](const ThreadData& s, int, double* sum) { s.Entropy(&sum[0], &sum[1]); });
    entropy[0] = total[0];
    entropy[1] = total[1];
  }

  const double mu1 = multipliers.n >= 3 ? multipliers[1] : 0.0;
  const double mu2 = multipliers.n >= 3 ? multipliers[2] : 0.0;
  const auto [A, B] = SumOverSlices<2>([&](const ThreadData& s, int k, double* sum) {
    if (f000[0] != 0.0) AddWeightedSquaredDeviation(s.count, s.multiplicity, &sum[0], GradientPart(k, false), mu1);
    if (f000[1] != 0.0) AddWeightedSquaredDeviation(s.count, s.multiplicity, &sum[1], GradientPart(k, true), mu2);
  });
  std::printf("<dCdF^2> = %f;    <dSdR^2> = %f %f    mu1 = %f %f\n", dCdFNorm * lambda1, std::sqrt(A / nvox),
              std::sqrt(B / nvox), mu1, mu2);
  unwrittenResults = WriteResults();
}
