/*
 * Estimates how noise correlates with distance and fits a Gaussian-plus-exponential curve to the
 * estimate. A list of voxel offsets is built first; for a given offset, the voxel pairs inside the
 * region are counted and their products summed, and offsets with enough pairs become points of an
 * EmpiricalAutocorrelation. A single map does this in one call, while residuals go through an
 * object that must receive the whole series twice before finish(). The points then go to
 * fitMixedAutocorrelation(), where a coarse grid search supplies the start for a simplex. The
 * simplex's objective reads its data through a thread-local pointer that is set only while a fit
 * is running.
 */
#include "Autocorrelation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "IeeeExp.h"
#include "Parallel.h"
#include "SmoothnessEstimate.h"
#include "nrutil.h"
#include "simplex.h"

namespace engine {
namespace {

// The 13 directions of a voxel's neighbours, one of each opposite pair.
constexpr int kDirections[13][3] = {{1, 0, 0}, {0, 1, 0},  {0, 0, 1}, {1, 1, 0},  {1, -1, 0}, {1, 0, 1},  {1, 0, -1},
                                    {0, 1, 1}, {0, 1, -1}, {1, 1, 1}, {1, 1, -1}, {1, -1, 1}, {1, -1, -1}};

double radiusOf(const std::array<int, 3> &offset, const double voxelMm[3]) {
  double squares = 0;
  for (int a = 0; a < 3; a++) squares += (offset[a] * voxelMm[a]) * (offset[a] * voxelMm[a]);
  return std::sqrt(squares);
}

// The rows of voxel pairs (v, v + offset) both on the grid: calls row(first, second, length)
// with the flat index of each row's first voxel and its partner's, z slowest.
template <typename Row>
void forEachPairRow(const Grid &grid, const std::array<int, 3> &offset, Row &&row) {
  const long nx = grid.dims[0], ny = grid.dims[1], nz = grid.dims[2];
  const long dx = offset[0], dy = offset[1], dz = offset[2];
  // Clips the first voxel's range so that the partner also lies on the grid. With nx = 10, dx = 3
  // gives x from 0 to 6 and dx = -3 gives x from 3 to 9, 7 pairs either way.
  const long x0 = std::max(0L, -dx), x1 = std::min(nx, nx - dx);
  const long y0 = std::max(0L, -dy), y1 = std::min(ny, ny - dy);
  const long z0 = std::max(0L, -dz), z1 = std::min(nz, nz - dz);
  // Without this an offset longer than the grid would hand row() a zero or negative length; y and
  // z need no such test because their loops simply do not run.
  if (x1 <= x0) return;
  for (long z = z0; z < z1; z++)
    for (long y = y0; y < y1; y++) {
      const long first = x0 + nx * (y + ny * z);
      // The partner's index differs from the first voxel's by the same amount in all rows, so a
      // row is two parallel runs through one array.
      row(first, first + dx + nx * (dy + ny * dz), x1 - x0);
    }
}

// Sum over pairs of u[v] u[v + offset], in the rows' order.
double sumOfProducts(const Grid &grid, const std::array<int, 3> &offset, const double *u) {
  double sum = 0;
  forEachPairRow(grid, offset, [&](long first, long second, long length) {
    const double *p = u + first, *q = u + second;
    // There is no test of the region here: both callers store 0 in u outside it, so a pair with
    // either voxel outside adds nothing. The sum and pairsInside() therefore cover the same pairs.
    for (long x = 0; x < length; x++) sum += p[x] * q[x];
  });
  return sum;
}

long pairsInside(const Grid &grid, const std::array<int, 3> &offset, const std::vector<unsigned char> &inside) {
  long count = 0;
  forEachPairRow(grid, offset, [&](long first, long second, long length) {
    const unsigned char *p = inside.data() + first, *q = inside.data() + second;
    // The bitwise and counts pairs only because the flags are exactly 0 or 1; another non-zero
    // value would spoil the count.
    for (long x = 0; x < length; x++) count += (p[x] & q[x]);
  });
  return count;
}

void checkVoxelMm(const double voxelMm[3]) {
  for (int a = 0; a < 3; a++)
    if (!(voxelMm[a] > 0) || !std::isfinite(voxelMm[a]))
      throw std::invalid_argument("the voxel edges must be positive and finite");
}

std::string tooFewPoints(long regionVoxels) {
  char text[256];
  std::snprintf(text, sizeof text,
                "the analysis region (%ld voxels) is too small to estimate the autocorrelation: fewer than 3 offsets "
                "have %ld pairs of voxels inside it",
                regionVoxels, kFewestSmoothnessPairs);
  return text;
}

// The points of offsets with enough pairs; correlation(k) gives offset k's value.
template <typename Correlation>
void keepPoints(const std::vector<std::array<int, 3>> &offsets, const std::vector<double> &radii,
                const std::vector<long> &pairs, Correlation &&correlation, EmpiricalAutocorrelation &result) {
  for (std::size_t k = 0; k < offsets.size(); k++) {
    // Must come before correlation(k) is called, since both callers' functions divide by pairs[k].
    if (pairs[k] < kFewestSmoothnessPairs) continue;
    AutocorrelationPoint p;
    p.offset = offsets[k];
    p.radiusMm = radii[k];
    p.pairs = pairs[k];
    p.correlation = correlation(k);
    result.points.push_back(p);
  }
}

}  // namespace

// At r = 0 both exponentials are 1, so the value is a + (1 - a) = 1 whatever the widths.
double MixedAutocorrelation::at(double rMm) const {
  return a * ieeeExp(-rMm * rMm / (2.0 * b * b)) + (1.0 - a) * ieeeExp(-rMm / c);
}

MixedAutocorrelation MixedAutocorrelation::ofGaussianKernel(double kernelFwhmMm) {
  // This is 2 sqrt(ln 2). A kernel of FWHM 8 mm gives b = 8 / 1.6651 = 4.80 mm.
  constexpr double kSqrtFourLn2 = 1.6651092223153954;
  const double b = kernelFwhmMm / kSqrtFourLn2;
  return {1.0, b, b};
}

double MixedAutocorrelation::radiusAt(double level) const {
  // Written as a negated range so that a NaN level is refused too; the test of the model below
  // works the same way.
  if (!(level > 0 && level < 1)) throw std::invalid_argument("radiusAt: the level must lie in (0, 1)");
  // With these ranges acf falls towards 0 as r grows, which the doubling of high relies on to come
  // to an end.
  if (!(b > 0 && c > 0 && std::isfinite(b) && std::isfinite(c) && a >= 0 && a <= 1))
    throw std::invalid_argument("radiusAt: a must lie in [0, 1] and b, c be positive and finite");
  // acf decreases from 1 at r = 0: the bracket [0, high] grows until acf(high) is below level.
  double low = 0, high = std::max(b, c);
  while (at(high) > level) high *= 2.0;
  // Keeps acf(low) above the level and acf(high) at or below it while the bracket halves. The cap
  // on steps matters for very large radii: beyond some thousands of mm neighbouring doubles lie
  // more than 1e-12 apart, so the width test alone might never be met.
  for (int step = 0; step < 400 && high - low > 1e-12; step++) {
    const double middle = 0.5 * (low + high);
    if (at(middle) > level)
      low = middle;
    else
      high = middle;
  }
  return 0.5 * (low + high);
}

std::vector<std::array<int, 3>> autocorrelationOffsets(const Grid &grid, const double voxelMm[3], double maxRadiusMm) {
  checkVoxelMm(voxelMm);
  struct Candidate {
    double radius;
    int order;
    std::array<int, 3> offset;
  };
  std::vector<Candidate> candidates;
  int order = 0;
  for (const auto &d : kDirections)
    for (int k = 1;; k++) {
      const std::array<int, 3> offset = {k * d[0], k * d[1], k * d[2]};
      const double r = radiusOf(offset, voxelMm);
      // The radius grows with k, so the first multiple that fails ends its direction. With voxels
      // of 2 x 2 x 3 mm, direction (1, 0, 1) advances 3.61 mm a step: k = 5 at 18.0 mm fits within
      // 20 mm and k = 6 at 21.6 mm does not.
      bool fits = r <= maxRadiusMm;
      // An offset shorter than the grid on all three axes leaves at least one pair of voxels on
      // it.
      for (int a = 0; a < 3; a++) fits = fits && std::abs(offset[a]) < grid.dims[a];
      if (!fits) break;
      candidates.push_back({r, order++, offset});
    }
  // std::sort may reorder equal elements, so the creation number settles ties. On 2 mm cubic
  // voxels the three axis steps share the radius 2 and stay in the order x, y, z.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate &p, const Candidate &q) {
    return p.radius != q.radius ? p.radius < q.radius : p.order < q.order;
  });
  std::vector<std::array<int, 3>> offsets;
  offsets.reserve(candidates.size());
  for (const Candidate &c : candidates) offsets.push_back(c.offset);
  return offsets;
}

