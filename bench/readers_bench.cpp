// Reading a mem data set of about a million reflections (MEM(F), P -1), a
// mep data set whose MEM(I) preparation generates about as many (P 21/c on a
// large grid), a CIF reflection file of about a million rows (MEM(F), P -1)
// and an hkl file of about a million unmerged measurements grouped by d
// (P 21/c): the readers, the grouping and the preparation must stay linear.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "crystal/element.h"
#include "crystal/paths.h"
#include "crystal/spacegroup.h"
#include "mem/input/messages.h"
#include "mem/input/readers.h"
#include "mem/memdata.h"

namespace {

struct DataFiles {
  ~DataFiles() {
    std::remove(mem.c_str());
    std::remove(mep.c_str());
    std::remove(fcf.c_str());
    std::remove(hkl.c_str());
    rmdir(directory.c_str());
  }
  std::string directory;
  std::string mem;
  std::string mep;
  std::string fcf;
  std::string hkl;
  int memReflections = 0;
  int fcfRows = 0;
  int hklLines = 0;
};

// One hemisphere of the index box |h|, |k|, |l| <= limit (h > 0 or the
// first non-zero index positive), as isolated reflections.
int WriteReflections(std::FILE* f, int limit, bool intensities) {
  int n = 0;
  for (int h = 0; h <= limit; ++h)
    for (int k = -limit; k <= limit; ++k)
      for (int l = -limit; l <= limit; ++l) {
        if (h == 0 && (k < 0 || (k == 0 && l <= 0))) continue;
        const double v = 100.0 / (1.0 + h * h + k * k + l * l);
        std::fprintf(f, "%4d%4d%4d %12.5f %12.5f %10.5f\n", h, k, l, intensities ? v * v : v, 0.0, 0.05);
        ++n;
      }
  return n;
}

const DataFiles& Files() {
  static DataFiles files = [] {
    DataFiles d;
    char pattern[] = "/tmp/orva_readers_bench_XXXXXX";
    d.directory = mkdtemp(pattern) != nullptr ? pattern : "/tmp";
    InitProgramDirectory("");
    LoadSpaceGroupDatabase();

    d.mem = d.directory + "/big.mem";
    std::FILE* f = std::fopen(d.mem.c_str(), "w");
    std::fprintf(f, "P -1, a million reflections\n10 11 12 80 85 95\nbench\n2 1 0 0 0\n1000 0\n");
    // (2 L + 1)^3 / 2 = 1.0e6 for L = 62.
    const long count = (125L * 125 * 125 - 1) / 2;
    std::fprintf(f, "%ld\n", count);
    d.memReflections = WriteReflections(f, 62, false);
    std::fprintf(f, "0\n0\n");
    std::fclose(f);

    // P 21/c, grid 160 x 160 x 160: the index box |h| <= 79 has about a
    // million reflections unique under P 2/m; a few thousand are data.
    d.mep = d.directory + "/big.mep";
    f = std::fopen(d.mep.c_str(), "w");
    std::fprintf(f, "P 21/c\n20 21 22 90 100 90\nbench\n14 1 160 160 160\nC 80, O 40\n");
    std::fprintf(f, "%ld\n", (21L * 21 * 21 - 1) / 2);
    WriteReflections(f, 10, true);
    std::fprintf(f, "0\n0\n");
    std::fclose(f);

    // LIST 6 rows: h k l F^2 sigma(F^2) Fc phase.
    d.fcf = d.directory + "/big.fcf";
    f = std::fopen(d.fcf.c_str(), "w");
    std::fprintf(f, "data_big\n_exptl_crystal_F_000 1000\nloop_\n _space_group_symop_operation_xyz\n 'x, y, z'\n"
                    " '-x, -y, -z'\n_cell_length_a 10\n_cell_length_b 11\n_cell_length_c 12\n_cell_angle_alpha 80\n"
                    "_cell_angle_beta 85\n_cell_angle_gamma 95\nloop_\n _refln_index_h\n _refln_index_k\n"
                    " _refln_index_l\n _refln_F_squared_meas\n _refln_F_squared_sigma\n _refln_F_calc\n"
                    " _refln_phase_calc\n");
    for (int h = 0; h <= 62; ++h)
      for (int k = -62; k <= 62; ++k)
        for (int l = -62; l <= 62; ++l) {
          if (h == 0 && (k < 0 || (k == 0 && l <= 0))) continue;
          const double v = 100.0 / (1.0 + h * h + k * k + l * l);
          std::fprintf(f, "%4d%4d%4d %12.4f %10.4f %10.4f %7.1f\n", h, k, l, v * v, 0.01 * v, v, (h + k) % 2 ? 180.0 : 0.0);
          ++d.fcfRows;
        }
    std::fclose(f);

    // Each reflection of a P 21/c crystal measured eight times.
    d.hkl = d.directory + "/big.hkl";
    f = std::fopen(d.hkl.c_str(), "w");
    for (int h = 0; h <= 40; ++h)
      for (int k = 0; k <= 40; ++k)
        for (int l = -40; l <= 40; ++l) {
          if ((k == 0 && l % 2 != 0) || (h == 0 && l < 0) || h + k + std::abs(l) == 0) continue;
          const double v = 1.0e4 / (1.0 + h * h + k * k + l * l);
          for (int m = 0; m < 8; ++m) {
            std::fprintf(f, "%4d%4d%4d%8.2f%8.2f%4d\n", m % 2 ? -h : h, k, m % 4 < 2 ? l : -l, v, 0.02 * v + 1.0, m);
            ++d.hklLines;
          }
        }
    std::fprintf(f, "   0   0   0    0.00    0.00   0\n");
    std::fclose(f);
    return d;
  }();
  return files;
}

bool Read(MEMData3D& d, const std::string& path, int type) {
  d.condition.dataFileName = path;
  d.condition.fileType = type;
  // The readers' remarks go nowhere.
  const ReaderMessageSink previous = SetReaderMessageSink([](const std::string&) {});
  const bool ok = d.ReadData();
  SetReaderMessageSink(previous);
  return ok;
}

// Reads path as type into a new analysis per iteration, set up first by
// prepare(d); each analysis read goes to done(d).
template <class Prepare, class Done>
void ReadEach(benchmark::State& state, const std::string& path, int type, Prepare prepare, Done done) {
  for (auto _ : state) {
    MEMData3D d;
    prepare(d);
    if (!Read(d, path, type)) state.SkipWithError("reading failed");
    done(d);
  }
}

void NoSetUp(MEMData3D&) {}

void BM_ReadMem(benchmark::State& state) {
  const DataFiles& files = Files();
  ReadEach(state, files.mem, kFileMem, NoSetUp, [](MEMData3D& d) { benchmark::DoNotOptimize(d.reflections.Size()); });
  state.counters["reflections"] = files.memReflections;
}
BENCHMARK(BM_ReadMem)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ReadMepWithPatterson(benchmark::State& state) {
  int total = 0;
  ReadEach(state, Files().mep, kFileMep, NoSetUp, [&](MEMData3D& d) { total = d.reflections.Size(); });
  state.counters["reflections"] = total;
}
BENCHMARK(BM_ReadMepWithPatterson)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ReadFcf(benchmark::State& state) {
  const DataFiles& files = Files();
  ReadEach(state, files.fcf, kFileFcf, NoSetUp, [](MEMData3D& d) { benchmark::DoNotOptimize(d.reflections.Size()); });
  state.counters["rows"] = files.fcfRows;
}
BENCHMARK(BM_ReadFcf)->Unit(benchmark::kMillisecond)->Iterations(2);

// MEM(I) on a 64^3 grid, the reflections grouped within deltaD; the
// composition (as a zbq header gives it) sets F000.
void BM_ReadHklGroupedByD(benchmark::State& state) {
  const DataFiles& files = Files();
  int groups = 0;
  LoadElementTable();
  ReadEach(
      state, files.hkl, kFileHkl,
      [](MEMData3D& d) {
        d.cell.SetCellParameters(20, 21, 22, 90, 100, 90);
        d.cell.SetSpaceGroupChecked(14, 1);
        for (int& n : d.grid) n = 64;
        d.condition.deltaD = 1.0e-4;
        Composition c;
        ReadComposition(c, "C 80", "bench", true);
        ReadComposition(c, "O 40", "bench", true);
        UseComposition(d, c, "bench");
      },
      [&](MEMData3D& d) { groups = d.nGroups; });
  state.counters["lines"] = files.hklLines;
  state.counters["groups"] = groups;
}
BENCHMARK(BM_ReadHklGroupedByD)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
