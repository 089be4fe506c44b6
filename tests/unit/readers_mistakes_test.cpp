// Ordinary mistakes and ordinary real files that once read wrong without a
// word: each case is read through the dispatch and either keeps what it
// should, with the message expected, or fails with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crystal/element.h"
#include "mem/input/readers.h"
#include "mem/memdata.h"
#include "unit/readers_fixture.h"

namespace {

using namespace readers_fixture;

class Mistakes : public ReaderTest {};

// The observed reflections of the data, sorted.
std::vector<Hkl> Observed(const MEMData& d) {
  std::vector<Hkl> out;
  for (int i = d.nForbidden; i < d.nForbidden + d.ObservedCount(); ++i) out.push_back(Indices(R(d, i)));
  std::sort(out.begin(), out.end());
  return out;
}

const char* const kBom = "\xEF\xBB\xBF";

// The example of a hand-made hkl file: line 2 is short of the fixed columns.
const std::string kHkl =
    "   1   0   0  100.00    1.00\n"
    "   0   1   0  90.0 1.0\n"
    "   0   0   1  120.00    1.00\n"
    "   1   1   0  110.00    1.00\n"
    "   1   0   1  130.00    1.00\n"
    "   0   0   0    0.00    0.00\n";
const std::string kFfo100 = "  1  0  0   1.0  100.0  0.0  0.0  0.0  0.0  9.0\n";
const std::string kFfo =
    kFfo100 + "  0  1  0   1.0   90.0  0.0  0.0  0.0  9.0\n  0  0  1   1.0  120.0  0.0  0.0  0.0  0.0  9.0\n";

// A SHELXL fcf as it quotes its res file: text fields between items, in a
// loop's header and among its rows, holding cell lines, loop_ and data_.
const std::string kField = ";\nREM _cell_length_a 50\nloop_\ndata_other\n_cell_angle_gamma 120\n;\n";
const std::string kCifHead =
    "data_x\n_exptl_crystal_F_000 60\n"
    "loop_\n _space_group_symop_operation_xyz\n 'x, y, z'\n '-x, -y, -z'\n";
const std::string kCifCell =
    "_cell_length_a 5\n_cell_length_b 6\n_cell_length_c 7\n"
    "_cell_angle_alpha 90\n_cell_angle_beta 90\n_cell_angle_gamma 90\n";
const std::string kCifLoop =
    "loop_\n _refln_index_h\n _refln_index_k\n _refln_index_l\n _refln_F_squared_meas\n";
const std::string kCifLoopEnd = " _refln_F_squared_sigma\n _refln_F_calc\n _refln_phase_calc\n";
const std::string kCifRows = " 1 0 0 100 1 10 0\n 0 1 0 100 1 10 0\n";
const std::string kCifLastRow = " 0 0 1 100 1 10 0\n";

const std::string kBayMEM =
    "dimension 3\ncell 5 6 7 90 90 90\nspacegroup P-1\ncenters\n0 0 0\nendcenters\n"
    "symmetry\nx1 x2 x3\n-x1 -x2 -x3\nendsymmetry\nelectrons 60\n"
    "fbegin\n1 0 0 10.0 0.0 0.5\n0 1 0 8.0 0.0 0.5\nendf\n";

struct Case {
  const char* name;
  std::string file;     // its extension gives the format
  std::string text;
  bool conditionCell;   // the conditions give the cell, group and composition
  bool read;            // the reading succeeds
  std::string message;  // printed by the reading
  std::vector<Hkl> kept;
  float a;              // the cell's a after reading, when read
  std::string title;    // the title after reading, when not empty
};

}  // namespace

