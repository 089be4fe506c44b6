#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crystal/reflection.h"
#include "mem/grid/threaddata.h"
#include "mem/memdata.h"
#include "common/temp_dir.h"
#include "unit/analysis_fixture.h"

namespace {

using namespace analysis_fixture;

// A density on the grid: two Gaussian peaks (the heavier at 'heavy') and
// their inversion images, given as amounts per voxel summing to f000.
std::vector<double> ModelDensity(const GridDivisions& n, const double heavy[3], const double light[3], double f000) {
  std::vector<double> rho(static_cast<std::size_t>(n[0]) * n[1] * n[2]);
  double sum = 0.0;
  for (int z = 0; z < n[2]; ++z)
    for (int y = 0; y < n[1]; ++y)
      for (int x = 0; x < n[0]; ++x) {
        const double p[3] = {double(x) / n[0], double(y) / n[1], double(z) / n[2]};
        double v = 0.01;
        for (const double* c : {heavy, light})
          for (double s : {1.0, -1.0}) {
            double r2 = 0.0;
            for (int k = 0; k < 3; ++k) {
              double d = p[k] - s * c[k];
              d -= std::floor(d + 0.5);
              r2 += d * d;
            }
            v += (c == heavy ? 3.0 : 1.0) * std::exp(-r2 / (2 * 0.05 * 0.05));
          }
        rho[static_cast<std::size_t>((z * n[1] + y) * n[0] + x)] = v;
        sum += v;
      }
  for (double& v : rho) v *= f000 / sum;
  return rho;
}

// A P-1 analysis whose observed structure factors are those of the model
// density, with 1% uncertainties; ready for MEM start.
struct ZspaCase {
  explicit ZspaCase(const std::string& dir, double f000 = 50.0) {
    Groups()[4].fill(ops);  // P-1
    for (int i = 0; i < 3; ++i) d.grid[i] = n[i];
    d.f000[0] = f000;
    d.fRealFactor = 2;
    d.voxelVolume = 125.0 / (n[0] * n[1] * n[2]);
    d.cell.operators.AppendAll(ops);
    d.condition.algorithm = 0;
    d.condition.lambda = d.condition.initialLambda = 0.01;
    // Every result file in the test's directory, as a run names them: a
    // write that could not make one of them would replace none.
    d.condition.dataFileName = dir + "/case.mem";
    d.condition.SetOutputFileNames();

    // The model's structure factors from a grid of the same size in P1.
    const double heavy[3] = {0.2, 0.3, 0.1}, light[3] = {0.35, 0.1, 0.4};
    model = ModelDensity(n, heavy, light, f000);
    AddModelData(d, ops, n, model, f000, true, 1);
  }

  // The lap clock lives as long as the analysis: the finish reads it.
  void Prepare() { d.PrepareMEM(&t0); }

  // One member of every asymmetric-unit voxel, in voxel order.
  std::vector<double> Values(VectorXD ThreadData::*member) const {
    std::vector<double> out;
    for (int t = 0; t < d.threadData.Size(); ++t) {
      const ThreadData* s = d.threadData.Get<ThreadData>(t);
      out.insert(out.end(), (s->*member).data, (s->*member).data + s->count);
    }
    return out;
  }

  // The voxel of the largest refined density, in grid coordinates.
  std::array<int, 3> Peak() const {
    double best = -1.0;
    std::array<int, 3> at{};
    for (int t = 0; t < d.threadData.Size(); ++t) {
      const ThreadData* s = d.threadData.Get<ThreadData>(t);
      for (int i = 0; i < s->count; ++i)
        if (s->rhoPlus[i] > best) {
          best = s->rhoPlus[i];
          at = {s->coords[3 * i], s->coords[3 * i + 1], s->coords[3 * i + 2]};
        }
    }
    return at;
  }

  double DensitySum() const {
    double sum = 0.0;
    for (int t = 0; t < d.threadData.Size(); ++t) {
      const ThreadData* s = d.threadData.Get<ThreadData>(t);
      for (int i = 0; i < s->count; ++i) sum += s->multiplicity[i] * s->rhoPlus[i];
    }
    return sum;
  }

