// Change detection and the mosaic: the 99 / 100 boundary, what counts, the
// outline, the quadrants, and the result images.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/detect.h"
#include "app_test_util.h"
#include "test_support.h"

namespace {

using apptest::ScriptedConsole;
using apptest::sameImage;

// Columns 80 to 719 and rows 80 to 519 count: the ends, 80 + 640 = 720 and 80 + 440 = 520, are
// exclusive.
const cv::Rect kCountRect(80, 80, 640, 440);

cv::Mat blankMask(cv::Size size = cv::Size(800, 600)) { return cv::Mat::zeros(size, CV_8UC1); }

// Runs the detection step on `mask` over black photographs and returns what
// it printed, with the area and decision.
struct Detection {
  std::string printed;
  DetectionResult result;
};
// The same black image serves as photograph and background, so the mask alone can drive the area,
// box and decision.
Detection detect(const cv::Mat& mask) {
  const cv::Mat photo = cv::Mat::zeros(mask.size(), CV_8UC3);
  // The mosaic is 1024 wide and 768 high, room for four quadrants of 512 x 384.
  cv::Mat disp = cv::Mat::zeros(768, 1024, CV_8UC3);
  ScriptedConsole console;
  Detection d;
  d.result = detectChange(photo, mask, photo, disp, kCountRect, console);
  d.printed = console.transcript;
  return d;
}

// A solid rectangle loses its four corner pixels to the 3 x 3 median (each
// has only 4 of 9 neighbours set); a rectangle already without its corners
// survives the median and the closing unchanged, so its area is exactly
// what is counted.
void drawCornerlessBlock(cv::Mat& mask, cv::Rect block) {
  // The block must lie inside the mask, or taking the sub-image throws.
  mask(block).setTo(255);
  // br() lies one past the last column and row, hence the minus one. A 4 x 4 block at (300, 300)
  // loses (300, 300), (303, 300), (300, 303) and (303, 303), leaving 12 pixels.
  for (const cv::Point corner : {block.tl(), cv::Point(block.x + block.width - 1, block.y),
                                 cv::Point(block.x, block.y + block.height - 1),
                                 block.br() - cv::Point(1, 1)}) {
    mask.at<uchar>(corner) = 0;
  }
}

TEST(DetectChange, AreaBoundaryNinetyNineAndHundred) {
  struct Case {
    // The closing dilates twice by 5 x 5, 4 pixels to each side, so it would bridge a gap of up to
    // 8 columns. Here columns 304 to 399 lie between the blocks.
    std::vector<cv::Rect> blocks;  // far enough apart not to be joined
    unsigned area;
    const char* printed;
  };
  // An area of 99 takes two blocks: one alone would need 99 + 4 = 103 pixels, a prime number, so
  // no block wider than one pixel fits.
  const Case cases[] = {
      // (4 * 4 - 4) + (7 * 13 - 4) = 12 + 87
      {{{300, 300, 4, 4}, {400, 300, 7, 13}}, 99, "Area: 99 pixels\n"},
      // 8 * 13 - 4
      {{{300, 300, 8, 13}}, 100, "Object detected!\nArea: 100 pixels\n"},
      {{{300, 300, 11, 11}}, 117, "Object detected!\nArea: 117 pixels\n"},
  };
  for (const Case& c : cases) {
    cv::Mat mask = blankMask();
    for (const cv::Rect& block : c.blocks) drawCornerlessBlock(mask, block);
    // The areas above are worked out on the drawn mask, so they hold only if post-processing
    // leaves it as it is.
    ASSERT_TRUE(sameImage(postProcessMask(mask), mask)) << "the crafted mask is not invariant";
    const Detection d = detect(mask);
    EXPECT_EQ(d.result.area, c.area);
    EXPECT_EQ(d.result.noObject, c.area < 100);
    EXPECT_EQ(d.printed, c.printed);
  }
  // A solid 10 x 10 block: 96 after the median, no object.
  cv::Mat solid = blankMask();
  // A count of the raw mask would give 100 and report an object; 96 shows that the processed mask
  // is counted.
  solid(cv::Rect(300, 300, 10, 10)).setTo(255);
  EXPECT_EQ(detect(solid).printed, "Area: 96 pixels\n");
}

TEST(DetectChange, WhatDoesNotCount) {
  struct Case {
    const char* label;
    cv::Rect block;
    unsigned area;
  };
  // The straddling block keeps columns 700 to 719 by 10 rows, 200 pixels, less its two left
  // corners: 198. Its right corners lie outside the rectangle anyway. The specks have at most 2 of
  // 9 neighbours set, too few for the median.
  const Case cases[] = {
      {"left margin, columns 0..79", {0, 0, 80, 600}, 0},
      {"top margin, rows 0..79", {0, 0, 800, 80}, 0},
      {"right of column 719", {720, 0, 80, 600}, 0},
      {"below row 519", {0, 520, 800, 80}, 0},
      {"isolated pixel", {400, 300, 1, 1}, 0},
      {"two-pixel speck", {400, 300, 2, 1}, 0},
      {"block straddling column 719, two corners inside", {700, 300, 40, 10}, 198},
      {"whole frame: the rectangle only", {0, 0, 800, 600}, 640 * 440},
  };
  for (const Case& c : cases) {
    cv::Mat mask = blankMask();
    mask(c.block).setTo(255);
    EXPECT_EQ(detect(mask).result.area, c.area) << c.label;
  }
}

TEST(DetectChange, BoxHoldsTheCountedPixelsOnly) {
  struct Case {
    const char* label;
    std::vector<cv::Rect> blocks;
    cv::Rect box;
  };
  // Losing its corners does not shrink a block's box, since the rest of each side still touches
  // it. The two blocks span columns 300 to 505 and rows 100 to 312, hence 206 x 213.
  const Case cases[] = {
      {"nothing changed: empty, the outline is not change", {}, cv::Rect()},
      {"one block, its corners lost to the median", {{300, 300, 8, 13}}, {300, 300, 8, 13}},
      {"two blocks apart", {{300, 300, 8, 13}, {500, 100, 6, 6}}, {300, 100, 206, 213}},
      {"clipped at column 719 and row 519", {{700, 500, 40, 40}}, {700, 500, 20, 20}},
      {"outside the rectangle only", {{0, 0, 60, 60}}, cv::Rect()},
  };
  for (const Case& c : cases) {
    cv::Mat mask = blankMask();
    for (const cv::Rect& block : c.blocks) mask(block).setTo(255);
    EXPECT_EQ(detect(mask).result.box, c.box) << c.label;
  }
}

TEST(DetectChange, ShadowValueCountsAsChanged) {
  // Any non-zero value counts, a shadow label as much as 255.
  cv::Mat mask = blankMask();
  drawCornerlessBlock(mask, {300, 300, 8, 13});
  // The mask selects its own non-zero pixels, so the block turns to 127 and the background stays
  // 0.
  mask.setTo(127, mask);
  EXPECT_EQ(detect(mask).result.area, 100u);
}

TEST(DetectChange, OutlineEndsAtWidthAndHeightAndIsDrawnAfterCounting) {
  const Detection d = detect(blankMask());
  // The outline lies partly inside the counted rectangle, so an area of 0 shows that it was not
  // yet drawn when the pixels were counted.
  EXPECT_EQ(d.result.area, 0u);
  const cv::Mat& post = d.result.fgImgPost;
  ASSERT_EQ(post.type(), CV_8UC1);
  // at() takes the row first. The outline runs from (80, 80) to column 640, row 440, the
  // rectangle's width and height used as coordinates; row 80 is therefore empty again at column
  // 700.
  EXPECT_EQ(post.at<uchar>(80, 80), 255);
  EXPECT_EQ(post.at<uchar>(440, 640), 255);
  EXPECT_EQ(post.at<uchar>(80, 640), 255);
  EXPECT_EQ(post.at<uchar>(260, 80), 255);
  EXPECT_EQ(post.at<uchar>(81, 81), 0);
  EXPECT_EQ(post.at<uchar>(519, 719), 0);
  EXPECT_EQ(post.at<uchar>(80, 700), 0);
  // Exactly the outline's pixels: 2 * 561 + 2 * 359 (corners counted once).
  EXPECT_EQ(cv::countNonZero(post), 2 * 561 + 2 * 359);
}

TEST(DetectChange, SmallFramesCountInTheClippedRectangle) {
  struct Case {
    cv::Size size;
    cv::Rect block;
    unsigned area;
  };
  // In a 320 x 240 frame the rectangle keeps columns 80 to 319 and rows 80 to 239, so 240 x 160.
  // The inner block loses its four corners; the full mask has no corners inside the rectangle to
  // lose.
  const Case cases[] = {
      {{320, 240}, {100, 100, 50, 50}, 2500 - 4},
      {{320, 240}, {0, 0, 320, 240}, 240 * 160},
      {{60, 50}, {0, 0, 60, 50}, 0},  // the rectangle lies outside the frame
      {{1, 1}, {0, 0, 1, 1}, 0},
  };
  for (const Case& c : cases) {
    cv::Mat mask = blankMask(c.size);
    mask(c.block).setTo(255);
    EXPECT_EQ(detect(mask).result.area, c.area) << c.size;
  }
  EXPECT_EQ(clippedCountRect(kCountRect, {320, 240}), cv::Rect(80, 80, 240, 160));
}

TEST(DetectChange, PostProcessingIsMedianThenClosing) {
  // A real mask with holes and specks: the result is the median followed by
  // a closing, not the reverse.
  cv::Mat mask = blankMask();
  cv::RNG rng(7);
  // The upper bounds are exclusive, so rows stay within 0 to 599 and columns within 0 to 799. The
  // fixed seed repeats the same specks on each run.
  for (int i = 0; i < 3000; ++i) mask.at<uchar>(rng.uniform(0, 600), rng.uniform(0, 800)) = 255;
  mask(cv::Rect(200, 200, 60, 40)).setTo(255);
  mask(cv::Rect(220, 210, 3, 3)).setTo(0);  // hole the closing fills
  cv::Mat median;
  cv::medianBlur(mask, median, 3);
  cv::Mat expected;
  // Two iterations of a 5 x 5 rectangle: dilate twice, erode twice.
  const cv::Mat rect5 = cv::getStructuringElement(cv::MORPH_RECT, {5, 5});
  cv::dilate(median, expected, rect5, {2, 2}, 2, cv::BORDER_REPLICATE);
  cv::erode(expected, expected, rect5, {2, 2}, 2, cv::BORDER_REPLICATE);
  EXPECT_TRUE(sameImage(postProcessMask(mask), expected));
  // Row 211, column 221 is the centre of the 3 x 3 hole. All nine pixels around it are 0, so the
  // median leaves it 0 and only the closing can set it.
  EXPECT_EQ(postProcessMask(mask).at<uchar>(211, 221), 255);
}

TEST(DetectChange, QuadrantsHoldTheirImagesWithTheirInterpolations) {
  cv::RNG rng(3);
  cv::Mat photo(600, 800, CV_8UC3), bg(600, 800, CV_8UC3), mask = blankMask();
  rng.fill(photo, cv::RNG::UNIFORM, 0, 256);
  rng.fill(bg, cv::RNG::UNIFORM, 0, 256);
  mask(cv::Rect(100, 100, 300, 200)).setTo(255);
  mask.at<uchar>(50, 50) = 255;
  cv::Mat disp = cv::Mat::zeros(768, 1024, CV_8UC3);
  ScriptedConsole console;
  const DetectionResult result = detectChange(photo, mask, bg, disp, kCountRect, console);

  auto expectQuadrant = [&](Quadrant q, const cv::Mat& image, int interpolation,
                            const char* label) {
    cv::Mat colour = image;
    // The mosaic has three channels, so a mask is spread to three before comparing. merge()
    // allocates a new image here because the type differs, which leaves the caller's mask
    // untouched.
    if (image.channels() == 1) cv::merge(std::vector<cv::Mat>{image, image, image}, colour);
    cv::Mat expected;
    cv::resize(colour, expected, {512, 384}, 0, 0, interpolation);
    EXPECT_TRUE(sameImage(disp(quadrantRect(q)), expected)) << label;
  };
  expectQuadrant(Quadrant::kTopLeft, photo, cv::INTER_LINEAR, "photograph, bilinear");
  // The expected image includes the outline, so the outline must be drawn before this quadrant is
  // filled.
  expectQuadrant(Quadrant::kTopRight, result.fgImgPost, cv::INTER_CUBIC, "processed, bicubic");
  expectQuadrant(Quadrant::kBottomLeft, bg, cv::INTER_NEAREST, "background, nearest");
  expectQuadrant(Quadrant::kBottomRight, mask, cv::INTER_NEAREST, "raw mask, nearest");
  // The raw quadrant still shows the speck that the processed one lost.
  EXPECT_EQ(result.fgImgPost.at<uchar>(50, 50), 0);
}

class ResultImagesTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = apptest::makeTestDir();
    cv::RNG rng(11);
    photo_.create(600, 800, CV_8UC3);
    rng.fill(photo_, cv::RNG::NORMAL, 128, 40);
    mask_ = blankMask();
    mask_(cv::Rect(10, 10, 100, 100)).setTo(255);
  }
  std::filesystem::path dir_;
  cv::Mat photo_, mask_;
};

