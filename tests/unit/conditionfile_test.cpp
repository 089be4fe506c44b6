#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/temp_dir.h"
#include "crystal/element.h"
#include "crystal/paths.h"
#include "mem/memdata.h"
#include "unit/symmetry_fixture.h"

namespace {

const std::string kFixtures = std::string(ORVA_SOURCE_DIR) + "/tests/fixtures/conditions";

std::FILE* Input(const std::string& text) {
  std::FILE* f = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), f);
  std::rewind(f);
  return f;
}

// A temporary directory for condition files and their (absent) data sets.
class ConditionFiles : public ::testing::Test {
 protected:
  // The groups that condition files name are looked up.
  void SetUp() override { symtest::LoadShippedDatabase(); }

  // Reads a keyword file with the given text into a fresh analysis.
  bool ReadOrva(const std::string& text, MEMData3D& data, const std::string& name = "c.orva") {
    WriteText(dir_ + "/" + name, text);
    return data.condition.ReadConditionFile(dir_ + "/" + name, data);
  }

  TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

// Every setting that the writer writes with a keyword.
void ExpectSameKeywordSettings(const MEMCondition& a, const MEMCondition& b) {
  EXPECT_EQ(a.dataFileName, b.dataFileName);
  EXPECT_EQ(a.fileType, b.fileType);
  EXPECT_EQ(a.memIMode, b.memIMode);
  EXPECT_EQ(a.algorithm, b.algorithm);
  EXPECT_EQ(a.restart, b.restart);
  EXPECT_EQ(a.usePrior, b.usePrior);
  EXPECT_EQ(a.lambda, b.lambda);
  EXPECT_EQ(a.initialLambda, b.initialLambda);
  EXPECT_EQ(a.lambdaCoef, b.lambdaCoef);
  EXPECT_EQ(a.scio, b.scio);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(a.weightCn[i], b.weightCn[i]) << i;
  EXPECT_EQ(a.weightD, b.weightD);
  EXPECT_EQ(a.weightM, b.weightM);
  EXPECT_EQ(a.sigmaCutoff, b.sigmaCutoff);
  EXPECT_EQ(a.deltaD, b.deltaD);
  EXPECT_EQ(a.epsilon, b.epsilon);
  EXPECT_EQ(a.maxCycles, b.maxCycles);
  EXPECT_EQ(a.outFileName, b.outFileName);
}

}  // namespace

TEST(FileType, ByExtensionOfTheFileName) {
  struct Case {
    const char* path;
    int type;
  } cases[] = {
      {"/d/x.orva", 1},     {"/d/x.prf", 0},        {"/d/x.zbq", 2},         {"/d/x.BayMEM", 7},
      {"/d/x.mem", 3},      {"/d/x.memx", 3},       {"/d/x.fos", 5},         {"/d/x.fcf", 6},
      {"/d/x.MEP", 8},      {"/d/x.ffo", 10},       {"/d/x.hkl", 11},        {"/d/x", -1},
      {"x", -1},            {"/d/x.txt", -1},       {"/d/x.", -1},           {"/d/x.y.fos", 5},
      {"/d/x.mem/data", -1},  // a directory's extension is no type
      {"/d/run.v2/hkl", -1},  {"/d.fcf/x.hkl", 11},   {"/d/x.orvaprf", 1},    // substring order
      {"/d/x.BAYMEMFOS", 7},
  };
  for (const Case& c : cases) EXPECT_EQ(FileTypeOf(c.path), c.type) << c.path;
  // Only the first 128 characters of an extension count.
  EXPECT_EQ(FileTypeOf("/d/x." + std::string(128, 'z') + "fos"), -1);
  EXPECT_EQ(FileTypeOf("/d/x." + std::string(125, 'z') + "fos"), 5);
}

TEST(FileType, OutputNamesShareOneStem) {
  struct Case {
    const char* data;
    const char* stem;
    const char* directory;
    const char* base;
  } cases[] = {
      {"/d/x.fos", "/d/x", "/d/", "x"},
      {"/d/x.y.fos", "/d/x.y", "/d/", "x.y"},
      {"/d.v2/x", "/d.v2/x", "/d.v2/", "x"},
      {"/d/x.mem/data", "/d/x.mem/data", "/d/x.mem/", "data"},
  };
  for (const Case& c : cases) {
    MEMCondition m;
    m.dataFileName = c.data;
    m.SetOutputFileNames();
    const std::string stem = c.stem;
    EXPECT_EQ(OutputStem(c.data), stem);
    EXPECT_EQ(m.outFileName, stem + ".out");
    EXPECT_EQ(m.pgridFileName, stem + ".pgrid");
    EXPECT_EQ(m.fbaFileName, stem + ".fba");
    EXPECT_EQ(m.epsFileName, stem + "_eps.raw");
    EXPECT_EQ(m.dataDirectory, c.directory);
    EXPECT_EQ(m.dataBaseName, c.base);
  }
}

