#include "mem/input/groupnames.h"

#include <cstdlib>
#include <string>

#include "crystal/spacegroup.h"
#include "crystal/text.h"
#include "crystal/unitcell.h"
#include "mem/input/memcondition.h"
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

std::string SettingText(int number, int setting) {
  const SpaceGroupEntry* g = FindSpaceGroup(number, setting);
  return std::string(g != nullptr ? g->symbol : "?") + " (" + std::to_string(number) + ", setting " +
         std::to_string(setting) + ")";
}

// What a name names, by the symbol of the setting it found: the setting's
// number too where it tells two settings of one group apart.
std::string NamedText(const NamedSetting& found, bool withSetting) {
  if (withSetting) return SettingText(found.number, found.setting);
  const SpaceGroupEntry* g = FindSpaceGroup(found.number, found.setting);
  return std::string(g != nullptr ? g->symbol : "?") + " (" + std::to_string(found.number) + ")";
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

// Cells of the shapes that choose among the settings a symbol leaves open:
// a monoclinic unique axis b, c or a; rhombohedral and hexagonal axes.
constexpr float kShapes[5][6] = {
    {5, 6, 7, 90, 100, 90}, {5, 6, 7, 90, 90, 100}, {5, 6, 7, 100, 90, 90},
    {5, 5, 5, 80, 80, 80},  {5, 5, 7, 90, 90, 120},
};

// A scratch cell of that shape.
void Shape(UnitCell& cell, const float (&p)[6]) { cell.SetCellParameters(p[0], p[1], p[2], p[3], p[4], p[5]); }

bool Contains(const std::vector<NamedSetting>& settings, int number, int setting) {
  for (const NamedSetting& s : settings)
    if (s.number == number && s.setting == setting) return true;
  return false;
}

std::vector<NamedSetting> Intersect(const std::vector<NamedSetting>& a, const std::vector<NamedSetting>& b) {
  std::vector<NamedSetting> both;
  for (const NamedSetting& s : a)
    if (Contains(b, s.number, s.setting)) both.push_back(s);
  return both;
}

// The ordinary settings a name can stand for, whatever the cell: a number
// every setting of its group; a Hall symbol, a full symbol and one with :1,
// :2, :H or :R the one it found; a symbol that leaves an origin choice, the
// axes of an R group or a monoclinic unique axis open each setting it finds
// on a cell of that setting's shape. found is what the name gave on the
// data set's cell.
std::vector<NamedSetting> SettingsOfName(const GroupName& name, const NamedSetting& found) {
  std::vector<NamedSetting> settings;
  const int n = found.number;
  if (n == 0) return settings;
  const int ordinary = OrdinaryEntriesOf(n);
  if (name.kind == GroupName::kNumber) {
    for (int s = 1; s <= ordinary; ++s) settings.push_back({n, s});
    return settings;
  }
  if (name.kind == GroupName::kHall || name.value.find(':') != std::string::npos || found.setting > ordinary)
    return {found};
  for (int s = 1; s <= ordinary; ++s)
    for (const auto& shape : kShapes) {
      UnitCell cell;
      Shape(cell, shape);
      if (cell.SetSpaceGroupSymbol(name.value.c_str(), s) == n && cell.setting == s) {
        settings.push_back({n, s});
        break;
      }
    }
  // The data set's own cell may find a setting on none of these shapes.
  if (!Contains(settings, found.number, found.setting)) settings.push_back(found);
  return settings;
}

// Where a name stands: a data set names another setting by its operators
// or its symbol, a condition file by the setting's number too.
enum class Source { kDataSet, kConditions };

// Says what the names left open and what was taken (the cell's group now):
// an origin choice, the axes of an R group, the setting of a number alone.
// open: the settings the names could all stand for; by: the name the
// setting was taken from.
void SayWhatWasOpen(const UnitCell& cell, const std::vector<NamedSetting>& open, const GroupName& by, Source source) {
  const int n = cell.number;
  const int s = cell.setting;
  const SpaceGroupEntry* standard = FindSpaceGroup(n, 1);
  const std::string group = std::string(cell.symbol) + " (" + std::to_string(n) + ")";
  if (IsTwoOriginGroup(n) && Contains(open, n, s % 2 == 0 ? s - 1 : s + 1)) {
    const int first = s % 2 == 0 ? s - 1 : s;
    ReaderMessage("%s has two origin choices and %s does not say which: origin choice %d is taken ('%s :1' or "
                  "'%s :2' names one, as does space_group %d %d or %d %d in the condition file).\n",
                  group.c_str(), Quoted(by).c_str(), s % 2 == 0 ? 2 : 1, cell.symbol, cell.symbol, n, first, n,
                  first + 1);
  }
  if (cell.symbol[0] == 'R' && s == 2 && Contains(open, n, 1))
    ReaderMessage("%s has hexagonal and rhombohedral axes and %s does not say which: rhombohedral axes are taken, "
                  "as the cell has a = b = c ('%s :H' or '%s :R' names them, as does space_group %d 1 or %d 2 in the "
                  "condition file).\n",
                  group.c_str(), Quoted(by).c_str(), cell.symbol, cell.symbol, n, n);
  const int ordinary = StandardSettingsOf(n);
  const bool severalAxes = ordinary > (IsTwoOriginGroup(n) || (standard != nullptr && standard->symbol[0] == 'R')
                                           ? 2
                                           : 1);
  if (by.kind == GroupName::kNumber && severalAxes) {
    const std::string other = source == Source::kConditions
                                  ? "space_group " + std::to_string(n) +
                                        " with the setting's number, or the setting's Hermann-Mauguin symbol"
                                  : "its symmetry operators or its Hermann-Mauguin symbol";
    ReaderMessage("%s gives the standard setting %s; data in another setting of the group need %s.\n",
                  Quoted(by).c_str(), SettingText(n, s).c_str(), other.c_str());
  }
}

int KindRank(GroupName::Kind kind) { return kind == GroupName::kHall ? 0 : kind == GroupName::kSymbol ? 1 : 2; }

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

bool NamesAGroup(const GroupName& name) {
  for (const auto& shape : kShapes) {
    UnitCell cell;
    Shape(cell, shape);
    if (LookUpGroupName(name, cell).number > 0) return true;
  }
  return false;
}

bool SettleConditionsGroup(UnitCell& cell, MEMCondition& conditions) {
  if (conditions.spaceGroupName.value.empty()) return true;
  const GroupName name = conditions.spaceGroupName;
  conditions.spaceGroupName = GroupName();
  const NamedSetting found = LookUpGroupName(name, cell);
  if (found.number == 0) {
    ReaderMessage("%s of %s names no setting of a space group on the cell %g %g %g %g %g %g (a short monoclinic "
                  "symbol takes its unique axis from the angles); give the full symbol, or the group's number and "
                  "setting.\n",
                  Quoted(name).c_str(), conditions.spaceGroupSource.c_str(), cell.a, cell.b, cell.c, cell.alpha,
                  cell.beta, cell.gamma);
    return false;
  }
  cell.SetSpaceGroup(found.number, found.setting);
  ReaderMessage("Space group %s of %s, from %s.\n", SettingText(cell.number, cell.setting).c_str(),
                conditions.spaceGroupSource.c_str(), Quoted(name).c_str());
  SayWhatWasOpen(cell, SettingsOfName(name, found), name, Source::kConditions);
  return true;
}

void SayConditionsGroupGivesWay(const UnitCell& cell, MEMCondition& conditions, const std::string& by) {
  if (!conditions.spaceGroupGiven) return;
  std::vector<NamedSetting> meant = {{conditions.spaceGroupNumber, conditions.spaceGroupSetting}};
  std::string given = SettingText(conditions.spaceGroupNumber, conditions.spaceGroupSetting);
  if (!conditions.spaceGroupName.value.empty()) {
    meant = SettingsOfName(conditions.spaceGroupName, LookUpGroupName(conditions.spaceGroupName, cell));
    given = Quoted(conditions.spaceGroupName);
    conditions.spaceGroupName = GroupName();
  }
  if (!Contains(meant, cell.number, cell.setting))
    ReaderMessage("The space group of %s, %s, is not used; %s, from %s, is.\n", conditions.spaceGroupSource.c_str(),
                  given.c_str(),
                  cell.systemCode == 0 ? "a group outside the database"
                                       : SettingText(cell.number, cell.setting).c_str(),
                  by.c_str());
}

bool SettleNamedGroup(UnitCell& cell, bool operatorsGiven, const std::vector<GroupName>& names,
                      MEMCondition& conditions, const std::string& path, const char* noSymmetry) {
  std::vector<NamedSetting> found;
  std::vector<std::vector<NamedSetting>> admitted;
  for (const GroupName& name : names) {
    found.push_back(LookUpGroupName(name, cell));
    admitted.push_back(SettingsOfName(name, found.back()));
  }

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
                      named.c_str(), NamedText(found[i], false).c_str());
      else if (!Contains(admitted[i], cell.number, cell.setting))
        ReaderMessage("Warning: %s names %s, but its symmetry operators form %s; the operators are used.\n",
                      named.c_str(),
                      NamedText(found[i], found[i].number == cell.number && admitted[i].size() == 1).c_str(),
                      SettingText(cell.number, cell.setting).c_str());
    }
    SayConditionsGroupGivesWay(cell, conditions, "the symmetry operators of " + path);
    return true;
  }

  if (!SettleConditionsGroup(cell, conditions)) return false;
  const std::string conditionsGroup = conditions.spaceGroupGiven ? conditions.spaceGroupSource : std::string();
  if (names.empty()) {
    if (conditionsGroup.empty())
      ReaderMessage("%s gives no symmetry (%s): the analysis runs in P 1.\n", path.c_str(), noSymmetry);
    return true;
  }

  // What stands against using the names: an unknown one (a Hall symbol only
  // when nothing else names the group), or two that cannot name the same
  // setting. common: the settings that the names so far can all stand for.
  std::string problem;
  std::vector<NamedSetting> common;
  std::size_t first = 0;
  bool known = false;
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
    } else if (!known) {
      known = true;
      first = i;
      common = admitted[i];
    } else if (const std::vector<NamedSetting> both = Intersect(common, admitted[i]); !both.empty()) {
      common = both;
    } else {
      // The earlier name that this one contradicts.
      std::size_t j = first;
      for (std::size_t k = first; k < i; ++k)
        if (found[k].number > 0 && Intersect(admitted[k], admitted[i]).empty()) {
          j = k;
          break;
        }
      const bool sameGroup = found[j].number == found[i].number;
      problem = "The space-group items of " + path + " disagree: " + Quoted(names[j]) + " names " +
                NamedText(found[j], sameGroup && admitted[j].size() == 1) + ", " + Quoted(names[i]) + " names " +
                NamedText(found[i], sameGroup && admitted[i].size() == 1);
    }
  }

  if (!conditionsGroup.empty()) {
    // The conditions' setting stands; a name that cannot stand for it is
    // said, whichever name that is.
    std::size_t against = first;
    bool agree = problem.empty();
    for (std::size_t i = 0; i < names.size() && agree; ++i)
      if (found[i].number > 0 && !Contains(admitted[i], cell.number, cell.setting)) {
        against = i;
        agree = false;
      }
    if (!agree)
      ReaderMessage("%s names its space group by %s; the space group of %s, %s, is used.\n", path.c_str(),
                    Quoted(names[against]).c_str(), conditionsGroup.c_str(),
                    SettingText(cell.number, cell.setting).c_str());
    return true;
  }
  if (!problem.empty()) {
    ReaderMessage("%s; the space group can be given by space_group in the condition file.\n", problem.c_str());
    return false;
  }

  // The setting from the most particular name, the one that leaves the
  // fewest settings open (a Hall symbol before a symbol before a number).
  std::size_t chosen = first;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (found[i].number == 0) continue;
    const std::size_t a = admitted[i].size(), b = admitted[chosen].size();
    if (a < b || (a == b && KindRank(names[i].kind) < KindRank(names[chosen].kind))) chosen = i;
  }
  const NamedSetting take = Contains(common, found[chosen].number, found[chosen].setting) ? found[chosen] : common[0];
  for (std::size_t i = 0; i < names.size(); ++i)
    if (found[i].number == 0)
      ReaderMessage("%s of %s is not among the Hall symbols of the space-group database; it is not used.\n",
                    Quoted(names[i]).c_str(), path.c_str());
  cell.SetSpaceGroup(take.number, take.setting);
  std::string from;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (found[i].number > 0) from += (from.empty() ? "" : ", ") + Quoted(names[i]);
  ReaderMessage("Space group %s of %s, from %s.\n", SettingText(cell.number, cell.setting).c_str(), path.c_str(),
                from.c_str());
  SayWhatWasOpen(cell, common, names[chosen], Source::kDataSet);
  return true;
}
