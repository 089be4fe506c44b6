#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crystal/element.h"
#include "crystal/paths.h"
#include "crystal/platform.h"
#include "crystal/reflection.h"
#include "mem/fit/weighting.h"
#include "mem/memdata.h"

namespace {

struct Refl {
  double invD;
  int m = 1;
  double fObsR = 0.0;
  double fObsI = 0.0;
  double invSigma = 1.0;
  double dSdFR = 0.0;  // what the entropy-gradient transform will deliver
  double dSdFI = 0.0;
};

// An analysis whose reflection list is built part by part; the entropy-gradient
// transform hands out the dS/dF values given with the reflections.
class Data : public MEMData3D {
 public:
  void AddForbidden(const Refl& r) { forbidden_.push_back(r); }
  void AddIsolated(const Refl& r) { isolated_.push_back(r); }
  void AddGroup(const std::vector<Refl>& members, double fobs, double invSigma) {
    groups_.push_back({members, fobs, invSigma});
  }
  void AddUnobserved(const Refl& r) { unobserved_.push_back(r); }

  // Lays out the list in its order and sizes the per-group and per-reflection
  // arrays (without the reflection preparation of a reader).
  void Finish() {
    std::vector<Refl> all;
    auto add = [&](const Refl& r) {
      auto* sf = new StructureFactorORVA;
      sf->invD = r.invD;
      sf->equivalents.values.assign(static_cast<std::size_t>(3 * r.m), 0);
      sf->fObsR = r.fObsR;
      sf->fObsI = r.fObsI;
      sf->invSigma = r.invSigma;
      reflections.Add(sf);
      all.push_back(r);
    };
    for (const Refl& r : forbidden_) add(r);
    for (const Refl& r : isolated_) add(r);
    for (const Group& g : groups_)
      for (const Refl& r : g.members) add(r);
    for (const Refl& r : unobserved_) add(r);
    nForbidden = static_cast<int>(forbidden_.size());
    nIsolated = static_cast<int>(isolated_.size());
    nGroups = static_cast<int>(groups_.size());
    nGroupedRefl = 0;
    for (const Group& g : groups_) nGroupedRefl += static_cast<int>(g.members.size());
    nUnobserved = static_cast<int>(unobserved_.size());
    const std::size_t n = all.size() + 1;
    for (int k = 0; k < 2; ++k) dSdF[k] = AlignedNew<double>(n);
    gradient_[0].clear();
    gradient_[1].clear();
    for (const Refl& r : all) {
      gradient_[0].push_back(r.dSdFR);
      gradient_[1].push_back(r.dSdFI);
    }
    if (nGroups > 0) {
      groupFobs = AlignedNew<double>(static_cast<std::size_t>(nGroups));
      groupInvSigma = AlignedNew<double>(static_cast<std::size_t>(nGroups));
      groupMultiplicity.assign(static_cast<std::size_t>(nGroups), 0);
      for (int g = 0; g < nGroups; ++g) {
        groupFobs[g] = groups_[static_cast<std::size_t>(g)].fobs;
        groupInvSigma[g] = groups_[static_cast<std::size_t>(g)].invSigma;
        groupMemberCount.push_back(static_cast<int>(groups_[static_cast<std::size_t>(g)].members.size()));
      }
    }
  }

  void TransformEntropyGradient() override {
    ++gradientCalls;
    for (int k = 0; k < 2; ++k)
      std::copy(gradient_[k].begin(), gradient_[k].end(), dSdF[k]);
  }

  StructureFactorORVA& R(int i) const { return *reflections.Get<StructureFactorORVA>(i); }
  double& P(int k) { return condition.weightParams[k]; }
  std::vector<double> Weights() const {
    std::vector<double> w;
    for (int i = 0; i < reflections.Size(); ++i) w.push_back(R(i).weight);
    return w;
  }

  int gradientCalls = 0;

 private:
  struct Group {
    std::vector<Refl> members;
    double fobs;
    double invSigma;
  };
  std::vector<Refl> forbidden_, isolated_, unobserved_;
  std::vector<Group> groups_;
  std::vector<double> gradient_[2];
};

double Mean(const std::vector<double>& v, std::size_t first, std::size_t last) {
  double s = 0.0;
  for (std::size_t i = first; i < last; ++i) s += v[i];
  return s / static_cast<double>(last - first);
}

}  // namespace

// ---- resolution bins ----