TEST_F(ResultImagesTest, SameBytesAsImwriteOnAnyNumberOfThreads) {
  const std::filesystem::path reference = dir_ / "imwrite";
  std::filesystem::create_directories(reference);
  ASSERT_TRUE(cv::imwrite((reference / "p.png").string(), photo_));
  ASSERT_TRUE(cv::imwrite((reference / "m.png").string(), mask_));
  // Each thread count writes to a folder named after it and is compared with the same reference
  // files.
  for (int n : {1, testsupport::manyThreads()}) {
    ThreadCountGuard count(n);
    const std::filesystem::path out = dir_ / ("threads" + std::to_string(n));
    std::filesystem::create_directories(out);
    EXPECT_TRUE(writeResultImages(out.string(),
                                  {{"warp.png", photo_}, {"m.png", mask_}, {"newImg.png", photo_}})
                    .empty());
    const std::string png = apptest::readBytes(reference / "p.png");
    EXPECT_EQ(apptest::readBytes(out / "warp.png"), png) << n << " threads";
    EXPECT_EQ(apptest::readBytes(out / "newImg.png"), png) << n << " threads";
    EXPECT_EQ(apptest::readBytes(out / "m.png"), apptest::readBytes(reference / "m.png"))
        << n << " threads";
    // The mask is written as one channel, not spread to three.
    const cv::Mat written = cv::imread((out / "m.png").string(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(written.type(), CV_8UC1) << n << " threads";
    EXPECT_TRUE(apptest::sameImage(written, mask_)) << n << " threads";
  }
}

TEST_F(ResultImagesTest, UnwritableFileIsReportedAndTheOthersWritten) {
  // A folder in the way of a file: fails for root as well.
  std::filesystem::create_directories(dir_ / "fgmask.png");
  // The blocked file comes first, so the second one also shows that a failure does not end the
  // writing.
  const std::vector<std::string> failures =
      writeResultImages(dir_.string(), {{"fgmask.png", mask_}, {"bgImg.png", photo_}});
  ASSERT_EQ(failures.size(), 1u);
  // rfind() with position 0 matches only at the start, so this checks the prefix and leaves the
  // reason after it open.
  EXPECT_EQ(failures[0].rfind("'fgmask.png' not written: ", 0), 0u) << failures[0];
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "bgImg.png"));
}

}  // namespace
