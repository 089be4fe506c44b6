// Complete analyses by the default optimiser, L-BFGS, of synthetic data
// from known structures (tools/make_synthetic.py,
// tools/make_neutron_intensity.py), checked by an independent reader of
// the density grid file (pgrid_check.py).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "e2e/run_orva.h"

namespace {

const std::string kSynthetic = std::string(ORVA_SOURCE_DIR) + "/tests/data/synthetic/";
const std::string kMeasured = std::string(ORVA_SOURCE_DIR) + "/tests/data/";
const std::string kChecker = std::string(ORVA_SOURCE_DIR) + "/tests/e2e/pgrid_check.py";

std::string Check(const std::string& args) { return RunChecker(kChecker, args); }

// The figures of the last cycle block of an L-BFGS run.
struct LastCycle {
  int cycle = -1;
  double constr = NAN, dqPlus = NAN, dqMinus = NAN, lambda = NAN;
};

LastCycle LastCycleOf(const std::string& out, bool first = false) {
  LastCycle c;
  const std::size_t at = first ? out.find(" CYCLE 1: step") : out.rfind(" CYCLE ");
  if (at == std::string::npos) return c;
  const char* s = out.c_str() + at;
  std::sscanf(s, " CYCLE %d:", &c.cycle);
  auto after = [&](const char* key, double* v) {
    const char* k = std::strstr(s, key);
    if (k != nullptr) std::sscanf(k + std::strlen(key), "%lf", v);
  };
  after("dq+ =", &c.dqPlus);
  after("dq- =", &c.dqMinus);
  after("CONSTR =", &c.constr);
  after("Lambda =", &c.lambda);
  return c;
}

// The run ended by the driver's convergence test (status 1, which prints
// nothing): neither the cycle limit nor a stop without a step, and the last
// cycle has CONSTR within 0.01 of 1 and the totals within 1e-5 of F000.
::testing::AssertionResult ConvergedWithStatusOne(const std::string& out, double f000Span) {
  if (out.find("start lbfgs optimization\n") == std::string::npos)
    return ::testing::AssertionFailure() << "no L-BFGS run:\n" << out;
  if (out.find("status code = -997") != std::string::npos || out.find("No step could be taken") != std::string::npos)
    return ::testing::AssertionFailure() << "ended without convergence:\n" << out.substr(out.size() - 1500);
  const LastCycle c = LastCycleOf(out);
  const std::size_t tail = out.rfind(" CYCLE ");
  if (!(std::fabs(c.constr - 1.0) < 0.01) || !((std::fabs(c.dqPlus) + std::fabs(c.dqMinus)) / f000Span < 1e-5))
    return ::testing::AssertionFailure() << "last cycle not converged:\n" << out.substr(tail, 400);
  if (out.find("L-BFGS optimization terminated", tail) != std::string::npos)
    return ::testing::AssertionFailure() << "a stop after the last cycle:\n" << out.substr(tail);
  return ::testing::AssertionSuccess();
}

// F000 of a .mem data set (line 5: F000+ [F000-]): F000+ - F000-.
double F000Span(const std::string& path) {
  const std::string mem = ReadText(path);
  std::size_t pos = 0;
  for (int line = 0; line < 4; ++line) pos = mem.find('\n', pos) + 1;
  double plus = 0.0, minus = 0.0;
  std::sscanf(mem.c_str() + pos, "%lf %lf", &plus, &minus);
  return plus - (minus < 0.0 ? minus : 0.0);
}

// A 0.2 A grid keeps the runs short; the data reach 0.7 A.
const std::string kCoarse = "resolution 0.2\n";

}  // namespace

class LbfgsModelAnalysis : public ::testing::TestWithParam<std::string> {};

TEST_P(LbfgsModelAnalysis, ConvergesOnTheAtomsAndAgreesWithZspa) {
  const std::string name = GetParam();
  TempDir dir;
  ASSERT_TRUE(CopyInto(kSynthetic + name + ".mem", dir.path()));
  // Default settings but the grid: the default optimiser is L-BFGS.
  WriteText(dir / "run.orva", "data " + name + ".mem\n" + kCoarse + "max_cycles 20000\n");
  const OrvaResult r = RunOrva(dir.path(), "run.orva", nullptr, 600);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(ConvergedWithStatusOne(r.output, F000Span(dir / (name + ".mem"))));
  const std::string sites = kSynthetic + name.substr(0, name.find('_')) + ".sites";
  const std::string lbfgs = dir / (name + ".pgrid");
  EXPECT_EQ(Check("peaks " + ShellQuote(lbfgs) + " " + ShellQuote(sites)), "");

  // The ZSPA map of the same data and grid.
  ASSERT_EQ(mkdir((dir / "zspa").c_str(), 0755), 0);
  ASSERT_TRUE(CopyInto(kSynthetic + name + ".mem", dir / "zspa"));
  WriteText(dir / "zspa/run.orva",
            "data " + name + ".mem\n" + kCoarse + "algorithm 0\nlambda_coef 0.05\nmax_cycles 20000\n");
  const OrvaResult z = RunOrva(dir / "zspa", "run.orva", nullptr, 600);
  ASSERT_EQ(z.status, 0) << z.output;
  EXPECT_EQ(Check("correlate " + ShellQuote(lbfgs) + " " + ShellQuote(dir / ("zspa/" + name + ".pgrid")) + " 0.95"),
            "");
}

