// The unit cell: cell parameters, the space group (number, setting, symbol)
// and the symmetry operators of its setting from the database.
#pragma once

#include <cstdint>
#include <string>

#include "crystal/linalg.h"
#include "crystal/object.h"

// Crystal-system code by group number: 1 triclinic ... 7 cubic, 8 for the
// R-lattice trigonal groups, 0 for n <= 0.
int32_t CrystalSystemOf(int32_t number);

// The 24 groups with two origin choices (stored as consecutive settings).
extern const int TwoOriginGroups[24];
bool IsTwoOriginGroup(int number);

// Extra lattice translations of a setting transformation (empty for the
// identity).
void FindLatticeTranslations(int dimension, const MatrixD& A, const MatrixD& B, ObjList& out);

class UnitCell {
 public:
  UnitCell();
  virtual ~UnitCell();
  UnitCell(const UnitCell&) = delete;
  UnitCell& operator=(const UnitCell&) = delete;

  void ResetMatrices();
  void SetDefaults();

  // Lattice letter and Laue class, such as "P 2/m" or "F m -3 m".
  std::string GetLaueSymbol() const;

  // Takes the database setting (number, setting) when it exists; otherwise
  // nothing changes. Returns the cell's number afterwards.
  int32_t SetSpaceGroup(int32_t number, int32_t setting);
  // Finds group and setting of a Hermann-Mauguin symbol; returns the number
  // or 0 (then number and setting are unchanged).
  int32_t SetSpaceGroupSymbol(const char* text, int32_t setting);
  // The same, then origin choice 2 for the two-origin groups.
  int32_t SetSpaceGroupSymbolOrigin2(const char* text);
  // Finds the database setting whose operators are the given ones (the
  // list loses its duplicates), or makes a custom group of them.
  void IdentifySpaceGroup(ObjList& operators);
  // Among the ordinary settings of the cell's group, one whose operators are
  // exactly the given ones (translations in [0, 1)): the current setting
  // when it qualifies, else the first that does. False, with nothing
  // changed, when none does.
  bool SelectSettingWithOperators(const ObjList& operators);
  void GetLatticeTranslations(const MatrixD& P, ObjList& out1, ObjList& out2) const;
  // Fills operators and uniqueOperators from the database entry (or keeps
  // the operators of a custom group); at least the identity in any case.
  void BuildOperators();
  void CollectUniqueOperators();

  // For readers of outside input: both store nothing and return false when
  // the values are out of range (lengths must be positive, the angles must
  // form a cell; the pair must name a database entry).
  bool SetCellParameters(float a, float b, float c, float alpha, float beta, float gamma);
  bool SetSpaceGroupChecked(int32_t number, int32_t setting);
  // The six parameters of other and nothing else: a cell of the same shape.
  void CopyParameters(const UnitCell& other);

  // Voxels along a, b, c for a target voxel size d > 0 (Angstrom), made
  // compatible with the operators and Wyckoff positions of the setting.
  void GetGridDivisions(int32_t n[3], float d) const;
  // orthogonalization from cell lengths (Angstrom) and angles (degrees):
  // a along x, b in the xy plane.
  void ComputeOrthogonalization(float a, float b, float c, float alpha, float beta, float gamma);

  uint8_t centrosymmetric = 0;
  int32_t centring = 1;
  char symbol[24] = "P 1";
  int32_t number = 1;
  int32_t setting = 1;
  int32_t systemCode = 1;
  ObjList operators;             // Matrix4D, translations in [0, 1)
  ObjList uniqueOperators;       // 3 x 3 MatrixDD
  ObjList latticeTranslations;   // 4 x 4 MatrixDD
  ObjList standardTranslations;  // 4 x 4 MatrixDD
  float a = 1.0f, b = 1.0f, c = 1.0f;
  float alpha = 90.0f, beta = 90.0f, gamma = 90.0f;
  float esd[6] = {};
  // SetCellParameters took them: they are not the defaults of a new cell.
  bool parametersGiven = false;
  // The file they were read from, for messages about the cell.
  std::string parametersSource;
  MatrixDD orthogonalization;
  MatrixDD fractionalization;
  MatrixDD settingTransformation;  // x_database = P x_cell
  int32_t flags = 0;

 private:
  bool MonoclinicSettingAccepted(int number, int j) const;
};
