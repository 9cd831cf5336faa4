// Tests of the settings for real scenes: what each photograph is aligned to
// (--reference), relearning after a run of detections (--relearn-after), the
// keypoint contrast threshold (--contrast-threshold), the light guard
// (--light-guard), the jitter guard (--jitter-radius), counting by blob
// (--blob-inside, --min-blob; their own tests are in app_blob_rule_test.cc),
// what the model keeps
// of a photograph with an object (--after-object; its sessions are in
// app_held_update_test.cc) and their combination (--robust). The sessions run on the
// application fixtures, views of one real photograph (tests/data/README.md);
// the drift of the reference chain is shown on a real still-camera sequence
// of ../shared/data when it is there.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "BgSub/model_store.h"
#include "SIFT/sift.h"
#include "app/batch.h"
#include "app/jitter_guard.h"
#include "app/options.h"
#include "app/session.h"
#include "app_test_util.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using apptest::colourFixture;
using apptest::noisy;

using apptest::MemorySource;

// Collects the report of each processed photograph in the order of the run. The first photograph
// only initialises the session, so photograph number n of a source, counted from 0, is entry n - 1
// here. A session is given only a pointer to its observer, which is why the tests declare the
// observer before the session: it is then destroyed after it.
class Reports : public CycleObserver {
 public:
  void OnCycle(const CycleReport& report, const CycleImages&) override {
    // Reports with another role are dropped. The tests find a view by its index, and an extra
    // entry would move every later one.
    if (report.role == CycleRole::kProcessed) reports.push_back(report);
  }
  std::vector<CycleReport> reports;
};

// Counts the features of an image outside any session, as the expected value for the counts in a
// report. The counts are compared for equality, so the 1.6 passed here has to agree with what the
// session extracts with.
int featureCount(const cv::Mat& image, double contrast_threshold) {
  std::vector<Feature> features;
  return extract_features(image, features, 1.6, contrast_threshold);
}

// Gives each test a folder of its own, scripted input and output, and freshly loaded photographs,
// since googletest builds a new fixture object per test. Tests that run several sessions share
// `dir_`, `display_` and `console_` between them, so they empty the folder or use a local console
// where leftovers would matter.
class ModesTest : public testing::Test {
 protected:
  void SetUp() override { dir_ = apptest::makeTestDir(); }

  // The settings the tests start from: each test changes the setting it is about and leaves the
  // rest at the defaults. The fixed seed makes the homography estimates repeatable, without which
  // areas and outcomes near a limit could differ from run to run.
  SessionOptions options() const {
    SessionOptions o;
    o.work_dir = dir_.string();
    o.ransac_seed = 5u;
    o.wait_after_result = false;
    return o;
  }

  // The empty scene, then five more empty views: the first updates of a
  // model cannot report an object, so a change comes after these.
  void addEmptyViews(MemorySource& source) {
    // This photograph initialises the session and gives no report. The five that follow are
    // reports 0 to 4, so the first view a test adds after this call is report 5.
    source.Add(scene0_, "scene0");
    for (int i = 0; i < 5; ++i) source.Add(scene1_, "scene1");
  }

  fs::path dir_;
  apptest::ScriptedDisplay display_;
  apptest::ScriptedConsole console_;
  // A cv::Mat copy shares its pixels, so a test that wants to alter one of these photographs has
  // to clone it or write its result into another Mat.
  cv::Mat scene0_ = colourFixture("scene0.jpg");
  cv::Mat scene1_ = colourFixture("scene1.jpg");
  cv::Mat shifted_ = colourFixture("shifted.jpg");
  cv::Mat object_ = colourFixture("object.jpg");
};

// ---------------------------------------------------------------------------
// The reference of each cycle.

TEST_F(ModesTest, EachModeAlignsToItsOwnReference) {
  // The same five photographs are run in each mode, and the reference the session used is compared
  // with one worked out here, by a different rule per mode.
  for (ReferenceMode mode :
       {ReferenceMode::kPrevious, ReferenceMode::kFirst, ReferenceMode::kBackground}) {
    SCOPED_TRACE(referenceModeName(mode));
    SessionOptions o = options();
    o.reference = mode;
    MemorySource source;
    source.Add(scene0_, "scene0");
    source.Add(shifted_, "shifted");
    source.Add(scene1_, "scene1");
    source.Add(object_, "object");
    source.Add(shifted_, "shifted");
    Reports reports;
    Session session(display_, console_, source, o);
    session.SetObserver(&reports);
    // Before the first cycle nothing has been aligned yet, so the previous photograph is the
    // initialising one.
    cv::Mat previousAligned = scene0_.clone();
    int firstAsReference = 0, cycles = 0;
    while (source.left() > 0) {
      cv::Mat background;
      // Taken before the cycle, because the cycle updates the model: the reference is the
      // background as it stood when the photograph came in, not the one that includes it.
      session.model().computeBackgroundImage(background);
      ASSERT_TRUE(session.ProcessCycle().ok);
      const cv::Mat& reference = session.state().refImg;
      switch (mode) {
        case ReferenceMode::kPrevious:
          EXPECT_TRUE(apptest::sameImage(reference, previousAligned));
          break;
        case ReferenceMode::kFirst:
          EXPECT_TRUE(apptest::sameImage(reference, scene0_));
          break;
        case ReferenceMode::kBackground:
          // Before the first cycle the model has never been sized; the
          // initialising photograph is then its background.
          EXPECT_TRUE(apptest::sameImage(reference, background.empty() ? scene0_ : background));
          break;
      }
      // The features matched are the reference's own, wherever they were
      // extracted.
      ASSERT_FALSE(reports.reports.empty());
      // The reference changes its source with the mode, and features kept from another image would
      // still give a plausible match. Comparing with a fresh extraction from the reference itself
      // shows that image and features belong together.
      EXPECT_EQ(reports.reports.back().features_ref,
                featureCount(reference, kDefaultContrastThreshold));
      // After a cycle `newImg` holds the aligned photograph, which is the next reference in the
      // previous mode. It is cloned so that the next cycle cannot write into the copy kept here.
      previousAligned = session.state().newImg.clone();
      if (apptest::sameImage(reference, scene0_)) ++firstAsReference;
      ++cycles;
    }
    // Five photographs make four cycles, since the first one initialises.
    ASSERT_EQ(cycles, 4);
    // Only the first mode keeps the first photograph after the first cycle.
    if (mode == ReferenceMode::kFirst) {
      EXPECT_EQ(firstAsReference, 4);
    } else {
      // The first cycle may well align to the first photograph in these modes too, as there is
      // nothing else yet. From the second cycle on it must not.
      EXPECT_LE(firstAsReference, 1);
    }
  }
}

