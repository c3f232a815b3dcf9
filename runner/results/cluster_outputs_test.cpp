// Tests of the runner's results beyond the corrected map: clusters of both signs and their label
// map, corrected p from the correction table, sub-peaks, the table TSV, the run record, z maps,
// the analysis region and the mask's geometry, and the executable's new options end to end.
#include <gtest/gtest.h>
#include <nifti1_io.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "AnalysisRegion.h"
#include "ClusterAlpha.h"
#include "NormalDistribution.h"
#include "Outputs.h"
#include "RunRecord.h"
#include "StandInHost.h"
#include "StatisticChoice.h"
#include "TailClusters.h"
#include "nrutil.h"
#include "probability.h"
#include "runner_test_support.h"

namespace fs = std::filesystem;
using namespace runner;
using Json = nlohmann::json;

using namespace runnertest;

namespace {

// Small enough for the many simulated runs below, yet roomy enough for two blocks of 3 voxels a
// side that do not touch. The cube has 16 * 16 * 16 = 4096 voxels, and a value vector passed to
// writeMap or mapOf is expected to hold exactly that many.
constexpr int kEdge = 16;
constexpr int kCount = kEdge * kEdge * kEdge;

// Flat index with x running fastest, then y, then z, the order NIfTI data takes: at(2, 8, 8) = 2 +
// 16 * (8 + 16 * 8) = 2178. Nothing checks the range, and a negative result would wrap to a huge
// index, so callers wrap or bound the coordinates first.
std::size_t at(int x, int y, int z) { return static_cast<std::size_t>(x + kEdge * (y + kEdge * z)); }

// Splits a TSV line at its tabs. Empty fields between tabs are kept as empty strings, so column
// indices stay right, but an empty last field is dropped: "a\t" gives one field. A check on the
// column count therefore also needs the last column to be filled.
std::vector<std::string> fieldsOf(const std::string &line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  std::string field;
  while (std::getline(in, field, '\t')) fields.push_back(field);
  return fields;
}

// A 16-cubed float32 NIfTI-1 map of 2 mm voxels from (-16, -16, -16) mm, shifted by `shiftMm`
// along x in its qform and sform.
void writeMap(const std::string &path, const std::vector<float> &values, int intent, float p1 = 0, double shiftMm = 0) {
  // The first entry is the number of dimensions, followed by the size along each; the unused ones
  // are 1, as NIfTI expects.
  int dims[8] = {3, kEdge, kEdge, kEdge, 1, 1, 1, 1};
  nifti_image *image = nifti_make_new_nim(dims, DT_FLOAT32, 1);
  // In a helper an ASSERT returns from the helper alone: the test is marked as failed but carries
  // on after the call, so a later read of the file may fail too.
  ASSERT_NE(image, nullptr);
  // The library's struct holds the voxel size twice, in pixdim and in dx, dy, dz, and does not
  // keep the two in step when fields are set by hand.
  for (int a = 1; a <= 3; a++) image->pixdim[a] = 2.0f;
  image->dx = image->dy = image->dz = 2.0f;
  image->xyz_units = NIFTI_UNITS_MM;
  image->intent_code = static_cast<short>(intent);
  image->intent_p1 = p1;
  image->qform_code = image->sform_code = NIFTI_XFORM_SCANNER_ANAT;
  // Zero b, c and d stand for no rotation, and qfac 1 for no flip of z, so the transform is a
  // plain scaling and offset: voxel i lies at -16 + 2 * i mm, voxel 8 at 0 mm.
  image->quatern_b = image->quatern_c = image->quatern_d = 0.0f;
  image->qfac = 1.0f;
  image->qoffset_x = static_cast<float>(-16 + shiftMm);
  image->qoffset_y = image->qoffset_z = -16.0f;
  // The matrix is worked out from the very fields stored in the header and then copied to the
  // sform. Both transforms thus agree, and a reader gets the same geometry whichever it prefers.
  image->qto_xyz = nifti_quatern_to_mat44(image->quatern_b, image->quatern_c, image->quatern_d, image->qoffset_x,
                                          image->qoffset_y, image->qoffset_z, 2, 2, 2, image->qfac);
  image->sto_xyz = image->qto_xyz;
  // The image's buffer holds kCount floats, so a longer vector would be written past its end.
  std::memcpy(image->data, values.data(), values.size() * sizeof(float));
  // The 0 turns off the check for an existing file, which lets a test write the same path again,
  // as the mask cases do. The ending of the path chooses the form: .nii for a plain file, .nii.gz
  // for a compressed one.
  ASSERT_EQ(nifti_set_filenames(image, path.c_str(), 0, 1), 0);
  nifti_image_write(image);
  nifti_image_free(image);
}

// Builds in memory the geometry that writeMap gives a file without a shift, so tests of the
// cluster functions need no file. The entries of voxelToMm not set here keep the defaults of
// MapImage.
MapImage mapOf(const std::vector<float> &values) {
  MapImage map;
  map.path = "m.nii";
  map.dims[0] = map.dims[1] = map.dims[2] = kEdge;
  map.values = values;
  for (int a = 0; a < 3; a++) {
    map.voxelMm[a] = 2;
    map.voxelToMm[a][a] = 2;
    map.voxelToMm[a][3] = -16;
  }
  map.voxelToMm[3][3] = 1;
  return map;
}

// Smoothed noise: a box mean over 3 voxels of uniform noise, scaled to reach beyond +-3.
std::vector<float> noiseMap(unsigned seed) {
  // A fixed seed repeats the noise on one platform, but the standard leaves the algorithm of
  // normal_distribution open, so another standard library may give other values. Tests on this map
  // should ask for properties, not for exact clusters.
  std::mt19937 engine(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> raw(kCount), smooth(kCount, 0.0f);
  for (float &v : raw) v = normal(engine);
  for (int z = 0; z < kEdge; z++)
    for (int y = 0; y < kEdge; y++)
      for (int x = 0; x < kEdge; x++) {
        float sum = 0;
        // Adds three neighbours along x and three along y, wrapping at the edges so that x = 0
        // takes its left neighbour from x = 15. The voxel itself is counted twice, and nothing is
        // mixed along z.
        for (int d = -1; d <= 1; d++)
          sum += raw[at((x + d + kEdge) % kEdge, y, z)] + raw[at(x, (y + d + kEdge) % kEdge, z)];
        // The weights are 2 for the voxel and 1 for four neighbours, so the sum has variance 4 + 4
        // = 8. Times 1.6 this gives a standard deviation of about 4.5, which puts many voxels of
        // both signs beyond a threshold of 3.
        smooth[at(x, y, z)] = 1.6f * sum;
      }
  return smooth;
}

// ---------------------------------------------------------------------------------------------
// Clusters of both signs and the label map

TEST(TailClusters, LabelMapWrittenAsTheReportNumbersIt) {
  TempFolder folder;
  std::vector<float> values = noiseMap(5);
  writeMap(folder / "in.nii", values, NIFTI_INTENT_TTEST, 20);
  MapImage map;
  std::string error;
  ASSERT_TRUE(readMap(folder / "in.nii", std::nullopt, map, error)) << error;
  // With a minimum size of 2, single voxels beyond the threshold are dropped and must carry label
  // 0 in the file, like the background.
  const ClusterSet set = findClusters(map, 3.0f, 2, {}, Tail::Both, kPluginPartition);
  // With a single cluster a map of mere 0 and 1 would pass; two or more show that the numbers
  // themselves are kept.
  ASSERT_GE(set.rows.size(), 2u);
  ASSERT_TRUE(writeLabelMap(folder / "labels.nii.gz", map, set.labels, error)) << error;
  nifti_image *back = nifti_image_read((folder / "labels.nii.gz").c_str(), 1);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->datatype, DT_INT32);
  EXPECT_EQ(back->intent_code, NIFTI_INTENT_LABEL);
  EXPECT_EQ(back->sform_code, NIFTI_XFORM_SCANNER_ANAT);
  // Slot 0 counts the background, and slot n the voxels of cluster n, since rows are numbered from
  // 1; hence the one extra entry.
  std::vector<int> counted(set.rows.size() + 1, 0);
  const int32_t *labels = static_cast<const int32_t *>(back->data);
  for (int i = 0; i < kCount; i++) {
    ASSERT_EQ(labels[i], set.labels[static_cast<std::size_t>(i)]);
    // The range must be asserted before the label is used as an index below, since a label out of
    // range would write outside the counts.
    ASSERT_GE(labels[i], 0);
    ASSERT_LE(labels[i], static_cast<int>(set.rows.size()));
    counted[static_cast<std::size_t>(labels[i])]++;
  }
  nifti_image_free(back);
  for (const ClusterRow &row : set.rows) EXPECT_EQ(counted[static_cast<std::size_t>(row.number)], row.size);
}

TEST(TailClusters, SubPeaksAtLeastTheDistanceApart) {
  // One bar along x at j = k = 8, rising to three summits at i = 2, 7 and 12 (values 9, 7, 8)
  // with a small bump at i = 9 (5.5), everything else of the bar at 4.
  std::vector<float> values(kCount, 0.0f);
  for (int x = 1; x <= 13; x++) values[at(x, 8, 8)] = 4.0f;
  values[at(2, 8, 8)] = 9.0f;
  values[at(7, 8, 8)] = 7.0f;
  values[at(9, 8, 8)] = 5.5f;
  values[at(12, 8, 8)] = 8.0f;
  const MapImage map = mapOf(values);
  struct Case {
    double distanceMm;
    std::vector<int> subPeakI;  // strongest first
  };
  const Case cases[] = {
      {0.0, {12, 7, 9}},  // every local maximum, at most three
      {4.0, {12, 7, 9}},  // 7 and 9 lie 4 mm apart: both kept
      {5.0, {12, 7}},     // 9 lies 4 mm from 7 and 6 mm from 12
      {11.0, {12}},       // 7 lies 10 mm from the peak at 2
      {30.0, {}},
  };
  // Each case clusters the map afresh, so sub-peaks found with one distance cannot carry over to
  // the next.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.distanceMm);
    ClusterSet set = findClusters(map, 3.0f, 1, {}, Tail::Both, kPluginPartition);
    ASSERT_EQ(set.rows.size(), 1u);
    findSubPeaks(map, c.distanceMm, kSubPeaksPerCluster, set);
    const ClusterRow &row = set.rows[0];
    // The cluster's own peak, the 9 at i = 2, is reported here and is not repeated among the
    // sub-peaks, which is why no expected list holds 2.
    EXPECT_EQ(row.peakVoxel[0], 2);
    ASSERT_EQ(row.subPeaks.size(), c.subPeakI.size());
    for (std::size_t k = 0; k < c.subPeakI.size(); k++) {
      EXPECT_EQ(row.subPeaks[k].voxel[0], c.subPeakI[k]);
      EXPECT_EQ(row.subPeaks[k].value, values[at(c.subPeakI[k], 8, 8)]);
      // The position follows from the map's matrix: i = 12 gives -16 + 2 * 12 = 8 mm.
      EXPECT_DOUBLE_EQ(row.subPeaks[k].mm[0], -16 + 2.0 * c.subPeakI[k]);
    }
  }
  // A negative cluster's sub-peaks are its minima.
  std::vector<float> negated(values);
  // Flipping the sign turns the summits 9, 8, 7 into -9, -8, -7. At 5 mm the same two sub-peaks as
  // above must be found, ranked by magnitude but reported with their sign, so -8 comes before -7.
  for (float &v : negated) v = -v;
  ClusterSet set = findClusters(mapOf(negated), 3.0f, 1, {}, Tail::Negative, kPluginPartition);
  findSubPeaks(mapOf(negated), 5.0, kSubPeaksPerCluster, set);
  ASSERT_EQ(set.rows.size(), 1u);
  EXPECT_EQ(set.rows[0].peak, -9.0f);
  ASSERT_EQ(set.rows[0].subPeaks.size(), 2u);
  EXPECT_EQ(set.rows[0].subPeaks[0].value, -8.0f);
}

