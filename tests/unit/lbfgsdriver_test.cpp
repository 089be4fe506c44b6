// The L-BFGS driver of the analysis: its objective and gradient, its
// decisions, and whole runs on small analyses of a known density.
#include "mem/fit/lbfgsdriver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "crystal/reflection.h"
#include "mem/grid/threaddata.h"
#include "mem/memdata.h"
#include "common/temp_dir.h"
#include "unit/analysis_fixture.h"

namespace {

using namespace analysis_fixture;

constexpr int kN = 16;  // grid divisions

// Periodic Gaussian of height h and width w (in cell fractions) at c.
double Peak(const double p[3], const double c[3], double h, double w) {
  double r2 = 0.0;
  for (int k = 0; k < 3; ++k) {
    double d = p[k] - c[k];
    d -= std::floor(d + 0.5);
    r2 += d * d;
  }
  return h * std::exp(-r2 / (2 * w * w));
}

// A P-1 (or P1) analysis of the structure factors of a model: two positive
// peaks on a background, with their inversion images, and with `negative`
// a negative peak too (a compound with a negative scattering length);
// uncertainties 1% of |F| plus 0.2% of F000.
// P m -3 (24 operators, from -1, 2z, 2y and the 3-fold along x+y+z): its
// asymmetric unit is small enough that densities reach the FFT grid by one
// pointer per voxel.
const Group kPm3 = {"Pm-3", 1, true, [](ObjList& o) {
                      using R = std::array<int, 9>;
                      std::vector<R> group = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
                      const R generators[] = {{-1, 0, 0, 0, -1, 0, 0, 0, -1},
                                              {-1, 0, 0, 0, -1, 0, 0, 0, 1},
                                              {-1, 0, 0, 0, 1, 0, 0, 0, -1},
                                              {0, 0, 1, 1, 0, 0, 0, 1, 0}};
                      for (std::size_t i = 0; i < group.size(); ++i)
                        for (const R& g : generators) {
                          R p{};
                          for (int r = 0; r < 3; ++r)
                            for (int c = 0; c < 3; ++c)
                              for (int k = 0; k < 3; ++k) p[3 * r + c] += g[3 * r + k] * group[i][3 * k + c];
                          if (std::find(group.begin(), group.end(), p) == group.end()) group.push_back(p);
                        }
                      for (const R& r : group) {
                        auto* m = new Matrix4D;
                        for (int i = 0; i < 3; ++i)
                          for (int j = 0; j < 3; ++j) (*m)(i, j) = r[3 * i + j];
                        o.Add(m);
                      }
                    }};

// The analysis of a DriverCase. From cycle poisonFrom on its structure
// factors are not numbers, so that a minimiser run that starts there can
// take no step.
struct DriverData : HandMadeData {
  int poisonFrom = std::numeric_limits<int>::max();
  void AccumulateStructureFactors(int all) override {
    HandMadeData::AccumulateStructureFactors(all);
    if (cycle >= poisonFrom) reflections.Get<StructureFactor>(0)->fCalcR = NAN;
  }
};

struct DriverCase {
  DriverCase(const std::string& dir, bool negative, int group = 4, int transform = -1)
      : DriverCase(dir, negative, Groups()[static_cast<std::size_t>(group)], transform) {}
  DriverCase(const std::string& dir, bool negative, const Group& group, int transform) {
    group.fill(ops);
    const bool centric = group.centric;
    for (int i = 0; i < 3; ++i) d.grid[i] = kN;
    d.fRealFactor = centric ? 2 : 1;
    d.voxelVolume = 125.0 / (kN * kN * kN);
    d.transformOverride = transform;
    d.cell.operators.AppendAll(ops);
    d.condition.algorithm = 1;
    d.condition.weightD = 0.0;  // W = 1
    // Every result file in the test's directory, as a run names them: a
    // write that could not make one of them would replace none.
    d.condition.dataFileName = dir + "/case.mem";
    d.condition.SetOutputFileNames();
    d.condition.maxCycles = 3000;

    const double heavy[3] = {0.2, 0.3, 0.1}, light[3] = {0.35, 0.1, 0.4}, hole[3] = {0.1, 0.4, 0.3};
    double plus = 0.0, minus = 0.0;
    model.resize(kN * kN * kN);
    for (int z = 0, v = 0; z < kN; ++z)
      for (int y = 0; y < kN; ++y)
        for (int x = 0; x < kN; ++x, ++v) {
          const double p[3] = {double(x) / kN, double(y) / kN, double(z) / kN};
          double rp = 0.05, rm = 0.0;
          for (double s : {1.0, -1.0}) {
            const double q[3] = {s * p[0], s * p[1], s * p[2]};
            rp += Peak(q, heavy, 3.0, 0.06) + Peak(q, light, 1.0, 0.06);
            if (negative) rm -= Peak(q, hole, 0.8, 0.07);
          }
          model[static_cast<std::size_t>(v)] = rp + rm;
          plus += rp;
          minus += rm;
        }
    d.f000[0] = plus;
    d.f000[1] = minus;

    const GridDivisions n{{kN, kN, kN}};
    AddModelData(d, ops, n, model, plus, centric, 0);
  }

