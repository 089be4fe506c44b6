// Reflections (structure factors) and the operations that give them their
// symmetry: expansion by the operators, generation of the unique reflections
// of an index box, removal of reflections another list holds, sorting by 1/d.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "crystal/linalg.h"
#include "crystal/object.h"

// A table of fixed-width rows kept in one growable array.
template <class T>
class RowArray {
 public:
  explicit RowArray(int64_t perRow = 0) : valuesPerRow(perRow) {}

  int64_t Rows() const {
    return valuesPerRow > 0 ? static_cast<int64_t>(values.size()) / valuesPerRow : 0;
  }
  T* Row(int64_t r) { return values.data() + r * valuesPerRow; }
  const T* Row(int64_t r) const { return values.data() + r * valuesPerRow; }
  void AppendRow(const T* row) {
    for (int64_t i = 0; i < valuesPerRow; ++i) values.push_back(row[i]);
  }
  // Keeps valuesPerRow.
  void Clear() { values.clear(); }
  void ReserveRows(int64_t rows) {
    if (rows > 0) values.reserve(static_cast<std::size_t>(rows * valuesPerRow));
  }

  int64_t valuesPerRow;
  std::vector<T> values;
};

// Bit 0 of StructureFactor::flags: the Friedel mate -h is not among the
// equivalents, so the reflection and its mate count apart.
constexpr int32_t kFriedelApart = 1;

// One reflection: its symmetry-equivalent indices with their phase factors,
// its calculated structure factor and 1/d.
class StructureFactor : public CloneableObj {
 public:
  StructureFactor() = default;
  StructureFactor* Clone() const override { return new StructureFactor(*this); }

  // Index k (0..2) of the reflection's own indices (row 0 of equivalents,
  // which must exist).
  int32_t Index(int k) const { return equivalents.values[static_cast<std::size_t>(k)]; }
  // Sets row 0 (the reflection's own indices); the table must be empty.
  void SetIndices(int32_t h, int32_t k, int32_t l) {
    const int32_t row[3] = {h, k, l};
    equivalents.AppendRow(row);
  }
  // (1 + bit 0 of flags) times the number of stored equivalents.
  int64_t Multiplicity() const { return (1 + (flags & kFriedelApart)) * equivalents.Rows(); }

  double fCalcR = 0.0;
  double fCalcI = 0.0;
  double invD = 0.0;
  RowArray<int32_t> equivalents{3};
  RowArray<double> phaseFactors{2};
  int32_t stabiliserOrder = 1;
  int32_t flags = 0;
};

// The analysis record: observed values, uncertainty, weight and residuals.
class StructureFactorORVA : public StructureFactor {
 public:
  StructureFactorORVA() = default;
  StructureFactorORVA* Clone() const override { return new StructureFactorORVA(*this); }

  double fObsR = 0.0;
  double fObsI = 0.0;
  double residualR = 0.0;
  double residualI = 0.0;
  double residualSqR = 0.0;
  double residualSqI = 0.0;
  double invSigma = 0.0;
  double weight = 1.0;
};

// The smallest of the reflection's equivalents (with mates, of them and
// their negatives): once the list is expanded, one name for all reflections
// of an orbit (with mates, of an orbit and its Friedel mates').
std::array<int32_t, 3> OrbitName(const StructureFactor& r, bool mates);

// True when the n values agree pairwise within 2^-23; n <= 0 gives true.
bool VectorsEqual(const double* a, const double* b, int n);

// Gives every reflection of list (StructureFactor records, row 0 of
// equivalents = own indices) its equivalents, phase factors, 1/d and
// stabiliser order under operators (ObjList of 4 x 4 MatrixD); B is the
// fractionalisation matrix. Systematically absent reflections move to
// absentList (another list) in list order. With friedelTest, bit 0 of flags
// tells whether -h is missing from the equivalents. A record without
// indices is left as it is.
void ExpandReflections(ObjList& list, ObjList& absentList, const ObjList& operators,
                       const MatrixD& B, bool friedelTest);

// Fills result with clones of prototype, one per reflection of the index box
// |h_k| <= limits[k] that the walk from (L0, L1, L2) down meets first,
// without the origin and the systematically absent ones, sorted by 1/d.
// Equivalents outside the box are not recorded: near the box's edge, where
// an equivalent needs a larger index (hexagonal groups: h h l has 2h among
// its equivalents), the record holds fewer equivalents and so a smaller
// multiplicity than the reflection has; with wholeOrbits such reflections
// are not made at all. A negative limit gives no reflections.
void GenerateReflections(ObjList& result, const StructureFactor& prototype,
                         const ObjList& operators, const MatrixD& B, const int32_t limits[3],
                         bool wholeOrbits = false);

// Removes from list (sorted by ascending invD) every reflection one of whose
// equivalents is row 0 of a reflection of other (1/d within 1e-5).
void RemoveReflectionsIn(ObjList& list, const ObjList& other);

// Merge sort of items[first..last] (StructureFactor pointers) by ascending
// invD; equal keys take the element of the right run first. scratch must
// hold at least last + 1 entries.
void SortReflectionsByS(Object** items, Object** scratch, int64_t first, int64_t last);
// The whole list.
void SortReflectionsByS(ObjList& list);
