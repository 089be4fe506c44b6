/*
 * Tests the element table loader and lookup, the reader that picks scattering-factor records from
 * an asfdc stream, and the shipped data files, using a temporary elements.ini or asfdc for each
 * case. ElementTable is a process-wide table that LoadElementTable appends to, and
 * Element::SetSymbol resolves symbols against it, so the fixture empties it around each test.
 * Scattering-factor tests build their records with Record and check which record was taken by its
 * a1 and the label printed on the console. The last tests run the real loaders on the shipped data
 * and compare form factors with cctbx when python3-cctbx is installed.
 */
#include "crystal/element.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/temp_dir.h"

namespace {

// Leaves the global table empty before and after each test.
class ElementTableTest : public ::testing::Test {
 protected:
  // Clearing in SetUp as well as TearDown matters because LoadElementTable appends rather than
  // replaces, so rows left by any earlier test would shift every index these tests read.
  void SetUp() override { ElementTable.ReleaseAll(); }
  void TearDown() override { ElementTable.ReleaseAll(); }
};

// Rewinding after the write lets the reader start at the first byte; the caller owns the returned
// stream and closes it with fclose.
std::FILE* StreamOf(const std::string& text) {
  std::FILE* f = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), f);
  std::rewind(f);
  return f;
}

// One asfdc record whose coefficients are all derived from id, so that the
// chosen record can be recognised: line 2 gives a1 = id, line 3 a1 = id + 0.5.
std::string Record(const std::string& label, int z, int id, bool withLine3 = true) {
  char buf[512];
  std::string r = label + " 55.845 " + std::to_string(z) + "\n";
  std::snprintf(buf, sizeof buf, "%d.0 2.0 3.0 4.0 0.5 10.0 20.0 30.0 40.0 %d.25\n", id, id);
  r += buf;
  if (withLine3) {
    std::snprintf(buf, sizeof buf, "%d.5 2.5 3.5 4.5 5.5 -0.5 11.0 21.0 31.0 41.0 0.%d\n", id,
                  id);
    r += buf;
  } else {
    r += "\n";
  }
  return r + label + " test record\n";
}

// Splits on '\n' only, so a trailing newline adds no empty element and a '\r' stays at the end of
// its line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- elements.ini

TEST_F(ElementTableTest, ParsesRowsAndSkipsTheRest) {
  // row says whether the line must become a table row; z, symbol and the colour bytes are what
  // that row must hold.
  struct Case {
    std::string line;
    bool row;
    int z;
    const char* symbol;
    int red, green, blue;
  };
  // Each colour byte is the fraction times 255, truncated, keeping the low 8 bits: 0.7 gives 178,
  // 0.48 gives 122, and 1.5 gives 382, whose low byte is 126.
  const std::vector<Case> cases = {
      {"26 Fe 1.24 1.17 2.0 0.7 0.48 0.2", true, 26, "Fe", 178, 122, 51},
      {"27 Co 1.0 1.0 1.0 0.5 0.5", false, 0, "", 0, 0, 0},  // seven fields
      {"# 28 Ni 1 1 1 0 0 0", false, 0, "", 0, 0, 0},
      {"", false, 0, "", 0, 0, 0},
      {"   \t", false, 0, "", 0, 0, 0},
      {"29 Cu 1 1 1 1 1 1\r", true, 29, "Cu", 255, 255, 255},  // CRLF: row, then an empty line
      {"010 X 1 1 1 0 0 0", true, 8, "X", 0, 0, 0},           // C notation: octal
      {"08 Y 1 1 1 0 0 0", false, 0, "", 0, 0, 0},            // broken octal
      {"12 Mga 1 1 1 0 0 0", true, 12, "Mg", 0, 0, 0},        // symbol cut to two
      {"0x1F Zz 1 1 1 0 0 0", true, 31, "Zz", 0, 0, 0},
      {"5 B 1 1 1 1.5 -0.5 0.999", true, 5, "B", 126, 129, 254},  // low 8 bits
      {"6 C 1 1 1 1e30 nan 0", true, 6, "C", 0, 0, 0},  // out of range: no undefined cast
  };
  std::string text;
  for (const Case& c : cases) text += c.line + "\n";
  TempDir dir;
  dir.Write("elements.ini", text);
  // Rows are checked in file order, so the table must keep the order of the accepted lines.
  ASSERT_TRUE(LoadElementTable(dir.Dir()));

  int row = 0;
  for (const Case& c : cases) {
    if (!c.row) continue;
    SCOPED_TRACE(c.line);
    ASSERT_LT(row, ElementTable.Size());
    const ElementData* d = ElementTable.Get<ElementData>(row++);
    EXPECT_EQ(d->atomicNumber, c.z);
    EXPECT_STREQ(d->symbol, c.symbol);
    EXPECT_EQ(d->colour[0], c.red);
    EXPECT_EQ(d->colour[1], c.green);
    EXPECT_EQ(d->colour[2], c.blue);
    // Alpha is not read from the file and is always expected to be 255.
    EXPECT_EQ(d->colour[3], 255);
  }
  // The table must hold exactly the accepted rows, so each skipped line adds nothing.
  EXPECT_EQ(ElementTable.Size(), row);
  const ElementData* fe = ElementTable.Get<ElementData>(0);
  // value1..value3 come from the third to fifth fields of the row.
  EXPECT_FLOAT_EQ(fe->value1, 1.24f);
  EXPECT_FLOAT_EQ(fe->value2, 1.17f);
  EXPECT_FLOAT_EQ(fe->value3, 2.0f);
}

