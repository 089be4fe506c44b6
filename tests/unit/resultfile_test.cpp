#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "mem/output/resultfile.h"

namespace {

class ResultFileWrites : public ::testing::Test {
 protected:
  static mode_t Mode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // Replaces path with text through a ResultFile; false when it refused.
  static bool Replace(const std::string& path, const std::string& text) {
    ResultFile file;
    if (!file.Open(path, false)) return false;
    std::fputs(text.c_str(), file.Stream());
    return file.Commit();
  }
  // Runs check in a child as an ordinary user (root may write anywhere):
  // 0 when it held, 1 when not, 2 when there is no ordinary user.
  template <class Check>
  static int AsOrdinaryUser(Check check) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
      _exit(check() ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
  // Number of entries in the directory.
  int Entries() const {
    int n = 0;
    std::FILE* ls = popen(("ls -A '" + dir_ + "' | wc -l").c_str(), "r");
    if (ls == nullptr) return -1;
    if (std::fscanf(ls, "%d", &n) != 1) n = -1;
    pclose(ls);
    return n;
  }

  TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

}  // namespace

TEST_F(ResultFileWrites, ReplacedFileKeepsItsMode) {
  const std::string path = dir_ + "/x.out";
  WriteText(path, "old\n");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(Replace(path, "new\n"));
  EXPECT_EQ(ReadText(path), "new\n");
  EXPECT_EQ(Mode(path), 0640u);
  // A new file gets the usual mode.
  const mode_t mask = umask(022);
  ASSERT_TRUE(Replace(dir_ + "/y.out", "y\n"));
  umask(mask);
  EXPECT_EQ(Mode(dir_ + "/y.out"), 0644u);
  EXPECT_EQ(Entries(), 2);  // no temporary file left
}

// A file the user made read-only is left as it is. Root may write any file,
// so the check runs as an ordinary user.
TEST_F(ResultFileWrites, ReadOnlyFileIsLeftAlone) {
  const std::string path = dir_ + "/x.out";
  WriteText(path, "kept\n");
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  EXPECT_EQ(AsOrdinaryUser([&] { return !Replace(path, "lost\n"); }), 0) << "1: the file was replaced; 2: no ordinary user";
  EXPECT_EQ(ReadText(path), "kept\n");
  EXPECT_EQ(Mode(path), 0444u);
  EXPECT_EQ(Entries(), 1);
}

// Probing leaves nothing behind and names what stands in the way: a
// directory in the target's place, or a directory the user may not write
// (checked as an ordinary user, as root may write anywhere).
TEST_F(ResultFileWrites, ProbeFindsWhatCannotBeWritten) {
  EXPECT_EQ(ResultFile::Probe(dir_ + "/new.out"), 0);
  WriteText(dir_ + "/old.out", "kept\n");
  EXPECT_EQ(ResultFile::Probe(dir_ + "/old.out"), 0);
  EXPECT_EQ(ReadText(dir_ + "/old.out"), "kept\n");
  ASSERT_EQ(mkdir((dir_ + "/busy.pgrid").c_str(), 0755), 0);
  EXPECT_EQ(ResultFile::Probe(dir_ + "/busy.pgrid"), EISDIR);
  EXPECT_EQ(ResultFile::Probe(dir_ + "/missing/x.out"), ENOENT);
  EXPECT_EQ(Entries(), 2);

  ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
  const int refused = AsOrdinaryUser([&] { return ResultFile::Probe(dir_ + "/new.out") == EACCES; });
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  EXPECT_EQ(refused, 0) << "1: not refused with EACCES; 2: no ordinary user";
  EXPECT_EQ(Entries(), 2);
}

// An interrupt removes the temporary file of a write in progress and ends
// the process by the signal itself (a shell then stops its loop); a signal
// that was ignored when the process started stays ignored.
TEST_F(ResultFileWrites, InterruptsEndTheProcessBySignalUnlessIgnored) {
  const std::string path = dir_ + "/x.pgrid";
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    EXPECT_EXIT(
        {
          ResultFile::RemoveTemporaryFilesOnInterrupt();
          ResultFile file;
          if (!file.Open(path, true)) _exit(3);
          raise(sig);
          _exit(0);
        },
        ::testing::KilledBySignal(sig), "");
    EXPECT_EQ(Entries(), 0);
    EXPECT_EXIT(
        {
          std::signal(sig, SIG_IGN);
          ResultFile::RemoveTemporaryFilesOnInterrupt();
          ResultFile file;
          if (!file.Open(path, true)) _exit(3);
          raise(sig);
          _exit(file.Commit() ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(ReadText(path), "");
    std::remove(path.c_str());
  }
}

// The files of a set replace their targets together: an interrupt after
// one of them was written leaves every target as it was.
TEST_F(ResultFileWrites, AnInterruptedSetLeavesEveryTargetAsItWas) {
  WriteText(dir_ + "/x.out", "old report\n");
  WriteText(dir_ + "/x.pgrid", "old grid\n");
  EXPECT_EXIT(
      {
        ResultFile::RemoveTemporaryFilesOnInterrupt();
        ResultFileSet set;
        set.Write(dir_ + "/x.out", false, [](std::FILE* f) { std::fputs("new report\n", f); });
        set.Write(dir_ + "/x.pgrid", true, [](std::FILE* f) {
          std::fputs("new", f);
          raise(SIGTERM);
        });
        set.Commit();
        _exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EQ(ReadText(dir_ + "/x.out"), "old report\n");
  EXPECT_EQ(ReadText(dir_ + "/x.pgrid"), "old grid\n");
  EXPECT_EQ(Entries(), 2);
}

// Under a file-size limit (ulimit -f) a write beyond it fails as on a full
// disk, with EFBIG (without FailWritesBeyondTheSizeLimit SIGXFSZ would end
// the child). Then no file of the set replaces its target, the files after
// the failed one are still tried, and no temporary file is left: every
// target holds its earlier bytes, or is still missing.
TEST_F(ResultFileWrites, AFailedWriteReplacesNoFileOfItsSet) {
  WriteText(dir_ + "/x.out", "old report\n");
  WriteText(dir_ + "/x.pgrid", "old grid\n");
  const std::string big(64 * 1024, 'g');
  const rlimit limit{8 * 1024, RLIM_INFINITY};
  using Holds = ResultFileSet::Holds;
  EXPECT_EXIT(
      {
        ResultFile::FailWritesBeyondTheSizeLimit();
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        ResultFileSet set;
        set.Write(dir_ + "/x.out", false, [](std::FILE* f) { std::fputs("new report\n", f); });
        set.Write(dir_ + "/x.pgrid", true, [&](std::FILE* f) { std::fwrite(big.data(), 1, big.size(), f); });
        const bool fbaWritten = set.Write(dir_ + "/x.fba", false, [](std::FILE* f) { std::fputs("new fba\n", f); });
        if (set.Commit() || !fbaWritten) _exit(3);
        const std::vector<ResultFileSet::Failure>& failed = set.Failures();
        if (failed.size() != 1 || failed[0].path != dir_ + "/x.pgrid" || failed[0].error != EFBIG) _exit(4);
        const std::vector<ResultFileSet::Target>& t = set.Targets();
        _exit(t.size() == 3 && t[0].holds == Holds::kEarlier && t[1].holds == Holds::kEarlier &&
                      t[2].path == dir_ + "/x.fba" && t[2].holds == Holds::kNothing
                  ? 0
                  : 5);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(ReadText(dir_ + "/x.out"), "old report\n");
  EXPECT_EQ(ReadText(dir_ + "/x.pgrid"), "old grid\n");
  EXPECT_EQ(Entries(), 2);
}

// A rename the system refuses after others were made (here a target that
// became a directory once its file was written) stops the commit: the
// files before it hold the new write, it and those after keep their
// earlier contents, and the set says which is which.
TEST_F(ResultFileWrites, ARefusedRenameStopsTheCommitAndSaysWhichFileHoldsWhich) {
  for (const char* name : {"/x.out", "/x.pgrid", "/x.fba"}) WriteText(dir_ + name, std::string("old") + name);
  ResultFileSet set;
  for (const char* name : {"/x.out", "/x.pgrid", "/x.fba"})
    ASSERT_TRUE(set.Write(dir_ + name, false, [&](std::FILE* f) { std::fprintf(f, "new%s", name); }));
  ASSERT_EQ(std::remove((dir_ + "/x.pgrid").c_str()), 0);
  ASSERT_EQ(mkdir((dir_ + "/x.pgrid").c_str(), 0755), 0);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(set.Commit());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Failed to write " + dir_ + "/x.pgrid\n");
  EXPECT_EQ(ReadText(dir_ + "/x.out"), "new/x.out");
  EXPECT_EQ(ReadText(dir_ + "/x.fba"), "old/x.fba");
  ASSERT_EQ(set.Failures().size(), 1u);
  EXPECT_EQ(set.Failures()[0].error, EISDIR);
  using Holds = ResultFileSet::Holds;
  std::string holds;
  for (const ResultFileSet::Target& t : set.Targets())
    holds += t.path.substr(dir_.size()) + (t.holds == Holds::kThisWrite ? " new " : t.holds == Holds::kEarlier ? " old " : " none ");
  EXPECT_EQ(holds, "/x.out new /x.pgrid old /x.fba old ");
  EXPECT_EQ(Entries(), 3);
}
