// A 4D series too large to hold (the subjects' maps of a cohort, or the group model's residuals):
// read a volume at a time for what the group map needs, then copied once into a scratch file laid
// out a slab of region voxels at a time, every volume's values of a slab side by side, so that
// each pass of the sign flips reads the slab it needs in one piece. Memory then grows with one
// volume and one slab, not with the volumes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "NiftiIntake.h"
#include "SignFlipStream.h"

namespace runner {

// What one pass over a series finds: the voxels whose value is not finite in some volume (they
// read 0 in every volume, as a series held whole reads them), the voxels with a value not 0 in
// some volume, and (when asked) the one-sample t of every voxel.
struct SeriesScan {
  std::string path;
  int volumes = 0;
  long voxels = 0;                       // of the whole grid
  std::vector<unsigned char> nonFinite;  // 1 where some volume's value is not finite
  std::vector<unsigned char> nonZero;    // 1 where some volume's value is finite and not 0 (and none is not finite)
  long nonFiniteVoxels = 0;
  std::vector<float> t;  // with groupT: the one-sample t, 0 where nonZero is 0
};

// One pass over `path`, judged against the grid of `geometry` as every series is. The t is the one
// a series held whole gives (the sum and the sum of squares of each voxel in double, in volume
// order; t = S sqrt(n - 1) / sqrt(n Q - S^2) rounded to float). Holds one volume and, with
// groupT, 16 bytes a voxel. False with a message naming the file.
bool scanSeries(const std::string &path, const MapImage &geometry, bool groupT, SeriesScan &scan, std::string &error);

// The series' values at the region's voxels, on disk in slabs of the region's flat order.
class SeriesSlabs final : public engine::SignFlipSlabReader {
 public:
  SeriesSlabs() = default;
  ~SeriesSlabs() override;
  SeriesSlabs(const SeriesSlabs &) = delete;
  SeriesSlabs &operator=(const SeriesSlabs &) = delete;

  // Copies the values of `scan`'s series at the voxels `flat` (grid indices, increasing) into a
  // scratch file in `folder`, removed from the folder at once (it goes when the process ends,
  // however it ends), slabVoxels voxels a slab; the voxels scan.nonFinite marks read 0. Needs
  // 4 bytes a value on disk (refused, naming the room needed, where the folder has not as much
  // free) and one volume and 4 bytes a region voxel in memory. False with a message.
  bool create(const SeriesScan &scan, const MapImage &geometry, const std::vector<long> &flat, long slabVoxels,
              const std::string &folder, std::string &error);

  long slabVoxels() const { return slabVoxels_; }
  long regionVoxels() const { return voxels_; }
  // A slab of the layout create made (first a multiple of slabVoxels, count the slab's length).
  // Throws std::runtime_error naming the scratch file when the read fails.
  void read(long first, long count, float out[]) override;

 private:
  int fd_ = -1;
  std::string where_;
  int volumes_ = 0;
  long voxels_ = 0, slabVoxels_ = 0;
};

// The folder for scratch files: $TMPDIR when set and not empty, else /tmp.
std::string scratchFolder();

}  // namespace runner
