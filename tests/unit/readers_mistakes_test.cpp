// Ordinary mistakes and ordinary real files that once read wrong without a
// word: each case is read through the dispatch and either keeps what it
// should, with the message expected, or fails with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/temp_dir.h"
#include "crystal/element.h"
#include "crystal/spacegroup.h"
#include "crystal/unitcell.h"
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

// The reading's message was printed (DIR stands for the test's directory),
// or, when it is empty, none of the quiet words.
void ExpectMessage(const std::string& out, std::string message, const std::string& dir,
                   std::initializer_list<const char*> quiet) {
  if (message.find("DIR") != std::string::npos) message.replace(message.find("DIR"), 3, dir);
  if (!message.empty()) {
    EXPECT_TRUE(Has(out, message)) << out;
    return;
  }
  for (const char* word : quiet) EXPECT_FALSE(Has(out, word)) << out;
}

std::string Fixture(const std::string& name) {
  return ReadText(std::string(ORVA_SOURCE_DIR) + "/tests/fixtures/readers/" + name);
}

// The example of a hand-made hkl file: line 2 is short of the fixed columns.
const std::string kHkl =
    "   1   0   0  100.00    1.00\n"
    "   0   1   0  90.0 1.0\n"
    "   0   0   1  120.00    1.00\n"
    "   1   1   0  110.00    1.00\n"
    "   1   0   1  130.00    1.00\n"
    "   0   0   0    0.00    0.00\n";
const std::string kFfo =
    "  1  0  0   1.0  100.0  0.0  0.0  0.0  0.0  9.0\n"
    "  0  1  0   1.0   90.0  0.0  0.0  0.0  9.0\n"
    "  0  0  1   1.0  120.0  0.0  0.0  0.0  0.0  9.0\n";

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
  double deltaD = 0.0;  // delta_d of the conditions
  bool memI = false;    // MEM(I) mode
};

}  // namespace

