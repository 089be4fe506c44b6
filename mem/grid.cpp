// The voxel grid of an analysis: asymmetric unit, transform choice, FFT
// plans and the per-thread slices.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

#include "crystal/platform.h"
#include "crystal/reflection.h"

#include "mem/memdata.h"
#include "mem/threaddata.h"

namespace {

// The smallest grid, no smaller than n on any axis, that the operators fit
// (whole translation steps, equal divisions on axes a rotation mixes).
void GrowToFit(const ObjList& operators, int n[3]) {
  // Each pass nudges the divisions towards fitting the operators, and the guard stops after 100000
  // passes even if they never fit. For example, a translation of 1/3 on an axis of 10 gives t =
  // 3.33, so n grows to 11 and then 12, where t = 4 is whole.
  for (int guard = 0; guard < 100000 && !GridFitsOperators(operators, n); ++guard) {
    for (int o = 0; o < operators.Size(); ++o) {
      const MatrixD& w = *operators.Get<MatrixD>(o);
      for (int i = 0; i < 3; ++i) {
        // Column 3 of w is the translation, so t is that translation measured in voxel steps along
        // axis i.
        const double t = w(i, 3) * n[i];
        if (std::fabs(t - std::floor(t + 0.5)) > 1e-4) ++n[i];
        // A rotation element that rounds to non-zero couples axes i and j, so both are raised to
        // the larger of their two divisions.
        for (int j = 0; j < 3; ++j)
          if (std::lround(w(i, j)) != 0 && n[i] != n[j]) n[i] = n[j] = std::max(n[i], n[j]);
      }
    }
  }
}

}  // namespace

void MEMData3D::WarnOfReflectionsBeyondHalfTheGrid(const ObjList& operators) {
  // An equivalent with |index| >= n/2 on some axis has no cell in the FFT
  // map, so its reflection's derivative misses part or all of the gradient
  // while it stays in the constraint; no grid of these divisions resolves it.
  const int nObs = ObservedCount();
  // This uses integer halves. With a grid of 15, half is 7, so an index of 7 or more on that axis
  // counts as beyond.
  const int half[3] = {grid[0] / 2, grid[1] / 2, grid[2] / 2};
  int beyond = 0, m0 = 0, m1 = 0, m2 = 0;
#pragma omp parallel for schedule(static) num_threads(threadCount) reduction(+ : beyond) reduction(max : m0, m1, m2)
  for (int r = 0; r < nObs; ++r) {
    const StructureFactor* sf = reflections.Get<StructureFactor>(r);
    bool outside = false;
    // A reflection counts once in beyond when any one of its equivalents lies outside.
    for (int64_t e = 0; e < sf->equivalents.Rows(); ++e) {
      const int32_t* row = sf->equivalents.Row(e);
      const int a[3] = {std::abs(row[0]), std::abs(row[1]), std::abs(row[2])};
      m0 = std::max(m0, a[0]);
      m1 = std::max(m1, a[1]);
      m2 = std::max(m2, a[2]);
      outside = outside || a[0] >= half[0] || a[1] >= half[1] || a[2] >= half[2];
    }
    beyond += outside ? 1 : 0;
  }
  if (beyond == 0) return;
  // 2m + 2 puts half the grid at m + 1, above the largest index. For example, m0 = 12 gives 26,
  // whose half 13 exceeds 12. A grid already larger is never shrunk.
  int need[3] = {std::max(grid[0], 2 * m0 + 2), std::max(grid[1], 2 * m1 + 2), std::max(grid[2], 2 * m2 + 2)};
  // Fitting the operators can only raise need further, so the printed grid holds the reflections
  // and also fits the symmetry.
  GrowToFit(operators, need);
  std::printf("\nWarning: %d observed reflections lie on or beyond half the grid (%d x %d x %d)%s.\n"
              "The smallest grid that holds them is %d x %d x %d.\n",
              beyond, grid[0], grid[1], grid[2],
              useFFT ? ": the FFT gradient leaves them out, while they stay in the constraint" : "", need[0],
              need[1], need[2]);
}

