// The intensity lists without a header of their own (ffo, hkl): cell, group
// and grid come from the condition file. An input is read in one of two
// settings, chosen by its length (even, odd) so that the fuzzer reaches both
// with inputs that cost one reading: NaCl's cell with the narrow d window of
// the measured set, or a triclinic cell with a wide window, where many
// reflections share a group.
// In the cubic cell the group is F m m m, not NaCl's own F m -3 m: its F
// centring forbids as many reflections, equivalents of the cubic group fall
// into groups by d, and its 32 operators (192 would be) keep an input's run
// short. The grid the resolution gives each setting is derived once.
// The reading ends at the run-size check (kReadingOnly): the preparation and
// the Wilson plot that would follow are fuzz_mep's, so no composition is set.
#pragma once

#include <array>

#include "fuzz/fuzz_common.h"
#include "mem/memdata.h"

namespace fuzz {

inline void SetUpIntensitySetting(MEMData3D& d, int setting) {
  if (setting == 0) {
    d.cell.SetCellParameters(5.6411f, 5.6411f, 5.6411f, 90.0f, 90.0f, 90.0f);
    d.cell.SetSpaceGroupChecked(69, 1);
    d.condition.deltaD = 0.0001;
  } else {
    d.cell.SetCellParameters(5.1f, 6.3f, 7.2f, 81.0f, 97.5f, 104.0f);
    d.cell.SetSpaceGroupChecked(1, 1);
    d.condition.deltaD = 0.05;
  }
  d.condition.resolution = 0.4;
}

inline void ReadIntensityList(const uint8_t* data, size_t size, const char* name, int type) {
  static const std::array<GridDivisions, 2> grids = [] {
    std::array<GridDivisions, 2> g;
    for (int setting = 0; setting < 2; ++setting) {
      MEMData3D d;
      SetUpIntensitySetting(d, setting);
      d.cell.BuildOperators();
      d.cell.GetGridDivisions(g[setting].n, static_cast<float>(d.condition.resolution));
    }
    return g;
  }();
  SetMemoryCeiling(kReadingOnly);
  const int setting = static_cast<int>(size % 2);
  MEMData3D d;
  SetUpIntensitySetting(d, setting);
  d.grid = grids[setting];
  d.condition.dataFileName = WriteInput(data, size, name);
  d.condition.fileType = type;
  d.ReadData();
}

}  // namespace fuzz
