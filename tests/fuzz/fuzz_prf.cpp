// The positional condition file (prf).
#include "fuzz/fuzz_common.h"
#include "mem/input/memcondition.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MEMCondition c;
  c.ReadPrfFile(fuzz::WriteInput(data, size, "x.prf"));
  return 0;
}