TEST(ResolutionBins, TableSizeAndBothIndices) {
  // R = 3.4: h = 4, nb = 4 + 4; first binning 0..3, second 4..7.
  ResolutionBinning b;
  b.Extend(0.1);
  b.Extend(0.44);
  ASSERT_TRUE(b.Finish());
  EXPECT_EQ(b.h, 4);
  EXPECT_EQ(b.nb, 8);
  int i1, i2;
  b.Indices(0.1, i1, i2);
  EXPECT_EQ(i1, 0);
  EXPECT_EQ(i2, 4);
  b.Indices(0.16, i1, i2);  // t = 0.6: first bin 0, second binning's bin 1
  EXPECT_EQ(i1, 0);
  EXPECT_EQ(i2, 5);
  b.Indices(0.44, i1, i2);  // t = 3.4
  EXPECT_EQ(i1, 3);
  EXPECT_EQ(i2, 7);
}

TEST(ResolutionBins, EdgesOfTheTable) {
  int i1, i2;
  {
    // R whole (5): u = umax lands at floor(R) = h, the second binning's first bin.
    ResolutionBinning b;
    b.Extend(0.0625);
    b.Extend(0.5625);
    ASSERT_TRUE(b.Finish());
    EXPECT_EQ(b.h, 5);
    EXPECT_EQ(b.nb, 11);
    b.Indices(0.5625, i1, i2);
    EXPECT_EQ(i1, 5);
    EXPECT_EQ(i2, 10);
  }
  {
    // R = 7.5: the second binning would put u = umax at nb; it takes the last bin.
    ResolutionBinning b;
    b.Extend(0.25);
    b.Extend(1.0);
    ASSERT_TRUE(b.Finish());
    EXPECT_EQ(b.h, 8);
    EXPECT_EQ(b.nb, 16);
    b.Indices(1.0, i1, i2);
    EXPECT_EQ(i1, 7);
    EXPECT_EQ(i2, 15);
  }
  {
    // One value: R = 0, one bin holding both contributions.
    ResolutionBinning b;
    b.Extend(0.3);
    ASSERT_TRUE(b.Finish());
    EXPECT_EQ(b.nb, 1);
    b.Indices(0.3, i1, i2);
    EXPECT_EQ(i1, 0);
    EXPECT_EQ(i2, 0);
  }
  {
    ResolutionBinning b;  // nothing seen
    EXPECT_FALSE(b.Finish());
    EXPECT_EQ(b.nb, 0);
  }
}

// ---- ApplyReflectionWeights ----

namespace {

// Two forbidden, four isolated, a group of three, two unobserved.
void FillWeightCase(Data& d) {
  d.AddForbidden({0.4, 2});
  d.AddForbidden({1.3, 4});
  d.AddIsolated({0.3, 2, 0, 0, 2.0});
  d.AddIsolated({0.7, 4, 0, 0, 0.5});
  d.AddIsolated({1.1, 6, 0, 0, 1.0});
  d.AddIsolated({1.9, 12, 0, 0, 3.0});
  d.AddGroup({{0.8, 2, 0, 0, 1.5}, {0.82, 4, 0, 0, 1.5}, {0.85, 8, 0, 0, 1.5}}, 10.0, 0.2);
  d.AddUnobserved({0.5, 2});
  d.AddUnobserved({1.5, 2});
  d.Finish();
}

}  // namespace

TEST(ApplyReflectionWeights, EveryTypeFollowsItsFormula) {
  struct Case {
    double a, C, p0, p1;
  };
  // power d^2 without, with a disabled and with an applied multiplicity
  // factor; the fixed exponential type; the exponential type with parameters.
  const Case cases[] = {{2.0, 0.0, 0, 0}, {2.0, -1.0, 0, 0}, {2.0, 1.5, 0, 0}, {0.0, 1.0, 0, 0},
                        {-1.0, 0.0, 0, 0}, {-3.0, 1.0, -2.0, -0.5}, {-2.0, 0.0, -1.2, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "weightD " << c.a << " weightM " << c.C);
    Data d;
    FillWeightCase(d);
    d.condition.weightD = c.a;
    d.condition.weightM = c.C;
    d.P(0) = c.p0;
    d.P(1) = c.p1;
    for (int i = 0; i < d.reflections.Size(); ++i) d.R(i).weight = 0.7;  // unobserved keep theirs
    const double returned = d.ApplyReflectionWeights();

    auto raw = [&](int i) {
      const StructureFactorORVA& r = d.R(i);
      double w = c.a == -1.0 ? std::exp(-std::sqrt(r.invD))
                 : c.a < 0.0 ? std::exp(c.p0 * 0.5 * r.invD + c.p1 * std::sqrt(0.5 * r.invD))
                             : std::pow(1.0 / r.invD, c.a);
      if (c.C > 0) w *= std::pow(static_cast<double>(r.Multiplicity()), c.C);
      return w;
    };
    const double groupRaw = (raw(6) + raw(7) + raw(8)) / 3.0;
    const double D = 5.0 / (raw(2) + raw(3) + raw(4) + raw(5) + groupRaw);
    const std::vector<double> w = d.Weights();
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(w[static_cast<std::size_t>(i)], raw(i) * D, 1e-12 * raw(i) * D) << i;
    for (int i = 6; i < 9; ++i) EXPECT_NEAR(w[static_cast<std::size_t>(i)], groupRaw * D, 1e-12) << i;
    EXPECT_EQ(w[9], 0.7);
    EXPECT_EQ(w[10], 0.7);
    // Isolated reflections and the group (once) average to 1.
    EXPECT_NEAR((w[2] + w[3] + w[4] + w[5] + w[6]) / 5.0, 1.0, 1e-12);
    EXPECT_NEAR(d.P(2), D, 1e-12 * D);
    // Forbidden reflections at different d weigh differently.
    EXPECT_GT(std::fabs(w[0] - w[1]), 1e-3 * (w[0] + w[1]));
    // <W / sigma^2> over the seven observed reflections, not the five units.
    double s = 0;
    for (int i = 2; i < 9; ++i) s += d.R(i).invSigma * d.R(i).invSigma * w[static_cast<std::size_t>(i)];
    EXPECT_NEAR(d.meanWOverSigma2, s / 7.0, 1e-12 * s);
    EXPECT_EQ(returned, d.meanWOverSigma2);
  }
}

