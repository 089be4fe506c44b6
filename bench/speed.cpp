// The iteration against its floor, in one process: for each grid, space
// group and thread count, the bare FFTW r2c + c2r pair (same flags, same
// threads as the analysis's plans), one ZSPA cycle of the program, its
// phases and their ratio.
//
//   orva_speed table [--grids 64,128,90x90x120] [--groups 1,2,19,225]
//                    [--threads 1,2,0] [--fft-threads same|fastest]
//                    [--seconds S]
//   orva_speed fft N1xN2xN3 THREADS     the bare pair alone, for scaling tables
//
// Thread count 0 stands for the runtime's team size. The transforms use at
// most the row's thread count, or with --fft-threads fastest the fastest
// count of the whole team (as a run does); "fit T" is the count a run would
// take for the slices. The data sets are made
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

// The analysis of the data set, prepared for ZSPA in FFT mode with T
// threads for the slices and at most T for the transforms.
std::unique_ptr<MEMData3D> Prepare(const std::string& path, int threads, int fftLimit, int* fitted) {
  auto d = std::make_unique<MEMData3D>();
  d->condition.dataFileName = path;
  d->condition.fileType = kFileMem;
  d->condition.algorithm = 0;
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
  // As in RunZSPA: each cycle's gradient reaches the slices in the next
  // trial's region (the "gradient" phase is then part of "trial").
  d->deferGradientGather = true;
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

// One kind of iteration of the table: its name and one call of it on a
// prepared analysis. (The L-BFGS evaluation and iteration join this list.)
struct Iteration {
  const char* name;
  void (*run)(MEMData3D& d);
};

const Iteration kIterations[] = {
    {"ZSPA cycle",
     [](MEMData3D& d) {
       if (d.ZSPATrial(1e-4)) d.ZSPAAccept();
     }},
};

int Table(const std::vector<Grid>& grids, const std::vector<int>& groups, const std::vector<int>& threads,
          bool fastestFFT, double seconds) {
  const int team = omp_get_max_threads();
  char dir[] = "/tmp/orva_speed_XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  std::printf("| grid | group | nasym | refl. | fit T | T | FFT T | iteration | t_fft ms | t_iter ms | ratio | trial | "
              "load | r2c | read F | constr. | scatter | c2r | gradient |\n");
  std::printf("|---|---|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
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
          auto d = Prepare(path, T, fastestFFT ? 0 : -1, &fitted);
          if (d == nullptr) {
            std::fprintf(stderr, "the data set of group %d could not be read\n", group);
            continue;
          }
          BarePair pair(use.n, d->fftThreadCount);
          double phases[MEMData::kPhaseCount] = {};
          auto iteration = [&d, &kind] { kind.run(*d); };
          auto bare = [&pair] { pair.Run(); };
          const int kIter = Repetitions(iteration, seconds / 5.0), kFFT = Repetitions(bare, seconds / 5.0);
          // Batches of both alternate, so that a change of the machine's
          // load falls on both; the ratio is the median of the batches'.
          std::vector<double> tIter, tFFT, ratio;
          d->phaseTimes = phases;
          for (int b = 0; b < 5; ++b) {
            tFFT.push_back(Batch(bare, kFFT));
            tIter.push_back(Batch(iteration, kIter));
            ratio.push_back(tIter.back() / tFFT.back());
          }
          d->phaseTimes = nullptr;
          const double calls = 5.0 * kIter;
          std::printf("| %dx%dx%d | %s | %d | %d | %d | %d | %d | %s | %.3f | %.3f | %.2f |", use.n[0], use.n[1],
                      use.n[2], GroupName(group), d->nasym, d->ObservedCount() + d->nUnobserved, fitted,
                      d->threadCount, d->fftThreadCount, kind.name, 1e3 * Median(tFFT), 1e3 * Median(tIter),
                      Median(ratio));
          for (double p : phases) std::printf(" %.3f |", 1e3 * p / calls);
          std::printf("\n");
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
  if (argc >= 2 && std::strcmp(argv[1], "table") == 0) {
    if (!LoadSpaceGroupDatabase()) return 1;
    std::vector<Grid> grids = ParseGrids("64,128,192,256,90x90x120");
    std::vector<int> groups = {1, 2, 19, 225};
    std::vector<int> threads = {1, 2, 0};
    double seconds = 1.0;
    bool fastestFFT = false;
    for (int i = 2; i + 1 < argc; i += 2) {
      if (std::strcmp(argv[i], "--grids") == 0) grids = ParseGrids(argv[i + 1]);
      else if (std::strcmp(argv[i], "--groups") == 0) groups = ParseList(argv[i + 1]);
      else if (std::strcmp(argv[i], "--threads") == 0) threads = ParseList(argv[i + 1]);
      else if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
      else if (std::strcmp(argv[i], "--fft-threads") == 0) fastestFFT = std::strcmp(argv[i + 1], "fastest") == 0;
    }
    return Table(grids, groups, threads, fastestFFT, seconds);
  }
  std::fprintf(stderr,
               "usage: orva_speed table [--grids 64,128,90x90x120] [--groups 1,2,19,225] [--threads 1,2,0] "
               "[--fft-threads same|fastest] [--seconds S]\n       orva_speed fft N1xN2xN3 THREADS\n");
  return 2;
}
