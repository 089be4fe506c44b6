// What a data set names is used or refused: the space group that a CIF or
// BayMEM file names instead of (or beside) its operators, and the element
// symbols of compositions. Each small fixture is read as the program reads
// it (a condition file first when there is one) and gives the group or the
// F000 the run uses, or is refused with its message. The cell warning
// names the file that gave the cell.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/turkish_locale.h"
#include "mem/input/memcondition.h"
#include "mem/memdata.h"
#include "unit/readers_fixture.h"

namespace {

using namespace readers_fixture;

// Adds no members to ReaderTest; it only gives the tests below their suite name, NamedData.
class NamedData : public ReaderTest {};

// Quartz, LIST 6: F000, the cell, then NAMES, then the reflection loop.
const std::string kQuartzCell =
    "data_quartz\n_exptl_crystal_F_000 90\n_cell_length_a 4.9134(2)\n_cell_length_b 4.9134(2)\n"
    "_cell_length_c 5.4052(3)\n_cell_angle_alpha 90\n_cell_angle_beta 90\n_cell_angle_gamma 120\n";
// Six operators in x, y, z form, which later rows say form P 31 2 1 (152). Quartz puts them after
// the cell only when asked, so most rows test names with no operator loop at all.
const std::string kQuartzLoop =
    "loop_\n _space_group_symop_operation_xyz\n 'x, y, z'\n '-y, x-y, z+1/3'\n '-x+y, -x, z+2/3'\n"
    " 'x-y, -y, -z+2/3'\n '-x, -x+y, -z+1/3'\n 'y, x, -z'\n";
// Six reflections, one per line. Each gives seven values, one for each item name above: h, k, l,
// measured F squared, its sigma, calculated F and phase. Rows that do not ask for the cubic set
// use these.
const std::string kReflections =
    "loop_\n _refln_index_h\n _refln_index_k\n _refln_index_l\n _refln_F_squared_meas\n"
    " _refln_F_squared_sigma\n _refln_F_calc\n _refln_phase_calc\n"
    "   1   0   0    251.28   13.68    16.04  180.0\n   1   0   1   1095.26   47.23    31.76  240.0\n"
    "   1   1   0    314.12   15.81    17.41  200.1\n   1   0   2   1277.35   57.94    35.43  120.0\n"
    "   2   0   0    320.45   16.26    17.69    0.0\n   2   1   1    292.24   16.37    17.75  130.9\n";

// Builds a quartz CIF in a fixed order: the cell with F000 90, then the operator loop when loop is
// true, then the names text as given, then the reflections. An empty names string with no loop
// gives a CIF with neither names nor operators, which the 'neither operators nor names' row
// expects to run in P 1.
std::string Quartz(const std::string& names, bool loop = false) {
  // The ternary yields a const char* in both branches, and adding it to the std::string on its
  // left keeps the whole chain std::string concatenation.
  return kQuartzCell + (loop ? kQuartzLoop : "") + names + kReflections;
}

// Rows that an F-centred cubic cell does not forbid.
const std::string kCubicReflections =
    "loop_\n _refln_index_h\n _refln_index_k\n _refln_index_l\n _refln_F_squared_meas\n"
    " _refln_F_squared_sigma\n _refln_F_calc\n _refln_phase_calc\n"
    "   1   1   1    251.28   13.68    16.04  180.0\n   2   2   0   1095.26   47.23    31.76    0.0\n"
    "   3   1   1    314.12   15.81    17.41  180.0\n   4   0   0   1277.35   57.94    35.43    0.0\n";

// A monoclinic cell of unique axis b.
const std::string kMonoclinic = "5 6 7 90 100 90";

// Another cell (lengths, then angles) with the quartz rows, or the cubic
// ones.
std::string CifOf(const std::string& cell, const std::string& names, bool cubic = false) {
  // Six cell values, three lengths then three angles, parsed from a blank-separated string.
  // kMonoclinic, '5 6 7 90 100 90', gives a = 5, b = 6, c = 7, alpha = 90, beta = 100, gamma = 90,
  // so b is the unique axis.
  float v[6];
  std::sscanf(cell.c_str(), "%f %f %f %f %f %f", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
  char text[400];
  // %g prints each value with at most six significant digits and no trailing zeros. The float
  // nearest 5.6411 comes back as 5.6411, 5.7 as 5.7 and 90 as 90. The cell-warning test matches
  // the printed cell text exactly and relies on this.
  std::snprintf(text, sizeof text,
                "data_x\n_exptl_crystal_F_000 90\n_cell_length_a %g\n_cell_length_b %g\n_cell_length_c %g\n"
                "_cell_angle_alpha %g\n_cell_angle_beta %g\n_cell_angle_gamma %g\n",
                v[0], v[1], v[2], v[3], v[4], v[5]);
  // text is the C string written above, and adding the std::string names to it gives std::string
  // concatenation. The cubic flag swaps in the cubic reflection set that the rows on 8 8 8 or
  // tetragonal cells use.
  return text + names + (cubic ? kCubicReflections : kReflections);
}

// A BayMEM body with a title, dimension, cell, electrons 90 and three reflections between fbegin
// and endf. Rows put a spacegroup line and any symmetry blocks in front of it, so those lines come
// before the cell.
const std::string kBayMEMBody =
    "title quartz\ndimension 3\ncell 4.9134 4.9134 5.4052 90 90 120\nelectrons 90\n"
    "fbegin\n1 0 0 -15.7991 0.0 0.4208\n1 0 1 -16.1743 -28.0147 0.7351\n1 1 0 -16.2782 -5.9435 0.4482\nendf\n";
// The same six quartz operators as kQuartzLoop, written with x1, x2, x3 for x, y, z and enclosed
// by symmetry and endsymmetry.
const std::string kBayMEMSymmetry =
    "symmetry\nx1 x2 x3\n-x2 x1-x2 x3+1/3\n-x1+x2 -x1 x3+2/3\nx1-x2 -x2 -x3+2/3\n-x1 -x1+x2 -x3+1/3\nx2 x1 -x3\n"
    "endsymmetry\n";
const std::string kBayMEMBlocks = "centers\n0 0 0\nendcenters\n" + kBayMEMSymmetry;

// A condition file for the NaCl ffo fixture with the element lines given.
std::string NaClConditions(const std::string& elements, const std::string& group = "225 1") {
  return "perform MEM(I)\ndata x.ffo\ncell 5.6411 5.6411 5.6411 90 90 90\nspace_group " + group +
         "\nresolution 0.4\n" + elements;
}

// The operators of P 1 21/c 1 as a symmetry loop, for a monoclinic cell.
const std::string kP21cLoop =
    "loop_\n _space_group_symop_operation_xyz\n 'x, y, z'\n '-x, y+1/2, -z+1/2'\n '-x, -y, -z'\n"
    " 'x, -y+1/2, z+1/2'\n";

// A zbq header for the NaCl ffo fixture (or another data set) with the
// element lines given.
std::string NaClHeader(const std::string& elements, const std::string& data = "x.ffo") {
  return "NaCl\n5.6411 5.6411 5.6411 90 90 90\n225 1 0 0 0\nunused\n" + elements + data +
         "\n1.5406\nI\n0.001\n0.001 -2 0\n1.0\n1\n0\nunused\n1\n";
}

std::string Fixture(const std::string& name) {
  // Whole text of a fixture under the source tree's tests/fixtures/readers directory.
  // ORVA_SOURCE_DIR must be defined when this file is built.
  return ReadText(std::string(ORVA_SOURCE_DIR) + "/tests/fixtures/readers/" + name);
}

// The P 21/c mep fixture with another composition line.
std::string Mep(const std::string& composition) {
  std::string text = Fixture("p21c.mep");
  const std::string line = "C 8, O 4\n";
  // If the line is absent, find returns npos and replace then throws std::out_of_range, which ends
  // the test. The new text gets its own newline. Mep('6400 0') turns the composition line into an
  // F000 line, and Mep('8 C, 4 O') tests a line that begins with a number.
  return text.replace(text.find(line), line.size(), composition + "\n");
}

// The group number that gemmi gives the Hall symbol (the reference of
// tools/gen_named_group_reference.py).
int GemmiGroupOfHall(const std::string& hall) {
  // The reference table is read anew on every call. An unreadable file yields no rows, so the
  // lookup falls through to the failure below.
  std::ifstream in(std::string(ORVA_SOURCE_DIR) + "/tests/data/symmetry/named_groups.txt");
  // A table row counts only when it splits into exactly nine fields, its first field is gemmi, and
  // its eighth field equals the Hall symbol character for character, including any double prime.
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    // getline on '|' keeps empty fields between two bars but yields nothing after a final bar. The
    // count of nine therefore depends on how the table ends its rows.
    for (std::string field; std::getline(fields, field, '|');) f.push_back(field);
    // The second field is the group number; std::stoi throws if it does not begin with digits.
    if (f.size() == 9 && f[0] == "gemmi" && f[7] == hall) return std::stoi(f[1]);
  }
  // ADD_FAILURE marks the test as failed without stopping it. Returning 0 then makes that row's
  // expected group 0, which the later check treats as not checked, so only its read result and
  // messages are still tested.
  ADD_FAILURE() << "gemmi gives no group the Hall symbol " << hall;
  return 0;
}

// Writes the files into dir and reads the first as the program does: a
// condition file with its data set, or a data set or header alone.
bool ReadFirst(const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& files, MEMData3D& d,
               std::string& out) {
  // Every file is written before anything is read, so the first file can refer to the others by
  // name, as a condition file naming x.fcf or a zbq header naming x.ffo does.
  for (const auto& f : files) dir.Write(f.first, f.second);
  // Only the first entry is read directly; the others are reached through it. files must hold at
  // least one entry.
  const std::string path = dir / files[0].first;
  // Set before any reading, so a data set read without a condition file has resolution 0.3. A
  // condition file that gives its own resolution, such as NaClConditions with 0.4, is read after
  // this assignment.
  d.condition.resolution = 0.3;
  // A condition file is read first, and ReadData runs only if that succeeds, through the
  // short-circuit of &&. Both run inside the lambda, so messages printed by either are gathered
  // into out, where the test looks for them.
  if (FileTypeOf(path) == kFileOrva)
    return Captured(out, [&] { return d.condition.ReadConditionFile(path, d) && d.ReadData(); });
  // Any other file is handed to Read with the type that FileTypeOf reports for it, and out gathers
  // the messages.
  return Read(d, path, FileTypeOf(path), &out);
}

// One case of the table test. It gives the files to write, whether reading must succeed, the group
// and setting expected, the F000+ expected, and fragments that must appear in the messages.
struct Row {
  // Passed to SCOPED_TRACE, so every failure reports the row it came from.
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // written in the directory; the first is read
  // Compared with ReadFirst's result. When false, the group and F000 checks are skipped for the
  // row.
  bool read;
  // setting is compared only when number is above 0. In a MEM(I) run both are taken from the
  // crystal cell, not the cell that holds the Patterson group.
  int number, setting;                // the group used, when read (0: not checked)
  // With F000 = (sum n (Z - charge))^2, Na 4, Cl 4 gives (4*11 + 4*17)^2 = 112^2 = 12544. Leaving
  // it at 0 skips the check.
  double f000;                        // F000+ after reading, when above 0
  // Each DIR in a fragment is replaced by the row's directory before matching. An empty list also
  // requires that the output holds none of Warning, names or not used.
  std::vector<std::string> messages;  // printed, DIR standing for the directory; none: no warning
};

}  // namespace

