// Data sets in the formats of other programs: CIF reflection files, BayMEM
// keyword files, ffo and hkl reflection lines, and the grouping of
// reflections by d-spacing that the last two share.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "crystal/element.h"
#include "crystal/paths.h"
#include "crystal/reflection.h"
#include "mem/input/readers.h"
#include "mem/memdata.h"
#include "unit/readers_fixture.h"
#include "unit/symmetry_fixture.h"

namespace {

using namespace readers_fixture;

const double kSqrt2 = std::sqrt(2.0);

class Formats : public ReaderTest {};

// The position of a reflection of the data (after the forbidden ones), or -1.
int Find(const MEMData& d, const Hkl& h) {
  for (int i = d.nForbidden; i < d.reflections.Size(); ++i)
    if (Indices(R(d, i)) == h) return i;
  return -1;
}

// A CIF reflection file: F000, a P -1 symmetry loop, a cell and one
// reflection loop with the given tags and rows.
std::string Cif(const std::vector<std::string>& tags, const std::string& rows,
                const std::string& f000 = "_exptl_crystal_F_000 112.00\n") {
  std::string text = "data_test\n" + f000 +
                     "loop_\n _space_group_symop_operation_xyz\n 'x, y, z'\n '-x, -y, -z'\n"
                     "_cell_length_a 5.0000(3)\n_cell_length_b 6.0000(3)\n_cell_length_c 7.0000(4)\n"
                     "_cell_angle_alpha 90\n_cell_angle_beta 90\n_cell_angle_gamma 90\nloop_\n";
  for (const std::string& t : tags) text += " " + t + "\n";
  return text + rows;
}

const std::vector<std::string> kList6Tags = {"_refln_index_h",         "_refln_index_k", "_refln_index_l",
                                             "_refln_F_squared_meas",  "_refln_F_squared_sigma",
                                             "_refln_F_calc",          "_refln_phase_calc"};
const std::vector<std::string> kList3Tags = {"_refln_index_h", "_refln_index_k", "_refln_index_l", "_refln_F_meas",
                                             "_refln_F_sigma", "_refln_A_calc",  "_refln_B_calc"};
const char* kList6Rows =
    "   1   0   0  100.00  10.00   9.80    0.0\n"
    "   0   1   0   -2.00   3.00   0.50  180.0\n"
    "   1   1   0   50.00   2.00   7.00  180.0\n";

}  // namespace

// ------------------------------------------------------------------ CIF

// F^2 rows: F = sqrt(F^2) (0 when F^2 <= 0), sigma = sigma(F^2) / (sqrt 2 F),
// or / (sqrt 2 Fc) when F is 0; unobserved when F < cutoff sigma / sqrt(E).
TEST_F(Formats, CifIntensityRowsInBothModes) {
  const std::string path = Write("x.fcf", Cif(kList6Tags, kList6Rows));
  {
    MEMData3D d;
    std::string out;
    ASSERT_TRUE(Read(d, path, kFileFcf, &out)) << out;
    EXPECT_EQ(d.cell.number, 2);  // P -1
    EXPECT_EQ(d.f000[0], 112.0);
    EXPECT_FLOAT_EQ(d.cell.a, 5.0f);
    EXPECT_FLOAT_EQ(d.cell.esd[0], 0.0003f);
    EXPECT_FLOAT_EQ(d.cell.esd[2], 0.0004f);
    ASSERT_EQ(d.nIsolated, 2);
    ASSERT_EQ(d.nUnobserved, 1);
    EXPECT_EQ(Indices(R(d, 0)), (Hkl{1, 0, 0}));
    EXPECT_DOUBLE_EQ(R(d, 0).fObsR, 10.0);
    EXPECT_NEAR(R(d, 0).invSigma, kSqrt2, 1e-12);
    EXPECT_EQ(Indices(R(d, 1)), (Hkl{1, 1, 0}));
    EXPECT_NEAR(R(d, 1).fObsR, -std::sqrt(50.0), 1e-12);  // the phase 180 of Fc
    EXPECT_NEAR(R(d, 1).invSigma, 5.0, 1e-12);
    // sigma = 3 / (sqrt 2 x 0.5) = 4.24 > F = 0: estimated, with no values.
    EXPECT_EQ(Indices(R(d, 2)), (Hkl{0, 1, 0}));
    EXPECT_EQ(R(d, 2).invSigma, 0.0);
    EXPECT_EQ(R(d, 2).fObsR, 0.0);
    EXPECT_EQ(R(d, 2).weight, 1.0);
    // The grid always follows the resolution.
    EXPECT_GT(d.grid[0], 0);
    EXPECT_NEAR(d.voxelVolume, 5.0 * 6.0 * 7.0 / (d.grid[0] * d.grid[1] * d.grid[2]), 1e-9);
  }
  {
    // MEM(I): F^2 and 1 / (F sigma); E = 0.25 doubles sigma, so 50 (F =
    // 7.07, sigma 0.4) stays observed under cutoff 3 and 100 too.
    MEMData3D d;
    d.condition.memIMode = 1;
    d.condition.scio = 0.25f;
    std::string out;
    ASSERT_TRUE(Captured(out, [&] { return d.ReadFcfFile(path); })) << out;
    ASSERT_EQ(d.nIsolated, 2);
    const StructureFactorORVA& r = R(d, Find(d, {1, 0, 0}));
    EXPECT_DOUBLE_EQ(r.fObsR, 100.0);
    EXPECT_EQ(r.fObsI, 0.0);
    EXPECT_NEAR(r.invSigma, 1.0 / (10.0 * 2.0 / kSqrt2), 1e-12);
    EXPECT_NEAR(R(d, Find(d, {1, 1, 0})).fObsR, 50.0, 1e-12);
  }
  // The usual weighting that the guide gives by scale_sigma: E = 2 in MEM(F)
  // fits F with sigma(F^2) / (2F), E = 1/2 in MEM(I) F^2 with sigma(F^2).
  for (const int memI : {0, 1}) {
    MEMData3D d;
    d.condition.memIMode = memI;
    d.condition.scio = memI ? 0.5f : 2.0f;
    std::string out;
    ASSERT_TRUE(Captured(out, [&] { return d.ReadFcfFile(path); })) << out;
    EXPECT_NEAR(R(d, Find(d, {1, 0, 0})).invSigma, memI ? 1.0 / 10.0 : 2.0 * 10.0 / 10.0, 1e-7) << memI;
  }
}

