#include "mem/input/datasetparts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crystal/element.h"
#include "crystal/paths.h"
#include "crystal/platform.h"
#include "crystal/spacegroup.h"
#include "crystal/text.h"
#include "crystal/unitcell.h"
#include "mem/input/memcondition.h"
#include "mem/input/messages.h"
#include "mem/input/readers.h"
#include "mem/memdata.h"

namespace {

// The images of an index within RoundIndices's limit stay inside int32
// (2^31 > 3 x 715 x 10^6) under rotations whose entries stay within this one.
constexpr double kRotationEntryLimit = 715.0;

// The most atoms of one element that a composition may give. The largest
// cells known (virus crystals, some 10^9 cubic angstroms) hold about 10^8
// atoms; a count beyond this one is a slip (an exponent, digits run
// together), and counts near 1e150 would make F000 and CONSTR infinite.
constexpr double kMostAtomsInACell = 1.0e9;

}  // namespace

bool ReadCellLine(UnitCell& cell, const char* line, const std::string& path) {
  float v[6];
  if (ScanFloats(line, v, 6) == 6 && cell.SetCellParameters(v[0], v[1], v[2], v[3], v[4], v[5])) {
    cell.parametersSource = path;
    return true;
  }
  ReaderMessage("The cell parameters (a b c alpha beta gamma) could not be read from %s:\n%s\n", path.c_str(), line);
  return false;
}

