/*
 * Measures how smooth a 3D field is by comparing the variance of differences between neighbouring
 * voxels with the variance of the values. Both estimators first mark their region in a byte per
 * voxel, then pass one or more volumes through addVolume into a shared PooledSums, which finish
 * turns into a FWHM per axis and a combined one. The volume count must be in the estimate before
 * finish runs, because finish divides by it. The remaining functions put an estimate or its source
 * into words.
 */
#include "SmoothnessEstimate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace runner {
namespace {

constexpr double kLn2 = 0.6931471805599453;
const char kAxisNames[3] = {'i', 'j', 'k'};

// Sums of squared deviations pooled over volumes: of the values, and of the differences per axis.
struct PooledSums {
  double values = 0;
  // Counts voxels times volumes, not voxels; finish divides it back to one volume.
  long valueCount = 0;
  double differences[3] = {0, 0, 0};
  long differenceCount[3] = {0, 0, 0};
};

// Adds one volume's deviations, each about that volume's own mean (of the values, of the
// differences along each axis). value(i) gives voxel i; inside[i] tells the region.
template <typename Value>
void addVolume(const Value &value, const std::vector<unsigned char> &inside, const int dims[3], PooledSums &sums) {
  const long nx = dims[0], ny = dims[1], nz = dims[2];
  // Index offsets to the next voxel along i, j and k, with x running fastest: 1, 64 and 4096 on a
  // grid of 64 cubed.
  const long step[3] = {1, nx, nx * ny};
  double mean = 0, diffMean[3] = {0, 0, 0};
  long count = 0, diffCount[3] = {0, 0, 0};
  // Walks the region and hands on each voxel and each pair with both ends inside. It runs twice,
  // so the means and the deviations about them cover exactly the same voxels and pairs.
  auto visit = [&](auto &&onVoxel, auto &&onPair) {
    for (long z = 0; z < nz; z++)
      for (long y = 0; y < ny; y++)
        for (long x = 0; x < nx; x++) {
          const long i = x + nx * (y + ny * z);
          if (!inside[static_cast<std::size_t>(i)]) continue;
          const double v = value(i);
          onVoxel(v);
          // Tested before inside[j] is read: at the end of a row the offset would land on the next
          // row (x = 63 plus 1 is x = 0 of the next y), and past the last slice it would leave the
          // vector.
          const bool hasNext[3] = {x + 1 < nx, y + 1 < ny, z + 1 < nz};
          for (int a = 0; a < 3; a++) {
            const long j = i + step[a];
            if (hasNext[a] && inside[static_cast<std::size_t>(j)]) onPair(a, value(j) - v);
          }
        }
  };
  visit([&](double v) { mean += v, count++; }, [&](int a, double d) { diffMean[a] += d, diffCount[a]++; });
  // An empty region keeps its means at 0 and adds nothing to the sums; finish then refuses it for
  // having too few pairs.
  if (count > 0) mean /= static_cast<double>(count);
  for (int a = 0; a < 3; a++)
    if (diffCount[a] > 0) diffMean[a] /= static_cast<double>(diffCount[a]);
  // Deviations are taken about this volume's own means, so an offset shared by a whole volume does
  // not count as variance.
  visit([&](double v) { sums.values += (v - mean) * (v - mean); },
        [&](int a, double d) { sums.differences[a] += (d - diffMean[a]) * (d - diffMean[a]); });
  sums.valueCount += count;
  for (int a = 0; a < 3; a++) sums.differenceCount[a] += diffCount[a];
}

std::string regionTooSmall(const FieldSmoothness &estimate) {
  // Reports the axis with the fewest pairs, the earlier one on a tie: a grid of 4 cubed has 3 * 4
  // * 4 = 48 pairs on each axis, so i is named.
  int axis = 0;
  for (int a = 1; a < 3; a++)
    if (estimate.pairs[a] < estimate.pairs[axis]) axis = a;
  char text[320];
  std::snprintf(text, sizeof text,
                "the analysis region (%ld voxels) is too small to estimate the smoothness: %ld pairs of neighbouring "
                "voxels along %c, at least %ld are needed on each axis; give the smoothness with --fwhm F",
                estimate.regionVoxels, estimate.pairs[axis], kAxisNames[axis], kFewestSmoothnessPairs);
  return text;
}

// The FWHM per axis from the pooled sums; false with a message when they do not allow one.
bool finish(const PooledSums &sums, FieldSmoothness &estimate, std::string &error) {
  // The region is the same in each pooled volume, so these divisions leave no remainder.
  estimate.regionVoxels = sums.valueCount / estimate.volumes;
  for (int a = 0; a < 3; a++) estimate.pairs[a] = sums.differenceCount[a] / estimate.volumes;
  // Comes before the divisions below: enough pairs on each axis also means that no count there is
  // 0.
  for (int a = 0; a < 3; a++)
    if (estimate.pairs[a] < kFewestSmoothnessPairs) {
      error = regionTooSmall(estimate);
      return false;
    }
  const double variance = sums.values / static_cast<double>(sums.valueCount);
  // The negated comparison also catches NaN, which a plain variance <= 0 would let through.
  if (!(variance > 0) || !std::isfinite(variance)) {
    error =
        "the analysis region holds a constant field, whose smoothness cannot be estimated; give the smoothness "
        "with --fwhm F";
    return false;
  }
  double product = 1;
  for (int a = 0; a < 3; a++) {
    // This is one minus the lag-one correlation. For a FWHM of 2 voxels the correlation is about
    // 0.7071 and the ratio 0.2929; the formula below then gives sqrt(1.3863 / 0.3466) = 2.
    const double ratio = sums.differences[a] / static_cast<double>(sums.differenceCount[a]) / (2.0 * variance);
    // A ratio of 0 would make the logarithm below 0 and divide by it.
    if (!(ratio > 0)) {
      error = std::string("the analysis region is constant along ") + kAxisNames[a] +
              ", whose smoothness cannot be estimated; give the smoothness with --fwhm F";
      return false;
    }
    // From a ratio of 1 on, the logarithm has no finite value, so the axis reads 0, which makes
    // the combined value 0 too.
    estimate.axisVoxels[a] = ratio >= 1.0 ? 0.0 : std::sqrt(-2.0 * kLn2 / std::log(1.0 - ratio));
    product *= estimate.axisVoxels[a];
  }
  estimate.combinedVoxels = std::cbrt(product);
  return true;
}

std::size_t voxelCount(const int dims[3]) {
  // Widened before multiplying, so a large grid does not overflow int.
  return static_cast<std::size_t>(dims[0]) * static_cast<std::size_t>(dims[1]) * static_cast<std::size_t>(dims[2]);
}

}  // namespace

