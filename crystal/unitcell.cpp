/*
 * Holds the parameters and space group of one unit cell and matches symmetry operators against the
 * space-group database in both directions. IdentifySpaceGroup carries given operators into the
 * database setting through settingTransformation and looks for an entry with the same set, or else
 * makes a custom group. BuildOperators goes the other way, carrying an entry's operators into the
 * cell's setting, and CollectUniqueOperators then keeps their distinct point parts. Both
 * directions go through TransformOperators, fed by the extra lattice translations
 * FindLatticeTranslations finds for the transformation. The symbol setters look a group up by name
 * and put the previous group back when nothing fits.
 */
#include "crystal/unitcell.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "crystal/blas.h"
#include "crystal/spacegroup.h"
#include "crystal/symop.h"
#include "crystal/text.h"

// IsTwoOriginGroup searches this list, and SetSpaceGroupSymbolOrigin2 takes origin choice 2 as the
// setting after the one the symbol found.
const int TwoOriginGroups[24] = {48,  50,  59,  68,  70,  85,  86,  88,  125, 126, 129, 130,
                                 133, 134, 137, 138, 141, 142, 201, 203, 222, 224, 227, 228};

namespace {

// Cuts src to 23 characters plus the terminator, the size of UnitCell::symbol.
void CopySymbol(char* dst, const char* src) { std::snprintf(dst, 24, "%s", src); }

// Within kEqualTolerance degrees of a right angle.
bool Is90(float angle) { return std::fabs(angle - 90.0f) <= static_cast<float>(kEqualTolerance); }

bool IsOneOf(int j, std::initializer_list<int> values) {
  for (int v : values)
    if (v == j) return true;
  return false;
}

// The two lists hold the same operators (within 2^-23); list has no duplicates.
bool SameOperators(const ObjList& list, const ObjList& entry) {
  // With equal counts and no duplicates in list, finding every member of list in entry shows that
  // both hold the same operators in any order.
  if (entry.Size() != list.Size()) return false;
  for (int k = 0; k < list.Size(); ++k) {
    const MatrixD& w = *list.Get<MatrixD>(k);
    bool found = false;
    for (int m = 0; m < entry.Size() && !found; ++m) found = entry.Get<MatrixD>(m)->Equals(w);
    if (!found) return false;
  }
  return true;
}

// The operators W of source carried into another setting as left W right,
// then each combined with every one of translations; out gets them without
// duplicates, translations in [0, 1). The two directions between the cell
// and the database must give the same list, so one code builds both.
void TransformOperators(const ObjList& source, const MatrixD& left, const MatrixD& right,
                        const ObjList& translations, ObjList& out) {
  for (int k = 0; k < source.Size(); ++k) {
    auto* w = new Matrix4D();
    // Each operator alone is first carried over and has its translation reduced.
    w->MultiplyAffine3(left, *source.Get<MatrixD>(k), right);
    ReduceToUnitInterval3(*w);
    out.Add(w);
  }
  // base fixes the count before the loop so products are not combined again: 4 operators and 3
  // translations give 4 + 12 = 16 before duplicates go.
  const int base = out.Size();
  for (int i = 0; i < translations.Size(); ++i) {
    for (int k = 0; k < base; ++k) {
      auto* w = new Matrix4D();
      w->MultiplyAffine(*out.Get<MatrixD>(k), *translations.Get<MatrixD>(i));
      ReduceToUnitInterval3(*w);
      out.Add(w);
    }
  }
  out.RemoveDuplicateMatrices();
}

}  // namespace

// Ranges are tested from the top down: 200 gives 7, 160 gives 8, 150 gives 5, and 0 or a negative
// number gives 0.
int32_t CrystalSystemOf(int32_t n) {
  if (n > 194) return 7;
  if (n >= 168) return 6;
  if (n == 146 || n == 148 || n == 155 || n == 160 || n == 161 || n == 166 || n == 167) return 8;
  if (n >= 143) return 5;
  if (n >= 75) return 4;
  if (n >= 16) return 3;
  if (n >= 3) return 2;
  if (n >= 1) return 1;
  return 0;
}

bool IsTwoOriginGroup(int number) {
  for (int g : TwoOriginGroups)
    if (g == number) return true;
  return false;
}

