// The MEM data sets: mem and mep (types 3, 4 and 8) and fos (type 5). Both
// are fixed sequences of data lines: title, cell, an uninterpreted line,
// group and grid, the F000 (or composition) lines, then three counted lists
// of isolated, grouped and unobserved reflections.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "crystal/element.h"
#include "crystal/text.h"
#include "mem/input/groupnames.h"
#include "mem/input/memcondition.h"
#include "mem/input/readers.h"
#include "mem/memdata.h"

namespace {

void SetTitle(char (&title)[80], const std::string& line) {
  std::snprintf(title, sizeof title, "%.79s", line.c_str());
}

// One list line as parsed: the reflection (null when the line is unusable)
// and, for a group member, the group value it gives.
struct Parsed {
  StructureFactorORVA* r = nullptr;
  bool hasValue = false;
  bool caution = false;  // fos: I_o not above 1e-16
  double value = 0.0;
  double invSigma = 0.0;
};

bool Finite(double a, double b) { return std::isfinite(a) && std::isfinite(b); }

// h k l of an unobserved reflection.
Parsed UnobservedLine(const char* line) {
  Parsed p;
  double v[3];
  int32_t hkl[3];
  if (ScanDoubles(line, v, 3) < 3 || !RoundIndices(v, hkl)) return p;
  p.r = NewReflection(hkl);
  p.r->fObsR = p.r->fObsI = 0.0;
  p.r->invSigma = 0.0;
  p.r->weight = 1.0;
  return p;
}

// mem: h k l A B sigma [w]; invSigma = sqrt(E) / sigma, with sqrt(E) in
// single precision.
Parsed MemIsolated(const char* line, double sqrtE) {
  Parsed p;
  double v[7];
  const int n = ScanDoubles(line, v, 7);
  int32_t hkl[3];
  if (n < 6 || !RoundIndices(v, hkl) || !Finite(v[3], v[4])) return p;
  p.r = NewReflection(hkl);
  p.r->fObsR = v[3];
  p.r->fObsI = v[4];
  p.r->invSigma = sqrtE / v[5];
  p.r->weight = n >= 7 ? v[6] : 1.0;
  return p;
}

// mem: h k l [G sigma]; a sixth column (the member's multiplicity, written
// by some programs) is not read.
Parsed MemMember(const char* line, double sqrtE) {
  Parsed p;
  double v[5];
  const int n = ScanDoubles(line, v, 5);
  int32_t hkl[3];
  if (n < 3 || !RoundIndices(v, hkl)) return p;
  p.r = NewReflection(hkl);
  p.hasValue = n >= 5;
  if (p.hasValue) {
    p.value = v[3];
    p.invSigma = sqrtE / v[4];
  }
  return p;
}

// fos: h k l A B sigma_I I_o [w]; invSigma = sqrt(E I_o + D) / (0.5 sigma_I),
// the root in single precision.
Parsed FosIsolated(const char* line, float scio, float d) {
  Parsed p;
  double v[3];
  float f[5];
  const char* rest = line;
  if (ScanDoubles(line, v, 3, &rest) < 3) return p;
  const int nf = ScanFloats(rest, f, 5);
  int32_t hkl[3];
  if (nf < 4 || !RoundIndices(v, hkl) || !Finite(f[0], f[1])) return p;
  const float io = f[3];
  p.caution = static_cast<double>(io) <= 1.0e-16;
  p.value = io;
  p.r = NewReflection(hkl);
  p.r->fObsR = f[0];
  p.r->fObsI = f[1];
  p.r->weight = nf >= 5 ? f[4] : 1.0;
  const float root = std::sqrt(scio * io + d);
  p.r->invSigma = static_cast<double>(root) / (0.5 * static_cast<double>(f[2]));
  return p;
}

// fos: h k l [G sigma]; invSigma = 1 / sigma (no E), in single precision.
Parsed FosMember(const char* line) {
  Parsed p;
  double v[3];
  float f[2];
  const char* rest = line;
  if (ScanDoubles(line, v, 3, &rest) < 3) return p;
  const int nf = ScanFloats(rest, f, 2);
  int32_t hkl[3];
  if (!RoundIndices(v, hkl)) return p;
  p.r = NewReflection(hkl);
  p.hasValue = nf >= 2;
  if (p.hasValue) {
    p.value = f[0];
    p.invSigma = static_cast<double>(1.0f / f[1]);
  }
  return p;
}

// The counted lists. A line that does not give a reflection is skipped and
// not counted; the end of the file ends the reading wherever it comes (no
// line is read twice). The lines of a list are gathered first and parsed
// in parallel; what they give goes to the collector in file order. A count
// line that holds anything but one whole number (a count that promised
// fewer lines than the list holds, or a damaged line) fails the reading:
// false, with a message naming the line.
template <class Isolated, class Member>
bool ReadLists(DataLineReader& in, ReflectionCollector& out, const std::string& path, Isolated isolated,
               Member member) {
  bool bad = false;
  // False at the end of the file or at a bad count line (bad set).
  auto readCount = [&](int& count) {
    if (!in.Next()) return false;
    int v = 0;
    if (!ScanCountLine(in.c_str(), &v)) {
      ReaderMessage("Line %lld of %s should hold one count, but reads:\n%s\n", in.lineNumber, path.c_str(),
                  in.c_str());
      bad = true;
      return false;
    }
    count = v > 0 ? v : 0;
    return true;
  };
  auto endedInside = [](const char* what, int read, int promised) {
    ReaderMessage("The data set ends inside the list of %s: %d of %d lines were read.\n", what, read, promised);
  };
  // Gathers up to count lines; false when the file ends first.
  auto gather = [&](LineBlock& lines, int count, const char* what) {
    for (int i = 0; i < count; ++i) {
      if (!in.Next()) {
        endedInside(what, i, count);
        return false;
      }
      lines.Add(in.line, in.lineNumber);
    }
    return true;
  };

  bool more = true;
  int count = 0;
  LineBlock isolatedLines;
  if (more && (more = readCount(count))) more = gather(isolatedLines, count, "isolated reflections");
  const std::vector<Parsed> isolatedParsed = ParseLines(isolatedLines, isolated);
  for (int i = 0; i < isolatedLines.Size(); ++i) {
    const Parsed& p = isolatedParsed[static_cast<std::size_t>(i)];
    if (p.caution)
      ReaderMessage("Caution! Io is too small (< 1.0e-16). Io(%2d %2d %2d)=%E\n", p.r->Index(0), p.r->Index(1),
                  p.r->Index(2), p.value);
    if (p.r == nullptr)
      out.SkipLine(isolatedLines.Number(i), isolatedLines[i]);
    else
      out.AddIsolated(p.r);
  }

  // The member lines of every group in one block, with each group's size.
  LineBlock memberLines;
  std::vector<int> groupLines;
  if (more && (more = readCount(count))) {
    const int groups = count;
    for (int g = 0; g < groups && more; ++g) {
      int m = 0;
      if (!readCount(m)) {
        if (!bad) endedInside("groups", g, groups);
        more = false;
        break;
      }
      const int before = memberLines.Size();
      more = gather(memberLines, m, "members of a group");
      groupLines.push_back(memberLines.Size() - before);
    }
  }
  if (bad) return false;
  const std::vector<Parsed> members = ParseLines(memberLines, member);
  int next = 0;
  for (int m : groupLines) {
    out.BeginGroup();
    for (int i = 0; i < m; ++i, ++next) {
      const Parsed& p = members[static_cast<std::size_t>(next)];
      if (p.r == nullptr)
        out.SkipLine(memberLines.Number(next), memberLines[next]);
      else
        out.AddMember(p.r, p.hasValue, p.value, p.invSigma);
    }
    out.EndGroup();
  }

  LineBlock unobservedLines;
  if (more && (more = readCount(count))) gather(unobservedLines, count, "unobserved reflections");
  if (bad) return false;
  const std::vector<Parsed> unobservedParsed = ParseLines(unobservedLines, UnobservedLine);
  for (int i = 0; i < unobservedLines.Size(); ++i) {
    const Parsed& p = unobservedParsed[static_cast<std::size_t>(i)];
    if (p.r == nullptr)
      out.SkipLine(unobservedLines.Number(i), unobservedLines[i]);
    else
      out.AddUnobserved(p.r);
  }
  return true;
}

// The composition of a mep data set: "Si 4, O 8", each comma piece printed
// on a line of its own. A piece may hold several elements ("Na 4 Cl 4").
bool ReadCompositionLine(const std::string& line, long long number, const std::string& path, MEMData& data) {
  LoadElementTable();
  const std::string where = "composition line (line " + std::to_string(number) + ") of " + path;
  Composition composition;
  std::size_t start = 0;
  while (start <= line.size()) {
    std::size_t comma = line.find(',', start);
    if (comma == std::string::npos) comma = line.size();
    std::string piece = line.substr(start, comma - start);
    start = comma + 1;
    const std::size_t first = piece.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    piece = piece.substr(first, piece.find_last_not_of(" \t") - first + 1);
    ReaderMessage("%s\n", piece.c_str());
    if (!ReadComposition(composition, piece.c_str(), "The " + where, false)) return false;
  }
  UseComposition(data, composition, "the " + where);
  return true;
}

// Number, setting and grid from the scanned values of a line; missing grid
// values keep theirs (a grid given in part is derived at the end).
void TakeGroupAndGrid(MEMData3D& data, const int* group, int groupValues, const int* grid, int gridValues,
                      const std::string& path) {
  if (groupValues >= 1 && SetSpaceGroupFromData(data.cell, group[0], groupValues >= 2 ? group[1] : 1))
    SayConditionsGroupGivesWay(data.cell, data.condition, path);
  for (int k = 0; k < gridValues && k < 3; ++k) data.grid[k] = grid[k];
}

// Both formats: open the file, read title, cell and the uninterpreted line,
// then the rest by body (in, parts), which returns at the end of the file
// (true) or at a failure it has reported (false); then the common end of
// reading.
template <class Body>
bool ReadDataSet(MEMData3D& data, const std::string& path, Body body) {
  std::FILE* f = OpenInputFile(path);
  if (f == nullptr) return false;
  data.nGroups = 0;
  ReflectionCollector parts;
  DataLineReader in(f);
  bool ok = true;
  // The sections in file order; the end of the file ends the reading.
  do {
    if (!in.Next()) break;
    SetTitle(data.title, in.line);
    if (!in.Next()) break;
    UnitCell& cell = data.cell;
    if (!ReadCellLine(cell, in.c_str(), path)) {
      ok = false;
      break;
    }
    cell.ComputeOrthogonalization(cell.a, cell.b, cell.c, cell.alpha, cell.beta, cell.gamma);
    cell.fractionalization.Assign(cell.orthogonalization, 'I');
    if (!in.Next()) break;  // not interpreted
    ok = body(in, parts);
  } while (false);
  std::fclose(f);
  return ok && data.FinishReading(parts);
}

}  // namespace

