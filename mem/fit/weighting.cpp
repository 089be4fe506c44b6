// Reflection weights W = W(d) m^C D and the Wilson plot. The three fits bin
// the reflections by resolution (ResolutionBinning) and solve their normal
// equations through one least-squares routine.
#include "mem/fit/weighting.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <vector>

#include "crystal/blas.h"
#include "crystal/element.h"
#include "crystal/reflection.h"
#include "mem/input/messages.h"
#include "mem/memdata.h"

namespace {

// Reflections per block of the binned and summed loops. Each block is summed
// serially and the partial sums are combined in block order, so results do
// not depend on the size of the thread team (and a list of one block is
// summed exactly as a serial loop would).
constexpr int kBlock = 16384;
constexpr int kMaxBinValues = 4;
// Shorter loops run on the calling thread: waking the team costs more.
constexpr int kParallelMin = 4096;

inline StructureFactorORVA& Refl(const ObjList& list, int i) {
  return *list.Get<StructureFactorORVA>(i);
}

inline double Multiplicity(const StructureFactorORVA& r) {
  return static_cast<double>(r.Multiplicity());
}

// The parts of the reflection list, clipped to the list, and the groups with
// their first member and size (clipped to the grouped part).
struct ListParts {
  int forbiddenEnd = 0;  // forbidden: [0, forbiddenEnd)
  int isolatedEnd = 0;   // isolated: [forbiddenEnd, isolatedEnd)
  int groupedEnd = 0;    // grouped: [isolatedEnd, groupedEnd)
  int end = 0;           // unobserved: [groupedEnd, end)
  std::vector<int> groupStart;
  std::vector<int> groupSize;

