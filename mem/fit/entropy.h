// The generalized entropy of the densities and its derivative, per voxel;
// the sums over the slices are operations of the analysis (EvaluateObjective).
#pragma once

// f(rho) and f'(rho) of the generalized entropy with parameters a, b, c.
void GeneralizedEntropyTerm(double rho, double prior, double a, double b, double c, double* fPrime,
                            double* f);
