#include "HostLayout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "StandInHost.h"

namespace runner {
namespace {

// Voxel edges within this of each other count as equal, and within this of a whole number as whole.
constexpr double kEdgeToleranceMm = 0.01;
const char kAxisNames[3] = {'x', 'y', 'z'};

std::string quoted(const std::string &path) { return "'" + path + "'"; }

int largestDim(const int dims[3]) { return std::max(dims[0], std::max(dims[1], dims[2])); }

}  // namespace

bool chooseResolution(const MapImage &map, std::optional<int> requested, int &resolution,
                      std::vector<std::string> &warnings, RunFailure &failure) {
  // Failures start as input failures; only the --resolution branch changes the status. The
  // reference below writes straight into this failure's message.
  failure = RunFailure::input("");
  std::string &error = failure.message;
  const int largest = largestDim(map.dims);
  if (largest > kVmrEdge) {
    int axis = 0;
    for (int a = 0; a < 3; a++)
      if (map.dims[a] == largest) {
        // On a tie the first axis is named, x before y before z.
        axis = a;
        break;
      }
    char text[200];
    std::snprintf(text, sizeof text, ": %d voxels on the %c axis do not fit in the host's frame of %d voxels", largest,
                  kAxisNames[axis], kVmrEdge);
    error = quoted(map.path) + text;
    return false;
  }
  if (requested) {
    // With 100 voxels, a request of 3 spans 300 and is refused, and 256 / 100 = 2 is offered. The
    // check above keeps that quotient at 1 or more.
    if (largest * *requested > kVmrEdge) {
      char text[240];
      std::snprintf(
          text, sizeof text,
          "--resolution %d: %d x %d x %d voxels span %d frame voxels, more than the host's anatomical frame of %d; "
          "the largest resolution that fits is %d",
          *requested, map.dims[0], map.dims[1], map.dims[2], largest * *requested, kVmrEdge, kVmrEdge / largest);
      failure.status = kExitUsage;
      error = text;
      return false;
    }
    resolution = *requested;
    return true;
  }
  const double mean = (map.voxelMm[0] + map.voxelMm[1] + map.voxelMm[2]) / 3.0;
  // Edges of 3, 3 and 3.5 mm average 3.17 and give 3; edges of 0.4 mm round to 0 and are raised to
  // 1.
  resolution = std::max(1, static_cast<int>(std::lround(mean)));
  const double spread = std::max({map.voxelMm[0], map.voxelMm[1], map.voxelMm[2]}) -
                        std::min({map.voxelMm[0], map.voxelMm[1], map.voxelMm[2]});
  bool whole = true;
  // The second test catches edges near 0, which would otherwise pass as whole.
  for (double edge : map.voxelMm)
    if (std::fabs(edge - std::round(edge)) > kEdgeToleranceMm || edge < 1.0 - kEdgeToleranceMm) whole = false;
  if (spread > kEdgeToleranceMm || !whole) {
    char text[240];
    std::snprintf(text, sizeof text,
                  "voxels of %g x %g x %g mm are %s; resolution %d is used (set it with --resolution)", map.voxelMm[0],
                  map.voxelMm[1], map.voxelMm[2], spread > kEdgeToleranceMm ? "not isotropic" : "not whole millimetres",
                  resolution);
    warnings.push_back(quoted(map.path) + ": " + text);
  }
  // 120 voxels at resolution 3 need 360, so 256 / 120 = 2 is used, spanning 240.
  if (largest * resolution > kVmrEdge) {
    int fitting = kVmrEdge / largest;
    char text[200];
    std::snprintf(text, sizeof text,
                  "%d voxels at resolution %d would not fit the host's frame of %d; resolution %d is used", largest,
                  resolution, kVmrEdge, fitting);
    warnings.push_back(quoted(map.path) + ": " + text);
    resolution = fitting;
  }
  return true;
}

// Keeps only the message, so the caller cannot tell a usage failure from an input one; on success
// the error string is left untouched.
bool chooseResolution(const MapImage &map, std::optional<int> requested, int &resolution,
                      std::vector<std::string> &warnings, std::string &error) {
  RunFailure failure;
  if (chooseResolution(map, requested, resolution, warnings, failure)) return true;
  error = failure.message;
  return false;
}

void layOutWorkspace(const int dims[3], int resolution, const StatisticChoice &choice, float threshold,
                     const std::vector<float> &values) {
  standin::reset();
  standin::Workspace &w = standin::workspace();
  w.hasVMR = true;
  w.vmrDims[0] = w.vmrDims[1] = w.vmrDims[2] = kVmrEdge;
  standin::setMapExtent(dims[0], dims[1], dims[2], resolution);
  standin::addMap(standin::mapRecord(choice.mapType(), threshold, choice.recordDf1(), choice.recordDf2()), values);
}

}  // namespace runner
