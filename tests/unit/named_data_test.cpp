// What a data set names is used or refused: the space group that a CIF or
// BayMEM file names instead of (or beside) its operators, and the element
// symbols of compositions. Each small fixture is read as the program reads
// it (a condition file first when there is one) and gives the group or the
// F000 the run uses, or is refused with its message. The cell warning
// names the file that gave the cell.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "mem/input/memcondition.h"
#include "mem/memdata.h"
#include "unit/readers_fixture.h"

namespace {

using namespace readers_fixture;

class NamedData : public ReaderTest {};

// Quartz, LIST 6: F000, the cell, then NAMES, then the reflection loop.
const std::string kQuartzCell =
    "data_quartz\n_exptl_crystal_F_000 90\n_cell_length_a 4.9134(2)\n_cell_length_b 4.9134(2)\n"
    "_cell_length_c 5.4052(3)\n_cell_angle_alpha 90\n_cell_angle_beta 90\n_cell_angle_gamma 120\n";
const std::string kQuartzLoop =
    "loop_\n _space_group_symop_operation_xyz\n 'x, y, z'\n '-y, x-y, z+1/3'\n '-x+y, -x, z+2/3'\n"
    " 'x-y, -y, -z+2/3'\n '-x, -x+y, -z+1/3'\n 'y, x, -z'\n";
const std::string kReflections =
    "loop_\n _refln_index_h\n _refln_index_k\n _refln_index_l\n _refln_F_squared_meas\n"
    " _refln_F_squared_sigma\n _refln_F_calc\n _refln_phase_calc\n"
    "   1   0   0    251.28   13.68    16.04  180.0\n   1   0   1   1095.26   47.23    31.76  240.0\n"
    "   1   1   0    314.12   15.81    17.41  200.1\n   1   0   2   1277.35   57.94    35.43  120.0\n"
    "   2   0   0    320.45   16.26    17.69    0.0\n   2   1   1    292.24   16.37    17.75  130.9\n";

std::string Quartz(const std::string& names, bool loop = false) {
  return kQuartzCell + (loop ? kQuartzLoop : "") + names + kReflections;
}

// Rows that an F-centred cubic cell does not forbid.
const std::string kCubicReflections =
    "loop_\n _refln_index_h\n _refln_index_k\n _refln_index_l\n _refln_F_squared_meas\n"
    " _refln_F_squared_sigma\n _refln_F_calc\n _refln_phase_calc\n"
    "   1   1   1    251.28   13.68    16.04  180.0\n   2   2   0   1095.26   47.23    31.76    0.0\n"
    "   3   1   1    314.12   15.81    17.41  180.0\n   4   0   0   1277.35   57.94    35.43    0.0\n";

// Another cell (lengths, then angles) with the quartz rows, or the cubic
// ones.
std::string CifOf(const std::string& cell, const std::string& names, bool cubic = false) {
  float v[6];
  std::sscanf(cell.c_str(), "%f %f %f %f %f %f", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
  char text[400];
  std::snprintf(text, sizeof text,
                "data_x\n_exptl_crystal_F_000 90\n_cell_length_a %g\n_cell_length_b %g\n_cell_length_c %g\n"
                "_cell_angle_alpha %g\n_cell_angle_beta %g\n_cell_angle_gamma %g\n",
                v[0], v[1], v[2], v[3], v[4], v[5]);
  return text + names + (cubic ? kCubicReflections : kReflections);
}

const std::string kBayMEMBody =
    "title quartz\ndimension 3\ncell 4.9134 4.9134 5.4052 90 90 120\nelectrons 90\n"
    "fbegin\n1 0 0 -15.7991 0.0 0.4208\n1 0 1 -16.1743 -28.0147 0.7351\n1 1 0 -16.2782 -5.9435 0.4482\nendf\n";
const std::string kBayMEMBlocks =
    "centers\n0 0 0\nendcenters\nsymmetry\nx1 x2 x3\n-x2 x1-x2 x3+1/3\n-x1+x2 -x1 x3+2/3\nx1-x2 -x2 -x3+2/3\n"
    "-x1 -x1+x2 -x3+1/3\nx2 x1 -x3\nendsymmetry\n";

// A condition file for the NaCl ffo fixture with the element lines given.
std::string NaClConditions(const std::string& elements) {
  return "perform MEM(I)\ndata x.ffo\ncell 5.6411 5.6411 5.6411 90 90 90\nspace_group 225 1\nresolution 0.4\n" +
         elements;
}

// A zbq header for the NaCl ffo fixture with the element lines given.
std::string NaClHeader(const std::string& elements) {
  return "NaCl\n5.6411 5.6411 5.6411 90 90 90\n225 1 0 0 0\nunused\n" + elements +
         "x.ffo\n1.5406\nI\n0.001\n0.001 -2 0\n1.0\n1\n0\nunused\n1\n";
}

std::string Fixture(const std::string& name) {
  return ReadText(std::string(ORVA_SOURCE_DIR) + "/tests/fixtures/readers/" + name);
}

// The P 21/c mep fixture with another composition line.
std::string Mep(const std::string& composition) {
  std::string text = Fixture("p21c.mep");
  const std::string line = "C 8, O 4\n";
  return text.replace(text.find(line), line.size(), composition + "\n");
}

// The group number that gemmi gives the Hall symbol (the reference of
// tools/gen_named_group_reference.py).
int GemmiGroupOfHall(const std::string& hall) {
  std::ifstream in(std::string(ORVA_SOURCE_DIR) + "/tests/data/symmetry/named_groups.txt");
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, '|');) f.push_back(field);
    if (f.size() == 9 && f[0] == "gemmi" && f[7] == hall) return std::stoi(f[1]);
  }
  ADD_FAILURE() << "gemmi gives no group the Hall symbol " << hall;
  return 0;
}

