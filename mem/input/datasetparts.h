// Opening a data set and reading the pieces that several formats share:
// the cell line, the F000 line, the group, operators and the composition.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "crystal/linalg.h"
#include "crystal/object.h"

class UnitCell;

// The six cell parameters a b c alpha beta gamma from a data line into the
// cell. False, with a message naming path, when the line does not hold six
// numbers or they form no cell; the cell is then unchanged.
bool ReadCellLine(UnitCell& cell, const char* line, const std::string& path);

// F000+ (and, with count 2, F000-) as scanned from the F000 line of a data
// set, count being the number of them the line gave. False, with a message
// naming path and the line, when the line holds more than numbers and a
// '#' comment (layout then says what it holds: "4 Na, 4 Cl" would read as
// F000 = 4), gave none, one is not finite, or all are 0 (no density part
// would exist, so nothing would be refined).
bool CheckF000Line(const double* f000, int count, const char* line, const std::string& path, const char* layout);

// The database setting (number, setting) for the cell; false, with a
// message that names the group kept, when the pair names no entry. A setting
// that selects a magnetic group is taken, with a message that names it.
bool SetSpaceGroupFromData(UnitCell& cell, int number, int setting);

// True when every operator of the cell keeps its lengths and angles (the
// orthogonalization must be computed): R^T G R = G for the metric G, within
// 1e-3 of the lengths' products, about 0.05 % of a length or 0.06 degrees
// of an angle. A cell that breaks this fits another lattice than its group's.
bool CellHasSymmetryOf(const UnitCell& cell);

class MEMData;

// One element of a composition and its number of atoms in the cell.
struct CompositionEntry {
  std::string symbol;  // as written: Na, NA, Na1+, O2-
  double atoms = 0.0;
};

// The pairs of a composition text: each an element symbol (the whole word,
// an ion as in Na1+ or O2-) and its number of atoms, separated by blanks,
// commas or semicolons or written together ("Na 4, Cl 4", "Na 4 Cl 4",
// "Na4Cl4"); a '#' ends the text. False, with why, when a symbol has no
// number, a number no symbol, a word is neither, a charge comes before its
// digits (Na+1, O-2), or a number is negative or more than a cell holds.
bool ParseComposition(const char* text, std::vector<CompositionEntry>& out, std::string& why);

// A composition as one source gives it: its elements, one reference each,
// with their numbers of atoms in the cell.
struct Composition {
  ObjList elements;
  std::vector<double> atoms;
};

// The elements of text appended to c. Refused (false, with a message that
// begins with where and quotes text) when the text does not parse, holds
// more than one element where onePerLine asks for one, names an element
// that the element table lacks, or an ion that asfdc has no scattering
// factors for. Nothing is appended then.
bool ReadComposition(Composition& c, const char* text, const std::string& where, bool onePerLine);

// c becomes the analysis's composition, given by source ("the condition
// file X"). One source may give its composition in parts, which are added
// up; a composition from a second source is not added to the first (the
// sum would count every atom twice): the first is kept, and a message names
// both.
void UseComposition(MEMData& data, Composition& c, const std::string& source);

// A text file opened for reading, past a UTF-8 byte-order mark at its start;
// null when path names no regular file or it cannot be opened, then "Input
// file could not be opened." with the path. A run that cannot open its data
// set ends with the entry point's message and its one wait for Enter.
std::FILE* OpenInputFile(const std::string& path);


// The cell's group from operators read from a data set (IdentifySpaceGroup),
// with a message when they form no group of the database and are kept as
// they are.
void SetGroupFromOperators(UnitCell& cell, ObjList& operators, const std::string& path);

// True when op is a crystallographic operator: an integral rotation part of
// determinant +-1 and a finite translation. Operator text that does not
// parse gives none. Rotation entries beyond 715 in size are refused too:
// they would carry an index within RoundIndices's limit out of the int
// range.
bool IsSymmetryOperator(const MatrixD& op);

// True, after one line that says so, when path names something that exists
// but is no regular file (a directory, a pipe, a device).
bool ReportNotAFile(const std::string& path);

// "The file type is not supported:" with path; for a CIF name, how its
// reflections are read (as .fcf).
void ReportUnsupportedFileType(const std::string& path);
// For a name of the extension .cif, that CIF reflection files are read as
// .fcf.
void SuggestFcfForCif(const std::string& path);
