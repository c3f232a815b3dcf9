// The results page's pictures: a slice of the thresholded statistic over its grey underlay,
// scaled to a display size with the voxels' true proportions, the colour bar, and the choice of
// slices for the axial mosaic.
#pragma once

#include <string>
#include <vector>

#include "ColourMapping.h"
#include "PngEncoding.h"
#include "SliceExtraction.h"

namespace runner {

// Draws `overlay` (coloured where overlayColour gives a colour) over `underlay` (grey), both
// slices of the same view and grid, at `longestSide` pixels along the longer edge in mm (nearest
// voxel, so voxels stay sharp). With `marked`, short green ticks at the four edges point at that
// column and row.
RgbImage renderSlice(const Slice &overlay, const Slice &underlay, const GreyWindow &window, const OverlayScale &scale,
                     int longestSide, const int *marked = nullptr);

// The colour bar as an SVG element: the scale from the threshold to the largest magnitude for
// each sign present, the threshold marked and labelled with the statistic's name.
std::string colourBarSvg(const OverlayScale &scale, bool positive, bool negative, const std::string &statistic);

// The axial slices for the mosaic, inferior to superior: every slice of the extent where the
// underlay has non-zero voxels, thinned evenly to at most `limit`.
std::vector<int> mosaicSlices(const std::vector<float> &underlay, const int dims[3], const VoxelAxes &axes, int limit);

}  // namespace runner
