// The intensity-data header (zbq): title, cell, group and grid, the
// composition (or K and F000), the name of the reflection file, and a few
// settings of a MEM(I) analysis.
#include <cstdio>
#include <cstring>
#include <string>

#include "crystal/paths.h"
#include "mem/input/memcondition.h"
#include "mem/input/readers.h"
#include "mem/memdata.h"

namespace {

// The first word of a line, at most 1023 characters: the reflection file's
// name.
std::string FirstWord(const char* line) {
  char word[1024] = {};
  std::sscanf(line, "%1023s", word);
  return word;
}

}  // namespace

bool MEMData3D::ReadZbqFile(const std::string& headerPath) {
  // A copy: the dispatch passes dataFileName, which the header replaces.
  const std::string path = headerPath;
  MEMCondition& c = condition;
  c.weightCn[0] = 0.4;
  c.weightCn[1] = 0.4;
  c.weightCn[2] = 0.2;
  c.memIMode = 1;
  int grouping = 1;

  if (ReportNotAFile(path)) return false;
  std::FILE* f = OpenInputFile(path);
  if (f == nullptr) return false;
  DataLineReader in(f);
  bool named = false;  // the reflection file is known
  bool ok = true;
  // The line K F000+ F000- (no composition), checked once the reflection
  // file is known: mem, mep and fos data sets have an F000 line of their own.
  std::string f000Line;
  double f000Values[2] = {0.0, 0.0};
  int f000Count = -1;
  do {
    if (!in.Next()) break;
    std::snprintf(title, sizeof title, "%.79s", in.c_str());
    if (!in.Next()) break;
    if (!ReadCellLine(cell, in.c_str(), path)) {
      ok = false;
      break;
    }
    if (!in.Next()) break;
    int v[5];
    const int n = ScanInts(in.c_str(), v, 5);
    if (n >= 1 && SetSpaceGroupFromData(cell, v[0], n >= 2 ? v[1] : 1))
      c.GiveSpaceGroup(path, cell.number, cell.setting);
    for (int k = 0; k + 2 < n; ++k) grid[k] = v[k + 2];
    if (!in.Next()) break;  // not interpreted

    if (!in.Next()) break;
    int nChem = 0;
    ScanInts(in.c_str(), &nChem, 1);
    ReaderMessage("nChem=%d\n", nChem);
    if (nChem >= 1) {
      // Each of the nChem lines is one element: a line that is none ends
      // the reading, as does the end of the file.
      const long long countLine = in.lineNumber;
      Composition composition;
      int i = 0;
      for (; ok && i < nChem && in.Next(); ++i) {
        const std::string where = "Line " + std::to_string(in.lineNumber) + " of " + path + ", element " +
                                  std::to_string(i + 1) + " of the " + std::to_string(nChem) + " that it lists";
        // The line after a list shorter than its count names the
        // reflection file; no element line has a file's extension.
        if (FileTypeOf(FirstWord(in.c_str())) != kFileUnsupported) {
          ReaderMessage("%s: the list is shorter than its count, %d on line %lld: this line names the reflection "
                        "file:\n%s\n",
                        where.c_str(), nChem, countLine, in.c_str());
          ok = false;
        } else {
          ok = ReadComposition(composition, in.c_str(), where, true);
        }
      }
      if (!ok || i < nChem) break;
      UseComposition(*this, composition, "the header " + path);
    } else {
      if (!in.Next()) break;
      double x[3];
      const int k = ScanDoubles(in.c_str(), x, 3);
      if (k >= 1) c.scaleK = x[0];
      if (k >= 2) f000[0] = x[1];
      if (k >= 3) f000[1] = x[2];
      f000Line = in.line;
      f000Source = "the K F000+ F000- line of " + path;
      f000Count = k < 1 ? 0 : (k > 3 ? 2 : k - 1);
      for (int i = 0; i < f000Count; ++i) f000Values[i] = x[i + 1];
    }

    // The reflection file: the first word, relative to the header's directory.
    if (!in.Next()) break;
    std::string name = FirstWord(in.c_str());
    if (name.empty()) break;
    ToForwardSlashes(name);
    MakeAbsolutePath(name, path);
    const int type = FileTypeOf(name);
    if (type == kFileZbq || type == kFilePrf || type == kFileOrva) {
      ReaderMessage("The header %s names %s, which is not a reflection file.\n", path.c_str(), name.c_str());
      ok = false;
      break;
    }
    c.dataFileName = name;
    c.fileType = type;
    named = true;
    ReaderMessage("hkl file: %s\n", name.c_str());

    if (!in.Next()) break;
    ReaderMessage("wave length: %s\n", in.c_str());
    ScanDoubles(in.c_str(), &c.wavelength, 1);
    if (!in.Next()) break;
    ReaderMessage("intensities: %s\n", in.c_str());
    if (!in.Next()) break;
    ReaderMessage("lambda1: %s\n", in.c_str());
    double lambda = 0.0;
    if (ScanDoubles(in.c_str(), &lambda, 1) == 1) c.SetInitialLambda(lambda, "the lambda1 line of " + path);
    if (!in.Next()) break;
    double w[3];
    const int k = ScanDoubles(in.c_str(), w, 3);
    if (k >= 1) c.SetInitialLambda(w[0], "the weighting line of " + path);
    if (k >= 2) c.weightD = w[1];
    if (k >= 3) c.weightM = w[2];
    if (!in.Next()) break;
    ReaderMessage("SCIO: %s\n", in.c_str());
    ScanFloats(in.c_str(), &c.scio, 1);
    if (!in.Next()) break;
    ScanInts(in.c_str(), &grouping, 1);
    if (!in.Next()) break;
    if (grouping == 0) ScanDoubles(in.c_str(), &c.deltaD, 1);
    if (!in.Next()) break;  // not interpreted
    if (!in.Next()) break;
    ScanInts(in.c_str(), &c.maxCycles, 1);
  } while (false);
  std::fclose(f);

  if (!ok) return false;
  if (!named) {
    ReaderMessage("The header %s ends before it names the reflection file.\n", path.c_str());
    return false;
  }
  const bool ownF000 = c.fileType == kFileMem || c.fileType == kFileMemNegative || c.fileType == kFileMep ||
                       c.fileType == kFileFos;
  if (f000Count >= 0 && !ownF000 &&
      !CheckF000Line(f000Values, f000Count, f000Line.c_str(), path, "K F000+ F000-"))
    return false;
  c.SetOutputFileNames();
  return true;
}