// sigma_cutoff 3 and E = 1: F = 10 with sigma 4 is unobserved (10 < 12),
// with sigma 3 observed (10 is not below 9), with the phase of A and B.
TEST_F(Formats, CifAmplitudeRowsAndThePhaseOfAAndB) {
  const std::string rows =
      "   1   0   0   10.0   4.0    3.0    4.0\n"
      "   0   1   0   10.0   3.0    3.0    4.0\n"
      "   0   0   1   10.0   3.0    0.0    0.0\n";
  for (const char* symmetry : {"'x, y, z'", "'x, y, z'\n '-x, -y, -z'"}) {
    SCOPED_TRACE(symmetry);
    const std::string both = "'x, y, z'\n '-x, -y, -z'";
    std::string text = Cif(kList3Tags, rows);
    text.replace(text.find(both), both.size(), symmetry);
    MEMData3D d;
    std::string out;
    ASSERT_TRUE(Read(d, Write("x.fcf", text), kFileFcf, &out)) << out;
    EXPECT_EQ(d.nIsolated, 1);
    EXPECT_EQ(d.nUnobserved, 2);
    const StructureFactorORVA& r = R(d, 0);
    EXPECT_EQ(Indices(r), (Hkl{0, 1, 0}));
    EXPECT_NEAR(r.invSigma, 1.0 / 3.0, 1e-15);
    if (d.cell.centrosymmetric) {
      EXPECT_NEAR(r.fObsR, 6.0, 1e-12);
      EXPECT_EQ(r.fObsI, 0.0);  // a centrosymmetric cell has real structure factors
    } else {
      EXPECT_NEAR(r.fObsR, 6.0, 1e-12);
      EXPECT_NEAR(r.fObsI, 8.0, 1e-12);
    }
    // 0 0 1 has |Fc| = 0 and no phase column: no phase to give it.
    EXPECT_TRUE(Has(out, "1 reflections without a calculated phase (|Fc| = 0) are taken as unobserved.")) << out;
    EXPECT_EQ(Indices(R(d, 2)), (Hkl{0, 0, 1}));
  }
}

// From Fc and the phase: A = Fc cos(phi), B = Fc sin(phi); where Fc is 0
// the phase column still gives the phase.
TEST_F(Formats, CifPhaseFromThePhaseColumn) {
  const std::string rows =
      "   1   0   0  100.00   1.00  12.00   30.0\n"
      "   0   1   0  100.00   1.00   0.00  120.0\n";
  std::string text = Cif(kList6Tags, rows);
  text.replace(text.find(" '-x, -y, -z'\n"), 14, "");
  MEMData3D d;
  std::string out;
  ASSERT_TRUE(Read(d, Write("x.fcf", text), kFileFcf, &out)) << out;
  EXPECT_EQ(d.cell.number, 1);
  ASSERT_EQ(d.nIsolated, 2);
  const double pi = std::acos(-1.0);
  EXPECT_NEAR(R(d, 0).fObsR, 10.0 * std::cos(pi / 6), 1e-12);
  EXPECT_NEAR(R(d, 0).fObsI, 10.0 * std::sin(pi / 6), 1e-12);
  EXPECT_NEAR(R(d, 1).fObsR, 10.0 * std::cos(2 * pi / 3), 1e-12);
  EXPECT_NEAR(R(d, 1).fObsI, 10.0 * std::sin(2 * pi / 3), 1e-12);
  EXPECT_FALSE(Has(out, "without a calculated phase")) << out;
}

