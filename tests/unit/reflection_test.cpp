#include "crystal/reflection.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "crystal/unitcell.h"
#include "unit/reflection_refs.h"
#include "unit/symmetry_fixture.h"

namespace {

using Triplet = std::array<int, 3>;

// Operators given as x,y,z-style rows: rotation row by row, then translation.
refs::Operator Op(std::array<double, 9> r, std::array<double, 3> t = {0, 0, 0}) {
  return refs::Operator{r, t};
}
const std::array<double, 9> kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
const std::array<double, 9> kInversion = {-1, 0, 0, 0, -1, 0, 0, 0, -1};
const std::array<double, 9> kTwofoldB = {-1, 0, 0, 0, 1, 0, 0, 0, -1};
const std::array<double, 9> kMirrorB = {1, 0, 0, 0, -1, 0, 0, 0, 1};

MatrixDD IdentityMetric() {
  MatrixDD B(3, 3);
  B.SetIdentity();
  return B;
}

StructureFactorORVA* NewReflection(int h, int k, int l) {
  auto* r = new StructureFactorORVA();
  r->SetIndices(h, k, l);
  return r;
}

StructureFactor& At(const ObjList& list, int i) { return *list.Get<StructureFactor>(i); }

Triplet RowOf(const StructureFactor& r, int64_t e) {
  const int32_t* q = r.equivalents.Row(e);
  return {q[0], q[1], q[2]};
}

std::set<Triplet> EquivalentSet(const StructureFactor& r) {
  std::set<Triplet> s;
  for (int64_t e = 0; e < r.equivalents.Rows(); ++e) s.insert(RowOf(r, e));
  return s;
}

TEST(ReflectionRecord, EveryFieldStartsDefinedAndClonesDeeply) {
  StructureFactorORVA r;
  EXPECT_EQ(r.refCount, 0);
  EXPECT_EQ(r.equivalents.valuesPerRow, 3);
  EXPECT_EQ(r.phaseFactors.valuesPerRow, 2);
  EXPECT_EQ(r.equivalents.Rows(), 0);
  EXPECT_EQ(r.stabiliserOrder, 1);
  EXPECT_EQ(r.flags, 0);
  for (double v : {r.fCalcR, r.fCalcI, r.invD, r.fObsR, r.fObsI, r.residualR, r.residualI,
                   r.residualSqR, r.residualSqI, r.invSigma})
    EXPECT_EQ(v, 0.0);
  EXPECT_EQ(r.weight, 1.0);

  r.SetIndices(1, -2, 3);
  const double phase[2] = {0.5, -0.25};
  r.phaseFactors.AppendRow(phase);
  r.fObsR = 4.0;
  r.invSigma = 6.0;
  r.flags = kFriedelApart;
  r.refCount = 3;
  StructureFactorORVA* c = r.Clone();
  EXPECT_EQ(c->refCount, 0);
  EXPECT_EQ(RowOf(*c, 0), (Triplet{1, -2, 3}));
  EXPECT_EQ(c->phaseFactors.values, r.phaseFactors.values);
  EXPECT_EQ(c->fObsR, 4.0);
  EXPECT_EQ(c->invSigma, 6.0);
  EXPECT_EQ(c->Multiplicity(), 2);
  r.equivalents.Clear();  // the copy owns its rows
  EXPECT_EQ(c->equivalents.Rows(), 1);
  EXPECT_EQ(r.equivalents.valuesPerRow, 3);
  delete c;

  // Cloning through the base keeps the dynamic type.
  const StructureFactor& base = r;
  StructureFactor* b = base.Clone();
  EXPECT_NE(dynamic_cast<StructureFactorORVA*>(b), nullptr);
  delete b;
}

TEST(VectorsEqual, ToleranceIsInclusive) {
  const double a[3] = {1.0, 2.0, 3.0};
  const double b[3] = {1.0 + std::ldexp(1.0, -23), 2.0, 3.0};
  const double c[3] = {1.0, 2.0, 3.0 + 1.5 * std::ldexp(1.0, -23)};
  EXPECT_TRUE(VectorsEqual(a, b, 3));
  EXPECT_FALSE(VectorsEqual(a, c, 3));
  EXPECT_TRUE(VectorsEqual(a, c, 2));
  EXPECT_TRUE(VectorsEqual(a, c, 0));
  EXPECT_TRUE(VectorsEqual(a, c, -1));
}

// Small groups by hand: the cases the expansion must get right on sight.
TEST(ExpandReflections, SmallGroups) {
  const MatrixDD B = IdentityMetric();
  struct Case {
    const char* name;
    std::vector<refs::Operator> ops;
    Triplet h;
    bool friedelTest;
    bool absent;
    std::set<Triplet> equivalents;
    int stabiliser;
    int flags;
  };
  const std::vector<refs::Operator> p1 = {Op(kIdentity)};
  const std::vector<refs::Operator> pm1 = {Op(kIdentity), Op(kInversion)};
  const std::vector<refs::Operator> p21 = {Op(kIdentity), Op(kTwofoldB, {0, 0.5, 0})};
  const std::vector<refs::Operator> p2m = {Op(kIdentity), Op(kTwofoldB), Op(kInversion),
                                           Op(kMirrorB)};
  const std::vector<Case> cases = {
      {"P1", p1, {1, 2, 3}, true, false, {{1, 2, 3}}, 1, kFriedelApart},
      {"P-1", pm1, {1, 2, 3}, true, false, {{1, 2, 3}, {-1, -2, -3}}, 1, 0},
      {"P21 0k0 odd", p21, {0, 1, 0}, true, true, {{0, 1, 0}}, 1, kFriedelApart},
      {"P21 0k0 even", p21, {0, 2, 0}, true, false, {{0, 2, 0}}, 2, kFriedelApart},
      {"P21 general", p21, {1, 1, 1}, true, false, {{1, 1, 1}, {-1, 1, -1}}, 1, kFriedelApart},
      {"P2/m h0l", p2m, {1, 0, 1}, false, false, {{1, 0, 1}, {-1, 0, -1}}, 2, 0},
      {"P2/m hkl", p2m, {1, 1, 1}, false, false,
       {{1, 1, 1}, {-1, 1, -1}, {-1, -1, -1}, {1, -1, 1}}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjList ops, list, absent;
    refs::FillOperators(ops, c.ops);
    StructureFactorORVA* r = NewReflection(c.h[0], c.h[1], c.h[2]);
    r->fCalcR = 5.0;
    r->fCalcI = -5.0;
    list.Add(r);
    ExpandReflections(list, absent, ops, B, c.friedelTest);
    EXPECT_EQ(list.Size(), c.absent ? 0 : 1);
    EXPECT_EQ(absent.Size(), c.absent ? 1 : 0);
    EXPECT_EQ(r->refCount, 1);
    EXPECT_EQ(RowOf(*r, 0), c.h);
    EXPECT_EQ(EquivalentSet(*r), c.equivalents);
    EXPECT_EQ(r->equivalents.Rows(), r->phaseFactors.Rows());
    EXPECT_EQ(r->stabiliserOrder, c.stabiliser);
    EXPECT_EQ(r->flags, c.flags);
    EXPECT_DOUBLE_EQ(r->invD, std::sqrt(double(c.h[0] * c.h[0] + c.h[1] * c.h[1] + c.h[2] * c.h[2])));
    if (c.absent) {
      EXPECT_EQ(r->fCalcR, 0.0);
      EXPECT_EQ(r->fCalcI, 0.0);
    } else {
      EXPECT_EQ(r->fCalcR, 5.0);
      EXPECT_NEAR(r->phaseFactors.Row(0)[0], 1.0, 1e-15);
      EXPECT_NEAR(r->phaseFactors.Row(0)[1], 0.0, 1e-15);
    }
  }
}

// Absent reflections leave in list order and the others keep theirs; a
// second expansion of an expanded list gives the same records.
TEST(ExpandReflections, MovesAbsentInOrderAndIsRepeatable) {
  ObjList ops, list, absent;
  refs::FillOperators(ops, {Op(kIdentity), Op(kTwofoldB, {0, 0.5, 0})});
  const std::vector<Triplet> hs = {{1, 0, 0}, {0, 1, 0}, {0, 2, 0}, {0, 3, 0},
                                   {2, 3, 1}, {0, -5, 0}, {0, 4, 0}};
  for (const Triplet& h : hs) list.Add(NewReflection(h[0], h[1], h[2]));
  ExpandReflections(list, absent, ops, IdentityMetric(), true);
  ASSERT_EQ(list.Size(), 4);
  ASSERT_EQ(absent.Size(), 3);
  const std::vector<Triplet> kept = {{1, 0, 0}, {0, 2, 0}, {2, 3, 1}, {0, 4, 0}};
  const std::vector<Triplet> gone = {{0, 1, 0}, {0, 3, 0}, {0, -5, 0}};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(RowOf(At(list, i), 0), kept[static_cast<std::size_t>(i)]);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(RowOf(At(absent, i), 0), gone[static_cast<std::size_t>(i)]);

  std::vector<std::vector<int32_t>> before;
  for (int i = 0; i < list.Size(); ++i) before.push_back(At(list, i).equivalents.values);
  ObjList absent2;
  ExpandReflections(list, absent2, ops, IdentityMetric(), true);
  EXPECT_EQ(absent2.Size(), 0);
  for (int i = 0; i < list.Size(); ++i)
    EXPECT_EQ(At(list, i).equivalents.values, before[static_cast<std::size_t>(i)]);
}

// Against cctbx/gemmi: equivalents, multiplicity, stabiliser order,
// absences, 1/d, and the phase factors exp(+2 pi i h.t) of each equivalent,
// whose sign the structure factors of a random structure pin:
// F(hR) = F(h) conj(phase of hR) phase of h.
// Expands the reference reflections of g with the given operators and
// metric and compares with cctbx; returns the number of absent ones.
int ExpectExpansionMatches(const refs::ExpandGroup& g, const ObjList& ops, const MatrixD& B,
                           bool friedelTest) {
  ObjList list, absent;
  std::vector<StructureFactorORVA*> records;
  for (const auto& ref : g.reflections) {
    records.push_back(NewReflection(ref.h[0], ref.h[1], ref.h[2]));
    list.Add(records.back());
  }
  ExpandReflections(list, absent, ops, B, friedelTest);

  int expectedAbsent = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const refs::ExpandReflection& ref = g.reflections[i];
    const StructureFactorORVA& r = *records[i];
    SCOPED_TRACE(::testing::Message() << ref.h[0] << " " << ref.h[1] << " " << ref.h[2]);
    expectedAbsent += ref.absent;
    EXPECT_NEAR(r.invD, ref.invD, 1e-12 * ref.invD);
    EXPECT_EQ(RowOf(r, 0), ref.h);
    EXPECT_EQ(r.Multiplicity(), ref.multiplicity);
    std::set<Triplet> expected;
    for (const auto& q : ref.equivalents) expected.insert(q.h);
    EXPECT_EQ(EquivalentSet(r), expected);
    EXPECT_EQ(r.equivalents.Rows(), static_cast<int64_t>(ref.equivalents.size()));
    const bool inAbsent = std::find(absent.Items().begin(), absent.Items().end(),
                                    static_cast<const Object*>(&r)) != absent.Items().end();
    EXPECT_EQ(inAbsent, ref.absent);
    if (ref.absent) continue;
    EXPECT_EQ(r.stabiliserOrder, ref.epsilon);
    const std::complex<double> f0(ref.fRe, ref.fIm);
    const std::complex<double> phi0(r.phaseFactors.Row(0)[0], r.phaseFactors.Row(0)[1]);
    for (const auto& q : ref.equivalents) {
      int64_t row = -1;
      for (int64_t e = 0; e < r.equivalents.Rows(); ++e)
        if (RowOf(r, e) == q.h) row = e;
      if (row < 0) continue;  // reported by the set comparison
      const std::complex<double> phi(r.phaseFactors.Row(row)[0], r.phaseFactors.Row(row)[1]);
      const std::complex<double> expectedPhi = std::polar(1.0, 2.0 * M_PI * q.phaseShift);
      EXPECT_NEAR(std::abs(phi - expectedPhi), 0.0, 1e-12);
      const std::complex<double> fe = f0 * std::conj(phi) * phi0;
      EXPECT_NEAR(std::abs(fe - std::complex<double>(q.fRe, q.fIm)), 0.0,
                  1e-9 * std::max(1.0, std::abs(f0)));
    }
  }
  EXPECT_EQ(absent.Size(), expectedAbsent);
  EXPECT_EQ(list.Size() + absent.Size(), static_cast<int>(records.size()));
  return expectedAbsent;
}

// Against cctbx/gemmi with cctbx's operators and metric: equivalents,
// multiplicity, stabiliser order, absences, 1/d, and the phase factors
// exp(+2 pi i h.t) of each equivalent, whose sign the structure factors of a
// random structure pin: F(hR) = F(h) conj(phase of hR) phase of h.
TEST(ExpandReflections, MatchesCctbx) {
  const std::vector<refs::ExpandGroup> groups = refs::ReadExpandGroups();
  ASSERT_EQ(groups.size(), 10u);
  int totalAbsent = 0;
  for (const refs::ExpandGroup& g : groups) {
    SCOPED_TRACE(g.name);
    ObjList ops;
    refs::FillOperators(ops, g.operators);
    totalAbsent += ExpectExpansionMatches(g, ops, refs::MakeMatrix(g.fractionalization), g.friedel);
  }
  EXPECT_GT(totalAbsent, 100);
}

// The same with the unit cell of the program: the database's operators of
// the setting, the metric from the cell parameters, and the Friedel test as
// the reflection preparation sets it.
TEST(ExpandReflections, MatchesCctbxInDatabaseSettings) {
  symtest::LoadShippedDatabase();
  const std::map<std::string, std::pair<int, int>> settings = {
      {"P21/c", {14, 1}},   {"C2/c", {15, 1}},    {"I41/a:1", {88, 1}}, {"I41/a:2", {88, 2}},
      {"Fd-3m:1", {227, 1}}, {"Fd-3m:2", {227, 2}}, {"R-3:H", {148, 1}},  {"R-3:R", {148, 2}},
      {"P6122", {178, 1}},  {"Ia-3d", {230, 1}}};
  for (const refs::ExpandGroup& g : refs::ReadExpandGroups()) {
    SCOPED_TRACE(g.name);
    const auto& [number, setting] = settings.at(g.name);
    UnitCell cell;
    ASSERT_EQ(cell.SetSpaceGroup(number, setting), number);
    cell.BuildOperators();
    // The setting is cctbx's: the same operators up to lattice translations.
    ObjList reference;
    refs::FillOperators(reference, g.operators);
    std::set<std::vector<long>> ours, theirs;
    for (int o = 0; o < cell.operators.Size(); ++o)
      ours.insert(symtest::OperatorKey(*cell.operators.Get<MatrixD>(o)));
    for (int o = 0; o < reference.Size(); ++o)
      theirs.insert(symtest::OperatorKey(*reference.Get<MatrixD>(o)));
    ASSERT_EQ(ours, theirs);

    const auto& p = g.cell;
    cell.ComputeOrthogonalization(p[0], p[1], p[2], p[3], p[4], p[5]);
    MatrixDD B(cell.orthogonalization);
    B.Invert();
    EXPECT_EQ(cell.centrosymmetric == 0, g.friedel);
    ExpectExpansionMatches(g, cell.operators, B, cell.centrosymmetric == 0);
  }
}

// Against cctbx's orbits of the index box: one reflection per orbit that is
// not absent, its equivalents those members of the orbit inside the box,
// 1/d as cctbx's, ascending 1/d; the records are clones of the prototype.
// Generates the reflections of case c with the given operators and metric
// and compares them with cctbx's orbits.
void ExpectGenerationMatches(const refs::GenerateCase& c, const ObjList& ops, const MatrixD& B) {
  ObjList result;
  StructureFactorORVA prototype;
  prototype.fObsR = 3.5;
  prototype.weight = 0.25;
  result.Add(new StructureFactorORVA());  // released by the generation
  const int32_t limits[3] = {c.limits[0], c.limits[1], c.limits[2]};
  GenerateReflections(result, prototype, ops, B, limits);
  ASSERT_EQ(result.Size(), static_cast<int>(c.orbits.size()));

  std::map<Triplet, std::size_t> orbitOf;
  for (std::size_t o = 0; o < c.orbits.size(); ++o)
    for (const Triplet& m : c.orbits[o].members) orbitOf[m] = o;
  std::vector<int> hits(c.orbits.size(), 0);
  for (int i = 0; i < result.Size(); ++i) {
    const auto* r = dynamic_cast<const StructureFactorORVA*>(result[i]);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->refCount, 1);
    EXPECT_EQ(r->fObsR, 3.5);
    EXPECT_EQ(r->weight, 0.25);
    EXPECT_EQ(r->flags, 0);
    const Triplet h = RowOf(*r, 0);
    ASSERT_TRUE(orbitOf.count(h)) << h[0] << " " << h[1] << " " << h[2];
    const refs::Orbit& orbit = c.orbits[orbitOf[h]];
    ++hits[orbitOf[h]];
    EXPECT_EQ(EquivalentSet(*r), std::set<Triplet>(orbit.members.begin(), orbit.members.end()));
    EXPECT_EQ(r->equivalents.Rows(), static_cast<int64_t>(orbit.members.size()));
    EXPECT_EQ(r->phaseFactors.Rows(), r->equivalents.Rows());
    EXPECT_NEAR(r->invD, orbit.invD, 1e-12 * orbit.invD);
    if (i > 0) {
      EXPECT_LE(At(result, i - 1).invD, r->invD);
    }
  }
  for (int hit : hits) EXPECT_EQ(hit, 1);
}

