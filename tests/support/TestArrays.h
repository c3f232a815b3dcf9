// The tests' owners of index-ranged float arrays, built on the toolkit's owners
// (ranged_arrays.h): vectors filled from a list, matrices filled row by row, and volumes addressed
// [x][y][z] from 0. get() or data() hands the raw handle to the routine under test.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <vector>

#include "ranged_arrays.h"

namespace testsupport {

class Vector : public RangedVector<float> {
 public:
  Vector(long lo, long hi) : RangedVector<float>(lo, hi) {}
  // [1..n], holding the values in order.
  Vector(std::initializer_list<float> values) : RangedVector<float>(1, static_cast<long>(values.size())) {
    long i = 1;
    for (float value : values) (*this)[i++] = value;
  }
  // Sets the elements from lo on to the values in order.
  void fill(const std::vector<float> &values) {
    for (std::size_t k = 0; k < values.size(); k++) (*this)[lo() + static_cast<long>(k)] = values[k];
  }
};

class Matrix : public RangedMatrix<float> {
 public:
  Matrix(long rlo, long rhi, long clo, long chi) : RangedMatrix<float>(rlo, rhi, clo, chi) {}
  // Sets the elements from the first row and column on to a row-major list.
  void fill(const std::vector<float> &values) {
    const long columns = colHi() - colLo() + 1;
    for (std::size_t k = 0; k < values.size(); k++) {
      const long at = static_cast<long>(k);
      (*this)[rowLo() + at / columns][colLo() + at % columns] = values[k];
    }
  }
};

// A float volume of nx x ny x nz voxels, [0..nx-1][0..ny-1][0..nz-1], last index fastest.
class Volume {
 public:
  Volume(int nx, int ny, int nz) : Volume(nx, ny, nz, 0) {}
  // As the run holds its volumes: one more entry on every axis, [0..nx][0..ny][0..nz].
  static Volume withSpareEntry(int nx, int ny, int nz) { return Volume(nx, ny, nz, 1); }

  float ***data() const { return t_.get(); }
  float &at(int x, int y, int z) const { return t_[x][y][z]; }
  // The whole block, spare entries included, and its length.
  float *flat() const { return t_.flat(); }
  long count() const { return t_.count(); }
  int nx() const { return nx_; }
  int ny() const { return ny_; }
  int nz() const { return nz_; }
  // Sets every voxel of the extent to value(x, y, z).
  template <typename F>
  void fill(F value) {
    for (int z = 0; z < nz_; z++)
      for (int y = 0; y < ny_; y++)
        for (int x = 0; x < nx_; x++) t_[x][y][z] = value(x, y, z);
  }

 private:
  Volume(int nx, int ny, int nz, int spare)
      : t_(0, nx - 1 + spare, 0, ny - 1 + spare, 0, nz - 1 + spare), nx_(nx), ny_(ny), nz_(nz) {}
  RangedTensor<float> t_;
  int nx_, ny_, nz_;
};

// The labelling's coordinate matrix: rows 0..n-1 of x, y, z (columns 0..2) for the points in order;
// one row is made even for no points, as the toolkit cannot make an empty range.
inline RangedMatrix<int> coordinateRows(const std::vector<std::array<int, 3>> &points) {
  const long n = static_cast<long>(points.size());
  RangedMatrix<int> coords(0, n > 0 ? n - 1 : 0, 0, 2);
  for (long i = 0; i < n; i++)
    for (int c = 0; c < 3; c++) coords[i][c] = points[static_cast<std::size_t>(i)][c];
  return coords;
}

}  // namespace testsupport
