// The generalized entropy of the densities and its gradient.
#include "mem/fit/entropy.h"

#include <array>
#include <cmath>

#include "mem/memdata.h"
#include "mem/grid/threaddata.h"
#include "mem/fit/voxelkernels.h"

namespace {

// sgn by the sign bit: +1 or -1.
double SignOf(double v) { return std::signbit(v) ? -1.0 : 1.0; }

}  // namespace

void GeneralizedEntropyTerm(double rho, double prior, double a, double b, double c, double* fPrime,
                            double* f) {
  const double q = rho / prior;
  const double qc = std::pow(q, c);
  const double M = 1.0 - a + a * qc;
  const double logTerm = (1.0 - b) * std::log(rho / (M * prior));
  *fPrime = logTerm + ((1.0 - b) - a * c * qc * (b * prior / rho + 1.0 - b) / M);
  // rho ln rho has the limit 0 at rho = 0.
  *f = (rho == 0.0 ? 0.0 : logTerm * rho) - b * prior * std::log(M);
}

// The entropy terms of one sign from the variables R: rho = +-R^2 / m kept
// off 0, f'(rho) into fPrime, rho written into out (added to it when add);
// S (with the sign of F000) and the density sum are added to. Ranges of
// `count` voxels from `first` on.
static void EntropyOfSign(const ThreadData& s, bool minus, int first, int count, double* fPrime, double* out,
                          bool add, double* S, double* sigma, double a, double b, double c) {
  const double* R = (minus ? s.baseMinus : s.basePlus).data + first;
  const double* prior = (minus ? s.priorMinus : s.priorPlus) + first;
  const int32_t* m = s.multiplicitiesOne ? nullptr : s.multiplicity + first;
  const double sign = SignOf(minus ? s.f000Minus : s.f000Plus);
  double sum = 0.0, entropy = 0.0;
  if (a == 0.0 || c == 0.0) {
    // M = 1: f = (1 - b) rho ln(rho / p), f' = (1 - b)(ln(rho / p) + 1),
    // with one logarithm and no power per voxel.
    ShannonEntropyKernel(count, R, prior, m, minus, 1.0 - b, fPrime, out, add, &sum, &entropy);
  } else {
    for (int i = 0; i < count; ++i) {
      const double v = minus ? -R[i] * R[i] : R[i] * R[i];
      sum += v;
      const double rho = KeepOffZero(m != nullptr ? v / m[i] : v, !minus);
      out[i] = add ? out[i] + rho : rho;
      double fp, f;
      GeneralizedEntropyTerm(rho, prior[i], a, b, c, &fp, &f);
      fPrime[i] = fp;
      entropy += (m != nullptr ? m[i] : 1) * f;
    }
  }
  *sigma += sum;
  *S += sign * entropy;
}

// The same over the whole slice, rho into its own vector.
static void EntropyOfSign(ThreadData& s, bool minus, double* gPart, double* S, double* sigma, double a, double b,
                          double c) {
  EntropyOfSign(s, minus, 0, s.count, gPart, (minus ? s.rhoMinus : s.rhoPlus).data, false, S, sigma, a, b, c);
}

void ThreadData::ObjectiveTerms(double* gPlus, double* gMinus, double a, double b, double c, double* grid,
                                double* sPlus, double* sMinus, double* sumPlus, double* sumMinus) {
  for (int sign = 0; sign < 2; ++sign) {
    const bool minus = sign == 1;
    double* g = minus ? gMinus : gPlus;
    if (g == nullptr) continue;
    // The second sign adds to the first one's densities.
    const bool add = minus && gPlus != nullptr;
    double* S = minus ? sMinus : sPlus;
    double* sum = minus ? sumMinus : sumPlus;
    if (grid == nullptr) {
      EntropyOfSign(*this, minus, 0, count, g, rhoTotal.data, add, S, sum, a, b, c);
      continue;
    }
    for (const CellRun& run : cellRuns)
      EntropyOfSign(*this, minus, run.index, run.length, g + run.index, grid + run.cell, add, S, sum, a, b, c);
  }
}

void ThreadData::DensitiesFromVariables() {
  for (int sign = 0; sign < 2; ++sign) {
    const bool minus = sign == 1;
    if ((minus ? f000Minus : f000Plus) == 0.0) continue;
    const double* R = (minus ? baseMinus : basePlus).data;
    double* rho = (minus ? rhoMinus : rhoPlus).data;
    for (int i = 0; i < count; ++i) {
      const double v = minus ? -R[i] * R[i] : R[i] * R[i];
      rho[i] = KeepOffZero(multiplicitiesOne ? v : v / multiplicity[i], !minus);
    }
  }
}

void ThreadData::GeneralizedEntropyPlus(double* g, double* S, double* sigma, double a, double b, double c) {
  EntropyOfSign(*this, false, g, S, sigma, a, b, c);
}

