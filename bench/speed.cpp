// The iteration against its floor, in one process: for each grid, space
// group and thread count, the bare FFTW r2c + c2r pair (same flags, same
// threads as the analysis's plans), one ZSPA cycle of the program, one
// L-BFGS evaluation (objective and gradient) and one whole L-BFGS
// iteration (line search, gradient and the minimiser's vector work), their
// phases and their ratios to the pair.
//
//   orva_speed table [--grids 64,128,90x90x120] [--groups 1,2,19,225]
//                    [--threads 1,2,0] [--fft-threads same|team]
//                    [--seconds S]
//   orva_speed fft N1xN2xN3 THREADS     the bare pair alone, for scaling tables
//   orva_speed whole FILE.orva          a whole analysis as the program runs
//                                       it: cycles, evaluations, seconds
//
// Thread count 0 stands for the runtime's team size. The transforms take
// the count the program's rule gives for the row's thread count, or with
// --fft-threads team for the whole team (as a run whose slices take one
// thread); "fit T" is the count a run would take for the slices. The data
// sets are made
// here: the unique reflections of the group to 0.8 A in a cell of 12/128 A
// per grid step (the density of the 12 A, 128^3 model), observed values
// drawn at random (a cycle's cost does not depend on them), read through
// the program's own reader.
#include <fcntl.h>
#include <fftw3.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crystal/paths.h"
#include "crystal/platform.h"
#include "crystal/reflection.h"
#include "crystal/spacegroup.h"
#include "crystal/unitcell.h"
#include "mem/input/memcondition.h"
#include "mem/fit/lbfgs.h"
#include "mem/fit/lbfgsdriver.h"
#include "mem/memdata.h"
#include "mem/grid/threaddata.h"