// Each row runs in its own temporary directory with a fresh MEMData3D, so no state carries from
// one row to the next.
TEST_F(NamedData, GroupsAndCompositionsAreUsedOrRefused) {
  // NaCl reflections shared by the ffo rows. They are read once here and written into each row's
  // own directory.
  const std::string ffo = Fixture("nacl.ffo");
  // The quartz group as messages spell it, reused so the many rows that quote it share one
  // spelling.
  const std::string p31 = "P 31 2 1 (152, setting 1)";
  // The rows are grouped under the ---- comments: CIF names alone and in disagreement, space_group
  // in condition files, operators beside names, BayMEM symbols, element symbols with their F000,
  // F000 sources beside compositions, zbq headers and mep composition lines. Worked F000s: Na1+ 4,
  // Cl 4 gives (4*10 + 4*17)^2 = 108^2 = 11664. O2- 8, Zr 4 gives (8*10 + 4*40)^2 = 240^2 = 57600.
  // C 16 alone gives 96^2 = 9216. C 16, O 8 gives 160^2 = 25600.
  const std::vector<Row> rows = {
      // ---- a CIF that names its group without an operator loop
      {"H-M symbol", {{"x.fcf", Quartz("_space_group_name_H-M_alt 'P 31 2 1'\n")}}, true, 152, 1, 0,
       {"Space group " + p31 + " of DIR/x.fcf, from _space_group_name_H-M_alt 'P 31 2 1'.\n"}},
      {"older items, compact symbol",
       {{"x.fcf", Quartz("_symmetry_space_group_name_H-M 'P3_121'\n_symmetry_Int_Tables_number 152\n")}}, true, 152,
       1, 0, {"from _symmetry_space_group_name_H-M 'P3_121', _symmetry_Int_Tables_number 152.\n"}},
      {"number alone, on the next line", {{"x.fcf", Quartz("_space_group_IT_number\n 152\n")}}, true, 152, 1, 0,
       {"from _space_group_IT_number 152.\n"}},
      {"Hall symbol", {{"x.fcf", Quartz("_space_group_name_Hall ' P  31 2\"'\n")}}, true, 152, 1, 0,
       {"from _space_group_name_Hall ' P  31 2\"'.\n"}},
      // CIF quoting: a quote ends a value only before a blank or the line's
      // end, so the double prime of a Hall symbol is part of it.
      {"Hall symbol with a double prime, quoted", {{"x.fcf", Quartz("_space_group_name_Hall \"P 3 2\"\"\n")}}, true,
       GemmiGroupOfHall("P 3 2\""), 1, 0, {"from _space_group_name_Hall 'P 3 2\"'.\n"}},
      {"Hall symbol with a double prime and a glide, quoted",
       {{"x.fcf", Quartz("_space_group_name_Hall \"P 3 -2\"c\"\n")}}, true, GemmiGroupOfHall("P 3 -2\"c"), 1, 0,
       {"from _space_group_name_Hall 'P 3 -2\"c'.\n"}},
      {"centric Hall symbol with a double prime, quoted",
       {{"x.fcf", Quartz("_space_group_name_Hall \"-P 3 2\"\"\n")}}, true, GemmiGroupOfHall("-P 3 2\""), 1, 0,
       {"from _space_group_name_Hall '-P 3 2\"'.\n"}},
      {"symbol in a text field", {{"x.fcf", Quartz("_space_group_name_H-M_alt\n;\nP 31 2 1\n;\n")}}, true, 152, 1, 0,
       {"Space group " + p31 + " of DIR/x.fcf, from _space_group_name_H-M_alt 'P 31 2 1'.\n"}},
      // The lines of a field join with a blank: "P 312\"" names no group.
      {"Hall symbol in a text field over two lines", {{"x.fcf", Quartz("_space_group_name_Hall\n;\nP 31\n2\"\n;\n")}},
       true, 152, 1, 0, {"Space group " + p31 + " of DIR/x.fcf, from _space_group_name_Hall 'P 31 2\"'.\n"}},
      // Data names and block headers in any case; values as written.
      {"every name in capitals", {{"x.fcf", NamesInCapitals(Quartz("_space_group_name_H-M_alt 'P 31 2 1'\n"))}}, true,
       152, 1, 90, {"Space group " + p31 + " of DIR/x.fcf, from _space_group_name_H-M_alt 'P 31 2 1'.\n"}},
      {"Hall symbol the database lacks, with a symbol",
       {{"x.fcf", Quartz("_space_group_name_Hall 'P 31 2x'\n_space_group_name_H-M_alt 'P 31 2 1'\n")}}, true, 152, 1,
       0,
       {"_space_group_name_Hall 'P 31 2x' of DIR/x.fcf is not among the Hall symbols of the space-group database; it "
        "is not used.\n"}},
      {"unknown symbol", {{"x.fcf", Quartz("_space_group_name_H-M_alt 'P 31 2 9'\n")}}, false, 0, 0, 0,
       {"_space_group_name_H-M_alt 'P 31 2 9' of DIR/x.fcf names no space group of the database: symbols are "
        "written such as P 31 2 1, P3121 or P 1 21/c 1"}},
      {"number beyond 230", {{"x.fcf", Quartz("_space_group_IT_number 231\n")}}, false, 0, 0, 0,
       {"_space_group_IT_number 231 of DIR/x.fcf names no space group of the database: group numbers run from 1 to "
        "230; the space group can be given by space_group in the condition file.\n"}},
      {"the last group number", {{"x.fcf", CifOf("8 8 8 90 90 90", "_space_group_IT_number 230\n", true)}}, true, 230,
       1, 0, {}},
      {"Hall symbol alone that the database lacks", {{"x.fcf", Quartz("_space_group_name_Hall 'P 31 2x'\n")}}, false,
       0, 0, 0, {"_space_group_name_Hall 'P 31 2x' of DIR/x.fcf names no space group of the database"}},
      {"symbol and number disagree",
       {{"x.fcf", Quartz("_space_group_name_H-M_alt 'P 31 2 1'\n_space_group_IT_number 154\n")}}, false, 0, 0, 0,
       {"The space-group items of DIR/x.fcf disagree: _space_group_name_H-M_alt 'P 31 2 1' names P 31 2 1 (152), "
        "_space_group_IT_number 154 names P 32 2 1 (154); the space group can be given by space_group in the "
        "condition file.\n"}},
      // Names of settings, by the symbols and Hall symbols that gemmi gives
      // them (find_spacegroup_by_name: P 1 21/n 1 is -P 2yn, P 1 21/c 1
      // -P 2ybc; F d -3 m :1 F 4d 2 3 -1d, :2 -F 4vw 2vw 3; R -3 m :H -R 3 2",
      // :R -P 3* 2): two that cannot name the same setting disagree.
      {"a symbol and a number of two groups, each by its own symbol",
       {{"x.fcf", CifOf(kMonoclinic, "_space_group_name_H-M_alt 'I 1 2/a 1'\n_space_group_IT_number 14\n")}}, false,
       0, 0, 0,
       {"disagree: _space_group_name_H-M_alt 'I 1 2/a 1' names I 1 2/a 1 (15), _space_group_IT_number 14 names "
        "P 1 21/c 1 (14);"}},
      {"H-M and Hall symbols of two settings",
       {{"x.fcf", CifOf(kMonoclinic, "_space_group_name_H-M_alt 'P 1 21/n 1'\n_space_group_name_Hall '-P 2ybc'\n")}},
       false, 0, 0, 0,
       {"The space-group items of DIR/x.fcf disagree: _space_group_name_H-M_alt 'P 1 21/n 1' names P 1 21/n 1 (14, "
        "setting 2), _space_group_name_Hall '-P 2ybc' names P 1 21/c 1 (14, setting 1); the space group can be given "
        "by space_group in the condition file.\n"}},
      {"two H-M items of two settings",
       {{"x.fcf",
         CifOf(kMonoclinic,
               "_space_group_name_H-M_alt 'P 1 21/n 1'\n_symmetry_space_group_name_H-M 'P 1 21/c 1'\n")}},
       false, 0, 0, 0,
       {"_space_group_name_H-M_alt 'P 1 21/n 1' names P 1 21/n 1 (14, setting 2), _symmetry_space_group_name_H-M "
        "'P 1 21/c 1' names P 1 21/c 1 (14, setting 1);"}},
      {"origin choice 1 and a Hall symbol of origin choice 2",
       {{"x.fcf",
         CifOf("8 8 8 90 90 90", "_space_group_name_H-M_alt 'F d -3 m :1'\n_space_group_name_Hall '-F 4vw 2vw 3'\n",
               true)}},
       false, 0, 0, 0,
       {"_space_group_name_H-M_alt 'F d -3 m :1' names F d -3 m (227, setting 1), _space_group_name_Hall "
        "'-F 4vw 2vw 3' names F d -3 m (227, setting 2);"}},
      {"rhombohedral axes and a Hall symbol of hexagonal axes",
       {{"x.fcf", CifOf("5 5 5 80 80 80", "_space_group_name_H-M_alt 'R -3 m :R'\n_space_group_name_Hall '-R 3 2\"'\n")}},
       false, 0, 0, 0,
       {"_space_group_name_H-M_alt 'R -3 m :R' names R -3 m (166, setting 2), _space_group_name_Hall '-R 3 2\"' names "
        "R -3 m (166, setting 1);"}},
      // ... while names of one setting in other words agree, and a name that
      // leaves the origin open takes the one that another name gives.
      {"one setting in four words",
       {{"x.fcf", CifOf(kMonoclinic,
                        "_space_group_name_H-M_alt 'P 21/n'\n_symmetry_space_group_name_H-M 'P 1 21/n 1'\n"
                        "_space_group_IT_number 14\n_space_group_name_Hall '-P 2yn'\n")}},
       true, 14, 2, 0, {}},
      {"a symbol without its origin and a Hall symbol of origin choice 1",
       {{"x.fcf",
         CifOf("8 8 8 90 90 90", "_space_group_name_H-M_alt 'Fd-3m'\n_space_group_name_Hall 'F 4d 2 3 -1d'\n", true)}},
       true, 227, 1, 0, {}},
      {"disagreeing items give way to the conditions",
       {{"c.orva", "data x.fcf\nspace_group 152 1\nresolution 0.3\n"},
        {"x.fcf", Quartz("_space_group_name_H-M_alt 'P 31 2 1'\n_space_group_IT_number 154\n")}},
       true, 152, 1, 0,
       {"DIR/x.fcf names its space group by _space_group_name_H-M_alt 'P 31 2 1'; the space group of DIR/c.orva, " +
        p31 + ", is used.\n"}},
      {"a name of another setting gives way to the conditions",
       {{"c.orva", "data x.fcf\nspace_group 14 1\nresolution 0.3\n"},
        {"x.fcf", CifOf(kMonoclinic, "_space_group_name_H-M_alt 'P 1 21/n 1'\n")}},
       true, 14, 1, 0,
       {"DIR/x.fcf names its space group by _space_group_name_H-M_alt 'P 1 21/n 1'; the space group of DIR/c.orva, P 1 "
        "21/c 1 (14, setting 1), is used.\n"}},
      {"a number that leaves the conditions' setting open",
       {{"c.orva", "data x.fcf\nspace_group 14 2\nresolution 0.3\n"},
        {"x.fcf", CifOf(kMonoclinic, "_space_group_IT_number 14\n")}},
       true, 14, 2, 0, {}},
      // ---- space_group of a condition file as a number alone or a symbol:
      // looked up on the data set's cell, as a data set's names are
      {"space_group, a number alone",
       {{"c.orva", "data x.fcf\nspace_group 14\nresolution 0.3\n"}, {"x.fcf", CifOf(kMonoclinic, "")}}, true, 14, 1,
       0,
       {"Space group P 1 21/c 1 (14, setting 1) of DIR/c.orva, from space_group 14.\n",
        "space_group 14 gives the standard setting P 1 21/c 1 (14, setting 1); data in another setting of the group "
        "need space_group 14 with the setting's number, or the setting's Hermann-Mauguin symbol.\n"}},
      {"space_group, a symbol",
       {{"c.orva", "data x.fcf\nspace_group P 1 21/n 1  # from the paper\nresolution 0.3\n"},
        {"x.fcf", CifOf(kMonoclinic, "")}},
       true, 14, 2, 0, {"Space group P 1 21/n 1 (14, setting 2) of DIR/c.orva, from space_group 'P 1 21/n 1'.\n"}},
      {"space_group, a short symbol on a cell of unique axis c",
       {{"c.orva", "data x.fcf\nspace_group P 21/n\nresolution 0.3\n"}, {"x.fcf", CifOf("5 6 7 90 90 100", "")}},
       true, 14, 5, 0, {"Space group P 1 1 21/n (14, setting 5) of DIR/c.orva, from space_group 'P 21/n'.\n"}},
      {"space_group, a short symbol that fits no axis of the cell",
       {{"c.orva", "data x.fcf\nspace_group P 21/b\nresolution 0.3\n"}, {"x.fcf", CifOf(kMonoclinic, "")}}, false,
       0, 0, 0, {"space_group 'P 21/b' of DIR/c.orva names no setting of a space group on the cell 5 6 7 90 100 90"}},
      {"space_group, a number of an R group on a rhombohedral cell",
       {{"c.orva", "data x.fcf\nspace_group 166\nresolution 0.3\n"}, {"x.fcf", CifOf("5 5 5 80 80 80", "")}}, true,
       166, 2, 0,
       {"R -3 m (166) has hexagonal and rhombohedral axes and space_group 166 does not say which: rhombohedral axes "
        "are taken, as the cell has a = b = c"}},
      {"space_group, a symbol for ffo data", {{"c.orva", NaClConditions("elements 2\nNa 4\nCl 4\n", "Fm-3m")},
                                               {"x.ffo", ffo}},
       true, 225, 1, 0, {"Space group F m -3 m (225, setting 1) of DIR/c.orva, from space_group 'Fm-3m'.\n"}},
      {"space_group named beside a zbq header's group",
       {{"c.orva", "data x.zbq\nspace_group 14\n"}, {"x.zbq", NaClHeader("2\nNa 4\nCl 4\n")}, {"x.ffo", ffo}}, true,
       225, 1, 0, {}},
      // A powder CIF of one phase's rows beside two phase blocks: the
      // conditions give the cell and group, a composition F000.
      {"powder loop beside two phase blocks, with the conditions' cell and group",
       {{"c.orva", "perform MEM(I)\ndata x.fcf\ncell 5.1783 5.1783 9.6547 90 90 120\nspace_group 190 1\nelements 3\n"
                   "Li 2\nGa 2\nN 2\n"},
        {"x.fcf", WithoutLines(Fixture("powder_phases.fcf"), " 2   ")}},
       true, 190, 1, 0, {"DIR/x.fcf holds 5 data blocks (publ, overall, phase_1, phase_2 and histogram): block "
                         "histogram, which holds the reflections, is read.\n"}},
      // The reflections of a block that gives its cell beside another
      // crystal's block, which gives symmetry and F000: the conditions stand
      // for what they give, and what the other block would give is refused.
      {"another crystal's block beside the conditions' group, MEM(F)",
       {{"c.orva", "data x.fcf\nspace_group 62 1\nresolution 0.3\n"}, {"x.fcf", Fixture("two_crystals.fcf")}}, false,
       0, 0, 0,
       {"The reflections of DIR/x.fcf stand in block pnma, which gives no F000; block other gives it, but for another "
        "crystal: its cell 10 11 12 90 100 90 is not the cell 11.68 6.85 5.32 90 90 90 of block pnma within three "
        "combined standard uncertainties and the rounding of the values. Write block pnma with the items of its own "
        "crystal to a file of its own.\n"}},
      {"another crystal's block, MEM(I)",
       {{"c.orva", "perform MEM(I)\ndata x.fcf\nresolution 0.3\n"}, {"x.fcf", Fixture("two_crystals.fcf")}}, false, 0,
       0, 0,
       {"which gives no symmetry or F000; block other gives them, but for another crystal: its cell 10 11 12 90 100 "
        "90 is not the cell 11.68 6.85 5.32 90 90 90 of block pnma within three combined standard uncertainties and "
        "the rounding of the values. Give space_group and elements in a condition file, or write block pnma with "
        "the items of its own crystal to a file of its own.\n"}},
      {"another crystal's block beside the conditions' group and elements, MEM(I)",
       {{"c.orva", "perform MEM(I)\ndata x.fcf\nspace_group 62 1\nresolution 0.3\nelements 1\nC 4\n"},
        {"x.fcf", Fixture("two_crystals.fcf")}},
       true, 62, 1, 576, {"DIR/x.fcf holds 2 data blocks (pnma and other): block pnma, which holds the reflections, "
                          "is read.\n"}},
      {"neither operators nor names", {{"x.fcf", Quartz("")}}, true, 1, 1, 0,
       {"DIR/x.fcf gives no symmetry (no symmetry-operator loop and no space-group name or number): the analysis "
        "runs in P 1.\n"}},
      {"unknown value '?'", {{"x.fcf", Quartz("_space_group_IT_number ?\n")}}, true, 1, 1, 0,
       {"DIR/x.fcf gives no symmetry"}},
      {"operators and a symbol that agree",
       {{"x.fcf", Quartz("_space_group_name_H-M_alt 'P 31 2 1'\n_space_group_IT_number 152\n", true)}}, true, 152, 1,
       0, {}},
      {"operators and a symbol that contradicts them",
       {{"x.fcf", Quartz("_space_group_name_H-M_alt 'P 32 2 1'\n", true)}}, true, 152, 1, 0,
       {"Warning: _space_group_name_H-M_alt 'P 32 2 1' of DIR/x.fcf names P 32 2 1 (154), but its symmetry operators "
        "form " + p31 + "; the operators are used.\n"}},
      {"operators and a symbol of another setting", {{"x.fcf", CifOf(kMonoclinic, kP21cLoop +
                                                                              "_space_group_name_H-M_alt 'P 1 21/n 1'\n")}},
       true, 14, 1, 0,
       {"Warning: _space_group_name_H-M_alt 'P 1 21/n 1' of DIR/x.fcf names P 1 21/n 1 (14, setting 2), but its "
        "symmetry operators form P 1 21/c 1 (14, setting 1); the operators are used.\n"}},
      {"operators and the short symbol of their setting",
       {{"x.fcf", CifOf(kMonoclinic, kP21cLoop + "_space_group_name_H-M_alt 'P 21/c'\n")}}, true, 14, 1, 0, {}},
      // ---- a group the data set gives itself beside the conditions' group
      {"operators beside the conditions' group of another setting",
       {{"c.orva", "data x.fcf\nspace_group 14 2\nresolution 0.3\n"}, {"x.fcf", CifOf(kMonoclinic, kP21cLoop)}}, true,
       14, 1, 0,
       {"The space group of DIR/c.orva, P 1 21/n 1 (14, setting 2), is not used; P 1 21/c 1 (14, setting 1), from "
        "the symmetry operators of DIR/x.fcf, is.\n"}},
      {"operators beside the conditions' symbol of another group",
       {{"c.orva", "data x.fcf\nspace_group P 1 2/c 1\nresolution 0.3\n"}, {"x.fcf", CifOf(kMonoclinic, kP21cLoop)}},
       true, 14, 1, 0,
       {"The space group of DIR/c.orva, space_group 'P 1 2/c 1', is not used; P 1 21/c 1 (14, setting 1), from the "
        "symmetry operators of DIR/x.fcf, is.\n"}},
      {"operators beside the conditions' number of their group",
       {{"c.orva", "data x.fcf\nspace_group 14\nresolution 0.3\n"}, {"x.fcf", CifOf(kMonoclinic, kP21cLoop)}}, true,
       14, 1, 0, {}},
      {"a .mem group line beside the conditions' group",
       {{"c.orva", "data x.mem\nspace_group 13 1\nresolution 0.3\n"}, {"x.mem", Fixture("absent.mem")}}, true, 14,
       1, 0, {"The space group of DIR/c.orva, P 1 2/c 1 (13, setting 1), is not used; P 1 21/c 1 (14, setting 1), "
              "from DIR/x.mem, is.\n"}},
      {"a .mem group line beside the same group in the conditions",
       {{"c.orva", "data x.mem\nspace_group 14 1\nresolution 0.3\n"}, {"x.mem", Fixture("absent.mem")}}, true, 14,
       1, 0, {}},
      {"two origin choices, neither named",
       {{"x.fcf", CifOf("8 8 8 90 90 90", "_space_group_name_H-M_alt 'Fd-3m'\n", true)}},
       true, 227, 2, 0,
       {"F d -3 m (227) has two origin choices and _space_group_name_H-M_alt 'Fd-3m' does not say which: origin "
        "choice 2 is taken"}},
      {"two origin choices, the symbol beside its number",
       {{"x.fcf", CifOf("8 8 8 90 90 90", "_space_group_name_H-M_alt 'F d -3 m'\n_space_group_IT_number 227\n", true)}},
       true, 227, 2, 0,
       {"F d -3 m (227) has two origin choices and _space_group_name_H-M_alt 'F d -3 m' does not say which: origin "
        "choice 2 is taken"}},
      {"origin choice 1 named",
       {{"x.fcf", CifOf("8 8 8 90 90 90", "_space_group_name_H-M_alt 'F d -3 m :1'\n", true)}}, true, 227, 1, 0, {}},
      {"R group on rhombohedral axes", {{"x.fcf", CifOf("5 5 5 80 80 80", "_space_group_name_H-M_alt 'R -3 m'\n")}},
       true, 166, 2, 0,
       {"R -3 m (166) has hexagonal and rhombohedral axes and _space_group_name_H-M_alt 'R -3 m' does not say which: "
        "rhombohedral axes are taken, as the cell has a = b = c ('R -3 m :H' or 'R -3 m :R' names them, as does "
        "space_group 166 1 or 166 2 in the condition file).\n"}},
      {"R group on hexagonal axes", {{"x.fcf", CifOf("5 5 12 90 90 120", "_space_group_name_H-M_alt 'R -3 m'\n")}},
       true, 166, 1, 0, {}},
      {"a number of an R group on rhombohedral axes",
       {{"x.fcf", CifOf("5 5 5 80 80 80", "_space_group_IT_number 166\n")}}, true, 166, 2, 0,
       {"R -3 m (166) has hexagonal and rhombohedral axes and _space_group_IT_number 166 does not say which"}},
      {"R group on hexagonal axes named",
       {{"x.fcf", CifOf("5 5 12 90 90 120", "_space_group_name_H-M_alt 'R -3 m :H'\n")}}, true, 166, 1, 0, {}},
      {"short monoclinic symbol", {{"x.fcf", CifOf("5 6 7 90 100 90", "_space_group_name_H-M_alt 'P 21/n'\n")}}, true,
       14, 2, 0, {}},
      {"a number of several settings",
       {{"x.fcf", CifOf("5 6 7 90 100 90", "_space_group_IT_number 14\n")}}, true, 14, 1, 0,
       {"_space_group_IT_number 14 gives the standard setting P 1 21/c 1 (14, setting 1); data in another setting"}},
      // ---- BayMEM spacegroup symbols
      {"BayMEM symbol with blanks", {{"x.BayMEM", "spacegroup P 31 2 1\n" + kBayMEMBody}}, true, 152, 1, 0,
       {"Space group " + p31 + " of DIR/x.BayMEM, from spacegroup 'P 31 2 1'.\n"}},
      {"BayMEM symbol in lower case", {{"x.BayMEM", "spacegroup p3121\n" + kBayMEMBody}}, true, 152, 1, 0,
       {"from spacegroup 'p3121'.\n"}},
      {"BayMEM symbol with a comment", {{"x.BayMEM", "spacegroup P 31 2 1  # quartz\n" + kBayMEMBody}}, true, 152, 1,
       0, {"from spacegroup 'P 31 2 1'.\n"}},
      {"BayMEM symmetry without centers", {{"x.BayMEM", "spacegroup P3121\n" + kBayMEMSymmetry + kBayMEMBody}}, true,
       152, 1, 0,
       {"The symmetry operators of DIR/x.BayMEM are not used: it gives no centring vectors. To use them, add a "
        "centers block with the line 0 0 0"}},
      {"BayMEM symbol the database lacks", {{"x.BayMEM", "spacegroup P3221x\n" + kBayMEMBody}}, false, 0, 0, 0,
       {"spacegroup 'P3221x' of DIR/x.BayMEM names no space group of the database: symbols are written such as P 31 "
        "2 1, P3121"}},
      {"BayMEM operators and a symbol that contradicts them",
       {{"x.BayMEM", "spacegroup P3221\n" + kBayMEMBlocks + kBayMEMBody}}, true, 152, 1, 0,
       {"Warning: spacegroup 'P3221' of DIR/x.BayMEM names P 32 2 1 (154), but its symmetry operators form " + p31 +
        "; the operators are used.\n"}},
      {"BayMEM without symmetry", {{"x.BayMEM", kBayMEMBody}}, true, 1, 1, 0,
       {"DIR/x.BayMEM gives no symmetry (no centers and symmetry blocks and no spacegroup): the analysis runs in "
        "P 1.\n"}},
      // ---- element symbols: condition files (F000 = (sum n (Z - charge))^2)
      {"elements", {{"c.orva", NaClConditions("elements 2\nNa 4\nCl 4\n")}, {"x.ffo", ffo}}, true, 225, 1, 12544, {}},
      {"elements in any case", {{"c.orva", NaClConditions("elements 2\nNA 4\ncl 4\n")}, {"x.ffo", ffo}}, true, 225, 1,
       12544, {}},
      {"an ion", {{"c.orva", NaClConditions("elements 2\nNa1+ 4\nCl 4\n")}, {"x.ffo", ffo}}, true, 225, 1, 11664, {}},
      {"an anion and a heavy atom", {{"c.orva", NaClConditions("elements 2\nO2- 8\nZr 4\n")}, {"x.ffo", ffo}}, true,
       225, 1, 57600, {}},
      {"unknown symbol", {{"c.orva", NaClConditions("elements 2\nNq 4\nCl 4\n")}, {"x.ffo", ffo}}, false, 0, 0, 0,
       {"Line 7 of DIR/c.orva, element 1 of the 2 that elements gives: the element symbol \"Nq\" is not in the "
        "element table (elements.ini):\nNq 4\n"}},
      {"a word that begins with a symbol",
       {{"c.orva", NaClConditions("elements 1\nSodium 4\n")}, {"x.ffo", ffo}}, false, 0, 0, 0,
       {"the element symbol \"Sodium\" is not in the element table"}},
      {"an ion without scattering factors",
       {{"c.orva", NaClConditions("elements 2\nNa2+ 4\nCl 4\n")}, {"x.ffo", ffo}}, false, 0, 0, 0,
       {"Line 7 of DIR/c.orva, element 1 of the 2 that elements gives: the ion Na2+ has no scattering factors in "
        "asfdc (its ions of Na: Na1+):\nNa2+ 4\n"}},
      {"two elements on one line", {{"c.orva", NaClConditions("elements 2\nNa 4 Cl 4\n")}, {"x.ffo", ffo}}, false, 0,
       0, 0, {"it holds 2 elements; write one element and its number of atoms per line:\nNa 4 Cl 4\n"}},
      // Na+1 once read as one Na1+ ion, O-2 as two O1- ions.
      {"a charge written sign first", {{"c.orva", NaClConditions("elements 2\nNa+1\nCl 4\n")}, {"x.ffo", ffo}}, false,
       0, 0, 0,
       {"Line 7 of DIR/c.orva, element 1 of the 2 that elements gives: \"Na+1\" is not read: an ion's charge follows "
        "the element, digits first, and its number of atoms follows apart (Na1+ 4, O2- 8):\nNa+1\n"}},
      {"a charge written sign first before a fraction",
       {{"c.orva", NaClConditions("elements 2\nNa+.5\nCl 4\n")}, {"x.ffo", ffo}}, false, 0, 0, 0,
       {"\"Na+.5\" is not read: an ion's charge follows the element, digits first"}},
      // The parts of one condition file add up; another source is not added.
      {"two elements keywords", {{"c.orva", NaClConditions("elements 1\nNa 4\nelements 1\nCl 4\n")}, {"x.ffo", ffo}},
       true, 225, 1, 12544, {}},
      {"elements beside a mep composition",
       {{"c.orva", "perform MEM(I)\ndata x.mep\nelements 2\nC 16\nO 8\n"}, {"x.mep", Mep("C 8, O 4")}}, true, 14,
       1, 25600,
       {"Two compositions are given, the condition file DIR/c.orva (C 16, O 8) and the composition line (line 5) of "
        "DIR/x.mep (C 8, O 4): the first is used; they are not added together.\n"}},
      {"elements beside a zbq header",
       {{"c.orva", "data x.zbq\nelements 2\nNa 4\nCl 4\n"}, {"x.zbq", NaClHeader("2\nNa 4\nCl 4\n")}, {"x.ffo", ffo}},
       true, 225, 1, 12544,
       {"Two compositions are given, the condition file DIR/c.orva (Na 4, Cl 4) and the header DIR/x.zbq (Na 4, Cl "
        "4): the first is used"}},
      // ---- an F000 beside a composition; a CIF's F000 (electrons) in MEM(I)
      {"a CIF's F000 in MEM(I), squared",
       {{"c.orva", "perform MEM(I)\ndata x.fcf\nresolution 0.3\n"}, {"x.fcf", Quartz("", true)}}, true, 152, 1, 8100,
       {"F000^2 = 8100, the square of _exptl_crystal_F_000 of DIR/x.fcf (90): intensities integrate to F000^2.\n"}},
      {"a CIF's F000 in MEM(I) that its composition confirms",
       {{"c.orva", "perform MEM(I)\ndata x.fcf\nresolution 0.3\nelements 2\nSi 3\nO 6\n"},
        {"x.fcf", Quartz("", true)}},
       true, 152, 1, 8100, {}},
      {"a CIF's F000 in MEM(I) beside another composition",
       {{"c.orva", "perform MEM(I)\ndata x.fcf\nresolution 0.3\nelements 2\nSi 3\nO 5\n"},
        {"x.fcf", Quartz("", true)}},
       true, 152, 1, 6724,
       {"F000^2 = 6724 from the composition of the condition file DIR/c.orva (82 electrons) is used; "
        "_exptl_crystal_F_000 of DIR/x.fcf gives 90 electrons.\n"}},
      {"a header's F000 line beside a composition",
       {{"c.orva", "data x.zbq\nelements 2\nNa 4\nCl 4\n"}, {"x.zbq", NaClHeader("0\n1 10000 0\n")}, {"x.ffo", ffo}},
       true, 225, 1, 12544,
       {"F000^2 = 12544 from the composition of the condition file DIR/c.orva (112 electrons) is used; the K F000+ "
        "F000- line of DIR/x.zbq gives 100 electrons.\n"}},
      {"a mep F000 line beside a composition",
       {{"c.orva", "perform MEM(I)\ndata x.mep\nelements 2\nC 8\nO 4\n"}, {"x.mep", Mep("6400 0")}}, true, 14, 1,
       6400,
       {"The composition of the condition file DIR/c.orva is not used: DIR/x.mep gives F000^2 itself, and no Wilson "
        "plot is made for it.\n"}},
      // ---- zbq headers
      {"zbq header with an ion", {{"x.zbq", NaClHeader("2\nNa1+ 4\nCl 4\n")}, {"x.ffo", ffo}}, true, 225, 1, 11664,
       {}},
      {"zbq header with an unknown symbol", {{"x.zbq", NaClHeader("2\nNq 4\nCl 4\n")}, {"x.ffo", ffo}}, false, 0, 0,
       0,
       {"Line 6 of DIR/x.zbq, element 1 of the 2 that it lists: the element symbol \"Nq\" is not in the element table "
        "(elements.ini):\nNq 4\n"}},
      {"zbq header with fewer elements than its count", {{"x.zbq", NaClHeader("3\nNa 4\nCl 4\n")}, {"x.ffo", ffo}},
       false, 0, 0, 0,
       {"Line 8 of DIR/x.zbq, element 3 of the 3 that it lists: the list is shorter than its count, 3 on line 5: this "
        "line names the reflection file:\nx.ffo\n"}},
      {"zbq header naming a mep with a composition",
       {{"x.zbq", NaClHeader("1\nC 16\n", "x.mep")}, {"x.mep", Mep("C 8, O 4")}}, true, 14, 1, 9216,
       {"Two compositions are given, the header DIR/x.zbq (C 16) and the composition line (line 5) of DIR/x.mep"}},
      // ---- mep composition lines: pieces with several elements are pairs
      {"mep, pieces", {{"x.mep", Mep("C 8, O 4")}}, true, 14, 1, 6400, {}},
      {"mep, without commas", {{"x.mep", Mep("C 8 O 4")}}, true, 14, 1, 6400, {}},
      {"mep, written together", {{"x.mep", Mep("C8O4")}}, true, 14, 1, 6400, {}},
      {"mep, semicolons", {{"x.mep", Mep("C 8; O 4")}}, true, 14, 1, 6400, {}},
      {"mep, an anion", {{"x.mep", Mep("C 8, O2- 4")}}, true, 14, 1, 7744, {}},
      {"mep, a charge of one by its sign", {{"x.mep", Mep("C 8, O- 4")}}, true, 14, 1, 7056, {}},
      {"mep, an unknown symbol", {{"x.mep", Mep("C 8, Xq 4")}}, false, 0, 0, 0,
       {"The composition line (line 5) of DIR/x.mep: the element symbol \"Xq\" is not in the element table "
        "(elements.ini):\nXq 4\n"}},
      {"mep, a symbol without its number", {{"x.mep", Mep("C 8 O")}}, false, 0, 0, 0,
       {"The composition line (line 5) of DIR/x.mep: \"O\" has no number of atoms:\nC 8 O\n"}},
      {"mep, a charge written sign first", {{"x.mep", Mep("C 8, O-2")}}, false, 0, 0, 0,
       {"The composition line (line 5) of DIR/x.mep: \"O-2\" is not read: an ion's charge follows"}},
      {"mep, a negative count", {{"x.mep", Mep("C 8, O -4")}}, false, 0, 0, 0,
       {"The composition line (line 5) of DIR/x.mep: the number of atoms of O, -4, cannot be negative:\nO -4\n"}},
      // 1e150 once made F000 and CONSTR infinite.
      {"mep, a count beyond any cell", {{"x.mep", Mep("C 1e150, O 4")}}, false, 0, 0, 0,
       {"The composition line (line 5) of DIR/x.mep: the number of atoms of C, 1e150, is more than any cell holds "
        "(the largest known hold some 10^8 atoms):\nC 1e150\n"}},
      // A line that begins with a number is the F000 line of two densities:
      // "8 C, 4 O" once gave F000 = 8.
      {"mep, a composition written number first", {{"x.mep", Mep("8 C, 4 O")}}, false, 0, 0, 0,
       {"The F000 line of DIR/x.mep holds more than numbers: it holds F000+ F000- [lambda], or it is the "
        "composition, written element first (Na 4, Cl 4):\n8 C, 4 O\n"}},
      {"mep, an F000 line with a comment", {{"x.mep", Mep("6400 0 # (sum Z)^2")}}, true, 14, 1, 6400, {}},
  };
  // Every check in the loop is an EXPECT, so one failing row does not stop the later rows.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    MEMData3D d;
    std::string out;
    // The actual outcome, which is compared next with the row's expectation. out is printed on a
    // mismatch so the messages can be seen.
    const bool read = ReadFirst(dir, row.files, d, out);
    EXPECT_EQ(read, row.read) << out;
    // Taken by value, so the DIR substitution changes a copy and the row keeps its text for the
    // next run.
    for (std::string message : row.messages) {
      // Each pass finds the first DIR still in the text and puts the directory path in its place.
      // A fragment naming both DIR/c.orva and DIR/x.fcf gets both replaced.
      for (std::size_t at; (at = message.find("DIR")) != std::string::npos;) message.replace(at, 3, dir.path());
      EXPECT_TRUE(Has(out, message)) << message << "\n--- in:\n" << out;
    }
    // A row with no fragments claims a quiet read. Output containing Warning, names or not used
    // fails it, which covers the group, composition and cell notices, since each of them uses one
    // of those words.
    if (row.messages.empty()) {
      EXPECT_FALSE(Has(out, "Warning") || Has(out, "names") || Has(out, "not used")) << out;
    }
    // Group and F000 are checked only when the row expects a read and the read succeeded. A
    // mismatch in the result has already been reported above.
    if (!row.read || !read) continue;
    // In MEM(I) the cell holds the Patterson group after reading.
    const UnitCell& crystal = d.condition.memIMode == 1 ? d.crystalCell : d.cell;
    // number 0 skips both group and setting. The refused rows use it, and so does a row whose
    // GemmiGroupOfHall lookup failed.
    if (row.number > 0) {
      EXPECT_EQ(crystal.number, row.number) << out;
      EXPECT_EQ(crystal.setting, row.setting) << out;
    }
    // F000 examples from the table: the quartz CIF's F_000 of 90 squares to 8100. Si 3, O 6 gives
    // 3*14 + 6*8 = 90 and agrees with it. Si 3, O 5 gives 82 electrons, so 6724 is used. A zbq K
    // F000+ F000- line of 1 10000 0 stands for 100 electrons, against NaCl's 112.
    if (row.f000 > 0) {
      // f000[0] holds F000+. The mep line C 8, O 4 gives (8*6 + 4*8)^2 = 80^2 = 6400. O2- 4 in
      // place of O 4 gives (48 + 40)^2 = 7744, O- 4 gives (48 + 36)^2 = 7056, and the two-crystal
      // row's C 4 gives 24^2 = 576.
      EXPECT_DOUBLE_EQ(d.f000[0], row.f000) << out;
    }
  }
}

