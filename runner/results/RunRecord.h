// The facts of one run, written as a JSON record beside the results: enough to read what was
// done and to repeat it (the record's "reproduce" holds the command line that does).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "ClusterAlpha.h"
#include "MapClusters.h"

namespace runner {

struct RunRecord {
  std::string program = "orvalis-run";
  std::string version;
  std::string inputPath;   // absolute
  std::string inputCrc32;  // of the file's bytes as stored, 8 hex digits
  int volume = 0;
  int volumeCount = 1;
  int dims[3] = {0, 0, 0};
  double voxelMm[3] = {1, 1, 1};
  std::string statistic;        // "t", "r", "F" or "z"
  long df1 = 0, df2 = 0;        // 0 where the statistic has none
  std::string pluginStatistic;  // what the plugin was handed ("t" for a z map)
  long pluginDf1 = 0, pluginDf2 = 0;
  double threshold = 0;
  double voxelP = 0;   // as the plugin computes it
  std::string pSided;  // "two-sided" or "upper tail"
  std::string tail;    // "both", "positive", "negative"
  // Smoothness: the FWHM used (map voxels and mm per axis), where it came from, and the
  // estimates offered.
  std::string method = "engine";         // "engine", "desktop" or "desktop-fast"
  double fwhmVoxels = 0;                 // the axes' geometric mean where they differ
  double fwhmAxisVoxels[3] = {0, 0, 0};  // per axis, as simulated
  double fwhmMm[3] = {0, 0, 0};
  std::string fwhmSource;  // "--fwhm", "map estimate", "residuals estimate", "plugin estimate", "terminal"
  std::optional<double> pluginEstimateVoxels;
  std::optional<double> runnerEstimateVoxels;  // combined (geometric mean of the axes)
  double runnerEstimateAxisMm[3] = {0, 0, 0};  // per axis, when the runner made an estimate
  // The analysis region: "whole box", "mask" (with its path) or "non-zero voxels".
  std::string region;
  std::string maskPath;
  long regionVoxels = 0;
  int iterations = 0;
  long seed = 1;
  int threads = 0;
  std::string simulation = "fast";       // the plugin's "fast" or "exact"; "gaussian" for the engine's null fields
  int connectivity = 0;                  // the engine's neighbours (6, 18, 26); 0 for the plugin's partition
  std::optional<double> nullThresholdZ;  // the engine's null fields' threshold
  std::optional<std::array<double, 4>> mixedModel;  // a, b mm, c mm and the model's FWHM mm
  std::string assumptions;  // what the null assumes, where it rests on more than the model's smoothness
  bool exhaustive = false;  // the permutation null took every sign vector once
  int subjects = 0;         // maps whose signs were flipped
  double maxAlphaRequested = 0;
  std::optional<double> maxAlphaReached;  // alpha at the minimum cluster size
  int minClusterSize = 0;
  double minClusterVolumeMm3 = 0;
  std::vector<TableEntry> table;
  std::vector<ClusterRow> clusters;
  std::vector<std::string> clusterP;   // corrected p text, one per cluster
  std::vector<std::string> warnings;   // every warning the run gave, in order
  std::vector<std::string> files;      // the result files of the run
  std::vector<std::string> reproduce;  // the command line that repeats the run
};

// The record as JSON text (two-space indents, keys in a fixed order). Every string is UTF-8: a
// byte of a name that is not is shown as U+FFFD, and such a name's exact bytes are added,
// percent-encoded, as "path_bytes" (input), "mask_bytes" (region), "files_bytes" and
// "reproduce_bytes" (whole arrays).
std::string runRecordJson(const RunRecord &record);

// CRC-32 of a file's bytes as 8 lower-case hex digits; false when it cannot be read.
bool fileCrc32(const std::string &path, std::string &hex);

}  // namespace runner
