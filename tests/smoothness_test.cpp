// The smoothness estimate of a given volume, its dialog in the run, and the Gaussian kernel the
// simulation builds from the confirmed FWHM.
#include <cmath>
#include <utility>

#include "HostTable.h"
#include "RunPhases.h"
#include "SmoothingKernel.h"
#include "nrutil.h"
#include "run_test_support.h"
#include "support/TestArrays.h"

using namespace runtest;
using standin::floatAnswer;
using standin::integerAnswer;

namespace {

const char kEstimatePrefix[] = "Orvalis> Estimated FWHM (in unit of functional voxels) : ";
const char kAbnormal[] = "Orvalis> Absnormal value for smoothness. Please set this manually...";
const char kBelowOne[] = "Orvalis> Estimated FWHM < 1 voxels. FWHM set to 1 ...";

// A volume addressed [x][y][z] as the run holds it (one more entry on every axis).
testsupport::Volume runVolume(int dimX, int dimY, int dimZ) {
  return testsupport::Volume::withSpareEntry(dimX, dimY, dimZ);
}

SmoothnessEstimate estimateOf(const testsupport::Volume &v) {
  return estimateSmoothness(v.data(), v.nx(), v.ny(), v.nz(), hostTable());
}

// 100 exp(-r^2 / 18) around the centre of an 8-voxel cube: sigma 3 voxels.
float blobValue(int x, int y, int z) {
  const double dx = x - 3.5, dy = y - 3.5, dz = z - 3.5;
  return static_cast<float>(100.0 * std::exp(-(dx * dx + dy * dy + dz * dz) / 18.0));
}

class SmoothnessTest : public RunFolderTest {};

// Expected values from an independent re-computation in numpy float32/float64 of the same sums
// (numpy 1.24); the estimate is a float computed from double sums in the same order, so the
// results agree to the bit.
TEST_F(SmoothnessTest, XRampIsBelowOne) {
  testsupport::Volume v = runVolume(4, 4, 4);
  v.fill([](int x, int, int) { return static_cast<float>(x); });
  const SmoothnessEstimate e = estimateOf(v);
  EXPECT_EQ(e.measured, 0.5675526261329651f);
  EXPECT_EQ(e.corrected, 1.0f);
  EXPECT_EQ(standin::logLines().back(), kBelowOne);
  EXPECT_EQ(standin::logLines().end()[-2], std::string(kEstimatePrefix) + "0.567553");
}

TEST_F(SmoothnessTest, SmoothBlobIsKept) {
  testsupport::Volume v = runVolume(8, 8, 8);
  v.fill(blobValue);
  const std::size_t before = standin::logLines().size();
  const SmoothnessEstimate e = estimateOf(v);
  EXPECT_EQ(e.measured, 1.8635531663894653f);
  EXPECT_EQ(e.corrected, e.measured);
  ASSERT_EQ(standin::logLines().size(), before + 1);  // no correction line
  EXPECT_EQ(standin::logLines().back(), std::string(kEstimatePrefix) + "1.863553");
}

// A voxel in the plane x = 0 is in no neighbourhood, not even its own, but its value still
// enters the sums S and B.
TEST_F(SmoothnessTest, BorderPlaneEntersTheSums) {
  testsupport::Volume v = runVolume(8, 8, 8);
  v.fill(blobValue);
  v.at(0, 3, 3) = 60.0f;
  EXPECT_EQ(estimateOf(v).measured, 1.8674736022949219f);
}

TEST_F(SmoothnessTest, NotANumberCases) {
  struct Case {
    const char *name;
    int dimX, dimY, dimZ;
    float (*value)(int, int, int);
  } cases[] = {
      // Every d is 0: A is 0, ln(1) is 0, and the root of minus infinity is not a number.
      {"constant", 5, 5, 5, [](int, int, int) { return 2.5f; }},
      // No position ever counts, every E is 0.
      {"one voxel thick", 6, 1, 6, [](int x, int, int z) { return static_cast<float>(x * z); }},
      // Uncorrelated values: A / B exceeds 1 and the logarithm is not a number.
      {"uncorrelated", 10, 10, 10,
       [](int x, int y, int z) {
         static const std::vector<float> noise = noiseValues(1000, -1.0f, 1.0f, 21);
         return noise[static_cast<std::size_t>(flatIndex(x, y, z, 10, 10))];
       }},
  };
  for (const Case &c : cases) {
    testsupport::Volume v = runVolume(c.dimX, c.dimY, c.dimZ);
    v.fill(c.value);
    const std::size_t before = standin::logLines().size();
    const SmoothnessEstimate e = estimateOf(v);
    EXPECT_TRUE(std::isnan(e.measured)) << c.name;
    EXPECT_EQ(e.corrected, 1.0f) << c.name;
    const std::vector<std::string> log = standin::logLines();
    ASSERT_EQ(log.size(), before + 2) << c.name;
    EXPECT_TRUE(matches(log[before], "Orvalis> Estimated FWHM \\(in unit of functional voxels\\) : -?nan")) << c.name;
    EXPECT_EQ(log[before + 1], kAbnormal) << c.name;
  }
}

// In the run: the estimate is the dialog's default, between 1 and 8; a negative answer ends the
// run without another line, and an answer of 0 goes on to the simulation's questions.
TEST_F(SmoothnessTest, DialogOfTheRun) {
  std::vector<float> values(512);
  for (int z = 0; z < 8; z++)
    for (int y = 0; y < 8; y++)
      for (int x = 0; x < 8; x++) values[static_cast<std::size_t>(flatIndex(x, y, z, 8, 8))] = blobValue(x, y, z);
  standin::setMapExtent(8, 8, 8);
  standin::addMap(standin::mapRecord(1, 50.0f, 100), values);

  standin::pushAnswers({integerAnswer(1), floatAnswer(-1.0f)});
  EXPECT_TRUE(plugin_.execute());
  ASSERT_EQ(standin::dialogs().size(), 2u);
  const standin::Dialog &d = standin::dialogs()[1];
  EXPECT_EQ(d.prompt, "Full width at half maximum (FWHM, in unit of functional voxels): ");
  EXPECT_EQ(d.defaultValue, static_cast<double>(1.8635531663894653f));
  EXPECT_EQ(d.minValue, 1.0);
  EXPECT_EQ(d.maxValue, 8.0);
  EXPECT_EQ(standin::logLines().end()[-2], "Orvalis> Estimating the smoothness of the map...");
  EXPECT_EQ(standin::logLines().back(), std::string(kEstimatePrefix) + "1.863553");

  standin::pushAnswers({integerAnswer(1), floatAnswer(0.0f), standin::yesNoAnswer(0), integerAnswer(9)});
  EXPECT_TRUE(plugin_.execute());
  ASSERT_EQ(standin::dialogs().size(), 6u);
  EXPECT_EQ(standin::dialogs()[4].kind, standin::DialogKind::YesNo);
  EXPECT_TRUE(standin::failures().empty());
}

// Kernel radius by FWHM: R = 5 sigma truncated, sigma = FWHM / 2.35482 in float.
TEST(KernelTest, RadiusByFwhm) {
  struct Case {
    float fwhm;
    int radius;
  } cases[] = {{1.0f, 2}, {2.35482f, 5}, {3.0f, 6}, {8.0f, 16}, {0.47f, 0}, {0.48f, 1}};
  for (const Case &c : cases) {
    SmoothingKernel kernel = gaussianKernel(c.fwhm);
    EXPECT_EQ(kernel.radius, c.radius) << c.fwhm;
    EXPECT_EQ(kernelRadiusOf(c.fwhm), c.radius) << c.fwhm;
    const int R = kernel.radius;
    EXPECT_EQ(kernel.weights[R][R][R], 1.0f) << c.fwhm;  // the centre weight is exp(0)
    for (int a = 0; a <= 2 * R; a++)
      for (int b = 0; b <= 2 * R; b++)
        for (int k = 0; k <= 2 * R; k++) {
          ASSERT_EQ(kernel.weights[a][b][k], kernel.weights[b][k][a]) << c.fwhm;          // isotropic
          ASSERT_EQ(kernel.weights[a][b][k], kernel.weights[2 * R - a][b][k]) << c.fwhm;  // symmetric
          ASSERT_EQ(kernel.weights[a][b][k], kernel.flat()[(a * kernel.width() + b) * kernel.width() + k]);
        }
    // The run's state owns its kernel and lets it go with the rest.
    RunState s;
    s.kernel = std::move(kernel);
    EXPECT_EQ(kernel.weights, nullptr);
    releaseRunState(s);
    EXPECT_EQ(s.kernel.weights, nullptr);
  }
}

TEST(KernelTest, WeightsOfUnitSigma) {
  const SmoothingKernel kernel = gaussianKernel(2.35482f);  // sigma exactly 1
  const int R = kernel.radius;
  EXPECT_EQ(kernel.weights[R + 1][R][R], expf(-0.5f));
  EXPECT_EQ(kernel.weights[R + 1][R + 1][R - 1], expf(-1.5f));
  EXPECT_EQ(kernel.weights[0][0][0], expf(-75.0f / 2.0f));
  // The sum of the grid Gaussian out to 5 sigma: (sum over i = -5..5 of exp(-i^2/2))^3 =
  // 15.7496096235 in double (Python 3.11 math); the float sum of 1331 terms stays within 1e-5
  // relative of it.
  EXPECT_NEAR(kernel.sum, 15.7496096235, 15.75 * 1e-5);
}

TEST(KernelTest, SmallestKernelIsOneWeight) {
  const SmoothingKernel kernel = gaussianKernel(0.47f);
  EXPECT_EQ(kernel.radius, 0);
  EXPECT_EQ(kernel.weights[0][0][0], 1.0f);
  EXPECT_EQ(kernel.sum, 1.0f);
}

}  // namespace
