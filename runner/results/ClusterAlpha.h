// A cluster's corrected p from the simulation: the fraction of simulated fields whose largest
// cluster reached its size, read from the correction table.
#pragma once

#include <string>
#include <vector>

namespace runner {

// One line of the plugin's correction table: alpha(s), the fraction of simulated fields whose
// largest cluster has at least s voxels.
struct TableEntry {
  int size = 0;
  double alpha = 0;
};

// alpha at `size` from the table: the entry of that size; 0 beyond the table's largest size (no
// field reached it); 1 below its smallest (every field did; sizes from 1 are all in the table).
double alphaAtSize(const std::vector<TableEntry> &table, int size);

// The corrected p as text: the alpha itself ("%g"), or for 0 the upper bound one field in
// `iterations` would give, written "<0.001" for 1000.
std::string correctedPText(double alpha, int iterations);

}  // namespace runner
