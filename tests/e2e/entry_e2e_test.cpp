/*
 * End-to-end tests of how the program is entered: a data set or condition file named as the
 * argument, a name typed when there is none, and names that end the run at once. Each case runs
 * the executable through RunOrva in a fresh TempDir, feeding answers on standard input. It then
 * checks the exit status, the printed question headers in order through InOrder, and the condition
 * file saved beside the data set. Most cases name data sets that do not exist, so the dialogue
 * runs to its end and the read then fails with status 1. That lets the dialogue be checked without
 * real data.
 */
#include <gtest/gtest.h>

#include <string>

#include "e2e/run_orva.h"

namespace {

// First lines of the questions, as printed.
const std::string kB = "\n# From which densities will you start?\n";
const std::string kC = "\n# Optimization algorithm.\n";
// kD, kE, kG and kI are asked only after algorithm 0 (ZSPA) is chosen; the L-BFGS test checks that
// none of them is printed.
const std::string kD = "\n# Which initial Lagrangian multiplier will you use (LM_type)?\n# 0. The value input by user.\n";
const std::string kE = "\n# The initial Lagrangian multiplier, lambda\n";
const std::string kF = "\n# Type of weighting function.\n# 0. Exponential-type";
const std::string kG = "\n# A parameter x to impose weighting factors on the basis of\n";
const std::string kH = "\n# A weighting parameter for Fo or |Fo |^2 based on multiplicity of Fo.\n";
const std::string kI = "\n# The coefficient, t, to adjust the Lagrangian multiplier.\n";
const std::string kJ = "\n# The coefficient, E, to adjust estimated standard uncertainty of\n";
const std::string kK = "\n# Will you save a feedback data file?\n";
const std::string kL = "\n# Will you save a e(GAUSS) distribution data file?\n";
const std::string kM = "\n# Fractions of lambda for generalized constraints.\n";
// Asked only for algorithm 1; the ZSPA test checks that it is absent.
const std::string kN = "\n# Which prior densities will you use?\n";
const std::string kO = "\n# Will you save a preferences file?\n";
const std::string kP = "\n# Maximum number of cycles.\n";

}  // namespace

TEST(Entry, DialogueOrderForZspa) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
  const OrvaResult r =
      RunOrva(dir.path(), "t/x.fcf", "0\n0\n0\n0.005\n1\n2\n0\n0.05\n1\n2\n1\n0.4 0.4 0.2\n1\n20\n");
  // t/x.fcf does not exist, so the run fails only after the whole dialogue.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(InOrder(r.output, {kB, kC, kD, kE, kF, kG, kH, kI, kJ, kK, kL, kM, kO, kP,
                                 "Failed to read input file:\n" + dir.path() + "/t/x.fcf\n",
                                 "Press Enter key to exit.\n"}));
  EXPECT_FALSE(Has(r.output, kN));
  // No name question with an argument.
  EXPECT_EQ(r.output.rfind(kB, 0), 0u);
  // The saved conditions, next to the data set.
  const std::string saved = ReadText(dir / "t/x.orva");
  // The data line names the file relative to the condition file's own directory (x.fcf, not
  // t/x.fcf).
  EXPECT_TRUE(InOrder(saved, {"#ORVA_FORMAT_VER 1.0\nperform MEM(F)\n\n", "\ndata x.fcf\n", "\n2\n\n",
                              "\nalgorithm 0\n", "\nresolution 0.100000\n", "\nlambda 0.005\n",
                              "\nlambda_coef 0.05\n", "\nscale_sigma 1\n", "\nweight_cn 0.4 0.4 0.2 0 0 0 0 0\n",
                              "\nweight_d power 2\n", "\nweight_m 0\n", "\nsigma_cutoff 3\n", "\ndelta_d 0\n",
                              "\n# epsilon 0.001\n", "\n1\n\n", "\nrestart 0\n", "\nuse_prior 0\n",
                              "\nmax_cycles 20\n"}));
}

TEST(Entry, DialogueOrderForLbfgs) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
  // Eleven answers for the eleven questions of algorithm 1: kC 1 picks it, kF 0 (exponential) is
  // saved as weight_d auto, and kP 10 as max_cycles 10.
  const OrvaResult r = RunOrva(dir.path(), "t/x.fcf", "0\n1\n0\n0\n1\n1\n0\n1 0 0 0 0 0 0 0\n0\n1\n10\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(InOrder(r.output, {kB, kC, kF, kH, kJ, kK, kL, kM, kN, kO, kP, "Failed to read input file:\n"}));
  for (const std::string& q : {kD, kE, kG, kI}) EXPECT_FALSE(Has(r.output, q)) << q;
  const std::string saved = ReadText(dir / "t/x.orva");
  EXPECT_TRUE(InOrder(saved, {"\nalgorithm 1\n", "\nweight_d auto\n", "\nuse_prior 0\n", "\nmax_cycles 10\n"}));
  // L-BFGS saves neither lambda nor lambda_coef.
  EXPECT_FALSE(Has(saved, "\nlambda"));
}

