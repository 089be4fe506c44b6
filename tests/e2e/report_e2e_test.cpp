// The report and the files beside it after complete analyses, read by an
// independent parser (report_check.py): the table's RF and calculated values
// against the printed RF and the FFT of the density grid file, the feedback
// and distribution files against the table, and the Superflip symmetry
// against gemmi.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "common/nacl_mep.h"
#include "e2e/run_orva.h"

namespace {

const std::string kSynthetic = std::string(ORVA_SOURCE_DIR) + "/tests/data/synthetic/";
const std::string kChecker = std::string(ORVA_SOURCE_DIR) + "/tests/e2e/report_check.py";

std::string Check(const std::string& args) { return RunChecker(kChecker, args); }

bool IsFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The three checks of a report against the files beside it.
void CheckResults(const TempDir& dir, const std::string& stem) {
  const std::string out = ShellQuote(dir / (stem + ".out"));
  EXPECT_EQ(Check("fit " + out + " " + ShellQuote(dir / (stem + ".pgrid"))), "") << stem;
  EXPECT_EQ(Check("feedback " + out + " " + ShellQuote(dir / (stem + ".fba"))), "") << stem;
  EXPECT_EQ(Check("eps " + out + " " + ShellQuote(dir / (stem + "_eps.raw"))), "") << stem;
}

}  // namespace

class ReportOfAnalysis : public ::testing::TestWithParam<std::string> {};

TEST_P(ReportOfAnalysis, TablesAgreeWithTheDensityAndTheOtherFiles) {
  const std::string name = GetParam();
  TempDir dir;
  ASSERT_TRUE(CopyInto(kSynthetic + name + ".mem", dir.path()));
  WriteText(dir / "run.orva", "perform MEM(F)\ndata " + name +
                                  ".mem\nalgorithm 0\nweight_d auto\nweight_cn 1 0 0 0 0 0 0 0\nmax_cycles 3000\n");
  const OrvaResult r = RunOrva(dir.path(), "run.orva", nullptr, 600);
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* suffix : {".out", ".pgrid", ".fba", "_eps.raw"}) EXPECT_TRUE(IsFile(dir / (name + suffix))) << suffix;
  EXPECT_FALSE(IsFile(dir / (name + ".input")));
  CheckResults(dir, name);
  // The console's elapsed times are the report's.
  const std::string report = ReadText(dir / (name + ".out"));
  const std::size_t times = r.output.find("  Elapsed times:\n");
  ASSERT_NE(times, std::string::npos);
  EXPECT_NE(report.find(r.output.substr(times, r.output.find("s)\n", times) - times)), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Synthetic, ReportOfAnalysis, ::testing::Values("p1_noisy", "pbca_noisy", "fm3m_noisy"));

// The measured NaCl intensities (tests/data/nacl/NaCl.fcf) as a mep data set,
// analysed in MEM(I) mode: all five result files.
TEST(MeasuredIntensities, NaClRunWritesAllFiveFiles) {
  int n = 0;
  const std::string mep = MeasuredNaClMep(n);
  ASSERT_FALSE(mep.empty());
  ASSERT_EQ(n, 111);
  TempDir dir;
  WriteText(dir / "nacl.mep", mep);
  WriteText(dir / "run.orva", "data nacl.mep\nalgorithm 0\nmax_cycles 200\n");
  const OrvaResult r = RunOrva(dir.path(), "run.orva", nullptr, 600);
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* suffix : {".out", ".pgrid", ".fba", "_eps.raw", ".input"})
    EXPECT_TRUE(IsFile(dir / ("nacl" + std::string(suffix)))) << suffix;
  const std::string report = ReadText(dir / "nacl.out");
  EXPECT_TRUE(InOrder(report, {" Patterson group name: F m -3 m\n", "     Space group name: F m -3 m\n",
                               "   Space group number: 225\n", "Wilson plot\n", " Chemical species:\n",
                               "   1   Na   11 x    4.00000\n", "   2   Cl   17 x    4.00000\n",
                               "Square of the total number of electrons/coherent-scattering lengths: 12544, 0\n"}));
  CheckResults(dir, "nacl");
  EXPECT_EQ(Check("superflip " + ShellQuote(dir / "nacl.input") + " 'F m -3 m' 'Na4 Cl4'"), "");
}