INSTANTIATE_TEST_SUITE_P(Synthetic, LbfgsModelAnalysis,
                         ::testing::Values("p1", "p1_noisy", "pbca", "pbca_noisy", "fm3m", "fm3m_noisy"));

// Measured intensities of FeCl2.67 (C 2/m, b = 2.9 A, 278 observed) in
// MEM(I): the density totals drift by a few parts in 10^4 of F000^2, which
// once outweighed the data in |dC/dF|; every minimiser run then stopped
// within a few cycles and lambda ran away to 1e18 until no step was left
// (CONSTR 127). The 0.24 A grid holds every reflection.
TEST(LbfgsAnalysis, MeasuredIntensitiesReachTheFitWithoutARunawayMultiplier) {
  TempDir dir;
  ASSERT_TRUE(CopyInto(kMeasured + "fecl_c2m/dom1_mC.fcf", dir.path()));
  WriteText(dir / "run.orva",
            "data dom1_mC.fcf\nperform MEM(I)\nelements 2\n Cl 16\n Fe 6\nresolution 0.24\nmax_cycles 20000\n");
  const OrvaResult r = RunOrva(dir.path(), "run.orva", nullptr, 600);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Has(r.output, "(40 X 12 X 46)")) << r.output;
  EXPECT_FALSE(Has(r.output, "beyond half the grid")) << r.output;
  EXPECT_TRUE(ConvergedWithStatusOne(r.output, 428.0 * 428.0));
  // The multiplier the fit needs is near 1e3; the runaway passed 1e18.
  EXPECT_LT(LastCycleOf(r.output).lambda, 1e4);
  EXPECT_EQ(Check("vectors " + ShellQuote(dir / "dom1_mC.pgrid") + " " +
                  ShellQuote(kMeasured + "fecl_c2m/dom1_mC.res") + " 20"),
            "");
}

// The same crystal's unmerged intensities, each measurement fitted alone:
// equivalents that disagree keep CONSTR near 1.69 whatever lambda is. The
// run ends when lambda has grown five-fold in vain, and says why, instead
// of raising it to 1e19 until no step can be taken.
TEST(LbfgsAnalysis, AFitThatNoLongerImprovesEndsTheRun) {
  TempDir dir;
  ASSERT_TRUE(CopyInto(kMeasured + "fecl_c2m/dom1_mC.hkl", dir.path()));
  WriteText(dir / "run.orva",
            "data dom1_mC.hkl\nperform MEM(I)\ncell 9.5434 2.9127 11.1936 90 115.832 90\nspace_group 12 1\n"
            "elements 2\n Cl 16\n Fe 6\nresolution 0.24\nmax_cycles 20000\n");
  const OrvaResult r = RunOrva(dir.path(), "run.orva", nullptr, 600);
  ASSERT_EQ(r.status, 0) << r.output;
  const std::size_t last = r.output.rfind("The analysis stopped at cycle ");
  ASSERT_NE(last, std::string::npos) << r.output.substr(r.output.size() > 1500 ? r.output.size() - 1500 : 0);
  EXPECT_TRUE(Has(r.output.substr(last), "CONSTR no longer falls as lambda grows")) << r.output.substr(last);
  EXPECT_TRUE(InOrder(r.output, {"the fit no longer improves, and the L-BFGS optimization ends here.\n",
                                 "Total Elapsed time", "The analysis stopped at cycle "}));
  const LastCycle c = LastCycleOf(r.output);
  EXPECT_LT(c.constr, 2.0);
  EXPECT_LT(c.lambda, 1e7);
  EXPECT_FALSE(Has(r.output, "No step could be taken")) << r.output;
  const std::string report = ReadText(dir / "dom1_mC.out");
  EXPECT_TRUE(Has(report, "The constraints have not been satisfied.\n"));
  // The map is that of the last cycle, and so is its lambda: not the one
  // raised after it, with which no cycle was run.
  const std::string key = "\n           lambda1 = ";
  const std::size_t at = report.find(key);
  ASSERT_NE(at, std::string::npos);
  EXPECT_NEAR(std::stod(report.substr(at + key.size())), c.lambda, 1e-5 * c.lambda);
}

