#include "mem/input/memcondition.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crystal/paths.h"
#include "crystal/text.h"

MEMCondition::MEMCondition() : weightParams(4) {
  weightParams[0] = 0.0;
  weightParams[1] = 0.0;
  weightParams[2] = 0.0;
  weightParams[3] = 0.5;
}

namespace {

// Position of the '.' that starts the extension: searched in the file-name
// part only, so a dotted directory name never gives a type or a stem.
std::size_t ExtensionDot(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot < start) return std::string::npos;
  return dot;
}

bool IsCommentOrBlank(const char* line) {
  while (IsBlank(*line)) ++line;
  return *line == '\0' || *line == '#';
}

bool AtEnd(std::FILE* stream) {
  const int c = std::getc(stream);
  if (c == EOF) return true;
  std::ungetc(c, stream);
  return false;
}

}  // namespace

int FileTypeOf(const std::string& path) {
  const std::size_t dot = ExtensionDot(path);
  if (dot == std::string::npos) return kFileUnsupported;
  std::string ext = path.substr(dot + 1, 128);
  LowerCaseInPlace(ext);
  static const struct {
    const char* text;
    int type;
  } kTypes[] = {{"orva", kFileOrva}, {"prf", kFilePrf},  {"zbq", kFileZbq},  {"baymem", kFileBayMEM},
                {"mem", kFileMem},   {"fos", kFileFos},  {"fcf", kFileFcf},  {"mep", kFileMep},
                {"ffo", kFileFfo},   {"hkl", kFileHkl}};
  for (const auto& t : kTypes)
    if (ext.find(t.text) != std::string::npos) return t.type;
  return kFileUnsupported;
}

bool AddTypeOffset(int& type, const char* text) {
  char* end = nullptr;
  const long long offset = std::strtoll(text, &end, 10);
  if (end == text) return false;
  // Saturated text and any sum outside the table are no type.
  const long long sum = offset > 1000 || offset < -1000 ? -1LL : type + offset;
  type = sum >= kFileUnsupported && sum <= kFileHkl ? static_cast<int>(sum) : static_cast<int>(kFileUnsupported);
  return true;
}

std::string OutputStem(const std::string& path) {
  const std::size_t dot = ExtensionDot(path);
  return dot == std::string::npos ? path : path.substr(0, dot);
}

void MEMCondition::SetOutputFileNames() {
  dataDirectory = dataFileName;
  DirectoryPart(dataDirectory, true);
  const std::string stem = OutputStem(dataFileName);
  dataBaseName = FileNamePart(stem);
  outFileName = stem + ".out";
  pgridFileName = stem + ".pgrid";
  fbaFileName = stem + ".fba";
  epsFileName = stem + "_eps.raw";
}

bool SkipCommentLines(std::FILE* stream, char* buffer, int size) {
  while (!AtEnd(stream)) {
    ReadLine(buffer, size, stream);
    if (!IsCommentOrBlank(buffer)) return true;
  }
  return false;
}

bool SkipCommentLines(std::FILE* stream, std::string& line, long long* lineNumber) {
  std::string next;
  while (ReadLineString(next, stream)) {
    if (lineNumber != nullptr) ++*lineNumber;
    line.swap(next);
    if (!IsCommentOrBlank(line.c_str())) return true;
  }
  return false;
}

bool MEMCondition::CheckOptimiserSettings(double f000Minus) const {
  // A start multiplier below 0 on a one-density F000 line is most likely
  // the F000- of data with two densities, read as one.
  const bool f000MinusAsLambda = lambdaFromF000Line && lambda < 0.0 && f000Minus == 0.0;
  const char* twoDensitiesHint =
      "A negative number after F000 may be the F000- of data with two densities (elements of negative "
      "scattering length): such data are read with mem_file_type 1, or by answering 1 to the data-type "
      "question.\n";
  if (algorithm == 0) {
    // ZSPA steps by lambda and only halves it after a failure: from 0 every
    // cycle keeps the start densities, and a negative value steps away from
    // the fit.
    if (!(std::isfinite(lambda) && lambda > 0.0)) {
      std::printf("The start multiplier lambda = %g from %s is not a finite number > 0: the ZSPA iteration cannot "
                  "start from it.\n",
                  lambda, lambdaSource.c_str());
      if (f000MinusAsLambda) std::fputs(twoDensitiesHint, stdout);
      return false;
    }
  }
  if (algorithm == 1) {
    // L-BFGS finds its own start multiplier, so the run can go on; but the
    // negative density is then not refined.
    if (f000MinusAsLambda) {
      std::printf("Warning: %s gives the start multiplier lambda = %g, which the L-BFGS optimization does not use.\n",
                  lambdaSource.c_str(), lambda);
      std::fputs(twoDensitiesHint, stdout);
    }
    const double a = entropyA, b = entropyB, cc = entropyC;
    // The update of 1/lambda moves it by the factor 1 + (1 - c)(0.6 sqrt(CONSTR) - 0.6).
    if (cc >= 1.0)
      std::printf("Warning: with the entropy parameter c = %g (js_param %g %g %g) the L-BFGS optimization cannot "
                  "reach CONSTR = 1: lambda %s; c below 1 is needed.\n",
                  cc, a, b, cc, cc == 1.0 ? "never changes" : "moves away from the fit");
    // With c < 0, M = 1 - a + a (rho/p)^c grows without bound as a density
    // tends to 0, and so does -b p ln M: the objective has no minimum.
    if (cc < 0.0 && a != 0.0 && b != 0.0)
      std::printf("Warning: with the entropy parameters js_param %g %g %g (c below 0, a and b not 0) the generalized "
                  "entropy has no lower bound as a density tends to 0: the L-BFGS optimization cannot reach the fit.\n",
                  a, b, cc);
  }
  return true;
}