  const GridDivisions n{{20, 20, 20}};
  double t0 = 0.0;
  ObjList ops;
  analysis_fixture::HandMadeData d;  // reflections expanded above, in ops
  std::vector<double> model;
};

// Grid distance between two voxels, through the cell's edges.
int GridDistance(const std::array<int, 3>& a, const int b[3], const GridDivisions& n) {
  int m = 0;
  for (int k = 0; k < 3; ++k) {
    int dd = std::abs(a[k] - b[k]) % n[k];
    m = std::max(m, std::min(dd, n[k] - dd));
  }
  return m;
}

}  // namespace

TEST(Zspa, ConvergesToTheModel) {
  NoStdin quiet;
  TempDir dir;
  ZspaCase c(dir.path());
  c.Prepare();
  EXPECT_GT(c.d.constr, 1.0);
  c.d.RunZSPA(3000);
  EXPECT_LE(c.d.constr - 1.0, 1e-5);
  EXPECT_GE(c.d.cycle, 2);
  EXPECT_EQ(c.d.runEnd, MEMData::RunEnd::kConverged);
  EXPECT_NEAR(c.DensitySum(), 50.0, 1e-9);
  EXPECT_NEAR(c.d.densitySum[0], 50.0, 1e-9);
  // The heavier peak (or its inversion image) is the maximum.
  const std::array<int, 3> peak = c.Peak();
  const int heavy[3] = {4, 6, 2}, image[3] = {16, 14, 18};
  EXPECT_LE(std::min(GridDistance(peak, heavy, c.n), GridDistance(peak, image, c.n)), 1)
      << peak[0] << " " << peak[1] << " " << peak[2];
}

TEST(Zspa, TrialsKeptUnscaledGiveTheScaledStepAndItsStructureFactors) {
  // Two accepted cycles and a trial, the densities scaled only where they
  // are read, against the step computed here with every density scaled.
  NoStdin quiet;
  TempDir dir;
  for (double minus : {0.0, -12.0}) {
    SCOPED_TRACE(minus);
    ZspaCase c(dir.path());
    c.d.f000[1] = minus;
    c.Prepare();
    const double lambda = 0.02, f[2] = {50.0, minus}, cSum = 50.0 + std::fabs(minus);
    std::vector<double> base[2] = {c.Values(&ThreadData::basePlus), c.Values(&ThreadData::baseMinus)};
    std::vector<double> m;
    for (int t = 0; t < c.d.threadData.Size(); ++t) {
      const ThreadData* s = c.d.threadData.Get<ThreadData>(t);
      m.insert(m.end(), s->multiplicity, s->multiplicity + s->count);
    }
    for (int step = 0; step < 3; ++step) {
      const std::vector<double> g = c.Values(&ThreadData::gradient);
      ASSERT_TRUE(c.d.ZSPATrial(lambda));
      std::vector<double> expected[2];
      for (int k = 0; k < 2; ++k) {
        if (f[k] == 0.0) continue;
        double sum = 0.0;
        for (std::size_t i = 0; i < g.size(); ++i) {
          expected[k].push_back(base[k][i] * std::exp(-lambda * f[k] * g[i] / cSum));
          sum += m[i] * expected[k].back();
        }
        for (double& v : expected[k]) v *= f[k] / sum;
      }
      if (step < 2) {
        c.d.ZSPAAccept();
        base[0] = expected[0];
        base[1] = expected[1];
        continue;
      }
      std::vector<std::array<double, 2>> lazy;
      for (int r = 0; r < c.d.reflections.Size(); ++r) {
        const auto* sf = c.d.reflections.Get<StructureFactor>(r);
        lazy.push_back({sf->fCalcR, sf->fCalcI});
      }
      c.d.ApplyZSPAScales();
      EXPECT_NEAR(c.d.densitySum[0], 50.0, 1e-10);
      EXPECT_NEAR(c.d.densitySum[1], minus, 1e-10);
      for (int k = 0; k < 2; ++k) {
        if (f[k] == 0.0) continue;
        const std::vector<double> rho = c.Values(k == 0 ? &ThreadData::rhoPlus : &ThreadData::rhoMinus);
        const std::vector<double> b = c.Values(k == 0 ? &ThreadData::basePlus : &ThreadData::baseMinus);
        for (std::size_t i = 0; i < rho.size(); ++i) {
          ASSERT_NEAR(rho[i], expected[k][i], 1e-12 * std::fabs(expected[k][i])) << k << " " << i;
          ASSERT_NEAR(b[i], base[k][i], 1e-12 * std::fabs(base[k][i])) << k << " " << i;
        }
      }
      c.d.ComputeStructureFactors(1);
      for (int r = 0; r < c.d.reflections.Size(); ++r) {
        const auto* sf = c.d.reflections.Get<StructureFactor>(r);
        EXPECT_NEAR(lazy[static_cast<std::size_t>(r)][0], sf->fCalcR, 1e-11 * 50.0) << r;
        EXPECT_NEAR(lazy[static_cast<std::size_t>(r)][1], sf->fCalcI, 1e-11 * 50.0) << r;
      }
    }
  }
}

