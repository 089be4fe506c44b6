// Normalised residuals, the fit figures, the generalized constraints and
// their derivatives with respect to the calculated structure factors.
#include "mem/fit/constraints.h"

#include <array>
#include <cmath>
#include <cstdint>

#include "crystal/reflection.h"
#include "mem/fit/partialsums.h"
#include "mem/memdata.h"

namespace {

using Refl = StructureFactorORVA;

// Reads entry i of the list as a reflection; the 64-bit index is narrowed to the list's int index.
inline Refl* At(const ObjList& list, int64_t i) { return static_cast<Refl*>(list[static_cast<int>(i)]); }

}  // namespace

// Running sum of member counts from first: first = 10 with counts {3, 1, 2} gives starts {10, 13,
// 14}. A negative nGroups gives an empty vector. memberCount must hold at least nGroups entries.
std::vector<int64_t> GroupStarts(int64_t first, int nGroups, const std::vector<int>& memberCount) {
  std::vector<int64_t> starts(static_cast<std::size_t>(nGroups > 0 ? nGroups : 0));
  int64_t p = first;
  for (std::size_t g = 0; g < starts.size(); ++g) {
    starts[g] = p;
    p += memberCount[g];
  }
  return starts;
}

// ---- Constraint ----

void Constraint::InitOrder(int n, int forbidden, int isolated, int groupedRefl, int groups, int voxels) {
  nForbidden = forbidden;
  nIsolated = isolated;
  nGroupedRefl = groupedRefl;
  nGroups = groups;
  nvox = voxels;
  order = n;
  doubleFactorial = 1;
  // (n-1)!! as the product of the odd numbers below n: n = 8 gives 7*5*3 = 105, and n = 2 skips
  // the loop and keeps 1.
  for (int k = n - 1; k > 1; k -= 2) doubleFactorial *= k;
}

void Constraint::InitOrder2(int a, int b, int c, int d, int e) { InitOrder(2, a, b, c, d, e); }
void Constraint::InitOrder4(int a, int b, int c, int d, int e) { InitOrder(4, a, b, c, d, e); }
void Constraint::InitOrder6(int a, int b, int c, int d, int e) { InitOrder(6, a, b, c, d, e); }
void Constraint::InitOrder8(int a, int b, int c, int d, int e) { InitOrder(8, a, b, c, d, e); }
void Constraint::InitOrder10(int a, int b, int c, int d, int e) { InitOrder(10, a, b, c, d, e); }
void Constraint::InitOrder12(int a, int b, int c, int d, int e) { InitOrder(12, a, b, c, d, e); }
void Constraint::InitOrder14(int a, int b, int c, int d, int e) { InitOrder(14, a, b, c, d, e); }
void Constraint::InitOrder16(int a, int b, int c, int d, int e) { InitOrder(16, a, b, c, d, e); }

ConstraintArrays ConstraintArraysOf(MEMData& d, int threadCount) {
  return {d.reflections, d.groupFcalc,  d.groupMemberCount,    d.groupMultiplicity, d.dCdF[0],
          d.dCdF[1],     d.fRealFactor, d.condition.memIMode, threadCount};
}

// ---- One generalized constraint ----

