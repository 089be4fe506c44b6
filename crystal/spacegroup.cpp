#include "crystal/spacegroup.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crystal/paths.h"
#include "crystal/platform.h"
#include "crystal/symop.h"
#include "crystal/text.h"

ObjList SpaceGroupTable[kSpaceGroupCount];
uint8_t StandardSettingCount[kSpaceGroupCount];

const double OrthorhombicSettingMatrices[5][9] = {
    {0, 1, 0, 1, 0, 0, 0, 0, -1},  // ba-c
    {0, 1, 0, 0, 0, 1, 1, 0, 0},   // cab
    {0, 0, 1, 0, 1, 0, -1, 0, 0},  // -cba
    {0, 0, 1, 1, 0, 0, 0, 1, 0},   // bca
    {1, 0, 0, 0, 0, 1, 0, -1, 0},  // a-cb
};
const int CrystalSystemBounds[8] = {1, 3, 16, 75, 143, 168, 195, 231};
const int LaueClassBounds[12] = {1, 3, 16, 75, 89, 143, 149, 168, 177, 195, 207, 231};

const OldSymbolAlias OldSymbolAliases[5] = {
    {39, 6, {"A b m 2", "B m a 2", "B 2 c m", "C 2 m b", "C m 2 a", "A c 2 m"}},
    {41, 6, {"A b a 2", "B b a 2", "B 2 c b", "C 2 c b", "C c 2 a", "A c 2 a"}},
    {64, 6, {"C m c a", "C c m b", "A b m a", "A c a m", "B b c m", "B m a b"}},
    {67, 6, {"C m m a", "C m m b", "A b m m", "A c m m", "B m c m", "B m a m"}},
    {68,
     12,
     {"C c c a", "C c c a", "C c c b", "C c c b", "A b a a", "A b a a", "A c a a", "A c a a", "B b c b",
      "B b c b", "B b a b", "B b a b"}},
};