std::string CaseName(const refs::GenerateCase& c) {
  return c.name + " " + std::to_string(c.limits[0]) + " " + std::to_string(c.limits[1]) + " " +
         std::to_string(c.limits[2]);
}

// Against cctbx's orbits of the index box: one reflection per orbit that is
// not absent, its equivalents those members of the orbit inside the box,
// 1/d as cctbx's, ascending 1/d; the records are clones of the prototype.
TEST(GenerateReflections, MatchesCctbxOrbits) {
  const std::vector<refs::GenerateCase> cases = refs::ReadGenerateCases();
  ASSERT_GE(cases.size(), 10u);
  for (const refs::GenerateCase& c : cases) {
    SCOPED_TRACE(CaseName(c));
    ObjList ops;
    refs::FillOperators(ops, c.operators);
    ExpectGenerationMatches(c, ops, refs::MakeMatrix(c.fractionalization));
  }
}

// The same with the Patterson groups as the reflection preparation sets
// them: the cell's parameters, then its group by the Laue symbol.
TEST(GenerateReflections, MatchesCctbxOrbitsInPattersonGroups) {
  symtest::LoadShippedDatabase();
  const std::map<std::string, std::string> symbols = {
      {"P-1", "P -1"},         {"P2/m", "P 2/m"},     {"C2/m", "C 2/m"},   {"Pmmm", "P m m m"},
      {"Cmmm", "C m m m"},     {"P4/mmm", "P 4/m m m"}, {"I4/m", "I 4/m"},  {"P-3", "P -3"},
      {"R-3m:H", "R -3 m"},    {"P6/mmm", "P 6/m m m"}, {"Pm-3", "P m -3"}, {"Fm-3m", "F m -3 m"},
      {"Im-3m", "I m -3 m"}};
  for (const refs::GenerateCase& c : refs::ReadGenerateCases()) {
    SCOPED_TRACE(CaseName(c));
    UnitCell cell;
    const auto& p = c.cell;
    cell.a = p[0];
    cell.b = p[1];
    cell.c = p[2];
    cell.alpha = p[3];
    cell.beta = p[4];
    cell.gamma = p[5];
    ASSERT_GT(cell.SetSpaceGroupSymbolOrigin2(symbols.at(c.name).c_str()), 0);
    cell.BuildOperators();
    cell.ComputeOrthogonalization(p[0], p[1], p[2], p[3], p[4], p[5]);
    MatrixDD B(cell.orthogonalization);
    B.Invert();
    ExpectGenerationMatches(c, cell.operators, B);
  }
}