TEST_F(Mistakes, DataSetsSayWhatTheyCouldNotRead) {
  const Hkl h100{1, 0, 0}, h010{0, 1, 0}, h001{0, 0, 1}, h110{1, 1, 0}, h101{1, 0, 1};
  const std::vector<Case> cases = {
      // hkl: a line that does not scan is skipped and counted; the rest stays.
      // The fixtures begin with a byte-order mark, which is no text.
      {"hkl with a byte-order mark", "x.hkl", Fixture("bom.hkl"), true, true,
       "1 reflection lines could not be read and were skipped; the first, line 2, reads:\n   0   1   0  90.0 1.0\n",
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
      {"ffo with a byte-order mark", "x.ffo", Fixture("bom.ffo"), true, true,
       "1 reflection lines could not be read and were skipped; the first, line 2, reads:\n", {h001, h100}, 5.0f, ""},
      {"ffo of hkl lines", "x.ffo", kHkl, true, false,
       "No line of DIR/x.ffo reads as a reflection: an ffo line holds h k l and seven numbers. Its first line, "
       "line 1, reads:\n   1   0   0  100.00    1.00\n",
       {}, 0.0f, ""},
      // CIF: a text field is passed over whole wherever it stands: the
      // fixture quotes a res file with cell lines, loop_ and data_ between
      // items, in a loop's header and among its rows.
      {"CIF text fields of SHELXL", "x.fcf", Fixture("text_fields.fcf"), false, true, "", {h001, h010, h100}, 5.0f,
       ""},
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
      // CIF: rows of a loop of fewer than seven columns that hold a word for
      // each; a row wrapped over two lines is not read, though its first
      // line holds every value the row needs.
      {"CIF loop of five columns", "x.fcf",
       kCifHead + kCifCell + kCifLoop + " _refln_F_squared_sigma\n 1 0 0 100 1\n 0 1 0 100 1\n", false, true, "",
       {h010, h100}, 5.0f, "", 0.0, true},
      {"CIF loop of six columns with a wrapped row", "x.fcf",
       kCifHead + kCifCell + kCifLoop + " _refln_F_squared_sigma\n _refln_observed_status\n 1 0 0 100 1 o\n"
       " 0 1 0 100 1 o\n 0 0 1 100 1\n o\n",
       false, true, "2 reflection lines could not be read and were skipped; the first, line 22, reads:\n 0 0 1 100 1\n",
       {h010, h100}, 5.0f, "", 0.0, true},
      // CIF: rows end at a line that begins with a tag or a reserved word,
      // not at one that holds data_ or loop_ in a comment.
      {"CIF rows with data_ and loop_ in comments", "x.fcf",
       kCifHead + kCifCell + kCifLoop + kCifLoopEnd + " 1 0 0 100 1 10 0 # data_ of run 2\n 0 1 0 100 1 10 0 # loop_\n",
       false, true, "", {h010, h100}, 5.0f, ""},
      // CIF: a loop of F^2 without its uncertainty, as powder refinements
      // write it, is refused naming the block and the column.
      {"CIF powder loop without a sigma column", "x.fcf",
       WithoutLines(Fixture("powder_phases.fcf"), " _refln_F_squared_sigma"), false, false,
       "The reflection loop of DIR/x.fcf (block histogram) gives _refln_F_squared_meas but not its uncertainty, "
       "_refln_F_squared_sigma, by which each reflection is weighted in the fit: add the column (user guide, "
       "\"Several data blocks and powder CIFs\").\n",
       {}, 0.0f, ""},
      {"CIF loop of F without its sigma", "x.fcf",
       kCifHead + kCifCell + "loop_\n _refln_index_h\n _refln_index_k\n _refln_index_l\n _refln_F_meas\n"
       " _refln_A_calc\n _refln_B_calc\n 1 0 0 10 10 0\n",
       false, false,
       "The reflection loop of DIR/x.fcf (block x) gives _refln_F_meas but not its uncertainty, _refln_F_sigma (or "
       "_refln_F_meas_sigma), by which each reflection is weighted in the fit.\n",
       {}, 0.0f, ""},
      // CIF: reflections only in a quoted hkl file are not read, which is
      // said with the way on; a CIF name is no type of its own.
      {"CIF with its reflections in _shelx_hkl_file", "x.fcf",
       kCifHead + kCifCell + "_shelx_hkl_file\n;\n   1   0   0  100.00    1.00\n   0   0   0    0.00    0.00\n;\n",
       false, false,
       "DIR/x.fcf has no reflection loop (_refln_index_h, _refln_index_k, _refln_index_l, ...): its reflections "
       "stand in the text field _shelx_hkl_file (line 13), which is not read. Write the field's lines to an .hkl file "
       "and name it in a condition file with the cell, space group and elements (user guide, \"Reflections in a CIF "
       "text field\").\n",
       {}, 0.0f, ""},
      {"CIF without a reflection loop", "x.fcf", kCifHead + kCifCell, false, false,
       "DIR/x.fcf has no reflection loop (_refln_index_h, _refln_index_k, _refln_index_l, ...).\n", {}, 0.0f, ""},
      {"CIF named .cif", "x.cif", kCifHead + kCifCell + kCifLoop + kCifLoopEnd + kCifRows, false, false,
       "CIF reflection files are read as .fcf: name a copy DIR/x.fcf (its reflections must stand in a _refln_ "
       "loop).\n",
       {}, 0.0f, ""},
      // ... also where it quotes its hkl file too.
      {"CIF named .cif with a reflection loop and _shelx_hkl_file", "x.cif",
       kCifHead + kCifCell + "_shelx_hkl_file\n;\n   1   0   0  100.00    1.00\n;\n" + kCifLoop + kCifLoopEnd +
           kCifRows,
       false, false,
       "CIF reflection files are read as .fcf: name a copy DIR/x.fcf (its reflections must stand in a _refln_ "
       "loop).\n",
       {}, 0.0f, ""},
      {"CIF named .cif with its reflections in _shelx_hkl_file", "x.cif",
       kCifHead + kCifCell + "_shelx_hkl_file\n;\n   1   0   0  100.00    1.00\n;\n", false, false,
       "DIR/x.cif holds its reflections in the text field _shelx_hkl_file (line 13), not in a _refln_ loop: write "
       "the field's lines to an .hkl file and name it in a condition file with the cell, space group and elements "
       "(user guide, \"Reflections in a CIF text field\").\n",
       {}, 0.0f, ""},
      // CIF: one data block is read, that of the reflections. Items it
      // lacks come from the one other block that gives them all, or from
      // the conditions; never a cell of one block with another's symmetry.
      // The second block's P 1 21/c 1 would drop h0l with l odd.
      {"CIF with a second block appended", "x.fcf", Fixture("two_blocks.fcf"), false, true,
       "DIR/x.fcf holds 2 data blocks (pnma and other): block pnma, which holds the reflections, is read.\n",
       {{0, 1, 1}, {0, 2, 0}, {1, 0, 1}, {1, 1, 1}, {2, 0, 0}, {2, 0, 1}, {2, 1, 0}, {2, 1, 1}, {2, 2, 0}, {3, 0, 1},
        {3, 1, 1}, {4, 0, 0}},
       11.68f, ""},
      // Block headers, loop_ and data names in any case: the appended block
      // in capitals once ran the reflections in its cell and group.
      {"CIF with a second block appended, headers in capitals", "x.fcf",
       Replaced(Replaced(Fixture("two_blocks.fcf"), "data_pnma", "DATA_pnma"), "data_other", "Data_other"), false,
       true, "DIR/x.fcf holds 2 data blocks (pnma and other): block pnma, which holds the reflections, is read.\n",
       {{0, 1, 1}, {0, 2, 0}, {1, 0, 1}, {1, 1, 1}, {2, 0, 0}, {2, 0, 1}, {2, 1, 0}, {2, 1, 1}, {2, 2, 0}, {3, 0, 1},
        {3, 1, 1}, {4, 0, 0}},
       11.68f, ""},
      {"CIF with every name in capitals", "x.fcf", NamesInCapitals(Fixture("two_blocks.fcf")), false, true,
       "DIR/x.fcf holds 2 data blocks (PNMA and OTHER): block PNMA, which holds the reflections, is read.\n",
       {{0, 1, 1}, {0, 2, 0}, {1, 0, 1}, {1, 1, 1}, {2, 0, 0}, {2, 0, 1}, {2, 1, 0}, {2, 1, 1}, {2, 2, 0}, {3, 0, 1},
        {3, 1, 1}, {4, 0, 0}},
       11.68f, ""},
      // A block of the reflections that gives its cell takes symmetry and
      // F000 from another block only when that one gives the same cell,
      // within three combined uncertainties and the rounding of the values.
      {"CIF reflection block beside another crystal's block", "x.fcf", Fixture("two_crystals.fcf"), false, false,
       "The reflections of DIR/x.fcf stand in block pnma, which gives no symmetry or F000; block other gives them, "
       "but for another crystal: its cell 10 11 12 90 100 90 is not the cell 11.68 6.85 5.32 90 90 90 of block pnma "
       "within three combined standard uncertainties and the rounding of the values. Write block pnma with the items "
       "of its own crystal to a file of its own.\n",
       {}, 0.0f, ""},
      {"CIF reflection block beside its structure's block", "x.fcf", Fixture("structure_block.fcf"), false, true,
       "DIR/x.fcf holds 2 data blocks (structure and pnma): block pnma, which holds the reflections, is read, with "
       "the symmetry and F000 of block structure, the only other block that gives them.\n",
       {{0, 1, 1}, {0, 2, 0}, {1, 0, 1}, {1, 1, 1}, {2, 0, 0}, {2, 0, 1}, {2, 1, 0}, {2, 1, 1}, {2, 2, 0}, {3, 0, 1},
        {3, 1, 1}, {4, 0, 0}},
       11.68f, ""},
      // 11.6832(4) is 11.68 rounded, but not 11.6800: 8 uncertainties apart.
      {"CIF reflection block with more digits than its structure's cell allows", "x.fcf",
       Replaced(Fixture("structure_block.fcf"), "_cell_length_a 11.68\n", "_cell_length_a 11.6800\n"),
       false, false,
       "The reflections of DIR/x.fcf stand in block pnma, which gives no symmetry or F000; block structure gives "
       "them, but for another crystal: its cell 11.6832 6.8497 5.3201 90 90 90 is not the cell 11.68 6.85 5.32 90 90 "
       "90 of block pnma within three combined standard uncertainties",
       {}, 0.0f, ""},
      {"CIF reflection block beside a block of symmetry without a cell", "x.fcf",
       Replaced(Fixture("structure_block.fcf"),
                "_cell_length_a 11.6832(4)\n_cell_length_b 6.8497(3)\n_cell_length_c 5.3201(2)\n_cell_angle_alpha 90\n"
                "_cell_angle_beta 90\n_cell_angle_gamma 90\n_space",
                "_space"),
       false, false,
       "block structure gives them, but for another crystal: it gives no cell to compare with the cell 11.68 6.85 "
       "5.32 90 90 90 of block pnma within",
       {}, 0.0f, ""},
      {"CIF powder loop of two phases", "x.fcf", Fixture("powder_phases.fcf"), false, false,
       "The reflection loop of DIR/x.fcf (block histogram) holds the reflections of 2 phases (_pd_refln_phase_id 1: "
       "13 rows, 2: 3 rows), and one density is fitted to one phase. Write the block of one phase and the loop with "
       "that phase's rows alone to a file of its own (user guide, \"Several data blocks and powder CIFs\").\n",
       {}, 0.0f, ""},
      {"CIF powder loop of one phase beside two phase blocks", "x.fcf",
       WithoutLines(Fixture("powder_phases.fcf"), " 2   "), false, false,
       "The reflections of DIR/x.fcf stand in block histogram, which gives no cell, symmetry or F000; 2 other blocks "
       "give them (cell: phase_1 and phase_2; symmetry: phase_1 and phase_2; F000: phase_1 and phase_2), and items "
       "are taken from another block only when one block alone gives them all, so that one phase's cell is never "
       "used with another's symmetry: write block histogram with the items of its own phase to a file of its own.\n",
       {}, 0.0f, ""},
      {"CIF powder loop of one phase and its block", "x.fcf",
       WithoutBlock(WithoutLines(Fixture("powder_phases.fcf"), " 2   "), "phase_2"), false, true,
       "DIR/x.fcf holds 4 data blocks (publ, overall, phase_1 and histogram): block histogram, which holds the "
       "reflections, is read, with the cell, symmetry and F000 of block phase_1, the only other block that gives "
       "them.\n",
       {{0, 0, 2}, {0, 0, 4}, {1, 0, 0}, {1, 0, 1}, {1, 0, 2}, {1, 0, 3}, {1, 0, 4}, {1, 1, 0}, {1, 1, 2}, {2, 0, 0},
        {2, 0, 1}, {2, 0, 2}, {2, 0, 3}},
       5.1783f, ""},
      {"CIF blocks of a cell and of a symmetry", "x.fcf",
       "data_c\n" + kCifCell + kCifHead.substr(kCifHead.find("loop_")).insert(0, "data_s\n") +
           "data_x\n_exptl_crystal_F_000 60\n" + kCifLoop + kCifLoopEnd + kCifRows,
       false, false,
       "The reflections of DIR/x.fcf stand in block x, which gives no cell or symmetry; 2 other blocks give them "
       "(cell: c; symmetry: s), and items are taken from another block only when one block alone gives them all, "
       "so that one phase's cell is never used with another's symmetry: give cell and space_group in a condition "
       "file, or write block x with the items of its own phase to a file of its own.\n",
       {}, 0.0f, ""},
      {"CIF block of a symmetry beside the conditions' cell", "x.fcf",
       "data_c\n" + kCifCell + kCifHead.substr(kCifHead.find("loop_")).insert(0, "data_s\n") +
           "data_x\n_exptl_crystal_F_000 60\n" + kCifLoop + kCifLoopEnd + kCifRows,
       true, true,
       "DIR/x.fcf holds 3 data blocks (c, s and x): block x, which holds the reflections, is read, with the symmetry "
       "of block s, the only other block that gives it.\n",
       {h010, h100}, 5.0f, ""},
      {"CIF with reflection loops in two blocks", "x.fcf",
       kCifHead + kCifCell + kCifLoop + kCifLoopEnd + kCifRows + "data_y\n" + kCifLoop + kCifLoopEnd + kCifRows,
       false, false,
       "DIR/x.fcf holds reflection loops in 2 data blocks (x and y): one data set is read from one block. Write the "
       "block to be analysed to a file of its own.\n",
       {}, 0.0f, ""},
      // MEM(F): a reflection and its mate are one Fourier coefficient.
      {"CIF with Friedel mates in P 1", "x.fcf",
       "data_x\n_exptl_crystal_F_000 60\nloop_\n _space_group_symop_operation_xyz\n 'x, y, z'\n" + kCifCell +
           kCifLoop + kCifLoopEnd + " 1 1 1 100 1 10 30\n -1 -1 -1 100 1 10 -30\n 1 0 0 100 1 10 0\n",
       false, true,
       "1 reflections of the data set are the Friedel mate of one listed before them (-h, or an equivalent of -h in "
       "P 1): F(-h) is the complex conjugate of F(h), so the two are one Fourier coefficient of the density, and "
       "merged data for MEM(F) list each pair once. They are kept as read and fitted as two. The first:\n  -1 -1 -1 "
       "is the mate of 1 1 1\n",
       {{-1, -1, -1}, h100, {1, 1, 1}}, 5.0f, ""},
      // Groups of equal d: in P 1 the mates 1 1 1 and -1 -1 -1 are one
      // reflection, 1 -1 1 of the same d is another; 2 0 0 and -2 0 0 are
      // one too.
      {"hkl groups of equal d that join different reflections", "x.hkl",
       "   1   1   1  100.00    1.00\n   2   0   0   90.00    1.00\n  -1  -1  -1  102.00    1.00\n"
       "   1  -1   1   80.00    1.00\n  -2   0   0   91.00    1.00\n   0   0   1  120.00    1.00\n",
       true, true,
       "1 of 2 groups of equal d join reflections that are not symmetry-equivalent, fitted as one mean; 1 "
       "reflections are not equivalent to the first of their group. For unmerged single-crystal data see the user "
       "guide on delta_d. The first:\n  1 1 1, 1 -1 1 (d 3.36744-3.36744 A)\n",
       {{-2, 0, 0}, {-1, -1, -1}, h001, {1, -1, 1}, {1, 1, 1}, {2, 0, 0}}, 5.0f, "", 1.0e-4},
      // BayMEM: keywords are the first words of their lines, in any case.
      {"BayMEM keywords are words", "x.BayMEM", Fixture("words.BayMEM"), false, true, "", {h010, h100}, 5.0f,
       "alpha quartz"},
      {"BayMEM without a cell", "x.BayMEM", "title t\n" + kBayMEM.substr(0, 12) + kBayMEM.substr(32), false, false,
       "DIR/x.BayMEM gives no cell (a b c alpha beta gamma).\n", {}, 0.0f, ""},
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
      Composition carbon;
      ASSERT_TRUE(ReadComposition(carbon, "C 4", "test", true));
      UseComposition(d, carbon, "test");
    }
    for (int& n : d.grid) n = 16;
    d.condition.deltaD = c.deltaD;
    d.condition.memIMode = c.memI ? 1 : 0;
    const std::string path = Write(c.file, c.text);
    std::string out;
    const bool read = Read(d, path, FileTypeOf(path), &out);
    EXPECT_EQ(read, c.read) << out;
    ExpectMessage(out, c.message, dir_.path(), {"skipped", "not closed"});
    if (!read) continue;
    EXPECT_EQ(Observed(d), c.kept);
    EXPECT_FLOAT_EQ(d.cell.a, c.a);
    if (!c.title.empty()) {
      EXPECT_STREQ(d.title, c.title.c_str());
    }
  }
}

