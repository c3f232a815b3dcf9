/*
 * Makes smooth random fields of unit variance by shaping white noise in Fourier space. The
 * constructor does the costly work once: it picks a power-of-two box, lays out the model's
 * periodic correlation, transforms it and keeps the scaled square root of the spectrum as a
 * filter. Each call of make then fills the box with numbered deviates, transforms, multiplies by
 * the filter, transforms back and copies out one corner. make changes no member and writes just to
 * the caller's arrays, so threads can share an object if each brings its own work and field.
 */
#include "MixedNullFields.h"

#include <Random123/philox.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "fourier.h"

namespace engine {

namespace {
#include "GaussianDeviates.h"

// A batch is 64 blocks, 128 pairs or 256 deviates, which bounds the stack arrays below. The size
// does not affect the values, because a deviate depends on its block number and not on its batch.
constexpr int kBatchBlocks = 64;

// Deviates 0 .. count - 1 of field `index` of the padded box, in batches of Philox blocks, the
// Box-Muller steps over each batch's pairs.
void fillDeviates(const philox4x32_key_t &key, std::uint64_t index, long count, float out[]) {
  std::uint32_t radial[2 * kBatchBlocks], angular[2 * kBatchBlocks];
  float radius[2 * kBatchBlocks], cosine[2 * kBatchBlocks], sine[2 * kBatchBlocks];
  std::uint64_t block = 0;
  while (count > 0) {
    // The last batch rounds up to whole blocks: 10 deviates left need 3 blocks, which yield 12,
    // and the last 2 are dropped.
    const int blocks = count >= 4L * kBatchBlocks ? kBatchBlocks : static_cast<int>((count + 3) / 4);
    for (int j = 0; j < blocks; j++) {
      // The block number fits one 32-bit word because the constructor caps the box at 2^31 voxels,
      // hence 2^29 blocks. The field index takes two words, so fields that differ only in its high
      // half still get different counters.
      const philox4x32_ctr_t c = {{static_cast<std::uint32_t>(block + static_cast<std::uint64_t>(j)),
                                   static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(index >> 32),
                                   kMixedFieldTag}};
      const philox4x32_ctr_t r = philox4x32(c, key);
      radial[2 * j] = r.v[0];
      angular[2 * j] = r.v[1];
      radial[2 * j + 1] = r.v[2];
      angular[2 * j + 1] = r.v[3];
    }
    const int pairs = 2 * blocks;
    for (int p = 0; p < pairs; p++) radius[p] = radiusOf(radial[p]);
    for (int p = 0; p < pairs; p++) directionOf(angular[p], &cosine[p], &sine[p]);
    const long taken = 4L * blocks < count ? 4L * blocks : count;
    for (long k = 0; k < taken; k++) {
      const long p = k / 2;
      // Even deviates take the cosine and odd ones the sine of pair k / 2: deviate 5 is the sine
      // of pair 2, made from words 0 and 1 of the batch's second block.
      out[k] = radius[p] * ((k & 1) == 0 ? cosine[p] : sine[p]);
    }
    out += taken;
    count -= taken;
    block += static_cast<std::uint64_t>(blocks);
  }
}

// The smallest power of two not below n: 140 gives 256, 128 stays 128, and anything up to 1 gives
// 1.
int nextPowerOfTwo(long n) {
  long p = 1;
  while (p < n) p <<= 1;
  return static_cast<int>(p);
}

// The 1-based views rlft3 takes of a flat box of L[2] x L[1] x L[0] floats (x fastest) and of its
// plane of the highest x frequency: data[z][y][x] and speq[z][2 y - 1 .. 2 y], all from 1.
class TransformViews {
 public:
  // Builds pointer tables only and copies no floats, so box and plane must outlive the views, and
  // what rlft3 writes through them lands in the caller's arrays.
  TransformViews(const int padded[3], float *box, float *plane)
      : rows_(static_cast<std::size_t>(padded[1]) * padded[2] + 1),
        planes_(static_cast<std::size_t>(padded[2]) + 1),
        speq_(static_cast<std::size_t>(padded[2]) + 1) {
    const long lx = padded[0], ly = padded[1], lz = padded[2];
    // box - 1 and plane - 1 stand for element 0 of 1-based rows: the caller's arrays start one
    // float before each (work[0] is never used).
    for (long z = 1; z <= lz; z++) {
      // For z = y = 1 the row pointer is box - 1, so data[1][1][1] is box[0]. Entry 0 of each
      // table stays unused.
      for (long y = 1; y <= ly; y++)
        rows_[static_cast<std::size_t>((z - 1) * ly + y)] = box + ((z - 1) * ly + (y - 1)) * lx - 1;
      // planes_[z][y] resolves to rows_[(z - 1) * ly + y]. These pointers stay valid because rows_
      // gets its full size at construction and is not resized.
      planes_[static_cast<std::size_t>(z)] = rows_.data() + (z - 1) * ly;
      speq_[static_cast<std::size_t>(z)] = plane + (z - 1) * 2 * ly - 1;
    }
  }
  float ***data() { return planes_.data(); }
  float **speq() { return speq_.data(); }