double AddCnGradient(const Constraint& c, double weight, const ConstraintArrays& a) {
  const ObjList& reflections = a.reflections;
  const double* groupFcalc = a.groupFcalc;
  double* dCdFR = a.dCdFR;
  double* dCdFI = a.dCdFI;
  const int threadCount = a.threadCount;
  // With nothing to sum, dC/dF is left untouched, and the division in scale by N = 0 is avoided.
  if (c.nIsolated + c.nGroups <= 0) return 0.0;
  const int n = c.order;
  // C2 (half = 0) needs no pow, whose value would be 1.
  const double half = static_cast<double>(n / 2 - 1);
  // weight / (N (n-1)!!), so the sums below give weight * Cn as a mean over the N isolated
  // reflections and groups.
  const double scale = weight / (static_cast<double>(c.nIsolated + c.nGroups) * c.doubleFactorial);
  const bool real = a.fRealFactor == 2;
  double value = 0.0;

  const int64_t first = c.nForbidden, end = first + c.nIsolated;
  if (c.nIsolated > 0) {
    // Each term adds scale*w*e2^(n/2). Since e = (Fo - Fc)/sigma, de/dFc = -invSigma, so the
    // derivative is -p*invSigma*n*e for each part. In the complex case this comes from
    // d(e2^(n/2))/dFcR = (n/2) e2^(n/2-1) * 2 eR * (-invSigma).
    value += StaticSums<1>(first, end, threadCount, [&](int64_t r, double& sum) {
      const Refl* f = At(reflections, r);
      const double e2 = real ? f->residualSqR : f->residualSqR + f->residualSqI;
      const double p = (half == 0.0 ? 1.0 : std::pow(e2, half)) * scale * f->weight;
      sum += e2 * p;
      dCdFR[r] -= p * f->invSigma * n * f->residualR;
      if (!real) dCdFI[r] -= p * f->invSigma * n * f->residualI;
    })[0];
  }

  if (c.nGroups > 0) {
    // Groups follow the isolated reflections in the list, so their starts count on from end.
    const std::vector<int64_t> starts = GroupStarts(end, c.nGroups, a.groupMemberCount);
    value += StaticSums<1>(0, c.nGroups, threadCount, [&](int64_t g, double& sum) {
      const int64_t p = starts[static_cast<std::size_t>(g)];
      const Refl* lead = At(reflections, p);
      // The group's residual is read from its first member, because EvaluateConstraints writes the
      // same real residual into every member. Groups use no imaginary residual.
      const double b = (half == 0.0 ? 1.0 : std::pow(lead->residualSqR, half)) * scale * lead->weight;
      const double mTotal = a.groupMultiplicity[static_cast<std::size_t>(g)];
      const int members = a.groupMemberCount[static_cast<std::size_t>(g)];
      for (int64_t j = p; j < p + members; ++j) {
        const Refl* f = At(reflections, j);
        const double m = static_cast<double>(f->Multiplicity());
        // MEM(F): G = sqrt(sum m_j |Fc_j|^2 / M), so dG/dFcR_j = m_j FcR_j / (M G), and likewise
        // for the imaginary part. With G = 0 the quotient is not finite and that group's members
        // get nothing.
        if (a.memIMode == 0) {
          // d|G|/dFc_j = m_j Fc_j / (M G); a group calculated as 0 has none.
          const double e = f->invSigma * b * n * f->residualR * m / (mTotal * groupFcalc[g]);
          if (std::isfinite(e)) {
            dCdFR[j] -= f->fCalcR * e;
            dCdFI[j] -= f->fCalcI * e;
          }
        } else {
          // MEM(I): G = sum m_j FcR_j / M, so dG/dFcR_j = m_j / M. The imaginary derivative is not
          // touched.
          dCdFR[j] -= f->invSigma * b * n * m * f->residualR / mTotal;
        }
      }
      // Each group adds to the value once, through its first member, whatever its size.
      sum += b * lead->residualSqR;
    })[0];
  }
  return value;
}

// ---- Moments for the report ----

void ComputeCnMoments(const Constraint& c, const ConstraintArrays& a, const int orders[8], double cn[8]) {
  const int first = c.nForbidden, nIsolated = c.nIsolated, nGroups = c.nGroups;
  const ObjList& reflections = a.reflections;
  const int count = nIsolated + nGroups;
  double power[8], factor[8];
  for (int i = 0; i < 8; ++i) {
    // Order 6 gives half = 3, d = 1*3*5 = 15, and e2^3 = e^6 weighted by 1/(15 N).
    const int half = orders[i] / 2;
    double d = 1.0;
    for (int k = 1; k <= half; ++k) d *= 2 * k - 1;
    power[i] = half;
    // N = 0 gives factor 0, and the return below then leaves every cn at 0.
    factor[i] = count > 0 ? 1.0 / (d * count) : 0.0;
    cn[i] = 0.0;
  }
  if (count <= 0) return;

  const bool real = a.fRealFactor == 2;
  const int64_t end = static_cast<int64_t>(first) + nIsolated;
  const std::vector<int64_t> starts = GroupStarts(end, nGroups, a.groupMemberCount);
  const int64_t items = static_cast<int64_t>(nIsolated) + nGroups;
  // Isolated reflections first, then one item per group (its first member).
  const std::array<double, 8> sums = StaticSums<8>(0, items, a.threadCount, [&](int64_t k, auto&... sum) {
    double e2;
    if (k < nIsolated) {
      const Refl* f = At(reflections, first + k);
      e2 = real ? f->residualSqR : f->residualSqR + f->residualSqI;
    } else {
      // A group's item reads its first member's real residual, the one shared by all its members.
      e2 = At(reflections, starts[static_cast<std::size_t>(k - nIsolated)])->residualSqR;
    }
    // Gathers the eight per-order accumulators of the pack so that one loop can update them.
    double* s[] = {&sum...};
    for (int i = 0; i < 8; ++i) *s[i] += std::pow(e2, power[i]) * factor[i];
  });
  for (int i = 0; i < 8; ++i) cn[i] = sums[static_cast<std::size_t>(i)];
}

