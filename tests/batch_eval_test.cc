// Tests of the evaluation's measures (bench/eval/eval_metrics.h): the figures
// of `make eval` are only as good as the direction of the ground truth, the
// handling of the mask labels and the corner error behind them.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "bench/eval/eval_metrics.h"
#include "test_dir.h"

namespace fs = std::filesystem;

namespace {

fs::path MakeTestDir() { return freshTestDir("batch_eval_test_dirs"); }

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

void WriteImage(const fs::path& path) {
  ASSERT_TRUE(cv::imwrite(path.string(), cv::Mat(8, 8, CV_8UC3, cv::Scalar(9, 9, 9))));
}

TEST(EvalCornerError, IsTheDistanceOfTheMappedCorners) {
  const cv::Size size(101, 51);
  const cv::Matx33d truth(1.1, 0.02, 5, -0.01, 0.95, -3, 1e-4, -2e-4, 1);
  const CornerError same = CornerTransferError(truth, truth, size);
  EXPECT_EQ(same.mean, 0.0);
  EXPECT_EQ(same.worst, 0.0);

  // An estimate off by a translation of (3, 4) after the true map is 5 px
  // off at every corner.
  const cv::Matx33d shifted = cv::Matx33d(1, 0, 3, 0, 1, 4, 0, 0, 1) * truth;
  const CornerError off = CornerTransferError(shifted, truth, size);
  EXPECT_NEAR(off.mean, 5.0, 1e-9);
  EXPECT_NEAR(off.worst, 5.0, 1e-9);

  // Off at one corner only: a scale about (0, 0) moves the far corner most.
  const cv::Matx33d scaled(1.01, 0, 0, 0, 1.01, 0, 0, 0, 1);
  const CornerError scale = CornerTransferError(scaled, cv::Matx33d::eye(), size);
  EXPECT_NEAR(scale.worst, 0.01 * std::hypot(100.0, 50.0), 1e-9);
  EXPECT_NEAR(scale.mean, 0.01 * (0 + 100 + std::hypot(100.0, 50.0) + 50) / 4, 1e-9);
  EXPECT_NEAR(MeanCornerShift(scaled, size), scale.mean, 1e-12);
}

TEST(EvalHomographyFile, ReadsPublishedFormsAndNormalises) {
  const fs::path dir = MakeTestDir();
  struct Case {
    const char* text;
    bool readable;
  } cases[] = {
      {"   8.7976964e-01   3.1245438e-01  -3.9430589e+01  \n"
       "  -1.8389418e-01   9.3847198e-01   1.5315784e+02 \n"
       "   1.9641425e-04  -1.6015275e-05   1.0000000e+00\n",
       true},
      // Not normalised: everything is divided by the last element.
      {"0.584 0 5.84\n0 0.584 -1.168\n0 0 0.584\n", true},
      {"1 0 0 0 1 0 0 0\n", false},   // eight numbers
      {"1 0 0 0 1 0 0 0 0\n", false}, // last element 0
      {"1 0 0 0 1 0 0 0 x\n", false},
  };
  for (const Case& c : cases) {
    WriteText(dir / "H", c.text);
    const std::optional<cv::Matx33d> h = ReadHomographyFile(dir / "H");
    ASSERT_EQ(h.has_value(), c.readable) << c.text;
    if (!h) continue;
    EXPECT_EQ((*h)(2, 2), 1.0) << c.text;
  }
  WriteText(dir / "H", "0.584 0 5.84\n0 0.584 -1.168\n0 0 0.584\n");
  const cv::Matx33d h = *ReadHomographyFile(dir / "H");
  EXPECT_NEAR(h(0, 0), 1.0, 1e-15);
  EXPECT_NEAR(h(0, 2), 10.0, 1e-12);
  EXPECT_NEAR(h(1, 2), -2.0, 1e-12);
}

// The tool maps the new image to the reference: Oxford files (img1 to imgN)
// must be inverted, homogr files (B to A) not.
TEST(EvalImagePairs, GroundTruthMapsTheAlignedImageToTheReference) {
  const fs::path oxford = MakeTestDir() / "oxford";
  fs::create_directories(oxford);
  WriteImage(oxford / "img1.png");
  WriteImage(oxford / "img2.png");
  WriteImage(oxford / "img3.png");  // no H1to3p: not a pair
  WriteText(oxford / "H1to2p", "1 0 10\n0 1 0\n0 0 1\n");  // img2 is img1 moved 10 px right
  const std::vector<ImagePair> pairs = LoadImagePairs(oxford);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].label, "img1-img2");
  EXPECT_EQ(fs::path(pairs[0].reference).filename(), "img1.png");
  EXPECT_EQ(fs::path(pairs[0].other).filename(), "img2.png");
  const cv::Point2d in_reference = ProjectPoint(pairs[0].truth, {15, 5});
  EXPECT_NEAR(in_reference.x, 5.0, 1e-12);
  EXPECT_NEAR(in_reference.y, 5.0, 1e-12);

  const fs::path homogr = oxford.parent_path() / "homogr";
  fs::create_directories(homogr);
  WriteImage(homogr / "adamA.png");
  WriteImage(homogr / "adamB.jpg");
  // Its name ends with an A, but it is not an image.
  WriteText(homogr / "H_BtoA.txt", "1 0 -7\n0 1 2\n0 0 1\n");
  const std::vector<ImagePair> ab = LoadImagePairs(homogr);
  ASSERT_EQ(ab.size(), 1u);
  EXPECT_EQ(fs::path(ab[0].reference).filename(), "adamA.png");
  EXPECT_EQ(fs::path(ab[0].other).filename(), "adamB.jpg");
  const cv::Point2d in_a = ProjectPoint(ab[0].truth, {10, 10});
  EXPECT_NEAR(in_a.x, 3.0, 1e-12);
  EXPECT_NEAR(in_a.y, 12.0, 1e-12);
}

