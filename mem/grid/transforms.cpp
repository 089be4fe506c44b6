// Densities to structure factors and derivatives back to the voxels, by FFT
// or by direct summation over the tables of the slices.
#include "mem/grid/transforms.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "crystal/reflection.h"
#include "mem/grid/threaddata.h"
#include "mem/memdata.h"

void InitFFTThreads() {
  static std::once_flag once;
  std::call_once(once, [] {
    fftw_init_threads();
    std::atexit([] { fftw_cleanup_threads(); });
  });
}

int CountParallelLoops(fftw_plan plan) {
  int loops = 0;
  fftw_threads_set_callback(
      [](void* (*)(char*), char*, std::size_t, int, void* count) { ++*static_cast<int*>(count); }, &loops);
  fftw_execute(plan);
  fftw_threads_set_callback(nullptr, nullptr);  // FFTW's own loops again
  return loops;
}

int FFTThreadsFor(int64_t voxels, int team, const std::function<int(int)>& loopsOfPlan) {
  // Measured here (docs/performance.md): below about 2^20 / T voxels one
  // thread's pair is as fast as T threads' (it wakes no team), beyond it
  // the team's is faster; a plan of many loops is slower than one thread
  // whatever the grid.
  int count = std::max(team, 1);
  if (voxels * count < kTeamFFTWork) return 1;
  while (count > 1 && loopsOfPlan(count) > kSoundPlanLoops) count /= 2;
  return count;
}

namespace {

int64_t Mod(int64_t a, int64_t n) {
  const int64_t r = a % n;
  return r < 0 ? r + n : r;
}

// Where F(h) is read from the half-complex output X of the forward
// transform: F = conj(X(h)) for h > 0 and X(-h) otherwise, so the cell of h
// or of -h with sigma -1 or +1 on the imaginary part. Indices are reduced by
// true moduli first, so an index beyond the grid reads its alias, as direct
// summation sums it.
FFTReadEntry HalfComplexCell(const GridDivisions& n, int h, int k, int l) {
  const int64_t half = n[0] / 2;
  int64_t hh = Mod(h, n[0]);
  if (hh > half) hh -= n[0];
  int64_t kk = k, ll = l;
  double sigma = -1.0;
  if (hh <= 0) {
    hh = -hh;
    kk = -kk;
    ll = -ll;
    sigma = 1.0;
  }
  return {(Mod(ll, n[2]) * n[1] + Mod(kk, n[1])) * (half + 1) + hh, sigma};
}

// s = 0 drops the imaginary part (real structure factors).
inline void ReadStructureFactor(const fftw_complex* grid, const FFTReadEntry& e, int s, double& re, double& im) {
  re = grid[e.cell][0];
  im = e.sigma * s * grid[e.cell][1];
}

// Top-down merge sort of a[lo..hi] by gridIndex; the right run is copied in
// reverse, so on equal keys its element comes first.
void SortFFTIndexEntries(FFTIndexEntry* a, FFTIndexEntry* scratch, int64_t lo, int64_t hi) {
  if (lo >= hi) return;
  const int64_t mid = (lo + hi) / 2;
  SortFFTIndexEntries(a, scratch, lo, mid);
  SortFFTIndexEntries(a, scratch, mid + 1, hi);
  for (int64_t i = lo; i <= mid; ++i) scratch[i] = a[i];
  for (int64_t j = mid + 1; j <= hi; ++j) scratch[hi + mid + 1 - j] = a[j];
  int64_t i = lo, j = hi;
  for (int64_t k = lo; k <= hi; ++k) a[k] = scratch[i].gridIndex < scratch[j].gridIndex ? scratch[i++] : scratch[j--];
}

}  // namespace