// ---- All figures and dC/dF ----

void MEMData::EvaluateConstraints() {
  const int64_t nObs = ObservedCount();
  const bool real = fRealFactor == 2;
  const bool intensities = condition.memIMode != 0;
  const int T = ReflectionThreads(nObs);

#pragma omp parallel for schedule(static) num_threads(T)
  // dC/dF is reset before anything accumulates: the Cn terms subtract from it and the forbidden
  // reflections add to it.
  for (int64_t r = 0; r < nObs; ++r) {
    dCdF[0][r] = 0.0;
    dCdF[1][r] = 0.0;
  }

  // F000 mismatch and the forbidden reflections, which should be absent.
  const double mw = meanWOverSigma2;
  // For each sign, F000 minus the summed densities that EvaluateObjective stored.
  const double dPlus = f000[0] - densitySum[0], dMinus = f000[1] - densitySum[1];
  const double delta2 = dPlus * dPlus + dMinus * dMinus;
  double forbidden = 0.0;
  if (nForbidden > 0) {
    forbidden = StaticSums<1>(0, nForbidden, T, [&](int64_t r, double& sum) {
      const Refl* f = At(reflections, r);
      // Forbidden reflections are penalised by their weighted |Fc|^2, which is 0 only when they
      // are fully absent.
      sum += (f->fCalcR * f->fCalcR + f->fCalcI * f->fCalcI) * f->weight;
    })[0];
  }
  f000Term = mw * (delta2 + forbidden);

  // Isolated reflections.
  double sa = 0.0, sq = 0.0;
  const int64_t isoFirst = nForbidden, isoEnd = isoFirst + nIsolated;
  if (nIsolated > 0) {
    // The lambda's sa and sq shadow the outer ones. They are per-thread accumulators whose totals
    // are copied out below.
    const auto sums = StaticSums<2>(isoFirst, isoEnd, T, [&](int64_t r, double& sa, double& sq) {
      Refl* f = At(reflections, r);
      const double s2 = f->invSigma * f->invSigma;
      if (real) {
        // Real case: the residual sum uses |Fo - Fc| and the squared one e^2. The imaginary
        // residual fields are not written.
        const double d = f->fObsR - f->fCalcR;
        f->residualR = d * f->invSigma;
        f->residualSqR = s2 * d * d;
        sq += f->residualSqR;
        sa += std::fabs(d);
      } else {
        const double dr = f->fObsR - f->fCalcR, di = f->fObsI - f->fCalcI;
        f->residualR = dr * f->invSigma;
        f->residualI = di * f->invSigma;
        f->residualSqR = s2 * dr * dr;
        f->residualSqI = s2 * di * di;
        sq += s2 * (dr * dr + di * di);
        // Complex case: the absolute sum takes the modulus of the complex difference.
        sa += std::sqrt(dr * dr + di * di);
      }
    });
    sa = sums[0];
    sq = sums[1];
  }

  // Groups: one residual per group, from the group value, given to every member.
  double ga = 0.0, gq = 0.0;
  if (nGroups > 0) {
    const std::vector<int64_t> starts = GroupStarts(isoEnd, nGroups, groupMemberCount);
    const auto sums = StaticSums<2>(0, nGroups, T, [&](int64_t g, double& ga, double& gq) {
      const int64_t p = starts[static_cast<std::size_t>(g)];
      const int64_t end = p + groupMemberCount[static_cast<std::size_t>(g)];
      int64_t mSum = 0;
      double acc = 0.0;
      for (int64_t j = p; j < end; ++j) {
        const Refl* f = At(reflections, j);
        const int64_t m = f->Multiplicity();
        mSum += m;
        // In intensity mode the real parts are averaged as they are; otherwise the
        // multiplicity-weighted |Fc|^2 is.
        acc += intensities ? static_cast<double>(m) * f->fCalcR
                           : static_cast<double>(m) * (f->fCalcR * f->fCalcR + f->fCalcI * f->fCalcI);
      }
      // Total multiplicity of the group, read later as mTotal by AddCnGradient.
      groupMultiplicity[static_cast<std::size_t>(g)] = static_cast<int>(mSum);
      const double mean = acc / static_cast<double>(mSum);
      // MEM(I): mean intensity; MEM(F): root-mean-square amplitude.
      groupFcalc[g] = intensities ? mean : std::sqrt(mean);
      const double dg = groupFobs[g] - groupFcalc[g];
      const double eg = groupInvSigma[g] * dg;
      for (int64_t j = p; j < end; ++j) {
        Refl* f = At(reflections, j);
        // Every member takes the group's single residual. Only the real fields are set.
        f->residualR = eg;
        f->residualSqR = eg * eg;
      }
      ga += std::fabs(dg);
      gq += eg * eg;
    });
    ga = sums[0];
    gq = sums[1];
  }

  // With no observed reflection or an empty denominator the figures are 0,
  // so that no NaN reaches the optimisers.
  const int count = nIsolated + nGroups;
  const double rfDen = rfDenominators[0] + rfDenominators[2];
  const double wrfDen = rfDenominators[1] + rfDenominators[3];
  // R factor: the absolute residuals of the isolated reflections and groups over the sum of the
  // two stored denominators.
  rf = rfDen != 0.0 ? (sa + ga) / rfDen : 0.0;
  wrf = wrfDen != 0.0 ? std::sqrt((sq + gq) / wrfDen) : 0.0;
  conf = sq;
  cong = gq;
  // CONSTR is the mean squared residual per isolated reflection or group, that is, C2 without
  // weights.
  constr = count > 0 ? (sq + gq) / count : 0.0;

  // Generalized constraints. ZSPA divides the fraction of C(2i+2) by
  // CONSTR^i; at CONSTR = 0 that weight is infinite, so those are left out.
  double sum = 0.0;
  if (count > 0) {
    const ConstraintArrays arrays = ConstraintArraysOf(*this, T);
    // At most eight constraints, C2 to C16, are read, matching the eight weights.
    const int nc = constraints.Size() < 8 ? constraints.Size() : 8;
    for (int i = 0; i < nc; ++i) {
      const double fraction = condition.weightCn[i];
      // Written as a negation so that a NaN fraction is skipped as well.
      if (!(fraction > 0.0)) continue;
      double w = fraction;
      // For example, i = 2 (C6) with CONSTR = 1.5 gives w = fraction / 2.25.
      if (condition.algorithm == 0 && i > 0) {
        if (constr == 0.0) continue;
        w = fraction / std::pow(constr, i);
      }
      sum += AddCnGradient(*constraints.Get<Constraint>(i), w, arrays);
    }
  }

  if (nForbidden > 0) {
#pragma omp parallel for schedule(static) num_threads(T)
    // The derivative of mw * weight * |Fc|^2 is 2 mw weight Fc for each part.
    for (int64_t r = 0; r < nForbidden; ++r) {
      const Refl* f = At(reflections, r);
      dCdF[0][r] += 2.0 * mw * f->fCalcR * f->weight;
      if (!real) dCdF[1][r] += 2.0 * mw * f->fCalcI * f->weight;
    }
  }

  double n2 = 0.0;
  if (nObs > 0) {
    // The cached multiplicities are used only when there is exactly one per observed reflection;
    // otherwise they are taken from each reflection.
    const bool cached = static_cast<int64_t>(reflectionMultiplicity.size()) == nObs;
    n2 = StaticSums<1>(0, nObs, T, [&](int64_t r, double& sum) {
      const double m = cached ? reflectionMultiplicity[static_cast<std::size_t>(r)]
                              : static_cast<double>(At(reflections, r)->Multiplicity());
      const double re = dCdF[0][r];
      // Each squared derivative is divided by the reflection's multiplicity before it is summed.
      sum += real ? re * re / m : (re * re + dCdF[1][r] * dCdF[1][r]) / m;
    })[0];
  }

  // The total constraint: the weighted Cn values plus the F000 and forbidden-reflection term.
  wconstr = sum + f000Term;
  // |dC/dF| with F000 as one more coefficient: its derivative is
  // 2 <W/s2> (sum - F000) for each total. (2 delta^2 <W/s2>, a value, not a
  // squared derivative, outweighed the rest of MEM(I) data whenever a total
  // drifted a little, and the L-BFGS stop test, which scales with this norm,
  // then fired far from the fit.)
  dCdFNorm = std::sqrt(4.0 * delta2 * mw * mw + n2);
}
