// The stand-in host's own contract: scripted dialogs, mask files, saved map sets.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "HostFunctions.h"
#include "StandInHost.h"

namespace {

template <typename F>
F *hostFunction(const char *name) {
  // Searches the symbols visible to the whole process and gives null for an unknown name. The cast
  // is unchecked, so F must match the function's real signature.
  return reinterpret_cast<F *>(dlsym(RTLD_DEFAULT, name));
}

class StandInHost : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::reset();
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/orvalis-host-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    std::string command = "rm -rf '" + folder_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  std::string folder_;
};

TEST_F(StandInHost, DialogsTakeScriptedAnswersInOrderAndRecordPrompts) {
  auto integer = hostFunction<hmGetIntegerInput_fn>("hmGetIntegerInput");
  auto real = hostFunction<hmGetFloatInput_fn>("hmGetFloatInput");
  auto yesNo = hostFunction<hmYesNoMessageBox_fn>("hmYesNoMessageBox");
  auto file = hostFunction<hmGetOpenFileName_fn>("hmGetOpenFileName");
  // The calls below must come in this same order, since each dialog takes the next answer and its
  // kind has to fit.
  standin::pushAnswers({standin::integerAnswer(3), standin::floatAnswer(2.5f), standin::yesNoAnswer(1),
                        standin::fileAnswer("mask.msk")});
  EXPECT_EQ(integer("Pick:", 1, 1, 5), 3);
  EXPECT_EQ(real("Width:", 1.0f, 0.5f, 8.0f), 2.5f);
  EXPECT_EQ(yesNo("Mask?"), 1);
  // The host writes the chosen name into the caller's buffer, which is therefore given the full
  // agreed size.
  char buffer[kFileNameBufferBytes] = "";
  EXPECT_TRUE(file("Choose:", "", "*.msk", buffer));
  EXPECT_STREQ(buffer, "mask.msk");

  ASSERT_EQ(standin::dialogs().size(), 4u);
  EXPECT_EQ(standin::dialogs()[0].prompt, "Pick:");
  EXPECT_EQ(standin::dialogs()[0].defaultValue, 1);
  EXPECT_EQ(standin::dialogs()[0].maxValue, 5);
  EXPECT_EQ(standin::dialogs()[1].minValue, 0.5);
  EXPECT_EQ(standin::dialogs()[3].filter, "*.msk");
  EXPECT_TRUE(standin::failures().empty());
}

TEST_F(StandInHost, UnansweredOrMismatchedDialogIsAFailureWithTheNoValueAnswer) {
  auto integer = hostFunction<hmGetIntegerInput_fn>("hmGetIntegerInput");
  auto real = hostFunction<hmGetFloatInput_fn>("hmGetFloatInput");
  // Nothing is queued, so the dialog gives 9, one below its minimum of 10, which no valid answer
  // could be.
  EXPECT_EQ(integer("Pick:", 1, 10, 50), 9);
  standin::pushAnswer(standin::integerAnswer(4));
  // The queued answer is an integer but the dialog asks for a float, so it counts as a mismatch
  // and gives -1.
  EXPECT_EQ(real("Width:", 1.0f, 0.5f, 8.0f), -1.0f);
  ASSERT_EQ(standin::failures().size(), 2u);
  EXPECT_NE(standin::failures()[0].find("Pick:"), std::string::npos);
  EXPECT_NE(standin::failures()[1].find("Width:"), std::string::npos);
}

TEST_F(StandInHost, ResponderAnswersWhenTheQueueIsEmpty) {
  auto integer = hostFunction<hmGetIntegerInput_fn>("hmGetIntegerInput");
  // The responder sees the recorded dialog and can work out its answer from it, here the upper
  // limit 7.
  standin::setResponder([](const standin::Dialog &d) -> std::optional<standin::Answer> {
    return standin::integerAnswer(static_cast<int>(d.maxValue));
  });
  EXPECT_EQ(integer("Pick:", 1, 1, 7), 7);
  EXPECT_TRUE(standin::failures().empty());
}