// ---------------------------------------------------------------------------------------------
// Corrected p, the table TSV and the run record

TEST(ClusterAlpha, CorrectedPFromTheTable) {
  // Ten fields whose largest clusters were 3, 5, 5, 2, 8, 3, 0, 5, 4, 3 voxels.
  const std::vector<TableEntry> table = {{8, 0.1}, {7, 0.1}, {6, 0.1}, {5, 0.4},
                                         {4, 0.5}, {3, 0.8}, {2, 0.9}, {1, 0.9}};
  struct Case {
    int size;
    double alpha;
    const char *text;
  };
  // Alpha at a size is the share of fields whose largest cluster was at least that big: 5, 5, 8, 5
  // and 4 reach size 4, so 5 of 10 give 0.5. No field reached 9, so alpha is 0 there, and the text
  // gives the bound 1 / 10 instead of claiming a p of zero.
  const Case cases[] = {{1, 0.9, "0.9"}, {4, 0.5, "0.5"}, {8, 0.1, "0.1"}, {9, 0.0, "<0.1"}, {500, 0.0, "<0.1"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_DOUBLE_EQ(alphaAtSize(table, c.size), c.alpha);
    EXPECT_EQ(correctedPText(alphaAtSize(table, c.size), 10), c.text);
  }
  // The second argument is the number of iterations, which sets the bound for an alpha of zero: 1
  // / 1000 = 0.001. An alpha above zero is printed as it is.
  EXPECT_EQ(correctedPText(0.0, 1000), "<0.001");
  EXPECT_EQ(correctedPText(0.0123, 1000), "0.0123");

  TempFolder folder;
  ASSERT_TRUE(writeTableTsv(folder / "t.tsv", table));
  std::vector<std::string> lines = linesOf(readFile(folder / "t.tsv"));
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "cluster_size\talpha");
  EXPECT_EQ(lines[1], "1\t0.9");
  EXPECT_EQ(lines[8], "8\t0.1");
}

