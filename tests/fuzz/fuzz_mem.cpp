// The mem and mep data sets (types 3 and 8; a mep set of numbers becomes 4)
// through the dispatch, with the Wilson plot of MEM(I) mode.
#include "fuzz/fuzz_common.h"
#include "mem/memdata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int type : {kFileMem, kFileMep}) {
    MEMData3D d;
    d.condition.dataFileName = fuzz::WriteInput(data, size, type == kFileMem ? "x.mem" : "x.mep");
    d.condition.fileType = type;
    d.ReadData();
    fuzz::ResetElementTable();
  }
  return 0;
}
