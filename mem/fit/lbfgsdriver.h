// The L-BFGS optimiser of the analysis: the minimiser's two callbacks and
// the decisions the driver takes between and inside its runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mem/fit/vectormp.h"

class MEMData;

// The start of an L-BFGS run: the variables R = sqrt(m |rho|) in place of
// the base densities, and 1/lambda = |dC/dF|.
void StartLBFGSVariables(MEMData& d);

// The minimiser's callbacks; instance is the MEMData.
double LBFGSEvaluate(void* instance, VectorXDMP& x, VectorXDMP& g, int n, double step);
int LBFGSProgress(void* instance, const VectorXDMP& x, const VectorXDMP& g, double fx, double xnorm, double gnorm,
                  double step, int n, int k, int ls);

// What the progress callback decides from.
struct LBFGSProgressFigures {
  double constr;           // C
  double gradRms;          // G = 4 |g| / |x|
  double lambda;           // L
  double dCdFNorm;         // N
  double epsilon;          // the epsilon setting
  double stationarityRms;  // rms of the per-voxel stationarity residual
  double totalsOff;        // (|F000+ - sum+| + |F000- - sum-|) / (F000+ - F000-)
  int k;                   // the minimiser's iteration in its current run
  int cycle;               // accepted iterations over all runs, this one counted
  int maxCycles;
};

// 1 (converged), -1 (restart with new multipliers), -997 (cycle limit) or 0;
// *write is set when the answer is 0 at a 500-cycle mark.
int LBFGSProgressAnswer(const LBFGSProgressFigures& f, bool* write);

// The update of 1/lambda after a stop with status 0 or -1, from CONSTR and
// the entropy exponent c: returns the new 1/lambda, or the old one (with
// *updated false) when the factor is not positive and finite.
double UpdatedInverseLambda(double inverseLambda, double constr, double c, bool* updated);

// Watches CONSTR over the stops at which lambda is raised. Near the floor
// that the data allow, CONSTR falls towards it at least as fast as 1/lambda
// shrinks; when lambda has grown five-fold while CONSTR stayed within 0.1 %
// at every stop, less than that is left to gain, and raising lambda further
// only stiffens the objective until no step can be taken. Every stop of the
// span counts: a CONSTR that rose and is falling back has not stopped
// falling, although it may be back where it was.
class FitWatch {
 public:
  // A stop at which lambda went from before to after, at CONSTR constr:
  // true when the fit no longer improves (from and fromLambda then give
  // CONSTR and lambda five-fold back, to and toLambda those of this stop).
  bool Stalled(double before, double after, double constr);
  // The console line of a stall, worded by what CONSTR did over the span.
  std::string Message() const;
  double from = 0.0, fromLambda = 0.0, to = 0.0, toLambda = 0.0;

 private:
  struct Mark {
    double lambda, constr;
  };
  std::vector<Mark> raises_;  // since lambda last stayed or fell
};

// *total -= sum m_i v_i over i < n.
void SubtractWeightedSum(int n, const int32_t* m, const double* v, double* total);
