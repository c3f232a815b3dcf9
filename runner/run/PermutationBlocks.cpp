/*
 * Splits the rows of a permutation null into blocks, stores one block's rows as a JSON file and
 * joins a full set of such files again. Each file carries the facts of its analysis and a SHA-256
 * digest, so the reader can refuse damaged parts and parts of different analyses. Writer and
 * reader both take a block's range from blockRows, which is what lets the rows fall into place.
 * After readPartialNulls has filled a MergedNull, mergedRunOptions rebuilds the blocks' options
 * from it, and sameAnalysis compares the stored facts with those of another run.
 */
#include "PermutationBlocks.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "RunRecord.h"
#include "Sha256.h"
#include "Staging.h"

namespace runner {
namespace {

// Written into each part and compared before its version and digest, so a foreign JSON file is
// reported as such and not as damaged.
const char kFormatName[] = "orvalis-run partial null";

std::string quoted(const std::string &path) { return "'" + path + "'"; }

// The high four bits of each byte come first, so 32 bytes give 64 lower-case digits: byte 0x0a
// becomes "0a".
std::string hexOf(const std::array<std::uint8_t, 32> &digest) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t byte : digest) {
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return hex;
}

// The digest of a part: of its object without "sha256", as nlohmann writes it (keys sorted, no
// spaces), so that it does not depend on how the file was laid out.
std::string digestOf(nlohmann::json part) {
  // The part is passed by value, so the caller's object keeps its digest. Erasing an absent key
  // does nothing, so the writer, which has no digest yet, and the reader, which has one, hash the
  // same text.
  part.erase("sha256");
  return hexOf(sha256(part.dump()));
}

// The columns of the rows, in the file's names.
struct Column {
  // This name is the key in the file: renaming one makes parts already written unreadable as that
  // column.
  const char *name;
  // One of the three member pointers is set in each entry of kColumns and the others are null; the
  // code picks the element type by testing which.
  std::vector<long> engine::NullMaxima::*sizes;
  std::vector<float> engine::NullMaxima::*floats;
  std::vector<double> engine::NullMaxima::*doubles;
};
// The one list that writer and reader both walk. A column added here is stored, checked and merged
// without further code, provided its element type is one of the three above.
const Column kColumns[] = {
    {"positive", &engine::NullMaxima::positive, nullptr, nullptr},
    {"negative", &engine::NullMaxima::negative, nullptr, nullptr},
    {"peak", nullptr, &engine::NullMaxima::peak, nullptr},
    {"positive_mass", nullptr, nullptr, &engine::NullMaxima::positiveMass},
    {"negative_mass", nullptr, nullptr, &engine::NullMaxima::negativeMass},
    {"positive_tfce", nullptr, &engine::NullMaxima::positiveTfce, nullptr},
    {"negative_tfce", nullptr, &engine::NullMaxima::negativeTfce, nullptr},
};

// Zero stands for a column that was not computed; the writer then leaves it out, and the reader
// refuses it in a later part.
std::size_t columnSize(const engine::NullMaxima &rows, const Column &c) {
  return c.sizes ? (rows.*c.sizes).size() : c.floats ? (rows.*c.floats).size() : (rows.*c.doubles).size();
}

// The value a fact has, as a message quotes it.
std::string shownValue(const nlohmann::json &value) {
  // Strings are returned without JSON quotes. Other values are cut to 120 characters, 117 and
  // three dots, so that a long array does not flood the message.
  if (value.is_null()) return "none";
  if (value.is_string()) return value.get<std::string>();
  std::string text = value.dump();
  return text.size() > 120 ? text.substr(0, 117) + "..." : text;
}

// The first fact of `a` and `b` that differs, by name, with both values.
bool firstDifference(const nlohmann::json &a, const nlohmann::json &b, std::string &name, std::string &inA,
                     std::string &inB) {
  // Returns true when something differs and fills the three texts only then. Values that are not
  // both objects are compared whole, under the name "analysis".
  if (!a.is_object() || !b.is_object()) {
    if (a == b) return false;
    name = "analysis";
    inA = shownValue(a);
    inB = shownValue(b);
    return true;
  }
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  for (auto it = b.begin(); it != b.end(); ++it)
    if (!a.contains(it.key())) keys.push_back(it.key());
  // The facts themselves first; the words and the folder that gave them say less.
  std::stable_partition(keys.begin(), keys.end(),
                        [](const std::string &key) { return key != "arguments" && key != "working_folder"; });
  // A key that one side lacks is compared as null and shown as "none". The contains test must come
  // first, since operator[] on a const object may not be given a missing key.
  for (const std::string &key : keys) {
    const nlohmann::json none;
    const nlohmann::json &x = a.contains(key) ? a[key] : none;
    const nlohmann::json &y = b.contains(key) ? b[key] : none;
    if (x == y) continue;
    name = key;
    // Inputs are compared entry by entry so that the message can name the file. Lists of different
    // lengths skip this and are shown whole.
    if (key == "inputs" && x.is_array() && y.is_array() && x.size() == y.size()) {
      for (std::size_t k = 0; k < x.size(); k++)
        if (x[k] != y[k]) {
          name = "input " + shownValue(x[k].value("option", "")) + " (" + shownValue(x[k].value("path", "")) + ")";
          inA = "CRC-32 " + shownValue(x[k].value("crc32", ""));
          inB = "CRC-32 " + shownValue(y[k].value("crc32", ""));
          // Different paths explain more than different checksums, so they replace the CRC-32
          // texts set just above.
          if (x[k].value("path", "") != y[k].value("path", "")) {
            inA = shownValue(x[k].value("path", ""));
            inB = shownValue(y[k].value("path", ""));
          }
          return true;
        }
    }
    inA = shownValue(x);
    inB = shownValue(y);
    return true;
  }
  return false;
}

}  // namespace