namespace {

constexpr int kTableLine = 80;
constexpr int kMagneticLine = 120;

bool IsOrthorhombicTwoOrigin(int n) { return n == 48 || n == 50 || n == 59 || n == 68 || n == 70; }

// The next line; false at end of file with nothing read.
bool NextLine(char* buffer, int size, std::FILE* f) {
  if (std::feof(f)) {
    buffer[0] = '\0';
    return false;
  }
  ReadLine(buffer, size, f);
  return !(buffer[0] == '\0' && std::feof(f));
}

int BoundIndex(const int* bounds, int count, int n) {
  for (int k = 0; k + 1 < count; ++k)
    if (bounds[k] <= n && n < bounds[k + 1]) return k + 1;
  return 0;
}

// Letter plus three axis parts: Pca21 -> P c a 21, P212121 -> P 21 21 21.
void ExpandCompactSymbol(const char* word, char* out, std::size_t size) {
  char parts[3][3] = {};
  const std::size_t n = std::strlen(word);
  std::size_t i = n > 0 ? 1 : 0;
  for (int p = 0; p < 3 && i < n; ++p) {
    parts[p][0] = word[i];
    if (i + 1 < n && word[i + 1] == '1') {
      parts[p][1] = '1';
      i += 2;
    } else {
      ++i;
    }
  }
  std::snprintf(out, size, "%c %s %s %s", n > 0 ? word[0] : ' ', parts[0], parts[1], parts[2]);
  TrimTrailingBlanksInPlace(out);
}

struct TableHeader {
  int number = 0;
  int setting = 0;
  int id = 0;
  int centrosymmetric = 0;
  int count = 0;
  char letter[2] = {};
  char parts[3][6] = {};
};

// "%3i%3i%3i%3i%3i%s %s %s %s" with every word bounded; false unless the
// five integers and the lattice letter were read.
bool ScanTableHeader(const char* line, TableHeader& h) {
  const int got = std::sscanf(line, "%3i%3i%3i%3i%3i%1s %5s %5s %5s", &h.number, &h.setting, &h.id,
                              &h.centrosymmetric, &h.count, h.letter, h.parts[0], h.parts[1], h.parts[2]);
  return got >= 6;
}

void Release(ObjList& list) { list.ReleaseAll(); }

// A data file of the program directory, opened for reading.
std::FILE* OpenTable(const char* name) { return OpenFile(JoinPath(ProgramDirectory, name), "rb"); }

// The same, and the console says so when the file cannot be opened.
std::FILE* OpenTableOrReport(const char* name) {
  std::FILE* f = OpenTable(name);
  if (f == nullptr) std::printf("Failed to open (%s).\n", name);
  return f;
}

bool ReadOrthorhombicSymbols(char symbols[59][6][24]) {
  std::FILE* f = OpenTableOrReport("spgro.dat");
  if (f == nullptr) return false;
  char line[kTableLine];
  for (int u = 0; u < 59; ++u) {
    ReadLine(line, kTableLine, f);
    int unused = 0;
    char words[6][10] = {};
    const int got = std::sscanf(line, "%i %9s %9s %9s %9s %9s %9s", &unused, words[0], words[1], words[2],
                                words[3], words[4], words[5]);
    if (got < 7) {
      std::printf("The file (%s) seems to be broken.\n", "spgro.dat");
      std::fclose(f);
      return false;
    }
    for (int s = 0; s < 6; ++s) ExpandCompactSymbol(words[s], symbols[u][s], sizeof symbols[u][s]);
  }
  std::fclose(f);
  return true;
}

bool ReadSettings() {
  std::FILE* f = OpenTableOrReport("spgra.dat");
  if (f == nullptr) return false;
  char line[kTableLine];
  while (NextLine(line, kTableLine, f)) {
    TableHeader h;
    if (!ScanTableHeader(line, h)) continue;
    // An entry of a group outside the table is read past, never stored.
    const bool valid = h.number >= 1 && h.number <= kSpaceGroupCount;
    auto* g = new SpaceGroupEntry();
    g->centrosymmetric = h.centrosymmetric != 0 ? 1 : 0;
    std::snprintf(g->symbol, sizeof g->symbol, "%s %s %s %s", h.letter, h.parts[0], h.parts[1], h.parts[2]);
    TrimTrailingBlanksInPlace(g->symbol);
    NextLine(line, kTableLine, f);
    if (std::strncmp(line, "Hall:", 5) == 0) {
      std::snprintf(g->hall, sizeof g->hall, "%s", line + 5 + std::strspn(line + 5, " \t"));
      TrimTrailingBlanksInPlace(g->hall);
    }
    for (int k = 0; k < h.count && NextLine(line, kTableLine, f); ++k) {
      auto* op = new Matrix4D();
      ParseCoordinateTriplet(line, *op);
      g->operators.Add(op);
      if (g->centrosymmetric) {
        auto* inv = new Matrix4D();
        for (int e = 0; e < 15; ++e) inv->v_[e] = -op->v_[e];
        inv->v_[15] = op->v_[15];
        g->operators.Add(inv);
      }
    }
    g->AddCentring(h.setting);
    if (valid) {
      SpaceGroupTable[h.number - 1].Add(g);
    } else {
      ReleaseReference(g);
    }
  }
  std::fclose(f);
  return true;
}

void DeriveOrthorhombicSettings(const char symbols[59][6][24]) {
  for (int u = 16; u <= 74; ++u) {
    ObjList& list = SpaceGroupTable[u - 1];
    const int origins = IsOrthorhombicTwoOrigin(u) ? 2 : 1;
    if (list.Size() < origins) continue;  // no standard entry to derive from
    for (int s = 2; s <= 6; ++s) {
      Matrix4D p;
      p.SetRotation(OrthorhombicSettingMatrices[s - 2]);
      Matrix4D pt;
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) pt(i, j) = p(j, i);
      for (int i = 0; i < origins; ++i) {
        const auto* src = list.Get<SpaceGroupEntry>(i);
        auto* g = new SpaceGroupEntry();
        g->centrosymmetric = src->centrosymmetric;
        g->centring = src->centring;
        std::snprintf(g->symbol, sizeof g->symbol, "%s", symbols[u - 16][s - 1]);
        for (int k = 0; k < src->operators.Size(); ++k) {
          auto* op = new Matrix4D();
          op->MultiplyAffine3(pt, *src->operators.Get<Matrix4D>(k), p);
          ReduceToUnitInterval3(*op);
          g->operators.Add(op);
        }
        list.Add(g);
      }
    }
  }
}

