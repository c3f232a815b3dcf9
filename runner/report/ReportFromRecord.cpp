/*
 * Turns the record of a finished run into the facts the results page prints. Numbers and names are
 * copied across for the verdict and the figures, then the same record is put into words as label
 * and value pairs for the table of run facts. The statistic's name and the threshold rule are
 * settled on the way, and later lines build on both, so their order matters. The clusters come
 * last, one report entry for each row of the record and in the same order.
 */
#include "ReportFromRecord.h"

#include <cstdio>

namespace runner {
namespace {

// The pattern must take exactly one double. Text beyond 63 characters is cut, not written past the
// buffer.
std::string number(const char *pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// A df1 of zero or less means no degrees of freedom, and df2 is named only when positive: t with
// 20 and 0 gives "t, df 20", F with 2 and 30 gives "F, df 2 and 30".
std::string statisticText(const std::string &name, long df1, long df2) {
  if (df1 <= 0) return name;
  return name + ", df " + std::to_string(df1) + (df2 > 0 ? " and " + std::to_string(df2) : "");
}

}  // namespace

ReportFacts reportFactsOf(const RunRecord &r) {
  ReportFacts facts;
  facts.mapName = r.inputPath;
  facts.statistic = r.statistic.empty() ? "t" : r.statistic;
  facts.threshold = r.threshold;
  facts.minClusterSize = r.minClusterSize;
  facts.minClusterVolumeMm3 = r.minClusterVolumeMm3;
  facts.maxAlpha = r.maxAlphaRequested;
  facts.voxelP = r.voxelP;
  facts.pSided = r.pSided;
  facts.generator = r.program + (r.version.empty() ? "" : " " + r.version);
  // An empty value drops the whole row, so texts that may be unset are passed without a test.
  // Numbers turn into text even when zero, hence the explicit conditions further down.
  auto add = [&facts](const std::string &label, const std::string &value) {
    if (!value.empty()) facts.run.push_back({label, value});
  };

  add("map", r.inputPath + (r.volumeCount > 1 ? ", volume " + std::to_string(r.volume) + " of " +
                                                    std::to_string(r.volumeCount) + " (from 0)"
                                              : ""));
  add("input CRC-32", r.inputCrc32);
  add("grid", std::to_string(r.dims[0]) + " x " + std::to_string(r.dims[1]) + " x " + std::to_string(r.dims[2]) +
                  " voxels of " + number("%g", r.voxelMm[0]) + " x " + number("%g", r.voxelMm[1]) + " x " +
                  number("%g", r.voxelMm[2]) + " mm");
  std::string statistic = statisticText(facts.statistic, r.df1, r.df2);
  // The plugin's view of the statistic is added only where its name or either df differs from the
  // record's.
  if (!r.pluginStatistic.empty() && (r.pluginStatistic != r.statistic || r.pluginDf1 != r.df1 || r.pluginDf2 != r.df2))
    statistic += " (handed to the plugin as " + statisticText(r.pluginStatistic, r.pluginDf1, r.pluginDf2) + ")";
  add("statistic", statistic);
  // Both tails are simulated for every statistic but F; the rule shows the signs reported.
  const std::string value = number("%g", r.threshold);
  // The minus sign is put in as text, so the threshold is taken as a magnitude. With 3.1 the rule
  // reads "t > 3.1", "t < -3.1" or "|t| > 3.1"; F is one-sided whatever the tail says.
  facts.thresholdRule = facts.statistic == "F" || r.tail == "positive" ? facts.statistic + " > " + value
                        : r.tail == "negative"                         ? facts.statistic + " < -" + value
                                                                       : "|" + facts.statistic + "| > " + value;
  add("voxel threshold", facts.thresholdRule);
  add("voxel p", number("%g", r.voxelP) + (r.pSided.empty() ? "" : " (" + r.pSided + ")"));
  add("tail", r.tail == "both"       ? "both signs: above the threshold and below minus the threshold"
              : r.tail == "positive" ? "positive: above the threshold"
              : r.tail == "negative" ? "negative: below minus the threshold"
                                     : r.tail);
  if (r.fwhmVoxels > 0)
    add("FWHM", number("%g", r.fwhmVoxels) + " voxels (" + number("%.3g", r.fwhmMm[0]) + " x " +
                    number("%.3g", r.fwhmMm[1]) + " x " + number("%.3g", r.fwhmMm[2]) + " mm)" +
                    (r.fwhmSource.empty() ? "" : ", " + r.fwhmSource));
  // Tested for presence, not size: an estimate that is set is listed even if it is 0.
  if (r.pluginEstimateVoxels) add("plugin's FWHM estimate", number("%g", *r.pluginEstimateVoxels) + " voxels");
  if (r.runnerEstimateVoxels) add("runner's FWHM estimate", number("%g", *r.runnerEstimateVoxels) + " voxels");
  add("analysis region", r.region + (r.maskPath.empty() ? "" : " " + r.maskPath) +
                             (r.regionVoxels > 0 ? ", " + std::to_string(r.regionVoxels) + " voxels" : ""));
  if (r.iterations > 0) add("iterations", std::to_string(r.iterations));
  add("seed", std::to_string(r.seed));
  if (r.threads > 0) add("threads", std::to_string(r.threads));
  if (r.maxAlphaRequested > 0)
    add("maximum alpha", number("%g", r.maxAlphaRequested) + " requested" +
                             (r.maxAlphaReached ? ", " + number("%g", *r.maxAlphaReached) + " reached" : ""));
  add("minimum cluster size",
      std::to_string(r.minClusterSize) + " voxels (" + number("%g", r.minClusterVolumeMm3) + " mm3)");
  add("version", facts.generator);

  for (std::size_t k = 0; k < r.clusters.size(); k++) {
    const ClusterRow &row = r.clusters[k];
    ReportCluster c;
    c.number = row.number;
    c.size = row.size;
    c.volumeMm3 = row.volumeMm3;
    c.peak = row.peak;
    for (int a = 0; a < 3; a++) {
      c.peakVoxel[a] = row.peakVoxel[a];
      c.peakMm[a] = row.peakMm[a];
    }
    // Left empty for a one-sided run, which makes the page's table drop its sign column.
    c.sign = r.tail == "both" ? (row.sign > 0 ? "+" : "-") : "";
    // The p texts run parallel to the clusters by index. Where that list is shorter, the row's own
    // text stands in: with two texts for three clusters, the third takes row.correctedP.
    c.correctedP = k < r.clusterP.size() ? r.clusterP[k] : row.correctedP;
    c.survives = row.survives;
    facts.clusters.push_back(c);
  }
  return facts;
}

}  // namespace runner