  int Groups() const { return static_cast<int>(groupStart.size()); }
};

ListParts PartsOf(const MEMData& d) {
  ListParts p;
  const long long n = d.reflections.Size();
  auto after = [n](int from, int count) {
    return static_cast<int>(std::clamp<long long>(static_cast<long long>(from) + std::max(count, 0), 0, n));
  };
  p.forbiddenEnd = after(0, d.nForbidden);
  p.isolatedEnd = after(p.forbiddenEnd, d.nIsolated);
  p.groupedEnd = after(p.isolatedEnd, d.nGroupedRefl);
  p.end = after(p.groupedEnd, d.nUnobserved);
  const int groups = static_cast<int>(
      std::min<long long>(std::max(d.nGroups, 0), static_cast<long long>(d.groupMemberCount.size())));
  p.groupStart.reserve(static_cast<std::size_t>(groups));
  p.groupSize.reserve(static_cast<std::size_t>(groups));
  int start = p.isolatedEnd;
  for (int g = 0; g < groups; ++g) {
    const int size = std::clamp(d.groupMemberCount[static_cast<std::size_t>(g)], 0, p.groupedEnd - start);
    p.groupStart.push_back(start);
    p.groupSize.push_back(size);
    start += size;
  }
  return p;
}

int Threads(const MEMData& d) { return std::max(d.threadCount, 1); }

// Sum of f(i) over [first, last) in a fixed order of blocks.
template <class F>
double OrderedSum(int first, int last, int threads, F f) {
  const int n = last - first;
  if (n <= 0) return 0.0;
  const int blocks = (n - 1) / kBlock + 1;
  std::vector<double> partial(static_cast<std::size_t>(blocks), 0.0);
#pragma omp parallel for schedule(static) num_threads(threads) if (blocks > 1)
  for (int b = 0; b < blocks; ++b) {
    const int lo = first + b * kBlock;
    const int hi = std::min(last, lo + kBlock);
    double s = 0.0;
    for (int i = lo; i < hi; ++i) s += f(i);
    partial[static_cast<std::size_t>(b)] = s;
  }
  double s = 0.0;
  for (double v : partial) s += v;
  return s;
}

// The binning of the finite u(i) over [first, last); min and max do not
// depend on the order.
template <class U>
ResolutionBinning BinningOf(int first, int last, int threads, U u) {
  double lo = FLT_MAX, hi = 0.0;
#pragma omp parallel for schedule(static) num_threads(threads) reduction(min : lo) reduction(max : hi) \
    if (last - first >= kParallelMin)
  for (int i = first; i < last; ++i) {
    const double v = u(i);
    if (!std::isfinite(v)) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  ResolutionBinning b;
  b.umin = lo;
  b.umax = hi;
  b.Finish();
  return b;
}

// Per bin: the number of reflections and nv sums.
struct BinTable {
  BinTable(const ResolutionBinning& b, int values)
      : bins(b),
        nv(values),
        count(static_cast<std::size_t>(b.nb), 0),
        sums(static_cast<std::size_t>(b.nb) * static_cast<std::size_t>(values), 0.0) {}

  double Sum(int bin, int k) const { return sums[static_cast<std::size_t>(bin) * nv + k]; }

  ResolutionBinning bins;
  int nv;
  std::vector<int> count;
  std::vector<double> sums;
};

// contrib(i, u, v) gives item i's u and values v[0..nv) and returns false
// when the item takes no part. Every item adds to both of its bins; with
// populatedOnly it adds only to bins that already count an item, and is not
// counted itself.
template <class F>
void Accumulate(BinTable& t, int first, int last, bool populatedOnly, int threads, F contrib) {
  const int n = last - first;
  const int nb = t.bins.nb, nv = t.nv;
  if (n <= 0 || nb <= 0) return;
  const int blocks = (n - 1) / kBlock + 1;
  const std::size_t binValues = static_cast<std::size_t>(nb) * nv;
  std::vector<int> partialCount(static_cast<std::size_t>(blocks) * nb, 0);
  std::vector<double> partialSums(static_cast<std::size_t>(blocks) * binValues, 0.0);
#pragma omp parallel for schedule(static) num_threads(threads) if (blocks > 1)
  for (int b = 0; b < blocks; ++b) {
    int* c = partialCount.data() + static_cast<std::size_t>(b) * nb;
    double* s = partialSums.data() + static_cast<std::size_t>(b) * binValues;
    const int lo = first + b * kBlock;
    const int hi = std::min(last, lo + kBlock);
    double v[kMaxBinValues];
    for (int i = lo; i < hi; ++i) {
      double u = 0.0;
      if (!contrib(i, u, v)) continue;
      int bin[2];
      t.bins.Indices(u, bin[0], bin[1]);
      for (int j : bin) {
        if (populatedOnly) {
          if (t.count[static_cast<std::size_t>(j)] <= 0) continue;
        } else {
          ++c[j];
        }
        for (int k = 0; k < nv; ++k) s[static_cast<std::size_t>(j) * nv + k] += v[k];
      }
    }
  }
  for (int b = 0; b < blocks; ++b) {
    const int* c = partialCount.data() + static_cast<std::size_t>(b) * nb;
    const double* s = partialSums.data() + static_cast<std::size_t>(b) * binValues;
    for (int j = 0; j < nb; ++j) t.count[static_cast<std::size_t>(j)] += c[j];
    for (std::size_t k = 0; k < binValues; ++k) t.sums[k] += s[k];
  }
}

// A matrix of rows x cols zeros.
MatrixDD Zeros(int rows, int cols) {
  MatrixDD m(rows, cols);
  std::fill(m.data, m.data + static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols), 0.0);
  return m;
}

// p = (A^T A)^-1 A^T y through the explicit inverse of the normal matrix.
// Rows of zeros take no part. A row's abscissa is A(i,0) / A(i,k-1) (the
// last column is the constant, or the bin weight); false when the rows hold
// fewer distinct abscissae than parameters, the one case that leaves the
// parameters undetermined, or when the LU factorisation finds a zero pivot.
bool LeastSquares(const MatrixD& A, const double* y, double* p) {
  const int rows = A.rows, k = A.cols;
  if (rows <= 0 || k <= 0) return false;
  std::vector<double> abscissae;
  for (int i = 0; i < rows; ++i)
    if (A(i, k - 1) != 0.0) abscissae.push_back(A(i, 0) / A(i, k - 1));
  std::sort(abscissae.begin(), abscissae.end());
  double scale = 0.0;
  for (double a : abscissae) scale = std::max(scale, std::fabs(a));
  int distinct = 0;
  for (std::size_t i = 0; i < abscissae.size(); ++i)
    if (i == 0 || abscissae[i] - abscissae[i - 1] > 1e-12 * scale) ++distinct;
  if (distinct < k) return false;

  MatrixDD N(k, k);
  N.Multiply(A, A, 'T');
  N.Invert();
  if (N.lastInfo != 0) return false;
  std::vector<double> v(static_cast<std::size_t>(k), 0.0);
  BlasDgemv(true, rows, k, 1.0, A.data, A.ld, y, 0.0, v.data());
  BlasDgemv(false, k, k, 1.0, N.data, N.ld, v.data(), 0.0, p);
  return true;
}

}  // namespace

