#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crystal/reflection.h"
#include "crystal/spacegroup.h"
#include "crystal/unitcell.h"
#include "unit/reflection_refs.h"
#include "unit/symmetry_fixture.h"

namespace {

class GridTest : public ::testing::Test {
 protected:
  void SetUp() override { symtest::LoadShippedDatabase(); }
};

void SetGroup(UnitCell& cell, int number, int setting, float a, float b, float c) {
  ASSERT_EQ(cell.SetSpaceGroup(number, setting), number);
  ASSERT_EQ(cell.setting, setting);
  cell.BuildOperators();
  cell.a = a;
  cell.b = b;
  cell.c = c;
}

std::array<int32_t, 3> Divisions(const UnitCell& cell, float d) {
  std::array<int32_t, 3> n{};
  cell.GetGridDivisions(n.data(), d);
  return n;
}

TEST(Orthogonalization, MatchesCctbx) {
  const std::vector<refs::Cell> cells = refs::ReadCells();
  ASSERT_GE(cells.size(), 5u);
  for (const refs::Cell& ref : cells) {
    SCOPED_TRACE(ref.name);
    UnitCell cell;
    const auto& p = ref.parameters;
    cell.ComputeOrthogonalization(p[0], p[1], p[2], p[3], p[4], p[5]);
    ASSERT_EQ(cell.orthogonalization.rows, 3);
    ASSERT_EQ(cell.orthogonalization.cols, 3);
    MatrixDD inverse(cell.orthogonalization);
    inverse.Invert();
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        EXPECT_NEAR(cell.orthogonalization(i, j), ref.orthogonalization[3 * i + j], 1e-12) << i << j;
        EXPECT_NEAR(inverse(i, j), ref.fractionalization[3 * i + j], 1e-14) << i << j;
      }
  }
}

TEST(Orthogonalization, CubicCellIsAScaledIdentity) {
  UnitCell cell;
  cell.ComputeOrthogonalization(10, 10, 10, 90, 90, 90);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(cell.orthogonalization(i, j), i == j ? 10.0 : 0.0, 1e-14);
  // Impossible angles leave no real cell: the last element is not a number.
  cell.ComputeOrthogonalization(10, 10, 10, 10, 10, 150);
  EXPECT_TRUE(std::isnan(cell.orthogonalization(2, 2)));
}

