// The permutation answer to the map's question: the null distribution of the largest cluster (and
// of the largest |t|) from random sign flips of the subjects' maps (one-sample design), or of the
// group model's residuals, the correction table and minimum size read off it, and the voxel-level
// familywise p of every voxel.
//
// Assumptions, as the summary and the record state them: under the null hypothesis each subject's
// map (or residual) is symmetric about zero and the subjects are exchangeable, so every sign
// vector is equally likely.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ClusterAlpha.h"
#include "Clusters.h"
#include "CorrectionTable.h"
#include "NiftiIntake.h"
#include "NullDistribution.h"
#include "Tfce.h"

namespace runner {

// A 4D file's volumes, one a subject, on one grid: the maps of a one-sample design, or the group
// model's residuals.
struct GroupMaps {
  std::string path;
  int subjects = 0;
  long voxels = 0;            // of the whole grid
  std::vector<float> values;  // subject after subject, each the whole grid in flat order
  long nonFiniteVoxels = 0;   // voxels with a value that is not a number in some volume
};

// Reads every volume of `path` on the grid of `geometry` (its extent and affine, judged from the
// header before any voxel is read). A voxel whose value is not finite in some volume is counted
// and reads 0 in every volume (it leaves the region). False with a message naming the file.
bool readGroupMaps(const std::string &path, const MapImage &geometry, GroupMaps &maps, std::string &error);

// The region of a group: the voxels where some subject's value is not 0 (within `mask` when given).
std::vector<unsigned char> groupRegion(const GroupMaps &maps, const std::vector<unsigned char> &mask);

// The one-sample t of every voxel (mean over standard error, n - 1 degrees of freedom), in double
// and rounded to float; 0 outside `region` and where the values are all equal.
std::vector<float> oneSampleT(const GroupMaps &maps, const std::vector<unsigned char> &region);

struct PermutationQuestion {
  int dims[3] = {0, 0, 0};
  std::vector<unsigned char> region;
  float threshold = 0;  // cluster-forming threshold, in t
  engine::Tails tails = engine::Tails::kBoth;
  engine::Connectivity connectivity = engine::Connectivity::kCorners;
  long permutations = 0;  // asked for; every sign vector once where there are no more than this
  std::uint64_t seed = 1;
  int threads = 0;
  // The group map (whole grid): its own maxima take row 0 of the null, the identity flip's place
  // (for residuals the identity flip is not the observed map).
  const std::vector<float> *observed = nullptr;
  // Threshold-free cluster enhancement beside the clusters: its maximum per row, and the observed
  // map's enhancement.
  bool tfce = false;
  engine::TfceOptions tfceOptions;
};

struct PermutationAnswer {
  long permutations = 0;    // rows of the null, the observed one included
  bool exhaustive = false;  // every sign vector taken once
  engine::CorrectionTable table;
  std::vector<TableEntry> tableRows;
  int minClusterSize = 0;
  long largestNullCluster = 0;
  std::vector<float> peaks;  // the largest |t| of each row, for voxel-level familywise p
  // With tfce: the observed map's enhancement (negative where its tail is negative, whole grid)
  // and the largest enhancement of each row over the tails asked.
  std::vector<float> tfceMap;
  std::vector<float> tfcePeaks;
};

PermutationAnswer permutationNull(const GroupMaps &maps, const PermutationQuestion &question, double maxAlpha,
                                  const std::function<void(long)> &progress);

// The rows of the null there are for `subjects` maps asked for `asked` sign flips: every sign
// vector once (2^subjects rows, exhaustive) where they are no more than asked, else `asked`.
long permutationRowsOf(int subjects, long asked, bool &exhaustive);

// The question as the engine asks it.
engine::NullQuestion engineQuestionOf(const PermutationQuestion &question);

// Rows first .. first + count - 1 of the null of maps held whole (row 0 the identity flip's).
engine::NullMaxima heldPermutationRows(const GroupMaps &maps, const PermutationQuestion &question, std::uint64_t first,
                                       long count, const std::function<void(long)> &progress);

// The answer from every row of the null (row 0 replaced by the observed map's own, as
// permutationNull does), however the rows were made: held whole, streamed, or merged from blocks.
PermutationAnswer permutationAnswerOf(engine::NullMaxima maxima, const PermutationQuestion &question, double maxAlpha,
                                      int subjects);

// Voxel-level familywise p: the fraction of the null's rows whose largest |t| reaches the voxel's
// |t| (1 where it is reached by every row); 1 outside the region.
std::vector<float> voxelFamilywiseP(const std::vector<float> &tMap, const std::vector<unsigned char> &region,
                                    const std::vector<float> &peaks);

}  // namespace runner
