// Shared pieces of the data-set readers: the collection of a reflection list
// in its parts while a file is read, the data-line reader and the number
// scanners.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "crystal/object.h"
#include "crystal/reflection.h"

class MEMData3D;

// Reads the intensity-data header given on the command line: the title, the
// cell and, when its second data line holds six numbers, the whole header
// (MEMData3D::ReadZbqFile). Nothing is reported back: a header that cannot
// be read leaves fileType and dataFileName as they were.
void ReadZbqHeader(MEMData3D& data, const std::string& path);

// The parts of a reflection list as a reader collects them. Reflections are
// handed over with their indices set (row 0 of equivalents) and are owned by
// the collection from then on.
class ReflectionCollector {
 public:
  // An observed isolated reflection. One whose inverse uncertainty is not a
  // positive finite number is taken as unobserved.
  void AddIsolated(StructureFactorORVA* r);

  // A group of overlapping reflections: BeginGroup, its members, EndGroup.
  // hasValue tells that the member's line gave the group's value G and
  // inverse uncertainty; the first such line of a group counts, and every
  // member takes the group's inverse uncertainty (a later line's own value
  // is not used). A group without a usable value is taken as unobserved,
  // and one without members is dropped.
  void BeginGroup();
  void AddMember(StructureFactorORVA* r, bool hasValue, double value, double invSigma);
  void EndGroup();

  // An unobserved reflection that the data set lists.
  void AddUnobserved(StructureFactorORVA* r);

  int ObservedCount() const { return isolated.Size() + grouped.Size(); }

  ObjList isolated;
  ObjList grouped;
  std::vector<int> memberCount;
  std::vector<double> groupValue;
  std::vector<double> groupInvSigma;
  // Observed reflections with an unusable uncertainty, then the unobserved
  // ones the data set lists.
  ObjList demoted;
  ObjList unobserved;

  // Reflection lines passed over because they hold too few values (or
  // values that are not numbers); demoted reflections; dropped groups.
  int skippedLines = 0;
  int demotedCount = 0;
  int emptyGroups = 0;

 private:
  ObjList current_;
  bool haveValue_ = false;
  double value_ = 0.0;
  double invSigma_ = 0.0;
};

// The groups of overlapping reflections of a list by their d-spacings d:
// seeds are taken in list order, and a later reflection joins the first
// seed whose d it lies within deltaD of (|d_seed - d| < deltaD, compared
// with the seed, not with the other members). Each group as positions, its
// seed first, then its partners in list order; a seed without partners
// forms no group. deltaD <= 0 forms none.
std::vector<std::vector<int>> GroupIndicesByD(const std::vector<double>& d, double deltaD);

// True when v is usable as an inverse uncertainty of an observation.
inline bool UsableInverseSigma(double v) { return v > 0.0 && v < 1.0e300; }

// The data lines of a text file: blank lines and lines whose first non-blank
// character is in commentSet are passed over; lines of any length are kept
// whole. A line ends at '\n', '\r' or a "\r\n" pair; the last line needs no
// line end. Reads in large blocks: data sets hold up to millions of lines.
class DataLineReader {
 public:
  explicit DataLineReader(std::FILE* stream, const char* commentSet = "#")
      : stream_(stream), commentSet_(commentSet) {}
  // The next data line into line; false at the end of the file (line is then
  // empty).
  bool Next();
  const char* c_str() const { return line.c_str(); }

  std::string line;
  // Number of line in the file (from 1), comment and blank lines counted.
  long long lineNumber = 0;

 private:
  // One line, whatever it holds; false at the end of the file with nothing
  // read.
  bool NextLine();
  bool Fill();

  std::FILE* stream_;
  const char* commentSet_;
  std::vector<char> buffer_;
  std::size_t position_ = 0;
  std::size_t end_ = 0;
};

// The lines of one list, kept in one block so that they can be parsed in
// parallel.
class LineBlock {
 public:
  void Add(const std::string& line) {
    starts_.push_back(text_.size());
    text_.append(line);
    text_.push_back('\0');
  }
  int Size() const { return static_cast<int>(starts_.size()); }
  const char* operator[](int i) const { return text_.data() + starts_[static_cast<std::size_t>(i)]; }

 private:
  std::string text_;
  std::vector<std::size_t> starts_;
};

// parse(line) for every line of the block, in parallel; the results in line
// order.
template <class Parse>
auto ParseLines(const LineBlock& lines, Parse parse) {
  using Result = decltype(parse(lines[0]));
  const int n = lines.Size();
  std::vector<Result> out(static_cast<std::size_t>(n));
#pragma omp parallel for schedule(static) if (n > 1000)
  for (int i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = parse(lines[i]);
  return out;
}

// Scanners with the semantics of the C formats "%lf", "%f", "%d" and "%i"
// repeated: values are read from the start of text until one does not scan;
// the number read is returned and only those elements of out are written.
// With end, the position after the last value read is stored there.
int ScanDoubles(const char* text, double* out, int max, const char** end = nullptr);
int ScanFloats(const char* text, float* out, int max, const char** end = nullptr);
int ScanInts(const char* text, int* out, int max, const char** end = nullptr);
// "%i": decimal, octal with a leading 0, hexadecimal with 0x.
int ScanIntsAnyBase(const char* text, int* out, int max);
// A count line: one whole number as "%i" reads it, within the int range,
// and nothing else but blanks. False for any other text.
bool ScanCountLine(const char* text, int* count);

// The index triple of a reflection line, rounded as floor(x + 0.5). False
// when a value is not a number or beyond a million in size.
bool RoundIndices(const double* hkl, int32_t out[3]);

// A new reflection with the given indices.
StructureFactorORVA* NewReflection(const int32_t hkl[3]);

class UnitCell;

// The six cell parameters a b c alpha beta gamma from a data line into the
// cell. False, with a message naming path, when the line does not hold six
// numbers or they form no cell; the cell is then unchanged.
bool ReadCellLine(UnitCell& cell, const char* line, const std::string& path);

// F000+ (and, with count 2, F000-) as scanned from the F000 line of a data
// set, count being the number of them the line gave. False, with a message
// naming path and the line, when it gave none, one is not finite, or all are
// 0 (no density part would exist, so nothing would be refined).
bool CheckF000Line(const double* f000, int count, const char* line, const std::string& path);

// The database setting (number, setting) for the cell. A pair that names no
// entry leaves the cell's group as it was, with a message.
void SetSpaceGroupFromData(UnitCell& cell, int number, int setting);

class MEMData;

// One element of a composition from "%2s%d" (symbol, atoms in the cell),
// appended to the analysis's elements. False when text holds no such pair
// with a symbol that begins with a letter; with report, a message then says
// that the entry is ignored.
bool AddCompositionEntry(MEMData& data, const char* text, bool report = true);

// A data set opened for reading, or null (nothing printed) when path names
// no regular file or it cannot be opened.
std::FILE* OpenDataSet(const std::string& path);

// The report of a data set that cannot be opened, with its wait for Enter.
void ReportOpenFailure(const std::string& path);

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
