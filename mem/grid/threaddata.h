// One thread's slice of the grid's asymmetric unit: its voxels, densities,
// priors and gradient, and the per-voxel kernels that run on them.
#pragma once

#include <cstdint>
#include <vector>

#include "crystal/linalg.h"
#include "crystal/object.h"
#include "mem/grid/grid.h"

// A density kept off 0: at least the smallest normal double in magnitude,
// on the side of its part (positive: rho > 0). An update that underflows (or
// is flushed to zero) would otherwise stay 0 for good and give log(0) in the
// entropies; NaN passes unchanged, so failed steps are still seen.
inline double KeepOffZero(double rho, bool positive) {
  constexpr double kSmallest = 2.2250738585072014e-308;  // DBL_MIN
  if (positive) return rho < kSmallest ? kSmallest : rho;
  return rho > -kSmallest ? -kSmallest : rho;
}

// What every slice is made from: the grid and F000+, F000-, the asymmetric
// unit, and the transform's inputs: the real FFT grid, or the reflections
// (the first nAll), operators and symmetry factors of the direct-summation
// tables.
struct SliceSource {
  const GridDivisions& grid;
  const double* f000;
  const AsymmetricUnit& asu;
  bool useFFT;
  double* fftReal;
  const ObjList& reflections;
  int nAll;
  const std::vector<GridSymOp>& ops;
  int centringMultiplicity;
  int fRealFactor;
};

// One thread's contiguous slice of the asymmetric unit, with its densities.
class ThreadData : public Object {
 public:
  ThreadData(int nObs, int count, int first);
  ~ThreadData() override;
  ThreadData(const ThreadData&) = delete;
  ThreadData& operator=(const ThreadData&) = delete;

  // Fills the slice from its part of the source: coordinates and
  // multiplicities (from entry `first` of the asymmetric unit), flat
  // densities and priors, and the grid cells (FFT mode) or the
  // direct-summation tables.
  void Setup(const SliceSource& source);

  // rhoTotal = rhoPlus + rhoMinus (the parts that exist).
  void SumDensities();
  // Direct summation: the slice's partial structure factors of the first n
  // reflections (nObs, or nAll when all is non-zero) into fAccR/fAccI.
  void AccumulateFcalcDFT(int all);
  // Direct summation: gradient = dC/drho of each voxel from dC/dF.
  void GradientDFT(const double* dRe, const double* dIm);

  // ZSPA: trial densities base * exp(-lambda F000 gradient / (|F+| + |F-|))
  // with their multiplicity-weighted sums; the base values are taken times
  // scalePlus and scaleMinus.
  void UpdateDensitiesExp(double lambda, double* sumPlus, double* sumMinus, double scalePlus = 1.0,
                          double scaleMinus = 1.0);
  // gradient from the real FFT grid.
  void GatherGradient(const double* fftReal);
  // Scales the trial densities, forms rhoTotal and adds the new sums.
  void ScaleDensities(double a, double b, double* sumPlus, double* sumMinus);
  // Trial and base densities exchange their storage.
  void SwapDensityBuffers();
  // sign(F000) sum m rho ln(rho / prior) of the trial densities: the sign of
  // the L-BFGS entropy, so that both optimisers report the same quantity.
  void Entropy(double* sPlus, double* sMinus) const;
  // The trial densities become the base densities again.
  void RestoreBaseDensities();
  // Generalized entropy of one sign from the variables R (+-R^2/m); f' is
  // written into g, S and the density sum are added to.
  void GeneralizedEntropyPlus(double* g, double* S, double* sigma, double a, double b, double c);
  void GeneralizedEntropyMinus(double* g, double* S, double* sigma, double a, double b, double c);
  // The L-BFGS objective's terms from the variables R: f' of each sign into
  // gPlus/gMinus (null for an absent sign), the entropies S+- and density
  // sums added to, and the total density written into rhoTotal, or, when
  // grid is not null, straight into the slice's cells of the real FFT grid
  // (cellRuns). rhoPlus and rhoMinus are not written.
  void ObjectiveTerms(double* gPlus, double* gMinus, double a, double b, double c, double* grid, double* sPlus,
                      double* sMinus, double* sumPlus, double* sumMinus);
  // rhoPlus and rhoMinus from the variables R, as ObjectiveTerms takes them.
  void DensitiesFromVariables();
  // L-BFGS gradient of one sign, g holding f' on entry: e = f' +- lambda
  // (dC/drho + f000Slope) - mu, then g = e R / 4. dC/drho is read from the
  // voxels' cells of grid, or from gradient when grid is null. Returns sum
  // m e^2.
  double StepAndScaleGradient(bool minus, double* g, double lambda, double mu, double f000Slope,
                              const double* grid = nullptr);
  // Variables R times the square roots of the factors, so that the
  // densities they give are scaled by the factors (a factor of 1 leaves its
  // sign alone).
  void ScaleVariables(double plus, double minus);
  // Adds sum m prior exp(-lambda sgn(F000) gradient) / F000 of each sign present.
  void PartitionSums(double lambda, double* zPlus, double* zMinus) const;
  // f' at the current densities into gPlus/gMinus (null for an absent
  // sign), their sum into rhoTotal; the densities are not changed.
  void EntropyGradientAtDensities(double* gPlus, double* gMinus, double a, double b, double c);

  // Consecutive voxels of the slice in consecutive cells of the real FFT
  // grid: gradient[index + j] = fftReal[cell + j] for j < length.
  struct CellRun {
    int32_t index;
    int32_t length;
    int64_t cell;
  };

  int count = 0;
  int first = 0;
  int nAll = 0;
  int nObs = 0;
  int32_t* coords = nullptr;
  int32_t* multiplicity = nullptr;
  bool multiplicitiesOne = false;  // every voxel its own orbit (P 1): sums need not read them
  VectorXD basePlus;
  VectorXD rhoPlus;
  VectorXD baseMinus;
  VectorXD rhoMinus;
  VectorXD rhoTotal;
  double* priorPlus = nullptr;
  double* priorMinus = nullptr;
  double** gridCells = nullptr;  // null when cellRuns describes the cells
  std::vector<CellRun> cellRuns;
  double* fAccR = nullptr;
  double* fAccI = nullptr;
  double f000Plus = 0.0;
  double f000Minus = 0.0;
  double* dftCos = nullptr;
  double* dftSin = nullptr;
  VectorXD gradient;

 private:
  // The direct-summation tables of the first nAll reflections.
  void BuildDFTTables(const SliceSource& source);
};
