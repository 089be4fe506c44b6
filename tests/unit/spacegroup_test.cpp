/*
 * Tests the space-group database loader and the data it ships with. Each fixture test writes four
 * small files (the shipped spgro.dat plus the three fixtures below) into a temporary directory,
 * loads them, and checks the stored entries: centring, derived settings, Wyckoff positions,
 * magnetic entries, symbol and Hall lookup, and the messages printed when a file is missing. The
 * database is global state, so the fixture clears it before and after each test, and the
 * expectations within a test depend on the order of its loads. The later tests load the shipped
 * files and check them against a reference operator list, group closure, the readers' line format,
 * and a format-then-parse round trip.
 */
#include "crystal/spacegroup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crystal/symop.h"
#include "unit/symmetry_fixture.h"

using symtest::OperatorKey;

namespace {

// The fourth header field is the centrosymmetric flag checked for 15/1 and 48/3–4, and the fifth
// is the number of operator lines that follow. A "Hall:" line gives the entry a Hall symbol, while
// "-" gives none. The line that is no header and the group 231 entry exercise the skip and range
// rules checked at the end of the first fixture test.
const char* kFixtureSettings =
    "  1  1  0  0  1 P 1\n"
    "Hall: P 1\n"
    "x,y,z\n"
    " 15  1  0  1  2 C 1 2/c 1\n"
    "-\n"
    "x,y,z\n"
    "-x,y,-z+1/2\n"
    " 30  1  0  0  2 P n c 2\n"
    "-\n"
    "x,y,z\n"
    "x+1/2,y,-z+1/2\n"
    " 47  1  0  1  4 P m m m\n"
    "-\n"
    "x,y,z\n"
    "-x,-y,z\n"
    "-x,y,-z\n"
    "x,-y,-z\n"
    " 48  1  0  0  8 P n n n\n"
    "-\n"
    "x,y,z\n"
    "-x,-y,z\n"
    "-x,y,-z\n"
    "x,-y,-z\n"
    "-x+1/2,-y+1/2,-z+1/2\n"
    "x+1/2,y+1/2,-z+1/2\n"
    "x+1/2,-y+1/2,z+1/2\n"
    "-x+1/2,y+1/2,z+1/2\n"
    " 48  2  0  1  4 P n n n\n"
    "-\n"
    "x,y,z\n"
    "-x+1/2,-y+1/2,z\n"
    "-x+1/2,y,-z+1/2\n"
    "x,-y+1/2,-z+1/2\n"
    "146  1  0  0  3 R 3\n"
    "-\n"
    "x,y,z\n"
    "-y,x-y,z\n"
    "-x+y,-x,z\n"
    "146  2  0  0  3 R 3\n"
    "-\n"
    "x,y,z\n"
    "z,x,y\n"
    "y,z,x\n"
    "a line that is no header\n"
    "231  1  0  0  1 P 1\n"
    "-\n"
    "x,y,z\n";

// Group 99 has no entry in the settings fixture, so its block must be read past. Group 146's
// second orbit line "(-y,x-y,z) ..." is one of the further orbit lines that are skipped. A blank
// line ends each entry.
const char* kFixtureWyckoff =
    "  1  1  0  0  1 P 1\n"
    "1\ta\t1\n"
    "(x,y,z)\n"
    "\n"
    " 99  1  0  0  1 P 4 m m\n"
    "1\ta\t4mm\n"
    "(0,0,z)\n"
    "\n"
    "146  1  0  0  2 R 3\n"
    "9\tb\t1\n"
    "(x,y,z)\n"
    "(-y,x-y,z) (-x+y,-x,z)\n"
    "3\ta\t3.\n"
    "(0,0,z)\n"
    "\n";

// P11' continues its operator list on a TAB-led line, while R3 continues on a blank-led line,
// which the test shows ends the operators instead. The 231.1 entry has a parent number outside
// 1..230.
const char* kFixtureMagnetic =
    "Magnetic groups for a test; this line holds no entry.\n"
    "BNS: 1.2 P11' OG: 1.2.2 P11'\n"
    "Operators: x,y,z,+1\n"
    "\tx,y,z,-1\n"
    "1a x,y,z 1\n"
    "\n"
    "BNS: 146.10 R3 OG: 146.1.1241 R3\n"
    "OG->BNS: a-b,a+b,c;1/2,0,0\n"
    "Operators: x,y,z,+1 -y,x-y,z,+1\n"
    " -x+y,-x,z,+1\n"
    "9b x,y,z 1\n"
    "3a 0,0,z 3\n"
    "\n"
    "BNS: 231.1 P1 OG: 1.1.1 P1\n"
    "Operators: x,y,z,+1\n"
    "1a x,y,z 1\n"
    "\n";

// Each returned line gets a '\n', so a text without a final newline gains one. A count larger than
// the line count returns the whole text.
std::string FirstLines(const std::string& text, int count) {
  std::istringstream in(text);
  std::string line;
  std::string out;
  for (int i = 0; i < count && std::getline(in, line); ++i) out += line + "\n";
  return out;
}

// SetUp clears the database first, so entries from an earlier test's load cannot leak in. A failed
// ASSERT in SetUp skips the test body.
class DatabaseFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearSpaceGroupDatabase();
    // The real spgro.dat is used unchanged: derived-setting symbols such as "P c n 2" for 30/2
    // come from it.
    orthorhombicSymbols = ReadText(std::string(ORVA_SOURCE_DIR) + "/data/spgro.dat");
    ASSERT_FALSE(orthorhombicSymbols.empty());
    dir.Write("spgro.dat", orthorhombicSymbols);
    dir.Write("spgra.dat", kFixtureSettings);
    dir.Write("wyckoff.dat", kFixtureWyckoff);
    dir.Write("mspgr.dat", kFixtureMagnetic);
  }
  void TearDown() override { ClearSpaceGroupDatabase(); }

  // Loads and returns what the loader printed.
  std::string Load(bool* result) {
    testing::internal::CaptureStdout();
    *result = symtest::LoadDatabaseFrom(dir.Dir());
    // Output written through C stdio may still sit in its buffer; flushing before reading the
    // capture keeps such messages from being lost or leaking into a later capture.
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }

  // Dereferences the lookup unchecked, so it is only called for entries the test has already
  // found.
  static const Matrix4D& Op(int number, int setting, int k) {
    return *FindSpaceGroup(number, setting)->operators.Get<Matrix4D>(k);
  }

  TempDir dir;
  std::string orthorhombicSymbols;
};