TEST_F(ElementTableTest, LoadingTwiceAppendsAndLookupsStay) {
  TempDir dir;
  dir.Write("elements.ini", "8 O 0.7 0 0 1 0 0\n26 Fe 1.3 0 0 0 1 0\n");
  ASSERT_TRUE(LoadElementTable(dir.Dir()));
  Element first;
  first.SetSymbol("Fe");
  ASSERT_TRUE(LoadElementTable(dir.Dir()));
  // Two rows loaded twice give four: the second load appends a copy instead of replacing the
  // table.
  EXPECT_EQ(ElementTable.Size(), 4);
  Element second;
  second.SetSymbol("Fe");
  // The duplicate rows must not change what SetSymbol resolves; Fe's green fraction 1 must still
  // give 255.
  EXPECT_EQ(second.atomicNumber, 26);
  EXPECT_EQ(second.atomicNumber, first.atomicNumber);
  EXPECT_EQ(second.value1, first.value1);
  EXPECT_EQ(second.colour[1], 255);
}

TEST_F(ElementTableTest, MissingFileReportsFullPathAndKeepsTable) {
  TempDir dir;
  dir.Write("elements.ini", "8 O 0.7 0 0 1 0 0\n");
  ASSERT_TRUE(LoadElementTable(dir.Dir()));
  // The directory string already ends in '/', and the file name is appended to it directly, as the
  // expected message shows.
  const std::string missing = dir.Dir() + "nowhere/";
  testing::internal::CaptureStdout();
  EXPECT_FALSE(LoadElementTable(missing));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "The file (" + missing + "elements.ini) was not opened.\n");
  // A failed load leaves the rows of the earlier load in place.
  EXPECT_EQ(ElementTable.Size(), 1);
}

// ------------------------------------------------------------------- SetSymbol

