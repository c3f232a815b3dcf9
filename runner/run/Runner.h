// One run of orvalis-run: the map read and checked, laid out in the stand-in host, the plugin
// loaded and run with its dialogs answered, the results written and summarised.
#pragma once

#include <string>

#include "PluginDialogue.h"
#include "RunnerOptions.h"

namespace runner {

// Result file names beside the plugin's own, from the map's name without its extension.
std::string mapStem(const std::string &mapPath);
extern const char kCorrectedSuffix[];  // "_corrected" + ".nii" or ".nii.gz"
extern const char kReportSuffix[];     // "_clusters.tsv"
extern const char kPlotSuffix[];       // "_correction.svg"
extern const char kLabelsSuffix[];     // "_cluster_labels" + ".nii" or ".nii.gz"
extern const char kTableSuffix[];      // "_correction_table.tsv"
extern const char kRecordSuffix[];     // "_run.json"
extern const char kGroupMapSuffix[];   // "_group_t" + ".nii" or ".nii.gz": the subjects' one-sample t map
extern const char kTfceSuffix[];       // "_tfce": threshold-free cluster enhancement of the map (--tfce)
extern const char kTfcePSuffix[];      // "_tfce_fwe_p": its familywise p
extern const char kVoxelPSuffix[];     // "_voxel_fwe_p" + ".nii" or ".nii.gz": voxel-level familywise p
extern const char kPageSuffix[];       // "_report.html", the results page
inline constexpr auto &kTableFile = dialogue::kTableFileName;       // "Cluster Table.txt"
inline constexpr auto &kMapSetFile = dialogue::kSavedMapsFileName;  // "ClusterLevelCorrected.vmp"
extern const char kDemoFolder[];                                    // "orvalis-demo", the demo's folder without --out
extern const char kDemoMapFile[];                                   // "demo_tmap.nii.gz"

// Runs the analysis of options.mapPath (or the demo) and returns the process's exit status
// (RunnerOptions.h). The run's essentials and summary go to standard output, the plugin's log
// with --verbose (and to --log FILE), messages and progress to standard error. Every problem gives one message naming
// the file or option; the output folder then receives no file at all.
int runAnalysis(Options options);

}  // namespace runner