bool estimateMapSmoothness(const std::vector<float> &values, const int dims[3], const std::vector<unsigned char> &mask,
                           FieldSmoothness &estimate, std::string &error) {
  const std::size_t n = voxelCount(dims);
  std::vector<unsigned char> inside(n, 0);
  // With a mask, voxels that are exactly 0 stay in the region; without one, 0 means outside.
  // Non-finite values are left out either way.
  for (std::size_t i = 0; i < n; i++)
    inside[i] =
        mask.empty() ? (std::isfinite(values[i]) && values[i] != 0.0f) : (mask[i] != 0 && std::isfinite(values[i]));
  estimate = FieldSmoothness{};
  PooledSums sums;
  addVolume([&](long i) { return static_cast<double>(values[static_cast<std::size_t>(i)]); }, inside, dims, sums);
  return finish(sums, estimate, error);
}

bool estimateResidualSmoothness(const std::vector<float> &series, int volumes, const int dims[3],
                                const std::vector<unsigned char> &mask, FieldSmoothness &estimate, std::string &error) {
  const std::size_t n = voxelCount(dims);
  estimate = FieldSmoothness{};
  // Set before finish, which divides the pooled counts by it.
  estimate.volumes = volumes;
  // With one volume each voxel would equal its own mean, leaving no spread to scale by.
  if (volumes < 2) {
    error = "--residuals: the residuals hold a single volume; their smoothness needs a series of volumes (a 4D file)";
    return false;
  }
  // Each voxel's mean and standard deviation over time; a constant or non-finite series is outside.
  std::vector<double> mean(n, 0.0), scale(n, 0.0);
  std::vector<unsigned char> inside(n, 0);
  for (std::size_t i = 0; i < n; i++) {
    if (!mask.empty() && mask[i] == 0) continue;
    double sum = 0;
    bool finite = true;
    for (int t = 0; t < volumes; t++) {
      const double v = series[static_cast<std::size_t>(t) * n + i];
      finite = finite && std::isfinite(v);
      sum += v;
    }
    // One non-finite value drops the voxel from all volumes, which keeps the region the same
    // throughout.
    if (!finite) continue;
    const double m = sum / volumes;
    double squares = 0;
    for (int t = 0; t < volumes; t++) {
      const double d = series[static_cast<std::size_t>(t) * n + i] - m;
      squares += d * d;
    }
    const double sd = std::sqrt(squares / volumes);
    // A constant series has a deviation of 0 and no usable inverse, so the voxel stays outside.
    if (sd > 0 && std::isfinite(sd)) {
      mean[i] = m;
      scale[i] = 1.0 / sd;
      inside[i] = 1;
    }
  }
  PooledSums sums;
  for (int t = 0; t < volumes; t++) {
    const float *volume = series.data() + static_cast<std::size_t>(t) * n;
    // Scaling happens as voxels are read, so no second copy of the series is held.
    addVolume(
        [&](long i) {
          const std::size_t k = static_cast<std::size_t>(i);
          return (static_cast<double>(volume[k]) - mean[k]) * scale[k];
        },
        inside, dims, sums);
  }
  return finish(sums, estimate, error);
}

