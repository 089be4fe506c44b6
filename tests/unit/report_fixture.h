// Finished analyses built by hand for the report and result-file tests:
// every value the writers print is set here, so the files are fixed texts.
#pragma once

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "crystal/element.h"
#include "crystal/reflection.h"
#include "mem/memdata.h"
#include "unit/analysis_fixture.h"
#include "unit/symmetry_fixture.h"

namespace report_fixture {

// One reflection: M equal rows of equivalents give the multiplicity.
struct Row {
  int h, k, l, m;
  double invD, foR, foI, fcR, fcI, invSigma;
};

// An analysis whose state is that of a finished run: the caller sets the
// settings and end values, then adds the list part by part.
struct FinishedRun {
  explicit FinishedRun(const std::string& dir) {
    MEMCondition& c = d.condition;
    c.dataFileName = dir + "run.mem";
    c.SetOutputFileNames();
    d.threadCount = 2;
  }

  // group: the space group of cell (and, for MEM(I), the crystal's group of
  // crystalCell, cell then taking patterson).
  void SetCell(int group, float a, float b, float c, float alpha, float beta, float gamma, int patterson = 0) {
    symtest::LoadShippedDatabase();
    for (UnitCell* u : {&d.cell, &d.crystalCell}) {
      u->a = a, u->b = b, u->c = c, u->alpha = alpha, u->beta = beta, u->gamma = gamma;
      u->ComputeOrthogonalization(a, b, c, alpha, beta, gamma);
    }
    d.cell.SetSpaceGroup(patterson > 0 ? patterson : group, 1);
    d.cell.BuildOperators();
    d.crystalCell.SetSpaceGroup(group, 1);
    d.crystalCell.BuildOperators();
  }

  void AddElement(const char* symbol, int z, double count) {
    auto* e = new Element;
    std::strncpy(e->label, symbol, sizeof e->label - 1);
    e->atomicNumber = z;
    d.elements.Add(e);
    d.elementCounts.push_back(count);
  }

  // Parts in list order; groups take their member counts.
  void Add(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
      auto* sf = new StructureFactorORVA;
      sf->SetIndices(r.h, r.k, r.l);
      for (int e = 1; e < r.m; ++e) sf->SetIndices(r.h, r.k, r.l);
      sf->invD = r.invD;
      sf->fObsR = r.foR;
      sf->fObsI = r.foI;
      sf->fCalcR = r.fcR;
      sf->fCalcI = r.fcI;
      sf->invSigma = r.invSigma;
      const double dr = (r.foR - r.fcR) * r.invSigma, di = (r.foI - r.fcI) * r.invSigma;
      sf->residualR = dr;
      sf->residualI = di;
      sf->residualSqR = dr * dr;
      sf->residualSqI = di * di;
      sf->weight = 0.5 + 0.125 * r.m;
      d.reflections.Add(sf);
    }
  }
  void AddGroup(const std::vector<Row>& members, double fobs, double fcalc, double invSigma) {
    Add(members);
    d.groupMemberCount.push_back(static_cast<int>(members.size()));
    groupValues.push_back({fobs, fcalc, invSigma});
  }

  // Counts, work arrays and the per-reflection and per-group values.
  void Finish(int nForbidden, int nIsolated, int nUnobserved) {
    d.nForbidden = nForbidden;
    d.nIsolated = nIsolated;
    d.nGroups = static_cast<int>(d.groupMemberCount.size());
    d.nGroupedRefl = 0;
    for (int m : d.groupMemberCount) d.nGroupedRefl += m;
    d.nUnobserved = nUnobserved;
    d.CheckReflectionCounts();
    d.AllocateWorkArrays();
    for (int g = 0; g < d.nGroups; ++g) {
      d.groupFobs[g] = groupValues[static_cast<std::size_t>(g)][0];
      d.groupFcalc[g] = groupValues[static_cast<std::size_t>(g)][1];
      d.groupInvSigma[g] = groupValues[static_cast<std::size_t>(g)][2];
    }
    for (int r = 0; r < d.ReflectionCount(); ++r) {
      d.dSdF[0][r] = 0.01 * (r + 1) * (r % 2 == 0 ? 1.0 : -1.0);
      d.dSdF[1][r] = d.fRealFactor == 2 ? 0.0 : 0.003 * (r + 2);
    }
  }

  std::vector<std::vector<double>> groupValues;
  analysis_fixture::HandMadeData d;
};

