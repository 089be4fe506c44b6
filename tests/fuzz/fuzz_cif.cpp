// CIF reflection files (type 6) through the dispatch, with the layouts of
// both modes, one per input as its length chooses (even: MEM(F), to its end;
// odd: MEM(I), to the run-size check, since the preparation and the Wilson
// plot are fuzz_mep's).
#include "fuzz/fuzz_common.h"
#include "mem/memdata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int memI = static_cast<int>(size % 2);
  SetMemoryCeiling(memI == 1 ? fuzz::kReadingOnly : fuzz::kReading);
  MEMData3D d;
  d.condition.memIMode = memI;
  d.condition.resolution = 0.4;
  d.condition.dataFileName = fuzz::WriteInput(data, size, "x.fcf");
  d.condition.fileType = kFileFcf;
  d.ReadData();
  return 0;
}