TEST(Zspa, OneCycleLimitLeavesFlatDensities) {
  NoStdin quiet;
  TempDir dir;
  ZspaCase c(dir.path());
  c.Prepare();
  c.d.RunZSPA(1);
  EXPECT_EQ(c.d.cycle, 1);
  EXPECT_EQ(c.d.runEnd, MEMData::RunEnd::kCycleLimit);
  EXPECT_EQ(c.d.lambda1, 0.01);
  const double flat = 50.0 / (20 * 20 * 20);
  for (double v : c.Values(&ThreadData::rhoPlus)) ASSERT_DOUBLE_EQ(v, flat);
}

TEST(Zspa, RejectedStepsEndTheIteration) {
  // A NaN observation makes wCONSTR NaN: every step is rejected, and the
  // iteration must still end, with the start densities kept.
  NoStdin quiet;
  TempDir dir;
  ZspaCase c(dir.path());
  c.d.reflections.Get<StructureFactorORVA>(3)->fObsR = NAN;
  c.Prepare();
  testing::internal::CaptureStdout();
  c.d.RunZSPA(50);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("steps in a row were rejected"), std::string::npos);
  EXPECT_EQ(c.d.cycle, 1);
  EXPECT_EQ(c.d.runEnd, MEMData::RunEnd::kRejections);
  EXPECT_NEAR(c.DensitySum(), 50.0, 1e-9);
}

TEST(Zspa, FinishWritesTheHistogramAndADensityFileThatReadsBack) {
  NoStdin quiet;
  TempDir dir;
  ZspaCase c(dir.path());
  c.Prepare();
  c.d.RunZSPA(40);
  const std::vector<double> before = c.Values(&ThreadData::rhoPlus);
  const double sumBefore = c.d.densitySum[0];
  c.d.FinishMEM();
  // The finish's entropy gradient leaves the densities and their sums alone.
  EXPECT_EQ(c.Values(&ThreadData::rhoPlus), before);
  EXPECT_EQ(c.d.densitySum[0], sumBefore);
  int counted = 0;
  for (const EpsHistogram& b : c.d.epsHistogram) counted += b.count;
  EXPECT_EQ(counted, c.d.nIsolated);

  // Restart from the written file: every amount comes back within the two
  // single-precision roundings.
  ZspaCase again(dir.path());
  again.d.condition.restart = 1;
  again.Prepare();
  std::vector<double> expect;
  for (double v : before) expect.push_back(static_cast<float>(static_cast<float>(v / c.d.voxelVolume) * c.d.voxelVolume));
  EXPECT_EQ(again.Values(&ThreadData::rhoPlus), expect);
  EXPECT_EQ(again.Values(&ThreadData::basePlus), expect);
}

