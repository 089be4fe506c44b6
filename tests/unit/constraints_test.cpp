/*
 * Checks the figures of merit and their derivatives by building small or random reflection lists
 * in a Fixture and calling EvaluateConstraints on them. The figures are CONSTR, wCONSTR, RF, wRF,
 * the F000 term and the per-reflection dC/dF. Build lays the reflections out as forbidden,
 * isolated, group members and then unobserved, and sets the counts and group arrays that the eight
 * constraint objects receive. Hand-made lists check exact numbers for the real and complex forms,
 * and random lists compare the gradient with central differences. Further tests check ZSPA against
 * L-BFGS scaling, thread-count independence and the Cn moments returned by ComputeCnMoments.
 */
#include "mem/fit/constraints.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "crystal/platform.h"
#include "crystal/reflection.h"
#include "mem/memdata.h"

namespace {

// One reflection of a hand-made list. Multiplicity = rows x (2 if friedel).
struct Refl {
  // Observed and calculated parts and the weights of one reflection; the lists here mark an
  // unobserved reflection with invSigma 0 and put it last.
  double foR, foI, fcR, fcI, invSigma, weight;
  // The number of equivalent rows to append, each with its own hkl (1 + e, 0, 0) and phase (1, 0).
  int rows;
  bool friedel;
};

// An analysis with its reflection list, counts, group arrays and the eight
// constraint objects, as reading and MEM start leave them.
struct Fixture {
  // The counts are taken as given rather than derived from the list, so every caller orders the
  // list as the counts describe: nForbidden first, then nIsolated, then the group members group by
  // group.
  void Build(const std::vector<Refl>& list, int nForbidden, int nIsolated, const std::vector<int>& groupSizes,
             const std::vector<double>& groupFobs, const std::vector<double>& groupInvSigma, bool complex,
             int memIMode = 0, int threads = 3) {
    for (const Refl& r : list) {
      auto* f = new StructureFactorORVA;
      for (int e = 0; e < r.rows; ++e) {
        const int32_t hkl[3] = {1 + e, 0, 0};
        const double phase[2] = {1.0, 0.0};
        f->equivalents.AppendRow(hkl);
        f->phaseFactors.AppendRow(phase);
      }
      // Setting kFriedelApart doubles the multiplicity: one row with friedel set counts as m = 2.
      f->flags = r.friedel ? kFriedelApart : 0;
      f->fObsR = r.foR;
      f->fObsI = r.foI;
      f->fCalcR = r.fcR;
      f->fCalcI = r.fcI;
      f->invSigma = r.invSigma;
      f->weight = r.weight;
      d.reflections.Add(f);
    }
    d.nForbidden = nForbidden;
    d.nIsolated = nIsolated;
    d.nGroups = static_cast<int>(groupSizes.size());
    d.nGroupedRefl = 0;
    for (int s : groupSizes) d.nGroupedRefl += s;
    // Every reflection that ObservedCount leaves out is counted as unobserved.
    d.nUnobserved = d.reflections.Size() - d.ObservedCount();
    d.groupMemberCount = groupSizes;
    // Build leaves groupMultiplicity at 0 and groupFcalc unfilled; the tests expect
    // EvaluateConstraints to fill both, for example M = 4 and Gc = 5 in the hand fixture.
    d.groupMultiplicity.assign(groupSizes.size(), 0);
    const std::size_t g = groupSizes.size(), nObs = static_cast<std::size_t>(d.ObservedCount());
    if (g > 0) {
      d.groupFobs = AlignedNew<double>(g);
      d.groupFcalc = AlignedNew<double>(g);
      d.groupInvSigma = AlignedNew<double>(g);
      for (std::size_t i = 0; i < g; ++i) {
        d.groupFobs[i] = groupFobs[i];
        d.groupInvSigma[i] = groupInvSigma[i];
      }
    }
    // dCdF has two planes, real and imaginary, each holding one entry per observed reflection.
    for (int k = 0; k < 2; ++k) {
      d.dCdF[k] = AlignedNew<double>(nObs);
      for (std::size_t i = 0; i < nObs; ++i) d.dCdF[k][i] = 12345.0;  // must be reset
    }
    // Complex data get factor 1 and real data get 2, the same value that Moments passes as
    // fRealFactor.
    d.fRealFactor = complex ? 1 : 2;
    d.condition.memIMode = memIMode;
    d.threadCount = threads;
    // Creates one constraint per order 2, 4, ..., 16, in that order, so constraint i has order 2(i
    // + 1). Each receives the same counts and nvox 1000.
    for (int n = 2; n <= 16; n += 2) {
      auto* c = new Constraint;
      const int a = d.nForbidden, b = d.nIsolated, e = d.nGroupedRefl, f = d.nGroups, v = 1000;
      switch (n) {
        case 2: c->InitOrder2(a, b, e, f, v); break;
        case 4: c->InitOrder4(a, b, e, f, v); break;
        case 6: c->InitOrder6(a, b, e, f, v); break;
        case 8: c->InitOrder8(a, b, e, f, v); break;
        case 10: c->InitOrder10(a, b, e, f, v); break;
        case 12: c->InitOrder12(a, b, e, f, v); break;
        case 14: c->InitOrder14(a, b, e, f, v); break;
        default: c->InitOrder16(a, b, e, f, v); break;
      }
      d.constraints.Add(c);
    }
  }

