// Reflection weights and the Wilson plot (MEMData::ApplyReflectionWeights,
// WilsonPlot and the weight fits): the resolution bins their fits share.
//
// Two interleaved binnings of width 0.1 in a variable u, the second shifted
// by half a bin, so that every reflection counts in two overlapping bins.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>

struct ResolutionBinning {
  // Bin counts above this mean a corrupt u (the physical range of u is a few
  // units): no table is made.
  static constexpr double kMaxRange = 1.0e4;

  double umin = FLT_MAX;
  double umax = 0.0;
  double range = 0.0;  // R = 10 (umax - umin)
  int h = 0;           // first bin of the second binning
  int nb = 0;          // bins of both binnings

  void Extend(double u) {
    umin = std::min(umin, u);
    umax = std::max(umax, u);
  }

  // Sizes the table from umin and umax; false when no u was seen (or the
  // range is absurd), and nb is then 0.
  bool Finish() {
    h = nb = 0;
    if (!(umin <= umax)) return false;
    range = 10.0 * (umax - umin);
    if (!(range <= kMaxRange)) return false;
    h = static_cast<int>(std::ceil(range));
    nb = h + static_cast<int>(std::ceil(range + 0.5));
    return true;
  }

  // The two bins of u (umin <= u <= umax). The first binning puts u = umax
  // at floor(R), the first bin of the second binning when R is whole. When
  // R - floor(R) is exactly 0.5 the second binning would put u = umax one
  // past the table; it goes to the last bin, whose upper edge it lies on.
  void Indices(double u, int& i1, int& i2) const {
    double t = 10.0 * (u - umin);
    if (!(t > 0.0)) t = 0.0;  // also a NaN
    if (t > range) t = range;
    const int last = nb - 1;
    i1 = std::min(static_cast<int>(std::floor(t)), last);
    i2 = std::min(static_cast<int>(std::floor(t + 0.5)) + h, last);
  }
};
