// Inside the null-field simulation: the table of its paths and what every loop shares. A path is
// one row of {threshold adjustment, labelling, loop}, chosen once per run (simulateIterations);
// a loop makes each iteration's standardised field in simField and hands it to finishIteration,
// which does the rest of the iteration on the calling thread. A new way of simulating adds a
// SimulationPath value, its loop, and one row to the table in SimulationLoops.cpp.
#pragma once

#include "HostTable.h"
#include "RunState.h"
#include "SimulationPaths.h"
#include "SmoothingDispatch.h"
#include "ranged_arrays.h"

struct SimulationPathRow;

using ThresholdAdjuster = float (*)(const float field[], int n, float t0, int expected, int *count);
using ClusterLabeller = int (*)(float values[], int **coords, int n, float threshold, int minClusterSize, int sizes[]);
// Iterations first..last as simulateIterations describes them.
using SimulationLoop = void (*)(RunState &state, const HostTable &host, const SimulationPathRow &path, int first,
                                int last);

struct SimulationPathRow {
  SimulationPath path;
  ThresholdAdjuster threshold;
  ClusterLabeller labelling;
  SimulationLoop loop;
};

// The row of a path.
const SimulationPathRow &simulationPathRow(SimulationPath path);

// The finishing of iteration `iteration`, on its flat field in simField (smoothed, before
// standardising): standardise, mask, threshold, label, tally, the observer, the log line. On the
// calling thread.
void finishIteration(RunState &state, const HostTable &host, const SimulationPathRow &path, int iteration);

// The finishing of a field as the overlapped loop does it: what finishIteration does to an
// iteration before its observer, the standardising scale as the instruction set allows, with the
// same field, labelling, tally row and results, bit for bit. Where the entries near the threshold
// decide them (CandidateThreshold.h), the threshold, the labelling and the tally come from those
// alone. One for each thread that finishes fields at once: it holds the run's voxel threshold and
// room for the candidates of one field (a third of its voxels and a little more; the process ends
// through nrerror, as for the run's other arrays, when it cannot be allocated).
class FieldFinisher {
 public:
  FieldFinisher(const RunState &state, const SimulationPathRow &path, SmoothingIsa isa);
  // Iteration `iteration` on `field` (smoothed, not yet standardised), its labelling into
  // sizes[0..voxelCount-1], its tally into the state's row; returns its results.
  IterationView finish(RunState &state, float field[], int sizes[], int iteration);

 private:
  bool finishFromCandidates(RunState &state, const float field[], int sizes[], int iteration, IterationView &view);

  const SimulationPathRow &path_;
  SmoothingIsa isa_;
  float t0_;
  int capacity_;
  RangedVector<float> values_;
  RangedVector<int> indices_;
  RangedVector<int> sizes_;
};

// The padded noise field of a run: the map's extent plus 2R on every axis.
struct PaddedExtent {
  int x, y, z;
  long count() const { return static_cast<long>(x) * y * z; }
};
PaddedExtent paddedExtentOf(const RunState &state);
