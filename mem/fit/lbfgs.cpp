#include "mem/fit/lbfgs.h"

#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

#include "crystal/linalg.h"
#include "mem/fit/partialsums.h"

namespace {

// What a line search needs of the run.
struct CallbackData {
  int n;
  void* instance;
  const LBFGSCallbacks* callbacks;
  int team;  // threads of every vector region
};

double Evaluate(const CallbackData& cd, VectorXDMP& x, VectorXDMP& g, double step) {
  return cd.callbacks->evaluate(cd.instance, x, g, cd.n, step);
}

// a . b by the team.
double Dot(const CallbackData& cd, const VectorXDMP& a, const VectorXDMP& b) {
  double r = 0.0;
#pragma omp parallel num_threads(cd.team)
  a.Dot(b, &r);
  return r;
}

// sums[i] = the threads' sums i added in thread order (thread t's at
// slots + t * stride; those of threads the team did not have are 0), so
// that the totals are the same run after run.
void SumInThreadOrder(const std::vector<double>& slots, std::size_t stride, int n, double* sums) {
  for (int i = 0; i < n; ++i) {
    double sum = 0.0;
    for (std::size_t at = static_cast<std::size_t>(i); at < slots.size(); at += stride) sum += slots[at];
    sums[i] = sum;
  }
}

// x = xp + step * d by the team.
void MoveAlong(const CallbackData& cd, VectorXDMP& x, const VectorXDMP& xp, const VectorXDMP& d, double step) {
#pragma omp parallel num_threads(cd.team)
  {
    x.Assign(xp);
    x.AddScaled(d, step);  // the same thread's parts: no barrier needed
  }
}

// This thread's parts in the kernels' division: t, t + T, ...
template <class F>
void ForOwnParts(int count, F f) {
  const int T = omp_get_num_threads();
  for (int p = omp_get_thread_num(); p < count; p += T) f(p);
}

// The local range of part p that lies in the global window [start, end).
void WindowOf(const VectorXDMP& v, int p, int start, int end, int64_t* lo, int64_t* hi) {
  const int64_t offset = v.offsets[static_cast<std::size_t>(p)], len = v.Part(p)->n;
  *lo = std::clamp<int64_t>(start - offset, 0, len);
  *hi = std::clamp<int64_t>(end - offset, *lo, len);
}

// Exchanges the storage of every part of a and b (parts of equal lengths).
void ExchangeStorage(VectorXDMP& a, VectorXDMP& b) {
  for (int p = 0; p < a.PartCount(); ++p) std::swap(a.Part(p)->data, b.Part(p)->data);
}

// Vectors of the Gram matrix: s of pair j, y of pair j, the gradient q.
struct GramIndex {
  int m;
  int S(int j) const { return j; }
  int Y(int j) const { return m + j; }
  int Q() const { return 2 * m; }
};

// Elements per block of the passes below: a block of the new vectors stays
// in the second-level cache while every kept vector streams past it once,
// in stretches long enough for the prefetchers.
constexpr int64_t kBlock = 4096;

// The pass after an accepted step, over this thread's parts: s = x - xp and
// y = g - gp into pair `newest`, and the dot products of s, y and the
// gradient q with every kept vector (pairs in `pairs`, newest first), plus
// x.x. Per pair j (in that order) six sums s.s_j, s.y_j, y.s_j, y.y_j,
// q.s_j, q.y_j; then q.q and x.x. They go to acc, this thread's 6 bound + 2
// sums.
void PairPass(std::vector<LBFGSHistoryEntry>& h, int newest, const int* pairs, int bound, const VectorXDMP& x,
              const VectorXDMP& xp, const VectorXDMP& g, const VectorXDMP& gp, const VectorXDMP& q, double* acc) {
  const int nSums = 6 * bound + 2;
  std::fill(acc, acc + nSums, 0.0);
  LBFGSHistoryEntry& e = h[static_cast<std::size_t>(newest)];
  ForOwnParts(e.s.PartCount(), [&](int p) {
    const int64_t len = e.s.Part(p)->n;
    double* __restrict sNew = e.s.Part(p)->data;
    double* __restrict yNew = e.y.Part(p)->data;
    const double* __restrict xa = x.Part(p)->data;
    const double* __restrict xb = xp.Part(p)->data;
    const double* __restrict ga = g.Part(p)->data;
    const double* __restrict gb = gp.Part(p)->data;
    const double* __restrict qa = q.Part(p)->data;
    for (int64_t b0 = 0; b0 < len; b0 += kBlock) {
      const int64_t n = std::min(kBlock, len - b0);
      double* __restrict sb = sNew + b0;
      double* __restrict yb = yNew + b0;
      const double* __restrict qb = qa + b0;
      double ss = 0.0, sy = 0.0, yy = 0.0, qs = 0.0, qy = 0.0, qq = 0.0, xx = 0.0;
#pragma omp simd reduction(+ : ss, sy, yy, qs, qy, qq, xx)
      for (int64_t i = 0; i < n; ++i) {
        const double si = xa[b0 + i] - xb[b0 + i], yi = ga[b0 + i] - gb[b0 + i];
        sb[i] = si;
        yb[i] = yi;
        ss += si * si;
        sy += si * yi;
        yy += yi * yi;
        qs += qb[i] * si;
        qy += qb[i] * yi;
        qq += qb[i] * qb[i];
        xx += xa[b0 + i] * xa[b0 + i];
      }
      // pairs[0] is the new pair itself.
      acc[0] += ss, acc[1] += sy, acc[2] += sy, acc[3] += yy, acc[4] += qs, acc[5] += qy;
      acc[6 * bound] += qq;
      acc[6 * bound + 1] += xx;
      for (int k = 1; k < bound; ++k) {
        const LBFGSHistoryEntry& o = h[static_cast<std::size_t>(pairs[k])];
        const double* __restrict sj = o.s.Part(p)->data + b0;
        const double* __restrict yj = o.y.Part(p)->data + b0;
        double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0, a4 = 0.0, a5 = 0.0;
#pragma omp simd reduction(+ : a0, a1, a2, a3, a4, a5)
        for (int64_t i = 0; i < n; ++i) {
          a0 += sb[i] * sj[i];
          a1 += sb[i] * yj[i];
          a2 += yb[i] * sj[i];
          a3 += yb[i] * yj[i];
          a4 += qb[i] * sj[i];
          a5 += qb[i] * yj[i];
        }
        double* r = acc + 6 * k;
        r[0] += a0, r[1] += a1, r[2] += a2, r[3] += a3, r[4] += a4, r[5] += a5;
      }
    }
  });
}

// The direction over this thread's parts: d = cQ q + sum over the pairs of
// cS_j s_j + cY_j y_j, kept in the orthant window when pg is not null (d_i
// = 0 where d_i pg_i >= 0); this thread's part of g.d goes to *dg. When
// trial is not null it receives the line search's first point x + step d.
void DirectionPass(const std::vector<LBFGSHistoryEntry>& h, const int* pairs, int bound, const double* coefficients,
                   const GramIndex& at, const VectorXDMP& q, const VectorXDMP& g, const VectorXDMP* pg, int owStart,
                   int owEnd, VectorXDMP& d, double* dg, const VectorXDMP& x, double step, VectorXDMP* trial) {
  const double cQ = coefficients[at.Q()];
  double sum = 0.0;
  ForOwnParts(d.PartCount(), [&](int p) {
    const int64_t len = d.Part(p)->n;
    double* __restrict dp = d.Part(p)->data;
    const double* __restrict qp = q.Part(p)->data;
    const double* __restrict gpart = g.Part(p)->data;
    for (int64_t b0 = 0; b0 < len; b0 += kBlock) {
      const int64_t n = std::min(kBlock, len - b0);
      double* __restrict db = dp + b0;
#pragma omp simd
      for (int64_t i = 0; i < n; ++i) db[i] = cQ * qp[b0 + i];
      for (int k = 0; k < bound; ++k) {
        const int j = pairs[k];
        const LBFGSHistoryEntry& e = h[static_cast<std::size_t>(j)];
        const double* __restrict sj = e.s.Part(p)->data + b0;
        const double* __restrict yj = e.y.Part(p)->data + b0;
        const double cs = coefficients[at.S(j)], cy = coefficients[at.Y(j)];
#pragma omp simd
        for (int64_t i = 0; i < n; ++i) db[i] += cs * sj[i] + cy * yj[i];
      }
      if (trial != nullptr) {
        const double* __restrict xb = x.Part(p)->data + b0;
        double* __restrict tb = trial->Part(p)->data + b0;
#pragma omp simd
        for (int64_t i = 0; i < n; ++i) tb[i] = xb[i] + step * db[i];
      }
    }
    if (pg != nullptr) {
      int64_t lo, hi;
      WindowOf(d, p, owStart, owEnd, &lo, &hi);
      const double* pq = pg->Part(p)->data;
      for (int64_t i = lo; i < hi; ++i)
        if (dp[i] * pq[i] >= 0.0) dp[i] = 0.0;
    }
    double s = 0.0;
#pragma omp simd reduction(+ : s)
    for (int64_t i = 0; i < len; ++i) s += gpart[i] * dp[i];
    sum += s;
  });
  *dg = sum;
}

// The two-loop recursion on the Gram matrix G of the kept vectors: the
// coefficients of d = -H q in the pairs and q. pairs newest first; ys and
// alpha of each pair are set.
void TwoLoopCoefficients(std::vector<LBFGSHistoryEntry>& h, const int* pairs, int bound, const double* G,
                         const GramIndex& at, double* c) {
  const int dim = 2 * at.m + 1;
  std::fill(c, c + dim, 0.0);
  c[at.Q()] = -1.0;
  // (the vector of row r) . d for the current coefficients.
  auto dotWith = [&](int r) {
    const double* row = G + static_cast<std::ptrdiff_t>(r) * dim;
    double v = c[at.Q()] * row[at.Q()];
    for (int k = 0; k < bound; ++k) v += c[at.S(pairs[k])] * row[at.S(pairs[k])] + c[at.Y(pairs[k])] * row[at.Y(pairs[k])];
    return v;
  };
  for (int k = 0; k < bound; ++k) {  // newest pair first
    LBFGSHistoryEntry& e = h[static_cast<std::size_t>(pairs[k])];
    e.alpha = dotWith(at.S(pairs[k])) / e.ys;
    c[at.Y(pairs[k])] -= e.alpha;
  }
  const int newest = pairs[0];
  const double scale = G[at.S(newest) * dim + at.Y(newest)] / G[at.Y(newest) * dim + at.Y(newest)];
  for (int i = 0; i < dim; ++i) c[i] *= scale;
  for (int k = bound - 1; k >= 0; --k) {  // oldest pair first
    const LBFGSHistoryEntry& e = h[static_cast<std::size_t>(pairs[k])];
    const double beta = dotWith(at.Y(pairs[k])) / e.ys;
    c[at.S(pairs[k])] += e.alpha - beta;
  }
}

int CheckParameters(const LBFGSParameter& p, int n) {
  if (n < 1) return kLBFGSInvalidN;
  if (p.epsilon < 0.0) return kLBFGSInvalidEpsilon;
  if (p.past < 0) return kLBFGSInvalidTestPeriod;
  if (p.delta < 0.0) return kLBFGSInvalidDelta;
  if (p.min_step < 0.0) return kLBFGSInvalidMinStep;
  if (p.min_step > p.max_step) return kLBFGSInvalidMaxStep;
  if (p.ftol < 0.0) return kLBFGSInvalidFtol;
  if ((p.linesearch == 2 || p.linesearch == 3) && (p.wolfe <= p.ftol || p.wolfe >= 1.0)) return kLBFGSInvalidWolfe;
  if (p.gtol < 0.0) return kLBFGSInvalidGtol;
  if (p.xtol < 0.0) return kLBFGSInvalidXtol;
  if (p.max_linesearch < 1) return kLBFGSInvalidMaxLineSearch;
  if (p.orthantwise_c < 0.0) return kLBFGSInvalidOrthantwise;
  if (p.orthantwise_start < 0 || p.orthantwise_start > n) return kLBFGSInvalidOrthantwiseStart;
  if (p.orthantwise_end > n) return kLBFGSInvalidOrthantwiseEnd;
  const bool valid = p.orthantwise_c != 0.0 ? p.linesearch == 2 : p.linesearch >= 0 && p.linesearch <= 3;
  return valid ? 0 : kLBFGSInvalidLineSearch;
}

// ---- Line searches: on entry x, g, *f hold the current point (also in xp,
// gp), dginit = g.d and *step the first trial; they return the number of
// evaluations or a negative code, leaving x, *f and *step at the last trial.

// linesearch 1 (sufficient decrease), 2 (Wolfe), 3 (strong Wolfe).
// With `moved` x holds the first trial xp + step d already.
int LineSearchBacktracking(VectorXDMP& x, double* f, VectorXDMP& g, const VectorXDMP& d, double dginit,
                           double* step, const VectorXDMP& xp, const CallbackData& cd, const LBFGSParameter& p,
                           bool moved) {
  if (*step <= 0.0) return kLBFGSInvalidStep;
  // A gradient that is not finite gives no descent direction either.
  if (!(dginit <= 0.0)) return kLBFGSIncreaseGradient;
  const double finit = *f, dgtest = p.ftol * dginit;
  int count = 0;
  for (;;) {
    if (count > 0 || !moved) MoveAlong(cd, x, xp, d, *step);
    *f = Evaluate(cd, x, g, *step);
    ++count;
    double width;
    if (*f > finit + *step * dgtest || !std::isfinite(*f)) {
      width = 0.5;
    } else {
      if (p.linesearch == 1) return count;
      const double dg = Dot(cd, g, d);
      if (dg < p.wolfe * dginit) {
        width = 2.1;
      } else {
        if (p.linesearch == 2) return count;
        if (!(dg > -p.wolfe * dginit)) return count;
        width = 0.5;
      }
    }
    if (*step < p.min_step) return kLBFGSMinimumStep;
    if (*step > p.max_step) return kLBFGSMaximumStep;
    if (count >= p.max_linesearch) return kLBFGSMaximumLineSearch;
    *step *= width;
  }
}

// linesearch 0: bracket the minimum along d by halving or doubling, then
// refine with parabolas through lower, best and upper points and
// golden-section steps.
int LineSearchBracketParabola(VectorXDMP& x, double* f, VectorXDMP& g, const VectorXDMP& d, double dginit,
                              double* step, const VectorXDMP& xp, const CallbackData& cd, const LBFGSParameter& p) {
  if (*step <= 0.0) return kLBFGSInvalidStep;
  if (!(dginit <= 0.0)) return kLBFGSIncreaseGradient;
  *step = std::clamp(*step, p.min_step, p.max_step);

  struct Point {
    double t, f;
  };
  const double kNotFound = DBL_MAX;
  const double finit = *f;
  Point lower{0.0, finit}, best{*step, kNotFound}, upper{kNotFound, kNotFound};
  int count = 0;

  auto trial = [&](double t) {
    *step = t;
    MoveAlong(cd, x, xp, d, t);
    *f = Evaluate(cd, x, g, t);
    ++count;
    return *f;
  };
  auto success = [&](const Point& q) {
    return q.f <= finit + q.t * p.ftol * dginit && std::fabs(Dot(cd, g, d)) <= p.gtol * std::fabs(dginit);
  };
  // A search that ends on its best value leaves x there, not at a later,
  // worse trial (one more evaluation when they differ).
  auto endAtBest = [&](int failure) {
    if (!(best.f < finit)) return failure;
    if (*step != best.t) trial(best.t);
    return count;
  };
  // A refinement trial: better than the best it becomes the best, the old
  // best moving to its side; otherwise it replaces the end on its side.
  // Returns 1 on success, 0 when it became the best, -1 for an upper and
  // -2 for a lower replacement.
  auto classify = [&](double t) {
    const Point q{t, trial(t)};
    const bool above = t >= best.t;
    if (q.f < best.f) {
      (above ? lower : upper) = best;
      best = q;
      return success(q) ? 1 : 0;
    }
    (above ? upper : lower) = q;
    return above ? -1 : -2;
  };

  // Halving until a value rises again.
  bool bracketed = false;
  for (double t = *step; !bracketed; t *= 0.5) {
    const double ft = trial(t);
    if (count >= p.max_linesearch) return ft < finit ? count : kLBFGSMaximumLineSearch;
    if (std::isfinite(ft) && ft < best.f) {
      upper = best;
      best = {t, ft};
      if (success(best)) return count;
    } else if (std::isfinite(ft) && ft > best.f) {
      lower = {t, ft};
      bracketed = true;
    }
  }

  // Doubling until a value rises above the best.
  if (upper.f == kNotFound) {
    for (double t = 2.0 * best.t;; t *= 2.0) {
      double ft = trial(t);
      while (!std::isfinite(ft)) {
        // Bisection towards the best step, within the trial limit.
        if (count >= p.max_linesearch) return kLBFGSMaximumLineSearch;
        t = 0.5 * (t + best.t);
        ft = trial(t);
      }
      if (ft > best.f) {
        upper = {t, ft};
        break;
      }
      if (ft < best.f) {
        lower = best;
        best = {t, ft};
        if (success(best)) return count;
      }
      if (count >= p.max_linesearch) return ft < finit ? count : kLBFGSMaximumLineSearch;
    }
  }

  // Refinement.
  while (upper.t - lower.t > p.xtol * upper.t) {
    if (count >= p.max_linesearch) return endAtBest(kLBFGSMaximumLineSearch);
    const double ts[3] = {lower.t, best.t, upper.t}, fs[3] = {lower.f, best.f, upper.f};
    double a, b, c;
    FitParabola(ts, fs, &a, &b, &c);
    const double vertex = -b / (2.0 * a);
    if (std::isnan(vertex) || vertex < lower.t || vertex > upper.t) {
      std::printf("Step(%g) is not in the range of min(%g) and max(%g)\n", vertex, lower.t, upper.t);
      return endAtBest(kLBFGSOutOfInterval);
    }
    const int r = classify(vertex);
    if (r == 1) return count;
    if (r < 0) {
      // Golden section into the other side of the best point.
      const Point& other = r == -1 ? lower : upper;
      if (classify(best.t + 0.3819660112501051 * (other.t - best.t)) == 1) return count;
    }
  }
  return endAtBest(kLBFGSWidthTooSmall);
}

// Orthant-wise mode (linesearch 2): trials projected onto the orthant of
// the start point, sufficient decrease measured with the pseudo-gradient.
int LineSearchBacktrackingOWLQN(VectorXDMP& x, double* f, VectorXDMP& g, const VectorXDMP& d, double* step,
                                const VectorXDMP& xp, const VectorXDMP& pg, VectorXDMP& w, const CallbackData& cd,
                                const LBFGSParameter& p) {
  if (*step <= 0.0) return kLBFGSInvalidStep;
  const double finit = *f;
  const int start = p.orthantwise_start, end = p.orthantwise_end;
#pragma omp parallel num_threads(cd.team)
  ForOwnParts(w.PartCount(), [&](int q) {
    const int64_t len = w.Part(q)->n;
    double* wq = w.Part(q)->data;
    const double* xq = xp.Part(q)->data;
    const double* pq = pg.Part(q)->data;
    for (int64_t i = 0; i < len; ++i) wq[i] = xq[i] == 0.0 ? -pq[i] : xq[i];
  });
  int count = 0;
  for (;;) {
    const double t = *step;
    double l1 = 0.0;
#pragma omp parallel num_threads(cd.team)
    {
      x.Assign(xp);
      x.AddScaled(d, t);
      x.OWLQNProject(w, start, end);
      x.OWLQNL1Norm(&l1, start, end);
    }
    *f = Evaluate(cd, x, g, t) + p.orthantwise_c * l1;
    ++count;
    PartialSums<1> dg(cd.team);
#pragma omp parallel num_threads(cd.team)
    {
      double dgtest = 0.0;
      ForOwnParts(x.PartCount(), [&](int q) {
        const int64_t len = x.Part(q)->n;
        const double* xq = x.Part(q)->data;
        const double* bq = xp.Part(q)->data;
        const double* pq = pg.Part(q)->data;
        for (int64_t i = 0; i < len; ++i) dgtest += (xq[i] - bq[i]) * pq[i];
      });
      *dg[omp_get_thread_num()] = dgtest;
    }
    const double dgtest = dg.Totals()[0];
    if (*f <= finit + p.ftol * dgtest) return count;
    if (*step < p.min_step) return kLBFGSMinimumStep;
    if (*step > p.max_step) return kLBFGSMaximumStep;
    if (count >= p.max_linesearch) return kLBFGSMaximumLineSearch;
    *step *= 0.5;
  }
}

}  // namespace