// The warning about a cell that its group's operators change names the
// file the cell came from: the condition file or the zbq header of an ffo
// data set, the data set itself otherwise.
TEST_F(NamedData, TheCellWarningNamesWhereTheCellCameFrom) {
  // The ffo data set itself is not where the expected warning places the cell. In the first two
  // cases the warning must name the condition file or the zbq header instead.
  const std::string ffo = Fixture("nacl.ffo");
  // Cubic lengths for a and b but c = 5.7. The operators of F m -3 m map a onto c, so they do not
  // keep this cell, and every case must draw the warning.
  const std::string tetragonal = "5.6411 5.6411 5.7 90 90 90";
  std::string header = NaClHeader("2\nNa 4\nCl 4\n");
  // 29 is the length of '5.6411 5.6411 5.6411 90 90 90', so only the cell text changes. The header
  // keeps its group line, 225 1.
  header.replace(header.find("5.6411 5.6411 5.6411 90 90 90"), 29, tetragonal);
  std::string conditions = NaClConditions("elements 2\nNa 4\nCl 4\n");
  // The same swap in the condition file, whose group stays at the default '225 1'.
  conditions.replace(conditions.find("5.6411 5.6411 5.6411 90 90 90"), 29, tetragonal);
  // Each case gives the files to write (the first is read) and the file name that the warning must
  // give as the source of the cell.
  const struct {
    std::vector<std::pair<std::string, std::string>> files;
    std::string source;
  } cases[] = {
      {{{"c.orva", conditions}, {"x.ffo", ffo}}, "c.orva"},
      {{{"x.zbq", header}, {"x.ffo", ffo}}, "x.zbq"},
      {{{"x.fcf", CifOf(tetragonal, "_space_group_IT_number 225\n", true)}}, "x.fcf"},
  };
  // Each case reads in its own directory. The expected path uses the same dir / name join as
  // ReadFirst, so it matches the path that the reader prints.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    TempDir dir;
    MEMData3D d;
    std::string out;
    const bool read = ReadFirst(dir, c.files, d, out);
    EXPECT_TRUE(read) << out;
    // The group text is F m -3 m (225, setting 1) in all three cases. The condition file and
    // header give 225 1, and the CIF's number 225 is expected to resolve to setting 1 as well. The
    // cell text matches only because CifOf prints 5.6411 and 5.7 unchanged through %g.
    EXPECT_TRUE(Has(out, "Warning: the cell 5.6411 5.6411 5.7 90 90 90 of " + (dir / c.source) +
                             " does not have the symmetry of its space group F m -3 m (225, setting 1)"))
        << out;
  }
}

