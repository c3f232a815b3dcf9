// Gaussian null fields, one plane at a time. The z pass needs 2 Rz + 1 planes of the x-and-y
// smoothed field at once, so those planes live in a ring: each padded plane of noise is made row
// by row (a row of PX deviates, smoothed along x into the x-passed plane), smoothed along y into
// the ring, and each output plane is the weighted sum of the ring's planes. Every pass is a plain
// loop over contiguous floats, one tap after another, so the compiler may run it a vector at a
// time while each output's sum keeps the order k = -R .. R.
#include "GaussianNullFields.h"

#include <Random123/philox.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace engine {

namespace {
#include "GaussianDeviates.h"

constexpr int kMaxRadius = 1 << 20;
constexpr long long kMaxPaddedVoxels = 1LL << 34;  // block counters v / 4 fit 32 bits

// ln 2 in two parts: the head ends in enough zero bits that n kLn2Head is exact for the
// exponents met (n below 2^11).
constexpr double kLn2 = 0.6931471805599453;
constexpr double kLn2Head = 0x1.62e42feep-1;
constexpr double kLn2Tail = 0x1.a39ef35793c76p-33;
constexpr double kInverseLn2 = 1.4426950408889634;

// e^-q for q >= 0, from IEEE operations only (the C library's exp may take another path on
// another processor): q = n ln 2 + r with |r| <= ln 2 / 2, e^-r by its Taylor series to r^14
// (the first term left out is below 1e-18 relative), then the exact scaling by 2^-n.
// Agrees with std::exp to 2 ulp.
double expOfMinus(double q) {
  if (q > 746.0) return 0.0;
  const double n = std::floor(q * kInverseLn2 + 0.5);
  const double r = (q - n * kLn2Head) - n * kLn2Tail;
  const double x = -r;
  double sum = 1.0;
  for (int j = 14; j >= 1; j--) sum = 1.0 + sum * x / static_cast<double>(j);
  return std::ldexp(sum, -static_cast<int>(n));
}

// The deviates of padded voxels first .. first + count - 1 of one field, in batches: Philox
// blocks, then the Box-Muller steps over the batch's pairs in loops of their own.
constexpr int kBatchBlocks = 64;

void fillDeviates(const philox4x32_key_t &key, std::uint64_t index, std::uint64_t first, long count, float out[]) {
  std::uint32_t radial[2 * kBatchBlocks], angular[2 * kBatchBlocks];
  float radius[2 * kBatchBlocks], cosine[2 * kBatchBlocks], sine[2 * kBatchBlocks];
  float deviates[4 * kBatchBlocks];
  std::uint64_t block = first / 4;
  long skip = static_cast<long>(first % 4);
  while (count > 0) {
    const long wanted = count + skip;
    const int blocks = wanted >= 4L * kBatchBlocks ? kBatchBlocks : static_cast<int>((wanted + 3) / 4);
    for (int j = 0; j < blocks; j++) {
      const philox4x32_ctr_t c = {{static_cast<std::uint32_t>(block + static_cast<std::uint64_t>(j)),
                                   static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(index >> 32),
                                   kNullFieldTag}};
      const philox4x32_ctr_t r = philox4x32(c, key);
      radial[2 * j] = r.v[0];
      angular[2 * j] = r.v[1];
      radial[2 * j + 1] = r.v[2];
      angular[2 * j + 1] = r.v[3];
    }
    const int pairs = 2 * blocks;
    for (int p = 0; p < pairs; p++) radius[p] = radiusOf(radial[p]);
    for (int p = 0; p < pairs; p++) directionOf(angular[p], &cosine[p], &sine[p]);
    for (int p = 0; p < pairs; p++) {
      deviates[2 * p] = radius[p] * cosine[p];
      deviates[2 * p + 1] = radius[p] * sine[p];
    }
    const long made = 4L * blocks - skip;
    const long taken = made < count ? made : count;
    std::memcpy(out, deviates + skip, sizeof(float) * static_cast<std::size_t>(taken));
    out += taken;
    count -= taken;
    block += static_cast<std::uint64_t>(blocks);
    skip = 0;
  }
}

// Four floats side by side, the baseline's vector (SSE2); each lane is plain float arithmetic,
// so a lane and a scalar give the same bits.
typedef float Lanes __attribute__((vector_size(16)));
constexpr int kLaneCount = 4;

inline Lanes loadLanes(const float *p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void storeLanes(float *p, Lanes v) { std::memcpy(p, &v, sizeof v); }

// out[i + j] = sum_t w[t] rows(t)[i + j], t = 0 .. taps - 1 in order (the first product, then each
// next one added), for j = 0 .. V kLaneCount - 1, times `scale` when kScaled. The V vectors of
// sums stay in registers over all the taps; rows(t) gives the start of tap t's input.
template <int V, bool kScaled, class Rows>
inline void weightedVectors(const Rows &rows, const float *w, int taps, long i, float scale, float *out) {
  Lanes sum[V];
  const float *first = rows(0) + i;
  for (int v = 0; v < V; v++) sum[v] = w[0] * loadLanes(first + v * kLaneCount);
  for (int t = 1; t < taps; t++) {
    const float wt = w[t];
    const float *row = rows(t) + i;
    for (int v = 0; v < V; v++) sum[v] = sum[v] + wt * loadLanes(row + v * kLaneCount);
  }
  for (int v = 0; v < V; v++) storeLanes(out + i + v * kLaneCount, kScaled ? sum[v] * scale : sum[v]);
}

// The same sum for the one output i.
template <bool kScaled, class Rows>
inline void weightedScalar(const Rows &rows, const float *w, int taps, long i, float scale, float *out) {
  float sum = w[0] * rows(0)[i];
  for (int t = 1; t < taps; t++) sum = sum + w[t] * rows(t)[i];
  out[i] = kScaled ? sum * scale : sum;
}

// The weighted sums of n outputs: blocks of 8 vectors, then single vectors, then single floats,
// the same arithmetic for every output whichever form it falls in.
template <bool kScaled, class Rows>
void weightedSums(const Rows &rows, const float *w, int taps, long n, float scale, float *out) {
  constexpr long kBlock = 8 * kLaneCount;
  long i = 0;
  for (; i + kBlock <= n; i += kBlock) weightedVectors<8, kScaled>(rows, w, taps, i, scale, out);
  for (; i + kLaneCount <= n; i += kLaneCount) weightedVectors<1, kScaled>(rows, w, taps, i, scale, out);
  for (; i < n; i++) weightedScalar<kScaled>(rows, w, taps, i, scale, out);
}

}  // namespace

AxisKernel axisKernelFor(double fwhmVoxels) {
  if (!std::isfinite(fwhmVoxels) || fwhmVoxels < 0)
    throw std::invalid_argument("null fields: FWHM " + std::to_string(fwhmVoxels) +
                                " voxels is not a finite value of 0 or more");
  AxisKernel kernel;
  if (fwhmVoxels == 0) {
    kernel.weights.assign(1, 1.0f);
    return kernel;
  }
  const double sigma = fwhmVoxels / std::sqrt(8.0 * kLn2);
  const double radius = std::ceil(kRadiusSigmas * sigma);
  if (radius > kMaxRadius)
    throw std::invalid_argument("null fields: FWHM " + std::to_string(fwhmVoxels) +
                                " voxels needs a kernel radius of " + std::to_string(radius) + ", more than " +
                                std::to_string(kMaxRadius));
  kernel.radius = static_cast<int>(radius);
  const int taps = 2 * kernel.radius + 1;
  std::vector<double> exact(static_cast<std::size_t>(taps));
  double sum = 0;
  for (int t = 0; t < taps; t++) {
    const double k = t - kernel.radius;
    exact[t] = expOfMinus(k * k / (2.0 * sigma * sigma));
    sum += exact[t];
  }
  kernel.weights.resize(static_cast<std::size_t>(taps));
  for (int t = 0; t < taps; t++) kernel.weights[t] = static_cast<float>(exact[t] / sum);
  return kernel;
}

GaussianNullFields::GaussianNullFields(const Grid &grid, const double fwhmVoxels[3], std::uint64_t seed)
    : grid_(grid), seed_(seed), scale_(1.0f) {
  long long padded = 1;
  double variance = 1;
  for (int axis = 0; axis < 3; axis++) {
    if (grid.dims[axis] < 1)
      throw std::invalid_argument("null fields: extent " + std::to_string(grid.dims[axis]) + " of axis " +
                                  std::to_string(axis) + " is below 1");
    kernels_[axis] = axisKernelFor(fwhmVoxels[axis]);
    padded *= grid.dims[axis] + 2LL * kernels_[axis].radius;
    if (padded > kMaxPaddedVoxels)
      throw std::invalid_argument("null fields: the grid padded by the kernels passes 2^34 voxels");
    double squares = 0;
    for (float w : kernels_[axis].weights) squares += static_cast<double>(w) * static_cast<double>(w);
    variance *= squares;
  }
  scale_ = static_cast<float>(1.0 / std::sqrt(variance));
}

long GaussianNullFields::workFloats() const {
  const long nx = grid_.dims[0], ny = grid_.dims[1];
  const long paddedX = nx + 2L * kernels_[0].radius, paddedY = ny + 2L * kernels_[1].radius;
  const long ringPlanes = 2L * kernels_[2].radius + 1;
  return paddedX + nx * paddedY + ringPlanes * nx * ny;
}

void GaussianNullFields::make(std::uint64_t index, float work[], float field[]) const {
  const int nx = grid_.dims[0], ny = grid_.dims[1], nz = grid_.dims[2];
  const AxisKernel &kx = kernels_[0], &ky = kernels_[1], &kz = kernels_[2];
  const long paddedX = nx + 2L * kx.radius, paddedY = ny + 2L * ky.radius;
  const long plane = static_cast<long>(nx) * ny;
  const int tapsX = 2 * kx.radius + 1, tapsY = 2 * ky.radius + 1, tapsZ = 2 * kz.radius + 1;
  const int ringPlanes = tapsZ;

  float *noiseRow = work;
  float *xPlane = noiseRow + paddedX;   // paddedY rows of nx
  float *ring = xPlane + nx * paddedY;  // ringPlanes planes of nx ny
  const philox4x32_key_t key = {{static_cast<std::uint32_t>(seed_), static_cast<std::uint32_t>(seed_ >> 32)}};

  // Padded plane pz smoothed along x and y, into its place in the ring.
  auto makeRingPlane = [&](long pz) {
    for (long py = 0; py < paddedY; py++) {
      fillDeviates(key, index, static_cast<std::uint64_t>(paddedX * (py + paddedY * pz)), paddedX, noiseRow);
      // Tap t of output x is padded voxel x + t of the row.
      weightedSums<false>([noiseRow](int t) { return noiseRow + t; }, kx.weights.data(), tapsX, nx, 1.0f,
                          xPlane + py * nx);
    }
    float *target = ring + (pz % ringPlanes) * plane;
    for (int y = 0; y < ny; y++) {
      // Tap t of output row y is padded row y + t of the x-passed plane.
      const float *rowY = xPlane + static_cast<long>(y) * nx;
      weightedSums<false>([rowY, nx](int t) { return rowY + static_cast<long>(t) * nx; }, ky.weights.data(), tapsY, nx,
                          1.0f, target + static_cast<long>(y) * nx);
    }
  };

  long made = 0;  // padded planes through the ring so far
  for (int z = 0; z < nz; z++) {
    // Output plane z takes padded planes z .. z + 2 Rz, tap t from the ring's plane (z + t) mod
    // its size.
    for (; made < z + tapsZ; made++) makeRingPlane(made);
    const int firstPlane = z % ringPlanes;
    auto planeOf = [ring, plane, firstPlane, ringPlanes](int t) {
      const int p = firstPlane + t < ringPlanes ? firstPlane + t : firstPlane + t - ringPlanes;
      return ring + p * plane;
    };
    weightedSums<true>(planeOf, kz.weights.data(), tapsZ, plane, scale_, field + z * plane);
  }
}

}  // namespace engine
