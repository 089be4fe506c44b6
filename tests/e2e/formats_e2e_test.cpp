// Complete ZSPA analyses of data sets in the formats of other programs: the
// measured NaCl data (a SHELXL LIST 4 fcf and the unmerged HKLF 4 hkl it
// came from) in MEM(I), and CIF (LIST 3 and LIST 6) and BayMEM files of a
// known acentric model (tools/make_formats.py) in MEM(F). The density grid
// file is checked by an independent reader (pgrid_check.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/run_orva.h"

namespace {

const std::string kData = std::string(ORVA_SOURCE_DIR) + "/tests/data/";
const std::string kChecker = std::string(ORVA_SOURCE_DIR) + "/tests/e2e/pgrid_check.py";

std::string Check(const std::string& args) { return RunChecker(kChecker, args); }

// The lines of a text file.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadText(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Listed {
  int h = 0, k = 0, l = 0;
  double value = 0.0;
};

// A reflection line "h k l value ..."; false when it is none.
bool ParseListed(const std::string& line, Listed& r) {
  std::istringstream in(line);
  return static_cast<bool>(in >> r.h >> r.k >> r.l >> r.value);
}

const char* kNaClConditions =
    "perform MEM(I)\nelements 2\nNa 4\nCl 4\nalgorithm 0\nmax_cycles 60000\n";

}  // namespace

// The merged intensities of the fcf: the Patterson function's highest peaks
// are the Na-Na and Cl-Cl vectors at the lattice points, then the Na-Cl
// vectors at 1/2 0 0 and its equivalents. The run writes all five result
// files.
TEST(FormatsE2E, MeasuredNaClFcfInMEMI) {
  TempDir dir;
  ASSERT_TRUE(CopyInto(kData + "nacl/NaCl.fcf", dir.path()));
  WriteText(dir / "run.orva", std::string("data NaCl.fcf\n") + kNaClConditions);
  const OrvaResult r = RunOrva(dir.path(), "run.orva", nullptr, 600);
  ExpectConverged(r, dir / "NaCl.out");
  EXPECT_TRUE(InOrder(r.output, {"scale=", "Space group: F m -3 m", "Number of isolated reflections: 111\n"}))
      << r.output;
  EXPECT_EQ(Check("peaks " + ShellQuote(dir / "NaCl.pgrid") + " " + ShellQuote(kData + "nacl/patterson.sites")), "");

  // All five result files, read as their clients read them. The report:
  const std::string out = ReadText(dir / "NaCl.out");
  EXPECT_TRUE(InOrder(out, {"Number of isolated reflections: 111\n",
                            "Number of unobserved reflections to be estimated: 1008\n"}))
      << out;
  // The feedback file: line 1 skipped, the count on line 2, then the
  // isolated and unobserved reflections split on blanks.
  const std::vector<std::string> fba = Lines(dir / "NaCl.fba");
  ASSERT_GE(fba.size(), 2u);
  EXPECT_EQ(fba[0], "$FB-MEM-DATA");
  ASSERT_EQ(std::stoi(fba[1]), 111 + 1008);
  ASSERT_GE(fba.size(), 2u + 1119u);
  std::vector<Listed> feedback(1119);
  for (std::size_t i = 0; i < feedback.size(); ++i)
    ASSERT_TRUE(ParseListed(fba[2 + i], feedback[i])) << fba[2 + i];
  // The distribution of the normalised residuals: "x, count" rows whose
  // counts add up to the observed reflections.
  int counted = 0;
  for (const std::string& row : Lines(dir / "NaCl_eps.raw")) {
    const std::size_t comma = row.find(',');
    ASSERT_NE(comma, std::string::npos) << row;
    counted += std::stoi(row.substr(comma + 1));
  }
  EXPECT_EQ(counted, 111);
  // The charge-flipping input: the crystal's group with every centring copy,
  // the composition, and the observed reflections first, with the same
  // calculated intensities as the feedback file.
  const std::string input = ReadText(dir / "NaCl.input");
  EXPECT_TRUE(InOrder(input, {"# Space group F m -3 m\nsymmetry\n x y z\n", "endsymmetry\n",
                              "composition Na4 Cl4\n", "dataformat intensity\nfbegin\n", "endf\n"}))
      << input;
  const std::size_t symmetry = input.find("symmetry\n"), endSymmetry = input.find("endsymmetry\n");
  ASSERT_LT(symmetry, endSymmetry);
  EXPECT_EQ(std::count(input.begin() + static_cast<std::ptrdiff_t>(symmetry),
                       input.begin() + static_cast<std::ptrdiff_t>(endSymmetry), '\n'),
            1 + 192);
  const std::size_t begin = input.find("fbegin\n") + 7, end = input.find("endf\n");
  ASSERT_LT(begin, end);
  std::istringstream listed(input.substr(begin, end - begin));
  int n = 0;
  for (std::string line; std::getline(listed, line); ++n) {
    Listed r;
    ASSERT_TRUE(ParseListed(line, r)) << line;
    if (n >= 111) continue;
    const Listed& f = feedback[static_cast<std::size_t>(n)];
    EXPECT_EQ(std::vector<int>({r.h, r.k, r.l}), std::vector<int>({f.h, f.k, f.l})) << line;
    EXPECT_NEAR(r.value, f.value, 1e-5 * std::fabs(f.value) + 1e-12) << line;
  }
  EXPECT_GE(n, 111);
}