// The histogram of the finish: equal residuals give three bins; residuals
// beyond +-1000 are counted at the ends, those that are not finite not at
// all, and the bins stay few whatever the uncertainties.
TEST(Zspa, ResidualHistogramIsBounded) {
  NoStdin quiet;
  TempDir dir;
  ZspaCase c(dir.path());
  c.Prepare();
  const int n = c.d.nIsolated;
  auto isolated = [&](int i) { return c.d.reflections.Get<StructureFactorORVA>(c.d.nForbidden + i); };
  for (int i = 0; i < n; ++i) {
    StructureFactorORVA* r = isolated(i);
    r->fObsR = std::hypot(r->fCalcR, r->fCalcI) + 0.04 / r->invSigma;
    r->fObsI = 0.0;
  }
  testing::internal::CaptureStdout();
  c.d.FinishMEM();
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(c.d.epsHistogram.size(), 3u);
  EXPECT_EQ(c.d.epsHistogram[0].bin, -1);
  EXPECT_EQ(c.d.epsHistogram[1].bin, 0);
  EXPECT_EQ(c.d.epsHistogram[1].count, n);
  EXPECT_EQ(c.d.epsHistogram[2].count, 0);

  isolated(0)->invSigma = 1e12;     // far beyond the top
  isolated(1)->invSigma = -1e12;    // far below the bottom
  isolated(2)->fObsR = NAN;
  isolated(3)->fObsR = INFINITY;
  testing::internal::CaptureStdout();
  c.d.FinishMEM();
  testing::internal::GetCapturedStdout();
  const std::vector<EpsHistogram>& h = c.d.epsHistogram;
  ASSERT_EQ(h.size(), 20003u);
  EXPECT_EQ(h.front().bin, -10001);
  EXPECT_EQ(h[1].count, 1);
  EXPECT_EQ(h[h.size() - 2].bin, 10000);
  EXPECT_EQ(h[h.size() - 2].count, 1);
  int counted = 0;
  for (const EpsHistogram& b : h) counted += b.count;
  EXPECT_EQ(counted, n - 2);
}

