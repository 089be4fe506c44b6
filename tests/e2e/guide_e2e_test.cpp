// The examples of the user guide (docs/examples/), run as the guide says:
// each reads what the guide says it holds, runs to its end within its cycle
// limit with the fit the guide promises, and leaves a density file that the
// guide's own numpy reader (docs/examples/read_pgrid.py) reads back whole,
// integrating to F000 with its peak on the model's atom
// (guide_pgrid_check.py). The bundled example of the README is read the
// same way.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/run_orva.h"

namespace {

const std::string kSource = ORVA_SOURCE_DIR;
const std::string kExamples = kSource + "/docs/examples/";
const std::string kReader = kExamples + "read_pgrid.py";
const std::string kChecker = kSource + "/tests/e2e/guide_pgrid_check.py";

struct GuideRun {
  const char* name;
  const char* args;     // the file of docs/examples/ on the command line
  bool answers;         // the dialogue answered from answers.txt
  const char* stem;     // of the result files
  bool memI;
  bool zspa;            // how convergence is judged
  int maxCycles;
  std::vector<std::string> report;   // pieces of the report, in order
  std::vector<std::string> console;  // pieces of the console output, in order
  const char* f000;     // what each density integrates to
  const char* peaks;    // where each density is largest (fractional x,y,z[,voxels])
};

// The test's name stands for its parameter in listings.
void PrintTo(const GuideRun& run, std::ostream* out) { *out << run.name; }

const GuideRun kRuns[] = {
    {"MemByLBFGS", "nacl.orva", false, "nacl", false, false, 3000,
     {"Title: NaCl, X-ray structure factors of a model with 1% noise", "Space group name: F m -3 m\n",
      "Total number of reflections: 17\n", "Number of isolated reflections: 13\n", "Number of reflection groups: 2\n",
      "Number of unobserved reflections to be estimated: 2\n", "(neutron diffraction): 112, 0\n", "(32 X 32 X 32)",
      "The Limited-memory BFGS algorithm", "Gobs", "\n  5   1   1      10.4151 ", "\n  3   3   3        ",
      "\n  6   0   0      30.6265 ", "\n  4   4   2        ", "Unobserved", "\n  5   3   1 ", "\n  6   2   0 "},
     {},
     "112",
     "0.5,0.5,0.5"},
    {"MemByZSPAFromAPrfFile", "nacl.prf", false, "nacl", false, true, 3000,
     {"Total number of reflections: 17\n", "Number of reflection groups: 2\n",
      "The 0th order single-pixel approximation (ZSPA) algorithm", "Initial lambda1 = 1.000000E-03",
      "Coefficient, t, to adjust lambda = 0.050000"},
     {},
     "112",
     "0.5,0.5,0.5"},
    {"TwoDensities", "tic.orva", false, "tic", false, true, 1000,
     {"Number of isolated reflections: 11\n", "(neutron diffraction): 26.584, -13.752\n", "(24 X 24 X 24)",
      "Information Entropy (+)", "Information Entropy (-)"},
     {},
     "26.584,-13.752",
     "0.5,0.5,0.5;0,0,0"},
    {"MepIntensities", "nacl_int.mep", true, "nacl_int", true, true, 20000,
     {"Patterson group name: F m -3 m\n", "Space group name: F m -3 m\n", "Number of isolated reflections: 19\n",
      "Number of unobserved reflections to be estimated: 220\n", "Na   11 x    4.00000\n", "Cl   17 x    4.00000\n",
      "electrons/coherent-scattering lengths: 12544, 0\n"},
     {"Na 4\nCl 4\n", "scale="},
     "12544",
     "0,0,0"},
    {"FosAmplitudes", "nacl_fos.fos", true, "nacl_fos", false, true, 20000,
     {"Title: NaCl, X-ray amplitudes with the intensities they came from", "Number of isolated reflections: 19\n",
      "(neutron diffraction): 112, 0\n", "(32 X 32 X 32)"},
     {},
     "112",
     "0.5,0.5,0.5"},
    {"CifList6", "quartz_list6.fcf", true, "quartz_list6", false, true, 20000,
     {"Space group name: P 31 2 1\n", "Number of isolated reflections: 32\n",
      "Number of unobserved reflections to be estimated: 0\n", "(neutron diffraction): 90, 0\n", "(50 X 50 X 54)"},
     {},
     "90",
     "0.4697,0,0.3333"},
    {"BayMEM", "quartz.BayMEM", true, "quartz", false, true, 20000,
     {"Title: alpha-quartz\n", "Space group name: P 31 2 1\n", "Number of isolated reflections: 32\n",
      "(neutron diffraction): 90, 0\n", "(50 X 50 X 54)"},
     {},
     "90",
     "0.4697,0,0.3333"},
    {"HklThroughAHeader", "nacl_unmerged.zbq", false, "nacl_merged", true, false, 20000,
     {"Title: NaCl, intensities merged from nacl_unmerged.hkl (HKLF 4)", "Total number of reflections: 19\n",
      "Number of isolated reflections: 19\n", "Number of reflection groups: 0\n",
      "electrons/coherent-scattering lengths: 12544, 0\n", "(32 X 32 X 32)"},
     {"nChem=2\n", "/nacl_merged.hkl\n", "wave length: 0.71073\n", "scale="},
     "12544",
     "0,0,0"},
    {"FfoFromAConditionFile", "nacl_ffo.orva", false, "nacl_ffo", true, false, 20000,
     {"Number of isolated reflections: 19\n", "Number of reflection groups: 0\n",
      "electrons/coherent-scattering lengths: 12544, 0\n", "(28 X 28 X 28)"},
     {"5.6411 5.6411 5.6411 90 90 90\n28 28 28 ", "scale="},
     "12544",
     "0,0,0"},
};

// The number after "label" in text, from pos on; NaN when there is none.
double NumberAfter(const std::string& text, const std::string& label, std::size_t pos = 0) {
  const std::size_t at = text.find(label, pos);
  if (at == std::string::npos) return std::nan("");
  return std::stod(text.substr(at + label.size(), 24));
}

class GuideExamples : public ::testing::TestWithParam<GuideRun> {};

}  // namespace

