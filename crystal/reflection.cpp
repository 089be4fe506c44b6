#include "crystal/reflection.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cmath>
#include <vector>

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;
// Phase sums below this count as zero: the reflection is absent.
constexpr double kAbsentTolerance = kEqualTolerance;
// 1/d of two reflections that may be the same reflection.
constexpr double kInvDWindow = 1e-5;

// Translations that are multiples of 1/24 (all those of the space groups)
// give phases h.t = m/24 for integer h: their cos and sin come from a table.
constexpr int kTurnSteps = 24;

struct TurnTable {
  TurnTable() {
    for (int m = 0; m < kTurnSteps; ++m) {
      const double angle = kTwoPi * (static_cast<double>(m) / kTurnSteps);
      cosine[m] = std::cos(angle);
      sine[m] = std::sin(angle);
    }
  }
  double cosine[kTurnSteps];
  double sine[kTurnSteps];
};
const TurnTable kTurns;

// An operator as the products need it: y_j = sum_i m[i][j] x_i for the index
// vector x = (h, k, l, 0), so y0..y2 = hR and y3 = h.t.
struct OperatorColumns {
  double m[3][4];
  bool integral;       // the rotation part is an integer matrix
  int64_t rotation[3][3];
  bool stepped;        // every translation is a multiple of 1/24
  int64_t steps[3];    // the translation in 1/24
};

std::vector<OperatorColumns> CollectOperators(const ObjList& operators) {
  std::vector<OperatorColumns> ops(static_cast<std::size_t>(operators.Size()));
  for (int o = 0; o < operators.Size(); ++o) {
    const MatrixD& M = *operators.Get<MatrixD>(o);
    OperatorColumns& op = ops[static_cast<std::size_t>(o)];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 4; ++j)
        // A matrix smaller than 4 x 4 has no translation: its missing
        // elements count as 0.
        op.m[i][j] = (i < M.rows && j < M.cols) ? M(i, j) : 0.0;
    op.integral = true;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        const double v = op.m[i][j];
        op.integral = op.integral && std::fabs(v) <= 64.0 &&
                      v == static_cast<double>(static_cast<int64_t>(v));
        op.rotation[i][j] = op.integral ? static_cast<int64_t>(v) : 0;
      }
    op.stepped = true;
    for (int i = 0; i < 3; ++i) {
      const double t = op.m[i][3] * kTurnSteps;
      const double r = std::nearbyint(t);
      op.stepped = op.stepped && std::fabs(t - r) <= 1e-9 && std::fabs(r) < 1e6;
      op.steps[i] = op.stepped ? static_cast<int64_t>(r) : 0;
    }
  }
  return ops;
}

inline void Apply(const OperatorColumns& op, const double x[3], double y[4]) {
  for (int j = 0; j < 4; ++j) y[j] = op.m[0][j] * x[0] + op.m[1][j] * x[1] + op.m[2][j] * x[2];
}

// cos and sin of 2 pi h.t, with y3 = h.t and h the integer indices.
inline void PhaseOf(const OperatorColumns& op, const int64_t h[3], double y3, double& c,
                    double& s) {
  if (op.stepped) {
    int64_t m = (h[0] * op.steps[0] + h[1] * op.steps[1] + h[2] * op.steps[2]) % kTurnSteps;
    if (m < 0) m += kTurnSteps;
    c = kTurns.cosine[m];
    s = kTurns.sine[m];
  } else {
    c = std::cos(kTwoPi * y3);
    s = std::sin(kTwoPi * y3);
  }
}

// |first three components of B^T x| for x = (h, k, l, 0, ...).
class ReciprocalLength {
 public:
  explicit ReciprocalLength(const MatrixD& B) {
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) b_[i][j] = (i < B.rows && j < B.cols) ? B(i, j) : 0.0;
  }
  double operator()(const double x[3]) const {
    double sum = 0.0;
    for (int j = 0; j < 3; ++j) {
      const double s = b_[0][j] * x[0] + b_[1][j] * x[1] + b_[2][j] * x[2];
      sum += s * s;
    }
    return std::sqrt(sum);
  }

 private:
  double b_[3][3];
};

