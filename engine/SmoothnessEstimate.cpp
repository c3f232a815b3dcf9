/*
 * Turns statistics of neighbouring voxels into a width per axis, by two routes that meet in
 * fwhmOfCorrelation and combine. The map route is one call: it marks the region, pools squared
 * deviations through addMap and takes the correlation from their ratio. The residual route keeps
 * state between calls: addVolume must see the series twice, because the products summed in the
 * second pass need the scaling and region settled at the end of the first. finish then undoes the
 * bias of the mean correlation by bisection. Unusable data returns false with a message, while
 * misuse by the caller throws.
 */
#include "SmoothnessEstimate.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace engine {
namespace {

constexpr double kLn2 = 0.6931471805599453;
const char kAxisNames[3] = {'i', 'j', 'k'};

// Sums of squared deviations of one map: of the values, and of the differences per axis.
struct PooledSums {
  double values = 0;
  long valueCount = 0;
  double differences[3] = {0, 0, 0};
  long differenceCount[3] = {0, 0, 0};
};

// The map's deviations, each about its own mean (of the values, of the differences along each
// axis); inside[i] tells the region.
void addMap(const std::vector<float> &values, const std::vector<unsigned char> &inside, const int dims[3],
            PooledSums &sums) {
  const long nx = dims[0], ny = dims[1], nz = dims[2];
  const long step[3] = {1, nx, nx * ny};
  double mean = 0, diffMean[3] = {0, 0, 0};
  long count = 0, diffCount[3] = {0, 0, 0};
  auto value = [&](long i) { return static_cast<double>(values[static_cast<std::size_t>(i)]); };
  // Walks the region once, handing over each voxel and each pair. The lower voxel owns the pair,
  // so none is counted twice. It is called twice below because squared deviations need the means
  // found by the first walk.
  auto visit = [&](auto &&onVoxel, auto &&onPair) {
    for (long z = 0; z < nz; z++)
      for (long y = 0; y < ny; y++)
        for (long x = 0; x < nx; x++) {
          const long i = x + nx * (y + ny * z);
          if (!inside[static_cast<std::size_t>(i)]) continue;
          const double v = value(i);
          onVoxel(v);
          // Without this test, i + 1 at the end of a row would be the first voxel of the next row,
          // and a step from the last slice would leave the array.
          const bool hasNext[3] = {x + 1 < nx, y + 1 < ny, z + 1 < nz};
          for (int a = 0; a < 3; a++) {
            const long j = i + step[a];
            if (hasNext[a] && inside[static_cast<std::size_t>(j)]) onPair(a, value(j) - v);
          }
        }
  };
  visit([&](double v) { mean += v, count++; }, [&](int a, double d) { diffMean[a] += d, diffCount[a]++; });
  if (count > 0) mean /= static_cast<double>(count);
  for (int a = 0; a < 3; a++)
    if (diffCount[a] > 0) diffMean[a] /= static_cast<double>(diffCount[a]);
  visit([&](double v) { sums.values += (v - mean) * (v - mean); },
        [&](int a, double d) { sums.differences[a] += (d - diffMean[a]) * (d - diffMean[a]); });
  sums.valueCount += count;
  for (int a = 0; a < 3; a++) sums.differenceCount[a] += diffCount[a];
}

// Reports the axis with the fewest pairs, the first one on a tie: a full 4 by 4 by 4 grid has 3 *
// 4 * 4 = 48 pairs on each axis, so the message names i.
std::string regionTooSmall(long regionVoxels, const long pairs[3]) {
  int axis = 0;
  for (int a = 1; a < 3; a++)
    if (pairs[a] < pairs[axis]) axis = a;
  char text[320];
  std::snprintf(text, sizeof text,
                "the analysis region (%ld voxels) is too small to estimate the smoothness: %ld pairs of neighbouring "
                "voxels along %c, at least %ld are needed on each axis",
                regionVoxels, pairs[axis], kAxisNames[axis], kFewestSmoothnessPairs);
  return text;
}

bool tooFewPairs(const long pairs[3]) {
  for (int a = 0; a < 3; a++)
    if (pairs[a] < kFewestSmoothnessPairs) return true;
  return false;
}

// The FWHM of a Gaussian kernel whose field has lag-one correlation rho; 0 for rho <= 0.
double fwhmOfCorrelation(double rho) {
  // Written as a negation so that NaN also gives 0.
  if (!(rho > 0)) return 0.0;
  if (rho >= 1) return INFINITY;
  // For rho = 0.5 this is sqrt(2), about 1.41 voxels. At rho = 1 the logarithm would be 0, hence
  // the separate return above.
  return std::sqrt(-2.0 * kLn2 / std::log(rho));
}

void combine(FieldSmoothness &estimate) {
  double product = 1;
  for (int a = 0; a < 3; a++) product *= estimate.axisVoxels[a];
  estimate.combinedVoxels = std::cbrt(product);
}

std::size_t voxelCount(const int dims[3]) {
  return static_cast<std::size_t>(dims[0]) * static_cast<std::size_t>(dims[1]) * static_cast<std::size_t>(dims[2]);
}

// Gamma(x + 1/2)^2 / (x Gamma(x)^2) for x > 0, from IEEE operations only: the recurrence
// Gamma(y + 3/2) / Gamma(y + 1) = (y + 1/2) / y Gamma(y + 1/2) / Gamma(y) carries x up to
// y >= kSeriesFrom, where Gamma(y + 1/2)^2 / (y Gamma(y)^2) = S(y)^2 with the asymptotic series
// S(y) = 1 - 1/(8y) + 1/(128y^2) + 5/(1024y^3) - 21/(32768y^4) (its next term is below 1e-16
// there).
constexpr double kSeriesFrom = 1000;

double gammaRatioSquaredOverX(double x) {
  double product = 1;
  double y = x;
  // Each step moves y up by one and keeps the squared factor that leads back to x. From x = 0.5 it
  // takes 1000 steps, and the function returns 2 / pi, about 0.6366.
  while (y < kSeriesFrom) {
    const double f = y / (y + 0.5);
    product *= f * f;
    y += 1;
  }
  const double u = 1.0 / y;
  const double s = 1.0 + u * (-1.0 / 8 + u * (1.0 / 128 + u * (5.0 / 1024 + u * (-21.0 / 32768))));
  return product * (y / x) * s * s;
}

// 2F1(1/2, 1/2; c; z) for 0 <= z < 1 by its series, to 1e-17 of the sum or kMostTerms terms
// (reached only for a lag-one correlation within 1e-5 of 1, a field hundreds of voxels smooth).
constexpr long kMostTerms = 1000000;

double hypergeometricHalfHalf(double c, double z) {
  double term = 1, sum = 1;
  for (long k = 0; k < kMostTerms; k++) {
    const double h = static_cast<double>(k) + 0.5;
    // Each term comes from the one before: with c = 1.5 and z = 0.25 the first is 0.25 / 1.5 *
    // 0.25, about 0.0417.
    term *= h * h / ((c + static_cast<double>(k)) * static_cast<double>(k + 1)) * z;
    sum += term;
    if (term <= 1e-17 * sum) break;
  }
  return sum;
}

}  // namespace