// A first session leaves a model file in the folder and ends with its block. A second session in
// the same folder loads that file, and from then on "first" means the loaded background and not
// the first photograph it is shown.
TEST_F(ModesTest, AfterALoadTheFirstReferenceIsTheLoadedBackground) {
  {
    MemorySource source;
    source.Add(scene0_, "scene0");
    source.Add(scene1_, "scene1");
    Session session(display_, console_, source, options());
    ASSERT_TRUE(session.ProcessCycle().ok);
  }
  SessionOptions o = options();
  o.reference = ReferenceMode::kFirst;
  MemorySource source;
  source.Add(shifted_, "shifted");
  source.Add(object_, "object");
  source.Add(scene1_, "scene1");
  Session session(display_, console_, source, o);
  ASSERT_TRUE(session.LoadCommand());
  // Cloned before any cycle runs, since the model and its background change with the photographs
  // while the expected reference must not.
  const cv::Mat loadedBackground = session.state().bgImg.clone();
  ASSERT_FALSE(loadedBackground.empty());
  // Three photographs give three cycles here, against two for a session that starts without a
  // model: after a load no photograph is used up for initialising.
  for (int cycle = 0; cycle < 3; ++cycle) {
    ASSERT_TRUE(session.ProcessCycle().ok);
    EXPECT_TRUE(apptest::sameImage(session.state().refImg, loadedBackground)) << cycle;
  }
}

// ---------------------------------------------------------------------------
// Relearning.

TEST_F(ModesTest, ALastingChangeStopsBeingReportedAfterTheRelearning) {
  // One setting of the limit and what it does to five views in a row with the same object: whether
  // each is reported as an object, and what happens to the model.
  struct Case {
    int relearn_after;
    std::vector<bool> objects;          // the five views with the object
    std::vector<ModelOutcome> outcomes;
  };
  using M = ModelOutcome;
  // With a limit of 2, the first detection is undone (kRestored), the second reaches the limit and
  // is learned (kRelearned), and the last three match the new model and are saved as empty views.
  // The view that triggers the relearning is still reported as an object. A limit of 0 turns
  // relearning off, so the object is reported all five times.
  const Case cases[] = {
      {0, {true, true, true, true, true},
       {M::kRestored, M::kRestored, M::kRestored, M::kRestored, M::kRestored}},
      {1, {true, false, false, false, false},
       {M::kRelearned, M::kSaved, M::kSaved, M::kSaved, M::kSaved}},
      {2, {true, true, false, false, false},
       {M::kRestored, M::kRelearned, M::kSaved, M::kSaved, M::kSaved}},
      {4, {true, true, true, true, false},
       {M::kRestored, M::kRestored, M::kRestored, M::kRelearned, M::kSaved}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("relearn_after " + std::to_string(c.relearn_after));
    // Each case starts in an empty folder, so that no model file of the case before is there.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    SessionOptions o = options();
    o.relearn_after = c.relearn_after;
    MemorySource source;
    addEmptyViews(source);
    for (int i = 0; i < 5; ++i) source.Add(object_, "object");
    // A console of its own for each case: the transcript is searched for exactly one relearning
    // line, and lines of earlier cases in a shared console would be found as well.
    apptest::ScriptedConsole console;
    Reports reports;
    Session session(display_, console, source, o);
    session.SetObserver(&reports);
    while (source.left() > 0) ASSERT_TRUE(session.ProcessCycle().ok);
    // One initialising photograph, five empty views and five with the object are eleven
    // photographs and ten reports, the object's being 5 to 9.
    ASSERT_EQ(reports.reports.size(), 10u);
    for (int i = 0; i < 5; ++i) {
      const CycleReport& r = reports.reports[5 + i];
      EXPECT_EQ(r.object, c.objects[i]) << i;
      // Compared by name so that a failure prints words, and with a std::string on one side so
      // that the text is compared and not two pointers.
      EXPECT_EQ(modelOutcomeName(r.model), std::string(modelOutcomeName(c.outcomes[i]))) << i;
    }
    // One console line per relearning, which the model file then holds.
    const std::string line = "Relearning after " + std::to_string(c.relearn_after) +
                             " photographs with an object...done.\n";
    const std::size_t at = console.transcript.find(line);
    // For a limit of 0 the line searched for would name 0 photographs, and it must not appear.
    EXPECT_EQ(at != std::string::npos, c.relearn_after > 0) << console.transcript;
    if (at != std::string::npos) {
      // The second search starts one character after the first hit, so it finds any repetition but
      // not the same line again.
      EXPECT_EQ(console.transcript.find(line, at + 1), std::string::npos);
      EXPECT_NE(console.transcript.find("Object detected!\nArea: ", 0), std::string::npos);
    }
  }
}

// The model kept after a lasting change is the model of the run's last
// cycle: the last model saved before the run, updated with that cycle's
// aligned photograph, is byte for byte the file relearning saves, whatever
// the earlier restores of the run did.
TEST_F(ModesTest, TheRelearnedModelIsTheModelOfTheRunsLastCycle) {
  // Records what the replay below needs: each cycle's outcome and aligned photograph, and the
  // bytes of the model file after the latest ordinary save. It reads the file inside the callback,
  // so it relies on the session having written the model before it calls the observer.
  class Keep : public CycleObserver {
   public:
    explicit Keep(fs::path model) : model_(std::move(model)) {}
    void OnCycle(const CycleReport& report, const CycleImages& images) override {
      if (report.role != CycleRole::kProcessed) return;
      outcomes.push_back(report.model);
      // Cloned because a plain Mat copy would share its pixels with an image of the session, which
      // a later cycle could overwrite.
      warps.push_back(images.warp.clone());
      // Only kSaved counts here. Restored and relearned cycles leave `lastSaved` alone, so during
      // a run of detections it stays the model from before the run.
      if (report.model == ModelOutcome::kSaved) lastSaved = apptest::readBytes(model_);
    }
    std::vector<ModelOutcome> outcomes;
    std::vector<cv::Mat> warps;
    std::string lastSaved;

   private:
    fs::path model_;
  };
  for (const int relearn_after : {2, 3}) {
    SCOPED_TRACE("relearn_after " + std::to_string(relearn_after));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    SessionOptions o = options();
    o.relearn_after = relearn_after;
    MemorySource source;
    addEmptyViews(source);
    for (int i = 0; i < relearn_after; ++i) source.Add(object_, "object");
    Keep keep(dir_ / "ref.xml");
    Session session(display_, console_, source, o);
    session.SetObserver(&keep);
    std::string before_run;
    while (source.left() > 0) {
      // The number of photographs left equals the length of the run exactly once, just before the
      // first view with the object. With a limit of 2 that is after the five empty views, with two
      // object views still to come.
      if (source.left() == static_cast<std::size_t>(relearn_after)) before_run = keep.lastSaved;
      ASSERT_TRUE(session.ProcessCycle().ok);
    }
    // The comparison means something only if the run ended in a relearning on its very last cycle,
    // which is also the one whose photograph `warps.back()` holds.
    ASSERT_EQ(keep.outcomes.back(), ModelOutcome::kRelearned);
    ASSERT_FALSE(before_run.empty());

    const fs::path replay_dir = dir_ / "replay";
    fs::create_directories(replay_dir);
    {
      // The stream is a temporary, closed at the end of the statement, so the whole file is on
      // disk before the store reads it.
      std::ofstream(replay_dir / "ref.xml", std::ios::binary) << before_run;
    }
    BackgroundSubtractorMOG2 replay;
    ModelStore store((replay_dir / "ref.xml").string());
    ASSERT_TRUE(store.restore(replay));
    cv::Mat mask;
    // One update with the last photograph only: the earlier views of the run must have left no
    // trace in the model. The rate of -1.0 has to be the one the session updates with, or the two
    // files would differ.
    replay.update(keep.warps.back(), mask, -1.0);
    ASSERT_TRUE(store.save(replay));
    // Compared inside EXPECT_TRUE and not with EXPECT_EQ, which would print both model files in
    // full on a failure.
    EXPECT_TRUE(apptest::readBytes(replay_dir / "ref.xml") == apptest::readBytes(dir_ / "ref.xml"))
        << "the relearned model is not the model of the run's last cycle";
  }
}

// With a limit of 2, the views object, empty, object, object count 1, 0, 1, 2, so only the last
// one relearns. If the empty view did not reset the count, the third would already reach 2 and
// relearn.
TEST_F(ModesTest, AnEmptyViewEndsTheRunOfDetections) {
  SessionOptions o = options();
  o.relearn_after = 2;
  // A fixed reference keeps the views independent of each other. With the previous photograph as
  // reference, the empty view would be aligned to the one with the object.
  o.reference = ReferenceMode::kFirst;
  MemorySource source;
  addEmptyViews(source);
  source.Add(object_, "object");
  source.Add(scene1_, "scene1");
  source.Add(object_, "object");
  source.Add(object_, "object");
  Reports reports;
  Session session(display_, console_, source, o);
  session.SetObserver(&reports);
  while (source.left() > 0) ASSERT_TRUE(session.ProcessCycle().ok);
  // Six photographs from addEmptyViews and four more make ten, hence nine reports, and the four of
  // interest are 5 to 8.
  ASSERT_EQ(reports.reports.size(), 9u);
  const ModelOutcome expected[] = {ModelOutcome::kRestored, ModelOutcome::kSaved,
                                   ModelOutcome::kRestored, ModelOutcome::kRelearned};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(modelOutcomeName(reports.reports[5 + i].model),
              std::string(modelOutcomeName(expected[i])))
        << i;
  }
}

