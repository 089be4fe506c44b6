// The voxel grid of an analysis: its divisions with the counts that follow
// from them, the symmetry operators in grid steps and the asymmetric unit.
#pragma once

#include <cstdint>
#include <vector>

#include "crystal/object.h"

// The grid divisions n1, n2, n3 along a, b and c, -1 until a data set gives
// them. The first index varies fastest: voxel (x, y, z) has the linear index
// (z n2 + y) n1 + x. The counts are 64-bit: the product of three ints need
// not fit one, and the reading checks a grid against the int range only
// after it is known.
struct GridDivisions {
  int n[3] = {-1, -1, -1};

  int& operator[](int i) { return n[i]; }
  int operator[](int i) const { return n[i]; }
  int* begin() { return n; }
  int* end() { return n + 3; }
  bool operator==(const GridDivisions&) const = default;
  // Every division given and positive.
  bool Known() const { return n[0] > 0 && n[1] > 0 && n[2] > 0; }
  int64_t Voxels() const { return static_cast<int64_t>(n[0]) * n[1] * n[2]; }
  // Cells of the half-complex transform of the real grid: n3 n2 (n1/2 + 1),
  // the first axis halved because F(-h) is the conjugate of F(h).
  int64_t HalfComplexCells() const { return static_cast<int64_t>(n[2]) * n[1] * (n[0] / 2 + 1); }
  int64_t Index(int x, int y, int z) const { return (static_cast<int64_t>(z) * n[1] + y) * n[0] + x; }
};

// One symmetry operator on the grid: a 4 x 4 integer matrix, column-major
// (element (i, j) at 4j + i); the translation is in grid steps.
struct GridSymOp {
  int m[16];
};

// The operators (Matrix4D) in grid units, each element rounded as
// floor(value + 0.5), translations multiplied by the grid divisions first.
std::vector<GridSymOp> MakeGridSymOps(const ObjList& operators, const GridDivisions& grid);

// True when every operator maps grid points onto grid points: its
// translation is a whole number of steps (within 1e-4) and its rotation
// takes each axis onto axes whose divisions it respects (equal divisions on
// axes that a rotation interchanges).
bool GridFitsOperators(const ObjList& operators, const GridDivisions& grid);

// True when the products of the operators, taken on the grid, are again
// operators of the list (a list read from a file need not be a group).
bool GridOperatorsFormGroup(const std::vector<GridSymOp>& ops, const GridDivisions& grid);

// The image of voxel (x, y, z) under op, reduced into the grid.
inline void GridImage(const GridSymOp& op, const GridDivisions& grid, int x, int y, int z, int out[3]) {
  for (int i = 0; i < 3; ++i) {
    const int64_t v = static_cast<int64_t>(op.m[i]) * x + static_cast<int64_t>(op.m[4 + i]) * y +
                      static_cast<int64_t>(op.m[8 + i]) * z + op.m[12 + i];
    int64_t r = v % grid[i];
    if (r < 0) r += grid[i];
    out[i] = static_cast<int>(r);
  }
}

// The asymmetric unit of the grid: one representative per orbit of voxels
// (its voxel of smallest linear index), numbered in scan order.
struct AsymmetricUnit {
  AsymmetricUnit() = default;
  AsymmetricUnit(const AsymmetricUnit&) = delete;
  AsymmetricUnit& operator=(const AsymmetricUnit&) = delete;
  ~AsymmetricUnit();

  int64_t nasym = 0;
  std::vector<int32_t> coords;        // x, y, z of each representative
  std::vector<int32_t> multiplicity;  // orbit size of each representative
  int32_t* voxelIndex = nullptr;      // per voxel: its representative's number
};

// Finds the asymmetric unit. With operators that act on the grid as a group
// (compatible grid, closed list) the search runs in parallel; otherwise it marks orbits
// voxel by voxel in scan order. Either way the result is that of the marking
// scan.
void FindAsymmetricUnit(const GridDivisions& grid, const std::vector<GridSymOp>& ops, bool compatible,
                        AsymmetricUnit& asu);