TEST_F(ElementTableTest, SetSymbolCases) {
  TempDir dir;
  dir.Write("elements.ini",
            "1 H 0.3 0 0 1 1 1\n"
            "8 O 0.7 0 0 1 0 0\n"
            "26 Fe 1.3 0 0 0.7 0.48 0.2\n"
            "92 U 1.9 0 0 0 0.5 1\n");
  ASSERT_TRUE(LoadElementTable(dir.Dir()));

  struct Case {
    const char* text;
    const char* label;
    int z;
    float value1;
    int red, green, blue;
  };
  // Only the first two characters count, with the first raised to upper case and the second
  // lowered; a digit is kept, so "O2" matches no row and takes the values of the last row, U (1.9
  // and colour 0, 127, 255 from 0, 0.5, 1).
  const Case cases[] = {
      {"fE", "Fe", 26, 1.3f, 178, 122, 51},
      {"FE3+", "Fe", 26, 1.3f, 178, 122, 51},  // only two characters count
      {"o", "O", 8, 0.7f, 255, 0, 0},
      {"O2", "O2", 0, 1.9f, 0, 127, 255},  // a digit stays; no row: last row's values
      {"Xx", "Xx", 0, 1.9f, 0, 127, 255},
      {"h", "H", 1, 0.3f, 255, 255, 255},
      {"", "", 0, 1.9f, 0, 127, 255},
  };
  // Every case also checks that colour2 copies red and blue with alpha 0 and that attribute1 and
  // attribute2 are set to 1 and 2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Element e;
    e.SetSymbol(c.text);
    EXPECT_STREQ(e.label, c.label);
    EXPECT_EQ(e.atomicNumber, c.z);
    EXPECT_FLOAT_EQ(e.value1, c.value1);
    EXPECT_EQ(e.colour[0], c.red);
    EXPECT_EQ(e.colour[1], c.green);
    EXPECT_EQ(e.colour[2], c.blue);
    EXPECT_EQ(e.colour2[0], c.red);
    EXPECT_EQ(e.colour2[2], c.blue);
    EXPECT_EQ(e.colour2[3], 0);
    EXPECT_EQ(e.attribute1, 1);
    EXPECT_EQ(e.attribute2, 2);
  }

  // The composition readers scan the symbol into the label and pass it back.
  Element own;
  std::snprintf(own.label, sizeof own.label, "%s", "fe");
  // Passes the element's own label buffer as the argument, so SetSymbol must work when source and
  // destination are the same memory.
  own.SetSymbol(own.label);
  EXPECT_STREQ(own.label, "Fe");
  EXPECT_EQ(own.atomicNumber, 26);

  // An unknown symbol keeps the atomic number the element had.
  own.SetSymbol("Qq");
  EXPECT_STREQ(own.label, "Qq");
  EXPECT_EQ(own.atomicNumber, 26);
  // value1 still changes to the last row's 1.9 even though the atomic number is kept.
  EXPECT_FLOAT_EQ(own.value1, 1.9f);
}

TEST_F(ElementTableTest, SetSymbolWithEmptyTableSetsLabelOnly) {
  Element e;
  e.value1 = 4.5f;
  e.colour[0] = 7;
  e.SetSymbol("cU");
  EXPECT_STREQ(e.label, "Cu");
  // With no rows, only the label is normalised; atomic number, value1 and colour keep what the
  // element had.
  EXPECT_EQ(e.atomicNumber, 0);
  EXPECT_FLOAT_EQ(e.value1, 4.5f);
  EXPECT_EQ(e.colour[0], 7);
}

TEST(Element, CloneCopiesEveryFieldWithFreshCount) {
  Element e;
  e.SetSymbol("Fe");
  e.atomicNumber = 26;
  e.a3 = 3.5;
  e.b5 = 0.25;
  e.c = -0.3;
  e.bc = 9.45;
  e.recordValue = 55.845;
  e.colour2[1] = 9;
  e.refCount = 3;
  Element* copy = e.Clone();
  // The copy gets a reference count of 0 whatever the original holds, while every other field
  // checked matches.
  EXPECT_EQ(copy->refCount, 0);
  EXPECT_STREQ(copy->label, "Fe");
  EXPECT_EQ(copy->atomicNumber, 26);
  EXPECT_EQ(copy->a3, 3.5);
  EXPECT_EQ(copy->b5, 0.25);
  EXPECT_EQ(copy->c, -0.3);
  EXPECT_EQ(copy->bc, 9.45);
  EXPECT_EQ(copy->recordValue, 55.845);
  EXPECT_EQ(copy->colour2[1], 9);
  EXPECT_EQ(copy->attribute2, 2);
  ReleaseReference(copy);
}

// ------------------------------------------------------------ record selection