// The equivalents outside the index box are not recorded: in P 6/m m m with
// limits 2, reflection 2 2 0 keeps only itself and -2 -2 0 of its six
// equivalents (the others have an index of modulus 4).
TEST(GenerateReflections, HexagonalBoxEdgeTruncatesEquivalents) {
  const std::vector<refs::GenerateCase> cases = refs::ReadGenerateCases();
  const auto it = std::find_if(cases.begin(), cases.end(), [](const refs::GenerateCase& c) {
    return c.name == "P6/mmm" && c.limits == std::array<int, 3>{2, 2, 2};
  });
  ASSERT_NE(it, cases.end());
  ObjList ops, result;
  refs::FillOperators(ops, it->operators);
  const int32_t limits[3] = {2, 2, 2};
  GenerateReflections(result, StructureFactorORVA(), ops, refs::MakeMatrix(it->fractionalization),
                      limits);
  const StructureFactor* r220 = nullptr;
  for (int i = 0; i < result.Size(); ++i)
    if (RowOf(At(result, i), 0) == Triplet{2, 2, 0}) r220 = &At(result, i);
  ASSERT_NE(r220, nullptr);
  EXPECT_EQ(EquivalentSet(*r220), (std::set<Triplet>{{2, 2, 0}, {-2, -2, 0}}));
  EXPECT_EQ(r220->Multiplicity(), 2);
  int fullMultiplicity = 0;
  for (const refs::Orbit& o : it->orbits)
    for (const Triplet& m : o.members)
      if (m == Triplet{2, 2, 0}) fullMultiplicity = o.multiplicity;
  EXPECT_EQ(fullMultiplicity, 6);
}

