// The built-in example: a synthetic t map with a few planted activations.
#pragma once

#include <string>
#include <vector>

#include "RunFailure.h"

namespace runner {

constexpr int kDemoEdge = 24;         // voxels on each axis
constexpr double kDemoVoxelMm = 3.0;  // isotropic voxels
constexpr int kDemoDf = 20;           // the t map's degrees of freedom
constexpr double kDemoP = 0.001;      // two-sided voxel-level p (t > 3.85 at 20 df)
// Smoothness of the background noise, in voxels. The demo answers the plugin's smoothness dialog
// with the runner's own estimate, as any run does; the log shows it beside the plugin's.
constexpr double kDemoNoiseFwhm = 2.0;
constexpr int kDemoIterations = 500;      // simulated fields of the demo run
constexpr unsigned kDemoSeed = 20240611;  // fixed: the demo map is the same on every run

// The demo map's values, kDemoEdge cubed in flat order (i fastest): Gaussian noise smoothed to
// kDemoNoiseFwhm and scaled to unit variance, plus Gaussian blobs (two strong, one weak). The
// same on every call.
std::vector<float> demoMapValues();

// Writes the demo map as a NIfTI-1 t map (intent t test, df kDemoDf, 3 mm voxels centred on the
// origin); false with the failure (a usage failure where the file exists already, an output
// failure where it cannot be written).
bool writeDemoMap(const std::string &path, RunFailure &failure);

}  // namespace runner
