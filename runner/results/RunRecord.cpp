/*
 * Turns the facts of one run into indented JSON text and, separately, computes the checksum of a
 * file's contents. The record is built as one ordered object, so keys come out in the order they
 * are inserted here, with small helpers shaping triples, optional values and peaks. Strings go in
 * as raw bytes; exact-byte companions are then added for names that are not UTF-8, and the final
 * dump replaces the bad bytes. Building the record opens no file: it copies the checksum text that
 * the record already holds.
 */
#include "RunRecord.h"

#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

namespace runner {
namespace {

using Json = nlohmann::ordered_json;

// The parameter is really a pointer, so the caller must pass at least three elements.
Json triple(const double v[3]) { return Json::array({v[0], v[1], v[2]}); }
Json triple(const int v[3]) { return Json::array({v[0], v[1], v[2]}); }

template <typename T>
Json orNull(const std::optional<T> &value) {
  // An empty optional becomes null, so the key stays in the record and readers need not test for
  // its presence.
  return value ? Json(*value) : Json(nullptr);
}

// The float is widened to double on its way into JSON, so a peak of 2.3f prints as about
// 2.29999995.
Json peakJson(float value, const int voxel[3], const double mm[3]) {
  return Json{{"value", value}, {"voxel", triple(voxel)}, {"mm", triple(mm)}};
}

// A file name may hold any bytes, JSON text only UTF-8. The record's strings keep what is UTF-8
// and show each other byte as U+FFFD; a name that is not UTF-8 also goes beside it as its exact
// bytes, percent-encoded (every byte of 0x80 and up, controls and '%' as %XX).
bool isUtf8(const std::string &text) {
  // A default dump throws type_error on invalid UTF-8, which makes the library itself the
  // validator.
  try {
    (void)Json(text).dump();
    return true;
  } catch (const Json::type_error &) {
    return false;
  }
}

std::string percentEncoded(const std::string &text) {
  std::string out;
  // Unsigned matters: as a signed char, byte 0xE9 would be negative and print with extra leading F
  // digits.
  for (unsigned char c : text) {
    // '%' is encoded too, so decoding is unambiguous: byte 0xE9 gives "%E9" and a literal '%'
    // gives "%25".
    if (c >= 0x80 || c < 0x20 || c == 0x7F || c == '%') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Adds `key` with the exact bytes of `text` to `object` when the text is not UTF-8.
void addExactBytes(Json &object, const char *key, const std::string &text) {
  if (!isUtf8(text)) object[key] = percentEncoded(text);
}

// One bad entry brings in the whole array, so entry k here still matches entry k of the readable
// array, and one decoding rule fits them all.
void addExactBytes(Json &object, const char *key, const std::vector<std::string> &texts) {
  bool all = true;
  for (const std::string &t : texts) all = all && isUtf8(t);
  if (all) return;
  Json exact = Json::array();
  for (const std::string &t : texts) exact.push_back(percentEncoded(t));
  object[key] = exact;
}

}  // namespace

std::string runRecordJson(const RunRecord &r) {
  Json clusters = Json::array();
  for (std::size_t k = 0; k < r.clusters.size(); k++) {
    const ClusterRow &c = r.clusters[k];
    Json subPeaks = Json::array();
    for (const ClusterPeak &p : c.subPeaks) subPeaks.push_back(peakJson(p.value, p.voxel, p.mm));
    // clusterP runs parallel to clusters by index; where it is shorter, the text is empty instead
    // of read past the end.
    clusters.push_back(Json{{"cluster", c.number},
                            {"sign", c.sign > 0 ? "positive" : "negative"},
                            {"voxels", c.size},
                            {"volume_mm3", c.volumeMm3},
                            {"corrected_p", k < r.clusterP.size() ? r.clusterP[k] : ""},
                            {"survives", c.survives},
                            {"peak", peakJson(c.peak, c.peakVoxel, c.peakMm)},
                            {"centre_of_mass", Json{{"voxel", triple(c.centreVoxel)}, {"mm", triple(c.centreMm)}}},
                            {"sub_peaks", subPeaks}});
  }
  Json table = Json::array();
  for (const TableEntry &e : r.table) table.push_back(Json{{"cluster_size", e.size}, {"alpha", e.alpha}});

  Json record{
      {"program", Json{{"name", r.program}, {"version", r.version}}},
      {"input", Json{{"path", r.inputPath},
                     {"crc32", r.inputCrc32},
                     {"volume", r.volume},
                     {"volumes", r.volumeCount},
                     {"dims", triple(r.dims)},
                     {"voxel_mm", triple(r.voxelMm)}}},
      {"statistic", Json{{"type", r.statistic},
                         {"df1", r.df1},
                         {"df2", r.df2},
                         {"plugin_type", r.pluginStatistic},
                         {"plugin_df1", r.pluginDf1},
                         {"plugin_df2", r.pluginDf2}}},
      {"threshold", Json{{"value", r.threshold}, {"p", r.voxelP}, {"p_sided", r.pSided}, {"tail", r.tail}}},
      {"method", r.method},
      {"fwhm",
       Json{{"voxels", r.fwhmVoxels},
            {"axis_voxels", triple(r.fwhmAxisVoxels)},
            {"mm", triple(r.fwhmMm)},
            {"source", r.fwhmSource},
            {"plugin_estimate_voxels", orNull(r.pluginEstimateVoxels)},
            {"runner_estimate_voxels", orNull(r.runnerEstimateVoxels)},
            {"runner_estimate_axis_mm", r.runnerEstimateVoxels ? triple(r.runnerEstimateAxisMm) : Json(nullptr)}}},
      {"region", Json{{"kind", r.region},
                      {"mask", r.maskPath.empty() ? Json(nullptr) : Json(r.maskPath)},
                      {"voxels", r.regionVoxels}}},
      {"simulation", Json{{"mode", r.simulation},
                          {"iterations", r.iterations},
                          {"seed", r.seed},
                          {"threads", r.threads},
                          {"connectivity", r.connectivity > 0 ? Json(r.connectivity) : Json(nullptr)},
                          {"null_threshold_z", r.nullThresholdZ ? Json(*r.nullThresholdZ) : Json(nullptr)},
                          {"mixed_model", r.mixedModel ? Json{{"a", (*r.mixedModel)[0]},
                                                              {"b_mm", (*r.mixedModel)[1]},
                                                              {"c_mm", (*r.mixedModel)[2]},
                                                              {"fwhm_mm", (*r.mixedModel)[3]}}
                                                       : Json(nullptr)},
                          {"subjects", r.subjects > 0 ? Json(r.subjects) : Json(nullptr)},
                          {"every_sign_vector", r.subjects > 0 ? Json(r.exhaustive) : Json(nullptr)},
                          {"assumptions", r.assumptions.empty() ? Json(nullptr) : Json(r.assumptions)}}},
      {"alpha", Json{{"maximum_requested", r.maxAlphaRequested}, {"reached", orNull(r.maxAlphaReached)}}},
      {"minimum_cluster_size", Json{{"voxels", r.minClusterSize}, {"volume_mm3", r.minClusterVolumeMm3}}},
      {"table", table},
      {"clusters", clusters},
      {"warnings", r.warnings},
      {"files", r.files},
      {"reproduce", r.reproduce},
  };
  // These read the original strings, since the dump below loses the bad bytes.
  addExactBytes(record["input"], "path_bytes", r.inputPath);
  if (!r.maskPath.empty()) addExactBytes(record["region"], "mask_bytes", r.maskPath);
  addExactBytes(record, "files_bytes", r.files);
  addExactBytes(record, "reproduce_bytes", r.reproduce);
  // Without the replace handler, one invalid byte in a name would make the dump throw and lose the
  // record.
  return record.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// `hex` is left untouched on failure.
bool fileCrc32(const std::string &path, std::string &hex) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // This is zlib's starting value; an empty file therefore gives "00000000".
  uLong crc = crc32(0L, Z_NULL, 0);
  char buffer[1 << 16];
  // The last, short read sets the stream's fail state but its bytes are still counted and hashed
  // before the loop ends: 100000 bytes go in as 65536, then 34464.
  while (in) {
    in.read(buffer, sizeof buffer);
    const std::streamsize got = in.gcount();
    if (got > 0) crc = crc32(crc, reinterpret_cast<const Bytef *>(buffer), static_cast<uInt>(got));
  }
  // Reaching the end also sets failbit, so testing fail() here would reject every complete read.
  if (in.bad()) return false;
  char text[16];
  std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(crc));
  hex = text;
  return true;
}

}  // namespace runner
