// Intensities in fixed columns (hkl, the HKLF 4 layout): h, k, l in columns
// 1-12 (four each), I in 13-20 and sigma in 21-28; what follows column 28
// (a batch number) is not read. Cell, group and composition come from a zbq
// header or the condition file. Always MEM(I).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "mem/input/memcondition.h"
#include "mem/memdata.h"
#include "mem/input/readers.h"

namespace {

// The fields' first columns (from 0) and widths; a line shorter than the
// last field's end does not scan.
constexpr int kStarts[5] = {0, 4, 8, 12, 20};
constexpr int kWidths[5] = {4, 4, 4, 8, 8};
constexpr std::size_t kLineWidth = 28;

struct HklLine {
  enum Kind : uint8_t { kSkip, kEnd, kReflection };
  Kind kind = kSkip;
  int32_t hkl[3] = {0, 0, 0};
  double intensity = 0.0;
  double sigma = 0.0;
};

// The field of the given width at text as "%d" or "%lf" would read it
// (leading blanks, then a number; what follows the number is ignored).
// False when it holds no number.
template <class T>
bool ReadField(const char* text, int width, T& out) {
  char field[9];
  std::memcpy(field, text, static_cast<std::size_t>(width));
  field[width] = '\0';
  char* end = nullptr;
  if constexpr (std::is_integral_v<T>) {
    const long v = std::strtol(field, &end, 10);
    if (end == field || v < -99999999L || v > 99999999L) return false;
    out = static_cast<T>(v);
  } else {
    const double v = std::strtod(field, &end);
    if (end == field || !std::isfinite(v)) return false;
    out = v;
  }
  return true;
}

HklLine ParseHklLine(const char* line) {
  HklLine p;
  if (std::strlen(line) < kLineWidth) return p;
  for (int k = 0; k < 3; ++k)
    if (!ReadField(line + kStarts[k], kWidths[k], p.hkl[k])) return p;
  if (!ReadField(line + kStarts[3], kWidths[3], p.intensity) || !ReadField(line + kStarts[4], kWidths[4], p.sigma))
    return p;
  // The closing line 0 0 0 of the format.
  p.kind = p.hkl[0] == 0 && p.hkl[1] == 0 && p.hkl[2] == 0 ? HklLine::kEnd : HklLine::kReflection;
  return p;
}

}  // namespace

bool MEMData3D::ReadHklFile(const std::string& path) {
  MEMCondition& c = condition;
  c.memIMode = 1;
  // Only blank lines are passed over; a line that does not scan is skipped
  // (one damaged line must not cost the rest of the file) and the line
  // 0 0 0 ends the data.
  LineBlock lines;
  if (!ReadDataLines(path, "", lines)) return false;

  const double sqrtE = static_cast<double>(std::sqrt(c.scio));
  ReflectionCollector parts;
  const std::vector<HklLine> parsed = ParseLines(lines, ParseHklLine);
  for (int i = 0; i < lines.Size(); ++i) {
    const HklLine& p = parsed[static_cast<std::size_t>(i)];
    if (p.kind == HklLine::kEnd) break;
    if (p.kind == HklLine::kSkip) {
      parts.SkipLine(lines.Number(i), lines[i]);
      continue;
    }
    StructureFactorORVA* r = NewReflection(p.hkl);
    r->fObsR = p.intensity;
    r->fObsI = 0.0;
    r->weight = 1.0;
    if (!(p.sigma > 0.0)) {
      // No usable uncertainty: estimated like any unobserved reflection.
      r->invSigma = 0.0;
      parts.AddUnobserved(r);
      ++parts.demotedCount;
      continue;
    }
    r->invSigma = sqrtE / p.sigma;
    if (c.sigmaCutoff * p.sigma >= p.intensity)
      parts.AddUnobserved(r);
    else
      parts.isolated.Add(r);
  }
  if (ReportNoLineRead(lines, parts, path,
                       "hkl lines are fixed-column (3I4, 2F8: h, k, l in columns 1-12, I in 13-20, sigma in 21-28)"))
    return false;
  return GroupReflectionsByD(parts);
}