TEST(ApplyReflectionWeights, PowerTypeIsProportionalToDSquaredAndNegativeMIsIgnored) {
  Data off, none;
  FillWeightCase(off);
  FillWeightCase(none);
  off.condition.weightD = none.condition.weightD = 2.0;
  off.condition.weightM = -1.0;
  none.condition.weightM = 0.0;
  off.ApplyReflectionWeights();
  none.ApplyReflectionWeights();
  EXPECT_EQ(off.Weights(), none.Weights());
  const double d2 = off.R(2).weight * 0.3 * 0.3;
  for (int i = 3; i < 6; ++i) EXPECT_NEAR(off.R(i).weight * off.R(i).invD * off.R(i).invD, d2, 1e-12);
}

TEST(ApplyReflectionWeights, AGroupSharesItsMeanAndCountsOnce) {
  // d-terms d: 4 for the isolated reflection, 1, 2 and 3 for the members.
  Data d;
  d.AddIsolated({0.25});
  d.AddGroup({{1.0}, {0.5}, {1.0 / 3.0}}, 1.0, 1.0);
  d.Finish();
  d.condition.weightD = 1.0;
  d.ApplyReflectionWeights();
  // Sum = 4 + 2 over two units: D = 1/3.
  EXPECT_NEAR(d.P(2), 1.0 / 3.0, 1e-15);
  EXPECT_NEAR(d.R(0).weight, 4.0 / 3.0, 1e-15);
  for (int i = 1; i < 4; ++i) EXPECT_NEAR(d.R(i).weight, 2.0 / 3.0, 1e-15);
  EXPECT_NEAR(d.meanWOverSigma2, (4.0 / 3.0 + 2.0) / 4.0, 1e-15);
}

TEST(ApplyReflectionWeights, WithoutObservationsEveryWeightIsOne) {
  Data d;
  d.AddForbidden({0.4, 2});
  d.AddForbidden({0.9, 2});
  d.AddUnobserved({0.5, 2});
  d.Finish();
  for (double a : {-2.0, -1.0, 2.0}) {
    d.condition.weightD = a;
    d.condition.weightM = 1.0;
    const double mean = d.ApplyReflectionWeights();
    EXPECT_EQ(d.R(0).weight, 1.0);
    EXPECT_EQ(d.R(1).weight, 1.0);
    EXPECT_EQ(d.P(2), 1.0);
    EXPECT_EQ(mean, 0.0);
  }
}

TEST(ApplyReflectionWeights, WeightsBeyondDoubleRangeFallBackToEqualWeights) {
  Data d;
  d.AddIsolated({0.05});  // d = 20: d^300 overflows
  d.AddIsolated({0.5});
  d.Finish();
  d.condition.weightD = 300.0;
  const double mean = d.ApplyReflectionWeights();
  EXPECT_EQ(d.R(0).weight, 1.0);
  EXPECT_EQ(d.R(1).weight, 1.0);
  EXPECT_TRUE(std::isfinite(mean));
}

TEST(Weighting, ResultsDoNotDependOnTheThreadTeam) {
  // More reflections than one summation block, so the blocks are combined.
  auto build = [](Data& d, int threads) {
    for (int i = 0; i < 40000; ++i) {
      const double q = 0.2 + 1.6 * ((i * 7919) % 40000) / 40000.0;
      d.AddIsolated({q, 2 + 2 * (i % 5), std::exp(-1.3 * q * q) * (1.0 + 0.3 * std::sin(i)), 0.0,
                     1.0 + 0.01 * (i % 13), std::exp(-0.8 * q) * (1.0 + 0.2 * std::cos(i))});
    }
    d.Finish();
    d.threadCount = threads;
    d.condition.weightM = 0.5;
  };
  Data one, many;
  build(one, 1);
  build(many, 7);
  one.FitInitialWeightParameters();
  many.FitInitialWeightParameters();
  for (int k = 0; k < 3; ++k) EXPECT_EQ(one.P(k), many.P(k)) << k;
  EXPECT_EQ(one.ApplyReflectionWeights(), many.ApplyReflectionWeights());
  EXPECT_EQ(one.Weights(), many.Weights());
  one.RefitWeightsFromEntropyGradient();
  many.RefitWeightsFromEntropyGradient();
  for (int k = 0; k < 3; ++k) EXPECT_EQ(one.P(k), many.P(k)) << k;
  EXPECT_EQ(one.meanWOverSigma2, many.meanWOverSigma2);
}