  // MEM(I) figures of the list: the first reflections forbidden, the last
  // six in two groups of three, whose values are their mean intensities
  // (here the observed values) raised by 10%.
  void MakeIntensityList() {
    d.condition.memIMode = 1;
    d.nForbidden = 8;
    d.nGroupedRefl = 6;
    d.nIsolated = d.reflections.Size() - 14;
    d.groupMemberCount = {3, 3};
    d.nGroups = 2;
    d.AllocateWorkArrays();
    for (int g = 0; g < 2; ++g) {
      double sum = 0.0, m = 0.0;
      for (int j = 0; j < 3; ++j) {
        const auto* r = d.reflections.Get<StructureFactorORVA>(d.nForbidden + d.nIsolated + 3 * g + j);
        sum += r->Multiplicity() * r->fObsR;
        m += r->Multiplicity();
      }
      d.groupFobs[g] = 1.1 * sum / m;
      d.groupInvSigma[g] = 1.0 / (0.05 * std::fabs(d.groupFobs[g]) + 1.0);
      // The members share the group's uncertainty, as a data set gives it.
      for (int j = 0; j < 3; ++j)
        d.reflections.Get<StructureFactorORVA>(d.nForbidden + d.nIsolated + 3 * g + j)->invSigma = d.groupInvSigma[g];
    }
  }

  void Prepare() {
    testing::internal::CaptureStdout();
    d.PrepareMEM(&t0);
    testing::internal::GetCapturedStdout();
  }

  // The start of the driver: variables R = sqrt(m |rho|), 1/lambda = |dC/dF|.
  void ToRoots() { StartLBFGSVariables(d); }

  // Generalized entropy (a, b, c), slices on three threads (so that their
  // voxels are not their cells), prepared, and the variables scaled at
  // random, away from both the prior and the totals.
  void PrepareRandomVariables(double a, double b, double c, unsigned seed) {
    d.condition.entropyA = a, d.condition.entropyB = b, d.condition.entropyC = c;
    d.threadCount = 3;
    Prepare();
    ToRoots();
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.3, 1.5);
    for (double* v : Variables()) *v *= u(rng);
  }

  // Runs the driver; the console text.
  std::string Run() {
    testing::internal::CaptureStdout();
    d.RunLBFGS();
    return testing::internal::GetCapturedStdout();
  }

  std::vector<double*> Variables() {
    std::vector<double*> out;
    for (int p = 0; p < d.x.PartCount(); ++p)
      for (int i = 0; i < d.x.Part(p)->n; ++i) out.push_back(d.x.Part(p)->data + i);
    return out;
  }
  std::vector<double> Gradient() const {
    std::vector<double> out;
    for (int p = 0; p < d.g.PartCount(); ++p) out.insert(out.end(), d.g.Part(p)->data, d.g.Part(p)->data + d.g.Part(p)->n);
    return out;
  }

  // The refined total density over the whole cell, voxel by voxel.
  std::vector<double> CellDensity() const {
    std::vector<double> out(model.size());
    std::vector<std::array<int, 3>> orbit;
    const std::vector<GridSymOp> gridOps = MakeGridSymOps(ops, d.grid);
    for (int t = 0; t < d.threadData.Size(); ++t) {
      const ThreadData* s = d.threadData.Get<ThreadData>(t);
      for (int i = 0; i < s->count; ++i) {
        const double v = (s->f000Plus != 0.0 ? s->rhoPlus[i] : 0.0) + (s->f000Minus != 0.0 ? s->rhoMinus[i] : 0.0);
        for (const GridSymOp& op : gridOps) {
          int w[3];
          GridImage(op, d.grid, s->coords[3 * i], s->coords[3 * i + 1], s->coords[3 * i + 2], w);
          out[static_cast<std::size_t>((w[2] * kN + w[1]) * kN + w[0])] = v;
        }
      }
    }
    return out;
  }

