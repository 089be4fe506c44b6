// Groups of overlapping reflections for intensity data without groups of
// their own (ffo, hkl): reflections whose d-spacings lie within deltaD of
// a seed's are fitted together, by the multiplicity-weighted mean of their
// intensities.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "mem/input/groupnames.h"
#include "mem/input/memcondition.h"
#include "mem/memdata.h"
#include "mem/input/readers.h"

// Every position before a seed has already been placed, so a seed's
// partners are the unplaced reflections of its d window: a walk over the
// reflections sorted by d, skipping placed ones, finds them in O(n log n)
// in all.
std::vector<std::vector<int>> GroupIndicesByD(const std::vector<double>& d, double deltaD) {
  std::vector<std::vector<int>> groups;
  const int n = static_cast<int>(d.size());
  if (!(deltaD > 0.0) || n < 2) return groups;
  std::vector<int> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&d](int a, int b) { return d[a] < d[b]; });
  std::vector<int> rank(static_cast<std::size_t>(n));
  for (int p = 0; p < n; ++p) rank[static_cast<std::size_t>(order[static_cast<std::size_t>(p)])] = p;

  // next[p]: the first unplaced rank at or after p (n: none), path-halved.
  std::vector<int> next(static_cast<std::size_t>(n) + 1);
  std::iota(next.begin(), next.end(), 0);
  auto find = [&next](int p) {
    while (next[static_cast<std::size_t>(p)] != p) {
      next[static_cast<std::size_t>(p)] = next[static_cast<std::size_t>(next[static_cast<std::size_t>(p)])];
      p = next[static_cast<std::size_t>(p)];
    }
    return p;
  };
  auto place = [&next](int p) { next[static_cast<std::size_t>(p)] = p + 1; };
  std::vector<uint8_t> placed(static_cast<std::size_t>(n), 0);

  std::vector<int> members;
  for (int i = 0; i < n; ++i) {
    if (placed[static_cast<std::size_t>(i)]) continue;
    placed[static_cast<std::size_t>(i)] = 1;
    const int self = rank[static_cast<std::size_t>(i)];
    place(self);
    const double di = d[static_cast<std::size_t>(i)];
    auto near = [&](int p) {
      return std::fabs(di - d[static_cast<std::size_t>(order[static_cast<std::size_t>(p)])]) < deltaD;
    };
    // |d_i - d| is monotone on either side of the seed in d order, so the
    // window is one run of ranks [lo, hi); its ends by bisection.
    int a = 0, b = self;
    while (a < b) {
      const int m = a + (b - a) / 2;
      if (near(m))
        b = m;
      else
        a = m + 1;
    }
    const int lo = a;
    a = self + 1;
    b = n;
    while (a < b) {
      const int m = a + (b - a) / 2;
      if (near(m))
        a = m + 1;
      else
        b = m;
    }
    const int hi = a;
    members.clear();
    for (int p = find(lo); p < hi; p = find(p + 1)) {
      const int j = order[static_cast<std::size_t>(p)];
      members.push_back(j);
      placed[static_cast<std::size_t>(j)] = 1;
      place(p);
    }
    if (members.empty()) continue;
    std::sort(members.begin(), members.end());
    members.insert(members.begin(), i);
    groups.push_back(members);
  }
  return groups;
}

