#include "mem/memdata.h"

#include <omp.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "crystal/platform.h"

void InitFFTThreads() {
  static std::once_flag once;
  std::call_once(once, [] {
    fftw_init_threads();
    std::atexit([] { fftw_cleanup_threads(); });
  });
}

MEMData::MEMData() {
  RecordThreadCount();
  InitFFTThreads();
  fftw_plan_with_nthreads(threadCount);
  std::strncpy(title, kDefaultTitle, sizeof title - 1);
}

MEMData::~MEMData() {
  FreeWorkArrays();
  AlignedFree(voxelPointers);
  if (fftReal != nullptr) fftw_free(fftReal);
  if (fftComplex != nullptr) fftw_free(fftComplex);
  if (planR2C != nullptr) fftw_destroy_plan(planR2C);
  if (planC2R != nullptr) fftw_destroy_plan(planC2R);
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