// The early returns keep rho * rho below 1, as the series requires. Squaring loses the sign, which
// the leading rho restores. For rho = 0.5 and nu = 1 the product is 0.5 * 0.6366 * 1.0472, about
// 0.3333.
double expectedSampleCorrelation(double rho, double nu) {
  if (rho >= 1) return 1;
  if (rho <= -1) return -1;
  return rho * gammaRatioSquaredOverX(0.5 * nu) * hypergeometricHalfHalf(0.5 * nu + 1.0, rho * rho);
}

double correlationFromSampleMean(double r, double nu) {
  if (r >= 1) return 1;
  if (r <= -1) return -1;
  // E[r] is odd and increasing in rho: bisection on [0, 1] for |r|.
  const double target = std::fabs(r);
  double low = 0, high = 1;
  // The root stays between low and high while the gap halves. Just below 1 neighbouring doubles
  // are about 1.1e-16 apart, so the gap may never pass the width test and the step limit ends the
  // loop.
  for (int step = 0; step < 64 && high - low > 1e-16; step++) {
    const double middle = 0.5 * (low + high);
    if (expectedSampleCorrelation(middle, nu) < target)
      low = middle;
    else
      high = middle;
  }
  const double rho = 0.5 * (low + high);
  return r < 0 ? -rho : rho;
}

