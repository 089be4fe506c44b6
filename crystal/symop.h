// Symmetry operators and basis transformations as coordinate-triplet text,
// and the reduction of translations to the unit interval.
#pragma once

#include <string>

#include "crystal/linalg.h"

// Label sets: one label per matrix column, the last for the constant column.
extern const char* const CoordinateLabels[4];  // x y z q
extern const char* const BasisLabels[4];       // a b c q
extern const char* const OperatorLabels[4];    // x y z "" (magnetic operators)
extern const char* const BayMEMLabels[4];      // x1 x2 x3 ""

// Snapping parsed constants to twelfths, and recognising fractions of 1/432.
constexpr double kTwelfthSnapTolerance = 1e-4;
constexpr double kFractionTolerance = 1e-6;

// Three components with CoordinateLabels into a 4 x 4 operator.
void ParseCoordinateTriplet(char* text, MatrixD& op);
void ParseCoordinateTriplet(const std::string& text, MatrixD& op);

// a-b,a+b,c;1/2,0,0 into m in the convention (a', b', c') = (a, b, c) P:
// column j holds new basis vector j, the last column the origin shift.
// Row 3, columns 0-2, of m are left as they were.
void ParseBasisTransformation(char* text, MatrixD& m);

// The text of one coefficient with its label into out (cleared first);
// nothing for a null label or a value within 2^-23 of 0. Constants (empty
// label) are written modulo 1.
void FormatSymopTerm(double value, const char* label, std::string& out);

// Each value into [0, 1); values within 2^-23 of 0 or 1 become 0.
void ReduceToUnitInterval(double* values, int n);
// The translation column (three consecutive doubles) of a 4 x 4 operator.
inline void ReduceToUnitInterval3(double* translation) { ReduceToUnitInterval(translation, 3); }
inline void ReduceToUnitInterval3(MatrixD& op) {
  for (int i = 0; i < 3; ++i) ReduceToUnitInterval(&op(i, op.cols - 1), 1);
}

// The operator as triplet text with commas (x,-y,z+1/2), for messages and
// tests; the time-reversal sign is appended (",-1") when magnetic is set.
std::string OperatorText(const MatrixD& op, bool magnetic = false);
