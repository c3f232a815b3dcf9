// The voxel grid every engine routine works on: three extents, x fastest in flat order, and an
// optional region (one byte per voxel, non-zero inside).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine {

struct Grid {
  int dims[3] = {0, 0, 0};

  long voxels() const { return static_cast<long>(dims[0]) * dims[1] * dims[2]; }
  long index(int x, int y, int z) const {
    return x + static_cast<long>(dims[0]) * (y + static_cast<long>(dims[1]) * z);
  }
};

// A region of the grid: empty means the whole box, else one byte per voxel, non-zero inside.
using Region = std::vector<std::uint8_t>;

inline bool inside(const Region &region, long voxel) {
  return region.empty() || region[static_cast<std::size_t>(voxel)] != 0;
}

}  // namespace engine