// ---- FitInitialWeightParameters ----

namespace {

// |F| = exp(q0 s^2 + q1) at s^2 points 0.1 apart (offset 0.03 from the bin
// edges), so every bin holds one s^2 and the fit is exact.
void FillFallingF(Data& d, double q0, double q1, int points, bool complex) {
  for (int j = 0; j < points; ++j) {
    const double s2 = 0.04 + 0.1 * j + (j > 0 ? 0.03 : 0.0);
    const double f = std::exp(q0 * s2 + q1);
    const double q = 2.0 * std::sqrt(s2);
    if (complex)
      d.AddIsolated({q, 2, f * 0.6, -f * 0.8});
    else
      d.AddIsolated({q, 2, f});
    d.AddIsolated({q, 4, -f});
  }
}

}  // namespace

TEST(FitInitialWeightParameters, FitsTheFallOffOfTheRmsF) {
  for (bool complex : {false, true}) {
    Data d;
    FillFallingF(d, -2.5, 3.0, 9, complex);
    d.Finish();
    d.fRealFactor = complex ? 1 : 2;
    d.FitInitialWeightParameters();
    EXPECT_NEAR(d.P(0), -2.5, 1e-10);
    EXPECT_EQ(d.P(1), 0.0);
    EXPECT_TRUE(std::signbit(d.P(1)));
    EXPECT_NEAR(d.P(2), 3.0, 1e-10);
  }
}

TEST(FitInitialWeightParameters, AGroupCountsOnceAtItsFirstMember) {
  // Only groups: the first member's s^2 with the group value; the other
  // members lie elsewhere and carry values that would spoil the fit.
  Data d;
  const double q0 = -1.5, q1 = 2.0;
  for (double s2 : {0.1, 0.53, 0.93}) {
    const double q = 2.0 * std::sqrt(s2);
    d.AddGroup({{q, 2, 1e3}, {q + 0.02, 4, 1e-3}, {q + 0.05, 6, 5.0}}, std::exp(q0 * s2 + q1), 1.0);
  }
  d.Finish();
  d.FitInitialWeightParameters();
  EXPECT_NEAR(d.P(0), q0, 1e-10);
  EXPECT_NEAR(d.P(2), q1, 1e-10);
  EXPECT_EQ(d.groupMultiplicity, (std::vector<int>{12, 12, 12}));
}

TEST(FitInitialWeightParameters, RisingIntensitiesGiveAFlatWeight) {
  Data d;
  FillFallingF(d, 1.5, 0.0, 6, false);
  d.Finish();
  d.fRealFactor = 2;
  d.FitInitialWeightParameters();
  EXPECT_EQ(d.P(0), 0.0);
  EXPECT_TRUE(std::signbit(d.P(0)));
  EXPECT_TRUE(std::signbit(d.P(1)));
  d.condition.weightD = -2.0;
  d.ApplyReflectionWeights();
  for (double w : d.Weights()) EXPECT_DOUBLE_EQ(w, 1.0);
}

TEST(FitInitialWeightParameters, UndeterminedFitsGiveAFlatWeight) {
  // One observed reflection (a single abscissa), and no observation at all.
  for (bool any : {true, false}) {
    Data d;
    if (any) d.AddIsolated({0.8, 2, 10.0});
    d.AddUnobserved({0.5, 2});
    d.Finish();
    d.P(0) = -7.0;
    d.P(1) = -1.0;
    d.FitInitialWeightParameters();
    EXPECT_EQ(d.P(0), 0.0);
    EXPECT_TRUE(std::signbit(d.P(0)));
    EXPECT_TRUE(std::signbit(d.P(1)));
    d.ApplyReflectionWeights();
    for (double w : d.Weights()) EXPECT_EQ(w, 1.0);
    EXPECT_TRUE(std::isfinite(d.meanWOverSigma2));
  }
}