// ---------------------------------------------------------------------------
// The contrast threshold.

TEST_F(ModesTest, TheContrastThresholdChangesTheFeatureCount) {
  // The count at the default threshold, taken outside any session. It ties the middle round of the
  // loop to the constant itself.
  const int defaultCount = featureCount(shifted_, kDefaultContrastThreshold);
  std::optional<int> previous;
  // The order matters: the thresholds fall from round to round, and each round must find more
  // features in the same photograph than the one before. A new value has to be put in its place in
  // that order.
  for (double threshold : {0.5, kDefaultContrastThreshold, 0.04}) {
    SCOPED_TRACE(threshold);
    SessionOptions o = options();
    o.contrast_threshold = threshold;
    MemorySource source;
    source.Add(scene0_, "scene0");
    source.Add(shifted_, "shifted");
    Reports reports;
    Session session(display_, console_, source, o);
    session.SetObserver(&reports);
    ASSERT_TRUE(session.ProcessCycle().ok);
    ASSERT_EQ(reports.reports.size(), 1u);
    const CycleReport& r = reports.reports[0];
    // Both photographs are checked, since a threshold that reached only one of the two extractions
    // would still give a session that runs, but with sets of features that do not go together.
    EXPECT_EQ(r.features_new, featureCount(shifted_, threshold));
    EXPECT_EQ(r.features_ref, featureCount(scene0_, threshold));
    // Comparing doubles for equality is sound here, as the loop value is a copy of this same
    // constant.
    if (threshold == kDefaultContrastThreshold) {
      EXPECT_EQ(r.features_new, defaultCount);
    }
    // Lower thresholds keep more keypoints.
    if (previous) {
      EXPECT_GT(r.features_new, *previous);
    }
    previous = r.features_new;
  }
}

// ---------------------------------------------------------------------------
// The light guard.

TEST_F(ModesTest, TheLightGuardTakesABrighterSceneForTheScene) {
  cv::Mat brighter;
  // Each channel is multiplied by 1.15 and stops at 255: 100 becomes 115, while 230 would be 264.5
  // and becomes 255. The -1 keeps the pixel type of the original.
  scene0_.convertTo(brighter, -1, 1.15, 0);
  struct Case {
    bool guard;
    bool brighterIsObject;
  };
  // The same photographs with the guard off and on. The case without it shows that the brighter
  // view really is a false detection, so that the other case proves something about the guard.
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(c.guard ? "guard" : "no guard");
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    SessionOptions o = options();
    o.light_guard = c.guard;
    MemorySource source;
    addEmptyViews(source);
    source.Add(brighter, "brighter");
    source.Add(object_, "object");
    Reports reports;
    Session session(display_, console_, source, o);
    session.SetObserver(&reports);
    while (source.left() > 0) ASSERT_TRUE(session.ProcessCycle().ok);
    ASSERT_EQ(reports.reports.size(), 7u);
    // Report 5 is the brighter view and report 6 the object, after the five empty views. The area
    // is printed to show how far a failing case is from its limit.
    EXPECT_EQ(reports.reports[5].object, c.brighterIsObject) << reports.reports[5].area;
    // A real object is still one.
    EXPECT_TRUE(reports.reports[6].object);
  }
}

// ---------------------------------------------------------------------------
// The jitter guard.