// Row 0 is in no block: the blocks share rows 1 to permutations - 1, with index counted from 1.
// Each block ends where the next starts, so there is neither gap nor overlap. With 1000
// permutations in 4 blocks the starts are 1, 250, 500 and 750, giving 249, 250, 250 and 250 rows,
// 999 in all. The product is taken in 128 bits because it could overflow a long. blocks must not
// be 0.
void blockRows(long permutations, int index, int blocks, std::uint64_t &first, long &rows) {
  const long flips = std::max(0L, permutations - 1);
  auto start = [&](long i) { return 1 + static_cast<long>((static_cast<__int128>(i) * flips) / blocks); };
  first = static_cast<std::uint64_t>(start(index - 1));
  rows = start(index) - start(index - 1);
}

// The index is padded to the width of the block count, so a folder listing keeps block order:
// block 3 of 12 ends in _null_block_03_of_12.json.
std::string partialNullName(const std::string &stem, int index, int blocks) {
  const int width = static_cast<int>(std::to_string(blocks).size());
  char text[64];
  std::snprintf(text, sizeof text, "_null_block_%0*d_of_%d.json", width, index, blocks);
  return stem + text;
}

// Drops the words that may differ between blocks of one analysis, so that parts run with another
// --out or --threads can still carry equal arguments. Both spellings go: "--threads 8" loses two
// words, "--threads=8" one. An option added to these lists must also be set from the merge command
// in mergedRunOptions, or its value is lost there.
std::vector<std::string> analysisWords(const std::vector<std::string> &words) {
  static const char *const withValue[] = {"--out", "--threads", "--memory", "--log", "--permutation-block"};
  static const char *const flags[] = {"--quiet", "--verbose", "--no-wait"};
  std::vector<std::string> kept;
  for (std::size_t k = 0; k < words.size(); k++) {
    const std::string &w = words[k];
    bool dropped = false;
    for (const char *name : withValue) {
      const std::string n = name;
      if (w == n) {
        k++;  // and its value
        dropped = true;
      } else if (w.compare(0, n.size() + 1, n + "=") == 0) {
        dropped = true;
      }
    }
    for (const char *name : flags) dropped = dropped || w == name;
    if (!dropped) kept.push_back(w);
  }
  return kept;
}

