/*
 * Tests VectorXDMP, a vector split into parts, each a VectorXD with its own length. Parts added
 * with AddPart are owned and deleted with the vector, while parts added with AddMemberPart are
 * only borrowed through their refCount. offsets record where each part starts, using the lengths
 * at the time the part is added. Copies and ResizeLike build fresh owned parts from the current
 * lengths. The kernels run inside OpenMP teams of different sizes and are checked against plain
 * per-element arithmetic, sums must match bit for bit, and the orthant-wise kernels act on a
 * window of global element indices that can cut across parts.
 */
#include "mem/fit/vectormp.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <random>
#include <vector>

#include "crystal/blas.h"

namespace {

using Values = std::vector<std::vector<double>>;

// A heap part that counts its own destruction.
struct TrackedPart : VectorXD {
  TrackedPart(int32_t length, int* deaths) : VectorXD(length), deaths_(deaths) {}
  // Counts each destruction, so a test can tell whether the vector deleted a part it owned; the
  // counter must outlive the part.
  ~TrackedPart() override { ++*deaths_; }
  int* deaths_;
};

// Stands in for an object that owns buffers the vector only borrows.
struct Slice {
  explicit Slice(int32_t length) : buffer(length) {
    // Each element holds its index plus 0.5, so a value shows where it came from: buffer[3] is
    // 3.5.
    for (int i = 0; i < length; ++i) buffer[i] = i + 0.5;
  }
  VectorXD buffer;
};

void Fill(VectorXDMP& v, const Values& values) {
  for (const auto& part : values) {
    // Each inner list becomes a new heap part given to AddPart, which owns it; an empty list gives
    // a part of length 0.
    auto* x = new VectorXD(static_cast<int32_t>(part.size()));
    for (std::size_t i = 0; i < part.size(); ++i) x->data[i] = part[i];
    v.AddPart(x);
  }
}

Values Read(const VectorXDMP& v) {
  Values out;
  for (int p = 0; p < v.PartCount(); ++p) {
    const VectorXD* x = v.Part(p);
    // Copies the first n elements of each part, so a part's current length, not its offset,
    // decides what is read.
    out.emplace_back(x->data, x->data + x->n);
  }
  return out;
}

// Seeded values in [-1, 1) laid out in parts of the given lengths.
Values RandomValues(const std::vector<int>& lengths, unsigned seed) {
  // A fixed seed gives the same values on every run, so every team and the scalar reference see
  // identical input.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Values out;
  for (int n : lengths) {
    out.emplace_back(static_cast<std::size_t>(n));
    for (double& d : out.back()) d = u(rng);
  }
  return out;
}

void ExpectClose(const Values& got, const Values& want, double tol) {
  // Shapes are asserted first, so the element loop never indexes past a shorter part.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t p = 0; p < got.size(); ++p) {
    ASSERT_EQ(got[p].size(), want[p].size()) << "part " << p;
    for (std::size_t i = 0; i < got[p].size(); ++i)
      EXPECT_NEAR(got[p][i], want[p][i], tol) << "part " << p << " element " << i;
  }
}

}  // namespace

// ---- Shape and ownership ----

TEST(VectorXDMP, AddPartOffsetsFollowLengthsAtTheTimeOfTheCall) {
  VectorXDMP v;
  auto* a = new VectorXD(5);
  v.AddPart(a);
  v.AddPart(new VectorXD(0));
  v.AddPart(new VectorXD(3));
  a->Resize(50);  // later growth of part 0 moves nothing
  v.AddPart(new VectorXD(2));
  // Each offset was taken when its part was added: 0, then 5 after part 0, 5 again past the empty
  // part, 8 after the part of 3. TotalLength reads current lengths: 50 + 0 + 3 + 2 = 55.
  EXPECT_EQ(v.offsets, (std::vector<int32_t>{0, 5, 5, 8}));
  EXPECT_EQ(v.TotalLength(), 55);
  // AddPart takes the part's only reference.
  EXPECT_EQ(a->refCount, 1);
}

