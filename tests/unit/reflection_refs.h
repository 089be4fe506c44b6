// Readers of the reference files that tools/gen_reflection_refs.py writes
// (values computed by cctbx and gemmi).
#pragma once

#include <array>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "crystal/linalg.h"
#include "crystal/object.h"

namespace refs {

// ORVA_SOURCE_DIR must be defined when compiling; the returned path ends in a slash, so callers
// append a bare file name.
inline std::string Dir() { return std::string(ORVA_SOURCE_DIR) + "/tests/data/reflections/"; }

// "p/q" or "p".
inline double ParseFraction(const std::string& text) {
  // "1/2" gives 0.5 and "0.25" gives 0.25; std::stod throws std::invalid_argument on text that
  // does not start with a number.
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) return std::stod(text);
  return std::stod(text.substr(0, slash)) / std::stod(text.substr(slash + 1));
}

struct Operator {
  std::array<double, 9> rotation{};  // row by row
  std::array<double, 3> translation{};
};

// A 4 x 4 augmented operator.
inline Matrix4D* MakeOperator(const Operator& op) {
  // The caller owns the returned matrix; FillOperators passes it to the list. Only the top three
  // rows are written here.
  auto* m = new Matrix4D();
  for (int i = 0; i < 3; ++i) {
    // Element (i, j) comes from rotation[3*i + j], so rotation {0,1,0, ...} puts 1 at (0, 1).
    for (int j = 0; j < 3; ++j) (*m)(i, j) = op.rotation[static_cast<std::size_t>(3 * i + j)];
    (*m)(i, 3) = op.translation[static_cast<std::size_t>(i)];
  }
  return m;
}

// Operators are added in the order they were read.
inline void FillOperators(ObjList& list, const std::vector<Operator>& ops) {
  for (const Operator& op : ops) list.Add(MakeOperator(op));
}

// Row-major 3 x 3 into a column-major matrix.
inline MatrixDD MakeMatrix(const std::array<double, 9>& rowMajor) {
  // Element (i, j) comes from index 3*i + j whatever the internal storage order of MatrixDD.
  MatrixDD m(3, 3);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m(i, j) = rowMajor[static_cast<std::size_t>(3 * i + j)];
  return m;
}

class LineReader {
 public:
  explicit LineReader(const std::string& path) : in_(path) {
    // A missing reference file fails the test at once instead of reading as an empty file.
    if (!in_) throw std::runtime_error("cannot open " + path);
  }
  // Next non-comment line as a token stream; false at the end.
  bool Next(std::istringstream& line, std::string& keyword) {
    std::string text;
    while (std::getline(in_, text)) {
      // Only a '#' in the first column marks a comment; an indented '#' line is returned as data.
      if (text.empty() || text[0] == '#') continue;
      // clear() resets the eof and fail flags left by parsing the previous line; without it, every
      // extraction from the reused stream would fail.
      line.clear();
      line.str(text);
      // Only the first token is taken; the rest stays in the stream for the caller.
      line >> keyword;
      return true;
    }
    return false;
  }
  void Expect(std::istringstream& line, const std::string& keyword) {
    std::string k;
    // This throws both at the end of the file and on a different keyword; on success the rest of
    // that line's tokens remain in line.
    if (!Next(line, k) || k != keyword) throw std::runtime_error("expected " + keyword);
  }

 private:
  std::ifstream in_;
};

inline std::array<double, 9> ReadMatrix(std::istringstream& line) {
  std::array<double, 9> m{};
  // Missing numbers are not reported; unread entries keep their zero.
  for (double& v : m) line >> v;
  return m;
}

inline std::vector<Operator> ReadOperators(LineReader& reader) {
  std::istringstream line;
  // The block is "ops n" followed by n "op" lines of nine rotation values and three translations.
  reader.Expect(line, "ops");
  int n = 0;
  line >> n;
  std::vector<Operator> ops(static_cast<std::size_t>(n));
  for (Operator& op : ops) {
    reader.Expect(line, "op");
    for (double& v : op.rotation) line >> v;
    for (double& v : op.translation) {
      std::string t;
      // Translations are read as text so fractions such as "1/3" parse exactly.
      line >> t;
      v = ParseFraction(t);
    }
  }
  return ops;
}

struct Cell {
  std::string name;
  std::array<float, 6> parameters{};
  std::array<double, 9> orthogonalization{};
  std::array<double, 9> fractionalization{};
};

inline std::vector<Cell> ReadCells() {
  LineReader reader(Dir() + "cells.txt");
  std::vector<Cell> cells;
  std::istringstream line;
  std::string keyword;
  // Each record is three lines: a name line with six parameters, then "orth" and "frac". The first
  // keyword is not checked.
  while (reader.Next(line, keyword)) {
    Cell c;
    line >> c.name;
    for (float& p : c.parameters) line >> p;
    reader.Expect(line, "orth");
    c.orthogonalization = ReadMatrix(line);
    reader.Expect(line, "frac");
    c.fractionalization = ReadMatrix(line);
    cells.push_back(c);
  }
  return cells;
}

