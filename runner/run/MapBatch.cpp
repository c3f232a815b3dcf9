#include "MapBatch.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "Runner.h"

namespace runner {

int runMaps(const Options &options) {
  if (options.demo || options.mapPaths.size() <= 1) return runAnalysis(options);

  std::map<std::string, std::string> byStem;
  for (const std::string &path : options.mapPaths) {
    auto [at, fresh] = byStem.emplace(mapStem(path), path);
    if (!fresh) {
      std::fprintf(stderr,
                   "orvalis-run: error: '%s' and '%s' have the same name; their results would overwrite each other's "
                   "in one output folder: run them with different --out folders\n",
                   at->second.c_str(), path.c_str());
      return kExitUsage;
    }
  }
  Options each = options;
  if (!options.logPath.empty()) {
    std::FILE *log = std::fopen(options.logPath.c_str(), "w");
    if (log == nullptr) {
      std::fprintf(stderr, "orvalis-run: error: --log '%s': cannot be written\n", options.logPath.c_str());
      return kExitOutput;
    }
    std::fclose(log);
    each.appendLog = true;
  }

  const std::size_t count = options.mapPaths.size();
  int firstFailure = kExitSuccess;
  std::size_t failed = 0;
  for (std::size_t k = 0; k < count; k++) {
    std::printf("%sorvalis-run: map %zu of %zu: '%s'\n", k > 0 ? "\n" : "", k + 1, count, options.mapPaths[k].c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = ::fork();
    if (child < 0) {
      std::fprintf(stderr, "orvalis-run: error: cannot start the run of '%s'\n", options.mapPaths[k].c_str());
      return kExitRun;
    }
    if (child == 0) {
      each.mapPath = options.mapPaths[k];
      each.mapPaths = {each.mapPath};
      const int status = runAnalysis(each);
      std::fflush(nullptr);
      std::exit(status);
    }
    int raw = 0;
    pid_t waited;
    do {
      waited = ::waitpid(child, &raw, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) return kExitRun;
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);  // interrupted: the maps after it are not run
    const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : kExitRun;
    if (status != kExitSuccess) {
      failed++;
      if (firstFailure == kExitSuccess) firstFailure = status;
    }
  }
  std::printf("\norvalis-run: %zu maps, %zu done, %zu without results\n", count, count - failed, failed);
  std::fflush(stdout);
  return firstFailure;
}

}  // namespace runner
