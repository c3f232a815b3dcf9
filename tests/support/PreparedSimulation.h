// A run state prepared as the simulation phase leaves it before its first iteration, for the
// tests, benchmarks and validation programs that run iterations: a cube map of `extent` voxels at
// `fwhm`, the voxel p given, no mask (set useMask, mask and expectedFalsePositives afterwards for
// one; the mask stays the caller's), the generator at its first-run seed, the kernel and the
// phase's own arrays. The stand-in host is reset and the plugin bound to it first.
#pragma once

#include <algorithm>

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