TEST(VectorXDMP, MemberPartsSurviveTheVectorAndOwnPartsDie) {
  int deaths = 0;
  Slice slice(4);
  {
    VectorXDMP v;
    v.AddMemberPart(&slice.buffer);
    v.AddPart(new TrackedPart(3, &deaths));
    // Two references: the slice's own and the one the vector borrows.
    EXPECT_EQ(slice.buffer.refCount, 2);
  }
  // Leaving the scope destroys the vector: the owned part dies once, and the borrowed buffer only
  // loses a reference.
  EXPECT_EQ(deaths, 1);
  EXPECT_EQ(slice.buffer.refCount, 1);  // only the extra reference is left
  EXPECT_EQ(slice.buffer[3], 3.5);
}

TEST(VectorXDMP, CopyIsDeepAndOwnsItsPartsAlone) {
  Slice s0(7), s1(1000);
  VectorXDMP x;
  x.AddMemberPart(&s0.buffer);
  x.AddMemberPart(&s1.buffer);
  s0.buffer.Resize(2);  // the copy rebuilds offsets from the current lengths
  s0.buffer[0] = -1.0;
  s0.buffer[1] = -2.0;
  {
    VectorXDMP copy(x);
    // The copy starts with refCount 0, and each of its parts is a new allocation with refCount 1,
    // so writes to it never reach the slices.
    EXPECT_EQ(copy.refCount, 0);
    ASSERT_EQ(copy.PartCount(), 2);
    // The offsets are rebuilt from part 0's current length of 2, while x still holds 7 from when
    // the part was added.
    EXPECT_EQ(copy.offsets, (std::vector<int32_t>{0, 2}));
    EXPECT_EQ(Read(copy), Read(x));
    for (int p = 0; p < 2; ++p) {
      EXPECT_EQ(copy.Part(p)->refCount, 1);
      EXPECT_NE(copy.Part(p)->data, x.Part(p)->data);
    }
    copy.Part(1)->data[10] = 99.0;
    EXPECT_EQ(s1.buffer[10], 10.5);
  }
  // x still borrows both buffers after the copy is gone.
  EXPECT_EQ(s0.buffer.refCount, 2);
  EXPECT_EQ(s1.buffer.refCount, 2);
  EXPECT_EQ(x.offsets, (std::vector<int32_t>{0, 7}));  // the source keeps its own
}

TEST(VectorXDMP, ResizeLikeReplacesPartsWithFreshOnesOfTheSameLengths) {
  int deaths = 0;
  Slice slice(6);
  VectorXDMP v;
  v.AddMemberPart(&slice.buffer);
  v.AddPart(new TrackedPart(2, &deaths));

  VectorXDMP shape;
  // Lengths 3, 0, 1, 4 give offsets 0, 3, 3, 4.
  Fill(shape, {{1, 2, 3}, {}, {4}, {5, 6, 7, 8}});
  v.ResizeLike(shape);
  // ResizeLike deletes the owned part and releases the borrowed buffer before building new parts.
  EXPECT_EQ(deaths, 1);
  EXPECT_EQ(slice.buffer.refCount, 1);
  ASSERT_EQ(v.PartCount(), 4);
  EXPECT_EQ(v.offsets, (std::vector<int32_t>{0, 3, 3, 4}));
  for (int p = 0; p < 4; ++p) {
    EXPECT_EQ(v.Part(p)->n, shape.Part(p)->n);
    EXPECT_NE(v.Part(p)->data, shape.Part(p)->data);
    EXPECT_EQ(v.Part(p)->refCount, 1);
  }
  v.ResizeLike(v);  // its own shape: nothing to do
  EXPECT_EQ(v.PartCount(), 4);
}