// Writes the files into dir and reads the first as the program does: a
// condition file with its data set, or a data set or header alone.
bool ReadFirst(const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& files, MEMData3D& d,
               std::string& out) {
  for (const auto& f : files) dir.Write(f.first, f.second);
  const std::string path = dir / files[0].first;
  d.condition.resolution = 0.3;
  if (FileTypeOf(path) == kFileOrva)
    return Captured(out, [&] { return d.condition.ReadConditionFile(path, d) && d.ReadData(); });
  return Read(d, path, FileTypeOf(path), &out);
}

struct Row {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // written in the directory; the first is read
  bool read;
  int number, setting;                // the group used, when read (0: not checked)
  double f000;                        // F000+ after reading, when above 0
  std::vector<std::string> messages;  // printed, DIR standing for the directory; none: no warning
};

}  // namespace

TEST_F(NamedData, GroupsAndCompositionsAreUsedOrRefused) {
  const std::string ffo = Fixture("nacl.ffo");
  const std::string p31 = "P 31 2 1 (152, setting 1)";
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
      {"Hall symbol alone that the database lacks", {{"x.fcf", Quartz("_space_group_name_Hall 'P 31 2x'\n")}}, false,
       0, 0, 0, {"_space_group_name_Hall 'P 31 2x' of DIR/x.fcf names no space group of the database"}},
      {"symbol and number disagree",
       {{"x.fcf", Quartz("_space_group_name_H-M_alt 'P 31 2 1'\n_space_group_IT_number 154\n")}}, false, 0, 0, 0,
       {"The space-group items of DIR/x.fcf disagree: _space_group_name_H-M_alt 'P 31 2 1' names P 31 2 1 (152), "
        "_space_group_IT_number 154 names P 32 2 1 (154); the space group can be given by space_group in the "
        "condition file.\n"}},
      {"disagreeing items give way to the conditions",
       {{"c.orva", "data x.fcf\nspace_group 152 1\nresolution 0.3\n"},
        {"x.fcf", Quartz("_space_group_name_H-M_alt 'P 31 2 1'\n_space_group_IT_number 154\n")}},
       true, 152, 1, 0,
       {"DIR/x.fcf names its space group by _space_group_name_H-M_alt 'P 31 2 1'; the space group of DIR/c.orva, " +
        p31 + ", is used.\n"}},
      // A powder CIF of one phase's rows beside two phase blocks: the
      // conditions give the cell and group, a composition F000.
      {"powder loop beside two phase blocks, with the conditions' cell and group",
       {{"c.orva", "perform MEM(I)\ndata x.fcf\ncell 5.1783 5.1783 9.6547 90 90 120\nspace_group 190 1\nelements 3\n"
                   "Li 2\nGa 2\nN 2\n"},
        {"x.fcf", WithoutLines(Fixture("powder_phases.fcf"), " 2   ")}},
       true, 190, 1, 0, {"DIR/x.fcf holds 5 data blocks (publ, overall, phase_1, phase_2 and histogram): block "
                         "histogram, which holds the reflections, is read.\n"}},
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
      {"two origin choices, neither named",
       {{"x.fcf", CifOf("8 8 8 90 90 90", "_space_group_name_H-M_alt 'Fd-3m'\n", true)}},
       true, 227, 2, 0,
       {"F d -3 m (227) has two origin choices and _space_group_name_H-M_alt 'Fd-3m' does not say which: origin "
        "choice 2 is taken"}},
      {"origin choice 1 named",
       {{"x.fcf", CifOf("8 8 8 90 90 90", "_space_group_name_H-M_alt 'F d -3 m :1'\n", true)}}, true, 227, 1, 0, {}},
      {"R group on rhombohedral axes", {{"x.fcf", CifOf("5 5 5 80 80 80", "_space_group_name_H-M_alt 'R -3 m'\n")}},
       true, 166, 2, 0, {}},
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
      // ---- zbq headers
      {"zbq header with an ion", {{"x.zbq", NaClHeader("2\nNa1+ 4\nCl 4\n")}, {"x.ffo", ffo}}, true, 225, 1, 11664,
       {}},
      {"zbq header with an unknown symbol", {{"x.zbq", NaClHeader("2\nNq 4\nCl 4\n")}, {"x.ffo", ffo}}, false, 0, 0,
       0,
       {"Line 6 of DIR/x.zbq, element 1 of the 2 that it lists: the element symbol \"Nq\" is not in the element table "
        "(elements.ini):\nNq 4\n"}},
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
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    MEMData3D d;
    std::string out;
    const bool read = ReadFirst(dir, row.files, d, out);
    EXPECT_EQ(read, row.read) << out;
    for (std::string message : row.messages) {
      for (std::size_t at; (at = message.find("DIR")) != std::string::npos;) message.replace(at, 3, dir.path());
      EXPECT_TRUE(Has(out, message)) << message << "\n--- in:\n" << out;
    }
    if (row.messages.empty()) {
      EXPECT_FALSE(Has(out, "Warning") || Has(out, "names")) << out;
    }
    if (!row.read || !read) continue;
    // In MEM(I) the cell holds the Patterson group after reading.
    const UnitCell& crystal = d.condition.memIMode == 1 ? d.crystalCell : d.cell;
    if (row.number > 0) {
      EXPECT_EQ(crystal.number, row.number) << out;
      EXPECT_EQ(crystal.setting, row.setting) << out;
    }
    if (row.f000 > 0) {
      EXPECT_DOUBLE_EQ(d.f000[0], row.f000) << out;
    }
  }
}

