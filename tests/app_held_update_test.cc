// Tests of the held-back update (--after-object hold-back): after a
// photograph with an object the model keeps its update where the photograph
// showed the background and takes it back on the changed pixels and a
// margin around them; a pixel held back in N photographs with an object in
// a row keeps its updates (--relearn-after N). The sessions run on the
// application fixtures, views of one real photograph (tests/data/README.md).
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "BgSub/bgfg_gaussmix2.h"
#include "BgSub/model_store.h"
#include "app/detect.h"
#include "app/held_update.h"
#include "app/session.h"
#include "app_test_util.h"

namespace fs = std::filesystem;

namespace {

using apptest::colourFixture;
using apptest::noisy;

// True when pixel (x, y) has the same count and the same bytes in all its
// records in both models.
bool samePixel(const BackgroundSubtractorMOG2& a, const BackgroundSubtractorMOG2& b, int x,
               int y) {
  if (a.bgmodelUsedModes.at<unsigned char>(y, x) != b.bgmodelUsedModes.at<unsigned char>(y, x)) {
    return false;
  }
  const std::size_t floats = static_cast<std::size_t>(a.nmixtures) * sizeof(GmmMode) / sizeof(float);
  const std::size_t pixel = static_cast<std::size_t>(y) * a.frameSize.width + x;
  return std::memcmp(a.bgmodel.ptr<float>() + pixel * floats,
                     b.bgmodel.ptr<float>() + pixel * floats, floats * sizeof(float)) == 0;
}

// Pixels of `region` where `model` equals `expected`, and the region's size.
std::pair<long, long> samePixels(const BackgroundSubtractorMOG2& model,
                                 const BackgroundSubtractorMOG2& expected, const cv::Mat& region) {
  long same = 0, all = 0;
  for (int y = 0; y < region.rows; ++y) {
    for (int x = 0; x < region.cols; ++x) {
      if (!region.at<unsigned char>(y, x)) continue;
      ++all;
      same += samePixel(model, expected, x, y);
    }
  }
  return {same, all};
}

// The pixels where the object view differs from the scene: the wooden board.
cv::Mat boardPixels(const cv::Mat& scene, const cv::Mat& object) {
  cv::Mat diff, grey;
  cv::absdiff(scene, object, diff);
  cv::cvtColor(diff, grey, cv::COLOR_BGR2GRAY);
  return grey > 40;
}

// ---------------------------------------------------------------------------
// The take-back itself, against a model of the scene.

class HeldUpdateTest : public testing::Test {
 protected:
  void SetUp() override {
    cv::Mat mask;
    for (int i = 0; i < 8; ++i) scene_model_.update(noisy(scene_, 3, i), mask, -1);
    updated_ = deepCopy(scene_model_);
    updated_.update(object_, mask, -1);
    changed_ = cv::Mat::zeros(scene_.size(), CV_8UC1);
    changed_(kChanged).setTo(255);
  }

  // The pixels within `margin` of the changed rectangle.
  cv::Mat heldRegion(int margin) const {
    cv::Mat region = cv::Mat::zeros(scene_.size(), CV_8UC1);
    region(cv::Rect(kChanged.x - margin, kChanged.y - margin, kChanged.width + 2 * margin,
                    kChanged.height + 2 * margin))
        .setTo(255);
    return region;
  }

