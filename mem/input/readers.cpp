// Reading a data set: the dispatch by file type, the common end of every
// reader and the preparation of the reflection list (symmetry expansion,
// absent reflections, and in MEM(I) mode the Patterson group with the
// forbidden and the generated unobserved reflections).
#include "mem/input/readers.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "crystal/element.h"
#include "crystal/paths.h"
#include "crystal/platform.h"
#include "crystal/symop.h"
#include "crystal/text.h"
#include "mem/grid/runsize.h"
#include "mem/input/memcondition.h"
#include "mem/memdata.h"

// ---- scanners and line reader ----

namespace {

template <class T, class Parse>
int ScanValues(const char* text, T* out, int max, const char** end, Parse parse) {
  const char* p = text;
  int n = 0;
  while (n < max) {
    char* stop = nullptr;
    const T v = parse(p, &stop);
    if (stop == p) break;
    out[n++] = v;
    p = stop;
  }
  if (end != nullptr) *end = p;
  return n;
}

// Text beyond the int range saturates ("%d" leaves its result undefined).
int ToInt(long v) {
  if (v > 2147483647L) return 2147483647;
  if (v < -2147483647L - 1) return -2147483647 - 1;
  return static_cast<int>(v);
}

}  // namespace

int ScanDoubles(const char* text, double* out, int max, const char** end) {
  return ScanValues(text, out, max, end, [](const char* p, char** s) { return std::strtod(p, s); });
}

int ScanFloats(const char* text, float* out, int max, const char** end) {
  return ScanValues(text, out, max, end, [](const char* p, char** s) { return std::strtof(p, s); });
}

int ScanInts(const char* text, int* out, int max, const char** end) {
  return ScanValues(text, out, max, end,
                    [](const char* p, char** s) { return ToInt(std::strtol(p, s, 10)); });
}

int ScanIntsAnyBase(const char* text, int* out, int max) {
  return ScanValues(text, out, max, nullptr,
                    [](const char* p, char** s) { return ToInt(std::strtol(p, s, 0)); });
}

bool ScanCountLine(const char* text, int* count) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 0);
  if (end == text || errno == ERANGE || v > 2147483647LL || v < -2147483647LL - 1) return false;
  while (*end == ' ' || *end == '\t' || *end == '\v' || *end == '\f') ++end;
  if (*end != '\0') return false;
  *count = static_cast<int>(v);
  return true;
}

namespace {

// Far beyond any measured index, and well inside int32.
constexpr double kIndexLimit = 1.0e6;
// The images of an index within that limit stay inside int32 (2^31 > 3 x
// 715 x 10^6) under rotations whose entries stay within this one.
constexpr double kRotationEntryLimit = 715.0;

}  // namespace

bool RoundIndices(const double* hkl, int32_t out[3]) {
  for (int k = 0; k < 3; ++k) {
    const double v = std::floor(hkl[k] + 0.5);
    if (!(std::fabs(v) <= kIndexLimit)) return false;
    out[k] = static_cast<int32_t>(v);
  }
  return true;
}

StructureFactorORVA* NewReflection(const int32_t hkl[3]) {
  StructureFactorORVA* r = new StructureFactorORVA;
  r->SetIndices(hkl[0], hkl[1], hkl[2]);
  return r;
}

bool DataLineReader::Fill() {
  if (buffer_.empty()) buffer_.resize(1 << 16);
  position_ = 0;
  end_ = std::fread(buffer_.data(), 1, buffer_.size(), stream_);
  return end_ > 0;
}

bool DataLineReader::NextLine() {
  line.clear();
  if (position_ == end_ && !Fill()) return false;
  ++lineNumber;
  for (;;) {
    const char* start = buffer_.data() + position_;
    const char* stop = buffer_.data() + end_;
    const char* p = start;
    while (p != stop && *p != '\n' && *p != '\r') ++p;
    line.append(start, p);
    position_ = static_cast<std::size_t>(p - buffer_.data());
    if (p == stop) {
      if (!Fill()) return true;  // a last line without a line end
      continue;
    }
    ++position_;
    if (*p == '\r') {
      // "\r\n" is one line end, also across two blocks.
      if (position_ == end_ && !Fill()) return true;
      if (buffer_[position_] == '\n') ++position_;
    }
    return true;
  }
}