TEST(VectorXDMP, NegativePartLengthThrowsOutOfMemory) {
  VectorXDMP bad;
  Fill(bad, {{1, 2}, {3}, {4}});
  // A length of -1 makes the allocation of part 1 fail after part 0 (length 2) has already been
  // built.
  bad.Part(1)->n = -1;
  VectorXDMP v;
  EXPECT_THROW(v.ResizeLike(bad), std::bad_alloc);
  EXPECT_EQ(v.PartCount(), 1);  // the part made before the failure stays
  EXPECT_EQ(v.offsets.size(), 1u);
  EXPECT_THROW(VectorXDMP copy(bad), std::bad_alloc);
  // Puts back the part's allocated length of 1 before bad is destroyed.
  bad.Part(1)->n = 1;
}

// ---- Kernels under thread teams ----

class VectorXDMPTeam : public ::testing::TestWithParam<int> {};

// A sequence of kernels in one region, as the minimiser strings them
// together (a thread reads back its own parts without barriers), against
// plain per-element arithmetic.
TEST_P(VectorXDMPTeam, KernelsMatchElementwiseArithmetic) {
  const int team = GetParam();
  // Lengths 0 and 1 sit beside a long part, so empty and one-element parts pass through every
  // kernel.
  const std::vector<int> lengths{0, 1, 7, 1000};
  const Values x0 = RandomValues(lengths, 11), g0 = RandomValues(lengths, 12),
               y0 = RandomValues(lengths, 13);
  VectorXDMP x, g, y;
  Fill(x, x0);
  Fill(g, g0);
  Fill(y, y0);
  VectorXDMP d, xp;
  d.ResizeLike(x);
  xp.ResizeLike(x);

  const double a = 0.37, step = -1.25, scale = 3.0;
  double normX = 0.0, normD = 0.0, dot = 0.0;
  // Each slot starts at -1, so a thread that never received the norm shows up in the final check.
  std::vector<double> normSeen(static_cast<std::size_t>(team), -1.0);
  int teamSeen = 0;
#pragma omp parallel num_threads(team)
  {
#pragma omp single
    // Records the team size actually granted, which is checked against the requested one after the
    // region.
    teamSeen = omp_get_num_threads();
    d.AssignNegated(g);   // d = -g
    d.AddScaled(y, a);    // d += a y
    xp.Assign(x);         // xp = x
    // x changes only after xp has copied it, so xp must equal the original x0 exactly.
    x.AddScaled(d, step); // x += step d
    d.Scale(scale);       // d *= scale
    x.Dot(d, &dot);
    x.Norm2(&normX);
    normSeen[static_cast<std::size_t>(omp_get_thread_num())] = normX;
    d.Norm2(&normD);
  }
  ASSERT_EQ(teamSeen, team);

  Values dWant = g0, xWant = x0;
  double sx = 0, sd = 0, sxd = 0;
  for (std::size_t p = 0; p < lengths.size(); ++p)
    for (std::size_t i = 0; i < g0[p].size(); ++i) {
      // Same steps per element: d = -g + a y, x += step d, then d *= scale. The sums use the final
      // x and d, because Dot and Norm2 run after Scale.
      const double di = -g0[p][i] + a * y0[p][i];
      xWant[p][i] = x0[p][i] + step * di;
      dWant[p][i] = scale * di;
      sx += xWant[p][i] * xWant[p][i];
      sd += dWant[p][i] * dWant[p][i];
      sxd += xWant[p][i] * dWant[p][i];
    }
  // An absolute tolerance is enough: inputs in [-1, 1) keep every result near order one.
  ExpectClose(Read(d), dWant, 1e-14);
  ExpectClose(Read(x), xWant, 1e-14);
  EXPECT_EQ(Read(xp), x0);
  EXPECT_NEAR(normX, std::sqrt(sx), 1e-12 * std::sqrt(sx));
  EXPECT_NEAR(normD, std::sqrt(sd), 1e-12 * std::sqrt(sd));
  EXPECT_NEAR(dot, sxd, 1e-12 * std::fabs(sxd) + 1e-12);
  for (double seen : normSeen) EXPECT_EQ(seen, normX);  // every thread left knowing it
}