void MEMData::LoadDensitiesInRegion(int all, VectorXD ThreadData::*first, double a, VectorXD ThreadData::*second,
                                    double b) {
  const bool total = first == &ThreadData::rhoTotal && second == nullptr && a == 1.0;
  // Direct summation and the voxel pointers read rhoTotal.
  auto formTotal = [first, a, second, b](ThreadData& s) {
    const double* p = (s.*first).data;
    double* total = s.rhoTotal.data;
    const int n = s.count;
    if (second == nullptr) {
#pragma omp simd
      for (int i = 0; i < n; ++i) total[i] = a * p[i];
    } else {
      const double* q = (s.*second).data;
#pragma omp simd
      for (int i = 0; i < n; ++i) total[i] = a * p[i] + b * q[i];
    }
  };
  if (!useFFT) {
    ForEachSliceInRegion([&](ThreadData& s) {
      if (!total) formTotal(s);
      s.AccumulateFcalcDFT(all);
    });
  } else if (densityRuns.empty()) {
    if (!total) ForEachSliceInRegion(formTotal);
    const int64_t n = static_cast<int64_t>(nvox);
#pragma omp for schedule(static)
    for (int64_t v = 0; v < n; ++v) fftReal[v] = *voxelPointers[v];
  } else {
    // The runs cover the grid in order: each thread takes those that start
    // in its share of the cells, so that the shares are equal in cells.
    const int64_t t = omp_get_thread_num(), team = omp_get_num_threads();
    auto startingBefore = [this](int64_t c) {
      return std::partition_point(densityRuns.begin(), densityRuns.end(),
                                  [c](const DensityRun& run) { return run.cell < c; });
    };
    const auto end = startingBefore(nvox * (t + 1) / team);
    for (auto it = startingBefore(nvox * t / team); it != end; ++it) {
      const DensityRun& run = *it;
      const ThreadData* s = threadData.Get<ThreadData>(run.slice);
      const double* p = (s->*first).data + run.index;
      double* out = fftReal + run.cell;
      const int len = run.length;
      const double* q = second != nullptr ? (s->*second).data + run.index : nullptr;
      // Forward runs stream; reversed ones (inversion images) read
      // backwards. The grid and the slices never overlap.
      if (run.step == 1) {
        if (q == nullptr) {
#pragma omp simd
          for (int j = 0; j < len; ++j) out[j] = a * p[j];
        } else {
#pragma omp simd
          for (int j = 0; j < len; ++j) out[j] = a * p[j] + b * q[j];
        }
      } else {
        if (q == nullptr) {
#pragma omp simd
          for (int j = 0; j < len; ++j) out[j] = a * p[-j];
        } else {
#pragma omp simd
          for (int j = 0; j < len; ++j) out[j] = a * p[-j] + b * q[-j];
        }
      }
    }
#pragma omp barrier
  }
  MarkPhaseInRegion(kPhaseLoad);
}

void MEMData::StructureFactorsFromLoadedDensities(int all) {
  if (useFFT) {
    fftw_execute(planR2C);
    MarkPhase(kPhaseForward);
  }
  AccumulateStructureFactors(all);
  MarkPhase(kPhaseRead);
}

void MEMData::ComputeStructureFactors(int all) {
#pragma omp parallel num_threads(threadCount)
  {
    ForEachSliceInRegion([](ThreadData& s) { s.SumDensities(); });
    LoadDensitiesInRegion(all, &ThreadData::rhoTotal, 1.0, nullptr, 0.0);
  }
  StructureFactorsFromLoadedDensities(all);
}

void MEMData3D::AccumulateStructureFactors(int all) {
  const int n = ObservedCount() + (all != 0 ? nUnobserved : 0);
  if (n <= 0) return;
  if (useFFT) {
    const int s = fRealFactor == 2 ? 0 : 1;
    UpdateFFTReadMap();
#pragma omp parallel for schedule(static) num_threads(ReflectionThreads(n))
    for (int r = 0; r < n; ++r) {
      StructureFactor* sf = reflections.Get<StructureFactor>(r);
      ReadStructureFactor(fftComplex, fftReadMap[static_cast<std::size_t>(r)], s, sf->fCalcR, sf->fCalcI);
    }
    return;
  }
  // Direct summation: the slices' partial sums, added in slice order.
  SumSlicePartials(n, [this](int r, double re, double im) {
    StructureFactor* sf = reflections.Get<StructureFactor>(r);
    sf->fCalcR = re;
    sf->fCalcI = im;
  });
}