std::vector<std::string> smoothnessWarnings(const FieldSmoothness &estimate, const double voxelMm[3]) {
  std::vector<std::string> warnings;
  const double *axes = estimate.axisVoxels;
  const double largest = std::max({axes[0], axes[1], axes[2]}), smallest = std::min({axes[0], axes[1], axes[2]});
  char text[320];
  // Multiplying instead of dividing allows for an axis of 0. FWHM 2, 2, 2.6 warns, as 2.6 exceeds
  // 2.5; 3, 3.2, 3.5 does not, as 3.5 is below 3.75.
  if (largest > kAnisotropyRatio * smallest) {
    std::snprintf(text, sizeof text,
                  "the smoothness differs between the axes (FWHM %.2f, %.2f, %.2f voxels along i, j, k); the "
                  "simulation is isotropic and uses their geometric mean %.2f",
                  axes[0], axes[1], axes[2], estimate.combinedVoxels);
    warnings.push_back(text);
  }
  if (estimate.combinedVoxels < 1.0) {
    std::snprintf(
        text, sizeof text,
        "the smoothness estimate %.2f voxels is below 1 voxel, rougher than any smoothed noise the simulation "
        "makes: the map may be unsmoothed or hold a few extreme values; give the model's residuals with "
        "--residuals or the smoothness with --fwhm",
        estimate.combinedVoxels);
    warnings.push_back(text);
  }
  if (voxelMm[0] != voxelMm[1] || voxelMm[1] != voxelMm[2]) {
    std::snprintf(text, sizeof text,
                  "the voxels are not cubes (%g x %g x %g mm); the simulation is isotropic in voxels, so the same "
                  "FWHM in voxels stands for different widths in mm along the axes",
                  voxelMm[0], voxelMm[1], voxelMm[2]);
    warnings.push_back(text);
  }
  return warnings;
}

const char *fwhmSourceName(FwhmSource source) {
  switch (source) {
    case FwhmSource::Option: return "--fwhm";
    case FwhmSource::Map: return "map";
    case FwhmSource::Residuals: return "residuals";
    case FwhmSource::Plugin: return "plugin";
    case FwhmSource::Terminal: return "terminal";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}

}  // namespace runner
