#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "common/temp_dir.h"
#include "mem/input/questions.h"
#include "mem/memdata.h"
#include "mem/output/resultfile.h"

namespace {

struct DialogueRun {
  std::unique_ptr<MEMData3D> data = std::make_unique<MEMData3D>();
  std::string output;
  MEMCondition& c() { return data->condition; }
};

// Runs the dialogue on the given answers; name null means "no argument".
DialogueRun Ask(const std::string& answers, const std::string* name, const std::string& workingDirectory = "/nowhere") {
  DialogueRun r;
  r.c().workingDirectory = workingDirectory;
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  std::fwrite(answers.data(), 1, answers.size(), in);
  std::rewind(in);
  r.c().AskConditions(*r.data, name, in, out);
  std::rewind(out);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) r.output.append(buf, n);
  std::fclose(in);
  std::fclose(out);
  return r;
}

DialogueRun Ask(const std::string& answers, const char* name) {
  const std::string n = name;
  return Ask(answers, &n);
}

bool Asked(const DialogueRun& r, const char* question) { return r.output.find(question) != std::string::npos; }

}  // namespace

TEST(Dialogue, LbfgsAnswersAreStored) {
  DialogueRun r = Ask("1\n1\n1\n2.5\n-1\n0.5\n0\n1\n0.4 0.4 0.2\n1\n0\n77\n", "/d/x.fcf");
  const MEMCondition& c = r.c();
  EXPECT_EQ(c.fileType, 6);
  EXPECT_EQ(c.restart, 1);
  EXPECT_EQ(c.algorithm, 1);
  EXPECT_EQ(c.weightD, 2.5);
  EXPECT_EQ(c.weightM, -1.0);
  EXPECT_EQ(c.scio, 0.5f);
  EXPECT_EQ(c.feedbackOption, 0);
  EXPECT_EQ(c.epsFileOption, 1);
  const double cn[8] = {0.4, 0.4, 0.2, 0, 0, 0, 0, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(c.weightCn[i], cn[i]) << i;
  EXPECT_EQ(c.usePrior, 1);
  EXPECT_EQ(c.saveConditions, 0);
  EXPECT_EQ(c.maxCycles, 77);
  // ZSPA-only settings untouched.
  EXPECT_EQ(c.lambdaType, 1);
  EXPECT_EQ(c.lambdaCoef, 0.05f);
  EXPECT_FALSE(Asked(r, question::kLambdaType));
  EXPECT_FALSE(Asked(r, question::kLambdaCoef));
  // Output names follow from the data set.
  EXPECT_EQ(c.outFileName, "/d/x.out");
  EXPECT_EQ(c.epsFileName, "/d/x_eps.raw");
}

TEST(Dialogue, ZspaWithUserMultiplier) {
  DialogueRun r = Ask("0\n0\n0\n0.005\n0\n0\n0.1\n2\n2\n1\n\n0\n20\n", "/d/x.fos");
  const MEMCondition& c = r.c();
  EXPECT_EQ(c.algorithm, 0);
  EXPECT_EQ(c.lambdaType, 0);
  EXPECT_EQ(c.lambda, 0.005);
  EXPECT_EQ(c.initialLambda, 0.005);
  EXPECT_EQ(c.weightD, -2.0);  // f = 0: automatic, g not asked
  EXPECT_FALSE(Asked(r, question::kWeightExponent));
  EXPECT_EQ(c.weightM, 0.0);
  EXPECT_EQ(c.lambdaCoef, 0.1f);
  EXPECT_EQ(c.scio, 2.0f);
  EXPECT_EQ(c.feedbackOption, 2);
  EXPECT_EQ(c.epsFileOption, 1);
  EXPECT_EQ(c.weightCn[0], 1.0);  // empty answer keeps the fractions
  EXPECT_EQ(c.maxCycles, 20);
  EXPECT_FALSE(Asked(r, question::kPrior));
}

TEST(Dialogue, WeightingQuestions) {
  struct Case {
    const char* f;
    const char* g;
    double weightD;
    bool gAsked;
  } cases[] = {
      {"0", "", -2.0, false},
      {"1", "1.5", 1.5, true},
      {"1", "", 1.0, true},   // unreadable g leaves the answer to f
      {"", "3", 3.0, true},   // unreadable f keeps -2, and g is still asked
      {"x", "", -2.0, true},
  };
  for (const Case& t : cases) {
    const std::string answers = std::string("0\n1\n") + t.f + "\n" + (t.gAsked ? std::string(t.g) + "\n" : "") + "0\n";
    DialogueRun r = Ask(answers, "/d/x.fcf");
    EXPECT_EQ(r.c().weightD, t.weightD) << t.f << "/" << t.g;
    EXPECT_EQ(Asked(r, question::kWeightExponent), t.gAsked) << t.f;
  }
}

TEST(Dialogue, MemDataTypeIsAddedToTheType) {
  for (const auto& [answer, type] : {std::pair<const char*, int>{"1", 4}, {"0", 3}, {"", 3}, {"2", 5}}) {
    DialogueRun r = Ask(std::string(answer) + "\n", "/d/x.mem");
    EXPECT_EQ(r.c().fileType, type) << answer;
    EXPECT_TRUE(Asked(r, question::kDataType));
  }
  EXPECT_FALSE(Asked(Ask("", "/d/x.fos"), question::kDataType));
}

TEST(Dialogue, OverLongAnswerDoesNotSpillIntoTheNextQuestion) {
  // If the rest of the first line were read as the next answer, the
  // algorithm would become 0 (ZSPA).
  const std::string first = "1" + std::string(1500, ' ') + "0";
  DialogueRun r = Ask(first + "\n1\n", "/d/x.fcf");
  EXPECT_EQ(r.c().restart, 1);
  EXPECT_EQ(r.c().algorithm, 1);
}

TEST(Dialogue, EndOfInputKeepsTheDefaultsWithoutRescanning) {
  // Two answers, then end of input. A re-scan of the last answer ("0")
  // would set LM_type 0, weight exponent 0, E 0 and so on.
  DialogueRun r = Ask("0\n0\n", "/d/x.fcf");
  const MEMCondition& c = r.c();
  const MEMCondition defaults;
  EXPECT_EQ(c.algorithm, 0);
  EXPECT_EQ(c.lambdaType, defaults.lambdaType);
  EXPECT_EQ(c.lambda, defaults.lambda);
  EXPECT_EQ(c.weightD, defaults.weightD);
  EXPECT_EQ(c.weightM, defaults.weightM);
  EXPECT_EQ(c.lambdaCoef, defaults.lambdaCoef);
  EXPECT_EQ(c.scio, defaults.scio);
  EXPECT_EQ(c.feedbackOption, defaults.feedbackOption);
  EXPECT_EQ(c.epsFileOption, defaults.epsFileOption);
  EXPECT_EQ(c.saveConditions, 0);
  EXPECT_EQ(c.maxCycles, defaults.maxCycles);
  // The last question is still asked.
  EXPECT_TRUE(Asked(r, question::kMaxCycles));
}

TEST(Dialogue, WindowsLineEndsAreOneLineEnd) {
  DialogueRun r = Ask("1\r\n0\r\n2\r\n", "/d/x.fcf");
  EXPECT_EQ(r.c().restart, 1);
  EXPECT_EQ(r.c().algorithm, 0);
  EXPECT_EQ(r.c().lambdaType, 2);
}

TEST(Dialogue, TypedNameLosesQuotesAndBlanksAndIsResolved) {
  const TempDir tmp;
  const std::string& wd = tmp.path();
  const std::string parent = wd.substr(0, wd.rfind('/'));
  struct Case {
    const char* typed;
    std::string path;
    int type;
  } cases[] = {
      {"  \"sub/x.fcf\"  \r\n", wd + "/sub/x.fcf", 6},
      {"'../x.hkl'\n", parent + "/x.hkl", 11},
      {"/abs/y.BayMEM\n", "/abs/y.BayMEM", 7},
      {"\n", wd + "/", -1},
      {"", wd + "/", -1},
  };
  for (const Case& t : cases) {
    DialogueRun r = Ask(t.typed, nullptr, wd);
    EXPECT_EQ(r.c().dataFileName, t.path) << t.typed;
    EXPECT_EQ(r.c().fileType, t.type) << t.typed;
    EXPECT_EQ(r.output.rfind(question::kDataSetName, 0), 0u);
  }
}

TEST(Dialogue, UnsupportedAndHeaderNamesAskNothingMore) {
  for (const char* name : {"/d/a.xyz", "/d/a.zbq"}) {
    DialogueRun r = Ask("1\n1\n1\n", name);
    EXPECT_EQ(r.output, "") << name;
    EXPECT_EQ(r.c().restart, 0);
  }
}

// The conditions the dialogue saves replace the user's file only when they
// are written whole: under a file-size limit (ulimit -f) the save fails, is
// reported with its reason, and the old file stays as it was. (The limit is
// this test's own; the dialogue's MEMData3D runs threads, which a forked
// child could not.)
TEST(Dialogue, ASaveThatFailsLeavesTheOldConditionFile) {
  const TempDir tmp;
  const std::string old = "# the user's own conditions\n" + std::string(3000, '#') + "\n";
  WriteText(tmp / "x.orva", old);
  const std::string name = tmp / "x.fcf";
  struct sigaction xfsz {};
  sigaction(SIGXFSZ, nullptr, &xfsz);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
  ResultFile::FailWritesBeyondTheSizeLimit();
  rlimit small = limit;
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  testing::internal::CaptureStdout();
  // L-BFGS, the conditions saved.
  DialogueRun r = Ask("0\n1\n0\n0\n1\n1\n0\n\n0\n1\n5\n", &name);
  const std::string said = testing::internal::GetCapturedStdout();
  setrlimit(RLIMIT_FSIZE, &limit);
  sigaction(SIGXFSZ, &xfsz, nullptr);
  EXPECT_EQ(r.c().saveConditions, 1);
  EXPECT_EQ(r.c().conditionFileError, EFBIG);
  EXPECT_EQ(said, "Failed to write in " + tmp.path() + "/x.orva\n");
  EXPECT_EQ(ReadText(tmp / "x.orva"), old);
  std::string left;
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) left += entry.path().filename().string() + " ";
  EXPECT_EQ(left, "x.orva ");
}
