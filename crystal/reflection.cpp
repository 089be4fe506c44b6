#include "crystal/reflection.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;
// Phase sums below this count as zero: the reflection is absent.
constexpr double kAbsentTolerance = kEqualTolerance;
// 1/d of two reflections that may be the same reflection.
constexpr double kInvDWindow = 1e-5;

// An operator as the products need it: y_j = sum_i m[i][j] x_i for the index
// vector x = (h, k, l, 0), so y0..y2 = hR and y3 = h.t.
struct OperatorColumns {
  double m[3][4];
};

std::vector<OperatorColumns> CollectOperators(const ObjList& operators) {
  std::vector<OperatorColumns> ops(static_cast<std::size_t>(operators.Size()));
  for (int o = 0; o < operators.Size(); ++o) {
    const MatrixD& M = *operators.Get<MatrixD>(o);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 4; ++j)
        // A matrix smaller than 4 x 4 has no translation: its missing
        // elements count as 0.
        ops[static_cast<std::size_t>(o)].m[i][j] = (i < M.rows && j < M.cols) ? M(i, j) : 0.0;
  }
  return ops;
}

inline void Apply(const OperatorColumns& op, const double x[3], double y[4]) {
  for (int j = 0; j < 4; ++j) y[j] = op.m[0][j] * x[0] + op.m[1][j] * x[1] + op.m[2][j] * x[2];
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

// Rows of (index triplet, cos sum, sin sum), reused across reflections.
class PhaseTable {
 public:
  void Reset() { rows_.clear(); }
  void Add(const double idx[3], double angle) {
    const double c = std::cos(angle), s = std::sin(angle);
    const std::size_t n = rows_.size();
    for (std::size_t r = 0; r < n; r += 5) {
      if (VectorsEqual(&rows_[r], idx, 3)) {
        rows_[r + 3] += c;
        rows_[r + 4] += s;
        return;
      }
    }
    rows_.insert(rows_.end(), {idx[0], idx[1], idx[2], c, s});
  }
  void Start(const double idx[3]) { rows_.insert(rows_.end(), {idx[0], idx[1], idx[2], 0.0, 0.0}); }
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
  std::vector<double> rows_;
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
    PhaseTable table;
#pragma omp for schedule(static)
    for (int64_t i = 0; i < n; ++i) {
      StructureFactor& r = *static_cast<StructureFactor*>(items[i]);
      // A record without indices has nothing to expand.
      if (r.equivalents.Rows() < 1) continue;
      const int32_t* own = r.equivalents.Row(0);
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
        table.Add(y, kTwoPi * y[3]);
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

  // Absent reflections move, in list order; the survivors keep theirs. Each
  // keeps the one reference it had in list.
  std::vector<Object*>& v = list.Items();
  std::vector<Object*> moved;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (absent[i])
      moved.push_back(v[i]);
    else
      v[kept++] = v[i];
  }
  v.resize(kept);
  absentList.Items().insert(absentList.Items().end(), moved.begin(), moved.end());
}

void GenerateReflections(ObjList& result, const StructureFactor& prototype,
                         const ObjList& operators, const MatrixD& B, const int32_t limits[3]) {
  result.ReleaseAll();
  const int64_t L[3] = {limits[0], limits[1], limits[2]};
  // A negative limit leaves an empty box.
  if (L[0] < 0 || L[1] < 0 || L[2] < 0) return;
  const int64_t W[3] = {2 * L[0] + 1, 2 * L[1] + 1, 2 * L[2] + 1};
  const std::vector<OperatorColumns> ops = CollectOperators(operators);
  const ReciprocalLength length(B);

  // Visited marks, laid out in walk order (last index fastest).
  std::vector<uint8_t> visited(static_cast<std::size_t>(W[0] * W[1] * W[2]), 0);
  auto boxIndex = [&](const int64_t h[3]) {
    return ((h[0] + L[0]) * W[1] + (h[1] + L[1])) * W[2] + (h[2] + L[2]);
  };
  // Rounds the image of x; false when it leaves the box.
  auto imageInBox = [&](const OperatorColumns& op, const double x[3], double y[4], int64_t r[3]) {
    Apply(op, x, y);
    bool inside = true;
    for (int k = 0; k < 3; ++k) {
      const double v = std::floor(y[k] + 0.5);
      if (std::fabs(v) > static_cast<double>(L[k])) inside = false;
      r[k] = inside ? static_cast<int64_t>(v) : 0;
    }
    return inside;
  };

  // The walk decides which reflections are made: each one met unmarked marks
  // its images in the box. This pass is integer work, linear in the box.
  struct Pending {
    int32_t h[3];
    double s;
  };
  std::vector<Pending> pending;
  int64_t h[3];
  for (h[0] = L[0]; h[0] >= 0; --h[0])
    for (h[1] = L[1]; h[1] >= -L[1]; --h[1])
      for (h[2] = L[2]; h[2] >= -L[2]; --h[2]) {
        if (visited[static_cast<std::size_t>(boxIndex(h))]) continue;
        const double x[3] = {static_cast<double>(h[0]), static_cast<double>(h[1]),
                             static_cast<double>(h[2])};
        const double s = length(x);
        if (!(s > kEqualTolerance)) continue;
        for (const OperatorColumns& op : ops) {
          double y[4];
          int64_t r[3];
          if (imageInBox(op, x, y, r)) visited[static_cast<std::size_t>(boxIndex(r))] = 1;
        }
        pending.push_back({{static_cast<int32_t>(h[0]), static_cast<int32_t>(h[1]),
                            static_cast<int32_t>(h[2])},
                           s});
      }
  visited = std::vector<uint8_t>();

  // Phase sums and records, in parallel; absent reflections are not made.
  const int64_t n = static_cast<int64_t>(pending.size());
  std::vector<StructureFactor*> made(static_cast<std::size_t>(n), nullptr);
#pragma omp parallel
  {
    PhaseTable table;
#pragma omp for schedule(static)
    for (int64_t i = 0; i < n; ++i) {
      const Pending& p = pending[static_cast<std::size_t>(i)];
      const double x[3] = {static_cast<double>(p.h[0]), static_cast<double>(p.h[1]),
                           static_cast<double>(p.h[2])};
      table.Reset();
      for (const OperatorColumns& op : ops) {
        double y[4];
        int64_t r[3];
        if (!imageInBox(op, x, y, r)) continue;
        const double image[3] = {static_cast<double>(r[0]), static_cast<double>(r[1]),
                                 static_cast<double>(r[2])};
        table.Add(image, kTwoPi * y[3]);
      }
      if (table.Empty() || table.AbsentSum()) continue;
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

  std::vector<Object*>& v = list.Items();
  std::vector<Object*> dropped;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (remove[i])
      dropped.push_back(v[i]);
    else
      v[kept++] = v[i];
  }
  v.resize(kept);
  for (Object* o : dropped) ReleaseReference(o);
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
