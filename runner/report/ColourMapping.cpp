/*
 * Scales image values into greys and signed overlay colours. The caller derives one window with
 * greyWindow and hands it to greyLevel for single values; overlayColour returns false where the
 * grey should show instead. Both colour functions round through level, which clamps out-of-range
 * fractions.
 */
#include "ColourMapping.h"

#include <algorithm>
#include <cmath>

namespace runner {
namespace {

constexpr double kLowPercentile = 0.02, kHighPercentile = 0.98;

std::uint8_t level(double fraction) {
  return static_cast<std::uint8_t>(std::lround(255.0 * std::clamp(fraction, 0.0, 1.0)));
}

}  // namespace

GreyWindow greyWindow(const std::vector<float> &values) {
  std::vector<float> kept;
  kept.reserve(values.size());
  for (float v : values)
    if (std::isfinite(v) && v != 0.0f) kept.push_back(v);
  GreyWindow window;
  if (kept.empty()) return window;
  auto at = [&kept](double fraction) {
    // Of 11 kept values the fractions give 0.2 and 9.8, hence sorted positions 0 and 9.
    // nth_element reorders kept, which does not matter to the second call.
    std::size_t k = static_cast<std::size_t>(std::floor(fraction * static_cast<double>(kept.size() - 1)));
    std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(k), kept.end());
    return static_cast<double>(kept[k]);
  };
  window.low = at(kLowPercentile);
  window.high = at(kHighPercentile);
  // Keeps greyLevel from dividing by zero: a lone level of 5 gives 4.5 to 5.5.
  if (!(window.high > window.low)) {
    window.low -= 0.5;
    window.high = window.low + 1.0;
  }
  return window;
}

Rgb greyLevel(double value, const GreyWindow &window) {
  if (std::isnan(value)) return Rgb{};
  std::uint8_t g = level((value - window.low) / (window.high - window.low));
  return Rgb{g, g, g};
}

bool overlayColour(double value, const OverlayScale &scale, Rgb &colour) {
  if (!std::isfinite(value)) return false;
  const double magnitude = std::fabs(value);
  if (magnitude < scale.threshold || magnitude == 0.0) return false;
  const double span = scale.maximum - scale.threshold;
  const double fraction = span > 0 ? (magnitude - scale.threshold) / span : 1.0;
  colour = value > 0 ? Rgb{255, level(fraction), 0} : Rgb{0, level(fraction), 255};
  return true;
}

}  // namespace runner
