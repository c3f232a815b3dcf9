// Why a run of orvalis-run ends without results: the process's exit status (RunnerOptions.h) and
// the one message naming the file or option at fault. The piece that finds the fault knows whom it
// blames, so it says so here instead of leaving the status to be read off the message.
#pragma once

#include <string>
#include <utility>

#include "RunnerOptions.h"

namespace runner {

struct RunFailure {
  int status = kExitSuccess;
  std::string message;

  static RunFailure usage(std::string message) { return {kExitUsage, std::move(message)}; }
  static RunFailure input(std::string message) { return {kExitInput, std::move(message)}; }
  static RunFailure run(std::string message) { return {kExitRun, std::move(message)}; }
  static RunFailure output(std::string message) { return {kExitOutput, std::move(message)}; }
};

}  // namespace runner
