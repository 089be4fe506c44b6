// BayMEM keyword files (type 7) through the dispatch.
#include "fuzz/fuzz_common.h"
#include "mem/memdata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MEMData3D d;
  d.condition.dataFileName = fuzz::WriteInput(data, size, "x.BayMEM");
  d.condition.fileType = kFileBayMEM;
  d.ReadData();
  return 0;
}
