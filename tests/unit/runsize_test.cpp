#include <gtest/gtest.h>

#include <string>

#include "mem/grid/runsize.h"

namespace {

RunShape Shape(int n1, int n2, int n3, int operators = 1, bool memI = false) {
  RunShape s;
  s.grid[0] = n1;
  s.grid[1] = n2;
  s.grid[2] = n3;
  s.operators = operators;
  s.memI = memI;
  s.realFactors = memI;
  s.reflectionsRead = 2000;
  return s;
}

// CheckRunSize's verdict and message.
bool Check(const RunShape& shape, double available, std::string* out) {
  testing::internal::CaptureStdout();
  const bool ok = CheckRunSize(EstimateRunSize(shape), available);
  *out = testing::internal::GetCapturedStdout();
  return ok;
}

}  // namespace

TEST(RunSize, CountsInSixtyFourBits) {
  // The product of the grid overflows an int; here it does not.
  const RunSize big = EstimateRunSize(Shape(100000, 100000, 100000, 4));
  EXPECT_EQ(big.voxels, 1000000000000000LL);
  EXPECT_EQ(big.asymmetricVoxels, 250000000000000LL);
  // MEM(I): the unique reflections of the index box |h| <= n/2 - 1 in the
  // Patterson group (P 2/m: 4 operators), with those read.
  const RunSize patterson = EstimateRunSize(Shape(50000, 50, 50, 4, true));
  EXPECT_EQ(patterson.voxels, 125000000);
  EXPECT_EQ(patterson.reflections, 2000 + (49999LL * 49 * 49 - 1) / 4);
  // Some 30 million reflection records and 125 million voxels are several
  // gigabytes.
  EXPECT_GT(patterson.bytes, 8.0e9);
  EXPECT_LT(patterson.bytes, 40.0e9);
  // A small grid needs little.
  EXPECT_LT(EstimateRunSize(Shape(32, 32, 32)).bytes, 20.0e6);
  // L-BFGS keeps more vectors per variable; a second density doubles them.
  RunShape lbfgs = Shape(64, 64, 64);
  const double zspa = EstimateRunSize(lbfgs).bytes;
  lbfgs.algorithm = 1;
  const double one = EstimateRunSize(lbfgs).bytes;
  lbfgs.densities = 2;
  EXPECT_GT(one, zspa);
  EXPECT_GT(EstimateRunSize(lbfgs).bytes, one);
}

TEST(RunSize, RefusalsNameTheGridAndTheMemory) {
  const double gb = 1.0e9;
  struct Case {
    RunShape shape;
    double available;
    const char* message;  // empty: the run may go on
  } cases[] = {
      {Shape(64, 64, 64), 8 * gb, ""},
      {Shape(100000, 100000, 100000), 1.0e30,
       "The grid 100000 x 100000 x 100000 (1e+15 voxels) is too large: the analysis and its density grid file index "
       "at most 2147483647 grid points.\n"},
      // Fewer voxels than an int holds, but the density grid file's index
      // (strides n1 + 1 and n2 + 1) would pass it.
      {Shape(1, 1, 2000000000), 1.0e30, "The grid 1 x 1 x 2000000000 (2e+09 voxels) is too large"},
      {Shape(1000, 1000, 1000), 8 * gb,
       "The grid 1000 x 1000 x 1000 (1000000000 voxels) with 2000 reflections needs about 141.0 GB of memory, but "
       "8.0 GB are available.\n"},
      {Shape(50000, 50, 50, 4, true), 8 * gb, "The grid 50000 x 50 x 50 (125000000 voxels) with 30013899 reflections"},
      {Shape(0, 8, 8), 8 * gb, "The grid 0 x 8 x 8 holds no voxel.\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    const bool ok = Check(c.shape, c.available, &out);
    EXPECT_EQ(ok, std::string(c.message).empty()) << out;
    EXPECT_EQ(out.rfind(c.message, 0), 0u) << out;
  }
}

TEST(RunSize, AvailableMemoryIsKnown) {
  const double available = AvailableMemory();
  EXPECT_GT(available, 1.0e6);
}