bool estimateMapSmoothness(const std::vector<float> &values, const int dims[3], const Region &mask,
                           FieldSmoothness &estimate, std::string &error) {
  const std::size_t n = voxelCount(dims);
  if (values.size() < n || (!mask.empty() && mask.size() != n))
    throw std::invalid_argument("estimateMapSmoothness: the map or the mask does not match the grid");
  std::vector<unsigned char> inside(n, 0);
  estimate = FieldSmoothness{};
  for (std::size_t i = 0; i < n; i++) {
    const bool finite = std::isfinite(values[i]);
    // Without a mask a zero value means outside; with one, a zero inside the mask is kept as data.
    inside[i] = mask.empty() ? (finite && values[i] != 0.0f) : (mask[i] != 0 && finite);
    if (!mask.empty() && mask[i] != 0 && !finite) estimate.nonFiniteVoxels++;
  }
  PooledSums sums;
  addMap(values, inside, dims, sums);
  // Counts are stored before the checks, so a refusal still reports them. The pair check also
  // ensures that valueCount is not 0 when the variance is formed.
  estimate.regionVoxels = sums.valueCount;
  for (int a = 0; a < 3; a++) estimate.pairs[a] = sums.differenceCount[a];
  if (tooFewPairs(estimate.pairs)) {
    error = regionTooSmall(estimate.regionVoxels, estimate.pairs);
    return false;
  }
  const double variance = sums.values / static_cast<double>(sums.valueCount);
  if (!(variance > 0) || !std::isfinite(variance)) {
    error = "the analysis region holds a constant field, whose smoothness cannot be estimated";
    return false;
  }
  for (int a = 0; a < 3; a++) {
    // This is 1 - rho: with a variance of 4 and a variance of differences of 2 it is 2 / 8 = 0.25,
    // so rho is 0.75 and the width about 2.2 voxels.
    const double ratio = sums.differences[a] / static_cast<double>(sums.differenceCount[a]) / (2.0 * variance);
    if (!(ratio > 0)) {
      error = std::string("the analysis region is constant along ") + kAxisNames[a] +
              ", whose smoothness cannot be estimated";
      return false;
    }
    estimate.axisVoxels[a] = fwhmOfCorrelation(1.0 - ratio);
  }
  combine(estimate);
  return true;
}

ResidualSmoothness::ResidualSmoothness(const Grid &grid, int volumes, const Region &mask, double degreesOfFreedom)
    : grid_(grid), volumes_(volumes), degreesOfFreedom_(degreesOfFreedom), scaling_(grid.voxels(), mask) {
  // The upper bound applies only from two volumes on; a shorter series is accepted here so that
  // finish can answer with a message.
  if (!std::isfinite(degreesOfFreedom) || degreesOfFreedom < 0 ||
      (volumes >= kFewestResidualVolumes && degreesOfFreedom > volumes - 1))
    throw std::invalid_argument("ResidualSmoothness: degrees of freedom must lie in [0, volumes - 1]");
}

