/*
 * Tests that 4 x 4 symmetry operators parse from text and format back to text. Parsed texts are
 * checked element by element against expected row-major matrices, and formatted rows against
 * expected strings. Round trips require format-then-parse to give an operator that Equals the
 * original, for magnetic operators too. ParseSymop rewrites its buffer in place (lower case,
 * quotes blanked), so Parse always hands it a copy. The reduction tests check that translations
 * fold into [0,1).
 */
#include "crystal/symop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Rows of a 4 x 4 operator, row-major.
using Rows = std::vector<double>;

// Flattens row by row, so index k of the result is element (k / 4, k % 4), which is what
// ExpectRows reports on a mismatch.
Rows RowsOf(const MatrixD& m) {
  Rows r;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) r.push_back(m(i, j));
  return r;
}

// Absolute tolerance 1e-12 per element; the message names the case text and the failing row and
// column.
void ExpectRows(const MatrixD& m, const Rows& want, const std::string& what) {
  const Rows got = RowsOf(m);
  for (int k = 0; k < 16; ++k) EXPECT_NEAR(got[k], want[k], 1e-12) << what << " element " << k / 4 << "," << k % 4;
}

// Works on a copy because the parser writes into its buffer. By default it uses coordinate labels
// and three components, so a fourth component is not read.
Matrix4D Parse(const std::string& text, const char* const* labels = CoordinateLabels, int count = 3) {
  std::string copy = text;
  Matrix4D m;
  m.ParseSymop(copy.data(), labels, count);
  return m;
}

// Twelfths keep the hexagonal cases exact: 4 * kT is 1/3 and 8 * kT is 2/3. The case "x+0.3333"
// expects 1/3, while "x+0.333" keeps 0.333.
const double kT = 1.0 / 12.0;

