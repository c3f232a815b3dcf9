// What the results page shows, gathered by the run: its facts as labelled texts (so the page
// shows whatever the run records, in the record's order), its warnings, its clusters and the
// volumes to draw them on.
#pragma once

#include <string>
#include <vector>

#include "NiftiIntake.h"

namespace runner {

struct ReportFact {
  std::string label;
  std::string value;
};

struct ReportCluster {
  int number = 0;
  int size = 0;  // voxels
  double volumeMm3 = 0;
  float peak = 0;
  int peakVoxel[3] = {0, 0, 0};
  double peakMm[3] = {0, 0, 0};
  std::string sign;        // "+" or "-" where the run reports both signs, else empty
  std::string correctedP;  // as the run writes it ("0.012", "<0.001"); empty where not known
};

struct ReportFacts {
  std::string mapName;                  // the map as the user named it
  std::vector<ReportFact> run;          // parameters and provenance, in order
  std::vector<std::string> warnings;    // every warning of the run, in order
  std::vector<ReportCluster> clusters;  // the surviving clusters, numbered as in the other outputs
  int minClusterSize = 0;
  double threshold = 0;         // on the statistic's magnitude
  std::string thresholdRule;    // which voxels are beyond it, e.g. "|t| > 3.1"; empty: "t > 3.1"
  std::string statistic = "t";  // its name: "t", "r", "F", "z"
  std::string plotSvg;          // the correction plot, as written beside the page
  std::string underlayName;     // the underlay's file; empty: the map itself
  std::string generator;        // program and version
};

// The grids the figures are drawn from: the corrected map (0 outside surviving clusters) and the
// grey underlay, both in the map's geometry.
struct ReportVolumes {
  int dims[3] = {0, 0, 0};
  double voxelMm[3] = {1, 1, 1};
  Affine voxelToMm{};
  const std::vector<float> *corrected = nullptr;
  const std::vector<float> *underlay = nullptr;
};

}  // namespace runner
