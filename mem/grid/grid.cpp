// The voxel grid of an analysis: operators in grid steps, the asymmetric
// unit, the transform choice, FFT plans and the per-thread slices.
#include "mem/grid/grid.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "crystal/platform.h"
#include "crystal/reflection.h"
#include "mem/grid/threaddata.h"
#include "mem/memdata.h"

namespace {

int RoundHalfUp(double v) { return static_cast<int>(std::floor(v + 0.5)); }

// The smallest grid, no smaller than n on any axis, that the operators fit
// (whole translation steps, equal divisions on axes a rotation mixes).
void GrowToFit(const ObjList& operators, GridDivisions& n) {
  for (int guard = 0; guard < 100000 && !GridFitsOperators(operators, n); ++guard) {
    for (int o = 0; o < operators.Size(); ++o) {
      const MatrixD& w = *operators.Get<MatrixD>(o);
      for (int i = 0; i < 3; ++i) {
        const double t = w(i, 3) * n[i];
        if (std::fabs(t - std::floor(t + 0.5)) > 1e-4) ++n[i];
        for (int j = 0; j < 3; ++j)
          if (std::lround(w(i, j)) != 0 && n[i] != n[j]) n[i] = n[j] = std::max(n[i], n[j]);
      }
    }
  }
}

}  // namespace

std::vector<GridSymOp> MakeGridSymOps(const ObjList& operators, const GridDivisions& grid) {
  std::vector<GridSymOp> ops(static_cast<std::size_t>(operators.Size()));
  for (int o = 0; o < operators.Size(); ++o) {
    const MatrixD& w = *operators.Get<MatrixD>(o);
    GridSymOp& g = ops[static_cast<std::size_t>(o)];
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < 4; ++i) g.m[4 * j + i] = RoundHalfUp(w(i, j));
    for (int i = 0; i < 3; ++i) g.m[12 + i] = RoundHalfUp(w(i, 3) * grid[i]);
    g.m[15] = 1;
  }
  return ops;
}

bool GridFitsOperators(const ObjList& operators, const GridDivisions& grid) {
  for (int o = 0; o < operators.Size(); ++o) {
    const MatrixD& w = *operators.Get<MatrixD>(o);
    for (int i = 0; i < 3; ++i) {
      const double t = w(i, 3) * grid[i];
      if (std::fabs(t - std::floor(t + 0.5)) > 1e-4) return false;
      for (int j = 0; j < 3; ++j) {
        // x_i' gets R_ij x_j: well defined modulo n_i only when n_i divides R_ij n_j.
        const int64_t r = RoundHalfUp(w(i, j));
        if ((r * grid[j]) % grid[i] != 0) return false;
      }
    }
  }
  return true;
}

bool GridOperatorsFormGroup(const std::vector<GridSymOp>& ops, const GridDivisions& grid) {
  // Operators as (rotation, translation modulo the grid) keys.
  auto key = [&](const int* m) {
    std::array<int64_t, 12> k{};
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < 3; ++i) k[static_cast<std::size_t>(3 * j + i)] = m[4 * j + i];
    for (int i = 0; i < 3; ++i) k[static_cast<std::size_t>(9 + i)] = ((m[12 + i] % grid[i]) + grid[i]) % grid[i];
    return k;
  };
  std::vector<std::array<int64_t, 12>> keys;
  for (const GridSymOp& op : ops) keys.push_back(key(op.m));
  std::sort(keys.begin(), keys.end());
  for (const GridSymOp& a : ops)
    for (const GridSymOp& b : ops) {
      int p[16] = {};
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i)
          for (int l = 0; l < 4; ++l) p[4 * j + i] += a.m[4 * l + i] * b.m[4 * j + l];
      if (!std::binary_search(keys.begin(), keys.end(), key(p))) return false;
    }
  return true;
}

AsymmetricUnit::~AsymmetricUnit() { AlignedFree(voxelIndex); }

