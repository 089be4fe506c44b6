#include "mem/fit/vectormp.h"

#include <omp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>

#include "crystal/blas.h"

namespace {

// This thread's share of the parts: p = first, first + step, ...
struct Share {
  int first;
  int step;
};

Share ThisThreadsShare() { return {omp_get_thread_num(), omp_get_num_threads()}; }

// The local index range [lo, hi) of a part at offset `offset` with `length`
// elements that falls inside the global window [start, end).
struct LocalWindow {
  int64_t lo;
  int64_t hi;
};

LocalWindow WindowInPart(int64_t offset, int64_t length, int start, int end) {
  const int64_t lo = std::clamp<int64_t>(start - offset, 0, length);
  const int64_t hi = std::clamp<int64_t>(end - offset, lo, length);
  return {lo, hi};
}

}  // namespace

// ---- Construction and shape ----

VectorXDMP::VectorXDMP(const VectorXDMP& other) : Object() {
  const int count = other.PartCount();
  // Reserved so that appending cannot throw after a part is made.
  parts.Items().reserve(static_cast<std::size_t>(count));
  offsets.reserve(static_cast<std::size_t>(count));
  for (int p = 0; p < count; ++p) AddPart(new VectorXD(other.Part(p)->n));
  // The values are copied by the team, each thread into the parts the
  // kernels will give it, so the copy is no serial pass over the grid.
#pragma omp parallel if (count > 1)
  Assign(other);
}

VectorXDMP::~VectorXDMP() = default;  // offsets go first, then the parts

void VectorXDMP::ResizeLike(const VectorXDMP& other) {
  if (&other == this) return;  // already shaped like itself
  parts.ReleaseAll();
  offsets.clear();
  const int count = other.PartCount();
  parts.Items().reserve(static_cast<std::size_t>(count));
  offsets.reserve(static_cast<std::size_t>(count));
  for (int p = 0; p < count; ++p) AddPart(new VectorXD(other.Part(p)->n));
}

void VectorXDMP::AddPart(VectorXD* part) {
  int64_t offset = 0;
  if (!offsets.empty()) offset = int64_t{offsets.back()} + Part(PartCount() - 1)->n;
  // Global indices are 32-bit; a vector that long could not be held anyway.
  if (offset > INT32_MAX) throw std::bad_alloc();
  offsets.push_back(static_cast<int32_t>(offset));
  try {
    partSums.resize(offsets.size());
    parts.Add(part);
  } catch (...) {
    offsets.pop_back();  // the two lists keep the same count
    throw;
  }
}

double VectorXDMP::SumOfParts() const {
  double sum = 0.0;
  for (int p = 0; p < PartCount(); ++p) sum += partSums[static_cast<std::size_t>(p)];
  return sum;
}

int64_t VectorXDMP::TotalLength() const {
  int64_t total = 0;
  for (int p = 0; p < PartCount(); ++p) total += Part(p)->n;
  return total;
}

// ---- Kernels ----

void VectorXDMP::Scale(double a) {
  const Share s = ThisThreadsShare();
  for (int p = s.first; p < PartCount(); p += s.step) {
    VectorXD* v = Part(p);
    BlasDscal(v->n, a, v->data);
  }
}

void VectorXDMP::AddScaled(const VectorXDMP& other, double a) {
  const Share s = ThisThreadsShare();
  for (int p = s.first; p < PartCount(); p += s.step) {
    VectorXD* v = Part(p);
    BlasDaxpy(v->n, a, other.Part(p)->data, v->data);
  }
}

void VectorXDMP::AssignNegated(const VectorXDMP& src) {
  const Share s = ThisThreadsShare();
  for (int p = s.first; p < PartCount(); p += s.step) {
    VectorXD* v = Part(p);
    double* __restrict out = v->data;
    const double* __restrict in = src.Part(p)->data;
    const int32_t len = v->n;
#pragma omp simd
    for (int32_t i = 0; i < len; ++i) out[i] = -in[i];
  }
}

