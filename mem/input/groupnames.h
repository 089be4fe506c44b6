// Space groups that a data set names (a Hermann-Mauguin symbol, a group
// number, a Hall symbol) rather than lists by its operators, or as well:
// looked up in the database, checked against each other and against the
// operators, and settled for the cell.
#pragma once

#include <string>
#include <vector>

class UnitCell;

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
//   names another group, or none, is warned about;
// - names alone: the cell takes their group, said on the console; false,
//   with a message that names the item and its value, when one names no
//   group or two name different ones;
// - neither: the analysis runs in P 1, said once; noSymmetry tells what the
//   format would have given.
// A group that the conditions give (conditionsGroup, the file it came from;
// empty when none) stands instead of names, with a line when they differ.
bool SettleNamedGroup(UnitCell& cell, bool operatorsGiven, const std::vector<GroupName>& names,
                      const std::string& conditionsGroup, const std::string& path, const char* noSymmetry);

// How a symbol is written so that the database finds it, for messages.
extern const char* const kSymbolForms;
