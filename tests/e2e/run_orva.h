// Runs the built program with stdin from a file and a time limit.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

struct OrvaResult {
  std::string output;  // stdout and stderr
  int status = -1;     // exit status; 124 when the time limit was hit
};

inline std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A fresh temporary directory, removed with its contents at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/orva_e2e_XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    if (!path_.empty()) std::system(("rm -rf " + ShellQuote(path_)).c_str());
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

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
  std::FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (!inputFile.empty()) std::remove(inputFile.c_str());
  return r;
}

// True when every piece occurs in text, in the given order.
inline ::testing::AssertionResult InOrder(const std::string& text, std::initializer_list<std::string> pieces) {
  std::size_t pos = 0;
  for (const std::string& piece : pieces) {
    const std::size_t at = text.find(piece, pos);
    if (at == std::string::npos)
      return ::testing::AssertionFailure() << "missing (in order): \"" << piece << "\"\nin:\n" << text;
    pos = at + piece.size();
  }
  return ::testing::AssertionSuccess();
}
