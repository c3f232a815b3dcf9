// What the runner's test programs share: a scratch folder removed with its contents, whole files
// and their lines, and orvalis-run started as a user starts it, from a shell inside a folder.
// Each test program defines ORVALIS_RUN_PATH, the executable under test.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace runnertest {

// A fresh folder under the system's temporary folder, named after `prefix`.
class TempFolder {
 public:
  explicit TempFolder(const std::string &prefix = "orvalis-runner-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const char *made = ::mkdtemp(buffer.data());
    path_ = made != nullptr ? made : "";
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder &) = delete;
  TempFolder &operator=(const TempFolder &) = delete;
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

inline std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> linesOf(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

inline bool hasLine(const std::string &text, const std::string &line) {
  for (const std::string &l : linesOf(text))
    if (l == line) return true;
  return false;
}

inline std::vector<std::string> entriesOf(const std::string &folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator(folder, error))
    names.push_back(entry.path().filename().string());
  return names;
}

inline std::string shellQuoted(const std::string &text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct RunResult {
  int status = -1;
  std::string out, err;
};

// How a run is started beyond its arguments: its standard input, shell words run first in the
// same shell (limits, traps), and a time limit after which `timeout` ends it (status 124).
struct RunSetting {
  std::string input;
  std::string before;
  int timeoutSeconds = 0;  // 0: no limit
};

// Runs orvalis-run in `folder` with `args`; standard output and error are collected from files
// inside the folder, which are removed again.
inline RunResult runRunnerIn(const std::string &folder, const std::vector<std::string> &args,
                             const RunSetting &setting = {}) {
  const std::string outFile = folder + "/.stdout", errFile = folder + "/.stderr", inFile = folder + "/.stdin";
  std::ofstream(inFile) << setting.input;
  std::string program = shellQuoted(ORVALIS_RUN_PATH);
  if (setting.timeoutSeconds > 0) program = "timeout " + std::to_string(setting.timeoutSeconds) + " " + program;
  const bool grouped = !setting.before.empty() || setting.timeoutSeconds > 0;
  std::string command =
      "cd " + shellQuoted(folder) + " && " + (grouped ? "(" + setting.before + " exec " : "") + program;
  for (const std::string &a : args) command += " " + shellQuoted(a);
  if (grouped) command += ")";
  command += " <" + shellQuoted(inFile) + " >" + shellQuoted(outFile) + " 2>" + shellQuoted(errFile);
  int raw = std::system(command.c_str());
  RunResult result;
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.out = readFile(outFile);
  result.err = readFile(errFile);
  std::remove(outFile.c_str());
  std::remove(errFile.c_str());
  std::remove(inFile.c_str());
  return result;
}

inline RunResult runRunner(const TempFolder &folder, const std::vector<std::string> &args,
                           const std::string &input = "") {
  RunSetting setting;
  setting.input = input;
  return runRunnerIn(folder.path(), args, setting);
}

}  // namespace runnertest
