// Groups of overlapping reflections for intensity data without groups of
// their own (ffo, hkl), by the closeness of their d-spacings.
#pragma once

#include <vector>

// The groups of overlapping reflections of a list by their d-spacings d:
// seeds are taken in list order, and a later reflection joins the first
// seed whose d it lies within deltaD of (|d_seed - d| < deltaD, compared
// with the seed, not with the other members). Each group as positions, its
// seed first, then its partners in list order; a seed without partners
// forms no group. deltaD <= 0 forms none.
std::vector<std::vector<int>> GroupIndicesByD(const std::vector<double>& d, double deltaD);
