#include <gtest/gtest.h>

#include <cmath>
#include <array>
#include <fstream>
#include <map>
#include <sstream>
#include <complex>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "unit/analysis_fixture.h"
#include "unit/symmetry_fixture.h"

namespace {

using namespace analysis_fixture;

std::vector<std::array<int, 3>> IndicesInside(const GridDivisions& n, int count, unsigned seed) {
  // Strictly inside the half box, so no equivalent lies on a Nyquist plane.
  std::mt19937 rng(seed);
  std::vector<std::array<int, 3>> out;
  std::uniform_int_distribution<int> h(0, n[0] / 2 - 1), k(-(n[1] / 2 - 1), n[1] / 2 - 1),
      l(-(n[2] / 2 - 1), n[2] / 2 - 1);
  while (static_cast<int>(out.size()) < count) {
    std::array<int, 3> v{h(rng), k(rng), l(rng)};
    if (v[0] == 0 && v[1] == 0 && v[2] == 0) continue;
    out.push_back(v);
  }
  return out;
}

double RelDiff(double a, double b, double scale) { return std::fabs(a - b) / scale; }

}  // namespace

TEST(AsymmetricUnit, ParallelSearchEqualsTheMarkingScan) {
  const GridDivisions grids[] = {{{6, 6, 6}}, {{8, 6, 10}}, {{12, 12, 6}}, {{5, 7, 4}}};
  for (const Group& g : Groups()) {
    ObjList ops;
    g.fill(ops);
    for (const auto& n : grids) {
      if (!GridFitsOperators(ops, n)) continue;
      const std::vector<GridSymOp> gops = MakeGridSymOps(ops, n);
      AsymmetricUnit fast, scan;
      FindAsymmetricUnit(n, gops, true, fast);
      FindAsymmetricUnit(n, gops, false, scan);
      ASSERT_EQ(fast.nasym, scan.nasym) << g.name;
      EXPECT_EQ(fast.coords, scan.coords) << g.name;
      EXPECT_EQ(fast.multiplicity, scan.multiplicity) << g.name;
      const int64_t nv = static_cast<int64_t>(n[0]) * n[1] * n[2];
      int64_t total = 0;
      for (int m : fast.multiplicity) total += m;
      EXPECT_EQ(total, nv) << g.name;
      for (int64_t v = 0; v < nv; ++v) ASSERT_EQ(fast.voxelIndex[v], scan.voxelIndex[v]) << g.name << " " << v;
      // Every image of a voxel carries the same representative.
      for (int64_t v = 0; v < nv; v += 7) {
        const int x = static_cast<int>(v % n[0]), y = static_cast<int>(v / n[0] % n[1]),
                  z = static_cast<int>(v / n[0] / n[1]);
        for (const GridSymOp& op : gops) {
          int w[3];
          GridImage(op, n, x, y, z, w);
          EXPECT_EQ(fast.voxelIndex[(static_cast<int64_t>(w[2]) * n[1] + w[1]) * n[0] + w[0]], fast.voxelIndex[v]);
        }
      }
    }
  }
}

TEST(AsymmetricUnit, TrivialAndInversionCounts) {
  const GridDivisions n{{6, 4, 8}};
  ObjList p1, pbar1;
  Groups()[0].fill(p1);
  Groups()[4].fill(pbar1);
  AsymmetricUnit a, b;
  FindAsymmetricUnit(n, MakeGridSymOps(p1, n), true, a);
  EXPECT_EQ(a.nasym, 6 * 4 * 8);
  for (int64_t v = 0; v < a.nasym; ++v) EXPECT_EQ(a.voxelIndex[v], v);
  FindAsymmetricUnit(n, MakeGridSymOps(pbar1, n), true, b);
  EXPECT_EQ(b.nasym, (6 * 4 * 8 + 8) / 2);
  int specials = 0;
  for (int m : b.multiplicity) specials += m == 1;
  EXPECT_EQ(specials, 8);
}

