// The five phases of the cluster-level threshold run, in the order execute runs them. Each phase
// reads and extends the RunState, talks to the host only through the host table, and either lets
// the run go on or ends it with the result execute returns. Allocation failures of index-ranged
// arrays end the process through nrerror ("allocation failure ..." messages of nrutil).
#pragma once

#include <cstddef>

#include "HostTable.h"
#include "RunState.h"

// Every formatted log line or message is printed into a buffer of this many bytes.
constexpr std::size_t kLineBytes = 255;

struct PhaseOutcome {
  bool endsRun;  // false: go on with the next phase
  bool result;   // what execute returns when endsRun
};

constexpr PhaseOutcome goOn() { return PhaseOutcome{false, true}; }
constexpr PhaseOutcome endRun(bool result) { return PhaseOutcome{true, result}; }

// Formats into a kLineBytes buffer and logs it as one line.
void logFormatted(const HostTable &host, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Formats into a kLineBytes buffer and shows it in a message box.
void showFormatted(const HostTable &host, const char *format, ...) __attribute__((format(printf, 2, 3)));

// 1. Map intake: checks the VMR and the map set, the map choice, voxelP by map type, builds
// volume and mapValues and counts the active voxels. Ends with false when the host offers
// nothing usable (no VMR, wrong VMR size, no maps, an unusable bounding box or resolution).
PhaseOutcome runMapIntake(RunState &state, const HostTable &host);

// 2. Smoothness: logs, estimates from volume, asks the user to confirm (fwhm).
PhaseOutcome runSmoothnessEstimate(RunState &state, const HostTable &host);

// The smoothness estimate of a map volume [x][y][z] (0 <= x < dimX, ...), Forman et al. 1995:
// neighbourhood sums in float, the four sums in double. Logs the measured FWHM (whatever it is)
// and, where a correction applies, the not-a-number or below-one line.
struct SmoothnessEstimate {
  float measured;   // sqrt(-1 / (4 ln(1 - A/B))) stored as float, possibly not a number
  float corrected;  // 1.0 for a not-a-number or below-one measurement, else measured
};
SmoothnessEstimate estimateSmoothness(float ***volume, int dimX, int dimY, int dimZ, const HostTable &host);

// 3. Null-field simulation: kernel, mask, iterations, false-positive checks, the iterations.
PhaseOutcome runSimulation(RunState &state, const HostTable &host);

// 4. Correction table: drivable from given tallies alone. Reads iterations, sizeTally
// [1..iterations][1..1000], maxClusterSize [1..iterations] and resolution; releases sizeTally;
// sets largestSize, maxAlpha, minClusterSize and the fit points; writes "Cluster Table.txt" in
// the current folder. Ends with true when there are fewer than 3 fit points.
PhaseOutcome runCorrectionTable(RunState &state, const HostTable &host);

// 5. Map correction: clusters the real map, applies the mask, sets the cluster-size threshold
// and has the host save "ClusterLevelCorrected.vmp". Always ends the run with true.
PhaseOutcome runMapCorrection(RunState &state, const HostTable &host);
