// The mem data set (type 3; a negative F000 makes it 4) through the
// dispatch, in MEM(F) mode. MEM(I) data sets of the same layout are
// fuzz_mep's.
#include "fuzz/fuzz_common.h"
#include "mem/memdata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MEMData3D d;
  d.condition.dataFileName = fuzz::WriteInput(data, size, "x.mem");
  d.condition.fileType = kFileMem;
  d.ReadData();
  return 0;
}