TEST(Grid, IncompatibleGridIsDetected) {
  ObjList p61, p21;
  Groups()[3].fill(p61);
  Groups()[1].fill(p21);
  const GridDivisions unequal{{6, 8, 6}}, equal{{8, 8, 12}}, noSixth{{8, 8, 8}}, odd{{4, 5, 4}};
  EXPECT_FALSE(GridFitsOperators(p61, unequal));
  EXPECT_TRUE(GridFitsOperators(p61, equal));
  EXPECT_FALSE(GridFitsOperators(p61, noSixth));
  EXPECT_FALSE(GridFitsOperators(p21, odd));
}

TEST(Grid, SlicesPartitionTheAsymmetricUnitWhateverTheTeam) {
  const GridDivisions n{{6, 6, 6}};
  const auto hkl = IndicesInside(n, 3, 1);
  std::vector<int32_t> reference;
  for (int threads : {1, 3, 8}) {
    Analysis a(Groups()[5], n, hkl, threads, 0);
    ASSERT_EQ(a.d.threadData.Size(), threads);
    int next = 0;
    std::vector<int32_t> order;
    for (int t = 0; t < threads; ++t) {
      const ThreadData* s = a.d.threadData.Get<ThreadData>(t);
      EXPECT_EQ(s->first, next);
      next += s->count;
      order.insert(order.end(), s->coords, s->coords + 3 * s->count);
    }
    EXPECT_EQ(next, a.d.nasym);
    if (reference.empty()) reference = order;
    EXPECT_EQ(order, reference) << threads;
  }
  // nasym 10 over 4 threads: [0,2) [2,5) [5,7) [7,10)
  const GridDivisions line{{10, 1, 1}};
  Analysis b(Groups()[0], line, {{1, 0, 0}}, 4, 0);
  const int expectFirst[] = {0, 2, 5, 7};
  for (int t = 0; t < 4; ++t) EXPECT_EQ(b.d.threadData.Get<ThreadData>(t)->first, expectFirst[t]);
}

TEST(Transforms, SingleVoxelGivesThePhaseOfItsPosition) {
  // F(h) = exp(+2 pi i h.s) for a unit amount at s: catches sign, axis order
  // and Friedel errors in both transforms.
  const GridDivisions n{{8, 6, 10}};
  const int s[3] = {3, 1, 7};
  const std::vector<std::array<int, 3>> hkl = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {2, -1, 3},
                                               {-3, 2, -4}, {0, -2, 1}, {4, 3, 5}, {-1, -1, -1}};
  for (int transform : {0, 1}) {
    Analysis a(Groups()[0], n, hkl, 2, transform);
    for (int t = 0; t < a.d.threadData.Size(); ++t) {
      ThreadData* slice = a.d.threadData.Get<ThreadData>(t);
      for (int i = 0; i < slice->count; ++i) {
        const bool here = slice->coords[3 * i] == s[0] && slice->coords[3 * i + 1] == s[1] &&
                          slice->coords[3 * i + 2] == s[2];
        slice->rhoPlus[i] = here ? 1.0 : 0.0;
      }
    }
    a.d.ComputeStructureFactors(1);
    for (int r = 0; r < a.d.reflections.Size(); ++r) {
      const StructureFactor* sf = a.d.reflections.Get<StructureFactor>(r);
      const double phase = 2 * M_PI *
                           (sf->Index(0) * s[0] / double(n[0]) + sf->Index(1) * s[1] / double(n[1]) +
                            sf->Index(2) * s[2] / double(n[2]));
      EXPECT_NEAR(sf->fCalcR, std::cos(phase), 1e-12) << transform << " r" << r;
      EXPECT_NEAR(sf->fCalcI, std::sin(phase), 1e-12) << transform << " r" << r;
    }
  }
}

