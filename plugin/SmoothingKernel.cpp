/*
 * Builds the Gaussian weights and owns the block holding them. gaussianKernel derives sigma and
 * radius from the FWHM, has the constructor allocate a zeroed cube, then fills it while adding up
 * sum. The weights stay unnormalised, so whoever applies them divides by sum.
 */
#include "SmoothingKernel.h"

#include <cmath>
#include <utility>

#include "nrutil.h"

namespace {

// FWHM of a Gaussian in units of its sigma, 2 sqrt(2 ln 2), as a float constant.
constexpr float kFwhmPerSigma = 2.35482f;
// The kernel reaches this many sigmas from its centre.
constexpr float kKernelSigmas = 5.0f;

}  // namespace

SmoothingKernel::SmoothingKernel(int r) : radius(r) {
  if (r < 0) return;
  weights = f3tensor(0, 2L * r, 0, 2L * r, 0, 2L * r);
  for (long k = 0, n = static_cast<long>(width()) * width() * width(); k < n; k++) weights[0][0][k] = 0.0f;
}

SmoothingKernel::~SmoothingKernel() {
  if (weights != nullptr) free_f3tensor(weights, 0, 2L * radius, 0, 2L * radius, 0, 2L * radius);
}

// Nulling the source's pointer keeps its destructor from freeing the block taken over here.
SmoothingKernel::SmoothingKernel(SmoothingKernel &&other) noexcept
    : weights(std::exchange(other.weights, nullptr)), sum(other.sum), radius(other.radius) {}

SmoothingKernel &SmoothingKernel::operator=(SmoothingKernel &&other) noexcept {
  if (this != &other) {
    // Freed while radius still holds the old value, because the bounds must match those of the
    // allocation.
    if (weights != nullptr) free_f3tensor(weights, 0, 2L * radius, 0, 2L * radius, 0, 2L * radius);
    weights = std::exchange(other.weights, nullptr);
    sum = other.sum;
    radius = other.radius;
  }
  return *this;
}

float kernelSigmaOf(float fwhm) { return fwhm / kFwhmPerSigma; }

// For fwhm 3, sigma is about 1.274 and 5 sigma about 6.37, so the radius is 6.
int kernelRadiusOf(float fwhm) { return static_cast<int>(kKernelSigmas * kernelSigmaOf(fwhm)); }

SmoothingKernel gaussianKernel(float fwhm) {
  const float sigma = kernelSigmaOf(fwhm);
  const int R = kernelRadiusOf(fwhm);
  SmoothingKernel kernel(R);
  const float denominator = sigma * (sigma + sigma);
  for (int i = -R; i <= R; i++)
    for (int j = -R; j <= R; j++)
      for (int k = -R; k <= R; k++) {
        const float w = expf(static_cast<float>(-(i * i + j * j + k * k)) / denominator);
        kernel.weights[i + R][j + R][k + R] = w;
        kernel.sum += w;
      }
  return kernel;
}