TEST(SkipCommentLinesTest, FixedBuffer) {
  const std::string longLine = "L" + std::string(200, 'x');
  std::FILE* f = Input("# c\n\n  \t\n   # c2\r\n 1 2 3\r\n" + longLine + "\nnext\n# tail\n\n");
  char buffer[120] = "untouched";
  ASSERT_TRUE(SkipCommentLines(f, buffer));
  EXPECT_STREQ(buffer, " 1 2 3");
  ASSERT_TRUE(SkipCommentLines(f, buffer));
  EXPECT_EQ(std::string(buffer), longLine.substr(0, 119));
  ASSERT_TRUE(SkipCommentLines(f, buffer));
  EXPECT_STREQ(buffer, "next");  // the excess of the long line was dropped
  EXPECT_FALSE(SkipCommentLines(f, buffer));
  EXPECT_STREQ(buffer, "");  // the last line read
  std::strcpy(buffer, "kept");
  EXPECT_FALSE(SkipCommentLines(f, buffer));
  EXPECT_STREQ(buffer, "kept");  // nothing read
  std::fclose(f);

  f = Input("# c\nlast");
  ASSERT_TRUE(SkipCommentLines(f, buffer));
  EXPECT_STREQ(buffer, "last");
  std::fclose(f);
}

TEST(SkipCommentLinesTest, WholeLines) {
  const std::string longLine = std::string(500, 'y') + " z";
  std::FILE* f = Input("#\n" + longLine + "\r\n\n# x\n");
  std::string line;
  ASSERT_TRUE(SkipCommentLines(f, line));
  EXPECT_EQ(line, longLine);
  EXPECT_FALSE(SkipCommentLines(f, line));
  std::fclose(f);
}

