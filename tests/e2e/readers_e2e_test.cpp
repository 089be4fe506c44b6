// The program reads mem, mep, fos and zbq data sets given on the command
// line. Only what the reading prints is checked here: the analysis that
// follows has tests of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/turkish_locale.h"
#include "e2e/run_orva.h"

namespace {

std::string Fixture(const std::string& name) {
  return ReadText(std::string(ORVA_SOURCE_DIR) + "/tests/fixtures/readers/" + name);
}

// Dialogue answers for a mem data set: X-ray data, uniform start, no
// optimisation (algorithm 2), automatic weights, E = 1, no feedback or
// distribution file, l_2 = 1, uniform prior, no condition file, one cycle.
const char* kMemAnswers = "0\n0\n2\n0\n0\n1\n2\n1\n1 0 0 0 0 0 0 0\n0\n0\n1\n";
// The same without the data-type question (asked for mem data only).
const char* kOtherAnswers = "0\n2\n0\n0\n1\n2\n1\n1 0 0 0 0 0 0 0\n0\n0\n1\n";

void ExpectRead(const OrvaResult& r) {
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(Has(r.output, "Failed to read input file")) << r.output;
  EXPECT_FALSE(Has(r.output, "Press Enter key to exit.")) << r.output;
}

}  // namespace

TEST(ReadersE2E, MemDataSetsAreRead) {
  TempDir dir;
  WriteText(dir / "rutile.mem", ReadText(std::string(ORVA_SOURCE_DIR) + "/examples/rutile/rutile.mem"));
  WriteText(dir / "pbca.mem", ReadText(std::string(ORVA_SOURCE_DIR) + "/tests/data/synthetic/pbca.mem"));
  WriteText(dir / "fixed.mem", Fixture("fixed_columns.mem"));
  for (const char* name : {"rutile.mem", "pbca.mem", "fixed.mem"}) {
    SCOPED_TRACE(name);
    const OrvaResult r = RunOrva(dir.path(), name, kMemAnswers);
    ExpectRead(r);
    // A clean data set: no reading remarks.
    EXPECT_FALSE(Has(r.output, "skipped")) << r.output;
    EXPECT_FALSE(Has(r.output, "taken as unobserved")) << r.output;
    EXPECT_FALSE(Has(r.output, "systematically absent")) << r.output;
  }
}

TEST(ReadersE2E, ReadingRemarksOfFaultyMemData) {
  TempDir dir;
  WriteText(dir / "truncated.mem", Fixture("truncated.mem"));
  WriteText(dir / "absent.mem", Fixture("absent.mem"));
  OrvaResult r = RunOrva(dir.path(), "truncated.mem", kMemAnswers);
  ExpectRead(r);
  EXPECT_TRUE(Has(r.output, "The data set ends inside the list of isolated reflections: 3 of 5 lines were read.\n"))
      << r.output;
  r = RunOrva(dir.path(), "absent.mem", kMemAnswers);
  ExpectRead(r);
  EXPECT_TRUE(Has(r.output, "6 systematically absent reflections were removed from the data set.\n")) << r.output;
}

TEST(ReadersE2E, MepRunsTheWilsonPlot) {
  TempDir dir;
  WriteText(dir / "p21c.mep", Fixture("p21c.mep"));
  const OrvaResult r = RunOrva(dir.path(), "p21c.mep", kOtherAnswers);
  ExpectRead(r);
  // The composition, one piece per line, then the Wilson plot's line with
  // F000+ = (8 x 6 + 4 x 8)^2.
  EXPECT_TRUE(InOrder(r.output, {"\nC 8\nO 4\n", "scale=", ", Biso=", " Opt=2 cycle=1 q=6400.000000\n"}));
}

TEST(ReadersE2E, FosCautionForZeroIntensity) {
  TempDir dir;
  WriteText(dir / "nacl.fos", Fixture("nacl.fos"));
  const OrvaResult r = RunOrva(dir.path(), "nacl.fos", kOtherAnswers);
  ExpectRead(r);
  EXPECT_TRUE(Has(r.output, "Caution! Io is too small (< 1.0e-16). Io( 2  2  0)=0.000000E+00\n")) << r.output;
}