  double SignSum(bool minus) const {
    double sum = 0.0;
    for (int t = 0; t < d.threadData.Size(); ++t) {
      const ThreadData* s = d.threadData.Get<ThreadData>(t);
      for (int i = 0; i < s->count; ++i) sum += s->multiplicity[i] * (minus ? s->rhoMinus[i] : s->rhoPlus[i]);
    }
    return sum;
  }

  double t0 = 0.0;
  ObjList ops;
  DriverData d;
  std::vector<double> model;
};

double Correlation(const std::vector<double>& a, const std::vector<double>& b) {
  double ma = 0, mb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) ma += a[i], mb += b[i];
  ma /= a.size(), mb /= b.size();
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    ab += (a[i] - ma) * (b[i] - mb), aa += (a[i] - ma) * (a[i] - ma), bb += (b[i] - mb) * (b[i] - mb);
  return ab / std::sqrt(aa * bb);
}

}  // namespace

TEST(LBFGSDriver, GradientIsAnEighthOfTheObjectivesDerivative) {
  // Central differences of Q against 8 g, in every variable of a sample,
  // for generalized entropies, one or two signs, both transforms, and each
  // way between the slices and the FFT grid (P 1 itself, runs, pointers).
  NoStdin quiet;
  struct Case {
    double a, b, c;
    bool negative;
    const Group& group;
    int transform;
    bool intensities;  // MEM(I), with forbidden and grouped reflections
  } cases[] = {
      {0.0, 0.0, 0.0, false, Groups()[4], 1, false}, {0.0, 0.0, 0.0, true, Groups()[4], 0, false},
      {0.5, 0.5, 1.0, true, Groups()[4], 1, false},  {0.3, 0.2, 0.7, true, Groups()[0], 0, false},
      {0.3, 0.2, 0.7, false, Groups()[0], 1, false}, {0.0, 0.0, 0.0, false, Groups()[4], 1, true},
      {0.0, 0.0, 0.0, true, Groups()[4], 0, true},   {0.0, 0.0, 0.0, true, Groups()[0], 1, false},
      {0.0, 0.0, 0.0, true, kPm3, 1, false},
  };
  for (const Case& k : cases) {
    TempDir dir;
    DriverCase c(dir.path(), k.negative, k.group, k.transform);
    if (k.intensities) c.MakeIntensityList();
    c.PrepareRandomVariables(k.a, k.b, k.c, 11);
    std::vector<double*> vars = c.Variables();
    for (double inverseLambda : {c.d.dCdFNorm, 1e-3 * c.d.dCdFNorm}) {
      c.d.multipliers[0] = inverseLambda;
      c.d.multipliers[1] = 0.3;
      c.d.multipliers[2] = k.negative ? -0.2 : 0.0;
      c.d.Evaluate(0.0);
      const std::vector<double> g = c.Gradient();
      ASSERT_EQ(g.size(), vars.size());
      for (std::size_t i = 0; i < vars.size(); i += vars.size() / 23) {
        const double r = *vars[i], h = 1e-4 * r;
        *vars[i] = r + h;
        const double up = c.d.Evaluate(1.0);
        *vars[i] = r - h;
        const double down = c.d.Evaluate(1.0);
        *vars[i] = r;
        const double fd = (up - down) / (2 * h);
        EXPECT_NEAR(8.0 * g[i], fd, 1e-5 * (std::fabs(fd) + 1e-3 * std::fabs(c.d.objective)))
            << k.group.name << " a b c " << k.a << " " << k.b << " " << k.c << " negative " << k.negative << " MEM(I) "
            << k.intensities << " variable " << i;
      }
    }
    if (!k.negative) {
      EXPECT_EQ(c.d.x.PartCount(), c.d.threadData.Size());
    }
  }
}

