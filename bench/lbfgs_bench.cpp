// The L-BFGS optimiser's cost (orva_speed sets it against the bare FFT pair
// and the ZSPA cycle): one evaluation (objective and gradient: entropy,
// forward transform, constraint, back transform) and whole minimiser
// iterations, whose vector work over the grid comes on top.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <vector>

#include "crystal/reflection.h"
#include "mem/fit/lbfgs.h"
#include "mem/fit/lbfgsdriver.h"
#include "mem/memdata.h"

namespace {

Matrix4D* Operator(double sx, double sy, double sz) {
  auto* m = new Matrix4D;
  (*m)(0, 0) = sx;
  (*m)(1, 1) = sy;
  (*m)(2, 2) = sz;
  return m;
}

struct HandMadeData : MEMData3D {
  void PrepareReflections() override {}
};

// An analysis on an n^3 grid with the reflections of |h|,|k|,|l| < n/4
// (group 1 P1, 2 P-1, 8 P m m m), prepared, its variables R = sqrt(m rho)
// and its multipliers set as the driver sets them.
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
  d->condition.algorithm = 1;
  ObjList list, absent;
  const int m = n / 4;
  for (int h = 0; h < m; ++h)
    for (int k = group == 8 ? 0 : -m + 1; k < m; ++k)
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
  StartLBFGSVariables(*d);
  return d;
}

void BM_LbfgsEvaluation(benchmark::State& state) {
  auto d = MakeAnalysis(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) d->Evaluate(0.0);
  state.counters["nasym"] = d->nasym;
}

// Iterations of the minimiser as the driver runs it, without the cycle
// print: each iteration has at least one trial and one gradient.
int64_t valueCalls = 0;
double Value(void* instance, VectorXDMP&, VectorXDMP&, int, double step) {
  if (step >= 0.0) ++valueCalls;
  return static_cast<MEMData*>(instance)->Evaluate(step);
}

void BM_LbfgsIterations(benchmark::State& state) {
  auto d = MakeAnalysis(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  LBFGSParameter p;
  p.m = 6;
  p.linesearch = 1;
  p.max_iterations = 10;
  p.epsilon = 0.0;
  LBFGSWorkspace workspace;
  const LBFGSCallbacks callbacks{Value, nullptr, d->threadCount};
  int64_t iterations = 0;
  valueCalls = 0;
  for (auto _ : state) {
    LBFGSMinimize(d->nasym, d->x, d->g, &d->objective, d.get(), &p, callbacks, &workspace);
    iterations += p.max_iterations;
  }
  // Time per minimiser iteration (the start evaluation of each run included).
  state.counters["iteration_ms"] = benchmark::Counter(static_cast<double>(iterations) * 1e-3,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["values_per_iteration"] = static_cast<double>(valueCalls) / static_cast<double>(iterations);
  state.counters["nasym"] = d->nasym;
}

}  // namespace

// Grid size and group: both grids in P -1, the larger in P 1 and P m m m too
// (on the runtime's team).
void GridsAndGroups(benchmark::internal::Benchmark* b) {
  for (auto args : {std::vector<int64_t>{64, 2}, {128, 2}, {128, 1}, {128, 8}}) b->Args(args);
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_LbfgsEvaluation)->Apply(GridsAndGroups);
BENCHMARK(BM_LbfgsIterations)->Apply(GridsAndGroups);
