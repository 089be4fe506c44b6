#include "crystal/element.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "crystal/paths.h"
#include "crystal/platform.h"
#include "crystal/text.h"

ObjList ElementTable;

namespace {

constexpr int kTableLineSize = 128;   // elements.ini: at most 127 characters kept
constexpr int kRecordLineSize = 120;  // asfdc: at most 119 characters kept

// Low 8 bits of fraction * 255 truncated toward zero. Values beyond the
// integer range (or not a number) give 0 instead of an undefined conversion.
uint8_t ColourByte(float fraction) {
  const float product = fraction * 255.0f;
  if (!std::isfinite(product) || std::fabs(product) >= 9.0e18f) return 0;
  return static_cast<uint8_t>(static_cast<int64_t>(product) & 0xff);
}

// The element's printed table of coefficients.
void PrintCoefficients(const char* name, const Element& e) {
  std::printf("%4s:%10.6f %10.6f %10.6f %10.6f %10.6f %10.6f\n", name, e.a1, e.a2, e.a3,
              e.a4, e.a5, e.c);
  std::printf("%4s %10.6f %10.6f %10.6f %10.6f %10.6f %10.6f\n", " ", e.b1, e.b2, e.b3,
              e.b4, e.b5, e.bc);
}

}  // namespace

Element* Element::Clone() const {
  Element* copy = new Element(*this);  // Object's copy constructor zeroes refCount
  return copy;
}

void Element::SetSymbol(const char* text) {
  // Through a temporary: text is often this element's own label.
  char symbol[3] = {};
  std::snprintf(symbol, sizeof symbol, "%.2s", text);
  std::memset(label, 0, sizeof label);
  std::memcpy(label, symbol, sizeof symbol);
  label[0] = AsciiUpper(label[0]);
  label[1] = AsciiLower(label[1]);

  if (ElementTable.Empty()) return;
  // A symbol the table lacks keeps Z but takes the last row's extra values.
  const ElementData* row = ElementTable.Get<ElementData>(ElementTable.Size() - 1);
  for (int i = 0; i < ElementTable.Size(); ++i) {
    const ElementData* candidate = ElementTable.Get<ElementData>(i);
    if (std::strcmp(candidate->symbol, label) == 0) {
      atomicNumber = candidate->atomicNumber;
      row = candidate;
      break;
    }
  }
  value1 = row->value1;
  for (int k = 0; k < 3; ++k) {
    colour[k] = row->colour[k];
    colour2[k] = row->colour[k];
  }
  colour2[3] = 0;
}

void Element::ReadScatteringFactors(std::FILE* stream) {
  a1 = a2 = a3 = a4 = a5 = 0.0;
  b1 = b2 = b3 = b4 = b5 = 0.0;
  c = bc = 0.0;
  char name[6] = {};
  std::snprintf(name, sizeof name, "%.5s", label);
  std::rewind(stream);

  char line1[kRecordLineSize], line2[kRecordLineSize], line3[kRecordLineSize],
      line4[kRecordLineSize];
  while (!std::feof(stream)) {
    ReadLine(line1, kRecordLineSize, stream);
    ReadLine(line2, kRecordLineSize, stream);
    ReadLine(line3, kRecordLineSize, stream);
    ReadLine(line4, kRecordLineSize, stream);

    // Fresh scan state per record: a short or empty record (such as the one
    // after the file's last line end) must not match on stale words.
    char word1[kRecordLineSize] = {}, word2[kRecordLineSize] = {},
         word3[kRecordLineSize] = {};
    if (std::sscanf(line1, "%119s%119s%119s", word1, word2, word3) != 3) continue;
    int z = 0;
    if (std::sscanf(word3, "%d", &z) != 1) continue;
    char sym[3] = {word1[0], IsAsciiLetter(word1[1]) ? word1[1] : '\0', '\0'};
    if (std::strstr(label, sym) == nullptr || z != atomicNumber) continue;

    // Line 2: a1 a2 a3 a4 c b1 b2 b3 b4 bc. A record whose line 2 does not
    // scan whole is passed over, so it cannot leave a mix of values behind.
    double v[11];
    if (std::sscanf(line2, "%lf%lf%lf%lf%lf%lf%lf%lf%lf%lf", &v[0], &v[1], &v[2], &v[3], &v[4],
                    &v[5], &v[6], &v[7], &v[8], &v[9]) != 10)
      continue;
    a1 = v[0]; a2 = v[1]; a3 = v[2]; a4 = v[3]; c = v[4];
    b1 = v[5]; b2 = v[6]; b3 = v[7]; b4 = v[8]; bc = v[9];
    a5 = 0.0;
    b5 = 0.0;
    recordValue = 0.0;
    std::sscanf(word2, "%lf", &recordValue);
    std::snprintf(name, sizeof name, "%.5s", word1);

    // Line 3: a1 a2 a3 a4 a5 c b1 b2 b3 b4 b5, taken only when complete.
    if (std::sscanf(line3, "%lf%lf%lf%lf%lf%lf%lf%lf%lf%lf%lf", &v[0], &v[1], &v[2], &v[3],
                    &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10]) == 11) {
      a1 = v[0]; a2 = v[1]; a3 = v[2]; a4 = v[3]; a5 = v[4]; c = v[5];
      b1 = v[6]; b2 = v[7]; b3 = v[8]; b4 = v[9]; b5 = v[10];
    }

    if (std::strcmp(label, name) == 0) break;
  }
  PrintCoefficients(name, *this);
}