TEST(Transforms, FFTEqualsDirectSummation) {
  // Low symmetry moves densities and gradients by runs of consecutive
  // voxels, high symmetry by pointers: both must be seen.
  int byRuns = 0, byPointers = 0;
  for (const Group& g : Groups()) {
    const GridDivisions n{{12, 12, 12}};
    const auto hkl = IndicesInside(n, 80, 7);
    Analysis fft(g, n, hkl, 3, 1, 5, true), dft(g, n, hkl, 2, 0, 5, true);
    const bool runs = !fft.d.densityRuns.empty() && fft.d.voxelPointers == nullptr &&
                      fft.d.threadData.Get<ThreadData>(0)->gridCells == nullptr;
    (runs ? byRuns : byPointers) += 1;
    ASSERT_GT(fft.d.reflections.Size(), 20);
    ASSERT_TRUE(fft.d.useFFT);
    ASSERT_FALSE(dft.d.useFFT);
    ASSERT_EQ(fft.d.nasym, dft.d.nasym);
    fft.SetDensities(11);
    dft.SetDensities(11);
    fft.d.ComputeStructureFactors(1);
    dft.d.ComputeStructureFactors(1);
    double scale = 0.0;
    for (int r = 0; r < fft.d.reflections.Size(); ++r) {
      const auto* a = fft.d.reflections.Get<StructureFactor>(r);
      scale = std::max(scale, std::hypot(a->fCalcR, a->fCalcI));
    }
    for (int r = 0; r < fft.d.reflections.Size(); ++r) {
      const auto* a = fft.d.reflections.Get<StructureFactor>(r);
      const auto* b = dft.d.reflections.Get<StructureFactor>(r);
      EXPECT_LT(RelDiff(a->fCalcR, b->fCalcR, scale), 1e-10) << g.name << " r" << r;
      EXPECT_LT(RelDiff(a->fCalcI, b->fCalcI, scale), 1e-10) << g.name << " r" << r;
      if (g.centric) {
        EXPECT_EQ(a->fCalcI, 0.0);
      }
    }

    // The same dC/dF carried back to the voxels. Like every dC/dF of an
    // analysis it is a real multiple of F on centric reflections (whose
    // phase is restricted), so take real multiples of the F just computed.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const int nObs = fft.d.ObservedCount();
    for (int r = 0; r < nObs; ++r) {
      const auto* f = dft.d.reflections.Get<StructureFactor>(r);
      const double w = u(rng);
      fft.d.dCdF[0][r] = dft.d.dCdF[0][r] = w * f->fCalcR;
      fft.d.dCdF[1][r] = dft.d.dCdF[1][r] = w * f->fCalcI;
    }
    fft.d.BackTransformGradient();
    dft.d.BackTransformGradient();
    const std::vector<double> gf = fft.Gradient(), gd = dft.Gradient();
    double gscale = 0.0;
    for (double v : gd) gscale = std::max(gscale, std::fabs(v));
    ASSERT_GT(gscale, 0.0);
    for (std::size_t i = 0; i < gf.size(); ++i) EXPECT_LT(RelDiff(gf[i], gd[i], gscale), 1e-10) << g.name << " " << i;

    // dS/dF from a per-voxel gradient held in rhoTotal.
    for (Analysis* a : {&fft, &dft})
      for (int t = 0; t < a->d.threadData.Size(); ++t) {
        ThreadData* s = a->d.threadData.Get<ThreadData>(t);
        for (int i = 0; i < s->count; ++i) s->rhoTotal[i] = std::sin(0.37 * (s->first + i));
      }
    fft.d.TransformGradientToDSdF();
    dft.d.TransformGradientToDSdF();
    for (int r = 0; r < nObs; ++r) {
      EXPECT_NEAR(fft.d.dSdF[0][r], dft.d.dSdF[0][r], 1e-12) << g.name;
      EXPECT_NEAR(fft.d.dSdF[1][r], dft.d.dSdF[1][r], 1e-12) << g.name;
    }
  }
  EXPECT_GT(byRuns, 0);
  EXPECT_GT(byPointers, 0);
}

TEST(Transforms, ThreadCountDoesNotChangeTheStructureFactors) {
  const GridDivisions n{{12, 12, 12}};
  const auto hkl = IndicesInside(n, 30, 5);
  for (int transform : {0, 1}) {
    Analysis one(Groups()[2], n, hkl, 1, transform), many(Groups()[2], n, hkl, 8, transform);
    if (transform == 1) {
      EXPECT_EQ(one.d.fftThreadCount, 1);
    }
    one.SetDensities(2);
    many.SetDensities(2);
    one.d.ComputeStructureFactors(1);
    many.d.ComputeStructureFactors(1);
    for (int r = 0; r < one.d.reflections.Size(); ++r) {
      const auto* a = one.d.reflections.Get<StructureFactor>(r);
      const auto* b = many.d.reflections.Get<StructureFactor>(r);
      const double m = std::max(1.0, std::hypot(a->fCalcR, a->fCalcI));
      EXPECT_LT(std::fabs(a->fCalcR - b->fCalcR) / m, 1e-12);
      EXPECT_LT(std::fabs(a->fCalcI - b->fCalcI) / m, 1e-12);
    }
  }
}