TEST(GenerateReflections, DropsAbsentAndHandlesDegenerateBoxes) {
  const MatrixDD B = IdentityMetric();
  ObjList ops, result;
  // P 21 (b unique): 0 k 0 with k odd is absent.
  refs::FillOperators(ops, {Op(kIdentity), Op(kTwofoldB, {0, 0.5, 0})});
  const int32_t line[3] = {0, 3, 0};
  GenerateReflections(result, StructureFactorORVA(), ops, B, line);
  // The walk meets 0 3 0 .. 0 -3 0; 0 k 0 and 0 -k 0 are different
  // reflections in P 21, so the even ones are 0 2 0 and 0 -2 0.
  std::set<Triplet> got;
  for (int i = 0; i < result.Size(); ++i) got.insert(RowOf(At(result, i), 0));
  EXPECT_EQ(got, (std::set<Triplet>{{0, 2, 0}, {0, -2, 0}}));

  const int32_t zero[3] = {0, 0, 0};
  GenerateReflections(result, StructureFactorORVA(), ops, B, zero);
  EXPECT_EQ(result.Size(), 0);  // only the origin
  const int32_t negative[3] = {2, -1, 2};
  GenerateReflections(result, StructureFactorORVA(), ops, B, negative);
  EXPECT_EQ(result.Size(), 0);
}

