// Faults while saving the model file: the process killed at any moment of a
// save, a disk that fills up, a folder that cannot be written. Afterwards
// "ref.xml" must hold either the previous or the new complete model, and a
// new store (a later run) must restore it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "reliability_model_check.h"
#include "reliability_process.h"

namespace {

using namespace reliability;

// Models of 320 x 240 frames: a file of several megabytes, so a save lasts
// long enough to be interrupted at many different points.
const cv::Size kFrame(320, 240);
constexpr uint32_t kPreviousSeed = 1;
constexpr uint32_t kNewSeed = 2;

void seededModel(uint32_t seed, BackgroundSubtractorMOG2& model) {
  makeLiveModel(kFrame, CV_8UC3, 7, seed, model);
}

std::vector<std::string> saverArgs(const std::string& path, uint32_t seed) {
  return {RELIABILITY_SAVER, path, std::to_string(seed), std::to_string(kFrame.width),
          std::to_string(kFrame.height)};
}

// Which of the two models a fresh store restores from `path`: "previous",
// "new", or a description of what is wrong.
std::string restoredFrom(const std::string& path, const BackgroundSubtractorMOG2& previous,
                         const BackgroundSubtractorMOG2& next) {
  BackgroundSubtractorMOG2 restored;
  ModelStore store(path);
  const ModelIoStatus status = store.restore(restored);
  if (!status) return "not restorable: " + status.message;
  if (modelDifference(restored, previous).empty()) return "previous";
  if (modelDifference(restored, next).empty()) return "new";
  return "a third model (differs from the new one in " + modelDifference(restored, next) + ")";
}

// Files other than ref.xml left in the folder.
std::vector<std::string> strayFiles(const std::string& dir) {
  std::vector<std::string> stray;
  for (const std::string& name : listDir(dir)) {
    if (name != "ref.xml") stray.push_back(name);
  }
  return stray;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += (text.empty() ? "" : ", ") + n;
  return text;
}

class ReliabilitySave : public ::testing::Test {
 protected:
  void SetUp() override {
    seededModel(kPreviousSeed, previous_);
    seededModel(kNewSeed, next_);
  }
  BackgroundSubtractorMOG2 previous_;
  BackgroundSubtractorMOG2 next_;
};

// SIGKILL at seeded random moments spread over one whole save (measured
// first), and once more just after it should have ended.
TEST_F(ReliabilitySave, KilledAtRandomMomentsLeavesThePreviousOrTheNewModel) {
  const std::string dir = makeScratchDir("kill");
  const std::string path = dir + "/ref.xml";

  // How long one uninterrupted save of the helper takes here.
  double saveSeconds = 0;
  {
    RunningProcess saver(saverArgs(dir + "/measure.xml", kNewSeed));
    ASSERT_TRUE(saver.waitForLine("saving", 60));
    const double start = nowSeconds();
    const ProcessResult done = saver.wait();
    saveSeconds = nowSeconds() - start;
    ASSERT_FALSE(done.timedOut) << "one save did not end within two minutes";
    ASSERT_EQ(done.exitStatus, 0) << done.out << done.err;
    removeTree(dir + "/measure.xml");
  }

  std::mt19937 random(20261222);
  std::uniform_real_distribution<double> moment(0.0, 1.1 * saveSeconds);
  constexpr int kTrials = 12;
  int previousCount = 0, newCount = 0;
  std::vector<std::string> strayAfterKills;
  for (int trial = 0; trial < kTrials; ++trial) {
    {
      ModelStore store(path);
      ASSERT_TRUE(store.save(previous_).ok);
    }
    const double delay = moment(random);
    RunningProcess saver(saverArgs(path, kNewSeed));
    ASSERT_TRUE(saver.waitForLine("saving", 60));
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    saver.kill(SIGKILL);
    ASSERT_FALSE(saver.wait(30).timedOut) << "the killed saver did not end";
    const std::string outcome = restoredFrom(path, previous_, next_);
    ASSERT_TRUE(outcome == "previous" || outcome == "new")
        << "killed " << delay * 1000 << " ms into a " << saveSeconds * 1000
        << " ms save: ref.xml is " << outcome;
    (outcome == "previous" ? previousCount : newCount)++;
    for (const std::string& name : strayFiles(dir)) strayAfterKills.push_back(name);
  }
  std::printf("one save %.0f ms; %d kills left the previous model, %d the new one; "
              "files left by killed saves: %zu\n",
              saveSeconds * 1000, previousCount, newCount, strayAfterKills.size());
  // Most kills land inside the save; at least one must, or the test did not
  // interrupt anything.
  EXPECT_GT(previousCount, 0);

  // A save after the kills succeeds and the store loads its model.
  {
    ModelStore store(path);
    ASSERT_TRUE(store.save(next_).ok);
  }
  EXPECT_EQ(restoredFrom(path, previous_, next_), "new");
  // A killed save cannot remove its own temporary file; the next save of the
  // folder must not let them pile up.
  EXPECT_EQ(joined(strayFiles(dir)), "") << "temporary files of killed saves are never removed";
  removeTree(dir);
}

// A file-size limit makes every write past it fail (EFBIG), as a full disk
// does (ENOSPC), without needing permission to mount anything.
TEST_F(ReliabilitySave, WriteFailureMidwayKeepsThePreviousModel) {
  const std::string dir = makeScratchDir("fsize");
  const std::string path = dir + "/ref.xml";
  ModelStore store(path);
  ASSERT_TRUE(store.save(previous_).ok);
  const std::string before = readFile(path);
  const std::string limit = std::to_string(before.size() / 2);
  std::vector<std::string> args = saverArgs(path, kNewSeed);
  args.push_back(limit);
  const ProcessResult result = runProcess(args);
  EXPECT_EQ(result.exitStatus, 3) << "the save did not report the failed write: " << result.out;
  EXPECT_NE(result.out.find("failed: "), std::string::npos) << result.out;
  EXPECT_TRUE(readFile(path) == before) << "ref.xml changed";
  EXPECT_EQ(restoredFrom(path, previous_, next_), "previous");
  EXPECT_EQ(joined(strayFiles(dir)), "") << "a failed save left its temporary file";
  removeTree(dir);
}

// A real full disk: a tmpfs with room for one model file and half another.
TEST_F(ReliabilitySave, FullDiskKeepsThePreviousModel) {
  const std::string dir = makeScratchDir("full");
  size_t fileSize;
  {
    ModelStore probe(dir + "/probe.xml");
    ASSERT_TRUE(probe.save(previous_).ok);
    fileSize = readFile(dir + "/probe.xml").size();
    removeTree(dir + "/probe.xml");
  }
  TmpfsMount disk(dir, "size=" + std::to_string(fileSize + fileSize / 2 + 65536));
  if (!disk.ok()) GTEST_SKIP() << disk.error() << ": skipped";
  const std::string path = dir + "/ref.xml";
  {
    ModelStore store(path);
    ASSERT_TRUE(store.save(previous_).ok);
    const std::string before = readFile(path);
    const ModelIoStatus status = store.save(next_);
    EXPECT_FALSE(status.ok) << "a save onto a full disk reported success";
    EXPECT_FALSE(status.message.empty());
    std::printf("full disk: %s\n", status.message.c_str());
    EXPECT_TRUE(readFile(path) == before) << "ref.xml changed";
    // The same store must not restore the model it failed to save.
    BackgroundSubtractorMOG2 restored;
    ASSERT_TRUE(store.restore(restored).ok);
    EXPECT_EQ(modelDifference(restored, previous_), "");
  }
  EXPECT_EQ(restoredFrom(path, previous_, next_), "previous");
  EXPECT_EQ(joined(strayFiles(dir)), "") << "a failed save left its temporary file";
  // With room again, the next save goes through.
  ASSERT_TRUE(disk.remount("size=" + std::to_string(4 * fileSize), false));
  {
    ModelStore store(path);
    EXPECT_TRUE(store.save(next_).ok);
  }
  EXPECT_EQ(restoredFrom(path, previous_, next_), "new");
}

// A folder that cannot be written. The tests run as root in CI, for whom
// permission bits do not stop a write, so the folder is a read-only mount.
TEST_F(ReliabilitySave, ReadOnlyFolderKeepsThePreviousModel) {
  const std::string dir = makeScratchDir("ro");
  TmpfsMount disk(dir, "size=64m");
  if (!disk.ok()) GTEST_SKIP() << disk.error() << ": skipped";
  const std::string path = dir + "/ref.xml";
  {
    ModelStore store(path);
    ASSERT_TRUE(store.save(previous_).ok);
  }
  const std::string before = readFile(path);
  ASSERT_TRUE(disk.remount("", true));
  {
    ModelStore store(path);
    BackgroundSubtractorMOG2 restored;
    ASSERT_TRUE(store.restore(restored).ok) << "a read-only model file must still load";
    const ModelIoStatus status = store.save(next_);
    EXPECT_FALSE(status.ok) << "a save into a read-only folder reported success";
    EXPECT_FALSE(status.message.empty());
    std::printf("read-only folder: %s\n", status.message.c_str());
    ASSERT_TRUE(store.restore(restored).ok);
    EXPECT_EQ(modelDifference(restored, previous_), "");
  }
  EXPECT_TRUE(readFile(path) == before);
  EXPECT_EQ(restoredFrom(path, previous_, next_), "previous");
  ASSERT_TRUE(disk.remount("", false));
  EXPECT_EQ(joined(strayFiles(dir)), "");
}

}  // namespace
