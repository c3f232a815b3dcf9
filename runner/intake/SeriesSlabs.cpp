/*
 * Turns a series stored volume by volume into a scratch file stored slab by slab, so that all
 * volumes of a few region voxels can be read in one piece. A first pass, scanSeries, marks the
 * voxels and can compute their t; create needs that scan for its second pass, which writes the
 * slabs; read then accepts just the slabs of the layout create fixed. The open descriptor is what
 * keeps the unlinked scratch file alive, and the object owns it until it is destroyed or create is
 * called again.
 */
#include "SeriesSlabs.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "ResidualSeries.h"

namespace runner {
namespace {

std::string quoted(const std::string &path) { return "'" + path + "'"; }

std::string gigabytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f GB", bytes / 1e9);
  return text;
}

// Writes all of `bytes` at `offset`; false with errno set.
bool writeAll(int fd, const void *bytes, std::size_t size, off_t offset) {
  const char *from = static_cast<const char *>(bytes);
  while (size > 0) {
    // A write may take fewer bytes than asked, so the loop goes on from where the last one
    // stopped.
    const ssize_t done = ::pwrite(fd, from, size, offset);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      // A write of 0 bytes sets no errno; EIO gives the caller's message a cause.
      if (done == 0) errno = EIO;
      return false;
    }
    from += done;
    size -= static_cast<std::size_t>(done);
    offset += done;
  }
  return true;
}

}  // namespace

std::string scratchFolder() {
  const char *folder = std::getenv("TMPDIR");
  return folder != nullptr && folder[0] != '\0' ? folder : "/tmp";
}

bool scanSeries(const std::string &path, const MapImage &geometry, bool groupT, SeriesScan &scan, std::string &error) {
  scan = SeriesScan{};
  scan.path = path;
  ResidualSeries series;
  // The two marks take 2 bytes a voxel, and the two sums in double 16 more with groupT. The t map
  // is made after the pass, when the reader's own float volume has been released.
  if (!judgeResidualSeries(path, geometry, groupT ? 18 : 2, series, error)) return false;
  scan.volumes = series.volumes;
  scan.voxels = static_cast<long>(geometry.dims[0]) * geometry.dims[1] * geometry.dims[2];
  const auto voxels = static_cast<std::size_t>(scan.voxels);
  scan.nonFinite.assign(voxels, 0);
  scan.nonZero.assign(voxels, 0);
  std::vector<double> sums, squares;
  if (groupT) {
    sums.assign(voxels, 0.0);
    squares.assign(voxels, 0.0);
  }
  const bool read = readResidualVolumes(
      series,
      [&](int, const float *values) {
        for (std::size_t v = 0; v < voxels; v++) {
          const float x = values[v];
          if (!std::isfinite(x)) {
            // The value stays out of the sums, and the mark takes the whole voxel out once the
            // pass is over.
            scan.nonFinite[v] = 1;
            continue;
          }
          if (x != 0.0f) scan.nonZero[v] = 1;
          if (groupT) {
            const double value = x;
            sums[v] += value;
            squares[v] += value * value;
          }
        }
      },
      error);
  if (!read) return false;
  for (std::size_t v = 0; v < voxels; v++)
    if (scan.nonFinite[v]) {
      scan.nonFiniteVoxels++;
      // Cleared after the pass because a voxel may have finite values in volumes before or after
      // the one that is not finite. The t below then stays 0 for it.
      scan.nonZero[v] = 0;
    }
  if (groupT) {
    // As a series held whole gives it (PermutationNull.h's oneSampleT): the engine's own form.
    const double n = scan.volumes;
    scan.t.assign(voxels, 0.0f);
    for (std::size_t v = 0; v < voxels; v++) {
      if (!scan.nonZero[v]) continue;
      // For the values 1, 2, 3: n = 3, S = 6, Q = 14, so d = 42 - 36 = 6 and t = 6 x sqrt(2) /
      // sqrt(6) = 3.46. A voxel with the same value in every volume, such as 2, 2, 2, has d = 36 -
      // 36 = 0 and keeps t = 0.
      const double d = n * squares[v] - sums[v] * sums[v];
      if (d > 0) scan.t[v] = static_cast<float>(sums[v] * std::sqrt(n - 1.0) / std::sqrt(d));
    }
  }
  return true;
}

SeriesSlabs::~SeriesSlabs() {
  if (fd_ >= 0) ::close(fd_);
}