// Rows of (index triplet, cos sum, sin sum), reused across reflections. A
// row is found again as the first row equal within 2^-23. While every index
// is an exact integer that is plain equality, looked up by hashing; the
// first other value switches the table to the linear scan.
class PhaseTable {
 public:
  explicit PhaseTable(std::size_t operatorCount) {
    std::size_t size = 16;
    while (size < 2 * (operatorCount + 1)) size *= 2;
    slots_.assign(size, 0);
    stamps_.assign(size, 0);
    mask_ = size - 1;
  }
  void Reset() {
    rows_.clear();
    hashed_ = true;
    if (++stamp_ == 0) {
      std::fill(stamps_.begin(), stamps_.end(), 0u);
      stamp_ = 1;
    }
  }
  void Start(const double idx[3]) { Add(idx, 0.0, 0.0); }
  void Add(const double idx[3], double c, double s) {
    if (hashed_ && IsSmallInteger(idx)) {
      std::size_t slot = Hash(idx);
      while (stamps_[slot] == stamp_) {
        double* row = &rows_[slots_[slot]];
        if (row[0] == idx[0] && row[1] == idx[1] && row[2] == idx[2]) {
          row[3] += c;
          row[4] += s;
          return;
        }
        slot = (slot + 1) & mask_;
      }
      // Every row is hashed, so the index is new; more rows than slots
      // cannot arise (each operator adds at most one).
      stamps_[slot] = stamp_;
      slots_[slot] = rows_.size();
    } else {
      hashed_ = false;
      const std::size_t n = rows_.size();
      for (std::size_t r = 0; r < n; r += 5) {
        if (VectorsEqual(&rows_[r], idx, 3)) {
          rows_[r + 3] += c;
          rows_[r + 4] += s;
          return;
        }
      }
    }
    rows_.insert(rows_.end(), {idx[0], idx[1], idx[2], c, s});
  }
  bool Empty() const { return rows_.empty(); }
  bool AbsentSum() const {
    return !(std::fabs(rows_[3]) > kAbsentTolerance || std::fabs(rows_[4]) > kAbsentTolerance);
  }
  // Writes the rows into the record; with normalise, the sums are divided
  // by the modulus F of row 0's sum and stabiliserOrder becomes round(F).
  void Store(StructureFactor& r, bool normalise) const {
    double scale = 1.0;
    if (normalise) {
      const double F = std::sqrt(rows_[3] * rows_[3] + rows_[4] * rows_[4]);
      r.stabiliserOrder = static_cast<int32_t>(std::floor(F + 0.5));
      scale = 1.0 / F;
    }
    const int64_t n = static_cast<int64_t>(rows_.size() / 5);
    r.equivalents.ReserveRows(r.equivalents.Rows() + n);
    r.phaseFactors.ReserveRows(r.phaseFactors.Rows() + n);
    for (int64_t k = 0; k < n; ++k) {
      const double* row = &rows_[static_cast<std::size_t>(5 * k)];
      const int32_t idx[3] = {static_cast<int32_t>(std::floor(row[0] + 0.5)),
                              static_cast<int32_t>(std::floor(row[1] + 0.5)),
                              static_cast<int32_t>(std::floor(row[2] + 0.5))};
      const double phase[2] = {row[3] * scale, row[4] * scale};
      r.equivalents.AppendRow(idx);
      r.phaseFactors.AppendRow(phase);
    }
  }

