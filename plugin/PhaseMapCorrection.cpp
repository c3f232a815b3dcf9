// Map correction and saving: the real map's clusters, the mask applied to the host's values,
// the cluster-size threshold written into the map's record, and the maps saved by the host.
#include "ClusterLabelling.h"
#include "PluginDialogue.h"
#include "RunPhases.h"
#include "ranged_arrays.h"

namespace {

using dialogue::kSavedMapsFileName;
constexpr int kMaskAnswerYes = 1;
constexpr int kFlagOn = 1;

}  // namespace

PhaseOutcome runMapCorrection(RunState &s, const HostTable &host) {
  host.hmLogText("Orvalis> Estimating the clusters of the current map...");
  host.hmShowBusyCursor();

  // The map's own values, unmasked, against its own threshold.
  const int totalClusters =
      nclu3D(s.mapValues.get(), s.voxelCoords.get(), s.voxelCount, s.mapThreshold, 1, s.clusterSizeOfVoxel.get());

  RangedVector<int> sizeCounts(1, kMaxClusterSize);
  for (int size = 1; size <= kMaxClusterSize; size++) sizeCounts[size] = 0;
  int largest = 0;
  for (int i = 0; i < s.voxelCount; i++) {
    const int size = s.clusterSizeOfVoxel[i];
    if (size < 1 || size > kMaxClusterSize) continue;
    sizeCounts[size] += 1;
    if (size > largest) largest = size;
  }
  // Every voxel of a cluster of s voxels holds s: the count over s is the number of clusters.
  for (int size = 1; size <= kMaxClusterSize; size++)
    if (sizeCounts[size] > 0)
      logFormatted(host, "Orvalis> Cluster size : %i  Number of clusters : %i", size, sizeCounts[size] / size);
  logFormatted(host, "Orvalis>>> Total number of clusters in this map : %i ", totalClusters);
  logFormatted(host, "Orvalis>>> Maximum size of a cluster : %i ", largest);
  host.hmLogText(" ");
  host.hmLogText("Orvalis> Correcting the map...");

  releaseClusterArrays(s);
  sizeCounts.reset();

  // The host's values and the mask bytes share the flat order: outside the mask a value becomes 0.
  if (s.useMask == kMaskAnswerYes)
    for (int i = 0; i < s.voxelCount; i++) s.hostMapValues[i] = s.hostMapValues[i] * static_cast<float>(s.mask[i]);

  s.mapParams.ClusterSizeThreshold = s.minClusterSize;
  s.mapParams.ClusterSizeThresholdFlag = kFlagOn;
  s.mapParams.ClusterOptionFlag = kFlagOn;
  host.hmSetNRVMPParametersOfCurrentVMR(s.mapIndex, &s.mapParams);
  host.hmUpdateActiveWindow();
  host.hmSaveNRVMPsOfCurrentVMR(kSavedMapsFileName);

  host.hmLogText(" ");
  host.hmLogText(dialogue::kCompletedLine);
  host.hmLogText(" ");
  host.hmStopBusyCursor();
  return endRun(true);
}
