// CIF reflection files (fcf, as refinement programs write them: F, sigma,
// A, B; F^2, sigma, Fc, phase; or F^2 and sigma alone): F000, the cell with
// its standard uncertainties, the symmetry operators and the reflection
// loop. MEM(F) gives the observed amplitudes the calculated phases; MEM(I)
// takes their squares.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "crystal/paths.h"
#include "crystal/platform.h"
#include "crystal/symop.h"
#include "crystal/text.h"
#include "mem/input/groupnames.h"
#include "mem/input/memcondition.h"
#include "mem/memdata.h"
#include "mem/input/readers.h"

namespace {

constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kRadiansPerDegree = 0.017453292519943295;
// Rows with fewer words give no reflection, unless they hold a word for
// each column of a shorter loop.
constexpr int kMinimumRowWords = 7;

// ---- words ----

// A word of a line as offsets [begin, end), without its quotes.
struct Word {
  int begin = 0;
  int end = 0;
};

// Cuts text into words at the delimiters. A word that starts with a quote
// ends at the same quote followed by a delimiter or the end of the line (or
// at the end of the line): as in CIF, a quote inside a word is part of it,
// so "P 3 2"" is the Hall symbol P 3 2". Stores at most max words and
// returns how many there are.
// The word of text that begins at p, which is no delimiter, into w; returns
// the position after it (past its closing quote).
const char* ScanWord(const char* text, const char* p, const char* delimiters, Word& w) {
  if (*p == '\'' || *p == '"') {
    const char quote = *p++;
    w.begin = static_cast<int>(p - text);
    while (*p != '\0' && !(*p == quote && (p[1] == '\0' || std::strchr(delimiters, p[1]) != nullptr))) ++p;
    w.end = static_cast<int>(p - text);
    return *p != '\0' ? p + 1 : p;
  }
  w.begin = static_cast<int>(p - text);
  while (*p != '\0' && std::strchr(delimiters, *p) == nullptr) ++p;
  w.end = static_cast<int>(p - text);
  return p;
}

int SplitWords(const char* text, const char* delimiters, Word* out, int max) {
  int count = 0;
  const char* p = text;
  for (;;) {
    while (*p != '\0' && std::strchr(delimiters, *p) != nullptr) ++p;
    if (*p == '\0') return count;
    Word w;
    p = ScanWord(text, p, delimiters, w);
    if (count < max) out[count] = w;
    ++count;
  }
}

std::string FirstWord(const char* line) {
  Word w;
  return SplitWords(line, " \t", &w, 1) > 0 ? std::string(line + w.begin, line + w.end) : std::string();
}

// ---- names in any case ----

// data_ and save_ begin a word that goes on with the block's or frame's name.
bool HeadsBlockOrFrame(const std::string& word) {
  return word.compare(0, 5, "data_") == 0 || word.compare(0, 5, "save_") == 0;
}

// A block header (data_), a save frame (save_) or one of the other reserved
// words, as the first word of a folded line, or a word folded.
bool IsReservedWord(const std::string& word) {
  return HeadsBlockOrFrame(word) || word == "loop_" || word == "global_" || word == "stop_";
}

// Folds to lower case, as ASCII folds, the data names and reserved words of
// a line: in CIF they are the same in any case, while values keep theirs.
// A data name is a word that begins with '_'; data_ and save_ fold only
// their prefix (the block's name is kept as written, for messages); loop_,
// global_ and stop_ are words of their own. As CIF has it, a value that is
// no quoted word never begins with '_' or a reserved word, so no value is
// changed; quoted words and comments are left alone.
void FoldNames(std::string& line) {
  char* const text = line.data();
  const char* p = text;
  for (;;) {
    p += std::strspn(p, " \t");
    if (*p == '\0' || *p == '#') return;
    const bool quoted = *p == '\'' || *p == '"';
    Word w;
    p = ScanWord(text, p, " \t", w);
    if (quoted) continue;
    char* const word = text + w.begin;
    const std::size_t length = static_cast<std::size_t>(w.end - w.begin);
    std::size_t fold = 0;
    if (*word == '_') {
      fold = length;
    } else if (IsAsciiLetter(*word)) {
      // Enough of the word to tell a reserved word, folded.
      std::string head(word, std::min<std::size_t>(length, 8));
      LowerCaseInPlace(head);
      if (IsReservedWord(head)) fold = HeadsBlockOrFrame(head) ? 5 : length;
    }
    for (std::size_t i = 0; i < fold; ++i) word[i] = AsciiLower(word[i]);
  }
}

// Data names compare without regard to case: the lines are folded when
// read, while the tables write names as the CIF dictionaries do.
bool SameName(const std::string& tag, const char* name) {
  const std::size_t n = std::strlen(name);
  if (tag.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (AsciiLower(tag[i]) != AsciiLower(name[i])) return false;
  return true;
}

// The name itself or its variant with the suffix "_au" (the unit).
bool NameOrAu(const std::string& tag, const char* name) {
  if (SameName(tag, name)) return true;
  const std::size_t n = std::strlen(name);
  return tag.size() == n + 3 && SameName(tag.substr(0, n), name) && SameName(tag.substr(n), "_au");
}

// part in lower case, as the folded tag holds it.
bool ContainsName(const std::string& tag, const char* part) { return tag.find(part) != std::string::npos; }

// ---- lines ----

// The data lines of a CIF file without its text fields: a field runs from a
// line that begins with ';' to the next such line and is text whatever it
// holds (SHELXL quotes its whole res file in one, with cell lines and
// loop_ among them), so it is passed over whole wherever it stands. Each
// line comes with its names folded (FoldNames); a field's text as written.
class CifLineReader : public DataLineReader {
 public:
  using DataLineReader::DataLineReader;
  bool Next() {
    fieldKept = false;
    while (DataLineReader::Next()) {
      if (line[0] != ';') {
        FoldNames(line);
        return true;
      }
      const long long start = lineNumber;
      const bool keep = keepField && !fieldKept;
      if (keep) field = line.substr(1);
      bool closed = false;
      while (!closed && DataLineReader::Next()) {
        closed = line[0] == ';';
        if (keep && !closed) field += " " + line;
      }
      fieldKept |= keep;
      if (!closed) {
        unclosedField = start;
        return false;
      }
    }
    return false;
  }
  // The line that opens a text field that the file does not close; 0 when
  // there is none.
  long long unclosedField = 0;
  // With keepField, the text of the first field that Next passes over is
  // kept in field, its lines joined by blanks (fieldKept): the value of an
  // item that stands in a text field.
  bool keepField = false;
  bool fieldKept = false;
  std::string field;
};

// ---- items outside loops ----

constexpr const char* kCellItems[6] = {"_cell_length_a",    "_cell_length_b",   "_cell_length_c",
                                       "_cell_angle_alpha", "_cell_angle_beta", "_cell_angle_gamma"};

// "_cell_length_a" .. "_cell_angle_gamma": the index of the cell parameter
// that the first word of a line names, or -1.
int CellItemOf(const std::string& first) {
  for (int i = 0; i < 6; ++i)
    if (first == kCellItems[i]) return i;
  return -1;
}

// Half a unit of the last digit written in a value ("7" 0.5, "7.0004(3)"
// 0.00005, "1.5e1" 0.5): how far the value may lie from what was measured
// by its rounding alone. 0 for a fraction, which is exact.
float RoundingOf(const char* text) {
  text += std::strspn(text, " \t");
  const std::size_t length = std::strcspn(text, " \t(");
  const std::string word(text, length);
  if (word.find('/') != std::string::npos) return 0.0f;
  const std::size_t dot = word.find('.');
  const std::size_t exponent = word.find_first_of("eE");
  int decimals = 0;
  if (dot != std::string::npos)
    decimals = static_cast<int>((exponent == std::string::npos ? word.size() : exponent) - dot - 1);
  const int power = exponent == std::string::npos ? 0 : std::atoi(word.c_str() + exponent + 1);
  return static_cast<float>(0.5 * std::pow(10.0, power - decimals));
}

// ---- the space group by name ----

struct GroupItem {
  const char* name;
  GroupName::Kind kind;
};
constexpr GroupItem kGroupItems[] = {
    {"_space_group_name_H-M_alt", GroupName::kSymbol},  {"_symmetry_space_group_name_H-M", GroupName::kSymbol},
    {"_space_group_IT_number", GroupName::kNumber},      {"_symmetry_Int_Tables_number", GroupName::kNumber},
    {"_space_group_name_Hall", GroupName::kHall},        {"_symmetry_space_group_name_Hall", GroupName::kHall},
};

// The group item that the first word of a line names, or null.
const GroupItem* GroupItemOf(const std::string& first) {
  for (const GroupItem& item : kGroupItems)
    if (SameName(first, item.name)) return &item;
  return nullptr;
}

// The value of an item: a quoted word, or the rest of the line (a symbol
// written with blanks and without quotes is taken whole). Empty when there
// is none; CIF's "?" and "." (unknown, inapplicable) give none either.
std::string ItemValue(const char* text) {
  text += std::strspn(text, " \t");
  std::string value;
  if (*text == '\'' || *text == '"') {
    Word w;
    if (SplitWords(text, " \t", &w, 1) > 0) value.assign(text + w.begin, text + w.end);
  } else {
    value = text;
    const std::size_t comment = value.find(" #");
    if (comment != std::string::npos) value.resize(comment);
    value = TrimTrailingBlanks(value.c_str());
  }
  return value == "?" || value == "." ? std::string() : value;
}

// ---- loops ----

// The end of a loop's rows: a line that begins with a tag, a text field or a
// reserved word (another loop, a data block). A row may hold such text
// inside a value or a comment ('data_1', "# see loop_"): it goes on.
bool EndsRows(const char* line) {
  const char* p = line + std::strspn(line, " \t");
  if (*p == '_' || *p == ';') return true;
  // Rows begin with a number as a rule: only a word of letters is looked at.
  return IsAsciiLetter(*p) && IsReservedWord(std::string(p, std::strcspn(p, " \t")));
}

// The tags of a header line: its words that begin with '_', up to a comment.
void AddTags(const char* text, std::vector<std::string>& tags) {
  Word words[64];
  const int n = std::min(SplitWords(text, " \t", words, 64), 64);
  for (int i = 0; i < n; ++i) {
    const char first = text[words[i].begin];
    if (first == '#') return;
    if (first == '_') tags.emplace_back(text + words[i].begin, text + words[i].end);
  }
}

// Columns of the reflection loop.
enum Column { kH, kK, kL, kF, kSigma, kA, kB, kF2, kSigmaF2, kFc, kPhase, kColumns };

int ReflectionColumnOf(const std::string& tag) {
  struct Name {
    const char* name;
    Column column;
  };
  static const Name kNames[] = {
      {"_refln_index_h", kH},          {"_refln_index_k", kK},
      {"_refln_index_l", kL},          {"_refln_F_meas", kF},
      {"_refln_F_sigma", kSigma},      {"_refln_F_meas_sigma", kSigma},
      {"_refln_A_calc", kA},           {"_refln_B_calc", kB},
      {"_refln_F_squared_meas", kF2},  {"_refln_F_squared_sigma", kSigmaF2},
      {"_refln_F_calc", kFc},          {"_refln_phase_calc", kPhase},
  };
  for (const Name& n : kNames)
    if (NameOrAu(tag, n.name)) return n.column;
  return -1;
}

// What the rows of a reflection loop give, fixed by its header and the mode.
struct RowLayout {
  int column[kColumns];  // word position of each column, -1 when absent
  int columns = 0;       // of the loop's header
  bool memI = false;
  double sigmaCutoff = 3.0;
  double sigmaScale = 1.0;  // 1 / sqrt(E), in single precision
  int phaseColumn = -1;     // _pd_refln_phase_id of a powder pattern's loop
};

struct Row {
  enum Kind : uint8_t { kSkip, kObserved, kUnobserved, kNoPhase };
  Kind kind = kSkip;
  int32_t hkl[3] = {0, 0, 0};
  double fObsR = 0.0;
  double fObsI = 0.0;
  double invSigma = 0.0;
  Word phase{-1, -1};  // the phase id's word, begin -1 when the row has none
};

// One row of the reflection loop. Every value a row needs must be there and
// scan; nothing is taken from another row.
Row ParseReflectionRow(const char* line, const RowLayout& L) {
  Row row;
  Word words[64];
  const int n = SplitWords(line, " \t,", words, 64);
  if (L.phaseColumn >= 0 && L.phaseColumn < std::min(n, 64)) row.phase = words[L.phaseColumn];
  // A line shorter than both is part of a row written over several lines.
  if (n < std::min(kMinimumRowWords, L.columns)) return row;
  // have: the row holds the column and its value scans.
  bool have[kColumns] = {};
  double v[kColumns] = {};
  for (int c = 0; c < kColumns; ++c) {
    const int at = L.column[c];
    if (at < 0 || at >= n || at >= 64) continue;
    const char* text = line + words[at].begin;
    char* end = nullptr;
    if (c <= kL) {
      const long h = std::strtol(text, &end, 10);
      have[c] = end != text && h > -1000000 && h < 1000000;
      v[c] = static_cast<double>(h);
    } else {
      v[c] = std::strtod(text, &end);
      have[c] = end != text && std::isfinite(v[c]);
    }
  }
  if (!have[kH] || !have[kK] || !have[kL]) return row;

  // The amplitude and its uncertainty, from F or from F^2.
  double F, sigma;
  if (L.column[kF] >= 0) {
    if (!have[kF]) return row;
    F = v[kF];
  } else {
    if (!have[kF2]) return row;
    F = v[kF2] > 0.0 ? std::sqrt(v[kF2]) : 0.0;
  }
  if (L.column[kSigma] >= 0) {
    if (!have[kSigma]) return row;
    sigma = v[kSigma];
  } else {
    if (!have[kSigmaF2]) return row;
    sigma = v[kSigmaF2];
    if (F > 0.0)
      sigma /= kSqrt2 * F;
    else if (have[kFc])
      sigma /= kSqrt2 * v[kFc];
  }

  // The phase, from A and B or from Fc and the phase angle.
  double A = 0.0, B = 0.0;
  if (!L.memI) {
    if (L.column[kA] >= 0) {
      if (!have[kA] || (L.column[kB] >= 0 && !have[kB])) return row;
      A = v[kA];
      B = have[kB] ? v[kB] : 0.0;
    } else {
      if (!have[kPhase]) return row;
      const double fc = have[kFc] ? v[kFc] : 0.0;
      A = fc * std::cos(v[kPhase] * kRadiansPerDegree);
      B = fc * std::sin(v[kPhase] * kRadiansPerDegree);
    }
  }

  for (int k = 0; k < 3; ++k) row.hkl[k] = static_cast<int32_t>(v[k]);
  sigma *= L.sigmaScale;
  if (F < L.sigmaCutoff * sigma) {
    row.kind = Row::kUnobserved;
    return row;
  }
  row.kind = Row::kObserved;
  if (L.memI) {
    row.fObsR = F * F;
    row.invSigma = 1.0 / (F * sigma);
    return row;
  }
  const double fc = std::sqrt(A * A + B * B);
  if (fc > 0.0) {
    row.fObsR = F * A / fc;
    row.fObsI = F * B / fc;
  } else if (have[kPhase]) {
    row.fObsR = F * std::cos(v[kPhase] * kRadiansPerDegree);
    row.fObsI = F * std::sin(v[kPhase] * kRadiansPerDegree);
  } else {
    row.kind = Row::kNoPhase;
    return row;
  }
  row.invSigma = 1.0 / sigma;
  return row;
}

// An operator row: the operator is the text of the operator column, with
// the words of a row longer than its header (an operator written with
// blanks) taken into it.
bool ParseOperatorRow(const char* line, int operatorColumn, int columns, Matrix4D& op) {
  Word words[64];
  const int n = SplitWords(line, " \t", words, 64);
  if (n < columns || operatorColumn + (n - columns) >= 64) return false;
  const Word& first = words[operatorColumn];
  const Word& last = words[operatorColumn + (n - columns)];
  const std::string text(line + first.begin, line + last.end);
  ParseCoordinateTriplet(text, op);
  if (!IsSymmetryOperator(op)) return false;
  ReduceToUnitInterval3(op);
  return true;
}

// The tags of a loop: those after "loop_" on its line, then those of the
// following lines that begin with a tag. Leaves the first row (or whatever
// ends the header) in `in`; have tells there is such a line.
std::vector<std::string> ReadLoopHeader(CifLineReader& in, const char* afterLoop, bool& have) {
  std::vector<std::string> tags;
  AddTags(afterLoop, tags);
  while ((have = in.Next()) && FirstWord(in.c_str())[0] == '_') AddTags(in.c_str(), tags);
  return tags;
}

// What a loop holds, by its tags.
struct LoopKind {
  bool symmetry = false;    // a symmetry loop; operatorColumn < 0 when it has no operators
  int operatorColumn = -1;
  bool reflections = false;  // the reflection loop: it has the index tags
  RowLayout layout;
};

LoopKind KindOf(const std::vector<std::string>& tags) {
  LoopKind k;
  for (int& col : k.layout.column) col = -1;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const std::string& t = tags[i];
    if (ContainsName(t, "_symmetry_equiv_pos") || ContainsName(t, "_space_group_symop")) k.symmetry = true;
    if (SameName(t, "_symmetry_equiv_pos_as_xyz") || SameName(t, "_space_group_symop_operation_xyz"))
      k.operatorColumn = static_cast<int>(i);
    const int col = ReflectionColumnOf(t);
    if (col >= 0 && k.layout.column[col] < 0) k.layout.column[col] = static_cast<int>(i);
    if (SameName(t, "_pd_refln_phase_id") && k.layout.phaseColumn < 0) k.layout.phaseColumn = static_cast<int>(i);
  }
  k.layout.columns = static_cast<int>(tags.size());
  const int* c = k.layout.column;
  k.reflections = !k.symmetry && c[kH] >= 0 && c[kK] >= 0 && c[kL] >= 0;
  return k;
}

// The operator rows of a symmetry loop; rows that are no operator are
// reported and left out.
void ReadOperatorRows(CifLineReader& in, bool& have, int operatorColumn, int columns, ObjList& out) {
  for (; have && !EndsRows(in.c_str()); have = in.Next()) {
    auto* op = new Matrix4D;
    if (ParseOperatorRow(in.c_str(), operatorColumn, columns, *op)) {
      out.Add(op);
    } else {
      ReaderMessage("The symmetry operator \"%s\" could not be read; it is ignored.\n", in.c_str());
      delete op;
    }
  }
}

// The phases of a loop's rows and the number of rows of each, in the order
// they first appear.
using PhaseCounts = std::vector<std::pair<std::string, int>>;

// The rows of the reflection loop, parsed in parallel, into parts in file
// order; noPhase counts the rows taken as unobserved for want of a phase,
// and phases the rows of each phase when the loop has a phase column.
void ReadReflectionRows(CifLineReader& in, bool& have, const RowLayout& layout, ReflectionCollector& parts,
                        int& noPhase, PhaseCounts& phases) {
  LineBlock rows;
  for (; have && !EndsRows(in.c_str()); have = in.Next()) rows.Add(in.line, in.lineNumber);
  const std::vector<Row> parsed = ParseLines(rows, [&layout](const char* l) { return ParseReflectionRow(l, layout); });
  for (int i = 0; i < rows.Size(); ++i) {
    const Row& row = parsed[static_cast<std::size_t>(i)];
    if (row.phase.begin >= 0) {
      const std::string id(rows[i] + row.phase.begin, rows[i] + row.phase.end);
      auto at = std::find_if(phases.begin(), phases.end(), [&id](const auto& p) { return p.first == id; });
      if (at == phases.end())
        phases.emplace_back(id, 1);
      else
        ++at->second;
    }
    if (row.kind == Row::kSkip) {
      parts.SkipLine(rows.Number(i), rows[i]);
      continue;
    }
    StructureFactorORVA* r = NewReflection(row.hkl);
    r->weight = 1.0;
    if (row.kind == Row::kObserved) {
      r->fObsR = row.fObsR;
      r->fObsI = row.fObsI;
      r->invSigma = row.invSigma;
      parts.AddIsolated(r);
    } else {
      noPhase += row.kind == Row::kNoPhase;
      parts.AddUnobserved(r);
    }
  }
}

// ---- data blocks ----

// A block by its name; lines before the first data_ line have none.
std::string BlockName(const std::string& name) { return name.empty() ? "(before data_)" : name; }

// The loop gives a measured F or F^2 and an uncertainty: false, with a
// message that names the block and the column it lacks, otherwise. Powder
// refinements write F^2 without one.
bool MeasuredColumnsOf(const RowLayout& layout, const std::string& path, const std::string& blockName) {
  const int* c = layout.column;
  const std::string loop = path + (blockName.empty() ? "" : " (block " + blockName + ")");
  if (c[kF] < 0 && c[kF2] < 0) {
    ReaderMessage("The reflection loop of %s gives no measured F or F^2 (_refln_F_meas or _refln_F_squared_meas).\n",
                  loop.c_str());
    return false;
  }
  if (c[kSigma] >= 0 || c[kSigmaF2] >= 0) return true;
  if (c[kF] >= 0)
    ReaderMessage("The reflection loop of %s gives _refln_F_meas but not its uncertainty, _refln_F_sigma (or "
                  "_refln_F_meas_sigma), by which each reflection is weighted in the fit.\n",
                  loop.c_str());
  else
    ReaderMessage("The reflection loop of %s gives _refln_F_squared_meas but not its uncertainty, "
                  "_refln_F_squared_sigma, by which each reflection is weighted in the fit: add the column (user "
                  "guide, \"Several data blocks and powder CIFs\").\n",
                  loop.c_str());
  return false;
}

// What one data block gives. A file's blocks are never mixed: the block of
// the reflection loop is read, and an item it lacks is taken from another
// block only when that block alone gives it (and gives the same cell, where
// the reflection block gives one).
struct CifBlock {
  std::string name;  // after "data_"; empty for lines before the first data_ line
  float cell[6] = {};
  float esd[6] = {};
  float rounding[6] = {};  // half a unit of the value's last written digit
  bool cellGiven[6] = {};
  std::vector<GroupName> names;
  ObjList operators;  // of its last symmetry loop that gave any
  double f000[2] = {};
  bool f000Given[2] = {};
  bool reflections = false;  // it holds a reflection loop

