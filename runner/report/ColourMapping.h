// Colours of the report's figures: a grey underlay and the thresholded statistic over it, warm
// colours for positive values (red at the threshold to yellow at the largest), cool colours for
// negative ones (blue to cyan), so that both signs read apart on one figure.
#pragma once

#include <cstdint>
#include <vector>

namespace runner {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

inline bool operator==(const Rgb &a, const Rgb &b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

// The underlay's grey window: values at or below `low` are black, at or above `high` white.
struct GreyWindow {
  double low = 0, high = 1;
};

// The 2nd to the 98th percentile of the finite non-zero values (the background of a masked map or
// of an anatomical image is 0 and would wash the window out); 0 to 1 when there are none, and a
// unit-wide window around a single level.
GreyWindow greyWindow(const std::vector<float> &values);

Rgb greyLevel(double value, const GreyWindow &window);  // black for a value that is not a number

// The statistic's colour scale: |value| from `threshold` (the scale's start) to `maximum`.
struct OverlayScale {
  double threshold = 1, maximum = 1;
};

// The colour of a value on the overlay; false (no colour: the underlay shows) when the value is
// not a finite number or its magnitude lies below the threshold.
bool overlayColour(double value, const OverlayScale &scale, Rgb &colour);

}  // namespace runner