TEST(ReadersE2E, ZbqHeaderAsksNothingAndReadsItsDataSet) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "h").c_str(), 0755), 0);
  WriteText(dir / "h/nacl.mem", Fixture("nacl.mem"));
  WriteText(dir / "h/x.zbq", Fixture("nacl.zbq"));
  const OrvaResult r = RunOrva(dir.path(), "h/x.zbq", "");
  ExpectRead(r);
  EXPECT_EQ(r.output.rfind("nChem=2\nhkl file: " + dir.path() + "/h/nacl.mem\nwave length: 1.5406\n", 0), 0u)
      << r.output;
  EXPECT_FALSE(Has(r.output, "# From which densities")) << r.output;
}

TEST(ReadersE2E, ReadFailuresEndTheRun) {
  TempDir dir;
  const std::string d = dir.path();
  WriteText(dir / "empty.mem", "title\n5 5 5 90 90 90\nx\n1 1 8 8 8\n10 0\n0\n0\n0\n");
  WriteText(dir / "short.zbq", "title\n5 5 5 90 90 90\n1 1\nx\n0\n1 10 0\n");
  WriteText(dir / "nof000.mem", "title\n5 5 5 90 90 90\nx\n1 1 8 8 8\n0 0.001\n1\n1 0 0 3 0 0.5\n0\n0\n");
  struct Case {
    std::string args;
    const char* answers;
    std::string tail;
  } cases[] = {
      {"empty.mem", kMemAnswers,
       "The data set holds no observed reflection.\nFailed to read input file:\n" + d +
           "/empty.mem\nPress Enter key to exit.\n"},
      {"nof000.mem", kMemAnswers,
       "The F000 line of " + d + "/nof000.mem gives F000 = 0, which leaves no density to refine:\n0 0.001\n"
           "Failed to read input file:\n" + d + "/nof000.mem\nPress Enter key to exit.\n"},
      {"missing.zbq", "",
       "Input file could not be opened.\n" + d + "/missing.zbq\nFailed to read input file:\n\nPress Enter key to exit.\n"},
      {"short.zbq", "",
       "The header " + d + "/short.zbq ends before it names the reflection file.\nFailed to read input file:\n\n"
           "Press Enter key to exit.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const OrvaResult r = RunOrva(d, c.args, c.answers);
    EXPECT_EQ(r.status, 1);
    ASSERT_GE(r.output.size(), c.tail.size()) << r.output;
    EXPECT_EQ(r.output.substr(r.output.size() - c.tail.size()), c.tail) << r.output;
  }
  // Nothing was analysed, so no density file claims otherwise.
  struct stat st;
  EXPECT_NE(stat((dir / "nof000.pgrid").c_str(), &st), 0);
}

// Grids and reflection counts that no machine can hold are refused before
// anything of their size is made, naming the grid and the memory.
TEST(ReadersE2E, GridsBeyondTheMachineAreRefused) {
  TempDir dir;
  const std::string d = dir.path();
  const std::string rutile = ReadText(std::string(ORVA_SOURCE_DIR) + "/examples/rutile/rutile.mem");
  auto line4 = [](std::string text, const std::string& line) {
    std::size_t pos = 0;
    for (int i = 0; i < 3; ++i) pos = text.find('\n', pos) + 1;
    return text.replace(pos, text.find('\n', pos) - pos, line);
  };
  WriteText(dir / "counts.mem", line4(rutile, "136 1 100000 100000 100000"));
  WriteText(dir / "memory.mem", line4(rutile, "136 1 1000 1000 1000"));
  // A 5000 A cell in MEM(I) mode: the grid derived from the resolution,
  // some 30 million reflections generated.
  std::string mep = Fixture("p21c.mep");
  mep.replace(mep.find("5 6 7 90 100 90"), 15, "5000 6 7 90 100 90");
  WriteText(dir / "long.mep", line4(mep, "14 1 0 0 0"));
  struct Case {
    std::string name;
    std::string message;
  } cases[] = {
      {"counts.mem", "The grid 100000 x 100000 x 100000 (1e+15 voxels) is too large"},
      {"memory.mem", "The grid 1000 x 1000 x 1000 (1000000000 voxels) with 162 reflections needs about "},
      {"long.mep", "The grid 50000 x 60 x 70 (210000000 voxels) with "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(dir / "run.orva", "data " + c.name + "\nalgorithm 0\n");
    // At most 16 GB of address space, whatever the machine has (the BLAS
    // library's threads reserve some at start).
    const OrvaResult r = RunOrva(d, "run.orva", nullptr, 60, "export OPENBLAS_NUM_THREADS=1 && ulimit -v 16000000");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(InOrder(r.output, {c.message, "Failed to read input file:\n" + d + "/" + c.name + "\n",
                                   "Press Enter key to exit.\n"}));
  }
}

// Data sets and condition files that cannot give an analysis end the run
// with status 1 and a message that names the file and what is missing, and
// no result file is written.
TEST(ReadersE2E, RefusalsWriteNoResultFile) {
  TempDir dir;
  const std::string d = dir.path();
  const std::string cellAndGroup = "cell 5.6411 5.6411 5.6411 90 90 90\nspace_group 225 1\nelements 2\nNa 4\nCl 4\n";
  WriteText(dir / "free.hkl", "1 1 1 100.0 1.0\n2 0 0 90.0 1.0\n");
  WriteText(dir / "free.orva", "perform MEM(I)\ndata free.hkl\n" + cellAndGroup);
  WriteText(dir / "nocell.hkl", "   1   1   1  100.00    1.00\n   2   0   0   90.00    1.00\n");
  WriteText(dir / "nocell.orva", "perform MEM(I)\ndata nocell.hkl\nelements 1\nC 4\n");
  std::string fcf = ReadText(std::string(ORVA_SHARED_DATA_DIR) + "/nacl/NaCl.fcf");
  for (std::size_t at; (at = fcf.find("_cell_")) != std::string::npos;) fcf.erase(at, fcf.find('\n', at) + 1 - at);
  WriteText(dir / "nocell.fcf", fcf);
  WriteText(dir / "fcf.orva", "perform MEM(I)\ndata nocell.fcf\nelements 2\nNa 4\nCl 4\n");
  WriteText(dir / "nodata.orva", "algorithm 0\nmax_cycles 5\n");
  WriteText(dir / "nocell.BayMEM", "title t\ndimension 3\nelectrons 60\nfbegin\n1 0 0 10.0 0.0 0.5\nendf\n");
  WriteText(dir / "baymem.orva", "data nocell.BayMEM\n");
  // What a data set names and the database does not know.
  const std::string examples = std::string(ORVA_SOURCE_DIR) + "/docs/examples/";
  std::string quartz = ReadText(examples + "quartz_list6.fcf");
  const std::size_t loop = quartz.find("loop_\n _space_group_symop");
  quartz.replace(loop, quartz.find("loop_\n _refln") - loop, "_space_group_name_H-M_alt 'P 31 2 9'\n");
  WriteText(dir / "named.fcf", quartz);
  WriteText(dir / "named.orva", "data named.fcf\n");
  std::string baymem = ReadText(examples + "quartz.BayMEM");
  baymem.erase(baymem.find("centers\n"), baymem.find("electrons") - baymem.find("centers\n"));
  WriteText(dir / "symbol.BayMEM", baymem.replace(baymem.find("P3121"), 5, "P3221x"));
  WriteText(dir / "symbol.orva", "data symbol.BayMEM\n");
  WriteText(dir / "element.orva", "perform MEM(I)\ndata free.hkl\n" + cellAndGroup + "elements 1\nNq 4\n");
  // A count no cell holds once ran with CONSTR = inf and wrote its results.
  std::string mep = ReadText(examples + "nacl_int.mep");
  WriteText(dir / "huge.mep", mep.replace(mep.find("Na 4, Cl 4"), 10, "Na 1e150, Cl 4"));
  WriteText(dir / "type.orva", "data mydata.dat\n");
  struct Case {
    std::string args;
    std::string stem;  // of the result files that must not exist
    std::vector<std::string> output;
  } cases[] = {
      {"free.orva", "free",
       {"No line of " + d + "/free.hkl reads as a reflection: hkl lines are fixed-column (3I4, 2F8",
        "Failed to read input file:\n" + d + "/free.hkl\n"}},
      {"nocell.orva", "nocell",
       {"No cell is given for " + d + "/nocell.hkl: hkl and ffo data take it from the condition file",
        "Failed to read input file:\n" + d + "/nocell.hkl\n"}},
      {"fcf.orva", "nocell",
       {d + "/nocell.fcf gives no _cell_length_a, _cell_length_b, _cell_length_c, _cell_angle_alpha, "
            "_cell_angle_beta, _cell_angle_gamma, without which it has no cell.\n",
        "Failed to read input file:\n" + d + "/nocell.fcf\n"}},
      {"baymem.orva", "nocell",
       {d + "/nocell.BayMEM gives no cell (a b c alpha beta gamma).\n",
        "Failed to read input file:\n" + d + "/nocell.BayMEM\n"}},
      {"nodata.orva", "nodata",
       {"The condition file " + d + "/nodata.orva names no data set",
        "Failed to read condition file:\n" + d + "/nodata.orva\n"}},
      {"named.orva", "named",
       {"_space_group_name_H-M_alt 'P 31 2 9' of " + d + "/named.fcf names no space group of the database",
        "Failed to read input file:\n" + d + "/named.fcf\n"}},
      {"symbol.orva", "symbol",
       {"spacegroup 'P3221x' of " + d + "/symbol.BayMEM names no space group of the database: symbols are "
            "written such as P 31 2 1, P3121",
        "Failed to read input file:\n" + d + "/symbol.BayMEM\n"}},
      {"element.orva", "free",
       {"Line 9 of " + d + "/element.orva, element 1 of the 1 that elements gives: the element symbol \"Nq\" is "
            "not in the element table (elements.ini):\nNq 4\n",
        "Failed to read condition file:\n" + d + "/element.orva\n"}},
      {"huge.mep", "huge",
       {"The composition line (line 5) of " + d + "/huge.mep: the number of atoms of Na, 1e150, is more than any "
            "cell holds",
        "Failed to read input file:\n" + d + "/huge.mep\n"}},
      {"type.orva", "mydata",
       {"The condition file " + d + "/type.orva names the data set " + d +
            "/mydata.dat, a file of the extension .dat: the program reads no data set of that type. It reads "
            "data sets named *.fcf, *.hkl, *.ffo, *.BayMEM, *.mem, *.mep and *.fos, and zbq headers (*.zbq).\n",
        "Failed to read condition file:\n" + d + "/type.orva\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const OrvaResult r = RunOrva(d, c.args, nullptr);
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> pieces = c.output;
    pieces.push_back("Press Enter key to exit.\n");
    EXPECT_TRUE(InOrder(r.output, {pieces[0], pieces[1], pieces[2]}));
    struct stat st;
    for (const char* ext : {".out", ".pgrid", ".fba", "_eps.raw", ".input"})
      EXPECT_NE(stat((dir / (c.stem + ext)).c_str(), &st), 0) << c.stem << ext;
  }
}

// The program takes its locale from the environment (LC_ALL); in a Turkish
// one, where I folds to a dotless i, symbols and keywords still fold as
// ASCII folds them: SI once named no element and MEM(I) no mode.
TEST(ReadersE2E, ATurkishLocaleReadsAsAnyOther) {
  std::string why;
  const std::optional<std::string> locpath = TurkishLocalePath(why);
  if (!locpath) GTEST_SKIP() << why;
  TempDir dir;
  ASSERT_TRUE(CopyInto(std::string(ORVA_SOURCE_DIR) + "/docs/examples/quartz_list6.fcf", dir.path()));
  WriteText(dir / "q.orva", "PERFORM MEM(I)\ndata quartz_list6.fcf\nELEMENTS 2\nSI 3\nO 6\nmax_cycles 1\n");
  const std::string shell =
      "export " + (locpath->empty() ? "" : "LOCPATH=" + ShellQuote(*locpath) + " ") + "LC_ALL=" + kTurkishLocale;
  const OrvaResult r = RunOrva(dir.path(), "q.orva", nullptr, 120, shell);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(Has(r.output, "Line ")) << r.output;
  // The Wilson plot of MEM(I), with F000 = (3 x 14 + 6 x 8)^2.
  EXPECT_TRUE(Has(r.output, " q=8100.000000\n")) << r.output;
}

// Every reader runs in the group its data set gives: by number and setting
// (mem, fos, mep, a zbq header, the condition file's space_group), by the
// operators, or by the name alone (CIF, BayMEM), which gives the map of the
// operators, byte for byte.
TEST(ReadersE2E, EachReaderUsesTheGroupItGives) {
  TempDir dir;
  const std::string d = dir.path();
  const std::string examples = std::string(ORVA_SOURCE_DIR) + "/docs/examples/";
  for (const char* name : {"quartz_list6.fcf", "quartz.BayMEM", "answers.txt", "nacl_ffo.ffo"})
    ASSERT_TRUE(CopyInto(examples + name, d));
  std::string fcf = ReadText(examples + "quartz_list6.fcf");
  const std::size_t loop = fcf.find("loop_\n _space_group_symop");
  fcf.replace(loop, fcf.find("loop_\n _refln") - loop, "_space_group_name_H-M_alt 'P 31 2 1'\n");
  WriteText(dir / "named.fcf", fcf);
  std::string baymem = ReadText(examples + "quartz.BayMEM");
  baymem.erase(baymem.find("centers\n"), baymem.find("electrons") - baymem.find("centers\n"));
  WriteText(dir / "named.BayMEM", baymem.replace(baymem.find("P3121"), 5, "P 31 2 1"));
  WriteText(dir / "nacl.mem", Fixture("nacl.mem"));
  WriteText(dir / "nacl.fos", Fixture("nacl.fos"));
  WriteText(dir / "p21c.mep", Fixture("p21c.mep"));
  WriteText(dir / "hkl.hkl",
            "   1   1   1  100.00    1.00\n   2   0   0   90.00    1.00\n   2   2   0   80.00    1.00\n");
  WriteText(dir / "hkl.orva", "data hkl.hkl\ncell 5.6411 5.6411 5.6411 90 90 90\nspace_group 221 1\nelements 2\n"
                              "Na 4\nCl 4\nresolution 0.4\nalgorithm 2\nmax_cycles 1\n");
  WriteText(dir / "ffo.zbq", "NaCl\n5.6411 5.6411 5.6411 90 90 90\n225 1 0 0 0\nunused\n2\nNa 4\nCl 4\n"
                             "nacl_ffo.ffo\n1.5406\nI\n0.001\n0.001 -2 0\n1.0\n1\n0\nunused\n1\n");
  const std::string zspa = ReadText(examples + "answers.txt");
  struct Case {
    std::string args;
    std::string answers;
    std::string group;     // the console's "Space group:" line
    std::string sameMap;   // a data set whose map this run's equals
  } cases[] = {
      {"named.fcf", zspa, "P 31 2 1\n  Space group number: 152\n", "quartz_list6"},
      {"named.BayMEM", zspa, "P 31 2 1\n  Space group number: 152\n", "quartz"},
      {"nacl.mem", kMemAnswers, "F m -3 m\n  Space group number: 225\n", ""},
      {"nacl.fos", kOtherAnswers, "F m -3 m\n  Space group number: 225\n", ""},
      {"p21c.mep", kOtherAnswers, "P 2/m\n  Space group number: 10\n", ""},
      {"hkl.orva", "", "P m -3 m\n  Space group number: 221\n", ""},
      {"ffo.zbq", "", "F m -3 m\n  Space group number: 225\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const OrvaResult r = RunOrva(d, c.args, c.answers.c_str(), 300);
    ExpectRead(r);
    EXPECT_TRUE(Has(r.output, "  Space group: " + c.group)) << r.output;
    if (c.sameMap.empty()) continue;
    const std::string stem = c.args.substr(0, c.args.find('.'));
    const OrvaResult o = RunOrva(d, c.sameMap + c.args.substr(c.args.find('.')), c.answers.c_str(), 300);
    ExpectRead(o);
    EXPECT_EQ(ReadText(dir / (stem + ".pgrid")), ReadText(dir / (c.sameMap + ".pgrid")));
  }
}

// The grid that the beyond-half-grid warning suggests is one the report's
// symmetry check accepts: for F m -3 m a multiple of 4 on every axis.
TEST(ReadersE2E, SuggestedGridFitsTheGroup) {
  TempDir dir;
  std::string mem = ReadText(std::string(ORVA_SHARED_DATA_DIR) + "/synthetic/fm3m.mem");
  const std::size_t line4 = mem.find("225 1 0 0 0");
  ASSERT_NE(line4, std::string::npos);
  WriteText(dir / "small.mem", std::string(mem).replace(line4, 11, "225 1 16 16 16"));
  WriteText(dir / "small.orva", "data small.mem\nmem_file_type 0\nalgorithm 2\nmax_cycles 1\n");
  OrvaResult r = RunOrva(dir.path(), "small.orva", nullptr);
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string said = "The smallest grid that holds them is ";
  const std::size_t at = r.output.find(said);
  ASSERT_NE(at, std::string::npos) << r.output;
  int n[3] = {0, 0, 0};
  ASSERT_EQ(std::sscanf(r.output.c_str() + at + said.size(), "%d x %d x %d", &n[0], &n[1], &n[2]), 3);
  for (int k : n) EXPECT_EQ(k % 4, 0) << k;
  const std::string grid = "225 1 " + std::to_string(n[0]) + " " + std::to_string(n[1]) + " " + std::to_string(n[2]);
  WriteText(dir / "small.mem", std::string(mem).replace(line4, 11, grid));
  r = RunOrva(dir.path(), "small.orva", nullptr);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(Has(r.output, "Warning")) << r.output;
  EXPECT_FALSE(Has(ReadText(dir / "small.out"), "incompatible with the space group")) << grid;
}