TEST_F(StandInHost, MaskLoadsOnlyWithTheMapSetsExtent) {
  auto load = hostFunction<hmLoadMaskToCurrentVMR_fn>("hmLoadMaskToCurrentVMR");
  auto mask = hostFunction<hmGetMaskOfCurrentVMR_fn>("hmGetMaskOfCurrentVMR");
  // 3 x 2 x 2 makes 12 voxels, matching the 12 mask bytes below.
  standin::setMapExtent(3, 2, 2, 2, 10);
  std::vector<unsigned char> bytes = {1, 0, 1, 0, 1, 0, 1, 1, 1, 0, 0, 0};
  const std::string good = folder_ + "/good.msk", wrongDims = folder_ + "/dims.msk", shortFile = folder_ + "/short.msk",
                    longFile = folder_ + "/long.msk";
  ASSERT_TRUE(standin::writeMaskFile(good, 3, 2, 2, bytes));
  // 2 x 3 x 2 is also 12 voxels, so only the stored dimensions can give this file away, not its
  // length.
  ASSERT_TRUE(standin::writeMaskFile(wrongDims, 2, 3, 2, bytes));
  ASSERT_TRUE(standin::writeMaskFile(shortFile, 3, 2, 2, std::vector<unsigned char>(bytes.begin(), bytes.end() - 1)));
  std::vector<unsigned char> extra = bytes;
  extra.push_back(1);
  ASSERT_TRUE(standin::writeMaskFile(longFile, 3, 2, 2, extra));

  struct Case {
    std::string file;
    // The good file comes last, so the mask read back after the loop is the one it loaded.
    int loaded;
  } cases[] = {{wrongDims, 0}, {shortFile, 0}, {longFile, 0}, {folder_ + "/missing.msk", 0}, {"", 0}, {good, 1}};
  for (const Case &c : cases) EXPECT_EQ(load(c.file.c_str()), c.loaded) << c.file;
  ASSERT_NE(mask(), nullptr);
  EXPECT_EQ(std::vector<unsigned char>(mask(), mask() + bytes.size()), bytes);
}

