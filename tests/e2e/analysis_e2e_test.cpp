// Complete MEM(F) analyses by ZSPA of synthetic data from known structures
// (tools/make_synthetic.py), checked by an independent reader of the
// density grid file (pgrid_check.py).
#include <gtest/gtest.h>

#include <string>

#include "e2e/run_orva.h"

namespace {

const std::string kSynthetic = std::string(ORVA_SOURCE_DIR) + "/tests/data/synthetic/";
const std::string kChecker = std::string(ORVA_SOURCE_DIR) + "/tests/e2e/pgrid_check.py";

std::string Check(const std::string& args) { return RunChecker(kChecker, args); }

// A condition file for a ZSPA run of the named data set.
std::string Conditions(const std::string& data, int maxCycles, const std::string& extra = "") {
  return "perform MEM(F)\ndata " + data + "\nalgorithm 0\nlambda_coef 0.05\nweight_d auto\nweight_m 0\n"
         "weight_cn 1 0 0 0 0 0 0 0\nmax_cycles " + std::to_string(maxCycles) + "\n" + extra;
}

}  // namespace

class ModelAnalysis : public ::testing::TestWithParam<std::string> {};

TEST_P(ModelAnalysis, ConvergesWithPeaksOnTheAtoms) {
  const std::string name = GetParam();
  TempDir dir;
  ASSERT_TRUE(CopyInto(kSynthetic + name + ".mem", dir.path()));
  WriteText(dir / "run.orva", Conditions(name + ".mem", 3000));
  const OrvaResult r = RunOrva(dir.path(), "run.orva", nullptr, 600);
  ExpectConverged(r, dir / (name + ".out"));
  const std::string sitesName = name.substr(0, name.find('_'));
  EXPECT_EQ(Check("peaks " + ShellQuote(dir / (name + ".pgrid")) + " " + ShellQuote(kSynthetic + sitesName + ".sites")),
            "");
}

INSTANTIATE_TEST_SUITE_P(Synthetic, ModelAnalysis,
                         ::testing::Values("p1", "p1_noisy", "pbca", "pbca_noisy", "fm3m", "fm3m_noisy"));

TEST(DensityGridFile, LayoutAndFlatStartFromAnIndependentReader) {
  // One cycle: no iteration, so the file holds the flat start F000 / V.
  struct Case {
    std::string name;
    int operators;
    double f000;
  } cases[] = {{"p1", 1, 0.0}, {"pbca", 8, 0.0}, {"fm3m", 192, 0.0}};
  for (Case& c : cases) {
    TempDir dir;
    ASSERT_TRUE(CopyInto(kSynthetic + c.name + ".mem", dir.path()));
    const std::string mem = ReadText(dir / (c.name + ".mem"));
    // Line 5 is F000.
    std::size_t pos = 0;
    for (int line = 0; line < 4; ++line) pos = mem.find('\n', pos) + 1;
    c.f000 = std::stod(mem.substr(pos, mem.find('\n', pos) - pos));
    WriteText(dir / "run.orva", Conditions(c.name + ".mem", 1));
    const OrvaResult r = RunOrva(dir.path(), "run.orva", nullptr, 300);
    ASSERT_EQ(r.status, 0) << r.output;
    const std::size_t cells = r.output.find("Number of voxels in the unit cell = ");
    ASSERT_NE(cells, std::string::npos) << r.output;
    int nvox, n1, n2, n3;
    ASSERT_EQ(std::sscanf(r.output.c_str() + cells, "Number of voxels in the unit cell = %d (%d X %d X %d)", &nvox, &n1,
                          &n2, &n3),
              4);
    const std::string pgrid = ShellQuote(dir / (c.name + ".pgrid"));
    EXPECT_EQ(Check("layout " + pgrid + " " + std::to_string(n1) + " " + std::to_string(n2) + " " +
                    std::to_string(n3) + " " + std::to_string(c.operators)),
              "")
        << c.name;
    EXPECT_EQ(Check("flat " + pgrid + " " + std::to_string(c.f000)), "") << c.name;
  }
}

TEST(DensityGridFile, RunsWithoutOptimiserWriteTheStartDensitiesUnchanged) {
  for (const char* algorithm : {"2", "-1"}) {
    TempDir dir;
    ASSERT_TRUE(CopyInto(kSynthetic + "pbca.mem", dir.path()));
    WriteText(dir / "run.orva", "data pbca.mem\nalgorithm " + std::string(algorithm) + "\nmax_cycles 100\n");
    const OrvaResult r = RunOrva(dir.path(), "run.orva", nullptr, 300);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find(" CYCLE 1"), std::string::npos) << algorithm;
    // F000 of the P b c a model: 8 Zn and 8 O.
    EXPECT_EQ(Check("flat " + ShellQuote(dir / "pbca.pgrid") + " " + std::to_string(8 * 30 + 8 * 8)), "") << algorithm;
  }
}