TEST_F(ConditionFiles, KeywordFixture) {
  // Read from another current directory: data is relative to the file.
  MEMData3D data;
  MEMCondition& c = data.condition;
  const std::string path = kFixtures + "/run/keywords.orva";
  ASSERT_TRUE(c.ReadConditionFile(path, data));
  EXPECT_STREQ(data.title, "my_sample");
  EXPECT_EQ(c.memIMode, 1);
  EXPECT_EQ(c.dataFileName, kFixtures + "/sets/sample.mem");
  EXPECT_EQ(c.fileType, 4);  // mem + Mem_file_type 1
  EXPECT_EQ(c.algorithm, 0);
  EXPECT_EQ(c.maxCycles, 200);  // the last one wins
  EXPECT_EQ(c.lambda, 0.001);   // "auto" does not scan
  EXPECT_EQ(c.initialLambda, 0.001);
  EXPECT_EQ(c.lambdaCoef, 0.2f);
  EXPECT_EQ(c.scio, 0.25f);
  EXPECT_EQ(c.weightD, 1.5);
  EXPECT_EQ(c.weightM, -1.0);  // the sign belongs to the value
  const double cn[8] = {0.5, 0.3, 0.2, 0, 0, 0, 0, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(c.weightCn[i], cn[i]) << i;
  EXPECT_EQ(c.entropyA, 1.0);
  EXPECT_EQ(c.entropyB, 2.0);
  EXPECT_EQ(c.entropyC, 3.0);
  EXPECT_EQ(c.deltaD, 0.01);
  EXPECT_EQ(c.epsilon, 1e-5);
  EXPECT_EQ(c.weightCutoff, 6.0);
  EXPECT_EQ(c.resolution, 0.25);
  EXPECT_EQ(c.restart, 1);  // keyword alone
  EXPECT_EQ(c.usePrior, 0);
  EXPECT_EQ(c.sigmaCutoff, 2.5);  // tab-separated, on a last line without line end
  EXPECT_EQ(c.outFileName, kFixtures + "/sets/sample.out");
  // Not set by keywords: the bare number and the options.
  EXPECT_EQ(c.feedbackOption, 1);
  EXPECT_EQ(c.lambdaType, 1);
}

// An editor's UTF-8 byte-order mark before the first line is no text: the
// comment line after it stays a comment, and every keyword is read.
TEST_F(ConditionFiles, ByteOrderMarkIsNoText) {
  ProgramDirectory = std::string(ORVA_BIN_DIR) + "/";
  MEMData3D data;
  const std::string path = kFixtures + "/run/bom.orva";
  ASSERT_EQ(ReadText(path).substr(0, 4), "\xEF\xBB\xBF#");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(data.condition.ReadConditionFile(path, data));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(data.condition.memIMode, 1);
  EXPECT_EQ(data.condition.fileType, kFileHkl);
  EXPECT_FLOAT_EQ(data.cell.a, 5.0f);
  EXPECT_EQ(data.elements.Size(), 1);
  EXPECT_EQ(data.condition.maxCycles, 5);
}

TEST_F(ConditionFiles, KeywordValues) {
  struct Case {
    const char* text;
    double weightD;
    int restart;
    int fileType;
    float scio;
  } cases[] = {
      {"weight_d auto\n", -2.0, 0, 6, 1.0f},
      {"weight_d power 1.5\n", 1.5, 0, 6, 1.0f},
      {"weight_d 1.5\n", 7.0, 0, 6, 1.0f},  // neither word: unchanged
      {"WEIGHT_D\tPower 2\n", 7.0, 0, 6, 1.0f},  // the words are matched as written
      {"restart 0\n", 7.0, 0, 6, 1.0f},
      {"restart\n", 7.0, 1, 6, 1.0f},
      {"restart x\n", 7.0, 0, 6, 1.0f},  // not a number: unchanged
      {"data a.fos\nmem_file_type 1\n", 7.0, 0, 5, 1.0f},  // only a mem type is changed
      {"data a.mem\nmem_file_type x\n", 7.0, 0, 3, 1.0f},
      {"data a.mem\nmem_file_type 8\n", 7.0, 0, 11, 1.0f},
      // A sum outside the table of types is no type.
      {"data a.mem\nmem_file_type 9\n", 7.0, 0, -1, 1.0f},
      {"data a.mem\nmem_file_type 2147483647\n", 7.0, 0, -1, 1.0f},
      {"data a.mem\nmem_file_type -99999999999999999999\n", 7.0, 0, -1, 1.0f},
      {"scio 0.5\n", 7.0, 0, 6, 0.5f},
      {"scale_sigma 0.5\n", 7.0, 0, 6, 4.0f},
      // The guide's values for F^2 files give E = 2 and 1/2 exactly.
      {"scale_sigma 0.70710678\n", 7.0, 0, 6, 2.0f},
      {"scale_sigma 1.41421356\n", 7.0, 0, 6, 0.5f},
      {"scale_sigma 0\n", 7.0, 0, 6, 1.0f},  // would be infinite
      {"scale_sigma\n", 7.0, 0, 6, 1.0f},
  };
  for (const Case& t : cases) {
    MEMData3D data;
    data.condition.weightD = 7.0;
    // A data set first: the cases that name none take this one.
    ASSERT_TRUE(ReadOrva(std::string("data a.fcf\n") + t.text, data)) << t.text;
    EXPECT_EQ(data.condition.weightD, t.weightD) << t.text;
    EXPECT_EQ(data.condition.restart, t.restart) << t.text;
    EXPECT_EQ(data.condition.fileType, t.fileType) << t.text;
    EXPECT_EQ(data.condition.scio, t.scio) << t.text;
  }
}

// A keyword that is not known, or a value that does not read as the
// keyword's, is reported with the file, the line number and the line; the
// setting keeps its value and the rest of the file is read. The program's
// own lines (option numbers without keyword, lambda auto) are no mistake.
TEST_F(ConditionFiles, WhatIsNotUnderstoodIsReported) {
  struct Case {
    const char* line;
    const char* message;  // after "Line 2 of <file>: "; empty: nothing is reported
  } cases[] = {
      {"algoritm 0", "\"algoritm\" is not a keyword; the line is ignored:\nalgoritm 0\n"},
      {"max_cycle 50", "\"max_cycle\" is not a keyword; the line is ignored:\nmax_cycle 50\n"},
      {"resolutoin 0.2", "\"resolutoin\" is not a keyword; the line is ignored:\nresolutoin 0.2\n"},
      {"algorithm zspa",
       "algorithm needs a whole number (0 for ZSPA, 1 for L-BFGS); the setting keeps its value:\nalgorithm zspa\n"},
      {"max_cycles fifty", "max_cycles needs a whole number; the setting keeps its value:\nmax_cycles fifty\n"},
      {"max_cycles 50x", "max_cycles needs a whole number; the setting keeps its value:\nmax_cycles 50x\n"},
      {"resolution 0,2", "resolution needs a number; the setting keeps its value:\nresolution 0,2\n"},
      {"cell 5 6 7 90 90", "cell needs six numbers, a b c alpha beta gamma; the setting keeps its value:\n"},
      {"cell 5 6 -7 90 90 90", "cell needs lengths and angles that form a cell; the setting keeps its value:\n"},
      {"perform MEM(X)", "perform needs MEM(I) or MEM(F); the setting keeps its value:\n"},
      {"weight_cn 0.5 x", "weight_cn needs one to eight numbers, l_2 to l_16;"},
      {"lambda big", "lambda needs a number or auto;"},
      {"data", "data needs the name of the data set;"},
      {"max_cycles 50  # a comment", ""},
      {"lambda auto", ""},
      {"2", ""},
      {"perform MEM(F)", ""},
  };
  MEMData3D reference;
  ASSERT_TRUE(ReadOrva("data a.fcf\n", reference));
  for (const Case& t : cases) {
    SCOPED_TRACE(t.line);
    MEMData3D data;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(ReadOrva(std::string("data a.fcf\n") + t.line + "\n", data));
    const std::string out = testing::internal::GetCapturedStdout();
    if (*t.message == '\0') {
      EXPECT_EQ(out, "");
      continue;
    }
    EXPECT_EQ(out.rfind("Line 2 of " + dir_ + "/c.orva: " + t.message, 0), 0u) << out;
    // Nothing of the line was taken.
    ExpectSameKeywordSettings(data.condition, reference.condition);
    EXPECT_EQ(data.condition.resolution, reference.condition.resolution);
    EXPECT_EQ(data.cell.c, reference.cell.c);
  }
  // After a value of numbers a '#' starts a comment; the data set's name is
  // the rest of its line.
  MEMData3D commented;
  ASSERT_TRUE(ReadOrva("data a.fcf # b\nmax_cycles 50 # note\n", commented));
  EXPECT_EQ(commented.condition.maxCycles, 50);
  EXPECT_EQ(commented.condition.dataFileName, dir_ + "/a.fcf # b");

  // The line after one not understood is read.
  MEMData3D data;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(ReadOrva("algoritm 0\nmax_cycles 50\ndata a.fcf\n", data));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Line 1 of "), std::string::npos);
  EXPECT_EQ(data.condition.maxCycles, 50);

  // A positional file reports a line of which nothing scans.
  WriteText(dir_ + "/p.prf", "p\nx.fcf\n3\n4\n5\n6\n0\n0\nzspa\n");
  MEMCondition c;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(c.ReadPrfFile(dir_ + "/p.prf"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Line 9 of " + dir_ + "/p.prf: algorithm needs a whole number; the setting keeps its value:\nzspa\n");
  EXPECT_EQ(c.algorithm, MEMCondition().algorithm);
}

TEST_F(ConditionFiles, DataNamesReadAsWritten) {
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
  struct Case {
    const char* line;
    std::string path;
  } cases[] = {
      {"data ../x.fos\n", dir_ + "/x.fos"},
      {"data _x.fcf\n", dir_ + "/sub/_x.fcf"},
      {"data\tsets/my data.hkl  \t\r\n", dir_ + "/sub/sets/my data.hkl"},
      {"data ./y.fcf", dir_ + "/sub/y.fcf"},
      {"data /abs/z.mem\n", "/abs/z.mem"},
      // Names written on Windows.
      {"data sets\\win\\x.fos\n", dir_ + "/sub/sets/win/x.fos"},
      {"data ..\\x.fos\n", dir_ + "/x.fos"},
      // Only ".." as a whole component climbs.
      {"data ..x.fos\n", dir_ + "/sub/..x.fos"},
  };
  for (const Case& t : cases) {
    MEMData3D data;
    ASSERT_TRUE(ReadOrva(t.line, data, "sub/c.orva")) << t.line;
    EXPECT_EQ(data.condition.dataFileName, t.path) << t.line;
  }
}

TEST_F(ConditionFiles, TitleAndPerform) {
  MEMData3D data;
  ASSERT_TRUE(ReadOrva("title " + std::string(100, 'T') + "\nperform MEM(F)\ndata a.fcf\n", data));
  EXPECT_EQ(std::string(data.title), std::string(79, 'T'));
  EXPECT_EQ(data.condition.memIMode, 0);
  for (const char* text : {"perform mem(i)\n", "perform MEM(I)\n", "perform Mem(I)\n"}) {
    MEMData3D d;
    ASSERT_TRUE(ReadOrva(std::string(text) + "data a.fcf\n", d));
    EXPECT_EQ(d.condition.memIMode, 1) << text;
  }
  MEMData3D untitled;
  ASSERT_TRUE(ReadOrva("title\ndata a.fcf\n", untitled));
  EXPECT_STREQ(untitled.title, "MEM data calculated by ORVA.");
}

// A data set of no type that the program reads stops the reading, and the
// message says which name it is and lists the types it reads.
TEST_F(ConditionFiles, UnsupportedDataStopsTheReading) {
  MEMData3D data;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(ReadOrva("max_cycles 5\ndata a.xyz\nmax_cycles 9\n", data));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(data.condition.fileType, -1);
  EXPECT_EQ(data.condition.dataFileName, dir_ + "/a.xyz");
  EXPECT_EQ(data.condition.maxCycles, 5);
  EXPECT_TRUE(data.condition.outFileName.empty());

  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
  const std::string types =
      ": the program reads no data set of that type. It reads data sets named *.fcf, *.hkl, *.ffo, *.BayMEM, "
      "*.mem, *.mep and *.fos, and zbq headers (*.zbq).\n";
  const struct {
    std::string name, what;
  } names[] = {{"mydata.dat", "a file of the extension .dat"},
               {"noext", "a name without an extension"},
               {"sub", "a directory"},
               {"x.y/noext", "a name without an extension"}};
  for (const auto& n : names) {
    SCOPED_TRACE(n.name);
    for (const bool prf : {false, true}) {
      MEMData3D d;
      const std::string name = prf ? "c.prf" : "c.orva";
      WriteText(dir_ + "/" + name, prf ? "title\n" + n.name + "\n" : "data " + n.name + "\n");
      testing::internal::CaptureStdout();
      EXPECT_FALSE(prf ? d.condition.ReadPrfFile(dir_ + "/" + name)
                       : d.condition.ReadConditionFile(dir_ + "/" + name, d));
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "The condition file " + dir_ + "/" + name +
                                                            " names the data set " + dir_ + "/" + n.name + ", " +
                                                            n.what + types);
    }
  }
}

// A condition file must name a data set, and not a condition file: both
// files fail and say which, instead of an analysis of a file without a
// name; the settings after a condition file named as data set are not read.
TEST_F(ConditionFiles, ConditionFileNamedAsDataSetOrNoDataSet) {
  struct Case {
    std::string orva, prf, orvaMessage, prfMessage;
  } cases[] = {
      {"data c.orva\nmax_cycles 9\n", "p\nq.prf\n",
       "The condition file " + dir_ + "/c.orva names the condition file " + dir_ + "/c.orva as its data set.\n",
       "The condition file " + dir_ + "/p.prf names the condition file " + dir_ + "/q.prf as its data set.\n"},
      {"max_cycles 9\n", "p\n",
       "The condition file " + dir_ + "/c.orva names no data set (data, then the name of the data-set file).\n",
       "The condition file " + dir_ + "/p.prf names no data set (its second line holds the name of the data-set "
       "file).\n"},
  };
  for (const Case& t : cases) {
    MEMData3D data;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ReadOrva(t.orva, data));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), t.orvaMessage);
    EXPECT_EQ(data.condition.maxCycles, t.orva.rfind("data", 0) == 0 ? 1000 : 9);
    WriteText(dir_ + "/p.prf", t.prf);
    MEMCondition c;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(c.ReadPrfFile(dir_ + "/p.prf"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), t.prfMessage);
  }
}

