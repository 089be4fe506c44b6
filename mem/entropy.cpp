// The generalized entropy of the densities and its gradient.
#include <omp.h>

#include <cmath>

#include "mem/memdata.h"
#include "mem/threaddata.h"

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

// Entropy of one sign of a slice with its densities from the variables R:
// rho = +-R^2 / m. g receives f'(rho) (written over); S and the density sum
// are added to.
static void EntropyOfSign(ThreadData& s, bool minus, double* gPart, double* S, double* sigma, double a,
                          double b, double c) {
  VectorXD& R = minus ? s.baseMinus : s.basePlus;
  VectorXD& rho = minus ? s.rhoMinus : s.rhoPlus;
  const double* prior = minus ? s.priorMinus : s.priorPlus;
  const double sign = SignOf(minus ? s.f000Minus : s.f000Plus);
  double sum = 0.0, entropy = 0.0;
  if (a == 0.0 || c == 0.0) {
    // M = 1: f = (1 - b) rho ln(rho / p), f' = (1 - b)(ln(rho / p) + 1),
    // with one logarithm and no power per voxel.
    const double k = 1.0 - b;
    for (int i = 0; i < s.count; ++i) {
      const double v = minus ? -R[i] * R[i] : R[i] * R[i];
      sum += v;
      // R = 0 (or an underflowing R^2) would give log(0).
      const double r = KeepOffZero(v / s.multiplicity[i], !minus);
      rho[i] = r;
      const double logTerm = k * std::log(r / prior[i]);
      gPart[i] = logTerm + k;
      entropy += s.multiplicity[i] * (logTerm * r);
    }
    *sigma += sum;
    *S += sign * entropy;
    return;
  }
  for (int i = 0; i < s.count; ++i) {
    const double v = minus ? -R[i] * R[i] : R[i] * R[i];
    sum += v;
    rho[i] = KeepOffZero(v / s.multiplicity[i], !minus);
    double fp, f;
    GeneralizedEntropyTerm(rho[i], prior[i], a, b, c, &fp, &f);
    gPart[i] = fp;
    entropy += s.multiplicity[i] * f;
  }
  *sigma += sum;
  *S += sign * entropy;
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
  double sPlus = 0.0, sMinus = 0.0, sumPlus = 0.0, sumMinus = 0.0;
  const int T = threadData.Size();
#pragma omp parallel for schedule(static, 1) num_threads(threadCount) reduction(+ : sPlus, sMinus, sumPlus, sumMinus)
  for (int t = 0; t < T; ++t) {
    ThreadData& s = *threadData.Get<ThreadData>(t);
    double* gp = s.f000Plus != 0.0 ? GradientPart(t, false) : nullptr;
    double* gm = s.f000Minus != 0.0 ? GradientPart(t, true) : nullptr;
    if (gp != nullptr) s.GeneralizedEntropyPlus(gp, &sPlus, &sumPlus, a, b, c);
    if (gm != nullptr) s.GeneralizedEntropyMinus(gm, &sMinus, &sumMinus, a, b, c);
    if (mode == -1) {
      for (int i = 0; i < s.count; ++i) s.rhoTotal[i] = (gp != nullptr ? gp[i] : 0.0) + (gm != nullptr ? gm[i] : 0.0);
    } else if (mode != 0) {
      s.SumDensities();  // mode 0: the structure factors form rhoTotal
    }
  }
  entropy[0] = sPlus;
  entropy[1] = sMinus;
  densitySum[0] = sumPlus;
  densitySum[1] = sumMinus;
  MarkPhase(kPhaseTrial);
  if (mode == 0) ComputeStructureFactors(0);
  EvaluateConstraints();
  MarkPhase(kPhaseConstraints);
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