TEST(LBFGSDriver, ObjectiveAgreesWithItsDensitiesTakenOneByOne) {
  // The objective's pass puts the densities of the variables onto the FFT
  // grid itself (P 1), by runs or by pointers, or into the direct sums; its
  // entropies, totals, structure factors and constraint against those of
  // rho = +-R^2 / m formed here and transformed the plain way.
  NoStdin quiet;
  struct Case {
    double a, b, c;
    bool negative;
    const Group& group;
    int transform;
  } cases[] = {
      {0.0, 0.0, 0.0, false, Groups()[0], 1}, {0.0, 0.2, 0.0, true, Groups()[0], 1},
      {0.3, 0.2, 0.7, true, Groups()[0], 1},  {0.0, 0.0, 0.0, true, Groups()[0], 0},
      {0.0, 0.0, 0.0, true, Groups()[4], 1},  {0.3, 0.2, 0.7, false, Groups()[6], 1},
      {0.0, 0.0, 0.0, true, kPm3, 1},
  };
  bool pointers = false;
  for (const Case& k : cases) {
    TempDir dir;
    DriverCase c(dir.path(), k.negative, k.group, k.transform);
    c.PrepareRandomVariables(k.a, k.b, k.c, 5);
    c.d.multipliers[0] = c.d.dCdFNorm;
    c.d.Evaluate(1.0);
    const int nObs = c.d.ObservedCount();
    std::vector<double> fr(nObs), fi(nObs);
    for (int r = 0; r < nObs; ++r) {
      fr[r] = c.d.reflections.Get<StructureFactor>(r)->fCalcR;
      fi[r] = c.d.reflections.Get<StructureFactor>(r)->fCalcI;
    }
    const double constr = c.d.constr, entropyPlus = c.d.entropy[0], entropyMinus = c.d.entropy[1];
    const double sumPlus = c.d.densitySum[0], sumMinus = c.d.densitySum[1];

    double S[2] = {0.0, 0.0}, sums[2] = {0.0, 0.0};
    for (int t = 0; t < c.d.threadData.Size(); ++t) {
      ThreadData* s = c.d.threadData.Get<ThreadData>(t);
      pointers = pointers || s->gridCells != nullptr;
      for (int sign = 0; sign < 2; ++sign) {
        if ((sign == 0 ? s->f000Plus : s->f000Minus) == 0.0) continue;
        const double* R = (sign == 0 ? s->basePlus : s->baseMinus).data;
        const double* p = sign == 0 ? s->priorPlus : s->priorMinus;
        double* rho = (sign == 0 ? s->rhoPlus : s->rhoMinus).data;
        for (int i = 0; i < s->count; ++i) {
          const double m = s->multiplicity[i], v = R[i] * R[i] / m;
          rho[i] = sign == 0 ? v : -v;
          const double q = rho[i] / p[i], M = 1.0 - k.a + k.a * std::pow(q, k.c);
          const double f = (1.0 - k.b) * rho[i] * std::log(q / M) - k.b * p[i] * std::log(M);
          S[sign] += (sign == 0 ? 1.0 : -1.0) * m * f;
          sums[sign] += m * rho[i];
        }
      }
    }
    c.d.ComputeStructureFactors(0);
    c.d.EvaluateConstraints();
    const std::string what = std::string(k.group.name) + " transform " + std::to_string(k.transform) +
                             " negative " + std::to_string(k.negative) + " a " + std::to_string(k.a);
    EXPECT_NEAR(entropyPlus, S[0], 1e-11 * std::fabs(S[0])) << what;
    EXPECT_NEAR(entropyMinus, S[1], 1e-11 * std::fabs(S[1])) << what;
    EXPECT_NEAR(sumPlus, sums[0], 1e-12 * sums[0]) << what;
    EXPECT_NEAR(sumMinus, sums[1], -1e-12 * sums[1]) << what;
    EXPECT_NEAR(constr, c.d.constr, 1e-9 * c.d.constr) << what;
    const double scale = c.d.f000[0] - c.d.f000[1];
    for (int r = 0; r < nObs; ++r) {
      const auto* sf = c.d.reflections.Get<StructureFactor>(r);
      ASSERT_NEAR(fr[r], sf->fCalcR, 1e-12 * scale) << what << " reflection " << r;
      ASSERT_NEAR(fi[r], sf->fCalcI, 1e-12 * scale) << what << " reflection " << r;
    }
  }
  EXPECT_TRUE(pointers) << "no case reached the grid by pointers";
}

TEST(LBFGSDriver, AVariableAtZeroAddsNoNaN) {
  NoStdin quiet;
  TempDir dir;
  DriverCase c(dir.path(), true);
  c.Prepare();
  c.ToRoots();
  *c.d.x.Part(0)->data = 0.0;  // a positive density of 0
  c.d.multipliers[0] = c.d.dCdFNorm;
  const double q = c.d.Evaluate(0.0);
  EXPECT_TRUE(std::isfinite(q));
  EXPECT_TRUE(std::isfinite(c.d.entropy[0]));
  EXPECT_TRUE(std::isfinite(c.d.stationarityRms));
  EXPECT_EQ(*c.d.g.Part(0)->data, 0.0);
  for (double v : c.Gradient()) ASSERT_TRUE(std::isfinite(v));
}

