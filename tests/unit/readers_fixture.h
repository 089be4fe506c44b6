// What the reader tests share: the shipped space-group database, the program
// directory on the source tree's data/, a fresh directory for each test's
// data sets, the console captured, and the reflection list by indices.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <utility>

#include "common/temp_dir.h"
#include "crystal/paths.h"
#include "crystal/reflection.h"
#include "mem/memdata.h"
#include "unit/symmetry_fixture.h"

namespace readers_fixture {

using Hkl = std::array<int, 3>;

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    symtest::LoadShippedDatabase();
    savedDirectory_ = ProgramDirectory;
    ProgramDirectory = std::string(ORVA_SOURCE_DIR) + "/data/";
  }
  void TearDown() override { ProgramDirectory = savedDirectory_; }

  // A file in the test's directory; returns its path.
  std::string Write(const std::string& name, const std::string& text) { return dir_.Write(name, text); }

  TempDir dir_;

 private:
  std::string savedDirectory_;
};

// Runs read with the console captured into out.
template <class F>
bool Captured(std::string& out, F read) {
  testing::internal::CaptureStdout();
  const bool ok = read();
  std::fflush(stdout);
  out = testing::internal::GetCapturedStdout();
  return ok;
}

// Reads path as type through the dispatch, as the program reads a data set;
// the console output goes to out when it is given.
inline bool Read(MEMData3D& d, const std::string& path, int type, std::string* out = nullptr) {
  d.condition.dataFileName = path;
  d.condition.fileType = type;
  std::string text;
  const bool ok = Captured(text, [&] { return d.ReadData(); });
  if (out != nullptr) *out = std::move(text);
  return ok;
}

inline bool Has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// text without its lines that begin with prefix.
inline std::string WithoutLines(const std::string& text, const std::string& prefix) {
  std::string out;
  for (std::size_t at = 0, end; at < text.size(); at = end) {
    end = std::min(text.find('\n', at), text.size() - 1) + 1;
    if (text.compare(at, prefix.size(), prefix) != 0) out.append(text, at, end - at);
  }
  return out;
}

// A CIF without its data block of the name, up to the next block.
inline std::string WithoutBlock(const std::string& text, const std::string& name) {
  const std::size_t at = text.find("data_" + name + "\n");
  if (at == std::string::npos) return text;
  const std::size_t next = text.find("\ndata_", at);
  return text.substr(0, at) + (next == std::string::npos ? "" : text.substr(next + 1));
}

// A CIF with its data names and reserved words in capitals (words that
// begin with '_', "data_" or "loop_"; the block names with them), its
// values as they are.
inline std::string NamesInCapitals(std::string text) {
  for (std::size_t at = 0; at < text.size();) {
    const bool start = at == 0 || text[at - 1] == ' ' || text[at - 1] == '\n';
    const bool name = text[at] == '_' || text.compare(at, 5, "data_") == 0 || text.compare(at, 5, "loop_") == 0;
    if (!start || !name) {
      ++at;
      continue;
    }
    for (; at < text.size() && text[at] != ' ' && text[at] != '\n'; ++at)
      if (text[at] >= 'a' && text[at] <= 'z') text[at] = static_cast<char>(text[at] - 'a' + 'A');
  }
  return text;
}

// text with each from replaced by to.
inline std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

inline const StructureFactorORVA& R(const MEMData& d, int i) { return *d.reflections.Get<StructureFactorORVA>(i); }
inline Hkl Indices(const StructureFactor& r) { return {r.Index(0), r.Index(1), r.Index(2)}; }

}  // namespace readers_fixture