// End values shared by the states below.
inline void SetEndState(MEMData& d) {
  d.prepMillis = 1234;
  d.memMillis = 3722222;  // 3 723 456 ms in all: 1 h 2 m 3 s
  const double cn[8] = {0.99987, 3.1, 15.2, 100.5, 900.25, 1.0e4, 1.3e5, 2.0e6};
  for (int i = 0; i < 8; ++i) d.cn[i] = cn[i];
  const double initial[5] = {0.5125, 0.625, 850.5, 12345.6, 7.5};
  for (int i = 0; i < 5; ++i) d.initialStats[i] = initial[i];
  d.lambda1 = 0.0123;
  d.cycle = 57;
  d.constr = 0.99987;
  d.wconstr = 1.25;
  d.rf = 0.0345;
  d.wrf = 0.0412;
  d.conf = 456.75;
  d.cong = 12.5;
  d.gradRms = 1.5e-4;
  d.meanWOverSigma2 = 0.25;
}

// MEM(F) in P 1 21 1 (complex structure factors) by ZSPA: isolated
// reflections, a group of three and a group of one, and unobserved
// reflections, one without an uncertainty.
inline void MemFWithGroups(FinishedRun& s) {
  MEMData& d = s.d;
  s.SetCell(4, 5.1f, 6.2f, 7.3f, 90.0f, 101.5f, 90.0f);
  std::strcpy(d.title, "P21 test with groups");
  d.fRealFactor = 1;
  d.f000[0] = 120.0;
  MEMCondition& c = d.condition;
  c.algorithm = 0;
  c.SetInitialLambda(0.002);
  c.weightD = -2.0;
  c.weightParams[0] = -1.5;
  c.weightParams[1] = -0.25;
  c.weightParams[2] = 2.75;
  d.grid[0] = 24, d.grid[1] = 30, d.grid[2] = 36;
  d.nasym = 24 * 30 * 36 / 2;
  d.useFFT = true;
  SetEndState(d);
  d.runEnd = MEMData::RunEnd::kConverged;
  d.entropy[0] = 0.85;
  s.Add({{1, 0, 0, 2, 0.2, 12.5, 0.0, 11.75, 0.5, 2.0},
         {0, 1, 1, 4, 0.35, -8.25, 3.5, -7.5, 3.25, 2.5},
         {1, 1, 0, 4, 0.41, 20.125, -4.0, 19.5, -4.25, 1.25},
         {2, 0, 1, 2, 0.62, 5.5, 1.5, 6.0, 1.0, 4.0},
         {1, 2, 2, 4, 0.83, -3.75, 0.25, -3.5, 0.5, 5.0},
         {3, 1, 0, 4, 0.97, 2.25, -1.75, 2.0, -1.5, 8.0}});
  s.AddGroup({{2, 2, 1, 4, 1.05, 4.5, 0.0, 4.25, 0.75, 6.0},
              {-2, 2, 1, 4, 1.0500004, 3.0, 0.0, 2.75, -0.5, 6.0},
              {3, 0, 2, 2, 1.0500007, 1.5, 0.0, 1.25, 0.25, 6.0}},
             5.25, 5.0, 3.0);
  s.AddGroup({{1, 3, 3, 4, 1.2, 6.5, 0.0, 6.25, -1.25, 4.0}}, 6.5, 6.3, 4.0);
  s.Add({{4, 1, 1, 4, 1.3, 0.0, 0.0, 1.75, 0.5, 0.0}, {0, 4, 3, 2, 1.4, 0.0, 0.0, -0.625, 0.125, 0.5}});
  s.Finish(0, 6, 2);
}