// A, of size n with its translation in the last column, maps the unit cube; every whole-number
// translation within the box of the images is taken through B T A, and the distinct nonzero
// translation parts that remain are collected.
void FindLatticeTranslations(int dimension, const MatrixD& A, const MatrixD& B, ObjList& out) {
  out.ReleaseAll();
  const int n = dimension;
  // Fewer than 2 rows, or an A too small for the dimension, leaves out empty.
  if (n < 2 || A.rows < n || A.cols < n) return;
  int lo[3] = {0, 0, 0};
  int hi[3] = {0, 0, 0};
  // At most three axes are searched, whatever the dimension.
  const int axes = n - 1 < 3 ? n - 1 : 3;
  for (int corner = 0; corner < 8; ++corner) {
    double x[3] = {static_cast<double>(corner & 1), static_cast<double>((corner >> 1) & 1),
                   static_cast<double>((corner >> 2) & 1)};
    for (int i = 0; i < axes; ++i) {
      double v = A(i, n - 1);
      for (int k = 0; k < axes; ++k) v += A(i, k) * x[k];
      // lo and hi start at 0, so the box always holds the origin; corner images with x from 0 to 2
      // give t0 from 0 to 2.
      if (v < lo[i]) lo[i] = static_cast<int>(std::floor(v));
      if (v > hi[i]) hi[i] = static_cast<int>(std::ceil(v));
    }
  }
  MatrixDD T(n, n);
  MatrixDD R(n, n);
  for (int t0 = lo[0]; t0 <= hi[0]; ++t0) {
    for (int t1 = lo[1]; t1 <= hi[1]; ++t1) {
      for (int t2 = lo[2]; t2 <= hi[2]; ++t2) {
        // The zero translation is skipped, since it only gives B A.
        if (t0 == 0 && t1 == 0 && t2 == 0) continue;
        T.SetIdentity();
        const int t[3] = {t0, t1, t2};
        for (int i = 0; i < axes; ++i) T(i, n - 1) = t[i];
        R.MultiplyAffine3(B, T, A);
        for (int i = 0; i < n - 1; ++i) ReduceToUnitInterval(&R(i, n - 1), 1);
        // A translation part that reduces to zero (norm up to 1e-6) is a whole lattice vector and
        // adds nothing.
        if (BlasDnrm2(n - 1, &R(0, n - 1)) <= 1e-6) continue;
        bool known = false;
        for (int k = 0; k < out.Size() && !known; ++k) known = out.Get<MatrixD>(k)->Equals(R);
        if (!known) out.Add(new MatrixDD(R));
      }
    }
  }
}

UnitCell::UnitCell() { SetDefaults(); }

UnitCell::~UnitCell() {
  standardTranslations.ReleaseAll();
  latticeTranslations.ReleaseAll();
  uniqueOperators.ReleaseAll();
  operators.ReleaseAll();
}

void UnitCell::ResetMatrices() {
  orthogonalization.Resize(3, 3);
  orthogonalization.SetIdentity();
  fractionalization.Resize(3, 3);
  fractionalization.SetIdentity();
  settingTransformation.Resize(4, 4);
  settingTransformation.SetIdentity();
}

// Back to P 1 with unit edges, right angles, no esds and identity matrices.
void UnitCell::SetDefaults() {
  ResetMatrices();
  centrosymmetric = 0;
  centring = 1;
  CopySymbol(symbol, "P 1");
  number = 1;
  setting = 1;
  systemCode = 1;
  operators.ReleaseAll();
  uniqueOperators.ReleaseAll();
  latticeTranslations.ReleaseAll();
  standardTranslations.ReleaseAll();
  a = b = c = 1.0f;
  alpha = beta = gamma = 90.0f;
  for (float& e : esd) e = 0.0f;
  parametersGiven = false;
  parametersSource.clear();
  flags = 0;
}

std::string UnitCell::GetLaueSymbol() const {
  const char letter = symbol[0];
  const std::size_t len = std::strlen(symbol);
  const char* laue = "-1";
  // Numbers below 3 keep "-1", so a group number of 0 gives "P -1" with the default symbol.
  if (number >= 207) laue = "m -3 m";
  else if (number >= 195) laue = "m -3";
  else if (number >= 177) laue = "6/m m m";
  else if (number >= 168) laue = "6/m";
  else if (number >= 149) {
    // For 149..167 the symbol picks the variant: R groups give "-3 m", a symbol ending in '1'
    // gives "-3 m 1", and any other gives "-3 1 m".
    if (letter == 'R') laue = "-3 m";
    else if (len > 0 && symbol[len - 1] == '1') laue = "-3 m 1";
    else laue = "-3 1 m";
  } else if (number >= 143) laue = "-3";
  else if (number >= 89) laue = "4/m m m";
  else if (number >= 75) laue = "4/m";
  else if (number >= 16) laue = "m m m";
  else if (number >= 3) laue = "2/m";
  // The longest result, such as "P 6/m m m", has 9 characters, within 16.
  char out[16];
  std::snprintf(out, sizeof out, "%c %s", letter, laue);
  return out;
}