bool DataLineReader::Next() {
  while (NextLine()) {
    const char* p = line.c_str();
    while (*p == ' ' || *p == '\t' || *p == '\v' || *p == '\f') ++p;
    if (*p != '\0' && std::strchr(commentSet_, *p) == nullptr) return true;
  }
  return false;
}

// ---- collection of the list's parts ----

void ReflectionCollector::AddIsolated(StructureFactorORVA* r) {
  if (UsableInverseSigma(r->invSigma)) {
    isolated.Add(r);
    return;
  }
  r->invSigma = 0.0;
  r->weight = 1.0;
  demoted.Add(r);
  ++demotedCount;
}

void ReflectionCollector::BeginGroup() {
  current_.ReleaseAll();
  haveValue_ = false;
  value_ = 0.0;
  invSigma_ = 0.0;
}

void ReflectionCollector::AddMember(StructureFactorORVA* r, bool hasValue, double value, double invSigma) {
  if (hasValue && !haveValue_ && std::isfinite(value)) {
    haveValue_ = true;
    value_ = value;
    invSigma_ = invSigma;
  }
  current_.Add(r);
}

void ReflectionCollector::EndGroup() {
  const int m = current_.Size();
  if (m == 0) {
    ++emptyGroups;
    return;
  }
  if (!haveValue_ || !UsableInverseSigma(invSigma_)) {
    for (int i = 0; i < m; ++i) {
      StructureFactorORVA* r = current_.Get<StructureFactorORVA>(i);
      r->invSigma = 0.0;
      r->weight = 1.0;
    }
    demoted.AppendAll(current_);
    demotedCount += m;
    current_.ReleaseAll();
    return;
  }
  // The group residual is measured in the group's uncertainty, so every
  // member takes it, also one whose line gives its own: a member's own value
  // would make its derivative disagree with the residual.
  for (int i = 0; i < m; ++i) current_.Get<StructureFactorORVA>(i)->invSigma = invSigma_;
  grouped.AppendAll(current_);
  current_.ReleaseAll();
  memberCount.push_back(m);
  groupValue.push_back(value_);
  groupInvSigma.push_back(invSigma_);
}

void ReflectionCollector::AddUnobserved(StructureFactorORVA* r) { unobserved.Add(r); }

// ---- the common end of a reader ----

namespace {

void MoveInto(std::vector<Object*>& to, ObjList& from) {
  std::vector<Object*>& v = from.Items();
  to.insert(to.end(), v.begin(), v.end());
  v.clear();  // the references move with the pointers
}

}  // namespace

bool MEMData3D::SetUpMetricAndGrid() {
  MEMCondition& c = condition;
  cell.ComputeOrthogonalization(cell.a, cell.b, cell.c, cell.alpha, cell.beta, cell.gamma);
  cell.fractionalization.Assign(cell.orthogonalization, 'I');

  // A grid given in part only is derived as a whole.
  if (!grid.Known()) {
    if (!(c.resolution > 0.0)) {
      std::printf("The data set gives no grid and the resolution (%g) is not positive.\n", c.resolution);
      return false;
    }
    // The symmetry factors of the divisions come from the operators.
    if (cell.number > 0) cell.BuildOperators();
    cell.GetGridDivisions(grid.n, static_cast<float>(c.resolution));
  }
  voxelVolume = cell.orthogonalization.Determinant() / static_cast<double>(grid.Voxels());
  return true;
}

