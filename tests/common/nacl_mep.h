// The measured NaCl intensities (tests/data/nacl/NaCl.fcf, SHELXL LIST 4:
// h k l Fc^2 Fo^2 sigma status) written as a mep data set in F m -3 m.
#pragma once

#include <cstdio>
#include <string>

// The whole data set, empty when the fcf cannot be read; reflections gets
// the number of rows.
inline std::string MeasuredNaClMep(int& reflections) {
  reflections = 0;
  std::FILE* fcf = std::fopen((std::string(ORVA_SHARED_DATA_DIR) + "/nacl/NaCl.fcf").c_str(), "r");
  if (fcf == nullptr) return std::string();
  std::string rows;
  char line[256];
  while (std::fgets(line, sizeof line, fcf) != nullptr) {
    int h, k, l;
    double fc2, fo2, sigma;
    char status[8];
    if (std::sscanf(line, "%d %d %d %lf %lf %lf %7s", &h, &k, &l, &fc2, &fo2, &sigma, status) != 7) continue;
    char row[128];
    std::snprintf(row, sizeof row, "%4d%4d%4d %12.2f %6.2f %10.2f\n", h, k, l, fo2, 0.0, sigma);
    rows += row;
    ++reflections;
  }
  std::fclose(fcf);
  return "NaCl, measured\n5.6411 5.6411 5.6411 90 90 90\nfrom NaCl.fcf\n225 1 48 48 48\nNa 4, Cl 4\n" +
         std::to_string(reflections) + "\n" + rows + "0\n0\n";
}
