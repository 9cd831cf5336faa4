// Tests of counting by blob (--blob-inside, --min-blob): which blobs of the
// processed mask are left out of the count, what the detection then counts
// and shows, and sessions on the application fixtures (tests/data/README.md):
// the wooden board mostly outside the counting rectangle, and a view with
// specks; on the shaking-camera traffic sequence of ../shared/data when it
// is there, the empty frames after the lorry.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/blob_rule.h"
#include "app/detect.h"
#include "app/session.h"
#include "app/work_frame.h"
#include "app_test_util.h"
#include "test_support.h"

namespace {

using apptest::colourFixture;
using apptest::MemorySource;

const cv::Size kFrame(800, 600);

CountRegion regionOf(const cv::Rect& rect, double blob_inside, const cv::Mat& mask = cv::Mat(),
                     unsigned min_blob = 0) {
  CountRegion region;
  region.frame = kFrame;
  region.rect = rect;
  region.mask = mask;
  region.blob_inside = blob_inside;
  region.min_blob = min_blob;
  return region;
}

// One blob of `blob` pixels against the rectangle (100, 100, 200, 100),
// under each least share.
TEST(UncountedBlobs, LeavesOutTheBlobsMostlyOutsideTheRegion) {
  const cv::Rect rect(100, 100, 200, 100);
  struct Case {
    const char* label;
    cv::Rect blob;
    double min_inside;
    bool left_out;
    unsigned min_blob = 0;
  };
  const Case cases[] = {
      // 10 of 40 columns inside: a share of 0.25.
      {"quarter_inside_below_half", {70, 120, 40, 20}, 0.5, true},
      {"quarter_inside_at_a_quarter", {70, 120, 40, 20}, 0.25, false},
      {"quarter_inside_below_a_third", {70, 120, 40, 20}, 0.3, true},
      {"quarter_inside_rule_off", {70, 120, 40, 20}, 0, false},
      {"wholly_inside_at_one", {150, 150, 20, 20}, 1.0, false},
      {"one_column_out_at_one", {99, 150, 20, 20}, 1.0, true},
      // Reaching in across a corner: 5 x 5 of 20 x 20 inside.
      {"corner", {85, 85, 20, 20}, 0.1, true},
      {"corner_low_share", {85, 85, 20, 20}, 0.05, false},
      // Wholly outside: not counted anyway, and not marked.
      {"outside", {400, 400, 20, 20}, 0.5, false},
      {"outside_speck", {400, 400, 2, 2}, 0, false, 30},
      // Specks: fewer pixels than the least size, inside or reaching in.
      {"speck_inside", {150, 150, 5, 5}, 0, true, 26},
      {"speck_at_the_size", {150, 150, 5, 5}, 0, false, 25},
      {"speck_size_one_is_off", {150, 150, 1, 1}, 0, false, 1},
      {"speck_reaching_in", {95, 150, 10, 2}, 0, true, 21},
      // Both rules: a blob must pass each.
      {"large_enough_but_outside", {70, 120, 40, 20}, 0.5, true, 100},
      {"inside_enough_but_small", {150, 150, 5, 5}, 0.5, true, 100},
      {"passes_both", {150, 150, 10, 10}, 0.5, false, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    cv::Mat mask = cv::Mat::zeros(kFrame, CV_8UC1);
    mask(c.blob).setTo(255);
    const cv::Mat out =
        uncountedBlobs(mask, regionOf(rect, c.min_inside, cv::Mat(), c.min_blob));
    if (!c.left_out) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(out.type(), CV_8UC1);
    // Exactly the blob's pixels, its part outside the region too.
    EXPECT_EQ(cv::countNonZero(out), c.blob.area());
    EXPECT_EQ(cv::countNonZero(out(c.blob)), c.blob.area());
  }
}

// Blobs are 8-connected and judged one by one: a diagonal chain is one
// blob, a separate blob inside stays counted, and the region's mask decides
// what is inside.
TEST(UncountedBlobs, JudgesEachEightConnectedBlobOnItsOwn) {
  const cv::Rect rect(100, 100, 200, 100);
  cv::Mat mask = cv::Mat::zeros(kFrame, CV_8UC1);
  // A 30 x 30 block outside, joined only through one diagonal step to a 3 x 3
  // block just inside the rectangle's corner: one blob, 9 of 909 inside.
  mask(cv::Rect(70, 70, 30, 30)).setTo(255);
  mask(cv::Rect(100, 100, 3, 3)).setTo(255);
  // A block wholly inside.
  mask(cv::Rect(200, 150, 10, 10)).setTo(255);
  const cv::Mat out = uncountedBlobs(mask, regionOf(rect, 0.5));
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(cv::countNonZero(out), 900 + 9);
  EXPECT_EQ(cv::countNonZero(out(cv::Rect(200, 150, 10, 10))), 0);

  // With a region mask that watches only the rectangle's right half, a blob
  // in the left half of the rectangle is outside the region.
  cv::Mat watched = cv::Mat::zeros(kFrame, CV_8UC1);
  watched(cv::Rect(200, 100, 100, 100)).setTo(255);
  cv::Mat straddling = cv::Mat::zeros(kFrame, CV_8UC1);
  straddling(cv::Rect(180, 120, 40, 10)).setTo(255);  // 20 of 40 columns watched
  EXPECT_FALSE(uncountedBlobs(straddling, regionOf(rect, 0.6, watched)).empty());
  EXPECT_TRUE(uncountedBlobs(straddling, regionOf(rect, 0.5, watched)).empty());
  // Without the mask the whole blob is inside the rectangle.
  EXPECT_TRUE(uncountedBlobs(straddling, regionOf(rect, 1.0)).empty());
}

TEST(UncountedBlobs, GivesNothingForMasksItCannotJudge) {
  const CountRegion region = regionOf(cv::Rect(100, 100, 200, 100), 0.5);
  cv::Mat blob = cv::Mat::zeros(kFrame, CV_8UC1);
  blob(cv::Rect(90, 90, 20, 20)).setTo(255);
  ASSERT_FALSE(uncountedBlobs(blob, region).empty());
  EXPECT_TRUE(uncountedBlobs(cv::Mat(), region).empty());
  cv::Mat wide;
  blob.convertTo(wide, CV_16U);
  EXPECT_TRUE(uncountedBlobs(wide, region).empty());
  // A region mask of another size than the processed mask.
  const CountRegion other =
      regionOf(cv::Rect(100, 100, 200, 100), 0.5, cv::Mat(300, 400, CV_8UC1, cv::Scalar(255)));
  EXPECT_TRUE(uncountedBlobs(blob, other).empty());
  // A region wholly outside the frame.
  EXPECT_TRUE(uncountedBlobs(blob, regionOf(cv::Rect(900, 700, 10, 10), 0.5)).empty());
}

// The detection counts only the blobs the rule keeps, boxes only them, and
// shows the others grey on the processed mask.
TEST(DetectChangeByBlob, CountsTheBlobsInsideAndShowsTheOthersGrey) {
  cv::Mat mask = cv::Mat::zeros(kFrame, CV_8UC1);
  // Mostly outside the rectangle (80, 80, 640, 440): 20 of its 100 rows inside.
  const cv::Rect passing(300, 0, 60, 100);
  mask(passing).setTo(255);
  // Wholly inside, 150 pixels: an object by itself.
  const cv::Rect inside(500, 300, 15, 10);
  mask(inside).setTo(255);
  // What the median and closing leave of each, the input of the rule.
  const cv::Mat processed = postProcessMask(mask);
  const int passing_all = cv::countNonZero(processed(passing));
  const int passing_in = cv::countNonZero(processed(passing & fixedCountRect()));
  const int inside_all = cv::countNonZero(processed(inside));
  ASSERT_GT(passing_in, 1000);
  ASSERT_LT(passing_in * 4, passing_all);
  ASSERT_GE(inside_all, 100);
  const cv::Mat photo = cv::Mat::zeros(kFrame, CV_8UC3);
  for (const double share : {0.0, 0.5}) {
    SCOPED_TRACE(share);
    CountRegion region = regionOf(fixedCountRect(), share);
    region.watched = fixedCountRect().area();
    cv::Mat disp = cv::Mat::zeros(768, 1024, CV_8UC3);
    apptest::ScriptedConsole console;
    const DetectionResult d = detectChange(photo, mask, photo, disp, region, console);
    EXPECT_EQ(d.area, static_cast<unsigned>(share > 0 ? inside_all : inside_all + passing_in));
    EXPECT_FALSE(d.noObject);
    EXPECT_EQ(d.box, share > 0 ? inside : cv::Rect(300, 80, 215, 230));
    // Grey but for the outline, which crosses the passing blob on row 80.
    const int grey = cv::countNonZero(d.fgImgPost(passing) == kUncountedBlob);
    EXPECT_EQ(grey, share > 0 ? passing_all - passing.width : 0);
    EXPECT_EQ(cv::countNonZero(d.fgImgPost(inside) == 255), inside_all);
  }
}

// The wooden board (120 x 90 at 330, 260 in object.jpg) in a session whose
// counting rectangle takes in only a strip of it: the strip is an object
// when every blob counts, and not when the board must lie mostly inside.
TEST(BlobInsideSession, TheBoardMostlyOutsideTheRectangleIsNoObject) {
  const cv::Mat scene0 = colourFixture("scene0.jpg");
  const cv::Mat scene1 = colourFixture("scene1.jpg");
  const cv::Mat object = colourFixture("object.jpg");
  struct Case {
    int rect_x;    // the rectangle's left edge; it reaches to the frame's right
    double share;  // --blob-inside
    bool object;
  };
  const Case cases[] = {
      {440, 0.0, true},    // 10 of the board's 120 columns inside
      {440, 0.15, false},
      {420, 0.15, true},   // 30 columns: a quarter of the board
      {420, 0.5, false},
      {320, 1.0, true},    // the whole board inside
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rect_x) + " " + std::to_string(c.share));
    const std::filesystem::path dir = apptest::makeTestDir();
    SessionOptions o;
    o.work_dir = dir.string();
    o.ransac_seed = 5u;
    o.wait_after_result = false;
    RectSpec rect;
    rect.unit = RectSpec::Unit::kPixels;
    rect.x = c.rect_x;
    rect.y = 0;
    rect.width = 800 - c.rect_x;
    rect.height = 600;
    o.frame.rect = rect;
    o.frame.blob_inside = c.share;
    MemorySource source;
    source.Add(scene0, "scene0");
    for (int i = 0; i < 5; ++i) source.Add(scene1, "scene1");
    source.Add(object, "object");
    apptest::ScriptedDisplay display;
    apptest::ScriptedConsole console;
    struct Last : CycleObserver {
      void OnCycle(const CycleReport& r, const CycleImages& images) override {
        report = r;
        mask = images.fgImgPost.clone();
      }
      CycleReport report;
      cv::Mat mask;
    } last;
    Session session(display, console, source, o);
    session.SetObserver(&last);
    while (source.left() > 0) ASSERT_TRUE(session.ProcessCycle().ok);
    EXPECT_EQ(last.report.object, c.object) << last.report.area;
    // The board is changed either way; left out, it is shown grey.
    const cv::Mat board = last.mask(cv::Rect(330, 260, 120, 90));
    const int grey = cv::countNonZero(board == kUncountedBlob);
    if (c.object) {
      EXPECT_EQ(grey, 0);
      EXPECT_GT(cv::countNonZero(board == 255), 120 * 90 / 2);
    } else {
      EXPECT_GT(grey, 120 * 90 / 2);
    }
  }
}