TEST(RunRecord, JsonParsedBack) {
  RunRecord r;
  r.version = "9.9";
  // The quotes in the path must be escaped in the JSON; if they were not, the text would fail to
  // parse or come back changed.
  r.inputPath = "/data/zstat \"1\".nii.gz";
  r.statistic = "z";
  r.pluginStatistic = "t";
  // The record keeps the user's statistic apart from the one the plugin works with: a z map is
  // handed over as t with this many degrees of freedom.
  r.pluginDf1 = kZAsTDegreesOfFreedom;
  r.threshold = 3.2905;
  r.tail = "both";
  r.fwhmVoxels = 2.5;
  r.pluginEstimateVoxels = 2.25;
  r.iterations = 1000;
  r.seed = 7;
  r.minClusterSize = 12;
  r.table = {{1, 1.0}, {12, 0.049}};
  ClusterRow row;
  row.number = 1;
  row.sign = -1;
  row.size = 40;
  row.peak = -5.5f;
  row.subPeaks.push_back(ClusterPeak{-4.25f, {1, 2, 3}, {-14, -12, -10}});
  r.clusters = {row};
  // Runs parallel to the clusters: entry k is the corrected p of cluster k, so both lists need the
  // same length and order.
  r.clusterP = {"<0.001"};
  r.reproduce = {"orvalis-run", r.inputPath, "--seed", "7"};
  const Json back = Json::parse(runRecordJson(r));
  EXPECT_EQ(back["program"]["version"], "9.9");
  EXPECT_EQ(back["input"]["path"], r.inputPath);
  EXPECT_EQ(back["statistic"]["plugin_df1"], kZAsTDegreesOfFreedom);
  EXPECT_DOUBLE_EQ(back["threshold"]["value"].get<double>(), 3.2905);
  EXPECT_DOUBLE_EQ(back["fwhm"]["plugin_estimate_voxels"].get<double>(), 2.25);
  // This estimate was never set above, and the record must say null, not 0, which would read as a
  // measured width. The key itself must be there as well: on a const Json object, operator[]
  // requires an existing key.
  EXPECT_TRUE(back["fwhm"]["runner_estimate_voxels"].is_null());
  EXPECT_EQ(back["simulation"]["seed"], 7);
  EXPECT_EQ(back["table"][1]["cluster_size"], 12);
  EXPECT_DOUBLE_EQ(back["table"][1]["alpha"].get<double>(), 0.049);
  EXPECT_EQ(back["clusters"][0]["sign"], "negative");
  EXPECT_EQ(back["clusters"][0]["corrected_p"], "<0.001");
  EXPECT_EQ(back["clusters"][0]["sub_peaks"][0]["voxel"], Json::array({1, 2, 3}));
  EXPECT_EQ(back["reproduce"].size(), 4u);
}

