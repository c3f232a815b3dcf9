// Orthogonal slices of a map in a fixed display orientation, and the orientation labels that go
// with them, both taken from the map's affine (voxel to scanner mm, scanner axes +x Right,
// +y Anterior, +z Superior). Slices are drawn in the neurological convention: the subject's left
// on the viewer's left, anterior or superior at the top; an oblique grid is shown along the
// scanner axis each voxel axis lies closest to.
#pragma once

#include <string>
#include <vector>

#include "NiftiIntake.h"

namespace runner {

// The scanner axis each voxel axis runs along (0 x, 1 y, 2 z; a permutation) and whether the
// scanner coordinate grows with the voxel index.
struct VoxelAxes {
  int worldAxis[3] = {0, 1, 2};
  bool increasing[3] = {true, true, true};
};

// The permutation whose axes the affine's columns lie closest to (largest sum of direction
// cosines), with the columns' signs. A degenerate affine gives the voxel axes as they are.
VoxelAxes voxelAxes(const Affine &affine);

// The three-letter code of the directions the voxel indices grow towards, e.g. "RAS" or "LAS".
std::string axisCodes(const VoxelAxes &axes);

enum class SliceView { Axial, Coronal, Sagittal };

const char *viewName(SliceView view);  // "axial", "coronal", "sagittal"

// One slice in display orientation: `values` holds width x height values, the top row first.
struct Slice {
  SliceView view = SliceView::Axial;
  int width = 0, height = 0;
  std::vector<float> values;
  double columnMm = 1, rowMm = 1;                         // the edge of one column and one row
  char left = 'L', right = 'R', top = 'A', bottom = 'P';  // orientation labels at the edges
  int fixedAxis = 2;                                      // the voxel axis held at sliceIndex
  int sliceIndex = 0;
  int columnAxis = 0, rowAxis = 1;  // the voxel axes along the columns and the rows
};

// The voxel axis of a view's fixed direction (axial: the one along z, and so on).
int fixedAxisOf(const VoxelAxes &axes, SliceView view);

// Extracts the slice of `values` (dims[0] x dims[1] x dims[2], i fastest) at `sliceIndex` along
// the view's fixed voxel axis (clamped to the grid).
Slice extractSlice(const float *values, const int dims[3], const double voxelMm[3], const VoxelAxes &axes,
                   SliceView view, int sliceIndex);

// The column and row at which a voxel appears in a slice of this view (its index on the fixed
// axis is ignored).
void pixelOfVoxel(const Slice &slice, const int dims[3], const VoxelAxes &axes, const int voxel[3], int &column,
                  int &row);

}  // namespace runner
