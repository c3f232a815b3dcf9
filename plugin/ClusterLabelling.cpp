// The fast labelling: the partition of the seed-and-merge procedure (nclu3DReference) in time
// near linear in the supra-threshold voxels, with storage proportional to them.
//
// What the procedure computes, seen as a graph. Voxel j becomes a seed exactly when no earlier
// seed has found it among its neighbours; a seed labels every unlabelled neighbour with its own
// label and takes over the whole label of every labelled one. Label names never matter to the
// result (the tally only counts members per label), so the final labels are the components of
// the graph whose edges join each seed to each of its neighbours: a union-find over those edges,
// with a "found by a seed" flag deciding who is a seed. Only seeds' neighbourhoods are searched,
// which is why this is not the full connected-component partition.
//
// Neighbours. The procedure compares the float images of the coordinates with the float
// constants c - 1, c, c + 1. While every supra-threshold coordinate lies within +-(2^24 - 1)
// those images and constants are the exact integers, and the neighbours of a seed are the voxels
// whose three coordinates differ from its own by at most 1: found by forward cursors when the
// voxels come in raster order, else by 27 look-ups in a hash of the coordinate cells. Beyond
// that range (never met by a volume of this system) the images round, constants may coincide and
// a voxel may be counted twice in one candidate list: such coordinates go to the list-based
// procedure itself.
//
// Indices and labels are plain ints here. The procedure compares their float images, which are
// exact up to 2^24 supra-threshold voxels (every volume of up to 256^3 voxels); beyond that this
// labelling keeps exact integers.
#include "ClusterLabelling.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "ranged_arrays.h"

namespace {

constexpr int kExactCoordinateLimit = (1 << 24) - 1;  // float images of larger ints may round
constexpr int kEmpty = -1;
constexpr int kAxes = 3;
constexpr long kMinTableSize = 16;
constexpr int kInitialListCapacity = 1024;
constexpr long long kMaxRasterCells = 1LL << 62;

// Union-find over 0..m-1 with union by size and path halving.
struct Partition {
  RangedVector<int> parent;
  RangedVector<int> size;
  int m;

  explicit Partition(int count) : parent(0, count - 1), size(0, count - 1), m(count) {
    for (int k = 0; k < m; k++) {
      parent[k] = k;
      size[k] = 1;
    }
  }

  int find(int k) {
    while (parent[k] != k) {
      parent[k] = parent[parent[k]];
      k = parent[k];
    }
    return k;
  }
  void join(int a, int b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    if (size[a] < size[b]) {
      const int t = a;
      a = b;
      b = t;
    }
    parent[b] = a;
    size[a] += size[b];
  }
};

long tableSizeFor(int m) {
  long size = kMinTableSize;
  while (size < 2L * m) size *= 2;
  return size;
}

std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 29;
  h *= 0x94D049BB133111EBULL;
  h ^= h >> 32;
  return h;
}

std::uint64_t cellHash(int x, int y, int z) {
  const std::uint64_t h = static_cast<std::uint32_t>(x) * 0x9E3779B97F4A7C15ULL ^
                          static_cast<std::uint32_t>(y) * 0xC2B2AE3D27D4EB4FULL ^
                          static_cast<std::uint32_t>(z) * 0x165667B19E3779F9ULL;
  return mix(h);
}

// Open-addressing hash of the occupied coordinate cells; each cell heads a chain of the voxels
// that share its coordinates. A slot keeps the cell and its chain head together (one cache line
// per probe); it lives in an int vector, four ints per slot.
struct CellTable {
  static constexpr int kSlotInts = 4;  // x, y, z, head
  long capacity;
  long mask;
  RangedVector<int> slots;
  RangedVector<int> next;  // per voxel: the next voxel of the same cell
  int m;