// ---------------------------------------------------------------------------------------------
// z maps

TEST(NormalDistribution, ZThresholdsAndThePluginsView) {
  // The plugin reads z as t with many degrees of freedom: its voxel p stays within 0.5 % of the
  // normal p over the p range a researcher uses.
  // Every hundredth of a decade from p 0.05 down to 1e-6.
  for (int step = 0; step <= 470; step++) {
    // Step 0 gives 10^-1.3, about 0.0501, which min caps at 0.05; step 470 gives 10^-6.
    const double p = std::min(0.05, std::pow(10.0, -1.3 - 0.01 * step));
    SCOPED_TRACE(p);
    const double z = normalThresholdForTwoSidedP(p);
    EXPECT_NEAR(normalTwoSidedP(z) / p, 1.0, 1e-9);
    // The threshold is used in single precision, so both p values are taken at the rounded number.
    // The comparison then shows only the difference between the two distributions, not the
    // rounding.
    const float threshold = static_cast<float>(z);
    const double normal = normalTwoSidedP(threshold);
    const double plugin = t_to_p(threshold, static_cast<unsigned long>(kZAsTDegreesOfFreedom));
    EXPECT_LE(std::fabs(plugin - normal), kZAsTTolerance * normal);
    Options options;
    options.p = p;
    StatisticChoice choice;
    choice.type = Statistic::Z;
    float chosen = 0;
    std::string error;
    ASSERT_TRUE(chooseThreshold(options, choice, chosen, error)) << error;
    // Compared exactly: the choice from --p must round to the very same float as the direct
    // calculation.
    EXPECT_EQ(chosen, threshold);
  }
  EXPECT_NEAR(normalThresholdForTwoSidedP(0.05), 1.959963984540054, 1e-9);
  EXPECT_NEAR(normalThresholdForTwoSidedP(0.001), 3.290526731491926, 1e-9);
  // Far out in the tail the plugin's single-precision p no longer follows: refused.
  Options options;
  options.threshold = 12.0;
  StatisticChoice choice;
  choice.type = Statistic::Z;
  float chosen = 0;
  std::string error;
  EXPECT_FALSE(chooseThreshold(options, choice, chosen, error));
  EXPECT_NE(error.find("--threshold 12: "), std::string::npos) << error;
}

