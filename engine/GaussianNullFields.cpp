// Gaussian null fields, one plane at a time. The z pass needs 2 Rz + 1 planes of the x-and-y
// smoothed field at once, so those planes live in a ring: each padded plane of noise is made row
// by row (a row of PX deviates, smoothed along x into a ring of rows, each completed row smoothed
// along y into the ring of planes), and a few output planes at a time are the weighted sums of
// the ring's planes, read once for all of them. The loops over rows are the kernels of
// NullFieldKernels.h, one table per instruction set with the same bits; this file only streams.
#include "GaussianNullFields.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "NullFieldKernels.h"

namespace engine {

namespace {

constexpr int kMaxRadius = 1 << 20;
constexpr long long kMaxPaddedVoxels = 1LL << 34;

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

// SplitMix64 (Steele, Lea and Flood): its output function, a bijection of 64-bit words.
std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}
constexpr std::uint64_t kSplitMixGamma = 0x9E3779B97F4A7C15ULL;

// The 16 xoshiro128+ lanes of one padded plane, word by word (NullFieldKernels' layout).
void seedPlaneLanes(std::uint64_t origin, std::uint32_t state[4 * kNoiseLanes]) {
  std::uint64_t x = origin;
  for (int lane = 0; lane < kNoiseLanes; lane++) {
    x += kSplitMixGamma;
    const std::uint64_t a = mix64(x);
    x += kSplitMixGamma;
    const std::uint64_t b = mix64(x);
    state[0 * kNoiseLanes + lane] = static_cast<std::uint32_t>(a);
    state[1 * kNoiseLanes + lane] = static_cast<std::uint32_t>(a >> 32);
    state[2 * kNoiseLanes + lane] = static_cast<std::uint32_t>(b);
    state[3 * kNoiseLanes + lane] = static_cast<std::uint32_t>(b >> 32);
  }
}

// One plane's stream, drawn a few padded rows at a time into a buffer: whole blocks, stored on
// whole cache lines, and the deviates of the last block that the rows do not use kept just before
// the buffer's start for the next rows. noise[0 .. kNoiseBlock) is that room; the blocks go from
// noise + kNoiseBlock on.
struct PlaneNoise {
  std::uint32_t state[4 * kNoiseLanes];
  long carried = 0;  // deviates kept before the blocks

