// The standard normal distribution for z maps: two-sided p of a z value and its inverse.
#pragma once

namespace runner {

// P(|Z| >= z) for a standard normal Z; 1 for z <= 0.
double normalTwoSidedP(double z);

// The z whose two-sided p is `p` (0 < p < 1), to about 1e-12 relative.
double normalThresholdForTwoSidedP(double p);

// The plugin reads t, r and F maps only; a z map is handed to it as a t map of this many degrees
// of freedom, whose p at every threshold of p 1e-6 to 0.05 lies within 0.5 % of the normal p in
// the library's single-precision conversion (0.44 % at most, on every hundredth of a decade);
// further out its rounding reaches past 0.5 % at some thresholds.
constexpr long kZAsTDegreesOfFreedom = 100000;

// Largest relative distance allowed between the normal p of a z threshold and the p the plugin
// reports for it as t with kZAsTDegreesOfFreedom.
constexpr double kZAsTTolerance = 0.005;

}  // namespace runner
