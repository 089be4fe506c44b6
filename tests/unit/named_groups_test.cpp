// Space groups by name: every symbol of the database in the forms people
// write it, and every setting of gemmi's and cctbx's tables by its names,
// looked up as the readers look them up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crystal/spacegroup.h"
#include "crystal/symop.h"
#include "crystal/unitcell.h"
#include "unit/symmetry_fixture.h"

namespace {

class NamedGroups : public ::testing::Test {
 protected:
  void SetUp() override { symtest::LoadShippedDatabase(); }
};

// A cell that the setting's group keeps: the unique axis of a monoclinic
// setting ('a', 'b', 'c') gets its angle away from 90 degrees; 'R' is a
// rhombohedral cell, 'H' and the hexagonal families a hexagonal one.
void ShapeCell(UnitCell& cell, int number, char axis) {
  cell.a = 5.0f;
  cell.b = 6.0f;
  cell.c = 7.0f;
  cell.alpha = cell.beta = cell.gamma = 90.0f;
  if (number <= 2) {
    cell.alpha = 80.0f;
    cell.beta = 85.0f;
    cell.gamma = 95.0f;
  } else if (number <= 15) {
    (axis == 'a' ? cell.alpha : axis == 'c' ? cell.gamma : cell.beta) = 100.0f;
  } else if (number >= 75 && number < 143) {
    cell.b = 5.0f;
  } else if (number >= 143 && number < 195) {
    if (axis == 'R') {
      cell.b = cell.c = 5.0f;
      cell.alpha = cell.beta = cell.gamma = 80.0f;
    } else {
      cell.b = 5.0f;
      cell.gamma = 120.0f;
    }
  } else if (number >= 195) {
    cell.b = cell.c = 5.0f;
  }
}

// The monoclinic unique axis of an entry from its twofold rotation or mirror.
char UniqueAxis(const SpaceGroupEntry& g) {
  for (int k = 0; k < g.operators.Size(); ++k) {
    const MatrixD& w = *g.operators.Get<MatrixD>(k);
    if (w(0, 0) == w(1, 1) && w(1, 1) == w(2, 2)) continue;
    return w(1, 1) == w(2, 2) ? 'a' : (w(0, 0) == w(2, 2) ? 'b' : 'c');
  }
  return 'b';
}

std::set<std::vector<long>> KeysOf(const ObjList& ops) {
  std::set<std::vector<long>> keys;
  for (int k = 0; k < ops.Size(); ++k) keys.insert(symtest::OperatorKey(*ops.Get<MatrixD>(k)));
  return keys;
}

std::set<std::vector<long>> KeysOf(const std::string& triplets) {
  std::set<std::vector<long>> keys;
  std::istringstream in(triplets);
  std::string t;
  while (in >> t) {
    Matrix4D m;
    ParseCoordinateTriplet(t, m);
    ReduceToUnitInterval3(m);
    keys.insert(symtest::OperatorKey(m));
  }
  return keys;
}

std::string WithoutBlanks(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Screw axes written with an underscore, as in P3_121 or P2_12_12_1.
std::string Underscored(const std::string& symbol) {
  std::string out;
  std::istringstream in(symbol);
  std::string word;
  while (in >> word) {
    if (word.size() >= 2 && std::isdigit(static_cast<unsigned char>(word[0])) &&
        std::isdigit(static_cast<unsigned char>(word[1])))
      word.insert(1, 1, '_');
    out += word;
  }
  return out;
}

}  // namespace

TEST_F(NamedGroups, EveryDatabaseSymbolByItsOtherForms) {
  for (int n = 1; n <= kSpaceGroupCount; ++n) {
    for (int j = 0; j < StandardSettingsOf(n); ++j) {
      const SpaceGroupEntry& g = *FindSpaceGroup(n, j + 1);
      const bool rhombohedral = g.symbol[0] == 'R' && j == 1;
      const char axis = rhombohedral ? 'R' : UniqueAxis(g);
      for (const std::string& form :
           {std::string(g.symbol), WithoutBlanks(g.symbol), Lower(g.symbol), Underscored(g.symbol)}) {
        UnitCell cell;
        ShapeCell(cell, n, axis);
        ASSERT_EQ(cell.SetSpaceGroupSymbol(form.c_str(), j + 1), n) << form << " " << n << "/" << j + 1;
        EXPECT_EQ(cell.setting, j + 1) << form;
        EXPECT_STREQ(cell.symbol, g.symbol) << form;
        // Without a setting asked for: the same group.
        UnitCell any;
        ShapeCell(any, n, axis);
        EXPECT_EQ(any.SetSpaceGroupSymbol(form.c_str(), 1), n) << form;
      }
    }
  }
}

// The older symbols (A b m 2 for A e m 2), each with its setting asked for:
// no ordinary symbol of the same key stands before it.
TEST_F(NamedGroups, OlderSymbolsFindTheirSettings) {
  for (const OldSymbolAlias& alias : OldSymbolAliases) {
    for (int k = 0; k < alias.count; ++k) {
      UnitCell cell;
      ShapeCell(cell, alias.number, '-');
      ASSERT_EQ(cell.SetSpaceGroupSymbol(alias.symbols[k], k + 1), alias.number) << alias.symbols[k];
      EXPECT_EQ(cell.setting, k + 1) << alias.symbols[k];
      EXPECT_STRNE(cell.symbol, alias.symbols[k]);
    }
  }
}

// A magnetic group is found by its BNS symbol; only a symbol without primes
// and without a subscript lattice (a group of type I, whose operators are
// those of the ordinary group) finds the ordinary setting instead.
TEST_F(NamedGroups, MagneticSymbolsFindTheirGroups) {
  int magnetic = 0;
  for (int n = 1; n <= kSpaceGroupCount; ++n) {
    for (int j = StandardSettingsOf(n); j < SpaceGroupEntryCount(n); ++j) {
      const SpaceGroupEntry& g = *FindSpaceGroup(n, j + 1);
      const std::string bns = g.symbol;
      UnitCell cell;
      ShapeCell(cell, n, bns[0] == 'R' ? 'H' : 'b');
      ASSERT_EQ(cell.SetSpaceGroupSymbol(bns.c_str(), j + 1), n) << bns;
      const bool typeOne = bns.find('\'') == std::string::npos && (bns.size() < 2 || bns[1] != '_');
      if (cell.setting <= StandardSettingsOf(n)) {
        EXPECT_TRUE(typeOne) << bns;
      } else {
        ++magnetic;
        EXPECT_EQ(SpaceGroupSymbolKey(FindSpaceGroup(n, cell.setting)->symbol), SpaceGroupSymbolKey(bns)) << bns;
      }
    }
  }
  EXPECT_GT(magnetic, 1000);
}

TEST_F(NamedGroups, GemmiAndCctbxNamesFindTheirGroups) {
  std::ifstream in(std::string(ORVA_SOURCE_DIR) + "/tests/data/symmetry/named_groups.txt");
  ASSERT_TRUE(in.good());
  std::string line;
  int rows = 0, heldRows = 0, wrongGroup = 0, wrongOperators = 0, halls = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '|')) f.push_back(field);
    ASSERT_EQ(f.size(), 9u) << line;
    ++rows;
    const int number = std::stoi(f[1]);
    const char axis = f[2][0];
    const std::string& suffix = f[3];
    const auto reference = KeysOf(f[8]);
    // Names that fix the setting: the extended symbol; the plain one where
    // it names one setting only.
    std::vector<std::string> exact = {f[5]};
    if (suffix.empty()) exact.push_back(f[4]);
    // gemmi's short monoclinic symbols are those of unique axis b, which
    // the cell then has.
    if (axis == 'b' && !f[6].empty()) exact.push_back(f[6]);
    std::vector<std::string> names = {f[4], WithoutBlanks(f[4]), Lower(f[4]), Underscored(f[4]), f[5]};
    if (!f[6].empty() && suffix != "H") names.push_back(f[6]);
    // Whether the database holds the setting (its operators) at all.
    bool held = false;
    for (int s = 1; s <= StandardSettingsOf(number) && !held; ++s) {
      UnitCell entry;
      entry.SetSpaceGroup(number, s);
      entry.BuildOperators();
      held = KeysOf(entry.operators) == reference;
    }
    heldRows += held;
    for (const std::string& name : names) {
      UnitCell cell;
      ShapeCell(cell, number, axis);
      const int got = cell.SetSpaceGroupSymbolOrigin2(name.c_str());
      // A setting the database lacks may go unfound, never found as
      // another group. gemmi also names A c a m (64) by A b a m, which is
      // not among the older symbols that the program knows.
      if (got == 0 && (!held || Lower(WithoutBlanks(f[4])) == "abam")) continue;
      if (got != number) {
        ++wrongGroup;
        ADD_FAILURE() << f[0] << " " << name << " (" << number << (held ? ", held" : "") << ") gives " << got;
        continue;
      }
      if (std::find(exact.begin(), exact.end(), name) == exact.end()) continue;
      cell.BuildOperators();
      if (KeysOf(cell.operators) != reference) {
        ++wrongOperators;
        ADD_FAILURE() << f[0] << " " << name << " (" << number << "): setting " << cell.setting << " "
                      << cell.symbol << " has other operators";
      }
    }
    int n = 0, s = 0;
    if (FindSpaceGroupByHall(f[7], n, s) != nullptr) {
      ++halls;
      EXPECT_EQ(n, number) << f[7];
      UnitCell cell;
      cell.SetSpaceGroup(n, s);
      cell.BuildOperators();
      EXPECT_EQ(KeysOf(cell.operators), reference) << f[0] << " Hall " << f[7];
    }
  }
  EXPECT_GT(rows, 1000);
  // gemmi's settings beyond the database (such as C -4 2 m) are the rest;
  // Hall symbols are matched as the database writes them, which gemmi and
  // cctbx do for most settings.
  EXPECT_GT(heldRows, 1000);
  EXPECT_GT(halls, 600);
  EXPECT_EQ(wrongGroup + wrongOperators, 0);
}
