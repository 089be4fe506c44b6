// The keyword condition file (orva).
#include "fuzz/fuzz_common.h"
#include "mem/memdata.h"

// Each input is written as x.orva and read as a keyword condition file into a fresh analysis; the
// element table is then released so copies do not pile up across inputs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MEMData3D d;
  d.condition.ReadConditionFile(fuzz::WriteInput(data, size, "x.orva"), d);
  fuzz::ResetElementTable();
  return 0;
}