TEST(LBFGSDriver, ProgressAnswersByTheFirstRuleThatHolds) {
  // L N = 2, epsilon 0.001: G is compared with 0.002 (and 0.3 for rule 2).
  const LBFGSProgressFigures base{1.005, 0.001, 2.0, 1.0, 0.001, 0.1, 1e-6, 5, 10, 1000};
  struct Case {
    const char* what;
    void (*change)(LBFGSProgressFigures&);
    int answer;
    bool write;
  } cases[] = {
      {"converged", [](LBFGSProgressFigures&) {}, 1, false},
      {"totals off", [](LBFGSProgressFigures& f) { f.totalsOff = 2e-5; }, -1, false},
      {"gradient small for C, stationarity small", [](LBFGSProgressFigures& f) { f.constr = 1.5, f.gradRms = 0.0025; },
       -1, false},
      {"stationarity large", [](LBFGSProgressFigures& f) { f.constr = 1.5, f.stationarityRms = 0.4; }, 0, false},
      {"gradient too large", [](LBFGSProgressFigures& f) { f.constr = 1.5, f.gradRms = 0.0035; }, 0, false},
      {"101st iteration, C < 0.8", [](LBFGSProgressFigures& f) { f.constr = 0.7, f.gradRms = 1, f.k = 101; }, -1,
       false},
      {"100th iteration, C < 0.8", [](LBFGSProgressFigures& f) { f.constr = 0.7, f.gradRms = 1, f.k = 100; }, 0,
       false},
      {"cycle limit", [](LBFGSProgressFigures& f) { f.gradRms = 1, f.cycle = 1000; }, -997, false},
      // At cycle 1000 of 1000 the limit comes before the 500-cycle write.
      {"write at 500", [](LBFGSProgressFigures& f) { f.gradRms = 1, f.cycle = 500; }, 0, true},
      {"converged at 500", [](LBFGSProgressFigures& f) { f.cycle = 500; }, 1, false},
  };
  for (const Case& c : cases) {
    LBFGSProgressFigures f = base;
    c.change(f);
    bool write = !c.write;
    EXPECT_EQ(LBFGSProgressAnswer(f, &write), c.answer) << c.what;
    EXPECT_EQ(write, c.write) << c.what;
  }
}

TEST(LBFGSDriver, InverseLambdaUpdate) {
  struct Case {
    double constr, c, factor;
    bool updated;
  } cases[] = {
      {9.0, 0.0, 0.7142857142857143, true},  // r = 2.2: at most 1.4 towards a larger lambda
      {0.25, 0.0, 1 / 0.7, true},            // r = 0.7
      {4.0, 0.5, 1 / 1.3, true},
      {5.0, 1.0, 1.0, true},                 // c = 1: lambda never changes
      {16.0, 2.0, 1.0, false},               // r = -0.8
      {0.01, -1.0, 1.0, false},              // r = -0.08
      {NAN, 0.0, 1.0, false},
  };
  for (const Case& k : cases) {
    bool updated = !k.updated;
    EXPECT_NEAR(UpdatedInverseLambda(3.0, k.constr, k.c, &updated), 3.0 * k.factor, 1e-15) << k.constr << " " << k.c;
    EXPECT_EQ(updated, k.updated) << k.constr << " " << k.c;
  }
}