void MEMData3D::SetUpGridWithOperators(const ObjList& operators) {
  const int n1 = grid[0], n2 = grid[1], n3 = grid[2];
  // Within an int: the reading checked the grid before anything was made.
  const int64_t nv = static_cast<int64_t>(n1) * n2 * n3;
  nvox = static_cast<int>(nv);

  const std::vector<GridSymOp> ops = MakeGridSymOps(operators, grid);
  nOperators = static_cast<int>(ops.size());
  const bool compatible = GridFitsOperators(operators, grid);
  if (!compatible)
    std::printf("\nWarning: the grid %d x %d x %d does not fit the symmetry operators of the cell;\n"
                "symmetry-equivalent voxels will not all map onto each other.\n",
                n1, n2, n3);

  AsymmetricUnit asu;
  // Grouping voxels by the operators is only asked for when the grid fits them and they form a
  // group on it.
  FindAsymmetricUnit(grid, ops, compatible && GridOperatorsFormGroup(ops, grid), asu);
  nasym = static_cast<int>(asu.nasym);

  // Transform choice: direct summation costs (3 - K) table passes of nasym
  // x reflections, the FFT about 100 nvox / ln(nvox).
  const double reflectionsDFT = static_cast<double>(nIsolated) + nGroupedRefl + nUnobserved;
  // For example, fRealFactor 2 costs one pass and 1 costs two. A 64^3 grid (262144 voxels) puts
  // the FFT at about 2.1e6, so direct summation wins only below that.
  const double dftCost = static_cast<double>(3 - fRealFactor) * nasym * reflectionsDFT;
  const double fftCost = 100.0 * nv / std::log(static_cast<double>(nv));
  // A negative transformOverride lets the cost decide. Otherwise 1 forces the FFT and any other
  // value forces direct summation.
  useFFT = transformOverride < 0 ? dftCost > fftCost : transformOverride == 1;
  std::printf(useFFT ? "\nUse FFT routine.\n" : "\nUse DFT routine.\n");
  WarnOfReflectionsBeyondHalfTheGrid(operators);

  // A second set-up replaces the transform state of the first.
  AlignedFree(voxelPointers);
  voxelPointers = nullptr;
  if (planR2C != nullptr) fftw_destroy_plan(planR2C);
  if (planC2R != nullptr) fftw_destroy_plan(planC2R);
  planR2C = planC2R = nullptr;
  // A buffer whose size still matches is kept and reused, while both plans are always destroyed
  // and rebuilt.
  if (fftReal != nullptr && fftRealCount != nvox) {
    fftw_free(fftReal);
    fftReal = nullptr;
  }
  // The real-to-complex result keeps only n1/2 + 1 entries on the fastest axis, which is n1
  // because the plans take the dimensions as n3, n2, n1.
  if (fftComplex != nullptr && fftComplexCount != n3 * n2 * (n1 / 2 + 1)) {
    fftw_free(fftComplex);
    fftComplex = nullptr;
  }
  if (useFFT) {
    voxelPointers = AlignedNew<double*>(static_cast<std::size_t>(nv));
    fftRealCount = nvox;
    fftComplexCount = n3 * n2 * (n1 / 2 + 1);
    if (fftReal == nullptr) fftReal = static_cast<double*>(fftw_malloc(static_cast<std::size_t>(nv) * sizeof(double)));
    if (fftComplex == nullptr)
      fftComplex = static_cast<fftw_complex*>(
          fftw_malloc(static_cast<std::size_t>(fftComplexCount) * sizeof(fftw_complex)));
    // A failed allocation or a failed plan both surface as std::bad_alloc.
    if (fftReal == nullptr || fftComplex == nullptr) throw std::bad_alloc();
    fftw_plan_with_nthreads(threadCount);
    planR2C = fftw_plan_dft_r2c_3d(n3, n2, n1, fftReal, fftComplex, FFTW_ESTIMATE);
    planC2R = fftw_plan_dft_c2r_3d(n3, n2, n1, fftComplex, fftReal, FFTW_ESTIMATE);
    if (planR2C == nullptr || planC2R == nullptr) throw std::bad_alloc();
  }

  // One slice per thread; sizes differ by at most one.
  const int T = threadCount;
  const int nObs = ObservedCount();
  const int nAll = ReflectionCount();
  threadData.ReleaseAll();
  std::vector<int> firsts(static_cast<std::size_t>(T) + 1);
  // Integer division spreads the remainder. With nasym 10 and T 4, firsts is 0, 2, 5, 7, 10, so
  // the slice sizes are 2, 3, 2, 3.
  for (int i = 0; i <= T; ++i) firsts[static_cast<std::size_t>(i)] = static_cast<int>(asu.nasym * i / T);
  for (int i = 0; i < T; ++i)
    threadData.Add(new ThreadData(nObs, firsts[static_cast<std::size_t>(i) + 1] - firsts[static_cast<std::size_t>(i)],
                                  firsts[static_cast<std::size_t>(i)]));

  int team = 0;
  const int32_t* index = asu.voxelIndex;
#pragma omp parallel num_threads(T)
  {
#pragma omp single
    // The runtime may give fewer threads than asked, so the team's real size is recorded once and
    // compared after the region.
    team = omp_get_num_threads();
    ForEachSliceInRegion([&](ThreadData& s) {
      s.Setup(grid, f000[0], f000[1], asu.coords.data() + 3 * static_cast<int64_t>(s.first),
              asu.multiplicity.data() + s.first, fftReal, reflections, nAll, ops, centringMultiplicity,
              fRealFactor, useFFT);
    });
    if (useFFT) {
      // The implicit barrier of the slice loop has passed: every rhoTotal exists.
#pragma omp for schedule(static)
      for (int64_t v = 0; v < nv; ++v) {
        const int j = index[v];
        // upper_bound finds the slice t with firsts[t] <= j < firsts[t+1]. In the example above, j
        // = 5 lands in slice 2, which starts at 5.
        const int t = static_cast<int>(std::upper_bound(firsts.begin(), firsts.end(), j) - firsts.begin()) - 1;
        ThreadData* s = threadData.Get<ThreadData>(t);
        // Every cell voxel points at its asymmetric voxel's rhoTotal entry, so symmetry-equivalent
        // voxels share one value in the FFT map.
        voxelPointers[v] = s->rhoTotal.data + (j - s->first);
      }
    }
  }
  if (team != T)
    std::printf("\nWarning: %d threads were recorded but the runtime gave %d; every slice is still processed.\n",
                T, team);
}