 private:
  static bool IsSmallInteger(const double idx[3]) {
    for (int k = 0; k < 3; ++k)
      if (!(std::fabs(idx[k]) < 1e9) ||
          idx[k] != static_cast<double>(static_cast<int64_t>(idx[k])))
        return false;
    return true;
  }
  std::size_t Hash(const double idx[3]) const {
    const uint64_t a = static_cast<uint64_t>(static_cast<int64_t>(idx[0]));
    const uint64_t b = static_cast<uint64_t>(static_cast<int64_t>(idx[1]));
    const uint64_t c = static_cast<uint64_t>(static_cast<int64_t>(idx[2]));
    const uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full) ^
                       (c * 0x165667B19E3779F9ull);
    return static_cast<std::size_t>(h ^ (h >> 29)) & mask_;
  }

  std::vector<double> rows_;
  std::vector<std::size_t> slots_;  // offset of the row in rows_
  std::vector<uint32_t> stamps_;    // a slot is in use when it carries stamp_
  uint32_t stamp_ = 0;
  std::size_t mask_ = 0;
  bool hashed_ = true;
};

// Bit 0 of flags: set unless some equivalent is -h.
void SetFriedelFlag(StructureFactor& r) {
  r.flags |= kFriedelApart;
  const int32_t* h = r.equivalents.Row(0);
  for (int64_t k = 0; k < r.equivalents.Rows(); ++k) {
    const int32_t* e = r.equivalents.Row(k);
    if (e[0] == -h[0] && e[1] == -h[1] && e[2] == -h[2]) {
      r.flags &= ~kFriedelApart;
      return;
    }
  }
}

// Takes the marked elements out of list, in order, without touching their
// references; the others close up in order.
std::vector<Object*> TakeMarked(ObjList& list, const std::vector<uint8_t>& marked) {
  std::vector<Object*>& v = list.Items();
  std::vector<Object*> taken;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (marked[i])
      taken.push_back(v[i]);
    else
      v[kept++] = v[i];
  }
  v.resize(kept);
  return taken;
}

inline double KeyOf(const Object* o) { return static_cast<const StructureFactor*>(o)->invD; }

// Below this many items a branch of the sort is not worth a task.
constexpr int64_t kSortTaskCutoff = 1 << 14;

void MergeSort(Object** items, Object** scratch, int64_t first, int64_t last, bool tasks) {
  if (first >= last) return;
  const int64_t mid = (first + last) / 2;
  if (tasks && last - first > kSortTaskCutoff) {
#pragma omp task default(shared)
    MergeSort(items, scratch, first, mid, true);
    MergeSort(items, scratch, mid + 1, last, true);
#pragma omp taskwait
  } else {
    MergeSort(items, scratch, first, mid, false);
    MergeSort(items, scratch, mid + 1, last, false);
  }
  // Left run in order, right run reversed: each run is the other's sentinel.
  for (int64_t k = first; k <= mid; ++k) scratch[k] = items[k];
  for (int64_t k = mid + 1; k <= last; ++k) scratch[last + mid + 1 - k] = items[k];
  int64_t i = first, j = last;
  for (int64_t k = first; k <= last; ++k) {
    if (KeyOf(scratch[i]) < KeyOf(scratch[j]))
      items[k] = scratch[i++];
    else
      items[k] = scratch[j--];
  }
}

}  // namespace

std::array<int32_t, 3> OrbitName(const StructureFactor& r, bool mates) {
  std::array<int32_t, 3> name = {r.Index(0), r.Index(1), r.Index(2)};
  for (int64_t e = 0; e < r.equivalents.Rows(); ++e) {
    const int32_t* row = r.equivalents.Row(e);
    name = std::min(name, std::array<int32_t, 3>{row[0], row[1], row[2]});
    if (mates) name = std::min(name, std::array<int32_t, 3>{-row[0], -row[1], -row[2]});
  }
  return name;
}

bool VectorsEqual(const double* a, const double* b, int n) {
  for (int i = 0; i < n; ++i)
    if (std::fabs(a[i] - b[i]) > kEqualTolerance) return false;
  return true;
}