// ---------------------------------------------------------------------------------------------
// The analysis region and the mask's geometry

TEST(AnalysisRegion, MaskAffineAndAutomaticRegion) {
  TempFolder folder;
  std::vector<float> ones(kCount, 1.0f);
  writeMap(folder / "map.nii", ones, NIFTI_INTENT_TTEST, 20);
  MapImage map;
  std::string error;
  ASSERT_TRUE(readMap(folder / "map.nii", std::nullopt, map, error)) << error;
  struct Case {
    double shiftMm;
    bool accepted;
  };
  // The shifts bracket the tolerance, which lies between 0.005 and 0.5 mm. A shift of -2 mm is
  // exactly one voxel, so the two grids coincide apart from their edges, and it is refused all the
  // same.
  for (const Case &c : {Case{0.0, true}, Case{0.005, true}, Case{0.5, false}, Case{-2.0, false}}) {
    SCOPED_TRACE(c.shiftMm);
    const std::string mask = folder / "mask.nii";
    writeMap(mask, ones, NIFTI_INTENT_NONE, 0, c.shiftMm);
    EXPECT_EQ(checkMaskGeometry(map, mask, error), c.accepted) << error;
    if (!c.accepted) {
      EXPECT_NE(error.find("--mask-any-affine"), std::string::npos) << error;
    }
  }
  // The host's own mask format carries no geometry.
  ASSERT_TRUE(standin::writeMaskFile(folder / "m.msk", kEdge, kEdge, kEdge, std::vector<unsigned char>(kCount, 1)));
  EXPECT_TRUE(checkMaskGeometry(map, folder / "m.msk", error));

  struct RegionCase {
    const char *name;
    int insideEvery;  // every n-th voxel non-zero
    bool marked;
  };
  for (const RegionCase &c :
       {RegionCase{"no zero", 1, true}, RegionCase{"half zero", 2, true}, RegionCase{"mostly zero", 20, false}}) {
    SCOPED_TRACE(c.name);
    std::vector<float> values(kCount, 0.0f);
    for (int i = 0; i < kCount; i += c.insideEvery) values[static_cast<std::size_t>(i)] = 1.0f;
    std::vector<unsigned char> region;
    long inside = 0;
    // A region is expected only if there are zeros to leave out and enough voxels remain: half the
    // box is enough, one voxel in twenty is not.
    const bool expected = c.marked && c.insideEvery > 1;
    EXPECT_EQ(automaticRegion(mapOf(values), region, inside), expected);
    // Division rounded up, since voxel 0 is always set: for every 20th voxel (4096 + 19) / 20 =
    // 205, the voxels 0, 20, ... 4080. The count must be right even when no region is made.
    EXPECT_EQ(inside, (kCount + c.insideEvery - 1) / c.insideEvery);
    if (expected) {
      for (int i = 0; i < kCount; i++) ASSERT_EQ(region[static_cast<std::size_t>(i)], i % c.insideEvery == 0);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The executable end to end

// A map with a positive block (i, j, k in 2..4, 27 voxels at 5, centre 6) and a negative one
// (i in 10..12, j in 9..11, k in 6..8, 27 voxels at -4), `inside` elsewhere.
std::vector<float> twoSignedBlocks(float inside) {
  std::vector<float> v(kCount, inside);
  for (int z = 2; z <= 4; z++)
    for (int y = 2; y <= 4; y++)
      for (int x = 2; x <= 4; x++) v[at(x, y, z)] = 5.0f;
  // Set after the block is filled, or the loop would overwrite it. It gives the positive block a
  // single highest voxel, and since both blocks have 27 voxels, its 6 against the other's 4
  // decides that the positive cluster is numbered first.
  v[at(3, 3, 3)] = 6.0f;
  for (int z = 6; z <= 8; z++)
    for (int y = 9; y <= 11; y++)
      for (int x = 10; x <= 12; x++) v[at(x, y, z)] = -4.0f;
  return v;
}

Json recordOf(const std::string &path) { return Json::parse(readFile(path)); }

// With 30 iterations the smallest alpha above zero is 1 / 30, about 0.033: coarse, but enough to
// test how the results are written.
const std::vector<std::string> kQuickRun = {"--fwhm", "1.5", "--iterations", "30", "--quiet"};

std::vector<std::string> withQuickRun(std::vector<std::string> args) {
  args.insert(args.end(), kQuickRun.begin(), kQuickRun.end());
  args.insert(args.end(), {"--method", "desktop-fast"});  // the plugin in the stand-in host
  return args;
}

TEST(OutputsEndToEnd, ZMapGivesBothTailsNamedFilesAndARecordThatRepeatsTheRun) {
  TempFolder folder;
  writeMap(folder / "zstat.nii.gz", twoSignedBlocks(0.0f), NIFTI_INTENT_ZSCORE);
  // withQuickRun adds --quiet behind this --verbose, and the plugin's own lines are still expected
  // in the output, so the two options must work together in this order.
  RunResult run = runRunner(folder, withQuickRun({"zstat.nii.gz", "--p", "0.01", "--out", "res", "--verbose"}));
  ASSERT_EQ(run.status, 0) << run.err;
  // The plugin's own voxel p agrees with the normal p.
  const std::string pLine = "Orvalis> Uncorrected threshold (voxel-level) = ";
  const std::size_t p = run.out.find(pLine);
  ASSERT_NE(p, std::string::npos) << run.out;
  EXPECT_NEAR(std::atof(run.out.c_str() + p + pLine.size()), 0.01, 0.01 * kZAsTTolerance);
  for (const char *name : {"zstat_corrected.nii.gz", "zstat_cluster_labels.nii.gz", "zstat_clusters.tsv",
                           "zstat_correction_table.tsv", "zstat_correction.svg", "zstat_run.json"})
    EXPECT_TRUE(fs::exists(folder / ("res/" + std::string(name)))) << name;
  EXPECT_FALSE(fs::exists(folder / "res/Cluster Table.txt"));
  EXPECT_FALSE(fs::exists(folder / "res/zstat_ClusterLevelCorrected.vmp"));

  MapImage corrected;
  std::string error;
  ASSERT_TRUE(readMap(folder / "res/zstat_corrected.nii.gz", std::nullopt, corrected, error)) << error;
  // The plugin worked on t, but the written map must still be marked as z, like the input.
  EXPECT_EQ(corrected.intentCode, NIFTI_INTENT_ZSCORE);

  const Json record = recordOf(folder / "res/zstat_run.json");
  EXPECT_EQ(record["statistic"]["type"], "z");
  EXPECT_EQ(record["statistic"]["plugin_type"], "t");
  EXPECT_EQ(record["statistic"]["plugin_df1"], kZAsTDegreesOfFreedom);
  EXPECT_EQ(record["threshold"]["tail"], "both");
  EXPECT_EQ(record["region"]["kind"], "whole box");  // 54 non-zero voxels: no region
  EXPECT_EQ(record["simulation"]["seed"], 1);
  EXPECT_EQ(record["simulation"]["iterations"], 30);
  const int minSize = record["minimum_cluster_size"]["voxels"];
  std::vector<std::string> report = linesOf(readFile(folder / "res/zstat_clusters.tsv"));
  ASSERT_EQ(report.size(), record["clusters"].size() + 1);
  // Both signs, each cluster's corrected p the table's alpha at its size.
  std::map<int, double> alphaAt;
  // Keyed by size so that each report line can be matched with the simulated alpha for its own
  // size.
  for (const Json &entry : record["table"]) alphaAt[entry["cluster_size"]] = entry["alpha"];
  std::vector<std::string> signs;
  for (std::size_t r = 1; r < report.size(); r++) {
    const std::vector<std::string> f = fieldsOf(report[r]);
    // Guards the fixed columns read below: 1 is the size, 16 the sign and 17 the corrected p. A
    // column added or moved in the report needs these indices changed too.
    ASSERT_EQ(f.size(), 30u);
    signs.push_back(f[16]);
    const int size = std::stoi(f[1]);
    EXPECT_GE(size, minSize);
    const std::string expected =
        alphaAt.count(size) && alphaAt[size] > 0 ? correctedPText(alphaAt[size], 30) : "<0.0333333";
    EXPECT_EQ(f[17], expected) << report[r];
    EXPECT_EQ(record["clusters"][r - 1]["corrected_p"], expected);
  }
  // The smallest surviving size depends on the random stream. Should it rise above 27, this stops
  // the test here with a clear cause, before the comparison of signs fails.
  ASSERT_LE(minSize, 27);  // the seed-1 stream at p 0.01: both blocks survive
  EXPECT_EQ(signs, (std::vector<std::string>{"positive", "negative"}));
  // The record's command line repeats the run: the same table and clusters.
  std::vector<std::string> again;
  // Starts at 1 because entry 0 is the program's name, while runRunner takes the arguments alone.
  for (std::size_t k = 1; k < record["reproduce"].size(); k++) again.push_back(record["reproduce"][k]);
  again.insert(again.end(), {"--out", "again", "--quiet"});
  RunResult repeat = runRunner(folder, again);
  ASSERT_EQ(repeat.status, 0) << repeat.err;
  const Json second = recordOf(folder / "again/zstat_run.json");
  EXPECT_EQ(second["table"], record["table"]);
  EXPECT_EQ(second["clusters"], record["clusters"]);
  // The two runs wrote to different folders, so the lists can be equal only if the recorded
  // command leaves the output folder out.
  EXPECT_EQ(second["reproduce"], record["reproduce"]);
}

TEST(OutputsEndToEnd, RegionFromANanOutsideMapOrTheWholeBox) {
  TempFolder folder;
  // The two blocks on small non-zero noise inside a ball of radius 7 voxels, NaN outside it.
  std::vector<float> values = twoSignedBlocks(0.0f);
  std::mt19937 engine(1);
  std::uniform_real_distribution<float> small(0.05f, 0.5f);
  long inside = 0;
  for (int z = 0; z < kEdge; z++)
    for (int y = 0; y < kEdge; y++)
      for (int x = 0; x < kEdge; x++) {
        // The ball is centred on (7, 7, 6) and cuts into the positive block: its corner (2, 2, 2)
        // has 25 + 25 + 16 = 66 > 49 and becomes NaN. The negative block lies wholly inside.
        const int dx = x - 7, dy = y - 7, dz = z - 6;
        float &v = values[at(x, y, z)];
        if (dx * dx + dy * dy + dz * dz > 49) {
          v = std::nanf("");
        } else {
          // Every voxel of the ball must be non-zero, or the automatic region would have holes and
          // `inside` would not match its count. The noise stays below 0.5, far from the threshold
          // of 3, so it forms no clusters.
          if (v == 0.0f) v = small(engine);
          inside++;
        }
      }
  writeMap(folder / "tstat.nii", values, NIFTI_INTENT_TTEST, 20);
  struct Case {
    std::vector<std::string> extra;
    const char *region;
    long voxels;
  };
  // The region's name also serves as the output folder, which keeps the results of the two cases
  // apart.
  const Case cases[] = {{{}, "non-zero voxels", inside}, {{"--whole-box"}, "whole box", kCount}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.region);
    std::vector<std::string> args = withQuickRun({"tstat.nii", "--threshold", "3", "--out", c.region, "--verbose"});
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult run = runRunner(folder, args);
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    const Json record = recordOf(folder / (std::string(c.region) + "/tstat_run.json"));
    EXPECT_EQ(record["region"]["kind"], c.region);
    EXPECT_EQ(record["region"]["voxels"], c.voxels);
    const bool region = c.extra.empty();
    // Works both ways: the message must appear when the region is used and must be absent with
    // --whole-box.
    EXPECT_EQ(run.out.find("analysis region: the map's " + std::to_string(inside) + " finite non-zero voxels") !=
                  std::string::npos,
              region)
        << run.out;
    // The plugin's own count shows that the region really reached the simulation and was not
    // merely written to the record.
    EXPECT_EQ(
        run.out.find("Orvalis> Number of masked voxels in the VTC : " + std::to_string(inside)) != std::string::npos,
        region)
        << run.out;
  }
}

TEST(OutputsEndToEnd, MaskOfAnotherAffineRefusedUnlessAccepted) {
  TempFolder folder;
  writeMap(folder / "tstat.nii", twoSignedBlocks(0.0f), NIFTI_INTENT_TTEST, 20);
  writeMap(folder / "mask.nii", std::vector<float>(kCount, 1.0f), NIFTI_INTENT_NONE, 0, 3.0);
  RunResult run =
      runRunner(folder, withQuickRun({"tstat.nii", "--threshold", "3", "--mask", "mask.nii", "--out", "a"}));
  // Status 3 marks input that was refused, unlike the 2 expected further down for a clash in the
  // command line.
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_NE(run.err.find("orvalis-run: error: --mask 'mask.nii': its voxels lie up to 3 mm from the map's"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists(folder / "a/tstat_run.json"));
  run = runRunner(
      folder, withQuickRun({"tstat.nii", "--threshold", "3", "--mask", "mask.nii", "--mask-any-affine", "--out", "b"}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(recordOf(folder / "b/tstat_run.json")["region"]["kind"], "mask");
}

TEST(OutputsEndToEnd, SeveralMapsIntoOneFolderSeedThreadsAndLog) {
  TempFolder folder;
  writeMap(folder / "first.nii", twoSignedBlocks(0.0f), NIFTI_INTENT_TTEST, 20);
  writeMap(folder / "second.nii", twoSignedBlocks(0.0f), NIFTI_INTENT_TTEST, 20);
  // Without --out the results land beside the maps, in the folder the runner was started in.
  RunResult run = runRunner(folder, withQuickRun({"first.nii", "second.nii", "--threshold", "3", "--tail", "negative",
                                                  "--threads", "2", "--log", "both.log"}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("orvalis-run: map 2 of 2: 'second.nii'"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("orvalis-run: 2 maps, 2 done, 0 without results"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Orvalis> Iteration"), std::string::npos);  // the log went to the file
  const std::string log = readFile(folder / "both.log");
  std::size_t completions = 0;
  for (const std::string &line : linesOf(log)) completions += line == "Plugin> Orvalis plugin completed!" ? 1 : 0;
  EXPECT_EQ(completions, 2u);
  const Json first = recordOf(folder / "first_run.json"), second = recordOf(folder / "second_run.json");
  // Each map in a fresh process: the same stream, the same table.
  EXPECT_EQ(first["table"], second["table"]);
  EXPECT_EQ(first["threshold"]["tail"], "negative");
  EXPECT_EQ(first["simulation"]["threads"], 2);
  for (const Json &cluster : first["clusters"]) EXPECT_EQ(cluster["sign"], "negative");

  // Another seed, another stream; the default is seed 1.
  run = runRunner(folder, withQuickRun({"first.nii", "--threshold", "3", "--seed", "1", "--out", "seed1"}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(recordOf(folder / "seed1/first_run.json")["table"], first["table"]);
  run = runRunner(folder, withQuickRun({"first.nii", "--threshold", "3", "--seed", "12345", "--out", "seed2"}));
  ASSERT_EQ(run.status, 0) << run.err;
  const Json seeded = recordOf(folder / "seed2/first_run.json");
  EXPECT_EQ(seeded["simulation"]["seed"], 12345);
  EXPECT_NE(seeded["table"], first["table"]);

  // Two maps of one name would overwrite each other's results.
  fs::create_directory(folder / "sub");
  fs::copy_file(folder / "first.nii", folder / "sub/first.nii");
  // Result names are built from the file name without its folder, so both maps would write
  // clash/first_run.json.
  run = runRunner(folder, withQuickRun({"first.nii", "sub/first.nii", "--threshold", "3", "--out", "clash"}));
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("have the same name"), std::string::npos) << run.err;
  // The clash must be found before any work starts: not even the output folder may be created.
  EXPECT_FALSE(fs::exists(folder / "clash"));
}

TEST(OutputsEndToEnd, VersionAndHelp) {
  TempFolder folder;
  RunResult run = runRunner(folder, {"--version"});
  EXPECT_EQ(run.status, 0);
  // Compared as a whole, so --version must print this one line and nothing else, which lets
  // scripts read it.
  EXPECT_EQ(run.out, std::string("orvalis-run ") + ORVALIS_VERSION_TEXT + "\n");
  run = runRunner(folder, {"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find(std::string("Version ") + ORVALIS_VERSION_TEXT), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("--tail"), std::string::npos);
}

}  // namespace
