// The sweep. Voxels are taken in decreasing order of their level (the value itself, exactly, or its
// step floor(value / dh)); W(level) is the integral of h^H dh from 0 up to the level (exact:
// h^(H+1) / (H+1); stepped: the sum of (i dh)^H dh for i = 1 .. step). A cluster that formed at
// level a and changes (grows or merges) at level b < a held its size over (b, a], so each of its
// voxels gains size^E (W(a) - W(b)). Rather than visiting the voxels, that gain goes to the root of
// the cluster's union-find tree: a voxel's TFCE is the sum of the offsets on its path to the root.
// Hanging root c under root p subtracts p's offset from c's, so c's members keep their sums; path
// halving adds the skipped parent's offset to the child's; at the end every root settles down to
// level 0 and one pass resolves every path.
#include "Tfce.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace engine {

namespace {

// Step levels beyond this many would need a table of their weights larger than the map.
constexpr double kStepLevelsMax = 16777216.0;
constexpr int kWholeHeightMax = 7;

bool wholeHeight(double height) { return height == std::floor(height) && height <= kWholeHeightMax; }

// x^power for a whole power, by products from the left (1 for power 0).
double wholePower(double x, int power) {
  double result = 1.0;
  for (int i = 0; i < power; i++) result = i == 0 ? x : result * x;
  return result;
}

std::uint32_t floatBits(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Stable least-significant-digit radix sort of items by their high 32 bits, in three passes of
// 11, 11 and 10 bits; a pass whose digit is the same for every item is skipped.
void sortByHighWord(std::vector<std::uint64_t> &items, std::vector<std::uint64_t> &spare) {
  const std::size_t count = items.size();
  spare.resize(count);
  std::vector<std::size_t> start(2049);
  for (int shift = 32; shift < 64; shift += 11) {
    const int bits = shift + 11 <= 64 ? 11 : 64 - shift;
    const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
    const std::size_t buckets = std::size_t{1} << bits;
    std::fill(start.begin(), start.begin() + static_cast<long>(buckets) + 1, 0);
    for (const std::uint64_t item : items) start[((item >> shift) & mask) + 1]++;
    bool single = false;
    for (std::size_t b = 1; b <= buckets; b++) single = single || start[b] == count;
    if (single) continue;
    for (std::size_t b = 1; b <= buckets; b++) start[b] += start[b - 1];
    for (const std::uint64_t item : items) spare[start[(item >> shift) & mask]++] = item;
    items.swap(spare);
  }
}

}  // namespace

void checkTfceOptions(const TfceOptions &options) {
  if (!(std::isfinite(options.extent) && options.extent > 0))
    throw std::invalid_argument("TFCE extent exponent E " + std::to_string(options.extent) + " is not above 0");
  if (!(std::isfinite(options.height) && options.height >= 0))
    throw std::invalid_argument("TFCE height exponent H " + std::to_string(options.height) + " is below 0");
  if (!(std::isfinite(options.step) && options.step >= 0))
    throw std::invalid_argument("TFCE step dh " + std::to_string(options.step) + " is below 0");
}

TfceSweep::TfceSweep(const Grid &grid, Connectivity connectivity, const TfceOptions &options)
    : options_(options),
      padded_(grid),
      neighbours_(padded_.neighbours(connectivity, false)),
      slot_(static_cast<std::size_t>(padded_.voxels()), -1) {
  checkTfceOptions(options);
  stepWeights_.push_back(0.0);
}

double TfceSweep::extentPower(long size) {
  if (options_.extent == 0.5) return std::sqrt(static_cast<double>(size));
  if (options_.extent == 1.0) return static_cast<double>(size);
  while (static_cast<long>(extentPowers_.size()) <= size)
    extentPowers_.push_back(std::pow(static_cast<double>(extentPowers_.size()), options_.extent));
  return extentPowers_[static_cast<std::size_t>(size)];
}

double TfceSweep::levelWeight(std::uint32_t key) {
  const double height = options_.height;
  if (options_.step == 0) {
    const std::uint32_t bits = ~key;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    const double h = value;
    const double power = wholeHeight(height) ? wholePower(h, static_cast<int>(height) + 1) : std::pow(h, height + 1);
    return power / (height + 1);
  }
  const std::uint32_t steps = ~key;
  if (steps > kStepLevelsMax)
    throw std::invalid_argument("TFCE step dh " + std::to_string(options_.step) +
                                " is too small for the map: a value needs more than 16777216 steps");
  while (stepWeights_.size() <= steps) {
    const double at = static_cast<double>(stepWeights_.size()) * options_.step;
    const double power = wholeHeight(height) ? wholePower(at, static_cast<int>(height)) : std::pow(at, height);
    stepWeights_.push_back(stepWeights_.back() + power * options_.step);
  }
  return stepWeights_[steps];
}

int TfceSweep::rootOf(int node) {
  while (parent_[node] != node) {
    const int up = parent_[node];
    if (parent_[up] == up) return up;
    offset_[node] += offset_[up];
    parent_[node] = parent_[up];
    node = parent_[node];
  }
  return node;
}

float TfceSweep::run(const std::int32_t voxels[], const float values[], long count, float out[]) {
  if (count > INT_MAX) throw std::invalid_argument("TFCE: " + std::to_string(count) + " voxels listed");
  if (out)
    for (long j = 0; j < count; j++) out[j] = 0.0f;
  // Sort keys: the complement of the level, so that ascending keys are descending levels; ties
  // keep list order.
  items_.clear();
  for (long j = 0; j < count; j++) {
    const float value = values[j];
    if (!(value > 0)) continue;
    std::uint32_t key;
    if (options_.step == 0) {
      key = ~floatBits(value);
    } else {
      const double level = std::floor(static_cast<double>(value) / options_.step);
      if (level < 1) continue;
      key = ~static_cast<std::uint32_t>(level > kStepLevelsMax ? kStepLevelsMax + 1 : level);
    }
    items_.push_back(static_cast<std::uint64_t>(key) << 32 | static_cast<std::uint32_t>(j));
  }
  const int nodes = static_cast<int>(items_.size());
  if (nodes == 0) return 0.0f;
  sortByHighWord(items_, spare_);

  // Each listed voxel's place in the sweep (-1: no part in it).
  rank_.assign(static_cast<std::size_t>(count), -1);
  for (int node = 0; node < nodes; node++) rank_[items_[static_cast<std::size_t>(node)] & 0xFFFFFFFFu] = node;
  // Each node's neighbours swept before it, in the neighbourhood's order, gathered in flat order
  // rather than in the sweep's: a voxel's neighbours lie in the same three planes, so the slot
  // map's lines are at hand, while the sweep visits the grid in no spatial order at all. Written
  // without branches (a neighbour's rank is compared, and the write kept or overwritten), as
  // which neighbours take part follows no pattern. Every neighbouring pair is kept once, by its
  // later node, so there are at most half a neighbourhood's edges per voxel.
  for (long j = 0; j < count; j++)
    if (rank_[static_cast<std::size_t>(j)] >= 0) slot_[static_cast<std::size_t>(voxels[j])] = static_cast<int>(j);
  rank_.push_back(INT_MAX);  // the rank of "no voxel", slot -1 read as the last entry
  const std::size_t perVoxel = neighbours_.size();
  edges_.resize(static_cast<std::size_t>(count) * (perVoxel / 2) + perVoxel + 1);
  edgeStart_.resize(static_cast<std::size_t>(count) + 1);
  long written = 0;
  const int *rankOf = rank_.data();
  const std::size_t none = static_cast<std::size_t>(count);
  for (long j = 0; j < count; j++) {
    edgeStart_[static_cast<std::size_t>(j)] = written;
    const int node = rankOf[j];
    if (node < 0) continue;
    const std::int32_t here = voxels[j];
    for (const std::int32_t step : neighbours_) {
      const std::int32_t at = here + step;
      const int other = slot_[static_cast<std::size_t>(at)];
      const int otherNode = rankOf[other < 0 ? none : static_cast<std::size_t>(other)];
      edges_[static_cast<std::size_t>(written)] = otherNode;
      written += otherNode < node;
    }
  }
  edgeStart_[static_cast<std::size_t>(count)] = written;
  rank_.pop_back();
  for (long j = 0; j < count; j++)
    if (rank_[static_cast<std::size_t>(j)] >= 0) slot_[static_cast<std::size_t>(voxels[j])] = -1;
  // The edges moved into sweep order, each node's block after the last: the sweep then reads them
  // in one stream, and its only scattered reads are the union-find's.
  sweepStart_.assign(static_cast<std::size_t>(nodes) + 1, 0);
  for (int node = 0; node < nodes; node++) {
    const std::size_t j = items_[static_cast<std::size_t>(node)] & 0xFFFFFFFFu;
    sweepStart_[static_cast<std::size_t>(node) + 1] =
        sweepStart_[static_cast<std::size_t>(node)] + edgeStart_[j + 1] - edgeStart_[j];
  }
  sweepEdges_.resize(static_cast<std::size_t>(written));
  for (int node = 0; node < nodes; node++) {
    const std::size_t j = items_[static_cast<std::size_t>(node)] & 0xFFFFFFFFu;
    int *to = sweepEdges_.data() + sweepStart_[static_cast<std::size_t>(node)];
    for (long e = edgeStart_[j]; e < edgeStart_[j + 1]; e++) *to++ = edges_[static_cast<std::size_t>(e)];
  }

  parent_.resize(static_cast<std::size_t>(nodes));
  size_.resize(static_cast<std::size_t>(nodes));
  offset_.resize(static_cast<std::size_t>(nodes));
  top_.resize(static_cast<std::size_t>(nodes));
  for (int node = 0; node < nodes; node++) {
    const std::uint64_t item = items_[static_cast<std::size_t>(node)];
    const double level = levelWeight(static_cast<std::uint32_t>(item >> 32));
    parent_[node] = node;
    size_[node] = 1;
    offset_[node] = 0;
    top_[node] = level;
    int b = node;  // the root of the node's cluster, kept as the node joins its neighbours'
    for (long e = sweepStart_[static_cast<std::size_t>(node)]; e < sweepStart_[static_cast<std::size_t>(node) + 1];
         e++) {
      const int a = rootOf(sweepEdges_[static_cast<std::size_t>(e)]);
      if (a == b) continue;
      // Both clusters end their current size at this level; the new root starts the next one.
      offset_[a] += extentPower(size_[a]) * (top_[a] - level);
      offset_[b] += extentPower(size_[b]) * (top_[b] - level);
      const bool aOver = size_[a] > size_[b] || (size_[a] == size_[b] && a < b);
      const int root = aOver ? a : b, child = aOver ? b : a;
      offset_[child] -= offset_[root];
      parent_[child] = root;
      size_[root] += size_[child];
      top_[root] = level;
      b = root;
    }
  }
  for (int node = 0; node < nodes; node++)
    if (parent_[node] == node) offset_[node] += extentPower(size_[node]) * top_[node];

  // Every path resolved: a node's sum is its offset plus those of its ancestors, each formed from
  // the root down, so in one order whatever node asks first.
  total_.resize(static_cast<std::size_t>(nodes));
  resolved_.assign(static_cast<std::size_t>(nodes), 0);
  for (int node = 0; node < nodes; node++) {
    walk_.clear();
    int at = node;
    while (!resolved_[at] && parent_[at] != at) {
      walk_.push_back(at);
      at = parent_[at];
    }
    if (!resolved_[at]) {
      total_[at] = offset_[at];
      resolved_[at] = 1;
    }
    double sum = total_[at];
    for (auto w = walk_.rbegin(); w != walk_.rend(); ++w) {
      sum += offset_[*w];
      total_[*w] = sum;
      resolved_[*w] = 1;
    }
  }
  float best = 0.0f;
  for (int node = 0; node < nodes; node++) {
    const float value = static_cast<float>(total_[node]);
    if (out) out[items_[static_cast<std::size_t>(node)] & 0xFFFFFFFFu] = value;
    if (value > best) best = value;
  }
  return best;
}

std::vector<float> tfceMap(const float values[], const Grid &grid, const Region &region, Sign sign,
                           Connectivity connectivity, const TfceOptions &options) {
  if (!region.empty() && static_cast<long>(region.size()) != grid.voxels())
    throw std::invalid_argument("TFCE region: " + std::to_string(region.size()) + " bytes for a grid of " +
                                std::to_string(grid.voxels()) + " voxels");
  TfceSweep sweep(grid, connectivity, options);
  std::vector<std::int32_t> voxels;
  std::vector<long> flat;
  std::vector<float> signedValues;
  long voxel = 0;
  for (int z = 0; z < grid.dims[2]; z++)
    for (int y = 0; y < grid.dims[1]; y++)
      for (int x = 0; x < grid.dims[0]; x++, voxel++) {
        if (!inside(region, voxel)) continue;
        const float value = sign == Sign::kPositive ? values[voxel] : -values[voxel];
        if (!(value > 0)) continue;
        voxels.push_back(sweep.padded().index(x, y, z));
        flat.push_back(voxel);
        signedValues.push_back(value);
      }
  std::vector<float> enhanced(signedValues.size());
  sweep.run(voxels.data(), signedValues.data(), static_cast<long>(voxels.size()), enhanced.data());
  std::vector<float> map(static_cast<std::size_t>(grid.voxels()), 0.0f);
  for (std::size_t j = 0; j < flat.size(); j++) map[static_cast<std::size_t>(flat[j])] = enhanced[j];
  return map;
}

}  // namespace engine
