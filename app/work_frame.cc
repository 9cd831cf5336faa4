/*
 * Brings photographs to the working size, turns the rectangle, mask and threshold options into one
 * counting region per frame size, and counts, boxes and outlines changed pixels by it.
 * FrameOptions::Check tests what needs no frame; resolveCountRegion relies on those ranges and
 * adds the tests that depend on the frame. The CountRegion it fills is then read by the counting,
 * box and outline functions. boxInPhoto takes the last step, from working pixels back to those of
 * the photograph.
 */
#include "app/work_frame.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "app/photo_file.h"

namespace {

// The largest working side and working area accepted: as large as the
// largest photograph the loader takes (128 Mi pixels).
constexpr int kMaxWorkSide = 1 << 16;
// Needed beside the side limit: 65536 x 65536 passes that one but is 2^32 pixels, while 65536 x
// 2048 is exactly the 2^27 allowed. It is 64 bits wide so that the product compared with it cannot
// overflow.
constexpr std::int64_t kMaxWorkPixels = std::int64_t{1} << 27;

// How far the mask's aspect ratio may differ from the frame's, as a
// fraction: a mask drawn on a photograph of the scene and saved at another
// scale keeps its aspect within rounding; one made for another camera or
// orientation does not, and would watch the wrong part of the scene.
constexpr double kMaxMaskAspectError = 0.01;

// "%g" keeps six significant digits and drops trailing zeros, so 80.0 reads "80" and 12.5 reads
// "12.5" in messages.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string sizeText(cv::Size size) {
  return std::to_string(size.width) + " x " + std::to_string(size.height);
}

std::string rectText(const RectSpec& rect) {
  if (rect.unit == RectSpec::Unit::kWholeFrame) return "all";
  const char* unit = rect.unit == RectSpec::Unit::kPercent ? "%" : "";
  return number(rect.x) + unit + "," + number(rect.y) + unit + "," + number(rect.width) + unit +
         "," + number(rect.height) + unit;
}

// False for NaN, which equals nothing; infinity passes and is capped later by RectSpec::in.
bool whole(double value) { return std::floor(value) == value; }

}  // namespace

cv::Size WorkSize::of(cv::Size photo) const {
  if (width > 0 && height > 0) return cv::Size(width, height);
  // A photograph without pixels is handed back unchanged, which also keeps the division below from
  // dividing by zero.
  if (longer_side <= 0 || photo.width <= 0 || photo.height <= 0) return photo;
  const bool landscape = photo.width >= photo.height;
  const double longer = landscape ? photo.width : photo.height;
  const double shorter = landscape ? photo.height : photo.width;
  // A 4000 x 3000 photograph with longer side 800 gives 800 * 3000 / 4000 = 600. A 5000 x 2 strip
  // gives 0.32, which rounds to 0 and is raised to 1, since an image cannot be resized to a zero
  // side.
  const int scaled = std::max(1, static_cast<int>(std::lround(longer_side * shorter / longer)));
  return landscape ? cv::Size(longer_side, scaled) : cv::Size(scaled, longer_side);
}

cv::Mat resizeToWorkSize(const cv::Mat& photo, cv::Size size) {
  // The matrix returned here shares its pixels with `photo`, so a caller that draws into the
  // result must clone it first.
  if (photo.empty() || photo.size() == size) return photo;
  // If even one side grows, the cubic filter is used: area interpolation only averages when
  // shrinking.
  const bool shrinking = size.width <= photo.cols && size.height <= photo.rows;
  cv::Mat resized;
  cv::resize(photo, resized, size, 0, 0, shrinking ? cv::INTER_AREA : cv::INTER_CUBIC);
  return resized;
}

cv::Mat readPhotoForWork(const std::string& path, const WorkSize& work, cv::Size& photo_size,
                         std::string& reason) {
  if (work.empty()) {
    cv::Mat image = readPhotoFile(path, reason);
    photo_size = image.size();
    return image;
  }
  // The target can depend on the photograph's own aspect, so the loader gets a function to call
  // with the size instead of a fixed size. The image may come back larger than the working size;
  // the caller still has to pass it through resizeToWorkSize.
  LoadedPhoto loaded =
      readPhotoFileAtLeast(path, reason, [work](cv::Size photo) { return work.of(photo); });
  photo_size = loaded.image.empty() ? cv::Size() : loaded.photo_size;
  return loaded.image;
}