bool ReadWyckoffPositions() {
  // A missing file goes unreported; the false result tells.
  std::FILE* f = OpenTable("wyckoff.dat");
  if (f == nullptr) return false;
  char line[kTableLine];
  while (NextLine(line, kTableLine, f)) {
    TableHeader h;
    if (!ScanTableHeader(line, h)) continue;
    // Positions of a header that names no entry are read past.
    SpaceGroupEntry* g = FindSpaceGroup(h.number, h.setting);
    NextLine(line, kTableLine, f);
    while (std::strlen(line) >= 2) {
      auto* w = new Wyckoff();
      {
        Tokenizer fields(line, "\t\n");
        const char* field = fields.Next();
        if (field != nullptr) std::sscanf(field, "%i", &w->multiplicity);
        field = field != nullptr ? fields.Next() : nullptr;
        if (field != nullptr) w->letter = field[0];
        field = field != nullptr ? fields.Next() : nullptr;
        if (field != nullptr) std::snprintf(w->siteSymmetry, sizeof w->siteSymmetry, "%.9s", field);
      }
      NextLine(line, kTableLine, f);
      {
        Tokenizer words(line, "() \t\n");
        char* coordinates = words.Next();
        if (coordinates != nullptr) ParseCoordinateTriplet(coordinates, w->coordinates);
      }
      if (g != nullptr) {
        g->wyckoffs.Add(w);
      } else {
        ReleaseReference(w);
      }
      // Further triplets of the orbit.
      do {
        if (!NextLine(line, kTableLine, f)) {
          line[0] = '\0';
          break;
        }
      } while (std::strchr(line, '(') != nullptr);
    }
  }
  std::fclose(f);
  return true;
}

// One magnetic entry, the "BNS: " line in line; the line that ended its
// Wyckoff positions is left in line.
void ReadMagneticEntry(char* line, std::FILE* f) {
  char firstWord[32] = {};
  char bnsNumber[33] = {};
  char words[4][15] = {};
  std::sscanf(line, "%31s%32s%14s%14s%14s%14s", firstWord, bnsNumber, words[0], words[1], words[2], words[3]);
  int number = 0;
  int serial = 0;
  std::sscanf(bnsNumber, "%d.%d", &number, &serial);
  auto* g = new SpaceGroupEntry();
  g->bnsSerial = serial;
  std::snprintf(g->symbol, sizeof g->symbol, "%s", words[0]);
  std::snprintf(g->ogSymbol, sizeof g->ogSymbol, "%s %s", words[2], words[3]);
  g->flags = kMagneticGroupFlag;

  NextLine(line, kMagneticLine, f);
  if (std::strstr(line, "OG->BNS:") != nullptr) {
    ParseBasisTransformation(std::strchr(line, ':') + 1, g->ogToBns);
    NextLine(line, kMagneticLine, f);
  }
  if (std::strstr(line, "Operators") != nullptr) {
    Tokenizer ops(std::strchr(line, ':') != nullptr ? std::strchr(line, ':') + 1 : line, "; ");
    char* token = ops.Next();
    for (;;) {
      for (; token != nullptr; token = ops.Next()) {
        auto* op = new Matrix4D();
        op->ParseSymop(token, OperatorLabels, 4);
        g->operators.Add(op);
      }
      ops.Restore();
      if (!NextLine(line, kMagneticLine, f)) {
        line[0] = '\0';
        break;
      }
      if (line[0] != '\t') break;
      token = ops.Reset(line);
    }
  }
  // The current line is a position in any case, then every line that starts
  // with a digit.
  bool first = true;
  while (first || (line[0] >= '0' && line[0] <= '9')) {
    first = false;
    auto* w = new Wyckoff();
    char coordinates[32] = {};
    char site[11] = {};
    int mult = 0;
    char letter = 0;
    const int got = std::sscanf(line, "%d%c %31s %10s", &mult, &letter, coordinates, site);
    if (got >= 1) w->multiplicity = mult;
    if (got >= 2) w->letter = letter;
    if (got >= 3) ParseCoordinateTriplet(coordinates, w->coordinates);
    if (got >= 4) std::snprintf(w->siteSymmetry, sizeof w->siteSymmetry, "%s", site);
    g->wyckoffs.Add(w);
    if (!NextLine(line, kMagneticLine, f)) {
      line[0] = '\0';
      break;
    }
  }
  g->AddCentring(1);
  if (number >= 1 && number <= kSpaceGroupCount) {
    SpaceGroupTable[number - 1].Add(g);
  } else {
    ReleaseReference(g);
  }
}

}  // namespace