TEST(FitInitialWeightParameters, AReflectionOnTheLastHalfBinEdge) {
  // s^2 from 0.25 to 1.0: R = 7.5 puts the last reflection's second bin one
  // past the table; it must land in the table (checked under ASan too).
  Data d;
  for (double q : {1.0, 1.5, 2.0}) d.AddIsolated({q, 2, std::exp(-0.5 * q * q)});
  d.Finish();
  d.fRealFactor = 2;
  d.FitInitialWeightParameters();
  EXPECT_LT(d.P(0), 0.0);
  EXPECT_TRUE(std::isfinite(d.P(2)));
}

// ---- entropy-gradient refit ----

namespace {

// sigma |dS/dF| = exp(a x + b x^0.5 + c) at x points 0.1 apart, one per bin.
void FillGradient(Data& d, double a, double b, double c, int points) {
  for (int j = 0; j < points; ++j) {
    const double x = 0.1 + 0.1 * j + (j > 0 ? 0.02 : 0.0);
    const double g = std::exp(a * x + b * std::sqrt(x) + c);
    // invSigma 2: dS/dF = 2 g; the phase of dS/dF does not matter.
    d.AddIsolated({2.0 * x, 2 + 2 * (j % 3), 1.0, 0.0, 2.0, 2.0 * g * 0.6, 2.0 * g * 0.8});
  }
}

// Least-squares line through (t_j, y_j).
void Line(const std::vector<double>& t, const std::vector<double>& y, double& slope, double& icept) {
  double st = 0, sy = 0, stt = 0, sty = 0;
  const double n = static_cast<double>(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    st += t[i];
    sy += y[i];
    stt += t[i] * t[i];
    sty += t[i] * y[i];
  }
  slope = (n * sty - st * sy) / (n * stt - st * st);
  icept = (sy - slope * st) / n;
}

// The points of FillGradient: every point sits in two bins, so each counts
// twice in the fit; a line through each once has the same solution.
void Points(double a, double b, double c, int points, std::vector<double>& x, std::vector<double>& y) {
  for (int j = 0; j < points; ++j) {
    const double v = 0.1 + 0.1 * j + (j > 0 ? 0.02 : 0.0);
    x.push_back(v);
    y.push_back(a * v + b * std::sqrt(v) + c);
  }
}

}  // namespace

TEST(RefitWeightsFromEntropyGradient, FollowsTheFallOffOfSigmaDSdF) {
  Data d;
  FillGradient(d, -1.7, -0.6, 0.4, 12);
  d.Finish();
  d.condition.weightD = -2.0;
  d.RefitWeightsFromEntropyGradient();
  EXPECT_EQ(d.gradientCalls, 1);
  EXPECT_NEAR(d.P(0), -1.7, 1e-8);
  EXPECT_NEAR(d.P(1), -0.6, 1e-8);
  // Then the reflections are weighed with the new parameters.
  for (int i = 1; i < d.reflections.Size(); ++i) {
    const double x0 = 0.5 * d.R(0).invD, x = 0.5 * d.R(i).invD;
    EXPECT_NEAR(d.R(i).weight / d.R(0).weight,
                std::exp(-1.7 * (x - x0) - 0.6 * (std::sqrt(x) - std::sqrt(x0))), 1e-7);
  }
  EXPECT_NEAR(Mean(d.Weights(), 0, 12), 1.0, 1e-12);
}

TEST(RefitWeightsFromEntropyGradient, ARisingTermIsDroppedAndTheOtherRefitted) {
  struct Case {
    double a, b;
    bool keepX;
  };
  // a > 0: refit with x^0.5 only; a <= 0 with b > 0: refit with x only.
  for (const Case& c : {Case{1.2, -3.0, false}, Case{-2.5, 1.1, true}}) {
    SCOPED_TRACE(testing::Message() << "a " << c.a << " b " << c.b);
    Data d;
    FillGradient(d, c.a, c.b, 0.3, 10);
    d.Finish();
    d.RefitWeightsFromEntropyGradient();
    std::vector<double> x, y, t;
    Points(c.a, c.b, 0.3, 10, x, y);
    for (double v : x) t.push_back(c.keepX ? v : std::sqrt(v));
    double slope, icept;
    Line(t, y, slope, icept);
    ASSERT_LT(slope, 0.0);
    EXPECT_NEAR(c.keepX ? d.P(0) : d.P(1), slope, 1e-8);
    const double dropped = c.keepX ? d.P(1) : d.P(0);
    EXPECT_EQ(dropped, 0.0);
    EXPECT_TRUE(std::signbit(dropped));
  }
}

