// Reading a data set: the dispatch by file type, then what every reader
// ends with (the list from its parts, metric and grid, the run-size check,
// the preparation) and what follows for every format (real structure
// factors, the centring multiplicity, the Wilson plot of intensity data).
#include "mem/input/readers.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "crystal/element.h"
#include "crystal/reflection.h"
#include "mem/grid/runsize.h"
#include "mem/input/memcondition.h"
#include "mem/memdata.h"

// ---- the common end of a reader ----

bool MEMData3D::SetUpMetricAndGrid() {
  MEMCondition& c = condition;
  // Without a cell every distance is made up: no default stands in for it.
  if (!cell.parametersGiven) {
    if (c.fileType == kFileHkl || c.fileType == kFileFfo)
      ReaderMessage("No cell is given for %s: hkl and ffo data take it from the condition file (cell a b c alpha "
                    "beta gamma) or from a zbq header.\n",
                    c.dataFileName.c_str());
    else
      ReaderMessage("%s gives no cell (a b c alpha beta gamma).\n", c.dataFileName.c_str());
    return false;
  }
  cell.ComputeOrthogonalization(cell.a, cell.b, cell.c, cell.alpha, cell.beta, cell.gamma);
  cell.fractionalization.Assign(cell.orthogonalization, 'I');

  // A grid given in part only is derived as a whole.
  if (!grid.Known()) {
    if (!(c.resolution > 0.0)) {
      ReaderMessage("The data set gives no grid and the resolution (%g) is not positive.\n", c.resolution);
      return false;
    }
    // The symmetry factors of the divisions come from the operators.
    if (cell.number > 0) cell.BuildOperators();
    cell.GetGridDivisions(grid.n, static_cast<float>(c.resolution));
  }
  // The count in double: a grid that the run-size check will refuse may hold
  // more voxels than 64 bits count.
  const double voxels = static_cast<double>(grid[0]) * grid[1] * grid[2];
  voxelVolume = cell.orthogonalization.Determinant() / voxels;
  return true;
}

bool MEMData3D::FinishReading(ReflectionCollector& parts) {
  if (parts.skippedLines > 0)
    ReaderMessage("%d reflection lines could not be read and were skipped; the first, line %lld, reads:\n%s\n",
                  parts.skippedLines, parts.firstSkippedNumber, parts.firstSkippedLine.c_str());
  if (parts.emptyGroups > 0) ReaderMessage("%d groups without members were dropped.\n", parts.emptyGroups);
  if (parts.demotedCount > 0)
    ReaderMessage("%d reflections without a usable uncertainty or group value are taken as unobserved.\n",
                parts.demotedCount);

  reflections.ReleaseAll();
  std::vector<Object*>& list = reflections.Items();
  list.reserve(static_cast<std::size_t>(parts.isolated.Size() + parts.grouped.Size() + parts.demoted.Size() +
                                        parts.unobserved.Size()));
  nForbidden = 0;
  nIsolated = parts.isolated.Size();
  nGroupedRefl = parts.grouped.Size();
  nUnobserved = parts.demoted.Size() + parts.unobserved.Size();
  MoveInto(list, parts.isolated);
  MoveInto(list, parts.grouped);
  MoveInto(list, parts.demoted);
  MoveInto(list, parts.unobserved);
  groupMemberCount = parts.memberCount;
  nGroups = static_cast<int>(groupMemberCount.size());
  readGroupFobs = parts.groupValue;
  readGroupInvSigma = parts.groupInvSigma;
  groupMultiplicity.clear();

  if (nIsolated + nGroupedRefl == 0) {
    ReaderMessage("The data set holds no observed reflection.\n");
    return false;
  }
  if (!SetUpMetricAndGrid()) return false;

  // Nothing grid-sized exists yet: a grid or a reflection count that no
  // machine can hold ends the reading here.
  if (cell.number > 0) cell.BuildOperators();
  if (!CellHasSymmetryOf(cell))
    ReaderMessage("Warning: the cell %g %g %g %g %g %g of %s does not have the symmetry of its space group %s (%d, "
                  "setting %d): the group's operators change its lengths or angles.\n",
                  cell.a, cell.b, cell.c, cell.alpha, cell.beta, cell.gamma,
                  (cell.parametersSource.empty() ? condition.dataFileName : cell.parametersSource).c_str(),
                  cell.symbol, cell.number, cell.setting);
  if (!CheckRunSize(*this)) return false;
  AllocateWorkArrays();
  if (nIsolated + nGroupedRefl == 0) {
    ReaderMessage("The data set holds no observed reflection that is not systematically absent.\n");
    return false;
  }
  if (readGroupFobs.size() != static_cast<std::size_t>(nGroups) ||
      readGroupInvSigma.size() != static_cast<std::size_t>(nGroups))
    throw std::logic_error("the group values do not match the groups");
  for (int g = 0; g < nGroups; ++g) {
    groupFobs[g] = readGroupFobs[static_cast<std::size_t>(g)];
    groupInvSigma[g] = readGroupInvSigma[static_cast<std::size_t>(g)];
  }
  return true;
}

// ---- dispatch ----

bool ReadZbqHeader(MEMData3D& data, const std::string& path) {
  LoadElementTable();
  data.condition.memIMode = 1;
  // The header is read in full, its cell line checked there: a header that
  // cannot be read leaves the file type as it was, so reading then fails.
  return data.ReadZbqFile(path);
}

