// The set-up of `make run` and `make test`: missing Debian packages are
// installed, waiting while another install holds the package manager's
// lock. A stand-in apt-get on PATH plays the package manager.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "e2e/run_orva.h"

namespace {

// Fails with apt-get's message of a held lock for its first `locked` calls
// (counted in calls.txt beside it), then succeeds; logs every call.
void WriteStandInAptGet(const TempDir& dir) {
  const std::string script =
      "#!/bin/sh\n"
      "d=$(dirname \"$0\")\n"
      "n=$(cat \"$d/calls.txt\" 2>/dev/null || echo 0); n=$((n + 1)); echo $n >\"$d/calls.txt\"\n"
      "echo \"$*\" >>\"$d/log.txt\"\n"
      "if [ $n -le $(cat \"$d/locked.txt\") ]; then\n"
      "  echo \"E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)\" >&2\n"
      "  exit 100\n"
      "fi\n";
  WriteText(dir / "apt-get", script);
  chmod((dir / "apt-get").c_str(), 0755);
}

// make deps for one package that is not installed; its output and status.
OrvaResult MakeDeps(const TempDir& dir, int locked, int wait) {
  WriteText(dir / "locked.txt", std::to_string(locked) + "\n");
  std::remove((dir / "calls.txt").c_str());
  std::remove((dir / "log.txt").c_str());
  OrvaResult r;
  const int status = RunShell("cd " + ShellQuote(ORVA_SOURCE_DIR) + " && PATH=" + ShellQuote(dir.path()) +
                                  ":\"$PATH\" timeout 120 make -s deps PACKAGES=orva-no-such-package APT_LOCK_WAIT=" +
                                  std::to_string(wait) + " </dev/null 2>&1",
                              r.output);
  r.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace

TEST(MakeSetUp, WaitsABoundedTimeForThePackageManagersLock) {
  if (geteuid() != 0) GTEST_SKIP() << "the set-up installs through sudo for other users";
  TempDir dir;
  WriteStandInAptGet(dir);
  // The lock is free again after the first try: update is tried again,
  // then the install runs.
  OrvaResult r = MakeDeps(dir, 1, 30);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Has(r.output, "Another install holds the package manager's lock: waiting up to 30 s.")) << r.output;
  EXPECT_EQ(ReadText(dir / "log.txt"),
            "-qq update\n-qq update\n-qq install -y --no-install-recommends orva-no-such-package\n");
  // Held longer than the wait: apt-get's error, and make fails.
  r = MakeDeps(dir, 100, 0);
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_TRUE(Has(r.output, "E: Could not get lock /var/lib/apt/lists/lock.")) << r.output;
  EXPECT_EQ(ReadText(dir / "log.txt"), "-qq update\n");
}
