// The console dialogue that asks the conditions of an analysis.
#include <cstdio>
#include <string>

#include "crystal/paths.h"
#include "crystal/text.h"
#include "mem/input/console.h"
#include "mem/input/memcondition.h"
#include "mem/input/questions.h"
#include "mem/memdata.h"

namespace {

// Dialogue ties one input stream to one output stream: a question is printed to out, out is
// flushed, then one answer line is read from in.
class Dialogue {
 public:
  Dialogue(std::FILE* in, std::FILE* out) : in_(in), out_(out) {}

  // Prints a question and returns its answer line.
  std::string Ask(const char* text) {
    std::fprintf(out_, "\n%s\n", text);
    return Answer();
  }
  void Line(const char* text) { std::fprintf(out_, "%s\n", text); }
  // The flush makes the question visible before the read waits for input.
  std::string Answer() {
    std::fflush(out_);
    return ReadAnswer(in_);
  }

 private:
  std::FILE* in_;
  std::FILE* out_;
};

}  // namespace

void MEMCondition::AskConditions(MEMData& data, const std::string* name, std::FILE* in, std::FILE* out) {
  Dialogue d(in, out);
  std::string path;
  // A name passed in skips the data-set question; otherwise the first line read is the path.
  if (name != nullptr) {
    path = *name;
  } else {
    d.Line(question::kDataSetName);
    std::fflush(out);
    ReadLineString(path, in);
  }
  dataFileName = TrimQuotes(path);
  MakeAbsolutePath(dataFileName, workingDirectory);
  fileType = FileTypeOf(dataFileName);

  // A negative file type ends the dialogue with no question asked; prf and condition files supply
  // their own conditions, and zbq asks nothing.
  if (fileType < 0) return;
  if (fileType == kFilePrf) {
    ReadPrfFile(dataFileName);
    return;
  }
  if (fileType == kFileOrva) {
    ReadConditionFile(dataFileName, data);
    return;
  }
  if (fileType == kFileZbq) return;

  // Only this type asks the data type, whose answer adjusts fileType.
  if (fileType == kFileMem) AddTypeOffset(fileType, d.Ask(question::kDataType).c_str());

  // An answer that sscanf cannot parse, including the empty line at end of input, leaves its field
  // unchanged.
  std::sscanf(d.Ask(question::kStartDensities).c_str(), "%d", &restart);
  std::sscanf(d.Ask(question::kAlgorithm).c_str(), "%d", &algorithm);

  // The lambda questions come only for algorithm 0; the prior question comes only for the others.
  if (algorithm == 0) {
    std::fprintf(out, "\n%s\n", question::kLambdaType);
    for (const char* line : question::kLambdaTypeChoices) d.Line(line);
    std::sscanf(d.Answer().c_str(), "%d", &lambdaType);
    if (lambdaType == 0) {
      double value = 0.0;
      if (std::sscanf(d.Ask(question::kInitialLambda).c_str(), "%lf", &value) == 1)
        SetInitialLambda(value, "the dialogue's answer");
    }
  }

  for (const char* line : question::kWeightingType) d.Line(line);
  // An answer of 0 sets weightD to -2; any other answer is replaced by the exponent asked next, or
  // kept if that answer does not parse.
  std::sscanf(d.Answer().c_str(), "%lf", &weightD);
  if (weightD == 0.0)
    weightD = -2.0;
  else
    std::sscanf(d.Ask(question::kWeightExponent).c_str(), "%lf", &weightD);

  d.Line(question::kMultiplicityWeight);
  std::sscanf(d.Answer().c_str(), "%lf", &weightM);

  if (algorithm == 0) std::sscanf(d.Ask(question::kLambdaCoef).c_str(), "%f", &lambdaCoef);
  std::sscanf(d.Ask(question::kScio).c_str(), "%f", &scio);
  std::sscanf(d.Ask(question::kFeedback).c_str(), "%d", &feedbackOption);
  std::sscanf(d.Ask(question::kEpsFile).c_str(), "%d", &epsFileOption);
  std::sscanf(d.Ask(question::kConstraintFractions).c_str(), "%lf %lf %lf %lf %lf %lf %lf %lf", &weightCn[0],
              &weightCn[1], &weightCn[2], &weightCn[3], &weightCn[4], &weightCn[5], &weightCn[6], &weightCn[7]);
  if (algorithm != 0) std::sscanf(d.Ask(question::kPrior).c_str(), "%d", &usePrior);
  std::sscanf(d.Ask(question::kSaveConditions).c_str(), "%d", &saveConditions);
  std::sscanf(d.Ask(question::kMaxCycles).c_str(), "%d", &maxCycles);

  // Output names are set only after every answer is in.
  SetOutputFileNames();
  if (saveConditions != 0) WriteConditionFile(data);
}
