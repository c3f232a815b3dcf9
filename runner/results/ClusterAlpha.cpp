/*
 * Turns the simulated correction table into a cluster's p: a scan in any order finds the alpha of
 * a size, and an alpha of zero becomes an upper bound in text.
 */
#include "ClusterAlpha.h"

#include <cstdio>

namespace runner {

double alphaAtSize(const std::vector<TableEntry> &table, int size) {
  int largest = 0, smallest = 0;
  for (const TableEntry &entry : table) {
    if (entry.size == size) return entry.alpha;
    if (largest == 0 || entry.size > largest) largest = entry.size;
    if (smallest == 0 || entry.size < smallest) smallest = entry.size;
  }
  // With sizes 3 to 9 listed, 12 gives 0 here and 2 gives 1 below.
  if (table.empty() || size > largest) return 0.0;
  return size < smallest ? 1.0 : 0.0;
}

std::string correctedPText(double alpha, int iterations) {
  char text[32];
  if (alpha > 0.0 || iterations <= 0)
    std::snprintf(text, sizeof text, "%g", alpha);
  else
    std::snprintf(text, sizeof text, "<%g", 1.0 / iterations);
  return text;
}

}  // namespace runner