  StructureFactorORVA& R(int i) { return *d.reflections.Get<StructureFactorORVA>(i); }
  // Fills the weights of C2, C4, ... in order and zeroes the rest of the eight; Fractions({1.0,
  // 0.5}) gives C2 weight 1, C4 weight 0.5 and C6..C16 weight 0.
  void Fractions(std::initializer_list<double> l) {
    int i = 0;
    for (double v : l) d.condition.weightCn[i++] = v;
    for (; i < 8; ++i) d.condition.weightCn[i] = 0.0;
  }

  MEMData3D d;
};

// Three isolated reflections, one group of two, one forbidden reflection,
// with round residuals: isolated eps = 1, -2, 0 and group eps = 2. The
// complex form rotates every difference onto (0.6, 0.8) so that all figures
// stay those of the real form.
void HandFixture(Fixture& f, bool complex, int memIMode = 0) {
  // (0.6, 0.8) has length 1, so every squared modulus, and with it every figure, equals that of
  // the real form.
  const double c = complex ? 0.6 : 1.0, s = complex ? 0.8 : 0.0;
  std::vector<Refl> list = {
      {0, 0, 2 * c, 2 * s, 1.0, 0.5, 1, false},            // forbidden, |Fc|^2 W = 2
      {10, 4, 10 - 2 * c, 4 - 2 * s, 0.5, 1.0, 1, false},  // Fo - Fc = 2 (c, s)
      {5, 1, 5 + 2 * c, 1 + 2 * s, 1.0, 1.0, 1, true},     // Fo - Fc = -2 (c, s), m = 2
      {3, -1, 3, -1, 2.0, 1.0, 4, false},                  // exact, m = 4
      {0, 0, 1 * c, 1 * s, 2.0, 1.0, 2, false},            // group member, |Fc| = 1, m = 2
      {0, 0, 7 * c, 7 * s, 2.0, 1.0, 1, true},             // group member, |Fc| = 7, m = 2
      {0, 0, 3, 3, 0.0, 1.0, 1, false},                    // unobserved: takes no part
  };
  // The real form drops every imaginary part, leaving differences of 2, -2 and 0 along the real
  // axis.
  if (!complex)
    for (Refl& r : list) r.foI = r.fcI = 0.0;
  // G = 6 against Gc = sqrt((2 * 1 + 2 * 49) / 4) = 5, group sigma 1/2.
  f.Build(list, 1, 3, {2}, {6.0}, {2.0}, complex, memIMode);
  // The forbidden reflection adds |Fc|^2 W = 4 x 0.5 = 2, which is scaled by this 0.5 together
  // with the squared F000 mismatch.
  f.d.meanWOverSigma2 = 0.5;
  f.d.f000[0] = 100.0;
  f.d.densitySum[0] = 98.0;  // F000 mismatch 2
  // RF denominators chosen for round RF and wRF.
  const double den[4] = {15.0, 20.0, 5.0, 16.0};
  // RF uses entries 0 and 2 (15 + 5 = 20) and wRF uses entries 1 and 3 (20 + 16 = 36), as the
  // expected 0.25 and 0.5 show.
  for (int i = 0; i < 4; ++i) f.d.rfDenominators[i] = den[i];
}

// Besides the scalar figures, every observed entry of both gradient planes must be finite, which
// catches a NaN from a zero denominator anywhere.
bool AllFinite(const MEMData& d) {
  bool ok = std::isfinite(d.wconstr) && std::isfinite(d.constr) && std::isfinite(d.rf) && std::isfinite(d.wrf) &&
            std::isfinite(d.conf) && std::isfinite(d.cong) && std::isfinite(d.f000Term) && std::isfinite(d.dCdFNorm);
  for (int r = 0; r < d.ObservedCount(); ++r) ok = ok && std::isfinite(d.dCdF[0][r]) && std::isfinite(d.dCdF[1][r]);
  return ok;
}

// The moments of the first nIsolated reflections from index first and of
// nGroups groups, as the finish computes them.
void Moments(MEMData3D& d, int first, int nIsolated, int nGroups, int fRealFactor, int threads, double cn[8]) {
  // ComputeCnMoments reads the residuals as they are stored on the reflections, so they must be
  // set first, either by EvaluateConstraints or directly as in MomentFixture. cn[i] receives the
  // moment of order 2(i + 1).
  const int orders[8] = {2, 4, 6, 8, 10, 12, 14, 16};
  Constraint counts;
  counts.InitOrder(2, first, nIsolated, 0, nGroups, 0);
  const ConstraintArrays a{d.reflections, d.groupFcalc, d.groupMemberCount, d.groupMultiplicity, nullptr,
                           nullptr,       fRealFactor,  0,                  threads};
  ComputeCnMoments(counts, a, orders, cn);
}

}  // namespace

