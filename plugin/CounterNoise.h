// Gaussian noise addressed by position: the deviate of a voxel is a pure function of the run's
// seed, the iteration and the voxel's flat index in the padded box, so that any thread can make
// any part of any field and every field is the same for any thread count, instruction set and
// machine.
//
// Definition. For the voxel of flat index v (x fastest over the padded box), take the Philox4x32-10
// block of counter {v / 4, iteration, stream, kCounterNoiseTag} under the key {seed low 32 bits,
// seed high 32 bits}: four 32-bit words w0..w3. Words (w0, w1) give the deviates of lanes 0 and 1,
// (w2, w3) those of lanes 2 and 3, by Box-Muller: with u = ((wa >> 8) + 1/2) 2^-24 in (0, 1) and
// r = sqrt(-2 ln u), lane 0 (2) is r cos(theta) and lane 1 (3) is r sin(theta), theta being the
// angle of wb: quadrant wb >> 30, and within the quadrant an offset phi in [-pi/4, pi/4) from the
// next 22 bits. The logarithm and the sine and cosine are this file's own float polynomials, built
// from IEEE operations only (+, -, *, /, sqrt, exact conversions), so every instruction set rounds
// them alike. Deviates reach at most sqrt(2 ln 2^25), about 5.9, in magnitude.
#pragma once

#include <cstdint>

constexpr std::uint32_t kCounterNoiseTag = 0x4F52564Eu;

struct CounterNoiseKey {
  std::uint64_t seed;
  std::uint32_t iteration;
  std::uint32_t stream;  // runs of one seed in one process, counted from 0
};

// The literal definition, one voxel at a time: the reference of the bulk form.
float counterNormal(const CounterNoiseKey &key, std::uint64_t voxel);

// The deviates of voxels first .. first + count - 1 into out[0..count-1], in bulk and vectorised
// with the best instruction set allowed (ORVALIS_ISA as for the smoothing); the same floats as
// counterNormal. Voxels must stay below 2^34.
void counterNormalsFill(const CounterNoiseKey &key, std::uint64_t first, long count, float out[]);