TEST_P(GuideExamples, RunToTheirEndAndReadBack) {
  const GuideRun& run = GetParam();
  TempDir dir;
  for (const auto& entry : std::filesystem::directory_iterator(kExamples))
    ASSERT_TRUE(CopyInto(entry.path().string(), dir.path()));
  const std::string answers = run.answers ? ReadText(kExamples + "answers.txt") : std::string();
  const OrvaResult r = RunOrva(dir.path(), run.args, run.answers ? answers.c_str() : nullptr, 600);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(InOrder(r.output, run.console));

  const std::string stem = dir / run.stem;
  const std::string report = ReadText(stem + ".out");
  EXPECT_TRUE(InOrder(report, run.report));
  for (const char* suffix : {".pgrid", ".fba", "_eps.raw"})
    EXPECT_TRUE(std::filesystem::exists(stem + suffix)) << stem + suffix;
  EXPECT_EQ(std::filesystem::exists(stem + ".input"), run.memI);

  // The fit the guide promises, within the cycle limit: ZSPA by its own
  // test, L-BFGS within 1% of CONSTR = 1.
  const std::size_t end = report.find("End of MEM analysis");
  ASSERT_NE(end, std::string::npos) << report;
  const double cycles = NumberAfter(report, "Number of cycles =", end);
  const double constr = NumberAfter(report, "CONSTR =", end);
  EXPECT_LT(cycles, run.maxCycles) << report.substr(end, 400);
  if (run.zspa)
    EXPECT_LE(constr - 1.0, 1e-5) << report.substr(end, 400);
  else
    EXPECT_LT(std::fabs(constr - 1.0), 0.01) << report.substr(end, 400);

  EXPECT_EQ(RunChecker(kChecker, ShellQuote(kReader) + " " + ShellQuote(stem + ".pgrid") + " " + run.f000 + " '" +
                                     run.peaks + "'"),
            "");
}

INSTANTIATE_TEST_SUITE_P(UserGuide, GuideExamples, ::testing::ValuesIn(kRuns),
                         [](const ::testing::TestParamInfo<GuideRun>& info) { return std::string(info.param.name); });