  const cv::Rect kChanged{300, 200, 60, 40};
  cv::Mat scene_ = colourFixture("scene0.jpg");
  cv::Mat object_ = colourFixture("object.jpg");
  BackgroundSubtractorMOG2 scene_model_;
  BackgroundSubtractorMOG2 updated_;
  cv::Mat changed_;
};

TEST_F(HeldUpdateTest, TakesBackTheChangedPixelsAndTheirMarginOnly) {
  for (const int margin : {0, 1, kHeldMargin}) {
    SCOPED_TRACE("margin " + std::to_string(margin));
    BackgroundSubtractorMOG2 model = deepCopy(updated_);
    HeldUpdate held;
    const std::int64_t taken = held.TakeBack(model, scene_model_, changed_, 0, margin);
    const cv::Mat region = heldRegion(margin);
    EXPECT_EQ(taken, cv::countNonZero(region));
    const auto inside = samePixels(model, scene_model_, region);
    EXPECT_EQ(inside.first, inside.second) << "held pixels that kept their update";
    const auto outside = samePixels(model, updated_, region == 0);
    EXPECT_EQ(outside.first, outside.second) << "pixels outside that lost their update";
    // The update did change the pixels taken back, so the test can tell.
    EXPECT_LT(samePixels(updated_, scene_model_, region).first, inside.second / 2);
    EXPECT_EQ(model.nframes, updated_.nframes);
  }
}

// The run of photographs a pixel was held back in: the Nth in a row keeps
// its update, an unchanged pixel or a reset starts the run again.
TEST_F(HeldUpdateTest, APixelHeldBackNTimesInARowKeepsItsUpdate) {
  struct Step {
    bool reset_before;
    bool changed;       // the rectangle is changed in this photograph
    bool taken_back;    // its pixels are then taken back
  };
  struct Case {
    int relearn_after;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {0, {{false, true, true}, {false, true, true}, {false, true, true}, {false, true, true}}},
      {1, {{false, true, false}, {false, true, false}}},
      {3, {{false, true, true}, {false, true, true}, {false, true, false}, {false, true, false}}},
      {3, {{false, true, true}, {false, true, true}, {false, false, false}, {false, true, true},
           {false, true, true}, {false, true, false}}},
      {2, {{false, true, true}, {true, true, true}, {false, true, false}}},
  };
  const cv::Mat region = heldRegion(kHeldMargin);
  const long pixels = cv::countNonZero(region);
  for (const Case& c : cases) {
    SCOPED_TRACE("relearn_after " + std::to_string(c.relearn_after));
    HeldUpdate held;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      if (step.reset_before) held.Reset();
      BackgroundSubtractorMOG2 model = deepCopy(updated_);
      const cv::Mat changed = step.changed ? changed_ : cv::Mat::zeros(scene_.size(), CV_8UC1);
      const std::int64_t taken = held.TakeBack(model, scene_model_, changed, c.relearn_after);
      EXPECT_EQ(taken, step.taken_back ? pixels : 0);
      const auto kept = samePixels(model, updated_, region);
      EXPECT_EQ(kept.first == kept.second, !step.taken_back);
    }
  }
}