  CellTable(const int *x, const int *y, const int *z, int count)
      : capacity(tableSizeFor(count)),
        mask(capacity - 1),
        slots(0, capacity * kSlotInts - 1),
        next(0, count - 1),
        m(count) {
    for (long s = 0; s < capacity; s++) slots[s * kSlotInts + 3] = kEmpty;
    for (int k = 0; k < m; k++) {
      int *cell = slots.get() + slot(x[k], y[k], z[k]) * kSlotInts;
      if (cell[3] == kEmpty) {
        cell[0] = x[k];
        cell[1] = y[k];
        cell[2] = z[k];
      }
      next[k] = cell[3];
      cell[3] = k;
    }
  }

  // The slot of the cell, or the empty slot where it would go.
  long slot(int x, int y, int z) const {
    long s = static_cast<long>(cellHash(x, y, z) & static_cast<std::uint64_t>(mask));
    for (;;) {
      const int *cell = slots.get() + s * kSlotInts;
      if (cell[3] == kEmpty || (cell[0] == x && cell[1] == y && cell[2] == z)) return s;
      s = (s + 1) & mask;
    }
  }
  int first(int x, int y, int z) const { return slots[slot(x, y, z) * kSlotInts + 3]; }
};

// Integer coordinates within the exact range: neighbours are the 26-neighbourhood and the voxel's
// own cell.
void seedAndMergeHashed(const int *x, const int *y, const int *z, int m, Partition &partition) {
  CellTable cells(x, y, z, m);
  RangedVector<unsigned char> found(0, m - 1);
  std::memset(found.get(), 0, static_cast<size_t>(m));
  for (int j = 0; j < m; j++) {
    if (found[j]) continue;  // found by an earlier seed: never a seed itself
    found[j] = 1;
    for (int dx = -1; dx <= 1; dx++)
      for (int dy = -1; dy <= 1; dy++)
        for (int dz = -1; dz <= 1; dz++)
          for (int k = cells.first(x[j] + dx, y[j] + dy, z[j] + dz); k != kEmpty; k = cells.next[k]) {
            found[k] = 1;
            partition.join(j, k);
          }
  }
}

// Raster keys: with the bounding box widened by one cell on every side, key = (z' * height + y')
// * width + x' orders the cells as the raster does (z, then y, then x), and the neighbouring cell
// (x + dx, y + dy, z + dz) has the key key + (dz * height + dy) * width + dx.
struct RasterKeys {
  long long width = 0, height = 0;
  RangedVector<unsigned long> key;  // below 2^62
  int m = 0;

  // False (and no keys) when the widened box has 2^62 cells or more.
  bool build(const int *x, const int *y, const int *z, int count) {
    int lo[kAxes] = {x[0], y[0], z[0]}, hi[kAxes] = {x[0], y[0], z[0]};
    for (int k = 1; k < count; k++) {
      const int c[kAxes] = {x[k], y[k], z[k]};
      for (int a = 0; a < kAxes; a++) {
        if (c[a] < lo[a]) lo[a] = c[a];
        if (c[a] > hi[a]) hi[a] = c[a];
      }
    }
    long long cells = 1;
    long long extent[kAxes];
    for (int a = 0; a < kAxes; a++) {
      extent[a] = static_cast<long long>(hi[a]) - lo[a] + 3;
      if (cells > kMaxRasterCells / extent[a]) return false;
      cells *= extent[a];
    }
    width = extent[0];
    height = extent[1];
    m = count;
    key = RangedVector<unsigned long>(0, count - 1);
    for (int k = 0; k < count; k++)
      key[k] = static_cast<unsigned long>(
          ((static_cast<long long>(z[k]) - lo[2] + 1) * height + (static_cast<long long>(y[k]) - lo[1] + 1)) * width +
          (static_cast<long long>(x[k]) - lo[0] + 1));
    return true;
  }
  bool ascending() const {
    for (int k = 1; k < m; k++)
      if (key[k] < key[k - 1]) return false;
    return true;
  }
};

