// Tests of the working frame (app/work_frame.h): the working size of a
// photograph, the interpolation of the resize, the counting rectangle in
// pixels and percent, the mask, the threshold, the outline that traces the
// counted region, and the box carried back into the photograph's pixels.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "app/work_frame.h"

namespace {

// ---------------------------------------------------------------------------
// Working size.

struct SizeCase {
  const char* label;
  WorkSize work;
  cv::Size photo;
  cv::Size expected;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.label; }

class WorkSizeOf : public ::testing::TestWithParam<SizeCase> {};

TEST_P(WorkSizeOf, GivesTheWorkingSize) {
  const SizeCase& c = GetParam();
  EXPECT_EQ(c.work.of(c.photo), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, WorkSizeOf,
    ::testing::Values(
        SizeCase{"none_keeps_the_photograph", WorkSize{}, {4000, 3000}, {4000, 3000}},
        SizeCase{"exact_ignores_the_aspect", WorkSize{640, 640, 0}, {4000, 3000}, {640, 640}},
        SizeCase{"longer_side_landscape", WorkSize{0, 0, 1000}, {4000, 3000}, {1000, 750}},
        SizeCase{"longer_side_portrait", WorkSize{0, 0, 1000}, {3000, 4000}, {750, 1000}},
        SizeCase{"longer_side_rounds_to_nearest", WorkSize{0, 0, 1024}, {4000, 2250},
                 {1024, 576}},
        SizeCase{"longer_side_rounds_up_at_half", WorkSize{0, 0, 3}, {4, 2}, {3, 2}},
        SizeCase{"longer_side_enlarges", WorkSize{0, 0, 1600}, {800, 600}, {1600, 1200}},
        SizeCase{"thin_photograph_keeps_one_pixel", WorkSize{0, 0, 100}, {10000, 10},
                 {100, 1}},
        SizeCase{"square", WorkSize{0, 0, 500}, {900, 900}, {500, 500}}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return info.param.label; });

// Shrinking averages (area), enlarging is bicubic; the same size is the
// same matrix, not a copy.
TEST(ResizeToWorkSize, AreaWhenShrinkingBicubicWhenEnlarging) {
  cv::Mat photo(60, 80, CV_8UC3);
  cv::randu(photo, 0, 256);
  struct Case {
    cv::Size size;
    int interpolation;
  };
  for (const Case& c : {Case{{40, 30}, cv::INTER_AREA}, Case{{30, 30}, cv::INTER_AREA},
                        Case{{160, 120}, cv::INTER_CUBIC}, Case{{100, 50}, cv::INTER_CUBIC}}) {
    cv::Mat expected;
    cv::resize(photo, expected, c.size, 0, 0, c.interpolation);
    const cv::Mat resized = resizeToWorkSize(photo, c.size);
    ASSERT_EQ(resized.size(), c.size);
    EXPECT_EQ(cv::norm(resized, expected, cv::NORM_INF), 0) << c.size;
    // And not by the other interpolation (the photograph is noise, so the
    // two differ).
    cv::Mat other;
    cv::resize(photo, other, c.size, 0, 0,
               c.interpolation == cv::INTER_AREA ? cv::INTER_CUBIC : cv::INTER_AREA);
    EXPECT_GT(cv::norm(resized, other, cv::NORM_INF), 0) << c.size;
  }
  EXPECT_EQ(resizeToWorkSize(photo, photo.size()).data, photo.data);
}

// ---------------------------------------------------------------------------
// The counting rectangle.

struct RectCase {
  const char* label;
  RectSpec rect;
  cv::Size frame;
  cv::Rect expected;
};
void PrintTo(const RectCase& c, std::ostream* os) { *os << c.label; }

class RectIn : public ::testing::TestWithParam<RectCase> {};

TEST_P(RectIn, GivesTheClippedRectangle) {
  const RectCase& c = GetParam();
  EXPECT_EQ(c.rect.in(c.frame), c.expected);
}

constexpr auto kPixels = RectSpec::Unit::kPixels;
constexpr auto kPercent = RectSpec::Unit::kPercent;
constexpr auto kAll = RectSpec::Unit::kWholeFrame;

INSTANTIATE_TEST_SUITE_P(
    Rects, RectIn,
    ::testing::Values(
        RectCase{"all", {kAll, 0, 0, 0, 0}, {1000, 750}, {0, 0, 1000, 750}},
        RectCase{"pixels_inside", {kPixels, 10, 20, 30, 40}, {100, 100}, {10, 20, 30, 40}},
        RectCase{"pixels_clipped", {kPixels, 80, 80, 640, 440}, {400, 300}, {80, 80, 320, 220}},
        RectCase{"pixels_outside", {kPixels, 500, 10, 10, 10}, {400, 300}, {}},
        RectCase{"percent_centre", {kPercent, 10, 10, 80, 80}, {1000, 750}, {100, 75, 800, 600}},
        RectCase{"percent_rounds_edges", {kPercent, 33.3, 0, 33.3, 100}, {100, 10},
                 {33, 0, 34, 10}},
        RectCase{"percent_clipped", {kPercent, 50, 50, 100, 100}, {200, 100}, {100, 50, 100, 50}},
        RectCase{"percent_too_small_for_a_pixel", {kPercent, 10, 10, 0.1, 50}, {100, 100}, {}}),
    [](const ::testing::TestParamInfo<RectCase>& info) { return info.param.label; });

// ---------------------------------------------------------------------------
// Options that cannot be used: one line naming the option.

cv::Mat MaskOfSize(cv::Size size, int value = 255) {
  return cv::Mat(size, CV_8UC1, cv::Scalar(value));
}

struct RegionErrorCase {
  const char* label;
  FrameOptions options;
  cv::Size frame;
  const char* message;  // empty: no error at Check(), only at resolution
  bool at_check;        // the error is found without a frame
};
void PrintTo(const RegionErrorCase& c, std::ostream* os) { *os << c.label; }

FrameOptions WithRect(RectSpec rect) {
  FrameOptions o;
  o.rect = rect;
  return o;
}
FrameOptions WithMask(cv::Mat mask) {
  FrameOptions o;
  o.mask = mask;
  o.mask_name = "mask.png";
  return o;
}
FrameOptions WithArea(double value, bool percent) {
  FrameOptions o;
  o.min_area = MinArea{value, percent};
  return o;
}
FrameOptions WithSize(int w, int h, int n) {
  FrameOptions o;
  o.work_size = WorkSize{w, h, n};
  return o;
}

class RegionError : public ::testing::TestWithParam<RegionErrorCase> {};

TEST_P(RegionError, IsOneLineNamingTheOption) {
  const RegionErrorCase& c = GetParam();
  std::string error;
  const bool checked = c.options.Check(&error);
  if (c.at_check) {
    ASSERT_FALSE(checked);
  } else {
    ASSERT_TRUE(checked) << error;
    ASSERT_FALSE(resolveCountRegion(c.options, c.frame, fixedCountRect(), error));
  }
  EXPECT_NE(error.find(c.message), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Errors, RegionError,
    ::testing::Values(
        RegionErrorCase{"size_zero_width", WithSize(0, 10, 0), {}, "--work-size", true},
        RegionErrorCase{"size_negative_side", WithSize(0, 0, -5), {}, "--work-size", true},
        RegionErrorCase{"size_both_forms", WithSize(10, 10, 10), {}, "not both", true},
        RegionErrorCase{"size_too_many_pixels", WithSize(65536, 65536, 0), {}, "megapixels",
                        true},
        RegionErrorCase{"rect_fraction_of_a_pixel", WithRect({kPixels, 0.5, 0, 10, 10}), {},
                        "--rect", true},
        RegionErrorCase{"rect_zero_width", WithRect({kPixels, 0, 0, 0, 10}), {}, "--rect", true},
        RegionErrorCase{"rect_percent_origin_100", WithRect({kPercent, 100, 0, 10, 10}), {},
                        "--rect", true},
        RegionErrorCase{"rect_percent_over_100", WithRect({kPercent, 0, 0, 101, 10}), {},
                        "--rect", true},
        RegionErrorCase{"rect_outside_the_frame", WithRect({kPixels, 800, 0, 10, 10}),
                        {800, 600}, "--rect: 800,0,10,10 leaves nothing of the 800 x 600 frame",
                        false},
        RegionErrorCase{"rect_percent_below_a_pixel", WithRect({kPercent, 0, 0, 0.01, 50}),
                        {800, 600}, "leaves nothing", false},
        RegionErrorCase{"mask_of_three_channels", WithMask(cv::Mat(6, 8, CV_8UC3)), {},
                        "--mask", true},
        RegionErrorCase{"mask_aspect_off_by_two_percent", WithMask(MaskOfSize({816, 600})),
                        {800, 600}, "--mask: 'mask.png' is 816 x 600 pixels", false},
        RegionErrorCase{"mask_portrait_for_landscape", WithMask(MaskOfSize({600, 800})),
                        {800, 600}, "aspect", false},
        RegionErrorCase{"mask_watches_nothing_of_the_rect", WithMask(MaskOfSize({400, 300}, 0)),
                        {800, 600}, "watches no pixel", false},
        RegionErrorCase{"area_zero", WithArea(0, false), {}, "--min-area", true},
        RegionErrorCase{"area_percent_zero", WithArea(0, true), {}, "--min-area", true},
        RegionErrorCase{"area_percent_over_100", WithArea(100.5, true), {}, "--min-area", true},
        RegionErrorCase{"area_percent_below_a_pixel", WithArea(0.0001, true), {800, 600},
                        "--min-area: 0.0001% of the 281600 pixels watched is below 1 pixel",
                        false}),
    [](const ::testing::TestParamInfo<RegionErrorCase>& info) { return info.param.label; });

// Within the 1 % the mask is taken (a mask saved at another scale).
TEST(CountRegion, MaskWithinOnePercentOfTheAspectIsTaken) {
  std::string error;
  EXPECT_TRUE(resolveCountRegion(WithMask(MaskOfSize({403, 300})), {800, 600}, fixedCountRect(),
                                 error))
      << error;
}

// ---------------------------------------------------------------------------
// Counting, threshold, box and outline.

// Without options the region is the fixed rectangle, unclipped, 100 pixels,
// the outline of the fixed rectangle.
TEST(CountRegion, DefaultsAreTheFixedRectangle) {
  std::string error;
  const auto region = resolveCountRegion(FrameOptions(), {800, 600}, fixedCountRect(), error);
  ASSERT_TRUE(region) << error;
  EXPECT_EQ(region->rect, cv::Rect(80, 80, 640, 440));
  EXPECT_TRUE(region->mask.empty());
  EXPECT_EQ(region->watched, 640 * 440);
  EXPECT_EQ(region->min_area, 100u);
  EXPECT_FALSE(region->traced);
  const auto small = resolveCountRegion(FrameOptions(), {400, 300}, fixedCountRect(), error);
  ASSERT_TRUE(small) << error;
  EXPECT_EQ(small->rect, cv::Rect(80, 80, 640, 440));  // the outline needs it unclipped
  EXPECT_EQ(small->watched, 320 * 220);
}

TEST(CountRegion, PercentThresholdIsOfTheWatchedPixels) {
  std::string error;
  FrameOptions options = WithArea(1, true);
  options.rect = RectSpec{kAll, 0, 0, 0, 0};
  auto region = resolveCountRegion(options, {1000, 750}, fixedCountRect(), error);
  ASSERT_TRUE(region) << error;
  EXPECT_EQ(region->min_area, 7500u);
  // A mask watching the left half halves it; 0.001 % of 375000 = 3.75 -> 4.
  cv::Mat half = MaskOfSize({100, 75}, 0);
  half.colRange(0, 50).setTo(255);
  options.mask = half;
  options.min_area = MinArea{0.001, true};
  region = resolveCountRegion(options, {1000, 750}, fixedCountRect(), error);
  ASSERT_TRUE(region) << error;
  EXPECT_EQ(region->watched, 375000);
  EXPECT_EQ(region->min_area, 4u);
}

// The changed pixels counted are those inside the rectangle and the mask;
// the box is theirs.
TEST(CountRegion, MaskRestrictsTheCountAndTheBox) {
  const cv::Size frame(200, 100);
  cv::Mat changed = cv::Mat::zeros(frame, CV_8UC1);
  changed(cv::Rect(20, 20, 30, 30)).setTo(255);   // 900 pixels, left
  changed(cv::Rect(150, 40, 20, 20)).setTo(255);  // 400 pixels, right
  // A mask at half the frame's size watching the right half only.
  cv::Mat mask = MaskOfSize({100, 50}, 0);
  mask.colRange(50, 100).setTo(1);  // any non-zero value watches
  std::string error;
  FrameOptions options = WithMask(mask);
  options.rect = RectSpec{kAll, 0, 0, 0, 0};
  const auto region = resolveCountRegion(options, frame, fixedCountRect(), error);
  ASSERT_TRUE(region) << error;
  EXPECT_EQ(region->watched, 100 * 100);
  EXPECT_EQ(countRegionPixels(changed, *region), 400u);
  EXPECT_EQ(regionPixelsBox(changed, *region), cv::Rect(150, 40, 20, 20));
  const cv::Mat before = changed.clone();
  regionPixelsBox(changed, *region);
  EXPECT_EQ(cv::norm(changed, before, cv::NORM_INF), 0) << "the box wrote into the mask";

  // Without the mask both squares count.
  const auto whole = resolveCountRegion(WithRect({kAll, 0, 0, 0, 0}), frame, fixedCountRect(),
                                        error);
  ASSERT_TRUE(whole) << error;
  EXPECT_EQ(countRegionPixels(changed, *whole), 1300u);
  EXPECT_EQ(regionPixelsBox(changed, *whole), cv::Rect(20, 20, 150, 40));
  EXPECT_EQ(regionPixelsBox(cv::Mat::zeros(frame, CV_8UC1), *whole), cv::Rect());
}

// The outline traces exactly the counted region: every outline pixel is
// counted, and every counted pixel with a neighbour outside the region (or
// at the frame's edge) is on the outline.
TEST(CountRegion, OutlineTracesExactlyTheCountedRegion) {
  const cv::Size frame(120, 90);
  cv::Mat disc = cv::Mat::zeros(frame, CV_8UC1);
  cv::circle(disc, {40, 45}, 30, cv::Scalar(255), cv::FILLED);
  cv::rectangle(disc, {100, 0}, {119, 89}, cv::Scalar(255), cv::FILLED);  // at the edge
  struct Case {
    const char* label;
    FrameOptions options;
  };
  FrameOptions masked = WithMask(disc);
  masked.rect = RectSpec{kPixels, 5, 5, 110, 80};
  const Case cases[] = {
      {"rect", WithRect({kPixels, 10, 20, 30, 40})},
      {"rect_clipped_at_the_edge", WithRect({kPixels, 100, 50, 100, 100})},
      {"all", WithRect({kAll, 0, 0, 0, 0})},
      {"mask_inside_a_rect", masked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string error;
    const auto region = resolveCountRegion(c.options, frame, fixedCountRect(), error);
    ASSERT_TRUE(region) << error;
    ASSERT_TRUE(region->traced);
    // Which pixels count: count a single changed pixel at each place.
    cv::Mat counted = cv::Mat::zeros(frame, CV_8UC1);
    for (int y = 0; y < frame.height; ++y) {
      for (int x = 0; x < frame.width; ++x) {
        cv::Mat one = cv::Mat::zeros(frame, CV_8UC1);
        one.at<uchar>(y, x) = 255;
        counted.at<uchar>(y, x) = countRegionPixels(one, *region) == 1 ? 255 : 0;
      }
    }
    cv::Mat outline = cv::Mat::zeros(frame, CV_8UC1);
    drawRegionOutline(outline, *region);
    for (int y = 0; y < frame.height; ++y) {
      for (int x = 0; x < frame.width; ++x) {
        const bool in = counted.at<uchar>(y, x) != 0;
        bool border = false;
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) {
            const int nx = x + dx, ny = y + dy;
            const bool outside = nx < 0 || ny < 0 || nx >= frame.width || ny >= frame.height ||
                                 counted.at<uchar>(ny, nx) == 0;
            border = border || outside;
          }
        }
        ASSERT_EQ(outline.at<uchar>(y, x) != 0, in && border) << "at " << x << "," << y;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The box in the photograph's pixels.

TEST(BoxInPhoto, ScalesToThePhotographAndUndoesTheAlignment) {
  const cv::Size work(1000, 750), photo(4000, 3000);
  // No alignment: only the scale.
  EXPECT_EQ(boxInPhoto({100, 50, 200, 100}, std::nullopt, work, photo),
            cv::Rect(400, 200, 800, 400));
  // The new photograph was shifted by (+10, -5) to meet the reference: the
  // box lies that much the other way in the photograph.
  const cv::Matx33d shift(1, 0, 10, 0, 1, -5, 0, 0, 1);
  EXPECT_EQ(boxInPhoto({100, 50, 200, 100}, shift, work, photo), cv::Rect(360, 220, 800, 400));
  // Clipped to the photograph.
  EXPECT_EQ(boxInPhoto({900, 650, 100, 50}, cv::Matx33d(1, 0, -50, 0, 1, -50, 0, 0, 1), work,
                       photo),
            cv::Rect(3800, 2800, 200, 200));
  // Rotation by 90 degrees about the origin, then a shift: the corners'
  // box.
  const cv::Matx33d turn(0, -1, 750, 1, 0, 0, 0, 0, 1);  // (x, y) -> (750 - y, x)
  EXPECT_EQ(boxInPhoto({100, 200, 50, 30}, turn, work, work), cv::Rect(200, 600, 30, 50));
  EXPECT_EQ(boxInPhoto(cv::Rect(), std::nullopt, work, photo), cv::Rect());
  // A singular alignment is no alignment.
  EXPECT_EQ(boxInPhoto({10, 10, 10, 10}, cv::Matx33d::zeros(), work, work),
            cv::Rect(10, 10, 10, 10));
}

}  // namespace
