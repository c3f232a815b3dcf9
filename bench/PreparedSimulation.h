// A run state prepared as the simulation phase leaves it before its first iteration, for the
// benchmarks that time iterations: a cube map of `extent` voxels at `fwhm`, the voxel p given,
// the generator at its first-run seed, the kernel and the phase's own arrays.
#pragma once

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
  ~PreparedSimulation() { releaseRunState(s); }
  PreparedSimulation(const PreparedSimulation &) = delete;
  PreparedSimulation &operator=(const PreparedSimulation &) = delete;
};
