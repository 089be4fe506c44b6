// The cell's grid divisions and its orthogonalisation matrix.
#include <climits>
#include <cmath>

#include "crystal/spacegroup.h"
#include "crystal/symop.h"
#include "crystal/unitcell.h"

namespace {

constexpr double kFactorTolerance = 1e-4;
// Beyond any crystallographic need (the largest factor is 48); it keeps a
// translation that no grid can hold from overflowing the count.
constexpr int64_t kMaxSymmetryFactor = 1 << 15;

// floor(v + 0.5) as an int, saturated (a NaN gives 0).
int64_t RoundToCount(double v) {
  const double r = std::floor(v + 0.5);
  if (std::isnan(r)) return 0;
  if (r <= static_cast<double>(INT_MIN)) return INT_MIN;
  if (r >= static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int64_t>(r);
}

int32_t ClampCount(int64_t v) {
  return static_cast<int32_t>(v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : v));
}

}  // namespace

void UnitCell::GetGridDivisions(int32_t n[3], float d) const {
  int64_t f[3] = {2, 2, 2};
  // A cell whose (number, setting) names no entry has no positions to use:
  // the factors of an entry without positions apply.
  const SpaceGroupEntry* entry = FindSpaceGroup(number, setting);
  if (entry != nullptr) {
    Matrix4D transformed, m;
    for (int p = 0; p < entry->wyckoffs.Size(); ++p) {
      const Wyckoff& w = *entry->wyckoffs.Get<Wyckoff>(p);
      for (int o = 0; o < operators.Size(); ++o) {
        // The constant part of the position's triplet after the operator.
        transformed.MultiplyAffine(settingTransformation, *operators.Get<MatrixD>(o));
        m.MultiplyAffine(w.coordinates, transformed);
        ReduceToUnitInterval3(m);
        double t[3] = {m(0, 3), m(1, 3), m(2, 3)};
        // One step of Euclid's algorithm on 1 and t: 2/3 -> 1/3, 3/8 -> 1/4.
        for (double& tk : t) {
          if (std::fabs(std::fmod(tk, 1.0)) > kFactorTolerance &&
              std::fabs(std::fmod(1.0 / tk, 1.0)) > kFactorTolerance)
            tk *= std::fmod(1.0 / tk, 1.0);
        }
        double v[3] = {t[0] * static_cast<double>(f[0]), t[1] * static_cast<double>(f[1]),
                       t[2] * static_cast<double>(f[2])};
        ReduceToUnitInterval3(v);
        for (int k = 0; k < 3; ++k) {
          if (!(std::fabs(v[k]) > kFactorTolerance)) continue;
          double s = 1.0 / v[k];
          if (std::fabs(std::fmod(s, 1.0)) > kFactorTolerance) {
            v[k] *= std::fmod(s, 1.0);
            s = 1.0 / v[k];
          }
          const int64_t grown = f[k] * RoundToCount(s);
          if (grown > 0 && grown <= kMaxSymmetryFactor) f[k] = grown;
        }
      }
    }
  }

  const float lengths[3] = {a, b, c};
  for (int k = 0; k < 3; ++k) {
    const float L = lengths[k];
    // The quotients in single precision, the rounding in double: a double
    // quotient moves grids at .5 boundaries.
    const float q = L / (d * static_cast<float>(f[k]));
    int64_t m = RoundToCount(static_cast<double>(q));
    if (m < 2) m = 1;
    int64_t count = m * f[k];
    if (count <= 1) {
      count = 2 * RoundToCount(static_cast<double>(L / d));
    } else {
      const int64_t fine = RoundToCount(static_cast<double>(2.0f * L / d));
      const int64_t g = RoundToCount(static_cast<double>(L / d));
      // Finer than twice the resolution asks for: the symmetry factor is
      // dropped for the nearest even count.
      if (count > fine && g >= 1) count = 2 * g;
    }
    n[k] = ClampCount(count);
  }
}

void UnitCell::ComputeOrthogonalization(float pa, float pb, float pc, float palpha, float pbeta,
                                        float pgamma) {
  constexpr double kRadian = 0.017453292519943295;
  const double A = pa, B = pb, C = pc;
  const double ca = std::cos(palpha * kRadian), cb = std::cos(pbeta * kRadian),
               cg = std::cos(pgamma * kRadian);
  const double sb = std::sin(pbeta * kRadian), sg = std::sin(pgamma * kRadian);
  orthogonalization.Resize(3, 3);
  MatrixDD& o = orthogonalization;
  o(0, 0) = A;
  o(1, 0) = 0.0;
  o(2, 0) = 0.0;
  o(0, 1) = B * cg;
  o(1, 1) = B * sg;
  o(2, 1) = 0.0;
  o(0, 2) = C * cb;
  o(1, 2) = (sb * C) * (ca - cg * cb) / (sg * sb);
  o(2, 2) = std::sqrt(((2.0 * cg * cb - ca) * ca + 1.0) - (cb * cb + cg * cg)) * C / sg;
}
