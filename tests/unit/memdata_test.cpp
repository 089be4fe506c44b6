/*
 * Unit tests for the MEM settings record and the MEMData3D analysis object. They check the
 * record's defaults and that copying it gives independent weight parameters, and the analysis's
 * state straight after construction. Another group checks how RecordThreadCount picks the OpenMP
 * team size from the grid, operator and reflection counts unless OMP_NUM_THREADS is set. The
 * remaining tests check how AllocateWorkArrays sizes, aligns and zeros its buffers from the counts
 * a PrepareReflections override writes, and that FFTW plans still work after an analysis is
 * destroyed.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <string>

#include "mem/memdata.h"

TEST(MEMCondition, Defaults) {
  // Each member is checked against its default, and weightParams holds four values with only the
  // last nonzero.
  const MEMCondition c;
  EXPECT_EQ(c.fileType, 0);
  EXPECT_EQ(c.memIMode, 0);
  EXPECT_EQ(c.restart, 0);
  EXPECT_EQ(c.usePrior, 0);
  EXPECT_EQ(c.algorithm, 1);
  ASSERT_EQ(c.weightParams.n, 4);
  EXPECT_EQ(c.weightParams[0], 0.0);
  EXPECT_EQ(c.weightParams[1], 0.0);
  EXPECT_EQ(c.weightParams[2], 0.0);
  EXPECT_EQ(c.weightParams[3], 0.5);
  EXPECT_EQ(c.weightD, -2.0);
  EXPECT_EQ(c.weightM, 0.0);
  const double cn[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(c.weightCn[i], cn[i]) << i;
  EXPECT_EQ(c.lambdaType, 1);
  EXPECT_EQ(c.lambda, 0.001);
  EXPECT_EQ(c.initialLambda, 0.001);
  EXPECT_EQ(c.entropyA, 0.0);
  EXPECT_EQ(c.entropyB, 0.0);
  EXPECT_EQ(c.entropyC, 0.0);
  EXPECT_EQ(c.resolution, 0.1);
  EXPECT_EQ(c.wavelength, 0.0);
  EXPECT_EQ(c.deltaD, 0.0);
  EXPECT_EQ(c.epsilon, 0.001);
  EXPECT_EQ(c.sigmaCutoff, 3.0);
  EXPECT_EQ(c.weightCutoff, 8.0);
  EXPECT_EQ(c.biso, 0.0);
  EXPECT_EQ(c.scaleK, 1.0);
  EXPECT_EQ(c.lambdaCoef, 0.05f);
  EXPECT_EQ(c.scio, 1.0f);
  EXPECT_EQ(c.feedbackOption, 1);
  EXPECT_EQ(c.epsFileOption, 0);
  EXPECT_EQ(c.saveConditions, 0);
  EXPECT_EQ(c.maxCycles, 1000);
  for (const std::string* s : {&c.workingDirectory, &c.dataDirectory, &c.dataBaseName, &c.conditionFileName,
                               &c.dataFileName, &c.pgridFileName, &c.outFileName, &c.fbaFileName, &c.epsFileName})
    EXPECT_TRUE(s->empty());
}

TEST(MEMCondition, CopyOwnsItsWeightParameters) {
  MEMCondition a;
  // Copying must duplicate weightParams: writing b's element leaves a's 0.5, and the data pointers
  // differ.
  MEMCondition b = a;
  b.weightParams[3] = 7.0;
  EXPECT_EQ(a.weightParams[3], 0.5);
  EXPECT_NE(a.weightParams.data, b.weightParams.data);
}

TEST(MEMData, StateAfterConstruction) {
  MEMData3D d;
  EXPECT_EQ(d.grid[0], -1);
  EXPECT_EQ(d.grid[1], -1);
  EXPECT_EQ(d.grid[2], -1);
  // threadCount starts at the current OpenMP default team size.
  EXPECT_EQ(d.threadCount, omp_get_max_threads());
  EXPECT_STREQ(d.title, "MEM data calculated by ORVA.");
  EXPECT_EQ(d.nForbidden + d.nIsolated + d.nGroupedRefl + d.nGroups + d.nUnobserved, 0);
  EXPECT_EQ(d.centringMultiplicity, 1);
  EXPECT_EQ(d.fRealFactor, 1);
  EXPECT_EQ(d.f000[0], 0.0);
  EXPECT_EQ(d.f000[1], 0.0);
  EXPECT_EQ(d.prepMillis, 0);
  EXPECT_EQ(d.memMillis, 0);
  EXPECT_EQ(d.multipliers.n, 0);
  EXPECT_EQ(d.dSdF[0], nullptr);
  EXPECT_EQ(d.dCdF[0], nullptr);
  EXPECT_EQ(d.groupFobs, nullptr);
  EXPECT_EQ(d.planR2C, nullptr);
  EXPECT_EQ(d.fftReal, nullptr);
  EXPECT_TRUE(d.reflections.Empty());
  // Settings are the defaults of the record.
  EXPECT_EQ(d.condition.algorithm, 1);
  // A freshly built analysis is expected to fail ReadData.
  EXPECT_FALSE(d.ReadData());
}

TEST(MEMData, RecordsTheDefaultTeamSize) {
  const int saved = omp_get_max_threads();
  MEMData3D d;
  // RecordThreadCount reads the current OpenMP setting, so the recorded count follows it.
  // Restoring the saved value keeps later tests unaffected.
  omp_set_num_threads(3);
  d.RecordThreadCount();
  EXPECT_EQ(d.threadCount, 3);
  omp_set_num_threads(saved);
  d.RecordThreadCount();
  EXPECT_EQ(d.threadCount, saved);
}

TEST(MEMData, ThreadCountFitsTheWorkUnlessTheUserChoseOne) {
  // The environment value is saved and unset so the work-based choice applies, and it is put back
  // at the end only if it was set.
  const char* user = std::getenv("OMP_NUM_THREADS");
  const std::string saved = user != nullptr ? user : "";
  unsetenv("OMP_NUM_THREADS");
  const int team = omp_get_max_threads();
  struct Case {
    int grid[3];
    int operators;
    int reflections;
    int expected;  // 0: the whole team
  } cases[] = {
      {{46, 46, 28}, 16, 153, 1},     // the example: a cycle's voxel work is a tenth of a millisecond
      {{48, 48, 48}, 192, 11, 1},     // F m -3 m, direct summation of a few reflections
      {{128, 128, 128}, 1, 7000, 0},  // P 1: milliseconds per cycle
      {{256, 256, 256}, 4, 50000, 0},
  };
  for (const Case& c : cases) {
    MEMData3D d;
    for (int k = 0; k < 3; ++k) d.grid[k] = c.grid[k];
    // Each case varies the grid voxels, the number of operators and the number of reflections,
    // which the expected counts depend on.
    for (int o = 0; o < c.operators; ++o) d.cell.operators.Add(new Matrix4D);
    d.nIsolated = c.reflections;
    d.fRealFactor = 2;
    d.RecordThreadCount();
    // The expected count is the case's value capped by the team, or the whole team when it is 0,
    // so the test holds on machines with few cores.
    EXPECT_EQ(d.threadCount, c.expected == 0 ? team : std::min(c.expected, team)) << c.grid[0];
    // The recorded count is the work-based count from ThreadsForWork, capped by the team size.
    EXPECT_EQ(d.threadCount, std::min(team, d.ThreadsForWork()));
    // A count the user set is the team's, whatever the work.
    setenv("OMP_NUM_THREADS", std::to_string(team).c_str(), 1);
    d.RecordThreadCount();
    EXPECT_EQ(d.threadCount, team);
    unsetenv("OMP_NUM_THREADS");
  }
  if (user != nullptr) setenv("OMP_NUM_THREADS", saved.c_str(), 1);
}

namespace {

// An analysis whose reflection preparation changes the counts, as the
// symmetry expansion and the Patterson completion do.
class CountingData : public MEMData3D {
 public:
  // Counts that PrepareReflections copies into the base members, set by each case before
  // allocation.
  int forbidden = 0, isolated = 0, grouped = 0, groups = 0, unobserved = 0;
  // Counts calls so the test can check that AllocateWorkArrays runs preparation exactly once.
  int prepared = 0;
  void PrepareReflections() override {
    ++prepared;
    nForbidden = forbidden;
    nIsolated = isolated;
    nGroupedRefl = grouped;
    nGroups = groups;
    nUnobserved = unobserved;
  }
};

// True when the address is a multiple of 16.
bool Aligned16(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 16 == 0; }

// Reads every element: under the address sanitizer a short array fails here.
bool AllZero(const double* a, int n) {
  for (int i = 0; i < n; ++i)
    if (a[i] != 0.0) return false;
  return true;
}

}  // namespace

TEST(MEMData, WorkArraysFollowTheCountsAfterPreparation) {
  struct Case {
    int forbidden, isolated, grouped, groups, unobserved;
  } cases[] = {
      {0, 5, 0, 0, 0},   // MEM(F), no groups, nothing unobserved: dSdF and dCdF alike
      {0, 5, 4, 2, 3},   // groups and unobserved reflections
      {7, 5, 0, 0, 11},  // MEM(I): forbidden reflections first
      {0, 0, 0, 0, 0},   // an empty list
  };
  for (const Case& c : cases) {
    CountingData d;
    d.nIsolated = 999;  // stale counts from the reader are replaced by the preparation
    d.forbidden = c.forbidden;
    d.isolated = c.isolated;
    d.grouped = c.grouped;
    d.groups = c.groups;
    d.unobserved = c.unobserved;
    // AllocateWorkArrays is expected to call PrepareReflections and size its arrays from the
    // counts it leaves.
    d.AllocateWorkArrays();
    EXPECT_EQ(d.prepared, 1);
    // The observed count is forbidden + isolated + grouped, and the unobserved ones come on top.
    // For {0,5,4,2,3} that is nObs 9 and nAll 12, the lengths checked for dCdF and dSdF.
    const int nObs = c.forbidden + c.isolated + c.grouped;
    const int nAll = nObs + c.unobserved;
    for (int k = 0; k < 2; ++k) {
      // Both arrays of each pair exist even for the all-zero case.
      ASSERT_NE(d.dSdF[k], nullptr);
      ASSERT_NE(d.dCdF[k], nullptr);
      EXPECT_TRUE(Aligned16(d.dSdF[k]));
      EXPECT_TRUE(Aligned16(d.dCdF[k]));
      EXPECT_TRUE(AllZero(d.dSdF[k], nAll));
      EXPECT_TRUE(AllZero(d.dCdF[k], nObs));
    }
    // groupMultiplicity has one entry per group, each starting at zero.
    EXPECT_EQ(d.groupMultiplicity.size(), static_cast<std::size_t>(c.groups));
    if (c.groups == 0) {
      EXPECT_EQ(d.groupFobs, nullptr);
      EXPECT_EQ(d.groupFcalc, nullptr);
      EXPECT_EQ(d.groupInvSigma, nullptr);
      EXPECT_TRUE(d.groupMemberCount.empty());
    } else {
      for (double* a : {d.groupFobs, d.groupFcalc, d.groupInvSigma}) {
        ASSERT_NE(a, nullptr);
        EXPECT_TRUE(Aligned16(a));
        a[c.groups - 1] = 1.0;  // writable to its last element
      }
      for (int m : d.groupMultiplicity) EXPECT_EQ(m, 0);
    }
  }
}

TEST(MEMData, WorkArraysCanBeMadeAgain) {
  CountingData d;
  d.isolated = 3;
  d.groups = 1;
  d.grouped = 2;
  d.AllocateWorkArrays();
  // Index 4 is the last element of the first dSdF, whose length is 3 + 2 = 5. After reallocating
  // with 10 isolated reflections, all 10 must be fresh zeros and the group arrays gone.
  d.dSdF[0][4] = 5.0;
  d.isolated = 10;
  d.groups = 0;
  d.grouped = 0;
  d.AllocateWorkArrays();
  EXPECT_TRUE(AllZero(d.dSdF[0], 10));
  EXPECT_EQ(d.groupFobs, nullptr);
  EXPECT_TRUE(d.groupMultiplicity.empty());
}

// The thread state of the FFT library outlives every analysis object: plans
// made after one was destroyed still work.
TEST(MEMData, FFTPlansWorkAfterAnAnalysisIsDestroyed) {
  { MEMData3D first; }
  // The second analysis is built after the first is destroyed, and the plan below is made while it
  // lives.
  MEMData3D second;
  const int n = 6;
  double* in = fftw_alloc_real(n * n * n);
  // A real-to-complex 3D transform of n³ values keeps n·n·(n/2+1) coefficients, which is 6·6·4 =
  // 144 here.
  fftw_complex* out = fftw_alloc_complex(n * n * (n / 2 + 1));
  fftw_plan plan = fftw_plan_dft_r2c_3d(n, n, n, in, out, FFTW_ESTIMATE);
  ASSERT_NE(plan, nullptr);
  for (int i = 0; i < n * n * n; ++i) in[i] = std::sin(0.37 * i) + 0.01 * i;
  // One coefficient by direct summation, with FFTW's sign convention.
  const int h = 1, k = 2, l = 3;
  std::complex<double> expected = 0.0;
  for (int x = 0; x < n; ++x)
    for (int y = 0; y < n; ++y)
      for (int z = 0; z < n; ++z) {
        // FFTW's forward transform uses exp(−2πi(hx+ky+lz)/n) on row-major data with z fastest,
        // matching the index in[(x*n+y)*n+z].
        const double phase = -2.0 * M_PI * (h * x + k * y + l * z) / n;
        expected += in[(x * n + y) * n + z] * std::polar(1.0, phase);
      }
  fftw_execute(plan);
  // Coefficient (h,k,l) sits at (h*n + k)*(n/2+1) + l, and l = 3 lies within the kept range 0 to
  // 3.
  const fftw_complex& got = out[(h * n + k) * (n / 2 + 1) + l];
  EXPECT_NEAR(got[0], expected.real(), 1e-9);
  EXPECT_NEAR(got[1], expected.imag(), 1e-9);
  // The plan and buffers are freed with FFTW's own functions, since they came from FFTW's
  // allocators.
  fftw_destroy_plan(plan);
  fftw_free(in);
  fftw_free(out);
}
