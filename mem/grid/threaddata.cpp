#include "mem/grid/threaddata.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>

#include "crystal/blas.h"
#include "crystal/platform.h"
#include "crystal/reflection.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;

int RoundHalfUp(double v) { return static_cast<int>(std::floor(v + 0.5)); }

// Aligned storage of n values that throws on failure; n may be 0.
template <class T>
T* NewArray(int64_t n) {
  if (n < 0) throw std::bad_alloc();
  return AlignedNew<T>(static_cast<std::size_t>(n));
}

}  // namespace

std::vector<GridSymOp> MakeGridSymOps(const ObjList& operators, const int grid[3]) {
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

bool GridFitsOperators(const ObjList& operators, const int grid[3]) {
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

bool GridOperatorsFormGroup(const std::vector<GridSymOp>& ops, const int grid[3]) {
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

void FindAsymmetricUnit(const int grid[3], const std::vector<GridSymOp>& ops, bool compatible,
                        AsymmetricUnit& asu) {
  const int n1 = grid[0], n2 = grid[1], n3 = grid[2];
  const int64_t nvox = static_cast<int64_t>(n1) * n2 * n3;
  AlignedFree(asu.voxelIndex);
  asu.voxelIndex = NewArray<int32_t>(nvox);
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

// ---- ThreadData ----

ThreadData::ThreadData(int nObsIn, int countIn, int firstIn) : count(countIn), first(firstIn), nObs(nObsIn) {}

ThreadData::~ThreadData() {
  AlignedFree(coords);
  AlignedFree(multiplicity);
  AlignedFree(priorPlus);
  AlignedFree(priorMinus);
  delete[] gridCells;
  AlignedFree(fAccR);
  AlignedFree(fAccI);
  AlignedFree(dftCos);
  AlignedFree(dftSin);
}

void ThreadData::Setup(const int grid[3], double plus, double minus, const int32_t* asuCoords,
                       const int32_t* asuMultiplicity, double* fftReal, const ObjList& reflections,
                       int nAllIn, const std::vector<GridSymOp>& ops, int centringMultiplicity,
                       int fRealFactor, bool fft) {
  for (int i = 0; i < 3; ++i) gridDivisions[i] = grid[i];
  nAll = nAllIn;
  f000Plus = plus;
  f000Minus = minus;
  nvox = static_cast<int>(static_cast<int64_t>(grid[0]) * grid[1] * grid[2]);

  coords = NewArray<int32_t>(3 * static_cast<int64_t>(count));
  multiplicity = NewArray<int32_t>(count);
  priorPlus = NewArray<double>(count);
  priorMinus = NewArray<double>(count);
  for (VectorXD* v : {&gradient, &rhoTotal, &basePlus, &rhoPlus, &baseMinus, &rhoMinus}) v->Resize(count);

  std::memcpy(coords, asuCoords, sizeof(int32_t) * 3 * static_cast<std::size_t>(count));
  std::memcpy(multiplicity, asuMultiplicity, sizeof(int32_t) * static_cast<std::size_t>(count));
  multiplicitiesOne = std::all_of(multiplicity, multiplicity + count, [](int32_t m) { return m == 1; });

  const double a = f000Plus * (1.0 / nvox);
  const double b = f000Minus * (1.0 / nvox);
  for (int i = 0; i < count; ++i) {
    basePlus[i] = rhoPlus[i] = priorPlus[i] = a;
    baseMinus[i] = rhoMinus[i] = priorMinus[i] = b;
    rhoTotal[i] = a + b;
  }

  useFFT = fft;
  delete[] gridCells;
  gridCells = nullptr;
  cellRuns.clear();
  if (useFFT) {
    const int n1 = grid[0], n2 = grid[1];
    auto cellOf = [&](int i) {
      return (static_cast<int64_t>(coords[3 * i + 2]) * n2 + coords[3 * i + 1]) * n1 + coords[3 * i];
    };
    // Representatives are numbered in scan order, so in low symmetry long
    // stretches of the slice lie in consecutive cells.
    for (int i = 0; i < count; ++i) {
      const int64_t v = cellOf(i);
      if (!cellRuns.empty() && cellRuns.back().cell + cellRuns.back().length == v)
        ++cellRuns.back().length;
      else
        cellRuns.push_back({i, 1, v});
    }
    // A run takes twice a pointer's bytes: short runs keep the pointers.
    if (4 * static_cast<int64_t>(cellRuns.size()) > count) {
      std::vector<CellRun>().swap(cellRuns);
      gridCells = new double*[static_cast<std::size_t>(count)];
      for (int i = 0; i < count; ++i) gridCells[i] = fftReal + cellOf(i);
    } else {
      cellRuns.shrink_to_fit();
    }
  } else {
    BuildDFTTables(reflections, ops, centringMultiplicity, fRealFactor);
  }
}

void ThreadData::BuildDFTTables(const ObjList& reflections, const std::vector<GridSymOp>& ops,
                                int centringMultiplicity, int fRealFactor) {
  const int nOperators = static_cast<int>(ops.size());
  const int P = centringMultiplicity > 0 ? nOperators / centringMultiplicity : nOperators;
  const bool real = fRealFactor == 2;
  const int64_t cells = static_cast<int64_t>(count) * nAll;
  dftCos = NewArray<double>(cells);
  std::memset(dftCos, 0, sizeof(double) * static_cast<std::size_t>(cells));
  fAccR = NewArray<double>(nAll);
  std::memset(fAccR, 0, sizeof(double) * static_cast<std::size_t>(nAll));
  if (!real) {
    dftSin = NewArray<double>(cells);
    std::memset(dftSin, 0, sizeof(double) * static_cast<std::size_t>(cells));
    fAccI = NewArray<double>(nAll);
    std::memset(fAccI, 0, sizeof(double) * static_cast<std::size_t>(nAll));
  }
  const double n[3] = {static_cast<double>(gridDivisions[0]), static_cast<double>(gridDivisions[1]),
                       static_cast<double>(gridDivisions[2])};
  const int step = real ? 2 : 1;
  for (int i = 0; i < count; ++i) {
    const int x = coords[3 * i], y = coords[3 * i + 1], z = coords[3 * i + 2];
    const double factor = static_cast<double>(multiplicity[i]) * (real ? 2 : 1) * centringMultiplicity / nOperators;
    double* rowCos = dftCos + static_cast<int64_t>(i) * nAll;
    double* rowSin = real ? nullptr : dftSin + static_cast<int64_t>(i) * nAll;
    for (int j = 0; j < P; j += step) {
      const int* m = ops[static_cast<std::size_t>(j)].m;
      const double X = static_cast<double>(m[0] * x + m[4] * y + m[8] * z + m[12]);
      const double Y = static_cast<double>(m[1] * x + m[5] * y + m[9] * z + m[13]);
      const double Z = static_cast<double>(m[2] * x + m[6] * y + m[10] * z + m[14]);
      for (int r = 0; r < nAll; ++r) {
        const StructureFactor* sf = reflections.Get<StructureFactor>(r);
        const double theta = kTwoPi * (sf->Index(0) * X / n[0] + sf->Index(1) * Y / n[1] + sf->Index(2) * Z / n[2]);
        rowCos[r] += std::cos(theta) * factor;
        if (rowSin != nullptr) rowSin[r] += std::sin(theta) * factor;
      }
    }
  }
}

void ThreadData::SumDensities() {
  std::fill(rhoTotal.data, rhoTotal.data + count, 0.0);
  if (f000Plus != 0.0) BlasDcopy(std::min(rhoPlus.n, rhoTotal.n), rhoPlus.data, rhoTotal.data);
  if (f000Minus != 0.0) BlasDaxpy(std::min(rhoMinus.n, rhoTotal.n), 1.0, rhoMinus.data, rhoTotal.data);
}

void ThreadData::AccumulateFcalcDFT(int all) {
  const int n = all == 0 ? nObs : nAll;
  std::fill(fAccR, fAccR + n, 0.0);
  for (int i = 0; i < count; ++i) BlasDaxpy(n, rhoTotal[i], dftCos + static_cast<int64_t>(i) * nAll, fAccR);
  if (dftSin != nullptr) {
    std::fill(fAccI, fAccI + n, 0.0);
    for (int i = 0; i < count; ++i) BlasDaxpy(n, rhoTotal[i], dftSin + static_cast<int64_t>(i) * nAll, fAccI);
  }
}

void ThreadData::GradientDFT(const double* dRe, const double* dIm) {
  for (int i = 0; i < count; ++i) {
    double g = BlasDdot(nObs, dRe, dftCos + static_cast<int64_t>(i) * nAll);
    if (dftSin != nullptr) g += BlasDdot(nObs, dIm, dftSin + static_cast<int64_t>(i) * nAll);
    gradient[i] = g / multiplicity[i];
  }
}
