// The feedback (.fba), distribution (_eps.raw) and Superflip input (.input)
// files, read the way the programs that use them read them.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crystal/symop.h"
#include "unit/report_fixture.h"

namespace {

using report_fixture::FinishedRun;
using report_fixture::Row;

// fflush pushes output still held in stdio buffers into the capture before it ends; the run's
// return value goes to *result and the captured text is returned.
std::string Quiet(const std::function<int()>& run, int* result) {
  testing::internal::CaptureStdout();
  *result = run();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  // A directory that cannot be opened gives an empty list; names starting with '.' are skipped,
  // which covers "." and "..".
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// An operator from "x y z" text (blanks between the components) as an
// exact key.
std::vector<long> KeyOf(std::string text) {
  // Blanks become commas because ParseCoordinateTriplet reads comma-separated components: " x y z"
  // minus its first blank becomes "x,y,z".
  for (char& c : text)
    if (c == ' ') c = ',';
  Matrix4D m;
  ParseCoordinateTriplet(text, m);
  return symtest::OperatorKey(m);
}

// The operators of cctbx for a database entry (tests/data/symmetry).
std::multiset<std::vector<long>> ReferenceOperators(int number, int setting) {
  std::ifstream in(std::string(ORVA_SOURCE_DIR) + "/tests/data/symmetry/cctbx_operators.txt");
  // The trailing blank in the header keeps "E 14 1" from matching an entry such as "E 14 10".
  const std::string head = "E " + std::to_string(number) + " " + std::to_string(setting) + " ";
  std::multiset<std::vector<long>> keys;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(head, 0) != 0) continue;
    // The operators are on the line after the header; only the first matching entry is read, and
    // the set stays empty when none matches.
    std::getline(in, line);
    std::istringstream ops(line);
    for (std::string op; ops >> op;) {
      Matrix4D m;
      ParseCoordinateTriplet(op, m);
      keys.insert(symtest::OperatorKey(m));
    }
    break;
  }
  return keys;
}

class ResultFiles : public ::testing::Test {
 protected:
  TempDir dir_;
};

}  // namespace

// ------------------------------------------------------------------ .fba

// The reader of another program: skip line 1, the count on line 2, then that
// many lines split on blanks into h k l and the two values.
TEST_F(ResultFiles, ClientReadsTheFeedbackFile) {
  // Both data sets are checked: one with grouped reflections and one from MemI.
  for (auto build : {report_fixture::MemFWithGroups, report_fixture::MemI}) {
    TempDir dir;
    FinishedRun s(dir.Dir());
    build(s);
    const MEMData& d = s.d;
    int written = -1;
    EXPECT_EQ(Quiet([&] { return s.d.WriteFeedbackFile(); }, &written), "");
    EXPECT_EQ(written, 0);
    std::ifstream in(d.condition.fbaFileName);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "$FB-MEM-DATA");
    ASSERT_TRUE(std::getline(in, line));
    // The count must cover isolated, grouped and unobserved reflections together.
    const int count = std::stoi(line);
    EXPECT_EQ(count, d.nIsolated + d.nGroupedRefl + d.nUnobserved);
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(std::getline(in, line)) << i;
      std::istringstream fields(line);
      int h, k, l;
      double a, b;
      std::string rest;
      ASSERT_TRUE(fields >> h >> k >> l >> a >> b) << line;
      EXPECT_FALSE(fields >> rest) << line;
      // Forbidden reflections are never listed: the list starts after them.
      const auto& r = *d.reflections.Get<StructureFactorORVA>(d.nForbidden + i);
      EXPECT_EQ(h, r.Index(0));
      EXPECT_EQ(k, r.Index(1));
      EXPECT_EQ(l, r.Index(2));
      // Values are written with seven decimals in E notation, eight significant digits, so the
      // relative error is at most 5e-8.
      EXPECT_NEAR(a, r.fCalcR, 5e-8 * std::fabs(r.fCalcR)) << line;
      EXPECT_NEAR(b, r.fCalcI, 5e-8 * std::fabs(r.fCalcI)) << line;
    }
    // After the last reflection comes one empty line, then the end of the file.
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "");
    EXPECT_FALSE(std::getline(in, line));
  }
}

