// The program's door to BLAS and LAPACK: the only place that sees their
// headers. Every wrapper returns at once on an empty size, so no zero-sized
// call reaches the libraries (some stop the process on an LDA of 0).
#pragma once

#include <cstdint>

// C = alpha * op(A) * B + beta * C, column-major.
void BlasDgemm(bool transA, int m, int n, int k, double alpha, const double* a, int lda,
               const double* b, int ldb, double beta, double* c, int ldc);
// y = alpha * op(A) * x + beta * y, column-major.
void BlasDgemv(bool transA, int m, int n, double alpha, const double* a, int lda,
               const double* x, double beta, double* y);
void BlasDaxpy(int64_t n, double alpha, const double* x, double* y);
void BlasDscal(int64_t n, double alpha, double* x);
void BlasDcopy(int64_t n, const double* x, double* y);
double BlasDnrm2(int64_t n, const double* x);
double BlasDdot(int64_t n, const double* x, const double* y);

// LAPACK LU routines; each returns INFO.
int LapackDgetrf(int m, int n, double* a, int lda, int* ipiv);
int LapackDgetri(int n, double* a, int lda, const int* ipiv, double* work, int lwork);
int LapackDgetrs(char trans, int n, int nrhs, const double* a, int lda, const int* ipiv,
                 double* b, int ldb);