int32_t UnitCell::SetSpaceGroup(int32_t n, int32_t s) {
  if (const SpaceGroupEntry* g = FindSpaceGroup(n, s)) {
    CopySymbol(symbol, g->symbol);
    number = n;
    setting = s;
  }
  // systemCode is only recomputed while positive, so a custom group (0) stays custom.
  if (systemCode > 0) systemCode = CrystalSystemOf(number);
  return number;
}

bool UnitCell::SetSpaceGroupChecked(int32_t n, int32_t s) {
  if (FindSpaceGroup(n, s) == nullptr) return false;
  SetSpaceGroup(n, s);
  return true;
}

bool UnitCell::SetCellParameters(float pa, float pb, float pc, float pal, float pbe, float pga) {
  const float v[6] = {pa, pb, pc, pal, pbe, pga};
  for (float x : v)
    if (!std::isfinite(x)) return false;
  if (pa <= 0.0f || pb <= 0.0f || pc <= 0.0f) return false;
  for (int i = 3; i < 6; ++i)
    if (v[i] <= 0.0f || v[i] >= 180.0f) return false;
  const double rad = 0.017453292519943295;
  // A cell with all three angles 120 gives 1 - 0.75 - 0.25 = 0 and is rejected; right angles give
  // 1.
  const double ca = std::cos(pal * rad), cb = std::cos(pbe * rad), cg = std::cos(pga * rad);
  // The squared volume of the cell of unit edges must be positive.
  if (1.0 - ca * ca - cb * cb - cg * cg + 2.0 * ca * cb * cg <= 1e-12) return false;
  // Stored only after every check has passed.
  a = pa;
  b = pb;
  c = pc;
  alpha = pal;
  beta = pbe;
  gamma = pga;
  parametersGiven = true;
  return true;
}

// The esds, the group and parametersGiven stay as they are.
void UnitCell::CopyParameters(const UnitCell& other) {
  a = other.a;
  b = other.b;
  c = other.c;
  alpha = other.alpha;
  beta = other.beta;
  gamma = other.gamma;
}

bool UnitCell::MonoclinicSettingAccepted(int n, int j) const {
  if (n == 5 || n == 7 || n == 8 || n == 9 || n == 12 || n == 13 || n == 14 || n == 15) {
    if (!Is90(gamma) && !IsOneOf(j, {3, 4, 5, 12, 13, 14})) return false;
    if (!Is90(alpha) && !IsOneOf(j, {6, 7, 8, 15, 16, 17})) return false;
    return true;
  }
  if (n == 3 || n == 4 || n == 6 || n == 10 || n == 11) {
    if (!Is90(alpha)) return !(Is90(beta) && Is90(gamma) && j < 2);
    return !(Is90(beta) && !Is90(gamma) && j == 0);
  }
  return true;
}

