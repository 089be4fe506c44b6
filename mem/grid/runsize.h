// The size of an analysis, known once its data set is read and before
// anything grid-sized is made: the counts in 64 bits and the memory they
// need, checked against what the program and its files can index and what
// the machine has.
#pragma once

#include <cstdint>

#include "mem/grid/grid.h"

class MEMData;

struct RunSize {
  int64_t grid[3] = {0, 0, 0};
  int64_t voxels = 0;            // n1 n2 n3
  int64_t asymmetricVoxels = 0;  // at least voxels / operators
  int64_t reflections = 0;       // those read, and in MEM(I) mode those generated
  double bytes = 0.0;            // memory the analysis needs, about
};

// What decides the size: the grid, the operators of the analysis cell (the
// Patterson group's in MEM(I) mode) and how many of them are centring
// copies, whether its structure factors are real, the reflections read,
// MEM(I) mode (the reflections of the index box are generated), the number
// of densities (1, or 2 with a negative F000) and the algorithm.
struct RunShape {
  GridDivisions grid{{0, 0, 0}};
  int operators = 1;
  int centring = 1;
  bool realFactors = false;
  int64_t reflectionsRead = 0;
  bool memI = false;
  int densities = 1;
  int algorithm = 0;
};

RunSize EstimateRunSize(const RunShape& shape);

// Bytes this process may still take: the machine's available memory, within
// the address-space limit of the process and the memory limit of its
// control group, where those are set.
double AvailableMemory();

// True when the analysis can run: every count within what the program and
// the density grid file index (int32), and the memory within available.
// Otherwise false, with a message naming the grid and the memory it needs.
bool CheckRunSize(const RunSize& size, double available);

// The check for a data set just read: grid, cell and reflection list are
// known, the reflection preparation and the grid are still to come. The
// memory available is AvailableMemory(), or the ceiling set below when that
// is smaller.
bool CheckRunSize(const MEMData& data);

// A ceiling on the memory that CheckRunSize(data) assumes, for programs that
// must stay within less than the machine has (0: none).
void SetMemoryCeiling(double bytes);
