// A null distribution of the largest cluster: many null fields, each thresholded per tail and
// split into connected components, the largest component of each tail kept. Every source of null
// fields (Gaussian simulation, permutations, other noise models) is a NullFieldSource; the
// distribution's loop and its threads are the same for all of them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Clusters.h"
#include "Grid.h"
#include "Tfce.h"

namespace engine {

// Where null fields come from. make() must be a pure function of the index (so any thread may
// make any field), thread-safe, and write grid().voxels() floats.
class NullFieldSource {
 public:
  virtual ~NullFieldSource() = default;
  virtual const Grid &grid() const = 0;
  virtual long workFloats() const = 0;
  virtual void make(std::uint64_t index, float work[], float field[]) const = 0;
  // A source that can find a field's voxels beyond a threshold and its peak while it makes the
  // field, without storing it, does so here (with `work` of workFloats() floats) and returns true;
  // the answer must be listBeyond() of the field make() gives. The default returns false, and
  // the field is made and scanned instead.
  virtual bool makeBeyond(std::uint64_t /*index*/, float /*work*/[], const BeyondQuestion & /*question*/,
                          BeyondVoxels & /*out*/) const {
    return false;
  }
};

struct NullQuestion {
  Region region;        // empty: the whole box
  float threshold = 0;  // cluster-forming threshold, in the field's units
  Tails tails = Tails::kBoth;
  Connectivity connectivity = Connectivity::kCorners;
  // Also per field, for each tail asked for: the largest cluster mass (the sum of |value| -
  // threshold over a cluster's voxels), and the largest TFCE (with tfceOptions).
  bool clusterMass = false;
  bool tfce = false;
  TfceOptions tfceOptions;
};

// Per field, in field order: the largest cluster of each tail asked for (the other tail's list
// empty), and the largest |value| inside the region (for voxel-level familywise p).
struct NullMaxima {
  std::vector<long> positive, negative;
  std::vector<float> peak;
  // Filled when the question asks for them, else empty.
  std::vector<double> positiveMass, negativeMass;
  std::vector<float> positiveTfce, negativeTfce;
};

// Fields 0 .. fields - 1 of `source` on `threads` threads (below 1: the hardware's). The result
// is the same for every thread count. `progress`, when given, is called on the calling thread
// with the number of fields done so far, in increasing order, the last call with `fields`; an
// exception it throws (a cancelled run) stops the fields not yet begun and is rethrown here, as
// is one thrown by the source. std::invalid_argument for fields below 0 or a region of another
// size than the grid.
NullMaxima nullMaxima(const NullFieldSource &source, long fields, const NullQuestion &question, int threads,
                      const std::function<void(long)> &progress = {});

// The Gaussian simulation as a null source (it keeps its own copy of `fields`).
class GaussianNullFields;
std::unique_ptr<NullFieldSource> gaussianSource(const GaussianNullFields &fields);

}  // namespace engine