// A floor of the fit is found only when lambda grew five-fold while CONSTR
// stood still at every stop: a CONSTR that falls or rises, one that rose
// and is falling back, slow growth of lambda near CONSTR 1 or a lambda
// that fell in between are none. The message says what CONSTR did.
TEST(LBFGSDriver, TheFitWatchFindsAFloorOnlyAfterFiveFoldGrowthInVain) {
  struct Case {
    const char* what;
    double factor;                // of lambda at each stop
    double change;                // of CONSTR at each stop, relative
    std::vector<double> constrs;  // or CONSTR at the first stops, then kept
    int fallAt;                   // the stop at which lambda falls instead (-1: none)
    int stops;
    int stalledAt;                // the first stop found stalled (-1: none)
    const char* said;             // what the message says CONSTR did
  } cases[] = {
      {"CONSTR still", 1.4, 0.0, {}, -1, 20, 5, "CONSTR stayed at 50 while lambda grew from 1.000000E+00 to "
                                                "5.378240E+00: the fit no longer improves"},  // 1.4^5 = 5.4 >= 5 > 1.4^4
      {"CONSTR -0.01 % a stop", 1.4, -1e-4, {}, -1, 20, 5, "CONSTR fell from 50 to 49.975 while"},
      {"CONSTR -1 % a stop", 1.4, -0.01, {}, -1, 40, -1, nullptr},
      {"CONSTR rising", 1.4, 0.05, {}, -1, 40, -1, nullptr},
      {"CONSTR +0.01 % once", 1.4, 0.0, {10, 10, 10, 10, 10, 10.001}, -1, 20, 5, "CONSTR rose from 10 to 10.001 while"},
      // Back within 0.05 % of where it was five-fold back, but 17 % down
      // from the stop before: a floor only once lambda has grown five-fold
      // from 10.005 on.
      {"CONSTR rose, then fell back", 1.4, 0.0, {10, 11, 12, 13, 12, 10.005}, -1, 20, 10, "CONSTR stayed at 10.005"},
      {"near CONSTR 1", 1.003, 0.0, {}, -1, 300, -1, nullptr},
      {"lambda fell at stop 3", 1.4, 0.0, {}, 3, 20, 9, "CONSTR stayed at 50"},
  };
  for (const Case& c : cases) {
    FitWatch watch;
    double lambda = 1.0, constr = c.constrs.empty() ? 50.0 : c.constrs[0], at = 0.0;
    int stalled = -1;
    for (int i = 0; i < c.stops && stalled < 0; ++i) {
      if (static_cast<std::size_t>(i) < c.constrs.size()) constr = c.constrs[static_cast<std::size_t>(i)];
      const double next = i == c.fallAt ? lambda / 1.4 : lambda * c.factor;
      if (watch.Stalled(lambda, next, constr)) {
        stalled = i;
        at = lambda;
      }
      lambda = next;
      constr *= 1.0 + c.change;
    }
    EXPECT_EQ(stalled, c.stalledAt) << c.what;
    if (stalled >= 0) {
      // Compared with the latest stop at a fifth of lambda or below.
      EXPECT_LE(watch.fromLambda, at / 5.0) << c.what;
      EXPECT_GT(watch.fromLambda * c.factor, at / 5.0) << c.what;
      EXPECT_EQ(watch.toLambda, at) << c.what;
      const std::string message = watch.Message();
      EXPECT_EQ(message.rfind(c.said, 0), 0u) << c.what << ": " << message;
      EXPECT_EQ(message.substr(message.find(": the fit")),
                ": the fit no longer improves, and the L-BFGS optimization ends here.")
          << c.what;
    }
  }
}

TEST(LBFGSDriver, ConvergesToTheModelWithOneOrTwoDensities) {
  NoStdin quiet;
  for (bool negative : {false, true}) {
    TempDir dir;
    DriverCase c(dir.path(), negative);
    c.Prepare();
    EXPECT_GT(c.d.constr, 10.0);
    const std::string out = c.Run();
    EXPECT_NE(out.find("start lbfgs optimization\n"), std::string::npos);
    // Status 1: the constraint and the totals are met.
    EXPECT_LT(std::fabs(c.d.constr - 1.0), 0.01) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
    EXPECT_LT(c.d.cycle, c.d.condition.maxCycles);
    EXPECT_EQ(c.d.runEnd, MEMData::RunEnd::kConverged);
    EXPECT_EQ(c.d.runEndCycle, c.d.cycle);
    EXPECT_NEAR(c.SignSum(false), c.d.f000[0], 1e-5 * (c.d.f000[0] - c.d.f000[1]));
    EXPECT_NEAR(c.SignSum(true), negative ? c.d.f000[1] : 0.0, 1e-5 * (c.d.f000[0] - c.d.f000[1]));
    if (!negative) {
      EXPECT_EQ(c.d.multipliers[2], 0.0);
    }
    EXPECT_EQ(c.d.lambda1, 1.0 / c.d.multipliers[0]);
    EXPECT_GT(Correlation(c.CellDensity(), c.model), 0.95);
  }
}