TEST(Constraints, InitialisersSetOrderDoubleFactorialAndCounts) {
  // The values are (n-1)!! for n = 2..16; for n = 8, 7 x 5 x 3 x 1 = 105.
  const int expected[8] = {1, 3, 15, 105, 945, 10395, 135135, 2027025};
  Fixture f;
  f.Build({{1, 0, 1, 0, 1, 1, 1, false}}, 0, 1, {}, {}, {}, false);
  ASSERT_EQ(f.d.constraints.Size(), 8);
  for (int i = 0; i < 8; ++i) {
    const Constraint& c = *f.d.constraints.Get<Constraint>(i);
    EXPECT_EQ(c.order, 2 * (i + 1));
    EXPECT_EQ(c.doubleFactorial, expected[i]);
    EXPECT_EQ(c.nForbidden, 0);
    EXPECT_EQ(c.nIsolated, 1);
    EXPECT_EQ(c.nvox, 1000);
  }
  // Distinct arguments show the parameter order: forbidden, isolated, grouped reflections, groups
  // and nvox.
  Constraint c;
  c.InitOrder10(1, 2, 3, 4, 5);
  EXPECT_EQ(c.nForbidden, 1);
  EXPECT_EQ(c.nIsolated, 2);
  EXPECT_EQ(c.nGroupedRefl, 3);
  EXPECT_EQ(c.nGroups, 4);
  EXPECT_EQ(c.nvox, 5);
}

TEST(Constraints, HandFixtureFiguresRealAndComplex) {
  for (bool complex : {false, true}) {
    SCOPED_TRACE(complex ? "complex" : "real");
    Fixture f;
    HandFixture(f, complex);
    f.d.EvaluateConstraints();
    const MEMData& d = f.d;
    // Each isolated eps is invSigma times the length of Fo - Fc: 0.5 x 2 = 1, 1 x (-2) = -2 and 2
    // x 0 = 0, which square to 1, 4 and 0.
    EXPECT_DOUBLE_EQ(d.conf, 5.0);             // 1 + 4 + 0
    // The group eps is invSigma_g (G - Gc) = 2 x (6 - 5) = 2.
    EXPECT_DOUBLE_EQ(d.cong, 4.0);             // the group once: 2^2
    EXPECT_DOUBLE_EQ(d.constr, 9.0 / 4.0);     // (5 + 4) / (3 isolated + 1 group)
    EXPECT_DOUBLE_EQ(d.rf, 0.25);              // (2 + 2 + 0 + 1) / (15 + 5)
    EXPECT_DOUBLE_EQ(d.wrf, 0.5);              // sqrt(9 / (20 + 16))
    EXPECT_DOUBLE_EQ(d.f000Term, 3.0);         // 0.5 * (2^2 + 2)
    EXPECT_DOUBLE_EQ(d.wconstr, d.constr + d.f000Term);
    EXPECT_DOUBLE_EQ(d.groupFcalc[0], 5.0);
    // M is the sum of member multiplicities: 2 rows give 2, and one Friedel row gives 2, so M = 4.
    EXPECT_EQ(d.groupMultiplicity[0], 4);

    const double c = complex ? 0.6 : 1.0, s = complex ? 0.8 : 0.0;
    // Residuals: isolated from their own differences, members get the group's.
    const double epsR[6] = {0, 1 * c, -2 * c, 0, 2, 2};
    const double epsI[6] = {0, 1 * s, -2 * s, 0, 0, 0};
    for (int r = 1; r < 6; ++r) {
      EXPECT_NEAR(f.R(r).residualR, epsR[r], 1e-14) << r;
      if (r < 4) {
        if (complex) {
          EXPECT_NEAR(f.R(r).residualI, epsI[r], 1e-14) << r;
        }
        EXPECT_NEAR(f.R(r).residualSqR + f.R(r).residualSqI, epsR[r] * epsR[r] + epsI[r] * epsI[r], 1e-13);
      } else {
        EXPECT_DOUBLE_EQ(f.R(r).residualSqR, 4.0);
      }
    }
    // dC/dF = +2 <W/s2> W Fc (forbidden), -2 eps invSigma / N (isolated),
    // -2 eps_g invSigma m_j Fc_j / (N M Gc) (members), times (c, s).
    const double mag[6] = {1.0, -0.25, 1.0, 0.0, -0.2, -1.4};
    for (int r = 0; r < 6; ++r) {
      EXPECT_NEAR(d.dCdF[0][r], mag[r] * c, 1e-14) << r;
      EXPECT_NEAR(d.dCdF[1][r], mag[r] * s, 1e-14) << r;
    }
    // F000 counts as one more coefficient, dC/dF000 = 2 <W/s2> (sum - F000)
    // = 2 * 0.5 * 2: sqrt(4 + 1 + 0.0625 + 0.5 + 0.02 + 0.98).
    EXPECT_NEAR(d.dCdFNorm, std::sqrt(6.5625), 1e-14);
    // <W/s2> of MEM(I) data, 0.05: dC/dF000 = 2 * 0.05 * 2 and the forbidden
    // one's 2 * 0.05 * 2 * 0.5 shrink, the others stay.
    f.d.meanWOverSigma2 = 0.05;
    f.d.EvaluateConstraints();
    EXPECT_NEAR(d.dCdFNorm, std::sqrt(0.04 + 0.01 + 0.0625 + 0.5 + 0.02 + 0.98), 1e-14);
    EXPECT_DOUBLE_EQ(f.R(6).residualR, 0.0);  // the unobserved reflection is left alone
  }
}