TEST_F(Mistakes, DataSetsSayWhatTheyCouldNotRead) {
  const Hkl h100{1, 0, 0}, h010{0, 1, 0}, h001{0, 0, 1}, h110{1, 1, 0}, h101{1, 0, 1};
  const std::vector<Case> cases = {
      // hkl: a line that does not scan is skipped and counted; the rest stays.
      {"hkl short line", "x.hkl", kHkl, true, true,
       "1 reflection lines could not be read and were skipped; the first, line 2, reads:\n   0   1   0  90.0 1.0\n",
       {h001, h100, h101, h110}, 5.0f, ""},
      {"hkl with a byte-order mark", "x.hkl", kBom + kHkl.substr(0, 29) + kHkl.substr(52), true, true, "",
       {h001, h100, h101, h110}, 5.0f, ""},
      {"hkl in free format", "x.hkl", "1 0 0 100.0 1.0\n0 1 0 90.0 1.0\n", true, false,
       "No line of DIR/x.hkl reads as a reflection: hkl lines are fixed-column (3I4, 2F8: h, k, l in columns 1-12, "
       "I in 13-20, sigma in 21-28). Its first line, line 1, reads:\n1 0 0 100.0 1.0\n",
       {}, 0.0f, ""},
      {"hkl without a cell", "x.hkl", kHkl, false, false,
       "No cell is given for DIR/x.hkl: hkl and ffo data take it from the condition file (cell a b c alpha beta "
       "gamma) or from a zbq header.\n",
       {}, 0.0f, ""},
      // ffo: the same rule.
      {"ffo short line", "x.ffo", kFfo, true, true,
       "1 reflection lines could not be read and were skipped; the first, line 2, reads:\n"
       "  0  1  0   1.0   90.0  0.0  0.0  0.0  9.0\n",
       {h001, h100}, 5.0f, ""},
      {"ffo with a byte-order mark", "x.ffo", kBom + kFfo100, true, true, "", {h100}, 5.0f, ""},
      {"ffo of hkl lines", "x.ffo", kHkl, true, false,
       "No line of DIR/x.ffo reads as a reflection: an ffo line holds h k l and seven numbers. Its first line, "
       "line 1, reads:\n   1   0   0  100.00    1.00\n",
       {}, 0.0f, ""},
      // CIF: a text field is passed over whole wherever it stands.
      {"CIF text fields", "x.fcf",
       kCifHead + kCifCell + kField + kCifLoop + kField + kCifLoopEnd + kCifRows + kField + kCifLastRow + kField,
       false, true, "", {h001, h010, h100}, 5.0f, ""},
      {"CIF text field not closed", "x.fcf", kCifHead + kCifCell + kCifLoop + kCifLoopEnd + kCifRows + ";\nA\n",
       false, true, "The text field that begins at line 23 of DIR/x.fcf is not closed", {h010, h100}, 5.0f, ""},
      {"CIF without a cell", "x.fcf", kCifHead + kCifLoop + kCifLoopEnd + kCifRows, false, false,
       "DIR/x.fcf gives no _cell_length_a, _cell_length_b, _cell_length_c, _cell_angle_alpha, _cell_angle_beta, "
       "_cell_angle_gamma, without which it has no cell.\n",
       {}, 0.0f, ""},
      {"CIF without an angle", "x.fcf", kCifHead + kCifCell.substr(0, kCifCell.find("_cell_angle_beta")) + kCifLoop +
       kCifLoopEnd + kCifRows, false, false,
       "DIR/x.fcf gives no _cell_angle_beta, _cell_angle_gamma, without which it has no cell.\n", {}, 0.0f, ""},
      {"CIF cell from the conditions", "x.fcf", kCifHead + kCifLoop + kCifLoopEnd + kCifRows, true, true, "",
       {h010, h100}, 5.0f, ""},
      {"CIF with a byte-order mark", "x.fcf", kBom + kCifHead + kCifCell + kCifLoop + kCifLoopEnd + kCifRows, false,
       true, "", {h010, h100}, 5.0f, ""},
      // BayMEM: keywords are the first words of their lines, in any case.
      {"BayMEM keywords are words", "x.BayMEM",
       "title alpha quartz\noutputfile quartz_cell.m81\nderivesymmetry yes\nCELL 5 6 7 90 90 90\n" + kBayMEM, false,
       true, "", {h010, h100}, 5.0f, "alpha quartz"},
      {"BayMEM without a cell", "x.BayMEM", "title t\n" + kBayMEM.substr(0, 12) + kBayMEM.substr(32), false, false,
       "DIR/x.BayMEM gives no cell (a b c alpha beta gamma).\n", {}, 0.0f, ""},
      {"BayMEM with a byte-order mark", "x.BayMEM", kBom + ("title t\n" + kBayMEM), false, true, "", {h010, h100},
       5.0f, "t"},
      // mem: the mark is not part of the title.
      {"mem with a byte-order mark", "x.mem",
       kBom + std::string("title\n5 6 7 90 90 90\nx\n1 1 8 8 8\n60 0\n1\n1 0 0 3 0 0.5\n0\n0\n"), false, true, "",
       {h100}, 5.0f, "title"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MEMData3D d;
    if (c.conditionCell) {
      ASSERT_TRUE(d.cell.SetCellParameters(5.0f, 6.0f, 7.0f, 90.0f, 90.0f, 90.0f));
      LoadElementTable();
      ASSERT_TRUE(AddCompositionEntry(d, "C 4"));
    }
    for (int& n : d.grid) n = 16;
    const std::string path = Write(c.file, c.text);
    std::string out;
    const bool read = Read(d, path, FileTypeOf(path), &out);
    EXPECT_EQ(read, c.read) << out;
    std::string message = c.message;
    if (message.find("DIR") != std::string::npos) message.replace(message.find("DIR"), 3, dir_.path());
    if (message.empty()) {
      EXPECT_FALSE(Has(out, "skipped") || Has(out, "not closed")) << out;
    } else {
      EXPECT_TRUE(Has(out, message)) << out;
    }
    if (!read) continue;
    EXPECT_EQ(Observed(d), c.kept);
    EXPECT_FLOAT_EQ(d.cell.a, c.a);
    if (!c.title.empty()) {
      EXPECT_STREQ(d.title, c.title.c_str());
    }
  }
}