void FindAsymmetricUnit(const GridDivisions& grid, const std::vector<GridSymOp>& ops, bool compatible,
                        AsymmetricUnit& asu) {
  const int n1 = grid[0], n2 = grid[1], n3 = grid[2];
  const int64_t nvox = static_cast<int64_t>(n1) * n2 * n3;
  AlignedFree(asu.voxelIndex);
  asu.voxelIndex = AlignedNew<int32_t>(static_cast<std::size_t>(nvox));
  asu.coords.clear();
  asu.multiplicity.clear();
  asu.nasym = 0;
  const int nOps = static_cast<int>(ops.size());

  if (!compatible || nOps == 0) {
    // Marking scan: the orbit of each unmarked voxel, in scan order.
    std::vector<uint8_t> mark(static_cast<std::size_t>(nvox), 0);
    std::memset(asu.voxelIndex, 0, static_cast<std::size_t>(nvox) * sizeof(int32_t));
    int64_t v = 0;
    for (int z = 0; z < n3; ++z)
      for (int y = 0; y < n2; ++y)
        for (int x = 0; x < n1; ++x, ++v) {
          if (mark[static_cast<std::size_t>(v)] != 0) continue;
          for (const GridSymOp& op : ops) {
            int w[3];
            GridImage(op, grid, x, y, z, w);
            const int64_t wi = (static_cast<int64_t>(w[2]) * n2 + w[1]) * n1 + w[0];
            if (mark[static_cast<std::size_t>(wi)] == 0) {
              ++mark[static_cast<std::size_t>(v)];
              mark[static_cast<std::size_t>(wi)] = 1;
              asu.voxelIndex[wi] = static_cast<int32_t>(asu.nasym);
            }
          }
          asu.coords.insert(asu.coords.end(), {x, y, z});
          asu.multiplicity.push_back(mark[static_cast<std::size_t>(v)]);
          ++asu.nasym;
        }
    return;
  }

  // The operators act as a group: the representative of a voxel's orbit is
  // its smallest image, and the orbit size is nOps over the number of
  // operators that fix the voxel. Pass 1 marks representatives (their
  // multiplicity) and stores each voxel's representative; a prefix sum
  // numbers the representatives in scan order; pass 2 gives every voxel its
  // representative's number.
  std::vector<uint8_t> mult(static_cast<std::size_t>(nvox));
  const int T = omp_get_max_threads();
  std::vector<int64_t> blockCount(static_cast<std::size_t>(T) + 1, 0);
  int32_t* index = asu.voxelIndex;
#pragma omp parallel num_threads(T)
  {
    const int t = omp_get_thread_num();
    const int team = omp_get_num_threads();
    const int64_t lo = nvox * t / team, hi = nvox * (t + 1) / team;
    int64_t reps = 0;
    int x = static_cast<int>(lo % n1), y = static_cast<int>((lo / n1) % n2), z = static_cast<int>(lo / n1 / n2);
    for (int64_t v = lo; v < hi; ++v) {
      int64_t best = v;
      int fixed = 0;
      for (const GridSymOp& op : ops) {
        int w[3];
        GridImage(op, grid, x, y, z, w);
        const int64_t wi = (static_cast<int64_t>(w[2]) * n2 + w[1]) * n1 + w[0];
        if (wi < best) best = wi;
        if (wi == v) ++fixed;
      }
      const bool rep = best == v;
      mult[static_cast<std::size_t>(v)] = rep ? static_cast<uint8_t>(nOps / std::max(fixed, 1)) : 0;
      index[v] = static_cast<int32_t>(best);
      reps += rep ? 1 : 0;
      if (++x == n1) {
        x = 0;
        if (++y == n2) {
          y = 0;
          ++z;
        }
      }
    }
    blockCount[static_cast<std::size_t>(t) + 1] = reps;
#pragma omp barrier
#pragma omp single
    {
      for (int k = 1; k <= team; ++k) blockCount[static_cast<std::size_t>(k)] += blockCount[static_cast<std::size_t>(k) - 1];
      asu.nasym = blockCount[static_cast<std::size_t>(team)];
      asu.coords.resize(static_cast<std::size_t>(asu.nasym) * 3);
      asu.multiplicity.resize(static_cast<std::size_t>(asu.nasym));
    }
    int64_t number = blockCount[static_cast<std::size_t>(t)];
    for (int64_t v = lo; v < hi; ++v) {
      const uint8_t m = mult[static_cast<std::size_t>(v)];
      if (m == 0) continue;
      index[v] = static_cast<int32_t>(number);
      asu.coords[static_cast<std::size_t>(3 * number)] = static_cast<int32_t>(v % n1);
      asu.coords[static_cast<std::size_t>(3 * number + 1)] = static_cast<int32_t>((v / n1) % n2);
      asu.coords[static_cast<std::size_t>(3 * number + 2)] = static_cast<int32_t>(v / n1 / n2);
      asu.multiplicity[static_cast<std::size_t>(number)] = m;
      ++number;
    }
#pragma omp barrier
    // A representative's entry now holds its number; others still hold
    // their representative's linear index, which is never overwritten here.
    for (int64_t v = lo; v < hi; ++v)
      if (mult[static_cast<std::size_t>(v)] == 0) index[v] = index[index[v]];
  }
}