SpaceGroupEntry::~SpaceGroupEntry() {
  Release(wyckoffs);
  Release(operators);
}

void SpaceGroupEntry::AddCentring(int setting) { ::AddCentring(operators, centring, symbol[0], setting); }

void AddCentring(ObjList& operators, int32_t& centring, char letter, int setting) {
  static const double kHalf = 0.5;
  static const double kThird = 1.0 / 3.0;
  static const double A[1][3] = {{0, kHalf, kHalf}};
  static const double B[1][3] = {{kHalf, 0, kHalf}};
  static const double C[1][3] = {{kHalf, kHalf, 0}};
  static const double I[1][3] = {{kHalf, kHalf, kHalf}};
  static const double F[3][3] = {{0, kHalf, kHalf}, {kHalf, 0, kHalf}, {kHalf, kHalf, 0}};
  static const double R[2][3] = {{2 * kThird, kThird, kThird}, {kThird, 2 * kThird, 2 * kThird}};
  const double(*translations)[3] = nullptr;
  int count = 0;
  switch (letter) {
    case 'A': translations = A; count = 1; break;
    case 'B': translations = B; count = 1; break;
    case 'C': translations = C; count = 1; break;
    case 'I': translations = I; count = 1; break;
    case 'F': translations = F; count = 3; break;
    case 'R':
      if (setting == 1 || setting == 7) {
        translations = R;
        count = 2;
      }
      break;
    default: break;
  }
  centring = 1 + count;
  const int n = operators.Size();
  for (int c = 0; c < count; ++c) {
    for (int k = 0; k < n; ++k) {
      auto* op = new Matrix4D(*operators.Get<Matrix4D>(k));
      for (int i = 0; i < 3; ++i) (*op)(i, 3) += translations[c][i];
      operators.Add(op);
    }
  }
  for (int k = 0; k < operators.Size(); ++k) ReduceToUnitInterval3(*operators.Get<Matrix4D>(k));
}

SpaceGroupEntry* FindSpaceGroup(int number, int setting) {
  if (number < 1 || number > kSpaceGroupCount) return nullptr;
  const ObjList& list = SpaceGroupTable[number - 1];
  if (setting < 1 || setting > list.Size()) return nullptr;
  return list.Get<SpaceGroupEntry>(setting - 1);
}

int SpaceGroupEntryCount(int number) {
  if (number < 1 || number > kSpaceGroupCount) return 0;
  return SpaceGroupTable[number - 1].Size();
}

int OrdinaryEntriesOf(int number) {
  return StandardSettingsOf(number) > 0 ? StandardSettingsOf(number) : SpaceGroupEntryCount(number);
}

int StandardSettingsOf(int number) {
  if (number < 1 || number > kSpaceGroupCount) return 0;
  return StandardSettingCount[number - 1];
}

std::string SpaceGroupSymbolKey(const std::string& text) {
  std::string key;
  for (char c : text)
    if (!IsBlank(c) && c != '_') key.push_back(AsciiLower(c));
  // The cubic groups once had 3 for -3 (F m 3 m): a lattice letter, one
  // glide or mirror letter and a 3 belong to no other symbol.
  if (key.size() > 2 && key[2] == '3' && std::strchr("mnad", key[1]) != nullptr) key.insert(2, 1, '-');
  return key;
}

