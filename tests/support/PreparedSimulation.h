// A run state prepared as the simulation phase leaves it before its first iteration, for the
// tests, benchmarks and validation programs that run iterations: a cube map of `extent` voxels at
// `fwhm`, the voxel p given, no mask (useCyclingMask sets one, or set useMask, mask and
// expectedFalsePositives afterwards; such a mask stays the caller's), the generator at its first-run seed, the kernel
// and the phase's own arrays. The stand-in host is reset and the plugin bound to it first.
#pragma once

#include <algorithm>
#include <vector>

#include "Orvalis.h"
#include "RunPhases.h"
#include "RunState.h"
#include "SimulationPaths.h"
#include "StandInHost.h"

struct PreparedSimulation {
  Orvalis plugin;
  RunState s;

  PreparedSimulation(int extent, float fwhm, float voxelP, int iterations) {
    standin::reset();
    plugin.initPlugin();
    s.dimX = s.dimY = s.dimZ = extent;
    s.voxelCount = extent * extent * extent;
    s.volume = RangedTensor<float>(0, extent, 0, extent, 0, extent);
    s.fwhm = fwhm;
    s.voxelP = voxelP;
    s.expectedFalsePositives = static_cast<int>(static_cast<float>(s.voxelCount) * s.voxelP);
    s.iterations = iterations;
    s.noiseSeed = 1;
    s.kernel = gaussianKernel(s.fwhm);
    allocateSimulationArrays(s);
  }
  // Mask bytes cycling through 0..top in runs of five voxels (top 0: no mask, every voxel inside),
  // and the expected count over the voxels inside: `share` of them, or the voxel p's share where
  // share is 0.
  void useCyclingMask(int top, float share) {
    maskBytes.assign(static_cast<std::size_t>(s.voxelCount), 1);
    int inside = 0;
    for (int k = 0; k < s.voxelCount; k++) {
      unsigned char &byte = maskBytes[static_cast<std::size_t>(k)];
      if (top > 0) byte = static_cast<unsigned char>((k / 5) % (top + 1));
      inside += byte != 0;
    }
    s.useMask = top > 0 ? 1 : 0;
    s.mask = top > 0 ? maskBytes.data() : nullptr;
    s.expectedFalsePositives = static_cast<int>(static_cast<float>(inside) * (share > 0.0f ? share : s.voxelP));
  }
  std::vector<unsigned char> maskBytes;  // useCyclingMask's

  ~PreparedSimulation() {
    s.mask = nullptr;
    releaseRunState(s);
  }
  PreparedSimulation(const PreparedSimulation &) = delete;
  PreparedSimulation &operator=(const PreparedSimulation &) = delete;
};

// Exact-mode iterations timed as one batch at a cube extent of 64, 85 or 128 on `threads`
// smoothing workers: long enough that the batch's first field, which nothing overlaps, counts
// little.
inline int exactIterationBatch(int extent, int threads) {
  const int base = extent == 64 ? 60 : extent == 85 ? 24 : 6;
  return threads == 1 ? std::max(2, base / 6) : base;
}