// Collects what must be equal for two blocks to belong to one null. It returns false only when an
// input's checksum cannot be computed, and analysis is then incomplete.
bool analysisJson(const NullFacts &facts, nlohmann::json &analysis, std::string &error) {
  analysis = nlohmann::json::object();
  analysis["program_version"] = programVersion();
  analysis["arguments"] = facts.arguments;
  analysis["working_folder"] = facts.folder;
  nlohmann::json inputs = nlohmann::json::array();
  for (const NullFacts::Input &input : facts.inputs) {
    std::string crc;
    // The checksum ties the analysis to the file's contents: an input changed under the same path
    // shows up as a difference.
    if (!fileCrc32(input.path, crc)) {
      error = input.option + " " + quoted(input.path) + ": cannot be read for its checksum";
      return false;
    }
    inputs.push_back({{"option", input.option}, {"path", input.path}, {"crc32", crc}});
  }
  analysis["inputs"] = inputs;
  analysis["null"] = facts.null;
  analysis["subjects"] = facts.subjects;
  // An empty region means the whole grid, so its count is gridVoxels and not 0. The digest covers
  // the raw bytes, so a voxel marked 2 instead of 1 changes it though the count stays the same.
  long inside = 0;
  for (unsigned char b : facts.region) inside += b != 0;
  analysis["region_voxels"] = facts.region.empty() ? facts.gridVoxels : inside;
  analysis["region_sha256"] =
      facts.region.empty()
          ? std::string("whole box")
          : hexOf(sha256(std::string_view(reinterpret_cast<const char *>(facts.region.data()), facts.region.size())));
  analysis["threshold"] = static_cast<double>(facts.threshold);
  analysis["tails"] = facts.tails;
  analysis["connectivity"] = facts.connectivity;
  analysis["seed"] = facts.seed;
  analysis["permutations"] = facts.permutations;
  analysis["sampling"] = facts.exhaustive ? "every sign vector" : "random";
  // The key exists only when TFCE was asked for; against a run without it, firstDifference shows
  // "none" for that side.
  if (facts.tfce) analysis["tfce"] = {{"E", facts.tfceE}, {"H", facts.tfceH}, {"step", facts.tfceStep}};
  return true;
}

// rows must hold exactly the block's own rows, starting at its first: the reader holds every
// column to the count that blockRows gives.
bool writePartialNull(const std::string &path, const nlohmann::json &analysis, int index, int blocks,
                      const engine::NullMaxima &rows, std::string &error) {
  nlohmann::json part = nlohmann::json::object();
  part["format"] = kFormatName;
  part["format_version"] = kPartialNullFormatVersion;
  part["analysis"] = analysis;
  std::uint64_t first = 0;
  long count = 0;
  blockRows(analysis.value("permutations", 0L), index, blocks, first, count);
  part["block"] = {{"index", index}, {"of", blocks}, {"first", first}, {"rows", count}};
  nlohmann::json columns = nlohmann::json::object();
  for (const Column &c : kColumns) {
    // An empty column is left out of the file, not written as an empty array, since the reader
    // takes a column's presence as a sign that it was computed.
    if (columnSize(rows, c) == 0) continue;
    if (c.sizes) columns[c.name] = rows.*c.sizes;
    // A float as a double is exact, and nlohmann writes a double so that it reads back the same.
    if (c.floats) {
      nlohmann::json values = nlohmann::json::array();
      for (float value : rows.*c.floats) values.push_back(static_cast<double>(value));
      columns[c.name] = values;
    }
    if (c.doubles) columns[c.name] = rows.*c.doubles;
  }
  part["rows"] = columns;
  // The digest has to follow the rows and every fact: a field added after it would make the reader
  // call the file damaged.
  part["sha256"] = digestOf(part);
  // The facts indented, for a reader; the rows a line each column.
  nlohmann::json facts = part;
  facts.erase("rows");
  std::string text = facts.dump(1);
  // Cutting at the last brace reopens the object so that the rows can be appended by hand. This
  // layout cannot disturb the digest, because the reader parses the file and dumps it anew before
  // hashing.
  text.erase(text.rfind('}'));
  text += ",\n \"rows\": {";
  const char *separator = "\n  ";
  for (auto it = columns.begin(); it != columns.end(); ++it, separator = ",\n  ")
    text += separator + nlohmann::json(it.key()).dump() + ": " + it.value().dump();
  text += "\n }\n}\n";
  // A name of this process's own: two runs of one block (a task the scheduler started again) never
  // write into one file.
  const std::string writing = path + ".writing-" + std::to_string(::getpid());
  std::FILE *file = std::fopen(writing.c_str(), "w");
  // The write is buffered, so a full disk may show only when the file is closed; both results
  // count. The close is tried even after a short write, so the file is not left open.
  const bool written = file != nullptr && std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const bool closed = file != nullptr && std::fclose(file) == 0;
  // The rename puts the finished file in place in one step, within the same folder, so a reader of
  // path never meets a half-written part.
  if (!written || !closed || std::rename(writing.c_str(), path.c_str()) != 0) {
    error = quoted(path) + ": the partial null cannot be written (" + std::strerror(errno) + ")";
    std::remove(writing.c_str());
    return false;
  }
  return true;
}