// MEM(F) needs phases and F000; MEM(I) needs neither from the file.
TEST_F(Formats, CifWithoutPhasesOrF000) {
  const std::vector<std::string> list4 = {"_refln_index_h",         "_refln_index_k",        "_refln_index_l",
                                          "_refln_F_squared_calc",  "_refln_F_squared_meas", "_refln_F_squared_sigma",
                                          "_refln_observed_status"};
  const std::string rows = "   1   0   0  98.0  100.00  10.00 o\n   1   1   0  51.0  50.00  2.00 o\n";
  struct Case {
    std::string text;
    const char* message;
    bool readInMemI;
  } cases[] = {
      {Cif(list4, rows), "gives no calculated structure factors", true},
      {Cif(kList6Tags, kList6Rows, ""), "gives no F000 (_exptl_crystal_F_000)", true},
      {Cif({"_refln_index_h", "_refln_index_k", "_refln_index_l", "_refln_F_calc", "_refln_phase_calc", "_a", "_b"},
           "1 0 0 1 0 0 0\n"),
       "(block test) gives no measured F or F^2 (_refln_F_meas or _refln_F_squared_meas).\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string path = Write("x.fcf", c.text);
    MEMData3D f;
    std::string out;
    EXPECT_FALSE(Captured(out, [&] { return f.ReadFcfFile(path); }));
    EXPECT_TRUE(Has(out, c.message)) << out;
    if (!c.readInMemI) continue;
    MEMData3D i;
    i.condition.memIMode = 1;
    EXPECT_TRUE(Captured(out, [&] { return i.ReadFcfFile(path); })) << out;
    EXPECT_EQ(i.nIsolated, 2);
  }
}

// Whole data names, in any case, with the "_au" variants: the sigma column
// is never taken for F.
TEST_F(Formats, CifDataNames) {
  const std::vector<std::vector<std::string>> variants = {
      {"_refln_index_h", "_refln_index_k", "_refln_index_l", "_refln_F_meas_sigma", "_refln_F_meas", "_refln_A_calc",
       "_refln_B_calc"},
      {"_refln_index_h", "_refln_index_k", "_refln_index_l", "_refln_F_meas_sigma_au", "_refln_F_meas_au",
       "_refln_A_calc_au", "_refln_B_calc_au"},
      {"_REFLN_INDEX_H", "_Refln_Index_K", "_refln_index_l", "_refln_F_sigma", "_refln_F_MEAS", "_refln_a_calc",
       "_refln_b_calc"},
  };
  for (const auto& tags : variants) {
    SCOPED_TRACE(tags[3]);
    MEMData3D d;
    std::string out;
    ASSERT_TRUE(Captured(out, [&] { return d.ReadFcfFile(Write("x.fcf", Cif(tags, "1 0 0 0.5 20.0 -3.0 0\n"))); }))
        << out;
    ASSERT_EQ(d.nIsolated, 1);
    EXPECT_NEAR(R(d, 0).fObsR, -20.0, 1e-12);
    EXPECT_NEAR(R(d, 0).invSigma, 2.0, 1e-12);
  }
}

// Loops: a loop without the index tags is no reflection loop, the columns
// are those of the loop at hand, and the line that ends the rows is read
// for the items it holds.
TEST_F(Formats, CifLoopsAndTheLinesAfterThem) {
  const std::string text =
      "data_x\n"
      "loop_\n _refln_index_h\n _refln_index_k\n _refln_index_l\n _refln_F_meas\n _refln_F_sigma\n"
      " _refln_A_calc\n _refln_B_calc\n"
      "   1   0   0   10.0   1.0    5.0    0.0\n"
      "   0   1   0      ?   1.0    5.0    0.0\n"   // F does not scan: skipped
      "   0   2   0   10.0   1.0    5.0\n"          // six words: skipped
      "_exptl_crystal_F_000 60\n"
      "loop_ _space_group_symop_id _space_group_symop_operation_xyz\n"
      " 1 x,y,z\n 2 -x,y+1/2,-z+1/2\n 3 -x,-y,-z\n 4 x,-y+1/2,z+1/2\n"
      "_cell_length_a 5\n_cell_length_b 6\n_cell_length_c 7\n_cell_angle_alpha 90\n_cell_angle_beta 100.5(2)\n"
      "_cell_angle_gamma 90\n"
      "loop_\n _atom_site_label\n _atom_site_fract_x\n _atom_site_fract_y\n _atom_site_fract_z\n"
      " _atom_site_U_iso_or_equiv\n _atom_site_occupancy\n _atom_site_type_symbol\n"
      " C1 0.1 0.2 0.3 0.01 1 C\n"
      "loop_\n _refln_index_l\n _refln_index_k\n _refln_index_h\n _refln_F_meas\n _refln_F_sigma\n"
      " _refln_A_calc\n _refln_B_calc\n"
      "   2   1   1   8.0   1.0   -4.0    0.0";  // the last row, without a line end
  MEMData3D d;
  std::string out;
  ASSERT_TRUE(Captured(out, [&] { return d.ReadFcfFile(Write("x.fcf", text)); })) << out;
  EXPECT_EQ(d.cell.number, 14);
  EXPECT_FLOAT_EQ(d.cell.beta, 100.5f);
  EXPECT_FLOAT_EQ(d.cell.esd[4], 0.2f);
  EXPECT_EQ(d.f000[0], 60.0);
  EXPECT_TRUE(Has(out, "2 reflection lines could not be read and were skipped; the first, line 11, reads:\n"
                       "   0   1   0      ?   1.0    5.0    0.0\n"))
      << out;
  ASSERT_EQ(d.nIsolated, 2);
  EXPECT_EQ(d.nUnobserved, 0);
  EXPECT_EQ(Indices(R(d, 0)), (Hkl{1, 0, 0}));
  EXPECT_EQ(Indices(R(d, 1)), (Hkl{1, 1, 2}));
  EXPECT_NEAR(R(d, 1).fObsR, -8.0, 1e-12);
}

// A row that ends before an optional column has no value for it: with
// cutoff 0 an F^2 <= 0 row is fitted, and sigma(F) stays sigma(F^2) where
// there is no Fc.
TEST_F(Formats, CifRowWithoutAnOptionalColumn) {
  const std::vector<std::string> tags = {"_refln_index_h",   "_refln_index_k",         "_refln_index_l",
                                         "_refln_F_squared_meas", "_refln_F_squared_sigma", "_refln_phase_calc",
                                         "_refln_observed_status", "_refln_F_calc"};
  MEMData3D d;
  d.condition.sigmaCutoff = 0.0;
  std::string out;
  ASSERT_TRUE(Captured(out, [&] {
    return d.ReadFcfFile(Write("x.fcf", Cif(tags, "1 0 0 -5.0 3.0 0 o\n0 1 0 -5.0 3.0 0 o 0.5\n")));
  })) << out;
  ASSERT_EQ(d.nIsolated, 2);
  EXPECT_DOUBLE_EQ(R(d, 0).invSigma, 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(R(d, 1).invSigma, kSqrt2 * 0.5 / 3.0);
  EXPECT_EQ(R(d, 0).fObsR, 0.0);
}

// The symmetry loop in the forms CIF writers use: new and old data names,
// with and without ids, tags on the loop_ line, the id after the operator,
// quoted or bare operators, blanks inside them. Each gives P 21/c.
TEST_F(Formats, CifSymmetryLoops) {
  const char* const loops[] = {
      "loop_\n _space_group_symop_id\n _space_group_symop_operation_xyz\n"
      " 1 'x, y, z'\n 2 '-x, y+1/2, -z+1/2'\n 3 '-x, -y, -z'\n 4 'x, -y+1/2, z+1/2'\n",
      "loop_\n _space_group_symop_operation_xyz\n 'x, y, z'\n '-x, y+1/2, -z+1/2'\n '-x, -y, -z'\n"
      " 'x, -y+1/2, z+1/2'\n",
      "loop_\n _symmetry_equiv_pos_site_id\n _symmetry_equiv_pos_as_xyz\n"
      " 1 x,y,z\n 2 -x,1/2+y,1/2-z\n 3 -x,-y,-z\n 4 x,1/2-y,1/2+z\n",
      "loop_\n _symmetry_equiv_pos_as_xyz\n x,y,z\n -x,y+1/2,-z+1/2\n -x,-y,-z\n x,-y+1/2,z+1/2\n",
      "loop_ _space_group_symop_id _space_group_symop_operation_xyz\n"
      " 1 x,y,z\n 2 -x,y+1/2,-z+1/2\n 3 -x,-y,-z\n 4 x,-y+1/2,z+1/2\n",
      "loop_\n _space_group_symop_operation_xyz\n _space_group_symop_id\n"
      " 'x, y, z' 1\n '-x, y+1/2, -z+1/2' 2\n '-x, -y, -z' 3\n 'x, -y+1/2, z+1/2' 4\n",
      "loop_\n _space_group_symop_id\n _space_group_symop_operation_xyz\n"
      " 1 x, y, z\n 2 -x, y+1/2, -z+1/2\n 3 -x, -y, -z\n 4 x, -y+1/2, z+1/2\n",
  };
  const std::string cell =
      "_cell_length_a 5\n_cell_length_b 6\n_cell_length_c 7\n_cell_angle_alpha 90\n_cell_angle_beta 100\n"
      "_cell_angle_gamma 90\n";
  const std::string reflections =
      "loop_\n _refln_index_h\n _refln_index_k\n _refln_index_l\n _refln_F_squared_meas\n _refln_F_squared_sigma\n"
      " _refln_F_calc\n _refln_phase_calc\n 1 1 1 100 1 10 0\n";
  for (const char* loop : loops) {
    SCOPED_TRACE(loop);
    // Database files put the cell first, refinement programs after.
    for (const bool cellFirst : {true, false}) {
      const std::string text = "data_x\n_exptl_crystal_F_000 60\n" + (cellFirst ? cell + loop : loop + cell) +
                               reflections;
      MEMData3D d;
      std::string out;
      ASSERT_TRUE(Captured(out, [&] { return d.ReadFcfFile(Write("x.fcf", text)); })) << out;
      EXPECT_EQ(d.cell.number, 14);
      EXPECT_EQ(d.cell.setting, 1);
      EXPECT_EQ(d.cell.operators.Size(), 4);
      EXPECT_FALSE(Has(out, "could not be read")) << out;
    }
  }
  // A row that is no operator is reported and left out.
  const std::string text = std::string("data_x\n_exptl_crystal_F_000 60\n") + loops[3] + " q,r,s\n" + cell +
                           reflections;
  MEMData3D d;
  std::string out;
  ASSERT_TRUE(Captured(out, [&] { return d.ReadFcfFile(Write("x.fcf", text)); })) << out;
  EXPECT_TRUE(Has(out, "The symmetry operator \" q,r,s\" could not be read; it is ignored.\n")) << out;
  EXPECT_EQ(d.cell.number, 14);
}

// A rotation entry beyond 715 would carry an index of a million out of the
// int range in the symmetry expansion: such a row is reported and left out,
// in CIF and BayMEM files alike; 715 itself is kept (a group of no
// database entry then), and its images of such an index are made.
TEST_F(Formats, OperatorsWithRotationEntriesBeyond715) {
  struct Case {
    const char* cif;
    const char* baymem;
    bool kept;
  };
  const Case cases[] = {
      {"x-716y,-y,-z", "x1-716x2 -x2 -x3", false},
      {"x+2147483648y,-y,-z", "x1+2147483648x2 -x2 -x3", false},
      {"-x,-y,z-1e300x", "-x1 -x2 x3-1e300x1", false},
      {"x-715y,-y,-z", "x1-715x2 -x2 -x3", true},
  };
  for (const Case& c : cases) {
    for (const bool cif : {true, false}) {
      const std::string row = cif ? c.cif : c.baymem;
      SCOPED_TRACE(row);
      std::string text;
      if (cif) {
        text = "data_x\n_exptl_crystal_F_000 60\n"
               "loop_\n _symmetry_equiv_pos_as_xyz\n x,y,z\n -x,y+1/2,-z+1/2\n -x,-y,-z\n x,-y+1/2,z+1/2\n " +
               row +
               "\n_cell_length_a 5\n_cell_length_b 6\n_cell_length_c 7\n_cell_angle_alpha 90\n"
               "_cell_angle_beta 100\n_cell_angle_gamma 90\n"
               "loop_\n _refln_index_h\n _refln_index_k\n _refln_index_l\n _refln_F_squared_meas\n"
               " _refln_F_squared_sigma\n _refln_F_calc\n _refln_phase_calc\n 1 1 1 100 1 10 0\n 999999 3 0 100 1 10 0\n";
      } else {
        text = "cell 5 6 7 90 100 90\ncenters\n0 0 0\nendcenters\n"
               "symmetry\nx1 x2 x3\n-x1 x2+1/2 -x3+1/2\n-x1 -x2 -x3\nx1 -x2+1/2 x3+1/2\n" +
               row + "\nendsymmetry\nelectrons 60\nfbegin\n1 1 1 10.0 0.0 0.5\n1000000 3 0 10.0 0.0 0.5\nendf\n";
      }
      MEMData3D d;
      std::string out;
      ASSERT_TRUE(Read(d, Write(cif ? "x.fcf" : "x.BayMEM", text), cif ? kFileFcf : kFileBayMEM, &out)) << out;
      EXPECT_EQ(Has(out, row + "\" could not be read; it is ignored.\n"), !c.kept) << out;
      if (c.kept)
        EXPECT_STREQ(d.cell.symbol, "Custom");
      else
        EXPECT_EQ(d.cell.number, 14);
      EXPECT_EQ(d.cell.operators.Size(), c.kept ? 5 : 4);
      EXPECT_EQ(d.ObservedCount(), 2);
    }
  }
}

TEST_F(Formats, CifCellValues) {
  std::string text = Cif(kList6Tags, kList6Rows);
  text.replace(text.find("_cell_length_a 5.0000(3)"), 24, "_cell_length_a 5.4321(12)");
  MEMData3D d;
  std::string out;
  ASSERT_TRUE(Captured(out, [&] { return d.ReadFcfFile(Write("x.fcf", text)); })) << out;
  EXPECT_FLOAT_EQ(d.cell.a, 5.4321f);
  EXPECT_FLOAT_EQ(d.cell.esd[0], 0.0012f);
  EXPECT_FLOAT_EQ(d.cell.b, 6.0f);
  // Angles that form no cell end the reading.
  text.replace(text.find("_cell_angle_beta 90"), 19, "_cell_angle_beta 200");
  MEMData3D e;
  EXPECT_FALSE(Captured(out, [&] { return e.ReadFcfFile(Write("x.fcf", text)); }));
  EXPECT_TRUE(Has(out, "do not form a cell")) << out;
}

// One model's reflections as LIST 3 (F, sigma, A, B) and as LIST 6 (F^2,
// sigma(F^2) = sqrt 2 F sigma, Fc, phase), written by tools/make_formats.py
// from cctbx structure factors: both give the same observations, with the
// phases of the model.
TEST_F(Formats, CifListsOfOneModelAgree) {
  const std::string dir = std::string(ORVA_SHARED_DATA_DIR) + "/synthetic/";
  MEMData3D l3, l6;
  std::string out;
  ASSERT_TRUE(Read(l3, dir + "p212121_list3.fcf", kFileFcf, &out)) << out;
  ASSERT_TRUE(Read(l6, dir + "p212121_list6.fcf", kFileFcf, &out)) << out;
  for (const MEMData3D* d : {&l3, &l6}) {
    EXPECT_EQ(d->cell.number, 19);
    EXPECT_EQ(d->f000[0], 152.0);
    EXPECT_EQ(d->reflections.Size(), 427);
  }
  EXPECT_FLOAT_EQ(l6.cell.esd[1], 0.0006f);
  EXPECT_EQ(l3.nIsolated, l6.nIsolated);

  // The model's A and B, read here from the LIST 3 file.
  std::map<Hkl, std::array<double, 3>> model;  // F, A, B
  std::FILE* f = std::fopen((dir + "p212121_list3.fcf").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    Hkl h;
    double F, s, A, B;
    if (std::sscanf(line, "%d %d %d %lf %lf %lf %lf", &h[0], &h[1], &h[2], &F, &s, &A, &B) == 7) model[h] = {F, A, B};
  }
  std::fclose(f);
  ASSERT_EQ(model.size(), 427u);

  for (int i = 0; i < l3.ObservedCount(); ++i) {
    const StructureFactorORVA& a = R(l3, i);
    const StructureFactorORVA& b = R(l6, i);
    ASSERT_EQ(Indices(a), Indices(b));
    const auto& m = model[Indices(a)];
    const double fc = std::hypot(m[1], m[2]);
    EXPECT_NEAR(a.fObsR, m[0] * m[1] / fc, 1e-9);
    EXPECT_NEAR(a.fObsI, m[0] * m[2] / fc, 1e-9);
    // LIST 6 rounds F^2, sigma and the phase (to 0.01 degree).
    const double tolerance = 2e-4 * m[0] + 1e-3;
    EXPECT_NEAR(b.fObsR, a.fObsR, tolerance) << i;
    EXPECT_NEAR(b.fObsI, a.fObsI, tolerance) << i;
    EXPECT_NEAR(b.invSigma / a.invSigma, 1.0, 2e-3) << i;
  }
}

// The measured NaCl data (SHELXL LIST 4: Fc^2, Fo^2, sigma, status): no
// phases, so MEM(I) only.
TEST_F(Formats, CifMeasuredNaCl) {
  const std::string path = std::string(ORVA_SHARED_DATA_DIR) + "/nacl/NaCl.fcf";
  MEMData3D d;
  d.condition.memIMode = 1;
  std::string out;
  ASSERT_TRUE(Captured(out, [&] { return d.ReadFcfFile(path); })) << out;
  EXPECT_EQ(d.crystalCell.number, 225);
  EXPECT_EQ(d.crystalCell.operators.Size(), 192);
  EXPECT_EQ(d.cell.number, 225);  // its own Patterson group
  EXPECT_EQ(d.f000[0], 112.0);
  EXPECT_EQ(d.nIsolated, 111);
  EXPECT_EQ(d.nForbidden, 0);
  EXPECT_EQ(out.find("skipped"), std::string::npos) << out;
  // 1 1 1: Fo^2 374.53, sigma 1.62: invSigma = 1 / (F sigma(F^2) / (sqrt 2 F)).
  const StructureFactorORVA& r = R(d, Find(d, {1, 1, 1}));
  EXPECT_NEAR(r.fObsR, 374.53, 1e-9);
  EXPECT_NEAR(r.invSigma, kSqrt2 / 1.62, 1e-12);
  EXPECT_EQ(r.Multiplicity(), 8);

  MEMData3D f;
  EXPECT_FALSE(Read(f, path, kFileFcf, &out));
  EXPECT_TRUE(Has(out, "whose phases MEM(F) needs")) << out;
}

// ------------------------------------------------------------------ BayMEM

TEST_F(Formats, BayMEMFileOfAModel) {
  MEMData3D d;
  d.condition.scio = 0.25f;
  std::string out;
  ASSERT_TRUE(Read(d, std::string(ORVA_SHARED_DATA_DIR) + "/synthetic/p212121.BayMEM", kFileBayMEM, &out)) << out;
  EXPECT_STREQ(d.title, "P212121_model");
  EXPECT_EQ(d.cell.number, 19);
  EXPECT_FLOAT_EQ(d.cell.c, 8.0f);
  EXPECT_EQ(d.grid[0], 30);
  EXPECT_EQ(d.grid[1], 36);
  EXPECT_EQ(d.grid[2], 40);
  EXPECT_EQ(d.f000[0], 152.0);
  EXPECT_EQ(d.nIsolated, 427);
  EXPECT_EQ(d.nUnobserved, 0);
  // 0 1 1  0.0000  90.6129  1.9090: invSigma = sqrt(E) / sigma.
  const StructureFactorORVA& r = R(d, 0);
  EXPECT_EQ(Indices(r), (Hkl{0, 1, 1}));
  EXPECT_EQ(r.fObsI, 90.6129);
  EXPECT_DOUBLE_EQ(r.invSigma, 0.5 / 1.9090);
}

// Centring vectors times operators: P 2 2 2 with 0 0 0 and 1/2 1/2 1/2 is
// I 2 2 2; the fbegin row 0 0 0 is F000, not a reflection.
TEST_F(Formats, BayMEMCentringAndF000Row) {
  const std::string text =
      "# comment\n"
      "title I222 test\n"
      "dimension 3\n"
      "  cell 5 6 7 90 90 90\n"
      "spacegroup I222\n"
      "centers\n0 0 0\n0.5 0.5 0.5\nendcenters\n"
      "symmetry\nx1 x2 x3\n-x1 -x2 x3\n-x1 x2 -x3\nx1 -x2 -x3\nendsymmetry\n"
      "electrons 100\n"
      "fbegin\n0 0 0 120.0 0.0 1.0\n1 1 0 7.0 0.0 0.5\n2 0 0 5.0 0.0 0.5\n1 0 0 9.0 0.0 0.5\n3 3\n2 2 0 inf 0 1\nendf\n";
  MEMData3D d;
  std::string out;
  ASSERT_TRUE(Read(d, Write("x.BayMEM", text), kFileBayMEM, &out)) << out;
  EXPECT_STREQ(d.title, "I222 test");
  EXPECT_EQ(d.cell.number, 23);
  EXPECT_EQ(d.cell.operators.Size(), 8);
  EXPECT_EQ(d.centringMultiplicity, 2);
  EXPECT_EQ(d.f000[0], 120.0);
  EXPECT_TRUE(Has(out, "2 reflection lines could not be read and were skipped; the first, line 22, reads:\n3 3\n"))
      << out;
  // 1 0 0 is absent in I 2 2 2.
  EXPECT_TRUE(Has(out, "1 systematically absent reflections were removed")) << out;
  EXPECT_EQ(d.nIsolated, 2);
  EXPECT_DOUBLE_EQ(R(d, 0).invSigma, 2.0);
  EXPECT_GT(d.grid[0], 0);  // derived from the resolution
}

// Operators that form no group of the database are kept as given: every
// centring vector times every operator, in the order read.
TEST_F(Formats, BayMEMOperatorsInTheirOrder) {
  const std::string text =
      "cell 5 6 7 90 90 90\ncenters\n0 0 0\n0.5 0.5 0.5\nendcenters\n"
      "symmetry\nx1 x2 x3\n-x1+1/5 -x2 x3\n-x1+1/5 x2 -x3\nx1 -x2 -x3\nendsymmetry\n"
      "electrons 100\nfbegin\n1 1 0 7.0 0.0 0.5\nendf\n";
  MEMData3D d;
  std::string out;
  ASSERT_TRUE(Read(d, Write("x.BayMEM", text), kFileBayMEM, &out)) << out;
  EXPECT_STREQ(d.cell.symbol, "Custom");
  EXPECT_TRUE(Has(out, "The 8 symmetry operators of " + dir_.Dir() +
                           "x.BayMEM form no space group of the database; they are used as they are.\n"))
      << out;
  ASSERT_EQ(d.cell.operators.Size(), 8);
  const double rotations[4][3] = {{1, 1, 1}, {-1, -1, 1}, {-1, 1, -1}, {1, -1, -1}};
  const double shifts[4] = {0.0, 0.2, 0.2, 0.0};
  for (int c = 0; c < 2; ++c)
    for (int t = 0; t < 4; ++t) {
      const MatrixD& op = *d.cell.operators.Get<MatrixD>(4 * c + t);
      for (int r = 0; r < 3; ++r) EXPECT_EQ(op(r, r), rotations[t][r]) << c << t;
      EXPECT_NEAR(op(0, 3), shifts[t] + 0.5 * c, 1e-12) << c << t;
      EXPECT_NEAR(op(1, 3), 0.5 * c, 1e-12) << c << t;
    }
}

TEST_F(Formats, BayMEMRefusalsAndUnknownSymbols) {
  std::FILE* saved = std::freopen("/dev/null", "r", stdin);
  ASSERT_NE(saved, nullptr);
  const std::string body = "cell 5 5 5 90 90 90\nfbegin\n0 0 0 10.0 0.0 0.5\n1 0 0 7.0 0.0 0.5\nendf\n";
  MEMData3D d;
  std::string out;
  EXPECT_FALSE(Read(d, Write("x.BayMEM", "title t\ndimension 4\n" + body), kFileBayMEM, &out));
  EXPECT_EQ(out, "Dimension other than 3 is not supported.\n");

  // A spacegroup word of 40 characters: no group of the database, so the
  // reading ends with a message that names it and shows how symbols are
  // written; the symbol field of the cell keeps its 23 characters.
  const std::string word(40, 'P');
  MEMData3D e;
  const std::string path = Write("x.BayMEM", "spacegroup " + word + "\nsymmetry\nx1 x2 x3\nendsymmetry\n" + body);
  EXPECT_FALSE(Read(e, path, kFileBayMEM, &out)) << out;
  EXPECT_TRUE(Has(out, "The symmetry operators of ")) << out;
  EXPECT_TRUE(Has(out, "spacegroup '" + word + "' of " + path +
                           " names no space group of the database: symbols are written such as P 31 2 1, P3121"))
      << out;
  EXPECT_STREQ(e.cell.symbol, "P 1");
  EXPECT_EQ(e.cell.number, 1);
}

// ------------------------------------------------------------------ ffo, hkl

namespace {

// NaCl's cell and group, as a zbq header or condition file gives them.
void NaClCell(MEMData3D& d, double deltaD) {
  ASSERT_TRUE(d.cell.SetCellParameters(5.6411f, 5.6411f, 5.6411f, 90.0f, 90.0f, 90.0f));
  ASSERT_TRUE(d.cell.SetSpaceGroupChecked(225, 1));
  d.condition.deltaD = deltaD;
  for (int& n : d.grid) n = 24;
}

// The data reflection with these indices, -1 when there is none.
const StructureFactorORVA* Data(const MEMData& d, const Hkl& h) {
  const int i = Find(d, h);
  return i < 0 ? nullptr : &R(d, i);
}

}  // namespace

// c7 not above 0.001 makes a reflection weak (estimated); invSigma =
// sqrt(E c7) / (0.5 c2); the other columns must be there.
TEST_F(Formats, FfoColumns) {
  const std::string text =
      "< comment\n# comment\n"
      "  1  1  1   30.10  110.30  0.00  1.00  2.00  3.00   55.00\n"
      "  2  0  0   34.90  404.00  0.00  1.00  2.00  3.00    0.0011\n"
      "  2  2  0   50.20   12.00  0.00  1.00  2.00  3.00    0.001\n"
      "  3  1  1   50.20   12.00  0.00  1.00  2.00  3.00\n"
      "  3  3  1   50.20     nan  0.00  1.00  2.00  3.00    2.0\n";
  MEMData3D d;
  NaClCell(d, 0.0);
  d.condition.scio = 4.0f;
  std::string out;
  ASSERT_TRUE(Captured(out, [&] { return d.ReadFfoFile(Write("x.ffo", text)); })) << out;
  EXPECT_EQ(d.condition.memIMode, 1);
  EXPECT_TRUE(Has(out, "5.6411 5.6411 5.6411 90 90 90\n24 24 24 ")) << out;
  EXPECT_TRUE(Has(out, "2 reflection lines could not be read and were skipped; the first, line 6, reads:\n"
                       "  3  1  1   50.20   12.00  0.00  1.00  2.00  3.00\n"))
      << out;
  EXPECT_EQ(d.nIsolated, 2);
  const StructureFactorORVA* a = Data(d, {1, 1, 1});
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->fObsR, 110.30);
  EXPECT_EQ(a->fObsI, 55.0);
  EXPECT_DOUBLE_EQ(a->invSigma, std::sqrt(4.0 * 55.0) / (0.5 * 110.30));
  EXPECT_DOUBLE_EQ(Data(d, {2, 0, 0})->invSigma, std::sqrt(4.0 * 0.0011) / (0.5 * 404.0));
  // The weak one is among the reflections to estimate, after the data.
  const int weak = Find(d, {2, 2, 0});
  ASSERT_GE(weak, d.ObservedCount());
  EXPECT_EQ(R(d, weak).invSigma, 0.0);
  EXPECT_EQ(R(d, weak).fObsR, 12.0);
}

// Fixed columns: 4, 4, 4, 8, 8; a batch number after column 28 is not read;
// only blank lines are passed over; the 0 0 0 line ends the data; a short
// line or a field that does not scan skips its line; sigma <= 0 gives no
// observation.
TEST_F(Formats, HklColumns) {
  const std::string text =
      "   1   1   1  110.30    2.00   1\n"
      "  -1 -10   2   20.00    1.00  12\r\n"
      "\n"
      "   2   0   0   15.00    5.00\n"    // weak: 3 x 5 >= 15
      "   0   2   0   15.10    5.00\n"    // observed
      "   2   2   0  abc.de    5.00\n"    // I does not scan
      "   3   1   1   7.0 1.0\n"          // short
      "   2   2   2   30.00    0.00\n"    // no uncertainty
      "   0   0   0    0.00    0.00   0\n"
      "   4   0   0   30.00    1.00\n";
  MEMData3D d;
  NaClCell(d, 0.0);
  for (int& n : d.grid) n = 32;
  d.condition.scio = 0.25f;
  std::string out;
  ASSERT_TRUE(Captured(out, [&] { return d.ReadHklFile(Write("x.hkl", text)); })) << out;
  EXPECT_TRUE(Has(out, "2 reflection lines could not be read and were skipped; the first, line 6, reads:\n"
                       "   2   2   0  abc.de    5.00\n"))
      << out;
  EXPECT_TRUE(Has(out, "1 reflections without a usable uncertainty")) << out;
  // -1 -10 2 is absent in F m -3 m (mixed parity).
  EXPECT_TRUE(Has(out, "1 systematically absent reflections were removed")) << out;
  EXPECT_EQ(d.nIsolated, 2);
  EXPECT_DOUBLE_EQ(Data(d, {1, 1, 1})->fObsR, 110.30);
  EXPECT_DOUBLE_EQ(Data(d, {1, 1, 1})->invSigma, 0.5 / 2.0);
  EXPECT_LT(Find(d, {0, 2, 0}), d.ObservedCount());
  // Weak: estimated, keeping its values; sigma 0: no inverse uncertainty.
  const StructureFactorORVA* weak = Data(d, {2, 0, 0});
  ASSERT_NE(weak, nullptr);
  EXPECT_GE(Find(d, {2, 0, 0}), d.ObservedCount());
  EXPECT_EQ(weak->fObsR, 15.0);
  EXPECT_DOUBLE_EQ(weak->invSigma, 0.5 / 5.0);
  EXPECT_EQ(Data(d, {2, 2, 2})->invSigma, 0.0);
  // Nothing after the 0 0 0 line is data.
  const int after = Find(d, {4, 0, 0});
  EXPECT_TRUE(after < 0 || R(d, after).fObsR == 0.0);
}

// NaCl's 5 1 1 (multiplicity 24) and 3 3 3 (8) have the same d: with deltaD
// they form a group of value (24 x 20 + 8 x 22) / 32 = 20.5. From hkl data
// its inverse uncertainty is sum(m) / sum(m / invSigma) = 1; from ffo data
// sqrt(E sum c7) / (0.5 G).
TEST_F(Formats, GroupsOfNaClReflections) {
  const std::string hkl = "   5   1   1   20.00    1.00\n   2   0   0  100.00    2.00\n   3   3   3   22.00    1.00\n";
  const std::string ffo = "5 1 1 0 20.0 0 0 0 0 9.0\n2 0 0 0 100.0 0 0 0 0 16.0\n3 3 3 0 22.0 0 0 0 0 7.0\n";
  for (const bool fromHkl : {true, false}) {
    SCOPED_TRACE(fromHkl ? "hkl" : "ffo");
    for (const double deltaD : {0.001, 0.0}) {
      MEMData3D d;
      NaClCell(d, deltaD);
      std::string out;
      ASSERT_TRUE(Captured(out, [&] {
        return fromHkl ? d.ReadHklFile(Write("x.hkl", hkl)) : d.ReadFfoFile(Write("x.ffo", ffo));
      })) << out;
      if (deltaD == 0.0) {
        EXPECT_EQ(d.nGroups, 0);
        EXPECT_EQ(d.nIsolated, 3);
        continue;
      }
      ASSERT_EQ(d.nGroups, 1);
      EXPECT_EQ(d.nIsolated, 1);
      EXPECT_EQ(d.groupMemberCount, std::vector<int>{2});
      // The seed, then its partner; 2 0 0 stays isolated, before them.
      const int first = d.nForbidden;
      EXPECT_EQ(Indices(R(d, first)), (Hkl{2, 0, 0}));
      EXPECT_EQ(Indices(R(d, first + 1)), (Hkl{5, 1, 1}));
      EXPECT_EQ(Indices(R(d, first + 2)), (Hkl{3, 3, 3}));
      EXPECT_DOUBLE_EQ(d.groupFobs[0], 20.5);
      const double invSigma = fromHkl ? 1.0 : std::sqrt(16.0) / (0.5 * 20.5);
      EXPECT_DOUBLE_EQ(d.groupInvSigma[0], invSigma);
      // Every member takes the group's inverse uncertainty, keeps its value.
      EXPECT_DOUBLE_EQ(R(d, first + 2).invSigma, invSigma);
      EXPECT_EQ(R(d, first + 2).fObsR, 22.0);
    }
  }
}

// Indices beyond a million (and beyond the int range, which the scanner
// saturates) make their lines unusable, as in the mem reader: in the
// symmetry expansion the images of an index near the int limit overflow.
TEST_F(Formats, IndicesBeyondAMillionSkipTheirLines) {
  const std::vector<std::string> far = {"2147483647 2147483647 2147483647", "-2147483648 0 0", "1000001 0 0",
                                        "0 -1000001 0", "99999999999 0 0"};
  std::string ffo = "1 1 1 0 100.0 0 0 0 0 50.0\n", fLines = "1 1 1 10.0 0.0 0.5\n";
  for (const std::string& hkl : far) {
    ffo += hkl + " 0 100.0 0 0 0 0 50.0\n";
    fLines += hkl + " 10.0 0.0 0.5\n";
  }
  ffo += "2 0 0 0 80.0 0 0 0 0 50.0\n";
  fLines += "2 0 0 8.0 0.0 0.5\n";
  for (const bool fromFfo : {true, false}) {
    SCOPED_TRACE(fromFfo ? "ffo" : "BayMEM");
    MEMData3D d;
    std::string out;
    if (fromFfo) {
      NaClCell(d, 0.0);
      ASSERT_TRUE(Captured(out, [&] { return d.ReadFfoFile(Write("x.ffo", ffo)); })) << out;
    } else {
      const std::string text = "cell 5.6411 5.6411 5.6411 90 90 90\nelectrons 100\nfbegin\n" + fLines + "endf\n";
      ASSERT_TRUE(Read(d, Write("x.BayMEM", text), kFileBayMEM, &out)) << out;
    }
    EXPECT_TRUE(Has(out, "5 reflection lines could not be read and were skipped; the first, line " +
                             std::to_string(fromFfo ? 2 : 5) + ", reads:\n" + far[0] + " "))
        << out;
    EXPECT_EQ(d.nIsolated, 2);
    EXPECT_NE(Find(d, {1, 1, 1}), -1);
    EXPECT_NE(Find(d, {2, 0, 0}), -1);
  }
}

// The grouping rule against the rule as stated, run literally on lists
// with many near values: seeds in list order, partners within deltaD of
// the seed, taken out of the list.
TEST(GroupIndicesByD, MatchesTheLiteralRule) {
  auto literal = [](const std::vector<double>& d, double deltaD) {
    std::vector<int> list(d.size());
    for (std::size_t i = 0; i < d.size(); ++i) list[i] = static_cast<int>(i);
    std::vector<std::vector<int>> groups;
    for (std::size_t i = 0; i < list.size(); ++i) {
      std::vector<int> group;
      for (std::size_t j = i + 1; j < list.size();) {
        if (std::fabs(d[list[i]] - d[list[j]]) < deltaD) {
          if (group.empty()) group.push_back(list[i]);
          group.push_back(list[j]);
          list.erase(list.begin() + static_cast<std::ptrdiff_t>(j));
        } else {
          ++j;
        }
      }
      if (!group.empty()) {
        groups.push_back(group);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        --i;
      }
    }
    return groups;
  };
  // The example of a chain: 2.012 is 0.007 from 2.005 but 0.012 from the seed.
  EXPECT_EQ(GroupIndicesByD({2.000, 2.005, 2.012}, 0.01), (std::vector<std::vector<int>>{{0, 1}}));
  EXPECT_TRUE(GroupIndicesByD({2.000, 2.005, 2.012}, 0.0).empty());
  std::mt19937 rng(5);
  for (int trial = 0; trial < 200; ++trial) {
    const int n = 1 + trial % 60;
    std::uniform_real_distribution<double> value(0.5, 0.5 + 0.02 * (1 + trial % 7));
    std::vector<double> d(static_cast<std::size_t>(n));
    for (double& v : d) v = std::round(value(rng) * 1000.0) / 1000.0;  // ties too
    for (const double deltaD : {0.0, 0.001, 0.0025, 0.01, 0.05}) {
      ASSERT_EQ(GroupIndicesByD(d, deltaD), literal(d, deltaD)) << trial << " " << deltaD;
    }
  }
}

// The measured, unmerged NaCl intensities (HKLF 4 with a batch column and
// the closing 0 0 0 line) through a zbq header: equal-d measurements form
// groups whose values are the multiplicity-weighted means of the lines,
// counted here from the file itself.
TEST_F(Formats, MeasuredNaClHklThroughAHeader) {
  const std::string hklPath = std::string(ORVA_SHARED_DATA_DIR) + "/nacl/NaCl.hkl";
  std::FILE* f = std::fopen(hklPath.c_str(), "r");
  ASSERT_NE(f, nullptr);
  // Per h^2 + k^2 + l^2 (one d in a cubic cell): sum of m I, m sigma, m and
  // the number of lines, over the observed (I > 3 sigma), allowed lines.
  std::map<int, std::array<double, 4>> sums;
  int lines = 0;
  char line[128];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    int h, k, l;
    double I, s;
    if (std::sscanf(line, "%4d%4d%4d%8lf%8lf", &h, &k, &l, &I, &s) != 5 || (h == 0 && k == 0 && l == 0)) continue;
    ++lines;
    if (((h + k) % 2 != 0) || ((k + l) % 2 != 0) || !(s > 0.0) || !(I > 3.0 * s)) continue;
    // Multiplicity of the form in m -3 m: the distinct signed permutations.
    std::set<Hkl> images;
    const int a[3] = {std::abs(h), std::abs(k), std::abs(l)};
    int p[3] = {0, 1, 2};
    do {
      for (int signs = 0; signs < 8; ++signs)
        images.insert({(signs & 1 ? -1 : 1) * a[p[0]], (signs & 2 ? -1 : 1) * a[p[1]], (signs & 4 ? -1 : 1) * a[p[2]]});
    } while (std::next_permutation(p, p + 3));
    const double m = static_cast<double>(images.size());
    auto& e = sums[h * h + k * k + l * l];
    e[0] += m * I;
    e[1] += m * s;
    e[2] += m;
    e[3] += 1;
  }
  std::fclose(f);
  ASSERT_EQ(lines, 8578);

  const std::string header =
      "NaCl, measured\n5.6411 5.6411 5.6411 90 90 90\n225 1 0 0 0\nunused\n2\nNa 4\nCl 4\n" + hklPath +
      "\n0.71073\nI\n0.001\n0.001 -2 0\n1.0\n0\n0.0001\nunused\n10\n";
  MEMData3D d;
  std::string out;
  ASSERT_TRUE(Read(d, Write("nacl.zbq", header), kFileZbq, &out)) << out;
  // Unmerged data: cctbx maps the 8578 measurements onto 111 reflections of
  // F m -3 m (miller.set(..., anomalous_flag=False).map_to_asu()), so 8467
  // repeat one before them.
  EXPECT_TRUE(Has(out, "8467 reflections of the data set repeat one listed before them (the same indices, or an "
                       "equivalent in F m -3 m)"))
      << out;
  EXPECT_EQ(d.condition.fileType, kFileHkl);
  EXPECT_EQ(d.cell.number, 225);
  EXPECT_EQ(d.centringMultiplicity, 4);
  EXPECT_TRUE(Has(out, "5.6411 5.6411 5.6411 90 90 90\n56 56 56 ")) << out;
  EXPECT_TRUE(Has(out, "scale=")) << out;
  // The Wilson plot put the data on the absolute scale: K times the group
  // values are the file's means.
  const double K = d.condition.scaleK;
  int groups = 0;
  for (const auto& [q, e] : sums)
    if (e[3] >= 2) ++groups;
  ASSERT_EQ(d.nGroups, groups);
  int first = d.nForbidden + d.nIsolated;
  for (int g = 0; g < d.nGroups; ++g) {
    const Hkl h = Indices(R(d, first));
    const auto& e = sums.at(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]);
    EXPECT_NEAR(d.groupFobs[g] * K / (e[0] / e[2]), 1.0, 1e-12) << h[0] << h[1] << h[2];
    EXPECT_NEAR(d.groupInvSigma[g] / K / (e[2] / e[1]), 1.0, 1e-12) << h[0] << h[1] << h[2];
    EXPECT_EQ(d.groupMemberCount[static_cast<std::size_t>(g)], static_cast<int>(e[3]));
    first += d.groupMemberCount[static_cast<std::size_t>(g)];
  }
}

// The reader reports the file; the entry point then ends the run with its
// one wait for Enter.
TEST_F(Formats, MissingFilesAreReportedWithoutAWait) {
  std::FILE* saved = std::freopen("/dev/null", "r", stdin);
  ASSERT_NE(saved, nullptr);
  for (int type : {kFileFcf, kFileBayMEM, kFileFfo, kFileHkl}) {
    MEMData3D d;
    std::string out;
    const std::string path = dir_.Dir() + "missing.x";
    EXPECT_FALSE(Read(d, path, type, &out));
    EXPECT_EQ(out, "Input file could not be opened.\n" + path + "\n");
  }
}