// ---- Workspace ----

bool LBFGSWorkspace::SameLayout(const VectorXDMP& a, const VectorXDMP& b) {
  if (a.PartCount() != b.PartCount()) return false;
  for (int p = 0; p < a.PartCount(); ++p)
    if (a.Part(p)->n != b.Part(p)->n) return false;
  return true;
}

void LBFGSWorkspace::Shape(const VectorXDMP& x, int m, bool orthantwise, int past) {
  auto shape = [&x](VectorXDMP& v) {
    if (!SameLayout(v, x)) v.ResizeLike(x);
  };
  shape(xp);
  shape(gp);
  shape(d);
  if (orthantwise) {
    shape(w);
    shape(pg);
  }
  if (static_cast<int>(history.size()) != m) history = std::vector<LBFGSHistoryEntry>(static_cast<std::size_t>(m));
  for (LBFGSHistoryEntry& e : history) {
    shape(e.s);
    shape(e.y);
    e.alpha = e.ys = 0.0;
  }
  const std::size_t dim = 2 * static_cast<std::size_t>(m) + 1;
  gram.assign(dim * dim, 0.0);
  coefficients.assign(dim, 0.0);
  sums.assign(6 * static_cast<std::size_t>(m) + 2, 0.0);
  newestFirst.assign(static_cast<std::size_t>(m), 0);
  pastValues.assign(static_cast<std::size_t>(past), 0.0);
}

