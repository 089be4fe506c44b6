// Sums over a thread team that come out the same run after run.
//
// An OpenMP reduction clause adds the threads' partial sums in the order in
// which the threads arrive, so a total's last bits change from run to run
// (and the optimisers make the difference grow). Here every work item (a
// slice, or one thread's block of a statically scheduled loop) keeps its
// partial sums in a slot of its own, and the slots are added in item order:
// the totals depend on how the work is divided, which the team size fixes,
// and on nothing else. One item gives the same bits as the clause.
#pragma once

#include <omp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <tuple>
#include <vector>

template <int N>
class PartialSums {
 public:
  explicit PartialSums(int items) : slots_(static_cast<std::size_t>(std::max(items, 0))) {}

  // The N sums of an item, zero until its one writer adds to them.
  double* operator[](int item) { return slots_[static_cast<std::size_t>(item)].v; }

  // 0 + item 0 + item 1 + ..., per sum; once every writer is done (after
  // the writers' barrier, or after their region).
  std::array<double, N> Totals() const {
    std::array<double, N> total{};
    for (const Slot& s : slots_)
      for (int k = 0; k < N; ++k) total[static_cast<std::size_t>(k)] += s.v[k];
    return total;
  }

 private:
  // A cache line per item: the writers are different threads.
  struct alignas(64) Slot {
    double v[N] = {};
  };
  std::vector<Slot> slots_;
};

// The sums of a loop over [first, end) on a team of `threads` in a static
// schedule: body(i, s0, s1, ...) adds into its N sums, each thread keeps its
// own, and they are added in thread order.
template <int N, class Body>
std::array<double, N> StaticSums(int64_t first, int64_t end, int threads, Body body) {
  PartialSums<N> partial(threads);
#pragma omp parallel num_threads(threads)
  {
    std::array<double, N> s{};
#pragma omp for schedule(static) nowait
    for (int64_t i = first; i < end; ++i) std::apply([&](auto&... v) { body(i, v...); }, s);
    std::copy(s.begin(), s.end(), partial[omp_get_thread_num()]);
  }
  return partial.Totals();
}