TEST(RefitWeightsFromEntropyGradient, OnlyIsolatedReflectionsWithinTheCutoffCount) {
  Data plain, extra;
  FillGradient(plain, -1.1, -0.9, 0.0, 10);
  FillGradient(extra, -1.1, -0.9, 0.0, 10);
  // Beyond weightCutoff (1/d 6 > 5), a group and unobserved reflections, all
  // with wild gradients.
  extra.AddIsolated({6.0, 2, 1.0, 0.0, 1.0, 1e6, 0.0});
  extra.AddGroup({{0.5, 2, 1, 0, 1, 1e5, 0}, {0.52, 2, 1, 0, 1, 1e-5, 0}}, 1.0, 1.0);
  extra.AddUnobserved({0.7, 2, 0, 0, 0, 1e4, 0});
  plain.Finish();
  extra.Finish();
  plain.condition.weightCutoff = extra.condition.weightCutoff = 5.0;
  plain.RefitWeightsFromEntropyGradient();
  extra.RefitWeightsFromEntropyGradient();
  EXPECT_NEAR(extra.P(0), plain.P(0), 1e-9);
  EXPECT_NEAR(extra.P(1), plain.P(1), 1e-9);
  EXPECT_NEAR(plain.P(0), -1.1, 1e-8);
}

TEST(RefitWeightsFromEntropyGradient, DegenerateGradientsNeverGiveNaNWeights) {
  {
    // dS/dF = 0 everywhere (a flat density): the logarithms are -inf, the
    // fit is not finite, the weight becomes flat.
    Data zero;
    for (int j = 0; j < 6; ++j) zero.AddIsolated({0.2 + 0.25 * j, 2, 1.0, 0.0, 1.0, 0.0, 0.0});
    zero.Finish();
    zero.P(0) = -3.0;
    zero.P(1) = -1.0;
    zero.RefitWeightsFromEntropyGradient();
    EXPECT_TRUE(std::signbit(zero.P(0)) && zero.P(0) == 0.0);
    EXPECT_TRUE(std::signbit(zero.P(1)) && zero.P(1) == 0.0);
    for (double w : zero.Weights()) EXPECT_DOUBLE_EQ(w, 1.0);
  }
  {
    // Two isolated reflections sharing both their bins (one abscissa): the
    // fit is undetermined and the weight in use stays.
    Data d;
    d.AddIsolated({0.6, 2, 1.0, 0.0, 1.0, 0.3, 0.0});
    d.AddIsolated({0.61, 2, 1.0, 0.0, 1.0, 0.2, 0.0});
    d.Finish();
    d.P(0) = -2.0;
    d.P(1) = -0.25;
    d.RefitWeightsFromEntropyGradient();
    EXPECT_EQ(d.P(0), -2.0);
    EXPECT_EQ(d.P(1), -0.25);
    EXPECT_GT(d.R(0).weight, d.R(1).weight);
    EXPECT_NEAR(d.R(0).weight + d.R(1).weight, 2.0, 1e-12);
  }
}

TEST(RefitWeightSingleTerm, KeepsOneTermAndTheConstant) {
  // Rows (x, x^0.5, 1) of exact points; zero rows are empty bins.
  const double xs[] = {0.2, 0.0, 0.5, 0.9, 1.4};
  MatrixDD A(5, 3);
  VectorXD y(5);
  auto fill = [&](double slope, double icept, bool onX) {
    for (int i = 0; i < 5; ++i) {
      const double x = xs[i];
      A(i, 0) = x;
      A(i, 1) = std::sqrt(x);
      A(i, 2) = x > 0 ? 1.0 : 0.0;
      y[i] = x > 0 ? slope * (onX ? x : std::sqrt(x)) + icept : 0.0;
    }
  };
  Data d;
  d.Finish();
  fill(-1.25, 0.75, true);
  d.RefitWeightSingleTerm(A, y, 1.0);
  EXPECT_NEAR(d.P(0), -1.25, 1e-12);
  EXPECT_TRUE(std::signbit(d.P(1)) && d.P(1) == 0.0);
  EXPECT_NEAR(d.P(2), 0.75, 1e-12);
  fill(-0.5, 2.0, false);
  d.RefitWeightSingleTerm(A, y, 0.5);
  EXPECT_NEAR(d.P(1), -0.5, 1e-12);
  EXPECT_TRUE(std::signbit(d.P(0)) && d.P(0) == 0.0);
  EXPECT_NEAR(d.P(2), 2.0, 1e-12);
  // A rising kept term is set to -0.
  fill(0.8, 0.1, true);
  d.RefitWeightSingleTerm(A, y, 1.0);
  EXPECT_TRUE(std::signbit(d.P(0)) && d.P(0) == 0.0);
  EXPECT_NEAR(d.P(2), 0.1, 1e-12);
}

// ---- Wilson plot ----

