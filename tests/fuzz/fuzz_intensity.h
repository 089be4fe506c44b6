// The intensity lists without a header of their own (ffo, hkl): cell, group
// and composition come from the condition file. Each input is read twice:
// in NaCl's cell with the narrow d window of the measured set, and in a
// triclinic cell with a wide window, where many reflections share a group.
// In the cubic cell the group is F m m m, not NaCl's own F m -3 m: its F
// centring forbids as many reflections, equivalents of the cubic group fall
// into groups by d, and its 32 operators (192 would be) keep an input's run
// short, as does the coarse grid.
#pragma once

#include "fuzz/fuzz_common.h"
#include "mem/memdata.h"
#include "mem/input/readers.h"

namespace fuzz {

inline void ReadIntensityList(const uint8_t* data, size_t size, const char* name, int type) {
  const std::string path = WriteInput(data, size, name);
  for (int setting = 0; setting < 2; ++setting) {
    MEMData3D d;
    if (setting == 0) {
      d.cell.SetCellParameters(5.6411f, 5.6411f, 5.6411f, 90.0f, 90.0f, 90.0f);
      d.cell.SetSpaceGroupChecked(69, 1);
      d.condition.deltaD = 0.0001;
    } else {
      d.cell.SetCellParameters(5.1f, 6.3f, 7.2f, 81.0f, 97.5f, 104.0f);
      d.cell.SetSpaceGroupChecked(1, 1);
      d.condition.deltaD = 0.05;
    }
    d.cell.BuildOperators();
    LoadElementTable();
    AddCompositionEntry(d, "Na 4");
    AddCompositionEntry(d, "Cl 4");
    d.condition.resolution = 0.4;
    d.condition.dataFileName = path;
    d.condition.fileType = type;
    d.ReadData();
    ResetElementTable();
  }
}

}  // namespace fuzz
