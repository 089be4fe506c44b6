/*
 * Owning vectors and matrices on 16-byte aligned storage, with the matrix operations built on
 * LAPACK's LU factorisation and BLAS's general product. The view classes carry a pointer, a shape
 * and a leading dimension. The owning subclasses allocate through AllocateDoubles and free in
 * their destructors, while Matrix4D points its view at its own 16 inline doubles. Invert, Solve
 * and Determinant all start from LapackDgetrf. Multiply clips the shapes before calling BlasDgemm,
 * and MultiplyAffine keeps the bottom-right corner out of the product.
 */
#include "crystal/linalg.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "crystal/blas.h"
#include "crystal/platform.h"

namespace {

double* AllocateDoubles(int64_t count) {
  // A negative count throws instead of wrapping to a huge size_t; MatrixDD passes -1 when either
  // dimension is negative.
  if (count < 0) throw std::bad_alloc();
  return AlignedNew<double>(static_cast<std::size_t>(count));
}

// out = a b for 4 x 4 column-major arrays; out must be neither.
void Product4(const double* a, const double* b, double* out) {
  // Column-major: out(i, j) is the sum over l of a(i, l) b(l, j), e.g. out(1, 2) sums a[1 + 4l] *
  // b[l + 8].
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      double s = 0.0;
      for (int l = 0; l < 4; ++l) s += a[i + 4 * l] * b[l + 4 * j];
      out[i + 4 * j] = s;
    }
}

}  // namespace

// ---- VectorXD ----

VectorXD::VectorXD(int32_t length) : VectorD(AllocateDoubles(length), length) {}

VectorXD::~VectorXD() { AlignedFree(data); }

// The delegated constructor allocates other.n doubles first; a zero length copies nothing but
// still holds a freeable buffer.
VectorXD::VectorXD(const VectorXD& other) : VectorXD(other.n) {
  if (n > 0) std::memcpy(data, other.data, sizeof(double) * static_cast<std::size_t>(n));
}

VectorXD& VectorXD::operator=(const VectorXD& other) {
  if (this != &other) {
    // Resize keeps the buffer when the lengths already match, so equal-length assignment does not
    // reallocate.
    Resize(other.n);
    if (n > 0) std::memcpy(data, other.data, sizeof(double) * static_cast<std::size_t>(n));
  }
  return *this;
}

void VectorXD::Resize(int32_t length) {
  // The null check gives a default-constructed vector a real buffer even on Resize(0).
  if (length == n && data != nullptr) return;
  // Allocating before freeing leaves the old buffer and length intact if allocation throws.
  double* fresh = AllocateDoubles(length);
  AlignedFree(data);
  data = fresh;
  n = length;
}

// ---- MatrixD ----

MatrixD* MatrixD::Clone() const { return new MatrixDD(*this, 'N'); }

void MatrixD::Assign(const double* values, int32_t srcRows, int32_t srcCols, int32_t srcLd,
                     char op) {
  if (op == 'N' || op == 'I') {
    // Only the overlapping block is written; e.g. a 4 x 4 target from a 3 x 3 source keeps its row
    // 3 and column 3.
    const int r = std::min(rows, srcRows), c = std::min(cols, srcCols);
    for (int j = 0; j < c; ++j)
      for (int i = 0; i < r; ++i) (*this)(i, j) = values[i + static_cast<std::ptrdiff_t>(j) * srcLd];
    // The inverse covers the whole rows x cols of this, not only the copied block.
    if (op == 'I') Invert();
  } else if (op == 'T') {
    // this(i, j) = source(j, i), so the target rows are bounded by the source columns.
    const int r = std::min(rows, srcCols), c = std::min(cols, srcRows);
    for (int j = 0; j < c; ++j)
      for (int i = 0; i < r; ++i) (*this)(i, j) = values[j + static_cast<std::ptrdiff_t>(i) * srcLd];
  }
}

MatrixD& MatrixD::Invert() {
  lastInfo = 0;
  if (rows <= 0 || cols <= 0) return *this;
  // The scratch length is rows rounded up to even, e.g. 3 becomes 4.
  const int work = rows + (rows % 2);
  std::vector<int> pivots(static_cast<std::size_t>(std::max(rows, cols)), 0);
  std::vector<double> scratch(static_cast<std::size_t>(work), 0.0);
  // Getri runs even after a failed factorisation; lastInfo keeps the first nonzero INFO of the two
  // calls.
  lastInfo = LapackDgetrf(rows, cols, data, ld, pivots.data());
  const int info = LapackDgetri(rows, data, ld, pivots.data(), scratch.data(), work);
  if (lastInfo == 0) lastInfo = info;
  return *this;
}

