// The work a cycle runs beside its model file's save or restore (the result
// images, the features of the next reference, the next photograph read, its
// features extracted and the photograph aligned) gives what the plain order
// gave: the features taken over from the previous cycle equal a fresh
// extraction, and the transcript and every file are the same on one, two
// and all threads, with the read-ahead on and off. A photograph that cannot
// be read, that changed after it was read ahead, or whose decoder had
// something to say is read at its turn as ever.
#include <algorithm>
#include <cstdint>
#include <cstddef>
#include <fstream>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>

#include "SIFT/sift.h"
#include "app/photo_file.h"
#include "app/session.h"
#include "app_test_util.h"
#include "sample_scene.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// The bundled scene: an empty shore, then a plank that comes and goes, so
// the cycles both save and restore the model.
std::vector<std::string> scenePhotos() {
  return samplescene::photoPaths(fs::path(SCENEWATCH_TEST_DATA) / ".." / ".." / "samples" /
                                 "scene");
}

// The photographs of a list, read through the source's own read (which
// takes over a read-ahead), the next one always ready to be read ahead.
class PathSource : public ImageSource {
 public:
  explicit PathSource(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  std::optional<SourceImage> NextImage(std::string& error) override {
    if (next_ >= paths_.size()) {
      error = "no more photographs";
      return std::nullopt;
    }
    const std::string& path = paths_[next_++];
    if (before_read) before_read(path);
    std::string reason;
    SourceImage photo = readPhoto(path, reason);
    if (photo.image.empty()) {
      error = "cannot read photograph '" + path + "': " + reason;
      return std::nullopt;
    }
    return photo;
  }
  std::optional<std::string> ReadyFile() override {
    if (next_ >= paths_.size()) return std::nullopt;
    return paths_[next_];
  }
  bool Finished() const override { return next_ >= std::min(paths_.size(), finished_at); }
  // Called at each photograph's turn, just before its file is read.
  std::function<void(const std::string& path)> before_read;
  // Says no photograph follows once this many were handed out (a list
  // that grew after it was handed out to its end).
  std::size_t finished_at = SIZE_MAX;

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
  std::string error;                         // why the last cycle got no photograph
  int cycles = 0;                            // cycles that got one
};

struct RunSettings {
  bool read_ahead = true;
  bool load_between = false;
  std::size_t finished_at = SIZE_MAX;  // PathSource::finished_at
  std::vector<std::string> photos = scenePhotos();
  std::function<void(const std::string& path)> before_read;
};

RunResult runScene(const fs::path& dir, int threads, CycleObserver* observer = nullptr,
                   const Session** session_out = nullptr,
                   const RunSettings& settings = RunSettings()) {
  ThreadCountGuard guard;
  cv::setNumThreads(threads);
  fs::create_directories(dir);
  apptest::ScriptedDisplay display;
  apptest::ScriptedConsole console;
  PathSource source(settings.photos);
  source.before_read = settings.before_read;
  source.finished_at = settings.finished_at;
  SessionOptions options;
  options.work_dir = dir.string();
  options.ransac_seed = 1u;
  options.wait_after_result = false;
  options.read_ahead = settings.read_ahead;
  Session session(display, console, source, options);
  if (session_out) *session_out = &session;
  session.SetObserver(observer);
  RunResult result;
  for (;;) {
    const CycleResult cycle = session.ProcessCycle();
    if (!cycle.ok) {
      result.error = cycle.error;
      break;
    }
    // A load between cycles makes the loaded model's background image the
    // next reference instead of the aligned image.
    if (settings.load_between && result.cycles + 1 == 3) session.LoadCommand();
    ++result.cycles;
  }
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
  RunSettings settings;
  settings.load_between = true;
  runScene(dir, 2, &check, &session, settings);
  EXPECT_EQ(check.processed, 9);
  EXPECT_EQ(check.ahead, 7);  // the cycle after the load extracts its own
}

// Nothing is extracted ahead for a cycle the source says will not come; a
// cycle that comes all the same extracts its reference itself, with the
// same features.
TEST(CycleOverlap, NoReferenceIsPreparedWhenTheSourceHasFinished) {
  const fs::path dir = apptest::makeTestDir();
  const Session* session = nullptr;
  ReferenceCheck check(session);
  RunSettings settings;
  settings.finished_at = 5;  // said after the fifth photograph, the fourth cycle
  const RunResult run = runScene(dir / "finished", 2, &check, &session, settings);
  EXPECT_EQ(check.processed, 9);
  EXPECT_EQ(check.ahead, 3);  // the second to fourth processed cycles only
  const RunResult plain = runScene(dir / "plain", 2);
  EXPECT_EQ(run.transcript, plain.transcript);
  EXPECT_TRUE(run.files.at("ref.xml") == plain.files.at("ref.xml"));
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

// Keeps, without copying, what every processed cycle hands its observer to
// keep (the photograph as loaded, the result images' encoded bytes), beside
// copies made at the time and the files as the cycle left them.
class KeptImages : public CycleObserver {
 public:
  explicit KeptImages(fs::path dir) : dir_(std::move(dir)) {}
  void OnCycle(const CycleReport& report, const CycleImages& images) override {
    if (report.role != CycleRole::kProcessed) return;
    Kept kept;
    kept.photo = images.photo;
    kept.photoCopy = images.photo.clone();
    for (const auto& [name, bytes] : images.encoded) {
      kept.encoded.emplace_back(name, bytes);
      kept.files.push_back(apptest::readBytes(dir_ / name));
    }
    cycles.push_back(std::move(kept));
  }
  struct Kept {
    cv::Mat photo, photoCopy;
    std::vector<std::pair<std::string, EncodedImage>> encoded;
    std::vector<std::string> files;  // the bytes of each file when it was handed out
  };
  std::vector<Kept> cycles;

 private:
  fs::path dir_;
};

// The session gives its last references to a cycle's photograph and result
// bytes back after the observer, on a thread of the next cycle's work: what
// an observer kept is still whole, unchanged, at the end of the run, and the
// bytes are those the cycle wrote.
TEST(CycleOverlap, WhatAnObserverKeepsOutlivesTheCyclesThatGaveIt) {
  const fs::path dir = apptest::makeTestDir();
  KeptImages kept(dir);
  const RunResult run = runScene(dir, 2, &kept);
  ASSERT_EQ(kept.cycles.size(), 9u);
  for (std::size_t c = 0; c < kept.cycles.size(); ++c) {
    const KeptImages::Kept& cycle = kept.cycles[c];
    EXPECT_TRUE(apptest::sameImage(cycle.photo, cycle.photoCopy)) << "cycle " << c;
    ASSERT_EQ(cycle.encoded.size(), 5u) << "cycle " << c;
    for (std::size_t i = 0; i < cycle.encoded.size(); ++i) {
      const auto& [name, bytes] = cycle.encoded[i];
      ASSERT_TRUE(bytes) << name << ", cycle " << c;
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), cycle.files[i])
          << name << ", cycle " << c;
    }
  }
  // The last cycle's bytes are the files the run left.
  for (const auto& [name, bytes] : kept.cycles.back().encoded) {
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), run.files.at(name)) << name;
  }
}

