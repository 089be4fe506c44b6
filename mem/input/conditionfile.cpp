// Condition files: the keyword file (.orva, read and written) and the
// positional file (.prf, read).
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "crystal/element.h"
#include "crystal/paths.h"
#include "crystal/platform.h"
#include "crystal/text.h"
#include "mem/input/memcondition.h"
#include "mem/input/questions.h"
#include "mem/input/readers.h"
#include "mem/memdata.h"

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

// "keyword alone means 1": the flag is set, then the number when there is one.
void ReadFlag(const char* value, int& flag) {
  flag = 1;
  std::sscanf(value, "%d", &flag);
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

// E from scale_sigma, E = 1 / scale_sigma^2, worked in double so that a
// written scale_sigma reads back as the same E.
float ScioFromScaleSigma(double scaleSigma) { return static_cast<float>(1.0 / (scaleSigma * scaleSigma)); }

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
// entry ends the list and is left in line for the keyword reader; true then.
bool ReadElementLines(std::FILE* f, const char* value, MEMData& data, std::string& line) {
  int count = 0;
  if (std::sscanf(value, "%d", &count) != 1 || count <= 0) return false;
  LoadElementTable();
  std::string entry;
  for (int i = 0; i < count; ++i) {
    if (!SkipCommentLines(f, entry)) {
      ReaderMessage("The condition file ends inside the element list: %d of %d elements were read.\n", i, count);
      return false;
    }
    if (!AddCompositionEntry(data, entry.c_str(), false)) {
      ReaderMessage("The element list ends at \"%s\": %d of %d elements were read.\n", entry.c_str(), i, count);
      line.swap(entry);
      return true;
    }
  }
  return false;
}

// The data set named by dataFileName, as read from the condition file at
// path: '\' separators are taken as '/', the name is resolved against the
// file's directory and classified. False for a type that no analysis reads
// (a condition file names no condition file, with a message).
bool SetDataSet(MEMCondition& c, const std::string& path) {
  ToForwardSlashes(c.dataFileName);
  MakeAbsolutePath(c.dataFileName, path);
  c.fileType = FileTypeOf(c.dataFileName);
  if (c.fileType == kFileOrva || c.fileType == kFilePrf)
    ReaderMessage("The condition file %s names the condition file %s as its data set.\n", path.c_str(),
                c.dataFileName.c_str());
  return c.fileType > kFileOrva;
}

}  // namespace

