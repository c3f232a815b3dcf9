/*
 * Shows how far a simulation has come, as a redrawn bar or as occasional lines. start() records
 * the total and the time, update() draws or prints, and finish() ends the display; in between,
 * suspend() takes the bar off its terminal line and resume() puts it back. Before start() and
 * after finish(), update() does nothing, because active_ gates it. The time left assumes that the
 * remaining iterations take as long on average as those already done.
 */
#include "Progress.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "PluginDialogue.h"

namespace runner {
namespace {

constexpr int kBarWidth = 30;
constexpr double kBarInterval = 0.1;  // seconds between redraws: fast iterations do not flood the terminal
constexpr int kLineSteps = 10;        // Lines: one line per tenth of the iterations
const char *const kIterationPrefix = dialogue::kIterationLinePrefix;

double steadySeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Progress::Progress(std::FILE *out, ProgressStyle style, std::function<double()> clock)
    : out_(out), style_(style), clock_(clock ? std::move(clock) : steadySeconds) {}

std::string Progress::clockText(double seconds) {
  long s = seconds > 0 ? std::lround(seconds) : 0;
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

void Progress::start(int total) {
  if (style_ == ProgressStyle::None || total <= 0) return;
  total_ = total;
  done_ = 0;
  started_ = clock_();
  // Rounded up, so the step is at least 1. A total of 25 gives a step of 3: with each iteration
  // reported, lines come at 3, 6 and so on to 24, then a last one at 25.
  nextLineAt_ = (total_ + kLineSteps - 1) / kLineSteps;
  active_ = true;
  if (style_ == ProgressStyle::Bar) drawBar();
}

void Progress::update(int done) {
  if (!active_) return;
  done_ = done > total_ ? total_ : done;
  if (style_ == ProgressStyle::Bar) {
    // The last iteration is drawn whatever the interval, so that the bar ends full.
    if (done_ == total_ || clock_() - lastDraw_ >= kBarInterval) drawBar();
    // The finished bar keeps its line: a prompt or a message that follows starts on the next.
    if (done_ == total_) finish();
    return;
  }
  if (done_ < nextLineAt_ && done_ < total_) return;
  while (nextLineAt_ <= done_) nextLineAt_ += (total_ + kLineSteps - 1) / kLineSteps;
  const double elapsed = clock_() - started_;
  const double remaining = done_ > 0 ? elapsed / done_ * (total_ - done_) : 0;
  std::fprintf(out_, "orvalis-run: simulation %d of %d iterations, %s elapsed, about %s left\n", done_, total_,
               clockText(elapsed).c_str(), clockText(remaining).c_str());
  std::fflush(out_);
}

void Progress::drawBar() {
  lastDraw_ = clock_();
  const double elapsed = lastDraw_ - started_;
  // The division rounds down: 250 of 1000 fills 7 of the 30 places, and only the last iteration
  // fills them all.
  const int filled = total_ > 0 ? static_cast<int>(static_cast<long>(kBarWidth) * done_ / total_) : 0;
  char bar[kBarWidth + 1];
  for (int i = 0; i < kBarWidth; i++) bar[i] = i < filled ? '#' : '-';
  bar[kBarWidth] = '\0';
  std::string remaining = done_ > 0 ? clockText(elapsed / done_ * (total_ - done_)) : std::string("?");
  std::fprintf(out_, "\r\033[K[%s] %d/%d  %s elapsed  %s left", bar, done_, total_, clockText(elapsed).c_str(),
               remaining.c_str());
  std::fflush(out_);
  shown_ = true;
}

void Progress::suspend() {
  if (style_ != ProgressStyle::Bar || !shown_) return;
  std::fprintf(out_, "\r\033[K");
  std::fflush(out_);
  shown_ = false;
}

void Progress::resume() {
  if (style_ == ProgressStyle::Bar && active_) drawBar();
}

void Progress::finish() {
  if (!active_) return;
  // A suspended bar has already been wiped from its line, so no line break is due.
  if (style_ == ProgressStyle::Bar && shown_) {
    std::fprintf(out_, "\n");
    std::fflush(out_);
  }
  shown_ = false;
  active_ = false;
}

ProgressStyle progressStyleFor(std::FILE *out, bool quiet) {
  if (quiet) return ProgressStyle::None;
  return ::isatty(::fileno(out)) ? ProgressStyle::Bar : ProgressStyle::Lines;
}

int iterationOfLogLine(const std::string &line) {
  // The prefix's length without its closing null. This needs the constant to stay an array: sizeof
  // a pointer would give the pointer's own size.
  const std::size_t prefix = sizeof dialogue::kIterationLinePrefix - 1;
  if (line.compare(0, prefix, kIterationPrefix) != 0) return 0;
  return std::atoi(line.c_str() + prefix);
}

}  // namespace runner
