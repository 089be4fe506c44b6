// The intensity-data header (zbq) as the command line gives it: the header
// alone (the reflection file it names is read by the other harnesses).
#include "fuzz/fuzz_common.h"
#include "mem/input/readers.h"
#include "mem/memdata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MEMData3D d;
  ReadZbqHeader(d, fuzz::WriteInput(data, size, "x.zbq"));
  fuzz::ResetElementTable();
  return 0;
}
