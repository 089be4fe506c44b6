#include "mem/input/console.h"

#include <omp.h>

#include <cstdlib>

#include "crystal/platform.h"
#include "crystal/text.h"

std::string ReadAnswer(std::FILE* in) {
  char buffer[1024];
  ReadLine(buffer, sizeof buffer, in);
  return buffer;
}

namespace {

// The wait keeps a console window open for its reader. A script's loop that
// feeds names on standard input would lose the next line to it.
void WaitForEnter() {
  std::fflush(stdout);
  if (ConsoleIsInteractive()) std::getchar();
}

}  // namespace

void ExitAfterEnter() {
  std::printf("Press Enter key to exit.\n");
  WaitForEnter();
  std::exit(kExitFailure);
}

void WaitForEnterToContinue() {
  std::printf("Press Enter key to continue.\n");
  WaitForEnter();
}

void StopwatchLap(double* t0, int* millis) {
  const double now = omp_get_wtime();
  *millis = static_cast<int>(*millis + (now - *t0) * 1000.0);
  *t0 = omp_get_wtime();
}

std::string FormatElapsedTimes(int prepMillis, int memMillis) {
  // A long run's sum can exceed an int.
  const long long p = prepMillis;
  const long long m = memMillis;
  const long long t = p + m;
  char text[512];
  std::snprintf(text, sizeof text,
                "  Elapsed times:\n"
                "     Preparations for MEM analysis = %9.3f s\n"
                "                      MEM analysis = %9.3f s\n"
                "                Total Elapsed time = %9.3f s\n"
                "                                             (  %lld h  %lld m %lld s)\n\n",
                static_cast<double>(p) * 0.001, static_cast<double>(m) * 0.001, static_cast<double>(t) * 0.001,
                t / 3600000, (t % 3600000) / 60000, ((t % 3600000) % 60000) / 1000);
  return text;
}
