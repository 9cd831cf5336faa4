// The alignment step: the ratio test and the link rules of matchFeatures,
// the printed matrix, the transparent bicubic warp on a real photograph, the
// case without a homography, and one thread against all.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "SIFT/kdtree.h"
#include "SIFT/utils.h"
#include "app/align.h"
#include "app_test_util.h"
#include "test_support.h"

namespace {

using apptest::ScriptedConsole;

// A feature whose descriptor is zero except for the listed leading values.
Feature featureWith(std::vector<double> leading, double x = 0, double y = 0) {
  Feature f;
  f.x = x;
  f.y = y;
  f.point = cv::Point2d(x, y);
  f.scale = 1;
  f.descriptor_length = FEATURE_MAX_D;
  for (std::size_t i = 0; i < leading.size(); ++i) f.descriptor[i] = leading[i];
  return f;
}

// Collects the feature code's diagnostics for the life of the object.
class DiagnosticCapture {
 public:
  DiagnosticCapture() {
    previous_ = set_diagnostic_sink([this](const std::string& text) { text_ += text; });
  }
  ~DiagnosticCapture() { set_diagnostic_sink(previous_); }
  const std::string& text() const { return text_; }

 private:
  DiagnosticSink previous_;
  std::string text_;
};

TEST(MatchFeatures, RatioTestIsStrict) {
  struct Case {
    std::vector<double> nearest;  // squared distance from the zero query
    std::vector<double> second;
    bool linked;
  };
  const Case cases[] = {
      {{8}, {10}, false},          // 64 is not less than 0.64 * 100
      {{7, 3, 2, 1}, {10}, true},  // 63 < 64
      {{10}, {0, 10}, false},      // equally distant neighbours
      {{1}, {2}, true},            // 1 < 0.64 * 4
  };
  for (const Case& c : cases) {
    std::vector<Feature> tree = {featureWith(c.nearest), featureWith(c.second)};
    std::vector<Feature> queries = {featureWith({})};
    KdTree root = kdtree_build(tree.data(), 2);
    ASSERT_TRUE(root);
    matchFeatures(1, queries, root.get());
    int links = 0;
    for (const Feature& f : tree) {
      if (f.match) {
        ++links;
        EXPECT_EQ(f.match, &queries[0]);
        EXPECT_DOUBLE_EQ(f.descriptor[0], c.nearest[0]);
      }
    }
    EXPECT_EQ(links, c.linked ? 1 : 0) << "d0 from " << c.nearest[0];
  }
}

TEST(MatchFeatures, LastQueryInArrayOrderKeepsTheLink) {
  std::vector<Feature> tree = {featureWith({100}), featureWith({0, 100})};
  std::vector<Feature> queries = {featureWith({99}), featureWith({101}), featureWith({98})};
  KdTree root = kdtree_build(tree.data(), 2);
  matchFeatures(3, queries, root.get());
  const Feature& target = tree[0].descriptor[0] == 100 ? tree[0] : tree[1];
  EXPECT_EQ(target.match, &queries[2]);
}

TEST(AlignImage, OnlyTheFirstCountFeaturesTakePart) {
  // 500 new and 300 reference features; count 300. New features 300..499
  // are copies of the descriptors of 0..199, perfect matches of queries
  // 0..199, but take no part: their links stay as they were, and the queries
  // link to the features of the first 300. (Were they in the tree, a query
  // would find two equally near neighbours and fail the ratio test.)
  std::vector<Feature> newFeatures, refFeatures;
  for (int i = 0; i < 300; ++i) {
    newFeatures.push_back(featureWith({double(i % 17) * 30, double(i / 17) * 30}, i, 2 * i));
  }
  for (int i = 0; i < 200; ++i) {
    newFeatures.push_back(featureWith({double(i % 17) * 30, double(i / 17) * 30}, 1000 + i, i));
  }
  for (int i = 0; i < 300; ++i) {
    refFeatures.push_back(featureWith({double(i % 17) * 30, double(i / 17) * 30}, i + 5, 2 * i));
  }
  Feature sentinel;
  for (int i = 300; i < 500; ++i) newFeatures[i].match = &sentinel;
  const cv::Mat photo(64, 64, CV_8UC3, cv::Scalar::all(40));
  cv::Mat aligned = photo.clone();
  ScriptedConsole console;
  DiagnosticCapture diagnostics;
  alignImage(300, newFeatures, refFeatures, photo, aligned, console, 1u);
  int linked = 0;
  for (int i = 0; i < 300; ++i) {
    if (newFeatures[i].match) {
      ++linked;
      const Feature* m = newFeatures[i].match;
      EXPECT_GE(m, refFeatures.data());
      EXPECT_LT(m, refFeatures.data() + 300);
      EXPECT_EQ(m->descriptor[0], newFeatures[i].descriptor[0]);
      EXPECT_EQ(m->descriptor[1], newFeatures[i].descriptor[1]);
    }
  }
  EXPECT_EQ(linked, 300);
  for (int i = 300; i < 500; ++i) EXPECT_EQ(newFeatures[i].match, &sentinel) << i;
}

TEST(AlignImage, PrintedElementsAreTruncatedTowardZero) {
  const std::pair<double, int> cases[] = {
      {0.9999, 0}, {-2.7, -2}, {12.6, 12}, {-0.5, 0}, {1e12, 2147483647}, {-1e12, -2147483648},
  };
  for (const auto& [value, printed] : cases) EXPECT_EQ(truncateForPrint(value), printed) << value;
  EXPECT_TRUE(isUsableHomography(cv::Matx33d::eye()));
  EXPECT_FALSE(isUsableHomography(cv::Matx33d(1, 2, 3, 2, 4, 6, 0, 0, 1)));  // singular
  EXPECT_FALSE(isUsableHomography(cv::Matx33d(NAN, 0, 0, 0, 1, 0, 0, 0, 1)));
}

class AlignPhotoTest : public testing::Test {
 protected:
  void SetUp() override {
    reference_ = cv::imread(apptest::fixture("scene0.jpg").string(), cv::IMREAD_COLOR);
    shifted_ = cv::imread(apptest::fixture("shifted.jpg").string(), cv::IMREAD_COLOR);
    ASSERT_FALSE(reference_.empty());
    ASSERT_FALSE(shifted_.empty());
  }
  struct Run {
    AlignmentResult result;
    cv::Mat aligned;
    std::string printed;
    std::vector<Feature> newFeatures;
  };
  Run align() {
    Run run;
    std::vector<Feature> refFeatures;
    const int numNew = extract_features(shifted_, run.newFeatures, 1.6, 0.15);
    const int numRef = extract_features(reference_, refFeatures, 1.6, 0.15);
    run.aligned = shifted_.clone();
    ScriptedConsole console;
    run.result = alignImage(std::min(numNew, numRef), run.newFeatures, refFeatures, shifted_,
                            run.aligned, console, 42u);
    run.printed = console.transcript;
    for (Feature& f : run.newFeatures) f.match = nullptr;  // refFeatures dies here
    return run;
  }
  cv::Mat reference_, shifted_;
};

TEST_F(AlignPhotoTest, ShiftedSceneIsAlignedAndItsUncoveredStripKeepsThePhotograph) {
  const Run run = align();
  ASSERT_TRUE(run.result.homography);
  ASSERT_TRUE(run.result.matched);
  EXPECT_GE(*run.result.matched, 20);
  // Judged by transfer error: the scene moved 20 pixels to the right, so
  // H maps (x, y) to (x - 20, y).
  const cv::Matx33d& h = *run.result.homography;
  for (const cv::Point2d p : {cv::Point2d(0, 0), cv::Point2d(799, 0), cv::Point2d(0, 599),
                              cv::Point2d(799, 599), cv::Point2d(400, 300)}) {
    const cv::Vec3d q = h * cv::Vec3d(p.x, p.y, 1);
    EXPECT_NEAR(q[0] / q[2], p.x - 20, 0.5) << p;
    EXPECT_NEAR(q[1] / q[2], p.y, 0.5) << p;
  }
  // The printed block: count, then the transpose of H truncated.
  std::string expected = std::to_string(*run.result.matched) + " points matched\n" +
                         "transformation matrix:\n";
  for (int c = 0; c < 3; ++c) {
    for (int r = 0; r < 3; ++r) {
      expected += std::to_string(static_cast<int>(std::trunc(h(r, c)))) + " ";
    }
    expected += "\n";
  }
  EXPECT_EQ(run.printed, expected);
  // Columns 0..777 now show the reference's view (up to JPEG noise)...
  cv::Mat diff;
  cv::absdiff(run.aligned(cv::Rect(2, 2, 776, 596)), reference_(cv::Rect(2, 2, 776, 596)), diff);
  EXPECT_LT(cv::mean(diff)[0], 6.0);
  // ...and the strip whose source lies outside the photograph is the
  // unaligned photograph itself, byte for byte, not a fill colour.
  EXPECT_TRUE(apptest::sameImage(run.aligned(cv::Rect(782, 0, 18, 600)),
                                 shifted_(cv::Rect(782, 0, 18, 600))));
}

TEST_F(AlignPhotoTest, OneThreadAndAllThreadsGiveTheSameAlignment) {
  const Run serial = [&] {
    ThreadCountGuard one(1);
    return align();
  }();
  const Run parallel = [&] {
    ThreadCountGuard many(testsupport::manyThreads());
    return align();
  }();
  ASSERT_TRUE(serial.result.homography);
  ASSERT_TRUE(parallel.result.homography);
  // Bit-identical, not near: the queries run in parallel but the links are
  // set in query order, and the warp computes each pixel on its own.
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(serial.result.homography->val[i], parallel.result.homography->val[i]) << i;
  }
  EXPECT_EQ(serial.result.matched, parallel.result.matched);
  EXPECT_EQ(serial.printed, parallel.printed);
  EXPECT_TRUE(apptest::sameImage(serial.aligned, parallel.aligned));
}

