/*
 * Builds and runs one thread's slice of the asymmetric unit. Setup copies the slice's coordinates
 * and multiplicities and sets flat densities and priors. It then either maps each voxel to its
 * cell of the real FFT grid, as runs of consecutive cells or as one pointer per voxel, or fills
 * the direct-summation cosine and sine tables. Setup must run before any kernel, since the kernels
 * read those arrays, and the destructor frees them. AccumulateFcalcDFT and GradientDFT use the
 * tables to go from rhoTotal to partial structure factors and from dC/dF back to each voxel.
 */
#include "mem/grid/threaddata.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "crystal/blas.h"
#include "crystal/platform.h"
#include "crystal/reflection.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Aligned storage of n values that throws on failure; n may be 0.
template <class T>
T* NewArray(int64_t n) {
  // A negative count throws here instead of being converted to a huge size_t.
  if (n < 0) throw std::bad_alloc();
  return AlignedNew<T>(static_cast<std::size_t>(n));
}

}  // namespace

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

void ThreadData::Setup(const SliceSource& source) {
  const GridDivisions& grid = source.grid;
  nAll = source.nAll;
  f000Plus = source.f000[0];
  f000Minus = source.f000[1];

  // Three coordinates per voxel; the product is formed in 64 bits so that it cannot overflow int.
  coords = NewArray<int32_t>(3 * static_cast<int64_t>(count));
  multiplicity = NewArray<int32_t>(count);
  priorPlus = NewArray<double>(count);
  priorMinus = NewArray<double>(count);
  for (VectorXD* v : {&gradient, &rhoTotal, &basePlus, &rhoPlus, &baseMinus, &rhoMinus}) v->Resize(count);

  std::memcpy(coords, source.asu.coords.data() + 3 * static_cast<std::size_t>(first),
              sizeof(int32_t) * 3 * static_cast<std::size_t>(count));
  std::memcpy(multiplicity, source.asu.multiplicity.data() + first,
              sizeof(int32_t) * static_cast<std::size_t>(count));
  // When every voxel is its own orbit, sums may skip the multiplicity array.
  multiplicitiesOne = std::all_of(multiplicity, multiplicity + count, [](int32_t m) { return m == 1; });

  const int nvox = static_cast<int>(grid.Voxels());
  // Flat start: each voxel holds F000/N, e.g. F000+ = 100 on a 10x10x10 grid gives 0.1. Priors
  // start equal to the densities, so rho ln(rho/prior) is 0 at first.
  const double a = f000Plus * (1.0 / nvox);
  const double b = f000Minus * (1.0 / nvox);
  for (int i = 0; i < count; ++i) {
    basePlus[i] = rhoPlus[i] = priorPlus[i] = a;
    baseMinus[i] = rhoMinus[i] = priorMinus[i] = b;
    rhoTotal[i] = a + b;
  }

  // Any earlier cell map is dropped before the new one is built.
  delete[] gridCells;
  gridCells = nullptr;
  cellRuns.clear();
  if (source.useFFT) {
    auto cellOf = [&](int i) { return grid.Index(coords[3 * i], coords[3 * i + 1], coords[3 * i + 2]); };
    // Representatives are numbered in scan order, so in low symmetry long
    // stretches of the slice lie in consecutive cells.
    for (int i = 0; i < count; ++i) {
      const int64_t v = cellOf(i);
      // A voxel extends the last run when its cell follows that run's last cell, e.g. cells 40,
      // 41, 42, 50 give runs {0,3,40} and {3,1,50}.
      if (!cellRuns.empty() && cellRuns.back().cell + cellRuns.back().length == v)
        ++cellRuns.back().length;
      else
        cellRuns.push_back({i, 1, v});
    }
    // A run takes twice a pointer's bytes: short runs keep the pointers.
    if (4 * static_cast<int64_t>(cellRuns.size()) > count) {
      // Swapping with an empty vector releases the capacity, e.g. 30 runs for 100 voxels gives 120
      // > 100, so per-voxel pointers are kept instead.
      std::vector<CellRun>().swap(cellRuns);
      gridCells = new double*[static_cast<std::size_t>(count)];
      for (int i = 0; i < count; ++i) gridCells[i] = source.fftReal + cellOf(i);
    } else {
      cellRuns.shrink_to_fit();
    }
  } else {
    BuildDFTTables(source);
  }
}

void ThreadData::BuildDFTTables(const SliceSource& source) {
  const ObjList& reflections = source.reflections;
  const std::vector<GridSymOp>& ops = source.ops;
  const int centringMultiplicity = source.centringMultiplicity;
  const bool real = source.fRealFactor == 2;
  const int nOperators = static_cast<int>(ops.size());
  // P is the operator count without centring copies, e.g. 8 operators with centring 2 give P = 4.
  // The centring copies enter only through factor.
  const int P = centringMultiplicity > 0 ? nOperators / centringMultiplicity : nOperators;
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
  const double n[3] = {static_cast<double>(source.grid[0]), static_cast<double>(source.grid[1]),
                       static_cast<double>(source.grid[2])};
  // With real factors, step 2 visits every other operator and factor doubles each term. For the
  // example above, m * 2 * 2 / 8 = m / 2.
  const int step = real ? 2 : 1;
  for (int i = 0; i < count; ++i) {
    const int x = coords[3 * i], y = coords[3 * i + 1], z = coords[3 * i + 2];
    const double factor = static_cast<double>(multiplicity[i]) * (real ? 2 : 1) * centringMultiplicity / nOperators;
    double* rowCos = dftCos + static_cast<int64_t>(i) * nAll;
    double* rowSin = real ? nullptr : dftSin + static_cast<int64_t>(i) * nAll;
    for (int j = 0; j < P; j += step) {
      const int* m = ops[static_cast<std::size_t>(j)].m;
      // Applies the operator's integer rotation (entries 0-10) and translation (12-14) to the
      // voxel's grid coordinates.
      const double X = static_cast<double>(m[0] * x + m[4] * y + m[8] * z + m[12]);
      const double Y = static_cast<double>(m[1] * x + m[5] * y + m[9] * z + m[13]);
      const double Z = static_cast<double>(m[2] * x + m[6] * y + m[10] * z + m[14]);
      for (int r = 0; r < nAll; ++r) {
        const StructureFactor* sf = reflections.Get<StructureFactor>(r);
        // theta = 2 pi (h X/n1 + k Y/n2 + l Z/n3), with the coordinates as grid fractions.
        const double theta = kTwoPi * (sf->Index(0) * X / n[0] + sf->Index(1) * Y / n[1] + sf->Index(2) * Z / n[2]);
        rowCos[r] += std::cos(theta) * factor;
        if (rowSin != nullptr) rowSin[r] += std::sin(theta) * factor;
      }
    }
  }
}

void ThreadData::SumDensities() {
  std::fill(rhoTotal.data, rhoTotal.data + count, 0.0);
  // A part with F000 of 0 is left out of the total; min keeps the copy within the shorter vector.
  if (f000Plus != 0.0) BlasDcopy(std::min(rhoPlus.n, rhoTotal.n), rhoPlus.data, rhoTotal.data);
  if (f000Minus != 0.0) BlasDaxpy(std::min(rhoMinus.n, rhoTotal.n), 1.0, rhoMinus.data, rhoTotal.data);
}

void ThreadData::AccumulateFcalcDFT(int all) {
  // Rows have stride nAll, but only the first n entries are summed: the observed ones unless all
  // is set.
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
    // The table rows carry the multiplicity, so dividing by it gives the derivative per voxel.
    gradient[i] = g / multiplicity[i];
  }
}
