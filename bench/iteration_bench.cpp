// One ZSPA cycle on the grid against the bare FFT pair of the same grid
// (fft_pair_bench.cpp): trial densities, structure factors, constraint and
// the gradient back to the voxels.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <omp.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <memory>

#include "crystal/reflection.h"
#include "mem/memdata.h"
#include "mem/threaddata.h"

namespace {

Matrix4D* Operator(double sx, double sy, double sz) {
  auto* m = new Matrix4D;
  (*m)(0, 0) = sx;
  (*m)(1, 1) = sy;
  (*m)(2, 2) = sz;
  return m;
}

// Reflections expanded here, not by the reader's preparation.
struct HandMadeData : MEMData3D {
  void PrepareReflections() override {}
};

// An analysis on an n^3 grid with the reflections of |h|,|k|,|l| < n/4:
// group 1 P1, 2 P-1, 8 P m m m (operators in the cell's order, each
// followed by its inversion partner).
std::unique_ptr<MEMData3D> MakeAnalysis(int n, int group) {
  const bool centric = group != 1;
  std::unique_ptr<MEMData3D> d = std::make_unique<HandMadeData>();
  ObjList ops;
  const double signs[4][3] = {{1, 1, 1}, {-1, -1, 1}, {-1, 1, -1}, {1, -1, -1}};
  for (int o = 0; o < (group == 8 ? 4 : 1); ++o) {
    ops.Add(Operator(signs[o][0], signs[o][1], signs[o][2]));
    if (centric) ops.Add(Operator(-signs[o][0], -signs[o][1], -signs[o][2]));
  }
  for (int i = 0; i < 3; ++i) d->grid[i] = n;
  d->f000[0] = 100.0;
  d->fRealFactor = centric ? 2 : 1;
  d->voxelVolume = 1.0;
  d->cell.operators.AppendAll(ops);
  ObjList list, absent;
  const int m = n / 4;
  for (int h = 0; h < m; ++h)
    for (int k = group == 8 ? 0 : -m + 1; k < m; ++k)  // unique reflections only
      for (int l = group == 8 ? 0 : -m + 1; l < m; ++l) {
        if (h == 0 && (k < 0 || (k == 0 && l <= 0))) continue;
        auto* r = new StructureFactorORVA;
        r->SetIndices(h, k, l);
        r->fObsR = 10.0 * std::exp(-0.01 * (h * h + k * k + l * l));
        r->invSigma = 1.0;
        list.Add(r);
      }
  MatrixDD B(3, 3);
  B.SetIdentity();
  ExpandReflections(list, absent, ops, B, !centric);
  d->reflections.AppendAll(list);
  d->nIsolated = d->reflections.Size();
  d->AllocateWorkArrays();
  d->transformOverride = 1;
  // The set-up's console lines are not part of the benchmark's output.
  std::fflush(stdout);
  const int saved = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  double t0 = 0.0;
  d->PrepareMEM(&t0);
  std::fflush(stdout);
  dup2(saved, 1);
  close(null);
  close(saved);
  return d;
}

void ZspaCycle(MEMData3D& d) {
  double sPlus = 0.0, sMinus = 0.0;
  const int T = d.threadData.Size();
#pragma omp parallel for schedule(static, 1) num_threads(d.threadCount) reduction(+ : sPlus, sMinus)
  for (int k = 0; k < T; ++k) d.threadData.Get<ThreadData>(k)->UpdateDensitiesExp(1e-3, &sPlus, &sMinus);
  double a = d.f000[0] / sPlus, sp = 0.0, sm = 0.0;
#pragma omp parallel for schedule(static, 1) num_threads(d.threadCount) reduction(+ : sp, sm)
  for (int k = 0; k < T; ++k) d.threadData.Get<ThreadData>(k)->ScaleDensities(a, 0.0, &sp, &sm);
  d.ComputeStructureFactors(1);
  d.EvaluateConstraints();
  d.BackTransformGradient();
}

void BM_ZspaCycle(benchmark::State& state) {
  auto d = MakeAnalysis(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) ZspaCycle(*d);
  state.counters["reflections"] = d->nIsolated;
  state.counters["nasym"] = d->nasym;
}

}  // namespace

BENCHMARK(BM_ZspaCycle)
    ->Args({64, 2})
    ->Args({128, 2})
    ->Args({192, 2})
    ->Args({128, 1})
    ->Args({128, 8})
    ->Args({192, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