void MEMData::WilsonPlot() {
  LoadScatteringFactors(elements);

  auto leaveUnscaled = [this](const char* why) {
    ReaderMessage("Wilson plot: %s; the data are left unscaled.\n", why);
    condition.scaleK = 1.0;
  };

  const int ne = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(elements.Size()),
                                                        elementCounts.size()));
  double electrons = 0.0, z2 = 0.0, atoms = 0.0, f0 = 0.0;
  for (int j = 0; j < ne; ++j) {
    const Element& e = *elements.Get<Element>(j);
    const double n = elementCounts[static_cast<std::size_t>(j)];
    const double z = e.atomicNumber;
    // An ion has its charge fewer electrons than its atom.
    electrons += n * (z - e.charge);
    z2 += n * z * z;
    atoms += n;
    f0 += n * e.FormFactor(0.0) * e.FormFactor(0.0);
  }
  // An empty composition says nothing about F000 either: it stays as read.
  if (!(atoms > 0.0)) return leaveUnscaled("no composition is given");
  f000[0] = electrons * electrons;
  condition.sumZ2 = z2;
  if (!(f0 > 0.0)) return leaveUnscaled("the composition has no X-ray scattering factors");

  const ListParts parts = PartsOf(*this);
  const int threads = Threads(*this);
  auto s2Of = [this](int i) {
    const double q = Refl(reflections, i).invD;
    return 0.25 * q * q;
  };
  const ResolutionBinning b = BinningOf(parts.forbiddenEnd, parts.groupedEnd, threads, s2Of);
  if (b.nb <= 0) return leaveUnscaled("no observed reflection");

  // Y, U, S per bin: sum |m I|, sum s^2 m, sum m.
  BinTable t(b, 3);
  Accumulate(t, parts.forbiddenEnd, parts.groupedEnd, false, threads, [&](int i, double& u, double* v) {
    const StructureFactorORVA& r = Refl(reflections, i);
    u = s2Of(i);
    if (!std::isfinite(u)) return false;
    const double m = Multiplicity(r);
    v[0] = std::fabs(m * r.fObsR);
    v[1] = u * m;
    v[2] = m;
    return true;
  });
  // Forbidden reflections count with intensity 0, in populated bins only.
  Accumulate(t, 0, parts.forbiddenEnd, true, threads, [&](int i, double& u, double* v) {
    const StructureFactorORVA& r = Refl(reflections, i);
    u = s2Of(i);
    if (!(u >= b.umin && u <= b.umax)) return false;
    const double m = Multiplicity(r);
    v[0] = 0.0;
    v[1] = u * m;
    v[2] = m;
    return true;
  });

  // Rows S (<s^2>, 1), weighted by the bin's summed multiplicity S; a bin
  // whose logarithm is not finite (no intensity) takes no part.
  const double epsilon = centringMultiplicity;
  MatrixDD A = Zeros(b.nb, 2);
  std::vector<double> y(static_cast<std::size_t>(b.nb), 0.0);
  for (int j = 0; j < b.nb; ++j) {
    if (t.count[static_cast<std::size_t>(j)] <= 0) continue;
    const double Y = t.Sum(j, 0), U = t.Sum(j, 1), S = t.Sum(j, 2);
    const double s2 = U / S;
    double f2 = 0.0;
    for (int e = 0; e < ne; ++e) {
      const double f = elements.Get<Element>(e)->FormFactor(s2);
      f2 += elementCounts[static_cast<std::size_t>(e)] * f * f;
    }
    const double value = S * std::log(Y / (f2 * S * epsilon));
    if (!std::isfinite(value)) continue;
    A(j, 0) = U;
    A(j, 1) = S;
    y[static_cast<std::size_t>(j)] = value;
  }
  double p[2] = {0.0, 0.0};
  if (!LeastSquares(A, y.data(), p)) return leaveUnscaled("the fit is undetermined");
  const double K = std::exp(p[1]);
  const double B = -0.5 * p[0];
  if (!std::isfinite(K) || !(K > 0.0) || !std::isfinite(B)) return leaveUnscaled("the fit failed");
  condition.biso = B;
  condition.scaleK = K;

  if (condition.fileType == kFileMep) return;
  const double invK = 1.0 / K;