namespace {

// A mem data set (MEM(F), F000 60) with the given cell, group line and
// isolated reflections, one "h k l" each.
std::string MemSet(const std::string& cell, const std::string& group, const std::vector<std::string>& hkl) {
  std::string text = "title\n" + cell + "\nx\n" + group + "\n60 0\n" + std::to_string(hkl.size()) + "\n";
  for (const std::string& h : hkl) text += h + " 3 0 0.5\n";
  return text + "0\n0\n";
}

}  // namespace

// Data sets that contradict themselves are read as they are, with a word:
// repeated reflections (the same indices or an equivalent), a cell that its
// group's operators do not keep, a group that the database has not, a
// setting that selects a magnetic group.
TEST_F(Mistakes, DataSetsThatContradictThemselvesAreReported) {
  const std::string cubic = "5.64 5.64 5.64 90 90 90";
  struct Contradiction {
    const char* name;
    std::string text;
    std::string message;  // empty: no warning, no repeat
    int kept;              // the data reflections
  };
  const std::vector<Contradiction> cases = {
      {"repeats in P 21/c", MemSet("5 6 7 90 100 90", "14 1 8 8 8", {"1 1 1", "-1 1 -1", "2 0 0", "1 1 1", "1 -1 1"}),
       "3 reflections of the data set repeat one listed before them (the same indices, or an equivalent in P 1 21/c "
       "1); merged data list each reflection once. They are kept as read. The first:\n  -1 1 -1 repeats 1 1 1\n"
       "  1 1 1 repeats 1 1 1\n  1 -1 1 repeats 1 1 1\n",
       5},
      // Where the group has no inversion a mate is no repeat, but one
      // Fourier coefficient with its reflection: said once per pair.
      {"Friedel mates in P 21", MemSet("5 6 7 90 100 90", "4 1 8 8 8", {"1 2 3", "-1 2 -3", "-1 -2 -3", "1 -2 3",
                                                                        "1 2 3"}),
       "1 reflections of the data set are the Friedel mate of one listed before them (-h, or an equivalent of -h in "
       "P 1 21 1): F(-h) is the complex conjugate of F(h), so the two are one Fourier coefficient of the density, "
       "and merged data for MEM(F) list each pair once. They are kept as read and fitted as two. The first:\n"
       "  -1 -2 -3 is the mate of 1 2 3\n",
       5},
      {"repeats in P 21", MemSet("5 6 7 90 100 90", "4 1 8 8 8", {"1 2 3", "-1 2 -3", "-1 -2 -3", "1 -2 3", "1 2 3"}),
       "3 reflections of the data set repeat one listed before them (the same indices, or an equivalent in P 1 21 "
       "1); merged data list each reflection once. They are kept as read. The first:\n  -1 2 -3 repeats 1 2 3\n"
       "  1 -2 3 repeats -1 -2 -3\n  1 2 3 repeats 1 2 3\n",
       5},
      {"a clean cubic set", MemSet(cubic, "225 1 16 16 16", {"1 1 1", "2 0 0", "2 2 0"}), "", 3},
      {"F m -3 m with three lengths", MemSet("5.64 6 7 90 90 90", "225 1 16 16 16", {"1 1 1"}),
       "Warning: the cell 5.64 6 7 90 90 90 of DIR/x.mem does not have the symmetry of its space group F m -3 m (225, "
       "setting 1): the group's operators change its lengths or angles.\n",
       1},
      {"F m -3 m with gamma 120", MemSet("5.64 5.64 5.64 90 90 120", "225 1 16 16 16", {"1 1 1"}),
       "Warning: the cell 5.64 5.64 5.64 90 90 120 of DIR/x.mem does not have the symmetry", 1},
      {"a group not in the database", MemSet(cubic, "231 1 16 16 16", {"1 1 1"}),
       "Space group 231 setting 1 is not in the space-group database; the cell keeps P 1 (1, setting 1).\n", 1},
      // Its anti-centring makes 1 1 1 absent.
      {"a magnetic setting", MemSet(cubic, "225 7 16 16 16", {"1 1 1", "2 0 0"}),
       "Space group 225 setting 7 is the magnetic group F_Sm-3m; the ordinary settings of the group end at setting "
       "1.\n",
       1},
  };
  for (const Contradiction& c : cases) {
    SCOPED_TRACE(c.name);
    MEMData3D d;
    std::string out;
    ASSERT_TRUE(Read(d, Write("x.mem", c.text), kFileMem, &out)) << out;
    ExpectMessage(out, c.message, dir_.path(), {"Warning", "repeat"});
    EXPECT_EQ(d.ObservedCount(), c.kept);
  }
}