namespace {

class WilsonPlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedDirectory_ = ProgramDirectory;
    ProgramDirectory = std::string(ORVA_SOURCE_DIR) + "/data/";
    ElementTable.ReleaseAll();
    ASSERT_TRUE(LoadElementTable());
  }
  void TearDown() override {
    ElementTable.ReleaseAll();
    ProgramDirectory = savedDirectory_;
  }

  static void AddElement(Data& d, const char* symbol, double count) {
    d.elements.Add(CreateElement(symbol));
    d.elementCounts.push_back(count);
  }

  // Sum of n f^2 over the composition, with the coefficients the plot loads.
  static double SumF2(Data& d, double s2) {
    double s = 0;
    for (int j = 0; j < d.elements.Size(); ++j) {
      const double f = d.elements.Get<Element>(j)->FormFactor(s2);
      s += d.elementCounts[static_cast<std::size_t>(j)] * f * f;
    }
    return s;
  }

  // Runs the plot and returns what it printed after the coefficient table.
  static std::string Run(Data& d) {
    testing::internal::CaptureStdout();
    d.WilsonPlot();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::size_t cut = out.rfind("\n\n");
    return cut == std::string::npos ? out : out.substr(cut + 2);
  }

  // I = K eps sum f^2 exp(-2 B s^2) at s^2 points one per bin; two observed
  // reflections (m 2 and 4) at each, a group at the third point, and
  // unobserved and forbidden reflections given by the callers.
  static void FillLaw(Data& d, double K, double B, int eps) {
    AddElement(d, "Fe", 4);
    AddElement(d, "O", 6);
    testing::internal::CaptureStdout();
    LoadScatteringFactors(d.elements);
    testing::internal::GetCapturedStdout();
    d.centringMultiplicity = eps;
    for (int j = 0; j < 9; ++j) {
      const double s2 = S2(j);
      const double I = K * eps * SumF2(d, s2) * std::exp(-2.0 * B * s2);
      const double q = 2.0 * std::sqrt(s2);
      d.AddIsolated({q, 2, I, 0.25 * I, 1.0 / std::sqrt(I)});
      if (j != 2) d.AddIsolated({q, 4, I, 0.0, 2.0});
      else d.AddGroup({{q, 4, I, 0.0, 2.0}}, 3.0 * I, 0.5);
    }
  }
  static double S2(int j) { return 0.05 + 0.1 * j + (j > 0 ? 0.03 : 0.0); }

  std::string savedDirectory_;
};

struct Snapshot {
  explicit Snapshot(const Data& d) {
    for (int i = 0; i < d.reflections.Size(); ++i) {
      fObsR.push_back(d.R(i).fObsR);
      fObsI.push_back(d.R(i).fObsI);
      invSigma.push_back(d.R(i).invSigma);
    }
    for (int g = 0; g < d.nGroups; ++g) {
      groupFobs.push_back(d.groupFobs[g]);
      groupInvSigma.push_back(d.groupInvSigma[g]);
    }
  }
  std::vector<double> fObsR, fObsI, invSigma, groupFobs, groupInvSigma;
};

}  // namespace

TEST_F(WilsonPlotTest, RecoversScaleAndBAndPutsTheDataOnAbsoluteScale) {
  Data d;
  FillLaw(d, 2.3, 1.7, 2);
  d.AddForbidden({2.0 * std::sqrt(5.0), 2});  // beyond umax: takes no part
  d.AddUnobserved({0.9, 2, 5.0, 1.0, 0.1});
  d.Finish();
  d.condition.fileType = kFileHkl;
  const Snapshot before(d);
  EXPECT_EQ(Run(d), "");
  EXPECT_NEAR(d.condition.biso, 1.7, 1e-9);
  EXPECT_NEAR(d.condition.scaleK, 2.3, 2.3e-9);
  EXPECT_DOUBLE_EQ(d.f000[0], 152.0 * 152.0);  // (4 x 26 + 6 x 8)^2
  EXPECT_DOUBLE_EQ(d.condition.sumZ2, 4 * 26 * 26 + 6 * 8 * 8);

  const double K = d.condition.scaleK;
  EXPECT_EQ(d.R(0).invSigma, before.invSigma[0]);  // forbidden: as they were
  for (int i = 1; i < d.reflections.Size(); ++i) {
    EXPECT_DOUBLE_EQ(d.R(i).fObsR, before.fObsR[static_cast<std::size_t>(i)] / K) << i;
    EXPECT_DOUBLE_EQ(d.R(i).invSigma, before.invSigma[static_cast<std::size_t>(i)] * K) << i;
    EXPECT_EQ(d.R(i).fObsI, before.fObsI[static_cast<std::size_t>(i)]) << i;
  }
  EXPECT_DOUBLE_EQ(d.groupFobs[0], before.groupFobs[0] / K);
  EXPECT_DOUBLE_EQ(d.groupInvSigma[0], before.groupInvSigma[0] * K);
}

TEST_F(WilsonPlotTest, ForbiddenReflectionsCountWithZeroIntensity) {
  // Multiplicity 6 observed and 2 forbidden at every point: <I> falls by 6/8.
  Data d;
  FillLaw(d, 1.0, 0.8, 1);
  for (int j = 0; j < 9; ++j) d.AddForbidden({2.0 * std::sqrt(S2(j)), 2});
  d.AddForbidden({0.1, 8});  // below umin: takes no part
  d.Finish();
  Run(d);
  EXPECT_NEAR(d.condition.scaleK, 0.75, 1e-9);
  EXPECT_NEAR(d.condition.biso, 0.8, 1e-9);
}