TEST(DensityFile, LayoutOfTheHeaderSymmetryAndRecords) {
  NoStdin quiet;
  TempDir dir;
  ZspaCase c(dir.path());
  c.Prepare();
  std::strcpy(c.d.title, "layout");
  ASSERT_EQ(c.d.WritePgridFile(), 0);
  std::ifstream f(c.d.condition.pgridFileName, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto word = [&](std::size_t offset) {
    int32_t v;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
  };
  EXPECT_EQ(word(0), 3);
  EXPECT_EQ(word(12), 0);
  EXPECT_EQ(std::string(bytes.data() + 16), "layout");
  for (std::size_t i = 16 + 6; i < 96; ++i) ASSERT_EQ(bytes[i], 0);
  EXPECT_EQ(word(96), 1);
  EXPECT_EQ(word(100), 1);  // P-1 has two operators
  EXPECT_EQ(word(104), 1);  // one value per voxel
  EXPECT_EQ(word(112), 20);
  EXPECT_EQ(word(124), c.d.nasym);
  EXPECT_EQ(word(152), 2);   // nsym
  EXPECT_EQ(word(160), 1);   // ncent
  EXPECT_EQ(word(164 + 48), -1);  // the inversion's R11
  const std::size_t records = 164 + 2 * 48 + 12;
  EXPECT_EQ(bytes.size(), records + 8 * static_cast<std::size_t>(c.d.nasym));
  // The first record is the voxel (0, 0, 0); then grid indices with strides n + 1.
  EXPECT_EQ(word(records), 0);
  const ThreadData* s = c.d.threadData.Get<ThreadData>(0);
  EXPECT_EQ(word(records + 8), (21 * s->coords[5] + s->coords[4]) * 21 + s->coords[3]);
}

TEST(DensityFile, DamagedMismatchedAndMissingFilesLeaveFlatDensities) {
  NoStdin quiet;
  TempDir dir;
  {
    ZspaCase c(dir.path());
    c.Prepare();
    c.d.RunZSPA(20);
    ASSERT_EQ(c.d.WritePgridFile(), 0);
  }
  const std::string path = dir.path() + "/case.pgrid";
  std::ifstream in(path, std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const double flat = 50.0 / 8000;

  struct Case {
    std::string name;
    std::string bytes;
    const char* message;
  };
  std::string wrongGrid = whole;
  const int32_t nine = 9;
  std::memcpy(wrongGrid.data() + 112, &nine, 4);
  std::string hugeExtra = whole;
  const int32_t extra = 1 << 30;
  std::memcpy(hugeExtra.data() + 12, &extra, 4);
  // A copy with one float replaced: a cell parameter, or the density of
  // record 3 (records of index and value follow the two P-1 operators).
  auto withFloat = [&](std::size_t offset, float v) {
    std::string b = whole;
    std::memcpy(b.data() + offset, &v, 4);
    return b;
  };
  const std::size_t density3 = 164 + 2 * 48 + 12 + 3 * 8 + 4;
  const std::vector<Case> cases = {
      {"short", whole.substr(0, whole.size() - 5), "damaged or too short"},
      {"header only", whole.substr(0, 60), "damaged or too short"},
      {"bad extra count", hugeExtra, "damaged or too short"},
      {"other grid", wrongGrid, "Number of voxels are inconsistent"},
      {"negative density", withFloat(density3, -1.0f), "holds 1 densities that are not finite or of the wrong sign"},
      {"density not a number", withFloat(density3, NAN), "holds 1 densities that are not finite"},
      {"zero cell edge", withFloat(128, 0.0f), "gives the cell 0 1 1 90 90 90, which is no cell"},
      {"cell angle not finite", withFloat(148, INFINITY), "which is no cell"},
  };
  for (const Case& t : cases) {
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << t.bytes;
    }
    ZspaCase c(dir.path());
    c.d.condition.restart = 1;
    const float a0 = c.d.cell.a;
    testing::internal::CaptureStdout();
    c.Prepare();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(t.message), std::string::npos) << t.name << "\n" << out;
    EXPECT_NE(out.find("The calculation will be started from flat densities."), std::string::npos) << t.name;
    EXPECT_EQ(c.d.cell.a, a0) << t.name;
    // A file that is not read is not used: the run is no restart.
    EXPECT_EQ(c.d.condition.restart, 0) << t.name;
    const ThreadData* s = c.d.threadData.Get<ThreadData>(0);
    EXPECT_EQ(s->rhoPlus[5], flat) << t.name;
  }
  // A density below single precision is written as 0 (and a subnormal float
  // is read as 0 where denormals are flushed, as in the program): 0 becomes
  // the smallest normal float per cubic Angstrom, and the file is used.
  for (float tiny : {0.0f, 1e-40f}) {
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << withFloat(density3, tiny);
    }
    ZspaCase c(dir.path());
    c.d.condition.restart = 1;
    testing::internal::CaptureStdout();
    c.Prepare();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("flat densities"), std::string::npos) << tiny << "\n" << out;
    EXPECT_EQ(c.d.condition.restart, 1) << tiny;
    ASSERT_GT(c.d.threadData.Get<ThreadData>(0)->count, 3);
    const double rho = c.d.threadData.Get<ThreadData>(0)->basePlus[3];
    if (tiny == 0.0f) {
      EXPECT_EQ(rho, 1.1754943508222875e-38 * c.d.voxelVolume);
    } else {
      EXPECT_GT(rho, 0.0);
    }
  }
  std::remove(path.c_str());
  ZspaCase missing(dir.path());
  missing.d.condition.restart = 1;
  testing::internal::CaptureStdout();
  missing.Prepare();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Failed to read density data of previous run: " + path), std::string::npos);
  EXPECT_EQ(missing.d.condition.restart, 0);
}

