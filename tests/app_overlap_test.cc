// The work a cycle runs beside its model file's save or restore (the result
// images, the features of the next reference) gives what the plain order
// gave: the reference features taken over from the previous cycle equal a
// fresh extraction of the reference, and the transcript and every file are
// the same on one, two and all threads.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>

#include "SIFT/sift.h"
#include "app/photo_file.h"
#include "app/session.h"
#include "app_test_util.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// The bundled scene: an empty shore, then a plank that comes and goes, so
// the cycles both save and restore the model.
std::vector<std::string> scenePhotos() {
  std::vector<std::string> photos;
  const fs::path scene = fs::path(SCENEWATCH_TEST_DATA) / ".." / ".." / "samples" / "scene";
  for (int i = 1; i <= 10; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "shore%02d.jpg", i);
    photos.push_back((scene / name).string());
  }
  return photos;
}

class PathSource : public ImageSource {
 public:
  explicit PathSource(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  std::optional<SourceImage> NextImage(std::string& error) override {
    if (next_ >= paths_.size()) {
      error = "no more photographs";
      return std::nullopt;
    }
    const std::string& path = paths_[next_++];
    cv::Mat image = readPhotoFile(path, error);
    if (image.empty()) return std::nullopt;
    return SourceImage{image, path};
  }

 private:
  std::vector<std::string> paths_;
  std::size_t next_ = 0;
};

bool sameFeatures(const std::vector<Feature>& a, const std::vector<Feature>& b, std::string& why) {
  if (a.size() != b.size()) {
    why = std::to_string(a.size()) + " features against " + std::to_string(b.size());
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    const Feature& f = a[i];
    const Feature& g = b[i];
    bool same = f.x == g.x && f.y == g.y && f.scale == g.scale &&
                f.orientation == g.orientation && f.descriptor_length == g.descriptor_length;
    for (int k = 0; same && k < f.descriptor_length; ++k) same = f.descriptor[k] == g.descriptor[k];
    if (!same) {
      why = "feature " + std::to_string(i) + " differs";
      return false;
    }
  }
  return true;
}

// Checks, in every processed cycle, the reference features against a fresh
// extraction of the reference image the session used.
class ReferenceCheck : public CycleObserver {
 public:
  explicit ReferenceCheck(const Session*& session) : session_(session) {}
  void OnCycle(const CycleReport& report, const CycleImages&) override {
    if (report.role != CycleRole::kProcessed) return;
    ++processed;
    if (report.features_ref_ahead) ++ahead;
    std::vector<Feature> fresh;
    const SessionState& s = session_->state();
    const int count = extract_features(s.refImg, fresh, 1.6, 0.15);
    EXPECT_EQ(count, report.features_ref) << report.photo;
    std::string why;
    EXPECT_TRUE(sameFeatures(s.refFeatures, fresh, why)) << report.photo << ": " << why;
  }
  int processed = 0;
  int ahead = 0;

 private:
  const Session*& session_;
};

struct RunResult {
  std::string transcript;
  std::map<std::string, std::string> files;  // name -> bytes
};

RunResult runScene(const fs::path& dir, int threads, CycleObserver* observer = nullptr,
                   const Session** session_out = nullptr, bool load_between = false) {
  ThreadCountGuard guard;
  cv::setNumThreads(threads);
  fs::create_directories(dir);
  apptest::ScriptedDisplay display;
  apptest::ScriptedConsole console;
  PathSource source(scenePhotos());
  SessionOptions options;
  options.work_dir = dir.string();
  options.ransac_seed = 1u;
  options.wait_after_result = false;
  Session session(display, console, source, options);
  if (session_out) *session_out = &session;
  session.SetObserver(observer);
  int cycles = 0;
  while (session.ProcessCycle().ok) {
    // A load between cycles makes the loaded model's background image the
    // next reference instead of the aligned image.
    if (load_between && ++cycles == 3) session.LoadCommand();
  }
  RunResult result;
  result.transcript = console.transcript;
  for (const auto& entry : fs::directory_iterator(dir)) {
    result.files[entry.path().filename().string()] = apptest::readBytes(entry.path());
  }
  return result;
}

TEST(CycleOverlap, ReferenceFeaturesTakenOverEqualAFreshExtraction) {
  const fs::path dir = apptest::makeTestDir();
  const Session* session = nullptr;
  ReferenceCheck check(session);
  runScene(dir, 2, &check, &session);
  EXPECT_EQ(check.processed, 9);
  // All but the first processed cycle (whose reference is the initialising
  // photograph) take them over.
  EXPECT_EQ(check.ahead, 8);
}

TEST(CycleOverlap, ALoadBetweenCyclesMakesTheReferenceExtractedAfresh) {
  const fs::path dir = apptest::makeTestDir();
  const Session* session = nullptr;
  ReferenceCheck check(session);
  runScene(dir, 2, &check, &session, /*load_between=*/true);
  EXPECT_EQ(check.processed, 9);
  EXPECT_EQ(check.ahead, 7);  // the cycle after the load extracts its own
}

TEST(CycleOverlap, TranscriptAndFilesAreTheSameOnOneTwoAndAllThreads) {
  const fs::path dir = apptest::makeTestDir();
  const RunResult one = runScene(dir / "t1", 1);
  ASSERT_FALSE(one.transcript.empty());
  ASSERT_EQ(one.files.count("ref.xml"), 1u);
  ASSERT_EQ(one.files.count("fgImgPost.png"), 1u);
  for (int threads : {2, cv::getNumberOfCPUs()}) {
    const RunResult other = runScene(dir / ("t" + std::to_string(threads)), threads);
    EXPECT_EQ(other.transcript, one.transcript) << threads << " threads";
    ASSERT_EQ(other.files.size(), one.files.size()) << threads << " threads";
    for (const auto& [name, bytes] : one.files) {
      EXPECT_TRUE(other.files.at(name) == bytes) << name << " differs on " << threads << " threads";
    }
  }
}

}  // namespace