bool MEMData3D::ReadMemFile(const std::string& path) {
  MEMCondition& c = condition;
  return ReadDataSet(*this, path, [&](DataLineReader& in, ReflectionCollector& parts) {
    if (!in.Next()) return true;
    int v[5];
    const int n = ScanInts(in.c_str(), v, 5);
    TakeGroupAndGrid(*this, v, n, v + 2, n - 2, path);
    if (!in.Next()) return true;

    // F000 line.
    double lambda = 0.0;
    const char* line = in.c_str();
    while (*line == ' ' || *line == '\t') ++line;
    if (c.fileType == kFileMem) {
      double x[2];
      const int k = ScanDoubles(line, x, 2);
      if (!CheckF000Line(x, k >= 1 ? 1 : 0, in.c_str(), path, "F000 [lambda]")) return false;
      f000[0] = x[0];
      if (k >= 2) lambda = x[1];
    } else if (c.fileType == kFileMep && IsAsciiLetter(*line)) {
      if (!ReadCompositionLine(in.line, in.lineNumber, path, *this)) return false;
    } else {
      // A mep line of numbers is the F000 line of two densities; one that
      // begins with a number and goes on with symbols ("4 Na, 4 Cl") is a
      // composition written the wrong way round, not F000 = 4.
      const char* layout = c.fileType == kFileMep
                               ? "F000+ F000- [lambda], or it is the composition, written element first (Na 4, Cl 4)"
                               : "F000+ F000- [lambda]";
      double x[3];
      const int k = ScanDoubles(line, x, 3);
      if (!CheckF000Line(x, k < 2 ? k : 2, in.c_str(), path, layout)) return false;
      c.fileType = kFileMemNegative;
      f000[0] = x[0];
      if (k >= 2) f000[1] = x[1];
      if (k >= 3) lambda = x[2];
    }
    if (lambda != 0.0) c.SetInitialLambda(lambda, "the F000 line of " + path, true);

    const double sqrtE = static_cast<double>(std::sqrt(c.scio));
    return ReadLists(
        in, parts, path, [sqrtE](const char* l) { return MemIsolated(l, sqrtE); },
        [sqrtE](const char* l) { return MemMember(l, sqrtE); });
  });
}