TEST(DensityFile, NegativeOnlyDensityGoesToTheNegativeArrays) {
  NoStdin quiet;
  TempDir dir;
  ZspaCase c(dir.path(), 50.0);
  c.Prepare();
  // Pretend the analysis is of negative scattering only, and write it.
  for (int t = 0; t < c.d.threadData.Size(); ++t) {
    ThreadData* s = c.d.threadData.Get<ThreadData>(t);
    s->f000Minus = -50.0;
    s->f000Plus = 0.0;
    for (int i = 0; i < s->count; ++i) s->rhoMinus[i] = -0.25 * (1 + i % 3);
  }
  c.d.f000[0] = 0.0;
  c.d.f000[1] = -50.0;
  ASSERT_EQ(c.d.WritePgridFile(), 0);
  c.d.condition.restart = 1;
  for (int t = 0; t < c.d.threadData.Size(); ++t) {
    ThreadData* s = c.d.threadData.Get<ThreadData>(t);
    for (int i = 0; i < s->count; ++i) s->rhoMinus[i] = s->baseMinus[i] = 0.0;
  }
  c.d.ReadRestartDensities();
  const ThreadData* s = c.d.threadData.Get<ThreadData>(0);
  for (int i = 0; i < std::min(s->count, 6); ++i) {
    EXPECT_FLOAT_EQ(static_cast<float>(s->rhoMinus[i]), static_cast<float>(-0.25 * (1 + i % 3)));
    EXPECT_EQ(s->baseMinus[i], s->rhoMinus[i]);
  }
  // A positive density cannot be one of negative scattering.
  c.d.threadData.Get<ThreadData>(1)->rhoMinus[0] = 0.5;
  ASSERT_EQ(c.d.WritePgridFile(), 0);
  const double kept = s->rhoMinus[1];
  c.d.threadData.Get<ThreadData>(0)->rhoMinus[1] = -9.0;
  testing::internal::CaptureStdout();
  c.d.ReadRestartDensities();
  EXPECT_NE(testing::internal::GetCapturedStdout().find("holds 1 densities that are not finite or of the wrong sign"),
            std::string::npos);
  EXPECT_EQ(s->rhoMinus[1], -9.0);
  EXPECT_NE(kept, -9.0);
}

TEST(DensityFile, AFailedWriteLeavesThePreviousFile) {
  NoStdin quiet;
  TempDir dir;
  ZspaCase c(dir.path());
  c.Prepare();
  // The target is a non-empty directory: the new file cannot take its place.
  const std::string target = dir.path() + "/busy.pgrid";
  ASSERT_EQ(system(("mkdir -p '" + target + "/keep'").c_str()), 0);
  c.d.condition.pgridFileName = target;
  testing::internal::CaptureStdout();
  EXPECT_EQ(c.d.WritePgridFile(), EISDIR);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Failed to write " + target), std::string::npos);
  EXPECT_EQ(access((target + "/keep").c_str(), F_OK), 0);
  // No temporary file is left behind.
  EXPECT_EQ(system(("test -z \"$(ls '" + dir.path() + "' | grep tmp)\"").c_str()), 0);
}

namespace {

// Every voxel's prior and start density, against the values files gave.
void ExpectPriorAndStart(const ZspaCase& c, const std::vector<double>& prior, const std::vector<double>& start) {
  std::size_t k = 0;
  for (int t = 0; t < c.d.threadData.Size(); ++t) {
    const ThreadData* s = c.d.threadData.Get<ThreadData>(t);
    for (int i = 0; i < s->count; ++i, ++k) {
      ASSERT_EQ(s->priorPlus[i], prior[k]);
      ASSERT_EQ(s->basePlus[i], start[k]);
    }
  }
}

}  // namespace