TEST_F(ConditionFiles, UnreadableFiles) {
  ASSERT_EQ(mkdir((dir_ + "/d.orva").c_str(), 0755), 0);
  for (const std::string& path : {dir_ + "/missing.orva", dir_ + "/d.orva"}) {
    MEMData3D data;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(data.condition.ReadConditionFile(path, data));
    EXPECT_FALSE(data.condition.ReadPrfFile(path));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Input file could not be opened.\n" + path + "\nInput file could not be opened.\n" + path + "\n");
  }
}

TEST_F(ConditionFiles, ClientPrfFixture) {
  MEMCondition c;
  c.weightCn[3] = 0.9;
  ASSERT_TRUE(c.ReadPrfFile(kFixtures + "/run/client.prf"));
  EXPECT_EQ(c.dataFileName, kFixtures + "/run/sets/sample.fos");
  EXPECT_EQ(c.fileType, 5);
  EXPECT_EQ(c.restart, 1);
  EXPECT_EQ(c.algorithm, 0);
  EXPECT_EQ(c.lambdaType, 0);
  EXPECT_EQ(c.lambda, 0.002);
  EXPECT_EQ(c.initialLambda, 0.002);
  EXPECT_EQ(c.weightD, 1.5);
  EXPECT_EQ(c.weightM, 0.5);
  EXPECT_EQ(c.lambdaCoef, 0.05f);
  EXPECT_EQ(c.scio, 1.2f);  // E itself
  EXPECT_EQ(c.feedbackOption, 1);
  EXPECT_EQ(c.epsFileOption, 0);
  EXPECT_EQ(c.maxCycles, 500);
  EXPECT_EQ(c.saveConditions, 1);
  const double cn[8] = {0.4, 0.4, 0.2, 0, 0, 0, 0, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(c.weightCn[i], cn[i]) << i;
  EXPECT_EQ(c.usePrior, 1);
  EXPECT_EQ(c.resolution, 0.1);  // no line 21
  EXPECT_EQ(c.outFileName, kFixtures + "/run/sets/sample.out");
}

TEST_F(ConditionFiles, ShortPrfResetsTheWeights) {
  // Ends after line 12, with comments between the lines.
  WriteText(dir_ + "/s.prf", "x\n# c\ndata.mem\n\n3\n4\n5\n6\n1\n  # c\n0\n1\n9\n2\n0.01\n");
  MEMCondition c;
  c.weightCn[0] = 0.2;
  c.weightCn[5] = 0.3;
  c.weightM = 2.0;
  ASSERT_TRUE(c.ReadPrfFile(dir_ + "/s.prf"));
  EXPECT_EQ(c.fileType, 4);
  EXPECT_EQ(c.restart, 0);
  EXPECT_EQ(c.algorithm, 1);
  EXPECT_EQ(c.lambdaType, 2);
  EXPECT_EQ(c.lambda, 0.01);
  EXPECT_EQ(c.weightD, 0.0);  // reset, and line 12 held no second value
  EXPECT_EQ(c.weightM, 0.0);
  EXPECT_EQ(c.weightCn[0], 1.0);
  EXPECT_EQ(c.weightCn[5], 0.0);
  const MEMCondition defaults;
  EXPECT_EQ(c.lambdaCoef, defaults.lambdaCoef);
  EXPECT_EQ(c.scio, defaults.scio);
  EXPECT_EQ(c.maxCycles, defaults.maxCycles);
  EXPECT_EQ(c.outFileName, dir_ + "/data.out");
}

TEST_F(ConditionFiles, PrfLongNameAndTypes) {
  // A data-set name far beyond a line buffer, then line 7 on a mep set.
  const std::string name = std::string(300, 'n') + ".mep";
  WriteText(dir_ + "/l.prf", "p\n" + name + " ignored words\n3\n4\n5\n6\n1\n");
  MEMCondition c;
  ASSERT_TRUE(c.ReadPrfFile(dir_ + "/l.prf"));
  EXPECT_EQ(c.dataFileName, dir_ + "/" + name);
  EXPECT_EQ(c.fileType, 9);

  WriteText(dir_ + "/o.prf", "p\nx.mem\n3\n4\n5\n6\n2147483647\n");
  MEMCondition o;
  ASSERT_TRUE(o.ReadPrfFile(dir_ + "/o.prf"));
  EXPECT_EQ(o.fileType, -1);

  WriteText(dir_ + "/u.prf", "p\nx.xyz\n3\n4\n5\n6\n0\n1\n");
  MEMCondition u;
  EXPECT_FALSE(u.ReadPrfFile(dir_ + "/u.prf"));
  EXPECT_EQ(u.restart, 0);
}

TEST_F(ConditionFiles, DialogueSaveThenReadBack) {
  struct Case {
    const char* dataSet;
    const char* answers;
  } cases[] = {
      // ZSPA, user multiplier with more digits than "%g" keeps, power weights,
      // negative multiplicity exponent, E = 0.3.
      {"/sub/x.fcf", "1\n0\n0\n0.00123456789\n1\n1.7\n-1\n0.07\n0.3\n0\n1\n0.4 0.35 0.25\n1\n123\n"},
      // L-BFGS with prior and automatic weights.
      {"/x.hkl", "0\n1\n0\n0.5\n2.5\n2\n0\n0.2 0.2 0.2 0.2 0.1 0.05 0.03 0.02\n1\n1\n40\n"},
      // mem data set of a compound with negative scattering lengths, ZSPA with
      // the multiplier of the data set.
      {"/x.mem", "1\n0\n0\n2\n0\n0\n0.1\n1\n2\n0\n\n1\n9\n"},
  };
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
  for (const Case& t : cases) {
    MEMData3D asked;
    const std::string name = dir_ + t.dataSet;
    std::FILE* in = Input(t.answers);
    std::FILE* out = std::tmpfile();
    asked.condition.AskConditions(asked, &name, in, out);
    std::fclose(in);
    std::fclose(out);
    ASSERT_EQ(asked.condition.saveConditions, 1) << t.dataSet;
    const std::string saved = OutputStem(name) + ".orva";
    EXPECT_EQ(asked.condition.conditionFileName, saved);

    MEMData3D read;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(read.condition.ReadConditionFile(saved, read)) << ReadText(saved);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // every line of its own is understood
    ExpectSameKeywordSettings(asked.condition, read.condition);
    // What does not come back: the bare numbers and LM_type.
    const MEMCondition defaults;
    EXPECT_EQ(read.condition.feedbackOption, defaults.feedbackOption);
    EXPECT_EQ(read.condition.epsFileOption, defaults.epsFileOption);
    EXPECT_EQ(read.condition.lambdaType, defaults.lambdaType);
  }
}

TEST_F(ConditionFiles, WrittenSettingsReadBack) {
  MEMData3D data;
  MEMCondition& c = data.condition;
  c.dataFileName = dir_ + "/x.ffo";
  c.fileType = 10;
  c.memIMode = 1;
  c.algorithm = 0;
  c.lambdaType = 0;
  c.SetInitialLambda(1.0 / 3.0);
  c.lambdaCoef = 1.0f / 7.0f;
  c.scio = 0.3f;
  c.weightD = 0.0;  // power type with exponent 0
  c.weightM = 1.25;
  c.sigmaCutoff = 2.0 / 3.0;
  c.deltaD = 0.002;
  c.epsilon = 2e-4;
  c.resolution = 0.123456789;
  c.restart = 1;
  c.usePrior = 1;
  c.maxCycles = 7;
  c.SetOutputFileNames();
  c.WriteConditionFile(data);
  const std::string text = ReadText(dir_ + "/x.orva");
  EXPECT_NE(text.find("\nperform MEM(I)\n"), std::string::npos);
  EXPECT_NE(text.find("\nweight_d power 0\n"), std::string::npos);
  EXPECT_NE(text.find("\nepsilon 0.0002\n"), std::string::npos);

  MEMData3D back;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(back.condition.ReadConditionFile(dir_ + "/x.orva", back));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ExpectSameKeywordSettings(c, back.condition);
  EXPECT_EQ(back.condition.resolution, c.resolution);
}

TEST_F(ConditionFiles, WriterLines) {
  struct Case {
    int fileType;
    int lambdaType;
    double resolution;
    float scio;
    std::string present;
    std::string absent;
  } cases[] = {
      {6, 1, 0.1, 0.25f, "\nlambda auto\n", "\nlambda 0"},
      {6, 2, 0.1, 1.0f, "\nlambda_coef 0.05\n", "\nlambda "},
      {6, 0, 0.1, 0.25f, "\nscale_sigma 2\n", "Mem_file_type"},
      {3, 1, 0.1, 1.0f, "\nMem_file_type 0\n\n# Optimization", "# Will you save a feedback"},
      {4, 1, 0.1, 1.0f, "\nMem_file_type 1\n", "\nresolution"},
      {5, 1, 0.2, 1.0f, "\n# resolution 0.200000\n", "\nresolution"},
      {6, 1, 0.0, 1.0f, "\n# resolution 0.000000\n", "\nresolution"},
      {6, 1, 0.5, 1.0f, "\nresolution 0.500000\n", "# resolution"},
      {11, 1, 0.5, 1.0f, "unobserved reflections).\n# 2. No.\n2\n\n# Optimization", "Mem_file_type"},
  };
  for (const Case& t : cases) {
    MEMData3D data;
    MEMCondition& c = data.condition;
    c.dataFileName = dir_ + "/x.y";
    c.fileType = t.fileType;
    c.algorithm = 0;
    c.lambdaType = t.lambdaType;
    c.resolution = t.resolution;
    c.scio = t.scio;
    c.feedbackOption = 2;
    c.WriteConditionFile(data);
    const std::string text = ReadText(dir_ + "/x.orva");
    EXPECT_NE(text.find(t.present), std::string::npos) << t.fileType << " " << t.present << "\n" << text;
    EXPECT_EQ(text.find(t.absent), std::string::npos) << t.fileType << " " << t.absent;
  }
}

TEST_F(ConditionFiles, WriteFailureIsReported) {
  MEMData3D data;
  data.condition.dataFileName = dir_ + "/missing/x.fcf";
  testing::internal::CaptureStdout();
  data.condition.WriteConditionFile(data);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to write in " + dir_ + "/missing/x.orva\n");
  // The reason, for the run's last line.
  EXPECT_EQ(data.condition.conditionFileError, ENOENT);
}

TEST_F(ConditionFiles, ElementsKeywordReadsItsLinesAndWritesBack) {
  ProgramDirectory = std::string(ORVA_BIN_DIR) + "/";
  MEMData3D data;
  ASSERT_TRUE(ReadOrva("perform MEM(I)\nelements 2\n  Na 4\n# between\n\nCl 4\nalgorithm 0\ndata a.hkl\n", data));
  ASSERT_EQ(data.elements.Size(), 2);
  EXPECT_STREQ(data.elements.Get<Element>(0)->label, "Na");
  EXPECT_EQ(data.elements.Get<Element>(0)->atomicNumber, 11);
  EXPECT_STREQ(data.elements.Get<Element>(1)->label, "Cl");
  EXPECT_EQ(data.elements.Get<Element>(1)->atomicNumber, 17);
  EXPECT_EQ(data.elementCounts, (std::vector<double>{4, 4}));
  EXPECT_EQ(data.condition.algorithm, 0);  // reading goes on after the element lines

  data.condition.dataFileName = dir_ + "/nacl.hkl";
  data.condition.fileType = 11;
  data.condition.SetOutputFileNames();
  data.condition.WriteConditionFile(data);
  MEMData3D back;
  ASSERT_TRUE(back.condition.ReadConditionFile(dir_ + "/nacl.orva", back));
  ASSERT_EQ(back.elements.Size(), 2);
  EXPECT_STREQ(back.elements.Get<Element>(1)->label, "Cl");
  EXPECT_EQ(back.elementCounts, data.elementCounts);
}

// An element list holds the elements its count gives, one per line: a
// list that ends before (at a keyword line, a line of something else, the
// end of the file), or a count that is none, ends the reading with a
// message that names the line.
TEST_F(ConditionFiles, ElementListsThatEndEarlyAreRefused) {
  ProgramDirectory = std::string(ORVA_BIN_DIR) + "/";
  const std::string file = dir_ + "/c.orva";
  struct Case {
    const char* text;
    std::string message;
  } cases[] = {
      {"elements 3\nNa 4\nmax_cycles 7\ndata b.mem\n",
       "Line 3 of " + file +
           ", element 2 of the 3 that elements gives: the element list ends at this keyword line, after 1 of its 3 "
           "elements:\nmax_cycles 7\n"},
      {"elements 2\n4\nmax_cycles 7\ndata b.mem\n",
       "Line 2 of " + file + ", element 1 of the 2 that elements gives: the number 4 has no element symbol:\n4\n"},
      {"elements 2\nO 8\nSi\nmax_cycles 7\ndata b.mem\n",
       "Line 3 of " + file + ", element 2 of the 2 that elements gives: \"Si\" has no number of atoms:\nSi\n"},
      {"max_cycles 7\ndata b.mem\nelements 3\nNa 4\n",
       file + " ends inside the element list: 1 of the 3 elements that elements gives were read.\n"},
      // Without a count the element lines would be taken for keywords.
      {"elements two\nNa 4\nCl 4\ndata b.mem\n",
       "Line 1 of " + file +
           ": elements needs the number of elements, then one element per line, but its value is \"two\":\n"
           "elements two\n"},
      {"elements\nNa 4\ndata b.mem\n",
       "Line 1 of " + file + ": elements needs the number of elements, then one element per line, but has no value:\n"
                             "elements\n"},
      {"elements -1\nNa 4\ndata b.mem\n",
       "Line 1 of " + file +
           ": elements needs the number of elements, then one element per line, but its value is \"-1\":\n"
           "elements -1\n"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.text);
    MEMData3D data;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ReadOrva(t.text, data));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, t.message);
  }
}

