// A permutation null in blocks, for a cluster scheduler: --permutation-block I/N computes block I
// of N of the null's rows and writes them to a small partial-null file; --merge PARTS checks that
// the parts belong together and are all there, then runs the analysis with their rows, so that its
// outputs are those of one run, bit for bit.
//
// The split. A null of K rows (K permutations asked, or 2^n for every sign vector of n maps) has
// the observed map's row 0, which the merge makes from the map itself, and the sign flips' rows
// 1 .. K - 1, split into N runs of consecutive rows: block I holds rows
// 1 + floor((I - 1)(K - 1) / N) up to 1 + floor(I (K - 1) / N), exclusive. Each row depends only
// on the seed and its index, so any N gives the same rows.
//
// The partial-null file (JSON, "format_version" 1): "analysis" names everything that makes the
// null what it is (the analysis's own arguments, the folder they are read in, each input's path
// and CRC-32, the subjects, the region's voxels and digest, threshold, tails, connectivity, seed,
// rows, sampling, TFCE's parameters); "block" its index, count, first row and rows; "rows" each
// row's largest cluster per tail asked, largest |t| and (with TFCE) largest enhancement per tail;
// "sha256" the digest of the rest as written (the object without it, keys sorted, no spaces).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "NullDistribution.h"
#include "RunFailure.h"
#include "RunnerOptions.h"

namespace runner {

constexpr int kPartialNullFormatVersion = 1;

// Rows [first, first + rows) of block `index` (1-based) of `blocks` of a null of `permutations`
// rows (see above).
void blockRows(long permutations, int index, int blocks, std::uint64_t &first, long &rows);

// "copes_null_block_03_of_12.json": a part's name, the index as wide as the count.
std::string partialNullName(const std::string &stem, int index, int blocks);

// The command line's words that make the analysis: every word but those of the options that
// only say where and how one process runs (--out, --threads, --memory, --quiet, --verbose, --log,
// --no-wait, --permutation-block), so that every block of one analysis has the same.
std::vector<std::string> analysisWords(const std::vector<std::string> &words);

// What makes a null the null it is, as the run that makes a block (or merges them) knows it.
struct NullFacts {
  std::vector<std::string> arguments;  // analysisWords of the command line
  std::string folder;                  // absolute: where the arguments' relative names are read
  struct Input {
    std::string option, path;  // path absolute
  };
  std::vector<Input> inputs;
  std::string null;  // "sign flips of the subjects' maps" or "... of the residuals"
  int subjects = 0;
  std::vector<unsigned char> region;  // empty: the whole box
  long gridVoxels = 0;
  float threshold = 0;
  std::string tails;
  int connectivity = 0;
  std::uint64_t seed = 0;
  long permutations = 0;  // rows of the null, row 0 among them
  bool exhaustive = false;
  bool tfce = false;
  double tfceE = 0, tfceH = 0, tfceStep = 0;
};

// The facts as the file's "analysis" holds them (each input's CRC-32 read here). False with a
// message when an input cannot be read.
bool analysisJson(const NullFacts &facts, nlohmann::json &analysis, std::string &error);

// Writes block `index` of `blocks`: `rows` are its rows, in order. The file is written beside its
// name and renamed into place, so that a part is whole or absent. False with a message.
bool writePartialNull(const std::string &path, const nlohmann::json &analysis, int index, int blocks,
                      const engine::NullMaxima &rows, std::string &error);

// The parts of a merge, checked and put together.
struct MergedNull {
  std::vector<std::string> parts;
  nlohmann::json analysis;
  int blocks = 0;
  engine::NullMaxima rows;  // every row of the null; row 0 empty, the merge's run makes it
};

// Reads every part: each whole (its digest matches, its version is known), all of one analysis
// and one split, every block there once. Failures name the file: a damaged or foreign part
// (kExitInput), a block missing or given twice (kExitUsage).
bool readPartialNulls(const std::vector<std::string> &paths, MergedNull &merged, RunFailure &failure);

// The options of the analysis the parts were made by, with the merge's own say on where and how
// it runs (--out, --threads, --memory, --quiet, --verbose, --log, --no-wait); --out is made
// absolute here, before the merge reads the inputs in the parts' folder. False with a message.
bool mergedRunOptions(const Options &merge, const MergedNull &merged, Options &run, RunFailure &failure);

// Whether the run the merge made names the same null as its parts: false with a message naming
// the first fact that differs (an input changed since the blocks ran).
bool sameAnalysis(const nlohmann::json &parts, const nlohmann::json &run, std::string &difference);

}  // namespace runner