TEST(LbfgsAnalysis, APriorDensityFromAnEarlierRun) {
  // The prior: the density of a first run stopped after 300 cycles, far
  // from the fit (a prior that already fits the data leaves nothing to do).
  TempDir dir;
  ASSERT_TRUE(CopyInto(kSynthetic + "pbca.mem", dir.path()));
  WriteText(dir / "run.orva", "data pbca.mem\n" + kCoarse + "max_cycles 300\n");
  const OrvaResult first = RunOrva(dir.path(), "run.orva", nullptr, 600);
  ASSERT_EQ(first.status, 0) << first.output;
  ASSERT_NE(first.output.find("status code = -997"), std::string::npos) << first.output;
  ASSERT_GT(LastCycleOf(first.output).constr, 2.0);
  ASSERT_EQ(std::rename((dir / "pbca.pgrid").c_str(), (dir / "pbca_prior.pgrid").c_str()), 0);

  WriteText(dir / "run.orva", "data pbca.mem\n" + kCoarse + "use_prior 1\nmax_cycles 20000\n");
  const OrvaResult r = RunOrva(dir.path(), "run.orva", nullptr, 600);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("Failed to read prior data"), std::string::npos) << r.output;
  // The prior is the start: cycle 0 fits as well as the first run's end.
  const std::size_t zero = r.output.find(" CYCLE 0:\n CONSTR = ");
  ASSERT_NE(zero, std::string::npos);
  EXPECT_NEAR(std::stod(r.output.substr(zero + 20, 16)), LastCycleOf(first.output).constr,
              0.01 * LastCycleOf(first.output).constr);
  EXPECT_TRUE(ConvergedWithStatusOne(r.output, F000Span(dir / "pbca.mem")));
  EXPECT_EQ(Check("peaks " + ShellQuote(dir / "pbca.pgrid") + " " + ShellQuote(kSynthetic + "pbca.sites")), "");
}

TEST(LbfgsAnalysis, TwoDensitiesOfNeutronDataAndARestartFromTheirFile) {
  // Mn has a negative scattering length: a positive and a negative density.
  TempDir dir;
  ASSERT_TRUE(CopyInto(kSynthetic + "pbca_neutron.mem", dir.path()));
  const std::string conditions = "data pbca_neutron.mem\nmem_file_type 1\n" + kCoarse + "max_cycles 20000\n";
  WriteText(dir / "run.orva", conditions);
  const OrvaResult first = RunOrva(dir.path(), "run.orva", nullptr, 600);
  ASSERT_EQ(first.status, 0) << first.output;
  const double span = F000Span(dir / "pbca_neutron.mem");
  EXPECT_TRUE(ConvergedWithStatusOne(first.output, span));
  const std::string pgrid = dir / "pbca_neutron.pgrid";
  EXPECT_EQ(Check("signed " + ShellQuote(pgrid) + " " + ShellQuote(kSynthetic + "pbca_neutron.sites")), "");

  // The restart reads both densities back, finds its start multiplier by
  // the root search and continues from there.
  WriteText(dir / "run.orva", conditions + "restart 1\n");
  const OrvaResult again = RunOrva(dir.path(), "run.orva", nullptr, 600);
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(again.output.find("Failed to read density data"), std::string::npos) << again.output;
  EXPECT_EQ(again.output.find("Oops"), std::string::npos) << again.output;
  EXPECT_EQ(again.output.find("root search"), std::string::npos) << again.output;
  EXPECT_TRUE(ConvergedWithStatusOne(again.output, span));
  EXPECT_EQ(again.output.find("no usable Lagrange multiplier"), std::string::npos) << again.output;
  const LastCycle start = LastCycleOf(again.output, true);
  EXPECT_TRUE(std::isfinite(start.lambda) && start.lambda > 0.0) << start.lambda;
  // It starts from the fitted densities (the automatic weights are fitted
  // anew, so the run goes on from there rather than ending at once).
  EXPECT_LT(start.constr, 2.0);
  EXPECT_EQ(Check("signed " + ShellQuote(pgrid) + " " + ShellQuote(kSynthetic + "pbca_neutron.sites")), "");
}