// The warning about a cell that its group's operators change names the
// file the cell came from: the condition file or the zbq header of an ffo
// data set, the data set itself otherwise.
TEST_F(NamedData, TheCellWarningNamesWhereTheCellCameFrom) {
  const std::string ffo = Fixture("nacl.ffo");
  const std::string tetragonal = "5.6411 5.6411 5.7 90 90 90";
  std::string header = NaClHeader("2\nNa 4\nCl 4\n");
  header.replace(header.find("5.6411 5.6411 5.6411 90 90 90"), 29, tetragonal);
  std::string conditions = NaClConditions("elements 2\nNa 4\nCl 4\n");
  conditions.replace(conditions.find("5.6411 5.6411 5.6411 90 90 90"), 29, tetragonal);
  const struct {
    std::vector<std::pair<std::string, std::string>> files;
    std::string source;
  } cases[] = {
      {{{"c.orva", conditions}, {"x.ffo", ffo}}, "c.orva"},
      {{{"x.zbq", header}, {"x.ffo", ffo}}, "x.zbq"},
      {{{"x.fcf", CifOf(tetragonal, "_space_group_IT_number 225\n", true)}}, "x.fcf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    TempDir dir;
    MEMData3D d;
    std::string out;
    const bool read = ReadFirst(dir, c.files, d, out);
    EXPECT_TRUE(read) << out;
    EXPECT_TRUE(Has(out, "Warning: the cell 5.6411 5.6411 5.7 90 90 90 of " + (dir / c.source) +
                             " does not have the symmetry of its space group F m -3 m (225, setting 1)"))
        << out;
  }
}