void ThreadData::GeneralizedEntropyMinus(double* g, double* S, double* sigma, double a, double b, double c) {
  EntropyOfSign(*this, true, g, S, sigma, a, b, c);
}

void ThreadData::EntropyGradientAtDensities(double* gPlus, double* gMinus, double a, double b, double c) {
  for (int i = 0; i < count; ++i) rhoTotal[i] = 0.0;
  for (int sign = 0; sign < 2; ++sign) {
    const bool minus = sign == 1;
    if ((minus ? f000Minus : f000Plus) == 0.0) continue;
    const VectorXD& rho = minus ? rhoMinus : rhoPlus;
    const double* prior = minus ? priorMinus : priorPlus;
    double* g = minus ? gMinus : gPlus;
    for (int i = 0; i < count; ++i) {
      double fp, f;
      GeneralizedEntropyTerm(rho[i], prior[i], a, b, c, &fp, &f);
      g[i] = fp;
      rhoTotal[i] += fp;
    }
  }
}

double* MEMData::GradientPart(int t, bool minus) {
  const int T = threadData.Size();
  const int part = minus ? (f000[0] != 0.0 ? T + t : t) : t;
  return g.Part(part)->data;
}

void MEMData::EvaluateObjective(int mode) {
  const double a = condition.entropyA, b = condition.entropyB, c = condition.entropyC;
  const int T = threadData.Size();
  if (mode == 0) {
    // One region: the entropy terms, then the densities onto the FFT grid
    // (or into the slices' partial structure factors). Where every cell is
    // its own orbit (P 1) the first pass writes the grid itself.
    bool onGrid = useFFT && nasym == nvox;
    for (int t = 0; t < T && onGrid; ++t) onGrid = threadData.Get<ThreadData>(t)->gridCells == nullptr;
    double* grid = onGrid ? static_cast<double*>(fftReal) : nullptr;
    PartialSums<4> sums(T);  // S+, S-, sum+, sum-
#pragma omp parallel num_threads(threadCount)
    {
#pragma omp for schedule(static, 1)
      for (int t = 0; t < T; ++t) {
        ThreadData& s = *threadData.Get<ThreadData>(t);
        double* sum = sums[t];
        s.ObjectiveTerms(s.f000Plus != 0.0 ? GradientPart(t, false) : nullptr,
                         s.f000Minus != 0.0 ? GradientPart(t, true) : nullptr, a, b, c, grid, &sum[0], &sum[1],
                         &sum[2], &sum[3]);
      }
      MarkPhaseInRegion(kPhaseTrial);
      if (grid == nullptr) LoadDensitiesInRegion(0, &ThreadData::rhoTotal, 1.0, nullptr, 0.0);
    }
    const std::array<double, 4> total = sums.Totals();
    entropy[0] = total[0];
    entropy[1] = total[1];
    densitySum[0] = total[2];
    densitySum[1] = total[3];
    StructureFactorsFromLoadedDensities(0);
    EvaluateConstraints();
    MarkPhase(kPhaseConstraints);
    return;
  }
  const std::array<double, 4> total = SumOverSlices<4>([&](ThreadData& s, int t, double* sum) {
    double* gp = s.f000Plus != 0.0 ? GradientPart(t, false) : nullptr;
    double* gm = s.f000Minus != 0.0 ? GradientPart(t, true) : nullptr;
    if (gp != nullptr) s.GeneralizedEntropyPlus(gp, &sum[0], &sum[2], a, b, c);
    if (gm != nullptr) s.GeneralizedEntropyMinus(gm, &sum[1], &sum[3], a, b, c);
    if (mode == -1) {
      for (int i = 0; i < s.count; ++i) s.rhoTotal[i] = (gp != nullptr ? gp[i] : 0.0) + (gm != nullptr ? gm[i] : 0.0);
    } else {
      s.SumDensities();
    }
  });
  entropy[0] = total[0];
  entropy[1] = total[1];
  densitySum[0] = total[2];
  densitySum[1] = total[3];
  EvaluateConstraints();
}

void MEMData::EvaluateEntropyGradient() {
  if (variablesHoldRoots) {
    EvaluateObjective(-1);
    return;
  }
  // The densities of a ZSPA run (or of a run without optimiser) are the
  // result: f' is taken at them without touching them, their sums or the
  // entropies of the finish.
  const double a = condition.entropyA, b = condition.entropyB, c = condition.entropyC;
  const int T = threadData.Size();
#pragma omp parallel for schedule(static, 1) num_threads(threadCount)
  for (int t = 0; t < T; ++t) {
    ThreadData& s = *threadData.Get<ThreadData>(t);
    s.EntropyGradientAtDensities(s.f000Plus != 0.0 ? GradientPart(t, false) : nullptr,
                                 s.f000Minus != 0.0 ? GradientPart(t, true) : nullptr, a, b, c);
  }
  EvaluateConstraints();
}
