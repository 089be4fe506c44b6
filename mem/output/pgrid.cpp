// The density grid file (.pgrid): the densities of the asymmetric unit per
// cubic Angstrom with the title, grid, cell and symmetry of the analysis.
// Binary, little-endian, 4-byte items.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "crystal/paths.h"
#include "crystal/platform.h"
#include "mem/grid/threaddata.h"
#include "mem/input/console.h"
#include "mem/memdata.h"
#include "mem/output/resultfile.h"

namespace {

static_assert(sizeof(float) == 4, "4-byte floats");

// The file's numbers are 4-byte little-endian, whatever the machine.
inline void PutInt(unsigned char* b, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(u >> (8 * i));
}
inline void PutFloat(unsigned char* b, float v) {
  int32_t i;
  std::memcpy(&i, &v, 4);
  PutInt(b, i);
}

class Writer {
 public:
  explicit Writer(std::FILE* f) : f_(f) {}
  void Int(int32_t v) {
    unsigned char b[4];
    PutInt(b, v);
    std::fwrite(b, 1, 4, f_);
  }
  void Float(float v) {
    unsigned char b[4];
    PutFloat(b, v);
    std::fwrite(b, 1, 4, f_);
  }

 private:
  std::FILE* f_;
};

class Reader {
 public:
  explicit Reader(std::FILE* f) : f_(f) {}
  int32_t Int() {
    unsigned char b[4] = {0, 0, 0, 0};
    if (std::fread(b, 1, 4, f_) != 4) ok_ = false;
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(b[i]) << (8 * i);
    return static_cast<int32_t>(u);
  }
  float Float() {
    const int32_t i = Int();
    float v;
    std::memcpy(&v, &i, 4);
    return v;
  }
  void Skip(int64_t bytes) {
    if (bytes > 0 && std::fseek(f_, static_cast<long>(bytes), SEEK_CUR) != 0) ok_ = false;
  }
  bool ok() const { return ok_; }

 private:
  std::FILE* f_;
  bool ok_ = true;
};

// What a reader found in the fixed part of a file.
struct PgridHeader {
  int32_t extra = 0;
  int32_t symmetryFlag = 0;
  int32_t valuesPerVoxel = 0;
  int32_t grid[3] = {0, 0, 0};
  int32_t nasym = 0;
  float cell[6] = {0, 0, 0, 0, 0, 0};
  int32_t nsym = 0;
  int32_t ncent = 0;
  int64_t unusable = 0;  // densities the analysis cannot start from
};

// kBadCell: the header's cell parameters form no cell; kBadDensities: a
// density the analysis cannot start from (not finite, wrong sign).
enum class ReadResult { kOpenFailed, kMismatch, kDamaged, kBadCell, kBadDensities, kRead };

// The sign a density of the file must have: that of the F000 it belongs to
// (any, when that F000 is 0 and the value is not used).
double ExpectedSign(double f000) { return f000 > 0.0 ? 1.0 : (f000 < 0.0 ? -1.0 : 0.0); }

// A stored amount that can enter the entropy: finite and of its sign
// (ln(rho / prior) needs both of one sign), or 0.
bool UsableDensity(double amount, double sign) {
  if (!std::isfinite(amount)) return false;
  return sign == 0.0 || amount * sign >= 0.0;
}

// A 0 in the file is a density below single precision (the writer's floats
// flush such values to 0; a converged map may hold some): it is read as the
// smallest the file could hold, FLT_MIN per cubic Angstrom, of its sign. (A
// smaller floor would weigh on the cell means of ln(rho / p) that a
// restart's start multiplier is found from.)
double Floored(double amount, double sign, double voxelVolume) {
  if (amount != 0.0 || sign == 0.0) return amount;
  return sign * static_cast<double>(std::numeric_limits<float>::min()) * voxelVolume;
}

}  // namespace

