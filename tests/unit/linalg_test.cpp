/*
 * Unit tests for the reference-counted object model and the dense matrix classes from
 * crystal/linalg.h. Objects that hold a pointer to a local counter let each test see exactly how
 * many were destroyed when lists release references, append themselves or drop near-equal
 * matrices. The matrix tests cover clipped and transposed assignment into strided views, and
 * affine products whose corner is multiplied apart from the block and translation. They also cover
 * in-place pre- and post-multiplication, determinant, inverse, LU solve and tolerance-based
 * equality.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "crystal/linalg.h"

namespace {

// Counts destructions so tests can see exactly which objects died.
struct Tracked : Object {
  // Stores a counter owned by the caller, which must outlive the object because the destructor
  // writes through it.
  explicit Tracked(int* deaths) : deaths_(deaths) {}
  ~Tracked() override { ++*deaths_; }
  int* deaths_;
};

struct TrackedMatrix : Matrix4D {
  // Only v_[12] differs between instances, so whether two of these compare equal depends on that
  // one value.
  TrackedMatrix(double t, int* deaths) : deaths_(deaths) { v_[12] = t; }
  ~TrackedMatrix() override { ++*deaths_; }
  int* deaths_;
};

}  // namespace

TEST(ObjectModel, ReferenceCounting) {
  int deaths = 0;
  ReleaseReference(new Tracked(&deaths));  // never held: one release deletes it
  EXPECT_EQ(deaths, 1);

  auto* shared = new Tracked(&deaths);
  {
    ObjList a, b;
    a.Add(shared);
    b.Add(shared);
    // Each Add takes one reference, so one object held by two lists counts 2.
    EXPECT_EQ(shared->refCount, 2);
    // Releasing a's reference lowers the count to 1 without deleting, and deaths stays at 1 from
    // the first object.
    a.ReleaseAll();
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(shared->refCount, 1);
  }  // b's destructor releases the last reference
  EXPECT_EQ(deaths, 2);

  Tracked original(&deaths);
  original.refCount = 5;
  // The copy constructor starts refCount at zero instead of copying the 5, so a copy does not
  // inherit the holders of the original.
  Tracked copy(original);
  EXPECT_EQ(copy.refCount, 0);
}

TEST(ObjectModel, AppendAllOntoItself) {
  int deaths = 0;
  ObjList list;
  list.Add(new Tracked(&deaths));
  list.Add(new Tracked(&deaths));
  // Appending a list to itself must read only the two original entries: the size becomes 4 and
  // each object gains one reference, giving 2.
  list.AppendAll(list);
  ASSERT_EQ(list.Size(), 4);
  EXPECT_EQ(list[0], list[2]);
  EXPECT_EQ(list[0]->refCount, 2);
  list.ReleaseAll();
  // ReleaseAll drops both references of each object, so each dies exactly once.
  EXPECT_EQ(deaths, 2);
}

TEST(ObjectModel, RemoveDuplicateMatrices) {
  int deaths = 0;
  ObjList list;
  auto* A = new TrackedMatrix(0.25, &deaths);
  auto* B = new TrackedMatrix(0.5, &deaths);
  // A2 differs from A by exactly the tolerance and still counts as a duplicate, and B2 differs
  // from B by 1e-9.
  auto* A2 = new TrackedMatrix(0.25 + kEqualTolerance, &deaths);  // equal within 2^-23
  auto* C = new TrackedMatrix(0.75, &deaths);
  auto* B2 = new TrackedMatrix(0.5 - 1e-9, &deaths);
  for (Object* o : {static_cast<Object*>(A), static_cast<Object*>(B), static_cast<Object*>(A2),
                    static_cast<Object*>(C), static_cast<Object*>(B2)})
    list.Add(o);
  // The first occurrence of each matrix is kept in order and later near-duplicates are removed and
  // released, so A, B and C remain and A2 and B2 die, giving deaths 2.
  list.RemoveDuplicateMatrices();
  ASSERT_EQ(list.Size(), 3);
  EXPECT_EQ(list[0], A);
  EXPECT_EQ(list[1], B);
  EXPECT_EQ(list[2], C);
  EXPECT_EQ(deaths, 2);
}

TEST(Matrix, AssignClipsToTheOverlap) {
  const double src2x2[] = {1, 2, 3, 4};          // [[1,3],[2,4]]
  const double src3x2[] = {1, 2, 3, 4, 5, 6};    // 3 rows, 2 columns
  struct Case {
    const double* src;
    int r, c;
    char op;
    std::vector<std::vector<double>> expect;  // upper-left 4x4, -9 = untouched
  };
  // The sentinel fills the whole store, so every element that Assign must not write keeps it.
  const double u = -9;
  // 'N' copies column-major, and 'T' writes the transpose, so the 3x2 source becomes 2x3 with
  // source column (1,2,3) as row 0. Any other op, here 'X', must leave the destination untouched.
  const std::vector<Case> cases = {
      {src2x2, 2, 2, 'N', {{1, 3, u, u}, {2, 4, u, u}, {u, u, u, u}, {u, u, u, u}}},
      {src3x2, 3, 2, 'T', {{1, 2, 3, u}, {4, 5, 6, u}, {u, u, u, u}, {u, u, u, u}}},
      {src2x2, 2, 2, 'X', {{u, u, u, u}, {u, u, u, u}, {u, u, u, u}, {u, u, u, u}}},
  };
  for (const Case& tc : cases) {
    // A view with ld 6 > rows, so a wrong stride shows.
    std::vector<double> store(6 * 4, u);
    // The view wraps caller storage with leading dimension 6, so element (i,j) lives at store[i +
    // 6*j], the layout the padding check relies on.
    MatrixD m(store.data(), 4, 4, 6);
    // The source's leading dimension is its row count tc.r.
    m.Assign(tc.src, tc.r, tc.c, tc.r, tc.op);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) EXPECT_EQ(m(i, j), tc.expect[i][j]) << tc.op << " " << i << j;
    for (int j = 0; j < 4; ++j)
      for (int i = 4; i < 6; ++i) EXPECT_EQ(store[i + 6 * j], u);  // padding untouched
  }
  // 'I' copies and inverts.
  MatrixDD inv(2, 2);
  const double d[] = {4, 2, 7, 6};  // [[4,7],[2,6]], det 10
  // The inverse of [[4,7],[2,6]] is (1/10)[[6,-7],[-2,4]], which gives the four values checked
  // below.
  inv.Assign(d, 2, 2, 2, 'I');
  EXPECT_NEAR(inv(0, 0), 0.6, 1e-15);
  EXPECT_NEAR(inv(0, 1), -0.7, 1e-15);
  EXPECT_NEAR(inv(1, 0), -0.2, 1e-15);
  EXPECT_NEAR(inv(1, 1), 0.4, 1e-15);
}

TEST(Matrix, MultiplyAffineCornersAndTranslation) {
  // R_A: 4-fold about z, t_A = (0.5, 0, 0.25); R_B: inversion, t_B = (0.1, 0.2, 0.3).
  for (double ca : {1.0, -1.0})
    for (double cb : {1.0, -1.0}) {
      Matrix4D A, B, P;
      A(0, 0) = 0; A(0, 1) = -1; A(1, 0) = 1; A(1, 1) = 0;
      // The corner (3,3) takes each sign, so the four combinations check that MultiplyAffine
      // multiplies the corners: ca*cb.
      A(0, 3) = 0.5; A(2, 3) = 0.25; A(3, 3) = ca;
      for (int i = 0; i < 3; ++i) B(i, i) = -1;
      B(0, 3) = 0.1; B(1, 3) = 0.2; B(2, 3) = 0.3; B(3, 3) = cb;
      const Matrix4D A0(A), B0(B);
      P.MultiplyAffine(A, B);
      EXPECT_EQ(P(3, 3), ca * cb);
      // t = R_A t_B + t_A
      EXPECT_NEAR(P(0, 3), -0.2 + 0.5, 1e-15);
      EXPECT_NEAR(P(1, 3), 0.1, 1e-15);
      EXPECT_NEAR(P(2, 3), 0.3 + 0.25, 1e-15);
      EXPECT_NEAR(P(0, 1), 1, 0);  // R_A R_B (0,1) = -(-1)
      // MultiplyAffine must leave both inputs unchanged, corners included.
      EXPECT_TRUE(A.Equals(A0));
      EXPECT_TRUE(B.Equals(B0));
      EXPECT_EQ(A(3, 3), ca);

      Matrix4D AB, ABA, chained;
      // The three-factor product must equal (A B) A computed as two MultiplyAffine calls.
      ABA.MultiplyAffine3(A, B, A);
      AB.MultiplyAffine(A, B);
      chained.MultiplyAffine(AB, A);
      EXPECT_TRUE(ABA.Equals(chained));
    }
  // The general (non-4x4) path agrees with the inline one.
  MatrixDD A3(3, 3), B3(3, 3), P3(3, 3);
  // Column-major 3x3 with a 2x2 rotation block, the translation (0.5, 0.25) in column 2 and the
  // corner -1.
  const double a[] = {0, 1, 0, -1, 0, 0, 0.5, 0.25, -1};  // rotation (2x2) + translation, corner -1
  const double b[] = {-1, 0, 0, 0, -1, 0, 0.1, 0.2, 1};
  A3.Assign(a, 3, 3, 3, 'N');
  B3.Assign(b, 3, 3, 3, 'N');
  // The translation is R_A t_B + t_A = (−0.2, 0.1) + (0.5, 0.25), and the corner is −1·1.
  P3.MultiplyAffine(A3, B3);
  EXPECT_EQ(P3(2, 2), -1);
  EXPECT_NEAR(P3(0, 2), -0.2 + 0.5, 1e-15);
  EXPECT_NEAR(P3(1, 2), 0.1 + 0.25, 1e-15);
}

// Plain 4 x 4 products, the corner included: the order matters, and the
// factor may be the matrix's own values.
TEST(Matrix, PreAndPostMultiplyInPlace) {
  Matrix4D a, b;
  a(0, 0) = 0; a(0, 1) = -1; a(1, 0) = 1; a(1, 1) = 0;
  a(0, 3) = 0.5; a(2, 3) = 0.25; a(3, 3) = -1;
  b(1, 1) = -1;
  b(0, 3) = 0.1; b(1, 3) = 0.2; b(2, 3) = 0.3;
  MatrixDD ab(4, 4), ba(4, 4), aa(4, 4);
  // Multiply with 'N' gives the plain product, row 3 included, which is the reference for the
  // in-place calls.
  ab.Multiply(a, b, 'N');
  ba.Multiply(b, a, 'N');
  aa.Multiply(a, a, 'N');
  // The pair does not commute, so swapping pre and post order would fail.
  ASSERT_FALSE(ab.Equals(ba));

  Matrix4D post(a), pre(a), self(a);
  // PostMultiply by b's raw values must give a·b, and PreMultiply must give b·a.
  post.PostMultiply(b.v_);
  pre.PreMultiply(b.v_);
  // The factor is the matrix's own storage, and the result must still be a·a, so the method must
  // not overwrite values it still reads.
  self.PostMultiply(self.v_);
  EXPECT_TRUE(post.Equals(ab));
  EXPECT_TRUE(pre.Equals(ba));
  EXPECT_TRUE(self.Equals(aa));
  // Restores a before the aliasing check for PreMultiply.
  self = a;
  self.PreMultiply(self.v_);
  EXPECT_TRUE(self.Equals(aa));
}

TEST(Matrix, DeterminantInvertSolve) {
  const double swap[] = {0, 1, 1, 0};
  MatrixDD s(2, 2);
  s.Assign(swap, 2, 2, 2, 'N');
  EXPECT_DOUBLE_EQ(s.Determinant(), -1.0);
  EXPECT_EQ(s(0, 1), 1.0);  // unchanged by the determinant

  MatrixDD empty;
  // A 0x0 matrix has determinant 1, the empty product.
  EXPECT_EQ(empty.Determinant(), 1.0);
  empty.Invert();  // must not reach LAPACK with zero sizes

  const double m[] = {2, 1, 1, 1, 3, 2, 1, 0, 0};  // columns
  MatrixDD A(3, 3);
  A.Assign(m, 3, 3, 3, 'N');
  // With these columns the rows are (2,1,1), (1,3,0) and (1,2,0), and expanding along the last
  // column gives 1·(1·2 − 3·1) = −1.
  EXPECT_NEAR(A.Determinant(), -1.0, 1e-14);  // 2(0)-1(0-2)... computed by hand: -1
  // The 'I' constructor copies and inverts, so A times it must be the identity.
  MatrixDD inv(A, 'I');
  MatrixDD prod(3, 3);
  prod.Multiply(A, inv, 'N');
  EXPECT_TRUE(prod.IsIdentity());

  // A x = b with x = (1, 2, 3)
  MatrixDD b(3, 1);
  // b = A·(1,2,3), so Solve must overwrite b with x = (1,2,3) and return 0.
  for (int i = 0; i < 3; ++i) b(i, 0) = A(i, 0) * 1 + A(i, 1) * 2 + A(i, 2) * 3;
  LUWorkspace ws;  // deliberately not reserved
  MatrixDD lu(A);
  EXPECT_EQ(lu.Solve(b, ws), 0);
  EXPECT_NEAR(b(0, 0), 1, 1e-13);
  EXPECT_NEAR(b(1, 0), 2, 1e-13);
  EXPECT_NEAR(b(2, 0), 3, 1e-13);

  // A singular matrix is flagged, not hidden.
  const double sing[] = {1, 2, 2, 4};
  MatrixDD S(2, 2);
  S.Assign(sing, 2, 2, 2, 'N');
  S.Invert();
  // The failure shows as a nonzero lastInfo after Invert.
  EXPECT_NE(S.lastInfo, 0);
}

TEST(Matrix, MultiplyTransposedAndClipped) {
  const double a[] = {1, 2, 3, 4, 5, 6};  // 3x2
  MatrixDD A(3, 2);
  A.Assign(a, 3, 2, 3, 'N');
  MatrixDD N(2, 2);
  // N = AᵀA over the columns (1,2,3) and (4,5,6): 1+4+9 = 14, 4+10+18 = 32 and 16+25+36 = 77.
  N.Multiply(A, A, 'T');  // normal matrix
  EXPECT_EQ(N(0, 0), 14);
  EXPECT_EQ(N(0, 1), 32);
  EXPECT_EQ(N(1, 1), 77);
  MatrixDD none(2, 0);
  N.Multiply(A, none, 'T');  // N = 0: nothing to do, no library call
  EXPECT_EQ(N(1, 1), 77);
}

TEST(Matrix, EqualsToleranceShapesAndCopies) {
  MatrixDD a(2, 2), b(2, 2), c(2, 3);
  a.SetIdentity();
  b.SetIdentity();
  c.SetIdentity();
  // A difference exactly at the tolerance counts as equal and the next double above does not, so
  // the bound is inclusive.
  b(0, 1) = kEqualTolerance;
  EXPECT_TRUE(a.Equals(b));
  b(0, 1) = std::nextafter(kEqualTolerance, 1.0);
  EXPECT_FALSE(a.Equals(b));
  // Matrices of different shapes are unequal even when their overlapping parts match.
  EXPECT_FALSE(a.Equals(c));
  b(0, 1) = NAN;
  // A NaN element makes the comparison fail.
  EXPECT_FALSE(a.Equals(b));
  MatrixDD r0(0, 2), r0b(0, 2);
  EXPECT_TRUE(r0.Equals(r0b));

  a(1, 1) = 5;
  // Resizing to the same shape keeps the contents.
  a.Resize(2, 2);
  EXPECT_EQ(a(1, 1), 5);

  Matrix4D m;
  m(0, 3) = 0.5;
  Matrix4D copy(m);
  // Clone returns a new object that the caller deletes, with data pointing at its own v_ and
  // refCount 0.
  std::unique_ptr<Matrix4D> clone(m.Clone());
  m(0, 3) = 0.75;
  // Both the copy and the clone keep 0.5 after m changes, so neither shares storage with m.
  EXPECT_EQ(copy(0, 3), 0.5);
  EXPECT_EQ((*clone)(0, 3), 0.5);
  EXPECT_EQ(clone->data, clone->v_);
  EXPECT_EQ(clone->refCount, 0);
}