  bool GivesCell() const { return std::count(cellGiven, cellGiven + 6, true) > 0; }
  bool GivesSymmetry() const { return !operators.Empty() || !names.empty(); }
  bool GivesF000() const { return f000Given[0] || f000Given[1]; }
  bool GivesAnything() const { return GivesCell() || GivesSymmetry() || GivesF000() || reflections; }
};

// The items that a reflection block may lack, in the order messages name them.
enum CifItem { kCellItem, kSymmetryItem, kF000Item, kCifItems };
constexpr const char* kCifItemNames[kCifItems] = {"cell", "symmetry", "F000"};

bool Gives(const CifBlock& b, int item) {
  return item == kCellItem ? b.GivesCell() : item == kSymmetryItem ? b.GivesSymmetry() : b.GivesF000();
}

std::string BlockNames(const std::vector<CifBlock*>& blocks) {
  std::vector<std::string> names;
  for (const CifBlock* b : blocks) names.push_back(BlockName(b->name));
  return ListText(names);
}

// The cell parameters a block gives, as written: "7 5 9 90 90 90", with
// "?" for one it lacks.
std::string CellText(const CifBlock& b) {
  std::string text;
  for (int i = 0; i < 6; ++i) {
    char value[32] = "?";
    if (b.cellGiven[i]) std::snprintf(value, sizeof value, "%g", static_cast<double>(b.cell[i]));
    text += (i == 0 ? "" : " ") + std::string(value);
  }
  return text;
}

// How many combined standard uncertainties two values of one crystal's cell
// may differ by: beyond three the difference is no longer chance.
constexpr double kCellUncertainties = 3.0;

// Whether other gives the cell of own: every parameter own gives, within
// three combined uncertainties and the rounding of both values (7.0 and
// 7.0004(3) are one length; 7 and 7.0004 too, 7.0000 and 7.0004 are not).
// The last term allows for the values being kept in single precision.
bool SameCell(const CifBlock& own, const CifBlock& other) {
  for (int i = 0; i < 6; ++i) {
    if (!own.cellGiven[i]) continue;
    if (!other.cellGiven[i]) return false;
    const double a = own.cell[i], b = other.cell[i];
    const double su = std::hypot(static_cast<double>(own.esd[i]), static_cast<double>(other.esd[i]));
    const double allowed = kCellUncertainties * su + own.rounding[i] + other.rounding[i] +
                           1e-6 * std::max(std::fabs(a), std::fabs(b));
    if (!(std::fabs(a - b) <= allowed)) return false;
  }
  return true;
}

// Symmetry and F000 belong to one crystal: where the reflection block gives
// a cell, another block's are taken only when that block gives the same
// cell. False, with a message that names both blocks and cells and the ways
// on, when they are not.
bool FromTheSameCrystal(const CifBlock& own, CifBlock* const from[kCifItems], bool memI, const std::string& path) {
  if (!own.GivesCell()) return true;
  const CifBlock* other = nullptr;
  std::vector<std::string> items, keywords;
  for (int item = kSymmetryItem; item <= kF000Item; ++item) {
    if (from[item] == nullptr || from[item] == &own || SameCell(own, *from[item])) continue;
    other = from[item];
    items.push_back(kCifItemNames[item]);
    if (item == kSymmetryItem) keywords.push_back("space_group");
    if (item == kF000Item && memI) keywords.push_back("elements");
  }
  if (other == nullptr) return true;
  // F000 has no keyword in MEM(F): only a file with the block's own serves.
  const std::string conditions =
      keywords.size() < items.size() ? "Write" : "Give " + ListText(keywords) + " in a condition file, or write";
  const std::string name = BlockName(own.name), otherName = BlockName(other->name);
  const std::string otherCell =
      other->GivesCell() ? "its cell " + CellText(*other) + " is not" : "it gives no cell to compare with";
  ReaderMessage("The reflections of %s stand in block %s, which gives no %s; block %s gives %s, but for another "
                "crystal: %s the cell %s of block %s within three combined standard uncertainties and the rounding "
                "of the values. %s block %s with the items of its own crystal to a file of its own.\n",
                path.c_str(), name.c_str(), ListText(items, "or").c_str(), otherName.c_str(),
                items.size() > 1 ? "them" : "it", otherCell.c_str(), CellText(own).c_str(), name.c_str(),
                conditions.c_str(), name.c_str());
  return false;
}

// Where each item of the reflection block comes from: the block itself, the
// conditions (stand), one other block (from), or nowhere. False, with a
// message that names the blocks and the ways on, when other blocks give an
// item ambiguously or the items would come from more than one of them.
bool ChooseSources(std::vector<CifBlock>& blocks, CifBlock& own, const bool stand[kCifItems],
                   const bool needed[kCifItems], CifBlock* from[kCifItems], const std::string& path) {
  std::vector<CifBlock*> givers[kCifItems];
  std::vector<CifBlock*> sources;  // of the items that one other block gives
  bool ambiguous = false;          // an item that several other blocks give
  std::vector<std::string> lacking;
  for (int item = 0; item < kCifItems; ++item) {
    from[item] = &own;
    if (Gives(own, item)) continue;
    from[item] = nullptr;
    if (stand[item] || !needed[item]) continue;
    for (CifBlock& b : blocks)
      if (&b != &own && Gives(b, item)) givers[item].push_back(&b);
    if (givers[item].empty()) continue;
    lacking.push_back(kCifItemNames[item]);
    if (givers[item].size() > 1)
      ambiguous = true;
    else if (std::find(sources.begin(), sources.end(), givers[item][0]) == sources.end())
      sources.push_back(givers[item][0]);
  }
  if (!ambiguous && sources.size() <= 1) {
    for (int item = 0; item < kCifItems; ++item)
      if (givers[item].size() == 1) from[item] = givers[item][0];
    return true;
  }
  std::string where;
  std::vector<std::string> keywords;
  std::vector<CifBlock*> others;
  for (int item = 0; item < kCifItems; ++item) {
    if (givers[item].empty()) continue;
    where += std::string(where.empty() ? "" : "; ") + kCifItemNames[item] + ": " + BlockNames(givers[item]);
    for (CifBlock* b : givers[item])
      if (std::find(others.begin(), others.end(), b) == others.end()) others.push_back(b);
    if (item == kCellItem) keywords.push_back("cell");
    if (item == kSymmetryItem) keywords.push_back("space_group");
  }
  // F000 has no keyword: when blocks disagree on it, only a file of the
  // block's own serves.
  const std::string conditions = givers[kF000Item].size() > 1 || keywords.empty()
                                     ? ""
                                     : "give " + ListText(keywords) + " in a condition file, or ";
  const std::string name = BlockNames(std::vector<CifBlock*>{&own});
  ReaderMessage("The reflections of %s stand in block %s, which gives no %s; %zu other blocks give %s (%s), and items "
                "are taken from another block only when one block alone gives them all, so that one phase's cell is "
                "never used with another's symmetry: %swrite block %s with the items of its own phase to a file of "
                "its own.\n",
                path.c_str(), name.c_str(), ListText(lacking, "or").c_str(), others.size(),
                lacking.size() > 1 ? "them" : "it", where.c_str(), conditions.c_str(), name.c_str());
  return false;
}

}  // namespace

