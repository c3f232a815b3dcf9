// Publishing a run's results: all or nothing, earlier results never lost, dead runs' working
// folders cleaned by the next run, two runs into one folder serialised.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Staging.h"

namespace fs = std::filesystem;
using namespace runner;

namespace {

class OutFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "orvalis-publish-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    out_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(out_, ignored);
  }
  std::string at(const std::string &name) const { return out_ + "/" + name; }
  static void put(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }
  static std::string contentOf(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(out_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string out_;
};

const std::vector<std::string> kNames = {"map_corrected.nii", "Cluster Table.txt", "ClusterLevelCorrected.vmp"};

TEST_F(OutFolder, NewSetReplacesTheEarlierOneWhole) {
  for (const std::string &name : kNames) put(at(name), "old " + name);
  put(at("unrelated.txt"), "mine");
  Staging staging;
  std::string error;
  ASSERT_TRUE(staging.create(out_, error)) << error;
  for (const std::string &name : kNames) put(staging.pathOf(name), "new " + name);
  put(staging.pathOf("mask.msk"), "host's working file");
  ASSERT_TRUE(staging.checkComplete(kNames, out_, error)) << error;
  ASSERT_TRUE(staging.publish(kNames, out_, error)) << error;
  staging.remove();
  for (const std::string &name : kNames) EXPECT_EQ(contentOf(at(name)), "new " + name);
  EXPECT_EQ(entries(), (std::vector<std::string>{"Cluster Table.txt", "ClusterLevelCorrected.vmp", "map_corrected.nii",
                                                 "unrelated.txt"}));
}

// Whatever stops the publishing, the earlier results of those names are there as they were and
// nothing of the new set is left beside them.
TEST_F(OutFolder, FailedPublishingKeepsTheEarlierResults) {
  struct Row {
    const char *what;
    std::vector<bool> earlier;  // per name: an earlier result of that name exists
    int blocked;                // the name with a folder in its way, or -1
    int unwritten;              // the name not staged, or -1
    const char *message;
  };
  const Row rows[] = {
      {"folder in the way of the last name", {true, true, false}, 2, -1, "a folder is in the way of this result"},
      {"folder in the way of the first name", {false, true, true}, 0, -1, "a folder is in the way of this result"},
      {"a file of the set not written", {true, false, true}, -1, 1, "was not written"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    for (const auto &e : fs::directory_iterator(out_)) fs::remove_all(e.path());
    for (std::size_t k = 0; k < kNames.size(); k++) {
      if (static_cast<int>(k) == row.blocked) {
        fs::create_directory(at(kNames[k]));
        put(at(kNames[k]) + "/inside", "kept");
      } else if (row.earlier[k]) {
        put(at(kNames[k]), "old " + kNames[k]);
      }
    }
    Staging staging;
    std::string error;
    ASSERT_TRUE(staging.create(out_, error)) << error;
    for (std::size_t k = 0; k < kNames.size(); k++)
      if (static_cast<int>(k) != row.unwritten) put(staging.pathOf(kNames[k]), "new");
    EXPECT_FALSE(staging.publish(kNames, out_, error));
    EXPECT_NE(error.find(row.message), std::string::npos) << error;
    staging.remove();
    for (std::size_t k = 0; k < kNames.size(); k++) {
      if (static_cast<int>(k) == row.blocked)
        EXPECT_EQ(contentOf(at(kNames[k]) + "/inside"), "kept");
      else if (row.earlier[k])
        EXPECT_EQ(contentOf(at(kNames[k])), "old " + kNames[k]) << kNames[k];
      else
        EXPECT_FALSE(fs::exists(at(kNames[k]))) << kNames[k];
    }
    for (const std::string &name : entries()) EXPECT_NE(name.rfind(".orvalis-run-", 0), 0u) << name;
  }
}

// A run killed while publishing (its journal written, some files renamed) is undone by the next
// run into the folder: the earlier files come back, files it placed without an earlier one go,
// and a file of that name the dead run did not write stays. A live run's working folder stays.
TEST_F(OutFolder, NextRunPutsBackTheSetOfARunKilledWhilePublishing) {
  put(at("a.txt"), "old a");
  put(at("b.txt"), "old b");
  const std::string dead = at(".orvalis-run-Ab3dE9");
  fs::create_directory(dead);
  put(dead + "/a.txt", "new a");
  put(dead + "/c.txt", "new c");
  put(dead + "/d.txt", "new d");
  ASSERT_EQ(::link(at("a.txt").c_str(), (dead + "/.previous-a.txt").c_str()), 0);
  ASSERT_EQ(::link(at("b.txt").c_str(), (dead + "/.previous-b.txt").c_str()), 0);
  struct stat a, c, d;
  ASSERT_EQ(::stat((dead + "/a.txt").c_str(), &a), 0);
  ASSERT_EQ(::stat((dead + "/c.txt").c_str(), &c), 0);
  ASSERT_EQ(::stat((dead + "/d.txt").c_str(), &d), 0);
  {
    std::ofstream journal(dead + "/.publishing");
    journal << "1 " << a.st_dev << " " << a.st_ino << " a.txt\n"
            << "1 0 0 b.txt\n"  // not yet renamed when the run died
            << "0 " << c.st_dev << " " << c.st_ino << " c.txt\n"
            << "0 " << d.st_dev << " " << d.st_ino << " d.txt\n";
  }
  // a and c were renamed into place; d was not, and a user has since put a d.txt of their own.
  ASSERT_EQ(std::rename((dead + "/a.txt").c_str(), at("a.txt").c_str()), 0);
  ASSERT_EQ(std::rename((dead + "/c.txt").c_str(), at("c.txt").c_str()), 0);
  put(at("d.txt"), "the user's d");
  const std::string beforePublishing = at(".orvalis-run-Zz9yX1");
  fs::create_directory(beforePublishing);
  put(beforePublishing + "/mask.msk", "x");

  Staging alive;  // a run still at work in the folder keeps its working folder
  std::string error;
  ASSERT_TRUE(alive.create(out_, error)) << error;
  put(alive.pathOf("mask.msk"), "in use");

  std::vector<std::string> cleaned = cleanLeftovers(out_);
  EXPECT_EQ(cleaned.size(), 2u);
  EXPECT_EQ(contentOf(alive.pathOf("mask.msk")), "in use");
  alive.remove();
  EXPECT_EQ(contentOf(at("a.txt")), "old a");
  EXPECT_EQ(contentOf(at("b.txt")), "old b");
  EXPECT_FALSE(fs::exists(at("c.txt")));
  EXPECT_EQ(contentOf(at("d.txt")), "the user's d");
  EXPECT_EQ(entries(), (std::vector<std::string>{"a.txt", "b.txt", "d.txt"}));
}

// The step of publishing at which the child below is killed.
int gKillStep = -1;
void killAtStep(int step) {
  if (step == gKillStep) ::raise(SIGKILL);
}

// A run killed at every point of its publishing, with names of any bytes (a newline, spaces at
// the ends, a tab, bytes that are not UTF-8, 250 bytes) and earlier results the new set lacks:
// the next run puts the earlier set back whole; unkilled, the new set is in place and the lacking
// earlier results are gone. Nothing else in the folder is touched.
TEST_F(OutFolder, EveryKillPointWhilePublishingLeavesOneWholeSet) {
  const std::vector<std::string> names = {"map_corrected.nii", "two\nlines_clusters.tsv", " spaced _run.json ",
                                          "tab\there.svg",     "M\xfcller_table.tsv",     std::string(250, 'n')};
  const std::vector<std::string> retired = {"map_corrected.nii.gz", "map_report.html", "never_there.txt"};
  const std::vector<std::string> earlier = {names[0], names[1], names[4], retired[0], retired[1]};
  auto lay = [&]() {
    for (const auto &e : fs::directory_iterator(out_)) fs::remove_all(e.path());
    for (const std::string &name : earlier) put(at(name), "old " + name);
    put(at("unrelated.txt"), "mine");
  };
  auto expectOnly = [&](const std::vector<std::string> &present, const std::string &prefix) {
    std::vector<std::string> expected = present;
    expected.push_back("unrelated.txt");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(), expected);
    for (const std::string &name : present) EXPECT_EQ(contentOf(at(name)), prefix + name) << name;
    EXPECT_EQ(contentOf(at("unrelated.txt")), "mine");
  };
  const int changes = static_cast<int>(names.size() + 2);  // two of the retired names exist
  for (int step = 0; step <= changes + 1; step++) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    lay();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Staging staging;
      std::string error;
      if (!staging.create(out_, error)) ::_exit(2);
      for (const std::string &name : names) put(staging.pathOf(name), "new " + name);
      gKillStep = step;
      setPublishingObserver(killAtStep);
      const bool published = staging.publish(names, out_, error, retired);
      staging.remove();
      ::_exit(published ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (step <= changes) {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      EXPECT_EQ(cleanLeftovers(out_).size(), 1u);
      expectOnly(earlier, "old ");
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_TRUE(cleanLeftovers(out_).empty());
      expectOnly(names, "new ");
    }
  }
}

TEST(PublishingJournal, NamesOfAnyBytesReadBackAsTheyWere) {
  std::vector<JournalEntry> entries;
  const std::vector<std::string> names = {"a", "two\nlines", " 1 2 3 \n", "\\x41", "M\xfcller", std::string(255, 'z')};
  for (std::size_t k = 0; k < names.size(); k++) {
    JournalEntry e;
    e.kind = "NRD"[k % 3];
    e.device = 64769 + k;
    e.inode = 1234567890123ull + k;
    e.kept = k;
    e.name = names[k];
    entries.push_back(e);
  }
  const std::string text = publishingJournalText(entries);
  std::vector<JournalEntry> back;
  ASSERT_TRUE(parsePublishingJournal(text, back));
  ASSERT_EQ(back.size(), entries.size());
  for (std::size_t k = 0; k < back.size(); k++) {
    EXPECT_EQ(back[k].name, entries[k].name);
    EXPECT_EQ(back[k].kind, entries[k].kind);
    EXPECT_EQ(back[k].device, entries[k].device);
    EXPECT_EQ(back[k].inode, entries[k].inode);
    EXPECT_EQ(back[k].kept, entries[k].kept);
  }
  // A journal cut short, or naming a path, is damaged: nothing is read from it.
  const std::string damaged[] = {text.substr(0, text.size() - 1), text.substr(0, text.size() - 3),
                                 "orvalis-publishing 2\nN 1 2 0 4 ../x\n", "orvalis-publishing 2\nX 1 2 0 1 a\n",
                                 "orvalis-publishing 2\nN 1 2 0 999 a\n"};
  for (const std::string &bad : damaged) EXPECT_FALSE(parsePublishingJournal(bad, back)) << bad;
}

TEST_F(OutFolder, SecondRunWaitsForTheLockOrRefusesWithoutWaiting) {
  OutputLock first;
  std::string error;
  ASSERT_TRUE(first.acquire(out_, false, nullptr, error)) << error;

  OutputLock refused;
  EXPECT_FALSE(refused.acquire(out_, false, nullptr, error));
  EXPECT_NE(error.find("another orvalis-run is writing results into this folder"), std::string::npos) << error;

  std::atomic<bool> acquired{false};
  std::FILE *notices = std::tmpfile();
  ASSERT_NE(notices, nullptr);
  std::thread second([&] {
    OutputLock waiting;
    std::string waitError;
    acquired = waiting.acquire(out_, true, notices, waitError);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(acquired.load());
  first.release();
  second.join();
  EXPECT_TRUE(acquired.load());
  std::rewind(notices);
  char line[512] = {};
  ASSERT_NE(std::fgets(line, sizeof line, notices), nullptr);
  EXPECT_NE(std::string(line).find("waiting for another orvalis-run writing into"), std::string::npos) << line;
  std::fclose(notices);
}

// A file that reached the process's file size limit was cut short: the set is not complete.
TEST_F(OutFolder, FileAtTheSizeLimitIsNotComplete) {
  Staging staging;
  std::string error;
  ASSERT_TRUE(staging.create(out_, error)) << error;
  put(staging.pathOf("big.nii"), std::string(4096, 'x'));
  const std::string path = staging.pathOf("big.nii");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit limit = {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::string childError;
    bool complete = staging.checkComplete({"big.nii"}, out_, childError);
    ::_exit(!complete && childError.find("cut short by the file size limit") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(staging.checkComplete({"big.nii"}, out_, error)) << error;
}

}  // namespace