void VectorXDMP::Assign(const VectorXDMP& other) {
  const Share s = ThisThreadsShare();
  for (int p = s.first; p < PartCount(); p += s.step) {
    VectorXD* v = Part(p);
    const VectorXD* w = other.Part(p);
    BlasDcopy(std::min(v->n, w->n), w->data, v->data);
  }
}

void VectorXDMP::Norm2(double* result) const {
  const Share s = ThisThreadsShare();
  for (int p = s.first; p < PartCount(); p += s.step) {
    const VectorXD* v = Part(p);
    partSums[static_cast<std::size_t>(p)] = BlasDdot(v->n, v->data, v->data);
  }
#pragma omp barrier
#pragma omp single
  *result = std::sqrt(SumOfParts());
  // the single's closing barrier: every thread now sees the norm
}

void VectorXDMP::Dot(const VectorXDMP& other, double* result) const {
  const Share s = ThisThreadsShare();
  for (int p = s.first; p < PartCount(); p += s.step) {
    const VectorXD* v = Part(p);
    partSums[static_cast<std::size_t>(p)] = BlasDdot(v->n, v->data, other.Part(p)->data);
  }
#pragma omp barrier
#pragma omp single
  *result = SumOfParts();
}

// ---- Orthant-wise kernels ----

void VectorXDMP::OWLQNPseudoGradient(const VectorXDMP& x, const VectorXDMP& g, double c, int start,
                                     int end, int /*n: the window already ends by then*/) {
  const Share s = ThisThreadsShare();
  for (int p = s.first; p < g.PartCount(); p += s.step) {
    const VectorXD* gv = g.Part(p);
    const double* __restrict gd = gv->data;
    const double* __restrict xd = x.Part(p)->data;
    double* __restrict pg = Part(p)->data;
    const int64_t len = gv->n;
    const LocalWindow w = WindowInPart(g.offsets[static_cast<std::size_t>(p)], len, start, end);
    for (int64_t i = 0; i < w.lo; ++i) pg[i] = gd[i];
    for (int64_t i = w.lo; i < w.hi; ++i) {
      const double gi = gd[i];
      const double xi = xd[i];
      if (xi < 0.0)
        pg[i] = gi - c;
      else if (xi > 0.0)
        pg[i] = gi + c;
      else if (gi < -c)
        pg[i] = gi + c;
      else if (gi > c)
        pg[i] = gi - c;
      else
        pg[i] = 0.0;
    }
    for (int64_t i = w.hi; i < len; ++i) pg[i] = gd[i];
  }
}

void VectorXDMP::OWLQNL1Norm(double* result, int start, int end) const {
  const Share s = ThisThreadsShare();
  for (int p = s.first; p < PartCount(); p += s.step) {
    const VectorXD* v = Part(p);
    const LocalWindow w = WindowInPart(offsets[static_cast<std::size_t>(p)], v->n, start, end);
    const double* d = v->data;
    double sum = 0.0;
#pragma omp simd reduction(+ : sum)
    for (int64_t i = w.lo; i < w.hi; ++i) sum += std::fabs(d[i]);
    partSums[static_cast<std::size_t>(p)] = sum;
  }
#pragma omp barrier
#pragma omp single
  *result = SumOfParts();
}

void VectorXDMP::OWLQNProject(const VectorXDMP& orthant, int start, int end) {
  const Share s = ThisThreadsShare();
  for (int p = s.first; p < PartCount(); p += s.step) {
    VectorXD* v = Part(p);
    const LocalWindow w = WindowInPart(offsets[static_cast<std::size_t>(p)], v->n, start, end);
    double* __restrict d = v->data;
    const double* __restrict o = orthant.Part(p)->data;
    for (int64_t i = w.lo; i < w.hi; ++i)
      if (!(d[i] * o[i] > 0.0)) d[i] = 0.0;
  }
#pragma omp barrier
}
