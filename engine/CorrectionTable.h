// From a null distribution of largest cluster sizes to what a researcher reads: alpha per cluster
// size, the minimum cluster size for a familywise alpha, and each observed cluster's corrected p.
#pragma once

#include <vector>

namespace engine {

// alpha(s) for s = 1 .. largest null maximum: the fraction of null fields whose largest cluster
// has at least s voxels. Sizes beyond the table have alpha 0.
struct CorrectionTable {
  long fields = 0;
  std::vector<double> alphaAtLeast;  // alphaAtLeast[s - 1] = alpha(s)

  // alpha(size): 1 for sizes below 1, 0 beyond the table.
  double alpha(long size) const;
  // The smallest size s with alpha(s) <= maxAlpha: clusters of s voxels or more are significant
  // at the familywise level maxAlpha. One past the table when no size of it qualifies.
  long minimumSize(double maxAlpha) const;
};

// The table of a null distribution: one largest size per null field (0 for a field without a
// cluster; std::invalid_argument for a negative one). alpha(s) = (fields reaching s) / fields, in
// double.
CorrectionTable correctionTableOf(const std::vector<long> &largestPerField);

// The largest of two tails' maxima, field by field: the null of clusters of either sign.
// std::invalid_argument when the two lists differ in length.
std::vector<long> eitherTail(const std::vector<long> &positive, const std::vector<long> &negative);

}  // namespace engine
