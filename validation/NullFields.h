// Gaussian null fields of known smoothness: white noise convolved with a Gaussian kernel of a given
// FWHM, built on a box padded by the kernel's reach so that the border is as smooth as the middle.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace validation {

// Standard normal deviates by Box and Muller from the 64-bit Mersenne twister, whose sequence the
// C++ standard fixes: the same fields on every platform.
class NormalDeviates {
 public:
  explicit NormalDeviates(std::uint64_t seed);
  double next();

 private:
  std::mt19937_64 engine_;
  double spare_ = 0;
  bool haveSpare_ = false;
};

// A field of dims[0] * dims[1] * dims[2] values (i fastest) with unit variance: white noise
// smoothed by a Gaussian kernel of fwhmVoxels (sampled at whole voxels, reaching 4 sigma, scaled
// so that its squares sum to 1). FWHM 0 gives white noise. The same seed gives the same field.
std::vector<float> gaussianNullField(const int dims[3], double fwhmVoxels, std::uint64_t seed);
// The same with its own FWHM along each axis (anisotropic smoothness): the kernel is the product
// of the three axes' kernels, each scaled so that its squares sum to 1. Equal FWHMs give the
// isotropic field of the same seed, bit for bit.
std::vector<float> gaussianNullField(const int dims[3], const double fwhmVoxels[3], std::uint64_t seed);

}  // namespace validation