void ExpandReflections(ObjList& list, ObjList& absentList, const ObjList& operators,
                       const MatrixD& B, bool friedelTest) {
  const std::vector<OperatorColumns> ops = CollectOperators(operators);
  const ReciprocalLength length(B);
  const int64_t n = list.Size();
  std::vector<uint8_t> absent(static_cast<std::size_t>(n), 0);
  Object** items = list.Items().data();

#pragma omp parallel
  {
    PhaseTable table(ops.size());
#pragma omp for schedule(static)
    for (int64_t i = 0; i < n; ++i) {
      StructureFactor& r = *static_cast<StructureFactor*>(items[i]);
      // A record without indices has nothing to expand.
      if (r.equivalents.Rows() < 1) continue;
      const int32_t* own = r.equivalents.Row(0);
      const int64_t h[3] = {own[0], own[1], own[2]};
      const double x[3] = {static_cast<double>(own[0]), static_cast<double>(own[1]),
                           static_cast<double>(own[2])};
      table.Reset();
      table.Start(x);
      r.equivalents.Clear();
      r.phaseFactors.Clear();
      r.invD = length(x);
      for (const OperatorColumns& op : ops) {
        double y[4];
        Apply(op, x, y);
        double cosine, sine;
        PhaseOf(op, h, y[3], cosine, sine);
        table.Add(y, cosine, sine);
      }
      if (!table.AbsentSum()) {
        table.Store(r, true);
      } else {
        r.fCalcR = r.fCalcI = 0.0;
        table.Store(r, false);
        absent[static_cast<std::size_t>(i)] = 1;
      }
      if (friedelTest) SetFriedelFlag(r);
    }
  }

  // Absent reflections move, in list order, each with the one reference it
  // had in list.
  const std::vector<Object*> moved = TakeMarked(list, absent);
  absentList.Items().insert(absentList.Items().end(), moved.begin(), moved.end());
}

