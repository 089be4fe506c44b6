// Shared set-up for the space-group database tests: the shipped data files
// (copied next to the test binary) or fixture files in a fresh directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "crystal/paths.h"
#include "crystal/spacegroup.h"

namespace symtest {

class TempDir {
 public:
  TempDir() {
    const std::string pattern = (std::filesystem::temp_directory_path() / "orva_symmetry_XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string Dir() const { return path_ + "/"; }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream out(path_ + "/" + name, std::ios::binary);
    out << text;
  }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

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