  // `count` deviates of the stream from the last one taken on: they start at the pointer returned.
  const float *draw(const NullFieldKernels &kernels, float noise[], long count) {
    float *blocks = noise + kNoiseBlock;
    float *first = blocks - carried;
    const long wanted = count - carried;
    if (wanted > 0) {
      const long drawn = (wanted + kNoiseBlock - 1) / kNoiseBlock;
      kernels.deviates(state, drawn, blocks);
      carried = drawn * kNoiseBlock - wanted;
    } else {
      carried = -wanted;
    }
    return first;
  }
  // After the drawn rows are used: the deviates left over move to just before the blocks.
  void keepLeftOver(float noise[], const float *first, long count) {
    float *blocks = noise + kNoiseBlock;
    std::memmove(blocks - carried, first + count, sizeof(float) * static_cast<std::size_t>(carried));
  }
};

// `origin` of padded plane `plane` of field `field` (GaussianNullFields.h).
std::uint64_t planeOrigin(std::uint64_t seed, std::uint64_t field, std::uint64_t plane) {
  return mix64(mix64(mix64(seed ^ kNullFieldSeedTag) + field) + plane);
}

long roundUp(long n, long m) { return (n + m - 1) / m * m; }

// Padded rows of noise drawn at a time: fewer calls, and the rows still fit the first-level cache.
constexpr int kRowsDrawn = 16;

// Where everything lives in the work floats (every part starts on a 64-byte line).
struct Layout {
  int nx, ny, nz, tapsX, tapsY, tapsZ;
  long paddedX, paddedY;
  long rowStride;    // a row of any pass: nx rounded up to whole vectors
  long noiseFloats;  // rows of noise drawn at a time, with the room before them and the floats
                     // after them that whole vectors of the x pass read
  long planeStride;  // a plane of the ring; one line more than its rows, so that the planes
                     // read together do not share cache sets
  int rowsDrawn;     // padded rows of noise drawn and smoothed along x at a time
  int rowsAtOnce;    // rows of the y pass made from one read of the row ring
  int ringRows;      // the row ring: a whole number of draws, and room enough that a draw never
                     // overwrites a row an output still waits for
  int planesAtOnce;  // planes of the z pass made from one read of the plane ring
  int ringPlanes;
  long noiseAt, rowsAt, ringAt, outAt, total;
};

Layout layoutOf(const Grid &grid, const AxisKernel kernels[3]) {
  Layout l;
  l.nx = grid.dims[0];
  l.ny = grid.dims[1];
  l.nz = grid.dims[2];
  l.tapsX = 2 * kernels[0].radius + 1;
  l.tapsY = 2 * kernels[1].radius + 1;
  l.tapsZ = 2 * kernels[2].radius + 1;
  l.paddedX = l.nx + 2L * kernels[0].radius;
  l.paddedY = l.ny + 2L * kernels[1].radius;
  l.rowStride = roundUp(l.nx, kNullFieldRowAlign);
  l.rowsDrawn = kRowsDrawn;
  l.rowsAtOnce = l.tapsY < kMaxAcross ? l.tapsY : kMaxAcross;
  l.noiseFloats =
      roundUp(kNoiseBlock + l.rowsDrawn * l.paddedX + kNoiseBlock + l.rowStride + l.tapsX, kNullFieldRowAlign);
  l.planeStride = l.ny * l.rowStride + kNullFieldRowAlign;
  // A draw of rows q .. q + D - 1 overwrites rows q + D - ringRows and before; the outputs still
  // waiting then need rows from q - rowsAtOnce - 2 Ry + 1 on.
  l.ringRows = static_cast<int>(roundUp(l.rowsDrawn + l.rowsAtOnce + l.tapsY - 2, l.rowsDrawn));
  l.planesAtOnce = l.tapsZ < kMaxAcross ? l.tapsZ : kMaxAcross;
  l.ringPlanes = l.tapsZ + l.planesAtOnce - 1;
  l.noiseAt = 0;
  l.rowsAt = l.noiseAt + l.noiseFloats;
  l.ringAt = l.rowsAt + l.ringRows * l.rowStride;
  l.outAt = l.ringAt + l.ringPlanes * l.planeStride;
  l.total = l.outAt + kMaxAcross * l.rowStride;
  return l;
}

constexpr long kAlignFloats = 16;  // a 64-byte line

float *alignedWork(float work[]) {
  const auto address = reinterpret_cast<std::uintptr_t>(work);
  const std::uintptr_t line = 4 * kAlignFloats;
  return work + ((line - address % line) % line) / sizeof(float);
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

// What becomes of the z pass's rows: stored into a field, or kept as the voxels beyond.
struct GaussianNullFields::Sink {
  float *field = nullptr;
  const BeyondQuestion *question = nullptr;
  BeyondVoxels *beyond = nullptr;
};

long GaussianNullFields::workFloats() const { return layoutOf(grid_, kernels_).total + kAlignFloats; }

void GaussianNullFields::make(std::uint64_t index, float work[], float field[]) const {
  make(index, work, field, nullFieldKernels());
}

void GaussianNullFields::make(std::uint64_t index, float work[], float field[], const NullFieldKernels &kernels) const {
  Sink sink;
  sink.field = field;
  run(index, work, kernels, sink);
}

void GaussianNullFields::makeBeyond(std::uint64_t index, float work[], const BeyondQuestion &question,
                                    BeyondVoxels &out) const {
  makeBeyond(index, work, question, out, nullFieldKernels());
}

void GaussianNullFields::makeBeyond(std::uint64_t index, float work[], const BeyondQuestion &question,
                                    BeyondVoxels &out, const NullFieldKernels &kernels) const {
  const long voxels = grid_.voxels();
  if (voxels > INT_MAX)
    throw std::invalid_argument("null fields: " + std::to_string(voxels) + " voxels, more than " +
                                std::to_string(INT_MAX) + " to list");
  if (question.region != nullptr && !question.region->empty() && static_cast<long>(question.region->size()) != voxels)
    throw std::invalid_argument("null fields: a region of " + std::to_string(question.region->size()) +
                                " bytes for a grid of " + std::to_string(voxels) + " voxels");
  out.positive.clear();
  out.negative.clear();
  out.peak = 0;
  Sink sink;
  sink.question = &question;
  sink.beyond = &out;
  run(index, work, kernels, sink);
}

void GaussianNullFields::run(std::uint64_t index, float work[], const NullFieldKernels &kernels, Sink &sink) const {
  const Layout l = layoutOf(grid_, kernels_);
  const int nx = l.nx, ny = l.ny, nz = l.nz;
  const float *wx = kernels_[0].weights.data(), *wy = kernels_[1].weights.data(), *wz = kernels_[2].weights.data();
  float *base = alignedWork(work);
  float *noise = base + l.noiseAt;
  float *rows = base + l.rowsAt;
  float *ring = base + l.ringAt;
  float *outRows = base + l.outAt;
  // Whole vectors of the x pass read past the last row's noise: what lies there must be finite.
  for (long i = 0; i < l.noiseFloats; i++) noise[i] = 0.0f;

  // The row and plane rings are listed twice over, so that the taps of any output start at one
  // place in the list.
  std::vector<const float *> rowRing(2 * static_cast<std::size_t>(l.ringRows));
  for (std::size_t j = 0; j < rowRing.size(); j++) rowRing[j] = rows + static_cast<long>(j % l.ringRows) * l.rowStride;
  std::vector<const float *> planeRing(2 * static_cast<std::size_t>(l.ringPlanes));
  for (std::size_t j = 0; j < planeRing.size(); j++)
    planeRing[j] = ring + static_cast<long>(j % l.ringPlanes) * l.planeStride;

  PlaneNoise stream;
  ZRow across;
  // Padded plane p smoothed along x and y, into its place in the ring.
  auto makePlane = [&](long p) {
    seedPlaneLanes(planeOrigin(seed_, index, static_cast<std::uint64_t>(p)), stream.state);
    stream.carried = 0;
    float *target = ring + (p % l.ringPlanes) * l.planeStride;
    int y = 0;  // the next output row of the y pass
    for (long q = 0; q < l.paddedY; q += l.rowsDrawn) {
      const int drawn = static_cast<int>(l.paddedY - q < l.rowsDrawn ? l.paddedY - q : l.rowsDrawn);
      const float *first = stream.draw(kernels, noise, drawn * l.paddedX);
      kernels.along(first, l.paddedX, drawn, wx, l.tapsX, nx, rows + (q % l.ringRows) * l.rowStride, l.rowStride);
      stream.keepLeftOver(noise, first, drawn * l.paddedX);
      // Output rows y .. y + k - 1 take padded rows y .. y + k + 2 Ry - 1.
      while (y < ny) {
        across.planes = ny - y < l.rowsAtOnce ? ny - y : l.rowsAtOnce;
        if (y + across.planes + l.tapsY - 1 > q + drawn) break;
        for (int k = 0; k < across.planes; k++) across.out[k] = target + (y + k) * l.rowStride;
        kernels.across(rowRing.data() + y % l.ringRows, 0, wy, l.tapsY, nx, across);
        y += across.planes;
      }
    }
  };

  const BeyondQuestion *question = sink.question;
  const bool extremes = question != nullptr;
  const bool masked = extremes && question->region != nullptr && !question->region->empty();
  const std::uint8_t *region = masked ? question->region->data() : nullptr;
  std::vector<std::uint8_t> maskRows(masked ? static_cast<std::size_t>(kMaxAcross * l.rowStride) : 0, 0);
  std::vector<std::int32_t> hits(extremes ? static_cast<std::size_t>(2 * kMaxAcross * l.rowStride) : 0);
  std::vector<std::int32_t> planeHits[2 * kMaxAcross];
  ZRow row;
  row.scaled = true;
  row.scale = scale_;
  if (extremes) {
    row.masked = masked;
    row.threshold = question->threshold;
    row.hits = hits.data();
    row.hitStride = l.rowStride;
    for (int k = 0; k < kMaxAcross; k++) row.mask[k] = masked ? maskRows.data() + k * l.rowStride : nullptr;
  }
  for (int k = 0; k < kMaxAcross; k++) row.out[k] = outRows + k * l.rowStride;
  const long plane = static_cast<long>(nx) * ny;

  long made = 0;  // padded planes through the ring so far
  for (int z = 0; z < nz; z += row.planes) {
    row.planes = nz - z < l.planesAtOnce ? nz - z : l.planesAtOnce;
    // Output planes z .. z + planes - 1 take padded planes z .. z + planes + 2 Rz - 1.
    for (; made < z + row.planes + l.tapsZ - 1; made++) makePlane(made);
    const float *const *taps = planeRing.data() + z % l.ringPlanes;
    for (int y = 0; y < ny; y++) {
      const long offset = y * l.rowStride;
      if (!extremes) {
        kernels.across(taps, offset, wz, l.tapsZ, nx, row);
        for (int k = 0; k < row.planes; k++)
          std::memcpy(sink.field + (z + k) * plane + static_cast<long>(y) * nx, row.out[k],
                      sizeof(float) * static_cast<std::size_t>(nx));
        continue;
      }
      if (masked)
        for (int k = 0; k < row.planes; k++)
          std::memcpy(maskRows.data() + k * l.rowStride, region + (z + k) * plane + static_cast<long>(y) * nx,
                      static_cast<std::size_t>(nx));
      for (int &c : row.hitCount) c = 0;
      kernels.extremes(taps, offset, wz, l.tapsZ, nx, row);
      for (int k = 0; k < row.planes; k++) {
        const auto first = static_cast<std::int32_t>((z + k) * plane + static_cast<long>(y) * nx);
        for (int sign = 0; sign < 2; sign++) {
          const int list = 2 * k + sign;
          const std::int32_t *x = hits.data() + list * l.rowStride;
          for (int h = 0; h < row.hitCount[list]; h++) planeHits[list].push_back(first + x[h]);
        }
      }
    }
    if (extremes) {
      for (int k = 0; k < row.planes; k++) {
        std::vector<std::int32_t> &positive = planeHits[2 * k], &negative = planeHits[2 * k + 1];
        if (question->positive)
          sink.beyond->positive.insert(sink.beyond->positive.end(), positive.begin(), positive.end());
        if (question->negative)
          sink.beyond->negative.insert(sink.beyond->negative.end(), negative.begin(), negative.end());
        positive.clear();
        negative.clear();
      }
    }
  }
  if (extremes) {
    float peak = 0;
    for (float lane : row.peakLanes) peak = lane > peak ? lane : peak;
    sink.beyond->peak = peak;
  }
}

}  // namespace engine