// MEM(I) of a P 1 21/c 1 crystal in its Patterson group P 1 2/m 1 by
// L-BFGS with the generalized entropy and a prior: forbidden reflections,
// a group of two and unobserved reflections around the threshold
// 1 / sqrt(<W/sigma^2>) = 2.
inline void MemI(FinishedRun& s) {
  MEMData& d = s.d;
  s.SetCell(14, 5.0f, 6.0f, 7.0f, 90.0f, 100.0f, 90.0f, 10);
  std::strcpy(d.title, "SiO2 intensities");
  MEMCondition& c = d.condition;
  c.memIMode = 1;
  c.fileType = kFileMep;
  d.fRealFactor = 2;
  s.AddElement("Si", 14, 8.0);
  s.AddElement("O", 8, 16.0);
  d.f000[0] = 240.0 * 240.0;
  c.biso = 1.25;
  c.scaleK = 0.98;
  c.algorithm = 1;
  c.entropyA = 0.5, c.entropyB = 0.5, c.entropyC = 1.0;
  c.usePrior = 1;
  c.weightD = 2.0;
  c.weightM = 0.5;
  c.weightParams[1] = 4.0;
  c.weightParams[2] = 1.7;
  for (double& w : c.weightCn) w = 0.0;
  c.weightCn[0] = 0.4, c.weightCn[1] = 0.4, c.weightCn[2] = 0.2;
  d.grid[0] = 16, d.grid[1] = 18, d.grid[2] = 20;
  d.nasym = 16 * 18 * 20 / 4;
  d.useFFT = true;
  SetEndState(d);
  d.runEnd = MEMData::RunEnd::kConverged;
  d.entropy[0] = 1.5;
  // Forbidden: 0 k 0 with k odd.
  s.Add({{0, 1, 0, 2, 0.33, 0.0, 0.0, 0.75, 0.0, 0.0}, {0, 3, 0, 2, 1.0, 0.0, 0.0, 0.0625, 0.0, 0.0}});
  s.Add({{1, 0, 0, 2, 0.2, 1500.0, 48.0, 1480.5, 0.0, 0.02},
         {0, 1, 1, 4, 0.25, 820.0, 30.5, 835.25, 0.0, 0.04},
         {1, 1, 1, 4, 0.4, 96.5, 4.0, 90.125, 0.0, 0.2},
         {2, 0, -2, 2, 0.61, 33.0, 2.0, 31.5, 0.0, 0.5},
         {1, 2, 3, 4, 0.9, 5.5, 0.5, 6.0, 0.0, 1.0}});
  s.AddGroup({{2, 2, 0, 4, 0.8, 40.0, 6.0, 38.0, 0.0, 0.25}, {0, 2, 2, 4, 0.8000005, 36.0, 5.0, 35.5, 0.0, 0.25}},
             38.0, 36.75, 0.125);
  s.Add({{3, 0, 0, 2, 1.1, 12.0, 1.5, 11.0, 0.0, 0.5},    // observed only in part
         {3, 1, 0, 4, 1.15, 0.0, 0.0, 2.5, 0.0, 0.0},     // above the threshold
         {3, 1, 1, 4, 1.2, 0.0, 0.0, 2.0, 0.0, 0.0},      // at the threshold: left out
         {3, 2, 1, 4, 1.25, 0.0, 0.0, 0.75, 0.0, 0.0}});  // below
  s.Finish(2, 5, 4);
}

// Neutron MEM(F) data with a positive and a negative density, P -1 (real
// structure factors), restarted from a density file, no optimiser
// ("The Cambridge algorithm"), direct summation, exp(-(1/d)^0.5) weights.
inline void TwoDensities(FinishedRun& s) {
  MEMData& d = s.d;
  s.SetCell(2, 4.5f, 5.5f, 6.5f, 80.0f, 95.0f, 105.0f);
  std::strcpy(d.title, "neutron data, negative scattering lengths");
  MEMCondition& c = d.condition;
  c.fileType = kFileMemNegative;
  d.fRealFactor = 2;
  d.f000[0] = 40.5;
  d.f000[1] = -12.25;
  c.algorithm = 2;
  c.restart = 1;
  c.scio = 0.25f;
  c.weightD = -1.0;
  c.weightM = 1.0;
  c.weightParams[2] = 0.875;
  d.grid[0] = 18, d.grid[1] = 22, d.grid[2] = 26;
  d.nasym = 18 * 22 * 26 / 2 + 4;
  d.useFFT = false;
  SetEndState(d);
  d.entropy[0] = 0.8;
  d.entropy[1] = 0.3;
  s.Add({{1, 0, 0, 2, 0.22, 10.5, 0.0, 10.25, 0.0, 2.0},
         {0, 1, 0, 2, 0.18, -6.5, 0.0, -6.0, 0.0, 3.0},
         {1, 1, 0, 2, 0.3, 4.25, 0.0, 4.5, 0.0, 4.0},
         {1, -1, 2, 2, 0.55, -2.0, 0.0, -2.25, 0.0, 6.0}});
  s.Add({{2, 2, 2, 2, 0.9, 0.0, 0.0, 0.875, 0.0, 0.0}});
  s.Finish(0, 4, 1);
}

// R -3 c on a grid that its symmetry forbids (the smallest divisions are
// 6 x 6 x 12), a CONSTR that is not a number and no distribution file.
inline void GridWarning(FinishedRun& s) {
  MEMData& d = s.d;
  s.SetCell(167, 4.99f, 4.99f, 17.06f, 90.0f, 90.0f, 120.0f);
  std::strcpy(d.title, "calcite on a bad grid");
  MEMCondition& c = d.condition;
  d.fRealFactor = 2;
  d.f000[0] = 300.0;
  c.algorithm = 7;
  c.epsFileOption = 1;
  c.weightD = 0.0;
  c.weightParams[2] = 1.0;
  d.grid[0] = 50, d.grid[1] = 48, d.grid[2] = 60;
  d.nasym = 1234;
  SetEndState(d);
  d.constr = std::nan("");
  d.cn[0] = 0.0;
  s.Add({{0, 1, 2, 6, 0.33, 30.0, 0.0, 29.5, 0.0, 1.0},
         {1, 0, 4, 6, 0.39, -18.0, 0.0, -17.25, 0.0, 1.5},
         {1, 1, 0, 6, 0.4, 25.0, 0.0, 24.75, 0.0, 1.25}});
  s.Finish(0, 3, 0);
}

}  // namespace report_fixture
