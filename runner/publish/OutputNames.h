// The names a run publishes, judged before any simulation: every input against every output
// name (so that no result, no removed earlier result and no log ever lands on a file the run
// reads), and every name against the output folder's limits.
#pragma once

#include <string>
#include <vector>

namespace runner {

// Every result name a run of a map of this stem may publish: both compressions of the NIfTI
// results (corrected map, labels, group t map, voxel-level p), the tables, the plot, the record,
// the page and the plugin's own two files.
std::vector<std::string> everyResultName(const std::string &stem);

// The names of everyResultName(stem) that are not in `names`: earlier results of the map that a
// run publishing `names` removes, so the folder never shows files of two runs side by side.
std::vector<std::string> lackingResultNames(const std::string &stem, const std::vector<std::string> &names);

// A file the run reads, with the option that names it ("the map", "--mask", "--residuals", ...).
struct RunInput {
  std::string option;
  std::string path;
};

// False with a message naming the option when a result, a removed earlier result (both in
// `outFolder`) or the log (`logPath`, empty when there is none) is an input, or the log is a
// result. Files are the same when their resolved paths are, or when both exist and have one
// device and inode (a hard link, another spelling of the path).
bool checkInputsAgainstOutputs(const std::vector<RunInput> &inputs, const std::string &outFolder,
                               const std::vector<std::string> &results, const std::vector<std::string> &removed,
                               const std::string &logPath, std::string &error);

// False with a message when a result name is longer than the output folder's file system allows
// (NAME_MAX, 255 bytes on most), or its path in the run's working folder longer than PATH_MAX.
// `mapPath` is the map as the user named it, for the message.
bool checkResultNameLengths(const std::string &outFolder, const std::vector<std::string> &names,
                            const std::string &mapPath, std::string &error);

}  // namespace runner
