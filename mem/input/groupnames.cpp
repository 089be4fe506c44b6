#include "mem/input/groupnames.h"

#include <cstdlib>
#include <string>

#include "crystal/spacegroup.h"
#include "crystal/text.h"
#include "crystal/unitcell.h"
#include "mem/input/messages.h"

const char* const kSymbolForms =
    "such as P 31 2 1, P3121 or P 1 21/c 1 (case, blanks and underscores do not matter; :1 or :2 after the "
    "symbol names the origin choice, :H or :R the axes of an R group)";

namespace {

// The item and its value as a message names them: a number bare, any other
// value in quotes.
std::string Quoted(const GroupName& name) {
  return name.item + (name.kind == GroupName::kNumber ? " " + name.value : " '" + name.value + "'");
}

std::string GroupText(int number) {
  const SpaceGroupEntry* g = FindSpaceGroup(number, 1);
  return std::string(g != nullptr ? g->symbol : "?") + " (" + std::to_string(number) + ")";
}

std::string SettingText(int number, int setting) {
  const SpaceGroupEntry* g = FindSpaceGroup(number, setting);
  return std::string(g != nullptr ? g->symbol : "?") + " (" + std::to_string(number) + ", setting " +
         std::to_string(setting) + ")";
}

// A whole number 1 to 230 and nothing more, or 0.
int GroupNumberOf(const std::string& text) {
  const char* p = text.c_str();
  while (IsBlank(*p)) ++p;
  char* end = nullptr;
  const long n = std::strtol(p, &end, 10);
  if (end == p) return 0;
  while (IsBlank(*end)) ++end;
  return *end == '\0' && n >= 1 && n <= kSpaceGroupCount ? static_cast<int>(n) : 0;
}

// The first name of the kind that the database knows, or null.
const GroupName* FirstKnown(const std::vector<GroupName>& names, const std::vector<NamedSetting>& found,
                            GroupName::Kind kind, std::size_t* index) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i].kind == kind && found[i].number > 0) {
      *index = i;
      return &names[i];
    }
  return nullptr;
}

}  // namespace

NamedSetting LookUpGroupName(const GroupName& name, const UnitCell& cell) {
  NamedSetting found;
  if (name.kind == GroupName::kHall) {
    int n = 0, s = 0;
    if (FindSpaceGroupByHall(name.value, n, s) != nullptr) found = {n, s};
    return found;
  }
  // The symbol, or the standard symbol of the number, on a cell of the same
  // shape: the shape chooses among the settings the symbol leaves open.
  UnitCell scratch;
  scratch.CopyParameters(cell);
  std::string symbol = name.value;
  int number = 0;
  if (name.kind == GroupName::kNumber) {
    number = GroupNumberOf(name.value);
    const SpaceGroupEntry* standard = FindSpaceGroup(number, 1);
    if (standard == nullptr) return found;
    symbol = standard->symbol;
  }
  if (scratch.SetSpaceGroupSymbolOrigin2(symbol.c_str()) != 0 && (number == 0 || scratch.number == number))
    found = {scratch.number, scratch.setting};
  else if (number > 0)
    found = {number, 1};
  return found;
}

