// Analyses built by hand for the grid, transform and file tests: small
// groups from hand-made operator lists (no database needed), a grid and a
// list of reflections.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "crystal/reflection.h"
#include "mem/grid/threaddata.h"
#include "mem/memdata.h"

namespace analysis_fixture {

// Console waits read standard input: give them end of input.
struct NoStdin {
  NoStdin() { EXPECT_NE(std::freopen("/dev/null", "r", stdin), nullptr); }
};

// An operator from a row-major integer rotation and a translation.
inline Matrix4D* Op(std::initializer_list<int> r, double t0, double t1, double t2) {
  auto* m = new Matrix4D;
  auto it = r.begin();
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) (*m)(i, j) = *it++;
  (*m)(0, 3) = t0;
  (*m)(1, 3) = t1;
  (*m)(2, 3) = t2;
  return m;
}

inline const std::initializer_list<int> kE = {1, 0, 0, 0, 1, 0, 0, 0, 1};
inline const std::initializer_list<int> kI = {-1, 0, 0, 0, -1, 0, 0, 0, -1};
inline const std::initializer_list<int> k2y = {-1, 0, 0, 0, 1, 0, 0, 0, -1};
inline const std::initializer_list<int> kMy = {1, 0, 0, 0, -1, 0, 0, 0, 1};

// Operator lists in the cell's layout: identity first, inversion partners
// adjacent in centrosymmetric groups, centring copies last.
struct Group {
  const char* name;
  int centring;
  bool centric;
  std::function<void(ObjList&)> fill;
};

inline void AddCentred(ObjList& ops, double c0, double c1, double c2) {
  const int n = ops.Size();
  for (int i = 0; i < n; ++i) {
    const Matrix4D& o = *ops.Get<Matrix4D>(i);
    auto* m = new Matrix4D(o);
    (*m)(0, 3) = std::fmod(o(0, 3) + c0, 1.0);
    (*m)(1, 3) = std::fmod(o(1, 3) + c1, 1.0);
    (*m)(2, 3) = std::fmod(o(2, 3) + c2, 1.0);
    ops.Add(m);
  }
}

inline const std::vector<Group>& Groups() {
  static const std::vector<Group> groups = {
      {"P1", 1, false, [](ObjList& o) { o.Add(Op(kE, 0, 0, 0)); }},
      {"P21", 1, false,
       [](ObjList& o) {
         o.Add(Op(kE, 0, 0, 0));
         o.Add(Op(k2y, 0, 0.5, 0));
       }},
      {"C2", 2, false,
       [](ObjList& o) {
         o.Add(Op(kE, 0, 0, 0));
         o.Add(Op(k2y, 0, 0, 0));
         AddCentred(o, 0.5, 0.5, 0);
       }},
      {"P61", 1, false,
       [](ObjList& o) {
         // 6_1 along c on hexagonal axes: (x-y, x, z+1/6) and its powers.
         Matrix4D six;
         const double s[16] = {1, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1.0 / 6, 1};
         six.SetValues(s);
         Matrix4D p;
         for (int k = 0; k < 6; ++k) {
           auto* m = new Matrix4D(p);
           (*m)(2, 3) = std::fmod((*m)(2, 3), 1.0);
           o.Add(m);
           Matrix4D next;
           next.MultiplyAffine(six, p);
           p = next;
         }
       }},
      {"P-1", 1, true,
       [](ObjList& o) {
         o.Add(Op(kE, 0, 0, 0));
         o.Add(Op(kI, 0, 0, 0));
       }},
      {"C2/m", 2, true,
       [](ObjList& o) {
         o.Add(Op(kE, 0, 0, 0));
         o.Add(Op(kI, 0, 0, 0));
         o.Add(Op(k2y, 0, 0, 0));
         o.Add(Op(kMy, 0, 0, 0));
         AddCentred(o, 0.5, 0.5, 0);
       }},
      {"P21/c", 1, true,
       [](ObjList& o) {
         o.Add(Op(kE, 0, 0, 0));
         o.Add(Op(kI, 0, 0, 0));
         o.Add(Op(k2y, 0, 0.5, 0.5));
         o.Add(Op(kMy, 0, 0.5, 0.5));
       }},
  };
  return groups;
}

// The fixture expands the reflections in its own operators: the reader's
// preparation (which would expand them in the cell's group) is left out.
struct HandMadeData : MEMData3D {
  void PrepareReflections() override {}
};

