// Constraint functions: how well the calculated structure factors fit the
// observations, and how that fit changes with each structure factor.
//
// The generalized constraint Cn of even order n is the n-th moment of the
// normalised residuals divided by (n-1)!!, its value for a Gaussian
// distribution, so every Cn is near 1 at the ideal fit.
#pragma once

#include <vector>

#include "crystal/object.h"

// One generalized constraint Cn, with the counts of the reflection list it
// was made for (fixed when it is made).
class Constraint : public Object {
 public:
  Constraint() = default;

  // Each sets the five counts (in this order) and the order with its (n-1)!!.
  void InitOrder2(int nForbidden, int nIsolated, int nGroupedRefl, int nGroups, int nvox);
  void InitOrder4(int nForbidden, int nIsolated, int nGroupedRefl, int nGroups, int nvox);
  void InitOrder6(int nForbidden, int nIsolated, int nGroupedRefl, int nGroups, int nvox);
  void InitOrder8(int nForbidden, int nIsolated, int nGroupedRefl, int nGroups, int nvox);
  void InitOrder10(int nForbidden, int nIsolated, int nGroupedRefl, int nGroups, int nvox);
  void InitOrder12(int nForbidden, int nIsolated, int nGroupedRefl, int nGroups, int nvox);
  void InitOrder14(int nForbidden, int nIsolated, int nGroupedRefl, int nGroups, int nvox);
  void InitOrder16(int nForbidden, int nIsolated, int nGroupedRefl, int nGroups, int nvox);

  int order = 0;
  int nForbidden = 0;  // also the index of the first isolated reflection
  int nIsolated = 0;
  int nGroupedRefl = 0;
  int nGroups = 0;
  int nvox = 0;
  int doubleFactorial = 1;  // (order - 1)!!

 private:
  void Init(int n, int df, int forbidden, int isolated, int groupedRefl, int groups, int voxels);
};

// Adds weight * Cn of the isolated reflections and groups, from the residuals
// that EvaluateConstraints left in the reflections, and subtracts
// d(weight * Cn)/dFc from dCdFR/dCdFI (indexed like the reflection list).
// Returns weight * Cn. A group whose calculated value is 0 (MEM(F)) adds to
// the value but gives its members no derivative. Loops run on a team of
// threadCount threads.
double AddCnGradient(const Constraint& c, const ObjList& reflections, const double* groupFcalc,
                     const std::vector<int>& groupMemberCount, const std::vector<int>& groupMultiplicity,
                     double* dCdFR, double* dCdFI, double weight, int fRealFactor, int memIMode,
                     int threadCount);

// The unweighted moments cn[i] = sum e^orders[i] / ((orders[i]-1)!! N) over
// the isolated reflections (from index first) and the groups (each once,
// through its first member), N = nIsolated + nGroups; all 0 when N is 0.
void ComputeCnMoments(int first, int nIsolated, int nGroups, const ObjList& reflections, double cn[8],
                      const int orders[8], const std::vector<int>& groupMemberCount, int fRealFactor,
                      int threadCount);
