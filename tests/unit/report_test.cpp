// The text report: the d-spacing table, the report of finished runs of
// every kind against reviewed reports, and the order and failures of the
// result files.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mem/output/resultfile.h"
#include "unit/report_fixture.h"

namespace {

using report_fixture::FinishedRun;
using report_fixture::Row;

std::string Golden(const std::string& name) { return std::string(ORVA_SOURCE_DIR) + "/tests/fixtures/report/" + name; }

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::size_t Entries(const std::string& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// The report with the lines that change with every build masked, and the
// test's directory shown as <dir>.
std::string Masked(std::string text, const std::string& dir) {
  const std::string version = " ORVA ver. ", date = "\n Build date: ";
  if (text.rfind(version, 0) == 0) text.replace(version.size(), text.find('\n') - version.size(), "<version>");
  const std::size_t at = text.find(date);
  if (at != std::string::npos) text.replace(at + date.size(), text.find('\n', at + 1) - at - date.size(), "<date>");
  for (std::size_t p; (p = text.find(dir)) != std::string::npos;) text.replace(p, dir.size(), "<dir>/");
  return text;
}

std::string Quiet(const std::function<void()>& run) {
  testing::internal::CaptureStdout();
  run();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

class Report : public ::testing::Test {
 protected:
  TempDir dir_;
};

}  // namespace

// ------------------------------------------------------------------ bins

// The table against its definition: row 2k+1 gathers x - xmin in
// [0.1 k, 0.1 (k+1)), row 2k gathers [0.1 (k - 1/2), 0.1 (k + 1/2)); the
// first three columns are means weighted by M, columns 3, 4 and 7 plain
// means, column 5 the sum of M and column 6 the count.
TEST_F(Report, BinStatisticsFollowTheOverlappingBins) {
  const double xs[6] = {0.02, 0.05, 0.10, 0.13, 0.18, 0.25};  // a range of 0.23
  const int ms[6] = {2, 4, 8, 2, 6, 4};
  struct Mode {
    int memI, realFactor;
  } modes[] = {{0, 1}, {0, 2}, {1, 2}};
  for (const Mode& mode : modes) {
    FinishedRun s(dir_.Dir());
    s.d.condition.memIMode = mode.memI;
    s.d.fRealFactor = mode.realFactor;
    std::vector<Row> rows;
    for (int i = 0; i < 6; ++i)
      rows.push_back({i, 1, 0, ms[i], 2.0 * std::sqrt(xs[i]), -3.0 + i, 0.5 * i, 1.0 + i, -0.25 * i, 0.5 + 0.1 * i});
    // One group of two members after four isolated reflections.
    s.Add({rows.begin(), rows.begin() + 4});
    s.AddGroup({rows.begin() + 4, rows.end()}, 1.0, 1.0, 1.0);
    s.Finish(0, 4, 0);
    MEMData& d = s.d;
    d.BinStatistics();
    ASSERT_EQ(d.binStats.rows, 7);
    ASSERT_EQ(d.binStats.cols, 8);

    const bool realOnly = mode.memI == 1 || mode.realFactor == 2;
    double counted = 0.0;
    for (int r = 0; r < 7; ++r) {
      const int k = r / 2;
      const double lo = r % 2 == 1 ? 0.1 * k : 0.1 * (k - 0.5), hi = lo + 0.1;
      double sum[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      for (int i = 0; i < 6; ++i) {
        const double u = xs[i] - xs[0];
        if (u < lo - 1e-12 || u >= hi - 1e-12) continue;
        const auto& f = *d.reflections.Get<StructureFactorORVA>(i);
        const double m = ms[i];
        const double fo2 = mode.memI == 1          ? std::fabs(f.fObsR)
                           : mode.realFactor == 2 ? f.fObsR * f.fObsR
                                                  : f.fObsR * f.fObsR + f.fObsI * f.fObsI;
        const double g2 = d.dSdF[0][i] * d.dSdF[0][i] + (realOnly ? 0.0 : d.dSdF[1][i] * d.dSdF[1][i]);
        const double e2 = f.residualSqR + (realOnly ? 0.0 : f.residualSqI);
        const double v[8] = {xs[i] * m, fo2 * m, g2 * m, e2, f.weight * f.weight, m, 1.0, f.invSigma};
        for (int c = 0; c < 8; ++c) sum[c] += v[c];
      }
      counted += sum[6];
      EXPECT_EQ(d.binStats(r, 6), sum[6]) << "row " << r;
      EXPECT_EQ(d.binStats(r, 5), sum[5]) << "row " << r;
      if (sum[6] == 0.0) continue;
      for (int c : {0, 1, 2}) EXPECT_NEAR(d.binStats(r, c), sum[c] / sum[5], 1e-12 * std::fabs(sum[c])) << r << c;
      for (int c : {3, 4, 7}) EXPECT_NEAR(d.binStats(r, c), sum[c] / sum[6], 1e-12 * std::fabs(sum[c])) << r << c;
    }
    EXPECT_EQ(counted, 12.0) << "every reflection in exactly two rows";
  }
}

// Degenerate lists: the report is still written and no empty row appears.
TEST_F(Report, BinStatisticsWithoutRangeOrReflections) {
  struct Case {
    const char* name;
    std::vector<double> invD;
    int rows;
  } cases[] = {
      {"no observed reflection", {}, 0},
      {"every x equal", {0.5, 0.5, 0.5}, 3},
      {"a 1/d that is not a number", {0.5, std::nan(""), 0.7}, 5},
      {"only such 1/d", {std::nan("")}, 0},
  };
  for (const Case& c : cases) {
    FinishedRun t(dir_.Dir());
    t.SetCell(2, 5.0f, 6.0f, 7.0f, 90.0f, 90.0f, 90.0f);
    t.d.fRealFactor = 2;
    t.d.f000[0] = 10.0;
    t.d.grid[0] = t.d.grid[1] = t.d.grid[2] = 10;
    report_fixture::SetEndState(t.d);
    std::vector<Row> rows;
    for (double v : c.invD) rows.push_back({1, 0, 0, 2, v, 3.0, 0.0, 2.5, 0.0, 1.0});
    rows.push_back({2, 0, 0, 2, 1.5, 0.0, 0.0, 1.0, 0.0, 0.0});  // unobserved: not in the table
    t.Add(rows);
    t.Finish(0, static_cast<int>(c.invD.size()), 1);
    MEMData3D& d = t.d;
    d.BinStatistics();
    EXPECT_EQ(d.binStats.rows, c.rows) << c.name;
    for (int r = 0; r < d.binStats.rows; ++r)
      for (int k = 0; k < 8; ++k) EXPECT_FALSE(d.binStats(r, 6) == 0.0 && d.binStats(r, k) != 0.0) << c.name;

    // The report: the table's heading, then only rows that hold reflections.
    Quiet([&] { EXPECT_EQ(d.WriteReport(), 0) << c.name; });
    const std::string text = ReadText(d.condition.outFileName);
    const std::string heading = "Y4  N(obs)  N(ref)\n";
    const std::size_t table = text.find(heading);
    const std::size_t end = text.find("Weighting parameters:");
    ASSERT_NE(table, std::string::npos) << c.name;
    ASSERT_NE(end, std::string::npos) << c.name;
    const std::string body = text.substr(table + heading.size(), end - table - heading.size());
    int lines = 0;
    for (char ch : body) lines += ch == '\n';
    int filled = 0;
    for (int r = 0; r < d.binStats.rows; ++r) filled += d.binStats(r, 6) > 0.5;
    EXPECT_EQ(lines, filled) << c.name << "\n" << body;
    EXPECT_EQ(body.find("nan"), std::string::npos) << c.name << "\n" << body;
  }
}

// ------------------------------------------------------------------ reports

// Reports of finished runs of each kind, reviewed line by line against the
// layout (ORVA_WRITE_GOLDEN=1 rewrites them). The same text for any team.
TEST_F(Report, FinishedRunsGiveTheReviewedReports) {
  const struct {
    const char* name;
    void (*build)(FinishedRun&);
  } cases[] = {{"memf_groups.out", report_fixture::MemFWithGroups},
               {"memi.out", report_fixture::MemI},
               {"two_densities.out", report_fixture::TwoDensities},
               {"grid_warning.out", report_fixture::GridWarning}};
  for (const auto& c : cases) {
    TempDir dir;
    FinishedRun s(dir.Dir());
    c.build(s);
    for (int threads : {1, 3}) {
      s.d.threadCount = threads;
      const std::string out = Quiet([&] { EXPECT_EQ(s.d.WriteReport(), 0) << c.name; });
      EXPECT_EQ(out, "") << c.name;
      const std::string text = Masked(ReadText(s.d.condition.outFileName), dir.Dir());
      if (std::getenv("ORVA_WRITE_GOLDEN") != nullptr) {
        std::FILE* f = std::fopen(Golden(c.name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
      }
      EXPECT_EQ(text, ReadText(Golden(c.name))) << c.name << " with " << threads << " threads";
    }
    // The report alone: the distribution file is a result file of its own,
    // written after the report unless it is declined.
    EXPECT_FALSE(Exists(s.d.condition.epsFileName)) << c.name;
    Quiet([&] { EXPECT_EQ(s.d.WriteResults(), 0) << c.name; });
    EXPECT_EQ(Exists(s.d.condition.epsFileName), s.d.condition.epsFileOption == 0) << c.name;
  }
}

TEST_F(Report, HeadNamesTheVersionAndTheBuildDate) {
  FinishedRun s(dir_.Dir());
  report_fixture::TwoDensities(s);
  Quiet([&] { s.d.WriteReport(); });
  const std::string text = ReadText(s.d.condition.outFileName);
  EXPECT_EQ(text.rfind(" ORVA ver. " ORVA_VERSION "\n Build date: ", 0), 0u) << text.substr(0, 80);
  // The compiler's date: "Mmm dd yyyy", the day padded with a blank.
  const std::size_t at = text.find("\n Build date: ");
  ASSERT_NE(at, std::string::npos);
  const std::string date = text.substr(at + 14, text.find('\n', at + 1) - at - 14);
  ASSERT_EQ(date.size(), 11u) << date;
  EXPECT_NE(std::string("JanFebMarAprMayJunJulAugSepOctNovDec").find(date.substr(0, 3)), std::string::npos) << date;
  EXPECT_TRUE(date[3] == ' ' && date[6] == ' ' && std::isdigit(date[5]) && std::isdigit(date[10])) << date;
  EXPECT_EQ(text.substr(at + 14 + 11, 2), "\n\n");
}

// The verdict is the optimiser's: satisfied only after its convergence
// test, whatever CONSTR is, and never in an intermediate report.
TEST_F(Report, ConstraintsAreSatisfiedOnlyWhenTheOptimiserConverged) {
  using End = MEMData::RunEnd;
  const struct {
    End end;
    bool intermediate;
    double constr;
    bool satisfied;
  } cases[] = {{End::kConverged, false, 1.0037, true},  {End::kConverged, true, 1.0037, false},
               {End::kCycleLimit, false, 1.0004, false}, {End::kCycleLimit, true, 1.5, false},
               {End::kNoStep, false, 0.98, false},       {End::kRejections, false, 1.0, false},
               {End::kNotFinite, false, NAN, false},     {End::kNoOptimiser, false, 1.0, false},
               {End::kNoGradient, false, 9.0, false},    {End::kNoProgress, false, 1.69, false}};
  for (const auto& c : cases) {
    FinishedRun s(dir_.Dir());
    report_fixture::MemFWithGroups(s);
    s.d.runEnd = c.end;
    s.d.intermediateResults = c.intermediate;
    s.d.constr = c.constr;
    s.d.cycle = 500;
    Quiet([&] { s.d.WriteReport(); });
    const std::string text = ReadText(s.d.condition.outFileName);
    const std::string box = "  -------------------------------------------------------------- \n";
    const std::string verdict = c.satisfied ? "      The constraints have been satisfied.\n"
                                            : "      The constraints have not been satisfied.\n";
    const std::string goesOn = c.intermediate ? "      Intermediate results of cycle 500: the analysis goes on.\n" : "";
    EXPECT_NE(text.find(box + verdict + goesOn + box), std::string::npos) << static_cast<int>(c.end) << "\n" << text;
  }
}

// An L-BFGS run that cannot step away from the fit points to ZSPA; one
// whose fit stopped improving says that the data allow no closer fit.
TEST_F(Report, TheLastLineOfAStoppedLbfgsRunSaysWhatToDo) {
  using End = MEMData::RunEnd;
  const struct {
    End end;
    double constr;
    const char* line;
  } cases[] = {
      {End::kNoStep, 96.5189,
       "The analysis stopped at cycle 353 (CONSTR = 96.5189): no step could be taken from the current densities; "
       "ZSPA (algorithm 0) may get further."},
      {End::kNoStep, 1.005,
       "The analysis stopped at cycle 353 (CONSTR = 1.005): no step could be taken from the current densities."},
      {End::kNoProgress, 1.68908,
       "The analysis stopped at cycle 353 (CONSTR = 1.68908): CONSTR no longer falls as lambda grows, so these "
       "data cannot be fitted closer (for instance, equivalent measurements that disagree beyond their "
       "uncertainties)."},
  };
  for (const auto& c : cases) {
    MEMData3D d;
    d.runEnd = c.end;
    d.runEndCycle = 353;
    d.constr = c.constr;
    EXPECT_EQ(d.DescribeRunEnd(), c.line);
  }
}

// Conditional blocks of the report: the entropy description of L-BFGS
// runs, the algorithm lines and the grid warning.
TEST_F(Report, ConditionalBlocks) {
  const std::string entropy = "Measure of Entropy, S\n";
  const std::string warning = "  They must be (6x X 6y X 12z) where x, y, and z are arbitrary integers.\n";
  const struct {
    const char* name;
    std::function<void(MEMData&)> change;
    std::string piece;
    bool present;
  } cases[] = {
      {"entropy block", [](MEMData&) {}, entropy, true},
      {"a = 0", [](MEMData& d) { d.condition.entropyA = 0.0; }, entropy, false},
      {"b = 0", [](MEMData& d) { d.condition.entropyB = 0.0; }, entropy, false},
      {"c = 0", [](MEMData& d) { d.condition.entropyC = 0.0; }, entropy, false},
      {"ZSPA", [](MEMData& d) { d.condition.algorithm = 0; }, entropy, false},
      {"ZSPA lines",
       [](MEMData& d) {
         d.condition.algorithm = 0;
         d.condition.usePrior = 0;
       },
       "The 0th order single-pixel approximation (ZSPA) algorithm\nCalculation was started from uniform "
       "densities.\n                 Initial lambda1 = 1.000000E-03\nCoefficient, t, to adjust lambda = 0.050000\n",
       true},
      {"no gradient line for ZSPA", [](MEMData& d) { d.condition.algorithm = 0; }, " <dQ/dR> = ", false},
      {"Testing algorithm", [](MEMData& d) { d.condition.algorithm = -1; }, "Testing algorithm\nCalculation", true},
      // What the run started from: the restart file, else the prior.
      {"start from the prior", [](MEMData&) {},
       "Calculation was started from the prior densities recorded in a file.\nPrior density distribution is from "
       "file.\n",
       true},
      {"restart with a prior", [](MEMData& d) { d.condition.restart = 1; },
       "Calculation was restarted from densities recorded in a file.\nPrior density distribution is from file.\n",
       true},
      {"uniform start", [](MEMData& d) { d.condition.usePrior = 0; },
       "Calculation was started from uniform densities.\nPrior density distribution is uniform.\n", true},
      // F000 counts an ion's electrons: the table shows them beside Z.
      {"an ion",
       [](MEMData& d) {
         Element& o = *d.elements.Get<Element>(1);
         std::strcpy(o.label, "O2-");
         o.charge = -2;
       },
       "   1   Si   14 x    8.00000\n   2  O2-    8 x   16.00000   (ion: 10 electrons)\n", true},
      {"R -3 c on 48 x 48 x 60", [](MEMData& d) { d.grid[0] = 48; }, warning, false},
      {"R -3 c on 50 x 48 x 60", [](MEMData&) {}, warning, true},
  };
  for (const auto& c : cases) {
    FinishedRun s(dir_.Dir());
    if (std::string(c.piece) == warning) {
      report_fixture::GridWarning(s);
    } else {
      report_fixture::MemI(s);
      s.d.condition.SetInitialLambda(0.001);
    }
    c.change(s.d);
    Quiet([&] { s.d.WriteReport(); });
    const std::string text = ReadText(s.d.condition.outFileName);
    EXPECT_EQ(text.find(c.piece) != std::string::npos, c.present) << c.name;
  }
}

// ------------------------------------------------------------------ result files

// Each output path made a directory in turn: that file is reported, and
// none of the others replaces its target (here: none is made); no
// temporary file is left. WriteResults counts the failures.
TEST_F(Report, AnUnwritableResultFileKeepsTheWholeWriteOut) {
  struct Case {
    const char* suffix;
    bool memI;
    int failures;
  } cases[] = {{".out", false, 1}, {"_eps.raw", false, 1}, {".pgrid", false, 1},
               {".fba", false, 1}, {".input", true, 1},    {"", false, 0}};
  for (const Case& c : cases) {
    TempDir dir;
    FinishedRun s(dir.Dir());
    if (c.memI)
      report_fixture::MemI(s);
    else
      report_fixture::MemFWithGroups(s);
    const std::string blocked = dir.Dir() + "run" + c.suffix;
    if (*c.suffix != '\0') {
      ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
    }
    int failed = -1;
    const std::string out = Quiet([&] { failed = s.d.WriteResults(); });
    EXPECT_EQ(failed, c.failures) << c.suffix;
    if (*c.suffix != '\0') {
      EXPECT_EQ(out, "Failed to write " + blocked + "\n") << c.suffix;
    }
    for (const char* other : {".out", "_eps.raw", ".pgrid", ".fba", ".input"}) {
      if (std::string(other) == c.suffix) continue;
      const bool written = c.failures == 0 && (std::string(other) != ".input" || c.memI);
      EXPECT_EQ(Exists(dir.Dir() + "run" + other), written) << c.suffix << " " << other;
    }
    EXPECT_EQ(Entries(dir.Dir()), c.failures == 0 ? (c.memI ? 5u : 4u) : 1u) << c.suffix;
  }
}

// A file-size limit (ulimit -f) for the test's process while it lives; the
// hard limit is left as it is, so the old one can be restored. The writers
// run on OpenMP threads, which a forked child does not have.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ResultFile::FailWritesBeyondTheSizeLimit();
    getrlimit(RLIMIT_FSIZE, &old_);
    const rlimit limit{bytes, old_.rlim_max};
    set_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &old_); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool Set() const { return set_; }

 private:
  rlimit old_{};
  bool set_ = false;
};

// The files an L-BFGS intermediate write put in place stay together when a
// later write fails (here under a file-size limit the first write did not
// meet), and the console says from which cycle they are.
TEST_F(Report, AFailedWriteKeepsTheFilesOfTheLastWholeWrite) {
  FinishedRun s(dir_.Dir());
  report_fixture::MemFWithGroups(s);
  s.d.intermediateResults = true;
  s.d.cycle = 500;
  int failed = -1;
  Quiet([&] { failed = s.d.WriteResults(); });
  ASSERT_EQ(failed, 0);
  const std::vector<std::string> names = {"run.out", "run_eps.raw", "run.pgrid", "run.fba"};
  std::vector<std::string> before;
  std::string all;
  for (const std::string& name : names) {
    before.push_back(ReadText(dir_.Dir() + name));
    all += (all.empty() ? "" : name == "run.fba" ? " and " : ", ") + dir_.Dir() + name;
  }
  std::string intermediate, end;
  {
    FileSizeLimit limit(512);
    ASSERT_TRUE(limit.Set());
    s.d.cycle = 1000;
    intermediate = Quiet([&] { failed = s.d.WriteResults(); });
    EXPECT_GT(failed, 0);
    s.d.intermediateResults = false;
    s.d.runEnd = MEMData::RunEnd::kConverged;
    s.d.runEndCycle = 1200;
    s.d.constr = 1.0004;
    Quiet([&] { failed = s.d.WriteResults(); });
    EXPECT_GT(failed, 0);
    end = s.d.DescribeRunEnd();
  }
  const std::string kept = "No result file was replaced: " + all + " were kept from the intermediate write of cycle 500.";
  const std::string tooLarge = dir_.Dir() + "run.out (File too large); " + dir_.Dir() + "run.fba (File too large). ";
  EXPECT_EQ(intermediate, "Failed to write " + dir_.Dir() + "run.out\nFailed to write " + dir_.Dir() +
                              "run.fba\nThe intermediate results of cycle 1000 could not be written: " + tooLarge +
                              kept + "\n");
  EXPECT_EQ(end, "The analysis converged at cycle 1200 (CONSTR = 1.0004). The results could not be written: " +
                     tooLarge + kept);
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(ReadText(dir_.Dir() + names[i]), before[i]) << names[i];
  EXPECT_EQ(Entries(dir_.Dir()), names.size());
}

// Files that could not be written at the end are named, with the system's
// reason, on the console's last line after how the analysis ended, and
// then what every result file holds: this run's results only where the
// write was whole or a rename failed part way. A restart is offered only
// from a density grid file of this run.
TEST_F(Report, TheLastLineNamesTheFilesThatWereNotWrittenAndWhatEachHolds) {
  using End = MEMData::RunEnd;
  using Holds = ResultFileSet::Holds;
  const std::string out = dir_.Dir() + "run.out", pgrid = dir_.Dir() + "run.pgrid", fba = dir_.Dir() + "run.fba";
  const struct {
    End end;
    std::vector<MEMData::UnwrittenFile> unwritten;
    std::vector<ResultFileSet::Target> targets;
    int keptWriteCycle;
    int conditionFileError;
    std::string line;
  } cases[] = {
      {End::kConverged, {}, {{out, Holds::kThisWrite}, {pgrid, Holds::kThisWrite}}, -1, 0,
       "The analysis converged at cycle 12 (CONSTR = 1.0004)."},
      {End::kConverged, {{out, ENOSPC}}, {{out, Holds::kEarlier}, {pgrid, Holds::kEarlier}, {fba, Holds::kEarlier}}, -1, 0,
       "The analysis converged at cycle 12 (CONSTR = 1.0004). The results could not be written: " + out +
           " (No space left on device). No result file was replaced: the earlier " + out + ", " + pgrid + " and " + fba +
           " were kept."},
      // The files of an L-BFGS intermediate write of this run.
      {End::kConverged, {{pgrid, EFBIG}}, {{out, Holds::kEarlier}, {pgrid, Holds::kEarlier}}, 500, 0,
       "The analysis converged at cycle 12 (CONSTR = 1.0004). The results could not be written: " + pgrid +
           " (File too large). No result file was replaced: " + out + " and " + pgrid +
           " were kept from the intermediate write of cycle 500."},
      {End::kCycleLimit, {{out, ENOSPC}, {pgrid, EFBIG}}, {{out, Holds::kEarlier}, {pgrid, Holds::kNothing}, {fba, Holds::kNothing}},
       -1, 0,
       "The cycle limit (max_cycles 13) was reached at CONSTR = 1.0004 before convergence: raise max_cycles. The "
       "results could not be written: " + out + " (No space left on device); " + pgrid +
           " (File too large). No result file was replaced: the earlier " + out + " was kept; there is no " + pgrid +
           " or " + fba + "."},
      {End::kCycleLimit, {{out, EACCES}}, {{out, Holds::kNothing}, {pgrid, Holds::kNothing}}, -1, 0,
       "The cycle limit (max_cycles 13) was reached at CONSTR = 1.0004 before convergence: raise max_cycles. The "
       "results could not be written: " + out + " (Permission denied). No result file was written: there is no " + out +
           " or " + pgrid + "."},
      // A rename refused after the one before it was made.
      {End::kCycleLimit, {{fba, EISDIR}}, {{out, Holds::kThisWrite}, {pgrid, Holds::kThisWrite}, {fba, Holds::kEarlier}},
       -1, 0,
       "The cycle limit (max_cycles 13) was reached at CONSTR = 1.0004 before convergence: raise max_cycles, or "
       "restart from " + pgrid + ". The results could not be written: " + fba + " (Is a directory). " + out + " and " +
           pgrid + " hold this run's results; the earlier " + fba + " was kept."},
      {End::kRejections, {{pgrid, EISDIR}}, {{out, Holds::kThisWrite}, {pgrid, Holds::kEarlier}, {fba, Holds::kNothing}},
       -1, 0,
       "The analysis stopped at cycle 12 (CONSTR = 1.0004): too many steps in a row were rejected. The results could "
       "not be written: " + pgrid + " (Is a directory). " + out + " holds this run's results; the earlier " + pgrid +
           " was kept; there is no " + fba + "."},
      {End::kRejections, {}, {{out, Holds::kThisWrite}}, -1, EACCES,
       "The analysis stopped at cycle 12 (CONSTR = 1.0004): too many steps in a row were rejected. The results "
       "could not be written: " + dir_.Dir() + "run.orva (Permission denied)."},
  };
  for (const auto& c : cases) {
    FinishedRun s(dir_.Dir());
    s.d.runEnd = c.end;
    s.d.runEndCycle = 12;
    s.d.constr = 1.0004;
    s.d.condition.maxCycles = 13;
    s.d.unwrittenFiles = c.unwritten;
    s.d.resultTargets = c.targets;
    s.d.keptWriteCycle = c.keptWriteCycle;
    s.d.condition.conditionFileError = c.conditionFileError;
    s.d.condition.conditionFileName = dir_.Dir() + "run.orva";
    EXPECT_EQ(s.d.DescribeRunEnd(), c.line);
  }
}

TEST_F(Report, EveryFailureIsCountedOnce) {
  for (bool memI : {false, true}) {
    TempDir dir;
    FinishedRun s(dir.Dir());
    if (memI)
      report_fixture::MemI(s);
    else
      report_fixture::MemFWithGroups(s);
    for (const char* suffix : {".out", "_eps.raw", ".pgrid", ".fba", ".input"})
      ASSERT_EQ(mkdir((dir.Dir() + "run" + suffix).c_str(), 0755), 0);
    int failed = -1;
    Quiet([&] { failed = s.d.WriteResults(); });
    EXPECT_EQ(failed, memI ? 5 : 4);
    // Each is named, in the order of writing, with the system's reason.
    std::string named;
    for (const MEMData::UnwrittenFile& f : s.d.unwrittenFiles)
      named += f.path.substr(dir.Dir().size()) + (f.error == EISDIR ? " EISDIR " : " ? ");
    EXPECT_EQ(named, memI ? "run.out EISDIR run_eps.raw EISDIR run.pgrid EISDIR run.fba EISDIR run.input EISDIR "
                          : "run.out EISDIR run_eps.raw EISDIR run.pgrid EISDIR run.fba EISDIR ");
    // Declined files are not even tried.
    s.d.condition.feedbackOption = 2;
    s.d.condition.epsFileOption = 1;
    Quiet([&] { failed = s.d.WriteResults(); });
    EXPECT_EQ(failed, memI ? 3 : 2);
    EXPECT_EQ(s.d.unwrittenFiles.size(), static_cast<std::size_t>(failed));
  }
}