TEST(ElementRecords, SelectionByLabelAndAtomicNumber) {
  struct Case {
    const char* name;
    std::string file;
    const char* symbol;
    int z;
    // The table below gives, for each case, the a1, a5, b5, c and bc expected from that record,
    // and the label expected at the start of the console output.
    double a1;  // identifies the record taken (x.5: line 3, x.0: line 2 only)
    double a5, b5, c, bc;
    const char* printed;
  };
  // In the first case the neutral Fe record (id 3) is taken and reading stops, so the later Fe3+
  // (id 4) is ignored: a1 = 3.5, b5 = 0.3, bc = 3.25. Without a neutral record the last matching
  // ion, Fe3+, is taken. A record of another Z, an unknown symbol or a label like Cval leaves
  // every value at 0.
  const std::vector<Case> cases = {
      {"neutral wins and stops",
       Record("F", 9, 1) + Record("Fe2+", 26, 2) + Record("Fe", 26, 3) + Record("Fe3+", 26, 4),
       "Fe", 26, 3.5, 5.5, 0.3, -0.5, 3.25, "Fe"},
      {"last ion without a neutral record", Record("Fe2+", 26, 2) + Record("Fe3+", 26, 4), "Fe",
       26, 4.5, 5.5, 0.4, -0.5, 4.25, "Fe3+"},
      {"F never matches Fe", Record("F", 9, 1), "Fe", 26, 0.0, 0.0, 0.0, 0.0, 0.0, "Fe"},
      {"F takes its own record", Record("F", 9, 1) + Record("Fe", 26, 3), "F", 9, 1.5, 5.5, 0.1,
       -0.5, 1.25, "F"},
      {"ion symbol reduced to its letters", Record("O2-", 8, 5), "O", 8, 5.5, 5.5, 0.5, -0.5,
       5.25, "O2-"},
      {"empty line 3 keeps line 2", Record("Fe", 26, 6, false), "Fe", 26, 6.0, 0.0, 0.0, 0.5,
       6.25, "Fe"},
      {"unknown element matches nothing", Record("Fe", 26, 3), "Xx", 0, 0.0, 0.0, 0.0, 0.0, 0.0,
       "Xx"},
      {"valence curve label does not match", Record("Cval", 6, 7), "C", 6, 0.0, 0.0, 0.0, 0.0,
       0.0, "C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* f = StreamOf(c.file);
    Element e;
    // Label and atomic number are set directly, without the element table, since selection uses
    // only these two.
    std::snprintf(e.label, sizeof e.label, "%s", c.symbol);
    e.atomicNumber = c.z;
    e.a1 = 99.0;  // stale values must be cleared
    testing::internal::CaptureStdout();
    e.ReadScatteringFactors(f);
    const std::string out = testing::internal::GetCapturedStdout();
    std::fclose(f);
    EXPECT_DOUBLE_EQ(e.a1, c.a1);
    EXPECT_DOUBLE_EQ(e.a5, c.a5);
    EXPECT_DOUBLE_EQ(e.b5, c.b5);
    EXPECT_DOUBLE_EQ(e.c, c.c);
    EXPECT_DOUBLE_EQ(e.bc, c.bc);
    char head[16];
    // "%4s:" right-aligns the label in four columns, so the output must begin with the label of
    // the record taken, such as "Fe3+:" or "  Fe:".
    std::snprintf(head, sizeof head, "%4s:", c.printed);
    EXPECT_EQ(out.rfind(head, 0), 0u) << out;
  }
}

TEST(ElementRecords, IncompleteLinesAndTrailingLineEnd) {
  // The last record is the one taken; the line end after it must not let
  // a phantom record wipe its fifth Gaussian.
  {
    // The two blank lines after the last record must not be read as one more record.
    std::FILE* f = StreamOf(Record("Fe2+", 26, 2) + Record("Fe3+", 26, 4) + "\n\n");
    Element e;
    std::snprintf(e.label, sizeof e.label, "Fe");
    e.atomicNumber = 26;
    testing::internal::CaptureStdout();
    e.ReadScatteringFactors(f);
    testing::internal::GetCapturedStdout();
    std::fclose(f);
    EXPECT_DOUBLE_EQ(e.a1, 4.5);
    EXPECT_DOUBLE_EQ(e.a5, 5.5);
    EXPECT_DOUBLE_EQ(e.b5, 0.4);
    // recordValue is the second field of the record's first line, the 55.845 that Record writes.
    EXPECT_DOUBLE_EQ(e.recordValue, 55.845);
  }
  // A line 3 with only some numbers counts as none; a line 2 that does not
  // scan whole makes the record not match, so the earlier one stands; a line
  // 1 with two words never matches.
  {
    const std::string file = Record("Fe2+", 26, 2) +
                             "Fe3+ 55.845 26\n1 2 3 4 5 6 7\n1 2 3 4 5 6 7 8 9 10 11\nbroken\n" +
                             "Fe4+ 26\n1 2 3 4 5 6 7 8 9 10\n1 2 3 4 5 6 7 8 9 10 11\nbroken\n" +
                             "Fe1+ 55.845 26\n8.0 2 3 4 0.5 10 20 30 40 1.5\n8.5 2.5 3.5\n-\n";
    std::FILE* f = StreamOf(file);
    Element e;
    std::snprintf(e.label, sizeof e.label, "Fe");
    e.atomicNumber = 26;
    testing::internal::CaptureStdout();
    e.ReadScatteringFactors(f);
    const std::string out = testing::internal::GetCapturedStdout();
    std::fclose(f);
    EXPECT_DOUBLE_EQ(e.a1, 8.0);  // Fe1+, line 2 only
    EXPECT_DOUBLE_EQ(e.a4, 4.0);
    EXPECT_DOUBLE_EQ(e.c, 0.5);
    EXPECT_DOUBLE_EQ(e.a5, 0.0);
    EXPECT_DOUBLE_EQ(e.b5, 0.0);
    EXPECT_DOUBLE_EQ(e.bc, 1.5);
    EXPECT_EQ(out.rfind("Fe1+:", 0), 0u) << out;
  }
}

TEST(ElementRecords, ConsoleTableAndMissingFile) {
  TempDir dir;
  // The file name asfdc is fixed; the loader looks for it in the given directory.
  dir.Write("asfdc", Record("Fe", 26, 3) + Record("O", 8, 1, false));
  ObjList list;
  Element* fe = new Element;
  std::snprintf(fe->label, sizeof fe->label, "Fe");
  fe->atomicNumber = 26;
  Element* o = new Element;
  std::snprintf(o->label, sizeof o->label, "O");
  o->atomicNumber = 8;
  list.Add(fe);
  list.Add(o);

  testing::internal::CaptureStdout();
  EXPECT_TRUE(LoadScatteringFactors(list, dir.Dir()));
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string expected =
      "         a1         a2         a3         a4         a5         c         \n"
      "         b1         b2         b3         b4         b5         bc        \n"
      "  Fe:  3.500000   2.500000   3.500000   4.500000   5.500000  -0.500000\n"
      "      11.000000  21.000000  31.000000  41.000000   0.300000   3.250000\n"
      "   O:  1.000000   2.000000   3.000000   4.000000   0.000000   0.500000\n"
      "      10.000000  20.000000  30.000000  40.000000   0.000000   1.250000\n"
      "\n";
  EXPECT_EQ(out, expected);

  // Without the file: the bare name, no table, coefficients untouched.
  TempDir empty;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(LoadScatteringFactors(list, empty.Dir()));
  // The failure message names only the file, not the directory.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to open (asfdc).\n");
  EXPECT_DOUBLE_EQ(fe->a1, 3.5);
  EXPECT_DOUBLE_EQ(o->bc, 1.25);
}

// ---------------------------------------------------------------- shipped data

namespace {

struct AsfdcRecord {
  std::string label;
  int z = 0;
  std::vector<double> line2, line3;
};

std::vector<double> Numbers(const std::string& line) {
  std::vector<double> v;
  std::istringstream in(line);
  // std::stod throws on a word that is not a number, which fails the test at once.
  for (std::string w; in >> w;) v.push_back(std::stod(w));
  return v;
}

bool PlainInteger(const std::string& w) {
  // Accepts one to three digits with no leading zero, 1 to 999, so no Z can be read as octal the
  // way "010" is read by the table loader.
  if (w.empty() || w.size() > 3 || w[0] == '0') return false;
  for (char ch : w)
    if (ch < '0' || ch > '9') return false;
  return true;
}

// f(s^2) from line 2 (four Gaussians: a1..a4 c b1..b4) or line 3 (five).
double F4(const std::vector<double>& v, double s2) {
  double f = v[4];
  for (int k = 0; k < 4; ++k) f += v[k] * std::exp(-v[5 + k] * s2);
  return f;
}
// Same sum with five terms, c at index 5 and b1..b5 at indices 6 to 10.
double F5(const std::vector<double>& v, double s2) {
  double f = v[5];
  for (int k = 0; k < 5; ++k) f += v[k] * std::exp(-v[6 + k] * s2);
  return f;
}

const std::string kSourceData = std::string(ORVA_SOURCE_DIR) + "/data/";

}  // namespace

TEST(ShippedData, FilesAreWellFormed) {
  const std::string ini = ReadText(kSourceData + "elements.ini");
  const std::string asf = ReadText(kSourceData + "asfdc");
  ASSERT_FALSE(ini.empty());
  ASSERT_FALSE(asf.empty());
  // No '\r' is allowed, since a CRLF line yields an extra empty line in the table loader.
  EXPECT_EQ(ini.find('\r'), std::string::npos);
  EXPECT_EQ(asf.find('\r'), std::string::npos);
  EXPECT_EQ(ini.back(), '\n');
  EXPECT_EQ(asf.back(), '\n');

  // elements.ini: comments or eight-field rows with plain Z and unique symbols.
  std::set<std::string> symbols;
  std::set<int> zs;
  for (const std::string& line : Lines(ini)) {
    SCOPED_TRACE(line);
    if (line.empty() || line[0] == '#') continue;
    EXPECT_LE(line.size(), 127u);
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    ASSERT_EQ(w.size(), 8u);
    EXPECT_TRUE(PlainInteger(w[0]));
    // The symbol must have at most two characters and start with an upper-case letter, since
    // SetSymbol compares the first two characters after raising the first.
    EXPECT_TRUE(w[1].size() <= 2 && std::isupper(static_cast<unsigned char>(w[1][0])));
    EXPECT_TRUE(symbols.insert(w[1]).second) << "duplicate symbol";
    zs.insert(std::stoi(w[0]));
    for (int k = 5; k < 8; ++k) {
      const double x = std::stod(w[k]);
      // Colour fractions from 0 to 1 keep the byte between 0 and 255 without wrapping.
      EXPECT_TRUE(x >= 0.0 && x <= 1.0);
    }
  }
  // With 99 unique symbols checked later and 98 distinct Z from 1 to 98, one Z appears on two
  // rows.
  EXPECT_EQ(zs.size(), 98u);
  EXPECT_EQ(*zs.begin(), 1);
  EXPECT_EQ(*zs.rbegin(), 98);

  // asfdc: four-line records, lines within the reader's 119 characters.
  const std::vector<std::string> lines = Lines(asf);
  // Every record must be exactly four lines; the loop below reads lines in steps of four.
  ASSERT_EQ(lines.size() % 4, 0u);
  for (const std::string& line : lines) {
    EXPECT_LE(line.size(), 119u) << line;
    EXPECT_EQ(line.find("nan"), std::string::npos) << line;
    EXPECT_EQ(line.find("inf"), std::string::npos) << line;
    EXPECT_EQ(line.find("  "), std::string::npos) << line;
  }
  for (std::size_t i = 0; i < lines.size(); i += 4) {
    SCOPED_TRACE(lines[i]);
    std::istringstream in(lines[i]);
    std::string label, mass, z, extra;
    in >> label >> mass >> z;
    EXPECT_FALSE(in.fail());
    EXPECT_FALSE(in >> extra);
    EXPECT_TRUE(PlainInteger(z)) << "Z must be a plain positive integer";
    EXPECT_EQ(Numbers(lines[i + 1]).size(), 10u);
    EXPECT_EQ(Numbers(lines[i + 2]).size(), 11u);
  }
}

TEST(ShippedData, NeutralRecordsFitTheirElements) {
  const std::vector<std::string> lines = Lines(ReadText(kSourceData + "asfdc"));
  std::vector<AsfdcRecord> records;
  for (std::size_t i = 0; i + 3 < lines.size(); i += 4) {
    AsfdcRecord r;
    std::istringstream in(lines[i]);
    std::string mass;
    in >> r.label >> mass >> r.z;
    r.line2 = Numbers(lines[i + 1]);
    r.line3 = Numbers(lines[i + 2]);
    ASSERT_EQ(r.line2.size(), 10u);
    ASSERT_EQ(r.line3.size(), 11u);
    records.push_back(r);
  }

  std::map<std::string, int> table;
  for (const std::string& line : Lines(ReadText(kSourceData + "elements.ini"))) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    int z;
    std::string sym;
    in >> z >> sym;
    table[sym] = z;
  }
  ASSERT_EQ(table.size(), 99u);

  for (const auto& [sym, z] : table) {
    SCOPED_TRACE(sym);
    // The element's own record, ahead of every other record of its Z.
    int own = -1, firstOfZ = -1;
    // own is the first record whose label equals the symbol, firstOfZ the first record of the same
    // Z whose label starts with it; requiring them equal means the element's own record comes
    // before any ion of that element.
    for (int i = 0; i < static_cast<int>(records.size()); ++i) {
      if (records[i].z != z) continue;
      if (firstOfZ < 0 && records[i].label.rfind(sym, 0) == 0) firstOfZ = i;
      if (records[i].label == sym && own < 0) own = i;
    }
    ASSERT_GE(own, 0) << "no record";
    EXPECT_EQ(own, firstOfZ);
    const AsfdcRecord& r = records[own];
    // A form factor at s = 0 is the atom's electron count, so both fits must give Z within 0.1.
    EXPECT_NEAR(F4(r.line2, 0.0), z, 0.1);
    EXPECT_NEAR(F5(r.line3, 0.0), z, 0.1);
    // The two fits describe the same curve; a column-order slip does not.
    for (double s : {0.5, 1.0}) {
      // The tolerance grows with Z: for Fe (Z = 26) it is 1.4.
      EXPECT_NEAR(F4(r.line2, s * s), F5(r.line3, s * s), 0.05 * z + 0.1) << "s = " << s;
    }
  }
  for (const AsfdcRecord& r : records) EXPECT_GT(r.z, 0) << r.label;
}