// The same features in any order: the alignment builds its kd-tree over the
// new photograph's features in place, so the cycle leaves them reordered.
bool sameFeatureSet(std::vector<Feature> a, std::vector<Feature> b, std::string& why) {
  const auto before = [](const Feature& f, const Feature& g) {
    if (f.x != g.x) return f.x < g.x;
    if (f.y != g.y) return f.y < g.y;
    if (f.scale != g.scale) return f.scale < g.scale;
    if (f.orientation != g.orientation) return f.orientation < g.orientation;
    return std::lexicographical_compare(f.descriptor, f.descriptor + f.descriptor_length,
                                        g.descriptor, g.descriptor + g.descriptor_length);
  };
  std::sort(a.begin(), a.end(), before);
  std::sort(b.begin(), b.end(), before);
  return sameFeatures(a, b, why);
}

// Checks, in every processed cycle, the new photograph's features against a
// fresh extraction of the photograph as loaded, and counts those read ahead
// and the photographs aligned ahead (whose alignment took no time in their
// cycle).
class NewPhotoCheck : public CycleObserver {
 public:
  explicit NewPhotoCheck(const Session*& session) : session_(session) {}
  void OnCycle(const CycleReport& report, const CycleImages& images) override {
    if (report.role != CycleRole::kProcessed) return;
    ++processed;
    if (report.features_new_ahead) ahead.push_back(report.photo);
    if (report.aligned_ahead) {
      ++aligned;
      EXPECT_TRUE(report.features_new_ahead && report.features_ref_ahead) << report.photo;
      EXPECT_EQ(report.ms.match + report.ms.ransac + report.ms.warp, 0) << report.photo;
    }
    std::vector<Feature> fresh;
    const int count = extract_features(images.photo, fresh, 1.6, 0.15);
    EXPECT_EQ(count, report.features_new) << report.photo;
    std::string why;
    EXPECT_TRUE(sameFeatureSet(session_->state().newFeatures, fresh, why))
        << report.photo << ": " << why;
  }
  int processed = 0;
  std::vector<std::string> ahead;  // photographs whose features came ahead
  int aligned = 0;

 private:
  const Session*& session_;
};

void expectSameRun(const RunResult& off, const RunResult& on, const std::string& what) {
  EXPECT_EQ(on.transcript, off.transcript) << what;
  EXPECT_EQ(on.error, off.error) << what;
  EXPECT_EQ(on.cycles, off.cycles) << what;
  ASSERT_EQ(on.files.size(), off.files.size()) << what;
  for (const auto& [name, bytes] : off.files) {
    ASSERT_EQ(on.files.count(name), 1u) << name << ", " << what;
    EXPECT_TRUE(on.files.at(name) == bytes) << name << " differs, " << what;
  }
}

