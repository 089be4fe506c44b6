// Reading a mem data set of about a million reflections (MEM(F), P -1) and a
// mep data set whose MEM(I) preparation generates about as many (P 21/c on a
// large grid): the readers and the preparation must stay linear.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "crystal/paths.h"
#include "crystal/spacegroup.h"
#include "mem/memdata.h"

namespace {

struct DataFiles {
  ~DataFiles() {
    std::remove(mem.c_str());
    std::remove(mep.c_str());
    rmdir(directory.c_str());
  }
  std::string directory;
  std::string mem;
  std::string mep;
  int memReflections = 0;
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
    return d;
  }();
  return files;
}

bool Read(MEMData3D& d, const std::string& path, int type) {
  d.condition.dataFileName = path;
  d.condition.fileType = type;
  // The readers' console lines go nowhere; the report's are kept.
  std::fflush(stdout);
  const int saved = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, 1);
  const bool ok = d.ReadData();
  std::fflush(stdout);
  if (saved >= 0) dup2(saved, 1);
  if (null >= 0) close(null);
  if (saved >= 0) close(saved);
  return ok;
}

void BM_ReadMem(benchmark::State& state) {
  const DataFiles& files = Files();
  for (auto _ : state) {
    MEMData3D d;
    if (!Read(d, files.mem, kFileMem)) state.SkipWithError("reading failed");
    benchmark::DoNotOptimize(d.reflections.Size());
  }
  state.counters["reflections"] = files.memReflections;
}
BENCHMARK(BM_ReadMem)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ReadMepWithPatterson(benchmark::State& state) {
  const DataFiles& files = Files();
  int total = 0;
  for (auto _ : state) {
    MEMData3D d;
    if (!Read(d, files.mep, kFileMep)) state.SkipWithError("reading failed");
    total = d.reflections.Size();
  }
  state.counters["reflections"] = total;
}
BENCHMARK(BM_ReadMepWithPatterson)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