// 100 isolated, 30 grouped and 20 unobserved reflections.
TEST_F(ResultFiles, FeedbackOptionsChooseTheReflections) {
  const struct {
    int option;
    int lines;  // -1: no file
  } cases[] = {{0, 100}, {1, 150}, {3, 150}, {2, -1}};
  for (const auto& c : cases) {
    TempDir dir;
    FinishedRun s(dir.Dir());
    s.SetCell(1, 5.0f, 6.0f, 7.0f, 90.0f, 90.0f, 90.0f);
    s.d.f000[0] = 50.0;
    s.d.grid[0] = s.d.grid[1] = s.d.grid[2] = 10;
    report_fixture::SetEndState(s.d);
    std::vector<Row> isolated, unobserved;
    // Reflection i = 0 is 0 0 1, and its eighth and ninth values 4.5 and 1.5 are the pair expected
    // on the first data line.
    for (int i = 0; i < 100; ++i) isolated.push_back({i % 7, i / 7, 1, 1, 0.1 + 0.01 * i, 5.0, 1.0, 4.5, 1.5, 2.0});
    s.Add(isolated);
    for (int g = 0; g < 10; ++g)
      s.AddGroup({{g, 0, 2, 1, 1.2, 3.0, 0.0, 2.5, 0.5, 2.0},
                  {0, g, 2, 1, 1.2, 3.0, 0.0, 2.5, 0.5, 2.0},
                  {g, g, 2, 1, 1.2, 3.0, 0.0, 2.5, 0.5, 2.0}},
                 3.0, 2.5, 2.0);
    // The last unobserved reflection, i = 19, is 19 0 3 with 0.25 * 19 = 4.75, the line expected
    // at index 151.
    for (int i = 0; i < 20; ++i) unobserved.push_back({i, 0, 3, 1, 1.5, 0.0, 0.0, 0.25 * i, 0.0, 0.0});
    s.Add(unobserved);
    s.Finish(0, 100, 20);
    s.d.condition.feedbackOption = c.option;
    int failed = -1;
    Quiet([&] { return s.d.WriteResults(); }, &failed);
    EXPECT_EQ(failed, 0);
    const std::string& path = s.d.condition.fbaFileName;
    if (c.lines < 0) {
      for (const std::string& name : Names(dir.Dir())) EXPECT_EQ(name.find(".fba"), std::string::npos) << name;
      continue;
    }
    const std::vector<std::string> lines = Lines(ReadText(path));
    // The file holds a header, the count, one line per reflection and a trailing empty line: the
    // count plus 3.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.lines + 3)) << c.option;
    EXPECT_EQ(lines[1], std::to_string(c.lines));
    EXPECT_EQ(lines[2], "    0    0    1     4.5000000E+00     1.5000000E+00");
    EXPECT_EQ(lines.back(), "");
    if (c.lines == 150) {
      EXPECT_EQ(lines[151], "   19    0    3     4.7500000E+00     0.0000000E+00");
    }
  }
}

// ------------------------------------------------------------------ _eps.raw

TEST_F(ResultFiles, DistributionFileHoldsTheHistogram) {
  const struct {
    std::vector<EpsHistogram> histogram;
    const char* text;
  } cases[] = {
      {{{-12, 3}}, "-1.2, 3\n"},
      {{}, ""},
      {{{-1, 0}, {0, 7}, {1, 0}}, "-0.1, 0\n0.0, 7\n0.1, 0\n"},
      {{{25, 1}, {26, 0}, {27, 12}}, "2.5, 1\n2.6, 0\n2.7, 12\n"},
  };
  for (const auto& c : cases) {
    FinishedRun s(dir_.Dir());
    s.d.epsHistogram = c.histogram;
    int failed = -1;
    EXPECT_EQ(Quiet([&] { return s.d.WriteDistributionFile(); }, &failed), "");
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(ReadText(s.d.condition.epsFileName), c.text);
  }
}