// ---- The minimiser ----

int LBFGSMinimize(int n, VectorXDMP& x, VectorXDMP& g, double* fxOut, void* instance, const LBFGSParameter* param,
                  const LBFGSCallbacks& callbacks, LBFGSWorkspace* workspace) {
  LBFGSParameter p;
  if (param != nullptr) p = *param;
  if (p.orthantwise_end < 0) p.orthantwise_end = n;
  if (const int check = CheckParameters(p, n); check != 0) return check;

  const bool ow = p.orthantwise_c != 0.0;
  const double c = p.orthantwise_c;
  const int owStart = p.orthantwise_start, owEnd = p.orthantwise_end;
  const int m = std::max(p.m, 1);  // the ring of pairs needs one slot
  LBFGSWorkspace local;
  LBFGSWorkspace& ws = workspace != nullptr ? *workspace : local;
  ws.Shape(x, m, ow, p.past);
  VectorXDMP &xp = ws.xp, &gp = ws.gp, &d = ws.d, &pg = ws.pg;
  std::vector<double>& pf = ws.pastValues;
  const CallbackData cd{n, instance, &callbacks, callbacks.threads > 0 ? callbacks.threads : omp_get_max_threads()};
  const int team = cd.team;
  const GramIndex at{m};
  const int dim = 2 * m + 1;
  // Each thread's sums on cache lines of their own: they change every block.
  const std::size_t perThread = (ws.sums.size() + 15) / 8 * 8;
  if (ws.threadSums.size() != perThread * static_cast<std::size_t>(team))
    ws.threadSums.assign(perThread * static_cast<std::size_t>(team), 0.0);

  // f + c |x|_1 over the window, and the pseudo-gradient, in orthant-wise mode.
  auto addL1 = [&](double fx) {
    double l1 = 0.0;
#pragma omp parallel num_threads(team)
    {
      x.OWLQNL1Norm(&l1, owStart, owEnd);
      pg.OWLQNPseudoGradient(x, g, c, owStart, owEnd, n);
    }
    return fx + c * l1;
  };

  double fx = Evaluate(cd, x, g, 0.0);
  if (ow) fx = addL1(fx);
  if (!pf.empty()) pf[0] = fx;
  const VectorXDMP& gradient = ow ? pg : g;  // what the direction and the tests use

  // Every iteration starts with d, xp = x, gp = g and dginit = g.d in place;
  // the first direction is -g.
  double xnorm = 0.0, gnorm = 0.0, dginit = 0.0;
  // The backtracking searches take their first trial from the pass that
  // makes the direction (written where x will be after the exchange below).
  const bool premove = !ow && p.linesearch != 0;
#pragma omp parallel num_threads(team)
  {
    d.AssignNegated(gradient);
    x.Norm2(&xnorm);
    gradient.Norm2(&gnorm);
    g.Dot(d, &dginit);  // the same thread's parts of d: no barrier needed
    if (premove && gnorm != 0.0) {
      xp.Assign(x);
      xp.AddScaled(d, 1.0 / gnorm);
    }
  }
  int status = kLBFGSConverged;
  // A start point with a zero gradient is a stationary point already (and
  // the first step, 1 / |g|, would be infinite).
  if (gnorm == 0.0) {
    if (fxOut != nullptr && std::isfinite(fx)) *fxOut = fx;
    return kLBFGSConverged;
  }
  // xp = x and gp = g: the trials write x afresh, the gradient g.
  ExchangeStorage(x, xp);
  ExchangeStorage(g, gp);
  double step = 1.0 / gnorm;
  std::vector<LBFGSHistoryEntry>& h = ws.history;
  double* G = ws.gram.data();
  int* pairs = ws.newestFirst.data();

  int end = 0;
  for (int k = 1;; ++k) {
    const int bound = std::min(m, k);
    int ls;
    if (ow)
      ls = LineSearchBacktrackingOWLQN(x, &fx, g, d, &step, xp, pg, ws.w, cd, p);
    else if (p.linesearch == 0)
      ls = LineSearchBracketParabola(x, &fx, g, d, dginit, &step, xp, cd, p);
    else
      ls = LineSearchBacktracking(x, &fx, g, d, dginit, &step, xp, cd, p, premove);
    if (ow) {
#pragma omp parallel num_threads(team)
      pg.OWLQNPseudoGradient(x, g, c, owStart, owEnd, n);
    }
    if (ls < 0) {
      // Back to the start of the iteration, with the caller's state there.
#pragma omp parallel num_threads(team)
      {
        x.Assign(xp);
        g.Assign(gp);
      }
      fx = Evaluate(cd, x, g, 0.0);
      if (ow) fx = addL1(fx);
      status = ls;
      break;
    }
    Evaluate(cd, x, g, -1.0);

    // The new pair and every dot product the direction needs, with the
    // norms, in one pass (the pair is of no use if the run ends below).
    const int newest = end;
    end = (end + 1) % m;
    for (int i = 0, j = end; i < bound; ++i) {
      j = (j + m - 1) % m;
      pairs[i] = j;
    }
    const int nSums = 6 * bound + 2;
    double* sums = ws.sums.data();
    std::fill(ws.threadSums.begin(), ws.threadSums.end(), 0.0);
#pragma omp parallel num_threads(team)
    PairPass(h, newest, pairs, bound, x, xp, g, gp, gradient,
             ws.threadSums.data() + perThread * static_cast<std::size_t>(omp_get_thread_num()));
    SumInThreadOrder(ws.threadSums, perThread, nSums, sums);
    gnorm = std::sqrt(sums[6 * bound]);
    xnorm = std::sqrt(sums[6 * bound + 1]);
    if (callbacks.progress != nullptr) {
      const int answer = callbacks.progress(instance, x, g, fx, xnorm, gnorm, step, n, k, ls);
      if (answer != 0) {
        status = answer;
        break;
      }
    }
    if (gnorm / std::max(xnorm, 1.0) <= p.epsilon) {
      status = kLBFGSConverged;
      break;
    }
    if (!pf.empty()) {
      const std::size_t slot = static_cast<std::size_t>(k % p.past);
      if (k >= p.past && (pf[slot] - fx) / fx < p.delta) {
        status = kLBFGSStop;
        break;
      }
      pf[slot] = fx;
    }
    if (p.max_iterations != 0 && k >= p.max_iterations) {
      status = kLBFGSMaximumIteration;
      break;
    }

    // The new row and column of the Gram matrix, the recursion on it, and
    // the direction with the start of the next iteration.
    auto set = [&](int a, int b, double v) {
      G[a * dim + b] = v;
      G[b * dim + a] = v;
    };
    for (int i = 0; i < bound; ++i) {
      const int j = pairs[i];
      const double* r = sums + 6 * i;
      set(at.S(newest), at.S(j), r[0]);
      set(at.S(newest), at.Y(j), r[1]);
      set(at.Y(newest), at.S(j), r[2]);
      set(at.Y(newest), at.Y(j), r[3]);
      set(at.Q(), at.S(j), r[4]);
      set(at.Q(), at.Y(j), r[5]);
    }
    set(at.Q(), at.Q(), sums[6 * bound]);
    h[static_cast<std::size_t>(newest)].ys = G[at.S(newest) * dim + at.Y(newest)];
    double* coefficients = ws.coefficients.data();
    TwoLoopCoefficients(h, pairs, bound, G, at, coefficients);
    step = 1.0;
    std::fill(ws.threadSums.begin(), ws.threadSums.end(), 0.0);
#pragma omp parallel num_threads(team)
    DirectionPass(h, pairs, bound, coefficients, at, gradient, g, ow ? &pg : nullptr, owStart, owEnd, d,
                  ws.threadSums.data() + perThread * static_cast<std::size_t>(omp_get_thread_num()), x, step,
                  premove ? &xp : nullptr);
    SumInThreadOrder(ws.threadSums, perThread, 1, &dginit);
    ExchangeStorage(x, xp);
    ExchangeStorage(g, gp);
    if (fxOut != nullptr && std::isfinite(fx)) *fxOut = fx;
  }
  if (fxOut != nullptr && std::isfinite(fx)) *fxOut = fx;
  return status;
}