TEST_F(ConditionFiles, CellAndSpaceGroupKeywords) {
  symtest::LoadShippedDatabase();
  MEMData3D data;
  ASSERT_TRUE(ReadOrva("cell 5.1 6.2 7.3 90 101.5 90\nspace_group 14 2\ndata a.hkl\n", data));
  EXPECT_EQ(data.cell.number, 14);
  EXPECT_EQ(data.cell.setting, 2);
  EXPECT_EQ(data.cell.operators.Size(), 4);  // operators rebuilt for the setting
  EXPECT_FLOAT_EQ(data.cell.beta, 101.5f);

  // A pair outside the table, or parameters that form no cell, change nothing.
  ASSERT_TRUE(
      ReadOrva("space_group 14 2\nspace_group 14 99\nspace_group 231 1\ncell 5 6 -7 90 90 90\ndata a.hkl\n", data));
  EXPECT_EQ(data.cell.number, 14);
  EXPECT_EQ(data.cell.setting, 2);
  EXPECT_FLOAT_EQ(data.cell.c, 7.3f);

  // A number alone or a symbol waits for the data set's cell; a number and
  // setting after it stand instead.
  MEMData3D named;
  ASSERT_TRUE(ReadOrva("space_group P 1 21/n 1  # from the paper\ndata a.hkl\n", named));
  EXPECT_EQ(named.condition.spaceGroupName.kind, GroupName::kSymbol);
  EXPECT_EQ(named.condition.spaceGroupName.value, "P 1 21/n 1");
  EXPECT_EQ(named.cell.number, 1);
  EXPECT_TRUE(named.condition.spaceGroupGiven);
  ASSERT_TRUE(ReadOrva("space_group 14\nspace_group 15 1\ndata a.hkl\n", named));
  EXPECT_EQ(named.condition.spaceGroupName.value, "");
  EXPECT_EQ(named.cell.number, 15);

  // A value that names no group ends the reading: the run must not go on
  // in P 1.
  const std::string file = dir_ + "/c.orva";
  const struct {
    const char* line;
    std::string message;
  } refused[] = {
      {"space_group 231", "space_group 231 names no space group of the database: group numbers run from 1 to 230:\n"},
      {"space_group P 21/q", "space_group 'P 21/q' names no space group of the database: symbols are written such as"},
      {"space_group 14 1 2",
       "space_group needs the group's number and setting (14 2), its number alone (14, the standard setting) or its "
       "Hermann-Mauguin symbol (P 1 21/n 1):\nspace_group 14 1 2\n"},
      {"space_group", "space_group needs the group's number and setting"},
  };
  for (const auto& t : refused) {
    SCOPED_TRACE(t.line);
    MEMData3D data2;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ReadOrva(std::string("data a.hkl\n") + t.line + "\n", data2));
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Line 2 of " + file + ": " + t.message, 0), 0u);
  }

  // The writer gives hkl data its cell and group, and they read back.
  data.condition.dataFileName = dir_ + "/x.hkl";
  data.condition.fileType = 11;
  data.condition.SetOutputFileNames();
  data.condition.WriteConditionFile(data);
  MEMData3D back;
  ASSERT_TRUE(back.condition.ReadConditionFile(dir_ + "/x.orva", back));
  EXPECT_EQ(back.cell.number, 14);
  EXPECT_EQ(back.cell.setting, 2);
  for (float p : {back.cell.a, back.cell.b, back.cell.c, back.cell.alpha, back.cell.beta, back.cell.gamma})
    EXPECT_GT(p, 0.0f);
  EXPECT_EQ(back.cell.a, data.cell.a);
  EXPECT_EQ(back.cell.beta, data.cell.beta);
}