// `image` with every pixel moved by up to `amplitude` pixels, differently
// across the frame (a wave in each direction), as a shaking camera with a
// rolling shutter leaves a frame: no homography takes it out.
cv::Mat shaken(const cv::Mat& image, float amplitude) {
  cv::Mat map_x(image.size(), CV_32FC1);
  cv::Mat map_y(image.size(), CV_32FC1);
  for (int y = 0; y < image.rows; ++y) {
    for (int x = 0; x < image.cols; ++x) {
      // remap reads the output pixel (x, y) from these coordinates. With an amplitude of 0.7, row
      // 0 is not moved sideways, rows 37 and 38 by almost the full 0.7 pixels, and row 75 not at
      // all again. Neighbouring rows and columns thus move by different amounts.
      map_x.at<float>(y, x) = x + amplitude * std::sin(2 * CV_PI * y / 150.0);
      map_y.at<float>(y, x) = y + amplitude * std::cos(2 * CV_PI * x / 170.0);
    }
  }
  cv::Mat out;
  // Coordinates that fall outside the image repeat its edge. A constant border would add a dark
  // rim, which would count as a change of its own.
  cv::remap(image, out, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  return out;
}

// A session sees noisy views of the scene, a shaken one and then the
// object: the shaken view is an object unless the guard's radius covers the
// shake, and the object stays one.
TEST_F(ModesTest, TheJitterGuardTakesAShakenViewForTheScene) {
  const double sigma = 3.0;
  const cv::Mat shake = noisy(shaken(scene0_, 0.7f), sigma, 100);
  struct Case {
    int radius;
    bool shakenIsObject;
  };
  std::vector<unsigned> areas;
  // Radius 0 is the guard switched off. Radius 1 is still too small for this view, so the cases
  // cover both sides of the point where the guard starts to work, and the object must be found in
  // all of them.
  for (const Case c : {Case{0, true}, Case{1, true}, Case{2, false}, Case{3, false}}) {
    SCOPED_TRACE("radius " + std::to_string(c.radius));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    SessionOptions o = options();
    o.jitter_radius = c.radius;
    MemorySource source;
    // Eight noisy views: the first initialises and the others are reports 0 to 6, so the shaken
    // view is report 7 and the object report 8.
    for (int i = 0; i < 8; ++i) source.Add(noisy(scene0_, sigma, i), "scene" + std::to_string(i));
    source.Add(shake, "shaken");
    source.Add(noisy(object_, sigma, 101), "object");
    Reports reports;
    Session session(display_, console_, source, o);
    session.SetObserver(&reports);
    while (source.left() > 0) ASSERT_TRUE(session.ProcessCycle().ok);
    ASSERT_EQ(reports.reports.size(), 9u);
    const CycleReport& shaken_view = reports.reports[7];
    const CycleReport& object_view = reports.reports[8];
    EXPECT_EQ(shaken_view.object, c.shakenIsObject) << shaken_view.area;
    areas.push_back(shaken_view.area);
    // The wooden board on the scene is still found, most of its 120 x 90
    // pixels counted.
    EXPECT_TRUE(object_view.object);
    // More than 5400 of the board's 10800 pixels, so a guard that wears the object down to a
    // remnant fails even where the remnant is still reported.
    EXPECT_GT(object_view.area, 120u * 90u / 2) << object_view.area;
  }
  // A larger radius never counts more.
  EXPECT_TRUE(std::is_sorted(areas.rbegin(), areas.rend()));
}

// The mask itself, against a model of the scene: the pixels of a view moved
// by a whole pixel or two find their colour within that distance, those of
// a pasted object do not.
TEST(JitterGuard, ClearsWhatTheRadiusReachesAndKeepsTheObject) {
  // Calls the guard directly on a mask and a model, without a session, so that no alignment can
  // take out the shift before the guard sees it.
  const cv::Mat scene = colourFixture("scene0.jpg");
  const cv::Mat object = colourFixture("object.jpg");
  ASSERT_FALSE(scene.empty());
  ASSERT_FALSE(object.empty());
  BackgroundSubtractorMOG2 model;
  cv::Mat mask;
  // Past the warm-up, in which no pixel is foreground.
  for (int i = 0; i < 8; ++i) model.update(scene, mask, -1);
  // Moves the picture by whole pixels, to the right and down for positive values.
  // Nearest-neighbour sampling copies pixels without mixing them, so each colour of the scene is
  // found unchanged exactly dx, dy away.
  auto moved = [](const cv::Mat& image, int dx, int dy) {
    cv::Mat out;
    cv::warpAffine(image, out, cv::Matx23d(1, 0, dx, 0, 1, dy), image.size(), cv::INTER_NEAREST,
                   cv::BORDER_REPLICATE);
    return out;
  };
  // The foreground of the board's rectangle and of the rest of the frame.
  const cv::Rect board(330, 260, 120, 90);
  // Counts only pixels of exactly 255, so any other mark in the mask is left out. The count
  // outside the board is the total less the count inside.
  auto counts = [&](const cv::Mat& m) {
    const int inside = cv::countNonZero(m(board) == 255);
    return std::pair<int, int>(inside, cv::countNonZero(m == 255) - inside);
  };
  struct Case {
    int dx, dy, radius;
    bool board;      // the board is pasted on
    bool cleared;    // outside the board almost nothing is left
  };
  // A shift of 1 needs radius 1, and a shift of 2 is not cleared by radius 1 but is by radius 2.
  // The diagonal shift 2,2 is about 2.8 pixels long and still has to be cleared by radius 2, so
  // the reach is meant along each axis and not as a circle. The board must survive even an unmoved
  // view with the larger radius.
  const Case cases[] = {
      {1, 0, 0, false, false}, {1, 0, 1, false, true},  {0, 2, 1, false, false},
      {0, 2, 2, false, true},  {2, 2, 2, false, true},  {0, 0, 2, true, true},
      {1, 1, 1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "shift " << c.dx << "," << c.dy << " radius " << c.radius
                                    << (c.board ? " board" : ""));
    // The model's test is run on a copy, so that every case starts from the
    // same model.
    BackgroundSubtractorMOG2 copy = deepCopy(model);
    const cv::Mat view = moved(c.board ? object : scene, c.dx, c.dy);
    cv::Mat raw;
    // The update makes the mask and also learns the view into `copy`. That is why the guard is
    // given `model`, which has not seen the view: in `copy` the pasted board would already be part
    // of what the model knows.
    copy.update(view, raw, -1);
    // Against the model the mask was made with.
    const cv::Mat kept = toleratedJitter(raw, view, model, c.radius);
    ASSERT_EQ(kept.size(), raw.size());
    const auto [raw_in, raw_out] = counts(raw);
    const auto [kept_in, kept_out] = counts(kept);
    // Nothing appears, and what is kept is a part of the raw mask.
    EXPECT_LE(kept_out, raw_out);
    // No bit may be set in the result that is not set in the raw mask, so the guard can only take
    // foreground away.
    EXPECT_EQ(cv::countNonZero(kept & ~raw), 0);
    if (c.cleared) {
      // (A moved board reaches a pixel beyond its rectangle.)
      EXPECT_LT(kept_out, 1000) << "raw " << raw_out;
    } else {
      // The two limits, 1000 and 20000, lie far apart, so a case cannot pass by landing somewhere
      // between cleared and not cleared.
      EXPECT_GT(kept_out, 20000) << "raw " << raw_out;
    }
    if (c.board) {
      // Three quarters of the board's 10800 pixels, that is more than 8100, must be left after the
      // guard.
      EXPECT_GT(kept_in, board.area() * 3 / 4) << "raw " << raw_in;
    }
  }
  // Radius 0 and masks that do not fit the model are returned as they are.
  cv::Mat raw = cv::Mat(scene.size(), CV_8UC1, cv::Scalar(255));
  // The data pointers are compared, not the pixels: with nothing to do the guard hands back the
  // same buffer and makes no copy.
  EXPECT_EQ(toleratedJitter(raw, scene, model, 0).data, raw.data);
  // The clone makes a 10 x 10 mask with its own buffer, whose size does not match the model of the
  // full photograph.
  const cv::Mat small = raw(cv::Rect(0, 0, 10, 10)).clone();
  EXPECT_EQ(toleratedJitter(small, scene, model, 1).data, small.data);
}

// ---------------------------------------------------------------------------
// The shadow ratio.

// A hard shadow over a part of the scene (the scene there at 40 % of its
// brightness, the colours kept) is an object for a new model, whose shadows
// are at least half as bright, and shadow with a ratio of 0.3; the wooden
// board is an object either way.
TEST_F(ModesTest, TheShadowRatioTakesADarkerShadowForShadow) {
  cv::Mat shadowed = scene0_.clone();
  const cv::Rect patch(200, 150, 300, 200);
  // `shadowed(patch)` is a view into the same pixels. Source and target agree in size and type, so
  // convertTo writes in place and the patch changes inside the whole picture; a value of 200
  // becomes 80.
  shadowed(patch).convertTo(shadowed(patch), -1, 0.4, 0);
  struct Case {
    std::optional<double> ratio;
    bool shadowIsObject;
  };
  // The patch has 0.4 of the scene's brightness. That is below the model's own 0.5 and below 0.45,
  // so it counts as an object, but above 0.3, where it counts as shadow. The 0.45 case shows that
  // the value decides and not merely the presence of the option.
  for (const Case& c : {Case{std::nullopt, true}, Case{0.45, true}, Case{0.3, false}}) {
    SCOPED_TRACE(c.ratio ? std::to_string(*c.ratio) : std::string("model's own"));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    SessionOptions o = options();
    o.shadow_ratio = c.ratio;
    MemorySource source;
    addEmptyViews(source);
    source.Add(shadowed, "shadowed");
    source.Add(object_, "object");
    Reports reports;
    Session session(display_, console_, source, o);
    session.SetObserver(&reports);
    while (source.left() > 0) ASSERT_TRUE(session.ProcessCycle().ok);
    ASSERT_EQ(reports.reports.size(), 7u);
    EXPECT_EQ(reports.reports[5].object, c.shadowIsObject) << reports.reports[5].area;
    EXPECT_TRUE(reports.reports[6].object) << reports.reports[6].area;
    // The ratio is the model's, and goes to the model file with it.
    EXPECT_FLOAT_EQ(session.model().fTau, static_cast<float>(c.ratio.value_or(0.5)));
  }
}

// ---------------------------------------------------------------------------
// Values.

TEST(SessionOptionsCheck, RefusesThresholdsOutsideTheOpenIntervalAndNegativeRuns) {
  // Rows that stop after `ok` take the last two members from the defaults here, which are valid,
  // so the threshold or the relearning count alone decides the result.
  struct Case {
    double threshold;
    int relearn_after;
    bool ok;
    int jitter_radius = 0;
    std::optional<double> shadow_ratio = std::nullopt;
  };
  // Each refused row has a single bad value. The accepted ones include both ends of the jitter
  // radius, 0 and kMaxJitterRadius. NaN needs its own rows because every ordering comparison with
  // it is false: a check that refuses only values <= 0 or >= 1 would let it through.
  const Case cases[] = {
      {0.15, 0, true, kMaxJitterRadius},
      {0.15, 0, true, 0, 0.38},
      {0.15, 0, false, 0, 0.0},
      {0.15, 0, false, 0, 1.0},
      {0.15, 0, false, 0, std::numeric_limits<double>::quiet_NaN()},
      {0.15, 0, false, kMaxJitterRadius + 1},
      {0.15, 0, false, -1},
      {0.15, 0, true},
      {0.04, 2, true},
      {0.999, 1000000, true},
      {0.0, 0, false},
      {1.0, 0, false},
      {-0.1, 0, false},
      {1.5, 0, false},
      {std::numeric_limits<double>::quiet_NaN(), 0, false},
      {std::numeric_limits<double>::infinity(), 0, false},
      {0.15, -1, false},
  };
  for (const Case& c : cases) {
    SessionOptions o;
    o.contrast_threshold = c.threshold;
    o.relearn_after = c.relearn_after;
    o.jitter_radius = c.jitter_radius;
    o.shadow_ratio = c.shadow_ratio;
    std::string error;
    EXPECT_EQ(o.Check(&error), c.ok)
        << c.threshold << " " << c.relearn_after << " " << c.jitter_radius << " "
        << c.shadow_ratio.value_or(-1);
    // The error text and the result go together: a text for each refusal and none for accepted
    // settings.
    EXPECT_EQ(error.empty(), c.ok) << error;
  }
}

TEST(AfterObjectNames, RoundTripAndRefuseOthers) {
  // Each name the program prints must be one it also reads back as the same mode.
  for (AfterObject mode : {AfterObject::kRestore, AfterObject::kHoldBack}) {
    EXPECT_EQ(parseAfterObject(afterObjectName(mode)), mode);
  }
  // Names are matched exactly: a capital, an underscore for the hyphen, a missing hyphen or a
  // trailing blank is refused, as is the empty name.
  for (const char* name : {"", "Restore", "hold_back", "holdback", "hold-back "}) {
    EXPECT_FALSE(parseAfterObject(name).has_value()) << name;
  }
}

TEST(ReferenceModeNames, RoundTripAndRefuseOthers) {
  for (ReferenceMode mode :
       {ReferenceMode::kPrevious, ReferenceMode::kFirst, ReferenceMode::kBackground}) {
    EXPECT_EQ(parseReferenceMode(referenceModeName(mode)), mode);
  }
  // Near misses of each name, and a plausible word that is no mode.
  for (const char* name : {"", "Previous", "first ", "backgrounds", "last"}) {
    EXPECT_FALSE(parseReferenceMode(name).has_value()) << name;
  }
}

// ---------------------------------------------------------------------------
// The command line.

std::vector<std::string> batchArgs(std::vector<std::string> args) {
  // Puts the tool name first and two photographs last, so that the options under test are the only
  // thing that can make the line invalid. Tests for another tool overwrite element 0 afterwards.
  args.insert(args.begin(), toolName(Tool::kBatch));
  args.push_back("a.jpg");
  args.push_back("b.jpg");
  return args;
}

// One command line and the settings it must give. The members with defaults stand for settings
// that are off, so a case names them only from the one it changes onward. The label becomes part
// of the test's name, so it may hold only letters, digits and underscores and must be unique in
// the list.
struct GoodCase {
  const char* label;
  std::vector<std::string> args;
  ReferenceMode reference;
  int relearn_after;
  double contrast_threshold;
  bool light_guard;
  int jitter_radius = 0;
  std::optional<double> shadow_ratio = std::nullopt;
  AfterObject after_object = AfterObject::kRestore;
  double blob_inside = 0;
  unsigned min_blob = 0;
};
// googletest finds this by argument-dependent lookup and prints the label in its messages instead
// of the raw bytes of the struct.
void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.label; }

