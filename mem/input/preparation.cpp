// The preparation of a reflection list once it is read: symmetry expansion,
// absent reflections, and in MEM(I) mode the Patterson group with the
// forbidden and the generated unobserved reflections.
#include <omp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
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

// The repeats of one orbit bucket (sorted): their count, and the first few
// as (repeat, first of the orbit) by the repeat's place, into first.
constexpr std::size_t kRepeatsShown = 5;
long long CollectRepeats(const OrbitEntry* begin, const OrbitEntry* end, std::vector<std::pair<int, int>>& first) {
  long long count = 0;
  for (const OrbitEntry* head = begin; head != end;) {
    const OrbitEntry* e = head + 1;
    for (; e != end && e->name == head->name; ++e) {
      ++count;
      const std::pair<int, int> repeat(e->index, head->index);
      if (first.size() == kRepeatsShown && repeat >= first.back()) continue;
      if (first.size() == kRepeatsShown) first.pop_back();
      first.insert(std::upper_bound(first.begin(), first.end(), repeat), repeat);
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
// names the orbit. The names are spread over buckets by a hash, each
// thread's share in list order, and each bucket, small enough for the cache,
// is sorted on its own: linear passes over the list and O(n log n) in all.
void ReportRepeatedReflections(const ObjList& reflections, const char* group) {
  const int n = reflections.Size();
  const int threads = n < 100000 ? 1 : omp_get_max_threads();
  const int bits = n < 100000 ? 0 : 10;
  const std::size_t buckets = std::size_t{1} << bits;
  // Left uninitialised: the team's first writes spread the page faults.
  const std::unique_ptr<OrbitEntry[]> entries(new OrbitEntry[static_cast<std::size_t>(n)]);
  const std::unique_ptr<OrbitEntry[]> spread(new OrbitEntry[static_cast<std::size_t>(n)]);
  auto bucketOf = [bits](const std::array<int32_t, 3>& name) -> std::size_t {
    if (bits == 0) return 0;
    const uint64_t hash = static_cast<uint32_t>(name[0]) * 0x9E3779B97F4A7C15ULL ^
                          static_cast<uint32_t>(name[1]) * 0xC2B2AE3D27D4EB4FULL ^
                          static_cast<uint32_t>(name[2]) * 0x165667B19E3779F9ULL;
    return static_cast<std::size_t>(hash >> (64 - bits));
  };
  // start[t * buckets + b]: where thread t's entries of bucket b go.
  std::vector<std::size_t> start(static_cast<std::size_t>(threads) * buckets + 1, 0);
  Object* const* items = reflections.Items().data();
#pragma omp parallel num_threads(threads)
  {
    const int t = omp_get_thread_num();
    const int lo = static_cast<int>(static_cast<int64_t>(n) * t / threads);
    const int hi = static_cast<int>(static_cast<int64_t>(n) * (t + 1) / threads);
    std::size_t* mine = start.data() + static_cast<std::size_t>(t) * buckets;
    for (int i = lo; i < hi; ++i) {
      // The records lie anywhere in memory: they are fetched ahead, the
      // record first, then its equivalents.
      if (i + 16 < hi) __builtin_prefetch(&static_cast<const StructureFactor*>(items[i + 16])->equivalents);
      if (i + 8 < hi) __builtin_prefetch(static_cast<const StructureFactor*>(items[i + 8])->equivalents.values.data());
      const StructureFactor& r = *static_cast<const StructureFactor*>(items[i]);
      std::array<int32_t, 3> name = {r.Index(0), r.Index(1), r.Index(2)};
      for (int64_t e = 1; e < r.equivalents.Rows(); ++e) {
        const int32_t* row = r.equivalents.Row(e);
        name = std::min(name, std::array<int32_t, 3>{row[0], row[1], row[2]});
      }
      entries[static_cast<std::size_t>(i)] = {name, i};
      ++mine[bucketOf(name)];
    }
#pragma omp barrier
#pragma omp single
    {
      // Bucket by bucket, thread by thread: each bucket holds its entries in
      // list order.
      std::size_t at = 0;
      for (std::size_t b = 0; b < buckets; ++b)
        for (int u = 0; u < threads; ++u) {
          std::size_t& s = start[static_cast<std::size_t>(u) * buckets + b];
          const std::size_t count = s;
          s = at;
          at += count;
        }
      start.back() = at;
    }
    for (int i = lo; i < hi; ++i) {
      const OrbitEntry& e = entries[static_cast<std::size_t>(i)];
      spread[mine[bucketOf(e.name)]++] = e;
    }
  }
  // The last thread's cursor of each bucket now stands at the bucket's end.
  std::vector<std::size_t> bound(buckets + 1, 0);
  for (std::size_t b = 0; b < buckets; ++b)
    bound[b + 1] = start[static_cast<std::size_t>(threads - 1) * buckets + b];

  long long count = 0;
  std::vector<std::pair<int, int>> first;
#pragma omp parallel num_threads(threads) reduction(+ : count)
  {
    std::vector<std::pair<int, int>> firstOfThread;
#pragma omp for schedule(dynamic, 16)
    for (std::size_t b = 0; b < buckets; ++b) {
      OrbitEntry* begin = spread.get() + bound[b];
      OrbitEntry* end = spread.get() + bound[b + 1];
      std::sort(begin, end);
      count += CollectRepeats(begin, end, firstOfThread);
    }
#pragma omp critical
    first.insert(first.end(), firstOfThread.begin(), firstOfThread.end());
  }
  if (count == 0) return;
  std::sort(first.begin(), first.end());
  if (first.size() > kRepeatsShown) first.resize(kRepeatsShown);
  std::string list;
  for (const auto& [r, f] : first) {
    const StructureFactor& a = *reflections.Get<StructureFactor>(r);
    const StructureFactor& o = *reflections.Get<StructureFactor>(f);
    char text[96];
    std::snprintf(text, sizeof text, "\n  %d %d %d repeats %d %d %d", a.Index(0), a.Index(1), a.Index(2), o.Index(0),
                  o.Index(1), o.Index(2));
    list += text;
  }
  ReaderMessage("%lld reflections of the data set repeat one listed before them (the same indices, or an equivalent "
                "in %s); merged data list each reflection once. They are kept as read. The first:%s%s\n",
                count, group, list.c_str(), count > static_cast<long long>(kRepeatsShown) ? "\n  ..." : "");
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
    ReaderMessage("%d reflections of the data set are absent in the crystal's space group.\n",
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