TEST(Constraints, HandFixtureWeightsFractionsAndModes) {
  {
    // Only the first member's weight, 0.5, reaches the group term, so member 5's weight of 3 has
    // no effect here.
    SCOPED_TRACE("reflection weights: the group's is its first member's");
    Fixture f;
    HandFixture(f, false);
    f.R(1).weight = 2.0;
    f.R(4).weight = 0.5;
    f.R(5).weight = 3.0;
    f.d.EvaluateConstraints();
    EXPECT_DOUBLE_EQ(f.d.constr, 2.25);                    // CONSTR has no W
    // Each squared eps is multiplied by its weight: 2 x 1, 1 x 4 and 0 for the isolated
    // reflections, plus the group's 0.5 x 4.
    EXPECT_DOUBLE_EQ(f.d.wconstr, (2 + 4 + 0.5 * 4) / 4.0 + 3.0);
    // The weights multiply the derivatives too: -0.25 x 2 = -0.5, -0.2 x 0.5 = -0.1 and -1.4 x 0.5
    // = -0.7.
    EXPECT_NEAR(f.d.dCdF[0][1], -0.5, 1e-14);
    EXPECT_NEAR(f.d.dCdF[0][4], -0.1, 1e-14);
    EXPECT_NEAR(f.d.dCdF[0][5], -0.7, 1e-14);
  }
  {
    SCOPED_TRACE("C4 with fraction 0.5: L-BFGS as given, ZSPA divided by CONSTR");
    // sum W eps^4 = 1 + 16 + 0 + 16 over N (n-1)!! = 4 * 3
    for (int algorithm : {1, 0}) {
      Fixture f;
    HandFixture(f, true);
      f.Fractions({1.0, 0.5});
      f.d.condition.algorithm = algorithm;
      f.d.EvaluateConstraints();
      // ZSPA (algorithm 0) divides the C4 fraction by CONSTR = 2.25, while L-BFGS (algorithm 1)
      // uses the fraction as given.
      const double w4 = algorithm == 1 ? 0.5 : 0.5 / 2.25;
      EXPECT_NEAR(f.d.wconstr, 2.25 + w4 * 33.0 / 12.0 + 3.0, 1e-13) << algorithm;
    }
  }
  {
    SCOPED_TRACE("MEM(I): the group value is the multiplicity-weighted mean intensity");
    Fixture f;
    HandFixture(f, false, 1);
    f.d.EvaluateConstraints();
    EXPECT_DOUBLE_EQ(f.d.groupFcalc[0], 4.0);  // (2 * 1 + 2 * 7) / 4
    // In MEM(I) the group eps is 2 x (6 - 4) = 4 instead of 2.
    EXPECT_DOUBLE_EQ(f.d.cong, 16.0);          // (2 * (6 - 4))^2
    // The group difference |6 - 4| = 2 replaces 1 in the numerator, next to the isolated 2 + 2 +
    // 0.
    EXPECT_DOUBLE_EQ(f.d.rf, (4.0 + 2.0) / 20.0);
    // -invSigma B n m eps_g / M with B = 1/4: -2 * 0.25 * 2 * 2 * 4 / 4
    EXPECT_NEAR(f.d.dCdF[0][4], -2.0, 1e-14);
    EXPECT_NEAR(f.d.dCdF[0][5], -2.0, 1e-14);
    // Each imaginary entry must be reset from the 12345 fill even though the data are real.
    for (int r = 0; r < 6; ++r) EXPECT_EQ(f.d.dCdF[1][r], 0.0);
  }
  {
    SCOPED_TRACE("a group calculated as 0 adds to the value but gives no derivative");
    Fixture f;
    HandFixture(f, true);
    // Zeroing both members makes Gc = 0, the denominator of the member derivatives.
    for (int r : {4, 5}) f.R(r).fCalcR = f.R(r).fCalcI = 0.0;
    f.d.EvaluateConstraints();
    EXPECT_DOUBLE_EQ(f.d.groupFcalc[0], 0.0);
    // With Gc = 0 the group eps is 2 x (6 - 0) = 12.
    EXPECT_DOUBLE_EQ(f.d.cong, 144.0);  // (2 * 6)^2
    EXPECT_DOUBLE_EQ(f.d.wconstr, (5.0 + 144.0) / 4.0 + 3.0);
    for (int r : {4, 5}) {
      EXPECT_EQ(f.d.dCdF[0][r], 0.0);
      EXPECT_EQ(f.d.dCdF[1][r], 0.0);
    }
    EXPECT_TRUE(AllFinite(f.d));
  }
}