// Voxels in raster order (as the run lists them; equal coordinates side by side): the neighbours
// of a seed lie in nine runs of keys (one per y and z offset, x - 1 .. x + 1), and as the seeds
// advance so does the start of every run, so nine cursors that only move forward find them all.
void seedAndMergeRaster(const RasterKeys &keys, int m, Partition &partition) {
  constexpr int kRuns = 9;
  int cursor[kRuns] = {};
  long long offset[kRuns];
  for (int dz = -1, run = 0; dz <= 1; dz++)
    for (int dy = -1; dy <= 1; dy++) offset[run++] = (dz * keys.height + dy) * keys.width;
  const unsigned long *key = keys.key.get();
  RangedVector<unsigned char> found(0, m - 1);
  std::memset(found.get(), 0, static_cast<size_t>(m));
  for (int j = 0; j < m; j++) {
    if (found[j]) continue;  // found by an earlier seed: never a seed itself
    found[j] = 1;
    for (int run = 0; run < kRuns; run++) {
      // Keys of the widened box: the run's first key is at least 0.
      const unsigned long first = static_cast<unsigned long>(static_cast<long long>(key[j]) + offset[run] - 1);
      const unsigned long last = first + 2;
      int p = cursor[run];
      while (p < m && key[p] < first) p++;
      cursor[run] = p;
      for (int k = p; k < m && key[k] <= last; k++) {
        found[k] = 1;
        partition.join(j, k);
      }
    }
  }
}

}  // namespace

int nclu3DOfList(const int supra[], int m, int **coords, int minClusterSize, int supraSizes[]) {
  if (m <= 0) return 0;
  RangedVector<int> x(0, m - 1), y(0, m - 1), z(0, m - 1);
  bool exact = true;
  for (int k = 0; k < m; k++) {
    const int *row = coords[supra[k]];
    x[k] = row[0];
    y[k] = row[1];
    z[k] = row[2];
    for (int v : {x[k], y[k], z[k]}) exact &= v >= -kExactCoordinateLimit && v <= kExactCoordinateLimit;
  }
  if (!exact) return -1;

  int clusters = 0;
  Partition partition(m);
  RasterKeys keys;
  if (keys.build(x.get(), y.get(), z.get(), m) && keys.ascending())
    seedAndMergeRaster(keys, m, partition);
  else
    seedAndMergeHashed(x.get(), y.get(), z.get(), m, partition);
  for (int k = 0; k < m; k++) {
    const int c = partition.size[partition.find(k)];
    supraSizes[k] = c < minClusterSize ? 0 : c;
    if (c >= minClusterSize && partition.parent[k] == k) clusters++;
  }
  return clusters;
}

int nclu3D(float values[], int **coords, int n, float threshold, int minClusterSize, int sizes[]) {
  // One pass clears the output and lists the supra-threshold voxels; the list grows by doubling,
  // so it stays proportional to their number.
  int capacity = kInitialListCapacity;
  RangedVector<int> supra(0, capacity - 1);
  int m = 0;
  for (int i = 0; i < n; i++) {
    sizes[i] = 0;
    if (!(values[i] > threshold)) continue;
    if (m == capacity) {
      const int larger = capacity > INT_MAX / 2 ? INT_MAX : 2 * capacity;
      RangedVector<int> grown(0, larger - 1);
      std::memcpy(grown.get(), supra.get(), sizeof(int) * static_cast<size_t>(m));
      supra = std::move(grown);
      capacity = larger;
    }
    supra[m++] = i;
  }
  if (m == 0) return 0;

  RangedVector<int> supraSizes(0, m - 1);
  const int clusters = nclu3DOfList(supra.get(), m, coords, minClusterSize, supraSizes.get());
  if (clusters < 0) return nclu3DReference(values, coords, n, threshold, minClusterSize, sizes);
  for (int k = 0; k < m; k++)
    if (supraSizes[k] > 0) sizes[supra[k]] = supraSizes[k];
  return clusters;
}