// Every element of the shipped table, read through the program's own loaders
// from the directory the build copies the data to, takes its own record.
TEST_F(ElementTableTest, EveryShippedElementTakesItsRecord) {
  const std::string bin = std::string(ORVA_BIN_DIR) + "/";
  ASSERT_TRUE(LoadElementTable(bin));
  ASSERT_EQ(ElementTable.Size(), 99);
  ObjList list;
  for (int i = 0; i < ElementTable.Size(); ++i)
    list.Add(CreateElement(ElementTable.Get<ElementData>(i)->symbol));
  testing::internal::CaptureStdout();
  ASSERT_TRUE(LoadScatteringFactors(list, bin));
  const std::vector<std::string> out = Lines(testing::internal::GetCapturedStdout());
  // Two header lines, two per element and one blank line: 201 lines for 99 elements.
  ASSERT_EQ(out.size(), 2u + 2u * static_cast<std::size_t>(list.Size()) + 1u);
  for (int i = 0; i < list.Size(); ++i) {
    const Element* e = list.Get<Element>(i);
    SCOPED_TRACE(e->label);
    char head[16];
    std::snprintf(head, sizeof head, "%4s:", e->label);
    EXPECT_EQ(out[2 + 2 * i].rfind(head, 0), 0u) << out[2 + 2 * i];
    EXPECT_GT(e->atomicNumber, 0);
    EXPECT_NEAR(e->FormFactor(0.0), e->atomicNumber, 0.1);
    EXPECT_NE(e->b5, 0.0) << "five-Gaussian line not taken";
    EXPECT_GT(e->recordValue, 0.0);
  }
}

