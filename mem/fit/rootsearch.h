// The start multiplier of a restarted L-BFGS run: the root of the lambda
// equation, found by a derivative-free search that brackets the root by
// factors of 4 and refines it with parabolas and golden-section steps.
#pragma once

#include <functional>

class MEMData;

// Evaluations one search may spend; reaching them ends it at its best point.
inline constexpr int kRootSearchEvaluationLimit = 200;

// A root of F searched from *x (|F| < 1e-4 ends it). The result, also left
// in *x, is the best point found; NaN when no point with a finite value was
// found.
double FindRoot(const std::function<double(double)>& F, double* x);
// The root of data.LambdaEquation.
double FindRoot(MEMData& data, double* x);
