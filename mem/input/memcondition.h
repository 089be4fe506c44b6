// The settings of one analysis and the file names of its run.
#pragma once

#include <cstdio>
#include <string>

#include "crystal/linalg.h"
#include "mem/input/groupnames.h"

class MEMData;

// Type codes of the data set (fileType).
enum MEMFileType : int {
  kFileUnsupported = -1,
  kFilePrf = 0,
  kFileOrva = 1,
  kFileZbq = 2,
  kFileMem = 3,
  kFileMemNegative = 4,
  kFileFos = 5,
  kFileFcf = 6,
  kFileBayMEM = 7,
  kFileMep = 8,
  kFileMepNegative = 9,
  kFileFfo = 10,
  kFileHkl = 11,
};

struct MEMCondition {
  MEMCondition();
  MEMCondition(const MEMCondition&) = default;
  MEMCondition& operator=(const MEMCondition&) = default;

  int fileType = 0;
  int memIMode = 0;
  int restart = 0;
  int usePrior = 0;
  int algorithm = 1;
  VectorXD weightParams;
  double weightD = -2.0;
  double weightM = 0.0;
  double weightCn[8] = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  int lambdaType = 1;
  double lambda = 0.001;
  double initialLambda = 0.001;
  double entropyA = 0.0;
  double entropyB = 0.0;
  double entropyC = 0.0;
  double resolution = 0.1;
  double wavelength = 0.0;
  double deltaD = 0.0;
  double epsilon = 0.001;
  double sigmaCutoff = 3.0;
  double weightCutoff = 8.0;
  double biso = 0.0;
  double sumZ2 = 0.0;
  double scaleK = 1.0;
  float lambdaCoef = 0.05f;
  float scio = 1.0f;
  int feedbackOption = 1;
  int epsFileOption = 0;
  int saveConditions = 0;
  int maxCycles = 1000;

  // The system's error number when the condition file asked for could not
  // be written, 0 otherwise.
  int conditionFileError = 0;

  // The space group was given (the condition file's space_group, a zbq
  // header), and the file that gave it: names in a data set then give way
  // to it.
  bool spaceGroupGiven = false;
  std::string spaceGroupSource;
  // The number and setting it gave (0 while it is a name still to look up).
  int spaceGroupNumber = 0;
  int spaceGroupSetting = 0;
  // A space_group given by a number alone or a symbol: the cell's shape
  // chooses among the settings it leaves open, so it is looked up when the
  // data set's cell is known (SettleConditionsGroup). Empty value: none.
  GroupName spaceGroupName;
  // The space group given by source: its number and setting, or a name
  // (number and setting 0) to look up once the cell is known.
  void GiveSpaceGroup(const std::string& source, int number, int setting, const GroupName& name = GroupName()) {
    spaceGroupGiven = true;
    spaceGroupSource = source;
    spaceGroupNumber = number;
    spaceGroupSetting = setting;
    spaceGroupName = name;
  }

  std::string workingDirectory;
  std::string dataDirectory;
  std::string dataBaseName;
  std::string conditionFileName;
  std::string dataFileName;
  std::string pgridFileName;
  std::string outFileName;
  std::string fbaFileName;
  std::string epsFileName;

  // Where the start multiplier came from, for the message that refuses it,
  // and whether that was the F000 line of a data set.
  std::string lambdaSource = "the default";
  bool lambdaFromF000Line = false;

  // Sets lambda and initialLambda together: every source of a start value
  // does, naming itself.
  void SetInitialLambda(double value, const std::string& source = "the settings", bool fromF000Line = false) {
    lambda = initialLambda = value;
    lambdaSource = source;
    lambdaFromF000Line = fromF000Line;
  }

  // The console dialogue. name is the path from the command line, or null.
  // Answers come from in, questions go to out.
  void AskConditions(MEMData& data, const std::string* name, std::FILE* in = stdin,
                     std::FILE* out = stdout);

  // Keyword condition file (.orva). False when it cannot be opened or names
  // no data set or an unsupported one. A line it does not understand is
  // reported with its number, and its setting keeps its value.
  bool ReadConditionFile(const std::string& path, MEMData& data);
  // Positional condition file (.prf). False as above; a value that does not
  // scan is reported as well.
  bool ReadPrfFile(const std::string& path);
  // Writes the keyword file next to the data set (conditionFileName).
  void WriteConditionFile(MEMData& data);
  // Output names from dataFileName.
  void SetOutputFileNames();

  // Settings with which the chosen optimiser cannot work, said before MEM
  // start: false, with a message, for a ZSPA start multiplier that is not a
  // finite number > 0; a warning (and true) for generalized-entropy
  // parameters with which L-BFGS cannot reach the fit. f000Minus is the
  // data set's F000- (0: one density).
  bool CheckOptimiserSettings(double f000Minus) const;
};

// Type code of a path, from the extension of its file-name part.
int FileTypeOf(const std::string& path);

// The type code that an offset read from a condition file or the dialogue
// makes of type: their sum when it is one of the codes (kFileUnsupported ..
// kFileHkl), kFileUnsupported otherwise. False when text starts with no
// whole number (type unchanged).
bool AddTypeOffset(int& type, const char* text);

// A path up to the last '.' of its file-name part (the whole path without
// one): the stem of every output name of a data set.
std::string OutputStem(const std::string& path);

// Reads lines of at most size - 1 characters into buffer until one whose first
// non-blank character is not '#'. True when such a line is in the buffer;
// false at end of file, the buffer then holding the last line read (or
// unchanged when nothing was read).
bool SkipCommentLines(std::FILE* stream, char* buffer, int size = 120);
// The same with lines of any length; lineNumber, when given, counts every
// line read (comment and blank lines too).
bool SkipCommentLines(std::FILE* stream, std::string& line, long long* lineNumber = nullptr);