// The form factors of the shipped data against cctbx's own evaluation of the
// five-Gaussian table, for a spread of elements and s = sin(theta)/lambda.
TEST_F(ElementTableTest, FormFactorsAgreeWithCctbx) {
  const char* script =
      "from cctbx.eltbx import xray_scattering as xs\n"
      "for l in ['H','C','O','Si','Fe','Gd','U','Cf']:\n"
      "    e = xs.wk1995(l, True).fetch()\n"
      "    print(l, *['%.10f' % e.at_stol(s) for s in (0.0, 0.25, 0.5, 1.0, 2.0)])\n";
  TempDir dir;
  dir.Write("ff.py", script);
  // timeout limits the run to 120 s; stdin comes from /dev/null and stderr is discarded so only
  // the printed values reach the pipe.
  const std::string cmd =
      "timeout 120 /usr/bin/python3 " + dir.Dir() + "ff.py </dev/null 2>/dev/null";
  std::FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) text += buf;
  const int status = pclose(p);
  // A non-zero exit or no output means cctbx could not be used, and the test is skipped rather
  // than failed.
  if (status != 0 || text.empty()) GTEST_SKIP() << "python3-cctbx not available";

  const std::string bin = std::string(ORVA_BIN_DIR) + "/";
  ASSERT_TRUE(LoadElementTable(bin));
  const double s[] = {0.0, 0.25, 0.5, 1.0, 2.0};
  int checked = 0;
  // Each line holds a symbol and its form factors at the five values of s, in the order of the
  // array s.
  for (const std::string& line : Lines(text)) {
    std::istringstream in(line);
    std::string sym;
    in >> sym;
    ObjList list;
    Element* e = CreateElement(sym.c_str());
    list.Add(e);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(LoadScatteringFactors(list, bin));
    testing::internal::GetCapturedStdout();
    for (double si : s) {
      double expected = 0.0;
      in >> expected;
      // FormFactor takes s², so each s is squared before the call.
      EXPECT_NEAR(e->FormFactor(si * si), expected, 1e-4) << sym << " s = " << si;
    }
    ++checked;
  }
  // All eight symbols of the script must have been compared.
  EXPECT_EQ(checked, 8);
}
