#include "mem/input/memcondition.h"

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