long long ShelxHklFieldLine(const std::string& path) {
  std::FILE* file = IsRegularFile(path) ? OpenFile(path, "rb") : nullptr;
  if (file == nullptr) return 0;
  CifLineReader in(file);
  long long field = 0;
  bool loop = false;
  while (!loop && in.Next()) {
    if (field == 0 && SameName(FirstWord(in.c_str()), "_shelx_hkl_file")) field = in.lineNumber;
    std::vector<std::string> tags;
    AddTags(in.c_str(), tags);
    loop = std::any_of(tags.begin(), tags.end(), [](const std::string& t) { return SameName(t, "_refln_index_h"); });
  }
  std::fclose(file);
  return loop ? 0 : field;
}

bool MEMData3D::ReadFcfFile(const std::string& path) {
  const MEMCondition& c = condition;
  std::FILE* file = OpenInputFile(path);
  if (file == nullptr) return false;
  CifLineReader in(file);
  ReflectionCollector parts;
  std::vector<CifBlock> blocks(1);
  int noPhase = 0;
  PhaseCounts phases;
  bool ok = true;
  // The line of a _shelx_hkl_file item: the reflections of an hkl file
  // quoted in a text field, which is not read.
  long long hklField = 0;

  // Each step leaves the next line to examine in `in`; have tells there is one.
  bool have = in.Next();
  while (ok && have) {
    // A line is a block header, an item or a loop by its first word, a name
    // folded by the reader; value is the text after it.
    const char* line = in.c_str();
    line += std::strspn(line, " \t");
    const std::string first(line, std::strcspn(line, " \t"));
    const char* value = line + first.size();
    int item = -1;
    CifBlock& block = blocks.back();
    if (first.compare(0, 5, "data_") == 0) {
      blocks.emplace_back();
      blocks.back().name = first.substr(5);
    } else if (first == "_exptl_crystal_f_000") {
      double v[2];
      const int k = ScanDoubles(value, v, 2);
      for (int i = 0; i < k; ++i) {
        block.f000[i] = v[i];
        block.f000Given[i] = true;
      }
    } else if (const GroupItem* groupItem = GroupItemOf(first)) {
      // The value may stand on the next line, as a word or a text field.
      std::string text = ItemValue(value);
      bool examineNext = false;
      if (text.empty() && std::strspn(value, " \t") == std::strlen(value)) {
        in.keepField = true;
        have = in.Next();
        in.keepField = false;
        if (in.fieldKept)
          text = ItemValue(TrimTrailingBlanks(in.field.c_str()).c_str());
        else if (have && !EndsRows(in.c_str()))
          text = ItemValue(in.c_str());
        examineNext = in.fieldKept || !have || EndsRows(in.c_str());
      }
      if (!text.empty()) block.names.push_back({groupItem->kind, groupItem->name, text});
      if (examineNext) continue;
    } else if ((item = CellItemOf(first)) >= 0) {
      float v, e;
      if (ParseValueEsd(value, &v, &e)) {
        block.cell[item] = v;
        block.esd[item] = e;
        block.rounding[item] = RoundingOf(value);
        block.cellGiven[item] = true;
      }
    } else if (first == "_shelx_hkl_file") {
      if (hklField == 0) hklField = in.lineNumber;
    } else if (first == "loop_") {
      const std::vector<std::string> tags = ReadLoopHeader(in, value, have);
      LoopKind loop = KindOf(tags);
      RowLayout& layout = loop.layout;
      // The rows of a second block's reflection loop are not read: such a
      // file is refused below.
      const bool otherReflections = loop.reflections && std::any_of(blocks.begin(), blocks.end() - 1,
                                                                    [](const CifBlock& b) { return b.reflections; });
      if (loop.symmetry && loop.operatorColumn >= 0) {
        ObjList operators;
        ReadOperatorRows(in, have, loop.operatorColumn, static_cast<int>(tags.size()), operators);
        if (!operators.Empty()) block.operators = std::move(operators);
      } else if (loop.reflections && !otherReflections) {
        block.reflections = true;
        if (!MeasuredColumnsOf(layout, path, block.name)) {
          ok = false;
          break;
        }
        layout.memI = c.memIMode == 1;
        if (!layout.memI && layout.column[kA] < 0 && layout.column[kPhase] < 0) {
          ReaderMessage("The reflection loop of %s gives no calculated structure factors (_refln_A_calc and "
                      "_refln_B_calc, or _refln_F_calc and _refln_phase_calc), whose phases MEM(F) needs; its "
                      "intensities can be analysed in MEM(I) (perform MEM(I)).\n",
                      path.c_str());
          ok = false;
          break;
        }
        layout.sigmaCutoff = c.sigmaCutoff;
        layout.sigmaScale = static_cast<double>(1.0f / std::sqrt(c.scio));
        ReadReflectionRows(in, have, layout, parts, noPhase, phases);
      } else {
        // Any other loop: its rows are passed over.
        block.reflections |= loop.reflections;
        while (have && !EndsRows(in.c_str())) have = in.Next();
      }
      // The line that ended the loop is examined in its turn.
      continue;
    }
    have = in.Next();
  }
  std::fclose(file);
  if (in.unclosedField > 0)
    ReaderMessage("The text field that begins at line %lld of %s is not closed (a line beginning with ';'); the "
                  "rest of the file was passed over with it.\n",
                  in.unclosedField, path.c_str());
  if (!ok) return false;

  // Lines before the first data_ line form a block only when they give something.
  if (!blocks.front().GivesAnything()) blocks.erase(blocks.begin());
  std::vector<CifBlock*> withReflections;
  for (CifBlock& b : blocks)
    if (b.reflections) withReflections.push_back(&b);
  if (withReflections.empty()) {
    if (hklField > 0)
      ReaderMessage("%s has no reflection loop (_refln_index_h, _refln_index_k, _refln_index_l, ...): its "
                    "reflections stand in the text field _shelx_hkl_file (line %lld), which is not read. Write the "
                    "field's lines to an .hkl file and name it in a condition file with the cell, space group and "
                    "elements (user guide, \"Reflections in a CIF text field\").\n",
                    path.c_str(), hklField);
    else
      ReaderMessage("%s has no reflection loop (_refln_index_h, _refln_index_k, _refln_index_l, ...).\n",
                    path.c_str());
    return false;
  }
  if (withReflections.size() > 1) {
    ReaderMessage("%s holds reflection loops in %zu data blocks (%s): one data set is read from one block. Write "
                  "the block to be analysed to a file of its own.\n",
                  path.c_str(), withReflections.size(), BlockNames(withReflections).c_str());
    return false;
  }
  CifBlock& own = *withReflections[0];
  // A powder pattern's loop may list the reflections of several phases:
  // one density is never fitted to two phases.
  if (phases.size() > 1) {
    std::string counts;
    for (const auto& p : phases)
      counts += (counts.empty() ? "" : ", ") + p.first + ": " + std::to_string(p.second) + " rows";
    ReaderMessage("The reflection loop of %s (block %s) holds the reflections of %zu phases (_pd_refln_phase_id "
                  "%s), and one density is fitted to one phase. Write the block of one phase and the loop with that "
                  "phase's rows alone to a file of its own (user guide, \"Several data blocks and powder CIFs\").\n",
                  path.c_str(), BlockNames(withReflections).c_str(), phases.size(), counts.c_str());
    return false;
  }

  // The items of the reflection block, or the conditions' cell and group,
  // or those of the one other block that gives them. F000 is needed unless
  // a composition gives it (MEM(I)).
  const bool stand[kCifItems] = {cell.parametersGiven, c.spaceGroupGiven, false};
  const bool needed[kCifItems] = {true, true, c.memIMode != 1 || elements.Empty()};
  CifBlock* from[kCifItems];
  if (!ChooseSources(blocks, own, stand, needed, from, path)) return false;
  if (!FromTheSameCrystal(own, from, c.memIMode == 1, path)) return false;
  if (blocks.size() > 1) {
    std::vector<std::string> taken;
    CifBlock* other = nullptr;
    for (int i = 0; i < kCifItems; ++i)
      if (from[i] != nullptr && from[i] != &own) {
        taken.push_back(kCifItemNames[i]);
        other = from[i];
      }
    std::string with;
    if (other != nullptr)
      with = ", with the " + ListText(taken) + " of block " + BlockNames(std::vector<CifBlock*>{other}) +
             ", the only other block that gives " + (taken.size() > 1 ? "them" : "it");
    std::vector<CifBlock*> all;
    for (CifBlock& b : blocks) all.push_back(&b);
    ReaderMessage("%s holds %zu data blocks (%s): block %s, which holds the reflections, is read%s.\n", path.c_str(),
                  blocks.size(), BlockNames(all).c_str(), BlockNames(withReflections).c_str(), with.c_str());
  }

  CifBlock* symmetry = from[kSymmetryItem];
  const bool operatorsGiven = symmetry != nullptr && !symmetry->operators.Empty();
  if (operatorsGiven) SetGroupFromOperators(cell, symmetry->operators, path);
  const std::vector<GroupName> noNames;
  const std::vector<GroupName>& names = symmetry != nullptr ? symmetry->names : noNames;
  if (const CifBlock* b = from[kF000Item])
    for (int i = 0; i < 2; ++i)
      if (b->f000Given[i]) f000[i] = b->f000[i];

  if (noPhase > 0)
    ReaderMessage("%d reflections without a calculated phase (|Fc| = 0) are taken as unobserved.\n", noPhase);
  // Items the file lacks keep the cell of the conditions, when they gave one.
  float cellValues[6] = {cell.a, cell.b, cell.c, cell.alpha, cell.beta, cell.gamma};
  float cellEsd[6];
  std::copy(cell.esd, cell.esd + 6, cellEsd);
  bool cellGiven[6] = {};
  if (const CifBlock* b = from[kCellItem])
    for (int i = 0; i < 6; ++i)
      if (b->cellGiven[i]) {
        cellValues[i] = b->cell[i];
        cellEsd[i] = b->esd[i];
        cellGiven[i] = true;
      }
  std::string missing;
  for (int i = 0; i < 6; ++i)
    if (!cellGiven[i]) missing += std::string(missing.empty() ? "" : ", ") + kCellItems[i];
  if (!missing.empty() && !cell.parametersGiven) {
    ReaderMessage("%s gives no %s, without which it has no cell.\n", path.c_str(), missing.c_str());
    return false;
  }
  if (!cell.SetCellParameters(cellValues[0], cellValues[1], cellValues[2], cellValues[3], cellValues[4],
                              cellValues[5])) {
    ReaderMessage("The cell parameters %g %g %g %g %g %g of %s do not form a cell.\n", cellValues[0], cellValues[1],
                cellValues[2], cellValues[3], cellValues[4], cellValues[5], path.c_str());
    return false;
  }
  std::copy(cellEsd, cellEsd + 6, cell.esd);
  const long given = std::count(cellGiven, cellGiven + 6, true);
  if (given == 6)
    cell.parametersSource = path;
  else if (given > 0)
    cell.parametersSource = path + " and " + cell.parametersSource;
  // The group's name is looked up on the cell's shape.
  if (!SettleNamedGroup(cell, operatorsGiven, names, condition, path,
                        "no symmetry-operator loop and no space-group name or number"))
    return false;
  if (c.memIMode != 1 && f000[0] == 0.0 && f000[1] == 0.0) {
    ReaderMessage("%s gives no F000 (_exptl_crystal_F_000), without which MEM(F) has no density to refine.\n",
                path.c_str());
    return false;
  }
  // The grid always follows the resolution.
  for (int& n : grid) n = 0;
  return FinishReading(parts);
}