void MEMData3D::SetUpGrid() {
  SetUpGridWithOperators(cell.operators);
  // Both reads come after the slices exist, and a restart is read after the prior.
  if (condition.usePrior) ReadPriorDensities();
  if (condition.restart) ReadRestartDensities();

  std::printf("\n  Title: %s\n\n", title);
  std::printf("  Lattice parameters:\n");
  std::printf("         a = %9.5f     b = %9.5f      c = %9.5f\n", cell.a, cell.b, cell.c);
  std::printf("     alpha = %9.5f  beta = %9.5f  gamma = %9.5f\n", cell.alpha, cell.beta, cell.gamma);
  // The volume is the determinant of the orthogonalization matrix.
  std::printf("         V = %.4f\n\n", cell.orthogonalization.Determinant());
  std::printf("  Space group: %s\n", cell.symbol);
  std::printf("  Space group number: %d\n", cell.number);
  std::printf("  Setting number: %d\n\n", cell.setting);
  if (nForbidden > 0) std::printf("         Number of forbidden reflection constraints: %d\n", nForbidden);
  std::printf("                        Total number of reflections: %d\n", nIsolated + nGroupedRefl);
  std::printf("                     Number of isolated reflections: %d\n", nIsolated);
  std::printf("                        Number of reflection groups: %d\n", nGroups);
  std::printf("   Number of unobserved reflections to be estimated: %d\n\n", nUnobserved);
  std::printf("  Number of voxels in the asymmetric unit = %d\n", nasym);
  std::printf("        Number of voxels in the unit cell = %d (%d X %d X %d)\n\n", nvox, grid[0], grid[1], grid[2]);
}