TEST(LBFGSDriver, StatusMinusOneRescalesAndMovesMuHalfWay) {
  NoStdin quiet;
  TempDir dir;
  DriverCase c(dir.path(), true);
  c.Prepare();
  c.ToRoots();
  for (double* v : c.Variables()) *v *= 1.1;  // totals 21% high
  c.d.multipliers[0] = c.d.dCdFNorm;
  c.d.multipliers[1] = 0.4, c.d.multipliers[2] = -0.3;
  c.d.Evaluate(0.0);
  testing::internal::CaptureStdout();
  c.d.RescaleToTotals();
  testing::internal::GetCapturedStdout();
  EXPECT_NEAR(c.SignSum(false), c.d.f000[0], 1e-12 * c.d.f000[0]);
  EXPECT_NEAR(c.SignSum(true), c.d.f000[1], -1e-12 * c.d.f000[1]);
  // mu moves half-way to the cell mean of f' = ln(rho / p) + 1.
  double mean[2] = {0.0, 0.0};
  for (int t = 0; t < c.d.threadData.Size(); ++t) {
    const ThreadData* s = c.d.threadData.Get<ThreadData>(t);
    for (int i = 0; i < s->count; ++i) {
      mean[0] += s->multiplicity[i] * (std::log(s->rhoPlus[i] / s->priorPlus[i]) + 1.0);
      mean[1] += s->multiplicity[i] * (std::log(s->rhoMinus[i] / s->priorMinus[i]) + 1.0);
    }
  }
  EXPECT_NEAR(c.d.multipliers[1], (0.4 + mean[0] / c.d.nvox) / 2, 1e-12);
  EXPECT_NEAR(c.d.multipliers[2], (-0.3 + mean[1] / c.d.nvox) / 2, 1e-12);
}

TEST(LBFGSDriver, ATotalThatCannotBeScaledIsReportedAndLeftAlone) {
  NoStdin quiet;
  TempDir dir;
  DriverCase c(dir.path(), true);
  c.Prepare();
  c.ToRoots();
  c.d.multipliers[0] = c.d.dCdFNorm;
  c.d.Evaluate(0.0);
  const double minusBefore = c.SignSum(true);
  c.d.densitySum[1] = 0.0;  // as after an underflow of every negative density
  testing::internal::CaptureStdout();
  c.d.RescaleToTotals();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("The negative density sums to 0: it cannot be scaled to F000 = "), std::string::npos) << out;
  EXPECT_NEAR(c.SignSum(false), c.d.f000[0], 1e-12 * c.d.f000[0]);  // the other sign is scaled
  EXPECT_NEAR(c.SignSum(true), minusBefore, -1e-12 * minusBefore);
  EXPECT_TRUE(std::isfinite(c.d.multipliers[2]));
}

TEST(LBFGSDriver, IntermediateFilesLeaveTheMinimisersGradient) {
  NoStdin quiet;
  TempDir dir;
  DriverCase c(dir.path(), false);
  c.Prepare();
  c.ToRoots();
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(0.5, 1.5);
  for (double* v : c.Variables()) *v *= u(rng);  // away from the start densities
  c.d.multipliers[0] = c.d.dCdFNorm;
  c.d.Evaluate(0.0);
  const std::vector<double> g = c.Gradient();
  const double q = c.d.objective;
  std::vector<double> fcalc;
  for (int r = 0; r < c.d.ObservedCount(); ++r) fcalc.push_back(c.d.reflections.Get<StructureFactor>(r)->fCalcR);
  c.d.cycle = 499;
  c.d.condition.outFileName = dir.path() + "/case.out";
  testing::internal::CaptureStdout();
  const int answer = c.d.OnLBFGSProgress(1.0, 1.0, 1.0, 3);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(c.d.cycle, 500);
  EXPECT_NE(out.find(" CYCLE 500: step = "), std::string::npos) << out;
  EXPECT_NE(out.find("<dCdF^2> = "), std::string::npos) << out;  // the finish ran
  EXPECT_EQ(access(c.d.condition.pgridFileName.c_str(), F_OK), 0);
  EXPECT_EQ(c.Gradient(), g);
  EXPECT_EQ(c.d.objective, q);
  EXPECT_EQ(c.d.lambda1, 1.0 / c.d.multipliers[0]);
  // The report says that the run goes on.
  EXPECT_NE(ReadText(c.d.condition.outFileName).find("      The constraints have not been satisfied.\n"
                                                      "      Intermediate results of cycle 500: the analysis goes on.\n"),
            std::string::npos);
  EXPECT_FALSE(c.d.intermediateResults);
  // The files' structure factors are those of the current variables.
  for (int r = 0; r < c.d.ObservedCount(); ++r)
    ASSERT_NEAR(c.d.reflections.Get<StructureFactor>(r)->fCalcR, fcalc[static_cast<std::size_t>(r)],
                1e-12 * c.d.f000[0])
        << r;
}