// The grid rules on small cases worked by hand.
TEST_F(GridTest, HandWorkedCases) {
  struct Case {
    const char* name;
    int number, setting;
    float a, b, c, d;
    std::array<int32_t, 3> expected;
  };
  const std::vector<Case> cases = {
      // Factors 2: 10 / 0.5 voxels.
      {"P 1", 1, 1, 10, 10, 10, 0.5f, {20, 20, 20}},
      // 2.5 / (0.1 * 2) is 12.5 in single precision (12.4999998 in double):
      // 13 * 2, not 12 * 2.
      {"P 1 at a .5 boundary", 1, 1, 2.5f, 2.5f, 2.5f, 0.1f, {26, 26, 26}},
      // A 41 screw: factor 4 along c, so 4 * round(11 / 2).
      {"P 41", 76, 1, 11, 11, 11, 0.5f, {22, 22, 24}},
      // A 31 screw: factor 6 along c, 6 * round(10 / 3).
      {"P 31", 144, 1, 10, 10, 10, 0.5f, {20, 20, 18}},
      // R centring on hexagonal axes: thirds on every axis.
      {"R 3 hexagonal axes", 146, 1, 10, 10, 12, 0.5f, {18, 18, 24}},
      // Factor 8 on a 3 A axis at 0.5 A: m = round(0.75) = 1, 8 <= 12 stays.
      {"F d -3 m short axes", 227, 1, 3, 3, 3, 0.5f, {8, 8, 8}},
      // 1.5 A: 8 exceeds round(6) and the factor is dropped for 2 * round(3).
      {"F d -3 m over-fine", 227, 1, 1.5f, 1.5f, 1.5f, 0.5f, {6, 6, 6}},
      // Shorter than d: the factor alone (round(0.4) is 0, nothing dropped).
      {"P 41 tiny c", 76, 1, 11, 11, 0.2f, 0.5f, {22, 22, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnitCell cell;
    SetGroup(cell, c.number, c.setting, c.a, c.b, c.c);
    EXPECT_EQ(Divisions(cell, c.d), c.expected);
  }
}

// Operators that match no database setting keep the cell's entry (P 1 with
// its one general position) and bring their own translations: one step of
// Euclid's algorithm turns 3/8 into 1/4 (factor 4, not 8) and 2/3 into 1/3.
TEST_F(GridTest, TranslationsTakeOneEuclidStep) {
  struct Case {
    double t;
    int32_t factor;
  };
  for (const Case& c : {Case{3.0 / 8, 4}, Case{2.0 / 3, 6}, Case{1.0 / 4, 4}, Case{5.0 / 6, 6}}) {
    SCOPED_TRACE(c.t);
    UnitCell cell;
    ObjList given;
    given.Add(new Matrix4D());
    auto* shift = new Matrix4D();
    (*shift)(2, 3) = c.t;
    given.Add(shift);
    cell.IdentifySpaceGroup(given);
    ASSERT_STREQ(cell.symbol, "Custom");
    cell.BuildOperators();
    ASSERT_EQ(cell.operators.Size(), 2);
    EXPECT_EQ(Divisions(cell, 1e10f), (std::array<int32_t, 3>{2, 2, c.factor}));
  }
}

// A cell whose (number, setting) names no entry has no positions: factors 2.
TEST_F(GridTest, MissingEntryGivesFactorsTwo) {
  UnitCell cell;
  SetGroup(cell, 76, 1, 11, 11, 11);
  cell.setting = 99;
  EXPECT_EQ(Divisions(cell, 0.5f), (std::array<int32_t, 3>{22, 22, 22}));
  cell.number = 0;
  EXPECT_EQ(Divisions(cell, 0.5f), (std::array<int32_t, 3>{22, 22, 22}));
  cell.number = 231;
  EXPECT_EQ(Divisions(cell, 0.5f), (std::array<int32_t, 3>{22, 22, 22}));
}

// A zero or absurd resolution saturates instead of overflowing.
TEST_F(GridTest, DegenerateResolutionStaysInRange) {
  UnitCell cell;
  SetGroup(cell, 76, 1, 11, 11, 11);
  for (float d : {0.0f, 1e-12f, -1.0f, std::nanf("")}) {
    SCOPED_TRACE(d);
    const auto n = Divisions(cell, d);
    for (int32_t v : n) EXPECT_GE(v, 0);
  }
  EXPECT_EQ(Divisions(cell, -1.0f), (std::array<int32_t, 3>{2, 2, 4}));
}

// The key of an operator set as tools/gen_reflection_refs.py computes it:
// FNV-1a over the sorted distinct (rotation, translation in 24ths) rows.
uint64_t OperatorSetKey(const ObjList& operators) {
  std::set<std::array<int32_t, 12>> rows;
  for (int o = 0; o < operators.Size(); ++o) {
    const MatrixD& m = *operators.Get<MatrixD>(o);
    std::array<int32_t, 12> row{};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) row[static_cast<std::size_t>(3 * i + j)] = static_cast<int32_t>(std::lround(m(i, j)));
    for (int i = 0; i < 3; ++i)
      row[static_cast<std::size_t>(9 + i)] =
          static_cast<int32_t>(((std::lround(m(i, 3) * 24.0) % 24) + 24) % 24);
    rows.insert(row);
  }
  uint64_t h = 0xcbf29ce484222325ull;
  for (const auto& row : rows)
    for (int32_t v : row) {
      const uint32_t u = static_cast<uint32_t>(v);
      for (int byte = 0; byte < 4; ++byte) {
        h ^= (u >> (8 * byte)) & 0xffu;
        h *= 0x100000001b3ull;
      }
    }
  return h;
}

std::map<uint64_t, std::array<int, 3>> ReadGemmiFactors() {
  std::ifstream in(refs::Dir() + "gridfactors.txt");
  std::map<uint64_t, std::array<int, 3>> factors;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    std::string key;
    int number = 0;
    std::array<int, 3> f{};
    s >> key >> number >> f[0] >> f[1] >> f[2];
    factors[std::stoull(key, nullptr, 16)] = f;
  }
  return factors;
}