namespace {

constexpr double kStepAngstrom = 12.0 / 128.0;
constexpr double kResolution = 0.8;

struct Grid {
  int n[3];
};

// Standard output goes to /dev/null while it lives (the analysis's set-up
// prints its header and cycle 0).
class Quiet {
 public:
  Quiet() {
    std::fflush(stdout);
    saved_ = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~Quiet() {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_;
};

// A MEM(F) data set of the group on the grid, written to path.
bool WriteDataSet(const std::string& path, int group, const Grid& g) {
  UnitCell cell;
  const float edge[3] = {static_cast<float>(g.n[0] * kStepAngstrom), static_cast<float>(g.n[1] * kStepAngstrom),
                         static_cast<float>(g.n[2] * kStepAngstrom)};
  if (!cell.SetCellParameters(edge[0], edge[1], edge[2], 90.0f, 90.0f, 90.0f) ||
      !cell.SetSpaceGroupChecked(group, 1))
    return false;
  cell.BuildOperators();
  cell.ComputeOrthogonalization(cell.a, cell.b, cell.c, cell.alpha, cell.beta, cell.gamma);
  cell.fractionalization.Assign(cell.orthogonalization, 'I');
  int32_t limits[3];
  for (int k = 0; k < 3; ++k) limits[k] = static_cast<int32_t>(edge[k] / kResolution);
  ObjList list;
  GenerateReflections(list, StructureFactorORVA(), cell.operators, cell.fractionalization, limits);
  const bool centric = cell.centrosymmetric != 0;

  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  std::mt19937 rng(static_cast<unsigned>(group * 1000 + g.n[0]));
  std::normal_distribution<double> normal(0.0, 1.0);
  const double f000 = 1000.0;
  std::vector<std::string> observed, unobserved;
  for (int r = 0; r < list.Size(); ++r) {
    const auto* sf = list.Get<StructureFactor>(r);
    if (sf->invD > 1.0 / kResolution) continue;
    char line[128];
    if (r % 20 == 19) {
      std::snprintf(line, sizeof line, "%4d%4d%4d\n", sf->Index(0), sf->Index(1), sf->Index(2));
      unobserved.emplace_back(line);
      continue;
    }
    const double s2 = sf->invD * sf->invD / 4.0;
    const double amp = 0.3 * f000 * std::exp(-3.0 * s2) * std::fabs(normal(rng)) / std::sqrt(1.0 + list.Size() / 1000.0);
    const double phase = centric ? (normal(rng) < 0.0 ? M_PI : 0.0) : 2.0 * M_PI * std::uniform_real_distribution<double>(0, 1)(rng);
    const double sigma = std::max(0.01 * amp, 0.1);
    std::snprintf(line, sizeof line, "%4d%4d%4d %12.5f %12.5f %10.5f\n", sf->Index(0), sf->Index(1), sf->Index(2),
                  amp * std::cos(phase), centric ? 0.0 : amp * std::sin(phase), sigma);
    observed.emplace_back(line);
  }
  std::fprintf(f, "benchmark data set\n%.5f %.5f %.5f 90 90 90\nrandom values\n%d 1 %d %d %d\n%.4f 0\n%zu\n",
               edge[0], edge[1], edge[2], group, g.n[0], g.n[1], g.n[2], f000, observed.size());
  for (const std::string& l : observed) std::fputs(l.c_str(), f);
  std::fprintf(f, "0\n%zu\n", unobserved.size());
  for (const std::string& l : unobserved) std::fputs(l.c_str(), f);
  return std::fclose(f) == 0;
}

// The analysis of the data set, prepared for the optimiser (0 ZSPA, 1
// L-BFGS) in FFT mode with T threads for the slices and at most T for the
// transforms.
std::unique_ptr<MEMData3D> Prepare(const std::string& path, int algorithm, int threads, int fftLimit, int* fitted) {
  auto d = std::make_unique<MEMData3D>();
  d->condition.dataFileName = path;
  d->condition.fileType = kFileMem;
  d->condition.algorithm = algorithm;
  d->condition.weightD = 0.0;
  d->condition.SetInitialLambda(1e-4);
  Quiet quiet;
  if (!d->ReadData()) return nullptr;
  *fitted = std::min(omp_get_max_threads(), d->ThreadsForWork());
  d->threadCount = threads;
  d->fftThreadLimit = fftLimit < 0 ? threads : fftLimit;
  d->transformOverride = 1;
  static double t0 = 0.0;
  t0 = omp_get_wtime();
  d->PrepareMEM(&t0);
  if (algorithm == 1) {
    StartLBFGSVariables(*d);
  } else {
    // As in RunZSPA: each cycle's gradient reaches the slices in the next
    // trial's region (the "gradient" phase is then part of "trial").
    d->deferGradientGather = true;
  }
  return d;
}

// The bare pair on buffers of its own.
struct BarePair {
  BarePair(const int n[3], int threads) {
    nReal = static_cast<std::size_t>(n[0]) * n[1] * n[2];
    nComplex = static_cast<std::size_t>(n[2]) * n[1] * (n[0] / 2 + 1);
    real = fftw_alloc_real(nReal);
    cplx = fftw_alloc_complex(nComplex);
#pragma omp parallel for schedule(static)
    for (std::size_t i = 0; i < nReal; ++i) real[i] = static_cast<double>(i % 17) * 0.1;
    fftw_plan_with_nthreads(threads);
    r2c = fftw_plan_dft_r2c_3d(n[2], n[1], n[0], real, cplx, FFTW_ESTIMATE);
    c2r = fftw_plan_dft_c2r_3d(n[2], n[1], n[0], cplx, real, FFTW_ESTIMATE);
  }
  ~BarePair() {
    fftw_destroy_plan(r2c);
    fftw_destroy_plan(c2r);
    fftw_free(real);
    fftw_free(cplx);
  }
  void Run() {
    fftw_execute(r2c);
    fftw_execute(c2r);
  }
  std::size_t nReal, nComplex;
  double* real;
  fftw_complex* cplx;
  fftw_plan r2c, c2r;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

// Repetitions of f that take about `seconds`, from one timed call.
template <class F>
int Repetitions(F f, double seconds) {
  const double t0 = omp_get_wtime();
  f();
  const double t = omp_get_wtime() - t0;
  return std::max(1, static_cast<int>(seconds / std::max(t, 1e-6)));
}

// Seconds per call of f over a batch of k calls.
template <class F>
double Batch(F f, int k) {
  const double t0 = omp_get_wtime();
  for (int i = 0; i < k; ++i) f();
  return (omp_get_wtime() - t0) / k;
}

std::vector<int> ParseList(const char* text) {
  std::vector<int> out;
  const char* p = text;
  while (*p != '\0') {
    char* end = nullptr;
    const long v = std::strtol(p, &end, 10);
    if (end == p) break;
    out.push_back(static_cast<int>(v));
    p = *end == ',' ? end + 1 : end;
  }
  return out;
}

bool ParseGrid(const char* text, Grid& g) {
  int n = std::sscanf(text, "%dx%dx%d", &g.n[0], &g.n[1], &g.n[2]);
  if (n == 1) g.n[1] = g.n[2] = g.n[0];
  return (n == 1 || n == 3) && g.n[0] > 0 && g.n[1] > 0 && g.n[2] > 0;
}

std::vector<Grid> ParseGrids(const char* text) {
  std::vector<Grid> out;
  std::string s(text);
  std::size_t p = 0;
  while (p <= s.size()) {
    const std::size_t q = std::min(s.find(',', p), s.size());
    Grid g;
    if (ParseGrid(s.substr(p, q - p).c_str(), g)) out.push_back(g);
    p = q + 1;
  }
  return out;
}

const char* GroupName(int number) {
  switch (number) {
    case 1: return "P 1";
    case 2: return "P -1";
    case 19: return "P 21 21 21";
    case 225: return "F m -3 m";
    default: return "?";
  }
}

// Whole L-BFGS iterations as the driver runs them (m = 6, backtracking),
// at fixed multipliers and without the cycle print, timed from the first
// accepted iteration of a minimiser run to its last, so that the run's
// start (an evaluation and a steepest-descent step) is left out. The phase
// times of that window are added to phases.
class MinimiserClock {
 public:
  // Seconds per iteration over k iterations (fewer when the minimiser stops).
  double Run(MEMData3D& d, int k) {
    d_ = &d;
    limit_ = k;
    seen_ = 0;
    double own[MEMData::kPhaseCount] = {};
    double* outer = d.phaseTimes;
    d.phaseTimes = outer != nullptr ? own : nullptr;
    phases_ = d.phaseTimes;
    LBFGSParameter p;
    p.m = 6;
    p.linesearch = 1;
    p.epsilon = 0.0;
    const LBFGSCallbacks callbacks{Evaluate, Progress, d.threadCount};
    LBFGSMinimize(d.nasym, d.x, d.g, nullptr, this, &p, callbacks, &workspace_);
    d.phaseTimes = outer;
    if (seen_ < 2) return 0.0;
    if (outer != nullptr)
      for (int i = 0; i < MEMData::kPhaseCount; ++i) outer[i] += last_[i] - first_[i];
    return (lastTime_ - firstTime_) / (seen_ - 1);
  }
  // Iterations in the window of the last run.
  int Iterations() const { return std::max(seen_ - 1, 0); }

 private:
  static double Evaluate(void* self, VectorXDMP& x, VectorXDMP& g, int n, double step) {
    return LBFGSEvaluate(static_cast<MinimiserClock*>(self)->d_, x, g, n, step);
  }
  static int Progress(void* self, const VectorXDMP&, const VectorXDMP&, double, double, double, double, int, int,
                      int) {
    auto& c = *static_cast<MinimiserClock*>(self);
    const double now = omp_get_wtime();
    double* snapshot = ++c.seen_ == 1 ? c.first_ : c.last_;
    for (int i = 0; i < MEMData::kPhaseCount; ++i) snapshot[i] = c.phases_ != nullptr ? c.phases_[i] : 0.0;
    (c.seen_ == 1 ? c.firstTime_ : c.lastTime_) = now;
    return c.seen_ > c.limit_ ? 1 : 0;
  }

  MEMData3D* d_ = nullptr;
  int limit_ = 0, seen_ = 0;
  double* phases_ = nullptr;
  double first_[MEMData::kPhaseCount] = {}, last_[MEMData::kPhaseCount] = {};
  double firstTime_ = 0.0, lastTime_ = 0.0;
  LBFGSWorkspace workspace_;
};

// One kind of iteration of the table: its optimiser and the seconds per
// iteration of a batch of k on a prepared analysis (phase times, when
// d.phaseTimes is set, added to it).
struct Iteration {
  const char* name;
  int algorithm;
  double (*batch)(MEMData3D& d, MinimiserClock& clock, int k);
};

const Iteration kIterations[] = {
    {"ZSPA cycle", 0,
     [](MEMData3D& d, MinimiserClock&, int k) {
       return Batch(
           [&d] {
             if (d.ZSPATrial(1e-4)) d.ZSPAAccept();
           },
           k);
     }},
    {"L-BFGS evaluation", 1,
     [](MEMData3D& d, MinimiserClock&, int k) { return Batch([&d] { d.Evaluate(0.0); }, k); }},
    {"L-BFGS iteration", 1, [](MEMData3D& d, MinimiserClock& clock, int k) { return clock.Run(d, k); }},
};

int Table(const std::vector<Grid>& grids, const std::vector<int>& groups, const std::vector<int>& threads,
          bool teamFFT, double seconds) {
  const int team = omp_get_max_threads();
  char dir[] = "/tmp/orva_speed_XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  // "other": the iteration's time outside the phases (the minimiser's own
  // vector work in a whole L-BFGS iteration).
  std::printf("| grid | group | nasym | refl. | fit T | T | FFT T | iteration | t_fft ms | t_iter ms | ratio | trial | "
              "load | r2c | read F | constr. | scatter | c2r | gradient | other |\n");
  std::printf("|---|---|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const Grid& g : grids) {
    for (int group : groups) {
      // Cubic groups need equal divisions: the largest one on every axis.
      Grid use = g;
      if (group >= 195) use.n[0] = use.n[1] = use.n[2] = std::max({g.n[0], g.n[1], g.n[2]});
      const std::string path = std::string(dir) + "/set.mem";
      if (!WriteDataSet(path, group, use)) {
        std::fprintf(stderr, "no data set for group %d\n", group);
        continue;
      }
      for (int requested : threads) {
        const int T = requested > 0 ? std::min(requested, team) : team;
        for (const Iteration& kind : kIterations) {
          int fitted = 0;
          auto d = Prepare(path, kind.algorithm, T, teamFFT ? 0 : -1, &fitted);
          if (d == nullptr) {
            std::fprintf(stderr, "the data set of group %d could not be read\n", group);
            continue;
          }
          BarePair pair(use.n, d->fftThreadCount);
          MinimiserClock clock;
          double phases[MEMData::kPhaseCount] = {};
          auto bare = [&pair] { pair.Run(); };
          // Iterations per batch, from one batch of one (of two for the
          // minimiser: its window needs two accepted iterations).
          const double once = kind.batch(*d, clock, 1);
          const int kIter = std::max(1, static_cast<int>(seconds / 5.0 / std::max(once, 1e-6)));
          const int kFFT = Repetitions(bare, seconds / 5.0);
          // Batches of both alternate, so that a change of the machine's
          // load falls on both; the ratio is the median of the batches'.
          std::vector<double> tIter, tFFT, ratio;
          double calls = 0.0;
          d->phaseTimes = phases;
          for (int b = 0; b < 5; ++b) {
            tFFT.push_back(Batch(bare, kFFT));
            const double t = kind.batch(*d, clock, kIter);
            if (!(t > 0.0)) continue;
            tIter.push_back(t);
            ratio.push_back(tIter.back() / tFFT.back());
            calls += kind.algorithm == 1 && clock.Iterations() > 0 ? clock.Iterations() : kIter;
          }
          d->phaseTimes = nullptr;
          if (tIter.empty()) {
            std::fprintf(stderr, "%s: no iteration could be timed\n", kind.name);
            continue;
          }
          const double tMedian = Median(tIter);
          std::printf("| %dx%dx%d | %s | %d | %d | %d | %d | %d | %s | %.3f | %.3f | %.2f |", use.n[0], use.n[1],
                      use.n[2], GroupName(group), d->nasym, d->ObservedCount() + d->nUnobserved, fitted,
                      d->threadCount, d->fftThreadCount, kind.name, 1e3 * Median(tFFT), 1e3 * tMedian,
                      Median(ratio));
          double phaseSum = 0.0;
          for (double p : phases) {
            std::printf(" %.3f |", 1e3 * p / calls);
            phaseSum += p / calls;
          }
          std::printf(" %.3f |\n", 1e3 * std::max(0.0, tMedian - phaseSum));
          std::fflush(stdout);
        }
      }
      std::remove(path.c_str());
    }
  }
  rmdir(dir);
  return 0;
}

int FFTOnly(const Grid& g, int threads) {
  const int T = threads > 0 ? threads : omp_get_max_threads();
  BarePair pair(g.n, T);
  auto bare = [&pair] { pair.Run(); };
  const int k = Repetitions(bare, 0.2);
  std::vector<double> t;
  for (int b = 0; b < 7; ++b) t.push_back(Batch(bare, k));
  std::printf("%dx%dx%d %d %.4f\n", g.n[0], g.n[1], g.n[2], T, 1e3 * Median(t));
  return 0;
}

// The analysis of a condition file, as the program runs it (its console
// output discarded): "cycles evaluations preparation_s analysis_s".
int Whole(const char* file) {
  if (!LoadSpaceGroupDatabase()) return 1;
  MEMData3D data;
  MEMCondition& condition = data.condition;
  condition.workingDirectory = CurrentDirectory();
  std::string path = file;
  MakeAbsolutePath(path, condition.workingDirectory);
  double preparation = 0.0, analysis = 0.0;
  {
    Quiet quiet;
    if (!condition.ReadConditionFile(path, data) || !data.ReadData()) return 1;
    // (The analysis's own lap timer moves t0.)
    double t0 = omp_get_wtime();
    const double start = t0;
    data.RecordThreadCount();
    data.PrepareMEM(&t0);
    const double prepared = omp_get_wtime();
    preparation = prepared - start;
    data.RunMEM();
    analysis = omp_get_wtime() - prepared;
  }
  std::printf("%d %lld %.3f %.3f\n", data.cycle, static_cast<long long>(data.evaluations), preparation, analysis);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // As the program does, before any thread starts (threads inherit it).
  SetFlushDenormalsToZero();
  InitProgramDirectory(argv[0]);
  fftw_init_threads();
  if (argc >= 4 && std::strcmp(argv[1], "fft") == 0) {
    Grid g;
    if (!ParseGrid(argv[2], g)) return 2;
    return FFTOnly(g, std::atoi(argv[3]));
  }
  if (argc >= 3 && std::strcmp(argv[1], "whole") == 0) return Whole(argv[2]);
  if (argc >= 2 && std::strcmp(argv[1], "table") == 0) {
    if (!LoadSpaceGroupDatabase()) return 1;
    std::vector<Grid> grids = ParseGrids("64,128,192,256,90x90x120");
    std::vector<int> groups = {1, 2, 19, 225};
    std::vector<int> threads = {1, 2, 0};
    double seconds = 1.0;
    bool teamFFT = false;
    for (int i = 2; i + 1 < argc; i += 2) {
      if (std::strcmp(argv[i], "--grids") == 0) grids = ParseGrids(argv[i + 1]);
      else if (std::strcmp(argv[i], "--groups") == 0) groups = ParseList(argv[i + 1]);
      else if (std::strcmp(argv[i], "--threads") == 0) threads = ParseList(argv[i + 1]);
      else if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
      else if (std::strcmp(argv[i], "--fft-threads") == 0) teamFFT = std::strcmp(argv[i + 1], "team") == 0;
    }
    return Table(grids, groups, threads, teamFFT, seconds);
  }
  std::fprintf(stderr,
               "usage: orva_speed table [--grids 64,128,90x90x120] [--groups 1,2,19,225] [--threads 1,2,0] "
               "[--fft-threads same|team] [--seconds S]\n       orva_speed fft N1xN2xN3 THREADS\n"
               "       orva_speed whole FILE.orva\n");
  return 2;
}