TEST(AlignImage, WithoutHomographyTheCopyStaysAndOneLineSaysSo) {
  const cv::Mat flat(120, 160, CV_8UC3, cv::Scalar(30, 60, 90));
  std::vector<Feature> none;
  cv::Mat aligned = flat.clone();
  ScriptedConsole console;
  DiagnosticCapture diagnostics;
  const AlignmentResult result = alignImage(0, none, none, flat, aligned, console);
  EXPECT_FALSE(result.homography);
  EXPECT_FALSE(result.matched);
  EXPECT_EQ(console.transcript, kNotAlignedLine);
  EXPECT_TRUE(apptest::sameImage(aligned, flat));
  // The kd-tree and RANSAC say why on the error stream.
  EXPECT_NE(diagnostics.text().find("Warning: "), std::string::npos);
}

TEST(AlignImage, ThreeMatchesAreNotEnough) {
  std::vector<Feature> newFeatures, refFeatures;
  for (int i = 0; i < 3; ++i) {
    newFeatures.push_back(featureWith({double(100 * i + 50)}, 10 * i, 5));
    refFeatures.push_back(featureWith({double(100 * i + 50)}, 10 * i + 1, 5));
  }
  const cv::Mat photo(40, 40, CV_8UC3, cv::Scalar::all(9));
  cv::Mat aligned = photo.clone();
  ScriptedConsole console;
  DiagnosticCapture diagnostics;
  const AlignmentResult result = alignImage(3, newFeatures, refFeatures, photo, aligned, console);
  EXPECT_FALSE(result.matched);
  EXPECT_EQ(console.transcript, kNotAlignedLine);
  EXPECT_NE(diagnostics.text().find("not enough matches"), std::string::npos)
      << diagnostics.text();
}

}  // namespace
