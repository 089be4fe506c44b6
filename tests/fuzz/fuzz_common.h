// What every fuzz harness shares: the program's data files, a silent
// console, a private directory that holds each input as a file (the readers
// take paths), and the run-size ceilings that bound an input's work.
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

// Run-size ceilings (SetMemoryCeiling), the program's own limit on what a
// data set may make. kReading: grids of a hundred thousand voxels or so;
// reading a MEM(F) list costs the same on any of them. kPreparation: grids
// of about 8^3 to 16^3 (more operators, more voxels), since MEM(I) mode
// generates the reflections of the grid's index box for each input.
// kReadingOnly: no data set fits, so the reading ends at the run-size check,
// before the MEM(I) preparation and the Wilson plot (fuzz_mep's part: they
// cost some thirty times the reading of a small list).
constexpr double kReading = 16.0e6;
constexpr double kPreparation = 256.0e3;
constexpr double kReadingOnly = 1.0;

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
  SetMemoryCeiling(kReading);
  // In memory where the machine has it: a file rewritten on disk for every
  // input costs more than most readers (truncation, write-back on close).
  std::string tmpl = access("/dev/shm", W_OK) == 0 ? "/dev/shm/orva_fuzz_XXXXXX" : "/tmp/orva_fuzz_XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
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

// AddressSanitizer keeps freed memory unusable until 64 MB more are freed,
// not 256: many inputs' worth, and the harness no longer walks a quarter of
// a gigabyte of cold memory (ASAN_OPTIONS still overrides it).
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=64"; }

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  (void)argc;
  fuzz::SetUp((*argv)[0]);
  return 0;
}
