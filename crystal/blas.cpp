/*
 * Thin wrappers over CBLAS and the Fortran LAPACK LU routines, all column-major. The level-1
 * wrappers take 64-bit lengths and feed the int-sized CBLAS calls in pieces of kChunk elements,
 * recombining results where the call returns one. Matrix wrappers return before any library call
 * when a dimension is empty, and the LAPACK wrappers then report INFO 0.
 */
#include "crystal/blas.h"

#include <cblas.h>

#include <climits>
#include <cstddef>

extern "C" {
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetri_(const int* n, double* a, const int* lda, const int* ipiv, double* work,
             const int* lwork, int* info);
// transLength is the hidden length of the Fortran character argument trans, passed by value after
// the listed arguments.
void dgetrs_(const char* trans, const int* n, const int* nrhs, const double* a, const int* lda,
             const int* ipiv, double* b, const int* ldb, int* info, std::size_t transLength);
}

namespace {
// Level-1 lengths beyond int range go in int-sized pieces.
constexpr int64_t kChunk = INT_MAX / 2;
}  // namespace

void BlasDgemm(bool transA, int m, int n, int k, double alpha, const double* a, int lda,
               const double* b, int ldb, double beta, double* c, int ldc) {
  if (m <= 0 || n <= 0) return;
  if (k <= 0) {
    // op(A) * B is empty: only the beta term remains.
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < m; ++i) {
        // The ptrdiff_t cast keeps j * ldc from overflowing int on large matrices.
        double& v = c[i + static_cast<std::ptrdiff_t>(j) * ldc];
        // With beta 0, C is overwritten rather than scaled, so NaN or unset values in C do not
        // survive as 0 * NaN.
        v = beta == 0.0 ? 0.0 : beta * v;
      }
    return;
  }
  cblas_dgemm(CblasColMajor, transA ? CblasTrans : CblasNoTrans, CblasNoTrans, m, n, k, alpha, a,
              lda, b, ldb, beta, c, ldc);
}

void BlasDgemv(bool transA, int m, int n, double alpha, const double* a, int lda,
               const double* x, double beta, double* y) {
  if (m <= 0 || n <= 0) return;
  cblas_dgemv(CblasColMajor, transA ? CblasTrans : CblasNoTrans, m, n, alpha, a, lda, x, 1, beta,
              y, 1);
}

void BlasDaxpy(int64_t n, double alpha, const double* x, double* y) {
  for (int64_t s = 0; s < n; s += kChunk) {
    // Each piece is at most kChunk long; for n = 3e9 the pieces are 1073741823, 1073741823 and
    // 852516354.
    const int len = static_cast<int>(n - s < kChunk ? n - s : kChunk);
    cblas_daxpy(len, alpha, x + s, 1, y + s, 1);
  }
}

void BlasDscal(int64_t n, double alpha, double* x) {
  for (int64_t s = 0; s < n; s += kChunk) {
    const int len = static_cast<int>(n - s < kChunk ? n - s : kChunk);
    cblas_dscal(len, alpha, x + s, 1);
  }
}

void BlasDcopy(int64_t n, const double* x, double* y) {
  for (int64_t s = 0; s < n; s += kChunk) {
    const int len = static_cast<int>(n - s < kChunk ? n - s : kChunk);
    cblas_dcopy(len, x + s, 1, y + s, 1);
  }
}

double BlasDnrm2(int64_t n, const double* x) {
  if (n <= 0) return 0.0;
  // One piece needs no recombination, so the library's result is returned as is.
  if (n <= kChunk) return cblas_dnrm2(static_cast<int>(n), x, 1);
  double sum = 0.0;
  for (int64_t s = 0; s < n; s += kChunk) {
    const int len = static_cast<int>(n - s < kChunk ? n - s : kChunk);
    const double part = cblas_dnrm2(len, x + s, 1);
    // Partial norms combine as the root of their summed squares: parts 3 and 4 give 5.
    sum += part * part;
  }
  return __builtin_sqrt(sum);
}

double BlasDdot(int64_t n, const double* x, const double* y) {
  double sum = 0.0;
  for (int64_t s = 0; s < n; s += kChunk) {
    const int len = static_cast<int>(n - s < kChunk ? n - s : kChunk);
    sum += cblas_ddot(len, x + s, 1, y + s, 1);
  }
  return sum;
}

int LapackDgetrf(int m, int n, double* a, int lda, int* ipiv) {
  // Empty or badly strided input returns INFO 0 without touching a or ipiv.
  if (m <= 0 || n <= 0 || lda < m || lda <= 0) return 0;
  int info = 0;
  dgetrf_(&m, &n, a, &lda, ipiv, &info);
  return info;
}

int LapackDgetri(int n, double* a, int lda, const int* ipiv, double* work, int lwork) {
  if (n <= 0 || lda < n) return 0;
  int info = 0;
  dgetri_(&n, a, &lda, ipiv, work, &lwork, &info);
  return info;
}

int LapackDgetrs(char trans, int n, int nrhs, const double* a, int lda, const int* ipiv,
                 double* b, int ldb) {
  if (n <= 0 || nrhs <= 0 || lda < n || ldb < n) return 0;
  int info = 0;
  // The final 1 is the length of the one-character trans string.
  dgetrs_(&trans, &n, &nrhs, a, &lda, ipiv, b, &ldb, &info, 1);
  return info;
}
