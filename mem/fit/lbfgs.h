// The limited-memory BFGS minimiser over segmented vectors, with its line
// searches and the orthant-wise mode for an added L1 term.
//
// Every vector step of an iteration is one parallel region in which thread t
// of the team works on parts t, t + T, ... (the VectorXDMP kernels), so with
// one part per slice and sign and a team of one thread per slice each thread
// stays on its own slice. The function value and gradient come from the
// evaluate callback; the progress callback sees every accepted iteration and
// may end the run.
//
// The two-loop recursion runs on the dot products of the kept pairs and the
// gradient rather than on the vectors: after each accepted step one pass
// forms the new pair and every dot product the recursion needs, and a
// second pass forms the direction as one combination of the pairs and the
// gradient. So each kept vector is read twice per iteration, not four times
// with a write for each pair. The start of the next iteration (xp = x,
// gp = g) exchanges buffers instead of copying.
#pragma once

#include <vector>

#include "mem/fit/vectormp.h"

struct LBFGSParameter {
  int m = 6;                     // correction pairs kept (fewer than 1 keep one)
  double epsilon = 1e-5;         // stop with 0 when |g| / max(1, |x|) <= epsilon
  int past = 0;                  // distance of the relative-decrease test; 0: off
  double delta = 1e-5;           // that test stops with 1 when the decrease rate < delta
  int max_iterations = 0;        // 0: no limit; else -997 after that many iterations
  int linesearch = 0;            // 0 bracket/parabola, 1 Armijo, 2 Wolfe, 3 strong Wolfe
  int max_linesearch = 40;       // trials of one line search
  double min_step = 1e-20;
  double max_step = 1e20;
  double ftol = 1e-4;            // sufficient decrease: f(t) <= f(0) + ftol t g.d
  double wolfe = 0.9;            // curvature coefficient of line searches 2 and 3
  double gtol = 0.9;             // curvature coefficient of line search 0
  double xtol = 1e-16;           // line search 0 ends when its bracket is this narrow
  double orthantwise_c = 0.0;    // L1 coefficient; non-zero selects the orthant-wise mode
  int orthantwise_start = 0;     // first index of the L1 window
  int orthantwise_end = -1;      // end of the window (exclusive); negative: n

  // The defaults above.
  void SetDefaults() { *this = LBFGSParameter(); }
};

// Results of LBFGSMinimize. A line search returns its number of evaluations
// (at least 1) or one of the negative codes below -995 .. -1001.
enum LBFGSStatus : int {
  kLBFGSConverged = 0,
  kLBFGSStop = 1,  // relative decrease below delta
  kLBFGSInvalidN = -1020,
  kLBFGSInvalidEpsilon = -1017,
  kLBFGSInvalidTestPeriod = -1016,
  kLBFGSInvalidDelta = -1015,
  kLBFGSInvalidLineSearch = -1014,
  kLBFGSInvalidMinStep = -1013,
  kLBFGSInvalidMaxStep = -1012,
  kLBFGSInvalidFtol = -1011,
  kLBFGSInvalidWolfe = -1010,
  kLBFGSInvalidGtol = -1009,
  kLBFGSInvalidXtol = -1008,
  kLBFGSInvalidMaxLineSearch = -1007,
  kLBFGSInvalidOrthantwise = -1006,
  kLBFGSInvalidOrthantwiseStart = -1005,
  kLBFGSInvalidOrthantwiseEnd = -1004,
  kLBFGSOutOfInterval = -1001,
  kLBFGSMinimumStep = -1000,
  kLBFGSMaximumStep = -999,
  kLBFGSMaximumLineSearch = -998,
  kLBFGSMaximumIteration = -997,
  kLBFGSWidthTooSmall = -996,
  kLBFGSInvalidStep = -995,
  kLBFGSIncreaseGradient = -994,
};

// The two operations the minimiser calls, with the instance pointer it was
// given.
// evaluate: the objective at x. step 0 (start, and after a failed line
// search): value and gradient into g; step > 0 (a line-search trial): the
// value (line searches 0, 2, 3 and the orthant-wise mode also read g);
// step -1 (after an accepted step): the gradient into g, value ignored.
// progress: once per accepted iteration k (from 1); non-zero ends the run
// with that value.
struct LBFGSCallbacks {
  double (*evaluate)(void* instance, VectorXDMP& x, VectorXDMP& g, int n, double step) = nullptr;
  int (*progress)(void* instance, const VectorXDMP& x, const VectorXDMP& g, double fx, double xnorm, double gnorm,
                  double step, int n, int k, int ls) = nullptr;
  // Team size of the vector regions; 0 takes the runtime's default.
  int threads = 0;
};

// One correction pair.
struct LBFGSHistoryEntry {
  double alpha = 0.0;
  VectorXDMP s;  // x - xp
  VectorXDMP y;  // g - gp
  double ys = 0.0;
};

// The work vectors of a run, kept by a caller that runs the minimiser again
// and again on vectors of one layout, so that a new run allocates nothing.
// Every run starts from an empty history all the same. The parts of xp and
// gp exchange their storage with those of the caller's x and g (same
// lengths) as the run goes on.
class LBFGSWorkspace {
 public:
  // Shapes everything like x for m pairs and a relative-decrease distance
  // of `past`; parts already of the right layout are kept.
  void Shape(const VectorXDMP& x, int m, bool orthantwise, int past = 0);

  VectorXDMP xp, gp, d, w, pg;
  std::vector<LBFGSHistoryEntry> history;
  // Dot products of the kept vectors: s of pair j is vector j, y of pair j
  // vector m + j, the gradient vector 2m; (2m + 1)^2 entries.
  std::vector<double> gram;
  // Per iteration: the direction's coefficients of those vectors, the pass
  // sums and each thread's share of them, the pairs newest first, and the
  // values of the decrease test.
  std::vector<double> coefficients, sums, threadSums, pastValues;
  std::vector<int> newestFirst;

 private:
  static bool SameLayout(const VectorXDMP& a, const VectorXDMP& b);
};

// Minimises from x. n is the variable count as the caller counts it (the
// parameter checks and the orthant window use it); x and g have the same
// part layout. On return x is the final point and g its gradient (neither
// is touched after a parameter error); fx, when not null, receives the
// objective whenever it is finite at the end of an iteration and on return.
// A null param means the defaults. workspace may be null (the run then
// allocates its own).
int LBFGSMinimize(int n, VectorXDMP& x, VectorXDMP& g, double* fx, void* instance, const LBFGSParameter* param,
                  const LBFGSCallbacks& callbacks, LBFGSWorkspace* workspace = nullptr);