TEST(LbfgsAnalysis, DensityFilesOfAnotherGridAreNotUsed) {
  // A density file of a coarser grid, as a restart file and as a prior:
  // neither is read, the report says what was used, and the run is the
  // fresh run from its first cycle on (no restart start on flat densities).
  TempDir dir;
  ASSERT_TRUE(CopyInto(kSynthetic + "pbca.mem", dir.path()));
  WriteText(dir / "run.orva", "data pbca.mem\nresolution 0.3\nmax_cycles 5\n");
  ASSERT_EQ(RunOrva(dir.path(), "run.orva", nullptr, 300).status, 0);
  ASSERT_EQ(std::rename((dir / "pbca.pgrid").c_str(), (dir / "coarse.pgrid").c_str()), 0);

  const std::string conditions = "data pbca.mem\n" + kCoarse + "max_cycles 5\n";
  WriteText(dir / "run.orva", conditions);
  const OrvaResult fresh = RunOrva(dir.path(), "run.orva", nullptr, 300);
  ASSERT_EQ(fresh.status, 0) << fresh.output;
  const double lambda = LastCycleOf(fresh.output, true).lambda;
  ASSERT_TRUE(lambda > 0.0) << fresh.output;

  const struct {
    const char* setting;
    const char* file;
    const char* reportLine;
  } cases[] = {{"restart 1\n", "pbca.pgrid", "Calculation was started from uniform densities.\n"},
               {"use_prior 1\n", "pbca_prior.pgrid", "Prior density distribution is uniform.\n"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(std::system(("cp " + ShellQuote(dir / "coarse.pgrid") + " " + ShellQuote(dir / c.file)).c_str()) == 0);
    WriteText(dir / "run.orva", conditions + c.setting);
    const OrvaResult r = RunOrva(dir.path(), "run.orva", nullptr, 300);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Has(r.output, "Error! Number of voxels are inconsistent.\n")) << r.output;
    EXPECT_TRUE(Has(ReadText(dir / "pbca.out"), c.reportLine)) << c.setting;
    EXPECT_NEAR(LastCycleOf(r.output, true).lambda, lambda, 1e-6 * lambda) << c.setting << r.output;
    std::remove((dir / c.file).c_str());
  }
}

// The report says what the run started from: uniform densities, the
// prior, or the restart file. A restart file that cannot be used (another
// grid) starts the run as if no restart had been asked for: from the prior,
// through the same cycles as the run without the restart; a usable one
// gives the start densities, a prior beside it or not.
TEST(LbfgsAnalysis, TheReportSaysWhatTheRunStartedFrom) {
  TempDir dir;
  ASSERT_TRUE(CopyInto(kSynthetic + "pbca.mem", dir.path()));
  const std::string threads = "export OMP_NUM_THREADS=2";
  WriteText(dir / "run.orva", "data pbca.mem\nresolution 0.3\nmax_cycles 5\n");
  ASSERT_EQ(RunOrva(dir.path(), "run.orva", nullptr, 300, threads).status, 0);
  ASSERT_EQ(std::rename((dir / "pbca.pgrid").c_str(), (dir / "coarse.pgrid").c_str()), 0);
  const std::string conditions = "data pbca.mem\n" + kCoarse + "max_cycles 5\n";
  WriteText(dir / "run.orva", conditions);
  ASSERT_EQ(RunOrva(dir.path(), "run.orva", nullptr, 300, threads).status, 0);
  ASSERT_EQ(std::rename((dir / "pbca.pgrid").c_str(), (dir / "earlier.pgrid").c_str()), 0);
  // A restart file of other densities than the prior's.
  WriteText(dir / "run.orva", "data pbca.mem\n" + kCoarse + "max_cycles 12\n");
  ASSERT_EQ(RunOrva(dir.path(), "run.orva", nullptr, 300, threads).status, 0);
  ASSERT_EQ(std::rename((dir / "pbca.pgrid").c_str(), (dir / "later.pgrid").c_str()), 0);

  const struct {
    const char* settings;
    const char* restartFile;  // copied to pbca.pgrid, or none
    const char* start;        // the report's start line
  } cases[] = {
      {"", nullptr, "Calculation was started from uniform densities.\n"},
      {"use_prior 1\n", nullptr, "Calculation was started from the prior densities recorded in a file.\n"},
      {"use_prior 1\nrestart 1\n", "coarse.pgrid",
       "Calculation was started from the prior densities recorded in a file.\n"},
      {"use_prior 1\nrestart 1\n", "earlier.pgrid", "Calculation was restarted from densities recorded in a file.\n"},
      {"restart 1\n", "earlier.pgrid", "Calculation was restarted from densities recorded in a file.\n"},
      {"restart 1\n", "later.pgrid", "Calculation was restarted from densities recorded in a file.\n"},
      {"use_prior 1\nrestart 1\n", "later.pgrid", "Calculation was restarted from densities recorded in a file.\n"},
  };
  std::string fromPrior;                            // the cycles of the run from the prior
  std::map<std::string, std::string> restartStart;  // cycle 0 of a restart without prior, by file
  for (const auto& c : cases) {
    std::remove((dir / "pbca.pgrid").c_str());
    ASSERT_EQ(std::system(("cp " + ShellQuote(dir / "earlier.pgrid") + " " + ShellQuote(dir / "pbca_prior.pgrid")).c_str()), 0);
    if (c.restartFile != nullptr) {
      ASSERT_EQ(std::system(("cp " + ShellQuote(dir / c.restartFile) + " " + ShellQuote(dir / "pbca.pgrid")).c_str()), 0);
    }
    WriteText(dir / "run.orva", conditions + c.settings);
    const OrvaResult r = RunOrva(dir.path(), "run.orva", nullptr, 300, threads);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Has(ReadText(dir / "pbca.out"), c.start)) << c.settings << c.restartFile;
    const std::size_t from = r.output.find(" CYCLE 0:"), to = r.output.find("Elapsed times:");
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << r.output;
    const std::string cycles = r.output.substr(from, to - from);
    if (c.restartFile == nullptr && Has(c.settings, "use_prior")) fromPrior = cycles;
    // A usable restart file gives the start densities, with a prior too.
    const std::string zero = cycles.substr(0, cycles.find("start lbfgs optimization"));
    if (c.restartFile != nullptr && Has(c.start, "restarted")) {
      if (!Has(c.settings, "use_prior")) {
        restartStart[c.restartFile] = zero;
      } else if (restartStart.count(c.restartFile) != 0) {
        EXPECT_EQ(zero, restartStart[c.restartFile]) << c.settings << c.restartFile;
      }
    }
    if (c.restartFile != nullptr && std::string(c.restartFile) == "coarse.pgrid") {
      EXPECT_TRUE(InOrder(r.output, {"Error! Number of voxels are inconsistent.\n",
                                     "The calculation will be started from the prior densities.\n"}));
      EXPECT_EQ(cycles, fromPrior);
    }
  }
}