// Symbols, keywords and group names fold as ASCII folds them, whatever the
// locale: in a Turkish one, where I folds to a dotless i, SI once named no
// element, MEM(I) no mode and 'i 1 2/a 1' no group. Each fixture reads in
// the Turkish locale as it reads in C.
TEST_F(NamedData, NamesFoldAlikeInATurkishLocale) {
  // Receives the reason when no Turkish locale can be had; it is shown with the skip.
  std::string why;
  const std::optional<std::string> locpath = TurkishLocalePath(why);
  // Without such a locale the test is reported as skipped, not failed, and no case is read.
  if (!locpath) GTEST_SKIP() << why;
  // Each case is read twice and compared. number is the crystal's expected group. A positive f000
  // also requires MEM(I) mode. In the first case SI 3, O 6 must read as silicon, giving (3*14 +
  // 6*8)^2 = 90^2 = 8100.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    int number;   // the crystal's group
    double f000;  // 0: not checked
  } cases[] = {
      {"mode and elements in upper case",
       {{"c.orva", "PERFORM MEM(I)\ndata x.fcf\nELEMENTS 2\nSI 3\nO 6\n"},
        {"x.fcf", Quartz("_space_group_name_H-M_alt 'P 31 2 1'\n")}},
       152, 8100},
      {"a group name in lower case", {{"x.fcf", CifOf("5 6 7 90 100 90", "_space_group_name_H-M_alt 'i 1 2/a 1'\n")}},
       15, 0},
      {"CIF names in capitals (_SYMMETRY_EQUIV_POS_AS_XYZ)",
       {{"x.fcf", NamesInCapitals(Replaced(Quartz("", true), "_space_group_symop_operation_xyz",
                                           "_symmetry_equiv_pos_as_xyz"))}},
       152, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The results of one reading: r[0] in the locale the test started in, r[1] under the Turkish
    // locale.
    struct Reading {
      bool read;
      int memIMode, number, setting;
      double f000;
      std::string out;
    } r[2];
    // Both readings use a fresh directory and MEMData3D, so the second cannot reuse anything from
    // the first.
    for (int turkish = 0; turkish < 2; ++turkish) {
      TempDir dir;
      MEMData3D d;
      std::string out;
      bool read = false;
      if (turkish == 1) {
        // The locale object lives only within this block, so only this ReadFirst runs with it in
        // scope. The C-locale reading and all later comparisons run outside it.
        ScopedTurkishLocale locale(*locpath);
        // ASSERT_TRUE returns from the whole test on failure, so any remaining cases are not run
        // when the locale cannot be made active.
        ASSERT_TRUE(locale.active());
        read = ReadFirst(dir, c.files, d, out);
      } else {
        read = ReadFirst(dir, c.files, d, out);
      }
      // As in the table test, MEM(I) mode puts the crystal's group in crystalCell. The first case
      // reaches MEM(I) only if PERFORM MEM(I) is recognised in capitals.
      const UnitCell& crystal = d.condition.memIMode == 1 ? d.crystalCell : d.cell;
      // Everything compared afterwards is copied out here, because d, dir and out end with this
      // iteration.
      r[turkish] = {read, d.condition.memIMode, crystal.number, crystal.setting, d.f000[0], out};
    }
    // r[0] must meet the case's expectations. r[1] is then held to r[0], so a name that folds
    // differently only under the Turkish locale shows up as a mismatch below.
    EXPECT_TRUE(r[0].read) << r[0].out;
    EXPECT_EQ(r[0].number, c.number) << r[0].out;
    if (c.f000 > 0) {
      // Only the first case gives an f000. Its upper-case PERFORM MEM(I) must set memIMode to 1
      // for the F000 of 8100 to apply.
      EXPECT_EQ(r[0].memIMode, 1);
      EXPECT_DOUBLE_EQ(r[0].f000, c.f000) << r[0].out;
    }
    // The Turkish reading must match in every recorded value. f000 uses exact equality, since both
    // readings process the same files and are expected to compute the same number.
    EXPECT_EQ(r[1].read, r[0].read) << r[1].out;
    EXPECT_EQ(r[1].memIMode, r[0].memIMode) << r[1].out;
    EXPECT_EQ(r[1].number, r[0].number) << r[1].out;
    EXPECT_EQ(r[1].setting, r[0].setting) << r[1].out;
    EXPECT_EQ(r[1].f000, r[0].f000) << r[1].out;
  }
}