TEST(SymopParse, TextsGiveTheirMatrices) {
  const Rows identity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const Rows screw = {1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 0.5, 0, 0, 0, 1};
  struct Case {
    const char* text;
    Rows rows;
  };
  const std::vector<Case> cases = {
      {"x,-y,z+1/2", screw},
      {"X, -Y, Z+1/2", screw},
      {"'x, y, z'", identity},
      {"x y z", identity},
      // a sign followed by a blank reads no number: the constant is dropped
      {"x + 1/2,y,z", identity},
      {"x+0.3333,y,z", {1, 0, 0, 4 * kT, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
      {"x+0.333,y,z", {1, 0, 0, 0.333, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
      {"x-1/4,y,z", {1, 0, 0, -0.25, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
      {"x+1,y,z", {1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
      {"x+1/2+1/4,y,z", {1, 0, 0, 0.25, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
      {"x,y,z;-x,-y,-z;x,y,-z", {-1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1}},
      {"-x+y,-x,z+2/3", {-1, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 8 * kT, 0, 0, 0, 1}},
      {"1/2x,-2y/3,2*z", {0.5, 0, 0, 0, 0, -2.0 / 3.0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1}},
      // a zero divisor or a number that is not finite never reaches the operator
      {"x/0,y+1/0,z+inf", {1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1}},
      {"x,y", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
  };
  // The text itself is the failure message, so a mismatch names its case.
  for (const Case& c : cases) ExpectRows(Parse(c.text), c.rows, c.text);
}

// Only with count 4 does the fourth component, -1, reach the time-reversal corner m(3,3); with
// count 3 the corner stays 1. BayMEM labels read x1, x2, x3 as the three axes.
TEST(SymopParse, FourthComponentIsTheTimeReversalCorner) {
  ExpectRows(Parse("x,y,z,-1", OperatorLabels, 4), {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1}, "count 4");
  ExpectRows(Parse("x,y,z,-1", OperatorLabels, 3), {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, "count 3");
  ExpectRows(Parse("-x1+1/2,x2,x3", BayMEMLabels, 3), {-1, 0, 0, 0.5, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, "BayMEM");
}

TEST(SymopParse, TextIsLowerCasedAndQuotesBlankedInPlace) {
  std::string text = "X,'Y',Z";
  Matrix4D m;
  m.ParseSymop(text.data(), CoordinateLabels, 3);
  // Upper case is lowered and each quote becomes a blank in the caller's own buffer.
  EXPECT_EQ(text, "x, y ,z");
  ExpectRows(m, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, "quoted component");
}

TEST(SymopParse, BasisTransformationIsTransposedWithUntransposedShift) {
  std::string text = "a-b,a+b,c;1/2,0,0";
  Matrix4D m;
  // Preset row 3 shows that the parser writes only rows 0 to 2; the corner keeps its default 1.
  for (int j = 0; j < 3; ++j) m(3, j) = 7.0;  // row 3 must survive
  ParseBasisTransformation(text.data(), m);
  // columns (1,-1,0), (1,1,0), (0,0,1); origin shift (1/2, 0, 0)
  ExpectRows(m, {1, 1, 0, 0.5, -1, 1, 0, 0, 0, 0, 1, 0, 7, 7, 7, 1}, text);
}

TEST(SymopFormat, RowsGiveTheirTexts) {
  struct Case {
    double row[4];
    const char* text;
  };
  // Constants are reduced into [0,1): -0.25 gives 3/4 and 4/3 gives 1/3, but exactly 1 stays "1".
  // Values within 1e-6 below 1 print as "1/1", and 0.1 has no listed fraction so it prints as a
  // decimal.
  const std::vector<Case> cases = {
      {{0, 1, 0, 0.75}, "y+3/4"},      {{1, -1, 0, 2.0 / 3.0}, "x-y+2/3"}, {{0, 0, 0, 0}, "0"},
      {{0, 0, -1, -0.25}, "-z+3/4"},   {{0, 0, 0, 1}, "1"},                {{0, 0, 0, 0.1}, "0.1"},
      {{1.5, 0, 0, 0}, "3/2x"},        {{-1.5, 0, 0, 0}, "-3/2x"},         {{0, 0, 0, 1 - 9e-7}, "1/1"},
      {{0, 0, 0, 1 - 5e-7}, "1/1"},    {{0, 2, 0, 0}, "2y"},               {{0.3, 0, 0, 4.0 / 3.0}, "0.3x+1/3"},
      {{-1, 0, 0, 1.0 / 8.0}, "-x+1/8"}, {{0, 0, 1, 5.0 / 432.0}, "z+5/432"},
  };
  for (const Case& c : cases) {
    Matrix4D m;
    for (int j = 0; j < 4; ++j) m(0, j) = c.row[j];
    std::string out;
    m.FormatSymopRow(0, out, OperatorLabels);
    EXPECT_EQ(out, c.text);
  }
}

TEST(SymopFormat, TermEdgeCases) {
  // The stale text shows that each call overwrites out. A null label gives nothing, a coefficient
  // near zero drops the term, and an empty label marks the constant, which is reduced mod 1.
  std::string out = "stale";
  FormatSymopTerm(0.5, nullptr, out);
  EXPECT_EQ(out, "");
  FormatSymopTerm(1e-8, "x", out);
  EXPECT_EQ(out, "");
  FormatSymopTerm(-1.0, "y", out);
  EXPECT_EQ(out, "-y");
  FormatSymopTerm(-0.25, "", out);
  EXPECT_EQ(out, "3/4");
  FormatSymopTerm(4.0 / 3.0, "", out);
  EXPECT_EQ(out, "1/3");
}

TEST(SymopFormat, WholeOperatorIsBlankSeparated) {
  Matrix4D m = Parse("-y,x-y,z+1/3");
  std::string out;
  m.FormatSymop(out, OperatorLabels);
  EXPECT_EQ(out, "-y x-y z+1/3");
  // A default Matrix4D is the identity and formats as "x y z".
  Matrix4D identity;
  identity.FormatSymop(out, OperatorLabels);
  EXPECT_EQ(out, "x y z");
}

// Format then parse gives the operator back, for hexagonal, centred and
// magnetic operators (the blank-separated form parses too).
TEST(SymopFormat, RoundTrips) {
  const std::vector<std::string> texts = {
      "x-y,x,z+1/6", "-x+y,y,-z+1/2", "y,-x+y,-z+5/6", "x+1/2,y+1/2,z",    "-x+1/4,-y+3/4,z+1/2",
      "z,x,y",       "-z+3/4,y+1/4,x+1/2", "x+2/3,y+1/3,z+1/3", "-y+1/3,x-y+2/3,z+2/3", "-x,-y,-z"};
  for (const std::string& t : texts) {
    const Matrix4D m = Parse(t);
    std::string out;
    m.FormatSymop(out, OperatorLabels);
    EXPECT_TRUE(Parse(out).Equals(m)) << t << " -> " << out;
    EXPECT_TRUE(Parse(OperatorText(m)).Equals(m)) << t << " -> " << OperatorText(m);
  }
  // OperatorText with true appends the time-reversal sign as ",-1" or ",+1", and the result must
  // match the input text exactly.
  for (const char* t : {"x+1/2,-y,z,-1", "-x,y+1/2,-z+1/2,+1", "y,-x+y,z+1/3,-1"}) {
    const Matrix4D m = Parse(t, OperatorLabels, 4);
    const std::string text = OperatorText(m, true);
    EXPECT_EQ(text, t);
    EXPECT_TRUE(Parse(text, OperatorLabels, 4).Equals(m)) << t;
  }
}

TEST(SymopReduce, ValuesLandInTheUnitInterval) {
  // Exact results: 1.0 and 0.99999999 both fold to 0, tiny negatives go to 0 rather than just
  // under 1, and 2.5 gives 0.5.
  double v[] = {-0.25, 1.0, 0.99999999, -1e-9, -1e-20, 2.5, 0.5};
  ReduceToUnitInterval(v, 7);
  const double want[] = {0.75, 0.0, 0.0, 0.0, 0.0, 0.5, 0.5};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(v[i], want[i]) << i;
  Matrix4D m = Parse("x-1/4,y+5/4,z-1");
  // Only the translation column is reduced: -1/4 gives 0.75, 5/4 gives 0.25, -1 gives 0.
  ReduceToUnitInterval3(m);
  ExpectRows(m, {1, 0, 0, 0.75, 0, 1, 0, 0.25, 0, 0, 1, 0, 0, 0, 0, 1}, "translation column");
}

}  // namespace
