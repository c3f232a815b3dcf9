// The first-difference estimate of a Gaussian field's FWHM, per axis, from a statistical map
// inside a region or from a model's residuals, volume by volume.
//
// Per axis the estimate is the lag-one correlation rho of neighbouring voxels, turned into the
// FWHM of the Gaussian kernel that gives it: FWHM = sqrt(-2 ln 2 / ln rho) voxels. A field
// rougher than white noise (rho <= 0) reads 0. The combined value is the geometric mean of the
// axes.
//
// From a map: rho = 1 - var(d) / (2 var), with d the differences of neighbouring voxels whose two
// voxels are both inside the region (mean removed) and var the region's variance (mean removed).
//
// From residuals (the correction for their degrees of freedom). Each voxel's series is centred on
// its own mean and scaled to unit length, so that a voxel of large variance (a vessel, the
// ventricles, the brain's edge) weighs no more than any other and a change of variance from one
// voxel to the next reads as no roughness; the mean over neighbouring pairs and volumes of the
// products of the scaled values is then the mean sample correlation rbar of neighbouring series.
// With few volumes that mean is biased towards 0 (true FWHM 4.00 voxels read 3.76 at 10 volumes
// when it was used as rho), and the bias is known exactly for Gaussian residuals: with nu degrees
// of freedom per voxel (volumes - 1 once each voxel's mean is removed), a sample correlation has
//   E[r] = rho Gamma((nu + 1) / 2)^2 / (Gamma(nu / 2) Gamma(nu / 2 + 1)) 2F1(1/2, 1/2; nu / 2 + 1; rho^2)
// (Fisher 1915; Hotelling 1953). rho is the root of E[r](rho) = rbar, found by bisection; rbar is
// a mean over so many pairs that its own spread adds no bias worth the name. Pooling variances
// without scaling each voxel would need no such model, but it reads every difference of variance
// between neighbours as roughness (reading low, the side that makes clusters look rarer than they
// are), and it cannot tell a voxel's scale from its noise; scaling and correcting keeps the
// estimate indifferent to each voxel's scale and offset, assuming only Gaussian residuals with a
// correlation that is the same across the region.
//
// Regions. A voxel holding a non-finite value in any volume is outside the region (and counted),
// as is one whose series is constant. Everything here is double arithmetic on the values in
// the order given, so the same inputs give the same estimate on every machine.
//
// Messages name what is wrong with the data, never how a program lets its user give the
// smoothness instead: a caller adds that advice.
#pragma once

#include <string>
#include <vector>

#include "Grid.h"
#include "SeriesScaling.h"

namespace engine {

// Fewest pairs of neighbouring voxels inside the region on each axis for an estimate.
constexpr long kFewestSmoothnessPairs = 100;
// Fewest residual volumes. With two, each sample correlation is +1 or -1, but their mean still
// estimates (2 / pi) arcsin rho, which the correction inverts.
constexpr int kFewestResidualVolumes = 2;

struct FieldSmoothness {
  double axisVoxels[3] = {0, 0, 0};
  double combinedVoxels = 0;
  long regionVoxels = 0;
  long pairs[3] = {0, 0, 0};
  int volumes = 1;              // volumes pooled (residuals), 1 for a map
  double degreesOfFreedom = 0;  // residuals: the degrees of freedom the correction used; 0 for a map
  // Voxels left out of the region because they hold a non-finite value: within the mask when one
  // is given; without one, a voxel that is non-finite in every volume is the data's own outside
  // (as some packages write it) and is not counted.
  long nonFiniteVoxels = 0;
};

// The estimate from one map of grid.voxels() values. The region is `mask` (one byte per voxel,
// non-zero inside) when it is not empty, else the voxels that are finite and non-zero. False with
// a message when the region is too small or constant.
bool estimateMapSmoothness(const std::vector<float> &values, const int dims[3], const Region &mask,
                           FieldSmoothness &estimate, std::string &error);

// The estimate from residuals, given one volume at a time, in passes: every pass sees the
// volumes 0 .. volumes - 1 in order. The first pass finds each voxel's mean and scale (and the
// voxels that are outside), the second pools the products of neighbours. Memory:
// SeriesScaling::kBytesPerVoxel (17) bytes per voxel of the grid, whatever the number of volumes.
class ResidualSmoothness {
 public:
  // `mask` as for the map (empty: every voxel whose series is finite and not constant).
  // degreesOfFreedom: each voxel's degrees of freedom once its mean is removed, when the residuals
  // come from a model with more than a mean (volumes minus the model's columns); 0 means
  // volumes - 1. Throws std::invalid_argument for a mask of the wrong size or a negative or
  // non-finite degreesOfFreedom.
  ResidualSmoothness(const Grid &grid, int volumes, const Region &mask = {}, double degreesOfFreedom = 0);

  int passesNeeded() const { return 2; }
  int volumes() const { return volumes_; }

  // The next volume of pass `pass` (0 or 1), grid.voxels() floats. Throws std::logic_error when
  // the pass or the number of volumes given is not the one expected.
  void addVolume(int pass, const float *volume);

  // After every pass: the estimate, or false with a message (too few volumes, too small or
  // constant a region, too few degrees of freedom). Throws std::logic_error before the passes
  // are done.
  bool finish(FieldSmoothness &estimate, std::string &error) const;

 private:
  Grid grid_;
  int volumes_;
  double degreesOfFreedom_;
  int pass_ = 0;
  int given_ = 0;  // volumes given in the current pass
  SeriesScaling scaling_;
  double products_[3] = {0, 0, 0};
  long pairs_[3] = {0, 0, 0};
};

// The whole series at once: `series` holds `volumes` volumes of dims[0] * dims[1] * dims[2]
// values one after the other; the rest as ResidualSmoothness.
bool estimateResidualSmoothness(const std::vector<float> &series, int volumes, const int dims[3], const Region &mask,
                                FieldSmoothness &estimate, std::string &error, double degreesOfFreedom = 0);

// The expected sample correlation of Gaussian series with true correlation rho (in [-1, 1]) and
// nu > 0 degrees of freedom, and its inverse (the rho whose expected sample correlation is r, r in
// [-1, 1]). Double; the series is summed to 1e-15 relative.
double expectedSampleCorrelation(double rho, double nu);
double correlationFromSampleMean(double r, double nu);

}  // namespace engine
