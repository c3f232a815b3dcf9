/*
 * Works out which file names a run can produce from a map's stem and refuses a run whose names
 * would collide or be too long. The collision check compares paths as text and, for files that
 * exist, by device and inode, so it also covers results that are not written yet. Both checks stop
 * at the first problem, put a message for the user in `error` and return false; on success `error`
 * is left untouched. They only query the file system and change nothing on disk, so they have to
 * run before the first result is written or removed.
 */
#include "OutputNames.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "PluginDialogue.h"
#include "Staging.h"

namespace runner {
namespace {

// The suffixes after a map's stem of everything a run publishes (the runner's results, the group
// t map and voxel-level p of the permutation null, the page, and with --host-files the plugin's
// two files after an underscore). A test holds every run's published names to this list.
const char *const kResultSuffixes[] = {
    "_corrected.nii",  "_corrected.nii.gz", "_cluster_labels.nii", "_cluster_labels.nii.gz", "_group_t.nii",
    "_group_t.nii.gz", "_voxel_fwe_p.nii",  "_voxel_fwe_p.nii.gz", "_clusters.tsv",          "_correction_table.tsv",
    "_correction.svg", "_run.json",         "_report.html",
};
const char *const kHostFiles[] = {dialogue::kTableFileName, dialogue::kSavedMapsFileName};

// The working folder's name inside the output folder: ".orvalis-run-" and six letters.
constexpr std::size_t kWorkingFolderChars = 19;

// While `exists` is false, device and inode are just zeros and identify nothing.
struct Identity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
};

// stat follows symbolic links, so a link to an input gets the identity of the input itself. Any
// failure of stat, not only a missing file, counts as not existing.
Identity identityOf(const std::string &path) {
  Identity id;
  struct stat info;
  if (!path.empty() && ::stat(path.c_str(), &info) == 0) {
    id.exists = true;
    id.device = info.st_dev;
    id.inode = info.st_ino;
  }
  return id;
}

// The text comparison catches two names of a file that does not exist yet. Without the `exists`
// tests, two missing files would match through their zeros, and inode numbers are unique only
// within one device, so both have to agree.
bool sameFile(const std::string &a, const Identity &ia, const std::string &b, const Identity &ib) {
  if (absolutePath(a) == absolutePath(b)) return true;
  return ia.exists && ib.exists && ia.device == ib.device && ia.inode == ib.inode;
}

// Keeps the root folder from giving "//name".
std::string joined(const std::string &folder, const std::string &name) {
  return folder == "/" ? folder + name : folder + "/" + name;
}

}  // namespace

// The host files' names carry no underscore of their own, so it is added here. The stem "zstat1"
// gives 15 names, from "zstat1_corrected.nii" on, whether or not such files exist.
std::vector<std::string> everyResultName(const std::string &stem) {
  std::vector<std::string> names;
  for (const char *suffix : kResultSuffixes) names.push_back(stem + suffix);
  for (const char *file : kHostFiles) names.push_back(stem + "_" + file);
  return names;
}

// Keeps the order of everyResultName. Entries of `names` that do not belong to the stem have no
// effect, and an empty `names` gives back the full list.
std::vector<std::string> lackingResultNames(const std::string &stem, const std::vector<std::string> &names) {
  std::vector<std::string> lacking;
  for (const std::string &name : everyResultName(stem))
    if (std::find(names.begin(), names.end(), name) == names.end()) lacking.push_back(name);
  return lacking;
}

bool checkInputsAgainstOutputs(const std::vector<RunInput> &inputs, const std::string &outFolder,
                               const std::vector<std::string> &results, const std::vector<std::string> &removed,
                               const std::string &logPath, std::string &error) {
  // ids[k] belongs to inputs[k]; each input is looked up on disk once, however many names are
  // compared with it.
  std::vector<Identity> ids;
  ids.reserve(inputs.size());
  for (const RunInput &input : inputs) ids.push_back(identityOf(input.path));
  // Returns a pointer into `inputs`, or null when nothing matches. An input with an empty path is
  // skipped, and if two options name one file the first is reported.
  auto inputNamed = [&](const std::string &path, const Identity &id) -> const RunInput * {
    for (std::size_t k = 0; k < inputs.size(); k++)
      if (!inputs[k].path.empty() && sameFile(path, id, inputs[k].path, ids[k])) return &inputs[k];
    return nullptr;
  };
  for (const std::string &name : results) {
    const std::string path = joined(outFolder, name);
    if (const RunInput *input = inputNamed(path, identityOf(path))) {
      error = "--out '" + outFolder + "': the result '" + name + "' would replace the input of that name (" +
              input->option + "); choose another output folder";
      return false;
    }
  }
  for (const std::string &name : removed) {
    const std::string path = joined(outFolder, name);
    if (const RunInput *input = inputNamed(path, identityOf(path))) {
      error = "--out '" + outFolder + "': '" + name + "' is named like a result of this map, which a run removes " +
              "when its results do not include it, and it is an input (" + input->option +
              "); choose another output folder or rename the file";
      return false;
    }
  }
  if (logPath.empty()) return true;
  const Identity logId = identityOf(logPath);
  if (const RunInput *input = inputNamed(logPath, logId)) {
    error = "--log '" + logPath + "': that is an input of the run (" + input->option + "); name another file";
    return false;
  }
  // The log is also held against the names to be removed, since a log placed there would share its
  // path with a file the run deletes.
  for (const std::vector<std::string> *names : {&results, &removed})
    for (const std::string &name : *names) {
      const std::string path = joined(outFolder, name);
      if (sameFile(logPath, logId, path, identityOf(path))) {
        error = "--log '" + logPath + "': a result of the run, '" + name + "', has that name; name another file";
        return false;
      }
    }
  return true;
}

bool checkResultNameLengths(const std::string &outFolder, const std::vector<std::string> &names,
                            const std::string &mapPath, std::string &error) {
  // pathconf gives -1 both on an error and when there is no fixed limit; NAME_MAX then serves as
  // the bound.
  long nameMax = ::pathconf(outFolder.c_str(), _PC_NAME_MAX);
  if (nameMax <= 0) nameMax = NAME_MAX;
  // If the longest name fits, all do, so one comparison is enough. With no names it stays empty.
  std::string longest;
  for (const std::string &name : names)
    if (name.size() > longest.size()) longest = name;
  // The suffix is fixed, so every byte too many has to come off the map's name: 260 bytes against
  // a limit of 255 asks for at least 5 fewer.
  if (static_cast<long>(longest.size()) > nameMax) {
    error = "'" + mapPath + "': the map's name is too long for its results: '" + longest + "' has " +
            std::to_string(longest.size()) + " bytes, and file names in '" + outFolder + "' have at most " +
            std::to_string(nameMax) + "; shorten the map's name by at least " +
            std::to_string(static_cast<long>(longest.size()) - nameMax) + " bytes";
    return false;
  }
  // Folder, slash, working folder, slash, name: a folder of 4060 bytes and a name of 20 give 4060
  // + 1 + 19 + 1 + 20 = 4101. PATH_MAX includes the terminating zero, hence the + 1 in the test
  // and the - 1 in the message.
  const std::size_t staged = outFolder.size() + 1 + kWorkingFolderChars + 1 + longest.size();
  if (staged + 1 > PATH_MAX) {
    error = "--out '" + outFolder + "': the folder's path with the result '" + longest + "' in it is longer than " +
            std::to_string(PATH_MAX - 1) + " bytes; choose a shorter output folder or rename the map";
    return false;
  }
  return true;
}

}  // namespace runner