TEST_F(DatabaseFixtureTest, LoadsEntriesCentringAndDerivedSettings) {
  bool ok = false;
  EXPECT_EQ(Load(&ok), "");
  ASSERT_TRUE(ok);

  // R centring only in the hexagonal setting.
  const SpaceGroupEntry* hex = FindSpaceGroup(146, 1);
  const SpaceGroupEntry* rho = FindSpaceGroup(146, 2);
  ASSERT_NE(hex, nullptr);
  ASSERT_NE(rho, nullptr);
  EXPECT_EQ(hex->operators.Size(), 9);
  EXPECT_EQ(hex->centring, 3);
  EXPECT_EQ(OperatorText(Op(146, 1, 3)), "x+2/3,y+1/3,z+1/3");
  EXPECT_EQ(OperatorText(Op(146, 1, 8)), "-x+y+1/3,-x+2/3,z+2/3");
  EXPECT_EQ(rho->operators.Size(), 3);
  EXPECT_EQ(rho->centring, 1);

  // Centrosymmetric C-centred entry with k = 2 lines: 4k operators, pairs
  // first, then the centring block, translations in [0, 1).
  const SpaceGroupEntry* c2c = FindSpaceGroup(15, 1);
  ASSERT_NE(c2c, nullptr);
  EXPECT_EQ(c2c->centrosymmetric, 1);
  EXPECT_EQ(c2c->centring, 2);
  // Two listed lines, doubled by the centrosymmetric flag: each line is followed by its negation,
  // so -x,y,-z+1/2 gives x,-y,z-1/2, reduced to z+1/2. C centring then appends the whole block
  // shifted by (1/2,1/2,0), giving 8 operators.
  const std::vector<std::string> want = {"x,y,z",         "-x,-y,-z",         "-x,y,-z+1/2",         "x,-y,z+1/2",
                                         "x+1/2,y+1/2,z", "-x+1/2,-y+1/2,-z", "-x+1/2,y+1/2,-z+1/2", "x+1/2,-y+1/2,z+1/2"};
  ASSERT_EQ(c2c->operators.Size(), 8);
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(OperatorText(Op(15, 1, k)), want[k]) << k;
    for (int i = 0; i < 3; ++i) {
      EXPECT_GE(Op(15, 1, k)(i, 3), 0.0);
      EXPECT_LT(Op(15, 1, k)(i, 3), 1.0);
    }
  }

  // One standard entry gives 6 settings, two origins give 12.
  EXPECT_EQ(SpaceGroupEntryCount(47), 6);
  EXPECT_EQ(SpaceGroupEntryCount(48), 12);
  EXPECT_EQ(StandardSettingsOf(47), 6);
  EXPECT_EQ(StandardSettingsOf(48), 12);
  EXPECT_EQ(StandardSettingsOf(30), 6);
  EXPECT_EQ(StandardSettingsOf(16), 0);  // no standard entry, nothing derived
  // Settings 3 and 4 of group 48 are ba-c of origin 1 and origin 2.
  EXPECT_EQ(FindSpaceGroup(48, 3)->operators.Size(), 8);
  EXPECT_EQ(FindSpaceGroup(48, 4)->operators.Size(), 8);
  EXPECT_EQ(FindSpaceGroup(48, 3)->centrosymmetric, 0);
  EXPECT_EQ(FindSpaceGroup(48, 4)->centrosymmetric, 1);

  // ba-c maps x+1/2,y,-z+1/2 to x,y+1/2,-z+1/2; its symbol is spgro.dat's.
  EXPECT_EQ(OperatorText(Op(30, 2, 1)), "x,y+1/2,-z+1/2");
  EXPECT_STREQ(FindSpaceGroup(30, 1)->symbol, "P n c 2");
  EXPECT_STREQ(FindSpaceGroup(30, 2)->symbol, "P c n 2");
  EXPECT_STREQ(FindSpaceGroup(30, 3)->symbol, "P 2 n a");
  // The other derived settings: W' = P^T W P.
  EXPECT_EQ(OperatorText(Op(30, 3, 1)), "-x+1/2,y+1/2,z");   // cab
  EXPECT_EQ(OperatorText(Op(30, 6, 1)), "x+1/2,-y+1/2,z");   // a-cb

  // The malformed line is skipped, the group 231 entry never stored.
  EXPECT_EQ(SpaceGroupEntryCount(1), 1 + 1);  // P 1 and the magnetic P11'
  EXPECT_EQ(FindSpaceGroup(231, 1), nullptr);

  // Wyckoff positions: further orbit lines skipped, unknown entry read past.
  const SpaceGroupEntry* r3 = FindSpaceGroup(146, 1);
  // Positions are kept in file order, b before a. The general position's "(x,y,z)" parses to the
  // identity.
  ASSERT_EQ(r3->wyckoffs.Size(), 2);
  const auto* general = r3->wyckoffs.Get<Wyckoff>(0);
  EXPECT_EQ(general->multiplicity, 9);
  EXPECT_EQ(general->letter, 'b');
  EXPECT_STREQ(general->siteSymmetry, "1");
  EXPECT_TRUE(general->coordinates.IsIdentity());
  const auto* axis = r3->wyckoffs.Get<Wyckoff>(1);
  EXPECT_EQ(axis->multiplicity, 3);
  EXPECT_STREQ(axis->siteSymmetry, "3.");
  EXPECT_EQ(OperatorText(axis->coordinates), "0,0,z");
  EXPECT_EQ(FindSpaceGroup(1, 1)->wyckoffs.Size(), 1);

  // Class indices after the Wyckoff file.
  EXPECT_EQ(FindSpaceGroup(146, 2)->crystalSystem, 5);
  EXPECT_EQ(FindSpaceGroup(146, 2)->laueClass, 6);
  EXPECT_EQ(FindSpaceGroup(48, 12)->laueClass, 3);
}

