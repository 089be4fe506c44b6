/*
 * Builds reflections from reflection lines and sorts them into the collector's parts. AddIsolated,
 * and the BeginGroup, AddMember, EndGroup sequence, send each observed reflection to isolated,
 * grouped or demoted. Grouped members are appended group by group, and memberCount, groupValue and
 * groupInvSigma get one entry per kept group in the same order. current_ holds the open group
 * until EndGroup empties it, and Reflections counts it too.
 */
#include "mem/input/reflectioncollector.h"

#include <cmath>

#include "crystal/text.h"

namespace {

// Far beyond any measured index, and well inside int32.
constexpr double kIndexLimit = 1.0e6;

}  // namespace

bool RoundIndices(const double* hkl, int32_t out[3]) {
  for (int k = 0; k < 3; ++k) {
    // Halves round upward: 2.5 gives 3, and -2.5 gives floor(-2.0) = -2.
    const double v = std::floor(hkl[k] + 0.5);
    // The negated test also rejects NaN, because every comparison with NaN is false.
    if (!(std::fabs(v) <= kIndexLimit)) return false;
    out[k] = static_cast<int32_t>(v);
  }
  return true;
}

bool ScanIndexedLine(const char* line, int32_t hkl[3], double* values, int count) {
  int h[3];
  const char* rest = line;
  // rest points past the three indices, so the values are scanned from there.
  if (ScanInts(line, h, 3, &rest) < 3 || ScanDoubles(rest, values, count) < count) return false;
  for (int i = 0; i < count; ++i)
    if (!std::isfinite(values[i])) return false;
  // Integer indices still pass through RoundIndices, so the same magnitude limit applies to them.
  const double x[3] = {static_cast<double>(h[0]), static_cast<double>(h[1]), static_cast<double>(h[2])};
  return RoundIndices(x, hkl);
}

StructureFactorORVA* NewReflection(const int32_t hkl[3]) {
  StructureFactorORVA* r = new StructureFactorORVA;
  r->SetIndices(hkl[0], hkl[1], hkl[2]);
  return r;
}

void ReflectionCollector::AddIsolated(StructureFactorORVA* r) {
  if (UsableInverseSigma(r->invSigma)) {
    isolated.Add(r);
    return;
  }
  // A demoted reflection gets the same zero inverse uncertainty and unit weight as the members of
  // a demoted group.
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
  // Only the first finite value of a group is kept; a non-finite one leaves the slot open for a
  // later member.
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

void ReflectionCollector::SkipLine(long long number, const char* text) {
  // The post-increment means only the first call, when the count is still 0, stores the line.
  if (skippedLines++ > 0) return;
  firstSkippedNumber = number;
  firstSkippedLine = text;
}

int ReflectionCollector::Reflections() const {
  return isolated.Size() + grouped.Size() + current_.Size() + demoted.Size() + unobserved.Size();
}

void MoveInto(std::vector<Object*>& to, ObjList& from) {
  std::vector<Object*>& v = from.Items();
  to.insert(to.end(), v.begin(), v.end());
  v.clear();  // the references move with the pointers
}