void MEMData3D::WarnOfReflectionsBeyondHalfTheGrid(const ObjList& operators) {
  // An equivalent with |index| >= n/2 on some axis has no cell in the FFT
  // map, so its reflection's derivative misses part or all of the gradient
  // while it stays in the constraint; no grid of these divisions resolves it.
  const int nObs = ObservedCount();
  const int half[3] = {grid[0] / 2, grid[1] / 2, grid[2] / 2};
  int beyond = 0, m0 = 0, m1 = 0, m2 = 0;
#pragma omp parallel for schedule(static) num_threads(threadCount) reduction(+ : beyond) reduction(max : m0, m1, m2)
  for (int r = 0; r < nObs; ++r) {
    const StructureFactor* sf = reflections.Get<StructureFactor>(r);
    bool outside = false;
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
  GridDivisions need{{std::max(grid[0], 2 * m0 + 2), std::max(grid[1], 2 * m1 + 2), std::max(grid[2], 2 * m2 + 2)}};
  // The grid suggested must also hold the special positions: multiples of
  // the divisions the symmetry asks for, as the report checks them.
  int32_t factor[3];
  cell.GetGridDivisions(factor, 1.0e10f);
  for (bool fits = false; !fits;) {
    GrowToFit(operators, need);
    fits = true;
    for (int i = 0; i < 3; ++i)
      if (factor[i] > 0 && need[i] % factor[i] != 0) {
        need[i] += factor[i] - need[i] % factor[i];
        fits = false;
      }
  }
  std::printf("\nWarning: %d observed reflections lie on or beyond half the grid (%d x %d x %d)%s.\n"
              "The smallest grid that holds them is %d x %d x %d.\n",
              beyond, grid[0], grid[1], grid[2],
              useFFT ? ": the FFT gradient leaves them out, while they stay in the constraint" : "", need[0],
              need[1], need[2]);
}

void MEMData3D::SetUpGridWithOperators(const ObjList& operators) {
  // Within an int: the reading checked the grid before anything was made.
  const int64_t nv = grid.Voxels();
  nvox = static_cast<int>(nv);

  const std::vector<GridSymOp> ops = MakeGridSymOps(operators, grid);
  nOperators = static_cast<int>(ops.size());
  const bool compatible = GridFitsOperators(operators, grid);
  if (!compatible)
    std::printf("\nWarning: the grid %d x %d x %d does not fit the symmetry operators of the cell;\n"
                "symmetry-equivalent voxels will not all map onto each other.\n",
                grid[0], grid[1], grid[2]);

  AsymmetricUnit asu;
  FindAsymmetricUnit(grid, ops, compatible && GridOperatorsFormGroup(ops, grid), asu);
  nasym = static_cast<int>(asu.nasym);

  // Transform choice: direct summation costs (3 - K) table passes of nasym
  // x reflections, the FFT about 100 nvox / ln(nvox).
  useFFT = FFTIsCheaper(nasym);
  std::printf(useFFT ? "\nUse FFT routine.\n" : "\nUse DFT routine.\n");
  WarnOfReflectionsBeyondHalfTheGrid(operators);

  // A second set-up replaces the transform state of the first.
  AlignedFree(voxelPointers);
  voxelPointers = nullptr;
  planR2C.Reset();
  planC2R.Reset();
  if (fftRealCount != nvox) fftReal.Reset();
  if (fftComplexCount != grid.HalfComplexCells()) fftComplex.Reset();
  densityRuns.clear();
  if (useFFT) {
    fftRealCount = nvox;
    fftComplexCount = static_cast<int>(grid.HalfComplexCells());
    if (fftReal == nullptr) fftReal.Reset(static_cast<double*>(fftw_malloc(static_cast<std::size_t>(nv) * sizeof(double))));
    if (fftComplex == nullptr)
      fftComplex.Reset(static_cast<fftw_complex*>(
          fftw_malloc(static_cast<std::size_t>(fftComplexCount) * sizeof(fftw_complex))));
    if (fftReal == nullptr || fftComplex == nullptr) throw std::bad_alloc();
    MakeFFTPlans();
  }

  // One slice per thread; sizes differ by at most one.
  const int T = threadCount;
  const int nObs = ObservedCount();
  const int nAll = ReflectionCount();
  threadData.ReleaseAll();
  std::vector<int> firsts(static_cast<std::size_t>(T) + 1);
  for (int i = 0; i <= T; ++i) firsts[static_cast<std::size_t>(i)] = static_cast<int>(asu.nasym * i / T);
  for (int i = 0; i < T; ++i)
    threadData.Add(new ThreadData(nObs, firsts[static_cast<std::size_t>(i) + 1] - firsts[static_cast<std::size_t>(i)],
                                  firsts[static_cast<std::size_t>(i)]));

  const int32_t* index = asu.voxelIndex;
  if (useFFT) {
    FindDensityRuns(index, firsts);
    if (densityRuns.empty()) voxelPointers = AlignedNew<double*>(static_cast<std::size_t>(nv));
  }

  const SliceSource source{grid,        f000, asu, useFFT, fftReal,
                           reflections, nAll, ops, centringMultiplicity, fRealFactor};
  int team = 0;
#pragma omp parallel num_threads(T)
  {
#pragma omp single
    team = omp_get_num_threads();
    ForEachSliceInRegion([&](ThreadData& s) {
      s.Setup(source);
    });
    if (voxelPointers != nullptr) {
      // The implicit barrier of the slice loop has passed: every rhoTotal exists.
#pragma omp for schedule(static)
      for (int64_t v = 0; v < nv; ++v) {
        const int j = index[v];
        const int t = static_cast<int>(std::upper_bound(firsts.begin(), firsts.end(), j) - firsts.begin()) - 1;
        ThreadData* s = threadData.Get<ThreadData>(t);
        voxelPointers[v] = s->rhoTotal.data + (j - s->first);
      }
    }
  }
  if (team != T)
    std::printf("\nWarning: %d threads were recorded but the runtime gave %d; every slice is still processed.\n",
                T, team);
}

void MEMData::MakeFFTPlans() {
  const int n1 = grid[0], n2 = grid[1], n3 = grid[2];
  // The pair is planned for the slices' count (the team size when the
  // slices take one thread, at most fftThreadLimit when that is set), or
  // fewer threads by FFTThreadsFor: a choice from the grid, the count and
  // the plan's own make-up, never from timing, so that it, and with it the
  // rounding of the transforms, is the same run after run.
  const int most = std::max(1, fftThreadLimit > 0 ? fftThreadLimit : omp_get_max_threads());
  const int team = threadCount > 1 ? std::min(threadCount, most) : most;
  auto plan = [&](int count) {
    fftw_plan_with_nthreads(count);
    planR2C.Reset(fftw_plan_dft_r2c_3d(n3, n2, n1, fftReal, fftComplex, FFTW_ESTIMATE));
    planC2R.Reset(fftw_plan_dft_c2r_3d(n3, n2, n1, fftComplex, fftReal, FFTW_ESTIMATE));
    if (planR2C == nullptr || planC2R == nullptr) throw std::bad_alloc();
  };
  int planned = 0;
  fftThreadCount = FFTThreadsFor(grid.Voxels(), team, [&](int count) {
    plan(count);
    planned = count;
    return std::max(CountParallelLoops(planR2C), CountParallelLoops(planC2R));
  });
  if (planned != fftThreadCount) plan(fftThreadCount);
}

void MEMData::FindDensityRuns(const int32_t* index, const std::vector<int>& firsts) {
  const int n1 = grid[0];
  const int64_t rows = static_cast<int64_t>(grid[1]) * grid[2];
  std::vector<std::vector<DensityRun>> parts(static_cast<std::size_t>(std::max(threadCount, 1)));
#pragma omp parallel num_threads(threadCount)
  {
    const int64_t t = omp_get_thread_num(), team = omp_get_num_threads();
    std::vector<DensityRun>& out = parts[static_cast<std::size_t>(t)];
    for (int64_t row = rows * t / team; row < rows * (t + 1) / team; ++row) {
      DensityRun* run = nullptr;
      for (int x = 0; x < n1; ++x) {
        const int64_t v = row * n1 + x;
        const int j = index[v];
        const int slice = static_cast<int>(std::upper_bound(firsts.begin(), firsts.end(), j) - firsts.begin()) - 1;
        const int i = j - firsts[static_cast<std::size_t>(slice)];
        if (run != nullptr && run->slice == slice &&
            (run->length == 1 ? std::abs(i - run->index) == 1 : i == run->index + run->step * run->length)) {
          if (run->length == 1) run->step = i - run->index;
          ++run->length;
        } else {
          out.push_back({v, 1, slice, i, 1});
          run = &out.back();
        }
      }
    }
  }
  std::size_t total = 0;
  for (const auto& p : parts) total += p.size();
  // A run takes three pointers' bytes: with short runs the pointers are kept.
  if (6 * total > static_cast<std::size_t>(nvox)) return;
  densityRuns.reserve(total);
  for (const auto& p : parts) densityRuns.insert(densityRuns.end(), p.begin(), p.end());
}

void MEMData3D::SetUpGrid() {
  SetUpGridWithOperators(cell.operators);
  if (condition.usePrior) ReadPriorDensities();
  if (condition.restart) ReadRestartDensities();
  // A restart whose file was not used starts the run as if none had been
  // asked for: from the prior, when there is one.
  if (condition.usePrior && !condition.restart) StartFromPriorDensities();

  std::printf("\n  Title: %s\n\n", title);
  PrintLattice(stdout);
  std::printf("  Space group: %s\n", cell.symbol);
  std::printf("  Space group number: %d\n", cell.number);
  std::printf("  Setting number: %d\n\n", cell.setting);
  PrintReflectionCounts(stdout);
  std::printf("  Number of voxels in the asymmetric unit = %d\n", nasym);
  std::printf("        Number of voxels in the unit cell = %d (%d X %d X %d)\n\n", nvox, grid[0], grid[1], grid[2]);
}