TEST_P(VectorXDMPTeam, LengthsComeFromTheWrittenVectorAndAssignTakesTheShorter) {
  const int team = GetParam();
  VectorXDMP longer, shorter;
  Fill(longer, {{1, 2, 3}, {4}, {5, 6, 7, 8, 9}, {}});
  Fill(shorter, {{10}, {}, {11, 12}, {}});

  VectorXDMP dst;
  Fill(dst, {{0, 0, 0}, {0}, {0, 0, 0, 0, 0}, {}});
#pragma omp parallel num_threads(team)
  {
    dst.Assign(shorter);          // copies 1, 0, 2, 0 elements
    shorter.AddScaled(longer, 2); // over shorter's lengths only
  }
  // Only shorter's lengths are copied, so dst keeps its zeros past them: part 2 takes 11 and 12,
  // and its last three elements stay 0.
  EXPECT_EQ(Read(dst), (Values{{10, 0, 0}, {0}, {11, 12, 0, 0, 0}, {}}));
  // Worked: 10 + 2 x 1 = 12, 11 + 2 x 5 = 21, 12 + 2 x 6 = 24.
  EXPECT_EQ(Read(shorter), (Values{{12}, {}, {21, 24}, {}}));

#pragma omp parallel num_threads(team)
  {
    shorter.Assign(longer);      // stops at shorter's lengths
    shorter.AssignNegated(longer);
  }
  // AssignNegated overwrites what Assign just wrote, over shorter's lengths only.
  EXPECT_EQ(Read(shorter), (Values{{-1}, {}, {-5, -6}, {}}));
}