TEST(StuckStart, OnlyGroupsOfOverlappingReflectionsStopAtOnce) {
  // MEM(F) with groups only: at the uniform start every calculated group
  // value is 0 and has no gradient, so no cycle could change anything.
  TempDir dir;
  WriteText(dir / "groups.mem",
            "groups only\n5 5 5 90 90 90\nx\n1 1 8 8 8\n50 0.001\n0\n2\n2\n1 0 0 10 0.5\n0 1 0\n2\n1 1 0 8 0.5\n"
            "0 1 1\n1\n2 0 0\n");
  for (const char* algorithm : {"0", "1"}) {
    SCOPED_TRACE(algorithm);
    WriteText(dir / "run.orva", "perform MEM(F)\ndata groups.mem\nalgorithm " + std::string(algorithm) +
                                    "\nmax_cycles 3000\n");
    const OrvaResult r = RunOrva(dir.path(), "run.orva", nullptr, 300);
    ASSERT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(InOrder(r.output, {" CYCLE 0:", "The analysis cannot start: the constraint has no gradient at the "
                                                "start densities.\n",
                                   "no isolated observed\nreflection gives a gradient",
                                   "No result files were written.\n"}));
    EXPECT_EQ(r.output.find(" CYCLE 1"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("A new value of lambda"), std::string::npos) << r.output;
    struct stat st;
    EXPECT_NE(stat((dir / "groups.pgrid").c_str(), &st), 0);
  }
  // One isolated reflection is enough to start.
  WriteText(dir / "mixed.mem",
            "one isolated\n5 5 5 90 90 90\nx\n1 1 8 8 8\n50 0.001\n1\n1 1 1 6 0 0.5\n2\n2\n1 0 0 10 0.5\n0 1 0\n2\n"
            "1 1 0 8 0.5\n0 1 1\n0\n");
  WriteText(dir / "run.orva", "perform MEM(F)\ndata mixed.mem\nalgorithm 0\nmax_cycles 20\n");
  const OrvaResult r = RunOrva(dir.path(), "run.orva", nullptr, 300);
  EXPECT_EQ(r.output.find("cannot start"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(" CYCLE 10"), std::string::npos) << r.output;
}

namespace {

// The CONSTR of the first cycle block at or after pos (" CYCLE n" header).
double ConstrAfter(const std::string& out, std::size_t pos) {
  const std::size_t at = out.find("CONSTR =", out.find(" CYCLE ", pos));
  return at == std::string::npos ? -1.0 : std::stod(out.substr(at + 8, 16));
}

}  // namespace

TEST(TwoDensities, NeutronDataRefineAPositiveAndANegativeDensityAndRestart) {
  // Rutile by neutrons: O scatters with a positive length, Ti with a
  // negative one, so the data set gives F000+ and F000- and ZSPA refines
  // a density of each sign.
  TempDir dir;
  ASSERT_TRUE(CopyInto(kSynthetic + "rutile_neutron.mem", dir.path()));
  const std::string pgrid = ShellQuote(dir / "rutile_neutron.pgrid");
  // A first run stopped early, then a restart from the two-value density
  // file it wrote, which goes on to convergence.
  WriteText(dir / "run.orva", Conditions("rutile_neutron.mem", 25, "mem_file_type 1\n"));
  const OrvaResult first = RunOrva(dir.path(), "run.orva", nullptr, 300);
  ASSERT_EQ(first.status, 0) << first.output;
  const double start = ConstrAfter(first.output, 0), cycle20 = ConstrAfter(first.output, first.output.find(" CYCLE 20"));
  ASSERT_GT(start, 1000.0) << first.output;
  ASSERT_GT(cycle20, 1.0) << first.output;

  WriteText(dir / "run.orva", Conditions("rutile_neutron.mem", 3000, "mem_file_type 1\nrestart 1\n"));
  const OrvaResult again = RunOrva(dir.path(), "run.orva", nullptr, 300);
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(again.output.find("could not"), std::string::npos) << again.output;
  // It starts where the first run ended (after cycle 20, in single precision).
  const double restart = ConstrAfter(again.output, 0);
  EXPECT_LT(restart, cycle20) << again.output;
  EXPECT_GT(restart, 1.0) << again.output;
  ExpectConverged(again, dir / "rutile_neutron.out");

  EXPECT_EQ(Check("peaks " + pgrid + " " + ShellQuote(kSynthetic + "rutile_neutron_plus.sites")), "");
  EXPECT_EQ(Check("peaks " + pgrid + " " + ShellQuote(kSynthetic + "rutile_neutron_minus.sites") + " minus"), "");
}

// A result file that cannot be written is found before the analysis spends
// its cycles: the run ends with status 1 and writes no result file.
TEST(DensityGridFile, UnwrittenResultFilesFailTheRun) {
  TempDir dir;
  ASSERT_TRUE(CopyInto(kSynthetic + "p1.mem", dir.path()));
  // The density grid file's place is taken by a directory.
  ASSERT_EQ(mkdir((dir / "p1.pgrid").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "p1.pgrid/keep").c_str(), 0755), 0);
  WriteText(dir / "run.orva", Conditions("p1.mem", 3000));
  OrvaResult r = RunOrva(dir.path(), "run.orva", nullptr, 300);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(Has(r.output, "Failed to write " + dir.path() + "/p1.pgrid: Is a directory\nPress Enter key to exit.\n"))
      << r.output;
  EXPECT_FALSE(Has(r.output, " CYCLE 0:")) << r.output;
  for (const char* suffix : {".out", "_eps.raw", ".fba"}) EXPECT_NE(access((dir / ("p1" + std::string(suffix))).c_str(), F_OK), 0) << suffix;
  EXPECT_EQ(std::system(("test -z \"$(ls " + ShellQuote(dir.path()) + " | grep tmp)\"").c_str()), 0);

  // The condition file asked for in the dialogue: the analysis runs, and
  // the run fails.
  ASSERT_EQ(std::system(("rm -r " + ShellQuote(dir / "p1.pgrid")).c_str()), 0);
  ASSERT_EQ(mkdir((dir / "p1.orva").c_str(), 0755), 0);
  r = RunOrva(dir.path(), "p1.mem", "0\n0\n2\n0\n0\n1\n2\n1\n1 0 0 0 0 0 0 0\n0\n1\n1\n", 300);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(InOrder(r.output, {"Failed to write in " + dir.path() + "/p1.orva\n", "Elapsed times:",
                                 " The results could not be written: " + dir.path() + "/p1.orva (Is a directory).\n"}))
      << r.output;
  EXPECT_EQ(access((dir / "p1.pgrid").c_str(), F_OK), 0);
}