namespace {

// The index box |h_k| <= L_k and the walk over its half h0 >= 0: h0 from L0
// down to 0, h1 from L1 down to -L1, h2 (fastest) from L2 down to -L2.
struct IndexBox {
  int64_t L[3];
  int64_t W[3];  // 2 L_k + 1
  // Position in the walk; beyond the walk for h0 < 0.
  int64_t WalkKey(const int64_t h[3]) const {
    return ((L[0] - h[0]) * W[1] + (L[1] - h[1])) * W[2] + (L[2] - h[2]);
  }
  int64_t WalkLength() const { return (L[0] + 1) * W[1] * W[2]; }
  void AtWalkKey(int64_t t, int64_t h[3]) const {
    h[2] = L[2] - t % W[2];
    h[1] = L[1] - (t / W[2]) % W[1];
    h[0] = L[0] - t / (W[1] * W[2]);
  }
  bool Contains(const int64_t h[3]) const {
    return std::abs(h[0]) <= L[0] && std::abs(h[1]) <= L[1] && std::abs(h[2]) <= L[2];
  }
};

// Rounds the image of x under op into r; false when it leaves the box.
bool ImageInBox(const IndexBox& box, const OperatorColumns& op, const double x[3], double y[4],
                int64_t r[3]) {
  if (op.integral) {
    // Integer indices and rotations: the image is exact.
    const int64_t h[3] = {static_cast<int64_t>(x[0]), static_cast<int64_t>(x[1]),
                          static_cast<int64_t>(x[2])};
    for (int j = 0; j < 3; ++j)
      r[j] = h[0] * op.rotation[0][j] + h[1] * op.rotation[1][j] + h[2] * op.rotation[2][j];
    y[3] = op.m[0][3] * x[0] + op.m[1][3] * x[1] + op.m[2][3] * x[2];
    return box.Contains(r);
  }
  Apply(op, x, y);
  bool inside = true;
  for (int k = 0; k < 3; ++k) {
    const double v = std::floor(y[k] + 0.5);
    if (std::fabs(v) > static_cast<double>(box.L[k])) inside = false;
    r[k] = inside ? static_cast<int64_t>(v) : 0;
  }
  return inside;
}

struct PendingReflection {
  int32_t h[3];
  double s;
};

// The reflections to make, in walk order: every h of the walk whose entry is
// not yet marked and whose 1/d is not 0; each marks its images in the box.
std::vector<PendingReflection> WalkMarking(const IndexBox& box,
                                           const std::vector<OperatorColumns>& ops,
                                           const ReciprocalLength& length) {
  // Keys of images with h0 < 0 run on past the walk: 2 L0 + 1 planes in all.
  std::vector<uint8_t> marked(static_cast<std::size_t>(box.W[0] * box.W[1] * box.W[2]), 0);
  std::vector<PendingReflection> pending;
  for (int64_t t = 0; t < box.WalkLength(); ++t) {
    if (marked[static_cast<std::size_t>(t)]) continue;
    int64_t h[3];
    box.AtWalkKey(t, h);
    const double x[3] = {static_cast<double>(h[0]), static_cast<double>(h[1]),
                         static_cast<double>(h[2])};
    const double s = length(x);
    if (!(s > kEqualTolerance)) continue;
    for (const OperatorColumns& op : ops) {
      double y[4];
      int64_t r[3];
      if (ImageInBox(box, op, x, y, r)) marked[static_cast<std::size_t>(box.WalkKey(r))] = 1;
    }
    pending.push_back({{static_cast<int32_t>(h[0]), static_cast<int32_t>(h[1]),
                        static_cast<int32_t>(h[2])},
                       s});
  }
  return pending;
}

using IntegerRotation = std::array<int64_t, 9>;  // image_j = sum_i h_i R[3 i + j]

// The distinct rotation parts of the operators when they are integer
// matrices of determinant +-1 closed under products (a group); else empty.
std::vector<IntegerRotation> RotationGroup(const std::vector<OperatorColumns>& ops) {
  std::vector<IntegerRotation> group;
  for (const OperatorColumns& op : ops) {
    if (!op.integral) return {};
    IntegerRotation R;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) R[static_cast<std::size_t>(3 * i + j)] = op.rotation[i][j];
    const int64_t det = R[0] * (R[4] * R[8] - R[5] * R[7]) - R[1] * (R[3] * R[8] - R[5] * R[6]) +
                        R[2] * (R[3] * R[7] - R[4] * R[6]);
    if (det != 1 && det != -1) return {};
    if (std::find(group.begin(), group.end(), R) == group.end()) group.push_back(R);
  }
  for (const IntegerRotation& a : group)
    for (const IntegerRotation& b : group) {
      IntegerRotation c{};
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
          for (int k = 0; k < 3; ++k)
            c[static_cast<std::size_t>(3 * i + j)] +=
                a[static_cast<std::size_t>(3 * i + k)] * b[static_cast<std::size_t>(3 * k + j)];
      if (std::find(group.begin(), group.end(), c) == group.end()) return {};
    }
  return group;
}

