/*
 * Checks UnitCell's space-group handling against the shipped symmetry database: setting a group by
 * number, setting or symbol, range-checking cell parameters, identifying a group from a list of
 * operator matrices, building the full and unique operator lists, and deriving Laue and Patterson
 * symbols. The fixture loads the database before each test because lookups, identification and
 * BuildOperators all read it. The two tests outside the fixture run against a cleared or partly
 * loaded database. Operator lists are compared as sets of symtest::OperatorKey values, so order
 * and repeats do not matter. Several tests walk every entry: 673 ordinary settings plus 1651
 * magnetic ones.
 */
#include "crystal/unitcell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "crystal/spacegroup.h"
#include "crystal/symop.h"
#include "unit/symmetry_fixture.h"

using symtest::OperatorKey;

namespace {

using Key = std::vector<long>;

// Reduces an operator list to a set of keys, so two lists compare equal whatever their order and
// however many exact repeats they hold.
std::set<Key> KeysOf(const ObjList& ops) {
  std::set<Key> keys;
  for (int k = 0; k < ops.Size(); ++k) keys.insert(OperatorKey(*ops.Get<MatrixD>(k)));
  return keys;
}

// Parses each coordinate triplet, such as "-x,y+1/2,-z+1/2", into a new 4x4 matrix and appends it
// to the list.
void AddOperators(ObjList& list, const std::vector<std::string>& texts) {
  for (const std::string& t : texts) {
    auto* m = new Matrix4D();
    ParseCoordinateTriplet(t, *m);
    list.Add(m);
  }
}

// Loads the shipped database before each test, because every group lookup below reads it.
class UnitCellTest : public ::testing::Test {
 protected:
  void SetUp() override { symtest::LoadShippedDatabase(); }
};

// A default cell is P 1 with unit lengths and identity matrices, but it holds no operators until
// BuildOperators runs; that call then gives the identity alone.
TEST_F(UnitCellTest, NewCellIsP1) {
  UnitCell cell;
  EXPECT_STREQ(cell.symbol, "P 1");
  EXPECT_EQ(cell.number, 1);
  EXPECT_EQ(cell.setting, 1);
  EXPECT_EQ(cell.systemCode, 1);
  EXPECT_EQ(cell.centring, 1);
  EXPECT_EQ(cell.a, 1.0f);
  EXPECT_EQ(cell.gamma, 90.0f);
  EXPECT_EQ(cell.orthogonalization.rows, 3);
  EXPECT_TRUE(cell.orthogonalization.IsIdentity());
  EXPECT_TRUE(cell.fractionalization.IsIdentity());
  EXPECT_EQ(cell.settingTransformation.rows, 4);
  EXPECT_TRUE(cell.settingTransformation.IsIdentity());
  EXPECT_TRUE(cell.operators.Empty());
  cell.BuildOperators();
  ASSERT_EQ(cell.operators.Size(), 1);
  EXPECT_TRUE(cell.operators.Get<MatrixD>(0)->IsIdentity());
  EXPECT_EQ(cell.uniqueOperators.Size(), 1);
}

// Each Laue symbol keeps the lattice letter, turns screws and glides into plain rotations and
// mirrors, and adds a centre; for example P 3 2 1 gives P -3 m 1 while P 3 1 2 gives P -3 1 m.
TEST_F(UnitCellTest, LaueSymbols) {
  struct Case {
    const char* symbol;
    const char* laue;
  };
  for (const Case& c : {Case{"P 1 21/c 1", "P 2/m"}, Case{"C m c m", "C m m m"}, Case{"P 3 2 1", "P -3 m 1"},
                        Case{"P 3 1 2", "P -3 1 m"}, Case{"R 3 m", "R -3 m"}, Case{"F d -3 m", "F m -3 m"},
                        Case{"P 63/m m c", "P 6/m m m"}, Case{"I 41/a", "I 4/m"}, Case{"P -1", "P -1"}}) {
    UnitCell cell;
    ASSERT_GT(cell.SetSpaceGroupSymbol(c.symbol, 1), 0) << c.symbol;
    EXPECT_EQ(cell.GetLaueSymbol(), c.laue) << c.symbol;
  }
  UnitCell custom;
  ObjList two;
  AddOperators(two, {"x,y,z", "-x,y+1/2,-z+1/2"});
  custom.SetSpaceGroup(14, 1);
  custom.IdentifySpaceGroup(two);
  EXPECT_EQ(custom.GetLaueSymbol(), "C 2/m");
}

// The setting depends on the cell. Hexagonal axes (gamma 120) give 166/1 and equal rhombohedral
// angles give 166/2. For P 2/m, a non-right beta, gamma or alpha gives setting 1, 2 or 3. The
// origin-2 call takes the second origin where one exists (68/2, 227/2). Old glide letters are
// stored under new names: C c c a becomes C c c e.
TEST_F(UnitCellTest, SymbolLookups) {
  struct Case {
    const char* text;
    float a, b, c, alpha, beta, gamma;
    bool origin2;
    int number;
    int setting;
    const char* stored;
  };
  const std::vector<Case> cases = {
      {"F m 3 m", 5, 5, 5, 90, 90, 90, false, 225, 1, "F m -3 m"},
      {"R -3 m h", 5, 5, 12, 90, 90, 120, false, 166, 1, "R -3 m"},
      {"R -3 m", 5, 5, 5, 80, 80, 80, false, 166, 2, "R -3 m"},
      {"C c c a", 5, 6, 7, 90, 90, 90, true, 68, 2, "C c c e"},
      {"C c c a", 5, 6, 7, 90, 90, 90, false, 68, 1, "C c c e"},
      {"A b m 2", 5, 6, 7, 90, 90, 90, false, 39, 1, "A e m 2"},
      {"F d -3 m", 8, 8, 8, 90, 90, 90, true, 227, 2, "F d -3 m"},
      {"F d -3 m", 8, 8, 8, 90, 90, 90, false, 227, 1, "F d -3 m"},
      {"P 4/n m m", 4, 4, 6, 90, 90, 90, true, 129, 2, "P 4/n m m"},
      {"P 2/m", 5, 6, 7, 90, 100, 90, false, 10, 1, "P 2/m"},
      {"P 2/m", 5, 6, 7, 90, 90, 100, false, 10, 2, "P 2/m"},
      {"P 2/m", 5, 6, 7, 100, 90, 90, false, 10, 3, "P 2/m"},
      {"A 2/m", 5, 6, 7, 90, 90, 100, false, 12, 4, "A 2/m"},
      {"P 1 21/c 1", 5, 6, 7, 90, 100, 90, false, 14, 1, "P 1 21/c 1"},
      // A short symbol on a cell of right angles: unique axis b, not the
      // magnetic group P2_1/c of the same operators.
      {"P 21/c", 5, 6, 7, 90, 90, 90, true, 14, 1, "P 1 21/c 1"},
      {"P 21 21 21", 5, 6, 7, 90, 90, 90, true, 19, 1, "P 21 21 21"},
  };
  // The cell parameters are set before the lookup because choosing the setting reads them.
  for (const Case& c : cases) {
    UnitCell cell;
    cell.a = c.a;
    cell.b = c.b;
    cell.c = c.c;
    cell.alpha = c.alpha;
    cell.beta = c.beta;
    cell.gamma = c.gamma;
    const int got = c.origin2 ? cell.SetSpaceGroupSymbolOrigin2(c.text) : cell.SetSpaceGroupSymbol(c.text, 1);
    EXPECT_EQ(got, c.number) << c.text;
    EXPECT_EQ(cell.number, c.number) << c.text;
    EXPECT_EQ(cell.setting, c.setting) << c.text;
    EXPECT_STREQ(cell.symbol, c.stored) << c.text;
    EXPECT_EQ(cell.systemCode, CrystalSystemOf(c.number)) << c.text;
  }
}

// An unknown symbol returns 0 and leaves number and setting untouched, for both lookup calls.
TEST_F(UnitCellTest, FailedLookupKeepsTheGroup) {
  UnitCell cell;
  ASSERT_EQ(cell.SetSpaceGroup(227, 2), 227);
  EXPECT_EQ(cell.SetSpaceGroupSymbol("X 9 9", 5), 0);
  EXPECT_EQ(cell.number, 227);
  EXPECT_EQ(cell.setting, 2);
  EXPECT_EQ(cell.SetSpaceGroupSymbolOrigin2("Q 1"), 0);
  EXPECT_EQ(cell.number, 227);
  EXPECT_EQ(cell.setting, 2);
  // An over-long text is cut, never written past the symbol.
  EXPECT_EQ(cell.SetSpaceGroupSymbol("P m 3 m with a much longer tail than fits", 1), 0);
  // The stored symbol stays within 23 characters however long the given text is.
  EXPECT_LE(std::string(cell.symbol).size(), 23u);
  // Group 227 setting 2 still builds its 192 operators (48 times four F centrings), so the failed
  // lookups left the entry in place.
  cell.BuildOperators();
  EXPECT_EQ(cell.operators.Size(), 192);
}

// Out-of-range pairs (setting 0 or 1000, number 0 or 231, negatives) return the current number and
// change neither setting nor symbol; the Checked variant reports them as false.
TEST_F(UnitCellTest, SetSpaceGroupOutsideTheTableChangesNothing) {
  UnitCell cell;
  ASSERT_EQ(cell.SetSpaceGroup(14, 2), 14);
  EXPECT_STREQ(cell.symbol, "P 1 21/n 1");
  EXPECT_EQ(cell.systemCode, 2);
  for (const auto& p : std::vector<std::pair<int, int>>{{14, 0}, {231, 1}, {0, 1}, {14, 1000}, {-3, -3}}) {
    EXPECT_EQ(cell.SetSpaceGroup(p.first, p.second), 14);
    EXPECT_FALSE(cell.SetSpaceGroupChecked(p.first, p.second));
    EXPECT_EQ(cell.setting, 2);
    EXPECT_STREQ(cell.symbol, "P 1 21/n 1");
  }
  EXPECT_TRUE(cell.SetSpaceGroupChecked(166, 2));
  EXPECT_EQ(cell.number, 166);
  EXPECT_EQ(cell.systemCode, 8);
  // A magnetic setting: its flag comes with the operators.
  const int magnetic = StandardSettingsOf(14) + 6;
  EXPECT_TRUE(cell.SetSpaceGroupChecked(14, magnetic));
  cell.BuildOperators();
  EXPECT_EQ(cell.flags, kMagneticGroupFlag);
  EXPECT_EQ(cell.operators.Size(), 8);
}

// A rejected call changes nothing. Rejected inputs are lengths that are zero, negative or
// infinite; angles of 0 or 180, or NaN; and triples that cannot close a cell, such as 120, 120,
// 120, which sum to 360, or 10, 10, 60, where 60 exceeds 10 + 10.
TEST_F(UnitCellTest, CellParametersAreRangeChecked) {
  UnitCell cell;
  EXPECT_TRUE(cell.SetCellParameters(5.0f, 6.0f, 7.0f, 90.0f, 100.0f, 90.0f));
  EXPECT_EQ(cell.beta, 100.0f);
  const float bad[][6] = {{0, 6, 7, 90, 90, 90},     {5, -6, 7, 90, 90, 90},  {5, 6, 7, 0, 90, 90},
                          {5, 6, 7, 90, 180, 90},    {5, 6, 7, 120, 120, 120}, {5, 6, 7, 10, 10, 60},
                          {5, 6, 7, NAN, 90, 90},    {INFINITY, 6, 7, 90, 90, 90}};
  for (const auto& p : bad) {
    EXPECT_FALSE(cell.SetCellParameters(p[0], p[1], p[2], p[3], p[4], p[5]));
    EXPECT_EQ(cell.a, 5.0f);
    EXPECT_EQ(cell.beta, 100.0f);
  }
}

TEST_F(UnitCellTest, IdentifyP21c) {
  const std::vector<std::string> ops = {"x,y,z", "-x,y+1/2,-z+1/2", "-x,-y,-z", "x,-y+1/2,z+1/2"};
  {
    UnitCell cell;
    ObjList list;
    AddOperators(list, ops);
    cell.IdentifySpaceGroup(list);
    EXPECT_EQ(cell.number, 14);
    EXPECT_EQ(cell.setting, 1);
    EXPECT_STREQ(cell.symbol, "P 1 21/c 1");
    EXPECT_EQ(cell.systemCode, 2);
    cell.BuildOperators();
    EXPECT_EQ(cell.operators.Size(), 4);
    EXPECT_EQ(cell.centrosymmetric, 1);
  }
  {
    // Exact duplicates are removed from the caller's own list, leaving five entries. x,y+1,z stays
    // in the list, but once its translation is reduced it counts as the identity.
    UnitCell cell;
    ObjList list;
    AddOperators(list, {ops[3], ops[1], "x,y,z", ops[2], ops[1], "x,y+1,z"});
    cell.IdentifySpaceGroup(list);
    EXPECT_EQ(list.Size(), 5);  // the exact duplicate is gone
    // x,y+1,z is the identity once its translation is reduced
    EXPECT_EQ(cell.number, 14);
    EXPECT_EQ(cell.setting, 1);
  }
  {
    // The same four operators in shuffled order, with one repeat, still identify 14/1.
    UnitCell cell;
    ObjList list;
    AddOperators(list, {ops[3], ops[1], "x,y,z", ops[2], ops[1]});
    cell.IdentifySpaceGroup(list);
    EXPECT_EQ(list.Size(), 4);
    EXPECT_EQ(cell.number, 14);
    EXPECT_EQ(cell.setting, 1);
  }
  {
    // Two of them: a custom group that keeps the number and shares the
    // operators, the identity moved to the front.
    UnitCell cell;
    // A custom result keeps the cell's number 62 and sets systemCode to 0. Pointer equality and
    // refCount 2 show that the cell holds the caller's matrices, not copies.
    cell.SetSpaceGroup(62, 1);
    ObjList list;
    AddOperators(list, {ops[1], ops[0]});
    cell.IdentifySpaceGroup(list);
    EXPECT_STREQ(cell.symbol, "Custom");
    EXPECT_EQ(cell.number, 62);
    EXPECT_EQ(cell.systemCode, 0);
    ASSERT_EQ(cell.operators.Size(), 2);
    EXPECT_TRUE(cell.operators.Get<MatrixD>(0)->IsIdentity());
    EXPECT_EQ(cell.operators[0], list[1]);
    EXPECT_EQ(cell.operators[1], list[0]);
    EXPECT_EQ(list[0]->refCount, 2);
    cell.BuildOperators();
    // BuildOperators on a custom group keeps exactly the given operators: no centring is added,
    // and with no inversion among them the group is not centrosymmetric.
    EXPECT_EQ(cell.centring, 1);
    EXPECT_EQ(cell.centrosymmetric, 0);
    EXPECT_EQ(cell.operators.Size(), 2);
    EXPECT_EQ(cell.uniqueOperators.Size(), 2);
    // SetSpaceGroup keeps a custom cell custom.
    cell.SetSpaceGroup(14, 1);
    EXPECT_EQ(cell.systemCode, 0);
  }
  {
    // A list without the identity gets one.
    UnitCell cell;
    ObjList list;
    AddOperators(list, {ops[1]});
    cell.IdentifySpaceGroup(list);
    ASSERT_EQ(cell.operators.Size(), 2);
    EXPECT_TRUE(cell.operators.Get<MatrixD>(0)->IsIdentity());
  }
}

// Every entry's own operators, shuffled and with duplicates, identify that
// entry or the first entry with the same operator set.
TEST_F(UnitCellTest, IdentifyEveryEntry) {
  // A fixed seed keeps the shuffles repeatable from run to run.
  std::mt19937 random(12345);
  int checked = 0;
  // The first pass searches ordinary entries with flags clear, and the second searches magnetic
  // entries with kMagneticGroupFlag set. Each entry is expected to match within its own range
  // only.
  for (int magnetic = 0; magnetic < 2; ++magnetic) {
    // Entries in search order, and the first entry of each operator set.
    std::vector<std::pair<int, int>> entries;
    // emplace keeps the first insertion, so every later entry with an equal operator set maps to
    // the earliest one in search order.
    std::map<std::set<Key>, std::pair<int, int>> first;
    for (int n = 1; n <= kSpaceGroupCount; ++n) {
      const int from = magnetic ? StandardSettingsOf(n) + 1 : 1;
      const int to = magnetic ? SpaceGroupEntryCount(n) : StandardSettingsOf(n);
      for (int s = from; s <= to; ++s) {
        entries.emplace_back(n, s);
        first.emplace(KeysOf(FindSpaceGroup(n, s)->operators), std::make_pair(n, s));
      }
    }
    for (const auto& [n, s] : entries) {
      const SpaceGroupEntry* g = FindSpaceGroup(n, s);
      const std::set<Key> keys = KeysOf(g->operators);
      const auto want = first.at(keys);
      ObjList list;
      // Clones every operator, then repeats the last one and shuffles the list, so identification
      // has to ignore both order and duplicates.
      for (int k = 0; k < g->operators.Size(); ++k) list.Add(g->operators.Get<Matrix4D>(k)->Clone());
      list.Add(g->operators.Get<Matrix4D>(g->operators.Size() - 1)->Clone());
      std::shuffle(list.Items().begin(), list.Items().end(), random);
      UnitCell cell;
      if (magnetic) cell.flags = kMagneticGroupFlag;
      cell.IdentifySpaceGroup(list);
      const std::string what = std::to_string(n) + "/" + std::to_string(s) + " " + g->symbol;
      EXPECT_EQ(cell.number, want.first) << what;
      EXPECT_EQ(cell.setting, want.second) << what;
      EXPECT_STREQ(cell.symbol, FindSpaceGroup(want.first, want.second)->symbol) << what;
      cell.BuildOperators();
      // Whichever entry is matched, the operators it builds must have the same key set as the
      // source entry.
      EXPECT_EQ(KeysOf(cell.operators), keys) << what;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 673 + 1651);
}

TEST_F(UnitCellTest, MagneticIdentificationSearchesOnlyMagneticEntries) {
  // With the magnetic flag set, the ordinary P 1 21/c 1 operators land on the first magnetic entry
  // of group 14, not on 14/1.
  UnitCell cell;
  cell.SetSpaceGroup(14, 1);
  cell.flags = kMagneticGroupFlag;
  ObjList list;
  AddOperators(list, {"x,y,z", "-x,y+1/2,-z+1/2", "-x,-y,-z", "x,-y+1/2,z+1/2"});  // P 21/c, all +1
  cell.IdentifySpaceGroup(list);
  // 14.75 P2_1/c is the first magnetic entry of group 14.
  EXPECT_EQ(cell.number, 14);
  EXPECT_EQ(cell.setting, StandardSettingsOf(14) + 1);
  EXPECT_STREQ(cell.symbol, "P2_1/c");

  UnitCell custom;
  custom.SetSpaceGroup(14, 2);
  custom.flags = kMagneticGroupFlag;
  ObjList two;
  AddOperators(two, {"x,y,z", "-x,-y,-z"});
  custom.IdentifySpaceGroup(two);
  // P-1 with all signs +1 is 2.4, the first magnetic entry of group 2.
  EXPECT_EQ(custom.number, 2);
  EXPECT_EQ(custom.setting, StandardSettingsOf(2) + 1);
  // No magnetic entry: a custom result moves past the ordinary settings of
  // the cell's group.
  custom.SetSpaceGroup(14, 2);
  ObjList three;
  AddOperators(three, {"x,y,z", "-x,-y,z+1/3"});
  custom.IdentifySpaceGroup(three);
  EXPECT_STREQ(custom.symbol, "Custom");
  EXPECT_EQ(custom.number, 14);
  EXPECT_EQ(custom.setting, StandardSettingsOf(14) + 1);
}

// C centring and inversion each double the count, giving 8 operators; the unique list drops the
// centring copies, leaving 8 / 2 = 4. For F m -3 m this is 192 / 4 = 48. Unique operators are 3x3,
// the rotation part only.
TEST_F(UnitCellTest, UniqueOperatorsSkipTheCentringBlocks) {
  UnitCell cell;
  ASSERT_EQ(cell.SetSpaceGroupSymbol("C 1 2/c 1", 1), 15);
  cell.BuildOperators();
  EXPECT_EQ(cell.operators.Size(), 8);
  EXPECT_EQ(cell.centring, 2);
  EXPECT_EQ(cell.centrosymmetric, 1);
  EXPECT_EQ(cell.uniqueOperators.Size(), 4);
  EXPECT_EQ(cell.uniqueOperators.Get<MatrixD>(0)->rows, 3);
  ASSERT_EQ(cell.SetSpaceGroupSymbol("F m -3 m", 1), 225);
  cell.BuildOperators();
  EXPECT_EQ(cell.operators.Size(), 192);
  EXPECT_EQ(cell.uniqueOperators.Size(), 48);
}

// Every entry, magnetic ones included, has its Laue symbol in the database.
TEST_F(UnitCellTest, LaueSymbolOfEveryEntryIsInTheDatabase) {
  // Collects the symbols of ordinary settings only; every Laue symbol, even for a magnetic entry,
  // must name one of them.
  std::set<std::string> symbols;
  for (int n = 1; n <= kSpaceGroupCount; ++n)
    for (int s = 1; s <= StandardSettingsOf(n); ++s) symbols.insert(FindSpaceGroup(n, s)->symbol);
  int checked = 0;
  for (int n = 1; n <= kSpaceGroupCount; ++n) {
    for (int s = 1; s <= SpaceGroupEntryCount(n); ++s) {
      UnitCell cell;
      ASSERT_TRUE(cell.SetSpaceGroupChecked(n, s));
      EXPECT_TRUE(symbols.count(cell.GetLaueSymbol())) << n << "/" << s << " " << cell.symbol << " -> "
                                                        << cell.GetLaueSymbol();
      ++checked;
    }
  }
  EXPECT_EQ(checked, 673 + 1651);
}

// The Patterson group by the Laue symbol: for every ordinary entry, with
// angles that fit its setting, the symbol lookup lands on a group made of
// the entry's rotations and their negatives with the entry's centring.
TEST_F(UnitCellTest, PattersonGroupOfEveryEntry) {
  int checked = 0;
  for (int n = 1; n <= kSpaceGroupCount; ++n) {
    for (int s = 1; s <= StandardSettingsOf(n); ++s) {
      UnitCell cell;
      ASSERT_TRUE(cell.SetSpaceGroupChecked(n, s));
      cell.a = 5.0f;
      cell.b = 6.0f;
      cell.c = 7.0f;
      const int j = s - 1;
      // Monoclinic groups 3 to 15 need a non-right angle on the setting's unique axis. Groups 3,
      // 4, 6, 10 and 11 have one setting per axis. The other groups run three settings per axis in
      // blocks of nine, so s = 5 (j = 4) gives (4 % 9) / 3 = 1, which is gamma.
      if (n >= 3 && n <= 15) {
        const int axis = (n == 3 || n == 4 || n == 6 || n == 10 || n == 11) ? j : (j % 9) / 3;  // 0 b, 1 c, 2 a
        (axis == 0 ? cell.beta : axis == 1 ? cell.gamma : cell.alpha) = 100.0f;
      }
      // Rhombohedral setting 2 gets equal edge lengths; these parameters are copied to the
      // Patterson cell, and its symbol lookup reads them.
      if (CrystalSystemOf(n) == 8 && s == 2) cell.a = cell.b = cell.c = 5.0f;
      cell.BuildOperators();
      std::set<Key> rotations;
      std::set<Key> centrings;
      // Gathers each rotation and its negative, plus the translations of operators whose rotation
      // equals the identity's, which are the centring vectors. The first nine key values are
      // treated as the rotation and the next three as the translation.
      for (int k = 0; k < cell.operators.Size(); ++k) {
        Key key = OperatorKey(*cell.operators.Get<MatrixD>(k));
        Key rot(key.begin(), key.begin() + 9);
        rotations.insert(rot);
        for (long& v : rot) v = -v;
        rotations.insert(rot);
        if (std::equal(key.begin(), key.begin() + 9, OperatorKey(Matrix4D()).begin()))
          centrings.insert(Key(key.begin() + 9, key.begin() + 12));
      }
      const std::string laue = cell.GetLaueSymbol();
      const std::string what = std::to_string(n) + "/" + std::to_string(s) + " " + cell.symbol + " -> " + laue;
      UnitCell patterson;
      patterson.a = cell.a;
      patterson.b = cell.b;
      patterson.c = cell.c;
      patterson.alpha = cell.alpha;
      patterson.beta = cell.beta;
      patterson.gamma = cell.gamma;
      ASSERT_GT(patterson.SetSpaceGroupSymbolOrigin2(laue.c_str()), 0) << what;
      patterson.BuildOperators();
      // The Patterson group must have rotations times centrings operators; for P 1 21/c 1 that is
      // four rotations, already closed under negation, times the zero translation, giving 4.
      EXPECT_EQ(patterson.operators.Size(), static_cast<int>(rotations.size() * centrings.size())) << what;
      for (int k = 0; k < patterson.operators.Size(); ++k) {
        const Key key = OperatorKey(*patterson.operators.Get<MatrixD>(k));
        EXPECT_TRUE(rotations.count(Key(key.begin(), key.begin() + 9))) << what;
        EXPECT_TRUE(centrings.count(Key(key.begin() + 9, key.begin() + 12))) << what;
      }
      ++checked;
    }
  }
  EXPECT_EQ(checked, 673);
}

// With the table empty, SetSpaceGroup leaves P 1. BuildOperators falls back to the identity even
// when number says 14. Identification yields Custom, and a symbol lookup returns 0.
TEST(UnitCellWithoutDatabase, BuildOperatorsGivesTheIdentity) {
  ClearSpaceGroupDatabase();
  UnitCell cell;
  cell.SetSpaceGroup(14, 1);  // nothing to take: stays P 1
  EXPECT_EQ(cell.number, 1);
  cell.number = 14;  // as a reader might leave it
  cell.BuildOperators();
  ASSERT_EQ(cell.operators.Size(), 1);
  EXPECT_TRUE(cell.operators.Get<MatrixD>(0)->IsIdentity());
  EXPECT_EQ(cell.centring, 1);
  EXPECT_EQ(cell.uniqueOperators.Size(), 1);
  ObjList list;
  AddOperators(list, {"x,y,z", "-x,-y,-z"});
  cell.IdentifySpaceGroup(list);
  EXPECT_STREQ(cell.symbol, "Custom");
  EXPECT_EQ(cell.SetSpaceGroupSymbol("P -1", 1), 0);
}

// Only the three listed data files are copied, so loading fails without printing anything.
// Identification then matches nothing and keeps the four given operators as a custom group. The
// database is cleared at the end so that later tests do not see the partial load.
TEST(UnitCellWithoutDatabase, MissingWyckoffFileMakesEveryIdentificationCustom) {
  TempDir dir;
  for (const char* name : {"spgro.dat", "spgra.dat", "mspgr.dat"})
    dir.Write(name, ReadText(symtest::ShippedDataDir() + name));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(symtest::LoadDatabaseFrom(dir.Dir()));
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  UnitCell cell;
  ObjList list;
  AddOperators(list, {"x,y,z", "-x,y+1/2,-z+1/2", "-x,-y,-z", "x,-y+1/2,z+1/2"});
  cell.IdentifySpaceGroup(list);
  EXPECT_STREQ(cell.symbol, "Custom");
  EXPECT_EQ(cell.operators.Size(), 4);
  ClearSpaceGroupDatabase();
}

// Codes 1 to 7 follow the number ranges from triclinic through cubic. The R groups 146, 148, 155,
// 160, 161, 166 and 167 get 8 inside the trigonal range, and numbers out of range give 0.
TEST(CrystalSystem, ByNumber) {
  const std::pair<int, int> cases[] = {{0, 0},   {-1, 0},  {1, 1},   {2, 1},   {3, 2},   {15, 2},  {16, 3},
                                       {74, 3},  {75, 4},  {142, 4}, {143, 5}, {146, 8}, {147, 5}, {148, 8},
                                       {155, 8}, {160, 8}, {161, 8}, {166, 8}, {167, 8}, {165, 5}, {168, 6},
                                       {194, 6}, {195, 7}, {230, 7}};
  for (const auto& c : cases) EXPECT_EQ(CrystalSystemOf(c.first), c.second) << c.first;
}

}  // namespace
