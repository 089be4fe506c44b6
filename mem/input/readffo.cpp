// Reflection lines of h, k, l and seven numbers c1 .. c7 (ffo): c2 is the
// intensity and c7 its signal term, from which the uncertainty follows; the
// other columns must be there but no result uses them. Lines starting
// with '<' or '#' are comments. Cell, group and composition come from a zbq
// header or the condition file. Always MEM(I).
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "mem/input/memcondition.h"
#include "mem/memdata.h"
#include "mem/input/readers.h"

namespace {

// Weak reflections (c7 not above this) are estimated, not fitted.
constexpr double kWeakSignal = 0.001;

struct FfoLine {
  bool full = false;
  int32_t hkl[3] = {0, 0, 0};
  double c[7] = {0, 0, 0, 0, 0, 0, 0};
};

// "%d%d%d%lf%lf%lf%lf%lf%lf%lf": a line with fewer values, with one that
// is not a finite number, or with an index too large for one, is not full.
FfoLine ParseFfoLine(const char* line) {
  FfoLine p;
  p.full = ScanIndexedLine(line, p.hkl, p.c, 7);
  return p;
}

}  // namespace

bool MEMData3D::ReadFfoFile(const std::string& path) {
  MEMCondition& c = condition;
  c.memIMode = 1;
  LineBlock lines;
  if (!ReadDataLines(path, "<#", lines)) return false;

  const double scio = c.scio;
  ReflectionCollector parts;
  const std::vector<FfoLine> parsed = ParseLines(lines, ParseFfoLine);
  for (int i = 0; i < lines.Size(); ++i) {
    const FfoLine& p = parsed[static_cast<std::size_t>(i)];
    if (!p.full) {
      parts.SkipLine(lines.Number(i), lines[i]);
      continue;
    }
    StructureFactorORVA* r = NewReflection(p.hkl);
    r->fObsR = p.c[1];
    r->fObsI = p.c[6];
    r->weight = 1.0;
    r->invSigma = 0.0;
    if (!(p.c[6] > kWeakSignal)) {
      parts.AddUnobserved(r);
      continue;
    }
    const double invSigma = std::sqrt(scio * p.c[6]) / (0.5 * p.c[1]);
    if (!UsableInverseSigma(invSigma)) {
      // An intensity of 0 (or below) gives no uncertainty.
      parts.AddUnobserved(r);
      ++parts.demotedCount;
      continue;
    }
    r->invSigma = invSigma;
    parts.isolated.Add(r);
  }
  if (ReportNoLineRead(lines, parts, path, "an ffo line holds h k l and seven numbers")) return false;
  return GroupReflectionsByD(parts);
}