// ------------------------------------------------------------------ .input

TEST_F(ResultFiles, SuperflipInputOfAnIntensityRun) {
  FinishedRun s(dir_.Dir());
  report_fixture::MemI(s);
  s.d.condition.wavelength = 0.71073;
  int failed = -1;
  EXPECT_EQ(Quiet([&] { return s.d.WriteResults(); }, &failed), "");
  EXPECT_EQ(failed, 0);
  const std::string text = ReadText(dir_.Dir() + "run.input");
  // The operator lines between the two markers are compared apart from the rest, as a multiset, so
  // their order does not matter.
  const std::size_t sym = text.find("symmetry\n"), endsym = text.find("endsymmetry\n");
  ASSERT_NE(sym, std::string::npos);
  ASSERT_NE(endsym, std::string::npos);
  // Everything but the operator lines, exactly.
  const std::string expected =
      "# Superflip input file generated by ORVA\n\n"
      "title  SiO2 intensities\n"
      "perform  CF\n"
      "terminal yes\n\n"
      "# keywords describing the file output\n\n"
      "outputfile superflip.xplor\n"
      "outputformat xplor\n\n"
      "# keywords describing crystallographic data\n\n"
      "dimension 3\n"
      "realdimension 3\n"
      "voxel  AUTO\n"
      "cell     5.00000     6.00000     7.00000    90.00000   100.00000    90.00000\n"
      "lambda    0.71073\n\n"
      "# Space group P 1 21/c 1\n"
      "symmetry\n"
      "endsymmetry\n"
      "centers\n"
      "0.00000 0.00000 0.00000\n"
      "endcenters\n\n"
      "# keywords influencing the algorithm\n\n"
      "derivesymmetry use\n"
      "searchsymmetry average\n"
      "delta AUTO\n"
      "weakratio   0.000\n"
      "biso        0.000\n"
      "randomseed  AUTO\n"
      "maxcycles 10000\n"
      "normalize no\n"
      "composition Si8 O16\n"
      "polish yes\n"
      "coverage yes\n"
      "convergencemode normal       0.80\n"
      "expandedlog no\n"
      "bestdensities 1\n"
      "repeatmode  1\n\n"
      "# Reflection list, as intensities (F**2)\n"
      "dataformat intensity\n"
      "fbegin\n"
      // Isolated and grouped reflections with their MEM intensities, then
      // the estimates above 1 / sqrt(<W/sigma^2>) = 2 (2.0 itself is not).
      "    1   0   0      1480.5\n"
      "    0   1   1      835.25\n"
      "    1   1   1      90.125\n"
      "    2   0  -2        31.5\n"
      "    1   2   3           6\n"
      "    2   2   0          38\n"
      "    0   2   2        35.5\n"
      "    3   0   0          11\n"
      "    3   1   0         2.5\n"
      "endf\n"
      "\n";
  // 9 is the length of "symmetry\n", so everything up to and including that marker is joined to
  // everything from "endsymmetry".
  EXPECT_EQ(text.substr(0, sym + 9) + text.substr(endsym), expected);
  std::multiset<std::vector<long>> written;
  for (const std::string& line : Lines(text.substr(sym + 9, endsym - sym - 9))) {
    // Each operator line starts with one blank, which is dropped before parsing.
    ASSERT_EQ(line[0], ' ') << line;
    written.insert(KeyOf(line.substr(1)));
  }
  // The operators must match the cctbx operators of group 14, setting 1, counted with repeats.
  EXPECT_EQ(written, ReferenceOperators(14, 1));
}