 private:
  std::vector<float *> rows_;
  std::vector<float **> planes_;
  std::vector<float *> speq_;
};

}  // namespace

MixedNullFields::MixedNullFields(const Grid &grid, const double voxelMm[3], const MixedAutocorrelation &model,
                                 std::uint64_t seed)
    : grid_(grid), model_(model), seed_(seed) {
  for (int a = 0; a < 3; a++) {
    if (grid.dims[a] < 1) throw std::invalid_argument("MixedNullFields: every axis needs at least one voxel");
    if (!(voxelMm[a] > 0) || !std::isfinite(voxelMm[a]))
      throw std::invalid_argument("MixedNullFields: the voxel edges must be positive and finite");
  }
  // The tests are written as negated comparisons so that a NaN, which fails every comparison, is
  // refused as well.
  if (!(model.a >= 0 && model.a <= 1) || !(model.b > 0) || !(model.c > 0) || !std::isfinite(model.b) ||
      !std::isfinite(model.c))
    throw std::invalid_argument("MixedNullFields: a must lie in [0, 1], b and c be positive and finite");

  const double wrapRadius = model.radiusAt(kWrapCorrelation);
  long long boxVoxels = 1;
  for (int a = 0; a < 3; a++) {
    const double pad = std::ceil(wrapRadius / voxelMm[a]);
    // Must precede the conversion to long, which is undefined for a double out of range; an
    // infinite or NaN pad also fails here.
    if (!(pad < 1e9)) throw std::length_error("MixedNullFields: the padded box would be too large");
    // For example, a wrap radius of 61 mm at 2 mm voxels pads by 31, so 109 voxels become 140 and
    // then 256.
    padded_[a] = nextPowerOfTwo(grid.dims[a] + static_cast<long>(pad));
    if (a == 0 && padded_[a] < 2) padded_[a] = 2;  // the real transform needs two values along x
    boxVoxels *= padded_[a];
    // Checked after each axis, so the product is at most 2^31 before the next factor and cannot
    // overflow 64 bits.
    if (boxVoxels > kMaxMixedBoxVoxels) throw std::length_error("MixedNullFields: the padded box would be too large");
  }
  wrap_ = 0;
  for (int a = 0; a < 3; a++) {
    // The grid's outermost voxels are dims - 1 apart, so the way round is L - dims + 1 voxels: 256
    // - 109 + 1 = 148, or 296 mm at 2 mm.
    const double shortest = (padded_[a] - grid.dims[a] + 1) * voxelMm[a];
    wrap_ = std::max(wrap_, model.at(shortest));
  }

  // The periodic correlation of every offset, from its octant (it is even along each axis).
  const long lx = padded_[0], ly = padded_[1], lz = padded_[2];
  const long n = lx * ly * lz;
  std::vector<float> work(static_cast<std::size_t>(workFloats()), 0.0f);
  float *box = work.data() + 1, *plane = box + n;
  // Writes the distances in mm to an offset's two images, k and L - k, and returns how many count.
  // At k = 0 only the offset itself does, and out[1] is ignored.
  auto images = [&](int axis, long k, double out[2]) {
    const double v = voxelMm[axis];
    const long l = padded_[axis];
    out[0] = static_cast<double>(k) * v;
    out[1] = static_cast<double>(l - k) * v;
    return k == 0 ? 1 : 2;
  };
  for (long z = 0; z <= lz / 2; z++)
    for (long y = 0; y <= ly / 2; y++)
      for (long x = 0; x <= lx / 2; x++) {
        double dx[2], dy[2], dz[2];
        const int nx = images(0, x, dx), ny = images(1, y, dy), nz = images(2, z, dz);
        double sum = 0;
        for (int i = 0; i < nz; i++)
          for (int j = 0; j < ny; j++)
            for (int k = 0; k < nx; k++) sum += model.at(std::sqrt(dx[k] * dx[k] + dy[j] * dy[j] + dz[i] * dz[i]));
        const float value = static_cast<float>(sum);
        // The modulo maps offset 0 to itself. With L = 8, offset 3 is mirrored to 5, while 0 and 4
        // are their own mirrors and simply get the same value twice.
        const long xs[2] = {x, (lx - x) % lx}, ys[2] = {y, (ly - y) % ly}, zs[2] = {z, (lz - z) % lz};
        for (long zz : zs)
          for (long yy : ys)
            for (long xx : xs) box[xx + lx * (yy + ly * zz)] = value;
      }
  {
    TransformViews views(padded_, box, plane);
    rlft3(views.data(), views.speq(), static_cast<unsigned long>(lz), static_cast<unsigned long>(ly),
          static_cast<unsigned long>(lx), 1);
  }

  // The spectrum's real parts, negatives set to 0, and their sum over every frequency (those of
  // the half spectrum between x frequencies 0 and L / 2 stand for two).
  const long half = lx / 2;
  filter_.assign(static_cast<std::size_t>(lz * ly * half), 0.0f);
  filterPlane_.assign(static_cast<std::size_t>(lz * ly), 0.0f);
  std::vector<double> spectrum(filter_.size()), spectrumPlane(filterPlane_.size());
  double total = 0;
  for (long zy = 0; zy < lz * ly; zy++) {
    for (long m = 0; m < half; m++) {
      const double s = std::max(0.0, static_cast<double>(box[zy * lx + 2 * m]));
      spectrum[static_cast<std::size_t>(zy * half + m)] = s;
      // With lx = 8 the box holds x frequencies 0 to 3 and the plane holds 4; the weights 1, 2, 2,
      // 2, 1 add up to all 8.
      total += m == 0 ? s : 2.0 * s;
    }
    const double s = std::max(0.0, static_cast<double>(plane[2 * zy]));
    spectrumPlane[static_cast<std::size_t>(zy)] = s;
    total += s;
  }
  if (!(total > 0) || !std::isfinite(total))
    throw std::invalid_argument("MixedNullFields: the model's spectrum has no power on this grid");
  // The inverse transform returns half the sum over frequencies, and white noise has power n at
  // each: the field's variance is n sum(filter^2) / 4, made 1 by this scale.
  const double scale = 2.0 / std::sqrt(static_cast<double>(n) * total);
  for (std::size_t k = 0; k < spectrum.size(); k++) filter_[k] = static_cast<float>(std::sqrt(spectrum[k]) * scale);
  for (std::size_t k = 0; k < spectrumPlane.size(); k++)
    filterPlane_[k] = static_cast<float>(std::sqrt(spectrumPlane[k]) * scale);
}

// One unused float, the box, then one complex value per (z, y) for the highest x frequency. A 128
// x 256 x 128 box needs 1 + 4194304 + 65536 floats. The constructor and make both slice their work
// array in this layout.
long MixedNullFields::workFloats() const {
  const long n = static_cast<long>(padded_[0]) * padded_[1] * padded_[2];
  return 1 + n + 2L * padded_[1] * padded_[2];
}

void MixedNullFields::make(std::uint64_t index, float work[], float field[]) const {
  const long lx = padded_[0], ly = padded_[1], lz = padded_[2];
  const long n = lx * ly * lz, half = lx / 2;
  float *box = work + 1, *plane = box + n;
  const philox4x32_key_t key = {{static_cast<std::uint32_t>(seed_), static_cast<std::uint32_t>(seed_ >> 32)}};
  // Deviates are numbered over the padded box, not the grid, so a change in padding changes every
  // field even for the same seed and index.
  fillDeviates(key, index, n, box);
  TransformViews views(padded_, box, plane);
  rlft3(views.data(), views.speq(), static_cast<unsigned long>(lz), static_cast<unsigned long>(ly),
        static_cast<unsigned long>(lx), 1);
  for (long zy = 0; zy < lz * ly; zy++) {
    float *row = box + zy * lx;
    const float *h = filter_.data() + zy * half;
    for (long m = 0; m < half; m++) {
      // The filter is real, so both parts of a complex value take the same factor: the amplitude
      // changes and the phase stays that of the noise.
      row[2 * m] *= h[m];
      row[2 * m + 1] *= h[m];
    }
    plane[2 * zy] *= filterPlane_[static_cast<std::size_t>(zy)];
    plane[2 * zy + 1] *= filterPlane_[static_cast<std::size_t>(zy)];
  }
  // No division by n follows, because the filter's scale already accounts for the size of the
  // unnormalised round trip.
  rlft3(views.data(), views.speq(), static_cast<unsigned long>(lz), static_cast<unsigned long>(ly),
        static_cast<unsigned long>(lx), -1);
  const long gx = grid_.dims[0], gy = grid_.dims[1], gz = grid_.dims[2];
  // Copies row by row because box rows are longer than grid rows: with 91 voxels in a box of 128,
  // 37 floats are skipped after each row.
  for (long z = 0; z < gz; z++)
    for (long y = 0; y < gy; y++)
      std::memcpy(field + gx * (y + gy * z), box + lx * (y + ly * z), sizeof(float) * static_cast<std::size_t>(gx));
}

}  // namespace engine
