// What every fuzz harness shares: the program's data files, a silent
// console, and a private directory that holds each input as a file (the
// readers take paths).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "crystal/element.h"
#include "crystal/paths.h"
#include "crystal/spacegroup.h"
#include "mem/grid/runsize.h"

namespace fuzz {

inline std::string& Directory() {
  static std::string dir;
  return dir;
}

// Once per process, from LLVMFuzzerInitialize.
inline void SetUp(const char* argv0) {
  // The readers talk on the console and wait for Enter: no console.
  if (std::freopen("/dev/null", "w", stdout) == nullptr || std::freopen("/dev/null", "r", stdin) == nullptr)
    std::abort();
  InitProgramDirectory(argv0);
  if (!LoadSpaceGroupDatabase()) std::abort();
  // Grids of a hundred thousand voxels or so at most: an input must not take
  // the fuzzer's memory or time.
  SetMemoryCeiling(16.0e6);
  char tmpl[] = "/tmp/orva_fuzz_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  Directory() = tmpl;
  std::atexit([] { std::system(("rm -rf '" + Directory() + "'").c_str()); });
}

// The input as the file name in the private directory; its path.
inline std::string WriteInput(const uint8_t* data, size_t size, const std::string& name) {
  const std::string path = Directory() + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  return path;
}

// Every load of the element table appends a copy of it: keep one.
inline void ResetElementTable() { ElementTable.ReleaseAll(); }

}  // namespace fuzz

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  (void)argc;
  fuzz::SetUp((*argv)[0]);
  return 0;
}
