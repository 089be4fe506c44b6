#include "mem/grid/runsize.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>

#include "crystal/reflection.h"
#include "mem/input/memcondition.h"
#include "mem/input/messages.h"
#include "mem/memdata.h"

namespace {

// Counts the program holds in int32, and the density grid file's indices.
constexpr double kIndexLimit = 2147483647.0;

// Bytes of the arrays the analysis keeps, as the grid set-up, the
// transforms and the optimisers make them (a lower estimate: small arrays
// and the allocator's overhead are left out).
// Per voxel of the cell: the asymmetric unit's index (int32) and marks.
constexpr double kPerVoxel = 5.0;
// Per asymmetric-unit voxel: coordinates and multiplicity (twice: the
// search and the slice), the six density vectors and two priors.
constexpr double kPerAsymmetricVoxel = 96.0;
// Per asymmetric-unit voxel and density: the gradient vector, and with
// L-BFGS its four work vectors and six pairs of corrections.
constexpr double kPerVariable = 8.0;
constexpr double kPerLbfgsVariable = 128.0;
// Per reflection, besides its record: its place in the list, two
// allocations' overhead and the per-reflection work arrays.
constexpr double kPerReflection = 88.0;
// Per equivalent of a reflection: indices (3 int32) and phase (2 doubles).
constexpr double kPerEquivalent = 28.0;
// FFT: the real grid, its half-complex transform and one pointer per voxel.
constexpr double kFftPerVoxel = 24.0;
// FFT: the map entry of each observed equivalent, its sort scratch and run.
constexpr double kFftPerEntry = 88.0;

double Gigabytes(double bytes) { return bytes / 1.0e9; }

// The first number of a line "key: value kB" of /proc/meminfo, in bytes.
double MemInfoBytes(const char* key) {
  std::ifstream f("/proc/meminfo");
  std::string name;
  double value = 0.0;
  std::string unit;
  while (f >> name >> value) {
    std::getline(f, unit);
    if (name == key) return value * 1024.0;
  }
  return -1.0;
}

// A number read from a control-group file; negative for "max" or none.
double CgroupValue(const std::string& file) {
  std::ifstream f(file);
  std::string text;
  if (!(f >> text) || text == "max") return -1.0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  return end == text.c_str() ? -1.0 : v;
}

// What the memory limit of the process's control group (a container's)
// still allows: version 2, else version 1; infinite without a limit. The
// group's directory is the one /proc/self/cgroup names, or the mount's root
// in a container that sees only its own group.
double CgroupAvailable() {
  std::string v2, v1;
  std::ifstream self("/proc/self/cgroup");
  std::string line;
  while (std::getline(self, line)) {
    const std::size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = "," + line.substr(a + 1, b - a - 1) + ",";
    if (controllers == ",,") v2 = line.substr(b + 1);
    if (controllers.find(",memory,") != std::string::npos) v1 = line.substr(b + 1);
  }
  struct Files {
    std::string dir;
    const char* limit;
    const char* usage;
  } candidates[] = {{"/sys/fs/cgroup" + v2, "memory.max", "memory.current"},
                    {"/sys/fs/cgroup", "memory.max", "memory.current"},
                    {"/sys/fs/cgroup/memory" + v1, "memory.limit_in_bytes", "memory.usage_in_bytes"},
                    {"/sys/fs/cgroup/memory", "memory.limit_in_bytes", "memory.usage_in_bytes"}};
  for (const Files& c : candidates) {
    const double usage = CgroupValue(c.dir + "/" + c.usage);
    if (usage < 0.0) continue;
    const double limit = CgroupValue(c.dir + "/" + c.limit);
    // Version 1 writes "no limit" as a number near 2^63.
    if (limit < 0.0 || limit > 1.0e18) break;
    return std::max(0.0, limit - usage);
  }
  return std::numeric_limits<double>::infinity();
}

double memoryCeiling = 0.0;

// The operators of a list that are pure translations (the identity among
// them): the centring copies of each rotation.
int CentringCount(const ObjList& operators) {
  int n = 0;
  for (int i = 0; i < operators.Size(); ++i) {
    const MatrixD& op = *operators.Get<MatrixD>(i);
    bool identity = true;
    for (int r = 0; r < 3 && identity; ++r)
      for (int k = 0; k < 3 && identity; ++k) identity = op(r, k) == (r == k ? 1.0 : 0.0);
    n += identity ? 1 : 0;
  }
  return std::max(n, 1);
}

}  // namespace