// The crystal's group with its centring copies, the cell of the analysis.
TEST_F(ResultFiles, SuperflipSymmetryListsEveryOperator) {
  FinishedRun s(dir_.Dir());
  report_fixture::MemI(s);
  s.SetCell(15, 9.5f, 8.25f, 7.0f, 90.0f, 110.5f, 90.0f, 12);
  int failed = -1;
  Quiet([&] { return s.d.WriteSuperflipInput(); }, &failed);
  ASSERT_EQ(failed, 0);
  const std::vector<std::string> lines = Lines(ReadText(dir_.Dir() + "run.input"));
  std::multiset<std::vector<long>> written;
  bool inside = false;
  for (const std::string& line : lines) {
    // Only lines strictly between "symmetry" and "endsymmetry" are collected.
    if (line == "endsymmetry") break;
    if (inside) written.insert(KeyOf(line.substr(1)));
    if (line == "symmetry") inside = true;
  }
  // Eight operators: the four of C 1 2/c 1, each also shifted by the C-centring translation.
  EXPECT_EQ(written.size(), 8u);
  EXPECT_EQ(written, ReferenceOperators(15, 1));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "# Space group C 1 2/c 1"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "cell     9.50000     8.25000     7.00000    90.00000   110.50000    90.00000"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), " x y z"), lines.end());
}

// Index fields of four characters get a blank before them; lines of
// three-character indices are those of " %4d%4d%4d".
TEST_F(ResultFiles, SuperflipIndexFieldsNeverRunTogether) {
  FinishedRun s(dir_.Dir());
  report_fixture::MemI(s);
  // The MemI reflections and groups are dropped so the file lists only the four reflections added
  // here.
  s.d.reflections.ReleaseAll();
  s.d.groupMemberCount.clear();
  s.groupValues.clear();
  s.Add({{-100, -100, 5, 2, 0.5, 10.0, 0.0, 9.5, 0.0, 1.0},
         {-12, 5, 0, 2, 0.5, 10.0, 0.0, 9.5, 0.0, 1.0},
         {1000, 0, -1000, 2, 0.5, 10.0, 0.0, 9.5, 0.0, 1.0},
         {999, -99, 100, 2, 0.5, 10.0, 0.0, 9.5, 0.0, 1.0}});
  s.Finish(0, 4, 0);
  int failed = -1;
  Quiet([&] { return s.d.WriteSuperflipInput(); }, &failed);
  ASSERT_EQ(failed, 0);
  const std::string text = ReadText(dir_.Dir() + "run.input");
  // 7 is the length of "fbegin\n", so the comparison starts at the first reflection line.
  const std::size_t from = text.find("fbegin\n") + 7;
  // -12 fits in four columns and gets only the leading blank; -100 has four characters and gets
  // one more, as does -1000 with five, so no two fields run together.
  EXPECT_EQ(text.substr(from),
            " -100 -100   5         9.5\n"
            "  -12   5   0         9.5\n"
            " 1000   0 -1000         9.5\n"
            "  999 -99 100         9.5\n"
            "endf\n\n");
}

// The name comes from the data set's file name, whatever its directory.
TEST_F(ResultFiles, SuperflipInputSitsNextToTheDataSet) {
  const struct {
    const char* data;
    const char* input;
  } cases[] = {{"x/abc.hkl", "x/abc.input"}, {"v2.d/data", "v2.d/data.input"}, {"a.b.mep", "a.b.input"}};
  for (const auto& c : cases) {
    TempDir dir;
    // The subdirectories must exist before the writer can create the input file inside them.
    ASSERT_EQ(std::system(("mkdir -p '" + dir.Dir() + "x' '" + dir.Dir() + "v2.d'").c_str()), 0);
    FinishedRun s(dir.Dir());
    report_fixture::MemI(s);
    s.d.condition.dataFileName = dir.Dir() + c.data;
    int failed = -1;
    Quiet([&] { return s.d.WriteSuperflipInput(); }, &failed);
    EXPECT_EQ(failed, 0) << c.data;
    std::ifstream in(dir.Dir() + c.input);
    EXPECT_TRUE(in.good()) << c.data;
  }
}