// Checks each file alone, then that the parts agree, then that no block is missing or doubled, and
// copies the rows last. merged may be partly filled when this returns false, so use it only after
// true.
bool readPartialNulls(const std::vector<std::string> &paths, MergedNull &merged, RunFailure &failure) {
  merged = MergedNull{};
  merged.parts = paths;
  // Returns false so that a check can report and leave in one statement.
  auto damaged = [&](const std::string &path, const std::string &why) {
    failure = RunFailure::input("--merge " + quoted(path) + ": damaged: " + why + "; make this block again");
    return false;
  };
  std::vector<nlohmann::json> parts;
  for (const std::string &path : paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      failure = RunFailure::input("--merge " + quoted(path) + ": cannot be read (" + std::strerror(errno) + ")");
      return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    // The last argument turns exceptions off: broken JSON comes back as a discarded value, tested
    // next.
    nlohmann::json part = nlohmann::json::parse(text.str(), nullptr, false);
    if (part.is_discarded() || !part.is_object())
      return damaged(path, "not a partial null's JSON (cut short, or another file)");
    if (part.value("format", "") != kFormatName) {
      failure = RunFailure::input("--merge " + quoted(path) + ": not a partial null of orvalis-run " +
                                  "(--permutation-block writes them)");
      return false;
    }
    if (!part.contains("format_version") || !part["format_version"].is_number_integer() ||
        part["format_version"].get<int>() != kPartialNullFormatVersion) {
      failure = RunFailure::input("--merge " + quoted(path) + ": a partial null of format version " +
                                  shownValue(part.value("format_version", nlohmann::json())) +
                                  "; this orvalis-run reads version " + std::to_string(kPartialNullFormatVersion));
      return false;
    }
    // This comes before the accesses below, because operator[] on a non-const object inserts a
    // null for a missing key and would change what is hashed.
    if (!part.contains("sha256") || !part["sha256"].is_string() || part["sha256"].get<std::string>() != digestOf(part))
      return damaged(path, "its contents do not match its SHA-256 digest (changed or cut short since it was written)");
    const nlohmann::json &block = part["block"];
    if (!part["analysis"].is_object() || !block.is_object() || !part["rows"].is_object() ||
        !block.value("index", nlohmann::json()).is_number_integer() ||
        !block.value("of", nlohmann::json()).is_number_integer())
      return damaged(path, "its analysis, block or rows are missing");
    parts.push_back(std::move(part));
  }
  // Reached only with an empty list of paths, as an unreadable file has already returned.
  if (parts.empty()) {
    failure = RunFailure::usage("--merge: name the partial nulls to merge");
    return false;
  }

  // One analysis, one split.
  const nlohmann::json &analysis = parts.front()["analysis"];
  const int blocks = parts.front()["block"]["of"].get<int>();
  // Comparing each part with the first is enough, since equality with it makes them equal to one
  // another.
  for (std::size_t k = 1; k < parts.size(); k++) {
    std::string name, here, there;
    if (firstDifference(parts[k]["analysis"], analysis, name, here, there)) {
      failure = RunFailure::input("--merge " + quoted(paths[k]) + ": a part of another analysis than " +
                                  quoted(paths.front()) + ": its " + name + " is " + here + ", the other's " + there);
      return false;
    }
    const int of = parts[k]["block"]["of"].get<int>();
    if (of != blocks) {
      failure = RunFailure::input("--merge " + quoted(paths[k]) + ": block " +
                                  std::to_string(parts[k]["block"]["index"].get<int>()) + " of " + std::to_string(of) +
                                  ", while " + quoted(paths.front()) + " is of a split into " + std::to_string(blocks) +
                                  " blocks; merge the parts of one split");
      return false;
    }
  }
  const long permutations = analysis.value("permutations", 0L);
  if (blocks < 1 || permutations < 1) return damaged(paths.front(), "its split or its rows are not possible");
  // Keyed by block index, with the part's position as value, so the parts may be named in any
  // order on the command line and are still walked in block order.
  std::map<int, std::size_t> given;
  for (std::size_t k = 0; k < parts.size(); k++) {
    const int index = parts[k]["block"]["index"].get<int>();
    if (index < 1 || index > blocks)
      return damaged(paths[k], "block " + std::to_string(index) + " of " + std::to_string(blocks) + " cannot be");
    const auto [at, fresh] = given.emplace(index, k);
    if (!fresh) {
      failure = RunFailure::usage("--merge: block " + std::to_string(index) + " of " + std::to_string(blocks) +
                                  " is given twice: " + quoted(paths[at->second]) + " and " + quoted(paths[k]));
      return false;
    }
  }
  // The indices are distinct and within 1 to blocks, so an equal count proves the set complete.
  if (static_cast<int>(given.size()) != blocks) {
    std::string missing;
    int count = 0;
    for (int index = 1; index <= blocks; index++)
      if (!given.count(index)) {
        // At most 12 indices are listed: with 17 missing, the message names 12 and adds "and 5
        // more".
        if (count < 12) missing += (count > 0 ? ", " : "") + std::to_string(index);
        count++;
      }
    if (count > 12) missing += " and " + std::to_string(count - 12) + " more";
    failure = RunFailure::usage("--merge: block" + std::string(count > 1 ? "s " : " ") + missing + " of " +
                                std::to_string(blocks) + (count > 1 ? " are" : " is") +
                                " missing; give the part of every block (their names end in _of_" +
                                std::to_string(blocks) + ".json)");
    return false;
  }

  // The rows, block after block.
  const nlohmann::json &firstRows = parts[given.begin()->second]["rows"];
  for (const Column &c : kColumns) {
    if (!firstRows.contains(c.name)) continue;
    const auto size = static_cast<std::size_t>(permutations);
    if (c.sizes) (merged.rows.*c.sizes).assign(size, 0);
    if (c.floats) (merged.rows.*c.floats).assign(size, 0.0f);
    if (c.doubles) (merged.rows.*c.doubles).assign(size, 0.0);
  }
  for (const auto &[index, k] : given) {
    const nlohmann::json &block = parts[k]["block"];
    std::uint64_t first = 0;
    long rows = 0;
    blockRows(permutations, index, blocks, first, rows);
    // The stored range is checked against a fresh computation, so a part split by another rule
    // cannot put its rows in the wrong place.
    if (block.value("first", nlohmann::json()) != first || block.value("rows", nlohmann::json()) != rows)
      return damaged(paths[k],
                     "its rows are not those of block " + std::to_string(index) + " of " + std::to_string(blocks));
    const nlohmann::json &columns = parts[k]["rows"];
    for (const Column &c : kColumns) {
      // permutations is at least 1, so a size of 0 can only mean that the lowest block lacks this
      // column.
      if (columnSize(merged.rows, c) == 0) {
        if (columns.contains(c.name)) return damaged(paths[k], std::string("it has rows '") + c.name + "' of its own");
        continue;
      }
      const nlohmann::json &values = columns.value(c.name, nlohmann::json());
      if (!values.is_array() || values.size() != static_cast<std::size_t>(rows))
        return damaged(paths[k], std::string("its rows '") + c.name + "' are not " + std::to_string(rows));
      for (long r = 0; r < rows; r++) {
        const nlohmann::json &value = values[static_cast<std::size_t>(r)];
        // Stays below permutations, because the ranges of all blocks end at that row.
        const auto at = static_cast<std::size_t>(first) + static_cast<std::size_t>(r);
        // Cluster sizes must be whole and not negative; the other columns need only be numbers. A
        // NaN or an infinity is refused as well, since nlohmann writes those as null.
        if (c.sizes ? !value.is_number_integer() || value.get<long>() < 0 : !value.is_number())
          return damaged(paths[k], std::string("a value of its rows '") + c.name + "' is not possible");
        if (c.sizes) (merged.rows.*c.sizes)[at] = value.get<long>();
        if (c.floats) (merged.rows.*c.floats)[at] = static_cast<float>(value.get<double>());
        if (c.doubles) (merged.rows.*c.doubles)[at] = value.get<double>();
      }
    }
  }
  merged.analysis = analysis;
  merged.blocks = blocks;
  return true;
}

