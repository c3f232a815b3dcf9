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
  bool survives = true;    // at least the minimum cluster size
};

struct ReportFacts {
  std::string mapName;                  // the map as the user named it
  std::vector<ReportFact> run;          // parameters and provenance, in order
  std::vector<std::string> warnings;    // every warning of the run, in order
  std::vector<ReportCluster> clusters;  // every cluster above the threshold, numbered as in the other outputs
  int minClusterSize = 0;
  double minClusterVolumeMm3 = 0;
  double maxAlpha = 0;          // the familywise alpha the minimum size keeps; 0: not known
  double threshold = 0;         // on the statistic's magnitude
  std::string thresholdRule;    // which voxels are beyond it, e.g. "|t| > 3.1"; empty: "t > 3.1"
  double voxelP = 0;            // the threshold's voxel p; 0: not known
  std::string pSided;           // "two-sided" or "upper tail"; empty: not known
  std::string statistic = "t";  // its name: "t", "r", "F", "z"
  double vmax = 0;              // the colours run from the threshold to +-vmax; 0: defaultVmax
  std::string plotSvg;          // the correction plot, as written beside the page
  std::string underlayName;     // the underlay's file; empty: the analysis region is drawn in grey
  std::string generator;        // program and version
};

// The colour range's end when none is asked for: the same on every map of a statistic (8 for t and
// z, 1 for r, 40 for F), so that one value has one colour on every page; twice the threshold where
// that lies beyond it.
double defaultVmax(const std::string &statistic, double threshold);

// The grids the figures are drawn from, all in the map's geometry.
struct ReportVolumes {
  int dims[3] = {0, 0, 0};
  double voxelMm[3] = {1, 1, 1};
  Affine voxelToMm{};
  const std::vector<float> *corrected = nullptr;       // the map in surviving clusters, 0 elsewhere
  const std::vector<float> *underlay = nullptr;        // the anatomy; null: the analysis region in grey
  const std::vector<float> *statistic = nullptr;       // the map itself: the viewer's, and the figures of
                                                       // clusters that do not survive; null: neither
  const std::vector<int> *labels = nullptr;            // each voxel's surviving cluster number, 0 elsewhere
  const std::vector<unsigned char> *region = nullptr;  // the analysis region; null: the whole box
};

}  // namespace runner