int MatrixD::Solve(MatrixD& B, LUWorkspace& workspace) {
  // An empty matrix or right-hand side leaves everything untouched and counts as success.
  if (rows <= 0 || cols <= 0 || B.cols <= 0) return 0;
  // The pivot vector must hold min(rows, cols) entries even if the caller
  // forgot to reserve it.
  if (static_cast<int>(workspace.pivots.size()) < std::min(rows, cols)) workspace.Reserve(rows, cols);
  // As in Invert, the factorisation's INFO takes precedence over the solve's.
  int info = LapackDgetrf(rows, cols, data, ld, workspace.pivots.data());
  const int info2 = LapackDgetrs('N', rows, B.cols, data, ld, workspace.pivots.data(), B.data, B.ld);
  if (info == 0) info = info2;
  lastInfo = info;
  return info;
}

double MatrixD::Determinant() const {
  const int k = std::min(rows, cols);
  if (k <= 0) return 1.0;
  // The factorisation works on a copy of cols * ld doubles, so this matrix stays unchanged.
  std::vector<double> scratch(data, data + static_cast<std::ptrdiff_t>(cols) * ld);
  std::vector<int> pivots(static_cast<std::size_t>(rows), 0);
  LapackDgetrf(rows, cols, scratch.data(), ld, pivots.data());
  double det = 1.0;
  for (int i = 0; i < k; ++i) {
    // The determinant is the product of U's diagonal, negated once per row swap; LAPACK pivots are
    // 1-based, so pivots[i] == i + 1 means no swap.
    det *= scratch[static_cast<std::size_t>(i + static_cast<std::ptrdiff_t>(i) * ld)];
    if (pivots[static_cast<std::size_t>(i)] != i + 1) det = -det;
  }
  return det;
}

void MatrixD::Multiply(const MatrixD& A, const MatrixD& B, char op) {
  // Any op other than 'T' multiplies A untransposed.
  const bool trans = op == 'T';
  const int aRows = trans ? A.cols : A.rows;
  const int aCols = trans ? A.rows : A.cols;
  const int m = std::min(rows, aRows);
  const int n = std::min(cols, B.cols);
  // The sizes are clipped, e.g. this 3 x 3, A 4 x 4 and B 4 x 1 give m = 3, n = 1, k = 4.
  const int k = std::min(aCols, B.rows);
  BlasDgemm(trans, m, n, k, 1.0, A.data, A.ld, B.data, B.ld, 0.0, data, ld);
}

void MatrixD::MultiplyAffine(const MatrixD& A, const MatrixD& B) {
  // The corners are read before anything is written; after the product, this(A.rows - 1, B.cols -
  // 1) is set to their product.
  const double a = A(A.rows - 1, A.cols - 1);
  const double b = B(B.rows - 1, B.cols - 1);
  // The all-4 x 4 case copies into compact 16-element arrays, since A and B may have ld other than
  // 4, and needs no heap storage.
  if (A.rows == 4 && A.cols == 4 && B.rows == 4 && B.cols == 4 && rows == 4 && cols == 4) {
    // Operators: a plain 4 x 4 product with both corners taken as 1.
    double ea[16], eb[16];
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) {
        ea[i + 4 * j] = A(i, j);
        eb[i + 4 * j] = B(i, j);
      }
    ea[15] = eb[15] = 1.0;
    double product[16];
    Product4(ea, eb, product);
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) (*this)(i, j) = product[i + 4 * j];
  } else {
    // Compact owning copies let the corners be set to 1 without touching the inputs.
    MatrixDD ca(A), cb(B);
    ca(ca.rows - 1, ca.cols - 1) = 1.0;
    cb(cb.rows - 1, cb.cols - 1) = 1.0;
    Multiply(ca, cb, 'N');
  }
  (*this)(A.rows - 1, B.cols - 1) = a * b;
}

void MatrixD::MultiplyAffine3(const MatrixD& A, const MatrixD& B, const MatrixD& C) {
  // temp takes C's shape; its contents are replaced by A * B before the second product.
  MatrixDD temp(C);
  temp.MultiplyAffine(A, B);
  MultiplyAffine(temp, C);
}