int32_t UnitCell::SetSpaceGroupSymbol(const char* text, int32_t s) {
  // Put back when no database entry matches.
  const int32_t oldSetting = setting;
  std::string sym = text != nullptr ? text : "";
  // A requested setting of 1 accepts any setting of the named group.
  setting = s;
  const bool rhombohedral = !sym.empty() && AsciiUpper(sym[0]) == 'R';
  if (rhombohedral) {
    // An R symbol loses everything from 'h' or 'H' on, so "R 3 H" becomes "R 3".
    const std::size_t h = sym.find_first_of("hH");
    if (h != std::string::npos) sym.resize(h);
  }
  // Older cubic symbols: F m 3 m -> F m -3 m.
  if (sym.size() > 4 && sym[4] == '3' && sym[3] == ' ' && IsAsciiLetter(sym[2]))
    sym.insert(4, 1, '-');
  while (!sym.empty() && IsBlank(sym.back())) sym.pop_back();
  // symbol takes the cleaned text now; a match below replaces it with the database spelling.
  CopySymbol(symbol, sym.c_str());
  // An R group on a cell with a = b = c (within 1e-6) and no setting transformation asks for
  // setting 2, the one ":R" also picks.
  if (rhombohedral && std::fabs(static_cast<double>(a) - c) <= 1e-6 && std::fabs(static_cast<double>(b) - c) <= 1e-6 &&
      settingTransformation.IsIdentity())
    setting = 2;

  // Symbols compare by their keys, so that P3121, p 31 2 1 and P3_121 all
  // name P 31 2 1; the first entry the cell and setting admit is taken.
  for (const SymbolMatch& m : EntriesNamedBy(SpaceGroupSymbolKey(sym))) {
    // A short symbol for settings written in full: the cell's angle away
    // from 90 degrees is the unique axis (b when none is).
    if (m.uniqueAxis >= 0) {
      const float angles[3] = {alpha, beta, gamma};
      const bool any = !Is90(alpha) || !Is90(beta) || !Is90(gamma);
      // With some angle away from 90, a match counts only when its unique axis has such an angle;
      // with all three at 90, only axis 1 (b) counts.
      if (any ? Is90(angles[m.uniqueAxis]) : m.uniqueAxis != 1) continue;
    }
    // A requested setting other than 1 must be the match's setting.
    if (setting != m.setting && setting != 1) continue;
    // Matches of old symbols skip the monoclinic angle test.
    if (m.source != SymbolMatch::kOldSymbol && !MonoclinicSettingAccepted(m.number, m.setting - 1)) continue;
    number = m.number;
    setting = m.setting;
    CopySymbol(symbol, FindSpaceGroup(m.number, m.setting)->symbol);
    systemCode = CrystalSystemOf(number);
    return number;
  }
  // Not found: the group stays as it was, with a setting that belongs to it.
  setting = oldSetting;
  // 0 signals that nothing matched.
  return 0;
}

int32_t UnitCell::SetSpaceGroupSymbolOrigin2(const char* text) {
  std::string copy = text != nullptr ? text : "";
  // A suffix as in the extended symbols of the International Tables: ":1"
  // or ":2" names the origin choice, ":H" or ":R" the axes of an R group.
  std::string suffix;
  const std::size_t colon = copy.find(':');
  if (colon != std::string::npos) {
    // The suffix loses its blanks and is lower-cased: ": 2" gives "2" and ":H" gives "h".
    for (char ch : copy.substr(colon + 1))
      if (!IsBlank(ch)) suffix.push_back(AsciiLower(ch));
    copy.resize(colon);
  }
  // Kept so that a suffix fitting no group puts all four back.
  const int32_t oldNumber = number, oldSetting = setting, oldSystem = systemCode;
  char oldSymbol[sizeof symbol];
  std::memcpy(oldSymbol, symbol, sizeof symbol);
  // Setting 1 takes the first entry admitted; on failure SetSpaceGroupSymbol has already put the
  // setting back.
  if (SetSpaceGroupSymbol(copy.c_str(), 1) == 0) return 0;
  if (suffix == "h" || suffix == "r") {
    // "h" gives setting 1 and "r" setting 2; a group that is not R, or a missing entry, falls
    // through to the restore.
    if (symbol[0] == 'R' && SetSpaceGroupChecked(number, suffix == "h" ? 1 : 2)) return number;
  } else if (IsTwoOriginGroup(number) && suffix != "1") {
    if (suffix.empty() || suffix == "2") {
      const int32_t originOne = setting;
      // Tries the setting after origin 1; when that fails the group keeps origin 1 and its number
      // is still returned.
      const int32_t found = SetSpaceGroupSymbol(copy.c_str(), originOne + 1);
      return found != 0 ? found : number;
    }
  } else if (suffix.empty() || suffix == "1") {
    // Groups with a single origin accept no suffix or ":1".
    return number;
  }
  // A suffix that does not fit the group names none.
  number = oldNumber;
  setting = oldSetting;
  systemCode = oldSystem;
  std::memcpy(symbol, oldSymbol, sizeof symbol);
  return 0;
}

void UnitCell::GetLatticeTranslations(const MatrixD& P, ObjList& out1, ObjList& out2) const {
  // out1 holds the translations P adds going one way, out2 those of its inverse going the other.
  MatrixDD inverse(P, 'I');
  FindLatticeTranslations(P.rows, P, inverse, out1);
  FindLatticeTranslations(P.rows, inverse, P, out2);
}

