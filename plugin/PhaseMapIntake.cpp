// Map intake and voxel-level threshold: the host's documents, the map choice, voxelP, and the
// map laid out as a tensor and as a flat vector.
#include <climits>

#include "PluginDialogue.h"
#include "RunPhases.h"
#include "nrutil.h"
#include "probability.h"

namespace {

constexpr int kRequiredVMRDimension = 256;

using dialogue::kMapTypeCorrelation;
using dialogue::kMapTypeCorrelationAlt;
using dialogue::kMapTypeF;
using dialogue::kMapTypeT;

const char kNoVMR[] =
    "This plugin requires a VMR to operate. Make sure that a VMR is open and that its window is selected.";
const char kWrongVMR[] = "This plugin requires a VMR with \"256\" dimensions, preferentially a VMR in Talairach space.";
const char kNoMaps[] = "Orvalis>  Could not get a statistical map!";
const char kMapNotSelected[] = "Map not selected!";
const char kInvalidMapType[] = "Invalid map type!";

// Checks the header's resolution and bounding box and sets the extent in map voxels. A box that
// the host should never give (a resolution below 1, an end before its start, more voxels than an
// int counts) is refused with a message box naming what is wrong.
bool takeExtent(RunState &s, const HostTable &host) {
  const NRVMPsHeader &h = s.mapsHeader;
  if (h.Resolution <= 0) {
    showFormatted(host,
                  "The statistical maps give a resolution of %i; a map voxel must measure at least 1 VMR voxel. "
                  "The maps cannot be used.",
                  h.Resolution);
    return false;
  }
  const struct {
    const char *name;
    int start, end;
  } axes[3] = {{"x", h.XStart, h.XEnd}, {"y", h.YStart, h.YEnd}, {"z", h.ZStart, h.ZEnd}};
  long long extent[3];
  for (int a = 0; a < 3; a++) {
    if (axes[a].end < axes[a].start) {
      showFormatted(host,
                    "The bounding box of the statistical maps ends before it starts on the %s axis (start %i, end "
                    "%i). The maps cannot be used.",
                    axes[a].name, axes[a].start, axes[a].end);
      return false;
    }
    extent[a] = (static_cast<long long>(axes[a].end) - axes[a].start) / h.Resolution;
  }
  bool fits = true;
  if (extent[0] != 0 && extent[1] != 0 && extent[2] != 0) {
    fits = extent[0] <= INT_MAX && extent[1] <= INT_MAX / extent[0] && extent[2] <= INT_MAX / (extent[0] * extent[1]);
  }
  if (!fits) {
    showFormatted(host,
                  "The bounding box of the statistical maps holds more map voxels (%lld x %lld x %lld) than can be "
                  "counted. The maps cannot be used.",
                  extent[0], extent[1], extent[2]);
    return false;
  }
  s.dimX = static_cast<int>(extent[0]);
  s.dimY = static_cast<int>(extent[1]);
  s.dimZ = static_cast<int>(extent[2]);
  s.voxelCount = s.dimX * s.dimY * s.dimZ;
  return true;
}

}  // namespace

PhaseOutcome runMapIntake(RunState &s, const HostTable &host) {
  int vmrDims[3] = {0, 0, 0};
  if (host.hmGetCurrentVMR(&vmrDims[0], &vmrDims[1], &vmrDims[2]) == nullptr) {
    host.hmMessageBox(kNoVMR);
    return endRun(false);
  }
  if (vmrDims[0] != kRequiredVMRDimension || vmrDims[1] != kRequiredVMRDimension ||
      vmrDims[2] != kRequiredVMRDimension) {
    host.hmMessageBox(kWrongVMR);
    return endRun(false);
  }
  // A negative map count is as unusable as none.
  if (host.hmGetNRVMPsOfCurrentVMR(&s.mapsHeader) == nullptr || s.mapsHeader.NrOfMaps <= 0) {
    host.hmLogText(kNoMaps);
    return endRun(false);
  }
  if (!takeExtent(s, host)) return endRun(false);
  logFormatted(host, "Orvalis> Resolution of the VMPs : %i", s.mapsHeader.Resolution);

  int choice = host.hmGetIntegerInput(dialogue::kMapChoicePrompt, dialogue::kMapChoiceDefault,
                                      dialogue::kMapChoiceLowest, s.mapsHeader.NrOfMaps);
  // An answer above the number of maps names no map: treated as no choice.
  if (choice > s.mapsHeader.NrOfMaps) choice = 0;
  s.mapIndex = choice - 1;
  if (s.mapIndex < 0) {
    host.hmMessageBox(kMapNotSelected);
    return endRun(true);
  }
  s.hostMapValues = host.hmGetNRVMPOfCurrentVMR(s.mapIndex, &s.mapParams);
  host.hmUpdateActiveWindow();
  if (s.hostMapValues == nullptr && s.voxelCount > 0) {
    // The host gave the record but no values: there is no map to read.
    host.hmLogText(kNoMaps);
    return endRun(false);
  }

  s.mapThreshold = s.mapParams.Threshold;
  const unsigned long df1 = static_cast<unsigned long>(s.mapParams.DegreesOfFreedom1);
  const unsigned long df2 = static_cast<unsigned long>(s.mapParams.DegreesOfFreedom2);
  switch (s.mapParams.MapType) {
    case kMapTypeT: s.voxelP = t_to_p(s.mapThreshold, df1); break;
    case kMapTypeCorrelation:
    case kMapTypeCorrelationAlt: s.voxelP = r_to_p(s.mapThreshold, df1); break;
    case kMapTypeF: s.voxelP = F_to_p(s.mapThreshold, df1, df2); break;
    default: host.hmMessageBox(kInvalidMapType); return endRun(true);
  }
  logFormatted(host, "Orvalis> Uncorrected threshold (voxel-level) = %1.6f ", s.voxelP);

  s.resolution = s.mapsHeader.Resolution;
  logFormatted(host, "Orvalis> Native Resolution of the VMP : %i", s.resolution);

  s.volume = RangedTensor<float>(0, s.dimX, 0, s.dimY, 0, s.dimZ);
  int i = 0;
  for (int z = 0; z < s.dimZ; z++)
    for (int y = 0; y < s.dimY; y++)
      for (int x = 0; x < s.dimX; x++) s.volume[x][y][z] = s.hostMapValues[i++];

  s.mapValues = RangedVector<float>(0, s.voxelCount - 1L);
  s.activeCount = 0;
  i = 0;
  for (int z = 0; z < s.dimZ; z++)
    for (int y = 0; y < s.dimY; y++)
      for (int x = 0; x < s.dimX; x++) {
        s.mapValues[i] = s.volume[x][y][z];
        if (s.mapValues[i] > s.mapThreshold) s.activeCount++;
        i++;
      }
  logFormatted(host, "Orvalis> Number of active voxels in the VTC : %i", s.activeCount);
  if (s.activeCount == 0) {
    host.hmLogText(dialogue::kNoClustersLine);
    return endRun(true);
  }
  return goOn();
}