#pragma omp parallel for schedule(static) num_threads(threads) if (parts.end - parts.forbiddenEnd >= kParallelMin)
  for (int i = parts.forbiddenEnd; i < parts.end; ++i) {
    StructureFactorORVA& r = Refl(reflections, i);
    r.fObsR *= invK;
    r.invSigma *= K;
  }
  if (groupFobs != nullptr && groupInvSigma != nullptr)
    for (int g = 0; g < nGroups; ++g) {
      groupFobs[g] /= K;
      groupInvSigma[g] *= K;
    }
}

double MEMData::ApplyReflectionWeights() {
  const ListParts parts = PartsOf(*this);
  const int threads = Threads(*this);
  double* wp = condition.weightParams.data;
  const double a = condition.weightD, C = condition.weightM;
  const double p0 = wp[0], p1 = wp[1];

  // d-term and multiplicity factor.
#pragma omp parallel for schedule(static) num_threads(threads) if (parts.groupedEnd >= kParallelMin)
  for (int i = 0; i < parts.groupedEnd; ++i) {
    StructureFactorORVA& r = Refl(reflections, i);
    double w;
    if (a == -1.0) {
      w = std::exp(-std::sqrt(r.invD));
    } else if (a < 0.0) {
      const double x = 0.5 * r.invD;
      w = std::exp(p0 * x + p1 * std::sqrt(x));
    } else {
      w = std::pow(r.invD, -a);
    }
    if (C > 0.0) w *= std::pow(Multiplicity(r), C);
    r.weight = w;
  }

  // Members of a group share their mean; a group counts once.
  const int G = parts.Groups();
  std::vector<double> groupMean(static_cast<std::size_t>(G), 0.0);
#pragma omp parallel for schedule(static) num_threads(threads) if (G >= kParallelMin)
  for (int g = 0; g < G; ++g) {
    const int first = parts.groupStart[static_cast<std::size_t>(g)];
    const int n = parts.groupSize[static_cast<std::size_t>(g)];
    if (n == 0) continue;
    double s = 0.0;
    for (int i = first; i < first + n; ++i) s += Refl(reflections, i).weight;
    const double mean = s / n;
    for (int i = first; i < first + n; ++i) Refl(reflections, i).weight = mean;
    groupMean[static_cast<std::size_t>(g)] = mean;
  }

  const int units = parts.isolatedEnd - parts.forbiddenEnd + G;
  const double sum =
      OrderedSum(parts.forbiddenEnd, parts.isolatedEnd, threads,
                 [this](int i) { return Refl(reflections, i).weight; }) +
      OrderedSum(0, G, threads, [&groupMean](int g) { return groupMean[static_cast<std::size_t>(g)]; });

  // Without observations, or with weights beyond double range, there is no
  // mean to normalise: every reflection weighs the same.
  const bool normal = units > 0 && std::isfinite(sum) && sum > 0.0;
  const double D = normal ? units / sum : 1.0;
#pragma omp parallel for schedule(static) num_threads(threads) if (parts.groupedEnd >= kParallelMin)
  for (int i = 0; i < parts.groupedEnd; ++i) {
    StructureFactorORVA& r = Refl(reflections, i);
    r.weight = normal ? r.weight * D : 1.0;
  }
  wp[2] = D;

  const int nRefl = parts.groupedEnd - parts.forbiddenEnd;
  const double s = OrderedSum(parts.forbiddenEnd, parts.groupedEnd, threads, [this](int i) {
    const StructureFactorORVA& r = Refl(reflections, i);
    return r.invSigma * r.invSigma * r.weight;
  });
  meanWOverSigma2 = nRefl > 0 ? s / nRefl : 0.0;
  return meanWOverSigma2;
}

