// How a run says it ended: the report's verdict, the console's last line
// and the information entropy, for each optimiser, on synthetic data.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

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
  const char* zspa = "algorithm 0\nlambda_coef 0.05\nmax_cycles 20000\n";
  const struct {
    const char* what;
    const char* conditions;
    bool satisfied;
    const char* lastLine;  // its beginning, or the part after the cycle figures
    const char* before = nullptr;  // the conditions of a run before, in the same directory
  } cases[] = {
      {"ZSPA converged", zspa, true, "The analysis converged at cycle "},
      // The start, the densities of the converged run, meets the test.
      {"ZSPA restart of a converged run", "algorithm 0\nlambda_coef 0.05\nmax_cycles 20000\nrestart 1\n", true,
       "The analysis converged at cycle 0 (CONSTR = ", zspa},
      {"ZSPA cycle limit", "algorithm 0\nmax_cycles 5\n", false, "The cycle limit (max_cycles 5) was reached at CONSTR = "},
      // Every trial overflows: lambda is halved until the iteration gives up
      // in its first cycle.
      {"ZSPA no step", "algorithm 0\nlambda 1e300\nmax_cycles 50\n", false,
       "The analysis stopped at cycle 1 (CONSTR = "},
      {"L-BFGS converged", "max_cycles 20000\n", true, "The analysis converged at cycle "},
      {"L-BFGS cycle limit", "max_cycles 5\n", false, "The cycle limit (max_cycles 5) was reached at CONSTR = "},
      // Its objective holds another entropy: the report still gives the
      // information entropy.
      {"L-BFGS generalized entropy", "js_param 0.5 0.5 0.5\nmax_cycles 300\n", false,
       "The cycle limit (max_cycles 300) was reached at CONSTR = "},
      {"no optimiser", "algorithm 2\n", false, "No optimization was run (algorithm 2): "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ASSERT_TRUE(CopyInto(kSynthetic + "pbca.mem", dir.path()));
    if (c.before != nullptr) {
      WriteText(dir / "run.orva", std::string("data pbca.mem\nresolution 0.2\n") + c.before);
      ASSERT_EQ(RunOrva(dir.path(), "run.orva", nullptr, 600).status, 0) << c.what;
    }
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
      EXPECT_EQ(NumberAfter(report, "Number of cycles = "), 1.0);
    }
    if (std::string(c.what).find("cycle limit") != std::string::npos) {
      EXPECT_TRUE(Has(last, "raise max_cycles, or restart from " + dir.path() + "/pbca.pgrid.")) << last;
    }
    if (c.satisfied) {
      // The converged cycle and CONSTR are those of the report.
      const int cycles = static_cast<int>(NumberAfter(report, "Number of cycles = "));
      EXPECT_EQ(NumberAfter(last, "converged at cycle "), cycles) << c.what;
      EXPECT_NEAR(NumberAfter(last, "(CONSTR = "), NumberAfter(report, "Number of cycles = " + std::to_string(cycles) +
                                                                          "\n  CONSTR = "),
                  1e-5);
    }
    if (c.satisfied || Has(c.conditions, "js_param")) {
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

// A limit on the size of a file (ulimit -f, as a batch system sets it; it
// holds for root too) fails the writes at the end as a full disk does: the
// files pass the probe at the start. The last line says how the analysis
// ended, which files were not written, with the system's reason, and that
// no result file was replaced; the run fails, and does not wait for Enter.
// Every result file stays as it was (those of an earlier run, or none),
// and no temporary file is left.
TEST(RunEnd, AWriteThatFailsAtTheEndReplacesNoResultFile) {
  const std::vector<std::string> names = {"pbca.out", "pbca_eps.raw", "pbca.pgrid", "pbca.fba"};
  for (const bool earlier : {true, false}) {
    SCOPED_TRACE(earlier ? "an earlier run's files" : "no earlier files");
    TempDir dir;
    ASSERT_TRUE(CopyInto(kSynthetic + "pbca.mem", dir.path()));
    WriteText(dir / "run.orva", "data pbca.mem\nresolution 0.2\nalgorithm 0\nmax_cycles 5\n");
    const std::string old = "an earlier run's file\n";
    if (earlier)
      for (const std::string& name : names) WriteText(dir / name, old);
    const OrvaResult r = RunOrva(dir.path(), "run.orva", nullptr, 120, "ulimit -f 8");
    EXPECT_EQ(r.status, 1) << r.output;
    const std::string last = LastLine(r.output);
    EXPECT_EQ(last.rfind("The cycle limit (max_cycles 5) was reached at CONSTR = ", 0), 0u) << last;
    EXPECT_FALSE(Has(r.output, "Press Enter key to exit.")) << r.output;
    EXPECT_TRUE(InOrder(r.output, {"Total Elapsed time", last}));
    // Every file reported as it failed is named on the last line.
    int failed = 0;
    const std::string mark = "Failed to write ";
    for (std::size_t at = r.output.find(mark); at != std::string::npos; at = r.output.find(mark, at + 1)) {
      const std::string path = r.output.substr(at + mark.size(), r.output.find('\n', at) - at - mark.size());
      EXPECT_TRUE(Has(last, path + " (File too large)")) << path << "\n" << last;
      ++failed;
    }
    EXPECT_GE(failed, 1);
    EXPECT_TRUE(Has(last, ". The results could not be written: " + dir.path() + "/pbca.out (File too large)")) << last;
    std::string files;
    for (const std::string& name : names) {
      files += (files.empty() ? "" : name != names.back() ? ", " : earlier ? " and " : " or ") + dir / name;
      if (earlier)
        EXPECT_EQ(ReadText(dir / name), old) << name;
      else
        EXPECT_NE(access((dir / name).c_str(), F_OK), 0) << name;
    }
    const std::string kept = earlier ? "No result file was replaced: the earlier " + files + " were kept."
                                     : "No result file was written: there is no " + files + ".";
    EXPECT_TRUE(Has(last, "File too large). " + kept)) << last;
    std::string left;
    RunShell("ls -A " + ShellQuote(dir.path()) + " | grep tmp", left);
    EXPECT_EQ(left, "");
    // No density grid file of this run, so no restart from it is offered.
    EXPECT_FALSE(Has(last, "restart from")) << last;
  }
}

// A console log that cannot be written in full (here to /dev/full, a disk
// that is always full; a file-size limit does the same) fails the run and
// says so on standard error; the result files are written all the same.
TEST(RunEnd, AConsoleLogCutShortFailsTheRun) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full on this machine";
  TempDir dir;
  ASSERT_TRUE(CopyInto(kSynthetic + "pbca.mem", dir.path()));
  WriteText(dir / "run.orva", "data pbca.mem\nresolution 0.2\nalgorithm 2\n");
  std::string err;
  const int status = RunShell("cd " + ShellQuote(dir.path()) + " && timeout 120 " + ShellQuote(ORVA_EXE) +
                                  " run.orva </dev/null 2>&1 >/dev/full",
                              err);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << err;
  EXPECT_EQ(err, "The console output could not be written in full.\n");
  EXPECT_TRUE(InOrder(ReadText(dir / "pbca.out"),
                      {"The constraints have not been satisfied.", "List of structure factors"}));
}

// Closed standard streams are not a failure: the console's lines go
// nowhere, and no file opened later takes a closed stream's place.
TEST(RunEnd, ClosedStandardStreamsLeaveTheResultsAsTheyAre) {
  TempDir dir;
  ASSERT_TRUE(CopyInto(kSynthetic + "pbca.mem", dir.path()));
  WriteText(dir / "run.orva", "data pbca.mem\nresolution 0.2\nalgorithm 2\n");
  std::string err;
  const std::string run = "cd " + ShellQuote(dir.path()) + " && timeout 120 " + ShellQuote(ORVA_EXE) + " run.orva";
  const int status = RunShell(run + " <&- 2>&1 >&-", err);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err;
  EXPECT_EQ(err, "");
  const std::string closedReport = ReadText(dir / "pbca.out");
  const std::string closedGrid = ReadText(dir / "pbca.pgrid");
  ASSERT_EQ(RunShell(run + " </dev/null >/dev/null 2>&1", err), 0);
  EXPECT_EQ(closedReport.size(), ReadText(dir / "pbca.out").size());
  EXPECT_EQ(closedGrid, ReadText(dir / "pbca.pgrid"));
}

// A start multiplier ZSPA cannot start from is refused before anything is
// prepared, naming where it came from; no result file is written.
TEST(RunEnd, ARefusedStartMultiplierNamesItsSource) {
  TempDir dir;
  const std::string d = dir.path();
  ASSERT_TRUE(CopyInto(kSynthetic + "pbca.mem", d));
  // Two densities on the F000 line, read as one: the second is taken as lambda.
  std::string two = ReadText(kSynthetic + "pbca.mem");
  const std::size_t f000 = two.find("304.0000 0\n");
  ASSERT_NE(f000, std::string::npos);
  two.replace(f000, 11, "304.0000 -6.876\n");
  WriteText(dir / "two.mem", two);
  const std::string hint = "A negative number after F000 may be the F000- of data with two densities";
  const struct {
    const char* args;
    std::string conditions;  // of run.orva
    const char* answers;
    std::string message;
    bool twoDensities;
  } cases[] = {
      {"run.orva", "data pbca.mem\nalgorithm 0\nlambda 0\n", nullptr,
       "The start multiplier lambda = 0 from the keyword lambda of " + d + "/run.orva is not a finite number > 0",
       false},
      {"run.orva", "data pbca.mem\nalgorithm 0\nlambda -1\n", nullptr,
       "lambda = -1 from the keyword lambda of " + d + "/run.orva is not", false},
      {"run.orva", "data pbca.mem\nalgorithm 0\nlambda inf\n", nullptr,
       "lambda = inf from the keyword lambda of " + d + "/run.orva is not", false},
      {"run.orva", "data two.mem\nalgorithm 0\n", nullptr, "lambda = -6.876 from the F000 line of " + d + "/two.mem is not",
       true},
      {"pbca.mem", "", "0\n0\n0\n0\n-1\n1\n0\n0\n0.05\n1\n2\n1\n1 0 0 0 0 0 0 0\n0\n5\n",
       "lambda = -1 from the dialogue's answer is not", false},
  };
  for (const auto& c : cases) {
    if (!c.conditions.empty()) WriteText(dir / "run.orva", c.conditions);
    const OrvaResult r = RunOrva(d, c.args, c.answers, 60);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(InOrder(r.output, {c.message, "Press Enter key to exit.\n"})) << r.output;
    EXPECT_EQ(Has(r.output, hint), c.twoDensities) << r.output;
    EXPECT_FALSE(Has(r.output, " CYCLE 0:")) << r.output;
    for (const char* name : {"pbca.out", "pbca.pgrid", "two.out", "two.pgrid"})
      EXPECT_NE(access((dir / name).c_str(), F_OK), 0) << name;
  }
  // L-BFGS does not use the value and goes on, but says what it may be.
  WriteText(dir / "run.orva", "data two.mem\nalgorithm 1\nmax_cycles 2\n");
  const OrvaResult r = RunOrva(d, "run.orva", nullptr, 120);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(InOrder(r.output, {"Warning: the F000 line of " + d + "/two.mem gives the start multiplier lambda = -6.876",
                                 hint, " CYCLE 0:"}))
      << r.output;
}

// Generalized-entropy parameters with which L-BFGS cannot reach the fit are
// warned about once; the run goes on as asked.
TEST(RunEnd, EntropyParametersThatCannotReachTheFitAreWarnedAbout) {
  const struct {
    const char* js;
    const char* warning;  // null: none
  } cases[] = {{"0.5 0.5 1", "lambda never changes"},
               {"0 0 1.5", "lambda moves away from the fit"},
               {"0.5 0.5 -0.5", "has no lower bound as a density tends to 0"},
               {"0.5 0 -0.5", nullptr},
               {"0.5 0.5 0.5", nullptr}};
  for (const auto& c : cases) {
    TempDir dir;
    ASSERT_TRUE(CopyInto(kSynthetic + "pbca.mem", dir.path()));
    WriteText(dir / "run.orva", std::string("data pbca.mem\nresolution 0.2\nmax_cycles 3\njs_param ") + c.js + "\n");
    const OrvaResult r = RunOrva(dir.path(), "run.orva", nullptr, 120);
    EXPECT_EQ(r.status, 0) << r.output;
    std::size_t warnings = 0;
    for (std::size_t at = r.output.find("Warning: with the entropy"); at != std::string::npos;
         at = r.output.find("Warning: with the entropy", at + 1))
      ++warnings;
    EXPECT_EQ(warnings, c.warning != nullptr ? 1u : 0u) << c.js << "\n" << r.output;
    if (c.warning != nullptr) {
      EXPECT_TRUE(InOrder(r.output, {c.warning, " CYCLE 0:", "The cycle limit (max_cycles 3)"})) << r.output;
    }
  }
}

namespace {

// Runs orva on run.orva in dir with one thread and sends sig while it
// writes the density grid file: when the temporary file of that write
// appears next to name.pgrid (the second one: the first is the start's
// probe of the target), the child is stopped; if the file is still there it
// is signalled, otherwise (the write was over) it goes on. Returns the
// child's wait status, or -1 when the write was not caught.
int SignalWhileWritingTheGrid(const std::string& dir, const std::string& name, int sig) {
  const int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, dir.c_str(), IN_CREATE) < 0) return -1;
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    if (chdir(dir.c_str()) != 0) _exit(125);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    setenv("OMP_NUM_THREADS", "1", 1);
    execl(ORVA_EXE, ORVA_EXE, "run.orva", static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string temp = name + ".pgrid.tmp";
  int created = 0, status = 0;
  bool signalled = false, exited = false;
  alignas(inotify_event) char buffer[4096];
  pollfd p{watch, POLLIN, 0};
  // Waits of 0.1 s while the child runs, 300 s in all at most: the run
  // prepares its grid first.
  for (int wait = 0; wait < 3000 && !signalled && !exited; ++wait) {
    if (poll(&p, 1, 100) <= 0) {
      exited = waitpid(child, &status, WNOHANG) == child;
      continue;
    }
    const ssize_t n = read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n && !signalled;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->len == 0 || std::string(e->name).rfind(temp, 0) != 0 || ++created < 2) continue;
      int stopped = 0;
      kill(child, SIGSTOP);
      waitpid(child, &stopped, WUNTRACED);
      if (access((dir + "/" + e->name).c_str(), F_OK) == 0) {
        kill(child, sig);
        signalled = true;
      }
      kill(child, SIGCONT);
    }
  }
  close(watch);
  if (!exited) {
    if (!signalled) kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  return signalled ? status : -1;
}

}  // namespace

// An interrupt while a result file is written leaves no temporary file and
// the previous files as they were, also the report written before the
// density grid file (the run's files replace theirs together), and the run
// ends by the signal. SIGHUP: the terminal or ssh session was closed.
TEST(RunEnd, AnInterruptedWriteLeavesThePreviousFile) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    TempDir dir;
    ASSERT_TRUE(CopyInto(kSynthetic + "p1.mem", dir.path()));
    // 100 x 120 x 140 voxels: a density grid file of 6.7 MB, written at once.
    WriteText(dir / "run.orva", "data p1.mem\nresolution 0.05\nalgorithm 2\n");
    const std::string old = "the previous density grid file\n";
    const std::string oldReport = "the previous report\n";
    int status = -1;
    // The stop may come after the write is over (the file is then
    // replaced); a few tries catch it while it writes.
    for (int attempt = 0; attempt < 5 && status == -1; ++attempt) {
      WriteText(dir / "p1.pgrid", old);
      WriteText(dir / "p1.out", oldReport);
      status = SignalWhileWritingTheGrid(dir.path(), "p1", sig);
    }
    ASSERT_NE(status, -1) << "no write of the density grid file was caught";
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(ReadText(dir / "p1.pgrid"), old);
    EXPECT_EQ(ReadText(dir / "p1.out"), oldReport);
    std::string left;
    RunShell("ls -A " + ShellQuote(dir.path()) + " | grep tmp", left);
    EXPECT_EQ(left, "") << sig;
  }
}

