// The analysis object: every setting, the data set, the grid with its
// per-thread slices, the transform state and the optimiser state of one run.
#pragma once

#include <fftw3.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "crystal/linalg.h"
#include "crystal/object.h"
#include "crystal/unitcell.h"
#include "mem/fit/partialsums.h"
#include "mem/fit/vectormp.h"
#include "mem/grid/threaddata.h"
#include "mem/grid/transforms.h"
#include "mem/input/memcondition.h"
#include "mem/input/readers.h"
#include "mem/output/resultfile.h"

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
  // Returns the number of result files that could not be written, which
  // unwrittenFiles then names.
  virtual int WriteResults() = 0;
  virtual void TransformEntropyGradient() = 0;
  virtual void BackTransformGradient() = 0;
  virtual void SetUpGrid() = 0;

  // Called by every reader as its last step: prepares the reflections, then
  // sizes the per-group and per-reflection arrays from the counts.
  void AllocateWorkArrays();
  // Throws std::logic_error unless the five counts and groupMemberCount
  // describe the reflection list exactly.
  void CheckReflectionCounts() const;
  // Stores the size of the default thread team into threadCount; once the
  // grid is known, at most ThreadsForWork() of them, unless OMP_NUM_THREADS
  // is set.
  void RecordThreadCount();
  // Threads for the per-voxel work of a cycle, estimated from the grid, the
  // operators and the reflections: 1, or kManyThreads (all there are).
  int ThreadsForWork() const;
  static constexpr double kTeamWorkNanoseconds = 300000.0;
  static constexpr int kManyThreads = 4096;
  // The transform cost rule: FFT rather than direct summation for an
  // asymmetric unit of that many voxels (transformOverride decides when set).
  bool FFTIsCheaper(double asymmetricVoxels) const;

  // Densities to calculated structure factors: all = 0 the observed
  // (forbidden, isolated, grouped) reflections, otherwise all of them.
  void ComputeStructureFactors(int all);
  // Its two halves. The first, called by every thread of a region of
  // threadCount threads, puts a * first + b * second of every slice (a *
  // first when second is null) onto the real FFT grid, or into the slices'
  // partial sums (direct summation); when the sources are not rhoTotal,
  // rhoTotal may be overwritten. The second, outside any region, transforms
  // and reads the structure factors.
  void LoadDensitiesInRegion(int all, VectorXD ThreadData::*first, double a, VectorXD ThreadData::*second,
                             double b);
  void StructureFactorsFromLoadedDensities(int all);
  // The multiplicities of the observed reflections, kept from MEM start on
  // so that the per-cycle sums need not visit the records.
  std::vector<double> reflectionMultiplicity;
  // nForbidden + nIsolated + nGroupedRefl, and that plus nUnobserved.
  int ObservedCount() const { return nForbidden + nIsolated + nGroupedRefl; }
  int ReflectionCount() const { return ObservedCount() + nUnobserved; }

  // From the current calculated structure factors: the normalised
  // residuals, CONF, CONG, CONSTR, wCONSTR, RF, wRF, the F000 term, dC/dF
  // of the observed reflections and its norm.
  void EvaluateConstraints();

  // MEM start: weights, grid, transforms, multipliers, optimiser vectors,
  // constraints and cycle 0; t0 is the wall-clock start of the lap.
  void PrepareMEM(double* t0);
  // The chosen optimiser, then the finish; neither when the constraint,
  // not yet met, has no gradient at the start densities.
  void RunMEM();
  // True when the constraint is not met and has no gradient at the start
  // densities (MEM(F) groups only: no group has a calculated value).
  bool StartGradientVanishes();
  void RunZSPA(int maxCycles);
  // One ZSPA trial with lambda: trial densities, their scaling, all
  // structure factors and the constraint. False when a density sum is not
  // finite (the step failed and nothing after the sums was computed).
  bool ZSPATrial(double lambda);
  // An accepted trial: its densities become the base, and the constraint
  // gradient is taken at them.
  void ZSPAAccept();
  // While deferGradientGather is set (the ZSPA iteration), BackTransformGradient
  // in FFT mode leaves dC/drho on the real FFT grid and sets gradientOnGrid;
  // the next trial then takes it into the slices in its own region.
  bool deferGradientGather = false;
  bool gradientOnGrid = false;
  // Between ZSPA cycles the trial and base densities are kept unscaled:
  // the densities are these factors (per sign) times the stored values.
  // Scaling them only where they are read saves a pass over the voxels in
  // every cycle. Outside RunZSPA both are 1.
  double trialScale[2] = {1.0, 1.0};
  double baseScale[2] = {1.0, 1.0};
  // Applies both factors to the stored values (and forms rhoTotal and the
  // density sums).
  void ApplyZSPAScales();
  // Final statistics and the result files.
  void FinishMEM();
  // densitySum from the current densities of the slices.
  void UpdateDensitySums();
  // The generalized entropy of every slice from the variables R in the base
  // vectors, f' into the parts of g; mode 0 also the structure factors,
  // both modes the constraint. Mode -1 leaves dS/drho in rhoTotal and the
  // densities in rhoPlus and rhoMinus; mode 0 leaves those two as they were.
  void EvaluateObjective(int mode);
  // f' at the current densities into g and rhoTotal, for the transform of
  // the finish (through EvaluateObjective(-1) once the base vectors hold the
  // L-BFGS variables).
  void EvaluateEntropyGradient();
  // True while the base vectors hold R = sqrt(m rho) rather than densities.
  bool variablesHoldRoots = false;
  // Slice t's part of g for one sign.
  double* GradientPart(int t, bool minus);

  // L-BFGS (lbfgsdriver.cpp, rootsearch.cpp).
  // The optimisation over R = sqrt(m rho) with its multiplier updates.
  void RunLBFGS();
  // step >= 0: Q into objective; step <= 0: dQ/dR / 8 into g, from the last
  // Q evaluation at the same point. Returns objective.
  double Evaluate(double step);
  // dQ/dR / 8 into g from the f' values that the last Q evaluation left there.
  void ComputeGradient();
  // Once per accepted iteration (k of the minimiser's current run): 1, -1,
  // -997 or 0, with the cycle block printed.
  int OnLBFGSProgress(double xnorm, double gnorm, double step, int k);
  // After a stop with status -1: densities scaled to F000+ and F000-, mu1
  // and mu2 half-way to the cell means of f', the weights refitted when
  // automatic.
  void RescaleToTotals();
  // F(lambda) of the root search for a restart's start multiplier.
  double LambdaEquation(double lambda);
  // g kept across the intermediate result files (shaped once).
  VectorXDMP savedGradient;

  // Weighting and Wilson statistics (weighting.cpp).
  // Fits scale K and isotropic B from the observed intensities and the
  // composition, sets F000+ and sumZ2, and puts the observations on the
  // absolute scale (mep data keep theirs).
  void WilsonPlot();
  // W = W(d) m^C D for the forbidden, isolated and grouped reflections, group
  // members sharing their mean, D making the mean over isolated reflections
  // and groups 1. Returns (and stores) meanWOverSigma2.
  double ApplyReflectionWeights();
  // First exponential-weight parameters from the fall-off of |Fo|.
  void FitInitialWeightParameters();
  // New exponential-weight parameters from the fall-off of sigma |dS/dF|,
  // then reweighs.
  void RefitWeightsFromEntropyGradient();
  // Refit keeping one x-term: column x (e = 1.0) or x^0.5 (other e) of the
  // refit's design, plus the constant.
  void RefitWeightSingleTerm(const MatrixDD& design, const VectorXD& y, double e);

  // The lattice parameters with the cell volume, and the reflection counts:
  // the blocks that the grid set-up prints and the report repeats.
  void PrintLattice(std::FILE* f) const;
  void PrintReflectionCounts(std::FILE* f) const;

  // The d-spacing table of the report: binStats rows of half-overlapping
  // bins 0.1 wide in (1/2d)^2 over the isolated and grouped reflections.
  void BinStatistics();

  // Threads for a loop over n reflections: the team for long loops, one
  // thread below kParallelReflections (a fraction of a millisecond of
  // work), where waking the team costs more than the loop, and on a busy
  // machine far more. (Only two team sizes, 1 and threadCount, are used:
  // the runtime takes far longer to start a team of another size.)
  static constexpr int64_t kParallelReflections = 32768;
  int ReflectionThreads(int64_t n) const { return n >= kParallelReflections ? std::max(threadCount, 1) : 1; }

  // Runs f on every slice in a parallel region of the recorded team size;
  // slice t goes to thread t, and a smaller team still does every slice.
  template <class F>
  void ForEachSlice(F f) {
    const int T = threadData.Size();
#pragma omp parallel for schedule(static, 1) num_threads(threadCount)
    for (int t = 0; t < T; ++t) f(*threadData.Get<ThreadData>(t));
  }
  // ForEachSlice for sums: f(slice, t, sums) adds into the N sums of slice
  // t, and the slices' sums are added in slice order, so that the totals
  // are the same run after run.
  template <int N, class F>
  std::array<double, N> SumOverSlices(F f) {
    const int T = threadData.Size();
    PartialSums<N> sums(T);
#pragma omp parallel for schedule(static, 1) num_threads(threadCount)
    for (int t = 0; t < T; ++t) f(*threadData.Get<ThreadData>(t), t, sums[t]);
    return sums.Totals();
  }
  // Direct summation: store(r, re, im) receives the slices' partial sums of
  // the first n reflections, added in slice order (reproducible), the
  // imaginary parts only for complex structure factors.
  template <class Store>
  void SumSlicePartials(int n, Store store) {
    const int T = threadData.Size();
#pragma omp parallel for schedule(static) num_threads(ReflectionThreads(n))
    for (int r = 0; r < n; ++r) {
      double re = 0.0, im = 0.0;
      for (int t = 0; t < T; ++t) {
        const ThreadData* slice = threadData.Get<ThreadData>(t);
        re += slice->fAccR[r];
        if (fRealFactor == 1) im += slice->fAccI[r];
      }
      store(r, re, im);
    }
  }
  // ForEachSlice, called from every thread of an enclosing region.
  template <class F>
  void ForEachSliceInRegion(F f) {
    const int T = threadData.Size();
#pragma omp for schedule(static, 1)
    for (int t = 0; t < T; ++t) f(*threadData.Get<ThreadData>(t));
  }

  // Phases of an iteration, timed on the wall clock while phaseTimes
  // points to kPhaseCount accumulators (benchmarks; null in a run). The
  // time since the previous mark is added to the phase that ends.
  enum Phase {
    kPhaseTrial,        // ZSPA trial densities and their sums
    kPhaseLoad,         // densities, scaled, onto the FFT grid (or DFT partial sums)
    kPhaseForward,      // r2c transform
    kPhaseRead,         // structure factors from the transform
    kPhaseConstraints,  // residuals, constraint and dC/dF
    kPhaseScatter,      // dC/dF onto the half-complex grid
    kPhaseBackward,     // c2r transform
    kPhaseGradient,     // dC/drho into the slices
    kPhaseCount
  };
  double* phaseTimes = nullptr;
  void StartPhases() {
    if (phaseTimes != nullptr) phaseMark = omp_get_wtime();
  }
  void MarkPhase(Phase p) {
    if (phaseTimes == nullptr) return;
    const double now = omp_get_wtime();
    phaseTimes[p] += now - phaseMark;
    phaseMark = now;
  }
  // From within a region, right after a barrier: the master marks.
  void MarkPhaseInRegion(Phase p) {
    if (phaseTimes != nullptr && omp_get_thread_num() == 0) MarkPhase(p);
  }
  double phaseMark = 0.0;
  // Objective evaluations of the run (ZSPA trials, L-BFGS values), for the
  // benchmarks.
  int64_t evaluations = 0;

  // The members by the step of a run that sets them (docs/architecture.md).

  // ---- Conditions (input/: condition file, dialogue or zbq header) ----
  MEMCondition condition;

  // ---- Data set (input/: readers, reflection preparation) ----
  // Title (79 characters at most)
  char title[80] = {};
  // Cells: the analysis cell (the Patterson group in MEM(I) mode) and the
  // crystal's own
  UnitCell cell;
  UnitCell crystalCell;
  // Composition, and where it was given (the conditions, a header or the
  // data set: one of them, never their sum)
  ObjList elements;
  std::vector<double> elementCounts;
  std::string compositionSource;
  // F000+ and F000-
  double f000[2] = {0.0, 0.0};
  // The line of a header that gave F000 (F000^2 in MEM(I)), for messages;
  // empty when none did.
  std::string f000Source;
  // Grid divisions, from the data set or the resolution, and the volume of a
  // voxel: cell volume / (n1 n2 n3)
  GridDivisions grid;
  double voxelVolume = 0.0;
  // The reflection list in the order forbidden, isolated, grouped (group by
  // group), unobserved, with its counts
  ObjList reflections;
  int nForbidden = 0;
  int nIsolated = 0;
  int nGroupedRefl = 0;
  int nGroups = 0;
  int nUnobserved = 0;
  // Per group: members, observed value and its inverse uncertainty
  std::vector<int> groupMemberCount;
  double* groupFobs = nullptr;
  double* groupInvSigma = nullptr;
  // Symmetry factors
  int centringMultiplicity = 1;
  int fRealFactor = 1;

  // ---- Grid and transforms (grid/) ----
  // The slices, one per thread, and the team that runs them
  ObjList threadData;
  int threadCount = 1;
  int nvox = 0;
  int nasym = 0;
  int nOperators = 0;
  double** voxelPointers = nullptr;  // AlignedNew storage
  bool useFFT = false;
  // -1: the cost rule chooses; 0: direct summation; 1: FFT (for comparisons).
  int transformOverride = -1;
  FFTWOwned<double*> fftReal;
  FFTWOwned<fftw_complex*> fftComplex;
  int fftRealCount = 0;
  int fftComplexCount = 0;
  FFTWOwned<fftw_plan> planR2C;
  FFTWOwned<fftw_plan> planC2R;
  // Threads of the plans: FFTThreadsFor the slices' count (with one thread
  // for the slices, the team's, at most fftThreadLimit unless that is 0).
  int fftThreadCount = 1;
  int fftThreadLimit = 0;
  // Makes both plans on the allocated FFT buffers (whose contents it may
  // set). Throws std::bad_alloc when FFTW makes no plan.
  void MakeFFTPlans();
  // With long runs of representatives the densities reach the FFT grid by
  // runs, and voxelPointers is not made.
  std::vector<DensityRun> densityRuns;
  // The runs of the cells' representatives (index: per voxel, its
  // representative's number; firsts: the slices' first numbers and nasym);
  // left empty when they are short.
  void FindDensityRuns(const int32_t* index, const std::vector<int>& firsts);
  std::vector<FFTIndexEntry> fftIndexMap;
  // Start of each run of equal grid cells in fftIndexMap, and its end.
  std::vector<int64_t> fftIndexRuns;
  // Per reflection of the list, where its F is read (FFT mode); made when
  // the map is built, or on first use.
  std::vector<FFTReadEntry> fftReadMap;
  void UpdateFFTReadMap();

  // ---- Fit (fit/: weights, constraints, entropy, optimisers) ----
  // Mean W / sigma^2 of the observed reflections (the weighting)
  double meanWOverSigma2 = 0.0;
  // C2 .. C16 and the constraint values
  ObjList constraints;
  double wconstr = 0.0;
  double constr = 0.0;
  double f000Term = 0.0;
  // Per group and per reflection: group multiplicities and calculated
  // values, dS/dF and dC/dF
  std::vector<int> groupMultiplicity;
  double* groupFcalc = nullptr;
  double* dSdF[2] = {nullptr, nullptr};
  double* dCdF[2] = {nullptr, nullptr};
  // Totals and entropies
  double densitySum[2] = {0.0, 0.0};
  double entropy[2] = {0.0, 0.0};
  double objective = 0.0;
  double gradRms = 0.0;
  double lambdaTargets[2] = {0.0, 0.0};
  double lambda1 = 0.0;
  // Optimiser vectors: variables and gradient
  VectorXDMP x;
  VectorXDMP g;
  // The Lagrange multipliers {1/lambda, mu1, mu2}.
  VectorXD multipliers;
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
  // How the iteration ended, set by the optimiser: the report's verdict
  // (the constraints are satisfied only after the optimiser's own
  // convergence test) and the console's last line. runEndCycle is the cycle
  // at which it ended, the report's number of cycles.
  enum class RunEnd {
    kNoOptimiser,  // no optimiser was run (an algorithm other than 0 and 1)
    kNoGradient,   // the constraint has no gradient at the start densities
    kConverged,    // the optimiser's convergence test held
    kCycleLimit,   // max_cycles was reached first
    kNoStep,       // L-BFGS: no step could be taken
    kNoProgress,   // L-BFGS: CONSTR no longer fell as lambda grew
    kRejections,   // ZSPA: too many steps in a row were rejected
    kNotFinite,    // CONSTR became not a number
  };
  RunEnd runEnd = RunEnd::kNoOptimiser;
  int runEndCycle = 0;
  // Set while the intermediate result files of an L-BFGS run are written:
  // the run goes on, and the report says so.
  bool intermediateResults = false;
  // The console's last line: how the run ended.
  std::string DescribeRunEnd() const;

  // ---- Finish and result files (output/) ----
  // Final moments
  double cn[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  int cnOrders[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<EpsHistogram> epsHistogram;
  // Statistics per d-spacing bin
  MatrixDD binStats;
  // Result files that the latest WriteResults could not write, and which
  // (with the system's error number).
  int unwrittenResults = 0;
  struct UnwrittenFile {
    std::string path;
    int error;
  };
  std::vector<UnwrittenFile> unwrittenFiles;
  // Every result file of the latest WriteResults with what it holds after
  // it: that write's results, or what it held before (all of them do, when
  // a file could not be written).
  std::vector<ResultFileSet::Target> resultTargets;
  // The cycle of this run's latest L-BFGS intermediate write that replaced
  // every result file, -1 when none did or a later write replaced only some.
  int lastWholeWriteCycle = -1;
  // What it was when the latest write began: the cycle whose results the
  // files that write kept hold (-1: an earlier run's, or more than one write's).
  int keptWriteCycle = -1;
  // What the latest write left in place, as a sentence for the console:
  // which files hold its results and which were kept (and from which write).
  std::string DescribeResultTargets() const;
  // Timers and the lap timer
  int prepMillis = 0;
  int memMillis = 0;
  void (*lapTimer)(double* t0, int* millis) = nullptr;
  double* lapStart = nullptr;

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

  // Data-set readers. ReadZbqFile reads a header and names the reflection
  // file; every reader reports its failures itself and returns false.
  bool ReadZbqFile(const std::string& path);
  bool ReadMemFile(const std::string& path);
  bool ReadFosFile(const std::string& path);
  bool ReadFcfFile(const std::string& path);
  bool ReadBayMEMFile(const std::string& path);
  bool ReadFfoFile(const std::string& path);
  bool ReadHklFile(const std::string& path);
  // The ffo and hkl readers' end: the observed reflections (parts.isolated)
  // and the weak ones (parts.unobserved) expanded in the crystal's group,
  // the observed ones grouped by d within deltaD, then FinishReading.
  bool GroupReflectionsByD(ReflectionCollector& parts);
  // MEM(I) after reading: F000^2 and the Wilson scale from the composition
  // or the F000 given, with a line where the two disagree or one goes unused.
  void SettleIntensityF000();
  // The metric from the cell parameters, the grid from the resolution when
  // it is not given in full, and voxelVolume. False, with a message, when
  // the grid cannot be derived.
  bool SetUpMetricAndGrid();
  // The common end of every reader: the list and its counts from the
  // collected parts, the metric, the grid from the resolution when the data
  // set gives none (or only part of one), voxelVolume, the work arrays (and
  // so the reflection preparation) and the group values. False, with a
  // message, when no observed reflection remains.
  bool FinishReading(ReflectionCollector& parts);
  // Group values and their inverse uncertainties as read, one per entry of
  // groupMemberCount; the preparation keeps them in step when it drops a
  // group, and FinishReading copies them into groupFobs and groupInvSigma.
  std::vector<double> readGroupFobs;
  std::vector<double> readGroupInvSigma;

  // The grid set-up for the given operator list (the cell's, or the
  // Patterson group's in MEM(I) mode), without the header print.
  void SetUpGridWithOperators(const ObjList& operators);
  // Warns of observed reflections on or beyond half the grid on any axis,
  // with their number and the smallest grid the operators fit that holds
  // them all.
  void WarnOfReflectionsBeyondHalfTheGrid(const ObjList& operators);
  // dS/dF of the observed reflections from the per-voxel values in the
  // slices' rhoTotal, scaled by 1/nvox.
  void TransformGradientToDSdF();

  // The result files, each 0 when written, otherwise (after "Failed to
  // write <path>") the system's error number: the density grid file, the
  // text report, the distribution (_eps.raw), feedback (.fba) and Superflip
  // input (.input) files. Written into set, whose Commit puts them in place,
  // or alone when set is null.
  int WritePgridFile(ResultFileSet* set = nullptr);
  int WriteReport(ResultFileSet* set = nullptr);
  int WriteDistributionFile(ResultFileSet* set = nullptr);
  int WriteFeedbackFile(ResultFileSet* set = nullptr);
  int WriteSuperflipInput(ResultFileSet* set = nullptr);
  std::string SuperflipInputFileName() const;
  // A result file of the run and its writer.
  struct ResultFileWriter {
    std::string path;
    int (MEMData3D::*write)(ResultFileSet* set);
  };
  // The result files of the run in the order they are written, those that
  // are declined or belong to the other mode left out: the one list that
  // the start's probe and WriteResults go through.
  std::vector<ResultFileWriter> ResultFiles() const;
  // The files of ResultFiles, each tried before the analysis spends its
  // cycles: the number that cannot be written, each reported with "Failed
  // to write <path>: <the system's reason>".
  int ProbeResultFiles() const;
  // Prior densities from the stem + "_prior.pgrid", start densities from
  // the stem + ".pgrid"; a missing, damaged or mismatched file leaves the
  // flat values, with a message, and turns its setting (usePrior, restart) off.
  void ReadPriorDensities();
  void ReadRestartDensities();
  // The priors become the start densities (a run without a restart).
  void StartFromPriorDensities();

 private:
  // MEM(I): crystalCell takes the crystal's group, cell its Patterson group.
  void SetUpPattersonGroup();
  // Expands the list by the cell's operators; reflections absent in its
  // group leave the list, and the counts and groups are made to match.
  void RemoveAbsentReflections();
};

// The default title of an analysis.
inline constexpr const char* kDefaultTitle = "MEM data calculated by ORVA.";
