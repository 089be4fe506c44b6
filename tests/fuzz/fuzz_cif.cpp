// CIF reflection files (type 6) through the dispatch: in MEM(F), and in
// MEM(I) with a composition, so that the Wilson plot runs on what was read.
// A coarse grid keeps an input's run short.
#include "fuzz/fuzz_common.h"
#include "mem/memdata.h"
#include "mem/input/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::WriteInput(data, size, "x.fcf");
  for (int memI : {0, 1}) {
    MEMData3D d;
    if (memI == 1) {
      LoadElementTable();
      AddCompositionEntry(d, "Na 4");
      AddCompositionEntry(d, "Cl 4");
    }
    d.condition.memIMode = memI;
    d.condition.resolution = 0.4;
    d.condition.dataFileName = path;
    d.condition.fileType = kFileFcf;
    d.ReadData();
    fuzz::ResetElementTable();
  }
  return 0;
}
