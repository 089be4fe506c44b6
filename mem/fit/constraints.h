// Constraint functions: how well the calculated structure factors fit the
// observations, and how that fit changes with each structure factor.
//
// The generalized constraint Cn of even order n is the n-th moment of the
// normalised residuals divided by (n-1)!!, its value for a Gaussian
// distribution, so every Cn is near 1 at the ideal fit.
#pragma once

#include <cstdint>
#include <vector>

#include "crystal/object.h"

class MEMData;

// The list position of each group's first member, the groups following one
// another from first on: the groups' loops can then run in parallel.
std::vector<int64_t> GroupStarts(int64_t first, int nGroups, const std::vector<int>& memberCount);

// One generalized constraint Cn, with the counts of the reflection list it
// was made for (fixed when it is made).
class Constraint : public Object {
 public:
  Constraint() = default;

  // Sets the five counts (in this order), the order n (even, 2 .. 16) and
  // its (n-1)!!. MEM start makes C2 .. C16 by this one loop over the order.
  void InitOrder(int n, int nForbidden, int nIsolated, int nGroupedRefl, int nGroups, int nvox);
  // InitOrder with the order of the name.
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
};

// What a constraint reads per reflection and per group, and where its
// derivatives go: the reflection list with the residuals EvaluateConstraints
// left in it, the groups' calculated values, member counts and
// multiplicities, and dC/dF (real, imaginary parts), indexed like the list.
// The loops over them run on a team of threadCount threads.
struct ConstraintArrays {
  const ObjList& reflections;
  const double* groupFcalc;
  const std::vector<int>& groupMemberCount;
  const std::vector<int>& groupMultiplicity;
  double* dCdFR;
  double* dCdFI;
  int fRealFactor;  // 2: real structure factors
  int memIMode;     // 1: the values are intensities
  int threadCount;
};

// Those of an analysis, with a team of threadCount threads.
ConstraintArrays ConstraintArraysOf(MEMData& data, int threadCount);

// Adds weight * Cn of the isolated reflections and groups and subtracts
// d(weight * Cn)/dFc from dC/dF. Returns weight * Cn. A group whose
// calculated value is 0 (MEM(F)) adds to the value but gives its members no
// derivative.
double AddCnGradient(const Constraint& c, double weight, const ConstraintArrays& a);

// The unweighted moments cn[i] = sum e^orders[i] / ((orders[i]-1)!! N) over
// the isolated reflections and the groups (each once, through its first
// member) of the counts of c, N = nIsolated + nGroups; all 0 when N is 0.
// dC/dF is not read.
void ComputeCnMoments(const Constraint& c, const ConstraintArrays& a, const int orders[8], double cn[8]);
