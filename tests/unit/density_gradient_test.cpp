// dC/drho end to end: a mem data set read from a file, MEM start, then the
// gradient of every transform mode against central differences of wCONSTR.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "crystal/paths.h"
#include "crystal/reflection.h"
#include "crystal/unitcell.h"
#include "mem/grid/threaddata.h"
#include "mem/memdata.h"
#include "unit/symmetry_fixture.h"

namespace {

// One space group to test: the name, its number, the cell text for the data file, and the grid
// divisions.
struct Case {
  const char* name;
  int number;
  const char* cell;
  int grid[3];
};

// A mem data set of random complex observations (A and B with independent
// errors, so centric ones lie off their phase line), groups whose later
// members carry uncertainty lines of their own, and a few unobserved ones.
std::string RandomDataSet(const Case& c, unsigned seed) {
  UnitCell cell;
  cell.SetSpaceGroup(c.number, 1);
  cell.BuildOperators();
  MatrixDD B(3, 3);
  B.SetIdentity();
  // The index limits of grid/2 - 1 per axis keep every generated reflection within the grid.
  const int32_t limits[3] = {c.grid[0] / 2 - 1, c.grid[1] / 2 - 1, c.grid[2] / 2 - 1};
  StructureFactorORVA prototype;
  ObjList unique;
  GenerateReflections(unique, prototype, cell.operators, B, limits);

  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> f(-10.0, 10.0), sigma(0.3, 2.0);
  std::vector<const StructureFactor*> pick;
  for (int i = 0; i < unique.Size(); ++i) pick.push_back(unique.Get<StructureFactor>(i));
  // Shuffling gives each seed a different random choice of distinct reflections for the isolated,
  // group and unobserved sections.
  std::shuffle(pick.begin(), pick.end(), rng);
  const std::size_t nIso = 40, nGroups = 5, members = 3, nUnobserved = 4;
  EXPECT_GE(pick.size(), nIso + nGroups * members + nUnobserved) << c.name;

  std::ostringstream s;
  // The text follows the mem layout that ReadData parses: a title, the cell, a line it skips,
  // space group and grid, two numbers, then the sections.
  s << "random observations in " << c.name << "\n" << c.cell << "\nnot interpreted\n";
  s << c.number << " 1 " << c.grid[0] << " " << c.grid[1] << " " << c.grid[2] << "\n100.0 0.001\n";
  auto hkl = [&](std::size_t i) {
    const StructureFactor* r = pick[i];
    return std::to_string(r->Index(0)) + " " + std::to_string(r->Index(1)) + " " + std::to_string(r->Index(2));
  };
  std::size_t next = 0;
  s << nIso << "\n";
  for (std::size_t i = 0; i < nIso; ++i, ++next) s << hkl(next) << " " << f(rng) << " " << f(rng) << " " << sigma(rng) << "\n";
  s << nGroups << "\n";
  for (std::size_t g = 0; g < nGroups; ++g) {
    s << members << "\n";
    for (std::size_t m = 0; m < members; ++m, ++next)
      s << hkl(next) << " " << 5.0 + std::fabs(f(rng)) << " " << sigma(rng) << "\n";
  }
  s << nUnobserved << "\n";
  for (std::size_t i = 0; i < nUnobserved; ++i, ++next) s << hkl(next) << "\n";
  return s.str();
}

// Marks one voxel as index i within a thread's slice of the density.
struct Slot {
  ThreadData* slice;
  int i;
};

}  // namespace