TEST(Transforms, IndicesBeyondTheGridReadTheirAlias) {
  // h beyond n1/2 and k, l beyond the grid: the FFT reads the aliased cell,
  // which is what direct summation sums.
  const GridDivisions n{{8, 6, 6}};
  const std::vector<std::array<int, 3>> hkl = {{5, 0, 0}, {9, 1, 2}, {3, 7, -8}, {-6, 2, 1}};
  Analysis fft(Groups()[0], n, hkl, 2, 1), dft(Groups()[0], n, hkl, 2, 0);
  fft.SetDensities(4);
  dft.SetDensities(4);
  fft.d.ComputeStructureFactors(1);
  dft.d.ComputeStructureFactors(1);
  for (int r = 0; r < fft.d.reflections.Size(); ++r) {
    const auto* a = fft.d.reflections.Get<StructureFactor>(r);
    const auto* b = dft.d.reflections.Get<StructureFactor>(r);
    EXPECT_NEAR(a->fCalcR, b->fCalcR, 1e-10);
    EXPECT_NEAR(a->fCalcI, b->fCalcI, 1e-10);
  }
}

namespace {

// The operator list of a database group in its first setting.
void DatabaseOperators(int number, ObjList& ops) {
  UnitCell cell;
  EXPECT_EQ(cell.SetSpaceGroup(number, 1), number);
  cell.BuildOperators();
  ops.AppendAll(cell.operators);
}

}  // namespace

TEST(AsymmetricUnit, OrbitSizesMatchGemmi) {
  symtest::LoadShippedDatabase();
  std::ifstream in(std::string(ORVA_SOURCE_DIR) + "/tests/data/grid/orbits.txt");
  std::string line;
  int cases = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    int number;
    GridDivisions n;
    s >> number >> n[0] >> n[1] >> n[2];
    std::map<int, int64_t> expected;
    for (int size, count; s >> size >> count;) expected[size] = count;
    ObjList ops;
    DatabaseOperators(number, ops);
    ASSERT_TRUE(GridFitsOperators(ops, n)) << number;
    const std::vector<GridSymOp> gops = MakeGridSymOps(ops, n);
    AsymmetricUnit fast, scan;
    FindAsymmetricUnit(n, gops, true, fast);
    FindAsymmetricUnit(n, gops, false, scan);
    std::map<int, int64_t> found;
    for (int m : fast.multiplicity) ++found[m];
    EXPECT_EQ(found, expected) << "group " << number;
    EXPECT_EQ(fast.coords, scan.coords) << number;
    EXPECT_EQ(fast.multiplicity, scan.multiplicity) << number;
    const int64_t nv = static_cast<int64_t>(n[0]) * n[1] * n[2];
    for (int64_t v = 0; v < nv; ++v) {
      ASSERT_EQ(fast.voxelIndex[v], scan.voxelIndex[v]) << number;
      // The representative is the orbit's voxel of smallest linear index.
      const int32_t* c = &fast.coords[3 * static_cast<std::size_t>(fast.voxelIndex[v])];
      ASSERT_LE((static_cast<int64_t>(c[2]) * n[1] + c[1]) * n[0] + c[0], v);
    }
    ++cases;
  }
  EXPECT_EQ(cases, 8);
}

