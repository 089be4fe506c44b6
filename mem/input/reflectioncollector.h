// A reflection list collected in its parts (isolated, grouped, demoted,
// unobserved) while a data set is read, and the making of its reflections.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "crystal/object.h"
#include "crystal/reflection.h"

// True when v is usable as an inverse uncertainty of an observation.
inline bool UsableInverseSigma(double v) { return v > 0.0 && v < 1.0e300; }

// The index triple of a reflection line, rounded as floor(x + 0.5). False
// when a value is not a number or beyond a million in size.
bool RoundIndices(const double* hkl, int32_t out[3]);

// A reflection line "%d%d%d" then count times "%lf": h k l and the values.
// False when it holds fewer, a value is not a finite number, or an index is
// beyond RoundIndices's limit.
bool ScanIndexedLine(const char* line, int32_t hkl[3], double* values, int count);

// A new reflection with the given indices.
StructureFactorORVA* NewReflection(const int32_t hkl[3]);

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

  // A reflection line that gives no reflection: counted, and the first one
  // kept to be quoted.
  void SkipLine(long long number, const char* text);

  // The reflections collected so far.
  int Reflections() const;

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
  // values that are not numbers), with the first of them; demoted
  // reflections; dropped groups.
  int skippedLines = 0;
  long long firstSkippedNumber = 0;
  std::string firstSkippedLine;
  int demotedCount = 0;
  int emptyGroups = 0;

 private:
  ObjList current_;
  bool haveValue_ = false;
  double value_ = 0.0;
  double invSigma_ = 0.0;
};

// Moves the items of from onto the end of to; their references go with them.
void MoveInto(std::vector<Object*>& to, ObjList& from);
