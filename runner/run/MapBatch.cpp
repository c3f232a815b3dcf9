#include "MapBatch.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "OutputNames.h"
#include "PluginLoader.h"
#include "Runner.h"
#include "Staging.h"

namespace runner {
namespace {

// The signals that end a batch: passed on to the run of the current map, which removes its
// working folder (or, while publishing, finishes putting its set in place) and ends; the batch
// waits for it and then ends by the same signal, running no further maps.
const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

volatile sig_atomic_t gRunning = 0;  // the process of the current map, 0 between maps
volatile sig_atomic_t gStopSignal = 0;

void passOn(int signalNumber) {
  gStopSignal = signalNumber;
  const pid_t child = static_cast<pid_t>(gRunning);
  if (child > 0) ::kill(child, signalNumber);
}

bool ignoredAtStart(int signalNumber) {
  struct sigaction current;
  return ::sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// Installs passOn for the stop signals the process did not start with ignored; returns them.
std::vector<int> passStopSignalsOn() {
  std::vector<int> handled;
  for (int s : kStopSignals) {
    if (ignoredAtStart(s)) continue;  // under nohup, a hang-up stays ignored by every map
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = passOn;
    sigemptyset(&action.sa_mask);
    ::sigaction(s, &action, nullptr);
    handled.push_back(s);
  }
  return handled;
}

sigset_t setOf(const std::vector<int> &signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  return set;
}

// Ends the batch by the signal that stopped it, as the shell and a scheduler expect.
[[noreturn]] void endBy(int signalNumber) {
  std::fflush(nullptr);
  ::signal(signalNumber, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signalNumber);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signalNumber);
  std::_Exit(128 + signalNumber);
}

}  // namespace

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
  {
    // Before any map's run: no map's results (nor the log, made here) may land on another map or
    // input of the batch, which a later map's run reads.
    std::vector<RunInput> inputs;
    for (const std::string &path : options.mapPaths) inputs.push_back({"a map", path});
    if (!options.maskPath.empty()) inputs.push_back({"--mask", options.maskPath});
    if (!options.underlayPath.empty()) inputs.push_back({"--underlay", options.underlayPath});
    if (!options.residualsPath.empty()) inputs.push_back({"--residuals", options.residualsPath});
    if (!options.subjectsPath.empty()) inputs.push_back({"--subjects", options.subjectsPath});
    if (runsPlugin(options.method)) inputs.push_back({"--plugin", pluginPathFor(options.pluginPath)});
    std::vector<std::string> results;
    for (const std::string &path : options.mapPaths)
      for (const std::string &name : everyResultName(mapStem(path))) results.push_back(name);
    const std::string outFolder = absolutePath(options.outDir.empty() ? "." : options.outDir);
    std::string error;
    if (!checkInputsAgainstOutputs(inputs, outFolder, results, {}, options.logPath, error)) {
      std::fprintf(stderr, "orvalis-run: error: %s\n", error.c_str());
      return kExitUsage;
    }
  }
  if (!options.logPath.empty()) {
    std::FILE *log = std::fopen(options.logPath.c_str(), "w");
    if (log == nullptr || std::fclose(log) != 0) {
      std::fprintf(stderr, "orvalis-run: error: --log '%s': cannot be written\n", options.logPath.c_str());
      return kExitOutput;
    }
    each.appendLog = true;
  }

  const std::vector<int> handled = passStopSignalsOn();
  const sigset_t stops = setOf(handled);
  const pid_t batch = ::getpid();
  const std::size_t count = options.mapPaths.size();
  int firstFailure = kExitSuccess;
  std::size_t failed = 0;
  for (std::size_t k = 0; k < count; k++) {
    if (gStopSignal != 0) endBy(gStopSignal);
    std::printf("%sorvalis-run: map %zu of %zu: '%s'\n", k > 0 ? "\n" : "", k + 1, count, options.mapPaths[k].c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    // A stop signal arriving while the map's process starts waits until it is known, then goes on to it.
    sigset_t saved;
    ::sigprocmask(SIG_BLOCK, &stops, &saved);
    const pid_t child = ::fork();
    if (child < 0) {
      ::sigprocmask(SIG_SETMASK, &saved, nullptr);
      std::fprintf(stderr, "orvalis-run: error: cannot start the run of '%s'\n", options.mapPaths[k].c_str());
      return kExitRun;
    }
    if (child == 0) {
      for (int s : handled) ::signal(s, SIG_DFL);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // a batch killed outright takes its map's run with it
      if (::getppid() != batch) std::_Exit(128 + SIGTERM);
      ::sigprocmask(SIG_SETMASK, &saved, nullptr);
      each.mapPath = options.mapPaths[k];
      each.mapPaths = {each.mapPath};
      const int status = runAnalysis(each);
      std::fflush(nullptr);
      std::exit(status);
    }
    gRunning = child;
    ::sigprocmask(SIG_SETMASK, &saved, nullptr);
    int raw = 0;
    pid_t waited;
    do {
      waited = ::waitpid(child, &raw, 0);
    } while (waited < 0 && errno == EINTR);
    gRunning = 0;
    if (waited < 0) return kExitRun;
    if (gStopSignal != 0) endBy(gStopSignal);  // the map's run has ended; the maps after it are not run
    int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : kExitRun;
    if (WIFSIGNALED(raw)) {
      // A crash of one map's run fails that map only.
      const int signalNumber = WTERMSIG(raw);
      std::fprintf(stderr, "orvalis-run: error: the run of '%s' ended by signal %d (%s); it has no results\n",
                   options.mapPaths[k].c_str(), signalNumber, ::strsignal(signalNumber));
      status = 128 + signalNumber;
    }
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
