#include "mem/input/datasetparts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <string>

#include "crystal/element.h"
#include "crystal/paths.h"
#include "crystal/platform.h"
#include "crystal/spacegroup.h"
#include "crystal/text.h"
#include "crystal/unitcell.h"
#include "mem/input/memcondition.h"
#include "mem/input/messages.h"
#include "mem/memdata.h"

namespace {

// The images of an index within RoundIndices's limit stay inside int32
// (2^31 > 3 x 715 x 10^6) under rotations whose entries stay within this one.
constexpr double kRotationEntryLimit = 715.0;

}  // namespace

bool ReadCellLine(UnitCell& cell, const char* line, const std::string& path) {
  float v[6];
  if (ScanFloats(line, v, 6) == 6 && cell.SetCellParameters(v[0], v[1], v[2], v[3], v[4], v[5])) return true;
  ReaderMessage("The cell parameters (a b c alpha beta gamma) could not be read from %s:\n%s\n", path.c_str(), line);
  return false;
}

bool CheckF000Line(const double* f000, int count, const char* line, const std::string& path) {
  const char* why = nullptr;
  if (count < 1)
    why = "gives no F000";
  else if (!std::isfinite(f000[0]) || (count > 1 && !std::isfinite(f000[1])))
    why = "gives an F000 that is not a number";
  else if (f000[0] == 0.0 && (count < 2 || f000[1] == 0.0))
    why = "gives F000 = 0, which leaves no density to refine";
  if (why == nullptr) return true;
  ReaderMessage("The F000 line of %s %s:\n%s\n", path.c_str(), why, line);
  return false;
}

bool SetSpaceGroupFromData(UnitCell& cell, int number, int setting) {
  if (!cell.SetSpaceGroupChecked(number, setting)) {
    ReaderMessage("Space group %d setting %d is not in the space-group database; the cell keeps %s (%d, setting %d).\n",
                  number, setting, cell.symbol, cell.number, cell.setting);
    return false;
  }
  // The settings after the ordinary ones are the magnetic groups of the
  // parent group: a number written for a setting may select one unawares.
  const int ordinary = StandardSettingsOf(number);
  if (setting > ordinary)
    ReaderMessage("Space group %d setting %d is the magnetic group %s; the ordinary settings of the group end at "
                  "setting %d.\n",
                  number, setting, cell.symbol, ordinary);
  return true;
}

bool CellHasSymmetryOf(const UnitCell& cell) {
  const MatrixD& A = cell.orthogonalization;
  double G[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) G[i][j] = A(0, i) * A(0, j) + A(1, i) * A(1, j) + A(2, i) * A(2, j);
  for (int o = 0; o < cell.operators.Size(); ++o) {
    const MatrixD& R = *cell.operators.Get<MatrixD>(o);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        double rotated = 0.0;
        for (int k = 0; k < 3; ++k)
          for (int l = 0; l < 3; ++l) rotated += R(k, i) * G[k][l] * R(l, j);
        if (std::fabs(rotated - G[i][j]) > 1.0e-3 * std::sqrt(G[i][i] * G[j][j])) return false;
      }
  }
  return true;
}

std::FILE* OpenInputFile(const std::string& path) {
  // A directory or a pipe of that name would open, but is no file.
  std::FILE* f = IsRegularFile(path) ? OpenFile(path, "rb") : nullptr;
  if (f == nullptr) {
    ReaderMessage("Input file could not be opened.\n%s\n", path.c_str());
    return nullptr;
  }
  // Editors that save UTF-8 may put a byte-order mark first; it is no text.
  unsigned char mark[3] = {};
  if (std::fread(mark, 1, 3, f) != 3 || mark[0] != 0xEF || mark[1] != 0xBB || mark[2] != 0xBF) std::rewind(f);
  return f;
}

void SetGroupFromOperators(UnitCell& cell, ObjList& operators, const std::string& path) {
  cell.IdentifySpaceGroup(operators);
  if (cell.systemCode == 0)
    ReaderMessage("The %d symmetry operators of %s form no space group of the database; they are used as they are.\n",
                cell.operators.Size(), path.c_str());
}

bool IsSymmetryOperator(const MatrixD& op) {
  if (op.rows < 3 || op.cols < 4) return false;
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k)
      if (op(r, k) != std::nearbyint(op(r, k)) || !(std::fabs(op(r, k)) <= kRotationEntryLimit)) return false;
    if (!std::isfinite(op(r, 3))) return false;
  }
  const double det = op(0, 0) * (op(1, 1) * op(2, 2) - op(1, 2) * op(2, 1)) -
                     op(0, 1) * (op(1, 0) * op(2, 2) - op(1, 2) * op(2, 0)) +
                     op(0, 2) * (op(1, 0) * op(2, 1) - op(1, 1) * op(2, 0));
  return std::fabs(det) == 1.0;
}

bool ReportNotAFile(const std::string& path) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return false;
  if (S_ISDIR(st.st_mode))
    ReaderMessage("%s is a directory, not a data file.\n", path.c_str());
  else
    ReaderMessage("%s is not a regular file.\n", path.c_str());
  return true;
}

void ReportUnsupportedFileType(const std::string& path) {
  ReaderMessage("The file type is not supported:\n%s\n", path.c_str());
  const std::string stem = OutputStem(path);
  std::string extension = path.substr(std::min(stem.size() + 1, path.size()));
  LowerCaseInPlace(extension);
  if (extension == "cif")
    ReaderMessage("CIF reflection files are read as .fcf: name a copy %s.fcf (its reflections must stand in a "
                  "_refln_ loop).\n",
                  stem.c_str());
}

bool AddCompositionEntry(MEMData& data, const char* text, bool report) {
  char symbol[3] = {};
  int atoms = 0;
  // An element symbol begins with a letter: "4 8" is no entry.
  const bool entry = std::sscanf(text, "%2s%d", symbol, &atoms) == 2 &&
                     std::isalpha(static_cast<unsigned char>(symbol[0]));
  if (!entry) {
    if (report)
      ReaderMessage("The composition entry \"%s\" is not a symbol and a number of atoms; it is ignored.\n", text);
    return false;
  }
  data.elements.Add(CreateElement(symbol));
  data.elementCounts.push_back(atoms);
  return true;
}
