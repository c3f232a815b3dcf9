/*
 * Cuts display-oriented slices out of a voxel grid whose axes may be stored in any order and
 * direction. voxelAxes reduces the affine to a permutation and three signs, and the other
 * functions work from that result instead of the affine. A view is defined in scanner axes,
 * translated to voxel axes, and read pixel by pixel through two index maps that flip an axis where
 * needed. pixelOfVoxel uses the same maps, so a marker placed with it lands on the pixel
 * extractSlice filled from that voxel.
 */
#include "SliceExtraction.h"

#include <algorithm>
#include <cmath>

namespace runner {
namespace {

// The identity comes first, so it wins when scores tie.
const int kPermutations[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
const char kLowLabel[3] = {'L', 'P', 'I'};   // towards decreasing x, y, z
const char kHighLabel[3] = {'R', 'A', 'S'};  // towards increasing x, y, z

// The scanner axes across (columns, left to right) and down (rows, top to bottom) of each view.
struct ViewAxes {
  int across, down, fixed;
};
ViewAxes viewAxes(SliceView view) {
  switch (view) {
    case SliceView::Axial: return {0, 1, 2};
    case SliceView::Coronal: return {0, 2, 1};
    case SliceView::Sagittal: return {1, 2, 0};
  }
  return {0, 1, 2};
}

// With worldAxis a permutation the loop finds a match; the last return only gives a valid index
// otherwise.
int voxelAxisAlong(const VoxelAxes &axes, int world) {
  for (int a = 0; a < 3; a++)
    if (axes.worldAxis[a] == world) return a;
  return world;
}

// Index on the column axis for a column, and on the row axis for a row: columns run towards
// increasing scanner coordinate, rows towards decreasing (the larger coordinate at the top).
int indexOfColumn(const VoxelAxes &axes, int axis, int n, int column) {
  // With n = 91 and a decreasing axis, column 0 reads index 90 and column 90 reads index 0.
  return axes.increasing[axis] ? column : n - 1 - column;
}
// The flip is the reverse of the column's, because rows count downwards from the high end.
int indexOfRow(const VoxelAxes &axes, int axis, int n, int row) { return axes.increasing[axis] ? n - 1 - row : row; }

}  // namespace

// Scores whole permutations instead of taking each column's nearest axis, since on an oblique grid
// two columns could pick the same scanner axis and leave another without a voxel axis.
VoxelAxes voxelAxes(const Affine &affine) {
  double cosine[3][3];  // cosine[world][voxel axis]
  bool degenerate = false;
  for (int a = 0; a < 3; a++) {
    double norm = 0;
    for (int w = 0; w < 3; w++) norm += affine[w][a] * affine[w][a];
    norm = std::sqrt(norm);
    // Written as !(norm > 0) so that a NaN is caught along with a zero column.
    if (!(norm > 0) || !std::isfinite(norm)) degenerate = true;
    for (int w = 0; w < 3; w++) cosine[w][a] = norm > 0 ? affine[w][a] / norm : 0.0;
  }
  VoxelAxes axes;
  if (degenerate) return axes;
  double best = -1;
  for (const auto &p : kPermutations) {
    double score = 0;
    for (int a = 0; a < 3; a++) score += std::fabs(cosine[p[a]][a]);
    // The margin keeps rounding noise from deciding between equal scores: the earlier permutation
    // stays. A grid aligned with the scanner scores 3, the maximum.
    if (score > best + 1e-12) {
      best = score;
      for (int a = 0; a < 3; a++) axes.worldAxis[a] = p[a];
    }
  }
  for (int a = 0; a < 3; a++) axes.increasing[a] = cosine[axes.worldAxis[a]][a] >= 0;
  return axes;
}

std::string axisCodes(const VoxelAxes &axes) {
  std::string codes;
  // A grid whose first index runs towards decreasing x and whose others increase along y and z
  // gives "LAS".
  for (int a = 0; a < 3; a++)
    codes += axes.increasing[a] ? kHighLabel[axes.worldAxis[a]] : kLowLabel[axes.worldAxis[a]];
  return codes;
}

const char *viewName(SliceView view) {
  switch (view) {
    case SliceView::Axial: return "axial";
    case SliceView::Coronal: return "coronal";
    case SliceView::Sagittal: return "sagittal";
  }
  return "?";
}

int fixedAxisOf(const VoxelAxes &axes, SliceView view) { return voxelAxisAlong(axes, viewAxes(view).fixed); }

Slice extractSlice(const float *values, const int dims[3], const double voxelMm[3], const VoxelAxes &axes,
                   SliceView view, int sliceIndex) {
  const ViewAxes v = viewAxes(view);
  Slice slice;
  slice.view = view;
  slice.columnAxis = voxelAxisAlong(axes, v.across);
  slice.rowAxis = voxelAxisAlong(axes, v.down);
  slice.fixedAxis = voxelAxisAlong(axes, v.fixed);
  // Needs at least one voxel along the axis: with a size of 0 the upper bound would fall below the
  // lower, which std::clamp does not allow.
  slice.sliceIndex = std::clamp(sliceIndex, 0, dims[slice.fixedAxis] - 1);
  slice.width = dims[slice.columnAxis];
  slice.height = dims[slice.rowAxis];
  slice.columnMm = voxelMm[slice.columnAxis];
  slice.rowMm = voxelMm[slice.rowAxis];
  slice.left = kLowLabel[v.across];
  slice.right = kHighLabel[v.across];
  slice.top = kHighLabel[v.down];
  slice.bottom = kLowLabel[v.down];
  slice.values.resize(static_cast<std::size_t>(slice.width) * slice.height);
  // Steps in the flat array per voxel axis, i fastest: dims of 91, 109, 91 give 1, 91 and 9919.
  // They follow the storage order, whichever axes the view shows.
  const std::size_t stride[3] = {1, static_cast<std::size_t>(dims[0]),
                                 static_cast<std::size_t>(dims[0]) * static_cast<std::size_t>(dims[1])};
  for (int row = 0; row < slice.height; row++)
    for (int column = 0; column < slice.width; column++) {
      std::size_t at =
          stride[slice.fixedAxis] * static_cast<std::size_t>(slice.sliceIndex) +
          stride[slice.columnAxis] *
              static_cast<std::size_t>(indexOfColumn(axes, slice.columnAxis, slice.width, column)) +
          stride[slice.rowAxis] * static_cast<std::size_t>(indexOfRow(axes, slice.rowAxis, slice.height, row));
      slice.values[static_cast<std::size_t>(row) * slice.width + column] = values[at];
    }
  return slice;
}

void pixelOfVoxel(const Slice &slice, const int dims[3], const VoxelAxes &axes, const int voxel[3], int &column,
                  int &row) {
  // Both index maps are their own inverses.
  column = indexOfColumn(axes, slice.columnAxis, dims[slice.columnAxis], voxel[slice.columnAxis]);
  // The voxel is not checked against the grid, so an index outside it gives a pixel outside the
  // slice.
  row = indexOfRow(axes, slice.rowAxis, dims[slice.rowAxis], voxel[slice.rowAxis]);
}

}  // namespace runner