// The same reflections as WalkMarking when the rotations form a group and
// only the origin has 1/d 0: the marks then make h a reflection exactly when
// no other member of its orbit in the box comes earlier in the walk, which
// each h can decide alone. False when some h /= 0 has 1/d 0.
bool WalkOrbits(const IndexBox& box, const std::vector<IntegerRotation>& group,
                const ReciprocalLength& length, std::vector<PendingReflection>& pending) {
  const int64_t n = box.WalkLength();
  bool degenerate = false;
  std::vector<std::vector<PendingReflection>> parts(static_cast<std::size_t>(omp_get_max_threads()));
#pragma omp parallel reduction(|| : degenerate)
  {
    std::vector<PendingReflection>& mine = parts[static_cast<std::size_t>(omp_get_thread_num())];
#pragma omp for schedule(static)
    for (int64_t t = 0; t < n; ++t) {
      int64_t h[3];
      box.AtWalkKey(t, h);
      const double x[3] = {static_cast<double>(h[0]), static_cast<double>(h[1]),
                           static_cast<double>(h[2])};
      const double s = length(x);
      if (!(s > kEqualTolerance)) {
        if (h[0] != 0 || h[1] != 0 || h[2] != 0) degenerate = true;
        continue;
      }
      bool first = true;
      for (const IntegerRotation& R : group) {
        int64_t r[3];
        for (int j = 0; j < 3; ++j)
          r[j] = h[0] * R[static_cast<std::size_t>(j)] + h[1] * R[static_cast<std::size_t>(3 + j)] +
                 h[2] * R[static_cast<std::size_t>(6 + j)];
        if (r[0] >= 0 && box.Contains(r) && box.WalkKey(r) < t) {
          first = false;
          break;
        }
      }
      if (first)
        mine.push_back({{static_cast<int32_t>(h[0]), static_cast<int32_t>(h[1]),
                         static_cast<int32_t>(h[2])},
                        s});
    }
  }
  if (degenerate) return false;
  // Static chunks go to the threads in order: joined, they keep walk order.
  pending.clear();
  for (const auto& part : parts) pending.insert(pending.end(), part.begin(), part.end());
  return true;
}

}  // namespace

void GenerateReflections(ObjList& result, const StructureFactor& prototype,
                         const ObjList& operators, const MatrixD& B, const int32_t limits[3], bool wholeOrbits) {
  result.ReleaseAll();
  // A negative limit leaves an empty box.
  if (limits[0] < 0 || limits[1] < 0 || limits[2] < 0) return;
  IndexBox box;
  for (int k = 0; k < 3; ++k) {
    box.L[k] = limits[k];
    box.W[k] = 2 * box.L[k] + 1;
  }
  const std::vector<OperatorColumns> ops = CollectOperators(operators);
  const ReciprocalLength length(B);

  std::vector<PendingReflection> pending;
  const std::vector<IntegerRotation> group = RotationGroup(ops);
  if (group.empty() || !WalkOrbits(box, group, length, pending))
    pending = WalkMarking(box, ops, length);

  // Phase sums and records, in parallel; absent reflections are not made.
  const int64_t n = static_cast<int64_t>(pending.size());
  std::vector<StructureFactor*> made(static_cast<std::size_t>(n), nullptr);
#pragma omp parallel
  {
    PhaseTable table(ops.size());
    const std::size_t nOps = ops.size();
    std::vector<int64_t> images(3 * nOps);
    std::vector<double> shifts(nOps);
    std::vector<uint8_t> inside(nOps);
#pragma omp for schedule(static)
    for (int64_t i = 0; i < n; ++i) {
      const PendingReflection& p = pending[static_cast<std::size_t>(i)];
      const int64_t h[3] = {p.h[0], p.h[1], p.h[2]};
      const double x[3] = {static_cast<double>(p.h[0]), static_cast<double>(p.h[1]),
                           static_cast<double>(p.h[2])};
      std::size_t first = nOps;
      bool whole = true;
      for (std::size_t o = 0; o < nOps; ++o) {
        double y[4];
        inside[o] = ImageInBox(box, ops[o], x, y, &images[3 * o]);
        shifts[o] = y[3];
        if (inside[o] && first == nOps) first = o;
        whole = whole && inside[o];
      }
      if (first == nOps || (wholeOrbits && !whole)) continue;
      // Row 0's sum, added up as the table would: absent reflections end here.
      const int64_t* row0 = &images[3 * first];
      double c0 = 0.0, s0 = 0.0;
      for (std::size_t o = first; o < nOps; ++o) {
        const int64_t* r = &images[3 * o];
        if (!inside[o] || r[0] != row0[0] || r[1] != row0[1] || r[2] != row0[2]) continue;
        double cosine, sine;
        PhaseOf(ops[o], h, shifts[o], cosine, sine);
        c0 += cosine;
        s0 += sine;
      }
      if (!(std::fabs(c0) > kAbsentTolerance || std::fabs(s0) > kAbsentTolerance)) continue;
      table.Reset();
      for (std::size_t o = 0; o < nOps; ++o) {
        if (!inside[o]) continue;
        const int64_t* r = &images[3 * o];
        const double image[3] = {static_cast<double>(r[0]), static_cast<double>(r[1]),
                                 static_cast<double>(r[2])};
        double cosine, sine;
        PhaseOf(ops[o], h, shifts[o], cosine, sine);
        table.Add(image, cosine, sine);
      }
      StructureFactor* c = prototype.Clone();
      c->equivalents.Clear();
      c->phaseFactors.Clear();
      c->invD = p.s;
      table.Store(*c, true);
      made[static_cast<std::size_t>(i)] = c;
    }
  }
  for (StructureFactor* c : made)
    if (c != nullptr) result.Add(c);
  SortReflectionsByS(result);
}