TEST_F(StandInHost, SavedMapSetReadsBackWithRecordsAndValues) {
  auto set = hostFunction<hmSetNRVMPParametersOfCurrentVMR_fn>("hmSetNRVMPParametersOfCurrentVMR");
  auto save = hostFunction<hmSaveNRVMPsOfCurrentVMR_fn>("hmSaveNRVMPsOfCurrentVMR");
  standin::setMapExtent(2, 2, 1);
  standin::addMap(standin::mapRecord(1, 3.5f, 20), {1, 2, 3, 4});
  standin::addMap(standin::mapRecord(4, 5.0f, 2, 30), {5, 6, 7, 8});
  // A copy: the edits reach the host only through the set call below, whose index counts from 0,
  // so 1 is the second map.
  NRVMPParameters changed = standin::workspace().maps[1].params;
  changed.ClusterSizeThreshold = 17;
  changed.reservedTail[100] = 0xAB;  // bytes we do not name travel too
  ASSERT_TRUE(set(1, &changed));
  const std::string path = folder_ + "/maps.vmp";
  ASSERT_TRUE(save(path.c_str()));

  standin::SavedMapSet saved;
  ASSERT_TRUE(standin::readMapSetFile(path, saved));
  EXPECT_EQ(saved.header.NrOfMaps, 2);
  ASSERT_EQ(saved.maps.size(), 2u);
  EXPECT_EQ(saved.maps[0].values, (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(saved.maps[1].params.ClusterSizeThreshold, 17);
  EXPECT_EQ(saved.maps[1].params.reservedTail[100], 0xAB);
  EXPECT_EQ(saved.maps[1].params.DegreesOfFreedom2, 30);
  // Comparing the whole list also shows that exactly one save was recorded.
  EXPECT_EQ(standin::eventTexts(standin::EventKind::SaveMaps), std::vector<std::string>{path});
  EXPECT_FALSE(standin::readMapSetFile(folder_ + "/none.vmp", saved));
}

// A map set file whose stored counts claim more than the file holds is refused before anything
// of that size is allocated, and the caller's set is left as it was.
TEST_F(StandInHost, MapSetFilesWithCountsBeyondTheirLengthAreRefused) {
  auto save = hostFunction<hmSaveNRVMPsOfCurrentVMR_fn>("hmSaveNRVMPsOfCurrentVMR");
  standin::setMapExtent(2, 2, 1);
  standin::addMap(standin::mapRecord(1, 3.5f, 20), {1, 2, 3, 4});
  const std::string good = folder_ + "/good.vmp";
  ASSERT_TRUE(save(good.c_str()));
  std::string bytes;
  {
    std::FILE *in = std::fopen(good.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;) bytes.append(buffer, got);
    std::fclose(in);
  }
  // The file starts with 8 bytes, 4 bytes and one host record; the map count follows. After it
  // come the first map's record, its value count and its values.
  const std::size_t countAt = 8 + 4 + kHostRecordBytes;         // the int32 map count
  const std::size_t valuesAt = countAt + 4 + kHostRecordBytes;  // the first map's int64 value count
  // Confirms these offsets against the real file: if the layout changes, the test stops here
  // instead of patching the wrong bytes.
  ASSERT_EQ(bytes.size(), valuesAt + 8 + 4 * sizeof(float));
  // Works on a copy, so each row differs from the good file in one place. With width 4 it copies
  // the first four bytes of the int64, which are the low half on a little-endian machine.
  auto withInt = [&bytes](std::size_t at, int64_t value, std::size_t width) {
    std::string changed = bytes;
    std::memcpy(&changed[at], &value, width);
    return changed;
  };
  struct Row {
    const char *what;
    std::string content;
  };
  // The file holds 4 values in 16 bytes, so a count of 5 asks for 20. A count of 2^62 times 4
  // bytes is 2^64, which wraps to 0 in 64 bits, so a size check that multiplies first would let it
  // through.
  const std::vector<Row> rows = {
      {"value count of 2^30", withInt(valuesAt, int64_t{1} << 30, 8)},
      {"value count of 2^62", withInt(valuesAt, int64_t{1} << 62, 8)},
      {"value count one beyond the file", withInt(valuesAt, 5, 8)},
      {"negative value count", withInt(valuesAt, -1, 8)},
      {"map count of 2^31 - 1", withInt(countAt, INT32_MAX, 4)},
      {"map count one beyond the file", withInt(countAt, 2, 4)},
      {"cut inside the values", bytes.substr(0, bytes.size() - 2)},
      {"cut inside the header", bytes.substr(0, 100)},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    const std::string path = folder_ + "/bad.vmp";
    std::FILE *out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(row.content.data(), 1, row.content.size(), out), row.content.size());
    // Buffered bytes may be written only on closing, so a failed close could leave a shorter file
    // than the row means to test.
    ASSERT_EQ(std::fclose(out), 0);
    standin::SavedMapSet saved;
    // Three empty maps serve as a marker: a reader that cleared or resized the set before refusing
    // the file would change the count.
    saved.maps.resize(3);
    EXPECT_FALSE(standin::readMapSetFile(path, saved));
    EXPECT_EQ(saved.maps.size(), 3u);
  }
}

TEST_F(StandInHost, FunctionsItDoesNotProvideSaySoAndGiveNull) {
  using Untyped = void *();
  // The stub itself must exist, so that the lookup succeeds; only calling it gives null. Its real
  // signature is not needed, as no arguments are passed.
  auto stub = hostFunction<Untyped>("hmGetVOIs");
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(stub(), nullptr);
  EXPECT_EQ(standin::eventTexts(standin::EventKind::Unsupported), std::vector<std::string>{"hmGetVOIs"});
}

}  // namespace