int MEMData3D::WritePgridFile(ResultFileSet* set) {
  return WriteResultFile(set, condition.pgridFileName, true, [this](std::FILE* f) {
    Writer w(f);
    const ObjList& ops = cell.operators;
    const int symmetryFlag = ops.Size() >= 2 ? 1 : 0;
    const bool plus = f000[0] != 0.0, minus = f000[1] != 0.0;
    for (int32_t v : {3, 0, 0, 0}) w.Int(v);
    char titleBytes[80] = {};
    std::memcpy(titleBytes, title, strnlen(title, sizeof titleBytes - 1));
    std::fwrite(titleBytes, 1, sizeof titleBytes, f);
    w.Int(1);
    w.Int(symmetryFlag);
    w.Int(plus && minus ? 2 : 1);
    w.Int(3);
    for (int i = 0; i < 3; ++i) w.Int(grid[i]);
    w.Int(nasym);
    for (float v : {cell.a, cell.b, cell.c, cell.alpha, cell.beta, cell.gamma}) w.Float(v);
    if (symmetryFlag == 1) {
      w.Int(ops.Size());
      w.Int(0);
      w.Int(1);
      // The rotation column by column, then the translation in grid steps.
      for (const GridSymOp& op : MakeGridSymOps(ops, grid))
        for (int j = 0; j < 4; ++j)
          for (int i = 0; i < 3; ++i) w.Int(op.m[4 * j + i]);
      for (int i = 0; i < 3; ++i) w.Int(0);
    }
    // The records are formatted by the team into a block at a time and
    // written in one call per block: a call per value took longer than the
    // analysis of a large grid.
    const int64_t n1 = grid[0], n2 = grid[1];
    const int record = 4 * (symmetryFlag + (plus ? 1 : 0) + (minus ? 1 : 0));
    constexpr int kBlock = 1 << 18;
    std::vector<unsigned char> block;
    for (int t = 0; t < threadData.Size(); ++t) {
      const ThreadData& s = *threadData.Get<ThreadData>(t);
      for (int first = 0; first < s.count; first += kBlock) {
        const int n = std::min(kBlock, s.count - first);
        block.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(record));
#pragma omp parallel for schedule(static) num_threads(threadCount)
        for (int k = 0; k < n; ++k) {
          const int i = first + k;
          unsigned char* b = block.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(record);
          if (symmetryFlag == 1) {
            PutInt(b, static_cast<int32_t>(((n2 + 1) * s.coords[3 * i + 2] + s.coords[3 * i + 1]) * (n1 + 1) +
                                           s.coords[3 * i]));
            b += 4;
          }
          if (plus) {
            PutFloat(b, static_cast<float>(s.rhoPlus[i] / voxelVolume));
            b += 4;
          }
          if (minus) PutFloat(b, static_cast<float>(s.rhoMinus[i] / voxelVolume));
        }
        std::fwrite(block.data(), 1, block.size(), f);
      }
    }
  });
}