TEST(Entry, NoArgumentAsksTheNameFirst) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  // A typed name with quotes and blanks, relative to the current directory;
  // end of input then answers every question with its default.
  const OrvaResult r = RunOrva(dir.path(), "", "  \"d/x.y.fos\" \n");
  EXPECT_EQ(r.status, 1);
  const std::string nameQuestion =
      "# Name of the MEM data set file (*.fos, *.mem, *.fcf, *.BayMEM, *.ffo, *.hkl) or condition file "
      "(*.orva, *.prf).\n";
  // rfind at position 0 holds only when the name question opens the output.
  EXPECT_EQ(r.output.rfind(nameQuestion, 0), 0u) << r.output;
  // The quotes and blanks around the typed name are dropped, and the path is resolved against the
  // working directory.
  EXPECT_TRUE(InOrder(r.output, {kB, kC, kN, kP, "Failed to read input file:\n" + dir.path() + "/d/x.y.fos\n"}));
}

TEST(Entry, EmptyStandardInputEndsWithoutHanging) {
  TempDir dir;
  // Without standard input the typed name is empty, so the path becomes the directory itself plus
  // '/', which has no supported type; the 30-second limit catches a hang.
  const OrvaResult r = RunOrva(dir.path(), "", nullptr, 30);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(InOrder(r.output, {"# Name of the MEM data set file", "The file type is not supported:\n" + dir.path() +
                                                                         "/\nPress Enter key to exit.\n"}));
}

TEST(Entry, DataSetWithoutStandardInputTakesTheDefaults) {
  TempDir dir;
  const OrvaResult r = RunOrva(dir.path(), "x.fos", nullptr, 30);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(InOrder(r.output, {kB, kP, "Failed to read input file:\n" + dir.path() + "/x.fos\n"}));
  // With no answers each question takes its default, and the default algorithm is L-BFGS, so the
  // ZSPA questions never appear.
  EXPECT_FALSE(Has(r.output, kD));  // L-BFGS by default
}

TEST(Entry, ConditionFilesAskNothing) {
  TempDir dir;
  WriteText(dir / "run.orva", "data x.fcf\nalgorithm 0\n");
  WriteText(dir / "run.prf", "$PREFERENCES\nx.fcf\n");
  for (const char* name : {"run.orva", "run.prf"}) {
    const OrvaResult r = RunOrva(dir.path(), name, "0\n0\n0\n");
    EXPECT_EQ(r.status, 1);
    // The reader reports the missing file, then the entry point the
    // failure, with the one wait for Enter.
    const std::string path = dir.path() + "/x.fcf\n";
    // The whole output is compared, so any question printed before the read failure would fail the
    // test; the three answers on standard input go unread.
    EXPECT_EQ(r.output, "Input file could not be opened.\n" + path + "Failed to read input file:\n" + path +
                            "Press Enter key to exit.\n")
        << name;
  }
}

