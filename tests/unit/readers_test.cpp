// Data-set reading: the zbq header, the mem/mep and fos data sets, the
// dispatch and the preparation of the reflection list.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crystal/element.h"
#include "crystal/paths.h"
#include "crystal/reflection.h"
#include "crystal/symop.h"
#include "mem/input/messages.h"
#include "mem/input/readers.h"
#include "mem/memdata.h"
#include "common/nacl_mep.h"
#include "unit/readers_fixture.h"
#include "unit/symmetry_fixture.h"

namespace {

using namespace readers_fixture;

std::string Fixture(const std::string& name) { return std::string(ORVA_SOURCE_DIR) + "/tests/fixtures/readers/" + name; }

class Readers : public ReaderTest {};

std::vector<Hkl> IndicesOf(const MEMData& d, int first, int count) {
  std::vector<Hkl> v;
  for (int i = first; i < first + count; ++i) v.push_back(Indices(R(d, i)));
  return v;
}

// The counts describe the list; observed reflections have a usable inverse
// uncertainty, listed unobserved ones none.
void ExpectConsistent(const MEMData& d) {
  EXPECT_EQ(d.nForbidden + d.nIsolated + d.nGroupedRefl + d.nUnobserved, d.reflections.Size());
  EXPECT_EQ(static_cast<int>(d.groupMemberCount.size()), d.nGroups);
  int members = 0;
  for (int m : d.groupMemberCount) {
    EXPECT_GT(m, 0);
    members += m;
  }
  EXPECT_EQ(members, d.nGroupedRefl);
  for (int i = d.nForbidden; i < d.ObservedCount(); ++i) {
    EXPECT_TRUE(std::isfinite(R(d, i).invSigma) && R(d, i).invSigma > 0.0) << i;
  }
  for (int g = 0; g < d.nGroups; ++g) EXPECT_TRUE(std::isfinite(d.groupInvSigma[g]) && d.groupInvSigma[g] > 0.0);
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

}  // namespace

// ------------------------------------------------------------------ mem

TEST_F(Readers, MemDataSetPartsValuesAndSymmetry) {
  MEMData3D d;
  d.condition.scio = 0.25f;  // sqrt(E) = 0.5
  ASSERT_TRUE(Read(d, Fixture("nacl.mem"), kFileMem));
  ExpectConsistent(d);
  EXPECT_STREQ(d.title, "NaCl test (mem, MEM(F))");
  EXPECT_FLOAT_EQ(d.cell.a, 5.6411f);
  EXPECT_EQ(d.cell.number, 225);
  EXPECT_EQ(d.grid[0], 48);
  EXPECT_EQ(d.grid[2], 48);
  EXPECT_EQ(d.f000[0], 112.0);
  EXPECT_EQ(d.condition.lambda, 0.0005);
  EXPECT_EQ(d.condition.initialLambda, 0.0005);
  EXPECT_NEAR(d.voxelVolume, std::pow(5.6411, 3) / (48.0 * 48 * 48), 1e-9);

  // Order: isolated, grouped, unobserved, each in file order.
  EXPECT_EQ(d.nForbidden, 0);
  EXPECT_EQ(d.nIsolated, 3);
  EXPECT_EQ(d.nGroupedRefl, 2);
  EXPECT_EQ(d.nUnobserved, 2);
  EXPECT_EQ(IndicesOf(d, 0, 7),
            (std::vector<Hkl>{{1, 1, 1}, {2, 0, 0}, {2, 2, 0}, {3, 1, 1}, {2, 2, 2}, {4, 0, 0}, {3, 3, 1}}));
  // invSigma = sqrt(E) / sigma; w from the seventh column, 1 by default.
  EXPECT_DOUBLE_EQ(R(d, 0).invSigma, 0.5 / 0.2);
  EXPECT_DOUBLE_EQ(R(d, 1).invSigma, 0.5 / 0.3);
  EXPECT_EQ(R(d, 0).weight, 1.0);
  EXPECT_EQ(R(d, 1).weight, 2.5);
  EXPECT_EQ(R(d, 2).fObsR, 15.2);
  // The group: its value and uncertainty from the first member line, which
  // the second member shares.
  ASSERT_EQ(d.nGroups, 1);
  EXPECT_EQ(d.groupMemberCount[0], 2);
  EXPECT_EQ(d.groupFobs[0], 8.0);
  EXPECT_DOUBLE_EQ(d.groupInvSigma[0], 0.5 / 0.15);
  EXPECT_EQ(R(d, 3).fObsR, 0.0);
  EXPECT_DOUBLE_EQ(R(d, 4).invSigma, 0.5 / 0.15);
  EXPECT_EQ(R(d, 5).invSigma, 0.0);
  EXPECT_EQ(R(d, 6).weight, 1.0);
  EXPECT_EQ(d.groupMultiplicity, std::vector<int>{0});

  // F m -3 m: multiplicities of the cubic forms, real structure factors,
  // four centring translations.
  const int multiplicity[7] = {8, 6, 12, 24, 8, 6, 24};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(R(d, i).Multiplicity(), multiplicity[i]) << i;
  EXPECT_EQ(d.fRealFactor, 2);
  EXPECT_EQ(d.centringMultiplicity, 4);
  EXPECT_EQ(d.condition.memIMode, 0);
}

TEST_F(Readers, MemF000LineByType) {
  const std::string base = ReadText(Fixture("nacl.mem"));
  struct Case {
    const char* line;
    int type;
    int typeAfter;
    double f000[2];
    double lambda;  // 0.3 = unchanged
    bool wilson;
  } cases[] = {
      {"112.0", kFileMem, kFileMem, {112.0, 0.0}, 0.3, false},
      {"112.0 0.002", kFileMem, kFileMem, {112.0, 0.0}, 0.002, false},
      {"112.0 0", kFileMem, kFileMem, {112.0, 0.0}, 0.3, false},
      {"112.0 4.5 0.002", kFileMemNegative, kFileMemNegative, {112.0, 4.5}, 0.002, false},
      // mep: numbers make it type 4 (no Wilson plot), a composition keeps 8.
      {"112.0 4.5 0.002", kFileMep, kFileMemNegative, {112.0, 4.5}, 0.002, false},
      {"Na 4, Cl 4", kFileMep, kFileMep, {0.0, 0.0}, 0.3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string path = Write(c.type == kFileMep ? "x.mep" : "x.mem", Replace(base, "112.0 0.0005", c.line));
    MEMData3D d;
    d.condition.SetInitialLambda(0.3);
    std::string out;
    ASSERT_TRUE(Read(d, path, c.type, &out));
    ExpectConsistent(d);
    EXPECT_EQ(d.condition.fileType, c.typeAfter);
    EXPECT_EQ(d.condition.lambda, c.lambda);
    EXPECT_EQ(d.condition.initialLambda, c.lambda);
    EXPECT_EQ(d.condition.memIMode, c.type == kFileMep ? 1 : 0);
    EXPECT_EQ(out.find("scale=") != std::string::npos, c.wilson) << out;
    if (c.wilson) {
      // The composition, printed one piece per line; the Wilson plot sets
      // F000+ to the square of the electrons in the cell.
      EXPECT_NE(out.find("Na 4\nCl 4\n"), std::string::npos) << out;
      ASSERT_EQ(d.elements.Size(), 2);
      EXPECT_STREQ(d.elements.Get<Element>(0)->label, "Na");
      EXPECT_STREQ(d.elements.Get<Element>(1)->label, "Cl");
      EXPECT_EQ(d.elementCounts, (std::vector<double>{4.0, 4.0}));
      EXPECT_EQ(d.f000[0], std::pow(4.0 * 11 + 4.0 * 17, 2));
      EXPECT_NE(out.find(" Opt=1 cycle=1000 q=12544.000000\n"), std::string::npos) << out;
    } else {
      EXPECT_EQ(d.f000[0], c.f000[0]);
      EXPECT_EQ(d.f000[1], c.f000[1]);
    }
  }
}

// Fields of the width %5d%5d%5d%10.3f%10.3f%10.3f, comment lines between the
// groups, a sixth column (multiplicity) on a group's first member line.
TEST_F(Readers, FixedColumnDataSet) {
  MEMData3D d;
  d.condition.SetInitialLambda(0.5);
  ASSERT_TRUE(Read(d, Fixture("fixed_columns.mem"), kFileMem));
  ExpectConsistent(d);
  EXPECT_STREQ(d.title, "NaCl, fixed columns");
  EXPECT_EQ(d.cell.number, 225);
  EXPECT_EQ(d.f000[0], 112.0);
  EXPECT_EQ(d.condition.lambda, 0.001);
  EXPECT_EQ(d.nIsolated, 4);
  EXPECT_EQ(d.nGroups, 2);
  EXPECT_EQ(d.nGroupedRefl, 4);
  EXPECT_EQ(d.nUnobserved, 1);
  EXPECT_EQ(IndicesOf(d, 0, 9), (std::vector<Hkl>{{1, 1, 1},
                                                  {2, 0, 0},
                                                  {2, 2, 0},
                                                  {3, 1, 1},
                                                  {5, 1, 1},
                                                  {3, 3, 3},
                                                  {6, 0, 0},
                                                  {4, 4, 2},
                                                  {6, 2, 0}}));
  EXPECT_EQ(R(d, 3).fObsR, 8.04);
  EXPECT_DOUBLE_EQ(R(d, 3).invSigma, 1.0 / 0.17);
  EXPECT_EQ(d.groupFobs[0], 4.12);
  EXPECT_DOUBLE_EQ(d.groupInvSigma[0], 1.0 / 0.09);
  EXPECT_EQ(d.groupFobs[1], 3.51);
  EXPECT_DOUBLE_EQ(R(d, 7).invSigma, 1.0 / 0.08);
  // The members of a group have the same d.
  EXPECT_NEAR(R(d, 4).invD, R(d, 5).invD, 1e-12);
}

// A file that ends early is read up to its end, and no line twice.
TEST_F(Readers, TruncatedFilesKeepWhatWasRead) {
  {
    MEMData3D d;
    std::string out;
    ASSERT_TRUE(Read(d, Fixture("truncated.mem"), kFileMem, &out));
    ExpectConsistent(d);
    EXPECT_NE(out.find("ends inside the list of isolated reflections: 3 of 5 lines"), std::string::npos) << out;
    EXPECT_EQ(IndicesOf(d, 0, d.reflections.Size()), (std::vector<Hkl>{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}));
    EXPECT_EQ(d.nIsolated, 3);
    EXPECT_EQ(d.nGroups, 0);
  }
  {
    MEMData3D d;
    ASSERT_TRUE(Read(d, Fixture("ends_after_isolated.mem"), kFileMem));
    ExpectConsistent(d);
    EXPECT_EQ(d.nIsolated, 2);
    EXPECT_EQ(d.nGroups, 0);
    EXPECT_EQ(d.nUnobserved, 0);
    EXPECT_EQ(d.reflections.Size(), 2);
  }
  {
    // A last line without a line end is read.
    const std::string text = ReadText(Fixture("ends_after_isolated.mem"));
    MEMData3D d;
    ASSERT_TRUE(Read(d, Write("x.mem", text.substr(0, text.size() - 1)), kFileMem));
    EXPECT_EQ(d.nIsolated, 2);
    EXPECT_EQ(Indices(R(d, 1)), (Hkl{0, 1, 0}));
  }
}

// Short lines are skipped and not counted; sigma <= 0 and groups without a
// usable value go to the unobserved reflections; empty groups are dropped.
TEST_F(Readers, ShortLinesAndUnusableUncertainties) {
  MEMData3D d;
  std::string out;
  ASSERT_TRUE(Read(d, Fixture("short_lines.mem"), kFileMem, &out));
  ExpectConsistent(d);
  EXPECT_NE(out.find("3 reflection lines could not be read and were skipped; the first, line 8, reads:\n0 1 0 10 0\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("1 groups without members were dropped."), std::string::npos) << out;
  EXPECT_NE(out.find("5 reflections without a usable uncertainty or group value are taken as unobserved."),
            std::string::npos)
      << out;
  EXPECT_EQ(d.nIsolated, 2);
  EXPECT_EQ(d.nGroups, 1);
  EXPECT_EQ(d.nGroupedRefl, 2);
  EXPECT_EQ(d.nUnobserved, 6);
  EXPECT_EQ(IndicesOf(d, 0, d.reflections.Size()), (std::vector<Hkl>{{1, 0, 0},
                                                                     {1, 0, 1},
                                                                     {1, 1, 1},
                                                                     {2, 1, 1},
                                                                     {0, 0, 1},
                                                                     {1, 1, 0},
                                                                     {0, 1, 1},
                                                                     {1, 2, 0},
                                                                     {2, 2, 1},
                                                                     {3, 0, 0}}));
  EXPECT_EQ(R(d, 1).weight, 2.0);
  EXPECT_EQ(d.groupFobs[0], 5.0);
  EXPECT_DOUBLE_EQ(d.groupInvSigma[0], 1.0 / 0.2);
  // A demoted observation keeps its values but no inverse uncertainty.
  EXPECT_EQ(R(d, 4).fObsR, 10.0);
  for (int i = 4; i < 10; ++i) EXPECT_EQ(R(d, i).invSigma, 0.0) << i;
}

// Listed reflections absent in the group leave the list; the parts and
// groups are counted anew, and a group with no member left goes with its
// value.
TEST_F(Readers, AbsentReflectionsAreRemovedWithTheirCounts) {
  MEMData3D d;
  std::string out;
  ASSERT_TRUE(Read(d, Fixture("absent.mem"), kFileMem, &out));
  ExpectConsistent(d);
  EXPECT_NE(out.find("6 systematically absent reflections were removed"), std::string::npos) << out;
  // P 21/c (b unique): h 0 l with l odd and 0 k 0 with k odd are absent.
  for (int i = 0; i < d.reflections.Size(); ++i) {
    const Hkl h = Indices(R(d, i));
    EXPECT_FALSE(h[1] == 0 && h[2] % 2 != 0) << h[0] << h[1] << h[2];
    EXPECT_FALSE(h[0] == 0 && h[2] == 0 && h[1] % 2 != 0) << h[0] << h[1] << h[2];
  }
  EXPECT_EQ(IndicesOf(d, 0, d.reflections.Size()),
            (std::vector<Hkl>{{1, 1, 1}, {2, 0, 0}, {1, 2, 1}, {2, 1, 1}, {3, 1, 2}}));
  EXPECT_EQ(d.nIsolated, 2);
  EXPECT_EQ(d.groupMemberCount, (std::vector<int>{1, 1}));
  EXPECT_EQ(d.groupFobs[0], 6.0);
  EXPECT_EQ(d.groupFobs[1], 8.0);
  EXPECT_DOUBLE_EQ(d.groupInvSigma[1], 1.0 / 0.2);
  EXPECT_EQ(d.nUnobserved, 1);
  // The derived grid holds the 2_1 and c translations.
  EXPECT_EQ(d.grid[1] % 2, 0);
  EXPECT_EQ(d.grid[2] % 2, 0);
  EXPECT_EQ(d.fRealFactor, 2);
  EXPECT_EQ(d.centringMultiplicity, 1);
}

// A sink set for the readers' messages takes their remarks, in order, and
// standard output gets none of them; clearing it restores standard output.
TEST_F(Readers, RemarksGoToTheMessageSink) {
  std::string collected;
  ReaderMessageSink previous = SetReaderMessageSink([&](const std::string& text) { collected += text; });
  MEMData3D d;
  std::string out;
  const bool read = Read(d, Fixture("absent.mem"), kFileMem, &out);
  SetReaderMessageSink(previous);
  ASSERT_TRUE(read);
  EXPECT_TRUE(Has(collected, "6 systematically absent reflections were removed from the data set.\n")) << collected;
  EXPECT_FALSE(Has(out, "systematically absent")) << out;

  MEMData3D e;
  ASSERT_TRUE(Read(e, Fixture("absent.mem"), kFileMem, &out));
  EXPECT_TRUE(Has(out, "6 systematically absent reflections were removed from the data set.\n")) << out;
}

TEST_F(Readers, CountsAreReadAsCIntegers) {
  // "%i": 010 is eight, 0x2 is two.
  std::string text = "t\n5 5 5 90 90 90\nx\n1 1 8 8 8\n50 0\n010\n";
  for (int h = 1; h <= 8; ++h) text += std::to_string(h) + " 0 0 10 0 0.5\n";
  text += "0\n0x2\n1 1 1\n2 1 1\n";
  MEMData3D d;
  ASSERT_TRUE(Read(d, Write("x.mem", text), kFileMem));
  EXPECT_EQ(d.nIsolated, 8);
  EXPECT_EQ(d.nUnobserved, 2);
}

// A count line holds one whole number and nothing else; any other line
// there fails the reading and is named. A count smaller than its list is
// caught when the list's next line arrives as the following count.
TEST_F(Readers, CountLinesHoldOneWholeNumber) {
  const std::string mem = ReadText(Fixture("nacl.mem"));
  const std::string fos = ReadText(Fixture("nacl.fos"));
  struct Case {
    const char* name;
    std::string text;
    int type;
    std::string line;  // the line named in the message
  } cases[] = {
      {"isolated count with a tail", Replace(mem, "\n3\n1 1 1", "\n15x3\n1 1 1"), kFileMem, "Line 6 of"},
      {"count smaller than its list", Replace(mem, "\n3\n1 1 1", "\n2\n1 1 1"), kFileMem,
       "Line 9 of %s should hold one count, but reads:\n2 2 0 15.2 0.0 0.25\n"},
      {"member count that does not scan", Replace(mem, "\n1\n2\n3 1 1", "\n1\nnone\n3 1 1"), kFileMem,
       "Line 11 of"},
      {"unobserved count with a second number", Replace(mem, "\n2\n4 0 0", "\n2 2\n4 0 0"), kFileMem,
       "Line 14 of"},
      {"group count as a real number", Replace(fos, "\n1\n2\n3 1 1", "\n1.0\n2\n3 1 1"), kFileFos,
       "Line 11 of"},
      {"count beyond the int range", Replace(fos, "\n3\n1 1 1", "\n4294967299\n1 1 1"), kFileFos, "Line 7 of"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.text, c.type == kFileMem ? mem : fos);
    const std::string path = Write(c.type == kFileMem ? "x.mem" : "x.fos", c.text);
    MEMData3D d;
    std::string out;
    EXPECT_FALSE(Read(d, path, c.type, &out));
    char expected[512];
    std::snprintf(expected, sizeof expected, c.line.c_str(), path.c_str());
    EXPECT_NE(out.find(expected), std::string::npos) << out;
  }
  int n = -1;
  for (const char* good : {"3", " 010 ", "0x2\t", "+4", "-1"}) EXPECT_TRUE(ScanCountLine(good, &n)) << good;
  EXPECT_EQ(n, -1);
  for (const char* bad : {"", "x", "08", "3 4", "3.0", "2147483648", "1e3"})
    EXPECT_FALSE(ScanCountLine(bad, &n)) << bad;
}

// A grid given in full is kept; none, or only part of one, is derived from
// the resolution with the group's translations.
TEST_F(Readers, GridFromTheResolution) {
  const std::string base = ReadText(Fixture("nacl.mem"));
  for (const char* line : {"225 1", "225 1 0 0 0", "225 1 48", "225 1 48 48 -1"}) {
    SCOPED_TRACE(line);
    MEMData3D d;
    d.condition.resolution = 0.25;
    ASSERT_TRUE(Read(d, Write("x.mem", Replace(base, "225 1 48 48 48", line)), kFileMem));
    // a / d = 22.6; the 1/4 translations of F m -3 m need a factor 4: 6 x 4.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(d.grid[k], 24);
    EXPECT_NEAR(d.voxelVolume, std::pow(5.6411, 3) / (24.0 * 24 * 24), 1e-9);
  }
  MEMData3D d;
  d.condition.resolution = 0.0;
  std::string out;
  EXPECT_FALSE(Read(d, Write("x.mem", Replace(base, "225 1 48 48 48", "225 1")), kFileMem, &out));
  EXPECT_NE(out.find("gives no grid and the resolution"), std::string::npos) << out;
}

TEST_F(Readers, UnreadableDataSetsFail) {
  const std::string base = ReadText(Fixture("nacl.mem"));
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {"title only\n", "no observed reflection"},
      {Replace(base, "5.6411 5.6411 5.6411 90 90 90", "5.6411 5.6411"), "cell parameters"},
      {Replace(base, "5.6411 5.6411 5.6411 90 90 90", "5.6411 5.6411 5.6411 90 190 90"), "cell parameters"},
      // Every observation unusable: E = 0 below.
      {base, "no observed reflection"},
      // More voxels than 64 bits count: refused by the run-size check.
      {Replace(base, "225 1 48 48 48", "225 1 2147483647 2147483647 3"),
       "The grid 2147483647 x 2147483647 x 3 (1.384e+19 voxels) is too large"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    MEMData3D d;
    if (i == 3) d.condition.scio = 0.0f;
    std::string out;
    EXPECT_FALSE(Read(d, Write("x.mem", cases[i].text), kFileMem, &out));
    EXPECT_NE(out.find(cases[i].message), std::string::npos) << out;
  }
  // Only absent reflections observed.
  MEMData3D d;
  std::string out;
  EXPECT_FALSE(
      Read(d, Write("x.mem", "t\n5 6 7 90 100 90\nx\n14 1 8 8 8\n10 0\n1\n0 1 0 1 0 1\n0\n0\n"), kFileMem, &out));
  EXPECT_NE(out.find("no observed reflection that is not systematically absent"), std::string::npos) << out;
  // A space group that is not in the database leaves the cell's group.
  MEMData3D e;
  ASSERT_TRUE(Read(e, Write("x.mem", Replace(base, "225 1 48 48 48", "225 9 48 48 48")), kFileMem, &out));
  EXPECT_NE(out.find("Space group 225 setting 9 is not in the space-group database"), std::string::npos) << out;
  EXPECT_EQ(e.cell.number, 1);
}

TEST_F(Readers, MissingFileIsReportedWithoutAWait) {
  std::FILE* saved = std::freopen("/dev/null", "r", stdin);
  ASSERT_NE(saved, nullptr);
  for (int type : {kFileMem, kFileFos}) {
    MEMData3D d;
    std::string out;
    const std::string path = dir_.Dir() + "missing.x";
    EXPECT_FALSE(Read(d, path, type, &out));
    EXPECT_EQ(out, "Input file could not be opened.\n" + path + "\n");
  }
  MEMData3D d;
  EXPECT_FALSE(Read(d, dir_.Dir(), kFileMem));  // a directory is no data set
  // A name of no data-set type is said to be one (a zbq header may name
  // it); the codes of no reader are not reached by any name.
  for (int type : {-1, 0, 1, 9, 12}) {
    MEMData3D e;
    std::string out;
    EXPECT_FALSE(Read(e, Fixture("nacl.mem"), type, &out)) << type;
    EXPECT_EQ(out, type == -1 ? "The file type is not supported:\n" + Fixture("nacl.mem") + "\n" : "");
  }
}

// ------------------------------------------------------------------ fos

TEST_F(Readers, FosDataSet) {
  MEMData3D d;
  std::string out;
  ASSERT_TRUE(Read(d, Fixture("nacl.fos"), kFileFos, &out));
  ExpectConsistent(d);
  // The grid comes first on line 4.
  EXPECT_EQ(d.grid[0], 48);
  EXPECT_EQ(d.grid[1], 48);
  EXPECT_EQ(d.grid[2], 60);
  EXPECT_EQ(d.cell.number, 225);
  EXPECT_EQ(d.f000[0], 112.0);
  EXPECT_EQ(d.f000[1], 3.0);
  EXPECT_EQ(d.condition.lambda, 0.0005);
  EXPECT_EQ(d.nIsolated, 3);
  EXPECT_EQ(d.nGroups, 1);
  EXPECT_EQ(d.nUnobserved, 1);
  // invSigma = sqrt(E Io + D) / (0.5 sigma_I) with D = q^2 / p^2 = 0.25,
  // the root in single precision.
  const float D = 1.0f * 1.0f / (2.0f * 2.0f);
  EXPECT_DOUBLE_EQ(R(d, 0).invSigma, static_cast<double>(std::sqrt(110.3f + D)) / (0.5 * 0.4f));
  EXPECT_NEAR(R(d, 0).invSigma, 52.571, 1e-3);
  EXPECT_DOUBLE_EQ(R(d, 1).invSigma, static_cast<double>(std::sqrt(404.0f + D)) / (0.5 * 1.6f));
  EXPECT_EQ(R(d, 1).weight, 1.5);
  EXPECT_EQ(R(d, 0).weight, 1.0);
  EXPECT_EQ(R(d, 0).fObsR, static_cast<double>(10.5f));
  // Io = 0: the caution line, and the reflection is stored with sqrt(D).
  EXPECT_NE(out.find("Caution! Io is too small (< 1.0e-16). Io( 2  2  0)=0.000000E+00\n"), std::string::npos)
      << out;
  EXPECT_EQ(Indices(R(d, 2)), (Hkl{2, 2, 0}));
  EXPECT_DOUBLE_EQ(R(d, 2).invSigma, 0.5 / (0.5 * 0.5));
  // Groups: 1 / sigma without E, in single precision.
  EXPECT_EQ(d.groupFobs[0], 8.0);
  EXPECT_EQ(d.groupInvSigma[0], static_cast<double>(1.0f / 0.15f));
  EXPECT_EQ(R(d, 4).invSigma, static_cast<double>(1.0f / 0.15f));
}

TEST_F(Readers, FosWithoutD) {
  // D = 0 makes Io = 0 an observation without uncertainty.
  std::string text = ReadText(Fixture("nacl.fos"));
  text = Replace(text, "2.0 1.0", "1 0");
  text = Replace(text, "1\n2\n3 1 1 8.0 0.15\n2 2 2\n", "1\n1\n3 1 1 8.0 0.15\n");
  MEMData3D d;
  std::string out;
  ASSERT_TRUE(Read(d, Write("x.fos", text), kFileFos, &out));
  ExpectConsistent(d);
  EXPECT_EQ(d.nIsolated, 2);
  EXPECT_EQ(d.nGroups, 1);
  EXPECT_EQ(d.nGroupedRefl, 1);
  EXPECT_EQ(d.nUnobserved, 2);
  EXPECT_EQ(Indices(R(d, 3)), (Hkl{2, 2, 0}));
  EXPECT_DOUBLE_EQ(R(d, 0).invSigma, static_cast<double>(std::sqrt(110.3f)) / (0.5 * 0.4f));
}

// ------------------------------------------------------------------ dispatch

TEST_F(Readers, CentringMultiplicityAndRealFactors) {
  struct Case {
    const char* group;
    const char* cell;
    int centring;
    int real;
  } cases[] = {
      {"166 1", "5 5 12 90 90 120", 3, 2},  // R -3 m, hexagonal axes
      {"166 2", "5 5 5 80 80 80", 1, 2},    // R -3 m, rhombohedral axes
      {"12 1", "5 6 7 90 100 90", 2, 2},    // C 2/m
      {"23 1", "5 6 7 90 90 90", 2, 1},     // I 2 2 2
      {"4 1", "5 6 7 90 100 90", 1, 1},     // P 21
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    const std::string text = std::string("t\n") + c.cell + "\nx\n" + c.group +
                             " 12 12 12\n10 0\n2\n2 2 0 3 4 0.5\n1 1 0 3 4 0.5\n0\n0\n";
    MEMData3D d;
    ASSERT_TRUE(Read(d, Write("x.mem", text), kFileMem));
    EXPECT_EQ(d.centringMultiplicity, c.centring);
    EXPECT_EQ(d.fRealFactor, c.real);
    // B is kept only where the structure factors are complex.
    EXPECT_EQ(R(d, 0).fObsI, c.real == 2 ? 0.0 : 4.0);
  }
}

// ------------------------------------------------------------------ MEM(I)

namespace {

// The representative of a reflection's orbit under 2/m (b unique).
Hkl Orbit2m(const Hkl& h) {
  const Hkl images[4] = {h, {-h[0], h[1], -h[2]}, {-h[0], -h[1], -h[2]}, {h[0], -h[1], h[2]}};
  return *std::min_element(std::begin(images), std::end(images));
}

// Orbits under P 2/m of the list's part [first, first + count).
std::set<Hkl> Orbits(const MEMData& d, int first, int count) {
  std::set<Hkl> s;
  for (int i = first; i < first + count; ++i) s.insert(Orbit2m(Indices(R(d, i))));
  return s;
}

bool Disjoint(const std::set<Hkl>& a, const std::set<Hkl>& b) {
  for (const Hkl& h : a)
    if (b.count(h)) return false;
  return true;
}

// The preparation of a P 21/c data set on an 8 x 8 x 8 grid against the
// orbits of the index box |h|, |k|, |l| <= 3, counted here directly.
void CheckP21cPreparation(const MEMData& d, int listed, int listedUnobserved) {
  std::set<Hkl> all, absent;
  for (int h = -3; h <= 3; ++h)
    for (int k = -3; k <= 3; ++k)
      for (int l = -3; l <= 3; ++l) {
        if (h == 0 && k == 0 && l == 0) continue;
        const Hkl o = Orbit2m({h, k, l});
        all.insert(o);
        if ((k == 0 && l % 2 != 0) || (h == 0 && l == 0 && k % 2 != 0)) absent.insert(o);
      }
  ASSERT_EQ(all.size(), 99u);
  ASSERT_EQ(absent.size(), 16u);

  EXPECT_EQ(d.nForbidden + d.nIsolated + d.nGroupedRefl + d.nUnobserved, d.reflections.Size());
  const int generatedFirst = d.nForbidden + listed;
  const int generated = d.reflections.Size() - generatedFirst;
  EXPECT_EQ(d.nUnobserved, listedUnobserved + generated);
  const std::set<Hkl> F = Orbits(d, 0, d.nForbidden);
  const std::set<Hkl> data = Orbits(d, d.nForbidden, listed);
  const std::set<Hkl> G = Orbits(d, generatedFirst, generated);
  EXPECT_EQ(static_cast<int>(F.size()), d.nForbidden);
  EXPECT_EQ(static_cast<int>(G.size()), generated);
  EXPECT_TRUE(Disjoint(F, data));
  EXPECT_TRUE(Disjoint(F, G));
  EXPECT_TRUE(Disjoint(data, G));
  std::set<Hkl> expectedF;
  for (const Hkl& o : absent)
    if (!data.count(o)) expectedF.insert(o);
  EXPECT_EQ(F, expectedF);
  std::set<Hkl> everything = F;
  everything.insert(data.begin(), data.end());
  everything.insert(G.begin(), G.end());
  EXPECT_EQ(everything, all);
  // Generated reflections in ascending 1/d, inside the limits n/2 - 1.
  for (int i = generatedFirst; i < d.reflections.Size(); ++i) {
    for (int k = 0; k < 3; ++k) EXPECT_LE(std::abs(R(d, i).Index(k)), 3);
    if (i > generatedFirst) {
      EXPECT_LE(R(d, i - 1).invD, R(d, i).invD);
    }
    EXPECT_EQ(R(d, i).invSigma, 0.0);
    EXPECT_EQ(R(d, i).weight, 1.0);
  }
  // Every reflection has the equivalents of the Patterson group (P 2/m
  // holds the inversion) or, generated ones, of the crystal's group with
  // the same count.
  for (int i = 0; i < d.reflections.Size(); ++i) EXPECT_EQ(R(d, i).flags & kFriedelApart, 0) << i;
}

}  // namespace

TEST_F(Readers, PattersonPreparationOfP21c) {
  MEMData3D d;
  std::string out;
  ASSERT_TRUE(Read(d, Fixture("p21c.mep"), kFileMep, &out));
  EXPECT_EQ(d.condition.memIMode, 1);
  EXPECT_EQ(d.condition.fileType, kFileMep);
  EXPECT_EQ(d.cell.number, 10);  // P 2/m
  EXPECT_EQ(d.cell.setting, 1);
  EXPECT_EQ(d.crystalCell.number, 14);  // P 21/c
  EXPECT_EQ(d.crystalCell.operators.Size(), 4);
  EXPECT_EQ(d.nForbidden, 16);
  EXPECT_EQ(d.nIsolated, 6);
  EXPECT_EQ(d.nGroups, 1);
  EXPECT_EQ(d.nGroupedRefl, 2);
  CheckP21cPreparation(d, 6 + 2 + 1, 1);
  EXPECT_EQ(d.fRealFactor, 2);
  for (int i = 0; i < d.reflections.Size(); ++i) EXPECT_EQ(R(d, i).fObsI, 0.0);
  // The Wilson plot ran (mep data keep their scale).
  EXPECT_NE(out.find("scale="), std::string::npos) << out;
  EXPECT_EQ(R(d, d.nForbidden).fObsR, 120.0);
}

TEST_F(Readers, ListedForbiddenReflectionsStayData) {
  std::string text = ReadText(Fixture("p21c.mep"));
  text = Replace(text, "6\n1 1 0", "8\n0 1 0 30.0 0 2.0\n1 0 -1 25.0 0 2.0\n1 1 0");
  MEMData3D d;
  std::string out;
  ASSERT_TRUE(Read(d, Write("x.mep", text), kFileMep, &out));
  EXPECT_NE(out.find("2 reflections of the data set are absent in the crystal's space group."), std::string::npos)
      << out;
  EXPECT_EQ(d.nForbidden, 14);
  EXPECT_EQ(d.nIsolated, 8);
  EXPECT_EQ(Indices(R(d, d.nForbidden)), (Hkl{0, 1, 0}));
  CheckP21cPreparation(d, 8 + 2 + 1, 1);
}

// A group given by operators that match no database setting: here P 21/c
// with its origin moved. The Patterson group is still found, and the
// absences are those of P 21/c.
TEST_F(Readers, PattersonGroupOfACustomCell) {
  MEMData3D d;
  UnitCell p21c;
  ASSERT_TRUE(p21c.SetSpaceGroupChecked(14, 1));
  p21c.BuildOperators();
  const double shift[3] = {0.1, 0.2, 0.3};
  ObjList moved;
  for (int i = 0; i < p21c.operators.Size(); ++i) {
    const MatrixD& w = *p21c.operators.Get<MatrixD>(i);
    auto* m = new Matrix4D(w);
    for (int r = 0; r < 3; ++r) {
      double t = w(r, 3) - shift[r];
      for (int k = 0; k < 3; ++k) t += w(r, k) * shift[k];
      (*m)(r, 3) = t;
    }
    ReduceToUnitInterval3(*m);
    moved.Add(m);
  }
  d.cell.IdentifySpaceGroup(moved);
  ASSERT_STREQ(d.cell.symbol, "Custom");
  // Line 4 gives no group, so the custom group stays; the grid is set
  // beforehand, as a condition file would.
  const std::string mep = ReadText(Fixture("p21c.mep"));
  const std::string lists = mep.substr(mep.find("6\n1 1 0"));
  for (int k = 0; k < 3; ++k) d.grid[k] = 8;
  std::string out;
  ASSERT_TRUE(Read(d, Write("x.mep", "t\n5 6 7 90 100 90\nx\n-\nC 8, O 4\n" + lists), kFileMep, &out));
  EXPECT_EQ(d.cell.number, 10);
  EXPECT_STREQ(d.crystalCell.symbol, "Custom");
  EXPECT_EQ(d.centringMultiplicity, 1);
  EXPECT_EQ(d.nForbidden, 16);
  CheckP21cPreparation(d, 6 + 2 + 1, 1);

  // In MEM(F) a custom cell keeps its own centring, not that of the 'C' of
  // its symbol.
  MEMData3D f;
  f.cell.IdentifySpaceGroup(moved);
  for (int k = 0; k < 3; ++k) f.grid[k] = 8;
  ASSERT_TRUE(Read(f, Write("x.mem", "t\n5 6 7 90 100 90\nx\n-\n50 0\n" + lists), kFileMem));
  EXPECT_EQ(f.centringMultiplicity, 1);
  EXPECT_STREQ(f.cell.symbol, "Custom");
}

// A P 3 1 c crystal on a 12 x 12 x 12 grid (Patterson group P -3 1 m):
// against cctbx's classes of the index box |h|, |k|, |l| <= 5
// (tests/data/reflections/prepare_p31c.txt), the forbidden and the
// generated reflections are the orbits whose every equivalent lies in the
// box (h h l has -2h h l among them), so the grid's warning counts only the
// data's own reflections; and none is an orbit that the data list, also
// where a data reflection is the Friedel mate of the generated one's
// equivalents in P 3 1 c (1 1 0 of the data, 2 -1 0 generated).
TEST_F(Readers, HexagonalPreparationGeneratesOnlyOrbitsInsideTheGrid) {
  std::map<Hkl, char> kind;
  {
    std::ifstream in(std::string(ORVA_SOURCE_DIR) + "/tests/data/reflections/prepare_p31c.txt");
    std::string line;
    while (std::getline(in, line)) {
      Hkl h;
      char c = 0;
      if (line[0] != '#' && std::sscanf(line.c_str(), "%d %d %d %c", &h[0], &h[1], &h[2], &c) == 4) kind[h] = c;
    }
  }
  ASSERT_EQ(kind.size(), 11u * 11u * 11u - 1u);
  auto indicesOf = [&kind](char c) {
    std::set<Hkl> s;
    for (const auto& [h, k] : kind)
      if (k == c) s.insert(h);
    return s;
  };

  MEMData3D d;
  std::string out;
  ASSERT_TRUE(Read(d, Fixture("p31c.mep"), kFileMep, &out)) << out;
  ASSERT_EQ(d.cell.number, 162);
  ExpectConsistent(d);
  const int listed = 7;
  const int generatedFirst = d.nForbidden + listed;
  // Each forbidden reflection holds its orbit in the Patterson group, each
  // generated one its orbit in the crystal's group (the mates complete it).
  std::set<Hkl> forbidden, generated;
  for (int i = 0; i < d.reflections.Size(); ++i) {
    if (i >= d.nForbidden && i < generatedFirst) continue;
    const StructureFactor& r = R(d, i);
    for (int64_t e = 0; e < r.equivalents.Rows(); ++e) {
      const int32_t* q = r.equivalents.Row(e);
      const Hkl h{q[0], q[1], q[2]}, mate{-q[0], -q[1], -q[2]};
      if (i < d.nForbidden) {
        forbidden.insert(h);
      } else {
        generated.insert(h);
        generated.insert(mate);
      }
    }
  }
  EXPECT_EQ(forbidden, indicesOf('F'));
  EXPECT_EQ(generated, indicesOf('G'));
  // One reflection per orbit: the orbits' sizes add up to the indices.
  int64_t indicesF = 0, indicesG = 0;
  for (int i = 0; i < d.nForbidden; ++i) indicesF += R(d, i).equivalents.Rows();
  for (int i = generatedFirst; i < d.reflections.Size(); ++i) indicesG += R(d, i).Multiplicity();
  EXPECT_EQ(indicesF, static_cast<int64_t>(forbidden.size()));
  EXPECT_EQ(indicesG, static_cast<int64_t>(generated.size()));
  EXPECT_EQ(d.nUnobserved, 1 + d.reflections.Size() - generatedFirst);

  // The data lie inside half the grid: no warning.
  d.threadCount = 2;
  testing::internal::CaptureStdout();
  d.SetUpGridWithOperators(d.cell.operators);
  std::string grid = testing::internal::GetCapturedStdout();
  EXPECT_EQ(grid.find("Warning"), std::string::npos) << grid;

  // 4 4 0 has -8 4 0 among its equivalents: that one is counted, with the
  // grid that holds it.
  MEMData3D beyond;
  ASSERT_TRUE(Read(beyond, Write("x.mep", Replace(ReadText(Fixture("p31c.mep")), "6\n1 0 0", "7\n4 4 0 30.0 0 2.0\n1 0 0")),
                   kFileMep));
  beyond.threadCount = 2;
  testing::internal::CaptureStdout();
  beyond.SetUpGridWithOperators(beyond.cell.operators);
  grid = testing::internal::GetCapturedStdout();
  EXPECT_NE(grid.find("Warning: 1 observed reflections lie on or beyond half the grid (12 x 12 x 12).\nThe smallest "
                      "grid that holds them is 18 x 18 x 12.\n"),
            std::string::npos)
      << grid;
}

// ------------------------------------------------------------------ zbq

namespace {

const char* kHeader =
    "NaCl powder test\n"
    "5.6411 5.6411 5.6411 90 90 90\n"
    "225 1 0 0 0\n"
    "unused\n"
    "2\n"
    "Na 4\n"
    "Cl 4\n"
    "NAME\n"
    "1.5406\n"
    "I\n"
    "0.004\n"
    "0.001 1.5 0.5\n"
    "2.0\n"
    "0\n"
    "0.002\n"
    "unused\n"
    "300\n"
    "anything after the last line\n";

}  // namespace

TEST_F(Readers, ZbqHeaderNamesTheReflectionFileInItsDirectory) {
  ASSERT_EQ(mkdir((dir_.Dir() + "sub").c_str(), 0755), 0);
  const std::string path = Write("sub/x.zbq", Replace(kHeader, "NAME", "nacl.hkl"));
  MEMData3D d;
  testing::internal::CaptureStdout();
  ReadZbqHeader(d, path);
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  const MEMCondition& c = d.condition;
  EXPECT_EQ(c.dataFileName, dir_.Dir() + "sub/nacl.hkl");
  EXPECT_EQ(c.fileType, kFileHkl);
  EXPECT_EQ(c.outFileName, dir_.Dir() + "sub/nacl.out");
  EXPECT_EQ(c.memIMode, 1);
  EXPECT_STREQ(d.title, "NaCl powder test");
  EXPECT_EQ(d.cell.number, 225);
  EXPECT_FLOAT_EQ(d.cell.c, 5.6411f);
  EXPECT_EQ(d.grid[0], 0);
  ASSERT_EQ(d.elements.Size(), 2);
  EXPECT_EQ(d.elements.Get<Element>(1)->atomicNumber, 17);
  EXPECT_EQ(d.elementCounts, (std::vector<double>{4.0, 4.0}));
  const double cn[8] = {0.4, 0.4, 0.2, 0, 0, 0, 0, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(c.weightCn[i], cn[i]);
  EXPECT_EQ(c.wavelength, 1.5406);
  // Line 10 follows line 9.
  EXPECT_EQ(c.lambda, 0.001);
  EXPECT_EQ(c.initialLambda, 0.001);
  EXPECT_EQ(c.weightD, 1.5);
  EXPECT_EQ(c.weightM, 0.5);
  EXPECT_EQ(c.scio, 2.0f);
  EXPECT_EQ(c.deltaD, 0.002);
  EXPECT_EQ(c.maxCycles, 300);
  EXPECT_EQ(out, "nChem=2\nhkl file: " + dir_.Dir() +
                     "sub/nacl.hkl\nwave length: 1.5406\nintensities: I\nlambda1: 0.004\nSCIO: 2.0\n");
}

TEST_F(Readers, ZbqVariants) {
  {
    // Grouping flag 1 leaves deltaD; no composition gives K, F000+, F000-;
    // a name is cut at its first blank.
    std::string text = Replace(kHeader, "2\nNa 4\nCl 4\n", "0\n1.5 112 3\n");
    text = Replace(text, "0\n0.002\n", "1\n0.002\n");
    text = Replace(text, "NAME", "my data.fos");
    MEMData3D d;
    d.condition.deltaD = 0.7;
    testing::internal::CaptureStdout();
    const bool ok = d.ReadZbqFile(Write("x.zbq", text));
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok);
    EXPECT_EQ(d.condition.deltaD, 0.7);
    EXPECT_EQ(d.condition.scaleK, 1.5);
    EXPECT_EQ(d.f000[0], 112.0);
    EXPECT_EQ(d.f000[1], 3.0);
    EXPECT_EQ(d.condition.dataFileName, dir_.Dir() + "my");
    EXPECT_EQ(d.condition.fileType, kFileUnsupported);
  }
  {
    // A header that ends after naming its file is read as far as it goes.
    const std::string text = kHeader;
    MEMData3D d;
    testing::internal::CaptureStdout();
    const bool ok =
        d.ReadZbqFile(Write("x.zbq", Replace(text.substr(0, text.find("1.5406")), "NAME", "a.mem")));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok);
    EXPECT_EQ(d.condition.fileType, kFileMem);
    EXPECT_EQ(d.condition.maxCycles, 1000);
  }
}

TEST_F(Readers, ZbqThroughTheDispatchReadsTheNamedDataSet) {
  Write("nacl.mem", ReadText(Fixture("nacl.mem")));
  MEMData3D d;
  std::string out;
  ASSERT_TRUE(Read(d, Write("x.zbq", Replace(kHeader, "NAME", "nacl.mem")), kFileZbq, &out));
  ExpectConsistent(d);
  EXPECT_EQ(d.condition.fileType, kFileMem);
  EXPECT_EQ(d.condition.dataFileName, dir_.Dir() + "nacl.mem");
  EXPECT_EQ(d.condition.memIMode, 1);
  EXPECT_EQ(d.elements.Size(), 2);
  EXPECT_EQ(d.nIsolated, 3);
  // F m -3 m is its own Patterson group: nothing is forbidden, and the
  // rest of the index box is to be estimated.
  EXPECT_EQ(d.nForbidden, 0);
  EXPECT_GT(d.nUnobserved, 2);
  for (int i = 0; i < d.reflections.Size(); ++i) {
    const Hkl h = Indices(R(d, i));
    EXPECT_TRUE((h[0] - h[1]) % 2 == 0 && (h[1] - h[2]) % 2 == 0) << h[0] << h[1] << h[2];
  }
  // No Wilson plot for mem data.
  EXPECT_EQ(out.find("scale="), std::string::npos) << out;
}

TEST_F(Readers, UnreadableHeadersFail) {
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {"", nullptr},  // no file
      {"title\n5 5 5 90 90\n", "cell parameters"},
      {Replace(kHeader, "NAME\n1.5406\nI\n0.004\n0.001 1.5 0.5\n2.0\n0\n0.002\nunused\n300\nanything after the last line\n",
               ""),
       "ends before it names the reflection file"},
      {Replace(kHeader, "NAME", "other.zbq"), "which is not a reflection file"},
      {Replace(kHeader, "NAME", "c.orva"), "which is not a reflection file"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const std::string path = i == 0 ? dir_.Dir() + "none.zbq" : Write("x.zbq", cases[i].text);
    MEMData3D d;
    std::string out;
    EXPECT_FALSE(Read(d, path, kFileZbq, &out));
    EXPECT_NE(out.find(i == 0 ? "Input file could not be opened.\n" + path + "\n" : cases[i].message),
              std::string::npos)
        << out;
    // On the command line's route the file type stays unset.
    MEMData3D e;
    testing::internal::CaptureStdout();
    ReadZbqHeader(e, path);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(e.condition.fileType, 0);
    EXPECT_EQ(e.condition.dataFileName, "");
  }
}

// ------------------------------------------------------------------ scanners

TEST(ReaderScanners, FollowTheCFormats) {
  double d[4];
  EXPECT_EQ(ScanDoubles("  1.5 -2e1\t3 x 4", d, 4), 3);
  EXPECT_EQ(d[1], -20.0);
  const char* end = nullptr;
  EXPECT_EQ(ScanDoubles("1 2 3 4.5", d, 3, &end), 3);
  float f[2];
  EXPECT_EQ(ScanFloats(end, f, 2), 1);
  EXPECT_EQ(f[0], 4.5f);
  int n[3];
  EXPECT_EQ(ScanInts("48 48.5 60", n, 3), 2);  // "%d" stops at ".5"
  EXPECT_EQ(n[1], 48);
  EXPECT_EQ(ScanIntsAnyBase("010 0x10 -7", n, 3), 3);
  EXPECT_EQ(n[0], 8);
  EXPECT_EQ(n[1], 16);
  EXPECT_EQ(n[2], -7);
  int32_t hkl[3];
  const double good[3] = {1.49, -0.5, -1.51};
  ASSERT_TRUE(RoundIndices(good, hkl));
  EXPECT_EQ(hkl[0], 1);
  EXPECT_EQ(hkl[1], 0);
  EXPECT_EQ(hkl[2], -2);
  const double bad[3] = {1.0, NAN, 0.0};
  EXPECT_FALSE(RoundIndices(bad, hkl));
  const double huge[3] = {1e12, 0.0, 0.0};
  EXPECT_FALSE(RoundIndices(huge, hkl));
}

// ------------------------------------------------------------------ measured data

// The merged NaCl intensities (SHELXL LIST 4: h k l Fc^2 Fo^2 sigma status)
// written as a mep data set and read in MEM(I) mode: every reflection is
// kept (F m -3 m allows them all), and the Wilson plot of the measured
// intensities gives a scale near 1 (the file's Fo^2 are on the scale of its
// Fc^2) and a B near 8 pi^2 U of the refined model (U = 0.018 to 0.021 A^2).
TEST_F(Readers, MeasuredNaClIntensitiesAsMep) {
  int n = 0;
  const std::string mep = MeasuredNaClMep(n);
  if (mep.empty()) GTEST_SKIP() << "no measured data";
  ASSERT_EQ(n, 111);
  const std::string path = Write("nacl.mep", mep);
  MEMData3D d;
  std::string out;
  ASSERT_TRUE(Read(d, path, kFileMep, &out));
  ExpectConsistent(d);
  EXPECT_EQ(d.nIsolated, 111);
  EXPECT_EQ(d.nForbidden, 0);
  EXPECT_EQ(d.centringMultiplicity, 4);
  EXPECT_EQ(d.f000[0], 112.0 * 112.0);
  const double pi2 = 9.869604401089358;
  EXPECT_GT(d.condition.biso, 8 * pi2 * 0.012) << out;
  EXPECT_LT(d.condition.biso, 8 * pi2 * 0.027) << out;
  EXPECT_GT(d.condition.scaleK, 0.7) << out;
  EXPECT_LT(d.condition.scaleK, 1.4) << out;
}

// The Patterson group a MEM(I) analysis takes for the crystal's group, for
// every ordinary entry of the database, against cctbx's derived Patterson
// group of the same setting. Monoclinic cells have all three angles 90
// degrees, so that the setting cannot be told from the cell.
TEST_F(Readers, PattersonGroupOfEveryDatabaseSettingMatchesCctbx) {
  std::ifstream in(std::string(ORVA_SOURCE_DIR) + "/tests/data/symmetry/cctbx_patterson.txt");
  std::string line;
  int entries = 0, monoclinic = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream head(line);
    char kind = 0;
    int number = 0, setting = 0, order = 0;
    head >> kind >> number >> setting >> order;
    std::getline(in, line);
    std::istringstream ops(line);
    std::set<std::vector<long>> want;
    for (std::string op; ops >> op;) {
      Matrix4D m;
      ParseCoordinateTriplet(op, m);
      want.insert(symtest::OperatorKey(m));
    }
    ASSERT_EQ(want.size(), static_cast<std::size_t>(order));

    MEMData3D d;
    ASSERT_TRUE(d.cell.SetSpaceGroupChecked(number, setting));
    const std::string what = std::to_string(number) + "/" + std::to_string(setting) + " " + d.cell.symbol;
    const bool hexagonal = number >= 143 && number <= 194;
    const bool rhombohedral = d.cell.symbol[0] == 'R' && setting == 2;
    const float gamma = hexagonal && !rhombohedral ? 120.0f : 90.0f;
    const float angle = rhombohedral ? 75.0f : 90.0f;
    const float b = hexagonal || number >= 75 ? 5.0f : 6.0f;
    const float c = rhombohedral || number >= 195 ? 5.0f : 7.0f;
    ASSERT_TRUE(d.cell.SetCellParameters(5.0f, b, c, angle, angle, rhombohedral ? angle : gamma));
    d.cell.ComputeOrthogonalization(d.cell.a, d.cell.b, d.cell.c, d.cell.alpha, d.cell.beta, d.cell.gamma);
    d.cell.fractionalization.Assign(d.cell.orthogonalization, 'I');
    d.condition.memIMode = 1;
    for (int k = 0; k < 3; ++k) d.grid[k] = 4;
    testing::internal::CaptureStdout();
    d.AllocateWorkArrays();
    testing::internal::GetCapturedStdout();
    std::set<std::vector<long>> got;
    for (int k = 0; k < d.cell.operators.Size(); ++k) got.insert(symtest::OperatorKey(*d.cell.operators.Get<MatrixD>(k)));
    EXPECT_EQ(got, want) << what << " gives " << d.cell.number << "/" << d.cell.setting << " " << d.cell.symbol;
    EXPECT_EQ(d.crystalCell.number, number) << what;
    EXPECT_EQ(d.crystalCell.setting, setting) << what;
    ++entries;
    monoclinic += number >= 3 && number <= 15;
  }
  EXPECT_EQ(entries, 673);
  EXPECT_GT(monoclinic, 100);
}

// A data set without a usable F000 would run every cycle with no density to
// refine, or with a wrong one: reading fails, and the message names the F000
// line.
TEST_F(Readers, MissingOrZeroF000IsAReadFailure) {
  const std::string mem = ReadText(Fixture("nacl.mem"));
  const std::string fos = ReadText(Fixture("nacl.fos"));
  const std::string zbq = Replace(Replace(kHeader, "2\nNa 4\nCl 4\n", "0\nF000LINE\n"), "NAME", "d.hkl");
  struct Case {
    const char* name;
    std::string text;
    int type;
    const char* message;
    const char* line;  // the line the message quotes
  } cases[] = {
      {"x.mem", Replace(mem, "112.0 0.0005", "F000 0.0005"), kFileMem, "gives no F000:\n", "F000 0.0005"},
      {"x.mem", Replace(mem, "112.0 0.0005", "0 0.0005"), kFileMem, "gives F000 = 0, which", "0 0.0005"},
      {"x.mem", Replace(mem, "112.0 0.0005", "nan 0.0005"), kFileMem, "not a number:\n", "nan 0.0005"},
      // Words after the numbers are not F000's: nothing of the line is taken.
      {"x.mem", Replace(mem, "112.0 0.0005", "112.0 0.0005 Na 4"), kFileMem,
       "holds more than numbers: it holds F000 [lambda]:\n", "112.0 0.0005 Na 4"},
      {"x.mem", Replace(mem, "112.0 0.0005", "0.0 0.0 0.002"), kFileMemNegative, "gives F000 = 0", "0.0 0.0 0.002"},
      {"x.mep", Replace(mem, "112.0 0.0005", "0 0 0.002"), kFileMep, "gives F000 = 0", "0 0 0.002"},
      {"x.fos", Replace(fos, "112.0 3.0 0.0005", "0.0 0.0 0.0005"), kFileFos, "gives F000 = 0", "0.0 0.0 0.0005"},
      {"x.fos", Replace(fos, "112.0 3.0 0.0005", "-"), kFileFos, "gives no F000:\n", "-"},
      {"x.zbq", Replace(zbq, "F000LINE", "1.5 0 0"), kFileZbq, "gives F000 = 0", "1.5 0 0"},
      {"x.zbq", Replace(zbq, "F000LINE", "1.5"), kFileZbq, "gives no F000:\n", "1.5"},
      {"x.zbq", Replace(zbq, "F000LINE", "1.5 112 0 electrons"), kFileZbq,
       "holds more than numbers: it holds K F000+ F000-:\n", "1.5 112 0 electrons"},
      // A composition without atoms gives F000 = 0 through the Wilson plot.
      {"x.mep", Replace(mem, "112.0 0.0005", "Na 0"), kFileMep, "gives F000 = 0, 0, which leaves no density", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 0) + c.name + " " + (c.line != nullptr ? c.line : "composition"));
    const std::string path = Write(c.name, c.text);
    MEMData3D d;
    std::string out;
    EXPECT_FALSE(Read(d, path, c.type, &out));
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    if (c.line != nullptr) {
      EXPECT_NE(out.find("The F000 line of " + path + " "), std::string::npos) << out;
      EXPECT_NE(out.find(std::string(":\n") + c.line + "\n"), std::string::npos) << out;
    }
  }
  // A header without composition whose data set has an F000 line of its own
  // leaves F000 to that line.
  Write("nacl.mem", mem);
  MEMData3D d;
  std::string out;
  ASSERT_TRUE(Read(d, Write("y.zbq", Replace(Replace(zbq, "F000LINE", "1.5 0 0"), "d.hkl", "nacl.mem")), kFileZbq,
                   &out))
      << out;
  EXPECT_EQ(d.f000[0], 112.0);
}