// The generation step by step with the visited table, first index fastest,
// as it is defined; the library decides the walk differently when it can.
void GenerateByWalk(ObjList& result, const std::vector<refs::Operator>& ops, const MatrixD& B,
                    const int32_t L[3]) {
  const int64_t w1 = 2 * L[0] + 1, w2 = w1 * (2 * L[1] + 1);
  std::vector<int32_t> V(static_cast<std::size_t>(w2 * (2 * L[2] + 1)), -1);
  auto boxIndex = [&](const double h[3]) {
    return static_cast<int64_t>((h[0] + L[0]) + (h[1] + L[1]) * w1 + (h[2] + L[2]) * w2);
  };
  for (int h0 = L[0]; h0 >= 0; --h0)
    for (int h1 = L[1]; h1 >= -L[1]; --h1)
      for (int h2 = L[2]; h2 >= -L[2]; --h2) {
        const double x[3] = {double(h0), double(h1), double(h2)};
        if (V[static_cast<std::size_t>(boxIndex(x))] >= 0) continue;
        double sum = 0.0;
        for (int j = 0; j < 3; ++j) {
          const double v = B(0, j) * x[0] + B(1, j) * x[1] + B(2, j) * x[2];
          sum += v * v;
        }
        const double s = std::sqrt(sum);
        if (!(s > std::ldexp(1.0, -23))) continue;
        std::vector<std::array<double, 5>> T;
        for (const refs::Operator& op : ops) {
          double y[4];
          for (int j = 0; j < 3; ++j) {
            y[j] = 0.0;
            for (int i = 0; i < 3; ++i) y[j] += x[i] * op.rotation[static_cast<std::size_t>(3 * i + j)];
            y[j] = std::floor(y[j] + 0.5);
          }
          y[3] = x[0] * op.translation[0] + x[1] * op.translation[1] + x[2] * op.translation[2];
          if (std::fabs(y[0]) > L[0] || std::fabs(y[1]) > L[1] || std::fabs(y[2]) > L[2]) continue;
          V[static_cast<std::size_t>(boxIndex(y))] = static_cast<int32_t>(boxIndex(x));
          auto row = std::find_if(T.begin(), T.end(), [&](const std::array<double, 5>& t) {
            return VectorsEqual(t.data(), y, 3);
          });
          if (row == T.end()) {
            T.push_back({y[0], y[1], y[2], 0.0, 0.0});
            row = T.end() - 1;
          }
          (*row)[3] += std::cos(2.0 * M_PI * y[3]);
          (*row)[4] += std::sin(2.0 * M_PI * y[3]);
        }
        const double tol = std::ldexp(1.0, -23);
        if (T.empty() || !(std::fabs(T[0][3]) > tol || std::fabs(T[0][4]) > tol)) continue;
        const double F = std::hypot(T[0][3], T[0][4]);
        auto* c = new StructureFactorORVA();
        c->invD = s;
        c->stabiliserOrder = static_cast<int32_t>(std::floor(F + 0.5));
        for (const auto& t : T) {
          const int32_t idx[3] = {int32_t(t[0]), int32_t(t[1]), int32_t(t[2])};
          const double phase[2] = {t[3] / F, t[4] / F};
          c->equivalents.AppendRow(idx);
          c->phaseFactors.AppendRow(phase);
        }
        result.Add(c);
      }
  SortReflectionsByS(result);
}

