// Condition files: the keyword file (.orva, read and written) and the
// positional file (.prf, read).
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <variant>

#include "crystal/element.h"
#include "crystal/paths.h"
#include "crystal/platform.h"
#include "crystal/text.h"
#include "mem/input/memcondition.h"
#include "mem/input/questions.h"
#include "mem/input/readers.h"
#include "mem/memdata.h"
#include "mem/output/resultfile.h"

namespace {

bool IsAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A keyword line: the keyword in lower case and the text after it, from its
// first non-blank character on.
struct KeywordLine {
  std::string keyword;
  const char* value;
};

KeywordLine SplitKeywordLine(const std::string& line) {
  const char* p = line.c_str();
  while (*p != '\0' && !IsAsciiAlnum(*p)) ++p;
  const char* end = p;
  while (*end != '\0' && !IsBlank(*end)) ++end;
  KeywordLine k{std::string(p, end), end};
  LowerCaseInPlace(k.keyword);
  while (IsBlank(*k.value)) ++k.value;
  return k;
}

// E from scale_sigma, E = 1 / scale_sigma^2, worked in double so that a
// written scale_sigma reads back as the same E.
float ScioFromScaleSigma(double scaleSigma) { return static_cast<float>(1.0 / (scaleSigma * scaleSigma)); }

// ---- values ----

// True when nothing but blanks, or a '#' comment, is left.
bool NothingMore(const char* text) {
  while (IsBlank(*text)) ++text;
  return *text == '\0' || *text == '#';
}

// From min to max numbers and nothing more (a number is whole: "50x" is
// none); out takes them only then. scan is one of the ScanDoubles family.
template <class T, class Scan>
bool ScanWhole(const char* text, T* out, int min, int max, Scan scan) {
  T v[8];
  const char* end = text;
  const int n = scan(text, v, max, &end);
  if (n < min || !NothingMore(end)) return false;
  std::copy(v, v + n, out);
  return true;
}

// One number of the type of out, and nothing more.
template <class T>
bool Whole(const char* text, T& out) {
  if constexpr (std::is_same_v<T, int>)
    return ScanWhole(text, &out, 1, 1, ScanInts);
  else if constexpr (std::is_same_v<T, float>)
    return ScanWhole(text, &out, 1, 1, ScanFloats);
  else
    return ScanWhole(text, &out, 1, 1, ScanDoubles);
}

// One keyword of the table: read takes the value text and returns null when
// it understood it, or what the value must be (the setting is then
// unchanged).
struct KeywordRule {
  const char* keyword;
  const char* (*read)(MEMCondition& c, MEMData& data, const char* value);
};

constexpr const char* kWholeNumber = "a whole number";
constexpr const char* kNumber = "a number";

// space_group: the group's number and setting, taken at once; or its number
// alone or a Hermann-Mauguin symbol, looked up when the data set's cell is
// known, whose shape chooses among the settings a name leaves open. A value
// that names no group ends the reading (false, with a message naming it):
// the run must not go on in another group.
bool ReadSpaceGroup(MEMCondition& c, MEMData& d, const char* v, const std::string& path, long long number,
                    const std::string& line) {
  int n[2];
  if (ScanWhole(v, n, 2, 2, ScanInts)) {
    if (SetSpaceGroupFromData(d.cell, n[0], n[1])) {
      d.cell.BuildOperators();
      c.GiveSpaceGroup(path, d.cell.number, d.cell.setting);
    }
    return true;
  }
  GroupName name{GroupName::kNumber, "space_group", ""};
  if (Whole(v, n[0])) {
    name.value = std::to_string(n[0]);
  } else if (IsAsciiLetter(*v)) {
    name.kind = GroupName::kSymbol;
    name.value = TrimTrailingBlanks(std::string(v, std::strcspn(v, "#")).c_str());
  }
  const std::string where = "Line " + std::to_string(number) + " of " + path;
  if (name.value.empty()) {
    ReaderMessage("%s: space_group needs the group's number and setting (14 2), its number alone (14, the standard "
                  "setting) or its Hermann-Mauguin symbol (P 1 21/n 1):\n%s\n",
                  where.c_str(), line.c_str());
    return false;
  }
  if (!NamesAGroup(name)) {
    ReaderMessage("%s: space_group %s names no space group of the database: %s:\n%s\n", where.c_str(),
                  (name.kind == GroupName::kNumber ? name.value : "'" + name.value + "'").c_str(),
                  name.kind == GroupName::kNumber ? "group numbers run from 1 to 230"
                                                  : (std::string("symbols are written ") + kSymbolForms).c_str(),
                  line.c_str());
    return false;
  }
  c.GiveSpaceGroup(path, 0, 0, name);
  return true;
}

// The keywords with rules of their own. data and elements read more than
// their value and are the reader's; the keywords of one number follow.
const KeywordRule kRules[] = {
    {"title",
     [](MEMCondition&, MEMData& d, const char* v) -> const char* {
       return std::sscanf(v, "%79s", d.title) == 1 ? nullptr : "a title";
     }},
    {"beam_source",
     [](MEMCondition&, MEMData&, const char* v) -> const char* {
       // Accepted for older files; the beam needs no setting.
       int beam = 0;
       return Whole(v, beam) ? nullptr : kWholeNumber;
     }},
    {"cell",
     [](MEMCondition&, MEMData& d, const char* v) -> const char* {
       float p[6];
       if (!ScanWhole(v, p, 6, 6, ScanFloats)) return "six numbers, a b c alpha beta gamma";
       return d.cell.SetCellParameters(p[0], p[1], p[2], p[3], p[4], p[5]) ? nullptr
                                                                           : "lengths and angles that form a cell";
     }},
    {"mem_file_type",
     [](MEMCondition& c, MEMData&, const char* v) -> const char* {
       int offset = 0;
       if (!Whole(v, offset)) return kWholeNumber;
       if (c.fileType == kFileMem) AddTypeOffset(c.fileType, v);
       return nullptr;
     }},
    {"js_param",
     [](MEMCondition& c, MEMData&, const char* v) -> const char* {
       double p[3];
       if (!ScanWhole(v, p, 3, 3, ScanDoubles)) return "three numbers";
       c.entropyA = p[0];
       c.entropyB = p[1];
       c.entropyC = p[2];
       return nullptr;
     }},
    {"perform",
     [](MEMCondition& c, MEMData&, const char* v) -> const char* {
       std::string mode(v);
       LowerCaseInPlace(mode);
       if (mode.find("mem(i)") != std::string::npos)
         c.memIMode = 1;
       else if (mode.find("mem(f)") == std::string::npos)
         return "MEM(I) or MEM(F)";
       return nullptr;
     }},
    {"scale_sigma",
     [](MEMCondition& c, MEMData&, const char* v) -> const char* {
       double s = 0.0;
       // A zero scale would make every uncertainty infinite.
       if (!Whole(v, s) || s == 0.0) return "a number other than 0";
       c.scio = ScioFromScaleSigma(s);
       return nullptr;
     }},
    {"weight_cn",
     [](MEMCondition& c, MEMData&, const char* v) -> const char* {
       return ScanWhole(v, c.weightCn, 1, 8, ScanDoubles) ? nullptr : "one to eight numbers, l_2 to l_16";
     }},
    {"weight_d",
     [](MEMCondition& c, MEMData&, const char* v) -> const char* {
       if (std::strstr(v, "auto") != nullptr) {
         c.weightD = -2.0;
         return nullptr;
       }
       const char* power = std::strstr(v, "power");
       return power != nullptr && Whole(power + 5, c.weightD) ? nullptr : "auto, or power and a number";
     }},
};

// The keywords whose value is one number of a setting; a flag's keyword
// alone means 1.
struct NumberKeyword {
  const char* keyword;
  std::variant<int MEMCondition::*, double MEMCondition::*, float MEMCondition::*> setting;
  const char* needs = nullptr;  // what the value must be, when more than its type says
  bool flag = false;
};

const NumberKeyword kNumberKeywords[] = {
    {"algorithm", &MEMCondition::algorithm, "a whole number (0 for ZSPA, 1 for L-BFGS)"},
    {"delta_d", &MEMCondition::deltaD},
    {"epsilon", &MEMCondition::epsilon},
    {"lambda_coef", &MEMCondition::lambdaCoef},
    {"max_cycles", &MEMCondition::maxCycles},
    {"resolution", &MEMCondition::resolution},
    {"restart", &MEMCondition::restart, "a whole number, or nothing for 1", true},
    {"scio", &MEMCondition::scio},
    {"sigma_cutoff", &MEMCondition::sigmaCutoff},
    {"use_prior", &MEMCondition::usePrior, "a whole number, or nothing for 1", true},
    {"weight_cutoff", &MEMCondition::weightCutoff},
    {"weight_m", &MEMCondition::weightM},
};

// Reads the value of keyword into c; false when the keyword is not known.
// needs is then null when the value was understood, else what it must be.
bool ReadKeyword(const std::string& keyword, MEMCondition& c, MEMData& data, const char* value, const char*& needs) {
  for (const KeywordRule& r : kRules)
    if (keyword == r.keyword) {
      needs = r.read(c, data, value);
      return true;
    }
  for (const NumberKeyword& k : kNumberKeywords)
    if (keyword == k.keyword) {
      needs = std::visit(
          [&](auto member) -> const char* {
            if (k.flag && NothingMore(value)) {
              c.*member = 1;
              return nullptr;
            }
            if (Whole(value, c.*member)) return nullptr;
            if (k.needs != nullptr) return k.needs;
            return std::is_same_v<decltype(member), int MEMCondition::*> ? kWholeNumber : kNumber;
          },
          k.setting);
      return true;
    }
  return false;
}

// True for a keyword of the file.
bool IsKeyword(const std::string& keyword) {
  if (keyword == "data" || keyword == "elements" || keyword == "lambda" || keyword == "space_group") return true;
  for (const KeywordRule& r : kRules)
    if (keyword == r.keyword) return true;
  for (const NumberKeyword& k : kNumberKeywords)
    if (keyword == k.keyword) return true;
  return false;
}

// A line of one whole number: the feedback and distribution-file options,
// which the writer puts under their questions without a keyword.
bool IsOptionLine(const std::string& line) {
  int option = 0;
  return Whole(line.c_str(), option);
}

// Formats a number with the file's format, or with more digits when that
// text would not read back as the same value.
std::string Number(const char* format, double value, bool singlePrecision) {
  char text[64];
  const char* formats[] = {format, singlePrecision ? "%.9g" : "%.15g", "%.16g", "%.17g"};
  for (const char* f : formats) {
    std::snprintf(text, sizeof text, f, value);
    if (!std::isfinite(value)) break;
    if (singlePrecision) {
      float back = 0.0f;
      if (std::sscanf(text, "%f", &back) == 1 && back == static_cast<float>(value)) break;
    } else {
      double back = 0.0;
      if (std::sscanf(text, "%lf", &back) == 1 && back == value) break;
    }
  }
  return text;
}

std::string G(double value) { return Number("%g", value, false); }
std::string Gf(float value) { return Number("%g", value, true); }

std::string ScaleSigmaText(float scio) {
  const double s = 1.0 / std::sqrt(static_cast<double>(scio));
  char text[64];
  for (const char* format : {"%g", "%.9g", "%.17g"}) {
    std::snprintf(text, sizeof text, format, s);
    double back = 0.0;
    if (std::sscanf(text, "%lf", &back) == 1 && ScioFromScaleSigma(back) == scio) break;
  }
  return text;
}

// The value of `elements` is a count; the next count data lines name one
// element each with its number of atoms in the cell. A line that is no such
// element ends the reading (false, with a message); so does the end of the
// file before count lines. number counts the lines read.
bool ReadElementLines(std::FILE* f, int count, MEMData& data, const std::string& path, long long& number) {
  if (count <= 0) return true;
  LoadElementTable();
  Composition composition;
  std::string entry;
  for (int i = 0; i < count; ++i) {
    if (!SkipCommentLines(f, entry, &number)) {
      ReaderMessage("%s ends inside the element list: %d of the %d elements that elements gives were read.\n",
                    path.c_str(), i, count);
      return false;
    }
    const std::string where = "Line " + std::to_string(number) + " of " + path + ", element " + std::to_string(i + 1) +
                              " of the " + std::to_string(count) + " that elements gives";
    if (IsKeyword(SplitKeywordLine(entry).keyword)) {
      ReaderMessage("%s: the element list ends at this keyword line, after %d of its %d elements:\n%s\n",
                    where.c_str(), i, count, entry.c_str());
      return false;
    }
    if (!ReadComposition(composition, entry.c_str(), where, true)) return false;
  }
  // Every elements keyword of the file adds to its one composition.
  UseComposition(data, composition, "the condition file " + path);
  return true;
}

// The data set named by dataFileName, as read from the condition file at
// path: '\' separators are taken as '/', the name is resolved against the
// file's directory and classified. False for a type that no analysis reads
// (a condition file names no condition file, with a message).
bool SetDataSet(MEMCondition& c, const std::string& path) {
  ToForwardSlashes(c.dataFileName);
  MakeAbsolutePath(c.dataFileName, path);
  c.fileType = FileTypeOf(c.dataFileName);
  if (c.fileType == kFileOrva || c.fileType == kFilePrf) {
    ReaderMessage("The condition file %s names the condition file %s as its data set.\n", path.c_str(),
                c.dataFileName.c_str());
  } else if (c.fileType < 0) {
    // The type is the extension's; say what the name lacks.
    struct stat st;
    const bool directory = stat(c.dataFileName.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    const std::size_t slash = c.dataFileName.find_last_of('/');
    const std::size_t dot = c.dataFileName.find_last_of('.');
    const bool extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    const std::string what = directory ? "a directory"
                             : extension ? "a file of the extension " + c.dataFileName.substr(dot)
                                         : "a name without an extension";
    ReaderMessage("The condition file %s names the data set %s, %s: the program reads no data set of that type. It "
                  "reads data sets named *.fcf, *.hkl, *.ffo, *.BayMEM, *.mem, *.mep and *.fos, and zbq headers "
                  "(*.zbq).\n",
                  path.c_str(), c.dataFileName.c_str(), what.c_str());
    SuggestFcfForCif(c.dataFileName);
  }
  return c.fileType > kFileOrva;
}

}  // namespace

bool MEMCondition::ReadConditionFile(const std::string& path, MEMData& data) {
  std::FILE* f = OpenInputFile(path);
  if (f == nullptr) return false;
  std::string line;
  long long number = 0;
  bool named = false;
  while (SkipCommentLines(f, line, &number)) {
    const KeywordLine k = SplitKeywordLine(line);
    const char* v = k.value;
    const long long at = number;
    const char* needs = nullptr;
    if (k.keyword == "data") {
      if (*v == '\0') {
        needs = "the name of the data set";
      } else {
        dataFileName = TrimTrailingBlanks(v);
        named = true;
        if (!SetDataSet(*this, path)) {
          std::fclose(f);
          return false;
        }
      }
    } else if (k.keyword == "elements") {
      // Without its count the element lines that follow cannot be told
      // from keywords: the file is not read further.
      int count = 0;
      const bool counted = Whole(v, count) && count >= 0;
      if (!counted) {
        const std::string value = TrimTrailingBlanks(v);
        const std::string has = value.empty() ? "has no value" : "its value is \"" + value + "\"";
        ReaderMessage(
            "Line %lld of %s: elements needs the number of elements, then one element per line, but %s:\n%s\n", at,
            path.c_str(), has.c_str(), line.c_str());
      }
      if (!counted || !ReadElementLines(f, count, data, path, number)) {
        std::fclose(f);
        return false;
      }
    } else if (k.keyword == "lambda") {
      // "auto" as the writer writes it for a multiplier of the program's own;
      // a number names this file as its source, should it be refused.
      double value = 0.0;
      const bool automatic = std::strncmp(v, "auto", 4) == 0 && NothingMore(v + 4);
      if (!automatic && Whole(v, value))
        SetInitialLambda(value, "the keyword lambda of " + path);
      else if (!automatic)
        needs = "a number or auto";
    } else if (k.keyword == "space_group") {
      if (!ReadSpaceGroup(*this, data, v, path, at, line)) {
        std::fclose(f);
        return false;
      }
    } else if (!ReadKeyword(k.keyword, *this, data, v, needs) && !IsOptionLine(line)) {
      ReaderMessage("Line %lld of %s: \"%s\" is not a keyword; the line is ignored:\n%s\n", at, path.c_str(),
                    k.keyword.c_str(), line.c_str());
    }
    if (needs != nullptr)
      ReaderMessage("Line %lld of %s: %s needs %s; the setting keeps its value:\n%s\n", at, path.c_str(),
                    k.keyword.c_str(), needs, line.c_str());
    // Messages about the cell and the group name the file they came from.
    else if (k.keyword == "cell")
      data.cell.parametersSource = path;
  }
  std::fclose(f);
  if (!named) {
    ReaderMessage("The condition file %s names no data set (data, then the name of the data-set file).\n",
                  path.c_str());
    return false;
  }
  SetOutputFileNames();
  return true;
}

bool MEMCondition::ReadPrfFile(const std::string& path) {
  weightD = 0.0;
  weightM = 0.0;
  for (int i = 0; i < 8; ++i) weightCn[i] = i == 0 ? 1.0 : 0.0;
  std::FILE* f = OpenInputFile(path);
  if (f == nullptr) return false;
  // Lines are read whole: line 2 is a path of any length, and no part of a
  // long line may count as the next line.
  std::string text;
  long long number = 0;
  bool named = false;
  for (int n = 1; n <= 21 && SkipCommentLines(f, text, &number); ++n) {
    const char* line = text.c_str();
    // got: what the line's scan gave; a line of which nothing scans is
    // reported, and its settings keep their values.
    auto check = [&](int got, const char* setting, const char* needs) {
      if (got < 1)
        ReaderMessage("Line %lld of %s: %s needs %s; the setting keeps its value:\n%s\n", number, path.c_str(),
                      setting, needs, line);
    };
    switch (n) {
      case 2: {
        const char* p = line;
        while (IsBlank(*p)) ++p;
        const char* end = p;
        while (*end != '\0' && !IsBlank(*end)) ++end;
        dataFileName.assign(p, end);
        named = true;
        if (!SetDataSet(*this, path)) {
          std::fclose(f);
          return false;
        }
        break;
      }
      case 7: {
        int offset = 0;
        check(std::sscanf(line, "%d", &offset), "the data type", kWholeNumber);
        if (fileType == kFileMem || fileType == kFileMep) AddTypeOffset(fileType, line);
        break;
      }
      case 8: check(std::sscanf(line, "%d", &restart), "restart", kWholeNumber); break;
      case 9: check(std::sscanf(line, "%d", &algorithm), "algorithm", kWholeNumber); break;
      case 11: check(std::sscanf(line, "%d", &lambdaType), "LM_type", kWholeNumber); break;
      case 12: {
        double value = 0.0;
        const int got = std::sscanf(line, "%lf %lf %lf", &value, &weightD, &weightM);
        check(got, "lambda", "numbers: lambda, weight_d, weight_m");
        if (got >= 1) SetInitialLambda(value, "line 12 of " + path);
        break;
      }
      case 13: check(std::sscanf(line, "%f", &lambdaCoef), "t", kNumber); break;
      case 14: check(std::sscanf(line, "%f", &scio), "E", kNumber); break;
      case 15: check(std::sscanf(line, "%d", &feedbackOption), "the feedback option", kWholeNumber); break;
      case 16: check(std::sscanf(line, "%d", &epsFileOption), "the distribution-file option", kWholeNumber); break;
      case 17: check(std::sscanf(line, "%d", &maxCycles), "max_cycles", kWholeNumber); break;
      case 18: check(std::sscanf(line, "%d", &saveConditions), "the save-conditions flag", kWholeNumber); break;
      case 19:
        check(std::sscanf(line, "%lf %lf %lf %lf %lf %lf %lf %lf", &weightCn[0], &weightCn[1], &weightCn[2],
                          &weightCn[3], &weightCn[4], &weightCn[5], &weightCn[6], &weightCn[7]),
              "weight_cn", "one to eight numbers, l_2 to l_16");
        break;
      case 20: check(std::sscanf(line, "%d", &usePrior), "use_prior", kWholeNumber); break;
      case 21: check(std::sscanf(line, "%lf", &resolution), "resolution", kNumber); break;
      default: break;
    }
  }
  std::fclose(f);
  if (!named) {
    ReaderMessage("The condition file %s names no data set (its second line holds the name of the data-set "
                  "file).\n",
                  path.c_str());
    return false;
  }
  SetOutputFileNames();
  return true;
}

void MEMCondition::WriteConditionFile(MEMData& data) {
  conditionFileName = OutputStem(dataFileName) + ".orva";
  // Saved as a result file is: the user's file stays as it was until the
  // new one is whole.
  ResultFile file;
  const auto failed = [&] {
    conditionFileError = file.Error() != 0 ? file.Error() : EIO;
    std::printf("Failed to write in %s\n", conditionFileName.c_str());
  };
  if (!file.Open(conditionFileName, false)) {
    failed();
    return;
  }
  std::FILE* f = file.Stream();
  std::fprintf(f, "#ORVA_FORMAT_VER 1.0\n");
  std::fprintf(f, memIMode == 1 ? "perform MEM(I)\n\n" : "perform MEM(F)\n\n");

  std::string relative = dataFileName;
  MakeRelativePath(relative, conditionFileName);
  std::fprintf(f, "# Name of an intensity data file.\n");
  std::fprintf(f, "# (*.fos, *.mem, *.fcf, *.BayMEM, *.ffo, *.hkl)\n");
  std::fprintf(f, "data %s\n\n", relative.c_str());

  if (fileType != kFileMem && fileType != kFileMemNegative) {
    std::fprintf(f, "%s\n%d\n\n", question::kFeedback, feedbackOption);
  } else {
    std::fprintf(f, "%s\n", question::kDataType);
    std::fprintf(f, "Mem_file_type %d\n\n", fileType == kFileMemNegative || fileType == kFileMepNegative ? 1 : 0);
  }

  std::fprintf(f, "%s\n", question::kAlgorithm);
  std::fprintf(f, "algorithm %d\n\n", algorithm);

  if (fileType == kFileFfo || fileType == kFileHkl) {
    const UnitCell& cell = data.cell;
    std::fprintf(f, "# Unit cell parameters.\n");
    std::fprintf(f, "cell   %s %s %s %s %s %s\n", Gf(cell.a).c_str(), Gf(cell.b).c_str(), Gf(cell.c).c_str(),
                 Gf(cell.alpha).c_str(), Gf(cell.beta).c_str(), Gf(cell.gamma).c_str());
    std::fprintf(f, "# Space group number and setting.\n");
    std::fprintf(f, "space_group %d %d\n", cell.number, cell.setting);
  }

  if (memIMode == 1) {
    std::fprintf(f, "# The number of chemical species.\n");
    std::fprintf(f, "# Name of chemical species and numbers of atoms in the unit cell.\n");
    std::fprintf(f, "elements %d\n", data.elements.Size());
    for (int i = 0; i < data.elements.Size(); ++i)
      std::fprintf(f, "    %2s  %s\n", data.elements.Get<Element>(i)->label,
                   G(i < static_cast<int>(data.elementCounts.size()) ? data.elementCounts[static_cast<std::size_t>(i)] : 0.0).c_str());
  }

  std::fprintf(f, "# Resolution of grids in unit cell (in Angstrom).\n");
  const bool gridFromDataSet = fileType == kFileMem || fileType == kFileMemNegative || fileType == kFileFos ||
                               fileType == kFileMep || fileType == kFileMepNegative;
  const std::string res = Number("%f", resolution, false);
  if (gridFromDataSet || resolution <= 0.0)
    std::fprintf(f, "# resolution %s\n\n", res.c_str());
  else
    std::fprintf(f, "resolution %s\n\n", res.c_str());

  if (algorithm == 0) {
    std::fprintf(f, "%s\n", question::kInitialLambda);
    std::fprintf(f, "# Input \"auto\" for automatic determination of Lambda.\n");
    if (lambdaType == 1)
      std::fprintf(f, "lambda auto\n");
    else if (lambdaType == 0)
      std::fprintf(f, "lambda %s\n", G(lambda).c_str());
    std::fprintf(f, "%s\n", question::kLambdaCoef);
    std::fprintf(f, "lambda_coef %s\n\n", Gf(lambdaCoef).c_str());
  }

  std::fprintf(f, "# A scaling parameter to adjust sigma(F) and sigma(I)\n");
  std::fprintf(f, "# The keyword \"SCIO\" can also be used for backward compatibility.\n");
  std::fprintf(f, "# SCIO = 1 / (scale_sigma^2)\n");
  std::fprintf(f, "scale_sigma %s\n\n", ScaleSigmaText(scio).c_str());

  std::fprintf(f, "%s\n", question::kConstraintFractions);
  std::fprintf(f, "weight_cn");
  for (double l : weightCn) std::fprintf(f, " %s", G(l).c_str());
  std::fprintf(f, "\n\n");

  std::fprintf(f, "# Weighting parameters, W(d), for Fo or |Fo|^2 based on interplanar spacing d of hkl reflection.\n");
  std::fprintf(f, "# Type of weighting functions:\n");
  std::fprintf(f, "#     auto: W(d) = exp{-A/2d - B/(2d)^0.5} * (m^C) * D,\n");
  std::fprintf(f, "#    power: W(d) = (d^A) * (m^C) * D,\n");
  std::fprintf(f, "#    where m is multiplicity of a diffraction peak.\n");
  std::fprintf(f, "#    The parameter D will be automatically calculated such that <W> becomes 1.\n");
  if (weightD < 0.0)
    std::fprintf(f, "weight_d auto\n\n");
  else
    std::fprintf(f, "weight_d power %s\n\n", G(weightD).c_str());

  std::fprintf(f, "# A weighting parameter for Fo or |Fo |^2 based on multiplicity of Fo.\n");
  std::fprintf(f, "weight_m %s\n\n", G(weightM).c_str());

  std::fprintf(f, "# A threshold value of Fo or |Fo|^2 input from *.fcf and *.hkl.\n");
  std::fprintf(f, "# If |Fo| < sigma(F) * sigma_cutoff, then the reflection is considered as unobserved.\n");
  std::fprintf(f, "# Default value is 3.\n");
  std::fprintf(f, "sigma_cutoff %s\n\n", G(sigmaCutoff).c_str());

  std::fprintf(f, "# Maximum difference in d(Angstrom) in grouped reflections.\n");
  std::fprintf(f, "delta_d %s\n\n", G(deltaD).c_str());

  std::fprintf(f, "# A small value used as a criterion for convergence of optimization.\n");
  std::fprintf(f, "# Default value is 1.0e-03.\n");
  if (std::fabs(epsilon - 0.001) > 1e-6)
    std::fprintf(f, "epsilon %s\n\n", G(epsilon).c_str());
  else
    std::fprintf(f, "# epsilon %g\n\n", 0.001);

  std::fprintf(f, "%s\n%d\n\n", question::kEpsFile, epsFileOption);

  std::fprintf(f, "%s\n", question::kStartDensities);
  std::fprintf(f, "restart %d\n\n", restart);

  std::fprintf(f, "%s\n", question::kPrior);
  std::fprintf(f, "use_prior %d\n\n", usePrior);

  std::fprintf(f, "%s\n", question::kMaxCycles);
  std::fprintf(f, "max_cycles %d\n\n", maxCycles);

  if (!file.Commit()) failed();
}