TEST(EvalMaskScore, CountsOnlyKnownPixelsInsideTheRectangle) {
  // One row per label, five columns; the processed mask is set in columns
  // 0..2 of every row. The rectangle leaves out column 4.
  const unsigned char labels[] = {kLabelMoving, kLabelStatic, kLabelShadow, kLabelUnknown,
                                  kLabelOutsideRoi, kLabelMoving};
  cv::Mat truth(6, 5, CV_8UC1), processed(6, 5, CV_8UC1, cv::Scalar(0));
  for (int y = 0; y < 6; ++y) truth.row(y).setTo(labels[y]);
  processed.colRange(0, 3).setTo(255);
  cv::Mat roi(6, 5, CV_8UC1, cv::Scalar(255));
  roi.row(5).setTo(0);  // the second moving row lies outside the region
  const cv::Rect rect(0, 0, 4, 6);

  const MaskScore with_roi = ScoreMask(truth, roi, processed, rect);
  EXPECT_EQ(with_roi.truth_pixels, 8);  // both moving rows, 4 columns each
  EXPECT_EQ(with_roi.tp_pixels, 3);     // row 0, columns 0..2
  EXPECT_EQ(with_roi.fn_pixels, 1);     // row 0, column 3
  EXPECT_EQ(with_roi.fp_pixels, 6);     // static and shadow rows, columns 0..2

  const MaskScore whole = ScoreMask(truth, cv::Mat(), processed, rect);
  EXPECT_EQ(whole.tp_pixels, 6);
  EXPECT_EQ(whole.fn_pixels, 2);
  EXPECT_EQ(whole.fp_pixels, 6);
}

TEST(EvalTruth, FollowsTheFrameIntoTheReferenceFrame) {
  // A 4 x 3 mask with one moving pixel at (1, 1), upscaled x2, then warped by
  // a shift of 2 px to the right, as the frame was.
  cv::Mat truth(3, 4, CV_8UC1, cv::Scalar(kLabelStatic));
  truth.at<unsigned char>(1, 1) = kLabelMoving;
  cv::Mat roi(3, 4, CV_8UC1, cv::Scalar(255));
  TruthInReferenceFrame(truth, roi, cv::Size(8, 6), cv::Matx33d(1, 0, 2, 0, 1, 0, 0, 0, 1));
  ASSERT_EQ(truth.size(), cv::Size(8, 6));
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 8; ++x) {
      unsigned char expected = kLabelStatic;
      if (x < 2) expected = kLabelUnknown;  // brought in from outside the frame
      if (x >= 4 && x <= 5 && y >= 2 && y <= 3) expected = kLabelMoving;
      EXPECT_EQ(truth.at<unsigned char>(y, x), expected) << "at " << x << "," << y;
      EXPECT_EQ(roi.at<unsigned char>(y, x), x < 2 ? 0 : 255) << "at " << x << "," << y;
    }
  }
  // Without a homography the mask is only upscaled.
  cv::Mat plain(3, 4, CV_8UC1, cv::Scalar(kLabelShadow)), no_roi;
  TruthInReferenceFrame(plain, no_roi, cv::Size(8, 6), std::nullopt);
  EXPECT_EQ(cv::countNonZero(plain != kLabelShadow), 0);
  EXPECT_TRUE(no_roi.empty());
}

}  // namespace