bool ReadDataLines(const std::string& path, const char* commentSet, LineBlock& lines) {
  std::FILE* f = OpenInputFile(path);
  if (f == nullptr) return false;
  DataLineReader in(f, commentSet);
  while (in.Next()) lines.Add(in.line, in.lineNumber);
  std::fclose(f);
  return true;
}

bool ReportNoLineRead(const LineBlock& lines, const ReflectionCollector& parts, const std::string& path,
                      const char* format) {
  if (lines.Size() == 0 || parts.Reflections() > 0 || parts.skippedLines == 0) return false;
  ReaderMessage("No line of %s reads as a reflection: %s. Its first line, line %lld, reads:\n%s\n", path.c_str(),
                format, lines.Number(0), lines[0]);
  return true;
}

namespace {

// The lattice centrings of the cell's group: 2 for A, B, C and I, 4 for F, 3
// for R in its hexagonal setting. A custom group's symbol is "Custom": its
// centring is its own. Otherwise (P, R in rhombohedral axes) current stays.
int CentringMultiplicityOf(const UnitCell& cell, int current) {
  if (cell.systemCode == 0) return cell.centring;
  switch (cell.symbol[0]) {
    case 'A':
    case 'B':
    case 'C':
    case 'I':
      return 2;
    case 'F':
      return 4;
    case 'R':
      return cell.setting == 1 ? 3 : current;
    default:
      return current;
  }
}

}  // namespace

bool MEMData3D::ReadData() {
  MEMCondition& c = condition;
  if (c.fileType >= kFileZbq && ReportNotAFile(c.dataFileName)) return false;
  bool read = false;
  switch (c.fileType) {
    case kFileZbq:
      if (!ReadZbqHeader(*this, c.dataFileName)) return false;
      // The header names a reflection file of another type, read in turn.
      return ReadData();
    case kFileMem:
    case kFileMemNegative:
      read = ReadMemFile(c.dataFileName);
      break;
    case kFileFos:
      read = ReadFosFile(c.dataFileName);
      break;
    case kFileMep:
      c.memIMode = 1;
      read = ReadMemFile(c.dataFileName);
      break;
    case kFileFcf:
      read = ReadFcfFile(c.dataFileName);
      break;
    case kFileBayMEM:
      read = ReadBayMEMFile(c.dataFileName);
      break;
    case kFileFfo:
      read = ReadFfoFile(c.dataFileName);
      break;
    case kFileHkl:
      read = ReadHklFile(c.dataFileName);
      break;
    default:
      if (c.fileType == kFileUnsupported) ReportUnsupportedFileType(c.dataFileName);
      return false;
  }
  if (!read) return false;

  if (cell.centrosymmetric != 0) {
    fRealFactor = 2;
    const int n = reflections.Size();
    Object* const* items = reflections.Items().data();
#pragma omp parallel for schedule(static)
    for (int i = 0; i < n; ++i) static_cast<StructureFactorORVA*>(items[i])->fObsI = 0.0;
  }

  centringMultiplicity = CentringMultiplicityOf(cell, centringMultiplicity);

  if (c.memIMode == 1) SettleIntensityF000();
  // Neither density part exists without F000 (a composition without
  // electrons, a data set that gives none): nothing would be refined.
  if (!(std::isfinite(f000[0]) && std::isfinite(f000[1])) || (f000[0] == 0.0 && f000[1] == 0.0)) {
    ReaderMessage("The data set gives F000 = %g, %g, which leaves no density to refine.\n", f000[0], f000[1]);
    return false;
  }
  return true;
}

// MEM(I): F000^2 and the Wilson scale from the composition, except for a
// .mem file (and a .mep with an F000 line), which gives F000^2 itself. A
// CIF or BayMEM file gives F000 in electrons, a header F000^2: one F000 and
// a composition are compared, and neither gives way unsaid.
void MEMData3D::SettleIntensityF000() {
  const MEMCondition& c = condition;
  if (c.fileType == kFileMem || c.fileType == kFileMemNegative) {
    if (!elements.Empty())
      ReaderMessage("The composition of %s is not used: %s gives F000^2 itself, and no Wilson plot is made for it.\n",
                    compositionSource.c_str(), c.dataFileName.c_str());
    return;
  }
  const bool electrons = c.fileType == kFileFcf || c.fileType == kFileBayMEM;
  const double given = electrons ? f000[0] + f000[1] : f000[0];
  const std::string from = electrons ? std::string(c.fileType == kFileFcf ? "_exptl_crystal_F_000" : "electrons") +
                                           " of " + c.dataFileName
                                     : f000Source;
  if (elements.Empty() && electrons && given != 0.0) {
    f000[0] = given * given;
    f000[1] = 0.0;
    ReaderMessage("F000^2 = %g, the square of %s (%g): intensities integrate to F000^2.\n", f000[0], from.c_str(),
                  given);
  }
  WilsonPlot();
  const double counted = std::sqrt(f000[0]);
  const double read = electrons ? given : std::sqrt(given);
  // An F000 written with anomalous scattering differs by a few tenths.
  if (!elements.Empty() && given != 0.0 && !(std::fabs(read - counted) <= 0.01 * counted))
    ReaderMessage("F000^2 = %g from the composition of %s (%g electrons) is used; %s gives %g electrons.\n", f000[0],
                  compositionSource.c_str(), counted, from.c_str(), read);
  ReaderMessage("scale=%f, Biso=%f Opt=%d cycle=%d q=%f\n", c.scaleK, c.biso, c.algorithm, c.maxCycles, f000[0]);
}
