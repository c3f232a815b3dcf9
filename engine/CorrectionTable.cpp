/*
 * Turns the largest cluster size of each null field into a table of alpha per size, then reads it
 * both ways, from size to alpha and from alpha to size. For clusters of either sign, the two lists
 * of maxima are first merged field by field and the result goes to the same builder. The search by
 * alpha relies on the order that the builder's running sum gives.
 */
#include "CorrectionTable.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace engine {

double CorrectionTable::alpha(long size) const {
  if (size < 1) return 1.0;
  if (size > static_cast<long>(alphaAtLeast.size())) return 0.0;
  return alphaAtLeast[static_cast<std::size_t>(size - 1)];
}

long CorrectionTable::minimumSize(double maxAlpha) const {
  // alpha never rises with the size, so the sizes that qualify are the table's tail.
  const auto first =
      std::find_if(alphaAtLeast.begin(), alphaAtLeast.end(), [maxAlpha](double a) { return a <= maxAlpha; });
  // The first match at index 3 means size 4; with no match, end() gives the table's length plus
  // one, so 1 for an empty table.
  return static_cast<long>(first - alphaAtLeast.begin()) + 1;
}

CorrectionTable correctionTableOf(const std::vector<long> &largestPerField) {
  CorrectionTable table;
  table.fields = static_cast<long>(largestPerField.size());
  long largest = 0;
  for (std::size_t i = 0; i < largestPerField.size(); i++) {
    if (largestPerField[i] < 0)
      throw std::invalid_argument("correction table: field " + std::to_string(i) + " has a largest cluster of " +
                                  std::to_string(largestPerField[i]) + " voxels");
    largest = std::max(largest, largestPerField[i]);
  }
  // Fields per largest size, then summed from the largest size down: the fields reaching s.
  std::vector<long> fieldsWith(static_cast<std::size_t>(largest) + 1, 0);
  // Slot 0 takes the fields without a cluster: the sum below skips it, yet they still count in the
  // divisor.
  for (long m : largestPerField) fieldsWith[static_cast<std::size_t>(m)]++;
  table.alphaAtLeast.assign(static_cast<std::size_t>(largest), 0.0);
  long reaching = 0;
  // With no fields, largest is 0 and the loop never runs, so nothing is divided by zero. Maxima 3,
  // 0, 5, 0 give 0.25 at sizes 5 and 4, then 0.5 from 3 down.
  for (long s = largest; s >= 1; s--) {
    reaching += fieldsWith[static_cast<std::size_t>(s)];
    table.alphaAtLeast[static_cast<std::size_t>(s - 1)] =
        static_cast<double>(reaching) / static_cast<double>(table.fields);
  }
  return table;
}

std::vector<long> eitherTail(const std::vector<long> &positive, const std::vector<long> &negative) {
  if (positive.size() != negative.size())
    throw std::invalid_argument("either tail: " + std::to_string(positive.size()) + " positive maxima but " +
                                std::to_string(negative.size()) + " negative");
  std::vector<long> either(positive.size());
  for (std::size_t i = 0; i < either.size(); i++) either[i] = std::max(positive[i], negative[i]);
  return either;
}

}  // namespace engine