bool MEMData3D::FinishReading(ReflectionCollector& parts) {
  if (parts.skippedLines > 0)
    std::printf("%d reflection lines with too few values were skipped.\n", parts.skippedLines);
  if (parts.emptyGroups > 0) std::printf("%d groups without members were dropped.\n", parts.emptyGroups);
  if (parts.demotedCount > 0)
    std::printf("%d reflections without a usable uncertainty or group value are taken as unobserved.\n",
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
    std::printf("The data set holds no observed reflection.\n");
    return false;
  }
  if (!SetUpMetricAndGrid()) return false;

  // Nothing grid-sized exists yet: a grid or a reflection count that no
  // machine can hold ends the reading here.
  if (cell.number > 0) cell.BuildOperators();
  if (!CheckRunSize(*this)) return false;
  AllocateWorkArrays();
  if (nIsolated + nGroupedRefl == 0) {
    std::printf("The data set holds no observed reflection that is not systematically absent.\n");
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

bool MEMData3D::ReadData() {
  MEMCondition& c = condition;
  if (c.fileType >= kFileZbq && ReportNotAFile(c.dataFileName)) return false;
  bool read = false;
  switch (c.fileType) {
    case kFileZbq:
      LoadElementTable();
      if (!ReadZbqFile(c.dataFileName)) return false;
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

  // A custom group's symbol is "Custom": its centring is its own.
  if (cell.systemCode == 0) {
    centringMultiplicity = cell.centring;
  } else {
    switch (cell.symbol[0]) {
      case 'A':
      case 'B':
      case 'C':
      case 'I':
        centringMultiplicity = 2;
        break;
      case 'F':
        centringMultiplicity = 4;
        break;
      case 'R':
        if (cell.setting == 1) centringMultiplicity = 3;
        break;
      default:
        break;
    }
  }

  if (c.memIMode == 1 && c.fileType != kFileMem && c.fileType != kFileMemNegative) {
    WilsonPlot();
    std::printf("scale=%f, Biso=%f Opt=%d cycle=%d q=%f\n", c.scaleK, c.biso, c.algorithm, c.maxCycles, f000[0]);
  }
  // Neither density part exists without F000 (a composition without
  // electrons, a data set that gives none): nothing would be refined.
  if (!(std::isfinite(f000[0]) && std::isfinite(f000[1])) || (f000[0] == 0.0 && f000[1] == 0.0)) {
    std::printf("The data set gives F000 = %g, %g, which leaves no density to refine.\n", f000[0], f000[1]);
    return false;
  }
  return true;
}

// ---- preparation of the reflection list ----

namespace {

// The Patterson group of a cell whose operators match no database group:
// the rotations and their negatives, each with every centring translation
// of the operators (those with the identity rotation).
void PattersonOperators(const ObjList& operators, ObjList& out) {
  std::vector<const MatrixD*> centring;
  for (int i = 0; i < operators.Size(); ++i) {
    const MatrixD& op = *operators.Get<MatrixD>(i);
    bool identity = true;
    for (int r = 0; r < 3 && identity; ++r)
      for (int k = 0; k < 3 && identity; ++k) identity = op(r, k) == (r == k ? 1.0 : 0.0);
    if (identity) centring.push_back(&op);
  }
  Matrix4D zero;
  if (centring.empty()) centring.push_back(&zero);
  for (int i = 0; i < operators.Size(); ++i) {
    const MatrixD& op = *operators.Get<MatrixD>(i);
    for (const MatrixD* t : centring) {
      for (double sign : {1.0, -1.0}) {
        Matrix4D* m = new Matrix4D;
        for (int r = 0; r < 3; ++r) {
          for (int k = 0; k < 3; ++k) (*m)(r, k) = sign * op(r, k);
          (*m)(r, 3) = (*t)(r, 3);
        }
        ReduceToUnitInterval3(*m);
        out.Add(m);
      }
    }
  }
  out.RemoveDuplicateMatrices();
}

}  // namespace

void MEMData3D::SetUpPattersonGroup() {
  crystalCell.SetDefaults();
  crystalCell.a = cell.a;
  crystalCell.b = cell.b;
  crystalCell.c = cell.c;
  crystalCell.alpha = cell.alpha;
  crystalCell.beta = cell.beta;
  crystalCell.gamma = cell.gamma;
  crystalCell.orthogonalization = cell.orthogonalization;
  crystalCell.fractionalization = cell.fractionalization;

  if (cell.systemCode == 0) {
    // Operators that matched no database group: the crystal keeps them, and
    // the Patterson group is made of them, then looked up.
    crystalCell.systemCode = 0;
    std::snprintf(crystalCell.symbol, sizeof crystalCell.symbol, "%s", cell.symbol);
    crystalCell.number = cell.number;
    crystalCell.setting = cell.setting;
    crystalCell.operators.AppendAll(cell.operators);
    crystalCell.BuildOperators();
    ObjList patterson;
    PattersonOperators(cell.operators, patterson);
    cell.IdentifySpaceGroup(patterson);
    return;
  }

  crystalCell.SetSpaceGroup(cell.number, cell.setting);
  crystalCell.BuildOperators();
  const std::string laue = cell.GetLaueSymbol();
  if (cell.SetSpaceGroupSymbolOrigin2(laue.c_str()) == 0) {
    std::printf("The Patterson group %s was not found in the space-group database.\n", laue.c_str());
    return;
  }
  // The symbol leaves a monoclinic unique axis to the cell angles, which do
  // not tell it when all are 90 degrees: the setting made of the crystal's
  // rotations and their negatives is the Patterson group.
  ObjList wanted;
  PattersonOperators(crystalCell.operators, wanted);
  if (!cell.SelectSettingWithOperators(wanted))
    std::printf("No setting of the Patterson group %s holds the rotations of %s; setting %d is used.\n",
                laue.c_str(), crystalCell.symbol, cell.setting);
}

void MEMData3D::RemoveAbsentReflections() {
  const std::vector<Object*> before = reflections.Items();
  ObjList absent;
  ExpandReflections(reflections, absent, cell.operators, cell.fractionalization, cell.centrosymmetric == 0);
  if (absent.Empty()) return;

  // The survivors keep their order: walking both lists in step tells which
  // reflection of each part was set aside.
  const std::vector<Object*>& after = reflections.Items();
  const std::size_t isolatedEnd = static_cast<std::size_t>(nForbidden + nIsolated);
  std::size_t j = 0, i = 0;
  auto survives = [&](std::size_t k) {
    if (j < after.size() && after[j] == before[k]) {
      ++j;
      return true;
    }
    return false;
  };
  int forbidden = 0, isolated = 0, grouped = 0, unobserved = 0;
  for (; i < static_cast<std::size_t>(nForbidden); ++i) forbidden += survives(i);
  for (; i < isolatedEnd; ++i) isolated += survives(i);
  std::vector<int> members;
  std::vector<double> values, inverses;
  const bool haveValues = readGroupFobs.size() == groupMemberCount.size() &&
                          readGroupInvSigma.size() == groupMemberCount.size();
  for (std::size_t g = 0; g < groupMemberCount.size(); ++g) {
    int kept = 0;
    for (int m = 0; m < groupMemberCount[g]; ++m, ++i) kept += survives(i);
    grouped += kept;
    if (kept == 0) continue;  // the group goes with its value
    members.push_back(kept);
    if (haveValues) {
      values.push_back(readGroupFobs[g]);
      inverses.push_back(readGroupInvSigma[g]);
    }
  }
  for (; i < before.size(); ++i) unobserved += survives(i);

  std::printf("%d systematically absent reflections were removed from the data set.\n", absent.Size());
  nForbidden = forbidden;
  nIsolated = isolated;
  nGroupedRefl = grouped;
  nUnobserved = unobserved;
  groupMemberCount.swap(members);
  nGroups = static_cast<int>(groupMemberCount.size());
  if (haveValues) {
    readGroupFobs.swap(values);
    readGroupInvSigma.swap(inverses);
  }
}

void MEMData3D::PrepareReflections() {
  // The counts must describe the list before anything relies on them.
  CheckReflectionCounts();

  StructureFactorORVA prototype;
  const bool memI = condition.memIMode == 1;
  if (memI) SetUpPattersonGroup();
  if (cell.number > 0) cell.BuildOperators();
  // A Patterson group made of custom operators holds the inversion, which
  // a custom cell does not record.
  if (memI && cell.systemCode == 0) cell.centrosymmetric = 1;

  RemoveAbsentReflections();
  if (!memI) {
    CheckReflectionCounts();
    return;
  }

  prototype.fObsR = prototype.fObsI = 0.0;
  prototype.invSigma = 0.0;
  prototype.weight = 1.0;
  const int32_t limits[3] = {grid[0] / 2 - 1, grid[1] / 2 - 1, grid[2] / 2 - 1};
  ObjList generated, forbidden, aside;
  GenerateReflections(generated, prototype, cell.operators, cell.fractionalization, limits);
  // Absent in the crystal's own group: the forbidden reflections, with
  // their equivalents in the Patterson group.
  ExpandReflections(generated, forbidden, crystalCell.operators, cell.fractionalization, true);
  ExpandReflections(forbidden, aside, cell.operators, cell.fractionalization, true);
  // A reflection the data set lists is never also forbidden or generated.
  const int candidates = forbidden.Size();
  RemoveReflectionsIn(forbidden, reflections);
  if (forbidden.Size() < candidates)
    std::printf("%d reflections of the data set are absent in the crystal's space group.\n",
                candidates - forbidden.Size());
  RemoveReflectionsIn(generated, reflections);

  nForbidden = forbidden.Size();
  nUnobserved += generated.Size();
  std::vector<Object*> list;
  list.reserve(static_cast<std::size_t>(forbidden.Size() + reflections.Size() + generated.Size()));
  MoveInto(list, forbidden);
  MoveInto(list, reflections);
  MoveInto(list, generated);
  reflections.Items().swap(list);
  CheckReflectionCounts();
}

void MEMData::CheckReflectionCounts() const {
  long long members = 0;
  for (int m : groupMemberCount) {
    if (m <= 0) throw std::logic_error("a group of the reflection list has no members");
    members += m;
  }
  const long long total = static_cast<long long>(nForbidden) + nIsolated + nGroupedRefl + nUnobserved;
  if (nForbidden < 0 || nIsolated < 0 || nGroupedRefl < 0 || nUnobserved < 0 || members != nGroupedRefl ||
      static_cast<long long>(groupMemberCount.size()) != nGroups || total != reflections.Size())
    throw std::logic_error("the reflection counts do not describe the reflection list");
}

// ---- helpers of the readers ----

bool ReadCellLine(UnitCell& cell, const char* line, const std::string& path) {
  float v[6];
  if (ScanFloats(line, v, 6) == 6 && cell.SetCellParameters(v[0], v[1], v[2], v[3], v[4], v[5])) return true;
  std::printf("The cell parameters (a b c alpha beta gamma) could not be read from %s:\n%s\n", path.c_str(), line);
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
  std::printf("The F000 line of %s %s:\n%s\n", path.c_str(), why, line);
  return false;
}

void SetSpaceGroupFromData(UnitCell& cell, int number, int setting) {
  if (cell.SetSpaceGroupChecked(number, setting)) return;
  std::printf("Space group %d setting %d is not in the space-group database; the cell keeps %s (%d, setting %d).\n",
              number, setting, cell.symbol, cell.number, cell.setting);
}

std::FILE* OpenDataSet(const std::string& path) {
  return IsRegularFile(path) ? OpenFile(path, "rb") : nullptr;
}

void ReportOpenFailure(const std::string& path) {
  std::printf("Input file could not be opened.\n%s\n", path.c_str());
  std::printf("Press Enter key to exit.\n");
  std::fflush(stdout);
  std::getchar();
}

void SetGroupFromOperators(UnitCell& cell, ObjList& operators, const std::string& path) {
  cell.IdentifySpaceGroup(operators);
  if (cell.systemCode == 0)
    std::printf("The %d symmetry operators of %s form no space group of the database; they are used as they are.\n",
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
    std::printf("%s is a directory, not a data file.\n", path.c_str());
  else
    std::printf("%s is not a regular file.\n", path.c_str());
  return true;
}

bool AddCompositionEntry(MEMData& data, const char* text, bool report) {
  char symbol[3] = {};
  int atoms = 0;
  // An element symbol begins with a letter: "4 8" is no entry.
  const bool entry = std::sscanf(text, "%2s%d", symbol, &atoms) == 2 &&
                     std::isalpha(static_cast<unsigned char>(symbol[0]));
  if (!entry) {
    if (report)
      std::printf("The composition entry \"%s\" is not a symbol and a number of atoms; it is ignored.\n", text);
    return false;
  }
  data.elements.Add(CreateElement(symbol));
  data.elementCounts.push_back(atoms);
  return true;
}
