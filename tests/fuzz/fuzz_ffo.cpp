// ffo reflection lines (type 10) through the dispatch, with their grouping
// by d-spacing.
#include "fuzz/fuzz_intensity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ReadIntensityList(data, size, "x.ffo", kFileFfo);
  return 0;
}