TEST_F(HeldUpdateTest, LeavesTheModelAloneWhenNothingFits) {
  const cv::Mat none = cv::Mat::zeros(scene_.size(), CV_8UC1);
  const cv::Mat small = cv::Mat(100, 100, CV_8UC1, cv::Scalar(255));
  BackgroundSubtractorMOG2 grey;
  cv::Mat mask;
  cv::Mat scene_grey;
  cv::cvtColor(scene_, scene_grey, cv::COLOR_BGR2GRAY);
  grey.update(scene_grey, mask, -1);
  BackgroundSubtractorMOG2 fewer = deepCopy(scene_model_);
  fewer.nmixtures = 3;
  struct Case {
    const char* label;
    cv::Mat changed;
    const BackgroundSubtractorMOG2* before;
  };
  const Case cases[] = {
      {"no changed pixel", none, &scene_model_},
      {"a mask of another size", small, &scene_model_},
      {"a mask of floats", cv::Mat(scene_.size(), CV_32FC1, cv::Scalar(1)), &scene_model_},
      {"a model of another frame type", changed_, &grey},
      {"a model of other modes", changed_, &fewer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    BackgroundSubtractorMOG2 model = deepCopy(updated_);
    HeldUpdate held;
    EXPECT_EQ(held.TakeBack(model, *c.before, c.changed, 0), 0);
    const auto all = samePixels(model, updated_, cv::Mat(scene_.size(), CV_8UC1, cv::Scalar(1)));
    EXPECT_EQ(all.first, all.second);
  }
}

// ---------------------------------------------------------------------------
// Sessions.

using apptest::MemorySource;

class HeldSessionTest : public testing::Test {
 protected:
  void SetUp() override { dir_ = apptest::makeTestDir(); }

  SessionOptions options(AfterObject after_object, int relearn_after = 0) const {
    SessionOptions o;
    o.work_dir = dir_.string();
    o.ransac_seed = 5u;
    o.wait_after_result = false;
    o.after_object = after_object;
    o.relearn_after = relearn_after;
    // Every view aligned to the first: no drift of a reference chain.
    o.reference = ReferenceMode::kFirst;
    return o;
  }

  // Six views of the empty scene (past the first updates, which cannot
  // report an object), `objects` views with the board, then one of the
  // empty scene.
  void addViews(MemorySource& source, int objects) const {
    source.Add(scene_, "scene0");
    for (int i = 0; i < 5; ++i) source.Add(scene1_, "scene1");
    for (int i = 0; i < objects; ++i) source.Add(object_, "object" + std::to_string(i));
    source.Add(scene1_, "scene1");
  }

  fs::path dir_;
  apptest::ScriptedDisplay display_;
  cv::Mat scene_ = colourFixture("scene0.jpg");
  cv::Mat scene1_ = colourFixture("scene1.jpg");
  cv::Mat object_ = colourFixture("object.jpg");
};

// What each cycle left: the decision, the model's outcome, and whether the
// file held the session's model; after the cycles of `keep` (0-based among
// the processed ones), the session's model and a model that learnt every
// photograph up to it.
class Record : public CycleObserver {
 public:
  Record(const Session*& session, fs::path file, std::vector<int> keep = {})
      : session_(session), file_(std::move(file)), keep_(std::move(keep)) {}
  void OnCycle(const CycleReport& report, const CycleImages& images) override {
    cv::Mat mask;
    if (report.role == CycleRole::kInit) {
      everything_.update(images.photo, mask, 1.0);
      return;
    }
    everything_.update(images.warp, mask, -1);
    if (report.object) {
      // The changed pixels and their margin, as counted.
      cv::Mat held;
      cv::dilate(postProcessMask(images.fgmask), held,
                 cv::Mat::ones(2 * kHeldMargin + 1, 2 * kHeldMargin + 1, CV_8UC1));
      held_once = held_once.empty() ? held.clone() : (held_once | held);
      held_always = held_always.empty() ? held.clone() : (held_always & held);
    }
    objects.push_back(report.object);
    areas.push_back(report.area);
    outcomes.push_back(report.model);
    const BackgroundSubtractorMOG2& model = session_->model();
    for (const int k : keep_) {
      if (k + 1 != static_cast<int>(objects.size())) continue;
      models.push_back(deepCopy(model));
      learnt_all.push_back(deepCopy(everything_));
    }
    BackgroundSubtractorMOG2 saved;
    ModelStore store(file_.string());
    const bool read = static_cast<bool>(store.restore(saved));
    const cv::Mat all(images.warp.size(), CV_8UC1, cv::Scalar(1));
    const auto same = read ? samePixels(saved, model, all) : std::pair<long, long>{0, 1};
    file_is_model.push_back(read && same.first == same.second && saved.nframes == model.nframes);
  }
  std::vector<bool> objects;
  std::vector<unsigned> areas;
  std::vector<ModelOutcome> outcomes;
  std::vector<bool> file_is_model;
  std::vector<BackgroundSubtractorMOG2> models, learnt_all;  // one per entry of `keep`
  // Pixels held back in one, and in every, photograph with an object.
  cv::Mat held_once, held_always;

 private:
  const Session*& session_;
  fs::path file_;
  std::vector<int> keep_;
  BackgroundSubtractorMOG2 everything_;
};

// With the board on the scene for three photographs: restoring keeps the
// model of the last empty view everywhere; holding back keeps it on the
// board only, while the rest of the scene goes on learning as a model that
// saw every photograph. The file holds the session's model after every
// cycle, and the board is an object each time.
TEST_F(HeldSessionTest, TheSceneGoesOnLearningAndTheObjectIsNotLearnt) {
  const int kObjects = 3;
  const cv::Mat board = boardPixels(scene_, object_);
  ASSERT_GT(cv::countNonZero(board), 5000);
  for (const AfterObject mode : {AfterObject::kRestore, AfterObject::kHoldBack}) {
    SCOPED_TRACE(afterObjectName(mode));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    MemorySource source;
    addViews(source, kObjects);
    apptest::ScriptedConsole console;
    const Session* current = nullptr;
    Record record(current, dir_ / "ref.xml", {4, 4 + kObjects});
    Session session(display_, console, source, options(mode));
    current = &session;
    session.SetObserver(&record);
    while (source.left() > 0) ASSERT_TRUE(session.ProcessCycle().ok);
    ASSERT_EQ(record.objects.size(), 5u + kObjects + 1);
    ASSERT_EQ(record.models.size(), 2u);
    const BackgroundSubtractorMOG2& empty_view = record.models[0];
    const BackgroundSubtractorMOG2& after_board = record.models[1];
    for (int i = 0; i < kObjects; ++i) {
      EXPECT_TRUE(record.objects[5 + i]) << i;
      EXPECT_EQ(record.outcomes[5 + i],
                mode == AfterObject::kHoldBack ? ModelOutcome::kHeldBack : ModelOutcome::kRestored)
          << i;
    }
    EXPECT_FALSE(record.objects.back()) << record.areas.back();
    EXPECT_EQ(record.outcomes.back(), ModelOutcome::kSaved);
    for (std::size_t i = 0; i < record.file_is_model.size(); ++i) {
      EXPECT_TRUE(record.file_is_model[i]) << "ref.xml after cycle " << i;
    }
    // Every photograph with the board held back nearly all of it, and little
    // else.
    ASSERT_FALSE(record.held_always.empty());
    EXPECT_GT(cv::countNonZero(board & record.held_always), cv::countNonZero(board) * 95 / 100);
    EXPECT_LT(cv::countNonZero(record.held_once), cv::countNonZero(board) * 2);
    const cv::Mat far = record.held_once == 0;
    const auto board_kept = samePixels(after_board, empty_view, record.held_always);
    EXPECT_EQ(board_kept.first, board_kept.second) << "board pixels that learnt the board";
    const auto far_old = samePixels(after_board, empty_view, far);
    const auto far_learnt = samePixels(after_board, record.learnt_all[1], far);
    if (mode == AfterObject::kHoldBack) {
      EXPECT_EQ(far_learnt.first, far_learnt.second) << "scene pixels that stopped learning";
      EXPECT_LT(far_old.first, far_old.second / 2);
      EXPECT_EQ(after_board.nframes, empty_view.nframes + kObjects);
      const std::string line = "Holding back the object, saving data...done.\n";
      std::size_t count = 0;
      for (std::size_t at = console.transcript.find(line); at != std::string::npos;
           at = console.transcript.find(line, at + 1)) {
        ++count;
      }
      EXPECT_EQ(count, static_cast<std::size_t>(kObjects)) << console.transcript;
    } else {
      EXPECT_EQ(far_old.first, far_old.second);
      EXPECT_EQ(after_board.nframes, empty_view.nframes);
    }
  }
}

// A board that stays: held back, it is reported in every photograph; with
// --relearn-after N its pixels keep their updates from the Nth photograph in
// a row on, and it stops being reported.
TEST_F(HeldSessionTest, ALastingChangeIsLearntPixelByPixelAfterTheRelearning) {
  const int kObjects = 6;
  std::vector<int> reported;
  for (const int relearn_after : {0, 2, 4}) {
    SCOPED_TRACE("relearn_after " + std::to_string(relearn_after));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    MemorySource source;
    addViews(source, kObjects);
    const Session* current = nullptr;
    Record record(current, dir_ / "ref.xml");
    apptest::ScriptedConsole console;
    Session session(display_, console, source, options(AfterObject::kHoldBack, relearn_after));
    current = &session;
    session.SetObserver(&record);
    while (source.left() > 0) ASSERT_TRUE(session.ProcessCycle().ok);
    ASSERT_EQ(record.objects.size(), 5u + kObjects + 1);
    int first_quiet = kObjects;
    for (int i = 0; i < kObjects; ++i) {
      if (!record.objects[5 + i]) {
        first_quiet = i;
        break;
      }
    }
    // Once learnt, the board stays background.
    for (int i = first_quiet; i < kObjects; ++i) EXPECT_FALSE(record.objects[5 + i]) << i;
    if (relearn_after == 0) {
      EXPECT_EQ(first_quiet, kObjects) << "a board held back was learnt";
    } else {
      EXPECT_GE(first_quiet, relearn_after) << "reported fewer times than the relearning allows";
      EXPECT_LT(first_quiet, kObjects) << "the lasting board was never learnt";
    }
    reported.push_back(first_quiet);
  }
  // The longer the run before relearning, the longer the board is reported.
  EXPECT_LT(reported[1], reported[2]);
}

}  // namespace
