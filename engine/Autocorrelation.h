// The spatial autocorrelation of noise with a long tail: the mixed model
//   acf(r) = a exp(-r^2 / (2 b^2)) + (1 - a) exp(-r / c),   r in mm,
// (a Gaussian core and an exponential tail, as fitted to resting-state data in studies of cluster
// inference), the empirical autocorrelation from a map or from residuals, and the model's fit
// to it.
//
// Empirical autocorrelation. At offsets along the 13 lattice directions (the axes, the face and
// the body diagonals of a voxel), every whole multiple up to a radius in mm (20 mm by default;
// anisotropic voxels give each axis its own step in mm), the correlation of the pairs of voxels
// both inside the region:
// - from a map: the mean product of the pair's deviations from the region's mean over the
//   region's variance (as the map's smoothness estimate does at one voxel);
// - from residuals: each voxel's series centred and scaled to unit length (SeriesScaling.h), the
//   mean over pairs of the sample correlation of their series, corrected for the residuals'
//   degrees of freedom by inverting the expected sample correlation of Gaussian series
//   (SmoothnessEstimate.h), so that few volumes do not shorten the correlation's reach.
// Offsets are summed one after another in a fixed order, each offset on its own (over threads,
// one offset to a thread at a time), so the values are the same for any thread count.
//
// Fit. Least squares over the offsets' correlations, unweighted. For given b and c the best a is
// the least-squares value clamped to [0, 1] (the sum of squares is a parabola in a); b and c are
// found by a search over a grid of 48 by 48 values spaced evenly in log between kSmallestScaleMm
// and kLargestScaleMm, then refined in (ln b, ln c) by the toolkit's downhill simplex (numeric/
// simplex.h) from the best point of the grid. Where a comes out 1 the data show no tail and c
// is whatever fitted best; where 0, no core, and b likewise. Every exponential is ieeeExp
// (IeeeExp.h): the same fit on every processor.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "Grid.h"
#include "SeriesScaling.h"

namespace engine {

// Radius of the empirical autocorrelation, in mm.
constexpr double kAutocorrelationRadiusMm = 20.0;
// The fit's range for b and c, in mm.
constexpr double kSmallestScaleMm = 0.25;
constexpr double kLargestScaleMm = 200.0;

struct MixedAutocorrelation {
  double a = 1;  // weight of the Gaussian core, in [0, 1]
  double b = 1;  // the core's standard deviation, mm (> 0)
  double c = 1;  // the tail's decay length, mm (> 0)

  // acf(r), r in mm (>= 0).
  double at(double rMm) const;
  // The radius where acf falls to `level` (in (0, 1)), by bisection to 1e-12 mm. Throws
  // std::invalid_argument for a level outside (0, 1) or a model outside its ranges.
  double radiusAt(double level) const;
  // The model's FWHM: twice the radius where acf is 1/2, in mm. It is the width of the
  // correlation itself: white noise smoothed by a Gaussian kernel of FWHM f has the Gaussian acf
  // of FWHM sqrt(2) f.
  double fwhmMm() const { return 2.0 * radiusAt(0.5); }
  // The FWHM of the Gaussian kernel whose smoothed noise has the same width of correlation:
  // fwhmMm() / sqrt(2), the figure to set beside a kernel's FWHM (the smoothness estimate's).
  double kernelFwhmMm() const { return fwhmMm() / 1.4142135623730951; }
  // Noise smoothed by a Gaussian kernel of FWHM kernelFwhmMm: a = 1, b = kernelFwhmMm / sqrt(4 ln 2)
  // (the kernel's standard deviation times sqrt 2); c, which does not matter, set to b.
  static MixedAutocorrelation ofGaussianKernel(double kernelFwhmMm);
};

struct AutocorrelationPoint {
  std::array<int, 3> offset{};  // in voxels
  double radiusMm = 0;
  double correlation = 0;
  long pairs = 0;  // pairs of voxels both inside the region
};

struct EmpiricalAutocorrelation {
  std::vector<AutocorrelationPoint> points;  // by radius, then by offset; offsets of fewer pairs than
                                             // kFewestSmoothnessPairs left out
  long regionVoxels = 0;
  int volumes = 1;              // volumes pooled (residuals), 1 for a map
  double degreesOfFreedom = 0;  // residuals: the degrees of freedom corrected for; 0 for a map
  long nonFiniteVoxels = 0;     // as FieldSmoothness::nonFiniteVoxels
};

// The offsets in order: multiples k = 1, 2, ... of each of the 13 directions (x, y, z, the six
// face diagonals, the four body diagonals) while the radius stays at most maxRadiusMm and the
// offset fits the grid; sorted by radius, ties in that order.
std::vector<std::array<int, 3>> autocorrelationOffsets(const Grid &grid, const double voxelMm[3], double maxRadiusMm);

// From one map of grid.voxels() values, in `mask` when not empty, else the finite non-zero
// voxels. False with a message when the region is too small or constant.
bool mapAutocorrelation(const std::vector<float> &values, const Grid &grid, const double voxelMm[3], const Region &mask,
                        EmpiricalAutocorrelation &result, std::string &error,
                        double maxRadiusMm = kAutocorrelationRadiusMm, int threads = 1);

// From residuals, volume by volume in passes (as ResidualSmoothness): the first pass scales each
// voxel's series, the second pools the products at every offset. Memory: 25 bytes per voxel.
class ResidualAutocorrelation {
 public:
  // degreesOfFreedom as for ResidualSmoothness (0: volumes - 1); threads below 1: the hardware's.
  // Throws std::invalid_argument for a mask of the wrong size or degrees of freedom outside
  // [0, volumes - 1].
  ResidualAutocorrelation(const Grid &grid, const double voxelMm[3], int volumes, const Region &mask = {},
                          double degreesOfFreedom = 0, double maxRadiusMm = kAutocorrelationRadiusMm, int threads = 1);

  int passesNeeded() const { return 2; }
  // Throws std::logic_error when the pass or the number of volumes is not the one expected.
  void addVolume(int pass, const float *volume);
  // False with a message (a single volume, too small a region); throws std::logic_error before
  // the passes are done.
  bool finish(EmpiricalAutocorrelation &result, std::string &error) const;

 private:
  Grid grid_;
  int volumes_;
  double degreesOfFreedom_;
  int threads_;
  int pass_ = 0, given_ = 0;
  std::vector<std::array<int, 3>> offsets_;
  std::vector<double> radiusMm_;
  SeriesScaling scaling_;
  std::vector<double> scaled_;  // the current volume, scaled; 0 outside the region
  std::vector<double> sums_;    // per offset
  std::vector<long> pairs_;     // per offset
};

// The whole series at once (`volumes` volumes one after the other).
bool residualAutocorrelation(const std::vector<float> &series, int volumes, const Grid &grid, const double voxelMm[3],
                             const Region &mask, EmpiricalAutocorrelation &result, std::string &error,
                             double degreesOfFreedom = 0, double maxRadiusMm = kAutocorrelationRadiusMm,
                             int threads = 1);

struct MixedFit {
  MixedAutocorrelation model;
  double rms = 0;  // root mean square of the residuals of the fit
  int points = 0;  // correlations fitted
};

// The least-squares mixed model of the points. False with a message when there are fewer than
// 3 points or a correlation is not finite.
bool fitMixedAutocorrelation(const EmpiricalAutocorrelation &empirical, MixedFit &fit, std::string &error);

}  // namespace engine