bool SettleNamedGroup(UnitCell& cell, bool operatorsGiven, const std::vector<GroupName>& names,
                      const std::string& conditionsGroup, const std::string& path, const char* noSymmetry) {
  std::vector<NamedSetting> found;
  for (const GroupName& name : names) found.push_back(LookUpGroupName(name, cell));

  if (operatorsGiven) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string named = Quoted(names[i]) + " of " + path;
      if (found[i].number == 0 && names[i].kind == GroupName::kHall)
        ReaderMessage("%s is not among the Hall symbols of the space-group database; the symmetry operators "
                      "decide.\n",
                      named.c_str());
      else if (found[i].number == 0)
        ReaderMessage("Warning: %s names no space group of the database; its symmetry operators, which form %s, "
                      "are used.\n",
                      named.c_str(),
                      cell.systemCode == 0 ? "no group of the database"
                                           : SettingText(cell.number, cell.setting).c_str());
      else if (cell.systemCode == 0)
        ReaderMessage("Warning: %s names %s, but its symmetry operators form no space group of the database; the "
                      "operators are used.\n",
                      named.c_str(), GroupText(found[i].number).c_str());
      else if (found[i].number != cell.number)
        ReaderMessage("Warning: %s names %s, but its symmetry operators form %s; the operators are used.\n",
                      named.c_str(), GroupText(found[i].number).c_str(),
                      SettingText(cell.number, cell.setting).c_str());
    }
    return true;
  }

  if (names.empty()) {
    if (conditionsGroup.empty())
      ReaderMessage("%s gives no symmetry (%s): the analysis runs in P 1.\n", path.c_str(), noSymmetry);
    return true;
  }

  // What stands against using the names: an unknown one (a Hall symbol only
  // when nothing else names the group), or two that differ.
  std::string problem;
  int number = 0;
  std::size_t first = 0;
  bool others = false;
  for (std::size_t i = 0; i < names.size(); ++i) others |= names[i].kind != GroupName::kHall;
  for (std::size_t i = 0; i < names.size() && problem.empty(); ++i) {
    if (found[i].number == 0) {
      if (names[i].kind == GroupName::kHall && others) continue;
      problem = Quoted(names[i]) + " of " + path + " names no space group of the database";
      if (names[i].kind == GroupName::kSymbol)
        problem += std::string(": symbols are written ") + kSymbolForms;
      else if (names[i].kind == GroupName::kNumber)
        problem += ": group numbers run from 1 to 230";
      else
        problem += ": give its Hermann-Mauguin symbol";
    } else if (number == 0) {
      number = found[i].number;
      first = i;
    } else if (found[i].number != number) {
      problem = "The space-group items of " + path + " disagree: " + Quoted(names[first]) + " names " +
                GroupText(number) + ", " + Quoted(names[i]) + " names " + GroupText(found[i].number);
    }
  }

  if (!conditionsGroup.empty()) {
    if (!problem.empty() || number != cell.number)
      ReaderMessage("%s names its space group by %s; the space group of %s, %s, is used.\n", path.c_str(),
                    Quoted(names[first]).c_str(), conditionsGroup.c_str(),
                    SettingText(cell.number, cell.setting).c_str());
    return true;
  }
  if (!problem.empty()) {
    ReaderMessage("%s; the space group can be given by space_group in the condition file.\n", problem.c_str());
    return false;
  }

  // The setting from the most particular name: a Hall symbol, then a
  // symbol, then the number.
  std::size_t chosen = first;
  const GroupName* by = FirstKnown(names, found, GroupName::kHall, &chosen);
  if (by == nullptr) by = FirstKnown(names, found, GroupName::kSymbol, &chosen);
  if (by == nullptr) by = &names[chosen];
  for (std::size_t i = 0; i < names.size(); ++i)
    if (found[i].number == 0)
      ReaderMessage("%s of %s is not among the Hall symbols of the space-group database; it is not used.\n",
                    Quoted(names[i]).c_str(), path.c_str());
  cell.SetSpaceGroup(found[chosen].number, found[chosen].setting);
  std::string from;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (found[i].number > 0) from += (from.empty() ? "" : ", ") + Quoted(names[i]);
  ReaderMessage("Space group %s of %s, from %s.\n", SettingText(cell.number, cell.setting).c_str(), path.c_str(),
                from.c_str());

  // What a name leaves open is said with what was taken.
  const int n = cell.number;
  const bool originOpen =
      by->kind != GroupName::kHall && IsTwoOriginGroup(n) && by->value.find(':') == std::string::npos;
  if (originOpen)
    ReaderMessage("%s has two origin choices and %s does not say which: origin choice %d is taken ('%s :1' or "
                  "'%s :2' names one, as does space_group %d with its setting in the condition file).\n",
                  GroupText(n).c_str(), Quoted(*by).c_str(), cell.setting % 2 == 0 ? 2 : 1, cell.symbol, cell.symbol,
                  n);
  const int ordinary = StandardSettingsOf(n);
  const bool severalAxes = ordinary > (IsTwoOriginGroup(n) || FindSpaceGroup(n, 1)->symbol[0] == 'R' ? 2 : 1);
  if (by->kind == GroupName::kNumber && severalAxes)
    ReaderMessage("%s gives the standard setting %s; data in another setting of the group need its symmetry "
                  "operators or its Hermann-Mauguin symbol.\n",
                  Quoted(*by).c_str(), SettingText(cell.number, cell.setting).c_str());
  return true;
}