double Element::FormFactor(double s2) const {
  return a1 * std::exp(-b1 * s2) + a2 * std::exp(-b2 * s2) + a3 * std::exp(-b3 * s2) +
         a4 * std::exp(-b4 * s2) + a5 * std::exp(-b5 * s2) + c;
}

Element* CreateElement(const char* text) {
  Element* e = new Element;
  e->SetSymbol(text);
  return e;
}

ElementSymbol ScanElementSymbol(const char* text, std::size_t* at) {
  ElementSymbol s;
  std::size_t i = *at;
  for (; IsAsciiLetter(text[i]); ++i)
    s.element.push_back(s.element.empty() ? AsciiUpper(text[i]) : AsciiLower(text[i]));
  std::size_t digits = i;
  while (IsAsciiDigit(text[digits])) ++digits;
  // A charge has one or two digits: more are a count.
  if ((text[digits] == '+' || text[digits] == '-') && digits - i <= 2) {
    int magnitude = 1;
    if (digits > i) magnitude = std::atoi(std::string(text + i, text + digits).c_str());
    s.charge = text[digits] == '+' ? magnitude : -magnitude;
    s.label = s.element + std::to_string(magnitude) + text[digits];
    i = digits + 1;
  } else {
    s.label = s.element;
  }
  *at = i;
  return s;
}

std::vector<std::string> ScatteringRecordLabels() { return ScatteringRecordLabels(ProgramDirectory); }

std::vector<std::string> ScatteringRecordLabels(const std::string& directory) {
  std::vector<std::string> labels;
  std::FILE* f = OpenFile(JoinPath(directory, "asfdc"), "rb");
  if (f == nullptr) return labels;
  char line[kRecordLineSize];
  for (long long n = 0; !std::feof(f); ++n) {
    ReadLine(line, kRecordLineSize, f);
    char word[kRecordLineSize] = {};
    if (n % 4 == 0 && std::sscanf(line, "%119s", word) == 1) labels.push_back(word);
  }
  std::fclose(f);
  return labels;
}

bool LoadElementTable() { return LoadElementTable(ProgramDirectory); }

bool LoadElementTable(const std::string& directory) {
  const std::string path = JoinPath(directory, "elements.ini");
  std::FILE* f = OpenFile(path, "rb");
  if (f == nullptr) {
    std::printf("The file (%s) was not opened.\n", path.c_str());
    return false;
  }
  char line[kTableLineSize];
  while (!std::feof(f)) {
    ReadLine(line, kTableLineSize, f);
    int z = 0;
    char symbol[kTableLineSize] = {};
    float v1 = 0, v2 = 0, v3 = 0, red = 0, green = 0, blue = 0;
    if (std::sscanf(line, "%i %127s %f %f %f %f %f %f", &z, symbol, &v1, &v2, &v3, &red,
                    &green, &blue) != 8)
      continue;
    ElementData* row = new ElementData;
    row->atomicNumber = z;
    row->value1 = v1;
    row->value2 = v2;
    row->value3 = v3;
    row->colour[0] = ColourByte(red);
    row->colour[1] = ColourByte(green);
    row->colour[2] = ColourByte(blue);
    row->colour[3] = 255;
    std::snprintf(row->symbol, sizeof row->symbol, "%.2s", symbol);
    ElementTable.Add(row);
  }
  std::fclose(f);
  return true;
}

bool LoadScatteringFactors(const ObjList& elements) {
  return LoadScatteringFactors(elements, ProgramDirectory);
}

bool LoadScatteringFactors(const ObjList& elements, const std::string& directory) {
  std::FILE* f = OpenFile(JoinPath(directory, "asfdc"), "rb");
  if (f == nullptr) {
    std::printf("Failed to open (%s).\n", "asfdc");
    return false;
  }
  std::printf("%8s %-10s %-10s %-10s %-10s %-10s %-10s\n", " ", "a1", "a2", "a3", "a4", "a5",
              "c");
  std::printf("%8s %-10s %-10s %-10s %-10s %-10s %-10s\n", " ", "b1", "b2", "b3", "b4", "b5",
              "bc");
  for (int i = 0; i < elements.Size(); ++i) elements.Get<Element>(i)->ReadScatteringFactors(f);
  std::printf("\n");
  std::fclose(f);
  return true;
}
