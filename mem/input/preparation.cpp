// The preparation of a reflection list once it is read: symmetry expansion,
// absent reflections, and in MEM(I) mode the Patterson group with the
// forbidden and the generated unobserved reflections.
#include <parallel/algorithm>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "crystal/reflection.h"
#include "crystal/symop.h"
#include "mem/input/memcondition.h"
#include "mem/input/reflectioncollector.h"
#include "mem/memdata.h"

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

// A reflection's orbit by the smallest of its equivalents, and its place in
// the list.
struct OrbitEntry {
  std::array<int32_t, 3> name;
  int32_t index;
  bool operator<(const OrbitEntry& o) const { return name < o.name || (name == o.name && index < o.index); }
};

// Keeps in first the kRepeatsShown pairs (reflection, the one it relates
// to) that come first by the reflection's place in the list.
constexpr std::size_t kRepeatsShown = 5;
void KeepFirst(std::vector<std::pair<int, int>>& first, const std::pair<int, int>& pair) {
  if (first.size() == kRepeatsShown && pair >= first.back()) return;
  if (first.size() == kRepeatsShown) first.pop_back();
  first.insert(std::upper_bound(first.begin(), first.end(), pair), pair);
}

// The pairs of first as lines "  h k l <relation> h k l".
std::string ListPairs(const ObjList& reflections, const std::vector<std::pair<int, int>>& first, const char* relation) {
  std::string list;
  for (const auto& [r, f] : first) {
    const StructureFactor& a = *reflections.Get<StructureFactor>(r);
    const StructureFactor& o = *reflections.Get<StructureFactor>(f);
    char text[128];
    std::snprintf(text, sizeof text, "\n  %d %d %d %s %d %d %d", a.Index(0), a.Index(1), a.Index(2), relation,
                  o.Index(0), o.Index(1), o.Index(2));
    list += text;
  }
  return list;
}

// The repeats in entries sorted by orbit: their count, and the first few
// as (repeat, first of the orbit) by the repeat's place, into first.
long long CollectRepeats(const std::vector<OrbitEntry>& entries, std::vector<std::pair<int, int>>& first) {
  long long count = 0;
  for (auto head = entries.begin(); head != entries.end();) {
    auto e = head + 1;
    for (; e != entries.end() && e->name == head->name; ++e) {
      ++count;
      KeepFirst(first, {e->index, head->index});
    }
    head = e;
  }
  return count;
}

// The reflections of the list that repeat one before them: the same
// indices, or an equivalent under the operators they were expanded with.
// Merged data list each reflection once; a repeat is most likely unmerged
// data, which the fit cannot satisfy. They are kept as read. Every
// reflection of an orbit has the same equivalents, so the smallest of them
// names the orbit; sorted by name (on the team: lists of 10^6 reflections),
// an orbit's reflections stand together.
void ReportRepeatedReflections(const ObjList& reflections, const char* group) {
  const int n = reflections.Size();
  std::vector<OrbitEntry> entries(static_cast<std::size_t>(n));
  Object* const* items = reflections.Items().data();
#pragma omp parallel for schedule(static) if (n >= 100000)
  for (int i = 0; i < n; ++i) {
    entries[static_cast<std::size_t>(i)] = {OrbitName(*static_cast<const StructureFactor*>(items[i]), false), i};
  }
  __gnu_parallel::sort(entries.begin(), entries.end());
  std::vector<std::pair<int, int>> first;
  const long long count = CollectRepeats(entries, first);
  if (count == 0) return;
  ReaderMessage("%lld reflections of the data set repeat one listed before them (the same indices, or an equivalent "
                "in %s); merged data list each reflection once. They are kept as read. The first:%s%s\n",
                count, group, ListPairs(reflections, first, "repeats").c_str(),
                count > static_cast<long long>(kRepeatsShown) ? "\n  ..." : "");
}

// The reflections of the list that are the Friedel mate of one before them
// (-h, or an equivalent of it), where the group does not make them
// equivalent: in MEM(F) F(-h) is the conjugate of F(h), one Fourier
// coefficient of the density fitted as two. Each pair counts once (further
// copies of either are repeats); they are kept as read.
void ReportFriedelMates(const ObjList& reflections, const char* group) {
  const int n = reflections.Size();
  Object* const* items = reflections.Items().data();
  bool apart = false;
#pragma omp parallel for schedule(static) reduction(|| : apart) if (n >= 100000)
  for (int i = 0; i < n; ++i) apart = apart || (static_cast<const StructureFactor*>(items[i])->flags & kFriedelApart) != 0;
  if (!apart) return;
  std::vector<OrbitEntry> entries(static_cast<std::size_t>(n));
  std::vector<std::array<int32_t, 3>> orbit(static_cast<std::size_t>(n));
#pragma omp parallel for schedule(static) if (n >= 100000)
  for (int i = 0; i < n; ++i) {
    const StructureFactor& r = *static_cast<const StructureFactor*>(items[i]);
    orbit[static_cast<std::size_t>(i)] = OrbitName(r, false);
    entries[static_cast<std::size_t>(i)] = {OrbitName(r, (r.flags & kFriedelApart) != 0), i};
  }
  __gnu_parallel::sort(entries.begin(), entries.end());
  // Sorted by the pair's name, a pair's reflections stand together: the
  // first of them that is not in the orbit of the pair's first is its mate.
  long long count = 0;
  std::vector<std::pair<int, int>> first;
  for (auto head = entries.begin(); head != entries.end();) {
    const std::array<int32_t, 3>& own = orbit[static_cast<std::size_t>(head->index)];
    auto e = head + 1;
    for (; e != entries.end() && e->name == head->name; ++e)
      if (orbit[static_cast<std::size_t>(e->index)] != own) {
        ++count;
        KeepFirst(first, {e->index, head->index});
        break;
      }
    while (e != entries.end() && e->name == head->name) ++e;
    head = e;
  }
  if (count == 0) return;
  ReaderMessage("%lld reflections of the data set are the Friedel mate of one listed before them (-h, or an "
                "equivalent of -h in %s): F(-h) is the complex conjugate of F(h), so the two are one Fourier "
                "coefficient of the density, and merged data for MEM(F) list each pair once. They are kept as read "
                "and fitted as two. The first:%s%s\n",
                count, group, ListPairs(reflections, first, "is the mate of").c_str(),
                count > static_cast<long long>(kRepeatsShown) ? "\n  ..." : "");
}