TEST_F(DatabaseFixtureTest, MagneticEntriesFollowTheOrdinaryOnes) {
  bool ok = false;
  Load(&ok);
  ASSERT_TRUE(ok);
  // P11': the TAB line continues the operators.
  const SpaceGroupEntry* p11 = FindSpaceGroup(1, 2);
  ASSERT_NE(p11, nullptr);
  EXPECT_STREQ(p11->symbol, "P11'");
  EXPECT_STREQ(p11->ogSymbol, "1.2.2 P11'");
  EXPECT_EQ(p11->flags, kMagneticGroupFlag);
  EXPECT_EQ(p11->bnsSerial, 2);
  ASSERT_EQ(p11->operators.Size(), 2);
  // With the second argument true, the time-reversal sign is printed as a fourth component.
  EXPECT_EQ(OperatorText(*p11->operators.Get<Matrix4D>(1), true), "x,y,z,-1");
  ASSERT_EQ(p11->wyckoffs.Size(), 1);

  // R3: the line that starts with a blank ends the operators and is read as
  // the first (empty) position; R centring is added.
  const SpaceGroupEntry* r3 = FindSpaceGroup(146, 3);
  ASSERT_NE(r3, nullptr);
  // Only the two operators on the "Operators:" line are taken, because the blank-led third line
  // ends the list. R centring then makes 2 × 3 = 6, fewer than the ordinary R 3's 9.
  EXPECT_EQ(r3->operators.Size(), 2 * 3);
  EXPECT_EQ(r3->centring, 3);
  ASSERT_EQ(r3->wyckoffs.Size(), 3);
  EXPECT_EQ(r3->wyckoffs.Get<Wyckoff>(0)->multiplicity, 0);
  EXPECT_EQ(r3->wyckoffs.Get<Wyckoff>(1)->multiplicity, 9);
  EXPECT_EQ(r3->wyckoffs.Get<Wyckoff>(1)->letter, 'b');
  EXPECT_EQ(OperatorText(r3->wyckoffs.Get<Wyckoff>(2)->coordinates), "0,0,z");
  EXPECT_STREQ(r3->wyckoffs.Get<Wyckoff>(2)->siteSymmetry, "3");
  // OG->BNS: columns hold the new basis vectors, the shift its own column.
  EXPECT_EQ(r3->ogToBns(0, 0), 1.0);
  EXPECT_EQ(r3->ogToBns(1, 0), -1.0);
  EXPECT_EQ(r3->ogToBns(0, 1), 1.0);
  EXPECT_EQ(r3->ogToBns(1, 1), 1.0);
  EXPECT_EQ(r3->ogToBns(0, 3), 0.5);

  // A parent outside 1..230 is never stored; counts are the ordinary ones.
  EXPECT_EQ(StandardSettingsOf(146), 2);
  EXPECT_EQ(SpaceGroupEntryCount(146), 3);
  EXPECT_EQ(StandardSettingsOf(1), 1);
}