TEST(LBFGSDriver, ARunThatCannotStepEndsWithAMessage) {
  // A NaN observation after cycle 0: the objective and the gradient are NaN
  // from the first evaluation on, so no step can be taken.
  NoStdin quiet;
  TempDir dir;
  DriverCase c(dir.path(), false);
  c.Prepare();
  c.d.reflections.Get<StructureFactorORVA>(3)->fObsR = NAN;
  const std::string out = c.Run();
  EXPECT_NE(out.find("L-BFGS optimization terminated with status code = -994\n"
                     "No step could be taken from the current densities: the L-BFGS optimization ends here.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(c.d.cycle, 0);
  EXPECT_EQ(c.d.runEnd, MEMData::RunEnd::kNoStep);
}

// The cycle limit, or a run that takes no step, right after a stop that
// raised lambda: the map is that of the stop, and so is the lambda the
// report gives, not the raised one that no step was taken with.
TEST(LBFGSDriver, TheLambdaOfARunThatEndsAfterARaiseIsThatOfItsDensities) {
  NoStdin quiet;
  TempDir dir;
  int stop = 0;
  double lambda = 0.0;
  {
    DriverCase c(dir.path(), false);
    c.Prepare();
    const std::string out = c.Run();
    const std::size_t end = out.find("L-BFGS optimization terminated with status code = -1\n");
    ASSERT_NE(end, std::string::npos) << out;
    const std::size_t block = out.rfind(" CYCLE ", end);
    double next = 0.0;
    ASSERT_EQ(std::sscanf(out.c_str() + block, " CYCLE %d:", &stop), 1);
    ASSERT_EQ(std::sscanf(out.c_str() + out.find(" Lambda = ", block), " Lambda = %lf", &lambda), 1);
    ASSERT_EQ(std::sscanf(out.c_str() + out.find(" Lambda = ", end), " Lambda = %lf", &next), 1);
    ASSERT_GT(next, 1.1 * lambda);  // the stop raised it
  }
  const struct {
    const char* what;
    bool limit;  // else the next run takes no step
    MEMData::RunEnd end;
  } cases[] = {{"cycle limit", true, MEMData::RunEnd::kCycleLimit}, {"no step", false, MEMData::RunEnd::kNoStep}};
  for (const auto& k : cases) {
    DriverCase c(dir.path(), false);
    if (k.limit)
      c.d.condition.maxCycles = stop;
    else
      c.d.poisonFrom = stop;
    c.Prepare();
    const std::string out = c.Run();
    EXPECT_EQ(c.d.cycle, stop) << k.what;
    EXPECT_EQ(c.d.runEnd, k.end) << k.what << out.substr(out.size() > 800 ? out.size() - 800 : 0);
    EXPECT_NEAR(c.d.lambda1, lambda, 1e-6 * lambda) << k.what;
    EXPECT_EQ(c.d.lambda1, 1.0 / c.d.multipliers[0]) << k.what;
  }
}

TEST(LBFGSDriver, NoConstraintGradientNoOptimisation) {
  NoStdin quiet;
  TempDir dir;
  DriverCase c(dir.path(), false);
  c.Prepare();
  c.d.dCdFNorm = 0.0;
  const std::string out = c.Run();
  EXPECT_NE(out.find("The constraint gradient |dC/dF| is 0 at the start densities: no L-BFGS optimization is run.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(c.d.cycle, 0);
  EXPECT_EQ(c.d.runEnd, MEMData::RunEnd::kNoGradient);
  EXPECT_NEAR(c.SignSum(false), c.d.f000[0], 1e-9 * c.d.f000[0]);
}

TEST(LBFGSDriver, RestartFindsAFiniteMultiplierAndContinues) {
  NoStdin quiet;
  TempDir dir;
  double lambda = 0.0;
  int cycles = 0;
  {
    DriverCase c(dir.path(), true);
    c.Prepare();
    c.Run();
    cycles = c.d.cycle;
    lambda = c.d.lambda1;
    ASSERT_EQ(c.d.WritePgridFile(), 0);
  }
  DriverCase again(dir.path(), true);
  again.d.condition.restart = 1;
  again.Prepare();
  ASSERT_EQ(again.d.condition.restart, 1);
  const std::string out = again.Run();
  EXPECT_EQ(out.find("Oops"), std::string::npos) << out;
  EXPECT_EQ(out.find("root search"), std::string::npos) << out;
  EXPECT_TRUE(std::isfinite(again.d.lambdaTargets[0]));
  EXPECT_LT(std::fabs(again.d.constr - 1.0), 0.01);
  // The root of the lambda equation at the refined densities is the
  // multiplier the first run ended with, so the restart ends at once (the
  // first run needed hundreds of cycles).
  EXPECT_NEAR(again.d.lambda1, lambda, 0.01 * lambda);
  EXPECT_LT(again.d.cycle, 20);
  EXPECT_GT(cycles, 100);
}