TEST(Constraints, NoDivisionByZero) {
  {
    SCOPED_TRACE("no observed reflection, only a forbidden one");
    for (int algorithm : {0, 1}) {
      Fixture f;
      // Zero isolated reflections and zero groups make the count N of residuals 0, which is the
      // case under test.
      f.Build({{0, 0, 2, 0, 1.0, 1.0, 1, false}}, 1, 0, {}, {}, {}, false);
      f.Fractions({1, 1, 1, 1, 1, 1, 1, 1});
      f.d.condition.algorithm = algorithm;
      f.d.meanWOverSigma2 = 0.25;
      f.d.EvaluateConstraints();
      EXPECT_TRUE(AllFinite(f.d));
      EXPECT_EQ(f.d.constr, 0.0);
      EXPECT_EQ(f.d.rf, 0.0);
      EXPECT_EQ(f.d.wrf, 0.0);
      EXPECT_DOUBLE_EQ(f.d.wconstr, 0.25 * 4.0);  // the forbidden term alone
      // 2 <W/s2> W Fc = 2 x 0.25 x 1 x 2.
      EXPECT_DOUBLE_EQ(f.d.dCdF[0][0], 2 * 0.25 * 2.0);
      double cn[8];
      // Counting starts after the forbidden reflection, with no isolated reflections and no
      // groups, so every moment has N = 0 and must come out 0.
      Moments(f.d, 1, 0, 0, 2, 3, cn);
      for (double v : cn) EXPECT_EQ(v, 0.0);
    }
  }
  {
    SCOPED_TRACE("zero R-factor denominators");
    Fixture f;
    HandFixture(f, false);
    // Only RF and wRF divide by these denominators, so CONSTR keeps its value of 2.25.
    for (double& v : f.d.rfDenominators) v = 0.0;
    f.d.EvaluateConstraints();
    EXPECT_EQ(f.d.rf, 0.0);
    EXPECT_EQ(f.d.wrf, 0.0);
    EXPECT_DOUBLE_EQ(f.d.constr, 2.25);
  }
  {
    SCOPED_TRACE("ZSPA at CONSTR = 0 leaves out the higher constraints");
    Fixture f;
    HandFixture(f, true);
    // Fc = Fo for all three isolated reflections, together with G = Gc for the group, makes every
    // residual 0 and CONSTR exactly 0.
    for (int r = 1; r <= 3; ++r) {
      f.R(r).fCalcR = f.R(r).fObsR;
      f.R(r).fCalcI = f.R(r).fObsI;
    }
    f.d.groupFobs[0] = 5.0;  // = Gc
    f.Fractions({0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3});
    f.d.condition.algorithm = 0;
    f.d.EvaluateConstraints();
    EXPECT_EQ(f.d.constr, 0.0);
    EXPECT_TRUE(AllFinite(f.d));
    EXPECT_DOUBLE_EQ(f.d.wconstr, f.d.f000Term);
    // A zero derivative for each observed reflection shows that no higher-order term leaked in
    // through a division by CONSTR.
    for (int r = 1; r < 6; ++r) EXPECT_EQ(f.d.dCdF[0][r], 0.0) << r;
  }
}

namespace {

// A random list around the given shape: residuals near unit normal,
// weights, uncertainties and multiplicities varied, members of a group
// carrying the group's inverse uncertainty as the readers give it.
void RandomFixture(Fixture& f, unsigned seed, bool complex, int memIMode, int nForbidden, int nIsolated,
                      const std::vector<int>& groups) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> z(0.0, 1.0);
  auto refl = [&](double invSigma) {
    Refl r{};
    r.foR = 2.0 + 8.0 * u(rng);
    r.foI = complex ? 8.0 * u(rng) - 4.0 : 0.0;
    r.invSigma = invSigma;
    // Offsetting Fc by z / invSigma makes each eps = invSigma (Fo - Fc) = -z, so residuals are
    // unit normal.
    r.fcR = r.foR + z(rng) / invSigma;
    r.fcI = complex ? r.foI + z(rng) / invSigma : 0.0;
    r.weight = 0.5 + 1.5 * u(rng);
    r.rows = 1 + static_cast<int>(4 * u(rng));
    // Friedel pairs are drawn only for complex data, so real lists have multiplicity equal to
    // rows.
    r.friedel = complex && u(rng) < 0.5;
    return r;
  };
  std::vector<Refl> list;
  for (int i = 0; i < nForbidden; ++i) {
    Refl r = refl(1.0);
    // Forbidden reflections get Fo = 0 and invSigma 1, with their random Fc left nonzero.
    r.foR = r.foI = 0.0;
    list.push_back(r);
  }
  for (int i = 0; i < nIsolated; ++i) list.push_back(refl(0.5 + 1.5 * u(rng)));
  std::vector<double> gObs, gInv;
  for (int size : groups) {
    // All members of one group share this inverse uncertainty.
    const double inv = 0.5 + u(rng);
    double sum = 0.0, msum = 0.0;
    for (int j = 0; j < size; ++j) {
      Refl r = refl(inv);
      const double m = r.rows * (r.friedel ? 2.0 : 1.0);
      msum += m;
      // Reproduces the group value: MEM(I) takes the multiplicity-weighted mean of fcR, and MEM(F)
      // takes the root of the weighted mean of |Fc|^2.
      sum += memIMode ? m * r.fcR : m * (r.fcR * r.fcR + r.fcI * r.fcI);
      list.push_back(r);
    }
    const double gc = memIMode ? sum / msum : std::sqrt(sum / msum);
    // The noise divided by inv makes the group eps unit normal as well.
    gObs.push_back(gc + z(rng) / inv);
    gInv.push_back(inv);
  }
  list.push_back(refl(0.0));  // one unobserved
  f.Build(list, nForbidden, nIsolated, groups, gObs, gInv, complex, memIMode);
  f.d.meanWOverSigma2 = 0.7;
  f.d.f000[0] = 50.0;
  // The F000 mismatch has a real part of 1 and an imaginary part of 0.5, so both planes of the
  // F000 derivative are exercised.
  f.d.densitySum[0] = 49.0;
  f.d.f000[1] = -3.0;
  f.d.densitySum[1] = -3.5;
  // Nonzero denominators keep RF and wRF away from their zero-denominator path.
  for (double& v : f.d.rfDenominators) v = 10.0;
}