bool CheckF000Line(const double* f000, int count, const char* line, const std::string& path, const char* layout) {
  // What follows the numbers: nothing, or a comment.
  const char* rest = line;
  for (double v = 0.0; ScanDoubles(rest, &v, 1, &rest) == 1;) {
  }
  while (IsBlank(*rest)) ++rest;
  std::string holds;
  const char* why = nullptr;
  if (count < 1) {
    why = "gives no F000";
  } else if (*rest != '\0' && *rest != '#') {
    holds = std::string("holds more than numbers: it holds ") + layout;
    why = holds.c_str();
  } else if (!std::isfinite(f000[0]) || (count > 1 && !std::isfinite(f000[1]))) {
    why = "gives an F000 that is not a number";
  } else if (f000[0] == 0.0 && (count < 2 || f000[1] == 0.0)) {
    why = "gives F000 = 0, which leaves no density to refine";
  }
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

bool ParseComposition(const char* text, std::vector<CompositionEntry>& out, std::string& why) {
  out.clear();
  std::string pending;  // a symbol waiting for its number
  std::size_t i = 0;
  // The word at position at, up to the next separator, for a message.
  auto wordAt = [text](std::size_t at) {
    return "\"" + std::string(text + at, std::strcspn(text + at, " \t,;")) + "\"";
  };
  for (;;) {
    while (text[i] != '\0' && (IsBlank(text[i]) || text[i] == ',' || text[i] == ';')) ++i;
    if (text[i] == '\0' || text[i] == '#') break;
    if (IsAsciiLetter(text[i])) {
      if (!pending.empty()) {
        why = "\"" + pending + "\" has no number of atoms";
        return false;
      }
      const std::size_t start = i;
      const ElementSymbol s = ScanElementSymbol(text, &i);
      // A sign straight after the letters and before a number (Na+1, O-2)
      // is a charge written sign first, or a sign and a count run
      // together: read as the ion of charge one, it would give the count as
      // one ion (Na+1) or two (O-2).
      const char next = text[i];
      if (s.charge != 0 && start + s.element.size() + 1 == i && (IsAsciiDigit(next) || next == '.')) {
        why = wordAt(start) +
              " is not read: an ion's charge follows the element, digits first, and its number of atoms follows "
              "apart (Na1+ 4, O2- 8)";
        return false;
      }
      pending.assign(text + start, text + i);
      continue;
    }
    const bool negative = text[i] == '-' && (IsAsciiDigit(text[i + 1]) || text[i + 1] == '.');
    if (IsAsciiDigit(text[i]) || text[i] == '.' || negative) {
      char* end = nullptr;
      const double atoms = std::strtod(text + i, &end);
      if (end == text + i) {
        why = wordAt(i) + " is neither an element symbol nor a number";
        return false;
      }
      const std::string number(text + i, static_cast<const char*>(end));
      i = static_cast<std::size_t>(end - text);
      // A number ends where a separator or the next symbol begins.
      const char after = text[i];
      if (after != '\0' && after != '#' && !IsBlank(after) && after != ',' && after != ';' && !IsAsciiLetter(after)) {
        why = "\"" + number + std::string(1, after) + "\" is not a number of atoms";
        return false;
      }
      if (pending.empty()) {
        why = "the number " + number + " has no element symbol";
        return false;
      }
      if (atoms < 0.0) {
        why = "the number of atoms of " + pending + ", " + number + ", cannot be negative";
        return false;
      }
      if (!(atoms <= kMostAtomsInACell)) {
        why = "the number of atoms of " + pending + ", " + number +
              ", is more than any cell holds (the largest known hold some 10^8 atoms)";
        return false;
      }
      out.push_back({pending, atoms});
      pending.clear();
      continue;
    }
    why = wordAt(i) + " is neither an element symbol nor a number";
    return false;
  }
  if (!pending.empty()) {
    why = "\"" + pending + "\" has no number of atoms";
    return false;
  }
  if (out.empty()) {
    why = "it holds no element symbol and number of atoms";
    return false;
  }
  return true;
}

void ReportUnsupportedFileType(const std::string& path) {
  ReaderMessage("The file type is not supported:\n%s\n", path.c_str());
  SuggestFcfForCif(path);
}

void SuggestFcfForCif(const std::string& path) {
  const std::string stem = OutputStem(path);
  std::string extension = path.substr(std::min(stem.size() + 1, path.size()));
  LowerCaseInPlace(extension);
  if (extension != "cif") return;
  // A paper's CIF often quotes its hkl file instead: a copy named .fcf
  // would fail too.
  if (const long long field = ShelxHklFieldLine(path))
    ReaderMessage("%s holds its reflections in the text field _shelx_hkl_file (line %lld), not in a _refln_ loop: "
                  "write the field's lines to an .hkl file and name it in a condition file with the cell, space group "
                  "and elements (user guide, \"Reflections in a CIF text field\").\n",
                  path.c_str(), field);
  else
    ReaderMessage("CIF reflection files are read as .fcf: name a copy %s.fcf (its reflections must stand in a "
                  "_refln_ loop).\n",
                  stem.c_str());
}

bool ReadComposition(Composition& c, const char* text, const std::string& where, bool onePerLine) {
  std::vector<CompositionEntry> entries;
  std::string why;
  bool ok = ParseComposition(text, entries, why);
  if (ok && onePerLine && entries.size() > 1) {
    why = "it holds " + std::to_string(entries.size()) +
          " elements; write one element and its number of atoms per line";
    ok = false;
  }
  // Symbols are looked up in the element table, which a reader may not
  // have loaded yet.
  if (ElementTable.Empty()) LoadElementTable();
  std::vector<Element*> made;
  std::vector<std::string> labels;
  for (std::size_t k = 0; ok && k < entries.size(); ++k) {
    std::size_t at = 0;
    const ElementSymbol s = ScanElementSymbol(entries[k].symbol.c_str(), &at);
    Element* e = s.element.size() <= 2 ? CreateElement(s.element.c_str()) : nullptr;
    if (e == nullptr || e->atomicNumber == 0) {
      why = "the element symbol \"" + entries[k].symbol + "\" is not in the element table (elements.ini)";
      ok = false;
    } else if (s.charge != 0) {
      // An ion is used as the ion: its own record of scattering factors
      // and its own electrons.
      if (labels.empty()) labels = ScatteringRecordLabels();
      bool held = false;
      std::string others;
      for (const std::string& l : labels) {
        held |= l == s.label;
        if (l != s.element && l.compare(0, s.element.size(), s.element) == 0 && !IsAsciiLetter(l[s.element.size()]))
          others += (others.empty() ? "" : ", ") + l;
      }
      if (!held) {
        why = "the ion " + s.label + " has no scattering factors in asfdc (" +
              (others.empty() ? "which holds no ion of " + s.element : "its ions of " + s.element + ": " + others) +
              ")";
        ok = false;
      } else {
        std::snprintf(e->label, sizeof e->label, "%s", s.label.c_str());
        e->charge = s.charge;
      }
    }
    if (e != nullptr) made.push_back(e);
  }
  if (!ok) {
    for (Element* e : made) delete e;
    ReaderMessage("%s: %s:\n%s\n", where.c_str(), why.c_str(), text);
    return false;
  }
  for (std::size_t k = 0; k < made.size(); ++k) {
    c.elements.Add(made[k]);
    c.atoms.push_back(entries[k].atoms);
  }
  return true;
}

namespace {

// "Na 4, Cl 4": the labels with their numbers of atoms.
std::string CompositionText(const ObjList& elements, const std::vector<double>& atoms) {
  std::string text;
  for (int i = 0; i < elements.Size(); ++i) {
    char count[32];
    const std::size_t k = static_cast<std::size_t>(i);
    std::snprintf(count, sizeof count, " %g", k < atoms.size() ? atoms[k] : 0.0);
    text += (i > 0 ? ", " : "") + std::string(elements.Get<Element>(i)->label) + count;
  }
  return text;
}

}  // namespace

void UseComposition(MEMData& data, Composition& c, const std::string& source) {
  if (c.elements.Empty()) return;
  if (!data.elements.Empty() && data.compositionSource != source) {
    ReaderMessage("Two compositions are given, %s (%s) and %s (%s): the first is used; they are not added "
                  "together.\n",
                  data.compositionSource.c_str(), CompositionText(data.elements, data.elementCounts).c_str(),
                  source.c_str(), CompositionText(c.elements, c.atoms).c_str());
    return;
  }
  data.compositionSource = source;
  data.elements.AppendAll(c.elements);
  data.elementCounts.insert(data.elementCounts.end(), c.atoms.begin(), c.atoms.end());
}