TEST_F(WilsonPlotTest, MepDataKeepTheirScale) {
  Data d;
  FillLaw(d, 4.0, 2.0, 1);
  d.Finish();
  d.condition.fileType = kFileMep;
  const Snapshot before(d);
  Run(d);
  EXPECT_NEAR(d.condition.scaleK, 4.0, 4e-9);
  EXPECT_NEAR(d.condition.biso, 2.0, 1e-9);
  EXPECT_DOUBLE_EQ(d.f000[0], 152.0 * 152.0);
  const Snapshot after(d);
  EXPECT_EQ(after.fObsR, before.fObsR);
  EXPECT_EQ(after.invSigma, before.invSigma);
  EXPECT_EQ(after.groupFobs, before.groupFobs);
  EXPECT_EQ(after.groupInvSigma, before.groupInvSigma);
}

TEST_F(WilsonPlotTest, WithoutAFitTheDataStayUnscaled) {
  struct Case {
    const char* name;
    const char* message;
  };
  const Case cases[] = {
      {"empty composition", "Wilson plot: no composition is given; the data are left unscaled.\n"},
      {"unknown element", "Wilson plot: the composition has no X-ray scattering factors; the data are left unscaled.\n"},
      {"one reflection", "Wilson plot: the fit is undetermined; the data are left unscaled.\n"},
      {"no observation", "Wilson plot: no observed reflection; the data are left unscaled.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Data d;
    const std::string name = c.name;
    if (name == "unknown element") AddElement(d, "Xq", 10);
    if (name == "one reflection" || name == "no observation") AddElement(d, "C", 10);
    if (name != "no observation") d.AddIsolated({0.7, 2, 50.0, 0.0, 0.5});
    d.AddUnobserved({0.9, 2, 5.0, 0.0, 0.1});
    d.Finish();
    d.f000[0] = 7.0;
    d.condition.scaleK = 3.0;
    d.condition.biso = 1.25;
    const Snapshot before(d);
    EXPECT_EQ(Run(d), c.message);
    EXPECT_EQ(d.condition.scaleK, 1.0);
    EXPECT_EQ(d.condition.biso, 1.25);
    const Snapshot after(d);
    EXPECT_EQ(after.fObsR, before.fObsR);
    EXPECT_EQ(after.invSigma, before.invSigma);
    if (name == "empty composition") {
      EXPECT_EQ(d.f000[0], 7.0);
    } else if (name == "one reflection") {
      EXPECT_EQ(d.f000[0], 60.0 * 60.0);
    }
  }
}

namespace {

// Reference intensities of a random structure computed by cctbx
// (tools/gen_wilson_refs.py): returns the model's B and K.
void ReadReference(const std::string& path, Data& d, double& B, double& K) {
  std::ifstream in(path);
  ASSERT_TRUE(in.good()) << path;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    std::string word;
    s >> word;
    if (word == "group") {
      std::string symbol, key;
      s >> symbol >> key >> d.centringMultiplicity;
    } else if (word == "model") {
      std::string b, k;
      s >> b >> B >> k >> K;
    } else if (word == "element") {
      std::string symbol;
      double count;
      s >> symbol >> count;
      d.elements.Add(CreateElement(symbol.c_str()));
      d.elementCounts.push_back(count);
    } else {
      std::istringstream r(line);
      int h, k, l, m;
      double q, I;
      std::string kind;
      r >> h >> k >> l >> q >> m >> I >> kind;
      ASSERT_TRUE(static_cast<bool>(r)) << line;
      if (kind == "F")
        d.AddForbidden({q, m});
      else
        d.AddIsolated({q, m, I, 0.0, 1.0 / (0.03 * I + 1.0)});
    }
  }
  d.Finish();
  d.condition.fileType = kFileHkl;
}

}  // namespace

TEST_F(WilsonPlotTest, IntensitiesOfAKnownStructureGiveBackItsBAndScale) {
  // P-1 and C2/c (centring 2, forbidden h0l with l odd), structures of 64 and
  // 208 atoms in general positions.
  for (const char* name : {"p-1", "c2c"}) {
    SCOPED_TRACE(name);
    Data d;
    double B = 0, K = 0;
    ReadReference(std::string(ORVA_SOURCE_DIR) + "/tests/data/wilson/" + name + ".txt", d, B, K);
    ASSERT_GT(d.nIsolated, 1000);
    EXPECT_EQ(Run(d), "");
    EXPECT_NEAR(d.condition.biso, B, 0.3);
    EXPECT_NEAR(d.condition.scaleK / K, 1.0, 0.1);
  }
}
