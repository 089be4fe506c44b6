// The same analysis twice on a team of threads writes the same bytes: every
// result file, the report but for its elapsed times, and the console. The
// team's sums are added in a fixed order and the FFT plans are chosen
// without timing, so nothing depends on which thread is first.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <string>

#include "e2e/run_orva.h"

namespace {

const std::string kSynthetic = std::string(ORVA_SOURCE_DIR) + "/tests/data/synthetic/";

// The text without the lines of the elapsed times: "Preparations for MEM
// analysis =" and the three after it.
std::string WithoutTimes(std::string text) {
  for (std::size_t at; (at = text.find("Preparations for MEM analysis =")) != std::string::npos;) {
    const std::size_t start = text.rfind('\n', at) + 1;  // npos + 1 is 0
    std::size_t end = start;
    for (int line = 0; line < 4 && end != std::string::npos; ++line) {
      end = text.find('\n', end);
      if (end != std::string::npos) ++end;
    }
    text.erase(start, end == std::string::npos ? std::string::npos : end - start);
  }
  return text;
}

// Where two texts first differ, for the failure message.
std::string FirstDifference(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return "first difference at byte " + std::to_string(i) + " of " + std::to_string(a.size()) + " and " +
         std::to_string(b.size());
}

struct RunCase {
  const char* name;
  const char* data;  // a data set of tests/data/synthetic
  const char* conditions;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.data << ": " << c.conditions; }

class RepeatedRun : public ::testing::TestWithParam<RunCase> {};

}  // namespace

// A group of eight operators with a positive and a negative density, and
// P 1; both optimisers; four threads whatever the machine has (the team's
// slices and the FFT plans follow OMP_NUM_THREADS). A sum whose order
// followed the threads' timing changes its last bits only now and then on
// an idle machine, and a few cycles seldom carry that into the printed
// figures: the long L-BFGS run on a coarse grid makes some 18,000 sums over
// the team, and its line searches and restarts carry a difference in the
// last bits of one of them into the results in about one case in ten.
TEST_P(RepeatedRun, WritesTheSameBytesTwice) {
  const RunCase& run = GetParam();
  const std::string stem = run.data;
  TempDir dir;
  ASSERT_TRUE(CopyInto(kSynthetic + stem + ".mem", dir.path()));
  WriteText(dir / "run.orva", "data " + stem + ".mem\n" + run.conditions);
  std::map<std::string, std::string> first;
  for (int pass = 0; pass < 2; ++pass) {
    const OrvaResult r = RunOrva(dir.path(), "run.orva", nullptr, 300, "export OMP_NUM_THREADS=4");
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(Has(r.output, "Elapsed times:")) << r.output;
    std::map<std::string, std::string> files{{"console", WithoutTimes(r.output)}};
    for (const char* suffix : {".out", ".pgrid", ".fba", "_eps.raw"}) {
      const std::string path = dir / (stem + suffix);
      files[suffix] = ReadText(path);
      ASSERT_FALSE(files[suffix].empty()) << path;
      std::remove(path.c_str());  // the second run writes its own
    }
    files[".out"] = WithoutTimes(files[".out"]);
    if (pass == 0) {
      first = files;
      continue;
    }
    for (const auto& [name, bytes] : files)
      EXPECT_TRUE(bytes == first[name]) << stem << " " << name << ": " << FirstDifference(first[name], bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    FourThreads, RepeatedRun,
    ::testing::Values(
        RunCase{"pbca_neutron_zspa", "pbca_neutron", "mem_file_type 1\nalgorithm 0\nlambda_coef 0.05\nmax_cycles 40\n"},
        RunCase{"pbca_neutron_lbfgs", "pbca_neutron", "mem_file_type 1\nalgorithm 1\nmax_cycles 60\n"},
        RunCase{"p1_noisy_zspa", "p1_noisy", "algorithm 0\nlambda_coef 0.05\nmax_cycles 40\n"},
        RunCase{"p1_noisy_lbfgs", "p1_noisy", "algorithm 1\nmax_cycles 60\n"},
        RunCase{"p1_noisy_lbfgs_long", "p1_noisy", "resolution 0.3\nalgorithm 1\nmax_cycles 3000\n"}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });
