// What the end-to-end tests share: the built program and the independent
// checkers run with stdin from a file and a time limit, in a temporary
// directory, and what they print looked at.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/temp_dir.h"

struct OrvaResult {
  std::string output;  // stdout and stderr
  int status = -1;     // exit status; 124 when the time limit was hit
};

inline std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a shell command and collects what it prints on stdout. Returns the
// wait status, or -1 when the command could not be started.
inline int RunShell(const std::string& command, std::string& output) {
  std::FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  return pclose(p);
}

// Runs orva in directory cwd with the given arguments (already quoted as
// needed); stdinText is fed from a file, or stdin is /dev/null when null.
// shell runs before, in the same shell (limits such as "ulimit -v 8000000").
inline OrvaResult RunOrva(const std::string& cwd, const std::string& args, const char* stdinText,
                          int seconds = 60, const std::string& shell = "") {
  std::string input = "/dev/null";
  std::string inputFile;
  if (stdinText != nullptr) {
    inputFile = cwd + "/.stdin.txt";
    WriteText(inputFile, stdinText);
    input = inputFile;
  }
  const std::string command = "cd " + ShellQuote(cwd) + " && " + (shell.empty() ? "" : shell + " && ") + "timeout " +
                              std::to_string(seconds) + " " +
                              ShellQuote(ORVA_EXE) + " " + args + " <" + ShellQuote(input) + " 2>&1";
  OrvaResult r;
  const int status = RunShell(command, r.output);
  r.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (!inputFile.empty()) std::remove(inputFile.c_str());
  return r;
}

// Runs a checker script (python, beside these tests) on the given arguments
// (already quoted); returns its output, empty when the check held.
inline std::string RunChecker(const std::string& script, const std::string& args) {
  std::string out;
  const int status =
      RunShell("timeout 300 /usr/bin/python3 " + ShellQuote(script) + " " + args + " </dev/null 2>&1", out);
  if (status == -1) return "cannot run the checker";
  if (status == 0) return std::string();
  return out.empty() ? "checker failed" : out;
}

// Copies file into dir under its own name; false when that failed.
inline bool CopyInto(const std::string& file, const std::string& dir) {
  return std::system(("cp " + ShellQuote(file) + " " + ShellQuote(dir)).c_str()) == 0;
}

inline bool Has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// A ZSPA run that ended by its convergence test (CONSTR - 1 <= 1e-5), not by
// the cycle or the rejection limit, and finished. The final CONSTR is read
// from the report: the console prints every tenth cycle and the converged
// one, whose block a start that meets the test has not.
inline void ExpectConverged(const OrvaResult& r, const std::string& report) {
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(Has(r.output, "steps in a row were rejected")) << r.output;
  EXPECT_TRUE(Has(r.output, "Elapsed times:")) << r.output;
  EXPECT_TRUE(Has(r.output, "\nThe analysis converged at cycle ")) << r.output;
  const std::string out = ReadText(report);
  EXPECT_TRUE(Has(out, "      The constraints have been satisfied.\n"));
  const std::size_t cycles = out.find("Number of cycles =");
  ASSERT_NE(cycles, std::string::npos) << out;
  const std::size_t constr = out.find("CONSTR =", cycles);
  ASSERT_NE(constr, std::string::npos) << out;
  EXPECT_LE(std::stod(out.substr(constr + 8, 16)) - 1.0, 1e-5) << out.substr(cycles, 200);
}

// True when every piece occurs in text, in the given order.
inline ::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& pieces) {
  std::size_t pos = 0;
  for (const std::string& piece : pieces) {
    const std::size_t at = text.find(piece, pos);
    if (at == std::string::npos)
      return ::testing::AssertionFailure() << "missing (in order): \"" << piece << "\"\nin:\n" << text;
    pos = at + piece.size();
  }
  return ::testing::AssertionSuccess();
}
inline ::testing::AssertionResult InOrder(const std::string& text, std::initializer_list<std::string> pieces) {
  return InOrder(text, std::vector<std::string>(pieces));
}
