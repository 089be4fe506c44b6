// The text report (.out): the run's files, data and settings, the end state
// of the iteration, the residual statistics, the table by d-spacing and every
// reflection; and the list of a run's result files, in the order it writes them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crystal/element.h"
#include "crystal/reflection.h"
#include "crystal/text.h"
#include "mem/fit/constraints.h"
#include "mem/input/console.h"
#include "mem/memdata.h"
#include "mem/output/resultfile.h"
#include "mem/output/textrows.h"

#ifndef ORVA_VERSION
#error "ORVA_VERSION is set by the build"
#endif

namespace {

using Refl = StructureFactorORVA;

// Reflections are read through this one list in a fixed layout the callers rely on: forbidden ones
// from index 0, then isolated ones from nForbidden, then the groups from nForbidden + nIsolated,
// and the unobserved ones from ObservedCount().
const Refl& At(const MEMData& d, int64_t i) { return *d.reflections.Get<Refl>(static_cast<int>(i)); }

// Narrowed to int so that it matches the %3i columns of the lists.
int Multiplicity(const Refl& r) { return static_cast<int>(r.Multiplicity()); }

// Sums of reflections are split into fixed blocks, so the table does not
// depend on the size of the thread team.
constexpr int kBinBlock = 8192;
// Ten times the (1/2d)^2 range beyond which no table is made: no diffraction
// data reach it, only a NaN or infinite 1/d.
constexpr double kMaxBinSpan = 1.0e6;

// Row of a reflection, clamped to the table.
int ClampRow(double row, int rows) {
  // Written as a negated comparison so that a NaN row, like a negative one, falls into row 0.
  if (!(row >= 0.0)) return 0;
  // Anything at or past the last row is put in it; with 5 rows, a row of 7.0 gives 4.
  if (row >= rows - 1) return rows - 1;
  // Truncates toward zero; 3.9 gives row 3.
  return static_cast<int>(row);
}

// A value that is zero prints as 0, never as -0 (an unset entropy divided by
// -F000, a weight parameter of 0 negated).
double NoNegativeZero(double v) { return v == 0.0 ? 0.0 : v; }

// ---- Sections ----

void WriteHead(std::FILE* f, const MEMData& d) {
  // Writes the program's version, the names of the five files from the condition, then the title
  // and the lattice.
  const MEMCondition& c = d.condition;
  std::fprintf(f, " ORVA ver. %s\n", ORVA_VERSION);
  std::fprintf(f, " Build date: %s\n\n", __DATE__);
  std::fprintf(f, " ******************** Data and settings for MEM analysis ******************** \n\n");
  std::fprintf(f, "  (a) X-ray diffraction data or (b) neutron diffraction data of a compound\n");
  std::fprintf(f, "  containing no element with a negative coherent-scattering length.\n\n");
  std::fprintf(f, "                      MEM data set file: %s\n", c.dataFileName.c_str());
  std::fprintf(f, "                   Standard output file: %s\n", c.outFileName.c_str());
  std::fprintf(f, "                 3D densities data file: %s\n", c.pgridFileName.c_str());
  std::fprintf(f, "                     Feedback data file: %s\n", c.fbaFileName.c_str());
  std::fprintf(f, "  epsilon(Gauss) distribution data file: %s\n\n", c.epsFileName.c_str());
  std::fprintf(f, "  Title: %s\n\n", d.title);
  d.PrintLattice(f);
}

void WriteSymmetryAndCounts(std::FILE* f, const MEMData& d) {
  // In memI mode, cell holds the Patterson group, whose symbol is printed first, while the space
  // group's name, number and setting come from crystalCell; otherwise all three come from cell.
  const bool memI = d.condition.memIMode != 0;
  if (memI) std::fprintf(f, " Patterson group name: %s\n", d.cell.symbol);
  const UnitCell& group = memI ? d.crystalCell : d.cell;
  std::fprintf(f, "     Space group name: %s\n", group.symbol);
  std::fprintf(f, "   Space group number: %d\n", group.number);
  std::fprintf(f, "       Setting number: %d\n\n", group.setting);
  d.PrintReflectionCounts(f);
}

void WriteCompositionOrF000(std::FILE* f, const MEMData& d) {
  // memI mode prints each species with its count, followed by the two F000 values and the B and K
  // used for the Wilson plot; any other mode prints only the two F000 values.
  if (d.condition.memIMode != 0) {
    std::fprintf(f, "Wilson plot\n");
    std::fprintf(f, " Chemical species:\n");
    for (int i = 0; i < d.elements.Size(); ++i) {
      const Element& e = *d.elements.Get<Element>(i);
      // elementCounts may be shorter than elements; a species without a count prints 0.
      const double count =
          static_cast<std::size_t>(i) < d.elementCounts.size() ? d.elementCounts[static_cast<std::size_t>(i)] : 0.0;
      // Species are numbered from 1; the count is the number of that species given in
      // elementCounts.
      std::fprintf(f, "%4d %4s %4d x %10.5f", i + 1, e.label, e.atomicNumber, count);
      // F000 counts an ion's electrons, not its atom's.
      if (e.charge != 0) std::fprintf(f, "   (ion: %d electrons)", e.atomicNumber - e.charge);
      std::fprintf(f, "\n");
    }
    std::fprintf(f, "   Square of the total number of electrons/coherent-scattering lengths: %g, %g\n\n", d.f000[0],
                 d.f000[1]);
    std::fprintf(f, " Overall isotropic atomic displacement parameter, B = %f\n", d.condition.biso);
    std::fprintf(f, "                                    Scale factor, K = %f\n", d.condition.scaleK);
    std::fprintf(f, "\n");
  } else {
    std::fprintf(f, "  Number of electrons in the unit cell (X-ray diffraction)\n");
    std::fprintf(f, "  or the sum of coherent-scattering lengths for all the atoms\n");
    std::fprintf(f, "  in the unit cell (neutron diffraction): %g, %g\n\n", d.f000[0], d.f000[1]);
  }
}

void WriteGrid(std::FILE* f, const MEMData& d) {
  const GridDivisions& n = d.grid;
  // The whole cell's voxel count is printed with %lld, since it can exceed the range of an int.
  const long long cells = n.Voxels();
  std::fprintf(f, "  Number of voxels in the asymmetric unit = %d\n", d.nasym);
  std::fprintf(f, "        Number of voxels in the unit cell = %lld (%d X %d X %d)\n", cells, n[0], n[1], n[2]);
  // The smallest divisions the symmetry allows: those of an enormous voxel.
  int32_t m[3];
  d.cell.GetGridDivisions(m, 1.0e10f);
  // Any division that is not a multiple of its minimum gives the warning; with minima 2, 2, 4, a
  // grid of 48 x 48 x 50 warns because 50 % 4 is 2.
  if (n[0] % m[0] != 0 || n[1] % m[1] != 0 || n[2] % m[2] != 0) {
    std::fprintf(f, " ********************************* Warning! ********************************* \n");
    std::fprintf(f, "  The number of grids is incompatible with the space group symmetry!\n");
    std::fprintf(f, "  They must be (%dx X %dy X %dz) where x, y, and z are arbitrary integers.\n", m[0], m[1], m[2]);
    std::fprintf(f, "  Suggested grids are:\n");
    int32_t s[3];
    // Each suggestion comes from the same call, given the voxel size the line names, in Angstrom.
    d.cell.GetGridDivisions(s, 0.1f);
    std::fprintf(f, "    (%d  %d  %d) for a resolution of about 0.1 angstrom,\n", s[0], s[1], s[2]);
    d.cell.GetGridDivisions(s, 0.07f);
    std::fprintf(f, "    (%d  %d  %d) for a resolution of about 0.07 angstrom, and\n", s[0], s[1], s[2]);
    d.cell.GetGridDivisions(s, 0.05f);
    std::fprintf(f, "    (%d  %d  %d) for a resolution of about 0.05 angstrom.\n", s[0], s[1], s[2]);
    std::fprintf(f, " **************************************************************************** \n");
  }
  std::fprintf(f, "\n");
}

void WriteEntropyDescription(std::FILE* f, const MEMCondition& c) {
  // Prints the formula of S and the a, b and c of the condition; the L-BFGS branch calls it only
  // when all three are nonzero.
  std::fprintf(f, "Measure of Entropy, S\n");
  std::fprintf(f, "  S = (1 - b) * P(A) + b * P(B)\n");
  std::fprintf(f, "  where\n");
  std::fprintf(f, "  P(A) = Σρ*ln(ρ/γ]\n");
  std::fprintf(f, "  P(B) = Στ*ln(τ/γ)\n");
  std::fprintf(f, "  γ = [(1 - a) * τ + a * {τ^(1 - c) * ρ^c) }\n");
  std::fprintf(f, "    ρ: Estimated density\n");
  std::fprintf(f, "    τ: Prior density\n");
  std::fprintf(f, "    # S = Classic Shanon entropy when a=0 or b=0 or x=0.\n");
  std::fprintf(f, "    # S = Jensen-Shannon entropy when a=0.5, b=0.5, and x=1.\n");
  std::fprintf(f, "    a = %g\n", c.entropyA);
  std::fprintf(f, "    b = %g\n", c.entropyB);
  std::fprintf(f, "    c = %g\n\n", c.entropyC);
}

void WriteMethodAndStart(std::FILE* f, const MEMData& d) {
  const MEMCondition& c = d.condition;
  // Algorithm codes: 0 is ZSPA, 1 is L-BFGS (with its convergence criterion), 2 is Cambridge, and
  // any other value is printed as the testing algorithm.
  switch (c.algorithm) {
    case 0:
      std::fprintf(f, "The 0th order single-pixel approximation (ZSPA) algorithm\n");
      break;
    case 1:
      std::fprintf(f, "The Limited-memory BFGS algorithm\n");
      std::fprintf(f, "Convergence criterion: <dQ/dR> < %g*λ*<dC/dR>\n\n", c.epsilon);
      if (c.entropyA != 0.0 && c.entropyB != 0.0 && c.entropyC != 0.0) WriteEntropyDescription(f, c);
      break;
    case 2:
      std::fprintf(f, "The Cambridge algorithm\n");
      break;
    default:
      std::fprintf(f, "Testing algorithm\n");
      break;
  }
  // What the start was: a run without a restart starts from its prior.
  if (c.restart != 0)
    std::fprintf(f, "Calculation was restarted from densities recorded in a file.\n");
  else if (c.usePrior != 0)
    std::fprintf(f, "Calculation was started from the prior densities recorded in a file.\n");
  else
    std::fprintf(f, "Calculation was started from uniform densities.\n");
  // Only the L-BFGS run states the prior separately from the start.
  if (c.algorithm == 1) {
    if (c.usePrior != 0)
      std::fprintf(f, "Prior density distribution is from file.\n");
    else
      std::fprintf(f, "Prior density distribution is uniform.\n");
  }
  // The initial lambda and its coefficient t belong to ZSPA alone.
  if (c.algorithm == 0) {
    std::fprintf(f, "                 Initial lambda1 = %E\n", c.initialLambda);
    std::fprintf(f, "Coefficient, t, to adjust lambda = %f\n", static_cast<double>(c.lambdaCoef));
  }
  std::fprintf(f, "Coefficient, E, to adjust estimated standard deviations = %g\n\n", static_cast<double>(c.scio));
  const double* s = d.initialStats;  // RF, wRF, CONSTR, CONF, CONG
  // The start statistics are printed in the same two-column layout as the end values in WriteEnd.
  std::fprintf(f, "  CONSTR = %14.7E   RF = %8.6f\n", s[2], s[0]);
  std::fprintf(f, "    CONF = %14.7E  wRF = %8.6f\n", s[3], s[1]);
  std::fprintf(f, "    CONG = %14.7E\n\n", s[4]);
}

void WriteEnd(std::FILE* f, const MEMData& d) {
  std::fprintf(f, " **************************** End of MEM analysis *************************** \n");
  // useFFT picks which transform routine is named.
  std::fprintf(f, d.useFFT ? "  The FFT routine was used.\n\n" : "  The DFT routine was used.\n\n");
  std::fprintf(f, "           lambda1 = %g\n", d.lambda1);
  std::fprintf(f, "  Number of cycles = %d\n", d.cycle);
  std::fprintf(f, "  CONSTR = %14.7E   RF = %8.6f\n", d.constr, d.rf);
  std::fprintf(f, " wCONSTR = %14.7E  wRF = %8.6f\n", d.wconstr, d.wrf);
  std::fprintf(f, "    CONF = %14.7E CONG = %14.7E\n", d.conf, d.cong);
  // Only the optimising algorithms (code above 0) have a gradient RMS to report.
  if (d.condition.algorithm > 0) std::fprintf(f, " <dQ/dR> = %14.7E\n", d.gradRms);
  std::fprintf(f, "\n");
  // Both entropies are divided by the same difference.
  const double scale = d.f000[1] - d.f000[0];
  // Each entropy is printed only when its F000 is nonzero. With f000 = {100, 0}, scale is -100,
  // and an entropy of -3 prints 0.03; an unset entropy of 0 gives -0, which prints as 0.
  if (d.f000[0] != 0.0) std::fprintf(f, "  Information Entropy (+) = %14.7E\n", NoNegativeZero(d.entropy[0] / scale));
  if (d.f000[1] != 0.0) std::fprintf(f, "  Information Entropy (-) = %14.7E\n\n", NoNegativeZero(d.entropy[1] / scale));
  std::fprintf(f, "  -------------------------------------------------------------- \n");
  // The optimiser's own convergence test is the verdict: a run stopped by
  // the cycle limit, or one that goes on, has not satisfied them.
  if (d.runEnd == MEMData::RunEnd::kConverged && !d.intermediateResults)
    std::fprintf(f, "      The constraints have been satisfied.\n");
  else
    std::fprintf(f, "      The constraints have not been satisfied.\n");
  // An intermediate write names its cycle, so the verdict above reads as not yet satisfied.
  if (d.intermediateResults)
    std::fprintf(f, "      Intermediate results of cycle %d: the analysis goes on.\n", d.cycle);
  std::fprintf(f, "  -------------------------------------------------------------- \n\n");
  std::fputs(FormatElapsedTimes(d.prepMillis, d.memMillis).c_str(), f);
}

void WriteStatistics(std::FILE* f, const MEMData& d) {
  std::fprintf(f, " **************************** Statistics of MEM analysis *************************** \n");
  std::fprintf(f, " Central moments of order n, Cn, and weighting parameters, Wn, for Cn:\n");
  // "C2  = ... ln(C2 ) = ... W2  =" up to "C16 = ... ln(C16) = ... W16 =".
  for (int i = 0; i < 8; ++i) {
    // n runs 2, 4, ..., 16, so cn[i] is the moment of order 2(i + 1), printed with its logarithm
    // and its weight.
    const int n = 2 * (i + 1);
    std::fprintf(f, "     C%-2d = %14.7E   ln(C%-2d) = %10.6f   W%-2d = %8.6f\n%s", n, d.cn[i], n, std::log(d.cn[i]), n,
                 d.condition.weightCn[i], i == 7 ? "\n" : "");
  }

  std::fprintf(f, "Distribution of structure factors amplitudes with respect d-spacing.\n");
  std::fprintf(f, "X  = <1/(2d)^2>\n");
  std::fprintf(f, "Y1 = ln<|Fobs|^2>\n");
  std::fprintf(f, "Y2 = ln<|dS/dF|^2>\n");
  std::fprintf(f, "Y3 = ln<|delta_F/sigma|^2>\n");
  std::fprintf(f, "Y4 = ln<wt^2>\n");
  std::fprintf(f, "%10s %10s %10s %10s %10s %7s %7s\n", "X", "Y1", "Y2", "Y3", "Y4", "N(obs)", "N(ref)");
  const MatrixDD& b = d.binStats;
  // Columns 1 to 4 are printed as logarithms of the means that BinStatistics formed, columns 5 and
  // 6 as the summed multiplicity and count, and a last column gives ln of the mean 1/sigma.
  for (int r = 0; r < b.rows; ++r) {
    // A row with no reflection (count 0), or whose count is NaN, is skipped.
    if (!(b(r, 6) > 0.5)) continue;
    std::fprintf(f, "%10.5f %10.5f %10.5f %10.5f %10.5f %7.0f %7.0f %10.5f\n", b(r, 0), std::log(b(r, 1)),
                 std::log(b(r, 2)), std::log(b(r, 3)), std::log(b(r, 4)), b(r, 5), b(r, 6), std::log(b(r, 7)));
  }

  const MEMCondition& c = d.condition;
  // A negative weightD selects the exponential form of W(d); otherwise the power form is printed.
  const bool exponential = c.weightD < 0.0;
  if (exponential)
    std::fprintf(f, "Weighting parameters: W(d) = exp{-A/2d - B/(2d)^0.5} * (m^C) * D,\n");
  else
    std::fprintf(f, "Weighting parameters: W(d) = (d^A) * (m^B) * C,\n");
  std::fprintf(f, "    where d is inter-planar spacing and m is multiplicity of a diffraction peak.\n");
  const VectorXD& p = c.weightParams;
  // In the exponential form, A and B are the negated weightParams[0] and [1], C is weightM and D
  // is weightParams[2]; with p = {-0.5, 0, 3}, A is 0.5, B is 0 (not -0) and D is 3. The power
  // form takes A and B from weightD and weightM, and C from p[2].
  std::fprintf(f, "                         A =  %g\n", exponential ? NoNegativeZero(-p[0]) : c.weightD);
  std::fprintf(f, "                         B =  %g\n", exponential ? NoNegativeZero(-p[1]) : c.weightM);
  std::fprintf(f, "                         C =  %g\n", exponential ? c.weightM : p[2]);
  if (exponential) std::fprintf(f, "                         D =  %g\n", p[2]);
  std::fprintf(f, "\n");
}

// ---- Reflection lists ----

// The rows of every group, on the team in group order: its first member's
// through first(out, g, p), the others' through member(out, p).
template <class First, class Member>
void WriteGroupRows(std::FILE* f, const MEMData& d, First first, Member member) {
  // starts[g] is the list index of group g's first member, counted from the first reflection after
  // the forbidden and isolated ones.
  const std::vector<int64_t> starts =
      GroupStarts(static_cast<int64_t>(d.nForbidden) + d.nIsolated, d.nGroups, d.groupMemberCount);
  // One call per group index, g from 0 to nGroups - 1.
  WriteRows(f, d.nGroups, d.threadCount, [&](std::string& out, int64_t g) {
    const int64_t p = starts[static_cast<std::size_t>(g)];
    first(out, g, p);
    const int members = d.groupMemberCount[static_cast<std::size_t>(g)];
    // Only the members after the first are passed here; a group of one member gives just its first
    // row.
    for (int64_t j = p + 1; j < p + members; ++j) member(out, j);
  });
}

// The heading of the intensity lists.
void WriteHeadingH1(std::FILE* f) {
  std::fprintf(f, "%3s %3s %3s %12s %12s %12s %12s %10s %10s %3s %11s %12s %12s %10s\n", "h", "k", "l",
               "|Fo|^2", "Io", "|Fc|^2", "Ic", "D/S(F)", "sigma(F)", "M", "Weight", "dS/dF(R)", "dS/dF(I)", "d");
}

// In memI mode, fObsR holds |Fo|^2 and fObsI holds Io, as the heading reads.
void WriteIntensityLists(std::FILE* f, const MEMData& d) {
  const double* gR = d.dSdF[0];
  const double* gI = d.dSdF[1];
  const int iso = d.nForbidden;
  WriteHeadingH1(f);
  // Isolated reflections follow the forbidden ones, so the i-th is at nForbidden + i.
  WriteRows(f, d.nIsolated, d.threadCount, [&](std::string& out, int64_t i) {
    const int64_t p = iso + i;
    const Refl& r = At(d, p);
    // Ic is Io scaled by |Fc|^2/|Fo|^2: with |Fo|^2 200, Io 50 and |Fc|^2 180, Ic is 45. D/S is
    // (|Fo|^2 - |Fc|^2) times 1/sigma, sigma is printed as 1/invSigma, and d as 1/invD.
    AppendFormat(out, "%3d %3d %3d %12.6g %12.6g %12.6g %12.6g %10.5f %10.5g %3i %11.6g %12.4E %12.4E %10.5f\n",
                 r.Index(0), r.Index(1), r.Index(2), r.fObsR, r.fObsI, r.fCalcR, r.fObsI * r.fCalcR / r.fObsR,
                 (r.fObsR - r.fCalcR) * r.invSigma, 1.0 / r.invSigma, Multiplicity(r), r.weight, gR[p], gI[p],
                 1.0 / r.invD);
  });

  std::fprintf(f, "\n%3s %3s %3s %12s %12s %12s %12s %10s %10s %3s %11s %12s %12s %10s\n", "h", "k", "l", "Gobs",
               "|Fo|^2", "GMEM", "|Fc|^2", "D/S(F)", "sigma(G)", "M", "Weight", "dS/dF(R)", "dS/dF(I)", "d");
  WriteGroupRows(
      f, d,
      [&](std::string& out, int64_t g, int64_t p) {
        const Refl& r = At(d, p);
        // The first member carries the group's Gobs, GMEM and its D/S from the group's sigma: with
        // Gobs 10, GMEM 9 and groupInvSigma 2, D/S is 2.
        AppendFormat(out, "%3d %3d %3d %12.6g %12.6g %12.6g %12.6g %10.5g %10.5g %3i %11.6g %12.4E %12.4E %10.5f\n",
                     r.Index(0), r.Index(1), r.Index(2), d.groupFobs[g], r.fObsR, d.groupFcalc[g], r.fCalcR,
                     (d.groupFobs[g] - d.groupFcalc[g]) * d.groupInvSigma[g], 1.0 / d.groupInvSigma[g],
                     Multiplicity(r), r.weight, gR[p], gI[p], 1.0 / r.invD);
      },
      [&](std::string& out, int64_t p) {
        const Refl& r = At(d, p);
        // The other members leave the group columns blank and show only their own values.
        AppendFormat(out, "%3d %3d %3d %12s %12.6g %12s %12.6g %10s %10s %3i %11.6g %12.4E %12.4E %10.5f\n",
                     r.Index(0), r.Index(1), r.Index(2), "", r.fObsR, "", r.fCalcR, "", "", Multiplicity(r),
                     r.weight, gR[p], gI[p], 1.0 / r.invD);
      });

  std::fprintf(f, "\nUnobserved or partially observed reflections.\n");
  WriteHeadingH1(f);
  // Estimates below the mean uncertainty say nothing and are left out.
  const double threshold = 1.0 / std::sqrt(d.meanWOverSigma2);
  // The unobserved reflections are read from this index on.
  const int64_t unobserved = static_cast<int64_t>(d.ObservedCount());
  WriteRows(f, d.nUnobserved, d.threadCount, [&](std::string& out, int64_t i) {
    const Refl& r = At(d, unobserved + i);
    // A partially observed reflection (fObsR > 0) gets its observed columns, with "-" for weight
    // and gradients; an unobserved one prints only when its |Fc|^2 exceeds the threshold, and
    // otherwise gives no row.
    if (r.fObsR > 0.0)
      AppendFormat(out, "%3d %3d %3d %12.6g %12.6g %12.6g %12.6g %10.5f %10.5g %3i %11s %12s %12s %10.5f\n",
                   r.Index(0), r.Index(1), r.Index(2), r.fObsR, r.fObsI, r.fCalcR, r.fObsI * r.fCalcR / r.fObsR,
                   (r.fObsR - r.fCalcR) * r.invSigma, 1.0 / r.invSigma, Multiplicity(r), "-", "-", "-",
                   1.0 / r.invD);
    else if (r.fCalcR > threshold)
      AppendFormat(out, "%3d %3d %3d %12s %12s %12.6g %12s %10s %10s %3i %11s %12s %12s %10.5f\n", r.Index(0),
                   r.Index(1), r.Index(2), "-", "-", r.fCalcR, "-", "-", "-", Multiplicity(r), "-", "-", "-",
                   1.0 / r.invD);
  });
}

void WriteStructureFactorLists(std::FILE* f, const MEMData& d) {
  const double* gR = d.dSdF[0];
  const double* gI = d.dSdF[1];
  const int iso = d.nForbidden;
  std::fprintf(f, "%3s %3s %3s %12s %12s %12s %12s %10s %10s %3s %11s %14s %14s %10s\n", "h", "k", "l", "Fobs(R)",
               "Fobs(I)", "FMEM(R)", "FMEM(I)", "D/S(F)", "sigma(F)", "M", "Weight", "dS/dF(R)", "dS/dF(I)", "d");
  WriteRows(f, d.nIsolated, d.threadCount, [&](std::string& out, int64_t i) {
    const int64_t p = iso + i;
    const Refl& r = At(d, p);
    // D/S compares moduli: Fobs (3, 4) gives 5, FMEM (0, 4.5) gives 4.5, and with invSigma 2, D/S
    // is 1.0.
    const double fo = std::sqrt(r.fObsR * r.fObsR + r.fObsI * r.fObsI);
    const double fc = std::sqrt(r.fCalcR * r.fCalcR + r.fCalcI * r.fCalcI);
    AppendFormat(out, "%3d %3d %3d %12.6g %12.6g %12.6g %12.6g %10.5f %10.5g %3i %11.6g %14.5E %14.5E %10.5f\n",
                 r.Index(0), r.Index(1), r.Index(2), r.fObsR, r.fObsI, r.fCalcR, r.fCalcI, (fo - fc) * r.invSigma,
                 1.0 / r.invSigma, Multiplicity(r), r.weight, gR[p], gI[p], 1.0 / r.invD);
  });

  std::fprintf(f, "\n%3s %3s %3s %12s %12s %12s %12s %10s %10s %3s %11s %14s %14s %10s\n", "h", "k", "l", "Gobs",
               "GMEM", "FMEM(R)", "FMEM(I)", "D/S(F)", "sigma(G)", "M", "Weight", "dS/dF(R)", "dS/dF(I)", "d");
  WriteGroupRows(
      f, d,
      [&](std::string& out, int64_t g, int64_t p) {
        const Refl& r = At(d, p);
        // The group rows show the group's Gobs and GMEM, then the first member's own FMEM parts.
        AppendFormat(out, "%3d %3d %3d %12.6g %12.6g %12.6g %12.6g %10.5g %10.5g %3i %11.6g %14.5E %14.5E %10.5f\n",
                     r.Index(0), r.Index(1), r.Index(2), d.groupFobs[g], d.groupFcalc[g], r.fCalcR, r.fCalcI,
                     (d.groupFobs[g] - d.groupFcalc[g]) * d.groupInvSigma[g], 1.0 / d.groupInvSigma[g],
                     Multiplicity(r), r.weight, gR[p], gI[p], 1.0 / r.invD);
      },
      [&](std::string& out, int64_t p) {
        const Refl& r = At(d, p);
        AppendFormat(out, "%3d %3d %3d %12s %12s %12.6g %12.6g %10s %10s %3i %11.6g %14.5E %14.5E %10.5f\n",
                     r.Index(0), r.Index(1), r.Index(2), "", "", r.fCalcR, r.fCalcI, "", "", Multiplicity(r), r.weight,
                     gR[p], gI[p], 1.0 / r.invD);
      });

  std::fprintf(f, "\nUnobserved or partially observed reflections.\n");
  std::fprintf(f, "%3s %3s %3s %12s %12s %12s %12s %10s %10s\n", "h", "k", "l", "Fobs(R)", "Fobs(I)", "FMEM(R)",
               "FMEM(I)", "D/S(F)", "sigma(F)");
  const int64_t unobserved = static_cast<int64_t>(d.ObservedCount());
  WriteRows(f, d.nUnobserved, d.threadCount, [&](std::string& out, int64_t i) {
    const Refl& r = At(d, unobserved + i);
    // Unobserved reflections have no D/S ("-"), but their sigma is printed.
    AppendFormat(out, "%3d %3d %3d %12.6g %12.6g %12.6g %12.6g %10s %10.5f\n", r.Index(0), r.Index(1), r.Index(2),
                 r.fObsR, r.fObsI, r.fCalcR, r.fCalcI, "-", 1.0 / r.invSigma);
  });
}

void WriteReflectionLists(std::FILE* f, const MEMData& d) {
  std::fprintf(f, " ************************* List of structure factors ************************ \n");
  // memI mode lists intensities; any other mode lists structure factors. The forbidden list below
  // uses the intensity heading in both modes.
  if (d.condition.memIMode != 0)
    WriteIntensityLists(f, d);
  else
    WriteStructureFactorLists(f, d);
  std::fprintf(f, "\n");
  // The forbidden section appears only when there are forbidden reflections; they sit at indices 0
  // to nForbidden - 1.
  if (d.nForbidden > 0) {
    std::fprintf(f, "Forbidden reflections.\n");
    WriteHeadingH1(f);
    WriteRows(f, d.nForbidden, d.threadCount, [&](std::string& out, int64_t i) {
      const Refl& r = At(d, i);
      AppendFormat(out, "%3d %3d %3d %12s %12s %12.6g %12.6g %10s %10s %3i %11s %12s %12s %10.5f\n", r.Index(0),
                   r.Index(1), r.Index(2), "-", "-", r.fCalcR, r.fCalcI, "-", "-", Multiplicity(r), "-", "-", "-",
                   1.0 / r.invD);
    });
    std::fprintf(f, "\n");
  }
}

}  // namespace

