// Homographies recovered from features of real photographs: extraction,
// kd-tree matching with the alignment's ratio test, and RANSAC together.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "SIFT/kdtree.h"
#include "SIFT/sift.h"
#include "SIFT/xform.h"
#include "test_support.h"

namespace {

constexpr double kSigma = 1.6;
// The application's contrast threshold. On the 640 x 400 fixture it leaves
// about 50 features, bunched on the boats, too few and too close together to
// pin the perspective terms to a pixel at the far corners (the fit on exactly
// the right matches is off by up to 9 px there); Lowe's usual 0.04 spreads
// some 380 features over the whole frame.
constexpr double kAppContrastThreshold = 0.15;
constexpr double kDenseContrastThreshold = 0.04;
// Squared nearest-neighbour distance ratio below which a match is kept.
constexpr double kRatioSq = 0.64;
constexpr std::uint32_t kSeed = 20240601u;

cv::Point2d Apply(const cv::Matx33d& H, const cv::Point2d& p) {
  const cv::Vec3d q = H * cv::Vec3d(p.x, p.y, 1.0);
  return cv::Point2d(q[0] / q[2], q[1] / q[2]);
}

double MaxCornerError(const cv::Matx33d& estimate, const cv::Matx33d& truth, cv::Size size) {
  const double w = size.width - 1.0, h = size.height - 1.0;
  double worst = 0.0;
  for (const cv::Point2d c : {cv::Point2d(0, 0), cv::Point2d(w, 0), cv::Point2d(0, h),
                              cv::Point2d(w, h)}) {
    worst = std::max(worst, cv::norm(Apply(estimate, c) - Apply(truth, c)));
  }
  return worst;
}

struct Estimate {
  std::optional<cv::Matx33d> H;  // maps the new image onto the reference
  int new_count = 0;
  int ref_count = 0;
  int links = 0;
  int inliers = 0;
};

// Extracts both images, links the new image's features to reference
// features through the kd-tree and the ratio test, and runs RANSAC, as one
// alignment does.
Estimate EstimateAlignment(const cv::Mat& new_image, const cv::Mat& ref_image,
                           double contrast_threshold) {
  Estimate e;
  std::vector<Feature> new_features, ref_features;
  e.new_count = extract_features(new_image, new_features, kSigma, contrast_threshold);
  e.ref_count = extract_features(ref_image, ref_features, kSigma, contrast_threshold);
  const int count = std::min(e.new_count, e.ref_count);
  if (count <= 0) return e;
  KdTree tree = kdtree_build(new_features.data(), count);
  const std::vector<Neighbours> found = kdtree_nearest_all(tree.get(), ref_features.data(), count);
  for (int i = 0; i < count; ++i) {
    const Neighbours& nbrs = found[i];
    if (nbrs.count == 2 && nbrs.dist_sq[0] < kRatioSq * nbrs.dist_sq[1]) {
      nbrs.feature[0]->match = &ref_features[i];
    }
  }
  for (int i = 0; i < count; ++i) e.links += new_features[i].match != nullptr ? 1 : 0;
  RansacTrace trace;
  e.H = ransac_homography(new_features.data(), count, 0.01, 3.0, kSeed, &trace);
  e.inliers = trace.inliers;
  return e;
}

std::optional<cv::Matx33d> ReadMatrix(const std::string& path) {
  std::ifstream in(path);
  cv::Matx33d H;
  for (int i = 0; i < 9; ++i) {
    if (!(in >> H.val[i])) return std::nullopt;
  }
  return H * (1.0 / H(2, 2));
}

TEST(MatchRealFeatures, RecoversAKnownWarpOfAPhotograph) {
  const std::string path = std::string(SCENEWATCH_TEST_DATA) + "/match/eveningglow-640x400.jpg";
  const cv::Mat reference = cv::imread(path, cv::IMREAD_COLOR);
  ASSERT_FALSE(reference.empty()) << path;
  // Rotation by 4 degrees and scale 0.93 about the centre, a shift and a
  // slight perspective: what a hand-held second view of a scene looks like.
  const cv::Point2d centre(reference.cols / 2.0, reference.rows / 2.0);
  const double angle = 4.0 * CV_PI / 180.0, scale = 0.93;
  const cv::Matx33d to_centre(1, 0, -centre.x, 0, 1, -centre.y, 0, 0, 1);
  const cv::Matx33d similarity(scale * std::cos(angle), -scale * std::sin(angle), centre.x + 17.0,
                               scale * std::sin(angle), scale * std::cos(angle), centre.y - 11.0,
                               0, 0, 1);
  const cv::Matx33d perspective(1, 0, 0, 0, 1, 0, 4e-5, -3e-5, 1);
  const cv::Matx33d ref_to_new = perspective * similarity * to_centre;
  cv::Mat warped;
  cv::warpPerspective(reference, warped, ref_to_new, reference.size(), cv::INTER_CUBIC,
                      cv::BORDER_CONSTANT);

  const Estimate e = EstimateAlignment(warped, reference, kDenseContrastThreshold);
  std::printf("features %d (new) %d (reference), %d links, %d inliers\n", e.new_count,
              e.ref_count, e.links, e.inliers);
  ASSERT_TRUE(e.H) << "no homography from " << e.links << " links";
  const double error = MaxCornerError(*e.H, ref_to_new.inv(), warped.size());
  std::printf("largest corner error %.3f px\n", error);
  EXPECT_LT(error, 1.0);
  EXPECT_GE(e.inliers, 100);

  // The same features and seed give the same matrix again.
  const Estimate again = EstimateAlignment(warped, reference, kDenseContrastThreshold);
  ASSERT_TRUE(again.H);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(again.H->val[i], e.H->val[i]) << i;
  EXPECT_EQ(again.inliers, e.inliers);
}

TEST(MatchRealFeatures, OxfordPairsAgreeWithTheirGroundTruth) {
  // Real second views with measured homographies (img1 -> imgN), at the
  // application's own extraction settings. The ground truth itself is good
  // to about a pixel; the bound allows that and the fit's own error at the
  // far corners (1.8 px for graf and 0.8 px for boat when this was written).
  SKIP_WITHOUT_SHARED_DATA();
  const std::string root = testsupport::sharedData("homography");
  struct Pair {
    const char* set;
    const char* second;
    const char* truth;
  };
  const Pair pairs[] = {{"oxford-graf", "img2.png", "H1to2p"},
                        {"oxford-boat", "img2.png", "H1to2p"}};
  for (const Pair& pair : pairs) {
    const std::string folder = root + "/" + pair.set;
    const cv::Mat first = cv::imread(folder + "/img1.png", cv::IMREAD_COLOR);
    const cv::Mat second = cv::imread(folder + "/" + pair.second, cv::IMREAD_COLOR);
    const std::optional<cv::Matx33d> truth = ReadMatrix(folder + "/" + pair.truth);
    // With the folder there, a pair that does not load is a failure, never
    // a pair quietly left out.
    ASSERT_FALSE(first.empty()) << folder << "/img1.png";
    ASSERT_FALSE(second.empty()) << folder << "/" << pair.second;
    ASSERT_TRUE(truth) << folder << "/" << pair.truth;
    // img1 is the new image, so the estimate maps img1 onto img2 like H1to2p.
    const Estimate e = EstimateAlignment(first, second, kAppContrastThreshold);
    ASSERT_TRUE(e.H) << pair.set;
    const double error = MaxCornerError(*e.H, *truth, first.size());
    std::printf("%s: %d links, %d inliers, largest corner error %.3f px\n", pair.set, e.links,
                e.inliers, error);
    EXPECT_LT(error, 3.0) << pair.set;
  }
}

}  // namespace
