// The space-group database: every setting of the 230 groups with its
// operators and Wyckoff positions, and the magnetic groups behind the
// ordinary settings of their parent group. Loaded once at start from
// spgro.dat, spgra.dat, wyckoff.dat and mspgr.dat in the program directory.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "crystal/linalg.h"
#include "crystal/object.h"

constexpr int32_t kMagneticGroupFlag = 0x20;
constexpr int kSpaceGroupCount = 230;

// One Wyckoff position: the representative coordinates read as an operator.
class Wyckoff : public Object {
 public:
  int32_t multiplicity = 0;
  char letter = 0;
  char siteSymmetry[11] = {};
  Matrix4D coordinates;
};

// One setting of a space group (or one magnetic group).
class SpaceGroupEntry : public Object {
 public:
  SpaceGroupEntry() = default;
  ~SpaceGroupEntry() override;

  // Adds the centring copies of the operators by the lattice letter of the
  // symbol and sets centring.
  void AddCentring(int setting);

  uint8_t centrosymmetric = 0;
  char symbol[24] = {};
  char ogSymbol[35] = {};
  // The Hall symbol the operator file gives with the setting; empty for the
  // derived orthorhombic settings and the magnetic groups.
  char hall[32] = {};
  int32_t flags = 0;
  int32_t bnsSerial = 0;
  int32_t laueClass = 0;
  int32_t crystalSystem = 0;
  int32_t centring = 1;
  Matrix4D ogToBns;
  ObjList operators;  // Matrix4D, translations in [0, 1)
  ObjList wyckoffs;   // Wyckoff
};

// Entries of group n at index n - 1; the 1-based position of an entry in its
// list is its setting number.
extern ObjList SpaceGroupTable[kSpaceGroupCount];
// Ordinary (non-magnetic) entries of each group, index n - 1; 0 for every
// group until wyckoff.dat has been read.
extern uint8_t StandardSettingCount[kSpaceGroupCount];

// Basis transformations of orthorhombic settings 2-6 (ba-c, cab, -cba, bca,
// a-cb), row-major; column j is new basis vector j in terms of a, b, c.
extern const double OrthorhombicSettingMatrices[5][9];
extern const int CrystalSystemBounds[8];
extern const int LaueClassBounds[12];

// The entry (number, setting), or null when the pair names none.
SpaceGroupEntry* FindSpaceGroup(int number, int setting);
// Number of entries of group number (0 outside 1..230).
int SpaceGroupEntryCount(int number);
// Ordinary entries of group number (0 outside 1..230).
int StandardSettingsOf(int number);
// The entries of group number that are ordinary settings: all of them
// until wyckoff.dat has given the count.
int OrdinaryEntriesOf(int number);

// Older symbols of the groups 39, 41, 64, 67 and 68, one per setting.
struct OldSymbolAlias {
  int number;
  int count;
  const char* symbols[12];
};
extern const OldSymbolAlias OldSymbolAliases[5];

// The form in which space-group symbols are compared: lower case, without
// blanks and underscores (P 31 2 1, P3121, P3_121 and p3121 are one), and
// an older cubic symbol given its bar (Fm3m as Fm-3m).
std::string SpaceGroupSymbolKey(const std::string& text);

// An entry that a symbol names.
struct SymbolMatch {
  // In the order a lookup tries them: a magnetic symbol written without its
  // underscores must not take an ordinary group's place.
  enum Source { kOrdinary, kOldSymbol, kMagnetic };
  int number = 0;
  int setting = 0;
  Source source = kOrdinary;
  // -1: the symbol names the entry whole; 0 to 2 (a to c): a monoclinic
  // short symbol of an entry that the database writes in full, which names
  // it only on a cell that shows that unique axis.
  int uniqueAxis = -1;
};

// The entries that a symbol of this key (SpaceGroupSymbolKey) names: the
// ordinary settings by group and setting, then the older symbols, then the
// magnetic groups. A table made with the database, so that a lookup costs
// one search; the span lasts until the database is next loaded or cleared.
std::span<const SymbolMatch> EntriesNamedBy(const std::string& key);

// The ordinary entry whose Hall symbol is text, compared without regard to
// case and to the number of blanks; null when none is. number and setting
// then name it.
const SpaceGroupEntry* FindSpaceGroupByHall(const std::string& text, int& number, int& setting);

// Loads the whole database; true when every file was read.
bool LoadSpaceGroupDatabase();
// spgro.dat, spgra.dat, the derived orthorhombic settings, wyckoff.dat, the
// class indices and the counts. Replaces whatever was loaded before.
bool LoadSpaceGroupTables();
// mspgr.dat.
bool LoadMagneticSpaceGroups();
// Empties the table and the counts.
void ClearSpaceGroupDatabase();

// Appends one block of copies of the n given operators per centring
// translation of the lattice letter (R only in settings 1 and 7), reduces
// every translation into [0, 1) and reports the centring multiplicity.
void AddCentring(ObjList& operators, int32_t& centring, char letter, int setting);