cv::Rect RectSpec::in(cv::Size frame) const {
  const cv::Rect whole_frame(cv::Point(0, 0), frame);
  switch (unit) {
    case Unit::kWholeFrame:
      return whole_frame;
    case Unit::kPixels:
      // The cap at 1e9 keeps each rounded value, and also x + width (at most 2e9), within a 32-bit
      // int before the intersection clips the rectangle.
      return cv::Rect(static_cast<int>(std::lround(std::min(x, 1e9))),
                      static_cast<int>(std::lround(std::min(y, 1e9))),
                      static_cast<int>(std::lround(std::min(width, 1e9))),
                      static_cast<int>(std::lround(std::min(height, 1e9)))) &
             whole_frame;
    case Unit::kPercent: {
      // Edges are rounded, not widths, so neighbouring rectangles meet without gap or overlap. In
      // a frame 101 pixels wide, 0% to 50% covers 0 to 51 and 50% to 100% covers 51 to 101. The
      // clamp cuts x + width above 100% back to the frame's edge.
      auto edge = [](double percent, int side) {
        return static_cast<int>(
            std::lround(std::clamp(percent, 0.0, 100.0) / 100.0 * side));
      };
      const int x0 = edge(x, frame.width), x1 = edge(x + width, frame.width);
      const int y0 = edge(y, frame.height), y1 = edge(y + height, frame.height);
      // A thin rectangle can round to nothing: 0% to 0.1% of 100 pixels has both edges at 0.
      if (x1 <= x0 || y1 <= y0) return cv::Rect();
      return cv::Rect(x0, y0, x1 - x0, y1 - y0);
    }
  }
  return cv::Rect();
}