void MEMData::UpdateFFTReadMap() {
  // The cell every reflection's F is read from, found once per list.
  const int n = ReflectionCount();
  if (static_cast<int>(fftReadMap.size()) == n) return;
  fftReadMap.resize(static_cast<std::size_t>(n));
#pragma omp parallel for schedule(static) num_threads(threadCount)
  for (int r = 0; r < n; ++r) {
    const StructureFactor* sf = reflections.Get<StructureFactor>(r);
    fftReadMap[static_cast<std::size_t>(r)] = HalfComplexCell(grid, sf->Index(0), sf->Index(1), sf->Index(2));
  }
}

void ThreadData::GatherGradient(const double* grid) {
  if (gridCells != nullptr) {
    for (int i = 0; i < count; ++i) gradient[i] = *gridCells[i];
    return;
  }
  for (const CellRun& run : cellRuns) std::memcpy(gradient.data + run.index, grid + run.cell, sizeof(double) * run.length);
}

void MEMData3D::BuildFFTIndexMap() {
  fftIndexMap.clear();
  fftIndexRuns.clear();
  fftReadMap.clear();
  if (!useFFT) return;
  const int n1 = grid[0], n2 = grid[1], n3 = grid[2];
  UpdateFFTReadMap();
  const int nObs = ObservedCount();
  const bool complex = fRealFactor == 1;
  for (int i = 0; i < nObs; ++i) {
    const StructureFactor* sf = reflections.Get<StructureFactor>(i);
    const int c = static_cast<int>(sf->phaseFactors.Rows());
    const int ns = 1 + (sf->flags & kFriedelApart);
    // A centric reflection of a complex analysis (its Friedel mate among its
    // equivalents) is mapped through both signs as well, each entry with
    // half the weight. Each cell then gets the mean of what the equivalent
    // and its mate give, so a dC/dF off the reflection's phase line (Fo
    // with independent errors on A and B) loses its off-line part, as in
    // direct summation, and the h = 0 plane stays Hermitian. On the line
    // both halves are equal and the cells are unchanged.
    const int signs = complex ? 2 : ns;
    const int divisor = c * (complex ? 2 : ns);
    const double* phi0 = sf->phaseFactors.Row(0);
    for (int sign = 0; sign < signs; ++sign) {
      const int t = sign == 0 ? 1 : -1;
      for (int e = 0; e < c; ++e) {
        const int32_t* row = sf->equivalents.Row(e);
        const int h = t * row[0], k = t * row[1], l = t * row[2];
        if (h < 0 || h >= n1 / 2 || std::abs(k) >= n2 / 2 || std::abs(l) >= n3 / 2) continue;
        const double* phi = sf->phaseFactors.Row(e);
        FFTIndexEntry entry;
        entry.gridIndex = (Mod(l, n3) * n2 + Mod(k, n2)) * (n1 / 2 + 1) + h;
        entry.reflection = i;
        entry.equivalent = e;
        entry.signedCount = t * divisor;
        entry.phase[0] = phi[0] * phi0[0] + phi[1] * phi0[1];
        entry.phase[1] = phi[0] * phi0[1] - phi[1] * phi0[0];
        fftIndexMap.push_back(entry);
      }
    }
  }
  const int64_t m = static_cast<int64_t>(fftIndexMap.size());
  if (m > 0) {
    std::vector<FFTIndexEntry> scratch(fftIndexMap.size(), FFTIndexEntry{});
    SortFFTIndexEntries(fftIndexMap.data(), scratch.data(), 0, m - 1);
  }
  // Entries that share a cell are summed into it; each run is one cell.
  for (int64_t i = 0; i < m; ++i)
    if (i == 0 || fftIndexMap[static_cast<std::size_t>(i)].gridIndex != fftIndexMap[static_cast<std::size_t>(i) - 1].gridIndex)
      fftIndexRuns.push_back(i);
  fftIndexRuns.push_back(m);
}