void MEMData::BinStatistics() {
  // Only isolated and grouped reflections are binned; forbidden and unobserved ones are not.
  const int64_t first = nForbidden;
  const int n = nIsolated + nGroupedRefl;
  const bool intensities = condition.memIMode != 0;
  // With intensities, or with fRealFactor 2, only the real parts enter the squared gradient and
  // residual.
  const bool realOnly = intensities || fRealFactor == 2;

  // xmin starts far above any real x, so that the min reduction takes the smallest reflection's
  // value.
  double xmin = 3.4028234663852886e38, xmax = 0.0;
#pragma omp parallel for schedule(static) num_threads(threadCount) reduction(min : xmin) reduction(max : xmax)
  for (int i = 0; i < n; ++i) {
    const double invD = At(*this, first + i).invD;
    // x = (1/2d)^2; a reflection with d = 1 Angstrom gives 0.25.
    const double x = invD * invD * 0.25;
    if (x < xmin) xmin = x;
    if (x > xmax) xmax = x;
  }
  const double span = (xmax - xmin) * 10.0;
  // No reflection (or none with a usable 1/d) gives an empty table.
  const int rows = n > 0 && span >= 0.0 && span < kMaxBinSpan ? static_cast<int>(2.0 * std::ceil(span + 0.5) + 1.0) : 0;
  // Resized before the early return, so that an empty table has zero rows and prints nothing.
  binStats.Resize(rows, 8);
  if (rows == 0) return;

  // Each block of kBinBlock reflections fills its own table; 20000 reflections make 3 blocks.
  const int blocks = (n + kBinBlock - 1) / kBinBlock;
  const std::size_t cells = static_cast<std::size_t>(rows) * 8;
  std::vector<double> partial(static_cast<std::size_t>(blocks) * cells, 0.0);
#pragma omp parallel for schedule(static) num_threads(threadCount)
  for (int b = 0; b < blocks; ++b) {
    double* table = partial.data() + static_cast<std::size_t>(b) * cells;
    const int end = std::min(n, (b + 1) * kBinBlock);
    for (int i = b * kBinBlock; i < end; ++i) {
      const int64_t p = first + i;
      const Refl& r = At(*this, p);
      const double x = r.invD * r.invD * 0.25;
      if (!std::isfinite(x)) continue;  // no bin for a reflection without a usable 1/d
      // w counts tenths of x above xmin.
      const double w = (x - xmin) * 10.0;
      const double m = static_cast<double>(r.Multiplicity());
      // The squared observation depends on the mode: |fObsR| for intensities, fObsR^2 when only
      // real parts are used, otherwise the squared modulus.
      const double fo2 = intensities ? std::fabs(r.fObsR)
                         : fRealFactor == 2 ? r.fObsR * r.fObsR
                                            : r.fObsR * r.fObsR + r.fObsI * r.fObsI;
      const double ds2 = realOnly ? dSdF[0][p] * dSdF[0][p] : dSdF[0][p] * dSdF[0][p] + dSdF[1][p] * dSdF[1][p];
      const double e2 = realOnly ? r.residualSqR : r.residualSqR + r.residualSqI;
      // Columns 0 to 2 are multiplied by m so that they can be averaged by multiplicity; columns 5
      // and 6 count multiplicity and reflections.
      const double values[8] = {x * m, fo2 * m, ds2 * m, e2, r.weight * r.weight, m, 1.0, r.invSigma};
      // Each reflection enters two half-overlapping bins: the odd row 2k+1 covers w in [k, k+1)
      // and the even row 2k covers [k-0.5, k+0.5). With w = 2.3, the rows are 5 and 4; with w =
      // 2.7, they are 5 and 6.
      for (const int row : {ClampRow(2.0 * std::floor(w) + 1.0, rows), ClampRow(2.0 * std::floor(w + 0.5), rows)}) {
        double* cell = table + static_cast<std::size_t>(row) * 8;
        for (int c = 0; c < 8; ++c) cell[c] += values[c];
      }
    }
  }
#pragma omp parallel for schedule(static) num_threads(threadCount)
  // Each row adds its blocks in block order, so the sums do not depend on which thread filled
  // which block.
  for (int r = 0; r < rows; ++r) {
    double sum[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (int b = 0; b < blocks; ++b) {
      const double* cell = partial.data() + static_cast<std::size_t>(b) * cells + static_cast<std::size_t>(r) * 8;
      for (int c = 0; c < 8; ++c) sum[c] += cell[c];
    }
    // Means by M and by count; an empty row keeps its zeros (it is not printed).
    for (int c : {0, 1, 2})
      if (sum[5] != 0.0) sum[c] /= sum[5];
    for (int c : {3, 4, 7})
      if (sum[6] != 0.0) sum[c] /= sum[6];
    for (int c = 0; c < 8; ++c) binStats(r, c) = sum[c];
  }
}

namespace {

// "a (reason); b (reason)".
std::string ListOfFailures(const std::vector<MEMData::UnwrittenFile>& files) {
  std::string text;
  for (std::size_t i = 0; i < files.size(); ++i)
    text += (i == 0 ? "" : "; ") + files[i].path + " (" + std::strerror(files[i].error) + ")";
  return text;
}

}  // namespace

std::string MEMData::DescribeResultTargets() const {
  using Holds = ResultFileSet::Holds;
  std::vector<std::string> replaced, kept, missing;
  // Targets holding this write count as replaced, those holding an earlier write as kept, and any
  // other state as missing.
  for (const ResultFileSet::Target& target : resultTargets)
    (target.holds == Holds::kThisWrite ? replaced : target.holds == Holds::kEarlier ? kept : missing)
        .push_back(target.path);
  std::string text;
  // The sentence starts from the replaced files and names either the cycle of an intermediate
  // write or this run; with none replaced, it says whether anything was written at all.
  if (!replaced.empty())
    text = ListText(replaced) + (replaced.size() == 1 ? " holds " : " hold ") +
           (intermediateResults ? "the results of cycle " + std::to_string(cycle) : std::string("this run's results"));
  else
    text = kept.empty() ? "No result file was written" : "No result file was replaced";
  if (!kept.empty()) {
    text += replaced.empty() ? ": " : "; ";
    const char* were = kept.size() == 1 ? " was kept" : " were kept";
    // A nonnegative keptWriteCycle means the kept files come from that intermediate write; -1
    // means they are simply earlier files.
    if (keptWriteCycle >= 0)
      text += ListText(kept) + were + " from the intermediate write of cycle " + std::to_string(keptWriteCycle);
    else
      text += "the earlier " + ListText(kept) + were;
  }
  // The missing files are joined with "or" and follow whatever came before, after a colon or a
  // semicolon.
  if (!missing.empty())
    text += (replaced.empty() && kept.empty() ? ": " : "; ") + ("there is no " + ListText(missing, "or"));
  return text + ".";
}

std::string MEMData::DescribeRunEnd() const {
  // snprintf truncates any message that is longer than the buffer.
  char text[4096];
  const double C = constr;
  // A restart needs the density grid file of this run.
  bool pgridWritten = unwrittenFiles.empty();
  for (const ResultFileSet::Target& target : resultTargets)
    pgridWritten = pgridWritten ||
                   (target.path == condition.pgridFileName && target.holds == ResultFileSet::Holds::kThisWrite);
  switch (runEnd) {
    case RunEnd::kConverged:
      std::snprintf(text, sizeof text, "The analysis converged at cycle %d (CONSTR = %.6g).", runEndCycle, C);
      break;
    case RunEnd::kCycleLimit:
      // The pgrid file is offered for a restart only when it holds this run's densities.
      if (pgridWritten)
        std::snprintf(text, sizeof text,
                      "The cycle limit (max_cycles %d) was reached at CONSTR = %.6g before convergence: raise "
                      "max_cycles, or restart from %s.",
                      condition.maxCycles, C, condition.pgridFileName.c_str());
      else
        std::snprintf(text, sizeof text,
                      "The cycle limit (max_cycles %d) was reached at CONSTR = %.6g before convergence: raise "
                      "max_cycles.",
                      condition.maxCycles, C);
      break;
    case RunEnd::kNoStep:
      // Far from the fit ZSPA, which moves the densities directly, may
      // still get on.
      std::snprintf(text, sizeof text,
                    "The analysis stopped at cycle %d (CONSTR = %.6g): no step could be taken from the current "
                    "densities%s.",
                    runEndCycle, C, std::fabs(C - 1.0) < 0.01 ? "" : "; ZSPA (algorithm 0) may get further");
      break;
    case RunEnd::kNoProgress:
      std::snprintf(text, sizeof text,
                    "The analysis stopped at cycle %d (CONSTR = %.6g): CONSTR no longer falls as lambda grows, so "
                    "these data cannot be fitted closer (for instance, equivalent measurements that disagree "
                    "beyond their uncertainties).",
                    runEndCycle, C);
      break;
    case RunEnd::kRejections:
      std::snprintf(text, sizeof text,
                    "The analysis stopped at cycle %d (CONSTR = %.6g): too many steps in a row were rejected.",
                    runEndCycle, C);
      break;
    case RunEnd::kNotFinite:
      std::snprintf(text, sizeof text, "The analysis stopped at cycle %d: CONSTR is not a number.", runEndCycle);
      break;
    case RunEnd::kNoGradient:
      std::snprintf(text, sizeof text,
                    "The analysis did not run: the constraint has no gradient at the start densities.");
      break;
    case RunEnd::kNoOptimiser:
      std::snprintf(text, sizeof text, "No optimization was run (algorithm %d): the results are the start densities.",
                    condition.algorithm);
      break;
  }
  // Files the run was to write and could not: the run failed, however the
  // analysis ended.
  std::string line = text;
  // A copy, so that a condition file error is reported without entering unwrittenFiles.
  std::vector<UnwrittenFile> unwritten = unwrittenFiles;
  if (condition.conditionFileError != 0) unwritten.push_back({condition.conditionFileName, condition.conditionFileError});
  if (!unwritten.empty()) line += " The results could not be written: " + ListOfFailures(unwritten) + ".";
  // Which run's results the result files now hold.
  if (!unwrittenFiles.empty()) line += " " + DescribeResultTargets();
  return line;
}

int MEMData3D::WriteReport(ResultFileSet* set) {
  return WriteResultFile(set, condition.outFileName, false, [this](std::FILE* f) {
    // The bins are built first, since WriteStatistics prints binStats; the sections then follow in
    // report order.
    BinStatistics();
    WriteHead(f, *this);
    WriteSymmetryAndCounts(f, *this);
    WriteCompositionOrF000(f, *this);
    WriteGrid(f, *this);
    WriteMethodAndStart(f, *this);
    WriteEnd(f, *this);
    WriteStatistics(f, *this);
    WriteReflectionLists(f, *this);
  });
}

std::vector<MEMData3D::ResultFileWriter> MEMData3D::ResultFiles() const {
  // The report is always first and the density grid file always included; the eps file is added
  // when epsFileOption is 0, the feedback file unless feedbackOption is 2, and the Superflip input
  // only in memI mode.
  std::vector<ResultFileWriter> files = {{condition.outFileName, &MEMData3D::WriteReport}};
  if (condition.epsFileOption == 0) files.push_back({condition.epsFileName, &MEMData3D::WriteDistributionFile});
  files.push_back({condition.pgridFileName, &MEMData3D::WritePgridFile});
  if (condition.feedbackOption != 2) files.push_back({condition.fbaFileName, &MEMData3D::WriteFeedbackFile});
  if (condition.memIMode != 0) files.push_back({SuperflipInputFileName(), &MEMData3D::WriteSuperflipInput});
  return files;
}

int MEMData3D::ProbeResultFiles() const {
  int failed = 0;
  for (const ResultFileWriter& file : ResultFiles()) {
    // Each path is probed, and every one that fails is reported with its strerror text; the count
    // of failures is returned.
    if (const int error = ResultFile::Probe(file.path); error != 0) {
      std::printf("Failed to write %s: %s\n", file.path.c_str(), std::strerror(error));
      ++failed;
    }
  }
  return failed;
}

int MEMData3D::WriteResults() {
  // Every file is tried, so that all that cannot be written are named at
  // once; they replace the earlier ones together, or none does.
  ResultFileSet set;
  // Each writer is called through its member pointer with the shared set, so that every file is
  // tried.
  for (const ResultFileWriter& file : ResultFiles()) (this->*file.write)(&set);
  const bool whole = set.Commit();
  unwrittenFiles.clear();
  for (const ResultFileSet::Failure& failure : set.Failures()) unwrittenFiles.push_back({failure.path, failure.error});
  resultTargets = set.Targets();
  // This is taken before lastWholeWriteCycle is updated, so the kept files are credited to the
  // last whole write before this one.
  keptWriteCycle = lastWholeWriteCycle;
  const bool someReplaced =
      std::any_of(resultTargets.begin(), resultTargets.end(), [](const ResultFileSet::Target& target) {
        return target.holds == ResultFileSet::Holds::kThisWrite;
      });
  // A whole intermediate write records its cycle; any other write that replaced a file resets the
  // record to -1, so that later kept files are not credited to an older cycle.
  if (whole && intermediateResults)
    lastWholeWriteCycle = cycle;
  else if (someReplaced)
    lastWholeWriteCycle = -1;
  // The end's failures are said on the last line; these the run goes on after.
  if (!whole && intermediateResults)
    std::printf("The intermediate results of cycle %d could not be written: %s. %s\n", cycle,
                ListOfFailures(unwrittenFiles).c_str(), DescribeResultTargets().c_str());
  // Returns the number of files that could not be written; 0 means the whole set was committed.
  return static_cast<int>(unwrittenFiles.size());
}