TEST(Transforms, FFTEqualsDirectSummationInCentredCubicAndRhombohedralGroups) {
  symtest::LoadShippedDatabase();
  struct Db {
    int number;
    bool centric;
    int n;
  } groups[] = {{225, true, 16}, {230, true, 16}, {166, true, 12}};
  for (const Db& db : groups) {
    ObjList probe;
    DatabaseOperators(db.number, probe);
    UnitCell cell;
    cell.SetSpaceGroup(db.number, 1);
    cell.BuildOperators();
    const Group g{"database", cell.centring, db.centric, [&](ObjList& o) { o.AppendAll(probe); }};
    const GridDivisions n{{db.n, db.n, db.n}};
    const auto hkl = IndicesInside(n, 120, 9);
    Analysis fft(g, n, hkl, 3, 1, 4, true), dft(g, n, hkl, 2, 0, 4, true);
    ASSERT_GT(fft.d.reflections.Size(), 5) << db.number;
    fft.SetDensities(13);
    dft.SetDensities(13);
    fft.d.ComputeStructureFactors(1);
    dft.d.ComputeStructureFactors(1);
    for (int r = 0; r < fft.d.reflections.Size(); ++r) {
      const auto* a = fft.d.reflections.Get<StructureFactor>(r);
      const auto* b = dft.d.reflections.Get<StructureFactor>(r);
      EXPECT_NEAR(a->fCalcR, b->fCalcR, 1e-10 * 10.0) << db.number;
      EXPECT_EQ(a->fCalcI, 0.0);
    }
    for (int r = 0; r < fft.d.ObservedCount(); ++r) {
      const double w = std::sin(1.0 + r);
      fft.d.dCdF[0][r] = dft.d.dCdF[0][r] = w;
      fft.d.dCdF[1][r] = dft.d.dCdF[1][r] = 0.0;
    }
    fft.d.BackTransformGradient();
    dft.d.BackTransformGradient();
    const std::vector<double> gf = fft.Gradient(), gd = dft.Gradient();
    double scale = 0.0;
    for (double v : gd) scale = std::max(scale, std::fabs(v));
    for (std::size_t i = 0; i < gf.size(); ++i) ASSERT_LT(std::fabs(gf[i] - gd[i]), 1e-10 * scale) << db.number;
  }
}

TEST(Transforms, StructureFactorsOfAModelDensityMatchGemmi) {
  // gemmi's electron density of a three-atom P1 model, as amounts per
  // voxel, transforms to gemmi's structure factors up to the sampling error.
  const std::string dir = std::string(ORVA_SOURCE_DIR) + "/tests/data/grid/";
  std::ifstream text(dir + "model.txt");
  std::string line;
  std::getline(text, line);
  double cellp[6];
  GridDivisions n;
  text >> cellp[0] >> cellp[1] >> cellp[2] >> cellp[3] >> cellp[4] >> cellp[5] >> n[0] >> n[1] >> n[2];
  std::vector<std::array<int, 3>> hkl;
  std::vector<std::complex<double>> expected;
  for (int h, k, l; text >> h >> k >> l;) {
    double re, im;
    text >> re >> im;
    hkl.push_back({h, k, l});
    expected.emplace_back(re, im);
  }
  ASSERT_GT(hkl.size(), 300u);
  std::ifstream bin(dir + "model_density.bin", std::ios::binary);
  const int64_t nv = static_cast<int64_t>(n[0]) * n[1] * n[2];
  std::vector<double> density(static_cast<std::size_t>(nv));
  bin.read(reinterpret_cast<char*>(density.data()), static_cast<std::streamsize>(nv * sizeof(double)));
  ASSERT_TRUE(bin.good());

  UnitCell cell;
  cell.ComputeOrthogonalization(static_cast<float>(cellp[0]), static_cast<float>(cellp[1]),
                                static_cast<float>(cellp[2]), static_cast<float>(cellp[3]),
                                static_cast<float>(cellp[4]), static_cast<float>(cellp[5]));
  const double voxel = cell.orthogonalization.Determinant() / static_cast<double>(nv);
  Analysis a(Groups()[0], n, hkl, 4, 1);
  for (int t = 0; t < a.d.threadData.Size(); ++t) {
    ThreadData* s = a.d.threadData.Get<ThreadData>(t);
    for (int i = 0; i < s->count; ++i) s->rhoPlus[i] = density[static_cast<std::size_t>(s->first + i)] * voxel;
  }
  a.d.ComputeStructureFactors(1);
  double worst = 0.0;
  for (std::size_t r = 0; r < hkl.size(); ++r) {
    const auto* sf = a.d.reflections.Get<StructureFactor>(static_cast<int>(r));
    worst = std::max(worst, std::abs(std::complex<double>(sf->fCalcR, sf->fCalcI) - expected[r]));
  }
  // 26 + 16 + 8 = 50 electrons. With B = 3 A^2 on a grid of about 0.17 A
  // the aliasing error is below 1e-5 electrons; a wrong axis, sign or
  // voxel volume gives errors of whole electrons.
  EXPECT_LT(worst, 1e-6 * 50.0) << worst;
}

