// Symmetry work of the readers: expansion of a data set and generation of
// the unobserved reflections, in the largest group (F m -3 m, 192 operators).
#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <vector>

#include "crystal/reflection.h"

namespace {

// The 48 signed permutation matrices with the four F centring translations.
void FillFm3m(ObjList& ops) {
  // The six axis permutations with the eight sign patterns give 48 matrices; the four centrings
  // make the 192 operators.
  const int perms[6][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {1, 0, 2}, {0, 2, 1}, {2, 1, 0}};
  const double centring[4][3] = {{0, 0, 0}, {0, 0.5, 0.5}, {0.5, 0, 0.5}, {0.5, 0.5, 0}};
  // Centring is the outer loop, so the first 48 operators carry no translation.
  for (const auto& t : centring)
    for (const auto& p : perms)
      for (int signs = 0; signs < 8; ++signs) {
        auto* m = new Matrix4D();
        for (int i = 0; i < 3; ++i) {
          // Each row gets a single ±1, in column p[i]; bit i of signs picks its sign, so signs = 5
          // negates rows 0 and 2.
          for (int j = 0; j < 3; ++j) (*m)(i, j) = 0.0;
          (*m)(i, p[i]) = (signs >> i) & 1 ? -1.0 : 1.0;
          (*m)(i, 3) = t[i];
        }
        ops.Add(m);
      }
}

// Passed where the program passes a cell's fractionalisation; for a cubic cell of edge a, that is
// the diagonal 1/a.
MatrixDD CubicMetric(double a) {
  MatrixDD B(3, 3);
  B.SetIdentity();
  for (int i = 0; i < 3; ++i) B(i, i) = 1.0 / a;
  return B;
}

void BM_ExpandReflections(benchmark::State& state) {
  ObjList ops;
  FillFm3m(ops);
  const MatrixDD B = CubicMetric(12.0);
  // A fixed seed gives every run the same indices, each drawn from -40 to 40.
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> idx(-40, 40);
  std::vector<std::array<int, 3>> hs(static_cast<std::size_t>(state.range(0)));
  for (auto& h : hs) h = {idx(rng), idx(rng), idx(rng)};
  for (auto _ : state) {
    // Building and releasing the list fall outside the timed region, so only ExpandReflections is
    // measured.
    state.PauseTiming();
    ObjList list, absent;
    for (const auto& h : hs) {
      auto* r = new StructureFactorORVA();
      r->SetIndices(h[0], h[1], h[2]);
      list.Add(r);
    }
    state.ResumeTiming();
    ExpandReflections(list, absent, ops, B, false);
    benchmark::DoNotOptimize(list.Size());
    state.PauseTiming();
    list.ReleaseAll();
    absent.ReleaseAll();
    state.ResumeTiming();
  }
  // The rate counts the reflections handed in, not the expanded list.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ExpandReflections)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_GenerateReflections(benchmark::State& state) {
  ObjList ops;
  FillFm3m(ops);
  const MatrixDD B = CubicMetric(12.0);
  const int32_t L = static_cast<int32_t>(state.range(0));
  const int32_t limits[3] = {L, L, L};
  const StructureFactorORVA prototype;
  for (auto _ : state) {
    ObjList result;
    GenerateReflections(result, prototype, ops, B, limits);
    benchmark::DoNotOptimize(result.Size());
  }
}
BENCHMARK(BM_GenerateReflections)->Arg(31)->Arg(63)->Unit(benchmark::kMillisecond);

}  // namespace
