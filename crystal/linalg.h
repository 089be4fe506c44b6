// Small dense column-major vectors and matrices over BLAS/LAPACK.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "crystal/object.h"

// Matrix elements, vectors and translations are equal within 2^-23.
constexpr double kEqualTolerance = 1.0 / 8388608.0;

// NaN is never equal to anything.
inline bool NearlyEqual(double a, double b) { return std::fabs(a - b) <= kEqualTolerance; }

// A view of doubles that does not own them.
class VectorD : public CloneableObj {
 public:
  VectorD() = default;
  VectorD(double* d, int32_t length) : data(d), n(length) {}
  // A clone is another view on the same data.
  VectorD* Clone() const override { return new VectorD(data, n); }

  double& operator[](int i) { return data[i]; }
  double operator[](int i) const { return data[i]; }

  double* data = nullptr;
  int32_t n = 0;
};

// A vector that owns its (16-byte aligned, uninitialised) data.
class VectorXD : public VectorD {
 public:
  VectorXD() = default;
  explicit VectorXD(int32_t length);
  ~VectorXD() override;
  VectorXD(const VectorXD& other);
  VectorXD& operator=(const VectorXD& other);
  // Reallocates (contents undefined) unless the length is already right.
  void Resize(int32_t length);
};

class LUWorkspace;

// A column-major matrix view: element (i, j) is data[i + j*ld].
class MatrixD : public CloneableObj {
 public:
  MatrixD() = default;
  MatrixD(double* d, int32_t r, int32_t c, int32_t leading) : data(d), rows(r), cols(c), ld(leading) {}

  // A clone is an owning compact copy (MatrixDD).
  MatrixD* Clone() const override;

  double& operator()(int i, int j) { return data[i + static_cast<std::ptrdiff_t>(j) * ld]; }
  double operator()(int i, int j) const { return data[i + static_cast<std::ptrdiff_t>(j) * ld]; }

  // Copies the overlapping block from a column-major source ('N'), its
  // transpose ('T') or copies and inverts ('I'); other ops copy nothing.
  void Assign(const double* values, int32_t srcRows, int32_t srcCols, int32_t srcLd, char op);
  void Assign(const MatrixD& m, char op) { Assign(m.data, m.rows, m.cols, m.ld, op); }

  // In-place inverse (LU). Returns *this; a singular matrix is left as
  // LAPACK leaves it, and lastInfo tells.
  MatrixD& Invert();
  // Solves this * X = B in place of B; this is overwritten by its LU factors.
  // Returns LAPACK's INFO (0 = success, > 0 = singular).
  int Solve(MatrixD& B, LUWorkspace& workspace);
  double Determinant() const;
  // this = op(A) * B, sizes clipped to the shapes at hand ('T' transposes A).
  void Multiply(const MatrixD& A, const MatrixD& B, char op);
  // this = A * B for augmented operators; the bottom-right corners
  // (time-reversal signs) multiply apart. this must be neither A nor B.
  void MultiplyAffine(const MatrixD& A, const MatrixD& B);
  // this = A * B * C (this must not be C).
  void MultiplyAffine3(const MatrixD& A, const MatrixD& B, const MatrixD& C);
  void SetIdentity();
  bool Equals(const MatrixD& other) const;
  bool IsIdentity() const;

  // Coordinate-triplet text (x,-y,z+1/2; a-b,a+b,c;0,0,1/4; x,y,z,-1),
  // defined in symop.cpp. labels holds one label per column, the last for
  // the constant column. The text is lower-cased in place.
  void ParseSymop(char* text, const char* const* labels, int count);
  void ParseSymopRow(int row, const char* component, const char* const* labels);
  // Rows 0-2 separated by one blank (the identity gives "x y z").
  void FormatSymop(std::string& out, const char* const* labels) const;
  void FormatSymopRow(int row, std::string& out, const char* const* labels) const;

  double* data = nullptr;
  int32_t rows = 0;
  int32_t cols = 0;
  int32_t ld = 0;
  int lastInfo = 0;
};

// A matrix that owns its data (ld = rows).
class MatrixDD : public MatrixD {
 public:
  MatrixDD() = default;
  MatrixDD(int32_t r, int32_t c);
  explicit MatrixDD(const MatrixD& m, char op = 'N');
  MatrixDD(const MatrixDD& m) : MatrixDD(static_cast<const MatrixD&>(m), 'N') {}
  MatrixDD& operator=(const MatrixDD& m);
  ~MatrixDD() override;
  MatrixD* Clone() const override;
  // Keeps the contents when the shape is unchanged; otherwise reallocates
  // (contents undefined).
  void Resize(int32_t r, int32_t c);
};

// A 4 x 4 matrix with inline storage: an augmented symmetry operator
// (rotation, translation column, corner 1 or -1 for time reversal).
class Matrix4D : public MatrixD {
 public:
  Matrix4D() : MatrixD(v_, 4, 4, 4) { SetIdentity(); }
  explicit Matrix4D(const MatrixD& m) : MatrixD(v_, 4, 4, 4) {
    SetIdentity();
    MatrixD::Assign(m, 'N');
  }
  explicit Matrix4D(const double* values) : MatrixD(v_, 4, 4, 4) { SetValues(values); }
  Matrix4D(const Matrix4D& m) : MatrixD(v_, 4, 4, 4) { SetValues(m.v_); }
  Matrix4D& operator=(const Matrix4D& m) {
    SetValues(m.v_);
    return *this;
  }
  Matrix4D* Clone() const override { return new Matrix4D(*this); }

  void SetIdentity();
  void SetValues(const double* values);
  // r is 3 x 3 row-major; translation 0, corner 1.
  void SetRotation(const double* r);
  // this = o * this and this = this * o (o column-major, corner included).
  void PreMultiply(const double* o);
  void PostMultiply(const double* o);

  double v_[16];
};

// Pivot vector of an LU factorisation, reused across solves.
class LUWorkspace {
 public:
  void Reserve(int32_t rows, int32_t cols);
  std::vector<int> pivots;
};

// The parabola a x^2 + b x + c through the three points (xs[i], fs[i]): the
// line searches and the multiplier's root search refine by its vertex or
// roots.
void FitParabola(const double xs[3], const double fs[3], double* a, double* b, double* c);