bool mapAutocorrelation(const std::vector<float> &values, const Grid &grid, const double voxelMm[3], const Region &mask,
                        EmpiricalAutocorrelation &result, std::string &error, double maxRadiusMm, int threads) {
  const std::size_t n = static_cast<std::size_t>(grid.voxels());
  // The map may be longer than the grid, in which case only its first n values are read; a mask
  // that is given must match exactly.
  if (values.size() < n || (!mask.empty() && mask.size() != n))
    throw std::invalid_argument("mapAutocorrelation: the map or the mask does not match the grid");
  result = EmpiricalAutocorrelation{};
  std::vector<unsigned char> inside(n, 0);
  double mean = 0;
  for (std::size_t i = 0; i < n; i++) {
    const bool finite = std::isfinite(values[i]);
    // Zero counts as background only when there is no mask; inside a mask a zero is an ordinary
    // value.
    inside[i] = mask.empty() ? (finite && values[i] != 0.0f) : (mask[i] != 0 && finite);
    // Non-finite values are counted only where a mask asked for them; without a mask they are left
    // out uncounted.
    if (!mask.empty() && mask[i] != 0 && !finite) result.nonFiniteVoxels++;
    if (inside[i]) {
      mean += values[i];
      result.regionVoxels++;
    }
  }
  if (result.regionVoxels > 0) mean /= static_cast<double>(result.regionVoxels);
  // Voxels outside the region keep the 0 that sumOfProducts() depends on.
  std::vector<double> u(n, 0.0);
  double squares = 0;
  for (std::size_t i = 0; i < n; i++)
    if (inside[i]) {
      u[i] = values[i] - mean;
      squares += u[i] * u[i];
    }
  // Divides by the number of voxels, not one less, to match the plain mean over pairs that it
  // normalises.
  const double variance = result.regionVoxels > 0 ? squares / static_cast<double>(result.regionVoxels) : 0.0;
  const std::vector<std::array<int, 3>> offsets = autocorrelationOffsets(grid, voxelMm, maxRadiusMm);
  std::vector<double> radii(offsets.size()), sums(offsets.size(), 0.0);
  std::vector<long> pairs(offsets.size(), 0);
  // A task writes only the elements of its own offset, so no lock is needed and the order of
  // additions within a sum does not depend on the threads.
  parallelFor(static_cast<long>(offsets.size()), threads, [&](long k, int) {
    const std::size_t j = static_cast<std::size_t>(k);
    radii[j] = radiusOf(offsets[j], voxelMm);
    pairs[j] = pairsInside(grid, offsets[j], inside);
    sums[j] = sumOfProducts(grid, offsets[j], u.data());
  });
  // A constant field has variance 0 and gives NaN here; the variance test below discards those
  // points before returning.
  keepPoints(
      offsets, radii, pairs, [&](std::size_t k) { return sums[k] / static_cast<double>(pairs[k]) / variance; }, result);
  if (result.points.size() < 3) {
    error = tooFewPoints(result.regionVoxels);
    result.points.clear();
    return false;
  }
  // The negated comparison catches a NaN variance as well as zero, and isfinite an overflow to
  // infinity.
  if (!(variance > 0) || !std::isfinite(variance)) {
    error = "the analysis region holds a constant field, whose autocorrelation cannot be estimated";
    result.points.clear();
    return false;
  }
  return true;
}

