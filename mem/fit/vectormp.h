// A vector of doubles held in parts, and the kernels the optimiser runs on it.
//
// The optimiser's variables live in the per-thread buffers of the grid, so a
// vector here is a list of VectorXD parts, each shared by reference count with
// its owner, plus the global index at which each part starts. The kernels are
// orphaned: every thread of the caller's parallel region calls them, and
// thread t of a team of T handles parts t, t+T, t+2T, ... of the vector it
// writes. Since the assignment depends only on t, T and the part index, a
// thread may read back in a later kernel of the same region what it wrote in
// an earlier one without a barrier. Called outside any region a kernel sees a
// team of one and does every part on the calling thread.
//
// Scalar results: each part's partial sum goes to a slot of the vector, and
// after a barrier one thread adds the slots in part order, so a result has
// the same bits whatever the team and whichever thread is first.
#pragma once

#include <cstdint>
#include <vector>

#include "crystal/linalg.h"
#include "crystal/object.h"

class VectorXDMP : public Object {
 public:
  VectorXDMP() = default;
  // Deep copy: new parts of the same lengths and values, offsets rebuilt.
  // The source's parts and their counts are untouched.
  VectorXDMP(const VectorXDMP& other);
  VectorXDMP& operator=(const VectorXDMP&) = delete;
  ~VectorXDMP() override;

  // Drops every own part and makes new ones shaped like other's (values unset).
  void ResizeLike(const VectorXDMP& other);
  // Appends a part (one reference). Its offset follows the length the last
  // part has now; a later change of that length moves nothing.
  void AddPart(VectorXD* part);
  // Appends a buffer that another object owns: AddPart plus one extra
  // reference, so that releasing this vector never destroys the buffer.
  void AddMemberPart(VectorXD* part) {
    AddPart(part);
    AddReference(part);
  }

  int PartCount() const { return parts.Size(); }
  VectorXD* Part(int p) const { return parts.Get<VectorXD>(p); }
  // Sum of the current part lengths (not stored; computed on each call).
  int64_t TotalLength() const;

  // ---- Kernels: call from every thread of the region (or from outside one).
  // Vectors combined by one kernel have the same part count and, part by
  // part, lengths at least those of the written vector; nothing is checked.

  // this *= a.
  void Scale(double a);
  // this += a * other, over this vector's part lengths.
  void AddScaled(const VectorXDMP& other, double a);
  // this = -src by flipping the sign bit (0 becomes -0), over this vector's lengths.
  void AssignNegated(const VectorXDMP& src);
  // this = other, over the smaller length of each pair of parts.
  void Assign(const VectorXDMP& other);
  // *result = |this|, and *result = this . other. Each ends with a
  // barrier: every thread leaves knowing the result.
  void Norm2(double* result) const;
  void Dot(const VectorXDMP& other, double* result) const;

  // ---- Orthant-wise kernels. The window [start, end) is in global indices.

  // this = pseudo-gradient of x, g for the L1 weight c: g outside the window;
  // inside it g - c for x < 0, g + c for x > 0, and at x = 0 g + c when
  // g < -c, g - c when g > c, else 0. Parts are divided by g's layout.
  void OWLQNPseudoGradient(const VectorXDMP& x, const VectorXDMP& g, double c, int start, int end,
                           int n);
  // *result = sum of |this_i| over the window. Ends with a barrier.
  void OWLQNL1Norm(double* result, int start, int end) const;
  // this_i = 0 inside the window wherever this_i * orthant_i is not > 0.
  // Ends with a barrier.
  void OWLQNProject(const VectorXDMP& orthant, int start, int end);

  ObjList parts;                 // VectorXD parts, one reference each
  std::vector<int32_t> offsets;  // global index of each part's first element

 private:
  // The sums kernels' partial sum of each part, written by the part's
  // thread; and their total in part order, after the writers' barrier.
  mutable std::vector<double> partSums;
  double SumOfParts() const;
};
