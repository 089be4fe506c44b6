// The weighting on a large reflection list (up to a million reflections):
// the initial fit and the weights run once per analysis, the refit at every
// L-BFGS restart, so they should stay a small fraction of a cycle. The
// argument is the thread team (1 against the default team).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>

#include "crystal/platform.h"
#include "crystal/reflection.h"
#include "bench/shared_analysis.h"
#include "mem/memdata.h"

namespace {

constexpr int kReflections = 1000000;

// An analysis with isolated reflections only and a stored dS/dF.
class Analysis : public MEMData3D {
 public:
  Analysis() {
    for (int i = 0; i < kReflections; ++i) {
      auto* r = new StructureFactorORVA;
      r->invD = 0.1 + 1.9 * ((i * 7919LL) % kReflections) / kReflections;
      r->equivalents.values.assign(static_cast<std::size_t>(3 * (1 + i % 4)), 0);
      r->fObsR = std::exp(-r->invD * r->invD) * (1.0 + 0.2 * std::sin(i));
      r->invSigma = 1.0 + 0.01 * (i % 17);
      reflections.Add(r);
    }
    nIsolated = kReflections;
    // The arrays a reader would size, without its reflection preparation.
    for (int k = 0; k < 2; ++k) dSdF[k] = AlignedNew<double>(kReflections);
    for (int i = 0; i < kReflections; ++i) {
      dSdF[0][i] = std::exp(-0.7 * reflections.Get<StructureFactor>(i)->invD);
      dSdF[1][i] = 0.0;
    }
  }
  // The gradient transform itself is measured elsewhere.
  void TransformEntropyGradient() override {}
};

void BM_FitInitialAndApply(benchmark::State& state) {
  Analysis& a = SharedAnalysis<Analysis>();
  SetTeam(state, a);
  for (auto _ : state) {
    a.FitInitialWeightParameters();
    benchmark::DoNotOptimize(a.ApplyReflectionWeights());
  }
}

void BM_Refit(benchmark::State& state) {
  Analysis& a = SharedAnalysis<Analysis>();
  SetTeam(state, a);
  for (auto _ : state) {
    a.RefitWeightsFromEntropyGradient();
    benchmark::DoNotOptimize(a.meanWOverSigma2);
  }
}

}  // namespace

BENCHMARK(BM_FitInitialAndApply)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Refit)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