// An analysis with a grid, a group and reflections, set up by the grid code.
struct Analysis {
  Analysis(const Group& g, const GridDivisions& n, const std::vector<std::array<int, 3>>& hkl, int threads, int transform,
           int nUnobserved = 0, bool insideOnly = false) {
    g.fill(ops);
    d.grid = n;
    d.f000[0] = 10.0;
    d.fRealFactor = g.centric ? 2 : 1;
    d.centringMultiplicity = g.centring;
    ObjList list, absent;
    for (const auto& h : hkl) {
      auto* r = new StructureFactorORVA;
      r->SetIndices(h[0], h[1], h[2]);
      list.Add(r);
    }
    MatrixDD B(3, 3);
    B.SetIdentity();
    ExpandReflections(list, absent, ops, B, !g.centric);
    for (int i = 0; i < list.Size(); ++i) {
      // Equivalents on or beyond a Nyquist plane have no FFT map entry by
      // design; comparisons of the gradient keep only those strictly inside.
      const StructureFactor* sf = list.Get<StructureFactor>(i);
      bool inside = true;
      for (int64_t e = 0; e < sf->equivalents.Rows(); ++e)
        for (int k = 0; k < 3; ++k) inside = inside && std::abs(sf->equivalents.Row(e)[k]) < n[k] / 2;
      if (insideOnly && !inside) list.RemoveAt(i--);
    }
    d.reflections.AppendAll(list);
    d.nUnobserved = std::min(nUnobserved, d.reflections.Size());
    d.nIsolated = d.reflections.Size() - d.nUnobserved;
    d.AllocateWorkArrays();
    d.threadCount = threads;
    d.fftThreadLimit = threads;
    d.transformOverride = transform;
    d.SetUpGridWithOperators(ops);
    d.BuildFFTIndexMap();
  }

  // The same pseudo-random density on every asymmetric-unit voxel,
  // whatever the slicing.
  void SetDensities(unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.1, 1.0);
    std::vector<double> values(static_cast<std::size_t>(d.nasym));
    for (double& v : values) v = u(rng);
    for (int t = 0; t < d.threadData.Size(); ++t) {
      ThreadData* s = d.threadData.Get<ThreadData>(t);
      for (int i = 0; i < s->count; ++i) s->rhoPlus[i] = values[static_cast<std::size_t>(s->first + i)];
    }
  }

  std::vector<double> Gradient() const {
    std::vector<double> out;
    for (int t = 0; t < d.threadData.Size(); ++t) {
      const ThreadData* s = d.threadData.Get<ThreadData>(t);
      out.insert(out.end(), s->gradient.data, s->gradient.data + s->count);
    }
    return out;
  }

  ObjList ops;
  HandMadeData d;
};

// Observed structure factors of a model density (the values of an n grid in
// voxel order, transformed in P1 by transform): the reflections h 0..4,
// k, l -4..4, one of each Friedel pair, with uncertainties 1% of |F| plus
// 0.2% of f000, expanded under ops in a 5 A cubic cell and appended to d as
// isolated data. Centric data keep no imaginary part.
inline void AddModelData(MEMData3D& d, const ObjList& ops, const GridDivisions& n, const std::vector<double>& model,
                         double f000, bool centric, int transform) {
  std::vector<std::array<int, 3>> hkl;
  for (int h = 0; h <= 4; ++h)
    for (int k = -4; k <= 4; ++k)
      for (int l = -4; l <= 4; ++l)
        if (h > 0 || k > 0 || (k == 0 && l > 0)) hkl.push_back({h, k, l});
  Analysis truth(Groups()[0], n, hkl, 2, transform);
  for (int t = 0; t < truth.d.threadData.Size(); ++t) {
    ThreadData* s = truth.d.threadData.Get<ThreadData>(t);
    for (int i = 0; i < s->count; ++i) s->rhoPlus[i] = model[static_cast<std::size_t>(s->first + i)];
  }
  truth.d.ComputeStructureFactors(1);

  ObjList list, absent;
  for (int r = 0; r < truth.d.reflections.Size(); ++r) {
    const auto* src = truth.d.reflections.Get<StructureFactor>(r);
    auto* sf = new StructureFactorORVA;
    sf->SetIndices(src->Index(0), src->Index(1), src->Index(2));
    sf->fObsR = src->fCalcR;
    sf->fObsI = centric ? 0.0 : src->fCalcI;
    sf->invSigma = 1.0 / (0.01 * std::hypot(sf->fObsR, sf->fObsI) + 0.002 * f000);
    list.Add(sf);
  }
  MatrixDD B(3, 3);
  B.SetIdentity();
  B(0, 0) = B(1, 1) = B(2, 2) = 0.2;  // a 5 A cubic cell
  ExpandReflections(list, absent, ops, B, !centric);
  d.reflections.AppendAll(list);
  d.nIsolated = d.reflections.Size();
  d.AllocateWorkArrays();
}

}  // namespace analysis_fixture