void ExpectSameReflections(const ObjList& got, const ObjList& expected) {
  ASSERT_EQ(got.Size(), expected.Size());
  for (int i = 0; i < got.Size(); ++i) {
    const StructureFactor& a = At(got, i);
    const StructureFactor& b = At(expected, i);
    ASSERT_EQ(a.equivalents.values, b.equivalents.values) << "reflection " << i;
    EXPECT_EQ(a.invD, b.invD);
    EXPECT_EQ(a.stabiliserOrder, b.stabiliserOrder);
    ASSERT_EQ(a.phaseFactors.values.size(), b.phaseFactors.values.size());
    for (std::size_t k = 0; k < a.phaseFactors.values.size(); ++k)
      EXPECT_NEAR(a.phaseFactors.values[k], b.phaseFactors.values[k], 1e-12);
  }
}

// The library's walk gives the very records, in the very order, of the
// step-by-step generation: for the space groups of the reference cases and
// for operator lists that are no group, non-integer rotations and a metric
// that gives 1/d 0 to more than the origin.
TEST(GenerateReflections, SameAsTheStepByStepWalk) {
  for (const refs::GenerateCase& c : refs::ReadGenerateCases()) {
    SCOPED_TRACE(c.name);
    ObjList ops, got, expected;
    refs::FillOperators(ops, c.operators);
    const MatrixDD B = refs::MakeMatrix(c.fractionalization);
    const int32_t limits[3] = {c.limits[0], c.limits[1], c.limits[2]};
    GenerateReflections(got, StructureFactorORVA(), ops, B, limits);
    GenerateByWalk(expected, c.operators, B, limits);
    ExpectSameReflections(got, expected);
  }
  const std::array<double, 9> fourfold = {0, 1, 0, -1, 0, 0, 0, 0, 1};
  const std::array<double, 9> threefold = {0, 1, 0, -1, -1, 0, 0, 0, 1};
  const std::array<double, 9> sheared = {1, 0.5, 0, 0, 1, 0, 0, 0, 1};
  MatrixDD flat = IdentityMetric();
  flat(2, 2) = 0.0;  // every 0 0 l has 1/d 0
  const MatrixDD metric = refs::MakeMatrix({0.2, 0.05, 0.01, 0, 0.15, -0.02, 0, 0, 0.1});
  struct Case {
    const char* name;
    std::vector<refs::Operator> ops;
    const MatrixD* B;
  };
  const std::vector<Case> cases = {
      {"4-fold without its square", {Op(kIdentity), Op(fourfold, {0, 0, 0.25})}, &metric},
      {"identity last", {Op(kInversion), Op(kIdentity)}, &metric},
      {"3-fold, no identity", {Op(threefold, {0, 0, 1.0 / 3})}, &metric},
      {"sheared rotation", {Op(kIdentity), Op(sheared), Op(kInversion)}, &metric},
      {"P 21 flat metric", {Op(kIdentity), Op(kTwofoldB, {0, 0.5, 0})}, &flat},
      {"P -1 flat metric", {Op(kIdentity), Op(kInversion)}, &flat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjList ops, got, expected;
    refs::FillOperators(ops, c.ops);
    const int32_t limits[3] = {3, 2, 4};
    GenerateReflections(got, StructureFactorORVA(), ops, *c.B, limits);
    GenerateByWalk(expected, c.ops, *c.B, limits);
    EXPECT_GT(expected.Size(), 0);
    ExpectSameReflections(got, expected);
  }
}

TEST(SortReflectionsByS, TieOrder) {
  // Two equal keys: the second comes first.
  ObjList two;
  two.Add(NewReflection(1, 0, 0));
  two.Add(NewReflection(2, 0, 0));
  Object* first = two[0];
  Object* second = two[1];
  SortReflectionsByS(two);
  EXPECT_EQ(two[0], second);
  EXPECT_EQ(two[1], first);

  // Three equal keys a b c: [a b] becomes [b a], merged with [c] as c a b.
  ObjList three;
  for (int i = 0; i < 3; ++i) three.Add(NewReflection(i, 0, 0));
  std::vector<Object*> abc(three.Items());
  SortReflectionsByS(three);
  EXPECT_EQ(three.Items(), (std::vector<Object*>{abc[2], abc[0], abc[1]}));

  // A sub-range only.
  ObjList some;
  const double keys[5] = {5, 4, 3, 2, 1};
  for (double k : keys) {
    StructureFactorORVA* r = NewReflection(0, 0, 0);
    r->invD = k;
    some.Add(r);
  }
  std::vector<Object*> scratch(5);
  SortReflectionsByS(some.Items().data(), scratch.data(), 1, 3);
  std::vector<double> got;
  for (int i = 0; i < 5; ++i) got.push_back(At(some, i).invD);
  EXPECT_EQ(got, (std::vector<double>{5, 2, 3, 4, 1}));
}

// A large list with many ties, sorted with parallel tasks, comes out in the
// same order as the same sort run serially, and ascending.
TEST(SortReflectionsByS, LargeListWithTies) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> key(0, 500);
  ObjList a;
  for (int i = 0; i < 100000; ++i) {
    StructureFactorORVA* r = NewReflection(i, 0, 0);
    r->invD = 0.01 * key(rng);
    a.Add(r);
  }
  std::vector<Object*> serial(a.Items());
  std::vector<Object*> scratch(serial.size());
#pragma omp parallel num_threads(2)
#pragma omp single
  SortReflectionsByS(serial.data(), scratch.data(), 0, static_cast<int64_t>(serial.size()) - 1);
  SortReflectionsByS(a);
  EXPECT_EQ(a.Items(), serial);
  for (int i = 1; i < a.Size(); ++i) ASSERT_LE(At(a, i - 1).invD, At(a, i).invD);
  std::set<Object*> distinct(a.Items().begin(), a.Items().end());
  EXPECT_EQ(distinct.size(), 100000u);
}