RunSize EstimateRunSize(const RunShape& s) {
  RunSize z;
  double n[3];
  for (int k = 0; k < 3; ++k) {
    z.grid[k] = s.grid[k];
    n[k] = static_cast<double>(s.grid[k]);
  }
  const double voxels = n[0] * n[1] * n[2];
  const double operators = std::max(s.operators, 1);
  const double asymmetric = std::ceil(voxels / operators);
  // MEM(I): the unique reflections of the index box |h| < n/2 in the
  // Patterson group, and a visited mark per box entry while they are found.
  double box = 0.0, generated = 0.0;
  if (s.memI && n[0] >= 2 && n[1] >= 2 && n[2] >= 2) {
    box = (n[0] - 1.0 - std::fmod(n[0], 2.0)) * (n[1] - 1.0 - std::fmod(n[1], 2.0)) *
          (n[2] - 1.0 - std::fmod(n[2], 2.0));
    generated = std::max(box - 1.0, 0.0) / operators;
  }
  const double reflections = static_cast<double>(s.reflectionsRead) + generated;
  const double equivalents = std::max(1.0, operators / std::max(s.centring, 1));

  double bytes = kPerVoxel * voxels + kPerAsymmetricVoxel * asymmetric;
  bytes += (kPerVariable + (s.algorithm == 1 ? kPerLbfgsVariable : 0.0)) * s.densities * asymmetric;
  bytes += reflections * (sizeof(StructureFactorORVA) + kPerReflection + kPerEquivalent * equivalents);
  bytes += box * 4.0 + generated * 24.0;
  // The transform the grid set-up will choose: direct summation holds a
  // table of nasym x reflections (cos, and sin for complex factors).
  const double components = s.realFactors ? 1.0 : 2.0;
  const double dftCost = components * asymmetric * reflections;
  const double fftCost = voxels > 1.0 ? 100.0 * voxels / std::log(voxels) : 0.0;
  if (dftCost > fftCost)
    bytes += kFftPerVoxel * voxels + 8.0 * asymmetric +
             kFftPerEntry * static_cast<double>(s.reflectionsRead) * equivalents * components;
  else
    bytes += 8.0 * dftCost;

  auto saturate = [](double v) {
    return v >= 9.0e18 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(v);
  };
  z.voxels = saturate(voxels);
  z.asymmetricVoxels = saturate(asymmetric);
  z.reflections = saturate(reflections);
  z.bytes = bytes;
  return z;
}

double AvailableMemory() {
  double available = MemInfoBytes("MemAvailable:");
  if (available < 0.0) available = std::numeric_limits<double>::infinity();
  // An address-space limit (ulimit -v) leaves what the process does not
  // use yet.
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    std::ifstream statm("/proc/self/statm");
    double pages = 0.0;
    statm >> pages;
    const double used = pages * static_cast<double>(sysconf(_SC_PAGESIZE));
    available = std::min(available, std::max(0.0, static_cast<double>(limit.rlim_cur) - used));
  }
  return std::min(available, CgroupAvailable());
}

bool CheckRunSize(const RunSize& size, double available) {
  const double n1 = static_cast<double>(size.grid[0]), n2 = static_cast<double>(size.grid[1]),
               n3 = static_cast<double>(size.grid[2]);
  const long long g[3] = {size.grid[0], size.grid[1], size.grid[2]};
  if (!(n1 >= 1.0 && n2 >= 1.0 && n3 >= 1.0)) {
    ReaderMessage("The grid %lld x %lld x %lld holds no voxel.\n", g[0], g[1], g[2]);
    return false;
  }
  // The largest index of the density grid file, strides n1 + 1 and n2 + 1.
  const double lastIndex = ((n2 + 1.0) * (n3 - 1.0) + (n2 - 1.0)) * (n1 + 1.0) + (n1 - 1.0);
  if (n1 * n2 * n3 > kIndexLimit || lastIndex > kIndexLimit) {
    ReaderMessage("The grid %lld x %lld x %lld (%.4g voxels) is too large: the analysis and its density grid file "
                "index at most 2147483647 grid points.\n",
                g[0], g[1], g[2], n1 * n2 * n3);
    return false;
  }
  if (static_cast<double>(size.reflections) > kIndexLimit) {
    ReaderMessage("The grid %lld x %lld x %lld needs %lld reflections; the analysis holds at most 2147483647.\n", g[0],
                g[1], g[2], static_cast<long long>(size.reflections));
    return false;
  }
  if (size.bytes > available) {
    ReaderMessage("The grid %lld x %lld x %lld (%lld voxels) with %lld reflections needs about %.1f GB of memory, "
                "but %.1f GB are available.\n",
                g[0], g[1], g[2], static_cast<long long>(size.voxels), static_cast<long long>(size.reflections),
                Gigabytes(size.bytes), Gigabytes(available));
    return false;
  }
  return true;
}

bool CheckRunSize(const MEMData& data) {
  const UnitCell& cell = data.cell;
  RunShape shape;
  shape.grid = data.grid;
  shape.memI = data.condition.memIMode == 1;
  shape.operators = std::max(cell.operators.Size(), 1);
  shape.centring = CentringCount(cell.operators);
  // The Patterson group adds the inversion where the crystal has none.
  const bool centrosymmetric = cell.centrosymmetric != 0;
  if (shape.memI && !centrosymmetric) shape.operators *= 2;
  shape.realFactors = shape.memI || centrosymmetric;
  shape.reflectionsRead = data.reflections.Size();
  shape.densities = data.f000[1] != 0.0 ? 2 : 1;
  shape.algorithm = data.condition.algorithm;
  double available = AvailableMemory();
  if (memoryCeiling > 0.0) available = std::min(available, memoryCeiling);
  return CheckRunSize(EstimateRunSize(shape), available);
}

void SetMemoryCeiling(double bytes) { memoryCeiling = bytes; }