class ModeOptions : public testing::TestWithParam<GoodCase> {};

TEST_P(ModeOptions, StoreTheirValues) {
  const GoodCase& c = GetParam();
  // Both tools must read these options alike, so each case is run for the two of them, with fresh
  // options each time.
  for (Tool tool : {Tool::kBatch, Tool::kInteractive}) {
    Options options;
    std::vector<std::string> args = batchArgs(c.args);
    args[0] = toolName(tool);
    const CommandLine parsed = parseCommandLine(tool, args, options);
    ASSERT_EQ(parsed.action, CommandLineAction::kRun) << parsed.error;
    EXPECT_EQ(options.session.reference, c.reference);
    EXPECT_EQ(options.session.relearn_after, c.relearn_after);
    // Equality of doubles is intended: 4e-2, .5 and 0.04 on the command line have to give the same
    // value as the literal in the case.
    EXPECT_EQ(options.session.contrast_threshold, c.contrast_threshold);
    EXPECT_EQ(options.session.light_guard, c.light_guard);
    EXPECT_EQ(options.session.jitter_radius, c.jitter_radius);
    EXPECT_EQ(options.session.shadow_ratio, c.shadow_ratio);
    EXPECT_EQ(options.session.after_object, c.after_object);
    EXPECT_EQ(options.session.frame.blob_inside, c.blob_inside);
    EXPECT_EQ(options.session.frame.min_blob, c.min_blob);
  }
}