void RemoveReflectionsIn(ObjList& list, const ObjList& other) {
  ObjList sorted;
  sorted.AppendAll(other);
  SortReflectionsByS(sorted);
  const int64_t m = sorted.Size();
  if (m == 0) return;
  std::vector<double> keys(static_cast<std::size_t>(m));
  for (int64_t j = 0; j < m; ++j) keys[static_cast<std::size_t>(j)] = KeyOf(sorted[static_cast<int>(j)]);
  Object* const* S = sorted.Items().data();

  // With list sorted, the reflections of other that a walk in step through
  // both lists compares with r are those whose 1/d lies within the window
  // around r's: found by bisection, so the reflections are independent.
  const int64_t n = list.Size();
  Object* const* items = list.Items().data();
  std::vector<uint8_t> remove(static_cast<std::size_t>(n), 0);
#pragma omp parallel for schedule(static)
  for (int64_t i = 0; i < n; ++i) {
    const StructureFactor& r = *static_cast<const StructureFactor*>(items[i]);
    const double b = r.invD;
    const auto start = std::partition_point(keys.begin(), keys.end(),
                                            [b](double c) { return b > c + kInvDWindow; });
    const int64_t rows = r.equivalents.Rows();
    for (int64_t j = start - keys.begin(); j < m; ++j) {
      if (b < keys[static_cast<std::size_t>(j)] - kInvDWindow) break;
      const StructureFactor& o = *static_cast<const StructureFactor*>(S[j]);
      if (o.equivalents.Rows() < 1) continue;
      const int32_t* h = o.equivalents.Row(0);
      bool found = false;
      for (int64_t e = 0; e < rows && !found; ++e) {
        const int32_t* q = r.equivalents.Row(e);
        found = q[0] == h[0] && q[1] == h[1] && q[2] == h[2];
      }
      if (found) {
        remove[static_cast<std::size_t>(i)] = 1;
        break;
      }
    }
  }

  for (Object* o : TakeMarked(list, remove)) ReleaseReference(o);
}

void SortReflectionsByS(Object** items, Object** scratch, int64_t first, int64_t last) {
  if (first >= last) return;
  if (last - first > kSortTaskCutoff && !omp_in_parallel()) {
#pragma omp parallel
#pragma omp single
    MergeSort(items, scratch, first, last, true);
  } else {
    MergeSort(items, scratch, first, last, false);
  }
}

void SortReflectionsByS(ObjList& list) {
  std::vector<Object*>& v = list.Items();
  if (v.size() < 2) return;
  std::vector<Object*> scratch(v.size(), nullptr);
  SortReflectionsByS(v.data(), scratch.data(), 0, static_cast<int64_t>(v.size()) - 1);
}
