// Space groups that a data set names (a Hermann-Mauguin symbol, a group
// number, a Hall symbol) rather than lists by its operators, or as well:
// looked up in the database, checked against each other and against the
// operators, and settled for the cell.
#pragma once

#include <string>
#include <vector>

class UnitCell;
struct MEMCondition;

// One name as the data set gives it: the item or keyword and its value.
struct GroupName {
  enum Kind { kSymbol, kNumber, kHall };
  Kind kind = kSymbol;
  std::string item;   // such as "_space_group_name_H-M_alt" or "spacegroup"
  std::string value;  // as written, without its quotes
};

// The database setting that a name gives for a cell of the given parameters
// (the angles choose a monoclinic unique axis, a = b = c rhombohedral
// axes); number 0 when the database knows no such group.
struct NamedSetting {
  int number = 0;
  int setting = 0;
};
NamedSetting LookUpGroupName(const GroupName& name, const UnitCell& cell);

// What a data set at path says of its symmetry, settled for the cell:
// - operatorsGiven (the cell's group is theirs already): each name that
//   names another group or another setting, or none, is warned about;
// - names alone: the cell takes their setting, said on the console, with
//   what the names left open (an origin choice, the axes of an R group, the
//   setting of a number alone) and how the cell chose it; false, with a
//   message that names the items and their values, when one names no group
//   or two cannot name the same setting;
// - neither: the analysis runs in P 1, said once; noSymmetry tells what the
//   format would have given.
// A group that the conditions give (spaceGroupGiven) stands instead of
// names, with a line when a name cannot stand for it; one that they name
// (spaceGroupName) is looked up on the cell first.
bool SettleNamedGroup(UnitCell& cell, bool operatorsGiven, const std::vector<GroupName>& names,
                      MEMCondition& conditions, const std::string& path, const char* noSymmetry);

// The group that the conditions name by a number alone or a symbol
// (spaceGroupName), looked up on the cell once its shape is known and said
// on the console; the name is then used up. True when there is none; false,
// with a message naming the value, when it names nothing on this cell.
bool SettleConditionsGroup(UnitCell& cell, MEMCondition& conditions);

// A group that the conditions give (spaceGroupGiven) gives way to one that
// the data set itself gives (its symmetry operators, or the group line of
// a .mem file): said in one line, naming both, when the cell's group now is
// one that the conditions cannot mean; by names what gave it.
void SayConditionsGroupGivesWay(const UnitCell& cell, MEMCondition& conditions, const std::string& by);

// Whether the name names a group on a cell of some shape: a condition file
// names its group before the data set's cell is known.
bool NamesAGroup(const GroupName& name);

// How a symbol is written so that the database finds it, for messages.
extern const char* const kSymbolForms;