const double kT = kDefaultContrastThreshold;
using R = ReferenceMode;
const AfterObject H = AfterObject::kHoldBack;
// The blob rule --robust sets: the least share inside the region and the
// least size.
SessionOptions robustSettings() {
  SessionOptions robust;
  applyRobustSettings(robust);
  return robust;
}
// Read from applyRobustSettings, so the cases below follow when the blob rule of --robust changes.
// The other values it sets (20, 0.04, 1 and 0.38) are written out in the cases and have to be
// changed there by hand.
const double kB = robustSettings().frame.blob_inside;
const unsigned kS = robustSettings().frame.min_blob;

INSTANTIATE_TEST_SUITE_P(
    Options, ModeOptions,
    testing::Values(
        GoodCase{"none", {}, R::kPrevious, 0, kT, false},
        GoodCase{"reference_first", {"--reference", "first"}, R::kFirst, 0, kT, false},
        GoodCase{"reference_background", {"--reference=background"}, R::kBackground, 0, kT,
                 false},
        GoodCase{"reference_previous", {"--reference", "previous"}, R::kPrevious, 0, kT, false},
        GoodCase{"relearn", {"--relearn-after", "7"}, R::kPrevious, 7, kT, false},
        GoodCase{"threshold", {"--contrast-threshold", "0.04"}, R::kPrevious, 0, 0.04, false},
        GoodCase{"threshold_short", {"--contrast-threshold=.5"}, R::kPrevious, 0, 0.5, false},
        GoodCase{"threshold_exponent", {"--contrast-threshold", "4e-2"}, R::kPrevious, 0, 0.04,
                 false},
        GoodCase{"light_guard", {"--light-guard"}, R::kPrevious, 0, kT, true},
        GoodCase{"jitter_radius", {"--jitter-radius", "2"}, R::kPrevious, 0, kT, false, 2},
        GoodCase{"jitter_radius_largest", {"--jitter-radius=10"}, R::kPrevious, 0, kT, false, 10},
        GoodCase{"jitter_radius_off", {"--jitter-radius", "0"}, R::kPrevious, 0, kT, false, 0},
        GoodCase{"shadow_ratio", {"--shadow-ratio", "0.3"}, R::kPrevious, 0, kT, false, 0, 0.3},
        GoodCase{"after_object_hold_back", {"--after-object", "hold-back"}, R::kPrevious, 0, kT,
                 false, 0, std::nullopt, AfterObject::kHoldBack},
        GoodCase{"after_object_restore", {"--after-object=restore"}, R::kPrevious, 0, kT, false},
        GoodCase{"hold_back_with_relearning", {"--after-object=hold-back", "--relearn-after", "3"},
                 R::kPrevious, 3, kT, false, 0, std::nullopt, AfterObject::kHoldBack},
        GoodCase{"blob_inside", {"--blob-inside", "0.3"}, R::kPrevious, 0, kT, false, 0,
                 std::nullopt, AfterObject::kRestore, 0.3},
        GoodCase{"blob_inside_whole", {"--blob-inside=1"}, R::kPrevious, 0, kT, false, 0,
                 std::nullopt, AfterObject::kRestore, 1.0},
        GoodCase{"blob_inside_short", {"--blob-inside", ".25"}, R::kPrevious, 0, kT, false, 0,
                 std::nullopt, AfterObject::kRestore, 0.25},
        GoodCase{"blob_inside_off", {"--blob-inside", "0"}, R::kPrevious, 0, kT, false},
        GoodCase{"min_blob", {"--min-blob", "40"}, R::kPrevious, 0, kT, false, 0, std::nullopt,
                 AfterObject::kRestore, 0, 40},
        GoodCase{"min_blob_off", {"--min-blob=0"}, R::kPrevious, 0, kT, false},
        GoodCase{"min_blob_largest", {"--min-blob", "100000000"}, R::kPrevious, 0, kT, false, 0,
                 std::nullopt, AfterObject::kRestore, 0, 100000000},
        GoodCase{"robust_every_blob", {"--robust", "--blob-inside", "0", "--min-blob", "0"},
                 R::kFirst, 20, 0.04, true, 1, 0.38, H, 0.0, 0},
        GoodCase{"blob_inside_then_robust", {"--blob-inside=0.6", "--robust"}, R::kFirst, 20,
                 0.04, true, 1, 0.38, H, 0.6, kS},
        GoodCase{"robust_then_min_blob", {"--robust", "--min-blob=5"}, R::kFirst, 20, 0.04, true,
                 1, 0.38, H, kB, 5},
        GoodCase{"robust", {"--robust"}, R::kFirst, 20, 0.04, true, 1, 0.38, H, kB, kS},
        GoodCase{"robust_then_option", {"--robust", "--reference", "background"},
                 R::kBackground, 20, 0.04, true, 1, 0.38, H, kB, kS},
        GoodCase{"option_then_robust", {"--contrast-threshold", "0.1", "--robust"}, R::kFirst,
                 20, 0.1, true, 1, 0.38, H, kB, kS},
        GoodCase{"robust_beside_two", {"--relearn-after=9", "--robust", "--reference=previous"},
                 R::kPrevious, 9, 0.04, true, 1, 0.38, H, kB, kS},
        GoodCase{"robust_without_jitter_guard", {"--robust", "--jitter-radius", "0"}, R::kFirst,
                 20, 0.04, true, 0, 0.38, H, kB, kS},
        GoodCase{"robust_other_shadow_ratio", {"--shadow-ratio=0.5", "--robust"}, R::kFirst, 20,
                 0.04, true, 1, 0.5, H, kB, kS},
        GoodCase{"robust_restoring", {"--robust", "--after-object", "restore"}, R::kFirst, 20,
                 0.04, true, 1, 0.38, AfterObject::kRestore, kB, kS},
        GoodCase{"robust_after_double_dash_is_a_photograph", {"--", "--robust"}, R::kPrevious, 0,
                 kT, false}),
    [](const testing::TestParamInfo<GoodCase>& info) { return info.param.label; });