// A view of the empty scene with a camera's sensor noise (Gaussian,
// standard deviation 4.8 levels) leaves specks of a few pixels all over the
// frame that add up to an object when every blob counts; with --min-blob 30
// they do not, and the board on the next noisy view is still found.
TEST(MinBlobSession, SpecksOfNoiseAreNoObjectAndTheBoardStillIs) {
  const cv::Mat scene0 = colourFixture("scene0.jpg");
  const cv::Mat scene1 = colourFixture("scene1.jpg");
  const cv::Mat object = colourFixture("object.jpg");
  for (const unsigned min_blob : {0u, 30u}) {
    SCOPED_TRACE(min_blob);
    const std::filesystem::path dir = apptest::makeTestDir();
    SessionOptions o;
    o.work_dir = dir.string();
    o.ransac_seed = 5u;
    o.wait_after_result = false;
    o.frame.min_blob = min_blob;
    MemorySource source;
    source.Add(scene0, "scene0");
    for (int i = 0; i < 5; ++i) source.Add(scene1, "scene1");
    source.Add(apptest::noisy(scene1, 4.8, 7), "noisy scene");
    source.Add(apptest::noisy(object, 4.8, 8), "noisy board");
    apptest::ScriptedDisplay display;
    apptest::ScriptedConsole console;
    struct Reports : CycleObserver {
      void OnCycle(const CycleReport& r, const CycleImages& images) override {
        if (r.role != CycleRole::kProcessed) return;
        reports.push_back(r);
        masks.push_back(images.fgImgPost.clone());
      }
      std::vector<CycleReport> reports;
      std::vector<cv::Mat> masks;
    } seen;
    Session session(display, console, source, o);
    session.SetObserver(&seen);
    while (source.left() > 0) ASSERT_TRUE(session.ProcessCycle().ok);
    ASSERT_EQ(seen.reports.size(), 7u);
    const CycleReport& noisy = seen.reports[5];
    const CycleReport& board = seen.reports[6];
    EXPECT_EQ(noisy.object, min_blob == 0) << noisy.area;
    EXPECT_TRUE(board.object) << board.area;
    EXPECT_GT(board.area, 120u * 90u / 2);
    // The specks left out are grey; none is grey when every blob counts.
    const int grey = cv::countNonZero(seen.masks[5] == kUncountedBlob);
    if (min_blob == 0) {
      EXPECT_EQ(grey, 0);
    } else {
      EXPECT_GT(grey, 0);
    }
  }
}

