// The keyword input file of the BayMEM program: one-line keywords (title,
// dimension, voxel, cell, spacegroup, electrons) with their values after the
// keyword, and the blocks centers ... endcenters (centring vectors),
// symmetry ... endsymmetry (operators in x1, x2, x3) and fbegin ... endf
// (h k l A B sigma). Three-dimensional data only.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crystal/symop.h"
#include "crystal/text.h"
#include "mem/input/groupnames.h"
#include "mem/input/memcondition.h"
#include "mem/memdata.h"
#include "mem/input/readers.h"

namespace {

// The keywords this reader uses; the file's other keywords are BayMEM's own
// settings.
enum Keyword { kTitle, kDimension, kVoxel, kCell, kSpaceGroup, kCenters, kSymmetry, kElectrons, kFBegin, kNone };
constexpr const char* kKeywords[kNone] = {"title",    "dimension", "voxel",     "cell",  "spacegroup",
                                          "centers",  "symmetry",  "electrons", "fbegin"};

// True when the first word of line is word, in any case; values then points
// past it. A keyword is a word: "outputfile x.m81" is not "cell".
bool StartsWithWord(const char* line, const char* word, const char** values = nullptr) {
  line += std::strspn(line, " \t");
  const std::size_t n = std::strcspn(line, " \t");
  if (n != std::strlen(word)) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (AsciiLower(line[i]) != word[i]) return false;
  if (values != nullptr) *values = line + n;
  return true;
}

// The keyword of a line and the text after it.
Keyword KeywordOf(const char* line, const char** values) {
  for (int k = 0; k < kNone; ++k)
    if (StartsWithWord(line, kKeywords[k], values)) return static_cast<Keyword>(k);
  *values = line;
  return kNone;
}

// One line of the fbegin block, "%d%d%d%lf%lf%lf": h k l A B sigma; a
// value that is not a finite number, or an index too large for one, makes
// the line unusable.
struct FLine {
  bool full = false;
  int32_t hkl[3] = {0, 0, 0};
  double v[3] = {0.0, 0.0, 0.0};
};

FLine ParseFLine(const char* line) {
  FLine p;
  p.full = ScanIndexedLine(line, p.hkl, p.v, 3);
  return p;
}

}  // namespace

bool MEMData3D::ReadBayMEMFile(const std::string& path) {
  MEMCondition& c = condition;
  std::FILE* f = OpenInputFile(path);
  if (f == nullptr) return false;
  DataLineReader in(f);
  ObjList centring, operators;
  std::string symbol;
  LineBlock fLines;
  bool ok = true;
  // Reads a block's lines up to the one that begins with the word end (or
  // the end of the file), each given to take.
  auto block = [&in](const char* end, auto take) {
    while (in.Next() && !StartsWithWord(in.c_str(), end)) take(in.c_str());
  };

  while (ok && in.Next()) {
    const char* values = nullptr;
    switch (KeywordOf(in.c_str(), &values)) {
      case kTitle: {
        // The whole rest of the line: titles have blanks.
        values += std::strspn(values, " \t");
        std::snprintf(title, sizeof title, "%.79s", TrimTrailingBlanks(values).c_str());
        break;
      }
      case kDimension: {
        int dimension = 0;
        if (ScanInts(values, &dimension, 1) == 1 && dimension == 3) break;
        // The entry point then ends the run, with its one wait for Enter.
        ReaderMessage("Dimension other than 3 is not supported.\n");
        ok = false;
        break;
      }
      case kVoxel: {
        int n[3];
        const int k = ScanInts(values, n, 3);
        for (int i = 0; i < k; ++i) grid[i] = n[i];
        break;
      }
      case kCell:
        ok = ReadCellLine(cell, values, path);
        break;
      case kSpaceGroup: {
        // The rest of the line: symbols are written with blanks.
        std::string text = values + std::strspn(values, " \t");
        const std::size_t comment = text.find('#');
        if (comment != std::string::npos) text.resize(comment);
        symbol = TrimTrailingBlanks(text.c_str());
        break;
      }
      case kCenters:
        block("endcenters", [&centring](const char* line) {
          double t[3];
          if (ScanDoubles(line, t, 3) < 3) return;
          auto* m = new Matrix4D;
          for (int r = 0; r < 3; ++r) (*m)(r, 3) = t[r];
          centring.Add(m);
        });
        break;
      case kSymmetry:
        block("endsymmetry", [&operators](const char* line) {
          std::string text(line);
          auto* m = new Matrix4D;
          m->ParseSymop(text.data(), BayMEMLabels, 3);
          if (!IsSymmetryOperator(*m)) {
            ReaderMessage("The symmetry operator \"%s\" could not be read; it is ignored.\n", line);
            delete m;
            return;
          }
          operators.Add(m);
        });
        break;
      case kElectrons:
        ScanDoubles(values, &f000[0], 1);
        break;
      case kFBegin:
        block("endf", [&fLines, &in](const char* line) { fLines.Add(line, in.lineNumber); });
        break;
      case kNone:
        break;
    }
  }
  std::fclose(f);
  if (!ok) return false;

  ReflectionCollector parts;
  const double sqrtE = static_cast<double>(std::sqrt(c.scio));
  const std::vector<FLine> parsed = ParseLines(fLines, ParseFLine);
  for (int i = 0; i < fLines.Size(); ++i) {
    const FLine& p = parsed[static_cast<std::size_t>(i)];
    if (!p.full) {
      parts.SkipLine(fLines.Number(i), fLines[i]);
      continue;
    }
    if (p.hkl[0] == 0 && p.hkl[1] == 0 && p.hkl[2] == 0) {
      f000[0] = p.v[0];
      continue;
    }
    StructureFactorORVA* r = NewReflection(p.hkl);
    r->fObsR = p.v[0];
    r->fObsI = p.v[1];
    r->invSigma = sqrtE / p.v[2];
    r->weight = 1.0;
    parts.AddIsolated(r);
  }

  // Every centring vector with every operator, in the order read.
  ObjList full;
  for (int i = 0; i < centring.Size(); ++i)
    for (int j = 0; j < operators.Size(); ++j) {
      auto* m = new Matrix4D;
      m->Multiply(*centring.Get<MatrixD>(i), *operators.Get<MatrixD>(j), 'N');
      ReduceToUnitInterval3(*m);
      full.Add(m);
    }
  if (!full.Empty())
    SetGroupFromOperators(cell, full, path);
  else if (!operators.Empty())
    ReaderMessage("The symmetry operators of %s are not used: it gives no centring vectors. To use them, add a "
                  "centers block with the line 0 0 0 (centers, 0 0 0, endcenters, on three lines).\n",
                  path.c_str());
  std::vector<GroupName> names;
  if (!symbol.empty()) names.push_back({GroupName::kSymbol, "spacegroup", symbol});
  if (!SettleNamedGroup(cell, !full.Empty(), names, c, path, "no centers and symmetry blocks and no spacegroup"))
    return false;
  return FinishReading(parts);
}
