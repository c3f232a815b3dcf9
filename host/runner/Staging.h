// A hidden working folder inside the output folder: the run writes all its files there and they
// move to the output folder only when every one of them is complete, so a run that fails, is
// interrupted or is ended by a fatal error leaves nothing behind that looks like a result.
#pragma once

#include <string>
#include <vector>

namespace runner {

// Creates `folder` and its missing parents; false with a message naming it as the user did (`named`).
bool makeFolders(const std::string &folder, const std::string &named, std::string &error);

// An absolute, normalised form of a path (the folder resolved when the file does not exist yet).
std::string absolutePath(const std::string &path);

class Staging {
 public:
  Staging() = default;
  ~Staging();  // removes the folder and whatever is still in it
  Staging(const Staging &) = delete;
  Staging &operator=(const Staging &) = delete;

  // Makes a fresh folder ".orvalis-run-XXXXXX" inside `outFolder`. While it exists it is also
  // removed at process exit (a fatal numeric error) and on SIGINT, SIGTERM, SIGHUP and SIGPIPE.
  bool create(const std::string &outFolder, std::string &error);
  const std::string &folder() const { return folder_; }
  std::string pathOf(const std::string &name) const { return folder_ + "/" + name; }

  // Moves the named files into `outFolder`, replacing files of those names; false with a message
  // when one cannot be moved (those already moved are removed again).
  bool publish(const std::vector<std::string> &names, const std::string &outFolder, std::string &error);

  void remove();

 private:
  std::string folder_;
};

}  // namespace runner
