// The analysis object: every setting, the data set, the grid with its
// per-thread slices, the transform state and the optimiser state of one run.
#pragma once

#include <fftw3.h>

#include <vector>

#include "crystal/linalg.h"
#include "crystal/object.h"
#include "mem/memcondition.h"
#include "mem/threaddata.h"
#include "mem/vectormp.h"

// One entry of the map from the reflections' equivalents to cells of the
// half-complex FFT grid, through which dC/dF is scattered.
struct FFTIndexEntry {
  int64_t gridIndex;
  int32_t reflection;
  int32_t equivalent;
  int32_t signedCount;  // +-(equivalents x (1 or 2)); negative for a Friedel mate
  double phase[2];      // conj(phi_e) * phi_0
};

// One bin of the histogram of normalised residuals: residuals e with
// floor(10 e + 0.5) = bin.
struct EpsHistogram {
  int32_t bin;
  int32_t count;
};

class MEMData {
 public:
  MEMData();
  virtual ~MEMData();
  MEMData(const MEMData&) = delete;
  MEMData& operator=(const MEMData&) = delete;

  // Reads the data set named by dataFileName according to fileType.
  virtual bool ReadData() = 0;
  // Completes the reflection list after reading, with its counts.
  virtual void PrepareReflections() = 0;
  virtual void BuildFFTIndexMap() = 0;
  // all: 0 = observed reflections only, 1 = all reflections.
  virtual void AccumulateStructureFactors(int all) = 0;
  // Returns the number of result files that could not be written.
  virtual int WriteResults() = 0;
  virtual void TransformEntropyGradient() = 0;
  virtual void BackTransformGradient() = 0;
  virtual void SetUpGrid() = 0;

  // Called by every reader as its last step: prepares the reflections, then
  // sizes the per-group and per-reflection arrays from the counts.
  void AllocateWorkArrays();
  // Stores the size of the default thread team into threadCount.
  void RecordThreadCount();

  // Densities to calculated structure factors: all = 0 the observed
  // (forbidden, isolated, grouped) reflections, otherwise all of them.
  void ComputeStructureFactors(int all);
  // nForbidden + nIsolated + nGroupedRefl, and that plus nUnobserved.
  int ObservedCount() const { return nForbidden + nIsolated + nGroupedRefl; }
  int ReflectionCount() const { return ObservedCount() + nUnobserved; }

  // Runs f on every slice in a parallel region of the recorded team size;
  // slice t goes to thread t, and a smaller team still does every slice.
  template <class F>
  void ForEachSlice(F f) {
    const int T = threadData.Size();
#pragma omp parallel for schedule(static, 1) num_threads(threadCount)
    for (int t = 0; t < T; ++t) f(*threadData.Get<ThreadData>(t));
  }
  // The same, called from every thread of an enclosing region.
  template <class F>
  void ForEachSliceInRegion(F f) {
    const int T = threadData.Size();
#pragma omp for schedule(static, 1)
    for (int t = 0; t < T; ++t) f(*threadData.Get<ThreadData>(t));
  }

  // Settings
  MEMCondition condition;

  // Threads
  ObjList threadData;
  ObjList constraints;
  int threadCount = 1;
  int nasym = 0;

  // Constraint values
  double wconstr = 0.0;
  double constr = 0.0;
  double f000Term = 0.0;
  double meanWOverSigma2 = 0.0;

  // Timers
  int prepMillis = 0;
  int memMillis = 0;

  // Composition
  ObjList elements;
  std::vector<double> elementCounts;

  // Totals and entropies
  double f000[2] = {0.0, 0.0};
  double densitySum[2] = {0.0, 0.0};
  double entropy[2] = {0.0, 0.0};
  double objective = 0.0;
  double gradRms = 0.0;
  double lambdaTargets[2] = {0.0, 0.0};
  double lambda1 = 0.0;

  // Grid
  int grid[3] = {-1, -1, -1};
  int nvox = 0;

  // Reflections
  ObjList reflections;

  // Lap timer
  void (*lapTimer)(double* t0, int* millis) = nullptr;
  double* lapStart = nullptr;

  // Title (79 characters at most)
  char title[80] = {};


  // Statistics per d-spacing bin
  MatrixDD binStats;

  // Group and work arrays
  std::vector<int> groupMultiplicity;
  double* dSdF[2] = {nullptr, nullptr};
  double* groupFobs = nullptr;
  double* groupFcalc = nullptr;
  std::vector<int> groupMemberCount;
  double* groupInvSigma = nullptr;
  std::vector<EpsHistogram> epsHistogram;
  double* dCdF[2] = {nullptr, nullptr};

  // Counts of the reflection list
  int nForbidden = 0;
  int nIsolated = 0;
  int nGroupedRefl = 0;
  int nGroups = 0;
  int nUnobserved = 0;

  // Symmetry factors
  int centringMultiplicity = 1;
  int fRealFactor = 1;
  int nOperators = 0;

  // Optimiser vectors: variables and gradient
  VectorXDMP x;
  VectorXDMP g;
  // The Lagrange multipliers {1/lambda, mu1, mu2}.
  VectorXD multipliers;

  // Transform state
  double** voxelPointers = nullptr;  // AlignedNew storage
  bool useFFT = false;
  // -1: the cost rule chooses; 0: direct summation; 1: FFT (for comparisons).
  int transformOverride = -1;
  double* fftReal = nullptr;
  fftw_complex* fftComplex = nullptr;
  int fftRealCount = 0;
  int fftComplexCount = 0;
  fftw_plan planR2C = nullptr;
  fftw_plan planC2R = nullptr;
  std::vector<FFTIndexEntry> fftIndexMap;
  // Start of each run of equal grid cells in fftIndexMap, and its end.
  std::vector<int64_t> fftIndexRuns;

  // Fit statistics
  double rf = 0.0;
  double wrf = 0.0;
  double conf = 0.0;
  double cong = 0.0;
  double dCdFNorm = 0.0;
  double stationarityRms = 0.0;
  double initialStats[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
  int cycle = 0;
  double rfDenominators[4] = {0.0, 0.0, 0.0, 0.0};

  // Final moments
  double cn[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  int cnOrders[8] = {0, 0, 0, 0, 0, 0, 0, 0};

  // Cell volume / (n1 n2 n3)
  double voxelVolume = 0.0;

 private:
  void FreeWorkArrays();
};

// The analysis of a three-dimensional grid.
class MEMData3D : public MEMData {
 public:
  MEMData3D() = default;
  ~MEMData3D() override = default;

  bool ReadData() override;
  void PrepareReflections() override;
  void BuildFFTIndexMap() override;
  void AccumulateStructureFactors(int all) override;
  int WriteResults() override;
  void TransformEntropyGradient() override;
  void BackTransformGradient() override;
  void SetUpGrid() override;

  // The grid set-up for the given operator list (the cell's, or the
  // Patterson group's in MEM(I) mode), without the header print.
  void SetUpGridWithOperators(const ObjList& operators);
  // dS/dF of the observed reflections from the per-voxel values in the
  // slices' rhoTotal, scaled by 1/nvox.
  void TransformGradientToDSdF();
};

// Thread support of the FFT library, initialised once per process and
// cleaned up at exit (a clean-up invalidates every plan of the process).
void InitFFTThreads();

// The default title of an analysis.
inline constexpr const char* kDefaultTitle = "MEM data calculated by ORVA.";