void ResidualSmoothness::addVolume(int pass, const float *volume) {
  if (pass != pass_ || pass >= passesNeeded() || given_ >= volumes_)
    throw std::logic_error("ResidualSmoothness: a volume given out of turn");
  const long nx = grid_.dims[0], ny = grid_.dims[1], nz = grid_.dims[2];
  const long step[3] = {1, nx, nx * ny};
  if (pass == 0) {
    scaling_.add(volume);
  } else {
    for (long z = 0; z < nz; z++)
      for (long y = 0; y < ny; y++)
        for (long x = 0; x < nx; x++) {
          const long i = x + nx * (y + ny * z);
          if (!scaling_.isInside(i)) continue;
          // Both factors come from unit-length series, so their product summed over the volumes is
          // that pair's sample correlation.
          const double u = scaling_.scaled(i, volume[i]);
          const bool hasNext[3] = {x + 1 < nx, y + 1 < ny, z + 1 < nz};
          for (int a = 0; a < 3; a++) {
            const long j = i + step[a];
            if (hasNext[a] && scaling_.isInside(j)) products_[a] += u * scaling_.scaled(j, volume[j]);
          }
        }
  }
  if (++given_ < volumes_) return;
  if (pass == 0) {
    // Closing settles which voxels are inside, so pairs are counted after it, once and not per
    // volume. The second pass applies the same tests, which keeps products_ and pairs_ on the same
    // set of pairs.
    scaling_.close();
    for (long z = 0; z < nz; z++)
      for (long y = 0; y < ny; y++)
        for (long x = 0; x < nx; x++) {
          const long i = x + nx * (y + ny * z);
          if (!scaling_.isInside(i)) continue;
          const bool hasNext[3] = {x + 1 < nx, y + 1 < ny, z + 1 < nz};
          for (int a = 0; a < 3; a++)
            if (hasNext[a] && scaling_.isInside(i + step[a])) pairs_[a]++;
        }
  }
  pass_++;
  given_ = 0;
}

bool ResidualSmoothness::finish(FieldSmoothness &estimate, std::string &error) const {
  estimate = FieldSmoothness{};
  estimate.volumes = volumes_;
  // Tested before the pass check, because estimateResidualSmoothness gives no volumes at all for a
  // short series and relies on false rather than an exception.
  if (volumes_ < kFewestResidualVolumes) {
    error = "the residuals hold a single volume; their smoothness needs a series of volumes (a 4D file)";
    return false;
  }
  if (pass_ < passesNeeded()) throw std::logic_error("ResidualSmoothness: finished before every pass was given");
  estimate.degreesOfFreedom = degreesOfFreedom_ > 0 ? degreesOfFreedom_ : volumes_ - 1;
  estimate.regionVoxels = scaling_.regionVoxels();
  estimate.nonFiniteVoxels = scaling_.nonFiniteVoxels();
  for (int a = 0; a < 3; a++) estimate.pairs[a] = pairs_[a];
  if (tooFewPairs(estimate.pairs)) {
    error = regionTooSmall(estimate.regionVoxels, estimate.pairs);
    return false;
  }
  for (int a = 0; a < 3; a++) {
    // Divided by the pairs alone, since the sum over volumes is already part of each correlation.
    const double meanCorrelation = products_[a] / static_cast<double>(pairs_[a]);
    // A NaN must stop here: in the bisection each comparison with it is false, so it would come
    // out as a correlation near 0.
    if (!std::isfinite(meanCorrelation)) {
      error = "the residuals' products of neighbouring voxels are not finite, whose smoothness cannot be estimated";
      return false;
    }
    estimate.axisVoxels[a] = fwhmOfCorrelation(correlationFromSampleMean(meanCorrelation, estimate.degreesOfFreedom));
  }
  combine(estimate);
  return true;
}

bool estimateResidualSmoothness(const std::vector<float> &series, int volumes, const int dims[3], const Region &mask,
                                FieldSmoothness &estimate, std::string &error, double degreesOfFreedom) {
  Grid grid;
  for (int a = 0; a < 3; a++) grid.dims[a] = dims[a];
  const std::size_t n = voxelCount(dims);
  ResidualSmoothness residuals(grid, volumes, mask, degreesOfFreedom);
  if (volumes >= kFewestResidualVolumes) {
    if (series.size() < n * static_cast<std::size_t>(volumes))
      throw std::invalid_argument("estimateResidualSmoothness: the series holds fewer values than its volumes");
    // Both passes read the same buffer, volume t starting at t * n, in the order addVolume
    // demands.
    for (int pass = 0; pass < residuals.passesNeeded(); pass++)
      for (int t = 0; t < volumes; t++) residuals.addVolume(pass, series.data() + static_cast<std::size_t>(t) * n);
  }
  return residuals.finish(estimate, error);
}

}  // namespace engine