void MEMData3D::BackTransformGradient() {
  if (!useFFT) {
    const double* dRe = dCdF[0];
    const double* dIm = dCdF[1];
    ForEachSlice([dRe, dIm](ThreadData& s) { s.GradientDFT(dRe, dIm); });
    MarkPhase(kPhaseGradient);
    return;
  }
  const int64_t cells = fftComplexCount;
  const int64_t runs = fftIndexRuns.empty() ? 0 : static_cast<int64_t>(fftIndexRuns.size()) - 1;
  const bool real = fRealFactor == 2;
  auto runCell = [this](int64_t r) { return fftIndexMap[static_cast<std::size_t>(fftIndexRuns[static_cast<std::size_t>(r)])].gridIndex; };
  // One pass over the half-complex grid: each thread clears its share of
  // the cells and writes the map's cells that fall into it.
#pragma omp parallel num_threads(threadCount)
  {
    const int64_t t = omp_get_thread_num(), team = omp_get_num_threads();
    const int64_t c0 = cells * t / team, c1 = cells * (t + 1) / team;
    int64_t r = std::partition_point(fftIndexRuns.begin(), fftIndexRuns.begin() + runs,
                                     [&](int64_t first) {
                                       return fftIndexMap[static_cast<std::size_t>(first)].gridIndex < c0;
                                     }) -
                fftIndexRuns.begin();
    int64_t next = c0;
    for (; r < runs && runCell(r) < c1; ++r) {
      double re = 0.0, im = 0.0;
      const int64_t end = fftIndexRuns[static_cast<std::size_t>(r) + 1];
      for (int64_t i = fftIndexRuns[static_cast<std::size_t>(r)]; i < end; ++i) {
        const FFTIndexEntry& e = fftIndexMap[static_cast<std::size_t>(i)];
        const double dr = dCdF[0][e.reflection], di = dCdF[1][e.reflection];
        const double qr = e.phase[0] * dr - e.phase[1] * di;
        const double qi = e.phase[0] * di + e.phase[1] * dr;
        const double count = static_cast<double>(std::abs(e.signedCount));
        re += qr / count;
        if (!real) im += -qi / e.signedCount;
      }
      const int64_t cell = runCell(r);
      if (cell > next) std::memset(fftComplex + next, 0, static_cast<std::size_t>(cell - next) * sizeof(fftw_complex));
      fftComplex[cell][0] = re;
      fftComplex[cell][1] = im;
      next = cell + 1;
    }
    if (c1 > next) std::memset(fftComplex + next, 0, static_cast<std::size_t>(c1 - next) * sizeof(fftw_complex));
  }
  MarkPhase(kPhaseScatter);
  fftw_execute(planC2R);
  MarkPhase(kPhaseBackward);
  if (deferGradientGather) {
    gradientOnGrid = true;
    return;
  }
  const double* grid = fftReal;
  ForEachSlice([grid](ThreadData& s) { s.GatherGradient(grid); });
  MarkPhase(kPhaseGradient);
}

void MEMData3D::TransformGradientToDSdF() {
  const int n = ObservedCount();
  if (useFFT) {
#pragma omp parallel num_threads(threadCount)
    LoadDensitiesInRegion(0, &ThreadData::rhoTotal, 1.0, nullptr, 0.0);
    fftw_execute(planR2C);
    if (n > 0) {
      const int s = fRealFactor == 2 ? 0 : 1;
      UpdateFFTReadMap();
#pragma omp parallel for schedule(static) num_threads(ReflectionThreads(n))
      for (int r = 0; r < n; ++r) {
        ReadStructureFactor(fftComplex, fftReadMap[static_cast<std::size_t>(r)], s, dSdF[0][r], dSdF[1][r]);
      }
    }
  } else {
    ForEachSlice([](ThreadData& s) { s.AccumulateFcalcDFT(0); });
    SumSlicePartials(n, [this](int r, double re, double im) {
      dSdF[0][r] = re;
      dSdF[1][r] = im;
    });
  }
  if (n > 0) {
    const double scale = 1.0 / nvox;
#pragma omp parallel for schedule(static) num_threads(ReflectionThreads(n))
    for (int r = 0; r < n; ++r) {
      dSdF[0][r] *= scale;
      if (fRealFactor == 1) dSdF[1][r] *= scale;
    }
  }
}

void MEMData3D::TransformEntropyGradient() {
  EvaluateEntropyGradient();
  TransformGradientToDSdF();
}