// Every ordinary setting of the database keeps its conventional cell
// (a = b for the tetragonal and hexagonal families, gamma 120 on hexagonal
// axes, a = b = c and equal angles on rhombohedral ones), and every group
// but the triclinic ones changes a cell of three different angles.
TEST_F(Mistakes, CellsAgainstEverySettingOfTheDatabase) {
  int settings = 0;
  for (int number = 1; number <= 230; ++number) {
    for (int setting = 1; setting <= StandardSettingsOf(number); ++setting) {
      UnitCell cell;
      ASSERT_TRUE(cell.SetSpaceGroupChecked(number, setting));
      cell.BuildOperators();
      const std::string what = std::to_string(number) + "/" + std::to_string(setting) + " " + cell.symbol;
      const bool hexagonal = number >= 143 && number <= 194;
      const bool rhombohedral = cell.symbol[0] == 'R' && setting == 2;
      const float angle = rhombohedral ? 75.0f : 90.0f;
      const float gamma = rhombohedral ? angle : hexagonal ? 120.0f : 90.0f;
      const float b = hexagonal || number >= 75 ? 5.0f : 6.0f;
      const float c = rhombohedral || number >= 195 ? 5.0f : 7.0f;
      cell.ComputeOrthogonalization(5.0f, b, c, angle, angle, gamma);
      EXPECT_TRUE(CellHasSymmetryOf(cell)) << what;
      cell.ComputeOrthogonalization(5.0f, b, c, 85.0f, 95.0f, 100.0f);
      EXPECT_EQ(CellHasSymmetryOf(cell), number <= 2) << what;
      ++settings;
    }
  }
  EXPECT_EQ(settings, 673);
}