// Drops (in place, keeping the order) the reflections of list marked in
// drop, with their references.
void DropMarked(ObjList& list, const std::vector<uint8_t>& drop) {
  std::vector<Object*>& v = list.Items();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (drop[i])
      ReleaseReference(v[i]);
    else
      v[kept++] = v[i];
  }
  v.resize(kept);
}

// Drops the reflections of generated (equivalents in the crystal's group)
// whose Friedel mate, or an equivalent of it, a reflection of data is: in
// the Patterson group they are one reflection, which the data set lists.
// Where the crystal's group holds the inversion there are none.
void RemoveMatesListedIn(ObjList& generated, const ObjList& data) {
  const int n = generated.Size(), m = data.Size();
  Object* const* items = generated.Items().data();
  bool apart = false;
#pragma omp parallel for schedule(static) reduction(|| : apart)
  for (int i = 0; i < n; ++i) apart = apart || (static_cast<const StructureFactor*>(items[i])->flags & kFriedelApart) != 0;
  if (!apart || m == 0) return;
  std::vector<std::array<int32_t, 3>> listed(static_cast<std::size_t>(m));
#pragma omp parallel for schedule(static)
  for (int j = 0; j < m; ++j) listed[static_cast<std::size_t>(j)] = OrbitName(*data.Get<StructureFactor>(j), true);
  __gnu_parallel::sort(listed.begin(), listed.end());
  std::vector<uint8_t> drop(static_cast<std::size_t>(n), 0);
#pragma omp parallel for schedule(static)
  for (int i = 0; i < n; ++i) {
    const StructureFactor& r = *static_cast<const StructureFactor*>(items[i]);
    if ((r.flags & kFriedelApart) != 0)
      drop[static_cast<std::size_t>(i)] = std::binary_search(listed.begin(), listed.end(), OrbitName(r, true)) ? 1 : 0;
  }
  DropMarked(generated, drop);
}

}  // namespace

void MEMData3D::SetUpPattersonGroup() {
  crystalCell.SetDefaults();
  crystalCell.CopyParameters(cell);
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
    ReaderMessage("The Patterson group %s was not found in the space-group database.\n", laue.c_str());
    return;
  }
  // The symbol leaves a monoclinic unique axis to the cell angles, which do
  // not tell it when all are 90 degrees: the setting made of the crystal's
  // rotations and their negatives is the Patterson group.
  ObjList wanted;
  PattersonOperators(crystalCell.operators, wanted);
  if (!cell.SelectSettingWithOperators(wanted))
    ReaderMessage("No setting of the Patterson group %s holds the rotations of %s; setting %d is used.\n",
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

  ReaderMessage("%d systematically absent reflections were removed from the data set.\n", absent.Size());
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
  ReportRepeatedReflections(reflections, cell.symbol);
  if (!memI) {
    ReportFriedelMates(reflections, cell.symbol);
    CheckReflectionCounts();
    return;
  }

  prototype.fObsR = prototype.fObsI = 0.0;
  prototype.invSigma = 0.0;
  prototype.weight = 1.0;
  const int32_t limits[3] = {grid[0] / 2 - 1, grid[1] / 2 - 1, grid[2] / 2 - 1};
  ObjList generated, forbidden, aside;
  // Only reflections whose every equivalent fits the grid are added: the
  // box's edges cut the orbits of groups that mix indices (h h l of a
  // hexagonal group has -2h h l among its equivalents). A forbidden one's
  // equivalent beyond the FFT map would miss the gradient while the
  // reflection stays in the constraint; an unobserved one takes no part in
  // the fit, but the grid aliases its equivalent beyond half the grid onto
  // a reflection of another d, whose value its estimate then is.
  GenerateReflections(generated, prototype, cell.operators, cell.fractionalization, limits, true);
  // Absent in the crystal's own group: the forbidden reflections, with
  // their equivalents in the Patterson group.
  ExpandReflections(generated, forbidden, crystalCell.operators, cell.fractionalization, true);
  ExpandReflections(forbidden, aside, cell.operators, cell.fractionalization, true);
  // A reflection the data set lists is never also forbidden or generated.
  const int candidates = forbidden.Size();
  RemoveReflectionsIn(forbidden, reflections);
  if (forbidden.Size() < candidates)
    ReaderMessage("%d reflections of the data set are absent in the crystal's space group.\n",
                candidates - forbidden.Size());
  RemoveReflectionsIn(generated, reflections);
  RemoveMatesListedIn(generated, reflections);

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