void UnitCell::IdentifySpaceGroup(ObjList& list) {
  // 0 marks the group as custom until an entry matches.
  systemCode = 0;
  list.RemoveDuplicateMatrices();
  ObjList t1;
  ObjList t2;
  GetLatticeTranslations(settingTransformation, t1, t2);

  const MatrixDD inverse(settingTransformation, 'I');
  ObjList transformed;
  // transformed holds P W P^-1 for each W, combined with the translations t2.
  TransformOperators(list, settingTransformation, inverse, t2, transformed);

  const bool magnetic = (flags & kMagneticGroupFlag) != 0;
  // A magnetic group is sought only among the settings beyond the standard ones, any other group
  // only among the standard ones.
  for (int n = 1; n <= kSpaceGroupCount; ++n) {
    const ObjList& entries = SpaceGroupTable[n - 1];
    const int standard = StandardSettingsOf(n);
    const int from = magnetic ? standard : 0;
    const int to = magnetic ? entries.Size() : standard;
    for (int j = from; j < to; ++j) {
      const auto* g = entries.Get<SpaceGroupEntry>(j);
      if (!SameOperators(transformed, g->operators)) continue;
      CopySymbol(symbol, g->symbol);
      number = n;
      setting = j + 1;
      systemCode = CrystalSystemOf(number);
      // On a match the translations found for this transformation stay with the cell.
      latticeTranslations = std::move(t1);
      standardTranslations = std::move(t2);
      return;
    }
  }

  CopySymbol(symbol, "Custom");
  // A magnetic custom group gets a setting number beyond the standard ones.
  if (magnetic && setting <= StandardSettingsOf(number)) setting = StandardSettingsOf(number) + 1;
  operators.ReleaseAll();
  // The operators as given, not the transformed ones.
  operators.AppendAll(list);
  // Reflection generation and the grid take operator 0 as the identity.
  std::vector<Object*>& items = operators.Items();
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (static_cast<MatrixD*>(items[k])->IsIdentity()) {
      Object* identity = items[k];
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(k));
      items.insert(items.begin(), identity);
      return;
    }
  }
  // When no operator is the identity, a new Matrix4D goes first.
  operators.Insert(0, new Matrix4D());
}

bool UnitCell::SelectSettingWithOperators(const ObjList& list) {
  const SpaceGroupEntry* current = FindSpaceGroup(number, setting);
  // The current setting is kept when it is a standard one and matches.
  if (current != nullptr && setting <= StandardSettingsOf(number) && SameOperators(list, current->operators))
    return true;
  for (int s = 1; s <= StandardSettingsOf(number); ++s) {
    const SpaceGroupEntry* g = FindSpaceGroup(number, s);
    if (g == nullptr || !SameOperators(list, g->operators)) continue;
    CopySymbol(symbol, g->symbol);
    setting = s;
    return true;
  }
  return false;
}

void UnitCell::BuildOperators() {
  // A custom group keeps the operators IdentifySpaceGroup gave it; only centring and
  // centrosymmetry are reset.
  if (systemCode == 0) {
    centring = 1;
    centrosymmetric = 0;
  } else {
    const SpaceGroupEntry* g = FindSpaceGroup(number, setting);
    operators.ReleaseAll();
    if (g != nullptr) {
      centring = g->centring;
      centrosymmetric = g->centrosymmetric;
      flags = g->flags;
      const MatrixDD inverse(settingTransformation, 'I');
      // The reverse of IdentifySpaceGroup: P^-1 W P, combined with latticeTranslations.
      TransformOperators(g->operators, inverse, settingTransformation, latticeTranslations, operators);
    } else {
      // No database entry (the data files were not read): P 1.
      centring = 1;
      centrosymmetric = 0;
    }
  }
  // Every path leaves at least one operator.
  if (operators.Empty()) operators.Add(new Matrix4D());
  CollectUniqueOperators();
}

void UnitCell::CollectUniqueOperators() {
  // A centring of 0 or below counts as 1, so the division is never by zero.
  const unsigned per = static_cast<unsigned>(centring > 0 ? centring : 1);
  // Only the first k operators are read: 16 operators with centring 2 and no lattice translations
  // give 8.
  const unsigned k =
      static_cast<unsigned>(operators.Size()) / per / (static_cast<unsigned>(latticeTranslations.Size()) + 1u);
  uniqueOperators.ReleaseAll();
  // The dimension comes from orthogonalization, 3 when it has no rows.
  const int dimension = orthogonalization.rows > 0 ? orthogonalization.rows : 3;
  for (unsigned i = 0; i < k; ++i) {
    MatrixDD r(dimension, dimension);
    r.Assign(*operators.Get<MatrixD>(static_cast<int>(i)), 'N');
    bool known = false;
    // Operators with the same point part but different translations are kept once.
    for (int j = 0; j < uniqueOperators.Size() && !known; ++j) known = uniqueOperators.Get<MatrixD>(j)->Equals(r);
    if (!known) uniqueOperators.Add(new MatrixDD(r));
  }
}