bool MEMCondition::ReadConditionFile(const std::string& path, MEMData& data) {
  std::FILE* f = OpenInputFile(path);
  if (f == nullptr) return false;
  std::string line;
  // A line that ended an element list is a keyword line.
  bool pending = false;
  while (pending || SkipCommentLines(f, line)) {
    pending = false;
    const KeywordLine k = SplitKeywordLine(line);
    const std::string& key = k.keyword;
    const char* v = k.value;
    if (key == "title") {
      std::sscanf(v, "%79s", data.title);
    } else if (key == "algorithm") {
      std::sscanf(v, "%d", &algorithm);
    } else if (key == "beam_source") {
      // Accepted for older files; the beam needs no setting.
    } else if (key == "cell") {
      float p[6];
      if (std::sscanf(v, "%f%f%f%f%f%f", &p[0], &p[1], &p[2], &p[3], &p[4], &p[5]) == 6 &&
          !data.cell.SetCellParameters(p[0], p[1], p[2], p[3], p[4], p[5]))
        ReaderMessage("The cell parameters %s do not form a cell; they are ignored.\n", v);
    } else if (key == "space_group") {
      int number = 0, setting = 0;
      if (std::sscanf(v, "%d%d", &number, &setting) == 2) {
        if (data.cell.SetSpaceGroupChecked(number, setting))
          data.cell.BuildOperators();
        else
          ReaderMessage("Space group %d with setting %d is not in the database; it is ignored.\n", number, setting);
      }
    } else if (key == "data") {
      dataFileName = TrimTrailingBlanks(v);
      if (!SetDataSet(*this, path)) {
        std::fclose(f);
        return false;
      }
    } else if (key == "mem_file_type") {
      if (fileType == kFileMem) AddTypeOffset(fileType, v);
    } else if (key == "delta_d") {
      std::sscanf(v, "%lf", &deltaD);
    } else if (key == "elements") {
      pending = ReadElementLines(f, v, data, line);
    } else if (key == "epsilon") {
      std::sscanf(v, "%lf", &epsilon);
    } else if (key == "js_param") {
      std::sscanf(v, "%lf %lf %lf", &entropyA, &entropyB, &entropyC);
    } else if (key == "lambda") {
      double value = 0.0;
      if (std::sscanf(v, "%lf", &value) == 1) SetInitialLambda(value, "the keyword lambda of " + path);
    } else if (key == "lambda_coef") {
      std::sscanf(v, "%f", &lambdaCoef);
    } else if (key == "max_cycles") {
      std::sscanf(v, "%d", &maxCycles);
    } else if (key == "perform") {
      if (std::strstr(v, "mem(i)") != nullptr || std::strstr(v, "MEM(I)") != nullptr) memIMode = 1;
    } else if (key == "resolution") {
      std::sscanf(v, "%lf", &resolution);
    } else if (key == "restart") {
      ReadFlag(v, restart);
    } else if (key == "scale_sigma") {
      double s = 0.0;
      // A zero scale would make every uncertainty infinite.
      if (std::sscanf(v, "%lf", &s) == 1 && s != 0.0) scio = ScioFromScaleSigma(s);
    } else if (key == "scio") {
      std::sscanf(v, "%f", &scio);
    } else if (key == "sigma_cutoff") {
      std::sscanf(v, "%lf", &sigmaCutoff);
    } else if (key == "use_prior") {
      ReadFlag(v, usePrior);
    } else if (key == "weight_cutoff") {
      std::sscanf(v, "%lf", &weightCutoff);
    } else if (key == "weight_cn") {
      std::sscanf(v, "%lf %lf %lf %lf %lf %lf %lf %lf", &weightCn[0], &weightCn[1], &weightCn[2], &weightCn[3],
                  &weightCn[4], &weightCn[5], &weightCn[6], &weightCn[7]);
    } else if (key == "weight_m") {
      std::sscanf(v, "%lf", &weightM);
    } else if (key == "weight_d") {
      if (std::strstr(v, "auto") != nullptr) {
        weightD = -2.0;
      } else if (const char* power = std::strstr(v, "power"); power != nullptr) {
        std::sscanf(power + 5, "%lf", &weightD);
      }
    }
  }
  std::fclose(f);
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
  for (int n = 1; n <= 21 && SkipCommentLines(f, text); ++n) {
    const char* line = text.c_str();
    switch (n) {
      case 2: {
        const char* p = line;
        while (IsBlank(*p)) ++p;
        const char* end = p;
        while (*end != '\0' && !IsBlank(*end)) ++end;
        dataFileName.assign(p, end);
        if (!SetDataSet(*this, path)) {
          std::fclose(f);
          return false;
        }
        break;
      }
      case 7:
        if (fileType == kFileMem || fileType == kFileMep) AddTypeOffset(fileType, line);
        break;
      case 8: std::sscanf(line, "%d", &restart); break;
      case 9: std::sscanf(line, "%d", &algorithm); break;
      case 11: std::sscanf(line, "%d", &lambdaType); break;
      case 12: {
        double value = 0.0;
        if (std::sscanf(line, "%lf %lf %lf", &value, &weightD, &weightM) >= 1)
          SetInitialLambda(value, "line 12 of " + path);
        break;
      }
      case 13: std::sscanf(line, "%f", &lambdaCoef); break;
      case 14: std::sscanf(line, "%f", &scio); break;
      case 15: std::sscanf(line, "%d", &feedbackOption); break;
      case 16: std::sscanf(line, "%d", &epsFileOption); break;
      case 17: std::sscanf(line, "%d", &maxCycles); break;
      case 18: std::sscanf(line, "%d", &saveConditions); break;
      case 19:
        std::sscanf(line, "%lf %lf %lf %lf %lf %lf %lf %lf", &weightCn[0], &weightCn[1], &weightCn[2],
                    &weightCn[3], &weightCn[4], &weightCn[5], &weightCn[6], &weightCn[7]);
        break;
      case 20: std::sscanf(line, "%d", &usePrior); break;
      case 21: std::sscanf(line, "%lf", &resolution); break;
      default: break;
    }
  }
  std::fclose(f);
  SetOutputFileNames();
  return true;
}

void MEMCondition::WriteConditionFile(MEMData& data) {
  conditionFileName = OutputStem(dataFileName) + ".orva";
  std::FILE* f = OpenFile(conditionFileName, "w");
  if (f == nullptr) {
    std::printf("Failed to write in %s\n", conditionFileName.c_str());
    conditionFileUnwritten = true;
    return;
  }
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

  const bool written = std::ferror(f) == 0;
  if (std::fclose(f) != 0 || !written) {
    std::printf("Failed to write in %s\n", conditionFileName.c_str());
    conditionFileUnwritten = true;
  }
}
