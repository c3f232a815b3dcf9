// The simulation's progress on standard error: a bar with elapsed and remaining time on a
// terminal (redrawn at most every tenth of a second), plain lines at every tenth of the
// iterations otherwise, nothing when quiet.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace runner {

enum class ProgressStyle { Bar, Lines, None };

class Progress {
 public:
  // clock gives seconds from any fixed origin; by default the steady clock.
  Progress(std::FILE *out, ProgressStyle style, std::function<double()> clock = {});

  // The simulation starts with `total` iterations.
  void start(int total);
  // Iteration `done` (1..total) has finished; the last one closes the bar's line.
  void update(int done);
  // A log line is about to be written to the same terminal: the bar steps aside, then returns.
  void suspend();
  void resume();
  // The simulation is over (or the run ended): the bar's line is closed.
  void finish();

  // "m:ss" (or "h:mm:ss") of a number of seconds.
  static std::string clockText(double seconds);

 private:
  void drawBar();

  std::FILE *out_;
  ProgressStyle style_;
  std::function<double()> clock_;
  int total_ = 0;
  int done_ = 0;
  double started_ = 0;
  double lastDraw_ = 0;  // Bar: when it was last drawn
  int nextLineAt_ = 0;   // Lines: the iteration at which the next line is due
  bool shown_ = false;   // Bar: the bar is on the line now
  bool active_ = false;
};

// Bar when `out` is a terminal, Lines otherwise, None when quiet.
ProgressStyle progressStyleFor(std::FILE *out, bool quiet);

// The iteration number of a plugin log line "Orvalis> Iteration: %i ...", or 0.
int iterationOfLogLine(const std::string &line);

}  // namespace runner