ResidualAutocorrelation::ResidualAutocorrelation(const Grid &grid, const double voxelMm[3], int volumes,
                                                 const Region &mask, double degreesOfFreedom, double maxRadiusMm,
                                                 int threads)
    : grid_(grid),
      volumes_(volumes),
      degreesOfFreedom_(degreesOfFreedom),
      threads_(threads),
      offsets_(autocorrelationOffsets(grid, voxelMm, maxRadiusMm)),
      scaling_(grid.voxels(), mask) {
  // The upper limit is skipped for a series too short to analyse, so that such a series reaches
  // finish() and gets its message instead of an exception here.
  if (!std::isfinite(degreesOfFreedom) || degreesOfFreedom < 0 ||
      (volumes >= kFewestResidualVolumes && degreesOfFreedom > volumes - 1))
    throw std::invalid_argument("ResidualAutocorrelation: degrees of freedom must lie in [0, volumes - 1]");
  for (const auto &offset : offsets_) radiusMm_.push_back(radiusOf(offset, voxelMm));
  sums_.assign(offsets_.size(), 0.0);
  pairs_.assign(offsets_.size(), 0);
}

// Pass 0 feeds scaling_, and pass 1 uses the finished scaling to add up products. The caller must
// give the same volumes in both passes, because pass 1 scales them by what pass 0 gathered.
void ResidualAutocorrelation::addVolume(int pass, const float *volume) {
  // After the last pass pass_ equals passesNeeded(), so a further volume is refused. As given_
  // returns to 0 whenever a pass fills up, its own test only catches a volume count of zero or
  // less.
  if (pass != pass_ || pass >= passesNeeded() || given_ >= volumes_)
    throw std::logic_error("ResidualAutocorrelation: a volume given out of turn");
  const long n = grid_.voxels();
  if (pass == 0) {
    scaling_.add(volume);
  } else {
    for (long i = 0; i < n; i++)
      scaled_[static_cast<std::size_t>(i)] = scaling_.isInside(i) ? scaling_.scaled(i, volume[i]) : 0.0;
    // Threads divide the offsets of one volume, and volumes follow one another, so a sum receives
    // its terms in the order the volumes were given.
    parallelFor(static_cast<long>(offsets_.size()), threads_, [&](long k, int) {
      sums_[static_cast<std::size_t>(k)] += sumOfProducts(grid_, offsets_[static_cast<std::size_t>(k)], scaled_.data());
    });
  }
  // Everything below runs once per pass, after its last volume.
  if (++given_ < volumes_) return;
  if (pass == 0) {
    // The region is read from scaling_ only once it is closed. Pairs are counted here a single
    // time because the same region serves all volumes of pass 1.
    scaling_.close();
    std::vector<unsigned char> inside(static_cast<std::size_t>(n));
    for (long i = 0; i < n; i++) inside[static_cast<std::size_t>(i)] = scaling_.isInside(i) ? 1 : 0;
    parallelFor(static_cast<long>(offsets_.size()), threads_, [&](long k, int) {
      pairs_[static_cast<std::size_t>(k)] = pairsInside(grid_, offsets_[static_cast<std::size_t>(k)], inside);
    });
    // Pass 1 writes into this buffer by index, so it has to be sized before that pass begins.
    scaled_.assign(static_cast<std::size_t>(n), 0.0);
  }
  pass_++;
  given_ = 0;
}