TEST_F(DatabaseFixtureTest, FailuresReportedAsTheFilesAreMissing) {
  // ok starts true so that each EXPECT_FALSE shows Load really wrote false.
  bool ok = true;
  // spgro.dat with 58 lines.
  dir.Write("spgro.dat", FirstLines(orthorhombicSymbols, 58));
  // A truncated spgro.dat is reported as broken and leaves the database empty.
  EXPECT_EQ(Load(&ok), "The file (spgro.dat) seems to be broken.\n");
  EXPECT_FALSE(ok);
  EXPECT_EQ(symtest::TotalEntries(), 0);

  std::remove((dir.Dir() + "spgro.dat").c_str());
  EXPECT_EQ(Load(&ok), "Failed to open (spgro.dat).\n");
  EXPECT_FALSE(ok);

  dir.Write("spgro.dat", orthorhombicSymbols);
  // With spgro.dat restored, a missing spgra.dat fails at the next file and again stores nothing.
  std::remove((dir.Dir() + "spgra.dat").c_str());
  EXPECT_EQ(Load(&ok), "Failed to open (spgra.dat).\n");
  EXPECT_FALSE(ok);
  EXPECT_EQ(symtest::TotalEntries(), 0);

  // No wyckoff.dat: no message, entries without positions or counts, and
  // the magnetic file is not read.
  dir.Write("spgra.dat", kFixtureSettings);
  std::remove((dir.Dir() + "wyckoff.dat").c_str());
  EXPECT_EQ(Load(&ok), "");
  EXPECT_FALSE(ok);
  // Settings are still derived (48 gives 12), but every standard count stays 0, no Wyckoff
  // positions or Laue class are set, and P11' is absent. The load still returns false.
  EXPECT_EQ(SpaceGroupEntryCount(48), 12);
  EXPECT_EQ(SpaceGroupEntryCount(1), 1);
  for (int n = 1; n <= kSpaceGroupCount; ++n) EXPECT_EQ(StandardSettingsOf(n), 0) << n;
  EXPECT_EQ(FindSpaceGroup(146, 1)->wyckoffs.Size(), 0);
  EXPECT_EQ(FindSpaceGroup(146, 1)->laueClass, 0);

  dir.Write("wyckoff.dat", kFixtureWyckoff);
  // Only the magnetic file is missing: the message names it, while the ordinary entries and their
  // standard counts are kept.
  std::remove((dir.Dir() + "mspgr.dat").c_str());
  EXPECT_EQ(Load(&ok), "Failed to open (mspgr.dat).\n");
  EXPECT_FALSE(ok);
  EXPECT_EQ(SpaceGroupEntryCount(146), 2);
  EXPECT_EQ(StandardSettingsOf(146), 2);
}