struct GradientCase {
  const char* name;
  bool complex;
  int memIMode;
  int nForbidden, nIsolated;
  std::vector<int> groups;
  // Constraint weights from C2 upward; positions beyond the list size count as 0.
  std::vector<double> fractions;
};

}  // namespace

TEST(Constraints, GradientMatchesFiniteDifferencesOfWConstr) {
  const std::vector<double> c2 = {1.0};
  const std::vector<double> all = {0.4, 0.3, 0.2, 0.1, 0.05, 0.03, 0.02, 0.01};
  const std::vector<GradientCase> cases = {
      {"MEM(F) real", false, 0, 0, 12, {}, c2},
      {"MEM(F) complex", true, 0, 0, 12, {}, c2},
      {"MEM(F) real groups", false, 0, 0, 6, {2, 3, 1, 4}, c2},
      {"MEM(F) complex groups", true, 0, 0, 6, {2, 3, 1, 4}, c2},
      {"MEM(I) groups and forbidden", false, 1, 4, 6, {2, 3}, c2},
      {"forbidden complex", true, 0, 4, 6, {2}, c2},
      {"C2..C16 MEM(F) real", false, 0, 3, 8, {2, 3}, all},
      {"C2..C16 MEM(F) complex", true, 0, 3, 8, {2, 3}, all},
      {"C2..C16 MEM(I)", false, 1, 3, 8, {2, 3}, all},
      {"C16 alone complex", true, 0, 0, 8, {3}, {0, 0, 0, 0, 0, 0, 0, 1.0}},
  };
  unsigned seed = 1;
  for (const GradientCase& gc : cases) {
    SCOPED_TRACE(gc.name);
    Fixture f;
    RandomFixture(f, seed++, gc.complex, gc.memIMode, gc.nForbidden, gc.nIsolated, gc.groups);
    // L-BFGS keeps the fractions constant, so wCONSTR is exactly the function whose gradient dCdF
    // should be. Under ZSPA the factors depend on CONSTR.
    f.d.condition.algorithm = 1;
    for (std::size_t i = 0; i < 8; ++i) f.d.condition.weightCn[i] = i < gc.fractions.size() ? gc.fractions[i] : 0.0;
    f.d.EvaluateConstraints();
    const int nObs = f.d.ObservedCount();
    // Copied because each perturbed evaluation below overwrites dCdF.
    std::vector<double> grad[2] = {std::vector<double>(f.d.dCdF[0], f.d.dCdF[0] + nObs),
                                   std::vector<double>(f.d.dCdF[1], f.d.dCdF[1] + nObs)};
    // The tolerance scales with the largest gradient component, so cases with small gradients are
    // not judged too loosely.
    double scale = 0.0;
    for (const auto& g : grad)
      for (double v : g) scale = std::max(scale, std::fabs(v));
    ASSERT_GT(scale, 0.0);
    // A central difference has O(h^2) error, small enough for the 1e-6 relative tolerance at h =
    // 1e-5.
    const double h = 1e-5;
    for (int r = 0; r < nObs; ++r) {
      for (int part = 0; part < (gc.complex ? 2 : 1); ++part) {
        double& fc = part == 0 ? f.R(r).fCalcR : f.R(r).fCalcI;
        const double keep = fc;
        fc = keep + h;
        f.d.EvaluateConstraints();
        const double up = f.d.wconstr;
        fc = keep - h;
        f.d.EvaluateConstraints();
        const double down = f.d.wconstr;
        // Restoring the exact value matters because the next reflection's differences assume an
        // unchanged starting point.
        fc = keep;
        EXPECT_NEAR((up - down) / (2 * h), grad[part][static_cast<std::size_t>(r)], 1e-6 * scale)
            << "reflection " << r << " part " << part;
      }
      // For real data the imaginary plane must be reset to exactly 0.
      if (!gc.complex) {
        EXPECT_EQ(grad[1][static_cast<std::size_t>(r)], 0.0);
      }
    }
  }
}

