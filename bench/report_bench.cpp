// The report and the feedback file of a large reflection list (200 000
// reflections): written at the end and every 500 L-BFGS cycles, so their
// tables are formatted on the thread team. The argument is the thread team
// (1 against the default team).
#include <benchmark/benchmark.h>
#include <omp.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "crystal/platform.h"
#include "crystal/reflection.h"
#include "bench/shared_analysis.h"
#include "mem/memdata.h"

namespace {

constexpr int kReflections = 200000;

class Analysis : public MEMData3D {
 public:
  Analysis() {
    char pattern[] = "/tmp/orva_report_bench_XXXXXX";
    if (mkdtemp(pattern) != nullptr) directory = pattern;
    condition.dataFileName = directory + "/large.mem";
    condition.SetOutputFileNames();
    condition.epsFileOption = 1;
    for (int i = 0; i < kReflections; ++i) {
      auto* r = new StructureFactorORVA;
      r->SetIndices(i % 41 - 20, (i / 41) % 41 - 20, i / 1681 - 60);
      r->invD = 0.1 + 1.9 * ((i * 7919LL) % kReflections) / kReflections;
      r->fObsR = 100.0 * std::exp(-r->invD * r->invD) * (1.0 + 0.2 * std::sin(i));
      r->fCalcR = r->fObsR * (1.0 + 0.01 * std::cos(i));
      r->fCalcI = 0.5 * std::sin(0.1 * i);
      r->invSigma = 1.0 + 0.01 * (i % 17);
      r->residualSqR = 0.5 + 0.001 * (i % 97);
      reflections.Add(r);
    }
    nIsolated = kReflections;
    // The arrays a reader would size, without its reflection preparation.
    for (int k = 0; k < 2; ++k) {
      dSdF[k] = AlignedNew<double>(kReflections);
      for (int i = 0; i < kReflections; ++i) dSdF[k][i] = 1e-3 * std::cos(0.01 * i + k);
    }
    grid[0] = grid[1] = grid[2] = 48;
  }
  ~Analysis() override { std::system(("rm -rf '" + directory + "'").c_str()); }

  std::string directory;
};

void BM_Report(benchmark::State& state) {
  Analysis& a = SharedAnalysis<Analysis>();
  SetTeam(state, a);
  for (auto _ : state) benchmark::DoNotOptimize(a.WriteReport());
}

void BM_FeedbackFile(benchmark::State& state) {
  Analysis& a = SharedAnalysis<Analysis>();
  SetTeam(state, a);
  for (auto _ : state) benchmark::DoNotOptimize(a.WriteFeedbackFile());
}

}  // namespace

BENCHMARK(BM_Report)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeedbackFile)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