// The step-by-step walk through both lists, as the removal is defined.
std::vector<Triplet> RemoveByWalk(const ObjList& list, const ObjList& other) {
  std::vector<const StructureFactor*> S;
  for (int i = 0; i < other.Size(); ++i) S.push_back(&At(other, i));
  std::stable_sort(S.begin(), S.end(),
                   [](const StructureFactor* x, const StructureFactor* y) { return x->invD < y->invD; });
  std::vector<Triplet> kept;
  std::size_t a = 0;
  for (int i = 0; i < list.Size(); ++i) {
    const StructureFactor& r = At(list, i);
    bool removed = false;
    for (std::size_t j = a; j < S.size() && !removed; ++j) {
      const double b = r.invD, c = S[j]->invD;
      if (b > c + 1e-5) {
        a = j;
        continue;
      }
      if (b < c - 1e-5) break;
      for (int64_t e = 0; e < r.equivalents.Rows(); ++e)
        if (RowOf(r, e) == RowOf(*S[j], 0)) removed = true;
    }
    if (!removed) kept.push_back(RowOf(r, 0));
  }
  return kept;
}

TEST(RemoveReflectionsIn, AnyEquivalentRemovesWithinTheWindowOnly) {
  ObjList ops, generated;
  refs::FillOperators(ops, {Op(kIdentity), Op(kTwofoldB), Op(kInversion), Op(kMirrorB)});
  const MatrixDD B = IdentityMetric();
  const int32_t limits[3] = {2, 2, 2};
  GenerateReflections(generated, StructureFactorORVA(), ops, B, limits);
  const int before = generated.Size();
  ASSERT_GT(before, 10);

  // The data set lists 1 1 1 as -1 1 -1 (an equivalent that is not row 0),
  // 1 0 1 with its own 1/d shifted by 2e-5 (never compared), and 2 0 0 with a
  // shift of 0.9e-5 (compared).
  ObjList data;
  auto listed = [&](int h, int k, int l, double shift) {
    StructureFactorORVA* r = NewReflection(h, k, l);
    r->invD = std::sqrt(double(h * h + k * k + l * l)) + shift;
    data.Add(r);
    return r;
  };
  listed(2, 0, 0, 0.9e-5);
  listed(-1, 1, -1, 0.0);
  listed(1, 0, 1, 2e-5);
  listed(1, 2, 3, 0.0);  // outside the box: removes nothing
  RemoveReflectionsIn(generated, data);
  std::set<Triplet> left;
  for (int i = 0; i < generated.Size(); ++i) left.insert(RowOf(At(generated, i), 0));
  EXPECT_EQ(generated.Size(), before - 2);
  EXPECT_EQ(left.count(Triplet{2, 0, 0}), 0u);
  EXPECT_EQ(left.count(Triplet{1, 1, 1}) + left.count(Triplet{-1, 1, -1}), 0u);
  EXPECT_EQ(left.count(Triplet{1, 0, 1}) + left.count(Triplet{-1, 0, -1}), 1u);
  for (int i = 0; i < data.Size(); ++i) EXPECT_EQ(data[i]->refCount, 1);
}