bool FrameOptions::Check(std::string* error) const {
  // Stops at the first failure, so `error` holds a single reason; it may be null when only the
  // verdict matters.
  auto fail = [error](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  const WorkSize& w = work_size;
  // Any non-zero width or height selects the exact form, so a width given without a height is
  // refused below.
  if (w.width != 0 || w.height != 0) {
    if (w.longer_side != 0) return fail("--work-size: give WxH or N, not both");
    if (w.width <= 0 || w.height <= 0 || w.width > kMaxWorkSide || w.height > kMaxWorkSide ||
        static_cast<std::int64_t>(w.width) * w.height > kMaxWorkPixels) {
      return fail("--work-size: " + std::to_string(w.width) + "x" + std::to_string(w.height) +
                  " is not a size from 1x1 to " + std::to_string(kMaxWorkPixels >> 20) +
                  " megapixels");
    }
  } else if (w.longer_side < 0 || w.longer_side > kMaxWorkSide) {
    return fail("--work-size: " + std::to_string(w.longer_side) +
                " is not a side from 1 to " + std::to_string(kMaxWorkSide) + " pixels");
  }
  if (rect && rect->unit != RectSpec::Unit::kWholeFrame) {
    const RectSpec& r = *rect;
    // A rectangle reaching past the frame passes in both units, since clipping is left to
    // RectSpec::in: 60%,0%,60%,100% becomes the right-hand 40%. One that ends up empty is refused
    // by resolveCountRegion.
    if (r.unit == RectSpec::Unit::kPixels) {
      if (!whole(r.x) || !whole(r.y) || !whole(r.width) || !whole(r.height) || r.x < 0 ||
          r.y < 0 || r.width <= 0 || r.height <= 0) {
        return fail("--rect: " + rectText(r) +
                    " is not X,Y,W,H in whole pixels with X, Y at least 0 and W, H at least 1");
      }
    } else if (!(r.x >= 0 && r.x < 100 && r.y >= 0 && r.y < 100 && r.width > 0 &&
                 r.width <= 100 && r.height > 0 && r.height <= 100)) {
      return fail("--rect: " + rectText(r) +
                  " is not X%,Y%,W%,H% with X, Y from 0 to below 100 and W, H above 0 up to "
                  "100");
    }
  }
  if (!mask.empty() && mask.type() != CV_8UC1) {
    return fail("--mask: '" + mask_name + "' is not an 8-bit image of one channel");
  }
  // A valid percentage may still come to less than one pixel; that depends on the frame and is
  // tested in resolveCountRegion.
  if (min_area.percent ? !(min_area.value > 0 && min_area.value <= 100)
                       : !(min_area.value >= 1 && min_area.value <= 1e12)) {
    return fail("--min-area: " + number(min_area.value) + (min_area.percent ? "%" : "") +
                (min_area.percent ? " is not a percentage above 0 up to 100"
                                  : " is below 1 pixel"));
  }
  // Written so that NaN fails too.
  if (!(blob_inside >= 0 && blob_inside <= 1)) {
    return fail("--blob-inside: " + number(blob_inside) + " is not a share from 0 to 1");
  }
  return true;
}

std::optional<CountRegion> resolveCountRegion(const FrameOptions& options, cv::Size frame,
                                              const cv::Rect& fixed_rect, std::string& error) {
  CountRegion region;
  region.frame = frame;
  region.traced = options.regionGiven();
  const cv::Rect whole_frame(cv::Point(0, 0), frame);
  // The part of the rectangle that lies inside the frame. The mask and the watched count use it,
  // because `region.rect` may reach past the frame when it is the fixed one.
  cv::Rect counted;
  if (options.rect) {
    region.rect = options.rect->in(frame);
    if (region.rect.empty()) {
      error = "--rect: " + rectText(*options.rect) + " leaves nothing of the " +
              sizeText(frame) + " frame";
      return std::nullopt;
    }
    counted = region.rect;
  } else {
    region.rect = fixed_rect;
    counted = fixed_rect & whole_frame;
  }

  if (!options.mask.empty()) {
    // The ratio of the aspects is compared, so scale does not matter: 801 x 600 against an 800 x
    // 600 frame is off by 0.00125 and accepted, 1280 x 720 is off by 0.33 and refused.
    const double mask_aspect = static_cast<double>(options.mask.cols) / options.mask.rows;
    const double frame_aspect = static_cast<double>(frame.width) / frame.height;
    if (std::abs(mask_aspect / frame_aspect - 1.0) > kMaxMaskAspectError) {
      error = "--mask: '" + options.mask_name + "' is " + sizeText(options.mask.size()) +
              " pixels, not of the aspect of the " + sizeText(frame) + " working frame";
      return std::nullopt;
    }
    cv::Mat scaled;
    // Nearest neighbour: the mask stays a mask, with no grey edge.
    cv::resize(options.mask, scaled, frame, 0, 0, cv::INTER_NEAREST);
    region.mask = cv::Mat::zeros(frame, CV_8UC1);
    if (!counted.empty()) {
      // `inside` is a view of the mask's own pixels, so the comparison writes straight into
      // `region.mask` and leaves zeros outside the rectangle. It turns every non-zero value into
      // 255, which the bitwise AND in the counting functions needs to let any changed value
      // through.
      cv::Mat inside = region.mask(counted);
      cv::compare(scaled(counted), 0, inside, cv::CMP_NE);
    }
    region.watched = cv::countNonZero(region.mask);
    if (region.watched == 0) {
      error = "--mask: '" + options.mask_name + "' watches no pixel of the counting rectangle";
      return std::nullopt;
    }
  } else {
    region.watched = static_cast<std::int64_t>(counted.area());
  }

  const MinArea& min_area = options.min_area;
  // A percentage refers to the pixels left after rectangle and mask: 0.03% of 640 x 440 = 281600
  // pixels is 84.48, which the ceiling below makes 85.
  const double pixels =
      min_area.percent ? min_area.value / 100.0 * static_cast<double>(region.watched)
                       : min_area.value;
  if (pixels < 1) {
    error = "--min-area: " + number(min_area.value) + "% of the " +
            std::to_string(region.watched) + " pixels watched is below 1 pixel";
    return std::nullopt;
  }
  // The area is a whole number: at least `pixels` means at least its ceiling.
  region.min_area = static_cast<unsigned>(std::min(std::ceil(pixels), 4294967295.0));
  region.blob_inside = options.blob_inside;
  region.min_blob = options.min_blob;
  return region;
}

unsigned countRegionPixels(const cv::Mat& fgImgPost, const CountRegion& region) {
  // Clipped again because a view reaching outside the image would throw. The mask, when there is
  // one, must have the size of `fgImgPost`.
  const cv::Rect counted = region.rect & cv::Rect(cv::Point(0, 0), fgImgPost.size());
  if (counted.empty()) return 0;
  if (region.mask.empty()) return static_cast<unsigned>(cv::countNonZero(fgImgPost(counted)));
  cv::Mat both;
  cv::bitwise_and(fgImgPost(counted), region.mask(counted), both);
  return static_cast<unsigned>(cv::countNonZero(both));
}

cv::Rect regionPixelsBox(const cv::Mat& fgImgPost, const CountRegion& region) {
  const cv::Rect counted = region.rect & cv::Rect(cv::Point(0, 0), fgImgPost.size());
  if (counted.empty()) return cv::Rect();
  cv::Mat counted_pixels;  // a matrix of its own: never written into the mask
  if (region.mask.empty()) {
    counted_pixels = fgImgPost(counted);
  } else {
    cv::bitwise_and(fgImgPost(counted), region.mask(counted), counted_pixels);
  }
  const cv::Rect box = cv::boundingRect(counted_pixels);
  // boundingRect measures from the corner of the view, so the corner is added back: (5, 7) inside
  // a rectangle at (80, 80) becomes (85, 87). An empty box is not shifted.
  return box.empty() ? cv::Rect() : box + counted.tl();
}

// Draws into the same image that countRegionPixels and regionPixelsBox read, so both must run
// first: the outline lies inside the region and would count as changed pixels.
void drawRegionOutline(cv::Mat& fgImgPost, const CountRegion& region) {
  if (region.mask.empty()) {
    const cv::Rect r = region.rect & cv::Rect(cv::Point(0, 0), fgImgPost.size());
    if (r.empty()) return;
    // br() lies one past the last pixel while cv::rectangle draws both corners, so (80, 80, 640,
    // 440) ends at (719, 519).
    cv::rectangle(fgImgPost, r.tl(), r.br() - cv::Point(1, 1), cv::Scalar(255), 1, cv::LINE_8);
    return;
  }
  // The region's pixels that erosion by a 3 x 3 square removes: those with a
  // neighbour outside it, the frame's edge counting as outside.
  cv::Mat eroded;
  cv::erode(region.mask, eroded, cv::Mat(), cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
            cv::Scalar(0));
  cv::Mat outline;
  cv::subtract(region.mask, eroded, outline);
  fgImgPost.setTo(cv::Scalar(255), outline);
}

cv::Rect boxInPhoto(const cv::Rect& box, const std::optional<cv::Matx33d>& homography,
                    cv::Size work, cv::Size photo) {
  if (box.empty() || work.width <= 0 || work.height <= 0) return cv::Rect();
  cv::Matx33d back = cv::Matx33d::eye();
  // A singular or non-finite alignment cannot be undone: the box is then
  // taken as it lies.
  if (homography && std::abs(cv::determinant(*homography)) > 1e-12) {
    const cv::Matx33d inverse = homography->inv();
    bool finite = true;
    for (const double v : inverse.val) finite = finite && std::isfinite(v);
    if (finite) back = inverse;
  }
  // With a working size of 800 x 600 and a 4000 x 3000 photograph both factors are 5, so without
  // alignment the box (100, 100, 50, 40) becomes (500, 500, 250, 200).
  const double sx = static_cast<double>(photo.width) / work.width;
  const double sy = static_cast<double>(photo.height) / work.height;
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  // The right and bottom corners are the exclusive edges, so the width and height at the end need
  // no extra pixel.
  const cv::Point2d corners[] = {{double(box.x), double(box.y)},
                                 {double(box.x + box.width), double(box.y)},
                                 {double(box.x), double(box.y + box.height)},
                                 {double(box.x + box.width), double(box.y + box.height)}};
  // A homography can turn or skew the box into any quadrilateral, so the extremes are taken over
  // all four corners after dividing by the third coordinate.
  for (const cv::Point2d& c : corners) {
    const cv::Vec3d p = back * cv::Vec3d(c.x, c.y, 1.0);
    if (!(std::abs(p[2]) > 1e-12)) return cv::Rect();  // sent to infinity
    x0 = std::min(x0, p[0] / p[2] * sx);
    x1 = std::max(x1, p[0] / p[2] * sx);
    y0 = std::min(y0, p[1] / p[2] * sy);
    y1 = std::max(y1, p[1] / p[2] * sy);
  }
  // Clamps while still a double, because a corner projected far away may not fit an int.
  auto clampTo = [](double v, int side) {
    return static_cast<int>(std::clamp(v, 0.0, static_cast<double>(side)));
  };
  const int left = clampTo(std::floor(x0), photo.width);
  const int right = clampTo(std::ceil(x1), photo.width);
  const int top = clampTo(std::floor(y0), photo.height);
  const int bottom = clampTo(std::ceil(y1), photo.height);
  // A box wholly outside the photograph has both edges clamped to the same side, for example left
  // = right = 4000, and ends here as empty.
  if (right <= left || bottom <= top) return cv::Rect();
  return cv::Rect(left, top, right - left, bottom - top);
}