bool MEMData3D::ReadFosFile(const std::string& path) {
  MEMCondition& c = condition;
  return ReadDataSet(*this, path, [&](DataLineReader& in, ReflectionCollector& parts) {
    if (!in.Next()) return true;
    // Grid first, then number and setting; a trailing one-letter word is
    // not used.
    int v[5];
    const int n = ScanInts(in.c_str(), v, 5);
    TakeGroupAndGrid(*this, v + 3, n - 3, v, n, path);
    if (!in.Next()) return true;
    float pq[2] = {1.0f, 0.0f};
    ScanFloats(in.c_str(), pq, 2);
    float d = pq[1] * pq[1] / (pq[0] * pq[0]);
    if (!std::isfinite(d)) {
      ReaderMessage("The line p q of %s gives no finite q^2/p^2; 0 is used.\n", path.c_str());
      d = 0.0f;
    }
    if (!in.Next()) return true;
    double x[3];
    const int k = ScanDoubles(in.c_str(), x, 3);
    if (!CheckF000Line(x, k < 2 ? k : 2, in.c_str(), path, "F000+ F000- lambda")) return false;
    f000[0] = x[0];
    if (k >= 2) f000[1] = x[1];
    if (k >= 3 && x[2] != 0.0) c.SetInitialLambda(x[2], "the F000 line of " + path, true);

    const float scio = c.scio;
    return ReadLists(
        in, parts, path, [scio, d](const char* l) { return FosIsolated(l, scio, d); }, FosMember);
  });
}