// Builds the sentence from the settings themselves, so a changed value in applyRobustSettings
// fails here until the help text is changed with it.
TEST(RobustOption, HelpNamesTheSettingsItApplies) {
  SessionOptions robust;
  applyRobustSettings(robust);
  std::ostringstream expected;
  // The sentence below names --light-guard as a fixed word and reads the shadow ratio through the
  // optional, so both must be set before it is built.
  ASSERT_TRUE(robust.light_guard);
  ASSERT_TRUE(robust.shadow_ratio.has_value());
  // The numbers are written with the stream's default format, so the help has to spell them that
  // way too, 0.04 for instance and not 0.040.
  expected << "--reference " << referenceModeName(robust.reference) << ", --after-object "
           << afterObjectName(robust.after_object) << ", --relearn-after "
           << robust.relearn_after << ", --contrast-threshold " << robust.contrast_threshold
           << ", --light-guard, --jitter-radius " << robust.jitter_radius << ", --shadow-ratio "
           << *robust.shadow_ratio << ", --blob-inside " << robust.frame.blob_inside
           << " and --min-blob " << robust.frame.min_blob << ";";
  std::string help = usageText(Tool::kBatch);
  // Unwrapped: one space between words.
  std::string flat;
  // The help is wrapped and indented, and the sentence may break anywhere. A newline becomes a
  // space and a space after a space is dropped, so a break followed by an indent is a single space
  // in `flat`.
  for (char ch : help) {
    if (ch == '\n') ch = ' ';
    if (ch == ' ' && !flat.empty() && flat.back() == ' ') continue;
    flat += ch;
  }
  EXPECT_NE(flat.find(expected.str()), std::string::npos) << expected.str() << "\n" << help;
  EXPECT_NE(usageText(Tool::kInteractive).find("--robust"), std::string::npos);
}

// A command line that must be refused and a part of the message it must give. For most options one
// case holds the full wording, and the others only the rejected value in quotes.
struct BadCase {
  const char* label;
  std::vector<std::string> args;
  const char* message;
};
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.label; }

class BadModeOptions : public testing::TestWithParam<BadCase> {};