TEST(ReadAhead, TranscriptFilesAndModelAreTheSameWithItOnAndOff) {
  const fs::path dir = apptest::makeTestDir();
  for (int threads : {1, 2}) {
    const std::string t = std::to_string(threads);
    RunSettings off;
    off.read_ahead = false;
    const Session* session = nullptr;
    NewPhotoCheck checkOff(session);
    const RunResult plain = runScene(dir / ("off" + t), threads, &checkOff, &session, off);
    EXPECT_TRUE(checkOff.ahead.empty());
    EXPECT_EQ(checkOff.aligned, 0);
    NewPhotoCheck checkOn(session);
    const RunResult ahead = runScene(dir / ("on" + t), threads, &checkOn, &session);
    ASSERT_EQ(plain.files.count("ref.xml"), 1u);
    expectSameRun(plain, ahead, t + " threads");
    EXPECT_EQ(checkOn.processed, 9);
    // Every processed photograph but the first, which is taken right after
    // the initialising one with no model file write to overlap; each is
    // aligned ahead too, its reference being the aligned image before it.
    EXPECT_EQ(checkOn.ahead.size(), 8u) << t << " threads";
    EXPECT_EQ(checkOn.aligned, 8) << t << " threads";
  }
}

// After a load the next reference is the loaded model's background, not
// the aligned image whose features the photograph read ahead was aligned
// to: that cycle extracts the photograph's features afresh (the alignment
// ahead reordered those read ahead) and aligns itself, and the run is the
// one without the read-ahead.
TEST(ReadAhead, ALoadBetweenCyclesGivesTheRunWithoutIt) {
  const fs::path dir = apptest::makeTestDir();
  RunSettings off;
  off.read_ahead = false;
  off.load_between = true;
  RunSettings on = off;
  on.read_ahead = true;
  const Session* session = nullptr;
  NewPhotoCheck checkOff(session);
  const RunResult plain = runScene(dir / "off", 2, &checkOff, &session, off);
  NewPhotoCheck checkOn(session);
  const RunResult ahead = runScene(dir / "on", 2, &checkOn, &session, on);
  expectSameRun(plain, ahead, "load between cycles");
  EXPECT_EQ(checkOn.ahead.size(), 7u);
  EXPECT_EQ(checkOn.aligned, 7);
}

// A photograph that cannot be read is reported when its cycle comes, after
// everything of the cycle before it, with the same words as without the
// read-ahead; no cycle of it or after it happens.
TEST(ReadAhead, ADamagedPhotographInTheListIsReportedAtItsTurn) {
  const fs::path dir = apptest::makeTestDir();
  std::vector<std::string> photos = scenePhotos();
  const fs::path cut = dir / "cut.jpg";
  {
    const std::string jpeg = apptest::readBytes(photos[5]);
    std::ofstream(cut, std::ios::binary) << jpeg.substr(0, jpeg.size() / 2);
  }
  photos[5] = cut.string();
  RunSettings off;
  off.read_ahead = false;
  off.photos = photos;
  RunSettings on = off;
  on.read_ahead = true;
  const RunResult plain = runScene(dir / "off", 2, nullptr, nullptr, off);
  const RunResult ahead = runScene(dir / "on", 2, nullptr, nullptr, on);
  expectSameRun(plain, ahead, "damaged sixth photograph");
  EXPECT_EQ(ahead.cycles, 4);  // the first five photographs
  EXPECT_NE(ahead.error.find("'" + cut.string() + "'"), std::string::npos) << ahead.error;
}

// A file written again after it was read ahead (here: at its turn, just
// before the source reads it) is read again: the run is that of a list whose
// file held the new photograph all along.
TEST(ReadAhead, AFileChangedAfterItWasReadAheadIsReadAgain) {
  const fs::path dir = apptest::makeTestDir();
  const std::vector<std::string> scene = scenePhotos();
  const fs::path changing = dir / "changing.jpg";
  std::vector<std::string> photos(scene.begin(), scene.begin() + 6);
  photos[4] = changing.string();
  // Another photograph of the scene, of another size in bytes, so that the
  // change shows in the file's size whatever the clock's resolution.
  const std::string before = apptest::readBytes(scene[4]);
  const std::string after = apptest::readBytes(scene[7]);
  ASSERT_NE(before.size(), after.size());
  auto write = [&changing](const std::string& bytes) {
    std::ofstream(changing, std::ios::binary | std::ios::trunc) << bytes;
  };

  const Session* session = nullptr;
  NewPhotoCheck check(session);
  write(before);
  RunSettings on;
  on.photos = photos;
  // Read ahead during the fourth photograph's model file write, written
  // anew once that cycle is over.
  on.before_read = [&](const std::string& path) {
    if (path == changing.string()) write(after);
  };
  const RunResult changed = runScene(dir / "on", 2, &check, &session, on);

  write(after);
  RunSettings off = on;
  off.before_read = nullptr;
  off.read_ahead = false;
  const RunResult plain = runScene(dir / "off", 2, nullptr, nullptr, off);
  expectSameRun(plain, changed, "a file changed after its read-ahead");
  EXPECT_EQ(std::count(check.ahead.begin(), check.ahead.end(), changing.string()), 0);
  EXPECT_EQ(check.ahead.size(), 3u);  // the third, fourth and sixth
}

}  // namespace