void MEMData::FitInitialWeightParameters() {
  const ListParts parts = PartsOf(*this);
  const int threads = Threads(*this);
  double* wp = condition.weightParams.data;
  const int G = parts.Groups();

  if (static_cast<int>(groupMultiplicity.size()) < G) groupMultiplicity.resize(static_cast<std::size_t>(G), 0);
#pragma omp parallel for schedule(static) num_threads(threads) if (G >= kParallelMin)
  for (int g = 0; g < G; ++g) {
    const int first = parts.groupStart[static_cast<std::size_t>(g)];
    const int n = parts.groupSize[static_cast<std::size_t>(g)];
    int64_t m = 0;
    for (int i = first; i < first + n; ++i) m += Refl(reflections, i).Multiplicity();
    groupMultiplicity[static_cast<std::size_t>(g)] = static_cast<int>(m);
  }

  auto s2Of = [this](int i) {
    const double q = Refl(reflections, i).invD;
    return 0.25 * q * q;
  };
  const ResolutionBinning b = BinningOf(parts.forbiddenEnd, parts.groupedEnd, threads, s2Of);
  double q[2] = {0.0, 0.0};
  bool solved = false;
  if (b.nb > 0) {
    // Y, U, S per bin: sum |F|^2 m, sum s^2 m, sum m.
    BinTable t(b, 3);
    const bool real = fRealFactor == 2;
    Accumulate(t, parts.forbiddenEnd, parts.isolatedEnd, false, threads, [&](int i, double& u, double* v) {
      const StructureFactorORVA& r = Refl(reflections, i);
      u = s2Of(i);
      if (!std::isfinite(u)) return false;
      const double m = Multiplicity(r);
      const double f2 = real ? r.fObsR * r.fObsR : r.fObsR * r.fObsR + r.fObsI * r.fObsI;
      v[0] = f2 * m;
      v[1] = u * m;
      v[2] = m;
      return true;
    });
    // A group counts once, at the resolution of its first member.
    Accumulate(t, 0, groupFobs != nullptr ? G : 0, false, threads, [&](int g, double& u, double* v) {
      if (parts.groupSize[static_cast<std::size_t>(g)] == 0) return false;
      u = s2Of(parts.groupStart[static_cast<std::size_t>(g)]);
      if (!std::isfinite(u)) return false;
      const double m = groupMultiplicity[static_cast<std::size_t>(g)];
      v[0] = groupFobs[g] * groupFobs[g] * m;
      v[1] = u * m;
      v[2] = m;
      return true;
    });
    // Rows (<s^2>, 1) against the logarithm of the rms |F|.
    MatrixDD A = Zeros(b.nb, 2);
    std::vector<double> y(static_cast<std::size_t>(b.nb), 0.0);
    for (int j = 0; j < b.nb; ++j) {
      if (t.count[static_cast<std::size_t>(j)] <= 0) continue;
      const double S = t.Sum(j, 2);
      A(j, 0) = t.Sum(j, 1) / S;
      A(j, 1) = 1.0;
      y[static_cast<std::size_t>(j)] = 0.5 * std::log(t.Sum(j, 0) / S);
    }
    solved = LeastSquares(A, y.data(), q);
  }
  // Without a fall-off to fit the weight starts flat.
  if (!solved) {
    wp[0] = -0.0;
    wp[1] = -0.0;
    return;
  }
  wp[0] = q[0] <= 0.0 ? q[0] : -0.0;
  wp[1] = -0.0;
  wp[2] = q[1];
}