// Large lists are looked through on the whole team: the count and the first
// repeats in list order as a plain scan finds them, in P -1 (h and -h are
// one reflection).
TEST_F(Mistakes, RepeatsOfALargeDataSet) {
  std::vector<std::string> hkl;
  std::map<Hkl, int> firstOf;
  std::vector<std::pair<int, int>> repeats;  // (repeat, first) in list order
  std::mt19937 random(25);
  std::uniform_int_distribution<int> index(-40, 40);
  for (int i = 0; i < 150000; ++i) {
    Hkl h{index(random), index(random), index(random)};
    if (h == Hkl{0, 0, 0}) h = {1, 0, 0};
    const Hkl mate{-h[0], -h[1], -h[2]};
    const auto [at, inserted] = firstOf.emplace(std::min(h, mate), i);
    if (!inserted) repeats.emplace_back(i, at->second);
    hkl.push_back(std::to_string(h[0]) + " " + std::to_string(h[1]) + " " + std::to_string(h[2]));
  }
  ASSERT_GT(repeats.size(), 5u);
  MEMData3D d;
  std::string out;
  ASSERT_TRUE(Read(d, Write("x.mem", MemSet("50 60 70 80 85 95", "2 1 8 8 8", hkl)), kFileMem, &out)) << out;
  std::string expected = std::to_string(repeats.size()) + " reflections of the data set repeat one listed before them";
  EXPECT_TRUE(Has(out, expected)) << out;
  expected = "The first:";
  for (int k = 0; k < 5; ++k)
    expected += "\n  " + hkl[static_cast<std::size_t>(repeats[static_cast<std::size_t>(k)].first)] + " repeats " +
                hkl[static_cast<std::size_t>(repeats[static_cast<std::size_t>(k)].second)];
  EXPECT_TRUE(Has(out, expected + "\n  ...\n")) << out;
  EXPECT_EQ(d.ObservedCount(), 150000);
}

