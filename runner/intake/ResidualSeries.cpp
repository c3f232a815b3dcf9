/*
 * Judges a 4D series of residuals from its header alone against a map, then streams its volumes to
 * a callback. The judging step fills a ResidualSeries once every check has passed; the reading
 * step takes that record, repeats the header checks and compares the shape before it opens the
 * stream. Judging must therefore come first, after which a consumer can make as many passes as it
 * needs, since each pass opens its own stream.
 */
#include "ResidualSeries.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "AnalysisRegion.h"
#include "NiftiLayout.h"

namespace runner {
namespace {

std::string quoted(const std::string &path) { return "'" + path + "'"; }

std::string megabytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f MB", bytes / 1e6);
  return text;
}

// The process's address space in use now (from /proc/self/statm), or 0 where it cannot be read.
double addressSpaceInUse() {
  // The first number in statm is the total virtual size, counted in pages, hence the page size
  // below.
  std::ifstream statm("/proc/self/statm");
  double pages = 0;
  if (!(statm >> pages)) return 0;
  return pages * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// The bytes this process may still allocate under its limits (ulimit -v, ulimit -d), or a negative
// number when neither limit is set.
double allocatableBytes() {
  double most = -1;
  const double inUse = addressSpaceInUse();
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    struct rlimit limit;
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) continue;
    const double left = static_cast<double>(limit.rlim_cur) - inUse;
    // The tighter limit wins. With 1 GB in use and limits of 4 GB and 3 GB, 3 GB and then 2 GB are
    // left, and 2 GB is returned. An exhausted limit gives 0, because a negative result would read
    // as no limit at all.
    if (most < 0 || left < most) most = left > 0 ? left : 0;
  }
  return most;
}

}  // namespace

bool judgeResidualSeries(const std::string &path, const MapImage &map, std::size_t consumerBytesPerVoxel,
                         ResidualSeries &series, std::string &error, std::size_t consumerBytesPerValue) {
  // Cleared first, so a refusal leaves an empty series and not one from an earlier call.
  series = ResidualSeries{};
  ImageLayout layout;
  RunFailure failure;
  if (!judgeHeader(path, "the analysis", layout, failure)) {
    error = failure.message;
    return false;
  }
  if (layout.dims[0] != map.dims[0] || layout.dims[1] != map.dims[1] || layout.dims[2] != map.dims[2]) {
    char text[160];
    std::snprintf(text, sizeof text, ": a series of %d x %d x %d voxels for a map of %d x %d x %d", layout.dims[0],
                  layout.dims[1], layout.dims[2], map.dims[0], map.dims[1], map.dims[2]);
    error = quoted(path) + text;
    return false;
  }
  if (layout.volumes < 2) {
    error = "the residuals hold a single volume; their smoothness needs a series of volumes (a 4D file)";
    return false;
  }
  MapImage facts;
  if (!takeHeaderFacts(layout, facts, failure)) {
    error = failure.message;
    return false;
  }
  const double distance = affineDistanceMm(map.voxelToMm, facts.voxelToMm, map.dims);
  // Written as a negated <= so that a NaN distance is refused too.
  if (!(distance <= kResidualAffineToleranceMm)) {
    char text[320];
    std::snprintf(text, sizeof text,
                  ": its voxels (%g x %g x %g mm) lie up to %.3g mm from the map's (%g x %g x %g mm): the residuals "
                  "belong on the map's grid; give the residuals of the model that made the map",
                  facts.voxelMm[0], facts.voxelMm[1], facts.voxelMm[2], distance, map.voxelMm[0], map.voxelMm[1],
                  map.voxelMm[2]);
    error = quoted(path) + text;
    return false;
  }
  if (!judgeVoxelData(layout, failure)) {
    error = failure.message;
    return false;
  }
  const double voxels = static_cast<double>(layout.dims[0]) * layout.dims[1] * layout.dims[2];
  // For 500,000 voxels of 2 stored bytes, 18 consumer bytes a voxel and none a value: 500,000 x
  // (18 + 4) + 1,000,000 = 12 MB, whatever the number of volumes. The products are taken in
  // double, so a huge header cannot overflow them.
  const double needed = voxels * static_cast<double>(consumerBytesPerVoxel + sizeof(float)) +
                        voxels * layout.volumes * static_cast<double>(consumerBytesPerValue) +
                        static_cast<double>(layout.volumeBytes);
  const double allowed = allocatableBytes();
  if (allowed >= 0 && needed > allowed) {
    error = quoted(path) + ": reading its " + std::to_string(layout.volumes) + " volumes needs about " +
            megabytes(needed) + " of memory, more than this process may still allocate (" + megabytes(allowed) +
            " under its limits, ulimit -v or -d)";
    return false;
  }
  series.path = path;
  for (int a = 0; a < 3; a++) series.dims[a] = layout.dims[a];
  series.volumes = layout.volumes;
  series.volumeBytes = layout.volumeBytes;
  series.compressed = layout.compressed;
  return true;
}

bool readResidualVolumes(const ResidualSeries &series, const ResidualVolumeSink &onVolume, std::string &error) {
  // The file is judged again: what is read must be what was judged.
  ImageLayout layout;
  RunFailure failure;
  if (!judgeHeader(series.path, "the analysis", layout, failure) || !judgeVoxelData(layout, failure)) {
    error = failure.message;
    return false;
  }
  // Consumers size their arrays from the judged series, so another shape here would send them past
  // their ends.
  if (layout.volumes != series.volumes || layout.volumeBytes != series.volumeBytes ||
      layout.dims[0] != series.dims[0] || layout.dims[1] != series.dims[1] || layout.dims[2] != series.dims[2]) {
    error = quoted(series.path) + ": the file changed while it was read";
    return false;
  }
  VolumeStream stream;
  if (!stream.open(layout, 0, error)) return false;
  std::vector<float> values;
  for (int v = 0; v < layout.volumes; v++) {
    // A failure can come after some volumes were handed on; the caller must then drop what it has
    // gathered.
    if (!stream.next(values, error, true)) return false;
    // The buffer is reused for the next volume, so the callback must copy what it wants to keep.
    onVolume(v, values.data());
  }
  return true;
}

}  // namespace runner