void MatrixD::SetIdentity() {
  if (data == nullptr) return;
  // The fill covers ld * cols doubles, padding rows included.
  std::fill(data, data + static_cast<std::ptrdiff_t>(ld) * cols, 0.0);
  for (int i = 0; i < std::min(rows, cols); ++i) (*this)(i, i) = 1.0;
}

bool MatrixD::Equals(const MatrixD& other) const {
  // Elements are compared within an absolute 2^-23.
  if (rows != other.rows || cols != other.cols) return false;
  for (int j = 0; j < cols; ++j)
    for (int i = 0; i < rows; ++i)
      if (!NearlyEqual((*this)(i, j), other(i, j))) return false;
  return true;
}

bool MatrixD::IsIdentity() const {
  // A non-square matrix must also have zeros off the diagonal; an empty one counts as the
  // identity.
  for (int j = 0; j < cols; ++j)
    for (int i = 0; i < rows; ++i)
      if (!NearlyEqual((*this)(i, j), i == j ? 1.0 : 0.0)) return false;
  return true;
}

// ---- MatrixDD ----

MatrixDD::MatrixDD(int32_t r, int32_t c)
    : MatrixD(AllocateDoubles(r < 0 || c < 0 ? -1 : static_cast<int64_t>(r) * c), r, c, r) {}

// The copy always has m's shape, whatever op is.
MatrixDD::MatrixDD(const MatrixD& m, char op) : MatrixDD(m.rows, m.cols) {
  Assign(m, op);
}

MatrixDD& MatrixDD::operator=(const MatrixDD& m) {
  if (this != &m) {
    // Resize keeps the buffer when the shape already matches.
    Resize(m.rows, m.cols);
    Assign(m, 'N');
  }
  return *this;
}

MatrixDD::~MatrixDD() { AlignedFree(data); }

MatrixD* MatrixDD::Clone() const { return new MatrixDD(*this, 'N'); }

void MatrixDD::Resize(int32_t r, int32_t c) {
  if (r == rows && c == cols && data != nullptr) return;
  if (r < 0 || c < 0) throw std::bad_alloc();
  // The size is multiplied in 64 bits, and the new buffer is allocated before the old one is
  // freed.
  double* fresh = AllocateDoubles(static_cast<int64_t>(r) * c);
  AlignedFree(data);
  data = fresh;
  rows = r;
  cols = c;
  ld = r;
}

// ---- Matrix4D ----

void Matrix4D::SetIdentity() {
  // Indices 0, 5, 10 and 15 form the diagonal of a column-major 4 x 4.
  for (int i = 0; i < 16; ++i) v_[i] = (i % 5 == 0) ? 1.0 : 0.0;
}

void Matrix4D::SetValues(const double* values) { std::memcpy(v_, values, sizeof v_); }

void Matrix4D::SetRotation(const double* r) {
  SetIdentity();
  // Row-major r[3i + j] is element (i, j), stored column-major at i + 4j.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) v_[i + 4 * j] = r[3 * i + j];
}

// The product goes to a temporary first: o may be this matrix's own values.
void Matrix4D::PreMultiply(const double* o) {
  double t[16];
  Product4(o, v_, t);
  SetValues(t);
}

void Matrix4D::PostMultiply(const double* o) {
  double t[16];
  Product4(v_, o, t);
  SetValues(t);
}

// ---- LUWorkspace ----

void LUWorkspace::Reserve(int32_t r, int32_t c) {
  // A negative minimum is clamped to an empty pivot vector.
  pivots.resize(static_cast<std::size_t>(std::max(0, std::min(r, c))), 0);
}

void FitParabola(const double xs[3], const double fs[3], double* a, double* b, double* c) {
  // Each row (x^2, x, 1) times (a, b, c) gives f; e.g. xs {0, 1, 2} and fs {1, 2, 5} give a = 1, b
  // = 0, c = 1.
  MatrixDD A(3, 3), B(3, 1);
  for (int i = 0; i < 3; ++i) {
    A(i, 0) = xs[i] * xs[i];
    A(i, 1) = xs[i];
    A(i, 2) = 1.0;
    B(i, 0) = fs[i];
  }
  LUWorkspace lu;
  lu.Reserve(3, 3);
  // Solve overwrites B with (a, b, c) and A with its LU factors.
  A.Solve(B, lu);
  *a = B(0, 0);
  *b = B(1, 0);
  *c = B(2, 0);
}
