// Atom types of an analysis: the element table (elements.ini) that gives a
// symbol its atomic number, and the X-ray form-factor coefficients and
// neutron scattering lengths read from asfdc.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "crystal/object.h"

// One row of elements.ini.
class ElementData : public Object {
 public:
  int32_t atomicNumber = 0;
  float value1 = 0.0f;
  float value2 = 0.0f;
  float value3 = 0.0f;
  uint8_t colour[4] = {0, 0, 0, 255};  // red, green, blue, alpha
  char symbol[3] = {};                 // at most two characters
};

// The rows of every elements.ini loaded so far, in file order; each row holds
// one reference. Lookups take the first row with a matching symbol.
extern ObjList ElementTable;

class Element : public CloneableObj {
 public:
  Element() = default;
  Element* Clone() const override;

  // Sets the label from the first two characters of text (first upper case,
  // second lower case) and takes Z, value1 and the colours from the table.
  // text may be this element's own label.
  void SetSymbol(const char* text);

  // Finds this element's record in an open asfdc stream, stores its
  // coefficients and prints them.
  void ReadScatteringFactors(std::FILE* stream);

  // X-ray form factor f = sum ai exp(-bi s2) + c, s2 = (sin(theta)/lambda)^2.
  double FormFactor(double s2) const;

  int32_t atomicNumber = 0;
  // An ion's charge (+1 for Na1+); its label is then the ion's, and its
  // electrons number atomicNumber - charge.
  int32_t charge = 0;
  char label[8] = {};
  float value1 = 0.0f;
  double a1 = 0.0, b1 = 0.0, a2 = 0.0, b2 = 0.0, a3 = 0.0, b3 = 0.0;
  double a4 = 0.0, b4 = 0.0, a5 = 0.0, b5 = 0.0;
  double c = 0.0;
  double bc = 0.0;  // neutron coherent scattering length (fm in the shipped data)
  double recordValue = 0.0;
  uint8_t colour[4] = {};
  uint8_t colour2[4] = {};
  uint8_t attribute1 = 1;
  uint8_t attribute2 = 2;
};

// A new element (reference count 0) with its symbol set from text.
Element* CreateElement(const char* text);

// An element or ion symbol as a composition writes it: the letters of the
// element, in any case, and for an ion its charge, as digits and a sign
// (Na1+, O2-) or a sign alone for one (Na+, Cl-). label is the symbol as
// asfdc labels its records (Na, Na1+, O2-).
struct ElementSymbol {
  std::string element;  // first letter upper case, the others lower case
  int32_t charge = 0;
  std::string label;
};
// The symbol at text[*at] (a letter), *at moved past it; a charge is taken
// only when its sign follows the digits.
ElementSymbol ScanElementSymbol(const char* text, std::size_t* at);

// The labels of the asfdc records in directory (ProgramDirectory by
// default), in file order; empty when the file cannot be opened.
std::vector<std::string> ScatteringRecordLabels();
std::vector<std::string> ScatteringRecordLabels(const std::string& directory);

// Appends the rows of elements.ini in directory (ProgramDirectory by
// default) to ElementTable. False when the file cannot be opened.
bool LoadElementTable();
bool LoadElementTable(const std::string& directory);

// Reads the coefficients of every Element in the list from asfdc in
// directory (ProgramDirectory by default) and prints them. False when the
// file cannot be opened; the elements then keep their coefficients.
bool LoadScatteringFactors(const ObjList& elements);
bool LoadScatteringFactors(const ObjList& elements, const std::string& directory);
