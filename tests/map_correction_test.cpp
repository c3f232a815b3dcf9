// The map correction phase driven from a hand-made run state: the cluster lines of the real map,
// the mask applied to the host's values, the record written back and the save.
#include "HostTable.h"
#include "RunPhases.h"
#include "nrutil.h"
#include "run_test_support.h"

using namespace runtest;

namespace {

class MapCorrectionTest : public RunFolderTest {
 protected:
  // A map set of one map with the given extent and values; the state as the simulation leaves it.
  void prepare(int dimX, int dimY, int dimZ, const std::vector<float> &values, float threshold) {
    standin::setMapExtent(dimX, dimY, dimZ);
    standin::addMap(patternedRecord(1, threshold, 100), values);
    standin::MapEntry &map = standin::workspace().maps[0];
    s_.mapIndex = 0;
    s_.mapParams = map.params;
    s_.hostMapValues = map.values.data();
    s_.mapThreshold = threshold;
    s_.dimX = dimX;
    s_.dimY = dimY;
    s_.dimZ = dimZ;
    s_.voxelCount = dimX * dimY * dimZ;
    s_.mapValues = RangedVector<float>(0, s_.voxelCount - 1);
    for (int i = 0; i < s_.voxelCount; i++) s_.mapValues[i] = values[static_cast<std::size_t>(i)];
    s_.voxelCoords = RangedMatrix<int>(0, s_.voxelCount - 1, 0, 2);
    int row = 0;
    for (int z = 0; z < dimZ; z++)
      for (int y = 0; y < dimY; y++)
        for (int x = 0; x < dimX; x++) {
          s_.voxelCoords[row][0] = x;
          s_.voxelCoords[row][1] = y;
          s_.voxelCoords[row][2] = z;
          row++;
        }
    s_.clusterSizeOfVoxel = RangedVector<int>(0, s_.voxelCount - 1);
    s_.minClusterSize = 9;
  }
  std::vector<std::string> run() {
    const std::size_t before = standin::logLines().size();
    const PhaseOutcome outcome = runMapCorrection(s_, hostTable());
    EXPECT_TRUE(outcome.endsRun);
    EXPECT_TRUE(outcome.result);
    EXPECT_FALSE(s_.clusterSizeOfVoxel);  // released by the phase
    EXPECT_FALSE(s_.voxelCoords);
    return runLogLines(before);
  }
  void TearDown() override {
    releaseRunState(s_);
    RunFolderTest::TearDown();
  }

  RunState s_;
};

// A cluster above the tallied sizes counts in the total but gives no size line and no maximum.
TEST_F(MapCorrectionTest, ClusterAboveTalliedSizes) {
  prepare(20, 15, 5, std::vector<float>(1500, 5.0f), 3.0f);
  const std::vector<std::string> expected = {"Orvalis> Estimating the clusters of the current map...",
                                             "Orvalis>>> Total number of clusters in this map : 1 ",
                                             "Orvalis>>> Maximum size of a cluster : 0 ",
                                             " ",
                                             "Orvalis> Correcting the map...",
                                             " ",
                                             "Plugin> Orvalis plugin completed!",
                                             " "};
  EXPECT_EQ(run(), expected);
  EXPECT_EQ(standin::workspace().maps[0].params.ClusterSizeThreshold, 9);
  EXPECT_EQ(standin::eventTexts(standin::EventKind::SaveMaps), std::vector<std::string>{"ClusterLevelCorrected.vmp"});
}

// Each value is multiplied by its mask byte, whatever the byte; the clusters were counted first,
// on the values as they were.
TEST_F(MapCorrectionTest, MaskBytesScaleTheValues) {
  std::vector<float> values(64, -1.0f);
  values[0] = 4.0f;
  values[1] = 4.0f;
  values[63] = 6.0f;
  prepare(4, 4, 4, values, 3.0f);
  std::vector<unsigned char> mask(64, 1);
  mask[1] = 0;
  mask[63] = 2;
  mask[5] = 3;
  s_.useMask = 1;
  s_.mask = mask.data();
  const std::vector<std::string> log = run();
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(log[1], "Orvalis> Cluster size : 1  Number of clusters : 1");
  EXPECT_EQ(log[2], "Orvalis> Cluster size : 2  Number of clusters : 1");
  EXPECT_EQ(log[3], "Orvalis>>> Total number of clusters in this map : 2 ");
  EXPECT_EQ(log[4], "Orvalis>>> Maximum size of a cluster : 2 ");
  const std::vector<float> &after = standin::workspace().maps[0].values;
  EXPECT_EQ(after[0], 4.0f);
  EXPECT_EQ(after[1], 0.0f);
  EXPECT_EQ(after[63], 12.0f);
  EXPECT_EQ(after[5], -3.0f);
  EXPECT_EQ(after[6], -1.0f);
}

// A use-mask answer other than 1 applies no mask.
TEST_F(MapCorrectionTest, OnlyAnswerOneMasks) {
  std::vector<float> values(64, 5.0f);
  prepare(4, 4, 4, values, 3.0f);
  std::vector<unsigned char> mask(64, 0);
  s_.useMask = 2;
  s_.mask = mask.data();
  run();
  EXPECT_EQ(standin::workspace().maps[0].values, values);
}

}  // namespace
