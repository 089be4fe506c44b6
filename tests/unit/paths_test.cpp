/*
 * Checks the path helpers: whether a path is absolute, cutting a path to its directory, resolving
 * against a base file or directory, making paths relative and back, slash conversion, name
 * trimming and joining, and the program directory. PathFixture builds an empty file and a
 * subdirectory in a fresh temporary directory. It records the current directory before any test
 * changes it, so that TearDown can return there.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "crystal/paths.h"
#include "crystal/platform.h"

namespace {

// A temporary directory with a file, a subdirectory and a missing name.
class PathFixture : public ::testing::Test {
 protected:
  // The current directory is read last, after the file and subdirectory exist; a failed ASSERT
  // ends SetUp early and leaves oldCwd_ empty, which TearDown then skips.
  void SetUp() override {
    file_ = dir_ + "/run1.orva";
    std::FILE* f = std::fopen(file_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    sub_ = dir_ + "/sub";
    ASSERT_EQ(mkdir(sub_.c_str(), 0755), 0);
    oldCwd_ = CurrentDirectory();
  }
  void TearDown() override {
    // Later tests resolve relative paths against the process's current directory, so it is
    // restored here; a failed chdir is ignored.
    if (!oldCwd_.empty()) (void)chdir(oldCwd_.c_str());
  }
  TempDir tmp_;
  // This relies on declaration order: tmp_ is declared before dir_, so it is constructed first and
  // its path exists when dir_ is initialised.
  const std::string dir_ = tmp_.path();
  std::string file_, sub_, oldCwd_;
};

// Dir, Abs and Rel each take a copy, let the helper change it in place, and return the result for
// comparison.
std::string Dir(std::string p, bool trailing) {
  DirectoryPart(p, trailing);
  return p;
}

std::string Abs(std::string p, const std::string& base) {
  MakeAbsolutePath(p, base);
  return p;
}

std::string Rel(std::string p, const std::string& base) {
  MakeRelativePath(p, base);
  return p;
}

}  // namespace

TEST(Paths, QualifiedMeansAbsolute) {
  for (const char* p : {"x", "x.fos", "sub/x", "../x", "./x", ""}) EXPECT_FALSE(IsQualifiedPath(p)) << p;
  for (const char* p : {"/", "/x", "/a/b.fos"}) EXPECT_TRUE(IsQualifiedPath(p)) << p;
}

TEST_F(PathFixture, DirectoryPart) {
  EXPECT_EQ(Dir(file_, true), dir_ + "/");             // existing file
  EXPECT_EQ(Dir(dir_ + "/missing.fos", true), dir_ + "/");  // missing file
  EXPECT_EQ(Dir(dir_ + "/", false), dir_);
  EXPECT_EQ(Dir(sub_, false), sub_);                   // an existing directory stays
  EXPECT_EQ(Dir(sub_, true), sub_ + "/");
  // Cutting "/nothing-here.fos" leaves "/", never an empty string.
  EXPECT_EQ(Dir("/nothing-here.fos", true), "/");      // the root is kept
  EXPECT_EQ(Dir("/", false), "/");
}

TEST_F(PathFixture, MakeAbsolutePath) {
  // Against a condition file (existing or not) or its directory.
  EXPECT_EQ(Abs("x.fos", file_), dir_ + "/x.fos");
  EXPECT_EQ(Abs("x.fos", dir_ + "/run2.orva"), dir_ + "/x.fos");
  EXPECT_EQ(Abs("x.fos", dir_), dir_ + "/x.fos");
  EXPECT_EQ(Abs("./x.fos", dir_), dir_ + "/x.fos");
  EXPECT_EQ(Abs("sub/x.fos", file_), sub_ + "/x.fos");  // relative with a separator
  EXPECT_EQ(Abs("../x.fos", sub_ + "/a.orva"), dir_ + "/x.fos");
  EXPECT_EQ(Abs("/abs/x.fos", file_), "/abs/x.fos");
  // From base directory /a, eight ".." components stop at "/", giving "/x".
  EXPECT_EQ(Abs("../../../../../../../../x", "/a/b"), "/x");  // never above the root
  // Only ".." as a whole component climbs.
  EXPECT_EQ(Abs("..x.fos", sub_ + "/a.orva"), sub_ + "/..x.fos");
  EXPECT_EQ(Abs("...", sub_ + "/a.orva"), sub_ + "/...");
  // The base's directory is sub; one ".." climbs to dir_ and keeps the trailing separator.
  EXPECT_EQ(Abs("..", sub_ + "/a.orva"), dir_ + "/");

  // An empty or relative base resolves against the current directory.
  ASSERT_EQ(chdir(sub_.c_str()), 0);
  // With an empty base, the current directory (sub_) stands in as the base directory.
  EXPECT_EQ(Abs("x.fos", ""), sub_ + "/x.fos");
  EXPECT_EQ(Abs("x.fos", "../run1.orva"), dir_ + "/x.fos");
  // With the current directory at the root the operation still ends.
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_EQ(Abs("x.fos", ""), "/x.fos");
  EXPECT_EQ(Abs("x.fos", "rel"), "/x.fos");
}

TEST_F(PathFixture, MakeRelativePathExamplesAndRoundTrip) {
  const std::string x = dir_ + "/x", y = x + "/y";
  ASSERT_EQ(mkdir(x.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(y.c_str(), 0755), 0);
  const std::string base = y + "/run.orva";  // its directory is x/y
  EXPECT_EQ(Rel(y + "/z.fos", base), "z.fos");
  EXPECT_EQ(Rel(x + "/z.fos", base), "../z.fos");
  EXPECT_EQ(Rel(x + "/w/z.fos", base), "../w/z.fos");
  EXPECT_EQ(Rel(x + "/w/z.fos", y + "/q/run.orva"), "../../w/z.fos");
  // Each path resolves back to itself. This includes /other/z.fos, which shares only the root with
  // the base.
  for (const std::string& p : {y + "/z.fos", x + "/z.fos", x + "/w/z.fos", std::string("/other/z.fos")})
    EXPECT_EQ(Abs(Rel(p, base), base), p) << p;
  // Doubled separators and "." components, as scripts write them.
  EXPECT_EQ(Rel(x + "//y/z.fos", x + "//y//run.orva"), "z.fos");
  EXPECT_EQ(Rel(x + "/./y/z.fos", base), "z.fos");
  EXPECT_EQ(Rel(x + "//w/z.fos", x + "/y/./run.orva"), "../w/z.fos");
  EXPECT_EQ(Rel(y + "/z.fos", y + "/."), "z.fos");
  rmdir(y.c_str());
  rmdir(x.c_str());
}

TEST(Paths, BackslashesBecomeSeparators) {
  std::string p = "..\\sets\\x.fos";
  ToForwardSlashes(p);
  EXPECT_EQ(p, "../sets/x.fos");
}

TEST(Paths, FileNameTrimAndJoin) {
  EXPECT_EQ(FileNamePart("/a/b/c.fos"), "c.fos");
  EXPECT_EQ(FileNamePart("c.fos"), "c.fos");
  EXPECT_EQ(FileNamePart("/a/b/"), "");
  EXPECT_EQ(TrimQuotes("  \"/a b/c.fos\" "), "/a b/c.fos");
  EXPECT_EQ(TrimQuotes("'x.mem'"), "x.mem");
  EXPECT_EQ(TrimQuotes("   "), "");
  EXPECT_EQ(JoinPath("/p/", "spgra.dat"), "/p/spgra.dat");
}

// The argument names no real file, yet the expected result is the directory of ExecutablePath()
// with a trailing '/'.
TEST_F(PathFixture, ProgramDirectoryIsTheExecutablesDirectory) {
  InitProgramDirectory("whatever-name");
  std::string exe = ExecutablePath();
  DirectoryPart(exe, true);
  EXPECT_EQ(ProgramDirectory, exe);
  EXPECT_EQ(ProgramDirectory.back(), '/');
}
