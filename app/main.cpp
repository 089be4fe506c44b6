#include <cstdio>

#include "crystal/paths.h"
#include "crystal/platform.h"

int main(int argc, char** argv) {
  SetFlushDenormalsToZero();
  PrepareConsole();
  InitProgramDirectory(argc > 0 ? argv[0] : "");
  std::printf("Program directory: %s\n", ProgramDirectory.c_str());
  return 0;
}