TEST(Entry, FatalExits) {
  TempDir dir;
  WriteText(dir / "bad.orva", "data y.xyz\n");
  WriteText(dir / "cif.orva", "data y.cif\n");
  ASSERT_EQ(mkdir((dir / "dir.orva").c_str(), 0755), 0);
  const std::string d = dir.path();
  struct Case {
    std::string args;
    std::string expected;  // the whole tail of the output
  } cases[] = {
      {"a.xyz", "The file type is not supported:\n" + d + "/a.xyz\nPress Enter key to exit.\n"},
      {"missing.orva", "Input file could not be opened.\n" + d + "/missing.orva\nFailed to read condition file:\n" + d +
                           "/missing.orva\nPress Enter key to exit.\n"},
      {"missing.prf", "Input file could not be opened.\n" + d + "/missing.prf\nFailed to read condition file:\n" + d +
                          "/missing.prf\nPress Enter key to exit.\n"},
      {"dir.orva", "Input file could not be opened.\n" + d + "/dir.orva\nFailed to read condition file:\n" + d +
                       "/dir.orva\nPress Enter key to exit.\n"},
      {"bad.orva", "The condition file " + d + "/bad.orva names the data set " + d + "/y.xyz, a file of the "
                   "extension .xyz: the program reads no data set of that type. It reads data sets named *.fcf, "
                   "*.hkl, *.ffo, *.BayMEM, *.mem, *.mep and *.fos, and zbq headers (*.zbq).\nFailed to read "
                   "condition file:\n" + d + "/bad.orva\nPress Enter key to exit.\n"},
      // A CIF's name says how it is read.
      {"cif.orva", "The condition file " + d + "/cif.orva names the data set " + d + "/y.cif, a file of the "
                   "extension .cif: the program reads no data set of that type. It reads data sets named *.fcf, "
                   "*.hkl, *.ffo, *.BayMEM, *.mem, *.mep and *.fos, and zbq headers (*.zbq).\nCIF reflection files "
                   "are read as .fcf: name a copy " + d + "/y.fcf (its reflections must stand in a _refln_ loop).\n"
                   "Failed to read condition file:\n" + d + "/cif.orva\nPress Enter key to exit.\n"},
      {"missing.zbq", "Failed to read input file:\n\nPress Enter key to exit.\n"},
      {"missing.fos", "Failed to read input file:\n" + d + "/missing.fos\nPress Enter key to exit.\n"},
  };
  // Only the tail of the output is compared, since some cases print more before it.
  for (const Case& c : cases) {
    // Answers are there to be ignored where nothing is asked.
    const OrvaResult r = RunOrva(d, c.args, "\n\n");
    EXPECT_EQ(r.status, 1) << c.args;
    // Checked first so that substr below is never given a start past the end, which would throw.
    ASSERT_GE(r.output.size(), c.expected.size()) << c.args << "\n" << r.output;
    EXPECT_EQ(r.output.substr(r.output.size() - c.expected.size()), c.expected) << c.args << "\n" << r.output;
  }
}

// Names that are no data set: said in one line, then the read failure;
// nothing is asked.
TEST(Entry, NamesThatAreNoDataSet) {
  TempDir dir;
  const std::string d = dir.path();
  ASSERT_EQ(mkdir((dir / "d.mem").c_str(), 0755), 0);
  // A named pipe: opening it to read would block until a writer came, so it must be refused as not
  // a regular file before any read.
  ASSERT_EQ(mkfifo((dir / "p.fos").c_str(), 0644), 0);
  WriteText(dir / "self.orva", "data self.orva\n");
  WriteText(dir / "dir.orva", "data d.mem\n");
  WriteText(dir / "self.zbq", "t\n5 5 5 90 90 90\n1 1 8 8 8\nx\n0\n1 10 0\nself.zbq\n");
  struct Case {
    std::string args;
    std::string output;  // the whole output
  } cases[] = {
      {"d.mem", d + "/d.mem is a directory, not a data file.\nFailed to read input file:\n" + d +
                    "/d.mem\nPress Enter key to exit.\n"},
      {"p.fos", d + "/p.fos is not a regular file.\nFailed to read input file:\n" + d +
                    "/p.fos\nPress Enter key to exit.\n"},
      {"dir.orva", d + "/d.mem is a directory, not a data file.\nFailed to read input file:\n" + d +
                       "/d.mem\nPress Enter key to exit.\n"},
      {"self.orva", "The condition file " + d + "/self.orva names the condition file " + d +
                        "/self.orva as its data set.\nFailed to read condition file:\n" + d +
                        "/self.orva\nPress Enter key to exit.\n"},
      {"self.zbq", "nChem=0\nThe header " + d + "/self.zbq names " + d +
                       "/self.zbq, which is not a reflection file.\nFailed to read input file:\n\n"
                       "Press Enter key to exit.\n"},
  };
  for (const Case& c : cases) {
    // Each case fails before anything is asked, and the 30-second limit catches a run stuck on the
    // pipe.
    const OrvaResult r = RunOrva(d, c.args, "\n\n", 30);
    EXPECT_EQ(r.status, 1) << c.args;
    // For dir.orva the message names the data set d.mem, not the condition file, and the failure
    // is reported as an input-file read.
    EXPECT_EQ(r.output, c.output) << c.args;
  }
}

TEST(Entry, ConditionFileNamedInTheDialogue) {
  TempDir dir;
  WriteText(dir / "bad.orva", "data y.xyz\n");
  struct Case {
    std::string typed;
    std::string expected;
  } cases[] = {
      // Its data set has an unsupported type.
      {"bad.orva\n", "The file type is not supported:\n" + dir.path() + "/y.xyz\nPress Enter key to exit.\n"},
      // It cannot be read: the read failure names the condition file.
      {"gone.orva\n", "Input file could not be opened.\n" + dir.path() + "/gone.orva\nFailed to read input file:\n" +
                          dir.path() + "/gone.orva\nPress Enter key to exit.\n"},
  };
  for (const Case& c : cases) {
    // The condition file is typed in the dialogue rather than given as the argument. A missing one
    // is then reported as a failed input-file read, and an unsupported data set gets the short
    // message, not the long one a condition file argument gives.
    const OrvaResult r = RunOrva(dir.path(), "", c.typed.c_str());
    EXPECT_EQ(r.status, 1);
    ASSERT_GE(r.output.size(), c.expected.size()) << r.output;
    EXPECT_EQ(r.output.substr(r.output.size() - c.expected.size()), c.expected) << r.output;
  }
}

