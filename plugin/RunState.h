// The working state of one cluster-level threshold run, shared by its five phases.
//
// Created empty when execute starts and released when it returns. The kernel owns its weights and
// every array below is an owner of an index-ranged array (ranged_arrays.h) that keeps its bounds,
// empty until its phase makes it; the phases release theirs early, and whatever is left goes with
// the state, so the run may end after any phase. hostMapValues and mask belong to the host and
// are never released by the plugin.
#pragma once

#include "HostRecords.h"
#include "SmoothingKernel.h"
#include "ranged_arrays.h"

// Cluster sizes are tallied from 1 to this many voxels; larger clusters are counted nowhere.
constexpr int kMaxClusterSize = 1000;

struct RunState {
  // Map intake.
  NRVMPsHeader mapsHeader;
  int mapIndex = -1;               // chosen map, from 0
  NRVMPParameters mapParams;       // the chosen map's record as the host filled it
  float *hostMapValues = nullptr;  // host-owned, voxelCount floats, x fastest
  float mapThreshold = 0.0f;
  float voxelP = 0.0f;               // uncorrected voxel-level p of mapThreshold
  int resolution = 0;                // edge of a map voxel in VMR voxels
  int dimX = 0, dimY = 0, dimZ = 0;  // extent in map voxels
  int voxelCount = 0;
  RangedTensor<float> volume;     // [0..dimX][0..dimY][0..dimZ]; later the smoothed field
  RangedVector<float> mapValues;  // [0..voxelCount-1], flat copy of the map, never changed
  int activeCount = 0;            // map values strictly above mapThreshold

  // Smoothness.
  float fwhmEstimate = 0.0f;  // map voxels, after the corrections
  float fwhm = 0.0f;          // as the user confirmed it

  // Null-field simulation.
  SmoothingKernel kernel;           // owns its weights
  RangedTensor<float> paddedNoise;  // [0..dimX+2R-1][0..dimY+2R-1][0..dimZ+2R-1]
  RangedVector<float> simField;     // [0..voxelCount-1]
  long noiseSeed = 0;               // seed variable of gasdev for this run; the fast mode's key
  unsigned noiseStream = 0;         // fast mode: earlier runs of the same seed in this load
  int useMask = 0;                  // answer of the mask question; 1 applies the mask
  unsigned char *mask = nullptr;    // host-owned, voxelCount bytes; null without a mask
  int expectedFalsePositives = 0;
  int iterations = 0;
  RangedMatrix<int> sizeTally;           // [1..iterations][1..kMaxClusterSize]
  RangedVector<int> maxClusterSize;      // [1..iterations]
  RangedMatrix<int> voxelCoords;         // [0..voxelCount-1][0..2]: x, y, z
  RangedVector<int> clusterSizeOfVoxel;  // [0..voxelCount-1]

  // Correction table.
  int largestSize = 0;  // 1..kMaxClusterSize, 0 when no cluster was tallied
  float maxAlpha = 0.0f;
  int minClusterSize = 0;  // map voxels at the native resolution
};

// Releases every array of the state that is held (each owner keeps the bounds it was made with).
void releaseRunState(RunState &state);

// The partial releases of the phases (each releases only what is held).
void releaseSimulationWork(RunState &state);  // kernel, simField, paddedNoise
void releaseSizeTally(RunState &state);       // sizeTally
void releaseClusterArrays(RunState &state);   // clusterSizeOfVoxel, voxelCoords
