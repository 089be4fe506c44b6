// The orva program: a maximum-entropy analysis of one data set, with the
// conditions from a condition file or the console dialogue.
#include <omp.h>

#include <clocale>
#include <cstdio>
#include <new>
#include <string>

#include "crystal/paths.h"
#include "crystal/platform.h"
#include "crystal/spacegroup.h"
#include "mem/input/console.h"
#include "mem/input/memcondition.h"
#include "mem/input/readers.h"
#include "mem/memdata.h"
#include "mem/output/resultfile.h"

namespace {

[[noreturn]] void FailedToRead(const std::string& name) {
  std::printf("Failed to read input file:\n%s\n", name.c_str());
  ExitAfterEnter();
}

int Run(int argc, char** argv) {
  // A database that fails to load is reported by the loader; the run goes on.
  LoadSpaceGroupDatabase();

  MEMData3D data;
  MEMCondition& condition = data.condition;
  condition.workingDirectory = CurrentDirectory();

  if (argc < 2) {
    condition.AskConditions(data, nullptr);
  } else {
    std::string path = argv[1];
    MakeAbsolutePath(path, condition.workingDirectory);
    const int type = FileTypeOf(path);
    if (type == kFilePrf || type == kFileOrva) {
      const bool read =
          type == kFilePrf ? condition.ReadPrfFile(path) : condition.ReadConditionFile(path, data);
      if (!read) {
        std::printf("Failed to read condition file:\n%s\n", path.c_str());
        ExitAfterEnter();
      }
    } else if (type == kFileZbq) {
      // The header names the reflection file and holds the settings.
      ReadZbqHeader(data, path);
    } else {
      // A directory or a pipe of a data set's name is no data set: no
      // questions for it.
      if (type >= 0 && ReportNotAFile(path)) FailedToRead(path);
      condition.AskConditions(data, &path);
    }
  }

  if (condition.fileType < 0) {
    ReportUnsupportedFileType(condition.dataFileName);
    ExitAfterEnter();
  }
  if (!data.ReadData()) FailedToRead(condition.dataFileName);
  // Settings and result files that cannot work are said before any cycle
  // is spent.
  if (!condition.CheckOptimiserSettings(data.f000[1]) || data.ProbeResultFiles() != 0) ExitAfterEnter();

  double t0 = omp_get_wtime();
  data.RecordThreadCount();
  data.PrepareMEM(&t0);
  data.RunMEM();

  std::fputs(FormatElapsedTimes(data.prepMillis, data.memMillis).c_str(), stdout);
  std::printf("%s\n", data.DescribeRunEnd().c_str());
  // Every file the run was to write is there, or the run failed.
  return data.unwrittenResults == 0 && condition.conditionFileError == 0 ? 0 : kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  SetFlushDenormalsToZero();
  PrepareConsole();
  std::setlocale(LC_ALL, "");
  // Every number in the program's files and on its console uses '.'.
  std::setlocale(LC_NUMERIC, "C");
  InitProgramDirectory(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  ResultFile::RemoveTemporaryFilesOnInterrupt();
  ResultFile::FailWritesBeyondTheSizeLimit();

  try {
    const int status = Run(argc, argv);
    // Beyond a file-size limit or on a full disk the console's log (output
    // redirected to a file) is cut short: said, and the run failed.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
      std::fprintf(stderr, "The console output could not be written in full.\n");
      return kExitFailure;
    }
    return status;
  } catch (const std::bad_alloc&) {
    // The sizes are checked before the large arrays are made; the machine
    // can still run short while the analysis runs.
    std::printf("The analysis ran out of memory.\n");
    ExitAfterEnter();
  }
}
