// The runner's own result files, beside the plugin's two: the cluster-corrected map as NIfTI,
// the cluster report as TSV and the correction table as an SVG plot.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ClusterAlpha.h"
#include "MapClusters.h"
#include "NiftiIntake.h"
#include "StatisticChoice.h"

namespace runner {

// Reads "Cluster Table.txt" (a header line, then "size alpha" lines); entries in file order.
// False when the file cannot be read or a line is not two numbers.
bool readCorrectionTable(const std::string &path, std::vector<TableEntry> &entries);

// Writes the corrected values as a float32 NIfTI-1 file (compressed when the name ends in .gz)
// with the input's geometry (qform, sform, voxel edges, units), 3D, its intent set to the
// statistic and degrees of freedom the analysis used, and the minimum cluster size in its
// description. False with a message naming the file when it cannot be written.
bool writeCorrectedMap(const std::string &path, const MapImage &map, const std::vector<float> &values,
                       const StatisticChoice &choice, int minClusterSize, std::string &error);

// Writes a float32 NIfTI-1 map of the input's geometry with the given intent code and parameter
// and description (the group t map of the subjects, a map of p values). False with a message.
bool writeFloatMap(const std::string &path, const MapImage &map, const std::vector<float> &values, int intentCode,
                   float intentP1, const std::string &description, std::string &error);

// Writes the cluster report: a header line and one tab-separated line per surviving cluster
// (number, voxels, volume in mm3, peak value, peak voxel i j k, peak scanner x y z in mm,
// centre of mass in voxels and in scanner mm, sign, corrected p, then value and scanner x y z of
// up to kSubPeaksPerCluster sub-peaks; "n/a" where there is none). False when the file cannot
// be written. With survivesColumn, every listed cluster has a last column "survives" (yes or no).
bool writeClusterReport(const std::string &path, const std::vector<ClusterRow> &rows, bool survivesColumn = false);

// Writes the cluster label map: int32 NIfTI-1 with the input's geometry, each voxel the number
// of its cluster in the report, 0 elsewhere. False with a message naming the file.
bool writeLabelMap(const std::string &path, const MapImage &map, const std::vector<int> &labels, std::string &error);

// Writes the correction table as TSV: a "cluster_size<TAB>alpha" header, then ascending sizes.
bool writeTableTsv(const std::string &path, const std::vector<TableEntry> &entries);

// What the plot's title says of the run.
struct PlotTitle {
  std::string map;
  std::string statistic;  // "t", "r", "F", "z"
  double threshold = 0, p = 0, fwhmVoxels = 0;
  int iterations = 0;
  std::optional<double> alphaNotReached;  // no size reached the maximum alpha: the minimum size's own alpha
};

// Writes the correction table as an SVG plot of alpha against cluster size on a logarithmic
// alpha axis down to one field in `iterations` (alpha 0 is drawn at that floor), with the
// maximum alpha drawn across, the minimum cluster size marked (saying so when the maximum alpha
// was not reached) and a title naming the run. False when the file cannot be written.
bool writeCorrectionPlot(const std::string &path, const std::vector<TableEntry> &entries, double maxAlpha,
                         int minClusterSize, const PlotTitle &title = PlotTitle{});

// The same plot as SVG text, for a file and for the results page alike.
std::string correctionPlotSvg(const std::vector<TableEntry> &entries, double maxAlpha, int minClusterSize,
                              const PlotTitle &title = PlotTitle{});

// Writes `text` to `path` whole; false when it cannot be written or closed.
bool writeWholeFile(const std::string &path, const std::string &text);

}  // namespace runner