TEST(Entry, TypeAndOutputNamesComeFromTheFileName) {
  TempDir dir;
  // A dotted directory is not an extension.
  ASSERT_EQ(mkdir((dir / "set.fcf").c_str(), 0755), 0);
  WriteText(dir / "set.fcf/data", "");
  // Only the last component's extension counts, so set.fcf/data has none and is refused; no
  // set.orva may be saved for it.
  OrvaResult r = RunOrva(dir.path(), "set.fcf/data", "0\n1\n0\n0\n1\n1\n0\n\n0\n1\n5\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.output, "The file type is not supported:\n" + dir.path() + "/set.fcf/data\n")) << r.output;
  EXPECT_NE(access((dir / "set.orva").c_str(), F_OK), 0);
  // A dotted name keeps all but its extension.
  ASSERT_EQ(mkdir((dir / "d.x").c_str(), 0755), 0);
  r = RunOrva(dir.path(), "d.x/run.1.fcf", "0\n1\n0\n0\n1\n1\n0\n\n0\n1\n5\n");
  EXPECT_EQ(r.status, 1);
  // Only the final extension is replaced: run.1.fcf saves run.1.orva, whose data line keeps the
  // full name run.1.fcf.
  EXPECT_TRUE(Has(ReadText(dir / "d.x/run.1.orva"), "\ndata run.1.fcf\n"));
}

// A script's loop over a list of names on standard input runs every run,
// also after one that failed: the fatal exit's wait reads nothing from a
// file or a pipe. A data set named on its own takes the dialogue's answers
// from its own file.
TEST(Entry, ALoopOfRunsRunsEveryRunAfterAFailure) {
  TempDir dir;
  ASSERT_TRUE(CopyInto(std::string(ORVA_SOURCE_DIR) + "/tests/data/synthetic/pbca.mem", dir.path()));
  WriteText(dir / "run.orva", "data pbca.mem\nresolution 0.2\nalgorithm 2\n");
  // The answers of a .mem data set: one density, uniform start, algorithm 2,
  // automatic weights, 5 cycles.
  WriteText(dir / "answers.txt", "0\n0\n2\n0\n0\n1\n1\n0\n1 0 0 0 0 0 0 0\n0\n0\n5\n");
  WriteText(dir / "list.txt", "missing.orva\nrun.orva\npbca.mem\nrun.orva\n");
  // Condition files run with the loop's own standard input, which holds the rest of the list. If
  // the fatal exit of missing.orva waited by reading a line, it would swallow run.orva and the
  // loop would skip a run. Data sets read their answers from answers.txt instead.
  const std::string body = "do case $f in *.orva) " + ShellQuote(ORVA_EXE) + " \"$f\";; *) " + ShellQuote(ORVA_EXE) +
                           " \"$f\" <answers.txt;; esac >\"$f.log\" 2>&1; echo \"$f $?\" >>ran.txt; done";
  // The list reaches the loop once through a pipe and once as a redirected file, the two kinds of
  // standard input the fatal exit must leave unread.
  for (const std::string& loop : {"cat list.txt | while read f; " + body, "while read f; " + body + " <list.txt"}) {
    std::remove((dir / "ran.txt").c_str());
    std::string out;
    // The shell's own standard input is /dev/null and the loop is limited to 120 seconds, so a run
    // left waiting ends the test instead of hanging it.
    const int status = RunShell("cd " + ShellQuote(dir.path()) + " && timeout 120 bash -c " + ShellQuote(loop) +
                                    " </dev/null 2>&1",
                                out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << loop << "\n" << out;
    // Each run appends its name and exit status. All four lines in list order show that
    // missing.orva failed with 1 and every later run still ran and succeeded.
    EXPECT_EQ(ReadText(dir / "ran.txt"), "missing.orva 1\nrun.orva 0\npbca.mem 0\nrun.orva 0\n") << loop;
    EXPECT_TRUE(Has(ReadText(dir / "missing.orva.log"), "Press Enter key to exit.\n"));
    EXPECT_TRUE(Has(ReadText(dir / "pbca.mem.log"), "No optimization was run (algorithm 2)"));
  }
}