// Names are looked up in a table made with the database: every load makes
// it anew from what it read, a clear empties it.
TEST_F(DatabaseFixtureTest, NamesFollowTheLoadedDatabase) {
  using Entries = std::vector<std::pair<int, int>>;
  // Collects (number, setting) pairs in the order the lookup returns them.
  auto named = [](const char* symbol) {
    Entries out;
    for (const SymbolMatch& m : EntriesNamedBy(SpaceGroupSymbolKey(symbol))) out.push_back({m.number, m.setting});
    return out;
  };
  // An unknown Hall symbol yields (0,0).
  auto hall = [](const char* text) {
    int n = 0, s = 0;
    return FindSpaceGroupByHall(text, n, s) != nullptr ? std::make_pair(n, s) : std::make_pair(0, 0);
  };
  // Loading the shipped database first lets the next load show that names from the earlier load
  // are dropped: group 19 is not in the fixture.
  ASSERT_TRUE(symtest::LoadDatabaseFrom(symtest::ShippedDataDir()));
  ASSERT_FALSE(named("P 21 21 21").empty());
  EXPECT_EQ(named("P 21 21 21").front(), std::make_pair(19, 1));
  EXPECT_EQ(hall("P 2ac 2ab"), std::make_pair(19, 1));

  bool ok = false;
  Load(&ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(named("P 21 21 21"), Entries());
  EXPECT_EQ(hall("P 2ac 2ab"), std::make_pair(0, 0));
  // "p  1" finds the fixture's "Hall: P 1" despite the lower case and the doubled blank.
  EXPECT_EQ(hall("p  1"), std::make_pair(1, 1));
  EXPECT_EQ(named("P c n 2"), Entries({{30, 2}}));  // a derived setting
  // The ordinary settings before the magnetic group of the same key.
  EXPECT_EQ(named("R 3"), Entries({{146, 1}, {146, 2}, {146, 3}}));
  // The raw string "r3" is passed as is, and the last entry it names is the magnetic R3.
  EXPECT_EQ(EntriesNamedBy("r3").back().source, SymbolMatch::kMagnetic);

  // A load that stops at a missing wyckoff.dat leaves every entry read so far
  // ordinary, and named.
  std::remove((dir.Dir() + "wyckoff.dat").c_str());
  Load(&ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(named("R 3"), Entries({{146, 1}, {146, 2}}));
  EXPECT_EQ(named("P11'"), Entries());

  ClearSpaceGroupDatabase();
  EXPECT_EQ(named("P c n 2"), Entries());
  EXPECT_EQ(hall("P 1"), std::make_pair(0, 0));
}

TEST_F(DatabaseFixtureTest, CarriageReturnLineEndsReadLikeLineFeeds) {
  std::string crlf;
  // Puts a '\r' before every '\n', turning each line end into CR LF.
  for (const char* p = kFixtureSettings; *p != '\0'; ++p) {
    if (*p == '\n') crlf += '\r';
    crlf += *p;
  }
  dir.Write("spgra.dat", crlf);
  bool ok = false;
  Load(&ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(FindSpaceGroup(146, 1)->operators.Size(), 9);
  EXPECT_EQ(SpaceGroupEntryCount(48), 12);
}

TEST(AddCentring, BlocksFollowTheGivenOperators) {
  struct Case {
    char letter;
    int setting;
    int centring;
  };
  // P gives 1 block, A/B/C/I give 2, F gives 4, and R gives 3 in settings 1 and 7. R in setting 2
  // and the lower-case 'c' add no block.
  for (const Case& c : {Case{'P', 1, 1}, Case{'A', 1, 2}, Case{'B', 1, 2}, Case{'C', 1, 2}, Case{'I', 1, 2},
                        Case{'F', 1, 4}, Case{'R', 1, 3}, Case{'R', 7, 3}, Case{'R', 2, 1}, Case{'c', 1, 1}}) {
    ObjList ops;
    auto* op = new Matrix4D();
    ParseCoordinateTriplet(std::string("-x,-y,z+3/4"), *op);
    ops.Add(new Matrix4D());
    ops.Add(op);
    int32_t centring = 0;
    AddCentring(ops, centring, c.letter, c.setting);
    EXPECT_EQ(centring, c.centring) << c.letter << c.setting;
    ASSERT_EQ(ops.Size(), 2 * c.centring);
    // Block j holds every given operator shifted by the j-th centring vector. Operator 5 is
    // -x,-y,z+3/4 plus (1/2,0,1/2), with 5/4 reduced to 1/4. Operator 7 is the same operator plus
    // (1/2,1/2,0).
    if (c.letter == 'F') {
      EXPECT_EQ(OperatorText(*ops.Get<Matrix4D>(2)), "x,y+1/2,z+1/2");
      EXPECT_EQ(OperatorText(*ops.Get<Matrix4D>(5)), "-x+1/2,-y,z+1/4");
      EXPECT_EQ(OperatorText(*ops.Get<Matrix4D>(7)), "-x+1/2,-y+1/2,z+3/4");
    }
  }
}

// ---- The shipped data files ----

struct Reference {
  // Order, centring count and origin-centric flag of one reference entry, with its operators as
  // coordinate-triplet texts.
  int order = 0;
  int centring = 0;
  int originCentric = 0;
  std::vector<std::string> operators;
};

// "E n k order centring originCentric" lines are followed by a line of operators. "M n serial
// order reversed" lines fill the magnetic map, keyed by BNS serial. An unreadable file leaves both
// maps empty, which the size ASSERTs then catch.
std::map<std::pair<int, int>, Reference> ReadReference(std::map<std::pair<int, int>, std::pair<int, int>>& magnetic) {
  std::ifstream in(std::string(ORVA_SOURCE_DIR) + "/tests/data/symmetry/cctbx_operators.txt");
  std::map<std::pair<int, int>, Reference> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    char kind = 0;
    int n = 0;
    int k = 0;
    s >> kind >> n >> k;
    if (kind == 'E') {
      Reference r;
      s >> r.order >> r.centring >> r.originCentric;
      // The operators of an "E" record are on the line after it.
      std::getline(in, line);
      std::istringstream ops(line);
      std::string op;
      while (ops >> op) r.operators.push_back(op);
      out[{n, k}] = r;
    } else if (kind == 'M') {
      int order = 0;
      int reversed = 0;
      s >> order >> reversed;
      magnetic[{n, k}] = {order, reversed};
    }
  }
  return out;
}

using Key = std::vector<long>;

// Identical operators collapse to one key, so a set smaller than the list means duplicates.
std::set<Key> KeysOf(const ObjList& ops) {
  std::set<Key> keys;
  for (int k = 0; k < ops.Size(); ++k) keys.insert(OperatorKey(*ops.Get<MatrixD>(k)));
  return keys;
}

// Every product of two operators, reduced, is one of them.
bool Closed(const ObjList& ops, const std::set<Key>& keys) {
  Matrix4D product;
  for (int i = 0; i < ops.Size(); ++i) {
    for (int j = 0; j < ops.Size(); ++j) {
      product.MultiplyAffine(*ops.Get<MatrixD>(i), *ops.Get<MatrixD>(j));
      // Reducing the product's translations to the unit interval lets a product that differs by a
      // lattice vector match its key.
      ReduceToUnitInterval3(product);
      if (keys.count(OperatorKey(product)) == 0) return false;
    }
  }
  return true;
}

TEST(ShippedDatabase, EntriesAreCctbxGroupsClosedAndIdentityFirst) {
  symtest::LoadShippedDatabase();
  std::map<std::pair<int, int>, std::pair<int, int>> magneticReference;
  const auto reference = ReadReference(magneticReference);
  // 673 ordinary entries and 1651 magnetic ones; both totals are checked again after the loop.
  ASSERT_EQ(reference.size(), 673u);
  ASSERT_EQ(magneticReference.size(), 1651u);

  int ordinary = 0;
  int magnetic = 0;
  for (int n = 1; n <= kSpaceGroupCount; ++n) {
    const int standard = StandardSettingsOf(n);
    ordinary += standard;
    for (int s = 1; s <= SpaceGroupEntryCount(n); ++s) {
      const SpaceGroupEntry* g = FindSpaceGroup(n, s);
      const std::string what = std::to_string(n) + "/" + std::to_string(s) + " " + g->symbol;
      const std::set<Key> keys = KeysOf(g->operators);
      EXPECT_EQ(keys.size(), static_cast<std::size_t>(g->operators.Size())) << what << ": duplicates";
      EXPECT_TRUE(g->operators.Get<MatrixD>(0)->IsIdentity()) << what;
      EXPECT_TRUE(Closed(g->operators, keys)) << what;
      EXPECT_GE(g->wyckoffs.Size(), 1) << what;
      EXPECT_EQ(g->operators.Size() % g->centring, 0) << what;
      // Settings up to the standard count, listed or derived, are ordinary and compared with the
      // reference. Those beyond it are magnetic.
      if (s <= standard) {
        const auto it = reference.find({n, s});
        ASSERT_NE(it, reference.end()) << what;
        const Reference& r = it->second;
        EXPECT_EQ(g->operators.Size(), r.order) << what;
        EXPECT_EQ(g->centring, r.centring) << what;
        EXPECT_EQ(g->centrosymmetric, r.originCentric) << what;
        EXPECT_EQ(g->flags, 0) << what;
        std::set<Key> want;
        for (const std::string& text : r.operators) {
          Matrix4D m;
          ParseCoordinateTriplet(text, m);
          want.insert(OperatorKey(m));
        }
        EXPECT_EQ(keys, want) << what;
      } else {
        ++magnetic;
        EXPECT_EQ(g->flags, kMagneticGroupFlag) << what;
        const auto it = magneticReference.find({n, g->bnsSerial});
        ASSERT_NE(it, magneticReference.end()) << what;
        EXPECT_EQ(g->operators.Size(), it->second.first) << what;
        int reversed = 0;
        // Operators with a negative (3,3) element count as time-reversed.
        for (int k = 0; k < g->operators.Size(); ++k) reversed += (*g->operators.Get<MatrixD>(k))(3, 3) < 0.0;
        EXPECT_EQ(reversed, it->second.second) << what;
      }
    }
  }
  EXPECT_EQ(ordinary, 673);
  EXPECT_EQ(magnetic, 1651);
}

TEST(ShippedDatabase, SettingCountsFollowTheConventions) {
  symtest::LoadShippedDatabase();
  struct Case {
    int number;
    int count;
  };
  for (const Case& c : {Case{1, 1}, Case{2, 1}, Case{3, 3}, Case{10, 3}, Case{5, 9}, Case{14, 9}, Case{9, 18},
                        Case{15, 18}, Case{16, 6}, Case{47, 6}, Case{48, 12}, Case{70, 12}, Case{74, 6},
                        Case{88, 2}, Case{123, 1}, Case{146, 2}, Case{167, 2}, Case{194, 1}, Case{227, 2},
                        Case{230, 1}})
    EXPECT_EQ(StandardSettingsOf(c.number), c.count) << c.number;
  // Numbers outside 1..230 have no settings.
  EXPECT_EQ(StandardSettingsOf(0), 0);
  EXPECT_EQ(StandardSettingsOf(231), 0);
  // Symbols the lookups rely on.
  EXPECT_STREQ(FindSpaceGroup(14, 1)->symbol, "P 1 21/c 1");
  EXPECT_STREQ(FindSpaceGroup(10, 2)->symbol, "P 2/m");
  EXPECT_STREQ(FindSpaceGroup(12, 2)->symbol, "A 2/m");
  EXPECT_STREQ(FindSpaceGroup(68, 1)->symbol, "C c c e");
  EXPECT_STREQ(FindSpaceGroup(68, 2)->symbol, "C c c e");
  EXPECT_STREQ(FindSpaceGroup(64, 3)->symbol, "A e m a");
  EXPECT_STREQ(FindSpaceGroup(166, 2)->symbol, "R -3 m");
  EXPECT_STREQ(FindSpaceGroup(194, 1)->symbol, "P 63/m m c");
  EXPECT_STREQ(FindSpaceGroup(225, 1)->symbol, "F m -3 m");
  EXPECT_EQ(FindSpaceGroup(166, 1)->centring, 3);
  EXPECT_EQ(FindSpaceGroup(166, 2)->centring, 1);
  // -b1 of group 9 is the tenth entry.
  EXPECT_STREQ(FindSpaceGroup(9, 10)->symbol, "A 1 a 1");
  // Magnetic 14.80 sits behind the nine settings of group 14.
  const SpaceGroupEntry* g = FindSpaceGroup(14, 9 + 6);
  EXPECT_STREQ(g->symbol, "P_a2_1/c");
  EXPECT_EQ(g->bnsSerial, 80);
}

// The raw files: what the readers cannot take must not be there.
TEST(ShippedDatabase, FilesFitTheirReaders) {
  struct File {
    const char* name;
    std::size_t longest;
  };
  // The longest line each reader is expected to take: 79 characters for the first three files, 119
  // for mspgr.dat.
  for (const File& file : {File{"spgro.dat", 79}, File{"spgra.dat", 79}, File{"wyckoff.dat", 79}, File{"mspgr.dat", 119}}) {
    const std::string text = ReadText(std::string(ORVA_SOURCE_DIR) + "/data/" + file.name);
    ASSERT_FALSE(text.empty()) << file.name;
    EXPECT_EQ(text.find('\r'), std::string::npos) << file.name;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      EXPECT_LE(line.size(), file.longest) << file.name << ":" << number;
      const std::string name = file.name;
      if (name == "spgra.dat") {
        EXPECT_FALSE(line.empty()) << "spgra.dat:" << number;
      }
      // Header integers are scanned with %3i: a leading 0 would be octal,
      // and a field must not run into the one before it.
      if ((name == "spgra.dat" || name == "wyckoff.dat") && line.size() > 15 && line[0] != '(') {
        int values[5] = {};
        // Reprinting the scanned values with %3d must give back the first 15 characters. For
        // example, " 15  1  0  1  2" survives, but "015" would scan as octal 13 and print " 13".
        if (std::sscanf(line.c_str(), "%3i%3i%3i%3i%3i", &values[0], &values[1], &values[2], &values[3],
                        &values[4]) == 5) {
          // Fifteen characters plus the terminating NUL.
          char expect[16];
          std::snprintf(expect, sizeof expect, "%3d%3d%3d%3d%3d", values[0], values[1], values[2], values[3],
                        values[4]);
          EXPECT_EQ(line.substr(0, 15), expect) << file.name << ":" << number;
        }
      }
    }
  }
}

TEST(ShippedDatabase, OperatorsSurviveFormatAndParse) {
  symtest::LoadShippedDatabase();
  int checked = 0;
  for (int n = 1; n <= kSpaceGroupCount; ++n) {
    for (int s = 1; s <= SpaceGroupEntryCount(n); ++s) {
      const SpaceGroupEntry* g = FindSpaceGroup(n, s);
      const bool magnetic = g->flags != 0;
      for (int k = 0; k < g->operators.Size(); ++k) {
        const Matrix4D& op = *g->operators.Get<Matrix4D>(k);
        // Magnetic operators carry the time-reversal component, so they are printed and parsed
        // with four fields instead of three.
        std::string text = OperatorText(op, magnetic);
        Matrix4D back;
        back.ParseSymop(text.data(), OperatorLabels, magnetic ? 4 : 3);
        ASSERT_TRUE(back.Equals(op)) << n << "/" << s << " " << text;
        ++checked;
      }
    }
  }
  // Shows the loops ran over the whole shipped database and not over an empty one.
  EXPECT_GT(checked, 40000);
}

}  // namespace