// One line, status 2, before any photograph: nothing on standard output and
// nothing in the working folder.
TEST_P(BadModeOptions, AreOneLineAndStatusTwoBeforeAnyPhotograph) {
  const BadCase& c = GetParam();
  for (Tool tool : {Tool::kBatch, Tool::kInteractive}) {
    std::vector<std::string> args = batchArgs(c.args);
    args[0] = toolName(tool);
    Options options;
    std::ostringstream out, err;
    // First the reading of the command line alone, for both tools.
    EXPECT_EQ(readCommandLine(tool, args, options, out, err), kExitUsage);
    EXPECT_EQ(out.str(), "");
    const std::string line = err.str();
    EXPECT_EQ(line.find(std::string(toolName(tool)) + ": "), 0u) << line;
    EXPECT_NE(line.find(c.message), std::string::npos) << line;
    // The first newline must be the last character, so the message is exactly one line and
    // properly ended.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  }
  const fs::path dir = apptest::makeTestDir();
  // Then the whole batch run, with a real folder and photographs that exist. Nothing but the bad
  // option is left to stop it, so a late check would show in the output or in the folder.
  std::vector<std::string> args = {"--workdir", dir.string()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  args.insert(args.begin(), toolName(Tool::kBatch));
  for (const char* name : {"scene0.jpg", "object.jpg"}) {
    args.push_back(apptest::fixture(name).string());
  }
  std::ostringstream out, err;
  EXPECT_EQ(runBatch(args, BatchStreams{out, err, false, false}), kExitUsage);
  EXPECT_EQ(out.str(), "");
  const std::string message = err.str();
  // Counted in full here, since this text comes from a complete run and not just from the parser.
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
  // No model and no result may have been written before the refusal.
  EXPECT_TRUE(fs::is_empty(dir));
}

// The command line is stricter than SessionOptions::Check in places: a relearning count of 0 means
// off in the settings but is refused here, where the range starts at 1. Spellings also differ by
// option, as 4e-2 is a valid contrast threshold while 2e-1 is refused for --blob-inside. A value
// with a leading minus, as in --shadow-ratio -0.3, is taken as the value and refused as such, not
// read as another option.
INSTANTIATE_TEST_SUITE_P(
    Options, BadModeOptions,
    testing::Values(
        BadCase{"reference_unknown", {"--reference", "last"},
                "--reference: expected previous, first or background, not 'last'"},
        BadCase{"reference_case", {"--reference=First"}, "not 'First'"},
        BadCase{"relearn_zero", {"--relearn-after", "0"},
                "--relearn-after: expected a whole number from 1 to 1000000, not '0'"},
        BadCase{"relearn_negative", {"--relearn-after=-3"}, "not '-3'"},
        BadCase{"relearn_word", {"--relearn-after", "never"}, "not 'never'"},
        BadCase{"relearn_too_large", {"--relearn-after", "1000001"}, "--relearn-after"},
        BadCase{"threshold_zero", {"--contrast-threshold", "0"},
                "--contrast-threshold: expected a number between 0 and 1 (exclusive), not '0'"},
        BadCase{"threshold_one", {"--contrast-threshold", "1"}, "not '1'"},
        BadCase{"threshold_above", {"--contrast-threshold", "1.5"}, "not '1.5'"},
        BadCase{"threshold_negative", {"--contrast-threshold=-0.1"}, "not '-0.1'"},
        BadCase{"threshold_nan", {"--contrast-threshold", "nan"}, "not 'nan'"},
        BadCase{"threshold_hex", {"--contrast-threshold", "0x0.1p0"}, "not '0x0.1p0'"},
        BadCase{"threshold_trailing", {"--contrast-threshold", "0.1x"}, "not '0.1x'"},
        BadCase{"threshold_padded", {"--contrast-threshold", " 0.1"}, "not ' 0.1'"},
        BadCase{"robust_with_value", {"--robust=yes"}, "--robust takes no value"},
        BadCase{"light_guard_with_value", {"--light-guard=1"}, "--light-guard takes no value"},
        BadCase{"jitter_radius_too_large", {"--jitter-radius", "11"},
                "--jitter-radius: expected a whole number from 0 to 10, not '11'"},
        BadCase{"jitter_radius_negative", {"--jitter-radius=-1"}, "not '-1'"},
        BadCase{"jitter_radius_fraction", {"--jitter-radius", "1.5"}, "not '1.5'"},
        BadCase{"jitter_radius_word", {"--jitter-radius", "one"}, "not 'one'"},
        BadCase{"shadow_ratio_zero", {"--shadow-ratio", "0"},
                "--shadow-ratio: expected a number between 0 and 1 (exclusive), not '0'"},
        BadCase{"shadow_ratio_one", {"--shadow-ratio=1"}, "not '1'"},
        BadCase{"shadow_ratio_nan", {"--shadow-ratio", "nan"}, "not 'nan'"},
        BadCase{"shadow_ratio_negative", {"--shadow-ratio", "-0.3"}, "not '-0.3'"},
        BadCase{"after_object_unknown", {"--after-object", "keep"},
                "--after-object: expected restore or hold-back, not 'keep'"},
        BadCase{"after_object_case", {"--after-object=Hold-Back"}, "not 'Hold-Back'"},
        BadCase{"after_object_empty", {"--after-object="}, "--after-object"},
        BadCase{"blob_inside_above_one", {"--blob-inside", "1.5"},
                "--blob-inside: expected a number from 0 to 1, not '1.5'"},
        BadCase{"blob_inside_negative", {"--blob-inside=-0.2"}, "not '-0.2'"},
        BadCase{"blob_inside_percent", {"--blob-inside", "20%"}, "not '20%'"},
        BadCase{"blob_inside_nan", {"--blob-inside", "nan"}, "not 'nan'"},
        BadCase{"blob_inside_empty", {"--blob-inside="}, "--blob-inside"},
        BadCase{"blob_inside_exponent", {"--blob-inside", "2e-1"}, "not '2e-1'"},
        BadCase{"min_blob_too_large", {"--min-blob", "100000001"},
                "--min-blob: expected a whole number from 0 to 100000000, not '100000001'"},
        BadCase{"min_blob_negative", {"--min-blob=-5"}, "not '-5'"},
        BadCase{"min_blob_fraction", {"--min-blob", "2.5"}, "not '2.5'"},
        BadCase{"min_blob_percent", {"--min-blob", "1%"}, "not '1%'"},
        BadCase{"min_blob_empty", {"--min-blob="}, "--min-blob"},
        BadCase{"robust_does_not_hide_a_bad_value", {"--robust", "--contrast-threshold", "2"},
                "--contrast-threshold"}),
    [](const testing::TestParamInfo<BadCase>& info) { return info.param.label; });

// ---------------------------------------------------------------------------
// The drift of the reference chain on a real still-camera sequence.

TEST(SharedSequence, TheFirstReferenceDoesNotDriftOnAStillCamera) {
  SKIP_WITHOUT_SHARED_DATA();
  const fs::path input =
      fs::path(testsupport::sharedData("sequences/cdnet-baseline-highway/input"));
  ASSERT_TRUE(fs::is_directory(input)) << input;
  std::vector<fs::path> frames;
  for (const auto& entry : fs::directory_iterator(input)) frames.push_back(entry.path());
  // The iterator gives the files in no fixed order, and the chain of references makes sense only
  // if the frames follow each other in time.
  std::sort(frames.begin(), frames.end());
  ASSERT_GE(frames.size(), 16u);
  // Sixteen frames give one initialising photograph and fifteen reports.
  frames.resize(16);
  // As the evaluation runs it: upscaled to the size the counting rectangle
  // is made for.
  auto shiftOf = [](const cv::Matx33d& h, cv::Size size) {
    double sum = 0;
    for (const cv::Point2d p : {cv::Point2d(0, 0), cv::Point2d(size.width - 1, 0),
                                cv::Point2d(size.width - 1, size.height - 1),
                                cv::Point2d(0, size.height - 1)}) {
      // The result is homogeneous, so x and y are divided by the third component before they are
      // compared with the corner.
      const cv::Vec3d q = h * cv::Vec3d(p.x, p.y, 1);
      sum += std::hypot(q[0] / q[2] - p.x, q[1] / q[2] - p.y);
    }
    return sum / 4;
  };
  // Index 0 is the run aligned to the previous photograph, index 1 the run aligned to the first.
  double lastShift[2] = {0, 0}, worstShift[2] = {0, 0};
  for (int pass = 0; pass < 2; ++pass) {
    const fs::path dir = apptest::makeTestDir();
    SessionOptions o;
    o.work_dir = dir.string();
    o.ransac_seed = 1u;
    o.wait_after_result = false;
    // The only setting that differs between the two runs. Seed, threshold and frames are the same,
    // so a difference in the shift comes from the reference.
    o.reference = pass == 0 ? ReferenceMode::kPrevious : ReferenceMode::kFirst;
    // At the default threshold these small frames give a few dozen
    // features and single estimates off by several pixels either way.
    o.contrast_threshold = 0.04;
    MemorySource source;
    for (const fs::path& frame : frames) {
      cv::Mat image = cv::imread(frame.string(), cv::IMREAD_COLOR);
      ASSERT_FALSE(image.empty()) << frame;
      // The size must be the one given to shiftOf below, whose corners would otherwise not be
      // those of the frames.
      cv::resize(image, image, cv::Size(800, 600), 0, 0, cv::INTER_CUBIC);
      source.Add(image, frame.filename().string());
    }
    apptest::ScriptedDisplay display;
    apptest::ScriptedConsole console;
    Reports reports;
    Session session(display, console, source, o);
    session.SetObserver(&reports);
    while (source.left() > 0) ASSERT_TRUE(session.ProcessCycle().ok);
    ASSERT_EQ(reports.reports.size(), 15u);
    ASSERT_TRUE(reports.reports.back().homography.has_value());
    // In the chain each frame is aligned to an already aligned one, so the last homography carries
    // the errors of all the steps before it.
    lastShift[pass] = shiftOf(*reports.reports.back().homography, cv::Size(800, 600));
    for (const CycleReport& r : reports.reports) {
      ASSERT_TRUE(r.homography.has_value()) << r.photo;
      // The worst of all frames, because the run against the first photograph has to stay close
      // throughout and not only at its end.
      worstShift[pass] = std::max(worstShift[pass], shiftOf(*r.homography, cv::Size(800, 600)));
    }
  }
  // Measured: the chain's error grows step by step to 3.3 px at the last
  // frame; against the first view no estimate is off by more than 0.7 px.
  EXPECT_GT(lastShift[0], 2.5);
  EXPECT_LT(worstShift[1], 1.0);
  EXPECT_GT(lastShift[0], 3 * lastShift[1]);
}

}  // namespace