TEST_P(VectorXDMPTeam, EmptyVectorPassesTheBarriersAndNormsToZero) {
  const int team = GetParam();
  VectorXDMP empty, other;
  // l1 starts at 5, so the zero result shows the kernel wrote its target.
  double norm = 0.0, l1 = 5.0;
#pragma omp parallel num_threads(team)
  {
    empty.Scale(2.0);
    empty.AddScaled(other, 1.0);
    empty.AssignNegated(other);
    empty.Assign(other);
    empty.Norm2(&norm);
    empty.OWLQNProject(other, 0, 0);
    empty.OWLQNL1Norm(&l1, 0, 0);
  }
  EXPECT_EQ(norm, 0.0);
  EXPECT_EQ(l1, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Teams, VectorXDMPTeam, ::testing::Values(1, 2, 4, 7));

// Worked: {1, -2} x 2 + 0.5 {1, 1} = {2.5, -3.5}, and 3 x 2 + 0.5 = 6.5.
TEST(VectorXDMP, KernelsOutsideARegionDoEveryPart) {
  VectorXDMP v, w;
  Fill(v, {{1, -2}, {}, {3}});
  Fill(w, {{1, 1}, {}, {1}});
  v.Scale(2.0);
  v.AddScaled(w, 0.5);
  EXPECT_EQ(Read(v), (Values{{2.5, -3.5}, {}, {6.5}}));
  double norm = 0.0;
  v.Norm2(&norm);
  EXPECT_DOUBLE_EQ(norm, std::sqrt(2.5 * 2.5 + 3.5 * 3.5 + 6.5 * 6.5));
}

TEST(VectorXDMP, AssignNegatedFlipsTheSignBitOfZeros) {
  VectorXDMP src, dst;
  Fill(src, {{0.0, -0.0}, {1.5}});
  Fill(dst, {{7, 7}, {7}});
  // Negation flips the sign bit, so +0 becomes -0 and -0 becomes +0; 0 - x would give +0 for both.
  dst.AssignNegated(src);
  EXPECT_TRUE(std::signbit(dst.Part(0)->data[0]));
  EXPECT_FALSE(std::signbit(dst.Part(0)->data[1]));
  EXPECT_EQ(dst.Part(1)->data[0], -1.5);
}

// The sums are the per-part sums added in part order, bit for bit, whatever
// the team and whichever thread comes first: the same run after run.
TEST(VectorXDMP, SumsAreThePartSumsInPartOrderOnEveryTeam) {
  std::vector<int> lengths{0, 1, 7, 1000};
  // Adds 36 parts of 16 to 20 elements.
  for (int p = 0; p < 36; ++p) lengths.push_back(16 + p % 5);  // many short parts collide
  const Values values = RandomValues(lengths, 21), others = RandomValues(lengths, 22);
  VectorXDMP v, w;
  Fill(v, values);
  Fill(w, others);
  double squares = 0.0, dot = 0.0, l1 = 0.0;
  for (std::size_t p = 0; p < values.size(); ++p) {
    const int64_t n = static_cast<int64_t>(values[p].size());
    // The reference adds per-part BlasDdot sums in part order.
    squares += BlasDdot(n, values[p].data(), values[p].data());
    dot += BlasDdot(n, values[p].data(), others[p].data());
    VectorXDMP part;  // the kernel's own sum over one part (it vectorises)
    Fill(part, {values[p]});
    double a = 0.0;
    // The window [0, n) covers the single part.
    part.OWLQNL1Norm(&a, 0, static_cast<int>(n));
    l1 += a;
  }
  const int total = static_cast<int>(v.TotalLength());
  for (int team : {1, 2, 3, 8}) {
    // Repeating 300 times tries many orders of thread arrival; any difference in summation order
    // would break the exact equality.
    for (int rep = 0; rep < 300; ++rep) {
      double norm = -1.0, d = -1.0, a = -1.0;
#pragma omp parallel num_threads(team)
      {
        v.Norm2(&norm);
        v.Dot(w, &d);
        v.OWLQNL1Norm(&a, 0, total);
      }
      ASSERT_EQ(norm, std::sqrt(squares)) << "team " << team;
      ASSERT_EQ(d, dot) << "team " << team;
      ASSERT_EQ(a, l1) << "team " << team;
    }
  }
}

// ---- Orthant-wise kernels ----

namespace {

// One element per case of the pseudo-gradient rule, c = 1, spread over
// parts of lengths 3, 0, 4, 3 so windows cut across part boundaries.
struct PseudoCase {
  // An element's value x, its gradient g, and the pseudo-gradient pg expected from them.
  double x, g, pg;
};
const PseudoCase kPseudoCases[] = {
    {-1.0, 0.5, -0.5},  // x < 0: g - c
    {2.0, -0.5, 0.5},   // x > 0: g + c
    {0.0, -2.0, -1.0},  // x = 0, g < -c: g + c
    {0.0, 2.0, 1.0},    // x = 0, g > c: g - c
    {0.0, 0.3, 0.0},    // x = 0, |g| <= c: 0
    {-3.0, 1.0, 0.0},   // x < 0
    {0.0, -1.0, 0.0},   // x = 0, g = -c: 0
    {5.0, 0.0, 1.0},    // x > 0, g = 0
    {-0.0, 1.0, 0.0},   // x = -0 counts as 0, g = c: 0
    {0.0, -1.5, -0.5},  // x = 0, g < -c
};
// 3 + 0 + 4 + 3 = 10 elements: indices 0 to 2 in part 0, 3 to 6 in part 2 after the empty part, 7
// to 9 in part 3.
const std::vector<int> kCaseParts{3, 0, 4, 3};

// Cuts a flat list of 10 values into parts of the kCaseParts lengths.
Values Split(const std::vector<double>& flat) {
  Values out;
  std::size_t at = 0;
  for (int n : kCaseParts) {
    out.emplace_back(flat.begin() + static_cast<std::ptrdiff_t>(at),
                     flat.begin() + static_cast<std::ptrdiff_t>(at + static_cast<std::size_t>(n)));
    at += static_cast<std::size_t>(n);
  }
  return out;
}

struct Window {
  int start, end;
};
// Windows: everything, two empty ones, [2, 8) running from part 0's last element through part 2
// into part 3, part 2's first element, and the last element.
const Window kWindows[] = {{0, 10}, {5, 5}, {0, 0}, {2, 8}, {3, 4}, {9, 10}};

}  // namespace

TEST(VectorXDMP, OWLQNPseudoGradientByCaseAndWindow) {
  std::vector<double> xs, gs;
  for (const auto& c : kPseudoCases) {
    xs.push_back(c.x);
    gs.push_back(c.g);
  }
  VectorXDMP x, g;
  Fill(x, Split(xs));
  Fill(g, Split(gs));
  for (int team : {1, 3}) {
    for (const Window& w : kWindows) {
      VectorXDMP pg;
      pg.ResizeLike(g);
#pragma omp parallel num_threads(team)
      pg.OWLQNPseudoGradient(x, g, 1.0, w.start, w.end, 10);
      std::vector<double> want;
      for (int i = 0; i < 10; ++i)
        want.push_back(i >= w.start && i < w.end ? kPseudoCases[i].pg : kPseudoCases[i].g);
      EXPECT_EQ(Read(pg), Split(want)) << "team " << team << " window [" << w.start << ", "
                                      << w.end << ")";
    }
  }
}

TEST(VectorXDMP, OWLQNL1NormSumsTheWindowOnly) {
  const std::vector<double> xs{-1, 2, 0, 0.25, 0, -3, 0, 5, 0, -0.5};
  VectorXDMP x;
  Fill(x, Split(xs));
  for (const Window& w : kWindows) {
    double want = 0.0;
    for (int i = w.start; i < w.end; ++i) want += std::fabs(xs[static_cast<std::size_t>(i)]);
    double outside = -7.0;  // the kernel sets its target
    x.OWLQNL1Norm(&outside, w.start, w.end);
    EXPECT_EQ(outside, want);
    // After a barrier the second call in the same region must still give the window's sum, not add
    // to the first.
    double inside = -7.0;
#pragma omp parallel num_threads(4)
    {
      x.OWLQNL1Norm(&inside, w.start, w.end);
#pragma omp barrier
      x.OWLQNL1Norm(&inside, w.start, w.end);  // same target again in one region
    }
    EXPECT_EQ(inside, want) << "[" << w.start << ", " << w.end << ")";
  }
}

TEST(VectorXDMP, OWLQNProjectZeroesAgainstTheOrthantInTheWindow) {
  //                          x * o:  1   -1   -2    2    0    0    0    4  -1   1
  const std::vector<double> xs{1, -1, 2, -2, 0, 3, 0, 2, 1, -1};
  const std::vector<double> os{1, 1, -1, -1, 5, 0, -0.0, 2, -1, -1};
  VectorXDMP orthant;
  Fill(orthant, Split(os));
  struct Row {
    Window w;
    std::vector<double> want;
  };
  // Inside the window an element is kept where x times o is positive and set to zero otherwise,
  // zero products included: x = 3 against o = 0 becomes 0. The empty window leaves x unchanged.
  const Row rows[] = {
      {{0, 10}, {1, 0, 0, -2, 0, 0, 0, 2, 0, -1}},
      {{2, 8}, {1, -1, 0, -2, 0, 0, 0, 2, 1, -1}},
      {{5, 5}, xs},
  };
  for (const Row& r : rows) {
    VectorXDMP x;
    Fill(x, Split(xs));
#pragma omp parallel num_threads(3)
    x.OWLQNProject(orthant, r.w.start, r.w.end);
    EXPECT_EQ(Read(x), Split(r.want)) << "[" << r.w.start << ", " << r.w.end << ")";
  }
}