// Random lists with crowded 1/d: the parallel removal keeps exactly what the
// step-by-step walk keeps.
TEST(RemoveReflectionsIn, SameAsTheWalkOnCrowdedLists) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> idx(-3, 3);
  std::uniform_int_distribution<int> bucket(0, 200);
  std::uniform_real_distribution<double> jitter(-1.5e-5, 1.5e-5);
  auto randomList = [&](int n, bool withEquivalents) {
    ObjList l;
    for (int i = 0; i < n; ++i) {
      StructureFactorORVA* r = NewReflection(idx(rng), idx(rng), idx(rng));
      if (withEquivalents)
        for (int e = 0; e < 3; ++e) {
          const int32_t row[3] = {idx(rng), idx(rng), idx(rng)};
          r->equivalents.AppendRow(row);
        }
      r->invD = 1e-4 * bucket(rng) + jitter(rng);
      l.Add(r);
    }
    return l;
  };
  for (int round = 0; round < 5; ++round) {
    ObjList list = randomList(3000, true);
    ObjList other = randomList(2000, false);
    SortReflectionsByS(list);
    const std::vector<Triplet> expected = RemoveByWalk(list, other);
    RemoveReflectionsIn(list, other);
    std::vector<Triplet> got;
    for (int i = 0; i < list.Size(); ++i) got.push_back(RowOf(At(list, i), 0));
    EXPECT_EQ(got, expected);
    EXPECT_LT(got.size(), 3000u);
  }
}

}  // namespace