// The lines "cell", "frac" and "ops" of a group or case.
struct GroupBlock {
  std::array<float, 6> cell{};
  std::array<double, 9> fractionalization{};
  std::vector<Operator> operators;
};

// The block lines must come in the order cell, frac, ops, or Expect throws.
inline void ReadGroupBlock(LineReader& reader, GroupBlock& block) {
  std::istringstream line;
  reader.Expect(line, "cell");
  for (float& p : block.cell) line >> p;
  reader.Expect(line, "frac");
  block.fractionalization = ReadMatrix(line);
  block.operators = ReadOperators(reader);
}

struct Equivalent {
  std::array<int, 3> h{};
  // One turn is a full cycle, so 0.5 means a phase of pi.
  double phaseShift = 0.0;  // h.t in turns
  double fRe = 0.0, fIm = 0.0;
};

struct ExpandReflection {
  std::array<int, 3> h{};
  double invD = 0.0;
  bool absent = false;
  int multiplicity = 0;
  int epsilon = 0;
  double fRe = 0.0, fIm = 0.0;
  std::vector<Equivalent> equivalents;
};

// Deriving from GroupBlock lets ReadGroupBlock fill the shared lines in place.
struct ExpandGroup : GroupBlock {
  std::string name;
  bool friedel = false;
  std::vector<ExpandReflection> reflections;
};

inline std::vector<ExpandGroup> ReadExpandGroups() {
  LineReader reader(Dir() + "expand.txt");
  std::vector<ExpandGroup> groups;
  std::istringstream line;
  std::string keyword;
  while (reader.Next(line, keyword)) {
    // Each group runs from "group" to "end"; anything else at that point throws.
    if (keyword != "group") throw std::runtime_error("expected group");
    ExpandGroup g;
    std::string word;
    int friedel = 0;
    // The token after the name is skipped; any nonzero flag sets friedel.
    line >> g.name >> word >> friedel;
    g.friedel = friedel != 0;
    ReadGroupBlock(reader, g);
    reader.Expect(line, "reflections");
    int n = 0;
    line >> n;
    for (int i = 0; i < n; ++i) {
      reader.Expect(line, "refl");
      ExpandReflection r;
      int absent = 0, neq = 0;
      // A refl line holds h k l, 1/d, absent flag, multiplicity, epsilon, F real and imaginary
      // parts, and the count of eq lines that follow.
      line >> r.h[0] >> r.h[1] >> r.h[2] >> r.invD >> absent >> r.multiplicity >> r.epsilon >>
          r.fRe >> r.fIm >> neq;
      r.absent = absent != 0;
      for (int e = 0; e < neq; ++e) {
        reader.Expect(line, "eq");
        Equivalent q;
        std::string shift;
        line >> q.h[0] >> q.h[1] >> q.h[2] >> shift >> q.fRe >> q.fIm;
        // The shift may be written as a fraction, as for operator translations.
        q.phaseShift = ParseFraction(shift);
        r.equivalents.push_back(q);
      }
      g.reflections.push_back(r);
    }
    reader.Expect(line, "end");
    groups.push_back(g);
  }
  return groups;
}

struct Orbit {
  double invD = 0.0;
  int multiplicity = 0;
  std::vector<std::array<int, 3>> members;  // inside the box
};

struct GenerateCase : GroupBlock {
  std::string name;
  std::array<int, 3> limits{};
  std::vector<Orbit> orbits;
};

inline std::vector<GenerateCase> ReadGenerateCases() {
  LineReader reader(Dir() + "generate.txt");
  std::vector<GenerateCase> cases;
  std::istringstream line;
  std::string keyword;
  while (reader.Next(line, keyword)) {
    if (keyword != "case") throw std::runtime_error("expected case");
    GenerateCase c;
    std::string word;
    // The token after the name is skipped, then the three index limits follow.
    line >> c.name >> word >> c.limits[0] >> c.limits[1] >> c.limits[2];
    ReadGroupBlock(reader, c);
    reader.Expect(line, "orbits");
    int n = 0;
    line >> n;
    for (int i = 0; i < n; ++i) {
      reader.Expect(line, "orbit");
      Orbit o;
      int count = 0;
      line >> o.invD >> o.multiplicity >> count;
      // The members are listed on the orbit line itself, after their count.
      o.members.resize(static_cast<std::size_t>(count));
      for (auto& m : o.members) line >> m[0] >> m[1] >> m[2];
      c.orbits.push_back(o);
    }
    reader.Expect(line, "end");
    cases.push_back(c);
  }
  return cases;
}

}  // namespace refs
