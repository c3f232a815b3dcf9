// The Gaussian kernel of the null-field simulation: weights [0..2R] on every axis (a, b, c for
// x, y, z; the centre at R), their float sum, and the radius R. Owns its weights.
#pragma once

struct SmoothingKernel {
  float ***weights = nullptr;  // [0..2R][0..2R][0..2R], one contiguous block, a outer, c inner
  float sum = 0.0f;
  int radius = 0;

  SmoothingKernel() = default;
  // Weights of radius R, all 0, sum 0; none for a negative radius. Ends the process through
  // nrerror when they cannot be allocated.
  explicit SmoothingKernel(int radius);
  ~SmoothingKernel();
  SmoothingKernel(SmoothingKernel &&other) noexcept;
  SmoothingKernel &operator=(SmoothingKernel &&other) noexcept;
  SmoothingKernel(const SmoothingKernel &) = delete;
  SmoothingKernel &operator=(const SmoothingKernel &) = delete;

  int width() const { return 2 * radius + 1; }
  // The weights in order (a outer, c inner): weights[a][b][c] is flat()[(a * width + b) * width + c].
  const float *flat() const { return weights[0][0]; }
};

// sigma = fwhm / 2.35482 in float; the kernel reaches 5 sigma (truncated) from its centre.
float kernelSigmaOf(float fwhm);
int kernelRadiusOf(float fwhm);

// The kernel of a map smoothed to fwhm (map voxels): w = expf(-(i^2 + j^2 + k^2) / (sigma (sigma +
// sigma))) for offsets i, j, k from -R to R, summed in float in that order (i outer).
SmoothingKernel gaussianKernel(float fwhm);