namespace {

// Groups of equal d that join reflections which are not symmetry-equivalent
// (Friedel mates are: intensity data), with their count and the first few.
// The rule groups by d alone, as overlapping powder reflections need; for
// single-crystal data such a group fits different reflections as one mean.
void ReportGroupsOfDifferentReflections(const ObjList& observed, const std::vector<double>& d,
                                        const std::vector<std::vector<int>>& groups) {
  const int n = observed.Size();
  std::vector<std::array<int32_t, 3>> orbit(static_cast<std::size_t>(n));
#pragma omp parallel for schedule(static) if (n > 10000)
  for (int i = 0; i < n; ++i) orbit[static_cast<std::size_t>(i)] = OrbitName(*observed.Get<StructureFactor>(i), true);
  const int count = static_cast<int>(groups.size());
  // Per group: the members not equivalent to its first (0: all are).
  std::vector<int> others(static_cast<std::size_t>(count), 0);
#pragma omp parallel for schedule(static) if (count > 1000)
  for (int g = 0; g < count; ++g) {
    const std::vector<int>& members = groups[static_cast<std::size_t>(g)];
    for (int j : members)
      others[static_cast<std::size_t>(g)] += orbit[static_cast<std::size_t>(j)] != orbit[static_cast<std::size_t>(members[0])];
  }
  constexpr int kShown = 5;
  constexpr std::size_t kReflectionsShown = 6;
  int mixed = 0;
  long long notEquivalent = 0;
  std::string list;
  for (int g = 0; g < count; ++g) {
    if (others[static_cast<std::size_t>(g)] == 0) continue;
    notEquivalent += others[static_cast<std::size_t>(g)];
    if (mixed++ >= kShown) continue;
    // The group's reflections, each orbit by its first member.
    const std::vector<int>& members = groups[static_cast<std::size_t>(g)];
    std::vector<int> firsts;
    double dMin = d[static_cast<std::size_t>(members[0])], dMax = dMin;
    for (int j : members) {
      dMin = std::min(dMin, d[static_cast<std::size_t>(j)]);
      dMax = std::max(dMax, d[static_cast<std::size_t>(j)]);
      bool seen = false;
      for (int f : firsts) seen = seen || orbit[static_cast<std::size_t>(f)] == orbit[static_cast<std::size_t>(j)];
      if (!seen) firsts.push_back(j);
    }
    list += "\n ";
    for (std::size_t k = 0; k < firsts.size() && k < kReflectionsShown; ++k) {
      const StructureFactor& r = *observed.Get<StructureFactor>(firsts[k]);
      char text[64];
      std::snprintf(text, sizeof text, "%s %d %d %d", k == 0 ? "" : ",", r.Index(0), r.Index(1), r.Index(2));
      list += text;
    }
    char range[96];
    std::snprintf(range, sizeof range, "%s (d %.5f-%.5f A)", firsts.size() > kReflectionsShown ? ", ..." : "", dMin,
                  dMax);
    list += range;
  }
  if (mixed == 0) return;
  ReaderMessage("%d of %d groups of equal d join reflections that are not symmetry-equivalent, fitted as one mean; "
                "%lld reflections are not equivalent to the first of their group. For unmerged single-crystal data "
                "see the user guide on delta_d. The first:%s%s\n",
                mixed, count, notEquivalent, list.c_str(), mixed > kShown ? "\n  ..." : "");
}

}  // namespace

bool MEMData3D::GroupReflectionsByD(ReflectionCollector& parts) {
  const MEMCondition& c = condition;
  // A group that the conditions name is looked up on the cell they give.
  if (cell.parametersGiven && !SettleConditionsGroup(cell, condition)) return false;
  if (!SetUpMetricAndGrid()) return false;
  ReaderMessage("%g %g %g %g %g %g\n", cell.a, cell.b, cell.c, cell.alpha, cell.beta, cell.gamma);
  ReaderMessage("%d %d %d %g %g\n", grid[0], grid[1], grid[2], voxelVolume, c.resolution);

  // Equivalents, 1/d and multiplicities in the crystal's own group; the
  // reflections it forbids leave the data.
  if (cell.number > 0) cell.BuildOperators();
  ObjList absent;
  ExpandReflections(parts.isolated, absent, cell.operators, cell.fractionalization, true);
  ExpandReflections(parts.unobserved, absent, cell.operators, cell.fractionalization, true);
  if (!absent.Empty())
    ReaderMessage("%d systematically absent reflections were removed from the data set.\n", absent.Size());

  ObjList observed(std::move(parts.isolated));
  const int n = observed.Size();
  std::vector<double> d(static_cast<std::size_t>(n));
#pragma omp parallel for schedule(static) if (n > 10000)
  for (int i = 0; i < n; ++i) {
    const double invD = observed.Get<StructureFactor>(i)->invD;
    d[static_cast<std::size_t>(i)] = invD > 0.0 ? 1.0 / invD : std::numeric_limits<double>::infinity();
  }
  const std::vector<std::vector<int>> groups = GroupIndicesByD(d, c.deltaD);
  ReportGroupsOfDifferentReflections(observed, d, groups);

  std::vector<uint8_t> grouped(static_cast<std::size_t>(n), 0);
  for (const std::vector<int>& members : groups) {
    // The group's value: the multiplicity-weighted mean; its inverse
    // uncertainty from the summed signal terms (ffo) or from the
    // multiplicity-weighted uncertainties.
    double sumM = 0.0, sumF = 0.0, sumA = 0.0, sumB = 0.0;
    for (int j : members) {
      const StructureFactorORVA& r = *observed.Get<StructureFactorORVA>(j);
      const double m = static_cast<double>(r.Multiplicity());
      sumM += m;
      sumF += m * r.fObsR;
      if (r.fObsI > 0.0)
        sumB += r.fObsI;
      else
        sumA += m / r.invSigma;
    }
    const double value = sumF / sumM;
    const double invSigma = sumB > 0.0 ? std::sqrt(sumB * c.scio) / (0.5 * value) : sumM / sumA;
    parts.BeginGroup();
    for (std::size_t k = 0; k < members.size(); ++k) {
      const int j = members[k];
      grouped[static_cast<std::size_t>(j)] = 1;
      parts.AddMember(observed.Get<StructureFactorORVA>(j), k == 0, value, invSigma);
    }
    parts.EndGroup();
  }
  for (int i = 0; i < n; ++i)
    if (!grouped[static_cast<std::size_t>(i)]) parts.isolated.Add(observed[i]);
  return FinishReading(parts);
}
