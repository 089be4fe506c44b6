/*
 * Turns coordinate-triplet text such as x,-y,z+1/2 or a-b,a+b,c;1/2,0,0 into matrices and writes
 * matrices back as that text. ParseSymop lower-cases the text, clears the matrix to zero with a 1
 * at its bottom-right, splits the text at ';' or '|' into at most two groups, and splits each
 * group into components, one per row. ParseSymopRow splits a component into signed terms.
 * ParseTerm puts each term in the column of the first label it contains, or in the constant column
 * when it has none. Formatting runs the other way: row, then term, with each coefficient written
 * as a reduced fraction of 432nds where one fits.
 */
#include "crystal/symop.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "crystal/text.h"

const char* const CoordinateLabels[4] = {"x", "y", "z", "q"};
const char* const BasisLabels[4] = {"a", "b", "c", "q"};
const char* const OperatorLabels[4] = {"x", "y", "z", ""};
const char* const BayMEMLabels[4] = {"x1", "x2", "x3", ""};

namespace {

// "%lf" at the start of text. A number that is not finite counts as none,
// so that "inf" or "nan" in a file cannot reach the operators.
bool ScanDouble(const char* text, double* value) {
  double v = 0.0;
  if (std::sscanf(text, "%lf", &v) != 1 || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

// Coefficients and constants are assigned, not added, so a later term for the same column replaces
// an earlier one.
void ParseTerm(MatrixD& m, int row, const std::string& term, const char* const* labels) {
  const int constantColumn = m.cols - 1;
  int column = -1;
  for (int j = 0; j < m.cols - 1; ++j) {
    const char* label = labels[j];
    if (label != nullptr && label[0] != '\0' && term.find(label) != std::string::npos) {
      column = j;
      break;
    }
  }
  const std::size_t slash = term.find('/');
  if (column >= 0) {
    double coefficient = 0.0;
    // For x or -x the scan fails and the sign gives ±1, while 2x reads 2. For x/2 the scan also
    // fails, giving 1, and the divisor then makes it 0.5.
    if (!ScanDouble(term.c_str(), &coefficient)) coefficient = term[0] == '-' ? -1.0 : 1.0;
    double divisor = 0.0;
    // A zero divisor counts as no divisor: x/0 must not make an infinite element.
    if (slash != std::string::npos && ScanDouble(term.c_str() + slash + 1, &divisor) && divisor != 0.0)
      coefficient /= divisor;
    m(row, column) = coefficient;
    return;
  }
  double p = 0.0;
  double q = 1.0;
  const int read = std::sscanf(term.c_str(), "%lf/%lf", &p, &q);
  if (read < 1 || !std::isfinite(p)) return;
  double value = p;
  if (read == 2 && std::isfinite(q) && q != 0.0) value = p / q;
  const double twelfth = 1.0 / 12.0;
  // Snaps a constant to the nearest twelfth between 1/12 and 11/12: 0.3333 lies within 1e-4 of
  // 4/12 and becomes exactly 1/3. Other values stay as read.
  for (int k = 1; k <= 11; ++k) {
    if (std::fabs(k * twelfth - value) < kTwelfthSnapTolerance) {
      value = k * twelfth;
      break;
    }
  }
  m(row, constantColumn) = value;
}

// Components of one group go to rows 0, 1, ... (at most count of them).
void ParseGroup(MatrixD& m, char* group, const char* const* labels, int count) {
  const int limit = count < m.rows ? count : m.rows;
  if (limit <= 0) return;
  // With commas present, primes and double quotes become blanks so that the letters beside them
  // stay in the component. Without commas, blanks and tabs separate the components.
  const bool hasComma = std::strchr(group, ',') != nullptr;
  if (hasComma) {
    for (char* p = group; *p != '\0'; ++p)
      if (*p == '\'' || *p == '"') *p = ' ';
  }
  Tokenizer components(group, hasComma ? ",'\"" : " \t'\"");
  int k = 0;
  // Components beyond the limit are ignored; a row with no component keeps its zeros.
  for (char* c = components.Next(); c != nullptr && k < limit; c = components.Next()) m.ParseSymopRow(k++, c, labels);
}

}  // namespace

void MatrixD::ParseSymop(char* text, const char* const* labels, int count) {
  if (rows <= 0 || cols <= 0) return;
  LowerCaseInPlace(text);
  for (int j = 0; j < cols; ++j)
    for (int i = 0; i < rows; ++i) (*this)(i, j) = 0.0;
  (*this)(rows - 1, cols - 1) = 1.0;
  Tokenizer groups(text, ";|");
  // Each group starts again at row 0. In a;b form the second group's unlabelled terms therefore
  // set the constant column of the rows the first group filled.
  for (int g = 0; g < 2; ++g) {
    char* group = groups.Next();
    if (group == nullptr) break;
    ParseGroup(*this, group, labels, count);
  }
}

void MatrixD::ParseSymopRow(int row, const char* component, const char* const* labels) {
  if (row < 0 || row >= rows || cols <= 0) return;
  const std::string text(component);
  // A term starts at the beginning or at a sign; a leading sign stays with
  // the first term.
  std::size_t start = 0;
  // Starting at 1 keeps a leading sign with the first term: -x+1/2 gives the terms -x and +1/2.
  for (std::size_t i = 1; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '+' || text[i] == '-') {
      ParseTerm(*this, row, text.substr(start, i - start), labels);
      start = i;
    }
  }
}

void FormatSymopTerm(double value, const char* label, std::string& out) {
  out.clear();
  if (label == nullptr || std::fabs(value) <= kEqualTolerance) return;
  const bool labelled = label[0] != '\0';
  if (labelled && std::fabs(std::fabs(value) - 1.0) <= kEqualTolerance) {
    if (value < 0.0) out = "-";
    out += label;
    return;
  }
  double whole = 0.0;
  double fraction = 0.0;
  if (labelled) {
    whole = value >= 0.0 ? std::floor(value) : std::ceil(value);
    fraction = value - whole;
  } else {
    fraction = value - std::floor(value);
  }
  // 432 = 2^4·3^3, so halves, thirds, quarters, sixths, eighths and twelfths are exact multiples.
  // Dividing out only 2 and 3 therefore reduces the fraction fully.
  const double d = std::floor(std::fabs(432.0 * fraction) + 0.5);
  char buffer[72];
  // A fraction below 1/864, or one that is not a multiple of 1/432, is written with %g instead.
  if (d < 1.0 || std::fabs(std::fabs(fraction) - d / 432.0) > kFractionTolerance) {
    std::snprintf(buffer, sizeof buffer, "%g", value);
    out = buffer;
    out += label;
    return;
  }
  long long numerator = static_cast<long long>(d);
  long long denominator = 432;
  while (numerator % 2 == 0 && denominator % 2 == 0) {
    numerator /= 2;
    denominator /= 2;
  }
  while (numerator % 3 == 0 && denominator % 3 == 0) {
    numerator /= 3;
    denominator /= 3;
  }
  // Worked example: labelled 1.5 has whole 1 and d = 216, which reduces to 1/2, so n = 1·2+1 and
  // the text is 3/2x. Unlabelled -0.25 becomes 3/4.
  const long long n = static_cast<long long>(std::fabs(whole)) * denominator + numerator;
  std::snprintf(buffer, sizeof buffer, fraction >= 0.0 ? "%lld/%lld" : "-%lld/%lld", n, denominator);
  out = buffer;
  out += label;
}

void MatrixD::FormatSymopRow(int row, std::string& out, const char* const* labels) const {
  bool written = false;
  std::string term;
  for (int j = 0; j < cols; ++j) {
    FormatSymopTerm((*this)(row, j), labels[j], term);
    if (term.empty()) continue;
    if (written && term[0] != '-') out += '+';
    out += term;
    written = true;
  }
  // A row with no nonzero terms is written as 0.
  if (!written) out += '0';
}

void MatrixD::FormatSymop(std::string& out, const char* const* labels) const {
  out.clear();
  // Rows are joined with blanks, whereas OperatorText joins them with commas.
  for (int i = 0; i < 3 && i < rows; ++i) {
    if (i > 0) out += ' ';
    FormatSymopRow(i, out, labels);
  }
}

void ParseCoordinateTriplet(char* text, MatrixD& op) { op.ParseSymop(text, CoordinateLabels, 3); }

void ParseCoordinateTriplet(const std::string& text, MatrixD& op) {
  std::string copy(text);
  op.ParseSymop(copy.data(), CoordinateLabels, 3);
}

void ParseBasisTransformation(char* text, MatrixD& m) {
  Matrix4D t;
  t.ParseSymop(text, BasisLabels, 3);
  // Parsed row i is new basis vector i; transposing makes it column i, so a-b becomes column
  // (1,-1,0).
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m(i, j) = t(j, i);
  for (int i = 0; i < 3; ++i) m(i, 3) = t(i, 3);
  m(3, 3) = t(3, 3);
}

void ReduceToUnitInterval(double* values, int n) {
  for (int i = 0; i < n; ++i) {
    // -0.25 becomes 0.75, and 0.9999999999 becomes 0 by the tolerance.
    double v = values[i] - std::floor(values[i]);
    if (std::fabs(v) <= kEqualTolerance || std::fabs(v - 1.0) <= kEqualTolerance) v = 0.0;
    values[i] = v;
  }
}

std::string OperatorText(const MatrixD& op, bool magnetic) {
  std::string out;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) out += ',';
    op.FormatSymopRow(i, out, OperatorLabels);
  }
  // The time-reversal sign is taken from the sign of the bottom-right element.
  if (magnetic) out += op(op.rows - 1, op.cols - 1) < 0.0 ? ",-1" : ",+1";
  return out;
}