// The dialogue's answers saved as a condition file repeat the analysis
// without questions; the feedback and distribution-file answers are not
// kept, so both files come back.
TEST(UserGuide, SavedAnswersRepeatTheAnalysis) {
  TempDir dir;
  for (const char* name : {"quartz_list6.fcf", "answers.txt"}) ASSERT_TRUE(CopyInto(kExamples + name, dir.path()));
  const std::string answers = ReadText(kExamples + "answers.txt");
  const OrvaResult first = RunOrva(dir.path(), "quartz_list6.fcf", answers.c_str(), 600);
  ASSERT_EQ(first.status, 0) << first.output;
  const std::string saved = ReadText(dir / "quartz_list6.orva");
  EXPECT_TRUE(InOrder(saved, {"perform MEM(F)\n", "data quartz_list6.fcf\n", "algorithm 0\n", "lambda auto\n",
                              "lambda_coef 0.05\n", "scale_sigma 1\n", "weight_cn 1 0 0 0 0 0 0 0\n",
                              "weight_d auto\n", "weight_m 0\n", "restart 0\n", "max_cycles 20000\n"}))
      << saved;
  const std::string report = ReadText(dir / "quartz_list6.out");

  for (const char* file : {"quartz_list6.out", "quartz_list6.fba", "quartz_list6_eps.raw"})
    std::filesystem::remove(dir / file);
  const OrvaResult again = RunOrva(dir.path(), "quartz_list6.orva", nullptr, 600);
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_FALSE(Has(again.output, "# Optimization algorithm.")) << again.output;
  const std::string repeated = ReadText(dir / "quartz_list6.out");
  EXPECT_TRUE(InOrder(repeated, {"Number of isolated reflections: 32\n",
                                 "The 0th order single-pixel approximation (ZSPA) algorithm"}))
      << repeated;
  EXPECT_EQ(NumberAfter(repeated, "Number of cycles ="), NumberAfter(report, "Number of cycles ="));
  EXPECT_TRUE(std::filesystem::exists(dir / "quartz_list6.fba"));
  EXPECT_TRUE(std::filesystem::exists(dir / "quartz_list6_eps.raw"));
}

// The guide's merge script makes the merged file of its example from the
// unmerged one, as the guide says.
TEST(UserGuide, MergeScriptMakesTheMergedExample) {
  TempDir dir;
  std::string printed;
  ASSERT_EQ(RunShell("timeout 120 /usr/bin/python3 " + ShellQuote(kExamples + "merge_hkl.py") + " " +
                         ShellQuote(kExamples + "nacl_unmerged.hkl") + " 'F m -3 m' " +
                         ShellQuote(dir / "merged.hkl") + " </dev/null 2>&1",
                     printed),
            0)
      << printed;
  EXPECT_EQ(printed, "38 measurements, 19 reflections\n");
  EXPECT_EQ(ReadText(dir / "merged.hkl"), ReadText(kExamples + "nacl_merged.hkl"));
}

// The bundled example of the README, read back by the guide's reader: what
// the guide shows it prints.
TEST(UserGuide, ReaderPrintsWhatTheGuideShowsForTheBundledExample) {
  TempDir dir;
  for (const char* name : {"rutile.mem", "rutile.orva"})
    ASSERT_TRUE(CopyInto(kSource + "/examples/rutile/" + name, dir.path()));
  const OrvaResult r = RunOrva(dir.path(), "rutile.orva", nullptr, 600);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(RunChecker(kChecker, ShellQuote(kReader) + " " + ShellQuote(dir / "rutile.pgrid") + " 76 '0,0,0'"), "");

  std::string printed;
  ASSERT_EQ(RunShell("/usr/bin/python3 " + ShellQuote(kReader) + " " + ShellQuote(dir / "rutile.pgrid") +
                         " </dev/null 2>&1",
                     printed),
            0)
      << printed;
  const std::string guide = ReadText(kSource + "/docs/user-guide.md");
  const std::size_t shown = guide.find("    title: Rutile TiO2");
  ASSERT_NE(shown, std::string::npos);
  // The lines up to the largest value, whose last digits vary with the
  // number of threads.
  std::string expected;
  for (std::size_t at = shown; at < guide.size();) {
    const std::size_t eol = guide.find('\n', at);
    const std::string line = guide.substr(at, eol - at);
    if (line.rfind("    ", 0) != 0) break;
    expected += line.substr(4) + "\n";
    at = eol + 1;
  }
  const std::string stable = expected.substr(0, expected.find("largest"));
  ASSERT_FALSE(stable.empty());
  EXPECT_EQ(printed.substr(0, stable.size()), stable) << printed;
}