TEST(Constraints, ZSPAWeightsEachHigherConstraintByAPowerOfCONSTR) {
  // C(2i+2) under ZSPA with fraction l equals it under L-BFGS with l / CONSTR^i.
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    Fixture zspa, lbfgs;
    // The same seed gives both fixtures identical reflections.
    RandomFixture(zspa, 40, true, 0, 2, 8, {2, 3});
    RandomFixture(lbfgs, 40, true, 0, 2, 8, {2, 3});
    zspa.d.condition.algorithm = 0;
    lbfgs.d.condition.algorithm = 1;
    for (int k = 0; k < 8; ++k) zspa.d.condition.weightCn[k] = lbfgs.d.condition.weightCn[k] = 0.0;
    zspa.d.condition.weightCn[i] = 0.3;
    // This first evaluation only reads CONSTR, which the fractions do not affect.
    lbfgs.d.EvaluateConstraints();  // CONSTR does not depend on the fractions
    const double constr = lbfgs.d.constr;
    ASSERT_GT(constr, 0.0);
    // With CONSTR = 1 every power would be 1 and the check would prove nothing. With CONSTR = 2
    // and i = 1 (C4), L-BFGS gets 0.3 / 2 = 0.15.
    ASSERT_NE(constr, 1.0);
    lbfgs.d.condition.weightCn[i] = 0.3 / std::pow(constr, i);
    zspa.d.EvaluateConstraints();
    lbfgs.d.EvaluateConstraints();
    // The constraint part must be nonzero so that the comparison tests the scaled term itself.
    ASSERT_GT(zspa.d.wconstr - zspa.d.f000Term, 0.0);
    EXPECT_NEAR(zspa.d.wconstr, lbfgs.d.wconstr, 1e-12 * lbfgs.d.wconstr);
    for (int r = 0; r < zspa.d.ObservedCount(); ++r) {
      EXPECT_NEAR(zspa.d.dCdF[0][r], lbfgs.d.dCdF[0][r], 1e-12 * (1 + std::fabs(lbfgs.d.dCdF[0][r])));
      EXPECT_NEAR(zspa.d.dCdF[1][r], lbfgs.d.dCdF[1][r], 1e-12 * (1 + std::fabs(lbfgs.d.dCdF[1][r])));
    }
  }
}

namespace {

// Residuals of nIsolated isolated reflections and of groups of 3, drawn
// unit normal per component; members after the first and the forbidden
// reflections get huge residuals that must not count.
void MomentFixture(Fixture& f, bool complex, int nIsolated, int nGroups, unsigned seed) {
  // The layout is 2 forbidden reflections, nIsolated isolated ones, then nGroups groups of 3, all
  // with invSigma 1.
  std::vector<Refl> list(static_cast<std::size_t>(2 + nIsolated + 3 * nGroups), Refl{0, 0, 0, 0, 1, 1, 1, false});
  f.Build(list, 2, nIsolated, std::vector<int>(static_cast<std::size_t>(nGroups), 3),
            std::vector<double>(static_cast<std::size_t>(nGroups), 0.0),
            std::vector<double>(static_cast<std::size_t>(nGroups), 1.0), complex, 0, 4);
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  for (int r = 0; r < f.d.reflections.Size(); ++r) {
    StructureFactorORVA& x = f.R(r);
    // Counted residuals are the isolated ones and the first member of each group. With nIsolated =
    // 2, indices 2 and 3 are isolated, 4 and 7 are first members, and 5 and 6 are skipped.
    const bool counted = r >= 2 && (r < 2 + nIsolated || (r - 2 - nIsolated) % 3 == 0);
    // Group members keep a huge imaginary part even when counted, because group residuals are real
    // and only residualSqR may count.
    const double a = counted ? z(rng) : 1e6, b = counted && complex && r < 2 + nIsolated ? z(rng) : 1e6;
    x.residualR = a;
    x.residualSqR = a * a;
    x.residualI = b;
    x.residualSqI = b * b;
  }
}

// sum over the counted residuals of e2^(n/2) / ((n-1)!! N), in long double.
long double ExactMoment(Fixture& f, bool complex, int nIsolated, int nGroups, int n) {
  long double sum = 0.0L, d = 1.0L;
  // d = (n-1)!!; for n = 6 it is 5 x 3 x 1 = 15.
  for (int k = 1; k <= n / 2; ++k) d *= 2 * k - 1;
  for (int i = 0; i < nIsolated; ++i) {
    const StructureFactorORVA& x = f.R(2 + i);
    const long double e2 = complex ? static_cast<long double>(x.residualSqR) + x.residualSqI : x.residualSqR;
    // e2^(n/2) = |eps|^n, since n is even.
    sum += std::pow(e2, n / 2);
  }
  for (int g = 0; g < nGroups; ++g) sum += std::pow(static_cast<long double>(f.R(2 + nIsolated + 3 * g).residualSqR), n / 2);
  // N is every counted residual: isolated reflections plus one per group.
  return sum / (d * (nIsolated + nGroups));
}

}  // namespace