namespace {

// A Hall symbol as compared: lower case, blanks collapsed to one, none at
// the ends.
std::string HallKey(const std::string& text) {
  std::string key;
  for (char c : text) {
    if (IsBlank(c)) {
      if (!key.empty() && key.back() != ' ') key.push_back(' ');
    } else {
      key.push_back(AsciiLower(c));
    }
  }
  if (!key.empty() && key.back() == ' ') key.pop_back();
  return key;
}

// The unique axis (0, 1, 2 for a, b, c) of a monoclinic entry: the axis
// whose diagonal element of its twofold rotation or mirror differs from the
// other two; -1 when no operator tells.
int UniqueAxisOf(const SpaceGroupEntry& g) {
  for (int k = 0; k < g.operators.Size(); ++k) {
    const MatrixD& w = *g.operators.Get<MatrixD>(k);
    const double d[3] = {w(0, 0), w(1, 1), w(2, 2)};
    if (d[0] == d[1] && d[1] == d[2]) continue;
    return d[1] == d[2] ? 0 : (d[0] == d[2] ? 1 : 2);
  }
  return -1;
}

// A key that names an entry, and how (SymbolMatch::uniqueAxis).
struct SymbolForm {
  std::string key;
  int uniqueAxis = -1;
};

// The keys that name the ordinary entry g of group n: its symbol as the
// database writes it; for a monoclinic group the full symbol too, which
// gives the unique axis, and the short one, which leaves it to the cell
// where the database writes the full symbol. Each key once, the form
// earlier in this order kept.
std::vector<SymbolForm> SymbolFormsOf(int n, const SpaceGroupEntry& g) {
  std::vector<SymbolForm> forms = {{SpaceGroupSymbolKey(g.symbol), -1}};
  auto add = [&forms](std::string key, int uniqueAxis) {
    for (const SymbolForm& f : forms)
      if (f.key == key) return;
    forms.push_back({std::move(key), uniqueAxis});
  };
  if (n < 3 || n > 15) return forms;
  std::string words[4];
  int count = 0;
  for (const char* p = g.symbol; *p != '\0' && count < 4;) {
    while (*p == ' ') ++p;
    const char* end = p;
    while (*end != '\0' && *end != ' ') ++end;
    if (end > p) words[count++].assign(p, end);
    p = end;
  }
  std::string part;
  int axis = -1;
  if (count == 4) {
    for (int i = 1; i < 4; ++i)
      if (words[i] != "1") {
        if (axis >= 0) return forms;
        axis = i - 1;
        part = words[i];
      }
  } else if (count == 2) {
    axis = UniqueAxisOf(g);
    part = words[1];
  }
  if (axis < 0) return forms;
  std::string full = words[0];
  for (int i = 0; i < 3; ++i) full += i == axis ? part : "1";
  add(SpaceGroupSymbolKey(full), -1);
  add(SpaceGroupSymbolKey(words[0] + part), count == 4 ? axis : -1);
  return forms;
}

// The names of the loaded database by their keys, so that a lookup is one
// search: made anew from the table whenever a load changes it, never
// changed after, so that lookups on any thread may read it between loads.
class NameIndex {
 public:
  NameIndex() {
    for (int n = 1; n <= kSpaceGroupCount; ++n) {
      for (int j = 0; j < OrdinaryEntriesOf(n); ++j) {
        const SpaceGroupEntry& g = *FindSpaceGroup(n, j + 1);
        for (SymbolForm& f : SymbolFormsOf(n, g))
          symbols_[std::move(f.key)].push_back({n, j + 1, SymbolMatch::kOrdinary, f.uniqueAxis});
        // The first entry of a Hall symbol stays.
        if (g.hall[0] != '\0') halls_.emplace(HallKey(g.hall), std::make_pair(n, j + 1));
      }
    }
    for (const OldSymbolAlias& alias : OldSymbolAliases)
      for (int k = 0; k < alias.count; ++k)
        if (FindSpaceGroup(alias.number, k + 1) != nullptr)
          symbols_[SpaceGroupSymbolKey(alias.symbols[k])].push_back({alias.number, k + 1, SymbolMatch::kOldSymbol, -1});
    for (int n = 1; n <= kSpaceGroupCount; ++n)
      for (int j = OrdinaryEntriesOf(n); j < SpaceGroupEntryCount(n); ++j)
        symbols_[SpaceGroupSymbolKey(FindSpaceGroup(n, j + 1)->symbol)].push_back(
            {n, j + 1, SymbolMatch::kMagnetic, -1});
  }