TEST(DensityGradient, MatchesCentralDifferencesInBothTransformModes) {
  symtest::LoadShippedDatabase();
  const std::string saved = ProgramDirectory;
  ProgramDirectory = std::string(ORVA_SOURCE_DIR) + "/data/";
  TempDir dir;
  const Case cases[] = {
      {"P 1 21 1", 4, "6 7 8 90 100 90", {12, 12, 12}},
      {"P 21 21 21", 19, "6 7 8 90 90 90", {12, 12, 12}},
      {"P 41", 76, "6 6 8 90 90 90", {12, 12, 16}},
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    const std::string text = RandomDataSet(c, seed++);
    dir.Write("random.mem", text);
    // transformOverride selects the back transform: 1 forces the FFT and 0 the direct sum, which
    // the ASSERT on useFFT confirms.
    for (int mode : {1, 0}) {
      SCOPED_TRACE(std::string(c.name) + (mode == 1 ? " FFT" : " direct"));
      MEMData3D d;
      d.condition.dataFileName = dir.Dir() + "random.mem";
      d.condition.fileType = kFileMem;
      testing::internal::CaptureStdout();
      const bool read = d.ReadData();
      std::string out = testing::internal::GetCapturedStdout();
      ASSERT_TRUE(read) << out;
      ASSERT_EQ(d.fRealFactor, 1);
      ASSERT_EQ(d.nGroups, 5);
      // Every member measures its residual in the group's uncertainty.
      for (int g = 0, p = d.nIsolated; g < d.nGroups; p += d.groupMemberCount[static_cast<std::size_t>(g++)])
        for (int j = p; j < p + d.groupMemberCount[static_cast<std::size_t>(g)]; ++j)
          EXPECT_EQ(d.reflections.Get<StructureFactorORVA>(j)->invSigma, d.groupInvSigma[g]);
      int centric = 0;
      for (int r = 0; r < d.ObservedCount(); ++r)
        centric += (d.reflections.Get<StructureFactor>(r)->flags & kFriedelApart) == 0;
      EXPECT_GT(centric, 2);

      d.threadCount = 2;
      d.transformOverride = mode;
      double t0 = 0.0;
      testing::internal::CaptureStdout();
      d.PrepareMEM(&t0);
      out = testing::internal::GetCapturedStdout();
      ASSERT_EQ(d.useFFT, mode == 1);

      // Random positive densities: every group has a calculated value.
      std::mt19937 rng(seed * 7);
      std::uniform_real_distribution<double> u(0.5, 1.5);
      // The uniform density F000/nvox, scaled by 0.5 to 1.5, keeps every voxel positive.
      const double flat = d.f000[0] / d.nvox;
      std::vector<Slot> slots;
      for (int t = 0; t < d.threadData.Size(); ++t) {
        ThreadData* s = d.threadData.Get<ThreadData>(t);
        for (int i = 0; i < s->count; ++i) {
          s->rhoPlus[i] = flat * u(rng);
          slots.push_back({s, i});
        }
      }
      // The sums are computed once here and then held, so the differences below vary only the
      // structure factors.
      d.UpdateDensitySums();
      d.ComputeStructureFactors(0);
      d.EvaluateConstraints();
      d.BackTransformGradient();
      double scale = 0.0;
      for (const Slot& v : slots) scale = std::max(scale, std::fabs(v.slice->gradient[v.i]));
      ASSERT_GT(scale, 0.0);

      // Moving a representative moves its whole orbit: dW/drho_i = m dC/drho.
      // The density sums stay fixed, as the ZSPA scaling keeps them.
      const double h = 1e-4 * flat;
      std::uniform_int_distribution<std::size_t> any(0, slots.size() - 1);
      for (int k = 0; k < 40; ++k) {
        const Slot v = slots[any(rng)];
        double& rho = v.slice->rhoPlus[v.i];
        const double keep = rho;
        rho = keep + h;
        d.ComputeStructureFactors(0);
        d.EvaluateConstraints();
        const double up = d.wconstr;
        rho = keep - h;
        d.ComputeStructureFactors(0);
        d.EvaluateConstraints();
        const double down = d.wconstr;
        rho = keep;
        // Dividing by the voxel's multiplicity turns the orbit's change into the per-voxel
        // derivative that gradient holds.
        const double numeric = (up - down) / (2 * h * v.slice->multiplicity[v.i]);
        EXPECT_NEAR(numeric, v.slice->gradient[v.i], 1e-6 * scale) << "voxel " << v.slice->first + v.i;
      }
    }
  }
  ProgramDirectory = saved;
}