TEST(LbfgsAnalysis, ARestartFromAConvergedMapEndsWithinAFewDozenCycles) {
  // Default (automatic) weights, refitted at the restart: the start
  // multiplier is that of the converged map, so the run ends soon.
  for (const char* name : {"pbca", "fm3m_noisy"}) {
    TempDir dir;
    ASSERT_TRUE(CopyInto(kSynthetic + name + std::string(".mem"), dir.path()));
    const std::string conditions = "data " + std::string(name) + ".mem\n" + kCoarse + "max_cycles 20000\n";
    WriteText(dir / "run.orva", conditions);
    const OrvaResult first = RunOrva(dir.path(), "run.orva", nullptr, 600);
    ASSERT_EQ(first.status, 0) << first.output;
    const double span = F000Span(dir / (name + std::string(".mem")));
    ASSERT_TRUE(ConvergedWithStatusOne(first.output, span)) << name;
    const LastCycle end = LastCycleOf(first.output);

    WriteText(dir / "run.orva", conditions + "restart 1\n");
    const OrvaResult again = RunOrva(dir.path(), "run.orva", nullptr, 600);
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_TRUE(ConvergedWithStatusOne(again.output, span)) << name;
    EXPECT_NEAR(LastCycleOf(again.output, true).lambda, end.lambda, 0.01 * end.lambda) << name;
    // 22 to 87 cycles by the number of threads; 1,377 when the start
    // multiplier came from the gradient of the weights before the refit.
    EXPECT_LE(LastCycleOf(again.output).cycle, 150) << name;
  }
}

TEST(LbfgsAnalysis, ExactIntensitiesInMemI) {
  // Rutile's exact intensities, fitted by a Patterson function.
  TempDir dir;
  ASSERT_TRUE(CopyInto(kSynthetic + "rutile_i.mem", dir.path()));
  WriteText(dir / "run.orva", "perform MEM(I)\ndata rutile_i.mem\n" + kCoarse + "max_cycles 40000\n");
  const OrvaResult r = RunOrva(dir.path(), "run.orva", nullptr, 900);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Number of forbidden reflection constraints"), std::string::npos);
  EXPECT_TRUE(ConvergedWithStatusOne(r.output, F000Span(dir / "rutile_i.mem")));
}
