#include "mem/memdata.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crystal/platform.h"

MEMData::MEMData() {
  RecordThreadCount();
  InitFFTThreads();
  fftw_plan_with_nthreads(threadCount);
  std::strncpy(title, kDefaultTitle, sizeof title - 1);
}

MEMData::~MEMData() {
  FreeWorkArrays();
  AlignedFree(voxelPointers);
}

void MEMData::RecordThreadCount() {
  threadCount = 1;
  int size = 1;
#pragma omp parallel
  {
    // One writer: every thread would store the same value.
#pragma omp single
    size = omp_get_num_threads();
  }
  threadCount = size;
  // Once the data set is read, the work sets the count, unless the user
  // chose one.
  const char* chosen = std::getenv("OMP_NUM_THREADS");
  if ((chosen == nullptr || *chosen == '\0') && grid.Known())
    threadCount = std::min(size, ThreadsForWork());
}

bool MEMData::FFTIsCheaper(double asymmetricVoxels) const {
  if (transformOverride >= 0) return transformOverride == 1;
  const double nv = static_cast<double>(grid.Voxels());
  const double reflectionsDFT = static_cast<double>(nIsolated) + nGroupedRefl + nUnobserved;
  const double dftCost = static_cast<double>(3 - fRealFactor) * asymmetricVoxels * reflectionsDFT;
  return dftCost > 100.0 * nv / std::log(nv);
}

int MEMData::ThreadsForWork() const {
  // Single-thread nanoseconds of a cycle's per-voxel work, measured by
  // bench/speed.cpp: in FFT mode about 1.5 per cell of the grid (densities
  // onto the grid, clearing the half-complex grid) and 3 per voxel of the
  // asymmetric unit (trial densities, gradient); in direct summation about
  // 0.3 per table entry, read twice. Below kTeamWorkNanoseconds one thread
  // is faster, above it the whole team (the transforms then take as many,
  // and teams of other sizes were slower still: docs/performance.md).
  const double nv = static_cast<double>(grid.Voxels());
  const double nasymEstimate = nv / std::max(cell.operators.Size(), 1);
  double ns;
  if (FFTIsCheaper(nasymEstimate)) {
    ns = 1.5 * nv + 3.0 * nasymEstimate;
  } else {
    const double reflectionsDFT = static_cast<double>(ReflectionCount());
    ns = 0.3 * 2.0 * (3 - fRealFactor) * nasymEstimate * reflectionsDFT;
  }
  return ns < kTeamWorkNanoseconds ? 1 : kManyThreads;
}

void MEMData::FreeWorkArrays() {
  for (double** p : {&groupFobs, &groupFcalc, &dSdF[0], &dSdF[1], &groupInvSigma, &dCdF[0], &dCdF[1]}) {
    AlignedFree(*p);
    *p = nullptr;
  }
}

void MEMData::AllocateWorkArrays() {
  PrepareReflections();
  FreeWorkArrays();
  const std::size_t nObs = static_cast<std::size_t>(nForbidden) + static_cast<std::size_t>(nIsolated) +
                           static_cast<std::size_t>(nGroupedRefl);
  const std::size_t nAll = nObs + static_cast<std::size_t>(nUnobserved);
  if (nGroups > 0) {
    const auto n = static_cast<std::size_t>(nGroups);
    groupFobs = AlignedNew<double>(n);
    groupFcalc = AlignedNew<double>(n);
    groupInvSigma = AlignedNew<double>(n);
  }
  for (int k = 0; k < 2; ++k) {
    dSdF[k] = AlignedNew<double>(nAll);
    std::memset(dSdF[k], 0, nAll * sizeof(double));
  }
  for (int k = 0; k < 2; ++k) {
    dCdF[k] = AlignedNew<double>(nObs);
    std::memset(dCdF[k], 0, nObs * sizeof(double));
  }
  groupMultiplicity.resize(nGroups > 0 ? static_cast<std::size_t>(nGroups) : 0);
}


void MEMData::PrintLattice(std::FILE* f) const {
  std::fprintf(f, "  Lattice parameters:\n");
  std::fprintf(f, "         a = %9.5f     b = %9.5f      c = %9.5f\n", cell.a, cell.b, cell.c);
  std::fprintf(f, "     alpha = %9.5f  beta = %9.5f  gamma = %9.5f\n", cell.alpha, cell.beta, cell.gamma);
  std::fprintf(f, "         V = %.4f\n\n", cell.orthogonalization.Determinant());
}

void MEMData::PrintReflectionCounts(std::FILE* f) const {
  if (nForbidden > 0) std::fprintf(f, "         Number of forbidden reflection constraints: %d\n", nForbidden);
  std::fprintf(f, "                        Total number of reflections: %d\n", nIsolated + nGroupedRefl);
  std::fprintf(f, "                     Number of isolated reflections: %d\n", nIsolated);
  std::fprintf(f, "                        Number of reflection groups: %d\n", nGroups);
  std::fprintf(f, "   Number of unobserved reflections to be estimated: %d\n\n", nUnobserved);
}
