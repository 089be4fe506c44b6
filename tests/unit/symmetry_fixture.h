// Shared set-up for the space-group database tests: the shipped data files
// (copied next to the test binary) or fixture files in a fresh directory
// (TempDir).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "crystal/paths.h"
#include "crystal/spacegroup.h"

namespace symtest {

inline std::string ShippedDataDir() { return std::string(ORVA_BIN_DIR) + "/"; }

// Loads the database from dir; the program directory is put back after.
inline bool LoadDatabaseFrom(const std::string& dir) {
  const std::string saved = ProgramDirectory;
  ProgramDirectory = dir;
  const bool ok = LoadSpaceGroupDatabase();
  ProgramDirectory = saved;
  return ok;
}

inline int TotalEntries() {
  int total = 0;
  for (int n = 1; n <= kSpaceGroupCount; ++n) total += SpaceGroupEntryCount(n);
  return total;
}

// The shipped database (673 ordinary and 1651 magnetic entries), loaded
// unless it is what the table holds already.
inline void LoadShippedDatabase() {
  if (TotalEntries() == 673 + 1651 && StandardSettingsOf(230) == 1) return;
  ASSERT_TRUE(LoadDatabaseFrom(ShippedDataDir()));
}

// An operator as an exact key: rotation and translation in 24ths (mod 1),
// and the time-reversal sign.
inline std::vector<long> OperatorKey(const MatrixD& m) {
  std::vector<long> k;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) k.push_back(std::lround(m(i, j)));
  for (int i = 0; i < 3; ++i) k.push_back(((std::lround(m(i, 3) * 24.0) % 24) + 24) % 24);
  k.push_back(std::lround(m(3, 3)));
  return k;
}

}  // namespace symtest