// Rebuilds the options from the words stored in the parts, then takes from the merge command what
// concerns only this run: folder, threads, memory, output and log. On success the process has
// moved to the blocks' working folder and stays there.
bool mergedRunOptions(const Options &merge, const MergedNull &merged, Options &run, RunFailure &failure) {
  const nlohmann::json &arguments = merged.analysis.value("arguments", nlohmann::json());
  const std::string folder = merged.analysis.value("working_folder", "");
  if (!arguments.is_array() || folder.empty()) {
    failure = RunFailure::input("--merge " + quoted(merged.parts.front()) + ": its analysis names no arguments");
    return false;
  }
  if (merged.analysis.value("program_version", "") != programVersion()) {
    failure = RunFailure::input("--merge: the parts were made by orvalis-run " +
                                merged.analysis.value("program_version", std::string("?")) + "; this is " +
                                programVersion() + ", whose null may differ: merge with the version that made them");
    return false;
  }
  // The stored arguments have no program name, so one is put first, where parseOptions expects
  // argv[0].
  std::vector<std::string> words = {"orvalis-run"};
  for (const nlohmann::json &word : arguments) {
    if (!word.is_string()) {
      failure = RunFailure::input("--merge " + quoted(merged.parts.front()) + ": its arguments are not words");
      return false;
    }
    words.push_back(word.get<std::string>());
  }
  // These pointers lead into the strings of words, which must not change until parseOptions has
  // returned.
  std::vector<const char *> argv;
  argv.reserve(words.size());
  for (const std::string &w : words) argv.push_back(w.c_str());
  run = Options{};
  if (!parseOptions(static_cast<int>(argv.size()), argv.data(), run).proceed) {
    failure = RunFailure::input("--merge: the parts' arguments are not this orvalis-run's options (above)");
    return false;
  }
  // Made absolute before the chdir below, as is the log path: afterwards a relative path would
  // mean the blocks' folder, not the one the merge was started in.
  run.outDir = absolutePath(merge.outDir.empty() ? "." : merge.outDir);
  run.threads = merge.threads;
  run.memoryBytes = merge.memoryBytes;
  run.quiet = merge.quiet;
  run.verbose = merge.verbose;
  run.noWait = merge.noWait;
  run.logPath = merge.logPath.empty() ? std::string() : absolutePath(merge.logPath);
  // Without a block and without parts, the rebuilt options describe a plain run of the whole
  // analysis.
  run.permutationBlock.reset();
  run.mergeParts.clear();
  // The last step, so that a failure above leaves the current folder as it was. The stored words
  // may hold relative input paths, which mean the same files only from here.
  if (::chdir(folder.c_str()) != 0) {
    failure = RunFailure::input("--merge: the blocks read their inputs in " + quoted(folder) +
                                ", which cannot be entered here (" + std::strerror(errno) +
                                "); merge where the blocks' inputs are");
    return false;
  }
  return true;
}

// difference is written only when the result is false, and names the first fact that differs, not
// all of them.
bool sameAnalysis(const nlohmann::json &parts, const nlohmann::json &run, std::string &difference) {
  std::string name, inParts, inRun;
  if (!firstDifference(parts, run, name, inParts, inRun)) return true;
  difference = "the parts' " + name + " is " + inParts + ", the inputs' now " + inRun;
  return false;
}

}  // namespace runner