  std::span<const SymbolMatch> Symbol(const std::string& key) const {
    const auto it = symbols_.find(key);
    if (it == symbols_.end()) return {};
    return it->second;
  }

  // Number and setting, or null.
  const std::pair<int, int>* Hall(const std::string& key) const {
    const auto it = halls_.find(key);
    return it != halls_.end() ? &it->second : nullptr;
  }

 private:
  std::unordered_map<std::string, std::vector<SymbolMatch>> symbols_;
  std::unordered_map<std::string, std::pair<int, int>> halls_;
};

// That of the table as it stands; null before the first load and after a
// clear.
std::unique_ptr<const NameIndex> nameIndex;

void IndexNames() { nameIndex = std::make_unique<const NameIndex>(); }

bool ReadSpaceGroupTables() {
  ClearSpaceGroupDatabase();
  static char symbols[59][6][24];
  if (!ReadOrthorhombicSymbols(symbols)) return false;
  if (!ReadSettings()) return false;
  DeriveOrthorhombicSettings(symbols);
  if (!ReadWyckoffPositions()) return false;
  for (int n = 1; n <= kSpaceGroupCount; ++n) {
    ObjList& list = SpaceGroupTable[n - 1];
    const int system = BoundIndex(CrystalSystemBounds, 8, n);
    const int laue = BoundIndex(LaueClassBounds, 12, n);
    for (int k = 0; k < list.Size(); ++k) {
      auto* g = list.Get<SpaceGroupEntry>(k);
      g->crystalSystem = system;
      g->laueClass = laue;
    }
    StandardSettingCount[n - 1] = static_cast<uint8_t>(list.Size());
  }
  return true;
}

bool ReadMagneticSpaceGroups() {
  std::FILE* f = OpenTableOrReport("mspgr.dat");
  if (f == nullptr) return false;
  char line[kMagneticLine];
  while (NextLine(line, kMagneticLine, f)) {
    if (std::strstr(line, "BNS: ") != nullptr) ReadMagneticEntry(line, f);
  }
  std::fclose(f);
  return true;
}

}  // namespace

std::span<const SymbolMatch> EntriesNamedBy(const std::string& key) {
  if (nameIndex == nullptr) return {};
  return nameIndex->Symbol(key);
}

const SpaceGroupEntry* FindSpaceGroupByHall(const std::string& text, int& number, int& setting) {
  const std::string key = HallKey(text);
  if (key.empty() || nameIndex == nullptr) return nullptr;
  const std::pair<int, int>* found = nameIndex->Hall(key);
  if (found == nullptr) return nullptr;
  number = found->first;
  setting = found->second;
  return FindSpaceGroup(number, setting);
}

void ClearSpaceGroupDatabase() {
  nameIndex.reset();
  for (int n = kSpaceGroupCount; n >= 1; --n) {
    SpaceGroupTable[n - 1].ReleaseAll();
    StandardSettingCount[n - 1] = 0;
  }
}

// Whatever a load reads, also when it stops at a broken file, is indexed.
bool LoadSpaceGroupTables() {
  const bool read = ReadSpaceGroupTables();
  IndexNames();
  return read;
}

bool LoadMagneticSpaceGroups() {
  const bool read = ReadMagneticSpaceGroups();
  IndexNames();
  return read;
}

bool LoadSpaceGroupDatabase() {
  // Indexed once, after both reads.
  const bool read = ReadSpaceGroupTables() && ReadMagneticSpaceGroups();
  IndexNames();
  return read;
}