// The unmerged intensities, with cell, group and composition from the
// condition file: the measurements of each d form a group.
TEST(FormatsE2E, MeasuredNaClHklInMEMI) {
  TempDir dir;
  ASSERT_TRUE(CopyInto(kData + "nacl/NaCl.hkl", dir.path()));
  WriteText(dir / "run.orva", std::string("data NaCl.hkl\ncell 5.6411 5.6411 5.6411 90 90 90\nspace_group 225 1\n"
                                          "delta_d 0.0001\n") +
                                  kNaClConditions);
  const OrvaResult r = RunOrva(dir.path(), "run.orva", nullptr, 600);
  ExpectConverged(r, dir / "NaCl.out");
  EXPECT_TRUE(InOrder(r.output, {"5.6411 5.6411 5.6411 90 90 90\n56 56 56 ", "scale=",
                                 "Number of isolated reflections: 0\n", "Number of reflection groups: 71\n"}))
      << r.output;
  EXPECT_EQ(Check("peaks " + ShellQuote(dir / "NaCl.pgrid") + " " + ShellQuote(kData + "nacl/patterson.sites")), "");
}

// A zbq header naming the hkl file: nothing is asked; the grid and the
// symmetry of the density file are those of F m -3 m.
TEST(FormatsE2E, MeasuredNaClHklThroughAHeader) {
  TempDir dir;
  ASSERT_TRUE(CopyInto(kData + "nacl/NaCl.hkl", dir.path()));
  WriteText(dir / "nacl.zbq",
            "NaCl, measured\n5.6411 5.6411 5.6411 90 90 90\n225 1 0 0 0\nunused\n2\nNa 4\nCl 4\nNaCl.hkl\n0.71073\n"
            "I\n0.001\n0.001 -2 0\n1.0\n0\n0.0001\nunused\n1\n");
  const OrvaResult r = RunOrva(dir.path(), "nacl.zbq", nullptr, 600);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(InOrder(r.output, {"nChem=2\nhkl file: " + dir.path() + "/NaCl.hkl\n",
                                 "5.6411 5.6411 5.6411 90 90 90\n56 56 56 ", "scale="}))
      << r.output;
  EXPECT_FALSE(Has(r.output, "Failed to read")) << r.output;
  EXPECT_EQ(Check("layout " + ShellQuote(dir / "NaCl.pgrid") + " 56 56 56 192"), "");
}

// Without calculated phases the fcf cannot be analysed in MEM(F), the mode
// the dialogue runs it in.
TEST(FormatsE2E, MeasuredNaClFcfInMEMFEndsWithAMessage) {
  TempDir dir;
  ASSERT_TRUE(CopyInto(kData + "nacl/NaCl.fcf", dir.path()));
  const OrvaResult r = RunOrva(dir.path(), "NaCl.fcf", "0\n2\n0\n0\n1\n2\n1\n1 0 0 0 0 0 0 0\n0\n0\n1\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(InOrder(r.output, {"whose phases MEM(F) needs", "Failed to read input file:\n" + dir.path() +
                                                                   "/NaCl.fcf\nPress Enter key to exit.\n"}))
      << r.output;
}

class ModelFormats : public ::testing::TestWithParam<std::string> {};

// The same model's data in three formats: the density's peaks lie on its
// atoms, the heights ranked by atomic number.
TEST_P(ModelFormats, ConvergesWithPeaksOnTheAtoms) {
  const std::string name = GetParam();
  TempDir dir;
  ASSERT_TRUE(CopyInto(kData + "synthetic/" + name, dir.path()));
  WriteText(dir / "run.orva", "perform MEM(F)\ndata " + name +
                                  "\nalgorithm 0\nweight_d auto\nweight_m 0\nweight_cn 1 0 0 0 0 0 0 0\n"
                                  "resolution 0.2\nmax_cycles 5000\n");
  const OrvaResult r = RunOrva(dir.path(), "run.orva", nullptr, 600);
  ExpectConverged(r, dir / (name.substr(0, name.rfind('.')) + ".out"));
  EXPECT_TRUE(Has(r.output, "Space group: P 21 21 21")) << r.output;
  const std::string pgrid = name.substr(0, name.rfind('.')) + ".pgrid";
  EXPECT_EQ(Check("peaks " + ShellQuote(dir / pgrid) + " " + ShellQuote(kData + "synthetic/p212121.sites")), "");
}

INSTANTIATE_TEST_SUITE_P(P212121, ModelFormats,
                         ::testing::Values("p212121_list3.fcf", "p212121_list6.fcf", "p212121.BayMEM"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string s = info.param;
                           for (char& ch : s)
                             if (ch == '.') ch = '_';
                           return s;
                         });
