// The density grid file (pgrid) read as restart and as prior densities into
// a P -1 analysis on an 8 x 8 x 8 grid (260 asymmetric-unit voxels), the
// analysis of the seed tests/fixtures/pgrid/p-1_8.pgrid.
#include <memory>

#include "crystal/symop.h"
#include "fuzz/fuzz_common.h"
#include "mem/memdata.h"

namespace {

MEMData3D& Analysis() {
  static std::unique_ptr<MEMData3D> d = [] {
    auto a = std::make_unique<MEMData3D>();
    a->cell.SetCellParameters(5, 5, 5, 90, 90, 90);
    a->cell.SetSpaceGroup(2, 1);  // P -1
    a->cell.BuildOperators();
    for (int k = 0; k < 3; ++k) a->grid[k] = 8;
    a->f000[0] = 10.0;
    a->voxelVolume = 125.0 / 512.0;
    a->condition.pgridFileName = fuzz::Directory() + "/x.pgrid";
    a->condition.dataFileName = fuzz::Directory() + "/x.mem";
    a->AllocateWorkArrays();
    a->SetUpGridWithOperators(a->cell.operators);
    return a;
  }();
  return *d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MEMData3D& d = Analysis();
  fuzz::WriteInput(data, size, "x.pgrid");
  fuzz::WriteInput(data, size, "x_prior.pgrid");
  d.condition.usePrior = 1;
  d.condition.restart = 1;
  d.ReadPriorDensities();
  d.ReadRestartDensities();
  // The next input starts from the analysis's own cell.
  d.cell.SetCellParameters(5, 5, 5, 90, 90, 90);
  return 0;
}
