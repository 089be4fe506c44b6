// The mep data set (type 8; a set of numbers for F000 makes it 4) through
// the dispatch, and with it what MEM(I) mode does with any reader's list:
// the Patterson group, the forbidden and the generated reflections, the
// Wilson plot. The other readers' harnesses stop before that part; here the
// small ceiling keeps the generated reflections of an input few.
#include "fuzz/fuzz_common.h"
#include "mem/memdata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetMemoryCeiling(fuzz::kPreparation);
  MEMData3D d;
  d.condition.dataFileName = fuzz::WriteInput(data, size, "x.mep");
  d.condition.fileType = kFileMep;
  d.ReadData();
  // A composition line loads the element table.
  fuzz::ResetElementTable();
  return 0;
}