TEST(Constraints, MomentsOfGaussianResiduals) {
  const int orders[8] = {2, 4, 6, 8, 10, 12, 14, 16};
  // 100000 residuals keep the 5-sigma sampling window narrow enough to pin the population values.
  const int nIso = 90000, nGroups = 10000, count = nIso + nGroups;
  for (bool complex : {false, true}) {
    SCOPED_TRACE(complex ? "complex" : "real");
    Fixture f;
    MomentFixture(f, complex, nIso, nGroups, complex ? 11 : 7);
    double cn[8];
    Moments(f.d, 2, nIso, nGroups, complex ? 1 : 2, 4, cn);
    for (int i = 0; i < 8; ++i) {
      const long double exact = ExactMoment(f, complex, nIso, nGroups, orders[i]);
      // The 1e-12 relative tolerance against the long double sum checks the summation across 4
      // threads, not the statistics.
      EXPECT_NEAR(cn[i], static_cast<double>(exact), 1e-12 * static_cast<double>(exact)) << orders[i];
    }
    // The population values and the sampling error of C2..C8. Real: E e^2c
    // = (2c-1)!!, so Cn = 1. Complex isolated e2 = |eps|^2 is chi-square
    // with 2 degrees of freedom, E e2^c = 2^c c!; the groups stay real.
    for (int i = 0; i < 4; ++i) {
      const int c = i + 1;
      // d = (2c-1)!!, d2 = (4c-1)!!, fact = c! and fact2 = (2c)!; for c = 2 these are 3, 105, 2
      // and 24.
      double d = 1, d2 = 1, fact = 1, fact2 = 1;
      for (int k = 1; k <= c; ++k) d *= 2 * k - 1, fact *= k;
      for (int k = 1; k <= 2 * c; ++k) d2 *= 2 * k - 1, fact2 *= k;
      const double realMean = d, realSecond = d2;
      // For complex isolated residuals with c = 2, E e2^2 = 4 x 2 = 8 and E e2^4 = 16 x 24 = 384.
      const double isoMean = complex ? std::pow(2.0, c) * fact : realMean;
      const double isoSecond = complex ? std::pow(2.0, 2 * c) * fact2 : realSecond;
      // Each population moment is divided by (2c-1)!! as Cn is, so real data give 1.
      const double mean = (nIso * isoMean + nGroups * realMean) / count / d;
      const double var = (nIso * (isoSecond - isoMean * isoMean) + nGroups * (realSecond - realMean * realMean)) /
                         (d * d * count * static_cast<double>(count));
      EXPECT_NEAR(cn[i], mean, 5.0 * std::sqrt(var)) << orders[i];
      if (!complex) {
        EXPECT_NEAR(cn[i], 1.0, 5.0 * std::sqrt(var));
      }
    }
  }
  {
    SCOPED_TRACE("complex isolated only: C2 = 2");
    Fixture f;
    MomentFixture(f, true, 50000, 0, 3);
    double cn[8];
    Moments(f.d, 2, 50000, 0, 1, 2, cn);
    // e2 is chi-square with 2 degrees of freedom, with mean 2 and variance 4, so the standard
    // error is 2 / sqrt(N).
    EXPECT_NEAR(cn[0], 2.0, 5.0 * 2.0 / std::sqrt(50000.0));
  }
}

TEST(Constraints, ResultsDoNotDependOnTheTeamSize) {
  // Enough reflections that 7 threads share the loops.
  const int n = 2 * static_cast<int>(MEMData::kParallelReflections);
  Fixture one, many;
  RandomFixture(one, 9, true, 0, 5, n, {2, 3, 4, 1, 2});
  RandomFixture(many, 9, true, 0, 5, n, {2, 3, 4, 1, 2});
  one.d.threadCount = 1;
  many.d.threadCount = 7;
  for (Fixture* f : {&one, &many}) {
    f->Fractions({0.5, 0.2, 0.1, 0.1, 0.05, 0.03, 0.01, 0.01});
    f->d.EvaluateConstraints();
  }
  // The relative 1e-12 tolerance allows only for a different summation order between 1 and 7
  // threads.
  EXPECT_NEAR(one.d.wconstr, many.d.wconstr, 1e-12 * one.d.wconstr);
  EXPECT_NEAR(one.d.dCdFNorm, many.d.dCdFNorm, 1e-12 * one.d.dCdFNorm);
  EXPECT_NEAR(one.d.rf, many.d.rf, 1e-12 * one.d.rf);
  for (int r = 0; r < one.d.ObservedCount(); ++r) {
    EXPECT_NEAR(one.d.dCdF[0][r], many.d.dCdF[0][r], 1e-12 * (1 + std::fabs(one.d.dCdF[0][r])));
    EXPECT_NEAR(one.d.dCdF[1][r], many.d.dCdF[1][r], 1e-12 * (1 + std::fabs(one.d.dCdF[1][r])));
  }
}