TEST(AsymmetricUnit, AnOperatorListThatIsNoGroupIsScannedInOrder) {
  // A 4-fold rotation without its powers: the products are not in the list,
  // so the parallel search (which relies on orbits) must not be used.
  ObjList ops;
  ops.Add(Op(kE, 0, 0, 0));
  ops.Add(Op({0, -1, 0, 1, 0, 0, 0, 0, 1}, 0, 0, 0));
  const GridDivisions n{{6, 6, 4}};
  ASSERT_TRUE(GridFitsOperators(ops, n));
  const std::vector<GridSymOp> gops = MakeGridSymOps(ops, n);
  EXPECT_FALSE(GridOperatorsFormGroup(gops, n));
  ObjList p61;
  Groups()[3].fill(p61);
  const GridDivisions hex{{12, 12, 12}};
  EXPECT_TRUE(GridOperatorsFormGroup(MakeGridSymOps(p61, hex), hex));
  symtest::LoadShippedDatabase();
  for (int number : {14, 166, 225, 230}) {
    ObjList db;
    DatabaseOperators(number, db);
    const GridDivisions g{{24, 24, 24}};
    EXPECT_TRUE(GridOperatorsFormGroup(MakeGridSymOps(db, g), g)) << number;
  }
}

TEST(Transforms, AnyDCdFGivesTheSameGradientInBothModes) {
  // dC/dF off a centric reflection's phase line (observed A and B with
  // independent errors give such derivatives): its off-line part drops out
  // of the orbit sum of direct summation, and must drop out of the FFT
  // scatter too.
  for (const Group& g : Groups()) {
    if (g.centric) continue;
    const GridDivisions n{{12, 12, 12}};
    const auto hkl = IndicesInside(n, 80, 21);
    Analysis fft(g, n, hkl, 3, 1, 5, true), dft(g, n, hkl, 2, 0, 5, true);
    int centric = 0;
    for (int r = 0; r < fft.d.ObservedCount(); ++r)
      centric += (fft.d.reflections.Get<StructureFactor>(r)->flags & kFriedelApart) == 0;
    if (std::string(g.name) != "P1") {
      EXPECT_GT(centric, 3) << g.name;
    }
    std::mt19937 rng(8);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int r = 0; r < fft.d.ObservedCount(); ++r) {
      fft.d.dCdF[0][r] = dft.d.dCdF[0][r] = u(rng);
      fft.d.dCdF[1][r] = dft.d.dCdF[1][r] = u(rng);
    }
    fft.d.BackTransformGradient();
    dft.d.BackTransformGradient();
    const std::vector<double> gf = fft.Gradient(), gd = dft.Gradient();
    double scale = 0.0;
    for (double v : gd) scale = std::max(scale, std::fabs(v));
    ASSERT_GT(scale, 0.0);
    for (std::size_t i = 0; i < gf.size(); ++i) ASSERT_LT(RelDiff(gf[i], gd[i], scale), 1e-10) << g.name << " " << i;
  }
}