bool ResidualAutocorrelation::finish(EmpiricalAutocorrelation &result, std::string &error) const {
  result = EmpiricalAutocorrelation{};
  result.volumes = volumes_;
  // Tested before the passes, so a caller with too short a series may call finish() without adding
  // a volume.
  if (volumes_ < kFewestResidualVolumes) {
    error = "the residuals hold a single volume; their autocorrelation needs a series of volumes (a 4D file)";
    return false;
  }
  if (pass_ < passesNeeded()) throw std::logic_error("ResidualAutocorrelation: finished before every pass was given");
  // Set before keepPoints(), whose function reads it for the correction. With 10 volumes and 0
  // given, it is 9.
  result.degreesOfFreedom = degreesOfFreedom_ > 0 ? degreesOfFreedom_ : volumes_ - 1;
  result.regionVoxels = scaling_.regionVoxels();
  result.nonFiniteVoxels = scaling_.nonFiniteVoxels();
  keepPoints(
      offsets_, radiusMm_, pairs_,
      [&](std::size_t k) {
        // The sum runs over volumes as well as pairs, and the scaled series have unit length, so
        // dividing by the pairs alone gives the mean sample correlation. The correction is applied
        // to that mean, not pair by pair.
        return correlationFromSampleMean(sums_[k] / static_cast<double>(pairs_[k]), result.degreesOfFreedom);
      },
      result);
  if (result.points.size() < 3) {
    error = tooFewPoints(result.regionVoxels);
    result.points.clear();
    return false;
  }
  return true;
}