bool OnGrid(double t, int32_t n) {
  const double v = t * n;
  return std::fabs(v - std::nearbyint(v)) < 1e-6;
}

// Every entry of the database, ordinary and magnetic: with d = 1e10 the
// divisions are the symmetry factors themselves. Every operator must map
// grid points onto grid points (rotation-linked axes with equal divisions,
// translations on the grid), the constants of every Wyckoff position must
// lie on the grid, and each factor must be a multiple of the one gemmi asks
// for the same operator set. At a fine resolution the divisions are
// multiples of the factors.
TEST_F(GridTest, EveryEntryGivesASymmetricGrid) {
  const std::map<uint64_t, std::array<int, 3>> gemmi = ReadGemmiFactors();
  ASSERT_GT(gemmi.size(), 500u);
  int entries = 0, compared = 0;
  std::set<int> groupsCompared;
  for (int number = 1; number <= kSpaceGroupCount; ++number) {
    for (int setting = 1; setting <= SpaceGroupEntryCount(number); ++setting) {
      UnitCell cell;
      SetGroup(cell, number, setting, 10.3f, 10.3f, 10.3f);
      SCOPED_TRACE(::testing::Message() << number << "/" << setting << " " << cell.symbol);
      ++entries;
      const auto f = Divisions(cell, 1e10f);
      for (int k = 0; k < 3; ++k) ASSERT_GE(f[static_cast<std::size_t>(k)], 2);

      for (int o = 0; o < cell.operators.Size(); ++o) {
        const MatrixD& W = *cell.operators.Get<MatrixD>(o);
        for (int i = 0; i < 3; ++i) {
          // Component i of W x for x = (u / n0, v / n1, w / n2).
          for (int j = 0; j < 3; ++j)
            EXPECT_TRUE(OnGrid(W(i, j) / f[static_cast<std::size_t>(j)], f[static_cast<std::size_t>(i)]))
                << "operator " << o << " row " << i << " column " << j;
          EXPECT_TRUE(OnGrid(W(i, 3), f[static_cast<std::size_t>(i)])) << "operator " << o;
          for (int j = 0; j < 3; ++j) {
            if (i != j && W(i, j) != 0.0) {
              EXPECT_EQ(f[static_cast<std::size_t>(i)], f[static_cast<std::size_t>(j)]);
            }
          }
        }
      }
      const SpaceGroupEntry* entry = FindSpaceGroup(number, setting);
      ASSERT_NE(entry, nullptr);
      ASSERT_GT(entry->wyckoffs.Size(), 0);
      for (int p = 0; p < entry->wyckoffs.Size(); ++p) {
        const Matrix4D& w = entry->wyckoffs.Get<Wyckoff>(p)->coordinates;
        for (int i = 0; i < 3; ++i)
          EXPECT_TRUE(OnGrid(w(i, 3), f[static_cast<std::size_t>(i)])) << "position " << p;
      }
      const auto it = gemmi.find(OperatorSetKey(cell.operators));
      if (it != gemmi.end()) {
        ++compared;
        groupsCompared.insert(number);
        for (int k = 0; k < 3; ++k)
          EXPECT_EQ(f[static_cast<std::size_t>(k)] % it->second[static_cast<std::size_t>(k)], 0) << "axis " << k;
      }
      const auto n = Divisions(cell, 0.1f);
      for (int k = 0; k < 3; ++k) EXPECT_EQ(n[static_cast<std::size_t>(k)] % f[static_cast<std::size_t>(k)], 0);
    }
  }
  EXPECT_EQ(entries, 673 + 1651);
  // Every group has at least one setting that gemmi knows.
  EXPECT_EQ(groupsCompared.size(), 230u);
  EXPECT_GT(compared, 1500) << compared;
}

}  // namespace