bool SeriesSlabs::create(const SeriesScan &scan, const MapImage &geometry, const std::vector<long> &flat,
                         long slabVoxels, const std::string &folder, std::string &error) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  volumes_ = scan.volumes;
  voxels_ = static_cast<long>(flat.size());
  // Kept between 1 and the region's size: for 1000 voxels, a request of 5000 becomes 1000. An
  // empty region still gets 1, since read divides by it.
  slabVoxels_ = std::max(1L, std::min(slabVoxels, std::max(voxels_, 1L)));
  const double bytes = 4.0 * volumes_ * static_cast<double>(voxels_);
  struct statvfs room;
  // A folder whose free space cannot be asked for is not refused; a lack of room then shows up as
  // a failed write.
  if (::statvfs(folder.c_str(), &room) == 0) {
    const double free = static_cast<double>(room.f_bavail) * static_cast<double>(room.f_frsize);
    if (free < bytes) {
      error = "the scratch folder " + quoted(folder) + " has " + gigabytes(free) + " free; the " +
              std::to_string(volumes_) + " volumes' region voxels need " + gigabytes(bytes) +
              " there (set TMPDIR to a folder with room, or raise --memory)";
      return false;
    }
  }
  std::string pattern = (folder == "/" ? folder : folder + "/") + "orvalis-slabs-XXXXXX";
  // mkstemp writes the chosen name over the X's, so it needs a writable buffer that ends in a NUL.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fd_ = ::mkstemp(name.data());
  if (fd_ < 0) {
    error = "a scratch file cannot be made in " + quoted(folder) + " (" + std::strerror(errno) +
            "); set TMPDIR to a folder this process may write";
    return false;
  }
  where_ = name.data();
  ::unlink(where_.c_str());  // gone from the folder now; the space is given back when it is closed
  (void)::fcntl(fd_, F_SETFD, FD_CLOEXEC);

  ResidualSeries series;
  if (!judgeResidualSeries(scan.path, geometry, 0, series, error, 0)) return false;
  // The offsets below are computed from the scan's number of volumes.
  if (series.volumes != scan.volumes) {
    error = quoted(scan.path) + ": the file changed while it was read";
    return false;
  }
  std::vector<float> region(static_cast<std::size_t>(voxels_));
  bool written = true;
  int failure = 0;
  const bool read = readResidualVolumes(
      series,
      [&](int volume, const float *values) {
        // The callback has no way to stop the pass, so after a failed write it lets the remaining
        // volumes go by.
        if (!written) return;
        for (long j = 0; j < voxels_; j++) {
          const long v = flat[static_cast<std::size_t>(j)];
          region[static_cast<std::size_t>(j)] = scan.nonFinite[static_cast<std::size_t>(v)] ? 0.0f : values[v];
        }
        for (long j0 = 0; j0 < voxels_ && written; j0 += slabVoxels_) {
          const long length = std::min(slabVoxels_, voxels_ - j0);
          // With 10 voxels, slabs of 4 and 5 volumes, the last slab starts at voxel 8 and is 2
          // long. Its volume 3 goes to byte (8 x 5 + 3 x 2) x 4 = 184, inside the slab's bytes 160
          // to 199.
          const off_t at = (static_cast<off_t>(j0) * volumes_ + static_cast<off_t>(volume) * length) * 4;
          written = writeAll(fd_, region.data() + j0, static_cast<std::size_t>(length) * 4, at);
          // Saved at once, as later calls may change errno before the message is made.
          if (!written) failure = errno;
        }
      },
      error);
  if (!read) return false;
  if (!written) {
    error = "the scratch file for the slabs of " + quoted(scan.path) + " in " + quoted(folder) +
            " cannot be written (" + std::strerror(failure) + "; it needs " + gigabytes(bytes) +
            "): set TMPDIR to a folder with room";
    return false;
  }
  return true;
}

void SeriesSlabs::read(long first, long count, float out[]) {
  // The last slab may be shorter than the others, and count must match that. Any other range would
  // cut across the volumes' runs and return values of the wrong voxels.
  if (fd_ < 0 || slabVoxels_ <= 0 || first % slabVoxels_ != 0 || count != std::min(slabVoxels_, voxels_ - first))
    throw std::runtime_error("the scratch slabs were asked for voxels " + std::to_string(first) + " to " +
                             std::to_string(first + count) + ", not a slab of theirs");
  std::size_t size = static_cast<std::size_t>(count) * static_cast<std::size_t>(volumes_) * 4;
  // The slabs before this one hold `first` voxels in every volume: voxel 8 of 5 volumes starts at
  // byte 160, as create wrote it. `out` receives the slab's values volume after volume.
  off_t offset = static_cast<off_t>(first) * volumes_ * 4;
  char *to = reinterpret_cast<char *>(out);
  while (size > 0) {
    const ssize_t done = ::pread(fd_, to, size, offset);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0)
      throw std::runtime_error("the scratch file " + quoted(where_) + " of the subjects' slabs cannot be read (" +
                               (done == 0 ? std::string("it ends early") : std::string(std::strerror(errno))) + ")");
    to += done;
    size -= static_cast<std::size_t>(done);
    offset += done;
  }
}

}  // namespace runner