bool residualAutocorrelation(const std::vector<float> &series, int volumes, const Grid &grid, const double voxelMm[3],
                             const Region &mask, EmpiricalAutocorrelation &result, std::string &error,
                             double degreesOfFreedom, double maxRadiusMm, int threads) {
  ResidualAutocorrelation residuals(grid, voxelMm, volumes, mask, degreesOfFreedom, maxRadiusMm, threads);
  const std::size_t n = static_cast<std::size_t>(grid.voxels());
  // Too short a series skips both the size check and the passes, leaving finish() to report it.
  if (volumes >= kFewestResidualVolumes) {
    if (series.size() < n * static_cast<std::size_t>(volumes))
      throw std::invalid_argument("residualAutocorrelation: the series holds fewer values than its volumes");
    for (int pass = 0; pass < residuals.passesNeeded(); pass++)
      for (int t = 0; t < volumes; t++) residuals.addVolume(pass, series.data() + static_cast<std::size_t>(t) * n);
  }
  return residuals.finish(result, error);
}

namespace {

constexpr int kGridSteps = 48;
// ln kSmallestScaleMm and ln kLargestScaleMm, written out (the C library's log may round
// otherwise on another processor).
constexpr double kLogSmallest = -1.3862943611198906, kLogLargest = 5.298317366548036;
constexpr double kSimplexTolerance = 1e-12;

// The points being fitted, for the simplex's objective (which takes no context of its own).
struct FitData {
  std::vector<double> radius, correlation;
};
// One pointer per thread lets fits run side by side; objective() must therefore be called on the
// thread that set it.
thread_local const FitData *tFitData = nullptr;

// For b and c: the best a in [0, 1] and the sum of squared residuals.
double bestWeight(const FitData &data, double b, double c, double &a) {
  double yd = 0, dd = 0;
  const std::size_t n = data.radius.size();
  std::vector<double> core(n), tail(n);
  for (std::size_t k = 0; k < n; k++) {
    const double r = data.radius[k];
    core[k] = ieeeExp(-r * r / (2.0 * b * b));
    tail[k] = ieeeExp(-r / c);
    const double d = core[k] - tail[k], y = data.correlation[k] - tail[k];
    yd += y * d;
    dd += d * d;
  }
  // When core and tail agree at all points dd is 0 and any weight fits equally well; 1 avoids
  // dividing 0 by 0.
  a = dd > 0 ? yd / dd : 1.0;
  a = std::min(1.0, std::max(0.0, a));
  // The residuals are summed afresh because clamping may have moved a off the unconstrained
  // optimum.
  double squares = 0;
  for (std::size_t k = 0; k < n; k++) {
    const double e = data.correlation[k] - (a * core[k] + (1.0 - a) * tail[k]);
    squares += e * e;
  }
  return squares;
}

// The simplex's objective over (ln b, ln c), 1-based; outside the fit's range it is the value at
// the nearest edge plus the distance beyond it, so the simplex turns back.
double objective(double x[]) {
  const double lowest = kLogSmallest, highest = kLogLargest;
  double beyond = 0, inside[2];
  for (int k = 0; k < 2; k++) {
    inside[k] = std::min(highest, std::max(lowest, x[k + 1]));
    // With the upper edge at 5.298, x = 5.798 is evaluated at 5.298 and charged 0.5 extra.
    beyond += std::fabs(x[k + 1] - inside[k]);
  }
  double a;
  return bestWeight(*tFitData, ieeeExp(inside[0]), ieeeExp(inside[1]), a) + beyond;
}

}  // namespace

