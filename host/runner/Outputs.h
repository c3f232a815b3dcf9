// The runner's own result files, beside the plugin's two: the cluster-corrected map as NIfTI,
// the cluster report as TSV and the correction table as an SVG plot.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Clusters.h"
#include "NiftiIntake.h"
#include "StatisticChoice.h"

namespace runner {

// One line of the plugin's "Cluster Table.txt": alpha(s), the fraction of simulated fields whose
// largest cluster has at least s voxels.
struct TableEntry {
  int size = 0;
  double alpha = 0;
};

// Reads "Cluster Table.txt" (a header line, then "size alpha" lines); entries in file order.
// False when the file cannot be read or a line is not two numbers.
bool readCorrectionTable(const std::string &path, std::vector<TableEntry> &entries);

// Writes the corrected values as a float32 NIfTI-1 file (compressed when the name ends in .gz)
// with the input's geometry (qform, sform, voxel edges, units), 3D, its intent set to the
// statistic and degrees of freedom the analysis used, and the minimum cluster size in its
// description. False with a message naming the file when it cannot be written.
bool writeCorrectedMap(const std::string &path, const MapImage &map, const std::vector<float> &values,
                       const StatisticChoice &choice, int minClusterSize, std::string &error);

// Writes the cluster report: a header line and one tab-separated line per surviving cluster
// (number, voxels, volume in mm3, peak value, peak voxel i j k, peak scanner x y z in mm,
// centre of mass in voxels and in scanner mm). False when the file cannot be written.
bool writeClusterReport(const std::string &path, const std::vector<ClusterRow> &rows);

// Writes the correction table as an SVG plot of alpha against cluster size, with the maximum
// alpha drawn across and the minimum cluster size marked. With alphaNotReached (no size reached
// the maximum alpha; the minimum size's own alpha) the mark says so. False when the file cannot be
// written.
bool writeCorrectionPlot(const std::string &path, const std::vector<TableEntry> &entries, double maxAlpha,
                         int minClusterSize, std::optional<double> alphaNotReached = std::nullopt);

}  // namespace runner