TEST(DensityFile, PriorFromTheStemAndItsFallback) {
  NoStdin quiet;
  TempDir dir;
  // The densities of a run of some cycles from flat densities, written to
  // case.pgrid, as the file gives them back.
  auto writeRun = [&dir](int cycles) {
    std::vector<double> out;
    ZspaCase c(dir.path());
    c.Prepare();
    c.d.RunZSPA(cycles);
    EXPECT_EQ(c.d.WritePgridFile(), 0);
    for (int t = 0; t < c.d.threadData.Size(); ++t) {
      const ThreadData* s = c.d.threadData.Get<ThreadData>(t);
      for (int i = 0; i < s->count; ++i)
        out.push_back(static_cast<float>(static_cast<float>(s->rhoPlus[i] / c.d.voxelVolume) * c.d.voxelVolume));
    }
    return out;
  };
  const std::vector<double> written = writeRun(20);
  ASSERT_EQ(std::rename((dir.path() + "/case.pgrid").c_str(), (dir.path() + "/case_prior.pgrid").c_str()), 0);
  ZspaCase c(dir.path());
  c.d.condition.usePrior = 1;
  c.Prepare();
  // Without restart the iteration starts from the prior.
  ExpectPriorAndStart(c, written, written);
  EXPECT_EQ(c.d.condition.usePrior, 1);

  // A restart whose file cannot be used (there is none) starts the run as if
  // none had been asked for: from the prior.
  {
    ZspaCase again(dir.path());
    again.d.condition.usePrior = 1;
    again.d.condition.restart = 1;
    testing::internal::CaptureStdout();
    again.Prepare();
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "Failed to read density data of previous run: " + dir.path() +
                  "/case.pgrid\nThe calculation will be started from the prior densities.\n"),
              std::string::npos);
    EXPECT_EQ(again.d.condition.restart, 0);
    ExpectPriorAndStart(again, written, written);
  }

  // A restart file that can be used: the run starts from its densities,
  // and the prior stays the prior file's.
  {
    const std::vector<double> restart = writeRun(5);
    ASSERT_NE(restart, written);
    ZspaCase again(dir.path());
    again.d.condition.usePrior = 1;
    again.d.condition.restart = 1;
    again.Prepare();
    EXPECT_EQ(again.d.condition.restart, 1);
    ExpectPriorAndStart(again, written, restart);
    std::remove((dir.path() + "/case.pgrid").c_str());
  }

  // A prior density that is not a number: the flat prior, and the setting is off.
  {
    std::fstream f(dir.path() + "/case_prior.pgrid", std::ios::binary | std::ios::in | std::ios::out);
    const float nan = NAN;
    f.seekp(164 + 2 * 48 + 12 + 4);
    f.write(reinterpret_cast<const char*>(&nan), 4);
  }
  ZspaCase damaged(dir.path());
  damaged.d.condition.usePrior = 1;
  testing::internal::CaptureStdout();
  damaged.Prepare();
  EXPECT_NE(testing::internal::GetCapturedStdout().find("holds 1 densities that are not finite or of the "
                                                        "wrong sign.\nFlat prior will be used.\n"),
            std::string::npos);
  EXPECT_EQ(damaged.d.threadData.Get<ThreadData>(0)->priorPlus[0], 50.0 / 8000);
  EXPECT_EQ(damaged.d.condition.usePrior, 0);

  std::remove((dir.path() + "/case_prior.pgrid").c_str());
  ZspaCase missing(dir.path());
  missing.d.condition.usePrior = 1;
  testing::internal::CaptureStdout();
  missing.Prepare();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Failed to read prior data " + dir.path() + "/case_prior.pgrid\nFlat prior will be used.\n"
                     "Press Enter key to continue.\n"),
            std::string::npos);
  EXPECT_EQ(missing.d.condition.usePrior, 0);
}