// Reads a density grid file into the slices. store(slice, voxel, values,
// count) receives the converted amounts of one record. Nothing is changed
// unless the file matches the grid, holds every record its header
// announces, gives a cell and holds only densities that the analysis can
// start from; then the cell and the densities are taken.
template <class Store>
static ReadResult ReadDensityFile(MEMData3D& d, const std::string& path, PgridHeader& h, Store store) {
  if (!IsRegularFile(path)) return ReadResult::kOpenFailed;
  std::FILE* f = OpenFile(path, "rb");
  if (f == nullptr) return ReadResult::kOpenFailed;
  struct stat st;
  const int64_t size = fstat(fileno(f), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  Reader r(f);
  for (int i = 0; i < 3; ++i) r.Int();
  h.extra = r.Int();
  ReadResult result = ReadResult::kDamaged;
  std::vector<unsigned char> block;
  int values = 1;
  int64_t record = 0;
  if (r.ok() && h.extra >= 0 && h.extra <= size) {
    r.Skip(h.extra);
    r.Skip(80);
    r.Int();
    h.symmetryFlag = r.Int();
    h.valuesPerVoxel = r.Int();
    r.Int();
    for (int i = 0; i < 3; ++i) h.grid[i] = r.Int();
    h.nasym = r.Int();
    if (r.ok() && (h.grid[0] != d.grid[0] || h.grid[1] != d.grid[1] || h.grid[2] != d.grid[2] ||
                   h.nasym != d.nasym)) {
      result = ReadResult::kMismatch;
    } else if (r.ok()) {
      for (float& v : h.cell) v = r.Float();
      int64_t offset = 152 + static_cast<int64_t>(h.extra);
      int64_t symmetryRecords = 0;  // bytes of operators and centring vectors
      bool sane = r.ok();
      if (sane && h.symmetryFlag == 1) {
        h.nsym = r.Int();
        r.Int();
        h.ncent = r.Int();
        sane = r.ok() && h.nsym >= 0 && h.ncent >= 0;
        symmetryRecords = 48 * static_cast<int64_t>(h.nsym) + 12 * static_cast<int64_t>(h.ncent);
        offset += 12 + symmetryRecords;
      }
      values = h.valuesPerVoxel == 2 ? 2 : 1;
      record = 4 * (values + (h.symmetryFlag == 1 ? 1 : 0));
      if (sane && offset + record * h.nasym <= size) {
        r.Skip(symmetryRecords);
        // The records in one read; they are converted in parallel below.
        block.resize(static_cast<std::size_t>(record * h.nasym));
        if (r.ok() && std::fread(block.data(), 1, block.size(), f) == block.size()) result = ReadResult::kRead;
      }
    }
  }
  std::fclose(f);
  if (result != ReadResult::kRead) return result;

  // The amount of value k of voxel j, as the analysis holds it.
  const int64_t skip = h.symmetryFlag == 1 ? 4 : 0;
  const double volume = d.voxelVolume;
  auto amount = [&](int64_t j, int k) {
    const unsigned char* b = block.data() + j * record + skip + 4 * k;
    const uint32_t u = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                       static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    float v;
    std::memcpy(&v, &u, 4);
    return static_cast<double>(static_cast<float>(static_cast<double>(v) * volume));
  };
  // Value k belongs to the positive density unless it is the second value,
  // or the only one of an analysis with a negative density alone.
  const bool onlyMinus = d.f000[0] == 0.0 && d.f000[1] != 0.0;
  double sign[2];
  for (int k = 0; k < values; ++k) {
    const bool minus = k == 1 || onlyMinus;
    sign[k] = ExpectedSign(d.f000[minus ? 1 : 0]);
  }
  int64_t unusable = 0;
  d.ForEachSlice([&](ThreadData& s) {
    int64_t bad = 0;
    for (int i = 0; i < s.count; ++i)
      for (int k = 0; k < values; ++k) bad += UsableDensity(amount(s.first + i, k), sign[k]) ? 0 : 1;
#pragma omp atomic
    unusable += bad;
  });
  if (unusable > 0) {
    h.unusable = unusable;
    return ReadResult::kBadDensities;
  }
  // The file's cell replaces the analysis's, when it is one.
  if (!d.cell.SetCellParameters(h.cell[0], h.cell[1], h.cell[2], h.cell[3], h.cell[4], h.cell[5]))
    return ReadResult::kBadCell;
  d.ForEachSlice([&](ThreadData& s) {
    for (int i = 0; i < s.count; ++i) {
      const double v[2] = {Floored(amount(s.first + i, 0), sign[0], volume),
                           values == 2 ? Floored(amount(s.first + i, 1), sign[1], volume) : 0.0};
      store(s, i, v, values);
    }
  });
  return ReadResult::kRead;
}

static void ReportMismatch(const MEMData3D& d, const PgridHeader& h, const std::string& path) {
  std::printf("Error! Number of voxels are inconsistent.\n");
  std::printf("MEM input file: %d x %d x %d, (NASYM=%d): (%s)\n", d.grid[0], d.grid[1], d.grid[2], d.nasym,
              d.condition.dataFileName.c_str());
  std::printf("Voxel data file: %d x %d x %d, (NASYM=%d): (%s)\n", h.grid[0], h.grid[1], h.grid[2], h.nasym,
              path.c_str());
}

// The messages of a file that was not read, then the wait; returns false.
// openFailed names the message of a file that cannot be opened, fallback
// what the run does instead.
static bool ReportUnread(ReadResult result, const MEMData3D& d, const PgridHeader& h, const std::string& path,
                         const char* openFailed, const char* fallback) {
  switch (result) {
    case ReadResult::kRead:
      return true;
    case ReadResult::kOpenFailed:
      std::printf(openFailed, path.c_str());
      break;
    case ReadResult::kMismatch:
      ReportMismatch(d, h, path);
      break;
    case ReadResult::kDamaged:
      std::printf("The density file %s is damaged or too short for its header.\n", path.c_str());
      break;
    case ReadResult::kBadCell:
      std::printf("The density file %s gives the cell %g %g %g %g %g %g, which is no cell.\n", path.c_str(),
                  h.cell[0], h.cell[1], h.cell[2], h.cell[3], h.cell[4], h.cell[5]);
      break;
    case ReadResult::kBadDensities:
      std::printf("The density file %s holds %lld densities that are not finite or of the wrong sign.\n",
                  path.c_str(), static_cast<long long>(h.unusable));
      break;
  }
  std::printf("%s", fallback);
  WaitForEnterToContinue();
  return false;
}

void MEMData3D::ReadPriorDensities() {
  const std::string& pgrid = condition.pgridFileName;
  const std::size_t dot = pgrid.rfind('.');
  const std::string path = (dot == std::string::npos ? pgrid : pgrid.substr(0, dot)) + "_prior.pgrid";
  const bool onlyMinus = f000[0] == 0.0 && f000[1] != 0.0;
  PgridHeader h;
  const ReadResult result = ReadDensityFile(*this, path, h, [onlyMinus](ThreadData& s, int i, const double* v, int n) {
    if (onlyMinus && n == 1) {
      s.priorMinus[i] = v[0];
      return;
    }
    s.priorPlus[i] = v[0];
    if (n == 2) s.priorMinus[i] = v[1];
  });
  // A file not read whole is not used: the report then says the prior is flat.
  if (!ReportUnread(result, *this, h, path, "Failed to read prior data %s\n", "Flat prior will be used.\n"))
    condition.usePrior = 0;
}

void MEMData3D::StartFromPriorDensities() {
  ForEachSlice([](ThreadData& s) {
    for (int i = 0; i < s.count; ++i) {
      s.rhoPlus[i] = s.basePlus[i] = s.priorPlus[i];
      s.rhoMinus[i] = s.baseMinus[i] = s.priorMinus[i];
    }
  });
}

void MEMData3D::ReadRestartDensities() {
  const std::string& path = condition.pgridFileName;
  const bool onlyMinus = f000[0] == 0.0 && f000[1] != 0.0;
  PgridHeader h;
  const ReadResult result = ReadDensityFile(*this, path, h, [onlyMinus](ThreadData& s, int i, const double* v, int n) {
    if (n == 2) {
      s.rhoPlus[i] = s.basePlus[i] = v[0];
      s.rhoMinus[i] = s.baseMinus[i] = v[1];
      s.rhoTotal[i] = static_cast<double>(static_cast<float>(v[0]) + static_cast<float>(v[1]));
    } else if (onlyMinus) {
      s.rhoMinus[i] = s.baseMinus[i] = v[0];
      s.rhoTotal[i] = v[0];
    } else {
      s.rhoPlus[i] = s.basePlus[i] = v[0];
      s.rhoTotal[i] = v[0];
    }
  });
  // A file not read whole is not used: the run is no restart (the report
  // says so, and L-BFGS makes no restart start on other densities); it
  // starts from the prior read before, or from flat densities.
  if (!ReportUnread(result, *this, h, path, "Failed to read density data of previous run: %s\n",
                    condition.usePrior ? "The calculation will be started from the prior densities.\n"
                                       : "The calculation will be started from flat densities.\n"))
    condition.restart = 0;
}