bool fitMixedAutocorrelation(const EmpiricalAutocorrelation &empirical, MixedFit &fit, std::string &error) {
  fit = MixedFit{};
  FitData data;
  for (const AutocorrelationPoint &p : empirical.points) {
    // A NaN would make all sums of squares NaN, none of which compares below best, and the search
    // would silently keep its starting corner.
    if (!std::isfinite(p.correlation) || !std::isfinite(p.radiusMm)) {
      error = "an autocorrelation to fit is not a finite number";
      return false;
    }
    data.radius.push_back(p.radiusMm);
    data.correlation.push_back(p.correlation);
  }
  if (data.radius.size() < 3) {
    error = "the mixed autocorrelation model needs at least 3 correlations to fit";
    return false;
  }
  const double lowest = kLogSmallest, highest = kLogLargest;
  // Both ends are grid points, hence 47 intervals: 6.685 / 47 = 0.142 in log, a factor of about
  // 1.15 from one scale to the next.
  const double step = (highest - lowest) / (kGridSteps - 1);
  double best = INFINITY, bestLogB = lowest, bestLogC = lowest;
  for (int i = 0; i < kGridSteps; i++)
    for (int j = 0; j < kGridSteps; j++) {
      const double logB = lowest + i * step, logC = lowest + j * step;
      double a;
      const double squares = bestWeight(data, ieeeExp(logB), ieeeExp(logC), a);
      // The strict comparison keeps the first of equal fits, which is the one with the smallest b
      // and then the smallest c.
      if (squares < best) {
        best = squares;
        bestLogB = logB;
        bestLogC = logC;
      }
    }

  // The simplex from the grid's best point and its neighbours one step along each axis.
  double **p = dmatrix(1, 3, 1, 2);
  double *y = dvector(1, 3);
  // If the best point lies on the upper edge, a neighbour falls one step outside the range;
  // objective() accepts it at a penalty of 0.142.
  const double start[3][2] = {{bestLogB, bestLogC}, {bestLogB + step, bestLogC}, {bestLogB, bestLogC + step}};
  // Has to be set before the first call of objective() just below, and stay set until amoeba()
  // returns.
  tFitData = &data;
  for (int v = 0; v < 3; v++) {
    p[v + 1][1] = start[v][0];
    p[v + 1][2] = start[v][1];
    y[v + 1] = objective(p[v + 1]);
  }
  int evaluations = 0;
  amoeba(p, y, 2, kSimplexTolerance, objective, &evaluations);
  // Picks the lowest of the three vertices by value instead of relying on the order in which
  // amoeba() leaves them.
  int lowestVertex = 1;
  for (int v = 2; v <= 3; v++)
    if (y[v] < y[lowestVertex]) lowestVertex = v;
  // The winning vertex may lie just outside the range. objective() evaluated it at the nearest
  // edge, so clamping yields the very model that was scored.
  double logB = std::min(highest, std::max(lowest, p[lowestVertex][1]));
  double logC = std::min(highest, std::max(lowest, p[lowestVertex][2]));
  // data is local to this call, so the pointer must not outlive it.
  tFitData = nullptr;
  free_dvector(y, 1, 3);
  free_dmatrix(p, 1, 3, 1, 2);

  fit.model.b = ieeeExp(logB);
  fit.model.c = ieeeExp(logC);
  // objective() discards the weight it finds, so it is worked out once more for the final b and c
  // and stored straight into the model.
  const double squares = bestWeight(data, fit.model.b, fit.model.c, fit.model.a);
  fit.points = static_cast<int>(data.radius.size());
  // At least 3 points are certain here, so the division is defined; squares of 0.0003 over 3
  // points give an rms of 0.01.
  fit.rms = std::sqrt(squares / fit.points);
  return true;
}

}  // namespace engine