TEST(Zspa, DensitiesStayOffZeroWhenTheUpdateUnderflows) {
  // Two density parts (F000+ 10, F000- -1) on a P1 grid. Voxel 0 steps so
  // far that its positive density underflows, while its negative density
  // grows to near the largest double, so that the scaling takes every other
  // negative density below the smallest normal double. Zeros would give
  // log(0) in the entropies.
  constexpr double kSmallest = 2.2250738585072014e-308;
  const GridDivisions n{{4, 4, 4}};
  Analysis a(Groups()[0], n, {{1, 0, 0}}, 1, 0);
  ThreadData& s = *a.d.threadData.Get<ThreadData>(0);
  s.f000Minus = -1.0;
  for (int i = 0; i < s.count; ++i) {
    s.basePlus[i] = s.priorPlus[i] = 10.0 / 64;
    s.baseMinus[i] = s.priorMinus[i] = -1.0 / 64;
    // The negative part grows by exp(709), the positive one by exp(-7090).
    s.gradient[i] = i == 0 ? 7799.0 : 0.0;
  }
  double sp = 0.0, sm = 0.0;
  s.UpdateDensitiesExp(1.0, &sp, &sm);
  ASSERT_TRUE(std::isfinite(sp) && std::isfinite(sm));
  EXPECT_EQ(s.rhoPlus[0], kSmallest);
  double np = 0.0, nm = 0.0;
  s.ScaleDensities(10.0 / sp, -1.0 / sm, &np, &nm);
  for (int i = 0; i < s.count; ++i) {
    ASSERT_GE(s.rhoPlus[i], kSmallest) << i;
    ASSERT_LE(s.rhoMinus[i], -kSmallest) << i;
    ASSERT_EQ(s.rhoTotal[i], s.rhoPlus[i] + s.rhoMinus[i]);
  }
  EXPECT_EQ(s.rhoMinus[1], -kSmallest);
  EXPECT_NEAR(np, 10.0, 1e-12);
  EXPECT_NEAR(nm, -1.0, 1e-12);
  double ep = 0.0, em = 0.0;
  s.Entropy(&ep, &em);
  EXPECT_TRUE(std::isfinite(ep) && std::isfinite(em)) << ep << " " << em;
  std::vector<double> gp(static_cast<std::size_t>(s.count)), gm(gp.size());
  s.EntropyGradientAtDensities(gp.data(), gm.data(), 0.0, 0.0, 1.0);
  for (int i = 0; i < s.count; ++i) ASSERT_TRUE(std::isfinite(gp[i]) && std::isfinite(gm[i])) << i;

  // A step that fails still shows: overflow gives an infinite sum, a NaN
  // gradient a NaN one.
  for (double bad : {-1e6, static_cast<double>(NAN)}) {
    s.gradient[0] = bad;
    sp = sm = 0.0;
    s.UpdateDensitiesExp(1.0, &sp, &sm);
    EXPECT_FALSE(std::isfinite(sp)) << bad;
  }

  // L-BFGS variables R = 0 give the smallest density, not log(0).
  for (int i = 0; i < s.count; ++i) s.basePlus[i] = s.baseMinus[i] = i == 0 ? 0.0 : 0.3;
  double S = 0.0, sigma = 0.0;
  std::fill(gp.begin(), gp.end(), 0.0);
  std::fill(gm.begin(), gm.end(), 0.0);
  s.GeneralizedEntropyPlus(gp.data(), &S, &sigma, 0.0, 0.0, 1.0);
  s.GeneralizedEntropyMinus(gm.data(), &S, &sigma, 0.0, 0.0, 1.0);
  EXPECT_EQ(s.rhoPlus[0], kSmallest);
  EXPECT_EQ(s.rhoMinus[0], -kSmallest);
  EXPECT_TRUE(std::isfinite(S) && std::isfinite(gp[0]) && std::isfinite(gm[0])) << S;
}

TEST(Zspa, AStartWithoutGradientIsRecognised) {
  // In FFT mode a reflection on a Nyquist plane has no map cell: with only
  // such reflections the gradient is exactly 0 whatever dC/dF is.
  const GridDivisions n{{8, 8, 8}};
  struct Case {
    std::vector<std::array<int, 3>> hkl;
    double constr;
    bool vanishes;
  } cases[] = {
      {{{4, 0, 0}, {1, 4, 0}}, 10.0, true},
      {{{4, 0, 0}, {1, 2, 0}}, 10.0, false},
      {{{4, 0, 0}, {1, 4, 0}}, 1.0, false},  // nothing left to refine
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    Analysis a(Groups()[0], n, c.hkl, 2, 1);
    testing::internal::GetCapturedStdout();
    for (int r = 0; r < a.d.ObservedCount(); ++r) a.d.dCdF[0][r] = a.d.dCdF[1][r] = 0.5;
    a.d.BackTransformGradient();
    a.d.constr = c.constr;
    EXPECT_EQ(a.d.StartGradientVanishes(), c.vanishes) << c.hkl[1][1] << " " << c.constr;
  }
}