TEST(Grid, ReflectionsBeyondHalfTheGridAreCountedWithTheGridThatHoldsThem) {
  struct Case {
    int group;  // index into Groups()
    GridDivisions n;
    std::vector<std::array<int, 3>> hkl;
    int transform;
    const char* expected;  // null: no warning
  } cases[] = {
      {0, {8, 6, 6}, {{1, 1, 1}, {2, -2, 2}}, 1, nullptr},
      // h = 4 on the plane, k = -3 on the plane, h = 9 beyond.
      {0, {8, 6, 6}, {{4, 0, 0}, {1, -3, 0}, {9, 1, 2}, {1, 1, 1}}, 1,
       "Warning: 3 observed reflections lie on or beyond half the grid (8 x 6 x 6): the FFT gradient leaves them "
       "out, while they stay in the constraint.\nThe smallest grid that holds them is 20 x 8 x 6.\n"},
      {0, {8, 6, 6}, {{4, 0, 0}}, 0,
       "Warning: 1 observed reflections lie on or beyond half the grid (8 x 6 x 6).\n"
       "The smallest grid that holds them is 10 x 6 x 6.\n"},
      // P 21: the b axis needs an even count.
      {1, {8, 8, 8}, {{1, 5, 0}}, 1, "The smallest grid that holds them is 8 x 12 x 8.\n"},
      // P 61: -h-k is an index of the equivalents, and a = b.
      {3, {12, 12, 12}, {{7, 1, 0}}, 1, "The smallest grid that holds them is 18 x 18 x 12.\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    Analysis a(Groups()[c.group], c.n, c.hkl, 2, c.transform);
    const std::string out = testing::internal::GetCapturedStdout();
    SCOPED_TRACE(out);
    if (c.expected == nullptr) {
      EXPECT_EQ(out.find("Warning"), std::string::npos);
    } else {
      EXPECT_NE(out.find(c.expected), std::string::npos);
    }
  }
}

// The FFT's thread count follows from the grid, the team and the plans'
// loops alone: one thread below 2^20 / T voxels, else the team, halved while
// its plan runs too many parallel loops.
TEST(FFTPlans, ThreadsComeFromTheGridTheTeamAndThePlansLoops) {
  const struct {
    int64_t voxels;
    int team;
    std::map<int, int> loops;  // per count asked; a count not listed is not asked
    int want;
  } cases[] = {
      {131071, 8, {}, 1},                    // just below 2^20 / 8: no plan is asked
      {131072, 8, {{8, 2}}, 8},              // from there the team, its plan sound
      {1000000, 8, {{8, 3402}, {4, 2}}, 4},  // a plan of thousands of loops: half the team
      {1 << 22, 8, {{8, 50}, {4, 9}, {2, 40}}, 1},
      {1 << 22, 3, {{3, 9}}, 1},             // halved to 1, which has no loops to count
      {1 << 22, 1, {}, 1},
      {1 << 19, 2, {{2, kSoundPlanLoops}}, 2},  // at the limit still sound
  };
  for (const auto& c : cases) {
    std::vector<int> asked;
    const int got = FFTThreadsFor(c.voxels, c.team, [&](int count) {
      asked.push_back(count);
      const auto it = c.loops.find(count);
      EXPECT_NE(it, c.loops.end()) << c.voxels << " asked for " << count;
      return it == c.loops.end() ? 0 : it->second;
    });
    EXPECT_EQ(got, c.want) << c.voxels << " voxels, team " << c.team;
    EXPECT_EQ(asked.size(), c.loops.size()) << c.voxels << " voxels, team " << c.team;
  }
}

// The loop count of real plans: a sound threaded pair runs a few loops per
// transform, one thread none; FFTW's estimate for 100^3 on 8 threads runs
// thousands (50 times one thread's time here), and the analysis keeps a
// sound plan instead.
TEST(FFTPlans, ParallelLoopsOfRealPlans) {
  InitFFTThreads();
  auto loops = [](const GridDivisions& n, int threads) {
    const int64_t real = n.Voxels(), half = n.HalfComplexCells();
    FFTWOwned<double*> r;
    FFTWOwned<fftw_complex*> c;
    r.Reset(fftw_alloc_real(static_cast<std::size_t>(real)));
    c.Reset(fftw_alloc_complex(static_cast<std::size_t>(half)));
    fftw_plan_with_nthreads(threads);
    FFTWOwned<fftw_plan> p;
    p.Reset(fftw_plan_dft_r2c_3d(n[2], n[1], n[0], r, c, FFTW_ESTIMATE));
    return CountParallelLoops(p);
  };
  EXPECT_EQ(loops({{64, 64, 64}}, 1), 0);
  const int sound = loops({{64, 64, 64}}, 4);
  EXPECT_GE(sound, 1);
  EXPECT_LE(sound, kSoundPlanLoops);
  EXPECT_GT(loops({{100, 100, 100}}, 8), 100 * kSoundPlanLoops);

  const GridDivisions n{{100, 100, 100}};
  const auto hkl = IndicesInside(n, 40, 9);
  Analysis a(Groups()[0], n, hkl, 8, 1);
  EXPECT_EQ(a.d.fftThreadCount, 4);
}
