// How a run says it ended: the report's verdict, the console's last line
// and the information entropy, for each optimiser, on synthetic data.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "e2e/run_orva.h"

namespace {

const std::string kSynthetic = std::string(ORVA_SOURCE_DIR) + "/tests/data/synthetic/";
const std::string kChecker = std::string(ORVA_SOURCE_DIR) + "/tests/e2e/pgrid_check.py";

// The last line that is not empty.
std::string LastLine(const std::string& out) {
  std::size_t end = out.find_last_not_of('\n');
  if (end == std::string::npos) return std::string();
  const std::size_t start = out.rfind('\n', end);
  return out.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// The number after label in text, NaN when it is not there.
double NumberAfter(const std::string& text, const std::string& label) {
  const std::size_t at = text.find(label);
  return at == std::string::npos ? NAN : std::stod(text.substr(at + label.size(), 20));
}

}  // namespace

TEST(RunEnd, TheVerdictAndTheLastLineSayHowEachOptimiserStopped) {
  const struct {
    const char* what;
    const char* conditions;
    bool satisfied;
    const char* lastLine;  // its beginning, or the part after the cycle figures
  } cases[] = {
      {"ZSPA converged", "algorithm 0\nlambda_coef 0.05\nmax_cycles 20000\n", true, "The analysis converged at cycle "},
      {"ZSPA cycle limit", "algorithm 0\nmax_cycles 5\n", false, "The cycle limit (max_cycles 5) was reached at CONSTR = "},
      // Every trial overflows: lambda is halved until the iteration gives up.
      {"ZSPA no step", "algorithm 0\nlambda 1e300\nmax_cycles 50\n", false,
       "The analysis stopped at cycle 0 (CONSTR = "},
      {"L-BFGS converged", "max_cycles 20000\n", true, "The analysis converged at cycle "},
      {"L-BFGS cycle limit", "max_cycles 5\n", false, "The cycle limit (max_cycles 5) was reached at CONSTR = "},
      {"no optimiser", "algorithm 2\n", false, "No optimization was run (algorithm 2): "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ASSERT_TRUE(CopyInto(kSynthetic + "pbca.mem", dir.path()));
    WriteText(dir / "run.orva", std::string("data pbca.mem\nresolution 0.2\n") + c.conditions);
    const OrvaResult r = RunOrva(dir.path(), "run.orva", nullptr, 600);
    ASSERT_EQ(r.status, 0) << c.what << "\n" << r.output;
    const std::string report = ReadText(dir / "pbca.out");
    const std::string verdict = c.satisfied ? "      The constraints have been satisfied.\n"
                                            : "      The constraints have not been satisfied.\n";
    EXPECT_TRUE(Has(report, verdict)) << c.what;
    // The console ends with how the run ended, after the elapsed times.
    const std::string last = LastLine(r.output);
    EXPECT_EQ(last.rfind(c.lastLine, 0), 0u) << c.what << ": " << last;
    EXPECT_TRUE(InOrder(r.output, {"Total Elapsed time", last})) << c.what;
    if (std::string(c.what) == "ZSPA no step") {
      EXPECT_TRUE(Has(last, "too many steps in a row were rejected.")) << last;
    }
    if (std::string(c.what).find("cycle limit") != std::string::npos) {
      EXPECT_TRUE(Has(last, "raise max_cycles, or restart from " + dir.path() + "/pbca.pgrid.")) << last;
    }
    if (c.satisfied) {
      // The converged cycle and CONSTR are those of the report.
      const int cycles = static_cast<int>(NumberAfter(report, "Number of cycles = "));
      const int at = static_cast<int>(NumberAfter(last, "converged at cycle "));
      EXPECT_TRUE(at == cycles || at == cycles - 1) << at << " " << cycles;
      EXPECT_NEAR(NumberAfter(last, "(CONSTR = "), NumberAfter(report, "Number of cycles = " + std::to_string(cycles) +
                                                                          "\n  CONSTR = "),
                  1e-5);
      // Both optimisers report the information entropy -sum rho ln(rho/p) /
      // F000 of the density they wrote: negative, as the independent sum.
      const double entropy = NumberAfter(report, "Information Entropy (+) = ");
      EXPECT_LT(entropy, 0.0) << c.what;
      char figure[32];
      std::snprintf(figure, sizeof figure, "%.9g", entropy);
      EXPECT_EQ(RunChecker(kChecker, "entropy " + ShellQuote(dir / "pbca.pgrid") + " 304 " + figure), "") << c.what;
    }
  }
}
