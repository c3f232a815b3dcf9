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
// voxel, so voxels stay sharp). With `marked`, a green crosshair through the centre of that
// column and row, from edge to edge but open over the marked voxel and kCrosshairGap pixels
// around it, so that the voxel's own colour shows.
RgbImage renderSlice(const Slice &overlay, const Slice &underlay, const GreyWindow &window, const OverlayScale &scale,
                     int longestSide, const int *marked = nullptr);

constexpr int kCrosshairGap = 3;

// The colour bar as an SVG element: the scale from the threshold to the largest magnitude for
// each sign present, the threshold marked and labelled with the statistic's name.
std::string colourBarSvg(const OverlayScale &scale, bool positive, bool negative, const std::string &statistic);

// The axial slices for the mosaic, inferior to superior, one step of whole slices apart (the
// fewest slices a step that keeps at most `limit`), centred in the extent where the underlay has
// something to show: the slices holding at least a tenth of the fullest slice's non-zero voxels
// (every slice when none has any), so that the first and the last are not the nearly empty caps.
std::vector<int> mosaicSlices(const std::vector<float> &underlay, const int dims[3], const VoxelAxes &axes, int limit);

}  // namespace runner