// Ctrl-C in a script's loop of runs ends the loop, as it does a loop of
// other programs: the run ends by the signal, not by an exit status, so the
// shell does not take it for a program that handled the interrupt and go on.
TEST(RunEnd, AnInterruptStopsAScriptsLoopOfRuns) {
  TempDir dir;
  ASSERT_TRUE(CopyInto(kSynthetic + "pbca.mem", dir.path()));
  WriteText(dir / "run.orva", "data pbca.mem\nresolution 0.1\nmax_cycles 1000000\n");
  WriteText(dir / "loop.sh", "for i in 1 2; do echo \"run $i\" >>runs.txt; " + ShellQuote(ORVA_EXE) +
                                 " run.orva </dev/null >/dev/null 2>&1; done\n");
  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
  std::fflush(nullptr);
  const pid_t shell = fork();
  if (shell == 0) {
    // A process group of its own, as a script started from a terminal.
    setsid();
    if (chdir(dir.path().c_str()) != 0) _exit(125);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    setenv("OMP_NUM_THREADS", "1", 1);
    execl("/bin/bash", "bash", "loop.sh", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(shell, 0);
  // The first run has set up its signals once it probes its result files.
  alignas(inotify_event) char buffer[4096];
  pollfd p{watch, POLLIN, 0};
  bool started = false;
  for (int wait = 0; wait < 600 && !started; ++wait) {
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->len > 0 && std::string(e->name).rfind("pbca.out.tmp", 0) == 0) started = true;
    }
  }
  close(watch);
  EXPECT_TRUE(started);
  kill(-shell, SIGINT);
  // The loop ends, or starts its second run (then it is ended here).
  int status = 0;
  bool ended = false;
  for (int wait = 0; wait < 3000 && !ended && !Has(ReadText(dir / "runs.txt"), "run 2"); ++wait) {
    ended = waitpid(shell, &status, WNOHANG) == shell;
    if (!ended) usleep(100000);
  }
  if (!ended) {
    kill(-shell, SIGKILL);
    waitpid(shell, &status, 0);
  }
  EXPECT_EQ(ReadText(dir / "runs.txt"), "run 1\n");
  EXPECT_TRUE(ended && WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
}