// The traffic sequence (a shaking camera over a road) under --robust, as the
// evaluation runs it (frames upscaled to 800 x 600, RANSAC seed 1), up to
// the car entering at in000988. In the empty frames in000980 and in000981 a
// car leaving above the counting rectangle casts a black shadow into its
// top-left corner, one blob with the car, and the shaken edges leave specks:
// with the blob rule neither is counted, and the corner shows the shadow
// grey. The car leaving at in000978 (a quarter of its blob inside) and the
// car entering at in000988 (a fifth) are still objects.
TEST(BlobInsideSharedSequence, TheShadowOfACarOutsideTheRectangleIsNoObject) {
  SKIP_WITHOUT_SHARED_DATA();
  const std::filesystem::path input(
      testsupport::sharedData("sequences/cdnet-cameraJitter-traffic-part1/input"));
  ASSERT_TRUE(std::filesystem::is_directory(input)) << input;
  std::vector<std::filesystem::path> frames;
  for (const auto& entry : std::filesystem::directory_iterator(input)) {
    if (entry.path().filename().string() <= "in000988.jpg") frames.push_back(entry.path());
  }
  std::sort(frames.begin(), frames.end());
  ASSERT_EQ(frames.size(), 39u);
  const std::filesystem::path dir = apptest::makeTestDir();
  SessionOptions o;
  applyRobustSettings(o);
  ASSERT_GT(o.frame.blob_inside, 0);
  o.work_dir = dir.string();
  o.ransac_seed = 1u;
  o.wait_after_result = false;
  MemorySource source;
  for (const std::filesystem::path& frame : frames) {
    cv::Mat image = cv::imread(frame.string(), cv::IMREAD_COLOR);
    ASSERT_FALSE(image.empty()) << frame;
    cv::resize(image, image, cv::Size(800, 600), 0, 0, cv::INTER_CUBIC);
    source.Add(image, frame.stem().string());
  }
  struct Seen : CycleObserver {
    void OnCycle(const CycleReport& r, const CycleImages& images) override {
      if (r.role != CycleRole::kProcessed) return;
      object[r.photo] = r.object;
      area[r.photo] = r.area;
      const cv::Mat corner = images.fgImgPost(cv::Rect(80, 80, 140, 40));
      grey_in_corner[r.photo] = cv::countNonZero(corner == kUncountedBlob);
    }
    std::map<std::string, bool> object;
    std::map<std::string, unsigned> area;
    std::map<std::string, int> grey_in_corner;
  } seen;
  apptest::ScriptedDisplay display;
  apptest::ScriptedConsole console;
  Session session(display, console, source, o);
  session.SetObserver(&seen);
  while (source.left() > 0) ASSERT_TRUE(session.ProcessCycle().ok);
  ASSERT_EQ(seen.object.size(), 38u);
  // Measured with seeds 1 to 3: 0 and 34 to 39 pixels counted, against 1943
  // and 657 without the rule.
  for (const char* empty : {"in000980", "in000981"}) {
    SCOPED_TRACE(empty);
    EXPECT_FALSE(seen.object[empty]) << seen.area[empty];
    EXPECT_GT(seen.grey_in_corner[empty], 300);
  }
  for (const char* car : {"in000978", "in000988"}) {
    SCOPED_TRACE(car);
    EXPECT_TRUE(seen.object[car]);
    EXPECT_GT(seen.area[car], 3000u);
  }
}

}  // namespace