// The same on a group without inversion (P 1): the repeats are the same
// indices, and of each pair h, -h the first reflection of the later of the
// two is the mate of the pair's first, as a plain scan finds them.
TEST_F(Mistakes, FriedelMatesOfALargeDataSet) {
  std::vector<std::string> hkl;
  std::map<Hkl, int> firstOf;
  struct Pair {
    int first;  // its first reflection
    Hkl h;      // and that one's indices
    bool mated;
  };
  std::map<Hkl, Pair> pairOf;  // by min(h, -h)
  long long repeats = 0;
  std::vector<std::pair<int, int>> mates;  // (mate, first) in list order
  std::mt19937 random(34);
  std::uniform_int_distribution<int> index(-30, 30);
  for (int i = 0; i < 150000; ++i) {
    Hkl h{index(random), index(random), index(random)};
    if (h == Hkl{0, 0, 0}) h = {1, 0, 0};
    const Hkl key = std::min(h, Hkl{-h[0], -h[1], -h[2]});
    if (!firstOf.emplace(h, i).second) ++repeats;
    const auto [at, inserted] = pairOf.emplace(key, Pair{i, h, false});
    if (!inserted && at->second.h != h && !at->second.mated) {
      at->second.mated = true;
      mates.emplace_back(i, at->second.first);
    }
    hkl.push_back(std::to_string(h[0]) + " " + std::to_string(h[1]) + " " + std::to_string(h[2]));
  }
  ASSERT_GT(mates.size(), 5u);
  MEMData3D d;
  std::string out;
  ASSERT_TRUE(Read(d, Write("x.mem", MemSet("50 60 70 80 85 95", "1 1 8 8 8", hkl)), kFileMem, &out)) << out;
  EXPECT_TRUE(Has(out, std::to_string(repeats) + " reflections of the data set repeat one listed before them")) << out;
  std::string expected = std::to_string(mates.size()) + " reflections of the data set are the Friedel mate of one";
  EXPECT_TRUE(Has(out, expected)) << out;
  expected = "and fitted as two. The first:";
  for (int k = 0; k < 5; ++k)
    expected += "\n  " + hkl[static_cast<std::size_t>(mates[static_cast<std::size_t>(k)].first)] +
                " is the mate of " + hkl[static_cast<std::size_t>(mates[static_cast<std::size_t>(k)].second)];
  EXPECT_TRUE(Has(out, expected + "\n  ...\n")) << out;
  EXPECT_EQ(d.ObservedCount(), 150000);
}