void MEMData::RefitWeightsFromEntropyGradient() {
  TransformEntropyGradient();

  const ListParts parts = PartsOf(*this);
  const int threads = Threads(*this);
  double* wp = condition.weightParams.data;
  auto xOf = [this](int i) { return 0.5 * Refl(reflections, i).invD; };
  const ResolutionBinning b = BinningOf(parts.forbiddenEnd, parts.isolatedEnd, threads, xOf);

  if (b.nb > 0 && dSdF[0] != nullptr && dSdF[1] != nullptr) {
    // Y, U1, U2, S per bin: sum m sigma^2 |dS/dF|^2, sum x m, sum x^0.5 m, sum m.
    BinTable t(b, 4);
    const double cut = 0.5 * condition.weightCutoff;
    Accumulate(t, parts.forbiddenEnd, parts.isolatedEnd, false, threads, [&](int i, double& u, double* v) {
      const StructureFactorORVA& r = Refl(reflections, i);
      u = xOf(i);
      if (!(u <= cut)) return false;
      const double m = Multiplicity(r);
      const double g2 = dSdF[0][i] * dSdF[0][i] + dSdF[1][i] * dSdF[1][i];
      v[0] = m * g2 / (r.invSigma * r.invSigma);
      v[1] = u * m;
      v[2] = std::sqrt(u) * m;
      v[3] = m;
      return true;
    });
    MatrixDD A = Zeros(b.nb, 3);
    VectorXD y(b.nb);
    std::fill(y.data, y.data + b.nb, 0.0);
    for (int j = 0; j < b.nb; ++j) {
      if (t.count[static_cast<std::size_t>(j)] <= 0) continue;
      const double S = t.Sum(j, 3);
      A(j, 0) = t.Sum(j, 1) / S;
      A(j, 1) = t.Sum(j, 2) / S;
      A(j, 2) = 1.0;
      y[j] = 0.5 * std::log(t.Sum(j, 0) / S);
    }
    // An undetermined fit says nothing about the fall-off: the weight in use
    // stays.
    double p[3];
    if (LeastSquares(A, y.data, p)) {
      wp[0] = p[0];
      wp[1] = p[1];
      wp[2] = p[2];
      if (std::isfinite(p[0])) {
        // The weight must not rise with resolution: a rising term is dropped.
        if (p[0] > 0.0)
          RefitWeightSingleTerm(A, y, 0.5);
        else if (!(p[1] <= 0.0))
          RefitWeightSingleTerm(A, y, 1.0);
      } else {
        wp[0] = -0.0;
        wp[1] = -0.0;
      }
    }
  }
  ApplyReflectionWeights();
}

void MEMData::RefitWeightSingleTerm(const MatrixDD& design, const VectorXD& y, double e) {
  double* wp = condition.weightParams.data;
  const bool keepX = e == 1.0;
  const int rows = std::min(design.rows, y.n);
  double r[2] = {0.0, 0.0};
  bool solved = false;
  if (rows > 0 && design.cols >= 3) {
    MatrixDD A(rows, 2);
    for (int i = 0; i < rows; ++i) {
      A(i, 0) = design(i, keepX ? 0 : 1);
      A(i, 1) = design(i, 2);
    }
    solved = LeastSquares(A, y.data, r);
  }
  if (!solved) {
    wp[0] = -0.0;
    wp[1] = -0.0;
    return;
  }
  wp[2] = r[1];
  const double kept = r[0] <= 0.0 ? r[0] : -0.0;
  wp[0] = keepX ? kept : -0.0;
  wp[1] = keepX ? -0.0 : kept;
}
